/*
 * Integer-vector sysctl handlers: decimal (or 0x/0 prefixed) numbers
 * separated by white space on write, tab-separated with a final newline on
 * read. Numeric writes at a non-zero file position are ignored (strict
 * mode); a read at a non-zero position is the end of the file.
 */
#include <zelvo/sysctl.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/parse_integer.h>
#include <zelvo/pfn.h>

const int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1};

/* Text looked at in one write: a page less one byte. */
#define SYSCTL_MAX_WRITE (PAGE_SIZE - 1)

static void skip_spaces_counted(const char **p, size_t *left)
{
	while (*left && isspace(**p)) {
		(*p)++;
		(*left)--;
	}
}

// One number with its sign; the byte after it must be a separator.
static int parse_long(const char **p, size_t *left, unsigned long *val, bool *neg)
{
	char tmp[22];
	size_t len = min(*left, sizeof(tmp) - 1);

	if (!*left)
		return -EINVAL;
	memcpy(tmp, *p, len);
	tmp[len] = 0;
	const char *s = tmp;
	*neg = false;
	if (*s == '-' && *left > 1) {
		*neg = true;
		s++;
	}
	if (!isdigit(*s))
		return -EINVAL;
	unsigned int base = 0;
	const char *digits = parse_integer_fixup_radix(s, &base);
	unsigned long long v;
	unsigned int used = parse_integer(digits, base, &v);
	if ((used & parse_overflow_flag) || v > 0xffffffffULL)
		return -EINVAL;
	size_t n = (size_t)(digits + used - tmp);
	// The number might go on beyond what was looked at.
	if (n == sizeof(tmp) - 1)
		return -EINVAL;
	if (n < *left && !(tmp[n] == ' ' || tmp[n] == '\t' || tmp[n] == '\n'))
		return -EINVAL;
	*val = (unsigned long)v;
	*p += n;
	*left -= n;
	return 0;
}

static int do_intvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		     bool bounded)
{
	int *vals = (int *)table->data;
	size_t elems = table->maxlen / sizeof(int);
	size_t left = *lenp;
	int err = 0;
	size_t i;

	if (!vals || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		if (*ppos)
			goto out;
		const char *p = (const char *)buffer;
		left = min(left, (size_t)SYSCTL_MAX_WRITE);
		for (i = 0; i < elems && left; i++) {
			unsigned long mag;
			bool neg;
			skip_spaces_counted(&p, &left);
			if (!left)
				break;
			err = parse_long(&p, &left, &mag, &neg);
			if (err)
				break;
			if (neg ? mag > 2147483648UL : mag > 2147483647UL) {
				err = -EINVAL;
				break;
			}
			int v = neg ? (int)-(long long)mag : (int)mag;
			if (bounded && ((table->extra1 && v < *(const int *)table->extra1) ||
					(table->extra2 && v > *(const int *)table->extra2))) {
				err = -EINVAL;
				break;
			}
			vals[i] = v;
		}
		if (!err)
			skip_spaces_counted(&p, &left);
		if (!i)
			return err ? err : -EINVAL;
		*lenp -= left;
	} else {
		char *out = (char *)buffer;
		for (i = 0; i < elems && left; i++) {
			char num[16];
			int n = snprintf(num, sizeof(num), "%s%d", i ? "\t" : "", vals[i]);
			size_t take = min((size_t)n, left);
			memcpy(out, num, take);
			out += take;
			left -= take;
		}
		if (i && left) {
			*out = '\n';
			left--;
		}
		*lenp -= left;
	}
out:
	*ppos += *lenp;
	return err;
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table, write, buffer, lenp, ppos, false);
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table, write, buffer, lenp, ppos, true);
}
