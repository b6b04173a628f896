/*
 * Digit reading shared by the strict and the lenient number parsers, and the
 * lenient simple_strto family, which stops at the first non-digit and never
 * reports an error.
 */
#include <zelvo/parse_integer.h>
#include <zelvo/ctype.h>
#include <zelvo/math64.h>

const char *parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
				 size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		unsigned int c = (unsigned char)*s;
		unsigned int lc = c | 0x20;
		unsigned int val;

		if ('0' <= c && c <= '9')
			val = c - '0';
		else if ('a' <= lc && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;

		if (val >= base)
			break;
		/* The division is needed only once the value nears the limit. */
		if (unlikely(res & (~0ULL << 60))) {
			if (res > div_u64(ULLONG_MAX - val, base))
				rv |= parse_overflow_flag;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return parse_integer_limit(s, base, p, INT_MAX);
}

unsigned long long parse_number_prefix_limited(const char *cp, size_t max_chars, char **endp,
					       unsigned int base)
{
	const char *cp_start = cp;
	unsigned int rv;
	unsigned long long result = 0;

	cp = parse_integer_fixup_radix(cp, &base);
	size_t prefix = (size_t)(cp - cp_start);
	if (prefix >= max_chars) {
		cp = cp_start + max_chars;
	} else {
		rv = parse_integer_limit(cp, base, &result, max_chars - prefix);
		/* An overflowing number keeps the low 64 bits, without an error. */
		rv &= ~parse_overflow_flag;
		cp += rv;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return parse_number_prefix_limited(cp, INT_MAX, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)-simple_strtoul(cp + 1, endp, base);
	return (long)simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long long)-parse_number_prefix_limited(cp + 1, INT_MAX - 1, endp, base);
	return (long long)parse_number_prefix_limited(cp, INT_MAX, endp, base);
}
