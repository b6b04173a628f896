// Kernel threads. A creator never forks one itself: it queues a request to
// kthreadd, which forks the thread from its own clean context and hands the
// new task back. The new thread then sleeps until its creator wakes or stops
// it. Each thread's record carries the stop and park requests and its exit
// result. Who frees a creation request, the creator having given up or not,
// is decided by exchanging the request's done pointer with null: whoever
// finds it null frees the request.
#include <zelvo/kthread.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/cgroup.h>
#include <zelvo/completion.h>
#include <zelvo/mm_types.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <arch/mmu_context.h>

struct task_struct *kthread_creator_task;
// Pending requests in arrival order; only task context touches it, and only kthreadd walks it.
static LIST_HEAD(kthread_request_list);

// The fork flags of every kernel thread: shared file-system context and descriptors, SIGCHLD to kthreadd.
#define KTHREAD_FORK_FLAGS 0x611UL

static inline bool ktr_test(struct kthread_record *k, int bit) { return READ_ONCE(k->flags) & (1UL << bit); }
static inline void ktr_set(struct kthread_record *k, int bit) { __atomic_fetch_or(&k->flags, 1UL << bit, __ATOMIC_SEQ_CST); }
static inline void ktr_clear(struct kthread_record *k, int bit)
{
	__atomic_fetch_and(&k->flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

struct kthread_record *kthread_record_of(struct task_struct *k)
{
	WARN_ON(!(k->flags & TASKF_KTHREAD));
	return (struct kthread_record *)k->worker_private;
}

// The record, or null for a task that is not a kernel thread with one.
static struct kthread_record *kthread_record_probe(struct task_struct *k)
{
	if (!(k->flags & TASKF_KTHREAD))
		return nullptr;
	return (struct kthread_record *)READ_ONCE(k->worker_private);
}

bool kthread_attach_record(struct task_struct *p)
{
	WARN_ON(!(p->flags & TASKF_KTHREAD));
	if (WARN_ON_ONCE(p->worker_private))
		return false;
	auto *kthread = (struct kthread_record *)kzalloc(sizeof(struct kthread_record), GFP_KERNEL);
	if (!kthread)
		return false;
	init_completion(&kthread->exited);
	init_completion(&kthread->parked);
	// The exit path completes it without knowing about kernel threads.
	p->vfork_completion = &kthread->exited;
	p->worker_private = kthread;
	return true;
}

void kthread_detach_record(struct task_struct *k)
{
	auto *kthread = (struct kthread_record *)k->worker_private;
	if (!kthread)
		return;
	WARN_ON_ONCE(kthread->blkcg_css);
	k->worker_private = nullptr;
	kfree(kthread->full_name);
	kfree(kthread);
}

int task_fork_node(struct task_struct *p)
{
	(void)p;
	return -1;
}

// ---- Queries ----

bool kthread_should_stop(void) { return ktr_test(kthread_record_of(current), KTR_STOP); }
bool kthread_should_park(void) { return ktr_test(kthread_record_of(current), KTR_PARK); }

bool kthread_freezable_should_stop(bool *was_frozen)
{
	if (was_frozen)
		*was_frozen = false;
	return kthread_should_stop();
}

bool kthread_stop_or_park_pending(void)
{
	struct kthread_record *k = kthread_record_probe(current);
	return k && (ktr_test(k, KTR_STOP) || ktr_test(k, KTR_PARK));
}

void *kthread_data(struct task_struct *k) { return kthread_record_of(k)->data; }

void *kthread_data_probe(struct task_struct *k)
{
	struct kthread_record *kthread = kthread_record_probe(k);
	return kthread ? READ_ONCE(kthread->data) : nullptr;
}

void *kthread_func(struct task_struct *k)
{
	struct kthread_record *kthread = kthread_record_probe(k);
	return kthread ? (void *)kthread->threadfn : nullptr;
}

void kthread_full_name_get(char *buf, size_t buf_size, struct task_struct *tsk)
{
	struct kthread_record *kthread = kthread_record_probe(tsk);
	if (kthread && kthread->full_name)
		strscpy_pad(buf, kthread->full_name, buf_size);
	else
		__get_task_comm(buf, buf_size, tsk);
}

// ---- The life of a thread ----

void kthread_finish(long code)
{
	kthread_record_of(current)->result = (int)code;
	task_exit(0);
}

void kthread_complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	kthread_finish(code);
}

// Sleeps parked while a park is requested; woken only by kthread_unpark,
// it tests the request again each time.
static void kthread_park_wait(struct kthread_record *self)
{
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		set_current_state(TASK_PARKED);
		local_irq_restore(flags);
		if (!ktr_test(self, KTR_PARK))
			break;
		complete(&self->parked);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void) { kthread_park_wait(kthread_record_of(current)); }

// The first code of every kernel thread.
static int kthread_entry(void *arg)
{
	auto *create = (struct kthread_create_request *)arg;
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct kthread_record *self = kthread_record_of(current);

	struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL);
	// The creator gave up before the request was handed over.
	if (!done) {
		kfree(create->full_name);
		kfree(create);
		kthread_finish(-EINTR);
	}
	self->full_name = create->full_name;
	self->threadfn = threadfn;
	self->data = data;

	// From here on the creator owns the request.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	complete(done);
	schedule();

	int ret = -EINTR;
	if (!ktr_test(self, KTR_STOP)) {
		current->no_cgroup_migration = 0;
		// A thread parked before it first ran parks here.
		kthread_park_wait(self);
		ret = threadfn(data);
	}
	kthread_finish(ret);
}

static void kthread_create_one(struct kthread_create_request *create)
{
	pid_t pid = kernel_thread_fork(kthread_entry, create, create->full_name, KTHREAD_FORK_FLAGS);
	if (pid >= 0)
		return;
	struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL);
	kfree(create->full_name);
	if (!done) {
		kfree(create);
		return;
	}
	create->result = (struct task_struct *)ERR_PTR(pid);
	complete(done);
}

int kthreadd(void *unused)
{
	(void)unused;
	task_set_comm(current, "kthreadd");
	signal_ignore_all();
	current->flags |= PF_NOFREEZE;
	current->no_cgroup_migration = 1;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_request_list))
			schedule();
		__set_current_state(TASK_RUNNING);
		while (!list_empty(&kthread_request_list)) {
			struct kthread_create_request *create =
				list_first_entry(&kthread_request_list, struct kthread_create_request, list);
			list_del_init(&create->list);
			kthread_create_one(create);
		}
	}
}

struct task_struct *kthread_create_va(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
				      va_list args)
{
	DECLARE_COMPLETION_ONSTACK(done);
	auto *create = (struct kthread_create_request *)kmalloc(sizeof(struct kthread_create_request), GFP_KERNEL);
	if (!create)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->done = &done;
	create->result = nullptr;
	create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
	if (!create->full_name) {
		kfree(create);
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	}

	list_add_tail(&create->list, &kthread_request_list);
	wake_up_process(kthread_creator_task);

	if (wait_for_completion_killable(&done)) {
		// Not yet handed to a thread: whoever takes it now frees it.
		if (__atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL))
			return (struct task_struct *)ERR_PTR(-EINTR);
		// The new thread holds the completion: it completes soon.
		wait_for_completion(&done);
	}
	struct task_struct *task = create->result;
	kfree(create);
	return task;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
					   ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *task = kthread_create_va(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	// The name format takes the CPU number as its only argument.
	struct task_struct *p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	kthread_record_of(p)->cpu = cpu;
	return p;
}
#pragma GCC diagnostic pop

// ---- Binding ----

void kthread_bind_state(struct task_struct *p, unsigned int state)
{
	// A thread that would not go to sleep in that state cannot be bound safely.
	if (!task_wait_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	p->flags |= TASKF_NO_SETAFFINITY;
	local_irq_restore(flags);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	(void)cpu;
	kthread_bind_state(p, TASK_UNINTERRUPTIBLE);
}

void kthread_bind_cpumask(struct task_struct *p, const struct cpumask *mask)
{
	(void)mask;
	kthread_bind_state(p, TASK_UNINTERRUPTIBLE);
}

void kthread_mark_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread_record *kthread = kthread_record_of(k);
	if (!kthread)
		return;
	WARN_ON_ONCE(!(k->flags & TASKF_NO_SETAFFINITY));
	if (cpu < 0) {
		ktr_clear(kthread, KTR_PER_CPU);
		return;
	}
	kthread->cpu = (unsigned int)cpu;
	ktr_set(kthread, KTR_PER_CPU);
}

// ---- Control ----

int kthread_park(struct task_struct *k)
{
	struct kthread_record *kthread = kthread_record_of(k);
	if (WARN_ON(k->flags & TASKF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(ktr_test(kthread, KTR_PARK)))
		return -EBUSY;
	ktr_set(kthread, KTR_PARK);
	if (k != current) {
		wake_up_process(k);
		wait_for_completion(&kthread->parked);
		WARN_ON_ONCE(!task_wait_inactive(k, TASK_PARKED));
	}
	return 0;
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread_record *kthread = kthread_record_of(k);
	if (!ktr_test(kthread, KTR_PARK))
		return;
	if (ktr_test(kthread, KTR_PER_CPU))
		kthread_bind_state(k, TASK_PARKED);
	ktr_clear(kthread, KTR_PARK);
	wake_up_state(k, TASK_PARKED);
}

int kthread_stop(struct task_struct *k)
{
	get_task_struct(k);
	struct kthread_record *kthread = kthread_record_of(k);
	ktr_set(kthread, KTR_STOP);
	kthread_unpark(k);
	// An interruptible wait in the thread ends.
	set_tsk_thread_flag(k, _TIF_NOTIFY_SIGNAL);
	wake_up_process(k);
	wait_for_completion(&kthread->exited);
	int ret = kthread->result;
	put_task_struct(k);
	return ret;
}

int kthread_stop_put(struct task_struct *k)
{
	int ret = kthread_stop(k);
	put_task_struct(k);
	return ret;
}

// ---- Borrowed address spaces and block-cgroup association ----

void kthread_use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	WARN_ON_ONCE(!(tsk->flags & TASKF_KTHREAD));
	WARN_ON_ONCE(tsk->mm);

	mmgrab(mm);
	local_irq_disable();
	struct mm_struct *active_mm = tsk->loaded_mm;
	tsk->loaded_mm = mm;
	tsk->mm = mm;
	switch_mmu_context(active_mm, mm, tsk);
	local_irq_enable();
	if (active_mm)
		mmdrop(active_mm);
}

void kthread_unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	WARN_ON_ONCE(!(tsk->flags & TASKF_KTHREAD));
	WARN_ON_ONCE(!tsk->mm);

	local_irq_disable();
	// The space stays loaded, with a lazy reference of its own.
	mmgrab(mm);
	tsk->mm = nullptr;
	local_irq_enable();
	mmdrop(mm);
}

void kthread_associate_blkcg(struct cgroup_subsys_state *css)
{
	struct kthread_record *kthread = kthread_record_probe(current);
	if (!kthread)
		return;
	if (kthread->blkcg_css) {
		css_put(kthread->blkcg_css);
		kthread->blkcg_css = nullptr;
	}
	if (css) {
		css_get(css);
		kthread->blkcg_css = css;
	}
}

struct cgroup_subsys_state *kthread_current_blkcg_css(void)
{
	struct kthread_record *kthread = kthread_record_probe(current);
	return kthread ? kthread->blkcg_css : nullptr;
}
