// Profiling of the single-threaded build: the option 'g' opens "dbugmon.out", and
// every profiled entry writes its CPU time and stack position, every profiled
// return its CPU time.
#include <errno.h>
#include <sys/resource.h>

#include "dbug/trace_internal.h"

namespace dbug {
namespace {

constexpr char kProfileFile[] = "dbugmon.out";

// User CPU time of the process in milliseconds.
long cpu_milliseconds() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<long>(usage.ru_utime.tv_sec) * 1000 +
         static_cast<long>(usage.ru_utime.tv_usec) / 1000;
}

}  // namespace

void start_profile(trace_settings *settings, name_link *list) {
  _db_pon_ = 1;
  FILE *stream = fopen(kProfileFile, "w");
  if (stream == nullptr) {
    int error = errno;
    fprintf(output_stream(), "%s: can't open debug output stream \"%s\": ", process_name(),
            kProfileFile);
    write_error_text(output_stream(), error);
    free_list(list);
    return;
  }
  close_stream(settings->profile_stream);  // an earlier 'g' of the same push
  settings->profile_stream = stream;
  _db_pfp_ = stream;
  settings->flags |= TRACE_PROFILE;
  free_list(settings->profile_function_list);
  settings->profile_function_list = list;
}

void profile_enter(const trace_settings *settings, const trace_state *state, char **frame) {
  FILE *out = settings->profile_stream;
  if (out == nullptr) return;
  auto here = reinterpret_cast<unsigned long>(frame);
  auto previous = reinterpret_cast<unsigned long>(*frame);
  unsigned long used = previous == 0 ? 0 : previous > here ? previous - here : here - previous;
  fprintf(out, "E\t%ld\t%s\n", cpu_milliseconds(), state->function);
  fprintf(out, "S\t%lx\t%lx\t%s\n", here, used, state->function);
  fflush(out);
}

void profile_return(const trace_settings *settings, const trace_state *state) {
  FILE *out = settings->profile_stream;
  if (out == nullptr) return;
  fprintf(out, "X\t%ld\t%s\n", cpu_milliseconds(), state->function);
  fflush(out);
}

}  // namespace dbug
