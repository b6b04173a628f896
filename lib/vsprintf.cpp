/*
 * The kernel's printf. It holds no lock, allocates nothing (the kasprintf
 * family aside) and never writes outside the caller's buffer, so every
 * context may use it. Measuring (size 0) and formatting share one path:
 * the write position always advances, characters are stored only below
 * the end.
 *
 * This file is the engine: the directive decoder, the number and string
 * renderers, vsnprintf and its wrappers, and the %p dispatcher. The pointer
 * extensions live in lib/vsprintf_*.cpp by what they print, the binary
 * printf in lib/vsprintf_binary.cpp, the scanner in lib/vsscanf.cpp.
 */
#include <zelvo/sprintf.h>
#include "vsprintf_internal.h"
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

/* Entry n holds the ones digit of n, then its tens digit. */
struct dec_pairs {
	// The digits are reversed because the emitters below write the least significant digit first:
	// entry 42 is '2', '4'.
	char c[200];
	constexpr dec_pairs() : c()
	{
		for (int n = 0; n < 100; n++) {
			c[2 * n] = (char)('0' + n % 10);
			c[2 * n + 1] = (char)('0' + n / 10);
		}
	}
};
static constexpr dec_pairs dec_pair_table;

static inline void put_pair(char *buf, unsigned int n)
{
	buf[0] = dec_pair_table.c[2 * n];
	buf[1] = dec_pair_table.c[2 * n + 1];
}

/*
 * 1 <= r < 100,000,000. The quotients by 100 are reciprocal products, exact
 * in this range.
 */
char *emit_dec_upto8(char *buf, unsigned int r)
{
	// Each round takes off the two lowest digits: 1234 gives "43" and leaves 12, which ends the
	// text as "4321". From 10000 up the product needs 64 bits.
	while (r >= 100) {
		unsigned int q;
		if (r >= 10000)
			q = (unsigned int)(((unsigned long long)r * 0x28F5C29) >> 32);
		else
			q = (r * 0x147B) >> 19;
		put_pair(buf, r - 100 * q);
		buf += 2;
		r = q;
	}
	*buf++ = dec_pair_table.c[2 * r];
	// The top pair drops its tens digit when that is zero, so no leading zero appears.
	if (r >= 10)
		*buf++ = dec_pair_table.c[2 * r + 1];
	return buf;
}

/* Four digits of x mod 10,000, zeros kept; returns x / 10,000. */
unsigned int emit_dec4(char *buf, unsigned int x)
{
	// Multiplying by a scaled reciprocal replaces the division by 10,000. It is exact for x up to
	// about 1.1 billion, not for every 32-bit value, so new callers must check their range.
	unsigned int q = (unsigned int)(((unsigned long long)x * 0x346DC5D7) >> 43);
	unsigned int r = x - q * 10000;
	unsigned int hi = (r * 0x147B) >> 19;

	put_pair(buf, r - 100 * hi);
	put_pair(buf + 2, hi);
	return q;
}

/*
 * Any value, without a 64-bit division: the value's 16-bit limbs are
 * carried through groups of four decimal digits (2^16 = 6'5536,
 * 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656).
 */
char *emit_dec64(char *buf, unsigned long long n)
{
	if (n < 100000000)
		return emit_dec_upto8(buf, (unsigned int)n);

	unsigned int d0 = (unsigned int)n & 0xffff;
	unsigned int d1 = (unsigned int)(n >> 16) & 0xffff;
	unsigned int d2 = (unsigned int)(n >> 32) & 0xffff;
	unsigned int d3 = (unsigned int)(n >> 48);
	unsigned int q;

	// Each sum gathers what the limbs add to one group of four digits, plus the carry from the
	// group below. This first one is the largest, at most 13489 * 65535 = 884,001,615, which
	// emit_dec4 still divides exactly.
	q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
	q = emit_dec4(buf, q);
	q += 7671 * d3 + 9496 * d2 + 6 * d1;
	q = emit_dec4(buf + 4, q);
	q += 4749 * d3 + 42 * d2;
	q = emit_dec4(buf + 8, q);
	// At most about 18.4 million with the carry, so it fits emit_dec_upto8 and the whole text
	// takes no more than 20 characters.
	q += 281 * d3;
	buf += 12;
	// When nothing is left for the top group, the zeros last written are leading zeros and are
	// removed. 100,000,000 gives the groups 0000, 0000, 1000 and loses three zeros. The value is
	// not zero, so the loop meets a digit.
	if (q)
		buf = emit_dec_upto8(buf, q);
	else
		while (buf[-1] == '0')
			--buf;
	return buf;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[24];
	int idx, len;

	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(emit_dec64(tmp, num) - tmp);
	}

	// Nothing is written if the number or the width does not fit. The result is not
	// NUL-terminated, so callers must use the returned length.
	if (len > size || width > (unsigned int)size)
		return 0;

	// The padding goes in front: 42 with width 5 is three blanks and "42", and 5 is returned.
	if (width > (unsigned int)len) {
		width = width - (unsigned int)len;
		for (idx = 0; idx < (int)width; ++idx)
			buf[idx] = ' ';
	} else {
		width = 0;
	}
	for (idx = 0; idx < len; ++idx)
		buf[idx + (int)width] = tmp[len - idx - 1];
	return len + (int)width;
}

char *render_number(char *buf, char *end, unsigned long long num, struct format_spec spec)
{
	// The longest text is a 64-bit value in octal, 22 digits.
	char tmp[24];
	char sign = 0;
	// This relies on FMT_SMALL being the ASCII case bit, 0x20: it turns 'A' into 'a' and leaves
	// the digits alone, since they already have it set.
	char locase = (char)(spec.flags & FMT_SMALL);
	unsigned int flags = spec.flags;
	unsigned int base = spec.base;
	int field_width = spec.field_width;
	int precision = spec.precision;
	bool need_pfx = (flags & FMT_SPECIAL) && base != 10;
	bool is_zero = num == 0;
	int i;

	if (flags & FMT_LEFT)
		flags &= ~FMT_ZEROPAD;
	if (flags & FMT_SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			// Unsigned negation is also right for the most negative value, whose magnitude has no
			// signed form.
			num = 0 - num;
			field_width--;
		} else if (flags & FMT_PLUS) {
			sign = '+';
			field_width--;
		} else if (flags & FMT_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	// The prefix takes its share of the width. Hex has it even for zero, while octal zero goes
	// without, as its own digit is already a 0.
	if (need_pfx) {
		if (base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	// The digits are collected lowest first and written out backwards at the end.
	i = 0;
	if (num < base) {
		tmp[i++] = (char)(hex_asc_upper[num] | locase);
	} else if (base != 10) {
		unsigned int mask = base - 1;
		unsigned int shift = base == 16 ? 4 : 3;
		do {
			tmp[i++] = (char)(hex_asc_upper[(unsigned int)num & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(emit_dec64(tmp, num) - tmp);
	}

	/* A precision never hides a digit: a zero value always prints "0". */
	if (i > precision)
		precision = i;
	// From here field_width is only the padding still owed, and a negative value means none. Each
	// padding loop runs it down to -1, so at most one of them prints.
	field_width -= precision;

	// Blanks go before the sign and prefix, zeros after them: 42 with a plus sign, zero padding
	// and width 5 becomes "+0042".
	if (!(flags & (FMT_ZEROPAD | FMT_LEFT)))
		while (--field_width >= 0)
			put(buf, end, ' ');
	if (sign)
		put(buf, end, sign);
	if (need_pfx) {
		if (base == 16 || !is_zero)
			put(buf, end, '0');
		if (base == 16)
			put(buf, end, (char)('X' | locase));
	}
	if (!(flags & FMT_LEFT)) {
		char c = (flags & FMT_ZEROPAD) ? '0' : ' ';
		while (--field_width >= 0)
			put(buf, end, c);
	}
	// This prints precision - i zeros: with precision 5 and two digits, three of them.
	while (i <= --precision)
		put(buf, end, '0');
	while (--i >= 0)
		put(buf, end, tmp[i]);
	// Padding is left over here only for left-justified output.
	while (--field_width >= 0)
		put(buf, end, ' ');
	return buf;
}

char *render_hex_prefixed(char *buf, char *end, unsigned long long num, int size)
{
	struct format_spec spec;

	spec.kind = SPEC_PTR;
	// The width covers "0x" and two digits per byte, so 0x1f with size 4 prints as 0x0000001f.
	spec.field_width = 2 + 2 * size;
	spec.flags = FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD;
	spec.base = 16;
	spec.precision = -1;
	return render_number(buf, end, num, spec);
}

/*
 * Moves the len characters at buf right by spaces and fills the gap with
 * blanks, keeping everything below end.
 */
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	if (buf >= end)
		return;
	size_t size = (size_t)(end - buf);
	// The gap alone fills the room that is left, so none of the text stays visible.
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		// Characters that would be pushed past the end are dropped; the regions may overlap, hence
		// memmove.
		if (len > size - spaces)
			len = (unsigned int)(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

char *pad_to_width(char *buf, int n, char *end, struct format_spec spec)
{
	// buf points just after the n characters already counted. An absent width is -1 and never
	// pads.
	if (likely(n >= spec.field_width))
		return buf;
	unsigned int spaces = (unsigned int)(spec.field_width - n);
	if (!(spec.flags & FMT_LEFT)) {
		/* The text starts n characters back; it may lie partly past the end. */
		char *start = (char *)((unsigned long)buf - (unsigned long)n);
		move_right(start, end, (unsigned int)n, spaces);
		// The position advances by the full gap even past the end, so the measured length stays
		// right. Integer arithmetic is used because buf may already be outside the buffer.
		return (char *)((unsigned long)buf + spaces);
	}
	while (spaces--)
		put(buf, end, ' ');
	return buf;
}

/* Copies at most precision characters (all when it is -1), then pads. */
static char *copy_string(char *buf, char *end, const char *s, struct format_spec spec)
{
	int len = 0;
	// A precision of -1 becomes the largest unsigned value, in effect no limit. With a real
	// precision the source needs no terminator, as nothing is read beyond that many characters.
	unsigned int lim = (unsigned int)spec.precision;

	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		put(buf, end, c);
		++len;
	}
	return pad_to_width(buf, len, end, spec);
}

char *render_error_string(char *buf, char *end, const char *s, struct format_spec spec)
{
	// Without a precision the text is limited to the digits of a pointer: 8 characters where
	// pointers have 4 bytes, just enough for "(efault)".
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return copy_string(buf, end, s, spec);
}

int check_pointer_text(char **buf, char *end, const void *ptr, struct format_spec spec)
{
	// Only the value of the pointer is judged and its memory is not read. A nonzero return means
	// that the replacement text is already written and *buf has moved, so the caller returns at
	// once.
	if (!ptr) {
		*buf = render_error_string(*buf, end, "(null)", spec);
		return -EFAULT;
	}
	// The first 4096 addresses catch members reached through a null structure pointer, and the
	// other test catches error codes returned as pointers.
	if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr)) {
		*buf = render_error_string(*buf, end, "(efault)", spec);
		return -EFAULT;
	}
	return 0;
}

char *render_string(char *buf, char *end, const char *s, struct format_spec spec)
{
	if (check_pointer_text(&buf, end, s, spec))
		return buf;
	return copy_string(buf, end, s, spec);
}

char *render_raw_pointer(char *buf, char *end, const void *ptr, struct format_spec spec)
{
	spec.base = 16;
	spec.flags |= FMT_SMALL;
	// Without a width all digits are shown, zeros included; a width given in the format keeps its
	// own padding.
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= FMT_ZEROPAD;
	}
	return render_number(buf, end, (unsigned long)ptr, spec);
}

const struct format_spec decimal_spec = make_spec(0, 0, 10, -1);

static char *render_va_format(char *buf, char *end, const struct va_format *vaf,
			      struct format_spec spec)
{
	va_list va;

	if (check_pointer_text(&buf, end, vaf, spec))
		return buf;
	// The caller's list is used through a copy, because the same message may be formatted twice,
	// as kvasprintf does to measure and then to write.
	va_copy(va, *vaf->va);
	// Past the end the size is 0: nothing is stored, but the length still counts.
	buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, vaf->fmt, va);
	va_end(va);
	return buf;
}

char *render_pointer(const char *fmt, char *buf, char *end, void *ptr, struct format_spec spec)
{
	// fmt points just after the p. The renderers read further letters from it, and vsnprintf skips
	// them afterwards, so nothing is consumed here.
	switch (*fmt) {
	case '4':
		return render_fourcc(buf, end, (const u32 *)ptr, spec, fmt);
	case 'A':
		WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
		return render_error_string(buf, end, "(%pA?)", spec);
	case 'B':
	case 'S':
	case 's':
		return render_symbol(buf, end, ptr, spec, fmt);
	case 'C':
		return render_error_string(buf, end, "(%pC?)", spec);
	case 'D':
		return render_file_name(buf, end, (const struct file *)ptr, spec, fmt);
	case 'E':
		return render_escaped(buf, end, (const u8 *)ptr, spec, fmt);
	case 'G':
		return render_flags(buf, end, ptr, spec, fmt);
	case 'I':
	case 'i':
		return render_ip_addr(buf, end, ptr, spec, fmt);
	case 'K':
		return render_restricted_pointer(buf, end, ptr, spec);
	case 'M':
	case 'm':
		return render_mac(buf, end, (const u8 *)ptr, spec, fmt);
	case 'N':
		return render_netdev_features(buf, end, ptr, spec, fmt);
	case 'O':
		return render_device_node(buf, end, (struct device_node *)ptr, spec, fmt + 1);
	case 'R':
	case 'r':
		return render_resource(buf, end, (const struct resource *)ptr, spec, fmt);
	case 'U':
		return render_uuid(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return render_va_format(buf, end, (const struct va_format *)ptr, spec);
	case 'a':
		return render_address_value(buf, end, ptr, spec, fmt);
	case 'b':
		// An l after the b selects the list form, anything else the mask.
		if (fmt[1] == 'l')
			return render_bitmap_list(buf, end, (const unsigned long *)ptr, spec);
		return render_bitmap_mask(buf, end, (const unsigned long *)ptr, spec);
	case 'd':
		return render_dentry_name(buf, end, (const struct dentry *)ptr, spec, fmt);
	case 'e':
		return render_error_pointer(buf, end, ptr, spec);
	case 'f':
		return render_fwnode(buf, end, (struct fwnode_handle *)ptr, spec, fmt + 1);
	case 'g':
		return render_block_device(buf, end, (const struct block_device *)ptr, spec, fmt);
	case 'h':
		return render_hex_bytes(buf, end, (const u8 *)ptr, spec, fmt);
	case 'k':
	case 'u':
		return render_kernel_or_user_string(buf, end, ptr, spec, fmt);
	case 't':
		return render_time(buf, end, ptr, spec, fmt);
	case 'x':
		return render_raw_pointer(buf, end, ptr, spec);
	default:
		// A plain %p ends up here and is hashed; only the x case above asks for the raw value
		// directly.
		return render_hashed_pointer(buf, end, ptr, spec);
	}
}

/* Reads a decimal number without an overflow check. */
static int skip_atoi(const char **s)
{
	// Unsigned arithmetic makes an overflow wrap instead of being undefined, though the result may
	// then turn out negative. The first character is taken without a test, so callers check for a
	// digit beforehand.
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (isdigit(**s));
	return (int)i;
}

int parse_format_spec(const char *fmt, struct format_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	// A star ends the call early so that the caller can fetch the argument; the next call resumes
	// after it. "%-*.*d" therefore takes three calls, "%-*", ".*" and "d", and spec must be kept
	// unchanged between them apart from the fetched value.
	if (spec->kind == SPEC_WIDTH_ARG) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= FMT_LEFT;
		}
		spec->kind = SPEC_LITERAL;
		goto precision;
	}
	if (spec->kind == SPEC_PRECISION_ARG) {
		// A negative precision argument counts as 0, not as absent.
		if (spec->precision < 0)
			spec->precision = 0;
		spec->kind = SPEC_LITERAL;
		goto qualifier;
	}

	spec->kind = SPEC_LITERAL;
	for (; *fmt; ++fmt)
		if (*fmt == '%')
			break;
	// Text before a directive is returned as a run of its own, so a directive is decoded only when
	// fmt starts at the percent sign. At the end of the string the length may be 0.
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec->flags = 0;
	// Flags may come in any order and may repeat; the first step skips the percent sign.
	for (;;) {
		bool found = true;
		++fmt;
		switch (*fmt) {
		case '-':
			spec->flags |= FMT_LEFT;
			break;
		case '+':
			spec->flags |= FMT_PLUS;
			break;
		case ' ':
			spec->flags |= FMT_SPACE;
			break;
		case '#':
			spec->flags |= FMT_SPECIAL;
			break;
		case '0':
			spec->flags |= FMT_ZEROPAD;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->kind = SPEC_WIDTH_ARG;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			// Catches a number that wrapped to a negative value in skip_atoi.
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->kind = SPEC_PRECISION_ARG;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	// Doubled letters are folded into one, ll into L and hh into H, so that a single character
	// tells the sizes apart below.
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	// The character, string, pointer and percent cases return before the qualifier is looked at,
	// so it has no effect on them.
	switch (*fmt) {
	case 'c':
		spec->kind = SPEC_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec->kind = SPEC_STR;
		return (int)(++fmt - start);
	case 'p':
		spec->kind = SPEC_PTR;
		return (int)(++fmt - start);
	case '%':
		spec->kind = SPEC_PERCENT;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= FMT_SMALL;
		fallthrough;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= FMT_SIGN;
		break;
	case 'u':
		break;
	default:
		/* %n above all: writing through an argument is never supported. */
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->kind = SPEC_INVALID;
		return (int)(fmt - start);
	}

	// Adding the flag turns an unsigned kind into its signed one, so each signed kind must follow
	// its unsigned partner at a distance of FMT_SIGN. The size kind carries no sign, and vsnprintf
	// reads the flag instead.
	unsigned int sign = spec->flags & FMT_SIGN;
	switch (qualifier) {
	case 'L':
		spec->kind = SPEC_LONG_LONG;
		break;
	case 'l':
		spec->kind = SPEC_ULONG + sign;
		break;
	case 'z':
		spec->kind = SPEC_SIZE;
		break;
	case 't':
		spec->kind = SPEC_PTRDIFF;
		break;
	case 'H':
		spec->kind = SPEC_UBYTE + sign;
		break;
	case 'h':
		spec->kind = SPEC_USHORT + sign;
		break;
	default:
		spec->kind = SPEC_UINT + sign;
		break;
	}
	return (int)(++fmt - start);
}

void set_width_from_arg(struct format_spec *spec, int width)
{
	spec->field_width = width;
	// Comparing the stored field with the argument shows whether the value survived. If not, it is
	// clamped with its sign kept, since a negative width means left-justified.
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision_from_arg(struct format_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	unsigned long long num;
	char *str, *end;
	struct format_spec spec = {};

	/* A size that reads negative as an int is a caller's bug. */
	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	str = buf;
	end = buffer_end(buf, size);

	while (*fmt) {
		const char *old_fmt = fmt;
		// spec lives outside the loop because a star directive spreads over several calls. The two
		// argument cases below print nothing and only fill it in.
		int read = parse_format_spec(fmt, &spec);

		fmt += read;

		switch (spec.kind) {
		case SPEC_LITERAL:
			str = put_bytes(str, end, old_fmt, (size_t)read);
			break;

		case SPEC_WIDTH_ARG:
			set_width_from_arg(&spec, va_arg(args, int));
			break;

		case SPEC_PRECISION_ARG:
			set_precision_from_arg(&spec, va_arg(args, int));
			break;

		case SPEC_CHAR:
			str = render_char(str, end, (char)(unsigned char)va_arg(args, int), spec);
			break;

		case SPEC_STR:
			str = render_string(str, end, va_arg(args, char *), spec);
			break;

		case SPEC_PTR:
			str = render_pointer(fmt, str, end, va_arg(args, void *), spec);
			/* The whole alphanumeric run after %p belongs to the directive. */
			while (isalnum(*fmt))
				fmt++;
			break;

		case SPEC_PERCENT:
			put(str, end, '%');
			break;

		case SPEC_INVALID:
			/* Stop here: the arguments no longer match the format. */
			goto out;

		default:
			switch (spec.kind) {
			case SPEC_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case SPEC_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case SPEC_LONG:
				// Signed values are widened through long long so that render_number sees the sign
				// in the top bit.
				num = (unsigned long long)(long long)va_arg(args, long);
				break;
			case SPEC_SIZE:
				if (spec.flags & FMT_SIGN)
					num = (unsigned long long)(long long)va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case SPEC_PTRDIFF:
				num = (unsigned long long)(long long)va_arg(args, ptrdiff_t);
				break;
			case SPEC_UBYTE:
				// Small types arrive promoted to int and are cut back here: -1 printed with %hhx
				// gives ff.
				num = (unsigned char)va_arg(args, int);
				break;
			case SPEC_BYTE:
				num = (unsigned long long)(long long)(signed char)va_arg(args, int);
				break;
			case SPEC_USHORT:
				num = (unsigned short)va_arg(args, int);
				break;
			case SPEC_SHORT:
				num = (unsigned long long)(long long)(short)va_arg(args, int);
				break;
			case SPEC_INT:
				num = (unsigned long long)(long long)va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
			}
			str = render_number(str, end, num, spec);
		}
	}

out:
	// With size 0 there is no byte to write to, and buf may be null.
	if (size > 0)
		end_scratch(str, end);
	// This is the length the whole text needs, so a result of size or more means that it was cut.
	return (int)(str - buf);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	// Returns what was really stored, without the terminator: ten characters into a buffer of 8
	// give 7.
	if (likely((size_t)i < size))
		return i;
	return (int)(size - 1);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

/* The caller guarantees room. */
int vsprintf(char *buf, const char *fmt, va_list args) { return vsnprintf(buf, INT_MAX, fmt, args); }

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	// INT_MAX is the largest size vsnprintf accepts, so in practice nothing limits the output and
	// the caller must provide the room.
	i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	// Measuring uses up an argument list, so it works on a copy and ap stays fresh for the second
	// pass.
	va_copy(aq, ap);
	first = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)__kmalloc_node_track_caller(first + 1, gfp, NUMA_NO_NODE,
						(unsigned long)__builtin_return_address(0));
	if (!p)
		return nullptr;

	// The second pass is bounded by the measured size. If an argument changed in between, the text
	// is cut rather than written past the allocation, and the warning reports the difference.
	second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

/*
 * A constant format (no directive, or just "%s") is handed back through
 * kstrdup_const, which keeps strings in read-only data as they are.
 */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	// The result may be the caller's own constant string, so it has to be released with
	// kfree_const rather than kfree.
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	// Null means that the allocation failed; otherwise the caller owns the string and frees it.
	p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}
