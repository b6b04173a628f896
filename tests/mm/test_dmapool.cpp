// DMA pools on a device: block geometry by size, alignment and boundary,
// refused arguments, the free list, destroying with blocks out, the
// "pools" text and device-managed pools.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/internal.h"
#include "support/kwarn.h"
#include <zelvo/dmapool.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/device.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>

// The device attribute behind each device's "pools" file.
extern struct device_attribute dev_attr_pools;

// Gives each test a fresh device and one page for the attribute's output. The tests judge a pool
// mostly from outside, by the addresses it hands out and by its line in the device's "pools" text.
class dmapool : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		// The member has no initial value, so it is cleared before any field is set and before the
		// device is initialized.
		memset(&dev, 0, sizeof(dev));
		dev.init_name = "dmadev";
		dev.coherent_dma_mask = 0xffffffffULL;
		device_initialize(&dev);
		buf = (char *)__get_free_page(GFP_KERNEL);
	}
	void TearDown() override { free_page((unsigned long)buf); }

	// The length comes from the attribute's return value. An error or an empty result gives an
	// empty string, which matches no expected text, as even a device without pools prints the
	// header.
	std::string pools_text()
	{
		ssize_t n = dev_attr_pools.show(&dev, &dev_attr_pools, buf);
		return std::string(buf, n > 0 ? (size_t)n : 0);
	}
	// Whether the page holding a block is still allocated.
	static bool page_held(const void *addr) { return page_ref_count(virt_to_page(addr)) > 0; }

	struct device dev;
	char *buf = nullptr;
};

TEST_F(dmapool, blocks_per_chunk_by_size_align_and_boundary)
{
	struct geometry {
		size_t size, align, boundary;
		unsigned int block;
		unsigned int per_chunk;
		unsigned int stride;
	};
	// For the cases that fit a page, the count is 4096 over the stride: 4096 / 128 = 32, and 4096
	// / 64 = 64 where the boundary leaves 16 bytes unused after each 48-byte block.
	const geometry cases[] = {
		{1, 0, 0, 8, 512, 8},          // a free block holds its own list record
		{100, 32, 0, 128, 32, 128},    // rounded up to the alignment
		{48, 0, 64, 48, 64, 64},       // one block per 64-byte window
		{6000, 0, 0, 6000, 1, 6000},   // a chunk of the block's own size
		{4096, 4096, 8192, 4096, 1, 4096},
	};
	for (const geometry &g : cases) {
		SCOPED_TRACE(testing::Message() << "size " << g.size << " align " << g.align << " boundary " << g.boundary);
		struct dma_pool *pool = dma_pool_create("geometry", &dev, g.size, g.align, g.boundary);
		ASSERT_NE(pool, nullptr);
		std::vector<std::pair<char *, dma_addr_t>> blocks;
		for (unsigned int i = 0; i < g.per_chunk; i++) {
			dma_addr_t dma = 0;
			char *v = (char *)dma_pool_alloc(pool, GFP_KERNEL, &dma);
			ASSERT_NE(v, nullptr);
			blocks.push_back({v, dma});
		}
		// In address order from the chunk's start, the two addresses in step.
		for (unsigned int i = 0; i < g.per_chunk; i++) {
			EXPECT_EQ(blocks[i].first, blocks[0].first + i * g.stride) << i;
			EXPECT_EQ(blocks[i].second, blocks[0].second + i * g.stride) << i;
		}
		EXPECT_EQ((unsigned long)blocks[0].first % PAGE_SIZE, 0u);
		char line[128];
		std::string text = pools_text();
		// The columns are blocks in use, blocks in total, block size and chunks. The first two are
		// equal because the loop above took every block of the one chunk.
		snprintf(line, sizeof(line), "geometry         %4u %4u %4u  1\n", g.per_chunk, g.per_chunk, g.block);
		EXPECT_EQ(text, std::string("poolinfo - 0.1\n") + line);

		// The next block needs a new chunk.
		dma_addr_t dma;
		char *more = (char *)dma_pool_alloc(pool, GFP_KERNEL, &dma);
		ASSERT_NE(more, nullptr);
		EXPECT_NE(pools_text().find(" 2\n"), std::string::npos) << pools_text();
		// All blocks go back before the pool is destroyed, since a pool with blocks out would keep
		// its chunks.
		dma_pool_free(pool, more, dma);
		for (auto &b : blocks)
			dma_pool_free(pool, b.first, b.second);
		dma_pool_destroy(pool);
	}
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n");
}

TEST_F(dmapool, bad_arguments_give_no_pool)
{
	// In order: no device, size zero, a size above INT_MAX, an alignment that is no power of two,
	// a boundary that is no power of two, and a boundary of 32 that a 48-byte block cannot fit
	// within.
	struct bad {
		struct device *dev;
		size_t size, align, boundary;
	} cases[] = {
		{nullptr, 64, 0, 0},    {&dev, 0, 0, 0},   {&dev, 0x80000000u, 0, 0},
		{&dev, 64, 3, 0},       {&dev, 48, 0, 100}, {&dev, 48, 0, 32},
	};
	KlogCapture log;
	for (const bad &b : cases)
		EXPECT_EQ(dma_pool_create("bad", b.dev, b.size, b.align, b.boundary), nullptr)
			<< b.size << " " << b.align << " " << b.boundary;
	EXPECT_TRUE(log.lines().empty()) << "quietly";
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n");
	dma_pool_destroy(nullptr);
}

TEST_F(dmapool, blocks_cycle_through_one_free_list)
{
	// The name is cut to 31 characters, so the text below ends it at "one-c".
	struct dma_pool *pool = dma_pool_create("a-name-longer-than-thirty-one-characters", &dev, 64, 0, 0);
	ASSERT_NE(pool, nullptr);
	dma_addr_t da, db;
	char *a = (char *)dma_pool_alloc(pool, GFP_KERNEL, &da);
	char *b = (char *)dma_pool_alloc(pool, GFP_KERNEL, &db);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(b, a + 64) << "one chunk";
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n"
				"a-name-longer-than-thirty-one-c    2   64   64  1\n");

	// The last block freed is the next handed out, with its DMA address.
	memset(a, 0xa5, 64);
	// A free block holds its own list record, so freeing must write that over whatever the owner
	// left there.
	dma_pool_free(pool, a, da);
	dma_addr_t dc;
	EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &dc), a);
	EXPECT_EQ(dc, da);
	dma_pool_free(pool, a, da);
	// The block comes back with the old fill and the list record in it, so 64 zero bytes prove
	// that the whole block was cleared.
	unsigned char *z = (unsigned char *)dma_pool_zalloc(pool, GFP_KERNEL, &dc);
	EXPECT_EQ(z, (unsigned char *)a);
	EXPECT_EQ(std::count(z, z + 64, 0), 64) << "cleared on request";

	dma_pool_free(pool, z, dc);
	dma_pool_free(pool, b, db);
	dma_pool_destroy(pool);
	// This reads the page's reference count and not the block, so it can be asked after the memory
	// is gone.
	EXPECT_FALSE(page_held(a)) << "chunks go back with the pool";
}

TEST_F(dmapool, destroying_a_busy_pool_keeps_its_memory)
{
	struct dma_pool *first = dma_pool_create("first", &dev, 32, 0, 0);
	// Four 256-byte blocks fit in each 1024-byte window, and a page has four windows: the 16 in
	// the text below. The first pool shows no blocks, because a chunk is allocated only when a
	// block is asked for.
	struct dma_pool *second = dma_pool_create("second", &dev, 256, 0, 1024);
	ASSERT_TRUE(first && second);
	dma_addr_t dma;
	// The first block lies at the start of its chunk, so these two addresses also serve at the end
	// to free the whole chunk.
	char *block = (char *)dma_pool_alloc(second, GFP_KERNEL, &dma);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n"
				"second              1   16  256  1\n"
				"first               0    0   32  0\n")
		<< "newest first";

	KlogCapture log;
	// The pool leaves the device's list although a block is out; only the chunk stays behind, so
	// the block's owner can go on writing to it.
	dma_pool_destroy(second);
	EXPECT_TRUE(log.contains("dmadev: dma_pool_destroy second busy")) << log.joined();
	EXPECT_EQ(log.lines().at(0).level, LOGLEVEL_ERR);
	EXPECT_TRUE(page_held(block)) << "the chunk is not given back";
	memset(block, 0x5a, 256);
	EXPECT_EQ((unsigned char)block[255], 0x5a) << "still usable";
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n"
				"first               0    0   32  0\n");
	dma_pool_destroy(first);
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n");
	// The block's owner gives the leaked chunk back itself.
	dma_free_coherent(&dev, PAGE_SIZE, block, dma);
	EXPECT_FALSE(page_held(block));
}

TEST_F(dmapool, device_managed_pools_go_with_the_device)
{
	ktest_expect_warning("mm/dmapool.cpp:");
	struct dma_pool *managed = dmam_pool_create("managed", &dev, 16, 0, 0);
	struct dma_pool *early = dmam_pool_create("early", &dev, 16, 0, 0);
	ASSERT_TRUE(managed && early);
	// Destroying it early also drops the device's record of it, which is why the release at the
	// end finds one resource and not two.
	dmam_pool_destroy(early);
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n"
				"managed             0    0   16  0\n");

	struct dma_pool *plain = dma_pool_create("plain", &dev, 16, 0, 0);
	unsigned int warnings = ktest_warning_count();
	// A plain pool has no record on the device, so the call warns and leaves the pool alone, to be
	// destroyed in the ordinary way below.
	dmam_pool_destroy(plain);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "not device-managed";
	dma_pool_destroy(plain);

	EXPECT_EQ(devres_release_everything(&dev), 1);
	EXPECT_EQ(pools_text(), "poolinfo - 0.1\n");
}
