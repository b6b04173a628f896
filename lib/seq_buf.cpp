/*
 * Sequence buffers. Appends never write outside [buffer, buffer + size)
 * and never count a piece partly: either it fits whole or the buffer is
 * marked overflowed and every later append fails too.
 */
#include <zelvo/seq_buf.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/ctype.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/seq_file.h>

// Collects text and raw bytes in a fixed-size buffer, then copies them to user space or prints
// them line by line. Appends write at buffer + len and move len on only when the piece fits;
// otherwise they call seq_buf_set_overflow. Formatted and string appends keep a spare byte for
// their NUL, while seq_buf_putc and seq_buf_putmem may use the last byte, so readers can't count
// on a terminator.
static bool seq_buf_can_fit(const struct seq_buf *s, size_t len) { return s->len + len <= s->size; }

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	// A size of 0 only warns here; the room test below then fails and the buffer is marked
	// overflowed.
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		// vsnprintf returns the length of the full text even when it had to cut it. With size 8
		// and len 3, 4 characters give 7 and fit; 5 give 8 and overflow.
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);

		/* Room must remain for the NUL vsnprintf wrote. */
		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		int len = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);

		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	WARN_ON(s->size == 0);

	/* The NUL is written but not counted. */
	if (seq_buf_can_fit(s, len + 1)) {
		memcpy(s->buffer + s->len, str, len + 1);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = (char)c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

static int __seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	WARN_ON(s->size == 0);
	return __seq_buf_putmem(s, mem, len);
}

#define HEX_CHUNK 8

// Each group of up to 8 bytes becomes two digits per byte plus a space, at most 17 characters,
// which fills hex exactly. 20 bytes give 17 + 17 + 9 = 43. Groups already appended stay when a
// later one fails.
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	const unsigned char *data = (const unsigned char *)mem;
	char hex[HEX_CHUNK * 2 + 1];

	WARN_ON(s->size == 0);

	/* In memory order: the most significant byte first on this machine. */
	while (len) {
		unsigned int n = min_t(unsigned int, len, HEX_CHUNK);
		char *p = hex;

		for (unsigned int i = 0; i < n; i++)
			p = hex_byte_pack(p, data[i]);
		*p++ = ' ';
		__seq_buf_putmem(s, hex, (unsigned int)(p - hex));
		if (seq_buf_has_overflowed(s))
			return -1;
		len -= n;
		data += n;
	}
	return 0;
}

// Unlike the other appends, returns the length added on success, not 0.
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	int res = -1;

	WARN_ON(s->size == 0);
	WARN_ON(s->len > s->size + 1);

	if (s->len < s->size) {
		char *buf = s->buffer + s->len;
		size_t size = s->size - s->len;
		char *p = d_path(path, buf, (int)size);

		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);

			if (end)
				res = (int)(end - buf);
		}
	}
	if (res < 0)
		seq_buf_set_overflow(s);
	else
		s->len += (size_t)res;
	return res;
}

// Keeps no read position, so the caller must move start on by the result. With 100 bytes used,
// start 80 and cnt 50, 20 are tried; if 5 of those fail, 15 is returned.
int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt)
{
	unsigned int len;
	unsigned long not_copied;

	if (!cnt)
		return 0;
	len = seq_buf_used(s);
	if (len <= start)
		return -EBUSY;
	len -= start;
	if (cnt > 0 && (unsigned int)cnt > len)
		cnt = (int)len;
	if (WARN_ON_ONCE(cnt < 0))
		return -EFAULT;

	check_object_size(s->buffer + start, (unsigned long)cnt, true);
	not_copied = _copy_to_user(ubuf, s->buffer + start, (unsigned long)cnt);
	if (not_copied == (unsigned long)cnt)
		return -EFAULT;
	return cnt - (int)not_copied;
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
	const char *start, *lf;

	if (s->size == 0 || s->len == 0)
		return;

	/* A full or overflowed buffer gives its last byte to the NUL. */
	if (seq_buf_buffer_left(s))
		s->buffer[s->len] = '\0';
	else
		s->buffer[s->size - 1] = '\0';

	start = s->buffer;
	while ((lf = strchr(start, '\n'))) {
		int len = (int)(lf - start) + 1;

		// The precision stops the output after this newline, since the NUL comes only at the end
		// of the whole text.
		printk("%s%.*s", lvl, len, start);
		start = ++lf;
	}
	if (start < s->buffer + s->len)
		printk("%s%s\n", lvl, start);
}
