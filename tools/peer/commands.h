// The commands orvex-peer answers: one table maps a command code to its handler.
#ifndef TOOLS_PEER_COMMANDS_H
#define TOOLS_PEER_COMMANDS_H

#include <cstdint>
#include <string_view>

namespace peer {

class Session;

// Command codes (the first byte of a command packet).
inline constexpr uint8_t kCmdQuit = 1;
inline constexpr uint8_t kCmdSelectDb = 2;
inline constexpr uint8_t kCmdQuery = 3;
inline constexpr uint8_t kCmdFieldList = 4;
inline constexpr uint8_t kCmdRefresh = 7;
inline constexpr uint8_t kCmdShutdown = 8;
inline constexpr uint8_t kCmdStatistics = 9;
inline constexpr uint8_t kCmdProcessInfo = 10;
inline constexpr uint8_t kCmdProcessKill = 12;
inline constexpr uint8_t kCmdDebug = 13;
inline constexpr uint8_t kCmdPing = 14;
inline constexpr uint8_t kCmdChangeUser = 17;

// What the session does after a handler has run.
enum class After { keep_open, close };

// A handler gets the command's data (the payload after the command byte) and sends the
// reply itself through the session.
using CommandHandler = After (*)(Session& session, std::string_view data);

struct CommandEntry {
  uint8_t code;
  const char* name;  // as the process list shows it
  CommandHandler handler;
};

// The entry for `code`, or null for a command the peer does not know.
const CommandEntry* find_command(uint8_t code);

}  // namespace peer

#endif  // TOOLS_PEER_COMMANDS_H
