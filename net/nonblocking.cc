// The channel in non-blocking operation: output kept until the socket takes it, input
// held by the channel and cut into packets in place, and a connect that does not wait.
//
// Held input lives in the channel's input buffer (see net_channel), so it works over
// any transport: the transport's read slot is called until it has nothing more, and
// the packets are cut out of what arrived without another copy. Compressed input is
// gathered in packed_input until a block is whole and then decompressed behind the
// held stream, where the reader finds its packets the same way.
#include "net/nonblocking.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <zlib.h>

#include "include/ka_memory.h"
#include "net/codec.h"
#include "net/wait.h"

namespace kanet {

namespace {

constexpr uint32 kGrowStep = 4096;
constexpr uint32 kBlockHeader = NET_HEADER_SIZE + NET_COMP_HEADER_SIZE;
// Room offered to each read: at least the socket transport's read-ahead size, so that
// it reads straight into the channel's buffer.
constexpr uint32 kReadRoom = VIO_READ_AHEAD_SIZE;
// The room a blocking read is first offered: twice the socket transport's read-ahead,
// so that a read goes straight into the channel's buffer rather than through it.
constexpr uint32 kFirstReadRoom = 2 * VIO_READ_AHEAD_SIZE;
// The most it grows to while reads keep filling it: a streaming connection then reads
// in pieces as large as a plain reader's.
constexpr uint32 kMaxReadRoom = 256 * 1024;
// The first room kept output gets.
constexpr size_t kFirstKept = 16384;

inline int clamp_int(size_t len) {
  return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }


// Moves the held input to the start of the buffer (its first byte restored).
void compact_input(net_channel *net) {
  const uint32 first = net->buf_length - net->remain_in_buf;
  if (first == 0) return;
  if (net->remain_in_buf != 0) {
    net->buffer[first] = net->save_char;
    memmove(net->buffer, net->buffer + first, net->remain_in_buf);
  }
  net->buf_length = net->remain_in_buf;
}

// Makes room for at least `room` bytes behind the held input, compacting it first and
// growing the buffer by half again at least, so that a long stream costs few copies.
bool make_room(net_channel *net, uint32 room) {
  if (uint64{net->buf_length} + room <= net->buffer_size) return true;
  compact_input(net);
  const uint64 need = uint64{net->buf_length} + room;
  // Compaction that leaves little free room is not enough: grow then, too.
  if (need <= net->buffer_size && net->buffer_size - net->buf_length >= net->buffer_size / 4)
    return true;
  const uint64 larger = uint64{net->buffer_size} + net->buffer_size / 2;
  return grow_input(net, need > larger ? need : larger) || need <= net->buffer_size;
}

// Bookkeeping after `n` bytes were put behind the held input.
void held_appended(net_channel *net, uint32 n) {
  if (net->remain_in_buf == 0) net->save_char = net->buffer[net->buf_length];
  net->buf_length += n;
  net->remain_in_buf += n;
}

// The transport's read slot once into `to`: bytes read, 0 when it would wait (or was
// interrupted), -1 at end of stream or on a read error (error set to broken).
int read_some(net_channel *net, byte *to, size_t room) {
  vio *v = net->vio;
  const int got = v->ops.vio_read(v, to, clamp_int(room));
  if (got > 0) return got;
  if (got < 0) {
    const int error = v->ops.vio_errno(v);
    if (would_block(error) || error == EINTR) return 0;
  }
  net->error = NET_ERROR_BROKEN;
  return -1;
}

// Decompresses every whole block of packed_input behind the held input. False when a
// block is out of sequence, too large or corrupt.
bool unpack_blocks(net_channel *net, uint8 next_block_seq) {
  uint32 at = 0;
  bool ok = true;
  while (net->packed_length - at >= kBlockHeader) {
    const byte *header = net->packed_input + at;
    const uint32 length = load_le24(header);
    const uint32 unpacked = load_le24(header + NET_HEADER_SIZE);
    if (header[3] != static_cast<byte>(net->seq_nr) && header[3] != next_block_seq) {
      net->error = NET_ERROR_BROKEN;
      ok = false;
      break;
    }
    const uint32 room = length > unpacked ? length : unpacked;
    if (room >= net->max_packet_size) {
      net->error = NET_ERROR_TOO_LARGE;
      net->last_errno = NET_ERR_PACKET_TOO_LARGE;
      ok = false;
      break;
    }
    if (net->packed_length - at - kBlockHeader < length) break;
    if (!make_room(net, room)) {
      net->error = NET_ERROR_BROKEN;
      ok = false;
      break;
    }
    byte *to = net->buffer + net->buf_length;
    uint32 produced = length;
    if (unpacked == 0) {
      if (length != 0) memcpy(to, header + kBlockHeader, length);
    } else if (inflate_block(&net->inflater, header + kBlockHeader, length, to, unpacked)) {
      produced = unpacked;
    } else {
      net->error = NET_ERROR_BROKEN;
      ok = false;
      break;
    }
    net->seq_nr = net->compress_seq_nr = header[3] + 1U;
    at += kBlockHeader + length;
    if (produced != 0) held_appended(net, produced);
  }
  if (!ok) return false;
  net->packed_length -= at;
  if (at != 0 && net->packed_length != 0)
    memmove(net->packed_input, net->packed_input + at, net->packed_length);
  return true;
}

// Makes room for one more read in packed_input: a whole block header and payload at
// most, plus the read room.
bool make_packed_room(net_channel *net) {
  if (net->packed_size - net->packed_length >= kReadRoom) return true;
  uint64 size = uint64{net->packed_size} * 2;
  if (size < uint64{net->packed_length} + kReadRoom) size = uint64{net->packed_length} + kReadRoom;
  if (size > UINT32_MAX) return false;
  byte *grown = static_cast<byte *>(
      ka_realloc(net->packed_input, static_cast<uint>(size), KA_REPORT_ERROR));
  if (grown == nullptr) return false;
  net->packed_input = grown;
  net->packed_size = static_cast<uint32>(size);
  return true;
}

// True when the first held packet is already known to be too large: the input is not
// grown for it.
bool first_packet_refused(const net_channel *net) {
  if (net->remain_in_buf < NET_HEADER_SIZE) return false;
  const FrameInfo info = frame_packet(held_start(net), net->remain_in_buf, net->save_char, false,
                                      0, payload_limit(net));
  return info.status == Frame::too_large;
}

// Makes the allocation behind buffer hold at least `size` bytes before its slack,
// keeping its contents and buffer_size; false, with the buffer unchanged, when it cannot.
bool grow_allocation(net_channel *net, uint64 size) {
  if (size <= net->input_size) return true;
  size = (size + kGrowStep - 1) / kGrowStep * kGrowStep;
  if (size + kBufferSlack > UINT32_MAX) return false;
  byte *grown = static_cast<byte *>(
      ka_realloc(net->buffer, static_cast<uint>(size + kBufferSlack), KA_REPORT_ERROR));
  if (grown == nullptr) return false;
  net->buffer = grown;
  net->input_size = static_cast<uint32>(size);
  return true;
}

// Blocking operation's room for the next read. buffer_size grows only when the packet
// being read does not fit it (to the next multiple of 4096 that holds its payload), as
// its size shows in what a local-file upload sends; the header of a packet that fills
// it lies in the buffer's slack. The read is offered the whole of that packet and at
// least read_room bytes behind the held input, which moves to the buffer's start when
// that room is not there. Returns the room, or 0 when the packet cannot be given room.
uint32 blocking_room(net_channel *net) {
  const uint32 held = net->remain_in_buf;
  if (held == 0) net->buf_length = 0;
  const byte *start = held_start(net);
  // Walk the chunk headers held whole; at ends past the held input when it stops
  // inside a chunk, else at a header not held whole, which must fit as well.
  uint64 at = 0;
  while (at + NET_HEADER_SIZE <= held) {
    const byte *header = start + at;
    const uint32 chunk = at == 0 ? held_length(net, header) : load_le24(header);
    at += NET_HEADER_SIZE + uint64{chunk};
  }
  const uint64 need = at > held ? at : at + NET_HEADER_SIZE;
  if (need > uint64{net->buffer_size} + NET_HEADER_SIZE &&
      !grow_input(net, need - NET_HEADER_SIZE)) {
    net->error = NET_ERROR_TOO_LARGE;
    return 0;
  }
  const uint64 want = need > uint64{held} + net->read_room ? need : uint64{held} + net->read_room;
  const uint64 first = net->buf_length - held;
  if (first + want > uint64{net->input_size} + NET_HEADER_SIZE) {
    compact_input(net);
    // Without the larger room the read still works, in smaller pieces: the packet
    // itself fits, as buffer_size holds it.
    grow_allocation(net, want - NET_HEADER_SIZE);
  }
  return net->input_size + NET_HEADER_SIZE - net->buf_length;
}

// fill_input, or with `once` a single read of the transport (which may wait, in
// blocking operation).
Fill fill(net_channel *net, uint8 next_block_seq, bool once) {
  if (net->vio == nullptr || net->buffer == nullptr) {
    net->error = NET_ERROR_BROKEN;
    return Fill::lost;
  }
  bool got = false;
  for (;;) {
    int n;
    uint32 room;
    // Whether a short read means the socket is empty: not when it came from bytes the
    // socket transport had read ahead, nor from TLS, which hands out a record at a time.
    const vio *v = net->vio;
    const bool short_means_empty =
        v->ops.vio_read == vio_read && v->read_ahead_pos == v->read_ahead_end;
    if (net->compress) {
      if (!make_packed_room(net)) {
        net->error = NET_ERROR_BROKEN;
        return Fill::lost;
      }
      room = net->packed_size - net->packed_length;
      n = read_some(net, net->packed_input + net->packed_length, room);
      if (n > 0) {
        net->packed_length += static_cast<uint32>(n);
        if (!unpack_blocks(net, next_block_seq)) return Fill::lost;
      }
    } else if (once && !net->nonblocking) {
      if (first_packet_refused(net)) return Fill::nothing;
      room = blocking_room(net);
      if (room == 0) return Fill::lost;
      net->io_state = NET_IO_READING;
      n = read_some(net, net->buffer + net->buf_length, room);
      net->io_state = NET_IO_IDLE;
      if (n > 0) {
        held_appended(net, static_cast<uint32>(n));
        // A read that filled its room says the stream runs ahead of the reader.
        if (static_cast<uint32>(n) >= net->read_room && net->read_room < kMaxReadRoom)
          net->read_room *= 2;
      }
    } else {
      if (net->remain_in_buf == 0) net->buf_length = 0;
      if (first_packet_refused(net)) return got ? Fill::got : Fill::nothing;
      if (!make_room(net, kReadRoom)) {
        net->error = NET_ERROR_BROKEN;
        return Fill::lost;
      }
      room = net->buffer_size - net->buf_length;
      n = read_some(net, net->buffer + net->buf_length, room);
      if (n > 0) held_appended(net, static_cast<uint32>(n));
    }
    if (n < 0) return got ? Fill::got : Fill::lost;
    if (n == 0) return got ? Fill::got : Fill::nothing;
    got = true;
    // A read that did not fill its room found the socket empty: asking again would
    // only cost a system call that says so. Input arriving after it makes the socket
    // readable anew, for edge- and level-triggered waits alike.
    if (once || (short_means_empty && static_cast<uint32>(n) < room)) return Fill::got;
  }
}

// Sends the kept output, waiting for room until `deadline` (0: no limit). False when
// the link broke or the time ran out (error set to broken).
bool send_kept(net_channel *net, int64 deadline) {
  for (;;) {
    switch (flush_output(net)) {
      case Flush::done: return true;
      case Flush::failed: return false;
      case Flush::wait: break;
    }
    if (net->vio->fd < 0 || !poll_until(net->vio->fd, POLLOUT, deadline)) {
      net->error = NET_ERROR_BROKEN;
      return false;
    }
  }
}

// Hands out the held packet at `at` described by `info`: joins its chunks back to back,
// puts the zero after its payload and consumes it.
uint32 cut_packet(net_channel *net, byte *at, const FrameInfo &info) {
  const size_t chunks = (info.size - info.payload) / NET_HEADER_SIZE;
  if (chunks > 1) {
    size_t in = NET_HEADER_SIZE + NET_MAX_CHUNK;
    byte *out = at + in;
    for (;;) {
      const uint32 chunk = load_le24(at + in);
      memmove(out, at + in + NET_HEADER_SIZE, chunk);
      out += chunk;
      in += NET_HEADER_SIZE + chunk;
      if (chunk != NET_MAX_CHUNK) break;
    }
  }
  // The buffer's slack holds the byte after held input that ends with this packet.
  net->save_char = at[info.size];
  net->read_pos = at + NET_HEADER_SIZE;
  net->read_pos[info.payload] = 0;
  net->remain_in_buf -= static_cast<uint32>(info.size);
  if (!net->compress) net->seq_nr = net->compress_seq_nr = net->seq_nr + static_cast<uint32>(chunks);
  return info.payload;
}

// zlib's allocation hooks, on the library's allocator.
voidpf stream_alloc(voidpf, uInt items, uInt size) {
  const uint64 bytes = uint64{items} * size;
  if (bytes > UINT32_MAX) return Z_NULL;
  return ka_malloc(static_cast<uint>(bytes), KA_REPORT_ERROR);
}

void stream_free(voidpf, voidpf address) { ka_no_flags_free(address); }

}  // namespace

bool inflate_block(void **stream, const byte *from, uint32 len, byte *to, uint32 complen) {
  // An empty payload cannot expand to anything: corrupt.
  if (len == 0) return false;
  auto *z = static_cast<z_stream *>(*stream);
  if (z == nullptr) {
    z = static_cast<z_stream *>(ka_malloc(sizeof(z_stream), KA_REPORT_ERROR | KA_ZERO_FILL));
    if (z == nullptr) return false;
    z->zalloc = stream_alloc;
    z->zfree = stream_free;
    if (inflateInit(z) != Z_OK) {
      ka_no_flags_free(z);
      return false;
    }
    *stream = z;
  } else if (inflateReset(z) != Z_OK) {
    return false;
  }
  // One call with the whole block and the exact room: the output goes straight to
  // `to`, and anything but a stream that ends at exactly complen bytes is corrupt.
  z->next_in = const_cast<byte *>(from);
  z->avail_in = len;
  z->next_out = to;
  z->avail_out = complen;
  return inflate(z, Z_FINISH) == Z_STREAM_END && z->avail_out == 0;
}

void free_inflater(void **stream) {
  auto *z = static_cast<z_stream *>(*stream);
  if (z == nullptr) return;
  inflateEnd(z);
  ka_no_flags_free(z);
  *stream = nullptr;
}

bool grow_input(net_channel *net, uint64 need) {
  const uint64 size = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
  if (!grow_allocation(net, size)) return false;
  net->buffer_size = static_cast<uint32>(size);
  return true;
}

bool init_input(net_channel *net) {
  // Room for the first read and a step of held input before it, so that a connection
  // that only gets short replies never grows its input.
  const uint32 size = net->buffer_size > kFirstReadRoom + kGrowStep ? net->buffer_size
                                                                    : kFirstReadRoom + kGrowStep;
  net->buffer = static_cast<byte *>(ka_malloc(size + kBufferSlack, KA_REPORT_ERROR));
  if (net->buffer == nullptr) return false;
  net->input_size = size;
  net->read_room = kFirstReadRoom;
  return true;
}

void drop_held_input(net_channel *net) {
  net->remain_in_buf = net->buf_length = 0;
  net->packed_length = 0;
}

bool set_nonblocking(net_channel *net, bool on) {
  vio *v = net->vio;
  if (v == nullptr) return false;
  bool old_mode;
  if (on) {
    if (v->ops.vio_blocking(v, false, &old_mode) != 0) return false;
    net->nonblocking = true;
    return true;
  }
  if (v->ops.vio_blocking(v, true, &old_mode) != 0) return false;
  net->nonblocking = false;
  // What was kept goes out now, as a blocking write would have sent it.
  v->ops.vio_timeout(v, net->write_timeout);
  while (net->kept_begin < net->kept_end) {
    const int sent = v->ops.vio_write(v, net->kept_output + net->kept_begin,
                                      clamp_int(net->kept_end - net->kept_begin));
    if (sent > 0) {
      net->kept_begin += static_cast<size_t>(sent);
    } else if (sent < 0 && v->ops.vio_errno(v) == EINTR) {
      continue;
    } else {
      net->error = NET_ERROR_BROKEN;
      break;
    }
  }
  net->kept_begin = net->kept_end = 0;
  return true;
}

bool is_nonblocking(const net_channel *net) { return net->nonblocking; }

bool output_pending(const net_channel *net) { return net->kept_begin < net->kept_end; }

Flush flush_output(net_channel *net) {
  vio *v = net->vio;
  while (net->kept_begin < net->kept_end) {
    if (v == nullptr || net->error == NET_ERROR_BROKEN) {
      net->error = NET_ERROR_BROKEN;
      return Flush::failed;
    }
    const int sent = v->ops.vio_write(v, net->kept_output + net->kept_begin,
                                      clamp_int(net->kept_end - net->kept_begin));
    if (sent > 0) {
      net->kept_begin += static_cast<size_t>(sent);
      continue;
    }
    if (sent == 0) return Flush::wait;
    const int error = v->ops.vio_errno(v);
    if (error == EINTR) continue;
    if (would_block(error)) return Flush::wait;
    net->error = NET_ERROR_BROKEN;
    return Flush::failed;
  }
  net->kept_begin = net->kept_end = 0;
  return Flush::done;
}

int send_or_keep(net_channel *net, const byte *data, size_t len) {
  vio *v = net->vio;
  if (net->kept_begin == net->kept_end && len != 0) {
    const int sent = v->ops.vio_write(v, data, clamp_int(len));
    if (sent > 0) {
      data += sent;
      len -= static_cast<size_t>(sent);
    } else if (sent < 0) {
      const int error = v->ops.vio_errno(v);
      if (!would_block(error) && error != EINTR) {
        net->error = NET_ERROR_BROKEN;
        return 1;
      }
    }
  }
  if (len == 0) return 0;
  // Behind what is still kept, in order: move the unsent part down or grow.
  if (net->kept_size - net->kept_end < len && net->kept_begin != 0) {
    const size_t kept = net->kept_end - net->kept_begin;
    if (kept != 0) memmove(net->kept_output, net->kept_output + net->kept_begin, kept);
    net->kept_begin = 0;
    net->kept_end = kept;
  }
  if (net->kept_size - net->kept_end < len) {
    size_t size = net->kept_size < kFirstKept ? kFirstKept : net->kept_size * 2;
    if (size < net->kept_end + len) size = net->kept_end + len;
    byte *grown = size > UINT_MAX ? nullptr
                                  : static_cast<byte *>(ka_realloc(
                                        net->kept_output, static_cast<uint>(size), KA_REPORT_ERROR));
    if (grown == nullptr) {
      net->error = NET_ERROR_BROKEN;
      return 1;
    }
    net->kept_output = grown;
    net->kept_size = size;
  }
  memcpy(net->kept_output + net->kept_end, data, len);
  net->kept_end += len;
  return 0;
}

Fill fill_input(net_channel *net, uint8 next_block_seq) { return fill(net, next_block_seq, false); }

uint32 read_held(net_channel *net) {
  vio *v = net->vio;
  int64 deadline = -1;
  for (;;) {
    if (net->remain_in_buf != 0) {
      byte *at = held_start(net);
      at[0] = net->save_char;
      const FrameInfo info = frame_packet(at, net->remain_in_buf, at[0], !net->compress,
                                          static_cast<uint8>(net->seq_nr), payload_limit(net));
      if (info.status == Frame::complete) {
        // A packet larger than buffer_size raises it, as reading it alone would have:
        // the packet size a local-file upload sends follows it.
        const uint64 frame = info.size - NET_HEADER_SIZE;
        if (!net->compress && !net->nonblocking && frame > net->buffer_size) {
          if (!grow_input(net, frame)) {
            net->error = NET_ERROR_TOO_LARGE;
            break;
          }
          at = held_start(net);
        }
        return cut_packet(net, at, info);
      }
      if (info.status == Frame::too_large) {
        net->error = NET_ERROR_TOO_LARGE;
        net->last_errno = NET_ERR_PACKET_TOO_LARGE;
      }
      if (info.status != Frame::need_more) break;
    }
    if (v == nullptr) {
      net->error = NET_ERROR_BROKEN;
      break;
    }
    if (deadline < 0) {
      if (net->nonblocking) {
        // The peer may be waiting for what is still kept before it answers.
        if (!send_kept(net, deadline_after(net->write_timeout))) break;
      } else {
        v->ops.vio_timeout(v, net->read_timeout);
      }
      deadline = deadline_after(net->read_timeout);
    }
    // Blocking operation reads once at a time, waiting as a blocking read does.
    const Fill filled = fill(net, static_cast<uint8>(net->seq_nr), !net->nonblocking);
    if (filled == Fill::lost) break;
    // A transport without a descriptor gives nothing to wait on.
    if (filled == Fill::nothing && (v->fd < 0 || !poll_until(v->fd, POLLIN, deadline))) {
      net->error = NET_ERROR_BROKEN;
      break;
    }
  }
  drop_held_input(net);
  return NET_PACKET_ERROR;
}

InputCursor::InputCursor(const net_channel *net, uint8 seq_nr)
    : at_(held_start(net)),
      left_(net->remain_in_buf),
      seq_(seq_nr),
      max_packet_(payload_limit(net)),
      compressed_(net->compress),
      first_(net->save_char) {}

bool InputCursor::next(PacketView *view) {
  if (status_ != Frame::complete) return false;
  const FrameInfo info = frame_packet(at_, left_, first_, !compressed_, seq_, max_packet_);
  status_ = info.status;
  if (info.status != Frame::complete) return false;
  view->head = at_ + NET_HEADER_SIZE;
  view->payload = info.payload;
  seq_ = static_cast<uint8>(seq_ + (info.size - info.payload) / NET_HEADER_SIZE);
  at_ += info.size;
  left_ -= info.size;
  if (left_ != 0) first_ = at_[0];
  return true;
}

bool held_packet_whole(const net_channel *net) {
  InputCursor cursor(net, static_cast<uint8>(net->seq_nr));
  PacketView view;
  return cursor.next(&view) || cursor.status() != Frame::need_more;
}

bool split_packet_read_ahead(const byte *at, uint32 buffered) {
  return frame_plain(at, buffered, at[3], UINT32_MAX).status == Frame::complete;
}

int connect_start(int fd, const struct sockaddr *address, unsigned address_length) {
  if (connect(fd, address, address_length) == 0) return 0;
  // An interrupted connect goes on in the background, like one in progress.
  return errno == EINTR ? EINPROGRESS : errno;
}

int connect_finish(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace kanet
