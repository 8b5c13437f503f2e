// The current error number: the calling thread's record in orvexclient_r, the
// exported global ka_errno in orvexclient.
#include "kasys/current_error.h"

#include "ka_error.h"

#ifndef ORVEX_THREAD_SAFE
int ka_errno = 0;
#endif

namespace kasys {

#ifdef ORVEX_THREAD_SAFE

int current_errno() {
  thread_var *record = _ka_thread_var();
  return record != nullptr ? record->error_number : 0;
}

void set_current_errno(int error) {
  // A thread without a record has nowhere to keep the number; dropping it is
  // better than crashing inside a failure path.
  if (thread_var *record = _ka_thread_var(); record != nullptr) record->error_number = error;
}

#else

int current_errno() { return ka_errno; }

void set_current_errno(int error) { ka_errno = error; }

#endif

}  // namespace kasys
