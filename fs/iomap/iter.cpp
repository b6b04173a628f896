// The extent walk: every extent-mapped operation is a loop over a byte range
// of a file, one mapper-reported extent per step.
#include <zelvo/iomap.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

// Ends the step of the current extent: tells the mapper what was done and
// moves the cursor on. 1 to map the next extent, 0 when the walk is over,
// or a negative error.
static int iomap_cursor_advance(struct iomap_cursor *cur, const struct iomap_ops *ops)
{
	u64 step = iomap_cursor_length(cur);
	s64 processed = cur->processed;

	if (ops->iomap_end) {
		int ret = ops->iomap_end(cur->inode, cur->pos, (loff_t)step, processed > 0 ? (ssize_t)processed : 0,
					 cur->flags, &cur->iomap);
		// Once bytes were processed the caller must learn of them.
		if (ret < 0 && processed == 0)
			return ret;
	}
	if (processed < 0)
		return (int)processed;
	if (processed == 0)
		return (cur->iomap.flags & IOMAP_F_STALE) ? 1 : 0;
	if (WARN_ON_ONCE((u64)processed > step))
		return -EIO;
	cur->pos += processed;
	cur->len -= (u64)processed;
	return cur->len ? 1 : 0;
}

int iomap_cursor_next(struct iomap_cursor *cur, const struct iomap_ops *ops)
{
	// Keyed on the mapper having run rather than on a non-empty extent, so
	// that a mapper wrongly reporting an empty one cannot re-map forever.
	if (cur->mapped) {
		cur->mapped = false;
		int ret = iomap_cursor_advance(cur, ops);
		if (ret <= 0)
			return ret;
	}
	cur->processed = 0;
	memset(&cur->iomap, 0, sizeof(cur->iomap));
	memset(&cur->srcmap, 0, sizeof(cur->srcmap));

	int ret = ops->iomap_begin(cur->inode, cur->pos, (loff_t)cur->len, cur->flags, &cur->iomap, &cur->srcmap);
	if (ret < 0)
		return ret;
	cur->mapped = true;

	// A mapper fault is reported once; the walk goes on with what it gave.
	WARN_ON_ONCE(cur->iomap.offset > cur->pos);
	WARN_ON_ONCE(cur->iomap.length == 0);
	WARN_ON_ONCE(cur->iomap.offset + (loff_t)cur->iomap.length <= cur->pos);
	WARN_ON_ONCE(cur->iomap.flags & IOMAP_F_STALE);
	return 1;
}
