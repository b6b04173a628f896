// Process exit: a task releases what it holds, hands its children to a new
// parent, tells its own parent, becomes a zombie (or is reaped at once) and
// schedules away for the last time. A zombie's remaining state goes in
// task_release, from the exit itself or from the parent that waits for it.
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/proc_fs.h>
#include <uapi/fcntl.h>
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
#include <zelvo/pipe_fs_i.h>
#include <zelvo/sem.h>
#include <zelvo/shm.h>
#include <zelvo/iocontext.h>
#include <zelvo/tty.h>
#include <zelvo/task_work.h>
#include <zelvo/seccomp.h>
#include <zelvo/mm.h>
#include <zelvo/oom.h>
#include <zelvo/membarrier.h>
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
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/wait.h>
#include <zelvo/kobject.h>
#include <arch/ptrace.h>

// A dying task runs task_exit on itself: it gives up memory, files and other holdings, then
// exit_notify, with tasklist_lock held for writing, moves its children to a reaper and sets its
// own exit_state. Normally whoever turns that state to EXIT_DEAD goes on to call task_release: the
// exit path when no parent wants the zombie, or a waiter in wait_task_zombie. Wait calls fill a
// wait_request and let task_wait_run scan children and tracees under the read-held lock, sleeping
// on wait_chldexit until task_notify_parent_exit wakes them. Counts of released threads live on in
// the shared signal_struct.
atomic_t oops_count;
// Zero turns the limit off; with 10000 the ten-thousandth oops panics, since
// task_make_dead_after_oops counts first and compares afterwards.
unsigned int oops_limit = 10000;
// Collects the nr_dirtied count a task still carries at the end of task_exit, which would
// otherwise vanish with it.
atomic_long_t dirty_leak_pages;

extern int process_count;

// Tests the group id, so it is true for each thread of init, not just the first.
static inline bool is_global_init(const struct task_struct *tsk) { return tsk->thread_group_id == 1; }

// Nanoseconds as user-visible clock ticks (100 a second).
static inline s32 ns_to_clock_ticks(u64 ns) { return (s32)(ns / 10000000ULL); }

// ---- Release ----

static void __unhash_process(struct task_struct *p, bool group_dead)
{
	// Runs under both tasklist_lock and siglock. Group-wide ids and links hang on the leader, so
	// they go only with it, while the thread's own pid and thread links go each time.
	task_count_total--;
	pid_detach(p, PIDTYPE_PID);
	if (group_dead) {
		pid_detach(p, PIDTYPE_TGID);
		pid_detach(p, PIDTYPE_PGID);
		pid_detach(p, PIDTYPE_SID);
		// RCU readers may still stand on this entry, so its forward pointer has to stay usable.
		// The sibling list is walked under tasklist_lock here, so its link can be reset at once.
		list_del_rcu(&p->leader_link);
		list_del_init(&p->sibling_link);
		process_count--;
	}
	list_del_rcu(&p->group_threads_link);
	list_del_rcu(&p->signal_threads_link);
}

// Folds a thread's counts into the group, unhashes it and cuts it off from signals. The leader
// stands for the dead group because the exit and wait paths here release it only after its other
// threads are gone.
static void exit_signal_state(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;
	struct tty_struct *tty = nullptr;

	// The plain lock is enough: task_release has already turned interrupts off with tasklist_lock.
	spin_lock(&sighand->siglock);
	posix_cpu_timers_detach(tsk);
	if (group_dead) {
		posix_cpu_timers_detach_group(tsk);
		tty = sig->tty;
		// The pointer is taken out under siglock, and its reference is dropped after the unlock.
		sig->tty = nullptr;
	} else {
		// An exec waiting for the other threads to go counts this one out.
		if (sig->exec_notify_count > 0 && !--sig->exec_notify_count)
			wake_up_process(sig->exec_waiter);
		// next_target must not keep pointing at a released thread, and the step to the next one
		// needs the list link that __unhash_process removes. With threads A and B and B leaving,
		// the next entry is the list head, so it wraps to A.
		if (tsk == sig->next_target) {
			struct task_struct *next = list_next_entry(tsk, signal_threads_link);
			if (&next->signal_threads_link == &sig->threads)
				next = list_first_entry(&sig->threads, struct task_struct, signal_threads_link);
			sig->next_target = next;
		}
	}
	u64 runtime = tsk->fair_entity.total_runtime_ns;
	add_device_randomness(&runtime, sizeof(runtime));
	// From here on the group totals include this task. wait_account_reaped and wait_rusage_fill
	// add the task's own counts to the totals, so they have to run before this or the counts would
	// be doubled.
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
	// Cleared under siglock; the local copy is still needed for the unlock and the put.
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
	// Enter without tasklist_lock and with p already claimed, normally as EXIT_DEAD, so that it is
	// released once. A second round of the loop releases the leader when p was the last other
	// thread and the parent wants no zombie.
	struct task_struct *leader;
	bool zap_leader;
repeat:
	ucounts_dec_rlimit(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	cgroup_task_release(p);

	write_lock_irq(&tasklist_lock);
	// A released task traces nobody and is on no tracer's list.
	BUG_ON(!list_empty(&p->tracees));
	// Unlinking from the tracer comes first, because the check after it demands an empty
	// tracee_link.
	if (p->trace_flags)
		ptrace_unlink_tracee(p);
	BUG_ON(!list_empty(&p->tracee_link));
	// exit_signal_state detaches the pid from the task, so a reference of our own keeps it for the
	// dentry flush below.
	struct pid *thread_pid = get_pid(p->own_pid);
	exit_signal_state(p);

	// The last thread of a zombie leader lets its parent reap the leader.
	zap_leader = false;
	// This has to follow exit_signal_state: the leader's group is empty only once p is off the
	// thread list. If a leader exits before two other threads, the first release finds one still
	// there, and the second one tells the parent.
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		// Marking the leader EXIT_DEAD under the same lock makes a waiter's exchange from
		// EXIT_ZOMBIE fail, so the leader has a single releaser.
		zap_leader = task_notify_parent_exit(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);

	seccomp_filter_drop_task(p);
	pid_flush_dentries(thread_pid);
	put_pid(thread_pid);
	// p may be freed after this put, which is why leader was read earlier.
	task_put_rcu_user(p);

	p = leader;
	if (zap_leader)
		goto repeat;
}

// ---- Telling the parent ----

bool task_notify_parent_exit(struct task_struct *tsk, int sig)
{
	// True means the caller must set EXIT_DEAD and release the task itself; false leaves the
	// zombie to its parent. Callers hold tasklist_lock for writing, which keeps tsk->parent fixed,
	// and have set exit_state beforehand.
	struct siginfo_core info;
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
	// Pid and uid are translated into the parent's namespaces, so a child in a nested pid
	// namespace shows the number its parent knows it by.
	info.child.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->parent));
	info.child.uid = from_kuid_munged(tsk->parent->objective_cred->user_ns, tsk->objective_cred->uid);
	// Released threads have left their time in the signal struct, so the task's own time plus that
	// total covers the whole group.
	info.child.utime = ns_to_clock_ticks(tsk->utime + tsk->signal->utime);
	info.child.stime = ns_to_clock_ticks(tsk->stime + tsk->signal->stime);
	// The low seven bits hold the killing signal, 0x80 marks a core dump and the next byte is the
	// exit status. 0x300 gives CLD_EXITED with status 3, 9 gives CLD_KILLED with 9, and 0x8b gives
	// CLD_DUMPED with 11.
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
	// Traced tasks and those with another exit signal always stay for a waiter. An ignored SIGCHLD
	// suppresses the signal as well, while SA_NOCLDWAIT alone still sends it.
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
	// Waiters are woken even when the child reaps itself, as a sleeping wait must scan again to
	// learn that no child is left. The task goes along as the key for wait_wake_filter.
	__wake_up_sync_key(&tsk->parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, tsk);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

// ---- Orphaned process groups ----

int pgrp_orphan_check(struct pid *pgrp, struct task_struct *ignored_task)
{
	// Answers 1 unless some member has a parent in another group of the same session. With a shell
	// in group 100 and its job in group 200 of that session, the job is not orphaned while the
	// shell is its parent. Fully exited members and children of init do not count. The caller
	// holds tasklist_lock.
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
	// Nobody is ignored here, so the caller's own link to its parent counts too.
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
	// Two cases share this rule. With a null parent, tsk itself is exiting, so its own link is
	// tested and then ignored among the members. With a parent given, that parent is exiting and
	// tsk already has a new origin_parent, so tsk counts like any other member.
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		parent = tsk->origin_parent;
	else
		ignored_task = nullptr;

	// The first two tests ask whether the lost link held the group to its session at all; if not,
	// nothing changed and no signal is due.
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    pgrp_orphan_check(pgrp, ignored_task) && pgrp_has_stopped_jobs(pgrp)) {
		// The hangup is queued first, so a stopped member finds it pending when SIGCONT lets it
		// run.
		pgrp_send_signal(SIGHUP, SEND_SIG_PRIV, pgrp);
		pgrp_send_signal(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

// ---- Reparenting ----

static struct task_struct *find_alive_thread(struct task_struct *p)
{
	// Null when each thread of the group is already on its way out.
	struct task_struct *t;
	for_each_thread(p, t)
		if (!(t->flags & TASKF_EXITING))
			return t;
	return nullptr;
}

static void release_dead_list(struct list_head *dead)
{
	// Must run without tasklist_lock, which task_release takes. The entry is unlinked first
	// because task_release insists on an empty tracee_link, and the safe walk is needed because
	// the task may be freed.
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, dead, tracee_link) {
		list_del_init(&p->tracee_link);
		task_release(p);
	}
}

static struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead)
{
	// May drop and retake tasklist_lock, so state read before the call can be stale afterwards.
	// Returns father itself only when the whole namespace is going down.
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;

	if (reaper != father)
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		// Another thread of the same process takes over the role, so the namespace lives on.
		pid_ns->child_reaper = reaper;
		return reaper;
	}
	// The namespace's init is going: everything in it goes first.
	write_unlock_irq(&tasklist_lock);
	// Each entry is unlinked on release, so the list is empty again and the caller can go on
	// adding to it.
	release_dead_list(dead);
	pid_ns_kill_all(pid_ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	// Picks in order of closeness: a live thread of the same process, then the nearest ancestor
	// marked as subreaper, then the namespace's own reaper.
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;

	// The flag spares the walk up the parents when no subreaper is there. The level test ends the
	// walk where it would leave the pid namespace.
	if (father->signal->has_subreaper_above) {
		unsigned int ns_level = task_active_pid_ns(father)->level;
		for (struct task_struct *reaper = father->origin_parent;
		     task_active_pid_ns(reaper)->level == ns_level; reaper = reaper->origin_parent) {
			if (reaper == &init_task)
				break;
			if (!reaper->signal->is_subreaper)
				continue;
			// A subreaper whose threads are all exiting is passed over and the walk goes on above
			// it.
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	// Someone has already claimed this child and will release it, so it is left alone.
	if (p->exit_state == EXIT_DEAD)
		return;
	// The old signal was meant for the old parent. With SIGCHLD the new parent's plain wait finds
	// the child, and the test for unwanted zombies can apply.
	p->exit_signal = SIGCHLD;
	// A zombie the old parent never reaped is offered to the new one.
	if (!p->trace_flags && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		// p->parent already points at the new parent, so that one is asked. An untraced task does
		// not use tracee_link, which leaves it free for the dead list.
		if (task_notify_parent_exit(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->tracee_link, dead);
		}
	}
	// The exiting father is passed explicitly because origin_parent no longer leads to him.
	orphaned_pgrp_rule(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *p, *t, *reaper;

	// Tracees go first: task_release refuses a task that still has some, and the check on
	// t->parent below relies on father tracing nobody.
	if (!list_empty(&father->tracees))
		ptrace_release_tracees(father, dead);

	// This comes before the test for children because even a childless father may be the
	// namespace's reaper and must pass that role on.
	reaper = find_child_reaper(father, dead);
	if (list_empty(&father->children))
		return;

	reaper = find_new_reaper(father, reaper);
	list_for_each_entry(p, &father->children, sibling_link) {
		// Each thread has its own parent pointers, so the whole group is changed, not just the
		// leader on the list.
		for_each_thread(p, t) {
			t->origin_parent = reaper;
			// An untraced thread must still have father as its parent, and a traced one must have
			// its tracer there, which must not be father.
			BUG_ON((!t->trace_flags) != (rcu_access_pointer(t->parent) == father));
			if (!t->trace_flags)
				t->parent = t->origin_parent;
			// Sent when the parent thread exits, even if the new parent is another thread of the
			// same process.
			if (t->parent_death_signal)
				group_send_signal(t->parent_death_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
		}
		// Within one process the parent has not really changed, so there is no new notice and no
		// orphan check.
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	// The children move in one piece after the walk; inside the loop the sibling links must stay
	// as they are.
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	// Decides between zombie and immediate release. Tasks to be released are gathered on a local
	// list, since task_release takes the lock held here.
	bool autoreap;
	LIST_HEAD(dead);

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		orphaned_pgrp_rule(tsk->group_leader, nullptr);

	// Set before the notice goes out, because woken pidfd pollers and waiters look at exit_state.
	tsk->exit_state = EXIT_ZOMBIE;
	if (tsk->trace_flags) {
		// A tracer is told with SIGCHLD. The task's own exit signal is used only for a finished
		// group whose tracer belongs to the real parent's process.
		bool own_signal = thread_group_leader(tsk) && thread_group_empty(tsk) &&
				  same_thread_group(tsk->origin_parent, tsk->parent);
		autoreap = task_notify_parent_exit(tsk, own_signal ? tsk->exit_signal : SIGCHLD);
	} else if (thread_group_leader(tsk)) {
		// A leader with threads left becomes a zombie without notice; the release of its last
		// thread tells the parent later.
		autoreap = thread_group_empty(tsk) && task_notify_parent_exit(tsk, tsk->exit_signal);
	} else {
		// Nobody waits for an untraced thread that is not the leader, so it releases itself.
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

	// The list may hold the running task itself. Its sighand is null after that, so later steps of
	// task_exit must not use it.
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
	// exit_mm has already cleared current->mm, so the search cannot pick the exiting task again.
	// Children and siblings are tried first as cheap guesses before the walk over every process.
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
		// The caller still holds its own user reference until mmput, so a count of one means the
		// other users left during the search.
		if (atomic_read(&mm->users) <= 1)
			break;
		if (g->flags & TASKF_KTHREAD)
			continue;
		// One thread with an address space speaks for its process, so the first such thread
		// settles the matter; threads that have dropped theirs are skipped.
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
	// The last thread to get here fixes the group's exit code if no group exit has done so, and
	// zombie_status reports that one. If the leader exits with 1 and the last thread later with 2,
	// the parent sees 2.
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

	// This entry lives on the stack but is linked into the dumper's list, so a signalled thread
	// must not leave the function until the dumper has cleared self.task.
	struct core_thread self;
	self.task = tsk;
	if (tsk->flags & TASKF_SIGNALED) {
		self.next = core_state->dumper.next;
		core_state->dumper.next = &self;
	}
	// The last thread to arrive completes startup. A thread without TASKF_SIGNALED counts down as
	// well but does not stay.
	if (atomic_dec_and_test(&core_state->nr_threads) && core_state->startup)
		complete(core_state->startup);
	if (!(tsk->flags & TASKF_SIGNALED))
		return;
	// The dumper clears the entry when it has written this thread.
	for (;;) {
		// The state is set before the test, so a wake-up that comes between test and schedule is
		// not lost.
		set_current_state(TASK_UNINTERRUPTIBLE | TASK_FREEZABLE);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static void exit_mm(void)
{
	// Kernel threads have no address space and leave after the first call.
	struct mm_struct *mm = current->mm;

	task_mm_release_exit(current, mm);
	if (!mm)
		return;
	down_read(&mm->mmap_lock);
	// mmput below gives up the user count, which may tear down the mappings; this separate count
	// keeps the structure itself.
	mmgrab(mm);
	// The space stays loaded until the switch away; the reference keeps it.
	local_irq_disable();
	// With interrupts off, the cleared pointer and the membarrier state change together as seen
	// from this CPU.
	current->mm = nullptr;
	membarrier_switch_mm(nullptr);
	local_irq_enable();
	up_read(&mm->mmap_lock);
	// The order matters: current->mm is already null, and our user reference is still counted, as
	// mm_update_owner expects.
	mm_update_owner(mm);
	mmput(mm);
}

// The code is in wait-status form: an exit status shifted up by eight, or a bare signal number
// from an oops. What a waiter reads has to be stored before exit_notify, and tasklist_lock must
// not be held.
void task_exit(long code)
{
	struct task_struct *tsk = current;

	WARN_ON(irqs_disabled());
	synchronize_group_exit(tsk, code);
	WARN_ON(tsk->block_plug);
	core_dump_task_exit(tsk);
	// The tracer gets its stop while memory and files are still there to be examined.
	if (ptrace_event_enabled(tsk, PTRACE_EVENT_EXIT))
		ptrace_notify_trap((PTRACE_EVENT_EXIT << 8) | SIGTRAP, (unsigned long)code);
	task_exit_signals(tsk);

	// Exactly one thread sees the count reach zero, so the group-wide teardown runs once. This
	// thread need not be the leader, unlike in exit_signal_state.
	bool group_dead = atomic_dec_and_test(&tsk->signal->live_threads);
	if (group_dead) {
		if (is_global_init(tsk))
			panic("Attempted to kill init! exitcode=0x%08x\n",
			      tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code);
		hrtimer_cancel(&tsk->signal->itimer_real);
		posix_timers_exit_all(tsk);
		if (tsk->mm) {
			// Must come before exit_mm, which drops the address space. The stored peak can lag
			// behind the live counters, so the larger of the two is used.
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
	if (test_tsk_thread_flag(tsk, _TIF_RESERVES_ACCESS))
		oom_victim_exit();
	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	if (unlikely(tsk->splice_pipe)) {
		free_pipe_info(tsk->splice_pipe);
		tsk->splice_pipe = nullptr;
	}
	if (group_dead)
		disassociate_ctty(1);
	task_exit_nsproxy(tsk);
	// The last work runs and the list closes: later queueing fails.
	task_work_run_pending();
	cgroup_task_exit(tsk);
	task_exit_rcu_hook(tsk);

	// From here the parent may reap the task, so only leftovers that no waiter reads are cleaned
	// up below.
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
	// The flags are tested once without the lock and again under siglock, because two threads may
	// get here together. If one passes 0x100 and another 0x200, the first to take the lock wins
	// and both exit with its code.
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
			// The code and flag are in place before the other threads are killed, so each of them
			// picks up the same result.
			group_kill_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	task_exit(exit_code);
}

// Ends one thread only. The low byte becomes the status, so exit(257) gives 0x100 and the parent
// reads 1.
long sys_exit(struct pt_regs *regs) { task_exit((long)((regs->gpr[3] & 0xff) << 8)); }
// Ends the whole process with the same encoding.
long sys_exit_group(struct pt_regs *regs) { task_group_exit((int)((regs->gpr[3] & 0xff) << 8)); }

// The signal number is passed on unshifted, so its low bits make the parent see a death by signal,
// not an exit status.
void task_make_dead_after_oops(int signr)
{
	struct task_struct *tsk = current;

	// An interrupt handler and the idle task have no task that could be ended in their place.
	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (!tsk->pid)
		panic("Attempted to kill the idle task!");
	// The exit path takes sleeping locks, so interrupts and the preempt count are put back to a
	// state that allows sleeping.
	if (irqs_disabled()) {
		pr_info("note: %s[%d] exited with irqs disabled\n", tsk->command_name, task_pid_nr(tsk));
		local_irq_enable();
	}
	if (preempt_count()) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->command_name, task_pid_nr(tsk),
			preempt_count());
		tsk->preempt_count = 0;
	}

	// Read once, so the comparison, the zero test and the message agree even if the sysctl is
	// written meanwhile. Oopses are counted even with the limit off.
	unsigned int limit = READ_ONCE(oops_limit);
	if (atomic_inc_return(&oops_count) >= (int)limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", (int)limit);

	// A fault on the way out: exit again would fault again. Park for good.
	if (tsk->flags & TASKF_EXITING) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		futex_exit_abandon(tsk);
		// EXIT_DEAD makes waiters pass it by, and the extra reference keeps the task structure
		// from being freed after the final switch.
		tsk->exit_state = EXIT_DEAD;
		refcount_inc(&tsk->rcu_refs);
		task_dead_schedule();
	}
	task_exit(signr);
}

bool rcuwait_wake_up(struct rcuwait *w)
{
	// RCU keeps the task from being freed between the load and the wake-up. Returns false when
	// nobody waits.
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
	// A pid without a task was already reaped and counts as exited. A zombie leader whose other
	// threads still run does not.
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	bool exited = !task || (READ_ONCE(task->exit_state) && thread_group_empty(task));
	rcu_read_unlock();
	return exited;
}

// ---- Waiting for children ----

struct wait_info {
	// Numbered as the waiting task's pid namespace sees it.
	s32 pid;
	u32 uid;
	// An exit status when cause is CLD_EXITED, otherwise a signal number.
	s32 status;
	s32 cause;
};

// The 72-byte usage record of wait4 and waitid: two time values, then sixteen counters.
struct wait_rusage {
	u32 words[18];
};
static_assert(sizeof(struct wait_rusage) == 72);

// One wait call's question and answer, kept on the caller's stack for the length of the call.
struct wait_request {
	// PIDTYPE_MAX stands for any child.
	enum pid_type pid_type;
	unsigned int options;
	// A counted reference that the caller puts after the wait. Null with a specific type means the
	// number named nothing, so nothing matches.
	struct pid *wait_pid;
	// Set by waitid and null for the other callers, which read status instead.
	struct wait_info *info;
	int status;
	struct wait_rusage *rusage;
	struct wait_queue_entry queue_entry;
	// What a scan without a result returns: -ECHILD until some eligible child is seen, then 0,
	// which means sleeping is worthwhile.
	int notask_error;
};

static void ns_to_timeval(u32 *w, u64 ns)
{
	// Seconds, then microseconds: 1500000000 ns becomes 1 and 500000.
	w[0] = (u32)(ns / 1000000000ULL);
	w[1] = (u32)(ns % 1000000000ULL / 1000);
}

// The usage of a task and of the children it reaped, as the user's record holds it.
static void wait_rusage_fill(struct task_struct *p, struct wait_rusage *ru)
{
	if (!ru)
		return;
	struct signal_struct *sig = p->signal;
	// Counters not filled below are reported as zero.
	memset(ru, 0, sizeof(*ru));
	ns_to_timeval(&ru->words[0], p->utime + sig->utime + sig->cutime);
	ns_to_timeval(&ru->words[2], p->stime + sig->stime + sig->cstime);
	// A peak cannot be added up, so the larger of the group's and its children's is taken.
	ru->words[4] = (u32)max(sig->max_rss, sig->cmax_rss);
	ru->words[8] = (u32)(p->min_faults + sig->min_flt + sig->cmin_flt);
	ru->words[9] = (u32)(p->maj_faults + sig->maj_flt + sig->cmaj_flt);
	ru->words[11] = (u32)(sig->inblock + sig->cinblock);
	ru->words[12] = (u32)(sig->oublock + sig->coublock);
	ru->words[16] = (u32)(p->voluntary_switches + sig->nvcsw + sig->cnvcsw);
	ru->words[17] = (u32)(p->involuntary_switches + sig->nivcsw + sig->cnivcsw);
}

static bool wait_pid_matches(const struct wait_request *wo, struct task_struct *p)
{
	if (wo->pid_type == PIDTYPE_MAX)
		return true;
	return wo->wait_pid && task_group_pid(p, wo->pid_type) == wo->wait_pid;
}

// Whether the tracer (a task other than the real parent's group) holds it.
static bool ptrace_reparented(struct task_struct *p)
{
	return p->trace_flags && !same_thread_group(p->parent, p->origin_parent);
}

static void wait_info_exit(struct wait_info *info, pid_t pid, uid_t uid, int status)
{
	if (!info)
		return;
	info->pid = pid;
	info->uid = uid;
	if (!(status & 0x7f)) {
		info->cause = CLD_EXITED;
		info->status = status >> 8;
	} else {
		info->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		info->status = status & 0x7f;
	}
}

static int zombie_status(struct task_struct *p)
{
	return (p->signal->flags & SIGNALF_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
}

// Adds a reaped group's times and counts to the waiter's children totals.
static void wait_account_reaped(struct task_struct *p)
{
	// The reaped group's own children totals are included, so grandchildren's usage climbs one
	// level with each reaping. The waiter's siglock is needed because its other threads may be
	// reaping at the same time.
	struct signal_struct *psig = current->signal, *sig = p->signal;
	spin_lock_irq(&current->sighand->siglock);
	psig->cutime += p->utime + sig->utime + sig->cutime;
	psig->cstime += p->stime + sig->stime + sig->cstime;
	psig->cgtime += sig->gtime + sig->cgtime;
	psig->cmin_flt += p->min_faults + sig->min_flt + sig->cmin_flt;
	psig->cmaj_flt += p->maj_faults + sig->maj_flt + sig->cmaj_flt;
	psig->cnvcsw += p->voluntary_switches + sig->nvcsw + sig->cnvcsw;
	psig->cnivcsw += p->involuntary_switches + sig->nivcsw + sig->cnivcsw;
	psig->cinblock += sig->inblock + sig->cinblock;
	psig->coublock += sig->oublock + sig->coublock;
	unsigned long maxrss = max(sig->max_rss, sig->cmax_rss);
	if (psig->cmax_rss < maxrss)
		psig->cmax_rss = maxrss;
	spin_unlock_irq(&current->sighand->siglock);
}

// Every non-zero result below is returned with the task-list lock dropped.
static int wait_task_zombie(struct wait_request *wo, struct task_struct *p)
{
	if (!(wo->options & WEXITED))
		return 0;
	// Both ids are read while the lock still keeps p hashed; its release detaches them.
	pid_t pid = __task_pid_nr_ns(p, PIDTYPE_PID, task_active_pid_ns(current));
	uid_t uid = from_kuid_munged(current_user_ns(), p->objective_cred->uid);

	if (wo->options & WNOWAIT) {
		int status = zombie_status(p);
		// All of p is read before the unlock, because without a claim on it another waiter may
		// release it right after.
		wait_rusage_fill(p, wo->rusage);
		read_unlock(&tasklist_lock);
		wait_info_exit(wo->info, pid, uid, status);
		return pid;
	}
	// A tracer outside the real parent's process takes the zombie only for a while, as EXIT_TRACE,
	// since the real parent has yet to see it.
	unsigned int state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
	unsigned int expected = EXIT_ZOMBIE;
	// Several waiters can hold the read lock at once, and only one wins this exchange. The losers
	// return 0 with the lock held and scan on.
	if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return 0;
	// Reaped by this waiter alone now.
	read_unlock(&tasklist_lock);
	// A tracer's claim is not charged to the tracer, and a plain thread's times reach its own
	// group on release.
	if (state == EXIT_DEAD && thread_group_leader(p))
		wait_account_reaped(p);
	wait_rusage_fill(p, wo->rusage);
	int status = zombie_status(p);
	wo->status = status;
	if (state == EXIT_TRACE) {
		write_lock_irq(&tasklist_lock);
		ptrace_unlink_tracee(p);
		// The real parent may want the zombie now.
		state = task_notify_parent_exit(p, p->exit_signal) ? EXIT_DEAD : EXIT_ZOMBIE;
		p->exit_state = state;
		write_unlock_irq(&tasklist_lock);
	}
	if (state == EXIT_DEAD)
		task_release(p);
	wait_info_exit(wo->info, pid, uid, status);
	return pid;
}

static int wait_task_stopped(struct wait_request *wo, bool ptrace, struct task_struct *p)
{
	// A tracer sees its tracees' stops whatever it asks; a parent only with WUNTRACED.
	if (!ptrace && !(wo->options & WUNTRACED))
		return 0;
	spin_lock_irq(&p->sighand->siglock);
	// Points at the stop code that applies: the thread's own for a tracer, the group's for a
	// parent. Zero there means no stop, or one already reported.
	int *p_code = nullptr;
	if (ptrace) {
		if ((p->job_control & JC_TRACED) && !(p->job_control & JC_LISTENING))
			p_code = &p->exit_code;
	} else if (p->signal->flags & SIGNALF_STOP_STOPPED) {
		p_code = &p->signal->group_exit_code;
	}
	int exit_code = p_code ? *p_code : 0;
	if (!exit_code) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	// Clearing the code makes each stop reported once; WNOWAIT leaves it for a later wait.
	if (!(wo->options & WNOWAIT))
		*p_code = 0;
	uid_t uid = from_kuid_munged(current_user_ns(), p->objective_cred->uid);
	spin_unlock_irq(&p->sighand->siglock);

	pid_t pid = __task_pid_nr_ns(p, PIDTYPE_PID, task_active_pid_ns(current));
	wait_rusage_fill(p, wo->rusage);
	read_unlock(&tasklist_lock);
	// Stop signal 19 gives 0x137f: the signal in the second byte and 0x7f as the mark of a stop.
	if (!(wo->options & WNOWAIT))
		wo->status = (exit_code << 8) | 0x7f;
	if (wo->info) {
		wo->info->cause = ptrace ? CLD_TRAPPED : CLD_STOPPED;
		wo->info->status = exit_code;
		wo->info->pid = pid;
		wo->info->uid = uid;
	}
	return pid;
}

static int wait_task_continued(struct wait_request *wo, struct task_struct *p)
{
	if (!(wo->options & WCONTINUED) || !(p->signal->flags & SIGNALF_STOP_CONTINUED))
		return 0;
	// The first test ran without this lock, so another waiter may have taken the event since; it
	// is tested again.
	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNALF_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->options & WNOWAIT))
		p->signal->flags &= ~SIGNALF_STOP_CONTINUED;
	uid_t uid = from_kuid_munged(current_user_ns(), p->objective_cred->uid);
	spin_unlock_irq(&p->sighand->siglock);
	pid_t pid = __task_pid_nr_ns(p, PIDTYPE_PID, task_active_pid_ns(current));
	wait_rusage_fill(p, wo->rusage);
	read_unlock(&tasklist_lock);
	if (!wo->info) {
		// The wait-status value that means continued.
		wo->status = 0xffff;
	} else {
		wo->info->cause = CLD_CONTINUED;
		wo->info->status = SIGCONT;
		wo->info->pid = pid;
		wo->info->uid = uid;
	}
	return pid;
}

static int wait_check_child(struct wait_request *wo, bool ptrace, struct task_struct *p)
{
	// Zero means go on scanning with the lock still held. One snapshot of exit_state serves all
	// the tests, since other waiters can change it under the read lock.
	unsigned int exit_state = READ_ONCE(p->exit_state);
	if (exit_state == EXIT_DEAD || !wait_pid_matches(wo, p))
		return 0;
	// A clone child is one whose exit signal is not SIGCHLD. Without WAIT_CLONE such a child is
	// skipped (1 ^ 0), and with it only such children pass (1 ^ 1).
	if (!ptrace && !(wo->options & WAIT_ALL) && ((p->exit_signal != SIGCHLD) ^ !!(wo->options & WAIT_CLONE)))
		return 0;
	if (exit_state == EXIT_TRACE) {
		// The tracer hands it back to this parent later.
		if (!ptrace)
			wo->notask_error = 0;
		return 0;
	}
	// When parent and tracer are one process, finding the child on the children list gives it the
	// tracer's view too.
	if (!ptrace && p->trace_flags && same_thread_group(p->parent, p->origin_parent))
		ptrace = true;
	if (exit_state == EXIT_ZOMBIE) {
		// A leader with running threads cannot be reaped yet, nor can the real parent take a child
		// another process traces. Clearing notask_error keeps the waiter asleep until that
		// changes.
		bool leader_with_threads = thread_group_leader(p) && !thread_group_empty(p);
		if (!leader_with_threads && (ptrace || !p->trace_flags))
			return wait_task_zombie(wo, p);
		if (!ptrace || (wo->options & (WEXITED | WCONTINUED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}
	int ret = wait_task_stopped(wo, ptrace, p);
	return ret ? ret : wait_task_continued(wo, p);
}

// Whether the caller (or, without WAIT_NOTHREAD, its group) is the parent the scan means.
static bool wait_is_effectively_child(const struct wait_request *wo, bool ptrace, struct task_struct *target)
{
	struct task_struct *parent = ptrace ? target->parent : target->origin_parent;
	if (parent == current)
		return true;
	return !(wo->options & WAIT_NOTHREAD) && same_thread_group(current, parent);
}

static int wait_scan_pid(struct wait_request *wo)
{
	// Two lookups replace the list walks: first as a child process, then as a single traced
	// thread, which need not be a leader.
	struct task_struct *target = pid_task(wo->wait_pid, PIDTYPE_TGID);
	if (target && wait_is_effectively_child(wo, false, target)) {
		int ret = wait_check_child(wo, false, target);
		if (ret)
			return ret;
	}
	target = pid_task(wo->wait_pid, PIDTYPE_PID);
	if (target && target->trace_flags && wait_is_effectively_child(wo, true, target))
		return wait_check_child(wo, true, target);
	return 0;
}

static int wait_scan_task(struct wait_request *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	int ret;
	// A non-zero result has dropped the lock, so the walk must end at once without touching the
	// list again.
	list_for_each_entry(p, &tsk->children, sibling_link) {
		if ((ret = wait_check_child(wo, false, p)))
			return ret;
	}
	list_for_each_entry(p, &tsk->tracees, tracee_link) {
		if ((ret = wait_check_child(wo, true, p)))
			return ret;
	}
	return 0;
}

static int wait_wake_filter(struct wait_queue_entry *entry, unsigned int mode, int sync, void *key)
{
	struct wait_request *wo = container_of(entry, struct wait_request, queue_entry);
	struct task_struct *p = (struct task_struct *)key;
	// Filtering only saves needless scans, and a wake-up without a key passes. The thread in
	// private_ is compared when WAIT_NOTHREAD limits the wait to its own children.
	if (p) {
		if (!wait_pid_matches(wo, p))
			return 0;
		if ((wo->options & WAIT_NOTHREAD) && entry->private_ != p->parent)
			return 0;
	}
	return default_wake_function(entry, mode, sync, key);
}

static long task_wait_run(struct wait_request *wo)
{
	long retval;
	init_waitqueue_func_entry(&wo->queue_entry, wait_wake_filter);
	wo->queue_entry.private_ = current;
	// Queued before the first scan, and the state is set before each one. A child changing state
	// during a scan makes this task runnable again, so schedule does not sleep through it.
	add_wait_queue(&current->signal->wait_chldexit, &wo->queue_entry);
	for (;;) {
		// Reset for each round, because children may have gone since the last one.
		wo->notask_error = -ECHILD;
		if (wo->pid_type != PIDTYPE_MAX && (!wo->wait_pid || !pid_has_task(wo->wait_pid, wo->pid_type))) {
			retval = wo->notask_error;
			break;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		read_lock(&tasklist_lock);
		retval = 0;
		if (wo->pid_type == PIDTYPE_PID) {
			retval = wait_scan_pid(wo);
		} else {
			retval = wait_scan_task(wo, current);
			struct task_struct *t;
			if (!retval && !(wo->options & WAIT_NOTHREAD)) {
				for_each_thread(current, t) {
					if (t != current && (retval = wait_scan_task(wo, t)))
						break;
				}
			}
		}
		// The helper that found the result has already dropped tasklist_lock.
		if (retval)
			break;
		read_unlock(&tasklist_lock);
		// Zero means suitable children exist but none is ready, and that is what WNOHANG returns.
		retval = wo->notask_error;
		if (retval || (wo->options & WNOHANG))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->queue_entry);
	return retval;
}

static int wait_put_user_u32(void __user *uaddr, u32 v)
{
	// 0xbffffffc is the last address where four bytes still end by 0xc0000000.
	if ((unsigned long)uaddr > 0xbffffffcUL)
		return -EFAULT;
	u32 be = cpu_to_be32(v);
	return copy_to_user(uaddr, &be, 4) ? -EFAULT : 0;
}

static int wait_rusage_copy(void __user *ru, const struct wait_rusage *r)
{
	u32 be[18];
	for (int i = 0; i < 18; i++)
		be[i] = cpu_to_be32(r->words[i]);
	return copy_to_user(ru, be, sizeof(be)) ? -EFAULT : 0;
}

// The wanted pid record of a wait4 or waitpid pid argument (a reference), and its type.
static enum pid_type wait_target(pid_t upid, struct pid **pid)
{
	*pid = nullptr;
	// -1 means any child, 0 the caller's own process group, -500 group 500, and a positive number
	// that one process.
	if (upid == -1)
		return PIDTYPE_MAX;
	if (upid < 0) {
		*pid = find_get_pid(-upid);
		return PIDTYPE_PGID;
	}
	if (upid == 0) {
		*pid = get_task_pid(current, PIDTYPE_PGID);
		return PIDTYPE_PGID;
	}
	*pid = find_get_pid(upid);
	return PIDTYPE_PID;
}

long task_wait4(pid_t upid, int __user *stat_addr, int options, void __user *ru)
{
	if ((unsigned int)options & 0x1ffffff4U)
		return -EINVAL;
	// Its negation does not fit the type, so it is refused before wait_target negates it.
	if (upid == INT_MIN)
		return -ESRCH;
	struct wait_request wo = {};
	struct wait_rusage r;
	wo.pid_type = wait_target(upid, &wo.wait_pid);
	// Exits are always waited for here; waitid has to ask for them.
	wo.options = (unsigned int)options | WEXITED;
	wo.rusage = ru ? &r : nullptr;
	long ret = task_wait_run(&wo);
	put_pid(wo.wait_pid);
	// Nothing is copied when WNOHANG found no ready child, so user memory stays as it was.
	if (ret > 0 && stat_addr && wait_put_user_u32(stat_addr, (u32)wo.status))
		return -EFAULT;
	if (ret > 0 && ru && wait_rusage_copy(ru, &r))
		return -EFAULT;
	return ret;
}

// A pidfd names its task's pid; a non-blocking one makes the wait not block.
static struct pid *waitid_pidfd_pid(int fd, bool *nonblocking)
{
	unsigned int f_flags = 0;
	struct pid *pid = pidfd_get_pid_ref(fd, &f_flags);
	*nonblocking = !IS_ERR(pid) && (f_flags & O_NONBLOCK);
	return pid;
}

// Success returns 0, not the pid; the child is described in the record at infop.
long task_waitid(int which, pid_t upid, void __user *infop, int options, void __user *ru)
{
	if ((unsigned int)options & 0x1efffff0U)
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	struct wait_request wo = {};
	bool nonblocking_added = false;
	switch (which) {
	case 0:
		wo.pid_type = PIDTYPE_MAX;
		break;
	case 1:
		if (upid <= 0)
			return -EINVAL;
		wo.pid_type = PIDTYPE_PID;
		wo.wait_pid = find_get_pid(upid);
		break;
	case 2:
		if (upid < 0)
			return -EINVAL;
		wo.pid_type = PIDTYPE_PGID;
		wo.wait_pid = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
		break;
	// Here upid is a file descriptor.
	case 3: {
		if (upid < 0)
			return -EINVAL;
		bool nonblocking;
		struct pid *pid = waitid_pidfd_pid(upid, &nonblocking);
		if (IS_ERR(pid))
			return PTR_ERR(pid);
		wo.pid_type = PIDTYPE_PID;
		wo.wait_pid = pid;
		// Remembering who added the flag lets a wait with nothing ready give -EAGAIN for a
		// non-blocking pidfd but 0 for the caller's own WNOHANG.
		if (nonblocking && !(options & WNOHANG)) {
			options |= WNOHANG;
			nonblocking_added = true;
		}
		break;
	}
	default:
		return -EINVAL;
	}
	struct wait_info info = {};
	struct wait_rusage r;
	wo.options = (unsigned int)options;
	wo.info = &info;
	wo.rusage = ru ? &r : nullptr;
	long ret = task_wait_run(&wo);
	put_pid(wo.wait_pid);
	if (!ret && nonblocking_added)
		return -EAGAIN;
	if (ret < 0)
		return ret;
	if (ret > 0 && ru && wait_rusage_copy(ru, &r))
		return -EFAULT;
	if (infop) {
		// The whole record has to end by 0xc0000000.
		if ((unsigned long)infop > 0xc0000000UL - USER_SIGINFO_SIZE)
			return -EFAULT;
		// With no child ready the zeroed record is still copied, so a pid of 0 tells the caller
		// that nothing was found.
		struct siginfo_core si = {};
		if (ret > 0) {
			si.si_signo = SIGCHLD;
			si.si_code = info.cause;
			si.child.pid = info.pid;
			si.child.uid = info.uid;
			si.child.status = info.status;
		}
		if (siginfo_copy_to_user(infop, &si))
			return -EFAULT;
	}
	return 0;
}

// For callers inside the kernel: status is an ordinary pointer, and the call sleeps until the
// child exits or a signal arrives.
long task_wait_pid(pid_t pid, int *status)
{
	struct wait_request wo = {};
	wo.pid_type = PIDTYPE_PID;
	wo.wait_pid = find_get_pid(pid);
	wo.options = WEXITED;
	long ret = task_wait_run(&wo);
	put_pid(wo.wait_pid);
	if (ret > 0 && status)
		*status = wo.status;
	return ret;
}

long sys_wait4(struct pt_regs *regs)
{
	return task_wait4((pid_t)regs->gpr[3], (int __user *)regs->gpr[4], (int)regs->gpr[5],
			  (void __user *)regs->gpr[6]);
}

// The same wait without a usage record.
long sys_waitpid(struct pt_regs *regs)
{
	return task_wait4((pid_t)regs->gpr[3], (int __user *)regs->gpr[4], (int)regs->gpr[5], nullptr);
}

long sys_waitid(struct pt_regs *regs)
{
	return task_waitid((int)regs->gpr[3], (pid_t)regs->gpr[4], (void __user *)regs->gpr[5], (int)regs->gpr[6],
			   (void __user *)regs->gpr[7]);
}

// The text of /sys/kernel/oops_count.
ssize_t oops_count_show(char *buf) { return sprintf(buf, "%d\n", atomic_read(&oops_count)); }

static ssize_t oops_count_attr_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return oops_count_show(buf);
}
static struct kobj_attribute oops_count_attr = __ATTR(oops_count, 0444, oops_count_attr_show, nullptr);

static int exit_sysfs_init(void)
{
	return sysfs_add_file_to_group(kernel_kobj, &oops_count_attr.attr, nullptr);
}
late_initcall(exit_sysfs_init);


// A write takes effect at the next oops, which reads the limit afresh.
static struct ctl_table exit_sysctls[] = {
	{"oops_limit", &oops_limit, sizeof(oops_limit), 0644, 0, proc_douintvec, nullptr, nullptr, nullptr},
};

static int exit_sysctl_init(void)
{
	register_sysctl_sz("kernel", exit_sysctls, ARRAY_SIZE(exit_sysctls));
	return 0;
}
late_initcall_at(exit_sysctl_init, 006);
