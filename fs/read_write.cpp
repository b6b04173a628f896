// The generic data path of open files: the checks on a file, a user
// buffer and a position before a file's methods run, the seek routines
// file systems put in their llseek slot, the write-size limits, the
// kernel's own reads and writes, and the read/write/seek system calls.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fsnotify.h>
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/uio.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/iocontext.h>
#include <zelvo/ratelimit.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/splice.h>
#include <arch/ptrace.h>
#include "internal.h"

unsigned int iocb_flags(struct file *file)
{
	unsigned int res = 0;
	if (file->f_flags & O_APPEND)
		res |= IOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		res |= IOCB_DIRECT;
	if (file->f_flags & O_DSYNC)
		res |= IOCB_DSYNC;
	if (file->f_flags & __O_SYNC)
		res |= IOCB_SYNC;
	return res;
}

void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = {};
	kiocb->ki_filp = filp;
	kiocb->ki_flags = (int)filp->f_iocb_flags;
	kiocb->ki_ioprio = current->io_context ? current->io_context->ioprio : 0;
}

static inline bool unsigned_offsets(struct file *file) { return file->f_mode & FMODE_UNSIGNED_OFFSET; }

/* ---- Seeking ---- */

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		// A position query changes nothing, so it needs no lock either.
		if (offset == 0)
			return file->f_pos;
		return vfs_setpos(file, file->f_pos + offset, maxsize);
	case SEEK_DATA:
		// The whole file counts as data.
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		// A virtual hole at the end of the file.
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	return generic_file_llseek_size(file, offset, whence, inode->i_super->s_maxbytes, inode->i_size);
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	if (whence > SEEK_END)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, size, size);
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, size, 0);
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
	(void)offset;
	(void)whence;
	return file->f_pos;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t retval;

	inode_lock(inode);
	switch (whence) {
	case SEEK_END:
		offset += inode->i_size;
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || unsigned_offsets(file)) {
		if (offset != file->f_pos) {
			file->f_pos = offset;
			file->f_version = 0;
		}
		retval = offset;
	}
out:
	inode_unlock(inode);
	return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	if (!(file->f_mode & FMODE_LSEEK))
		return -ESPIPE;
	return file->f_op->llseek(file, offset, whence);
}

static off_t ksys_lseek(unsigned int fd, off_t offset, unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;
	off_t retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t res = vfs_llseek(fd_file(f), offset, (int)whence);
		retval = (off_t)res;
		if (res != (loff_t)retval)
			retval = -EOVERFLOW;
	}
	fdput_pos(f);
	return retval;
}

/* ---- Checks ---- */

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	(void)read_write;
	if ((ssize_t)count < 0)
		return -EINVAL;
	if (ppos) {
		loff_t pos = *ppos;
		if (pos < 0) {
			if (!unsigned_offsets(file))
				return -EINVAL;
			if (count >= (size_t)-pos)
				return -EOVERFLOW;
		} else if ((loff_t)((unsigned long long)pos + count) < pos) {
			if (!unsigned_offsets(file))
				return -EINVAL;
		}
	}
	return 0;
}

static ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	int err = import_ubuf(ITER_DEST, buf, len, &iter);
	if (err)
		return err;
	ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

static ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	int err = import_ubuf(ITER_SOURCE, (void __user *)buf, len, &iter);
	if (err)
		return err;
	ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0 && ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (file->f_op->read)
		ret = file->f_op->read(file, buf, count, pos);
	else if (file->f_op->read_iter)
		ret = new_sync_read(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0 && !(file->f_mode & FMODE_NONOTIFY))
		fsnotify_access(file);
	return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	file_start_write(file);
	if (file->f_op->write)
		ret = file->f_op->write(file, buf, count, pos);
	else if (file->f_op->write_iter)
		ret = new_sync_write(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0 && !(file->f_mode & FMODE_NONOTIFY))
		fsnotify_modify(file);
	file_end_write(file);
	return ret;
}

/* ---- Kernel reads and writes ---- */

static void warn_unsupported(struct file *file, const char *op)
{
	static DEFINE_RATELIMIT_STATE(rs, 500, 10);
	if (__ratelimit(&rs))
		pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, file,
			task_pid_nr(current), current->command_name);
}

ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	struct kvec iov = {buf, count < MAX_RW_COUNT ? count : MAX_RW_COUNT};
	struct kiocb kiocb;
	struct iov_iter iter;

	if (WARN_ON_ONCE(!(file->f_mode & FMODE_READ)))
		return -EINVAL;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	// Kernel buffers only go through the vector interface.
	if (unlikely(!file->f_op->read_iter || file->f_op->read)) {
		warn_unsupported(file, "read");
		return -EINVAL;
	}
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, iov.iov_len);
	ssize_t ret = file->f_op->read_iter(&kiocb, &iter);
	if (ret > 0) {
		if (pos)
			*pos = kiocb.ki_pos;
		fsnotify_access(file);
	}
	return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	int ret = rw_verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	return __kernel_read(file, buf, count, pos);
}

static ssize_t __kernel_write_iter(struct file *file, struct iov_iter *from, loff_t *pos)
{
	struct kiocb kiocb;

	if (WARN_ON_ONCE(!(file->f_mode & FMODE_WRITE)))
		return -EINVAL;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!file->f_op->write_iter || file->f_op->write)) {
		warn_unsupported(file, "write");
		return -EINVAL;
	}
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	ssize_t ret = file->f_op->write_iter(&kiocb, from);
	if (ret > 0) {
		if (pos)
			*pos = kiocb.ki_pos;
		fsnotify_modify(file);
	}
	return ret;
}

ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	struct kvec iov = {(void *)buf, count < MAX_RW_COUNT ? count : MAX_RW_COUNT};
	struct iov_iter iter;

	iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, iov.iov_len);
	return __kernel_write_iter(file, &iter, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	file_start_write(file);
	ret = __kernel_write(file, buf, count, pos);
	file_end_write(file);
	return ret;
}

/* ---- Vector transfers ---- */

int kiocb_set_rw_flags(struct kiocb *ki, int flags)
{
	int kiocb_flags = 0;

	if (!flags)
		return 0;
	if (unlikely(flags & ~RWF_SUPPORTED))
		return -EOPNOTSUPP;
	if (flags & RWF_NOWAIT) {
		if (!(ki->ki_filp->f_mode & FMODE_NOWAIT))
			return -EOPNOTSUPP;
		kiocb_flags |= IOCB_NOIO;
	}
	// The per-call bits equal the control block's bits of the same names.
	kiocb_flags |= flags & RWF_SUPPORTED;
	if (flags & RWF_SYNC)
		kiocb_flags |= IOCB_DSYNC;
	ki->ki_flags |= kiocb_flags;
	return 0;
}

static ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, int flags)
{
	struct kiocb kiocb;

	init_sync_kiocb(&kiocb, filp);
	ssize_t ret = kiocb_set_rw_flags(&kiocb, flags);
	if (ret)
		return ret;
	kiocb.ki_pos = ppos ? *ppos : 0;
	if (type == READ)
		ret = filp->f_op->read_iter(&kiocb, iter);
	else
		ret = filp->f_op->write_iter(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

// Segment by segment through read or write; a short transfer ends it.
static ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, int flags)
{
	ssize_t ret = 0;

	if (flags & ~RWF_HIPRI)
		return -EOPNOTSUPP;
	while (iov_iter_count(iter)) {
		const struct iovec *iov = iter_iov(iter);
		size_t len = iov->iov_len - iter->iov_offset;
		char __user *base = (char __user *)iov->iov_base + iter->iov_offset;
		ssize_t nr;

		if (len > iov_iter_count(iter))
			len = iov_iter_count(iter);
		if (!len) {
			// An empty segment: step past it.
			iter->__iov++;
			iter->nr_segs--;
			iter->iov_offset = 0;
			continue;
		}
		if (type == READ)
			nr = filp->f_op->read(filp, base, len, ppos);
		else
			nr = filp->f_op->write(filp, base, len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if ((size_t)nr != len)
			break;
		iov_iter_advance(iter, (size_t)nr);
	}
	return ret;
}

static ssize_t do_iter_read(struct file *file, struct iov_iter *iter, loff_t *pos, int flags)
{
	ssize_t ret;

	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		goto out;
	ret = rw_verify_area(READ, file, pos, tot_len);
	if (ret < 0)
		return ret;
	if (file->f_op->read_iter)
		ret = do_iter_readv_writev(file, iter, pos, READ, flags);
	else
		ret = do_loop_readv_writev(file, iter, pos, READ, flags);
	if (ret >= 0)
		fsnotify_access(file);
	return ret;
out:
	fsnotify_access(file);
	return 0;
}

static ssize_t do_iter_write(struct file *file, struct iov_iter *iter, loff_t *pos, int flags)
{
	ssize_t ret;

	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ret = rw_verify_area(WRITE, file, pos, tot_len);
	if (ret < 0)
		return ret;
	if (file->f_op->write_iter)
		ret = do_iter_readv_writev(file, iter, pos, WRITE, flags);
	else
		ret = do_loop_readv_writev(file, iter, pos, WRITE, flags);
	if (ret > 0)
		fsnotify_modify(file);
	return ret;
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags)
{
	if (!file->f_op->read_iter)
		return -EINVAL;
	return do_iter_read(file, iter, ppos, flags);
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags)
{
	if (!file->f_op->write_iter)
		return -EINVAL;
	return do_iter_write(file, iter, ppos, flags);
}

ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
{
	if (!file->f_op->read_iter)
		return -EINVAL;
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ssize_t ret = rw_verify_area(READ, file, &iocb->ki_pos, tot_len);
	if (ret < 0)
		return ret;
	ret = file->f_op->read_iter(iocb, iter);
	if (ret > 0)
		fsnotify_access(file);
	return ret;
}

ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
{
	if (!file->f_op->write_iter)
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ssize_t ret = rw_verify_area(WRITE, file, &iocb->ki_pos, tot_len);
	if (ret < 0)
		return ret;
	ret = file->f_op->write_iter(iocb, iter);
	if (ret > 0)
		fsnotify_modify(file);
	return ret;
}

static ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
			 int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;

	ssize_t ret = import_iovec(ITER_DEST, vec, (unsigned int)vlen, ARRAY_SIZE(iovstack), &iov, &iter);
	if (ret >= 0) {
		ret = do_iter_read(file, &iter, pos, flags);
		kfree(iov);
	}
	return ret;
}

static ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
			  int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;

	ssize_t ret = import_iovec(ITER_SOURCE, vec, (unsigned int)vlen, ARRAY_SIZE(iovstack), &iov, &iter);
	if (ret >= 0) {
		file_start_write(file);
		ret = do_iter_write(file, &iter, pos, flags);
		file_end_write(file);
		kfree(iov);
	}
	return ret;
}

/* ---- Write-size limits ---- */

int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count)
{
	struct inode *inode = file->f_mapping->host;
	loff_t max_size = inode->i_super->s_maxbytes;
	unsigned long limit = rlimit(RLIMIT_FSIZE);

	if (limit != RLIM_INFINITY) {
		if ((unsigned long long)pos >= limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (*count > (loff_t)limit - pos)
			*count = (loff_t)limit - pos;
	}
	if (!(file->f_flags & O_LARGEFILE))
		max_size = MAX_NON_LFS;
	if (unlikely(pos >= max_size))
		return -EFBIG;
	if (*count > max_size - pos)
		*count = max_size - pos;
	return 0;
}

int generic_write_checks_count(struct kiocb *iocb, loff_t *count)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;

	if (inode->i_attr_flags & IFL_SWAPFILE)
		return -ETXTBSY;
	if (!*count)
		return 0;
	if (iocb->ki_flags & IOCB_APPEND)
		iocb->ki_pos = inode->i_size;
	if ((iocb->ki_flags & IOCB_NOWAIT) && !((iocb->ki_flags & IOCB_DIRECT) || (file->f_mode & FMODE_BUF_WASYNC)))
		return -EINVAL;
	return generic_write_check_limits(iocb->ki_filp, iocb->ki_pos, count);
}

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	loff_t count = (loff_t)iov_iter_count(from);
	int ret = generic_write_checks_count(iocb, &count);
	if (ret)
		return ret;
	if ((size_t)count < from->count)
		from->count = (size_t)count;
	return (ssize_t)count;
}

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);

	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) ||
	    (file_out->f_flags & O_APPEND))
		return -EBADF;
	return 0;
}

/* ---- Copies between files ---- */

ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				size_t len, unsigned int flags)
{
	(void)flags;
	return do_splice_direct(file_in, &pos_in, file_out, &pos_out, len > MAX_RW_COUNT ? MAX_RW_COUNT : len, 0);
}

static int generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				    size_t *req_count, unsigned int flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	loff_t count = (loff_t)*req_count;

	int ret = generic_file_rw_checks(file_in, file_out);
	if (ret)
		return ret;
	// Without the splice flag a file system copies within itself only,
	// or between instances that share its copy routine.
	if (!(flags & COPY_FILE_SPLICE)) {
		if (file_out->f_op->copy_file_range) {
			if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
				return -EXDEV;
		} else if (inode_in->i_super != inode_out->i_super) {
			return -EXDEV;
		}
	}
	if (inode_out->i_attr_flags & IFL_IMMUTABLE)
		return -EPERM;
	if ((inode_in->i_attr_flags | inode_out->i_attr_flags) & IFL_SWAPFILE)
		return -ETXTBSY;
	if ((loff_t)((unsigned long long)pos_in + (unsigned long long)count) < pos_in ||
	    (loff_t)((unsigned long long)pos_out + (unsigned long long)count) < pos_out)
		return -EOVERFLOW;
	loff_t size_in = inode_in->i_size;
	if (pos_in >= size_in)
		count = 0;
	else if (count > size_in - pos_in)
		count = size_in - pos_in;
	ret = generic_write_check_limits(file_out, pos_out, &count);
	if (ret)
		return ret;
	if (inode_in == inode_out && pos_out + count > pos_in && pos_out < pos_in + count)
		return -EINVAL;
	*req_count = (size_t)count;
	return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    size_t len, unsigned int flags)
{
	ssize_t ret;
	bool splice = flags & COPY_FILE_SPLICE;

	if (flags & ~COPY_FILE_SPLICE)
		return -EINVAL;
	ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(READ, file_in, &pos_in, len);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(WRITE, file_out, &pos_out, len);
	if (unlikely(ret))
		return ret;
	if (len == 0)
		return 0;

	file_start_write(file_out);
	if (!splice && file_out->f_op->copy_file_range) {
		ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
		goto done;
	}
	if (!splice && file_in->f_op->remap_file_range && file_inode(file_in)->i_super == file_inode(file_out)->i_super) {
		ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
						      len > MAX_RW_COUNT ? MAX_RW_COUNT : len, REMAP_FILE_CAN_SHORTEN);
		if (ret > 0)
			goto done;
	}
	ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, len > MAX_RW_COUNT ? MAX_RW_COUNT : len, 0);
done:
	if (ret > 0) {
		fsnotify_access(file_in);
		fsnotify_modify(file_out);
	}
	file_end_write(file_out);
	return ret;
}

/* ---- System calls ---- */

static inline loff_t *file_ppos(struct file *file) { return (file->f_mode & FMODE_STREAM) ? nullptr : &file->f_pos; }

// Runs op at the file's own position (none for a stream), which a result
// of 0 or more moves; the position lock is held when the file needs it.
template <typename Op> static ssize_t at_file_pos(unsigned int fd, Op op)
{
	struct fd f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;
	loff_t pos, *ppos = file_ppos(fd_file(f));
	if (ppos) {
		pos = *ppos;
		ppos = &pos;
	}
	ssize_t ret = op(fd_file(f), ppos);
	if (ret >= 0 && ppos)
		fd_file(f)->f_pos = pos;
	fdput_pos(f);
	return ret;
}

// Runs op at pos on a file that allows positional transfers (need); the
// file's own position stays.
template <typename Op> static ssize_t at_given_pos(unsigned int fd, loff_t pos, fmode_t need, Op op)
{
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (fd_file(f)->f_mode & need)
		ret = op(fd_file(f), &pos);
	fdput(f);
	return ret;
}

ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count)
{
	return at_file_pos(fd, [&](struct file *f, loff_t *ppos) { return vfs_read(f, buf, count, ppos); });
}

long ksys_write(unsigned int fd, const char __user *buf, unsigned long count)
{
	return at_file_pos(fd, [&](struct file *f, loff_t *ppos) { return vfs_write(f, buf, count, ppos); });
}

ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
	return at_given_pos(fd, pos, FMODE_PREAD,
			    [&](struct file *f, loff_t *ppos) { return vfs_read(f, buf, count, ppos); });
}

ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
	return at_given_pos(fd, pos, FMODE_PWRITE,
			    [&](struct file *f, loff_t *ppos) { return vfs_write(f, buf, count, ppos); });
}

static ssize_t do_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, int flags)
{
	return at_file_pos((unsigned int)fd,
			   [&](struct file *f, loff_t *ppos) { return vfs_readv(f, vec, vlen, ppos, flags); });
}

static ssize_t do_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, int flags)
{
	return at_file_pos((unsigned int)fd,
			   [&](struct file *f, loff_t *ppos) { return vfs_writev(f, vec, vlen, ppos, flags); });
}

static ssize_t do_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, int flags)
{
	return at_given_pos((unsigned int)fd, pos, FMODE_PREAD,
			    [&](struct file *f, loff_t *ppos) { return vfs_readv(f, vec, vlen, ppos, flags); });
}

static ssize_t do_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos,
			  int flags)
{
	return at_given_pos((unsigned int)fd, pos, FMODE_PWRITE,
			    [&](struct file *f, loff_t *ppos) { return vfs_writev(f, vec, vlen, ppos, flags); });
}

long ksys_preadv2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, int flags)
{
	if (pos == -1)
		return do_readv(fd, vec, vlen, flags);
	return do_preadv(fd, vec, vlen, pos, flags);
}

long ksys_pwritev2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, int flags)
{
	if (pos == -1)
		return do_writev(fd, vec, vlen, flags);
	return do_pwritev(fd, vec, vlen, pos, flags);
}

long ksys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
		 unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;
	long retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t offset = vfs_llseek(fd_file(f), pos_from_hilo(offset_high, offset_low), (int)whence);
		retval = (long)offset;
		if (offset >= 0) {
			retval = -EFAULT;
			if (!copy_to_user(result, &offset, sizeof(offset)))
				retval = 0;
		}
	}
	fdput_pos(f);
	return retval;
}

long ksys_copy_file_range(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
			  unsigned int flags)
{
	loff_t pos_in, pos_out;
	ssize_t ret = -EBADF;

	struct fd f_in = fdget((unsigned int)fd_in);
	if (fd_empty(f_in))
		return ret;
	struct fd f_out = fdget((unsigned int)fd_out);
	if (fd_empty(f_out))
		goto out_in;
	struct file *in, *out;
	in = fd_file(f_in);
	out = fd_file(f_out);

	ret = -EFAULT;
	if (off_in) {
		if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
			goto out;
	} else {
		pos_in = in->f_pos;
	}
	if (off_out) {
		if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
			goto out;
	} else {
		pos_out = out->f_pos;
	}
	// The splice flag is the kernel's own; callers pass none.
	ret = -EINVAL;
	if (flags != 0)
		goto out;
	ret = vfs_copy_file_range(in, pos_in, out, pos_out, len, flags);
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		if (off_in) {
			if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			in->f_pos = pos_in;
		}
		if (off_out) {
			if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			out->f_pos = pos_out;
		}
	}
out:
	fdput(f_out);
out_in:
	fdput(f_in);
	return ret;
}

// Sends count bytes of in_fd to out_fd from *ppos or the input's position.
static ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct pipe_inode_info *opipe;
	loff_t pos, out_pos;
	ssize_t retval = -EBADF;

	struct fd in = fdget((unsigned int)in_fd);
	if (fd_empty(in))
		return retval;
	struct file *in_file = fd_file(in);
	struct fd out = {0};
	struct file *out_file;
	if (!(in_file->f_mode & FMODE_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in_file->f_pos;
	} else {
		pos = *ppos;
		if (!(in_file->f_mode & FMODE_PREAD))
			goto fput_in;
	}
	retval = rw_verify_area(READ, in_file, &pos, count);
	if (retval < 0)
		goto fput_in;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;

	retval = -EBADF;
	out = fdget((unsigned int)out_fd);
	if (fd_empty(out))
		goto fput_in;
	out_file = fd_file(out);
	if (!(out_file->f_mode & FMODE_WRITE))
		goto fput_out;
	out_pos = out_file->f_pos;

	if (!max) {
		loff_t a = file_inode(in_file)->i_super->s_maxbytes, b = file_inode(out_file)->i_super->s_maxbytes;
		max = a < b ? a : b;
	}
	if (unlikely(pos + (loff_t)count > max)) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = (size_t)(max - pos);
	}
	opipe = get_pipe_info(out_file, true);
	if (!opipe) {
		retval = rw_verify_area(WRITE, out_file, &out_pos, count);
		if (retval < 0)
			goto fput_out;
		file_start_write(out_file);
		retval = do_splice_direct(in_file, &pos, out_file, &out_pos, count, 0);
		file_end_write(out_file);
	} else {
		// Into a pipe the pages go straight from the file, no private pipe between.
		retval = splice_file_to_pipe(in_file, opipe, &pos, count,
					     (out_file->f_flags & O_NONBLOCK) ? SPLICE_F_NONBLOCK : 0);
	}
	if (retval > 0) {
		fsnotify_access(in_file);
		fsnotify_modify(out_file);
		out_file->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in_file->f_pos = pos;
	}
	if (pos > max)
		retval = -EOVERFLOW;
fput_out:
	fdput(out);
fput_in:
	fdput(in);
	return retval;
}

long sys_read(struct pt_regs *regs)
{
	return ksys_read((unsigned int)regs->gpr[3], (char __user *)regs->gpr[4], regs->gpr[5]);
}

long sys_write(struct pt_regs *regs)
{
	return ksys_write((unsigned int)regs->gpr[3], (const char __user *)regs->gpr[4], regs->gpr[5]);
}

long sys_lseek(struct pt_regs *regs)
{
	return ksys_lseek((unsigned int)regs->gpr[3], (off_t)regs->gpr[4], (unsigned int)regs->gpr[5]);
}

long sys_llseek(struct pt_regs *regs)
{
	return ksys_llseek((unsigned int)regs->gpr[3], regs->gpr[4], regs->gpr[5], (loff_t __user *)regs->gpr[6],
			   (unsigned int)regs->gpr[7]);
}

// 64-bit arguments come in an aligned register pair, high word first.
long sys_pread64(struct pt_regs *regs)
{
	return ksys_pread64((unsigned int)regs->gpr[3], (char __user *)regs->gpr[4], regs->gpr[5],
			    pos_from_hilo(regs->gpr[7], regs->gpr[8]));
}

long sys_pwrite64(struct pt_regs *regs)
{
	return ksys_pwrite64((unsigned int)regs->gpr[3], (const char __user *)regs->gpr[4], regs->gpr[5],
			     pos_from_hilo(regs->gpr[7], regs->gpr[8]));
}

long sys_readv(struct pt_regs *regs)
{
	return do_readv(regs->gpr[3], (const struct iovec __user *)regs->gpr[4], regs->gpr[5], 0);
}

long sys_writev(struct pt_regs *regs)
{
	return do_writev(regs->gpr[3], (const struct iovec __user *)regs->gpr[4], regs->gpr[5], 0);
}

long sys_preadv(struct pt_regs *regs)
{
	return do_preadv(regs->gpr[3], (const struct iovec __user *)regs->gpr[4], regs->gpr[5],
			 pos_from_hilo(regs->gpr[7], regs->gpr[6]), 0);
}

long sys_pwritev(struct pt_regs *regs)
{
	return do_pwritev(regs->gpr[3], (const struct iovec __user *)regs->gpr[4], regs->gpr[5],
			  pos_from_hilo(regs->gpr[7], regs->gpr[6]), 0);
}

long sys_preadv2(struct pt_regs *regs)
{
	return ksys_preadv2(regs->gpr[3], (const struct iovec __user *)regs->gpr[4], regs->gpr[5],
			    pos_from_hilo(regs->gpr[7], regs->gpr[6]), (int)regs->gpr[8]);
}

long sys_pwritev2(struct pt_regs *regs)
{
	return ksys_pwritev2(regs->gpr[3], (const struct iovec __user *)regs->gpr[4], regs->gpr[5],
			     pos_from_hilo(regs->gpr[7], regs->gpr[6]), (int)regs->gpr[8]);
}

long sys_copy_file_range(struct pt_regs *regs)
{
	return ksys_copy_file_range((int)regs->gpr[3], (loff_t __user *)regs->gpr[4], (int)regs->gpr[5],
				    (loff_t __user *)regs->gpr[6], regs->gpr[7], (unsigned int)regs->gpr[8]);
}

long sys_sendfile(struct pt_regs *regs)
{
	int out_fd = (int)regs->gpr[3], in_fd = (int)regs->gpr[4];
	auto __user *offset = (s32 __user *)regs->gpr[5];
	size_t count = regs->gpr[6];

	if (offset) {
		s32 off;
		if (copy_from_user(&off, offset, sizeof(off)))
			return -EFAULT;
		loff_t pos = off;
		ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
		off = (s32)pos;
		if (copy_to_user(offset, &off, sizeof(off)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(struct pt_regs *regs)
{
	int out_fd = (int)regs->gpr[3], in_fd = (int)regs->gpr[4];
	auto __user *offset = (loff_t __user *)regs->gpr[5];
	size_t count = regs->gpr[6];

	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, offset, sizeof(pos)))
			return -EFAULT;
		ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (copy_to_user(offset, &pos, sizeof(pos)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}
