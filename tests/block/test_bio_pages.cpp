// Pages in bios: merging into the last segment or appending, the refusals
// (clones, zone appends, a full array, the byte size); user memory pinned
// into a bio in whole logical blocks; a read cut at the device's end; and
// the completion of direct reads that re-dirties cleaned pages from work.
#include <memory>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <arch/mmu_context.h>
#include "support/kmm.h"
#include "sim/ram_bdev.h"
#include "support/kwarn.h"
#include <zelvo/bio.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/gup.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/workqueue.h>

namespace {

struct bio_pages : ktest_user_mm {
	// The boot task switches to the test's address space (a context id),
	// and disks live on the "bdev" file system (the VFS hashes).
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_user_mm::SetUpTestSuite();
		ktest_disk_boot();
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		clear_warn_once_set(1);
	}
};

// Every page a bio's segments touch, in order.
std::vector<struct page *> bio_pages_of(const struct bio *bio)
{
	std::vector<struct page *> pages;
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		const struct bio_vec *bv = &bio->vecs[i];
		for (unsigned int p = bv->bv_offset / PAGE_SIZE; p <= (bv->bv_offset + bv->bv_len - 1) / PAGE_SIZE; p++)
			pages.push_back(bv->bv_page + p);
	}
	return pages;
}

// The bio's data, segment by segment, read through the kernel mapping.
std::vector<u8> bio_bytes(const struct bio *bio)
{
	std::vector<u8> bytes;
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		const struct bio_vec *bv = &bio->vecs[i];
		for (unsigned int b = 0; b < bv->bv_len; b++) {
			unsigned int at = bv->bv_offset + b;
			bytes.push_back(((u8 *)page_address(bv->bv_page + at / PAGE_SIZE))[at % PAGE_SIZE]);
		}
	}
	return bytes;
}

u8 pattern(size_t i) { return (u8)(i * 7 + i / 251); }

void flush_scheduled_work_or_run()
{
	if (!ktest_run_work())
		flush_workqueue(system_wq);
}

} // namespace

TEST_F(bio_pages, pieces_merge_when_contiguous)
{
	ktest_expect_warning("block/bio.cpp:");
	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	struct bio_vec table[2];
	struct bio bio;
	bio_init(&bio, nullptr, table, 2, BIO_OP_WRITE);

	EXPECT_EQ(bio_add_page(&bio, pages, 4096, 0), 4096);
	EXPECT_EQ(bio_add_page(&bio, pages + 1, 512, 0), 512) << "the next frame";
	EXPECT_EQ(bio.vec_count, 1);
	EXPECT_EQ(table[0].bv_len, 4608u);
	EXPECT_EQ(bio_add_page(&bio, pages + 3, 512, 0), 512) << "after a gap";
	EXPECT_EQ(bio.vec_count, 2);
	// The array is full: a contiguous piece still merges (on the same page), another is refused.
	EXPECT_EQ(bio_add_page(&bio, pages + 3, 512, 512), 512);
	EXPECT_EQ(table[1].bv_len, 1024u);
	EXPECT_EQ(bio_add_page(&bio, pages + 1, 512, 1024), 0);
	EXPECT_EQ(bio_add_page(&bio, pages + 3, 512, 2048), 0);
	EXPECT_EQ(bio.vec_count, 2);
	EXPECT_EQ(bio.cursor.size, 5632u);
	EXPECT_TRUE(bio_add_folio(&bio, page_folio(pages + 3), 1024, 1024));

	// No add may take the size past its 32 bits.
	bio.cursor.size = 0xffffffffu - 511;
	EXPECT_EQ(bio_add_page(&bio, pages + 3, 512, 2048), 0);
	bio.cursor.size = 0xffffffffu - 512;
	EXPECT_EQ(bio_add_page(&bio, pages + 3, 512, 2048), 512) << "the last byte that fits";

	// Clones share their source's vectors: nothing is added, with one warning.
	struct bio *src = bio_alloc(nullptr, 1, BIO_OP_WRITE, GFP_KERNEL);
	bio_add_page(src, pages, 4096, 0);
	struct bio *clone = bio_alloc_clone(nullptr, src, GFP_KERNEL, &fs_bio_set);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(bio_add_page(clone, pages + 1, 512, 0), 0);
	EXPECT_EQ(bio_add_page(clone, pages + 1, 512, 0), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(src->vecs[0].bv_len, 4096u) << "the source's segment is untouched";

	// No device here is zoned.
	struct bio *append = bio_alloc(nullptr, 1, BIO_OP_ZONE_APPEND, GFP_KERNEL);
	EXPECT_EQ(bio_add_zone_append_page(append, pages, 512, 0), 0);
	EXPECT_EQ(bio_add_zone_append_page(src, pages + 1, 512, 0), 0);
	EXPECT_EQ(append->vec_count, 0);
	for (struct bio *b : { clone, src, append })
		bio_put(b);
	__free_pages(pages, 2);
}

TEST_F(bio_pages, hardware_pages_merge_up_to_the_segment_size)
{
	auto disk = std::make_unique<ram_bdev>(0x00800060, 64, 0);
	struct request_queue *q = disk->queue;
	q->limits.max_segment_size = 2 * PAGE_SIZE;
	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	struct bio_vec table[2];
	struct bio bio;
	bio_init(&bio, nullptr, table, 2, BIO_OP_WRITE);

	EXPECT_EQ(bio_add_pc_page(q, &bio, pages, PAGE_SIZE, 0), (int)PAGE_SIZE);
	EXPECT_EQ(bio_add_pc_page(q, &bio, pages + 1, PAGE_SIZE, 0), (int)PAGE_SIZE) << "exactly the segment size";
	EXPECT_EQ(bio.vec_count, 1);
	EXPECT_EQ(table[0].bv_len, 2 * PAGE_SIZE);
	EXPECT_EQ(bio_add_pc_page(q, &bio, pages + 2, 512, 0), 512) << "one piece past it";
	EXPECT_EQ(bio.vec_count, 2);
	EXPECT_EQ(bio.cursor.size, 2 * PAGE_SIZE + 512);
	bio_uninit(&bio);
	__free_pages(pages, 2);
}

TEST_F(bio_pages, user_memory_fills_whole_blocks)
{
	ktest_expect_warning("block/bio.cpp:");
	auto disk = std::make_unique<ram_bdev>(0x00800050, 64, 0);
	map(0, 8 * PAGE_SIZE);
	std::vector<u8> data(5 * PAGE_SIZE);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = pattern(i);
	ASSERT_EQ(copy_to_user((void __user *)uaddr(0), data.data(), data.size()), 0u);

	// 1000 bytes on 512-byte blocks: one block is taken, 488 bytes stay in the iterator.
	struct iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)uaddr(0), 1000, &it), 0);
	struct bio *bio = bio_alloc(&disk->bdev, 4, BIO_OP_READ, GFP_KERNEL);
	EXPECT_EQ(bio_iov_iter_get_pages(bio, &it), 0);
	EXPECT_EQ(bio->cursor.size, 512u);
	EXPECT_EQ(iov_iter_count(&it), 488u);
	EXPECT_TRUE(bio_flagged(bio, BIO_STATE_PINNED));
	ASSERT_EQ(bio->vec_count, 1);
	struct page *page = bio->vecs[0].bv_page;
	int pinned = page_ref_count(page), next = page_ref_count(page + 1);

	// 100 bytes are less than a block: nothing is taken and the pin goes again.
	struct iov_iter small;
	ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)uaddr(0), 100, &small), 0);
	struct bio *none = bio_alloc(&disk->bdev, 4, BIO_OP_READ, GFP_KERNEL);
	EXPECT_EQ(bio_iov_iter_get_pages(none, &small), -EFAULT);
	EXPECT_EQ(none->vec_count, 0);
	EXPECT_EQ(iov_iter_count(&small), 100u);
	EXPECT_EQ(page_ref_count(page), pinned);
	bio_put(none);

	// Without a device there are no blocks to cut to.
	struct iov_iter odd;
	ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)uaddr(0), 1000, &odd), 0);
	struct bio *bare = bio_alloc(nullptr, 4, BIO_OP_READ, GFP_KERNEL);
	EXPECT_EQ(bio_iov_iter_get_pages(bare, &odd), 0);
	EXPECT_EQ(bare->cursor.size, 1000u);
	EXPECT_EQ(page_ref_count(page), pinned + GUP_PIN_BIAS);
	__bio_release_pages(bare, false);
	bio_put(bare);
	__bio_release_pages(bio, false);
	EXPECT_EQ(page_ref_count(page), pinned - GUP_PIN_BIAS);
	EXPECT_EQ(page_ref_count(page + 1), next) << "the frame after a one-page segment is not the bio's";
	bio_put(bio);

	// Four pages' pieces into four free vectors: the page pointers share
	// their memory, and every segment still names the right bytes.
	ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)uaddr(100), 3 * PAGE_SIZE + 512, &it), 0);
	bio = bio_alloc(&disk->bdev, 4, BIO_OP_READ, GFP_KERNEL);
	EXPECT_EQ(bio_iov_iter_get_pages(bio, &it), 0);
	EXPECT_EQ(bio->cursor.size, 3 * PAGE_SIZE + 512);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	EXPECT_EQ(bio_pages_of(bio).size(), 4u);
	EXPECT_TRUE(bio_bytes(bio) == std::vector<u8>(data.begin() + 100, data.begin() + 100 + 3 * PAGE_SIZE + 512));
	__bio_release_pages(bio, false);
	bio_put(bio);

	// Pieces that continue one another in one page grow one segment, which
	// keeps a single pin of it.
	int unpinned = page_ref_count(page);
	struct iovec iov[2] = { { (void __user *)uaddr(0), 512 }, { (void __user *)uaddr(512), 1024 } };
	iov_iter_init(&it, ITER_DEST, iov, 2, 1536);
	bio = bio_alloc(&disk->bdev, 4, BIO_OP_READ, GFP_KERNEL);
	EXPECT_EQ(bio_iov_iter_get_pages(bio, &it), 0);
	EXPECT_EQ(bio->cursor.size, 1536u);
	ASSERT_EQ(bio->vec_count, 1);
	EXPECT_EQ(bio->vecs[0].bv_page, page);
	EXPECT_EQ(bio->vecs[0].bv_len, 1536u);
	EXPECT_EQ(page_ref_count(page), unpinned + GUP_PIN_BIAS);
	__bio_release_pages(bio, false);
	EXPECT_EQ(page_ref_count(page), unpinned);
	bio_put(bio);

	// A clone takes nothing.
	struct bio *src = bio_alloc(&disk->bdev, 1, BIO_OP_READ, GFP_KERNEL);
	struct bio *clone = bio_alloc_clone(&disk->bdev, src, GFP_KERNEL, &fs_bio_set);
	ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)uaddr(0), 512, &it), 0);
	EXPECT_EQ(bio_iov_iter_get_pages(clone, &it), -EIO);
	EXPECT_EQ(iov_iter_count(&it), 512u);
	bio_put(clone);
	bio_put(src);
}

TEST_F(bio_pages, a_read_past_the_device_end_is_cut_and_zeroed)
{
	auto disk = std::make_unique<ram_bdev>(0x00800051, 64, 0);
	struct {
		u32 op;
		sector_t sector;
		unsigned int size, zeroed_from;
	} cases[] = {
		{ BIO_OP_READ, 62, 1024, 1024 },   // 8 sectors from 2 before the end
		{ BIO_OP_WRITE, 62, 1024, 4096 },  // only cut
		{ BIO_OP_READ, 56, 4096, 4096 },   // fits
		{ BIO_OP_READ, 64, 4096, 4096 },   // at the end: left to the submission check
	};
	struct page *page = alloc_page(GFP_KERNEL);
	for (auto &c : cases) {
		memset(page_address(page), 0xab, PAGE_SIZE);
		page_flag_set(page, PG_arch_1);
		struct bio *bio = bio_alloc(&disk->bdev, 1, c.op, GFP_KERNEL);
		bio_add_page(bio, page, PAGE_SIZE, 0);
		bio->cursor.sector = c.sector;
		bio_trim_to_device_end(bio);
		EXPECT_EQ(bio->cursor.size, c.size) << c.sector;
		const u8 *bytes = (const u8 *)page_address(page);
		unsigned int first_zero = 0;
		while (first_zero < PAGE_SIZE && bytes[first_zero] == 0xab)
			first_zero++;
		EXPECT_EQ(first_zero, c.zeroed_from) << c.sector;
		for (unsigned int i = first_zero; i < PAGE_SIZE; i++)
			ASSERT_EQ(bytes[i], 0) << i;
		EXPECT_EQ(page_flag_test(page, PG_arch_1), c.zeroed_from == PAGE_SIZE) << "written through the kernel";
		bio_put(bio);
	}
	__free_page(page);
}

TEST_F(bio_pages, a_direct_read_redirties_cleaned_pages_from_work)
{
	auto disk = std::make_unique<ram_bdev>(0x00800052, 64, 0);
	map(0, 4 * PAGE_SIZE);
	unsigned long bios = ktest_slab_cache_objects(fs_bio_set.bio_slab);
	for (bool clean_one : { false, true }) {
		struct iov_iter it;
		ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)uaddr(0), 2 * PAGE_SIZE, &it), 0);
		struct bio *bio = bio_alloc(&disk->bdev, 2, BIO_OP_READ, GFP_KERNEL);
		ASSERT_EQ(bio_iov_iter_get_pages(bio, &it), 0);
		std::vector<struct page *> pages = bio_pages_of(bio);
		ASSERT_EQ(pages.size(), 2u);
		bio_set_pages_dirty(bio);
		EXPECT_TRUE(page_flag_test(pages[0], PG_dirty) && page_flag_test(pages[1], PG_dirty));
		int refs = page_ref_count(pages[1]);
		if (clean_one)
			page_flag_clear(pages[1], PG_dirty);

		bio_check_pages_dirty(bio);
		if (clean_one) {
			EXPECT_EQ(ktest_slab_cache_objects(fs_bio_set.bio_slab), bios + 1) << "deferred";
			EXPECT_FALSE(page_flag_test(pages[1], PG_dirty)) << "no folio is touched outside the work";
			EXPECT_EQ(page_ref_count(pages[1]), refs);
			// The VFS's workers may take the work, else it runs here.
			flush_scheduled_work_or_run();
			EXPECT_TRUE(page_flag_test(pages[1], PG_dirty));
		}
		EXPECT_EQ(ktest_slab_cache_objects(fs_bio_set.bio_slab), bios) << clean_one;
		EXPECT_EQ(page_ref_count(pages[1]), refs - GUP_PIN_BIAS) << clean_one;
	}
}
