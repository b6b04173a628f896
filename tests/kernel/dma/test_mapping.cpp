// The mapping interface drivers call: masks, scatterlists that map whole or
// not at all, coherent buffers from the device's pool or the page
// allocator, device-managed buffers, page buffers and their user mappings,
// and the checks every streaming call makes.
#include "dma_test.h"
#include "support/kmm.h"
#include "support/kwarn.h"
#include <zelvo/dma-coherent.h>
#include <zelvo/irqflags.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <arch/machdep.h>

namespace {

constexpr phys_addr_t SZ16M = 16u << 20;

// User areas as a driver's mmap gets them: shared areas of an address space
// of the test's own, whose entries the host's soft MMU follows.
struct user_space {
	struct mm_struct *saved = nullptr, *mm = nullptr;
	user_space()
	{
		ktest_process_boot();
		saved = current->mm;
		mm = mm_struct_alloc();
		current->mm = mm;
		host_user_soft_mmu(true);
	}
	~user_space()
	{
		host_user_reset();
		current->mm = saved;
		mmput(mm);
		rcu_test_end_grace_period();
	}
	struct vm_area_struct *area(unsigned long off, unsigned long pages, unsigned long pgoff)
	{
		struct vm_area_struct *vma = ktest_map_fixed(mm, HOST_USER_START + off, pages * PAGE_SIZE,
							     PROT_READ | PROT_WRITE);
		down_write(&mm->mmap_lock);
		vma->vm_flags |= VM_SHARED | VM_MAYSHARE;
		area_set_page_prot(vma);
		vma->page_offset = pgoff;
		up_write(&mm->mmap_lock);
		return vma;
	}
	static u8 byte(unsigned long addr)
	{
		u8 v = 0;
		EXPECT_EQ(copy_from_user(&v, (const void __user *)addr, 1), 0u);
		return v;
	}
};

class Mapping : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

struct device *mask_seen_dev;
u64 mask_seen;

TEST_F(Mapping, masks_are_cut_to_32_bits_and_checked_against_ram)
{
	TestDev d("masks");
	ppc_md.dma_set_mask = [](struct device *dev, u64 mask) {
		mask_seen_dev = dev;
		mask_seen = mask;
	};
	EXPECT_EQ(dma_set_mask(d, ~0ULL), 0);
	EXPECT_EQ(d.mask, 0xffffffffULL);
	EXPECT_EQ(mask_seen_dev, &d.dev);
	EXPECT_EQ(mask_seen, 0xffffffffULL);
	EXPECT_EQ(dma_set_coherent_mask(d, DMA_BIT_MASK(40)), 0);
	EXPECT_EQ(d->coherent_dma_mask, 0xffffffffULL);

	// A mask that does not cover RAM (64 MiB here) is refused and kept from the board.
	mask_seen_dev = nullptr;
	EXPECT_EQ(dma_set_mask(d, DMA_BIT_MASK(24)), -EIO);
	EXPECT_EQ(d.mask, 0xffffffffULL);
	EXPECT_EQ(mask_seen_dev, nullptr);
	EXPECT_EQ(dma_set_coherent_mask(d, DMA_BIT_MASK(24)), -EIO);
	EXPECT_EQ(dma_set_mask_and_coherent(d, DMA_BIT_MASK(26)), 0);
	EXPECT_EQ(d->coherent_dma_mask, 0x3ffffffULL);
	d->dma_mask = nullptr;
	EXPECT_EQ(dma_set_mask(d, ~0ULL), -EIO);
	ppc_md.dma_set_mask = nullptr;

	EXPECT_EQ(dma_get_required_mask(d), 0x3ffffffULL);
	EXPECT_EQ(dma_max_mapping_size(d), (size_t)-1);
	EXPECT_EQ(dma_opt_mapping_size(d), (size_t)-1);
	EXPECT_EQ(dma_get_merge_boundary(d), 0u);
	EXPECT_TRUE(dma_pci_p2pdma_supported(d));
	EXPECT_TRUE(dma_can_mmap(d));
}

TEST_F(Mapping, streaming_calls_check_the_device_and_the_direction)
{
	ktest_expect_warning("kernel/dma/mapping.cpp:");
	TestDev d("checks");
	struct page *page = alloc_page(GFP_KERNEL);

	// No mask: a one-time warning and the error address.
	d->dma_mask = nullptr;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(dma_map_page_attrs(d, page, 0, 64, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	EXPECT_EQ(dma_map_page_attrs(d, page, 0, 64, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(dma_map_resource(d, 0xe0000000, 16, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	d->dma_mask = &d.mask;

	dma_addr_t dma = dma_map_single(d, (char *)page_address(page) + 100, 64, DMA_FROM_DEVICE);
	EXPECT_EQ(dma, page_to_phys(page) + 100);
	EXPECT_EQ(dma_mapping_error(d, dma), 0);
	EXPECT_EQ(dma_mapping_error(d, DMA_MAPPING_ERROR), -ENOMEM);
	EXPECT_FALSE(dma_need_sync(d, dma));
	dma_sync_single_for_cpu(d, dma, 64, DMA_FROM_DEVICE);
	dma_sync_single_for_device(d, dma, 64, DMA_FROM_DEVICE);
	dma_unmap_single(d, dma, 64, DMA_FROM_DEVICE);

	// A direction that is none of the three stops the system.
	for (int dir : {3, 4}) {
		EXPECT_TRUE(stops_the_system([&] { dma_map_page_attrs(d, page, 0, 64, (dma_data_direction)dir, 0); }));
		EXPECT_TRUE(stops_the_system([&] { dma_unmap_page_attrs(d, dma, 64, (dma_data_direction)dir, 0); }));
		EXPECT_TRUE(stops_the_system([&] { dma_sync_single_for_cpu(d, dma, 64, (dma_data_direction)dir); }));
		EXPECT_TRUE(stops_the_system([&] { dma_unmap_resource(d, dma, 64, (dma_data_direction)dir, 0); }));
	}
	__free_page(page);
}

TEST_F(Mapping, a_scatterlist_maps_whole_or_not_at_all)
{
	TestDev d("sg", DMA_BIT_MASK(24));
	struct page *high = alloc_pages_above(0, SZ16M);
	struct page *low = alloc_pages_below(0, SZ16M);
	struct page *big = alloc_pages_above(7, SZ16M);
	ASSERT_TRUE(high && low && big);
	struct scatterlist sg[2];

	// One entry out of reach and no bounce pool: nothing mapped.
	sg_init_table(sg, 1);
	sg_set_page(&sg[0], high, 512, 0);
	EXPECT_EQ(dma_map_sg_attrs(d, sg, 1, DMA_TO_DEVICE, 0), 0u);

	struct sg_table sgt = {sg, 0, 1};
	EXPECT_EQ(dma_map_sgtable(d, &sgt, DMA_TO_DEVICE, 0), -EIO);
	EXPECT_EQ(sgt.nents, 0u);

	// With a pool the first entry is bounced; the second is too big for
	// any bounce, so the first is released again.
	TestPool tp(1024, 1, SZ16M);
	ASSERT_NE(tp.pages, nullptr);
	d->bounce_pool = &tp.pool;
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], high, 512, 0);
	sg_set_page(&sg[1], big, 262144 + 2048, 0);
	EXPECT_EQ(dma_map_sg_attrs(d, sg, 2, DMA_TO_DEVICE, DMAA_NO_WARN), 0u);
	EXPECT_EQ(tp.used(), 0);

	// Both in reach one way or the other: both mapped, with their lengths.
	sg_set_page(&sg[1], low, 1000, 24);
	memset(page_address(high), 0x11, 512);
	sgt.orig_nents = 2;
	ASSERT_EQ(dma_map_sgtable(d, &sgt, DMA_BIDIRECTIONAL, 0), 0);
	EXPECT_EQ(sgt.nents, 2u);
	EXPECT_TRUE(is_swiotlb_buffer(d, sg_dma_address(&sg[0])));
	EXPECT_EQ(sg_dma_len(&sg[0]), 512u);
	EXPECT_EQ(sg_dma_address(&sg[1]), page_to_phys(low) + 24);
	EXPECT_EQ(sg_dma_len(&sg[1]), 1000u);
	EXPECT_EQ(((u8 *)__va(sg_dma_address(&sg[0])))[511], 0x11);
	EXPECT_TRUE(dma_need_sync(d, sg_dma_address(&sg[0])));

	// Syncs and the unmapping carry the device's writes back.
	memset(__va(sg_dma_address(&sg[0])), 0x22, 512);
	dma_sync_sg_for_cpu(d, sg, 2, DMA_BIDIRECTIONAL);
	EXPECT_EQ(((u8 *)page_address(high))[0], 0x22);
	memset(page_address(high), 0x33, 512);
	dma_sync_sg_for_device(d, sg, 2, DMA_BIDIRECTIONAL);
	EXPECT_EQ(((u8 *)__va(sg_dma_address(&sg[0])))[0], 0x33);
	memset(__va(sg_dma_address(&sg[0])), 0x44, 512);
	dma_unmap_sgtable(d, &sgt, DMA_BIDIRECTIONAL, 0);
	EXPECT_EQ(((u8 *)page_address(high))[100], 0x44);
	EXPECT_EQ(tp.used(), 0);

	__free_page(high);
	__free_page(low);
	__free_pages(big, 7);
}

TEST_F(Mapping, coherent_buffers_come_from_the_devices_pool_or_not_at_all)
{
	ktest_expect_warning("kernel/dma/mapping.cpp:");
	TestDev d("pooled");
	struct page *block = alloc_pages(GFP_KERNEL, 2);
	struct dma_dev_pool *pool = dma_coherent_pool_create(page_to_phys(block), page_to_phys(block), 4 * PAGE_SIZE, true);
	ASSERT_FALSE(IS_ERR(pool));
	d->dma_mem = pool;
	dma_addr_t h1, h2;

	void *a = dma_alloc_coherent(d, 2 * PAGE_SIZE, &h1, GFP_KERNEL);
	void *b = dma_alloc_coherent(d, 2 * PAGE_SIZE, &h2, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(h1, page_to_phys(block));
	// The pool is full: null, although the page allocator has plenty.
	unsigned long in_use = ktest_pages_in_use();
	EXPECT_EQ(dma_alloc_coherent(d, PAGE_SIZE, &h1, GFP_KERNEL), nullptr);
	EXPECT_EQ(ktest_pages_in_use(), in_use);
	dma_free_coherent(d, 2 * PAGE_SIZE, b, h2);
	EXPECT_NE(dma_alloc_coherent(d, PAGE_SIZE, &h2, GFP_KERNEL), nullptr);

	// A compound-page request is refused with a warning.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(dma_alloc_attrs(d, PAGE_SIZE, &h1, GFP_KERNEL | __GFP_COMP, 0), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	kfree(pool->bitmap);
	kfree(pool);
	__free_pages(block, 2);
}

TEST_F(Mapping, coherent_buffers_from_the_page_allocator)
{
	ktest_expect_warning("kernel/dma/mapping.cpp:");
	TestDev d("plain");
	unsigned long in_use = ktest_pages_in_use();
	dma_addr_t h;

	// The zone modifiers of the caller are dropped: the device's reach decides.
	void *buf = dma_alloc_attrs(d, 100, &h, GFP_KERNEL | __GFP_DMA | __GFP_HIGHMEM, 0);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(h, (dma_addr_t)__pa(buf));
	EXPECT_EQ(memchr_inv(buf, 0, PAGE_SIZE), nullptr);

	// Freeing with interrupts off warns and still frees.
	unsigned int warnings = ktest_warning_count();
	unsigned long flags;
	local_irq_save(flags);
	dma_free_attrs(d, 100, buf, h, 0);
	local_irq_restore(flags);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(ktest_pages_in_use(), in_use);
	dma_free_attrs(d, 100, nullptr, 0, 0);

	// Without a coherent mask it warns once and goes on.
	d->coherent_dma_mask = 0;
	warnings = ktest_warning_count();
	EXPECT_EQ(dma_alloc_attrs(d, PAGE_SIZE, &h, GFP_KERNEL, 0), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(ktest_pages_in_use(), in_use);
}

TEST_F(Mapping, device_managed_buffers_go_with_the_driver)
{
	ktest_expect_warning("kernel/dma/mapping.cpp:");
	TestDev d("managed");
	dma_addr_t h1, h2, h3;

	// The records' slab is made once: count pages from there on.
	ASSERT_NE(dmam_alloc_coherent(d, PAGE_SIZE, &h1, GFP_KERNEL), nullptr);
	EXPECT_EQ(devres_release_everything(d), 1);
	unsigned long in_use = ktest_pages_in_use();

	void *a = dmam_alloc_coherent(d, PAGE_SIZE, &h1, GFP_KERNEL);
	void *b = dmam_alloc_coherent(d, 2 * PAGE_SIZE, &h2, GFP_KERNEL);
	void *c = dmam_alloc_coherent(d, PAGE_SIZE, &h3, GFP_KERNEL);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(ktest_pages_in_use(), in_use + 4);

	// Freed early: the record goes too.
	dmam_free_coherent(d, 2 * PAGE_SIZE, b, h2);
	EXPECT_EQ(ktest_pages_in_use(), in_use + 2);
	// Nothing to match: a warning, and the buffer is freed all the same.
	unsigned int warnings = ktest_warning_count();
	void *loose = dma_alloc_coherent(d, PAGE_SIZE, &h2, GFP_KERNEL);
	dmam_free_coherent(d, PAGE_SIZE, loose, h2);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(ktest_pages_in_use(), in_use + 2);

	EXPECT_EQ(devres_release_everything(d), 2);
	EXPECT_EQ(ktest_pages_in_use(), in_use);

	// No memory for the record: nothing is allocated.
	auto fail = ScopedAllocFailure::all();
	EXPECT_EQ(dmam_alloc_coherent(d, PAGE_SIZE, &h1, GFP_KERNEL), nullptr);
}

TEST_F(Mapping, page_buffers_and_their_user_mappings)
{
	ktest_expect_warning("kernel/dma/mapping.cpp:");
	TestDev d("pages");
	host_user_reset();
	dma_addr_t h;
	struct page *p = dma_alloc_pages(d, 5000, &h, DMA_BIDIRECTIONAL, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(h, page_to_phys(p));
	EXPECT_EQ(memchr_inv(page_address(p), 0, 2 * PAGE_SIZE), nullptr);
	memset(page_address(p), 0x61, PAGE_SIZE);
	memset((char *)page_address(p) + PAGE_SIZE, 0x62, PAGE_SIZE);

	{
		user_space us;
		struct vm_area_struct *vma = nullptr;
		struct {
			unsigned long pages, pgoff;
			int result;
		} cases[] = {
			{3, 0, -ENXIO}, // a 2-page buffer in a 3-page area
			{1, 2, -ENXIO}, // the offset is past its end
			{2, 1, -ENXIO},
			{1, 1, 0},
			{2, 0, 0},
		};
		unsigned long off = 0;
		for (auto &c : cases) {
			vma = us.area(off, c.pages, c.pgoff);
			EXPECT_EQ(dma_mmap_pages(d, vma, 5000, p), c.result) << c.pages << " pages at " << c.pgoff;
			off += 4 * PAGE_SIZE;
		}
		// The user pages are the buffer's.
		EXPECT_EQ(us.byte(vma->start), 0x61);
		EXPECT_EQ(us.byte(vma->start + PAGE_SIZE), 0x62);
		u8 v = 0x70;
		EXPECT_EQ(copy_to_user((void __user *)(vma->start + 1), &v, 1), 0u);
		EXPECT_EQ(((u8 *)page_address(p))[1], 0x70);
	}
	dma_free_pages(d, 5000, p, h, DMA_BIDIRECTIONAL);

	// Zone modifiers, compound pages and a device without a coherent mask are refused.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(dma_alloc_pages(d, PAGE_SIZE, &h, DMA_TO_DEVICE, GFP_KERNEL | __GFP_DMA), nullptr);
	EXPECT_EQ(dma_alloc_pages(d, PAGE_SIZE, &h, DMA_TO_DEVICE, GFP_KERNEL | __GFP_COMP), nullptr);
	d->coherent_dma_mask = 0;
	EXPECT_EQ(dma_alloc_pages(d, PAGE_SIZE, &h, DMA_TO_DEVICE, GFP_KERNEL), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 3);
}

TEST_F(Mapping, noncontiguous_buffers_are_one_entry_tables)
{
	ktest_expect_warning("kernel/dma/mapping.cpp:");
	TestDev d("noncontig");
	unsigned long in_use = ktest_pages_in_use();
	struct sg_table *sgt = dma_alloc_noncontiguous(d, 6000, DMA_FROM_DEVICE, GFP_KERNEL, DMAA_SINGLE_PAGES);
	ASSERT_NE(sgt, nullptr);
	EXPECT_EQ(sgt->nents, 1u);
	EXPECT_EQ(sgt->sgl->length, 2 * PAGE_SIZE);
	EXPECT_EQ(sgt->sgl->offset, 0u);
	EXPECT_EQ(sg_dma_len(sgt->sgl), 2 * PAGE_SIZE);
	EXPECT_EQ(sg_dma_address(sgt->sgl), page_to_phys(sg_page(sgt->sgl)));
	void *v = dma_vmap_noncontiguous(d, 6000, sgt);
	EXPECT_EQ(v, page_address(sg_page(sgt->sgl)));
	dma_vunmap_noncontiguous(d, v);

	struct vm_area_struct vma = {};
	vma.start = HOST_USER_START;
	vma.end = vma.start + 3 * PAGE_SIZE;
	EXPECT_EQ(dma_mmap_noncontiguous(d, &vma, 6000, sgt), -ENXIO);
	dma_free_noncontiguous(d, 6000, sgt, DMA_FROM_DEVICE);
	EXPECT_EQ(ktest_pages_in_use(), in_use);

	// Only the single-pages attribute is known.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(dma_alloc_noncontiguous(d, 100, DMA_FROM_DEVICE, GFP_KERNEL, DMAA_NO_WARN), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	// Failures on the way free what was built.
	unsigned long live = ktest_slab_live_objects();
	for (unsigned long n = 1; n <= 3; n++) {
		auto fail = ScopedAllocFailure::nth(n);
		EXPECT_EQ(dma_alloc_noncontiguous(d, 100, DMA_FROM_DEVICE, GFP_KERNEL, 0), nullptr) << n;
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);
	EXPECT_EQ(ktest_pages_in_use(), in_use);
}

TEST_F(Mapping, coherent_buffers_as_tables_and_user_mappings)
{
	TestDev d("export");
	dma_addr_t h;
	void *buf = dma_alloc_coherent(d, 3 * PAGE_SIZE, &h, GFP_KERNEL);
	ASSERT_NE(buf, nullptr);

	struct sg_table sgt;
	ASSERT_EQ(dma_get_sgtable_attrs(d, &sgt, buf, h, 3 * PAGE_SIZE - 10, 0), 0);
	EXPECT_EQ(sg_page(sgt.sgl), virt_to_page(buf));
	EXPECT_EQ(sgt.sgl->length, 3 * PAGE_SIZE);
	sg_free_table(&sgt);

	// The area's one page is the buffer's page at its offset; one past the end is refused.
	auto maps = [&](void *cpu, dma_addr_t handle, size_t size, unsigned long last) {
		user_space us;
		memset((char *)cpu + last * PAGE_SIZE, (int)(0x30 + last), PAGE_SIZE);
		struct vm_area_struct *vma = us.area(PAGE_SIZE, 1, last);
		EXPECT_EQ(dma_mmap_attrs(d, vma, cpu, handle, size, 0), 0);
		EXPECT_EQ(us.byte(vma->start), 0x30 + last);
		vma = us.area(4 * PAGE_SIZE, 1, last + 1);
		EXPECT_EQ(dma_mmap_attrs(d, vma, cpu, handle, size, 0), -ENXIO);
	};
	maps(buf, h, 3 * PAGE_SIZE, 2);
	dma_free_coherent(d, 3 * PAGE_SIZE, buf, h);

	// A buffer of the device's pool is mapped from the pool's frames.
	struct page *block = alloc_pages(GFP_KERNEL, 2);
	struct dma_dev_pool *pool = dma_coherent_pool_create(page_to_phys(block), 0, 4 * PAGE_SIZE, true);
	d->dma_mem = pool;
	buf = dma_alloc_coherent(d, 2 * PAGE_SIZE, &h, GFP_KERNEL);
	ASSERT_NE(buf, nullptr);
	maps(buf, h, 2 * PAGE_SIZE, 1);
	dma_free_coherent(d, 2 * PAGE_SIZE, buf, h);
	kfree(pool->bitmap);
	kfree(pool);
	__free_pages(block, 2);
}

} // namespace
