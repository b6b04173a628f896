// Swap-file activation: the file's extents become the swap area's, so that
// swap I/O goes straight to the device without the file system.
#include <zelvo/iomap.h>
#include <zelvo/fs.h>
#include <zelvo/swap.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>

struct iomap_swapfile_info {
	// Physically contiguous run not yet added; length 0 when none.
	struct iomap run;
	u64 lowest_ppage;
	u64 highest_ppage;
	unsigned int nr_pages;
	int nr_extents;
	struct swap_info_struct *sis;
	struct file *file;
};

// Adds the whole pages of the pending run to the swap area.
static int iomap_swapfile_add_run(struct iomap_swapfile_info *isi)
{
	struct iomap *run = &isi->run;
	struct swap_info_struct *sis = isi->sis;

	if (isi->nr_pages >= sis->max)
		return 0;
	u64 first = (run->address + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 next = (run->address + run->length) >> PAGE_SHIFT;
	if (first >= next)
		return 0;
	u64 nr = next - first;
	if (nr > sis->max - isi->nr_pages)
		nr = sis->max - isi->nr_pages;

	// File page 0 holds the swap header and is never handed out.
	u64 reported_first = run->offset == 0 ? first + 1 : first;
	if (reported_first < isi->lowest_ppage)
		isi->lowest_ppage = reported_first;
	if (next - 1 > isi->highest_ppage)
		isi->highest_ppage = next - 1;

	int ret = add_swap_extent(sis, isi->nr_pages, (unsigned int)nr, first);
	if (ret < 0)
		return ret;
	isi->nr_extents += ret;
	isi->nr_pages += (unsigned int)nr;
	return 0;
}

static int iomap_swapfile_fail(struct iomap_swapfile_info *isi, const char *why)
{
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	const char *path = "<unknown>";

	if (buf) {
		char *p = file_path(isi->file, buf, PAGE_SIZE);
		if (!IS_ERR(p))
			path = p;
	}
	pr_err("swapon: file %s %s\n", path, why);
	kfree(buf);
	return -EINVAL;
}

static s64 iomap_swapfile_step(struct iomap_cursor *cur, struct iomap_swapfile_info *isi)
{
	const struct iomap *iomap = &cur->iomap;
	u64 len = iomap_cursor_length(cur);

	switch (iomap->type) {
	case IOMAP_MAPPED:
	case IOMAP_UNWRITTEN:
		break;
	case IOMAP_INLINE:
		return iomap_swapfile_fail(isi, "is inline");
	default:
		return iomap_swapfile_fail(isi, "has unallocated extents");
	}
	if (iomap->flags & IOMAP_F_DIRTY)
		return iomap_swapfile_fail(isi, "is not committed");
	if (iomap->flags & IOMAP_F_SHARED)
		return iomap_swapfile_fail(isi, "has shared extents");
	if (iomap->bdev != isi->sis->bdev)
		return iomap_swapfile_fail(isi, "outside the main device");

	// Only the part of the extent inside the walk: a mapping past the end
	// of the file must not become swap space.
	struct iomap piece = *iomap;
	piece.address += (u64)(cur->pos - iomap->offset);
	piece.offset = cur->pos;
	piece.length = len;

	if (isi->run.length == 0) {
		isi->run = piece;
	} else if (isi->run.address + isi->run.length == piece.address) {
		isi->run.length += piece.length;
	} else {
		int ret = iomap_swapfile_add_run(isi);
		if (ret)
			return ret;
		isi->run = piece;
	}
	return (s64)len;
}

int iomap_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span,
			    const struct iomap_ops *ops)
{
	struct inode *inode = swap_file->f_mapping->host;
	struct iomap_swapfile_info isi = {};
	struct iomap_cursor cur = {};
	int ret;

	isi.sis = sis;
	isi.file = swap_file;
	isi.lowest_ppage = (u64)-1;

	// Everything, metadata included, must be on disk: swap I/O bypasses
	// the file system from now on.
	ret = vfs_fsync_range(swap_file, 0, LLONG_MAX, 0);
	if (ret)
		return ret;

	cur.inode = inode;
	cur.pos = 0;
	cur.len = (u64)inode->i_size & ~(u64)(PAGE_SIZE - 1);
	cur.flags = IOMAP_REPORT;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = iomap_swapfile_step(&cur, &isi);
	if (ret < 0)
		return ret;
	if (isi.run.length) {
		ret = iomap_swapfile_add_run(&isi);
		if (ret)
			return ret;
	}

	if (isi.nr_pages == 0) {
		pr_warn("swapon: Cannot find a single usable page in file.\n");
		return -EINVAL;
	}
	*span = 1 + isi.highest_ppage - isi.lowest_ppage;
	sis->max = isi.nr_pages;
	sis->usable_pages = isi.nr_pages - 1;
	sis->highest_bit = isi.nr_pages - 1;
	return isi.nr_extents;
}
