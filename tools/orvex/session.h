// One connection to the server and the running of statements on it: each statement's
// outcome (rows, or the status reply) goes to standard output in the chosen format,
// its error to standard error as "ERROR <number>: <message>".
#ifndef TOOLS_ORVEX_SESSION_H
#define TOOLS_ORVEX_SESSION_H

#include <cstdio>
#include <string>

#include "orvex.h"
#include "tools/orvex/formats.h"
#include "tools/orvex/settings.h"

namespace orvex_cli {

struct OutputSettings {
  Format format = Format::batch;
  bool column_names = true;
  bool quick = false;      // stream rows instead of storing them
  bool summaries = false;  // row counts, affected rows and times after each outcome
  bool blank_line = false; // an empty line after each summary (interactive)
};

class Session {
 public:
  Session(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects with settings (the password is wiped from settings afterwards). False
  // with the error printed when the connection could not be made.
  bool connect(Settings& settings);
  // Runs one statement and prints its outcome; false (error printed) when it failed.
  // vertical overrides the format for this statement.
  bool run(const std::string& statement, bool vertical);
  // Prints an error of the client program itself in the same form as server errors.
  void report(const char* message);

  // Writing to the output failed (a closed pipe, a full disk): nothing more can be shown.
  bool output_failed() const { return output_failed_; }
  OutputSettings& output() { return output_; }
  orvex_conn* connection() { return conn_; }

 private:
  void print_error();
  // Flushes the output; false (reported once) when writing it failed.
  bool flushed();

  std::FILE* out_;
  std::FILE* err_;
  orvex_conn* conn_ = nullptr;
  OutputSettings output_;
  bool output_failed_ = false;
};

}  // namespace orvex_cli

#endif  // TOOLS_ORVEX_SESSION_H
