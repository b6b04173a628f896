/*
 * Exercises the resizable hash table and its list variant for duplicate keys: sizing, hashing,
 * growth, shrinking, rehashes forced by long chains, nested tables and walks. Insertions and
 * removals only queue the resize worker; tests run it, and end RCU grace periods, by hand, so they
 * can look at the state in between. A test hash function can send chosen tables' keys to bucket 0
 * and can run readers in the middle of a rehash. The tests own the objects, and a plain destroy
 * leaves them to be deleted afterwards.
 */
#include <map>
#include <random>
#include <set>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/rhashtable.h>
#include <zelvo/random.h>
#include <zelvo/workqueue.h>
#include "support/krandom.h"

namespace {

// The node lies behind the key, so head_offset is not zero and the table must convert between node
// and object.
struct obj {
	u32 key;
	u32 pad;
	struct rhash_head node;
	int value;
};

struct lobj {
	u32 key;
	struct rhlist_head list;
	int value;
};

// Keys hashed with a seed in this set all land in bucket 0: long chains on demand.
std::set<u32> colliding_seeds;
// Called for every hash while set: a reader running in the middle of a rehash.
std::function<void()> reader_hook;
// Lookups and walks made by the hook hash keys themselves; this flag stops them from calling the
// hook again without end.
bool in_hook;

// The hook runs before the hash is returned, so during a rehash it sees the table with one object
// still about to be moved.
u32 test_hash(const void *key, u32 len, u32 seed)
{
	if (reader_hook && !in_hook) {
		in_hook = true;
		reader_hook();
		in_hook = false;
	}
	// Each table hashes with its own hash_rnd, so adding one table's seed spoils that table and
	// leaves its successor evenly spread.
	if (colliding_seeds.count(seed))
		return 0;
	return rhashtable_default_hash(key, len, seed);
}

// Without custom the hash function is null and the table chooses one itself; colliding_seeds and
// reader_hook then have no effect.
struct rhashtable_params obj_params(u16 hint = 0, unsigned int max_size = 0, bool shrink = false, bool custom = false)
{
	struct rhashtable_params p = {};
	p.nelem_hint = hint;
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(struct obj, key);
	p.head_offset = offsetof(struct obj, node);
	p.max_size = max_size;
	p.automatic_shrinking = shrink;
	p.hashfn = custom ? test_hash : nullptr;
	return p;
}

// Runs the work queue and RCU until both are idle.
void settle()
{
	// The two feed each other: a worker run can leave a replaced table waiting for a grace period,
	// so they alternate until a run finds no work.
	do
		rcu_test_end_grace_period();
	while (ktest_run_work());
	rcu_test_end_grace_period();
}

// Owns every object made by new_obj until TearDown. A test that calls make must also call destroy,
// since TearDown does not.
struct table_fixture : ::testing::Test {
	struct rhashtable ht;
	struct rhashtable_params params;
	std::vector<obj *> objs;

	void SetUp() override
	{
		ktest_boot();
		random_seed(1122);
		colliding_seeds.clear();
		reader_hook = nullptr;
	}
	void TearDown() override
	{
		// Cleared before settle, because the worker may still hash keys there and the hook refers
		// to local variables of a test that has ended. Objects go last, when no pending work can
		// touch them.
		reader_hook = nullptr;
		colliding_seeds.clear();
		settle();
		for (obj *o : objs)
			delete o;
	}
	void make(const struct rhashtable_params &p)
	{
		// Kept because the fast operations take the parameters again on each call, and these must
		// agree with the ones the table was initialised with.
		params = p;
		ASSERT_EQ(rhashtable_init(&ht, &params), 0);
	}
	obj *new_obj(u32 key)
	{
		obj *o = new obj();
		o->key = key;
		o->value = (int)key * 3;
		objs.push_back(o);
		return o;
	}
	// Checks the key first: 0 on success, -EEXIST if the key is present, or another negative
	// error.
	int insert(obj *o) { return rhashtable_lookup_insert_fast(&ht, &o->node, params); }
	obj *lookup(u32 key) { return (obj *)rhashtable_lookup_fast(&ht, &key, params); }
	unsigned int nelems() { return (unsigned int)atomic_read(&ht.nelems); }
	// Counts one bucket of the given table and does not follow future_tbl, so tests can tell which
	// table an object went to.
	unsigned int chain_len(struct bucket_table *tbl, unsigned int b)
	{
		unsigned int n = 0;
		struct rhash_head *p;
		rht_for_each(p, tbl, b) n++;
		return n;
	}
	void destroy() { rhashtable_destroy(&ht); }
};

// Walks the whole table, restarting on -EAGAIN; counts how often each key is seen.
struct walk_result {
	std::map<u32, int> seen;
	int eagain = 0;
};

// Only null ends the walk. -EAGAIN means the table changed and the walk goes on in the new one, so
// after a resize a key can be counted more than once.
walk_result full_walk(struct rhashtable *ht)
{
	walk_result r;
	struct rhashtable_iter iter;
	rhashtable_walk_enter(ht, &iter);
	if (rhashtable_walk_start_check(&iter) == -EAGAIN)
		r.eagain++;
	for (;;) {
		void *p = rhashtable_walk_next(&iter);
		if (!p)
			break;
		if (IS_ERR(p)) {
			EXPECT_EQ(PTR_ERR(p), -EAGAIN);
			r.eagain++;
			continue;
		}
		r.seen[((obj *)p)->key]++;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	return r;
}

} // namespace

TEST(rhashtable, init_sizes_and_hash_choice)
{
	ktest_boot();
	struct size_case {
		u16 hint, min_size;
		unsigned int max_size;
		unsigned int size, want_max_size, max_elems;
		u16 want_min;
	};
	// The hint leaves room for a load of three quarters: 100 * 4 / 3 = 133, rounded up to 256.
	// With no hint the start is 64, or the minimum if larger. A maximum of 1000 is rounded down to
	// 512, and the element limit is twice that, 1024.
	const size_case cases[] = {
		{100, 0, 0, 256, 0, 1u << 31, 4},
		{0, 0, 0, 64, 0, 1u << 31, 4},
		{0, 100, 0, 128, 0, 1u << 31, 128},
		{0, 0, 1000, 64, 512, 1024, 4},
		{0, 0, 16, 64, 16, 32, 4}, // max_size does not limit the first table
		{0, 0, 1u << 30, 64, 1u << 30, 1u << 31, 4},
		{3, 1, 0, 4, 0, 1u << 31, 4},
	};
	for (const size_case &c : cases) {
		struct rhashtable_params p = obj_params(c.hint, c.max_size);
		p.min_size = c.min_size;
		struct rhashtable ht;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(ht.tbl->size, c.size) << c.hint << "/" << c.min_size << "/" << c.max_size;
		EXPECT_EQ(ht.p.max_size, c.want_max_size);
		EXPECT_EQ(ht.max_elems, c.max_elems);
		EXPECT_EQ(ht.p.min_size, c.want_min);
		EXPECT_EQ(ht.tbl->nest, 0u);
		EXPECT_EQ(ht.tbl->future_tbl, nullptr);
		// All ones stands for "no callback queued"; the growth test uses the same value to see
		// that an old table has been handed to RCU.
		EXPECT_EQ(ht.tbl->rcu.func, (rcu_callback_t)~0UL);
		rhashtable_destroy(&ht);
	}

	struct rhashtable ht;
	struct rhashtable_params p = obj_params();
	// Six bytes are not a whole number of 32-bit words, so the byte hash is chosen and key_len
	// stays 6. Eight bytes select the word hash, and key_len then counts words: 2.
	p.key_len = 6;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	EXPECT_EQ(ht.p.hashfn, rhashtable_default_hash);
	EXPECT_EQ(ht.key_len, 6u);
	rhashtable_destroy(&ht);
	p.key_len = 8;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	EXPECT_EQ(ht.p.hashfn, rhashtable_default_hash_words);
	EXPECT_EQ(ht.key_len, 2u);
	rhashtable_destroy(&ht);

	// Bad parameters.
	struct rhashtable_params bad = {};
	EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL);
	bad.obj_hashfn = test_hash;
	EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL) << "an object hash needs a compare function";
	struct rhltable hlt;
	// Preset to false, so the last check proves that the flag is set even when initialisation
	// fails.
	hlt.ht.rhlist = false;
	EXPECT_EQ(rhltable_init(&hlt, &bad), -EINVAL);
	EXPECT_TRUE(hlt.ht.rhlist);
}

TEST(rhashtable, first_table_falls_back_to_the_smallest)
{
	ktest_boot();
	struct rhashtable ht;
	struct rhashtable_params p = obj_params(300);
	{
		// A hint of 300 would ask for 512 buckets. The first allocation fails and the retry uses
		// the minimum of 4; the braces end the failure before anything else allocates.
		auto fail = ScopedAllocFailure::nth(1);
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	}
	EXPECT_EQ(ht.tbl->size, 4u);
	rhashtable_destroy(&ht);
}

TEST(rhashtable, default_hash_vectors)
{
	// Computed independently from Jenkins' lookup3; its little-endian form of
	// the same code gives the published 0x17770551 for the 30-byte text.
	struct bvec {
		const char *key;
		u32 seed, hash;
	};
	// The 12- and 13-byte keys lie on either side of lookup3's 12-byte block, where the loop and
	// the tail handling change over.
	const bvec bytes[] = {
		{"", 0, 0xdeadbeef},
		{"", 0xdeadbeef, 0xbd5b7dde},
		{"a", 0, 0x58d68708},
		{"abcdef", 5, 0xe0dc87d9},
		{"abcdefghijkl", 0, 0x4012f87b},
		{"abcdefghijklm", 0, 0xce747d6d},
		{"Four score and seven years ago", 0, 0x65872663},
		{"Four score and seven years ago", 1, 0xfb244b7f},
	};
	for (const bvec &v : bytes) {
		std::string k(v.key);
		EXPECT_EQ(rhashtable_default_hash(k.data(), (u32)k.size(), v.seed), v.hash) << v.key;
		// Any alignment.
		std::string shifted = "x" + k;
		EXPECT_EQ(rhashtable_default_hash(shifted.data() + 1, (u32)k.size(), v.seed), v.hash);
	}
	struct wvec {
		std::vector<u32> words;
		u32 seed, hash;
	};
	// Lengths here are in words, not bytes; three and four words straddle the block boundary in
	// the same way.
	const wvec words[] = {
		{{}, 0, 0xdeadbeef},
		{{1}, 0, 0x72a82a9b},
		{{1, 2}, 7, 0x79f0851f},
		{{1, 2, 3}, 0, 0xa46158f5},
		{{1, 2, 3, 4}, 0, 0x66491246},
		{{0xdeadbeef, 0, 0x12345678, 1, 2, 3, 4}, 9, 0xa1c9032a},
	};
	for (const wvec &v : words)
		EXPECT_EQ(rhashtable_default_hash_words(v.words.data(), (u32)v.words.size(), v.seed), v.hash);
}

TEST_F(table_fixture, growth_at_three_quarters)
{
	make(obj_params());
	ASSERT_EQ(ht.tbl->size, 64u);
	// 48 is exactly three quarters of 64, which is not yet too full; growth starts once the count
	// is above it.
	for (u32 k = 0; k < 48; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	EXPECT_FALSE(work_pending(&ht.run_work));
	ASSERT_EQ(insert(new_obj(48)), 0);
	EXPECT_TRUE(work_pending(&ht.run_work)) << "the 49th object queues the worker";
	struct bucket_table *old = ht.tbl;
	EXPECT_GE(ktest_run_work(), 1u);
	EXPECT_EQ(ht.tbl->size, 128u);
	EXPECT_NE(ht.tbl, old);
	EXPECT_EQ(old->rcu.func != (rcu_callback_t)~0UL, true) << "the old table waits for a grace period";
	for (u32 k = 0; k < 49; k++) {
		obj *o = lookup(k);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(o->value, (int)k * 3);
	}
	EXPECT_EQ(lookup(1000), nullptr);
	EXPECT_EQ(nelems(), 49u);
	// Releases the replaced table, which had to stay readable for readers that might still have
	// been in it.
	rcu_test_end_grace_period();
	destroy();
}

TEST_F(table_fixture, shrink_when_sparse)
{
	// 192 * 4 / 3 is exactly 256, so no rounding is involved.
	make(obj_params(192, 0, true));
	ASSERT_EQ(ht.tbl->size, 256u);
	// Eleven objects in 256 buckets are already far below 3/10, yet insertions do not ask for
	// shrinking.
	for (u32 k = 0; k < 11; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	EXPECT_TRUE(work_pending(&ht.run_work) == false);
	// A removal below 3/10 queues the worker; 10 objects give 16 buckets.
	ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[10]->node, params), 0);
	EXPECT_TRUE(work_pending(&ht.run_work));
	ktest_run_work();
	EXPECT_EQ(ht.tbl->size, 16u);
	for (u32 k = 0; k < 10; k++)
		EXPECT_EQ(lookup(k), objs[k]);
	EXPECT_EQ(lookup(10), nullptr);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[10]->node, params), -ENOENT);

	// Down to none: min_size.
	for (u32 k = 0; k < 10; k++)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[k]->node, params), 0);
	settle();
	EXPECT_EQ(ht.tbl->size, 4u);
	EXPECT_EQ(nelems(), 0u);
	destroy();
}

TEST_F(table_fixture, long_chain_requests_a_rehash)
{
	make(obj_params(0, 0, false, true));
	struct bucket_table *t = ht.tbl;
	// The seed is known only after initialisation, and it must be in the set before the first
	// insertion so that the whole chain builds up in bucket 0.
	colliding_seeds.insert(t->hash_rnd);
	for (u32 k = 0; k < 16; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	EXPECT_EQ(chain_len(t, 0), 16u);
	EXPECT_EQ(t->future_tbl, nullptr);

	// The 17th: same-size rehash with a new seed; the object goes there.
	ASSERT_EQ(insert(new_obj(16)), 0);
	ASSERT_NE(t->future_tbl, nullptr);
	EXPECT_EQ(t->future_tbl->size, 64u);
	EXPECT_NE(t->future_tbl->hash_rnd, t->hash_rnd);
	// Nothing has moved yet: the old chain keeps its 16 objects and the new one is in the future
	// table alone.
	EXPECT_EQ(chain_len(t, 0), 16u);
	EXPECT_TRUE(work_pending(&ht.run_work));
	for (u32 k = 0; k < 17; k++)
		EXPECT_EQ(lookup(k), objs[k]) << "found in the current or the future table";
	// The refused object still joins objs, but behind index 16, so objs[k] goes on matching key k
	// in the later loops.
	EXPECT_EQ(insert(new_obj(3)), -EEXIST) << "duplicates are found across tables";
	EXPECT_EQ(nelems(), 17u);

	ktest_run_work();
	EXPECT_EQ(ht.tbl->size, 64u);
	unsigned int longest = 0;
	for (unsigned int b = 0; b < ht.tbl->size; b++)
		longest = std::max(longest, chain_len(ht.tbl, b));
	EXPECT_LT(longest, 16u);
	for (u32 k = 0; k < 17; k++)
		EXPECT_EQ(lookup(k), objs[k]);
	settle();
	destroy();
}

TEST_F(table_fixture, long_chain_in_a_loaded_table_doubles)
{
	make(obj_params(0, 0, false, true));
	struct bucket_table *t = ht.tbl;
	// 40 ordinary objects, then 16 in bucket 0: 56 > 48 without the worker running.
	for (u32 k = 0; k < 40; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	// From here on t hashes everything to bucket 0, so the first 40 objects cannot be looked up
	// until the rehash places them by the new table's seed. Lookups therefore wait until after
	// settle.
	colliding_seeds.insert(t->hash_rnd);
	u32 k = 100;
	// Tests the chain length instead of adding a fixed number, as some of the first 40 objects may
	// already be in bucket 0.
	while (chain_len(t, 0) < 16)
		ASSERT_EQ(insert(new_obj(k++)), 0);
	ASSERT_GT(nelems(), 48u);
	EXPECT_EQ(t->future_tbl, nullptr);
	// The chain is as long as in the previous test, but the load is above three quarters, so the
	// new table has twice the size instead of just a new seed.
	ASSERT_EQ(insert(new_obj(k++)), 0);
	ASSERT_NE(t->future_tbl, nullptr);
	EXPECT_EQ(t->future_tbl->size, 128u);
	settle();
	EXPECT_EQ(ht.tbl->size, 128u);
	EXPECT_EQ(nelems(), objs.size());
	for (obj *o : objs)
		EXPECT_EQ(lookup(o->key), o);
	destroy();
}

TEST_F(table_fixture, rehash_of_a_future_table_is_busy)
{
	make(obj_params(0, 0, false, true));
	struct bucket_table *t = ht.tbl;
	colliding_seeds.insert(t->hash_rnd);
	for (u32 k = 0; k < 17; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	struct bucket_table *f = t->future_tbl;
	ASSERT_NE(f, nullptr);
	// Now the future table collides too: fill its bucket 0 to 16.
	colliding_seeds.insert(f->hash_rnd);
	// While a future table is attached, new objects go into it, so these insertions lengthen the
	// chain in f and not the one in t.
	u32 k = 100;
	while (chain_len(f, 0) < 16)
		ASSERT_EQ(insert(new_obj(k++)), 0);
	unsigned int n = nelems();
	obj *o = new_obj(200);
	// f would need a successor while the move from t to f is unfinished. The insertion is refused,
	// and the checks below confirm that nothing was counted or attached.
	EXPECT_EQ(insert(o), -EBUSY);
	EXPECT_EQ(lookup(200), nullptr);
	EXPECT_EQ(nelems(), n);
	EXPECT_EQ(f->future_tbl, nullptr);
	colliding_seeds.clear();
	colliding_seeds.insert(t->hash_rnd);
	colliding_seeds.insert(f->hash_rnd);
	settle();
	destroy();
}

TEST_F(table_fixture, atomic_allocation_failure_queues_the_worker)
{
	make(obj_params(0, 0, false, true));
	colliding_seeds.insert(ht.tbl->hash_rnd);
	for (u32 k = 0; k < 16; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	// Empties the queue, so that work found pending further down can only come from the failed
	// insertion.
	ktest_run_work();
	{
		// The object itself comes from operator new, which still works; what fails is the table's
		// allocation for the rehash.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(insert(new_obj(16)), -ENOMEM);
	}
	EXPECT_TRUE(work_pending(&ht.run_work));
	EXPECT_EQ(lookup(16), nullptr);
	EXPECT_EQ(nelems(), 16u);
	settle();
	destroy();
}

TEST_F(table_fixture, max_size_caps_growth_and_elements)
{
	make(obj_params(0, 64));
	ASSERT_EQ(ht.max_elems, 128u);
	for (u32 k = 0; k < 128; k++) {
		ASSERT_EQ(insert(new_obj(k)), 0) << k;
		// Gives the worker a chance to grow the table after each insertion, so a size of 64 at the
		// end is due to the cap and not to a worker that never ran.
		settle();
	}
	EXPECT_EQ(ht.tbl->size, 64u) << "never grown past max_size";
	EXPECT_EQ(insert(new_obj(128)), -E2BIG);
	EXPECT_EQ(nelems(), 128u);
	EXPECT_EQ(lookup(128), nullptr);
	for (u32 k = 0; k < 128; k++)
		ASSERT_EQ(lookup(k), objs[k]);
	destroy();
}

TEST_F(table_fixture, plain_insert_without_key_check)
{
	make(obj_params());
	obj *a = new_obj(5), *b = new_obj(5);
	EXPECT_EQ(rhashtable_insert_fast(&ht, &a->node, params), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b->node, params), -EEXIST);
	EXPECT_EQ(nelems(), 1u);
	EXPECT_EQ(rhashtable_insert_fast(&ht, &b->node, params), 0) << "no key given: no duplicate check";
	EXPECT_EQ(nelems(), 2u);
	// Bucket words keep bit 0 out of the pointer.
	unsigned int b5 = rht_key_hashfn(&ht, ht.tbl, &a->key);
	// A new object goes to the front of its chain, so the bucket leads to b and not to a.
	EXPECT_EQ(rht_ptr(&ht.tbl->buckets[b5]), &b->node);
	destroy();
}

TEST_F(table_fixture, nested_table_when_a_flat_one_cannot_be_had)
{
	make(obj_params(1536));
	ASSERT_EQ(ht.tbl->size, 2048u);
	// The worker is left unrun to overfill the table. The last of these insertions finds 2048
	// objects in 2048 buckets, which is not above 100%, so no future table is attached; the next
	// one finds 2049.
	for (u32 k = 0; k < 2049; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	EXPECT_TRUE(work_pending(&ht.run_work));
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);

	// Above 100%: the insertion asks for 4096 buckets atomically; the flat
	// allocation fails, so a nested table grows level by level.
	{
		// Only the first allocation, the flat bucket array, fails; those for the nested levels
		// succeed.
		auto fail = ScopedAllocFailure::nth(1);
		ASSERT_EQ(insert(new_obj(2049)), 0);
	}
	struct bucket_table *n = ht.tbl->future_tbl;
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->size, 4096u);
	// Two bits of the bucket number select the top-level entry: 4 entries with leaves of 1024
	// buckets make 4096.
	EXPECT_EQ(n->nest, 2u);

	// Levels exist only where objects went: one leaf of 1024 buckets so far.
	unsigned int missing = 0;
	for (unsigned int b = 0; b < n->size; b++) {
		// This lookup gives null where a leaf is missing, while rht_bucket_nested hands readers a
		// shared empty bucket. Neither allocates; the insert form below does.
		unsigned long *w = __rht_bucket_nested(n, b);
		if (!w) {
			missing++;
			EXPECT_EQ(*rht_bucket_nested(n, b), 0u) << "the shared empty bucket";
		}
	}
	EXPECT_EQ(missing, 3072u);
	unsigned int absent = 0;
	// Neighbouring buckets belong to different leaves and just one leaf exists, so this ends at 0
	// or 1.
	while (__rht_bucket_nested(n, absent))
		absent++;
	EXPECT_NE(rht_bucket_nested_insert(&ht, n, absent), nullptr);
	EXPECT_NE(__rht_bucket_nested(n, absent), nullptr);
	// The top level has 4 entries; the leaf serves buckets 4 apart.
	EXPECT_NE(__rht_bucket_nested(n, absent + 4), nullptr);
	EXPECT_EQ(__rht_bucket_nested(n, absent + 4) - __rht_bucket_nested(n, absent), 1);

	// Fills further leaves, so the lookups and the walk that follow have to cover both the old
	// flat table and the nested one.
	for (u32 k = 2050; k < 2100; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);

	for (obj *o : objs)
		ASSERT_EQ(lookup(o->key), o);
	walk_result w = full_walk(&ht);
	EXPECT_EQ(w.seen.size(), objs.size());

	// The worker moves everything on and replaces the nested table by a flat one.
	settle();
	EXPECT_EQ(ht.tbl->size, 4096u);
	EXPECT_EQ(ht.tbl->nest, 0u);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	for (obj *o : objs)
		ASSERT_EQ(lookup(o->key), o);
	destroy();
}

TEST_F(table_fixture, writers_and_readers_during_resizes)
{
	std::mt19937 rng(122);
	make(obj_params(0, 0, true, true));
	// The reference for what the table must contain; each operation is applied to both and they
	// are compared after every step.
	std::map<u32, obj *> model;
	std::vector<obj *> pool;
	for (u32 k = 0; k < 3000; k++)
		pool.push_back(new_obj(k));

	// Readers in the middle of a rehash: every present key is found and a
	// walk sees each object once per table pass.
	int hook_calls = 0;
	// Called for each hash during a worker run, but checks only on every 97th call, as one check
	// looks up all keys and walks the table. The final demand for more than 100 calls thus ensures
	// at least one real check.
	auto check_readers = [&] {
		if (++hook_calls % 97)
			return;
		for (auto &m : model)
			ASSERT_EQ(lookup(m.first), m.second) << "key " << m.first << " mid-rehash";
		walk_result w = full_walk(&ht);
		// Indexing adds a zero entry for a missing key, but the assertion then leaves the lambda
		// at once, so the next loop sees walked keys only.
		for (auto &m : model)
			ASSERT_GE(w.seen[m.first], 1) << "lost by a walk mid-rehash";
		for (auto &s : w.seen) {
			ASSERT_TRUE(model.count(s.first)) << "a walk returned a removed key";
			ASSERT_EQ(s.second, 1) << "seen twice although nothing moved during the walk";
		}
	};

	int resizes = 0, in_flight_ops = 0;
	for (int step = 0; step < 6000; step++) {
		u32 k = (u32)(rng() % pool.size());
		// Grow to ~2000 keys, then shrink back.
		bool grow_phase = (step / 1500) % 2 == 0;
		// Phases last 1500 steps: three in four draws are insertions while growing, one in four
		// while shrinking. The 6000 steps go through both phases twice.
		bool do_insert = grow_phase ? rng() % 4 != 0 : rng() % 4 == 0;
		if (do_insert && !model.count(k)) {
			ASSERT_EQ(insert(pool[k]), 0);
			model[k] = pool[k];
		} else if (!do_insert && !model.empty()) {
			// Takes the first present key from k upwards and wraps to the smallest, so a removal
			// always finds an object however sparse the model is.
			auto it = model.lower_bound(k);
			if (it == model.end())
				it = model.begin();
			ASSERT_EQ(rhashtable_remove_fast(&ht, &it->second->node, params), 0);
			model.erase(it);
		}
		if (ht.tbl->future_tbl)
			in_flight_ops++;
		// Spot checks while a resize may be in flight (future tables attached).
		u32 probe = (u32)(rng() % pool.size());
		// The probe is drawn from the whole pool, so absent keys are tested as well and must give
		// null.
		ASSERT_EQ(lookup(probe), model.count(probe) ? model[probe] : nullptr) << "step " << step;
		ASSERT_EQ(nelems(), model.size());

		// The worker runs now and then, with readers inside its rehash.
		if (rng() % 64 == 0) {
			struct bucket_table *before = ht.tbl;
			// Set only around the worker run; the operations above hash through the same function
			// and would otherwise trigger the checks too.
			reader_hook = check_readers;
			ktest_run_work();
			reader_hook = nullptr;
			if (ht.tbl != before)
				resizes++;
			// Ending the grace period only half of the time leaves replaced tables waiting while
			// further operations run.
			if (rng() % 2)
				rcu_test_end_grace_period();
		}
	}
	settle();
	for (auto &m : model)
		ASSERT_EQ(lookup(m.first), m.second);
	walk_result w = full_walk(&ht);
	EXPECT_EQ(w.seen.size(), model.size());
	EXPECT_GT(resizes, 4);
	EXPECT_GT(in_flight_ops, 0) << "some operations ran with a future table attached";
	EXPECT_GT(hook_calls, 100);
	destroy();
}

TEST_F(table_fixture, walker_across_a_resize)
{
	make(obj_params());
	for (u32 k = 0; k < 40; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);

	// Stopped and restarted without a resize: each object exactly once.
	struct rhashtable_iter iter;
	std::map<u32, int> seen;
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	for (int i = 0; i < 15; i++) {
		obj *o = (obj *)rhashtable_walk_next(&iter);
		ASSERT_FALSE(IS_ERR_OR_NULL(o));
		seen[o->key]++;
	}
	// Peek returns the current object again without advancing.
	obj *cur = (obj *)rhashtable_walk_peek(&iter);
	rhashtable_walk_stop(&iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	// Stopping keeps the position, so the object under the iterator is the same after the restart.
	EXPECT_EQ(rhashtable_walk_peek(&iter), cur);
	obj *o;
	while ((o = (obj *)rhashtable_walk_next(&iter)) && !IS_ERR(o))
		seen[o->key]++;
	EXPECT_EQ(o, nullptr);
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(seen.size(), 40u);
	for (auto &s : seen)
		EXPECT_EQ(s.second, 1);
	// After the end a new start finds nothing more.
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	EXPECT_EQ(rhashtable_walk_next(&iter), nullptr);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);

	// Stopped across a resize: -EAGAIN, and the walk restarts at slot 0 of the new table.
	seen.clear();
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	for (int i = 0; i < 10; i++)
		seen[((obj *)rhashtable_walk_next(&iter))->key]++;
	rhashtable_walk_stop(&iter);
	// Brings the count to 60, above 48, while the walker is stopped and holds no read section.
	for (u32 k = 40; k < 60; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	struct bucket_table *old = ht.tbl;
	ktest_run_work();
	ASSERT_NE(ht.tbl, old);
	EXPECT_EQ(iter.walker.tbl, nullptr) << "the worker unparked the walker";
	EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	EXPECT_EQ(iter.slot, 0u);
	EXPECT_EQ(iter.walker.tbl, ht.tbl);
	// A separate map, because the restart returns the ten objects read before the resize once
	// more.
	std::map<u32, int> after;
	while ((o = (obj *)rhashtable_walk_next(&iter)) && !IS_ERR(o))
		after[o->key]++;
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(after.size(), 60u) << "everything again after the restart";

	// A walker in its read section while the table is replaced: the old
	// table runs dry, -EAGAIN leads into the new one, nothing is lost.
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	seen.clear();
	for (int i = 0; i < 5; i++)
		seen[((obj *)rhashtable_walk_next(&iter))->key]++;
	// 100 objects exceed 96, three quarters of the 128 buckets the table now has, so the next
	// worker run replaces it under the running walk.
	for (u32 k = 60; k < 100; k++)
		ASSERT_EQ(insert(new_obj(k)), 0);
	ktest_run_work();
	int eagain = 0;
	for (;;) {
		o = (obj *)rhashtable_walk_next(&iter);
		if (!o)
			break;
		if (IS_ERR(o)) {
			eagain++;
			continue;
		}
		seen[o->key]++;
	}
	EXPECT_EQ(eagain, 1);
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(iter.walker.tbl, nullptr) << "its table is queued for freeing";
	rhashtable_walk_exit(&iter);
	// Counts distinct keys, since the five objects read before the replacement may be returned
	// again from the new table.
	EXPECT_EQ(seen.size(), 100u);
	settle();
	destroy();
}

namespace {

const struct rhashtable_params list_params = [] {
	struct rhashtable_params p = {};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(struct lobj, key);
	p.head_offset = offsetof(struct lobj, list);
	return p;
}();

int freed_objects;
std::set<void *> freed_set;
// Remembers each address before deleting the object, so a second call for it is reported. The
// counter and the set are global and must be reset before a destroy that uses them.
void count_free(void *ptr, void *arg)
{
	freed_objects++;
	EXPECT_TRUE(freed_set.insert(ptr).second) << "freed twice";
	EXPECT_EQ(arg, (void *)&freed_objects);
	delete (lobj *)ptr;
}

// Lists values from the head onwards; a failed lookup gives a null head and so an empty vector.
std::vector<int> values_of(struct rhlist_head *l)
{
	std::vector<int> v;
	for (; l; l = l->next)
		v.push_back(container_of(l, struct lobj, list)->value);
	return v;
}

} // namespace

TEST(rhltable, duplicate_keys_share_a_list)
{
	ktest_boot();
	struct rhltable hlt;
	ASSERT_EQ(rhltable_init(&hlt, &list_params), 0);
	std::vector<lobj *> objs;
	// Appends to objs in insertion order, so objs[1] below is the object with value 2.
	auto add = [&](u32 key, int value) {
		lobj *o = new lobj();
		o->key = key;
		o->value = value;
		objs.push_back(o);
		return rhltable_insert(&hlt, &o->list, list_params);
	};
	ASSERT_EQ(add(7, 1), 0);
	ASSERT_EQ(add(7, 2), 0);
	ASSERT_EQ(add(7, 3), 0);
	ASSERT_EQ(add(9, 4), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2) << "distinct keys";
	u32 key = 7;
	// The newest duplicate becomes the head, so the values come out in reverse order of insertion.
	EXPECT_EQ(values_of(rhltable_lookup(&hlt, &key, list_params)), (std::vector<int>{3, 2, 1}));

	// Removing inside the list, then the head.
	ASSERT_EQ(rhltable_remove(&hlt, &objs[1]->list, list_params), 0);
	EXPECT_EQ(values_of(rhltable_lookup(&hlt, &key, list_params)), (std::vector<int>{3, 1}));
	// objs[2] is the head, so the bucket chain must now point to its successor. The element count
	// stays at 2 because key 7 still has an object.
	ASSERT_EQ(rhltable_remove(&hlt, &objs[2]->list, list_params), 0);
	EXPECT_EQ(values_of(rhltable_lookup(&hlt, &key, list_params)), (std::vector<int>{1}));
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	ASSERT_EQ(rhltable_remove(&hlt, &objs[0]->list, list_params), 0);
	EXPECT_EQ(rhltable_lookup(&hlt, &key, list_params), nullptr);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
	EXPECT_EQ(rhltable_remove(&hlt, &objs[0]->list, list_params), -ENOENT);
	// The removed objects are no longer known to the table, so the test frees them; erasing them
	// keeps objs equal to the table's content for the size checks below.
	for (int i = 0; i < 3; i++)
		delete objs[i];
	objs.erase(objs.begin(), objs.begin() + 3);

	// The slow path adds to an existing key's list too, while a resize is in flight.
	for (u32 k = 100; k < 160; k++)
		ASSERT_EQ(add(k, (int)k), 0);
	ASSERT_EQ(add(9, 5), 0);
	ASSERT_EQ(add(120, 6), 0);
	key = 9;
	EXPECT_EQ(values_of(rhltable_lookup(&hlt, &key, list_params)), (std::vector<int>{5, 4}));
	key = 120;
	EXPECT_EQ(values_of(rhltable_lookup(&hlt, &key, list_params)), (std::vector<int>{6, 120}));

	// A walk returns every member of every list.
	struct rhashtable_iter iter;
	rhltable_walk_enter(&hlt, &iter);
	rhashtable_walk_start(&iter);
	std::multiset<int> seen;
	lobj *o;
	while ((o = (lobj *)rhashtable_walk_next(&iter)) != nullptr)
		if (!IS_ERR(o))
			seen.insert(o->value);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen.size(), objs.size());

	// Destruction frees every object of every key once, across all tables.
	freed_objects = 0;
	freed_set.clear();
	// Unlike a plain destroy, this passes each object to count_free, which deletes it, so objs
	// holds dangling pointers afterwards and only its size is used.
	rhltable_free_and_destroy(&hlt, count_free, &freed_objects);
	EXPECT_EQ(freed_objects, (int)objs.size());
	do
		rcu_test_end_grace_period();
	while (ktest_run_work());
}

TEST(rhltable, walker_resumes_inside_a_list)
{
	ktest_boot();
	struct rhltable hlt;
	ASSERT_EQ(rhltable_init(&hlt, &list_params), 0);
	std::vector<lobj *> objs;
	for (int i = 0; i < 6; i++) {
		lobj *o = new lobj();
		// Two keys with three objects each, so most stops fall in the middle of a list.
		o->key = (u32)(i % 2);
		o->value = i;
		objs.push_back(o);
		ASSERT_EQ(rhltable_insert(&hlt, &o->list, list_params), 0);
	}
	struct rhashtable_iter iter;
	rhltable_walk_enter(&hlt, &iter);
	std::multiset<int> seen;
	// Seven rounds are enough, six objects and the final null; the bound of ten keeps a walker
	// that never advances from looping forever.
	for (int round = 0; round < 10; round++) {
		ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
		lobj *o = (lobj *)rhashtable_walk_next(&iter);
		// Stops before looking at the result, so the walk is already stopped when the loop breaks
		// and the iterator can be exited.
		rhashtable_walk_stop(&iter);
		if (!o)
			break;
		seen.insert(o->value);
	}
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 3, 4, 5})) << "one object per start, none twice";
	// Frees the table but not its objects, which are deleted only after nothing links to them any
	// more.
	rhltable_destroy(&hlt);
	for (lobj *o : objs)
		delete o;
}
