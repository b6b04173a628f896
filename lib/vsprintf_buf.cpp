/*
 * Pointer extensions that print the bytes or text behind a pointer: hex
 * dumps (%ph), escaped buffers (%pE), UUIDs (%pU), four-character codes
 * (%p4cc), and kernel or user strings (%pks, %pus).
 */
#include "vsprintf_internal.h"
#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/string_helpers.h>
#include <zelvo/uaccess.h>
#include <zelvo/uuid.h>

/* ---- Hex dumps ----------------------------------------------------------------- */

char *render_hex_bytes(char *buf, char *end, const u8 *addr, struct format_spec spec,
		       const char *fmt)
{
	int len = 1;
	char separator;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer_text(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	if (spec.field_width > 0)
		len = min_t(int, spec.field_width, 64);

	for (int i = 0; i < len; ++i) {
		put(buf, end, hex_asc_hi(addr[i]));
		put(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			put(buf, end, separator);
	}
	return buf;
}

/* ---- Escaped buffers, UUIDs and four-character codes --------------------------- */

char *render_escaped(char *buf, char *end, const u8 *addr, struct format_spec spec, const char *fmt)
{
	unsigned int flags = 0;
	int len;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer_text(&buf, end, addr, spec))
		return buf;
	len = spec.field_width < 0 ? 1 : spec.field_width;

	for (const char *f = fmt + 1;; f++) {
		unsigned int flag;

		switch (*f) {
		case 'a':
			flag = ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL;
			break;
		case 'c':
			flag = ESC_SPECIAL;
			break;
		case 'h':
			flag = ESC_HEX;
			break;
		case 'n':
			flag = ESC_NULL;
			break;
		case 'o':
			flag = ESC_OCTAL;
			break;
		case 'p':
			flag = ESC_NP;
			break;
		case 's':
			flag = ESC_SPACE;
			break;
		default:
			flag = 0;
			break;
		}
		if (!flag)
			break;
		flags |= flag;
	}
	if (!flags)
		flags = ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL | ESC_NP;

	size_t room = buf < end ? (size_t)(end - buf) : 0;
	buf += string_escape_mem((const char *)addr, (size_t)len, buf, room, flags, nullptr);
	return buf;
}

char *render_uuid(char *buf, char *end, const u8 *addr, struct format_spec spec, const char *fmt)
{
	static const u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	static const u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *order = be_order;
	bool upper = false;

	if (check_pointer_text(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'L':
		upper = true;
		fallthrough;
	case 'l':
		order = le_order;
		break;
	case 'B':
		upper = true;
		break;
	default:
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = upper ? hex_byte_pack_upper(p, addr[order[i]]) : hex_byte_pack(p, addr[order[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return render_string(buf, end, uuid, spec);
}

char *render_fourcc(char *buf, char *end, const u32 *fourcc, struct format_spec spec,
		    const char *fmt)
{
	char output[32];
	char *p = output;
	u32 orig, val;

	if (fmt[1] != 'c' || fmt[2] != 'c')
		return render_error_string(buf, end, "(%p4?)", spec);
	if (check_pointer_text(&buf, end, fourcc, spec))
		return buf;

	__builtin_memcpy(&orig, fourcc, sizeof(orig));
	val = orig & ~(1U << 31);
	for (int i = 0; i < 4; i++) {
		unsigned char c = (unsigned char)(val >> (i * 8));

		*p++ = isascii(c) && isprint(c) ? (char)c : '.';
	}
	*p++ = ' ';
	const char *order = orig & (1U << 31) ? "big-endian" : "little-endian";
	while (*order)
		*p++ = *order++;
	*p++ = ' ';
	*p++ = '(';
	p = render_hex_prefixed(p, output + sizeof(output), orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return render_string(buf, end, output, spec);
}

/* ---- Strings behind %pks and %pus ---------------------------------------------------- */

/*
 * A user string is read through the fault-tolerant user copy in pieces: the
 * formatter may run in any context and the text may lie anywhere in user
 * memory, so it is never dereferenced directly.
 */
static char *render_user_string(char *buf, char *end, const char __user *s,
				struct format_spec spec)
{
	char chunk[64];
	unsigned int lim = (unsigned int)spec.precision;
	int len = 0;

	if (check_pointer_text(&buf, end, s, spec))
		return buf;

	while (lim) {
		long want = (long)min_t(unsigned int, lim, sizeof(chunk) - 1) + 1;
		long n = user_strncpy_nofault(chunk, s + len, want);

		if (n < 0) {
			if (!len)
				return render_error_string(buf, end, "(efault)", spec);
			break;
		}
		for (long i = 0; i < n - 1; i++)
			put(buf, end, chunk[i]);
		len += (int)(n - 1);
		lim -= (unsigned int)(n - 1);
		if (n < want)
			break;
	}
	return pad_to_width(buf, len, end, spec);
}

char *render_kernel_or_user_string(char *buf, char *end, const void *ptr, struct format_spec spec,
				   const char *fmt)
{
	if (fmt[1] != 's')
		return render_error_string(buf, end, "(einval)", spec);
	if (fmt[0] == 'u')
		return render_user_string(buf, end, (const char __user *)ptr, spec);
	return render_string(buf, end, (const char *)ptr, spec);
}
