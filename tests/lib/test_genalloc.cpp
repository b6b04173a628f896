#include "drivers/of/of_test.h"
#include "../../mm/slab.h"
#include "support/kwarn.h"

#include <zelvo/genalloc.h>
#include <zelvo/gfp.h>
#include <zelvo/string.h>
#include <zelvo/bitmap.h>
#include <zelvo/device.h>
#include <zelvo/platform_device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

struct GenAlloc : ::testing::Test {
	void SetUp() override
	{
		ktest_boot();
		platform_core_init();
	}
};

// A pool of 32-byte units over one chunk of 4 KiB at a made-up address.
struct Pool {
	struct gen_pool *pool;
	explicit Pool(int order = 5) { pool = gen_pool_create(order, NUMA_NO_NODE); }
	~Pool()
	{
		if (pool)
			gen_pool_destroy(pool);
	}
};

const unsigned long base = 0x10000;

unsigned int fit_calls;
unsigned long counting_fit(unsigned long *map, unsigned long size, unsigned long start,
			   unsigned int nr, void *data, struct gen_pool *pool, unsigned long addr)
{
	fit_calls++;
	return gen_pool_first_fit(map, size, start, nr, data, pool, addr);
}

} // namespace

TEST_F(GenAlloc, units_owner_and_free_bytes)
{
	Pool p;
	int owner_tag;
	void *owner = &owner_tag;
	ASSERT_EQ(gen_pool_add_owner(p.pool, base, 0x80000000, 0x1000, NUMA_NO_NODE, &owner_tag), 0);
	EXPECT_EQ(gen_pool_size(p.pool), 0x1000u);
	EXPECT_EQ(gen_pool_avail(p.pool), 0x1000u);

	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 0, gen_pool_first_fit, nullptr, &owner), 0u);
	EXPECT_EQ(owner, nullptr) << "the owner is cleared first";

	unsigned long a = gen_pool_alloc_algo_owner(p.pool, 1, gen_pool_first_fit, nullptr, &owner);
	EXPECT_EQ(a, base);
	EXPECT_EQ(owner, &owner_tag);
	EXPECT_EQ(gen_pool_avail(p.pool), 0x1000u - 32) << "one byte takes a 32-byte unit";
	unsigned long b = gen_pool_alloc_algo_owner(p.pool, 33, gen_pool_first_fit, nullptr, nullptr);
	EXPECT_EQ(b, base + 32);
	EXPECT_EQ(gen_pool_avail(p.pool), 0x1000u - 96);

	owner = nullptr;
	gen_pool_free_owner(p.pool, a, 1, &owner);
	EXPECT_EQ(owner, &owner_tag);
	gen_pool_free_owner(p.pool, b, 33, nullptr);
	EXPECT_EQ(gen_pool_avail(p.pool), 0x1000u);

	// The whole chunk, then nothing more.
	unsigned long all = gen_pool_alloc_algo_owner(p.pool, 0x1000, gen_pool_first_fit, nullptr, nullptr);
	EXPECT_EQ(all, base);
	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 1, gen_pool_first_fit, nullptr, nullptr), 0u);
	gen_pool_free_owner(p.pool, all, 0x1000, nullptr);
}

TEST_F(GenAlloc, chunks_addresses_and_lookups)
{
	Pool p;
	ASSERT_EQ(gen_pool_add_owner(p.pool, base, 0x80000000, 0x1000, NUMA_NO_NODE, nullptr), 0);
	ASSERT_EQ(gen_pool_add_owner(p.pool, 0x40000, 0x90000000, 0x200, NUMA_NO_NODE, nullptr), 0);
	EXPECT_EQ(gen_pool_size(p.pool), 0x1200u);
	EXPECT_EQ(gen_pool_virt_to_phys(p.pool, base + 0x123), 0x80000123u);
	EXPECT_EQ(gen_pool_virt_to_phys(p.pool, 0x401ff), 0x900001ffu);
	EXPECT_EQ(gen_pool_virt_to_phys(p.pool, 0x40200), (phys_addr_t)-1);
	EXPECT_EQ(gen_pool_virt_to_phys(p.pool, base - 1), (phys_addr_t)-1);
	EXPECT_TRUE(gen_pool_has_addr(p.pool, base, 0x1000));
	EXPECT_FALSE(gen_pool_has_addr(p.pool, base + 0xfff, 2));
	EXPECT_FALSE(gen_pool_has_addr(p.pool, 0x30000, 1));

	int chunks = 0;
	gen_pool_for_each_chunk(
		p.pool, [](struct gen_pool *, struct gen_pool_region *, void *data) { ++*(int *)data; },
		&chunks);
	EXPECT_EQ(chunks, 2);

	// New chunks come first; a chunk without enough free bytes is skipped
	// without asking the fit function.
	unsigned long a = gen_pool_alloc_algo_owner(p.pool, 0x100, gen_pool_first_fit, nullptr, nullptr);
	EXPECT_EQ(a, 0x40000u);
	fit_calls = 0;
	unsigned long b = gen_pool_alloc_algo_owner(p.pool, 0x800, counting_fit, nullptr, nullptr);
	EXPECT_EQ(b, base);
	EXPECT_EQ(fit_calls, 1u);
	fit_calls = 0;
	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 0x900, counting_fit, nullptr, nullptr), 0u);
	EXPECT_EQ(fit_calls, 0u) << "no chunk has the free bytes: the fit is not asked";
	gen_pool_free_owner(p.pool, a, 0x100, nullptr);
	gen_pool_free_owner(p.pool, b, 0x800, nullptr);
}

TEST_F(GenAlloc, fit_functions)
{
	ktest_expect_warning("lib/genalloc.cpp:");
	Pool p;
	ASSERT_EQ(gen_pool_add_owner(p.pool, base + 0x20, 0, 0x1000, NUMA_NO_NODE, nullptr), 0);
	const unsigned long start = base + 0x20;

	// Aligned: the address, not the bit, is aligned, so the chunk's offset counts.
	struct gen_pool_align_data align = {0x100};
	unsigned long a = gen_pool_alloc_algo_owner(p.pool, 32, gen_pool_first_fit_align, &align, nullptr);
	EXPECT_EQ(a, base + 0x100);
	gen_pool_free_owner(p.pool, a, 32, nullptr);

	// Order-aligned: 3 units align to 4.
	unsigned long one = gen_pool_alloc_algo_owner(p.pool, 32, gen_pool_first_fit, nullptr, nullptr);
	unsigned long three =
		gen_pool_alloc_algo_owner(p.pool, 96, gen_pool_first_fit_order_align, nullptr, nullptr);
	EXPECT_EQ(one, start);
	EXPECT_EQ(three, start + 4 * 32);
	gen_pool_free_owner(p.pool, three, 96, nullptr);

	// Fixed: only that offset; taken gives nothing; an unaligned offset warns.
	struct gen_pool_fixed_data fixed = {0x40};
	unsigned long f = gen_pool_alloc_algo_owner(p.pool, 64, gen_pool_fixed_alloc, &fixed, nullptr);
	EXPECT_EQ(f, start + 0x40);
	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 32, gen_pool_fixed_alloc, &fixed, nullptr), 0u);
	fixed.offset = 0;
	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 32, gen_pool_fixed_alloc, &fixed, nullptr), 0u)
		<< "offset 0 is the allocated first unit";
	fixed.offset = 0x50;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 32, gen_pool_fixed_alloc, &fixed, nullptr), 0u);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	gen_pool_alloc_algo_owner(p.pool, 32, gen_pool_fixed_alloc, &fixed, nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "reported every time";
	gen_pool_free_owner(p.pool, f, 64, nullptr);
	gen_pool_free_owner(p.pool, one, 32, nullptr);

	// Best fit: a free run of exactly two units wins over an earlier longer one.
	std::vector<unsigned long> units;
	for (int i = 0; i < 12; i++)
		units.push_back(gen_pool_alloc_algo_owner(p.pool, 32, gen_pool_first_fit, nullptr, nullptr));
	for (int i : {1, 2, 3, 4, 7, 8}) // free runs 1-4 and 7-8
		gen_pool_free_owner(p.pool, units[i], 32, nullptr);
	unsigned long best = gen_pool_alloc_algo_owner(p.pool, 64, gen_pool_best_fit, nullptr, nullptr);
	EXPECT_EQ(best, units[7]);
	unsigned long first = gen_pool_alloc_algo_owner(p.pool, 64, gen_pool_first_fit, nullptr, nullptr);
	EXPECT_EQ(first, units[1]);
	for (int i : {0, 5, 6, 9, 10, 11})
		gen_pool_free_owner(p.pool, units[i], 32, nullptr);
	gen_pool_free_owner(p.pool, best, 64, nullptr);
	gen_pool_free_owner(p.pool, first, 64, nullptr);
	EXPECT_EQ(gen_pool_avail(p.pool), 0x1000u);
}

TEST_F(GenAlloc, destroying_a_pool_in_use_is_a_bug)
{
	ktest_expect_warning("lib/genalloc.cpp:");
	struct gen_pool *pool = gen_pool_create(5, NUMA_NO_NODE);
	ASSERT_EQ(gen_pool_add_owner(pool, base, 0, 0x100, NUMA_NO_NODE, nullptr), 0);
	unsigned long a = gen_pool_alloc_algo_owner(pool, 32, gen_pool_first_fit, nullptr, nullptr);
	ASSERT_NE(a, 0u);
	EXPECT_TRUE(ktest_catch_panic([&] { gen_pool_free_owner(pool, 0x20000, 32, nullptr); }))
		<< "an address in no chunk";
	EXPECT_TRUE(ktest_catch_panic([&] { gen_pool_free_owner(pool, a + 32, 32, nullptr); }))
		<< "units that are not allocated";
	gen_pool_free_owner(pool, a, 32, nullptr);
	gen_pool_destroy(pool);
}

TEST_F(GenAlloc, dma_forms)
{
	static u8 memory[1024];
	Pool p(4);
	ASSERT_EQ(gen_pool_add_owner(p.pool, (unsigned long)memory, 0x20000000, sizeof(memory),
				     NUMA_NO_NODE, nullptr),
		  0);
	memset(memory, 0xee, sizeof(memory));
	dma_addr_t dma = 0;
	void *a = gen_pool_dma_alloc(p.pool, 16, &dma);
	EXPECT_EQ(a, memory);
	EXPECT_EQ(dma, 0x20000000u);
	void *z = gen_pool_dma_zalloc(p.pool, 40, &dma);
	EXPECT_EQ(z, memory + 16);
	EXPECT_EQ(dma, 0x20000010u);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(((u8 *)z)[i], 0) << i;
	EXPECT_EQ(memory[56], 0xee);
	void *al = gen_pool_dma_zalloc_align(p.pool, 16, nullptr, 256);
	EXPECT_EQ((unsigned long)al % 256, 0u) << "the address itself is aligned";
	EXPECT_EQ(gen_pool_dma_alloc(nullptr, 16, &dma), nullptr);
	EXPECT_EQ(gen_pool_dma_alloc_algo(p.pool, 4096, &dma, gen_pool_first_fit, nullptr), nullptr);
	gen_pool_free_owner(p.pool, (unsigned long)a, 16, nullptr);
	gen_pool_free_owner(p.pool, (unsigned long)z, 40, nullptr);
	gen_pool_free_owner(p.pool, (unsigned long)al, 16, nullptr);
}

// Live slab objects but the virtual allocator's area records: a chunk's
// area is purged lazily after its free, and the free space's records
// split and merge with the history of the program.
unsigned long live_objects()
{
	unsigned long n = ktest_slab_live_objects();
	struct kmem_cache *c;
	list_for_each_entry(c, &slab_cache_list, list)
		if (!strcmp(c->name, "vmap_area"))
			n -= ktest_slab_cache_objects(c);
	return n;
}

TEST_F(GenAlloc, device_managed_pools)
{
	unsigned long live = live_objects();
	struct device dev = {};
	device_initialize(&dev);

	struct gen_pool *unnamed = devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(unnamed));
	struct gen_pool *named = devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, "sram");
	ASSERT_FALSE(IS_ERR_OR_NULL(named));
	EXPECT_EQ(PTR_ERR(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, "sram")), -EINVAL);
	EXPECT_EQ(PTR_ERR(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, nullptr)), -EINVAL);
	EXPECT_EQ(gen_pool_get(&dev, nullptr), unnamed);
	EXPECT_EQ(gen_pool_get(&dev, "sram"), named);
	EXPECT_EQ(gen_pool_get(&dev, "other"), nullptr);

	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(PTR_ERR(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, "x")), -ENOMEM);
	}
	ASSERT_EQ(gen_pool_add_owner(named, base, 0, 0x100, NUMA_NO_NODE, nullptr), 0);
	EXPECT_EQ(devres_release_everything(&dev), 2);
	EXPECT_EQ(gen_pool_get(&dev, "sram"), nullptr);
	EXPECT_EQ(live_objects(), live) << "pools, names and records are freed";
}

TEST_F(GenAlloc, pools_found_through_the_device_tree)
{
	oftest::Blob blob = oftest::load(DTB_GENALLOC);
	ASSERT_NE(oftest::unflatten_live(blob), nullptr);
	struct device_node *sram = of_find_node_by_path("/sram@f0000000");
	struct device_node *soc = of_find_node_by_path("/soc");
	struct device_node *consumer = of_find_node_by_path("/consumer");
	ASSERT_TRUE(sram && soc && consumer);

	struct platform_device sram_dev = {}, soc_dev = {};
	sram_dev.name = "sram";
	sram_dev.dev.of_node = sram;
	soc_dev.name = "soc";
	soc_dev.dev.of_node = soc;
	ASSERT_EQ(platform_device_register(&sram_dev), 0);
	ASSERT_EQ(platform_device_register(&soc_dev), 0);
	EXPECT_EQ(of_find_device_by_node(soc), &soc_dev);

	struct gen_pool *own = devm_gen_pool_create(&sram_dev.dev, 5, NUMA_NO_NODE, nullptr);
	struct gen_pool *muram = devm_gen_pool_create(&soc_dev.dev, 5, NUMA_NO_NODE, "muram");
	struct gen_pool *data = devm_gen_pool_create(&soc_dev.dev, 5, NUMA_NO_NODE, "data@20000");
	EXPECT_EQ(of_gen_pool_get(consumer, "pools", 0), own);
	EXPECT_EQ(of_gen_pool_get(consumer, "pools", 1), muram) << "by the node's label";
	EXPECT_EQ(of_gen_pool_get(consumer, "pools", 2), data) << "by the node's name";
	EXPECT_EQ(of_gen_pool_get(consumer, "pools", 3), nullptr);
	EXPECT_EQ(of_gen_pool_get(consumer, "missing", 0), nullptr);

	platform_device_unregister(&sram_dev);
	platform_device_unregister(&soc_dev);
	EXPECT_EQ(of_find_device_by_node(soc), nullptr);
	EXPECT_EQ(of_gen_pool_get(consumer, "pools", 1), nullptr);
	oftest::reset_tree();
}
