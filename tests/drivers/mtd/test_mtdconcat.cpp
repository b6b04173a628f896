// Concatenated MTD devices over the RAM model: the geometry of the
// result, sub-devices refused and accepted, reads with ECC results from
// both sides of a boundary, erases with their alignment and failure
// address, vector writes split between sub-devices, locks and bad blocks.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/mtd_ram.h"

#include <zelvo/mtd/concat.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/printk.h>
#include <zelvo/uio.h>
#include <zelvo/errno.h>

namespace {

// Joins mtd_ram models with mtd_concat_create, drives the joined device through mtd_* calls or its
// own slots, and checks the result against the models' bytes, recorded calls and state. The
// fixture keeps the models in rams and hands them over in the order they were made, so the ram()
// calls decide which addresses belong to which model. The joined device refers to the models, so
// it has to be destroyed while they still exist: TearDown does it before the fixture's members go,
// and looping tests do it by hand.
int no_oob(struct mtd_info *, loff_t, struct mtd_oob_ops *) { return -EIO; }

struct mtdconcat_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }

	std::vector<std::unique_ptr<mtd_ram>> rams;
	struct mtd_info *concat = nullptr;

	void TearDown() override
	{
		// Null after a refused join, and after a looping test has destroyed its device itself.
		if (concat)
			mtd_concat_destroy(concat);
	}
	// The reference stays valid when rams grows, because the vector moves only the owning
	// pointers. Names follow the current count, so after rams.clear() they start at ram0 again,
	// which the log checks on "ram1" rely on.
	mtd_ram &ram(enum mtd_ram::chip kind, const mtd_ram_geometry &g)
	{
		std::string name = "ram" + std::to_string(rams.size());
		rams.push_back(std::make_unique<mtd_ram>(kind, g, name.c_str()));
		return *rams.back();
	}
	// Overwrites concat, so an earlier joined device must be destroyed before the next call.
	struct mtd_info *join(const char *name = "joined")
	{
		std::vector<struct mtd_info *> subdevs;
		for (auto &r : rams)
			subdevs.push_back(&r->mtd);
		concat = mtd_concat_create(subdevs.data(), (int)subdevs.size(), name);
		return concat;
	}
};

TEST_F(mtdconcat_test, erase_geometry_is_the_runs_of_equal_block_sizes)
{
	struct region {
		u64 offset;
		u32 erasesize, numblocks;
	};
	struct {
		const char *what;
		std::vector<std::pair<u64, u32>> subdevs;
		u64 size;
		u32 erasesize;
		// Empty when all blocks have one size; numeraseregions must then be 0 and eraseregions is
		// not looked at. In the merging case two runs of 16 blocks become one of 32, and the next
		// run starts at 2 MiB.
		std::vector<region> regions;
	} cases[] = {
		{"two 8 MiB chips of 128 KiB blocks", {{8u << 20, 0x20000}, {8u << 20, 0x20000}}, 16u << 20, 0x20000, {}},
		{"64 KiB then 128 KiB blocks",
		 {{1u << 20, 0x10000}, {1u << 20, 0x20000}},
		 2u << 20,
		 0x20000,
		 {{0, 0x10000, 16}, {1u << 20, 0x20000, 8}}},
		{"equal neighbours merge into one run",
		 {{1u << 20, 0x10000}, {1u << 20, 0x10000}, {1u << 20, 0x20000}},
		 3u << 20,
		 0x20000,
		 {{0, 0x10000, 32}, {2u << 20, 0x20000, 8}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		rams.clear();
		for (const auto &s : c.subdevs)
			ram(mtd_ram::NOR, {.size = s.first, .erasesize = s.second});
		KlogCapture log;
		struct mtd_info *mtd = join();
		ASSERT_NE(mtd, nullptr);
		EXPECT_TRUE(log.contains("Concatenating MTD devices:")) << log.joined();
		EXPECT_TRUE(log.contains("(1): \"ram1\"")) << log.joined();
		EXPECT_TRUE(log.contains("into device \"joined\"")) << log.joined();
		EXPECT_STREQ(mtd->name, "joined");
		EXPECT_EQ(mtd->size, c.size);
		EXPECT_EQ(mtd->erasesize, c.erasesize);
		ASSERT_EQ(mtd->numeraseregions, (int)c.regions.size());
		for (size_t i = 0; i < c.regions.size(); i++) {
			EXPECT_EQ(mtd->eraseregions[i].offset, c.regions[i].offset) << i;
			EXPECT_EQ(mtd->eraseregions[i].erasesize, c.regions[i].erasesize) << i;
			EXPECT_EQ(mtd->eraseregions[i].numblocks, c.regions[i].numblocks) << i;
		}
		// The next case frees the models, so the joined device goes first; clearing concat keeps
		// TearDown from destroying it again.
		mtd_concat_destroy(mtd);
		concat = nullptr;
	}
}

TEST_F(mtdconcat_test, sub_devices_must_match_but_for_writeability)
{
	struct {
		const char *what;
		enum mtd_ram::chip second;
		// Applied to the second model after it is built and before the join, so one property
		// differs from an otherwise equal pair.
		void (*change)(struct mtd_info *);
		const char *log;
	} cases[] = {
		{"type", mtd_ram::NAND, [](struct mtd_info *) {}, "Incompatible device type on \"ram1\""},
		{"flags", mtd_ram::NOR, [](struct mtd_info *m) { m->flags &= ~MTD_FLAG_BIT_WRITEABLE; },
		 "Incompatible device flags on \"ram1\""},
		{"write size", mtd_ram::NOR, [](struct mtd_info *m) { m->writesize = 2; },
		 "Incompatible OOB or ECC data on \"ram1\""},
		{"an OOB slot", mtd_ram::NOR, [](struct mtd_info *m) { m->write_oob = no_oob; },
		 "Incompatible OOB or ECC data on \"ram1\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		rams.clear();
		ram(mtd_ram::NOR, {});
		c.change(&ram(c.second, {}).mtd);
		KlogCapture log;
		EXPECT_EQ(join(), nullptr);
		bool found = false;
		// The whole line is compared, not a part of it, and the level is looked at only on the
		// matching line.
		for (const auto &l : log.lines())
			if (l.text == c.log) {
				found = true;
				EXPECT_EQ(l.level, MESSAGE_LOGLEVEL_DEFAULT) << "no level of its own";
			}
		EXPECT_TRUE(found) << log.joined();
	}

	// Differing only in the writeable flag: accepted, and the result is writeable.
	rams.clear();
	// The read-only model comes first, so the writeable flag of the result can only come from the
	// second.
	ram(mtd_ram::NOR, {}).mtd.flags &= ~MTD_FLAG_WRITEABLE;
	ram(mtd_ram::NOR, {});
	struct mtd_info *mtd = join();
	ASSERT_NE(mtd, nullptr);
	EXPECT_TRUE(mtd->flags & MTD_FLAG_WRITEABLE);
	EXPECT_TRUE(mtd->flags & MTD_FLAG_BIT_WRITEABLE);
	EXPECT_NE(mtd->read, nullptr);
	EXPECT_EQ(mtd->read_oob, nullptr) << "slots follow the first sub-device";
}

TEST_F(mtdconcat_test, a_read_across_the_boundary_reports_the_worst_ecc_result_and_counts_both)
{
	struct {
		const char *what;
		bool first_uncorrectable, second_uncorrectable;
	} cases[] = {
		{"corrected then uncorrectable", false, true},
		{"uncorrectable then corrected", true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		rams.clear();
		for (int i = 0; i < 2; i++) {
			// Strength 4 makes two flips correctable, and the threshold of 1 set below makes them
			// worth reporting.
			mtd_ram &r = ram(mtd_ram::NAND, {.size = 0x40000, .erasesize = 0x20000, .ecc_strength = 4});
			r.mtd.bitflip_threshold = 1;
			bool bad = i ? c.second_uncorrectable : c.first_uncorrectable;
			// The last page of the first device, 0x40000 / 2048 - 1 = 127, and page 0 of the
			// second are neighbours in the joined device, so one read of two pages meets both.
			u32 page = i ? 0 : 0x40000 / 2048 - 1;
			if (bad)
				r.uncorrectable.insert(page);
			else
				r.bitflips[page] = 2;
		}
		rams[1]->data[0] = 0x42;
		struct mtd_info *mtd = join();
		ASSERT_NE(mtd, nullptr);
		std::vector<u8> buf(4096);
		size_t retlen = 0;
		// The uncorrectable result wins in either order, and the read still runs to its end:
		// retlen is the full 4096 bytes, and the marker from the second device lands at offset
		// 2048.
		EXPECT_EQ(mtd_read(mtd, 0x40000 - 2048, buf.size(), &retlen, buf.data()), -EBADMSG);
		EXPECT_EQ(retlen, buf.size());
		EXPECT_EQ(buf[2048], 0x42);
		// The corrected page has two flips but adds one here, so this counter does not count bits.
		EXPECT_EQ(mtd->ecc_stats.corrected, 1u);
		EXPECT_EQ(mtd->ecc_stats.failed, 1u);
		mtd_concat_destroy(mtd);
		concat = nullptr;
	}
}

TEST_F(mtdconcat_test, erases_are_aligned_split_and_report_where_they_failed)
{
	mtd_ram &a = ram(mtd_ram::NOR, {.size = 0x100000, .erasesize = 0x10000});
	mtd_ram &b = ram(mtd_ram::NOR, {.size = 0x100000, .erasesize = 0x20000});
	struct mtd_info *mtd = join();
	ASSERT_NE(mtd, nullptr);
	// Zeroes make erased bytes, which read 0xff, stand out.
	std::fill(a.data.begin(), a.data.end(), 0);
	std::fill(b.data.begin(), b.data.end(), 0);

	// 0x8000 is half a block of the first device. 0xf0000 + 0x20000 ends at 0x110000, which is
	// 0x10000 into the second device and half of its 128 KiB block; the last case starts there.
	struct {
		u64 addr, len;
	} misaligned[] = {{0x8000, 0x10000}, {0xf0000, 0x20000}, {0x110000, 0x20000}};
	for (const auto &m : misaligned) {
		struct erase_info ei = {m.addr, m.len, MTD_FAIL_ADDR_UNKNOWN};
		EXPECT_EQ(mtd_erase(mtd, &ei), -EINVAL) << std::hex << m.addr;
	}
	// Refused before anything was erased: the aligned start in the first device too.
	EXPECT_TRUE(std::all_of(a.data.begin(), a.data.end(), [](u8 v) { return v == 0; }));
	EXPECT_TRUE(std::all_of(b.data.begin(), b.data.end(), [](u8 v) { return v == 0; }));

	// Counted within the second device, so the joined device has to add 0x100000 before reporting
	// it.
	b.erase_fail_at = 0x20000;
	// Ends at 0x160000: the last block of the first device and three blocks of the second, of
	// which the middle one fails.
	struct erase_info ei = {0xf0000, 0x70000, MTD_FAIL_ADDR_UNKNOWN};
	EXPECT_EQ(mtd_erase(mtd, &ei), -EIO);
	EXPECT_EQ(ei.fail_addr, 0x100000u + 0x20000);
	EXPECT_EQ(a.data[0xf0000], 0xff) << "the first piece was erased";
	EXPECT_EQ(b.data[0], 0xff);
	EXPECT_EQ(b.data[0x40000], 0x00) << "nothing past the failure";

	b.erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
	ei = {0xf0000, 0x70000, MTD_FAIL_ADDR_UNKNOWN};
	EXPECT_EQ(mtd_erase(mtd, &ei), 0);
	EXPECT_EQ(b.data[0x5ffff], 0xff);
}

TEST_F(mtdconcat_test, vector_writes_are_split_at_the_boundary)
{
	mtd_ram &a = ram(mtd_ram::NOR, {.size = 0x10000});
	mtd_ram &b = ram(mtd_ram::NOR, {.size = 0x10000});
	// Both models get the slot before the join, which is when the joined device's slots are
	// chosen.
	a.add_writev();
	b.add_writev();
	struct mtd_info *mtd = join();
	ASSERT_NE(mtd, nullptr);
	ASSERT_NE(mtd->writev, nullptr);
	std::vector<u8> v1 = {1, 2}, v2 = {3, 4, 5, 6}, v3 = {7, 8};
	struct kvec vecs[] = {{v1.data(), v1.size()}, {v2.data(), v2.size()}, {v3.data(), v3.size()}};
	size_t retlen = 0;
	// Three bytes fit before the boundary: all of v1 and the first byte of v2. The other three
	// bytes of v2 and all of v3 go to the second device.
	ASSERT_EQ(mtd_writev(mtd, vecs, 3, 0x10000 - 3, &retlen), 0);
	EXPECT_EQ(retlen, 8u);
	EXPECT_EQ(std::vector<u8>(a.data.end() - 3, a.data.end()), std::vector<u8>({1, 2, 3}));
	EXPECT_EQ(std::vector<u8>(b.data.begin(), b.data.begin() + 5), std::vector<u8>({4, 5, 6, 7, 8}));
	ASSERT_EQ(b.calls_of("writev").size(), 1u);
	// For this call the recorded len is the number of vectors, not bytes.
	EXPECT_EQ(b.calls_of("writev")[0].len, 2u) << "the boundary vector's rest and the last one";
	EXPECT_EQ(vecs[1].iov_len, 4u) << "the caller's vectors are untouched";

	// With a write size, the start and length must be whole units.
	mtd->writesize = 4;
	// The total of 8 bytes is a multiple of 4, so it is the start at 2 that is refused.
	EXPECT_EQ(mtd_writev(mtd, vecs, 3, 2, &retlen), -EINVAL);
}

TEST_F(mtdconcat_test, locks_bad_blocks_and_power_states_reach_the_right_sub_device)
{
	mtd_ram &a = ram(mtd_ram::NAND, {.size = 0x40000, .erasesize = 0x20000});
	mtd_ram &b = ram(mtd_ram::NAND, {.size = 0x40000, .erasesize = 0x20000});
	struct mtd_info *mtd = join();
	ASSERT_NE(mtd, nullptr);

	// Covers 0x20000 to 0x60000: the second block of the first device and the first block of the
	// second, one lock call for each.
	ASSERT_EQ(mtd_lock(mtd, 0x20000, 0x40000), 0);
	ASSERT_EQ(a.calls_of("lock").size(), 1u);
	EXPECT_EQ(a.calls_of("lock")[0].addr, 0x20000u);
	ASSERT_EQ(b.calls_of("lock").size(), 1u);
	EXPECT_EQ(b.calls_of("lock")[0].len, 0x20000u);
	EXPECT_EQ(mtd->is_locked(mtd, 0x20000, 0x40000), -EINVAL) << "spans two sub-devices";

	u32 before = mtd->ecc_stats.badblocks;
	// 0x60000 - 0x40000 is 0x20000 in the second device, its block 1.
	ASSERT_EQ(mtd->block_markbad(mtd, 0x60000), 0);
	EXPECT_EQ(mtd->ecc_stats.badblocks, before + 1);
	EXPECT_TRUE(b.bad.count(1)) << "the second block of the second sub-device";
	EXPECT_EQ(mtd->block_isbad(mtd, 0x60000), 1);
	EXPECT_EQ(mtd->block_isbad(mtd, 0x20000), 0);
	// 0x80000 is the first address past the end of the two 0x40000 devices.
	EXPECT_EQ(mtd->block_markbad(mtd, 0x80000), -EINVAL);

	ASSERT_EQ(mtd->suspend(mtd), 0);
	EXPECT_TRUE(a.mtd.master.suspended && b.mtd.master.suspended);
	mtd->resume(mtd);
	EXPECT_FALSE(a.mtd.master.suspended || b.mtd.master.suspended);
	mtd->sync(mtd);
	EXPECT_EQ(a.sync_calls + b.sync_calls, 2u);
}

} // namespace
