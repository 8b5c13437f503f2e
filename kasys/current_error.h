// The current error number as the library itself reads and writes it.
//
// In orvexclient_r it lives in the calling thread's record; a thread that never
// called ka_thread_init has none, so reads give 0 and stores are dropped rather than
// crashing. In orvexclient it is the exported global ka_errno.
#ifndef KASYS_CURRENT_ERROR_H
#define KASYS_CURRENT_ERROR_H

namespace kasys {

int current_errno();
void set_current_errno(int error);

}  // namespace kasys

#endif  // KASYS_CURRENT_ERROR_H
