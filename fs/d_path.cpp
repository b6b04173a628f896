/*
 * Path names of places: a path or a dentry turned back into text, built
 * backwards from the end of the caller's buffer without locks and checked
 * against the mount-tree and rename counts (a changed count runs the walk
 * up once more with that lock held). Also the name generators of pseudo
 * files and getcwd.
 */
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/syscalls.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>
#include "mount.h"

/* Text growing backwards: buf is its start, len the room left in front (-1 once it did not fit). */
struct backward_buffer {
	char *buf;
	int len;
};

static void backward_buffer_init(struct backward_buffer *b, char *start, int len)
{
	b->buf = start + len;
	b->len = len;
}

static char *extract_string(struct backward_buffer *b)
{
	if (likely(b->len >= 0))
		return b->buf;
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

// A dentry's name may be freed by a concurrent rename: it then reads as
// "x"s, and the sequence check asks for a second, locked pass. Literals
// are copied plainly.
static void prepend_copy(char *dst, const char *src, int len, bool name)
{
	if (!name)
		memcpy(dst, src, (size_t)len);
	else if (unlikely(copy_from_kernel_nofault(dst, src, (size_t)len)))
		memset(dst, 'x', (size_t)len);
}

static bool prepend_char(struct backward_buffer *b, char c)
{
	if (likely(b->len > 0)) {
		b->len--;
		*--b->buf = c;
		return true;
	}
	b->len = -1;
	return false;
}

static bool __prepend(struct backward_buffer *b, const char *str, int namelen, bool name)
{
	if (b->len < 0)
		return false;
	if (unlikely(b->len < namelen)) {
		// What fits of the tail goes to the very start: the caller sees how far it got.
		prepend_copy(b->buf - b->len, str + namelen - b->len, b->len, name);
		b->buf -= b->len;
		b->len = -1;
		return false;
	}
	b->buf -= namelen;
	b->len -= namelen;
	prepend_copy(b->buf, str, namelen, name);
	return true;
}

static bool prepend(struct backward_buffer *b, const char *str, int len) { return __prepend(b, str, len, false); }

static bool prepend_name(struct backward_buffer *b, const struct qstr *name)
{
	// Read once each: a rename may change both under us.
	const char *dname = (const char *)READ_ONCE(name->name);
	u32 dlen = READ_ONCE(name->len);

	return __prepend(b, dname, (int)dlen, true) && prepend_char(b, '/');
}

/*
 * Up from the path to root: 0 when root was reached (or the text
 * overflowed), 1 at the top of a namespace's tree, 2 at the top of a
 * detached tree, 3 at the root of another file system.
 */
static int prepend_path_walk(const struct path *path, const struct path *root, struct backward_buffer *b)
{
	struct dentry *dentry = path->dentry;
	struct vfsmount *vfsmnt = path->mnt;
	struct mount *mnt = real_mount(vfsmnt);

	while (dentry != root->dentry || vfsmnt != root->mnt) {
		struct dentry *parent = READ_ONCE(dentry->d_parent);

		if (dentry == vfsmnt->mnt_root) {
			struct mount *m = READ_ONCE(mnt->mnt_parent);

			if (m != mnt) {
				dentry = READ_ONCE(mnt->mnt_mountpoint);
				mnt = m;
				vfsmnt = &mnt->mnt;
				continue;
			}
			struct mnt_namespace *ns = READ_ONCE(mnt->mnt_ns);
			return (!IS_ERR_OR_NULL(ns) && ns->seq) ? 1 : 2;
		}
		if (unlikely(dentry == parent))
			return 3;
		if (!prepend_name(b, &dentry->d_name))
			break;
		dentry = parent;
	}
	return 0;
}

static int prepend_path(const struct path *path, const struct path *root, struct backward_buffer *p)
{
	unsigned int seq, m_seq = 0;
	struct backward_buffer b;
	int error;

	rcu_read_lock();
restart_mnt:
	read_seqbegin_or_lock(&mount_lock, &m_seq);
	seq = 0;
restart:
	b = *p;
	read_seqbegin_or_lock(&rename_lock, &seq);
	error = prepend_path_walk(path, root, &b);
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);
	if (need_seqretry(&mount_lock, m_seq)) {
		m_seq = 1;
		goto restart_mnt;
	}
	done_seqretry(&mount_lock, m_seq);
	rcu_read_unlock();

	if (unlikely(error == 3))
		b = *p;
	if (b.len == p->len)
		prepend_char(&b, '/');
	*p = b;
	return error;
}

// The task's root (and working directory), uncounted, as one consistent pair.
static void get_fs_paths_rcu(struct path *root, struct path *pwd)
{
	struct fs_struct *fs = current->fs;
	u32 seq;

	if (!fs) {
		*root = {};
		if (pwd)
			*pwd = {};
		return;
	}
	do {
		seq = fs_seq_begin(fs);
		*root = fs->root;
		if (pwd)
			*pwd = fs->pwd;
	} while (fs_seq_retry(fs, seq));
}

char *d_path_under_root(const struct path *path, const struct path *root, char *buf, int buflen)
{
	struct backward_buffer b;

	backward_buffer_init(&b, buf, buflen);
	prepend_char(&b, 0);
	if (unlikely(prepend_path(path, root, &b) > 0))
		return nullptr;
	return extract_string(&b);
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	struct backward_buffer b;
	struct path root;

	// Pseudo files name themselves, except a mounted pseudo file system's root.
	if (dentry->d_op && dentry->d_op->d_dname && (!IS_ROOT(dentry) || dentry != path->mnt->mnt_root))
		return dentry->d_op->d_dname(dentry, buf, buflen);

	backward_buffer_init(&b, buf, buflen);
	rcu_read_lock();
	get_fs_paths_rcu(&root, nullptr);
	if (unlikely(d_unlinked(dentry)))
		prepend(&b, " (deleted)", 11);
	else
		prepend_char(&b, 0);
	prepend_path(path, &root, &b);
	rcu_read_unlock();
	return extract_string(&b);
}

// Up to the root of the dentry's own file system, under the rename count.
static char *__dentry_path(const struct dentry *d, struct backward_buffer *p)
{
	const struct dentry *dentry;
	struct backward_buffer b;
	unsigned int seq = 0;

	rcu_read_lock();
restart:
	dentry = d;
	b = *p;
	read_seqbegin_or_lock(&rename_lock, &seq);
	while (!IS_ROOT(dentry)) {
		const struct dentry *parent = READ_ONCE(dentry->d_parent);

		if (!prepend_name(&b, &dentry->d_name))
			break;
		dentry = parent;
	}
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);
	rcu_read_unlock();
	if (b.len == p->len)
		prepend_char(&b, '/');
	return extract_string(&b);
}

char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen)
{
	struct backward_buffer b;

	backward_buffer_init(&b, buf, buflen);
	prepend_char(&b, 0);
	return __dentry_path(dentry, &b);
}

char *dentry_path_marked(const struct dentry *dentry, char *buf, int buflen)
{
	struct backward_buffer b;

	backward_buffer_init(&b, buf, buflen);
	if (unlikely(d_unlinked(dentry)))
		prepend(&b, "//deleted", 10);
	else
		prepend_char(&b, 0);
	return __dentry_path(dentry, &b);
}

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	int sz;

	va_start(args, fmt);
	sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, (size_t)sz);
}

char *deleted_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct backward_buffer b;

	backward_buffer_init(&b, buffer, buflen);
	// Its dentries are never renamed, so the name needs no lock.
	prepend(&b, " (deleted)", 11);
	prepend(&b, (const char *)dentry->d_name.name, (int)dentry->d_name.len);
	prepend_char(&b, '/');
	return extract_string(&b);
}

char *file_path(struct file *filp, char *buf, int buflen) { return d_path(&filp->f_path, buf, buflen); }

long do_getcwd(char __user *buf, unsigned long size)
{
	struct path pwd, root;
	char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	long error;

	if (!page)
		return -ENOMEM;
	rcu_read_lock();
	get_fs_paths_rcu(&root, &pwd);
	if (unlikely(d_unlinked(pwd.dentry))) {
		rcu_read_unlock();
		error = -ENOENT;
	} else {
		struct backward_buffer b;
		unsigned long len;

		backward_buffer_init(&b, page, PATH_MAX);
		prepend_char(&b, 0);
		if (unlikely(prepend_path(&pwd, &root, &b) > 0))
			prepend(&b, "(unreachable)", 13);
		rcu_read_unlock();

		len = (unsigned long)(PATH_MAX - b.len);
		if (unlikely(len > PATH_MAX))
			error = -ENAMETOOLONG;
		else if (unlikely(len > size))
			error = -ERANGE;
		else if (copy_to_user(buf, b.buf, len))
			error = -EFAULT;
		else
			error = (long)len;
	}
	kmem_cache_free(names_cachep, page);
	return error;
}

long sys_getcwd(struct pt_regs *regs)
{
	return do_getcwd((char __user *)regs->gpr[3], regs->gpr[4]);
}
