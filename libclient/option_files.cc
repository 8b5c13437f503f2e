// Reading connection options from option files at connect time.
#include "libclient/client_internal.h"

namespace libclient {

// The option-file reader (load_defaults over groups "client" and `group`, then the
// key table of connection options) is not part of this build yet: the options block
// is left as the application set it.
void read_option_files(orvex_conn_options *, const char *, const char *) {}

}  // namespace libclient
