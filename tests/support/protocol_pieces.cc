// Builders of greetings, replies, descriptors and rows for tests; see protocol_pieces.h.
#include "tests/support/protocol_pieces.h"

namespace orvex_test {

using wire::put_int;

// Builds protocol payloads as byte strings for tests and takes a login packet apart again.
// Fixed-width numbers go through put_int and length-prefixed values through the put_lenc
// functions, each appending to the end, so the order of the calls is the layout of the packet.
// Optional fields that are unset are left out, which lets a test produce the shorter forms of a
// packet.
Bytes greeting(const Greeting& g) {
  Bytes out;
  put_int(out, g.protocol, 1);
  out += g.version;
  out.push_back('\0');
  put_int(out, g.thread_id, 4);
  out += g.challenge;
  out.push_back('\0');
  put_int(out, g.capabilities, 2);
  put_int(out, g.charset, 1);
  put_int(out, g.status, 2);
  out.append(13, '\0');
  return out;
}

Bytes greeting(uint8_t protocol, std::string_view version, uint32_t thread_id,
               std::string_view challenge, uint16_t capabilities, uint8_t charset,
               uint16_t status) {
  // The braces fill Greeting by position, so this order has to follow the order of its members.
  return greeting(Greeting{protocol, std::string(version), thread_id, std::string(challenge),
                           capabilities, charset, status});
}

Bytes truncated_greeting(const Greeting& g, size_t length) {
  // The full greeting is 25 bytes plus version and challenge. A smaller length cuts it inside a
  // field, and a larger one returns it whole, since substr clamps the count.
  return greeting(g).substr(0, length);
}

Bytes ok_packet(const Ok& ok) {
  Bytes out(1, '\0');
  wire::put_lenc(out, ok.affected_rows);
  wire::put_lenc(out, ok.insert_id);
  // Nothing marks a missing status: if only info is set, its text follows insert_id directly.
  if (ok.status) put_int(out, *ok.status, 2);
  if (ok.info) wire::put_lenc_text(out, *ok.info);
  return out;
}

Bytes error_packet(uint16_t number, std::string_view message) {
  Bytes out(1, static_cast<char>(255));
  put_int(out, number, 2);
  out += message;
  return out;
}

Bytes end_marker() { return Bytes(1, static_cast<char>(254)); }

Bytes lenc(uint64_t value) {
  Bytes out;
  wire::put_lenc(out, value);
  return out;
}

Bytes lenc_null() { return Bytes(1, static_cast<char>(251)); }

Bytes lenc_text(std::string_view text) {
  Bytes out;
  wire::put_lenc_text(out, text);
  return out;
}

Bytes result_header(uint64_t columns, std::optional<uint64_t> extra) {
  Bytes out = lenc(columns);
  if (extra) wire::put_lenc(out, *extra);
  return out;
}

Bytes column_descriptor(const Column& c) {
  Bytes out;
  wire::put_lenc_text(out, c.table);
  wire::put_lenc_text(out, c.name);
  // Numbers in a descriptor carry a length prefix too, so each is first laid out in its own
  // buffer.
  Bytes width;
  put_int(width, c.width, 3);
  wire::put_lenc_text(out, width);
  wire::put_lenc_text(out, Bytes(1, static_cast<char>(c.type)));
  Bytes flags;
  // The prefix shows which form was used: the block is 3 bytes with long flags and 2 without.
  put_int(flags, c.flags, c.long_flags ? 2 : 1);
  put_int(flags, c.decimals, 1);
  wire::put_lenc_text(out, flags);
  // Two levels of optional: outer unset writes nothing, inner unset writes the NULL marker,
  // otherwise the text follows.
  if (c.default_value) {
    if (*c.default_value) wire::put_lenc_text(out, **c.default_value);
    else wire::put_lenc_null(out);
  }
  return out;
}

Bytes row_packet(const std::vector<std::optional<std::string>>& values) {
  Bytes out;
  for (const auto& v : values) {
    // Keeps an empty string, written as a zero length, distinct from a null value.
    if (v) wire::put_lenc_text(out, *v);
    else wire::put_lenc_null(out);
  }
  return out;
}

std::optional<AuthPacket> parse_auth(std::string_view payload) {
  // Two bytes of capabilities, three of max_packet and at least the NUL that ends the user name.
  if (payload.size() < 6) return std::nullopt;
  AuthPacket a;
  a.capabilities = static_cast<uint16_t>(wire::get_int(payload.data(), 2));
  a.max_packet = static_cast<uint32_t>(wire::get_int(payload.data() + 2, 3));
  std::string_view rest = payload.substr(5);
  const size_t zero = rest.find('\0');
  if (zero == std::string_view::npos) return std::nullopt;
  a.user.assign(rest.substr(0, zero));
  rest.remove_prefix(zero + 1);
  const size_t end = rest.find('\0');
  // Without a second NUL, end is npos and the scramble takes all that is left, with db unset.
  // "bob\0xyz\0shop" gives bob, xyz and shop; if nothing follows the second NUL, db is set but
  // empty.
  a.scramble.assign(rest.substr(0, end));
  if (end != std::string_view::npos) a.db.emplace(rest.substr(end + 1));
  return a;
}

}  // namespace orvex_test
