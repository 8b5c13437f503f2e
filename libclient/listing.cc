// Listings: databases, tables, the columns of a table, and the server's connections,
// each handed back as a result set.
#include <string.h>

#include "ka_string.h"
#include "libclient/client_internal.h"
#include "libclient/result_internal.h"

namespace {

// Listing statements are built in a buffer of this size; a pattern is copied only
// while fewer than kPatternStop characters have been written, which leaves room for
// an escape, the "%" that marks a cut pattern, the closing quote and the zero.
constexpr size_t kStatementBuffer = 255;
constexpr size_t kPatternStop = 250;
// CMD_FIELD_LIST sends at most this much of the table name and of the pattern.
constexpr unsigned kFieldListPart = 128;

// Appends " like '<wild>'" to the statement that ends at `to` in `statement`, with a
// backslash before every backslash and quote of the pattern. A pattern cut short by
// the buffer ends in "%", so it still matches everything its beginning matches.
void append_pattern(char *statement, char *to, const char *wild) {
  if (wild == nullptr || wild[0] == '\0') return;
  to = strmov(to, " like '");
  const char *stop = statement + kPatternStop;
  while (*wild != '\0' && to < stop) {
    if (*wild == '\\' || *wild == '\'') *to++ = '\\';
    *to++ = *wild++;
  }
  if (*wild != '\0') *to++ = '%';
  *to++ = '\'';
  *to = '\0';
}

orvex_result *list_matching(orvex_conn *conn, const char *statement, const char *wild) {
  char buffer[kStatementBuffer];
  append_pattern(buffer, strmov(buffer, statement), wild);
  if (orvex_query(conn, buffer) != 0) return nullptr;
  return orvex_store_result(conn);
}

}  // namespace

orvex_result *orvex_list_dbs(orvex_conn *conn, const char *wild) {
  return list_matching(conn, "show databases", wild);
}

orvex_result *orvex_list_tables(orvex_conn *conn, const char *wild) {
  return list_matching(conn, "show tables", wild);
}

orvex_result *orvex_list_fields(orvex_conn *conn, const char *table, const char *wild) {
  char data[2 * kFieldListPart + 2];
  char *end = strmake(data, table != nullptr ? table : "", kFieldListPart) + 1;
  end = strmake(end, wild != nullptr ? wild : "", kFieldListPart);
  if (simple_command(conn, CMD_FIELD_LIST, data, static_cast<uint32>(end - data), true) != 0)
    return nullptr;

  // The reply is the descriptors alone, with default values: no header, no rows.
  libclient::reset_field_pool(conn);
  auto *res = static_cast<orvex_result *>(
      ka_malloc(sizeof(orvex_result), KA_ZERO_FILL | KA_REPORT_ERROR));
  if (res == nullptr) {
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    libclient::skip_series(conn, 1);  // the descriptors nobody can take
    return nullptr;
  }
  init_alloc_root(&res->field_pool, libclient::kFieldPoolBlockSize, 0);
  res->fields = libclient::read_descriptors(conn, &res->field_pool, libclient::kAnyCount, true, 0,
                                            &res->num_fields);
  if (res->fields == nullptr) {
    ka_no_flags_free(res);
    return nullptr;
  }
  res->at_end = 1;
  return res;
}

orvex_result *orvex_list_processes(orvex_conn *conn) {
  if (simple_command(conn, CMD_PROCESS_INFO, nullptr, 0, false) != 0) return nullptr;
  libclient::reset_field_pool(conn);

  libclient::ResultSetHeader header;
  if (!libclient::decode_result_set_header(conn->net.read_pos, conn->packet_length, &header)) {
    // Not the header of a result set. After anything but a complete status reply
    // the server may still be sending or waiting, so the link starts afresh.
    if (libclient::decode_reply_kind(conn->net.read_pos, conn->packet_length) !=
        libclient::ReplyKind::status)
      libclient::end_server_link(conn);
    libclient::set_error(conn, CLIENT_ERR_MALFORMED_PACKET);
    return nullptr;
  }
  orvex_field *fields =
      libclient::read_descriptors(conn, &conn->field_pool, header.columns, false, 1, nullptr);
  if (fields == nullptr) return nullptr;
  libclient::enter_result_pending(conn, fields, header.columns);
  return libclient::store_result_of(conn);
}
