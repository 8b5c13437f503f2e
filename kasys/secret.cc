// Wiping and releasing secrets.
#include "kasys/secret.h"

#include <string.h>

#include "ka_memory.h"

namespace kasys {

void wipe(void *block, size_t size) {
  if (block == nullptr || size == 0) return;
  // explicit_bzero is never optimised away, even right before a free.
  explicit_bzero(block, size);
}

void free_secret(void *block, size_t size) {
  if (block == nullptr) return;
  wipe(block, size);
  ka_no_flags_free(block);
}

void free_secret_text(char *text) {
  if (text == nullptr) return;
  free_secret(text, strlen(text) + 1);
}

}  // namespace kasys
