// The commands orvex-peer answers: one table maps a command code to its handler.
#ifndef TOOLS_PEER_COMMANDS_H
#define TOOLS_PEER_COMMANDS_H

#include <cstdint>
#include <string_view>

namespace peer {

class Session;

// What the session does after a handler has run.
enum class After { keep_open, close };

// A handler gets the command's data (the payload after the command byte) and sends the
// reply itself through the session.
using CommandHandler = After (*)(Session& session, std::string_view data);

struct CommandEntry {
  uint8_t code;
  const char* name;
  CommandHandler handler;
};

// The entry for `code`, or null for a command the peer does not know.
const CommandEntry* find_command(uint8_t code);

}  // namespace peer

#endif  // TOOLS_PEER_COMMANDS_H
