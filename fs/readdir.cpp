/*
 * Directory reading: the directory's iterator calls an actor per entry
 * under the directory lock; readdir, getdents and getdents64 are actors
 * that write the entries out as user records.
 */
#include <zelvo/fs.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_types.h>
#include <zelvo/fsnotify.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>
#include <arch/uaccess.h>

#ifndef O_NOATIME
#define O_NOATIME 0x40000
#endif

/* The user records. */
struct old_zelvo_dirent {
	u32 d_ino;
	u32 d_offset;
	u16 d_namlen;
	char d_name[1];
};
static_assert(offsetof(struct old_zelvo_dirent, d_ino) == 0);
static_assert(offsetof(struct old_zelvo_dirent, d_offset) == 4);
static_assert(offsetof(struct old_zelvo_dirent, d_namlen) == 8);
static_assert(offsetof(struct old_zelvo_dirent, d_name) == 10);

// The entry type sits in the record's last byte, after the name's padding.
struct zelvo_dirent {
	u32 d_ino;
	u32 d_off;
	u16 d_reclen;
	char d_name[1];
};
static_assert(offsetof(struct zelvo_dirent, d_ino) == 0);
static_assert(offsetof(struct zelvo_dirent, d_off) == 4);
static_assert(offsetof(struct zelvo_dirent, d_reclen) == 8);
static_assert(offsetof(struct zelvo_dirent, d_name) == 10);

struct zelvo_dirent64 {
	u64 d_ino;
	s64 d_off;
	u16 d_reclen;
	u8 d_type;
	char d_name[1];
};
static_assert(offsetof(struct zelvo_dirent64, d_ino) == 0);
static_assert(offsetof(struct zelvo_dirent64, d_off) == 8);
static_assert(offsetof(struct zelvo_dirent64, d_reclen) == 16);
static_assert(offsetof(struct zelvo_dirent64, d_type) == 18);
static_assert(offsetof(struct zelvo_dirent64, d_name) == 19);

bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;

	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_number, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		u64 ino = d_inode(dentry->d_parent)->i_number;

		if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	int res;

	if (!file->f_op->iterate_shared)
		return -ENOTDIR;
	res = down_read_killable(&inode->i_rwsem);
	if (res)
		return res;
	res = -ENOENT;
	if (!(inode->i_attr_flags & IFL_DEAD)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate_shared(file, ctx);
		file->f_pos = ctx->pos;
		fsnotify_access(file);
		if (!(file->f_flags & O_NOATIME))
			touch_atime(&file->f_path);
	}
	inode_unlock_shared(inode);
	return res;
}

int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
			    int (*iter)(struct file *, struct dir_context *))
{
	struct inode *inode = file_inode(file);
	int ret;

	// Shared to exclusive: the directory may be removed in between.
	inode_unlock_shared(inode);
	inode_lock(inode);
	ret = -ENOENT;
	if (!(inode->i_attr_flags & IFL_DEAD))
		ret = iter(file, ctx);
	downgrade_write(&inode->i_rwsem);
	return ret;
}

// Names a file system reports must be usable as path components.
static int verify_dirent_name(const char *name, int len)
{
	if (len <= 0 || len >= PATH_MAX)
		return -EIO;
	if (memchr(name, '/', (size_t)len))
		return -EIO;
	return 0;
}

// Writes kernel bytes to user memory inside an open access window: false on a fault.
static bool window_put(void __user *to, const void *from, unsigned long n)
{
	return !__copy_tofrom_user(to, (const void __user *)from, n);
}

/* ---- readdir: one entry per call ---- */

struct readdir_callback {
	struct dir_context ctx;
	struct old_zelvo_dirent __user *dirent;
	int result;
};

static bool fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		       unsigned int d_type)
{
	auto *buf = container_of(ctx, struct readdir_callback, ctx);
	struct old_zelvo_dirent __user *dirent = buf->dirent;
	char rec[offsetof(struct old_zelvo_dirent, d_name) + 1];
	u32 d_ino = (u32)ino, d_off = (u32)offset;
	u16 d_namlen = (u16)namlen;
	unsigned long len;
	bool ok;

	(void)d_type;
	if (buf->result)
		return false;
	buf->result = verify_dirent_name(name, namlen);
	if (buf->result)
		return false;
	if (d_ino != ino) {
		buf->result = -EOVERFLOW;
		return false;
	}
	buf->result++;
	memcpy(rec + offsetof(struct old_zelvo_dirent, d_ino), &d_ino, 4);
	memcpy(rec + offsetof(struct old_zelvo_dirent, d_offset), &d_off, 4);
	memcpy(rec + offsetof(struct old_zelvo_dirent, d_namlen), &d_namlen, 2);
	len = offsetof(struct old_zelvo_dirent, d_name) + (unsigned long)namlen + 1;
	if (!access_ok(dirent, len)) {
		buf->result = -EFAULT;
		return false;
	}
	allow_user_access();
	ok = window_put(dirent, rec, offsetof(struct old_zelvo_dirent, d_name)) &&
	     window_put(dirent->d_name, name, (unsigned long)namlen) && window_put(dirent->d_name + namlen, "", 1);
	prevent_user_access();
	if (!ok) {
		buf->result = -EFAULT;
		return false;
	}
	return true;
}

long ksys_readdir(unsigned int fd, void __user *dirent, unsigned int count)
{
	struct readdir_callback buf = {};
	struct file *f = fget(fd);
	int error;

	(void)count;
	if (!f)
		return -EBADF;
	buf.ctx.actor = fillonedir;
	buf.dirent = (struct old_zelvo_dirent __user *)dirent;
	error = iterate_dir(f, &buf.ctx);
	if (buf.result)
		error = buf.result;
	fput(f);
	return error;
}

/* ---- getdents and getdents64 ---- */

struct getdents_callback {
	struct dir_context ctx;
	char __user *current_dir;
	int prev_reclen;
	int count;
	int error;
};

/*
 * The shared body of filldir and filldir64. hdr holds the new record's
 * bytes before its name (d_off, at off_at and off_len bytes wide, is left
 * for the next entry), tail the NUL, the padding and, for getdents, the
 * type. One access window covers writing this entry's position into the
 * previous record and writing the new record.
 */
static bool filldir_common(struct getdents_callback *buf, const char *hdr, unsigned int name_at, const char *name,
			   int namlen, const char *tail, int reclen, unsigned int off_at, unsigned int off_len,
			   const void *pos)
{
	char __user *dirent = buf->current_dir;
	char __user *prev = dirent - buf->prev_reclen;
	unsigned long tail_len = (unsigned long)reclen - name_at - (unsigned long)namlen;
	bool ok;

	// A pending signal ends the call with what it has, once it has something.
	if (buf->prev_reclen && signal_pending(current))
		return false;
	if (!access_ok(prev, (unsigned long)(buf->prev_reclen + reclen)))
		goto efault;
	allow_user_access();
	// For the first entry this lands in its own d_off, overwritten later.
	ok = window_put(prev + off_at, pos, off_len) && window_put(dirent, hdr, off_at) &&
	     window_put(dirent + off_at + off_len, hdr + off_at + off_len, name_at - off_at - off_len) &&
	     window_put(dirent + name_at, name, (unsigned long)namlen) &&
	     window_put(dirent + name_at + namlen, tail, tail_len);
	prevent_user_access();
	if (!ok)
		goto efault;
	buf->current_dir = dirent + reclen;
	buf->prev_reclen = reclen;
	buf->count -= reclen;
	return true;
efault:
	buf->error = -EFAULT;
	return false;
}

static bool filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		    unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	const unsigned int name_at = offsetof(struct zelvo_dirent, d_name);
	// The name, its NUL and the type byte, in whole 4-byte words.
	int reclen = (int)ALIGN(name_at + (unsigned int)namlen + 2, 4U);
	char hdr[offsetof(struct zelvo_dirent, d_name)] = {};
	char tail[8] = {};
	u32 d_ino = (u32)ino, d_off = (u32)offset;
	u16 d_reclen;

	buf->error = verify_dirent_name(name, namlen);
	if (unlikely(buf->error))
		return false;
	buf->error = -EINVAL; // only reported when nothing was written
	if (reclen > buf->count)
		return false;
	if (d_ino != ino) {
		buf->error = -EOVERFLOW;
		return false;
	}
	d_reclen = (u16)reclen;
	memcpy(hdr + offsetof(struct zelvo_dirent, d_ino), &d_ino, 4);
	memcpy(hdr + offsetof(struct zelvo_dirent, d_reclen), &d_reclen, 2);
	tail[reclen - (int)name_at - namlen - 1] = (char)d_type;
	return filldir_common(buf, hdr, name_at, name, namlen, tail, reclen, offsetof(struct zelvo_dirent, d_off),
			      4, &d_off);
}

static bool filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		      unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	const unsigned int name_at = offsetof(struct zelvo_dirent64, d_name);
	// The name and its NUL, in whole 8-byte words.
	int reclen = (int)ALIGN(name_at + (unsigned int)namlen + 1, 8U);
	char hdr[offsetof(struct zelvo_dirent64, d_name)] = {};
	char tail[8] = {};
	s64 d_off = offset;
	u16 d_reclen;

	buf->error = verify_dirent_name(name, namlen);
	if (unlikely(buf->error))
		return false;
	buf->error = -EINVAL; // only reported when nothing was written
	if (reclen > buf->count)
		return false;
	d_reclen = (u16)reclen;
	memcpy(hdr + offsetof(struct zelvo_dirent64, d_ino), &ino, 8);
	memcpy(hdr + offsetof(struct zelvo_dirent64, d_reclen), &d_reclen, 2);
	hdr[offsetof(struct zelvo_dirent64, d_type)] = (char)d_type;
	return filldir_common(buf, hdr, name_at, name, namlen, tail, reclen, offsetof(struct zelvo_dirent64, d_off),
			      8, &d_off);
}

static long getdents_common(unsigned int fd, void __user *dirent, unsigned int count, filldir_t actor,
			    unsigned int off_at, bool wide)
{
	struct getdents_callback buf = {};
	struct file *f = fget(fd);
	int error;

	if (!f)
		return -EBADF;
	buf.ctx.actor = actor;
	buf.current_dir = (char __user *)dirent;
	buf.count = (int)count;
	error = iterate_dir(f, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev_reclen) {
		// The last record's d_off: where the next call will start.
		char __user *last = buf.current_dir - buf.prev_reclen + off_at;
		u32 pos32 = (u32)buf.ctx.pos;
		s64 pos64 = buf.ctx.pos;

		if (copy_to_user(last, wide ? (const void *)&pos64 : (const void *)&pos32, wide ? 8 : 4))
			error = -EFAULT;
		else
			error = (int)(count - (unsigned int)buf.count);
	}
	fput(f);
	return error;
}

long ksys_getdents(unsigned int fd, void __user *dirent, unsigned int count)
{
	return getdents_common(fd, dirent, count, filldir, offsetof(struct zelvo_dirent, d_off), false);
}

long ksys_getdents64(unsigned int fd, void __user *dirent, unsigned int count)
{
	return getdents_common(fd, dirent, count, filldir64, offsetof(struct zelvo_dirent64, d_off), true);
}

long sys_readdir(struct pt_regs *regs)
{
	return ksys_readdir((unsigned int)regs->gpr[3], (void __user *)regs->gpr[4], (unsigned int)regs->gpr[5]);
}

long sys_getdents(struct pt_regs *regs)
{
	return ksys_getdents((unsigned int)regs->gpr[3], (void __user *)regs->gpr[4], (unsigned int)regs->gpr[5]);
}

long sys_getdents64(struct pt_regs *regs)
{
	return ksys_getdents64((unsigned int)regs->gpr[3], (void __user *)regs->gpr[4],
			       (unsigned int)regs->gpr[5]);
}
