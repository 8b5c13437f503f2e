/* Basic types and the export macro shared by every public header.
 *
 * Every exported header includes this one first. It compiles as C11 and as C++.
 * Applications that link orvexclient_r define ORVEX_THREAD_SAFE before including
 * any header (the CMake target does it for them); it selects how the current error
 * number is reached (see ka_error.h).
 */
#ifndef KA_GLOBAL_H
#define KA_GLOBAL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Marks an exported name (visible only while the library itself is built). */
#if defined(ORVEX_BUILDING_LIBRARY)
#define KA_API __attribute__((visibility("default")))
#else
#define KA_API
#endif

/* Open and close a block of C declarations in a header that C++ includes. */
#ifdef __cplusplus
#define KA_EXTERN_C_BEGIN extern "C" {
#define KA_EXTERN_C_END }
#else
#define KA_EXTERN_C_BEGIN
#define KA_EXTERN_C_END
#endif

/* Fixed-width integers, by their width. */
typedef unsigned char byte;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef int32_t int32;
typedef int64_t int64;
typedef unsigned int uint;

/* The flag word passed to allocation, file and report functions. */
typedef uint32 ka_flags;

/* Sizes rounded up to the allocation unit of the memory layer (8 bytes). */
#define KA_ALIGN_SIZE(size) (((size) + 7u) & ~(size_t)7u)

#endif /* KA_GLOBAL_H */
