// Reading and writing through descriptors. Until descriptor tables hold
// files, standard output and standard error are the console and every
// other descriptor is closed.
#include <zelvo/kernel.h>
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <arch/ptrace.h>

// The largest int rounded down to a page: every single transfer is cut to it.
#define MAX_RW_COUNT 0x7ffff000UL

// Bytes go out in pieces through a small bounce buffer; a fault stops the
// write after what was already copied and written.
static long console_write_user(const char __user *buf, unsigned long count)
{
	char chunk[128];
	unsigned long done = 0;

	while (done < count) {
		unsigned long n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		unsigned long left = copy_from_user(chunk, buf + done, n);

		if (n > left)
			console_write_text(chunk, (unsigned int)(n - left));
		done += n - left;
		if (left)
			return done ? (long)done : -EFAULT;
	}
	return (long)done;
}

long ksys_write(unsigned int fd, const char __user *buf, unsigned long count)
{
	if (fd != 1 && fd != 2)
		return -EBADF;
	if ((long)count < 0)
		return -EINVAL;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (!access_ok(buf, count))
		return -EFAULT;
	return console_write_user(buf, count);
}

long sys_write(struct pt_regs *regs)
{
	return ksys_write((unsigned int)regs->gpr[3], (const char __user *)regs->gpr[4], regs->gpr[5]);
}

/* ---- Checks before a write ------------------------------------------------- */

#include <zelvo/fs.h>
#include <zelvo/uio.h>

// The append position, the no-wait rule, and the largest file size the
// instance allows; resource limits on file size join with the descriptor
// layer's writes.
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	loff_t count = (loff_t)iov_iter_count(from);

	if (inode->i_attr_flags & IFL_SWAPFILE)
		return -ETXTBSY;
	if (!count)
		return 0;
	if (iocb->ki_flags & IOCB_APPEND)
		iocb->ki_pos = inode->i_size;
	if ((iocb->ki_flags & IOCB_NOWAIT) && !(iocb->ki_flags & IOCB_DIRECT))
		return -EINVAL;
	loff_t max_size = inode->i_super->s_maxbytes;
	if (iocb->ki_pos >= max_size)
		return -EFBIG;
	if (count > max_size - iocb->ki_pos)
		count = max_size - iocb->ki_pos;
	if ((size_t)count < from->count)
		from->count = (size_t)count;
	return (ssize_t)count;
}
