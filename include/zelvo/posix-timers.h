/*
 * POSIX clocks and timers (kernel/time/posix-timers.cpp), CPU-time clocks
 * (posix-cpu-timers.cpp), interval timers (itimer.cpp) and clocks served by
 * character devices (posix-clock.cpp). Every clock id selects a k_clock
 * operation table; a timer carries the table it was last armed with.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/hrtimer.h>
#include <zelvo/time.h>
#include <zelvo/restart_block.h>
#include <zelvo/posix-timers_types.h>
#include <zelvo/alarmtimer.h>

struct task_struct;
struct signal_struct;
struct sigqueue;
struct siginfo_core;
struct pid;
struct __kernel_timex;
struct posix_timer;

/* The clock ids by their names here (the same numbers as <zelvo/time.h>). */
#define CLOCK_MONOTONIC_UNADJUSTED 4
#define CLOCK_REALTIME_TICK 5
#define CLOCK_MONOTONIC_TICK 6
#define CLOCK_SINCE_BOOT 7
#define CLOCK_REALTIME_WAKEUP 8
#define CLOCK_SINCE_BOOT_WAKEUP 9
#define CLOCK_ATOMIC_TIME 11
/* Ids 0..11 index the clock table; 10 and everything from 12 have no clock. */
#define POSIX_CLOCK_TABLE_SIZE 12

/*
 * A host test that includes the C library's time and signal headers has
 * their definitions of these already: the same values, checked below.
 */
/* clock_nanosleep and timer_settime: the time is absolute. */
#ifndef TIMER_ABSTIME
#define TIMER_ABSTIME 0x01
#endif

/* sigevent notify values. */
#ifndef SIGEV_SIGNAL
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4
#endif

/* ITIMER_* of getitimer and setitimer. */
#ifndef ITIMER_REAL
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#endif
static_assert(TIMER_ABSTIME == 1 && SIGEV_SIGNAL == 0 && SIGEV_NONE == 1 && SIGEV_THREAD == 2 &&
	      SIGEV_THREAD_ID == 4 && ITIMER_REAL == 0 && ITIMER_VIRTUAL == 1 && ITIMER_PROF == 2);

/*
 * CPU-time clock ids are negative: (NOT pid) << 3, the thread flag (bit 2)
 * and the kind in bits 0-1 (CPUCLOCK_PROF, CPUCLOCK_VIRT, CPUCLOCK_SCHED;
 * 3 is no CPU clock). Pid 0 means the caller.
 */
#define CPU_CLOCK_THREAD_FLAG 4
#define CPU_CLOCK_WHICH_MASK 3
/* The kind that is no CPU clock: such ids name clock descriptors instead. */
#define CPU_CLOCK_DESC 3
static inline constexpr clockid_t cpu_clock_make(pid_t pid, int which, bool thread)
{
	return (clockid_t)((u32)~(u32)pid << 3) | (thread ? CPU_CLOCK_THREAD_FLAG : 0) | which;
}
static inline constexpr pid_t cpu_clock_pid_nr(clockid_t id) { return (pid_t) ~(id >> 3); }
static inline constexpr int cpu_clock_which(clockid_t id) { return id & CPU_CLOCK_WHICH_MASK; }
static inline constexpr bool cpu_clock_is_thread(clockid_t id) { return id & CPU_CLOCK_THREAD_FLAG; }
/* The caller's process and thread run-time clocks, as the named ids 2 and 3 are served. */
#define CPU_CLOCK_PROCESS_SCHED cpu_clock_make(0, CPUCLOCK_SCHED, false)
#define CPU_CLOCK_THREAD_SCHED cpu_clock_make(0, CPUCLOCK_SCHED, true)
static_assert(CPU_CLOCK_PROCESS_SCHED == -6 && CPU_CLOCK_THREAD_SCHED == -2);

/* An open clock device's descriptor as a clock id, and back. */
static inline constexpr clockid_t clock_desc_id(int fd) { return (clockid_t)((u32)~(u32)fd << 3) | CPU_CLOCK_DESC; }
static inline constexpr unsigned int clock_desc_fd(clockid_t id) { return (unsigned int)~(id >> 3); }
static inline constexpr bool clock_id_is_desc(clockid_t id) { return id < 0 && (id & 7) == CPU_CLOCK_DESC; }
static_assert(clock_desc_id(0) == -5 && clock_desc_fd(-5) == 0 && clock_desc_fd(clock_desc_id(77)) == 77);

/* Operations of a clock; a null slot is an operation the clock does not offer. */
struct k_clock {
	int (*getres)(clockid_t which_clock, struct timespec64 *tp);
	int (*set)(clockid_t which_clock, const struct timespec64 *tp);
	int (*get_timespec)(clockid_t which_clock, struct timespec64 *tp);
	ktime_t (*get_ktime)(clockid_t which_clock);
	int (*adjust)(clockid_t which_clock, struct __kernel_timex *tx);
	int (*timer_create)(struct posix_timer *timer);
	int (*nanosleep)(clockid_t which_clock, int flags, const struct timespec64 *rqtp);
	/* 1: the expiry function runs; wait with timer_wait_running and call again. */
	int (*timer_set)(struct posix_timer *timer, int flags, struct itimerspec64 *new_setting,
			 struct itimerspec64 *old_setting);
	int (*timer_delete)(struct posix_timer *timer);
	void (*timer_get)(struct posix_timer *timer, struct itimerspec64 *cur_setting);
	void (*timer_rearm)(struct posix_timer *timer);
	s64 (*timer_forward)(struct posix_timer *timer, ktime_t now);
	ktime_t (*timer_remaining)(struct posix_timer *timer, ktime_t now);
	/* Negative while the expiry function runs. */
	int (*timer_try_cancel)(struct posix_timer *timer);
	void (*timer_arm)(struct posix_timer *timer, ktime_t expires, bool absolute, bool sigev_none);
	void (*timer_wait_running)(struct posix_timer *timer);
};

/*
 * The CPU-time part of a timer: queued by expiry in a thread's or a
 * process's base (head, null while unqueued), the pid it measures, and the
 * tick's firing state: 1 while on the tick's firing list, -1 when a set or
 * delete met it there (the event is dropped and the caller retries).
 */
struct cpu_timer {
	struct timerqueue_node node;
	struct timerqueue_head *head;
	struct pid *pid;
	struct list_head elist;
	int firing;
	struct task_struct *handling;
};

/* A POSIX timer ("posix_timers_cache"). */
struct posix_timer {
	/* In the owning process's list, newest first. */
	struct list_head list;
	struct hlist_node hash;
	spinlock_t lock;
	const struct k_clock *kclock;
	clockid_t clock;
	int id;
	/* 1 while armed and not yet fired. */
	int active;
	/* Overruns since the last delivery; -1 after a rearm. */
	s64 overrun;
	/* Those reported with the last delivered signal. */
	s64 overrun_last;
	/* A generation: +2 on every set; bit 0 while a rearm waits for delivery. */
	int requeue_pending;
	int notify;
	ktime_t interval;
	/* Null until creation completes: the timer is invisible until then. */
	struct signal_struct *owner_signal;
	/* The signal's target; an internal CPU-time sleep keeps the task instead. */
	union {
		struct pid *target;
		struct task_struct *target_task;
	};
	struct sigqueue *sigq;
	union {
		struct hrtimer real;
		struct cpu_timer cpu;
		struct alarm alarm;
	} it __attribute__((aligned(8)));
	struct callback_head rcu;
};

/* The user's sigevent: 64 bytes, of which the value, signal, notify and thread id are read. */
struct user_sigevent {
	s32 value;
	int signo;
	int notify;
	int tid;
	u8 pad[48];
};
static_assert(sizeof(struct user_sigevent) == 64);

/* The tables of clock ids that have their own files. */
extern const struct k_clock cpu_clock_kclock;	  /* negative CPU-clock ids */
extern const struct k_clock process_cpu_kclock;	  /* CLOCK_PROCESS_CPUTIME_ID */
extern const struct k_clock thread_cpu_kclock;	  /* CLOCK_THREAD_CPUTIME_ID */
extern const struct k_clock alarm_posix_clock;	  /* CLOCK_REALTIME_WAKEUP, CLOCK_SINCE_BOOT_WAKEUP */
extern const struct k_clock clock_desc_kclock;	  /* clock descriptors */

/* The table of a clock id, or null when the id names no clock. */
const struct k_clock *clockid_to_kclock(clockid_t id);

/* The hrtimer clocks' timer operations, shared by tables that keep their own arming. */
int hrtimer_clock_timer_set(struct posix_timer *timer, int flags, struct itimerspec64 *new_setting,
			    struct itimerspec64 *old_setting);
int hrtimer_clock_timer_delete(struct posix_timer *timer);
void hrtimer_clock_timer_get(struct posix_timer *timer, struct itimerspec64 *cur_setting);

/*
 * Sends the timer's preallocated signal with the private value (the rearm
 * generation): true when it was ignored and not queued.
 */
bool posix_timer_send_signal(struct posix_timer *timer, int si_private);
/* The caller's timer of that id, locked (interrupts off), or null. */
struct posix_timer *posix_timer_lock(int timer_id, unsigned long *flags);
void posix_timer_unlock(struct posix_timer *timer, unsigned long flags);
/* A dequeued timer signal whose private field marks a pending rearm: rearm and count. */
void posix_timer_rearm_at_dequeue(struct siginfo_core *info);
/* The "posix_timers_cache" slab cache. */
int posix_timers_cache_init(void);

/* The timer and clock calls past their user copies (the event is the kernel's copy, or null). */
int posix_timer_create(clockid_t which_clock, const struct user_sigevent *event, int __user *created_timer_id);
int posix_timer_settime(int timer_id, int flags, struct itimerspec64 *new_spec, struct itimerspec64 *old_spec);
int posix_timer_gettime(int timer_id, struct itimerspec64 *cur_setting);
int posix_timer_getoverrun(int timer_id);
int posix_timer_delete(int timer_id);
int posix_clock_gettime(clockid_t which_clock, struct timespec64 *tp);
int posix_clock_settime(clockid_t which_clock, const struct timespec64 *tp);
int posix_clock_getres(clockid_t which_clock, struct timespec64 *tp);
int posix_clock_adjtime(clockid_t which_clock, struct __kernel_timex *ktx);
/* The remainder pointer is in the layout the type names (ignored for an absolute sleep). */
int posix_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec64 *rqtp, void __user *rmtp,
			  enum timespec_type type);

/* Exit and exec: every timer of the process goes. */
void posix_timers_exit_all(struct task_struct *tsk);

/* From every tick: the CPU-time timers and limits of the current task. */
void cpu_timers_tick(struct task_struct *tsk);
/* Exit and exec: the thread's (or the process's) CPU timers leave their queues. */
void posix_cpu_timers_detach(struct task_struct *tsk);
void posix_cpu_timers_detach_group(struct task_struct *tsk);
/* A new process: empty bases, the CPU-time limit armed unless infinite. */
void cpu_timer_bases_group_init(struct posix_cputimers *pct, unsigned long cpu_limit);
/* A thread's empty bases. */
void cpu_timer_bases_init(struct cpu_timer_base *bases);
/* A new soft CPU-time limit in seconds: the process limit is rearmed to it. 0, or -ESRCH without a signal lock. */
int cpu_limit_update(struct task_struct *task, unsigned long seconds);
/*
 * The process interval timers on CPU time: a non-zero new value is made
 * absolute and an old one relative (about to fire: one tick); the process
 * base's next event follows the new value.
 */
void cpu_timer_set_process_itimer(struct task_struct *task, unsigned int which, u64 *newval, u64 *oldval);
/* The group's CPU times [user + system, user, run time] from the group counter. */
void thread_group_sample(struct task_struct *task, u64 *samples);

/* The real-time interval timer's expiry: SIGALRM to the process. */
enum hrtimer_restart itimer_real_fn(struct hrtimer *timer);
/* A dequeued SIGALRM of the process: a periodic real timer that is not queued is re-armed. */
void itimer_real_rearm_at_dequeue(struct signal_struct *sig);
int itimer_get(int which, struct itimerspec64 *value);
int itimer_set(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue);
/* The calls past their arguments: user itimerval pointers, alarm's seconds. */
int itimer_setitimer(int which, const void __user *uvalue, void __user *uovalue);
int itimer_getitimer(int which, void __user *uvalue);
unsigned int itimer_alarm(unsigned int seconds);
