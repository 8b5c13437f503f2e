// Connecting and running statements; see session.h.
#include "tools/orvex/session.h"

#include <chrono>
#include <vector>

namespace orvex_cli {
namespace {

// The rows of a result from the library, stored (readable again) or streamed.
class ResultRows : public RowSource {
 public:
  // Only borrows the result: Session::run frees it after the last row has been written.
  explicit ResultRows(orvex_result* result, bool streamed) : result_(result), streamed_(streamed) {}

  // The values are views of the library's row, not copies, so the writers finish with one row
  // before they ask for the next. A null row means either the end or a broken stream; Session::run
  // tells these apart through orvex_errno.
  bool next(std::vector<Value>& values) override {
    orvex_row row = orvex_fetch_row(result_);
    if (row == nullptr) return false;
    const uint32 count = orvex_num_fields(result_);
    const uint32* lengths = orvex_fetch_lengths(result_);
    // Resets every entry, so a value from the row before cannot show through where this row has a
    // null.
    values.assign(count, std::nullopt);
    for (uint32 i = 0; i < count; ++i)
      if (row[i] != nullptr) values[i] = std::string_view(row[i], lengths[i]);
    return true;
  }

  // Refusing here is what makes table_widths fall back on declared widths for streamed results.
  bool rewind() override {
    if (streamed_) return false;
    orvex_data_seek(result_, 0);
    return true;
  }

 private:
  orvex_result* result_;
  bool streamed_;
};

std::vector<Column> columns_of(orvex_result* result) {
  std::vector<Column> columns;
  const orvex_field* fields = orvex_fetch_fields(result);
  for (uint32 i = 0; i < orvex_num_fields(result); ++i) {
    Column c;
    // A std::string must not be assigned a null pointer, so a missing name becomes empty.
    c.name = fields[i].name != nullptr ? fields[i].name : "";
    c.numeric = (fields[i].flags & FLAG_NUMERIC) != 0;
    c.declared_width = fields[i].length;
    columns.push_back(std::move(c));
  }
  return columns;
}

// The steady clock keeps the times right when the system clock is changed during a statement.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A connection that failed is kept until here too, since print_error reads the error from it.
Session::~Session() { orvex_close(conn_); }

bool Session::connect(Settings& s) {
  conn_ = orvex_init(nullptr);
  if (conn_ == nullptr) {
    // There is no connection to take an error from yet, so this uses report and not print_error.
    report("out of memory");
    return false;
  }
  if (s.connect_timeout != 0) orvex_options(conn_, OPT_CONNECT_TIMEOUT, &s.connect_timeout);
  if (s.compress) orvex_options(conn_, OPT_COMPRESS, nullptr);
  const uint32 local_files = s.local_infile ? 1 : 0;
  // Set whether on or off, so the result does not hang on the library's default.
  orvex_options(conn_, OPT_LOCAL_FILES, &local_files);
  if (s.init_command != nullptr) orvex_options(conn_, OPT_INIT_COMMAND, s.init_command);
  if (s.charset_name != nullptr) orvex_options(conn_, OPT_CHARSET_NAME, s.charset_name);
  if (s.charset_dir != nullptr) orvex_options(conn_, OPT_CHARSET_DIR, s.charset_dir);
  // These settings have no option code; the options block is the documented place.
  conn_->options.max_allowed_packet = s.max_allowed_packet;
  conn_->options.probe_replication = s.replication_probe;
  conn_->options.parse_queries = s.parse_queries;

  // Without a password option the library may still take one from ORVEX_PWD.
  const char* password = s.password_given ? s.password.c_str() : nullptr;
  // The options above must be in place before this call, which makes the connection with them.
  const bool connected = orvex_real_connect(conn_, s.host, s.user, password, s.database, s.port,
                                            s.socket, s.client_flag) != nullptr;
  // password points into this storage, so it can be wiped only after the connect call; this
  // happens on success and on failure alike.
  s.password.wipe();
  if (!connected) print_error();
  return connected;
}

bool Session::run(const std::string& statement, bool vertical) {
  const auto start = std::chrono::steady_clock::now();
  // The length is passed along, so a statement may contain NUL bytes.
  if (orvex_real_query(conn_, statement.data(), static_cast<uint32>(statement.size())) != 0) {
    print_error();
    return false;
  }
  // No columns means the statement gave a status reply rather than rows. Without summaries nothing
  // is printed for it.
  if (orvex_field_count(conn_) == 0) {
    if (output_.summaries)
      std::fprintf(out_, "%s\n%s",
                   status_summary(orvex_affected_rows(conn_), orvex_insert_id(conn_),
                                  orvex_info(conn_), seconds_since(start))
                       .c_str(),
                   output_.blank_line ? "\n" : "");
    return flushed();
  }
  orvex_result* result = output_.quick ? orvex_use_result(conn_) : orvex_store_result(conn_);
  // The reply announced columns, so a missing result here is a failure and not an empty set.
  if (result == nullptr) {
    print_error();
    return false;
  }
  ResultRows rows(result, output_.quick);
  const uint64_t count = write_result(out_, vertical ? Format::vertical : output_.format,
                                      columns_of(result), rows, output_.column_names);
  // A stream that ended early left its error in the connection.
  const bool complete = !output_.quick || orvex_errno(conn_) == 0;
  orvex_free_result(result);
  // Rows that came before the break have already been printed; only the summary is left out.
  if (!complete) {
    print_error();
    return false;
  }
  // The time is taken after the rows were written, so it covers fetching and printing as well as
  // the query.
  if (output_.summaries)
    std::fprintf(out_, "%s\n%s", result_summary(count, seconds_since(start)).c_str(),
                 output_.blank_line ? "\n" : "");
  return flushed();
}

bool Session::flushed() {
  // ferror also catches a write that failed earlier, when the final flush has nothing left to
  // complain about.
  if (std::fflush(out_) == 0 && !std::ferror(out_)) return true;
  // Later calls still return false, but the message appears once.
  if (!output_failed_) report("could not write the output");
  output_failed_ = true;
  return false;
}

void Session::report(const char* message) {
  // Flushing the results first keeps them ahead of the error when both streams go to the same
  // place.
  std::fflush(out_);
  std::fprintf(err_, "ERROR: %s\n", message);
  std::fflush(err_);
}

void Session::print_error() {
  std::fflush(out_);
  std::fprintf(err_, "ERROR %u: %s\n", orvex_errno(conn_), orvex_error(conn_));
  std::fflush(err_);
}

}  // namespace orvex_cli
