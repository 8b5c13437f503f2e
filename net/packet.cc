// The packet layer: framing, buffered output, reading in place, compressed blocks.
//
// Output is gathered in the channel's write buffer and leaves with one transport write
// per flush; only data larger than the buffer is written straight from the caller's
// memory. Input is read into the input buffer and handed out as a pointer into it, so
// sending never disturbs input still held; only the placed read puts a large payload
// straight into memory of the caller's. The non-blocking side (kept output, held
// input) is in nonblocking.cc; the blocking paths here only hand over to it.
// Every length that arrives from the peer is checked against max_packet_size and the
// buffer before a byte is stored, so no stream can make a read overrun the buffer.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "include/ka_memory.h"
#include "include/orvex_net.h"
#include "kasys/current_error.h"
#include "net/codec.h"
#include "net/nonblocking.h"

uint32 net_buffer_length = 8192;
uint32 max_allowed_packet = 1073741824;
uint32 net_read_timeout = 31536000;
uint32 net_write_timeout = 31536000;

namespace {

constexpr uint32 kMaxChunk = NET_MAX_CHUNK;
constexpr uint32 kHeader = NET_HEADER_SIZE;
constexpr uint32 kBlockHeader = NET_HEADER_SIZE + NET_COMP_HEADER_SIZE;
constexpr byte kFileRequest = 0xFB;
constexpr uint32 kMaxFileName = 511;

using kanet::load_le24;
using kanet::store_le24;

// What one read or write call remembers across its transfers: the blocking mode it
// found, whether it switched the socket to blocking, and the retries spent.
struct transfer_state {
  bool was_blocking;
  bool switched = false;
  uint32 retries = 0;
};

enum class direction { reading, writing };

// Calls the transport's read or write slot for at most INT_MAX bytes.
inline int move_once(vio *v, direction dir, byte *pos, size_t len) {
  const int chunk = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
  return dir == direction::reading ? v->ops.vio_read(v, pos, chunk)
                                   : v->ops.vio_write(v, pos, chunk);
}

// Moves the rest of len bytes at pos, given the result done of the transfer just
// made there, retrying interrupted and would-block transfers: the first such failure
// (or an empty transfer) switches the socket to blocking mode, later interruptions
// are retried retry_count times. Returns false after a failure, with error set to
// broken. Kept out of line: the common case is one complete transfer.
[[gnu::noinline]] bool finish_transfer(net_channel *net, transfer_state &state, direction dir,
                                       byte *pos, size_t len, int done) {
  vio *v = net->vio;
  for (;;) {
    if (done > 0) {
      pos += done;
      len -= static_cast<size_t>(done);
      if (len == 0) return true;
      done = move_once(v, dir, pos, len);
      continue;
    }
    const bool interrupted = v->ops.vio_should_retry(v);
    if ((interrupted || done == 0) && !state.switched) {
      state.switched = true;
      bool ignored;
      bool blocking = true;
      while (v->ops.vio_blocking(v, true, &ignored) < 0) {
        if (v->ops.vio_should_retry(v) && state.retries++ < net->retry_count) continue;
        blocking = false;
        break;
      }
      if (!blocking) break;
      state.retries = 0;
    } else if (state.switched && interrupted && state.retries < net->retry_count) {
      state.retries++;
    } else if (dir == direction::reading ? !v->ops.vio_should_retry(v)
                                         : v->ops.vio_errno(v) != EINTR) {
      // A read also retries a would-block result; a write only a plain interruption.
      break;
    }
    done = move_once(v, dir, pos, len);
  }
  kasys::set_current_errno(v->ops.vio_errno(v));
  net->error = NET_ERROR_BROKEN;
  return false;
}

// Moves len bytes between pos and the transport; see finish_transfer. One slot call
// when the transport takes or delivers everything at once.
inline bool transfer(net_channel *net, transfer_state &state, direction dir, byte *pos,
                     size_t len) {
  if (len == 0) return true;
  const int done = move_once(net->vio, dir, pos, len);
  if (done > 0 && static_cast<size_t>(done) == len) return true;
  return finish_transfer(net, state, dir, pos, len, done);
}

// Puts the socket back into the mode the call found, if the call changed it.
void restore_mode(net_channel *net, const transfer_state &state) {
  if (state.switched) {
    bool ignored;
    net->vio->ops.vio_blocking(net->vio, state.was_blocking, &ignored);
  }
}

// Makes packed_input hold at least len bytes (its contents are not kept); null when
// it cannot.
byte *packed_room(net_channel *net, uint32 len) {
  if (net->packed_size < len) {
    ka_no_flags_free(net->packed_input);
    net->packed_input = static_cast<byte *>(ka_malloc(len, KA_REPORT_ERROR));
    net->packed_size = net->packed_input == nullptr ? 0 : len;
  }
  return net->packed_input;
}

// Reads one compressed block and returns its payload length, its uncompressed length
// in *complen; or NET_PACKET_ERROR. A stored payload goes to buffer + read_offset, a
// compressed one to packed_input.
uint32 read_block(net_channel *net, uint32 *complen) {
  *complen = 0;
  vio *v = net->vio;
  if (v == nullptr) {
    net->error = NET_ERROR_BROKEN;
    return NET_PACKET_ERROR;
  }
  transfer_state state{v->ops.vio_is_blocking(v)};
  net->io_state = NET_IO_READING;
  v->ops.vio_timeout(v, net->read_timeout);

  uint32 result = NET_PACKET_ERROR;
  const uint32 offset = net->read_offset;
  byte *header = net->buffer + offset;
  if (transfer(net, state, direction::reading, header, kBlockHeader)) {
    const uint32 seq_nr = net->seq_nr;
    if (header[3] == static_cast<byte>(seq_nr)) {
      net->seq_nr = net->compress_seq_nr = seq_nr + 1;
      const uint32 len = load_le24(header);
      const uint32 unpacked = load_le24(header + kHeader);
      *complen = unpacked;
      const uint64 need = static_cast<uint64>(len > unpacked ? len : unpacked) + offset;
      if (len == 0) {
        result = 0;
      } else if (need >= net->buffer_size && need >= net->max_packet_size) {
        net->error = NET_ERROR_TOO_LARGE;
        net->last_errno = NET_ERR_PACKET_TOO_LARGE;
      } else if (need >= net->buffer_size && !kanet::grow_input(net, need)) {
        net->error = NET_ERROR_TOO_LARGE;
      } else {
        // A compressed payload waits in packed_input, to be inflated straight into its
        // place; a stored one is read into its place at once.
        byte *to = unpacked == 0 ? net->buffer + offset : packed_room(net, len);
        if (to == nullptr)
          net->error = NET_ERROR_BROKEN;
        else if (transfer(net, state, direction::reading, to, len))
          result = len;
      }
    }
  }
  restore_mode(net, state);
  net->io_state = NET_IO_IDLE;
  return result;
}

// Reads one logical packet on a compressed channel. The decompressed blocks form a
// stream of ordinary packets held in the buffer from its start up to buf_length;
// packets are cut out of it in place and blocks are read only when the next packet
// is incomplete.
uint32 read_compressed(net_channel *net) {
  uint32 buf_length;
  uint32 start;
  uint32 first;
  uint32 multi = 0;  // 4 while the chunks of a split packet are being joined
  if (net->remain_in_buf > 0 && net->remain_in_buf <= net->buf_length) {
    buf_length = net->buf_length;
    start = first = buf_length - net->remain_in_buf;
    net->buffer[start] = net->save_char;
  } else {
    buf_length = start = first = 0;
  }

  // Moves the unread data to the start of the buffer, so the stream can grow behind it.
  auto move_down = [&] {
    if (first != 0) {
      memmove(net->buffer, net->buffer + first, buf_length - first);
      buf_length -= first;
      start -= first;
      first = 0;
    }
  };

  for (;;) {
    if (buf_length - start >= kHeader) {
      const uint32 len = load_le24(net->buffer + start);
      if (len == 0) {
        start += kHeader;
        break;
      }
      if (len + kHeader <= buf_length - start) {
        if (multi != 0) {
          // Drop this chunk's header so the chunks lie back to back.
          memmove(net->buffer + start, net->buffer + start + kHeader,
                  buf_length - start - kHeader);
          buf_length -= kHeader;
          start += len;
        } else {
          start += len + kHeader;
        }
        if (len != kMaxChunk) {
          multi = 0;
          break;
        }
        multi = kHeader;
        move_down();
        continue;
      }
    }
    move_down();
    net->read_offset = buf_length;
    uint32 complen;
    uint32 block_len = read_block(net, &complen);
    net->read_offset = 0;
    if (block_len == NET_PACKET_ERROR) {
      net->remain_in_buf = net->buf_length = 0;
      return NET_PACKET_ERROR;
    }
    if (complen != 0) {
      if (!kanet::inflate_block(&net->inflater, net->packed_input, block_len,
                                net->buffer + buf_length, complen)) {
        net->error = NET_ERROR_BROKEN;
        net->remain_in_buf = net->buf_length = 0;
        return NET_PACKET_ERROR;
      }
      block_len = complen;
    }
    buf_length += block_len;
  }

  net->read_pos = net->buffer + first + kHeader;
  net->buf_length = buf_length;
  net->remain_in_buf = buf_length - start;
  const uint32 len = start - first - kHeader - multi;
  // The zero byte goes right after the payload, which is the first unread byte
  // unless a split packet ended with an empty chunk (whose header it then overwrites).
  // Saving the first unread byte makes the restore at the next read right in both cases.
  net->save_char = net->buffer[start];
  net->read_pos[len] = 0;
  return len;
}

// Brings the write buffer to buffer_size bytes (the input buffer grew), keeping the
// output gathered in it; on failure it stays as it was, and output still goes out
// whole, in smaller pieces.
[[gnu::noinline]] void fit_output(net_channel *net) {
  const size_t pending = static_cast<size_t>(net->write_pos - net->write_buffer);
  byte *grown =
      static_cast<byte *>(ka_realloc(net->write_buffer, net->buffer_size, KA_REPORT_ERROR));
  if (grown == nullptr) return;
  net->write_buffer = grown;
  net->write_pos = grown + pending;
  net->buffer_end = grown + net->buffer_size;
}

// Appends len bytes to the output, writing out the buffer when it fills. Data that
// does not fit even an empty buffer goes straight to the transport; in compressed
// mode no write exceeds one block's 24-bit length.
int write_buffered(net_channel *net, const byte *data, size_t len) {
  if (static_cast<size_t>(net->buffer_end - net->write_buffer) < net->buffer_size) fit_output(net);
  const size_t capacity = static_cast<size_t>(net->buffer_end - net->write_buffer);
  size_t pending = static_cast<size_t>(net->write_pos - net->write_buffer);
  size_t room;
  if (net->compress && capacity > kMaxChunk)
    room = pending >= kMaxChunk ? 0 : kMaxChunk - pending;
  else
    room = static_cast<size_t>(net->buffer_end - net->write_pos);
  if (len > room) {
    if (pending != 0) {
      if (room != 0) memcpy(net->write_pos, data, room);
      if (net_real_write(net, net->write_buffer, static_cast<uint32>(pending + room)) != 0)
        return 1;
      net->write_pos = net->write_buffer;
      data += room;
      len -= room;
    }
    if (net->compress) {
      while (len > kMaxChunk) {
        if (net_real_write(net, data, kMaxChunk) != 0) return 1;
        data += kMaxChunk;
        len -= kMaxChunk;
      }
    }
    // Callers hand over at most one chunk, so the rest fits net_real_write's length.
    if (len > capacity)
      return net_real_write(net, data, static_cast<uint32>(len)) != 0 ? 1 : 0;
  }
  if (len != 0) memcpy(net->write_pos, data, len);
  net->write_pos += len;
  return 0;
}

// Appends a packet header with the given length and the next sequence number.
int write_header(net_channel *net, uint32 len) {
  byte header[kHeader];
  store_le24(header, len);
  header[3] = static_cast<byte>(net->seq_nr++);
  return write_buffered(net, header, kHeader);
}

}  // namespace

void ka_net_local_init(net_channel *net) {
  net->read_timeout = net_read_timeout;
  net->write_timeout = net_write_timeout;
  net->buffer_size = net_buffer_length;
  net->retry_count = 1;
  net->max_packet_size =
      max_allowed_packet > net_buffer_length ? max_allowed_packet : net_buffer_length;
}

int ka_net_init(net_channel *net, vio *v) {
  ka_net_local_init(net);
  if (!kanet::init_input(net)) return 1;
  net->write_buffer = static_cast<byte *>(ka_malloc(net->buffer_size, KA_REPORT_ERROR));
  if (net->write_buffer == nullptr) {
    ka_no_flags_free(net->buffer);
    net->buffer = nullptr;
    return 1;
  }
  net->buffer_end = net->write_buffer + net->buffer_size;
  net->write_pos = net->write_buffer;
  net->read_pos = net->buffer;
  net->kept_output = nullptr;
  net->kept_begin = net->kept_end = net->kept_size = 0;
  net->packed_input = nullptr;
  net->packed_length = net->packed_size = 0;
  net->inflater = nullptr;
  net->nonblocking = false;
  net->vio = v;
  net->remain_in_buf = net->buf_length = net->read_offset = 0;
  net->error = NET_ERROR_NONE;
  net->compress = false;
  net->seq_nr = net->compress_seq_nr = 0;
  net->io_state = NET_IO_IDLE;
  net->save_char = 0;
  net->last_errno = 0;
  net->last_error[0] = '\0';
  if (v != nullptr) {
    net->fd = v->fd;
    v->ops.vio_fastsend(v);
  }
  return 0;
}

void net_end(net_channel *net) {
  ka_no_flags_free(net->buffer);
  ka_no_flags_free(net->write_buffer);
  ka_no_flags_free(net->kept_output);
  ka_no_flags_free(net->packed_input);
  kanet::free_inflater(&net->inflater);
  net->buffer = net->write_buffer = net->kept_output = net->packed_input = nullptr;
  net->input_size = 0;
  net->buffer_end = net->write_pos = net->read_pos = nullptr;
  net->kept_begin = net->kept_end = net->kept_size = 0;
  net->packed_length = net->packed_size = 0;
  net->remain_in_buf = net->buf_length = 0;
}

namespace {

// True when a blocking transport surely holds no input: a plain socket transport
// shows everything it holds to one non-blocking poll. Other transports (TLS keeps
// decrypted bytes the socket no longer shows) are always drained, and so is a
// non-blocking one, which the drain leaves blocking unless the channel is in
// non-blocking operation.
bool nothing_pending(vio *v) {
  return v->ops.vio_read == vio_read && v->ops.vio_is_blocking(v) && vio_poll_read(v, 0);
}

}  // namespace

void net_clear(net_channel *net) {
  vio *v = net->vio;
  bool ignored;
  if (v != nullptr && net->buffer != nullptr && !nothing_pending(v) &&
      v->ops.vio_blocking(v, false, &ignored) == 0) {
    const int chunk = net->buffer_size > INT_MAX ? INT_MAX : static_cast<int>(net->buffer_size);
    while (v->ops.vio_read(v, net->buffer, chunk) > 0) {
    }
    if (!net->nonblocking) v->ops.vio_blocking(v, true, &ignored);
  }
  // Input held by the channel that nobody read is discarded as well: the loop above
  // may have overwritten it. Kept output is not: it belongs to what was sent.
  kanet::drop_held_input(net);
  net->seq_nr = net->compress_seq_nr = 0;
  net->write_pos = net->write_buffer;
}

int net_flush(net_channel *net) {
  int error = 0;
  if (net->write_pos != net->write_buffer) {
    error = net_real_write(net, net->write_buffer,
                           static_cast<uint32>(net->write_pos - net->write_buffer));
    net->write_pos = net->write_buffer;
  }
  if (net->compress) net->seq_nr = net->compress_seq_nr;
  return error;
}

int ka_net_write(net_channel *net, const byte *packet, uint32 len) {
  if (net->buffer == nullptr) return 1;
  while (len >= kMaxChunk) {
    if (write_header(net, kMaxChunk) != 0 || write_buffered(net, packet, kMaxChunk) != 0)
      return 1;
    packet += kMaxChunk;
    len -= kMaxChunk;
  }
  if (write_header(net, len) != 0) return 1;
  return write_buffered(net, packet, len) != 0 ? 1 : 0;
}

int net_write_command(net_channel *net, uint8 command, const byte *packet, uint32 len) {
  if (net->buffer == nullptr) return 1;
  const uint64 payload = static_cast<uint64>(len) + 1;
  byte head[kHeader + 1];
  head[kHeader] = command;
  if (payload < kMaxChunk) {
    store_le24(head, static_cast<uint32>(payload));
    head[3] = static_cast<byte>(net->seq_nr++);
    if (write_buffered(net, head, sizeof head) != 0 || write_buffered(net, packet, len) != 0)
      return 1;
  } else {
    store_le24(head, kMaxChunk);
    head[3] = static_cast<byte>(net->seq_nr++);
    if (write_buffered(net, head, sizeof head) != 0 ||
        write_buffered(net, packet, kMaxChunk - 1) != 0)
      return 1;
    packet += kMaxChunk - 1;
    uint64 left = payload - kMaxChunk;
    while (left >= kMaxChunk) {
      if (write_header(net, kMaxChunk) != 0 || write_buffered(net, packet, kMaxChunk) != 0)
        return 1;
      packet += kMaxChunk;
      left -= kMaxChunk;
    }
    if (write_header(net, static_cast<uint32>(left)) != 0 ||
        write_buffered(net, packet, static_cast<size_t>(left)) != 0)
      return 1;
  }
  return net_flush(net) != 0 ? 1 : 0;
}

int net_real_write(net_channel *net, const byte *packet, uint32 len) {
  vio *v = net->vio;
  if (net->error == NET_ERROR_BROKEN) return -1;
  if (v == nullptr || (net->compress && len > kMaxChunk)) {
    // No transport, or more than one block can describe: the stream cannot stay whole.
    net->error = NET_ERROR_BROKEN;
    return 1;
  }
  transfer_state state{v->ops.vio_is_blocking(v)};
  net->io_state = NET_IO_WRITING;

  byte *block = nullptr;
  if (net->compress) {
    block = static_cast<byte *>(ka_malloc(len + kBlockHeader, KA_REPORT_ERROR));
    if (block == nullptr) {
      net->io_state = NET_IO_IDLE;
      return 1;
    }
    memcpy(block + kBlockHeader, packet, len);
    uint32 complen;
    if (ka_compress(block + kBlockHeader, &len, &complen) != 0) complen = 0;
    store_le24(block, len);
    block[3] = static_cast<byte>(net->compress_seq_nr++);
    store_le24(block + kHeader, complen);
    packet = block;
    len += kBlockHeader;
  }
  bool sent;
  if (net->nonblocking) {
    sent = kanet::send_or_keep(net, packet, len) == 0;
  } else {
    v->ops.vio_timeout(v, net->write_timeout);
    sent = transfer(net, state, direction::writing, const_cast<byte *>(packet), len);
  }
  ka_no_flags_free(block);
  restore_mode(net, state);
  net->io_state = NET_IO_IDLE;
  return sent ? 0 : 1;
}

namespace {

// Hands out the held packet whose header is at `at` and whose payload of `length`
// bytes lies whole behind it, in place. The header's first byte is taken from
// save_char, not restored: storing it and loading the header over it at once would
// stall the load.
inline uint32 take_held(net_channel *net, byte *at, uint32 length) {
  net->remain_in_buf -= kHeader + length;
  net->read_pos = at + kHeader;
  // The byte after the payload is saved before the zero takes its place.
  net->save_char = net->read_pos[length];
  net->read_pos[length] = 0;
  return length;
}

// ka_net_read; always inlined, so that the placed read's common case costs no more.
[[gnu::always_inline]] inline uint32 read_next(net_channel *net) {
  if (net->buffer == nullptr) return NET_PACKET_ERROR;
  // Input is held by the channel and cut into packets in place: uncompressed, the raw
  // stream in either operation (large reads straight into the buffer); compressed, the
  // inflated stream. The common case is served here: a whole single-chunk packet, with
  // the right number when uncompressed (the blocks carry the numbers otherwise).
  const uint32 held = net->remain_in_buf;
  if (held >= kHeader) {
    byte *at = kanet::held_start(net);
    const uint32 length = kanet::held_length(net, at);
    if (length < kMaxChunk && held - kHeader >= length) {
      if (!net->compress) {
        if (length < net->max_packet_size && length <= net->buffer_size &&
            at[3] == static_cast<byte>(net->seq_nr)) {
          net->seq_nr = net->compress_seq_nr = net->seq_nr + 1;
          return take_held(net, at, length);
        }
      } else if (!net->nonblocking && net->packed_length == 0 && held <= net->buf_length) {
        return take_held(net, at, length);
      }
    }
  }
  if (!net->compress) return kanet::read_held(net);
  return kanet::reads_held(net) ? kanet::read_held(net) : read_compressed(net);
}

}  // namespace

uint32 ka_net_read(net_channel *net) { return read_next(net); }

namespace {

// Makes the header of the next packet held, reading only the bytes it lacks: the
// payload behind it can then still go straight to its place. False after a failed
// read (error set to broken).
bool hold_header(net_channel *net, transfer_state &state) {
  const uint32 held = net->remain_in_buf;
  byte *start = kanet::held_start(net);
  if (held != 0) {
    start[0] = net->save_char;
    memmove(net->buffer, start, held);
  }
  if (!transfer(net, state, direction::reading, net->buffer + held, kHeader - held)) return false;
  net->save_char = net->buffer[0];
  net->buf_length = net->remain_in_buf = kHeader;
  return true;
}

// ka_net_read_placed once the next packet may be one to place: its header is not held
// yet, or it is large and not all held.
[[gnu::noinline]] uint32 read_placed(net_channel *net, uint32 min_length, net_place_fn place,
                                     void *context) {
  vio *v = net->vio;
  transfer_state state{v->ops.vio_is_blocking(v)};
  bool ok = true;
  uint32 result = NET_PACKET_ERROR;
  net->io_state = NET_IO_READING;
  v->ops.vio_timeout(v, net->read_timeout);
  if (net->remain_in_buf < kHeader) ok = hold_header(net, state);
  const uint32 held = net->remain_in_buf;
  byte *at = kanet::held_start(net);
  const uint32 length = kanet::held_length(net, at);
  byte *to = nullptr;
  if (ok && length >= min_length && length < kMaxChunk && length < net->max_packet_size &&
      held - kHeader < length && at[3] == static_cast<byte>(net->seq_nr)) {
    // buffer_size follows the packet as if it had been read into the channel.
    if (length > net->buffer_size && !kanet::grow_input(net, length)) {
      net->error = NET_ERROR_TOO_LARGE;
      ok = false;
    } else {
      at = kanet::held_start(net);
      to = place(context, length);
    }
  }
  if (to != nullptr) {
    const uint32 part = held - kHeader;
    if (part != 0) memcpy(to, at + kHeader, part);
    net->seq_nr = net->compress_seq_nr = net->seq_nr + 1;
    net->remain_in_buf = net->buf_length = 0;
    ok = transfer(net, state, direction::reading, to + part, length - part);
    if (ok) {
      to[length] = 0;
      net->read_pos = to;
      result = length;
    }
  }
  restore_mode(net, state);
  net->io_state = NET_IO_IDLE;
  if (!ok) {
    kanet::drop_held_input(net);
    return NET_PACKET_ERROR;
  }
  return to != nullptr ? result : read_next(net);
}

}  // namespace

uint32 ka_net_read_placed(net_channel *net, uint32 min_length, net_place_fn place,
                          void *context) {
  if (net->compress || net->nonblocking || net->buffer == nullptr || net->vio == nullptr)
    return read_next(net);
  // The common case: a packet held whole, or too small to place, is read as usual.
  const uint32 held = net->remain_in_buf;
  if (held >= kHeader) {
    const uint32 length = kanet::held_length(net, kanet::held_start(net));
    if (length < min_length || held - kHeader >= length) return read_next(net);
  }
  return read_placed(net, min_length, place, context);
}

int net_request_file(net_channel *net, const char *file_name) {
  byte request[1 + kMaxFileName];
  request[0] = kFileRequest;
  const size_t name_len = file_name == nullptr ? 0 : strnlen(file_name, kMaxFileName);
  if (name_len != 0) memcpy(request + 1, file_name, name_len);
  if (ka_net_write(net, request, static_cast<uint32>(name_len + 1)) != 0) return 1;
  return net_flush(net) != 0 ? 1 : 0;
}
