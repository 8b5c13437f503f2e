// The life of one connection, decided in one place: when it starts a command (and
// whether it reconnects first), when it sends and reads, when it drains a reply it
// can't use, and when its link is torn down. None of it is exported.
//
// States (orvex_conn.status, plus the link itself):
//   ready           no reply outstanding; a command may start
//   result pending  a result set's descriptors were read, its rows not yet taken
//   rows streaming  a stream (orvex_use_result) reads the rows one by one
//   lost            the link is gone (net.vio null); the next command the
//                   application sends reconnects, if reconnecting is allowed
// A command starts only from ready. Reconnecting happens only there, at the start of
// a command, and never while the library runs an exchange of its own: a connect runs
// its steps with auto_reconnect off until it has succeeded, and the probe holds a
// ReconnectSuspended. The moves between the states are the functions below.
//
// Each exchange is a machine driven by readiness: every step does what it can without
// waiting and says what it waits for next (the socket readable or writable, or done).
// The blocking calls drive a machine to its end with a wait on the descriptor that
// takes the channel's time-out. On a channel in non-blocking operation
// (net/nonblocking.h) a step never waits: output the socket did not take is flushed
// once it is writable, and a reply is read once it lies whole in the input at hand.
#ifndef LIBCLIENT_CONNECTION_H
#define LIBCLIENT_CONNECTION_H

#include "orvex.h"
#include "libclient/reply_decoder.h"
#include "net/wait.h"

namespace libclient {

using kanet::Wait;

// One command round trip: an optional command packet out, then an optional reply in.
// Invariant: phase only moves forward; once finished, result() and length() hold.
class Exchange {
 public:
  // Sends `command` with `length` bytes of `data` (which must stay valid until the
  // exchange ends), then reads one reply unless `skip_reply`.
  static Exchange command(uint8 command, const byte *data, uint32 length, bool skip_reply);
  // Sends one packet of `length` bytes (valid until the exchange ends) as it is, with
  // the channel's next sequence number, then reads one reply: the authentication
  // round trip. No reconnect; a failed send is a lost link (2013).
  static Exchange packet(const byte *data, uint32 length);

  // Does what can be done now on conn and says what the exchange waits for next.
  inline Wait step(orvex_conn *conn);

  // Once done: 0, or -1 with the error in the handle.
  int result() const { return result_; }
  // Once done: the reply's length, or NET_PACKET_ERROR.
  uint32 length() const { return length_; }
  // Whether the exchange got as far as reading its reply.
  bool reached_read() const { return reached_read_; }

 private:
  enum class Phase {
    start, send, resend, flush, await_packet, send_packet, flush_packet, read, finished
  };

  Wait finish(int result, uint32 length);
  Wait start(orvex_conn *conn);
  Wait send(orvex_conn *conn, bool again);
  Wait send_failed(orvex_conn *conn);
  Wait sent(orvex_conn *conn);
  Wait flush(orvex_conn *conn);
  Wait send_packet(orvex_conn *conn);
  Wait flush_packet(orvex_conn *conn);
  Wait read(orvex_conn *conn);

  Phase phase_ = Phase::start;
  uint8 command_ = 0;
  const byte *data_ = nullptr;
  uint32 data_length_ = 0;
  bool read_reply_ = true;
  bool resending_ = false;  // the command goes out a second time, after a reconnect
  bool reached_read_ = false;
  int result_ = -1;
  uint32 length_ = NET_PACKET_ERROR;
};

// Drives an exchange to its end, waiting on the connection's descriptor between
// steps; a wait that runs out of time loses the link (2013). Returns result().
// Inline with step(): a command costs no calls beyond its steps.
inline int run(orvex_conn *conn, Exchange &exchange);

// Connects the handle again with its stored parameters after its transport was
// lost. Refused (error 2006) when auto_reconnect is off, a transaction is open or the
// handle never connected. The handle keeps its options whether or not the new
// connection is made. Returns 0 on success, 1 with the error in the handle.
int reconnect(orvex_conn *conn);

// Switches a handle's automatic reconnect off for the guard's lifetime and puts the
// setting back afterwards. Exchanges the library runs on its own (the steps of a
// connect, the replication probe) hold one, so a lost link fails them instead of
// starting a nested connect.
class ReconnectSuspended {
 public:
  explicit ReconnectSuspended(orvex_conn *conn) : conn_(conn), saved_(conn->auto_reconnect) {
    conn->auto_reconnect = 0;
  }
  ~ReconnectSuspended() { conn_->auto_reconnect = saved_; }
  ReconnectSuspended(const ReconnectSuspended &) = delete;
  ReconnectSuspended &operator=(const ReconnectSuspended &) = delete;

 private:
  orvex_conn *conn_;
  byte saved_;
};

// Tears the server link down but keeps the handle: deletes the transport, ends the
// channel and drops the pending column descriptors. The connection is then lost.
void end_server_link(orvex_conn *conn);

// Drops the pending column descriptors and makes the field pool fresh.
void reset_field_pool(orvex_conn *conn);

// Reads and drops packets until `markers` end markers have passed or a read fails,
// keeping the error already in the handle unless the link is lost on the way (then
// the lost link is what the handle reports). Used to get back in step after a part
// of a reply that could not be taken, and to drain an unfinished stream.
void skip_series(orvex_conn *conn, int markers);

// A streamed result knows the connection it reads from, and the connection's end
// reaches the result: each stream is registered from orvex_use_result until its end.
// The allocation a streamed result with `lengths` column lengths needs: the result,
// its lengths, and its registry entry behind them.
uint64 stream_result_size(uint32 lengths);
// The moves between the states:
// ready -> result pending: `count` descriptors of a result set are in.
void enter_result_pending(orvex_conn *conn, orvex_field *fields, uint32 count);
// result pending -> ready: orvex_store_result takes the rows at once.
inline void leave_result_pending(orvex_conn *conn) { conn->status = CONN_READY; }
// result pending -> rows streaming: `res` (allocated with stream_result_size) takes
// the rows one by one and is registered as streaming from `conn`.
void start_stream(orvex_result *res, orvex_conn *conn);
// rows streaming -> ready: the stream's end (or an error) was read. The result is
// unregistered and its conn set to null.
void finish_stream(orvex_result *res);
// rows streaming -> ready for a stream freed before its end: the rest of its rows are
// read and dropped, then as finish_stream. Nothing for a stream already ended.
void drain_stream(orvex_result *res);
// Ends every stream that reads from `conn`, which is about to be closed or replaced:
// each one's next fetch returns null, touching nothing of `conn`. When `report_to`
// is given and a stream was ended, it gets error 2013 (the stream's rows are lost).
void detach_streams(orvex_conn *conn, orvex_conn *report_to = nullptr);

// Loses the link after a wait ran out of time (2013).
void time_out(orvex_conn *conn);

// The failure half of read_reply: the handle's error for a reply that is a lost link
// (nothing read, or an empty packet: the link is torn down, 2013, or 2020 for a
// packet over the limit) or an error reply (the server's error; the link stays).
// Returns NET_PACKET_ERROR.
uint32 reply_failed(orvex_conn *conn, uint32 length);

// What a packet read of `length` bytes says as a reply: its length, or
// NET_PACKET_ERROR through reply_failed for a lost link or an error reply.
inline uint32 checked_reply(orvex_conn *conn, uint32 length) {
  if (length == NET_PACKET_ERROR || length == 0 || conn->net.read_pos[0] == kErrorMarker)
    return reply_failed(conn, length);
  return length;
}

// The read step of every exchange: reads one reply packet once the transport is
// readable. Its length, or NET_PACKET_ERROR with the error in the handle. Inline, as
// every row comes through it.
inline uint32 read_reply(orvex_conn *conn) {
  return checked_reply(conn, conn->net.vio != nullptr ? ka_net_read(&conn->net)
                                                      : NET_PACKET_ERROR);
}

// Whether the next reply packet can be read without waiting, taking what has arrived
// first: always on a blocking channel (its read waits itself), on a channel in
// non-blocking operation once the packet lies whole in the input at hand or the link
// is found lost (the read then reports it).
bool reply_ready(orvex_conn *conn);

// Reads one reply: waits until the transport is readable, then takes the read step.
// The one-step case of run(), kept apart so that a row costs no more than its read.
inline uint32 wait_and_read_reply(orvex_conn *conn) {
  if (!kanet::wait_ready(&conn->net, Wait::readable)) {
    time_out(conn);
    return NET_PACKET_ERROR;
  }
  return read_reply(conn);
}

inline Wait Exchange::step(orvex_conn *conn) {
  switch (phase_) {
    case Phase::start: return start(conn);
    case Phase::send: return send(conn, false);
    case Phase::resend: return send(conn, true);
    case Phase::flush: return flush(conn);
    case Phase::await_packet:
      phase_ = Phase::send_packet;
      return Wait::writable;
    case Phase::send_packet: return send_packet(conn);
    case Phase::flush_packet: return flush_packet(conn);
    case Phase::read: return read(conn);
    case Phase::finished: break;
  }
  return Wait::done;
}

inline int run(orvex_conn *conn, Exchange &exchange) {
  for (Wait wait = exchange.step(conn); wait != Wait::done; wait = exchange.step(conn)) {
    if (!kanet::wait_ready(&conn->net, wait)) {
      time_out(conn);
      return -1;
    }
  }
  return exchange.result();
}

}  // namespace libclient

#endif  // LIBCLIENT_CONNECTION_H
