// Telling, from the input a channel holds, whether a reply (or the part of one a
// caller is about to read) has arrived whole, so that the ordinary reading code can
// take it without waiting. Nothing is consumed and no socket is touched. Not exported.
//
// A packet that is malformed (a wrong sequence number, over the size limit) or a reply
// of no known kind counts as whole: the ordinary reading code then meets it at once
// and reports it, instead of the caller waiting for bytes that will never make sense.
#ifndef LIBCLIENT_REPLY_SCAN_H
#define LIBCLIENT_REPLY_SCAN_H

#include "orvex.h"
#include "net/nonblocking.h"

namespace libclient {

// What the first packet of a reply says it is.
enum class ReplyStart {
  unknown,     // not at hand yet
  outcome,     // a status reply, an error reply, or something malformed: one packet
  local_file,  // a request for a local file
  result_set,  // the header of a result set
};

// The kind of the reply whose first packet carries sequence number `seq_nr` and is the
// next one the reader hands out.
ReplyStart reply_start(const net_channel *net, uint8 seq_nr);

// True when the whole reply that starts with the reader's next packet (sequence number
// `seq_nr`) lies in the input at hand: one packet for a status or error reply; for a
// result set its header, the descriptors up to their end marker and the rows up to
// the end marker or an error reply; a local-file request as soon as it is at hand.
bool reply_at_hand(const net_channel *net, uint8 seq_nr);

// True when a result set's header and its descriptors up to their end marker (or any
// other reply whole, as reply_at_hand) are at hand: what taking a result row by row
// reads first.
bool result_head_at_hand(const net_channel *net, uint8 seq_nr);

// True when the reader's next packet (sequence number `seq_nr`), a row or the end of
// the rows, is at hand.
bool packet_whole(const net_channel *net, uint8 seq_nr);

// Counts how many replies lie whole one after another in the input at hand, at most
// `limit`, for a compressed channel (whose packets carry no sequence number that is
// checked). Used to tell which reply the next compressed block belongs to.
uint32 replies_at_hand(const net_channel *net, uint32 limit);

}  // namespace libclient

#endif  // LIBCLIENT_REPLY_SCAN_H
