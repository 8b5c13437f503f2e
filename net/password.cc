// Password hashing and the challenge scramble.
//
// The client answers the server's challenge with one printable character per
// challenge character, drawn from a generator seeded with the password hash and the
// challenge hash; the server, which keeps only the password hash, draws the same
// characters and compares. The fixed values are shared with the server.
#include <stdio.h>
#include <string.h>

#include "include/orvex_net.h"
#include "net/scramble_values.h"

namespace {

// check_scramble's work buffer: the longest answer it can verify.
constexpr size_t kMaxScrambleCheck = 16;
constexpr size_t kSaltWordDigits = 8;

// One generator step on a state of the given modulus. The products exceed 32 bits,
// so the step is computed in 64 bits.
double next_random(rnd_state *st) {
  const uint64 modulus = st->modulus;
  st->seed_1 =
      static_cast<uint32>((static_cast<uint64>(st->seed_1) * RND_MULTIPLIER + st->seed_2) % modulus);
  st->seed_2 = static_cast<uint32>(
      (static_cast<uint64>(st->seed_1) + st->seed_2 + RND_ADDEND) % modulus);
  return static_cast<double>(st->seed_1) / st->modulus_real;
}

// The character code for a generator draw: floor(r * span), truncated.
uint32 draw(rnd_state *st) { return static_cast<uint32>(next_random(st) * SCRAMBLE_SPAN); }

// Seeds the generator from the password hash and the challenge hash, in the current
// or the old form (which has a smaller modulus and ignores the second words).
void seed_scramble(rnd_state *st, const uint32 password_hash[2], const uint32 message_hash[2],
                   bool old_form) {
  if (old_form) {
    st->modulus = RND_MODULUS_OLD;
    st->seed_1 = (password_hash[0] ^ message_hash[0]) % st->modulus;
    st->seed_2 = st->seed_1 / 2;
  } else {
    st->modulus = RND_MODULUS;
    st->seed_1 = (password_hash[0] ^ message_hash[0]) % st->modulus;
    st->seed_2 = (password_hash[1] ^ message_hash[1]) % st->modulus;
  }
  st->modulus_real = static_cast<double>(st->modulus);
}

uint32 digit_value(char c) {
  const uint32 code = static_cast<unsigned char>(c);
  if (c >= '0' && c <= '9') return code - '0';
  if (c >= 'A' && c <= 'Z') return code - 'A' + 10;
  return code - 'a' + 10;
}

}  // namespace

void hash_password(uint32 result[2], const char *password) {
  uint32 nr = HASH_INIT_1;
  uint32 nr2 = HASH_INIT_2;
  uint32 add = HASH_INIT_ADD;
  for (const char *p = password; p != nullptr && *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') continue;
    const uint32 c = static_cast<unsigned char>(*p);
    nr ^= (((nr & HASH_LOW_MASK) + add) * c) + (nr << 8);
    nr2 += (nr2 << 8) ^ nr;
    add += c;
  }
  result[0] = nr & HASH_RESULT_MASK;
  result[1] = nr2 & HASH_RESULT_MASK;
}

void make_scrambled_password(char *to, const char *password) {
  uint32 hash[2];
  hash_password(hash, password);
  make_password_from_salt(to, hash);
}

void get_salt_from_password(uint32 salt[2], const char *text) {
  salt[0] = salt[1] = 0;
  if (text == nullptr) return;
  // At most two words, and never past the terminating zero: a short or long text
  // gives its leading digits rather than a read or write beyond the buffers.
  for (int word = 0; word < 2 && *text != '\0'; ++word) {
    uint32 value = 0;
    for (size_t i = 0; i < kSaltWordDigits && *text != '\0'; ++i, ++text)
      value = (value << 4) + digit_value(*text);
    salt[word] = value;
  }
}

void make_password_from_salt(char *to, const uint32 salt[2]) {
  snprintf(to, SCRAMBLED_PASSWORD_LENGTH + 1, "%08lx%08lx", static_cast<unsigned long>(salt[0]),
           static_cast<unsigned long>(salt[1]));
}

void randominit(rnd_state *st, uint32 seed1, uint32 seed2) {
  st->modulus = RND_MODULUS;
  st->modulus_real = static_cast<double>(st->modulus);
  st->seed_1 = seed1 % st->modulus;
  st->seed_2 = seed2 % st->modulus;
}

double ka_rnd(rnd_state *st) { return next_random(st); }

char *scramble(char *to, const char *message, const char *password, bool old_form) {
  if (password == nullptr || *password == '\0') {
    *to = '\0';
    return to;
  }
  if (message == nullptr) message = "";
  uint32 password_hash[2];
  uint32 message_hash[2];
  hash_password(password_hash, password);
  hash_password(message_hash, message);
  rnd_state st;
  seed_scramble(&st, password_hash, message_hash, old_form);

  char *const begin = to;
  for (const char *m = message; *m != '\0'; ++m)
    *to++ = static_cast<char>(draw(&st) + SCRAMBLE_BASE);
  if (!old_form) {
    const uint32 extra = draw(&st);
    for (char *p = begin; p != to; ++p) *p = static_cast<char>(*p ^ extra);
  }
  *to = '\0';
  return to;
}

int check_scramble(const char *scrambled, const char *message, const uint32 salt[2],
                   bool old_form) {
  if (scrambled == nullptr) return 1;
  const size_t len = strlen(scrambled);
  // Longer than any answer the work buffer can hold: cannot match.
  if (len > kMaxScrambleCheck) return 1;
  if (message == nullptr) message = "";
  uint32 message_hash[2];
  hash_password(message_hash, message);
  rnd_state st;
  seed_scramble(&st, salt, message_hash, old_form);

  char expected[kMaxScrambleCheck];
  for (size_t i = 0; i < len; ++i) expected[i] = static_cast<char>(draw(&st) + SCRAMBLE_BASE);
  const uint32 extra = old_form ? 0 : draw(&st);
  for (size_t i = 0; i < len; ++i)
    if (scrambled[i] != static_cast<char>(expected[i] ^ extra)) return 1;
  return 0;
}
