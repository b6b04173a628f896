// Waits on a bit of a word or on a variable: 256 wait queues shared by
// every such wait in the system, indexed by a multiplicative hash of the
// address (and bit). An entry's key makes wake-ups for other keys that
// share its queue pass it by, without spending the exclusive count.
#include <zelvo/wait_bit.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>
#include <arch/cacheflush.h>
#include "sched.h"

#define BIT_WAIT_TABLE_BITS 8
#define GOLDEN_RATIO_32 0x61C88647u

static struct wait_queue_head bit_wait_table[1 << BIT_WAIT_TABLE_BITS] __aligned(L1_CACHE_BYTES);

// The table is zeroed storage until start-up empties it; a wait before
// that makes its queue ready itself (a zeroed queue has no entries).
static struct wait_queue_head *bit_wait_head_ready(u32 hash)
{
	struct wait_queue_head *wq_head = &bit_wait_table[hash >> (32 - BIT_WAIT_TABLE_BITS)];
	if (unlikely(!READ_ONCE(wq_head->entries.next)))
		init_waitqueue_head(wq_head);
	return wq_head;
}

struct wait_queue_head *bit_waitqueue(void *word, int bit)
{
	u32 val = ((u32)(unsigned long)word << 5) | (u32)bit;
	return bit_wait_head_ready(val * GOLDEN_RATIO_32);
}

struct wait_queue_head *__var_waitqueue(const void *p)
{
	return bit_wait_head_ready((u32)(unsigned long)p * GOLDEN_RATIO_32);
}

void bit_wait_table_init(void)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(bit_wait_table); i++)
		init_waitqueue_head(&bit_wait_table[i]);
}

struct wait_queue_head *bit_wait_table_head(unsigned int index)
{
	return &bit_wait_table[index % ARRAY_SIZE(bit_wait_table)];
}

static bool bit_wait_key_matches(const struct bit_wait_entry *wbq_entry, const struct bit_wait_key *key)
{
	return wbq_entry->key.word == key->word && wbq_entry->key.bit == key->bit;
}

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *arg)
{
	struct bit_wait_entry *wbq_entry = container_of(wq_entry, struct bit_wait_entry, wq_entry);
	struct bit_wait_key *key = (struct bit_wait_key *)arg;

	// Set again since the waker cleared it: the waiter would only find it taken.
	if (!bit_wait_key_matches(wbq_entry, key) || wait_bit_test(key->word, key->bit))
		return 0;
	return autoremove_wake_function(wq_entry, mode, wake_flags, key);
}

int var_wake_match(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *arg)
{
	struct bit_wait_entry *wbq_entry = container_of(wq_entry, struct bit_wait_entry, wq_entry);
	struct bit_wait_key *key = (struct bit_wait_key *)arg;

	if (!bit_wait_key_matches(wbq_entry, key))
		return 0;
	return autoremove_wake_function(wq_entry, mode, wake_flags, key);
}

static void init_bit_wait_entry(struct bit_wait_entry *wbq_entry, void *word, int bit, int flags,
				wait_queue_func_t wake_fn)
{
	wbq_entry->key.word = word;
	wbq_entry->key.bit = bit;
	wbq_entry->key.deadline = 0;
	wbq_entry->wq_entry.flags = (unsigned int)flags;
	wbq_entry->wq_entry.private_ = current;
	wbq_entry->wq_entry.wake_fn = wake_fn;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.link);
}

void init_wait_var_entry(struct bit_wait_entry *wbq_entry, const void *var, int flags)
{
	init_bit_wait_entry(wbq_entry, const_cast<void *>(var), -1, flags, var_wake_match);
}

void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit)
{
	struct bit_wait_key key = {word, bit, 0};
	// Nobody waiting costs one hash and one load: no lock is taken.
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(const void *var) { __wake_up_bit(__var_waitqueue(var), const_cast<void *>(var), -1); }

static bool bit_test_and_set(void *word, int bit)
{
	unsigned long *w = (unsigned long *)word + BIT_WORD((unsigned long)bit);
	unsigned long mask = BIT_MASK((unsigned long)bit);
	return __atomic_fetch_or(w, mask, __ATOMIC_SEQ_CST) & mask;
}

int __wait_on_bit(struct wait_queue_head *wq_head, struct bit_wait_entry *wbq_entry, wait_bit_action_f *action,
		  unsigned int mode)
{
	int ret = 0;
	struct bit_wait_key *key = &wbq_entry->key;

	// The bit is tested after the entry is queued and the state set, so a
	// wake-up between the test and the sleep is not lost.
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (wait_bit_test(key->word, key->bit))
			ret = action(key, mode);
	} while (wait_bit_test(key->word, key->bit) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct bit_wait_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode)
{
	struct bit_wait_key *key = &wbq_entry->key;

	// Exclusive: each wake_up_bit gives one waiter the chance to take the bit.
	for (;;) {
		int ret = 0;
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (wait_bit_test(key->word, key->bit)) {
			ret = action(key, mode);
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		if (!bit_test_and_set(key->word, key->bit)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		}
		if (ret)
			return ret;
	}
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct bit_wait_entry wbq_entry;
	init_bit_wait_entry(&wbq_entry, word, bit, 0, wake_bit_function);
	return __wait_on_bit(bit_waitqueue(word, bit), &wbq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout)
{
	struct bit_wait_entry wbq_entry;
	init_bit_wait_entry(&wbq_entry, word, bit, 0, wake_bit_function);
	wbq_entry.key.deadline = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &wbq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct bit_wait_entry wbq_entry;
	init_bit_wait_entry(&wbq_entry, word, bit, 0, wake_bit_function);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wbq_entry, action, mode);
}

static int bit_wait_signal_result(unsigned int mode)
{
	return signal_ends_sleep(mode, current) ? -EINTR : 0;
}

int bit_wait(struct bit_wait_key *key, unsigned int mode)
{
	(void)key;
	schedule();
	return bit_wait_signal_result(mode);
}

int bit_wait_io(struct bit_wait_key *key, unsigned int mode)
{
	(void)key;
	io_schedule();
	return bit_wait_signal_result(mode);
}

int bit_wait_timeout(struct bit_wait_key *key, unsigned int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, key->deadline))
		return -EAGAIN;
	schedule_timeout((long)(key->deadline - now));
	return bit_wait_signal_result(mode);
}

int bit_wait_io_timeout(struct bit_wait_key *key, unsigned int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, key->deadline))
		return -EAGAIN;
	io_schedule_timeout((long)(key->deadline - now));
	return bit_wait_signal_result(mode);
}
