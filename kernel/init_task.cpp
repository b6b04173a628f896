// The boot task: it runs start-up and then becomes the idle task.
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/sched/signal.h>
#include <zelvo/refcount.h>
#include <zelvo/list.h>
#include <arch/layout.h>

static_assert(offsetof(struct task_struct, thread) == TASK_THREAD,
	      "the entry code finds the thread state at TASK_THREAD");
static_assert(offsetof(struct task_struct, stack) == TASK_STACK, "the entry code finds the kernel stack at TASK_STACK");
static_assert(offsetof(struct task_struct, preempt_count) == 0, "the preemption count is the first word");

// The boot task's 8 KiB stack, in its own section so it can be placed aligned.
alignas(THREAD_SIZE) unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)]
	__section(".data..init_task");

// The boot limits every process inherits; the process and pending-signal
// limits are set at start-up from the thread limit.
struct signal_struct init_signals = {
	.limits = {
		{RLIM_INFINITY, RLIM_INFINITY}, /* RLIMIT_CPU */
		{RLIM_INFINITY, RLIM_INFINITY}, /* RLIMIT_FSIZE */
		{RLIM_INFINITY, RLIM_INFINITY}, /* RLIMIT_DATA */
		{8 * 1024 * 1024, RLIM_INFINITY}, /* RLIMIT_STACK */
		{0, RLIM_INFINITY}, /* RLIMIT_CORE */
		{RLIM_INFINITY, RLIM_INFINITY}, /* RLIMIT_RSS */
		{0, 0}, /* RLIMIT_NPROC */
		{1024, 4096}, /* RLIMIT_NOFILE */
		{8 * 1024 * 1024, 8 * 1024 * 1024}, /* RLIMIT_MEMLOCK */
		{RLIM_INFINITY, RLIM_INFINITY}, /* RLIMIT_AS */
		{RLIM_INFINITY, RLIM_INFINITY}, /* RLIMIT_LOCKS */
		{0, 0}, /* RLIMIT_SIGPENDING */
		{819200, 819200}, /* RLIMIT_MSGQUEUE */
		{0, 0}, /* RLIMIT_NICE */
		{0, 0}, /* RLIMIT_RTPRIO */
		{RLIM_INFINITY, RLIM_INFINITY}, /* RLIMIT_RTTIME */
	},
};

struct task_struct init_task = {
	.preempt_count = 0,
	.thread_flags = 0,
	.__state = 0,
	.stack = init_stack,
	.pid = 0,
	.tgid = 0,
	.flags = 0,
	.comm = "swapper",
	.objective_cred = &boot_cred,
	.subjective_cred = &boot_cred,
	.reserved_ = {},
	.thread = {},
	.mm = nullptr,
	.parent_death_signal = 0,
	.origin_parent = &init_task,
	.tracer_cred = nullptr,
	.signal = &init_signals,
	.held_state = 0,
	.queued_state = 0,
	.effective_prio = DEFAULT_PRIO,
	.nice_prio = DEFAULT_PRIO,
	.policy_prio = DEFAULT_PRIO,
	.rt_prio_level = 0,
	.fair_entity = {},
	.rt_entity = {},
	.deadline_entity = {},
	.sched_class = nullptr,
	.group = nullptr,
	.policy = SCHED_NORMAL,
	.borrowed_mm = nullptr,
	.exit_state = 0,
	.load_contrib = 0,
	.reset_on_fork = 0,
	.iowait = 0,
	.thread_pid = nullptr,
	.voluntary_switches = 0,
	.involuntary_switches = 0,
	.pending_signals = 0,
	.child_tid_addr = nullptr,
	.block_plug = nullptr,
	// The image holds the boot task and its stack: neither is ever freed.
	.stack_refs = REFCOUNT_INIT(1),
	.usage = REFCOUNT_INIT(2),
	.rcu_users = REFCOUNT_INIT(1),
	.rcu = {},
	.wake_node = {},
	.utime = 0,
	.stime = 0,
	.restart_block = {},
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.cpus_allowed = 1,
	.trace_nesting = 0,
	.trace_ipi_cpu = -1,
	.trace_special = {},
	.trace_holdout_link = LIST_HEAD_INIT(init_task.trace_holdout_link),
	.trace_blocked_link = LIST_HEAD_INIT(init_task.trace_blocked_link),
	.trace_blocked_cpu = 0,
};
