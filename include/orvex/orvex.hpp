// A header-only C++17 layer over the Orvex client API (orvex.h).
//
//   orvex::Settings settings;
//   settings.unix_socket = "/tmp/orvex.sock";
//   settings.user = "alice";
//   settings.password = "secret";
//   settings.database = "test";
//   orvex::Connection conn = orvex::Connection::connect(settings);
//   conn.execute("insert into people (name) values (" + orvex::quote(name) + ")");
//   for (const orvex::Row& row : conn.query("select id, name from people"))
//     std::cout << row[0].value_or("NULL") << ' ' << row[1].value_or("NULL") << '\n';
//
// A Connection owns one handle and closes it when it goes; it moves but does not copy.
// A statement gives a Status (affected rows, insert id, information text) or a result
// set: a Result holds every row in memory, a Stream reads one row at a time from the
// connection. Both are iterated with range-for; a Row gives each value as
// std::optional<std::string_view> of its exact length, so values may hold any byte.
//
// Errors: every operation has a try_ form that returns an Expected holding either the
// value or an Error (number and message, as orvex_errno and orvex_error give them).
// When exceptions are enabled, the forms without try_ throw that Error instead; code
// built with -fno-exceptions has only the try_ forms. Only std::bad_alloc escapes a
// try_ form.
//
// Nothing here is compiled into the libraries. The layer follows the C API's rule: a
// Connection and its results are used by one thread at a time.
#ifndef ORVEX_ORVEX_HPP
#define ORVEX_ORVEX_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvex.h"

// 1 when the layer may throw: the compiler has exceptions on and the application did
// not define ORVEX_NO_EXCEPTIONS.
#if !defined(ORVEX_NO_EXCEPTIONS) && (defined(__cpp_exceptions) || defined(__EXCEPTIONS))
#define ORVEX_HPP_EXCEPTIONS 1
#else
#define ORVEX_HPP_EXCEPTIONS 0
#endif

namespace orvex {

// The two builds of this header differ in what they do on an error, so they live in
// different inline namespaces: a program may mix translation units compiled with and
// without exceptions without one build's inline functions replacing the other's.
#if ORVEX_HPP_EXCEPTIONS
inline namespace v1_exceptions {
#else
inline namespace v1_no_exceptions {
#endif

// An error of the library or the server: its number (2000..2999 for the client's own,
// see client_errors; the server's number otherwise) and its message.
class Error : public std::exception {
 public:
  // An error with this number and message.
  Error(unsigned number, std::string message) : number_(number), message_(std::move(message)) {}

  // The error number.
  unsigned number() const noexcept { return number_; }
  // The message.
  const std::string& message() const noexcept { return message_; }
  // The message, for std::exception.
  const char* what() const noexcept override { return message_.c_str(); }

  // The error a C handle holds now (orvex_errno, orvex_error).
  static Error of(orvex_conn* conn) { return Error(orvex_errno(conn), orvex_error(conn)); }
  // A client error 2000..2027 with the text of client_errors.
  static Error client(unsigned number) {
    const bool known = number >= CLIENT_ERR_FIRST && number <= CLIENT_ERR_LAST;
    return Error(number, known ? client_errors[number - CLIENT_ERR_FIRST] : "");
  }

 private:
  unsigned number_;
  std::string message_;
};

namespace detail {

// Ends the program when a value is taken from an Expected that holds an error and the
// Error cannot be thrown.
[[noreturn]] inline void fail_without_exceptions(const Error& error) {
  std::fprintf(stderr, "orvex: unchecked error %u: %s\n", error.number(), error.message().c_str());
  std::abort();
}

[[noreturn]] inline void raise(const Error& error) {
#if ORVEX_HPP_EXCEPTIONS
  throw error;
#else
  fail_without_exceptions(error);
#endif
}

}  // namespace detail

// Either a value of type T or the Error that prevented it.
template <class T>
class [[nodiscard]] Expected {
 public:
  // Holds a value.
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Holds an error.
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  // True when a value is held.
  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The value; with an error held, throws it (or, without exceptions, ends the program).
  T& value() & {
    if (!has_value()) detail::raise(error());
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    if (!has_value()) detail::raise(error());
    return *std::get_if<0>(&state_);
  }
  T&& value() && { return std::move(value()); }

  // The value; only when has_value().
  T& operator*() & noexcept { return *std::get_if<0>(&state_); }
  const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
  T&& operator*() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  T* operator->() noexcept { return std::get_if<0>(&state_); }
  const T* operator->() const noexcept { return std::get_if<0>(&state_); }

  // The error; only when !has_value().
  const Error& error() const noexcept { return *std::get_if<1>(&state_); }

 private:
  std::variant<T, Error> state_;
};

// Success, or the Error of a failure.
template <>
class [[nodiscard]] Expected<void> {
 public:
  // Success.
  Expected() = default;
  // A failure.
  Expected(Error error) : error_(std::move(error)) {}

  // True on success.
  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  // Throws the error held (or, without exceptions, ends the program); nothing on success.
  void value() const {
    if (error_) detail::raise(*error_);
  }
  // The error; only when !has_value().
  const Error& error() const noexcept { return *error_; }

 private:
  std::optional<Error> error_;
};

// What a statement without a result set reports.
struct Status {
  std::uint64_t affected_rows = 0;  // rows changed (or found: CAP_FOUND_ROWS)
  std::uint64_t insert_id = 0;      // the row id the statement generated, else 0
  std::string info;                 // the server's information text, empty when none
};

// Escapes bytes so that they can stand between quotes in a statement: NUL, line feed,
// carriage return, control-Z, both quotes and backslash become a backslash pair;
// every other byte is kept.
inline std::string escape(std::string_view bytes) {
  std::string out(2 * bytes.size() + 1, '\0');
  out.resize(orvex_escape_string(out.data(), bytes.empty() ? "" : bytes.data(), bytes.size()));
  return out;
}

// escape() between single quotes: a string literal that holds exactly `bytes`.
inline std::string quote(std::string_view bytes) { return "'" + escape(bytes) + "'"; }

// How to connect. Empty texts and zero numbers leave the choice to the option files
// read at connect time and then to the library's defaults.
struct Settings {
  std::string host;         // "localhost" or empty: the Unix socket when a path is known,
                            // else TCP/IP; any other name or address: TCP/IP
  unsigned port = 0;        // TCP port; 0: the default (3306)
  std::string unix_socket;  // socket path; empty: the default socket
  std::string user;         // empty: the login name
  std::optional<std::string> password;  // none: the option files, then ORVEX_PWD
  std::string database;     // selected after login; empty: none
  unsigned connect_timeout = 0;  // seconds for the connect and the greeting; 0: none
  bool compress = false;    // use the compressed protocol when the server offers it
  bool local_files = false; // let the server ask for local files (LOAD DATA LOCAL
                            // INFILE); false leaves it to the option files (off)
  std::string init_command; // statement run after every connect
  std::string option_group; // also read this group of the option files
  std::string option_file;  // read this option file instead of ka.cnf
  std::string charset_name; // character set; empty: the server's
  std::string charset_dir;  // directory of the character-set files
  unsigned client_flags = 0; // further CAP_* flags

  // Copies and moves take the password along.
  Settings() = default;
  Settings(const Settings&) = default;
  Settings(Settings&&) = default;
  Settings& operator=(const Settings&) = default;
  Settings& operator=(Settings&&) = default;
  // Overwrites the password before its memory is released.
  ~Settings() {
    if (password) {
      volatile char* p = password->data();
      for (std::size_t i = 0; i < password->size(); ++i) p[i] = 0;
    }
  }
};

// One row of a result set: a value per column, null or the exact bytes of the value.
// A Row shows the row the iteration is at. The values of a Result's row stay valid as
// long as the Result; those of a Stream's row only until the next row is fetched.
class Row {
 public:
  // A value: std::nullopt for null, else its bytes.
  using value_type = std::optional<std::string_view>;

  // Number of values (the result's columns).
  std::size_t size() const noexcept { return count_; }
  // Value i (i < size()): std::nullopt for a null value, else its bytes.
  value_type operator[](std::size_t i) const noexcept {
    if (values_[i] == nullptr) return std::nullopt;
    return std::string_view(values_[i], lengths_[i]);
  }

  // The values in column order.
  class const_iterator {
   public:
    // What the standard library asks of an iterator.
    using iterator_category = std::input_iterator_tag;
    using value_type = Row::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    // At value i of row.
    const_iterator(const Row* row, std::size_t i) noexcept : row_(row), i_(i) {}
    // The value, the next one, and comparison by position.
    value_type operator*() const noexcept { return (*row_)[i_]; }
    const_iterator& operator++() noexcept { ++i_; return *this; }
    const_iterator operator++(int) noexcept { const_iterator old = *this; ++i_; return old; }
    bool operator==(const const_iterator& o) const noexcept { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const noexcept { return i_ != o.i_; }

   private:
    const Row* row_;
    std::size_t i_;
  };
  // The first value and the end of the values.
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, count_); }

 private:
  friend class RowSet;
  orvex_row values_ = nullptr;
  const uint32* lengths_ = nullptr;
  std::size_t count_ = 0;
};

// What Result and Stream share: the owned C result, its columns, the status of a
// statement without rows, and iteration over the rows.
class RowSet {
 public:
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  // True when the statement produced a result set; false for a status reply.
  bool has_result_set() const noexcept { return res_ != nullptr; }
  // The status reply of a statement without a result set.
  const Status& status() const noexcept { return status_; }

  // Number of columns.
  std::size_t column_count() const noexcept { return res_ != nullptr ? res_->num_fields : 0; }
  // Descriptor of column i (i < column_count()).
  const orvex_field& column(std::size_t i) const noexcept { return res_->fields[i]; }
  // The position of the first column called `name` (exact match), if any.
  std::optional<std::size_t> column_index(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < column_count(); ++i) {
      if (name == res_->fields[i].name) return i;
    }
    return std::nullopt;
  }

  // Walks the rows: a Result from its first row each time, a Stream onwards from the
  // next unread row. An input iterator; the row it shows changes as it advances.
  class iterator {
   public:
    // What the standard library asks of an iterator.
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;

    // The end of the rows.
    iterator() noexcept = default;
    // The current row.
    const Row& operator*() const noexcept { return set_->row_; }
    const Row* operator->() const noexcept { return &set_->row_; }
    // Fetches the next row. A stream that fails part-way throws its Error (without
    // exceptions it ends here and the Stream's error() tells why).
    iterator& operator++() {
      if (!set_->fetch()) set_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const noexcept { return set_ == o.set_; }
    bool operator!=(const iterator& o) const noexcept { return set_ != o.set_; }

   private:
    friend class RowSet;
    explicit iterator(RowSet* set) noexcept : set_(set) {}
    RowSet* set_ = nullptr;
  };
  // The first row to read (see iterator), and the end of the rows.
  iterator begin() {
    if (res_ != nullptr && res_->stored != nullptr) orvex_data_seek(res_, 0);
    return fetch() ? iterator(this) : iterator();
  }
  iterator end() noexcept { return iterator(); }

  // The C result, for the calls this layer does not wrap; null for a status reply.
  orvex_result* handle() noexcept { return res_; }

 protected:
  // No rows; the rows of res (owned from now on) or, with res null, a status; moves.
  RowSet() noexcept = default;
  RowSet(orvex_result* res, Status status) noexcept : res_(res), status_(std::move(status)) {}
  RowSet(RowSet&& o) noexcept
      : res_(std::exchange(o.res_, nullptr)), status_(std::move(o.status_)) {}
  RowSet& operator=(RowSet&& o) noexcept {
    if (this != &o) {
      orvex_free_result(res_);
      res_ = std::exchange(o.res_, nullptr);
      status_ = std::move(o.status_);
    }
    return *this;
  }
  virtual ~RowSet() { orvex_free_result(res_); }

  // The next row into row_; false at the end. A Stream adds its error check.
  virtual bool fetch() {
    if (res_ == nullptr) return false;
    orvex_row values = orvex_fetch_row(res_);
    if (values == nullptr) return false;
    row_.values_ = values;
    row_.lengths_ = orvex_fetch_lengths(res_);
    row_.count_ = res_->num_fields;
    return true;
  }

  orvex_result* res_ = nullptr;  // the C result, owned; null for a status reply
  Status status_;                // the status of a statement without rows
  Row row_;                      // the row fetched last
};

// A result set held whole in memory (orvex_store_result). It does not depend on its
// connection: it may outlive it, and the connection takes other statements at once.
class Result : public RowSet {
 public:
  // No rows; the rows of a stored res (owned from now on) or, with res null, a
  // status; moves.
  Result() noexcept = default;
  Result(orvex_result* res, Status status) noexcept : RowSet(res, std::move(status)) {}
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  // Number of rows.
  std::uint64_t row_count() const noexcept { return res_ != nullptr ? orvex_num_rows(res_) : 0; }
  bool empty() const noexcept { return row_count() == 0; }
};

class Connection;

// A result set read row by row from the connection (orvex_use_result): memory for one
// row at a time, but the connection takes no other statement until the stream has
// been read to its end or destroyed (destroying it reads and drops the rest). Closing
// the connection first cuts the stream off: it yields no more rows and error() says
// so.
class Stream : public RowSet {
 public:
  // No rows; moves, which keep the connection's link to the stream.
  Stream() noexcept = default;
  Stream(Stream&& o) noexcept : RowSet(std::move(o)) { take_link(o); }
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      unlink();
      RowSet::operator=(std::move(o));
      take_link(o);
    }
    return *this;
  }
  ~Stream() override { unlink(); }

  // Rows fetched so far.
  std::uint64_t rows_fetched() const noexcept { return res_ != nullptr ? orvex_num_rows(res_) : 0; }
  // Why the rows ended early (a lost connection, a malformed row, the connection closed),
  // or null when they did not.
  const Error* error() const noexcept { return error_ ? &*error_ : nullptr; }

 private:
  friend class Connection;
  Stream(orvex_result* res, Status status, Connection* owner, orvex_conn* carrier) noexcept
      : RowSet(res, std::move(status)), owner_(owner), carrier_(carrier) {
    if (owner_ != nullptr) link_to_owner();
  }

  bool fetch() override;
  // Called by the connection before it closes.
  void cut_off() noexcept;
  void unlink() noexcept;
  void take_link(Stream& o) noexcept;
  void link_to_owner() noexcept;

  Connection* owner_ = nullptr;   // the connection that streams to us, while it does
  orvex_conn* carrier_ = nullptr; // the handle the rows come from (holds their error)
  std::optional<Error> error_;
};

// Sets up the calling thread for the library and releases it at the end of the scope:
// put one at the top of every thread's function that uses the library (its end must
// come after the thread's last call). The library itself is set up once, by the main
// thread before it starts others (its first connect, or orvex_server_init); before
// that ok() is false. With orvexclient it does nothing.
class ThreadScope {
 public:
  ThreadScope() noexcept : ok_(orvex_thread_init() == 0) {}
  ~ThreadScope() { orvex_thread_end(); }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  // False when the thread's set-up failed (out of memory).
  bool ok() const noexcept { return ok_; }

 private:
  bool ok_;
};

// One connection to a server, closed when the object goes. Move-only; a moved-from or
// default-constructed Connection holds no handle and every operation on it fails with
// CLIENT_ERR_SERVER_GONE.
class Connection {
 public:
  // No connection; moves, which take the handle (and its stream) along.
  Connection() noexcept = default;
  Connection(Connection&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), stream_(std::exchange(o.stream_, nullptr)) {
    if (stream_ != nullptr) stream_->owner_ = this;
  }
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      conn_ = std::exchange(o.conn_, nullptr);
      stream_ = std::exchange(o.stream_, nullptr);
      if (stream_ != nullptr) stream_->owner_ = this;
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Connects and logs in as `settings` say.
  static Expected<Connection> try_connect(const Settings& settings) {
    orvex_conn* conn = orvex_init(nullptr);
    if (conn == nullptr) return Error::client(CLIENT_ERR_OUT_OF_MEMORY);
    apply_options(conn, settings);
    const char* password = settings.password ? settings.password->c_str() : nullptr;
    if (orvex_real_connect(conn, text_or_null(settings.host), text_or_null(settings.user), password,
                           text_or_null(settings.database), settings.port,
                           text_or_null(settings.unix_socket), settings.client_flags) == nullptr) {
      Error error = Error::of(conn);
      orvex_close(conn);
      return error;
    }
    Connection connection;
    connection.conn_ = conn;
    return Expected<Connection>(std::move(connection));
  }

  // Runs a statement and reports its status. Rows of a result set it produces are read
  // and dropped; affected_rows then counts them.
  Expected<Status> try_execute(std::string_view sql) {
    if (Expected<void> sent = send(sql); !sent) return sent.error();
    orvex_conn* c = conn_->last_used_conn;
    if (orvex_field_count(conn_) == 0) return status_of(c);
    orvex_result* res = orvex_use_result(conn_);
    if (res == nullptr) return carried_error();
    std::uint64_t rows = 0;
    while (orvex_fetch_row(res) != nullptr) ++rows;
    orvex_free_result(res);
    if (orvex_errno(c) != 0) return Error::of(c);
    Status status;
    status.affected_rows = rows;
    return status;
  }

  // Runs a statement and reads its whole result set into memory; for a statement
  // without one, a Result without a result set that carries the status.
  Expected<Result> try_query(std::string_view sql) {
    if (Expected<void> sent = send(sql); !sent) return sent.error();
    if (orvex_field_count(conn_) == 0) return Result(nullptr, status_of(conn_->last_used_conn));
    orvex_result* res = orvex_store_result(conn_);
    if (res == nullptr) return carried_error();
    return Result(res, Status{});
  }

  // Runs a statement and starts streaming its result set (see Stream); for a statement
  // without one, a Stream without a result set that carries the status.
  Expected<Stream> try_stream(std::string_view sql) {
    if (Expected<void> sent = send(sql); !sent) return sent.error();
    orvex_conn* c = conn_->last_used_conn;
    if (orvex_field_count(conn_) == 0) return Stream(nullptr, status_of(c), nullptr, nullptr);
    orvex_result* res = orvex_use_result(conn_);
    if (res == nullptr) return carried_error();
    return Stream(res, Status{}, this, c);
  }

  // Makes `database` the current database.
  Expected<void> try_select_db(const std::string& database) {
    if (conn_ == nullptr) return Error::client(CLIENT_ERR_SERVER_GONE);
    if (orvex_select_db(conn_, database.c_str()) != 0) return Error::of(conn_);
    return {};
  }

  // Checks that the server answers; reconnects first when the link was lost.
  Expected<void> try_ping() {
    if (conn_ == nullptr) return Error::client(CLIENT_ERR_SERVER_GONE);
    if (orvex_ping(conn_) != 0) return Error::of(conn_);
    return {};
  }

#if ORVEX_HPP_EXCEPTIONS
  // The throwing forms of the calls above: they return the value or throw its Error.
  static Connection connect(const Settings& settings) { return try_connect(settings).value(); }
  Status execute(std::string_view sql) { return try_execute(sql).value(); }
  Result query(std::string_view sql) { return try_query(sql).value(); }
  Stream stream(std::string_view sql) { return try_stream(sql).value(); }
  void select_db(const std::string& database) { try_select_db(database).value(); }
  void ping() { try_ping().value(); }
#endif

  // escape() by the connection's character set.
  std::string escape(std::string_view bytes) const {
    std::string out(2 * bytes.size() + 1, '\0');
    out.resize(orvex_real_escape_string(conn_, out.data(), bytes.empty() ? "" : bytes.data(),
                                        bytes.size()));
    return out;
  }

  // True while the object holds a handle (it may still have lost its link).
  bool is_open() const noexcept { return conn_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  // The server's version text.
  std::string_view server_version() const noexcept {
    return conn_ != nullptr ? orvex_get_server_info(conn_) : "";
  }
  // "Localhost via UNIX socket" or "<host> via TCP/IP".
  std::string_view host_info() const noexcept {
    return conn_ != nullptr ? orvex_get_host_info(conn_) : "";
  }
  // The server's number for this connection.
  std::uint32_t thread_id() const noexcept { return conn_ != nullptr ? orvex_thread_id(conn_) : 0; }
  // The C handle, for the calls this layer does not wrap (routing, listings, ...).
  orvex_conn* handle() noexcept { return conn_; }

  // Closes the connection now (the destructor does it otherwise); a Stream still
  // reading from it is cut off.
  void close() noexcept {
    if (stream_ != nullptr) stream_->cut_off();
    stream_ = nullptr;
    orvex_close(conn_);
    conn_ = nullptr;
  }

 private:
  friend class Stream;

  static const char* text_or_null(const std::string& text) noexcept {
    return text.empty() ? nullptr : text.c_str();
  }

  static void apply_options(orvex_conn* conn, const Settings& s) {
    if (s.connect_timeout != 0) {
      const uint32 seconds = s.connect_timeout;
      orvex_options(conn, OPT_CONNECT_TIMEOUT, &seconds);
    }
    if (s.compress) orvex_options(conn, OPT_COMPRESS, nullptr);
    if (s.local_files) orvex_options(conn, OPT_LOCAL_FILES, nullptr);
    const std::pair<unsigned, const std::string*> texts[] = {
        {OPT_INIT_COMMAND, &s.init_command}, {OPT_OPTION_FILE, &s.option_file},
        {OPT_OPTION_GROUP, &s.option_group}, {OPT_CHARSET_DIR, &s.charset_dir},
        {OPT_CHARSET_NAME, &s.charset_name}};
    for (const auto& [option, text] : texts) {
      if (!text->empty()) orvex_options(conn, option, text->c_str());
    }
  }

  static Status status_of(orvex_conn* c) {
    Status status;
    status.affected_rows = c->affected_rows;
    status.insert_id = c->insert_id;
    if (c->info != nullptr) status.info = c->info;
    return status;
  }

  // Sends a statement and reads its outcome. The C call takes a 32-bit length and
  // reads 0 as "up to the first NUL", so longer and empty texts are handled here.
  Expected<void> send(std::string_view sql) {
    if (conn_ == nullptr) return Error::client(CLIENT_ERR_SERVER_GONE);
    if (sql.size() > std::numeric_limits<uint32>::max())
      return Error::client(CLIENT_ERR_PACKET_TOO_LARGE);
    const char* text = sql.empty() ? "" : sql.data();
    if (orvex_real_query(conn_, text, static_cast<uint32>(sql.size())) != 0) return carried_error();
    return {};
  }

  // The error of the statement just tried: it lies in the connection that carried it
  // (the handle itself unless the handle routes statements), else in the handle or its
  // master.
  Error carried_error() const {
    for (orvex_conn* c : {conn_->last_used_conn, conn_, conn_->master_conn}) {
      if (c != nullptr && orvex_errno(c) != 0) return Error::of(c);
    }
    return Error::client(CLIENT_ERR_UNKNOWN);
  }

  orvex_conn* conn_ = nullptr;  // heap record from orvex_init, so moves keep it in place
  Stream* stream_ = nullptr;    // the stream reading from this connection, if any
};

inline bool Stream::fetch() {
  if (RowSet::fetch()) return true;
  if (res_ != nullptr && carrier_ != nullptr) {
    // The library ends a stream on its end marker and on an error alike; only the
    // connection's error number tells them apart.
    if (orvex_errno(carrier_) != 0 && !error_) error_ = Error::of(carrier_);
    unlink();
  }
#if ORVEX_HPP_EXCEPTIONS
  if (error_) throw *error_;
#endif
  return false;
}

inline void Stream::cut_off() noexcept {
  if (res_ != nullptr && !res_->at_end) {
    // The same state the library leaves at the end of a stream, so that freeing the
    // result later reads nothing from the connection that is about to go.
    res_->at_end = 1;
    res_->conn = nullptr;
    res_->fetched_row = nullptr;
    error_ = Error::client(CLIENT_ERR_SERVER_LOST);
  }
  owner_ = nullptr;
  carrier_ = nullptr;
}

inline void Stream::unlink() noexcept {
  if (owner_ != nullptr && owner_->stream_ == this) owner_->stream_ = nullptr;
  owner_ = nullptr;
  carrier_ = nullptr;
}

inline void Stream::take_link(Stream& o) noexcept {
  owner_ = std::exchange(o.owner_, nullptr);
  carrier_ = std::exchange(o.carrier_, nullptr);
  error_ = std::move(o.error_);
  if (owner_ != nullptr) link_to_owner();
}

inline void Stream::link_to_owner() noexcept { owner_->stream_ = this; }

}  // inline namespace
}  // namespace orvex

#endif  // ORVEX_ORVEX_HPP
