/*
 * Sysctl value handlers: the text a program reads from or writes to a
 * /proc/sys file, converted to and from the variable behind the entry.
 * Every numeric entry shares one syntax (decimal, 0x hexadecimal or 0
 * octal, an optional sign) and one rule for writes at a non-zero file
 * position (kernel.sysctl_writes_strict).
 */
#include <zelvo/sysctl.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/jump_label.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/parse_integer.h>
#include <zelvo/pfn.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysrq.h>
#include <zelvo/cred.h>
#include <zelvo/fs.h>
#include <zelvo/kmod.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/module.h>
#include <zelvo/pagemap.h>
#include <zelvo/rtmutex.h>
#include <zelvo/security.h>
#include <zelvo/signal.h>
#include <zelvo/swap.h>
#include <zelvo/uidgid.h>
#include <zelvo/sched/task.h>

const int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1};
const unsigned long sysctl_long_vals[] = {0, 1, 2147483647};

// Read by sysctl_first_pos_check and proc_dostring on each write, and itself writable through its
// row in kern_base_table, so a change takes effect with the next write to an entry.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

/* Text looked at in one write: a page less one byte. */
#define SYSCTL_MAX_WRITE (PAGE_SIZE - 1)
/* Bytes of one number looked at: a sign and 20 digits. */
#define SYSCTL_NUM_BUF 21

// An array of characters, not a string: it has no closing NUL, so its length travels with it as
// sizeof, and a NUL after a number is refused like a letter.
static const char vector_separators[] = {' ', '\t', '\n'};

// Pointer and count move together and the count is tested before the character is read, because
// the text need not end in a NUL.
static void skip_spaces_counted(const char **p, size_t *left)
{
	while (*left && isspace((unsigned char)**p)) {
		(*p)++;
		(*left)--;
	}
}

static void skip_char(const char **p, size_t *left, char c)
{
	while (*left && **p == c) {
		(*p)++;
		(*left)--;
	}
}

// Compares by length rather than stopping at a NUL, so that a set can hold NUL as a member, as
// tr_b in proc_do_large_bitmap does.
static bool in_set(char c, const char *set, size_t set_len)
{
	for (size_t i = 0; i < set_len; i++)
		if (set[i] == c)
			return true;
	return false;
}

// Takes one number off the front of the text. On success the text and count move past the number
// but not past the character after it; on failure both stay put and *val is not written. The sign
// goes to *neg and *val holds only the magnitude. *trailer is written only when a character
// follows the number, so a caller that tests it must preset it.
int sysctl_parse_long(const char **text, size_t *left, unsigned long *val, bool *neg, const char *separators,
		      size_t separators_len, char *trailer)
{
	char tmp[SYSCTL_NUM_BUF + 1];
	size_t len;

	if (!*left)
		return -EINVAL;
	// The number is parsed in a terminated copy, since the digit parser gets no length and would
	// otherwise run on past the end of the caller's text.
	len = min(*left, (size_t)SYSCTL_NUM_BUF);
	memcpy(tmp, *text, len);
	tmp[len] = 0;

	const char *s = tmp;
	*neg = false;
	// A lone "-" is not taken as a sign and then fails the digit test below. A leading "+" fails
	// there too.
	if (*s == '-' && *left > 1) {
		*neg = true;
		s++;
	}
	if (!isdigit((unsigned char)*s))
		return -EINVAL;

	// Base 0 leaves the choice of radix to the prefix; the pointer returned is where the digits
	// begin.
	unsigned int base = 0;
	const char *digits = parse_integer_fixup_radix(s, &base);
	unsigned long long v;
	unsigned int used = parse_integer(digits, base, &v);
	// An unsigned long holds 32 bits here: 4294967295 passes, 4294967296 is refused rather than
	// cut down.
	if ((used & parse_overflow_flag) || v > 0xffffffffULL)
		return -EINVAL;

	// Measured from the start of the copy, so that sign and prefix count too: "-0x10 5" has a sign
	// of 1, a prefix of 2 and 2 digits, so n is 5 and the text is left at the space.
	size_t n = (size_t)(digits + used - tmp);
	// The number might go on beyond what was looked at.
	if (n == SYSCTL_NUM_BUF)
		return -EINVAL;
	// A number that ends with the text needs no separator. Otherwise the next character must be in
	// the set, so "12abc" fails instead of being read as 12; a null set lets any character follow.
	if (n < *left) {
		if (separators && !in_set(tmp[n], separators, separators_len))
			return -EINVAL;
		if (trailer)
			*trailer = tmp[n];
	}
	*val = (unsigned long)v;
	*text += n;
	*left -= n;
	return 0;
}

// Text that does not fit is cut without an error: 12345 with 3 bytes left gives "123". The count
// is then 0, which makes later puts do nothing and ends the callers' loops.
void sysctl_put_long(char **buffer, size_t *left, unsigned long long val, bool neg)
{
	// The longest text is a minus sign, 20 digits and the NUL, 22 bytes, so snprintf never
	// truncates here and n is the true length.
	char tmp[SYSCTL_NUM_BUF + 2];
	int n = snprintf(tmp, sizeof(tmp), "%s%llu", neg ? "-" : "", val);
	size_t take = min((size_t)n, *left);

	memcpy(*buffer, tmp, take);
	*buffer += take;
	*left -= take;
}

void sysctl_put_char(char **buffer, size_t *left, char c)
{
	if (*left) {
		**buffer = c;
		(*buffer)++;
		(*left)--;
	}
}

// Returns true when a write must be dropped because it does not start at position 0. The number
// handlers then report success without storing anything; proc_dostring ignores the result and
// calls this only for the warning.
bool sysctl_first_pos_check(loff_t *ppos, const struct ctl_table *table)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN:
		// Printed once for all entries together, as they share this one call: later writers, even
		// to other entries, get no message.
		printk_once(KERN_WARNING "%s wrote to %s when file position was not 0!\n"
					 "This will not be supported in the future. To silence this\n"
					 "warning, set kernel.sysctl_writes_strict = -1\n",
			    current->command_name, table->procname);
		return false;
	default:
		return false;
	}
}

/* ---- int vectors ---- */

static int conv_int(bool *neg, u64 *lvalp, int *valp, int write, void *data)
{
	(void)data;
	if (write) {
		// The negative side reaches one further: a magnitude of 2147483648 is accepted with a
		// minus sign and refused without. The negation is done in long long because that magnitude
		// does not fit an int.
		if (*neg ? *lvalp > 2147483648ULL : *lvalp > 2147483647ULL)
			return -EINVAL;
		*valp = *neg ? (int)-(long long)*lvalp : (int)*lvalp;
	} else {
		// Widened before negating, since -2147483648 has no positive counterpart in an int.
		int v = *valp;
		*neg = v < 0;
		*lvalp = (u64)(v < 0 ? -(long long)v : v);
	}
	return 0;
}

// Limits for the bounded int conversions; a null pointer leaves that side open. They are pointers
// so that a limit may be a variable, as with pid_max, and its current value is used at each write.
struct int_bounds {
	const int *min;
	const int *max;
};

static int conv_int_minmax(bool *neg, u64 *lvalp, int *valp, int write, void *data)
{
	const struct int_bounds *b = (const struct int_bounds *)data;

	if (write) {
		// Converted into a temporary first, so that a value out of bounds leaves the element as it
		// was. Reads are not checked against the bounds.
		int tmp;
		int err = conv_int(neg, lvalp, &tmp, 1, nullptr);
		if (err)
			return err;
		if ((b->min && tmp < *b->min) || (b->max && tmp > *b->max))
			return -EINVAL;
		*valp = tmp;
		return 0;
	}
	return conv_int(neg, lvalp, valp, 0, nullptr);
}

static int conv_int_seconds(bool *neg, u64 *lvalp, int *valp, int write, void *data)
{
	(void)data;
	if (write) {
		// Limits the seconds so that the product with HZ fits an int: with HZ at 100 the largest
		// value is 21474836. Reading divides and drops the remainder, so 250 ticks show as 2.
		if (*lvalp > (u64)(INT_MAX / HZ))
			return -EINVAL;
		*valp = *neg ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
	} else {
		int v = *valp;
		*neg = v < 0;
		*lvalp = (u64)(v < 0 ? -(long long)v : v) / HZ;
	}
	return 0;
}

static int conv_int_userhz(bool *neg, u64 *lvalp, int *valp, int write, void *data)
{
	// User clock ticks run at the tick rate: the value passes unchanged.
	return conv_int(neg, lvalp, valp, write, data);
}

/* Milliseconds to ticks, rounded up; beyond the int range the longest offset. */
static int ms_to_ticks(bool neg, u64 ms)
{
	// Negative or very large times are not refused but become the longest offset, so conv_int_ms
	// accepts every number the parser lets through.
	if (neg || ms >= 0x80000000ULL)
		return (int)MAX_JIFFY_OFFSET;
	// Rounding up keeps a short non-zero time from becoming 0 ticks. With HZ at 100 a tick is 10
	// ms: 1 ms gives (1 + 9) / 10 = 1 tick, and 25 ms gives 3, which reads back as 30.
	return (int)((ms + (1000 / HZ) - 1) / (1000 / HZ));
}

static int conv_int_ms(bool *neg, u64 *lvalp, int *valp, int write, void *data)
{
	(void)data;
	if (write) {
		*valp = ms_to_ticks(*neg, *lvalp);
	} else {
		int v = *valp;
		*neg = v < 0;
		*lvalp = (u64)(v < 0 ? -(long long)v : v) * (1000 / HZ);
	}
	return 0;
}

// The bounds are in ticks, not milliseconds, and are applied after rounding. With HZ at 100 an
// upper bound of 100 admits 1000 ms, while 1001 ms rounds up to 101 ticks and is refused. A
// negative time is compared as the longest offset.
static int conv_int_ms_minmax(bool *neg, u64 *lvalp, int *valp, int write, void *data)
{
	const struct int_bounds *b = (const struct int_bounds *)data;

	if (write) {
		int ticks = ms_to_ticks(*neg, *lvalp);
		if ((b->min && ticks < *b->min) || (b->max && ticks > *b->max))
			return -EINVAL;
		*valp = ticks;
		return 0;
	}
	return conv_int_ms(neg, lvalp, valp, 0, nullptr);
}

// On a write the conversion reads sign and magnitude and stores the element; on a read it goes the
// other way. Any non-zero result ends the loop in sysctl_do_vec and reaches the program as
// -EINVAL.
typedef int int_conv_t(bool *neg, u64 *lvalp, int *valp, int write, void *data);

/*
 * The loop every vector handler shares (int and unsigned long elements):
 * the conversion turns a sign and magnitude into an element on a write and
 * back on a read. Magnitudes are 64 bits wide: a read of 0x3FFFFFFE ticks
 * in milliseconds passes 32 bits.
 */
template <typename T>
static int sysctl_do_vec(T *vals, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos, int (*conv)(bool *neg, u64 *lvalp, T *valp, int write, void *data), void *data)
{
	size_t elems, left;
	int err = 0;
	// Stays true until one element is complete: it is cleared in the loops' increment step, which
	// a break skips.
	bool first = true;

	// A value is given out in a single read. The next read comes at a non-zero position and gets
	// length 0, which programs take as end of file.
	if (!vals || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	elems = (size_t)table->maxlen / sizeof(T);
	left = *lenp;

	if (write) {
		// The jump skips the subtraction before the label, so the length stays whole and the
		// position moves past it: the program sees a full write although no element changed.
		if (sysctl_first_pos_check(ppos, table))
			goto out;
		const char *p = (const char *)buffer;
		left = min(left, (size_t)SYSCTL_MAX_WRITE);
		// Elements are stored as they are parsed, not all at the end: "1 2 x" sets the first two
		// and then fails, and they keep their new values. Fewer numbers than elements is no error;
		// the rest are left alone.
		for (size_t i = 0; i < elems && left; i++, first = false) {
			unsigned long parsed;
			bool neg;
			skip_spaces_counted(&p, &left);
			if (!left)
				break;
			err = sysctl_parse_long(&p, &left, &parsed, &neg, vector_separators, sizeof(vector_separators),
						nullptr);
			if (err)
				break;
			u64 mag = parsed;
			if (conv(&neg, &mag, &vals[i], 1, data)) {
				err = -EINVAL;
				break;
			}
		}
		// Blanks and the newline after the last number count as consumed. With one element, "5
		// 6\n" stores 5, leaves "6\n" over and reports 2 of 4 bytes.
		if (!err)
			skip_spaces_counted(&p, &left);
		// Nothing was stored: either the first number was bad or the text held only blanks. Length
		// and position are left untouched in this case.
		if (first)
			return err ? err : -EINVAL;
	} else {
		char *out = (char *)buffer;
		for (size_t i = 0; i < elems && left; i++, first = false) {
			u64 mag;
			bool neg;
			if (conv(&neg, &mag, &vals[i], 0, data)) {
				err = -EINVAL;
				break;
			}
			// The tab goes before each element but the first, so three elements read as
			// "1\t2\t3\n" with none at the end.
			if (!first)
				sysctl_put_char(&out, &left, '\t');
			sysctl_put_long(&out, &left, mag, neg);
		}
		if (!first && !err && left)
			sysctl_put_char(&out, &left, '\n');
	}
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

static int sysctl_do_intvec(int *vals, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			    loff_t *ppos, int_conv_t *conv, void *data)
{
	return sysctl_do_vec<int>(vals, table, write, buffer, lenp, ppos, conv ? conv : conv_int, data);
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return sysctl_do_intvec((int *)table->data, table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The bounds can live on the stack because the conversion uses them only during this call.
	struct int_bounds b = {(const int *)table->extra1, (const int *)table->extra2};
	return sysctl_do_intvec((int *)table->data, table, write, buffer, lenp, ppos, conv_int_minmax, &b);
}

int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return sysctl_do_intvec((int *)table->data, table, write, buffer, lenp, ppos, conv_int_seconds, nullptr);
}

int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	return sysctl_do_intvec((int *)table->data, table, write, buffer, lenp, ppos, conv_int_userhz, nullptr);
}

int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return sysctl_do_intvec((int *)table->data, table, write, buffer, lenp, ppos, conv_int_ms, nullptr);
}

int sysctl_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	struct int_bounds b = {(const int *)table->extra1, (const int *)table->extra2};
	return sysctl_do_intvec((int *)table->data, table, write, buffer, lenp, ppos, conv_int_ms_minmax, &b);
}

/* ---- one unsigned int ---- */

static int conv_uint(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	(void)data;
	// The sign is not passed in: sysctl_do_uintvec has already refused a minus sign.
	if (write)
		*valp = (unsigned int)*lvalp;
	else
		*lvalp = *valp;
	return 0;
}

struct uint_bounds {
	const unsigned int *min;
	const unsigned int *max;
};

static int conv_uint_minmax(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	const struct uint_bounds *b = (const struct uint_bounds *)data;

	if (write) {
		if ((b->min && *lvalp < *b->min) || (b->max && *lvalp > *b->max))
			return -EINVAL;
		*valp = (unsigned int)*lvalp;
		return 0;
	}
	*lvalp = *valp;
	return 0;
}

// Handles exactly one unsigned int, unlike the int vectors, and leaves the storing to the
// conversion; a null one means conv_uint.
int sysctl_do_uintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		      uint_conv_t *conv, void *data)
{
	unsigned int *val = (unsigned int *)table->data;
	size_t left;

	if (!val || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	// An entry whose size is not that of one element is refused for reads and writes alike, rather
	// than handled in part.
	if ((size_t)table->maxlen / sizeof(unsigned int) != 1) {
		*lenp = 0;
		return -EINVAL;
	}
	if (!conv)
		conv = conv_uint;
	left = *lenp;

	if (write) {
		if (sysctl_first_pos_check(ppos, table)) {
			*ppos += *lenp;
			return 0;
		}
		const char *p = (const char *)buffer;
		unsigned long lval;
		bool neg;
		left = min(left, (size_t)SYSCTL_MAX_WRITE);
		skip_spaces_counted(&p, &left);
		if (!left)
			return -EINVAL;
		// Any minus sign is refused, even in "-0". Text after the first separator is not looked
		// at: "5 6" stores 5.
		if (sysctl_parse_long(&p, &left, &lval, &neg, vector_separators, sizeof(vector_separators),
				      nullptr) ||
		    neg)
			return -EINVAL;
		if (conv(&lval, val, 1, data))
			return -EINVAL;
		// The whole write counts as consumed; length and position stay.
		return 0;
	}

	char *out = (char *)buffer;
	unsigned long lval;
	if (conv(&lval, val, 0, data))
		return -EINVAL;
	sysctl_put_long(&out, &left, lval, false);
	sysctl_put_char(&out, &left, '\n');
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return sysctl_do_uintvec(table, write, buffer, lenp, ppos, conv_uint, nullptr);
}

int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct uint_bounds b = {(const unsigned int *)table->extra1, (const unsigned int *)table->extra2};
	return sysctl_do_uintvec(table, write, buffer, lenp, ppos, conv_uint_minmax, &b);
}

/* ---- bytes and booleans, through a temporary int entry ---- */

int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Limits used when the entry names none; with them or with checked ones from the entry, a
	// stored value always fits a byte.
	static const unsigned int u8_min = 0, u8_max = 255;
	u8 *data = (u8 *)table->data;
	unsigned int tmp;
	struct uint_bounds b = {&u8_min, &u8_max};
	// A copy, because data and maxlen must point the unsigned int code at a temporary while the
	// registered entry stays unchanged. Handing it the byte itself would make it read and write
	// past it.
	struct ctl_table t = *table;
	int err;

	if (table->maxlen != sizeof(u8))
		return -EINVAL;
	// The entry's limits are unsigned ints although the value is a byte. One above 255 makes every
	// access fail, reads included.
	if (table->extra1) {
		b.min = (const unsigned int *)table->extra1;
		if (*b.min > 255)
			return -EINVAL;
	}
	if (table->extra2) {
		b.max = (const unsigned int *)table->extra2;
		if (*b.max > 255)
			return -EINVAL;
	}
	// Loaded before a write too: a write dropped for its file position returns 0 without touching
	// tmp, and the old value is then stored back below. A null data pointer is passed on as null,
	// which gives length 0.
	tmp = data ? *data : 0;
	t.maxlen = sizeof(unsigned int);
	t.data = data ? &tmp : nullptr;
	err = sysctl_do_uintvec(&t, write, buffer, lenp, ppos, conv_uint_minmax, &b);
	if (!err && write && data)
		*data = (u8)tmp;
	return err;
}

int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	bool *data = (bool *)table->data;
	struct ctl_table t = *table;
	int tmp, err;

	if (table->maxlen != sizeof(bool))
		return -EINVAL;
	// The current value is loaded first, so that a dropped write, which also returns 0, stores the
	// same value again. Any non-zero number, even a negative one, sets true; reads give only 0 or
	// 1.
	tmp = data ? (*data ? 1 : 0) : 0;
	t.maxlen = sizeof(int);
	t.data = data ? &tmp : nullptr;
	err = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (!err && write && data)
		*data = tmp != 0;
	return err;
}

/* ---- unsigned long vectors ---- */

struct ulong_scale {
	// Factors from the written unit to the stored one; neither may be 0, as a write divides by div
	// and a read by mult.
	unsigned long mult, div;
	// Limits in the stored unit, applied after scaling; null leaves that side open.
	const unsigned long *lo, *hi;
};

// No sign; written values scaled by mult / div in 64 bits (100 x ms would
// pass 32 bits above 42,949,672 ms) and bounded; reads scaled back.
static int conv_ulong(bool *neg, u64 *lvalp, unsigned long *valp, int write, void *data)
{
	const struct ulong_scale *sc = (const struct ulong_scale *)data;

	if (write) {
		if (*neg)
			return -EINVAL;
		// Multiplied before dividing to keep precision, and rounded down, unlike ms_to_ticks. With
		// HZ at 100, 1505 ms gives 150500 / 1000 = 150 ticks, which read back as 1500, and 5 ms
		// gives 0.
		u64 scaled = *lvalp * sc->mult / sc->div;
		if (scaled > 0xffffffffULL || (sc->lo && scaled < *sc->lo) || (sc->hi && scaled > *sc->hi))
			return -EINVAL;
		*valp = (unsigned long)scaled;
	} else {
		*neg = false;
		*lvalp = (u64)*valp * sc->div / sc->mult;
	}
	return 0;
}

static int sysctl_do_ulongvec(unsigned long *vals, const struct ctl_table *table, int write, void *buffer,
			      size_t *lenp, loff_t *ppos, unsigned long mult, unsigned long div)
{
	struct ulong_scale sc = {mult, div, (const unsigned long *)table->extra1, (const unsigned long *)table->extra2};
	return sysctl_do_vec<unsigned long>(vals, table, write, buffer, lenp, ppos, conv_ulong, &sc);
}

int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return sysctl_do_ulongvec((unsigned long *)table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	return sysctl_do_ulongvec((unsigned long *)table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}

/* ---- strings ---- */

int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = (char *)table->data;
	size_t maxlen = (size_t)table->maxlen;

	// Called only for its warning. Strings can be written piece by piece, so a non-zero position
	// is dealt with below instead of dropping the write.
	if (write)
		(void)sysctl_first_pos_check(ppos, table);
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		size_t len = 0;
		// In strict mode the text goes in at the file position, which may not lie past the current
		// end: with "abc" stored, "de" at position 3 gives "abcde", at 1 gives "ade", and at 4
		// changes nothing yet returns 0. In the other modes each write starts the string afresh.
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			len = min(strnlen(data, maxlen), maxlen - 1);
			if ((size_t)*ppos > len)
				return 0;
			len = (size_t)*ppos;
		}
		*ppos += *lenp;
		const char *p = (const char *)buffer;
		// Stops at a newline or NUL, or with one byte kept for the terminator. Text that does not
		// fit is dropped, though the position has already moved past the whole write.
		for (size_t i = 0; i < *lenp && len < maxlen - 1; i++) {
			char c = p[i];
			if (!c || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
		return 0;
	}

	size_t len = strnlen(data, maxlen);
	// A position equal to the length still goes on, because the newline may be outstanding: "abc"
	// read with a 3-byte buffer gives "abc", then "\n", then end of file.
	if ((size_t)*ppos > len) {
		*lenp = 0;
		return 0;
	}
	size_t from = (size_t)*ppos;
	size_t n = len - from;
	char *out = (char *)buffer;
	if (n > *lenp)
		n = *lenp;
	memcpy(out, data + from, n);
	if (n < *lenp) {
		out[n] = '\n';
		n++;
	}
	*lenp = n;
	*ppos += n;
	return 0;
}

/* ---- large bitmaps ---- */

int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The entry holds the address of a pointer to the bitmap, not of the bitmap itself, and maxlen
	// counts bits rather than bytes.
	unsigned long *bitmap = table->data ? *(unsigned long **)table->data : nullptr;
	unsigned int nbits = (unsigned int)table->maxlen;
	size_t left = *lenp;
	int err = 0;

	if (!bitmap || !nbits || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		// What may follow the first number of an item and the second number of a range. A "-" is
		// missing from the second set, so "1-2-3" is refused.
		static const char tr_a[] = {'-', ',', '\n'};
		static const char tr_b[] = {',', '\n', 0};
		const char *p = (const char *)buffer;
		size_t skipped = 0;

		// A non-zero skipped records that the text was cut, which tells the loop that a number at
		// the end may be incomplete.
		if (left > SYSCTL_MAX_WRITE) {
			left = SYSCTL_MAX_WRITE;
			skipped = *lenp - left;
		}
		// The list is gathered in a bitmap of its own, so that an error anywhere in it leaves the
		// real one unchanged.
		unsigned long *tmp = bitmap_zalloc(nbits, GFP_KERNEL);
		if (!tmp)
			return -ENOMEM;
		skip_char(&p, &left, '\n');
		while (!err && left) {
			unsigned long a, b;
			bool neg;
			char c = 0;
			// Start of the item, so that a range cut in its second number is handed back whole and
			// not just from the "-" on.
			size_t saved_left = left;
			const char *saved_p = p;

			err = sysctl_parse_long(&p, &left, &a, &neg, tr_a, sizeof(tr_a), &c);
			// An unfinished number at the end of a cut write waits for the next write.
			if (left <= 1 && skipped) {
				left = saved_left;
				p = saved_p;
				err = 0;
				break;
			}
			if (err)
				break;
			if (a >= nbits || neg) {
				err = -EINVAL;
				break;
			}
			b = a;
			// Steps over the character that ended the number; parsing had left it in place and
			// reported it in c.
			if (left) {
				p++;
				left--;
			}
			if (c == '-') {
				c = 0;
				err = sysctl_parse_long(&p, &left, &b, &neg, tr_b, sizeof(tr_b), &c);
				if (!left && skipped) {
					left = saved_left;
					p = saved_p;
					err = 0;
					break;
				}
				if (err)
					break;
				if (b >= nbits || neg || a > b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					p++;
					left--;
				}
			}
			// Both ends are included: "3-5" sets 5 - 3 + 1 = 3 bits from bit 3. A single number
			// has b equal to a and sets one.
			bitmap_set(tmp, (unsigned int)a, (unsigned int)(b - a + 1));
			skip_char(&p, &left, '\n');
		}
		// The part never looked at counts as unconsumed, so the program is told to send it again.
		left += skipped;
		if (!err) {
			// A write at position 0 replaces the bitmap, while one further on adds to it. That
			// lets a long list arrive in several writes without the later ones erasing the
			// earlier.
			if (*ppos)
				__bitmap_or(bitmap, bitmap, tmp, nbits);
			else
				bitmap_copy(bitmap, tmp, nbits);
			*lenp -= left;
			*ppos += *lenp;
		}
		bitmap_free(tmp);
		return err;
	}

	char *out = (char *)buffer;
	bool first = true;
	unsigned int bit = (unsigned int)find_next_bit(bitmap, nbits, 0);
	while (bit < nbits && left) {
		// The run ends just before the next clear bit; with none left the search gives nbits, so
		// the run ends at the last bit. Bits 3, 4, 5 and 9 read as "3-5,9", and an empty bitmap as
		// a bare newline.
		unsigned int end = (unsigned int)find_next_zero_bit(bitmap, nbits, bit + 1) - 1;
		if (!first)
			sysctl_put_char(&out, &left, ',');
		sysctl_put_long(&out, &left, bit, false);
		if (end != bit) {
			sysctl_put_char(&out, &left, '-');
			sysctl_put_long(&out, &left, end, false);
		}
		first = false;
		bit = (unsigned int)find_next_bit(bitmap, nbits, end + 1);
	}
	sysctl_put_char(&out, &left, '\n');
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

/* ---- special entries ---- */

int sysctl_taint_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t = *table;
	unsigned long tmp = taint_mask_get();
	int err;

	// Asked for writes on top of the file mode; reading the mask needs no capability.
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0 || !write)
		return err;
	// Tested before the loop, so that a write with a forbidden flag adds none of its flags, not
	// even the permitted ones.
	if (panic_on_taint_nousertaint && (tmp & panic_on_taint))
		return -EINVAL;
	// Bits are only ever added.
	for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
		if (tmp & (1UL << i))
			add_taint(i, LOCKDEP_STILL_OK);
	return err;
}

int sysctl_cad_pid_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t = *table;
	// Shown as the number the pid has in the reader's own pid namespace.
	int tmp = pid_vnr(cad_pid);
	int err;

	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	err = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	// The lookup takes a reference, which passes to cad_pid. An unknown number leaves cad_pid as
	// it was.
	struct pid *new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	// The exchange yields the previous pid in one step, so two writers at once each drop the
	// reference of a different one and none is released twice.
	put_pid(__atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_ACQ_REL));
	return 0;
}

int sysctl_sysrq_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t = *table;
	// The entry has no data of its own: the mask is fetched for the text handler and a new one is
	// applied through sysrq_toggle_support.
	int tmp = sysrq_mask();
	int err;

	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	err = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	sysrq_toggle_support(tmp);
	return 0;
}

int sysctl_static_key_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	// One lock for all keys, held from reading the state until it is switched, so that writers
	// cannot interleave between the two.
	static DEFINE_MUTEX(static_key_mutex);
	struct static_key *key = (struct static_key *)table->data;
	struct ctl_table t = *table;
	int val, err;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&static_key_mutex);
	val = static_key_enabled(key) ? 1 : 0;
	t.data = &val;
	t.maxlen = sizeof(val);
	// Set here whatever the entry says, so only 0 and 1 are accepted.
	t.extra1 = SYSCTL_ZERO;
	t.extra2 = SYSCTL_ONE;
	err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (write && !err) {
		if (val)
			static_key_enable(key);
		else
			static_key_disable(key);
	}
	mutex_unlock(&static_key_mutex);
	return err;
}

/* ---- the base tables: /proc/sys/kernel and /proc/sys/vm ---- */

// Entries whose handler keeps the value elsewhere still name a word of the
// right size for validation; the read-only constants are never written
// (mode 0444 stops every write before a handler runs).
struct ctl_table kern_base_table[KERN_TABLE_ENTRIES] = {
	{"panic", &panic_timeout, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"tainted", nullptr, sizeof(long), 0644, 0, sysctl_taint_handler, nullptr, nullptr, nullptr},
	{"sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_NEG_ONE, SYSCTL_ONE},
	{"print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"modprobe", modprobe_path, sizeof(modprobe_path), 0644, 0, proc_dostring, nullptr, nullptr, nullptr},
	// Only 1 can be written: once set it stays set.
	{"modules_disabled", &modules_disabled, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ONE,
	 SYSCTL_ONE},
	{"hotplug", uevent_helper, UEVENT_HELPER_PATH_LEN, 0644, 0, proc_dostring, nullptr, nullptr, nullptr},
	{"sysrq", nullptr, sizeof(int), 0644, 0, sysctl_sysrq_handler, nullptr, nullptr, nullptr},
	{"cad_pid", nullptr, sizeof(int), 0600, 0, sysctl_cad_pid_handler, nullptr, nullptr, nullptr},
	{"threads-max", nullptr, sizeof(int), 0644, 0, threads_max_sysctl, nullptr, nullptr, nullptr},
	{"overflowuid", &overflowuid, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_MAXOLDUID},
	{"overflowgid", &overflowgid, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_MAXOLDUID},
	{"pid_max", &pid_max, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, &pid_max_lower, &pid_max_upper},
	{"panic_on_oops", &panic_on_oops, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"panic_print", &panic_print, sizeof(unsigned long), 0644, 0, proc_doulongvec_minmax, nullptr, nullptr,
	 nullptr},
	{"ngroups_max", (void *)&ngroups_max, sizeof(int), 0444, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"cap_last_cap", (void *)&cap_last_cap, sizeof(int), 0444, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"randomize_va_space", &randomize_va_space, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"max_lock_depth", &max_lock_depth, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"panic_on_warn", &panic_on_warn, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
	{},
};

// Where the shared bounded handlers are used, the last two fields are the lower and upper limit,
// and a null one leaves that side open. The array size is fixed by VM_TABLE_ENTRIES: a row too
// many does not compile, while one too few leaves an extra empty row at the end.
struct ctl_table vm_base_table[VM_TABLE_ENTRIES] = {
	{"overcommit_memory", &overcommit_memory_policy, sizeof(int), 0644, 0, vm_overcommit_policy_sysctl, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
	{"overcommit_ratio", &overcommit_ratio, sizeof(int), 0644, 0, vm_overcommit_ratio_sysctl, nullptr, nullptr,
	 nullptr},
	{"overcommit_kbytes", &overcommit_kbytes, sizeof(unsigned long), 0644, 0, vm_overcommit_kbytes_sysctl,
	 nullptr, nullptr, nullptr},
	{"page-cluster", &page_cluster, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 (void *)&page_cluster_max},
	{"dirtytime_expire_seconds", &dirtytime_expire_interval, sizeof(int), 0644, 0, vm_dirtytime_expire_sysctl,
	 nullptr, SYSCTL_ZERO, nullptr},
	{"swappiness", &vm_swappiness, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_TWO_HUNDRED},
	{"drop_caches", &sysctl_drop_caches, sizeof(int), 0200, 0, drop_caches_handler, nullptr, SYSCTL_ONE,
	 SYSCTL_FOUR},
	{"page_lock_unfairness", &sysctl_page_lock_unfairness, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, nullptr},
	{"max_map_count", &max_map_count, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 nullptr},
	{"vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, nullptr},
	{"legacy_va_layout", &legacy_va_layout, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 nullptr},
	{"mmap_min_addr", &mmap_min_addr_setting, sizeof(unsigned long), 0644, 0, vm_mmap_min_addr_sysctl, nullptr,
	 nullptr, nullptr},
	{"user_reserve_kbytes", &user_reserve_kbytes, sizeof(unsigned long), 0644, 0, proc_doulongvec_minmax,
	 nullptr, nullptr, nullptr},
	{"admin_reserve_kbytes", &admin_reserve_kbytes, sizeof(unsigned long), 0644, 0, proc_doulongvec_minmax,
	 nullptr, nullptr, nullptr},
	{"mmap_rnd_bits", &mmap_rnd_bits, sizeof(int), 0600, 0, proc_dointvec_minmax, nullptr,
	 (void *)&mmap_rnd_bits_min, (void *)&mmap_rnd_bits_max},
	{},
};

// The sizes passed count the empty last row of each table as well. The result is 0 in every case.
int sysctl_register_base_tables(void)
{
	register_sysctl_init("kernel", kern_base_table, "kern_table", ARRAY_SIZE(kern_base_table));
	register_sysctl_init("vm", vm_base_table, "vm_table", ARRAY_SIZE(vm_base_table));
	return 0;
}
