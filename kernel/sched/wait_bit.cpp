// Waits on a variable's address: a small table of wait queues indexed by a
// hash of the address. Two variables that share a queue only cause spurious
// wake-ups, which the wait loop absorbs by testing its condition again.
#include <zelvo/wait_bit.h>

#define VAR_WAITQUEUE_BITS 8

static struct wait_queue_head var_waitqueues[1 << VAR_WAITQUEUE_BITS];

struct wait_queue_head *__var_waitqueue(const void *p)
{
	// Multiplicative hashing: the high bits of the product mix every address bit.
	u32 index = ((u32)(unsigned long)p * 0x61c88647u) >> (32 - VAR_WAITQUEUE_BITS);
	struct wait_queue_head *wq = &var_waitqueues[index];

	// The table is zeroed storage; a queue is made ready on first use.
	if (!READ_ONCE(wq->head.next))
		init_waitqueue_head(wq);
	return wq;
}

void wake_up_var(const void *var)
{
	struct wait_queue_head *wq = __var_waitqueue(var);

	__wake_up(wq, TASK_NORMAL, 0, (void *)var);
}

// Start-up makes every queue of the table empty, before any waiter.
void bit_wait_table_init(void)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(var_waitqueues); i++)
		init_waitqueue_head(&var_waitqueues[i]);
}

struct wait_queue_head *bit_wait_table_head(unsigned int index)
{
	return &var_waitqueues[index % ARRAY_SIZE(var_waitqueues)];
}
