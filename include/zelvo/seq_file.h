/* Sequence files and their text helpers (fs/seq_file.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

struct file;

/*
 * A sequence file's text buffer: count bytes of size are used; count equal
 * to size marks an overflow, after which the caller retries with a larger
 * buffer. The file layer grows this record with its read state.
 */
struct seq_file {
	char *buf;
	size_t size;
	size_t count;
	/* The walk's own state (the "private" word of the file). */
	void *private_;
	/* The open file the text is made for (its opener's credentials). */
	const struct file *file;
};

/* A walk over records: start and next return the record at *pos, or null at the end. */
struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

/*
 * Runs a whole walk into m's buffer: 0, or the error that start (as an
 * error pointer) or show returned. An overflow leaves m marked full.
 */
int seq_render(struct seq_file *m, const struct seq_operations *op);

void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_putc(struct seq_file *m, char c);
void seq_puts(struct seq_file *m, const char *s);
/* The delimiter (when not empty), then num in decimal. */
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);

static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }

/*
 * Copies the text at p to s (s <= p, inside one buffer), writing each byte
 * listed in esc as a backslash and three octal digits. Returns the end of
 * the copy (no NUL written), or null when the escapes would overtake the
 * text not yet read.
 */
char *mangle_path(char *s, const char *p, const char *esc);
