// Access-pattern advice on files: switches the opener's read-ahead between
// normal, random and sequential, reads a range ahead at once, marks the
// file as not to be reused, or starts write-back of a range and drops its
// clean whole pages. Advice never reports I/O errors: later reads and
// syncs see them.
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/swap.h>
#include <zelvo/stat.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <limits.h>

// Read-ahead of [offset, endbyte] now, whatever the file's mode.
static void fadvise_willneed(struct file *file, struct address_space *mapping, loff_t offset, loff_t endbyte)
{
	unsigned long first = (unsigned long)(offset >> PAGE_SHIFT);
	unsigned long nr = (unsigned long)(endbyte >> PAGE_SHIFT) - first + 1;
	struct readahead_control rac;

	if (!nr)
		nr = ULONG_MAX;
	readahead_control_init(&rac, file, &file->f_ra, mapping, first);
	readahead_forced(&rac, nr);
}

// Only whole pages go: a partial last page stays unless the range ends
// with the file.
static void fadvise_dontneed(struct address_space *mapping, loff_t offset, loff_t endbyte)
{
	filemap_fdatawrite_range_mode(mapping, offset, endbyte, WB_SYNC_NONE);
	unsigned long first = (unsigned long)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long last = (unsigned long)(endbyte >> PAGE_SHIFT);
	if ((endbyte & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && endbyte != READ_ONCE(mapping->host->i_size) - 1) {
		if (!last)
			return;
		last--;
	}
	if (last < first)
		return;
	unsigned long nr_failed = 0;
	// Folios still in this CPU's batches are not on a list yet and cannot go.
	lru_drain_local();
	invalidate_unused_range(mapping, first, last, &nr_failed);
	if (nr_failed) {
		lru_drain_all_cpus();
		invalidate_mapping_pages(mapping, first, last);
	}
}

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	struct address_space *mapping = file->f_mapping;
	struct backing_dev_info *bdi;
	loff_t endbyte;

	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!mapping || len < 0)
		return -EINVAL;
	bdi = inode_to_bdi(mapping->host);
	if (bdi == &noop_backing_dev_info) {
		// Pseudo files: no read-ahead and no write-back to steer.
		if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
			return -EINVAL;
		return 0;
	}
	if (!len || __builtin_add_overflow(offset, len, &endbyte))
		endbyte = LLONG_MAX;
	else
		endbyte--;

	switch (advice) {
	case POSIX_FADV_NORMAL:
		file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
		file->f_mode &= ~(FMODE_RANDOM | FMODE_NOREUSE);
		break;
	case POSIX_FADV_RANDOM:
		file->f_mode |= FMODE_RANDOM;
		break;
	case POSIX_FADV_SEQUENTIAL:
		file->f_ra.ra_pages = (unsigned int)bdi->ra_pages * 2;
		file->f_mode &= ~FMODE_RANDOM;
		break;
	case POSIX_FADV_WILLNEED:
		fadvise_willneed(file, mapping, offset, endbyte);
		break;
	case POSIX_FADV_NOREUSE:
		file->f_mode |= FMODE_NOREUSE;
		break;
	case POSIX_FADV_DONTNEED:
		fadvise_dontneed(mapping, offset, endbyte);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	if (file->f_op && file->f_op->fadvise)
		return file->f_op->fadvise(file, offset, len, advice);
	return generic_fadvise(file, offset, len, advice);
}

long fadvise_core(int fd, loff_t offset, loff_t len, int advice)
{
	struct fd f = fdget((unsigned int)fd);

	if (fd_empty(f))
		return -EBADF;
	long ret = vfs_fadvise(fd_file(f), offset, len, advice);
	fdput(f);
	return ret;
}
