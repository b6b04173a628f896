// Whole-file reads for the kernel: module images and firmware files are
// loaded in one piece, with the file kept from changing underneath.
#include <zelvo/kernel_read_file.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/path.h>
#include <zelvo/sched.h>
#include <zelvo/vmalloc.h>

// Larger files are refused: sizes travel as signed 32-bit counts.
#define KERNEL_READ_FILE_MAX 0x7fffffffLL

ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
			 enum kernel_read_file_id id)
{
	(void)id;
	if (offset != 0 && (!*buf || !file_size))
		return -EINVAL;

	struct inode *inode = file_inode(file);
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;

	// Nobody may write the file while it is read, and nobody writes it now.
	int ret = deny_write_access_inode(inode);
	if (ret)
		return ret;

	void *allocated = nullptr;
	ssize_t copied = 0;
	loff_t size = inode->i_size;
	loff_t pos = offset;
	bool whole;

	if (size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	if (size > KERNEL_READ_FILE_MAX) {
		ret = -EFBIG;
		goto out;
	}
	if (!file_size && offset == 0 && (u64)size > buf_size) {
		ret = -EFBIG;
		goto out;
	}
	whole = offset == 0 && (u64)size <= buf_size;
	if (file_size)
		*file_size = (size_t)size;

	if (!*buf) {
		allocated = vmalloc((unsigned long)size);
		if (!allocated) {
			ret = -ENOMEM;
			goto out;
		}
		*buf = allocated;
	}

	while ((size_t)copied < buf_size) {
		size_t want = buf_size - (size_t)copied;
		if (pos >= size)
			break;
		if ((u64)(size - pos) < want)
			want = (size_t)(size - pos);
		ssize_t n = kernel_read(file, (char *)*buf + copied, want, &pos);
		if (n < 0) {
			ret = (int)n;
			goto out_free;
		}
		if (n == 0)
			break;
		copied += n;
	}

	// A whole read that came up short: the file shrank, or a read lied.
	if (whole && pos != size) {
		ret = -EIO;
		goto out_free;
	}
	ret = 0;

out_free:
	if (ret && allocated) {
		vfree(allocated);
		*buf = nullptr;
	}
out:
	allow_write_access_inode(inode);
	return ret ? ret : copied;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
				   enum kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	struct file *file = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(file))
		return PTR_ERR(file);
	ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
	fput(file);
	return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
					  size_t *file_size, enum kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	struct path root;
	// The first task's root: a caller in another mount name space still reads the system's file.
	get_fs_root(init_task.fs, &root);
	struct file *file = file_open_root(&root, path, O_RDONLY, 0);
	path_put(&root);
	if (IS_ERR(file))
		return PTR_ERR(file);
	ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
	fput(file);
	return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
				 enum kernel_read_file_id id)
{
	struct fd f = fdget((unsigned int)fd);
	struct file *file = fd_file(f);
	ssize_t ret = -EBADF;

	if (fd_empty(f))
		return -EBADF;
	if (file->f_mode & FMODE_READ)
		ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
	fdput(f);
	return ret;
}
