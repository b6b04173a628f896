// Formatted output into a buffer or to a descriptor.
#include <ulib/errno.h>
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Where formatted bytes go: a caller's buffer (fd < 0), or a local buffer
// written to fd whenever it fills and at the end.
struct sink {
	int fd;
	char *buf;
	size_t size;
	size_t used;
	// Counts each character produced, including those that did not fit.
	int total;
	// The first write failure; once it is set nothing more is written.
	int err;
};

static void sink_flush(struct sink *s)
{
	size_t done = 0;

	while (s->fd >= 0 && !s->err && done < s->used) {
		ssize_t n = write(s->fd, s->buf + done, s->used - done);

		// A write of 0 bytes counts as an error, since repeating it might never end. A short write
		// just goes round again.
		if (n <= 0)
			s->err = n < 0 ? (int)n : -EIO;
		else
			done += (size_t)n;
	}
	// Emptied even after an error, so that sink_put has room for the next character.
	s->used = 0;
}

static void sink_put(struct sink *s, char c)
{
	s->total++;
	if (s->fd < 0) {
		// Leaves a byte for the NUL: a size of 4 stores three characters. Written as an addition,
		// the test also holds for size 0.
		if (s->used + 1 < s->size)
			s->buf[s->used++] = c;
		return;
	}
	s->buf[s->used++] = c;
	if (s->used == s->size)
		sink_flush(s);
}

static void sink_pad(struct sink *s, char c, int n)
{
	// A negative n, from text wider than its field, pads nothing.
	while (n-- > 0)
		sink_put(s, c);
}

// v / 10 in 16-bit pieces, so that no 64-bit division helper is needed.
static unsigned int div10(uint64_t *v)
{
	if (!(*v >> 32)) {
		uint32_t x = (uint32_t)*v;

		*v = x / 10;
		return x % 10;
	}
	uint64_t q = 0;
	uint32_t rem = 0;

	// Long division, highest piece first. rem is at most 9, so cur is at most 9 * 65536 + 65535 =
	// 655359, which fits 32 bits, and cur / 10 at most 65535, which fits its 16-bit place in q.
	for (int shift = 48; shift >= 0; shift -= 16) {
		uint32_t cur = (rem << 16) | (uint32_t)((*v >> shift) & 0xffff);

		q |= (uint64_t)(cur / 10) << shift;
		rem = cur % 10;
	}
	*v = q;
	return rem;
}

struct spec {
	int width;
	bool left;
	bool zero;
};

static void put_field(struct sink *s, const struct spec *sp, const char *text, int len, bool negative)
{
	int pad = sp->width - len - (negative ? 1 : 0);

	// Spaces go before the sign and zeros after it: -5 in width 4 gives "  -5" or "-005".
	if (!sp->left && !sp->zero)
		sink_pad(s, ' ', pad);
	if (negative)
		sink_put(s, '-');
	if (!sp->left && sp->zero)
		sink_pad(s, '0', pad);
	for (int i = 0; i < len; i++)
		sink_put(s, text[i]);
	if (sp->left)
		sink_pad(s, ' ', pad);
}

static void put_number(struct sink *s, const struct spec *sp, uint64_t v, unsigned int base, bool upper,
		       bool negative)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	// The longest number, 2^64 - 1 in decimal, has 20 digits.
	char text[24];
	int len = 0;

	do {
		unsigned int d;

		if (base == 16) {
			d = (unsigned int)(v & 0xf);
			v >>= 4;
		} else {
			d = div10(&v);
		}
		// Digits come lowest first, so the text is filled from its end. The loop body runs once
		// even for 0, which prints as one digit.
		text[sizeof(text) - 1 - len++] = digits[d];
	} while (v);
	put_field(s, sp, text + sizeof(text) - len, len, negative);
}

static void format(struct sink *s, const char *fmt, va_list ap)
{
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			sink_put(s, *fmt);
			continue;
		}
		struct spec sp = {0, false, false};
		int size = 0;

		for (fmt++;; fmt++) {
			if (*fmt == '-')
				sp.left = true;
			else if (*fmt == '0')
				sp.zero = true;
			else
				break;
		}
		for (; *fmt >= '0' && *fmt <= '9'; fmt++)
			sp.width = sp.width * 10 + (*fmt - '0');
		// size_t is an unsigned long here: 'z' reads as 'l' does.
		for (; *fmt == 'l' || *fmt == 'z'; fmt++)
			size++;
		// Zeros on the right would change the number, so '-' overrides '0'.
		if (sp.left)
			sp.zero = false;

		switch (*fmt) {
		case 'd':
		case 'i': {
			int64_t v = size >= 2 ? va_arg(ap, long long) : size ? va_arg(ap, long) : va_arg(ap, int);
			// Negated as unsigned, because the lowest int64_t has no positive counterpart and
			// negating it as signed would overflow.
			put_number(s, &sp, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, 10, false, v < 0);
			break;
		}
		case 'u':
		case 'x':
		case 'X': {
			uint64_t v = size >= 2 ? va_arg(ap, unsigned long long)
				     : size ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
			put_number(s, &sp, v, *fmt == 'u' ? 10 : 16, *fmt == 'X', false);
			break;
		}
		case 'p': {
			sink_put(s, '0');
			sink_put(s, 'x');
			put_number(s, &sp, (uintptr_t)va_arg(ap, void *), 16, false, false);
			break;
		}
		case 's': {
			const char *str = va_arg(ap, const char *);
			if (!str)
				str = "(null)";
			put_field(s, &sp, str, (int)strlen(str), false);
			break;
		}
		case 'c': {
			char c = (char)va_arg(ap, int);
			put_field(s, &sp, &c, 1, false);
			break;
		}
		case '%':
			sink_put(s, '%');
			break;
		case '\0':
			// A format ending inside a conversion stops here; going on would step the loop past
			// the NUL.
			return;
		default:
			// Shown as written, so a mistake stays visible.
			sink_put(s, '%');
			sink_put(s, *fmt);
			break;
		}
	}
}

// Returns the length of the whole text, so a result of size or more means it was cut. With size 0
// buf is not touched.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	struct sink s = {-1, buf, size, 0, 0, 0};

	format(&s, fmt, ap);
	if (size)
		buf[s.used] = '\0';
	return s.total;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
	char local[256];
	struct sink s = {fd, local, sizeof(local), 0, 0, 0};

	// A negative descriptor would make the sink a plain buffer and lose the output without an
	// error.
	if (fd < 0)
		return -EBADF;

	format(&s, fmt, ap);
	// Writes what is left, since sink_put flushes only a full buffer.
	sink_flush(&s);
	return s.err ? s.err : s.total;
}

int dprintf(int fd, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vdprintf(fd, fmt, ap);
	va_end(ap);
	return n;
}

int printf(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vdprintf(1, fmt, ap);
	va_end(ap);
	return n;
}

void print_error(const char *what, long err)
{
	dprintf(2, "%s: %s: error %ld\n", program_name, what, err);
}
