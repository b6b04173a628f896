// Work queues. Without worker threads, a queued item waits on its queue
// until workqueue_run_pending runs it (the idle loop, or a test, calls it);
// flushing an item runs its queue up to it at once. The pending bit of the
// data word is the single point of ownership, as it will stay.
#include <zelvo/workqueue.h>
#include <zelvo/list.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>

struct workqueue_struct {
	struct list_head worklist;
	struct list_head list;
	unsigned int flags;
	char name[24];
};

static LIST_HEAD(workqueues);

#define SYSTEM_WQ_INIT(v, n, f) {.worklist = LIST_HEAD_INIT(v.worklist), .list = {nullptr, nullptr}, .flags = (f), .name = n}
static struct workqueue_struct system_wq_storage = SYSTEM_WQ_INIT(system_wq_storage, "events", 0);
static struct workqueue_struct system_highpri_wq_storage =
	SYSTEM_WQ_INIT(system_highpri_wq_storage, "events_highpri", WQ_HIGHPRI);
static struct workqueue_struct system_long_wq_storage = SYSTEM_WQ_INIT(system_long_wq_storage, "events_long", 0);
static struct workqueue_struct system_unbound_wq_storage =
	SYSTEM_WQ_INIT(system_unbound_wq_storage, "events_unbound", WQ_UNBOUND);
static struct workqueue_struct system_freezable_wq_storage =
	SYSTEM_WQ_INIT(system_freezable_wq_storage, "events_freezable", WQ_FREEZABLE);
static struct workqueue_struct system_power_efficient_wq_storage =
	SYSTEM_WQ_INIT(system_power_efficient_wq_storage, "events_power_efficient", WQ_POWER_EFFICIENT);
// "events_freezable_power_efficient", cut to the 23 characters a name holds.
static struct workqueue_struct system_freezable_power_efficient_wq_storage = SYSTEM_WQ_INIT(
	system_freezable_power_efficient_wq_storage, "events_freezable_power_", WQ_FREEZABLE | WQ_POWER_EFFICIENT);

struct workqueue_struct *system_wq = &system_wq_storage;
struct workqueue_struct *system_highpri_wq = &system_highpri_wq_storage;
struct workqueue_struct *system_long_wq = &system_long_wq_storage;
struct workqueue_struct *system_unbound_wq = &system_unbound_wq_storage;
struct workqueue_struct *system_freezable_wq = &system_freezable_wq_storage;
struct workqueue_struct *system_power_efficient_wq = &system_power_efficient_wq_storage;
struct workqueue_struct *system_freezable_power_efficient_wq = &system_freezable_power_efficient_wq_storage;

static struct workqueue_struct *const system_wqs[] = {
	&system_highpri_wq_storage, &system_wq_storage, &system_long_wq_storage,
	&system_unbound_wq_storage, &system_freezable_wq_storage, &system_power_efficient_wq_storage,
	&system_freezable_power_efficient_wq_storage,
};

static struct work_struct *work_running;

static unsigned long work_data(const struct work_struct *work)
{
	return (unsigned long)__atomic_load_n(&work->data.counter, __ATOMIC_RELAXED);
}
static void set_work_data(struct work_struct *work, unsigned long data)
{
	__atomic_store_n(&work->data.counter, (int)data, __ATOMIC_RELAXED);
}
// Sets pending; true when this caller now owns it.
static bool work_grab_pending_bit(struct work_struct *work)
{
	int old = __atomic_fetch_or(&work->data.counter, (int)WDATA_PENDING, __ATOMIC_ACQ_REL);
	return !((unsigned long)old & WDATA_PENDING);
}

// Places an item whose pending bit the caller owns.
static void wq_enqueue(struct workqueue_struct *wq, struct work_struct *work)
{
	if (!list_empty(&work->entry)) {
		pr_warn_once("workqueue: %ps already queued\n", work->func);
		return;
	}
	list_add_tail(&work->entry, &wq->worklist);
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	(void)cpu;
	unsigned long flags;
	bool ret = false;
	local_irq_save(flags);
	if (work_grab_pending_bit(work)) {
		wq_enqueue(wq, work);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = container_of(t, struct delayed_work, timer);
	unsigned long flags;
	local_irq_save(flags);
	wq_enqueue(dwork->wq, &dwork->work);
	local_irq_restore(flags);
}

static void wq_delayed_arm(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	if (!wq || timer_pending(&dwork->timer) || !list_empty(&dwork->work.entry))
		pr_warn_once("workqueue: bad delayed work %ps\n", dwork->work.func);
	if (!delay) {
		// No timer: an item queued without delay must not wait for a tick.
		wq_enqueue(wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	dwork->timer.expires = jiffies + delay;
	add_timer(&dwork->timer);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	bool ret = false;
	local_irq_save(flags);
	if (work_grab_pending_bit(&dwork->work)) {
		wq_delayed_arm(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

// Takes the pending bit away from a queued or timed item: 1 when it was
// pending (and is now off every list), 0 when it was idle. Either way the
// caller owns pending afterwards. Interrupts must be masked.
static int wq_grab_pending(struct work_struct *work, bool is_delayed)
{
	if (is_delayed && timer_delete(&to_delayed_work(work)->timer))
		return 1;
	if (work_grab_pending_bit(work))
		return 0;
	if (!list_empty(&work->entry)) {
		list_del_init(&work->entry);
		return 1;
	}
	// Pending but on no list: waiting for an RCU callback.
	return 1;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = wq_grab_pending(&dwork->work, true);
	wq_delayed_arm(cpu, wq, dwork, delay);
	local_irq_restore(flags);
	return ret == 1;
}

static void wq_rcu_work_fn(struct callback_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	unsigned long flags;
	local_irq_save(flags);
	wq_enqueue(rwork->wq, &rwork->work);
	local_irq_restore(flags);
}

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	if (!work_grab_pending_bit(&rwork->work))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, wq_rcu_work_fn);
	return true;
}

// Takes the first item off a queue and runs it; false when it was empty.
static bool wq_run_one(struct workqueue_struct *wq)
{
	unsigned long flags;
	local_irq_save(flags);
	if (list_empty(&wq->worklist)) {
		local_irq_restore(flags);
		return false;
	}
	struct work_struct *work = list_first_entry(&wq->worklist, struct work_struct, entry);
	list_del_init(&work->entry);
	// Pending is cleared before the function runs, so that it may requeue itself.
	set_work_data(work, WDATA_NO_POOL);
	local_irq_restore(flags);

	struct work_struct *prev = work_running;
	work_running = work;
	work->func(work);
	work_running = prev;
	return true;
}

unsigned int workqueue_run_pending(void)
{
	unsigned int ran = 0;
	bool any;
	do {
		any = false;
		for (struct workqueue_struct *wq : system_wqs)
			while (wq_run_one(wq)) {
				ran++;
				any = true;
			}
		struct workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list)
			while (wq_run_one(wq)) {
				ran++;
				any = true;
			}
	} while (any);
	return ran;
}

static struct workqueue_struct *wq_of_queued(struct work_struct *work)
{
	for (struct workqueue_struct *wq : system_wqs) {
		struct work_struct *w;
		list_for_each_entry(w, &wq->worklist, entry)
			if (w == work)
				return wq;
	}
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		struct work_struct *w;
		list_for_each_entry(w, &wq->worklist, entry)
			if (w == work)
				return wq;
	}
	return nullptr;
}

bool flush_work(struct work_struct *work)
{
	if (!work->func) {
		pr_warn_once("workqueue: flush of a work item without a function\n");
		return false;
	}
	unsigned long flags;
	local_irq_save(flags);
	struct workqueue_struct *wq = list_empty(&work->entry) ? nullptr : wq_of_queued(work);
	local_irq_restore(flags);
	if (!wq)
		return false;
	// Run the queue in order until the item has run.
	while (!list_empty(&work->entry) && wq_run_one(wq))
		;
	return true;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	local_irq_save(flags);
	if (timer_delete(&dwork->timer))
		wq_enqueue(dwork->wq, &dwork->work);
	local_irq_restore(flags);
	return flush_work(&dwork->work);
}

void __flush_workqueue(struct workqueue_struct *wq)
{
	while (wq_run_one(wq))
		;
}

void drain_workqueue(struct workqueue_struct *wq) { __flush_workqueue(wq); }

static bool wq_cancel(struct work_struct *work, bool is_delayed)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = wq_grab_pending(work, is_delayed);
	set_work_data(work, WDATA_NO_POOL);
	local_irq_restore(flags);
	return ret == 1;
}

bool cancel_work(struct work_struct *work) { return wq_cancel(work, false); }
bool cancel_delayed_work(struct delayed_work *dwork) { return wq_cancel(&dwork->work, true); }
// An item cannot be running while another task cancels it: there is no other task.
bool cancel_work_sync(struct work_struct *work) { return wq_cancel(work, false); }
bool cancel_delayed_work_sync(struct delayed_work *dwork) { return wq_cancel(&dwork->work, true); }

unsigned int work_busy(struct work_struct *work)
{
	unsigned int ret = 0;
	if (work_data(work) & WDATA_PENDING)
		ret |= 1;
	if (work_running == work)
		ret |= 2;
	return ret;
}

struct work_struct *current_work(void) { return work_running; }

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	(void)max_active;
	struct workqueue_struct *wq = (struct workqueue_struct *)kzalloc(sizeof(*wq), GFP_KERNEL);
	if (!wq)
		return nullptr;
	va_list args;
	va_start(args, max_active);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);
	INIT_LIST_HEAD(&wq->worklist);
	wq->flags = flags;
	list_add_tail(&wq->list, &workqueues);
	return wq;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	if (!wq)
		return;
	drain_workqueue(wq);
	list_del(&wq->list);
	kfree(wq);
}

// No task is a worker until worker threads exist.
void workqueue_print_worker_info(const char *log_lvl, struct task_struct *task)
{
	(void)log_lvl;
	(void)task;
}

// Nor is there a pool whose running count these would keep.
void wq_sched_worker_sleeping(struct task_struct *task) { (void)task; }
void wq_sched_worker_running(struct task_struct *task) { (void)task; }
void workqueue_worker_tick(struct task_struct *task) { (void)task; }

// The processor list of "workqueue.unbound_cpus=", for the unbound workqueues.
const char *wq_unbound_cpus_text;

static int wq_unbound_cpus_text_setup(char *str)
{
	wq_unbound_cpus_text = str;
	return 1;
}
boot_switch(workqueue_unbound_cpus, wq_unbound_cpus_text_setup);
