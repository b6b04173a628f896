// Fragment streams into the fragment-queue engine, under a family of the
// target's own with a one-byte key. Each 3-byte record of the input is a
// fragment: offset (byte 0, in units of 8), length (byte 1, 1 to 256) and
// queue (low two bits of byte 2); bit 7 of byte 2 asks for reassembly of
// that queue when its bytes from 0 on are all there.
//
// Invariants: an accepted fragment overlaps nothing accepted before; a
// duplicate lies wholly on accepted bytes; an overlap touches one; the
// runs are ordered, disjoint, chained by exact adjacency, with the tail on
// the last run; a reassembled datagram holds every byte in order; after
// every input all memory charged to the directory is back and nothing leaks.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kboot.h"
#include <net/inet_frag.h>
#include <zelvo/jiffies.h>

namespace {

void fq_constructor(struct inet_frag_queue *q, const void *key) { memcpy(q->key, key, 4); }

void fq_expire(struct timer_list *t)
{
	struct inet_frag_queue *q = container_of(t, struct inet_frag_queue, timer);

	inet_frag_put(q);
}

struct inet_frags fuzz_frags = {
	.queue_size = sizeof(struct inet_frag_queue),
	.constructor = fq_constructor,
	.expire = fq_expire,
	.cache_name = "fuzz-frags",
	.hash_params =
		{
			.key_len = 4,
			.key_offset = offsetof(struct inet_frag_queue, key),
			.head_offset = offsetof(struct inet_frag_queue, node),
			.automatic_shrinking = true,
		},
};

struct fqdir *dir;
constexpr int SPAN = 255 * 8 + 256;

u8 pattern(int i) { return (u8)(i * 13 + 5); }

struct tracked {
	struct inet_frag_queue *q = nullptr;
	std::vector<bool> have = std::vector<bool>(SPAN, false);
	int high = 0;
};

void check_runs(struct inet_frag_queue *q)
{
	int prev_end = -1;
	struct sk_buff *last_head = nullptr, *last_member = nullptr;

	for (struct rb_node *n = rb_first(&q->fragments); n; n = rb_next(n)) {
		struct sk_buff *h = rb_entry(n, struct sk_buff, rbnode);
		int start = FRAG_CB(h)->offset, sum = 0, at = start;

		fuzz_check(start >= prev_end, "runs overlap at %d", start);
		for (struct sk_buff *s = h; s; s = FRAG_CB(s)->next_frag) {
			fuzz_check(FRAG_CB(s)->offset == at, "run member at %d, expected %d", FRAG_CB(s)->offset, at);
			at += (int)s->len;
			sum += (int)s->len;
			last_member = s;
		}
		fuzz_check(FRAG_CB(h)->run_len == sum, "run_len %d, members %d", FRAG_CB(h)->run_len, sum);
		prev_end = start + sum;
		last_head = h;
	}
	fuzz_check(q->last_run_head == last_head && q->tail == last_member, "tail off the last run");
}

void reassemble(tracked &t)
{
	struct inet_frag_queue *q = t.q;
	struct sk_buff *head = rb_entry(rb_first(&q->fragments), struct sk_buff, rbnode);
	struct sk_buff *completing = q->tail, *parent = nullptr;

	// The tail completes it; its parent is the member before it in the last run.
	for (struct sk_buff *s = q->last_run_head; s && s != completing; s = FRAG_CB(s)->next_frag)
		parent = s;
	(void)head;
	spin_lock(&q->lock);
	inet_frag_kill(q);
	void *link = inet_frag_reasm_prepare(q, completing, parent);
	fuzz_check(link, "prepare failed");
	inet_frag_reasm_finish(q, completing, link, false);
	spin_unlock(&q->lock);
	fuzz_check((int)completing->len == t.high, "datagram of %u bytes, expected %d", completing->len, t.high);
	std::vector<u8> got((size_t)t.high);
	fuzz_check(skb_copy_bits(completing, 0, got.data(), t.high) == 0, "copy");
	for (int i = 0; i < t.high; i++)
		fuzz_check(got[(size_t)i] == pattern(i), "byte %d", i);
	consume_skb(completing);
	inet_frag_put(q);
	t = tracked();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	ktest_skb_boot();
	if (inet_frag_wq_setup() || inet_frags_init(&fuzz_frags) || fqdir_init(&dir, &fuzz_frags, nullptr))
		abort();
	dir->high_thresh = 1 << 24;
	dir->timeout = 30 * HZ;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tracked queues[4];

	for (size_t i = 0; i + 3 <= size; i += 3) {
		int offset = data[i] * 8, len = data[i + 1] + 1, end = offset + len;
		u32 key = data[i + 2] & 3;
		tracked &t = queues[key];

		if (!t.q) {
			t.q = inet_frag_find(dir, &key);
			fuzz_check(t.q, "no queue");
		}
		struct sk_buff *skb = alloc_skb((unsigned int)len, GFP_ATOMIC);
		fuzz_check(skb, "no buffer");
		u8 *p = (u8 *)skb_put(skb, (unsigned int)len);
		for (int b = offset; b < end; b++)
			p[b - offset] = pattern(b);
		skb_reset_network_header(skb);

		int covered = 0;
		for (int b = offset; b < end; b++)
			covered += t.have[(size_t)b];
		int res = inet_frag_queue_insert(t.q, skb, offset, end);
		if (res == FRAG_INSERT_OK) {
			fuzz_check(covered == 0, "accepted over %d queued bytes at %d..%d", covered, offset, end);
			for (int b = offset; b < end; b++)
				t.have[(size_t)b] = true;
			t.high = end > t.high ? end : t.high;
			atomic_add((int)skb->truesize, &dir->mem);
		} else {
			fuzz_check(res == FRAG_INSERT_DUP ? covered == len : res == FRAG_INSERT_OVERLAP && covered > 0,
				   "result %d with %d of %d bytes queued at %d..%d", res, covered, len, offset, end);
			kfree_skb(skb);
		}
		check_runs(t.q);

		if (data[i + 2] & 0x80) {
			bool whole = t.high > 0;
			for (int b = 0; b < t.high && whole; b++)
				whole = t.have[(size_t)b];
			if (whole)
				reassemble(t);
		}
	}
	for (tracked &t : queues) {
		if (!t.q)
			continue;
		spin_lock(&t.q->lock);
		inet_frag_kill(t.q);
		spin_unlock(&t.q->lock);
		inet_frag_put(t.q);
	}
	rcu_test_end_grace_period();
	fuzz_check(atomic_read(&dir->mem) == 0, "%d bytes left charged", atomic_read(&dir->mem));
	return 0;
}
