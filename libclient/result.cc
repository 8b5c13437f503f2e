// Result sets: reading rows (all at once into a pool, or one by one in place),
// building orvex_field records from descriptor packets, and the calls an application
// uses to walk a result.
#include <string.h>

#include "kasys/locks.h"
#include "kasys/pool_blocks.h"
#include "libclient/client_internal.h"
#include "libclient/result_internal.h"
#include "libclient/sigpipe.h"

namespace libclient {
namespace {

// Block size of the pool of a stored result's rows.
constexpr uint kRowPoolBlockSize = 8192;
// The row pool is filled with pieces of every size, so a block stays in the search
// until it is nearly full.
constexpr uint kRowPoolMinRoom = 8;

// The lengths of the values of a row whose texts lie back to back, each followed by
// a zero byte, and whose extra entry points past the last one: a value ends where
// the next non-null value starts, less its zero byte. A null value has length 0.
void lengths_from_pointers(const orvex_row row, uint32 count, uint32 *lengths) {
  // Fast path: a row without nulls, where each value ends where the next one starts.
  size_t i = 0;
  if (row[0] != nullptr) {
#pragma GCC unroll 4
    for (; i < count; ++i) {
      if (row[i + 1] == nullptr) break;
      lengths[i] = static_cast<uint32>(row[i + 1] - row[i] - 1);
    }
  }
  if (i == count) return;

  uint32 *previous_length = nullptr;
  const char *previous_start = nullptr;
  for (i = 0; i <= count; ++i) {
    if (row[i] == nullptr) {
      if (i < count) lengths[i] = 0;
      continue;
    }
    if (previous_start != nullptr)
      *previous_length = static_cast<uint32>(row[i] - previous_start - 1);
    previous_start = row[i];
    if (i < count) previous_length = &lengths[i];
  }
}

// A zero-filled result with room for `lengths` column lengths right behind it, and
// for a stream's registry entry when `streams` is set (reported through the
// allocator when it fails).
orvex_result *new_result(uint32 lengths, bool streams = false) {
  const uint64 size = streams ? stream_result_size(lengths)
                              : sizeof(orvex_result) + uint64{lengths} * sizeof(uint32);
  if (size > 0xFFFFFFFFu) return nullptr;
  auto *res =
      static_cast<orvex_result *>(ka_malloc(static_cast<uint>(size), KA_ZERO_FILL | KA_REPORT_ERROR));
  if (res != nullptr && lengths != 0) res->lengths = reinterpret_cast<uint32 *>(res + 1);
  return res;
}


// Hands the connection's pending descriptors and their pool over to `res`; the
// connection's pool starts afresh, so nothing it allocates later can land in the
// blocks that now belong to the result.
void take_fields(orvex_result *res, orvex_conn *c) {
  res->fields = c->fields;
  res->field_pool = c->field_pool;
  res->num_fields = c->field_count;
  res->field_pos = 0;
  c->fields = nullptr;
  init_alloc_root(&c->field_pool, kFieldPoolBlockSize, 0);
}

// Bytes of row-pool blocks a connection keeps when its options leave it at 0.
constexpr uint64 kDefaultKeptRowBytes = uint64{1} << 20;

// The record read_rows allocates: the public rows and, behind them, the link to the
// connection that takes their blocks back when they are freed. `conn` is null when
// no connection takes them (a listing's descriptors, or a connection since closed);
// otherwise the record is on conn's stored_rows list. Both are guarded by
// kept_rows_lock, as a stored result may be freed in another thread than the one
// that goes on using its connection.
struct StoredRows {
  orvex_data data;
  orvex_conn *conn;
  StoredRows *prev;
  StoredRows *next;
};

kasys::mutex_type kept_rows_lock = KASYS_MUTEX_INITIALIZER;

StoredRows *stored_of(orvex_data *data) { return reinterpret_cast<StoredRows *>(data); }

// Gives the blocks conn keeps to the pool of `rows` and puts them on conn's list, so
// that freeing them hands their blocks back.
void lend_kept_blocks(orvex_conn *conn, StoredRows *rows) {
  kasys::lock_guard guard(&kept_rows_lock);
  kasys::give_pool_blocks(&rows->data.pool, conn->kept_row_blocks);
  conn->kept_row_blocks = nullptr;
  conn->kept_row_bytes = 0;
  rows->conn = conn;
  rows->prev = nullptr;
  rows->next = stored_of(conn->stored_rows);
  if (rows->next != nullptr) rows->next->prev = rows;
  conn->stored_rows = &rows->data;
}

// Takes the blocks of `rows` out of its pool: those its connection keeps, up to the
// connection's limit, go back to it; the rest go to the heap.
void return_blocks(StoredRows *rows) {
  uint64 bytes;
  mem_block *chain = kasys::take_pool_blocks(&rows->data.pool, &bytes);
  {
    kasys::lock_guard guard(&kept_rows_lock);
    orvex_conn *conn = rows->conn;
    if (conn != nullptr) {
      if (rows->prev != nullptr) rows->prev->next = rows->next;
      else conn->stored_rows = rows->next == nullptr ? nullptr : &rows->next->data;
      if (rows->next != nullptr) rows->next->prev = rows->prev;
      const uint64 cap = conn->options.result_memory != 0 ? conn->options.result_memory
                                                          : kDefaultKeptRowBytes;
      while (chain != nullptr && conn->kept_row_bytes + chain->size <= cap) {
        mem_block *block = chain;
        chain = block->next;
        block->next = conn->kept_row_blocks;
        conn->kept_row_blocks = block;
        conn->kept_row_bytes += block->size;
      }
    }
  }
  kasys::free_pool_blocks(chain);
}

enum class RowFailure { none, out_of_memory, malformed };

constexpr uint64 kRowNodeSize = KA_ALIGN_SIZE(sizeof(orvex_rows));

// One piece of data's pool for a row of `count` values whose packet has `length`
// bytes: the list node, the pointer array, then room for the packet and the zero after
// its last value. Null when out of memory.
orvex_rows *new_row_piece(orvex_data *data, uint32 count, uint32 length) {
  const uint64 piece_size = kRowNodeSize + (uint64{count} + 1) * sizeof(char *) + length + 1;
  if (piece_size > 0xFFFFFFF0u) return nullptr;
  return static_cast<orvex_rows *>(
      kasys::alloc_root_inline(&data->pool, static_cast<uint>(piece_size)));
}

byte *row_text(orvex_rows *node, uint32 count) {
  return reinterpret_cast<byte *>(node) + kRowNodeSize + (uint64{count} + 1) * sizeof(char *);
}

// Rows at least this long are read straight into their piece, saving the copy out of
// the channel's buffer.
constexpr uint32 kPlacedRowLength = 16384;

// Where the packet layer puts a long row: a piece of the result's pool, remembered in
// `node` for store_row.
struct RowPlace {
  orvex_data *data;
  uint32 count;
  orvex_rows *node;
};

byte *place_row(void *context, uint32 length) {
  auto *place = static_cast<RowPlace *>(context);
  place->node = new_row_piece(place->data, place->count, length);
  return place->node == nullptr ? nullptr : row_text(place->node, place->count);
}

// net_safe_read for the next row, which a long one skips the channel's buffer for.
uint32 read_row_packet(orvex_conn *conn, RowPlace *place) {
  BrokenPipeGuard guard(conn->client_flag);
  place->node = nullptr;
  if (!kanet::wait_ready(&conn->net, Wait::readable)) {
    time_out(conn);
    return NET_PACKET_ERROR;
  }
  net_channel *net = &conn->net;
  return checked_reply(conn, net->vio != nullptr
                                 ? ka_net_read_placed(net, kPlacedRowLength, place_row, place)
                                 : NET_PACKET_ERROR);
}

// Puts the row packet read last into one piece of data's pool (the list node, the
// pointer array, then the packet, decoded where it lies) and links it behind *link;
// the caller ends the list. `placed` is the piece the packet was read into, or null to
// copy it from the channel.
RowFailure store_row(orvex_conn *conn, orvex_data *data, orvex_field *fields, uint32 count,
                     uint32 length, orvex_rows *placed, orvex_rows ***link) {
  orvex_rows *node = placed != nullptr ? placed : new_row_piece(data, count, length);
  if (node == nullptr) return RowFailure::out_of_memory;
  auto *row = reinterpret_cast<char **>(reinterpret_cast<char *>(node) + kRowNodeSize);
  data->num_rows++;
  node->row = row;
  **link = node;  // its own next is set by the row after it, or at the end of the list
  *link = &node->next;
  byte *text = row_text(node, count);
  if (placed == nullptr) memcpy(text, conn->net.read_pos, length);
  return decode_row_stored(text, length, count, row, fields) ? RowFailure::none
                                                             : RowFailure::malformed;
}

// Reads one streamed row of `count` columns in place: row[i] points into the packet
// buffer (null for a null value), values are zero-terminated in place and row[count]
// points one past the last value's zero byte. Returns 0 for a row, 1 for the end
// marker, -1 on failure (2000 for a malformed row, else the error of the read).
// Always inlined into fetch_streamed_row, which calls it for every streamed row.
[[gnu::always_inline]] inline int read_one_row(orvex_conn *conn, uint32 count, orvex_row row,
                                              uint32 *lengths) {
  BrokenPipeGuard guard(conn->client_flag);
  uint32 length = wait_and_read_reply(conn);
  if (length == NET_PACKET_ERROR) return -1;
  if (is_end_marker(conn, length)) return 1;
  // The packet layer keeps a spare byte behind every payload for the last zero.
  if (decode_row_in_place(conn->net.read_pos, length, count, row, lengths)) return 0;
  set_error(conn, CLIENT_ERR_UNKNOWN);
  skip_series(conn, 1);
  return -1;
}

// The streamed half of orvex_fetch_row, apart so that a stored fetch does not pay for
// its frame: reads the next row of a stream that has not ended.
orvex_row fetch_streamed_row(orvex_result *res) {
  if (read_one_row(res->conn, res->num_fields, res->row_buffer, res->lengths) == 0) {
    res->num_rows++;
    res->fetched_row = res->row_buffer;
    return res->row_buffer;
  }
  // The end of the stream, or an error (left in the connection): either way the
  // connection is free for the next command.
  res->at_end = 1;
  finish_stream(res);
  res->fetched_row = nullptr;
  return nullptr;
}

// The descriptors of a reply as they arrive, before their number is known: grown by
// doubling, with the library's allocator, and copied into the pool at the end.
class DescriptorList {
 public:
  DescriptorList() = default;
  ~DescriptorList() { ka_no_flags_free(fields_); }
  DescriptorList(const DescriptorList &) = delete;
  DescriptorList &operator=(const DescriptorList &) = delete;

  uint32 size() const { return size_; }
  // Room for one more; null when out of memory.
  orvex_field *add() {
    if (size_ == capacity_) {
      const uint64 grown = capacity_ == 0 ? 8 : uint64{capacity_} * 2;
      if (grown * sizeof(orvex_field) > 0xFFFFFFF0u) return nullptr;
      auto *bigger = static_cast<orvex_field *>(ka_realloc(
          fields_, static_cast<uint>(grown * sizeof(orvex_field)), KA_ALLOW_NULL));
      if (bigger == nullptr) return nullptr;
      fields_ = bigger;
      capacity_ = static_cast<uint32>(grown);
    }
    return &fields_[size_++];
  }
  // The descriptors as one array in pool (an empty array for none); null when out of memory.
  orvex_field *copy_to(mem_pool *pool) const {
    const size_t bytes = size_t{size_} * sizeof(orvex_field);
    auto *array = static_cast<orvex_field *>(alloc_root(pool, static_cast<uint>(bytes)));
    if (array != nullptr && bytes != 0) memcpy(array, fields_, bytes);
    return array;
  }

 private:
  orvex_field *fields_ = nullptr;
  uint32 size_ = 0;
  uint32 capacity_ = 0;
};

// Fills `field` from a decoded descriptor, its texts copied into pool. False when out
// of memory.
bool build_field(const Descriptor &d, mem_pool *pool, orvex_field *field) {
  memset(field, 0, sizeof *field);
  field->table = field->base_table = strmake_root(pool, d.table.data, d.table.length);
  field->name = strmake_root(pool, d.name.data, d.name.length);
  field->length = d.length;
  field->type = d.type;
  field->flags = d.flags;
  field->decimals = d.decimals;
  bool copied = field->table != nullptr && field->name != nullptr;
  if (d.default_value.data != nullptr) {
    field->default_value = strmake_root(pool, d.default_value.data, d.default_value.length);
    copied = copied && field->default_value != nullptr;
  }
  return copied;
}

}  // namespace

void malformed_reply(orvex_conn *conn, int markers) {
  set_error(conn, CLIENT_ERR_MALFORMED_PACKET);
  skip_series(conn, markers);
}

void free_rows(orvex_data *data) {
  if (data == nullptr) return;
  return_blocks(stored_of(data));
  ka_no_flags_free(data);
}

void drop_kept_rows(orvex_conn *conn) {
  mem_block *kept;
  {
    kasys::lock_guard guard(&kept_rows_lock);
    for (StoredRows *rows = stored_of(conn->stored_rows); rows != nullptr; rows = rows->next)
      rows->conn = nullptr;
    conn->stored_rows = nullptr;
    kept = conn->kept_row_blocks;
    conn->kept_row_blocks = nullptr;
    conn->kept_row_bytes = 0;
  }
  kasys::free_pool_blocks(kept);
}

orvex_data *read_rows(orvex_conn *conn, orvex_field *fields, uint32 count, int series_after,
                      bool keep_blocks) {
  uint32 length = net_safe_read(conn);
  if (length == NET_PACKET_ERROR) return nullptr;
  auto *rows = static_cast<StoredRows *>(
      ka_malloc(sizeof(StoredRows), KA_ZERO_FILL | KA_REPORT_ERROR));
  if (rows == nullptr) {
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    skip_series(conn, (is_end_marker(conn, length) ? 0 : 1) + series_after);
    return nullptr;
  }
  orvex_data *data = &rows->data;
  init_alloc_root(&data->pool, kRowPoolBlockSize, 0);
  data->pool.min_room = kRowPoolMinRoom;
  data->num_fields = count;
  if (keep_blocks) lend_kept_blocks(conn, rows);

  orvex_rows **link = &data->first;
  RowPlace place{data, count, nullptr};
  while (!is_end_marker(conn, length)) {
    RowFailure failure = store_row(conn, data, fields, count, length, place.node, &link);
    if (failure != RowFailure::none) {
      free_rows(data);
      set_error(conn, failure == RowFailure::malformed ? CLIENT_ERR_MALFORMED_PACKET
                                                       : CLIENT_ERR_OUT_OF_MEMORY);
      skip_series(conn, 1 + series_after);
      return nullptr;
    }
    length = read_row_packet(conn, &place);
    if (length == NET_PACKET_ERROR) {
      free_rows(data);
      return nullptr;
    }
  }
  *link = nullptr;
  return data;
}

orvex_field *read_descriptors(orvex_conn *conn, mem_pool *pool, uint64 count, bool with_defaults,
                              int series_after, uint32 *got) {
  const bool long_flags = (conn->server_capabilities & CAP_LONG_FLAGS) != 0;
  // The texts go to a pool of their own until the whole series is in: a lost link
  // resets the connection's pool on the way, and `pool` may be that one.
  mem_pool texts;
  init_alloc_root(&texts, kFieldPoolBlockSize, 0);
  DescriptorList list;
  unsigned failure = 0;
  for (;;) {
    const uint32 length = net_safe_read(conn);
    if (length == NET_PACKET_ERROR) {
      free_root(&texts, 0);
      return nullptr;
    }
    if (is_end_marker(conn, length)) break;
    Descriptor d;
    orvex_field *field = nullptr;
    if (!decode_descriptor(conn->net.read_pos, length, with_defaults, long_flags, &d))
      failure = CLIENT_ERR_MALFORMED_PACKET;
    else if ((field = list.add()) == nullptr || !build_field(d, &texts, field))
      failure = CLIENT_ERR_OUT_OF_MEMORY;
    if (failure != 0) {
      ++series_after;  // the rest of the descriptors
      break;
    }
  }
  orvex_field *fields = nullptr;
  if (failure == 0 && count != kAnyCount && list.size() != count)
    failure = CLIENT_ERR_MALFORMED_PACKET;
  if (failure == 0 && (fields = list.copy_to(&texts)) == nullptr) failure = CLIENT_ERR_OUT_OF_MEMORY;
  if (failure != 0) {
    free_root(&texts, 0);
    set_error(conn, failure);
    skip_series(conn, series_after);
    return nullptr;
  }
  free_root(pool, 0);
  *pool = texts;
  if (got != nullptr) *got = list.size();
  return fields;
}

orvex_result *store_result_of(orvex_conn *c) {
  if (c->fields == nullptr) return nullptr;
  if (c->status != CONN_RESULT_PENDING) {
    set_error(c, CLIENT_ERR_OUT_OF_SYNC);
    return nullptr;
  }
  leave_result_pending(c);
  orvex_result *res = new_result(c->field_count);
  if (res == nullptr) {
    set_error(c, CLIENT_ERR_OUT_OF_MEMORY);
    skip_series(c, 1);  // the rows nobody can take
    return nullptr;
  }
  res->at_end = 1;
  res->stored = read_rows(c, c->fields, c->field_count, 0, true);
  if (res->stored == nullptr) {
    ka_no_flags_free(res);
    return nullptr;
  }
  res->num_rows = res->stored->num_rows;
  c->affected_rows = res->num_rows;
  res->cursor = res->stored->first;
  res->fetched_row = nullptr;
  take_fields(res, c);
  return res;
}

}  // namespace libclient

orvex_result *orvex_store_result(orvex_conn *conn) {
  return libclient::store_result_of(conn->last_used_conn);
}

orvex_result *orvex_use_result(orvex_conn *conn) {
  orvex_conn *c = conn->last_used_conn;
  if (c->fields == nullptr) return nullptr;
  if (c->status != CONN_RESULT_PENDING) {
    libclient::set_error(c, CLIENT_ERR_OUT_OF_SYNC);
    return nullptr;
  }
  orvex_result *res = libclient::new_result(c->field_count, true);
  const uint64 row_bytes = (uint64{c->field_count} + 1) * sizeof(char *);
  if (res != nullptr && row_bytes <= 0xFFFFFFFFu)
    res->row_buffer = static_cast<orvex_row>(ka_malloc(static_cast<uint>(row_bytes), KA_REPORT_ERROR));
  if (res == nullptr || res->row_buffer == nullptr) {
    // The result set stays pending: the application may still store or drop it.
    ka_no_flags_free(res);
    libclient::set_error(c, CLIENT_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  libclient::take_fields(res, c);
  res->fetched_row = nullptr;
  libclient::start_stream(res, c);
  return res;
}

orvex_row orvex_fetch_row(orvex_result *res) {
  if (res->stored != nullptr) {
    if (res->cursor == nullptr) {
      res->fetched_row = nullptr;
      return nullptr;
    }
    res->fetched_row = res->cursor->row;
    res->cursor = res->cursor->next;
    return res->fetched_row;
  }
  if (res->at_end) return nullptr;
  return libclient::fetch_streamed_row(res);
}

uint32 *orvex_fetch_lengths(orvex_result *res) {
  if (res->fetched_row == nullptr) return nullptr;
  if (res->stored != nullptr) libclient::lengths_from_pointers(res->fetched_row, res->num_fields, res->lengths);
  return res->lengths;
}

void orvex_free_result(orvex_result *res) {
  if (res == nullptr) return;
  libclient::drain_stream(res);
  libclient::free_rows(res->stored);
  if (res->fields != nullptr) free_root(&res->field_pool, 0);
  ka_no_flags_free(res->row_buffer);
  ka_no_flags_free(res);
}

void orvex_data_seek(orvex_result *res, uint64 offset) {
  orvex_rows *row = nullptr;
  if (res->stored != nullptr)
    for (row = res->stored->first; offset > 0 && row != nullptr; --offset) row = row->next;
  res->cursor = row;
  res->fetched_row = nullptr;
}

orvex_rows *orvex_row_seek(orvex_result *res, orvex_rows *position) {
  orvex_rows *previous = res->cursor;
  res->cursor = position;
  res->fetched_row = nullptr;
  return previous;
}

orvex_rows *orvex_row_tell(orvex_result *res) { return res->cursor; }

uint32 orvex_field_seek(orvex_result *res, uint32 position) {
  uint32 previous = res->field_pos;
  res->field_pos = position;
  return previous;
}

uint32 orvex_field_tell(orvex_result *res) { return res->field_pos; }

orvex_field *orvex_fetch_field(orvex_result *res) {
  if (res->field_pos >= res->num_fields) return nullptr;
  return &res->fields[res->field_pos++];
}

orvex_field *orvex_fetch_field_direct(orvex_result *res, uint32 n) { return &res->fields[n]; }

orvex_field *orvex_fetch_fields(orvex_result *res) { return res->fields; }

uint64 orvex_num_rows(orvex_result *res) { return res->num_rows; }

uint32 orvex_num_fields(orvex_result *res) { return res->num_fields; }

bool orvex_eof(orvex_result *res) { return res->at_end != 0; }
