// The fragment-queue engine, driven by a family of the test's own with a
// 4-byte key: insertion into runs, lookups under the memory limit, racing
// creators, reassembly and the directory's teardown after death.
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "net/core/skb_env.h"
#include "support/kfs.h"
#include <net/inet_frag.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>

namespace {

// These are file-wide because the wrapped free function and the family's callbacks have no fixture
// to write to. SetUp clears both counters, so every count below is per test.
std::map<int, int> drops; // drop reason -> buffers freed with it
int destroyed;
// When set, the constructor makes a second queue of the same key first: the
// creator that runs it then loses the insertion race.
struct fqdir *race_dir;
// Holds the reference taken by the nested lookup; the race test has to put it and reset the
// pointer.
struct inet_frag_queue *race_winner;

} // namespace

// The linker's --wrap option sends callers of kfree_skb_reason to __wrap_ and resolves __real_ to
// the real function. Both names carry the mangled signature, so a change of parameter types must
// be repeated in them and in the build's option.
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *, enum skb_drop_reason);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	drops[r]++;
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}

namespace {

void tq_constructor(struct inet_frag_queue *q, const void *key)
{
	memcpy(q->key, key, 4);
	// Clearing race_dir before the nested lookup matters: that lookup runs this constructor again
	// for its own queue, and would recurse without end. The outer queue is not in the table yet,
	// so the nested one gets in first.
	if (race_dir) {
		struct fqdir *d = race_dir;
		race_dir = nullptr;
		race_winner = inet_frag_find(d, key);
	}
}

void tq_destructor(struct inet_frag_queue *) { destroyed++; }

void tq_expire(struct timer_list *t)
{
	struct inet_frag_queue *q = container_of(t, struct inet_frag_queue, timer);

	spin_lock(&q->lock);
	// A completed queue was already killed, and in a dead directory the teardown takes the queues,
	// so expiry acts on neither.
	if (!(q->flags & FRAG_COMPLETE) && !READ_ONCE(q->dir->dead)) {
		// With this flag the queue's fragments are freed as DROP_REASON_FRAG_REASM_TIMEOUT.
		// finish() leaves it unset, and insertion_builds_runs expects no such drops.
		q->flags |= FRAG_DROP;
		inet_frag_kill(q);
	}
	spin_unlock(&q->lock);
	// Gives up the timer's own reference on both paths. It comes after the unlock because the last
	// put may free the queue together with its lock.
	inet_frag_put(q);
}

// The key is the first 4 bytes of the queue's key field, matching the constructor's memcpy and the
// u32 that find() passes.
struct inet_frags test_frags = {
	.queue_size = sizeof(struct inet_frag_queue),
	.constructor = tq_constructor,
	.destructor = tq_destructor,
	.expire = tq_expire,
	.cache_name = "test-frags",
	.hash_params =
		{
			.key_len = 4,
			.key_offset = offsetof(struct inet_frag_queue, key),
			.head_offset = offsetof(struct inet_frag_queue, node),
			.automatic_shrinking = true,
		},
};

// What an empty queue adds to the directory's memory count.
constexpr int QSIZE = sizeof(struct inet_frag_queue);

// The byte at datagram offset i.
u8 pattern(int i) { return (u8)(i * 7 + 3); }

// Covers [offset, end), with content that depends on the datagram offset, so a reassembled
// datagram can be checked whatever the arrival order. frag(8, 16) allocates 40 bytes, reserves 32
// and stores 8, the first being 8 * 7 + 3 = 59.
struct sk_buff *frag(int offset, int end)
{
	struct sk_buff *skb = alloc_skb((unsigned int)(end - offset) + 32, GFP_ATOMIC);

	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	u8 *p = (u8 *)skb_put(skb, (unsigned int)(end - offset));
	for (int i = offset; i < end; i++)
		p[i - offset] = pattern(i);
	return skb;
}

// One tree node's run: its first offset, its total bytes and the number of buffers chained in it.
struct run {
	int start, len, members;
	bool operator==(const run &) const = default;
};

// Runs are compared as text so that a failure prints them: {0, 8, 1} and {16, 8, 1} give
// "[0+8x1][16+8x1]".
std::string show(const std::vector<run> &rs)
{
	std::string s;
	for (const run &r : rs)
		s += "[" + std::to_string(r.start) + "+" + std::to_string(r.len) + "x" + std::to_string(r.members) + "]";
	return s;
}

class inet_fragment : public ::testing::Test {
protected:
	struct fqdir *dir = nullptr;

	static void SetUpTestSuite()
	{
		// Suite set-up can run again in one process, as with gtest's repeat option; the family
		// must be registered once only.
		static bool once;
		skb_test_boot();
		ktest_time_boot();
		if (!once) {
			once = true;
			ASSERT_EQ(inet_frag_wq_setup(), 0);
			ASSERT_EQ(inet_frags_init(&test_frags), 0);
		}
	}
	void SetUp() override
	{
		drops.clear();
		destroyed = 0;
		ASSERT_EQ(fqdir_init(&dir, &test_frags, nullptr), 0);
		dir->high_thresh = 1 << 20;
		dir->timeout = 30 * HZ;
		// One user is the family's registration, the other this directory. The count falling back
		// to 1 is how exit_dir() and TearDown know that the directory is gone.
		EXPECT_EQ(refcount_read(&test_frags.users), 2u);
	}
	void TearDown() override
	{
		// Tests that call exit_dir() themselves leave dir null. Otherwise the charge is read
		// first, while the directory still exists.
		if (dir) {
			EXPECT_EQ(atomic_read(&dir->mem), 0) << "memory left charged";
			exit_dir();
		}
		EXPECT_EQ(refcount_read(&test_frags.users), 1u) << "the directory was not released";
	}

	// The owner's pre-exit, then the teardown and release on their workqueues.
	void exit_dir()
	{
		// A zero limit makes further lookups fail, and the dead mark makes expiry and kill leave
		// queues to the teardown, so both are set before fqdir_exit.
		WRITE_ONCE(dir->high_thresh, 0);
		WRITE_ONCE(dir->dead, true);
		fqdir_exit(dir);
		dir = nullptr;
		// Work items and RCU callbacks may queue one another, so the two are run in turn. The
		// bound turns a leaked reference into a failed check in TearDown instead of a hang.
		for (int i = 0; i < 10 && refcount_read(&test_frags.users) != 1; i++) {
			ktest_run_work();
			rcu_test_end_grace_period();
		}
	}

	struct inet_frag_queue *find(u32 id) { return inet_frag_find(dir, &id); }

	// Inserts as the family user does: an accepted fragment is charged, a refused one freed.
	int insert(struct inet_frag_queue *q, int offset, int end, struct sk_buff **out = nullptr)
	{
		struct sk_buff *skb = frag(offset, end);
		// The insertion itself does not charge the buffer. Releasing the queue subtracts the
		// truesize of what it holds, so without the add below the count would not return to zero.
		int res = inet_frag_queue_insert(q, skb, offset, end);

		if (res == FRAG_INSERT_OK)
			atomic_add((int)skb->truesize, &q->dir->mem);
		else
			kfree_skb(skb);
		if (out)
			*out = res == FRAG_INSERT_OK ? skb : nullptr;
		return res;
	}

	static std::vector<run> runs(struct inet_frag_queue *q)
	{
		std::vector<run> rs;
		// The tree orders run heads by offset, and next_frag links the members behind each head.
		// An empty tree gives an empty list and skips the checks on the last run.
		for (struct rb_node *n = rb_first(&q->fragments); n; n = rb_next(n)) {
			struct sk_buff *h = rb_entry(n, struct sk_buff, rbnode), *last = h;
			int members = 0;
			for (struct sk_buff *s = h; s; s = FRAG_CB(s)->next_frag) {
				members++;
				last = s;
			}
			rs.push_back({FRAG_CB(h)->offset, FRAG_CB(h)->run_len, members});
			if (!rb_next(n)) {
				EXPECT_EQ(q->last_run_head, h) << "the highest run is the last";
				EXPECT_EQ(q->tail, last) << "the tail ends the last run";
			}
		}
		return rs;
	}

	// The caller's reference goes with the queue.
	void finish(struct inet_frag_queue *q)
	{
		// Kill gives up the table's and the timer's references, the put the caller's: 3, 1, 0. The
		// grace period then lets the deferred free run, so callers can check destroyed and mem
		// right away.
		spin_lock(&q->lock);
		inet_frag_kill(q);
		spin_unlock(&q->lock);
		inet_frag_put(q);
		rcu_test_end_grace_period();
	}
};

TEST_F(inet_fragment, insertion_builds_runs)
{
	// DUP means wholly inside one existing run, even across members: 4-12 within run 0-16. OVL
	// means partly outside: 4-12 against run 0-8 alone.
	constexpr int OK = FRAG_INSERT_OK, DUP = FRAG_INSERT_DUP, OVL = FRAG_INSERT_OVERLAP;
	struct frag_case {
		const char *what;
		std::vector<std::pair<int, int>> frags;
		std::vector<int> results;
		std::vector<run> runs;
	};
	// Only the highest run grows. In the last case 24-32 is the highest, so 16-24 starts its own
	// run although it directly follows 8-16.
	const std::vector<frag_case> cases = {
		{"in order, one run", {{0, 8}, {8, 16}, {16, 24}}, {OK, OK, OK}, {{0, 24, 3}}},
		{"a first fragment of any offset", {{16, 24}}, {OK}, {{16, 8, 1}}},
		{"starts before the end, ends after it", {{0, 8}, {4, 12}}, {OK, OVL}, {{0, 8, 1}}},
		{"after a gap, a run of its own", {{0, 8}, {16, 24}}, {OK, OK}, {{0, 8, 1}, {16, 8, 1}}},
		{"inside a run across its members", {{0, 8}, {8, 16}, {4, 12}}, {OK, OK, DUP}, {{0, 16, 2}}},
		{"the last again", {{0, 8}, {0, 8}}, {OK, DUP}, {{0, 8, 1}}},
		{"straddling a run boundary", {{0, 8}, {16, 24}, {4, 20}}, {OK, OK, OVL}, {{0, 8, 1}, {16, 8, 1}}},
		{"from inside a run into a gap", {{0, 8}, {16, 24}, {4, 12}}, {OK, OK, OVL}, {{0, 8, 1}, {16, 8, 1}}},
		{"from a gap into a run", {{0, 8}, {16, 24}, {12, 20}}, {OK, OK, OVL}, {{0, 8, 1}, {16, 8, 1}}},
		{"a gap filled exactly: runs do not merge",
		 {{0, 8}, {16, 24}, {8, 16}},
		 {OK, OK, OK},
		 {{0, 8, 1}, {8, 8, 1}, {16, 8, 1}}},
		{"below the first run, then the last run grows",
		 {{16, 24}, {0, 8}, {24, 32}},
		 {OK, OK, OK},
		 {{0, 8, 1}, {16, 16, 2}}},
		{"reversed: every fragment its own run",
		 {{24, 32}, {16, 24}, {8, 16}, {0, 8}},
		 {OK, OK, OK, OK},
		 {{0, 8, 1}, {8, 8, 1}, {16, 8, 1}, {24, 8, 1}}},
		{"a filler in a gap is not appended to", {{0, 8}, {24, 32}, {8, 16}, {16, 24}}, {OK, OK, OK, OK},
		 {{0, 8, 1}, {8, 8, 1}, {16, 8, 1}, {24, 8, 1}}},
	};
	u32 id = 1;
	for (const frag_case &c : cases) {
		struct inet_frag_queue *q = find(id++);
		ASSERT_NE(q, nullptr);
		std::vector<int> got;
		for (auto [o, e] : c.frags)
			got.push_back(insert(q, o, e));
		EXPECT_EQ(got, c.results) << c.what;
		EXPECT_EQ(show(runs(q)), show(c.runs)) << c.what;
		finish(q);
		EXPECT_EQ(atomic_read(&dir->mem), 0) << c.what;
	}
	EXPECT_EQ(destroyed, (int)cases.size());
	EXPECT_EQ(drops[DROP_REASON_FRAG_REASM_TIMEOUT], 0);
}

TEST_F(inet_fragment, lookups_refused_over_the_limit)
{
	struct inet_frag_queue *a = find(1);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(refcount_read(&a->refcnt), 3u) << "table, timer and caller";
	EXPECT_EQ(atomic_read(&dir->mem), QSIZE);

	struct inet_frag_queue *again = find(1);
	EXPECT_EQ(again, a);
	EXPECT_EQ(refcount_read(&a->refcnt), 4u);
	inet_frag_put(again);

	// Equal to the limit still passes; one byte more does not, for old keys too.
	dir->high_thresh = QSIZE;
	// One queue is charged, exactly the limit, so the second is admitted and brings the count to 2
	// * QSIZE, one byte over the next limit.
	struct inet_frag_queue *b = find(2);
	ASSERT_NE(b, nullptr);
	dir->high_thresh = 2 * QSIZE - 1;
	EXPECT_EQ(find(3), nullptr);
	EXPECT_EQ(find(1), nullptr);
	EXPECT_EQ(atomic_read(&dir->mem), 2 * QSIZE) << "a refusal charges nothing";

	dir->high_thresh = 0;
	EXPECT_EQ(find(4), nullptr);
	dir->high_thresh = 1 << 20;

	finish(a);
	finish(b);
	EXPECT_EQ(destroyed, 2);
}

TEST_F(inet_fragment, racing_creators_keep_the_winner)
{
	// The outer find(9) builds a queue whose constructor looks up 9 as well and inserts
	// race_winner; the outer insertion then meets that key.
	race_dir = dir;
	struct inet_frag_queue *q = find(9);
	ASSERT_NE(race_winner, nullptr);
	EXPECT_EQ(q, race_winner) << "the queue already in the table is returned";
	EXPECT_EQ(refcount_read(&q->refcnt), 4u) << "the winner's three and the loser's caller";
	rcu_test_end_grace_period();
	EXPECT_EQ(destroyed, 1) << "the loser is destroyed at once";
	EXPECT_EQ(atomic_read(&dir->mem), QSIZE);
	// This is the nested lookup's reference. finish() puts the outer one, so the four go 4, 3, 1,
	// 0.
	inet_frag_put(race_winner);
	race_winner = nullptr;
	finish(q);
	EXPECT_EQ(destroyed, 2);
}

// Reassembles q, completed by skb (parent: the buffer before it in its run).
struct sk_buff *reassemble(struct inet_frag_queue *q, struct sk_buff *skb, struct sk_buff *parent)
{
	spin_lock(&q->lock);
	// Killing first takes the queue away from its timer before its buffers are relinked.
	inet_frag_kill(q);
	void *link = inet_frag_reasm_prepare(q, skb, parent);
	EXPECT_NE(link, nullptr);
	inet_frag_reasm_finish(q, skb, link, false);
	spin_unlock(&q->lock);
	return skb;
}

void expect_datagram(struct sk_buff *skb, int len)
{
	std::vector<u8> got((size_t)len);
	ASSERT_EQ(skb->len, (unsigned int)len);
	// Copies across linear data and chained buffers alike, so the check does not depend on how the
	// datagram is laid out.
	ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), len), 0);
	for (int i = 0; i < len; i++)
		ASSERT_EQ(got[(size_t)i], pattern(i)) << "byte " << i;
}

TEST_F(inet_fragment, completion_by_a_later_fragment)
{
	// The completing fragment is a run member (after a parent) or a run head of its own.
	struct completion_case {
		const char *what;
		std::vector<std::pair<int, int>> frags;
		int completing, parent;
	};
	// completing and parent index frags, with -1 for no parent. In the last case index 1 is
	// 200-300, the highest run's head, although two fragments were inserted after it.
	const std::vector<completion_case> cases = {
		{"a member of the first run", {{0, 100}, {100, 200}, {200, 300}}, 2, 1},
		{"a gap filler", {{0, 100}, {200, 300}, {100, 200}}, 2, -1},
		{"the last run's head", {{0, 100}, {200, 300}, {100, 150}, {150, 200}}, 1, -1},
	};
	u32 id = 1;
	for (const completion_case &c : cases) {
		struct inet_frag_queue *q = find(id++);
		ASSERT_NE(q, nullptr);
		std::vector<struct sk_buff *> skbs;
		for (auto [o, e] : c.frags) {
			struct sk_buff *skb;
			ASSERT_EQ(insert(q, o, e, &skb), FRAG_INSERT_OK) << c.what;
			skbs.push_back(skb);
		}
		q->stamp = 12345;
		struct sk_buff *parent = c.parent >= 0 ? skbs[(size_t)c.parent] : nullptr;
		struct sk_buff *head = reassemble(q, skbs[(size_t)c.completing], parent);
		EXPECT_EQ(head, skbs[(size_t)c.completing]) << c.what << ": the completing buffer carries the datagram";
		expect_datagram(head, 300);
		EXPECT_EQ(head->tstamp, 12345);
		EXPECT_EQ(q->fragments.node, nullptr) << c.what;
		EXPECT_EQ(atomic_read(&dir->mem), QSIZE) << c.what << ": only the queue stays charged";
		// The tree is empty by now and the head owns every buffer, so freeing the head and then
		// finishing the queue frees nothing twice.
		consume_skb(head);
		finish(q);
	}
	EXPECT_EQ(atomic_read(&dir->mem), 0);
}

TEST_F(inet_fragment, head_with_its_own_fragment_list)
{
	struct inet_frag_queue *q = find(1);
	ASSERT_NE(q, nullptr);
	struct sk_buff *tailfrag;
	ASSERT_EQ(insert(q, 16, 24, &tailfrag), FRAG_INSERT_OK);

	// The head holds bytes 0-7 itself and 8-15 in a chained buffer.
	struct sk_buff *head = frag(0, 8), *chained = frag(8, 16);
	// Chaining by hand means keeping the totals by hand: len becomes 16, of which data_len is 8,
	// and truesize covers both buffers, as the charge below needs.
	skb_shinfo(head)->frag_list = chained;
	head->len += chained->len;
	head->data_len += chained->len;
	head->truesize += chained->truesize;
	ASSERT_EQ(inet_frag_queue_insert(q, head, 0, 16), FRAG_INSERT_OK);
	atomic_add((int)head->truesize, &dir->mem);

	reassemble(q, head, nullptr);
	struct sk_buff *first = skb_shinfo(head)->frag_list;
	ASSERT_NE(first, nullptr);
	// A buffer has one frag_list, so the head's old list needs a holder before other fragments can
	// be chained. The 24 bytes are 8 linear, 8 under the empty holder and 8 in tailfrag.
	EXPECT_NE(first, chained) << "the old list moved into an empty buffer";
	EXPECT_EQ(skb_headlen(first), 0u);
	EXPECT_EQ(first->len, 8u);
	EXPECT_EQ(skb_shinfo(first)->frag_list, chained);
	EXPECT_EQ(first->next, tailfrag) << "the other fragments follow it";
	EXPECT_EQ(tailfrag->next, nullptr);
	EXPECT_EQ(skb_headlen(head), 8u) << "linear data kept";
	expect_datagram(head, 24);
	EXPECT_EQ(atomic_read(&dir->mem), QSIZE);
	consume_skb(head);
	finish(q);
}

TEST_F(inet_fragment, checksum_states_merge)
{
	struct csum_case {
		u8 a, b, want;
	};
	const csum_case cases[] = {
		{CSUM_COMPLETE, CSUM_COMPLETE, CSUM_COMPLETE},
		{CSUM_COMPLETE, CSUM_NONE, CSUM_NONE},
		{CSUM_UNNECESSARY, CSUM_COMPLETE, CSUM_NONE},
		{CSUM_UNNECESSARY, CSUM_UNNECESSARY, CSUM_UNNECESSARY},
	};
	u32 id = 1;
	for (const csum_case &c : cases) {
		struct inet_frag_queue *q = find(id++);
		struct sk_buff *x, *y;
		ASSERT_EQ(insert(q, 0, 8, &x), FRAG_INSERT_OK);
		ASSERT_EQ(insert(q, 8, 16, &y), FRAG_INSERT_OK);
		x->ip_summed = c.a;
		y->ip_summed = c.b;
		// 0xfffffff0 + 0x20 overflows to 0x10 with a carry, and adding the carry back gives 0x11.
		x->csum = 0xfffffff0;
		y->csum = 0x20;
		reassemble(q, x, nullptr);
		EXPECT_EQ(x->ip_summed, c.want) << (int)c.a << "+" << (int)c.b;
		if (c.want == CSUM_COMPLETE)
			EXPECT_EQ(x->csum, 0x11u) << "ones' complement sum with the carry around";
		consume_skb(x);
		finish(q);
	}
}

TEST_F(inet_fragment, pull_head_takes_the_first)
{
	struct inet_frag_queue *q = find(1);
	struct sk_buff *a, *b, *c;
	ASSERT_EQ(insert(q, 0, 8, &a), FRAG_INSERT_OK);
	ASSERT_EQ(insert(q, 8, 16, &b), FRAG_INSERT_OK);
	ASSERT_EQ(insert(q, 24, 32, &c), FRAG_INSERT_OK);
	spin_lock(&q->lock);
	inet_frag_kill(q);
	// a heads the run 0-16 with b behind it, while c is a run of its own. Once pulled, a belongs
	// to the test, which frees it; b and c go with the queue.
	EXPECT_EQ(inet_frag_pull_head(q), a);
	EXPECT_EQ(rb_entry(rb_first(&q->fragments), struct sk_buff, rbnode), b) << "its run's next member takes its place";
	spin_unlock(&q->lock);
	kfree_skb(a);
	inet_frag_put(q);
	rcu_test_end_grace_period();
	EXPECT_EQ(atomic_read(&dir->mem), 0);
}

TEST_F(inet_fragment, kill_after_death_leaves_the_queue_to_the_teardown)
{
	struct inet_frag_queue *q = find(5);
	ASSERT_NE(q, nullptr);
	ASSERT_EQ(insert(q, 0, 8), FRAG_INSERT_OK);
	ASSERT_EQ(insert(q, 16, 24), FRAG_INSERT_OK);

	// The same marks as in exit_dir(), but without the teardown, so that the kill falls between
	// the directory's death and its release.
	WRITE_ONCE(dir->high_thresh, 0);
	WRITE_ONCE(dir->dead, true);
	spin_lock(&q->lock);
	inet_frag_kill(q);
	spin_unlock(&q->lock);
	// FRAG_HASH_DEAD records that the kill left the table entry, and its reference, for the
	// teardown.
	EXPECT_EQ(q->flags & (FRAG_COMPLETE | FRAG_HASH_DEAD), FRAG_COMPLETE | FRAG_HASH_DEAD);
	u32 key = 5;
	EXPECT_EQ(rhashtable_lookup(&dir->table, &key, test_frags.hash_params), q) << "still in the table";
	inet_frag_put(q);
	EXPECT_EQ(destroyed, 0) << "the table's reference keeps it";

	exit_dir();
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(drops[DROP_REASON_FRAG_REASM_TIMEOUT], 2) << "its fragments are dropped, not consumed";
}

TEST_F(inet_fragment, teardown_drops_live_queues)
{
	struct inet_frag_queue *q = find(6);
	ASSERT_EQ(insert(q, 0, 8), FRAG_INSERT_OK);
	// Without the caller's reference, only the table and the timer still hold the queue when the
	// teardown starts.
	inet_frag_put(q);
	exit_dir();
	EXPECT_EQ(destroyed, 1) << "the table's and the timer's references both go";
	EXPECT_EQ(drops[DROP_REASON_FRAG_REASM_TIMEOUT], 1);
}

TEST_F(inet_fragment, expiry_drops_the_queue)
{
	struct inet_frag_queue *q = find(7);
	ASSERT_EQ(insert(q, 0, 8), FRAG_INSERT_OK);
	inet_frag_put(q);
	// The wheel may fire a long timer up to an eighth late.
	ktest_tick(30 * HZ - 1);
	EXPECT_EQ(destroyed, 0) << "alive until its timeout";
	// An eighth of 30 seconds is 3.75, so the latest expiry is at 33.75 * HZ; the two ticks
	// together reach 34 * HZ - 1.
	ktest_tick(4 * HZ);
	rcu_test_end_grace_period();
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(drops[DROP_REASON_FRAG_REASM_TIMEOUT], 1);
	u32 key = 7;
	EXPECT_EQ(rhashtable_lookup(&dir->table, &key, test_frags.hash_params), nullptr);
}

TEST(inet_frag_ecn, table)
{
	// Not-ECT mixed with ECT or CE drops; CE with ECT marks CE; the rest stays.
	for (int i = 0; i < 16; i++) {
		bool not_ect = i & IPFRAG_ECN_NOT_ECT, ce = i & IPFRAG_ECN_CE;
		// Not-ECT is tested first, so with CE it gives 0xff, the drop mark, and not 3, the CE
		// codepoint. Either flag alone gives 0.
		u8 want = not_ect && (i & ~IPFRAG_ECN_NOT_ECT) ? 0xff : ce && (i & ~IPFRAG_ECN_CE) ? 3 : 0;
		EXPECT_EQ(ip_frag_ecn_table[i], want) << i;
	}
}

} // namespace
