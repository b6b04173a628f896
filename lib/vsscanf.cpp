/*
 * Formatted scanning: vsscanf and sscanf.
 */
#include <zelvo/sprintf.h>
#include <zelvo/bitmap.h>
#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/parse_integer.h>
#include <zelvo/string.h>

/* A decimal field width, kept in 16 bits as the scanner's state holds it. */
static s16 scan_field_width(const char **fmt)
{
	unsigned int v = 0;

	while (isdigit(**fmt))
		v = v * 10 + (unsigned int)(*(*fmt)++ - '0');
	// The cast turns 32768 to 65535 negative and 65536 into 0; vsscanf stops on either, so a
	// wrapped -1 is not mistaken for a missing width.
	return (s16)v;
}

static bool scan_digit_fits(char c, unsigned int base)
{
	switch (base) {
	case 8:
		return c >= '0' && c <= '7';
	case 16:
		return isxdigit(c);
	// Base 0, used by %i, also lands here: a prefixed number such as 0x1f still begins with a
	// decimal digit.
	default:
		return isdigit(c);
	}
}

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		/* Whitespace in the format matches any amount, none included. */
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
			continue;
		}
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		fmt++;

		if (*fmt == '*') {
			/* A suppressed conversion: skip a word of input and of format. */
			if (!*str)
				break;
			// The format is skipped up to the next percent sign or space, so letters directly
			// after a suppressed conversion are not matched against the input.
			while (*fmt && *fmt != '%' && !isspace(*fmt)) {
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (*str && !isspace(*str))
				str++;
			continue;
		}

		s16 field_width = -1;
		if (isdigit(*fmt)) {
			field_width = scan_field_width(&fmt);
			if (field_width <= 0)
				break;
		}

		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == 'h' && *fmt == 'h') {
				qualifier = 'H';
				fmt++;
			} else if (qualifier == 'l' && *fmt == 'l') {
				qualifier = 'L';
				fmt++;
			}
		}

		if (!*fmt)
			break;
		// This comes before the test for the end of input, so the position can be stored once all
		// input is used. It does not count in num.
		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			fmt++;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		char conv = *fmt++;

		switch (conv) {
		case 'c': {
			char *s = va_arg(args, char *);
			int n = field_width == -1 ? 1 : field_width;

			// Spaces are taken as data here, and no NUL is added.
			do
				*s++ = *str++;
			while (--n > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			int n = field_width == -1 ? SHRT_MAX : field_width;

			str = skip_spaces(str);
			while (*str && !isspace(*str) && n-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			unsigned long set[256 / 32] = {};
			bool negate = *fmt == '^';
			int members = 0, n = field_width;

			// A set needs an explicit width, and the destination must hold that many characters
			// plus the NUL.
			if (field_width == -1)
				return num;
			if (negate)
				fmt++;
			// Characters are taken singly, so a dash is a plain member and forms no range.
			for (; *fmt && *fmt != ']'; fmt++, members++)
				__set_bit((unsigned char)*fmt, set);
			if (!*fmt || !members)
				return num;
			fmt++;
			if (negate) {
				__bitmap_complement(set, set, 256);
				// The complement would contain the NUL, and the copy loop would then run past the
				// end of the input.
				__clear_bit(0, set);
			}
			if (!test_bit((unsigned char)*str, set))
				return num;
			while (test_bit((unsigned char)*str, set) && n-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		default:
			return num;
		}

		/* An integer conversion. */
		str = skip_spaces(str);
		bool negative = is_sign && *str == '-';
		if (negative && field_width == 1)
			break;
		// negative serves as the index, so after a minus sign the next character is tested.
		if (!scan_digit_fits(str[negative], base))
			break;

		size_t max_chars = field_width == -1 ? INT_MAX : (size_t)field_width;
		char *next;
		unsigned long long val;

		// The sign uses one character of the width: width 3 on -125 reads 12, stores -12 and
		// leaves the 5 for what follows.
		if (negative)
			val = 0 - parse_number_prefix_limited(str + 1, max_chars - 1, &next, base);
		else
			val = parse_number_prefix_limited(str, max_chars, &next, base);

		// The value is cut to the target size, so 300 read with hh stores 44. l, z and no
		// qualifier store 32 bits.
		switch (qualifier) {
		case 'H':
			*va_arg(args, u8 *) = (u8)val;
			break;
		case 'h':
			*va_arg(args, u16 *) = (u16)val;
			break;
		case 'L':
			*va_arg(args, u64 *) = val;
			break;
		default:
			*va_arg(args, u32 *) = (u32)val;
			break;
		}
		num++;
		str = next;
	}
	// A mismatch or the end of input still reports the conversions stored so far, 0 if there were
	// none.
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
