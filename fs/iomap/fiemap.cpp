// Layout queries answered from the mapper: the device block of a file
// block, and the extent list of the extent-map ioctl.
#include <zelvo/iomap.h>
#include <zelvo/fiemap.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/errno.h>

// 0 to go on, 1 when the user's array is full or the extent was the last,
// or a negative error.
static int iomap_report_extent(struct fiemap_extent_info *fieinfo, const struct iomap *iomap, u32 flags)
{
	switch (iomap->type) {
	case IOMAP_HOLE:
		return 0;
	case IOMAP_DELALLOC:
		flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
		break;
	case IOMAP_UNWRITTEN:
		flags |= FIEMAP_EXTENT_UNWRITTEN;
		break;
	case IOMAP_INLINE:
		flags |= FIEMAP_EXTENT_DATA_INLINE;
		break;
	case IOMAP_MAPPED:
		break;
	}
	if (iomap->flags & IOMAP_F_MERGED)
		flags |= FIEMAP_EXTENT_MERGED;
	if (iomap->flags & IOMAP_F_SHARED)
		flags |= FIEMAP_EXTENT_SHARED;
	return fiemap_fill_next_extent(fieinfo, (u64)iomap->offset,
				       iomap->address != IOMAP_NULL_ADDR ? iomap->address : 0, iomap->length, flags);
}

// Each extent is reported only once the next is known, so that the final
// one can carry the last flag.
static s64 iomap_fiemap_step(struct iomap_cursor *cur, struct fiemap_extent_info *fieinfo, struct iomap *pending)
{
	u64 len = iomap_cursor_length(cur);

	if (cur->iomap.type == IOMAP_HOLE)
		return (s64)len;
	int ret = iomap_report_extent(fieinfo, pending, 0);
	*pending = cur->iomap;
	if (ret < 0)
		return ret;
	if (ret == 1)
		return 0;
	return (s64)len;
}

int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
		 const struct iomap_ops *ops)
{
	struct iomap_cursor cur = {};
	struct iomap pending = {};
	int ret = fiemap_prep(inode, fieinfo, start, &len, 0);

	if (ret)
		return ret;
	cur.inode = inode;
	cur.pos = (loff_t)start;
	cur.len = len;
	cur.flags = IOMAP_REPORT;
	pending.type = IOMAP_HOLE;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = iomap_fiemap_step(&cur, fieinfo, &pending);

	if (pending.type != IOMAP_HOLE) {
		ret = iomap_report_extent(fieinfo, &pending, FIEMAP_EXTENT_LAST);
		return ret < 0 ? ret : 0;
	}
	// A file with no mapping at all is an empty answer, not a failure.
	if (ret == 0 || ret == -ENOENT)
		return 0;
	return ret;
}

u64 iomap_bmap(struct address_space *mapping, u64 block, const struct iomap_ops *ops)
{
	struct inode *inode = mapping->host;
	unsigned int bits = inode->i_block_bits;
	struct iomap_cursor cur = {};
	u64 result = 0;
	int ret;

	// Delayed allocations get their blocks only when written back.
	if (filemap_write_and_wait_range(mapping, 0, LLONG_MAX))
		return 0;
	cur.inode = inode;
	cur.pos = (loff_t)(block << bits);
	cur.len = 1ULL << bits;
	cur.flags = IOMAP_REPORT;
	// The step consumes nothing: only the first extent is looked at.
	while ((ret = iomap_cursor_next(&cur, ops)) > 0) {
		if (cur.iomap.type == IOMAP_MAPPED)
			result = iomap_sector(&cur.iomap, cur.pos) >> (bits - 9);
		cur.processed = 0;
	}
	return ret < 0 ? 0 : result;
}
