/* Helpers of the sequence-file text layer. */
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;

		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
			continue;
		}
		/* The escape needs four bytes: it must not run past what is still to be read. */
		if (s + 4 > p)
			break;
		*s++ = '\\';
		*s++ = (char)('0' + ((c & 0300) >> 6));
		*s++ = (char)('0' + ((c & 070) >> 3));
		*s++ = (char)('0' + (c & 07));
	}
	return nullptr;
}

/* An append that does not fit whole marks the buffer full instead of cutting it. */
static void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);

		if (m->count + len < m->size) {
			m->count += len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;

	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}

void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

void seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);

	if (m->count + len >= m->size) {
		seq_set_overflow(m);
		return;
	}
	memcpy(m->buf + m->count, s, len);
	m->count += len;
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	char digits[24];
	int n = 0;

	if (delimiter && *delimiter)
		seq_puts(m, delimiter);
	do {
		digits[n++] = (char)('0' + num % 10);
		num /= 10;
	} while (num);
	while (n)
		seq_putc(m, digits[--n]);
}

int seq_render(struct seq_file *m, const struct seq_operations *op)
{
	loff_t pos = 0;
	int err = 0;
	void *p = op->start(m, &pos);

	while (p && !IS_ERR(p)) {
		err = op->show(m, p);
		if (err < 0)
			break;
		p = op->next(m, p, &pos);
	}
	if (IS_ERR(p))
		err = (int)PTR_ERR(p);
	op->stop(m, IS_ERR(p) ? nullptr : p);
	return err < 0 ? err : 0;
}
