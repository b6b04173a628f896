/*
 * The futex code's own records and helpers, shared by the files of
 * kernel/futex: identities and buckets (core.cpp), wait and wake
 * (waitwake.cpp), priority inheritance (pi.cpp), requeueing
 * (requeue.cpp) and the system calls with futex vectors (syscalls.cpp).
 */
#pragma once

#include <zelvo/futex.h>
#include <zelvo/plist.h>
#include <zelvo/rtmutex.h>
#include <zelvo/refcount.h>
#include <zelvo/hrtimer.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/list.h>
#include <zelvo/atomic.h>
#include <zelvo/kernel.h>
#include <arch/layout.h>

struct deferred_wake_list;
struct restart_block;

/* Flags the dispatcher hands to the operations. */
#define FLAGS_SHARED 0x1
#define FLAGS_CLOCKRT 0x2
#define FLAGS_HAS_TIMEOUT 0x4

/* The last word below the user limit. */
#define FUTEX_USER_LAST (TASK_SIZE - 4)

/* Bits of identity word 3 beside the offset. */
#define FUTEX_IDENT_FILE 0x1
#define FUTEX_IDENT_ANON 0x2

/* A futex word's name, independent of the address it is reached through. */
struct futex_ident {
	u32 word[4];
};
static_assert(sizeof(struct futex_ident) == 16, "four words");

static inline bool futex_ident_equal(const struct futex_ident *a, const struct futex_ident *b)
{
	return a->word[0] == b->word[0] && a->word[1] == b->word[1] && a->word[2] == b->word[2] &&
	       a->word[3] == b->word[3];
}

enum futex_access {
	FUTEX_READ,
	FUTEX_WRITE,
};

struct futex_bucket {
	spinlock_t lock;
	struct plist_head chain;
};

/* The kernel's mirror of one contended priority-inheritance word. */
struct futex_pi_record {
	struct list_head list;
	struct rt_mutex pi_mutex;
	struct task_struct *owner;
	refcount_t refcount;
	struct futex_ident ident;
};

/* Requeue-PI hand-shake states of a waiter. */
enum {
	REQUEUE_NONE = 0,
	REQUEUE_IGNORE = 1,
	REQUEUE_IN_PROGRESS = 2,
	REQUEUE_WAIT = 3,
	REQUEUE_DONE = 4,
	REQUEUE_LOCKED = 5,
};

/* One queued wait, on the waiting task's stack. */
struct futex_waiter {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr;
	struct futex_ident ident;
	struct futex_pi_record *pi_record;
	struct rt_mutex_waiter *rt_waiter;
	struct futex_ident *requeue_target;
	u32 bitset;
	atomic_t requeue_state;
};

/* What every fresh waiter is copied from. */
extern const struct futex_waiter futex_waiter_template;

/* Identities and buckets (core.cpp). */
[[nodiscard]] int futex_ident_get(u32 __user *uaddr, bool shared, struct futex_ident *key, enum futex_access rw);
struct futex_bucket *futex_bucket_of(const struct futex_ident *key);
struct futex_bucket *futex_bucket_lock(struct futex_waiter *w);
static inline void futex_bucket_unlock(struct futex_bucket *b) { (void)b; }
static inline struct futex_bucket *futex_bucket_of_lock(spinlock_t *lock)
{
	return container_of(lock, struct futex_bucket, lock);
}
/* Both buckets held, one lock when they coincide (empty in this system). */
static inline void futex_double_lock(struct futex_bucket *b1, struct futex_bucket *b2) { (void)b1, (void)b2; }
static inline void futex_double_unlock(struct futex_bucket *b1, struct futex_bucket *b2) { (void)b1, (void)b2; }

/* User words (core.cpp): never sleep; -EFAULT on a fault or above the last user word. */
[[nodiscard]] int futex_word_read(u32 __user *uaddr, u32 *val);
[[nodiscard]] int futex_word_cmpxchg(u32 *uval, u32 __user *uaddr, u32 expected, u32 newval);
/* An ordinary read that may sleep to resolve a fault: 0 or -EFAULT. */
[[nodiscard]] int futex_word_read_sleeping(u32 __user *uaddr, u32 *val);
[[nodiscard]] int futex_make_writable(u32 __user *uaddr);

/* Waiters (core.cpp). */
struct futex_waiter *futex_first_waiter(struct futex_bucket *b, const struct futex_ident *key);
void futex_waiter_enqueue(struct futex_waiter *w, struct futex_bucket *b);
void futex_waiter_detach(struct futex_waiter *w, struct futex_bucket *b);
int futex_waiter_dequeue(struct futex_waiter *w);
void futex_waiter_dequeue_pi(struct futex_waiter *w);
void futex_mark_woken(struct deferred_wake_list *wake, struct futex_waiter *w);
static inline bool futex_waiter_is_pi(const struct futex_waiter *w) { return w->pi_record || w->rt_waiter; }
struct hrtimer_sleeper *futex_timeout_init(const ktime_t *time, struct hrtimer_sleeper *timeout, unsigned int flags,
					   u64 slack);
void futex_timeout_cancel(struct hrtimer_sleeper *to);

/* Wait and wake (waitwake.cpp). */
int futex_op_wait(u32 __user *uaddr, unsigned int flags, u32 val, const ktime_t *abs_time, u32 bitset);
int futex_op_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
int futex_op_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2,
		     int op);
int futex_wait_prepare(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_waiter *w,
		       struct futex_bucket **bp);
void futex_sleep_queued(struct futex_bucket *b, struct futex_waiter *w, struct hrtimer_sleeper *timeout);
long futex_wait_resume(struct restart_block *restart);
/* Wakes up to nr waiters on key (bitset-matching); the count, or -EINVAL on a priority-inheritance waiter. */
int futex_wake_walk(struct futex_bucket *b, const struct futex_ident *key, int nr, u32 bitset,
		    struct deferred_wake_list *wake);

/* Priority inheritance (pi.cpp). */
[[nodiscard]] int futex_pi_spare_refill(void);
void futex_pi_get(struct futex_pi_record *r);
void futex_pi_put(struct futex_pi_record *r);
void futex_pi_set_owner(struct futex_pi_record *r, struct task_struct *new_owner);
int futex_pi_lock_atomic(u32 __user *uaddr, struct futex_bucket *b, struct futex_ident *key,
			 struct futex_pi_record **rp, struct task_struct *task, struct task_struct **exiting,
			 bool set_waiters);
int futex_op_lock_pi(u32 __user *uaddr, unsigned int flags, const ktime_t *abs_time, bool trylock);
int futex_op_unlock_pi(u32 __user *uaddr, unsigned int flags);
int futex_pi_fix_owner(u32 __user *uaddr, struct futex_waiter *w, bool locked);
void futex_pi_exit_release(struct task_struct *tsk);
void futex_owner_exit_wait(int err, struct task_struct *exiting);

/* Requeueing (requeue.cpp). */
int futex_op_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
		     const u32 *cmpval, bool requeue_pi);
int futex_op_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, const ktime_t *abs_time, u32 bitset,
			     u32 __user *uaddr2);

/* Futex vectors (syscalls.cpp). */
struct futex_vector_slot {
	struct futex_waitv_entry w;
	struct futex_waiter q;
};
int futex_op_wait_many(struct futex_vector_slot *vs, unsigned int count, struct hrtimer_sleeper *to);

/* Robust lists at exit (core.cpp). */
void robust_list_walk(struct task_struct *tsk);
int robust_futex_owner_died(u32 __user *uaddr, struct task_struct *tsk, bool pi, bool pending);
