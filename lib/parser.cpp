/*
 * Option patterns: literal text with %s, %d, %u, %o and %x conversions
 * (and %% for a percent sign), each conversion capturing a slice of the
 * option text for the match_* converters.
 */
#include <zelvo/parser.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/kstrtox.h>
#include <zelvo/parse_integer.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

/* Whether s matches the whole pattern p; a null pattern (the terminator) always does. */
static bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		long len = -1;
		const char *meta = strchr(p, '%');

		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, (size_t)(meta - p)))
			return false;

		s += meta - p;
		p = meta + 1;

		if (isdigit(*p)) {
			len = (long)simple_strtoul(p, (char **)&p, 10);
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);

			if (str_len == 0)
				return false;
			if (len == -1 || (size_t)len > str_len)
				len = (long)str_len;
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

int match_token(char *s, const match_table_t table, substring_t args[])
{
	const struct match_table_entry *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

/*
 * The lenient number of an option argument: trailing characters are
 * ignored, but a value that does not fit an int is refused with -ERANGE
 * rather than stored wrapped.
 */
static int match_number(substring_t *s, int *result, unsigned int base)
{
	char buf[24];
	const char *p = buf, *digits;
	unsigned long long val;
	unsigned int rv;
	bool neg = false;

	if (match_strlcpy(buf, s, sizeof(buf)) >= sizeof(buf))
		return -ERANGE;

	if (*p == '-') {
		neg = true;
		p++;
	}
	digits = parse_integer_fixup_radix(p, &base);
	rv = parse_integer(digits, base, &val);
	if (digits + (rv & ~parse_overflow_flag) == buf)
		return -EINVAL;
	if (rv & parse_overflow_flag)
		return -ERANGE;
	if (val > (neg ? 0x80000000ULL : 0x7fffffffULL))
		return -ERANGE;
	*result = neg ? (int)(0U - (unsigned int)val) : (int)val;
	return 0;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

int match_uint(substring_t *s, unsigned int *result)
{
	char buf[24];

	if (match_strlcpy(buf, s, sizeof(buf)) >= sizeof(buf))
		return -ERANGE;
	return kstrtouint(buf, 10, result);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[24];
	unsigned long long val;
	int ret;

	if (match_strlcpy(buf, s, sizeof(buf)) >= sizeof(buf))
		return -ERANGE;
	ret = kstrtoull(buf, 0, &val);
	if (!ret)
		*result = val;
	return ret;
}

/* '?' is any one character, '*' any run; a single backtrack point suffices. */
bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str, *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}

	if (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = (size_t)(src->to - src->from);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	return kmemdup_nul(s->from, (size_t)(s->to - s->from), GFP_KERNEL);
}
