// File names and paths: splitting, composing and normalising names, "~" expansion,
// the working-directory cache and symbolic links.
//
// Every name built here fits a KA_NAME_BUFFER_SIZE buffer (511 characters and the
// terminator) whatever the length of the input: longer results are cut, and
// substitutions that would not fit are skipped. Work is done in local buffers, so a
// destination may be the same buffer as the source.

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ka_error.h"
#include "ka_files.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "ka_string.h"
#include "kasys/current_error.h"

char curr_dir[KA_NAME_BUFFER_SIZE];
char wild_many = '*';
char wild_one = '?';
char wild_prefix = '\0';

namespace kasys {
namespace {

constexpr size_t kMaxName = KA_NAME_BUFFER_SIZE - 1;  // characters in a name
constexpr size_t kMaxDirectory = KA_NAME_BUFFER_SIZE - 2;  // before a '/' is added
constexpr size_t kMaxBaseName = 255;

bool EndsDirectory(char c) { return c == '/' || c == ':'; }

// Copies at most max characters of from into to and terminates it; to and from may
// overlap. Returns the length copied.
size_t CopyName(char *to, const char *from, size_t max) {
  size_t length = strnlen(from, max);
  memmove(to, from, length);
  to[length] = '\0';
  return length;
}

// Appends from to the name in to (of length length) as far as it fits in max
// characters. Returns the new length.
size_t AppendName(char *to, size_t length, const char *from, size_t max) {
  if (length >= max) return length;
  return length + CopyName(to + length, from, max - length);
}

// Appends '/' to a non-empty name that does not end a directory, when it fits.
size_t EndWithSlash(char *name, size_t length) {
  if (length != 0 && !EndsDirectory(name[length - 1]) && length < kMaxName) {
    name[length++] = '/';
    name[length] = '\0';
  }
  return length;
}

// Length of text without one trailing '/'.
size_t WithoutTrailingSlash(const char *text) {
  size_t length = strnlen(text, kMaxName);
  if (length != 0 && text[length - 1] == '/') length--;
  return length;
}

// True when the directory of a "~/" name is absolute; a home directory that itself
// begins with "~" does not count, so the test cannot recurse.
bool HomeIsAbsolute() {
  return home_dir != nullptr && (home_dir[0] == '/' || strchr(home_dir, ':') != nullptr);
}

// The home directory of user (name_length characters), looked up in the password
// database with the re-entrant call, into home (KA_NAME_BUFFER_SIZE bytes). False when
// the user is unknown or the directory does not fit.
bool UserHome(const char *user, size_t name_length, char *home) {
  char name[KA_NAME_BUFFER_SIZE];
  CopyName(name, user, name_length < kMaxName ? name_length : kMaxName);
  char storage[16384];
  struct passwd entry;
  struct passwd *found = nullptr;
  if (getpwnam_r(name, &entry, storage, sizeof(storage), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return false;
  if (strlen(found->pw_dir) > kMaxName) return false;
  CopyName(home, found->pw_dir, kMaxName);
  return true;
}

// Replaces a leading "~" or "~user" of the directory name in buff (of length
// length) by the home directory, when it is known and the result fits. Returns the
// new length.
size_t ExpandHome(char *buff, size_t length) {
  if (buff[0] != '~') return length;
  char home[KA_NAME_BUFFER_SIZE];
  const char *rest;
  if (buff[1] == '/') {
    if (home_dir == nullptr || home_dir[0] == '\0') return length;
    CopyName(home, home_dir, kMaxName);
    rest = buff + 1;
  } else {
    const char *user_end = strchr(buff + 1, '/');
    if (user_end == nullptr) user_end = buff + length;
    if (!UserHome(buff + 1, static_cast<size_t>(user_end - (buff + 1)), home)) return length;
    rest = user_end;
  }
  size_t home_length = strlen(home);
  // The rest begins with '/' (or is empty): do not double the home's own '/'.
  if (home_length != 0 && home[home_length - 1] == '/' && rest[0] == '/') home_length--;
  size_t rest_length = strlen(rest);
  if (home_length + rest_length > kMaxName) return length;
  char expanded[KA_NAME_BUFFER_SIZE];
  memcpy(expanded, home, home_length);
  memcpy(expanded + home_length, rest, rest_length + 1);
  return CopyName(buff, expanded, kMaxName);
}

// Replaces the home directory at the start of name (of length length) by "~" when a
// '/' follows it. Returns the new length.
size_t HomeToTilde(char *name, size_t length) {
  if (home_dir == nullptr) return length;
  size_t h = WithoutTrailingSlash(home_dir);
  if (h > 1 && h < length && memcmp(name, home_dir, h) == 0 && name[h] == '/') {
    name[0] = '~';
    memmove(name + 1, name + h, length - h + 1);
    length -= h - 1;
  }
  return length;
}

// Searches the directories of "PATH" for progname; on success to holds the
// directory followed by '/'.
bool FindInPath(char *to, const char *progname) {
  const char *path = getenv("PATH");
  if (path == nullptr) return false;
  size_t name_length = strlen(progname);
  while (*path != '\0') {
    const char *end = strchr(path, ':');
    if (end == nullptr) end = path + strlen(path);
    size_t dir_length = static_cast<size_t>(end - path);
    if (dir_length != 0 && dir_length + 1 + name_length <= kMaxName) {
      char candidate[KA_NAME_BUFFER_SIZE];
      memcpy(candidate, path, dir_length);
      candidate[dir_length] = '/';
      memcpy(candidate + dir_length + 1, progname, name_length + 1);
      if (access(candidate, F_OK) == 0) {
        candidate[dir_length + 1] = '\0';
        CopyName(to, candidate, kMaxName);
        return true;
      }
    }
    path = *end == ':' ? end + 1 : end;
  }
  return false;
}

// Puts the current directory in front of a relative name in to, when it can be
// learned and the result fits.
void PrefixCurrentDirectory(char *to) {
  if (test_if_hard_path(to) || ka_getwd(curr_dir, KA_NAME_BUFFER_SIZE, 0) != 0) return;
  size_t dir_length = strlen(curr_dir);
  size_t length = strlen(to);
  if (dir_length + length > kMaxName) return;
  memmove(to + dir_length, to, length + 1);
  memcpy(to, curr_dir, dir_length);
}

}  // namespace
}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

unsigned int dirname_length(const char *name) {
  const char *last = nullptr;
  for (const char *p = name; *p != '\0'; p++)
    if (EndsDirectory(*p)) last = p;
  return last != nullptr ? static_cast<unsigned int>(last - name + 1) : 0;
}

unsigned int dirname_part(char *to, const char *name) {
  unsigned int length = dirname_length(name);
  convert_dirname(to, name, name + length);
  return length;
}

char *convert_dirname(char *to, const char *from, const char *from_end) {
  size_t limit = kMaxDirectory;
  if (from_end != nullptr && static_cast<size_t>(from_end - from) < limit)
    limit = static_cast<size_t>(from_end - from);
  size_t length = CopyName(to, from, limit);
  if (length != 0 && !EndsDirectory(to[length - 1])) {
    to[length++] = '/';
    to[length] = '\0';
  }
  return to + length;
}

char *fn_ext(const char *name) {
  const char *file = name + dirname_length(name);
  const char *dot = strchr(file, '.');
  return const_cast<char *>(dot != nullptr ? dot : file + strlen(file));
}

unsigned int strlength(const char *str) {
  size_t length = strlen(str);
  while (length != 0 && str[length - 1] == ' ') length--;
  return static_cast<unsigned int>(length);
}

char *intern_filename(char *to, const char *from) {
  char buff[KA_NAME_BUFFER_SIZE];
  unsigned int dir_length = dirname_part(buff, from);
  size_t length = strlen(buff);
  AppendName(buff, length, from + dir_length, kMaxName);
  strmov(to, buff);
  return to;
}

unsigned int system_filename(char *to, const char *from) {
  return static_cast<unsigned int>(CopyName(to, from, kMaxName));
}

void to_unix_path(char *) {}

int test_if_hard_path(const char *name) {
  if (name[0] == '/') return 1;
  if (strchr(name, ':') != nullptr) return 1;
  if (name[0] == '~' && name[1] == '/') return HomeIsAbsolute() ? 1 : 0;
  return 0;
}

unsigned int cleanup_dirname(char *to, const char *from) {
  // The work buffer has a little room past the name limit for the "/.." that a kept
  // parent step writes back; the result is cut to the limit at the end. Every index
  // below stays inside the buffer: length counts the characters kept so far.
  constexpr long kLimit = static_cast<long>(kMaxName);
  char buff[KA_NAME_BUFFER_SIZE + 8];
  const char *colon = strrchr(from, ':');
  long start = colon != nullptr ? static_cast<long>(colon - from + 1) : 0;
  if (start > kLimit) start = kLimit;
  memcpy(buff, from, static_cast<size_t>(start));
  const char *src = from + start;
  long length = start;
  for (; *src != '\0' && length < kLimit; src++) {
    long pos = length++;  // where this character goes
    buff[pos] = *src;
    if (*src != '/') continue;
    long before = pos - start;  // characters since the start
    if (before > 3 && memcmp(buff + pos - 3, "/..", 3) == 0) {
      // A parent step: c is the last character of the component before the "/..".
      long c = pos - 4;
      bool component_start = c == start || buff[c - 1] == '/';
      if (component_start && (buff[c] == '~' || buff[c] == '.')) {
        const char *replacement = nullptr;
        // The component is the single character c: "~" or ".".
        if (buff[c] == '~') {
          if (home_dir != nullptr && home_dir[0] != '\0') replacement = home_dir;
        } else if (ka_getwd(curr_dir, KA_NAME_BUFFER_SIZE, 0) == 0) {
          replacement = curr_dir;
        }
        if (replacement == nullptr) continue;  // "~/.." or "./.." stays as it is
        // The buffer becomes the home or current directory; the step applies to its
        // last component.
        long replacement_length = static_cast<long>(WithoutTrailingSlash(replacement));
        if (replacement_length > kLimit) replacement_length = kLimit;
        memcpy(buff, replacement, static_cast<size_t>(replacement_length));
        start = 0;
        if (replacement_length == 0) {  // the root: its parent is itself
          buff[0] = '/';
          length = 1;
          continue;
        }
        c = replacement_length - 1;
        pos = replacement_length + 3;  // where the "/.." would end
        memcpy(buff + replacement_length, "/..", 3);
        buff[pos] = '/';
        length = pos + 1;
      }
      // The previous component is buff[first, c]; it goes with the "/..", unless it
      // begins with '~' or is itself "..".
      long first = c + 1;
      while (first > start && buff[first - 1] != '/') first--;
      long component_length = c + 1 - first;
      bool keep = (component_length > 0 && buff[first] == '~') ||
                  (component_length == 2 && buff[first] == '.' && buff[first + 1] == '.');
      if (keep) continue;  // the kept "/.." and its '/' stay
      length = first;      // the '/' before the component stays (or nothing, at the start)
    } else if (before == 2 && buff[start] == '.' && buff[start + 1] == '.') {
      start = pos;  // leading ".." components are never removed
    } else if (before > 0 && buff[pos - 1] == '/') {
      length = pos;  // doubled '/'
    } else if (before > 1 && buff[pos - 1] == '.' && buff[pos - 2] == '/') {
      length = pos - 1;  // "/./"
    } else if (before > 1 && buff[pos - 1] == '~' && buff[pos - 2] == '/') {
      // A "~" component in the middle: everything before it goes.
      buff[0] = '~';
      buff[1] = '/';
      start = 0;
      length = 2;
    }
  }
  if (length > kLimit) length = kLimit;
  buff[length] = '\0';
  strmov(to, buff);
  return static_cast<unsigned int>(length);
}

void pack_dirname(char *to, const char *from) {
  intern_filename(to, from);
  size_t length = strlen(to);
  const char *colon = strrchr(to, ':');
  size_t prefix = colon != nullptr ? static_cast<size_t>(colon - to + 1) : 0;
  char cwd[KA_NAME_BUFFER_SIZE];
  bool have_cwd = ka_getwd(cwd, sizeof(cwd), 0) == 0;
  if (have_cwd) {
    size_t cwd_length = strlen(cwd);
    bool same_device = prefix == 0 || (prefix == cwd_length && memcmp(to, cwd, prefix) == 0);
    bool relative = to[prefix] != '/' && to[prefix] != '\0';
    if (same_device && relative && cwd_length + (length - prefix) <= kMaxName) {
      memmove(to + cwd_length, to + prefix, length - prefix + 1);
      memcpy(to, cwd, cwd_length);
    }
  }
  length = cleanup_dirname(to, to);
  if (length == 0) return;
  length = HomeToTilde(to, length);
  if (!have_cwd) return;
  size_t cwd_length = HomeToTilde(cwd, strlen(cwd));
  if (cwd_length != 0 && length >= cwd_length && memcmp(to, cwd, cwd_length) == 0) {
    if (length > cwd_length)
      memmove(to, to + cwd_length, length - cwd_length + 1);
    else
      strmov(to, "./");
  }
}

unsigned int unpack_dirname(char *to, const char *from) {
  char buff[KA_NAME_BUFFER_SIZE];
  intern_filename(buff, from);
  size_t length = EndWithSlash(buff, strlen(buff));
  length = cleanup_dirname(buff, buff);
  ExpandHome(buff, length);
  return system_filename(to, buff);
}

char *unpack_filename(char *to, const char *from) {
  char buff[KA_NAME_BUFFER_SIZE];
  unsigned int dir_length = dirname_part(buff, from);
  size_t length = unpack_dirname(buff, buff);
  const char *file = from + dir_length;
  size_t file_length = strlen(file);
  if (length + file_length > kMaxName) {
    system_filename(to, from);
    return to;
  }
  memcpy(buff + length, file, file_length + 1);
  strmov(to, buff);
  return to;
}

char *fn_format(char *to, const char *name, const char *dir, const char *extension,
                unsigned int flags) {
  if (dir == nullptr) dir = "";
  if (extension == nullptr) extension = "";
  char dev[KA_NAME_BUFFER_SIZE];
  size_t name_dir_length = dirname_part(dev, name);
  const char *file = name + name_dir_length;
  if (name_dir_length == 0 || (flags & FN_REPLACE_DIR)) {
    convert_dirname(dev, dir, nullptr);
  } else if ((flags & FN_RELATIVE_DIR) && !test_if_hard_path(dev)) {
    char relative[KA_NAME_BUFFER_SIZE];
    strmov(relative, dev);
    // The given directory gets its '/' so that the two parts do not run together.
    size_t length = static_cast<size_t>(convert_dirname(dev, dir, nullptr) - dev);
    AppendName(dev, length, relative, kMaxName);
  }
  if (flags & FN_PACK_DIR) pack_dirname(dev, dev);
  if (flags & FN_UNPACK_DIR) unpack_dirname(dev, dev);

  size_t base_length;
  const char *dot = strchr(file, '.');
  if (dot == nullptr) {
    base_length = strlength(file);
  } else if (flags & FN_REPLACE_EXT) {
    base_length = static_cast<size_t>(dot - file);
  } else {
    base_length = strlength(file);
    extension = "";
  }

  size_t dev_length = strlen(dev);
  size_t ext_length = strlen(extension);
  char result[KA_NAME_BUFFER_SIZE];
  if (dev_length + base_length + ext_length > kMaxName || base_length > kMaxBaseName) {
    if (flags & FN_SAFE_LENGTH) return nullptr;
    size_t length = strlength(name);
    if (length > kMaxName) length = kMaxName;
    memcpy(result, name, length);
    result[length] = '\0';
  } else {
    memcpy(result, dev, dev_length);
    memcpy(result + dev_length, file, base_length);
    memcpy(result + dev_length + base_length, extension, ext_length + 1);
  }
  strmov(to, result);

  if (flags & FN_REAL_PATH) {
    ka_realpath(to, to, (flags & FN_RESOLVE_LINKS) ? KA_RESOLVE_LINK : 0);
  } else if (flags & FN_RESOLVE_LINKS) {
    strmov(result, to);
    ka_readlink(to, result, 0);
  }
  return to;
}

char *ka_path(char *to, const char *progname, const char *own_pathname_part) {
  const char *underscore;
  if (progname != nullptr &&
      (dirname_part(to, progname) != 0 || FindInPath(to, progname) ||
       ((underscore = getenv("_")) != nullptr && dirname_part(to, underscore) != 0))) {
    intern_filename(to, to);
    PrefixCurrentDirectory(to);
    return to;
  }
  const char *base = getenv("KA_BASEDIR_VERSION");
  if (base == nullptr) base = getenv("KA_BASEDIR");
  if (base == nullptr) base = "/ka/";
  intern_filename(to, base);
  size_t length = strlen(to);
  if ((length == 0 || to[length - 1] != '/') && length < kMaxName) {
    to[length++] = '/';
    to[length] = '\0';
  }
  if (own_pathname_part != nullptr) AppendName(to, length, own_pathname_part, kMaxName);
  return to;
}

char *ka_load_path(char *to, const char *path, const char *own_path_prefix) {
  char buff[KA_NAME_BUFFER_SIZE];
  if ((path[0] == '~' && path[1] == '/') || test_if_hard_path(path)) {
    CopyName(buff, path, kMaxName);
  } else if ((path[0] == '.' && path[1] == '/') || is_prefix(path, "..") ||
             own_path_prefix == nullptr) {
    size_t path_length = strlen(path);
    // The name goes alone when the current directory is unknown or would not leave
    // room for it.
    if (path_length < kMaxName && ka_getwd(buff, sizeof(buff), 0) == 0 &&
        strlen(buff) + path_length <= kMaxName)
      AppendName(buff, strlen(buff), path, kMaxName);
    else
      CopyName(buff, path, kMaxName);
  } else {
    size_t length = CopyName(buff, own_path_prefix, kMaxName);
    AppendName(buff, length, path, kMaxName);
  }
  strmov(to, buff);
  return to;
}

int wild_compare(const char *str, const char *wildstr) {
  // Matches iteratively, going back only to the latest wild_many: the result is the
  // same as trying every split, without deep recursion or exponential time.
  const char *s = str;
  const char *p = wildstr;
  const char *star_pattern = nullptr;
  const char *star_str = nullptr;
  while (*s != '\0') {
    if (*p != '\0' && *p == wild_many) {
      star_pattern = ++p;
      star_str = s;
      continue;
    }
    if (*p != '\0' && *p == wild_one) {
      p++;
      s++;
      continue;
    }
    if (*p != '\0') {
      const char *literal = p;
      if (wild_prefix != '\0' && *p == wild_prefix && p[1] != '\0') literal = p + 1;
      if (*literal == *s) {
        p = literal + 1;
        s++;
        continue;
      }
    }
    if (star_pattern == nullptr) return 1;
    p = star_pattern;
    s = ++star_str;
  }
  while (*p != '\0' && *p == wild_many) p++;
  return *p == '\0' ? 0 : 1;
}

int ka_getwd(char *buf, unsigned int size, ka_flags kaflags) {
  if (size == 0) return -1;
  if (curr_dir[0] != '\0') {
    if (buf != curr_dir) CopyName(buf, curr_dir, size - 1);
    return 0;
  }
  // Room for the '/' that is added and the terminator.
  if (size < 3 || getcwd(buf, size - 2) == nullptr) {
    int cause = size < 3 ? ERANGE : errno;
    set_current_errno(cause);
    if (kaflags & KA_REPORT_ERROR) ka_error(KA_ERR_GETWD, KA_MSG_ERROR, cause);
    return -1;
  }
  size_t length = strlen(buf);
  if (length == 0 || buf[length - 1] != '/') {
    buf[length++] = '/';
    buf[length] = '\0';
  }
  if (buf != curr_dir) CopyName(curr_dir, buf, kMaxName);
  return 0;
}

int ka_setwd(const char *dir, ka_flags kaflags) {
  const char *target = (dir[0] == '\0' || (dir[0] == '/' && dir[1] == '\0')) ? "/" : dir;
  if (chdir(target) != 0) {
    int cause = errno;
    set_current_errno(cause);
    if (kaflags & KA_REPORT_ERROR) ka_error(KA_ERR_SETWD, KA_MSG_ERROR, dir, cause);
    return -1;
  }
  size_t length = strlen(dir);
  if (test_if_hard_path(dir) && length <= kMaxDirectory) {
    CopyName(curr_dir, dir, kMaxDirectory);
    if (length == 0 || curr_dir[length - 1] != '/') {
      curr_dir[length++] = '/';
      curr_dir[length] = '\0';
    }
  } else {
    // Relative (or too long to cache): learned again when next needed.
    curr_dir[0] = '\0';
  }
  return 0;
}

int ka_readlink(char *to, const char *filename, ka_flags kaflags) {
  char target[KA_NAME_BUFFER_SIZE];
  ssize_t length = readlink(filename, target, kMaxName);
  if (length < 0) {
    int cause = errno;
    if (cause == EINVAL) {
      CopyName(to, filename, kMaxName);
      return 1;
    }
    set_current_errno(cause);
    if (kaflags & KA_REPORT_ERROR) ka_error(KA_ERR_READLINK, 0, filename, cause);
    return -1;
  }
  target[length] = '\0';
  strmov(to, target);
  return 0;
}

int ka_symlink(const char *content, const char *linkname, ka_flags kaflags) {
  if (symlink(content, linkname) == 0) return 0;
  int cause = errno;
  set_current_errno(cause);
  if (kaflags & KA_REPORT_ERROR) ka_error(KA_ERR_SYMLINK, 0, linkname, content, cause);
  return -1;
}

int ka_realpath(char *to, const char *filename, ka_flags kaflags) {
  if (kaflags & KA_RESOLVE_LINK) {
    struct stat status;
    if (lstat(filename, &status) != 0 || !S_ISLNK(status.st_mode)) {
      if (to != filename) CopyName(to, filename, kMaxName);
      return 0;
    }
  }
  char resolved[PATH_MAX];
  if (realpath(filename, resolved) != nullptr) {
    CopyName(to, resolved, kMaxName);
    return 0;
  }
  int cause = errno;
  set_current_errno(cause);
  if (kaflags & KA_REPORT_ERROR) ka_error(KA_ERR_REALPATH, 0, filename, cause);
  if (to != filename) CopyName(to, filename, kMaxName);
  return -1;
}
