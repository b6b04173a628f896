/*
 * Scalable bitmaps and tag queues (lib/sbitmap.cpp). Tags (small integers
 * handed to requests) are bits spread over several words, so that
 * concurrent allocators rarely touch the same word; freed single tags go
 * to a word's "cleared" mask and are folded back when the word runs dry;
 * each processor remembers where it allocated last. A tag queue adds eight
 * wait queues and wakes sleepers in batches as tags come back.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/wait.h>

struct seq_file;

/* A bit is busy when set in word and clear in cleared. */
struct sbitmap_word {
	unsigned long word;
	unsigned long cleared;
};

struct sbitmap {
	unsigned int depth;
	/* log2 of the bits per word, at most 5. */
	unsigned int shift;
	unsigned int map_nr;
	bool round_robin;
	struct sbitmap_word *map;
	/* Per-CPU allocation hint, or null when made without hints. */
	unsigned int *alloc_hint;
};

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbq_wait_state {
	wait_queue_head_t wait;
};

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int wake_batch;
	atomic_t wake_index;
	struct sbq_wait_state *ws;
	atomic_t ws_active;
	/* Smallest shallow depth callers will use; all ones when never set. */
	unsigned int min_shallow_depth;
	/* Tags returned while waiters existed, and those already accounted by wake-ups. */
	atomic_t completion_cnt;
	atomic_t wakeup_cnt;
};

/* A sleeper: the queue it is counted in as active (or null) and its wait entry. */
struct sbq_waiter {
	struct sbitmap_queue *sbq;
	struct wait_queue_entry wait;
};

[[nodiscard]] int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
				    bool round_robin, bool alloc_hint);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
unsigned int sbitmap_weight(const struct sbitmap *sb);
int sbitmap_get(struct sbitmap *sb);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);

[[nodiscard]] int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
					  gfp_t flags, int node);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
unsigned long sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_put_batch(struct sbitmap_queue *sbq, int offset, const int *tags, int nr_tags);
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *sbq_wait,
			     int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *sbq_wait);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_waiter *sbq_wait);

static inline unsigned int sbitmap_index(const struct sbitmap *sb, unsigned int bitnr) { return bitnr >> sb->shift; }
static inline unsigned int sbitmap_bit(const struct sbitmap *sb, unsigned int bitnr)
{
	return bitnr & ((1u << sb->shift) - 1);
}

/* The depth of word index: full words, except possibly the last. */
static inline unsigned int __map_depth(const struct sbitmap *sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1u << sb->shift;
}

void sbitmap_free(struct sbitmap *sb);
void sbitmap_queue_free(struct sbitmap_queue *sbq);

static inline int sbq_index_inc(int index) { return (index + 1) & (SBQ_WAIT_QUEUES - 1); }

/* The wait queue to sleep on next, moving the caller's index on. */
static inline struct sbq_wait_state *sbq_wait_ptr(struct sbitmap_queue *sbq, atomic_t *wait_index)
{
	struct sbq_wait_state *ws = &sbq->ws[atomic_read(wait_index)];

	atomic_set(wait_index, sbq_index_inc(atomic_read(wait_index)));
	return ws;
}
