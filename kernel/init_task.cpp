// The boot task: it runs start-up and then becomes the idle task. Its
// group, handler table, namespaces and tables are the ones every task
// inherits through duplication.
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/cred.h>
#include <zelvo/pid.h>
#include <zelvo/nsproxy.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/cgroup.h>
#include <zelvo/refcount.h>
#include <zelvo/list.h>
#include <arch/layout.h>

// Lays out the first task as static data, so it exists before anything can be allocated or
// duplicated. init_task, init_signals and init_sighand are wired by address into a complete group
// of one thread. An empty list head points at itself, while init_signals.threads and the task's
// signal_threads_link point at each other, which makes a list of one. The assertions guard the
// other fixed part, the places in task_struct that code outside the type system relies on: moving
// one of those fields stops the build.
static_assert(offsetof(struct task_struct, thread) == TASK_THREAD,
	      "the entry code finds the thread state at TASK_THREAD");
// A constant offset carries no type, so a shifted field would otherwise go unnoticed and some
// other word would be loaded as the stack address. The constant and the structure have to change
// together.
static_assert(offsetof(struct task_struct, stack) == TASK_STACK, "the entry code finds the kernel stack at TASK_STACK");
// At offset 0 the task pointer is also the address of the count, with no named constant to keep in
// step. New fields must therefore go after it.
static_assert(offsetof(struct task_struct, preempt_count) == 0, "the preemption count is the first word");

// The boot task's 8 KiB stack, in its own section so it can be placed aligned.
alignas(THREAD_SIZE) unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)]
	__section(".data..init_task");

// The boot limits every process inherits; the process and pending-signal
// limits are set at start-up from the thread limit.
struct signal_struct init_signals = {
	.group_refs = REFCOUNT_INIT(1),
	.live_threads = ATOMIC_INIT(1),
	.thread_count = 1,
	.unexited_threads = 1,
	.threads = LIST_HEAD_INIT(init_task.signal_threads_link),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.next_target = &init_task,
	.shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0, 0}}},
	.forks_in_progress = {},
	.flags = 0,
	.group_exit_code = 0,
	.group_stop_count = 0,
	.exec_notify_count = 0,
	.exec_waiter = nullptr,
	.core_dump_state = nullptr,
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.itimer_real = {},
	.itimer_real_incr = 0,
	.cpu_timers = {{{U64_MAX, {}}, {U64_MAX, {}}, {U64_MAX, {}}}, false, false},
	.group_utime = ATOMIC64_INIT(0),
	.group_stime = ATOMIC64_INIT(0),
	.group_runtime = ATOMIC64_INIT(0),
	.cpu_itimers = {},
	.group_pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid},
	.tty = nullptr,
	.is_subreaper = 0,
	.has_subreaper_above = 0,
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
	.oom_score_adj = 0,
	.oom_score_adj_min = 0,
	.oom_victim_mm = nullptr,
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
	.exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

// The single reference belongs to init_task, the one task that points here at the start. The empty
// initializer zeroes the action table, and a zero handler is SIG_DFL, so each signal begins with
// its default action. The wait queue cannot be left to zeroing in the same way: its list head has
// to hold its own address, which is why its initializer names the object itself.
struct sighand_struct init_sighand = {
	.refs = REFCOUNT_INIT(1),
	.siglock = {},
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
	.actions = {},
};

// C++ requires designated initializers in declaration order, so a new field must be placed here
// where task_struct declares it. The task is its own parent and group leader, so a walk up the
// parents ends here instead of at a null. A null mm together with TASKF_KTHREAD marks a task
// without user memory. The mask value 1 sets bit 0 alone, which allows only processor 0, and
// cpu_mask_ptr refers to that embedded mask. Processor-time timers hold U64_MAX, an expiry that is
// never reached. Both slack values are 50000 ns, or 50 microseconds.
struct task_struct init_task = {
	.preempt_count = 0,
	.thread_flags = 0,
	.state = 0,
	.stack = init_stack,
	// The image holds the boot task: it is never freed.
	.refs = REFCOUNT_INIT(2),
	.flags = TASKF_KTHREAD,
	.trace_flags = 0,
	.cpu_mask_ptr = &init_task.cpu_mask,
	.cpu_mask = {{1}},
	.leader_link = LIST_HEAD_INIT(init_task.leader_link),
	.mm = nullptr,
	.loaded_mm = nullptr,
	.exit_state = 0,
	.exit_code = 0,
	.exit_signal = 0,
	.parent_death_signal = 0,
	.thread_pad = 0,
	.thread = {},
	.job_control = 0,
	.personality = 0,
	.atomic_flags = 0,
	.restart_block = {},
	.pid = 0,
	.thread_group_id = 0,
	.stack_canary = 0,
	.origin_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling_link = LIST_HEAD_INIT(init_task.sibling_link),
	.group_leader = &init_task,
	.tracees = LIST_HEAD_INIT(init_task.tracees),
	.tracee_link = LIST_HEAD_INIT(init_task.tracee_link),
	.own_pid = &init_struct_pid,
	// The boot task is on every list of its pid, so the record never empties.
	.pid_hash_links = {
		{nullptr, &init_struct_pid.task_lists[PIDTYPE_PID].first},
		{nullptr, &init_struct_pid.task_lists[PIDTYPE_TGID].first},
		{nullptr, &init_struct_pid.task_lists[PIDTYPE_PGID].first},
		{nullptr, &init_struct_pid.task_lists[PIDTYPE_SID].first},
	},
	.group_threads_link = LIST_HEAD_INIT(init_task.group_threads_link),
	.signal_threads_link = LIST_HEAD_INIT(init_signals.threads),
	.vfork_completion = nullptr,
	.tid_set_address = nullptr,
	.tid_clear_address = nullptr,
	.worker_private = nullptr,
	.min_faults = 0,
	.maj_faults = 0,
	.voluntary_switches = 0,
	.involuntary_switches = 0,
	.start_mono_ns = 0,
	.start_boot_ns = 0,
	.cpu_timers = {{U64_MAX, {}}, {U64_MAX, {}}, {U64_MAX, {}}},
	.tracer_cred = nullptr,
	.objective_cred = &boot_cred,
	.subjective_cred = &boot_cred,
	.command_name = "swapper",
	.sysvsem = {nullptr},
	.sysvshm = {LIST_HEAD_INIT(init_task.sysvshm.shm_clist)},
	.fs = &init_fs,
	.files = &init_files,
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.blocked = {{0, 0}},
	.blocked_before_wait = {{0, 0}},
	.saved_blocked = {{0, 0}},
	.pending = {LIST_HEAD_INIT(init_task.pending.list), {{0, 0}}},
	.altstack_sp = 0,
	.altstack_size = 0,
	.altstack_flags = SS_DISABLE,
	.work_list = nullptr,
	.seccomp = {0, ATOMIC_INIT(0), nullptr},
	.parent_exec_gen = 0,
	.self_exec_gen = 0,
	.robust_head = nullptr,
	.pi_records = LIST_HEAD_INIT(init_task.pi_records),
	.pi_record_spare = nullptr,
	.futex_exit_state = 0,
	.futex_exit_mutex = __MUTEX_INITIALIZER(init_task.futex_exit_mutex),
	.io_context = nullptr,
	.ptrace_message = 0,
	.last_siginfo = nullptr,
	.nr_dirtied = 0,
	.nr_dirtied_pause = 32,
	.dirty_paused_when = 0,
	.timer_slack = 50000,
	.default_timer_slack = 50000,
	.rcu_head = {},
	.rcu_refs = REFCOUNT_INIT(1),
	.stack_refs = REFCOUNT_INIT(1),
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
	.load_contrib = 0,
	.reset_on_fork = 0,
	.iowait = 0,
	.no_cgroup_migration = 0,
	.block_plug = nullptr,
	.submit_lists = nullptr,
	.wake_node = {},
	.utime = 0,
	.stime = 0,
	.cgroups = &cgroup_boot_cset,
	.cg_list = LIST_HEAD_INIT(init_task.cg_list),
	.splice_pipe = nullptr,
	.nameidata = nullptr,
	.frag_page = nullptr,
	.trace_nesting = 0,
	.trace_ipi_cpu = -1,
	.trace_special = {},
	.trace_holdout_link = LIST_HEAD_INIT(init_task.trace_holdout_link),
	.trace_blocked_link = LIST_HEAD_INIT(init_task.trace_blocked_link),
	.trace_blocked_cpu = 0,
};
