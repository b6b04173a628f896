// Version-1 soft limits and charge moving over real memory cgroups: the
// per-node tree keyed by the excess and kswapd's pass over it, and the
// charges of a migrating process's pages and swap entries following it,
// in a user address space with anonymous, file and swap entries.
#include <string>
#include <vector>

#include "support/kpagecache.h"
#include "support/ktask.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/kmm.h"
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/lru_gen.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/proc_fs.h>
#include <zelvo/file.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/rwsem.h>
#include <arch/mmu_context.h>
#include <uapi/fcntl.h>

#include "../../mm/internal.h"
#include "memcg_pc_test.h"


namespace {


// Drives the soft-limit tree and the charge move with real cgroups, cached file pages and a
// hand-built process space. Soft-limit tests update a cgroup's tree key themselves, then let
// reclaim choose from the tree. Move tests share one path: build() fills the space while the task
// sits in the source, a write to the destination's cgroup.procs pre-charges, attaches and moves,
// and tear_down() runs before the task returns to the root. Two of them hook the controller's
// attach step, where a second task, steered through a global record, acts between pre-charge and
// move.
constexpr int TEST_SWAP_TYPE = MAX_SWAPFILES - 1;

// Runs with the multi-generation LRU off, because soft-limit reclaim does nothing while it is on.
// Tests may change the mode key freely; TearDown puts it back.
struct memcg_soft_move : memcg_pc_file {
	int on_dfl = 0;

	// Moving tasks switch to their address spaces: those need context ids.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// The hooks must be set before ktest_boot() runs them, so a suite that finds the kernel
		// already booted skips both steps.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		memcg_pc_file::SetUpTestSuite();
	}
	void SetUp() override
	{
		ktest_pc_file::SetUp();
		on_dfl = memory_cgrp_subsys_on_dfl_key;
		lru_gen_switch(false);
	}
	void TearDown() override
	{
		ktest_pc_file::TearDown();
		// Put back before remove_made(), so the removal runs under the mode the test started with.
		memory_cgrp_subsys_on_dfl_key = on_dfl;
		remove_made();
		lru_gen_switch(true);
	}
	// Pages pre-charged in the per-CPU stock count in the counter as well, so they are drained
	// first. Calling this therefore empties the stock.
	static unsigned long usage(struct mem_cgroup *memcg)
	{
		memcg_drain_local_stock();
		return page_counter_read(&memcg->memory);
	}
	// Memory plus swap, as version 1 counts it.
	static unsigned long memsw(struct mem_cgroup *memcg)
	{
		// Version 1 keeps the combined figure in the swap counter, so a cgroup with one
		// swapped-out page reads one more here than in usage().
		memcg_drain_local_stock();
		return page_counter_read(&memcg->swap);
	}
};

/* ---- Soft limits ---- */

TEST_F(memcg_soft_move, the_excess_keys_the_tree)
{
	struct mem_cgroup *m = make("key");
	ASSERT_NE(m, nullptr);
	struct memcg_node_info *pn = m->nodeinfo[0];
	// Charged straight to the counter, with no pages behind it, so the excess is exact: 1000 with
	// a limit of 0, and 1000 - 400 = 600 with a limit of 400.
	page_counter_charge(&m->memory, 1000);
	memcg_soft_limit_tree_update(m, 0);
	EXPECT_FALSE(pn->on_tree) << "no soft limit, no excess";
	WRITE_ONCE(m->soft_limit, 0);
	memcg_soft_limit_tree_update(m, 0);
	EXPECT_TRUE(pn->on_tree);
	EXPECT_EQ(pn->usage_in_excess, 1000UL);
	WRITE_ONCE(m->soft_limit, 400);
	memcg_soft_limit_tree_update(m, 0);
	EXPECT_EQ(pn->usage_in_excess, 600UL) << "re-keyed";
	page_counter_uncharge(&m->memory, 1000);
	memcg_soft_limit_tree_update(m, 0);
	EXPECT_FALSE(pn->on_tree) << "back under its limit";
}

TEST_F(memcg_soft_move, kswapd_reclaims_the_largest_excess_first_and_only_at_order_0_on_two_lists)
{
	struct mem_cgroup *big = make("sbig"), *small = make("ssmall");
	ASSERT_TRUE(big && small);
	// The two file ranges, 0-7 and 16-39, do not overlap, so each cached page has one clear owner.
	fill_for(small, 0, 8);
	fill_for(big, 16, 24);
	WRITE_ONCE(small->soft_limit, 0);
	WRITE_ONCE(big->soft_limit, 4);
	// The keys are brought up to date by hand, since reclaim picks by the stored excess. The big
	// cgroup's is at least 24 - 4 = 20.
	memcg_soft_limit_tree_update(small, 0);
	memcg_soft_limit_tree_update(big, 0);
	// The keys hold the cache's own kernel objects too.
	ASSERT_GE(big->nodeinfo[0]->usage_in_excess, 20UL);
	ASSERT_GT(big->nodeinfo[0]->usage_in_excess, small->nodeinfo[0]->usage_in_excess);

	struct reclaim_progress progress = {};
	task_set_reclaim_progress(current, &progress);
	unsigned long scanned = 0;
	EXPECT_EQ(memcg_soft_limit_reclaim(node0(), 1, GFP_KERNEL, &scanned), 0UL) << "order 1";
	lru_gen_switch(true);
	EXPECT_EQ(memcg_soft_limit_reclaim(node0(), 0, GFP_KERNEL, &scanned), 0UL) << "multi-generation LRU";
	lru_gen_switch(false);
	// The same variable went through both refused calls, so 0 shows that neither scanned a page.
	EXPECT_EQ(scanned, 0UL);
	EXPECT_EQ(cached_pages(big), 24UL);

	unsigned long got = memcg_soft_limit_reclaim(node0(), 0, GFP_KERNEL, &scanned);
	// The record lives on this stack, so the task must let go of it before the test returns.
	task_set_reclaim_progress(current, nullptr);
	EXPECT_GT(got, 0UL);
	EXPECT_GE(scanned, got);
	EXPECT_LT(cached_pages(big), 24UL);
	EXPECT_EQ(cached_pages(small), 8UL) << "the first cgroup gave pages: the smaller excess is left alone";
	EXPECT_EQ(big->nodeinfo[0]->usage_in_excess, memcg_soft_limit_excess(big)) << "re-inserted with its new excess";
}

/* ---- Moving charges ---- */

// A process's space: anonymous pages, a swap entry, and a file area over cached pages.
struct move_space {
	// Pages 0-5 of the anonymous area are faulted in, page 6 holds the swap entry and page 7 stays
	// empty. The file area begins at page 16.
	static constexpr unsigned long base = 0x10000000;
	static constexpr unsigned long nr_anon = 6;
	// The anonymous area's page that holds a swap entry instead.
	static constexpr unsigned long swap_page = 6;
	// The file area starts here, in the same page table as the anonymous one.
	static constexpr unsigned long file_base = base + 16 * PAGE_SIZE;
	struct mm_struct *mm = nullptr;
	// Slot 5 lies within the 64 slots the tests register for this type before they call build().
	swp_entry_t entry = swp_entry(TEST_SWAP_TYPE, 5);
	unsigned int kthread = 0;

	// The task must already be in the source cgroup, because the faults charge whichever cgroup it
	// is in. Callers stop on false, which leaves the space half built.
	bool build(struct file *file, struct mem_cgroup *from)
	{
		// The test's task stands for a user process, whose space can be moved.
		kthread = current->flags & TASKF_KTHREAD;
		current->flags &= ~TASKF_KTHREAD;
		mm = mm_struct_alloc();
		if (!mm)
			return false;
		mm->map_base = 0x40000000;
		mm->owner = current;
		current->mm = mm;
		ktest_map_fixed(mm, base, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE);
		unsigned long populate;
		down_write(&mm->mmap_lock);
		// This area is only mapped, never faulted in, so its pages have no page-table entries and
		// a move has to find them in the page cache.
		EXPECT_EQ(mm_do_mmap(file, file_base, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0, 0, &populate),
			  file_base);
		// Write faults give each address a page of its own; read faults could all map the shared
		// zero page. The mmap lock taken above is held throughout, as the fault handler requires.
		for (unsigned long i = 0; i < nr_anon; i++)
			EXPECT_EQ(handle_mm_fault(vma_lookup(mm, base + i * PAGE_SIZE), base + i * PAGE_SIZE, FF_WRITE,
						  nullptr) & FR_ERROR,
				  0U);
		up_write(&mm->mmap_lock);

		// A swapped-out page as version 1 leaves it: the slot owns memory plus swap.
		spinlock_t *ptl;
		pte_t *pte = pte_lookup_or_alloc_locked(mm, base + swap_page * PAGE_SIZE, &ptl);
		if (!pte)
			return false;
		*pte = swp_entry_to_pte(entry);
		pte_unmap_unlock(pte, ptl);
		// One swapped page takes four entries: the slot's owner, a charge on the combined counter
		// alone, the statistic, and a reference on the cgroup's id. The memory counter is left out
		// because the page itself is gone.
		swap_cgroup_record(entry, mem_cgroup_id(from), 1);
		page_counter_charge(&from->swap, 1);
		memcg_mod_state(from, MEMCG_SWAP, 1);
		refcount_inc(&from->id_refs);
		return true;
	}
	void tear_down()
	{
		spinlock_t *ptl;
		pte_t *pte = pte_lookup_or_alloc_locked(mm, base + swap_page * PAGE_SIZE, &ptl);
		// Cleared before mmput() unmaps the space, so that the unmapping finds no swap entry and
		// the slot is released only once, by the call below.
		if (pte) {
			*pte = 0;
			pte_unmap_unlock(pte, ptl);
		}
		// The slot is freed: its owner, whichever it is now, gives the charge back.
		memcg_uncharge_swap(entry, 1);
		current->mm = nullptr;
		mmput(mm);
		// Sets the kernel-thread flag again only if the task had it when build() ran.
		current->flags |= kthread;
	}
};

struct move_case {
	// Goes into the destination's move_charge_at_immigrate: the receiving cgroup decides what
	// comes along.
	unsigned long flags;
	// Pages charged to the source and the destination after the move.
	unsigned long from_pages, to_pages;
	// A swap entry counts as anonymous memory, so it follows MOVE_CHARGE_ANON, with or without the
	// file flag.
	bool swap_moves;
};

TEST_F(memcg_soft_move, a_migrating_process_takes_the_charges_its_flags_name)
{
	// The source owns 6 anonymous and 3 file pages. No flag moves nothing, the anonymous flag
	// moves 6, and both flags move 6 + 3 = 9. File page 3 is in none of these sums.
	const move_case cases[] = {
		{0, move_space::nr_anon + 3, 0, false},
		{MOVE_CHARGE_ANON, 3, move_space::nr_anon, true},
		{MOVE_CHARGE_ANON | MOVE_CHARGE_FILE, 0, move_space::nr_anon + 3, true},
	};
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	memory_cgrp_subsys_on_dfl_key = 0;
	for (const move_case &c : cases) {
		SCOPED_TRACE(c.flags);
		struct mem_cgroup *from = make("mfrom"), *to = make("mto"), *other = make("mother");
		ASSERT_TRUE(from && to && other);
		// File pages 0-2 are the source's; page 3, cached by another cgroup, is shared.
		fill_for(from, 0, 3);
		fill_for(other, 3, 1);
		to->move_charge_at_immigrate = c.flags;
		EXPECT_TRUE(ktest_as_process([&] {
			move_space space;
			EXPECT_GT(cg_write("/mfrom/cgroup.procs", "0"), 0);
			unsigned long before = usage(from);
			ASSERT_TRUE(space.build(&file, from));
			// The space's page table is the source's too, and never moves.
			unsigned long from_pages = usage(from), from_memsw = memsw(from);
			ASSERT_GE(from_pages, before + move_space::nr_anon);
			ASSERT_EQ(from_memsw, from_pages + 1) << "the swap entry";

			// The write returns only after the move is done, so the checks below see its final
			// state.
			EXPECT_GT(cg_write("/mto/cgroup.procs", "0"), 0);
			EXPECT_EQ(mem_cgroup_from_task(current), to);
			unsigned long swap_pages = c.swap_moves ? 1 : 0;
			EXPECT_EQ(usage(to), c.to_pages);
			EXPECT_EQ(memsw(to), c.to_pages + swap_pages);
			// Compared with the measured start, not with a fixed count, because the source also
			// pays for the page table, which stays behind.
			EXPECT_EQ(usage(from), from_pages - c.to_pages);
			EXPECT_EQ(memsw(from), from_memsw - c.to_pages - swap_pages);
			EXPECT_EQ(swap_cgroup_lookup_id(space.entry), mem_cgroup_id(c.swap_moves ? to : from));
			memcg_flush_stats_now();
			EXPECT_EQ(memcg_page_state_local(to, MEMCG_SWAP), swap_pages);
			EXPECT_EQ(memcg_page_state_local(from, MEMCG_SWAP), 1 - swap_pages);
			EXPECT_EQ(folio_memcg(cached(3)), other) << "another cgroup's page stays";
			// Moved folios may still wait in a per-CPU batch; cached_pages() can count them only
			// once they are on the lists.
			lru_drain_local();
			EXPECT_EQ(cached_pages(to), c.flags & MOVE_CHARGE_FILE ? 3UL : 0UL) << "on the new owner's lists";
			EXPECT_EQ(memcg_page_state_local(to, NR_FILE_PAGES), cached_pages(to));
			// With both flags this is 9 - 3 = 6, with the anonymous flag 6 - 0 = 6, and without
			// flags 0.
			EXPECT_EQ(memcg_page_state_local(to, NR_ANON_MAPPED), c.to_pages - cached_pages(to));

			space.tear_down();
			EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
		}));
		ktest_run_tasks();
		rcu_test_end_grace_period();
		// Drops the cached file pages as well, so the destination can reach 0 even in the round
		// where it took over three of them.
		truncate_inode_pages(mapping, 0);
		EXPECT_EQ(usage(to), 0UL) << "what moved was given back by its new owner";
		EXPECT_EQ(memsw(to), 0UL);
		for (const char *name : {"/cg/mother", "/cg/mto", "/cg/mfrom"})
			EXPECT_EQ(init_rmdir(name), 0) << name;
		// These cgroups are already gone, and TearDown must not try to remove them again.
		made.clear();
		// Lets deferred removal work run before the next round makes cgroups with the same names.
		for (int i = 0; i < 3; i++) {
			ktest_run_tasks();
			ktest_vfs_settle();
		}
	}
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
}

TEST_F(memcg_soft_move, a_pre_charge_that_cannot_be_had_refuses_the_migration)
{
	struct mem_cgroup *from = make("pfrom"), *to = make("pto");
	ASSERT_TRUE(from && to);
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	memory_cgrp_subsys_on_dfl_key = 0;
	to->move_charge_at_immigrate = MOVE_CHARGE_ANON;
	// The move needs 6 anonymous pages and 1 for the swap entry, 7 in all, so a limit of 2 makes
	// the pre-charge fail partway.
	ASSERT_EQ(page_counter_set_max(&to->memory, 2), 0);
	EXPECT_TRUE(ktest_as_process([&] {
		move_space space;
		EXPECT_GT(cg_write("/pfrom/cgroup.procs", "0"), 0);
		ASSERT_TRUE(space.build(&file, from));
		unsigned long from_pages = usage(from);
		// The failure comes before the task changes cgroup, so the write reports it and all
		// charges must be as they were.
		EXPECT_EQ(cg_write("/pto/cgroup.procs", "0"), -ENOMEM);
		EXPECT_EQ(mem_cgroup_from_task(current), from) << "the task stays";
		EXPECT_EQ(usage(from), from_pages);
		EXPECT_EQ(memsw(from), from_pages + 1);
		EXPECT_EQ(usage(to), 0UL) << "the partial pre-charge went back";
		EXPECT_EQ(memsw(to), 0UL);
		EXPECT_EQ(swap_cgroup_lookup_id(space.entry), mem_cgroup_id(from));
		space.tear_down();
		EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
	}));
	ktest_run_tasks();
	rcu_test_end_grace_period();
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
}

// The holder of the moving space's lock, started between the pre-charge and the move.
struct lock_holder {
	// Null until the space exists, which lets the task's first move, into the source, pass the
	// hook untouched.
	struct mm_struct *mm = nullptr;
	struct mem_cgroup *to = nullptr;
	// A two-way handshake: armed tells the holder that the attach step was reached, held tells the
	// mover that the lock is taken.
	bool armed = false, held = false;
	// The start value of after_giving_back cannot be mistaken for the expected 0 if the holder
	// stops early.
	unsigned long precharged = 0, after_giving_back = ~0UL;
} holder;

// Runs at each migration of the test. The final move back to the root passes at once, because held
// is still true by then.
void arm_holder(struct cgroup_migrate_set *tset)
{
	(void)tset;
	// Only the move of the space the holder was given.
	if (!holder.mm)
		return;
	holder.armed = true;
	EXPECT_TRUE(ktest_yield_until([] { return holder.held; })) << "the holder never took the lock";
}

TEST_F(memcg_soft_move, a_contended_space_gives_its_pre_charge_back_and_moves_what_it_can_charge)
{
	struct mem_cgroup *from = make("cfrom"), *to = make("cto");
	ASSERT_TRUE(from && to);
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	memory_cgrp_subsys_on_dfl_key = 0;
	to->move_charge_at_immigrate = MOVE_CHARGE_ANON;
	// The record is global, so flags left from an earlier run would break the handshake.
	holder = {};
	holder.to = to;
	struct task_struct *t = ktest_task_create("holder", [] {
		if (!ktest_yield_until([] { return holder.armed; })) {
			ADD_FAILURE() << "the move never reached the attach step";
			return;
		}
		down_write(&holder.mm->mmap_lock);
		holder.held = true;
		// The mover is still waiting in the hook, so this reads the whole pre-charge: at least 6 +
		// 1 = 7 pages.
		holder.precharged = page_counter_read(&holder.to->memory);
		// The mover, finding the lock taken, gives its pre-charge back.
		EXPECT_TRUE(ktest_yield_until(
			[] { return page_counter_read(&holder.to->memory) < holder.precharged; }))
			<< "the pre-charge was never given back";
		// What was given back may sit in the stock; once it is drained, 0 means that no part of
		// the pre-charge was kept.
		memcg_drain_local_stock();
		holder.after_giving_back = page_counter_read(&holder.to->memory);
		// From here on only two more pages can be charged to the destination.
		EXPECT_EQ(page_counter_set_max(&holder.to->memory, 2), 0);
		// Released only after the limit is lowered, so the resuming mover can charge 2 pages one
		// way or another, but not all 6.
		up_write(&holder.mm->mmap_lock);
	});
	memory_cgrp_subsys.attach = arm_holder;
	EXPECT_TRUE(ktest_as_process([&] {
		move_space space;
		EXPECT_GT(cg_write("/cfrom/cgroup.procs", "0"), 0);
		ASSERT_TRUE(space.build(&file, from));
		holder.mm = space.mm;
		unsigned long from_pages = usage(from);
		EXPECT_GT(cg_write("/cto/cgroup.procs", "0"), 0);
		EXPECT_GE(holder.precharged, move_space::nr_anon + 1);
		EXPECT_EQ(holder.after_giving_back, 0UL);
		EXPECT_EQ(usage(to), 2UL);
		EXPECT_EQ(usage(from), from_pages - 2) << "pages that could not be pre-charged stay";
		// Two pages left and the swap entry stayed, hence minus 2 plus 1.
		EXPECT_EQ(memsw(from), from_pages - 2 + 1);
		EXPECT_EQ(swap_cgroup_lookup_id(space.entry), mem_cgroup_id(from));
		space.tear_down();
		EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
	}));
	memory_cgrp_subsys.attach = nullptr;
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	ktest_run_tasks();
	rcu_test_end_grace_period();
	EXPECT_EQ(usage(to), 0UL);
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
}

// A task charging the destination while the move runs.
struct move_charger {
	struct mem_cgroup *to = nullptr;
	struct task_struct *task = nullptr;
	// armed also makes the hook act only once; slept_during_move records that the charger was seen
	// sleeping while the move was open.
	bool armed = false, slept_during_move = false;
	// Neither success nor a negative error, so a charge that never ran cannot pass the check for
	// 0.
	int result = 1;
} charger;

// Holds the mover inside the attach step until the other task is asleep in its charge. Returning
// lets the move finish, which ends that wait.
void wait_for_charger(struct cgroup_migrate_set *tset)
{
	(void)tset;
	if (!charger.to || charger.armed)
		return;
	charger.armed = true;
	// Bounded, so a charger that fails at once instead of sleeping makes the test fail, not hang.
	for (int i = 0; i < 1000 && !charger.slept_during_move; i++) {
		yield();
		charger.slept_during_move = READ_ONCE(charger.task->state) == TASK_INTERRUPTIBLE;
	}
}

TEST_F(memcg_soft_move, a_charge_over_the_limit_waits_for_the_move_instead_of_failing)
{
	struct mem_cgroup *from = make("wfrom"), *to = make("wto");
	ASSERT_TRUE(from && to);
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	memory_cgrp_subsys_on_dfl_key = 0;
	to->move_charge_at_immigrate = MOVE_CHARGE_ANON;
	// Room for the pre-charge, but not for it and the other task's pages together.
	ASSERT_EQ(page_counter_set_max(&to->memory, move_space::nr_anon + 1 + 3), 0);
	charger = {};
	charger.task = ktest_task_create("charger", [] {
		if (!ktest_yield_until([] { return charger.armed; })) {
			ADD_FAILURE() << "the move never reached the attach step";
			return;
		}
		// The limit is 10 and the pre-charge holds 7, so 4 more would make 11. After the move only
		// the 6 anonymous pages remain charged, and 6 + 4 = 10 fits.
		charger.result = memcg_try_charge(charger.to, GFP_KERNEL, 4);
	});
	memory_cgrp_subsys.attach = wait_for_charger;
	EXPECT_TRUE(ktest_as_process([&] {
		move_space space;
		EXPECT_GT(cg_write("/wfrom/cgroup.procs", "0"), 0);
		ASSERT_TRUE(space.build(&file, from));
		// Set between the two migrations, so the hook ignores the move into the source.
		charger.to = to;
		EXPECT_GT(cg_write("/wto/cgroup.procs", "0"), 0);
		space.tear_down();
		EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
	}));
	memory_cgrp_subsys.attach = nullptr;
	EXPECT_TRUE(ktest_run_until_done(charger.task));
	ktest_task_put(charger.task);
	EXPECT_TRUE(charger.slept_during_move);
	EXPECT_EQ(charger.result, 0) << "charged once the move settled";
	EXPECT_EQ(usage(to), 4UL);
	// No page owns these 4 charges, so they are returned by hand, from both counters because
	// version 1 charges memory to the combined one too.
	page_counter_uncharge(&to->memory, 4);
	page_counter_uncharge(&to->swap, 4);
	ktest_run_tasks();
	rcu_test_end_grace_period();
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
}

TEST_F(memcg_soft_move, the_move_lock_is_taken_only_while_charges_move)
{
	struct mem_cgroup *m = make("lock");
	ASSERT_NE(m, nullptr);
	struct folio *folio = page_folio(alloc_page(GFP_KERNEL));
	folio->page.charge = (unsigned long)m;
	folio_memcg_move_lock(folio);
	// With no move in progress the call takes no lock and leaves interrupts on, which keeps the
	// common path cheap.
	EXPECT_EQ(m->move_lock_task, nullptr);
	EXPECT_FALSE(irqs_disabled());
	folio_memcg_move_unlock(folio);
	// Raised by hand to look like a running move, and lowered only after the unlock, so lock and
	// unlock see the same state.
	atomic_inc(&m->moving_account);
	folio_memcg_move_lock(folio);
	EXPECT_EQ(m->move_lock_task, current);
	EXPECT_TRUE(irqs_disabled());
	folio_memcg_move_unlock(folio);
	EXPECT_EQ(m->move_lock_task, nullptr);
	EXPECT_FALSE(irqs_disabled());
	atomic_dec(&m->moving_account);
	// The counter was never charged for this page, so freeing it must not give anything back.
	folio->page.charge = 0;
	__free_page(&folio->page);
}

} // namespace
