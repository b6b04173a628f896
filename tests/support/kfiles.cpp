// A memory-backed regular file for the tests of the file layer.
#include "support/kfiles.h"
#include <zelvo/fs.h>
#include <zelvo/splice.h>

// Implements regular files whose bytes live in memfile_data, one string per inode, while memfile
// counts the calls and supplies the results of open and flush. Reads and writes go through
// iov_iter and move the kiocb position as a real file would. Both globals are shared by the open
// files, so a test clears them before it starts.
memfile_calls memfile;
std::map<const struct inode *, std::string> memfile_data;

namespace {

int mf_open(struct inode *, struct file *)
{
	memfile.open++;
	return memfile.open_result;
}

ssize_t mf_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	std::string &data = memfile_data[inode];
	if (iocb->ki_pos >= (loff_t)data.size())
		return 0;
	// A read stops at the end of the data: with 10 bytes stored, position 7 and room for 8, n is
	// 3.
	size_t n = std::min(iov_iter_count(to), data.size() - (size_t)iocb->ki_pos);
	size_t copied = _copy_to_iter(data.data() + iocb->ki_pos, n, to);
	if (!copied && n)
		return -EFAULT;
	iocb->ki_pos += (loff_t)copied;
	return (ssize_t)copied;
}

ssize_t mf_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	std::string &data = memfile_data[inode];
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		return ret;
	// The count is taken after generic_write_checks, which may shorten the iterator or move the
	// position for an append.
	size_t n = iov_iter_count(from);
	// Writes far out stay small in tests; larger ones only count.
	if ((size_t)iocb->ki_pos + n > (1u << 20)) {
		// Past 1 MiB the iterator and position advance as if written, but neither the string nor
		// i_size changes. A write ending exactly at 1048576 is still stored.
		iov_iter_advance(from, n);
		iocb->ki_pos += (loff_t)n;
		return (ssize_t)n;
	}
	// Growing the string fills a gap with zero bytes: 2 bytes stored and 3 written at position 5
	// give 8, with bytes 2 to 4 zero.
	if (data.size() < (size_t)iocb->ki_pos + n)
		data.resize((size_t)iocb->ki_pos + n);
	size_t copied = _copy_from_iter(data.data() + iocb->ki_pos, n, from);
	if (!copied && n)
		return -EFAULT;
	iocb->ki_pos += (loff_t)copied;
	if (iocb->ki_pos > inode->i_size)
		inode->i_size = iocb->ki_pos;
	return (ssize_t)copied;
}

int mf_flush(struct file *, fl_owner_t)
{
	memfile.flush++;
	return memfile.flush_result;
}

int mf_release(struct inode *, struct file *)
{
	memfile.release++;
	memfile.release_task = current;
	return 0;
}

int mf_fasync(int fd, struct file *, int on)
{
	memfile.fasync++;
	memfile.fasync_fd = fd;
	memfile.fasync_on = on;
	return 0;
}

long mf_fallocate(struct file *, int, loff_t, loff_t)
{
	memfile.fallocate++;
	return 0;
}

} // namespace

const struct file_operations memfile_fops = {
	.llseek = generic_file_llseek,
	.read_iter = mf_read_iter,
	.write_iter = mf_write_iter,
	.open = mf_open,
	.flush = mf_flush,
	.release = mf_release,
	.fasync = mf_fasync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
	.fallocate = mf_fallocate,
};
