// Erasing blocks on NOR and NAND models: failures, a driver that cannot
// erase just now, stuck bits, the clean marker, a pass of the collector,
// and the collector thread's start and stop.
#include "flash_env.h"
#include "support/klog.h"
#include <zelvo/sched/policy.h>
#include <zelvo/jiffies.h>
#include <zelvo/sprintf.h>
#include <zelvo/timer.h>

namespace {

constexpr u32 kSector = 0x10000;

struct jffs2_erase : flash_suite {
	static void SetUpTestSuite()
	{
		flash_suite::SetUpTestSuite();
		ktest_sched_boot();
		ktest_kthreadd_start();
	}
};

// Queues a free block for erase, as obsoleting its last node would.
static jffs2_eraseblock *queue(flash_env &e, u32 n = 1)
{
	jffs2_eraseblock *jeb = &e.blocks[n];
	list_move_tail(&jeb->list, &e.c->erase_pending_list);
	e.c->nr_free_blocks--;
	e.c->nr_erasing_blocks++;
	return jeb;
}

static std::string hex(const char *fmt, u32 a, u32 b = 0)
{
	char s[128];
	snprintf(s, sizeof(s), fmt, a, b);
	return s;
}

TEST_F(jffs2_erase, an_erased_block_is_checked_marked_and_freed)
{
	for (u32 cleanmarker : {12u, 0u}) {
		SCOPED_TRACE(cleanmarker);
		flash_env e(flash_mtd::NOR, 4 * kSector);
		e.c->cleanmarker_size = cleanmarker;
		jffs2_eraseblock *jeb = queue(e);
		// Old contents, so that the erase shows.
		memset(e.flash.contents().data() + jeb->offset + 100, 0, 64);
		EXPECT_EQ(jffs2_erase_pending_blocks(e.c, 1), 1);
		EXPECT_TRUE(flash_env::on(jeb, &e.c->free_list));
		EXPECT_EQ(e.c->nr_erasing_blocks, 0u);
		EXPECT_EQ(e.c->nr_free_blocks, 4u);
		EXPECT_EQ(e.c->erasing_size, 0u);
		EXPECT_EQ(jeb->free_size, kSector - cleanmarker);
		EXPECT_EQ(e.flash.contents()[jeb->offset + 100], 0xff);
		if (cleanmarker) {
			ASSERT_NE(jeb->first_node, nullptr);
			EXPECT_EQ(jffs2_ref_state(jeb->first_node), (u32)REF_NORMAL);
		} else {
			// No marker on a medium without them: no reference either.
			EXPECT_EQ(jeb->first_node, nullptr);
			EXPECT_EQ(e.flash.contents()[jeb->offset], 0xff);
		}
		__jffs2_dbg_acct_sanity_check_nolock(e.c, jeb);
	}
}

TEST_F(jffs2_erase, a_nor_erase_failure_retires_the_block)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	jffs2_eraseblock *jeb = queue(e);
	e.flash.ram.erase_fail_at = jeb->offset + 0x200;
	KlogCapture log;
	EXPECT_EQ(jffs2_erase_pending_blocks(e.c, 1), 0);
	EXPECT_TRUE(log.contains(hex("jffs2: Erase at 0x%08x failed immediately: errno -5", jeb->offset)))
		<< log.joined();
	EXPECT_TRUE(flash_env::on(jeb, &e.c->bad_list));
	EXPECT_EQ(e.c->bad_size, kSector);
	EXPECT_EQ(e.c->nr_erasing_blocks, 0u);
	EXPECT_EQ(e.c->erasing_size, 0u);
}

TEST_F(jffs2_erase, a_nand_block_gets_a_second_erase_before_it_is_marked_bad)
{
	flash_env e(flash_mtd::NAND, 4 * 0x20000);
	jffs2_eraseblock *jeb = queue(e);
	e.flash.ram.erase_fail_at = jeb->offset + 2048;
	KlogCapture log;
	EXPECT_EQ(jffs2_erase_pending_blocks(e.c, 1), 0);
	EXPECT_EQ(jeb->bad_count, 2);
	EXPECT_TRUE(log.contains(hex("jffs2: marking eraseblock at %08x as bad", jeb->offset + 2048))) << log.joined();
	EXPECT_TRUE(flash_env::on(jeb, &e.c->bad_list));
	EXPECT_EQ(e.flash.ram.bad.count(1), 1u);
	EXPECT_EQ(e.flash.ram.calls_of("erase").size(), 2u);
}

TEST_F(jffs2_erase, a_driver_that_cannot_erase_now_keeps_the_block_waiting)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	jffs2_eraseblock *jeb = queue(e);
	e.flash.erase_result = -EAGAIN;
	for (int round = 0; round < 3; round++) {
		EXPECT_EQ(jffs2_erase_pending_blocks(e.c, 1), 0);
		EXPECT_TRUE(flash_env::on(jeb, &e.c->erase_pending_list));
		EXPECT_EQ(e.c->nr_erasing_blocks, 1u);
		EXPECT_EQ(jeb->dirty_size, kSector);
		__jffs2_dbg_acct_sanity_check_nolock(e.c, jeb);
	}
	e.flash.erase_result = 0;
	EXPECT_EQ(jffs2_erase_pending_blocks(e.c, 1), 1);
	EXPECT_TRUE(flash_env::on(jeb, &e.c->free_list));
	EXPECT_EQ(e.c->dirty_size, 0u);
}

TEST_F(jffs2_erase, a_stuck_bit_after_erase_is_found)
{
	struct {
		enum flash_mtd::kind kind;
		u32 sector;
		int erases;
	} cases[] = {
		{flash_mtd::NOR, kSector, 1},      // mapped and compared in place
		{flash_mtd::NAND, 0x20000, 2},     // read back; a second try first
		{flash_mtd::ECC_NOR, kSector, 1},  // read back
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.kind);
		flash_env e(t.kind, 4 * t.sector);
		jffs2_eraseblock *jeb = queue(e);
		e.flash.stuck[jeb->offset + 0x1104] = 0xfe;
		KlogCapture log;
		EXPECT_EQ(jffs2_erase_pending_blocks(e.c, -1), t.erases);
		EXPECT_TRUE(log.contains(hex("jffs2: Newly-erased block contained word 0x%lx at offset 0x%08x", 0xfeffffff,
					     jeb->offset + 0x1104)))
			<< log.joined();
		EXPECT_TRUE(flash_env::on(jeb, &e.c->bad_list));
		EXPECT_EQ(e.c->nr_erasing_blocks, 0u);
	}
}

TEST_F(jffs2_erase, a_collector_pass_erases_what_is_pending)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	EXPECT_EQ(jffs2_garbage_collect_pass(e.c), -EIO);
	jffs2_eraseblock *jeb = queue(e);
	// Erased, checked and marked in one pass.
	EXPECT_EQ(jffs2_garbage_collect_pass(e.c), 0);
	EXPECT_TRUE(flash_env::on(jeb, &e.c->free_list));
	// A driver that cannot erase now: erases are under way.
	jeb = queue(e, 2);
	e.flash.erase_result = -EAGAIN;
	EXPECT_EQ(jffs2_garbage_collect_pass(e.c), -EAGAIN);
	e.flash.erase_result = 0;
	EXPECT_EQ(jffs2_garbage_collect_pass(e.c), 0);
	EXPECT_EQ(jffs2_garbage_collect_pass(e.c), -EIO);
}

TEST_F(jffs2_erase, the_collector_thread_starts_and_stops)
{
	flash_env e(flash_mtd::NOR, 4 * kSector);
	int pid = jffs2_start_gc_thread(e.c);
	ASSERT_GT(pid, 0);
	ASSERT_NE(e.c->gc_task, nullptr);
	EXPECT_EQ(task_pid_nr(e.c->gc_task), pid);
	EXPECT_EQ(std::string(e.c->gc_task->command_name), hex("jffs2_gcd_mtd%d", e.flash.mtd()->index));
	EXPECT_EQ(task_nice(e.c->gc_task), 10);
	// Work for it: a block to erase, and a trigger.
	jffs2_eraseblock *jeb = queue(e);
	jffs2_gc_trigger(e.c);
	for (int i = 0; i < 10 && !flash_env::on(jeb, &e.c->free_list); i++) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	EXPECT_TRUE(flash_env::on(jeb, &e.c->free_list));
	// Asleep again with nothing to do: a stop ends it without a tick passing.
	ktest_run_tasks();
	unsigned long before = jiffies;
	jffs2_stop_gc_thread(e.c);
	EXPECT_EQ(jiffies, before);
	EXPECT_EQ(e.c->gc_task, nullptr);
}

} // namespace
