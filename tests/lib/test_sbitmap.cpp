/*
 * Exercises a sbitmap_queue, a map of tags split into words, from one thread, and compares its
 * words, hints, counters and printed text with exact values. Taking a tag sets a bit in a word;
 * returning one with sbitmap_queue_clear() marks it in that word's cleared mask, which a later
 * search or a resize folds back, while a batch return changes the words directly. Returned tags
 * also count towards the next batch of wake-ups, and the test waiters log the order in which they
 * are woken. A test calls make() before it uses the fixture's queue or hint, and sets the hint to
 * 0 when it needs particular tags.
 */
#include <random>
#include <set>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/sbitmap.h>
#include <zelvo/gfp.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include "support/krandom.h"
#include "support/kwarn.h"

namespace {

struct sb_fixture : ::testing::Test {
	struct sbitmap_queue sbq = {};
	// Set only after a successful init, so TearDown() never frees a queue that was not built, for
	// example when a test uses only local maps.
	bool inited = false;
	void SetUp() override
	{
		ktest_boot();
		// A map's first hint is random unless it is round robin, so the fixed seed keeps runs
		// repeatable.
		random_seed(1124);
	}
	void TearDown() override
	{
		if (inited)
			sbitmap_queue_free(&sbq);
	}
	// A shift of -1 lets the map choose its word size from depth. A failed ASSERT returns only
	// from make(), before inited is set; the calling test goes on.
	void make(unsigned int depth, int shift = -1, bool round_robin = false)
	{
		ASSERT_EQ(sbitmap_queue_init_node(&sbq, depth, shift, round_robin, GFP_KERNEL, NUMA_NO_NODE), 0);
		inited = true;
	}
	// Valid only after make() with a nonzero depth, since an empty map has no hint. Assigning
	// through the reference moves the place where the next search starts.
	unsigned int &hint() { return *sbq.sb.alloc_hint; }
};

// A waiter that records its wake-up instead of sleeping.
struct test_waiter {
	struct sbq_waiter w = {};
	int id;
	// Borrowed from the test, so the vector must outlive each wake-up of this waiter.
	std::vector<int> *log;

	// Runs inside the wake-up call itself, so the log is complete as soon as the clear or wake_all
	// call returns.
	static int wake(struct wait_queue_entry *e, unsigned int mode, int flags, void *key)
	{
		// Two steps outwards: from the wait entry to the sbq_waiter that holds it, then to the
		// test_waiter around that.
		test_waiter *t = container_of(container_of(e, struct sbq_waiter, wait), test_waiter, w);
		t->log->push_back(t->id);
		// Unlinks the entry so that a later batch cannot wake it again. ws_active is not touched
		// here; the waiter stays counted until sbitmap_finish_wait().
		list_del_init(&e->link);
		// A nonzero result counts as a successful wake-up, which is what uses up the number of
		// exclusive waiters to wake.
		return 1;
	}
	test_waiter(int i, std::vector<int> *l) : id(i), log(l)
	{
		init_waitqueue_func_entry(&w.wait, wake);
	}
};

} // namespace

TEST_F(sb_fixture, init_shapes)
{
	struct shape {
		unsigned int depth;
		unsigned int shift, map_nr, last_depth;
	};
	// With shift -1 the words are as large as possible, up to 32 bits, while four full words still
	// fit; below depth 4 they stay at 32. For depth 100, four words of 32 would need 128 bits, so
	// the shift drops to 4: six words of 16 and a last one of 100 - 96 = 4.
	const shape shapes[] = {
		{1, 5, 1, 1}, {3, 5, 1, 3}, {4, 0, 4, 1}, {7, 0, 7, 1}, {8, 1, 4, 2},
		{100, 4, 7, 4}, {127, 4, 8, 15}, {128, 5, 4, 32}, {1000, 5, 32, 8},
	};
	for (const shape &s : shapes) {
		struct sbitmap sb;
		ASSERT_EQ(sbitmap_init_node(&sb, s.depth, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
		EXPECT_EQ(sb.shift, s.shift) << s.depth;
		EXPECT_EQ(sb.map_nr, s.map_nr) << s.depth;
		EXPECT_EQ(__map_depth(&sb, sb.map_nr - 1), s.last_depth) << s.depth;
		EXPECT_LT(*sb.alloc_hint, s.depth) << "a random start below the depth";
		EXPECT_EQ(sbitmap_weight(&sb), 0u);
		sbitmap_free(&sb);
	}

	struct sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	EXPECT_EQ(sb.map, nullptr);
	EXPECT_EQ(sb.alloc_hint, nullptr);
	EXPECT_FALSE(sbitmap_any_bit_set(&sb));
	// A shift of 6 would put 64 bits in a word, more than the 32 that a word holds here.
	EXPECT_EQ(sbitmap_init_node(&sb, 64, 6, GFP_KERNEL, NUMA_NO_NODE, false, true), -EINVAL);
	ASSERT_EQ(sbitmap_init_node(&sb, 64, 3, GFP_KERNEL, NUMA_NO_NODE, true, true), 0);
	EXPECT_EQ(sb.map_nr, 8u);
	EXPECT_EQ(*sb.alloc_hint, 0u) << "round robin starts at 0";
	sbitmap_free(&sb);
}

TEST_F(sb_fixture, init_failures_free_everything)
{
	unsigned long live = ktest_slab_live_objects();
	for (unsigned long n = 1; n <= 3; n++) {
		struct sbitmap_queue q;
		{
			// The guard's block ends before the live objects are counted, so only the init call
			// runs with the injected failure.
			auto fail = ScopedAllocFailure::nth(n);
			EXPECT_EQ(sbitmap_queue_init_node(&q, 100, -1, false, GFP_KERNEL, NUMA_NO_NODE), -ENOMEM) << n;
		}
		EXPECT_EQ(ktest_slab_live_objects(), live) << "allocation " << n;
	}
	make(100);
}

// Random gets, single returns and batch operations are mirrored in a set of busy tags. The map
// must agree with the set after each step, whether a tag was returned through cleared or straight
// into the word.
TEST_F(sb_fixture, every_tag_once)
{
	std::mt19937 rng(124);
	for (unsigned int depth : {1u, 5u, 100u, 256u, 300u}) {
		SCOPED_TRACE(depth);
		struct sbitmap_queue q;
		// Depth 5 is the round-robin case; the batch branch below skips it because such maps
		// refuse batch gets.
		ASSERT_EQ(sbitmap_queue_init_node(&q, depth, -1, depth == 5, GFP_KERNEL, NUMA_NO_NODE), 0);
		std::set<int> busy;
		for (int step = 0; step < 3000; step++) {
			unsigned int op = rng() % 8;
			if (op < 4) {
				int tag = __sbitmap_queue_get(&q);
				if (busy.size() == depth) {
					ASSERT_EQ(tag, -1);
					EXPECT_EQ(*q.sb.alloc_hint, 0u) << "a full map resets the hint";
				} else {
					ASSERT_GE(tag, 0);
					ASSERT_LT(tag, (int)depth);
					ASSERT_TRUE(busy.insert(tag).second) << "tag " << tag << " handed out twice";
				}
			} else if (op < 6 && !busy.empty()) {
				auto it = busy.begin();
				std::advance(it, rng() % busy.size());
				sbitmap_queue_clear(&q, (unsigned int)*it, 0);
				busy.erase(it);
			} else if (op == 6 && !q.sb.round_robin) {
				unsigned int off = 0;
				int n = 1 + (int)(rng() % 5);
				unsigned long mask = sbitmap_queue_get_batch(&q, n, &off);
				// Bit b of the mask stands for tag off + b. Clear bits are skipped, so a batch
				// with gaps would pass too; with n at most 5 the shift stays far below the word
				// width.
				for (int b = 0; mask >> b; b++) {
					if (!(mask >> b & 1))
						continue;
					ASSERT_LT(off + b, depth);
					ASSERT_TRUE(busy.insert((int)(off + b)).second);
				}
			} else if (op == 7 && busy.size() >= 3) {
				// Give back up to three tags at once, as a batch.
				std::vector<int> tags;
				for (int i = 0; i < 3; i++) {
					auto it = busy.begin();
					std::advance(it, rng() % busy.size());
					// Tags are stored 7 too high because the put below is given 7 as its offset
					// and subtracts it. Erasing each pick at once keeps the three different.
					tags.push_back(*it + 7);
					busy.erase(it);
				}
				sbitmap_queue_put_batch(&q, 7, tags.data(), (int)tags.size());
			}
			ASSERT_EQ(sbitmap_weight(&q.sb), busy.size());
			ASSERT_EQ(sbitmap_any_bit_set(&q.sb), !busy.empty());
		}
		// Drain: every free tag exactly once more.
		while ((int)busy.size() < (int)depth) {
			int tag = __sbitmap_queue_get(&q);
			ASSERT_GE(tag, 0);
			ASSERT_TRUE(busy.insert(tag).second);
		}
		EXPECT_EQ(__sbitmap_queue_get(&q), -1);
		sbitmap_queue_free(&q);
	}
}

TEST_F(sb_fixture, cleared_bits_are_folded_on_demand)
{
	make(64);
	hint() = 0;
	std::vector<int> tags;
	for (int i = 0; i < 64; i++)
		tags.push_back(__sbitmap_queue_get(&sbq));
	EXPECT_EQ(__sbitmap_queue_get(&sbq), -1);
	EXPECT_EQ(hint(), 0u);
	sbitmap_queue_clear(&sbq, 37, 0);
	// Tag 37 with 16-bit words is bit 5 of word 2: 37 >> 4 = 2 and 37 & 15 = 5.
	EXPECT_EQ(sbq.sb.map[37 >> sbq.sb.shift].cleared, 1UL << (37 & 15)) << "returned into cleared, not word";
	EXPECT_EQ(sbitmap_weight(&sbq.sb), 63u);
	EXPECT_EQ(hint(), 37u) << "the freeing CPU's hint";
	// The word still shows the bit as taken, so this get succeeds only by folding the cleared mask
	// into the word first.
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 37);
	EXPECT_EQ(sbq.sb.map[37 >> sbq.sb.shift].cleared, 0u);

	// Resizing folds every cleared mask.
	sbitmap_queue_clear(&sbq, 3, 0);
	sbitmap_queue_clear(&sbq, 50, 0);
	sbitmap_queue_resize(&sbq, 40);
	EXPECT_EQ(sbq.sb.depth, 40u);
	EXPECT_EQ(sbq.sb.map_nr, 3u);
	EXPECT_EQ(sbq.sb.map[0].cleared, 0u);
	EXPECT_EQ(sbq.sb.map[0].word & 8, 0u);
	// All 64 tags were busy before 3 and 50 came back. The new depth covers tags 0 to 39, of which
	// only 3 is free, so 40 - 1 = 39.
	EXPECT_EQ(sbitmap_weight(&sbq.sb), 39u) << "counted over the new depth";
	hint() = 0;
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 3);
	EXPECT_EQ(__sbitmap_queue_get(&sbq), -1) << "bit 50 lies beyond the new depth";
}

TEST_F(sb_fixture, shallow_allocation_uses_the_low_bits_of_each_word)
{
	ktest_expect_warning("lib/sbitmap.cpp:");
	make(256);
	ASSERT_EQ(sbq.sb.shift, 5u);
	std::set<int> got;
	int tag;
	// The limit of 2 applies within each word, so the tags are 0, 1, 32, 33, 64 and so on, until
	// each word's two low bits are taken.
	while ((tag = sbitmap_get_shallow(&sbq.sb, 2)) >= 0) {
		EXPECT_LT(tag % 32, 2) << tag;
		EXPECT_TRUE(got.insert(tag).second);
	}
	EXPECT_EQ(got.size(), 16u) << "two bits in each of 8 words";

	// Below the announced minimum: reported once.
	KlogCapture log;
	unsigned int before = ktest_warning_count();
	// Must be announced before shallower gets are made: the wake batch shrinks to match the fewer
	// tags such callers can hold. The gets below ask for 3, less than the announced 4.
	sbitmap_queue_min_shallow_depth(&sbq, 4);
	EXPECT_EQ(sbq.wake_batch, 4u) << "8 words x 4 usable bits / 8";
	(void)sbitmap_queue_get_shallow(&sbq, 3);
	(void)sbitmap_queue_get_shallow(&sbq, 3);
	EXPECT_EQ(ktest_warning_count() - before, 1u);
}

TEST_F(sb_fixture, batches_of_contiguous_tags)
{
	make(64);
	ASSERT_EQ(sbq.sb.shift, 4u);
	hint() = 0;
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 0);
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 1);
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 2);
	hint() = 0;
	unsigned int off = 99;
	// Tags 0 to 2 are busy, so the four tags start at bit 3. The mask is relative to off, and the
	// word becomes 0x07 | 0x78 = 0x7f.
	EXPECT_EQ(sbitmap_queue_get_batch(&sbq, 4, &off), 0xfUL);
	EXPECT_EQ(off, 3u);
	EXPECT_EQ(sbq.sb.map[0].word, 0x7fUL);

	// A word whose only free bit is the top one serves a batch of 1.
	sbq.sb.map[0].word = 0x7fff;
	hint() = 0;
	EXPECT_EQ(sbitmap_queue_get_batch(&sbq, 1, &off), 1UL);
	EXPECT_EQ(off, 15u);
	// A batch that does not fit goes on to the next word.
	hint() = 0;
	// Word 0 is now full, so sixteen tags fit only in the empty word 1, whose first tag is 16.
	EXPECT_EQ(sbitmap_queue_get_batch(&sbq, 16, &off), 0xffffUL);
	EXPECT_EQ(off, 16u);

	// Returned as a batch: straight into the words.
	const int tags[] = {3 + 100, 4 + 100, 5 + 100, 6 + 100, 15 + 100, 16 + 100};
	sbitmap_queue_put_batch(&sbq, 100, tags, 6);
	// Tags 3 to 6 (0x78) and 15 (0x8000) leave 0xffff, giving 0x7f87. Tag 16 is bit 0 of word 1.
	EXPECT_EQ(sbq.sb.map[0].word, 0x7f87UL);
	EXPECT_EQ(sbq.sb.map[1].word, 0xfffeUL);
	EXPECT_EQ(sbq.sb.map[0].cleared, 0u);
	EXPECT_EQ(hint(), 16u) << "the last tag";

	struct sbitmap_queue rr;
	ASSERT_EQ(sbitmap_queue_init_node(&rr, 64, -1, true, GFP_KERNEL, NUMA_NO_NODE), 0);
	EXPECT_EQ(sbitmap_queue_get_batch(&rr, 2, &off), 0UL) << "not for round-robin maps";
	// Round robin hands tags out in order, wrapping.
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(__sbitmap_queue_get(&rr), i);
	sbitmap_queue_clear(&rr, 5, 0);
	sbitmap_queue_clear(&rr, 2, 0);
	// After tag 63 the search starts again from 0, so 2 comes before 5 although 5 was returned
	// first.
	EXPECT_EQ(__sbitmap_queue_get(&rr), 2);
	sbitmap_queue_free(&rr);
}

TEST_F(sb_fixture, without_hints_get_fails)
{
	ktest_expect_warning("lib/sbitmap.cpp:");
	struct sbitmap sb;
	// The last argument is false, so no hint is allocated and both get functions must refuse. Each
	// warns once, so the repeated call adds nothing to the count.
	ASSERT_EQ(sbitmap_init_node(&sb, 32, -1, GFP_KERNEL, NUMA_NO_NODE, false, false), 0);
	unsigned int before = ktest_warning_count();
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(sbitmap_get_shallow(&sb, 4), -1);
	EXPECT_EQ(ktest_warning_count() - before, 2u) << "one site each";
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(ktest_warning_count() - before, 2u);
	sbitmap_free(&sb);
}

TEST_F(sb_fixture, wake_batch_sizes)
{
	struct wb_case {
		unsigned int depth;
		int shift;
		unsigned int batch;
	};
	// The batch is depth / 8 queues, kept between 1 and 8: 100 / 8 = 12 is cut to 8, 16 / 8 gives
	// 2, and depths 1 and 0 are raised to 1.
	const wb_case cases[] = {{256, -1, 8}, {64, -1, 8}, {16, -1, 2}, {8, -1, 1}, {100, -1, 8}, {1, -1, 1}, {0, -1, 1}};
	for (const wb_case &c : cases) {
		struct sbitmap_queue q;
		ASSERT_EQ(sbitmap_queue_init_node(&q, c.depth, c.shift, false, GFP_KERNEL, NUMA_NO_NODE), 0);
		EXPECT_EQ(q.wake_batch, c.batch) << c.depth;
		EXPECT_EQ(q.min_shallow_depth, 0xffffffffu);
		sbitmap_queue_free(&q);
	}
	make(256);
	// The depth is shared among the users first: 256 / 4 = 64 tags each, and 64 / 8 = 8. At depth
	// 16 the same call gives 4 / 8, raised to 1.
	sbitmap_queue_recalculate_wake_batch(&sbq, 4);
	EXPECT_EQ(sbq.wake_batch, 8u);
	sbitmap_queue_resize(&sbq, 16);
	EXPECT_EQ(sbq.wake_batch, 2u) << "16 usable bits over 8 queues";
	sbitmap_queue_recalculate_wake_batch(&sbq, 4);
	EXPECT_EQ(sbq.wake_batch, 1u);
	sbitmap_queue_recalculate_wake_batch(&sbq, 0);
	EXPECT_EQ(sbq.wake_batch, 2u) << "no users counts as one";
}

TEST_F(sb_fixture, waiters_woken_in_batches)
{
	make(256);
	ASSERT_EQ(sbq.wake_batch, 8u);
	std::vector<int> woken;
	std::vector<int> tags;
	for (int i = 0; i < 16; i++) {
		tags.push_back(__sbitmap_queue_get(&sbq));
		ASSERT_GE(tags.back(), 0);
	}

	// Without registered waiters returned tags are not counted.
	for (unsigned int t = 0; t < 4; t++)
		sbitmap_queue_clear(&sbq, (unsigned int)tags[t], 0);
	EXPECT_EQ(atomic_read(&sbq.completion_cnt), 0);

	test_waiter w(1, &woken);
	sbitmap_prepare_to_wait(&sbq, &sbq.ws[0], &w.w, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 1);
	// Preparing again is normal in a wait loop, so a waiter that is already registered must not
	// raise ws_active twice.
	sbitmap_prepare_to_wait(&sbq, &sbq.ws[0], &w.w, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 1) << "counted once";
	for (unsigned int t = 4; t < 11; t++)
		sbitmap_queue_clear(&sbq, (unsigned int)tags[t], 0);
	EXPECT_TRUE(woken.empty()) << "seven returned tags wake nobody";
	sbitmap_queue_clear(&sbq, (unsigned int)tags[11], 0);
	EXPECT_EQ(woken, std::vector<int>{1}) << "the eighth wakes the waiter";
	EXPECT_EQ(atomic_read(&sbq.wakeup_cnt), 8);
	sbitmap_finish_wait(&sbq, &sbq.ws[0], &w.w);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
	EXPECT_EQ(w.w.sbq, nullptr);
	EXPECT_EQ(current->state, (unsigned int)TASK_RUNNING);
}

TEST_F(sb_fixture, batches_spread_over_the_wait_queues)
{
	make(16);
	ASSERT_EQ(sbq.wake_batch, 2u);
	std::vector<int> woken;
	std::vector<test_waiter *> ws;
	// Three sleepers on queue 0, two on queue 1.
	for (int i = 0; i < 5; i++) {
		test_waiter *t = new test_waiter(i, &woken);
		ws.push_back(t);
		sbitmap_prepare_to_wait(&sbq, &sbq.ws[i < 3 ? 0 : 1], &t->w, TASK_UNINTERRUPTIBLE);
	}
	EXPECT_EQ(atomic_read(&sbq.ws_active), 5);
	for (int i = 0; i < 16; i++)
		ASSERT_GE(__sbitmap_queue_get(&sbq), 0);

	// Two returns complete a batch and wake two sleepers of queue 0 in the order they joined. The
	// wake index then moves on, so the next batch starts at queue 1.
	sbitmap_queue_clear(&sbq, 0, 0);
	sbitmap_queue_clear(&sbq, 1, 0);
	EXPECT_EQ(woken, (std::vector<int>{0, 1}));
	EXPECT_EQ(atomic_read(&sbq.wake_index), 1);
	const int two[] = {2, 3};
	sbitmap_queue_put_batch(&sbq, 0, two, 2);
	EXPECT_EQ(woken, (std::vector<int>{0, 1, 3, 4}));
	EXPECT_EQ(atomic_read(&sbq.wake_index), 2);
	// The next batch of two finds only one sleeper left, on queue 0.
	sbitmap_queue_clear(&sbq, 4, 0);
	sbitmap_queue_clear(&sbq, 5, 0);
	EXPECT_EQ(woken, (std::vector<int>{0, 1, 3, 4, 2}));
	// The search starts at queue 2 and finds waiter 2 on queue 0. One wake-up is still left over,
	// so it passes the empty queue 1 as well and ends where it began.
	EXPECT_EQ(atomic_read(&sbq.wake_index), 2);

	// wake_all: one waiter on every queue that has some.
	woken.clear();
	std::vector<test_waiter *> more;
	// Queues 0, 3 and 6 get two exclusive waiters each, with the queue number in the tens digit of
	// the id.
	for (int q = 0; q < 8; q += 3)
		for (int k = 0; k < 2; k++) {
			test_waiter *t = new test_waiter(q * 10 + k, &woken);
			more.push_back(t);
			sbitmap_prepare_to_wait(&sbq, &sbq.ws[q], &t->w, TASK_UNINTERRUPTIBLE);
		}
	sbitmap_queue_wake_all(&sbq);
	EXPECT_EQ(woken, (std::vector<int>{30, 60, 0})) << "from wake_index 2 round to 0";

	// Non-exclusive waiters added directly are all woken, and removed unwoken ones uncount.
	for (test_waiter *t : more)
		sbitmap_finish_wait(&sbq, &sbq.ws[0], &t->w);
	for (test_waiter *t : ws)
		sbitmap_finish_wait(&sbq, &sbq.ws[0], &t->w);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
	woken.clear();
	test_waiter a(100, &woken), b(101, &woken);
	sbitmap_add_wait_queue(&sbq, &sbq.ws[4], &a.w);
	sbitmap_add_wait_queue(&sbq, &sbq.ws[4], &b.w);
	// Adding b a second time must neither count it nor link it again; two active waiters and two
	// log entries show both.
	sbitmap_add_wait_queue(&sbq, &sbq.ws[4], &b.w);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 2);
	sbitmap_queue_wake_all(&sbq);
	EXPECT_EQ(woken.size(), 2u) << "non-exclusive waiters all wake";
	sbitmap_del_wait_queue(&a.w);
	sbitmap_del_wait_queue(&b.w);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
	// Freed only now because 1, 31 and 61 were never woken and stayed linked until
	// sbitmap_finish_wait() took them off.
	for (test_waiter *t : more)
		delete t;
	for (test_waiter *t : ws)
		delete t;
	set_current_state(TASK_RUNNING);
}

namespace {

// Runs fn on a seq_file over a local buffer and returns the bytes written. Text that does not fit
// yields "(overflow)" instead of a cut-off string, so a short buffer cannot pass as a match.
std::string show(const std::function<void(struct seq_file *)> &fn, size_t size = 4096)
{
	std::vector<char> buf(size);
	struct seq_file m = {.buf = buf.data(), .size = size};
	fn(&m);
	if (seq_has_overflowed(&m))
		return "(overflow)";
	return std::string(buf.data(), m.count);
}

} // namespace

TEST_F(sb_fixture, bitmap_text)
{
	struct sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 20, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	ASSERT_EQ(sb.shift, 2u) << "5 words of 4 bits: bytes span words";
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_bitmap_show(&sb, m); }), "00000000: 0000 00\n");
	sb.map[0].word = 1;
	sb.map[4].word = 8;
	// Word 4 holds bits 16 to 19, so its value 8 is bit 19, which is 0x08 in byte 2. Byte 0 is
	// built from words 0 and 1.
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_bitmap_show(&sb, m); }), "00000000: 0100 08\n");
	// Cleared bits are not busy.
	sb.map[4].cleared = 8;
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_bitmap_show(&sb, m); }), "00000000: 0100 00\n");
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_show(&sb, m); }),
		  "depth=20\nbusy=1\ncleared=1\nbits_per_word=4\nmap_nr=5\n");
	sbitmap_free(&sb);

	// More than 16 bytes: a second line with its offset.
	ASSERT_EQ(sbitmap_init_node(&sb, 144, 5, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	// Bytes are printed from the lowest bits up, so 0x04030201 reads 0102 0304. The 144 bits make
	// 18 bytes, and the last two start the line at offset 0x10.
	sb.map[0].word = 0x04030201;
	sb.map[4].word = 0xbeef;
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_bitmap_show(&sb, m); }),
		  "00000000: 0102 0304 0000 0000 0000 0000 0000 0000\n00000010: efbe\n");
	sbitmap_free(&sb);

	ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_bitmap_show(&sb, m); }), "") << "nothing, not even a newline";
}

TEST_F(sb_fixture, queue_text)
{
	make(64, -1, false);
	hint() = 0;
	for (int i = 0; i < 3; i++)
		(void)__sbitmap_queue_get(&sbq);
	// Moves the hint to 1 and leaves tag 1 in the cleared mask, hence busy=2, cleared=1 and
	// alloc_hint={1} in the text.
	sbitmap_queue_clear(&sbq, 1, 0);
	std::vector<int> woken;
	test_waiter w(1, &woken);
	sbitmap_prepare_to_wait(&sbq, &sbq.ws[2], &w.w, TASK_UNINTERRUPTIBLE);
	std::string want = "depth=64\nbusy=2\ncleared=1\nbits_per_word=16\nmap_nr=4\n"
			   "alloc_hint={1}\nwake_batch=8\nwake_index=0\nws_active=1\nws={\n";
	for (int i = 0; i < 8; i++)
		want += i == 2 ? "\t{.wait=active},\n" : "\t{.wait=inactive},\n";
	want += "}\nround_robin=0\nmin_shallow_depth=4294967295\n";
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_queue_show(&sbq, m); }), want);
	EXPECT_EQ(show([&](struct seq_file *m) { sbitmap_queue_show(&sbq, m); }, 64), "(overflow)");
	sbitmap_finish_wait(&sbq, &sbq.ws[2], &w.w);

	struct sbitmap_queue empty;
	ASSERT_EQ(sbitmap_queue_init_node(&empty, 0, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	EXPECT_NE(show([&](struct seq_file *m) { sbitmap_queue_show(&empty, m); }).find("alloc_hint={}\n"),
		  std::string::npos);
	sbitmap_queue_free(&empty);
}
