// Escaping bytes for string literals, the growable-buffer form, and removing escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libclient/escape_avx2.h"
#include "libclient/escape_portable.h"
#include "orvex.h"

namespace {

// The mapping every escaping operation must follow, written out independently.
std::string reference_escape(const std::string &in) {
  std::string out;
  for (unsigned char c : in) {
    switch (c) {
      case 0: out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 26: out += "\\Z"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default: out += static_cast<char>(c);
    }
  }
  return out;
}

// Escapes with orvex_escape_string into a buffer of exactly 2 * length + 1 bytes
// followed by guard bytes, and checks the return value, the NUL and the guard. The
// input lies in a block of its exact size, so that the sanitizer build catches a
// read past it.
std::string escape(const std::string &in) {
  const size_t room = 2 * in.size() + 1;
  std::vector<char> buf(room + 16, '#');
  const std::vector<char> input(in.begin(), in.end());
  unsigned long n = orvex_escape_string(buf.data(), input.data(), in.size());
  EXPECT_LE(n, 2 * in.size());
  EXPECT_EQ(buf[n], '\0');
  for (size_t i = room; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << "wrote past the room";
  return std::string(buf.data(), n);
}

TEST(Escape, EachByteMapsAsDocumented) {
  struct Case {
    std::string in;
    std::string out;
  } table[] = {
      {std::string("\0", 1), "\\0"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\x1a", "\\Z"},
      {"\"", "\\\""},
      {"'", "\\'"},
      {"\\", "\\\\"},
      // Not escaped: tab, backspace, the pattern characters, high bytes.
      {"\t", "\t"},
      {"\b", "\b"},
      {"%", "%"},
      {"_", "_"},
      {"\xe9", "\xe9"},
      {"\xff", "\xff"},
      {"\x80", "\x80"},
      {std::string("a\0'\\", 4), std::string("a\\0\\'\\\\", 7)},
      {"", ""},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(testing::PrintToString(tc.in));
    EXPECT_EQ(escape(tc.in), tc.out);
    char buf[32];
    unsigned long n = orvex_real_escape_string(nullptr, buf, tc.in.data(), tc.in.size());
    EXPECT_EQ(std::string(buf, n), tc.out);
    EXPECT_EQ(buf[n], '\0');
  }
}

// Every byte value, and random mixes whose special bytes fall at every position of
// plain runs of every length, against the reference mapping.
TEST(Escape, AgreesWithTheMappingOnAllBytesAndMixes) {
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  EXPECT_EQ(escape(all), reference_escape(all));
  EXPECT_EQ(escape(all).size(), 256u + 7u);

  const char specials[] = {'\0', '\n', '\r', '\x1a', '"', '\'', '\\'};
  // Each escaped byte at each place of plain text that is handled in two 64-byte
  // blocks, one 16-byte vector and single bytes.
  for (char special : specials) {
    for (size_t at = 0; at < 150; at++) {
      std::string in(150, 'q');
      in[at] = special;
      SCOPED_TRACE(testing::Message() << "byte " << int(special) << " at " << at);
      EXPECT_EQ(escape(in), reference_escape(in));
    }
  }

  std::mt19937 gen(7);
  for (int percent : {0, 1, 10, 50, 100}) {
    for (size_t length : {1u, 7u, 8u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u}) {
      std::string in;
      for (size_t i = 0; i < length; i++) {
        if (static_cast<int>(gen() % 100) < percent)
          in += specials[gen() % sizeof specials];
        else
          in += static_cast<char>(gen());
      }
      SCOPED_TRACE(testing::Message() << percent << "% special, " << length << " bytes");
      EXPECT_EQ(escape(in), reference_escape(in));
    }
  }
}

// Random inputs of every length up to a few wide blocks, drawn from the escaped bytes,
// plain bytes that resemble them (controls, and bytes sharing a half with an escaped
// one) and other text, so that both kinds fall at every place of 8-, 16-, 32- and
// 64-byte blocks and of the tail behind them.
struct Mix {
  int escaped_percent;
  int resembling_percent;
};
const Mix kMixes[] = {{0, 0}, {0, 30}, {3, 3}, {10, 10}, {30, 0}, {50, 50}, {100, 0}};

// `length` random bytes of the mix, drawn from the escaped bytes, plain bytes that
// resemble them (controls, and bytes sharing a half with an escaped one) and other text.
std::string random_input(std::mt19937 &gen, const Mix &mix, size_t length) {
  static const std::string escaped("\0\n\r\x1a\"'\\", 7);
  static const std::string resembling("\x01\t\x19\x1b\x0c\x2a\x5a\x12#&%_\x80\xff\xda", 15);
  static const std::string text("abcdefghijklmnopqrstuvwxyz0123456789 ,.");
  std::string in;
  for (size_t i = 0; i < length; i++) {
    const int roll = static_cast<int>(gen() % 100);
    if (roll < mix.escaped_percent)
      in += escaped[gen() % escaped.size()];
    else if (roll < mix.escaped_percent + mix.resembling_percent)
      in += resembling[gen() % resembling.size()];
    else
      in += text[gen() % text.size()];
  }
  return in;
}

TEST(Escape, AgreesWithTheMappingOnRandomLengthsAndAlphabets) {
  std::mt19937 gen(11);
  for (const Mix &mix : kMixes) {
    for (size_t length = 0; length <= 300; length++) {
      const std::string in = random_input(gen, mix, length);
      SCOPED_TRACE(testing::Message() << mix.escaped_percent << "% escaped, "
                                      << mix.resembling_percent << "% resembling, " << length
                                      << " bytes");
      ASSERT_EQ(escape(in), reference_escape(in));
    }
  }
}

// Each escaping path the library may choose, called directly, so that every path this
// processor can run is held to the mapping whichever one the library picked. A path
// gets exactly 2 * length bytes of room and its input in a block of its exact size, so
// the sanitizer build catches a store or a load past either.
typedef char *(*EscapePath)(char *to, const char *from, size_t length);
struct NamedPath {
  const char *name;
  EscapePath escape;
};
std::vector<NamedPath> runnable_paths() {
  std::vector<NamedPath> paths = {{"portable", libclient::escaping::escape_bytes_portable}};
#ifdef LIBCLIENT_ESCAPE_AVX2
  if (libclient::escaping::escape_avx2_supported())
    paths.push_back({"avx2", libclient::escaping::escape_bytes_avx2});
#endif
  return paths;
}
std::string escape_by(EscapePath path, const std::string &in) {
  const std::vector<char> input(in.begin(), in.end());
  std::vector<char> out(2 * in.size());
  char *end = path(out.data(), input.data(), in.size());
  return std::string(out.data(), static_cast<size_t>(end - out.data()));
}

TEST(EscapePaths, AgreeWithTheMappingOnRandomLengthsAndAlphabets) {
  for (const NamedPath &path : runnable_paths()) {
    SCOPED_TRACE(path.name);
    std::mt19937 gen(13);
    for (const Mix &mix : kMixes) {
      for (size_t length = 0; length <= 300; length++) {
        const std::string in = random_input(gen, mix, length);
        SCOPED_TRACE(testing::Message() << mix.escaped_percent << "% escaped, "
                                        << mix.resembling_percent << "% resembling, "
                                        << length << " bytes");
        ASSERT_EQ(escape_by(path.escape, in), reference_escape(in));
      }
    }
  }
}

// Plain text of every length up to a few 128-byte blocks with one escaped byte at each
// place, alone or with another as the very last byte: escaped bytes at the edges of
// every window, block and lane, and in the part of a last window that lies over bytes
// already escaped.
TEST(EscapePaths, AgreeWithTheMappingForEscapedBytesAtEveryPlace) {
  const char specials[] = {'\0', '\n', '\r', '\x1a', '"', '\'', '\\'};
  for (const NamedPath &path : runnable_paths()) {
    SCOPED_TRACE(path.name);
    for (size_t length = 1; length <= 300; length++) {
      for (size_t at = 0; at < length; at++) {
        std::string in(length, 'q');
        in[at] = specials[(length + at) % sizeof specials];
        SCOPED_TRACE(testing::Message() << length << " bytes, escaped at " << at);
        ASSERT_EQ(escape_by(path.escape, in), reference_escape(in));
        in[length - 1] = specials[at % sizeof specials];
        ASSERT_EQ(escape_by(path.escape, in), reference_escape(in)) << "and last";
      }
    }
  }
}

// A growable buffer for orvex_odbc_escape_string: every extension moves the bytes
// written so far into a fresh, larger block, so a caller that kept using the old
// position would be caught (the old block is poisoned, then released).
struct Grower {
  std::vector<std::vector<char>> blocks;  // every block handed out; the last is current
  std::vector<unsigned long> asked;       // *length passed in by each call
  std::vector<size_t> written_at_call;    // bytes written before each call
  unsigned long give = 0;                 // room to offer; 0 means what was asked
  bool fail = false;

  char *start(size_t room) {
    blocks.emplace_back(room + 16, '#');
    return blocks.back().data();
  }
  static char *extend(void *param, char *to, unsigned long *length) {
    Grower *g = static_cast<Grower *>(param);
    g->asked.push_back(*length);
    std::vector<char> &old = g->blocks.back();
    size_t written = static_cast<size_t>(to - old.data());
    g->written_at_call.push_back(written);
    if (g->fail) return nullptr;
    unsigned long room = g->give != 0 ? g->give : *length;
    std::vector<char> fresh(written + room + 16, '#');
    std::memcpy(fresh.data(), old.data(), written);
    std::fill(old.begin(), old.end(), '!');
    g->blocks.push_back(std::move(fresh));
    *length = room;
    return g->blocks.back().data() + written;
  }
  std::string result(const char *end) const {
    const char *base = blocks.back().data();
    return std::string(base, static_cast<size_t>(end - base));
  }
};

TEST(OdbcEscape, EscapesIntoAGrowingBuffer) {
  struct Case {
    const char *name;
    std::string in;
    unsigned long to_length;
    std::vector<size_t> calls_after;  // bytes written when each extension was asked
  } table[] = {
      // Plain text in 10 bytes: the margin of 6 is hit after 5 bytes.
      {"plain", "abcdefghij", 10, {5}},
      // An escape pair takes two bytes of room.
      {"escapes", "ab'cd\\ef", 10, {5}},
      // With 5 bytes or less the buffer grows before the first byte.
      {"small start", "xyz", 5, {0}},
      {"empty start", "xyz", 0, {0}},
      {"fits", "ab\n", 20, {}},
      {"empty input", "", 0, {}},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    Grower g;
    char *to = g.start(tc.to_length);
    char *end = orvex_odbc_escape_string(nullptr, to, tc.to_length, tc.in.data(), tc.in.size(),
                                         &g, &Grower::extend);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(g.result(end), reference_escape(tc.in));
    EXPECT_EQ(*end, '#') << "no terminating NUL is written";
    EXPECT_EQ(g.written_at_call, tc.calls_after);
    if (!tc.calls_after.empty()) {
      // The first extension asks for the bytes still to escape plus 512.
      size_t consumed = 0, out = 0;
      while (out < tc.calls_after[0]) out += reference_escape(tc.in.substr(consumed++, 1)).size();
      EXPECT_EQ(g.asked[0], tc.in.size() - consumed + 512);
    }
  }
}

TEST(OdbcEscape, KeepsExtendingWhileTheCallbackGivesLittleRoom) {
  // A callback that hands out 3 bytes at a time is called again before each byte
  // that would leave fewer than 6, and the output is still complete.
  Grower g;
  g.give = 3;
  const std::string in = "a'b\"c\\d";
  char *end = orvex_odbc_escape_string(nullptr, g.start(0), 0, in.data(), in.size(), &g,
                                       &Grower::extend);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(g.result(end), reference_escape(in));
  EXPECT_EQ(g.asked.size(), in.size());
}

TEST(OdbcEscape, FailsWhenTheBufferCannotGrow) {
  struct Case {
    const char *name;
    bool fail;
    unsigned long give;
  } table[] = {
      {"callback returns null", true, 0},
      // One byte of room cannot hold an escape pair: writing on would overrun.
      {"callback leaves one byte", false, 1},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    Grower g;
    g.fail = tc.fail;
    g.give = tc.give;
    const std::string in = "''''''''";
    EXPECT_EQ(orvex_odbc_escape_string(nullptr, g.start(4), 4, in.data(), in.size(), &g,
                                       &Grower::extend),
              nullptr);
    EXPECT_EQ(g.asked.size(), 1u);
  }
}

TEST(RemoveEscape, DropsTheBackslashOfEachPair) {
  struct Case {
    const char *in;
    const char *out;
  } table[] = {
      {"\\\\", "\\"},
      {"\\n", "n"},  // the letter, not a line feed
      {"abc\\", "abc\\"},
      {"a\\\\\\", "a\\\\"},  // a pair, then a lone final backslash
      {"\\'it\\'s\\%", "'it's%"},
      {"\\\\n", "\\n"},  // the pair ends at the second backslash
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.in);
    std::string buf = std::string(tc.in) + '\0' + "guard";
    kaodbc_remove_escape(nullptr, buf.data());
    EXPECT_STREQ(buf.c_str(), tc.out);
    EXPECT_EQ(buf.substr(std::strlen(tc.in) + 1), "guard");
  }
}

}  // namespace
