// Work queues: items run in process context on the "kworker" threads of a
// worker pool. Each pool keeps just enough workers running: when the one
// running an item sleeps, the scheduler tells the pool and an idle worker
// takes over. Pools grow on demand through a manager, shrink after 300 s of
// idleness, and call the rescuers of memory-reclaim workqueues when no
// worker can be made. The pending bit of the item's data word is the single
// point of ownership. One processor: a pool's lock is masking interrupts.
#include <zelvo/jhash.h>
#include "workqueue_internal.h"
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/preempt.h>
#include <zelvo/kthread.h>
#include <zelvo/wait.h>
#include <zelvo/bitmap.h>
#include <zelvo/ctype.h>
#include <zelvo/dump_stack.h>
#include <zelvo/delay.h>
#include <zelvo/moduleparam.h>
#include <zelvo/sysfs.h>
#include <zelvo/device.h>

// Queueing claims an item's pending bit, ties the item to a pool_workqueue and puts it on a pool's
// worklist, or on an inactive list once max_active is reached; a worker then moves it to its own
// scheduled list, clears pending and calls it. Flushes wait on barrier items or on item colours,
// and cancelling steals the pending bit. Item lists and worker counts change with interrupts
// masked, while mutexes guard configuration and worker attachment and are taken before masking.
// Start-up goes in stages: early set-up, first workers, then the topology pass.
#define pool_lock(f) local_irq_save(f)
#define pool_unlock(f) local_irq_restore(f)

// Index 0 serves normal and index 1 high-priority per-CPU workqueues; wq_pwqs_alloc picks by
// WQF_HIGHPRI. They are static, so releasing a pool_workqueue gives back a pool reference only for
// unbound workqueues.
struct worker_pool cpu_pools[2];
// Maps a pool's number back to the pool. An item that is not queued keeps only that number in its
// data word, and get_work_pool resolves it here.
DEFINE_IDR(worker_pool_ids);
// Unbound pools hashed by their attributes, so that workqueues asking for equal attributes share
// one pool and its workers.
static struct hlist_head unbound_pool_table[1 << WQ_UNBOUND_HASH_ORDER];
// Serialises changes to the workqueue list, the unbound CPU mask and the sharing of unbound pools.
// Where a workqueue's own mutex is needed as well, this one is taken first.
DEFINE_MUTEX(wq_config_mutex);
// Guards the workers and dying_workers lists of a pool and each worker's pool pointer. It can
// sleep, so it is taken before interrupts are masked.
DEFINE_MUTEX(wq_attach_mutex);
// Set as the last step of workqueue_init_boot. Until then flushes run items in the caller or
// refuse, new unbound pools get no worker, and rescuers are not created with their workqueue.
bool wq_started;
// All ones means that no value was given, and workqueue_init_boot then computes one. Zero turns
// the detection in workqueue_worker_tick off.
unsigned long cpu_intensive_threshold_us = ~0UL;
struct cpumask unbound_cpus_mask;
static struct cpumask wq_cmdline_cpumask;
LIST_HEAD(workqueues);
bool wq_power_efficient;
bool wq_debug_force_rr_cpu;
int wq_affn_dfl = WQ_AFFN_CACHE;
// Makes wq_worker_spawn fail as if no ID could be allocated, which sends a pool down the retry and
// mayday path.
bool wq_worker_spawn_fail;
// The index is the scope's number: wq_affinity_scope_parse returns it and the show functions look
// names up by it, so the order must follow the WQ_AFFN values. Names stay in lower case, because
// parsing lowers only the input.
const char *const wq_affn_names[WQ_AFFN_NR] = {"default", "cpu", "smt", "cache", "numa", "system"};
static DECLARE_WAIT_QUEUE_HEAD(wq_cancel_waitq);
static DECLARE_WAIT_QUEUE_HEAD(wq_manager_waitq);
static struct kmem_cache *pwq_cache;
// Index 0 carries nice 0 and index 1 nice -20. The ordered pair also sets the ordered flag, which
// makes wq_attrs_plan_prepare use one pool_workqueue throughout.
static struct wq_attrs *unbound_std_attrs[2], *ordered_wq_attrs[2];

// The system workqueues' records are static, so that an item queued on one
// before start-up waits there; start-up sets them up in place.
#define WQ_EARLY_RECORD(i) {.early_items = LIST_HEAD_INIT(wq_system_records[i].early_items)}
static struct workqueue_struct wq_system_records[7] = {WQ_EARLY_RECORD(0), WQ_EARLY_RECORD(1), WQ_EARLY_RECORD(2),
							WQ_EARLY_RECORD(3), WQ_EARLY_RECORD(4), WQ_EARLY_RECORD(5),
							WQ_EARLY_RECORD(6)};
struct workqueue_struct *system_wq = &wq_system_records[0];
struct workqueue_struct *system_highpri_wq = &wq_system_records[1];
struct workqueue_struct *system_long_wq = &wq_system_records[2];
struct workqueue_struct *system_unbound_wq = &wq_system_records[3];
struct workqueue_struct *system_freezable_wq = &wq_system_records[4];
struct workqueue_struct *system_power_efficient_wq = &wq_system_records[5];
struct workqueue_struct *system_freezable_power_efficient_wq = &wq_system_records[6];

// -- data word --------------------------------------------------------------

static unsigned long work_data(const struct work_struct *work)
{
	// The cast through unsigned int stops a word with its top bit set from being sign-extended
	// where long is wider than int. The acquire load pairs with the release store in
	// set_work_data.
	return (unsigned long)(unsigned int)__atomic_load_n(&work->data.counter, __ATOMIC_ACQUIRE);
}
static void set_work_data(struct work_struct *work, unsigned long data)
{
	__atomic_store_n(&work->data.counter, (int)data, __ATOMIC_RELEASE);
}
// Returns the old state of the bit: false means the caller has just become the owner and must
// queue the item or give the bit back, true means someone else holds it.
static bool test_and_set_pending(struct work_struct *work)
{
	int old = __atomic_fetch_or(&work->data.counter, (int)WDATA_PENDING, __ATOMIC_ACQ_REL);
	return (unsigned long)old & WDATA_PENDING;
}
// Ties a queued item to its pool_workqueue. The pointer's low 8 bits are zero through alignment
// and carry the flags, with the colour in bits 4 to 7: colour 3 arrives in extra as 0x30. The
// whole word is replaced, so flags that must survive have to be in extra.
static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra)
{
	WARN_ON_ONCE(!(work_data(work) & WDATA_PENDING));
	set_work_data(work, (unsigned long)pwq | WDATA_PENDING | WDATA_PWQ | extra);
}
// Records where the item last was while the caller keeps ownership. Pool 2 is stored as 0x40 plus
// the pending bit, since the number starts at bit 5.
static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
	set_work_data(work, ((unsigned long)pool_id << 5) | WDATA_PENDING);
}
// Gives up ownership: from this store on, another caller may claim and queue the item again, even
// while its function is still to run. The pool number stays behind so that flush and requeue can
// find the worker running it.
static void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
	WARN_ON_ONCE(!(work_data(work) & WDATA_PENDING));
	set_work_data(work, (unsigned long)pool_id << 5);
}
// Null means the item is not queued on a pool_workqueue; it may still be running, or be waiting on
// a timer.
static struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = work_data(work);
	return (data & WDATA_PWQ) ? (struct pool_workqueue *)(data & ~0xffUL) : nullptr;
}
static int get_work_pool_id(struct work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WDATA_PWQ)
		return ((struct pool_workqueue *)(data & ~0xffUL))->pool->id;
	// For an item without a pool this yields WDATA_NO_POOL shifted down, so a caller that shifts
	// the result up again restores the same mark.
	return (int)(data >> 5);
}
// Meaningful only while the word holds a pool_workqueue pointer. Without one, the same bits belong
// to the pool number. For example, 0x35 in the low byte gives colour 3.
static int work_color_of(unsigned long data) { return (int)((data >> 4) & 0xf); }
static int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

// Finds the pool of a queued item through its pool_workqueue, and otherwise the last pool by
// number. The result is null for an item with no pool recorded or whose pool has left the IDR.
static struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WDATA_PWQ)
		return ((struct pool_workqueue *)(data & ~0xffUL))->pool;
	unsigned long id = data >> 5;
	if (id == (WDATA_NO_POOL >> 5))
		return nullptr;
	return (struct worker_pool *)idr_find(&worker_pool_ids, id);
}

// The list walk never forms an entry pointer from the head itself: the
// record's 256-byte alignment makes that pointer invalid.
#define for_each_pwq(pwq, wq)                                                                  \
	for (struct list_head *__n = (wq)->pwqs.next;                                          \
	     __n != &(wq)->pwqs && ((pwq) = list_entry(__n, struct pool_workqueue, pwqs_node)); \
	     __n = __n->next)

struct worker_pool *wq_pool_of(struct pool_workqueue *pwq) { return pwq->pool; }
struct pool_workqueue *wq_cpu_pwq(struct workqueue_struct *wq, int cpu) { return wq->cpu_pwq[cpu]; }

// -- workers and the busy hash ------------------------------------------------

static unsigned int busy_hash_index(struct work_struct *work)
{
	// A multiplicative hash: the product's top WQ_BUSY_HASH_ORDER bits are the bucket, since they
	// depend on more of the address than the low bits, which alignment makes alike.
	return ((u32)(unsigned long)work * 0x61c88647u) >> (32 - WQ_BUSY_HASH_ORDER);
}

// Finds who is running this item now, which is how one item is kept from running twice at once.
// The function is compared too: an item may be freed by its own function and its memory reused for
// another item at the same address, and that one must not be taken for the first.
static struct wq_worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct wq_worker *worker;
	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_index(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

// The stand-alone runner of workqueue_run_pending while it works on a pool, else null. It also
// blocks a nested run started from inside an item.
static struct wq_worker *wq_inline_runner;

// Looks at the task first and falls back on the inline runner, so that current_work and the
// chained-work lookup have a worker to report when items run without a kworker.
static struct wq_worker *current_wq_worker(void)
{
	if (in_task() && (current->flags & TASKF_WQ_WORKER))
		return (struct wq_worker *)kthread_data(current);
	return wq_inline_runner;
}

// Items wait and no counted worker is running. Workers that sleep or carry a WKR_NOT_RUNNING flag
// are left out of nr_running, so they do not hold back a wake-up.
static bool need_more_worker(struct worker_pool *pool) { return !list_empty(&pool->worklist) && !pool->nr_running; }
// A worker may start on items only while another is left idle, so that someone can take over when
// it sleeps.
static bool may_start_working(struct worker_pool *pool) { return pool->nr_idle; }
// The caller counts itself in nr_running, hence the limit of 1: with a second running worker it
// stops and lets that one go on.
static bool keep_working(struct worker_pool *pool) { return !list_empty(&pool->worklist) && pool->nr_running <= 1; }
static bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}
static bool too_many_workers(struct worker_pool *pool)
{
	// The manager has left the idle list to create workers but is not busy with items, so it is
	// counted as idle here.
	bool managing = pool->flags & POOLF_MANAGER_ACTIVE;
	int nr_idle = pool->nr_idle + managing;
	int nr_busy = pool->nr_workers - nr_idle;
	// Beyond WQ_MIN_IDLE, about one idle worker is allowed for every four busy ones. With 16 busy,
	// 3 extra idle workers give 12 and are kept, while 4 give 16 and are too many.
	return nr_idle > WQ_MIN_IDLE && (nr_idle - WQ_MIN_IDLE) * 4 >= nr_busy;
}

// Takes the worker out of nr_running only on the step from counted to not counted. A sleeping
// worker was already taken out by wq_sched_worker_sleeping, so counting it again would drive the
// number too low. Interrupts must be masked.
static void worker_set_flags(struct wq_worker *worker, unsigned int flags)
{
	if ((flags & WKR_NOT_RUNNING) && !(worker->flags & WKR_NOT_RUNNING) && !worker->sleeping)
		worker->pool->nr_running--;
	worker->flags |= flags;
}
// The reverse of worker_set_flags: the worker is counted again only when its last WKR_NOT_RUNNING
// flag goes. One that still has another such flag, or that sleeps, stays uncounted.
static void worker_clr_flags(struct wq_worker *worker, unsigned int flags)
{
	unsigned int oflags = worker->flags;
	worker->flags &= ~flags;
	if ((flags & WKR_NOT_RUNNING) && (oflags & WKR_NOT_RUNNING) && !(worker->flags & WKR_NOT_RUNNING) &&
	    !worker->sleeping)
		worker->pool->nr_running++;
}

// Wakes the head of the idle list if items wait and nobody runs. The worker stays on that list
// until it runs and leaves idle by itself, so several kicks in a row may pick the same one. True
// tells that an idle worker was there, which the callers use for statistics.
bool wq_pool_kick(struct worker_pool *pool)
{
	if (!need_more_worker(pool) || list_empty(&pool->idle_list))
		return false;
	struct wq_worker *worker = list_first_entry(&pool->idle_list, struct wq_worker, entry);
	if (worker->task)
		wake_up_process(worker->task);
	return true;
}

// Called with interrupts masked, after nr_workers already includes the worker.
static void wq_worker_idle_enter(struct wq_worker *worker)
{
	struct worker_pool *pool = worker->pool;
	// The link is the busy-hash node while running, cleared to null after.
	bool linked = worker->entry.next && worker->entry.next != &worker->entry;
	if (WARN_ON_ONCE(worker->flags & WKR_IDLE) || WARN_ON_ONCE(linked))
		return;
	worker->flags |= WKR_IDLE;
	pool->nr_idle++;
	// The stamp and the insertion at the head keep the idle list ordered by age: the latest is
	// woken first, and the tail is the one that has idled longest, which is where culling looks.
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);
	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + WQ_IDLE_TIMEOUT);
	// With all workers idle nobody can be running. A leftover count would make need_more_worker
	// false for good and leave items waiting.
	WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

static void wq_worker_idle_leave(struct wq_worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(!(worker->flags & WKR_IDLE)))
		return;
	// The flag is cleared directly, leaving nr_running alone: the worker still carries WKR_PREP
	// and is counted only once wq_worker_main clears that.
	worker->flags &= ~WKR_IDLE;
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

// The worker starts with WKR_PREP, which keeps it out of nr_running until it is ready for items. A
// rescuer keeps the flag for its whole life and so is never counted.
static struct wq_worker *wq_worker_alloc(int node)
{
	auto *worker = (struct wq_worker *)kzalloc_node(sizeof(struct wq_worker), GFP_KERNEL, node);
	if (!worker)
		return nullptr;
	INIT_LIST_HEAD(&worker->entry);
	INIT_LIST_HEAD(&worker->scheduled);
	INIT_LIST_HEAD(&worker->node);
	worker->flags = WKR_PREP;
	worker->current_color = WORK_NO_COLOR;
	return worker;
}

// Makes the worker a member of the pool before it is first woken, since wq_worker_main reads
// worker->pool at once. The POOLF_DISASSOCIATED flag decides between an unbound worker and one
// tied to the pool's CPU.
static void wq_worker_attach(struct wq_worker *worker, struct worker_pool *pool)
{
	mutex_lock(&wq_attach_mutex);
	if (pool->flags & POOLF_DISASSOCIATED)
		worker->flags |= WKR_UNBOUND;
	else
		kthread_mark_per_cpu(worker->task, pool->cpu);
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
	mutex_unlock(&wq_attach_mutex);
}

// Takes a dying worker or a rescuer out of its pool. The last member to leave signals
// unbound_pool_put, which may then free the pool, so nothing may use the pool after complete().
static void wq_worker_detach(struct wq_worker *worker)
{
	struct worker_pool *pool = worker->pool;
	struct completion *detach = nullptr;
	mutex_lock(&wq_attach_mutex);
	if (worker->task)
		kthread_mark_per_cpu(worker->task, -1);
	list_del(&worker->node);
	worker->pool = nullptr;
	if (list_empty(&pool->workers) && list_empty(&pool->dying_workers))
		detach = pool->detach_completion;
	mutex_unlock(&wq_attach_mutex);
	worker->flags &= ~(WKR_UNBOUND | WKR_REBOUND);
	if (detach)
		complete(detach);
}

// Writes all three priority fields together so that they agree. It is used on a thread not yet
// woken and by the rescuer on itself.
static void wq_task_set_nice(struct task_struct *p, int nice)
{
	p->nice_prio = p->policy_prio = p->effective_prio = NICE_TO_PRIO(nice);
}

static int wq_worker_main(void *arg);
static int wq_rescuer_main(void *arg);

// Creates one worker and leaves it idle and woken; null on failure, with the ID and memory given
// back. It allocates and takes a mutex, so it is called with interrupts enabled, and the pool may
// change meanwhile.
struct wq_worker *wq_worker_spawn(struct worker_pool *pool)
{
	char id_buf[23];
	int id = wq_worker_spawn_fail ? -ENOMEM : ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
		return nullptr;
	}
	struct wq_worker *worker = wq_worker_alloc(pool->node);
	if (!worker) {
		pr_err_once("workqueue: Failed to allocate a worker\n");
		ida_free(&pool->worker_ida, (unsigned int)id);
		return nullptr;
	}
	worker->id = id;
	// CPU pools give names such as "kworker/0:3", with an H added for negative nice. Unbound pools
	// use the pool number, as in "kworker/u5:0".
	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
	worker->task = kthread_create_on_node(wq_worker_main, worker, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(worker->task)) {
		// An interrupted creation is reported each time. The other failures are printed once,
		// because the manager may retry over and over while memory is short.
		if (PTR_ERR(worker->task) == -EINTR)
			pr_err("workqueue: Interrupted when creating a worker thread \"kworker/%s\"\n", id_buf);
		else
			pr_err_once("workqueue: Failed to create a worker thread: %pe", worker->task);
		ida_free(&pool->worker_ida, (unsigned int)id);
		kfree(worker);
		return nullptr;
	}
	wq_task_set_nice(worker->task, pool->attrs->nice);
	// A strict unbound pool confines its workers to the pod. Otherwise they may run anywhere in
	// the wider mask, and the pod only served to choose the pool.
	kthread_bind_cpumask(worker->task, pool->cpu < 0 && pool->attrs->affn_strict ? &pool->attrs->__pod_cpumask
										  : &pool->attrs->cpumask);
	wq_worker_attach(worker, pool);

	unsigned long flags;
	pool_lock(flags);
	// Counted before entering idle, because too_many_workers and the check at the end of
	// wq_worker_idle_enter compare nr_workers with nr_idle.
	pool->nr_workers++;
	wq_worker_idle_enter(worker);
	wq_pool_kick(pool);
	// Idle before it first runs: it leaves idle as it wakes.
	wake_up_process(worker->task);
	pool_unlock(flags);
	return worker;
}

// Takes an idle worker out of the pool's counts and puts it on a private list. Needs the attach
// mutex and masked interrupts, since both of its lists change. It moves to dying_workers rather
// than vanishing, so that pool teardown still waits for it. WKR_DIE is tested before idle is left,
// so nr_idle is not lowered twice.
static void wq_worker_mark_dying(struct wq_worker *worker, struct list_head *list)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->current_work) || WARN_ON_ONCE(!list_empty(&worker->scheduled)) ||
	    WARN_ON_ONCE(!(worker->flags & WKR_IDLE)))
		return;
	pool->nr_workers--;
	pool->nr_idle--;
	worker->flags |= WKR_DIE;
	list_move(&worker->entry, list);
	list_move(&worker->node, &pool->dying_workers);
}

// Wakes the marked workers so that they exit by themselves. Each is unlinked first, as the worker
// checks that its entry is empty before it frees itself. They are also released from the pool's
// CPU, falling back on all possible CPUs while the unbound mask is empty.
static void wq_workers_reap(struct list_head *cull_list)
{
	struct wq_worker *worker, *tmp;
	list_for_each_entry_safe(worker, tmp, cull_list, entry) {
		list_del_init(&worker->entry);
		kthread_mark_per_cpu(worker->task, -1);
		kthread_bind_cpumask(worker->task, cpumask_empty(&unbound_cpus_mask) ? cpu_possible_mask
										   : &unbound_cpus_mask);
		wake_up_process(worker->task);
	}
}

// Runs from the timer, where the attach mutex cannot be taken, so it only decides whether culling
// is due and leaves the work to idle_cull_work.
static void wq_idle_timer_fn(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, idle_timer);
	if (work_pending(&pool->idle_cull_work))
		return;
	unsigned long flags;
	bool do_cull = false;
	pool_lock(flags);
	if (too_many_workers(pool)) {
		// The tail has idled longest. If even that worker has not reached WQ_IDLE_TIMEOUT, the
		// timer is set for the moment it will.
		struct wq_worker *worker = list_last_entry(&pool->idle_list, struct wq_worker, entry);
		unsigned long expires = worker->last_active + WQ_IDLE_TIMEOUT;
		do_cull = !time_before(jiffies, expires);
		if (!do_cull)
			mod_timer(&pool->idle_timer, expires);
	}
	pool_unlock(flags);
	if (do_cull)
		queue_work(system_unbound_wq, &pool->idle_cull_work);
}

// Culls from the oldest end in process context. The counts are tested again under the lock because
// workers may have been taken since the timer fired, and the first worker that is too young ends
// the walk, as those ahead of it are younger still.
static void wq_idle_cull_fn(struct work_struct *work)
{
	struct worker_pool *pool = container_of(work, struct worker_pool, idle_cull_work);
	LIST_HEAD(cull_list);
	unsigned long flags;
	mutex_lock(&wq_attach_mutex);
	pool_lock(flags);
	while (too_many_workers(pool)) {
		struct wq_worker *worker = list_last_entry(&pool->idle_list, struct wq_worker, entry);
		unsigned long expires = worker->last_active + WQ_IDLE_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		wq_worker_mark_dying(worker, &cull_list);
	}
	pool_unlock(flags);
	// Interrupts are unmasked again before rebinding and waking, but the attach mutex is held
	// throughout: a woken worker needs it to detach, so it cannot free itself during the walk.
	wq_workers_reap(&cull_list);
	mutex_unlock(&wq_attach_mutex);
}

// -- mayday and the rescuer ---------------------------------------------------

static void wq_send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		pwq->refcnt++;
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
		pwq->stats[PWQ_STAT_MAYDAY]++;
	}
}

// Runs while a manager is trying to make a worker. It walks all waiting items because they can
// belong to different workqueues, each with its own rescuer, and it sets itself again until
// wq_pool_manage deletes it.
static void wq_mayday_timer_fn(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, mayday_timer);
	unsigned long flags;
	pool_lock(flags);
	if (need_to_create_worker(pool)) {
		struct work_struct *work;
		list_for_each_entry(work, &pool->worklist, entry)
			wq_send_mayday(work);
	}
	pool_unlock(flags);
	mod_timer(&pool->mayday_timer, jiffies + WQ_MAYDAY_INTERVAL);
}

// Called with the lock held and dropped: makes a worker, retrying every
// 100 jiffies while the maydays go out.
static void wq_pool_manage(struct wq_worker *worker, unsigned long *flags)
{
	struct worker_pool *pool = worker->pool;
	pool->flags |= POOLF_MANAGER_ACTIVE;
	// Set together with the flag: the flag lets other workers start without an idle reserve and
	// holds back pool teardown, and the pointer names the manager in dumps.
	pool->manager = worker;
	for (;;) {
		// Creating a worker sleeps and takes a mutex, so interrupts must be back on. The pool can
		// change meanwhile, which is why the need is tested again afterwards.
		pool_unlock(*flags);
		mod_timer(&pool->mayday_timer, jiffies + WQ_MAYDAY_INITIAL);
		for (;;) {
			if (wq_worker_spawn(pool) || !need_to_create_worker(pool))
				break;
			schedule_timeout_interruptible(WQ_CREATE_COOLDOWN);
			if (!need_to_create_worker(pool))
				break;
		}
		// Waits for a running timer function to end, so interrupts have to be enabled here: that
		// function masks them to walk the worklist.
		timer_delete_sync(&pool->mayday_timer);
		pool_lock(*flags);
		// The new worker may already have taken items and gone to sleep before the lock was back.
		// If no worker is idle and items still wait, creation starts over.
		if (!need_to_create_worker(pool))
			break;
	}
	pool->manager = nullptr;
	pool->flags &= ~POOLF_MANAGER_ACTIVE;
	// unbound_pool_put waits for the manager role to be free before it takes the pool apart.
	wake_up_all(&wq_manager_waitq);
}

// -- running items ------------------------------------------------------------

static void wq_move_linked(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
	struct work_struct *n;
	for (;;) {
		n = list_next_entry(work, entry);
		list_move_tail(&work->entry, head);
		if (!(work_data(work) & WDATA_LINKED))
			break;
		work = n;
	}
	if (nextp)
		*nextp = n;
}

// Hands an item to a worker, or to another worker that is already running the same item, so that
// it runs after the current call ends and not beside it. False means the caller got nothing to
// run.
static bool wq_assign(struct work_struct *work, struct wq_worker *worker, struct work_struct **nextp)
{
	struct wq_worker *collision = find_worker_executing_work(worker->pool, work);
	if (collision) {
		wq_move_linked(work, &collision->scheduled, nextp);
		return false;
	}
	wq_move_linked(work, &worker->scheduled, nextp);
	return true;
}

// Moves an item from the inactive list to the pool's worklist. Only the item itself loses
// WDATA_INACTIVE and counts in nr_active; barriers moved along with it keep the bit and stay
// uncounted.
static void pwq_activate_item(struct pool_workqueue *pwq, struct work_struct *work)
{
	// The worklist was empty, so the pool was not stuck: the hang time starts anew from this item.
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	wq_move_linked(work, &pwq->pool->worklist, nullptr);
	set_work_data(work, work_data(work) & ~WDATA_INACTIVE);
	pwq->nr_active++;
}

static void pwq_activate_first_inactive(struct pool_workqueue *pwq)
{
	pwq_activate_item(pwq, list_first_entry(&pwq->inactive_works, struct work_struct, entry));
}

// The kthread worker "pool_workqueue_release"; released pool_workqueues
// wait on the list while there is none (host tests without kthreadd).
static struct kthread_worker *pwq_reaper;
static LIST_HEAD(pwq_release_list);

// References are plain counts changed with interrupts masked. Taking one from zero would revive an
// object already on its way to release.
static void pwq_get(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

// The last reference does not free in place: callers have interrupts masked, and the release takes
// mutexes, so it goes to the reaper thread or onto pwq_release_list.
static void pwq_put(struct pool_workqueue *pwq)
{
	if (--pwq->refcnt)
		return;
	if (pwq_reaper)
		kthread_queue_work(pwq_reaper, &pwq->release_work);
	else
		list_add_tail(&pwq->release_work.node, &pwq_release_list);
}

// Settles the books of an item that has run or been stolen. data is the word from while it was
// queued, because the item's own word may have changed or its memory be gone by now.
static void pwq_item_done(struct pool_workqueue *pwq, unsigned long data)
{
	int color = work_color_of(data);
	// Barriers carry the inactive bit and took no slot, so they free none. Any other item frees
	// one, which the oldest inactive item takes: with max_active 2 and one item waiting, finishing
	// one brings nr_active from 2 to 1 and back to 2.
	if (!(data & WDATA_INACTIVE)) {
		pwq->nr_active--;
		if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_inactive(pwq);
	}
	pwq->nr_in_flight[color]--;
	// The last item of the colour being flushed reports this pool_workqueue as done, once only
	// since flush_color is reset. The one that brings the workqueue's count to zero wakes the
	// first flusher.
	if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
		pwq->flush_color = -1;
		if (!__atomic_sub_fetch(&pwq->wq->nr_pwqs_to_flush, 1, __ATOMIC_ACQ_REL))
			complete(&pwq->wq->first_flusher->done);
	}
	// Drops the reference taken when the item was queued. It comes last because it may start the
	// release.
	pwq_put(pwq);
}

// Runs one item from the worker's scheduled list. It is entered and left with interrupts masked
// and opens them only around the call. What is needed afterwards is kept in the worker and in
// locals, because the function may free or requeue the item.
static void wq_run_one(struct wq_worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	// Colour and flags are saved now, as clearing pending below replaces the word.
	unsigned long data = work_data(work);
	WARN_ON_ONCE(!(pool->flags & POOLF_DISASSOCIATED) && pool->cpu != 0);

	// Being in the busy hash makes the worker visible to find_worker_executing_work. This must be
	// so before pending is cleared, or a requeue could start the item elsewhere at the same time.
	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_index(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	worker->current_at = worker->task ? task_sched_runtime_get(worker->task) : 0;
	worker->current_color = (unsigned int)work_color_of(data);
	strscpy(worker->desc, pwq->wq->name, sizeof(worker->desc));
	list_del_init(&work->entry);
	// Leaves the running count before the kick below, so that the pool sees no running worker and
	// wakes another for the items that remain.
	if (pwq->wq->flags & WQF_CPU_INTENSIVE)
		worker_set_flags(worker, WKR_CPU_INTENSIVE);
	wq_pool_kick(pool);
	set_work_pool_and_clear_pending(work, pool->id);
	pwq->stats[PWQ_STAT_STARTED]++;

	// Compared after the call to catch a function that returns with preemption still disabled or a
	// lock held. A leak is only reported, and the worker goes on.
	unsigned int preempt_before = preempt_count();
	local_irq_enable();
	worker->current_func(work);
	pwq->stats[PWQ_STAT_COMPLETED]++;
	if ((unsigned int)preempt_count() != preempt_before) {
		pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n"
		       "     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
		       current->command_name, task_pid_nr(current), preempt_count(), 0, 0, 0, 0, worker->current_func);
		dump_stack();
	}
	// Lets other tasks run between items, so that a worker with a long list or an item that
	// requeues itself does not hold the CPU. The inline runner has no task of its own and skips
	// this.
	if (worker->task)
		__cond_resched();
	local_irq_disable();
	worker_clr_flags(worker, WKR_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	// This node shares its storage with the idle-list link, and wq_worker_idle_enter takes a null
	// next as unlinked.
	worker->hentry.next = nullptr;
	worker->hentry.pprev = nullptr;
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = WORK_NO_COLOR;
	pwq_item_done(pwq, data);
}

// Runs the worker's own list until it is empty. The list is tested afresh each time, because
// barriers and colliding items can be added while an item runs. Only the first item renews the
// watchdog stamp.
static void wq_run_scheduled(struct wq_worker *worker)
{
	bool first = true;
	while (!list_empty(&worker->scheduled)) {
		struct work_struct *work = list_first_entry(&worker->scheduled, struct work_struct, entry);
		if (first) {
			worker->pool->watchdog_ts = jiffies;
			first = false;
		}
		wq_run_one(worker, work);
	}
}

// Life of a kworker: leave idle, make sure another worker is in reserve, run items while needed,
// go idle and sleep. Interrupts are masked except inside items, worker creation and sleep.
static int wq_worker_main(void *arg)
{
	auto *worker = (struct wq_worker *)arg;
	struct worker_pool *pool = worker->pool;
	unsigned long flags;

	mutex_lock(&wq_attach_mutex);
	current->flags |= TASKF_WQ_WORKER;
	mutex_unlock(&wq_attach_mutex);
	pool_lock(flags);
	for (;;) {
		// Tested right after each wake-up, before leaving idle, since wq_worker_mark_dying has
		// already taken the worker out of the counts.
		if (worker->flags & WKR_DIE) {
			pool_unlock(flags);
			mutex_lock(&wq_attach_mutex);
			current->flags &= ~TASKF_WQ_WORKER;
			task_set_comm(current, "kworker/dying");
			mutex_unlock(&wq_attach_mutex);
			// The ID goes back before detaching, because the pool may be freed as soon as its last
			// worker has left.
			ida_free(&pool->worker_ida, (unsigned int)worker->id);
			wq_worker_detach(worker);
			WARN_ON_ONCE(!list_empty(&worker->entry));
			kfree(worker);
			return 0;
		}
		// On the first pass too: wq_worker_spawn put the new worker on the idle list.
		wq_worker_idle_leave(worker);
		for (;;) {
			// Repeated after each round of managing, which dropped the lock, so the items may have
			// been taken by someone else.
			if (!need_more_worker(pool))
				goto sleep;
			// Items are started only with an idle worker left over, or while someone else is
			// already creating one. Otherwise this worker becomes the manager, before it can get
			// stuck in an item with nobody to replace it.
			if (may_start_working(pool) || (pool->flags & POOLF_MANAGER_ACTIVE))
				break;
			wq_pool_manage(worker, &flags);
		}
		WARN_ON_ONCE(!list_empty(&worker->scheduled));
		// From here the worker counts as running, unless another WKR_NOT_RUNNING flag remains.
		worker_clr_flags(worker, WKR_PREP | WKR_REBOUND);
		do {
			struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
			// If the item went to another worker that is running it, there is nothing to do here
			// and the loop looks at the next one.
			if (wq_assign(work, worker, nullptr))
				wq_run_scheduled(worker);
		} while (keep_working(pool));
		worker_set_flags(worker, WKR_PREP);
sleep:
		wq_worker_idle_enter(worker);
		// The state is set while interrupts are still masked, so a kick between unlocking and
		// schedule() puts it back to running and the wake-up is not lost.
		__set_current_state(TASK_IDLE);
		pool_unlock(flags);
		schedule();
		pool_lock(flags);
	}
}

// Like wq_worker_attach, but without tying the thread to a CPU. Being on the workers list is what
// keeps an unbound pool from being freed while the rescuer works in it.
static void wq_worker_attach_rescuer(struct wq_worker *rescuer, struct worker_pool *pool)
{
	mutex_lock(&wq_attach_mutex);
	if (pool->flags & POOLF_DISASSOCIATED)
		rescuer->flags |= WKR_UNBOUND;
	list_add_tail(&rescuer->node, &pool->workers);
	rescuer->pool = pool;
	mutex_unlock(&wq_attach_mutex);
}

// Serves maydays for one workqueue. For each pool_workqueue it joins the pool, takes only that
// one's items, runs them itself and leaves again, so progress does not depend on allocating a new
// worker.
static int wq_rescuer_main(void *arg)
{
	auto *rescuer = (struct wq_worker *)arg;
	struct workqueue_struct *wq = rescuer->rescue_wq;
	unsigned long flags;

	wq_task_set_nice(current, -20);
	current->flags |= TASKF_WQ_WORKER;
	for (;;) {
		// The idle state is set before the stop flag and the list are read, so a mayday or stop
		// arriving afterwards makes schedule() return at once.
		set_current_state(TASK_IDLE);
		// Read before the list is walked: maydays sent before the stop request are still served in
		// this pass, and the thread exits after it.
		bool should_stop = kthread_should_stop();
		local_irq_save(flags);
		while (!list_empty(&wq->maydays)) {
			struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
			struct worker_pool *pool = pwq->pool;
			// Attaching takes a mutex and may sleep, which needs the running state. After such a
			// pass schedule() returns at once and the list is looked at again.
			__set_current_state(TASK_RUNNING);
			list_del_init(&pwq->mayday_node);
			local_irq_restore(flags);
			wq_worker_attach_rescuer(rescuer, pool);
			local_irq_save(flags);
			WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
			struct work_struct *work, *n;
			list_for_each_entry_safe(work, n, &pool->worklist, entry) {
				if (get_work_pwq(work) != pwq)
					continue;
				// The saved successor n is passed on because the barriers behind this item move
				// with it, and n could be one of them.
				if (wq_assign(work, rescuer, &n))
					pwq->stats[PWQ_STAT_RESCUED]++;
			}
			if (!list_empty(&rescuer->scheduled)) {
				wq_run_scheduled(rescuer);
				// If the pool is still short of workers, this pool_workqueue goes to the end of
				// the list with a new reference, so that others which asked for help get their
				// turn first.
				if (pwq->nr_active && need_to_create_worker(pool) && wq->rescuer &&
				    list_empty(&pwq->mayday_node)) {
					pwq_get(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
			}
			pwq_put(pwq);
			// Hands what is left to a regular worker. The pool still exists even if the reference
			// just dropped was the last, because the rescuer is not yet detached.
			wq_pool_kick(pool);
			local_irq_restore(flags);
			wq_worker_detach(rescuer);
			local_irq_save(flags);
		}
		local_irq_restore(flags);
		if (should_stop) {
			__set_current_state(TASK_RUNNING);
			current->flags &= ~TASKF_WQ_WORKER;
			return 0;
		}
		WARN_ON_ONCE(!(rescuer->flags & WKR_NOT_RUNNING));
		schedule();
	}
}

// Made in advance, while memory can still be had; workqueues without WQ_MEM_RECLAIM need none and
// get 0. Before start-up it is not called by wq_setup, and workqueue_init_boot does it for the
// workqueues made so far.
int wq_rescuer_create(struct workqueue_struct *wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	struct wq_worker *rescuer = wq_worker_alloc(-1);
	if (!rescuer) {
		pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create(wq_rescuer_main, rescuer, "kworker/R-%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		int ret = (int)PTR_ERR(rescuer->task);
		pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, rescuer->task);
		kfree(rescuer);
		return ret;
	}
	// Published before the first wake-up. wq_send_mayday reads this pointer to find the thread to
	// wake.
	wq->rescuer = rescuer;
	kthread_bind_cpumask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

// -- scheduler hooks ----------------------------------------------------------

void wq_sched_worker_sleeping(struct task_struct *task)
{
	auto *worker = (struct wq_worker *)kthread_data(task);
	if (!worker || (worker->flags & WKR_NOT_RUNNING) || worker->sleeping)
		return;
	worker->sleeping = 1;
	unsigned long flags;
	pool_lock(flags);
	// Tested again now that interrupts are masked, because a tick in between may have marked the
	// worker CPU-intensive and already taken it out of the count.
	if (worker->flags & WKR_NOT_RUNNING) {
		pool_unlock(flags);
		return;
	}
	struct worker_pool *pool = worker->pool;
	pool->nr_running--;
	if (wq_pool_kick(pool) && worker->current_pwq)
		worker->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	pool_unlock(flags);
}

// Puts the worker back in the count after a sleep. The item's runtime mark is renewed, so
// workqueue_worker_tick measures CPU use since the last sleep. sleeping is cleared last, which
// keeps the flag functions from touching the count in between.
void wq_sched_worker_running(struct task_struct *task)
{
	auto *worker = (struct wq_worker *)kthread_data(task);
	if (!worker || !worker->sleeping)
		return;
	unsigned long flags;
	pool_lock(flags);
	if (!(worker->flags & WKR_NOT_RUNNING))
		worker->pool->nr_running++;
	pool_unlock(flags);
	worker->current_at = task_sched_runtime_get(task);
	worker->sleeping = 0;
}

// Called on a tick while the task runs. An item that has used the threshold of CPU time without
// sleeping stops counting as running, so that it does not hold up the others; wq_run_one removes
// the mark when the item ends.
void workqueue_worker_tick(struct task_struct *task)
{
	auto *worker = (struct wq_worker *)kthread_data(task);
	if (!worker || !worker->current_work)
		return;
	struct pool_workqueue *pwq = worker->current_pwq;
	pwq->stats[PWQ_STAT_CPU_TIME] += 10000;
	unsigned long thresh = cpu_intensive_threshold_us;
	if (!thresh || thresh == ~0UL || (worker->flags & WKR_NOT_RUNNING) || worker->sleeping)
		return;
	// The runtime is compared in nanoseconds: a threshold of 10000 microseconds is 10,000,000
	// here.
	if (task_sched_runtime_get(task) - worker->current_at < (u64)thresh * 1000)
		return;
	unsigned long flags;
	pool_lock(flags);
	worker_set_flags(worker, WKR_CPU_INTENSIVE);
	pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
	if (wq_pool_kick(worker->pool))
		pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	pool_unlock(flags);
}

// -- queueing -----------------------------------------------------------------

static bool is_chained_work(struct workqueue_struct *wq)
{
	if (!in_task() || !(current->flags & TASKF_WQ_WORKER))
		return false;
	struct wq_worker *worker = current_wq_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(void)
{
	if (wq_debug_force_rr_cpu)
		pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
	return 0;
}

// Places an item whose pending bit the caller owns; interrupts masked.
static void wq_enqueue(int req_cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	if ((wq->flags & (WQF_DRAINING | WQF_DESTROYING)) && WARN_ON_ONCE(!is_chained_work(wq)))
		return;
	(void)req_cpu;
	struct pool_workqueue *pwq;
	struct worker_pool *pool;
	// A limit of zero marks a system workqueue not yet set up. It has no pool_workqueue to use, so
	// the item waits on the early list with its pending bit set.
	if (!wq->saved_max_active) {
		list_add_tail(&work->entry, &wq->early_items);
		return;
	}
retry:
	pwq = wq->cpu_pwq[(wq->flags & WQF_UNBOUND) ? wq_select_unbound_cpu() : 0];
	pool = pwq->pool;

	struct worker_pool *last_pool = get_work_pool(work);
	// The item last ran in another pool. If it is still running there for this same workqueue it
	// is queued there again, where wq_assign can put it behind the running call; in a new pool it
	// could run twice at once.
	if (last_pool && last_pool != pool) {
		struct wq_worker *worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
			pool = pwq->pool;
			WARN_ON_ONCE(pool != last_pool);
		}
	}
	if (!pwq->refcnt) {
		if (wq->flags & WQF_UNBOUND)
			goto retry;
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, 0);
	}
	if (WARN_ON(!list_empty(&work->entry)))
		return;

	// The item counts under the colour current at this moment, and the colour goes into its data
	// word. A later flush advances the colour and so waits only for items queued before it.
	pwq->nr_in_flight[pwq->work_color]++;
	unsigned long color_bits = (unsigned long)pwq->work_color << 4;
	// Each queued item holds a reference, which pwq_item_done drops.
	pwq_get(pwq);
	if (pwq->nr_active < pwq->max_active) {
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
		pwq->nr_active++;
		// The data word is complete before the item appears on the list, since workers read the
		// pool_workqueue from it.
		set_work_pwq(work, pwq, color_bits);
		list_add_tail(&work->entry, &pool->worklist);
		wq_pool_kick(pool);
	} else {
		// Over the limit: the item waits outside the pool's worklist, where workers do not see it,
		// until pwq_item_done or a raised limit activates it.
		set_work_pwq(work, pwq, color_bits | WDATA_INACTIVE);
		list_add_tail(&work->entry, &pwq->inactive_works);
	}
}

// False means the item was already pending and will run once for both requests. Interrupts stay
// masked from the claim to the insertion, so that an interrupt handler does not find the item
// pending but on no list.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	unsigned long flags;
	bool ret = false;
	local_irq_save(flags);
	if (!test_and_set_pending(work)) {
		wq_enqueue(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	WARN_ON_ONCE(!(wq->flags & WQF_UNBOUND));
	return queue_work_on(node == 0 ? 0 : WORK_CPU_UNBOUND, wq, work);
}

// The pending bit has been held since the timer was set, so the item is placed without claiming it
// again.
void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = container_of(t, struct delayed_work, timer);
	unsigned long flags;
	local_irq_save(flags);
	wq_enqueue(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
}

// The caller owns the pending bit and has interrupts masked. The target workqueue and CPU are kept
// in the item, as the timer function receives nothing but the timer.
static void wq_delayed_arm(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&dwork->work.entry));
	if (!delay) {
		// No timer: an item queued without delay must not wait for a tick.
		wq_enqueue(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_UNBOUND)
		add_timer(timer);
	else
		add_timer_on(timer, cpu);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	bool ret = false;
	local_irq_save(flags);
	if (!test_and_set_pending(&dwork->work)) {
		wq_delayed_arm(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

// Steals the pending bit: 1 when the item was pending (now off every list),
// 0 when it was idle; interrupts stay masked for both, and the caller owns
// pending. -11 when the item is in transit (retry), -2 when someone else
// is cancelling it; interrupts are restored for those.
static int wq_grab_pending(struct work_struct *work, bool is_delayed, unsigned long *flags)
{
	local_irq_save(*flags);
	// A timer that was still pending has not queued the item, so removing it leaves the pending
	// bit, which the timer held, with the caller.
	if (is_delayed && timer_delete(&to_delayed_work(work)->timer))
		return 1;
	if (!test_and_set_pending(work))
		return 0;
	struct worker_pool *pool = get_work_pool(work);
	if (!pool && !list_empty(&work->entry)) {
		// Queued before start-up: on a system workqueue's early list.
		list_del_init(&work->entry);
		return 1;
	}
	if (pool) {
		struct pool_workqueue *pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			unsigned long data = work_data(work);
			// An inactive item is activated first. That moves barriers chained behind it to the
			// worklist, where they will run, and makes it count in nr_active, so that
			// pwq_item_done can take it out like any other.
			if (data & WDATA_INACTIVE)
				pwq_activate_item(pwq, work);
			list_del_init(&work->entry);
			pwq_item_done(pwq, work_data(work));
			// The item keeps its last pool number, through which a following flush finds a worker
			// that may still be running it.
			set_work_pool_and_keep_pending(work, pool->id);
			return 1;
		}
	}
	local_irq_restore(*flags);
	// Pending but on no list and without a timer to delete: either a cancel holds it, or it is
	// about to be queued by a timer or an RCU callback, for which a retry suffices.
	if (work_data(work) & WDATA_CANCELING)
		return -ENOENT;
	cpu_relax();
	return -EAGAIN;
}

// Takes the item from wherever it waits and sets it up anew. The result is true if it was pending
// before and false if it was idle. When someone is cancelling it, nothing is set up and the result
// is true as well.
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;
	do
		ret = wq_grab_pending(&dwork->work, true, &flags);
	while (ret == -EAGAIN);
	// For 0 and 1 this caller holds the pending bit with interrupts masked, which is what
	// wq_delayed_arm expects.
	if (ret >= 0) {
		wq_delayed_arm(cpu, wq, dwork, delay);
		local_irq_restore(flags);
	}
	return ret != 0;
}

static void wq_rcu_work_fn(struct callback_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	unsigned long flags;
	local_irq_save(flags);
	wq_enqueue(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	local_irq_restore(flags);
}

// The item is pending through the whole grace period, so queueing it again meanwhile returns
// false, and it reaches the workqueue only from the RCU callback.
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	if (test_and_set_pending(&rwork->work))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, wq_rcu_work_fn);
	return true;
}

// Runs the function at once and returns 0 unless in an interrupt or softirq; there it is queued on
// the system workqueue and 1 returned. The caller's execute_work must then last until the item has
// run.
int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!(preempt_count() & (HARDIRQ_MASK | NMI_MASK | SOFTIRQ_MASK))) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

// -- the boot-time runner -----------------------------------------------------

static struct worker_pool *wq_next_pool(int *id)
{
	for (;; (*id)++) {
		if (*id > WQ_POOL_ID_MAX)
			return nullptr;
		unsigned long next = (unsigned long)*id;
		auto *pool = (struct worker_pool *)idr_get_next_ul(&worker_pool_ids, &next);
		if (!pool)
			return nullptr;
		*id = (int)next + 1;
		return pool;
	}
}

// Runs queued items in the caller until every worklist is empty, where no
// worker can ever run (no kthreadd: host tests). With kthreadd the items
// wait for the init thread to start the workers.
unsigned int workqueue_run_pending(void)
{
	static struct wq_worker runner;
	// Also returns 0 when called from an item that this runner is executing, so a flush inside an
	// item does not recurse.
	if (wq_started || wq_inline_runner || kthread_creator_task)
		return 0;
	unsigned int ran = 0;
	unsigned long flags;
	bool any;
	// Before start-up: the system workqueues' early items, in order.
	for (auto &wq : wq_system_records) {
		local_irq_save(flags);
		while (!list_empty(&wq.early_items)) {
			struct work_struct *work = list_first_entry(&wq.early_items, struct work_struct, entry);
			list_del_init(&work->entry);
			// Clears pending before the call, as wq_run_one does, so the function can queue its
			// own item again.
			set_work_data(work, WDATA_NO_POOL);
			local_irq_restore(flags);
			work->func(work);
			ran++;
			local_irq_save(flags);
		}
		local_irq_restore(flags);
	}
	INIT_LIST_HEAD(&runner.scheduled);
	INIT_LIST_HEAD(&runner.entry);
	runner.current_color = WORK_NO_COLOR;
	// Pools are visited in turn, and an item in a later pool may queue one in an earlier pool, so
	// the round is repeated until one runs nothing.
	do {
		any = false;
		int id = 0;
		struct worker_pool *pool;
		while ((pool = wq_next_pool(&id))) {
			local_irq_save(flags);
			runner.pool = pool;
			// Set only while a pool is worked on, so that current_work and the chained-work test
			// see this runner during the calls.
			wq_inline_runner = &runner;
			while (!list_empty(&pool->worklist)) {
				struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
				if (wq_assign(work, &runner, nullptr))
					while (!list_empty(&runner.scheduled)) {
						wq_run_one(&runner, list_first_entry(&runner.scheduled, struct work_struct,
										     entry));
						ran++;
						any = true;
					}
			}
			wq_inline_runner = nullptr;
			local_irq_restore(flags);
		}
	} while (any);
	return ran;
}

// -- flushing -----------------------------------------------------------------

struct wq_flush_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

static void wq_barrier_fn(struct work_struct *work)
{
	struct wq_flush_barrier *barr = container_of(work, struct wq_flush_barrier, work);
	complete(&barr->done);
}

// Puts the barrier right behind the target, with interrupts masked. If a worker runs the target,
// that is the front of its scheduled list. If the target is still queued, the barrier follows it
// in the list and is chained to it, so that both move together.
static void wq_insert_barrier(struct pool_workqueue *pwq, struct wq_flush_barrier *barr, struct work_struct *target,
			      struct wq_worker *worker)
{
	INIT_WORK(&barr->work, wq_barrier_fn);
	set_work_data(&barr->work, WDATA_NO_POOL | WDATA_PENDING);
	init_completion(&barr->done);
	barr->task = current;
	struct list_head *head;
	unsigned long linked = 0;
	int color;
	if (worker) {
		head = worker->scheduled.next;
		color = (int)worker->current_color;
	} else {
		unsigned long *bits = (unsigned long *)&target->data.counter;
		head = target->entry.next;
		// The barrier takes over the target's old link bit. With A linked to B1, a second flush
		// gives A, B2, B1: A stays linked, B2 inherits the bit, and the chain still ends at B1.
		linked = work_data(target) & WDATA_LINKED;
		// The barrier shares the target's colour, so a flush of that colour is not complete before
		// the barrier has run.
		color = work_color_of(work_data(target));
		__atomic_fetch_or((int *)bits, (int)WDATA_LINKED, __ATOMIC_ACQ_REL);
	}
	pwq->nr_in_flight[color]++;
	// The inactive bit here means that no max_active slot was taken, which pwq_item_done relies
	// on. A barrier must be able to run even when the limit is reached.
	set_work_pwq(&barr->work, pwq, linked | ((unsigned long)color << 4) | WDATA_INACTIVE);
	list_add_tail(&barr->work.entry, head);
	pwq_get(pwq);
}

// Warns of a wait that could hang when memory is short: a task or item that reclaim depends on
// must not wait for a workqueue without a rescuer, whose items may need a new worker. Workqueues
// flagged legacy are exempt as the waiting side.
static void wq_flush_dep_check(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;
	work_func_t target_func = target_work ? target_work->func : nullptr;
	WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
		  task_pid_nr(current), current->command_name, target_wq->name, target_func);
	struct wq_worker *worker = current_wq_worker();
	WARN_ONCE(worker && worker->current_pwq &&
			  (worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | WQF_LEGACY)) == WQ_MEM_RECLAIM,
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker && worker->current_pwq ? worker->current_pwq->wq->name : "",
		  worker ? worker->current_func : nullptr, target_wq->name, target_func);
}

// False means there is nothing to wait for: the item is neither queued nor running, or has no pool
// on record. Otherwise the barrier is in place and the caller must wait for it.
static bool wq_flush_prepare(struct work_struct *work, struct wq_flush_barrier *barr, bool from_cancel)
{
	unsigned long flags;
	local_irq_save(flags);
	struct worker_pool *pool = get_work_pool(work);
	if (!pool) {
		local_irq_restore(flags);
		return false;
	}
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct wq_worker *worker = nullptr;
	if (pwq) {
		if (pwq->pool != pool)
			goto none;
	} else {
		// Not queued, so look for a worker of its last pool that is still running it.
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto none;
		pwq = worker->current_pwq;
	}
	if (!from_cancel)
		wq_flush_dep_check(pwq->wq, work);
	wq_insert_barrier(pwq, barr, work, worker);
	local_irq_restore(flags);
	return true;
none:
	local_irq_restore(flags);
	return false;
}

// Without kthreadd, a flush runs the queues in the caller instead.
static bool wq_flush_inline(struct work_struct *work)
{
	bool queued = work_pending(work);
	while (work_pending(work) && !list_empty(&work->entry) && workqueue_run_pending())
		;
	return queued;
}

static bool wq_flush_one(struct work_struct *work, bool from_cancel)
{
	if (WARN_ON(!work->func))
		return false;
	if (!wq_started) {
		// No worker would run the barrier before the workers start.
		if (WARN_ON(kthread_creator_task))
			return false;
		return wq_flush_inline(work);
	}
	struct wq_flush_barrier barr;
	// The barrier is on this stack, so once it is queued the function must not return before the
	// completion.
	if (!wq_flush_prepare(work, &barr, from_cancel))
		return false;
	wait_for_completion(&barr.done);
	return true;
}

bool flush_work(struct work_struct *work) { return wq_flush_one(work, false); }

bool flush_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	local_irq_save(flags);
	// A delayed item still waiting for its timer is queued now, so the flush need not wait out the
	// delay. It is still pending, so wq_enqueue can take it directly.
	if (timer_delete_sync(&dwork->timer))
		wq_enqueue(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
	return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
	if (work_pending(&rwork->work)) {
		// Waits for the outstanding RCU callbacks, so that the item has moved from its grace
		// period to the workqueue and the flush can find it.
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

// Walks the pool_workqueues to arm a flush, to advance the colour for new items, or both; -1
// leaves a part out. True means at least one still has items of the flushed colour. The caller
// holds the workqueue's mutex.
static bool wq_flush_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	unsigned long flags;
	if (flush_color >= 0) {
		WARN_ON_ONCE(wq->nr_pwqs_to_flush);
		// Starts at 1 for the walk itself, so that items finishing meanwhile cannot bring the
		// count to zero early. With two busy pool_workqueues it goes to 3, then 2 after the walk,
		// and the second to finish completes the flush.
		__atomic_store_n(&wq->nr_pwqs_to_flush, 1, __ATOMIC_RELEASE);
	}
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		pool_lock(flags);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				__atomic_add_fetch(&wq->nr_pwqs_to_flush, 1, __ATOMIC_ACQ_REL);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		pool_unlock(flags);
	}
	if (flush_color >= 0 && !__atomic_sub_fetch(&wq->nr_pwqs_to_flush, 1, __ATOMIC_ACQ_REL))
		complete(&wq->first_flusher->done);
	return wait;
}

// Waits for the items queued before the call. New items get work_color and flush_color is the
// oldest colour being waited for. With both at 0, the first flusher takes 0 and new items get 1; a
// second caller takes 1 and queues behind it. The first flusher, once woken, moves the colours on
// for the others.
void __flush_workqueue(struct workqueue_struct *wq)
{
	if (!wq_started) {
		if (WARN_ON(kthread_creator_task))
			return;
		while (workqueue_run_pending())
			;
		return;
	}
	struct wq_flusher this_flusher = {LIST_HEAD_INIT(this_flusher.list), -1, {}};
	init_completion(&this_flusher.done);

	mutex_lock(&wq->mutex);
	int next_color = work_next_color(wq->work_color);
	// Advancing the colour is possible only while the next one is not still being flushed. If all
	// are in use, the caller goes on the overflow list without a colour.
	if (next_color != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			// Nothing of that colour is in flight, so the flush is over already, and flush_color
			// catches up with work_color.
			if (!wq_flush_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			wq_flush_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	wq_flush_dep_check(wq, nullptr);
	mutex_unlock(&wq->mutex);

	// The mutex is free during the wait, so more flushers can join and items that need it can
	// finish.
	wait_for_completion(&this_flusher.done);

	// Only the first flusher has duties left. The others were unlinked before they were woken and
	// can go.
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out;
	wq->first_flusher = nullptr;
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
	for (;;) {
		struct wq_flusher *next, *tmp;
		// Flushers that share the finished colour, as those from the overflow list do, are done
		// too. Each is unlinked before completion, because its record is on the stack of the task
		// that wakes.
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);
		// A colour has just come free. All overflowed flushers share it, since one colour step
		// covers everything queued before any of them.
		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			wq_flush_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		// If the next colour has items in flight, its first flusher takes over these duties on
		// waking. If not, that flusher was completed in the walk and the loop goes on with the
		// following colour.
		if (wq_flush_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
out:
	mutex_unlock(&wq->mutex);
}

void __warn_flushing_systemwide_wq(void)
{
	pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
	dump_stack();
}

// Barriers are in neither count, so this asks only about real items.
static bool pwq_busy_items(struct pool_workqueue *pwq)
{
	return pwq->nr_active || !list_empty(&pwq->inactive_works);
}

// Flushes again and again until nothing is left, because items that run may queue follow-up work.
// Meanwhile wq_enqueue turns away other callers. Drains can overlap: the first sets the flag and
// the last one clears it.
void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= WQF_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	__flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		unsigned long flags;
		pool_lock(flags);
		bool drained = !pwq_busy_items(pwq);
		pool_unlock(flags);
		if (drained)
			continue;
		// A drain that does not end is reported at the 10th try and then at each 100th up to the
		// 1000th.
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue",
				flush_cnt);
		// The next flush takes this mutex itself, and the list walk starts over after it.
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~WQF_DRAINING;
	mutex_unlock(&wq->mutex);
}

// -- cancelling ---------------------------------------------------------------

struct wq_cancel_wait {
	struct wait_queue_entry wait;
	struct work_struct *work;
};

static int wq_cancel_wake_fn(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct wq_cancel_wait *cwait = container_of(wait, struct wq_cancel_wait, wait);
	// Returning 0 leaves the waiter asleep and does not use up the single exclusive wake-up, which
	// goes on to a waiter for the right item.
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// Takes the item off its timer or list without waiting for a running call. True if it was pending,
// false if it was idle or another task is cancelling it. The pool number is put back, so a later
// flush can still find a running call.
static bool wq_cancel_nowait(struct work_struct *work, bool is_delayed)
{
	unsigned long flags;
	int ret;
	do
		ret = wq_grab_pending(work, is_delayed, &flags);
	while (ret == -EAGAIN);
	if (ret < 0)
		return false;
	set_work_pool_and_clear_pending(work, get_work_pool_id(work));
	local_irq_restore(flags);
	return ret;
}

// Takes the item back and waits for a running call to end, so that it is neither queued nor
// running on return. The pending bit is held meanwhile, which makes attempts to queue it, even
// from its own function, return false. The result tells whether it was pending.
static bool wq_cancel_sync(struct work_struct *work, bool is_delayed)
{
	unsigned long flags;
	int ret;
	for (;;) {
		ret = wq_grab_pending(work, is_delayed, &flags);
		if (ret >= 0)
			break;
		if (ret == -ENOENT) {
			struct wq_cancel_wait cwait;
			// Exclusive, so each cancel that finishes wakes one waiter, which then tries to take
			// the item itself.
			init_wait_entry(&cwait.wait, WQ_EXCLUSIVE);
			cwait.wait.wake_fn = wq_cancel_wake_fn;
			cwait.work = work;
			prepare_to_wait_exclusive(&wq_cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			// Tested after joining the wait queue: if the other cancel ended just before, its
			// wake-up is past and sleeping would be wrong.
			if (work_data(work) & WDATA_CANCELING)
				schedule();
			finish_wait(&wq_cancel_waitq, &cwait.wait);
		}
	}
	// Canceling tells others to wait instead of retrying, and the pool number lets wq_flush_one
	// find the worker that runs the item.
	set_work_data(work, ((unsigned long)get_work_pool_id(work) << 5) | WDATA_CANCELING | WDATA_PENDING);
	local_irq_restore(flags);
	if (wq_started)
		wq_flush_one(work, true);
	WARN_ON_ONCE(!(work_data(work) & WDATA_PENDING));
	set_work_data(work, WDATA_NO_POOL);
	// The cleared word must be visible before the wait queue is looked at. Otherwise this side
	// could miss a waiter that still saw the old word.
	smp_mb();
	if (waitqueue_active(&wq_cancel_waitq))
		__wake_up(&wq_cancel_waitq, TASK_NORMAL, 1, work);
	return ret;
}

bool cancel_work(struct work_struct *work) { return wq_cancel_nowait(work, false); }
bool cancel_delayed_work(struct delayed_work *dwork) { return wq_cancel_nowait(&dwork->work, true); }
bool cancel_work_sync(struct work_struct *work) { return wq_cancel_sync(work, false); }
bool cancel_delayed_work_sync(struct delayed_work *dwork) { return wq_cancel_sync(&dwork->work, true); }

// -- queries ------------------------------------------------------------------

unsigned int work_busy(struct work_struct *work)
{
	unsigned int ret = 0;
	unsigned long flags;
	if (work_pending(work))
		ret |= 1;
	local_irq_save(flags);
	struct worker_pool *pool = get_work_pool(work);
	if (pool && find_worker_executing_work(pool, work))
		ret |= 2;
	local_irq_restore(flags);
	return ret;
}

struct work_struct *current_work(void)
{
	struct wq_worker *worker = current_wq_worker();
	return worker ? worker->current_work : nullptr;
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	(void)cpu;
	// Items on the inactive list mean that max_active has been reached. Read without the lock, so
	// this is only a hint.
	return !list_empty(&wq->cpu_pwq[0]->inactive_works);
}

struct wq_each_cpu_item {
	struct work_struct work;
};

// There is one CPU, so one item is enough. The memory is freed only after the flush has seen the
// item finish.
int wq_run_on_each_cpu(work_func_t func)
{
	auto *items = (struct wq_each_cpu_item *)kcalloc(1, sizeof(struct wq_each_cpu_item), GFP_KERNEL);
	if (!items)
		return -ENOMEM;
	INIT_WORK(&items[0].work, func);
	queue_work_on(0, system_wq, &items[0].work);
	flush_work(&items[0].work);
	kfree(items);
	return 0;
}

// -- attributes and pools -----------------------------------------------------

struct wq_attrs *wq_attrs_alloc(void)
{
	auto *attrs = (struct wq_attrs *)kzalloc(sizeof(struct wq_attrs), GFP_KERNEL);
	if (!attrs)
		return nullptr;
	// Starts with all possible CPUs and the default scope; zeroed memory gives nice 0, not strict
	// and not ordered.
	cpumask_copy(&attrs->cpumask, cpu_possible_mask);
	attrs->affn_scope = WQ_AFFN_DFL;
	return attrs;
}

void wq_attrs_free(struct wq_attrs *attrs) { kfree(attrs); }

static void wq_attrs_copy(struct wq_attrs *to, const struct wq_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(&to->cpumask, &from->cpumask);
	cpumask_copy(&to->__pod_cpumask, &from->__pod_cpumask);
	to->affn_strict = from->affn_strict;
	to->affn_scope = from->affn_scope;
	to->ordered = from->ordered;
}

// Compares what makes pools interchangeable. The scope and the ordered flag only affect how a
// workqueue picks its pools, so they are left out. One mask word is enough for one CPU.
static bool wq_attrs_equal(const struct wq_attrs *a, const struct wq_attrs *b)
{
	return a->nice == b->nice && a->cpumask.bits[0] == b->cpumask.bits[0] &&
	       a->__pod_cpumask.bits[0] == b->__pod_cpumask.bits[0] && a->affn_strict == b->affn_strict;
}

// Covers the same fields as wq_attrs_equal. A field added to one belongs in the other: equal
// attributes with different hashes would no longer find the shared pool.
static u32 wq_attrs_hash(const struct wq_attrs *attrs)
{
	u32 hash = jhash_1word((u32)attrs->nice, 0);
	hash = jhash_1word((u32)attrs->cpumask.bits[0], hash);
	hash = jhash_1word((u32)attrs->__pod_cpumask.bits[0], hash);
	return jhash_1word(attrs->affn_strict, hash);
}

// Expects zeroed memory and leaves a pool without number, CPU or workers. On failure only the
// attributes are missing, and the caller frees the pool.
static int worker_pool_init(struct worker_pool *pool)
{
	pool->cpu = -1;
	pool->node = -1;
	// Tells unbound_pool_put that there is no IDR entry to remove.
	pool->id = -1;
	pool->flags = POOLF_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &h : pool->busy_hash)
		INIT_HLIST_HEAD(&h);
	timer_setup(&pool->idle_timer, wq_idle_timer_fn, TIMER_DEFERRABLE);
	timer_setup(&pool->mayday_timer, wq_mayday_timer_fn, 0);
	INIT_WORK(&pool->idle_cull_work, wq_idle_cull_fn);
	INIT_LIST_HEAD(&pool->workers);
	INIT_LIST_HEAD(&pool->dying_workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	pool->attrs = wq_attrs_alloc();
	if (!pool->attrs)
		return -ENOMEM;
	// Out of range for a scope on purpose: a pool has none, and wq_pod_cpumask_calc warns if such
	// attributes reach it.
	pool->attrs->affn_scope = WQ_AFFN_NR;
	pool->attrs->ordered = false;
	return 0;
}

// The upper bound of idr_alloc is exclusive, hence the + 1. The number must fit in the data word
// above the five flag bits.
static int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_ids, pool, 0, WQ_POOL_ID_MAX + 1, GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

static void wq_pool_free_rcu(struct callback_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	wq_attrs_free(pool->attrs);
	kfree(pool);
}

// Drops a reference, with wq_config_mutex held; the last one takes the pool apart. The order is:
// hide it from lookup, stop worker creation, retire the workers and wait for them, stop the
// timers, and free after a grace period.
static void unbound_pool_put(struct worker_pool *pool)
{
	if (--pool->refcnt)
		return;
	if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	// Without its number and hash entry the pool can no longer be found. Both are also allowed to
	// be absent, for a pool that failed half-way through get_unbound_pool.
	if (pool->id >= 0)
		idr_remove(&worker_pool_ids, (unsigned long)pool->id);
	hlist_del_init(&pool->hash_node);

	unsigned long flags;
	LIST_HEAD(cull_list);
	for (;;) {
		wait_event(wq_manager_waitq, !(pool->flags & POOLF_MANAGER_ACTIVE));
		mutex_lock(&wq_attach_mutex);
		pool_lock(flags);
		// The wait ended without the lock, so a new manager may have started since. Taking the
		// role here and keeping it stops any worker from managing this pool again.
		if (!(pool->flags & POOLF_MANAGER_ACTIVE)) {
			pool->flags |= POOLF_MANAGER_ACTIVE;
			break;
		}
		pool_unlock(flags);
		mutex_unlock(&wq_attach_mutex);
	}
	while (!list_empty(&pool->idle_list))
		wq_worker_mark_dying(list_first_entry(&pool->idle_list, struct wq_worker, entry), &cull_list);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	pool_unlock(flags);
	wq_workers_reap(&cull_list);
	DECLARE_COMPLETION_ONSTACK(detach);
	// Dying workers still use the pool until they detach, and so does a rescuer. The last one out
	// completes this.
	bool wait = !list_empty(&pool->workers) || !list_empty(&pool->dying_workers);
	if (wait)
		pool->detach_completion = &detach;
	mutex_unlock(&wq_attach_mutex);
	if (wait)
		wait_for_completion(&detach);
	// The timer goes first because it queues the cull work; cancelled in the other order, that
	// work could be queued again.
	timer_delete_sync(&pool->idle_timer);
	cancel_work_sync(&pool->idle_cull_work);
	timer_delete_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, wq_pool_free_rcu);
}

// Returns a pool with these attributes and a reference for the caller, shared if one exists.
// Called under wq_config_mutex, so two callers cannot both create the same pool. Null on failure.
static struct worker_pool *get_unbound_pool(const struct wq_attrs *attrs)
{
	u32 hash = wq_attrs_hash(attrs);
	struct hlist_head *bucket = &unbound_pool_table[(hash * 0x61c88647u) >> (32 - WQ_UNBOUND_HASH_ORDER)];
	struct worker_pool *pool;
	hlist_for_each_entry(pool, bucket, hash_node)
		if (wq_attrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	pool = (struct worker_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	if (worker_pool_init(pool) < 0) {
		kfree(pool->attrs);
		kfree(pool);
		return nullptr;
	}
	wq_attrs_copy(pool->attrs, attrs);
	pool->attrs->affn_scope = WQ_AFFN_NR;
	pool->attrs->ordered = false;
	// Once workers may exist, a new pool gets its first at once. Before that, workqueue_init_boot
	// goes through the table and makes it.
	if (worker_pool_assign_id(pool) < 0 || (wq_started && !wq_worker_spawn(pool))) {
		unbound_pool_put(pool);
		return nullptr;
	}
	hlist_add_head(&pool->hash_node, bucket);
	return pool;
}

static void pwq_release_fn(struct kthread_work *work);

static void pwq_init(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
	// The data word keeps flags and the colour in the pointer's low 8 bits, so a less aligned
	// object would corrupt both.
	BUG_ON((unsigned long)pwq & 0xff);
	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	// The base reference belongs to the slot that will hold it, cpu_pwq or dfl_pwq, and keeps the
	// object alive while no items are queued.
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	kthread_init_work(&pwq->release_work, pwq_release_fn);
}

// Brings the limit in line with the workqueue. A higher one activates waiting items at once,
// followed by a kick since they may need a worker. After a lower one, active items stay and their
// number falls as they finish.
static void pwq_refresh_max_active(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (!(wq->flags & WQF_FREEZABLE) && pwq->max_active == wq->saved_max_active)
		return;
	unsigned long flags;
	pool_lock(flags);
	pwq->max_active = wq->saved_max_active;
	while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
		pwq_activate_first_inactive(pwq);
	wq_pool_kick(pwq->pool);
	pool_unlock(flags);
}

// Makes a pool_workqueue part of its workqueue, with the workqueue's mutex held. It may be called
// twice for one object, which happens when an ordered workqueue uses the same one as slot and
// default.
static void pwq_link(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	// It must start at the workqueue's current colour, because a flush checks that each one moves
	// on by a single step.
	pwq->work_color = wq->work_color;
	pwq_refresh_max_active(pwq);
	list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// The pool reference from get_unbound_pool passes to the new object and is dropped by
// pwq_release_fn; if the allocation fails it is returned here.
static struct pool_workqueue *unbound_pwq_alloc(struct workqueue_struct *wq, const struct wq_attrs *attrs)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		unbound_pool_put(pool);
		return nullptr;
	}
	pwq_init(pwq, wq, pool);
	return pwq;
}

static void wq_free_rcu(struct callback_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
	wq_attrs_free(wq->unbound_attrs);
	kfree(wq);
}

static void pwq_free_rcu(struct callback_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

// The end of a pool_workqueue, in process context because it takes mutexes. The one that empties
// the workqueue's list also frees the workqueue. One that was never linked, as from an abandoned
// plan, does not. Memory goes after a grace period, for readers still walking the lists.
static void pwq_release_fn(struct kthread_work *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;
	if (!list_empty(&pwq->pwqs_node)) {
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		mutex_unlock(&wq->mutex);
	}
	if (wq->flags & WQF_UNBOUND) {
		mutex_lock(&wq_config_mutex);
		unbound_pool_put(pool);
		mutex_unlock(&wq_config_mutex);
	}
	call_rcu(&pwq->rcu, pwq_free_rcu);
	if (is_last)
		call_rcu(&wq->rcu, wq_free_rcu);
}

// Waits until every released pool_workqueue is gone: the reaper's queue
// flushed, or without a reaper the released ones run in the caller.
static void pwq_reaper_flush(void)
{
	if (pwq_reaper) {
		kthread_flush_worker(pwq_reaper);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	while (!list_empty(&pwq_release_list)) {
		struct kthread_work *work = list_first_entry(&pwq_release_list, struct kthread_work, node);
		list_del_init(&work->node);
		// The release function takes mutexes, so interrupts are opened around it. The list is read
		// afresh each time.
		local_irq_restore(flags);
		work->func(work);
		local_irq_save(flags);
	}
	local_irq_restore(flags);
}

// -- applying unbound attributes ----------------------------------------------

struct wq_attrs_apply_plan {
	struct workqueue_struct *wq;
	struct wq_attrs *attrs;
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[1];
};

// Works out which CPUs a pool for this CPU's pod may use. With mask, pod and online all 0x1 the
// result is 0x1. If the pod has no usable online CPU, the whole mask is used.
static void wq_pod_cpumask_calc(struct wq_attrs *attrs, int cpu)
{
	// Every pod map of this machine has one pod holding CPU 0.
	struct cpumask pod;
	cpumask_clear(&pod);
	cpumask_set_cpu((unsigned int)cpu, &pod);
	if (attrs->affn_scope == WQ_AFFN_NR)
		WARN_ON_ONCE(true);
	struct cpumask m;
	m.bits[0] = pod.bits[0] & attrs->cpumask.bits[0] & cpu_online_mask->bits[0];
	if (cpumask_empty(&m)) {
		cpumask_copy(&attrs->__pod_cpumask, &attrs->cpumask);
		return;
	}
	attrs->__pod_cpumask.bits[0] = attrs->cpumask.bits[0] & pod.bits[0];
	if (cpumask_empty(&attrs->__pod_cpumask))
		pr_warn_once("WARNING: workqueue cpumask: online intersect > possible intersect\n");
}

static void wq_attrs_plan_free(struct wq_attrs_apply_plan *plan)
{
	if (!plan)
		return;
	unsigned long flags;
	pool_lock(flags);
	for (auto *&p : plan->pwq_tbl)
		if (p)
			pwq_put(p);
	if (plan->dfl_pwq)
		pwq_put(plan->dfl_pwq);
	pool_unlock(flags);
	wq_attrs_free(plan->attrs);
	kfree(plan);
}

// Does everything that can fail, so that the commit cannot. Gives an error pointer and leaves the
// workqueue as it was if anything cannot be had.
static struct wq_attrs_apply_plan *wq_attrs_plan_prepare(struct workqueue_struct *wq, const struct wq_attrs *attrs,
							  const struct cpumask *unbound_mask)
{
	if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR))
		return (struct wq_attrs_apply_plan *)ERR_PTR(-EINVAL);
	auto *plan = (struct wq_attrs_apply_plan *)kzalloc(sizeof(struct wq_attrs_apply_plan), GFP_KERNEL);
	struct wq_attrs *new_attrs = wq_attrs_alloc();
	if (!plan || !new_attrs) {
		kfree(plan);
		wq_attrs_free(new_attrs);
		return (struct wq_attrs_apply_plan *)ERR_PTR(-ENOMEM);
	}
	wq_attrs_copy(new_attrs, attrs);
	new_attrs->cpumask.bits[0] &= unbound_mask->bits[0];
	// A request that shares no CPU with the allowed mask falls back on the whole allowed mask, so
	// the pool has somewhere to run.
	if (cpumask_empty(&new_attrs->cpumask))
		cpumask_copy(&new_attrs->cpumask, unbound_mask);
	cpumask_copy(&new_attrs->__pod_cpumask, &new_attrs->cpumask);
	plan->attrs = new_attrs;
	plan->dfl_pwq = unbound_pwq_alloc(wq, new_attrs);
	if (!plan->dfl_pwq)
		goto enomem;
	for (unsigned int cpu = 0; cpu < ARRAY_SIZE(plan->pwq_tbl); cpu++) {
		// An ordered workqueue must have a single queue, so the slot shares the default one, with
		// a reference of its own. Otherwise each slot gets one for its pod.
		if (new_attrs->ordered) {
			plan->dfl_pwq->refcnt++;
			plan->pwq_tbl[cpu] = plan->dfl_pwq;
		} else {
			wq_pod_cpumask_calc(new_attrs, (int)cpu);
			plan->pwq_tbl[cpu] = unbound_pwq_alloc(wq, new_attrs);
			if (!plan->pwq_tbl[cpu])
				goto enomem;
		}
	}
	// The attributes to remember are the requested ones, limited only to possible CPUs. The
	// unbound mask is left out, so when it changes later the request is applied to the new mask in
	// full.
	wq_attrs_copy(new_attrs, attrs);
	new_attrs->cpumask.bits[0] &= cpu_possible_mask->bits[0];
	cpumask_copy(&new_attrs->__pod_cpumask, &new_attrs->cpumask);
	plan->wq = wq;
	INIT_LIST_HEAD(&plan->list);
	return plan;
enomem:
	wq_attrs_plan_free(plan);
	return (struct wq_attrs_apply_plan *)ERR_PTR(-ENOMEM);
}

// Returns the old entry for the caller to put. The new one is linked, with colour and limit set,
// before wq_enqueue can pick it up from the slot.
static struct pool_workqueue *install_unbound_pwq(struct workqueue_struct *wq, int cpu, struct pool_workqueue *pwq)
{
	pwq_link(pwq);
	struct pool_workqueue *old = wq->cpu_pwq[cpu];
	wq->cpu_pwq[cpu] = pwq;
	return old;
}

// Swaps the new set in under the workqueue's mutex. Items already queued on the old set finish
// there, since each holds a reference to its own.
static void wq_attrs_plan_commit(struct wq_attrs_apply_plan *plan)
{
	struct workqueue_struct *wq = plan->wq;
	mutex_lock(&wq->mutex);
	wq_attrs_copy(wq->unbound_attrs, plan->attrs);
	for (unsigned int cpu = 0; cpu < ARRAY_SIZE(plan->pwq_tbl); cpu++)
		plan->pwq_tbl[cpu] = install_unbound_pwq(wq, (int)cpu, plan->pwq_tbl[cpu]);
	pwq_link(plan->dfl_pwq);
	struct pool_workqueue *old = wq->dfl_pwq;
	wq->dfl_pwq = plan->dfl_pwq;
	plan->dfl_pwq = old;
	mutex_unlock(&wq->mutex);
}

// Changes an unbound workqueue's attributes; the callers hold wq_config_mutex. Changing them after
// creation means old and new queues are in use for a while, which breaks ordering: an explicitly
// ordered workqueue refuses, and one ordered by implication loses the flag.
int wq_attrs_apply(struct workqueue_struct *wq, const struct wq_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQF_UNBOUND)))
		return -EINVAL;
	if (!list_empty(&wq->pwqs)) {
		if (WARN_ON(wq->flags & WQF_ORDERED_EXPLICIT))
			return -EINVAL;
		wq->flags &= ~WQF_ORDERED;
	}
	struct wq_attrs_apply_plan *plan = wq_attrs_plan_prepare(wq, attrs, &unbound_cpus_mask);
	if (IS_ERR(plan))
		return (int)PTR_ERR(plan);
	wq_attrs_plan_commit(plan);
	wq_attrs_plan_free(plan);
	return 0;
}

// Recomputes one CPU's pool from the remembered attributes and replaces it only if the result
// differs. Ordered workqueues are left alone because they must keep their single queue. The caller
// holds wq_config_mutex.
void wq_pod_refresh(struct workqueue_struct *wq, int cpu)
{
	if (!(wq->flags & WQF_UNBOUND) || wq->unbound_attrs->ordered)
		return;
	struct wq_attrs *target = wq_attrs_alloc();
	if (!target)
		return;
	wq_attrs_copy(target, wq->unbound_attrs);
	target->cpumask.bits[0] &= unbound_cpus_mask.bits[0];
	if (cpumask_empty(&target->cpumask))
		cpumask_copy(&target->cpumask, &unbound_cpus_mask);
	wq_pod_cpumask_calc(target, cpu);
	struct pool_workqueue *old = wq->cpu_pwq[cpu];
	if (wq_attrs_equal(target, old->pool->attrs)) {
		wq_attrs_free(target);
		return;
	}
	struct pool_workqueue *pwq = unbound_pwq_alloc(wq, target);
	if (!pwq) {
		pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
		unsigned long flags;
		pool_lock(flags);
		// Without memory the default pool_workqueue stands in for the slot. It needs its own
		// reference, because the slot's entry is put separately later.
		pwq_get(wq->dfl_pwq);
		pool_unlock(flags);
		pwq = wq->dfl_pwq;
	}
	mutex_lock(&wq->mutex);
	old = install_unbound_pwq(wq, cpu, pwq);
	mutex_unlock(&wq->mutex);
	unsigned long flags;
	pool_lock(flags);
	pwq_put(old);
	pool_unlock(flags);
	wq_attrs_free(target);
}

// All or nothing: plans are made for each affected workqueue first and committed only if none
// failed. A mask without a possible CPU gives -EINVAL, and an unchanged one is a quick success.
int wq_unbound_cpus_set(const struct cpumask *mask)
{
	struct cpumask m;
	m.bits[0] = mask->bits[0] & cpu_possible_mask->bits[0];
	if (cpumask_empty(&m))
		return -EINVAL;
	mutex_lock(&wq_config_mutex);
	if (m.bits[0] == unbound_cpus_mask.bits[0]) {
		mutex_unlock(&wq_config_mutex);
		return 0;
	}
	LIST_HEAD(plans);
	int ret = 0;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQF_UNBOUND))
			continue;
		if (!list_empty(&wq->pwqs)) {
			// Its attributes may not change after creation, so it stays on the CPUs it has.
			if (wq->flags & WQF_ORDERED_EXPLICIT)
				continue;
			wq->flags &= ~WQF_ORDERED;
		}
		struct wq_attrs_apply_plan *plan = wq_attrs_plan_prepare(wq, wq->unbound_attrs, &m);
		if (IS_ERR(plan)) {
			ret = (int)PTR_ERR(plan);
			break;
		}
		list_add_tail(&plan->list, &plans);
	}
	struct wq_attrs_apply_plan *plan, *n;
	list_for_each_entry_safe(plan, n, &plans, list) {
		// On an error the plans made so far are only freed, which drops their new pool_workqueues.
		if (!ret)
			wq_attrs_plan_commit(plan);
		list_del(&plan->list);
		wq_attrs_plan_free(plan);
	}
	if (!ret)
		cpumask_copy(&unbound_cpus_mask, &m);
	mutex_unlock(&wq_config_mutex);
	return ret;
}

// -- creating and destroying workqueues ---------------------------------------

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	(void)flags;
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
	return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

// Connects a new workqueue to its pools: a fixed CPU pool for a bound one, attribute-based pools
// for an unbound one.
static int wq_pwqs_alloc(struct workqueue_struct *wq)
{
	if (!(wq->flags & WQF_UNBOUND)) {
		struct worker_pool *pool = &cpu_pools[(wq->flags & WQF_HIGHPRI) ? 1 : 0];
		auto *pwq = (struct pool_workqueue *)kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node);
		if (!pwq)
			return -ENOMEM;
		pwq_init(pwq, wq, pool);
		mutex_lock(&wq->mutex);
		pwq_link(pwq);
		wq->cpu_pwq[0] = pwq;
		mutex_unlock(&wq->mutex);
		return 0;
	}
	int highpri = (wq->flags & WQF_HIGHPRI) ? 1 : 0;
	int ret;
	mutex_lock(&wq_config_mutex);
	if (wq->flags & WQF_ORDERED) {
		ret = wq_attrs_apply(wq, ordered_wq_attrs[highpri]);
		// With a single queue, the first and last list entries are both the default one. Any
		// second entry would let items run out of order.
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = wq_attrs_apply(wq, unbound_std_attrs[highpri]);
	}
	mutex_unlock(&wq_config_mutex);
	return ret;
}

static void wq_free_now(struct workqueue_struct *wq)
{
	wq_attrs_free(wq->unbound_attrs);
	wq->unbound_attrs = nullptr;
	// A system workqueue's record is static; failing to set one up is fatal.
	if (wq < wq_system_records || wq >= wq_system_records + ARRAY_SIZE(wq_system_records))
		kfree(wq);
}

static struct workqueue_struct *wq_setup(struct workqueue_struct *wq, unsigned int flags, int max_active,
					  const char *fmt, va_list args);

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	auto *wq = (struct workqueue_struct *)kzalloc(sizeof(struct workqueue_struct), GFP_KERNEL);
	if (!wq)
		return nullptr;
	// The rest is set up in wq_setup, which leaves early_items alone because a system workqueue's
	// static record may have used the list already.
	INIT_LIST_HEAD(&wq->early_items);
	va_list args;
	va_start(args, max_active);
	wq = wq_setup(wq, flags, max_active, fmt, args);
	va_end(args);
	return wq;
}

// Sets up a zeroed record; frees it and returns null on failure.
static struct workqueue_struct *wq_setup(struct workqueue_struct *wq, unsigned int flags, int max_active,
					  const char *fmt, va_list args)
{
	// Both adjustments come before the attributes are allocated, since each can turn on behaviour
	// of an unbound workqueue. One active item at a time on an unbound workqueue implies running
	// in order.
	if ((flags & WQF_UNBOUND) && max_active == 1)
		flags |= WQF_ORDERED;
	if ((flags & WQF_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQF_UNBOUND;
	if (flags & WQF_UNBOUND) {
		wq->unbound_attrs = wq_attrs_alloc();
		if (!wq->unbound_attrs) {
			wq_free_now(wq);
			return nullptr;
		}
	}
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	max_active = max_active ? wq_clamp_max_active(max_active, flags, wq->name) : WQ_DFL_ACTIVE;
	wq->flags = flags;
	// Nonzero from here on, which is how wq_enqueue knows a record that is set up from one still
	// collecting early items.
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (wq_pwqs_alloc(wq) < 0) {
		pwq_reaper_flush();
		if (wq->cpu_pwq[0] && !(wq->flags & WQF_UNBOUND))
			kmem_cache_free(pwq_cache, wq->cpu_pwq[0]);
		// A released last pool_workqueue frees the record itself.
		if (list_empty(&wq->pwqs) && !wq->dfl_pwq)
			wq_free_now(wq);
		return nullptr;
	}
	// Before the workers start, the rescuer is left to workqueue_init_boot. On failure
	// destroy_workqueue undoes everything, including the pool_workqueues made above.
	if ((wq_started && wq_rescuer_create(wq) < 0) || ((wq->flags & WQF_SYSFS) && wq_sysfs_add(wq) < 0)) {
		destroy_workqueue(wq);
		return nullptr;
	}
	mutex_lock(&wq_config_mutex);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq)
		pwq_refresh_max_active(pwq);
	mutex_unlock(&wq->mutex);
	// Published last, so that a walk over all workqueues meets only complete ones.
	list_add_tail_rcu(&wq->list, &workqueues);
	mutex_unlock(&wq_config_mutex);
	return wq;
}

// Stricter than pwq_busy_items: barriers show up in the colour counts and stray users in the
// reference count. The default one may have more than its base reference, as an ordered workqueue
// shares it with the CPU slot.
static bool pwq_busy(struct pool_workqueue *pwq)
{
	for (int i = 0; i < WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	return pwq_busy_items(pwq);
}

static void pwq_show(struct pool_workqueue *pwq);

// Takes a workqueue down in steps: no new work, drain, stop the rescuer, check that it is idle,
// unlist, drop the base references. The memory is freed later by the release of its last
// pool_workqueue. If one is still busy, it is reported and the workqueue stays in place.
void destroy_workqueue(struct workqueue_struct *wq)
{
	if (!wq)
		return;
	// Its sysfs files call into it: they go first.
	wq_sysfs_unregister(wq);
	mutex_lock(&wq->mutex);
	wq->flags |= WQF_DESTROYING;
	mutex_unlock(&wq->mutex);
	drain_workqueue(wq);

	unsigned long flags;
	if (wq->rescuer) {
		struct wq_worker *rescuer = wq->rescuer;
		local_irq_save(flags);
		// Cleared with interrupts masked, so that the mayday timer finds either a live rescuer or
		// none. The thread is then stopped and freed.
		wq->rescuer = nullptr;
		local_irq_restore(flags);
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}
	mutex_lock(&wq_config_mutex);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		pool_lock(flags);
		bool busy = pwq_busy(pwq);
		if (busy) {
			WARN_ON(true);
			pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
			pwq_show(pwq);
		}
		pool_unlock(flags);
		if (busy) {
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_config_mutex);
			workqueue_show_one(wq);
			return;
		}
	}
	if (!list_empty(&wq->list))
		list_del_rcu(&wq->list);
	mutex_unlock(&wq->mutex);
	mutex_unlock(&wq_config_mutex);

	// Both slots are dropped in one stretch with interrupts masked. The release, which may free
	// the workqueue, therefore cannot run between the two and make dfl_pwq unreadable.
	pool_lock(flags);
	if (wq->cpu_pwq[0]) {
		pwq = wq->cpu_pwq[0];
		wq->cpu_pwq[0] = nullptr;
		pwq_put(pwq);
	}
	if (wq->dfl_pwq) {
		pwq = wq->dfl_pwq;
		wq->dfl_pwq = nullptr;
		pwq_put(pwq);
	}
	pool_unlock(flags);
	if (!pwq_reaper)
		pwq_reaper_flush();
}

// Applies at once to all its pool_workqueues. An explicitly ordered workqueue refuses, because a
// limit above 1 would break its order; one ordered by implication gives that up.
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & WQF_ORDERED_EXPLICIT))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_lock(&wq->mutex);
	wq->flags &= ~WQF_ORDERED;
	wq->saved_max_active = max_active;
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq)
		pwq_refresh_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

// -- start-up -------------------------------------------------------------------

static void unbound_cpus_restrict(const struct cpumask *mask, const char *name)
{
	// A restriction that would leave no CPU is ignored with a warning, so the mask does not become
	// empty.
	if (!(unbound_cpus_mask.bits[0] & mask->bits[0])) {
		pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n", 1,
			unbound_cpus_mask.bits, name, 1, mask->bits);
		return;
	}
	unbound_cpus_mask.bits[0] &= mask->bits[0];
}

struct wq_system_desc {
	struct workqueue_struct **wq;
	const char *name;
	unsigned int flags;
	int max_active;
};

// A max_active of 0 means the default. The pointers lead to the static records, so callers that
// queued before set-up and those after use the same workqueue.
static const struct wq_system_desc wq_system_table[] = {
	{&system_wq, "events", 0, 0},
	{&system_highpri_wq, "events_highpri", WQF_HIGHPRI, 0},
	{&system_long_wq, "events_long", 0, 0},
	{&system_unbound_wq, "events_unbound", WQF_UNBOUND, WQ_MAX_ACTIVE},
	{&system_freezable_wq, "events_freezable", WQF_FREEZABLE, 0},
	{&system_power_efficient_wq, "events_power_efficient", WQF_POWER_EFFICIENT, 0},
	{&system_freezable_power_efficient_wq, "events_freezable_power_efficient", WQF_FREEZABLE | WQF_POWER_EFFICIENT, 0},
};

// Sets up a static record in place. Items queued earlier are put aside first and then enqueued in
// their old order. They still hold their pending bits, so wq_enqueue takes them without a new
// claim.
static struct workqueue_struct *wq_system_create(struct workqueue_struct *wq, unsigned int flags, int max_active,
						  const char *fmt, ...)
{
	LIST_HEAD(early);
	list_splice_init(&wq->early_items, &early);
	va_list args;
	va_start(args, fmt);
	struct workqueue_struct *ret = wq_setup(wq, flags, max_active, fmt, args);
	va_end(args);
	if (!ret)
		return nullptr;
	unsigned long irqflags;
	local_irq_save(irqflags);
	while (!list_empty(&early)) {
		struct work_struct *work = list_first_entry(&early, struct work_struct, entry);
		list_del_init(&work->entry);
		wq_enqueue(WORK_CPU_UNBOUND, wq, work);
	}
	local_irq_restore(irqflags);
	return wq;
}

// First stage: pools, attributes and system workqueues exist afterwards, but no threads. Items can
// be queued from here and wait on the worklists until workqueue_init_boot makes workers.
void workqueue_init_early_boot(void)
{
	cpumask_copy(&unbound_cpus_mask, cpu_possible_mask);
	// No housekeeping restrictions on this machine: only the command line's.
	if (!cpumask_empty(&wq_cmdline_cpumask))
		unbound_cpus_restrict(&wq_cmdline_cpumask, "workqueue.unbound_cpus");
	// The alignment of 256 is what frees the low 8 bits of the pointer for the data word.
	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), 256, SLAB_PANIC, nullptr);
	for (int i = 0; i < 2; i++) {
		struct worker_pool *pool = &cpu_pools[i];
		if (worker_pool_init(pool))
			panic("workqueue: cannot set up the worker pools\n");
		pool->cpu = 0;
		cpumask_clear(&pool->attrs->cpumask);
		cpumask_set_cpu(0, &pool->attrs->cpumask);
		cpumask_copy(&pool->attrs->__pod_cpumask, &pool->attrs->cpumask);
		pool->attrs->nice = i ? -20 : 0;
		pool->attrs->affn_strict = true;
		pool->node = 0;
		mutex_lock(&wq_config_mutex);
		if (worker_pool_assign_id(pool))
			panic("workqueue: cannot number the worker pools\n");
		mutex_unlock(&wq_config_mutex);
	}
	// Needed before the table below is worked through, as the unbound system workqueues take their
	// attributes from here.
	for (int i = 0; i < 2; i++) {
		unbound_std_attrs[i] = wq_attrs_alloc();
		ordered_wq_attrs[i] = wq_attrs_alloc();
		if (!unbound_std_attrs[i] || !ordered_wq_attrs[i])
			panic("workqueue: cannot allocate the unbound attributes\n");
		unbound_std_attrs[i]->nice = ordered_wq_attrs[i]->nice = i ? -20 : 0;
		ordered_wq_attrs[i]->ordered = true;
	}
	for (const auto &d : wq_system_table)
		if (!wq_system_create(*d.wq, d.flags, d.max_active, "%s", d.name))
			panic("workqueue: cannot create %s\n", d.name);
}

void workqueue_init_boot(void)
{
	// Without kthreadd (host tests that start none) no worker can be made:
	// the caller goes on running queued items at its waits and flushes.
	if (!kthread_creator_task)
		return;
	pwq_reaper = kthread_create_worker(0, "pool_workqueue_release");
	if (IS_ERR(pwq_reaper))
		panic("workqueue: failed to create the pool_workqueue release thread\n");
	// What was released before goes to the reaper too.
	unsigned long flags;
	// Interrupts are masked so that no other release is added while the list is handed over. From
	// now on pwq_put finds the reaper and no longer uses this list.
	local_irq_save(flags);
	while (!list_empty(&pwq_release_list)) {
		struct kthread_work *work = list_first_entry(&pwq_release_list, struct kthread_work, node);
		list_del_init(&work->node);
		kthread_queue_work(pwq_reaper, work);
	}
	local_irq_restore(flags);

	// A value from the command line is kept. Otherwise slower machines get a longer threshold:
	// loops_per_jiffy of 5,000,000 gives bogo 1000 and 40000 microseconds. From bogo 4000 up it
	// stays at 10000, and the upper limit is one second.
	if (cpu_intensive_threshold_us == ~0UL) {
		unsigned long bogo = max(loops_per_jiffy / 500000 * 100, 1UL);
		cpu_intensive_threshold_us = 10000;
		if (bogo < 4000)
			cpu_intensive_threshold_us = min(40000000UL / bogo, 1000000UL);
	}

	mutex_lock(&wq_config_mutex);
	cpu_pools[0].node = cpu_pools[1].node = 0;
	struct workqueue_struct *wq;
	// Workqueues made before threads could be created get their rescuers now.
	list_for_each_entry(wq, &workqueues, list)
		WARN(wq_rescuer_create(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	mutex_unlock(&wq_config_mutex);

	for (auto &pool : cpu_pools) {
		// Cleared before the first worker is made, because wq_worker_attach reads the flag to
		// decide whether the worker is tied to the CPU.
		pool.flags &= ~POOLF_DISASSOCIATED;
		if (!wq_worker_spawn(&pool))
			panic("workqueue: cannot create the first worker of a CPU pool\n");
	}
	for (auto &bucket : unbound_pool_table) {
		struct worker_pool *pool;
		hlist_for_each_entry(pool, &bucket, hash_node)
			if (!wq_worker_spawn(pool))
				panic("workqueue: cannot create the first worker of an unbound pool\n");
	}
	// Set last, when each pool has a worker. From now on flushes wait for barriers, which need a
	// worker to run them.
	wq_started = true;
}

void workqueue_topology_boot(void)
{
	// The cpu, smt, cache and numa maps all have one pod holding CPU 0.
	mutex_lock(&wq_config_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		wq_pod_refresh(wq, 0);
	mutex_unlock(&wq_config_mutex);
}

// An unreadable list leaves the mask empty, which workqueue_init_early_boot takes as no
// restriction.
static int wq_unbound_cpus_switch(char *str)
{
	if (bitmap_parselist(str, wq_cmdline_cpumask.bits, 1) < 0) {
		cpumask_clear(&wq_cmdline_cpumask);
		pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
	}
	return 1;
}
boot_switch(workqueue_unbound_cpus, wq_unbound_cpus_switch);

// -- parameters ---------------------------------------------------------------

// Whether name, ignoring case, starts val: what follows (a newline) is ignored.
static bool wq_name_prefix(const char *val, const char *name)
{
	// An input shorter than the name ends the comparison at its terminating zero, which matches no
	// letter, so nothing is read past it.
	for (; *name; name++, val++)
		if (tolower(*val) != *name)
			return false;
	return true;
}

// The first matching name wins and its index is the scope: "cache" followed by a newline gives 3.
// Unknown text gives -EINVAL.
int wq_affinity_scope_parse(const char *val)
{
	for (int i = 0; i < WQ_AFFN_NR; i++)
		if (wq_name_prefix(val, wq_affn_names[i]))
			return i;
	return -EINVAL;
}

// "default" is refused, since the default scope cannot refer to itself. Each workqueue is then
// refreshed under the mutex.
static int wq_affn_dfl_set(const char *val, const struct kernel_param *kp)
{
	(void)kp;
	int affn = wq_affinity_scope_parse(val);
	if (affn < 0)
		return affn;
	if (affn == WQ_AFFN_DFL)
		return -EINVAL;
	mutex_lock(&wq_config_mutex);
	wq_affn_dfl = affn;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		wq_pod_refresh(wq, 0);
	mutex_unlock(&wq_config_mutex);
	return 0;
}

static int wq_affn_dfl_get(char *buffer, const struct kernel_param *kp)
{
	(void)kp;
	return scnprintf(buffer, 4096, "%s\n", wq_affn_names[wq_affn_dfl]);
}

static const struct kernel_param_ops wq_affn_dfl_ops = {0, wq_affn_dfl_set, wq_affn_dfl_get, nullptr};

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."
__param_record(MODULE_PARAM_PREFIX, default_affinity_scope, &wq_affn_dfl_ops, 0644, -1, 0, arg, &wq_affn_dfl);
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(cpu_intensive_thresh_us, cpu_intensive_threshold_us, ulong, 0644);

// -- sysfs files ----------------------------------------------------------------


ssize_t wq_unbound_cpumask_show(char *buf)
{
	mutex_lock(&wq_config_mutex);
	int n = sysfs_emit(buf, "%*pb\n", 1, unbound_cpus_mask.bits);
	mutex_unlock(&wq_config_mutex);
	return n;
}

// Returns the full count on success, which tells the writer that all of its input was used.
// Parsing errors and those from wq_unbound_cpus_set are passed on.
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
	struct cpumask m = {};
	int ret = bitmap_parse(buf, (unsigned int)count, m.bits, 1);
	if (!ret)
		ret = wq_unbound_cpus_set(&m);
	return ret ? ret : (ssize_t)count;
}

ssize_t wq_per_cpu_show(struct workqueue_struct *wq, char *buf)
{
	return sysfs_emit(buf, "%d\n", !(wq->flags & WQF_UNBOUND));
}

ssize_t wq_max_active_show(struct workqueue_struct *wq, char *buf)
{
	return sysfs_emit(buf, "%d\n", wq->saved_max_active);
}

// Zero and negative numbers are refused here; values above the maximum are clamped with a warning
// by the function called.
ssize_t wq_max_active_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int val;
	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(wq, val);
	return (ssize_t)count;
}

// The mutex keeps wq_attrs_plan_commit from changing the attributes during the read.
ssize_t wq_nice_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	int n = sysfs_emit(buf, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq->mutex);
	return n;
}

// Applies a copy of the unbound attributes with one field changed.
static ssize_t wq_attr_store(struct workqueue_struct *wq, size_t count, int (*change)(struct wq_attrs *, const void *),
			     const void *arg)
{
	// Held from the copy to the apply, so two writers of different fields cannot overwrite each
	// other's change. change gets a private copy, so a rejected value leaves the workqueue as it
	// was.
	mutex_lock(&wq_config_mutex);
	struct wq_attrs *attrs = wq_attrs_alloc();
	int ret = -ENOMEM;
	if (attrs) {
		wq_attrs_copy(attrs, wq->unbound_attrs);
		ret = change(attrs, arg);
		if (!ret)
			ret = wq_attrs_apply(wq, attrs);
	}
	mutex_unlock(&wq_config_mutex);
	wq_attrs_free(attrs);
	return ret ? ret : (ssize_t)count;
}

static int wq_change_nice(struct wq_attrs *attrs, const void *arg)
{
	int v;
	if (sscanf((const char *)arg, "%d", &v) != 1 || v < -20 || v > 19)
		return -EINVAL;
	attrs->nice = v;
	return 0;
}

ssize_t wq_nice_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_attr_store(wq, count, wq_change_nice, buf);
}

ssize_t wq_cpumask_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	int n = sysfs_emit(buf, "%*pb\n", 1, wq->unbound_attrs->cpumask.bits);
	mutex_unlock(&wq->mutex);
	return n;
}

// Carries text and length through the single pointer argument of wq_attr_store, because the mask
// parser needs the length as well.
struct wq_text {
	const char *buf;
	size_t count;
};

static int wq_change_cpumask(struct wq_attrs *attrs, const void *arg)
{
	auto *t = (const struct wq_text *)arg;
	return bitmap_parse(t->buf, (unsigned int)t->count, attrs->cpumask.bits, 1);
}

ssize_t wq_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	struct wq_text t = {buf, count};
	return wq_attr_store(wq, count, wq_change_cpumask, &t);
}

ssize_t wq_affn_scope_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	int scope = wq->unbound_attrs->affn_scope;
	// For the default scope the one it currently stands for is added in brackets, as in "default
	// (cache)".
	int n = scope == WQ_AFFN_DFL ? sysfs_emit(buf, "%s (%s)\n", wq_affn_names[WQ_AFFN_DFL], wq_affn_names[wq_affn_dfl])
				     : sysfs_emit(buf, "%s\n", wq_affn_names[scope]);
	mutex_unlock(&wq->mutex);
	return n;
}

static int wq_change_scope(struct wq_attrs *attrs, const void *arg)
{
	int affn = wq_affinity_scope_parse((const char *)arg);
	if (affn < 0)
		return affn;
	attrs->affn_scope = affn;
	return 0;
}

ssize_t wq_affn_scope_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_attr_store(wq, count, wq_change_scope, buf);
}

ssize_t wq_affinity_strict_show(struct workqueue_struct *wq, char *buf)
{
	return sysfs_emit(buf, "%d\n", wq->unbound_attrs->affn_strict);
}

static int wq_change_strict(struct wq_attrs *attrs, const void *arg)
{
	int v;
	if (sscanf((const char *)arg, "%d", &v) != 1)
		return -EINVAL;
	attrs->affn_strict = v != 0;
	return 0;
}

ssize_t wq_affinity_strict_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_attr_store(wq, count, wq_change_strict, buf);
}

// The "workqueue" bus: one device per workqueue made with WQF_SYSFS, and
// the unbound CPU mask at its root.
struct wq_sysfs_device {
	struct workqueue_struct *wq;
	struct device dev;
};

// Goes from the embedded device to its wrapper and from there to the workqueue, so the files need
// no lookup.
static struct workqueue_struct *dev_to_wq(struct device *dev)
{
	return container_of(dev, struct wq_sysfs_device, dev)->wq;
}

// Generates the device-file functions around those that take a workqueue, so that the latter know
// nothing of devices.
#define WQ_DEV_SHOW(file, fn)                                                                  \
	static ssize_t file##_show(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                        \
		return fn##_show(dev_to_wq(dev), buf);                                           \
	}
#define WQ_DEV_STORE(file, fn)                                                                         \
	static ssize_t file##_store(struct device *dev, struct device_attribute *attr, const char *buf, \
				    size_t count)                                                      \
	{                                                                                              \
		return fn##_store(dev_to_wq(dev), buf, count);                                         \
	}
WQ_DEV_SHOW(per_cpu, wq_per_cpu)
WQ_DEV_SHOW(max_active, wq_max_active)
WQ_DEV_STORE(max_active, wq_max_active)
WQ_DEV_SHOW(nice, wq_nice)
WQ_DEV_STORE(nice, wq_nice)
WQ_DEV_SHOW(cpumask, wq_cpumask)
WQ_DEV_STORE(cpumask, wq_cpumask)
WQ_DEV_SHOW(affinity_scope, wq_affn_scope)
WQ_DEV_STORE(affinity_scope, wq_affn_scope)
WQ_DEV_SHOW(affinity_strict, wq_affinity_strict)
WQ_DEV_STORE(affinity_strict, wq_affinity_strict)

static struct device_attribute wq_dev_attrs[] = {
	__ATTR_RO(per_cpu),
	__ATTR_RW(max_active),
};
static struct attribute *wq_dev_attr_list[] = {&wq_dev_attrs[0].attr, &wq_dev_attrs[1].attr, nullptr};
static const struct attribute_group wq_dev_group = {.attrs = wq_dev_attr_list};
static const struct attribute_group *wq_dev_groups[] = {&wq_dev_group, nullptr};

// Only unbound workqueues have these.
static const struct device_attribute wq_unbound_dev_attrs[] = {
	__ATTR_RW(nice),
	__ATTR_RW(cpumask),
	__ATTR_RW(affinity_scope),
	__ATTR_RW(affinity_strict),
};

static ssize_t bus_cpumask_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return wq_unbound_cpumask_show(buf);
}

static ssize_t bus_cpumask_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	return wq_unbound_cpumask_store(buf, count);
}

static struct device_attribute wq_bus_cpumask_attr = __ATTR(cpumask, 0644, bus_cpumask_show, bus_cpumask_store);
static struct attribute *wq_bus_attr_list[] = {&wq_bus_cpumask_attr.attr, nullptr};
static const struct attribute_group wq_bus_group = {.attrs = wq_bus_attr_list};
static const struct attribute_group *wq_bus_groups[] = {&wq_bus_group, nullptr};

static const struct bus_type wq_subsys = {
	.name = "workqueue",
	.dev_groups = wq_dev_groups,
};
// Set once the bus is there. wq_sysfs_add checks it, as workqueues can be made earlier.
static bool wq_subsys_registered;

int __init wq_sysfs_bus_init(void)
{
	int err = subsys_virtual_register(&wq_subsys, wq_bus_groups);
	wq_subsys_registered = !err;
	return err;
}
core_initcall(wq_sysfs_bus_init);

// Called when the last reference to the device is gone. An open file can hold one past
// unregistering, so the wrapper is freed here and not there.
static void wq_sysfs_release(struct device *dev)
{
	kfree(container_of(dev, struct wq_sysfs_device, dev));
}

// Makes the workqueue's device and its files. Returns 0 when it is registered or there is no bus
// yet. On failure wq_dev is null again, so the destroy_workqueue that follows does not unregister
// a second time.
int wq_sysfs_add(struct workqueue_struct *wq)
{
	// An explicitly ordered workqueue's max_active and attributes must not change.
	if (WARN_ON(wq->flags & WQF_ORDERED_EXPLICIT))
		return -EINVAL;
	// Workqueues made before the bus have nowhere to appear; that is no failure.
	if (!wq_subsys_registered)
		return 0;
	struct wq_sysfs_device *wq_dev = (struct wq_sysfs_device *)kzalloc(sizeof(*wq_dev), GFP_KERNEL);
	if (!wq_dev)
		return -ENOMEM;
	wq->wq_dev = wq_dev;
	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.release = wq_sysfs_release;
	dev_set_name(&wq_dev->dev, "%s", wq->name);
	device_initialize(&wq_dev->dev);
	// The "add" event waits until the unbound files exist.
	wq_dev->dev.kobj.uevent_suppress = 1;
	int err = device_add(&wq_dev->dev);
	if (err) {
		// Once initialised, the device is reference-counted, so it is given up with put_device and
		// freed by its release function rather than directly.
		put_device(&wq_dev->dev);
		wq->wq_dev = nullptr;
		return err;
	}
	if (wq->flags & WQF_UNBOUND) {
		for (const struct device_attribute &attr : wq_unbound_dev_attrs) {
			err = device_create_file(&wq_dev->dev, &attr);
			if (err) {
				device_unregister(&wq_dev->dev);
				wq->wq_dev = nullptr;
				return err;
			}
		}
	}
	// Now that the files are complete, the held-back event is allowed and sent.
	wq_dev->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	return 0;
}

void wq_sysfs_unregister(struct workqueue_struct *wq)
{
	struct wq_sysfs_device *wq_dev = wq->wq_dev;

	if (!wq_dev)
		return;
	wq->wq_dev = nullptr;
	device_unregister(&wq_dev->dev);
}

// -- worker names and diagnostics ---------------------------------------------

void set_worker_desc(const char *fmt, ...)
{
	struct wq_worker *worker = current_wq_worker();
	if (!worker || !worker->task)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
}

bool wq_current_is_rescuer(void)
{
	struct wq_worker *worker = current_wq_worker();
	return worker && worker->rescue_wq;
}

// Writes the task's name and, for a worker, its description: '+' while it runs an item and '-'
// otherwise, as in "kworker/0:1+events". Anything too long is cut to size.
void workqueue_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	if (!size)
		return;
	strscpy(buf, task->command_name, min(size, (size_t)16));
	size_t off = strlen(buf);
	if (!(task->flags & TASKF_WQ_WORKER))
		return;
	// Keeps the worker from detaching, and so from being freed, while its fields are read. A
	// worker with no pool is skipped.
	mutex_lock(&wq_attach_mutex);
	auto *worker = (struct wq_worker *)kthread_data(task);
	if (worker && worker->pool && worker->desc[0]) {
		unsigned long flags;
		pool_lock(flags);
		scnprintf(buf + off, size - off, "%c%s", worker->current_work ? '+' : '-', worker->desc);
		pool_unlock(flags);
	}
	mutex_unlock(&wq_attach_mutex);
}

// For crash and stack dumps, so it takes no lock and copies the names into local buffers first.
// The description is printed only if it differs from the workqueue's name.
void workqueue_print_worker_info(const char *log_lvl, struct task_struct *task)
{
	if (!(task->flags & TASKF_WQ_WORKER))
		return;
	auto *worker = (struct wq_worker *)kthread_data_probe(task);
	if (!worker)
		return;
	work_func_t fn = worker->current_func;
	struct pool_workqueue *pwq = worker->current_pwq;
	char name[24] = {}, desc[32] = {};
	if (pwq && pwq->wq)
		strscpy(name, pwq->wq->name, sizeof(name));
	strscpy(desc, worker->desc, sizeof(desc));
	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %ps", log_lvl, name, fn);
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}

// Collects consecutive items of one function into one entry of a dump line.
struct wq_show_run {
	work_func_t func;
	long count;
	bool comma;
};

// One item prints as its function alone and several as a count: three items of one function give
// "3*" before its name. An empty run prints nothing.
static void wq_show_run_emit(struct wq_show_run *run)
{
	if (!run->count)
		return;
	if (run->count == 1)
		pr_cont("%s %ps", run->comma ? "," : "", run->func);
	else
		pr_cont("%s %ld*%ps", run->comma ? "," : "", run->count, run->func);
	run->count = 0;
}

// Adds the item to the current run or ends that run and starts a new one. A barrier ends the run
// as well and is shown as BAR with the ID of the waiting task.
static void wq_show_item(struct work_struct *work, bool comma, struct wq_show_run *run)
{
	if (work->func == wq_barrier_fn) {
		struct wq_flush_barrier *barr = container_of(work, struct wq_flush_barrier, work);
		wq_show_run_emit(run);
		pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
		return;
	}
	if (run->count && run->func == work->func) {
		run->count++;
		return;
	}
	wq_show_run_emit(run);
	run->func = work->func;
	run->count = 1;
	run->comma = comma;
}

static void worker_pool_show_info(struct worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", 1, pool->attrs->cpumask.bits);
	if (pool->node != -1)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

// A pool's worklist holds items of many workqueues. A first pass looks for any of this one, so
// that no bare label is printed. An item chained to the next is followed by no comma, which shows
// the barrier that belongs to it.
static void wq_show_list(struct list_head *head, struct pool_workqueue *pwq, const char *label)
{
	struct work_struct *work;
	bool any = false;
	list_for_each_entry(work, head, entry)
		if (get_work_pwq(work) == pwq)
			any = true;
	if (!any)
		return;
	struct wq_show_run run = {};
	bool comma = false;
	pr_info("%s", label);
	list_for_each_entry(work, head, entry) {
		if (get_work_pwq(work) != pwq)
			continue;
		wq_show_item(work, comma, &run);
		comma = !(work_data(work) & WDATA_LINKED);
	}
	wq_show_run_emit(&run);
	pr_cont("\n");
}

// Prints one pool_workqueue: its counts, the workers busy with its items including what they still
// have scheduled, then waiting and inactive items. The caller has interrupts masked, since workers
// and lists would otherwise change during the walk.
static void pwq_show(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	pr_info("  pwq %d:", pool->id);
	worker_pool_show_info(pool);
	pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");
	bool any = false;
	struct wq_worker *worker;
	for (auto &bucket : pool->busy_hash)
		hlist_for_each_entry(worker, &bucket, hentry)
			if (worker->current_pwq == pwq)
				any = true;
	if (any) {
		bool comma = false;
		pr_info("    in-flight:");
		for (auto &bucket : pool->busy_hash)
			hlist_for_each_entry(worker, &bucket, hentry) {
				if (worker->current_pwq != pwq)
					continue;
				pr_cont("%s %d%s:%ps", comma ? "," : "", worker->task ? task_pid_nr(worker->task) : 0,
					worker->rescue_wq ? "(RESCUER)" : "", worker->current_func);
				struct wq_show_run run = {};
				struct work_struct *work;
				list_for_each_entry(work, &worker->scheduled, entry)
					wq_show_item(work, false, &run);
				wq_show_run_emit(&run);
				comma = true;
			}
		pr_cont("\n");
	}
	wq_show_list(&pool->worklist, pwq, "    pending:");
	wq_show_list(&pwq->inactive_works, pwq, "    inactive:");
}

// An idle workqueue prints nothing. The first pass reads without the lock and only decides whether
// to go on; each pool_workqueue is tested again with interrupts masked before it is shown.
void workqueue_show_one(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool idle = true;
	for_each_pwq(pwq, wq)
		if (pwq_busy_items(pwq))
			idle = false;
	if (idle)
		return;
	pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
	for_each_pwq(pwq, wq) {
		unsigned long flags;
		pool_lock(flags);
		if (pwq_busy_items(pwq))
			pwq_show(pwq);
		pool_unlock(flags);
	}
}

void workqueue_show_all_busy(void)
{
	pr_info("Showing busy workqueues and worker pools:\n");
	// Workqueues, and pools once out of the IDR, are freed only after a grace period, so what this
	// walk has found stays readable until the unlock.
	rcu_read_lock();
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		workqueue_show_one(wq);
	int id = 0;
	struct worker_pool *pool;
	while ((pool = wq_next_pool(&id))) {
		unsigned long flags;
		pool_lock(flags);
		// Pools whose workers are all idle are left out.
		if (pool->nr_workers == pool->nr_idle) {
			pool_unlock(flags);
			continue;
		}
		pr_info("pool %d:", pool->id);
		worker_pool_show_info(pool);
		// The seconds since the pool last made progress, counted only while items wait: a stamp 3
		// * HZ jiffies old shows 3s, and an empty worklist shows 0s.
		pr_cont(" hung=%lus workers=%d",
			list_empty(&pool->worklist) ? 0UL : (jiffies - pool->watchdog_ts) / HZ, pool->nr_workers);
		if (pool->manager)
			pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
		bool first = true;
		struct wq_worker *worker;
		list_for_each_entry(worker, &pool->idle_list, entry) {
			pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(worker->task));
			first = false;
		}
		pr_cont("\n");
		pool_unlock(flags);
	}
	rcu_read_unlock();
}
