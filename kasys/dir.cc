// Directory listings and file status with the flag-word conventions of the file
// layer.
//
// A listing reads the whole directory into one record: the entries in a growable
// array, their names (and on request their status) in a memory pool, so that
// ka_dirend frees everything at once. Directory reading is serialised through
// THR_LOCK_open; the status of the entries is fetched after the lock is released,
// so that the reports of entries that vanished meanwhile never run under it.

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "ka_containers.h"
#include "ka_error.h"
#include "ka_files.h"
#include "ka_memory.h"
#include "ka_string.h"
#include "kasys/current_error.h"
#include "kasys/locks.h"

namespace kasys {
namespace {

constexpr ka_flags kReportBits = KA_FAIL_EXIT | KA_REPORT_ERROR;
constexpr uint kPreallocatedEntries = 1024;
constexpr uint kEntriesPerGrowth = 8192;
constexpr uint kPoolBlockSize = 32768;
// Room for a directory name and one entry's name after it.
constexpr size_t kEntryPathSize = KA_NAME_BUFFER_SIZE + 256;

// Reads every name of the open directory into the listing; 0, or the error number.
int ReadEntries(DIR *dir, ka_dir_list *list) {
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) return errno;  // 0 at the end of the directory
    file_entry item;
    item.name = strdup_root(&list->pool, entry->d_name);
    item.status = nullptr;
    if (item.name == nullptr || insert_dynamic(&list->array, &item)) return ENOMEM;
  }
}

// Fills every entry's status record; a failing stat leaves it zeroed (and is
// reported per kaflags). 0, or the error number when a record cannot be had.
int StatEntries(const char *dir_name, ka_dir_list *list, ka_flags kaflags) {
  file_entry *entries = reinterpret_cast<file_entry *>(list->array.items);
  char path[kEntryPathSize];
  char *name_start = strmov(path, dir_name);  // at most 511 characters
  const unsigned room = static_cast<unsigned>(path + sizeof(path) - 1 - name_start);
  for (uint i = 0; i < list->array.count; i++) {
    struct stat *status = static_cast<struct stat *>(alloc_root(&list->pool, sizeof(struct stat)));
    if (status == nullptr) return ENOMEM;
    memset(status, 0, sizeof(*status));
    strmake(name_start, entries[i].name, room);
    if (ka_stat(path, status, kaflags) == nullptr) memset(status, 0, sizeof(*status));
    entries[i].status = status;
  }
  return 0;
}

void FreeListing(ka_dir_list *list, bool array_ready) {
  if (array_ready) delete_dynamic(&list->array);
  free_root(&list->pool, 0);
  ka_no_flags_free(list);
}

}  // namespace
}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

char *directory_file_name(char *to, const char *path) {
  if (path == nullptr || path[0] == '\0') path = ".";
  char *end = strmake(to, path, KA_NAME_BUFFER_SIZE - 2);
  if (end[-1] != '/') {
    end[0] = '/';
    end[1] = '\0';
  }
  return to;
}

ka_dir_list *ka_dir(const char *path, ka_flags kaflags) {
  char dir_name[KA_NAME_BUFFER_SIZE];
  int cause = 0;
  ka_dir_list *list = nullptr;
  if (path == nullptr) path = "";
  if (strlen(path) > KA_NAME_BUFFER_SIZE - 2) {
    cause = ENAMETOOLONG;  // opening a cut name could list another directory
  } else {
    directory_file_name(dir_name, path);
    list = static_cast<ka_dir_list *>(ka_malloc(sizeof(ka_dir_list), kaflags));
    if (list == nullptr) cause = ENOMEM;
  }
  if (list != nullptr) {
    init_alloc_root(&list->pool, kPoolBlockSize, kPoolBlockSize);
    if (init_dynamic_array(&list->array, sizeof(file_entry), kPreallocatedEntries, kEntriesPerGrowth)) {
      FreeListing(list, false);
      list = nullptr;
      cause = ENOMEM;
    }
  }
  if (list != nullptr) {
    lock_guard guard(global_lock::open);
    DIR *dir = opendir(dir_name);
    if (dir == nullptr) {
      cause = errno;
    } else {
      cause = ReadEntries(dir, list);
      closedir(dir);
    }
  }
  if (list != nullptr && cause == 0 && (kaflags & KA_WANT_STAT))
    cause = StatEntries(dir_name, list, kaflags);
  if (cause != 0) {
    if (list != nullptr) FreeListing(list, true);
    set_current_errno(cause);
    if (kaflags & kReportBits) ka_error(KA_ERR_READ_DIR, KA_MSG_ERROR, path, cause);
    return nullptr;
  }
  list->entries = reinterpret_cast<file_entry *>(list->array.items);
  list->count = list->array.count;
  if (!(kaflags & KA_DONT_SORT)) {
    std::sort(list->entries, list->entries + list->count,
              [](const file_entry &a, const file_entry &b) { return strcmp(a.name, b.name) < 0; });
  }
  return list;
}

void ka_dirend(ka_dir_list *list) {
  if (list == nullptr) return;
  FreeListing(list, true);
}

struct stat *ka_stat(const char *path, struct stat *stat_area, ka_flags kaflags) {
  const bool allocated = stat_area == nullptr;
  int cause;
  if (allocated) stat_area = static_cast<struct stat *>(ka_malloc(sizeof(struct stat), kaflags));
  if (stat_area == nullptr) {
    cause = ENOMEM;
  } else {
    if (stat(path, stat_area) == 0) return stat_area;
    cause = errno;
    if (allocated) ka_no_flags_free(stat_area);
  }
  set_current_errno(cause);
  if (kaflags & kReportBits) ka_error(KA_ERR_STAT, KA_MSG_ERROR, path, cause);
  return nullptr;
}

int ka_fstat(int fd, struct stat *stat_area, ka_flags) {
  int result = fstat(fd, stat_area);
  if (result != 0) set_current_errno(errno);
  return result;
}
