// The escape mapping of string literals, byte by byte: the table every escaping path
// shares, and the one-byte step they fall back on. Not exported.
#ifndef LIBCLIENT_ESCAPE_TABLE_H
#define LIBCLIENT_ESCAPE_TABLE_H

#include <stddef.h>
#include <string.h>

namespace libclient::escaping {

// The vector escapers rewrite input that has escaped bytes in lanes of this many bytes.
constexpr size_t kLane = 8;

// The escape mapping, as the output of each byte: a backslash and the escape
// character, or the byte itself followed by 0 for a byte that is copied unchanged (no
// escape character is 0, so a 0 second byte means "plain").
inline constexpr struct EscapeTable {
  char out[256][2] = {};
  constexpr void escape(unsigned char c, char code) {
    out[c][0] = '\\';
    out[c][1] = code;
  }
  constexpr EscapeTable() {
    for (unsigned c = 0; c < 256; c++) out[c][0] = static_cast<char>(c);
    escape(0, '0');
    escape('\n', 'n');
    escape('\r', 'r');
    escape(26, 'Z');
    escape('"', '"');
    escape('\'', '\'');
    escape('\\', '\\');
  }
} kEscape;

// The two output bytes of the byte at p (see EscapeTable).
inline const char *escape_pair(const char *p) {
  return kEscape.out[static_cast<unsigned char>(*p)];
}
// The escape character of the byte at p, or 0 when it is copied unchanged.
inline char escape_code(const char *p) { return escape_pair(p)[1]; }

// Escapes the byte at from into to, which has room for two bytes, and returns the
// position after it. Branch-free, with one two-byte store: the second byte is
// always written and only kept for an escape pair. After a plain byte that scratch
// byte lies past the returned position, so only callers that write on (or
// terminate) there may use this.
inline char *escape_one(char *to, const char *from) {
  const char *pair = escape_pair(from);
  memcpy(to, pair, 2);
  return to + 1 + (pair[1] != 0);
}

}  // namespace libclient::escaping

#endif  // LIBCLIENT_ESCAPE_TABLE_H
