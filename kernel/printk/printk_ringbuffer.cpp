// The log ring. Records are a descriptor ring (state word, text block
// positions) paired with `log_info` records, and a text ring of 4-byte
// aligned blocks that start with the id of their descriptor. A store runs
// from reserve to commit with local interrupts masked, which on this
// uniprocessor orders it against every other writer and reader.
#include "printk_ringbuffer.h"

#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>

#define DESC_ID_MASK 0x3fffffffu
#define DESC_STATE_SHIFT 30
#define DESC_SV(id, state) (((u32)(state) << DESC_STATE_SHIFT) | ((id) & DESC_ID_MASK))
#define DESC_ID(sv) ((sv) & DESC_ID_MASK)
#define DESC_STATE(sv) ((enum log_desc_state)((sv) >> DESC_STATE_SHIFT))

// Positions of records without a text block.
#define NO_TEXT_EMPTY 3u
#define NO_TEXT_FAILED 1u

static u32 desc_count(const struct log_ring *ring) { return 1u << ring->desc_count_bits; }
static u32 desc_index(const struct log_ring *ring, u32 id) { return id & (desc_count(ring) - 1); }
static struct log_desc *to_desc(struct log_ring *ring, u32 id) { return &ring->descs[desc_index(ring, id)]; }
static struct log_info *to_info(struct log_ring *ring, u32 id) { return &ring->infos[desc_index(ring, id)]; }
static u32 text_size(const struct log_ring *ring) { return 1u << ring->text_size_bits; }
static u32 text_index(const struct log_ring *ring, u32 pos) { return pos & (text_size(ring) - 1); }
static u32 text_wraps(const struct log_ring *ring, u32 pos) { return pos >> ring->text_size_bits; }
static u32 to_blk_size(unsigned int size) { return ALIGN((u32)size + 4, 4u); }

// Fails a request whose block could never fit.
static bool text_size_ok(const struct log_ring *ring, unsigned int size)
{
	return size == 0 || to_blk_size(size) <= text_size(ring) - 4;
}

void log_ring_init(struct log_ring *ring, char *text, unsigned int text_size_bits, struct log_desc *descs,
		   unsigned int desc_count_bits, struct log_info *infos)
{
	u32 count = 1u << desc_count_bits;

	memset(descs, 0, count * sizeof(*descs));
	memset(infos, 0, count * sizeof(*infos));
	ring->desc_count_bits = desc_count_bits;
	ring->descs = descs;
	ring->infos = infos;
	ring->head_id = ring->tail_id = ring->last_finalized_id = (0u - count - 1) & DESC_ID_MASK;
	ring->text_size_bits = text_size_bits;
	ring->text = text;
	ring->text_head = ring->text_tail = 0u - (1u << text_size_bits);
	ring->fail = 0;

	// The last slot holds a reusable descriptor so that the first record
	// gets index 0 and sequence 0.
	descs[count - 1].state_var = DESC_SV(ring->head_id, desc_reusable);
	descs[count - 1].text_begin = NO_TEXT_FAILED;
	descs[count - 1].text_next = NO_TEXT_FAILED;
	infos[0].seq = 0 - (u64)count;
	infos[count - 1].seq = 0;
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
	char *db;
	unsigned int blen;
	if (text_wraps(ring, begin) == text_wraps(ring, next) && begin < next) {
		db = ring->text + text_index(ring, begin);
		blen = next - begin;
	} else if (text_wraps(ring, begin + text_size(ring)) == text_wraps(ring, next)) {
		db = ring->text;
		blen = text_index(ring, next);
	} else {
		return nullptr;
	}
	if ((begin & 3) || (next & 3) || blen < 4)
		return nullptr;
	*len = blen - 4;
	return db + 4;
}

// Recycles the blocks from the text tail up to position p.
static bool text_push_tail(struct log_ring *ring, u32 p)
{
	if (p & 1)
		return true;
	while (p - ring->text_tail - 1 < text_size(ring)) {
		if (ring->text_tail == ring->text_head) {
			// No block is left: the ring is empty up to p.
			ring->text_tail = p;
			return true;
		}
		u32 id = *(u32 *)(ring->text + text_index(ring, ring->text_tail));
		struct log_desc *d = to_desc(ring, id);
		enum log_desc_state st = DESC_STATE(d->state_var);
		if (DESC_ID(d->state_var) != id || (st != desc_finalized && st != desc_reusable) ||
		    d->text_begin != ring->text_tail)
			return false;
		d->state_var = DESC_SV(id, desc_reusable);
		ring->text_tail = d->text_next;
	}
	return true;
}

// Allocates a block for size bytes of text owned by descriptor id.
static char *text_alloc(struct log_ring *ring, unsigned int size, u32 id, struct log_desc *d)
{
	if (size == 0) {
		d->text_begin = d->text_next = NO_TEXT_EMPTY;
		return nullptr;
	}
	u32 begin = ring->text_head;
	u32 next = begin + to_blk_size(size);
	if (text_wraps(ring, next) != text_wraps(ring, begin))
		next = (next & ~(text_size(ring) - 1)) + to_blk_size(size);
	if (!text_push_tail(ring, next - text_size(ring))) {
		d->text_begin = d->text_next = NO_TEXT_FAILED;
		return nullptr;
	}
	ring->text_head = next;
	*(u32 *)(ring->text + text_index(ring, begin)) = id;
	d->text_begin = begin;
	d->text_next = next;
	if (text_wraps(ring, begin) != text_wraps(ring, next)) {
		*(u32 *)ring->text = id;
		return ring->text + 4;
	}
	return ring->text + text_index(ring, begin) + 4;
}

// Makes room in the descriptor ring by retiring its oldest record.
static bool desc_push_tail(struct log_ring *ring, u32 tail_id)
{
	struct log_desc *d = to_desc(ring, tail_id);
	enum log_desc_state st = DESC_STATE(d->state_var);

	if (DESC_ID(d->state_var) != tail_id)
		return DESC_ID(d->state_var) != ((tail_id - desc_count(ring)) & DESC_ID_MASK);
	if (st == desc_reserved || st == desc_committed)
		return false;
	if (st == desc_finalized)
		d->state_var = DESC_SV(tail_id, desc_reusable);
	if (!text_push_tail(ring, d->text_next))
		return false;

	struct log_desc *n = to_desc(ring, tail_id + 1);
	enum log_desc_state nst = DESC_STATE(n->state_var);
	if (DESC_ID(n->state_var) == ((tail_id + 1) & DESC_ID_MASK) &&
	    (nst == desc_finalized || nst == desc_reusable)) {
		ring->tail_id = (tail_id + 1) & DESC_ID_MASK;
		return true;
	}
	return false;
}

static void record_clear(struct log_record *r)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = 0;
}

static void desc_finalize(struct log_ring *ring, u32 id)
{
	struct log_desc *d = to_desc(ring, id);
	if (d->state_var == DESC_SV(id, desc_committed)) {
		d->state_var = DESC_SV(id, desc_finalized);
		ring->last_finalized_id = id & DESC_ID_MASK;
	}
}

bool log_ring_reserve(struct log_reservation *e, struct log_ring *ring, struct log_record *r)
{
	unsigned int size = r->text_buf_size;

	if (!text_size_ok(ring, size)) {
		record_clear(r);
		return false;
	}
	local_irq_save(e->irqflags);
	e->ring = ring;

	u32 head = ring->head_id;
	u32 id = (head + 1) & DESC_ID_MASK;
	u32 prev_wrap = (id - desc_count(ring)) & DESC_ID_MASK;
	if (prev_wrap == ring->tail_id && !desc_push_tail(ring, ring->tail_id))
		goto fail;

	{
		struct log_desc *d = to_desc(ring, id);
		u32 sv = d->state_var;
		if (sv != 0 && sv != DESC_SV(prev_wrap, desc_reusable))
			goto fail;
		d->state_var = DESC_SV(id, desc_reserved);
		ring->head_id = id;
		e->id = id;

		struct log_info *info = to_info(ring, id);
		u64 seq = info->seq;
		if (seq == 0 && desc_index(ring, id) != 0)
			seq = desc_index(ring, id);
		else
			seq += desc_count(ring);
		memset(info, 0, sizeof(*info));
		info->seq = seq;

		// The previous record can no longer be extended.
		if (seq != 0)
			desc_finalize(ring, id - 1);

		char *buf = text_alloc(ring, size, id, d);
		if (size && !buf) {
			// Committed without data: readers will count it as lost.
			d->state_var = DESC_SV(id, desc_committed);
			local_irq_restore(e->irqflags);
			record_clear(r);
			return false;
		}
		r->info = info;
		r->text_buf = buf;
		e->text_space = text_space_of(ring, d->text_begin, d->text_next);
		return true;
	}

fail:
	ring->fail++;
	local_irq_restore(e->irqflags);
	record_clear(r);
	return false;
}

bool log_ring_reserve_in_last(struct log_reservation *e, struct log_ring *ring, struct log_record *r,
			      u32 caller_id, unsigned int max_size)
{
	unsigned int add = r->text_buf_size;
	local_irq_save(e->irqflags);
	e->ring = ring;

	u32 id = ring->head_id;
	struct log_desc *d = to_desc(ring, id);
	struct log_info *info = to_info(ring, id);
	if (d->state_var != DESC_SV(id, desc_committed) || info->caller_id != caller_id) {
		local_irq_restore(e->irqflags);
		record_clear(r);
		return false;
	}
	d->state_var = DESC_SV(id, desc_reserved);
	e->id = id;

	char *buf;
	unsigned int size;
	if (d->text_begin & 1) {
		// No block yet: the text so far is empty.
		info->text_len = 0;
		size = add;
		if (!text_size_ok(ring, size) || size > max_size)
			goto fail;
		buf = text_alloc(ring, size, id, d);
		if (!buf)
			goto fail;
	} else {
		unsigned int have;
		buf = text_get(ring, d->text_begin, d->text_next, &have);
		if (!buf)
			goto fail;
		if (info->text_len > have)
			info->text_len = have;
		size = info->text_len + add;
		if (!text_size_ok(ring, size) || size > max_size)
			goto fail;
		// Only the newest block can grow.
		if (ring->text_head != d->text_next)
			goto fail;
		u32 begin = d->text_begin;
		u32 next = begin + to_blk_size(size);
		if (text_wraps(ring, next) != text_wraps(ring, begin))
			next = (next & ~(text_size(ring) - 1)) + to_blk_size(size);
		if (ring->text_head - next >= text_size(ring)) {
			if (!text_push_tail(ring, next - text_size(ring)))
				goto fail;
			bool was_wrapped = text_wraps(ring, begin) != text_wraps(ring, d->text_next);
			ring->text_head = next;
			if (text_wraps(ring, begin) != text_wraps(ring, next) && !was_wrapped) {
				*(u32 *)ring->text = id;
				memmove(ring->text + 4, buf, d->text_next - begin - 4);
				buf = ring->text + 4;
			}
			d->text_next = next;
		}
	}
	r->info = info;
	r->text_buf = buf;
	r->text_buf_size = size;
	e->text_space = text_space_of(ring, d->text_begin, d->text_next);
	return true;

fail:
	d->state_var = DESC_SV(id, desc_committed);
	local_irq_restore(e->irqflags);
	record_clear(r);
	return false;
}

void log_ring_commit(struct log_reservation *e)
{
	struct log_ring *ring = e->ring;
	struct log_desc *d = to_desc(ring, e->id);
	if (d->state_var == DESC_SV(e->id, desc_reserved))
		d->state_var = DESC_SV(e->id, desc_committed);
	local_irq_restore(e->irqflags);
	// A newer record exists: this one can no longer be extended.
	if (ring->head_id != e->id)
		desc_finalize(ring, e->id);
}

void log_ring_final_commit(struct log_reservation *e)
{
	struct log_ring *ring = e->ring;
	struct log_desc *d = to_desc(ring, e->id);
	if (d->state_var == DESC_SV(e->id, desc_reserved))
		d->state_var = DESC_SV(e->id, desc_finalized);
	local_irq_restore(e->irqflags);
	ring->last_finalized_id = e->id;
}

unsigned int log_ring_record_text_space(struct log_reservation *e) { return e->text_space; }

// 0: readable; -EINVAL: not (yet) available; -ENOENT: lost.
static int desc_read_finalized(struct log_ring *ring, u32 id, u64 seq)
{
	struct log_desc *d = to_desc(ring, id);
	enum log_desc_state st = DESC_STATE(d->state_var);
	if (DESC_ID(d->state_var) != id || st == desc_reserved || st == desc_committed ||
	    to_info(ring, id)->seq != seq)
		return -EINVAL;
	if (st == desc_reusable || (d->text_begin == NO_TEXT_FAILED && d->text_next == NO_TEXT_FAILED))
		return -ENOENT;
	return 0;
}

static unsigned int count_lines(const char *text, unsigned int len)
{
	unsigned int lines = 1;
	for (unsigned int i = 0; i < len; i++)
		if (text[i] == '\n')
			lines++;
	return lines;
}

// Reads the first readable record at or after seq into r (either part may
// be absent); *found receives its sequence.
static bool log_ring_read(struct log_ring *ring, u64 seq, struct log_record *r, unsigned int *line_count,
			  u64 *found)
{
	unsigned long flags;
	local_irq_save(flags);
	for (;;) {
		u32 id = DESC_ID(ring->descs[seq & (desc_count(ring) - 1)].state_var);
		int err = desc_read_finalized(ring, id, seq);
		if (!err) {
			struct log_info *info = to_info(ring, id);
			struct log_desc *d = to_desc(ring, id);
			if (r && r->info)
				*r->info = *info;
			if ((r && r->text_buf) || line_count) {
				unsigned int len;
				char *text = text_get(ring, d->text_begin, d->text_next, &len);
				if (!text || len < info->text_len) {
					err = -ENOENT;
				} else {
					if (line_count)
						*line_count = count_lines(text, info->text_len);
					if (r && r->text_buf)
						memcpy(r->text_buf, text, min((unsigned int)info->text_len, r->text_buf_size));
				}
			}
			if (!err) {
				*found = seq;
				local_irq_restore(flags);
				return true;
			}
		}
		// Not readable: move to the tail if seq fell behind it, past a lost
		// record, or give up on one not yet written.
		struct log_desc *td = to_desc(ring, ring->tail_id);
		u64 tail_seq = to_info(ring, ring->tail_id)->seq;
		enum log_desc_state tst = DESC_STATE(td->state_var);
		if ((tst == desc_finalized || tst == desc_reusable) && seq < tail_seq)
			seq = tail_seq;
		else if (err == -ENOENT)
			seq++;
		else
			break;
	}
	local_irq_restore(flags);
	return false;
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
	u32 id = ring->last_finalized_id;
	struct log_desc *d = to_desc(ring, id);
	enum log_desc_state st = DESC_STATE(d->state_var);
	u64 seq = 0;
	if (DESC_ID(d->state_var) == id && (st == desc_finalized || st == desc_reusable)) {
		seq = to_info(ring, id)->seq;
		if (seq)
			seq++;
	}
	u64 found;
	while (log_ring_read(ring, seq, nullptr, nullptr, &found))
		seq = found + 1;
	return seq;
}
