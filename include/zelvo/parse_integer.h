/*
 * The digit reader under every number parser, and the lenient simple_strto
 * family (lib/parse_integer.cpp).
 */
#pragma once

#include <zelvo/types.h>

/* Bit 31 of a parse count: the value did not fit in 64 bits. */
#define KSTRTOX_OVERFLOW (1U << 31)
static constexpr unsigned int parse_overflow_flag = KSTRTOX_OVERFLOW;

/*
 * Settles the base (0: "0x" and a hex digit gives 16, a leading "0" gives 8,
 * else 10; 16 skips a "0x" prefix) and returns where the digits start.
 */
const char *parse_integer_fixup_radix(const char *s, unsigned int *base);

/*
 * Reads at most max_chars digits of the base; stores the value (wrapped
 * modulo 2^64) and returns the number of characters consumed, with
 * parse_overflow_flag set when the value did not fit.
 */
unsigned int parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				 size_t max_chars);
unsigned int parse_integer(const char *s, unsigned int base, unsigned long long *res);

/* The common core of the scanner and the simple_strto family. */
unsigned long long parse_number_prefix_limited(const char *cp, size_t max_chars, char **endp,
					       unsigned int base);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
