/*
 * Regular files: their operation tables and the reading of pages from
 * data nodes, one 4096-byte block per page. Holes and the part past the
 * end read as zeros; a file read in sequence is fetched in bulk, many
 * consecutive data nodes with one flash read.
 *
 * Writes stay in the page cache until write-back writes each page as one
 * data node. A page is budgeted before it is dirtied and keeps its budget
 * (a new page's when checked, a changed page's otherwise) while private;
 * the budget goes back once, when the page is written, invalidated or
 * released.
 */
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>
#include <arch/cacheflush.h>
#include <uapi/stat.h>

#include "debug.h"
#include "key.h"
#include "misc.h"

/* The page flag that says a page has no data node behind it. */
#define PG_checked PG_owner_priv_1

/* One data node into a page (the first size bytes, the rest zeroed): 0, or -EINVAL for a bad node. */
static int read_block(struct inode *inode, void *addr, const struct ubifs_data_node *dn)
{
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	int len = (int)le32_to_cpu(dn->size);

	ubifs_assert(c, le64_to_cpu(dn->ch.sqnum) > ubifs_inode(inode)->creat_sqnum);
	if (len <= 0 || len > UBIFS_BLOCK_SIZE)
		return -EINVAL;
	int dlen = (int)le32_to_cpu(dn->ch.len) - UBIFS_DATA_NODE_SZ;
	int out_len = UBIFS_BLOCK_SIZE;
	int err = ubifs_decompress(c, dn->data, dlen, addr, &out_len, le16_to_cpu(dn->compr_type));
	if (err || len != out_len)
		return -EINVAL;
	/* Any block may be stored shorter than 4096 bytes. */
	if (len < UBIFS_BLOCK_SIZE)
		memset((u8 *)addr + len, 0, (size_t)(UBIFS_BLOCK_SIZE - len));
	return 0;
}

/* Past the end of the last block, what a node holds beyond the size reads as zeros. */
static void zero_past_size(struct inode *inode, void *addr, unsigned int block, int len)
{
	loff_t beyond = (inode->i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT;
	int ilen = (int)(inode->i_size & (UBIFS_BLOCK_SIZE - 1));

	if (block + 1 == beyond && ilen && len > ilen)
		memset((u8 *)addr + ilen, 0, (size_t)(len - ilen));
}

static void page_read_done(struct page *page, int err)
{
	if (err) {
		page_flag_clear(page, PG_uptodate);
		page_flag_set(page, PG_error);
	} else {
		page_flag_set(page, PG_uptodate);
		page_flag_clear(page, PG_error);
	}
	flush_dcache_page(page);
}

int ubifs_read_page(struct page *page)
{
	struct inode *inode = page->mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	void *addr = page_address(page);
	unsigned int block = (unsigned int)page->index;
	loff_t beyond = (inode->i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT;
	union ubifs_key key;
	int err;

	ubifs_assert(c, !page_flag_test(page, PG_checked));
	ubifs_assert(c, !page_flag_test(page, PG_private));
	if (block >= beyond) {
		page_flag_set(page, PG_checked);
		memset(addr, 0, PAGE_SIZE);
		page_read_done(page, 0);
		return 0;
	}
	auto *dn = (struct ubifs_data_node *)kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS);
	if (!dn) {
		err = -ENOMEM;
		goto out;
	}
	data_key_init(c, &key, inode->i_number, block);
	err = ubifs_tnc_find(c, &key, dn, nullptr, nullptr);
	if (err == -ENOENT) {
		memset(addr, 0, PAGE_SIZE);
		page_flag_set(page, PG_checked);
		err = 0;
		goto out_free;
	}
	if (err) {
		ubifs_err(c, "cannot read page %lu of inode %lu, error %d", page->index, inode->i_number, err);
		goto out_free;
	}
	err = read_block(inode, addr, dn);
	if (err) {
		ubifs_err(c, "bad data node (block %u, inode %lu)", block, inode->i_number);
		ubifs_dump_node(c, dn, UBIFS_MAX_DATA_NODE_SZ);
		ubifs_err(c, "cannot read page %lu of inode %lu, error %d", page->index, inode->i_number, err);
		goto out_free;
	}
	zero_past_size(inode, addr, block, (int)le32_to_cpu(dn->size));
out_free:
	kfree(dn);
out:
	page_read_done(page, err);
	return err;
}

/* Fills page from the nodes of bu read into its buffer, from branch *n on; 0 or -EINVAL. */
static int ubifs_fill_page_from_bulk(struct ubifs_info *c, struct page *page, struct ubifs_bulk_read *bu, int *n)
{
	struct inode *inode = page->mapping->host;
	loff_t i_size = inode->i_size;
	unsigned int page_block = (unsigned int)page->index;
	int offs0 = bu->zbranch[0].offs, nn = *n, read = 0, hole = 0;
	void *addr = page_address(page);

	if (!i_size || page->index > (unsigned long)((i_size - 1) >> PAGE_SHIFT)) {
		hole = 1;
		memset(addr, 0, PAGE_SIZE);
		goto out_hole;
	}
	while (nn < bu->cnt && key_block(c, &bu->zbranch[nn].key) < page_block)
		nn++;
	if (nn >= bu->cnt || key_block(c, &bu->zbranch[nn].key) > page_block) {
		hole = 1;
		memset(addr, 0, PAGE_SIZE);
	} else {
		struct zbranch *zbr = &bu->zbranch[nn];
		auto *dn = (const struct ubifs_data_node *)((u8 *)bu->buf + zbr->offs - offs0);
		if (read_block(inode, addr, dn))
			goto out_err;
		nn++;
		read = (int)le32_to_cpu(dn->size);
	}
	if (page->index == (unsigned long)((i_size - 1) >> PAGE_SHIFT)) {
		int ilen = (int)(i_size & (PAGE_SIZE - 1));
		if (ilen && ilen < read)
			memset((u8 *)addr + ilen, 0, (size_t)(read - ilen));
	}
out_hole:
	if (hole)
		page_flag_set(page, PG_checked);
	page_read_done(page, 0);
	*n = nn;
	return 0;

out_err:
	page_read_done(page, -EINVAL);
	ubifs_err(c, "bad data node (block %u, inode %lu)", page_block, inode->i_number);
	return -EINVAL;
}

/* One bulk read from page1 on with bu; 1 when page1 was filled and unlocked. */
static int ubifs_do_bulk_read(struct ubifs_info *c, struct ubifs_bulk_read *bu, struct page *page1)
{
	struct address_space *mapping = page1->mapping;
	struct inode *inode = mapping->host;
	struct ubifs_inode *ui = ubifs_inode(inode);
	unsigned long page_offset = page1->index;
	int err, page_idx, page_cnt, ret = 0, n = 0;
	int allocate = bu->buf ? 0 : 1;
	loff_t isize;

	err = ubifs_tnc_collect_bulk(c, bu);
	if (err)
		goto out_warn;
	if (bu->eof) {
		/* The file has no further data: bulk read stops, the pages collected are still used. */
		ui->read_in_a_row = 1;
		ui->bulk_read = 0;
	}
	page_cnt = bu->blk_cnt;
	if (!page_cnt) {
		ui->read_in_a_row = 0;
		ui->bulk_read = 0;
		goto out_free;
	}
	if (bu->cnt) {
		if (allocate) {
			bu->buf_len = bu->zbranch[bu->cnt - 1].offs + bu->zbranch[bu->cnt - 1].len - bu->zbranch[0].offs;
			ubifs_assert(c, bu->buf_len > 0);
			ubifs_assert(c, bu->buf_len <= c->leb_size);
			bu->buf = kmalloc((size_t)bu->buf_len, GFP_NOFS | __GFP_NOWARN);
			if (!bu->buf) {
				ui->read_in_a_row = 0;
				ui->bulk_read = 0;
				goto out_free;
			}
		}
		err = ubifs_tnc_read_bulk(c, bu);
		if (err)
			goto out_warn;
	}
	err = ubifs_fill_page_from_bulk(c, page1, bu, &n);
	if (err)
		goto out_warn;
	unlock_page(page1);
	ret = 1;

	isize = inode->i_size;
	if (isize == 0)
		goto out_free;
	{
		unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
		for (page_idx = 1; page_idx < page_cnt; page_idx++) {
			unsigned long page_index = page_offset + page_idx;
			if (page_index > end_index)
				break;
			gfp_t ra_gfp = (mapping_gfp_mask(mapping) & ~__GFP_FS) | __GFP_NORETRY | __GFP_NOWARN;
			struct page *page = pagecache_get_page(mapping, page_index,
							       FGP_LOCK | FGP_ACCESSED | FGP_CREAT | FGP_NOWAIT, ra_gfp);
			if (!page)
				break;
			if (!page_flag_test(page, PG_uptodate))
				err = ubifs_fill_page_from_bulk(c, page, bu, &n);
			unlock_page(page);
			put_page(page);
			if (err)
				break;
		}
		ui->last_page_read = page_offset + page_idx - 1;
	}
out_free:
	if (allocate) {
		kfree(bu->buf);
		bu->buf = nullptr;
	}
	return ret;

out_warn:
	ubifs_warn(c, "ignoring error %d and skipping bulk-read", err);
	ret = 0;
	goto out_free;
}

/* Whether page starts or continues a bulk read; 1 when it read and unlocked the page. */
static int ubifs_bulk_read_pages(struct page *page)
{
	struct inode *inode = page->mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);
	unsigned long index = page->index, last_page_read = ui->last_page_read;
	struct ubifs_bulk_read *bu;
	int err = 0, allocated = 0;

	ui->last_page_read = index;
	if (!c->bulk_read)
		return 0;
	/* Never wait for a writer for the sake of bulk read. */
	if (!mutex_trylock(&ui->ui_mutex))
		return 0;
	if (index != last_page_read + 1) {
		ui->read_in_a_row = 1;
		if (ui->bulk_read)
			ui->bulk_read = 0;
		goto out_unlock;
	}
	if (!ui->bulk_read) {
		ui->read_in_a_row += 1;
		if (ui->read_in_a_row < 3)
			goto out_unlock;
		ui->bulk_read = 1;
	}
	if (mutex_trylock(&c->bu_mutex)) {
		bu = &c->bu;
	} else {
		bu = (struct ubifs_bulk_read *)kmalloc(sizeof(*bu), GFP_NOFS | __GFP_NOWARN);
		if (!bu)
			goto out_unlock;
		bu->buf = nullptr;
		allocated = 1;
	}
	bu->buf_len = c->max_bu_buf_len;
	data_key_init(c, &bu->key, inode->i_number, (unsigned int)index);
	err = ubifs_do_bulk_read(c, bu, page);
	if (!allocated)
		mutex_unlock(&c->bu_mutex);
	else
		kfree(bu);
out_unlock:
	mutex_unlock(&ui->ui_mutex);
	return err;
}

static int ubifs_read_folio(struct file *, struct folio *folio)
{
	struct page *page = &folio->page;

	if (ubifs_bulk_read_pages(page))
		return 0;
	ubifs_read_page(page);
	folio_unlock(folio);
	return 0;
}

/* ---- Writing: page budgets, write-back, mapped writes, fsync ---- */

/* The budget a dirty page holds goes back: a new page's when checked, else a dirtied page's. */
static void release_page_budget(struct ubifs_info *c, struct page *page)
{
	struct ubifs_budget_req req = {};

	if (page_flag_test(page, PG_checked)) {
		req.recalculate = 1;
		req.new_page = 1;
	} else
		req.dd_growth = c->bi.page_budget;
	ubifs_release_budget(c, &req);
}

static void release_new_page_budget(struct ubifs_info *c)
{
	struct ubifs_budget_req req = {};

	req.recalculate = 1;
	req.new_page = 1;
	ubifs_release_budget(c, &req);
}

/* The page carries a budget while private: a reference, private value 1, counted, dirty. */
static void attach_page_budget(struct ubifs_info *c, struct page *page)
{
	get_page(page);
	page->private_ = 1;
	page_flag_set(page, PG_private);
	atomic_long_inc(&c->dirty_pg_cnt);
	__set_page_dirty_nobuffers(page);
}

static void detach_page_budget(struct ubifs_info *c, struct page *page)
{
	atomic_long_dec(&c->dirty_pg_cnt);
	if (page_flag_test(page, PG_private)) {
		page_flag_clear(page, PG_private);
		page->private_ = 0;
		put_page(page);
	}
	page_flag_clear(page, PG_checked);
}

/* The slow way: budget first (waiting as long as it takes), then the page. */
static int write_begin_slow(struct address_space *mapping, loff_t pos, unsigned int len, struct page **pagep)
{
	struct inode *inode = mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	struct ubifs_budget_req req = {};
	bool appending = pos + len > inode->i_size;

	req.new_page = 1;
	if (appending)
		req.dirtied_ino = 1;
	int err = ubifs_budget_space(c, &req);
	if (err)
		return err;
	struct page *page = grab_cache_page_write_begin(mapping, index);
	if (!page) {
		ubifs_release_budget(c, &req);
		return -ENOMEM;
	}
	if (!page_flag_test(page, PG_uptodate)) {
		if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE)
			page_flag_set(page, PG_checked);
		else {
			err = ubifs_read_page(page);
			if (err) {
				unlock_page(page);
				put_page(page);
				ubifs_release_budget(c, &req);
				return err;
			}
		}
	}
	if (page_flag_test(page, PG_private))
		/* Dirty already: its budget stands, the new one goes. */
		release_new_page_budget(c);
	else if (!page_flag_test(page, PG_checked))
		/* On flash already: a changed page, not a new one. */
		ubifs_convert_page_budget(c);
	if (appending) {
		mutex_lock(&ui->ui_mutex);
		if (ui->dirty)
			ubifs_release_dirty_inode_budget(c, ui);
	}
	*pagep = page;
	return 0;
}

/* The page's and the inode's budget, without waiting; -ENOSPC sends the caller the slow way. */
static int write_begin_budget(struct ubifs_info *c, struct page *page, struct ubifs_inode *ui, bool appending)
{
	struct ubifs_budget_req req = {};

	req.fast = 1;
	if (page_flag_test(page, PG_private)) {
		if (!appending)
			return 0;
		mutex_lock(&ui->ui_mutex);
		if (ui->dirty)
			return 0;
		req.dirtied_ino = 1;
	} else {
		if (page_flag_test(page, PG_checked))
			req.new_page = 1;
		else
			req.dirtied_page = 1;
		if (appending) {
			mutex_lock(&ui->ui_mutex);
			if (!ui->dirty)
				req.dirtied_ino = 1;
		}
	}
	return ubifs_budget_space(c, &req);
}

static int ubifs_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
			     struct page **pagep, void **)
{
	struct inode *inode = mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	bool appending = pos + len > inode->i_size, skipped_read = false;
	int err;

	ubifs_assert(c, ui->ui_size == inode->i_size);
	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	if (c->ro_error)
		return -EROFS;

	struct page *page = grab_cache_page_write_begin(mapping, index);
	if (!page)
		return -ENOMEM;
	if (!page_flag_test(page, PG_uptodate)) {
		if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
			/* All of it is about to be written: nothing to read. */
			page_flag_set(page, PG_checked);
			skipped_read = true;
		} else {
			err = ubifs_read_page(page);
			if (err) {
				unlock_page(page);
				put_page(page);
				return err;
			}
		}
	}
	err = write_begin_budget(c, page, ui, appending);
	if (err) {
		ubifs_assert(c, err == -ENOSPC);
		if (skipped_read)
			page_flag_clear(page, PG_checked);
		if (appending) {
			ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
			mutex_unlock(&ui->ui_mutex);
		}
		unlock_page(page);
		put_page(page);
		return write_begin_slow(mapping, pos, len, pagep);
	}
	*pagep = page;
	return 0;
}

/* A short copy into a whole-page write: its budget goes back, as write_begin made it. */
static void cancel_write_budget(struct ubifs_info *c, struct page *page, struct ubifs_inode *ui, bool appending)
{
	if (appending) {
		if (!ui->dirty)
			ubifs_release_dirty_inode_budget(c, ui);
		mutex_unlock(&ui->ui_mutex);
	}
	if (!page_flag_test(page, PG_private))
		release_page_budget(c, page);
}

static int ubifs_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
			   unsigned int copied, struct page *page, void *)
{
	struct inode *inode = mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);
	loff_t end_pos = pos + len;
	bool appending = end_pos > inode->i_size;

	if (copied < len && len == PAGE_SIZE && !page_flag_test(page, PG_uptodate)) {
		/*
		 * The read was skipped, so the rest of the page is junk: read it and
		 * let the caller repeat. A page that was up to date (maybe dirty)
		 * keeps what it holds, and the copied part counts.
		 */
		cancel_write_budget(c, page, ui, appending);
		page_flag_clear(page, PG_checked);
		int err = ubifs_read_page(page);
		unlock_page(page);
		put_page(page);
		return err;
	}
	if (len == PAGE_SIZE)
		page_flag_set(page, PG_uptodate);
	if (!page_flag_test(page, PG_private))
		attach_page_budget(c, page);
	if (appending) {
		inode->i_size = end_pos;
		ui->ui_size = end_pos;
		__mark_inode_dirty(inode, IST_DIRTY_DATASYNC);
		ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
		mutex_unlock(&ui->ui_mutex);
	}
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

static bool ubifs_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	bool ret = filemap_dirty_folio(mapping, folio);

	/* Only write_end and page_mkwrite dirty pages, and they attach the budget first. */
	ubifs_assert((struct ubifs_info *)mapping->host->i_super->s_fs_info, ret == false);
	return ret;
}

/* One data node of the page's first len bytes; the budget goes back even when the journal fails. */
int ubifs_write_page_data(struct page *page, int len)
{
	struct inode *inode = page->mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	int err = 0;

	set_page_writeback(page);
	if (len > 0) {
		union ubifs_key key;
		data_key_init(c, &key, inode->i_number, (unsigned int)page->index);
		err = ubifs_jnl_write_data(c, inode, &key, page_address(page), len);
	}
	if (err) {
		page_flag_set(page, PG_error);
		ubifs_err(c, "cannot write page %lu of inode %lu, error %d", page->index, inode->i_number, err);
		ubifs_ro_mode(c, err);
	}
	ubifs_assert(c, page_flag_test(page, PG_private));
	release_page_budget(c, page);
	detach_page_budget(c, page);
	unlock_page(page);
	end_page_writeback(page);
	return err;
}

static int ubifs_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);
	loff_t i_size = inode->i_size, synced_i_size;
	unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	int len = (int)(i_size & (PAGE_SIZE - 1)), err;

	ubifs_assert(c, page_flag_test(page, PG_private));
	if (page->index > end_index || (page->index == end_index && !len)) {
		/* Cut off by a truncation: its budget goes when the page does. */
		unlock_page(page);
		return 0;
	}
	spin_lock(&ui->ui_lock);
	synced_i_size = ui->synced_i_size;
	spin_unlock(&ui->ui_lock);

	if (page->index < end_index) {
		/* The inode must reach the flash before data it does not yet cover. */
		if (page->index >= (unsigned long)(synced_i_size >> PAGE_SHIFT)) {
			err = inode->i_super->s_op->write_inode(inode, nullptr);
			if (err)
				goto out_redirty;
		}
		return ubifs_write_page_data(page, PAGE_SIZE);
	}
	/* The last page: what lies past the size must read zero, also through a mapping. */
	memset((u8 *)page_address(page) + len, 0, PAGE_SIZE - (size_t)len);
	flush_dcache_page(page);
	if (i_size > synced_i_size) {
		err = inode->i_super->s_op->write_inode(inode, nullptr);
		if (err)
			goto out_redirty;
	}
	return ubifs_write_page_data(page, len);

out_redirty:
	folio_redirty_for_writepage(wbc, page_folio(page));
	unlock_page(page);
	return err;
}

static void ubifs_invalidate_folio(struct folio *folio, size_t offset, size_t length)
{
	struct inode *inode = folio->page.mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;

	ubifs_assert(c, page_flag_test(&folio->page, PG_private));
	if (offset || length < folio_size(folio))
		/* Part of it stays dirty, with its budget. */
		return;
	release_page_budget(c, &folio->page);
	detach_page_budget(c, &folio->page);
}

static bool ubifs_release_folio(struct folio *folio, gfp_t)
{
	struct inode *inode = folio->page.mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;

	if (page_flag_test(&folio->page, PG_writeback))
		return false;
	ubifs_assert(c, page_flag_test(&folio->page, PG_private));
	release_page_budget(c, &folio->page);
	detach_page_budget(c, &folio->page);
	return true;
}

/* What a change of the inode alone costs: the inode node with its data. */
static struct ubifs_budget_req dirty_inode_req(const struct ubifs_inode *ui)
{
	struct ubifs_budget_req req = {};

	req.dirtied_ino = 1;
	req.dirtied_ino_d = ALIGN(ui->data_len, 8);
	return req;
}

/* Whether the modification or change time differs from now. */
static bool times_stale(struct inode *inode)
{
	struct timespec64 now = current_time(inode);
	struct timespec64 ctime = inode->i_ctime_ts;

	return !timespec64_equal(&inode->i_mtime_ts, &now) || !timespec64_equal(&ctime, &now);
}

/* Under ui_mutex both times become now and the inode is dirtied; whether it was dirty before. */
static bool touch_times(struct inode *inode)
{
	struct ubifs_inode *ui = ubifs_inode(inode);

	mutex_lock(&ui->ui_mutex);
	inode->i_mtime_ts = inode_set_ctime_current(inode);
	bool was_dirty = ui->dirty;
	mark_inode_dirty_sync(inode);
	mutex_unlock(&ui->ui_mutex);
	return was_dirty;
}

static vm_fault_t ubifs_page_mkwrite(struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vmf->area->file);
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_budget_req req = {};
	bool update_time = times_stale(inode);

	req.new_page = 1;
	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	if (c->ro_error)
		return FR_SIGBUS;
	if (update_time)
		req.dirtied_ino = 1;
	int err = ubifs_budget_space(c, &req);
	if (err) {
		if (err == -ENOSPC)
			ubifs_warn(c, "out of space for mmapped file (inode number %lu)", inode->i_number);
		return FR_SIGBUS;
	}

	folio_lock(page_folio(page));
	if (page->mapping != inode->i_map || ((loff_t)page->index << PAGE_SHIFT) > inode->i_size) {
		/* Truncated meanwhile. */
		unlock_page(page);
		ubifs_release_budget(c, &req);
		return FR_SIGBUS;
	}
	if (page_flag_test(page, PG_private))
		release_new_page_budget(c);
	else {
		if (!page_flag_test(page, PG_checked))
			ubifs_convert_page_budget(c);
		attach_page_budget(c, page);
	}
	if (update_time && touch_times(inode))
		ubifs_release_dirty_inode_budget(c, ubifs_inode(inode));
	wait_for_stable_page(page);
	return FR_LOCKED;
}

static int ubifs_file_mmap(struct file *file, struct vm_area_struct *area)
{
	int err = generic_file_mmap(file, area);
	if (err)
		return err;
	area->ops = &ubifs_file_vm_ops;
	return 0;
}

/* Times first (budgeted), then the data through write_begin and write_end. */
static ssize_t ubifs_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);

	if (times_stale(inode)) {
		struct ubifs_budget_req req = dirty_inode_req(ui);
		int err = ubifs_budget_space(c, &req);
		if (err)
			return err;
		if (touch_times(inode))
			ubifs_release_budget(c, &req);
	}
	return generic_file_write_iter(iocb, from);
}

int ubifs_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;

	if (c->ro_mount)
		/* Nothing can be dirty, and the write-buffers may not be touched. */
		return 0;
	int err = file_write_and_wait_range(file, start, end);
	if (err)
		return err;
	inode_lock(inode);
	if (!datasync || (inode->i_state_bits & IST_DIRTY_DATASYNC)) {
		err = inode->i_super->s_op->write_inode(inode, nullptr);
		if (err)
			goto out;
	}
	err = ubifs_sync_wbufs_by_inode(c, inode);
out:
	inode_unlock(inode);
	return err;
}

/* ---- Attributes and truncation ---- */

/* The generic copy: owner, group, times, then the mode with set-group-ID kept only for the (new) group or CAP_FSETID. */
void ubifs_copy_attrs(struct inode *inode, const struct iattr *attr) { setattr_copy(&nop_mnt_idmap, inode, attr); }

/* Cut to a smaller size: the partial last page written first, then a truncation node. */
static int do_truncation(struct ubifs_info *c, struct inode *inode, const struct iattr *attr)
{
	struct ubifs_inode *ui = ubifs_inode(inode);
	struct ubifs_budget_req req = {};
	loff_t old_size = inode->i_size, new_size = attr->ia_size;
	int offset = (int)(new_size & (UBIFS_BLOCK_SIZE - 1)), budgeted = 1, err;

	req.dirtied_ino = 1;
	req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
	if (offset)
		req.dirtied_page = 1;
	err = ubifs_budget_space(c, &req);
	if (err) {
		/* Cutting a file to nothing frees space: it goes ahead on a full volume. */
		if (new_size || err != -ENOSPC)
			return err;
		budgeted = 0;
	}
	truncate_setsize(inode, new_size);

	if (offset) {
		unsigned long index = (unsigned long)(new_size >> PAGE_SHIFT);
		struct page *page = pagecache_get_page(inode->i_map, index, FGP_LOCK, 0);
		if (page) {
			if (page_flag_test(page, PG_dirty)) {
				/* Its data past the new end must not come back: written now, cut to size. */
				ubifs_assert(c, page_flag_test(page, PG_private));
				clear_page_dirty_for_io(page);
				err = ubifs_write_page_data(page, offset);
				put_page(page);
				if (err)
					goto out_budget;
			} else {
				unlock_page(page);
				put_page(page);
			}
		}
	}

	mutex_lock(&ui->ui_mutex);
	ui->ui_size = inode->i_size;
	inode->i_mtime_ts = inode_set_ctime_current(inode);
	ubifs_copy_attrs(inode, attr);
	err = ubifs_jnl_truncate(c, inode, old_size, new_size);
	mutex_unlock(&ui->ui_mutex);

out_budget:
	if (budgeted)
		ubifs_release_budget(c, &req);
	else {
		c->bi.nospace = c->bi.nospace_rp = 0;
		smp_wmb();
	}
	return err;
}

/* Anything but a cut: the inode changes in memory, dirty, and goes to flash with write-back. */
static int do_setattr(struct ubifs_info *c, struct inode *inode, const struct iattr *attr)
{
	struct ubifs_inode *ui = ubifs_inode(inode);
	struct ubifs_budget_req req = dirty_inode_req(ui);

	int err = ubifs_budget_space(c, &req);
	if (err)
		return err;
	if (attr->ia_valid & ATTR_SIZE)
		truncate_setsize(inode, attr->ia_size);

	mutex_lock(&ui->ui_mutex);
	if (attr->ia_valid & ATTR_SIZE) {
		inode->i_mtime_ts = inode_set_ctime_current(inode);
		ui->ui_size = inode->i_size;
	}
	ubifs_copy_attrs(inode, attr);
	bool was_dirty = ui->dirty;
	__mark_inode_dirty(inode, (attr->ia_valid & ATTR_SIZE) ? IST_DIRTY_DATASYNC : IST_DIRTY_SYNC);
	mutex_unlock(&ui->ui_mutex);
	if (was_dirty)
		ubifs_release_budget(c, &req);
	if (IS_SYNC(inode))
		return inode->i_super->s_op->write_inode(inode, nullptr);
	return 0;
}

int ubifs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;

	int err = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (err)
		return err;
	err = dbg_check_synced_i_size(c, inode);
	if (err)
		return err;
	if (inode->i_attr_flags & IFL_ENCRYPTED)
		return -EOPNOTSUPP;
	if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size < inode->i_size)
		return do_truncation(c, inode, attr);
	return do_setattr(c, inode, attr);
}

int ubifs_update_time(struct inode *inode, int flags)
{
	generic_update_time(inode, flags);
	return 0;
}

/* No file encryption here: an encrypted file cannot be opened. */
static int ubifs_file_open(struct inode *inode, struct file *)
{
	if (ubifs_inode(inode)->flags & UBIFS_CRYPT_FL)
		return -EOPNOTSUPP;
	return 0;
}

/* The statx attributes the shared header lacks. */
#define STATX_ATTR_COMPRESSED 0x4ULL
#define STATX_ATTR_ENCRYPTED 0x800ULL

int ubifs_getattr(struct mnt_idmap *, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		  unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct ubifs_inode *ui = ubifs_inode(inode);

	mutex_lock(&ui->ui_mutex);
	if (ui->flags & UBIFS_APPEND_FL)
		stat->attr_flags |= STATX_ATTR_APPEND;
	if (ui->flags & UBIFS_COMPR_FL)
		stat->attr_flags |= STATX_ATTR_COMPRESSED;
	if (ui->flags & UBIFS_CRYPT_FL)
		stat->attr_flags |= STATX_ATTR_ENCRYPTED;
	if (ui->flags & UBIFS_IMMUTABLE_FL)
		stat->attr_flags |= STATX_ATTR_IMMUTABLE;
	stat->attr_supported |= STATX_ATTR_APPEND | STATX_ATTR_COMPRESSED | STATX_ATTR_ENCRYPTED |
				STATX_ATTR_IMMUTABLE;
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	stat->blksize = UBIFS_BLOCK_SIZE;
	stat->size = ui->ui_size;
	/* Data and attribute bytes in whole blocks, counted in 512-byte units. */
	if (S_ISREG(inode->i_mode))
		stat->blocks = (u64)ALIGN(ui->ui_size + ui->xattr_size, UBIFS_BLOCK_SIZE) >> 9;
	else
		stat->blocks = 0;
	mutex_unlock(&ui->ui_mutex);
	return 0;
}

const struct address_space_operations ubifs_file_address_operations = {
	.writepage = ubifs_writepage,
	.read_folio = ubifs_read_folio,
	.dirty_folio = ubifs_dirty_folio,
	.write_begin = ubifs_write_begin,
	.write_end = ubifs_write_end,
	.invalidate_folio = ubifs_invalidate_folio,
	.release_folio = ubifs_release_folio,
};

const struct inode_operations ubifs_file_inode_operations = {
	.setattr = ubifs_setattr,
	.getattr = ubifs_getattr,
	.listxattr = ubifs_listxattr,
	.update_time = ubifs_update_time,
	.fileattr_set = ubifs_fileattr_set,
	.fileattr_get = ubifs_fileattr_get,
};

const struct vm_operations_struct ubifs_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = ubifs_page_mkwrite,
};

const struct file_operations ubifs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = ubifs_write_iter,
	.unlocked_ioctl = ubifs_ioctl,
	.mmap = ubifs_file_mmap,
	.open = ubifs_file_open,
	.fsync = ubifs_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = filemap_splice_read,
};
