/*
 * Sequence buffers (lib/seq_buf.cpp): a caller-owned text buffer that is
 * filled piece by piece. Each piece fits whole or marks the buffer as
 * overflowed (len = size + 1), so callers append without checking each
 * step and test once at the end. The text is not kept NUL-terminated.
 */
#pragma once

#include <zelvo/types.h>

#ifndef __user
#define __user
#endif

struct path;

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;
};

static_assert(sizeof(struct seq_buf) == 12, "seq_buf: three 32-bit words");

static inline void seq_buf_clear(struct seq_buf *s) { s->len = 0; }

static inline void seq_buf_init(struct seq_buf *s, char *buf, unsigned int size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const struct seq_buf *s) { return s->len > s->size; }
static inline void seq_buf_set_overflow(struct seq_buf *s) { s->len = s->size + 1; }

/* Bytes used: len, or size once overflowed. */
static inline unsigned int seq_buf_used(const struct seq_buf *s)
{
	return s->len < s->size ? s->len : s->size;
}

static inline unsigned int seq_buf_buffer_left(const struct seq_buf *s)
{
	if (seq_buf_has_overflowed(s))
		return 0;
	return s->size - s->len;
}

/* 0, or -1 once the buffer is marked overflowed. */
int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
/* The path with the characters of esc octal-escaped: the bytes added, or -1. */
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
/* Bytes copied from offset start, 0 for cnt 0, -EBUSY past the text, or -EFAULT. */
int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt);
/* Logs the text line by line, each with the level prefix lvl. */
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);
