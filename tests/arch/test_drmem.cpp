// Dynamic-reconfiguration memory read from the device tree: the version-1
// record list, the version-2 sets, and trees without it.
#include "drivers/of/of_test.h"
#include <zelvo/slab.h>
#include <arch/drmem.h>

using namespace oftest;

struct drmem : testing::Test {
	// The live tree points into the blob it came from.
	Blob blob;

	void use(Blob b)
	{
		blob = std::move(b);
		unflatten_live(blob);
	}

	void SetUp() override
	{
		ktest_boot();
		kfree(drmem_info.lmbs);
		drmem_info = {};
		log_capture();
	}
	void TearDown() override { reset_tree(); }

	static std::vector<std::string> table()
	{
		std::vector<std::string> v;
		for (unsigned long i = 0; i < drmem_info.n_lmbs; i++) {
			const struct drmem_lmb &l = drmem_info.lmbs[i];
			char buf[96];
			snprintf(buf, sizeof(buf), "%llx %x %u %x", (unsigned long long)l.base_addr, l.drc_index,
				      l.aa_index, l.flags);
			v.push_back(buf);
		}
		return v;
	}
	// The fixture without one of its properties.
	static Blob without(const char *prop)
	{
		return edit(load(DTB_DRMEM), [&](void *fdt) {
			fdt_delprop(fdt, fdt_path_offset(fdt, "/ibm,dynamic-reconfiguration-memory"), prop);
		});
	}
};

using Table = std::vector<std::string>;

TEST_F(drmem, a_board_without_it_has_an_empty_table)
{
	use(load(DTB_QEMU));
	EXPECT_EQ(drmem_init(), 0);
	EXPECT_TRUE(log_has("drmem: No dynamic reconfiguration memory found"));
	EXPECT_EQ(drmem_info.n_lmbs, 0ul);
}

TEST_F(drmem, version_1_records)
{
	use(load(DTB_DRMEM));
	EXPECT_EQ(drmem_init(), 0);
	EXPECT_EQ(drmem_info.lmb_size, 0x10000000ull);
	EXPECT_EQ(table(), (Table{ "0 80000000 1 8", "110000000 80000001 2 80" }));
}

TEST_F(drmem, version_2_sets_expand_to_blocks)
{
	use(without("ibm,dynamic-memory"));
	EXPECT_EQ(drmem_init(), 0);
	EXPECT_EQ(table(), (Table{ "20000000 100 5 8", "30000000 101 5 8", "40000000 102 5 8", "200000000 200 6 0" }));
}

TEST_F(drmem, a_missing_block_size_or_short_list_reads_nothing_beyond_the_property)
{
	use(without("ibm,lmb-size"));
	EXPECT_EQ(drmem_init(), 0);
	EXPECT_TRUE(log_has("drmem: Could not determine LMB size"));
	EXPECT_EQ(drmem_info.n_lmbs, 0ul);

	// A count larger than the records present: only the records present.
	use(edit(load(DTB_DRMEM), [](void *fdt) {
		int node = fdt_path_offset(fdt, "/ibm,dynamic-reconfiguration-memory");
		fdt32_t cells[7] = { cpu_to_fdt32(1000), 0, cpu_to_fdt32(0x1000), cpu_to_fdt32(7), 0, cpu_to_fdt32(3),
				     cpu_to_fdt32(1) };
		fdt_setprop(fdt, node, "ibm,dynamic-memory", cells, sizeof(cells));
	}));
	EXPECT_EQ(drmem_init(), 0);
	EXPECT_EQ(table(), (Table{ "1000 7 3 1" }));
}
