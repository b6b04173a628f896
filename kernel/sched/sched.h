/*
 * The scheduler's own records: the single run queue, the class operation
 * table, the per-class queues and task groups. Only kernel/sched and the
 * scheduler's tests see them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/hrtimer.h>
#include <zelvo/atomic.h>
#include <zelvo/irqflags.h>
#include <zelvo/cgroup.h>
#include <zelvo/rcupdate.h>

struct run_queue;

/* Queue flags, one meaning for enqueue and dequeue each. */
#define ENQUEUE_WAKEUP 0x01
#define DEQUEUE_SLEEP 0x01
#define ENQUEUE_RESTORE 0x02
#define DEQUEUE_SAVE 0x02
#define ENQUEUE_MOVE 0x04
#define DEQUEUE_MOVE 0x04
#define ENQUEUE_NOCLOCK 0x08
#define DEQUEUE_NOCLOCK 0x08
#define ENQUEUE_HEAD 0x10
#define ENQUEUE_REPLENISH 0x20
/* Used by the fork hook only: the first virtual slice is halved. */
#define ENQUEUE_INITIAL 0x80

/* Wake flags passed to check_preempt. */
#define WF_FORK 0x04

/* The run queue's clock_flags. */
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02
#define RQCF_UPDATED 0x04

/* queued_state values. */
#define QUEUED_STATE_QUEUED 1
#define QUEUED_STATE_MIGRATING 2

/* The operations every class answers; an absent slot is null and the caller skips it. */
struct sched_class {
	void (*enqueue_task)(struct run_queue *rq, struct task_struct *p, int flags);
	void (*dequeue_task)(struct run_queue *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct run_queue *rq);
	bool (*yield_to_task)(struct run_queue *rq, struct task_struct *p);
	void (*check_preempt)(struct run_queue *rq, struct task_struct *p, int wake_flags);
	struct task_struct *(*pick_next_task)(struct run_queue *rq);
	void (*put_prev_task)(struct run_queue *rq, struct task_struct *p);
	void (*set_next_task)(struct run_queue *rq, struct task_struct *p, bool first);
	void (*task_tick)(struct run_queue *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switched_from)(struct run_queue *rq, struct task_struct *p);
	void (*switched_to)(struct run_queue *rq, struct task_struct *p);
	void (*prio_changed)(struct run_queue *rq, struct task_struct *p, int oldprio);
	unsigned int (*get_rr_interval)(struct run_queue *rq, struct task_struct *p);
	void (*update_curr)(struct run_queue *rq);
	void (*task_change_group)(struct task_struct *p);
};
static_assert(sizeof(struct sched_class) == 17 * sizeof(void *), "17 slots, one word each");

/*
 * The four classes in priority order, one array: a class at a lower address
 * is more urgent, and walking all classes is walking the array.
 */
enum sched_class_index {
	SCHED_CLASS_DEADLINE,
	SCHED_CLASS_RT,
	SCHED_CLASS_FAIR,
	SCHED_CLASS_IDLE,
	SCHED_CLASS_COUNT,
};
extern const struct sched_class sched_classes[SCHED_CLASS_COUNT];
static constexpr const struct sched_class *deadline_sched_class = &sched_classes[SCHED_CLASS_DEADLINE];
static constexpr const struct sched_class *rt_sched_class = &sched_classes[SCHED_CLASS_RT];
static constexpr const struct sched_class *fair_sched_class = &sched_classes[SCHED_CLASS_FAIR];
static constexpr const struct sched_class *idle_sched_class = &sched_classes[SCHED_CLASS_IDLE];

static inline bool sched_class_above(const struct sched_class *a, const struct sched_class *b) { return a < b; }

/* Weight of nice 0: virtual time of such an entity advances at wall-clock rate. */
#define NICE_0_WEIGHT 1024
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 0x55555555
#define TICK_NSEC_SCHED 10000000ULL
/* Every fair queue starts just below wrap-around: virtual times compare by signed difference. */
#define FAIR_MIN_VRUNTIME_INIT 0xFFFFFFFFFFF00000ULL

/* A fair queue: the root one in the run queue, one more per task group. */
struct fair_queue {
	u32 weight;
	u32 inverse_weight;
	u32 nr_queued;
	u32 nr_tasks;
	u32 nr_idle_queued;
	u32 nr_idle_tasks;
	s64 key_sum;
	u64 key_weight;
	u64 min_virtual_runtime;
	struct rb_root_cached timeline;
	struct fair_entity *curr_entity;
	struct run_queue *owner;
	struct task_group *group;
	s32 is_idle;
	/* Quota enforcement: on while the group has a quota (cpu.max). */
	s32 bandwidth_on;
	s64 runtime_remaining;
	u64 throttled_since;
	u64 throttled_self_since;
	u64 throttled_self_ns;
	s32 throttled;
	s32 throttle_count;
	struct list_head throttled_link;
};

/* The real-time class's priority lists: bit 100 is always set as the search's end. */
#define RT_PRIO_LISTS 100
struct rt_priority_lists {
	u32 bitmap[4];
	struct list_head queue[RT_PRIO_LISTS];
};

struct rt_queue {
	struct rt_priority_lists active;
	u32 nr_running;
	u32 rr_running;
	s32 highest_prio;
	s32 queued;
	s32 throttled;
	u64 time_used;
	u64 runtime;
	u32 nr_boosted;
	struct run_queue *owner;
	struct task_group *group;
};

/* A real-time runtime per period; runtime all ones is unlimited. */
struct rt_budget {
	s64 period;
	u64 runtime;
	struct hrtimer period_timer;
	s32 period_active;
};

struct deadline_admission {
	u64 bw;
	u64 total_bw;
};

struct deadline_queue {
	struct rb_root_cached timeline;
	u32 nr_running;
	struct deadline_admission admission;
	u64 running_bw;
	u64 this_bw;
	u64 extra_bw;
	u64 max_bw;
	u64 bw_ratio;
};

/* A task group's CFS quota pool. */
struct cfs_bandwidth_pool {
	s64 period;
	u64 quota;
	u64 runtime;
	u64 burst;
	u64 runtime_snapshot;
	s64 hierarchical_quota;
	u8 idle;
	u8 period_active;
	u8 slack_started;
	struct hrtimer period_timer;
	struct hrtimer slack_timer;
	struct list_head throttled_queues;
	s32 nr_periods;
	s32 nr_throttled;
	s32 nr_bursts;
	u64 throttled_time;
	u64 burst_time;
};

#define RUNTIME_INF (~0ULL)
/* Relative, hard-interrupt timers: the scheduler's mode 9. */
#define HRTIMER_MODE_REL_HARD_SCHED ((enum hrtimer_mode)(HRTIMER_MODE_REL | HRTIMER_MODE_HARD))
#define CFS_DEFAULT_PERIOD_NS 100000000LL

struct task_group {
	struct cgroup_subsys_state css;
	/* One element each: this system has one processor. */
	struct fair_entity **entities;
	struct fair_queue **queues;
	u32 shares;
	s32 idle;
	struct rt_entity **rt_entities;
	struct rt_queue **rt_queues;
	struct rt_budget rt_bandwidth;
	struct callback_head rcu;
	struct list_head list;
	struct task_group *parent;
	struct list_head siblings;
	struct list_head children;
	struct cfs_bandwidth_pool cfs_bandwidth;
};

extern struct task_group root_task_group;
extern struct list_head task_groups;

static inline struct task_group *css_tg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct task_group, css) : nullptr;
}

/* Task groups and the cpu controller (group.cpp). */
#define CFS_MIN_PERIOD_NS 1000000ULL
#define CFS_MAX_PERIOD_NS 1000000000ULL
#define CFS_MIN_QUOTA_NS 1000000ULL
#define CFS_MAX_QUOTA_NS (((1ULL << 44) - 1) * 1000ULL)
#define MIN_SHARES 2
#define MAX_SHARES (1u << 18)
typedef int (*task_group_visitor)(struct task_group *tg, void *data);
int walk_task_groups(struct task_group *from, task_group_visitor down, task_group_visitor up, void *data);
int task_group_nop(struct task_group *tg, void *data);
void task_group_move(struct task_struct *p);
int sched_set_cfs_bandwidth(struct task_group *tg, u64 period, u64 quota, u64 burst);
/* Whether the cpu controller is on the unified hierarchy. */
static inline bool cpu_on_dfl(void) { return cpu_cgrp_subsys_on_dfl_key > 0; }

/* The single run queue. */
struct run_queue {
	u32 runnable_count;
	u64 switch_count;
	struct fair_queue fair_queue;
	struct rt_queue rt_queue;
	struct deadline_queue deadline_queue;
	/* Tasks asleep uninterruptibly that count toward the load average; may wrap. */
	u32 uninterruptible_count;
	struct task_struct *current_task;
	struct task_struct *idle_task;
	/* Borrowed address space to drop once a switch away from a kernel thread is done. */
	struct mm_struct *mm_to_drop;
	u32 clock_flags;
	u64 clock_ns;
	u64 task_clock_ns;
	atomic_t iowait_count;
	u32 membarrier_copy;
	u32 load_update_time;
	u32 load_active;
	struct hrtimer precise_tick_timer;
};

extern struct run_queue runqueue;

/* Whether sched_init_boot has run: before it the boot task is all there is. */
static inline bool sched_ready(void) { return runqueue.idle_task != nullptr; }

static inline struct task_struct *fair_task_of(struct fair_entity *se)
{
	return container_of(se, struct task_struct, fair_entity);
}
static inline bool fair_entity_is_task(const struct fair_entity *se) { return !se->owned_queue; }

/* Core (core.cpp). */
void resched_current(struct run_queue *rq);
void check_preempt_current(struct run_queue *rq, struct task_struct *p, int wake_flags);
void run_queue_clock_update(struct run_queue *rq);
struct run_queue *task_run_queue_lock(struct task_struct *p, unsigned long *flags);
static inline void task_run_queue_unlock(unsigned long flags) { local_irq_restore(flags); }
/* Interrupt disabling is the run-queue lock on this uniprocessor. */
static inline struct run_queue *run_queue_lock(struct run_queue *rq) { return rq; }
static inline struct run_queue *run_queue_unlock(struct run_queue *rq) { return rq; }
enum hrtimer_restart precise_tick_expire(struct hrtimer *timer);
void task_switch_finish(struct task_struct *prev);
/* Points the task's fair and real-time entities at the group's queues and parent entities. */
void task_entities_attach(struct task_struct *p, struct task_group *tg);
/* The task a pid names, with a reference (0: the caller), or null. */
struct task_struct *sched_task_get(int pid);

/* Load weights by nice value (index nice + 20). */
extern const u32 sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

/* Fair class (fair.cpp). */
extern u64 base_slice_ns;
u64 weighted_delta(u64 delta, struct fair_entity *se);
u64 average_virtual_runtime(struct fair_queue *q);
bool entity_is_eligible(struct fair_queue *q, struct fair_entity *se);
struct fair_entity *eevdf_pick(struct fair_queue *q);
void fair_place_entity(struct fair_queue *q, struct fair_entity *se, int flags);
void fair_update_curr(struct fair_queue *q);
void fair_reweight_entity(struct fair_queue *q, struct fair_entity *se, u32 weight);
/* One entity on or off one queue, and the running entity of one queue. */
void fair_enqueue_entity(struct fair_queue *q, struct fair_entity *se, int flags);
void fair_dequeue_entity(struct fair_queue *q, struct fair_entity *se, int flags);
void fair_set_running(struct fair_queue *q, struct fair_entity *se);
void fair_put_back(struct fair_queue *q, struct fair_entity *se);
struct task_struct *fair_pick_next(struct run_queue *rq, struct task_struct *prev, int flags);
void fair_queue_init(struct fair_queue *q);
void fair_group_link(struct task_group *tg, struct fair_queue *q, struct fair_entity *se,
		     struct fair_entity *parent);
int fair_group_alloc(struct task_group *tg, struct task_group *parent);
void fair_group_online(struct task_group *tg);
void fair_group_unregister(struct task_group *tg);
void fair_group_free(struct task_group *tg);
int sched_group_set_shares(struct task_group *tg, unsigned long shares);
int sched_group_set_idle(struct task_group *tg, long idle);
void fair_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags);
void fair_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags);
void fair_yield_task(struct run_queue *rq);
bool fair_yield_to_task(struct run_queue *rq, struct task_struct *p);
void fair_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *fair_pick_next_task(struct run_queue *rq);
void fair_put_prev_task(struct run_queue *rq, struct task_struct *p);
void fair_set_next_task(struct run_queue *rq, struct task_struct *p, bool first);
void fair_task_tick(struct run_queue *rq, struct task_struct *p, int queued);
void fair_task_fork(struct task_struct *p);
void fair_switched_from(struct run_queue *rq, struct task_struct *p);
void fair_switched_to(struct run_queue *rq, struct task_struct *p);
void fair_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio);
unsigned int fair_get_rr_interval(struct run_queue *rq, struct task_struct *p);
void fair_update_curr_slot(struct run_queue *rq);
void fair_task_change_group(struct task_struct *p);

/* runtime * 2^20 / period: 0 for period 0, 2^20 for an unlimited runtime. */
#define BW_SHIFT 20
#define BW_UNIT (1ULL << BW_SHIFT)
static inline u64 bandwidth_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return BW_UNIT;
	if (period == 0)
		return 0;
	return (runtime << BW_SHIFT) / period;
}

/* The charge every class makes for its running task: ns since its last charge, or <= 0. */
s64 sched_charge_common(struct run_queue *rq);

/* Real-time class (rt.cpp). */
extern unsigned int sched_rr_timeslice;
extern struct rt_budget rt_default_budget;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
/* The largest runtime a group may have, in ns. */
#define RT_MAX_RUNTIME ((1ULL << 44) - 1)
static inline bool rt_bandwidth_enabled(void) { return sysctl_sched_rt_runtime >= 0; }
u64 global_rt_period(void);
u64 global_rt_runtime(void);
void rt_queue_init(struct rt_queue *q);
void rt_budget_init(struct rt_budget *b, u64 period, u64 runtime);
void rt_group_link(struct task_group *tg, struct rt_queue *q, struct rt_entity *se, struct rt_entity *parent);
void rt_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags);
void rt_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags);
void rt_yield_task(struct run_queue *rq);
void rt_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *rt_pick_next_task(struct run_queue *rq);
void rt_put_prev_task(struct run_queue *rq, struct task_struct *p);
void rt_set_next_task(struct run_queue *rq, struct task_struct *p, bool first);
void rt_task_tick(struct run_queue *rq, struct task_struct *p, int queued);
void rt_switched_to(struct run_queue *rq, struct task_struct *p);
void rt_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio);
unsigned int rt_get_rr_interval(struct run_queue *rq, struct task_struct *p);
void rt_update_curr(struct run_queue *rq);
enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);
int rt_group_set_budget(struct task_group *tg, u64 period, u64 runtime);
int sched_group_set_rt_runtime(struct task_group *tg, long runtime_us);
int sched_group_set_rt_period(struct task_group *tg, u64 period_us);
s64 sched_group_rt_runtime(struct task_group *tg);
s64 sched_group_rt_period(struct task_group *tg);
int rt_group_alloc(struct task_group *tg, struct task_group *parent);
void rt_group_unregister(struct task_group *tg);
void rt_group_free(struct task_group *tg);
/* Whether the task group's real-time queue may take a real-time task (0 when its runtime is 0). */
int rt_group_can_attach(struct task_group *tg, struct task_struct *p);

/* Deadline class (deadline.cpp). */
static inline bool dl_prio(int prio) { return prio < 0; }
static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
void deadline_queue_init(struct deadline_queue *q);
void deadline_entity_init(struct deadline_entity *dl);
void deadline_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags);
void deadline_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags);
void deadline_yield_task(struct run_queue *rq);
void deadline_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *deadline_pick_next_task(struct run_queue *rq);
void deadline_put_prev_task(struct run_queue *rq, struct task_struct *p);
void deadline_set_next_task(struct run_queue *rq, struct task_struct *p, bool first);
void deadline_task_tick(struct run_queue *rq, struct task_struct *p, int queued);
void deadline_task_fork(struct task_struct *p);
void deadline_switched_from(struct run_queue *rq, struct task_struct *p);
void deadline_switched_to(struct run_queue *rq, struct task_struct *p);
void deadline_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio);
void deadline_update_curr(struct run_queue *rq);
struct sched_attributes;
bool deadline_params_valid(const struct sched_attributes *attr);
void deadline_params_set(struct task_struct *p, const struct sched_attributes *attr);
void deadline_params_get(struct task_struct *p, struct sched_attributes *attr);
bool deadline_params_changed(struct task_struct *p, const struct sched_attributes *attr);
int dl_admission_check(struct task_struct *p, int policy, const struct sched_attributes *attr);
int deadline_global_validate(u64 period, u64 runtime);
void deadline_global_apply(void);
static inline bool dl_entity_boosted(const struct deadline_entity *dl) { return dl->donor != dl; }

/* CFS bandwidth (bandwidth.cpp). */
void cfs_bandwidth_pool_init(struct cfs_bandwidth_pool *pool, struct cfs_bandwidth_pool *parent);
void cfs_bandwidth_start_timer(struct cfs_bandwidth_pool *pool);
void cfs_bandwidth_refill(struct cfs_bandwidth_pool *pool);
void cfs_bandwidth_stop_timers(struct cfs_bandwidth_pool *pool);
void cfs_queue_account_runtime(struct fair_queue *q, u64 delta);
/* At put and pick: true when the queue is (now) throttled. */
bool cfs_queue_check_throttle(struct fair_queue *q);
void cfs_queue_enqueue_check(struct fair_queue *q);
void cfs_queue_return_runtime(struct fair_queue *q);
bool cfs_queue_throttle(struct fair_queue *q);
void cfs_queue_unthrottle(struct fair_queue *q);
enum hrtimer_restart sched_cfs_period_timer(struct hrtimer *timer);
enum hrtimer_restart cfs_slack_timer(struct hrtimer *timer);
static inline struct cfs_bandwidth_pool *queue_pool(struct fair_queue *q) { return &q->group->cfs_bandwidth; }

/* Idle class (idle.cpp). */
extern int cpu_idle_force_poll;
void idle_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags);
void idle_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *idle_pick_next_task(struct run_queue *rq);
void idle_put_prev_task(struct run_queue *rq, struct task_struct *p);
void idle_set_next_task(struct run_queue *rq, struct task_struct *p, bool first);
void idle_task_tick(struct run_queue *rq, struct task_struct *p, int queued);
void idle_switched_to(struct run_queue *rq, struct task_struct *p);
void idle_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio);
void idle_update_curr(struct run_queue *rq);

/* CPU-accounting groups (cpuacct.cpp). */
void cpu_acct_charge(struct task_struct *p, u64 ns);
void cpu_acct_account(struct task_struct *p, int index, u64 val);

/* Load average (loadavg.cpp) and the scheduler clock (clock.cpp). */
extern u32 load_averages[3];
extern u32 load_next_sample;
extern atomic_t load_active_tasks;
void load_average_fold(struct run_queue *rq);

/* The hashed bit-wait heads (wait_bit.cpp). */
void bit_wait_table_init(void);
struct wait_queue_head *bit_wait_table_head(unsigned int index);

/* Boot switches and settings (core.cpp). */
extern int sched_thermal_decay_shift;
int sched_thermal_decay_shift_setup(const char *str);
int cpu_idle_nohlt_setup(const char *str);
int cpu_idle_hlt_setup(const char *str);

/* The scheduler's tables under /proc/sys/kernel (core.cpp); each registration is a late initcall. */
struct ctl_table;
extern struct ctl_table sched_fair_sysctls[2];
extern struct ctl_table sched_rt_sysctls[3];
extern struct ctl_table sched_dl_sysctls[2];
extern int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_cfs_bandwidth_slice;
int sched_core_sysctl_init(void);
int sched_fair_sysctl_init(void);
