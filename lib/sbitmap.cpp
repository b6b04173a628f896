/*
 * Scalable bitmaps. Bits are taken with atomic test-and-set and single
 * tags are given back into the word's cleared mask, so allocators and
 * freers of one word rarely contend; only folding cleared bits back into
 * the word and writing a hint mask local interrupts.
 */
#include <zelvo/sbitmap.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/find.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/random.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

/* Atomic bit operations on one word of the map. */
static inline bool sb_test_and_set_bit(unsigned int nr, unsigned long *word)
{
	unsigned long mask = 1UL << nr;
	unsigned long old = READ_ONCE(*word);

	while (!(old & mask)) {
		unsigned long found = cmpxchg(word, old, old | mask);

		if (found == old)
			return false;
		old = found;
	}
	return true;
}

static inline void sb_or_word(unsigned long *word, unsigned long mask)
{
	unsigned long old = READ_ONCE(*word), found;

	while ((found = cmpxchg(word, old, old | mask)) != old)
		old = found;
}

static inline void sb_andnot_word(unsigned long *word, unsigned long mask)
{
	unsigned long old = READ_ONCE(*word), found;

	while ((found = cmpxchg(word, old, old & ~mask)) != old)
		old = found;
}

/* The low depth bits of a word. */
static inline unsigned long sb_depth_mask(unsigned int depth)
{
	return depth >= 32 ? ~0UL : (1UL << depth) - 1;
}

static inline void sb_set_hint(struct sbitmap *sb, unsigned int hint)
{
	unsigned long flags;

	local_irq_save(flags);
	*this_cpu_ptr(sb->alloc_hint) = hint;
	local_irq_restore(flags);
}

/*
 * Folds the word's cleared bits into it. Returns whether searching the word
 * again can help: after a fold, or when bits the search may use are free.
 */
static bool sbitmap_deferred_clear(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
	unsigned long mask, word_mask, flags;
	bool ret;

	local_irq_save(flags);
	if (!READ_ONCE(map->cleared)) {
		if (depth == 0) {
			ret = false;
		} else {
			word_mask = sb_depth_mask(depth);
			/*
			 * A search that does not wrap cannot use the bits below its
			 * start: only free bits above it justify a retry, or a full
			 * word would be searched for ever.
			 */
			if (!wrap && alloc_hint)
				word_mask &= ~((1UL << alloc_hint) - 1);
			ret = (READ_ONCE(map->word) & word_mask) != word_mask;
		}
	} else {
		mask = xchg(&map->cleared, 0UL);
		sb_andnot_word(&map->word, mask);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

static unsigned int sbitmap_calculate_shift(unsigned int depth)
{
	unsigned int shift = 5;

	/* Spread small maps over at least four words; below 4 bits it cannot help. */
	if (depth >= 4) {
		while ((4u << shift) > depth)
			shift--;
	}
	return shift;
}

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
		      bool alloc_hint)
{
	unsigned int bits_per_word;

	if (shift < 0)
		shift = (int)sbitmap_calculate_shift(depth);
	if (shift > 5)
		return -EINVAL;
	bits_per_word = 1u << shift;

	sb->shift = (unsigned int)shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
	sb->round_robin = round_robin;
	sb->alloc_hint = nullptr;

	if (depth == 0) {
		sb->map = nullptr;
		return 0;
	}

	if (alloc_hint) {
		int cpu;

		sb->alloc_hint = (unsigned int *)__alloc_percpu_gfp(sizeof(unsigned int), alignof(unsigned int), flags);
		if (!sb->alloc_hint)
			return -ENOMEM;
		if (!round_robin) {
			for_each_possible_cpu(cpu)
				*per_cpu_ptr(sb->alloc_hint, cpu) = __get_random_u32_below(depth);
		}
	}

	sb->map = (struct sbitmap_word *)kvmalloc_node(sb->map_nr * sizeof(*sb->map), flags | __GFP_ZERO, node);
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void sbitmap_free(struct sbitmap *sb)
{
	free_percpu(sb->alloc_hint);
	sb->alloc_hint = nullptr;
	kvfree(sb->map);
	sb->map = nullptr;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	unsigned int bits_per_word = 1u << sb->shift;

	for (unsigned int i = 0; i < sb->map_nr; i++)
		sbitmap_deferred_clear(&sb->map[i], 0, 0, false);

	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
}

static int __sbitmap_get_word(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
	unsigned int nr;

	/* Starting from 0 there is nothing to wrap to. */
	wrap = wrap && hint;

	for (;;) {
		nr = (unsigned int)_find_next_zero_bit(word, depth, hint);
		if (unlikely(nr >= depth)) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}

		if (!sb_test_and_set_bit(nr, word))
			break;

		/* Lost the bit to someone else: go on after it. */
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
	return (int)nr;
}

static int sbitmap_find_bit_in_word(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
	int nr;

	do {
		nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
		if (nr != -1)
			break;
		if (!sbitmap_deferred_clear(map, depth, alloc_hint, wrap))
			break;
	} while (1);

	return nr;
}

static int sbitmap_find_bit(struct sbitmap *sb, unsigned int depth, unsigned int index, unsigned int alloc_hint,
			    bool wrap)
{
	int nr = -1;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		nr = sbitmap_find_bit_in_word(&sb->map[index], min(__map_depth(sb, index), depth), alloc_hint, wrap);
		if (nr != -1) {
			nr += (int)(index << sb->shift);
			break;
		}

		/* The next word is searched from its start. */
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return nr;
}

static unsigned int update_alloc_hint_before_get(struct sbitmap *sb, unsigned int depth)
{
	unsigned int hint = READ_ONCE(*this_cpu_ptr(sb->alloc_hint));

	if (unlikely(hint >= depth)) {
		hint = depth ? __get_random_u32_below(depth) : 0;
		sb_set_hint(sb, hint);
	}
	return hint;
}

static void update_alloc_hint_after_get(struct sbitmap *sb, unsigned int depth, unsigned int hint, int nr)
{
	if (nr == -1) {
		/* A full map: a hint is of no use. */
		sb_set_hint(sb, 0);
	} else if ((unsigned int)nr == hint || unlikely(sb->round_robin)) {
		/* Only a hint that was used moves on. */
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		sb_set_hint(sb, hint);
	}
}

int sbitmap_get(struct sbitmap *sb)
{
	unsigned int hint, depth, index;
	int nr;

	if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
		return -1;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);

	index = sbitmap_index(sb, hint);
	/* Without round robin the hint only picks the word: each word is searched from its start. */
	nr = sbitmap_find_bit(sb, 0xffffffffu, index, sb->round_robin ? sbitmap_bit(sb, hint) : 0, !sb->round_robin);

	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
	unsigned int hint, depth;
	int nr;

	if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
		return -1;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	nr = sbitmap_find_bit(sb, (unsigned int)min(shallow_depth, 0xffffffffUL), sbitmap_index(sb, hint),
			      sbitmap_bit(sb, hint), true);
	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		if (sb->map[i].word & ~sb->map[i].cleared)
			return true;
	}
	return false;
}

/* Set bits of every word (or of every cleared mask), each over its word's depth. */
static unsigned int sbitmap_count_bits(const struct sbitmap *sb, bool set)
{
	unsigned int weight = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *word = &sb->map[i];
		unsigned long mask = sb_depth_mask(__map_depth(sb, i));

		weight += (unsigned int)__builtin_popcountl((set ? word->word : word->cleared) & mask);
	}
	return weight;
}

unsigned int sbitmap_weight(const struct sbitmap *sb)
{
	return sbitmap_count_bits(sb, true) - sbitmap_count_bits(sb, false);
}

void sbitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	seq_printf(m, "depth=%u\n", sb->depth);
	seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_printf(m, "cleared=%u\n", sbitmap_count_bits(sb, false));
	seq_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
	seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

/* Sixteen bytes a line behind their offset, in pairs. */
static void emit_byte(struct seq_file *m, unsigned int offset, u8 byte)
{
	if ((offset & 0xf) == 0) {
		if (offset != 0)
			seq_putc(m, '\n');
		seq_printf(m, "%08x:", offset);
	}
	if ((offset & 0x1) == 0)
		seq_putc(m, ' ');
	seq_printf(m, "%02x", byte);
}

void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	unsigned int byte_bits = 0, offset = 0;
	u8 byte = 0;

	/* The busy bits of every word, packed without gaps: a byte may span two words. */
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
		unsigned int word_bits = __map_depth(sb, i);

		while (word_bits > 0) {
			unsigned int bits = min(8 - byte_bits, word_bits);

			byte |= (u8)((word & sb_depth_mask(bits)) << byte_bits);
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, offset, byte);
				byte = 0;
				byte_bits = 0;
				offset++;
			}
			word >>= bits;
			word_bits -= bits;
		}
	}
	if (byte_bits) {
		emit_byte(m, offset, byte);
		offset++;
	}
	if (offset)
		seq_putc(m, '\n');
}

/* Tag queues. */

static unsigned int sbq_calc_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int shallow_depth, usable;

	/*
	 * Full words hold bits_per_word bits each and a partial word the rest;
	 * callers restricted to a shallow depth use at most that much of each.
	 */
	shallow_depth = min(1u << sbq->sb.shift, sbq->min_shallow_depth);
	usable = (depth >> sbq->sb.shift) * shallow_depth + min(depth & ((1u << sbq->sb.shift) - 1), shallow_depth);
	return clamp_t(unsigned int, usable / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH);
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
			    int node)
{
	int ret;

	ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;

	sbq->min_shallow_depth = 0xffffffffu;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->completion_cnt, 0);
	atomic_set(&sbq->wakeup_cnt, 0);

	sbq->ws = (struct sbq_wait_state *)kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags, node);
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}

	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		__init_waitqueue_head(&sbq->ws[i].wait, "&sbq->ws[i].wait", nullptr);

	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

static void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);

	if (sbq->wake_batch != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
	unsigned int depth;

	/* No active users counts as one, rather than dividing by zero. */
	if (!users)
		users = 1;
	depth = (sbq->sb.depth + users - 1) / users;
	WRITE_ONCE(sbq->wake_batch, clamp_t(unsigned int, depth / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH));
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	return sbitmap_get(&sbq->sb);
}

int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	/* The wake batch assumes no caller goes below the minimum it was told. */
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

unsigned long sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned int hint, depth, index;

	if (unlikely(sb->round_robin) || nr_tags <= 0)
		return 0;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	index = sbitmap_index(sb, hint);

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		struct sbitmap_word *map = &sb->map[index];
		unsigned int map_depth = __map_depth(sb, index);
		unsigned long val, get_mask, found;
		unsigned int nr;

		sbitmap_deferred_clear(map, 0, 0, false);
		val = READ_ONCE(map->word);
		nr = (unsigned int)_find_first_zero_bit(&val, map_depth);
		if (nr + (unsigned int)nr_tags <= map_depth) {
			get_mask = sb_depth_mask((unsigned int)nr_tags) << nr;
			while ((found = cmpxchg(&map->word, val, val | get_mask)) != val)
				val = found;
			/* Only the bits that were free before are ours. */
			get_mask = (get_mask & ~val) >> nr;
			if (get_mask) {
				*offset = nr + (index << sb->shift);
				update_alloc_hint_after_get(sb, depth, hint, (int)(*offset + nr_tags - 1));
				return get_mask;
			}
		}
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

static void __sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	int wake_index, woken;

	if (!atomic_read(&sbq->ws_active))
		return;

	wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		/* Moving on first spreads wake-ups over the queues instead of draining one. */
		wake_index = sbq_index_inc(wake_index);

		if (waitqueue_active(&ws->wait)) {
			woken = __wake_up(&ws->wait, TASK_NORMAL, nr, nullptr);
			if (woken == nr)
				break;
			nr -= woken;
		}
	}

	if (wake_index != atomic_read(&sbq->wake_index))
		atomic_set(&sbq->wake_index, wake_index);
}

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
	int wakeups;

	/* Without sleepers nothing is counted. */
	if (!atomic_read(&sbq->ws_active))
		return;

	atomic_add(nr, &sbq->completion_cnt);
	wakeups = atomic_read(&sbq->wakeup_cnt);

	/* Only the context whose exchange succeeds wakes the batch. */
	do {
		if ((unsigned int)(atomic_read(&sbq->completion_cnt) - wakeups) < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, wakeups + (int)wake_batch));

	__sbitmap_queue_wake_up(sbq, (int)wake_batch);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	struct sbitmap *sb = &sbq->sb;

	sb_or_word(&sb->map[sbitmap_index(sb, nr)].cleared, 1UL << sbitmap_bit(sb, nr));

	/* The tag is back before any waiter is looked for. */
	smp_mb();
	sbitmap_queue_wake_up(sbq, 1);

	if (likely(!sb->round_robin && nr < sb->depth))
		*per_cpu_ptr(sb->alloc_hint, cpu) = nr;
}

void sbitmap_queue_put_batch(struct sbitmap_queue *sbq, int offset, const int *tags, int nr_tags)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;
	unsigned int last;

	smp_mb();
	for (int i = 0; i < nr_tags; i++) {
		const unsigned int tag = (unsigned int)(tags[i] - offset);
		unsigned long *this_addr = &sb->map[sbitmap_index(sb, tag)].word;

		/* One atomic update per run of tags in the same word; batches skip the cleared mask. */
		if (!addr) {
			addr = this_addr;
		} else if (addr != this_addr) {
			sb_andnot_word(addr, mask);
			mask = 0;
			addr = this_addr;
		}
		mask |= 1UL << sbitmap_bit(sb, tag);
	}
	if (mask)
		sb_andnot_word(addr, mask);
	smp_mb();

	sbitmap_queue_wake_up(sbq, nr_tags);

	last = (unsigned int)(tags[nr_tags - 1] - offset);
	if (likely(!sb->round_robin && last < sb->depth))
		*per_cpu_ptr(sb->alloc_hint, smp_processor_id()) = last;
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	int wake_index;

	smp_mb();
	wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		if (waitqueue_active(&ws->wait))
			__wake_up(&ws->wait, TASK_NORMAL, 1, nullptr);
		wake_index = sbq_index_inc(wake_index);
	}
}

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *sbq_wait,
			     int state)
{
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

void sbitmap_del_wait_queue(struct sbq_waiter *sbq_wait)
{
	list_del_init(&sbq_wait->wait.link);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m)
{
	bool first = true;
	int cpu;

	sbitmap_show(&sbq->sb, m);

	seq_puts(m, "alloc_hint={");
	/* A queue of depth 0 has no hints to show. */
	if (sbq->sb.alloc_hint) {
		for_each_possible_cpu(cpu) {
			if (!first)
				seq_puts(m, ", ");
			first = false;
			seq_printf(m, "%u", *per_cpu_ptr(sbq->sb.alloc_hint, cpu));
		}
	}
	seq_puts(m, "}\n");

	seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));

	seq_puts(m, "ws={\n");
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
	seq_puts(m, "}\n");

	seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}
