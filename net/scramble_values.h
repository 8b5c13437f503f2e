// The fixed values of the password hash and the challenge scramble.
//
// They are a setting shared by both ends of a connection: the client library that
// scrambles the password and the server (orvex-peer) that checks the scramble against
// its stored hash must use exactly these numbers. Chosen once; never change them, or
// every stored password hash stops matching.
#ifndef NET_SCRAMBLE_VALUES_H
#define NET_SCRAMBLE_VALUES_H

#include <stdint.h>

// Initial values of the two hash words and of the running character sum.
#define HASH_INIT_1 UINT32_C(0x5A17C3E9)
#define HASH_INIT_2 UINT32_C(0x2C4B9D71)
#define HASH_INIT_ADD UINT32_C(11)
// Six-bit mask applied to the first word inside the mixing step.
#define HASH_LOW_MASK UINT32_C(0x3F)
// 31-bit mask applied to both words at the end, so each stays below 2^31.
#define HASH_RESULT_MASK UINT32_C(0x7FFFFFFF)
// Generator moduli: 30 bits for the current form, 25 bits for the old form.
#define RND_MODULUS UINT32_C(0x3FFFFFFB)
#define RND_MODULUS_OLD UINT32_C(0x01FFFFD9)
// Generator step: seed_1 = seed_1 * RND_MULTIPLIER + seed_2; seed_2 += seed_1 + RND_ADDEND.
// The products exceed 32 bits, so the generator computes in 64 bits.
#define RND_MULTIPLIER UINT32_C(5)
#define RND_ADDEND UINT32_C(29)
// Scramble characters are SCRAMBLE_BASE .. SCRAMBLE_BASE + SCRAMBLE_SPAN - 1 ('A'..'Z').
#define SCRAMBLE_SPAN UINT32_C(26)
#define SCRAMBLE_BASE UINT32_C(65)

#endif  // NET_SCRAMBLE_VALUES_H
