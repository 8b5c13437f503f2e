// The connection's state and its exchanges; see connection.h.
#include "libclient/connection.h"

#include <string.h>

#include <mutex>

#include "libclient/async_state.h"
#include "libclient/client_internal.h"
#include "libclient/reply_decoder.h"
#include "libclient/result_internal.h"
#include "libclient/sigpipe.h"
#include "net/nonblocking.h"

namespace libclient {
namespace {

// The registry entry of a streamed result, kept in the result's own allocation after
// its lengths. Invariant: an entry is on the list exactly while its result streams
// (res->conn is set).
struct StreamLink {
  orvex_result *res;
  StreamLink *prev;
  StreamLink *next;
};

// Every open stream of the process. Handles and their results move between threads,
// so the list is shared; it changes only when a stream starts or ends and is walked
// only when a connection closes.
std::mutex streams_mutex;
StreamLink *streams = nullptr;

// Where a streamed result's entry lies: after the lengths, aligned for pointers.
uint64 stream_link_offset(uint32 lengths) {
  const uint64 end = sizeof(orvex_result) + uint64{lengths} * sizeof(uint32);
  return (end + alignof(StreamLink) - 1) / alignof(StreamLink) * alignof(StreamLink);
}

StreamLink *link_of(orvex_result *res) {
  return reinterpret_cast<StreamLink *>(reinterpret_cast<char *>(res) +
                                        stream_link_offset(res->num_fields));
}

void unlink_stream(StreamLink *link) {
  if (link->prev != nullptr)
    link->prev->next = link->next;
  else
    streams = link->next;
  if (link->next != nullptr) link->next->prev = link->prev;
  link->prev = link->next = nullptr;
}

}  // namespace

Exchange Exchange::command(uint8 command, const byte *data, uint32 length, bool skip_reply) {
  Exchange x;
  x.command_ = command;
  x.data_ = data;
  x.data_length_ = length;
  x.read_reply_ = !skip_reply;
  return x;
}

Exchange Exchange::packet(const byte *data, uint32 length) {
  Exchange x;
  x.phase_ = Phase::await_packet;
  x.data_ = data;
  x.data_length_ = length;
  return x;
}

Wait Exchange::finish(int result, uint32 length) {
  result_ = result;
  length_ = length;
  phase_ = Phase::finished;
  return Wait::done;
}

// A command starts only from ready, reconnecting first when the link is lost; the
// previous outcome is cleared and unread input discarded. Statements sent without
// waiting whose replies were not taken yet come first: their replies are next.
Wait Exchange::start(orvex_conn *conn) {
  if (outstanding_statements(conn) != 0) {
    set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return finish(-1, NET_PACKET_ERROR);
  }
  if (conn->net.vio == nullptr && reconnect(conn) != 0) return finish(-1, NET_PACKET_ERROR);
  if (conn->status != CONN_READY) {
    set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return finish(-1, NET_PACKET_ERROR);
  }
  clear_error(conn);
  conn->info = nullptr;
  conn->affected_rows = ~uint64{0};
  net_clear(&conn->net);
  phase_ = Phase::send;
  return Wait::writable;
}

// Sends the command packet. A link that breaks on the first try is replaced (when
// reconnecting is allowed) and the command sent once more.
Wait Exchange::send(orvex_conn *conn, bool again) {
  resending_ = again;
  if (net_write_command(&conn->net, command_, data_, data_length_) != 0) return send_failed(conn);
  return sent(conn);
}

Wait Exchange::send_failed(orvex_conn *conn) {
  if (resending_) {
    set_error(conn, CLIENT_ERR_SERVER_GONE);
    return finish(-1, NET_PACKET_ERROR);
  }
  if (conn->net.last_errno == NET_ERR_PACKET_TOO_LARGE) {
    set_error(conn, CLIENT_ERR_PACKET_TOO_LARGE);
    return finish(-1, NET_PACKET_ERROR);
  }
  end_server_link(conn);
  if (reconnect(conn) != 0) return finish(-1, NET_PACKET_ERROR);
  phase_ = Phase::resend;
  return Wait::writable;
}

// The command is in the channel; on a channel in non-blocking operation the part the
// socket did not take goes out once it is writable.
Wait Exchange::sent(orvex_conn *conn) {
  if (kanet::output_pending(&conn->net)) {
    phase_ = Phase::flush;
    return Wait::writable;
  }
  if (!read_reply_) return finish(0, 0);
  phase_ = Phase::read;
  return Wait::readable;
}

// A link that breaks while the rest of the command goes out is a failed send.
Wait Exchange::flush(orvex_conn *conn) {
  switch (kanet::flush_output(&conn->net)) {
    case kanet::Flush::done: return sent(conn);
    case kanet::Flush::wait: return Wait::writable;
    case kanet::Flush::failed: break;
  }
  return send_failed(conn);
}

Wait Exchange::send_packet(orvex_conn *conn) {
  if (ka_net_write(&conn->net, data_, data_length_) != 0 || net_flush(&conn->net) != 0) {
    set_error(conn, CLIENT_ERR_SERVER_LOST);
    return finish(-1, NET_PACKET_ERROR);
  }
  return flush_packet(conn);
}

Wait Exchange::flush_packet(orvex_conn *conn) {
  if (kanet::output_pending(&conn->net)) {
    if (kanet::flush_output(&conn->net) == kanet::Flush::failed) {
      set_error(conn, CLIENT_ERR_SERVER_LOST);
      return finish(-1, NET_PACKET_ERROR);
    }
    if (kanet::output_pending(&conn->net)) {
      phase_ = Phase::flush_packet;
      return Wait::writable;
    }
  }
  phase_ = Phase::read;
  return Wait::readable;
}

bool reply_ready(orvex_conn *conn) {
  net_channel *net = &conn->net;
  if (net->vio == nullptr || !kanet::is_nonblocking(net) || kanet::packet_at_hand(net))
    return true;
  switch (kanet::fill_input(net, static_cast<uint8>(net->compress_seq_nr))) {
    case kanet::Fill::got: return kanet::packet_at_hand(net);
    case kanet::Fill::nothing: return false;
    case kanet::Fill::lost: break;
  }
  return true;
}

uint32 reply_failed(orvex_conn *conn, uint32 length) {
  if (length == NET_PACKET_ERROR || classify_reply(conn->net.read_pos, length) == ReplyClass::lost) {
    // Both leave the stream in an unknown place; the only safe continuation is a
    // fresh connection.
    const bool too_large = conn->net.last_errno == NET_ERR_PACKET_TOO_LARGE;
    end_server_link(conn);
    set_error(conn, too_large ? CLIENT_ERR_PACKET_TOO_LARGE : CLIENT_ERR_SERVER_LOST);
    return NET_PACKET_ERROR;
  }
  const ServerError error = decode_error_reply(conn->net.read_pos, length);
  if (error.has_number)
    set_server_error(conn, error.number, error.text, error.text_length);
  else
    set_error(conn, CLIENT_ERR_UNKNOWN);
  return NET_PACKET_ERROR;
}

Wait Exchange::read(orvex_conn *conn) {
  if (!reply_ready(conn)) return Wait::readable;
  reached_read_ = true;
  const uint32 length = libclient::read_reply(conn);
  return finish(length == NET_PACKET_ERROR ? -1 : 0, length);
}

void time_out(orvex_conn *conn) {
  end_server_link(conn);
  set_error(conn, CLIENT_ERR_SERVER_LOST);
}

uint64 stream_result_size(uint32 lengths) {
  return stream_link_offset(lengths) + sizeof(StreamLink);
}

void start_stream(orvex_result *res, orvex_conn *conn) {
  conn->status = CONN_ROWS_STREAMING;
  StreamLink *link = link_of(res);
  link->res = res;
  res->conn = conn;
  std::lock_guard<std::mutex> guard(streams_mutex);
  link->prev = nullptr;
  link->next = streams;
  if (streams != nullptr) streams->prev = link;
  streams = link;
}

void finish_stream(orvex_result *res) {
  if (res->conn == nullptr) return;
  res->conn->status = CONN_READY;
  res->conn = nullptr;
  std::lock_guard<std::mutex> guard(streams_mutex);
  unlink_stream(link_of(res));
}

void drain_stream(orvex_result *res) {
  if (res->conn == nullptr) return;
  if (res->conn->status == CONN_ROWS_STREAMING) skip_series(res->conn, 1);
  finish_stream(res);
}

void enter_result_pending(orvex_conn *conn, orvex_field *fields, uint32 count) {
  conn->fields = fields;
  conn->field_count = count;
  conn->status = CONN_RESULT_PENDING;
}

void detach_streams(orvex_conn *conn, orvex_conn *report_to) {
  if (conn->status != CONN_ROWS_STREAMING) return;  // only a streaming connection has one
  bool ended = false;
  {
    std::lock_guard<std::mutex> guard(streams_mutex);
    for (StreamLink *link = streams, *next; link != nullptr; link = next) {
      next = link->next;
      orvex_result *res = link->res;
      if (res->conn != conn) continue;
      unlink_stream(link);
      res->conn = nullptr;
      res->at_end = 1;
      res->fetched_row = nullptr;
      ended = true;
    }
  }
  conn->status = CONN_READY;
  if (ended && report_to != nullptr) set_error(report_to, CLIENT_ERR_SERVER_LOST);
}

void skip_series(orvex_conn *conn, int markers) {
  const uint32 saved_errno = conn->net.last_errno;
  char saved_error[NET_ERROR_SIZE];
  memcpy(saved_error, conn->net.last_error, sizeof saved_error);
  while (markers > 0) {
    uint32 length = net_safe_read(conn);
    if (length == NET_PACKET_ERROR) {
      // A lost link is news the caller must see; a server error ending the series
      // is not, the error that made us skip stays.
      if (conn->net.vio == nullptr) return;
      break;
    }
    if (is_end_marker(conn, length)) --markers;
  }
  conn->net.last_errno = saved_errno;
  memcpy(conn->net.last_error, saved_error, sizeof saved_error);
}

void reset_field_pool(orvex_conn *conn) {
  // Only a pool that holds descriptors is freed: a result that took the pool's
  // blocks over leaves fields null, and those blocks are no longer ours.
  if (conn->fields != nullptr) free_root(&conn->field_pool, 0);
  init_alloc_root(&conn->field_pool, kFieldPoolBlockSize, 0);
  conn->fields = nullptr;
  conn->field_count = 0;
}

void end_server_link(orvex_conn *conn) {
  BrokenPipeGuard guard(conn->client_flag);
  if (conn->net.vio != nullptr) {
    vio *transport = conn->net.vio;
    transport->ops.vio_delete(transport);
    conn->net.vio = nullptr;
  }
  net_end(&conn->net);
  reset_field_pool(conn);
}

}  // namespace libclient
