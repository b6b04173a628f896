/*
 * Futexes (kernel/futex/): user locks built on 32-bit words in user memory.
 * The kernel names a word by an identity independent of the address it is
 * reached through, queues sleepers on hash buckets, and mirrors contended
 * priority-inheritance words with an rt_mutex. This header holds what the
 * rest of the kernel calls and the user-visible records.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/time.h>

#ifndef __user
#define __user
#endif

struct task_struct;

/* Operation word of the futex calls. */
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13
#define FUTEX_PRIVATE_FLAG 0x80
#define FUTEX_CLOCK_REALTIME 0x100
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

#define FUTEX_BITSET_MATCH_ANY 0xffffffffU

/* The owner word of a priority-inheritance futex. */
#define FUTEX_WAITERS 0x80000000U
#define FUTEX_OWNER_DIED 0x40000000U
#define FUTEX_TID_MASK 0x3fffffffU

/* Wake-op encoding: operation in bits 30-28 (shift flag 31), comparison in 27-24. */
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5
#define FUTEX_OP(op, oparg, cmp, cmparg) \
	((((op) & 0xf) << 28) | (((cmp) & 0xf) << 24) | (((oparg) & 0xfff) << 12) | ((cmparg) & 0xfff))

/* The new value a wake-op operation (set, add, or, and-not, xor; checked by the caller) makes of old. */
static inline u32 futex_op_apply(int op, u32 operand, u32 old)
{
	switch (op) {
	case FUTEX_OP_SET:
		return operand;
	case FUTEX_OP_ADD:
		return old + operand;
	case FUTEX_OP_OR:
		return old | operand;
	case FUTEX_OP_ANDN:
		return old & ~operand;
	default:
		return old ^ operand;
	}
}

/* One entry of a futex vector, as user memory holds it (big-endian). */
struct futex_waitv_entry {
	u64 val;
	u64 uaddr;
	u32 flags;
	u32 __reserved;
};
static_assert(sizeof(struct futex_waitv_entry) == 24, "futex vector entry");
static_assert(__builtin_offsetof(struct futex_waitv_entry, uaddr) == 8, "entry address");
static_assert(__builtin_offsetof(struct futex_waitv_entry, flags) == 16, "entry flags");

#define FUTEX2_SIZE_U32 0x02
#define FUTEX2_PRIVATE FUTEX_PRIVATE_FLAG
#define FUTEX_WAITV_MAX 128

/* The head of a thread's robust list in user memory. */
struct robust_futex_head {
	u32 list;
	s32 futex_offset;
	u32 list_op_pending;
};
static_assert(sizeof(struct robust_futex_head) == 12, "robust list head");

/* Entries a walk handles at most: a circular list cannot keep an exit busy. */
#define ROBUST_LIST_LIMIT 2048

/*
 * The futex calls: the operation's result, or a negative error (-38 for an
 * unknown command). The time is absolute, on the clock the flags name.
 */
long futex_do_op(u32 __user *uaddr, int op, u32 val, const ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
long futex_syscall(u32 __user *uaddr, int op, u32 val, const struct __kernel_timespec __user *utime,
		   u32 __user *uaddr2, u32 val3);
long futex_syscall_time32(u32 __user *uaddr, int op, u32 val, const struct old_timespec32 __user *utime,
			  u32 __user *uaddr2, u32 val3);
long futex_waitv_syscall(struct futex_waitv_entry __user *waiters, unsigned int nr_futexes, unsigned int flags,
			 const struct __kernel_timespec __user *timeout, clockid_t clockid);
long robust_list_set(struct robust_futex_head __user *head, size_t len);
long robust_list_get(int pid, struct robust_futex_head __user *__user *head_ptr, size_t __user *len_ptr);

/* The robust list and priority-inheritance records are released; the state ends normal (exec) or dead (exit). */
void futex_release_at_exit(struct task_struct *tsk);
void futex_release_at_exec(struct task_struct *tsk);
/* Exit work entered again for the same task: its futex state is dead. */
void futex_exit_abandon(struct task_struct *tsk);
/* A new task's futex state: nothing owned, state normal. */
void futex_task_init(struct task_struct *tsk);
/* The bucket table, made once at start-up (an initialisation call). */
int futex_bucket_table_init(void);
