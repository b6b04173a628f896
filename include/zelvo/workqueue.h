/*
 * Work queues (kernel/workqueue.cpp): a work item is a function run later in
 * process context by the shared "kworker" threads of a worker pool. Until
 * the init thread starts the workers, queued items wait; where no kthreadd
 * runs (host tests) they run at the boot task's waits and at flushes
 * (workqueue_run_pending).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/timer.h>

struct task_struct;
struct work_struct;
struct workqueue_struct;

typedef void (*work_func_t)(struct work_struct *work);

/* The data word: pending in bit 0; off queue, bits 5-31 hold the last pool id. */
#define WDATA_PENDING 0x1UL
#define WDATA_INACTIVE 0x2UL
#define WDATA_PWQ 0x4UL
#define WDATA_LINKED 0x8UL
#define WDATA_CANCELING 0x10UL
#define WDATA_NO_POOL 0xffffffe0UL

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

struct rcu_work {
	struct work_struct work;
	struct callback_head rcu;
	struct workqueue_struct *wq;
};

/* Workqueue flags. */
#define WQF_UNBOUND 0x2
#define WQF_FREEZABLE 0x4
#define WQ_MEM_RECLAIM 0x8
#define WQF_HIGHPRI 0x10
#define WQF_CPU_INTENSIVE 0x20
#define WQF_SYSFS 0x40
#define WQF_POWER_EFFICIENT 0x80
#define WQF_DESTROYING 0x8000
#define WQF_DRAINING 0x10000
#define WQF_ORDERED 0x20000
#define WQF_LEGACY 0x40000
#define WQF_ORDERED_EXPLICIT 0x80000

#define WQ_DFL_ACTIVE 256
#define WQ_MAX_ACTIVE 512

/* The processor value meaning "any processor". */
#define WORK_CPU_UNBOUND 1

#define __WORK_INITIALIZER(n, f) \
	{.data = {(int)WDATA_NO_POOL}, .entry = {&(n).entry, &(n).entry}, .func = (f)}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

void delayed_work_timer_fn(struct timer_list *t);

static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
	work->data.counter = (int)WDATA_NO_POOL;
	work->entry.next = work->entry.prev = &work->entry;
	work->func = func;
}
static inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, 0);
	dwork->wq = nullptr;
	dwork->cpu = WORK_CPU_UNBOUND;
}
static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return (struct delayed_work *)((char *)work - offsetof(struct delayed_work, work));
}
static inline bool work_pending(const struct work_struct *work)
{
	return (unsigned long)__atomic_load_n(&work->data.counter, __ATOMIC_RELAXED) & WDATA_PENDING;
}
#define delayed_work_pending(w) work_pending(&(w)->work)

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) __printf(1, 4);
void destroy_workqueue(struct workqueue_struct *wq);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
void __flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
unsigned int work_busy(struct work_struct *work);
struct work_struct *current_work(void);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool flush_rcu_work(struct rcu_work *rwork);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
int wq_run_on_each_cpu(work_func_t func);
void __warn_flushing_systemwide_wq(void);

struct execute_work {
	struct work_struct work;
};
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQF_UNBOUND | WQF_ORDERED | WQF_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
#define flush_workqueue(wq) __flush_workqueue(wq)
#define flush_scheduled_work() __flush_workqueue(system_wq)

/*
 * Before the workers start on a system that cannot switch tasks, runs every
 * queued item in the caller; returns how many ran (0 once workers run them).
 */
unsigned int workqueue_run_pending(void);

/* Start-up: queueing works after the first, running after the second. */
void workqueue_init_early_boot(void);
void workqueue_init_boot(void);
void workqueue_topology_boot(void);
extern bool wq_started;

/* Prints the work-queue line of a stack dump when the task is a worker. */
void workqueue_print_worker_info(const char *log_lvl, struct task_struct *task);
/* A task's name for /proc: a worker gets "+name" while running an item, "-name" otherwise. */
void workqueue_worker_comm(char *buf, size_t size, struct task_struct *task);
void workqueue_show_all_busy(void);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
bool wq_current_is_rescuer(void);
/* The scheduler's calls for a worker task: it blocks, it runs again, a tick in which it ran. */
void wq_sched_worker_sleeping(struct task_struct *task);
void wq_sched_worker_running(struct task_struct *task);
void workqueue_worker_tick(struct task_struct *task);
