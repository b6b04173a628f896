/*
 * The binary printf: vbin_printf packs a format's arguments into words,
 * bstr_printf renders the text from them later through the same engine.
 */
#include <zelvo/sprintf.h>
#include "vsprintf_internal.h"
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/string.h>

/*
 * Pointer directives whose rendering must see the printing context (hashes,
 * symbols, the %pK credential test) are packed as the pointer itself; all
 * other extensions are rendered while packing, because the objects they
 * print may be gone by the time the text is made.
 */
static bool pointer_packed_as_value(const char *fmt)
{
	return !isalnum(*fmt) || *fmt == 'K' || *fmt == 'S' || *fmt == 's' || *fmt == 'x' ||
	       *fmt == 'e';
}

static inline char *align_ptr(char *p, unsigned long align)
{
	return (char *)(((unsigned long)p + align - 1) & ~(align - 1));
}

/* Stores n bytes of a value at the aligned position when they fit; always advances. */
static char *pack_value(char *str, char *end, const void *value, unsigned long n)
{
	str = align_ptr(str, n < 4 ? n : 4);
	if (str + n <= end)
		__builtin_memcpy(str, value, n);
	return str + n;
}

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct format_spec spec = {};
	char *str = (char *)bin_buf;
	char *end = (char *)(bin_buf + size);

	while (*fmt) {
		int read = parse_format_spec(fmt, &spec);

		fmt += read;
		switch (spec.kind) {
		case SPEC_LITERAL:
		case SPEC_PERCENT:
			break;

		case SPEC_WIDTH_ARG:
		case SPEC_PRECISION_ARG: {
			int value = va_arg(args, int);

			str = pack_value(str, end, &value, sizeof(value));
			/*
			 * Extensions rendered now must see the width and the
			 * precision as vsnprintf would.
			 */
			if (spec.kind == SPEC_WIDTH_ARG)
				set_width_from_arg(&spec, value);
			else
				set_precision_from_arg(&spec, value);
			break;
		}

		case SPEC_CHAR: {
			char c = (char)va_arg(args, int);

			str = pack_value(str, end, &c, 1);
			break;
		}

		case SPEC_STR: {
			const char *s = va_arg(args, const char *);
			size_t len;

			if (!s)
				s = "(null)";
			else if ((unsigned long)s < 4096 || IS_ERR_VALUE(s))
				s = "(efault)";
			len = strlen(s) + 1;
			/* A string that ends exactly at the end still fits. */
			if (str < end && len <= (size_t)(end - str))
				memcpy(str, s, len);
			str += len;
			break;
		}

		case SPEC_PTR: {
			void *ptr = va_arg(args, void *);

			if (pointer_packed_as_value(fmt)) {
				u32 value = (u32)(unsigned long)ptr;

				str = pack_value(str, end, &value, sizeof(value));
			} else {
				str = render_pointer(fmt, str, end, ptr, spec);
				if (str + 1 < end)
					*str = '\0';
				else if (end > (char *)bin_buf)
					end[-1] = '\0';
				str++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		}

		case SPEC_INVALID:
			goto out;

		case SPEC_LONG_LONG: {
			unsigned long long v = va_arg(args, unsigned long long);
			u32 words[2] = {(u32)(v >> 32), (u32)v};

			str = pack_value(str, end, words, sizeof(words));
			break;
		}
		case SPEC_UBYTE:
		case SPEC_BYTE: {
			u8 v = (u8)va_arg(args, int);

			str = pack_value(str, end, &v, sizeof(v));
			break;
		}
		case SPEC_USHORT:
		case SPEC_SHORT: {
			u16 v = (u16)va_arg(args, int);

			str = pack_value(str, end, &v, sizeof(v));
			break;
		}
		default: {
			/* int, long, size_t and ptrdiff_t are all 32 bits here. */
			u32 v = va_arg(args, u32);

			str = pack_value(str, end, &v, sizeof(v));
			break;
		}
		}
	}
out:
	return (int)((align_ptr(str, 4) - (char *)bin_buf) / 4);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

/* Reads n bytes at the aligned read position and steps past them. */
static const char *unpack_value(const char *args, void *value, unsigned long n)
{
	args = align_ptr((char *)args, n < 4 ? n : 4);
	__builtin_memcpy(value, args, n);
	return args + n;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct format_spec spec = {};
	const char *args = (const char *)bin_buf;
	char *str, *end;

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	str = buf;
	end = buffer_end(buf, size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = parse_format_spec(fmt, &spec);

		fmt += read;
		switch (spec.kind) {
		case SPEC_LITERAL:
			str = put_bytes(str, end, old_fmt, (size_t)read);
			break;

		case SPEC_WIDTH_ARG:
		case SPEC_PRECISION_ARG: {
			int value;

			args = unpack_value(args, &value, sizeof(value));
			if (spec.kind == SPEC_WIDTH_ARG)
				set_width_from_arg(&spec, value);
			else
				set_precision_from_arg(&spec, value);
			break;
		}

		case SPEC_CHAR: {
			char c;

			args = unpack_value(args, &c, 1);
			str = render_char(str, end, c, spec);
			break;
		}

		case SPEC_STR:
			str = render_string(str, end, args, spec);
			args += strlen(args) + 1;
			break;

		case SPEC_PTR:
			if (pointer_packed_as_value(fmt)) {
				u32 value;

				args = unpack_value(args, &value, sizeof(value));
				str = render_pointer(fmt, str, end, (void *)(unsigned long)value, spec);
			} else {
				size_t len = strlen(args);

				str = put_bytes(str, end, args, len);
				args += len + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;

		case SPEC_PERCENT:
			put(str, end, '%');
			break;

		case SPEC_INVALID:
			goto out;

		default: {
			unsigned long long num;

			switch (spec.kind) {
			case SPEC_LONG_LONG: {
				u32 words[2];

				args = unpack_value(args, words, sizeof(words));
				num = (unsigned long long)words[0] << 32 | words[1];
				break;
			}
			case SPEC_UBYTE:
			case SPEC_BYTE: {
				u8 v;

				args = unpack_value(args, &v, sizeof(v));
				num = spec.kind == SPEC_BYTE ? (unsigned long long)(long long)(s8)v : v;
				break;
			}
			case SPEC_USHORT:
			case SPEC_SHORT: {
				u16 v;

				args = unpack_value(args, &v, sizeof(v));
				num = spec.kind == SPEC_SHORT ? (unsigned long long)(long long)(s16)v : v;
				break;
			}
			default: {
				u32 v;
				bool sign = spec.kind == SPEC_LONG || spec.kind == SPEC_INT ||
					    spec.kind == SPEC_PTRDIFF ||
					    (spec.kind == SPEC_SIZE && (spec.flags & FMT_SIGN));

				args = unpack_value(args, &v, sizeof(v));
				num = sign ? (unsigned long long)(long long)(s32)v : v;
				break;
			}
			}
			str = render_number(str, end, num, spec);
		}
		}
	}

out:
	if (size > 0)
		end_scratch(str, end);
	return (int)(str - buf);
}
