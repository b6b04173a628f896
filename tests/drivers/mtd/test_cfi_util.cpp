// The CFI command helpers on recorded bus traffic: commands and addresses
// for each bus layout and byte order, merged status, the query-mode exit
// of the parts that need a second reset, the block walk over regions and
// chips, and when a delay sleeps.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"

#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/map.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/errno.h>

namespace {

// A map that records its writes and reads back nothing.
struct recording_map {
	struct map_info map = {};
	std::vector<std::pair<unsigned long, u32>> writes;

	explicit recording_map(int bankwidth, int swap = 0)
	{
		map.name = "rec";
		map.size = 1u << 20;
		map.bankwidth = bankwidth;
		map.swap = swap;
		map.read = [](struct map_info *, unsigned long) { return bus_word{0}; };
		map.write = [](struct map_info *m, struct bus_word w, unsigned long ofs) {
			((recording_map *)m->map_priv_2)->writes.push_back({ofs, w.x});
		};
		map.map_priv_2 = (u32)(uintptr_t)this;
	}
};

struct cfi_private layout(int interleave, int device_type)
{
	struct cfi_private c = {};
	c.interleave = interleave;
	c.device_type = device_type;
	return c;
}

TEST(cfi_util, commands_and_addresses_fit_the_bus_layout)
{
	struct {
		int bankwidth, interleave, device_type, swap;
		u32 cmd, word;
		u32 addr, bus_addr;
	} cases[] = {
		{2, 2, 1, 0, 0x98, 0x9898, 0x55, 0xaa},     // two x8 on 16 bits
		{2, 1, 2, 0, 0x98, 0x0098, 0x55, 0xaa},     // one x16
		{2, 1, 2, 2, 0x98, 0x9800, 0x55, 0xaa},     // one x16, little-endian
		{4, 2, 2, 0, 0x98, 0x00980098, 0x55, 0x154}, // two x16 on 32 bits
		{1, 1, 1, 0, 0x98, 0x98, 0x555, 0x555},
		{1, 1, 2, 0, 0x55, 0x55, 0x2aa, 0x555},     // x16 in x8 mode: the extra line carries the last bit
		{1, 1, 2, 0, 0x55, 0x55, 0x555, 0xaaa},     // ... only for the alternating address
		{2, 1, 4, 0, 0x55, 0x55, 0x2aa, 0xaaa},     // x32 in x16 mode
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bankwidth << " " << c.interleave << "x" << c.device_type << " swap "
						<< c.swap << " addr " << std::hex << c.addr);
		recording_map r(c.bankwidth, c.swap);
		struct cfi_private cfi = layout(c.interleave, c.device_type);
		EXPECT_EQ(cfi_build_cmd(c.cmd, &r.map, &cfi).x, c.word);
		EXPECT_EQ(cfi_build_cmd_addr(c.addr, &r.map, &cfi), c.bus_addr);
		EXPECT_EQ(cfi_send_gen_cmd((u8)c.cmd, c.addr, 0x100, &r.map, &cfi, 0, nullptr), c.bus_addr);
		ASSERT_EQ(r.writes.size(), 1u);
		EXPECT_EQ(r.writes[0].first, 0x100 + c.bus_addr);
	}
}

TEST(cfi_util, status_of_interleaved_chips_is_merged_into_one_byte)
{
	struct {
		int bankwidth, interleave, device_type, swap;
		u32 value;
		unsigned long status;
	} cases[] = {
		{2, 2, 1, 0, 0x0080, 0x0080},
		{2, 2, 1, 0, 0x8000, 0x8080}, // the upper chip folded into the low byte
		{2, 1, 2, 0, 0x0080, 0x0080},
		{2, 1, 2, 2, 0x8000, 0x0080}, // little-endian chip data
		{4, 2, 2, 0, 0x00800000, 0x0080},
		{4, 2, 2, 0, 0x00000010, 0x00000010},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.value);
		recording_map r(c.bankwidth, c.swap);
		struct cfi_private cfi = layout(c.interleave, c.device_type);
		EXPECT_EQ(cfi_merge_status({c.value}, &r.map, &cfi), c.status);
	}
}

TEST(cfi_util, query_mode_exit_resets_twice_only_where_needed)
{
	struct {
		int mfr, id;
		size_t resets;
	} cases[] = {{0x0020, 0x007e, 3}, {0x0020, 0x227e, 3}, {0x0020, 0x007f, 2}, {0x0089, 0x007e, 2}};
	for (const auto &c : cases) {
		recording_map r(2);
		struct cfi_private cfi = layout(1, 2);
		cfi.mfr = c.mfr;
		cfi.id = c.id;
		cfi_qry_mode_off(0, &r.map, &cfi);
		ASSERT_EQ(r.writes.size(), c.resets) << std::hex << c.mfr << " " << c.id;
		EXPECT_EQ(r.writes[0].second, 0xf0u);
		EXPECT_EQ(r.writes[1].second, 0xffu);
		if (c.resets == 3)
			EXPECT_EQ(r.writes[2].second, 0xf0u);
	}
}

TEST(cfi_util, fixups_run_every_matching_entry_in_order)
{
	static std::vector<int> ran;
	static const struct cfi_fixup_entry table[] = {
		{0x0089, CFI_ID_ANY, [](struct mtd_info *) { ran.push_back(1); }},
		{0x0001, CFI_ID_ANY, [](struct mtd_info *) { ran.push_back(2); }},
		{CFI_MFR_ANY, 0x0018, [](struct mtd_info *) { ran.push_back(3); }},
		{0x0089, 0x0019, [](struct mtd_info *) { ran.push_back(4); }},
		{CFI_MFR_ANY, CFI_ID_ANY, [](struct mtd_info *) { ran.push_back(5); }},
		{0, 0, nullptr},
	};
	recording_map r(2);
	struct cfi_private cfi = layout(1, 2);
	cfi.mfr = 0x0089;
	cfi.id = 0x0018;
	r.map.fldrv_priv = &cfi;
	struct mtd_info mtd = {};
	mtd.priv = &r.map;
	cfi_fixup(&mtd, table);
	EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));
}

// Two chip sets of 1 MiB, each: 4 blocks of 64 KiB, then 15 of 64 KiB... as two regions.
struct frob_fixture {
	recording_map r{2};
	struct cfi_private *cfi;
	struct mtd_erase_region_info regions[4] = {};
	struct mtd_info mtd = {};
	std::vector<std::tuple<int, unsigned long, int>> calls;
	int fail_at_call = -1;

	frob_fixture()
	{
		cfi = (struct cfi_private *)calloc(1, cfi_private_size(2));
		cfi->numchips = 2;
		cfi->chipshift = 20;
		cfi->chips[1].start = 1u << 20;
		r.map.fldrv_priv = cfi;
		// Per chip: 8 blocks of 8 KiB, then 15 blocks of 64 KiB.
		for (int j = 0; j < 2; j++) {
			regions[2 * j] = {(u64)j << 20, 0x2000, 8, nullptr};
			regions[2 * j + 1] = {((u64)j << 20) + 0x10000, 0x10000, 15, nullptr};
		}
		mtd.numeraseregions = 4;
		mtd.eraseregions = regions;
		mtd.priv = &r.map;
	}
	~frob_fixture() { free(cfi); }

	static int record(struct map_info *map, struct flash_chip *chip, unsigned long adr, int len, void *thunk)
	{
		auto *f = (frob_fixture *)thunk;
		f->calls.push_back({(int)(chip - f->cfi->chips), adr, len});
		return (int)f->calls.size() - 1 == f->fail_at_call ? -EIO : 0;
	}
	int run(loff_t ofs, size_t len) { return cfi_varsize_frob(&mtd, record, ofs, len, this); }
};

TEST(cfi_util, block_walk_refuses_ranges_off_block_boundaries_before_touching_a_chip)
{
	struct {
		loff_t ofs;
		size_t len;
	} cases[] = {
		{0x1000, 0x1000},   // starts inside a small block
		{0x0, 0x1000},      // ends inside one
		{0x10000, 0x8000},  // ends inside a large block
		{0x12000, 0xe000},  // starts on a small-block multiple inside a large block
	};
	for (const auto &c : cases) {
		frob_fixture f;
		EXPECT_EQ(f.run(c.ofs, c.len), -EINVAL) << std::hex << c.ofs << " " << c.len;
		EXPECT_TRUE(f.calls.empty());
	}
}

TEST(cfi_util, block_walk_follows_regions_and_moves_to_the_next_chip_at_address_0)
{
	frob_fixture f;
	// The last large block of chip 0, then the first three small blocks of chip 1.
	ASSERT_EQ(f.run(0xf0000, 0x16000), 0);
	using call = std::tuple<int, unsigned long, int>;
	EXPECT_EQ(f.calls, (std::vector<call>{{0, 0xf0000, 0x10000}, {1, 0x0, 0x2000}, {1, 0x2000, 0x2000},
					      {1, 0x4000, 0x2000}}));

	// From the small blocks into the large ones of one chip.
	frob_fixture g;
	ASSERT_EQ(g.run(0xe000, 0x12000), 0);
	EXPECT_EQ(g.calls, (std::vector<call>{{0, 0xe000, 0x2000}, {0, 0x10000, 0x10000}}));

	// The first error ends the walk.
	frob_fixture h;
	h.fail_at_call = 1;
	EXPECT_EQ(h.run(0, 0x8000), -EIO);
	EXPECT_EQ(h.calls.size(), 2u);
}

struct cfi_udelay_test : ktest_task_fixture {};

TEST_F(cfi_udelay_test, a_millisecond_or_more_sleeps_and_less_spins)
{
	for (int us : {999, 1000}) {
		bool done = false;
		struct task_struct *t = ktest_task_create("delay", [&] {
			cfi_udelay(us);
			done = true;
		});
		// A spinning task finishes in one run of the tasks; a sleeping one waits for its timer.
		ktest_run_tasks();
		EXPECT_EQ(done, us < 1000) << us;
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		EXPECT_TRUE(done);
	}
}

} // namespace
