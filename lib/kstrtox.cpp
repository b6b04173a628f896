/*
 * Strict number parsing. Every form parses into a 64-bit temporary first
 * and stores into the caller's variable only once the text is accepted and
 * the value is in range, so a failed parse leaves the variable as it was.
 */
#include <zelvo/kstrtox.h>
#include <zelvo/errno.h>
#include <zelvo/parse_integer.h>
#include <zelvo/uaccess.h>

/* Digits, then at most one newline, then nothing. */
static int kstrtoull_body(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long _res;
	unsigned int rv;

	s = parse_integer_fixup_radix(s, &base);
	rv = parse_integer(s, base, &_res);
	if (rv & parse_overflow_flag)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = _res;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return kstrtoull_body(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = kstrtoull_body(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		/* The magnitude 2^63 is the most negative value; anything above is out. */
		if ((long long)(0ULL - tmp) > 0)
			return -ERANGE;
		*res = (long long)(0ULL - tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = (long long)tmp;
	}
	return 0;
}

#define KSTRTO_UNSIGNED(name, type, max)                                       \
	int name(const char *s, unsigned int base, type *res)                  \
	{                                                                      \
		unsigned long long tmp;                                        \
		int rv = kstrtoull(s, base, &tmp);                             \
		if (rv < 0)                                                    \
			return rv;                                             \
		if (tmp > (unsigned long long)(max))                           \
			return -ERANGE;                                        \
		*res = (type)tmp;                                              \
		return 0;                                                      \
	}

#define KSTRTO_SIGNED(name, type, min, max)                                    \
	int name(const char *s, unsigned int base, type *res)                  \
	{                                                                      \
		long long tmp;                                                 \
		int rv = kstrtoll(s, base, &tmp);                              \
		if (rv < 0)                                                    \
			return rv;                                             \
		if (tmp < (long long)(min) || tmp > (long long)(max))          \
			return -ERANGE;                                        \
		*res = (type)tmp;                                              \
		return 0;                                                      \
	}

KSTRTO_UNSIGNED(_kstrtoul, unsigned long, 0xffffffffUL)
KSTRTO_UNSIGNED(kstrtouint, unsigned int, 0xffffffffU)
KSTRTO_UNSIGNED(kstrtou16, u16, 0xffff)
KSTRTO_UNSIGNED(kstrtou8, u8, 0xff)
KSTRTO_SIGNED(_kstrtol, long, -2147483647L - 1, 2147483647L)
KSTRTO_SIGNED(kstrtoint, int, -2147483647 - 1, 2147483647)
KSTRTO_SIGNED(kstrtos16, s16, -32768, 32767)
KSTRTO_SIGNED(kstrtos8, s8, -128, 127)

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;

	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

/*
 * The user-buffer forms copy into a small buffer on the stack, sized for
 * the longest useful text of the type. Longer input is refused rather than
 * cut: a cut number would parse as a different value.
 */
static int copy_number_from_user(char *buf, size_t cap, const char __user *s, size_t count)
{
	if (count > cap)
		return -EINVAL;
	__check_object_size(buf, count, false);
	if (_copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return 0;
}

#define KSTRTO_FROM_USER(name, parse, type, cap)                               \
	int name(const char __user *s, size_t count, unsigned int base, type *res) \
	{                                                                      \
		char buf[(cap) + 1];                                           \
		int rv = copy_number_from_user(buf, (cap), s, count);          \
		if (rv)                                                        \
			return rv;                                             \
		return parse(buf, base, res);                                  \
	}

KSTRTO_FROM_USER(kstrtoull_from_user, kstrtoull, unsigned long long, 66)
KSTRTO_FROM_USER(kstrtoll_from_user, kstrtoll, long long, 66)
KSTRTO_FROM_USER(kstrtoul_from_user, _kstrtoul, unsigned long, 34)
KSTRTO_FROM_USER(kstrtol_from_user, _kstrtol, long, 34)
KSTRTO_FROM_USER(kstrtouint_from_user, kstrtouint, unsigned int, 34)
KSTRTO_FROM_USER(kstrtoint_from_user, kstrtoint, int, 34)
KSTRTO_FROM_USER(kstrtou16_from_user, kstrtou16, u16, 18)
KSTRTO_FROM_USER(kstrtos16_from_user, kstrtos16, s16, 18)
KSTRTO_FROM_USER(kstrtou8_from_user, kstrtou8, u8, 10)
KSTRTO_FROM_USER(kstrtos8_from_user, kstrtos8, s8, 10)

/* A boolean is decided by its first two characters, so cutting longer input is harmless. */
int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	char buf[4] = {};

	if (count > 3)
		count = 3;
	__check_object_size(buf, count, false);
	if (_copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}
