// Linked lists: the links left by adding, deleting and reversing, length and walking,
// and lists whose nodes and items come from the heap.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ka_containers.h"
#include "ka_memory.h"

namespace {

// Three embedded nodes whose items name them.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      memset(&node_[i], 0x5A, sizeof node_[i]);  // links must not depend on prior contents
      node_[i].item = const_cast<char *>(names_[i]);
    }
  }
  list_node *a() { return &node_[0]; }
  list_node *b() { return &node_[1]; }
  list_node *c() { return &node_[2]; }
  // The list c, b, a built by adding a, b, c in turn at the front.
  list_node *build() {
    list_node *head = nullptr;
    for (int i = 0; i < 3; i++) head = list_add(head, &node_[i]);
    return head;
  }

  list_node node_[3];
  const char *names_[3] = {"a", "b", "c"};
};

// The items from head forwards, after checking that every back link mirrors its
// forward link and that the first node has no predecessor.
std::string forwards(const list_node *head) {
  std::string out;
  if (head != nullptr && head->prev != nullptr) return "head has a prev";
  for (const list_node *n = head; n != nullptr; n = n->next) {
    out += static_cast<const char *>(n->item);
    if (n->next != nullptr && n->next->prev != n) return out + " (broken back link)";
  }
  return out;
}

TEST_F(ListTest, AddLinksInFront) {
  list_node *only = list_add(nullptr, a());
  EXPECT_EQ(only, a());
  EXPECT_EQ(a()->prev, nullptr);
  EXPECT_EQ(a()->next, nullptr);

  list_node *head = build();
  EXPECT_EQ(head, c());
  EXPECT_EQ(forwards(head), "cba");
  EXPECT_EQ(a()->next, nullptr);

  // Adding in front of a middle node splices it in between.
  list_node extra;
  extra.item = const_cast<char *>("x");
  EXPECT_EQ(list_add(b(), &extra), &extra);
  EXPECT_EQ(forwards(head), "cxba");
}

TEST_F(ListTest, DeleteReturnsTheFirstNode) {
  struct delete_case {
    int victim;  // index into a, b, c
    const char *first;
    const char *left;
  };
  const delete_case cases[] = {{2, "b", "ba"}, {1, "c", "ca"}, {0, "c", "cb"}};
  for (const delete_case &dc : cases) {
    list_node *head = build();
    list_node *victim = &node_[dc.victim];
    list_node saved = *victim;
    head = list_delete(head, victim);
    EXPECT_STREQ(static_cast<const char *>(head->item), dc.first);
    EXPECT_EQ(forwards(head), dc.left);
    EXPECT_EQ(victim->prev, saved.prev);  // its own links stay as they were
    EXPECT_EQ(victim->next, saved.next);
  }
  list_node *head = list_add(nullptr, a());
  EXPECT_EQ(list_delete(head, a()), nullptr);
}

TEST_F(ListTest, ReverseLengthAndWalk) {
  EXPECT_EQ(list_reverse(nullptr), nullptr);
  EXPECT_EQ(list_length(nullptr), 0u);
  EXPECT_EQ(list_reverse(list_add(nullptr, a())), a());

  list_node *head = build();
  EXPECT_EQ(list_length(head), 3u);
  EXPECT_EQ(list_length(b()), 2u);
  head = list_reverse(head);
  EXPECT_EQ(head, a());
  EXPECT_EQ(a()->prev, nullptr);
  EXPECT_EQ(c()->next, nullptr);
  EXPECT_EQ(forwards(head), "abc");

  struct walk_state {
    std::string visited;
    std::string stop_at;
  };
  auto visit = [](void *item, void *argument) -> int {
    walk_state *state = static_cast<walk_state *>(argument);
    state->visited += static_cast<const char *>(item);
    return state->visited.back() == state->stop_at[0] ? 7 : 0;
  };
  walk_state all{"", "?"};
  EXPECT_EQ(list_walk(head, visit, &all), 0);
  EXPECT_EQ(all.visited, "abc");
  walk_state stop{"", "b"};
  EXPECT_EQ(list_walk(head, visit, &stop), 7);
  EXPECT_EQ(stop.visited, "ab");
  walk_state none{"", "a"};
  EXPECT_EQ(list_walk(nullptr, visit, &none), 0);
  EXPECT_EQ(none.visited, "");
}

// Nodes from list_cons and items from the heap are all released by list_free (the
// sanitizer build reports any leak or double release).
TEST(ListHeapTest, ConsAndFree) {
  list_node *head = nullptr;
  for (int i = 0; i < 4; i++) {
    char *item = ka_strdup(std::to_string(i).c_str(), KA_FAIL_EXIT);
    list_node *node = list_cons(item, head);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->item, item);
    EXPECT_EQ(node->next, head);
    EXPECT_EQ(node->prev, nullptr);
    head = node;
  }
  std::string text;
  for (list_node *n = head; n != nullptr; n = n->next) text += static_cast<char *>(n->item);
  EXPECT_EQ(text, "3210");
  EXPECT_EQ(head->next->prev, head);
  list_free(head, true);

  // Without free_items only the nodes go; the items stay the caller's.
  char kept[] = "kept";
  head = list_cons(kept, list_cons(kept, nullptr));
  EXPECT_EQ(list_length(head), 2u);
  list_free(head, false);
  EXPECT_STREQ(kept, "kept");
  list_free(nullptr, true);
}

}  // namespace
