// Hash tables: the hash numbers, growth and shrinking one slot at a time, duplicate
// keys, case-insensitive keys, in-place key changes, and a long random run checked
// against a plain model after every step. Every table is also checked for its
// linear-hashing shape: each bucket's chain starts at the bucket's own slot and
// reaches every record of the bucket once.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "ka_containers.h"
#include "ka_error.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::report_capture;

// A record whose key is a text of any length, fetched through key_of.
struct entry {
  std::string key;
  int id;
};

const unsigned char *entry_key(const void *record, uint *length, bool) {
  const entry *e = static_cast<const entry *>(record);
  *length = static_cast<uint>(e->key.size());
  return reinterpret_cast<const unsigned char *>(e->key.data());
}

const unsigned char *bytes(const std::string &text) {
  return reinterpret_cast<const unsigned char *>(text.data());
}
uint len(const std::string &text) { return static_cast<uint>(text.size()); }

// A deliberately poor hash (the first byte's distance from '0', modulo 5) so that
// chains grow long and buckets' slots are often held by strangers.
uint crowded_hash(const unsigned char *key, uint length) {
  return length ? (key[0] - uint{'0'}) % 5u : 0u;
}

uint bucket_of(uint h, uint base, uint count) {
  uint b = h & (base - 1);
  return b < count ? b : (h & ((base >> 1) - 1));
}

// Checks the table's shape; returns an empty text when it holds, else what broke.
std::string shape_fault(const hash_table &t) {
  if (t.record_count != t.slots.count) return "record_count differs from the slot count";
  uint want_base = 1;
  while (want_base <= t.record_count) want_base *= 2;
  if (t.mask_base != want_base) return "mask_base " + std::to_string(t.mask_base);
  const hash_slot *slots = reinterpret_cast<const hash_slot *>(t.slots.items);
  uint n = t.record_count;
  std::vector<uint> bucket(n), members(n, 0);
  for (uint i = 0; i < n; i++) {
    bucket[i] = bucket_of(rec_hashnr(&t, slots[i].record), t.mask_base, n);
    members[bucket[i]]++;
  }
  std::vector<bool> seen(n, false);
  for (uint b = 0; b < n; b++) {
    if (members[b] == 0) continue;
    uint steps = 0;
    for (uint i = b; i != HASH_END; i = slots[i].next_index) {
      if (i >= n) return "link out of range in bucket " + std::to_string(b);
      if (seen[i] || ++steps > members[b])
        return "cycle or overlong chain in bucket " + std::to_string(b);
      if (bucket[i] != b) return "slot " + std::to_string(i) + " in the wrong chain";
      seen[i] = true;
    }
    if (steps != members[b]) return "bucket " + std::to_string(b) + " chain misses records";
  }
  return "";
}

// Every record equal to key, as hash_search followed by hash_next hands them out.
std::vector<int> found_ids(hash_table *t, const std::string &key) {
  std::vector<int> ids;
  for (void *r = hash_search(t, bytes(key), len(key)); r != nullptr;
       r = hash_next(t, bytes(key), len(key))) {
    ids.push_back(static_cast<entry *>(r)->id);
    if (ids.size() > t->record_count) break;  // a loop in the chain
  }
  return ids;
}

class HashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ka_init()); }
  void TearDown() override { hash_free(&table_); }

  void init(uint flags = 0) {
    ASSERT_FALSE(_hash_init(&table_, 0, 0, 0, entry_key, nullptr, flags));
  }
  entry *make(const std::string &key) {
    entries_.push_back(std::make_unique<entry>(entry{key, static_cast<int>(entries_.size())}));
    return entries_.back().get();
  }
  entry *add(const std::string &key) {
    entry *e = make(key);
    EXPECT_FALSE(hash_insert(&table_, e));
    return e;
  }

  hash_table table_{};
  std::vector<std::unique_ptr<entry>> entries_;
};

TEST_F(HashTest, HashNumbers) {
  init();
  hash_table folded;
  ASSERT_FALSE(_hash_init(&folded, 0, 0, 0, entry_key, nullptr, HASH_CASE_INSENSITIVE));
  const unsigned char upper_a = 0x41;
  EXPECT_EQ(table_.hash_function(bytes(""), 0), 1u);
  EXPECT_EQ(table_.hash_function(&upper_a, 1), 0x244u);  // 1 ^ (5 * 0x41 + 256)
  EXPECT_EQ(folded.hash_function(&upper_a, 1), 0x244u);
  EXPECT_EQ(folded.hash_function(bytes("abc"), 3), folded.hash_function(bytes("ABC"), 3));
  EXPECT_EQ(folded.hash_function(bytes("abc"), 3), table_.hash_function(bytes("ABC"), 3));
  EXPECT_NE(table_.hash_function(bytes("abc"), 3), table_.hash_function(bytes("ABC"), 3));
  // Later bytes weigh differently from earlier ones.
  EXPECT_NE(table_.hash_function(bytes("ab"), 2), table_.hash_function(bytes("ba"), 2));

  entry e{"xyz", 0};
  uint length = 0;
  EXPECT_EQ(hash_key(&table_, &e, &length, true), bytes(e.key));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(rec_hashnr(&table_, &e), table_.hash_function(bytes("xyz"), 3));
  hash_free(&folded);
}

// Records whose key sits at a fixed place: key_start and key_size, no key_of.
struct fixed_record {
  uint32_t id;
  char key[4];
};

TEST_F(HashTest, FixedKeysAndSearchLength) {
  hash_table t;
  ASSERT_FALSE(_hash_init(&t, 4, offsetof(fixed_record, key), 3, nullptr, nullptr, 0));
  fixed_record r{7, {'a', 'b', 'c', 'd'}};
  uint length = 0;
  EXPECT_EQ(hash_key(&t, &r, &length, false), reinterpret_cast<unsigned char *>(r.key));
  EXPECT_EQ(length, 3u);
  ASSERT_FALSE(hash_insert(&t, &r));
  struct search_case {
    const char *key;
    uint length;
    bool found;
  };
  const search_case cases[] = {
      {"abc", 0, true},    // 0 means key_size
      {"abc", 3, true},
      {"abx", 3, false},
      {"ab", 2, false},    // agrees on the shorter length, but the lengths differ
      {"abcd", 4, false},
      {"ABC", 3, false},   // case matters without the flag
  };
  for (const search_case &c : cases) {
    void *got = hash_search(&t, reinterpret_cast<const unsigned char *>(c.key), c.length);
    EXPECT_EQ(got, c.found ? &r : nullptr) << c.key << "/" << c.length;
    EXPECT_EQ(t.last_found, c.found ? 0u : HASH_END) << c.key;
  }
  hash_free(&t);
}

TEST_F(HashTest, GrowsAndShrinksOneSlotAtATime) {
  const uint want_base[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  // Delete orders: oldest first, newest first, and alternating from the middle.
  const std::vector<int> orders[] = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {4, 3, 5, 2, 6, 1, 7, 0}};
  for (const std::vector<int> &order : orders) {
    hash_free(&table_);
    entries_.clear();
    init();
    EXPECT_EQ(table_.mask_base, want_base[0]);
    std::vector<entry *> records;
    for (uint i = 0; i < 8; i++) {
      records.push_back(add("key" + std::to_string(i)));
      EXPECT_EQ(table_.mask_base, want_base[i + 1]) << i;
      ASSERT_EQ(shape_fault(table_), "");
      for (entry *r : records) EXPECT_EQ(hash_search(&table_, bytes(r->key), len(r->key)), r);
    }
    std::vector<entry *> left = records;
    for (int victim : order) {
      ASSERT_FALSE(hash_delete(&table_, records[victim]));
      left.erase(std::find(left.begin(), left.end(), records[victim]));
      EXPECT_EQ(table_.mask_base, want_base[left.size()]);
      ASSERT_EQ(shape_fault(table_), "");
      EXPECT_EQ(hash_search(&table_, bytes(records[victim]->key), 0), nullptr);
      for (entry *r : left) EXPECT_EQ(hash_search(&table_, bytes(r->key), len(r->key)), r);
    }
    EXPECT_EQ(table_.record_count, 0u);
    EXPECT_EQ(table_.mask_base, 1u);
    EXPECT_EQ(hash_search(&table_, bytes("key0"), 4), nullptr);
  }
}

TEST_F(HashTest, EqualKeysComeOutNewestFirst) {
  init();
  entry *older = add("same");
  add("other");
  entry *newer = add("same");
  EXPECT_EQ(hash_search(&table_, bytes("same"), 4), newer);
  EXPECT_EQ(hash_next(&table_, bytes("same"), 4), older);
  EXPECT_EQ(hash_next(&table_, bytes("same"), 4), nullptr);
  EXPECT_EQ(table_.last_found, HASH_END);
  EXPECT_EQ(hash_next(&table_, bytes("same"), 4), nullptr);  // stays at the end

  // A failed search, and any change, end the walk.
  ASSERT_EQ(hash_search(&table_, bytes("same"), 4), newer);
  EXPECT_EQ(hash_search(&table_, bytes("none"), 4), nullptr);
  EXPECT_EQ(hash_next(&table_, bytes("same"), 4), nullptr);
  ASSERT_EQ(hash_search(&table_, bytes("same"), 4), newer);
  add("third");
  EXPECT_EQ(hash_next(&table_, bytes("same"), 4), nullptr);
}

TEST_F(HashTest, CaseInsensitiveKeys) {
  init(HASH_CASE_INSENSITIVE);
  entry *abc = add("ABC");
  EXPECT_EQ(hash_search(&table_, bytes("abc"), 3), abc);
  EXPECT_EQ(hash_search(&table_, bytes("aBc"), 3), abc);
  EXPECT_EQ(hash_search(&table_, bytes("abd"), 3), nullptr);
  entry *lower = add("abc");
  EXPECT_EQ(found_ids(&table_, "Abc"), (std::vector<int>{lower->id, abc->id}));
  // Bytes above 127 fold through the character set too (latin1: 0xE9 -> 0xC9).
  entry *accented = add("\xE9t\xE9");
  EXPECT_EQ(hash_search(&table_, bytes("\xC9T\xC9"), 3), accented);
}

TEST_F(HashTest, DeleteAndUpdateRefuseRecordsNotInTheTable) {
  init();
  entry stranger{"k1", 99};
  // An empty table holds nothing.
  EXPECT_TRUE(hash_delete(&table_, &stranger));
  EXPECT_TRUE(hash_update(&table_, &stranger, bytes("k0"), 2));

  for (int i = 0; i < 6; i++) add("k" + std::to_string(i));
  // Same key as a member, but another pointer: delete looks by pointer.
  EXPECT_TRUE(hash_delete(&table_, &stranger));
  EXPECT_EQ(table_.record_count, 6u);
  // Find an old key whose bucket differs from the stranger's, so update must look.
  std::string old_key;
  for (int i = 0; old_key.empty(); i++) {
    std::string k = "k" + std::to_string(i);
    if (bucket_of(table_.hash_function(bytes(k), len(k)), table_.mask_base, 6) !=
        bucket_of(rec_hashnr(&table_, &stranger), table_.mask_base, 6))
      old_key = k;
  }
  EXPECT_TRUE(hash_update(&table_, &stranger, bytes(old_key), len(old_key)));
  // Same bucket: nothing moves and membership is not checked.
  EXPECT_FALSE(hash_update(&table_, &stranger, bytes("k1"), 2));
  EXPECT_EQ(shape_fault(table_), "");
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(found_ids(&table_, "k" + std::to_string(i)), std::vector<int>{i});
}

// Key changes where the new bucket's slot holds a member of the record's old chain:
// the record itself (not the head), or the head's successor.
TEST_F(HashTest, UpdateIntoASlotOfTheOldChain) {
  struct update_case {
    int moved;            // index of the record whose key changes (0a, 0b, 0c)
    const char *new_key;
  };
  const update_case cases[] = {{0, "1a"}, {2, "2c"}, {1, "1b"}, {0, "0z"}, {2, "4c"}};
  for (const update_case &c : cases) {
    hash_free(&table_);
    entries_.clear();
    init();
    table_.hash_function = crowded_hash;
    // With this hash all three share bucket 0; slots end as 0: 0c -> 2: 0b -> 1: 0a,
    // and buckets 1 and 2 are empty.
    add("0a");
    add("0b");
    add("0c");
    ASSERT_EQ(shape_fault(table_), "");
    entry *e = entries_[c.moved].get();
    std::string old_key = e->key;
    e->key = c.new_key;
    EXPECT_FALSE(hash_update(&table_, e, bytes(old_key), len(old_key))) << c.new_key;
    ASSERT_EQ(shape_fault(table_), "") << c.new_key;
    for (const auto &r : entries_) {
      EXPECT_EQ(found_ids(&table_, r->key), std::vector<int>{r->id}) << c.new_key;
    }
    EXPECT_EQ(found_ids(&table_, old_key), std::vector<int>{}) << c.new_key;
    EXPECT_EQ(found_ids(&table_, "1zz"), std::vector<int>{});
    EXPECT_EQ(found_ids(&table_, "2zz"), std::vector<int>{});
  }
}

// A long run of inserts, deletes, key changes and searches, with duplicates, checked
// against a plain list after every step; with the real hashes and with the crowded
// one that makes every bucket share a few hash numbers.
TEST_F(HashTest, RandomRunMatchesAModel) {
  struct run_case {
    uint flags;
    bool crowded;
  };
  const run_case runs[] = {{0, false}, {HASH_CASE_INSENSITIVE, false}, {0, true}};
  for (const run_case &run : runs) {
    hash_free(&table_);
    entries_.clear();
    init(run.flags);
    if (run.crowded) table_.hash_function = crowded_hash;
    bool folded = run.flags & HASH_CASE_INSENSITIVE;
    auto canonical = [folded](std::string k) {
      if (!folded) return k;
      for (char &ch : k) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      return k;
    };
    uint32_t x = 2024;
    auto next = [&x](uint32_t bound) {
      x = x * 1103515245u + 12345u;
      return (x >> 8) % bound;
    };
    auto random_key = [&]() {
      std::string k = std::string(1, "abcdefgh"[next(8)]) + std::to_string(next(12));
      if (folded && next(2)) k[0] = static_cast<char>(toupper(k[0]));
      return k;
    };
    std::vector<entry *> live;
    for (int step = 0; step < 2500; step++) {
      uint32_t op = next(10);
      if (op < 5 || live.empty()) {
        entry *e = add(random_key());
        live.push_back(e);
      } else if (op < 8) {
        size_t at = next(static_cast<uint32_t>(live.size()));
        ASSERT_FALSE(hash_delete(&table_, live[at]));
        live.erase(live.begin() + static_cast<long>(at));
      } else {
        entry *e = live[next(static_cast<uint32_t>(live.size()))];
        std::string old_key = e->key;
        e->key = random_key();
        ASSERT_FALSE(hash_update(&table_, e, bytes(old_key), len(old_key)));
      }
      ASSERT_EQ(shape_fault(table_), "") << "step " << step;
      std::string probe = random_key();
      std::vector<int> want;
      for (entry *e : live) {
        if (canonical(e->key) == canonical(probe)) want.push_back(e->id);
      }
      std::vector<int> got = found_ids(&table_, probe);
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "step " << step << " key " << probe;
    }
    // Every record is still reachable by its own key.
    for (entry *e : live) {
      std::vector<int> ids = found_ids(&table_, e->key);
      EXPECT_NE(std::find(ids.begin(), ids.end(), e->id), ids.end());
    }
  }
}

std::vector<int> released;
void note_release(void *record) { released.push_back(static_cast<entry *>(record)->id); }

TEST_F(HashTest, ReleaseCallbackAndFree) {
  released.clear();
  ASSERT_FALSE(_hash_init(&table_, 0, 0, 0, entry_key, note_release, 0));
  for (int i = 0; i < 5; i++) add("r" + std::to_string(i));
  ASSERT_FALSE(hash_delete(&table_, entries_[2].get()));
  EXPECT_EQ(released, std::vector<int>{2});
  EXPECT_TRUE(hash_delete(&table_, entries_[2].get()));  // not released twice
  EXPECT_EQ(released.size(), 1u);

  std::vector<int> in_slot_order;
  for (uint i = 0; i < table_.record_count; i++)
    in_slot_order.push_back(static_cast<entry *>(hash_element(&table_, i))->id);
  released.clear();
  hash_free(&table_);
  EXPECT_EQ(released, in_slot_order);
  EXPECT_EQ(table_.release_record, nullptr);
  EXPECT_EQ(table_.record_count, 0u);
  EXPECT_EQ(table_.slots.items, nullptr);

  // A freed table is an empty one: searching finds nothing and inserting works again.
  EXPECT_EQ(hash_search(&table_, bytes("r0"), 2), nullptr);
  for (int i = 0; i < 3; i++) add("again" + std::to_string(i));
  EXPECT_EQ(shape_fault(table_), "");
  EXPECT_EQ(found_ids(&table_, "again1"), std::vector<int>{entries_.back()->id - 1});
  hash_free(&table_);
  EXPECT_EQ(released.size(), 4u);  // the new records were not released: no callback now
}

TEST_F(HashTest, ElementAndReplace) {
  init();
  entry *a = add("a");
  entry *b = add("b");
  EXPECT_EQ(hash_element(&table_, table_.record_count), nullptr);
  EXPECT_EQ(hash_element(&table_, HASH_END), nullptr);

  ASSERT_EQ(hash_search(&table_, bytes("b"), 1), b);
  entry twin{"b", 42};
  hash_replace(&table_, table_.last_found, &twin);
  EXPECT_EQ(hash_search(&table_, bytes("b"), 1), &twin);
  EXPECT_EQ(hash_search(&table_, bytes("a"), 1), a);

  // An index of HASH_END (a failed search) or past the records changes nothing.
  EXPECT_EQ(hash_search(&table_, bytes("zz"), 2), nullptr);
  hash_replace(&table_, table_.last_found, &twin);
  hash_replace(&table_, table_.record_count, &twin);
  EXPECT_EQ(hash_search(&table_, bytes("a"), 1), a);
  EXPECT_EQ(hash_search(&table_, bytes("b"), 1), &twin);
}

TEST_F(HashTest, FailedGrowthIsReportedAndChangesNothing) {
  {
    // A slot array too large for the allocator's sizes cannot be had.
    report_capture capture;
    hash_table t;
    EXPECT_TRUE(_hash_init(&t, 0x20000000u, 0, 0, entry_key, note_release, 0));
    EXPECT_EQ(t.release_record, nullptr);
    EXPECT_EQ(t.record_count, 0u);
    ASSERT_EQ(capture.reports().size(), 1u);
    EXPECT_EQ(capture.reports()[0].error, KA_ERR_OUT_OF_MEMORY);
    hash_free(&t);
  }
  ASSERT_FALSE(_hash_init(&table_, 3, 0, 0, entry_key, nullptr, 0));
  for (int i = 0; i < 3; i++) add("g" + std::to_string(i));
  ASSERT_EQ(table_.slots.capacity, 3u);
  table_.slots.grow_by = 0x20000000u;  // the next growth cannot be allocated
  const hash_table before = table_;
  std::vector<hash_slot> slots_before(reinterpret_cast<hash_slot *>(table_.slots.items),
                                      reinterpret_cast<hash_slot *>(table_.slots.items) + 3);
  report_capture capture;
  entry *extra = make("g9");
  EXPECT_TRUE(hash_insert(&table_, extra));
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(table_.record_count, before.record_count);
  EXPECT_EQ(table_.mask_base, before.mask_base);
  EXPECT_EQ(table_.slots.items, before.slots.items);
  const hash_slot *now = reinterpret_cast<const hash_slot *>(table_.slots.items);
  for (uint i = 0; i < 3; i++) {
    EXPECT_EQ(now[i].record, slots_before[i].record);
    EXPECT_EQ(now[i].next_index, slots_before[i].next_index);
  }
  EXPECT_EQ(hash_search(&table_, bytes("g9"), 2), nullptr);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(found_ids(&table_, "g" + std::to_string(i)), std::vector<int>{i});
}

}  // namespace
