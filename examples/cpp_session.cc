// A session through the C++ layer (orvex/orvex.hpp), as an application would run it.
//
// Usage: cpp_session OPTION_FILE [GROUP]
//
// The connection settings come from the option file's [client] group and, when named,
// GROUP. The program creates a table, inserts rows built with quote(), reads them back
// as a stored result and as a stream, and shows how an error arrives.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/orvex.hpp"

namespace {

// Prints a value as the command-line client does: NULL for a null value.
std::string_view shown(std::optional<std::string_view> value) { return value.value_or("NULL"); }

void print_status(std::string_view what, const orvex::Status& status) {
  std::cout << what << ": " << status.affected_rows << " rows";
  if (status.insert_id != 0) std::cout << ", insert id " << status.insert_id;
  if (!status.info.empty()) std::cout << ", " << status.info;
  std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0] << " OPTION_FILE [GROUP]\n";
    return 2;
  }
  orvex::Settings settings;
  settings.option_file = argv[1];
  if (argc == 3) settings.option_group = argv[2];

  try {
    orvex::Connection conn = orvex::Connection::connect(settings);
    std::cout << "connected: " << conn.host_info() << ", server " << conn.server_version() << '\n';

    conn.execute("drop table if exists notes");
    print_status("create", conn.execute("create table notes (id integer primary key "
                                        "auto_increment, body text, rating int)"));
    // Values go into statements only through quote(), which escapes every byte that
    // could end the literal.
    for (std::string_view body : {"plain", "it's \"quoted\"", "back\\slash"})
      print_status("insert", conn.execute("insert into notes (body) values (" +
                                          orvex::quote(body) + ")"));
    print_status("update", conn.execute("update notes set rating = 5 where id = 2"));

    // A stored result: every row in memory, iterated as often as needed.
    orvex::Result notes = conn.query("select id, body, rating from notes order by id");
    std::cout << notes.row_count() << " notes:\n";
    for (const orvex::Row& row : notes)
      std::cout << "  " << shown(row[0]) << " | " << shown(row[1]) << " | " << shown(row[2])
                << '\n';

    // A stream: one row at a time; the connection is free again once it is read.
    unsigned long long total_length = 0;
    for (const orvex::Row& row : conn.stream("select body from notes"))
      total_length += row[0] ? row[0]->size() : 0;
    std::cout << "bytes in all bodies: " << total_length << '\n';

    // A failing statement throws one Error type with the server's number and message.
    try {
      conn.query("select * from no_such_table");
    } catch (const orvex::Error& e) {
      std::cout << "expected error " << e.number() << ": " << e.message() << '\n';
    }
  } catch (const orvex::Error& e) {
    std::cerr << "error " << e.number() << ": " << e.message() << '\n';
    return 1;
  }
  return 0;
}
