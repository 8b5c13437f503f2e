// The password prompt of client programs: the platform's no-echo terminal read, cut
// to the library's password length and copied to the heap.
#include <string.h>
#include <unistd.h>

#include "kasys/secret.h"
#include "orvex.h"

namespace {

constexpr const char *kDefaultPrompt = "Enter password: ";
// Longest password kept from the answer.
constexpr size_t kMaxPassword = 79;

}  // namespace

// getpass keeps the answer in a buffer of its own that outlives the call, so the
// answer is wiped there once copied. Only the answer and its terminator are known to
// lie inside that buffer (glibc's starts at 120 bytes), so that is what is wiped; a
// plain memset suffices there (the buffer stays live in the platform) and lets the
// address checker verify the bound. The local copy is wiped with kasys::wipe,
// which the compiler cannot optimise away.
char *get_tty_password(const char *prompt) {
  char password[kMaxPassword + 1];
  password[0] = '\0';
  char *answer = getpass(prompt != nullptr ? prompt : kDefaultPrompt);
  if (answer != nullptr) {
    size_t length = strlen(answer);
    size_t kept = length < kMaxPassword ? length : kMaxPassword;
    memcpy(password, answer, kept);
    password[kept] = '\0';
    memset(answer, 0, length + 1);
  }
  char *copy = ka_strdup(password, KA_FAIL_EXIT);
  kasys::wipe(password, sizeof password);
  return copy;
}
