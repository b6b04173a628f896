// Kernel threads. A creator never forks one itself: it queues a request to
// kthreadd, which forks the thread from its own clean context and hands the
// new task back. The new thread then sleeps until its creator wakes or stops
// it. Each thread's record carries the stop and park requests and its exit
// result. Who frees a creation request, the creator having given up or not,
// is decided by exchanging the request's done pointer with null: whoever
// finds it null frees the request.
#include <zelvo/kthread.h>
#include <zelvo/membarrier.h>
#include <zelvo/sched/policy.h>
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
#include <zelvo/jiffies.h>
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
	// kthreadd's own policy is not handed down: every thread starts normal.
	struct sched_param_word normal = {0};
	WARN_ON_ONCE(sched_setscheduler_kernel(current, SCHED_NORMAL, &normal));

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
	current->flags |= TASKF_NOFREEZE;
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
	membarrier_switch_mm(mm);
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
	membarrier_switch_mm(nullptr);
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

// ---- Kthread workers ----
//
// One thread runs its worker's items in the order they were queued. Every
// list change happens with interrupts disabled (the worker lock on this
// uniprocessor build), so items may be queued from any context.

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key)
{
	(void)name;
	(void)key;
	worker->flags = 0;
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
	worker->task = nullptr;
	worker->current_work = nullptr;
}

static inline bool kthread_work_queued(const struct kthread_work *work) { return !list_empty(&work->node); }

// Interrupts disabled.
static void kthread_worker_insert(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
{
	WARN_ON_ONCE(kthread_work_queued(work));
	WARN_ON_ONCE(work->worker && work->worker != worker);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && worker->task)
		wake_up_process(worker->task);
}

int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = (struct kthread_worker *)worker_ptr;
	unsigned long flags;

	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			local_irq_save(flags);
			worker->task = nullptr;
			local_irq_restore(flags);
			return 0;
		}
		struct kthread_work *work = nullptr;
		local_irq_save(flags);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, struct kthread_work, node);
			list_del_init(&work->node);
		}
		worker->current_work = work;
		local_irq_restore(flags);

		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else {
			schedule();
		}
		__cond_resched();
	}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
struct kthread_worker *kthread_worker_create_va(int cpu, unsigned int flags, const char namefmt[], va_list args)
{
	auto *worker = (struct kthread_worker *)kzalloc(sizeof(struct kthread_worker), GFP_KERNEL);
	if (!worker)
		return (struct kthread_worker *)ERR_PTR(-ENOMEM);
	kthread_init_worker(worker);

	struct task_struct *task = kthread_create_va(kthread_worker_fn, worker, cpu >= 0 ? 0 : -1, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return (struct kthread_worker *)ERR_CAST(task);
	}
	if (cpu >= 0)
		kthread_bind_state(task, TASK_UNINTERRUPTIBLE);
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}
#pragma GCC diagnostic pop

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = kthread_worker_create_va(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = kthread_worker_create_va(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

// Neither queued nor held back by a canceller.
static bool kthread_work_queueable(const struct kthread_work *work)
{
	return !kthread_work_queued(work) && !work->canceling;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	unsigned long flags;
	bool ret = false;

	local_irq_save(flags);
	if (kthread_work_queueable(work)) {
		kthread_worker_insert(worker, work, &worker->work_list);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
	struct kthread_delayed_work *dwork = container_of(t, struct kthread_delayed_work, timer);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = work->worker;
	unsigned long flags;

	if (WARN_ON_ONCE(!worker))
		return;
	local_irq_save(flags);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(!kthread_work_queued(work));
	list_del_init(&work->node);
	if (!work->canceling)
		kthread_worker_insert(worker, work, &worker->work_list);
	local_irq_restore(flags);
}

// Interrupts disabled.
static void kthread_delayed_arm(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct kthread_work *work = &dwork->work;

	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
	// Due now: no timer, straight onto the queue.
	if (!delay) {
		kthread_worker_insert(worker, work, &worker->work_list);
		return;
	}
	WARN_ON_ONCE(kthread_work_queued(work));
	WARN_ON_ONCE(work->worker && work->worker != worker);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	unsigned long flags;
	bool ret = false;

	local_irq_save(flags);
	if (kthread_work_queueable(&dwork->work)) {
		kthread_delayed_arm(worker, dwork, delay);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

struct kthread_flush_marker {
	struct kthread_work work;
	struct completion done;
};

static void kthread_flush_marker_fn(struct kthread_work *work)
{
	complete(&container_of(work, struct kthread_flush_marker, work)->done);
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_flush_marker fwork;
	struct kthread_worker *worker = work->worker;
	unsigned long flags;
	bool noop = false;

	kthread_init_work(&fwork.work, kthread_flush_marker_fn);
	init_completion(&fwork.done);
	if (!worker)
		return;
	local_irq_save(flags);
	WARN_ON_ONCE(work->worker != worker);
	// Right after the queued instance, so the flush waits for it and a running one.
	if (kthread_work_queued(work))
		kthread_worker_insert(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_worker_insert(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	local_irq_restore(flags);
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_marker fwork;

	kthread_init_work(&fwork.work, kthread_flush_marker_fn);
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

// Drops the lock (re-enables interrupts as they were) around waiting for a
// running timer function, holding the item back from queueing meanwhile.
static void kthread_delayed_timer_sync(struct kthread_delayed_work *dwork, unsigned long *flags)
{
	struct kthread_work *work = &dwork->work;

	work->canceling++;
	local_irq_restore(*flags);
	timer_delete_sync(&dwork->timer);
	local_irq_save(*flags);
	work->canceling--;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	local_irq_save(flags);
	if (work->worker) {
		WARN_ON_ONCE(work->worker != worker);
		kthread_delayed_timer_sync(dwork, &flags);
		// Another canceller owns the item now; it will not be queued.
		if (work->canceling) {
			ret = true;
			goto out;
		}
		if (kthread_work_queued(work)) {
			list_del_init(&work->node);
			ret = true;
		}
	}
	kthread_delayed_arm(worker, dwork, delay);
out:
	local_irq_restore(flags);
	return ret;
}

static bool kthread_cancel_common(struct kthread_work *work, bool is_dwork)
{
	struct kthread_worker *worker = work->worker;
	unsigned long flags;
	bool ret = false;

	if (!worker)
		return false;
	local_irq_save(flags);
	WARN_ON_ONCE(work->worker != worker);
	if (is_dwork)
		kthread_delayed_timer_sync(container_of(work, struct kthread_delayed_work, work), &flags);
	if (kthread_work_queued(work)) {
		list_del_init(&work->node);
		ret = true;
	}
	// Running: wait for it, so that its own re-queueing is refused meanwhile.
	if (worker->current_work == work) {
		work->canceling++;
		local_irq_restore(flags);
		kthread_flush_work(work);
		local_irq_save(flags);
		work->canceling--;
	}
	local_irq_restore(flags);
	return ret;
}

bool kthread_cancel_work_sync(struct kthread_work *work) { return kthread_cancel_common(work, false); }

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
	return kthread_cancel_common(&dwork->work, true);
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;

	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->delayed_work_list));
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}
