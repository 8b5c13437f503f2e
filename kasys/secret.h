// Releasing memory that held a secret (a password, or a buffer a password passed
// through). Every copy of a password the library makes is released through one of
// these, so no freed heap block still holds it.
#ifndef KASYS_SECRET_H
#define KASYS_SECRET_H

#include <stddef.h>

namespace kasys {

// Overwrites `size` bytes of `block` with zeros in a way the compiler cannot drop.
// Null or zero size does nothing.
void wipe(void *block, size_t size);

// Wipes `size` bytes of `block`, then releases it with ka_no_flags_free. Null is ignored.
void free_secret(void *block, size_t size);

// Wipes a zero-terminated text up to and including its zero byte, then releases it.
// Null is ignored.
void free_secret_text(char *text);

}  // namespace kasys

#endif  // KASYS_SECRET_H
