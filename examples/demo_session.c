/* A session through the client library, as an application would run it.
 *
 * Usage: demo_session OPTION_FILE GROUP DATA_FILE
 *
 * The connection settings come from the option file: the socket and the account from
 * its [client] group, the database from the group named on the command line. The
 * program connects with every argument left empty, creates the database and a table,
 * inserts rows, reads them back as a stored and as a streamed result, loads DATA_FILE
 * (tab-separated lines) into the table from the client side, lists the tables and the
 * table's columns, and prints every result as a table.
 */
#include <stdio.h>
#include <string.h>

#include "orvex.h"

/* Widest column the printed tables make room for; longer values still print whole. */
#define MAX_WIDTH 40
#define MAX_COLUMNS 16

/* Prints the handle's error after what failed and returns 1. */
static int failed(orvex_conn *conn, const char *what) {
  fprintf(stderr, "%s failed: %u %s\n", what, orvex_errno(conn), orvex_error(conn));
  return 1;
}

/* Prepares a handle whose next connect reads option_file with [client] and group
   (none when group is null) and connects it with empty arguments. */
static orvex_conn *connect_from_file(const char *option_file, const char *group,
                                     int local_files) {
  orvex_conn *conn = orvex_init(NULL);
  if (conn == NULL) {
    fprintf(stderr, "orvex_init failed\n");
    return NULL;
  }
  orvex_options(conn, OPT_OPTION_FILE, option_file);
  if (group != NULL) orvex_options(conn, OPT_OPTION_GROUP, group);
  if (local_files) orvex_options(conn, OPT_LOCAL_FILES, NULL);
  if (orvex_real_connect(conn, NULL, NULL, NULL, NULL, 0, NULL, 0) == NULL) {
    failed(conn, "connect");
    orvex_close(conn);
    return NULL;
  }
  return conn;
}

/* Runs a statement that returns no rows and prints what the server reports. */
static int run(orvex_conn *conn, const char *statement) {
  printf("> %s\n", statement);
  if (orvex_query(conn, statement) != 0) return failed(conn, "statement");
  printf("  affected rows: %llu", (unsigned long long)orvex_affected_rows(conn));
  if (orvex_insert_id(conn) != 0)
    printf(", insert id: %llu", (unsigned long long)orvex_insert_id(conn));
  if (orvex_info(conn) != NULL) printf(", info: %s", orvex_info(conn));
  printf("\n");
  return 0;
}

static void print_rule(const unsigned *widths, unsigned columns) {
  for (unsigned i = 0; i < columns; i++) {
    printf("+");
    for (unsigned j = 0; j < widths[i] + 2; j++) putchar('-');
  }
  printf("+\n");
}

/* Prints one line of cells; a column whose bit is set in right_aligned (numbers) is
   aligned to the right. */
static void print_cells(const unsigned *widths, unsigned columns, char **cells,
                        const uint32 *lengths, unsigned right_aligned) {
  for (unsigned i = 0; i < columns; i++) {
    const char *text = cells[i] != NULL ? cells[i] : "NULL";
    int length = cells[i] != NULL && lengths != NULL ? (int)lengths[i] : (int)strlen(text);
    int pad = (int)widths[i] > length ? (int)widths[i] - length : 0;
    if (right_aligned & (1u << i))
      printf("| %*s%.*s ", pad, "", length, text);
    else
      printf("| %.*s%*s ", length, text, pad, "");
  }
  printf("|\n");
}

/* The columns of a result that hold numbers, as a bit set. */
static unsigned numeric_columns(orvex_result *res, unsigned columns) {
  unsigned bits = 0;
  for (unsigned i = 0; i < columns; i++)
    if (orvex_fetch_field_direct(res, i)->flags & FLAG_NUMERIC) bits |= 1u << i;
  return bits;
}

static void print_count(uint64 rows) {
  printf("%llu %s\n", (unsigned long long)rows, rows == 1 ? "row" : "rows");
}

/* Prints the header of a result: a rule, the column names, a rule. */
static void print_header(orvex_result *res, const unsigned *widths) {
  unsigned columns = orvex_num_fields(res);
  char *names[MAX_COLUMNS];
  for (unsigned i = 0; i < columns; i++) names[i] = orvex_fetch_field_direct(res, i)->name;
  print_rule(widths, columns);
  print_cells(widths, columns, names, NULL, 0);
  print_rule(widths, columns);
}

/* Column widths: the longest of the name and, for a stored result, the longest value;
   a stream knows only the declared display width, capped at MAX_WIDTH. */
static unsigned column_widths(orvex_result *res, unsigned *widths, int stored) {
  unsigned columns = orvex_num_fields(res);
  if (columns > MAX_COLUMNS) columns = MAX_COLUMNS;
  for (unsigned i = 0; i < columns; i++) {
    const orvex_field *field = orvex_fetch_field_direct(res, i);
    unsigned width = (unsigned)strlen(field->name);
    unsigned values = stored ? field->max_value_length : field->length;
    if (values > MAX_WIDTH) values = MAX_WIDTH;
    if (values > width) width = values;
    if (width < 4) width = 4; /* room for NULL */
    widths[i] = width;
  }
  return columns;
}

/* Prints the rows of a result as a table. A stored result's columns are as wide as
   their longest value; a streamed one's as wide as the server's display width. */
static void print_rows(orvex_result *res, int stored) {
  unsigned widths[MAX_COLUMNS];
  unsigned columns = column_widths(res, widths, stored);
  unsigned numbers = numeric_columns(res, columns);
  print_header(res, widths);
  orvex_row row;
  while ((row = orvex_fetch_row(res)) != NULL)
    print_cells(widths, columns, row, orvex_fetch_lengths(res), numbers);
  print_rule(widths, columns);
}

/* Prints a stored result and its row count. */
static void print_stored(orvex_result *res) {
  print_rows(res, 1);
  print_count(orvex_num_rows(res));
}

/* Runs a query and prints its rows through a stored result. */
static int select_stored(orvex_conn *conn, const char *statement) {
  printf("> %s   (stored)\n", statement);
  if (orvex_query(conn, statement) != 0) return failed(conn, "select");
  orvex_result *res = orvex_store_result(conn);
  if (res == NULL) return failed(conn, "store result");
  print_stored(res);
  orvex_free_result(res);
  return 0;
}

/* Runs a query and prints its rows one by one as they arrive. */
static int select_streamed(orvex_conn *conn, const char *statement) {
  printf("> %s   (streamed)\n", statement);
  if (orvex_query(conn, statement) != 0) return failed(conn, "select");
  orvex_result *res = orvex_use_result(conn);
  if (res == NULL) return failed(conn, "use result");
  print_rows(res, 0);
  int status = 0;
  if (orvex_errno(conn) != 0)
    status = failed(conn, "fetch");
  else
    print_count(orvex_num_rows(res));
  orvex_free_result(res);
  return status;
}

/* Prints the column descriptors of a table as a table of their own. */
static int list_fields(orvex_conn *conn, const char *table) {
  printf("> columns of %s\n", table);
  orvex_result *res = orvex_list_fields(conn, table, NULL);
  if (res == NULL) return failed(conn, "list fields");
  char *headings[] = {"name", "type", "length", "flags", "default"};
  unsigned widths[5];
  for (unsigned c = 0; c < 5; c++) widths[c] = (unsigned)strlen(headings[c]);
  char cells[MAX_COLUMNS][5][48];
  unsigned fields = orvex_num_fields(res);
  if (fields > MAX_COLUMNS) fields = MAX_COLUMNS;
  for (unsigned i = 0; i < fields; i++) {
    const orvex_field *f = orvex_fetch_field_direct(res, i);
    snprintf(cells[i][0], sizeof cells[i][0], "%s", f->name);
    snprintf(cells[i][1], sizeof cells[i][1], "%u", (unsigned)f->type);
    snprintf(cells[i][2], sizeof cells[i][2], "%u", (unsigned)f->length);
    snprintf(cells[i][3], sizeof cells[i][3], "0x%04x", (unsigned)f->flags);
    snprintf(cells[i][4], sizeof cells[i][4], "%s",
             f->default_value != NULL ? f->default_value : "NULL");
    for (unsigned c = 0; c < 5; c++) {
      unsigned w = (unsigned)strlen(cells[i][c]);
      if (w > widths[c]) widths[c] = w;
    }
  }
  print_rule(widths, 5);
  print_cells(widths, 5, headings, NULL, 0);
  print_rule(widths, 5);
  for (unsigned i = 0; i < fields; i++) {
    char *row[5] = {cells[i][0], cells[i][1], cells[i][2], cells[i][3], cells[i][4]};
    print_cells(widths, 5, row, NULL, 0x6); /* type and length are numbers */
  }
  print_rule(widths, 5);
  orvex_free_result(res);
  return 0;
}

/* Loads a client-side file into the table; its name goes into the statement as an
   escaped literal. */
static int load_file(orvex_conn *conn, const char *table, const char *file_name) {
  char quoted[2 * 256 + 1];
  char statement[1024];
  size_t length = strlen(file_name);
  if (length >= 256) {
    fprintf(stderr, "data file name too long\n");
    return 1;
  }
  orvex_real_escape_string(conn, quoted, file_name, (unsigned long)length);
  snprintf(statement, sizeof statement,
           "load data local infile '%s' into table %s (name, colour, price)", quoted, table);
  return run(conn, statement);
}

/* The session on the connection whose database the option-file group named; stops at
   the first failure. */
static int session(orvex_conn *conn, const char *data_file) {
  printf("connected as %s to database %s through %s\n", conn->user,
         conn->db != NULL ? conn->db : "(none)", orvex_get_host_info(conn));
  printf("client %s, protocol %u, character set %s\n", orvex_get_client_info(),
         orvex_get_proto_info(conn), orvex_character_set_name(conn));
  if (run(conn,
          "create table fruit (id int not null auto_increment primary key, "
          "name varchar(20) not null, colour varchar(12) default 'green', price decimal(6,2))"))
    return 1;
  if (run(conn,
          "insert into fruit (name, colour, price) values "
          "('apple', 'red', 0.45), ('banana', 'yellow', 0.25), ('kiwi', NULL, 0.60)"))
    return 1;
  if (select_stored(conn, "select id, name, colour, price from fruit")) return 1;
  if (select_streamed(conn, "select name, price from fruit where price < 0.5 order by name"))
    return 1;
  if (load_file(conn, "fruit", data_file)) return 1;
  if (select_stored(conn, "select id, name, colour, price from fruit order by id")) return 1;

  printf("> tables\n");
  orvex_result *tables = orvex_list_tables(conn, NULL);
  if (tables == NULL) return failed(conn, "list tables");
  print_stored(tables);
  orvex_free_result(tables);

  if (list_fields(conn, "fruit")) return 1;
  if (orvex_ping(conn) != 0) return failed(conn, "ping");
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s OPTION_FILE GROUP DATA_FILE\n", argv[0]);
    return 2;
  }
  const char *option_file = argv[1];
  const char *group = argv[2];
  const char *data_file = argv[3];

  /* [client] alone names no database: make the one the session's group names. */
  orvex_conn *setup = connect_from_file(option_file, NULL, 0);
  if (setup == NULL) return 1;
  printf("connected as %s through %s (server %s, thread %u)\n", setup->user,
         orvex_get_host_info(setup), orvex_get_server_info(setup),
         (unsigned)orvex_thread_id(setup));
  int status = run(setup, "create database demo");
  orvex_close(setup);

  /* The session's group adds the database; the server may ask for local files. */
  orvex_conn *conn = status == 0 ? connect_from_file(option_file, group, 1) : NULL;
  if (conn != NULL) {
    status = session(conn, data_file);
    orvex_close(conn);
    printf("closed\n");
  } else {
    status = 1;
  }
  orvex_server_end();
  return status;
}
