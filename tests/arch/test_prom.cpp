// The early device-tree scan on the project's board tree, placed in the
// host's RAM where a boot loader would leave it: the boot processor and
// the hardware description, the memory limit, reservations, and moving the
// tree out of harm's way. Boot memory is put back after each test; this
// program never starts the allocators.
#include <functional>

#include "drivers/of/of_test.h"

#include <zelvo/initrd.h>
#include <zelvo/pfn.h>
#include <zelvo/seq_buf.h>
#include <arch/cputable.h>
#include <arch/machdep.h>
#include <arch/mmu.h>
#include <arch/reg.h>
#include <arch/setup.h>

unsigned long host_ram_setup(unsigned long bytes);

using namespace oftest;

namespace {

// Inside the host's 64 MiB of RAM and the entry mapping's first 64 MiB.
constexpr phys_addr_t tree_phys = 0x2000000;

bool has_range(const memblock_ranges &r, u32 base, u32 size)
{
	for (auto &p : ranges_of(r))
		if (p.first <= base && base + size <= p.first + p.second)
			return true;
	return false;
}

struct Prom : ::testing::Test {
	MemblockSnapshot snapshot;
	void *placed = nullptr;

	static void SetUpTestSuite() { host_ram_setup(64UL << 20); }

	void SetUp() override
	{
		mem_limit_bytes = 0;
		first_block_size = 0;
		memstart_addr = 0xffffffff;
		boot_cpuid = -1;
		initrd_virt_start = initrd_virt_end = 0;
		seq_buf_clear(&hw_description);
		// The entry code identified the real processor, caches already on.
		host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
		host_sprs[SPRN_PVR] = 0x80210022;
		if (cur_cpu_spec)
			*cur_cpu_spec = {};
		identify_cpu_spec(0, 0x80210022);
	}
	void TearDown() override
	{
		mem_limit_bytes = 0;
		initrd_virt_start = initrd_virt_end = 0;
		fdt_boot_blob = nullptr;
	}

	// The board tree with edits, copied to tree_phys and scanned there.
	void scan(const std::function<void(void *)> &fn = nullptr)
	{
		Blob b = edit(load(DTB_QEMU), [&](void *fdt) {
			if (fn)
				fn(fdt);
		});
		placed = __va(tree_phys);
		memcpy(placed, b.data(), b.len);
		early_devtree_scan(placed);
	}
	static int cpu0(void *fdt) { return fdt_path_offset(fdt, "/cpus/cpu@0"); }
};

TEST_F(Prom, boot_processor_memory_and_hardware_description)
{
	scan();
	EXPECT_EQ(boot_cpuid, 0);
	EXPECT_EQ(std::string(hw_description_text()), "QEMU MPC8544DS (Zelvo board tree) e500v2 0x80210022 ");
	EXPECT_EQ(memstart_addr, 0ul);
	EXPECT_EQ(first_block_size, 0x10000000ull);
	EXPECT_EQ(memblock_memory_total(), 0x10000000u);
	EXPECT_EQ(initial_fdt, placed) << "safe where it is";
	EXPECT_EQ(fdt_boot_blob, placed);
	EXPECT_TRUE(has_range(memblock.reserved, 0, 0x1100000)) << "the image";
	EXPECT_TRUE(has_range(memblock.reserved, tree_phys, fdt_totalsize(placed))) << "the tree";
}

TEST_F(Prom, logical_processor_version)
{
	struct {
		u32 version;
		const char *name;
		const char *description;
	} cases[] = {
		// The generic row, with the counters the real version found.
		{0x0f000004, "(generic E500 PPC)", "QEMU MPC8544DS (Zelvo board tree) (generic E500 PPC) 0x80210022 0xf000004 "},
		// Not a logical version: ignored.
		{0x80200010, "e500v2", "QEMU MPC8544DS (Zelvo board tree) e500v2 0x80210022 "},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.version);
		MemblockSnapshot each;
		SetUp();
		scan([&](void *fdt) { fdt_setprop_u32(fdt, cpu0(fdt), "cpu-version", c.version); });
		EXPECT_STREQ(cur_cpu_spec->cpu_name, c.name);
		EXPECT_EQ(cur_cpu_spec->num_pmcs, 4u);
		EXPECT_STREQ(base_platform_name, "ppc8548");
		EXPECT_EQ(std::string(hw_description_text()), c.description);
	}
}

TEST_F(Prom, pa_features_set_and_clear_the_processors_features)
{
	// Sub-vector of type 1 first, then the type-0 one: byte 0 with the
	// MMU bit (0x80) but not the floating-point bit (0x40).
	// Bytes beyond the vector's length leave their features alone.
	const unsigned char vec[] = {1, 1, 0xff, 2, 0, 0x80, 0x00};
	cur_cpu_spec->cpu_user_features = 0x08000000 | 0x00000002;
	cur_cpu_spec->mmu_features |= 0x20000000;
	scan([&](void *fdt) { fdt_setprop(fdt, cpu0(fdt), "ibm,pa-features", vec, sizeof(vec)); });
	EXPECT_EQ(cur_cpu_spec->cpu_user_features, 0x04000000u | 0x00000002u);
	EXPECT_FALSE(cur_cpu_spec->mmu_features & 0x20000000);
	EXPECT_EQ(cur_cpu_spec->cpu_features, 0x10010008ul) << "byte 0 bit 6 is clear";
}

TEST_F(Prom, memory_limit_shrinks_the_first_block_and_may_move_the_tree)
{
	// A limit from the tree below where the tree lies.
	scan([](void *fdt) { fdt_setprop_u32(fdt, 0, "zelvo,memory-limit", 0x1800000); });
	EXPECT_EQ(first_block_size, 0x1800000ull);
	EXPECT_EQ(memblock_memory_total(), 0x1800000u);
	ASSERT_NE(initial_fdt, placed) << "the tree ended above the limit";
	EXPECT_LT(__pa(initial_fdt) + fdt_totalsize(initial_fdt), 0x1800000ul);
	EXPECT_EQ(fdt_boot_blob, initial_fdt);
	EXPECT_EQ(memcmp(initial_fdt, placed, fdt_totalsize(placed)), 0);
}

TEST_F(Prom, mem_switch_limits_memory)
{
	char size[] = "64M";
	ASSERT_EQ(early_parse_mem(size), 0);
	scan();
	EXPECT_EQ(first_block_size, 64ull << 20);
	EXPECT_EQ(memblock_memory_total(), 64u << 20);
	EXPECT_EQ(initial_fdt, placed);
}

TEST_F(Prom, ram_disk_over_the_tree_moves_it)
{
	scan([](void *fdt) {
		int chosen = fdt_path_offset(fdt, "/chosen");
		fdt_setprop_u32(fdt, chosen, "zelvo,initrd-start", tree_phys - 0x10000);
		fdt_setprop_u32(fdt, chosen, "zelvo,initrd-end", tree_phys + 0x100);
	});
	ASSERT_NE(initial_fdt, placed);
	unsigned long at = __pa(initial_fdt);
	EXPECT_EQ(at % 4096, 0ul);
	EXPECT_TRUE(at + fdt_totalsize(initial_fdt) <= tree_phys - 0x10000 || at >= tree_phys + 0x1000);
	EXPECT_TRUE(has_range(memblock.reserved, at, fdt_totalsize(initial_fdt)));
	EXPECT_TRUE(has_range(memblock.reserved, tree_phys - 0x10000, 0x11000)) << "the RAM disk, in whole pages";
}

TEST_F(Prom, reserved_ranges_and_an_old_style_reservation_map)
{
	scan([](void *fdt) {
		const fdt64_t ranges[] = {cpu_to_fdt64(0x3000000), cpu_to_fdt64(0x8000), cpu_to_fdt64(0x3100000),
					  cpu_to_fdt64(0)};
		fdt_setprop(fdt, 0, "reserved-ranges", ranges, sizeof(ranges));
		// Two 32-bit pairs written where 64-bit pairs belong.
		fdt_add_mem_rsv(fdt, 0x0320000000010000ull, 0x0330000000020000ull);
	});
	EXPECT_TRUE(has_range(memblock.reserved, 0x3000000, 0x8000));
	EXPECT_FALSE(memblock_range_is_reserved(0x3100000, 0x1000)) << "a range of size 0";
	EXPECT_TRUE(has_range(memblock.reserved, 0x3200000, 0x10000));
	EXPECT_TRUE(has_range(memblock.reserved, 0x3300000, 0x20000));
}

} // namespace
