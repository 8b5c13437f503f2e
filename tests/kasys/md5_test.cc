// MD5 digest: the RFC 1321 test suite, messages around the padding boundary, and
// independence from how the input is split into updates.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ka_files.h"

namespace {

// Checks the MD5 routines by comparing lowercase hex text with known digests. Digest runs one
// Init, Update, Final cycle over a message and passes the 16 raw bytes to Hex, which writes the
// high half of each byte first. The table from Vectors is hashed whole in one test and in pieces
// in another, with LongMessage added to both. The last two tests drive a context directly to look
// at its fields.
std::string Hex(const unsigned char digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; i++) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// Digest of message fed in pieces of the given sizes (cycled; 0 means all at once).
std::string Digest(const std::string &message, const std::vector<unsigned> &pieces = {0}) {
  // An empty message skips the loop, so Final follows Init with no update in between.
  ka_md5_ctx context;
  ka_MD5Init(&context);
  const auto *bytes = reinterpret_cast<const unsigned char *>(message.data());
  size_t done = 0;
  for (size_t i = 0; done < message.size(); i++) {
    // The list must not be empty, since its size is the divisor here.
    size_t piece = pieces[i % pieces.size()];
    // A zero takes whatever is left, and the clamp stops the last piece running past the end. With
    // {3, 61}, 80 bytes go in as 3, 61, 3 and 13; with {7, 0}, as 7 and 73.
    if (piece == 0 || piece > message.size() - done) piece = message.size() - done;
    ka_MD5Update(&context, bytes + done, static_cast<unsigned>(piece));
    done += piece;
  }
  unsigned char digest[16];
  ka_MD5Final(digest, &context);
  return Hex(digest);
}

struct vector_case {
  std::string message;
  const char *digest;
};

// Padding adds at least one byte and an 8-byte length, so 55 + 1 + 8 = 64 just fits one block.
std::vector<vector_case> Vectors() {
  return {
      // The RFC 1321 test suite.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // 55 bytes pad into one block, 56 need a second one, 64 fill one exactly.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
}

// Yields 4 * 256 + 3 = 1027 bytes: sixteen full blocks and a 3-byte tail, with zero bytes inside
// that would cut short any handling as a C string.
std::string LongMessage() {
  std::string message;
  for (int round = 0; round < 4; round++)
    for (int b = 0; b < 256; b++) message += static_cast<char>(b);
  return message + "xxx";
}

TEST(Md5Test, KnownDigests) {
  for (const vector_case &c : Vectors())
    EXPECT_EQ(Digest(c.message), c.digest) << "message of " << c.message.size() << " bytes";
  EXPECT_EQ(Digest(LongMessage()), "822d286c30f1f4eb811034e853a0110d");
}

TEST(Md5Test, SplittingTheInputDoesNotChangeTheDigest) {
  // Pieces fall short of, meet and overrun the 64-byte block; 3 + 61 meets it in two steps.
  const std::vector<std::vector<unsigned>> splits = {{1}, {3, 61}, {63}, {64}, {65, 1}, {200}, {7, 0}};
  std::vector<vector_case> cases = Vectors();
  cases.push_back({LongMessage(), "822d286c30f1f4eb811034e853a0110d"});
  for (const vector_case &c : cases) {
    for (const std::vector<unsigned> &split : splits)
      EXPECT_EQ(Digest(c.message, split), c.digest)
          << "message of " << c.message.size() << " bytes, first piece " << split[0];
  }
}

TEST(Md5Test, FinalClearsTheContextAndInitRestarts) {
  ka_md5_ctx context;
  ka_MD5Init(&context);
  ka_MD5Update(&context, reinterpret_cast<const unsigned char *>("abc"), 3);
  unsigned char digest[16];
  ka_MD5Final(digest, &context);
  const ka_md5_ctx zero{};
  EXPECT_EQ(memcmp(&context, &zero, sizeof(context)), 0);

  ka_MD5Init(&context);
  EXPECT_EQ(context.state[0], 0x67452301u);
  EXPECT_EQ(context.state[3], 0x10325476u);
  // No update since Init, so this must be the empty message's digest; anything left from "abc"
  // would change it.
  ka_MD5Final(digest, &context);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, BitCountCarriesIntoTheHighWord) {
  ka_md5_ctx context{};
  ka_MD5Init(&context);
  // As after 2^29 - 1 bytes: one more byte overflows the low word of the bit count.
  context.bit_count[0] = 0xfffffff8u;
  const unsigned char byte = 'x';
  // One byte adds 8 bits: 0xfffffff8 + 8 wraps to 0 and carries 1.
  ka_MD5Update(&context, &byte, 1);
  EXPECT_EQ(context.bit_count[0], 0u);
  EXPECT_EQ(context.bit_count[1], 1u);
}

}  // namespace
