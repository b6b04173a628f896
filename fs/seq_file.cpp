/*
 * Sequence files: a record iterator read as text. Whole records are
 * formatted into a private buffer and handed out over as many reads as the
 * reader needs; a record that does not fit is shown again into a buffer of
 * twice the size, and a seek replays the walk up to the new position.
 */
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/sprintf.h>
#include <zelvo/hexdump.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fs.h>

// The largest single transfer; a buffer beyond it is refused.
#define SEQ_BUF_MAX 0x7ffff000UL

static struct kmem_cache *seq_file_cache;

/* An append that does not fit whole marks the buffer full instead of cutting it. */
static void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

static void *seq_buf_alloc(unsigned long size)
{
	if (unlikely(size > SEQ_BUF_MAX))
		return nullptr;
	return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

int seq_open(struct file *file, const struct seq_operations *op)
{
	struct seq_file *p;

	WARN_ON(file->private_data);
	p = (struct seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;
	// Output depends on the walk so far: a write at an explicit position means nothing.
	file->f_mode &= ~FMODE_PWRITE;
	return 0;
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc((size_t)psize, GFP_KERNEL_ACCOUNT);

	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)f->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release(struct inode *inode, struct file *file)
{
	auto *m = (struct seq_file *)file->private_data;

	(void)inode;
	kvfree(m->buf);
	kmem_cache_free(seq_file_cache, m);
	return 0;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	auto *seq = (struct seq_file *)file->private_data;
	void *priv = seq->private_;

	seq->private_ = nullptr;
	kfree(priv);
	return seq_release(inode, file);
}

/* ---- One-record files ---- */

static void *single_start(struct seq_file *p, loff_t *pos)
{
	(void)p;
	return *pos ? nullptr : SEQ_START_TOKEN;
}

static void *single_next(struct seq_file *p, void *v, loff_t *pos)
{
	(void)p;
	(void)v;
	++*pos;
	return nullptr;
}

static void single_stop(struct seq_file *p, void *v)
{
	(void)p;
	(void)v;
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = (struct seq_operations *)kmalloc(sizeof(struct seq_operations), GFP_KERNEL_ACCOUNT);
	int res = -ENOMEM;

	if (op) {
		op->start = single_start;
		op->next = single_next;
		op->stop = single_stop;
		op->show = show;
		res = seq_open(file, op);
		if (!res)
			((struct seq_file *)file->private_data)->private_ = data;
		else
			kfree(op);
	}
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
	char *buf = (char *)seq_buf_alloc(size);
	int ret;

	if (!buf)
		return -ENOMEM;
	ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	((struct seq_file *)file->private_data)->buf = buf;
	((struct seq_file *)file->private_data)->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);

	kfree(op);
	return res;
}

/* ---- Reading and seeking ---- */

// Rebuilds the buffered state for an arbitrary position by replaying the
// walk; -EAGAIN when the buffer had to grow (the caller repeats).
static int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	void *p;

	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!m->buf) {
		m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &m->index);
	while (p) {
		error = (int)PTR_ERR(p);
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m))
			goto Eoverflow;
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += (loff_t)m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;

Eoverflow:
	m->op->stop(m, p);
	kvfree(m->buf);
	m->count = 0;
	m->buf = (char *)seq_buf_alloc(m->size <<= 1);
	return !m->buf ? -ENOMEM : -EAGAIN;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct iov_iter iter;
	struct kiocb kiocb = {};
	ssize_t ret;

	kiocb.ki_filp = file;
	kiocb.ki_pos = *ppos;
	ret = import_ubuf(ITER_DEST, buf, size, &iter);
	if (ret)
		return ret;
	ret = seq_read_iter(&kiocb, &iter);
	*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	auto *m = (struct seq_file *)iocb->ki_filp->private_data;
	size_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	if (!iov_iter_count(iter))
		return 0;

	mutex_lock(&m->lock);

	// A read from the start restarts the walk.
	if (iocb->ki_pos == 0) {
		m->index = 0;
		m->count = 0;
	}

	// The reader moved the position itself (pread, or a seek elsewhere).
	if (unlikely(iocb->ki_pos != m->read_pos)) {
		while ((err = traverse(m, iocb->ki_pos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			goto Done;
		}
		m->read_pos = iocb->ki_pos;
	}

	if (!m->buf) {
		m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
		if (!m->buf)
			goto Enomem;
	}
	// What the last read left in the buffer goes first.
	if (m->count) {
		n = _copy_to_iter(m->buf + m->from, m->count, iter);
		m->count -= n;
		m->from += n;
		copied += n;
		if (m->count) // the reader's buffer is full, or it faulted
			goto Done;
	}
	// Get one whole record into the buffer, growing it as needed.
	m->from = 0;
	p = m->op->start(m, &m->index);
	while (1) {
		err = (int)PTR_ERR(p);
		if (!p || IS_ERR(p)) // end of the walk, or an error
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) { // an empty or skipped record
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_has_overflowed(m))
			goto Fill;
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->buf = (char *)seq_buf_alloc(m->size <<= 1);
		if (!m->buf)
			goto Enomem;
		p = m->op->start(m, &m->index);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto Done;
Fill:
	// Add whole records while the reader wants more.
	while (1) {
		size_t offs = m->count;
		loff_t pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index) {
			pr_info_ratelimited("seq_file: buggy .next function %ps did not update position index\n",
					    m->op->next);
			m->index++;
		}
		if (!p || IS_ERR(p)) // no next record
			break;
		if (m->count >= iov_iter_count(iter))
			break;
		err = m->op->show(m, p);
		if (err > 0) { // skip this one
			m->count = offs;
		} else if (err || seq_has_overflowed(m)) {
			m->count = offs;
			break;
		}
	}
	m->op->stop(m, p);
	n = _copy_to_iter(m->buf, m->count, iter);
	copied += n;
	m->count -= n;
	m->from = n;
Done:
	if (unlikely(!copied)) {
		copied = m->count ? (size_t)-EFAULT : (size_t)err;
	} else {
		iocb->ki_pos += (loff_t)copied;
		m->read_pos += (loff_t)copied;
	}
	mutex_unlock(&m->lock);
	return (ssize_t)copied;
Enomem:
	err = -ENOMEM;
	goto Done;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	auto *m = (struct seq_file *)file->private_data;
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		fallthrough;
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				// The replay failed: everything starts again from 0.
				file->f_pos = 0;
				m->read_pos = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
	}
	mutex_unlock(&m->lock);
	return retval;
}

/* ---- Formatting ---- */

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

void seq_bprintf(struct seq_file *m, const char *f, const u32 *binary)
{
	if (m->count < m->size) {
		int len = bstr_printf(m->buf + m->count, m->size - m->count, f, binary);

		if (m->count + len < m->size) {
			m->count += len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_putc(struct seq_file *m, char c)
{
	// A full buffer takes nothing, and is not marked: the caller's next append is.
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}

void seq_puts(struct seq_file *m, const char *s) { (void)seq_write(m, s, strlen(s)); }

static void seq_put_delimiter(struct seq_file *m, const char *delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (!delimiter[1])
		seq_putc(m, delimiter[0]);
	else
		seq_puts(m, delimiter);
}

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	int len;

	if (m->count + 2 >= m->size) // a delimiter and one digit at least
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		goto overflow;
	len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num, width);
	if (!len)
		goto overflow;
	m->count += len;
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	int len;

	if (m->count + 3 >= m->size) // a sign, a digit and a delimiter
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (m->count + 2 >= m->size)
		goto overflow;
	if (num < 0) {
		m->buf[m->count++] = '-';
		num = -num;
	}
	if (num < 10) {
		m->buf[m->count++] = (char)(num + '0');
		return;
	}
	len = num_to_str(m->buf + m->count, (int)(m->size - m->count), (unsigned long long)num, 0);
	if (!len)
		goto overflow;
	m->count += len;
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
	static const char hex[] = "0123456789abcdef";
	unsigned int len;

	seq_put_delimiter(m, delimiter);
	// The digits the value needs, at least one, then at least width.
	if (v == 0)
		len = 1;
	else
		len = (unsigned int)(64 - __builtin_clzll(v) + 3) / 4;
	if (len < width)
		len = width;
	if (m->count + len > m->size) {
		seq_set_overflow(m);
		return;
	}
	for (int i = (int)len - 1; i >= 0; i--) {
		m->buf[m->count + i] = hex[v & 0xf];
		v >>= 4;
	}
	m->count += len;
}

void seq_pad(struct seq_file *m, char c)
{
	int size = (int)(m->pad_until - m->count);

	if (size > 0) {
		if (size + m->count > m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', (size_t)size);
		m->count += size;
	}
	if (c)
		seq_putc(m, c);
}

void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret;

	ret = string_escape_mem(src, len, buf, size, flags, esc);
	seq_commit(m, (size_t)ret < size ? ret : -1);
}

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

// The name p (at the end of the free space) moved to the front with its
// escapes: its length, or -1 (an overflow) when it does not fit.
static int seq_commit_name(struct seq_file *m, char *buf, const char *p, const char *esc)
{
	int res = -1;

	if (!IS_ERR(p)) {
		char *end = mangle_path(buf, p, esc);
		if (end)
			res = (int)(end - buf);
	}
	seq_commit(m, res);
	return res;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);

	if (!size) {
		seq_commit(m, -1);
		return -1;
	}
	return seq_commit_name(m, buf, d_path(path, buf, (int)size), esc);
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
	return seq_path(m, &file->f_path, esc);
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = d_path_under_root(path, root, buf, (int)size);

		if (!p)
			return SEQ_SKIP;
		res = (int)PTR_ERR(p);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	// Too long: the overflow makes the caller retry with a larger buffer.
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);

	if (!size) {
		seq_commit(m, -1);
		return -1;
	}
	return seq_commit_name(m, buf, dentry_path_raw(dentry, buf, (int)size), esc);
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	int i, linelen, remaining = (int)len;
	char *buffer;
	size_t size;
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (i = 0; i < (int)len && !seq_has_overflowed(m); i += rowsize) {
		linelen = remaining < rowsize ? remaining : rowsize;
		remaining -= rowsize;
		switch (prefix_type) {
		case HEXDUMP_PREFIX_ADDRESS:
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case HEXDUMP_PREFIX_OFFSET:
			seq_printf(m, "%s%.8x: ", prefix_str, i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}
		size = seq_get_buf(m, &buffer);
		ret = hex_dump_to_buffer(ptr + i, (size_t)linelen, rowsize, groupsize, buffer, size, ascii);
		seq_commit(m, ret < (int)size ? ret : -1);
		seq_putc(m, '\n');
	}
}

/*
 * Runs a whole walk into m's buffer (the text of a /proc or sysfs show
 * routine rendered without an open file).
 */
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

/* ---- Iterators ---- */

// The plain walkers are the RCU ones: a single load of each link costs nothing more.
struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos)
{
	for (struct list_head *lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next)) {
		if (pos-- == 0)
			return lh;
	}
	return nullptr;
}

struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start_rcu(head, pos - 1);
}

struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = rcu_dereference(((struct list_head *)v)->next);

	++*ppos;
	return lh == head ? nullptr : lh;
}

struct list_head *seq_list_start(struct list_head *head, loff_t pos) { return seq_list_start_rcu(head, pos); }

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	return seq_list_start_head_rcu(head, pos);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	return seq_list_next_rcu(v, head, ppos);
}

struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next)) {
		if (pos-- == 0)
			return node;
	}
	return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return (struct hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	struct hlist_node *node = (struct hlist_node *)v;

	++*ppos;
	if (v == SEQ_START_TOKEN)
		return rcu_dereference(head->first);
	return rcu_dereference(node->next);
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos) { return seq_hlist_start_rcu(head, pos); }

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	return seq_hlist_start_head_rcu(head, pos);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	return seq_hlist_next_rcu(v, head, ppos);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *heads, int *cpu, loff_t pos)
{
	int c;

	for_each_possible_cpu(c) {
		struct hlist_head *head = per_cpu_ptr(heads, c);

		for (struct hlist_node *node = head->first; node; node = node->next) {
			if (pos-- == 0) {
				*cpu = c;
				return node;
			}
		}
	}
	return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *heads, int *cpu, loff_t *pos)
{
	struct hlist_node *node = (struct hlist_node *)v;

	++*pos;
	if (node->next)
		return node->next;
	for (int c = *cpu + 1; c < (int)nr_cpu_ids; c++) {
		struct hlist_head *head = per_cpu_ptr(heads, c);

		if (head->first) {
			*cpu = c;
			return head->first;
		}
	}
	return nullptr;
}

void seq_file_init(void)
{
	seq_file_cache = kmem_cache_create("seq_file", sizeof(struct seq_file), 8, SLAB_ACCOUNT | SLAB_PANIC,
					   nullptr);
}

void seq_put_sigset(struct seq_file *m, const char *label, const kernel_sigset_t *set)
{
	seq_puts(m, label);
	// Signal 64 first, four signals a digit.
	seq_put_hex_ll(m, nullptr, (u64)(u32)set->sig[1] << 32 | (u32)set->sig[0], 16);
	seq_putc(m, '\n');
}
