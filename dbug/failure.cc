// The trace's own failure paths: memory it cannot do without, and error texts.
#include <stdlib.h>
#include <string.h>

#include "dbug/trace_internal.h"
#include "ka_memory.h"

namespace dbug {

void abort_out_of_memory() {
  fprintf(stderr, "%s: debugger aborting because %s\n", process_name(), "out of memory");
  exit(1);
}

void *allocate(size_t size) {
  if (size > UINT32_MAX) abort_out_of_memory();
  void *block = ka_malloc(static_cast<uint>(size), KA_ZERO_FILL);
  if (block == nullptr) abort_out_of_memory();
  return block;
}

void write_error_text(FILE *stream, int error) { fprintf(stream, "%s\n", strerror(error)); }

}  // namespace dbug
