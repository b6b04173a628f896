/*
 * The records behind the workqueue interface: worker pools, their workers
 * and the pool_workqueue links between workqueues and pools.
 */
#pragma once

#include <zelvo/workqueue.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/completion.h>
#include <zelvo/cpumask.h>
#include <zelvo/idr.h>
#include <zelvo/timer.h>
#include <zelvo/kthread.h>

// Declares the records that tie queued work to the threads running it. A workqueue_struct keeps a
// list of pool_workqueue links, and each link points both to its workqueue and to one worker_pool,
// so limits and counts kept per link stay separate even where workqueues share a pool. The pool
// holds the pending worklist, the idle list and a hash for busy workers, while a wq_worker points
// back to its pool and to the link of the item in hand. Flushing rests on colours: links count
// items in flight per colour, and waiting flushers carry the colour they wait for.
#define WORK_NR_COLORS 16
// Lies far outside 0 to 15, so it can't be mistaken for a real colour and must never index
// nr_in_flight.
#define WORK_NO_COLOR 0x7fffffff
#define WQ_BUSY_HASH_ORDER 6
#define WQ_UNBOUND_HASH_ORDER 6
#define WQ_POOL_ID_MAX 0x7fffffe
#define WQ_IDLE_TIMEOUT 30000	// jiffies: 300 s
// In jiffies too: at the rate given above, 100 per second, 2 is 20 ms, the interval of 10 is 100
// ms and the cooldown of 100 is 1 s.
#define WQ_MAYDAY_INITIAL 2
#define WQ_MAYDAY_INTERVAL 10
#define WQ_CREATE_COOLDOWN 100
#define WQ_MIN_IDLE 2

#define POOLF_MANAGER_ACTIVE 0x1
#define POOLF_DISASSOCIATED 0x4

#define WKR_DIE 0x2
#define WKR_IDLE 0x4
#define WKR_PREP 0x8
#define WKR_CPU_INTENSIVE 0x40
#define WKR_UNBOUND 0x80
#define WKR_REBOUND 0x100
// Any one of these bits is enough for a test against the mask to succeed. WKR_DIE and WKR_IDLE are
// left out, so they need tests of their own.
#define WKR_NOT_RUNNING (WKR_PREP | WKR_CPU_INTENSIVE | WKR_UNBOUND | WKR_REBOUND)
// 0x8 + 0x40 + 0x80 + 0x100 = 0x1c8; changing a member bit stops the build until this value is
// changed as well.
static_assert(WKR_NOT_RUNNING == 0x1c8);

// WQ_AFFN_NR must stay last because it sizes wq_affn_names; a new scope needs a name at the
// matching index, or its slot is null.
enum wq_affn_scope { WQ_AFFN_DFL, WQ_AFFN_CPU, WQ_AFFN_SMT, WQ_AFFN_CACHE, WQ_AFFN_NUMA, WQ_AFFN_SYSTEM, WQ_AFFN_NR };

enum pwq_stat {
	PWQ_STAT_STARTED,
	PWQ_STAT_COMPLETED,
	PWQ_STAT_CPU_TIME,
	PWQ_STAT_CPU_INTENSIVE,
	PWQ_STAT_CM_WAKEUP,
	PWQ_STAT_REPATRIATED,
	PWQ_STAT_MAYDAY,
	PWQ_STAT_RESCUED,
	// Must stay last: it is the length of the stats array in each pool_workqueue.
	PWQ_NR_STATS,
};

// Both masks are held by value, so assigning one structure to another copies them along with the
// scalar fields.
struct wq_attrs {
	int nice;
	struct cpumask cpumask;
	struct cpumask __pod_cpumask;
	bool affn_strict;
	int affn_scope;
	bool ordered;
};

struct worker_pool;
struct wq_worker;

struct pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	// A plain int, not an atomic, so callers must serialise changes to it.
	int refcnt;
	// Indexed by colour, so only 0 to WORK_NR_COLORS - 1 are valid.
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	struct list_head inactive_works;
	struct list_head pwqs_node;
	struct list_head mayday_node;
	u64 stats[PWQ_NR_STATS];
	/* Queued on the reaper when the last reference goes. */
	struct kthread_work release_work;
	struct callback_head rcu;
} __attribute__((aligned(256)));
// Alignment to 256 leaves the low 8 address bits zero, so a pointer and flags can share a word:
// 0x1200 with flags 0x05 is stored as 0x1205, and masking off the low byte gives the pointer back.
static_assert(alignof(struct pool_workqueue) == 256, "the data word keeps 8 flag bits below the pointer");

struct worker_pool {
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	bool cpu_stall;
	int nr_running;
	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct work_struct idle_cull_work;
	struct timer_list mayday_timer;
	// An order of 6 gives 1 << 6 = 64 buckets.
	struct hlist_head busy_hash[1 << WQ_BUSY_HASH_ORDER];
	struct wq_worker *manager;
	struct list_head workers;
	struct list_head dying_workers;
	// Only a pointer: the completion is stored elsewhere and must outlive its use through this
	// field.
	struct completion *detach_completion;
	struct ida worker_ida;
	struct wq_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt;
	struct callback_head rcu;
};

struct wq_worker {
	// The two links share storage, so a worker must be taken off a list before it is hashed, and
	// unhashed before it is listed again; otherwise one link overwrites the other.
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	u64 current_at;
	unsigned int current_color;
	int sleeping;
	work_func_t last_func;
	struct list_head scheduled;
	struct task_struct *task;
	struct worker_pool *pool;
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[32];
	struct workqueue_struct *rescue_wq;
};

// Link and completion are embedded, so the record must stay in memory while it is listed or may
// still be completed.
struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct wq_sysfs_device;

struct workqueue_struct {
	struct list_head pwqs;
	struct list_head list;
	struct mutex mutex;
	int work_color;
	int flush_color;
	int nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays;
	struct wq_worker *rescuer;
	int nr_drainers;
	int saved_max_active;
	struct wq_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	struct wq_sysfs_device *wq_dev;
	// Holds 23 characters and the terminating null.
	char name[24];
	struct callback_head rcu;
	unsigned int flags;
	// One slot, so 0 is the only valid index.
	struct pool_workqueue *cpu_pwq[1];
	// Items queued on a system workqueue before the workqueues exist.
	struct list_head early_items;
};

extern struct worker_pool cpu_pools[2];
extern struct idr worker_pool_ids;
extern struct mutex wq_config_mutex;
extern struct mutex wq_attach_mutex;
extern unsigned long cpu_intensive_threshold_us;
extern struct cpumask unbound_cpus_mask;
extern struct list_head workqueues;
extern bool wq_power_efficient;
extern bool wq_debug_force_rr_cpu;
extern int wq_affn_dfl;
extern const char *const wq_affn_names[WQ_AFFN_NR];
/* Test hook: worker creation fails while set. */
extern bool wq_worker_spawn_fail;

struct wq_worker *wq_worker_spawn(struct worker_pool *pool);
int wq_rescuer_create(struct workqueue_struct *wq);
bool wq_pool_kick(struct worker_pool *pool);
struct wq_attrs *wq_attrs_alloc(void);
void wq_attrs_free(struct wq_attrs *attrs);
// The attributes come in as const, so a caller changes a setting by filling in its own wq_attrs
// and passing that.
int wq_attrs_apply(struct workqueue_struct *wq, const struct wq_attrs *attrs);
int wq_unbound_cpus_set(const struct cpumask *mask);
void wq_pod_refresh(struct workqueue_struct *wq, int cpu);
int wq_affinity_scope_parse(const char *val);
struct worker_pool *wq_pool_of(struct pool_workqueue *pwq);
struct pool_workqueue *wq_cpu_pwq(struct workqueue_struct *wq, int cpu);
void workqueue_show_one(struct workqueue_struct *wq);

/* The sysfs files, as functions of the workqueue (the bus root's take none). */
ssize_t wq_per_cpu_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_max_active_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_max_active_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_nice_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_nice_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_cpumask_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_affn_scope_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_affn_scope_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_affinity_strict_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_affinity_strict_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_unbound_cpumask_show(char *buf);
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count);
int wq_sysfs_add(struct workqueue_struct *wq);
/* Takes the workqueue's device off the "workqueue" bus, if it has one. */
void wq_sysfs_unregister(struct workqueue_struct *wq);
/* Registers the "workqueue" bus (core initcall). */
int wq_sysfs_bus_init(void);
