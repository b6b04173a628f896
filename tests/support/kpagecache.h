/*
 * A page-cache file for host tests of the read path, read-ahead and file
 * faults: a regular file of ktestfs whose mapping reads through a fake
 * owner. read_folio fills a byte pattern (or fails, or returns the
 * truncated-retry code, or leaves the read for the test to finish), the
 * readahead operation records each window, direct_IO moves a set number of
 * bytes. Include after the system headers.
 */
#pragma once

#include <vector>
#include <utility>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include <zelvo/pagemap.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/uio.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

/* What the fake owner is to do, and what it saw. */
struct ktest_pc_state {
	int read_calls;
	/* read_folio leaves folios not up to date (the reader sees -EIO). */
	bool fail_reads;
	/* read_folio unlocks and returns the truncated-retry code this many times first. */
	int truncated_returns;
	/* read_folio starts reads the test ends with ktest_pc_finish_reads. */
	bool hold_reads;
	std::vector<struct folio *> held;
	/* The readahead operation's windows (first page, pages), and how many folios it takes of each (0: all). */
	std::vector<std::pair<unsigned long, unsigned int>> windows;
	unsigned int ra_take;
	/* direct_IO moves dio_bytes and takes dio_overtake bytes more from the iterator. */
	ssize_t dio_bytes;
	size_t dio_overtake;
	int dio_calls;
};
inline ktest_pc_state ktest_pc;

/* The byte the file holds at pos. */
inline unsigned char ktest_pc_byte(loff_t pos) { return (unsigned char)(pos * 7 + (pos >> 12) + 1); }

inline void ktest_pc_fill(struct folio *folio)
{
	auto *p = (unsigned char *)folio_address(folio);
	loff_t base = (loff_t)folio->page.index << PAGE_SHIFT;
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = ktest_pc_byte(base + i);
	page_flag_set(&folio->page, PG_uptodate);
}

inline int ktest_pc_read_folio(struct file *, struct folio *folio)
{
	ktest_pc.read_calls++;
	if (ktest_pc.truncated_returns > 0) {
		ktest_pc.truncated_returns--;
		folio_unlock(folio);
		return AOP_TRUNCATED_PAGE;
	}
	if (ktest_pc.hold_reads) {
		get_page(&folio->page);
		ktest_pc.held.push_back(folio);
		return 0;
	}
	if (!ktest_pc.fail_reads)
		ktest_pc_fill(folio);
	folio_unlock(folio);
	return 0;
}

/* Completes the held reads (filled unless failing) and unlocks their folios. */
inline void ktest_pc_finish_reads()
{
	for (struct folio *f : ktest_pc.held) {
		if (!ktest_pc.fail_reads)
			ktest_pc_fill(f);
		folio_unlock(f);
		put_page(&f->page);
	}
	ktest_pc.held.clear();
}

inline void ktest_pc_readahead(struct readahead_control *rac)
{
	ktest_pc.windows.emplace_back(readahead_index(rac), readahead_count(rac));
	unsigned int taken = 0;
	struct folio *folio;
	while ((!ktest_pc.ra_take || taken < ktest_pc.ra_take) && (folio = readahead_folio(rac))) {
		ktest_pc_fill(folio);
		folio_unlock(folio);
		taken++;
	}
}

inline ssize_t ktest_pc_direct_io(struct kiocb *iocb, struct iov_iter *iter)
{
	ktest_pc.dio_calls++;
	std::vector<unsigned char> buf((size_t)ktest_pc.dio_bytes + ktest_pc.dio_overtake);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = ktest_pc_byte(iocb->ki_pos + (loff_t)i);
	size_t n = _copy_to_iter(buf.data(), buf.size(), iter);
	return (ssize_t)n < ktest_pc.dio_bytes ? (ssize_t)n : ktest_pc.dio_bytes;
}

inline const struct address_space_operations ktest_pc_aops = {
	.read_folio = ktest_pc_read_folio,
	.direct_IO = ktest_pc_direct_io,
};
inline const struct address_space_operations ktest_pc_ra_aops = {
	.read_folio = ktest_pc_read_folio,
	.readahead = ktest_pc_readahead,
};
inline const struct address_space_operations ktest_pc_no_read_aops = {};

inline const struct file_operations ktest_pc_fops = {
	.read_iter = generic_file_read_iter,
	.mmap = generic_file_mmap,
	.splice_read = filemap_splice_read,
};

/* One mounted ktestfs with the regular file "f" (inode 100) of 64 pages. */
struct ktest_pc_file : ::testing::Test {
	struct super_block *sb = nullptr;
	struct vfsmount *mnt = nullptr;
	struct dentry *dentry = nullptr;
	struct inode *inode = nullptr;
	struct address_space *mapping = nullptr;
	struct file file = {};

	static void SetUpTestSuite()
	{
		static bool booted;
		ktest_vfs_boot();
		if (!booted)
			ASSERT_EQ(workingset_init(), 0);
		booted = true;
	}
	void SetUp() override
	{
		ktest_pc = {};
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		mnt = ktest_mount_new(sb, 0);
		ktest_fs_add_entry(sb, 1, "f", 100, S_IFREG | 0644);
		dentry = ktest_fs_lookup(sb->s_root, "f");
		ASSERT_FALSE(IS_ERR(dentry));
		inode = d_inode(dentry);
		mapping = inode->i_map;
		mapping->a_ops = &ktest_pc_aops;
		inode->i_size = 64 * PAGE_SIZE;
		open(&file, FMODE_READ);
		lru_drain_local();
	}
	void TearDown() override
	{
		ktest_pc_finish_reads();
		truncate_inode_pages(mapping, 0);
		EXPECT_EQ(mapping->nrpages, 0u);
		lru_drain_local();
		dput(dentry);
		ktest_mount_free(mnt);
		ktest_fs_umount(sb);
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
	// An open of "f" as the file layer would make it.
	void open(struct file *f, fmode_t mode)
	{
		*f = {};
		f->f_path.mnt = mnt;
		f->f_path.dentry = dentry;
		f->f_inode = inode;
		f->f_mapping = mapping;
		f->f_op = &ktest_pc_fops;
		f->f_mode = mode;
		atomic_long_set(&f->f_count, 1);
		file_ra_state_init(&f->f_ra, mapping);
	}
	// The cached folio at index (no reference kept), or null.
	struct folio *cached(unsigned long index)
	{
		struct folio *f = filemap_get_folio(mapping, index);
		if (IS_ERR(f))
			return nullptr;
		put_page(&f->page);
		return f;
	}
	// Reads index into the cache through read_cache_folio (no read-ahead, no marker).
	struct folio *cache(unsigned long index)
	{
		struct folio *f = read_cache_folio(mapping, index, nullptr, nullptr);
		EXPECT_FALSE(IS_ERR(f));
		if (IS_ERR(f))
			return nullptr;
		put_page(&f->page);
		return f;
	}
	// A new locked, not up-to-date folio at index, as a read in flight leaves it.
	struct folio *in_flight(unsigned long index)
	{
		struct folio *f = page_folio(alloc_page(GFP_KERNEL));
		EXPECT_EQ(filemap_add_folio(mapping, f, index, GFP_KERNEL), 0);
		get_page(&f->page);
		ktest_pc.held.push_back(f);
		put_page(&f->page);
		return f;
	}
	static bool flag(struct folio *f, int bit) { return page_flag_test(&f->page, bit); }
};
