#include <memory>
#include <vector>

#include "kboot.h"
#include "ktask.h"
#include "../../kernel/sched/sched.h"
#include <zelvo/sched/task.h>
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>
#include <zelvo/jump_label.h>
#include <zelvo/irqflags.h>
#include <zelvo/bug.h>
#include <arch/switch_to.h>

void ktest_sched_boot()
{
	static bool done;
	ktest_boot();
	if (done)
		return;
	done = true;
	bool was = static_key_initialized;
	static_key_initialized = true;
	sched_clock_start();
	static_key_initialized = was;
	sched_slice_setup();
}

struct ktest_task {
	std::function<void()> body;
	struct task_struct *task = nullptr;
	bool done = false;
};

static std::vector<std::unique_ptr<ktest_task>> tasks;
static int next_pid = 100;

static int ktest_task_main(void *arg)
{
	auto *rec = static_cast<ktest_task *>(arg);
	rec->body();
	rec->done = true;
	task_dead_schedule();
}

static ktest_task *record_of(struct task_struct *t)
{
	for (auto &r : tasks)
		if (r->task == t)
			return r.get();
	return nullptr;
}

struct task_struct *ktest_task_create(const ktest_task_spec &spec, std::function<void()> body)
{
	auto rec = std::make_unique<ktest_task>();
	rec->body = std::move(body);

	// A copy of the creator, as process creation makes one.
	auto *p = static_cast<struct task_struct *>(kmalloc(sizeof(struct task_struct), GFP_KERNEL));
	BUG_ON(!p);
	*p = *current;
	BUG_ON(!task_stack_alloc(p));
	task_stack_end_mark(p);
	p->pid = next_pid++;
	p->tgid = p->pid;
	size_t n = 0;
	for (; spec.name[n] && n < sizeof(p->comm) - 1; n++)
		p->comm[n] = spec.name[n];
	p->comm[n] = '\0';
	p->flags = PF_KTHREAD;
	p->thread_flags = 0;
	p->preempt_count = 0;
	p->held_state = 0;
	p->voluntary_switches = p->involuntary_switches = 0;
	p->pending_signals = 0;
	p->exit_state = 0;
	p->child_tid_addr = nullptr;
	p->origin_parent = current;
	p->wake_node.next = nullptr;
	p->borrowed_mm = nullptr;
	// One reference for the task itself (dropped after it dies), one for the fixture.
	refcount_set(&p->usage, 2);
	refcount_set(&p->rcu_users, 1);
	p->policy = spec.policy;
	p->nice_prio = p->policy_prio = NICE_TO_PRIO(spec.nice);
	p->reset_on_fork = spec.reset_on_fork;
	task_set_load_weight(p, false);
	if (spec.weight) {
		p->fair_entity.weight = spec.weight;
		p->fair_entity.inverse_weight = 0;
	}

	struct kernel_clone_args args = {};
	args.fn = ktest_task_main;
	args.fn_arg = rec.get();
	BUG_ON(copy_thread(p, &args));
	BUG_ON(sched_fork_init(0, p));
	// The creator's priority is what a child inherits; a test asks for its own.
	p->effective_prio = p->policy_prio;
	sched_fork_group(p, &args);
	sched_fork_post(p, &args);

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
}

struct task_struct *ktest_sleeping_task(const char *name)
{
	struct task_struct *t = ktest_task_create(name, [] {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	});
	ktest_run_tasks();
	BUG_ON(READ_ONCE(t->__state) != TASK_INTERRUPTIBLE);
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
