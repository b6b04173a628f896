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

// The root's cell counts size every record: each is taken from 1 to 4
// cells, and one out of range leaves the table empty without reading a
// record (a count of -4 made a record 0 cells wide, a huge one wrapped
// the block size's length).
TEST_F(drmem, cell_counts_from_1_to_4_are_taken)
{
	struct {
		u32 a, s;
		bool takes;
	} cases[] = {
		{4, 4, true}, {1, 1, true}, {5, 4, false}, {4, 5, false}, {0, 1, false}, {1, 0, false},
		{0xfffffffc, 4, false}, {4, 0x7fffffff, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.a << " " << c.s);
		kfree(drmem_info.lmbs);
		drmem_info = {};
		use(edit(load(DTB_DRMEM), [&](void *fdt) {
			fdt_setprop_u32(fdt, 0, "#address-cells", c.a);
			fdt_setprop_u32(fdt, 0, "#size-cells", c.s);
			int node = fdt_path_offset(fdt, "/ibm,dynamic-reconfiguration-memory");
			// A block size and one record laid out for the counts (for 4
			// cells where they are too large to lay out).
			u32 a = c.a <= 5 ? c.a : 4, s = c.s <= 5 ? c.s : 4;
			std::vector<fdt32_t> size(s, 0), rec(1 + a + 4, 0);
			if (s)
				size.back() = cpu_to_fdt32(0x10000000);
			rec[0] = cpu_to_fdt32(1);
			if (a)
				rec[a] = cpu_to_fdt32(0x1000);
			rec[a + 1] = cpu_to_fdt32(7);
			rec[a + 3] = cpu_to_fdt32(3);
			rec[a + 4] = cpu_to_fdt32(1);
			fdt_setprop(fdt, node, "ibm,lmb-size", size.data(), (int)(size.size() * 4));
			fdt_setprop(fdt, node, "ibm,dynamic-memory", rec.data(), (int)(rec.size() * 4));
		}));
		EXPECT_EQ(drmem_init(), 0);
		if (c.takes) {
			EXPECT_EQ(drmem_info.lmb_size, 0x10000000ull);
			EXPECT_EQ(table(), (Table{ "1000 7 3 1" }));
		} else {
			EXPECT_EQ(drmem_info.lmb_size, 0ull);
			EXPECT_EQ(drmem_info.n_lmbs, 0ul);
			EXPECT_EQ(drmem_info.lmbs, nullptr);
		}
	}
}
