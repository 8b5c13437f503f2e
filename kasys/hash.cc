// Hash table of caller-owned records by linear hashing over one slot array.
//
// The table keeps exactly one slot per record. Bucket b's chain starts at slot b,
// so a lookup lands on its chain's head directly; chains are threaded through the
// array by slot index. Inserting a record appends one slot and splits the one bucket
// that the new slot index takes over; deleting merges the vanishing last bucket back
// and fills the hole with the last slot, so the array never has gaps and the table
// never rehashes all at once.

#include <string.h>

#include "ka_charset.h"
#include "ka_containers.h"

namespace kasys {
namespace {

hash_slot *Slots(const hash_table *table) {
  return reinterpret_cast<hash_slot *>(table->slots.items);
}

// The bucket of hash number h in a table of count slots whose mask base is base:
// buckets at or above count have not been split off yet and still live in their
// lower half.
uint SlotOf(uint h, uint base, uint count) {
  uint bucket = h & (base - 1);
  if (bucket < count) return bucket;
  return h & ((base >> 1) - 1);
}

uint PlainHash(const unsigned char *key, uint length) {
  uint32 nr = 1, step = 4;
  for (const unsigned char *end = key + length; key < end; key++) {
    nr ^= (((nr & 63) + step) * static_cast<uint32>(*key)) + (nr << 8);
    step += 3;
  }
  return nr;
}

// The plain hash over the upper-case mapping of each byte in the default set, so that
// keys which compare equal without regard to case hash alike.
uint CaseInsensitiveHash(const unsigned char *key, uint length) {
  const unsigned char *upper = default_charset_info->to_upper;
  uint32 nr = 1, step = 4;
  for (const unsigned char *end = key + length; key < end; key++) {
    nr ^= (((nr & 63) + step) * static_cast<uint32>(upper[*key])) + (nr << 8);
    step += 3;
  }
  return nr;
}

uint BucketOfSlot(const hash_table *table, const hash_slot *slot, uint base, uint count) {
  return SlotOf(rec_hashnr(table, slot->record), base, count);
}

// Whether the record in slot differs from the search key. A search length of 0 takes
// whatever length the record's key has.
bool KeyDiffers(const hash_table *table, const hash_slot *slot, const unsigned char *key,
                uint length) {
  uint record_length = 0;
  const unsigned char *record_key = hash_key(table, slot->record, &record_length, true);
  if (length != 0 && length != record_length) return true;
  if (record_length == 0) return false;
  if (table->hash_flags & HASH_CASE_INSENSITIVE) {
    return ka_casecmp(reinterpret_cast<const char *>(record_key),
                      reinterpret_cast<const char *>(key), record_length) != 0;
  }
  return memcmp(record_key, key, record_length) != 0;
}

// In the chain that runs through slot start, points the link that leads to find at
// new_index instead. Stops at the chain's end if no link leads to find, rather than
// following HASH_END off the array.
void Relink(hash_slot *slots, uint find, uint start, uint new_index) {
  uint at = start;
  while (slots[at].next_index != find) {
    at = slots[at].next_index;
    if (at == HASH_END) return;
  }
  slots[at].next_index = new_index;
}

// Takes the record in slot found (reached from slot previous, or HASH_END when it is
// a chain head) out of its chain. A head with a successor is replaced by that
// successor, so the chain keeps starting at its bucket's slot. Returns the slot that
// is now unused.
uint Unlink(hash_slot *slots, uint found, uint previous) {
  if (previous != HASH_END) {
    slots[previous].next_index = slots[found].next_index;
    return found;
  }
  uint successor = slots[found].next_index;
  if (successor == HASH_END) return found;
  slots[found] = slots[successor];
  return successor;
}

// Where the split keeps one of its two chains while walking the old one. The last
// record of the chain sits at `at` or still has to be moved there; its link is only
// written once the next record of the same chain (or the end) is known. in_place
// tells that the record is already in slot `at` and its old link is still right,
// because the record that followed it in the old chain belongs to the same half.
struct SplitChain {
  bool found = false;
  bool in_place = false;
  uint at = 0;
  void *record = nullptr;

  // Records that idx (holding record) is the next member of this chain. A member
  // that needs a new slot takes the free slot and leaves its own slot free.
  void Add(hash_slot *slots, uint idx, uint *free_slot, bool moves) {
    if (!found) {
      found = true;
      if (moves) {
        at = *free_slot;
        *free_slot = idx;
        in_place = false;
      } else {
        at = idx;
        in_place = true;
      }
    } else {
      if (!in_place) slots[at] = hash_slot{idx, record};
      at = idx;
      in_place = true;
    }
    record = slots[idx].record;
  }

  void Finish(hash_slot *slots) const {
    if (found && !in_place) slots[at] = hash_slot{HASH_END, record};
  }
};

// Splits bucket n - half between itself (hash bit `half` clear) and the new bucket n
// (bit set), keeping the relative order of each chain. *free_slot starts at n and
// ends at the slot nobody uses any more.
void SplitBucket(const hash_table *table, hash_slot *slots, uint n, uint half,
                 uint *free_slot) {
  uint first = n - half;
  if (BucketOfSlot(table, &slots[first], table->mask_base, n) != first) return;  // empty
  SplitChain low, high;
  uint idx = first;
  do {
    uint h = rec_hashnr(table, slots[idx].record);
    uint next = slots[idx].next_index;
    if ((h & half) == 0) {
      // A low record keeps its slot unless a high record already vacated slot first.
      low.Add(slots, idx, free_slot, high.found && !low.found);
      high.in_place = false;
    } else {
      high.Add(slots, idx, free_slot, !high.found);
      low.in_place = false;
    }
    idx = next;
  } while (idx != HASH_END);
  low.Finish(slots);
  high.Finish(slots);
}

}  // namespace
}  // namespace kasys

using kasys::Relink;
using kasys::SlotOf;
using kasys::Slots;

bool _hash_init(hash_table *table, uint initial_slots, uint key_start, uint key_size,
                hash_key_function key_of, hash_release_function release_record, uint flags) {
  // Every field is set before the allocation, so a table whose init failed is still
  // a valid empty table.
  table->record_count = 0;
  table->key_start = key_start;
  table->key_size = key_size;
  table->mask_base = 1;
  table->last_found = HASH_END;
  table->hash_flags = flags;
  table->key_of = key_of;
  table->release_record = nullptr;
  table->hash_function =
      (flags & HASH_CASE_INSENSITIVE) ? kasys::CaseInsensitiveHash : kasys::PlainHash;
  if (init_dynamic_array(&table->slots, sizeof(hash_slot), initial_slots, 0)) return true;
  table->release_record = release_record;
  return false;
}

void hash_free(hash_table *table) {
  if (table->release_record != nullptr) {
    hash_slot *slots = Slots(table);
    for (uint i = 0; i < table->record_count; i++) table->release_record(slots[i].record);
    table->release_record = nullptr;
  }
  delete_dynamic(&table->slots);
  table->record_count = 0;
  // Left as an empty table, so that a stray insert or search after the free cannot
  // use a mask base that no longer matches the records.
  table->mask_base = 1;
  table->last_found = HASH_END;
}

const unsigned char *hash_key(const hash_table *table, const void *record, uint *length,
                              bool first) {
  if (table->key_of != nullptr) return table->key_of(record, length, first);
  *length = table->key_size;
  return static_cast<const unsigned char *>(record) + table->key_start;
}

uint rec_hashnr(const hash_table *table, const void *record) {
  uint length = 0;
  const unsigned char *key = hash_key(table, record, &length, false);
  return table->hash_function(key, length);
}

void *hash_search(hash_table *table, const unsigned char *key, uint length) {
  if (table->record_count == 0) {
    table->last_found = HASH_END;
    return nullptr;
  }
  hash_slot *slots = Slots(table);
  uint base = table->mask_base, count = table->record_count;
  uint idx = SlotOf(table->hash_function(key, length != 0 ? length : table->key_size), base,
                    count);
  bool first = true;
  do {
    if (!kasys::KeyDiffers(table, &slots[idx], key, length)) {
      table->last_found = idx;
      return slots[idx].record;
    }
    if (first) {
      first = false;
      // A stranger in the bucket's own slot means the bucket is empty.
      if (kasys::BucketOfSlot(table, &slots[idx], base, count) != idx) break;
    }
    idx = slots[idx].next_index;
  } while (idx != HASH_END);
  table->last_found = HASH_END;
  return nullptr;
}

void *hash_next(hash_table *table, const unsigned char *key, uint length) {
  if (table->last_found == HASH_END) return nullptr;
  hash_slot *slots = Slots(table);
  if (table->last_found < table->record_count) {
    for (uint idx = slots[table->last_found].next_index; idx != HASH_END;
         idx = slots[idx].next_index) {
      if (!kasys::KeyDiffers(table, &slots[idx], key, length)) {
        table->last_found = idx;
        return slots[idx].record;
      }
    }
  }
  table->last_found = HASH_END;
  return nullptr;
}

bool hash_insert(hash_table *table, void *record) {
  if (alloc_dynamic(&table->slots) == nullptr) return true;
  table->last_found = HASH_END;
  hash_slot *slots = Slots(table);  // after the growth, which may have moved them
  uint n = table->record_count;
  uint free_slot = n;
  uint half = table->mask_base >> 1;
  if (half > 0) kasys::SplitBucket(table, slots, n, half, &free_slot);

  uint base = table->mask_base;
  uint bucket = SlotOf(rec_hashnr(table, record), base, n + 1);
  if (bucket == free_slot) {
    slots[bucket] = hash_slot{HASH_END, record};
  } else {
    slots[free_slot] = slots[bucket];
    uint displaced = kasys::BucketOfSlot(table, &slots[bucket], base, n + 1);
    if (displaced == bucket) {
      // Same bucket: the new record becomes the chain's head.
      slots[bucket] = hash_slot{free_slot, record};
    } else {
      // A stranger sat in the bucket's slot: move it out, keeping its own chain.
      slots[bucket] = hash_slot{HASH_END, record};
      Relink(slots, bucket, displaced, free_slot);
    }
  }
  if (++table->record_count == table->mask_base) table->mask_base *= 2;
  return false;
}

bool hash_delete(hash_table *table, void *record) {
  if (table->record_count == 0) return true;
  hash_slot *slots = Slots(table);
  uint old_base = table->mask_base;
  uint idx = SlotOf(rec_hashnr(table, record), old_base, table->record_count);
  uint previous = HASH_END;
  while (slots[idx].record != record) {
    previous = idx;
    idx = slots[idx].next_index;
    if (idx == HASH_END) return true;
  }

  uint n = --table->record_count;
  if (n < table->mask_base / 2) table->mask_base /= 2;
  table->last_found = HASH_END;
  uint base = table->mask_base;
  uint empty = kasys::Unlink(slots, idx, previous);

  // The last slot goes away: move its record into the hole, keeping every chain
  // headed at its bucket's slot under the new, smaller size.
  if (empty != n) {
    hash_slot last = slots[n];
    uint last_hash = rec_hashnr(table, last.record);
    uint p = SlotOf(last_hash, base, n);
    if (p == empty) {
      slots[empty] = last;
    } else {
      uint p_hash = rec_hashnr(table, slots[p].record);
      uint q = SlotOf(p_hash, base, n);
      if (q != p) {
        // Slot p holds a stranger: it moves to the hole and the last record takes p.
        slots[empty] = slots[p];
        slots[p] = last;
        Relink(slots, p, q, empty);
      } else {
        uint p2 = SlotOf(last_hash, old_base, n + 1);
        uint p3 = SlotOf(p_hash, old_base, n + 1);
        if (p2 == p3 && p2 != n) {
          // The last record was already a member of p's chain.
          slots[empty] = last;
          Relink(slots, n, p, empty);
        } else {
          // Bucket n vanishes: hang its chain (headed by the last record) after p.
          uint link = (p2 == p3) ? p : HASH_END;
          slots[empty] = last;
          Relink(slots, link, empty, slots[p].next_index);
          slots[p].next_index = empty;
        }
      }
    }
  }
  pop_dynamic(&table->slots);
  if (table->release_record != nullptr) table->release_record(record);
  return false;
}

bool hash_update(hash_table *table, void *record, const unsigned char *old_key,
                 uint old_key_length) {
  // An empty table holds no record, and its mask base would give no valid slot.
  if (table->record_count == 0) return true;
  hash_slot *slots = Slots(table);
  uint base = table->mask_base, count = table->record_count;
  uint old_bucket = SlotOf(
      table->hash_function(old_key, old_key_length != 0 ? old_key_length : table->key_size),
      base, count);
  uint new_bucket = SlotOf(rec_hashnr(table, record), base, count);
  if (old_bucket == new_bucket) return false;

  uint idx = old_bucket, previous = HASH_END;
  while (slots[idx].record != record) {
    previous = idx;
    idx = slots[idx].next_index;
    if (idx == HASH_END) return true;
  }
  table->last_found = HASH_END;
  uint empty = kasys::Unlink(slots, idx, previous);

  if (empty == new_bucket) {
    // The new bucket's slot held a member of the old chain, so that bucket was empty
    // and the slot is free now: the record starts the bucket's chain there.
    slots[new_bucket] = hash_slot{HASH_END, record};
    return false;
  }
  uint owner = kasys::BucketOfSlot(table, &slots[new_bucket], base, count);
  if (owner != new_bucket) {
    // A stranger in the bucket's slot moves to the free slot.
    slots[empty] = slots[new_bucket];
    Relink(slots, new_bucket, owner, empty);
    slots[new_bucket] = hash_slot{HASH_END, record};
  } else {
    slots[empty] = hash_slot{slots[new_bucket].next_index, record};
    slots[new_bucket].next_index = empty;
  }
  return false;
}

void *hash_element(const hash_table *table, uint index) {
  if (index >= table->record_count) return nullptr;
  return Slots(table)[index].record;
}

void hash_replace(hash_table *table, uint index, void *new_record) {
  if (index == HASH_END || index >= table->record_count) return;
  Slots(table)[index].record = new_record;
}
