// Shrinkers: the scan count made from pressure and the deferred work, the
// stop answer, registration and removal, a pass that yields to a queued
// writer (and one that cannot take the lock), and the drop-all loop.
#include <functional>
#include <map>
#include <vector>
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/shrinker.h>
#include <zelvo/vmstat.h>
#include <zelvo/gfp.h>

// A shrinker whose answers the test sets; it records every scan request.
struct test_shrinker {
	struct shrinker s = {};
	long freeable = 0;
	std::function<long(struct shrink_control *)> scan;
	std::vector<unsigned long> to_scan;
	unsigned int counts = 0;
	test_shrinker() { owners_add(); }
	~test_shrinker();
	void owners_add();
};

// The test record of a shrinker (the record is not standard-layout, so no container_of).
static std::map<struct shrinker *, test_shrinker *> owners;

static long test_count(struct shrinker *s, struct shrink_control *)
{
	auto *t = owners.at(s);
	t->counts++;
	return t->freeable;
}

static long test_scan(struct shrinker *s, struct shrink_control *sc)
{
	auto *t = owners.at(s);
	t->to_scan.push_back(sc->to_scan);
	return t->scan ? t->scan(sc) : (long)sc->to_scan;
}

void test_shrinker::owners_add() { owners[&s] = this; }
test_shrinker::~test_shrinker() { owners.erase(&s); }

struct shrinkers : ::testing::Test {
	static void SetUpTestSuite() { ktest_sched_boot(); }
	std::vector<test_shrinker *> made;

	test_shrinker *add(long freeable, int seeks = DEFAULT_SEEKS, long batch = 0)
	{
		auto *t = new test_shrinker;
		t->s.count_objects = test_count;
		t->s.scan_objects = test_scan;
		t->s.seeks = seeks;
		t->s.batch = batch;
		t->freeable = freeable;
		EXPECT_EQ(register_shrinker(&t->s, "test-%d", (int)made.size()), 0);
		made.push_back(t);
		return t;
	}
	static long deferred(test_shrinker *t) { return atomic_long_read(&t->s.nr_deferred[0]); }
	void TearDown() override
	{
		for (auto *t : made) {
			unregister_shrinker(&t->s);
			delete t;
		}
	}
};

TEST_F(shrinkers, pressure_becomes_scan_count_or_deferred_work)
{
	// (8192 >> 12) * 4 / 2 = 4: below the batch and the freeable count, so deferred.
	test_shrinker *t = add(8192);
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 12), 0u);
	EXPECT_TRUE(t->to_scan.empty());
	EXPECT_EQ(deferred(t), 4);

	// A count of 0 is not scanned and leaves the deferred work alone.
	t->freeable = 0;
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 0u);
	EXPECT_TRUE(t->to_scan.empty());
	EXPECT_EQ(deferred(t), 4);

	// Freeable 10 at priority 0: delta 20 plus (4 >> 0) capped at 20, one call of 20.
	t->freeable = 10;
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 20u);
	EXPECT_EQ(t->to_scan, std::vector<unsigned long>{20});
	EXPECT_EQ(deferred(t), 4);
}

TEST_F(shrinkers, one_call_of_twenty_and_batches)
{
	test_shrinker *t = add(10);
	unsigned long scanned = vm_event_states.event[SLABS_SCANNED];
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 20u);
	EXPECT_EQ(t->to_scan, std::vector<unsigned long>{20});
	EXPECT_EQ(deferred(t), 0);
	EXPECT_EQ(vm_event_states.event[SLABS_SCANNED] - scanned, 20u);

	// Seeks 0: delta = freeable / 2 = 300, in batches of 128 while total >= batch.
	test_shrinker *u = add(600, 0);
	t->freeable = 0;
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 256u);
	EXPECT_EQ(u->to_scan, (std::vector<unsigned long>{128, 128}));
	EXPECT_EQ(deferred(u), 300 - 256);
}

TEST_F(shrinkers, stop_defers_the_rest)
{
	test_shrinker *t = add(1000);
	t->scan = [](struct shrink_control *) { return SHRINK_RESULT_STOP; };
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 0u);
	EXPECT_EQ(t->to_scan.size(), 1u);
	EXPECT_EQ(deferred(t), 2000);
	// Deferred work never exceeds twice the freeable count.
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 12), 0u);
	EXPECT_EQ(deferred(t), 2000);
}

TEST_F(shrinkers, scanned_report_moves_the_total)
{
	// A callback that reports more than asked ends the loop early; one that
	// reports nothing is not asked the same again.
	struct {
		unsigned long reported;
		long freed, deferred;
	} cases[] = {{300, 1, 0}, {0, 0, 300}};
	for (auto &c : cases) {
		test_shrinker *t = add(600, 0);
		t->scan = [c](struct shrink_control *sc) {
			sc->scanned = c.reported;
			return c.freed;
		};
		EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), (unsigned long)c.freed);
		EXPECT_EQ(t->to_scan.size(), 1u);
		EXPECT_EQ(deferred(t), c.deferred);
		t->freeable = 0;
	}
}

TEST_F(shrinkers, registration_and_removal)
{
	test_shrinker *a = add(10);
	test_shrinker *b = add(10);
	b->freeable = SHRINK_RESULT_EMPTY;
	EXPECT_TRUE(a->s.flags & SHRINKER_ON_LIST);
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 20u);
	EXPECT_EQ(b->counts, 1u);

	unregister_shrinker(&a->s);
	EXPECT_FALSE(a->s.flags & SHRINKER_ON_LIST);
	EXPECT_EQ(a->s.nr_deferred, nullptr);
	unregister_shrinker(&a->s);
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 0u);
	EXPECT_EQ(a->counts, 1u);

	// Prepared and abandoned: never seen by a pass.
	test_shrinker c;
	c.s.count_objects = test_count;
	c.s.scan_objects = test_scan;
	c.s.seeks = DEFAULT_SEEKS;
	c.freeable = 10;
	ASSERT_EQ(shrinker_prepare(&c.s, "prepared"), 0);
	EXPECT_NE(c.s.nr_deferred, nullptr);
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 0u);
	EXPECT_EQ(c.counts, 0u);
	shrinker_free_prepared(&c.s);
	EXPECT_EQ(c.s.nr_deferred, nullptr);
	unregister_shrinker(&c.s);

	// Per-cgroup with the controller off: an ordinary shrinker.
	test_shrinker d;
	d.s.count_objects = test_count;
	d.s.scan_objects = test_scan;
	d.s.flags = SHRINKER_PER_CGROUP | SHRINKER_PER_NODE;
	ASSERT_EQ(register_shrinker(&d.s, "cgroup"), 0);
	EXPECT_EQ(d.s.flags, SHRINKER_PER_NODE | SHRINKER_ON_LIST);
	EXPECT_NE(d.s.nr_deferred, nullptr);
	unregister_shrinker(&d.s);
}

TEST_F(shrinkers, pass_yields_to_a_queued_writer)
{
	test_shrinker *first = add(10);
	test_shrinker *second = add(10);
	struct task_struct *writer = nullptr;
	unsigned long nested = ~0UL;
	first->scan = [&](struct shrink_control *sc) {
		// A writer queues while this pass holds the lock for reading.
		writer = ktest_task_create("writer", [] { synchronize_shrinkers(); });
		ktest_run_tasks();
		EXPECT_FALSE(ktest_task_done(writer));
		// A pass that cannot take the lock without sleeping frees nothing.
		nested = shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0);
		return 0L;
	};
	// The pass stops after the first shrinker, reporting progress.
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 1u);
	EXPECT_EQ(nested, 0u);
	EXPECT_EQ(first->counts, 1u);
	EXPECT_EQ(second->counts, 0u);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(writer));
	ktest_task_put(writer);
}

TEST_F(shrinkers, drop_slab_caches_until_little_is_freed)
{
	// Sums 8, 4, 4: 8 >> 0 and 4 >> 1 go on, 4 >> 2 = 1 stops.
	test_shrinker *t = add(1000);
	std::vector<long> frees = {8, 4, 4, 100};
	unsigned int calls = 0;
	t->scan = [&](struct shrink_control *sc) {
		long r = frees[calls++];
		sc->scanned = sc->to_scan;
		return r;
	};
	t->s.batch = 100000;
	drop_slab_caches();
	EXPECT_EQ(calls, 3u);
}
