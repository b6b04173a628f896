// Task work, the fix-up table lookup beside it, and the numbers without a
// service.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/task_work.h>
#include <zelvo/sched/task.h>
#include <zelvo/extable.h>
#include <zelvo/module.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <arch/ptrace.h>

namespace {

// Callbacks receive nothing but their own head, so they report through this shared list, one
// letter per run in the order they ran. The fixture empties it before each test.
std::vector<char> ran;

struct named_work {
	struct callback_head head;
	char name;
};

// Gets from the embedded head back to the enclosing named_work, which works because the queue
// links the head itself and not a copy. Work must therefore stay alive until it has run or been
// cancelled.
void note_run(struct callback_head *h) { ran.push_back(container_of(h, struct named_work, head)->name); }

class task_work_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		ran.clear();
	}
};

} // namespace

TEST_F(task_work_test, newest_first_and_work_queued_by_work_runs_next_round)
{
	static named_work a, b, late;
	init_task_work(&a.head, note_run);
	init_task_work(&b.head, note_run);
	a.name = 'a';
	b.name = 'b';
	late.name = 'l';
	// The later work queues one more on its own task.
	init_task_work(&late.head, note_run);
	// A bare head without a name: its callback writes 'r' itself. The lambda captures nothing, as
	// it must to serve as a plain function pointer, and can reach late because that is static.
	static struct callback_head requeue;
	init_task_work(&requeue, [](struct callback_head *) {
		ran.push_back('r');
		EXPECT_EQ(task_work_queue(current, &late.head, TASK_WORK_NOTIFY_NONE), 0);
	});
	ASSERT_EQ(task_work_queue(current, &a.head, TASK_WORK_NOTIFY_NONE), 0);
	ASSERT_EQ(task_work_queue(current, &requeue, TASK_WORK_NOTIFY_NONE), 0);
	ASSERT_EQ(task_work_queue(current, &b.head, TASK_WORK_NOTIFY_RESUME), 0);
	EXPECT_TRUE(test_tsk_thread_flag(current, _TIF_NOTIFY_RESUME));
	// The work is run by a direct call below, so the flag is cleared by hand and does not stay set
	// on the current task.
	clear_tsk_thread_flag(current, _TIF_NOTIFY_RESUME);
	// One call goes on until the list is empty. The first round takes a, requeue and b newest
	// first, giving "bra"; the work that requeue added meanwhile waits for the second round and
	// adds the "l".
	task_work_run_pending();
	EXPECT_EQ(std::string(ran.begin(), ran.end()), "bral");
	EXPECT_FALSE(task_work_pending(current));

	// Cancelled work never runs.
	ran.clear();
	ASSERT_EQ(task_work_queue(current, &a.head, TASK_WORK_NOTIFY_NONE), 0);
	// Cancelling searches by function and hands back the head it removed, so the second search,
	// with nothing left, returns null.
	EXPECT_EQ(task_work_cancel_func(current, note_run), &a.head);
	EXPECT_EQ(task_work_cancel_func(current, note_run), nullptr);
	task_work_run_pending();
	EXPECT_TRUE(ran.empty());
}

TEST_F(task_work_test, work_for_an_exited_task_is_refused_and_mode_4_is_for_current_only)
{
	// The task body is empty, so one scheduler run takes it to its exit. The task structure
	// remains usable until ktest_task_put, which is why work can still be offered to it.
	struct task_struct *t = ktest_task_create("gone", [] {});
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	static named_work w;
	init_task_work(&w.head, note_run);
	w.name = 'w';
	EXPECT_EQ(task_work_queue(t, &w.head, TASK_WORK_NOTIFY_NONE), -ESRCH) << "its list was closed at exit";
	ktest_task_put(t);

	// A sleeping task woken by signal-mode work runs it on its way.
	struct task_struct *s = ktest_task_create("sleeper", [] {
		// The state is set before schedule(), so the task really sleeps there until something
		// wakes it; as a running task it would be picked again and finish too early.
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		task_work_run_pending();
	});
	ktest_run_tasks();
	KlogCapture log;
	// The sleeper is not the current task, so this mode is refused. The refusal must also leave
	// the head unlinked, since the same head is queued again just below.
	EXPECT_EQ(task_work_queue(s, &w.head, TASK_WORK_NOTIFY_NMI_CURRENT), -EINVAL);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	EXPECT_EQ(task_work_queue(s, &w.head, TASK_WORK_NOTIFY_SIGNAL), 0);
	EXPECT_TRUE(test_tsk_thread_flag(s, _TIF_NOTIFY_SIGNAL));
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(s)) << "woken from its interruptible sleep";
	// A single 'w' shows that the two refused attempts left nothing behind to run.
	EXPECT_EQ(ran, std::vector<char>{'w'});
	ktest_task_put(s);
}

// One entry of the image's own table, filled in at run time (its fields
// are relative to themselves).
static struct exception_table_entry kernel_entry[1] __attribute__((section("__ex_table"), used));

// Each field holds the distance from its own address to the target: a field at 0x5000 meant for
// 0x5100 stores 0x100. An entry must be filled in where it will be used, since a copy elsewhere
// would point to other addresses.
static void entry_set(struct exception_table_entry *e, unsigned long insn, unsigned long fixup)
{
	e->insn = (int)(insn - (unsigned long)&e->insn);
	e->fixup = (int)(fixup - (unsigned long)&e->fixup);
}

TEST(extable, the_kernel_table_is_searched_before_the_modules)
{
	static char text[64];
	unsigned long shared = (unsigned long)&text[8], module_only = (unsigned long)&text[16];
	// The fix-up addresses are mere labels and are not jumped to: 0x1000 means that the kernel
	// table answered, 0x2000 or 0x3000 that the module's did.
	entry_set(&kernel_entry[0], shared, 0x1000);
	static struct exception_table_entry mod_entries[2];
	entry_set(&mod_entries[0], shared, 0x2000);
	entry_set(&mod_entries[1], module_only, 0x3000);

	static struct module mod = {};
	mod.state = MODULE_STATE_LIVE;
	mod.mem[MOD_TEXT].base = text;
	mod.mem[MOD_TEXT].size = sizeof(text);
	mod.extable = mod_entries;
	mod.num_exentries = 2;
	// The module's fields and bounds are complete before the list makes it visible to a search.
	module_bounds_widen(&mod);
	list_add_rcu(&mod.list, &modules);

	const struct exception_table_entry *e = exception_table_search(shared);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ex_to_fixup(e), 0x1000UL) << "the kernel's own entry wins";
	e = exception_table_search(module_only);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ex_to_fixup(e), 0x3000UL);
	// This address lies inside the module's text but has no entry, so being in range is not
	// enough.
	EXPECT_EQ(exception_table_search((unsigned long)&text[24]), nullptr);

	list_del_rcu(&mod.list);
	EXPECT_EQ(exception_table_search(module_only), nullptr) << "gone with the module";
}

TEST(sys_ni, numbers_without_a_service_return_enosys)
{
	struct pt_regs regs = {};
	for (int i = 3; i <= 8; i++)
		regs.gpr[i] = 0xdead0000UL + i;
	struct pt_regs before = regs;
	EXPECT_EQ(syscall_not_implemented(&regs), -ENOSYS);
	// One number is looked for in each list. Without this an empty list would pass, because the
	// loops would have nothing to check.
	bool has17 = false, has51 = false;
	for (unsigned short nr : syscall_not_implemented_numbers)
		has17 |= nr == 17;
	for (const auto &stub : syscall_optional_stubs) {
		EXPECT_EQ(stub.fn(&regs), -ENOSYS) << stub.nr;
		has51 |= stub.nr == 51;
		// Each number has its own function.
		for (const auto &other : syscall_optional_stubs)
			if (&other != &stub)
				EXPECT_NE(other.fn, stub.fn) << stub.nr << " and " << other.nr;
	}
	EXPECT_TRUE(has17 && has51);
	EXPECT_EQ(memcmp(&regs, &before, sizeof(regs)), 0) << "nothing changed";
}
