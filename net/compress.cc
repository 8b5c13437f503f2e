// Block compression for the compressed protocol, over zlib.
//
// A block is worth compressing only when zlib makes it strictly smaller; otherwise it
// travels as it is and the uncompressed-length field says 0. Blocks are inflated by
// kanet::inflate_block, which the channel's reads share.
#include <string.h>
#include <zlib.h>

#include "include/ka_memory.h"
#include "include/orvex_net.h"
#include "net/nonblocking.h"

namespace {

// Blocks shorter than this are never compressed: the gain cannot pay for the work.
constexpr uint32 kMinCompressLength = 50;

}  // namespace

byte *ka_compress_alloc(const byte *packet, uint32 *len, uint32 *complen) {
  // Scratch size: the source plus a fifth, plus zlib's fixed overhead. Computed in 64
  // bits so that a large source cannot wrap it into a too-small buffer.
  const uint64 scratch_size = static_cast<uint64>(*len) * 120 / 100 + 12;
  *complen = 0;
  if (scratch_size > UINT32_MAX) return nullptr;
  byte *scratch = static_cast<byte *>(ka_malloc(static_cast<uint>(scratch_size), KA_REPORT_ERROR));
  if (scratch == nullptr) return nullptr;
  uLongf out_len = static_cast<uLongf>(scratch_size);
  if (compress(scratch, &out_len, packet, *len) != Z_OK || out_len >= *len) {
    ka_no_flags_free(scratch);
    return nullptr;
  }
  *complen = *len;
  *len = static_cast<uint32>(out_len);
  return scratch;
}

int ka_compress(byte *packet, uint32 *len, uint32 *complen) {
  if (*len < kMinCompressLength) {
    *complen = 0;
    return 0;
  }
  byte *compressed = ka_compress_alloc(packet, len, complen);
  if (compressed == nullptr) return 1;
  memcpy(packet, compressed, *len);
  ka_no_flags_free(compressed);
  return 0;
}

int ka_uncompress(byte *packet, uint32 *len, uint32 *complen) {
  if (*complen == 0) return 0;
  // An empty payload cannot expand to anything: corrupt, and not worth an allocation.
  if (*len == 0) return 1;
  // In place, so through a scratch copy. Anything but exactly the announced length is
  // corrupt: the caller sized the buffer and the stream's bookkeeping by it.
  byte *scratch = static_cast<byte *>(ka_malloc(*complen, KA_REPORT_ERROR));
  if (scratch == nullptr) return 1;
  void *stream = nullptr;
  const bool ok = kanet::inflate_block(&stream, packet, *len, scratch, *complen);
  kanet::free_inflater(&stream);
  if (ok) {
    *len = *complen;
    memcpy(packet, scratch, *len);
  }
  ka_no_flags_free(scratch);
  return ok ? 0 : 1;
}
