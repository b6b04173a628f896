// The log ring. A descriptor ring (state word, text block positions) is
// paired with `log_info` records, and a text ring holds 4-byte aligned
// blocks that start with the id of their descriptor. Every shared word
// changes only by compare-and-exchange, so any context may write and any
// number of readers may read at once; a writer masks local interrupts from
// reserve to commit so that a handler cannot interleave with its record.
// Readers copy what they want and then check that the record still is the
// one they asked for: a record recycled meanwhile is skipped, never torn.
#include "printk_ringbuffer.h"

#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <arch/barrier.h>

#define DESC_ID_MASK 0x3fffffffu
#define DESC_STATE_SHIFT 30
#define DESC_SV(id, state) (((u32)(state) << DESC_STATE_SHIFT) | ((id) & DESC_ID_MASK))
#define DESC_ID(sv) ((sv) & DESC_ID_MASK)

// Positions of records without a text block.
#define NO_TEXT_EMPTY 3u
#define NO_TEXT_FAILED 1u

// What reading a descriptor found; desc_miss: the slot holds another id.
enum desc_read_state {
	desc_miss = -1,
	desc_read_reserved = desc_reserved,
	desc_read_committed = desc_committed,
	desc_read_finalized = desc_finalized,
	desc_read_reusable = desc_reusable,
};

// A consistent copy of a descriptor's fields.
struct desc_copy {
	u32 state_var;
	u32 text_begin;
	u32 text_next;
	u64 seq;
	u32 caller_id;
};

static u32 ring_get(atomic_t *v) { return (u32)atomic_read(v); }
static void ring_set(atomic_t *v, u32 val) { atomic_set(v, (int)val); }
// Exchanges old for val; on failure *old receives the value found.
static bool ring_cmpxchg(atomic_t *v, u32 *old, u32 val)
{
	int o = (int)*old;
	bool ok = atomic_try_cmpxchg(v, &o, (int)val);
	*old = (u32)o;
	return ok;
}
static bool ring_cmpxchg_value(atomic_t *v, u32 old, u32 val) { return ring_cmpxchg(v, &old, val); }

static u32 desc_count(const struct log_ring *ring) { return 1u << ring->desc_count_bits; }
static u32 desc_index(const struct log_ring *ring, u64 id) { return (u32)id & (desc_count(ring) - 1); }
static struct log_desc *to_desc(struct log_ring *ring, u64 id) { return &ring->descs[desc_index(ring, id)]; }
static struct log_info *to_info(struct log_ring *ring, u64 id) { return &ring->infos[desc_index(ring, id)]; }
static u32 id_prev_wrap(const struct log_ring *ring, u32 id) { return (id - desc_count(ring)) & DESC_ID_MASK; }

static u32 text_size(const struct log_ring *ring) { return 1u << ring->text_size_bits; }
static u32 text_index(const struct log_ring *ring, u32 pos) { return pos & (text_size(ring) - 1); }
static u32 text_wraps(const struct log_ring *ring, u32 pos) { return pos >> ring->text_size_bits; }
static u32 text_wrap_start(const struct log_ring *ring, u32 pos) { return pos & ~(text_size(ring) - 1); }
static u32 to_blk_size(unsigned int size) { return ALIGN((u32)size + 4, 4u); }

// A request whose block could never fit the text ring.
static bool text_size_ok(const struct log_ring *ring, unsigned int size)
{
	return size == 0 || to_blk_size(size) <= text_size(ring) - 4;
}

// The end of a block of blk bytes placed at begin: a block that would
// cross the end of the array starts at index 0 of the next wrap instead.
static u32 text_next_pos(const struct log_ring *ring, u32 begin, u32 blk)
{
	u32 next = begin + blk;
	if (text_wraps(ring, next) != text_wraps(ring, begin))
		next = text_wrap_start(ring, next) + blk;
	return next;
}

static u32 text_id_at(struct log_ring *ring, u32 pos)
{
	return READ_ONCE(*(u32 *)(ring->text + text_index(ring, pos)));
}

void log_ring_init(struct log_ring *ring, char *text, unsigned int text_size_bits, struct log_desc *descs,
		   unsigned int desc_count_bits, struct log_info *infos)
{
	u32 count = 1u << desc_count_bits;
	u32 last_id = (0u - count - 1) & DESC_ID_MASK;

	memset(descs, 0, count * sizeof(*descs));
	memset(infos, 0, count * sizeof(*infos));
	ring->desc_count_bits = desc_count_bits;
	ring->descs = descs;
	ring->infos = infos;
	ring_set(&ring->head_id, last_id);
	ring_set(&ring->tail_id, last_id);
	ring_set(&ring->last_finalized_id, last_id);
	ring->text_size_bits = text_size_bits;
	ring->text = text;
	ring_set(&ring->text_head, 0u - (1u << text_size_bits));
	ring_set(&ring->text_tail, 0u - (1u << text_size_bits));
	ring_set(&ring->fail, 0);

	// The last slot holds a reusable descriptor so that the first record
	// gets index 0 and sequence 0.
	ring_set(&descs[count - 1].state_var, DESC_SV(last_id, desc_reusable));
	descs[count - 1].text_begin = NO_TEXT_FAILED;
	descs[count - 1].text_next = NO_TEXT_FAILED;
	infos[0].seq = 0 - (u64)count;
	infos[count - 1].seq = 0;
}

// Reads descriptor id; the copied fields agree with the state returned.
static enum desc_read_state desc_read(struct log_ring *ring, u32 id, struct desc_copy *out)
{
	struct log_desc *d = to_desc(ring, id);
	struct log_info *info = to_info(ring, id);
	u32 sv = ring_get(&d->state_var);

	out->state_var = sv;
	if (DESC_ID(sv) != id)
		return desc_miss;
	if ((sv >> DESC_STATE_SHIFT) == desc_reserved)
		return desc_read_reserved;

	smp_rmb();
	out->text_begin = READ_ONCE(d->text_begin);
	out->text_next = READ_ONCE(d->text_next);
	out->seq = READ_ONCE(info->seq);
	out->caller_id = READ_ONCE(info->caller_id);
	smp_rmb();

	sv = ring_get(&d->state_var);
	out->state_var = sv;
	if (DESC_ID(sv) != id)
		return desc_miss;
	return (enum desc_read_state)(sv >> DESC_STATE_SHIFT);
}

// 0: the record of seq is readable; -EINVAL: not (yet) available; -ENOENT: lost.
static int desc_check_finalized(struct log_ring *ring, u32 id, u64 seq, struct desc_copy *out)
{
	enum desc_read_state st = desc_read(ring, id, out);

	if (st == desc_miss || st == desc_read_reserved || st == desc_read_committed || out->seq != seq)
		return -EINVAL;
	if (st == desc_read_reusable || (out->text_begin == NO_TEXT_FAILED && out->text_next == NO_TEXT_FAILED))
		return -ENOENT;
	return 0;
}

// Bytes of the text ring a block occupies, the wasted end included.
static u32 text_space_of(const struct log_ring *ring, u32 begin, u32 next)
{
	if (begin & 1)
		return 0;
	if (text_wraps(ring, begin) == text_wraps(ring, next))
		return next - begin;
	return text_index(ring, next) + text_size(ring) - text_index(ring, begin);
}

// The text of a block and its length, or null for a data-less or corrupt one.
static char *text_get(struct log_ring *ring, u32 begin, u32 next, unsigned int *len)
{
	if ((begin & 1) && (next & 1)) {
		*len = 0;
		return begin == NO_TEXT_EMPTY && next == NO_TEXT_EMPTY ? ring->text : nullptr;
	}
	char *blk;
	u32 blen;
	if (text_wraps(ring, begin) == text_wraps(ring, next) && begin < next) {
		blk = ring->text + text_index(ring, begin);
		blen = next - begin;
	} else if (text_wraps(ring, begin + text_size(ring)) == text_wraps(ring, next)) {
		blk = ring->text;
		blen = text_index(ring, next);
	} else {
		WARN_ONCE(1, "log ring: corrupt text block %#x..%#x\n", begin, next);
		return nullptr;
	}
	if (WARN_ONCE((begin & 3) || (next & 3) || blen < 4, "log ring: bad text block %#x..%#x\n", begin, next))
		return nullptr;
	*len = blen - 4;
	return blk + 4;
}

// Makes the blocks from begin up to end reusable; *out is where the walk
// stopped. Fails at a block whose record is still being written.
static bool text_make_reusable(struct log_ring *ring, u32 begin, u32 end, u32 *out)
{
	struct desc_copy d;

	while (end - begin - 1 < text_size(ring)) {
		u32 id = text_id_at(ring, begin);
		switch (desc_read(ring, id, &d)) {
		case desc_miss:
		case desc_read_reserved:
		case desc_read_committed:
			return false;
		case desc_read_finalized:
			if (d.text_begin != begin)
				return false;
			(void)ring_cmpxchg_value(&to_desc(ring, id)->state_var, DESC_SV(id, desc_finalized),
						 DESC_SV(id, desc_reusable));
			break;
		case desc_read_reusable:
			if (d.text_begin != begin)
				return false;
			break;
		}
		begin = d.text_next;
	}
	*out = begin;
	return true;
}

// Moves the text tail to at least position p, recycling the blocks before it.
static bool text_push_tail(struct log_ring *ring, u32 p)
{
	if (p & 1)
		return true;

	u32 tail = ring_get(&ring->text_tail);
	while (p - tail - 1 < text_size(ring)) {
		u32 next;
		if (!text_make_reusable(ring, tail, p, &next)) {
			smp_rmb();
			u32 now = ring_get(&ring->text_tail);
			if (now == tail)
				return false;
			tail = now;
			continue;
		}
		if (ring_cmpxchg(&ring->text_tail, &tail, next))
			break;
	}
	return true;
}

// Allocates a block for size bytes of text owned by descriptor id and
// stores its positions in d; returns where the text goes.
static char *text_alloc(struct log_ring *ring, unsigned int size, u32 id, struct log_desc *d)
{
	if (size == 0) {
		WRITE_ONCE(d->text_begin, NO_TEXT_EMPTY);
		WRITE_ONCE(d->text_next, NO_TEXT_EMPTY);
		return nullptr;
	}
	u32 blk = to_blk_size(size);
	u32 begin = ring_get(&ring->text_head);
	u32 next;
	do {
		next = text_next_pos(ring, begin, blk);
		if (!text_push_tail(ring, next - text_size(ring))) {
			WRITE_ONCE(d->text_begin, NO_TEXT_FAILED);
			WRITE_ONCE(d->text_next, NO_TEXT_FAILED);
			return nullptr;
		}
	} while (!ring_cmpxchg(&ring->text_head, &begin, next));

	WRITE_ONCE(*(u32 *)(ring->text + text_index(ring, begin)), id);
	char *text = ring->text + text_index(ring, begin) + 4;
	if (text_wraps(ring, begin) != text_wraps(ring, next)) {
		WRITE_ONCE(*(u32 *)ring->text, id);
		text = ring->text + 4;
	}
	WRITE_ONCE(d->text_begin, begin);
	WRITE_ONCE(d->text_next, next);
	return text;
}

// Grows the newest block to size bytes of text; returns its text or null.
static char *text_realloc(struct log_ring *ring, struct log_desc *d, unsigned int size, u32 id)
{
	u32 begin = d->text_begin;
	u32 old_next = d->text_next;
	u32 head = ring_get(&ring->text_head);
	unsigned int have;

	if (head != old_next)
		return nullptr;
	u32 next = text_next_pos(ring, begin, to_blk_size(size));
	if (head - next < text_size(ring))
		return text_get(ring, begin, old_next, &have);
	if (!text_push_tail(ring, next - text_size(ring)))
		return nullptr;
	if (!ring_cmpxchg_value(&ring->text_head, head, next))
		return nullptr;

	char *text = ring->text + text_index(ring, begin) + 4;
	if (text_wraps(ring, begin) != text_wraps(ring, next)) {
		// Now crossing the end: the text moves to the start of the array.
		if (text_wraps(ring, begin) == text_wraps(ring, old_next)) {
			WRITE_ONCE(*(u32 *)ring->text, id);
			memmove(ring->text + 4, text, old_next - begin - 4);
		}
		text = ring->text + 4;
	}
	WRITE_ONCE(d->text_next, next);
	return text;
}

// Makes room in the descriptor ring by retiring its oldest record.
static bool desc_push_tail(struct log_ring *ring, u32 tail_id)
{
	struct desc_copy d;

	switch (desc_read(ring, tail_id, &d)) {
	case desc_miss:
		// One wrap behind: another writer is reserving it. Otherwise
		// another writer already pushed the tail.
		return DESC_ID(d.state_var) != id_prev_wrap(ring, tail_id);
	case desc_read_reserved:
	case desc_read_committed:
		return false;
	case desc_read_finalized:
		(void)ring_cmpxchg_value(&to_desc(ring, tail_id)->state_var, DESC_SV(tail_id, desc_finalized),
					 DESC_SV(tail_id, desc_reusable));
		break;
	case desc_read_reusable:
		break;
	}
	if (!text_push_tail(ring, d.text_next))
		return false;

	u32 next_id = (tail_id + 1) & DESC_ID_MASK;
	enum desc_read_state st = desc_read(ring, next_id, &d);
	if (st == desc_read_finalized || st == desc_read_reusable) {
		(void)ring_cmpxchg_value(&ring->tail_id, tail_id, next_id);
	} else {
		smp_rmb();
		if (ring_get(&ring->tail_id) == tail_id)
			return false;
	}
	return true;
}

// Claims the next descriptor; *id_out receives its id.
static bool desc_reserve(struct log_ring *ring, u32 *id_out)
{
	u32 head = ring_get(&ring->head_id);
	u32 id, prev;

	do {
		id = (head + 1) & DESC_ID_MASK;
		prev = id_prev_wrap(ring, id);
		if (prev == ring_get(&ring->tail_id) && !desc_push_tail(ring, prev))
			return false;
	} while (!ring_cmpxchg(&ring->head_id, &head, id));

	struct log_desc *d = to_desc(ring, id);
	u32 sv = ring_get(&d->state_var);
	if (WARN_ON_ONCE(sv != 0 && sv != DESC_SV(prev, desc_reusable)))
		return false;
	if (WARN_ON_ONCE(!ring_cmpxchg_value(&d->state_var, sv, DESC_SV(id, desc_reserved))))
		return false;
	*id_out = id;
	return true;
}

static void record_clear(struct log_record *r)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = 0;
}

// Ends a reservation that got no descriptor.
static bool reserve_fail(struct log_reservation *e, struct log_record *r)
{
	local_irq_restore(e->irqflags);
	record_clear(r);
	return false;
}

// Hands the reserved record to the writer.
static bool reserve_done(struct log_reservation *e, struct log_record *r, struct log_info *info, char *text)
{
	struct log_desc *d = to_desc(e->ring, e->id);
	r->info = info;
	r->text_buf = text;
	e->text_space = text_space_of(e->ring, d->text_begin, d->text_next);
	return true;
}

// A committed record becomes final: readers see it, nobody extends it.
static void desc_make_final(struct log_ring *ring, u32 id)
{
	if (ring_cmpxchg_value(&to_desc(ring, id)->state_var, DESC_SV(id, desc_committed),
			       DESC_SV(id, desc_finalized)))
		ring_set(&ring->last_finalized_id, id);
}

bool log_ring_reserve(struct log_reservation *e, struct log_ring *ring, struct log_record *r)
{
	unsigned int size = r->text_buf_size;
	u32 id;

	if (!text_size_ok(ring, size)) {
		record_clear(r);
		return false;
	}
	local_irq_save(e->irqflags);
	e->ring = ring;
	if (!desc_reserve(ring, &id)) {
		atomic_inc(&ring->fail);
		return reserve_fail(e, r);
	}
	e->id = id;

	struct log_desc *d = to_desc(ring, id);
	struct log_info *info = to_info(ring, id);
	u64 seq = info->seq;
	memset(info, 0, sizeof(*info));
	if (seq == 0 && desc_index(ring, id) != 0)
		seq = desc_index(ring, id);
	else
		seq += desc_count(ring);
	WRITE_ONCE(info->seq, seq);

	// The previous record can no longer be extended.
	if (seq != 0)
		desc_make_final(ring, (id - 1) & DESC_ID_MASK);

	char *text = text_alloc(ring, size, id, d);
	if (size && !text) {
		// Committed without data: readers will count it as lost.
		log_ring_commit(e);
		record_clear(r);
		return false;
	}
	return reserve_done(e, r, info, text);
}

bool log_ring_reserve_in_last(struct log_reservation *e, struct log_ring *ring, struct log_record *r,
			      u32 caller_id, unsigned int max_size)
{
	unsigned int add = r->text_buf_size;
	struct desc_copy dc;

	local_irq_save(e->irqflags);
	e->ring = ring;
	u32 id = ring_get(&ring->head_id);
	if (desc_read(ring, id, &dc) != desc_read_committed || dc.caller_id != caller_id ||
	    !ring_cmpxchg_value(&to_desc(ring, id)->state_var, DESC_SV(id, desc_committed),
				DESC_SV(id, desc_reserved)))
		return reserve_fail(e, r);
	e->id = id;

	struct log_desc *d = to_desc(ring, id);
	struct log_info *info = to_info(ring, id);
	unsigned int size;
	char *text;

	if (info->caller_id != caller_id)
		goto fail;
	if (d->text_begin & 1) {
		// No block yet: the text so far is empty.
		if (WARN_ONCE(info->text_len != 0, "wrong text_len value (%hu, expecting 0)\n", info->text_len))
			info->text_len = 0;
		size = add;
		if (!text_size_ok(ring, size) || size > max_size)
			goto fail;
		text = text_alloc(ring, size, id, d);
		if (!text)
			goto fail;
	} else {
		unsigned int have;
		if (!text_get(ring, d->text_begin, d->text_next, &have))
			goto fail;
		if (WARN_ONCE(info->text_len > have, "wrong text_len value (%hu, expecting <=%u)\n", info->text_len,
			      have))
			info->text_len = (u16)have;
		size = info->text_len + add;
		if (!text_size_ok(ring, size) || size > max_size)
			goto fail;
		text = text_realloc(ring, d, size, id);
		if (!text)
			goto fail;
	}
	r->text_buf_size = size;
	return reserve_done(e, r, info, text);

fail:
	log_ring_commit(e);
	record_clear(r);
	return false;
}

void log_ring_commit(struct log_reservation *e)
{
	struct log_ring *ring = e->ring;

	WARN_ON_ONCE(!ring_cmpxchg_value(&to_desc(ring, e->id)->state_var, DESC_SV(e->id, desc_reserved),
					 DESC_SV(e->id, desc_committed)));
	local_irq_restore(e->irqflags);
	// A newer record exists: this one can no longer be extended.
	if (ring_get(&ring->head_id) != e->id)
		desc_make_final(ring, e->id);
}

void log_ring_final_commit(struct log_reservation *e)
{
	struct log_ring *ring = e->ring;

	WARN_ON_ONCE(!ring_cmpxchg_value(&to_desc(ring, e->id)->state_var, DESC_SV(e->id, desc_reserved),
					 DESC_SV(e->id, desc_finalized)));
	local_irq_restore(e->irqflags);
	ring_set(&ring->last_finalized_id, e->id);
}

unsigned int log_ring_record_text_space(struct log_reservation *e) { return e->text_space; }

static unsigned int count_lines(const char *text, unsigned int len)
{
	unsigned int lines = 1;
	for (unsigned int i = 0; i < len; i++)
		if (text[i] == '\n')
			lines++;
	return lines;
}

// The sequence of the oldest record still kept.
static u64 tail_seq(struct log_ring *ring)
{
	struct desc_copy d;
	for (;;) {
		u32 id = ring_get(&ring->tail_id);
		enum desc_read_state st = desc_read(ring, id, &d);
		if (st == desc_read_finalized || st == desc_read_reusable)
			return d.seq;
	}
}

// Copies the first readable record at or after seq (either part of r may be
// absent); *found receives its sequence.
static bool log_ring_read(struct log_ring *ring, u64 seq, struct log_record *r, unsigned int *line_count,
			  u64 *found)
{
	struct desc_copy d;

	for (;;) {
		u32 id = DESC_ID(ring_get(&to_desc(ring, seq)->state_var));
		int err = desc_check_finalized(ring, id, seq, &d);
		if (!err) {
			struct log_info *info = to_info(ring, id);
			unsigned int text_len = READ_ONCE(info->text_len);
			if (r && r->info) {
				memcpy(r->info, info, sizeof(*info));
				text_len = r->info->text_len;
			}
			if ((r && r->text_buf) || line_count) {
				unsigned int len;
				const char *text = text_get(ring, d.text_begin, d.text_next, &len);
				if (!text || len < text_len) {
					err = -ENOENT;
				} else {
					if (line_count)
						*line_count = count_lines(text, text_len);
					if (r && r->text_buf)
						memcpy(r->text_buf, text, min(text_len, r->text_buf_size));
				}
			}
			smp_rmb();
			// The record may have been recycled while it was copied.
			if (!err)
				err = desc_check_finalized(ring, id, seq, &d);
			if (!err) {
				*found = seq;
				return true;
			}
		}
		u64 oldest = tail_seq(ring);
		if (seq < oldest)
			seq = oldest;
		else if (err == -ENOENT)
			seq++;
		else
			return false;
	}
}

bool log_ring_read_valid(struct log_ring *ring, u64 seq, struct log_record *r)
{
	u64 found;
	return log_ring_read(ring, seq, r, nullptr, &found);
}

bool log_ring_read_valid_info(struct log_ring *ring, u64 seq, struct log_info *info, unsigned int *line_count)
{
	struct log_record r = {info, nullptr, 0};
	u64 found;
	return log_ring_read(ring, seq, &r, line_count, &found);
}

u64 log_ring_first_valid_seq(struct log_ring *ring)
{
	u64 found;
	if (log_ring_read(ring, 0, nullptr, nullptr, &found))
		return found;
	return 0;
}

u64 log_ring_next_seq(struct log_ring *ring)
{
	struct desc_copy d;
	u32 id = ring_get(&ring->last_finalized_id);
	enum desc_read_state st = desc_read(ring, id, &d);
	u64 seq = 0;
	u64 found;

	if ((st == desc_read_finalized || st == desc_read_reusable) && d.seq)
		seq = d.seq + 1;
	while (log_ring_read(ring, seq, nullptr, nullptr, &found))
		seq = found + 1;
	return seq;
}
