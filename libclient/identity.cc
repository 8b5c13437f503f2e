// The two commands that change who and where the connection is: the current
// database and the authenticated user.
#include <string.h>

#include "kasys/secret.h"
#include "libclient/client_internal.h"
#include "libclient/handshake.h"
#include "net/codec.h"

namespace {

// Longest user name and database name sent: the same limits as at connect.
using libclient::kMaxDbSent;
using libclient::kMaxUserSent;
// The change-user data is built in a buffer of this size; with the limits above and
// a challenge of at most 8 characters it always fits.
constexpr size_t kChangeUserBuffer = 512;
static_assert(kMaxUserSent + 1 + (sizeof(orvex_conn::challenge) - 1) + 1 + kMaxDbSent <=
              kChangeUserBuffer);

}  // namespace

int orvex_select_db(orvex_conn *conn, const char *db) {
  if (db == nullptr) db = "";
  int result = simple_command(conn, CMD_SELECT_DB, db, static_cast<uint32>(strlen(db)), false);
  if (result != 0) return result;
  libclient::replace_text(&conn->db, db);
  return 0;
}

int orvex_change_user(orvex_conn *conn, const char *user, const char *passwd, const char *db) {
  if (user == nullptr) user = "";
  if (passwd == nullptr) passwd = "";

  // Copies first: once the server accepted the new user, the handle must be able to
  // record it.
  char *new_user = ka_strdup(user, KA_REPORT_ERROR);
  char *new_password = ka_strdup(passwd, KA_REPORT_ERROR);
  char *new_db = db != nullptr ? ka_strdup(db, KA_REPORT_ERROR) : nullptr;
  if (new_user == nullptr || new_password == nullptr || (db != nullptr && new_db == nullptr)) {
    ka_no_flags_free(new_user);
    kasys::free_secret_text(new_password);
    ka_no_flags_free(new_db);
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return 1;
  }

  char data[kChangeUserBuffer];
  char *end = kanet::copy_bounded(data, user, kMaxUserSent);
  *end++ = '\0';
  end = scramble(end, conn->challenge, passwd, conn->protocol_version == 9) + 1;
  end = kanet::copy_bounded(end, db != nullptr ? db : "", kMaxDbSent);

  if (simple_command(conn, CMD_CHANGE_USER, data, static_cast<uint32>(end - data), false) != 0) {
    ka_no_flags_free(new_user);
    kasys::free_secret_text(new_password);
    ka_no_flags_free(new_db);
    return 1;
  }
  ka_no_flags_free(conn->user);
  kasys::free_secret_text(conn->password);
  ka_no_flags_free(conn->db);
  conn->user = new_user;
  conn->password = new_password;
  conn->db = new_db;
  return 0;
}
