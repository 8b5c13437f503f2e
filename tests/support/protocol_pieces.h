// Builders (and one parser) for the protocol pieces a test feeds to the client or expects
// from it: the server greeting, status and error replies, column descriptors, rows, and
// length-coded numbers. They build payloads only; frame them with the scripted peer
// (Script::send_packet) or wire::frame_packet.
//
// Everything is written from the protocol's own layouts, independently of the library.
#ifndef TESTS_SUPPORT_PROTOCOL_PIECES_H
#define TESTS_SUPPORT_PROTOCOL_PIECES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/wire.h"

namespace orvex_test {

using wire::Bytes;

// Capability bits (16 on the wire) and server status bits, named for tests.
inline constexpr uint16_t kCapFoundRows = 0x0002;
inline constexpr uint16_t kCapLongFlags = 0x0004;
inline constexpr uint16_t kCapConnectWithDb = 0x0008;
inline constexpr uint16_t kCapCompress = 0x0020;
inline constexpr uint16_t kCapLocalFiles = 0x0080;
inline constexpr uint16_t kCapInteractive = 0x0400;
inline constexpr uint16_t kCapNoSigpipe = 0x1000;
inline constexpr uint16_t kCapStatusInOk = 0x2000;
// What the scripted greeting announces unless told otherwise (no compression).
inline constexpr uint16_t kDefaultServerCaps =
    kCapLongFlags | kCapConnectWithDb | kCapLocalFiles | kCapStatusInOk;

inline constexpr uint16_t kStatusInTransaction = 0x0001;
inline constexpr uint16_t kStatusAutocommit = 0x0002;

// Command codes.
inline constexpr uint8_t kCmdQuit = 1, kCmdSelectDb = 2, kCmdQuery = 3, kCmdFieldList = 4,
                         kCmdRefresh = 7, kCmdShutdown = 8, kCmdStatistics = 9,
                         kCmdProcessInfo = 10, kCmdProcessKill = 12, kCmdDebug = 13,
                         kCmdPing = 14, kCmdChangeUser = 17;

// The fields of a greeting; the defaults make a well-formed greeting of a server that
// offers everything but compression.
struct Greeting {
  uint8_t protocol = 10;
  std::string version = "4.0.17-scripted";
  uint32_t thread_id = 1;
  std::string challenge = "ABCDEFGH";  // written as given (normally 8 characters)
  uint16_t capabilities = kDefaultServerCaps;
  uint8_t charset = 8;
  uint16_t status = kStatusAutocommit;
};

// The full greeting payload: protocol, version and zero, thread id, challenge, zero,
// capabilities, charset, status, 13 zero bytes (V + 33 bytes for an 8-character challenge).
Bytes greeting(const Greeting& g = {});
Bytes greeting(uint8_t protocol, std::string_view version, uint32_t thread_id,
               std::string_view challenge, uint16_t capabilities, uint8_t charset,
               uint16_t status);
// The first `length` bytes of the full greeting (e.g. V + 15 ends right after the zero
// behind the challenge, leaving out the capabilities).
Bytes truncated_greeting(const Greeting& g, size_t length);

// A status reply: 0, affected rows, insert id (length-coded), the 2-byte status when
// `status` is set, then the information text (length-coded) when `info` is set.
struct Ok {
  uint64_t affected_rows = 0;
  uint64_t insert_id = 0;
  std::optional<uint16_t> status = kStatusAutocommit;
  std::optional<std::string> info;
};
Bytes ok_packet(const Ok& ok = {});

// An error reply: 255, the 2-byte number, the message (no terminating zero).
Bytes error_packet(uint16_t number, std::string_view message);

// The end marker of descriptors and rows: the single byte 254.
Bytes end_marker();

// A length-coded number / null marker / length-coded text as separate byte strings.
Bytes lenc(uint64_t value);
Bytes lenc_null();
Bytes lenc_text(std::string_view text);

// A result-set header announcing `columns` columns (and `extra` when set).
Bytes result_header(uint64_t columns, std::optional<uint64_t> extra = std::nullopt);

// A column descriptor: table, name, 3-byte width, 1-byte type, then flags (2 bytes when
// `long_flags`, else 1) and 1 byte of decimals; with `default_value` set (field lists
// only) a sixth entry follows (null when the optional holds nullopt inside).
struct Column {
  std::string table = "t";
  std::string name = "c";
  uint32_t width = 11;
  uint8_t type = 3;
  uint16_t flags = 0;
  uint8_t decimals = 0;
  bool long_flags = true;
  std::optional<std::optional<std::string>> default_value;
};
Bytes column_descriptor(const Column& c);

// A row: each value length-coded, a null value as the null marker.
Bytes row_packet(const std::vector<std::optional<std::string>>& values);

// The authentication packet a client sent, taken apart. Nullopt when it is too short or
// its user name has no terminating zero.
struct AuthPacket {
  uint16_t capabilities = 0;
  uint32_t max_packet = 0;  // the 3-byte field
  std::string user;
  std::string scramble;           // up to the zero before the database, or to the end
  std::optional<std::string> db;  // present when a zero and a name follow the scramble
};
std::optional<AuthPacket> parse_auth(std::string_view payload);

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_PROTOCOL_PIECES_H
