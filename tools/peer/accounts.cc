// Password storage and scramble check for orvex-peer; see accounts.h.
#include "tools/peer/accounts.h"

#include "orvex_net.h"

namespace peer {

Accounts::Accounts(const std::vector<std::pair<std::string, std::string>>& users)
    : open_(users.empty()) {
  for (const auto& [name, password] : users) {
    std::string stored;
    if (!password.empty()) {
      char text[SCRAMBLED_PASSWORD_LENGTH + 1];
      make_scrambled_password(text, password.c_str());
      stored = text;
    }
    hashes_[name] = stored;
  }
}

Accounts::Verdict Accounts::check(std::string_view user, std::string_view scramble,
                                  const std::string& challenge) const {
  std::string stored;
  if (!open_) {
    const auto it = hashes_.find(user);
    if (it == hashes_.end()) return Verdict::unknown_user;
    stored = it->second;
  }
  if (stored.empty()) return scramble.empty() ? Verdict::accepted : Verdict::wrong_password;
  // The scramble check by itself accepts an empty answer for any hash; a password
  // must be answered with one character per challenge character.
  if (scramble.size() != challenge.size() || scramble.find('\0') != std::string_view::npos) {
    return Verdict::wrong_password;
  }
  uint32 salt[2];
  get_salt_from_password(salt, stored.c_str());
  const std::string answer(scramble);
  return check_scramble(answer.c_str(), challenge.c_str(), salt, false) == 0
             ? Verdict::accepted
             : Verdict::wrong_password;
}

}  // namespace peer
