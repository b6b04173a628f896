// Bad-block tables: setting with merging and splitting at the entry limit,
// clearing with splits (and their refusal in a full table), rounding to
// blocks of several sectors, lookups, acknowledgement, the text format, and
// a disk's "badblocks" file over the RAM model's table.
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "block/model_disk.h"
#include <zelvo/badblocks.h>
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>

namespace {

using extents = std::vector<std::pair<u64, int>>;

// Checks the bad-block table by applying sets and clears and comparing the result with expected
// lists of start and length pairs. The helper owns one initialised table, decodes its packed
// entries, and passes text through the show and store calls. Lengths and starts in the lists are
// in blocks, while the calls take sectors, so the two differ once the shift is not zero. Later
// tests drive the same text format through a disk's sysfs file, and the last compares the table
// with a plain map of blocks after random steps.
struct table {
	struct badblocks bb;
	explicit table(int shift = 0)
	{
		EXPECT_EQ(badblocks_init(&bb, 1), 0);
		bb.shift = shift;
	}
	~table() { badblocks_exit(&bb); }
	// Decodes the first count words of the page in table order, so a comparison with this list
	// also checks the order of the entries.
	extents entries() const
	{
		extents e;
		for (int i = 0; i < bb.count; i++)
			e.push_back({ badblocks_entry_start(bb.page[i]), badblocks_entry_len(bb.page[i]) });
		return e;
	}
	// A nonzero unack lists only the unacknowledged entries. A result of zero or less gives an
	// empty string, so an error looks like an empty table here.
	std::string show(int unack = 0)
	{
		std::string page(4096, '\0');
		ssize_t n = badblocks_show(&bb, page.data(), unack);
		return page.substr(0, n > 0 ? (size_t)n : 0);
	}
	ssize_t store(const char *text, int unack = 0) { return badblocks_store(&bb, text, strlen(text), unack); }
	// Single-block entries two blocks apart from block from, until the table holds n entries.
	void fill(int n, u64 from)
	{
		// The step of two leaves a good block between entries, so each set adds exactly one.
		// Entries already present count towards n: with one in the table, fill(512, 100) adds 511,
		// at blocks 100 to 1120.
		for (u64 b = from; bb.count < n; b += 2)
			ASSERT_EQ(badblocks_set(&bb, b, 1, 1), 0);
	}
};

struct bad_block_table : ::testing::Test {
	static void SetUpTestSuite() { ktest_disk_boot(); }
};

} // namespace

TEST_F(bad_block_table, setting_merges_with_neighbours_up_to_the_entry_limit)
{
	// The sets in before_sets only prepare the table and must succeed; those in then are under
	// test. For the joins, 0+200 and 200+100 give 300 blocks: another 211 makes 511, which fits
	// one entry, while another 212 makes 512 and stays apart.
	struct row {
		const char *what;
		extents before_sets, then;
		extents expect;
	} rows[] = {
		{ "a long range is split at 512 blocks", {}, { { 0, 1000 } }, { { 0, 512 }, { 512, 488 } } },
		{ "an adjacent range extends its predecessor", {}, { { 10, 10 }, { 20, 10 } }, { { 10, 20 } } },
		{ "a range apart stays apart", {}, { { 10, 10 }, { 30, 10 } }, { { 10, 10 }, { 30, 10 } } },
		{ "a range before its successor joins it", {}, { { 30, 10 }, { 25, 5 } }, { { 25, 15 } } },
		{ "a join below 512 becomes one entry", { { 0, 200 }, { 300, 211 } }, { { 200, 100 } }, { { 0, 511 } } },
		{ "a join of exactly 512 stays two", { { 0, 200 }, { 300, 212 } }, { { 200, 100 } },
		  { { 0, 300 }, { 300, 212 } } },
		{ "a full entry is followed by the rest", { { 0, 512 } }, { { 500, 100 } }, { { 0, 512 }, { 512, 88 } } },
		{ "a range inside an entry changes nothing", { { 10, 20 } }, { { 12, 3 } }, { { 10, 20 } } },
		{ "a range over several entries makes one", { { 10, 5 }, { 20, 5 }, { 30, 5 } }, { { 12, 20 } },
		  { { 10, 25 } } },
	};
	for (const auto &r : rows) {
		table t;
		for (auto [s, n] : r.before_sets)
			ASSERT_EQ(badblocks_set(&t.bb, s, n, 1), 0) << r.what;
		for (auto [s, n] : r.then)
			EXPECT_EQ(badblocks_set(&t.bb, s, n, 1), 0) << r.what;
		EXPECT_EQ(t.entries(), r.expect) << r.what;
		EXPECT_EQ(t.bb.changed, 1) << r.what;
	}
}

TEST_F(bad_block_table, a_full_table_keeps_what_fits)
{
	table t;
	t.fill(512, 0);
	// The entries sit on blocks 0, 2, up to 1022, so block 5000 touches none of them and would
	// need entry 513.
	EXPECT_EQ(badblocks_set(&t.bb, 5000, 1, 1), 1);
	EXPECT_EQ(t.bb.count, 512);
	EXPECT_EQ(badblocks_set(&t.bb, 0, 2, 1), 0) << "merging needs no new entry";

	table d;
	// A negative shift turns the table off: a set then reports 1, as with a full table, and stores
	// nothing.
	d.bb.shift = -1;
	EXPECT_EQ(badblocks_set(&d.bb, 0, 1, 1), 1) << "disabled";
	EXPECT_EQ(d.show(), "");
}

TEST_F(bad_block_table, clearing_cuts_and_splits_entries)
{
	// Each row is a set-up, one clear of n blocks from s, and what must remain. Clearing 12+20
	// covers 12 to 31: it trims 10..14 to 10..11, removes 20..24 and leaves 32..34 of the last
	// entry.
	struct row {
		extents sets;
		u64 s;
		int n;
		extents expect;
	} rows[] = {
		{ { { 10, 10 } }, 15, 2, { { 10, 5 }, { 17, 3 } } },
		{ { { 10, 10 } }, 5, 10, { { 15, 5 } } },
		{ { { 10, 10 } }, 15, 10, { { 10, 5 } } },
		{ { { 10, 10 } }, 10, 10, {} },
		{ { { 10, 5 }, { 20, 5 }, { 30, 5 } }, 12, 20, { { 10, 2 }, { 32, 3 } } },
		{ { { 10, 5 }, { 20, 5 }, { 30, 5 } }, 0, 100, {} },
		{ { { 10, 5 } }, 15, 5, { { 10, 5 } } },
	};
	for (const auto &r : rows) {
		table t;
		for (auto [s, n] : r.sets)
			ASSERT_EQ(badblocks_set(&t.bb, s, n, 1), 0);
		EXPECT_EQ(badblocks_clear(&t.bb, r.s, r.n), 0) << r.s << "+" << r.n;
		EXPECT_EQ(t.entries(), r.expect) << r.s << "+" << r.n;
	}

	// A split in a full table is refused and changes nothing; a cut needs no entry.
	table full;
	ASSERT_EQ(badblocks_set(&full.bb, 10, 10, 1), 0);
	full.fill(512, 100);
	// The sets above marked the table changed; without this reset the check after the refused
	// clear would prove nothing.
	full.bb.changed = 0;
	extents before = full.entries();
	// Clearing 15 and 16 would leave 10..14 and 17..19, two entries in place of one, and so 513 in
	// all.
	EXPECT_EQ(badblocks_clear(&full.bb, 15, 2), -ENOSPC);
	EXPECT_EQ(full.entries(), before);
	EXPECT_EQ(full.bb.changed, 0);
	// This range runs to the end of the entry at 20, so only its length shrinks.
	EXPECT_EQ(badblocks_clear(&full.bb, 15, 5), 0);
	EXPECT_EQ(full.entries()[0], std::make_pair((u64)10, 5));
}

TEST_F(bad_block_table, blocks_of_several_sectors_round_outward_to_set_and_inward_to_clear)
{
	// A shift of 3 makes blocks of 8 sectors.
	table t(3);
	// An empty range touches no block, even inside one.
	EXPECT_EQ(badblocks_set(&t.bb, 1, 0, 1), 0);
	EXPECT_TRUE(t.entries().empty());
	EXPECT_EQ(badblocks_set(&t.bb, 1, 2, 1), 0);
	EXPECT_EQ(t.entries(), (extents{ { 0, 1 } }));
	EXPECT_EQ(t.show(), "0 8\n");
	// Sectors 1 to 6 contain no whole block: the start rounds up to 8 and the end down to 0.
	EXPECT_EQ(badblocks_clear(&t.bb, 1, 6), 0);
	EXPECT_EQ(t.entries(), (extents{ { 0, 1 } })) << "no whole block cleared";

	sector_t first = 0;
	int len = 0;
	EXPECT_EQ(badblocks_check(&t.bb, 7, 1, &first, &len), 1);
	EXPECT_EQ(first, 0u) << "in blocks";
	EXPECT_EQ(len, 1);
	EXPECT_EQ(badblocks_check(&t.bb, 8, 8, &first, &len), 0);
	EXPECT_EQ(badblocks_clear(&t.bb, 0, 8), 0);
	EXPECT_TRUE(t.entries().empty());

	// A clear within one block of a longer entry leaves it whole.
	EXPECT_EQ(badblocks_set(&t.bb, 10, 246, 0), 0);
	// Sectors 10 to 255 touch blocks 1 to 31.
	EXPECT_EQ(t.entries(), (extents{ { 1, 31 } }));
	// The start rounds up to block 3 and the end down to block 2, so the end lies before the
	// start. That must count as empty, not as a cut or a split.
	EXPECT_EQ(badblocks_clear(&t.bb, 20, 1), 0);
	EXPECT_EQ(t.entries(), (extents{ { 1, 31 } }));
}

TEST_F(bad_block_table, lookups_tell_acknowledged_from_unacknowledged)
{
	table t;
	ASSERT_EQ(badblocks_set(&t.bb, 10, 10, 1), 0);
	ASSERT_EQ(badblocks_set(&t.bb, 30, 10, 0), 0);
	sector_t first = 0;
	int len = 0;
	// Columns are the range looked up, the result, and the entry reported. The range 15+20 meets
	// both entries: the unacknowledged one decides the result of -1, but the extent reported is
	// the first one met, 10+10.
	struct row {
		u64 s;
		int n, rv;
		u64 first;
		int len;
	} rows[] = {
		{ 0, 10, 0, 0, 0 }, { 0, 11, 1, 10, 10 }, { 19, 1, 1, 10, 10 }, { 20, 10, 0, 0, 0 },
		{ 39, 5, -1, 30, 10 }, { 15, 20, -1, 10, 10 },
	};
	for (const auto &r : rows) {
		first = 0;
		len = 0;
		EXPECT_EQ(badblocks_check(&t.bb, r.s, r.n, &first, &len), r.rv) << r.s << "+" << r.n;
		if (r.rv) {
			EXPECT_EQ(first, r.first) << r.s << "+" << r.n;
			EXPECT_EQ(len, r.len) << r.s << "+" << r.n;
		}
	}
	EXPECT_EQ(t.show(1), "30 10\n");
	EXPECT_EQ(t.show(), "10 10\n30 10\n");

	// Acknowledging waits until the user saved the changed table.
	ack_all_badblocks(&t.bb);
	EXPECT_EQ(badblocks_check(&t.bb, 30, 1, &first, &len), -1) << "still changed";
	// Stands for the user having saved the table, which lets the next acknowledgement take effect.
	t.bb.changed = 0;
	ack_all_badblocks(&t.bb);
	EXPECT_EQ(badblocks_check(&t.bb, 30, 1, &first, &len), 1);
	EXPECT_EQ(t.bb.unacked_exist, 0);

	// An unacknowledged range joining the head of an acknowledged successor makes it unacknowledged.
	table j;
	ASSERT_EQ(badblocks_set(&j.bb, 30, 10, 1), 0);
	ASSERT_EQ(badblocks_set(&j.bb, 25, 10, 0), 0);
	EXPECT_EQ(j.entries(), (extents{ { 25, 15 } }));
	EXPECT_EQ(j.show(1), "25 15\n");
	// ... and one extending an acknowledged predecessor makes that unacknowledged too.
	table k;
	ASSERT_EQ(badblocks_set(&k.bb, 10, 10, 1), 0);
	ASSERT_EQ(badblocks_set(&k.bb, 15, 10, 0), 0);
	EXPECT_EQ(k.entries(), (extents{ { 10, 15 } }));
	EXPECT_EQ(k.show(1), "10 15\n");

	// Showing only unacknowledged entries, and finding none, forgets that any may exist.
	table u;
	ASSERT_EQ(badblocks_set(&u.bb, 5, 1, 0), 0);
	// Sets the bit in the entry directly, so unacked_exist stays 1 although no unacknowledged
	// entry is left.
	u.bb.page[0] |= BADBLOCKS_ACK_MASK;
	EXPECT_EQ(u.bb.unacked_exist, 1);
	EXPECT_EQ(u.show(1), "");
	EXPECT_EQ(u.bb.unacked_exist, 0);
}

TEST_F(bad_block_table, store_takes_a_start_and_a_length)
{
	// An accepted text returns its full length, newline included. The long number is 2^54 - 1: a
	// range may end at 2^54 but not beyond, so length 1 fits there and length 2 does not.
	struct row {
		const char *text;
		ssize_t ret;
	} rows[] = {
		{ "100 8\n", 6 },
		{ "200 8", 5 },
		{ "300 8x", -EINVAL },
		{ "300 0\n", -EINVAL },
		{ "300 -1\n", -EINVAL },
		{ "300\n", -EINVAL },
		{ "", -EINVAL },
		{ "x 8\n", -EINVAL },
		{ "18014398509481983 1", 19 },
		{ "18014398509481983 2", -EINVAL },
		{ "18014398509481984 1", -EINVAL },
	};
	table t;
	for (const auto &r : rows)
		EXPECT_EQ(t.store(r.text), r.ret) << r.text;
	EXPECT_EQ(t.show(), "100 8\n200 8\n18014398509481983 1\n");

	table full;
	full.fill(512, 0);
	// The table's refusal, a plain 1 from the set, reaches the writer as an error; a disabled
	// table below gives the same one.
	EXPECT_EQ(full.store("5000 1\n"), -ENOSPC);
	table off;
	off.bb.shift = -1;
	EXPECT_EQ(off.store("1 1\n"), -ENOSPC);
}

namespace {

struct disk_badblocks : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
	}
	void TearDown() override { ktest_run_tasks(); }
};

} // namespace

TEST_F(disk_badblocks, the_disks_file_shows_and_stores_through_its_table)
{
	struct ram_mq_config c = {};
	c.nr_maps = c.nr_hw_queues = 1;
	c.queue_depth = 2;
	c.bad_blocks = true;
	c.ia_ranges = 2;
	{
		// This disk lives in its own scope because the second one takes the same name, rammq0, and
		// needs the first deleted.
		model_disk d(c, 1001);
		ASSERT_EQ(d.err, 0);
		ASSERT_EQ(d.add(), 0);
		EXPECT_EQ(ksysfs_write("block/rammq0/badblocks", "64 8\n"), 5);
		EXPECT_EQ(ksysfs_write("block/rammq0/badblocks", "64 8 "), -EINVAL);
		EXPECT_EQ(ksysfs_read("block/rammq0/badblocks"), "64 8\n");
		// The 1001 sectors are shared by two ranges: 1001 / 2 = 500 for the first, and the last
		// takes the remaining 501.
		EXPECT_EQ(ksysfs_read("block/rammq0/queue/independent_access_ranges/1/sector"), "500\n");
		EXPECT_EQ(ksysfs_read("block/rammq0/queue/independent_access_ranges/1/nr_sectors"), "501\n");
	}

	// Without a table the file is hidden.
	c.bad_blocks = false;
	c.ia_ranges = 0;
	model_disk d(c, 64);
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	EXPECT_EQ(ksysfs_node("block/rammq0/badblocks"), nullptr);
	EXPECT_EQ(ksysfs_node("block/rammq0/queue/independent_access_ranges"), nullptr);
}

TEST_F(bad_block_table, random_sets_and_clears_match_a_map_of_the_blocks)
{
	// Small blocks counts and lengths up to past one entry, so merges, splits and joins all happen.
	const unsigned int blocks = 3000;
	std::vector<bool> bad(blocks);
	table t;
	// A fixed seed repeats the same steps on every run, so a failing step number can be
	// reproduced.
	u32 seed = 12345;
	auto next = [&seed](u32 n) {
		// The low bits of such a generator repeat after short periods, so the lowest eight are
		// dropped.
		seed = seed * 1103515245u + 12345u;
		return (seed >> 8) % n;
	};
	for (int step = 0; step < 3000; step++) {
		u64 s = next(blocks - 1);
		// Lengths are 1 to 40, but 1 to 700 on every seventh step, which can exceed the 512 blocks
		// of one entry.
		int n = 1 + (int)next(step % 7 ? 40 : 700);
		if (s + (u64)n > blocks)
			n = (int)(blocks - s);
		// About two steps in three set and the rest clear. The map follows only calls that
		// returned 0, as a refused clear leaves the table as it was.
		if (next(3)) {
			if (badblocks_set(&t.bb, s, n, (int)next(2)) == 0)
				for (int i = 0; i < n; i++)
					bad[s + (u64)i] = true;
		} else if (badblocks_clear(&t.bb, s, n) == 0) {
			for (int i = 0; i < n; i++)
				bad[s + (u64)i] = false;
		}
		std::vector<bool> seen(blocks);
		u64 last_end = 0;
		for (auto [a, len] : t.entries()) {
			// Equal bounds are allowed, because neighbours that would reach 512 blocks together
			// stay separate entries.
			ASSERT_GE(a, last_end) << "sorted, without overlaps, at step " << step;
			last_end = a + (u64)len;
			for (int i = 0; i < len; i++)
				seen[a + (u64)i] = true;
		}
		ASSERT_EQ(seen, bad) << "at step " << step;
	}
}
