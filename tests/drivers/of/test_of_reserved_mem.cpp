// Reserved regions set up by their "compatible" at start-up and attached to
// the devices that name them in "memory-region".
#include "of_test.h"

#include <zelvo/device.h>
#include <zelvo/dma-coherent.h>
#include <zelvo/mm.h>
#include <zelvo/of_reserved_mem.h>
#include <zelvo/slab.h>

using namespace oftest;

namespace {

class OfReservedMem : public ::testing::Test {
protected:
	Blob blob = load(DTB_RMEM);
	MemblockSnapshot *mb = nullptr;
	struct device_driver drv = {};
	struct device a = {}, b = {};
	void SetUp() override
	{
		ktest_boot();
		mb = new MemblockSnapshot;
		log_capture();
		reserved_mem_count = 0;
		ASSERT_TRUE(fdt_early_scan(blob.data(), 0));
		early_init_fdt_scan_reserved_mem();
		ASSERT_NE(unflatten_live(blob), nullptr);
		drv.name = "dmatest";
		a.init_name = "dma-a";
		a.driver = &drv;
		b.init_name = "dma-b";
		b.driver = &drv;
	}
	void TearDown() override
	{
		of_reserved_mem_device_release(&a);
		of_reserved_mem_device_release(&b);
		// Pools live as long as their region; these regions end with the test.
		for (int i = 0; i < reserved_mem_count; i++) {
			auto *pool = (struct dma_dev_pool *)reserved_mem[i].priv;
			if (pool) {
				kfree(pool->bitmap);
				kfree(pool);
			}
			reserved_mem[i] = {};
		}
		reserved_mem_count = 0;
		fdt_boot_blob = nullptr;
		reset_tree();
		delete mb;
	}
	static struct device_node *path(const char *p) { return of_find_node_by_path(p); }
	static const struct reserved_mem *rmem_named(const char *name)
	{
		for (int i = 0; i < reserved_mem_count; i++)
			if (!strcmp(reserved_mem[i].name, name))
				return &reserved_mem[i];
		return nullptr;
	}
};

TEST_F(OfReservedMem, shared_dma_pool_regions_are_set_up_at_start_up)
{
	const struct reserved_mem *pool = rmem_named("pool@1000000");
	ASSERT_NE(pool, nullptr);
	ASSERT_NE(pool->ops, nullptr);
	EXPECT_NE(pool->phandle, 0u);
	EXPECT_TRUE(log_has("OF: reserved mem: initialized node pool@1000000, compatible id shared-dma-pool\n"));
	EXPECT_TRUE(log_has("Reserved memory: created DMA memory pool at " + pa_text(0x1000000) + ", size 1 MiB\n"));
	EXPECT_TRUE(memblock_range_is_reserved(0x1000000, 0x100000));

	// Reusable memory cannot be a pool: refused, and given back.
	const struct reserved_mem *lent = rmem_named("lent@1200000");
	ASSERT_NE(lent, nullptr);
	EXPECT_EQ(lent->ops, nullptr);
	EXPECT_TRUE(log_has("OF: reserved mem: node lent@1200000 compatible matching fail\n"));
	EXPECT_FALSE(memblock_range_is_reserved(0x1200000, 0x100000));

	// Without a compatible a region is only reserved.
	const struct reserved_mem *plain = rmem_named("plain@1500000");
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(plain->ops, nullptr);
	EXPECT_TRUE(memblock_range_is_reserved(0x1500000, 0x1000));
	EXPECT_EQ(rmem_named("off@1400000"), nullptr);
}

TEST_F(OfReservedMem, devices_attach_to_their_regions_and_release_them)
{
	struct device_node *na = path("/dma-a"), *nb = path("/dma-b");

	ASSERT_EQ(of_reserved_mem_device_init_by_idx(&a, na, 0), 0);
	ASSERT_NE(a.dma_mem, nullptr);
	EXPECT_EQ(a.dma_mem->virt_base, __va(0x1000000));
	EXPECT_EQ(a.dma_mem->device_base, 0x1000000u);
	EXPECT_EQ(a.dma_mem->pfn_base, 0x1000000ul >> PAGE_SHIFT);
	EXPECT_EQ(a.dma_mem->size, 256);
	EXPECT_TRUE(a.dma_mem->use_dev_dma_pfn_offset);
	EXPECT_TRUE(log_has("dmatest dma-a: assigned reserved memory node pool@1000000\n")) << log_text();

	// The pool is made once and shared by the region's devices.
	ASSERT_EQ(of_reserved_mem_device_init_by_idx(&b, nb, 0), 0);
	EXPECT_EQ(b.dma_mem, a.dma_mem);
	EXPECT_EQ(rmem_named("pool@1000000")->priv, a.dma_mem);

	// A disabled region: nothing to do. A region without operations, a name
	// or index that names none, and no device: errors.
	log_capture();
	struct dma_dev_pool *pool = a.dma_mem;
	EXPECT_EQ(of_reserved_mem_device_init_by_name(&a, na, "off"), 0);
	EXPECT_EQ(of_reserved_mem_device_init_by_name(&a, na, "plain"), -EINVAL);
	EXPECT_EQ(of_reserved_mem_device_init_by_name(&a, na, "none"), -ENODEV);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&a, na, 3), -ENODEV);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(nullptr, na, 0), -EINVAL);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&a, nullptr, 0), -EINVAL);
	EXPECT_EQ(a.dma_mem, pool);
	EXPECT_FALSE(log_has("assigned"));

	// Release runs each region's release for that device only.
	of_reserved_mem_device_release(&a);
	EXPECT_EQ(a.dma_mem, nullptr);
	EXPECT_EQ(b.dma_mem, pool);
	of_reserved_mem_device_release(&b);
	EXPECT_EQ(b.dma_mem, nullptr);

	// Attached again after release: the same pool.
	ASSERT_EQ(of_reserved_mem_device_init_by_name(&a, na, "pool"), 0);
	EXPECT_EQ(a.dma_mem, pool);
}

TEST_F(OfReservedMem, pool_creation_failures)
{
	// No size, or memory outside the linear map: nothing to map.
	EXPECT_EQ(PTR_ERR(dma_coherent_pool_create(0x1000000, 0x1000000, 0, true)), -EINVAL);
	EXPECT_EQ(PTR_ERR(dma_coherent_pool_create(0x30000000, 0x30000000, 0x1000, true)), -EINVAL);
	{
		ScopedAllocFailure fail = ScopedAllocFailure::nth(2);
		EXPECT_EQ(PTR_ERR(dma_coherent_pool_create(0x1000000, 0x1000000, 0x2000, true)), -ENOMEM);
	}
	EXPECT_TRUE(log_has("Reserved memory: failed to init DMA memory pool at " + pa_text(0x1000000) + ", size 0 MiB\n"));
}

} // namespace
