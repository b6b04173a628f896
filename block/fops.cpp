// Block-device special files: opening one opens its device by number and
// keeps it open until the file is released. An O_EXCL open claims the
// device for the file. Reads go through the device inode's page cache,
// whose folios map one to one onto device blocks; writes through the node
// are not served yet (users such as swap-on open the device itself).
#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/mpage.h>
#include <zelvo/pagemap.h>
#include <zelvo/errseq.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <uapi/fcntl.h>

static unsigned int file_to_blk_mode(struct file *file)
{
	unsigned int mode = 0;

	if (file->f_mode & FMODE_READ)
		mode |= BLK_OPEN_READ;
	if (file->f_mode & FMODE_WRITE)
		mode |= BLK_OPEN_WRITE;
	if (file->f_flags & O_NDELAY)
		mode |= BLK_OPEN_NDELAY;
	return mode;
}

static void *file_holder(struct file *file) { return (file->f_flags & O_EXCL) ? file : nullptr; }

static int blkdev_open(struct inode *inode, struct file *filp)
{
	struct block_device *bdev =
		blkdev_get_by_dev(inode->i_devno, file_to_blk_mode(filp), file_holder(filp), nullptr);

	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	filp->private_data = bdev;
	filp->f_mapping = bdev->inode->i_map;
	filp->f_wb_err = errseq_sample(&filp->f_mapping->wb_err);
	file_ra_state_init(&filp->f_ra, filp->f_mapping);
	return 0;
}

static int blkdev_release(struct inode *inode, struct file *filp)
{
	(void)inode;
	blkdev_put((struct block_device *)filp->private_data, file_holder(filp));
	return 0;
}

// File block n is device block n of the device itself; nothing is ever allocated.
static int bdev_get_block(struct inode *inode, u64 block, struct buffer_head *bh, int create)
{
	(void)create;
	bh->b_blockdev = I_BDEV(inode);
	bh->b_blocknr = block;
	buffer_set(bh, BUFFER_MAPPED);
	return 0;
}

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, bdev_get_block, wbc);
}

static int blkdev_read_folio(struct file *file, struct folio *folio)
{
	(void)file;
	return block_read_full_folio(folio, bdev_get_block);
}

static void blkdev_readahead(struct readahead_control *rac) { mpage_readahead(rac, bdev_get_block); }

static int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			      struct page **pagep, void **fsdata)
{
	(void)file;
	(void)fsdata;
	return block_write_begin(mapping, pos, len, pagep, bdev_get_block);
}

static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			    unsigned int copied, struct page *page, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	folio_unlock(page_folio(page));
	put_page(page);
	return ret;
}

const struct address_space_operations bdev_aops = {
	.writepage = blkdev_writepage,
	.read_folio = blkdev_read_folio,
	.dirty_folio = block_dirty_folio,
	.readahead = blkdev_readahead,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidate_folio = block_invalidate_folio,
	.is_dirty_writeback = buffer_report_dirty_writeback,
};

static loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	inode_lock(inode);
	loff_t ret = fixed_size_llseek(file, offset, whence, inode->i_size);
	inode_unlock(inode);
	return ret;
}

// Reads stop at the device's end; the page cache does the rest.
static ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct block_device *bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
	loff_t size = (loff_t)bdev->nr_sectors << SECTOR_SHIFT;
	loff_t pos = iocb->ki_pos;
	size_t cut = 0;

	if (pos >= size)
		return 0;
	if ((loff_t)iov_iter_count(to) > size - pos) {
		cut = iov_iter_count(to) - (size_t)(size - pos);
		to->count -= cut;
	}
	if (!iov_iter_count(to))
		return 0;
	ssize_t ret = filemap_read(iocb, to, 0);
	to->count += cut;
	return ret;
}

const struct file_operations bdev_file_operations = {
	.llseek = blkdev_llseek,
	.read_iter = blkdev_read_iter,
	.open = blkdev_open,
	.release = blkdev_release,
};
