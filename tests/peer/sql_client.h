// A raw client for the orvex-peer tests: logs in, sends commands and statements, and
// takes every reply apart by the protocol's layouts (strictly: a malformed reply is a
// test failure, not a guess). Built on the peers' own framing, never on the library.
#ifndef TESTS_PEER_SQL_CLIENT_H
#define TESTS_PEER_SQL_CLIENT_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex_net.h"
#include "tests/support/peer_process.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/raw_client.h"
#include "tools/peer/wire.h"

namespace orvex_test {

inline constexpr std::chrono::milliseconds kReplyWait{20000};

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct ColumnInfo {
  std::string table, name;
  uint32_t width = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint8_t decimals = 0;
  std::optional<Value> default_value;  // field lists only
};

// One whole outcome of a command.
struct Reply {
  enum class Kind { ok, error, result, local_file, malformed, gone } kind = Kind::gone;
  uint64_t affected_rows = 0, insert_id = 0;
  uint16_t status = 0;
  std::optional<std::string> info;
  uint16_t error = 0;
  std::string message;
  std::vector<ColumnInfo> columns;
  std::vector<Row> rows;
  std::string file;                  // local-file request
  std::vector<wire::Packet> packets; // as received, in order
};

// A short description for failure messages.
inline std::string describe(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::ok: return "ok(" + std::to_string(r.affected_rows) + ", " + std::to_string(r.insert_id) + ")";
    case Reply::Kind::error: return "error " + std::to_string(r.error) + " " + r.message;
    case Reply::Kind::result: return "result of " + std::to_string(r.rows.size()) + " rows";
    case Reply::Kind::local_file: return "local file " + r.file;
    case Reply::Kind::malformed: return "malformed reply";
    case Reply::Kind::gone: return "no reply";
  }
  return "?";
}

// The client's escape mapping for string literals, written out here on its own.
inline std::string escape(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// Every column of `rows` at `column` (null as "NULL").
inline std::vector<std::string> column_of(const Reply& r, size_t column = 0) {
  std::vector<std::string> out;
  for (const Row& row : r.rows) out.push_back(column < row.size() && row[column] ? *row[column] : "NULL");
  return out;
}

class SqlClient {
 public:
  struct Options {
    std::string user = "u";
    const char* password = nullptr;
    std::optional<std::string> db;
    uint16_t caps = 0x0001 | kCapLongFlags | kCapLocalFiles | kCapStatusInOk;
    bool tcp = false;       // over the peer's TCP port instead of its socket
    bool compress = false;  // the compressed protocol after the login
  };

  explicit SqlClient(const PeerProcess& peer) : SqlClient(peer, Options{}) {}
  SqlClient(const PeerProcess& peer, Options o) {
    const int fd = o.tcp ? connect_tcp(peer.port()) : connect_unix(peer.socket_path());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    ch_ = std::make_unique<wire::Channel>(fd);
    wire::Packet g;
    if (ch_->read_packet(g, kReplyWait) != wire::IoStatus::ok) return;
    const size_t zero = g.payload.find('\0', 1);
    if (zero == std::string::npos || g.payload.size() < zero + 1 + 13) return;
    thread_id_ = static_cast<uint32_t>(wire::get_int(g.payload.data() + zero + 1, 4));
    const std::string challenge = g.payload.substr(zero + 5, 8);
    char scrambled[32] = "";
    if (o.password != nullptr) scramble(scrambled, challenge.c_str(), o.password, false);
    wire::Bytes auth;
    wire::put_int(auth, o.caps | (o.db ? kCapConnectWithDb : 0) | (o.compress ? kCapCompress : 0), 2);
    wire::put_int(auth, 0, 3);
    auth += o.user;
    auth.push_back('\0');
    auth += scrambled;
    if (o.db) {
      auth.push_back('\0');
      auth += *o.db;
    }
    ch_->write_packet(auth);
    login_ = read_outcome(next());
    if (o.compress && logged_in()) ch_->set_compressed(true);
  }

  // The outcome of the login (ok or error).
  const Reply& login() const { return login_; }
  bool logged_in() const { return login_.kind == Reply::Kind::ok; }
  uint32_t thread_id() const { return thread_id_; }
  wire::Channel& channel() { return *ch_; }

  // Sends a command with sequence number 0, as a client does after clearing its channel.
  void send(uint8_t code, std::string_view data = {}) {
    wire::Bytes payload(1, static_cast<char>(code));
    payload += data;
    ch_->set_next_block_seq(0);
    ch_->write_packet(payload, 0);
  }
  // Reads one packet; an empty packet with seq 255 when none came.
  wire::Packet next() {
    wire::Packet p;
    if (ch_->read_packet(p, kReplyWait) != wire::IoStatus::ok) {
      p.payload.clear();
      p.seq = 255;
    }
    return p;
  }
  Reply command(uint8_t code, std::string_view data = {}) {
    send(code, data);
    return read_outcome(next());
  }
  Reply query(std::string_view sql) { return command(kCmdQuery, sql); }
  // A field list: descriptors of 6 entries and an end marker, no header, no rows.
  Reply field_list(std::string_view table, std::string_view wild) {
    send(kCmdFieldList, std::string(table) + '\0' + std::string(wild));
    return read_field_list();
  }
  Reply read_field_list() {
    Reply r;
    r.kind = Reply::Kind::result;
    for (;;) {
      wire::Packet p = next();
      r.packets.push_back(p);
      if (p.seq == 255 && p.payload.empty()) return gone(r);
      if (is_error(p.payload)) return error_of(r, p.payload);
      if (p.payload == "\xfe") return r;
      if (!add_column(r, p.payload, true)) return malformed(r);
    }
  }

  // Takes a whole outcome apart, starting with its first packet.
  Reply read_outcome(wire::Packet first) {
    Reply r;
    r.packets.push_back(first);
    const std::string& p = first.payload;
    if (first.seq == 255 && p.empty()) return gone(r);
    if (p.empty()) return malformed(r);
    if (is_error(p)) return error_of(r, p);
    std::string_view in = p;
    if (static_cast<uint8_t>(p[0]) == 251) {
      r.kind = Reply::Kind::local_file;
      r.file = p.substr(1);
      return r;
    }
    if (p[0] == '\0') {
      in.remove_prefix(1);
      auto rows = wire::get_lenc(in);
      auto id = rows ? wire::get_lenc(in) : std::nullopt;
      if (!id || in.size() < 2) return malformed(r);
      r.kind = Reply::Kind::ok;
      r.affected_rows = rows->value;
      r.insert_id = id->value;
      r.status = static_cast<uint16_t>(wire::get_int(in.data(), 2));
      in.remove_prefix(2);
      if (!in.empty()) {
        wire::LencText t = wire::get_lenc_text(in);
        if (!t.ok || !in.empty()) return malformed(r);
        r.info = t.text.value_or("");
      }
      return r;
    }
    auto count = wire::get_lenc(in);
    if (!count || count->is_null || !in.empty() || count->value > 4096) return malformed(r);
    r.kind = Reply::Kind::result;
    for (uint64_t i = 0; i < count->value; ++i) {
      wire::Packet d = next();
      r.packets.push_back(d);
      if (!add_column(r, d.payload, false)) return malformed(r);
    }
    wire::Packet end = next();
    r.packets.push_back(end);
    if (end.payload != "\xfe") return malformed(r);
    for (;;) {
      wire::Packet row = next();
      r.packets.push_back(row);
      if (row.seq == 255 && row.payload.empty()) return gone(r);
      if (row.payload == "\xfe") return r;
      if (is_error(row.payload)) return error_of(r, row.payload);
      std::string_view rin = row.payload;
      Row values;
      for (size_t c = 0; c < r.columns.size(); ++c) {
        wire::LencText t = wire::get_lenc_text(rin);
        if (!t.ok) return malformed(r);
        values.push_back(t.text);
      }
      if (!rin.empty()) return malformed(r);
      r.rows.push_back(std::move(values));
    }
  }

  // True when the peer closes the connection (within the wait).
  bool closed_by_peer() {
    wire::Packet p;
    return ch_->read_packet(p, kReplyWait) == wire::IoStatus::closed;
  }

 private:
  static bool is_error(const std::string& p) { return !p.empty() && static_cast<uint8_t>(p[0]) == 255; }
  static Reply error_of(Reply& r, const std::string& p) {
    r.kind = Reply::Kind::error;
    if (p.size() < 3) return malformed(r);
    r.error = static_cast<uint16_t>(wire::get_int(p.data() + 1, 2));
    r.message = p.substr(3);
    return r;
  }
  static Reply malformed(Reply& r) {
    r.kind = Reply::Kind::malformed;
    return r;
  }
  static Reply gone(Reply& r) {
    r.kind = Reply::Kind::gone;
    return r;
  }
  // A descriptor: table, name, 3-byte width, 1-byte type, 2-byte flags + decimals, and
  // the default in field lists.
  static bool add_column(Reply& r, std::string_view in, bool with_default) {
    wire::LencText table = wire::get_lenc_text(in), name = wire::get_lenc_text(in),
                   width = wire::get_lenc_text(in), type = wire::get_lenc_text(in),
                   flags = wire::get_lenc_text(in);
    for (const auto* t : {&table, &name, &width, &type, &flags}) {
      if (!t->ok || !t->text) return false;
    }
    if (width.text->size() != 3 || type.text->size() != 1 || flags.text->size() != 3) return false;
    ColumnInfo c;
    c.table = *table.text;
    c.name = *name.text;
    c.width = static_cast<uint32_t>(wire::get_int(width.text->data(), 3));
    c.type = static_cast<uint8_t>((*type.text)[0]);
    c.flags = static_cast<uint16_t>(wire::get_int(flags.text->data(), 2));
    c.decimals = static_cast<uint8_t>((*flags.text)[2]);
    if (with_default) {
      wire::LencText d = wire::get_lenc_text(in);
      if (!d.ok) return false;
      c.default_value = d.text;
    }
    if (!in.empty()) return false;
    r.columns.push_back(std::move(c));
    return true;
  }

  std::unique_ptr<wire::Channel> ch_;
  uint32_t thread_id_ = 0;
  Reply login_;
};

}  // namespace orvex_test

#endif  // TESTS_PEER_SQL_CLIENT_H
