// Process exit: a task releases what it holds, hands its children to a new
// parent, tells its own parent, becomes a zombie (or is reaped at once) and
// schedules away for the last time. A zombie's remaining state goes in
// task_release, from the exit itself or from the parent that waits for it.
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/completion.h>
#include <zelvo/rcuwait.h>
#include <zelvo/cgroup.h>
#include <zelvo/ptrace.h>
#include <zelvo/posix-timers.h>
#include <zelvo/futex.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/sem.h>
#include <zelvo/iocontext.h>
#include <zelvo/tty.h>
#include <zelvo/task_work.h>
#include <zelvo/seccomp.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/rcupdate.h>
#include <zelvo/random.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/syscalls.h>
#include <zelvo/sprintf.h>
#include <zelvo/init.h>
#include <arch/ptrace.h>

atomic_t oops_count;
unsigned int oops_limit = 10000;
atomic_long_t dirty_leak_pages;

extern int process_count;

static inline bool is_global_init(const struct task_struct *tsk) { return tsk->thread_group_id == 1; }

// Nanoseconds as user-visible clock ticks (100 a second).
static inline s32 ns_to_clock_ticks(u64 ns) { return (s32)(ns / 10000000ULL); }

// ---- Release ----

static void __unhash_process(struct task_struct *p, bool group_dead)
{
	task_count_total--;
	pid_detach(p, PIDTYPE_PID);
	if (group_dead) {
		pid_detach(p, PIDTYPE_TGID);
		pid_detach(p, PIDTYPE_PGID);
		pid_detach(p, PIDTYPE_SID);
		list_del_rcu(&p->leader_link);
		list_del_init(&p->sibling_link);
		process_count--;
	}
	list_del_rcu(&p->group_threads_link);
	list_del_rcu(&p->signal_threads_link);
}

static void exit_signal_state(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;
	struct tty_struct *tty = nullptr;

	spin_lock(&sighand->siglock);
	posix_cpu_timers_detach(tsk);
	if (group_dead) {
		posix_cpu_timers_detach_group(tsk);
		tty = sig->tty;
		sig->tty = nullptr;
	} else {
		// An exec waiting for the other threads to go counts this one out.
		if (sig->exec_notify_count > 0 && !--sig->exec_notify_count)
			wake_up_process(sig->exec_waiter);
		if (tsk == sig->next_target) {
			struct task_struct *next = list_next_entry(tsk, signal_threads_link);
			if (&next->signal_threads_link == &sig->threads)
				next = list_first_entry(&sig->threads, struct task_struct, signal_threads_link);
			sig->next_target = next;
		}
	}
	u64 runtime = tsk->fair_entity.total_runtime_ns;
	add_device_randomness(&runtime, sizeof(runtime));
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->min_flt += tsk->min_faults;
	sig->maj_flt += tsk->maj_faults;
	sig->nvcsw += tsk->voluntary_switches;
	sig->nivcsw += tsk->involuntary_switches;
	sig->sum_sched_runtime += runtime;
	sig->thread_count--;
	__unhash_process(tsk, group_dead);
	flush_sigqueue(&tsk->pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	sighand_put(sighand);
	clear_tsk_thread_flag(tsk, _TIF_SIGPENDING);
	if (group_dead) {
		flush_sigqueue(&sig->shared_pending);
		tty_kref_put(tty);
	}
}

void task_release(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;
repeat:
	ucounts_dec_rlimit(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	cgroup_task_release(p);

	write_lock_irq(&tasklist_lock);
	// A released task traces nobody and is on no tracer's list.
	BUG_ON(!list_empty(&p->tracees));
	if (p->trace_flags)
		ptrace_unlink_tracee(p);
	BUG_ON(!list_empty(&p->tracee_link));
	struct pid *thread_pid = get_pid(p->own_pid);
	exit_signal_state(p);

	// The last thread of a zombie leader lets its parent reap the leader.
	zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = task_notify_parent_exit(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);

	seccomp_filter_release(p);
	put_pid(thread_pid);
	task_put_rcu_user(p);

	p = leader;
	if (zap_leader)
		goto repeat;
}

// ---- Telling the parent ----

bool task_notify_parent_exit(struct task_struct *tsk, int sig)
{
	struct kernel_siginfo info;
	unsigned long flags;
	bool autoreap = false;

	WARN_ON_ONCE(sig == -1);
	WARN_ON_ONCE(tsk->state & (__TASK_STOPPED | __TASK_TRACED));
	WARN_ON_ONCE(!tsk->trace_flags && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	// Pollers of the task's pidfds learn of it before the parent does.
	WARN_ON_ONCE(!tsk->exit_state);
	__wake_up(&tsk->own_pid->wait_pidfd, TASK_NORMAL, 0, (void *)(unsigned long)PIDFD_READABLE);

	// A parent that ran another program since is told with the plain signal.
	if (sig != SIGCHLD && tsk->parent_exec_gen != tsk->parent->self_exec_gen)
		sig = SIGCHLD;

	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	info.child.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->parent));
	info.child.uid = from_kuid_munged(tsk->parent->objective_cred->user_ns, tsk->objective_cred->uid);
	info.child.utime = ns_to_clock_ticks(tsk->utime + tsk->signal->utime);
	info.child.stime = ns_to_clock_ticks(tsk->stime + tsk->signal->stime);
	if (tsk->exit_code & 0x80) {
		info.si_code = CLD_DUMPED;
		info.child.status = tsk->exit_code & 0x7f;
	} else if (tsk->exit_code & 0x7f) {
		info.si_code = CLD_KILLED;
		info.child.status = tsk->exit_code & 0x7f;
	} else {
		info.si_code = CLD_EXITED;
		info.child.status = tsk->exit_code >> 8;
	}

	struct sighand_struct *psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->trace_flags && sig == SIGCHLD) {
		const struct k_sigaction *ka = &psig->actions[SIGCHLD - 1];
		// A parent that does not want zombies gets none.
		if (ka->handler == SIGHANDLER_IGNORE || (ka->flags & SA_NOCLDWAIT)) {
			autoreap = true;
			if (ka->handler == SIGHANDLER_IGNORE)
				sig = 0;
		}
	}
	if (sig > 0 && valid_signal((unsigned long)sig))
		signal_send_core(sig, &info, tsk->parent, PIDTYPE_TGID, false);
	__wake_up_sync_key(&tsk->parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, tsk);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

// ---- Orphaned process groups ----

int pgrp_orphan_check(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->origin_parent))
			continue;
		if (task_pgrp(p->origin_parent) != pgrp && task_session(p->origin_parent) == task_session(p))
			return 0;
	}
	return 1;
}

int pgrp_current_is_orphaned(void)
{
	read_lock(&tasklist_lock);
	int retval = pgrp_orphan_check(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

static bool pgrp_has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p->signal->flags & SIGNALF_STOP_STOPPED)
			return true;
	}
	return false;
}

// A group that loses its last link to the rest of its session while some
// member is stopped could never be continued from there: hang it up and
// continue it.
static void orphaned_pgrp_rule(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		parent = tsk->origin_parent;
	else
		ignored_task = nullptr;

	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    pgrp_orphan_check(pgrp, ignored_task) && pgrp_has_stopped_jobs(pgrp)) {
		pgrp_send_signal(SIGHUP, SEND_SIG_PRIV, pgrp);
		pgrp_send_signal(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

// ---- Reparenting ----

static struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	for_each_thread(p, t)
		if (!(t->flags & TASKF_EXITING))
			return t;
	return nullptr;
}

static void release_dead_list(struct list_head *dead)
{
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, dead, tracee_link) {
		list_del_init(&p->tracee_link);
		task_release(p);
	}
}

static struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;

	if (reaper != father)
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}
	// The namespace's init is going: everything in it goes first.
	write_unlock_irq(&tasklist_lock);
	release_dead_list(dead);
	pid_ns_kill_all(pid_ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;

	if (father->signal->has_subreaper_above) {
		unsigned int ns_level = task_active_pid_ns(father)->level;
		for (struct task_struct *reaper = father->origin_parent;
		     task_active_pid_ns(reaper)->level == ns_level; reaper = reaper->origin_parent) {
			if (reaper == &init_task)
				break;
			if (!reaper->signal->is_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (p->exit_state == EXIT_DEAD)
		return;
	p->exit_signal = SIGCHLD;
	// A zombie the old parent never reaped is offered to the new one.
	if (!p->trace_flags && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (task_notify_parent_exit(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->tracee_link, dead);
		}
	}
	orphaned_pgrp_rule(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *p, *t, *reaper;

	if (!list_empty(&father->tracees))
		ptrace_release_tracees(father, dead);

	reaper = find_child_reaper(father, dead);
	if (list_empty(&father->children))
		return;

	reaper = find_new_reaper(father, reaper);
	list_for_each_entry(p, &father->children, sibling_link) {
		for_each_thread(p, t) {
			t->origin_parent = reaper;
			BUG_ON((!t->trace_flags) != (rcu_access_pointer(t->parent) == father));
			if (!t->trace_flags)
				t->parent = t->origin_parent;
			if (t->parent_death_signal)
				group_send_signal(t->parent_death_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	bool autoreap;
	LIST_HEAD(dead);

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		orphaned_pgrp_rule(tsk->group_leader, nullptr);

	tsk->exit_state = EXIT_ZOMBIE;
	if (tsk->trace_flags) {
		bool own_signal = thread_group_leader(tsk) && thread_group_empty(tsk) &&
				  same_thread_group(tsk->origin_parent, tsk->parent);
		autoreap = task_notify_parent_exit(tsk, own_signal ? tsk->exit_signal : SIGCHLD);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && task_notify_parent_exit(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		list_add(&tsk->tracee_link, &dead);
	}
	// An exec waiting for the old leader to go.
	if (tsk->signal->exec_notify_count < 0)
		wake_up_process(tsk->signal->exec_waiter);
	write_unlock_irq(&tasklist_lock);

	release_dead_list(&dead);
}

// ---- Memory-cgroup owner of an address space ----

static bool try_owner(struct mm_struct *mm, struct task_struct *c)
{
	if (c->mm != mm)
		return false;
	mm->owner = c;
	return true;
}

void mm_update_owner(struct mm_struct *mm)
{
	struct task_struct *c, *g, *t;

	if (mm->owner != current)
		return;
	// Nobody else uses the space: nothing to hand on.
	if (atomic_read(&mm->users) <= 1) {
		mm->owner = nullptr;
		return;
	}
	read_lock(&tasklist_lock);
	list_for_each_entry(c, &current->children, sibling_link)
		if (try_owner(mm, c))
			goto found;
	list_for_each_entry(c, &current->origin_parent->children, sibling_link)
		if (try_owner(mm, c))
			goto found;
	for_each_process(g) {
		if (atomic_read(&mm->users) <= 1)
			break;
		if (g->flags & TASKF_KTHREAD)
			continue;
		for_each_thread(g, t) {
			if (!t->mm)
				continue;
			if (try_owner(mm, t))
				goto found;
			break;
		}
	}
	mm->owner = nullptr;
found:
	read_unlock(&tasklist_lock);
}

// ---- The exit steps ----

static void synchronize_group_exit(struct task_struct *tsk, long code)
{
	struct sighand_struct *sighand = tsk->sighand;
	struct signal_struct *signal = tsk->signal;

	spin_lock_irq(&sighand->siglock);
	signal->unexited_threads--;
	if (!signal->unexited_threads && !(signal->flags & SIGNALF_GROUP_EXIT)) {
		signal->group_exit_code = (int)code;
		signal->flags = SIGNALF_GROUP_EXIT;
		signal->group_stop_count = 0;
	}
	spin_unlock_irq(&sighand->siglock);
}

static void core_dump_task_exit(struct task_struct *tsk)
{
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= TASKF_POSTCOREDUMP;
	struct core_dump_state *core_state = tsk->signal->core_dump_state;
	spin_unlock_irq(&tsk->sighand->siglock);
	// User workers that are not I/O workers take no part in a dump.
	if (!core_state || (tsk->flags & (TASKF_USER_WORKER | TASKF_IO_WORKER)) == TASKF_USER_WORKER)
		return;

	struct core_thread self;
	self.task = tsk;
	if (tsk->flags & TASKF_SIGNALED) {
		self.next = core_state->dumper.next;
		core_state->dumper.next = &self;
	}
	if (atomic_dec_and_test(&core_state->nr_threads) && core_state->startup)
		complete(core_state->startup);
	if (!(tsk->flags & TASKF_SIGNALED))
		return;
	// The dumper clears the entry when it has written this thread.
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE | TASK_FREEZABLE);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static void exit_mm(void)
{
	struct mm_struct *mm = current->mm;

	task_mm_release_exit(current, mm);
	if (!mm)
		return;
	down_read(&mm->mmap_lock);
	mmgrab(mm);
	// The space stays loaded until the switch away; the reference keeps it.
	local_irq_disable();
	current->mm = nullptr;
	local_irq_enable();
	up_read(&mm->mmap_lock);
	mm_update_owner(mm);
	mmput(mm);
}

void task_exit(long code)
{
	struct task_struct *tsk = current;

	WARN_ON(irqs_disabled());
	synchronize_group_exit(tsk, code);
	WARN_ON(tsk->block_plug);
	core_dump_task_exit(tsk);
	if (ptrace_event_enabled(tsk, PTRACE_EVENT_EXIT))
		ptrace_notify_trap((PTRACE_EVENT_EXIT << 8) | SIGTRAP, (unsigned long)code);
	task_exit_signals(tsk);

	bool group_dead = atomic_dec_and_test(&tsk->signal->live_threads);
	if (group_dead) {
		if (is_global_init(tsk))
			panic("Attempted to kill init! exitcode=0x%08x\n",
			      tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code);
		hrtimer_cancel(&tsk->signal->itimer_real);
		posix_timers_exit_all(tsk);
		if (tsk->mm) {
			unsigned long rss = 0;
			for (auto &counter : tsk->mm->rss_counters)
				rss += (unsigned long)atomic_long_read(&counter);
			unsigned long hiwater = max(tsk->mm->rss_peak, rss);
			if (tsk->signal->max_rss < hiwater)
				tsk->signal->max_rss = hiwater;
		}
	}
	tsk->exit_code = (int)code;

	exit_mm();
	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	if (group_dead)
		tty_exit_session_leader(1);
	task_exit_nsproxy(tsk);
	// The last work runs and the list closes: later queueing fails.
	task_work_run_pending();
	cgroup_task_exit(tsk);
	task_exit_rcu_hook(tsk);

	exit_notify(tsk, group_dead);

	kfree(tsk->pi_record_spare);
	tsk->pi_record_spare = nullptr;
	if (tsk->io_context)
		task_exit_io_context(tsk);
	if (tsk->frag_page) {
		put_page(tsk->frag_page);
		tsk->frag_page = nullptr;
	}
	task_stack_account_exit(tsk);
	if (tsk->nr_dirtied)
		atomic_long_add(tsk->nr_dirtied, &dirty_leak_pages);

	task_exit_rcu_hook_end();
	task_dead_schedule();
}

void task_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;

	if (sig->flags & SIGNALF_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (sig->exec_waiter) {
		// An exec is taking the group over: this thread just goes.
		exit_code = 0;
	} else {
		struct sighand_struct *const sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		if (sig->flags & SIGNALF_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else if (sig->exec_waiter) {
			exit_code = 0;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNALF_GROUP_EXIT;
			group_kill_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	task_exit(exit_code);
}

long sys_exit(struct pt_regs *regs) { task_exit((long)((regs->gpr[3] & 0xff) << 8)); }
long sys_exit_group(struct pt_regs *regs) { task_group_exit((int)((regs->gpr[3] & 0xff) << 8)); }

void task_make_dead_after_oops(int signr)
{
	struct task_struct *tsk = current;

	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (!tsk->pid)
		panic("Attempted to kill the idle task!");
	if (irqs_disabled()) {
		pr_info("note: %s[%d] exited with irqs disabled\n", tsk->command_name, task_pid_nr(tsk));
		local_irq_enable();
	}
	if (preempt_count()) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->command_name, task_pid_nr(tsk),
			preempt_count());
		tsk->preempt_count = 0;
	}

	unsigned int limit = READ_ONCE(oops_limit);
	if (atomic_inc_return(&oops_count) >= (int)limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", (int)limit);

	// A fault on the way out: exit again would fault again. Park for good.
	if (tsk->flags & TASKF_EXITING) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		futex_exit_abandon(tsk);
		tsk->exit_state = EXIT_DEAD;
		refcount_inc(&tsk->rcu_refs);
		task_dead_schedule();
	}
	task_exit(signr);
}

bool rcuwait_wake_up(struct rcuwait *w)
{
	bool woken = false;
	rcu_read_lock();
	struct task_struct *task = rcu_dereference(w->task);
	if (task)
		woken = wake_up_process(task);
	rcu_read_unlock();
	return woken;
}

bool thread_group_exited(struct pid *pid)
{
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	bool exited = !task || (READ_ONCE(task->exit_state) && thread_group_empty(task));
	rcu_read_unlock();
	return exited;
}

// The text of /sys/kernel/oops_count; the file itself comes with sysfs.
ssize_t oops_count_show(char *buf) { return sprintf(buf, "%d\n", atomic_read(&oops_count)); }


static struct ctl_table exit_sysctls[] = {
	{"oops_limit", &oops_limit, sizeof(oops_limit), 0644, 0, proc_douintvec, nullptr, nullptr, nullptr},
};

static int exit_sysctl_init(void)
{
	register_sysctl_sz("kernel", exit_sysctls, ARRAY_SIZE(exit_sysctls));
	return 0;
}
late_initcall(exit_sysctl_init);
