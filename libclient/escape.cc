// Escaping of bytes for string literals in statements, and its reverse.
//
// Every operation here is byte-wise: the seven bytes that may not stand between quotes
// as they are become a backslash pair, every other byte (all bytes of 128 or more
// included) is copied, and no character set is consulted.
#include <stddef.h>

#include <atomic>

#include "libclient/escape_avx2.h"
#include "libclient/escape_portable.h"
#include "libclient/escape_table.h"
#include "orvex.h"

namespace {

using namespace libclient::escaping;

// orvex_escape_string with each escaper: terminates and counts the output. Each is
// flattened, so that the escaper's whole body is inlined into it.
__attribute__((flatten)) unsigned long escape_string_portable(char *to, const char *from,
                                                              unsigned long length) {
  char *end = escape_bytes_portable(to, from, length);
  *end = '\0';
  return static_cast<unsigned long>(end - to);
}

#ifdef LIBCLIENT_ESCAPE_AVX2
// Compiled for AVX2 itself, so that the escaper can be inlined into it.
LIBCLIENT_AVX2_TARGET __attribute__((flatten)) unsigned long escape_string_avx2(
    char *to, const char *from, unsigned long length) {
  char *end = escape_bytes_avx2(to, from, length);
  *end = '\0';
  return static_cast<unsigned long>(end - to);
}
#endif

// orvex_escape_string's body for this processor: chosen at the first call, then called
// straight away (a relaxed atomic, since threads that race to choose store the same).
typedef unsigned long (*EscapeString)(char *to, const char *from, unsigned long length);
unsigned long escape_string_first(char *to, const char *from, unsigned long length);
std::atomic<EscapeString> escape_string{escape_string_first};

unsigned long escape_string_first(char *to, const char *from, unsigned long length) {
  EscapeString chosen = escape_string_portable;
#ifdef LIBCLIENT_ESCAPE_AVX2
  if (escape_avx2_supported()) chosen = escape_string_avx2;
#endif
  escape_string.store(chosen, std::memory_order_relaxed);
  return chosen(to, from, length);
}

// Room the growable form keeps free before each byte.
constexpr unsigned long kOdbcMinRoom = 6;
// What it asks for beyond the bytes still to escape when it grows the buffer.
constexpr unsigned long kOdbcGrowth = 512;

}  // namespace

unsigned long orvex_real_escape_string(orvex_conn *, char *to, const char *from,
                                       unsigned long length) {
  return escape_string.load(std::memory_order_relaxed)(to, from, length);
}

unsigned long orvex_escape_string(char *to, const char *from, unsigned long length) {
  return escape_string.load(std::memory_order_relaxed)(to, from, length);
}

// The room left is tracked as a count rather than as an end pointer, so that a
// to_length below the margin never forms a pointer outside the buffer.
char *orvex_odbc_escape_string(orvex_conn *, char *to, unsigned long to_length,
                               const char *from, unsigned long from_length, void *param,
                               char *(*extend_buffer)(void *param, char *to,
                                                      unsigned long *length)) {
  unsigned long room = to_length;
  for (unsigned long i = 0; i < from_length; i++) {
    if (room < kOdbcMinRoom) {
      unsigned long length = from_length - i + kOdbcGrowth;
      to = extend_buffer(param, to, &length);
      // A callback that leaves no room for one escaped byte would make us write past
      // its buffer; treat it like a failed extension.
      if (to == nullptr || length < 2) return nullptr;
      room = length;
    }
    // No scratch byte here: nothing is written past the returned position.
    char code = escape_code(from + i);
    if (code == 0) {
      *to++ = from[i];
      room--;
    } else {
      to[0] = '\\';
      to[1] = code;
      to += 2;
      room -= 2;
    }
  }
  return to;
}

void kaodbc_remove_escape(orvex_conn *, char *name) {
  char *to = name;
  for (const char *from = name; *from != '\0'; from++) {
    if (*from == '\\' && from[1] != '\0') from++;
    *to++ = *from;
  }
  *to = '\0';
}
