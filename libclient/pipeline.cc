// Statements sent without waiting and their replies taken in order, on a channel in
// non-blocking operation; see pipeline.h and the "Non-blocking calls" of orvex.h.
//
// A reply is taken only once the input at hand holds all of it (reply_scan.h), and
// then with the ordinary reading code: on a channel in non-blocking operation the
// packet layer waits only for a packet that is not at hand, which the scan rules out,
// so none of these calls waits.
#include "libclient/pipeline.h"

#include <string.h>

#include "libclient/async_state.h"
#include "libclient/client_internal.h"
#include "libclient/reply_scan.h"
#include "libclient/result_internal.h"
#include "libclient/sigpipe.h"
#include "net/nonblocking.h"

namespace libclient {

Pipeline *new_pipeline() {
  auto *pipeline =
      static_cast<Pipeline *>(ka_malloc(sizeof(Pipeline), KA_ZERO_FILL | KA_REPORT_ERROR));
  if (pipeline != nullptr) *pipeline = Pipeline{};
  return pipeline;
}

void free_pipeline(Pipeline *pipeline) {
  if (pipeline == nullptr) return;
  ka_no_flags_free(pipeline->items);
  ka_no_flags_free(pipeline);
}

namespace {

// Makes room for one more statement; false when out of memory.
bool make_room(Pipeline *pipeline) {
  if (pipeline->count < pipeline->capacity) return true;
  const uint64 grown = pipeline->capacity == 0 ? 16 : uint64{pipeline->capacity} * 2;
  if (grown * sizeof(PendingStatement) > 0xFFFFFFF0u) return false;
  auto *items = static_cast<PendingStatement *>(
      ka_malloc(static_cast<uint>(grown * sizeof(PendingStatement)), KA_REPORT_ERROR));
  if (items == nullptr) return false;
  for (uint32 i = 0; i < pipeline->count; ++i) items[i] = statement_at(pipeline, i);
  ka_no_flags_free(pipeline->items);
  pipeline->items = items;
  pipeline->capacity = static_cast<uint32>(grown);
  pipeline->head = 0;
  return true;
}

}  // namespace

bool push_statement(Pipeline *pipeline, const PendingStatement &statement) {
  if (!make_room(pipeline)) return false;
  pipeline->items[(pipeline->head + pipeline->count) & (pipeline->capacity - 1)] = statement;
  ++pipeline->count;
  return true;
}

PendingStatement *oldest_statement(Pipeline *pipeline) {
  return pipeline == nullptr || pipeline->count == 0 ? nullptr : &pipeline->items[pipeline->head];
}

const PendingStatement &statement_at(const Pipeline *pipeline, uint32 i) {
  return pipeline->items[(pipeline->head + i) & (pipeline->capacity - 1)];
}

void pop_statement(Pipeline *pipeline) {
  pipeline->head = (pipeline->head + 1) & (pipeline->capacity - 1);
  --pipeline->count;
}

namespace {

// True when the oldest statement's rows were taken row by row and that stream has
// ended (its last row fetched, the result freed, or the link lost).
bool stream_ended(const Pipeline *pipeline, const orvex_conn *conn) {
  return pipeline->count != 0 && statement_at(pipeline, 0).rows &&
         conn->status != CONN_ROWS_STREAMING;
}

}  // namespace

unsigned pipeline_outstanding(const Pipeline *pipeline, const orvex_conn *conn) {
  if (pipeline == nullptr) return 0;
  return pipeline->count - (stream_ended(pipeline, conn) ? 1 : 0);
}

}  // namespace libclient

namespace {

using libclient::PendingStatement;
using libclient::Pipeline;

// The pipeline of conn with a stream that has ended taken off it; null when the
// handle has none. With `make`, one is made first (null with 2008 when out of memory).
Pipeline *pipeline_of(orvex_conn *conn, bool make) {
  Pipeline *pipeline = conn->async != nullptr ? conn->async->pipeline : nullptr;
  if (pipeline == nullptr && make) {
    orvex_async *state = libclient::async_state(conn);
    if (state == nullptr) return nullptr;
    pipeline = state->pipeline = libclient::new_pipeline();
    if (pipeline == nullptr) libclient::set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
  }
  if (pipeline != nullptr && libclient::stream_ended(pipeline, conn))
    libclient::pop_statement(pipeline);
  return pipeline;
}

// Puts the channel into non-blocking operation if it is not yet; false (2013, the link
// given up) when the socket's mode cannot be changed.
bool ensure_nonblocking(orvex_conn *conn) {
  if (kanet::is_nonblocking(&conn->net) || kanet::set_nonblocking(&conn->net, true)) return true;
  libclient::end_server_link(conn);
  libclient::set_error(conn, CLIENT_ERR_SERVER_LOST);
  return false;
}

// Ends the link after the caller waited longer than the connection allows; every
// statement outstanding then fails with 2013.
void check_deadline(orvex_conn *conn) {
  if (!libclient::deadline_expired(conn)) return;
  libclient::disarm_deadline(conn);
  libclient::time_out(conn);
}

// False, with 2013 in the handle, when the link is gone or the caller waited past the
// deadline (which ends the link).
bool link_alive(orvex_conn *conn) {
  check_deadline(conn);
  if (conn->net.vio != nullptr) return true;
  libclient::set_error(conn, CLIENT_ERR_SERVER_LOST);
  return false;
}

// Ends a link found broken; every statement outstanding then fails with 2013.
void lose_link(orvex_conn *conn) {
  libclient::disarm_deadline(conn);
  libclient::end_server_link(conn);
  libclient::set_error(conn, CLIENT_ERR_SERVER_LOST);
}

// The number the next compressed block carries if it begins a reply: that of the
// oldest statement whose reply is not all at hand yet. (Blocks that continue a reply
// carry the number after the one before them, which the packet layer knows itself.)
uint8 next_block_seq(const orvex_conn *conn, const Pipeline *pipeline) {
  if (!conn->net.compress || pipeline == nullptr || pipeline->count == 0) return 1;
  uint32 first;
  if (libclient::statement_at(pipeline, 0).rows)
    first = 1;  // the rest of its rows come first; only the replies behind it start anew
  else
    first = libclient::replies_at_hand(&conn->net, pipeline->count);
  return first < pipeline->count ? libclient::statement_at(pipeline, first).reply_block : 1;
}

enum class Input { nothing, got, lost };

// Takes what has arrived; a lost link is ended (2013 in the handle).
Input fill(orvex_conn *conn, const Pipeline *pipeline) {
  if (conn->net.vio == nullptr) return Input::lost;
  if (!ensure_nonblocking(conn)) return Input::lost;
  switch (kanet::fill_input(&conn->net, next_block_seq(conn, pipeline))) {
    case kanet::Fill::got:
      libclient::disarm_deadline(conn);
      return Input::got;
    case kanet::Fill::nothing: return Input::nothing;
    case kanet::Fill::lost: break;
  }
  lose_link(conn);
  return Input::lost;
}

// Sends what output is kept. All of it gone out means every statement sent so far can
// be answered.
kanet::Flush flush(orvex_conn *conn, Pipeline *pipeline) {
  if (!kanet::output_pending(&conn->net)) {
    if (pipeline != nullptr) pipeline->sent_serial = pipeline->next_serial;
    return kanet::Flush::done;
  }
  const kanet::Flush result = kanet::flush_output(&conn->net);
  switch (result) {
    case kanet::Flush::done:
      if (pipeline != nullptr) pipeline->sent_serial = pipeline->next_serial;
      libclient::disarm_deadline(conn);
      break;
    case kanet::Flush::wait: break;
    case kanet::Flush::failed: lose_link(conn); break;
  }
  return result;
}

// The wait a call reports, with the deadline that goes with it armed.
int wait_for(orvex_conn *conn, int what) {
  libclient::arm_deadline(conn, what == ORVEX_NB_READ ? conn->net.read_timeout
                                                      : conn->net.write_timeout);
  return what;
}

// The oldest statement fails without its reply: it is taken off with `code` in the
// handle.
int fail_oldest(orvex_conn *conn, Pipeline *pipeline, unsigned code) {
  libclient::pop_statement(pipeline);
  libclient::set_error(conn, code);
  return ORVEX_NB_ERROR;
}

// Reads the oldest statement's reply, which lies whole at hand, with the ordinary
// code: a status reply into the handle, a result set stored, or with `rows` handed
// over as a stream.
int read_reply(orvex_conn *conn, Pipeline *pipeline, PendingStatement *statement, bool rows,
               orvex_result **result) {
  const bool local_file =
      libclient::reply_start(&conn->net, statement->reply_seq) == libclient::ReplyStart::local_file;
  libclient::clear_error(conn);
  conn->info = nullptr;
  conn->affected_rows = ~uint64{0};
  conn->last_used_conn = conn;
  if (local_file && pipeline->count > 1) {
    // The server reads the file from the bytes that follow the statement, and those
    // are already the statements sent behind it: it would take them for the file's
    // content. Nothing sent on this link can be trusted to keep its meaning, so the
    // link is given up before any file is read.
    lose_link(conn);
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    libclient::pop_statement(pipeline);
    return ORVEX_NB_ERROR;
  }
  // The upload a local-file request asks for runs as a blocking statement runs it.
  if (local_file && !kanet::set_nonblocking(&conn->net, false)) {
    lose_link(conn);
    libclient::pop_statement(pipeline);
    return ORVEX_NB_ERROR;
  }
  const int outcome = orvex_read_query_result(conn);
  if (local_file && conn->net.vio != nullptr && !kanet::set_nonblocking(&conn->net, true))
    lose_link(conn);
  if (outcome != 0) {
    libclient::pop_statement(pipeline);
    return ORVEX_NB_ERROR;
  }
  if (conn->status != CONN_RESULT_PENDING) {
    libclient::pop_statement(pipeline);
    return ORVEX_NB_DONE;
  }
  if (rows) {
    *result = orvex_use_result(conn);
    if (*result == nullptr) {
      // Out of memory: the rows cannot be handed out one by one, so they are stored.
      *result = orvex_store_result(conn);
      libclient::pop_statement(pipeline);
      return *result != nullptr ? ORVEX_NB_DONE : ORVEX_NB_ERROR;
    }
    statement->rows = true;  // taken off once the stream has ended
    return ORVEX_NB_DONE;
  }
  *result = orvex_store_result(conn);
  libclient::pop_statement(pipeline);
  return *result != nullptr ? ORVEX_NB_DONE : ORVEX_NB_ERROR;
}

// The body of orvex_take_result (rows false) and orvex_take_result_rows.
int take_reply(orvex_conn *conn, orvex_result **result, bool rows) {
  *result = nullptr;
  libclient::BrokenPipeGuard guard(conn->client_flag);
  Pipeline *pipeline = pipeline_of(conn, false);
  PendingStatement *statement = libclient::oldest_statement(pipeline);
  if (statement == nullptr || statement->rows) {
    // Nothing outstanding, or the oldest one's rows are still being fetched.
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return ORVEX_NB_ERROR;
  }
  if (!link_alive(conn)) return fail_oldest(conn, pipeline, CLIENT_ERR_SERVER_LOST);

  // Output still kept goes out first; while the statement itself has not gone out
  // whole, its reply cannot come.
  const kanet::Flush sent = flush(conn, pipeline);
  if (sent == kanet::Flush::failed) return fail_oldest(conn, pipeline, CLIENT_ERR_SERVER_LOST);
  if (statement->serial >= pipeline->sent_serial) return wait_for(conn, ORVEX_NB_WRITE);

  net_channel *net = &conn->net;
  // The reply's own numbering (the channel's count may already serve a later statement).
  if (!net->compress) net->seq_nr = statement->reply_seq;
  auto at_hand = [&] {
    return rows ? libclient::result_head_at_hand(net, statement->reply_seq)
                : libclient::reply_at_hand(net, statement->reply_seq);
  };
  if (!at_hand()) {
    const Input input = fill(conn, pipeline);
    if (input == Input::lost) return fail_oldest(conn, pipeline, CLIENT_ERR_SERVER_LOST);
    if (input == Input::nothing || !at_hand()) return wait_for(conn, ORVEX_NB_READ);
  }
  libclient::disarm_deadline(conn);
  return read_reply(conn, pipeline, statement, rows, result);
}

}  // namespace

int orvex_start_query(orvex_conn *conn, const char *query, unsigned long length) {
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (length == 0) length = static_cast<unsigned long>(strlen(query));
  if (conn->net.vio == nullptr) {
    libclient::set_error(conn, CLIENT_ERR_SERVER_GONE);
    return ORVEX_NB_ERROR;
  }
  Pipeline *pipeline = pipeline_of(conn, true);
  if (pipeline == nullptr) return ORVEX_NB_ERROR;
  if (conn->status != CONN_READY) {
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return ORVEX_NB_ERROR;
  }
  // The command byte and the text must fit the 32-bit lengths of the packet layer.
  if (length >= 0xFFFFFFFFu) {
    libclient::set_error(conn, CLIENT_ERR_PACKET_TOO_LARGE);
    return ORVEX_NB_ERROR;
  }
  if (!libclient::make_room(pipeline)) {
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return ORVEX_NB_ERROR;
  }
  check_deadline(conn);
  if (conn->net.vio == nullptr || !ensure_nonblocking(conn)) return ORVEX_NB_ERROR;
  libclient::clear_error(conn);
  conn->last_used_conn = conn;

  net_channel *net = &conn->net;
  // Each statement numbers its own packets from 0; the replies of earlier statements
  // that may already be held stay where they are. On a compressed channel the count
  // also tells which block continues a reply that is still arriving, so it is put
  // back once the statement has gone.
  const uint32 arriving_block = net->seq_nr;
  net->seq_nr = net->compress_seq_nr = 0;
  const int written = net_write_command(net, CMD_QUERY, reinterpret_cast<const byte *>(query),
                                        static_cast<uint32>(length));
  const uint8 reply_block = static_cast<uint8>(net->compress_seq_nr);
  if (net->compress) net->seq_nr = arriving_block;
  if (written != 0) {
    if (net->last_errno == NET_ERR_PACKET_TOO_LARGE) {
      libclient::set_error(conn, CLIENT_ERR_PACKET_TOO_LARGE);
    } else {
      lose_link(conn);
      libclient::set_error(conn, CLIENT_ERR_SERVER_GONE);
    }
    return ORVEX_NB_ERROR;
  }
  PendingStatement statement{};
  statement.serial = pipeline->next_serial++;
  statement.reply_seq = static_cast<uint8>(net->compress ? reply_block : net->seq_nr);
  statement.reply_block = reply_block;
  libclient::push_statement(pipeline, statement);  // room was made above
  if (kanet::output_pending(net)) return wait_for(conn, ORVEX_NB_WRITE);
  pipeline->sent_serial = pipeline->next_serial;
  return ORVEX_NB_DONE;
}

int orvex_flush(orvex_conn *conn) {
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (!link_alive(conn)) return ORVEX_NB_ERROR;
  switch (flush(conn, pipeline_of(conn, false))) {
    case kanet::Flush::done: return ORVEX_NB_DONE;
    case kanet::Flush::wait: return wait_for(conn, ORVEX_NB_WRITE);
    case kanet::Flush::failed: break;
  }
  return ORVEX_NB_ERROR;
}

int orvex_consume_input(orvex_conn *conn) {
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (!link_alive(conn)) return 1;
  return fill(conn, pipeline_of(conn, false)) == Input::lost ? 1 : 0;
}

int orvex_is_busy(orvex_conn *conn) {
  Pipeline *pipeline = pipeline_of(conn, false);
  const PendingStatement *statement = libclient::oldest_statement(pipeline);
  // Nothing to take, or a loss that taking reports at once.
  if (statement == nullptr || conn->net.vio == nullptr || libclient::deadline_expired(conn))
    return 0;
  const net_channel *net = &conn->net;
  if (statement->rows) return libclient::packet_whole(net, static_cast<uint8>(net->seq_nr)) ? 0 : 1;
  if (statement->serial >= pipeline->sent_serial) return 1;
  return libclient::reply_at_hand(net, statement->reply_seq) ? 0 : 1;
}

int orvex_take_result(orvex_conn *conn, orvex_result **result) {
  orvex_result *ignored;
  return take_reply(conn, result != nullptr ? result : &ignored, false);
}

int orvex_take_result_rows(orvex_conn *conn, orvex_result **result) {
  orvex_result *ignored;
  return take_reply(conn, result != nullptr ? result : &ignored, true);
}

int orvex_fetch_row_nonblocking(orvex_result *result, orvex_row *row) {
  *row = nullptr;
  orvex_conn *conn = result->conn;
  // A stored result, or a stream that has ended or lost its connection.
  if (result->stored != nullptr || conn == nullptr) {
    *row = orvex_fetch_row(result);
    return ORVEX_NB_DONE;
  }
  libclient::BrokenPipeGuard guard(conn->client_flag);
  check_deadline(conn);
  net_channel *net = &conn->net;
  // With the link gone, the fetch itself reports the loss (2013) and ends the stream.
  if (net->vio != nullptr && !libclient::packet_whole(net, static_cast<uint8>(net->seq_nr))) {
    Pipeline *pipeline = conn->async != nullptr ? conn->async->pipeline : nullptr;
    const Input input = fill(conn, pipeline);
    if (input == Input::nothing ||
        (input == Input::got && !libclient::packet_whole(net, static_cast<uint8>(net->seq_nr))))
      return wait_for(conn, ORVEX_NB_READ);
  }
  libclient::disarm_deadline(conn);
  libclient::clear_error(conn);
  *row = orvex_fetch_row(result);
  if (*row != nullptr) return ORVEX_NB_DONE;
  // The stream has ended: its statement is done and the next reply can be taken.
  pipeline_of(conn, false);
  return orvex_errno(conn) != 0 ? ORVEX_NB_ERROR : ORVEX_NB_DONE;
}
