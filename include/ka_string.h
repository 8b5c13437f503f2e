/* String primitives, integer conversion and a bounded formatter.
 *
 * The copying routines return a pointer to the end of what they wrote (normally the
 * terminating NUL), so a text can be built by chained calls without measuring it
 * again. None of these routines allocates memory; the caller provides room.
 * Whitespace, digits and letters are classified with the class table of
 * default_charset_info (see ka_charset.h), never with the platform locale.
 */
#ifndef KA_STRING_H
#define KA_STRING_H

#include <stdarg.h>

#include "ka_global.h"

KA_EXTERN_C_BEGIN

/* ---- Copying: dst must have room; each result points into dst. ---- */

/* Copies src with its NUL; returns the NUL in dst. */
KA_API char *strmov(char *dst, const char *src);
/* Copies the texts up to a null pointer one after the other and ends with one NUL
   (also when src is already null); returns that NUL. */
KA_API char *strxmov(char *dst, const char *src, ...);
/* Like strxmov but never writes more than length bytes: the NUL is added only when
   it fits too; otherwise copying stops unterminated and dst + length is returned. */
KA_API char *strxnmov(char *dst, unsigned length, const char *src, ...);
/* Copies at most length characters, stopping after a copied NUL; adds no NUL.
   Returns the copied NUL, or dst + length when none was met. */
KA_API char *strnmov(char *dst, const char *src, unsigned length);
/* Copies at most length characters and always terminates (dst needs length + 1
   bytes); returns the NUL. */
KA_API char *strmake(char *dst, const char *src, unsigned length);
/* Writes length copies of fill and a NUL; returns the NUL. */
KA_API char *strfill(char *dst, unsigned length, char fill);

/* ---- Searching and testing. ---- */

/* The terminating NUL of s. */
KA_API char *strend(const char *s);
/* The first c in s, or the terminating NUL when there is none. */
KA_API char *strcend(const char *s, int c);
/* The first character of s that occurs in set, or null. */
KA_API char *strcont(const char *s, const char *set);
/* 1-based position of the first occurrence of search in s; 0 when absent or when
   either text is empty. */
KA_API unsigned strinstr(const char *s, const char *search);
/* 1 when s begins with prefix (always for an empty prefix), else 0. */
KA_API int is_prefix(const char *s, const char *prefix);

/* ---- Byte moves. ---- */

/* Copies length bytes backwards, ending just before dst_end and src_end; safe when
   the destination lies above an overlapping source. */
KA_API void bmove_upp(char *dst_end, const char *src_end, unsigned length);
/* In a buffer of total_length bytes, replaces the first old_length bytes by the
   new_length bytes of src and moves the rest to follow them. */
KA_API void bchange(char *dst, unsigned old_length, const char *src, unsigned new_length,
                    unsigned total_length);

/* ---- Integer to text. ----
   Radix 2..36 converts as unsigned, -36..-2 as signed in base -radix with a leading
   '-' for negative values; any other radix writes nothing and returns null.
   The long variants take their value as a 32-bit number (the low 32 bits).
   Room needed: 34 bytes for 32-bit values, 66 for 64-bit ones in base 2. */

/* The 36 digits "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"; digit d is _dig_vec[d]. */
KA_API extern const char _dig_vec[37];

/* value as a 32-bit number by the radix rule; returns the NUL, or null. */
KA_API char *int2str(long value, char *dst, int radix);
/* value as a 32-bit number in base 10, signed when radix < 0; returns the NUL. */
KA_API char *int10_to_str(long value, char *dst, int radix);
/* 64-bit value by the radix rule; returns the NUL, or null. */
KA_API char *longlong2str(long long value, char *dst, int radix);
/* 64-bit value in base 10, signed when radix < 0; returns the NUL. */
KA_API char *longlong10_to_str(long long value, char *dst, int radix);
/* int2str with radix 10 read as -10 (signed decimal); returns dst. */
KA_API char *ka_itoa(int value, char *dst, int radix);
/* The same for a long taken as a 32-bit number; returns dst. */
KA_API char *ka_ltoa(long value, char *dst, int radix);
/* value in signed decimal; returns dst (needs 21 bytes). */
KA_API char *llstr(long long value, char *dst);

/* ---- Text to integer. ---- */

/* Reads an integer in base radix (after whitespace, one sign and leading zeros) that
   must lie within [lower, upper]. Success: stores it, sets the current error number
   to 0 and returns the first unread character. Failure: stores 0, sets EDOM (no
   digits) or ERANGE (out of bounds) and returns null. */
KA_API char *str2int(const char *src, int radix, long lower, long upper, long *value);

/* ---- Bounded formatting. ----
   Understands %d, %u (with an optional l), %s and nothing else: digits, '.', '-'
   after '%' are skipped, any other conversion character prints a single '%'. At most
   size - 1 characters are written (size >= 1), always followed by a NUL; a %d or %u
   needs 16 characters of room or formatting stops. Returns the characters written. */

KA_API int ka_snprintf(char *to, unsigned size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
KA_API int ka_vsnprintf(char *to, unsigned size, const char *format, va_list arguments);

KA_EXTERN_C_END

#endif /* KA_STRING_H */
