// The two packets of the connect handshake, kept apart from the socket code: the
// server's greeting is parsed from a byte range, and the authentication packet is
// built into a buffer.
#ifndef LIBCLIENT_HANDSHAKE_H
#define LIBCLIENT_HANDSHAKE_H

#include <stddef.h>

#include "orvex.h"

namespace libclient {

// What a greeting says. version points into the parsed bytes (zero-terminated
// there); the optional parts are 0 when the greeting is too short to carry them.
struct Greeting {
  uint8 protocol = 0;
  const char *version = nullptr;
  size_t version_length = 0;
  uint32 thread_id = 0;
  char challenge[9] = {};      // up to 8 characters, stopping at a zero byte
  bool has_capabilities = false;
  uint32 capabilities = 0;
  bool has_language = false;   // language and status travel together
  int32 language = 0;
  uint32 status = 0;
};

enum class GreetingResult {
  ok,
  wrong_protocol,  // the first byte is not the protocol version 10; only protocol is set
  malformed,       // no zero after the version text, or shorter than the fixed part
};

// Parses `length` bytes of a greeting payload without reading past them (an empty
// payload is malformed).
GreetingResult parse_greeting(const byte *packet, size_t length, Greeting &out);

// Room the authentication packet can need.
inline constexpr size_t kAuthPacketMax = 5 + 33 + 9 + 1 + 64;
// Longest user name and database name the packet carries.
inline constexpr size_t kMaxUserSent = 32;
inline constexpr size_t kMaxEnvironmentUserSent = 16;
inline constexpr size_t kMaxDbSent = 64;

// Builds the authentication packet into `buffer` (kAuthPacketMax bytes) and returns
// its length: capability flags, the low 24 bits of max_packet, the user name cut to
// `user_limit` and its zero, the scramble of password for challenge, and, when db is
// not null, a zero and db cut to 64 characters.
size_t build_auth_packet(byte *buffer, uint32 client_flag, uint32 max_packet, const char *user,
                         size_t user_limit, const char *challenge, const char *password,
                         const char *db);

// Writes the name to log in with when the application gave none into `buffer`
// (at least 256 bytes): "root" for the superuser, else the login name, the
// password-database name, USER, LOGNAME, LOGIN, or "UNKNOWN_USER".
void default_user_name(char *buffer, size_t size);

}  // namespace libclient

#endif  // LIBCLIENT_HANDSHAKE_H
