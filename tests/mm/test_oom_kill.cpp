// The out-of-memory killer on real processes: children forked from a test
// process, each with an address space of its own holding written anonymous
// pages. Selection by badness and its exclusions, the abort while a victim
// dies, the panic and no-kill paths, the report and the kill lines from the
// captured log, the reaper on the test clock, and the memory-release call.
#include <functional>

#include "kernel/cred_env.h"
#include "support/ktask.h"
#include "kernel/signal_env.h"
#include "support/kmm.h"
#include <arch/mmu_context.h>
#include <zelvo/oom.h>
#include <zelvo/memcontrol.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/vmstat.h>
#include <zelvo/bitops.h>
#include <zelvo/sprintf.h>
#include <zelvo/swap.h>

namespace {

constexpr unsigned long HOG_BASE = 0x10000000;

// The ticks of the test clock, each followed by a turn of every runnable task.
void pass_ticks(unsigned int ticks)
{
	for (unsigned int i = 0; i < ticks; i++) {
		ktest_busy_ns(10000000);
		ktest_run_tasks();
	}
}

// The current process takes an address space of its own with pages written.
struct mm_struct *own_memory(unsigned long pages)
{
	struct mm_struct *mm = mm_struct_alloc();
	current->mm = mm;
	if (!mm || !pages)
		return mm;
	ktest_map_fixed(mm, HOG_BASE, pages * PAGE_SIZE, PROT_READ | PROT_WRITE);
	down_read(&mm->mmap_lock);
	for (unsigned long i = 0; i < pages; i++) {
		unsigned long addr = HOG_BASE + i * PAGE_SIZE;
		handle_mm_fault(vma_lookup(mm, addr), addr, FF_WRITE, nullptr);
	}
	up_read(&mm->mmap_lock);
	return mm;
}

long anon_pages(struct mm_struct *mm) { return atomic_long_read(&mm->rss_counters[MM_ANONPAGES]); }

// A process forked from the boot task (which reaps it at its end) with
// pages of memory and the adjustment. It runs until it is killed or done;
// stuck, it first sleeps deaf to signals until woken, with lock_held
// holding its address-space lock meanwhile. The test body stays on the
// boot task: the report and the checks need more stack than a task has.
struct hog {
	struct task_struct *task = nullptr;
	pid_t pid = 0;
	bool done = false;
	bool stuck = false;
	bool lock_held = false;
	std::string name;
	// What it does as itself once its memory is in place.
	std::function<void()> act;

	void start(const char *name, unsigned long pages, short adj = 0, unsigned long flags = SIGCHLD)
	{
		task = proc_fork(
			[this, pages, adj, flags] {
				current->signal->oom_score_adj = adj;
				// A sharer keeps the space its creator lent it.
				struct mm_struct *mm = (flags & DUP_VM) ? current->mm : own_memory(pages);
				if (act)
					act();
				if (lock_held)
					down_write(&mm->mmap_lock);
				if (stuck)
					proc_nap();
				if (lock_held)
					up_write(&mm->mmap_lock);
				user_wait(done);
			},
			flags, name);
		get_task_struct(task);
		pid = task->pid;
		this->name = name;
		ktest_run_tasks();
	}
	struct mm_struct *mm() const { return task->mm; }
	// Lets a hog that was not killed end.
	int finish()
	{
		done = true;
		return end();
	}
	// Wakes it and waits for its end: its exit status.
	int end()
	{
		wake_up_process(task);
		ktest_run_tasks();
		EXPECT_NE(task->exit_state, 0u) << task->command_name << " did not end";
		if (!task->exit_state)
			stop();
		int status = (task->signal->flags & SIGNALF_GROUP_EXIT) ? task->signal->group_exit_code : task->exit_code;
		put_task_struct(task);
		task = nullptr;
		return status;
	}
	// The process reads this record: whatever the test did (a wrong
	// kill, an assertion that returned early), it ends before the record
	// goes, and it is then waited for.
	~hog()
	{
		if (!task)
			return;
		if (!task->exit_state)
			stop();
		EXPECT_NE(task->exit_state, 0u) << name << " could not be stopped";
		put_task_struct(task);
	}

private:
	// Lets the body run out: out of its nap (a held lock is then let go),
	// with nothing left to wait for.
	void stop()
	{
		done = true;
		wake_up_process(task);
		ktest_run_tasks();
	}
};

struct oom_control system_request(gfp_t gfp = GFP_KERNEL, int order = 0)
{
	struct oom_control oc = {};
	oc.gfp_mask = gfp;
	oc.order = order;
	return oc;
}

int count_lines(const KlogCapture &log, const std::string &needle)
{
	int n = 0;
	for (const auto &t : log.texts())
		n += t.find(needle) != std::string::npos;
	return n;
}

// Rows of the report's task table naming the process.
int task_rows(const KlogCapture &log, const std::string &name)
{
	int n = 0;
	for (const auto &t : log.texts())
		n += t[0] == '[' && t.size() > name.size() && t.compare(t.size() - name.size() - 1, std::string::npos,
									 " " + name) == 0;
	return n;
}

std::string killed_prefix(const char *message, const hog &h)
{
	return std::string(message) + ": Killed process " + std::to_string(h.pid) + " (" + h.name + ")";
}

class oom_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Processes with address spaces of their own take hardware context ids.
		if (!ktest_booted())
			ktest_set_boot_hooks(mmu_context_alloc_init, nullptr);
		ktest_workers_boot();
		static bool started;
		if (!started) {
			started = true;
			EXPECT_EQ(oom_init(), 0);
		}
	}
	void SetUp() override
	{
		// The kill report's rate limit starts afresh.
		ktest_busy_ns(6000000000ULL);
		ktest_run_tasks();
		sysctl_panic_on_oom = 0;
		sysctl_oom_kill_allocating_task = 0;
		sysctl_oom_dump_tasks = 1;
	}
	void TearDown() override
	{
		// Queued victims' timers run out; the reaper ends its work.
		ktest_busy_ns(3000000000ULL);
		ktest_run_tasks();
		EXPECT_EQ(atomic_read(&oom_victim_count), 0) << "a victim left its mark";
		sysctl_panic_on_oom = 0;
		proc_bodies().clear();
	}
};

} // namespace

TEST_F(oom_test, badness_is_memory_plus_the_adjustment_scaled_to_the_total)
{
	hog big, never, kthread;
	big.start("big", 12, 1000);
	never.start("never", 40, OOM_SCORE_ADJ_MIN);
	kthread.start("kthread", 40);
	// A kernel thread working on a borrowed address space.
	kthread.task->flags |= TASKF_KTHREAD;

	long tables = atomic_long_read(&big.mm()->page_table_bytes) / (long)PAGE_SIZE;
	EXPECT_GE(tables, 1);
	EXPECT_EQ(oom_task_score(big.task, 1000), 12 + tables + 1000);
	EXPECT_EQ(oom_task_score(big.task, 999), 12 + tables) << "total / 1000 comes first";
	EXPECT_EQ(oom_task_score(big.task, 2500), 12 + tables + 2000);
	EXPECT_EQ(oom_task_score(never.task, 1000), OOM_SCORE_NONE);
	EXPECT_EQ(oom_task_score(kthread.task, 1000), OOM_SCORE_NONE);
	big.task->signal->oom_score_adj = -500;
	EXPECT_EQ(oom_task_score(big.task, 1000), 12 + tables - 500) << "it may be negative";
	set_bit(MMF_OOM_SKIP, &big.mm()->mm_flags);
	EXPECT_EQ(oom_task_score(big.task, 1000), OOM_SCORE_NONE) << "a space already torn down";

	kthread.task->flags &= ~TASKF_KTHREAD;
	EXPECT_EQ(big.finish(), 0);
	EXPECT_EQ(never.finish(), 0);
	EXPECT_EQ(kthread.finish(), 0);
}

// Init, kernel threads and -1000 are passed over, however big; of two
// equal scores the later process wins; the report lists every candidate.
TEST_F(oom_test, selection_report_and_kill)
{
	hog small, first, second, never, init, kthread;
	small.start("small", 4);
	first.start("first", 16);
	second.start("second", 16);
	never.start("never", 64, OOM_SCORE_ADJ_MIN);
	init.start("init", 64);
	kthread.start("kthread", 64);
	kthread.task->flags |= TASKF_KTHREAD;
	// The killer knows init by its thread-group id.
	pid_t init_tgid = init.task->thread_group_id;
	init.task->thread_group_id = 1;

	struct mm_struct *mm = second.mm();
	unsigned long total_vm = mm->total_vm;
	long table_bytes = atomic_long_read(&mm->page_table_bytes);
	unsigned long kills = vm_event_states.event[OOM_KILL];
	KlogCapture log;
	struct oom_control oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	init.task->thread_group_id = init_tgid;

	EXPECT_EQ(vm_event_states.event[OOM_KILL] - kills, 1u);
	EXPECT_EQ(oc.constraint, CONSTRAINT_NONE);
	EXPECT_EQ(oc.total_pages, totalram_pages() + (unsigned long)total_swap_pages);
	std::string all = log.joined();
	std::string head = std::string(current->command_name) +
			   " invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0";
	EXPECT_NE(all.find(head), std::string::npos) << all;
	EXPECT_NE(all.find("Mem-Info:"), std::string::npos);
	EXPECT_NE(all.find("Tasks state (memory values in pages):\n"
			   "[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n"),
		  std::string::npos);
	char row[160];
	snprintf(row, sizeof(row), "[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s", second.pid, 0, second.pid,
		 total_vm, 16UL, table_bytes, 0UL, (short)0, "second");
	EXPECT_NE(all.find(row), std::string::npos) << row;
	EXPECT_EQ(count_lines(log, "         -1000 never"), 1) << "listed, though never chosen";
	EXPECT_EQ(task_rows(log, "small"), 1);
	EXPECT_EQ(task_rows(log, "first"), 1);
	EXPECT_EQ(task_rows(log, "init"), 0);
	EXPECT_EQ(task_rows(log, "kthread"), 0);
	EXPECT_EQ(task_rows(log, "kthreadd"), 0) << "without an address space";
	std::string summary = "oom-kill:constraint=CONSTRAINT_NONE,nodemask=,global_oom,task=second,pid=" +
			      std::to_string(second.pid) + ",uid=0";
	EXPECT_NE(all.find(summary), std::string::npos) << all;
	char kill[256];
	snprintf(kill, sizeof(kill),
		 "Out of memory: Killed process %d (second) total-vm:%lukB, anon-rss:64kB, file-rss:0kB, "
		 "shmem-rss:0kB, UID:0 pgtables:%lukB oom_score_adj:0",
		 second.pid, total_vm * 4, (unsigned long)table_bytes / 1024);
	EXPECT_NE(all.find(kill), std::string::npos) << all;
	EXPECT_EQ(count_lines(log, "Killed process"), 1);

	EXPECT_TRUE(tsk_is_oom_victim(second.task));
	EXPECT_EQ(second.task->signal->oom_victim_mm, mm);
	EXPECT_TRUE(test_tsk_thread_flag(second.task, _TIF_RESERVES_ACCESS));
	EXPECT_TRUE(fatal_signal_pending(second.task));
	EXPECT_FALSE(tsk_is_oom_victim(first.task));
	EXPECT_EQ(atomic_read(&oom_victim_count), 1);
	EXPECT_EQ(second.end(), SIGKILL);
	EXPECT_EQ(atomic_read(&oom_victim_count), 0) << "its exit cleared the mark";

	kthread.task->flags &= ~TASKF_KTHREAD;
	for (hog *h : {&small, &first, &never, &init, &kthread})
		EXPECT_EQ(h->finish(), 0) << h->name;
}

TEST_F(oom_test, a_dying_victim_stops_the_selection_except_for_sysrq)
{
	hog big, other;
	big.stuck = true;
	big.start("big", 32);
	other.start("other", 8);
	struct oom_control oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	EXPECT_TRUE(tsk_is_oom_victim(big.task));

	KlogCapture log;
	oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc)) << "progress is expected";
	EXPECT_EQ(oc.chosen, OOM_CHOSEN_ABORT);
	EXPECT_EQ(count_lines(log, "invoked oom-killer"), 0);
	EXPECT_FALSE(tsk_is_oom_victim(other.task));

	oc = system_request(GFP_KERNEL, -1);
	EXPECT_TRUE(oom_out_of_memory(&oc));
	EXPECT_EQ(oc.chosen, big.task) << "SysRq looks past the dying victim";
	EXPECT_EQ(count_lines(log, "Killed process"), 0) << "it dies anyway: no second kill";

	// Once its space is done with, the next request chooses another.
	set_bit(MMF_OOM_SKIP, &big.mm()->mm_flags);
	oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	EXPECT_EQ(count_lines(log, killed_prefix("Out of memory", other)), 1);
	EXPECT_EQ(other.end(), SIGKILL);
	EXPECT_EQ(big.end(), SIGKILL);
}

TEST_F(oom_test, the_origin_flag_wins_with_the_highest_score)
{
	hog small, big;
	small.start("small", 2);
	big.start("big", 64);
	small.task->signal->oom_origin = 1;
	KlogCapture log;
	struct oom_control oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	EXPECT_EQ(oc.chosen_score, 2147483647L);
	EXPECT_EQ(count_lines(log, killed_prefix("Out of memory", small)), 1);
	EXPECT_EQ(small.end(), SIGKILL);
	EXPECT_EQ(big.finish(), 0);
}

// The panic setting and the request's origin decide between a panic (the
// report first) and going on.
TEST_F(oom_test, panic_on_oom_and_requests_that_never_kill)
{
	// A domain the disabled controller knows nothing of.
	static char cgroup_record;
	struct mem_cgroup *cgroup = (struct mem_cgroup *)&cgroup_record;
	struct {
		int panic_on_oom;
		bool in_cgroup, sysrq;
		const char *panic;
	} cases[] = {
		{1, false, false, "Out of memory: system-wide panic_on_oom is enabled"},
		{1, true, false, nullptr},
		{1, false, true, nullptr},
		{2, false, false, "Out of memory: compulsory panic_on_oom is enabled"},
		{2, true, false, "Out of memory: compulsory panic_on_oom is enabled"},
	};
	for (auto &c : cases) {
		sysctl_panic_on_oom = c.panic_on_oom;
		struct oom_control oc = system_request(GFP_KERNEL, c.sysrq ? -1 : 0);
		oc.memcg = c.in_cgroup ? cgroup : nullptr;
		std::string msg;
		KlogCapture log;
		bool panicked = ktest_catch_panic([&] { oom_out_of_memory(&oc); }, &msg);
		EXPECT_EQ(panicked, c.panic != nullptr) << c.panic_on_oom << c.in_cgroup << c.sysrq;
		if (c.panic) {
			EXPECT_EQ(msg, c.panic);
			EXPECT_TRUE(log.contains(" invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL)")) << "the report comes first";
			EXPECT_EQ(count_lines(log, "oom-kill:"), 0) << "without a victim";
		} else {
			EXPECT_TRUE(log.contains("Out of memory and no killable processes..."));
		}
	}

	// With a process to kill: a cgroup request looks only at the cgroup's
	// tasks (none here), a request without file-system calls kills nobody,
	// and SysRq kills whatever the panic setting says.
	sysctl_panic_on_oom = 0;
	hog h;
	h.start("hog", 8);
	KlogCapture log;
	struct oom_control oc = system_request();
	oc.memcg = cgroup;
	EXPECT_FALSE(oom_out_of_memory(&oc));
	EXPECT_EQ(oc.constraint, CONSTRAINT_MEMCG);
	EXPECT_EQ(oc.total_pages, 1u) << "at least one page";
	oc = system_request(GFP_NOFS);
	oc.memcg = cgroup;
	EXPECT_FALSE(oom_out_of_memory(&oc)) << "a cgroup request without file-system calls still selects";
	oc = system_request(GFP_NOFS);
	EXPECT_TRUE(oom_out_of_memory(&oc)) << "the allocator copes without file-system calls";
	EXPECT_FALSE(tsk_is_oom_victim(h.task));
	EXPECT_EQ(count_lines(log, "Killed process"), 0);

	sysctl_panic_on_oom = 1;
	oc = system_request(GFP_KERNEL, -1);
	EXPECT_FALSE(ktest_catch_panic([&] { EXPECT_TRUE(oom_out_of_memory(&oc)); }));
	EXPECT_EQ(count_lines(log, killed_prefix("Out of memory", h)), 1);
	sysctl_panic_on_oom = 0;
	EXPECT_EQ(h.end(), SIGKILL);
}

TEST_F(oom_test, only_init_and_kernel_threads_left)
{
	std::string msg;
	KlogCapture log;
	struct oom_control oc = system_request();
	EXPECT_TRUE(ktest_catch_panic([&] { oom_out_of_memory(&oc); }, &msg));
	EXPECT_EQ(msg, "System is deadlocked on memory");
	EXPECT_TRUE(log.contains("Out of memory and no killable processes..."));
	EXPECT_TRUE(log.contains(" invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0"));

	log.clear();
	oc = system_request(GFP_KERNEL, -1);
	EXPECT_FALSE(ktest_catch_panic([&] { EXPECT_FALSE(oom_out_of_memory(&oc)); }));
	EXPECT_TRUE(log.contains("Out of memory and no killable processes...")) << "from SysRq only the warning";
	EXPECT_TRUE(log.contains("order=-1"));
}

TEST_F(oom_test, the_allocating_task_is_killed_when_asked)
{
	hog big, alloc;
	big.start("big", 64);
	sysctl_oom_kill_allocating_task = 1;
	// The task table would need more stack than a test task has.
	sysctl_oom_dump_tasks = 0;
	KlogCapture log;
	bool progress = false;
	alloc.act = [&] {
		struct oom_control oc = system_request();
		progress = oom_out_of_memory(&oc);
	};
	alloc.start("allocator", 2);
	EXPECT_TRUE(progress);
	EXPECT_EQ(alloc.end(), SIGKILL);
	EXPECT_TRUE(log.contains("Out of memory (oom_kill_allocating_task): Killed process " + std::to_string(alloc.pid) +
				 " (allocator)"))
		<< log.joined();
	EXPECT_FALSE(tsk_is_oom_victim(big.task)) << "the bigger process lives";
	EXPECT_EQ(big.finish(), 0);
}

TEST_F(oom_test, a_victim_without_memory_left_is_not_killed)
{
	hog empty;
	empty.start("empty", 0);
	// Its one thread has given its space up already.
	struct mm_struct *mm = empty.task->mm;
	empty.task->mm = nullptr;
	KlogCapture log;
	struct oom_control oc = system_request();
	oc.total_pages = 1000;
	get_task_struct(empty.task);
	oc.chosen = empty.task;
	oom_kill_process(&oc, "Out of memory");
	EXPECT_TRUE(log.contains("Out of memory: OOM victim " + std::to_string(empty.pid) +
				 " (empty) is already exiting. Skip killing the task"));
	EXPECT_FALSE(signal_pending(empty.task));
	EXPECT_FALSE(tsk_is_oom_victim(empty.task));
	empty.task->mm = mm;
	EXPECT_EQ(empty.finish(), 0);
}

// Processes sharing the victim's space die with it, kernel threads are left
// alone, and init keeps the space alive: it is never reaped.
TEST_F(oom_test, sharers_of_the_space_and_a_space_pinned_by_init)
{
	hog victim, pinner, sharer, worker;
	// Above the sharers, whose memory is the same.
	victim.start("victim", 16, 1);
	struct mm_struct *mm = victim.mm();
	// The boot task lends the victim's space to the processes it forks.
	current->mm = mm;
	pinner.stuck = true;
	pinner.start("pinner", 0, 0, SIGCHLD | DUP_VM);
	sharer.start("sharer", 0, 0, SIGCHLD | DUP_VM);
	worker.start("worker", 0, 0, SIGCHLD | DUP_VM);
	current->mm = nullptr;
	worker.task->flags |= TASKF_KTHREAD;
	pid_t pinner_tgid = pinner.task->thread_group_id;
	pinner.task->thread_group_id = 1;

	KlogCapture log;
	struct oom_control oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	pinner.task->thread_group_id = pinner_tgid;
	EXPECT_EQ(count_lines(log, killed_prefix("Out of memory", victim)), 1) << log.joined();
	EXPECT_TRUE(log.contains("oom killer " + std::to_string(victim.pid) + " (victim) has mm pinned by " +
				 std::to_string(pinner.pid) + " (pinner)"));
	EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags));
	EXPECT_FALSE(test_bit(MMF_OOM_REAP_QUEUED, &mm->mm_flags)) << "never queued for the reaper";
	EXPECT_TRUE(fatal_signal_pending(sharer.task));
	EXPECT_FALSE(signal_pending(pinner.task));
	EXPECT_FALSE(signal_pending(worker.task));

	mmgrab(mm);
	EXPECT_EQ(victim.end(), SIGKILL);
	EXPECT_EQ(sharer.end(), SIGKILL);
	pass_ticks(OOM_REAPER_DELAY + 20);
	EXPECT_EQ(count_lines(log, "oom_reaper:"), 0);
	EXPECT_EQ(anon_pages(mm), 16) << "the pinned space keeps its pages";
	worker.task->flags &= ~TASKF_KTHREAD;
	EXPECT_EQ(worker.finish(), 0);
	EXPECT_EQ(pinner.finish(), 0);
	mmdrop(mm);
}

TEST_F(oom_test, a_victim_that_exits_in_time_is_not_reaped)
{
	hog victim;
	victim.start("victim", 16);
	KlogCapture log;
	struct oom_control oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	EXPECT_EQ(count_lines(log, killed_prefix("Out of memory", victim)), 1);
	struct mm_struct *mm = victim.task->signal->oom_victim_mm;
	EXPECT_TRUE(test_bit(MMF_OOM_REAP_QUEUED, &mm->mm_flags));
	int refs = refcount_read(&victim.task->refs);
	EXPECT_EQ(victim.task->oom_reaper_timer.expires, jiffies + OOM_REAPER_DELAY);
	get_task_struct(victim.task);
	struct task_struct *t = victim.task;
	EXPECT_EQ(victim.end(), SIGKILL);
	EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags)) << "the exit unmapped it";
	pass_ticks(OOM_REAPER_DELAY + 20);
	EXPECT_EQ(count_lines(log, "oom_reaper:"), 0);
	EXPECT_LT(refcount_read(&t->refs), (unsigned)refs) << "the timer dropped its reference";
	put_task_struct(t);
}

// A victim stuck where the kill cannot reach it loses its private memory
// to the reaper two seconds later; the memory-release call then has
// nothing left to do.
TEST_F(oom_test, a_stuck_victim_is_reaped_after_the_delay)
{
	hog victim;
	victim.stuck = true;
	victim.start("victim", 16);
	struct mm_struct *mm = victim.mm();
	KlogCapture log;
	struct oom_control oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	pass_ticks(OOM_REAPER_DELAY - 10);
	EXPECT_EQ(count_lines(log, "oom_reaper:"), 0) << "not before the delay";
	pass_ticks(20);
	EXPECT_TRUE(log.contains("oom_reaper: reaped process " + std::to_string(victim.pid) +
				 " (victim), now anon-rss:0kB, file-rss:0kB, shmem-rss:0kB"))
		<< log.joined();
	EXPECT_EQ(anon_pages(mm), 0);
	EXPECT_TRUE(test_bit(MMF_UNSTABLE, &mm->mm_flags));
	EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags));
	EXPECT_EQ(victim.task->oom_reaper_list, nullptr);
	EXPECT_EQ(process_memory_release_task(victim.task), 0) << "already reaped";
	EXPECT_EQ(victim.end(), SIGKILL);
}

TEST_F(oom_test, a_reaper_that_never_gets_the_lock_gives_up)
{
	hog victim, next;
	victim.stuck = victim.lock_held = true;
	victim.start("victim", 16);
	next.start("next", 4);
	struct mm_struct *mm = victim.mm();
	KlogCapture log;
	struct oom_control oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	pass_ticks(OOM_REAPER_DELAY + (OOM_REAP_ATTEMPTS - 1) * OOM_REAP_RETRY_TICKS - 5);
	EXPECT_EQ(count_lines(log, "oom_reaper:"), 0) << "still trying";
	pass_ticks(40);
	EXPECT_TRUE(log.contains("oom_reaper: unable to reap pid:" + std::to_string(victim.pid) + " (victim)"))
		<< log.joined();
	EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags));
	EXPECT_EQ(anon_pages(mm), 16);

	// The given-up victim no longer holds the killer back.
	oc = system_request();
	EXPECT_TRUE(oom_out_of_memory(&oc));
	EXPECT_EQ(count_lines(log, killed_prefix("Out of memory", next)), 1);
	EXPECT_EQ(next.end(), SIGKILL);
	EXPECT_EQ(victim.end(), SIGKILL);
}

TEST_F(oom_test, memory_release_reaps_only_processes_already_dying)
{
	EXPECT_EQ(process_memory_release(3, 1), -EINVAL) << "flags";
	EXPECT_EQ(process_memory_release(3, 0), -EBADF) << "no descriptor names a process yet";
	struct pt_regs regs = {};
	regs.gpr[3] = 3;
	regs.gpr[4] = 2;
	EXPECT_EQ(sys_process_memory_release(&regs), -EINVAL);

	hog living, bare, dying;
	living.start("living", 8);
	bare.start("bare", 0);
	dying.stuck = true;
	dying.start("dying", 12);
	struct mm_struct *bare_mm = bare.task->mm;
	bare.task->mm = nullptr;
	EXPECT_EQ(process_memory_release_task(bare.task), -ESRCH);
	bare.task->mm = bare_mm;
	EXPECT_EQ(process_memory_release_task(living.task), -EINVAL);
	EXPECT_EQ(anon_pages(living.mm()), 8);

	// Killed, but stuck before it could exit: its memory goes now.
	EXPECT_EQ(task_send_signal(SIGKILL, SEND_SIG_PRIV, dying.task, PIDTYPE_TGID), 0);
	EXPECT_EQ(process_memory_release_task(dying.task), 0);
	EXPECT_EQ(anon_pages(dying.mm()), 0);
	EXPECT_TRUE(test_bit(MMF_UNSTABLE, &dying.mm()->mm_flags));

	EXPECT_EQ(living.finish(), 0);
	EXPECT_EQ(bare.finish(), 0);
	EXPECT_EQ(dying.end(), SIGKILL);
}

// Each victim is counted once; the exit of the last wakes those waiting.
TEST_F(oom_test, the_last_victim_exit_wakes_the_waiters)
{
	hog a, b;
	a.start("a", 8);
	b.start("b", 8);
	oom_mark_victim(a.task);
	oom_mark_victim(b.task);
	oom_mark_victim(b.task);
	EXPECT_EQ(atomic_read(&oom_victim_count), 2) << "marked once";
	struct task_struct *waiter =
		ktest_task_create("waiter", [] { wait_event(oom_victim_waitq, atomic_read(&oom_victim_count) == 0); });
	EXPECT_EQ(a.task->signal->oom_victim_mm, a.mm());
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(waiter));
	EXPECT_EQ(a.finish(), 0);
	EXPECT_EQ(atomic_read(&oom_victim_count), 1);
	EXPECT_FALSE(ktest_task_done(waiter));
	EXPECT_EQ(b.finish(), 0);
	EXPECT_EQ(atomic_read(&oom_victim_count), 0);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(waiter));
	ktest_task_finish(waiter);
}

TEST_F(oom_test, a_fault_out_of_memory_is_retried_unless_the_task_dies)
{
	KlogCapture log;
	pagefault_out_of_memory();
	EXPECT_TRUE(log.contains("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF"));
	EXPECT_FALSE(signal_pending(current)) << "nobody is killed for it";
}

// A fork copies the parent's accounted areas with a commitment of their own,
// and the child's exit gives exactly that back: Committed_AS (what
// vm_memory_committed counts) is where it started after both are gone.
TEST_F(oom_test, a_forked_copy_of_accounted_areas_is_committed_until_its_exit)
{
	unsigned long before = vm_memory_committed();
	hog parent;
	parent.start("parent", 16);
	unsigned long with_parent = vm_memory_committed();
	EXPECT_EQ(with_parent, before + 16) << "the parent's writable private mapping";

	// The boot task lends the parent's space: the child gets a copy of it.
	current->mm = parent.mm();
	bool child_done = false;
	proc_bodies().push_back(std::make_unique<proc_body>([&] { user_wait(child_done); }));
	struct clone_request args = {};
	args.exit_signal = SIGCHLD;
	args.thread_fn = proc_main;
	args.thread_arg = proc_bodies().back().get();
	args.name = "child";
	pid_t nr = task_clone(&args);
	current->mm = nullptr;
	ASSERT_GT(nr, 0);
	struct task_struct *child = task_lookup_pid_ns(nr, &init_pid_ns);
	ASSERT_NE(child, nullptr);
	get_task_struct(child);
	ktest_run_tasks();
	ASSERT_NE(child->mm, parent.mm());
	EXPECT_EQ(vm_memory_committed(), with_parent + 16) << "the copy commits as much";
	child_done = true;
	wake_up_process(child);
	ktest_run_tasks();
	EXPECT_NE(child->exit_state, 0u);
	put_task_struct(child);
	EXPECT_EQ(vm_memory_committed(), with_parent) << "the child's exit gives its copy's back";
	parent.finish();
	EXPECT_EQ(vm_memory_committed(), before);
}
