// Whether a reply lies whole in the input at hand; see reply_scan.h.
#include "libclient/reply_scan.h"

#include "libclient/reply_decoder.h"

namespace libclient {
namespace {

using kanet::Frame;
using kanet::InputCursor;
using kanet::PacketView;

enum class Next { packet, need_more, malformed };

Next next_packet(InputCursor *cursor, PacketView *view) {
  if (cursor->next(view)) return Next::packet;
  return cursor->status() == Frame::need_more ? Next::need_more : Next::malformed;
}

// An error reply, or an empty packet (which the reader takes for a lost link): either
// ends the reply wherever it comes.
bool ends_reply(const PacketView &view) {
  return view.payload == 0 || view.head[0] == kErrorMarker;
}

ReplyStart kind_of(const PacketView &view) {
  if (ends_reply(view)) return ReplyStart::outcome;
  // A length-coded number takes at most 9 bytes, all of which the view holds.
  const size_t length = view.payload < 9 ? view.payload : 9;
  switch (decode_reply_kind(view.head, length)) {
    case ReplyKind::local_file: return ReplyStart::local_file;
    case ReplyKind::result_set: return ReplyStart::result_set;
    case ReplyKind::status:
    case ReplyKind::malformed: break;
  }
  return ReplyStart::outcome;
}

enum class Walk { whole, need_more };

// Walks a series of descriptors or rows up to its end marker; a packet that ends the
// reply or is malformed ends the walk as well (the reader stops there too).
Walk walk_series(InputCursor *cursor, bool *reply_over) {
  PacketView view;
  for (;;) {
    switch (next_packet(cursor, &view)) {
      case Next::need_more: return Walk::need_more;
      case Next::malformed:
        *reply_over = true;
        return Walk::whole;
      case Next::packet: break;
    }
    if (is_end_marker(view.head, view.payload)) return Walk::whole;
    if (ends_reply(view)) {
      *reply_over = true;
      return Walk::whole;
    }
  }
}

// Walks one reply from the cursor's next packet: all of it, or with `head_only` only
// a result set's header and descriptors. *malformed is set when the walk stopped at a
// packet that is not whole and never will be (so nothing after it can be told).
Walk walk_reply(InputCursor *cursor, bool head_only, bool *malformed) {
  PacketView view;
  switch (next_packet(cursor, &view)) {
    case Next::need_more: return Walk::need_more;
    case Next::malformed:
      *malformed = true;
      return Walk::whole;
    case Next::packet: break;
  }
  if (kind_of(view) != ReplyStart::result_set) return Walk::whole;
  bool over = false;
  if (walk_series(cursor, &over) == Walk::need_more) return Walk::need_more;
  if (over || head_only) {
    *malformed = over && cursor->status() != Frame::complete;
    return Walk::whole;
  }
  if (walk_series(cursor, &over) == Walk::need_more) return Walk::need_more;
  *malformed = over && cursor->status() != Frame::complete;
  return Walk::whole;
}

}  // namespace

ReplyStart reply_start(const net_channel *net, uint8 seq_nr) {
  InputCursor cursor(net, seq_nr);
  PacketView view;
  switch (next_packet(&cursor, &view)) {
    case Next::need_more: return ReplyStart::unknown;
    case Next::malformed: return ReplyStart::outcome;
    case Next::packet: break;
  }
  return kind_of(view);
}

bool reply_at_hand(const net_channel *net, uint8 seq_nr) {
  InputCursor cursor(net, seq_nr);
  bool malformed = false;
  return walk_reply(&cursor, false, &malformed) == Walk::whole;
}

bool result_head_at_hand(const net_channel *net, uint8 seq_nr) {
  InputCursor cursor(net, seq_nr);
  bool malformed = false;
  return walk_reply(&cursor, true, &malformed) == Walk::whole;
}

bool packet_whole(const net_channel *net, uint8 seq_nr) {
  InputCursor cursor(net, seq_nr);
  PacketView view;
  return next_packet(&cursor, &view) != Next::need_more;
}

uint32 replies_at_hand(const net_channel *net, uint32 limit) {
  InputCursor cursor(net, 0);
  uint32 count = 0;
  bool malformed = false;
  while (count < limit && walk_reply(&cursor, false, &malformed) == Walk::whole && !malformed)
    ++count;
  return count;
}

}  // namespace libclient
