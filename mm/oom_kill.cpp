// The out-of-memory killer. When reclaim cannot free enough, one process is
// chosen by its badness (its resident memory, swap and page tables plus the
// administrator's adjustment) and killed with SIGKILL; it gets the page
// allocator's reserves so that it can exit. If it does not exit within two
// seconds, the "oom_reaper" thread unmaps its private memory anyway, so that
// a victim stuck on a lock still gives its pages back.
#include <zelvo/oom.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/dump_stack.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/memcontrol.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mmzone.h>
#include <zelvo/notifier.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/swap.h>
#include <zelvo/syscalls.h>
#include <zelvo/sysctl.h>
#include <zelvo/timer.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <zelvo/vmstat.h>
#include <arch/ptrace.h>

DEFINE_MUTEX(oom_lock);

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

atomic_t oom_victim_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(oom_victim_waitq);

static BLOCKING_NOTIFIER_HEAD(oom_notifier_chain);

// Victims whose delay ran out, newest first; changed with interrupts off
// because the timers push from softirq context.
static struct task_struct *reaper_queue;
static DECLARE_WAIT_QUEUE_HEAD(reaper_waitq);

static const char *const oom_constraint_text[] = {
	"CONSTRAINT_NONE",
	"CONSTRAINT_CPUSET",
	"CONSTRAINT_MEMORY_POLICY",
	"CONSTRAINT_MEMCG",
};

int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notifier_chain, nb);
}

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notifier_chain, nb);
}

// ---- Tasks and their memory ----

static bool oom_is_sysrq(const struct oom_control *oc) { return oc->order == -1; }

static bool is_global_init(const struct task_struct *p) { return p->thread_group_id == 1; }

static bool oom_unkillable_task(const struct task_struct *p) { return is_global_init(p) || (p->flags & TASKF_KTHREAD); }

static bool mm_flag(const struct mm_struct *mm, unsigned int bit) { return test_bit(bit, &mm->mm_flags); }

static unsigned long mm_pages(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_counters[member]);
	return v > 0 ? (unsigned long)v : 0;
}

static unsigned long mm_resident_pages(struct mm_struct *mm)
{
	return mm_pages(mm, MM_FILEPAGES) + mm_pages(mm, MM_ANONPAGES) + mm_pages(mm, MM_SHMEMPAGES);
}

static uid_t task_init_uid(const struct task_struct *p) { return from_kuid(&init_user_ns, p->objective_cred->uid); }

struct task_struct *task_find_mm_thread(struct task_struct *p)
{
	struct task_struct *t, *found = nullptr;

	rcu_read_lock();
	for_each_thread(p, t) {
		if (t->mm) {
			found = t;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

bool process_uses_mm(struct task_struct *p, struct mm_struct *mm)
{
	struct task_struct *t;
	bool uses = false;

	rcu_read_lock();
	for_each_thread(p, t) {
		if (t->mm == mm) {
			uses = true;
			break;
		}
	}
	rcu_read_unlock();
	return uses;
}

// A vfork child borrows its parent's space: killing it frees nothing.
static bool task_in_vfork(const struct task_struct *t)
{
	return t->vfork_completion && t->origin_parent && t->mm && t->origin_parent->mm == t->mm;
}

long oom_task_score(struct task_struct *p, unsigned long total_pages)
{
	if (oom_unkillable_task(p))
		return OOM_SCORE_NONE;
	struct task_struct *t = task_find_mm_thread(p);
	if (!t)
		return OOM_SCORE_NONE;
	struct mm_struct *mm = t->mm;
	long adj = t->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN || mm_flag(mm, MMF_OOM_SKIP) || task_in_vfork(t))
		return OOM_SCORE_NONE;
	long points = (long)(mm_resident_pages(mm) + mm_pages(mm, MM_SWAPENTS)) +
		      atomic_long_read(&mm->page_table_bytes) / (long)PAGE_SIZE;
	return points + adj * (long)(total_pages / 1000);
}

// ---- Victims dying by themselves ----

// The group dies without a kill: it exits as a whole, or this is its only
// thread and it is on its way out. A core dump keeps the memory in use.
static bool task_dies_soon(const struct task_struct *p)
{
	const struct signal_struct *sig = p->signal;

	if (sig->core_dump_state)
		return false;
	if (sig->flags & SIGNALF_GROUP_EXIT)
		return true;
	return thread_group_empty(p) && (p->flags & TASKF_EXITING);
}

bool task_exiting_soon(struct task_struct *task)
{
	struct mm_struct *mm = task->mm;
	struct task_struct *p;
	bool ret = true;

	if (!mm || !task_dies_soon(task))
		return false;
	if (mm_flag(mm, MMF_OOM_SKIP))
		return false;
	if (atomic_read(&mm->users) <= 1)
		return true;
	// The space comes back only if every other process using it dies too.
	rcu_read_lock();
	for_each_process(p) {
		if (same_thread_group(task, p) || !process_uses_mm(p, mm))
			continue;
		ret = task_dies_soon(p);
		if (!ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

void oom_mark_victim(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	struct mm_struct *none = nullptr;

	if (__atomic_fetch_or(&tsk->thread_flags, _TIF_RESERVES_ACCESS, __ATOMIC_RELAXED) & _TIF_RESERVES_ACCESS)
		return;
	// The group keeps its first victim space (and a reference) for its life.
	if (mm && __atomic_compare_exchange_n(&tsk->signal->oom_victim_mm, &none, mm, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST))
		mmgrab(mm);
	atomic_inc(&oom_victim_count);
}

void oom_victim_exit(void)
{
	clear_tsk_thread_flag(current, _TIF_RESERVES_ACCESS);
	if (atomic_dec_return(&oom_victim_count) == 0)
		wake_up_all(&oom_victim_waitq);
}

// ---- The reaper ----

// Unmaps the private memory of a space: anonymous areas and private file
// copies. Shared file pages stay with the file; huge-page and raw-frame
// mappings are not ours to free. Faults from now on must not trust it.
static void oom_reap_mm(struct mm_struct *mm)
{
	struct vm_area_struct *area;
	unsigned long index = 0;

	set_bit(MMF_UNSTABLE, &mm->mm_flags);
	while ((area = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, ULONG_MAX))) {
		if (area->vm_flags & (VM_HUGETLB | VM_PFNMAP))
			continue;
		if (vma_is_anonymous(area) || !(area->vm_flags & VM_SHARED))
			zap_area_range(area, area->start, area->end - area->start, nullptr);
	}
}

// One attempt: false when the lock was busy. The exit path may have torn
// the space down meanwhile; it marks it skipped once done.
static bool oom_reap_attempt(struct task_struct *tsk, struct mm_struct *mm)
{
	if (!down_read_trylock(&mm->mmap_lock))
		return false;
	if (!mm_flag(mm, MMF_OOM_SKIP)) {
		oom_reap_mm(mm);
		pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
			tsk->pid, tsk->command_name, mm_pages(mm, MM_ANONPAGES) << (PAGE_SHIFT - 10),
			mm_pages(mm, MM_FILEPAGES) << (PAGE_SHIFT - 10), mm_pages(mm, MM_SHMEMPAGES) << (PAGE_SHIFT - 10));
	}
	up_read(&mm->mmap_lock);
	return true;
}

static void oom_reap_task(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->signal->oom_victim_mm;
	bool done = false;

	for (int attempt = 1; attempt <= OOM_REAP_ATTEMPTS; attempt++) {
		done = oom_reap_attempt(tsk, mm);
		if (done || attempt == OOM_REAP_ATTEMPTS)
			break;
		schedule_timeout_idle(OOM_REAP_RETRY_TICKS);
	}
	if (!done && !mm_flag(mm, MMF_OOM_SKIP)) {
		pr_info("oom_reaper: unable to reap pid:%d (%s)\n", tsk->pid, tsk->command_name);
		sched_show_task(tsk);
	}
	// Reaped or not, the killer looks elsewhere from now on.
	tsk->oom_reaper_list = nullptr;
	set_bit(MMF_OOM_SKIP, &mm->mm_flags);
	put_task_struct(tsk);
}

static int oom_reaper(void *unused)
{
	for (;;) {
		struct task_struct *tsk;

		wait_event_interruptible(reaper_waitq, READ_ONCE(reaper_queue) != nullptr);
		local_irq_disable();
		tsk = reaper_queue;
		if (tsk)
			reaper_queue = tsk->oom_reaper_list;
		local_irq_enable();
		if (tsk)
			oom_reap_task(tsk);
	}
	return 0;
}

static void oom_reaper_timer_fn(struct timer_list *timer)
{
	struct task_struct *tsk = container_of(timer, struct task_struct, oom_reaper_timer);
	unsigned long flags;

	// It exited in time: nothing is left to reap.
	if (mm_flag(tsk->signal->oom_victim_mm, MMF_OOM_SKIP)) {
		put_task_struct(tsk);
		return;
	}
	local_irq_save(flags);
	tsk->oom_reaper_list = reaper_queue;
	reaper_queue = tsk;
	local_irq_restore(flags);
	wake_up(&reaper_waitq);
}

void oom_reaper_enqueue(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->signal->oom_victim_mm;

	if (!mm || (__atomic_fetch_or(&mm->mm_flags, 1UL << MMF_OOM_REAP_QUEUED, __ATOMIC_RELAXED) &
		    (1UL << MMF_OOM_REAP_QUEUED)))
		return;
	get_task_struct(tsk);
	timer_setup(&tsk->oom_reaper_timer, oom_reaper_timer_fn, 0);
	tsk->oom_reaper_timer.expires = jiffies + OOM_REAPER_DELAY;
	add_timer(&tsk->oom_reaper_timer);
}

// ---- The report ----

// Every candidate the selection walks: system-wide the thread-group leaders
// after the boot task, in a cgroup the processes of its subtree.
static void oom_walk_processes(struct oom_control *oc, int (*fn)(struct task_struct *, void *), void *arg)
{
	struct task_struct *p;

	if (oc->memcg) {
		memcg_scan_tasks(oc->memcg, fn, arg);
		return;
	}
	rcu_read_lock();
	for_each_process(p) {
		if (fn(p, arg))
			break;
	}
	rcu_read_unlock();
}

static int oom_dump_task(struct task_struct *p, void *arg)
{
	if (oom_unkillable_task(p))
		return 0;
	struct task_struct *t = task_find_mm_thread(p);
	if (!t)
		return 0;
	struct mm_struct *mm = t->mm;
	pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", t->pid, task_init_uid(t), t->thread_group_id,
		mm->total_vm, mm_resident_pages(mm), (long)atomic_long_read(&mm->page_table_bytes),
		mm_pages(mm, MM_SWAPENTS), t->signal->oom_score_adj, t->command_name);
	return 0;
}

static void oom_write_report(struct oom_control *oc, struct task_struct *victim)
{
	static const unsigned long no_nodes = 0;

	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->command_name,
		oc->gfp_mask, &oc->gfp_mask, oc->order, current->signal->oom_score_adj);
	dump_stack();
	if (oc->memcg)
		memcg_print_oom_meminfo(oc->memcg);
	else
		show_mem_info(SHOW_MEM_FILTER_NODES, oc->nodemask, gfp_zone(oc->gfp_mask));
	if (sysctl_oom_dump_tasks) {
		pr_info("Tasks state (memory values in pages):\n");
		pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
		oom_walk_processes(oc, oom_dump_task, nullptr);
	}
	if (victim) {
		// One node: a mask names it, none is the empty list.
		const unsigned long *nodes = oc->nodemask ? (const unsigned long *)oc->nodemask : &no_nodes;
		pr_info("oom-kill:constraint=%s,nodemask=%*pbl", oom_constraint_text[oc->constraint],
			oc->nodemask ? 1 : 0, nodes);
		memcg_print_oom_context(oc->memcg, victim);
		pr_cont(",task=%s,pid=%d,uid=%d\n", victim->command_name, victim->pid, (int)task_init_uid(victim));
	}
}

// ---- The kill ----

static void oom_kill_victim(struct task_struct *victim, const char *message)
{
	struct task_struct *p = task_find_mm_thread(victim);
	bool can_reap = true;

	if (!p) {
		pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message, victim->pid,
			victim->command_name);
		put_task_struct(victim);
		return;
	}
	if (p != victim) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}
	struct mm_struct *mm = victim->mm;
	mmgrab(mm);
	count_vm_event(OOM_KILL);
	memcg_memory_event_mm(mm, MEMCG_OOM_KILL);
	// The signal goes first, so that no user code of the victim runs on the reserves.
	task_send_signal(SIGKILL, SEND_SIG_PRIV, victim, PIDTYPE_TGID);
	oom_mark_victim(victim);
	pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, "
	       "UID:%u pgtables:%lukB oom_score_adj:%hd\n",
	       message, victim->pid, victim->command_name, mm->total_vm << (PAGE_SHIFT - 10),
	       mm_pages(mm, MM_ANONPAGES) << (PAGE_SHIFT - 10), mm_pages(mm, MM_FILEPAGES) << (PAGE_SHIFT - 10),
	       mm_pages(mm, MM_SHMEMPAGES) << (PAGE_SHIFT - 10), task_init_uid(victim),
	       (unsigned long)atomic_long_read(&mm->page_table_bytes) >> 10, victim->signal->oom_score_adj);

	// Whoever else uses the space dies with it, or the space stays in use.
	rcu_read_lock();
	for_each_process(p) {
		if (same_thread_group(p, victim) || !process_uses_mm(p, mm))
			continue;
		if (is_global_init(p)) {
			can_reap = false;
			set_bit(MMF_OOM_SKIP, &mm->mm_flags);
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->pid, victim->command_name, p->pid,
				p->command_name);
			continue;
		}
		if (p->flags & TASKF_KTHREAD)
			continue;
		task_send_signal(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_TGID);
	}
	rcu_read_unlock();

	if (can_reap)
		oom_reaper_enqueue(victim);
	mmdrop(mm);
	put_task_struct(victim);
}

static int oom_kill_group_member(struct task_struct *p, void *arg)
{
	if (p->signal->oom_score_adj == OOM_SCORE_ADJ_MIN || is_global_init(p))
		return 0;
	get_task_struct(p);
	oom_kill_victim(p, (const char *)arg);
	return 0;
}

void oom_kill_process(struct oom_control *oc, const char *message)
{
	static DEFINE_RATELIMIT_STATE(oom_report_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	struct task_struct *victim = oc->chosen;

	// Its memory comes back anyway: give it the reserves, not a report.
	if (task_exiting_soon(victim)) {
		oom_mark_victim(victim);
		oom_reaper_enqueue(victim);
		put_task_struct(victim);
		return;
	}
	if (__ratelimit(&oom_report_rs))
		oom_write_report(oc, victim);
	struct mem_cgroup *group = memcg_get_oom_group(victim, oc->memcg);
	oom_kill_victim(victim, message);
	if (group) {
		memcg_memory_event(group, MEMCG_OOM_GROUP_KILL);
		memcg_print_oom_group(group);
		memcg_scan_tasks(group, oom_kill_group_member, (void *)message);
		memcg_put(group);
	}
}

// ---- Selection ----

static void oom_choose(struct oom_control *oc, struct task_struct *p, long points)
{
	if (oc->chosen)
		put_task_struct(oc->chosen);
	get_task_struct(p);
	oc->chosen = p;
	oc->chosen_score = points;
}

static int oom_evaluate_task(struct task_struct *p, void *arg)
{
	struct oom_control *oc = (struct oom_control *)arg;
	long points;

	if (oom_unkillable_task(p))
		return 0;
	// A victim still dying gets time, unless its space is done with.
	if (!oom_is_sysrq(oc) && tsk_is_oom_victim(p)) {
		if (mm_flag(p->signal->oom_victim_mm, MMF_OOM_SKIP))
			return 0;
		if (oc->chosen)
			put_task_struct(oc->chosen);
		oc->chosen = OOM_CHOSEN_ABORT;
		return 1;
	}
	if (p->signal->oom_origin) {
		oom_choose(oc, p, OOM_SCORE_ORIGIN);
		return 0;
	}
	points = oom_task_score(p, oc->total_pages);
	// Ties go to the later process.
	if (points == OOM_SCORE_NONE || points < oc->chosen_score)
		return 0;
	oom_choose(oc, p, points);
	return 0;
}

bool oom_out_of_memory(struct oom_control *oc)
{
	if (!oc->memcg) {
		unsigned long freed = 0;
		blocking_notifier_call_chain(&oom_notifier_chain, 0, &freed);
		// Something came back: the caller retries (a SysRq request wants a kill).
		if (freed > 0 && !oom_is_sysrq(oc))
			return true;
	}
	if (task_exiting_soon(current)) {
		oom_mark_victim(current);
		oom_reaper_enqueue(current);
		return true;
	}
	// Without file-system calls the allocator copes: killing would not help it.
	if (!oc->memcg && !(oc->gfp_mask & __GFP_FS))
		return true;

	oc->nodemask = nullptr;
	if (oc->memcg) {
		oc->constraint = CONSTRAINT_MEMCG;
		oc->total_pages = max(memcg_get_max(oc->memcg), 1UL);
	} else {
		oc->constraint = CONSTRAINT_NONE;
		oc->total_pages = totalram_pages() + (unsigned long)total_swap_pages;
	}
	if (sysctl_panic_on_oom && (sysctl_panic_on_oom == 2 || oc->constraint == CONSTRAINT_NONE) &&
	    !oom_is_sysrq(oc)) {
		oom_write_report(oc, nullptr);
		panic("Out of memory: %s panic_on_oom is enabled\n",
		      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
	}
	if (!oc->memcg && sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		oc->chosen = current;
		oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
		return true;
	}

	oc->chosen = nullptr;
	oc->chosen_score = OOM_SCORE_NONE;
	oom_walk_processes(oc, oom_evaluate_task, oc);
	if (!oc->chosen) {
		oom_write_report(oc, nullptr);
		pr_warn("Out of memory and no killable processes...\n");
		if (!oom_is_sysrq(oc) && !oc->memcg)
			panic("System is deadlocked on memory\n");
	}
	if (oc->chosen && oc->chosen != OOM_CHOSEN_ABORT)
		oom_kill_process(oc, oc->memcg ? "Memory cgroup out of memory" : "Out of memory");
	return oc->chosen != nullptr;
}

// A user fault found no memory and the killer had its say in the
// allocator: unless a cgroup OOM consumed it or the task is dying, the
// fault is simply retried.
void pagefault_out_of_memory(void)
{
	static DEFINE_RATELIMIT_STATE(pfoom_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	if (memcg_oom_synchronize(true))
		return;
	if (fatal_signal_pending(current))
		return;
	if (__ratelimit(&pfoom_rs))
		pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

// ---- Memory release by a user-space manager ----

long process_memory_release_task(struct task_struct *task)
{
	struct task_struct *p = task_find_mm_thread(task);
	long ret = 0;

	if (!p)
		return -ESRCH;
	struct mm_struct *mm = p->mm;
	mmgrab(mm);
	if (task_exiting_soon(p)) {
		if (down_read_killable(&mm->mmap_lock)) {
			ret = -EINTR;
			goto drop;
		}
		if (!mm_flag(mm, MMF_OOM_SKIP))
			oom_reap_mm(mm);
		up_read(&mm->mmap_lock);
	} else if (!mm_flag(mm, MMF_OOM_SKIP)) {
		// Only a process that is dying already may lose its memory.
		ret = -EINVAL;
	}
drop:
	mmdrop(mm);
	return ret;
}

long process_memory_release(int pidfd, unsigned int flags)
{
	unsigned int f_flags;

	if (flags)
		return -EINVAL;
	struct task_struct *task = pidfd_get_task(pidfd, &f_flags);
	if (IS_ERR(task))
		return PTR_ERR(task);
	long ret = process_memory_release_task(task);
	put_task_struct(task);
	return ret;
}

long sys_process_memory_release(struct pt_regs *regs)
{
	return process_memory_release((int)regs->gpr[3], (unsigned int)regs->gpr[4]);
}

// ---- Start-up ----

static struct ctl_table vm_oom_kill_table[] = {
	{.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
	{.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
};

int oom_init(void)
{
	// Without the thread victims are only killed, never reaped.
	kthread_run(oom_reaper, nullptr, "oom_reaper");
	WARN_ON(!register_sysctl_sz("vm", vm_oom_kill_table, ARRAY_SIZE(vm_oom_kill_table)));
	return 0;
}
subsys_initcall(oom_init);
