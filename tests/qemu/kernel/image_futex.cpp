// Test image: futex words in real user memory. The init thread maps one user
// page at 0x10000000 for a test context; the word helpers' load-reserve /
// store-conditional loops change words there, and an unmapped word gives
// -14 through their fix-ups. Then two kernel threads on the same page hand
// a futex lock back and forth 1000 times, sleeping on the word in between.
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/futex.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/pfn.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>
#include "../../../kernel/futex/futex.h"

#define FUTEX_PAGE 0x10000000UL
#define FUTEX_CONTEXT 201
#define ROUNDS 1000

static pgd_t *test_pgd;
static int failures;

static void check(bool ok, const char *what, long got)
{
	if (!ok)
		failures++;
	pr_info("test futex: %s: %s (%ld)\n", what, ok ? "ok" : "FAILED", got);
}

// The running task reaches the test page through the window.
static void enter_test_space(void)
{
	current->thread.pgdir = test_pgd;
	current->thread.pid = FUTEX_CONTEXT;
}

static u32 *const turn = (u32 *)FUTEX_PAGE;
static DECLARE_COMPLETION(player_done);
static int handovers[2];

// Waits for its turn on the word, takes it, and hands it to the other player.
static int player(void *arg)
{
	u32 me = (u32)(unsigned long)arg, seen, found;

	enter_test_space();
	for (int i = 0; i < ROUNDS; i++) {
		while (!futex_word_read(turn, &seen) && seen != me)
			futex_op_wait(turn, 0, seen, nullptr, FUTEX_BITSET_MATCH_ANY);
		if (futex_word_cmpxchg(&found, turn, me, me ^ 1) || found != me)
			break;
		handovers[me]++;
		futex_op_wake(turn, 0, 1, FUTEX_BITSET_MATCH_ANY);
	}
	complete(&player_done);
	return 0;
}

static int futex_tests(void)
{
	test_pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	pte_t *table = (pte_t *)get_zeroed_page(GFP_KERNEL);
	u32 *page = (u32 *)get_zeroed_page(GFP_KERNEL);
	if (!test_pgd || !table || !page) {
		pr_info("test futex: no memory\n");
		return 0;
	}
	pgd_populate_kernel(test_pgd + pgd_index(FUTEX_PAGE), table);
	table[pte_index(FUTEX_PAGE)] =
		(__pa(page) & PTE_RPN_MASK) | PTE_PRESENT | PTE_USER | PTE_RW | PTE_DIRTY | PTE_ACCESSED | PTE_COHERENT;
	pgd_t *saved_pgdir = current->thread.pgdir;
	unsigned long saved_pid = current->thread.pid;
	enter_test_space();

	u32 v = 0;
	page[1] = 5;
	int err = futex_word_read((u32 *)(FUTEX_PAGE + 4), &v);
	check(!err && v == 5, "a word read from the user page", v);
	err = futex_word_cmpxchg(&v, (u32 *)(FUTEX_PAGE + 4), 5, 9);
	check(!err && v == 5 && page[1] == 9, "an exchange that matches stores", page[1]);
	err = futex_word_cmpxchg(&v, (u32 *)(FUTEX_PAGE + 4), 5, 7);
	check(!err && v == 9 && page[1] == 9, "an exchange that differs leaves the word", page[1]);
	err = futex_word_read((u32 *)0x20000000, &v);
	check(err == -EFAULT, "a read of an unmapped word", err);
	err = futex_word_cmpxchg(&v, (u32 *)0x20000000, 0, 1);
	check(err == -EFAULT, "an exchange on an unmapped word", err);
	int ret = futex_op_wake_op((u32 *)(FUTEX_PAGE + 8), 0, (u32 *)(FUTEX_PAGE + 4), 1, 1,
				   FUTEX_OP(FUTEX_OP_ADD, 3, FUTEX_OP_CMP_EQ, 9));
	check(ret == 0 && page[1] == 12, "wake-op adds to the user word", page[1]);
	ret = futex_op_wake_op((u32 *)(FUTEX_PAGE + 8), 0, (u32 *)0x20000000, 1, 1,
			       FUTEX_OP(FUTEX_OP_ADD, 3, FUTEX_OP_CMP_EQ, 9));
	check(ret == -EFAULT, "wake-op on an unmapped word", ret);

	page[0] = 0;
	BUG_ON(IS_ERR(kthread_run(player, (void *)0UL, "futex-a")));
	BUG_ON(IS_ERR(kthread_run(player, (void *)1UL, "futex-b")));
	wait_for_completion(&player_done);
	wait_for_completion(&player_done);
	check(handovers[0] == ROUNDS && handovers[1] == ROUNDS, "two threads passed the lock 1000 times each",
	      handovers[0] + handovers[1]);

	current->thread.pgdir = saved_pgdir;
	current->thread.pid = saved_pid;
	tlb_invalidate_pid(FUTEX_CONTEXT);
	pr_info("test futex: %s\n", failures ? "FAILED" : "PASSED");
	return 0;
}
late_initcall(futex_tests);
