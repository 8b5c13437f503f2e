// Fuzzes the decoders of one reply packet: its class (the authentication reply's whole
// reading), an error reply, the reply kind, a status reply in both forms, a
// local-file request and a result-set header. Each piece of the input is one packet.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "libclient/reply_decoder.h"
#include "tests/fuzz/pieces.h"

namespace {

// Aborts unless [p, p + n) lies inside [begin, end].
void inside(const void *p, size_t n, const byte *begin, const byte *end) {
  const byte *b = static_cast<const byte *>(p);
  if (b < begin || b > end || n > static_cast<size_t>(end - b)) abort();
}

void decode_one(const byte *packet, size_t n) {
  using namespace libclient;
  const byte *end = packet + n;
  if (classify_reply(packet, n) == ReplyClass::error) {
    const ServerError error = decode_error_reply(packet, n);
    if (error.has_number) inside(error.text, error.text_length, packet, end);
  }
  if (n == 0) return;  // the packet layer never hands out an empty reply to these
  const ReplyKind kind = decode_reply_kind(packet, n);
  for (bool status_in_ok : {false, true}) {
    StatusReply status;
    const bool ok = decode_status_reply(packet, n, status_in_ok, &status);
    if (ok && kind != ReplyKind::status) abort();
    if (ok && status.info != nullptr) inside(status.info, 0, packet, end);
  }
  LocalFileRequest request;
  if (decode_local_file_request(packet, n, &request)) {
    if (kind != ReplyKind::local_file) abort();
    inside(request.name, request.name_length, packet, end);
  }
  ResultSetHeader header;
  if (decode_result_set_header(packet, n, &header) && kind != ReplyKind::result_set) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Pieces::of(data, size).each([](const uint8_t *bytes, size_t n) {
    // An exact-size copy plus the zero byte the packet layer keeps behind a payload.
    byte *packet = static_cast<byte *>(malloc(n + 1));
    if (n != 0) memcpy(packet, bytes, n);
    packet[n] = 0;
    decode_one(packet, n);
    free(packet);
    return true;
  });
  return 0;
}
