// Process ids: pid records over each namespace's cyclic id map, the task
// lists they keep, lookups, and the pid side of pidfds. A record becomes
// visible in the id maps only once it is complete, and is freed after a
// grace period, so lookups under RCU never see a half-built or freed one.
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/printk.h>
#include <zelvo/sysctl.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/poll.h>
#include <zelvo/file.h>
#include <zelvo/ptrace.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

// Numbers tasks in nested namespaces. pid_alloc gives one record a number at every level from its
// namespace up to the root, and pid_attach then links tasks to it by type. When the last link of
// every type is gone, __change_pid calls pid_free, which takes the numbers back at once but leaves
// the memory to an RCU callback. pid_lock covers changes to the id maps and the counts; the task
// links take no lock here, so their callers must serialise them. Lookups return borrowed pointers
// unless they take a reference, and a pidfd is a file that owns one.
int pid_max = PID_MAX_DEFAULT;
// With pid_max this low, a wrapped cyclic search still has one number, RESERVED_PIDS, because
// pid_max itself is excluded.
int pid_max_lower = RESERVED_PIDS + 1;
int pid_max_upper = PID_MAX_DEFAULT;

// The id maps and allocated counts.
static DEFINE_SPINLOCK(pid_lock);

// Built statically, with list heads that already point at init_task's links. Its number 0 is never
// handed out by pid_alloc, which starts at 1.
struct pid init_struct_pid = {
	.refs = REFCOUNT_INIT(1),
	.level = 0,
	.task_lists = {
		{&init_task.pid_hash_links[PIDTYPE_PID]},
		{&init_task.pid_hash_links[PIDTYPE_TGID]},
		{&init_task.pid_hash_links[PIDTYPE_PGID]},
		{&init_task.pid_hash_links[PIDTYPE_SID]},
	},
	.proc_inodes = {},
	.wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
	.rcu_head = {},
	.nr_by_level = {{0, &init_pid_ns}},
};

// pid_allocated holds a count plus the PIDNS_ADDING flag, so this value means no pids yet and
// allocation open. The cache stays null until pid_table_init runs.
struct pid_namespace init_pid_ns = {
	.idr = {},
	.rcu = {},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.reboot = 0,
	.ns = {.ops = &pid_ns_ops, .inum = 0xEFFFFFFCU, .count = ATOMIC_INIT(2)},
	.memfd_noexec_scope = 0,
};

void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	// Read the namespace first, since the record may be gone after the decrement. The record goes
	// back to its cache before put_pid_ns, which may release the namespace that names that cache.
	struct pid_namespace *ns = pid->nr_by_level[pid->level].ns;
	if (refcount_dec_and_test(&pid->refs)) {
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}

// Drops the reference pid_alloc set up. Other holders, such as open pidfds, can keep the record
// alive longer, though its numbers are already free for reuse.
static void delayed_put_pid(struct callback_head *rhp) { put_pid(container_of(rhp, struct pid, rcu_head)); }

void pid_free(struct pid *pid)
{
	unsigned long flags;
	spin_lock_irqsave(&pid_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = pid->nr_by_level + i;
		struct pid_namespace *ns = upid->ns;
		// The plain values 2 and 1 match only after pid_disable_allocation has cleared the flag.
		// While it is set, two remaining pids read as PIDNS_ADDING + 2 and wake nobody.
		// pid_ns_kill_all sleeps until the count is 1, or 2 if the reaper is not its group's
		// leader.
		switch (--ns->pid_allocated) {
		case 2:
		case 1:
			// The reaper may be waiting for the namespace to empty; the
			// initial one's never does (its exit stops the system).
			if (ns->child_reaper && ns != &init_pid_ns)
				wake_up_process(ns->child_reaper);
			break;
		case PIDNS_ADDING:
			// The first process of the namespace failed to start.
			WARN_ON(ns->child_reaper);
			ns->pid_allocated = 0;
			break;
		}
		idr_remove(&ns->idr, (unsigned long)upid->nr);
	}
	spin_unlock_irqrestore(&pid_lock, flags);
	call_rcu(&pid->rcu_head, delayed_put_pid);
}

// Returns a record with one reference, or an ERR_PTR, never null. The wanted array runs from the
// deepest level upwards: at level 2 with count 2, wanted[0] is the number at level 2, wanted[1]
// the one at level 1, and level 0 picks its own.
struct pid *pid_alloc(struct pid_namespace *ns, pid_t *wanted, size_t count)
{
	struct pid_namespace *tmp;
	struct upid *upid;
	int retval = -ENOMEM;
	unsigned int i;

	if (count > ns->level + 1)
		return (struct pid *)ERR_PTR(-EINVAL);
	auto *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!pid)
		return (struct pid *)ERR_PTR(retval);

	tmp = ns;
	pid->level = ns->level;
	// On failure inside the loop, i is the level that failed; after a full run it has wrapped to
	// the largest unsigned value. The cleanup at out_free relies on both.
	for (i = ns->level + 1; i-- > 0;) {
		int nr;
		unsigned long flags;
		if (count) {
			pid_t want = wanted[ns->level - i];
			retval = -EINVAL;
			if (want < 1 || want >= pid_max)
				goto out_free;
			// Only the namespace's init may come first.
			if (want != 1 && !tmp->child_reaper)
				goto out_free;
			retval = -EPERM;
			if (!ns_capable(tmp->user_ns, CAP_CHECKPOINT_RESTORE) && !ns_capable(tmp->user_ns, CAP_SYS_ADMIN))
				goto out_free;
			count--;
			spin_lock_irqsave(&pid_lock, flags);
			// The range holds just the wanted number, so a full range means it is taken. The null
			// entry reserves it without making it findable, and GFP_ATOMIC is needed because the
			// spinlock is held.
			nr = idr_alloc(&tmp->idr, nullptr, want, want + 1, GFP_ATOMIC);
			spin_unlock_irqrestore(&pid_lock, flags);
			if (nr == -ENOSPC)
				nr = -EEXIST;
		} else {
			spin_lock_irqsave(&pid_lock, flags);
			// Low numbers are for the system's first processes: once past them, never again.
			int min = idr_get_cursor(&tmp->idr) > RESERVED_PIDS ? RESERVED_PIDS : 1;
			// The search goes on from the last number given and wraps to min, which delays the
			// reuse of a number just freed.
			nr = idr_alloc_cyclic(&tmp->idr, nullptr, min, pid_max, GFP_ATOMIC);
			spin_unlock_irqrestore(&pid_lock, flags);
			if (nr == -ENOSPC)
				nr = -EAGAIN;
		}
		if (nr < 0) {
			retval = nr;
			goto out_free;
		}
		pid->nr_by_level[i].nr = nr;
		pid->nr_by_level[i].ns = tmp;
		tmp = tmp->parent;
	}

	// Only the deepest namespace is counted; it holds its parent, which keeps the upper levels
	// alive. put_pid drops this reference.
	get_pid_ns(ns);
	refcount_set(&pid->refs, 1);
	for (auto &list : pid->task_lists)
		INIT_HLIST_HEAD(&list);
	__init_waitqueue_head(&pid->wait_pidfd, "&pid->wait_pidfd", nullptr);
	INIT_HLIST_HEAD(&pid->proc_inodes);

	{
		unsigned long flags;
		upid = pid->nr_by_level + ns->level;
		spin_lock_irqsave(&pid_lock, flags);
		// Tested under the lock that pid_disable_allocation takes: either the record is published
		// before allocation closes, and the kill sweep can find it, or it is refused here.
		if (!(ns->pid_allocated & PIDNS_ADDING)) {
			spin_unlock_irqrestore(&pid_lock, flags);
			put_pid_ns(ns);
			retval = -ENOMEM;
			goto out_free;
		}
		// Until here the slots held null: no lookup could find the record half built.
		for (; upid >= pid->nr_by_level; --upid) {
			idr_replace(&upid->ns->idr, pid, (unsigned long)upid->nr);
			upid->ns->pid_allocated++;
		}
		spin_unlock_irqrestore(&pid_lock, flags);
	}
	return pid;

out_free:
	{
		unsigned long flags;
		spin_lock_irqsave(&pid_lock, flags);
		// Removes only the numbers already reserved. A failure at level 1 of 3 removes levels 2
		// and 3; after a full run, ++i wraps to 0 and every level is removed.
		while (++i <= ns->level) {
			upid = pid->nr_by_level + i;
			idr_remove(&upid->ns->idr, (unsigned long)upid->nr);
		}
		// A namespace that never got a process starts its numbers afresh.
		if (ns->pid_allocated == PIDNS_ADDING)
			idr_set_cursor(&ns->idr, 0);
		spin_unlock_irqrestore(&pid_lock, flags);
	}
	kmem_cache_free(ns->pid_cachep, pid);
	return (struct pid *)ERR_PTR(retval);
}

// Calls to pid_alloc for this namespace fail with -ENOMEM from now on. The count survives, so
// pid_free can still tell when the namespace is nearly empty.
void pid_disable_allocation(struct pid_namespace *ns)
{
	unsigned long flags;
	spin_lock_irqsave(&pid_lock, flags);
	ns->pid_allocated &= ~PIDNS_ADDING;
	spin_unlock_irqrestore(&pid_lock, flags);
}

// ---- Task links ----

static struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	// Only the thread's own pid is stored per task. The other types sit in the signal struct
	// shared by the whole thread group, and the index is shifted by one because PIDTYPE_PID has no
	// slot there.
	return type == PIDTYPE_PID ? &task->own_pid : &task->signal->group_pids[type - 1];
}

// Links through the pointer already stored for this type, so that pointer must be set first.
void pid_attach(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);
	hlist_add_head_rcu(&task->pid_hash_links[type], &pid->task_lists[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid)
{
	struct pid **pid_ptr = task_pid_ptr(task, type);
	struct pid *pid = *pid_ptr;

	hlist_del_rcu(&task->pid_hash_links[type]);
	INIT_HLIST_NODE(&task->pid_hash_links[type]);
	*pid_ptr = new_pid;
	// A pid can serve several types at once. When a group leader is gone but its process group
	// still has members, the PGID list is not empty and the number must stay taken.
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (pid_has_task(pid, (enum pid_type)tmp))
			return;
	pid_free(pid);
}

void pid_detach(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void pid_change(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	pid_attach(task, type);
}

// The pid passes from one task to the other without a check for freeing, as the new link goes in
// before the old one leaves and the list never becomes empty. Group types need no pointer change
// here.
void pid_transfer(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type)
{
	if (type == PIDTYPE_PID)
		new_task->own_pid = old_task->own_pid;
	struct hlist_node *old = &old_task->pid_hash_links[type];
	hlist_add_before(&new_task->pid_hash_links[type], old);
	hlist_del_rcu(old);
	INIT_HLIST_NODE(old);
}

void pid_exchange_tids(struct task_struct *left, struct task_struct *right)
{
	// Take both pids and list heads before anything moves, because the pointers are overwritten at
	// the end. Neither pid loses its last user for good, so pid_free is not involved.
	struct pid *pid1 = left->own_pid, *pid2 = right->own_pid;
	struct hlist_head *head1 = &pid1->task_lists[PIDTYPE_PID];
	struct hlist_head *head2 = &pid2->task_lists[PIDTYPE_PID];

	// Each pid's task list holds one task: swap the links and the pointers.
	hlist_del_rcu(&left->pid_hash_links[PIDTYPE_PID]);
	hlist_del_rcu(&right->pid_hash_links[PIDTYPE_PID]);
	hlist_add_head_rcu(&left->pid_hash_links[PIDTYPE_PID], head2);
	hlist_add_head_rcu(&right->pid_hash_links[PIDTYPE_PID], head1);
	left->own_pid = pid2;
	right->own_pid = pid1;
}

// ---- Lookups ----

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	// Also null for a number that is reserved but not yet published. No reference is taken, so the
	// caller must stay in an RCU read section while it uses the result.
	return (struct pid *)idr_find(&ns->idr, (unsigned long)nr);
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return ns_of_pid(tsk->own_pid); }

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

struct pid *find_get_pid(int nr)
{
	// The read section must span both the lookup and the taking of the reference, or the record
	// could be freed in between.
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	// The search advances this local copy, so the number found is not handed back; the caller has
	// to read it from the record.
	unsigned long id = (unsigned long)nr;
	return (struct pid *)idr_get_next_ul(&ns->idr, &id);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	// Gives just the first task on the list. For a process group or session that is one member
	// among possibly many.
	struct hlist_node *first = rcu_dereference(pid->task_lists[type].first);
	return first ? pid_link_task(first, type) : nullptr;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	struct pid *pid = get_pid(task_group_pid(task, type));
	rcu_read_unlock();
	return pid;
}

// For a pid at level 2 numbered 4100, 37 and 1 from the root down, its own level 1 namespace gets
// 37. A sibling namespace at level 1 fails the pointer test and gets 0, as does any deeper level.
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->nr_by_level[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	pid_t nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (ns)
		nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
	rcu_read_unlock();
	return nr;
}

// Looks up by PIDTYPE_PID, so the number of any thread matches, not just that of a group leader.
struct task_struct *task_lookup_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *task_lookup_vpid(pid_t vnr) { return task_lookup_pid_ns(vnr, task_active_pid_ns(current)); }

struct task_struct *task_lookup_get_vpid(pid_t vnr)
{
	rcu_read_lock();
	struct task_struct *task = task_lookup_vpid(vnr);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

// ---- Pidfds ----

unsigned int pidfd_poll_mask(struct pid *pid)
{
	return thread_group_exited(pid) ? PIDFD_READABLE : 0;
}

void pidfd_fdinfo_show(struct seq_file *m, struct pid *pid, struct pid_namespace *ns)
{
	// -1 means the process is gone, while pid_nr_ns gives 0 when the viewer cannot see it; both
	// skip the deeper levels. With numbers 4100, 37 and 1, a viewer at level 1 reads Pid 37 and
	// NSpid 37 1.
	pid_t nr = -1;
	if (pid_has_task(pid, PIDTYPE_TGID))
		nr = pid_nr_ns(pid, ns);
	seq_printf(m, "Pid:\t%d\nNSpid:\t%d", nr, nr);
	if (nr > 0) {
		// Every level from the viewer's down.
		for (unsigned int i = ns->level + 1; i <= pid->level; i++)
			seq_printf(m, "\t%d", pid->nr_by_level[i].nr);
	}
	seq_putc(m, '\n');
}

// The file of a pidfd: its private data is a pid reference.
static int pidfd_release(struct inode *inode, struct file *file)
{
	(void)inode;
	struct pid *pid = (struct pid *)file->private_data;
	file->private_data = nullptr;
	put_pid(pid);
	return 0;
}

static __poll_t pidfd_poll(struct file *file, poll_table *pts)
{
	struct pid *pid = (struct pid *)file->private_data;
	// Queue on the wait list before testing the state, so that an exit between the two steps still
	// wakes the poller.
	poll_wait(file, &pid->wait_pidfd, pts);
	return pidfd_poll_mask(pid);
}

static void pidfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	pidfd_fdinfo_show(m, (struct pid *)f->private_data, task_active_pid_ns(current));
}

static const struct file_operations pidfd_fops = {
	.poll = pidfd_poll,
	.release = pidfd_release,
	.show_fdinfo = pidfd_show_fdinfo,
};

// Reserves a descriptor without installing it: on success the caller must either fd_install the
// file or release both. It does not ask for a living process, unlike pidfd_prepare_file.
int pidfd_prepare_new_file(struct pid *pid, unsigned int flags, struct file **ret)
{
	if (flags & ~(unsigned int)(O_NONBLOCK | O_RDWR | O_CLOEXEC))
		return -EINVAL;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile("[pidfd]", &pidfd_fops, pid, (int)(flags | O_RDWR | O_CLOEXEC));
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	// The file's own reference, dropped in pidfd_release. It is taken only once the file exists,
	// so the error paths have nothing to undo.
	get_pid(pid);
	*ret = file;
	return fd;
}

int pidfd_prepare_file(struct pid *pid, unsigned int flags, struct file **ret)
{
	if (!pid || !pid_has_task(pid, PIDTYPE_TGID))
		return -EINVAL;
	return pidfd_prepare_new_file(pid, flags, ret);
}

struct pid *pidfd_pid_of_file(const struct file *file)
{
	// The operations table is what marks a file as a pidfd; without this test, private_data could
	// be anything. The returned pid is borrowed from the file.
	if (file->f_op != &pidfd_fops)
		return (struct pid *)ERR_PTR(-EBADF);
	return (struct pid *)file->private_data;
}

struct pid *pidfd_get_pid_ref(int fd, unsigned int *flags)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return (struct pid *)ERR_PTR(-EBADF);
	struct pid *pid = pidfd_pid_of_file(fd_file(f));
	if (!IS_ERR(pid)) {
		// Must come before fdput, after which the file and its reference may go away. The flags
		// are written only on success.
		get_pid(pid);
		*flags = fd_file(f)->f_flags;
	}
	fdput(f);
	return pid;
}

struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags)
{
	struct pid *pid = pidfd_get_pid_ref(pidfd, flags);
	if (IS_ERR(pid))
		return (struct task_struct *)pid;
	struct task_struct *task = get_pid_task(pid, PIDTYPE_TGID);
	put_pid(pid);
	if (!task)
		return (struct task_struct *)ERR_PTR(-ESRCH);
	return task;
}

long pidfd_open_core(pid_t upid, unsigned int flags)
{
	if (flags & ~(unsigned int)O_NONBLOCK)
		return -EINVAL;
	if (upid <= 0)
		return -EINVAL;
	struct pid *pid = find_get_pid(upid);
	if (!pid)
		return -ESRCH;
	struct file *file;
	int fd = pidfd_prepare_file(pid, flags, &file);
	// The file has its own reference by now. Installing comes last because other threads can use
	// or close the descriptor from that moment.
	put_pid(pid);
	if (fd >= 0)
		fd_install((unsigned int)fd, file);
	return fd;
}

long pidfd_getfd_core(int pidfd, int fd, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	struct fd f = fdget((unsigned int)pidfd);
	if (fd_empty(f))
		return -EBADF;
	struct pid *pid = pidfd_pid_of_file(fd_file(f));
	if (IS_ERR(pid)) {
		fdput(f);
		return PTR_ERR(pid);
	}
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	// The task reference is enough from here on, so the pidfd may be closed meanwhile.
	fdput(f);
	if (!task)
		return -ESRCH;

	// Held over both the access check and the fetch, so an exec cannot change the task's
	// credentials between them. A fatal signal ends the wait with an error.
	long ret = down_read_killable(&task->signal->exec_update_lock);
	if (ret)
		goto out_task;
	{
		// Taking a descriptor is as strong as attaching a tracer.
		struct file *file = nullptr;
		if (!ptrace_access_allowed(task, TRACE_ACCESS_ATTACH | TRACE_ACCESS_REALCREDS))
			ret = -EPERM;
		else if (!(file = fget_task(task, (unsigned int)fd)))
			ret = -EBADF;
		up_read(&task->signal->exec_update_lock);
		if (file) {
			ret = receive_fd(file, O_CLOEXEC);
			fput(file);
		}
	}
out_task:
	put_task_struct(task);
	return ret;
}

// System call arguments start at gpr[3]; the casts drop the upper bits of each register.
long sys_pidfd_open(struct pt_regs *regs) { return pidfd_open_core((pid_t)regs->gpr[3], (unsigned int)regs->gpr[4]); }

long sys_pidfd_getfd(struct pt_regs *regs)
{
	return pidfd_getfd_core((int)regs->gpr[3], (int)regs->gpr[4], (unsigned int)regs->gpr[5]);
}

// ---- Start-up ----

void pid_table_init(void)
{
	const unsigned int cpus = 1;
	// Raises a small pid_max to 1024 per cpu, but never above pid_max_upper.
	pid_max = min(pid_max_upper, max(pid_max, (int)(1024 * cpus)));
	pid_max_lower = max(pid_max_lower, (int)(8 * cpus));
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_lower);
	idr_init(&init_pid_ns.idr);
	// Must run before the first pid_alloc in the initial namespace. struct pid has room for one
	// level's number, which is enough at level 0; pid_ns_cache_for_level adds one upid for each
	// deeper level. SLAB_PANIC makes a null check needless.
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 4, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
						  nullptr);
}


