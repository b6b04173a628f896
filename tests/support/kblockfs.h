/*
 * A block-mapped test file for host tests of the buffer-based and
 * whole-folio file I/O: a regular file of ktestfs whose blocks (1024
 * bytes unless a test says otherwise) live on a RAM disk model. The
 * mapping callback answers from a table the test fills: file block ->
 * device block, with the new and boundary flags or an error; an absent
 * block is a hole, which a call with create set allocates (as new) from
 * next_alloc. Runs of consecutive device blocks are reported as far as
 * the caller asks. The disk's request log counts the bios. Include after
 * the system headers.
 */
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "sim/ram_bdev.h"
#include <zelvo/buffer_head.h>
#include <zelvo/mpage.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

struct kblk_extent {
	u64 dev_block = 0;
	int err = 0;
	bool is_new = false;
	bool boundary = false;
};

struct kblk_state {
	std::map<u64, kblk_extent> table;
	u64 next_alloc = 1000;
	struct block_device *bdev = nullptr;
	/* The file blocks asked for, in order, and the creating calls among them. */
	std::vector<u64> calls;
	unsigned int create_calls = 0;
	/* The test's write_begin records (position, length, zero-filled size at the call). */
	std::vector<std::vector<long long>> begins;
	loff_t *zeroed = nullptr;
};
inline kblk_state kblk;

inline int kblk_map(struct inode *inode, u64 block, struct buffer_head *bh, int create)
{
	unsigned int bits = inode->i_block_bits;
	kblk.calls.push_back(block);
	if (create)
		kblk.create_calls++;
	auto it = kblk.table.find(block);
	if (it == kblk.table.end()) {
		if (!create)
			return 0;
		it = kblk.table.emplace(block, kblk_extent{ kblk.next_alloc++, 0, true, false }).first;
	}
	const kblk_extent &e = it->second;
	if (e.err)
		return e.err;
	bh->b_blockdev = kblk.bdev;
	bh->b_blocknr = e.dev_block;
	buffer_set(bh, BUFFER_MAPPED);
	if (e.is_new)
		buffer_set(bh, BUFFER_NEW);
	// As far as the device run goes and the caller asked; a boundary ends it.
	u64 n = 1;
	for (const kblk_extent *prev = &e; !prev->boundary && (n << bits) < bh->b_size; n++) {
		auto next = kblk.table.find(block + n);
		if (next == kblk.table.end() || next->second.err || next->second.is_new ||
		    next->second.dev_block != prev->dev_block + 1)
			break;
		prev = &next->second;
	}
	if (kblk.table[block + n - 1].boundary)
		buffer_set(bh, BUFFER_BOUNDARY);
	bh->b_size = (u32)(n << bits);
	return 0;
}

/* Maps file blocks first .. first + n - 1 onto device blocks dev .. dev + n - 1. */
inline void kblk_map_run(u64 first, u64 n, u64 dev)
{
	for (u64 i = 0; i < n; i++)
		kblk.table[first + i] = kblk_extent{ dev + i };
}

inline int kblk_read_folio(struct file *, struct folio *folio) { return block_read_full_folio(folio, kblk_map); }
inline void kblk_readahead(struct readahead_control *rac) { mpage_readahead(rac, kblk_map); }
inline int kblk_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, kblk_map, wbc);
}
inline int kblk_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	return mpage_writepages(mapping, wbc, kblk_map);
}
inline int kblk_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
			    struct page **pagep, void **)
{
	kblk.begins.push_back({ (long long)pos, (long long)len, kblk.zeroed ? (long long)*kblk.zeroed : -1 });
	return block_write_begin(mapping, pos, len, pagep, kblk_map);
}
/* As a file system without holes: what was written is zero-filled now. */
inline int kblk_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			  unsigned int copied, struct page *page, void *fsdata)
{
	int ret = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
	if (kblk.zeroed && ret > 0 && pos + ret > *kblk.zeroed)
		*kblk.zeroed = pos + ret;
	return ret;
}

inline const struct address_space_operations kblk_aops = {
	.writepage = kblk_writepage,
	.read_folio = kblk_read_folio,
	.writepages = kblk_writepages,
	.dirty_folio = block_dirty_folio,
	.readahead = kblk_readahead,
	.write_begin = kblk_write_begin,
	.write_end = kblk_write_end,
	.invalidate_folio = block_invalidate_folio,
	.is_partially_uptodate = block_is_partially_uptodate,
	.is_dirty_writeback = buffer_report_dirty_writeback,
};

/* The RAM disk (device byte i holds kblk_disk_byte(i)) and the file "f" on a mounted ktestfs. */
struct kblk_file : ::testing::Test {
	std::unique_ptr<ram_bdev> rd;
	struct super_block *sb = nullptr;
	struct dentry *dentry = nullptr;
	struct inode *inode = nullptr;
	struct address_space *mapping = nullptr;

	static unsigned char disk_byte(u64 i) { return (unsigned char)(i * 5 + (i >> 10) + 3); }
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_buffer_boot();
		ktest_vfs_boot();
	}
	void SetUp() override
	{
		static unsigned int minor;
		kblk = {};
		rd = std::make_unique<ram_bdev>(0x00800200 + minor++, 8192, ram_bdev::NONROT);
		for (u64 i = 0; i < rd->data.size(); i++)
			rd->data[i] = disk_byte(i);
		kblk.bdev = &rd->bdev;
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		ktest_fs_add_entry(sb, 1, "f", 100, S_IFREG | 0644);
		dentry = ktest_fs_lookup(sb->s_root, "f");
		ASSERT_FALSE(IS_ERR(dentry));
		inode = d_inode(dentry);
		inode->i_block_bits = 10;
		mapping = inode->i_map;
		mapping->a_ops = &kblk_aops;
		inode->i_size = 16 * PAGE_SIZE;
	}
	void TearDown() override
	{
		truncate_inode_pages(mapping, 0);
		lru_drain_local();
		dput(dentry);
		ktest_fs_umount(sb);
		invalidate_bh_lrus();
		rd.reset();
	}
	/* The locked folio at index, created (and filled with fill) when absent. */
	struct folio *locked(unsigned long index, int fill = -1)
	{
		struct folio *f = __filemap_get_folio(mapping, index, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		EXPECT_FALSE(IS_ERR(f));
		if (fill >= 0)
			memset(folio_address(f), fill, PAGE_SIZE);
		return f;
	}
	static unsigned char at(struct folio *f, size_t off) { return ((unsigned char *)folio_address(f))[off]; }
	static bool bytes_are(struct folio *f, size_t from, size_t to, unsigned char v)
	{
		for (size_t i = from; i < to; i++)
			if (at(f, i) != v)
				return false;
		return true;
	}
	/* Whether folio bytes [from, to) are device bytes from dev_pos on. */
	static bool bytes_from_disk(struct folio *f, size_t from, size_t to, u64 dev_pos)
	{
		for (size_t i = from; i < to; i++)
			if (at(f, i) != disk_byte(dev_pos + i - from))
				return false;
		return true;
	}
	static struct buffer_head *nth_buffer(struct folio *f, unsigned int n)
	{
		struct buffer_head *bh = folio_first_buffer(f);
		while (bh && n--)
			bh = bh->b_folio_next;
		return bh;
	}
	static void put(struct folio *f) { put_page(&f->page); }
};
