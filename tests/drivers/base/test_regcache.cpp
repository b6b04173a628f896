// Register caches over the fake register file: creation from defaults, the
// rbtree's blocks, the maple runs, the flat array, write-back with and
// without a reset device, dropping, patches and paged selectors.
#include <set>
#include <string>
#include <vector>

#include "drivers/base/regmap_test.h"
#include "support/kwarn.h"

#include <zelvo/maple_tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rbtree.h>

using namespace regmaptest;
using sim::regmap_op;
using wset = std::set<std::pair<unsigned int, unsigned int>>;

namespace {

class regcaches : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot_irq(); }
	// The count is taken before a test creates anything, so whatever the suite set up earlier does
	// not look like a leak.
	void SetUp() override { live_ = ktest_slab_live_objects(); }
	// A live map counts as allocated objects, so this belongs after reset(), after the Map has
	// gone out of scope, or after a creation that failed.
	void expect_no_leak() { EXPECT_EQ(ktest_slab_live_objects(), live_); }
	unsigned long live_ = 0;
};

const regcache_type all_types[] = {REGCACHE_RBTREE, REGCACHE_FLAT, REGCACHE_MAPLE};

const char *type_name(regcache_type t)
{
	return t == REGCACHE_RBTREE ? "rbtree" : t == REGCACHE_FLAT ? "flat" : "maple";
}

// A set forgets order and repeats. Tests that care how often a register was written look at the
// size of rf.writes instead.
wset written(const sim::RegFile &rf) { return wset(rf.writes.begin(), rf.writes.end()); }

// The rbtree's blocks as (first register, number of registers).
std::vector<std::pair<unsigned int, unsigned int>> rbtree_blocks(struct regmap *map)
{
	std::vector<std::pair<unsigned int, unsigned int>> out;
	// The cast holds only for a map whose cache type is REGCACHE_RBTREE; other types keep
	// something else behind the same pointer.
	auto *ctx = (struct regcache_rbtree_ctx *)map->cache;
	// An in-order walk, so the blocks come out by ascending register and can be compared with a
	// literal list.
	for (struct rb_node *n = rb_first(&ctx->root); n; n = rb_next(n)) {
		auto *b = rb_entry(n, struct regcache_rbtree_node, node);
		out.push_back({b->base_reg, b->blklen});
	}
	return out;
}

// The maple run covering reg as [first, last], or (1, 0) for none.
std::pair<unsigned long, unsigned long> maple_run(struct regmap *map, unsigned int reg)
{
	// The state starts at reg, and the walk widens index and last to the bounds of the entry that
	// covers it.
	MA_STATE(mas, (struct maple_tree *)map->cache, reg, reg);
	// A maple tree walk needs the RCU read lock or the tree's own lock. Only the bounds are used
	// afterwards, not the entry's contents.
	rcu_read_lock();
	void *entry = mas_walk(&mas);
	rcu_read_unlock();
	// Over a gap the state describes the gap, not a run, so those bounds are not returned. A first
	// register above the last cannot be mistaken for a real run.
	return entry ? std::make_pair(mas.index, mas.last) : std::make_pair(1UL, 0UL);
}

} // namespace

TEST_F(regcaches, creation_checks)
{
	ktest_expect_warning("drivers/base/regmap/regcache.cpp:");
	const struct reg_default defs[] = {{0, 1}, {2, 3}, {4, 5}};
	Map m;
	m.bus = m.rf.bus();

	// No cache with defaults: a warning, and the map runs bypassed.
	struct regmap_config c = config_8_8();
	c.reg_defaults = defs;
	c.num_reg_defaults = 3;
	{
		KlogCapture log;
		ASSERT_EQ(m.make(c), 0);
		EXPECT_TRUE(log.contains("No cache used with register defaults set!"));
		EXPECT_TRUE(m.map->cache_bypass);
		KlogCapture warn;
		// Counted around the one call below, so that the warning is pinned to regcache_sync on a
		// map that has no cache.
		unsigned int warnings = ktest_warning_count();
		EXPECT_EQ(regcache_sync(m.map), -EINVAL);
		EXPECT_EQ(ktest_warning_count(), warnings + 1);
		EXPECT_EQ(regcache_drop_region(m.map, 0, 1), -EINVAL);
	}

	struct row {
		const char *what;
		const struct reg_default *defaults;
		unsigned int num, stride;
		// A plain number rather than the enumeration, so that a row can hold 7, which is no cache
		// type; it is cast when the configuration is filled in.
		unsigned int type;
		const char *message;
	};
	// The defaults are for registers 0, 2 and 4, so with a stride of 4 it is register 2 that does
	// not fit. The flat row is refused for its stride of 3; flat_slots shows that 4 works.
	const row rows[] = {
		{"number without table", nullptr, 3, 1, REGCACHE_RBTREE, "Register defaults number are set without the reg!"},
		{"table without number", defs, 0, 1, REGCACHE_RBTREE, "Register defaults are set without the number!"},
		{"default off the stride", defs, 3, 4, REGCACHE_MAPLE, nullptr},
		{"unknown type", defs, 3, 1, 7, "Could not match cache type: 7"},
		{"flat with stride 3", nullptr, 0, 3, REGCACHE_FLAT, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		c = config_8_8();
		c.reg_defaults = r.defaults;
		c.num_reg_defaults = r.num;
		c.reg_stride = r.stride;
		c.cache_type = (regcache_type)r.type;
		// Set in every row, so that the flat row fails for its stride and not for a missing size.
		c.max_register = 0x30;
		KlogCapture log;
		EXPECT_EQ(m.make(c), -EINVAL);
		if (r.message)
			EXPECT_TRUE(log.contains(r.message)) << log.joined();
	}
	c = config_8_8();
	// max_register is left unset this time. A flat cache is one array sized by it, while the tree
	// caches grow as registers are written.
	c.cache_type = REGCACHE_FLAT;
	EXPECT_EQ(m.make(c), -EINVAL) << "flat needs max_register";
	expect_no_leak();
}

TEST_F(regcaches, rbtree_blocks_join_the_nearest_within_reach)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	ASSERT_EQ(m.make(c), 0);
	using blk = std::pair<unsigned int, unsigned int>;
	ASSERT_EQ(regmap_write(m.map, 0x10, 1), 0);
	// Each value takes one byte, which gives a reach of 28 registers. 0x30 - 0x10 is 32, so a
	// second block is made.
	ASSERT_EQ(regmap_write(m.map, 0x30, 3), 0);
	EXPECT_EQ(rbtree_blocks(m.map), (std::vector<blk>{{0x10, 1}, {0x30, 1}})) << "32 apart, beyond 28";
	// 0x20 is 16 away from both blocks. The one at 0x10 grows to 0x20 - 0x10 + 1 = 0x11 registers;
	// the two blocks are not merged, although 0x30 is now within reach.
	ASSERT_EQ(regmap_write(m.map, 0x20, 2), 0);
	EXPECT_EQ(rbtree_blocks(m.map), (std::vector<blk>{{0x10, 0x11}, {0x30, 1}})) << "a tie: the first found";
	EXPECT_TRUE(regcache_reg_cached(m.map, 0x20));
	EXPECT_FALSE(regcache_reg_cached(m.map, 0x18)) << "inside the block, never written";

	// Growing downwards moves the values up.
	ASSERT_EQ(regmap_write(m.map, 0x0c, 0xc), 0);
	EXPECT_EQ(rbtree_blocks(m.map)[0], (blk{0x0c, 0x15}));
	unsigned int v;
	m.rf.clear();
	for (unsigned int r : {0x0cu, 0x10u, 0x20u, 0x30u}) {
		ASSERT_EQ(regmap_read(m.map, r, &v), 0);
		// The registers from 0x10 up hold their upper digit, so 0x20 must still read 2 after the
		// shift.
		EXPECT_EQ(v, r == 0x0c ? 0xcu : r >> 4);
	}
	EXPECT_TRUE(m.rf.io().empty()) << "all from the cache";
	// The growth covers 0x0d, but having a slot is not the same as holding a value.
	EXPECT_FALSE(regcache_reg_cached(m.map, 0x0d));

	// A wider value word shortens the reach: 16-bit values join within 14.
	sim::RegFile::Geometry g;
	g.val_bytes = 2;
	Map w(g);
	w.bus = w.rf.bus();
	c.val_bits = 16;
	ASSERT_EQ(w.make(c), 0);
	ASSERT_EQ(regmap_write(w.map, 0x10, 1), 0);
	// 0x1e - 0x10 is exactly 14 and still joins, giving 0xf registers; 0x2d - 0x1e is 15 and
	// starts a new block.
	ASSERT_EQ(regmap_write(w.map, 0x1e, 1), 0);
	ASSERT_EQ(regmap_write(w.map, 0x2d, 1), 0);
	EXPECT_EQ(rbtree_blocks(w.map), (std::vector<blk>{{0x10, 0xf}, {0x2d, 1}}));
}

TEST_F(regcaches, rbtree_blocks_from_read_ranges_never_overlap)
{
	// Two readable ranges that touch, so that a block grown out of the first can run into the
	// second.
	const struct regmap_range yes[] = {{0x00, 0x0f}, {0x10, 0xff}};
	const struct regmap_access_table rd = {yes, 2, nullptr, 0};
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	c.rd_table = &rd;
	ASSERT_EQ(m.make(c), 0);
	using blk = std::pair<unsigned int, unsigned int>;
	ASSERT_EQ(regmap_write(m.map, 0x05, 5), 0);
	EXPECT_EQ(rbtree_blocks(m.map), (std::vector<blk>{{0x00, 0x10}})) << "the whole readable range";
	// 0x12 is only 3 above the end of the first block and within reach, so that block grows to
	// 0x13 registers and no new one is made for the range from 0x10.
	ASSERT_EQ(regmap_write(m.map, 0x12, 0x12), 0);
	EXPECT_EQ(rbtree_blocks(m.map), (std::vector<blk>{{0x00, 0x13}}));
	// The range of 0xf0 is partly cached already: a block of its own.
	ASSERT_EQ(regmap_write(m.map, 0xf0, 0xf0), 0);
	EXPECT_EQ(rbtree_blocks(m.map), (std::vector<blk>{{0x00, 0x13}, {0xf0, 1}}));
	unsigned int v;
	m.rf.clear();
	ASSERT_EQ(regmap_read(m.map, 0xf0, &v), 0);
	EXPECT_EQ(v, 0xf0u);
	ASSERT_EQ(regmap_read(m.map, 0x12, &v), 0);
	EXPECT_EQ(v, 0x12u);
	EXPECT_TRUE(m.rf.io().empty());
	// Frees the map and its cache first; otherwise they would count as leaked.
	m.reset();
	expect_no_leak();
}

TEST_F(regcaches, maple_runs_merge_and_split)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_MAPLE;
	ASSERT_EQ(m.make(c), 0);
	ASSERT_EQ(regmap_write(m.map, 5, 0x50), 0);
	ASSERT_EQ(regmap_write(m.map, 7, 0x70), 0);
	EXPECT_EQ(maple_run(m.map, 5), std::make_pair(5UL, 5UL));
	// 6 touches both neighbours, so the runs 5 and 7 become a single run from 5 to 7.
	ASSERT_EQ(regmap_write(m.map, 6, 0x60), 0);
	EXPECT_EQ(maple_run(m.map, 5), std::make_pair(5UL, 7UL));
	ASSERT_EQ(regmap_write(m.map, 8, 0x80), 0);
	ASSERT_EQ(regmap_write(m.map, 4, 0x40), 0);
	EXPECT_EQ(maple_run(m.map, 6), std::make_pair(4UL, 8UL));
	// 0 and 4 are not adjacent, so this register starts a run of its own.
	ASSERT_EQ(regmap_write(m.map, 0, 0x01), 0);
	EXPECT_EQ(maple_run(m.map, 0), std::make_pair(0UL, 0UL));

	// Dropping the middle leaves both ends cached.
	ASSERT_EQ(regcache_drop_region(m.map, 5, 6), 0);
	EXPECT_EQ(maple_run(m.map, 4), std::make_pair(4UL, 4UL));
	EXPECT_EQ(maple_run(m.map, 7), std::make_pair(7UL, 8UL));
	EXPECT_FALSE(regcache_reg_cached(m.map, 5));
	unsigned int v;
	m.rf.clear();
	ASSERT_EQ(regmap_read(m.map, 8, &v), 0);
	EXPECT_EQ(v, 0x80u);
	ASSERT_EQ(regmap_read(m.map, 4, &v), 0);
	EXPECT_EQ(v, 0x40u);
	EXPECT_TRUE(m.rf.io().empty());
	// The bounds may reach past the cached registers; whatever lies inside them goes.
	ASSERT_EQ(regcache_drop_region(m.map, 0, 100), 0);
	EXPECT_FALSE(regcache_reg_cached(m.map, 8));

	// Consecutive defaults are one run; a gap starts another.
	const struct reg_default defs[] = {{1, 1}, {2, 2}, {3, 3}, {9, 9}};
	c.reg_defaults = defs;
	c.num_reg_defaults = 4;
	// The same Map is made anew with defaults, so the runs checked next come from creation and not
	// from writes.
	ASSERT_EQ(m.make(c), 0);
	EXPECT_EQ(maple_run(m.map, 2), std::make_pair(1UL, 3UL));
	EXPECT_EQ(maple_run(m.map, 9), std::make_pair(9UL, 9UL));
	m.reset();
	expect_no_leak();
}

TEST_F(regcaches, flat_slots)
{
	const struct reg_default defs[] = {{4, 0x44}, {0x40, 0x99}};
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_FLAT;
	c.reg_stride = 4;
	// With a stride of 4 the slots are for 0, 4, 8, 0xc and 0x10, so the default for 0x40 has no
	// slot.
	c.max_register = 0x10;
	c.reg_defaults = defs;
	c.num_reg_defaults = 2;
	ASSERT_EQ(m.make(c), 0) << "a default beyond max_register is skipped";
	unsigned int v;
	ASSERT_EQ(regmap_read(m.map, 4, &v), 0);
	EXPECT_EQ(v, 0x44u);
	// Register 8 has neither a default nor an earlier write. The flat array does not record which
	// slots were filled, so it answers 0 without asking the device.
	ASSERT_EQ(regmap_read(m.map, 8, &v), 0);
	EXPECT_EQ(v, 0u) << "every slot is a hit";
	EXPECT_TRUE(m.rf.io().empty());
	// Dropping would need a way to mark a slot as empty, which this cache type does not have.
	EXPECT_EQ(regcache_drop_region(m.map, 3, 4), -EINVAL);
	ASSERT_EQ(regmap_write(m.map, 0x0c, 0xcc), 0);
	ASSERT_EQ(regmap_read(m.map, 0x0c, &v), 0);
	EXPECT_EQ(v, 0xccu);
}

// Write-back of a reset device skips registers holding their defaults;
// otherwise every cached writeable register is written.
TEST_F(regcaches, sync_after_mark_dirty_or_cache_only)
{
	const struct reg_default defs[] = {{0, 0}, {1, 0x11}, {2, 0x22}, {3, 0x33}};
	for (regcache_type t : all_types) {
		SCOPED_TRACE(type_name(t));
		Map m;
		m.bus = m.rf.bus();
		struct regmap_config c = config_8_8();
		c.cache_type = t;
		c.max_register = 3;
		c.reg_defaults = defs;
		c.num_reg_defaults = 4;
		ASSERT_EQ(m.make(c), 0);
		ASSERT_EQ(regmap_write(m.map, 2, 0x99), 0);

		// Says that the device was reset and holds its defaults again. Only register 2 differs,
		// 0x99 against 0x22, so it alone has to be written.
		regcache_mark_dirty(m.map);
		m.rf.clear();
		ASSERT_EQ(regcache_sync(m.map), 0);
		EXPECT_EQ(written(m.rf), (wset{{2, 0x99}}));
		// Both flags are cleared by a successful sync; a leftover no_sync_defaults would make the
		// later sync leave out registers wrongly.
		EXPECT_FALSE(m.map->cache_dirty);
		EXPECT_FALSE(m.map->no_sync_defaults);

		m.rf.clear();
		ASSERT_EQ(regcache_sync(m.map), 0);
		EXPECT_TRUE(m.rf.writes.empty()) << "nothing dirty";

		regcache_cache_only(m.map, true);
		// The value equals the default, yet the write makes the cache dirty because it did not
		// reach the device. As no reset was announced, the sync cannot assume any register's state
		// and writes all four.
		ASSERT_EQ(regmap_write(m.map, 1, 0x11), 0);
		regcache_cache_only(m.map, false);
		m.rf.clear();
		ASSERT_EQ(regcache_sync(m.map), 0);
		EXPECT_EQ(written(m.rf), (wset{{0, 0}, {1, 0x11}, {2, 0x99}, {3, 0x33}}));
	}
	expect_no_leak();
}

TEST_F(regcaches, sync_sends_runs_in_wire_format)
{
	sim::RegFile::Geometry g;
	g.val_bytes = 2;
	for (regcache_type t : {REGCACHE_RBTREE, REGCACHE_MAPLE}) {
		SCOPED_TRACE(type_name(t));
		Map m(g);
		m.bus = m.rf.bus(true, true);
		struct regmap_config c = config_8_8();
		c.val_bits = 16;
		c.cache_type = t;
		c.max_register = 0xff;
		// Puts a hole in the middle of the cached run, so the sync has to split its transfer
		// there.
		c.writeable_reg = [](struct device *, unsigned int reg) { return reg != 0x13; };
		ASSERT_EQ(m.make(c), 0);
		// 0x13 is cached by a read but cannot be written.
		unsigned int v;
		m.rf.regs[0x13] = 0x5555;
		ASSERT_EQ(regmap_read(m.map, 0x13, &v), 0);
		// Refused before it reaches the cache or the device, so the cache keeps the value read
		// from the hardware.
		EXPECT_EQ(regmap_write(m.map, 0x13, 1), -EIO);
		regcache_cache_only(m.map, true);
		// Indexed by offset from 0x10. Entry 3 belongs to the unwriteable register and is skipped
		// in the loop.
		const u16 vals[5] = {0x1011, 0x1112, 0x1213, 0x1314, 0x1415};
		for (unsigned int i = 0; i < 5; i++)
			if (i != 3)
				ASSERT_EQ(regmap_write(m.map, 0x10 + i, vals[i]), 0);
		regcache_cache_only(m.map, false);
		m.rf.clear();
		ASSERT_EQ(regcache_sync(m.map), 0);
		// 0x10-0x12 as one transfer, the unwriteable 0x13 left out, 0x14 alone.
		std::vector<sim::regmap_event> io = m.rf.io();
		ASSERT_EQ(io.size(), 2u);
		EXPECT_EQ(io[0].bytes[0], 0x10);
		// The values go out with the high byte first: 0x1011, 0x1112 and 0x1213 back to back after
		// a single register address.
		EXPECT_EQ(io[0].vals, (std::vector<uint8_t>{0x10, 0x11, 0x11, 0x12, 0x12, 0x13}));
		EXPECT_EQ(io[1].bytes, (std::vector<uint8_t>{0x14, 0x14, 0x15}));
	}
}

TEST_F(regcaches, sync_regions_and_limits)
{
	for (regcache_type t : all_types) {
		SCOPED_TRACE(type_name(t));
		Map m;
		m.bus = m.rf.bus();
		struct regmap_config c = config_8_8();
		c.cache_type = t;
		c.max_register = 0x20;
		ASSERT_EQ(m.make(c), 0);
		regcache_cache_only(m.map, true);
		// Fills registers 0, 8, 0x10, 0x18 and 0x20 with their number plus one, leaving gaps
		// between them.
		for (unsigned int r = 0; r <= 0x20; r += 8)
			ASSERT_EQ(regmap_write(m.map, r, r + 1), 0);
		regcache_cache_only(m.map, false);
		m.rf.clear();
		// Both ends are included. The tree caches know just 8 and 0x10 there, but the flat array
		// writes 0x10 - 8 + 1 = 9 registers, those never set as well.
		ASSERT_EQ(regcache_sync_region(m.map, 8, 0x10), 0);
		if (t == REGCACHE_FLAT)
			EXPECT_EQ(m.rf.writes.size(), 9u) << "every slot of the region";
		else
			EXPECT_EQ(written(m.rf), (wset{{8, 9}, {0x10, 0x11}}));
		// Registers outside the region, such as 0x18, are still unwritten, so the flag has to stay
		// for a later full sync.
		EXPECT_TRUE(m.map->cache_dirty) << "a region leaves the cache dirty";
	}

	// Without max_register only register 0 is covered.
	for (regcache_type t : {REGCACHE_RBTREE, REGCACHE_MAPLE}) {
		SCOPED_TRACE(type_name(t));
		Map m;
		m.bus = m.rf.bus();
		struct regmap_config c = config_8_8();
		c.cache_type = t;
		ASSERT_EQ(m.make(c), 0);
		for (unsigned int r = 0; r < 3; r++)
			ASSERT_EQ(regmap_write(m.map, r, 0x40 + r), 0);
		regcache_mark_dirty(m.map);
		m.rf.clear();
		ASSERT_EQ(regcache_sync(m.map), 0);
		// Registers 1 and 2 are cached too, but the sync runs from 0 to max_register, which is 0
		// when it is not set.
		EXPECT_EQ(written(m.rf), (wset{{0, 0x40}}));
	}
}

TEST_F(regcaches, failing_patch_entry_keeps_the_cache_dirty)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	c.max_register = 0x10;
	ASSERT_EQ(m.make(c), 0);
	// Register, value and delay. The patch is applied at once and also remembered, and each sync
	// that has something to write replays it before the cached registers.
	const struct reg_sequence patch[] = {{5, 0x55, 0}, {6, 0x66, 0}};
	ASSERT_EQ(regmap_register_patch(m.map, patch, 2), 0);
	ASSERT_EQ(regmap_write(m.map, 7, 0x77), 0);

	regcache_mark_dirty(m.map);
	// Makes the register file refuse register 6, the second entry, so that the failure comes in
	// the middle of the patch.
	m.rf.fail_addr = 6;
	m.rf.clear();
	KlogCapture log;
	EXPECT_EQ(regcache_sync(m.map), -EIO);
	EXPECT_TRUE(log.contains("Failed to write 6 = 66: -5")) << log.joined();
	EXPECT_TRUE(m.map->cache_dirty);
	// The patch is written with the cache bypassed. Unless the error path restores the flag too,
	// later reads and writes would keep going past the cache.
	EXPECT_FALSE(m.map->cache_bypass) << "restored";
	EXPECT_EQ(written(m.rf), (wset{{5, 0x55}})) << "the sync stopped at the patch";

	// No register has this number, so nothing fails any more. The cache is still dirty, and the
	// same sync can simply be tried again.
	m.rf.fail_addr = ~0u;
	m.rf.clear();
	ASSERT_EQ(regcache_sync(m.map), 0);
	EXPECT_EQ(written(m.rf), (wset{{5, 0x55}, {6, 0x66}, {7, 0x77}}));

	// A failing register of the write-back is reported and returned.
	regcache_mark_dirty(m.map);
	// This time the patch passes and the failure comes from the cached registers themselves, which
	// is a different error path.
	m.rf.fail_addr = 7;
	EXPECT_EQ(regcache_sync(m.map), -EIO);
	EXPECT_TRUE(log.contains("Unable to sync register")) << log.joined();
	EXPECT_TRUE(m.map->cache_dirty);
}

TEST_F(regcaches, selectors_are_rewritten_after_a_sync)
{
	struct regmap_range_cfg r = {};
	// Registers 0x100 to 0x1ff are seen through a window of 0x10 registers at 0x10. The selector
	// register stays 0 from the initialiser, so register 0 picks the page.
	r.range_min = 0x100;
	r.range_max = 0x1ff;
	r.selector_mask = 0xff;
	r.window_start = 0x10;
	r.window_len = 0x10;
	sim::RegFile::Geometry g;
	g.reg_bytes = 2;
	Map m(g);
	m.bus = m.rf.bus();
	struct regmap_config c = {};
	c.reg_bits = 16;
	c.val_bits = 8;
	c.max_register = 0x1ff;
	c.ranges = &r;
	c.num_ranges = 1;
	c.cache_type = REGCACHE_RBTREE;
	ASSERT_EQ(m.make(c), 0);
	// The offset is 0x23: page 2, register 3 of the window. The write therefore sets the selector
	// to 2 and then writes window register 0x13.
	ASSERT_EQ(regmap_write(m.map, 0x123, 0xaa), 0);
	// Changes the selector behind the map's back, as a device reset would. If it were not
	// rewritten, the next paged access would hit the wrong page.
	m.rf.regs[0] = 9;
	m.rf.clear();
	ASSERT_EQ(regcache_sync(m.map), 0) << "not dirty: only the selectors";
	EXPECT_EQ(m.rf.regs[0], 2u);
	// The single write is the selector; 0xaa was not sent again.
	EXPECT_EQ(m.rf.writes.size(), 1u);
}

TEST_F(regcaches, defaults_from_a_raw_list_or_the_hardware)
{
	// Packed big-endian 16-bit defaults of registers 0, 2, 4, 6.
	const uint8_t raw[] = {0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40};
	sim::RegFile::Geometry g;
	g.val_bytes = 2;
	g.stride = 2;
	Map m(g);
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.val_bits = 16;
	c.reg_stride = 2;
	c.cache_type = REGCACHE_FLAT;
	c.reg_defaults_raw = raw;
	c.num_reg_defaults_raw = 4;
	// Register 4 is the third entry of the list. Its value is passed over, because a volatile
	// register must not be answered from the cache.
	c.volatile_reg = [](struct device *, unsigned int reg) { return reg == 4; };
	ASSERT_EQ(m.make(c), 0);
	// Four values at a stride of 2 cover 0, 2, 4 and 6, and this gives the map its limit, as none
	// was configured.
	EXPECT_EQ(regmap_get_max_register(m.map), 6) << "from the raw list";
	EXPECT_EQ(m.map->num_reg_defaults, 3u) << "the volatile register has none";
	unsigned int v;
	ASSERT_EQ(regmap_read(m.map, 6, &v), 0);
	EXPECT_EQ(v, 0x40u);
	EXPECT_TRUE(m.rf.io().empty());

	// Without the list: read back from the hardware, one raw read from 0.
	c.reg_defaults_raw = nullptr;
	c.cache_type = REGCACHE_RBTREE;
	m.rf.regs = {{0, 0x0a0a}, {2, 0x0b0b}, {4, 0x0c0c}, {6, 0x0d0d}};
	m.rf.clear();
	KlogCapture log;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_TRUE(log.contains("No cache defaults, reading back from HW"));
	ASSERT_EQ(m.rf.io().size(), 1u);
	// Four values of two bytes. Volatile register 4 is read along with the others because it is
	// one transfer, and is left out of the defaults only afterwards.
	EXPECT_EQ(m.rf.io()[0].vals.size(), 8u);
	// The raw values now sit in a buffer the map allocated itself, so it has to free it; a list
	// given in the configuration belongs to the caller.
	EXPECT_TRUE(m.map->cache_free);
	ASSERT_EQ(regmap_read(m.map, 2, &v), 0);
	EXPECT_EQ(v, 0x0b0bu);
	EXPECT_EQ(m.rf.io().size(), 1u) << "served by the cache";

	// Nothing cacheable: the map runs uncached.
	c.volatile_reg = [](struct device *, unsigned int) { return true; };
	ASSERT_EQ(m.make(c), 0);
	EXPECT_TRUE(m.map->cache_bypass);
	m.reset();
	expect_no_leak();
}

TEST_F(regcaches, modes_volatile_registers_and_reinit)
{
	ktest_expect_warning("drivers/base/regmap/regcache.cpp:");
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	c.volatile_reg = [](struct device *, unsigned int reg) { return reg == 3; };
	ASSERT_EQ(m.make(c), 0);
	unsigned int v;
	ASSERT_EQ(regmap_write(m.map, 3, 1), 0);
	EXPECT_FALSE(regcache_reg_cached(m.map, 3)) << "volatile";
	m.rf.clear();
	ASSERT_EQ(regmap_read(m.map, 3, &v), 0);
	ASSERT_EQ(regmap_read(m.map, 4, &v), 0);
	ASSERT_EQ(regmap_read(m.map, 4, &v), 0);
	// Three reads by the caller but two on the bus: register 3 always goes to the device, register
	// 4 only the first time.
	EXPECT_EQ(m.rf.count(regmap_op::read), 2u) << "4 cached after its first read";
	EXPECT_TRUE(regmap_cached(m.map, 4));

	regcache_cache_bypass(m.map, true);
	m.rf.clear();
	// With the bypass on, a write reaches the device alone, so the cache learns nothing about
	// register 5, and the read of 4 below ignores the copy it has.
	ASSERT_EQ(regmap_write(m.map, 5, 5), 0);
	EXPECT_FALSE(regcache_reg_cached(m.map, 5));
	ASSERT_EQ(regmap_read(m.map, 4, &v), 0);
	EXPECT_EQ(m.rf.count(regmap_op::read), 1u) << "bypassed";
	unsigned int warnings = ktest_warning_count();
	// The two modes contradict each other, one keeping off the cache and the other off the device,
	// so switching on the second one warns.
	regcache_cache_only(m.map, true);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "cache-only while bypassed";
	regcache_cache_only(m.map, false);
	regcache_cache_bypass(m.map, false);

	// A new cache from a new configuration; the modes start clear.
	c.cache_type = REGCACHE_MAPLE;
	c.max_register = 0x40;
	// Turned on just before, so that the check below shows the reinit clearing it rather than
	// finding it clear already.
	regcache_cache_only(m.map, true);
	ASSERT_EQ(regmap_reinit_cache(m.map, &c), 0);
	EXPECT_FALSE(m.map->cache_only);
	// The old rbtree and its values are thrown away, not carried over to the maple cache.
	EXPECT_FALSE(regcache_reg_cached(m.map, 4));
	ASSERT_EQ(regmap_write(m.map, 9, 9), 0);
	EXPECT_EQ(maple_run(m.map, 9), std::make_pair(9UL, 9UL));
	// The new limit of 0x40 is taken over along with the cache type, so 0x41 is now out of range.
	EXPECT_FALSE(regmap_writeable(m.map, 0x41));
	m.reset();
	expect_no_leak();
}
