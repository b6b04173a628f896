// SEEK_HOLE and SEEK_DATA from the mapper: unwritten extents read as zeroes
// on disk but may hold data in the page cache not yet written back.
#include <zelvo/iomap.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/errno.h>
#include <uapi/fs.h>

static s64 iomap_seek_hole_step(struct iomap_cursor *cur, loff_t *hole)
{
	u64 len = iomap_cursor_length(cur);

	switch (cur->iomap.type) {
	case IOMAP_UNWRITTEN:
		*hole = filemap_seek_data_hole(cur->inode->i_map, cur->pos, cur->pos + (loff_t)len, SEEK_HOLE);
		// Cached data to the end of the extent: the hole lies further on.
		if (*hole == cur->pos + (loff_t)len)
			return (s64)len;
		return 0;
	case IOMAP_HOLE:
		*hole = cur->pos;
		return 0;
	default:
		return (s64)len;
	}
}

// Walks [pos, end of file) with step; 1 when a step stopped the walk with
// *found set, 0 when it ran to the end, or a negative error.
static int iomap_seek_walk(struct inode *inode, loff_t *found, const struct iomap_ops *ops,
			   s64 (*step)(struct iomap_cursor *cur, loff_t *found))
{
	loff_t size = inode->i_size;
	loff_t pos = *found;
	struct iomap_cursor cur = {};
	int ret;

	if (pos < 0 || pos >= size)
		return -ENXIO;
	cur.inode = inode;
	cur.pos = pos;
	cur.len = (u64)(size - pos);
	cur.flags = IOMAP_REPORT;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = step(&cur, found);
	if (ret < 0)
		return ret;
	return cur.len ? 1 : 0;
}

loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const struct iomap_ops *ops)
{
	int ret = iomap_seek_walk(inode, &pos, ops, iomap_seek_hole_step);

	if (ret < 0)
		return ret;
	// The end of the file counts as a hole.
	return ret ? pos : inode->i_size;
}

static s64 iomap_seek_data_step(struct iomap_cursor *cur, loff_t *data)
{
	u64 len = iomap_cursor_length(cur);

	switch (cur->iomap.type) {
	case IOMAP_HOLE:
		return (s64)len;
	case IOMAP_UNWRITTEN: {
		loff_t found = filemap_seek_data_hole(cur->inode->i_map, cur->pos, cur->pos + (loff_t)len, SEEK_DATA);
		if (found < 0)
			return (s64)len;
		*data = found;
		return 0;
	}
	default:
		*data = cur->pos;
		return 0;
	}
}

loff_t iomap_seek_data(struct inode *inode, loff_t pos, const struct iomap_ops *ops)
{
	int ret = iomap_seek_walk(inode, &pos, ops, iomap_seek_data_step);

	if (ret < 0)
		return ret;
	return ret ? pos : -ENXIO;
}
