// Character-set lookups that take the definition directory as an argument, for
// callers (a connection's options) whose directory is their own setting rather than
// the process-wide charsets_dir.
#ifndef KASYS_CHARSET_LOOKUP_H
#define KASYS_CHARSET_LOOKUP_H

#include "ka_charset.h"

namespace kasys {

// The set with that exact name, as get_charset_by_name finds it, except that a set
// not yet loaded is looked up in the "Index" of dir and read from dir's table file.
// dir null: charsets_dir, or the default directory. Null when no set is found; with
// KA_REPORT_ERROR in flags that is reported with the path of dir's index. Safe to
// call from several threads with different directories at once.
charset_info *charset_by_name_in(const char *dir, const char *name, ka_flags flags);

}  // namespace kasys

#endif  // KASYS_CHARSET_LOOKUP_H
