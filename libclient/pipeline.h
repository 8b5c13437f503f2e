// The statements a handle sent with orvex_start_query whose replies have not been
// taken, oldest first, and what reading each reply needs to know. The calls that send
// statements and take their replies without waiting (orvex_start_query and the rest
// of the "Non-blocking calls" of orvex.h) are built on it. Not exported.
#ifndef LIBCLIENT_PIPELINE_H
#define LIBCLIENT_PIPELINE_H

#include "orvex.h"

namespace libclient {

// One statement sent without waiting for its reply.
struct PendingStatement {
  uint64 serial;      // its place in the order of sending, counted from 0
  uint8 reply_seq;    // sequence number of its reply's first packet (1 unless the
                      // statement went out in several chunks)
  uint8 reply_block;  // compressed channel: the number its reply's first block carries
  bool rows;          // its result set is being taken row by row
};

// A queue of PendingStatement in a ring that grows by doubling (ka_realloc).
// Invariants: count <= capacity, capacity is 0 or a power of two, items[(head + i) &
// (capacity - 1)] is the i-th oldest; every statement whose serial is below
// sent_serial has gone out whole, so its reply can come.
struct Pipeline {
  PendingStatement *items = nullptr;
  uint32 capacity = 0;
  uint32 head = 0;
  uint32 count = 0;
  uint64 next_serial = 0;  // serial of the next statement sent
  uint64 sent_serial = 0;  // the statements before it have gone out whole
};

// A new empty pipeline; null when out of memory (reported through the allocator).
Pipeline *new_pipeline();
// Frees the pipeline and everything in it; null is ignored.
void free_pipeline(Pipeline *pipeline);

// Appends a statement; false when out of memory (the queue is unchanged).
bool push_statement(Pipeline *pipeline, const PendingStatement &statement);
// The oldest statement, or null when none is outstanding.
PendingStatement *oldest_statement(Pipeline *pipeline);
// The i-th oldest statement (i < count).
const PendingStatement &statement_at(const Pipeline *pipeline, uint32 i);
// Removes the oldest statement (there must be one).
void pop_statement(Pipeline *pipeline);

// The statements outstanding on `conn`: those queued, less the oldest when its rows
// were taken row by row and the stream has ended since (it is removed by the next
// non-blocking call). 0 for a null pipeline.
unsigned pipeline_outstanding(const Pipeline *pipeline, const orvex_conn *conn);

}  // namespace libclient

#endif  // LIBCLIENT_PIPELINE_H
