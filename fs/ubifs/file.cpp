/*
 * Regular files: their operation tables and the reading of pages from
 * data nodes, one 4096-byte block per page. Holes and the part past the
 * end read as zeros; a file read in sequence is fetched in bulk, many
 * consecutive data nodes with one flash read.
 */
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <arch/cacheflush.h>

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

/* No file encryption here: an encrypted file cannot be opened. */
static int ubifs_file_open(struct inode *inode, struct file *)
{
	if (ubifs_inode(inode)->flags & UBIFS_CRYPT_FL)
		return -EOPNOTSUPP;
	return 0;
}

/* Inode flags as statx attributes. */
#define STATX_ATTR_COMPRESSED_BIT 0x04
#define STATX_ATTR_IMMUTABLE_BIT 0x10
#define STATX_ATTR_APPEND_BIT 0x20
#define STATX_ATTR_ENCRYPTED_BIT 0x800

int ubifs_getattr(struct mnt_idmap *, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		  unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct ubifs_inode *ui = ubifs_inode(inode);

	mutex_lock(&ui->ui_mutex);
	if (ui->flags & UBIFS_APPEND_FL)
		stat->attr_flags |= STATX_ATTR_APPEND_BIT;
	if (ui->flags & UBIFS_COMPR_FL)
		stat->attr_flags |= STATX_ATTR_COMPRESSED_BIT;
	if (ui->flags & UBIFS_CRYPT_FL)
		stat->attr_flags |= STATX_ATTR_ENCRYPTED_BIT;
	if (ui->flags & UBIFS_IMMUTABLE_FL)
		stat->attr_flags |= STATX_ATTR_IMMUTABLE_BIT;
	stat->attr_supported |= STATX_ATTR_APPEND_BIT | STATX_ATTR_COMPRESSED_BIT | STATX_ATTR_ENCRYPTED_BIT |
				STATX_ATTR_IMMUTABLE_BIT;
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

/* The write-side slots join with file writing. */
const struct address_space_operations ubifs_file_address_operations = {
	.read_folio = ubifs_read_folio,
};

const struct inode_operations ubifs_file_inode_operations = {
	.getattr = ubifs_getattr,
	.listxattr = ubifs_listxattr,
};

const struct file_operations ubifs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.open = ubifs_file_open,
	.splice_write = iter_file_splice_write,
	.splice_read = filemap_splice_read,
};
