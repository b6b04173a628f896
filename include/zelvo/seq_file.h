/* Sequence files and their text helpers (fs/seq_file.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/mutex.h>
#include <zelvo/list.h>
#include <zelvo/bug.h>
#include <zelvo/signal_types.h>

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct path;
struct dentry;
struct seq_operations;

/*
 * A record iterator turned into a read-only text file. count bytes of size
 * are used while records are shown; count equal to size marks an overflow,
 * after which the record is shown again into a larger buffer. Between
 * reads, count bytes from buf + from are still to be copied out.
 */
struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count;
	size_t pad_until;
	loff_t index;
	loff_t read_pos;
	struct mutex lock;
	const struct seq_operations *op;
	int poll_event;
	/* The open file the text is made for (its opener's credentials). */
	const struct file *file;
	/* The walk's own state (the "private" word of the file). */
	void *private_;
};

/* A walk over records: start and next return the record at *pos, or null at the end. */
struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

/* A start routine's header record before the first real one. */
#define SEQ_START_TOKEN ((void *)1)
/* From show: drop this record's output. */
#define SEQ_SKIP 1

/*
 * Runs a whole walk into m's buffer: 0, or the error that start (as an
 * error pointer) or show returned. An overflow leaves m marked full.
 */
int seq_render(struct seq_file *m, const struct seq_operations *op);

/* Opening, reading, seeking and releasing, for the owners' file operations. */
int seq_open(struct file *file, const struct seq_operations *op);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int seq_release(struct inode *inode, struct file *file);
int single_release(struct inode *inode, struct file *file);
int seq_release_private(struct inode *inode, struct file *file);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

/* Formatting into the buffer; each appends at count or marks an overflow. */
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_bprintf(struct seq_file *m, const char *fmt, const u32 *binary);
void seq_putc(struct seq_file *m, char c);
void seq_puts(struct seq_file *m, const char *s);
int seq_write(struct seq_file *seq, const void *data, size_t len);
/* The delimiter (when not empty), then num in decimal. */
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
/* The label, then a signal set as 16 hexadecimal digits, signal 64 first, and a newline. */
void seq_put_sigset(struct seq_file *m, const char *label, const kernel_sigset_t *set);
void seq_pad(struct seq_file *m, char c);
void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii);

static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }

/* The free space at the end of the buffer, for routines that write there directly. */
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	BUG_ON(m->count > m->size);
	if (m->count < m->size)
		*bufp = m->buf + m->count;
	else
		*bufp = nullptr;
	return m->size - m->count;
}

/* Keeps num bytes written into the free space, or marks an overflow (num < 0). */
static inline void seq_commit(struct seq_file *m, int num)
{
	if (num < 0) {
		m->count = m->size;
	} else {
		BUG_ON(m->count + num > m->size);
		m->count += num;
	}
}

/* Marks the column seq_pad fills up to: size means "from here". */
static inline void seq_setwidth(struct seq_file *m, size_t size) { m->pad_until = m->count + size; }

/*
 * Copies the text at p to s (s <= p, inside one buffer), writing each byte
 * listed in esc as a backslash and three octal digits. Returns the end of
 * the copy (no NUL written), or null when the escapes would overtake the
 * text not yet read.
 */
char *mangle_path(char *s, const char *p, const char *esc);

/* Iterators over lists and hash lists (positions count records from 0). */
struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
/* heads is a per-CPU array of hash-list heads; *cpu follows the entry returned. */
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *heads, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *heads, int *cpu, loff_t *pos);

/* Start-up: the "seq_file" cache. */
void seq_file_init(void);
