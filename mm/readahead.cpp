// Read-ahead: each open file keeps a window of pages read before they are
// asked for. A miss starts a window synchronously; the reader reaching the
// window's marked folio starts the next one, larger while access stays
// sequential. Folios go into the cache locked, in one pass, and are handed
// to the file system's readahead operation (or read one by one) under one
// block plug, so that it can build large I/Os. Read-ahead reports no
// errors: a folio left not up to date is read again by the reader itself.
#include <zelvo/pagemap.h>
#include <zelvo/backing-dev.h>
#include <zelvo/blkdev.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/xarray.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>

// The largest piece of a forced read: 2 MiB.
#define READAHEAD_CHUNK_PAGES 512UL

static struct backing_dev_info *mapping_bdi(struct address_space *mapping) { return inode_to_bdi(mapping->host); }

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = (unsigned int)mapping_bdi(mapping)->ra_pages;
	ra->prev_pos = -1;
}

/* ---- Handing folios to the file system ------------------------------------ */

// The next folio of the request, or null once all were handed out. The
// control's reference goes unless keep is asked; the cache keeps its own.
static struct folio *readahead_take(struct readahead_control *rac, bool keep)
{
	BUG_ON(rac->batch_count > rac->nr_pages);
	rac->index += rac->batch_count;
	rac->nr_pages -= rac->batch_count;
	if (!rac->nr_pages) {
		rac->batch_count = 0;
		return nullptr;
	}
	auto *folio = (struct folio *)xa_load(&rac->mapping->i_pages, rac->index);
	BUG_ON(!folio || xa_is_value(folio));
	rac->batch_count = (unsigned int)folio_nr_pages(folio);
	if (!keep)
		put_page(&folio->page);
	return folio;
}

struct folio *readahead_folio(struct readahead_control *rac) { return readahead_take(rac, false); }

void readahead_submit(struct readahead_control *rac)
{
	struct address_space *mapping = rac->mapping;
	const struct address_space_operations *aops = mapping->a_ops;
	struct file_ra_state *ra = rac->ra;
	struct folio *folio;
	struct blk_plug plug;

	if (!rac->nr_pages)
		return;
	blk_start_plug(&plug);
	if (aops->readahead) {
		aops->readahead(rac);
		// What the file system left: the window shrinks by it, and a left
		// folio of the asynchronous part leaves the cache again so that
		// the marker is not met on a folio nobody reads.
		while ((folio = readahead_take(rac, true))) {
			unsigned int nr = (unsigned int)folio_nr_pages(folio);

			if (ra) {
				ra->size -= nr;
				if (ra->async_size >= nr) {
					ra->async_size -= nr;
					filemap_delete_folio(folio);
				}
			}
			folio_unlock(folio);
			put_page(&folio->page);
		}
	} else {
		while ((folio = readahead_folio(rac)))
			aops->read_folio(rac->file, folio);
	}
	blk_finish_plug(&plug);
	BUG_ON(rac->nr_pages);
	rac->workingset = false;
}

/* ---- Filling a run of offsets --------------------------------------------- */

static gfp_t readahead_gfp(struct address_space *mapping)
{
	return mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN;
}

static bool readahead_slot_taken(struct address_space *mapping, unsigned long index)
{
	void *entry = xa_load(&mapping->i_pages, index);
	return entry && !xa_is_value(entry);
}

// A new locked folio in the cache at index: the folio, or an error pointer
// (-ENOMEM when none could be allocated, else the insertion failed).
static struct folio *readahead_add_folio(struct readahead_control *rac, unsigned long index, gfp_t gfp)
{
	struct folio *folio = __folio_alloc(gfp, 0, NUMA_NO_NODE, nullptr);

	if (!folio)
		return (struct folio *)ERR_PTR(-ENOMEM);
	int err = filemap_add_folio(rac->mapping, folio, index, gfp);
	if (err < 0) {
		put_page(&folio->page);
		return (struct folio *)ERR_PTR(err == -ENOMEM ? -EEXIST : err);
	}
	if (page_flag_test(&folio->page, PG_workingset))
		rac->workingset = true;
	return folio;
}

void page_cache_ra_unbounded(struct readahead_control *rac, unsigned long nr, unsigned long lookahead)
{
	struct address_space *mapping = rac->mapping;
	unsigned long index = rac->index;
	unsigned int nofs = current->flags & TASKF_ALLOC_NOFS;
	gfp_t gfp = readahead_gfp(mapping);

	// The file system may be ours to re-enter from reclaim: no recursion into it.
	current->flags |= TASKF_ALLOC_NOFS;
	filemap_invalidate_lock_shared(mapping);
	for (unsigned long i = 0; i < nr; i++) {
		if (readahead_slot_taken(mapping, index + i)) {
			// Cached already: what was gathered goes out, and this offset is skipped.
			readahead_submit(rac);
			rac->index++;
			continue;
		}
		struct folio *folio = readahead_add_folio(rac, index + i, gfp);
		if (folio == ERR_PTR(-ENOMEM))
			break;
		if (IS_ERR(folio)) {
			readahead_submit(rac);
			rac->index++;
			continue;
		}
		if (i == nr - lookahead)
			page_flag_set(&folio->page, PG_reclaim);
		rac->nr_pages++;
	}
	readahead_submit(rac);
	filemap_invalidate_unlock_shared(mapping);
	current->flags = (current->flags & ~TASKF_ALLOC_NOFS) | nofs;
}

// Reads nr pages from the control's index, none past the end of the file.
static void readahead_clipped(struct readahead_control *rac, unsigned long nr, unsigned long lookahead)
{
	loff_t isize = rac->mapping->host->i_size;

	if (isize <= 0)
		return;
	unsigned long last = (unsigned long)((isize - 1) >> PAGE_SHIFT);
	if (rac->index > last)
		return;
	if (nr > last - rac->index + 1)
		nr = last - rac->index + 1;
	page_cache_ra_unbounded(rac, nr, lookahead);
}

void readahead_window_read(struct readahead_control *rac, struct file_ra_state *ra)
{
	readahead_clipped(rac, ra->size, ra->async_size);
}

void readahead_forced(struct readahead_control *rac, unsigned long nr)
{
	struct address_space *mapping = rac->mapping;
	unsigned long io_pages = mapping_bdi(mapping)->io_pages;
	unsigned long ra_pages = rac->ra ? rac->ra->ra_pages : mapping_bdi(mapping)->ra_pages;
	unsigned long index = rac->index;

	if (!mapping->a_ops->read_folio && !mapping->a_ops->readahead)
		return;
	nr = min(nr, max(io_pages, ra_pages));
	while (nr) {
		unsigned long chunk = min(nr, READAHEAD_CHUNK_PAGES);

		rac->index = index;
		readahead_clipped(rac, chunk, 0);
		index += chunk;
		nr -= chunk;
	}
}

/* ---- The adaptive window -------------------------------------------------- */

// The first window for a request of req pages.
static unsigned long ra_initial_size(unsigned long req, unsigned long max)
{
	unsigned long n = 1;

	while (n < req)
		n <<= 1;
	if (n <= max / 32)
		return n * 4;
	if (n <= max / 4)
		return n * 2;
	return max;
}

// The window after one of cur pages.
static unsigned long ra_next_size(unsigned long cur, unsigned long max)
{
	if (cur < max / 16)
		return cur * 4;
	if (cur <= max / 2)
		return cur * 2;
	return max;
}

void readahead_ondemand(struct readahead_control *rac, struct folio *folio, unsigned long req)
{
	struct file_ra_state *ra = rac->ra;
	struct address_space *mapping = rac->mapping;
	unsigned long max_pages = ra->ra_pages;
	unsigned long index = rac->index;
	unsigned long io_pages = mapping_bdi(mapping)->io_pages;

	// A device that prefers larger I/O lets a large request have it.
	if (req > max_pages && io_pages > max_pages)
		max_pages = min(req, io_pages);
	if (!index)
		goto initial;
	{
		unsigned long align = folio ? folio_nr_pages(folio) : 1;
		unsigned long expected = (ra->start + ra->size - ra->async_size) & ~(align - 1);

		// The reader reached the marker or the window's end: the next window follows.
		if (index == expected || index == ra->start + ra->size) {
			ra->start += ra->size;
			ra->size = (unsigned int)max((unsigned long)ra->size, ra_next_size(ra->size, max_pages));
			ra->async_size = ra->size;
			goto readit;
		}
	}
	if (folio) {
		// A marker without matching state (readers interleave): go on from the next hole.
		unsigned long gap = page_cache_next_miss(mapping, index + 1, max_pages);

		if (!gap || gap - index > max_pages)
			return;
		ra->start = gap;
		ra->size = (unsigned int)ra_next_size(gap - index + req, max_pages);
		ra->async_size = ra->size;
		goto readit;
	}
	if (req > max_pages)
		goto initial;
	// Sequential, or the same page again.
	if (index - (unsigned long)(ra->prev_pos >> PAGE_SHIFT) <= 1)
		goto initial;
	{
		// Judge by what is cached just before: a long run means a sequential stream.
		unsigned long hole = page_cache_prev_miss(mapping, index - 1, max_pages);
		unsigned long history = index - 1 - hole;

		if (history <= req) {
			readahead_clipped(rac, req, 0);
			return;
		}
		// The run reaches back to the file's start: likely a stream from there.
		if (hole >= index)
			history *= 2;
		ra->start = index;
		ra->size = (unsigned int)min(history + req, max_pages);
		ra->async_size = 1;
		goto readit;
	}
initial:
	ra->start = index;
	ra->size = (unsigned int)ra_initial_size(req, max_pages);
	ra->async_size = ra->size > req ? ra->size - (unsigned int)req : ra->size;
readit:
	// The marker would be met at once: read the next window with this one.
	if (index == ra->start && ra->size == ra->async_size) {
		unsigned long add = ra_next_size(ra->size, max_pages);

		if (ra->size + add <= max_pages) {
			ra->async_size = (unsigned int)add;
			ra->size += (unsigned int)add;
		} else {
			ra->size = (unsigned int)max_pages;
			ra->async_size = (unsigned int)(max_pages >> 1);
		}
	}
	rac->index = ra->start;
	readahead_window_read(rac, ra);
}

void page_cache_sync_ra(struct readahead_control *rac, unsigned long req)
{
	bool forced = rac->file && (rac->file->f_mode & FMODE_RANDOM);

	if (!rac->ra->ra_pages || blkcg_is_congested()) {
		if (!rac->file)
			return;
		req = 1;
		forced = true;
	}
	if (forced)
		readahead_forced(rac, req);
	else
		readahead_ondemand(rac, nullptr, req);
}

void page_cache_async_ra(struct readahead_control *rac, struct folio *folio, unsigned long req)
{
	if (!rac->ra->ra_pages)
		return;
	// Under write-back the bit means reclaim wants the folio, not read-ahead.
	if (page_flag_test(&folio->page, PG_writeback))
		return;
	page_flag_clear(&folio->page, PG_reclaim);
	if (blkcg_is_congested())
		return;
	readahead_ondemand(rac, folio, req);
}

// Adds one more folio to a running request at index: false when the slot
// is taken or nothing could be added.
static bool readahead_expand_at(struct readahead_control *rac, unsigned long index, gfp_t gfp)
{
	if (readahead_slot_taken(rac->mapping, index) || IS_ERR(readahead_add_folio(rac, index, gfp)))
		return false;
	rac->nr_pages++;
	return true;
}

void readahead_expand(struct readahead_control *rac, loff_t new_start, size_t new_len)
{
	gfp_t gfp = readahead_gfp(rac->mapping);
	struct file_ra_state *ra = rac->ra;

	// Backwards first, while the slots before are free.
	while (rac->index > (unsigned long)(new_start >> PAGE_SHIFT)) {
		if (!readahead_expand_at(rac, rac->index - 1, gfp))
			return;
		rac->index--;
	}
	loff_t len = (loff_t)new_len + new_start - readahead_pos(rac);
	if (len <= 0)
		return;
	unsigned long want = (unsigned long)DIV_ROUND_UP((u64)len, PAGE_SIZE);
	while (rac->nr_pages < want) {
		if (!readahead_expand_at(rac, rac->index + rac->nr_pages, gfp))
			return;
		if (ra) {
			ra->size++;
			ra->async_size++;
		}
	}
}

/* ---- The readahead system call -------------------------------------------- */

long readahead_system_call(int fd, loff_t offset, size_t count)
{
	struct fd f = fdget((unsigned int)fd);
	struct file *file = fd_file(f);
	long ret = -EBADF;

	if (fd_empty(f) || !(file->f_mode & FMODE_READ))
		goto out;
	{
		struct address_space *mapping = file->f_mapping;
		umode_t mode = file_inode(file)->i_mode;

		ret = -EINVAL;
		if (!mapping || !mapping->a_ops || (!S_ISREG(mode) && !S_ISBLK(mode)))
			goto out;
	}
	ret = vfs_fadvise(file, offset, (loff_t)count, POSIX_FADV_WILLNEED);
out:
	fdput(f);
	return ret;
}
