/*
 * Waiting on a bit or a variable (kernel/sched/wait_bit.cpp): sleepers and
 * wakers meet on one of 256 shared wait queues chosen by hashing the
 * address (and bit number), so the object needs no wait queue of its own.
 * Entries carry the address and bit as a key; a wake-up for another key
 * that hashes to the same queue passes them by.
 */
#pragma once

#include <zelvo/wait.h>
#include <zelvo/bitops.h>

struct bit_wait_key {
	/* The 32-bit word holding the bit, or the variable. */
	void *word;
	/* The bit number; -1 for a variable. */
	int bit;
	/* Absolute deadline in jiffies of the timed actions; 0 otherwise. */
	unsigned long deadline;
};

struct bit_wait_entry {
	struct bit_wait_key key;
	struct wait_queue_entry wq_entry;
};

/* Called while the bit is still set: sleeps; 0 to go on waiting, else the error to give up with. */
typedef int wait_bit_action_f(struct bit_wait_key *key, unsigned int mode);

struct wait_queue_head *bit_waitqueue(void *word, int bit);
struct wait_queue_head *__var_waitqueue(const void *p);
void init_wait_var_entry(struct bit_wait_entry *wbq_entry, const void *var, int flags);
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);
int var_wake_match(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);

/* The waker clears the bit (or changes the variable) first. */
void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_var(const void *var);

int __wait_on_bit(struct wait_queue_head *wq_head, struct bit_wait_entry *wbq_entry, wait_bit_action_f *action,
		  unsigned int mode);
/* 0 once the caller has set the bit itself, even if the action reported an error meanwhile. */
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct bit_wait_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);

/* Actions: -EINTR when a signal ends the sleep; the timed ones -EAGAIN past the deadline. */
int bit_wait(struct bit_wait_key *key, unsigned int mode);
int bit_wait_io(struct bit_wait_key *key, unsigned int mode);
int bit_wait_timeout(struct bit_wait_key *key, unsigned int mode);
int bit_wait_io_timeout(struct bit_wait_key *key, unsigned int mode);

static inline bool wait_bit_test(void *word, int bit)
{
	return test_bit((unsigned long)bit, (const unsigned long *)word);
}

/* Waits until the bit is clear: 0, or the action's error. */
static inline int wait_on_bit(void *word, int bit, unsigned int mode)
{
	if (!wait_bit_test(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_io(void *word, int bit, unsigned int mode)
{
	if (!wait_bit_test(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
static inline int wait_on_bit_timeout(void *word, int bit, unsigned int mode, unsigned long timeout)
{
	if (!wait_bit_test(word, bit))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
/* Waits until it can set the bit itself. */
static inline int wait_on_bit_lock(void *word, int bit, unsigned int mode)
{
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

#define ___wait_var_event(var, condition, state, exclusive, ret, cmd) \
	({ \
		struct wait_queue_head *__wq_head = __var_waitqueue(var); \
		struct bit_wait_entry __wbq_entry; \
		long __ret = ret; \
		init_wait_var_entry(&__wbq_entry, (var), (exclusive) ? WQ_EXCLUSIVE : 0); \
		for (;;) { \
			long __int = prepare_to_wait_event(__wq_head, &__wbq_entry.wq_entry, state); \
			if (condition) \
				break; \
			if (__int) { \
				__ret = __int; \
				break; \
			} \
			cmd; \
		} \
		finish_wait(__wq_head, &__wbq_entry.wq_entry); \
		__ret; \
	})

/* Sleeps uninterruptibly until condition holds; wake_up_var(var) makes it look again. */
#define wait_var_event(var, condition) \
	do { \
		if (condition) \
			break; \
		(void)___wait_var_event(var, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
	} while (0)
#define wait_var_event_killable(var, condition) \
	((condition) ? 0 : (int)___wait_var_event(var, condition, TASK_KILLABLE, 0, 0, schedule()))
#define wait_var_event_interruptible(var, condition) \
	((condition) ? 0 : (int)___wait_var_event(var, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()))
