// The direct mapping: the reach check at its edges, bouncing what a device
// cannot reach (or everything when forced), coherent pages within the
// coherent reach, the opaque page of allocations without kernel mapping,
// the mask arithmetic, and private coherent pools.
#include "dma_test.h"
#include "support/kwarn.h"
#include <zelvo/dma-coherent.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

namespace {

constexpr phys_addr_t SZ16M = 16u << 20;

class Direct : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

// First: the overflow report is printed once for the whole system.
TEST_F(Direct, a_device_that_cannot_reach_gets_the_error_or_a_bounce)
{
	TestDev d("dev16", DMA_BIT_MASK(24));
	struct page *high = alloc_pages_above(0, SZ16M);
	ASSERT_NE(high, nullptr);
	phys_addr_t phys = page_to_phys(high);

	KlogCapture log;
	EXPECT_EQ(dma_direct_page_map(d, high, 0, 256, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	char line[128];
	snprintf(line, sizeof(line), "drv dev16: DMA addr 0x%08x+256 overflow (mask ffffff, bus limit 0).", (unsigned)phys);
	EXPECT_EQ(log.texts(), std::vector<std::string>{line});
	EXPECT_EQ(log.lines()[0].level, LOGLEVEL_WARNING);
	log.clear();
	EXPECT_EQ(dma_direct_page_map(d, high, 0, 256, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	EXPECT_TRUE(log.texts().empty());

	// With a bounce pool it reaches, the data goes through the pool.
	TestPool tp(256, 1, SZ16M);
	ASSERT_NE(tp.pages, nullptr);
	d->bounce_pool = &tp.pool;
	memset(page_address(high), 0x5a, 256);
	dma_addr_t dma = dma_direct_page_map(d, high, 0, 256, DMA_BIDIRECTIONAL, 0);
	ASSERT_NE(dma, DMA_MAPPING_ERROR);
	EXPECT_TRUE(is_swiotlb_buffer(d, dma));
	EXPECT_LT(dma + 255, SZ16M);
	EXPECT_EQ(((u8 *)__va(dma))[255], 0x5a);
	EXPECT_TRUE(dma_direct_sync_needed(d, dma));
	memset(__va(dma), 0xa5, 256);
	dma_direct_page_unmap(d, dma, 256, DMA_BIDIRECTIONAL, 0);
	EXPECT_EQ(((u8 *)page_address(high))[0], 0xa5);
	EXPECT_EQ(tp.used(), 0);

	// Memory the device reaches is never bounced, unless the pool forces it.
	struct page *low = alloc_pages_below(0, SZ16M);
	dma = dma_direct_page_map(d, low, 16, 64, DMA_TO_DEVICE, 0);
	EXPECT_EQ(dma, page_to_phys(low) + 16);
	EXPECT_FALSE(dma_direct_sync_needed(d, dma));
	tp.pool.force_bounce = true;
	dma = dma_direct_page_map(d, low, 16, 64, DMA_TO_DEVICE, 0);
	EXPECT_TRUE(is_swiotlb_buffer(d, dma));
	dma_direct_page_unmap(d, dma, 64, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.used(), 0);
	__free_page(low);
	__free_page(high);
}

TEST_F(Direct, reach_check_at_its_edges)
{
	TestDev d("edges", 0x00ffffff);
	struct {
		u64 mask, bus_limit;
		u32 offset;
		dma_addr_t addr;
		size_t size;
		bool is_ram, ok;
	} cases[] = {
		{0xffffff, 0, 0, 0xfff000, 0x1000, true, true},        // ends exactly at the mask
		{0xffffff, 0, 0, 0xfff001, 0x1000, true, false},       // one byte more
		{0xffffff, 0x7fffff, 0, 0x7ff000, 0x1000, true, true},  // the bus limit is smaller
		{0xffffff, 0x7fffff, 0, 0x800000, 1, true, false},
		{0, 0x7fffff, 0, 0x7fffff, 1, true, true},              // no mask: the bus limit alone
		{0xffffffff, 0, 0, 0xfffff000, 0x2000, false, false},   // running past 4 GiB
		{0xffffffff, 0, 0x1000, 0x800, 0x10, true, false},      // below the first RAM frame's address
		{0xffffffff, 0, 0x1000, 0x800, 0x10, false, true},      // ... which only RAM must respect
		{0xffffffff, 0, 0, DMA_MAPPING_ERROR, 1, false, false}, // the error address itself
	};
	for (auto &c : cases) {
		d.mask = c.mask;
		d->bus_dma_limit = c.bus_limit;
		d->archdata.dma_offset = c.offset;
		EXPECT_EQ(dma_addr_ok(d, c.addr, c.size, c.is_ram), c.ok) << std::hex << c.addr << "+" << c.size;
	}
}

TEST_F(Direct, device_addresses_carry_the_offset_and_resources_do_not)
{
	ktest_expect_warning("kernel/dma/direct.cpp:");
	TestDev d("offset");
	d->archdata.dma_offset = 0x80000000;
	struct page *page = alloc_page(GFP_KERNEL);
	dma_addr_t dma = dma_direct_page_map(d, page, 0x10, 32, DMA_TO_DEVICE, 0);
	EXPECT_EQ(dma, page_to_phys(page) + 0x10 + 0x80000000);
	dma_direct_page_unmap(d, dma, 32, DMA_TO_DEVICE, 0);

	// A device window is mapped at its own address, and checked against the mask.
	EXPECT_EQ(dma_direct_resource_map(d, 0xe0004500, 0x100, DMA_TO_DEVICE, 0), 0xe0004500u);
	d.mask = DMA_BIT_MASK(28);
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(dma_direct_resource_map(d, 0xe0004500, 0x100, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	EXPECT_TRUE(log.contains("drv offset: DMA addr 0xe0004500+256 overflow (mask fffffff, bus limit 0)."))
		<< log.joined();
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	__free_page(page);
}

TEST_F(Direct, coherent_pages_lie_within_the_coherent_reach)
{
	TestDev d("coherent");
	unsigned long in_use = ktest_pages_in_use();
	dma_addr_t handle;

	void *buf = dma_direct_alloc_coherent(d, 5000, &handle, GFP_KERNEL, 0);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(handle, (dma_addr_t)__pa(buf));
	EXPECT_EQ(memchr_inv(buf, 0, 8192), nullptr);
	EXPECT_EQ(ktest_pages_in_use(), in_use + 2);
	dma_direct_free_coherent(d, 5000, buf, handle, 0);

	// The page itself stands for a buffer without a kernel mapping.
	void *opaque = dma_direct_alloc_coherent(d, PAGE_SIZE, &handle, GFP_KERNEL, DMAA_NO_KERNEL_MAPPING);
	ASSERT_NE(opaque, nullptr);
	struct page *page = (struct page *)opaque;
	EXPECT_EQ(page_to_phys(page), handle);
	dma_direct_free_coherent(d, PAGE_SIZE, opaque, handle, DMAA_NO_KERNEL_MAPPING);

	// Pages beyond the coherent mask are given back, not handed out.
	d->coherent_dma_mask = 0x7ff;
	EXPECT_EQ(dma_direct_alloc_coherent(d, PAGE_SIZE, &handle, GFP_KERNEL, DMAA_NO_WARN), nullptr);
	EXPECT_EQ(ktest_pages_in_use(), in_use);

	// Page allocations for streaming use, freed by size.
	d->coherent_dma_mask = DMA_BIT_MASK(32);
	struct page *p = dma_direct_pages_alloc(d, 3 * PAGE_SIZE, &handle, DMA_FROM_DEVICE, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(handle, page_to_phys(p));
	EXPECT_EQ(memchr_inv(page_address(p), 0, 3 * PAGE_SIZE), nullptr);
	dma_direct_pages_free(d, 3 * PAGE_SIZE, p, handle, DMA_FROM_DEVICE);
	EXPECT_EQ(ktest_pages_in_use(), in_use);

	// A kernel address that is no coherent mapping is refused with a warning.
	void *v = vmalloc(PAGE_SIZE);
	unsigned int warnings = ktest_warning_count();
	KlogCapture log;
	dma_remap_free(v, PAGE_SIZE);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(log.contains("trying to free invalid coherent area: "));
	vfree(v);
}

TEST_F(Direct, masks_follow_the_top_of_ram)
{
	TestDev d("masks");
	// The host's RAM is 64 MiB from 0: its last page is at 0x3fff000.
	EXPECT_EQ(dma_direct_required_mask(d), 0x3ffffffULL);
	EXPECT_TRUE(dma_direct_mask_ok(d, 0xffffffffULL));
	EXPECT_TRUE(dma_direct_mask_ok(d, 0x3fff000));
	EXPECT_FALSE(dma_direct_mask_ok(d, 0x3ffefff));
	d->archdata.dma_offset = 0x40000000;
	EXPECT_EQ(dma_direct_required_mask(d), 0x7fffffffULL);

	// The largest mapping is limited only by a pool the device must use.
	TestPool tp(256, 1);
	EXPECT_EQ(dma_direct_max_size(d), (size_t)-1);
	d->bounce_pool = &tp.pool;
	EXPECT_EQ(dma_direct_max_size(d), (size_t)-1);
	d.mask = DMA_BIT_MASK(24);
	EXPECT_EQ(dma_direct_max_size(d), 262144u);
	d.mask = DMA_BIT_MASK(32);
	tp.pool.force_bounce = true;
	d.parms.min_align_mask = 0x3ff;
	EXPECT_EQ(dma_direct_max_size(d), 262144u - 2048);
}

// A 16-page private pool over page-allocator memory.
class DevPool : public Direct {
protected:
	struct page *block = nullptr;
	struct dma_dev_pool *pool = nullptr;
	void SetUp() override
	{
		block = alloc_pages(GFP_KERNEL, 4);
		ASSERT_NE(block, nullptr);
		memset(page_address(block), 0xee, 16 * PAGE_SIZE);
		pool = dma_coherent_pool_create(page_to_phys(block), 0x10000000, 16 * PAGE_SIZE, true);
		ASSERT_FALSE(IS_ERR(pool));
	}
	void TearDown() override
	{
		kfree(pool->bitmap);
		kfree(pool);
		__free_pages(block, 4);
	}
};

TEST_F(DevPool, sixteen_pages_serve_eight_four_four_and_no_more)
{
	TestDev d("pooled");
	d->dma_mem = pool;
	d->archdata.dma_offset = 0x1000;
	phys_addr_t base = page_to_phys(block);
	dma_addr_t h8, h4a, h4b, h1;
	void *v8, *v4a, *v4b, *v1;

	ASSERT_TRUE(dma_dev_pool_alloc(d, 8 * PAGE_SIZE, &h8, &v8));
	ASSERT_TRUE(dma_dev_pool_alloc(d, 4 * PAGE_SIZE, &h4a, &v4a));
	ASSERT_TRUE(dma_dev_pool_alloc(d, 3 * PAGE_SIZE, &h4b, &v4b));
	EXPECT_EQ(v8, page_address(block));
	EXPECT_EQ(v4a, (char *)page_address(block) + 8 * PAGE_SIZE);
	EXPECT_EQ(v4b, (char *)page_address(block) + 12 * PAGE_SIZE);
	// Device addresses from the frame and the device's offset.
	EXPECT_EQ(h8, base + 0x1000);
	EXPECT_EQ(h4b, base + 12 * PAGE_SIZE + 0x1000);
	EXPECT_EQ(memchr_inv(v4b, 0, 3 * PAGE_SIZE), nullptr);

	// Full: the pool answers, with nothing.
	v1 = (void *)1;
	EXPECT_TRUE(dma_dev_pool_alloc(d, 1, &h1, &v1));
	EXPECT_EQ(v1, nullptr);
	EXPECT_TRUE(dma_dev_pool_alloc(d, 17 * PAGE_SIZE, &h1, &v1));
	EXPECT_EQ(v1, nullptr);

	// Released regions serve again; addresses outside belong to someone else.
	EXPECT_TRUE(dma_dev_pool_release(d, 2, v4a));
	EXPECT_FALSE(dma_dev_pool_release(d, 0, page_address(block + 16)));
	ASSERT_TRUE(dma_dev_pool_alloc(d, PAGE_SIZE, &h1, &v1));
	EXPECT_EQ(v1, v4a);

	// Without the offset flag the pool's own device base counts.
	pool->use_dev_dma_pfn_offset = false;
	EXPECT_TRUE(dma_dev_pool_release(d, 0, v1));
	ASSERT_TRUE(dma_dev_pool_alloc(d, PAGE_SIZE, &h1, &v1));
	EXPECT_EQ(h1, 0x10000000u + 8 * PAGE_SIZE);

	TestDev plain("plain");
	EXPECT_FALSE(dma_dev_pool_alloc(plain, PAGE_SIZE, &h1, &v1));
	EXPECT_FALSE(dma_dev_pool_alloc(nullptr, PAGE_SIZE, &h1, &v1));
}

} // namespace
