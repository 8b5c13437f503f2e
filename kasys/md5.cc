// The MD5 message digest of RFC 1321, in its reference structure: the input is
// gathered into 64-byte blocks, each run through the four rounds of the transform.
// The 64 steps are written out one by one, so every word index, shift and constant
// is a constant of the code.

#include <string.h>

#include "ka_files.h"

namespace kasys {
namespace {

constexpr unsigned kBlockBytes = 64;

uint32 RotateLeft(uint32 x, int n) { return (x << n) | (x >> (32 - n)); }

// The round functions, F and G in their select form: z ^ (x & (y ^ z)) picks y where x
// has a one bit and z elsewhere, as (x & y) | (~x & z) does, in one operation fewer.
// G adds its two disjoint halves instead of or-ing them, which lets the half that does
// not depend on the previous step start early.
inline uint32 F(uint32 x, uint32 y, uint32 z) { return z ^ (x & (y ^ z)); }
inline uint32 G(uint32 x, uint32 y, uint32 z) { return (x & z) + (y & ~z); }
inline uint32 H(uint32 x, uint32 y, uint32 z) { return x ^ y ^ z; }
inline uint32 I(uint32 x, uint32 y, uint32 z) { return y ^ (x | ~z); }

// One step: a = b + ((a + f(b, c, d) + word + constant) <<< shift).
template <uint32 (*Round)(uint32, uint32, uint32)>
void Step(uint32 &a, uint32 b, uint32 c, uint32 d, uint32 word, int shift, uint32 constant) {
  a += Round(b, c, d) + word + constant;
  a = RotateLeft(a, shift) + b;
}

uint32 LoadLittleEndian(const unsigned char *p) {
  return static_cast<uint32>(p[0]) | static_cast<uint32>(p[1]) << 8 | static_cast<uint32>(p[2]) << 16 |
         static_cast<uint32>(p[3]) << 24;
}

void StoreLittleEndian(unsigned char *p, uint32 value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// The block transform with the sine-derived constants and rotation amounts.
void Transform(uint32 state[4], const unsigned char block[kBlockBytes]) {
  uint32 x[16];
  for (int i = 0; i < 16; i++) x[i] = LoadLittleEndian(block + 4 * i);
  uint32 a = state[0], b = state[1], c = state[2], d = state[3];

  Step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  Step<F>(c, d, a, b, x[2], 17, 0x242070db);
  Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  Step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  Step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  Step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  Step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  Step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  Step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  Step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  Step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  Step<G>(d, a, b, c, x[10], 9, 0x02441453);
  Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  Step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  Step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  Step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  Step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  Step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  Step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  Step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  Step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  Step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace
}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

void ka_MD5Init(ka_md5_ctx *context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bit_count[0] = context->bit_count[1] = 0;
}

void ka_MD5Update(ka_md5_ctx *context, const unsigned char *input, unsigned int length) {
  unsigned index = (context->bit_count[0] >> 3) & (kBlockBytes - 1);
  const uint32 added_bits = static_cast<uint32>(length) << 3;
  if ((context->bit_count[0] += added_bits) < added_bits) context->bit_count[1]++;
  context->bit_count[1] += static_cast<uint32>(length) >> 29;

  const unsigned room = kBlockBytes - index;
  unsigned i = 0;
  if (length >= room) {
    // A block that was started is completed first; whole blocks are then transformed
    // where they lie.
    if (index != 0) {
      memcpy(context->block + index, input, room);
      Transform(context->state, context->block);
      i = room;
    }
    for (; i + kBlockBytes - 1 < length; i += kBlockBytes) Transform(context->state, input + i);
    index = 0;
  }
  if (length > i) memcpy(context->block + index, input + i, length - i);
}

// Pads in place in the block: one 0x80 byte, zeros up to 56 modulo 64 (1 to 64 bytes
// of padding, so a second block when fewer than 9 bytes are free), then the count.
void ka_MD5Final(unsigned char digest[16], ka_md5_ctx *context) {
  unsigned index = (context->bit_count[0] >> 3) & (kBlockBytes - 1);
  unsigned char *block = context->block;
  block[index++] = 0x80;
  if (index > kBlockBytes - 8) {
    memset(block + index, 0, kBlockBytes - index);
    Transform(context->state, block);
    index = 0;
  }
  memset(block + index, 0, kBlockBytes - 8 - index);
  StoreLittleEndian(block + kBlockBytes - 8, context->bit_count[0]);
  StoreLittleEndian(block + kBlockBytes - 4, context->bit_count[1]);
  Transform(context->state, block);
  for (int i = 0; i < 4; i++) StoreLittleEndian(digest + 4 * i, context->state[i]);
  memset(context, 0, sizeof(*context));
}
