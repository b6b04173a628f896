// Process duplication: every task but the boot task is a copy of the task
// that made it, sharing or copying each resource as its request says. Each
// step undoes what the earlier ones did when a later one fails, so a failed
// duplication leaves nothing behind. Also the life of the task record (its
// references, its kernel stack, its freeing) and the address-space
// references used around fork, exit and exec.
#include <zelvo/aio.h>
#include <zelvo/sched/task.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/binfmts.h>
#include <zelvo/module_ref.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/completion.h>
#include <zelvo/cgroup.h>
#include <zelvo/kthread.h>
#include <zelvo/ptrace.h>
#include <zelvo/posix-timers.h>
#include <zelvo/futex.h>
#include <zelvo/seccomp.h>
#include <zelvo/bitops.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/sem.h>
#include <zelvo/shm.h>
#include <zelvo/iocontext.h>
#include <zelvo/tty.h>
#include <zelvo/mm.h>
#include <zelvo/security.h>
#include <zelvo/fs.h>
#include <zelvo/rmap.h>
#include <zelvo/mm_types.h>
#include <zelvo/vmstat.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/random.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/file.h>
#include <zelvo/sysctl.h>
#include <zelvo/seq_file.h>
#include <zelvo/syscalls.h>
#include <zelvo/workqueue.h>
#include <zelvo/init.h>
#include <arch/layout.h>
#include <arch/switch_to.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <arch/mmu_context.h>
#include <arch/tlbflush.h>
#include <arch/ptrace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/signalfd.h>
#include <zelvo/lru_gen.h>

// An order of 1 means two pages of 4096 bytes, so a stack is 8192 bytes and STACK_KB is 8. The
// assertion ties the order used to allocate and free stacks to the THREAD_SIZE used to account for
// them; change one without the other and the build stops.
#define THREAD_SIZE_ORDER 1
static_assert(THREAD_SIZE == (4096 << THREAD_SIZE_ORDER));
#define STACK_KB (THREAD_SIZE / 1024)

/* The low byte of a legacy clone word: the exit signal. */
#define CSIGNAL 0xffUL

// Held for writing with interrupts off while task_duplicate links a child, and for reading while
// the process tree is walked. A handler table's siglock nests inside it, so code that needs both
// takes this one first.
DEFINE_RWLOCK(tasklist_lock);

// Raised under tasklist_lock when a child with a nonzero pid is linked; the limit check early in
// task_duplicate reads it without the lock.
int task_count_total;
// Also counts duplicates whose pid is zero, which task_count_total leaves out.
unsigned long total_forks;
// Worked out from the memory size by fork_limits_init and changed later through
// threads_max_sysctl.
int task_count_limit;
// Thread-group leaders, behind process_count_sum.
int process_count;

// The caches are made at start-up by fork_cache_init, process_caches_init and
// mm_struct_cache_init, which have to run before the first task is duplicated.
static struct kmem_cache *task_struct_cachep;
static struct kmem_cache *signal_cachep;
static struct kmem_cache *sighand_cachep;
static struct kmem_cache *mm_cachep;
static struct kmem_cache *vm_area_cachep;
struct kmem_cache *files_cachep;
struct kmem_cache *fs_cachep;

// The core-dump filter a new address space of a kernel-started task gets
// ("coredump_filter=").
unsigned long coredump_filter_default = 0x8c;

// Reads without tasklist_lock, so the number may already be out of date when the caller uses it.
int process_count_sum(void) { return READ_ONCE(process_count); }

// ---- Kernel stacks ----

static void task_stack_account(void *stack, int kb) { kmem_obj_mod_lruvec_state(stack, NR_KERNEL_STACK_KB, kb); }

// Stacks grow down, so the lowest word is the last one an overflow reaches; a changed mark there
// shows that the stack ran out.
void task_stack_end_mark(struct task_struct *t) { *(unsigned long *)t->stack = STACK_END_MAGIC; }

// Takes back the STACK_KB that dup_task_struct added. Call it before task_stack_put, which may
// clear t->stack and leave nothing to account against.
void task_stack_account_exit(struct task_struct *t)
{
	if (t->stack)
		task_stack_account(t->stack, -STACK_KB);
}

static void task_stack_free_rcu(struct callback_head *rh)
{
	// The RCU head was written over the stack's lowest words.
	void *stack = rh;
	arch_stack_release(stack);
	free_pages((unsigned long)stack, THREAD_SIZE_ORDER);
}

// The stack has a count of its own, apart from the record's, so it can go while others still hold
// the record. The last put detaches it from the record and frees it after an RCU grace period.
void task_stack_put(struct task_struct *t)
{
	if (!refcount_dec_and_test(&t->stack_refs))
		return;
	// A stack still in use by a live task is kept.
	if (WARN_ON(READ_ONCE(t->state) != TASK_DEAD))
		return;
	void *stack = t->stack;
	t->stack = nullptr;
	// The boot task's stack is part of the image.
	if (!stack || stack == init_stack)
		return;
	// A dump that found the stack under RCU may still be walking it.
	call_rcu((struct callback_head *)stack, task_stack_free_rcu);
}

// ---- The task record ----

void free_task(struct task_struct *tsk)
{
	// Both must be gone before the record is. A failed duplication meets the first condition
	// because dup_task_struct clears the copied filter and copy_seccomp runs after the last step
	// that can fail.
	WARN_ON_ONCE(tsk->seccomp.filter);
	WARN_ON_ONCE(refcount_read(&tsk->stack_refs));
	// task_duplicate sets the flag several steps before it attaches the kernel thread's record, so
	// a failure in between brings a task here that has the flag but no record of its own.
	if (tsk->flags & TASKF_KTHREAD)
		kthread_detach_record(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

// The end of a failed duplication: the unwind labels have already released credentials, signal
// state and stack, so the record alone is left to free. An exited task goes through
// __put_task_struct instead.
static void task_free_rcu(struct callback_head *rhp)
{
	free_task(container_of(rhp, struct task_struct, rcu_head));
}

// The reference on the victim's address space is dropped through a work item because this can run
// from an RCU callback, where sleeping is not allowed.
static void free_signal_struct(struct signal_struct *sig)
{
	if (sig->oom_victim_mm)
		mm_drop_async(sig->oom_victim_mm);
	kmem_cache_free(signal_cachep, sig);
}

// The group's first task brings one reference and each thread linked later adds one; each is
// dropped as that task's record is freed. The shared state thus lives until the last record of the
// group is gone.
static void put_signal_struct(struct signal_struct *sig)
{
	if (refcount_dec_and_test(&sig->group_refs))
		free_signal_struct(sig);
}

// Runs once the last reference on an exited task is dropped. What hangs off the record is released
// first, since those calls still read it, and free_task comes last. A task cannot free itself, as
// it would go on running on a freed record.
void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->refs));
	WARN_ON(tsk == current);
	// The boot task's record is a global object, not one from the task cache, so it must not reach
	// kmem_cache_free.
	if (WARN_ON_ONCE(tsk == &init_task))
		return;
	bpf_task_storage_free(tsk);
	cgroup_task_free(tsk);
	cred_release_task(tsk);
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

void __put_task_struct_rcu_cb(struct callback_head *rhp)
{
	__put_task_struct(container_of(rhp, struct task_struct, rcu_head));
}

// Drops the one reference that stood for the RCU users, after a grace period, so a reader that
// found the task under RCU can still look at the record until it leaves its read section.
static void delayed_put_task_struct(struct callback_head *rhp)
{
	put_task_struct(container_of(rhp, struct task_struct, rcu_head));
}

// dup_task_struct sets rcu_refs to 2 and refs to 1. Two calls here are needed before that single
// reference is scheduled to go; other holders of refs may keep the record longer still.
void task_put_rcu_user(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->rcu_refs))
		call_rcu(&t->rcu_head, delayed_put_task_struct);
}

// ---- Handler tables ----

static void sighand_ctor(void *data)
{
	struct sighand_struct *sighand = (struct sighand_struct *)data;
	// The cache is SLAB_TYPESAFE_BY_RCU: a late reader may still take this lock after the object
	// was freed and handed out again. Lock and queue are therefore set up once when the slab
	// object is made, and sighand_copy_current must not initialise them again.
	spin_lock_init(&sighand->siglock);
	__init_waitqueue_head(&sighand->signalfd_wqh, "&sighand->signalfd_wqh", nullptr);
}

void sighand_put(struct sighand_struct *sighand)
{
	if (refcount_dec_and_test(&sighand->refs)) {
		// The last user let go (exit, exec, a failed fork): pollers leave its queue.
		signalfd_detach_waiters(sighand);
		// Freed without waiting for a grace period. The memory stays a handler table for RCU
		// readers, though possibly another task's by then, so such a reader must check after
		// locking that it still has the right one.
		kmem_cache_free(sighand_cachep, sighand);
	}
}

// ---- Address spaces ----

static struct mm_struct *mm_struct_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns)
{
	// Two counts: users are those that use the mappings, holders are those that need just the
	// record and its page directory. The users together own one holder, which __mmput gives back
	// when the last of them leaves.
	atomic_set(&mm->users, 1);
	atomic_set(&mm->holders, 1);
	// dup_mm passes in a plain copy of the parent's record. The tree, locks, lists and counters
	// are therefore reset here even though mm_struct_alloc starts from zeroed memory; a field
	// missed here would still refer to the parent's state in a forked child.
	mt_init_flags(&mm->area_tree, MM_AREA_TREE_FLAGS);
	__init_rwsem(&mm->mmap_lock, "&mm->mmap_lock", nullptr);
	INIT_LIST_HEAD(&mm->mm_list);
	INIT_LIST_HEAD(&mm->gen_link);
	mm->gen_cgroup = nullptr;
	spin_lock_init(&mm->page_table_lock);
	// A child's contexts are its own: none to begin with.
	mm->aio_table = nullptr;
	spin_lock_init(&mm->aio_table_lock);
	mm->area_count = 0;
	mm->cpu_mask = 0;
	mm->rss_peak = mm->vm_peak = 0;
	mm->locked_pages = 0;
	mm->program_file = nullptr;
	mm->binary_format = nullptr;
	for (auto &counter : mm->rss_counters)
		atomic_long_set(&counter, 0);
	atomic_long_set(&mm->page_table_bytes, 0);
	// Flags come from the running task's space, which during a fork is the parent's. A task with
	// no space of its own gives the boot-time core-dump filter instead.
	if (current->mm) {
		unsigned long flags = current->mm->mm_flags;
		// Bit 30 asks that bit 28 not be inherited; neither is.
		if (flags & (1UL << 30))
			flags &= ~((1UL << 28) | (1UL << 30));
		mm->mm_flags = flags & MMF_INHERIT_MASK;
		mm->default_area_flags = current->mm->default_area_flags & VM_INIT_DEF_MASK;
	} else {
		mm->mm_flags = coredump_filter_default;
		mm->default_area_flags = 0;
	}
	mm->page_dir = (pgd_t *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
	if (!mm->page_dir)
		goto fail_nopgd;
	if (mm_context_init_new(p, mm))
		goto fail_nocontext;
	// Owner and namespace reference are set after the last step that can fail, so the failure
	// labels need not undo them. The namespace reference is dropped in __mmdrop.
	mm->owner = p;
	mm->user_ns = get_user_ns(user_ns);
	return mm;

// The labels undo in reverse order and free the record itself, so a caller that gets null must not
// touch or free the mm it passed in.
fail_nocontext:
	free_page((unsigned long)mm->page_dir);
fail_nopgd:
	kmem_cache_free(mm_cachep, mm);
	return nullptr;
}

// Makes an empty space with one user, owned by the running task and placed in its user namespace.
// Null means out of memory or no context, with nothing left to clean up.
struct mm_struct *mm_struct_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	return mm_struct_init(mm, current, current_user_ns());
}

// Runs when the last holder is gone. The space must not be the current or loaded one, because its
// page directory is freed here and the CPU would go on translating through freed memory.
void __mmdrop(struct mm_struct *mm)
{
	// Indexed by counter number, so the order of the names has to follow that of rss_counters.
	static const char *const counter_names[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS",
								   "MM_SHMEMPAGES"};
	BUG_ON(mm == &kernel_mm);
	WARN_ON_ONCE(mm == current->mm);
	WARN_ON_ONCE(mm == current->loaded_mm);
	free_page((unsigned long)mm->page_dir);
	mm_context_release(mm);
	// By now the areas are unmapped and each count should be back at zero. A remainder means pages
	// were charged and not given back; it is reported and the record is freed all the same.
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = (long)atomic_long_read(&mm->rss_counters[i]);
		if (x)
			pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", (void *)mm, counter_names[i], x);
	}
	if (atomic_long_read(&mm->page_table_bytes))
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", (long)atomic_long_read(&mm->page_table_bytes));
	put_user_ns(mm->user_ns);
	kmem_cache_free(mm_cachep, mm);
}

// Keeps the record and page directory in existence, not the mappings: those go with the last user,
// so a holder may find the space already empty.
void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->holders); }

void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->holders))
		__mmdrop(mm);
}

// The last structure references of a space can go where sleeping is not
// allowed: the free then runs from a work item.
struct mm_async_work {
	struct work_struct work;
	struct mm_struct *mm;
};

// Atomic allocation, as callers may be unable to sleep. Null tells the caller to do the work
// itself.
static struct mm_async_work *mm_async_work_alloc(struct mm_struct *mm, void (*fn)(struct work_struct *))
{
	auto *w = (struct mm_async_work *)kmalloc(sizeof(struct mm_async_work), GFP_ATOMIC);
	if (w) {
		w->mm = mm;
		INIT_WORK(&w->work, fn);
	}
	return w;
}

// Reads the space out of the item before freeing it; the item is gone on return.
static struct mm_struct *mm_async_work_take(struct work_struct *work)
{
	struct mm_async_work *w = container_of(work, struct mm_async_work, work);
	struct mm_struct *mm = w->mm;
	kfree(w);
	return mm;
}

// Calls __mmdrop, not mmdrop: the count already reached zero before the work was queued, and a
// second decrement would take it below.
static void mm_drop_async_fn(struct work_struct *work) { __mmdrop(mm_async_work_take(work)); }

void mm_drop_async(struct mm_struct *mm)
{
	if (!atomic_dec_and_test(&mm->holders))
		return;
	struct mm_async_work *w = mm_async_work_alloc(mm, mm_drop_async_fn);
	// Without memory for the work item the free runs here.
	if (!w) {
		__mmdrop(mm);
		return;
	}
	schedule_work(&w->work);
}

static void __mmput(struct mm_struct *mm)
{
	// Requests in flight may still write into the space's ring pages.
	exit_aio(mm);
	// Both lists are left before unmapping starts, so that a walk over them does not pick up a
	// space that is being torn down.
	lru_gen_remove_mm(mm);
	// Swap-off walks the spaces that hold swap entries: this one is leaving.
	if (!list_empty(&mm->mm_list))
		list_del_init(&mm->mm_list);
	// Unmapping comes before the executable is let go, so the space no longer maps the file by the
	// time writers are allowed again.
	mm_exit_unmap_all(mm);
	mm_exe_file_set(mm, nullptr);
	// Null when no format was recorded, and also for a failed dup_mm, which drops the module
	// itself and clears the pointer so that it is not put twice here.
	if (mm->binary_format)
		module_put(mm->binary_format->module);
	mmdrop(mm);
}

void mmput(struct mm_struct *mm)
{
	// Checked on each call, not just the last, so a caller in atomic context shows up even while
	// other users remain.
	might_sleep();
	if (atomic_dec_and_test(&mm->users))
		__mmput(mm);
}

static void mmput_async_fn(struct work_struct *work) { __mmput(mm_async_work_take(work)); }

void mmput_async(struct mm_struct *mm)
{
	// The caller gives up its use at once; what gets deferred is the teardown, and just for the
	// last user. The work item then enters __mmput directly because the count is already zero.
	if (!atomic_dec_and_test(&mm->users))
		return;
	struct mm_async_work *w = mm_async_work_alloc(mm, mmput_async_fn);
	if (!w) {
		__mmput(mm);
		return;
	}
	schedule_work(&w->work);
}

// Returns the task's space with one more user, to be given back with mmput, or null. Interrupts
// are off so that nothing on this CPU can run between reading task->mm and raising the count and
// drop the last user in between. A kernel thread that has borrowed a user space counts as having
// none.
struct mm_struct *get_task_mm(struct task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	struct mm_struct *mm = task->mm;
	if (mm) {
		if (task->flags & TASKF_KTHREAD)
			mm = nullptr;
		else
			atomic_inc(&mm->users);
	}
	local_irq_restore(flags);
	return mm;
}

struct mm_struct *task_mm_access(struct task_struct *task, unsigned int mode)
{
	// Held for reading so that an exec cannot change the program and its privileges between taking
	// the space and checking access to it.
	down_read(&task->signal->exec_update_lock);
	struct mm_struct *mm = get_task_mm(task);
	// A caller's own space needs no check. There are three results to tell apart: null for no
	// space, an error pointer for refused access, and otherwise a space the caller must mmput.
	if (mm && mm != current->mm && !ptrace_access_allowed(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	up_read(&task->signal->exec_update_lock);
	return mm;
}

static void task_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	// A thread library waits on the cleared word for the thread to go.
	if (tsk->tid_clear_address) {
		// With one user left nobody could see the cleared word, so it is skipped. The bound leaves
		// room for the whole four-byte word below TASK_SIZE, and the wake-up follows only if the
		// write succeeded.
		if (atomic_read(&mm->users) > 1 && (unsigned long)tsk->tid_clear_address <= TASK_SIZE - 4) {
			int zero = 0;
			if (!copy_to_user(tsk->tid_clear_address, &zero, sizeof(zero)))
				futex_do_op((u32 __user *)tsk->tid_clear_address, FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
		}
		// Cleared whether or not the word was written, so a second release of the same task does
		// nothing.
		tsk->tid_clear_address = nullptr;
	}
	unsigned long flags;
	local_irq_save(flags);
	// The completion lives on the vfork parent's stack. Interrupts are off here and where a killed
	// parent clears this pointer, so the child either completes while the parent still waits or
	// finds null; otherwise it would write into a stack frame that is gone. The pointer is cleared
	// before completing because the parent may return at once.
	struct completion *vfork = tsk->vfork_completion;
	if (vfork) {
		tsk->vfork_completion = nullptr;
		complete(vfork);
	}
	local_irq_restore(flags);
}

// Futexes are let go first, here and in the exec variant, while the old space is still in place.
// task_mm_release then wakes a joiner or the vfork parent, who may go straight on using that
// memory.
void task_mm_release_exit(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_release_at_exit(tsk);
	task_mm_release(tsk, mm);
}

void task_mm_release_exec(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_release_at_exec(tsk);
	task_mm_release(tsk, mm);
}

// ---- Memory areas ----

struct vm_area_struct *vm_area_struct_alloc(struct mm_struct *mm)
{
	auto *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return nullptr;
	vma->mm = mm;
	vma->ops = &vma_dummy_ops;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	return vma;
}

// A plain copy, given its own empty chain because the copied list head would point into the
// original's list. It takes no reference on the file and keeps the original's mm and anon_vma;
// dup_mmap puts those right.
struct vm_area_struct *vm_area_struct_dup(struct vm_area_struct *orig)
{
	auto *vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return nullptr;
	*vma = *orig;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	return vma;
}

// The mapping code makes some areas with kmalloc: kfree finds each one's cache.
void vm_area_struct_free(struct vm_area_struct *vma) { kfree(vma); }

// ---- The executable file ----
// The space holds a reference on its executable and keeps it from being
// written while it does.

static int exe_file_deny_write(struct file *file)
{
	return deny_write_access_inode(file_inode(file)) ? -EACCES : 0;
}

// Writers are allowed again before the reference goes, since fput may drop the last one and the
// inode is still needed for the first step.
static void exe_file_put(struct file *file)
{
	allow_write_access_inode(file_inode(file));
	fput(file);
}

// The new file is claimed before the swap and the old one released after it, so a refusal leaves
// the old file in place and setting the same file again keeps the counts balanced. The caller
// keeps its own reference. A null file just clears the entry and cannot fail.
int mm_exe_file_set(struct mm_struct *mm, struct file *new_exe_file)
{
	if (new_exe_file) {
		int err = exe_file_deny_write(new_exe_file);
		if (err)
			return err;
		get_file(new_exe_file);
	}
	struct file *old = xchg(&mm->program_file, new_exe_file);
	if (old)
		exe_file_put(old);
	return 0;
}

int mm_exe_file_replace(struct mm_struct *mm, struct file *new_exe_file)
{
	int ret = 0;
	// Held for writing so that no area can appear or vanish between the scan and the replacement.
	down_write(&mm->mmap_lock);
	struct file *old = mm->program_file;
	// The old file may not be replaced while an area still maps it.
	struct vm_area_struct *vma;
	unsigned long index = 0;
	if (old)
		mm_for_each_area(mm, vma, index)
			if (vma->file == old) {
				ret = -EBUSY;
				break;
			}
	if (!ret && new_exe_file) {
		ret = exe_file_deny_write(new_exe_file);
		if (!ret)
			get_file(new_exe_file);
	}
	if (!ret) {
		// A marked store because mm_exe_file_get reads the pointer under RCU without taking
		// mmap_lock.
		WRITE_ONCE(mm->program_file, new_exe_file);
		if (old)
			exe_file_put(old);
	}
	up_write(&mm->mmap_lock);
	return ret;
}

// RCU keeps the file's memory readable between loading the pointer and raising its count. The
// caller gets a reference to fput, or null.
struct file *mm_exe_file_get(struct mm_struct *mm)
{
	rcu_read_lock();
	struct file *exe_file = READ_ONCE(mm->program_file);
	// A file whose last reference is going is no longer the executable.
	if (exe_file && !atomic_long_inc_not_zero(&exe_file->f_count))
		exe_file = nullptr;
	rcu_read_unlock();
	return exe_file;
}

struct file *task_exe_file_get(struct task_struct *task)
{
	struct file *exe_file = nullptr;
	unsigned long flags;
	// Interrupts are off for the same reason as in get_task_mm, and just long enough to take the
	// file, so no reference on the space itself is needed.
	local_irq_save(flags);
	struct mm_struct *mm = task->mm;
	if (mm && !(task->flags & TASKF_KTHREAD))
		exe_file = mm_exe_file_get(mm);
	local_irq_restore(flags);
	return exe_file;
}

// The child's areas: a copy of each of the parent's, with their page
// tables, except those the parent asked to keep to itself.
static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	int retval = 0;
	struct vm_area_struct *mpnt;
	unsigned long index = 0;

	// The parent's areas must not change while they are copied. Its lock is taken first and the
	// child's inside it; they are released in the opposite order.
	down_write(&oldmm->mmap_lock);
	local_flush_tlb_mm(oldmm);
	down_write(&mm->mmap_lock);

	// The child holds the executable as the parent does: counted, not writable.
	struct file *exe_file = mm_exe_file_get(oldmm);
	// dup_mm already set the file before this lock was held. It is set again in case the parent's
	// executable was replaced meanwhile. The setter takes its own reference, so the one from the
	// lookup is dropped.
	if (exe_file) {
		mm_exe_file_set(mm, exe_file);
		fput(exe_file);
	}
	mm->total_vm = oldmm->total_vm;
	mm->data_pages = oldmm->data_pages;
	mm->exec_pages = oldmm->exec_pages;
	mm->stack_pages = oldmm->stack_pages;

	mm_for_each_area(oldmm, mpnt, index) {
		unsigned long pages = (mpnt->end - mpnt->start) >> PAGE_SHIFT;
		if (mpnt->vm_flags & VM_DONTCOPY) {
			// The child began with the parent's totals, so an area left out is subtracted. An area
			// from 0x10000 to 0x14000 covers four pages of 4 KiB, which makes the adjustment -4.
			mm_account_area_pages(mm, mpnt->vm_flags, -(long)pages);
			continue;
		}
		// Copying a large space takes long, so a killed parent gives up between areas. The exact
		// error does not reach the caller: dup_mm returns null for any of them and copy_mm turns
		// that into -ENOMEM.
		if (fatal_signal_pending(current)) {
			retval = -EINTR;
			break;
		}
		// The child's copy of an accounted area commits memory of its own,
		// which its exit gives back; until the area is in the child's tree,
		// a failure gives it back here.
		unsigned long charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			if (__vm_enough_memory(oldmm, (long)pages, cap_vm_enough_memory(oldmm, (long)pages))) {
				retval = -ENOMEM;
				break;
			}
			charge = pages;
		}
		// Until the copy is stored in the child's tree, each failure below frees it and returns
		// the charge by hand. The charge is zero for an area that is not accounted, so the same
		// lines serve both kinds.
		struct vm_area_struct *tmp = vm_area_struct_dup(mpnt);
		if (!tmp) {
			vm_committed_add(-(s64)charge);
			retval = -ENOMEM;
			break;
		}
		tmp->mm = mm;
		if (!(tmp->vm_flags & VM_WIPEONFORK)) {
			retval = anon_vma_fork_area(tmp, mpnt);
			if (retval) {
				vm_area_struct_free(tmp);
				vm_committed_add(-(s64)charge);
				break;
			}
		} else {
			// An area wiped on fork keeps its range in the child but gets neither the parent's
			// anonymous pages nor its page tables. The copied pointer must not stay, as it belongs
			// to the parent.
			tmp->anon_vma = nullptr;
		}
		// Memory locks are not inherited; the child's locked_pages starts at zero to match.
		tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		// The tree takes an inclusive last address, hence end - 1: the area from 0x10000 to
		// 0x14000 is stored as 0x10000 to 0x13fff. Once stored, the area belongs to the child's
		// space, and a later failure leaves it for the mmput in dup_mm.
		retval = mtree_store_range(&mm->area_tree, tmp->start, tmp->end - 1, tmp, GFP_KERNEL);
		if (retval) {
			anon_vma_unlink_area(tmp);
			vm_area_struct_free(tmp);
			vm_committed_add(-(s64)charge);
			break;
		}
		if (tmp->file) {
			struct address_space *mapping = tmp->file->f_mapping;

			// Taken after the store succeeded, because the failure paths above free the area
			// without dropping a file reference.
			get_file(tmp->file);
			// The child's area sits next to the parent's in the file's tree.
			down_write(&mapping->i_mmap_rwsem);
			// Shared areas that may become writable are counted even if they are read-only at the
			// moment, since their protection can be raised later.
			if ((tmp->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
				atomic_inc(&mapping->i_mmap_writable);
			area_file_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
			up_write(&mapping->i_mmap_rwsem);
		}
		mm->area_count++;
		if (!(tmp->vm_flags & VM_WIPEONFORK)) {
			retval = fork_copy_page_tables(tmp, mpnt);
			if (retval)
				break;
		}
		if (tmp->ops && tmp->ops->open)
			tmp->ops->open(tmp);
	}

	up_write(&mm->mmap_lock);
	// Translations cached before the copy must be gone before the parent's lock is released. With
	// copy-on-write, a stale writable entry would let the parent change a page the child now
	// shares.
	local_flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_lock);
	return retval;
}

static struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	// Not zeroed, as the whole record is overwritten with the parent's before mm_struct_init
	// resets what must not be shared.
	auto *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	*mm = *oldmm;
	if (!mm_struct_init(mm, tsk, oldmm->user_ns))
		return nullptr;
	// The child runs the same program: its format (for core dumps) and file go with it.
	if (oldmm->binary_format && try_module_get(oldmm->binary_format->module))
		mm->binary_format = oldmm->binary_format;
	// The parent's file gets a reference and a write denial of its own for the child; dup_mmap
	// confirms the choice under the parent's lock.
	int err = mm_exe_file_set(mm, oldmm->program_file);
	if (!err)
		err = dup_mmap(mm, oldmm);
	if (err)
		goto free_pt;
	// The peaks start from what the child really has after the copy, not from the highest level
	// the parent ever reached.
	mm->rss_peak = 0;
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		mm->rss_peak += (unsigned long)atomic_long_read(&mm->rss_counters[i]);
	mm->vm_peak = mm->total_vm;
	lru_gen_track_mm(mm);
	return mm;

free_pt:
	// Nothing of the parent's ownership goes with the failed copy.
	if (mm->binary_format)
		module_put(mm->binary_format->module);
	// The module was put just above; clearing the pointer keeps __mmput from putting it a second
	// time. The owner is cleared because the child's record is about to be freed.
	mm->binary_format = nullptr;
	mm->owner = nullptr;
	mmput(mm);
	return nullptr;
}

// ---- The steps of duplication ----

static struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	// Minus one leaves the choice of memory node to the scheduler; it is what task_clone passes.
	if (node == -1)
		node = task_fork_node(orig);
	auto *tsk = (struct task_struct *)kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node);
	if (!tsk)
		return nullptr;
	// The record now holds the parent's pointers without any references behind them. A failure
	// here frees the record alone and must not release what those pointers name.
	if (arch_dup_task_struct(tsk, orig))
		goto free_tsk;
	{
		// Zeroed so that nothing left by a former owner of the pages can show up in the new task's
		// stack.
		void *stack = (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, THREAD_SIZE_ORDER);
		if (!stack)
			goto free_tsk;
		tsk->stack = stack;
	}
	refcount_set(&tsk->stack_refs, 1);
	task_stack_account(tsk->stack, STACK_KB);

	// Not yet referenced for the child. copy_seccomp takes the real filter once nothing can fail
	// any more.
	tsk->seccomp.filter = nullptr;
	clear_tsk_need_resched(tsk);
	task_stack_end_mark(tsk);
	tsk->stack_canary = get_random_u32();
	// A parent using its embedded mask has a pointer into its own record. Copied as it is, the
	// child would follow changes to the parent's mask and keep pointing there after that record is
	// freed.
	if (orig->cpu_mask_ptr == &orig->cpu_mask)
		tsk->cpu_mask_ptr = &tsk->cpu_mask;
	// The two RCU references share the single one in refs: it is dropped a grace period after
	// task_put_rcu_user has been called twice.
	refcount_set(&tsk->rcu_refs, 2);
	refcount_set(&tsk->refs, 1);
	// These describe what the parent is in the middle of, such as a path lookup or a plugged batch
	// of I/O. The child starts outside it and must not finish or free the parent's work.
	tsk->splice_pipe = nullptr;
	tsk->nameidata = nullptr;
	tsk->frag_page = nullptr;
	tsk->worker_private = nullptr;
	tsk->wake_node.next = nullptr;
	tsk->block_plug = nullptr;
	tsk->submit_lists = nullptr;
	tsk->last_siginfo = nullptr;
	// Memory-cgroup state is the parent's context, not the child's.
	tsk->active_memcg = nullptr;
	tsk->memcg_pages_over_high = 0;
	tsk->memcg_in_oom = nullptr;
	tsk->in_user_fault = 0;
	tsk->use_memdelay = 0;
	tsk->throttle_disk = nullptr;
	INIT_LIST_HEAD(&tsk->leader_link);
	return tsk;

free_tsk:
	kmem_cache_free(task_struct_cachep, tsk);
	return nullptr;
}

// The copied record already points to the parent's table, so sharing it takes no more than a
// count. If the copy fails the pointer still names the parent's table without a reference, which
// is why task_duplicate then skips exit_files.
static int copy_files(u64 clone_flags, struct task_struct *tsk, bool no_files)
{
	struct files_struct *oldf = current->files;
	if (!oldf)
		return 0;
	if (no_files) {
		tsk->files = nullptr;
		return 0;
	}
	if (clone_flags & DUP_FILES) {
		atomic_inc(&oldf->count);
		return 0;
	}
	struct files_struct *newf = dup_fd(oldf, nullptr);
	if (IS_ERR(newf))
		return (int)PTR_ERR(newf);
	tsk->files = newf;
	return 0;
}

static int copy_fs(u64 clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;
	if (!fs)
		return 0;
	if (clone_flags & DUP_FS) {
		spin_lock(&fs->lock);
		// An exec in progress has already judged who shares this context; a new sharer now would
		// upset that. The caller gets -EAGAIN and may try again.
		if (fs->exec_pending) {
			spin_unlock(&fs->lock);
			return -EAGAIN;
		}
		fs->users++;
		spin_unlock(&fs->lock);
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

// Allocates before taking siglock because the allocation may sleep, then copies under it so that a
// handler being changed by another thread is not seen half old and half new. Lock and wait queue
// come ready from the constructor.
struct sighand_struct *sighand_copy_current(void)
{
	auto *sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!sig)
		return nullptr;
	refcount_set(&sig->refs, 1);
	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->actions, current->sighand->actions, sizeof(sig->actions));
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

static int copy_sighand(u64 clone_flags, struct task_struct *tsk)
{
	if (clone_flags & DUP_SIGHAND) {
		refcount_inc(&current->sighand->refs);
		return 0;
	}
	auto *sig = sighand_copy_current();
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	// A clone3 caller asked for a clean table: every caught signal back to its default.
	if (clone_flags & DUP_CLEAR_SIGHAND)
		for (struct k_sigaction &ka : sig->actions)
			if (ka.handler != SIGHANDLER_IGNORE)
				ka.handler = SIGHANDLER_DEFAULT;
	return 0;
}

static int copy_signal(u64 clone_flags, struct task_struct *tsk)
{
	// A thread uses the group's state through the copied pointer. The group's counts are not
	// raised until the child is linked, so a failure before that has nothing to take back.
	if (clone_flags & DUP_THREAD)
		return 0;
	auto *sig = (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->group_refs, 1);
	atomic_set(&sig->live_threads, 1);
	sig->thread_count = 1;
	sig->unexited_threads = 1;
	INIT_LIST_HEAD(&sig->threads);
	// The first task is on its group's thread list from the start; later threads are appended when
	// task_duplicate links them.
	list_add(&tsk->signal_threads_link, &sig->threads);
	__init_waitqueue_head(&sig->wait_chldexit, "&sig->wait_chldexit", nullptr);
	sig->next_target = tsk;
	pending_set_init(&sig->shared_pending);
	INIT_HLIST_HEAD(&sig->forks_in_progress);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->itimer_real, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->itimer_real.function = itimer_real_fn;

	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->limits, current->signal->limits, sizeof(sig->limits));
	spin_unlock_irq(&current->sighand->siglock);
	// Needs the limits copied just above, as it starts from the CPU time limit.
	cpu_timer_bases_group_init(&sig->cpu_timers, sig->limits[RLIMIT_CPU].rlim_cur);

	// Copied again at the end of task_duplicate if parent and child turn out to share their
	// address space.
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	__mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex", nullptr);
	__init_rwsem(&sig->exec_update_lock, "&sig->exec_update_lock", nullptr);
	return 0;
}

static int copy_mm(u64 clone_flags, struct task_struct *tsk)
{
	tsk->min_faults = tsk->maj_faults = 0;
	tsk->voluntary_switches = tsk->involuntary_switches = 0;
	// Cleared first because the copied pointers carry no references. A kernel thread has no mm but
	// may have another space loaded, and its child must not keep that pointer.
	tsk->mm = nullptr;
	tsk->loaded_mm = nullptr;

	struct mm_struct *oldmm = current->mm;
	// A kernel thread has no address space to give.
	if (!oldmm)
		return 0;
	struct mm_struct *mm;
	if (clone_flags & DUP_VM) {
		atomic_inc(&oldmm->users);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->loaded_mm = mm;
	return 0;
}

// Runs under siglock after the last check that can fail, so filters installed while the fork was
// under way are included and no failure path has to drop the reference. The reference is taken
// before the pointer is copied.
static void copy_seccomp(struct task_struct *p)
{
	seccomp_filter_get(current);
	p->seccomp = current->seccomp;
	atomic_set(&p->seccomp.filter_count, atomic_read(&current->seccomp.filter_count));
	// The child's flags were copied when its record was made; the parent may have given up new
	// privileges since, so the bit is carried over again.
	if (test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &current->atomic_flags))
		__atomic_fetch_or(&p->atomic_flags, 1UL << TASK_ATOMIC_NO_NEW_PRIVS, __ATOMIC_RELAXED);
	if (p->seccomp.mode)
		set_tsk_thread_flag(p, _TIF_SECCOMP);
}

static void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	INIT_LIST_HEAD(&child->tracee_link);
	INIT_LIST_HEAD(&child->tracees);
	child->job_control = 0;
	child->trace_flags = 0;
	child->parent = child->origin_parent;
	child->tracer_cred = nullptr;
	// A child is traced from birth when the caller asks for it and is traced itself. The tracer is
	// current->parent, and the credentials it attached with go along.
	if (ptrace && (current->trace_flags & TRACEF_TRACED)) {
		child->trace_flags = current->trace_flags;
		ptrace_link_tracee(child, current->parent, current->tracer_cred);
		// A seized child traps on its way to user space; any other stops.
		if (child->trace_flags & TRACEF_SEIZED)
			child->job_control |= JC_TRAP_STOP | JC_TRAPPING;
		else
			sigset_add(&child->pending.signal, SIGSTOP);
	}
}

// The copied links would still point into the parent's hash chains, and attaching or removing the
// child through them would damage those.
static inline void init_task_pid_links(struct task_struct *task)
{
	for (struct hlist_node &link : task->pid_hash_links)
		INIT_HLIST_NODE(&link);
}

// Returns a linked child that has not run yet, or an error pointer; the caller has to wake it. The
// steps acquire in a fixed order and the labels at the end release in the reverse one, so a new
// step needs its undo at the matching place. A pid of &init_struct_pid is used as it is; otherwise
// one is allocated.
struct task_struct *task_duplicate(struct pid *pid, int trace, int node, struct clone_request *args)
{
	const u64 clone_flags = args->flags;
	struct task_struct *p;
	struct fork_in_progress delayed;
	struct file *pidfile = nullptr;
	int pidfd = -1;
	int retval;

	// 1. Flag combinations that make no sense.
	if ((clone_flags & (DUP_NEWNS | DUP_FS)) == (DUP_NEWNS | DUP_FS))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & (DUP_NEWUSER | DUP_FS)) == (DUP_NEWUSER | DUP_FS))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	// Threads must share handlers, and sharing handlers requires sharing memory, since a handler
	// is an address that means something in one address space alone.
	if ((clone_flags & DUP_THREAD) && !(clone_flags & DUP_SIGHAND))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & DUP_SIGHAND) && !(clone_flags & DUP_VM))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	// The reaper of a namespace has no parent there to share.
	if ((clone_flags & DUP_PARENT) && (current->signal->flags & SIGNALF_UNKILLABLE))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if (clone_flags & DUP_THREAD) {
		if (clone_flags & (DUP_NEWUSER | DUP_NEWPID))
			return (struct task_struct *)ERR_PTR(-EINVAL);
		// After the caller has chosen another pid namespace for its children, a new thread would
		// be numbered there while its group stays here, so it is refused.
		if (current->nsproxy->pid_ns_for_children != task_active_pid_ns(current))
			return (struct task_struct *)ERR_PTR(-EINVAL);
	}
	if ((clone_flags & DUP_PIDFD) && (clone_flags & (DUP_DETACHED | DUP_THREAD)))
		return (struct task_struct *)ERR_PTR(-EINVAL);

	// 2. From here on, signals to the caller's whole group reach the child too.
	sigset_clear(&delayed.signal);
	INIT_HLIST_NODE(&delayed.node);
	spin_lock_irq(&current->sighand->siglock);
	// Signals sent to the group from now on are collected in delayed and handed to the new process
	// when it is linked. A thread shares the group's pending set and needs none of this. The node
	// is on this stack, so each way out must unhook it.
	if (!(clone_flags & DUP_THREAD))
		hlist_add_head(&delayed.node, &current->signal->forks_in_progress);
	signal_pending_recalc(current);
	spin_unlock_irq(&current->sighand->siglock);
	retval = -ERESTARTNOINTR;
	// A signal that came before the hook was in place is handled first: the call stops before
	// doing any work and is restarted afterwards.
	if (signal_pending(current))
		goto fork_out;

	// 3. The record and its stack.
	retval = -ENOMEM;
	p = dup_task_struct(current, node);
	if (!p)
		goto fork_out;

	// 4. What kind of task it is.
	p->flags &= ~TASKF_KTHREAD;
	if (args->is_kthread)
		p->flags |= TASKF_KTHREAD;
	if (args->is_user_worker) {
		p->flags |= TASKF_USER_WORKER;
		// Such a worker blocks what can be blocked, leaving just SIGKILL and SIGSTOP to reach it.
		sigset_fill(&p->blocked);
		sigset_del(&p->blocked, SIGKILL);
		sigset_del(&p->blocked, SIGSTOP);
	}
	if (args->is_io_worker)
		p->flags |= TASKF_IO_WORKER;
	if (args->name)
		strscpy_pad(p->command_name, args->name, sizeof(p->command_name));
	// Null unless asked for. Otherwise the copied address would have the child clear the parent's
	// word when it exits.
	p->tid_set_address = (clone_flags & DUP_CHILD_SETTID) ? args->child_tid_addr : nullptr;
	p->tid_clear_address = (clone_flags & DUP_CHILD_CLEARTID) ? args->child_tid_addr : nullptr;

	// 5. Credentials.
	retval = cred_copy_for_fork(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	// 6. The user's process limit, which the privileged may exceed.
	retval = -EAGAIN;
	// Comes after the credentials are copied, so the count checked is that of the user the child
	// will run as. Failures from here on go to the label that gives one process back to this user.
	if (ucounts_over_rlimit(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
		if (p->objective_cred->user != &boot_user_struct && !capable(CAP_SYS_RESOURCE) &&
		    !capable(CAP_SYS_ADMIN))
			goto bad_fork_cleanup_count;
	}
	current->flags &= ~TASKF_NPROC_EXCEEDED;

	// 7. The system's thread limit, which nobody may exceed.
	if (READ_ONCE(task_count_total) >= task_count_limit)
		goto bad_fork_cleanup_count;

	// 8. What a child never inherits.
	p->flags &= ~(TASKF_SUPERPRIV | TASKF_WQ_WORKER | TASKF_IDLE | TASKF_NO_SETAFFINITY);
	p->flags |= TASKF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling_link);
	p->vfork_completion = nullptr;
	pending_set_init(&p->pending);
	p->utime = p->stime = 0;
	p->default_timer_slack = current->timer_slack;
	p->io_context = nullptr;
	cpu_timer_bases_init(p->cpu_timers);

	// 9. The boot css set, and a kernel thread's record.
	cgroup_fork_init(p);
	// retval still holds the -EAGAIN from step 6, which is what a failure here reports.
	if (args->is_kthread && !kthread_attach_record(p))
		goto bad_fork_cleanup_count;

	// 10. Scheduling.
	retval = sched_fork_init(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;

	// 11. System V.
	INIT_LIST_HEAD(&p->sysvshm.shm_clist);
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	// 12-16. Descriptors, file-system context, handlers, group state, address space.
	retval = copy_files(clone_flags, p, args->no_files);
	// A step that fails leaves nothing of its own, so each jump goes to the label undoing the step
	// before it: when copy_files fails, the System V undo state is the first thing to release.
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	// 17-18. Namespaces and the I/O context.
	retval = nsproxy_copy_for_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	// Step 8 cleared the child's pointer, so the cleanup label can tell from it whether a context
	// was really attached.
	if (current->io_context) {
		retval = copy_io_context(clone_flags, p);
		if (retval)
			goto bad_fork_cleanup_namespaces;
	}
	// 19. Registers and stack.
	retval = copy_thread(p, args);
	if (retval)
		goto bad_fork_cleanup_io;

	// 20. The pid.
	if (pid != &init_struct_pid) {
		// Numbered in the namespace chosen for children, which may differ from the caller's own.
		// Particular numbers can be asked for through clone3.
		pid = pid_alloc(p->nsproxy->pid_ns_for_children, args->wanted_pids, args->wanted_pid_count);
		if (IS_ERR(pid)) {
			retval = (int)PTR_ERR(pid);
			goto bad_fork_cleanup_io;
		}
	}

	// 21. The pidfd: reserved now, installed once the child is visible.
	if (clone_flags & DUP_PIDFD) {
		// Only the number is reserved and told to the caller here. Installing the file now would
		// let another thread use the descriptor of a child that may yet fail to be made.
		retval = pidfd_prepare_new_file(pid, O_RDWR, &pidfile);
		if (retval < 0)
			goto bad_fork_free_pid;
		pidfd = retval;
		__be32 ufd = cpu_to_be32((u32)pidfd);
		if (copy_to_user(args->pidfd_addr, &ufd, sizeof(ufd))) {
			retval = -EFAULT;
			goto bad_fork_put_pidfd;
		}
	}

	// 22-26. Futexes, the alternate stack, stepping, ids and the group.
	futex_task_init(p);
	// Two tasks running in the same memory must not take signals on the same alternate stack. A
	// vfork child may keep it because its parent sleeps.
	if ((clone_flags & (DUP_VM | DUP_VFORK)) == DUP_VM) {
		p->altstack_sp = 0;
		p->altstack_size = 0;
		p->altstack_flags = SS_DISABLE;
	}
	clear_tsk_thread_flag(p, _TIF_SINGLESTEP | _TIF_SYSCALL_TRACE | _TIF_SYSCALL_EMU);
	p->pid = pid_nr(pid);
	// A thread takes over its creator's leader and group number; a new process leads itself, and
	// its group number is its own pid.
	if (clone_flags & DUP_THREAD) {
		p->group_leader = current->group_leader;
		p->thread_group_id = current->thread_group_id;
	} else {
		p->group_leader = p;
		p->thread_group_id = p->pid;
	}
	INIT_LIST_HEAD(&p->group_threads_link);
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 32;
	p->dirty_paused_when = 0;
	p->parent_death_signal = 0;
	p->work_list = nullptr;

	// 27. The control groups; no migration runs until the commit.
	retval = cgroup_fork_prepare(p, args);
	if (retval)
		goto bad_fork_put_pidfd;
	sched_fork_group(p, args);

	// 28.
	p->start_mono_ns = ktime_get_ns();
	p->start_boot_ns = ktime_get_boottime_ns();

	// 29. Linking, with everybody else kept out.
	write_lock_irq(&tasklist_lock);
	// A thread or a DUP_PARENT child becomes a sibling of its creator, so it reports to the same
	// parent. Minus one means a thread sends no exit signal; a DUP_PARENT child sends the one its
	// creator's group leader would. Read under the lock, since the creator's own parent may change
	// until then.
	if (clone_flags & (DUP_PARENT | DUP_THREAD)) {
		p->origin_parent = current->origin_parent;
		p->parent_exec_gen = current->parent_exec_gen;
		p->exit_signal = (clone_flags & DUP_THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->origin_parent = current;
		p->parent_exec_gen = current->self_exec_gen;
		p->exit_signal = args->exit_signal;
	}
	spin_lock(&current->sighand->siglock);
	retval = -ENOMEM;
	// The namespace stops taking new pids once it is shutting down; a child added after that would
	// be missed.
	if (!(ns_of_pid(pid)->pid_allocated & PIDNS_ADDING))
		goto bad_fork_core_free;
	retval = -EINTR;
	// A kill that arrived during the fork ends it here, while it can still be undone. Past this
	// check nothing fails, so references taken below need no cleanup.
	if (fatal_signal_pending(current))
		goto bad_fork_core_free;

	copy_seccomp(p);
	init_task_pid_links(p);
	// A duplicate with pid zero is neither linked, traced nor counted as a task.
	if (p->pid) {
		ptrace_init_task(p, (clone_flags & DUP_PTRACE) || trace);
		p->own_pid = pid;
		if (thread_group_leader(p)) {
			p->signal->group_pids[PIDTYPE_TGID - 1] = pid;
			p->signal->group_pids[PIDTYPE_PGID - 1] = task_pgrp(current);
			p->signal->group_pids[PIDTYPE_SID - 1] = task_session(current);
			// The first task numbered 1 in a namespace becomes its reaper, whatever its number is
			// outside. The flag also keeps it from using DUP_PARENT later.
			if (pid_nr_ns(pid, ns_of_pid(pid)) == 1) {
				ns_of_pid(pid)->child_reaper = p;
				p->signal->flags |= SIGNALF_UNKILLABLE;
			}
			// Hands over the group signals gathered since step 2. The hook is removed before
			// siglock is released, so no signal can fall between the two.
			p->signal->shared_pending.signal = delayed.signal;
			p->signal->tty = tty_kref_get(current->signal->tty);
			p->signal->has_subreaper_above =
				p->origin_parent->signal->has_subreaper_above || p->origin_parent->signal->is_subreaper;
			list_add_tail(&p->sibling_link, &p->origin_parent->children);
			list_add_tail(&p->leader_link, &init_task.leader_link);
			pid_attach(p, PIDTYPE_TGID);
			pid_attach(p, PIDTYPE_PGID);
			pid_attach(p, PIDTYPE_SID);
			process_count++;
		} else {
			// The group's counters move together under both locks, and only now, when the thread
			// is sure to exist. The reference is dropped when the thread's record is freed.
			current->signal->thread_count++;
			current->signal->unexited_threads++;
			atomic_inc(&current->signal->live_threads);
			refcount_inc(&current->signal->group_refs);
			// If the group is being stopped, the new thread has to take part, or the stop would
			// leave one thread running.
			jobctl_join_group_stop(p);
			list_add_tail(&p->group_threads_link, &p->group_leader->group_threads_link);
			list_add_tail(&p->signal_threads_link, &p->signal->threads);
		}
		pid_attach(p, PIDTYPE_PID);
		task_count_total++;
	}
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);

	// 31. The child is visible: the scheduler and the control groups take it.
	sched_fork_post(p, args);
	cgroup_fork_commit(p, args);

	// 32. A new process sharing the address space: out-of-memory choices treat both alike.
	if (p->mm && (clone_flags & (DUP_VM | DUP_THREAD | DUP_VFORK)) == DUP_VM) {
		// An atomic update, as the space is shared and others may be changing its flags. The
		// adjustments are copied again because the parent's may have changed since copy_signal.
		__atomic_fetch_or(&p->mm->mm_flags, 1UL << MMF_HAS_MULTIPLE_USERS, __ATOMIC_RELAXED);
		p->signal->oom_score_adj = current->signal->oom_score_adj;
		p->signal->oom_score_adj_min = current->signal->oom_score_adj_min;
	}
	// Last, because an installed descriptor is visible to the caller's other threads and cannot be
	// taken back.
	if (pidfile)
		fd_install((unsigned int)pidfd, pidfile);
	return p;

bad_fork_core_free:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
	// For failures after cgroup_fork_prepare succeeded; its own failure enters one label further
	// down.
	cgroup_fork_cancel(p, args);
bad_fork_put_pidfd:
	if (pidfile) {
		fput(pidfile);
		put_unused_fd((unsigned int)pidfd);
	}
bad_fork_free_pid:
	if (pid != &init_struct_pid)
		pid_free(pid);
bad_fork_cleanup_io:
	if (p->io_context)
		task_exit_io_context(p);
bad_fork_cleanup_namespaces:
	task_exit_nsproxy(p);
bad_fork_cleanup_mm:
	if (p->mm) {
		// With a shared space the owner is another task and stays. Only a fresh copy names the
		// child, whose record is about to be freed.
		if (p->mm->owner == p)
			p->mm->owner = nullptr;
		mmput(p->mm);
	}
bad_fork_cleanup_signal:
	// A thread's signal pointer is the group's own and no reference was taken yet, so it is left
	// alone. A new process's state was not seen by anyone else and is freed directly.
	if (!(clone_flags & DUP_THREAD))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	sighand_put(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_count:
	ucounts_dec_rlimit(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	cred_release_task(p);
bad_fork_free:
	// The child never ran, but task_stack_put refuses to free the stack of a task that is not
	// marked dead. The accounting comes before the put because it needs the stack pointer.
	WRITE_ONCE(p->state, TASK_DEAD);
	task_stack_account_exit(p);
	task_stack_put(p);
	call_rcu(&p->rcu_head, task_free_rcu);
fork_out:
	spin_lock_irq(&current->sighand->siglock);
	// Harmless for a thread or an already unhooked node, as the node was initialised before use.
	hlist_del_init(&delayed.node);
	spin_unlock_irq(&current->sighand->siglock);
	return (struct task_struct *)ERR_PTR(retval);
}

// A vfork parent sleeps until the child leaves the shared address space.
// Killed meanwhile, it returns at once and the child completes nothing.
static int wait_for_vfork_done(struct task_struct *child, struct completion *vfork)
{
	cgroup_freezer_task_parked();
	int killed = wait_for_completion_state(vfork, TASK_KILLABLE | TASK_FREEZABLE);
	cgroup_freezer_task_unparked(true);
	if (killed) {
		// With interrupts off, the child cannot be halfway through completing while the pointer is
		// taken away; see task_mm_release. The reference from task_clone keeps the record valid
		// even if the child has already exited.
		unsigned long flags;
		local_irq_save(flags);
		child->vfork_completion = nullptr;
		local_irq_restore(flags);
	}
	put_task_struct(child);
	return killed;
}

// Makes the child, stores its number, prepares the vfork wait and only then wakes it, since from
// that moment it can run, exit and be reaped. Returns the child's number as the caller's pid
// namespace sees it, or a negative error.
pid_t task_clone(struct clone_request *args)
{
	const u64 clone_flags = args->flags;
	struct completion vfork;
	int trace = 0;

	// Both results would be written to the same word. The legacy call has one address for the two,
	// so there this combination is refused.
	if ((clone_flags & DUP_PIDFD) && (clone_flags & DUP_PARENT_SETTID) && args->pidfd_addr == args->parent_tid_addr)
		return -EINVAL;

	// Which event a tracer sees: vfork wins, then any exit signal other than SIGCHLD counts as a
	// clone, and the rest is a fork. A thread with exit signal zero is therefore reported as a
	// clone. Without a tracer wanting the event, trace falls back to zero.
	if (!(clone_flags & DUP_UNTRACED)) {
		if (clone_flags & DUP_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if (args->exit_signal != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (!ptrace_event_enabled(current, trace))
			trace = 0;
	}

	struct task_struct *p = task_duplicate(nullptr, trace, -1, args);
	add_device_randomness(nullptr, 0);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);

	// Taken before the wake-up, because the child may be gone by the time its number is reported
	// to the tracer.
	struct pid *pid = get_task_pid(p, PIDTYPE_PID);
	pid_t nr = pid_vnr(pid);

	// A failed write is ignored: the child already exists and cannot be undone at this point.
	if ((clone_flags & DUP_PARENT_SETTID) && (unsigned long)args->parent_tid_addr <= TASK_SIZE - 4)
		(void)!copy_to_user(args->parent_tid_addr, &nr, sizeof(nr));

	// Set while the child is still asleep, so it cannot leave the shared memory before there is
	// something to complete. The extra reference is dropped in wait_for_vfork_done.
	if (clone_flags & DUP_VFORK) {
		p->vfork_completion = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	sched_wake_up_new_task(p);

	// The tracer is told the number in its own pid namespace, which need not be the number
	// returned to the caller.
	if (trace)
		ptrace_notify_trap((trace << 8) | SIGTRAP, (unsigned long)pid_nr_ns(pid, task_active_pid_ns(current->parent)));

	if (clone_flags & DUP_VFORK) {
		// No done event is sent when the wait was cut short by a kill.
		if (!wait_for_vfork_done(p, &vfork) && ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE))
			ptrace_notify_trap((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP, (unsigned long)nr);
	}

	put_pid(pid);
	return nr;
}

// The low byte of flags is the exit signal and the rest are sharing flags. DUP_VM is added because
// there is no user space to copy, DUP_UNTRACED so that no tracer is told. The mask keeps the upper
// half, meant for clone3, empty.
pid_t kernel_thread_fork(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	struct clone_request args = {};
	args.flags = (u64)((flags & ~CSIGNAL) | DUP_VM | DUP_UNTRACED) & 0xffffffffULL;
	args.exit_signal = (int)(flags & CSIGNAL);
	args.thread_fn = fn;
	args.thread_arg = arg;
	args.name = name;
	args.is_kthread = 1;
	return task_clone(&args);
}

// Starts in a kernel function like kernel_thread_fork, but without the kernel-thread mark or a new
// name, so the child counts as an ordinary user task.
pid_t user_mode_thread_fork(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct clone_request args = {};
	args.flags = (u64)((flags & ~CSIGNAL) | DUP_VM | DUP_UNTRACED) & 0xffffffffULL;
	args.exit_signal = (int)(flags & CSIGNAL);
	args.thread_fn = fn;
	args.thread_arg = arg;
	return task_clone(&args);
}

int task_idle_fn(void *arg)
{
	(void)arg;
	return 0;
}

// ---- Small process calls ----

void task_set_comm(struct task_struct *tsk, const char *buf)
{
	// Interrupts are off so that a reader on this CPU does not see a half-written name. The
	// padding clears the tail, leaving nothing of a longer former name behind, and a name that is
	// too long is cut.
	unsigned long flags;
	local_irq_save(flags);
	strscpy_pad(tsk->command_name, buf, sizeof(tsk->command_name));
	local_irq_restore(flags);
}

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	unsigned long flags;
	local_irq_save(flags);
	strscpy_pad(buf, tsk->command_name, buf_size);
	local_irq_restore(flags);
	return buf;
}

// The address is not checked here; task_mm_release checks it when the word is finally cleared. The
// call cannot fail.
pid_t task_set_tid_address(int __user *tidptr)
{
	current->tid_clear_address = tidptr;
	return task_pid_vnr(current);
}

long sys_set_tid_address(struct pt_regs *regs) { return task_set_tid_address((int __user *)regs->gpr[3]); }

// Depth first over the children of every thread: a positive result of the
// visitor skips the child's subtree, a negative one ends the walk.
int task_walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *, void *), void *data)
{
	struct task_struct *leader, *parent, *child;
	int res = 0;

	// Held for the whole walk, so the visitor must not sleep and must not take this lock for
	// writing. The top process itself is not passed to the visitor.
	read_lock(&tasklist_lock);
	leader = top = top->group_leader;
down:
	for_each_thread(leader, parent) {
		list_for_each_entry(child, &parent->children, sibling_link) {
			res = visitor(child, data);
			if (res < 0)
				goto out;
			if (!res) {
				// A zero result descends by jumping, not by recursion, so a deep tree uses no more
				// kernel stack.
				leader = child;
				goto down;
			}
		up:;
		}
	}
	res = 0;
	// Climbs back by rebuilding the loop state from the finished child and re-entering both loops
	// at up. With A the parent of B and B of C, the walk visits B, then C, climbs from C to B and
	// from B to A, and ends when leader is top again.
	if (leader != top) {
		child = leader;
		parent = child->origin_parent;
		leader = parent->group_leader;
		goto up;
	}
out:
	read_unlock(&tasklist_lock);
	return res < 0 ? res : 0;
}

unsigned int personality_run(unsigned int personality)
{
	unsigned int old = current->personality;
	// All ones asks for the present value without changing it; otherwise the old value is returned
	// after the change.
	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}

long sys_personality(struct pt_regs *regs) { return personality_run((unsigned int)regs->gpr[3]); }

// "threads-max": the limit, written only when the whole write is good.
int threads_max_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static const int min_threads = 1, max_threads_bound = 0x3fffffff;
	int threads = task_count_limit;
	// The parser works on a copy of the table aimed at a local value, so a write outside 1 to
	// 0x3fffffff leaves the real limit and the shared table untouched.
	struct ctl_table t = *table;
	t.data = &threads;
	t.maxlen = sizeof(threads);
	t.extra1 = (void *)&min_threads;
	t.extra2 = (void *)&max_threads_bound;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	task_count_limit = threads;
	return 0;
}


int execdomains_show(struct seq_file *m, void *v)
{
	(void)v;
	seq_puts(m, "0-0\tZelvo           \t[kernel]\n");
	return 0;
}

static int execdomains_proc_init(void)
{
	proc_create_single("execdomains", 0, nullptr, execdomains_show);
	return 0;
}
device_initcall(execdomains_proc_init);

// ---- Start-up ----

void mm_struct_cache_init(void)
{
	// /proc/<pid>/auxv and the auxv query copy the saved vector straight out of the record.
	mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(struct mm_struct), 0,
					       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
					       offsetof(struct mm_struct, aux_vector),
					       sizeof(((struct mm_struct *)nullptr)->aux_vector), nullptr);
}

void fork_limits_init(unsigned long total_pages)
{
	// One thread per 64 KiB of memory: eight times its kernel stack.
	u64 threads = (u64)total_pages * PAGE_SIZE / 65536;
	// With 4 KiB pages, 128 MiB is 32768 pages and gives 2048 threads, so 1024 processes per user.
	// 32 MiB gives 512, which is raised to 600 and halved to 300. The 64-bit product keeps large
	// page counts from overflowing.
	if (threads < 600)
		threads = 600;
	if (threads > 0x3fffffff)
		threads = 0x3fffffff;
	task_count_limit = (int)threads;
	// Half the system's limit, so one ordinary user cannot use up all threads alone.
	init_task.signal->limits[RLIMIT_NPROC].rlim_cur = task_count_limit / 2;
	init_task.signal->limits[RLIMIT_NPROC].rlim_max = task_count_limit / 2;
	init_task.signal->limits[RLIMIT_SIGPENDING].rlim_cur = task_count_limit / 2;
	init_task.signal->limits[RLIMIT_SIGPENDING].rlim_max = task_count_limit / 2;
	for (long &max : init_user_ns.ucount_max)
		max = task_count_limit / 2;
	for (long &max : init_user_ns.rlimit_max)
		max = 0x7fffffff;
}

void fork_cache_init(unsigned long total_pages)
{
	unsigned long useroffset, usersize;
	// Only this part of the record may be copied to or from user space; the offset is relative to
	// the thread member and is turned into one from the record's start below.
	thread_usercopy_region(&useroffset, &usersize);
	task_struct_cachep = kmem_cache_create_usercopy("task_struct", sizeof(struct task_struct), 32,
							SLAB_PANIC | SLAB_ACCOUNT,
							offsetof(struct task_struct, thread) + useroffset,
							usersize, nullptr);
	fork_limits_init(total_pages);
}

void process_caches_init(void)
{
	// The one cache here with a constructor, which its type-safe reuse under RCU depends on; see
	// sighand_ctor. SLAB_PANIC stops the boot if a cache cannot be made, so no result is checked.
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_ACCOUNT,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 4,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mmap_counter_init();
	nsproxy_cache_init();
}

static int coredump_filter_default_setup(char *str)
{
	// Stored as the address space's flags keep it: nine bits above the dumpable mode.
	if (str)
		coredump_filter_default = (simple_strtoul(str, nullptr, 0) & 0x1ff) << MMF_DUMPABLE_BITS;
	// Tells the boot parser that the option was handled, even when it came without a value and the
	// default stays.
	return 1;
}
boot_switch(coredump_filter, coredump_filter_default_setup);

// ---- The process-creation system calls ----

long sys_fork(struct pt_regs *regs)
{
	(void)regs;
	struct clone_request args = {};
	args.exit_signal = SIGCHLD;
	return task_clone(&args);
}

long sys_vfork(struct pt_regs *regs)
{
	(void)regs;
	struct clone_request args = {};
	// The child borrows the parent's memory while the parent sleeps, so no page tables are copied.
	args.flags = DUP_VFORK | DUP_VM;
	args.exit_signal = SIGCHLD;
	return task_clone(&args);
}

// The legacy call checks nothing itself: its low byte is the exit signal,
// whatever its value, and its one tid address serves the pidfd too.
long sys_clone(struct pt_regs *regs)
{
	// Flags and exit signal share one word: 0x11 means no flags and exit signal 17, while 0x100
	// and above are flags.
	unsigned long word = regs->gpr[3];
	struct clone_request args = {};
	args.flags = (u64)(word & ~CSIGNAL);
	args.exit_signal = (int)(word & CSIGNAL);
	args.stack = regs->gpr[4];
	args.pidfd_addr = (int __user *)regs->gpr[5];
	args.parent_tid_addr = (int __user *)regs->gpr[5];
	args.tls = regs->gpr[6];
	args.child_tid_addr = (int __user *)regs->gpr[7];
	return task_clone(&args);
}

#define CLONE3_LEGAL_HIGH (DUP_CLEAR_SIGHAND | DUP_INTO_CGROUP)

int clone3_args_copy(struct clone_request *req, pid_t *wanted_pids, const struct clone3_args __user *uargs,
		     size_t size)
{
	// Zeroed so that fields beyond what an older, shorter caller passes read as not asked for.
	struct clone3_args a = {};

	if (size > PAGE_SIZE)
		return -E2BIG;
	if (size < CLONE3_ARGS_SIZE_VER0)
		return -EINVAL;
	// A newer caller may pass a longer structure as long as the part unknown here is zero. For
	// sizeof(a) + 8 the last eight bytes are checked and the rest is copied; a nonzero byte there
	// asks for something this kernel cannot do, hence -E2BIG.
	if (size > sizeof(a)) {
		int ret = check_zeroed_user((const u8 __user *)uargs + sizeof(a), size - sizeof(a));
		if (ret < 0)
			return ret;
		if (!ret)
			return -E2BIG;
	}
	if (copy_from_user(&a, uargs, size < sizeof(a) ? size : sizeof(a)))
		return -EFAULT;

	if (a.wanted_pid_count > CLONE3_MAX_WANTED_PIDS)
		return -EINVAL;
	// The list and its length come together or not at all.
	if (!a.wanted_pids_addr != !a.wanted_pid_count)
		return -EINVAL;
	if (a.exit_signal > SIGNAL_COUNT)
		return -EINVAL;
	// The descriptor has to fit a non-negative int, and the caller's structure must be long enough
	// to contain the field at all.
	if ((a.flags & DUP_INTO_CGROUP) && (a.cgroup_fd >= 0x80000000ULL || size < CLONE3_ARGS_SIZE_VER2))
		return -EINVAL;

	*req = {};
	req->flags = a.flags;
	req->pidfd_addr = (int __user *)(unsigned long)(u32)a.pidfd_addr;
	req->child_tid_addr = (int __user *)(unsigned long)(u32)a.child_tid_addr;
	req->parent_tid_addr = (int __user *)(unsigned long)(u32)a.parent_tid_addr;
	req->exit_signal = (int)a.exit_signal;
	req->stack = (u32)a.stack;
	req->stack_size = (u32)a.stack_size;
	req->tls = (u32)a.tls;
	req->wanted_pid_count = (size_t)a.wanted_pid_count;
	req->cgroup_fd = (int)a.cgroup_fd;
	if (a.wanted_pid_count) {
		// The count was bounded above, so a buffer of CLONE3_MAX_WANTED_PIDS entries is enough.
		// The request keeps a pointer to that buffer, which must therefore live until the clone is
		// done.
		if (copy_from_user(wanted_pids, (const void __user *)(unsigned long)(u32)a.wanted_pids_addr,
				   a.wanted_pid_count * sizeof(pid_t)))
			return -EFAULT;
		req->wanted_pids = wanted_pids;
	}
	return 0;
}

// What the call may ask for, checked on the filled request, and the child
// made; the request's stack becomes its top, since stacks grow down.
long clone3_run(struct clone_request *req)
{
	u64 flags = req->flags;

	if ((flags >> 32) & ~(CLONE3_LEGAL_HIGH >> 32))
		return -EINVAL;
	// The exit signal has a field of its own here, so the low seven bits must be clear. Bit 0x80
	// is let through, unlike in the legacy word where it belongs to the signal.
	if (flags & (DUP_DETACHED | 0x7fULL))
		return -EINVAL;
	// Resetting the handlers would also reset those of the task they are shared with.
	if ((flags & (DUP_CLEAR_SIGHAND | DUP_SIGHAND)) == (DUP_CLEAR_SIGHAND | DUP_SIGHAND))
		return -EINVAL;
	// A thread sends no exit signal and a sibling takes over an existing one, so a value given
	// here would have no effect.
	if ((flags & (DUP_THREAD | DUP_PARENT)) && req->exit_signal)
		return -EINVAL;
	if (!req->stack) {
		if (req->stack_size)
			return -EINVAL;
	} else {
		// The size is checked first so that the subtraction cannot wrap, and comparing against it
		// avoids an overflowing sum. A base of 0x10000000 with size 0x4000 becomes a stack top of
		// 0x10004000.
		if (!req->stack_size || req->stack_size > TASK_SIZE || req->stack > TASK_SIZE - req->stack_size)
			return -EINVAL;
		req->stack += req->stack_size;
	}
	return task_clone(req);
}

long sys_clone3(struct pt_regs *regs)
{
	struct clone_request req;
	pid_t wanted[CLONE3_MAX_WANTED_PIDS];
	int err = clone3_args_copy(&req, wanted, (const struct clone3_args __user *)regs->gpr[3], regs->gpr[4]);
	if (err)
		return err;
	return clone3_run(&req);
}

// The threads of the caller's group other than itself.
static bool current_has_other_threads(void) { return get_nr_threads(current) > 1; }

static bool current_alone_in_mm(void)
{
	struct mm_struct *mm = current->mm;
	return !mm || atomic_read(&mm->users) <= 1;
}

#define UNSHARE_REFUSED 0x81f8f07fULL

static int unshare_check(u64 flags)
{
	// The upper half is refused as a whole, since unshare knows none of the clone3 flags.
	if ((flags & UNSHARE_REFUSED) || (flags >> 32))
		return -EINVAL;
	// Threads, handlers and memory are not really separated by task_unshare. The request succeeds
	// only when they are not shared in the first place, so there is nothing left to do for them.
	if ((flags & (DUP_THREAD | DUP_SIGHAND | DUP_VM)) && current_has_other_threads())
		return -EINVAL;
	if ((flags & (DUP_SIGHAND | DUP_VM)) && refcount_read(&current->sighand->refs) > 1)
		return -EINVAL;
	if ((flags & DUP_VM) && !current_alone_in_mm())
		return -EINVAL;
	return 0;
}

// Works in two stages: private copies are built first, where a failure drops them and leaves the
// caller as it was, and are then installed by steps that report no error.
int task_unshare(u64 flags)
{
	struct fs_struct *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct cred *new_cred = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	int err;

	// Flags are widened the way task_duplicate demands them: memory brings handlers, handlers
	// bring threads. A new user namespace brings threads too, so a caller with other threads gets
	// -EINVAL for it.
	if (flags & DUP_NEWUSER)
		flags |= DUP_THREAD | DUP_FS;
	if (flags & DUP_VM)
		flags |= DUP_SIGHAND | DUP_THREAD;
	else if (flags & DUP_SIGHAND)
		flags |= DUP_THREAD;
	if (flags & DUP_NEWNS)
		flags |= DUP_FS;

	err = unshare_check(flags);
	if (err)
		return err;

	// A context or table with one user is private already and is kept, which also saves the
	// allocation.
	if ((flags & DUP_FS) && current->fs && current->fs->users > 1) {
		new_fs = copy_fs_struct(current->fs);
		if (!new_fs)
			return -ENOMEM;
	}
	if ((flags & DUP_FILES) && current->files && atomic_read(&current->files->count) > 1) {
		new_fd = dup_fd(current->files, nullptr);
		if (IS_ERR(new_fd)) {
			err = (int)PTR_ERR(new_fd);
			new_fd = nullptr;
			goto out_fs;
		}
	}
	// Comes before the other namespaces, which are made with the new credentials when there are
	// any.
	err = user_ns_unshare(flags, &new_cred);
	if (err)
		goto out_fd;
	err = nsproxy_unshare(flags, &new_nsproxy, new_cred, new_fs);
	if (err)
		goto out_cred;
	if (new_cred) {
		err = cred_update_ucounts(new_cred);
		if (err)
			goto out_ns;
	}

	if (new_fs || new_fd || new_cred || new_nsproxy || (flags & (DUP_SYSVSEM | DUP_NEWIPC))) {
		// Undo entries and attachments belong to the old IPC namespace, so they are settled before
		// the task switches to the new one.
		if (flags & (DUP_SYSVSEM | DUP_NEWIPC))
			exit_sem(current);
		if (flags & DUP_NEWIPC) {
			exit_shm(current);
			INIT_LIST_HEAD(&current->sysvshm.shm_clist);
		}
		if (new_nsproxy)
			task_switch_nsproxy(current, new_nsproxy);
		if (new_fs) {
			struct fs_struct *fs = current->fs;
			spin_lock(&fs->lock);
			current->fs = new_fs;
			// Other sharers may have left since the copy was made, so this task can turn out to be
			// the last and must then free the old context, outside its lock.
			bool last = --fs->users == 0;
			spin_unlock(&fs->lock);
			if (last)
				free_fs_struct(fs);
		}
		if (new_fd) {
			struct files_struct *old = current->files;
			current->files = new_fd;
			// The swap leaves the old table in new_fd, so the put below drops the caller's share
			// of it.
			new_fd = old;
		}
		if (new_fd)
			put_files_struct(new_fd);
		if (new_cred)
			commit_creds(new_cred);
	}
	return 0;

// Entered from the credential count step, the last one that can fail; each label below releases
// one earlier copy and falls through to the next.
out_ns:
	if (new_nsproxy)
		nsproxy_put(new_nsproxy);
out_cred:
	if (new_cred)
		abort_creds(new_cred);
out_fd:
	if (new_fd)
		put_files_struct(new_fd);
out_fs:
	if (new_fs)
		free_fs_struct(new_fs);
	return err;
}

long sys_unshare(struct pt_regs *regs) { return task_unshare((u64)(u32)regs->gpr[3]); }

// Gives the caller a descriptor table of its own if it shares one. The new table is in place
// before the old is put, so current->files does not name a table already given up; on failure the
// shared one stays.
int task_unshare_files(void)
{
	struct files_struct *old = current->files;
	if (!old || atomic_read(&old->count) <= 1)
		return 0;
	struct files_struct *copy = dup_fd(old, nullptr);
	if (IS_ERR(copy))
		return (int)PTR_ERR(copy);
	current->files = copy;
	put_files_struct(old);
	return 0;
}
