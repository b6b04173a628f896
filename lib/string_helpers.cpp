/*
 * Escaping and unescaping, quotable copies, human-readable sizes, string
 * arrays, and the fatal report of the fortified string routines.
 */
#include <zelvo/string_helpers.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/math64.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/cmdline.h>
#include <zelvo/fs.h>
#include <zelvo/device.h>
#include <zelvo/mman.h>

/* Human-readable sizes. */

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	// The units argument indexes both units_str and divisor, so the two tables must keep the same
	// order: powers of 1000 first, powers of 1024 second.
	static const char *const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
	static const char *const units_2[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB" };
	static const char *const *const units_str[] = { units_10, units_2 };
	static const unsigned int divisor[] = { 1000, 1024 };
	// Half of the last place shown, in thousandths: 500 with no decimals, 50 with one, 5 with two.
	static const unsigned int rounding[] = { 500, 50, 5 };
	unsigned int i = 0, j;
	u32 remainder = 0, sf_cap;
	char tmp[8];
	const char *unit;

	tmp[0] = '\0';

	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	/* Both factors below 2^32 first, so that their product fits in 64 bits. */
	while (blk_size >> 32) {
		// The remainder is dropped, which loses less than one part in four million, as the
		// quotient is still at least 2^32 / 1024.
		do_div(blk_size, divisor[units]);
		i++;
	}
	while (size >> 32) {
		do_div(size, divisor[units]);
		i++;
	}

	size *= blk_size;

	// Only the last remainder matters: it is the fraction of the final unit. 1536 in binary units
	// gives size 1, remainder 512 and i = 1.
	while (size >= divisor[units]) {
		remainder = do_div(size, divisor[units]);
		i++;
	}

	/* Three significant figures: two decimals below 10, one below 100. */
	sf_cap = (u32)size;
	// This ends only because size cannot be zero here: zero input left early and no division above
	// yields zero. For size 1, sf_cap goes 1, 10, 100 and j becomes 2.
	for (j = 0; sf_cap * 10 < 1000; j++)
		sf_cap *= 10;

	// 1024ths become thousandths, so that both unit systems round and print alike: 512 * 1000 >>
	// 10 = 500.
	if (units == SIZE_UNITS_BINARY) {
		remainder *= 1000;
		remainder >>= 10;
	}

	remainder += rounding[j];
	// Rounding may carry into the whole part: 1999 in decimal units is 1 and 999, then 1004, and
	// prints as "2.00 kB".
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}

	if (j) {
		// Three digits are always printed, then the string is cut after j of them: 505 with j = 2
		// leaves ".50".
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[j + 1] = '\0';
	}

out:
	// The product of two 64-bit numbers can go past the ninth unit, so the index is checked before
	// the lookup.
	if (i >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = units_str[units][i];

	snprintf(buf, (size_t)len, "%u%s %s", (u32)size, tmp, unit);
}

/* Unescaping. */

static bool unescape_space(const char **src, char **dst)
{
	char c;

	// On entry *src is just after the backslash. Both pointers move only on a match, so that
	// string_unescape can try the next helper after a false return.
	switch (**src) {
	case 'n':
		c = '\n';
		break;
	case 'r':
		c = '\r';
		break;
	case 't':
		c = '\t';
		break;
	case 'v':
		c = '\v';
		break;
	case 'f':
		c = '\f';
		break;
	default:
		return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

static bool unescape_octal(const char **src, char **dst)
{
	const char *p = *src;
	unsigned int num;

	if (!isodigit(*p))
		return false;

	num = (unsigned int)(*p++ - '0');
	// Stopping at 32 keeps the value within a byte. "377" goes 3, 31, 255, while "400" stops at 32
	// and leaves its last 0 as ordinary text.
	while (num < 32 && isodigit(*p) && p - *src < 3) {
		num <<= 3;
		num += (unsigned int)(*p++ - '0');
	}
	*(*dst)++ = (char)(num & 0xff);
	*src = p;
	return true;
}

static bool unescape_hex(const char **src, char **dst)
{
	// The work is done on a copy of the pointer, so an x without a hex digit after it returns
	// false with *src unmoved. One digit is enough, and a third is left as text.
	const char *p = *src;
	int digit;
	unsigned int num;

	if (*p++ != 'x')
		return false;

	digit = hex_to_bin((unsigned char)*p++);
	if (digit < 0)
		return false;
	num = (unsigned int)digit;

	digit = hex_to_bin((unsigned char)*p);
	if (digit >= 0) {
		p++;
		num = (num << 4) | (unsigned int)digit;
	}
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

static bool unescape_special(const char **src, char **dst)
{
	char c;

	switch (**src) {
	case '"':
		c = '"';
		break;
	case '\\':
		c = '\\';
		break;
	case 'a':
		c = '\a';
		break;
	case 'e':
		c = '\x1b';
		break;
	default:
		return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

int string_unescape(const char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	// A size of 0 means no limit; otherwise size counts the terminator too, and a size of 1 stores
	// nothing else.
	if (!size)
		size = SIZE_MAX;

	while (*src && --size) {
		// An unknown escape is copied with its backslash, so two characters must fit. The output
		// never gets ahead of the input, which lets src and dst be the same buffer. A lone
		// backslash at the end is copied as it is.
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if (flags & UNESC_SPACE && unescape_space(&src, &out))
				continue;
			if (flags & UNESC_OCTAL && unescape_octal(&src, &out))
				continue;
			if (flags & UNESC_HEX && unescape_hex(&src, &out))
				continue;
			if (flags & UNESC_SPECIAL && unescape_special(&src, &out))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';

	return (int)(out - dst);
}

/* Escaping: every character is counted, stored only while it fits. */

static inline void put_escaped(char **p, char *end, char c)
{
	// The position moves even when nothing is stored, so a null buffer of length 0 can be used to
	// measure.
	if (*p < end)
		**p = c;
	(*p)++;
}

static bool escape_space(unsigned char c, char **p, char *end)
{
	if (c < '\t' || c > '\r')
		return false;
	put_escaped(p, end, '\\');
	// Tab to carriage return are the consecutive codes 9 to 13, and the string follows that order:
	// newline, 10, picks index 1, 'n'.
	put_escaped(p, end, "tnvfr"[c - '\t']);
	return true;
}

static bool escape_special(unsigned char c, char **p, char *end)
{
	char to;

	switch (c) {
	case '\\':
		to = '\\';
		break;
	case '\a':
		to = 'a';
		break;
	case 0x1b:
		to = 'e';
		break;
	case '"':
		to = '"';
		break;
	default:
		return false;
	}
	put_escaped(p, end, '\\');
	put_escaped(p, end, to);
	return true;
}

static bool escape_null(unsigned char c, char **p, char *end)
{
	if (c)
		return false;
	put_escaped(p, end, '\\');
	put_escaped(p, end, '0');
	return true;
}

static void escape_octal(unsigned char c, char **p, char *end)
{
	put_escaped(p, end, '\\');
	// All three digits are written, so a digit that follows in the text cannot be taken for part
	// of the escape: 10 becomes \012.
	put_escaped(p, end, (char)(((c >> 6) & 0x07) + '0'));
	put_escaped(p, end, (char)(((c >> 3) & 0x07) + '0'));
	put_escaped(p, end, (char)(((c >> 0) & 0x07) + '0'));
}

static void escape_hex(unsigned char c, char **p, char *end)
{
	put_escaped(p, end, '\\');
	put_escaped(p, end, 'x');
	put_escaped(p, end, hex_asc_hi(c));
	put_escaped(p, end, hex_asc_lo(c));
}

int string_escape_mem(const char *src, size_t src_len, char *dst, size_t dst_len,
		      unsigned int flags, const char *only)
{
	char *p = dst;
	char *end = p + dst_len;
	// A null or empty list means that there is no dictionary, and the flags alone decide.
	bool is_dict = only && *only;
	bool is_append = flags & ESC_APPEND;

	while (src_len--) {
		unsigned char c = (unsigned char)*src++;
		/* The character search finds the terminator too: NUL is always a member. */
		bool in_dict = is_dict && strchr(only, c);

		// Without ESC_APPEND the dictionary limits escaping to its members. With it, members skip
		// the class filters below and other characters still go through them.
		if (is_dict && !in_dict && !is_append)
			goto pass;

		if (!(is_append && in_dict)) {
			if ((flags & ESC_NAP) && isprint(c) && isascii(c))
				goto pass;
			if ((flags & ESC_NP) && isprint(c))
				goto pass;
			if ((flags & ESC_NA) && isascii(c))
				goto pass;
		}

		// The short forms come before the numeric ones, and octal wins over hex. A character that
		// no enabled form takes is copied unchanged.
		if ((flags & ESC_SPACE) && escape_space(c, &p, end))
			continue;
		if ((flags & ESC_SPECIAL) && escape_special(c, &p, end))
			continue;
		if ((flags & ESC_NULL) && escape_null(c, &p, end))
			continue;
		if (flags & ESC_OCTAL) {
			escape_octal(c, &p, end);
			continue;
		}
		if (flags & ESC_HEX) {
			escape_hex(c, &p, end);
			continue;
		}
pass:
		put_escaped(&p, end, (char)c);
	}

	// This is the full length, even beyond dst_len; no terminator is written.
	return (int)(p - dst);
}

/* Quotable copies: the control and quoting characters become \xHH. */

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	static const char esc[] = "\f\n\r\t\v\a\x1b\\\"";
	const unsigned int flags = ESC_HEX;
	size_t slen, dlen;
	char *dst;

	if (!src)
		return nullptr;

	slen = strlen(src);
	// The first pass only measures: "a", newline, "b" needs 1 + 4 + 1 = 6 characters.
	dlen = (size_t)string_escape_mem(src, slen, nullptr, 0, flags, esc);
	dst = (char *)kmalloc(dlen + 1, gfp);
	if (!dst)
		return nullptr;

	// The same flags and dictionary must be used in both passes; dlen bounds the second one in any
	// case.
	WARN_ON((size_t)string_escape_mem(src, slen, dst, dlen, flags, esc) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	char *buffer = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL), *quoted;
	int res, i;

	if (!buffer)
		return nullptr;
	res = task_read_cmdline(task, buffer, PAGE_SIZE - 1);
	// A failed read is treated as an empty command line.
	if (res < 0)
		res = 0;
	buffer[res] = '\0';
	// The arguments' NULs become spaces; the ones at the end go.
	while (--res >= 0 && buffer[res] == '\0')
		;
	// res is now the index of the last non-NUL character, or -1 if there is none. "ls", NUL, "-l",
	// NUL becomes "ls -l".
	for (i = 0; i <= res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';
	quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
	char *temp, *pathname;

	if (!file)
		return kstrdup("<unknown>", gfp);
	// The name itself may be a whole page long, plus " (deleted)".
	temp = (char *)kmalloc(PATH_MAX + 11, GFP_KERNEL);
	if (!temp)
		return kstrdup("<no_memory>", gfp);
	pathname = file_path(file, temp, PATH_MAX + 11);
	if (IS_ERR(pathname))
		pathname = kstrdup("<too_long>", gfp);
	else
		pathname = kstrdup_quotable(pathname, gfp);
	// Freed only after the quoting, since the path may lie inside temp.
	kfree(temp);
	return pathname;
}

char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp)
{
	char *dst = kstrdup(src, gfp);

	if (!dst)
		return nullptr;
	return strreplace(dst, old, new_);
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	// Exactly dest_len bytes are written: 5 bytes into 8 get 3 of padding, and a longer source is
	// cut without a terminator.
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset((char *)dest + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

/* String arrays. */

int parse_int_array_user(const char __user *from, size_t count, int **array)
{
	int *ints, nints;
	char *buf;
	int ret = 0;

	buf = (char *)memdup_user_nul(from, count);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);

	// With a size of 0 get_options only counts the numbers.
	get_options(buf, 0, &nints);
	if (!nints) {
		ret = -ENOENT;
		goto free_buf;
	}

	// Element 0 holds the count, hence the extra one: "1,2,3" gives 3, 1, 2, 3. The caller frees
	// the array, which is set only on success.
	ints = (int *)kcalloc((size_t)nints + 1, sizeof(*ints), GFP_KERNEL);
	if (!ints) {
		ret = -ENOMEM;
		goto free_buf;
	}

	get_options(buf, nints + 1, ints);
	*array = ints;

free_buf:
	kfree(buf);
	return ret;
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	char **names;
	size_t i;

	/* n + 1 pointers must fit in 32 bits (and n + 1 must not wrap). */
	if (n >= (1U << 30) - 1)
		return nullptr;
	// The zeroed extra entry ends the array with a null pointer.
	names = (char **)kcalloc(n + 1, sizeof(char *), gfp);
	if (!names)
		return nullptr;

	for (i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			// Only the first i names exist at this point.
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

// What a device keeps of an array it asked for: freed with the device's resources.
struct strarray_devres {
	char **array;
	size_t n;
};

static void devm_kfree_strarray(struct device *dev, void *res)
{
	struct strarray_devres *array = (struct strarray_devres *)res;

	(void)dev;
	kfree_strarray(array->array, array->n);
}

char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n)
{
	struct strarray_devres *ptr =
		(struct strarray_devres *)devres_alloc(devm_kfree_strarray, sizeof(*ptr), GFP_KERNEL);

	// Failure is an error pointer here, whereas kasprintf_strarray returns null.
	if (!ptr)
		return (char **)ERR_PTR(-ENOMEM);
	ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
	if (!ptr->array) {
		// The record is not yet attached to the device, so it has to be freed by hand.
		devres_free(ptr);
		return (char **)ERR_PTR(-ENOMEM);
	}
	ptr->n = n;
	// Attached only once it is complete; from here on the device's cleanup frees the names, and
	// the caller must not.
	devres_add(dev, ptr);
	return ptr->array;
}

/* Fortified routines. */

void fortify_panic(const char *name)
{
	pr_emerg("detected buffer overflow in %s\n", name);
	BUG();
}

void __read_overflow2_field(size_t avail, size_t wanted) {}
void __write_overflow_field(size_t avail, size_t wanted) {}
