// "status", "stat" and "statm" of a process or thread: the texts process
// tools parse, "stat" by field position, so its layout never changes.
#include "internal.h"
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/policy.h>
#include <zelvo/cred.h>
#include <zelvo/ptrace.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fdtable.h>
#include <zelvo/cputime.h>
#include <zelvo/kthread.h>
#include <zelvo/workqueue.h>
#include <zelvo/tty.h>
#include <zelvo/cpumask.h>
#include <zelvo/percpu.h>
#include <zelvo/bitops.h>
#include <zelvo/seq_file.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

// Formats one task into text through a seq_file, with thin entry points over shared helpers. The
// status path prints section by section as it reads, while the stat path first gathers its values
// into locals and then prints them in one fixed run, with a flag choosing the whole thread group
// or a single thread. Signal state is reached through RCU and then the siglock, and memory and
// credentials through counted references that are dropped after use. A task that has already lost
// its sighand or mm still yields text, built from the preset defaults or with the memory lines
// left out. The table here is indexed by the state helper below it, so the order of its entries
// matters.
static const char *const task_state_names[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

// Maps the task's state bits to an index into task_state_names. The later tests override the
// earlier ones, so a frozen or lock-waiting task reads as disk sleep even if it also matched the
// idle test.
static unsigned int task_state_index(struct task_struct *task)
{
	// One read into a local keeps the tests below working on the same value while the task changes
	// state on another CPU.
	unsigned int state = READ_ONCE(task->state);
	unsigned int r = (state | READ_ONCE(task->exit_state)) & 0x7F;

	// Both bits must be set: an uninterruptible sleep that does not count as load is shown as
	// idle. 0x80 lies just above the 0x7F mask, so no ordinary state can produce it.
	if ((state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)) == (TASK_UNINTERRUPTIBLE | TASK_NOLOAD))
		r = 0x80;
	// Waiting on a sleeping lock or frozen is a disk sleep to the reader.
	if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		r = TASK_UNINTERRUPTIBLE;
	// fls numbers bits from 1, so no bits gives 0 (running), 0x01 gives 1 (sleeping) and 0x80
	// gives 8 (idle), the last entry. With several bits set the highest wins. A new state needs a
	// table entry at the matching place.
	return r ? (unsigned int)fls(r) : 0;
}

// Writes the task's name from a local copy, taken from one of three sources by task flags. The
// status text asks for escaping; the stat text takes the name raw, between parentheses.
void task_comm_put(struct seq_file *m, struct task_struct *task, bool escape)
{
	char name[64];

	// Workers are tested first, so one that also carries the kthread flag still gets its workqueue
	// name. An ordinary task's copy is limited to the size of command_name, not of the larger
	// buffer.
	if (task->flags & TASKF_WQ_WORKER)
		workqueue_worker_comm(name, sizeof(name), task);
	else if (task->flags & TASKF_KTHREAD)
		kthread_full_name_get(name, sizeof(name), task);
	else
		__get_task_comm(name, sizeof(task->command_name), task);
	name[sizeof(name) - 1] = '\0';
	if (!escape) {
		seq_printf(m, "%.64s", name);
		return;
	}
	// A name may hold any byte; a line-based reader must still see one line.
	for (const char *p = name; *p; p++) {
		// The backslash is doubled as well, so a real newline, shown as \n, cannot be confused
		// with a name that holds a backslash followed by the letter n.
		if (*p == '\n')
			seq_puts(m, "\\n");
		else if (*p == '\\')
			seq_puts(m, "\\\\");
		else
			seq_putc(m, *p);
	}
}

// Sorts the handlers into two sets; signals left at the default appear in neither. The task's
// sighand must be non-null and its siglock held, as both callers ensure, or the table could change
// or go away during the loop.
static void task_sig_dispositions(struct task_struct *task, kernel_sigset_t *ignored, kernel_sigset_t *caught)
{
	memset(ignored, 0, sizeof(*ignored));
	memset(caught, 0, sizeof(*caught));
	for (int sig = 1; sig <= SIGNAL_COUNT; sig++) {
		unsigned long handler = task->sighand->actions[sig - 1].handler;
		// Signals count from 1 but bits from 0: signal 9 is bit 8 of word 0, value 0x100.
		unsigned long bit = 1UL << ((sig - 1) % SIGSET_WORD_BITS);

		if (handler == SIGHANDLER_IGNORE)
			ignored->sig[(sig - 1) / SIGSET_WORD_BITS] |= bit;
		else if (handler != SIGHANDLER_DEFAULT)
			caught->sig[(sig - 1) / SIGSET_WORD_BITS] |= bit;
	}
}

static unsigned long mm_counter(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_counters[member]);

	// The counter is signed, and a negative reading cast to unsigned would show up as an enormous
	// page count, so it is reported as zero.
	return v > 0 ? (unsigned long)v : 0;
}

// Fills in page counts and returns the total mapped size, also in pages. The caller must hold a
// reference on mm. Text is widened to whole pages: with 4 KiB pages, code from 0x1800 to 0x3200
// spans 0x1000 to 0x4000, which is 3 pages. Data includes the stack, and resident includes the
// shared pages already counted.
unsigned long mm_statm_counts(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			      unsigned long *data, unsigned long *resident)
{
	*shared = mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_SHMEMPAGES);
	*text = (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->data_pages + mm->stack_pages;
	*resident = *shared + mm_counter(mm, MM_ANONPAGES);
	return mm->total_vm;
}

// A null own_pid marks a released task, whose parent pointers must no longer be followed for an
// id.
static bool task_alive(struct task_struct *task) { return READ_ONCE(task->own_pid) != nullptr; }

// The parent's thread-group id, 0 once the task is released.
static pid_t task_ppid_nr_ns(struct task_struct *task, struct pid_namespace *ns)
{
	pid_t ppid = 0;

	// The liveness test and the parent lookup share one read section, so the parent found cannot
	// be freed before its id is read. Read sections nest, which lets the stat path call this from
	// inside its own.
	rcu_read_lock();
	if (task_alive(task))
		ppid = __task_pid_nr_ns(rcu_dereference(task->origin_parent), PIDTYPE_TGID, ns);
	rcu_read_unlock();
	return ppid;
}

// The platform reports no speculation controls: -EINVAL for both.
static const char *spec_store_bypass_word(int v)
{
	switch (v) {
	case -EINVAL: return "unknown";
	case 0: return "not vulnerable";
	case 2: return "vulnerable";
	case 3: return "thread vulnerable";
	case 4: return "globally mitigated";
	case 5: return "thread mitigated";
	case 9: return "thread force mitigated";
	default: return "vulnerable";
	}
}

// The same -EINVAL reads "unsupported" here but "unknown" in the store bypass table, and the two
// defaults differ as well, so the tables cannot be merged.
static const char *spec_indirect_branch_word(int v)
{
	switch (v) {
	case -EINVAL: return "unsupported";
	case 0: return "not affected";
	case 2: return "always enabled";
	case 3: return "conditional enabled";
	case 4: return "always disabled";
	case 5: return "conditional disabled";
	case 9: return "conditional force disabled";
	default: return "unknown";
	}
}

// Prints the umask, state and id lines. Most labels begin with the newline that ends the line
// before, so a line inserted here must keep to that pattern; the last newline is written at the
// end.
static void status_ids(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	// User and group ids are translated for the namespace of whoever opened the file, not for that
	// of the task being shown.
	struct user_namespace *user_ns = m->file->f_cred->user_ns;
	unsigned long flags;
	unsigned int fd_size = 0;
	// -1 stands for a task without an fs, for which the Umask line is left out. A real mask is
	// never negative; 022 prints as 0022.
	int umask = -1;
	pid_t tracer = 0;

	local_irq_save(flags);
	if (task->fs)
		umask = task->fs->umask;
	if (task->files)
		fd_size = files_fdtable(task->files)->max_fds;
	local_irq_restore(flags);
	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_printf(m, "State:\t%s", task_state_names[task_state_index(task)]);
	rcu_read_lock();
	// While a task is traced, parent is its tracer and origin_parent stays the real parent, which
	// is why TracerPid and PPid read different fields. An untraced task shows 0.
	if (task->trace_flags && task_alive(task))
		tracer = __task_pid_nr_ns(rcu_dereference(task->parent), PIDTYPE_PID, ns);
	rcu_read_unlock();
	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)__task_pid_nr_ns(task, PIDTYPE_TGID, ns));
	seq_put_decimal_ull(m, "\nNgid:\t", 0);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)task_ppid_nr_ns(task, ns));
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tracer);

	// The counted reference gives one consistent set of credentials for all the id lines, even if
	// the task changes its own meanwhile. Each row runs real, effective, saved, filesystem.
	const struct cred *cred = get_task_cred(task);
	seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, cred->uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->euid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->suid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->fsuid));
	seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, cred->gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->egid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->sgid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->fsgid));
	seq_put_decimal_ull(m, "\nFDSize:\t", fd_size);
	seq_puts(m, "\nGroups:\t");
	const struct group_info *groups = cred->group_info;
	// The group list is borrowed from cred, so put_cred has to come after this loop. Groups 4 and
	// 27 print as "4 27 "; the trailing space is written even for an empty list.
	for (int g = 0; groups && g < groups->ngroups; g++)
		seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, groups->gid[g]));
	seq_putc(m, ' ');
	put_cred(cred);

	// Every level from the reader's namespace down to the pid's own.
	static const struct {
		const char *label;
		enum pid_type type;
	} ns_ids[] = {
		{"\nNStgid:", PIDTYPE_TGID},
		{"\nNSpid:", PIDTYPE_PID},
		{"\nNSpgid:", PIDTYPE_PGID},
		{"\nNSsid:", PIDTYPE_SID},
	};
	for (auto &id : ns_ids) {
		seq_puts(m, id.label);
		struct pid *p = get_task_pid(task, id.type);
		// A reader at level 0 looking at a pid at level 2 gets three columns. The group or session
		// may live at a shallower level than the pid, or be absent, and then the column shows 0 so
		// that the rows stay aligned.
		for (unsigned int level = ns->level; level <= pid->level; level++)
			seq_put_decimal_ull(m, "\t",
					    p && level <= p->level ? (unsigned long long)p->nr_by_level[level].nr : 0);
		put_pid(p);
	}
	seq_putc(m, '\n');
}

// Copies the signal state under the siglock and formats it after the lock is dropped, which keeps
// the locked stretch short and the values consistent with one another.
static void status_signals(struct seq_file *m, struct task_struct *task)
{
	kernel_sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
	int threads = 0;
	unsigned long qsize = 0, qlim = 0;
	unsigned long flags;

	rcu_read_lock();
	// RCU keeps the sighand from being freed between loading the pointer and taking its lock. Null
	// means the task is past its exit, and the zeroed locals are printed instead.
	struct sighand_struct *sighand = rcu_dereference(task->sighand);
	if (sighand) {
		spin_lock_irqsave(&sighand->siglock, flags);
		pending = task->pending.signal;
		shpending = task->signal->shared_pending.signal;
		blocked = task->blocked;
		task_sig_dispositions(task, &ignored, &caught);
		threads = get_nr_threads(task);
		const struct cred *cred = __task_cred(task);
		long queued = atomic_long_read(&cred->ucounts->ucount[UCOUNT_RLIMIT_SIGPENDING]);
		qsize = queued > 0 ? (unsigned long)queued : 0;
		qlim = task_rlimit(task, RLIMIT_SIGPENDING);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	rcu_read_unlock();
	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);
	// The SigQ line is still open, so this label brings its newline; the following ones rely on
	// seq_put_sigset to end its own line.
	seq_put_sigset(m, "\nSigPnd:\t", &pending);
	seq_put_sigset(m, "ShdPnd:\t", &shpending);
	seq_put_sigset(m, "SigBlk:\t", &blocked);
	seq_put_sigset(m, "SigIgn:\t", &ignored);
	seq_put_sigset(m, "SigCgt:\t", &caught);
}

// Builds the whole status text in order and returns 0. Sections rely on the one before having
// ended its line, so moving one means checking its first and last newline.
int task_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	seq_puts(m, "Name:\t");
	task_comm_put(m, task, true);
	seq_putc(m, '\n');
	status_ids(m, ns, pid, task);
	seq_printf(m, "Kthread:\t%c\n", (task->flags & TASKF_KTHREAD) ? '1' : '0');

	// Without an mm, as for a kernel thread, the memory lines are missing altogether rather than
	// zero. The reference keeps the mm usable until mmput.
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		task_mem_lines(m, mm);
		seq_printf(m, "CoreDumping:\t%d\n", READ_ONCE(task->signal->core_dump_state) ? 1 : 0);
		seq_printf(m, "THP_enabled:\t%d\n", 0);
		// No address bits carry tags here.
		seq_printf(m, "untag_mask:\t%#lx\n", ~0UL);
		mmput(mm);
	}
	status_signals(m, task);

	const struct cred *cred = get_task_cred(task);
	seq_printf(m, "CapInh:\t%016llx\nCapPrm:\t%016llx\nCapEff:\t%016llx\nCapBnd:\t%016llx\nCapAmb:\t%016llx\n",
		   (unsigned long long)cred->cap_inheritable, (unsigned long long)cred->cap_permitted,
		   (unsigned long long)cred->cap_effective, (unsigned long long)cred->cap_bounding,
		   (unsigned long long)cred->cap_ambient);
	put_cred(cred);

	seq_put_decimal_ull(m, "NoNewPrivs:\t", test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &task->atomic_flags) ? 1 : 0);
	seq_put_decimal_ull(m, "\nSeccomp:\t", (unsigned long long)task->seccomp.mode);
	seq_put_decimal_ull(m, "\nSeccomp_filters:\t", (unsigned long long)atomic_read(&task->seccomp.filter_count));
	seq_printf(m, "\nSpeculation_Store_Bypass:\t%s", spec_store_bypass_word(-EINVAL));
	seq_printf(m, "\nSpeculationIndirectBranch:\t%s\n", spec_indirect_branch_word(-EINVAL));

	seq_printf(m, "Cpus_allowed:\t%*pb\n", (int)nr_cpu_ids, task->cpu_mask_ptr->bits);
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", (int)nr_cpu_ids, task->cpu_mask_ptr->bits);
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->voluntary_switches);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->involuntary_switches);
	seq_putc(m, '\n');
	return 0;
}

// A tick is 10 ms, so 100 make a second. The division rounds down: 25,000,000 ns gives 2 ticks and
// 9,999,999 ns gives 0.
static unsigned long long ns_to_ticks(u64 ns) { return ns / 10000000ULL; }

// Shared body of both stat files. With whole set, CPU times, fault counts and guest time cover the
// thread group; otherwise they are the thread's own.
static int task_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
			  bool whole)
{
	char state = *task_state_names[task_state_index(task)];
	// Decides whether addresses, the exit code and the wait flag are shown. A refused reader still
	// gets a full line, with fixed values in those fields.
	bool permitted = ptrace_access_allowed(task, TRACE_ACCESS_READ | TRACE_ACCESS_FSCREDS | TRACE_ACCESS_NOAUDIT);
	struct mm_struct *mm = get_task_mm(task);
	unsigned long vsize = mm ? mm_vsize_bytes(mm) : 0;
	// The user registers of a live task are not kept where a reader may look.
	unsigned long eip = 0, esp = 0;
	unsigned int tty_nr = 0;
	// These defaults stand if the sighand is gone; the terminal group also stays -1 when there is
	// no controlling terminal.
	long long tty_pgrp = -1, pgid = -1, sid = -1;
	pid_t ppid = 0;
	int num_threads = 0, exit_code = task->exit_code;
	kernel_sigset_t ignored = {}, caught = {};
	unsigned long rsslim = 0, min_flt = 0, maj_flt = 0, cmin_flt = 0, cmaj_flt = 0;
	u64 utime = 0, stime = 0, gtime = 0, cutime = 0, cstime = 0, cgtime = 0;
	unsigned long flags;

	rcu_read_lock();
	struct sighand_struct *sighand = rcu_dereference(task->sighand);
	if (sighand) {
		struct signal_struct *sig = task->signal;

		spin_lock_irqsave(&sighand->siglock, flags);
		if (sig->tty) {
			struct pid *pgrp = tty_get_pgrp(sig->tty);
			u32 dev = tty_devnum(sig->tty);

			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			// The low 8 bits of the minor come first, the major starts at bit 8 and the rest of
			// the minor at bit 20. Major 136 with minor 300 gives 0x2c + 0x8800 + 0x100000 =
			// 0x10882c.
			tty_nr = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffU) << 12);
		}
		num_threads = get_nr_threads(task);
		task_sig_dispositions(task, &ignored, &caught);
		rsslim = READ_ONCE(sig->limits[RLIMIT_RSS].rlim_cur);
		// For a group that is exiting or stopped, the group's code replaces the thread's own,
		// which was loaded above as the fallback.
		if (whole && (sig->flags & (SIGNALF_GROUP_EXIT | SIGNALF_STOP_STOPPED)))
			exit_code = sig->group_exit_code;
		sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
		ppid = task_ppid_nr_ns(task, ns);
		pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);

		// The totals for waited-for children are kept per group, so a single thread's line shows
		// the same values as the group's.
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		if (whole) {
			struct task_struct *t;

			// The signal struct holds what exited threads left behind, and the loop adds the live
			// ones: 100 saved faults plus threads with 5 and 7 give 112.
			min_flt = sig->min_flt;
			maj_flt = sig->maj_flt;
			gtime = sig->gtime;
			list_for_each_entry_rcu(t, &sig->threads, signal_threads_link) {
				min_flt += t->min_faults;
				maj_flt += t->maj_faults;
				gtime += t->gtime;
			}
		}
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	rcu_read_unlock();

	// A sleeping thread's wait point means nothing for a whole group.
	bool wchan = permitted && READ_ONCE(task->state) != TASK_RUNNING && (!whole || num_threads < 2);

	// In thread mode the fault and guest counters are still zero from their declarations and are
	// filled from the task here.
	if (whole) {
		thread_group_cputime_adjusted(task, &utime, &stime);
	} else {
		task_cputime_adjusted(task, &utime, &stime);
		min_flt = task->min_faults;
		maj_flt = task->maj_faults;
		gtime = task->gtime;
	}

	seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
	seq_puts(m, " (");
	// The name may hold spaces or a closing parenthesis, so a parser has to look for the last ")"
	// before counting fields.
	task_comm_put(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, state);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", tty_nr);
	seq_put_decimal_ll(m, " ", tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", min_flt);
	seq_put_decimal_ull(m, " ", cmin_flt);
	seq_put_decimal_ull(m, " ", maj_flt);
	seq_put_decimal_ull(m, " ", cmaj_flt);
	seq_put_decimal_ull(m, " ", ns_to_ticks(utime));
	seq_put_decimal_ull(m, " ", ns_to_ticks(stime));
	seq_put_decimal_ll(m, " ", (long long)ns_to_ticks(cutime));
	seq_put_decimal_ll(m, " ", (long long)ns_to_ticks(cstime));
	seq_put_decimal_ll(m, " ", task_prio_value(task));
	seq_put_decimal_ll(m, " ", task_nice(task));
	seq_put_decimal_ll(m, " ", num_threads);
	// This constant zero and those further down hold a position; dropping one would shift the
	// fields after it.
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", ns_to_ticks(task->start_boot_ns));
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", mm ? mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_ANONPAGES) +
						 mm_counter(mm, MM_SHMEMPAGES)
				       : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	// A refused reader sees 1 when an mm exists and 0 when there is none, so the two cases can
	// still be told apart.
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_start : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_end : 1) : 0);
	seq_put_decimal_ull(m, " ", mm && permitted ? mm->stack_start : 0);
	seq_put_decimal_ull(m, " ", esp);
	seq_put_decimal_ull(m, " ", eip);
	// The old word-sized masks: real-time signals have their own file.
	seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
	// The mask keeps bits 0 to 30, which are signals 1 to 31; signal 32 would be bit 31 and is
	// dropped.
	seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", ignored.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", caught.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", wchan);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->exit_signal);
	seq_put_decimal_ll(m, " ", 0);
	seq_put_decimal_ull(m, " ", task->rt_prio_level);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", ns_to_ticks(gtime));
	seq_put_decimal_ll(m, " ", (long long)ns_to_ticks(cgtime));
	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->data_start);
		seq_put_decimal_ull(m, " ", mm->data_end);
		seq_put_decimal_ull(m, " ", mm->heap_start);
		seq_put_decimal_ull(m, " ", mm->args_start);
		seq_put_decimal_ull(m, " ", mm->args_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		// Seven zeros stand in for the seven addresses above, so the exit code keeps its place.
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, " ", permitted ? exit_code : 0);
	seq_putc(m, '\n');
	// The reference is held this long because the fields above are read straight from mm while
	// printing.
	if (mm)
		mmput(mm);
	return 0;
}

int tgid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return task_stat_show(m, ns, pid, task, true);
}

int tid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return task_stat_show(m, ns, pid, task, false);
}

// Prints seven page counts. The numbers are copied out first, so the mm can be released before any
// output. A task without an mm gets the same seven columns, all zero.
int task_statm_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);

	if (!mm) {
		seq_puts(m, "0 0 0 0 0 0 0\n");
		return 0;
	}
	unsigned long shared, text, data, resident;
	unsigned long size = mm_statm_counts(mm, &shared, &text, &data, &resident);
	mmput(mm);
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	// This column and the last are constant zeros that keep data in sixth place.
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_puts(m, " 0\n");
	return 0;
}
