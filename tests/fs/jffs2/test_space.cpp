// Reserving space and obsoleting nodes on a NOR flash model: the end of a
// block, the summary's share, the reserve pool, the clean marker, and how a
// block is refiled as its nodes become obsolete.
#include "flash_env.h"
#include "support/kcred.h"
#include "support/klog.h"
#include <zelvo/jiffies.h>
#include <zelvo/sprintf.h>

namespace {

constexpr u32 kSector = 0x10000;

struct jffs2_space : flash_suite {};

// Fills nextblock until free bytes are left, with one node.
static void leave_free(flash_env &e, u32 left)
{
	if (!e.c->nextblock)
		ASSERT_GT(e.write_node(flash_env::inode_node(2, 1, 68)), 0);
	jffs2_eraseblock *jeb = e.c->nextblock;
	u32 fill = jeb->free_size - left;
	ASSERT_GT(e.write_node(flash_env::inode_node(2, 2, fill)), 0);
	ASSERT_EQ(jeb->free_size, left);
}

TEST_F(jffs2_space, thresholds_follow_the_medium)
{
	flash_env e(flash_mtd::NOR, 16 * kSector);
	// 2 % of 1 MiB plus 100 bytes a block, in whole blocks: one, on top of the deletions' two.
	EXPECT_EQ(e.c->resv_blocks_deletion, 2);
	EXPECT_EQ(e.c->resv_blocks_write, 3);
	EXPECT_EQ(e.c->resv_blocks_gctrigger, 4);
	EXPECT_EQ(e.c->vdirty_blocks_gctrigger, 4);
	EXPECT_EQ(e.c->nospc_dirty_size, kSector + 16 * kSector / 100);

	// 64 MiB of 64 KiB blocks.
	jffs2_sb_info big = {};
	big.sector_size = kSector;
	big.flash_size = 64u << 20;
	big.nr_blocks = 1024;
	jffs2_set_reserve_levels(&big);
	EXPECT_EQ(big.resv_blocks_write, 25);
	EXPECT_EQ(big.nospc_dirty_size, 736624u);
}

TEST_F(jffs2_space, erased_blocks_start_free_with_their_clean_marker)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	EXPECT_EQ(e.c->nr_free_blocks, 4u);
	EXPECT_EQ(e.c->nr_erasing_blocks, 0u);
	for (auto &b : e.blocks) {
		EXPECT_EQ(b.used_size, 12u);
		EXPECT_EQ(b.free_size, kSector - 12);
		ASSERT_NE(b.first_node, nullptr);
		EXPECT_EQ(b.first_node->next_in_ino, nullptr);
		const u8 marker[12] = {0x19, 0x85, 0x20, 0x03, 0, 0, 0, 12};
		EXPECT_EQ(memcmp(e.flash.contents().data() + b.offset, marker, 8), 0);
	}
	EXPECT_EQ(e.c->free_size + e.c->used_size, 4 * kSector);
}

TEST_F(jffs2_space, first_node_in_a_block_obsoletes_its_clean_marker)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	ASSERT_EQ(e.write_node(flash_env::inode_node(2, 1, 100)), 12);
	jffs2_eraseblock *jeb = e.c->nextblock;
	EXPECT_TRUE(jffs2_ref_is_obsolete(jeb->first_node));
	EXPECT_EQ(jeb->used_size, 100u);
	EXPECT_EQ(jeb->wasted_size, 12u);
}

TEST_F(jffs2_space, a_node_that_does_not_fit_wastes_the_rest_and_files_the_block)
{
	struct {
		const char *what;
		u32 left;
		list_head jffs2_sb_info::*list;
	} cases[] = {
		{"148 bytes left: clean", 148, &jffs2_sb_info::clean_list},
		// With the marker's 12 wasted bytes, 184 more are 196: still clean.
		{"184 bytes left: clean", 184, &jffs2_sb_info::clean_list},
		// With the marker's 12 wasted bytes, 188 more make the block dirty.
		{"188 bytes left: dirty", 188, &jffs2_sb_info::dirty_list},
		// Dirt of exactly half the block is very dirty.
		{"half the block dirty: very dirty", kSector / 2 - 12, &jffs2_sb_info::very_dirty_list},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		flash_env e(flash_mtd::NOR, 8 * kSector);
		leave_free(e, t.left);
		jffs2_eraseblock *old = e.c->nextblock;
		u32 free_before = e.c->nr_free_blocks;
		long ofs = e.write_node(flash_env::inode_node(3, 1, std::max(200u, t.left + 8)));
		ASSERT_GT(ofs, 0);
		EXPECT_NE(e.c->nextblock, old);
		EXPECT_EQ(e.c->nr_free_blocks, free_before - 1);
		EXPECT_EQ((u32)ofs, e.c->nextblock->offset + 12);
		EXPECT_TRUE(flash_env::on(old, &(e.c->*t.list)));
		EXPECT_EQ(old->free_size, 0u);
		if (t.list == &jffs2_sb_info::clean_list)
			EXPECT_EQ(old->wasted_size, 12u + t.left);
		else
			EXPECT_EQ(old->dirty_size, 12u + t.left);
		__jffs2_dbg_acct_sanity_check_nolock(e.c, old);
	}
}

TEST_F(jffs2_space, with_a_summary_the_summary_is_written_before_the_block_closes)
{
	flash_env e(flash_mtd::NOR, 8 * kSector, true);
	const u32 sumsize = JFFS2_SUMMARY_INODE_SIZE;
	ASSERT_GT(e.write_node(flash_env::inode_node(2, 1, 68), nullptr, sumsize), 0);
	jffs2_eraseblock *jeb = e.c->nextblock;
	// The reservation keeps back what the summary will need.
	u32 len = 0;
	ASSERT_EQ(jffs2_reserve_space(e.c, 68, &len, ALLOC_NORMAL, sumsize), 0);
	EXPECT_EQ(len, jeb->free_size - PAD(e.c->summary->sum_size + sumsize + 40));
	jffs2_complete_reservation(e.c);

	u32 fill = len - 200;
	ASSERT_GT(e.write_node(flash_env::inode_node(2, 2, fill), nullptr, sumsize), 0);
	ASSERT_GT(e.write_node(flash_env::inode_node(3, 1, 400), nullptr, sumsize), 0);
	EXPECT_NE(e.c->nextblock, jeb);
	EXPECT_EQ(jeb->free_size, 0u);
	// The block ends in the summary marker: the summary node's offset and the magic.
	const u8 *end = e.flash.contents().data() + jeb->offset + kSector - 8;
	u32 sum_ofs = (u32)end[0] << 24 | (u32)end[1] << 16 | (u32)end[2] << 8 | end[3];
	EXPECT_EQ(memcmp(end + 4, "\x02\x85\x18\x85", 4), 0);
	const u8 *sum = e.flash.contents().data() + jeb->offset + sum_ofs;
	EXPECT_EQ(memcmp(sum, "\x19\x85\x20\x06", 4), 0);
}

TEST_F(jffs2_space, the_reserve_pool_is_for_privileged_writers)
{
	flash_env e(flash_mtd::NOR, 8 * kSector);
	e.c->mount_opts.rp_size = 8 * kSector;
	u32 len;
	{
		as_user user(1000, 1000, 0);
		EXPECT_EQ(jffs2_reserve_space(e.c, 68, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), -ENOSPC);
		EXPECT_FALSE(mutex_is_locked(&e.c->alloc_sem));
		// Deleting is how space comes back: it may go on.
		EXPECT_EQ(jffs2_reserve_space(e.c, 68, &len, ALLOC_DELETION, JFFS2_SUMMARY_NOSUM_SIZE), 0);
		jffs2_complete_reservation(e.c);
	}
	{
		as_user admin(1000, 1000, cap(CAP_SYS_RESOURCE));
		EXPECT_EQ(jffs2_reserve_space(e.c, 68, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), 0);
		EXPECT_TRUE(mutex_is_locked(&e.c->alloc_sem));
		jffs2_complete_reservation(e.c);
	}
}

TEST_F(jffs2_space, too_few_free_blocks_without_dirt_to_collect_is_no_space)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	// Three blocks kept for writes: the fourth is used, then the pool is touched.
	ASSERT_EQ(e.c->resv_blocks_write, 3);
	leave_free(e, 0);
	EXPECT_EQ(e.c->nr_free_blocks, 3u);
	ASSERT_GT(e.write_node(flash_env::inode_node(2, 3, 68)), 0);
	EXPECT_EQ(e.c->nr_free_blocks, 2u);
	u32 len;
	EXPECT_EQ(jffs2_reserve_space(e.c, 68, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), -ENOSPC);
	EXPECT_FALSE(mutex_is_locked(&e.c->alloc_sem));
	// Deletions may use the blocks down to their own two.
	EXPECT_EQ(jffs2_reserve_space(e.c, 68, &len, ALLOC_DELETION, JFFS2_SUMMARY_NOSUM_SIZE), 0);
	jffs2_complete_reservation(e.c);
}

// Below the write reserve of free blocks, dirt under the amount worth
// collecting is no space, and so is collectable dirt when all the space
// there is (free and dirty) comes to at most the reserve: no pass runs.
TEST_F(jffs2_space, too_few_free_blocks_with_too_little_dirt_or_room_is_no_space)
{
	for (int more : {-1, 0}) {
		SCOPED_TRACE(more);
		flash_env e(flash_mtd::NOR, 8 * kSector);
		ASSERT_EQ(e.c->resv_blocks_write, 3);
		u32 dirty = e.c->nospc_dirty_size + (u32)more;
		// Six blocks full, two of them carrying the dirt; two left free.
		for (int i = 0; i < 6; i++) {
			jffs2_eraseblock *jeb = list_first_entry(&e.c->free_list, jffs2_eraseblock, list);
			u32 d = i < 2 ? dirty / 2 + (i ? dirty % 2 : 0) : 0;
			list_move_tail(&jeb->list, d ? &e.c->dirty_list : &e.c->clean_list);
			e.c->nr_free_blocks--;
			e.c->free_size -= jeb->free_size;
			jeb->used_size += jeb->free_size - d;
			e.c->used_size += jeb->free_size - d;
			jeb->dirty_size += d;
			e.c->dirty_size += d;
			jeb->free_size = 0;
		}
		ASSERT_EQ(e.c->nr_free_blocks, 2u);
		ASSERT_EQ(e.c->dirty_size, dirty);
		ASSERT_EQ((e.c->free_size + e.c->dirty_size) / kSector, 3u);
		u32 len;
		EXPECT_EQ(jffs2_reserve_space(e.c, 68, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), -ENOSPC);
		EXPECT_FALSE(mutex_is_locked(&e.c->alloc_sem));
		EXPECT_EQ(e.c->gcblock, nullptr);
		EXPECT_EQ(e.c->nr_free_blocks, 2u);
	}
}

TEST_F(jffs2_space, a_node_recorded_away_from_the_write_position_is_refused)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	ASSERT_GT(e.write_node(flash_env::inode_node(2, 1, 68)), 0);
	jffs2_eraseblock *jeb = e.c->nextblock;
	u32 pos = jffs2_write_pos(e.c, jeb);
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(e.c, jeb, 1), 0);
	KlogCapture log;
	auto *ref = jffs2_add_physical_node_ref(e.c, (pos + 8) | REF_NORMAL, 68, nullptr);
	EXPECT_EQ(PTR_ERR(ref), -EINVAL);
	char want[96];
	snprintf(want, sizeof(want), "nextblock 0x%08x, expected at %08x", jeb->offset, pos);
	EXPECT_TRUE(log.contains("argh. node added in wrong place")) << log.joined();
	EXPECT_TRUE(log.contains(want)) << log.joined();

	// With a block open, padding must land at its write position too.
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(e.c, jeb, 1), 0);
	ref = jffs2_add_physical_node_ref(e.c, (pos + 8) | REF_OBSOLETE, 8, nullptr);
	EXPECT_EQ(PTR_ERR(ref), -EINVAL);

	// With none open, only padding may land: a node is refused wherever it goes.
	flash_env idle(flash_mtd::NOR, 4 * kSector);
	ASSERT_EQ(idle.c->nextblock, nullptr);
	jffs2_eraseblock *free_jeb = &idle.blocks[1];
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(idle.c, free_jeb, 1), 0);
	log.clear();
	ref = jffs2_add_physical_node_ref(idle.c, jffs2_write_pos(idle.c, free_jeb) | REF_NORMAL, 68, nullptr);
	EXPECT_EQ(PTR_ERR(ref), -EINVAL);
	EXPECT_TRUE(log.contains("No nextblock")) << log.joined();
}

struct obsolete_env : flash_env {
	jffs2_eraseblock *jeb;
	std::vector<jffs2_raw_node_ref *> refs;

	// One clean, filed block holding nodes of the given lengths, and wasted bytes.
	obsolete_env(std::vector<u32> lens, u32 wasted) : flash_env(flash_mtd::NOR, 8 * kSector)
	{
		jeb = list_first_entry(&c->free_list, jffs2_eraseblock, list);
		list_move_tail(&jeb->list, &c->clean_list);
		c->nr_free_blocks--;
		for (u32 len : lens) {
			EXPECT_EQ(jffs2_prealloc_raw_node_refs(c, jeb, 1), 0);
			refs.push_back(jffs2_link_node_ref(c, jeb, jffs2_write_pos(c, jeb) | REF_NORMAL, len, nullptr));
		}
		// The clean marker's 12 bytes become part of the wasted share asked for.
		jffs2_mark_node_obsolete(c, jeb->first_node);
		jeb->wasted_size += wasted - 12;
		c->wasted_size += wasted - 12;
		jeb->free_size -= wasted - 12;
		c->free_size -= wasted - 12;
	}
};

TEST_F(jffs2_space, obsoleting_makes_a_clean_block_dirty_past_196_bytes)
{
	obsolete_env e({100, 100, 1000}, 40);
	jffs2_mark_node_obsolete(e.c, e.refs[0]);
	EXPECT_TRUE(flash_env::on(e.jeb, &e.c->clean_list));
	EXPECT_EQ(e.jeb->wasted_size, 140u);
	EXPECT_EQ(e.jeb->dirty_size, 0u);
	jffs2_mark_node_obsolete(e.c, e.refs[1]);
	EXPECT_TRUE(flash_env::on(e.jeb, &e.c->dirty_list));
	EXPECT_EQ(e.jeb->dirty_size, 240u);
	EXPECT_EQ(e.jeb->wasted_size, 0u);
	// Already obsolete: nothing changes.
	jffs2_mark_node_obsolete(e.c, e.refs[1]);
	EXPECT_EQ(e.jeb->dirty_size, 240u);
}

TEST_F(jffs2_space, the_last_valid_node_sends_its_block_to_be_erased)
{
	struct {
		const char *what;
		unsigned long low_bits;
		list_head jffs2_sb_info::*list;
		u32 erasing;
	} cases[] = {
		{"usually erased at once", 5, &jffs2_sb_info::erase_pending_list, 1},
		{"one time in 128 it waits", 0, &jffs2_sb_info::erasable_list, 0},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		obsolete_env e({100}, 12);
		jiffies_64 += (128 - (jiffies & 127) + t.low_bits) & 127;
		ASSERT_EQ(jiffies & 127, t.low_bits);
		jffs2_mark_node_obsolete(e.c, e.refs[0]);
		EXPECT_TRUE(flash_env::on(e.jeb, &(e.c->*t.list)));
		EXPECT_EQ(e.c->nr_erasing_blocks, t.erasing);
	}
}

TEST_F(jffs2_space, a_null_reference_is_reported_and_ignored)
{
	flash_env e(flash_mtd::NOR, 2 * kSector);
	KlogCapture log;
	jffs2_mark_node_obsolete(e.c, nullptr);
	EXPECT_TRUE(log.contains("jffs2: EEEEEK. jffs2_mark_node_obsolete called with NULL node"));
}

TEST_F(jffs2_space, the_collector_wakes_for_erases_unchecked_space_and_dirt)
{
	flash_env e(flash_mtd::NOR, 8 * kSector);
	EXPECT_EQ(jffs2_thread_should_wake(e.c), 0);
	e.c->unchecked_size = 4;
	EXPECT_EQ(jffs2_thread_should_wake(e.c), 1);
	e.c->unchecked_size = 0;
	list_move(&e.blocks[0].list, &e.c->erase_pending_list);
	EXPECT_EQ(jffs2_thread_should_wake(e.c), 1);
	list_move(&e.blocks[0].list, &e.c->free_list);

	// Dirt wakes it only past the no-space amount and only with free blocks short of the trigger.
	const u32 free_blocks = e.c->nr_free_blocks, dirty = e.c->dirty_size;
	const u32 trigger = (u32)e.c->resv_blocks_gctrigger, nospc = e.c->nospc_dirty_size;
	struct {
		u32 free, dirty;
		int wake;
	} cases[] = {
		{trigger - 1, nospc, 0},
		{trigger - 1, nospc + 1, 1},
		{trigger, nospc + 1, 0},
	};
	for (auto &c : cases) {
		e.c->nr_free_blocks = c.free;
		e.c->dirty_size = c.dirty;
		EXPECT_EQ(jffs2_thread_should_wake(e.c), c.wake) << c.free << " free, " << c.dirty << " dirty";
	}
	e.c->nr_free_blocks = free_blocks;
	e.c->dirty_size = dirty;
}

} // namespace
