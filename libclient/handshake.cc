// Parsing the server's greeting and building the authentication packet.
#include "libclient/handshake.h"

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "net/codec.h"

namespace libclient {

namespace {

using kanet::copy_bounded;
using kanet::load_le16;
using kanet::load_le32;

// Offsets behind the version text (V = its length): thread id at V + 2, challenge at
// V + 6, a zero at V + 14, capabilities at V + 15, language at V + 17, status at V + 18,
// and 13 bytes not read, V + 33 bytes in all.
constexpr size_t kThreadIdAt = 2;
constexpr size_t kChallengeAt = 6;
constexpr size_t kChallengeLength = 8;
constexpr size_t kFixedPartLength = 15;  // everything up to the zero after the challenge
constexpr size_t kCapabilitiesAt = 15;
constexpr size_t kLanguageAt = 17;
constexpr size_t kStatusAt = 18;
constexpr size_t kFullLength = 33;

bool take(char *buffer, size_t size, const char *name) {
  if (name == nullptr || *name == '\0') return false;
  size_t length = strnlen(name, size - 1);
  memcpy(buffer, name, length);
  buffer[length] = '\0';
  return true;
}

}  // namespace

GreetingResult parse_greeting(const byte *packet, size_t length, Greeting &out) {
  out = Greeting{};
  if (length == 0) return GreetingResult::malformed;
  out.protocol = packet[0];
  if (out.protocol != ORVEX_PROTOCOL_VERSION) return GreetingResult::wrong_protocol;

  const byte *version = packet + 1;
  const void *zero = memchr(version, 0, length - 1);
  if (zero == nullptr) return GreetingResult::malformed;
  size_t v = static_cast<const byte *>(zero) - version;
  if (length < v + kFixedPartLength) return GreetingResult::malformed;

  out.version = reinterpret_cast<const char *>(version);
  out.version_length = v;
  out.thread_id = load_le32(packet + v + kThreadIdAt);
  const byte *challenge = packet + v + kChallengeAt;
  for (size_t i = 0; i < kChallengeLength && challenge[i] != 0; ++i)
    out.challenge[i] = static_cast<char>(challenge[i]);
  if (length >= v + kCapabilitiesAt + 1) {
    out.has_capabilities = true;
    // A greeting that ends inside the two capability bytes carries only the low one.
    out.capabilities = length >= v + kCapabilitiesAt + 2 ? load_le16(packet + v + kCapabilitiesAt)
                                                         : packet[v + kCapabilitiesAt];
  }
  if (length >= v + kFullLength) {
    out.has_language = true;
    out.language = static_cast<int8_t>(packet[v + kLanguageAt]);
    out.status = load_le16(packet + v + kStatusAt);
  }
  return GreetingResult::ok;
}

size_t build_auth_packet(byte *buffer, uint32 client_flag, uint32 max_packet, const char *user,
                         size_t user_limit, const char *challenge, const char *password,
                         const char *db) {
  buffer[0] = static_cast<byte>(client_flag);
  buffer[1] = static_cast<byte>(client_flag >> 8);
  buffer[2] = static_cast<byte>(max_packet);
  buffer[3] = static_cast<byte>(max_packet >> 8);
  buffer[4] = static_cast<byte>(max_packet >> 16);
  char *end = copy_bounded(reinterpret_cast<char *>(buffer) + 5, user, user_limit);
  *end++ = '\0';
  // The challenge is at most 8 characters, so the scramble fits its 9 bytes.
  end = scramble(end, challenge, password, false);
  if (db != nullptr) {
    ++end;  // keep the scramble's zero byte as the separator
    end = copy_bounded(end, db, kMaxDbSent);
  }
  return static_cast<size_t>(reinterpret_cast<byte *>(end) - buffer);
}

void default_user_name(char *buffer, size_t size) {
  uid_t uid = geteuid();
  if (uid == 0) {
    take(buffer, size, "root");
    return;
  }
  char login[256];
  if (getlogin_r(login, sizeof login) == 0 && take(buffer, size, login)) return;
  passwd entry;
  passwd *found = nullptr;
  char record[1024];
  if (getpwuid_r(uid, &entry, record, sizeof record, &found) == 0 && found != nullptr &&
      take(buffer, size, found->pw_name))
    return;
  static constexpr const char *kVariables[] = {"USER", "LOGNAME", "LOGIN"};
  for (const char *variable : kVariables)
    if (take(buffer, size, getenv(variable))) return;
  take(buffer, size, "UNKNOWN_USER");
}

}  // namespace libclient
