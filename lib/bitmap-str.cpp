/*
 * Bitmaps as text, for sysfs files and boot switches: hexadecimal masks
 * and range lists, parsed and printed.
 */
#include <zelvo/bitmap.h>
#include <zelvo/ctype.h>
#include <zelvo/parse_integer.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/fs.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/pfn.h>

/* ---- Hex masks ---------------------------------------------------------------------- */

/*
 * Reads one group backwards from end (exclusive) towards start; returns
 * where it begins, separator consumed after eight digits, or an error
 * pointer.
 */
static const char *mask_group_reverse(const char *start, const char *end, u32 *num)
{
	u32 value = 0;

	for (int shift = 0; shift < 32; shift += 4) {
		// Digits arrive from the lowest up, so shift grows by 4 each time: for "1f", f lands in
		// bits 0 to 3 and 1 in bits 4 to 7.
		int c = hex_to_bin(*--end);

		if (c < 0)
			return (const char *)ERR_PTR(-EINVAL);
		value |= (u32)c << shift;
		// A group may be shorter than eight digits. The separator stays unread here, and
		// bitmap_parse() skips it before the next group.
		if (start == end || end[-1] == ',' || isspace(end[-1]))
			goto out;
	}
	/* Eight digits: a ninth is too many, anything else separates. */
	if (hex_to_bin(end[-1]) >= 0)
		return (const char *)ERR_PTR(-EOVERFLOW);
	end--;
out:
	*num = value;
	return end;
}

// Parses the text from its end, because the last group holds the lowest bits: "1,00000003" puts 3
// in word 0 and 1 in word 1. Text with no groups clears the whole mask. On an error, words already
// parsed remain in maskp.
int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	const char *end = strnchr_or_nul(start, buflen, '\n');
	unsigned int chunks = BITS_TO_U32((unsigned int)nmaskbits);
	unsigned int groups = 0;

	for (;;) {
		while (end > start && (isspace(end[-1]) || end[-1] == ','))
			end--;
		if (end == start)
			break;
		// Counts groups, not their values, so a surplus group of zeros is refused as well. The
		// test must precede the store, which would otherwise run past the mask.
		if (groups == chunks)
			return -EOVERFLOW;
		u32 word;
		end = mask_group_reverse(start, end, &word);
		if (IS_ERR(end))
			return (int)PTR_ERR(end);
		maskp[groups++] = word;
	}

	unsigned int used = groups * 32;
	// Groups left out at the front of the text stand for zeros.
	if (used < (unsigned int)nmaskbits) {
		bitmap_clear(maskp, used, (unsigned int)nmaskbits - used);
		return 0;
	}
	// The last word can have room above nmaskbits. With 4 bits, "f" passes, but "1f" sets bit 4
	// and is refused.
	if (find_next_bit(maskp, used, (unsigned int)nmaskbits) != used)
		return -EOVERFLOW;
	return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
		      int nmaskbits)
{
	char *buf = (char *)memdup_user_nul(ubuf, ulen);
	int ret;

	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	// The copy ends in a NUL, which stops the scan, so no real length has to be passed.
	ret = bitmap_parse(buf, UINT_MAX, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

/* ---- Range lists ---------------------------------------------------------------------- */

struct list_region {
	// start and end are both inclusive. In each group of group_len bits, counted from start, the
	// first off bits are set.
	unsigned int start;
	unsigned int off;
	unsigned int group_len;
	unsigned int end;
	unsigned int nbits;
};

static bool is_all(const char *s)
{
	return tolower(s[0]) == 'a' && tolower(s[1]) == 'l' && tolower(s[2]) == 'l';
}

static bool end_of_region(char c) { return isspace(c) || c == ',' || c == '\0'; }

/* "N" (the last bit) or a decimal number below 2^32; an error pointer otherwise. */
static const char *list_number(const char *str, unsigned int *num, unsigned int lastbit)
{
	unsigned long long n;
	unsigned int len;

	if (*str == 'N') {
		*num = lastbit;
		return str + 1;
	}
	len = parse_integer(str, 10, &n);
	if (!len)
		return (const char *)ERR_PTR(-EINVAL);
	// Refuses both a number that overflowed the 64-bit parse and one that does not fit in 32 bits,
	// before it is narrowed.
	if ((len & parse_overflow_flag) || n != (u32)n)
		return (const char *)ERR_PTR(-EOVERFLOW);
	*num = (unsigned int)n;
	return str + len;
}

static int check_region(const struct list_region *r)
{
	// Besides rejecting malformed regions, the test for a zero group_len keeps set_region() from
	// looping forever, since that is its step.
	if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

static void set_region(const struct list_region *r, unsigned long *bitmap)
{
	// "0-9:2/4" sets 0, 1, 4, 5, 8 and 9; the minimum cuts a group that would run past end. The
	// 64-bit s cannot wrap when group_len is added near the top of the 32-bit range.
	for (unsigned long long s = r->start; s <= r->end; s += r->group_len) {
		unsigned int n = (unsigned int)min_t(unsigned long long, r->end - s + 1, r->off);

		bitmap_set(bitmap, (unsigned int)s, n);
	}
}

// Regions add up, so overlaps and duplicates are harmless. The mask is cleared first, so a null or
// empty list gives an empty mask; on an error the regions before the bad one stay set.
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	struct list_region r;
	unsigned int lastbit = (unsigned int)nmaskbits - 1;

	bitmap_zero(maskp, (unsigned int)nmaskbits);
	if (!buf)
		return 0;
	r.nbits = (unsigned int)nmaskbits;

	for (;;) {
		bool pattern = false;

		while (*buf && (isspace(*buf) || *buf == ','))
			buf++;
		if (!*buf)
			return 0;

		// Only the three letters are matched here. Whatever follows goes through the same checks
		// as after a range, so "all:1/2" takes every other bit and "allx" is refused.
		if (is_all(buf)) {
			r.start = 0;
			r.end = lastbit;
			buf += 3;
		} else {
			buf = list_number(buf, &r.start, lastbit);
			if (IS_ERR(buf))
				return (int)PTR_ERR(buf);
			// A lone number is a region of one bit and takes no pattern: "5:1/2" reaches the test
			// for '-' and fails.
			if (end_of_region(*buf)) {
				r.end = r.start;
				goto no_pattern;
			}
			if (*buf != '-')
				return -EINVAL;
			buf = list_number(buf + 1, &r.end, lastbit);
			if (IS_ERR(buf))
				return (int)PTR_ERR(buf);
		}

		if (*buf == ':') {
			buf = list_number(buf + 1, &r.off, lastbit);
			if (IS_ERR(buf))
				return (int)PTR_ERR(buf);
			if (*buf != '/')
				return -EINVAL;
			buf = list_number(buf + 1, &r.group_len, lastbit);
			if (IS_ERR(buf))
				return (int)PTR_ERR(buf);
			pattern = true;
		} else if (!end_of_region(*buf)) {
			return -EINVAL;
		}
no_pattern:
		// Without a pattern the region is a single group. A length of end + 1 is at least that of
		// the region, so set_region() finishes in one pass.
		if (!pattern)
			r.off = r.group_len = r.end + 1;

		int ret = check_region(&r);
		if (ret)
			return ret;
		set_region(&r, maskp);

		/* A region without a pattern ends the list at a NUL or a newline. */
		if (!pattern && (*buf == '\0' || *buf == '\n'))
			return 0;
	}
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
			  int nmaskbits)
{
	char *buf = (char *)memdup_user_nul(ubuf, ulen);
	int ret;

	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

/* ---- Printing --------------------------------------------------------------------------- */

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	// Room left from buf to the end of its page, so the output never crosses into the next one;
	// longer text is cut short.
	size_t len = PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1));

	return scnprintf(buf, len, list ? "%*pbl\n" : "%*pb\n", nmaskbits, maskp);
}

static int bitmap_print_at_offset(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
				  loff_t off, size_t count)
{
	// The whole text is built anew on each call and only the part at off is copied out. A mask
	// that changes between two calls can therefore give pieces that do not match.
	char *data = kasprintf(GFP_KERNEL, list ? "%*pbl\n" : "%*pb\n", nmaskbits, maskp);
	int size;

	if (!data)
		return -ENOMEM;
	/* The NUL is part of the text read in pieces. */
	size = (int)memory_read_from_buffer(buf, count, &off, data, strlen(data) + 1);
	kfree(data);
	return size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
				size_t count)
{
	return bitmap_print_at_offset(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
			     size_t count)
{
	return bitmap_print_at_offset(true, buf, maskp, nmaskbits, off, count);
}
