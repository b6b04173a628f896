/*
 * An extent-mapped test file for host tests of the extent-mapped buffered
 * read, write and write-back: a regular file of ktestfs (1024-byte blocks
 * unless a test says otherwise, so a folio holds 4) whose extents come
 * from a table the test fills (hole, delayed, mapped, unwritten, inline,
 * shared, new), the device addresses on a RAM disk model whose request
 * log counts the bios. A position no extent covers is a hole up to the
 * next one. The write-back's map_block answers from the same table.
 * Include after the system headers.
 */
#pragma once

#include <climits>
#include <memory>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "sim/ram_bdev.h"
#include <zelvo/bug.h>
#include <zelvo/buffer_head.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/iomap.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>

struct kio_extent {
	loff_t offset;
	u64 length;
	u16 type;
	u16 flags = 0;
	/* Device byte address of the extent's first byte. */
	u64 address = IOMAP_NULL_ADDR;
	void *inline_data = nullptr;
	const struct iomap_folio_hooks *hooks = nullptr;
};

struct kio_call {
	loff_t pos;
	loff_t len;
	unsigned int flags;
};

struct kio_state {
	std::vector<kio_extent> extents;
	struct block_device *bdev = nullptr;
	std::vector<kio_call> begins;
	/* The extent flags iomap_end saw, and the bytes it was told were written. */
	std::vector<u16> end_flags;
	std::vector<ssize_t> end_written;
	/* The write-back's map_block positions, and one that fails (with map_error). */
	std::vector<loff_t> maps;
	loff_t map_fail_at = -1;
	int map_error = -EIO;
	/* The write-back's discard_range calls, and the I/O ends prepare_submit saw (a status it adds). */
	std::vector<loff_t> discards;
	int submit_status = 0;
	struct ioend_seen {
		loff_t offset;
		u32 size;
		u32 folios;
		u16 type;
		int status;
	};
	std::vector<ioend_seen> ioends;
};
inline kio_state kio;

inline void kio_fill(struct iomap *m, loff_t pos)
{
	kio_extent hole = { pos, (u64)(LLONG_MAX - pos), IOMAP_HOLE };
	const kio_extent *found = &hole;
	for (const kio_extent &e : kio.extents) {
		if (e.offset <= pos && pos < e.offset + (loff_t)e.length) {
			found = &e;
			break;
		}
		if (e.offset > pos && (u64)(e.offset - pos) < hole.length)
			hole.length = (u64)(e.offset - pos);
	}
	m->offset = found->offset;
	m->length = found->length;
	m->type = found->type;
	m->flags = found->flags;
	m->address = found->address;
	m->bdev = kio.bdev;
	m->inline_data = found->inline_data;
	m->folio_hooks = found->hooks;
}

inline int kio_begin(struct inode *, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
		     struct iomap *)
{
	kio.begins.push_back({ pos, length, flags });
	kio_fill(iomap, pos);
	return 0;
}

inline int kio_end(struct inode *, loff_t, loff_t, ssize_t written, unsigned int, struct iomap *iomap)
{
	kio.end_flags.push_back(iomap->flags);
	kio.end_written.push_back(written);
	return 0;
}

inline const struct iomap_ops kio_ops = { .iomap_begin = kio_begin, .iomap_end = kio_end };

inline int kio_map_block(struct iomap_writeback_ctx *ctx, struct inode *, loff_t offset)
{
	kio.maps.push_back(offset);
	if (offset == kio.map_fail_at)
		return kio.map_error;
	kio_fill(&ctx->iomap, offset);
	return 0;
}
inline void kio_discard(struct folio *, loff_t offset) { kio.discards.push_back(offset); }
inline int kio_prepare_submit(struct iomap_ioend *ioend, int status)
{
	kio.ioends.push_back({ ioend->offset, ioend->size, ioend->folios, ioend->type, status });
	return status ? status : kio.submit_status;
}
inline const struct iomap_writeback_hooks kio_wb_hooks = {
	.map_block = kio_map_block,
	.prepare_submit = kio_prepare_submit,
	.discard_range = kio_discard,
};

inline int kio_read_folio(struct file *, struct folio *folio) { return iomap_read_folio(folio, &kio_ops); }
inline void kio_readahead(struct readahead_control *rac) { iomap_readahead(rac, &kio_ops); }
inline int kio_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct iomap_writeback_ctx ctx = {};
	return iomap_writepages(mapping, wbc, &ctx, &kio_wb_hooks);
}

inline const struct address_space_operations kio_aops = {
	.read_folio = kio_read_folio,
	.writepages = kio_writepages,
	.dirty_folio = iomap_dirty_folio,
	.readahead = kio_readahead,
	.invalidate_folio = iomap_invalidate_folio,
	.release_folio = iomap_release_folio,
	.is_partially_uptodate = iomap_is_partially_uptodate,
};

/* The RAM disk (device byte i holds disk_byte(i)) and the extent-mapped file "f" on a mounted ktestfs. */
struct kiomap_file : ::testing::Test {
	std::unique_ptr<ram_bdev> rd;
	struct super_block *sb = nullptr;
	struct dentry *dentry = nullptr;
	struct inode *inode = nullptr;
	struct address_space *mapping = nullptr;
	struct file file = {};

	static unsigned char disk_byte(u64 i) { return (unsigned char)(i * 5 + (i >> 10) + 3); }
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_buffer_boot();
		ktest_vfs_boot();
		if (!iomap_ioend_bioset.bio_slab)
			ASSERT_EQ(iomap_ioend_bioset_init(), 0);
	}
	void SetUp() override
	{
		static unsigned int minor;
		kio = {};
		// Each test sees its own once-only warnings.
		bug_clear_once_marks();
		rd = std::make_unique<ram_bdev>(0x00800300 + minor++, 8192, ram_bdev::NONROT);
		for (u64 i = 0; i < rd->data.size(); i++)
			rd->data[i] = disk_byte(i);
		kio.bdev = &rd->bdev;
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		ASSERT_EQ(super_setup_bdi(sb), 0);
		ktest_fs_add_entry(sb, 1, "f", 100, S_IFREG | 0644);
		dentry = ktest_fs_lookup(sb->s_root, "f");
		ASSERT_FALSE(IS_ERR(dentry));
		inode = d_inode(dentry);
		inode->i_block_bits = 10;
		mapping = inode->i_map;
		mapping->a_ops = &kio_aops;
		mapping->flags &= ~((1UL << AS_EIO) | (1UL << AS_ENOSPC));
		inode->i_size = 16 * PAGE_SIZE;
		file.f_mapping = mapping;
		file.f_inode = inode;
		file.f_mode = FMODE_READ | FMODE_WRITE;
	}
	void TearDown() override
	{
		rd->hold = false;
		rd->fire();
		truncate_inode_pages(mapping, 0);
		lru_drain_local();
		dput(dentry);
		ktest_fs_umount(sb);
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
	/* A buffered write of len bytes of value v at pos: what iomap_file_buffered_write returns. */
	ssize_t write(loff_t pos, size_t len, unsigned char v = 0xa5, int flags = 0)
	{
		std::vector<unsigned char> data(len, v);
		struct kiocb iocb = {};
		iocb.ki_filp = &file;
		iocb.ki_pos = pos;
		iocb.ki_flags = flags;
		struct kvec vec = { data.data(), len };
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &vec, 1, len);
		return iomap_file_buffered_write(&iocb, &iter, &kio_ops);
	}
	/* Integrity write-back of the whole file: iomap_writepages's result. */
	int writeback()
	{
		struct writeback_control wbc = {};
		wbc.nr_to_write = WBC_ALL_PAGES;
		wbc.range_end = LLONG_MAX;
		wbc.sync_mode = WB_SYNC_ALL;
		return kio_writepages(mapping, &wbc);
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
	/* Whether device bytes [at, at + len) all hold v, or (v < 0) their preset pattern. */
	bool disk_is(u64 at, u64 len, int v) const { return rd->bytes_are(at, len, v, disk_byte); }
	static bool flag(struct folio *f, int bit) { return page_flag_test(&f->page, bit); }
	static void put(struct folio *f) { put_page(&f->page); }
};
