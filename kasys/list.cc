// Doubly linked list of nodes carrying one pointer each.
//
// A list is handled through its first node, so every operation that can change the
// first node returns it. Nodes may live inside the caller's records (list_add) or
// come from the heap (list_cons); list_free releases nodes, so it is only for the
// latter.

#include "ka_containers.h"
#include "ka_memory.h"

list_node *list_add(list_node *root, list_node *element) {
  if (root == nullptr) {
    element->prev = nullptr;
  } else {
    element->prev = root->prev;
    if (root->prev != nullptr) root->prev->next = element;
    root->prev = element;
  }
  element->next = root;
  return element;
}

list_node *list_delete(list_node *root, list_node *element) {
  if (element->prev != nullptr) {
    element->prev->next = element->next;
  } else {
    root = element->next;
  }
  if (element->next != nullptr) element->next->prev = element->prev;
  return root;
}

void list_free(list_node *root, bool free_items) {
  while (root != nullptr) {
    list_node *next = root->next;
    if (free_items) ka_no_flags_free(root->item);
    ka_no_flags_free(root);
    root = next;
  }
}

list_node *list_cons(void *item, list_node *root) {
  // KA_FAIL_EXIT: running out of memory here reports and ends the process.
  list_node *node = static_cast<list_node *>(ka_malloc(sizeof(list_node), KA_FAIL_EXIT));
  if (node == nullptr) return nullptr;
  node->item = item;
  return list_add(root, node);
}

list_node *list_reverse(list_node *root) {
  list_node *last = nullptr;
  while (root != nullptr) {
    last = root;
    root = root->next;
    last->next = last->prev;
    last->prev = root;
  }
  return last;
}

uint list_length(list_node *list) {
  uint count = 0;
  for (; list != nullptr; list = list->next) count++;
  return count;
}

int list_walk(list_node *list, list_walk_action action, void *argument) {
  for (; list != nullptr; list = list->next) {
    int result = action(list->item, argument);
    if (result != 0) return result;
  }
  return 0;
}
