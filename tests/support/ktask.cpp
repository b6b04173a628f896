#include <memory>
#include <vector>

#include "kboot.h"
#include "ktask.h"
#include "../../kernel/sched/sched.h"
#include <zelvo/futex.h>
#include <zelvo/workqueue.h>
#include <zelvo/sched/task.h>
#include <zelvo/cgroup.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/sched/user.h>
#include <zelvo/kthread.h>
#include <zelvo/maple_tree.h>
#include <zelvo/radix-tree.h>
#include <zelvo/gfp.h>
#include <zelvo/err.h>
#include <zelvo/rmap.h>
#include "../../lib/maple_tree_internal.h"
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>
#include <zelvo/jump_label.h>
#include <zelvo/irqflags.h>
#include <zelvo/bug.h>
#include <arch/switch_to.h>

void ktest_process_boot()
{
	static bool done;
	ktest_boot();
	if (done)
		return;
	done = true;
	// The image's order: trees, the pid table, credentials, the process caches.
	if (!maple_node_cache)
		maple_tree_init();
	if (!radix_tree_node_cachep)
		radix_tree_init();
	pid_table_init();
	anon_vma_caches_init();
	cred_cache_init();
	uid_cache_init();
	fork_cache_init(totalram_pages());
	process_caches_init();
	sigqueue_cache_init();
	// Exits walk robust lists and wake child-tid waiters on futex buckets.
	futex_bucket_table_init();
	// The boot task stands in for kthreadd, the parent of every kernel
	// thread, which ignores every signal: its children are reaped as they end.
	init_sighand.actions[SIGCHLD - 1].handler = SIGHANDLER_IGNORE;
	// Number 1 is init's, and init's exit stops the system: the tests'
	// tasks start at 2.
	static struct pid *init_pid = pid_alloc(&init_pid_ns, nullptr, 0);
	BUG_ON(IS_ERR(init_pid) || pid_nr(init_pid) != 1);
}

void ktest_sched_boot()
{
	static bool done;
	// As in the image: the early controllers' root states before any task is made.
	if (!cgroup_boot_cset.subsys[cpu_cgrp_id] && list_empty(&init_task.children))
		cgroup_init_early_boot();
	ktest_process_boot();
	if (done)
		return;
	done = true;
	bool was = static_key_initialized;
	static_key_initialized = true;
	sched_clock_start();
	static_key_initialized = was;
	sched_slice_setup();
}

struct task_struct *ktest_kthreadd_start()
{
	ktest_process_boot();
	if (kthread_creator_task)
		return kthread_creator_task;
	pid_t pid = kernel_thread_fork(kthreadd, nullptr, nullptr, DUP_FS | DUP_FILES);
	BUG_ON(pid < 0);
	kthread_creator_task = task_lookup_pid_ns(pid, &init_pid_ns);
	ktest_run_tasks();
	return kthread_creator_task;
}

void ktest_workers_boot()
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	if (!wq_started)
		workqueue_init_boot();
}

struct ktest_task {
	std::function<void()> body;
	struct task_struct *task = nullptr;
	bool done = false;
};

static std::vector<std::unique_ptr<ktest_task>> tasks;

static int ktest_task_main(void *arg)
{
	auto *rec = static_cast<ktest_task *>(arg);
	rec->body();
	rec->done = true;
	task_exit(0);
}

static ktest_task *record_of(struct task_struct *t)
{
	for (auto &r : tasks)
		if (r->task == t)
			return r.get();
	return nullptr;
}

// The scheduling settings a child copies from its creator.
struct sched_settings {
	unsigned int policy;
	int nice_prio, policy_prio, effective_prio;
	unsigned int reset_on_fork;
	u32 weight, inverse_weight;

	static sched_settings of(const struct task_struct *t)
	{
		return {t->policy,	   t->nice_prio, t->policy_prio, t->effective_prio, t->reset_on_fork,
			t->fair_entity.weight, t->fair_entity.inverse_weight};
	}
	void apply(struct task_struct *t) const
	{
		t->policy = policy;
		t->nice_prio = nice_prio;
		t->policy_prio = policy_prio;
		t->effective_prio = effective_prio;
		t->reset_on_fork = reset_on_fork;
		t->fair_entity.weight = weight;
		t->fair_entity.inverse_weight = inverse_weight;
	}
};

struct task_struct *ktest_task_create(const ktest_task_spec &spec, std::function<void()> body)
{
	ktest_process_boot();
	auto rec = std::make_unique<ktest_task>();
	rec->body = std::move(body);

	// A kernel thread as kthreadd forks one.
	struct clone_request args = {};
	args.flags = DUP_VM | DUP_UNTRACED | DUP_FS | DUP_FILES;
	args.exit_signal = SIGCHLD;
	args.is_kthread = 1;
	args.name = spec.name;
	args.thread_fn = ktest_task_main;
	args.thread_arg = rec.get();

	// The child takes its creator's settings: the test's are lent for the copy.
	struct task_struct *creator = current;
	sched_settings saved = sched_settings::of(creator);
	creator->policy = spec.policy;
	creator->nice_prio = creator->policy_prio = creator->effective_prio = NICE_TO_PRIO(spec.nice);
	creator->reset_on_fork = spec.reset_on_fork;
	task_set_load_weight(creator, false);
	if (spec.weight) {
		creator->fair_entity.weight = spec.weight;
		creator->fair_entity.inverse_weight = 0;
	}
	struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
	saved.apply(creator);
	BUG_ON(IS_ERR(p));

	// One reference for the task itself (dropped after it dies), one for the fixture.
	get_task_struct(p);
	rec->task = p;
	tasks.push_back(std::move(rec));
	sched_wake_up_new_task(p);
	return p;
}

bool ktest_task_done(struct task_struct *t)
{
	ktest_task *rec = record_of(t);
	return rec && rec->done;
}

void ktest_task_put(struct task_struct *t)
{
	for (auto it = tasks.begin(); it != tasks.end(); ++it) {
		if ((*it)->task != t)
			continue;
		BUG_ON(!(*it)->done);
		tasks.erase(it);
		break;
	}
	put_task_struct(t);
	// The record and its stack go after a grace period, queued here by the
	// idle (boot) task, which RCU then asks to reschedule: run it now and
	// leave no request behind.
	if (current == &init_task) {
		rcu_test_end_grace_period();
		clear_tsk_need_resched(current);
	}
}

struct task_struct *ktest_sleeping_task(const char *name)
{
	struct task_struct *t = ktest_task_create(name, [] {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	});
	ktest_run_tasks();
	BUG_ON(READ_ONCE(t->state) != TASK_INTERRUPTIBLE);
	return t;
}

void ktest_task_finish(struct task_struct *t)
{
	wake_up_process(t);
	ktest_run_tasks();
	ktest_task_put(t);
}

void ktest_run_tasks()
{
	BUG_ON(current != &init_task);
	set_tsk_need_resched(current);
	schedule();
	// Dead tasks are freed after a grace period.
	rcu_test_end_grace_period();
}

// The tick device interrupts by itself when its time comes on the way.
void ktest_busy_ns(unsigned long long ns) { ktest_clock_advance_ns(ns); }

void ktest_spin_until(unsigned long long end, const std::function<void()> &each)
{
	while (ktest_clock_ns() < end) {
		if (each)
			each();
		ktest_busy_ns(1000000 - ktest_clock_ns() % 1000000);
		cond_resched();
	}
}

std::vector<int> ktest_turns(const std::vector<char> &trace, std::string *pattern)
{
	std::vector<int> runs;
	for (size_t i = 0; i < trace.size(); i++) {
		if (i == 0 || trace[i] != trace[i - 1])
			runs.push_back(0);
		runs.back()++;
	}
	pattern->clear();
	for (int r : runs)
		*pattern += std::to_string(r) + " ";
	return runs;
}

bool ktest_as_process(std::function<void()> body)
{
	bool ran = false;
	struct task_struct *t = ktest_task_create("process", [&] {
		body();
		ran = true;
	});
	ktest_run_tasks();
	ktest_task_put(t);
	return ran;
}

bool ktest_yield_until(const std::function<bool()> &cond, int max_yields)
{
	for (int n = 0; n < max_yields; n++) {
		if (cond())
			return true;
		yield();
	}
	return cond();
}

bool ktest_run_until_done(struct task_struct *t, int max_waits)
{
	for (int n = 0;; n++) {
		ktest_run_tasks();
		if (ktest_task_done(t))
			return true;
		if (n == max_waits || !ktest_idle_wait())
			return false;
	}
}
