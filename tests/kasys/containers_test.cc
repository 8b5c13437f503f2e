// Growable arrays and strings: the growth arithmetic, what set/get/pop leave behind,
// and that a failed growth is reported and loses nothing.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ka_containers.h"
#include "ka_error.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::child_checks;
using kasys_test::report_capture;

// Drives the growable array and string types through their functions and reads their public fields
// after the steps that matter. A test sets up its own container, grows it in known steps, compares
// count, capacity and content with numbers worked out by hand, and releases the storage at the
// end. Growth failures come about in two ways: a size that does not fit 32 bits, tried in this
// process, and a capped address space, tried in a child. ka_init runs before each test. The
// functions under test return false on success, hence the many ASSERT_FALSE calls around them.
class ContainersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ka_init()); }
};

TEST_F(ContainersTest, ArrayInitialisationPicksTheGrowthStep) {
  struct init_case {
    uint element_size, initial, grow_by;
    uint want_grow_by, want_capacity;
  };
  // An initial size of 0 makes the first allocation one whole step, which is why capacity equals
  // the step in the first and fourth rows. In the fourth, 8184 / 1000 is 8, below the floor, so 16
  // is used.
  const init_case cases[] = {
      {8, 0, 0, 1023, 1023},   // 8184 / 8
      {8, 100, 0, 200, 100},   // capped at twice the initial size
      {8, 8, 0, 1023, 8},      // the cap applies only above 8
      {1000, 0, 0, 16, 16},    // at least 16
      {4, 10, 5, 5, 10},       // an explicit step is kept
  };
  for (const init_case &c : cases) {
    dynamic_array a;
    ASSERT_FALSE(init_dynamic_array(&a, c.element_size, c.initial, c.grow_by));
    EXPECT_EQ(a.grow_by, c.want_grow_by) << c.element_size << "/" << c.initial;
    EXPECT_EQ(a.capacity, c.want_capacity) << c.element_size << "/" << c.initial;
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.element_size, c.element_size);
    // Writing the full capacity turns an allocation smaller than the capacity field claims into a
    // heap overrun that a memory checker can see.
    memset(a.items, 0xAB, static_cast<size_t>(a.capacity) * a.element_size);  // all usable
    delete_dynamic(&a);
  }
}

TEST_F(ContainersTest, InsertGrowsAndKeepsEveryElement) {
  dynamic_array a;
  // From 2 in steps of 3 the capacity reaches exactly 20 after six growths, so the array is full
  // after the loop and alloc_dynamic has to grow it once more, to 23.
  ASSERT_FALSE(init_dynamic_array(&a, sizeof(uint32_t), 2, 3));
  for (uint32_t i = 0; i < 20; i++) ASSERT_FALSE(insert_dynamic(&a, &i));
  EXPECT_EQ(a.count, 20u);
  EXPECT_EQ(a.capacity, 20u);  // 2, 5, 8, ..., 20
  for (uint32_t i = 0; i < 20; i++) {
    uint32_t value = 0;
    get_dynamic(&a, &value, i);
    EXPECT_EQ(value, i);
  }
  // The slot is already counted when alloc_dynamic returns, so the caller has to fill it. It
  // points into the array's storage and is used before the next growth.
  auto *slot = static_cast<uint32_t *>(alloc_dynamic(&a));
  ASSERT_NE(slot, nullptr);
  *slot = 99;
  EXPECT_EQ(a.count, 21u);
  EXPECT_EQ(a.capacity, 23u);

  // Removal closes the gap. With index 0 gone the later elements move down by one, so 99 goes from
  // index 20 to 19; deleting that leaves 1 to 19 at indexes 0 to 18.
  delete_dynamic_element(&a, 0);
  delete_dynamic_element(&a, 19);  // the last one, 99
  EXPECT_EQ(a.count, 19u);
  uint32_t first = 0, last = 0;
  get_dynamic(&a, &first, 0);
  get_dynamic(&a, &last, 18);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(last, 19u);
  delete_dynamic(&a);
}

TEST_F(ContainersTest, SetBeyondTheEndGrowsAndZeroesTheGap) {
  dynamic_array a;
  ASSERT_FALSE(init_dynamic_array(&a, sizeof(uint32_t), 16, 16));
  // Leave old data in the storage beyond count, so the zeroing is really needed.
  for (uint32_t i = 0; i < 16; i++) {
    uint32_t v = 0xDEAD0000 + i;
    ASSERT_FALSE(insert_dynamic(&a, &v));
  }
  // Popping lowers count but leaves the bytes in place, so 13 old values sit at indexes 3 to 15,
  // inside the gap that set_dynamic is about to create.
  for (int i = 0; i < 13; i++) ASSERT_NE(pop_dynamic(&a), nullptr);
  ASSERT_EQ(a.count, 3u);

  uint32_t value = 7;
  // Index 40 needs 41 elements. From 16 in steps of 16 the first capacity that holds them is 48,
  // and count becomes the index plus one.
  ASSERT_FALSE(set_dynamic(&a, &value, 40));
  EXPECT_EQ(a.capacity, 48u);
  EXPECT_EQ(a.count, 41u);
  for (uint32_t i = 3; i < 40; i++) {
    // Starts non-zero so that a get_dynamic which writes nothing cannot pass for a zeroed element.
    uint32_t got = 1;
    get_dynamic(&a, &got, i);
    EXPECT_EQ(got, 0u) << "element " << i;
  }
  uint32_t got = 0;
  get_dynamic(&a, &got, 40);
  EXPECT_EQ(got, 7u);
  get_dynamic(&a, &got, 2);
  EXPECT_EQ(got, 0xDEAD0002u);

  // Within count, set only replaces.
  value = 8;
  ASSERT_FALSE(set_dynamic(&a, &value, 1));
  EXPECT_EQ(a.count, 41u);
  get_dynamic(&a, &got, 1);
  EXPECT_EQ(got, 8u);
  delete_dynamic(&a);
}

TEST_F(ContainersTest, GetAndPopAtTheEdges) {
  dynamic_array a;
  // Six bytes hold a five-letter literal with its terminator, so whole strings can serve as
  // elements and be compared as text.
  ASSERT_FALSE(init_dynamic_array(&a, 6, 4, 4));
  EXPECT_EQ(pop_dynamic(&a), nullptr);
  char out[6];
  // The non-zero fill shows that get_dynamic clears the output for an index at or beyond count
  // instead of leaving it untouched.
  memset(out, 'x', sizeof(out));
  get_dynamic(&a, out, 0);
  EXPECT_EQ(std::string(out, 6), std::string(6, '\0'));

  ASSERT_FALSE(insert_dynamic(&a, "abcde"));
  ASSERT_FALSE(insert_dynamic(&a, "fghij"));
  // The pointer refers to storage the array no longer counts, so it is read before another insert
  // can reuse the slot.
  auto *popped = static_cast<const char *>(pop_dynamic(&a));
  ASSERT_NE(popped, nullptr);
  EXPECT_STREQ(popped, "fghij");
  EXPECT_EQ(a.count, 1u);
  memset(out, 'x', sizeof(out));
  get_dynamic(&a, out, 1);  // popped: beyond count now
  EXPECT_EQ(std::string(out, 6), std::string(6, '\0'));
  delete_dynamic(&a);
}

TEST_F(ContainersTest, FreezeAndDeleteAndGrowAgain) {
  dynamic_array a;
  ASSERT_FALSE(init_dynamic_array(&a, sizeof(int), 100, 10));
  freeze_size(&a);  // empty: keeps room for one
  EXPECT_EQ(a.capacity, 1u);
  // The first insert fills the single slot and the second grows the array by 10 to 11; the freeze
  // then trims that to the 5 in use.
  for (int i = 0; i < 5; i++) ASSERT_FALSE(insert_dynamic(&a, &i));
  freeze_size(&a);
  EXPECT_EQ(a.capacity, 5u);
  int last = 0;
  get_dynamic(&a, &last, 4);
  EXPECT_EQ(last, 4);

  delete_dynamic(&a);
  EXPECT_EQ(a.items, nullptr);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.capacity, 0u);
  freeze_size(&a);  // nothing to shrink
  EXPECT_EQ(a.items, nullptr);
  // A deleted array grows again from nothing.
  int v = 42;
  // delete_dynamic keeps element_size and grow_by, so the insert can allocate anew, and the
  // capacity is one step: 0 + 10.
  ASSERT_FALSE(insert_dynamic(&a, &v));
  EXPECT_EQ(a.capacity, 10u);
  get_dynamic(&a, &last, 0);
  EXPECT_EQ(last, 42);
  delete_dynamic(&a);
}

TEST_F(ContainersTest, GrowthBeyondTheSizeRangeIsReportedAndLosesNothing) {
  report_capture capture;
  dynamic_array a;
  // Growing by one step asks for 65537 * 65536 = 4295032832 bytes. Cut to 32 bits that is 65536,
  // so without a range check the growth would look like a small allocation that succeeded.
  ASSERT_FALSE(init_dynamic_array(&a, 1u << 16, 1, 1u << 16));
  memset(a.items, 'q', 1u << 16);
  // Marks the single slot as used by hand, so the next allocation has to grow.
  a.count = 1;
  char *items = a.items;
  // (1 + 65536) elements of 64 KB do not fit a 32-bit size.
  EXPECT_EQ(alloc_dynamic(&a), nullptr);
  EXPECT_TRUE(set_dynamic(&a, items, 70000));
  // An unchanged pointer shows that the old block was neither moved nor replaced by the two failed
  // calls.
  EXPECT_EQ(a.items, items);
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.capacity, 1u);
  EXPECT_EQ(a.items[65535], 'q');
  ASSERT_EQ(capture.reports().size(), 2u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(ka_errno, ENOMEM);
  delete_dynamic(&a);
}

// Real heap failures, in a child whose address space is capped.
TEST_F(ContainersTest, FailedGrowthKeepsOldContents) {
  kasys_test::use_memory_limited_children();
  // The block runs in a child process, so the address-space cap does not reach the other tests; it
  // must end that process with status 0, as returning from it counts as a failure. The first size
  // is 1025 elements of 1 MB, 1074790400 bytes. That fits 32 bits, so here it is the heap that
  // refuses.
  EXPECT_EXIT(
      {
        kasys_test::limit_address_space();
        child_checks check;
        report_capture capture;
        const uint mb = 1u << 20;

        dynamic_array a;
        check.expect(!init_dynamic_array(&a, mb, 1, 1024), "array init");
        memset(a.items, 'a', mb);
        a.count = 1;
        check.expect(alloc_dynamic(&a) == nullptr, "growth to 1025 MB fails");
        check.expect(a.capacity == 1 && a.count == 1 && a.items[mb - 1] == 'a',
                     "the array keeps its storage");
        check.expect(capture.last_message() == "Out of memory (Needed 1074790400 bytes)",
                     "growth failure reported with the size: " + capture.last_message());
        delete_dynamic(&a);

        dynamic_array big;
        check.expect(init_dynamic_array(&big, mb, 1024, 1), "init of 1 GB fails");
        check.expect(big.capacity == 0, "failed init leaves capacity 0");

        dynamic_string s;
        check.expect(!init_dynamic_string(&s, "keep", 0, 64), "string init");
        check.expect(dynstr_realloc(&s, 1024 * mb), "string growth to 1 GB fails");
        check.expect(s.text != nullptr && strcmp(s.text, "keep") == 0 && s.length == 4,
                     "the string keeps its text");
        dynstr_free(&s);
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ContainersTest, StringInitialisationRoundsToTheStep) {
  struct init_case {
    const char *text;
    uint initial, grow_by;
    uint want_capacity, want_length;
  };
  const std::string long_text(200, 'l');
  // The text and its terminator must fit: 200 characters need 201 bytes, which round up to 256 in
  // the default step of 128. Without text an initial size is taken as given, so 10 stays 10 even
  // with a step of 4.
  const init_case cases[] = {
      {"abc", 0, 0, 128, 3},
      {long_text.c_str(), 100, 0, 256, 200},
      {nullptr, 0, 0, 128, 0},
      {nullptr, 10, 4, 10, 0},
      {"abcd", 0, 5, 5, 4},  // need 5 fits one step exactly
  };
  for (const init_case &c : cases) {
    dynamic_string s;
    ASSERT_FALSE(init_dynamic_string(&s, c.text, c.initial, c.grow_by));
    EXPECT_EQ(s.capacity, c.want_capacity);
    EXPECT_EQ(s.length, c.want_length);
    EXPECT_EQ(std::string(s.text), c.text != nullptr ? c.text : "");
    dynstr_free(&s);
    EXPECT_EQ(s.text, nullptr);
  }
}

TEST_F(ContainersTest, StringAppendSetAndRealloc) {
  dynamic_string s;
  ASSERT_FALSE(init_dynamic_string(&s, nullptr, 128, 128));
  const std::string block(128, 'b');
  ASSERT_FALSE(dynstr_append(&s, block.c_str()));
  EXPECT_EQ(s.capacity, 256u);  // room for the terminator too
  EXPECT_EQ(s.length, 128u);
  ASSERT_FALSE(dynstr_append_mem(&s, "x\0y", 3));  // bytes, NUL included
  EXPECT_EQ(s.length, 131u);
  EXPECT_EQ(std::string(s.text, s.length), block + std::string("x\0y", 3));
  EXPECT_EQ(s.text[s.length], '\0');

  ASSERT_FALSE(dynstr_set(&s, "short"));
  EXPECT_STREQ(s.text, "short");
  EXPECT_EQ(s.length, 5u);
  EXPECT_EQ(s.capacity, 256u);
  const std::string longer(300, 'L');
  // 300 characters and the terminator need 301 bytes, which round up to 384, three steps of 128.
  // The shorter text before it left the capacity at 256, so dynstr_set does not shrink the buffer.
  ASSERT_FALSE(dynstr_set(&s, longer.c_str()));
  EXPECT_EQ(s.capacity, 384u);
  EXPECT_EQ(s.text, longer);

  ASSERT_FALSE(dynstr_set(&s, nullptr));
  EXPECT_EQ(s.length, 0u);
  EXPECT_STREQ(s.text, "");  // an emptied string still reads as a string

  ASSERT_FALSE(dynstr_realloc(&s, 0));
  ASSERT_FALSE(dynstr_realloc(&s, 500));
  EXPECT_EQ(s.capacity, 512u);
  dynstr_free(&s);
  dynstr_free(&s);  // a second free does nothing
}

TEST_F(ContainersTest, StringAppendOfItsOwnTextSurvivesTheMove) {
  dynamic_string s;
  ASSERT_FALSE(init_dynamic_string(&s, "0123456789", 16, 16));
  // The source lies in the very buffer that has to grow, so its bytes must survive the
  // reallocation. Each round doubles the length: 10, 20, 40 and so on, to 640 after six.
  for (int i = 0; i < 6; i++) ASSERT_FALSE(dynstr_append_mem(&s, s.text, s.length));
  EXPECT_EQ(s.length, 640u);
  std::string want;
  for (int i = 0; i < 64; i++) want += "0123456789";
  EXPECT_EQ(std::string(s.text), want);
  // The same overlap in dynstr_set: the source is the last ten of the 640 characters, inside the
  // buffer being overwritten.
  ASSERT_FALSE(dynstr_set(&s, s.text + 630));
  EXPECT_STREQ(s.text, "0123456789");
  dynstr_free(&s);
}

}  // namespace
