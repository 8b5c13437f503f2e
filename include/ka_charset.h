/* Character sets: the descriptor record, the registry and the case and sort operations.
 *
 * Every piece of the library that classifies, folds or orders bytes does it through
 * a charset_info: four byte tables (classes, lower-case map, upper-case map, sort
 * weights) with a number and a name. latin1 (number 8) is compiled in and is the
 * default; further sets are read on first use from a character-set directory holding
 * an "Index" file (name/number pairs) and one "<name>.conf" file per set.
 * Records returned by lookups stay valid until the once-allocator is freed.
 */
#ifndef KA_CHARSET_H
#define KA_CHARSET_H

#include "ka_global.h"

KA_EXTERN_C_BEGIN

/* Class bits of charset_info.ctype (entry c + 1 describes byte c, entry 0 end of file). */
#define KA_CTYPE_UPPER 1u
#define KA_CTYPE_LOWER 2u
#define KA_CTYPE_DIGIT 4u
#define KA_CTYPE_SPACE 8u
#define KA_CTYPE_PUNCT 16u
#define KA_CTYPE_CONTROL 32u
#define KA_CTYPE_BLANK 64u
#define KA_CTYPE_HEX 128u

/* Collation hooks. The library builds every record with these null and never calls
   them; they keep the record's layout for sets with their own collation. */
typedef struct charset_collate_hooks {
  /* Compares two texts. */
  int (*strcoll)(const unsigned char *s, const unsigned char *t);
  /* Writes the sort key of a text. */
  int (*strxfrm)(unsigned char *dst, const unsigned char *src, int length);
  /* Compares two texts of the given lengths. */
  int (*strnncoll)(const unsigned char *s, int s_length, const unsigned char *t, int t_length);
  /* Writes the sort key of a text of the given length. */
  int (*strnxfrm)(unsigned char *dst, const unsigned char *src, int dst_length, int src_length);
  /* The smallest and largest texts a LIKE pattern can match. */
  bool (*like_range)(const char *pattern, unsigned pattern_length, char escape,
                     unsigned result_length, char *min_text, char *max_text,
                     unsigned *min_length, unsigned *max_length);
} charset_collate_hooks;

/* Multi-byte hooks; null in every record the library builds and never called. */
typedef struct charset_multi_byte_hooks {
  /* Length of the multi-byte character at start, or 0. */
  int (*ismbchar)(const char *start, const char *end);
  /* Whether the byte starts a multi-byte character. */
  bool (*ismbhead)(unsigned byte_value);
  /* Length of the character that the byte starts. */
  int (*mbcharlen)(unsigned byte_value);
} charset_multi_byte_hooks;

/* One character set. Invariants: number is 0 only in the record that ends
   compiled_charsets; ctype has 257 entries, the three maps 256 each. */
typedef struct charset_info {
  uint32 number;                             /* character-set number */
  const char *name;                          /* set name, compared case-sensitively */
  const unsigned char *ctype;                /* 257 class entries; [0] is end of file */
  const unsigned char *to_lower;             /* lower-case map by byte */
  const unsigned char *to_upper;             /* upper-case map by byte */
  const unsigned char *sort_order;           /* sort weight by byte */
  int32 collate_factor;                      /* 0 for compiled latin1, 1 when loaded */
  charset_collate_hooks collate_hooks;       /* all null */
  int32 multi_byte_factor;                   /* 1 in every record */
  charset_multi_byte_hooks multi_byte_hooks; /* all null */
} charset_info;

/* Byte classification through a set's tables; c is taken as an unsigned byte. */
#define ka_ctype_of(cs, c) ((cs)->ctype[(unsigned char)(c) + 1])
#define ka_isupper(cs, c) (ka_ctype_of(cs, c) & KA_CTYPE_UPPER)
#define ka_islower(cs, c) (ka_ctype_of(cs, c) & KA_CTYPE_LOWER)
#define ka_isalpha(cs, c) (ka_ctype_of(cs, c) & (KA_CTYPE_UPPER | KA_CTYPE_LOWER))
#define ka_isdigit(cs, c) (ka_ctype_of(cs, c) & KA_CTYPE_DIGIT)
#define ka_isxdigit(cs, c) (ka_ctype_of(cs, c) & KA_CTYPE_HEX)
#define ka_isalnum(cs, c) (ka_ctype_of(cs, c) & (KA_CTYPE_UPPER | KA_CTYPE_LOWER | KA_CTYPE_DIGIT))
#define ka_isspace(cs, c) (ka_ctype_of(cs, c) & KA_CTYPE_SPACE)
#define ka_ispunct(cs, c) (ka_ctype_of(cs, c) & KA_CTYPE_PUNCT)
#define ka_iscntrl(cs, c) (ka_ctype_of(cs, c) & KA_CTYPE_CONTROL)
#define ka_toupper(cs, c) ((cs)->to_upper[(unsigned char)(c)])
#define ka_tolower(cs, c) ((cs)->to_lower[(unsigned char)(c)])
#define ka_sort_weight(cs, c) ((cs)->sort_order[(unsigned char)(c)])

/* Bits of list_charsets' argument, handled in this order. */
#define KA_CS_COMPILED 1 /* every compiled set */
#define KA_CS_CONFIG 2   /* every indexed set whose .conf file exists */
#define KA_CS_INDEX 4    /* every indexed set */
#define KA_CS_LOADED 8   /* every set loaded from a file so far */

/* The compiled latin1 tables. */
KA_API extern const unsigned char ctype_latin1[257];
KA_API extern const unsigned char to_lower_latin1[256];
KA_API extern const unsigned char to_upper_latin1[256];
KA_API extern const unsigned char sort_order_latin1[256];

/* The compiled sets: latin1 (number 8), then a record with number 0. */
KA_API extern charset_info compiled_charsets[];
/* The process default set; initially latin1 of compiled_charsets. */
KA_API extern charset_info *default_charset_info;
/* When not null, the character-set directory (at most 511 characters are used). */
KA_API extern const char *charsets_dir;

/* ---- Registry. flags: only KA_REPORT_ERROR (16) matters. ---- */

/* Writes the character-set directory, ending in '/', into buf (512 bytes); returns
   its terminating NUL. */
KA_API char *get_charsets_dir(char *buf);
/* The set with that number (loaded, compiled, else read from its file), or null;
   with KA_REPORT_ERROR a miss reports KA_ERR_UNKNOWN_CHARSET. */
KA_API charset_info *get_charset(unsigned number, int flags);
/* The set with exactly that name, found or loaded as get_charset does, or null. */
KA_API charset_info *get_charset_by_name(const char *name, int flags);
/* The number of a compiled or indexed set, or 0. */
KA_API unsigned get_charset_number(const char *name);
/* The name of a compiled or indexed set, or "?". */
KA_API const char *get_charset_name(unsigned number);
/* Makes the set with that number the default; 0 on success, 1 when not found. */
KA_API int set_default_charset(unsigned number, int flags);
/* Makes the set with that name the default; 0 on success, 1 when not found. */
KA_API int set_default_charset_by_name(const char *name, int flags);
/* A newly allocated text of set names separated by single spaces (KA_CS_* bits);
   free it with ka_no_flags_free. Null when out of memory. */
KA_API char *list_charsets(int what);
/* Forgets the loaded sets and the index (a default that was a loaded set reverts to
   latin1); the next lookup reads "Index" again. Records stay in the once-allocator. */
KA_API void free_charsets(void);
/* Searches the compiled sets; null when absent. */
KA_API charset_info *find_compiled_charset(unsigned number);
KA_API charset_info *find_compiled_charset_by_name(const char *name);
/* The number of a compiled set, or 0. */
KA_API unsigned compiled_charset_number(const char *name);
/* The name of a compiled set, or "?". */
KA_API const char *compiled_charset_name(unsigned number);
/* Prints a set's number, name, tables and hook pointers to standard output. */
KA_API void _print_csinfo(charset_info *cs);

/* ---- Case and sort operations through default_charset_info. ---- */

/* Replaces every byte up to the NUL by its upper-case (lower-case) map entry. */
KA_API void caseup_str(char *text);
KA_API void casedn_str(char *text);
/* Maps length bytes (NULs included) through to_upper, to_lower or sort_order. */
KA_API void caseup(char *bytes, unsigned length);
KA_API void casedn(char *bytes, unsigned length);
KA_API void case_sort(char *bytes, unsigned length);
/* The first place in str where search matches without regard to case, or null;
   an empty search is never found. */
KA_API char *ka_strcasestr(const char *str, const char *search);
/* Case-insensitive comparison; the difference of the first differing upper-case
   entries taken as signed 8-bit values, or 0. Neither text is read past its NUL. */
KA_API int ka_strcasecmp(const char *s, const char *t);
/* 0 when length bytes are equal without regard to case, else the count of bytes from
   the first difference to the end (equality only, no order). */
KA_API int ka_casecmp(const char *s, const char *t, unsigned length);
/* Ordered comparison of texts by sort weight (0..255); 0 when equal. Neither text is
   read past its NUL. */
KA_API int ka_strsortcmp(const char *s, const char *t);
/* Ordered comparison of length bytes by sort weight; 0 when equal. */
KA_API int ka_sortcmp(const char *s, const char *t, unsigned length);
/* Compares the common prefix by weight; when equal, s_length - t_length. */
KA_API int ka_sortncmp(const char *s, unsigned s_length, const char *t, unsigned t_length);

KA_EXTERN_C_END

#endif /* KA_CHARSET_H */
