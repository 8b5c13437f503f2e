// The user accounts orvex-peer accepts, and the check of a client's scramble.
#ifndef TOOLS_PEER_ACCOUNTS_H
#define TOOLS_PEER_ACCOUNTS_H

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peer {

class Accounts {
 public:
  // Stores each password only as the text form of its hash. With no users at all, any
  // user name is accepted with an empty password.
  explicit Accounts(const std::vector<std::pair<std::string, std::string>>& users);

  enum class Verdict { accepted, unknown_user, wrong_password };
  // Checks the scramble a client computed for `challenge`. An account with an empty
  // password accepts only the empty scramble; one with a password accepts only the
  // scramble of exactly that password (never the empty one).
  Verdict check(std::string_view user, std::string_view scramble, const std::string& challenge) const;

 private:
  bool open_ = false;                     // no accounts given: any user, empty password
  std::map<std::string, std::string, std::less<>> hashes_;  // name -> stored hash text ("" = none)
};

}  // namespace peer

#endif  // TOOLS_PEER_ACCOUNTS_H
