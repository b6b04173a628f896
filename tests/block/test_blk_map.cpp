// Pass-through data on requests: user buffers pinned or bounced by their
// alignment, bounce reads copied back at unmap (never from a worker),
// user-vector and page-vector iterators, and kernel buffers mapped or
// copied, with the size and append limits.
#include <memory>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/kmm.h"
#include "support/ktask.h"
#include "sim/ram_mq.h"
#include <arch/mmu_context.h>
#include <zelvo/bio.h>
#include <zelvo/blk-map.h>
#include <zelvo/blk_mq.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/gup.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/workqueue.h>

namespace {

// Each test starts with a fresh user address space and a RAM disk of one hardware queue and depth
// 8. The tests take a request from that queue, map a buffer onto it and look at the bios it then
// carries; nothing is dispatched, so device_fills() plays the device where a read needs data. User
// mappings are released through finish(), kernel mappings by completing the bio. SetUp() builds
// the disk before it maps the user pages, and TearDown() undoes the disk first.
struct blk_map : ktest_user_mm {
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// Another suite may have booted already. The hooks take effect during the boot, so they
		// are registered just before it and skipped with it.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_user_mm::SetUpTestSuite();
		ktest_disk_boot();
		ktest_workers_boot();
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		// Lets once-only warnings fire again, so a test does not depend on which tests ran before
		// it.
		clear_warn_once_set(1);
		struct ram_mq_config c = {};
		c.nr_maps = 1;
		c.nr_hw_queues = 1;
		c.queue_depth = 8;
		ASSERT_EQ(ram_mq_setup(&rm, RAM_MQ_CUSTOM, 2048, &c), 0);
		q = rm.disk->queue;
		map(0, 16 * PAGE_SIZE);
	}
	void TearDown() override
	{
		ram_mq_teardown(&rm);
		ktest_user_mm::TearDown();
	}
	// A method that returns a value cannot use ASSERT, so on failure the caller still gets the
	// error pointer. The tests hold one request at a time and never come near the depth of 8.
	struct request *alloc(u32 op)
	{
		struct request *rq = blk_mq_alloc_request(q, op, 0);
		EXPECT_FALSE(IS_ERR(rq));
		return rq;
	}
	// Unmaps what the request carries and frees it.
	int finish(struct request *rq)
	{
		// After a refused mapping the bio is null here, and the tests expect 0 for that case too.
		int ret = blk_rq_unmap_user(rq->bio);
		// The unmap has released the bios, so the request must not keep pointing at them when it
		// is freed.
		rq->bio = rq->biotail = nullptr;
		blk_mq_free_request(rq);
		return ret;
	}
	struct ram_mq rm = {};
	struct request_queue *q = nullptr;
};

// i * 7 alone repeats every 256 bytes and would hide data shifted by a whole page. The slow term
// breaks that: pattern(0) is 0, pattern(256) is 1 and pattern(4096) is 16.
u8 pattern(size_t i) { return (u8)(i * 7 + i / 251); }

// copy_from_user() returns the number of bytes it could not copy, so 0 means the whole range was
// readable.
std::vector<u8> user_bytes(unsigned long addr, size_t len)
{
	std::vector<u8> v(len);
	EXPECT_EQ(copy_from_user(v.data(), (const void __user *)addr, len), 0u);
	return v;
}

// Writes the pattern into a bio's pages as a device would.
void device_fills(struct bio *bio)
{
	// n runs on across the vectors, so the pattern follows the data and not the page layout. A
	// vector may span pages: with 4096-byte pages, offset 4000 and b = 200 give at = 4200, which
	// is byte 104 of the next page. Bios chained behind this one are not visited.
	size_t n = 0;
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		const struct bio_vec *bv = &bio->vecs[i];
		for (unsigned int b = 0; b < bv->bv_len; b++, n++) {
			unsigned int at = bv->bv_offset + b;
			((u8 *)page_address(bv->bv_page + at / PAGE_SIZE))[at % PAGE_SIZE] = pattern(n);
		}
	}
}

// The reading counterpart of device_fills(): the same walk, returning the bytes in data order.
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

// Carries the arguments and results of an unmap run by a worker. The work item is embedded so that
// the handler can get back to the record with container_of().
struct unmap_work {
	struct work_struct work;
	struct bio *bio;
	int ret;
	bool had_mm;
};

} // namespace

TEST_F(blk_map, aligned_user_memory_is_pinned_and_odd_addresses_are_bounced)
{
	// One byte more than a page, so a page-long mapping that starts at byte 1 still ends on known
	// data.
	std::vector<u8> data(PAGE_SIZE + 1);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = pattern(i);
	ASSERT_EQ(copy_to_user((void __user *)uaddr(0), data.data(), data.size()), 0u);
	// The limit is a mask: a start address with any of its low nine bits set is not aligned. The
	// two mappings below, at offsets 0 and 1, fall on either side of it.
	ASSERT_EQ(q->limits.dma_alignment, 511u);

	struct request *rq = alloc(BIO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_user(q, rq, nullptr, (void __user *)uaddr(0), PAGE_SIZE, GFP_KERNEL), 0);
	ASSERT_NE(rq->bio, nullptr);
	EXPECT_EQ(rq->bio->private_data, nullptr) << "no copy record";
	EXPECT_TRUE(bio_flagged(rq->bio, BIO_STATE_PINNED));
	EXPECT_EQ(rq->data_len, PAGE_SIZE);
	EXPECT_EQ(rq->nr_phys_segments, 1);
	// Kept because the bio is gone after finish(), while the page's count must still be read.
	struct page *user_page = rq->bio->vecs[0].bv_page;
	int pinned = page_ref_count(user_page);
	EXPECT_EQ(finish(rq), 0);
	// A pin adds GUP_PIN_BIAS to the page's count where a plain reference adds 1, so the exact
	// difference shows that a pin was dropped.
	EXPECT_EQ(page_ref_count(user_page), pinned - GUP_PIN_BIAS) << "the pin goes at unmap";

	// One byte further on, the same length is copied: the bounce pages hold the user's data.
	rq = alloc(BIO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_user(q, rq, nullptr, (void __user *)uaddr(1), PAGE_SIZE, GFP_KERNEL), 0);
	ASSERT_NE(rq->bio->private_data, nullptr);
	EXPECT_FALSE(bio_flagged(rq->bio, BIO_STATE_PINNED));
	EXPECT_EQ(rq->data_len, PAGE_SIZE);
	EXPECT_TRUE(bio_bytes(rq->bio) == std::vector<u8>(data.begin() + 1, data.end()));
	EXPECT_EQ(finish(rq), 0);
}

TEST_F(blk_map, a_bounced_read_reaches_the_user_at_unmap_but_not_from_a_worker)
{
	// Longer than a page, so the copy back has to carry on from one bounce page into the next.
	const size_t len = PAGE_SIZE + 1000;
	std::vector<u8> expect(len);
	for (size_t i = 0; i < len; i++)
		expect[i] = pattern(i);
	std::vector<u8> zeroes(len, 0);
	ASSERT_EQ(copy_to_user((void __user *)uaddr(3), zeroes.data(), len), 0u);

	struct request *rq = alloc(BIO_OP_DRV_IN);
	ASSERT_EQ(blk_rq_map_user(q, rq, nullptr, (void __user *)uaddr(3), len, GFP_KERNEL), 0);
	ASSERT_NE(rq->bio->private_data, nullptr);
	EXPECT_TRUE(bio_bytes(rq->bio) == zeroes) << "own bounce pages of a read start zeroed";
	device_fills(rq->bio);
	EXPECT_TRUE(user_bytes(uaddr(3), len) == zeroes) << "nothing reaches the user before unmap";
	EXPECT_EQ(finish(rq), 0);
	EXPECT_TRUE(user_bytes(uaddr(3), len) == expect);

	// The same completion in a worker has no address space: -EINTR and nothing copied.
	ASSERT_EQ(copy_to_user((void __user *)uaddr(3), zeroes.data(), len), 0u);
	rq = alloc(BIO_OP_DRV_IN);
	ASSERT_EQ(blk_rq_map_user(q, rq, nullptr, (void __user *)uaddr(3), len, GFP_KERNEL), 0);
	device_fills(rq->bio);
	// Lives on this stack, so the work must have finished before the test returns.
	struct unmap_work w = {};
	w.bio = rq->bio;
	// Neither success nor an error code, so a handler that never ran cannot pass for one that did.
	w.ret = 1;
	INIT_WORK(&w.work, [](struct work_struct *work) {
		auto *u = container_of(work, struct unmap_work, work);
		u->had_mm = current->mm != nullptr;
		u->ret = blk_rq_unmap_user(u->bio);
	});
	queue_work(system_wq, &w.work);
	// Waits for the handler; the fields of w may be read only after this.
	flush_workqueue(system_wq);
	EXPECT_FALSE(w.had_mm);
	EXPECT_EQ(w.ret, -EINTR);
	EXPECT_TRUE(user_bytes(uaddr(3), len) == zeroes);
	// The worker has already unmapped the bio. Calling finish() here would unmap it a second time.
	rq->bio = rq->biotail = nullptr;
	blk_mq_free_request(rq);
}

TEST_F(blk_map, a_copy_record_holds_at_most_1024_user_vectors)
{
	// Three-byte vectors: unaligned, so they are copied.
	for (unsigned int n : { 1024u, 1025u }) {
		// The vectors start four bytes apart and leave a one-byte hole between them. Even 1025 of
		// them carry just 3075 bytes, so the refusal comes from their number and not from the data
		// size.
		std::vector<struct iovec> iov(n);
		for (unsigned int i = 0; i < n; i++)
			iov[i] = { (void __user *)uaddr(4 * i), 3 };
		struct iov_iter it;
		iov_iter_init(&it, ITER_SOURCE, iov.data(), n, 3 * n);
		struct request *rq = alloc(BIO_OP_DRV_OUT);
		int ret = blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL);
		if (n == 1024) {
			EXPECT_EQ(ret, 0);
			EXPECT_EQ(rq->data_len, 3 * n);
			EXPECT_NE(rq->bio->private_data, nullptr);
		} else {
			EXPECT_EQ(ret, -ENOMEM);
			EXPECT_EQ(rq->bio, nullptr) << "a failed mapping leaves no bios";
			EXPECT_EQ(rq->data_len, 0u);
		}
		EXPECT_EQ(iov_iter_count(&it), 3 * n) << "the caller's iterator is untouched";
		EXPECT_EQ(finish(rq), 0);
	}

	// Imported from user space: the count is truncated to the buffer length; an empty one is refused.
	struct iovec uv[2] = { { (void __user *)uaddr(PAGE_SIZE), 100 }, { (void __user *)uaddr(2 * PAGE_SIZE), 100 } };
	// The vector array itself must be in user memory. Page 8 keeps it clear of the two buffers in
	// pages 1 and 2.
	ASSERT_EQ(copy_to_user((void __user *)uaddr(8 * PAGE_SIZE), uv, sizeof(uv)), 0u);
	struct request *rq = alloc(BIO_OP_DRV_OUT);
	// The vectors offer 200 bytes; a length of 150 takes the first whole and 50 bytes of the
	// second.
	EXPECT_EQ(blk_rq_map_user_io(rq, nullptr, (void __user *)uaddr(8 * PAGE_SIZE), 150, GFP_KERNEL, true, 2,
				     true, WRITE),
		  0);
	EXPECT_EQ(rq->data_len, 150u);
	EXPECT_EQ(finish(rq), 0);
	rq = alloc(BIO_OP_DRV_OUT);
	EXPECT_EQ(blk_rq_map_user_io(rq, nullptr, (void __user *)uaddr(8 * PAGE_SIZE), 0, GFP_KERNEL, true, 2, true,
				     WRITE),
		  -EINVAL);
	EXPECT_EQ(rq->bio, nullptr);
	EXPECT_EQ(finish(rq), 0);
}

TEST_F(blk_map, page_vectors_are_taken_whole_unless_they_leave_a_gap)
{
	// Four pages, of which the vectors use the first and the third. The two are not adjacent, so
	// they cannot merge into one segment and the count below stays 2.
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	// With this mask, data may pass from one vector to the next only at a page boundary.
	blk_queue_virt_boundary(q, PAGE_SIZE - 1);

	// The bio will point at this array and not at a copy, so it must outlive the mapping.
	struct bio_vec whole[2] = { { pages, PAGE_SIZE, 0 }, { pages + 2, PAGE_SIZE, 0 } };
	struct iov_iter it;
	iov_iter_bvec(&it, ITER_SOURCE, whole, 2, 2 * PAGE_SIZE);
	struct request *rq = alloc(BIO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), 0);
	EXPECT_EQ(rq->bio->vecs, whole) << "the iterator's own array";
	EXPECT_EQ(rq->bio->private_data, nullptr);
	EXPECT_EQ(rq->nr_phys_segments, 2);
	EXPECT_EQ(rq->data_len, 2 * PAGE_SIZE);
	EXPECT_EQ(finish(rq), 0);

	// The first vector ends mid-page: a hole under the boundary, so the data is copied.
	struct bio_vec gap[2] = { { pages, 2048, 0 }, { pages + 2, PAGE_SIZE, 0 } };
	iov_iter_bvec(&it, ITER_SOURCE, gap, 2, 2048 + PAGE_SIZE);
	rq = alloc(BIO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), 0);
	EXPECT_NE(rq->bio->vecs, gap);
	EXPECT_NE(rq->bio->private_data, nullptr);
	EXPECT_EQ(rq->data_len, 2048 + PAGE_SIZE);
	EXPECT_EQ(finish(rq), 0);

	// More vectors than the queue's segments: refused, not copied.
	blk_queue_max_segments(q, 1);
	iov_iter_bvec(&it, ITER_SOURCE, whole, 2, 2 * PAGE_SIZE);
	rq = alloc(BIO_OP_DRV_OUT);
	EXPECT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(rq->bio, nullptr);
	EXPECT_EQ(finish(rq), 0);
	__free_pages(pages, 2);
}

TEST_F(blk_map, a_caller_pool_receives_the_data_and_advances)
{
	struct page *pool_pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	struct page *entries[1] = { pool_pages };
	// The offset starts at zero and stays in the pool between mappings; it decides where the next
	// one begins.
	struct request_map_pages pool = {};
	pool.pages = entries;
	pool.order = 1;
	pool.nr_entries = 1;
	std::vector<u8> data(PAGE_SIZE);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = pattern(i);
	ASSERT_EQ(copy_to_user((void __user *)uaddr(0), data.data(), data.size()), 0u);

	// Aligned user memory is still copied into the pool's pages.
	struct request *rq = alloc(BIO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_user(q, rq, &pool, (void __user *)uaddr(0), PAGE_SIZE, GFP_KERNEL), 0);
	EXPECT_EQ(rq->bio->vecs[0].bv_page, pool_pages);
	EXPECT_EQ(pool.offset, PAGE_SIZE);
	EXPECT_TRUE(std::vector<u8>((u8 *)page_address(pool_pages), (u8 *)page_address(pool_pages) + PAGE_SIZE) ==
		    data);
	EXPECT_EQ(finish(rq), 0);
	EXPECT_EQ(page_ref_count(pool_pages), 1) << "the pool's pages stay the caller's";

	// The pool's second page takes the next mapping; beyond it the pool is exhausted.
	rq = alloc(BIO_OP_DRV_OUT);
	// The first mapping used one of the entry's two pages, so a request for two more pages does
	// not fit.
	EXPECT_EQ(blk_rq_map_user(q, rq, &pool, (void __user *)uaddr(0), 2 * PAGE_SIZE, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(rq->bio, nullptr);
	EXPECT_EQ(finish(rq), 0);
	__free_pages(pool_pages, 1);
}

TEST_F(blk_map, kernel_buffers_are_mapped_or_copied_within_the_size_limit)
{
	// The limit is in sectors and the mapping takes bytes.
	const unsigned int max_bytes = q->limits.max_hw_sectors << SECTOR_SHIFT;
	char *buf = (char *)page_address(alloc_pages(GFP_KERNEL | __GFP_ZERO, 8));

	// A page-aligned buffer is mapped; its completion only frees the bio.
	struct request *rq = alloc(BIO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_kern(q, rq, buf, max_bytes, GFP_KERNEL), 0) << "the largest accepted";
	EXPECT_EQ(rq->bio->vecs[0].bv_page, virt_to_page(buf));
	EXPECT_EQ(rq->data_len, max_bytes);
	// Kernel mappings are released by the bio's completion and not by blk_rq_unmap_user(), so
	// finish() is not used in this test.
	bio_endio(rq->bio);
	rq->bio = nullptr;
	blk_mq_free_request(rq);

	rq = alloc(BIO_OP_DRV_OUT);
	// A refusal leaves the request without a bio, so one request can serve three refusals in a
	// row.
	EXPECT_EQ(blk_rq_map_kern(q, rq, buf, max_bytes + 1, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(blk_rq_map_kern(q, rq, buf, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(blk_rq_map_kern(q, rq, nullptr, 512, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(rq->bio, nullptr);

	// An odd buffer read is bounced; the completion copies the data into it.
	blk_mq_free_request(rq);
	rq = alloc(BIO_OP_DRV_IN);
	ASSERT_EQ(blk_rq_map_kern(q, rq, buf + 1, 3000, GFP_KERNEL), 0);
	EXPECT_NE(rq->bio->vecs[0].bv_page, virt_to_page(buf));
	device_fills(rq->bio);
	EXPECT_EQ(buf[1], 0) << "not before completion";
	bio_endio(rq->bio);
	rq->bio = nullptr;
	blk_mq_free_request(rq);
	for (size_t i = 0; i < 3000; i++)
		ASSERT_EQ((u8)buf[1 + i], pattern(i)) << i;

	// A buffer on the task's stack is copied whatever its alignment.
	char *stack = (char *)current->stack;
	ASSERT_NE(stack, nullptr);
	rq = alloc(BIO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_kern(q, rq, stack + 4096, 512, GFP_KERNEL), 0);
	EXPECT_NE(rq->bio->vecs[0].bv_page, virt_to_page(stack + 4096));
	EXPECT_TRUE(bio_bytes(rq->bio) == std::vector<u8>((u8 *)stack + 4096, (u8 *)stack + 4096 + 512));

	// A second bio past the hardware limit is refused by the back-merge rules.
	EXPECT_EQ(blk_rq_map_kern(q, rq, buf, max_bytes, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(rq->bio, rq->biotail) << "the request keeps its one bio";
	EXPECT_EQ(rq->data_len, 512u);
	bio_endio(rq->bio);
	rq->bio = nullptr;
	blk_mq_free_request(rq);
	free_pages((unsigned long)buf, 8);
}
