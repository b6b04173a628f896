// Bio sets: vector capacities from the mempool and the per-CPU caches, the
// caches' limits, shared bio slabs and their teardown, the rescuer of a
// task inside submission; chains, splits, trims, clones and advancing.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/ram_bdev.h"
#include "../../mm/slab.h"
#include "support/kwarn.h"
#include <zelvo/bio.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

struct bio_sets : ::testing::Test {
	// With workers running, a flush waits for its own work instead of
	// running every pending item (a cache's deferred destroy) inline.
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
	}
	// Every test sees each one-time warning afresh.
	void SetUp() override { clear_warn_once_set(1); }
	// The caches that went are destroyed after a grace period, by work.
	void TearDown() override
	{
		ktest_run_tasks();
		rcu_test_end_grace_period();
		ktest_run_tasks();
	}
};

// How many slab caches carry this name.
int slabs_named(const std::string &name)
{
	int n = 0;
	struct kmem_cache *s;
	mutex_lock(&slab_caches_lock);
	list_for_each_entry(s, &slab_cache_list, list)
		n += name == s->name;
	mutex_unlock(&slab_caches_lock);
	return n;
}

// A bio's completion: counted, with the status it ended with.
struct ends {
	int count = 0;
	blk_status_t status = 0;
};

void count_end(struct bio *bio)
{
	auto *e = (struct ends *)bio->private_data;
	e->count++;
	e->status = bio->status;
}

} // namespace

TEST_F(bio_sets, vector_capacities)
{
	ktest_expect_warning("block/bio.cpp:");
	struct bio_set bs;
	ASSERT_EQ(bioset_init(&bs, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE), 0);
	const u32 cached = BIO_OP_READ | BIO_PERCPU_CACHE | BIO_POLLED;
	struct {
		unsigned short nr_vecs;
		u32 opf;
		unsigned short capacity;
		bool inline_vecs;
	} cases[] = {
		{ 5, BIO_OP_READ, 16, false },	 { 16, BIO_OP_READ, 16, false }, { 17, BIO_OP_READ, 64, false },
		{ 128, BIO_OP_READ, 128, false }, { 129, BIO_OP_READ, 256, false }, { 256, BIO_OP_READ, 256, false },
		{ 0, BIO_OP_READ, 0, false },	 { 3, BIO_OP_READ, 4, true },	  { 4, BIO_OP_READ, 4, true },
		// The cache is empty: from the mempool, still marked for the cache.
		{ 3, cached, 4, true },
	};
	for (auto &c : cases) {
		struct bio *bio = bio_alloc_bioset(nullptr, c.nr_vecs, c.opf, GFP_KERNEL, &bs);
		ASSERT_NE(bio, nullptr) << c.nr_vecs;
		EXPECT_EQ(bio->vec_capacity, c.capacity) << c.nr_vecs;
		EXPECT_EQ(bio->vecs == bio->inline_vecs, c.inline_vecs) << c.nr_vecs;
		EXPECT_EQ(bio->vecs == nullptr, c.capacity == 0) << c.nr_vecs;
		EXPECT_EQ(bio->opf, c.opf);
		EXPECT_EQ(bio->pool, &bs);
		EXPECT_EQ(bio->poll_cookie, ~0u);
		EXPECT_EQ(atomic_read(&bio->remaining), 1);
		bio_put(bio);
	}
	// The polled bio went to the cache, and comes back with the capacity asked for.
	EXPECT_EQ(this_cpu_ptr(bs.cache)->nr, 1u);
	struct bio *again = bio_alloc_bioset(nullptr, 3, cached, GFP_KERNEL, &bs);
	EXPECT_EQ(again->vec_capacity, 3);
	EXPECT_EQ(again->vecs, again->inline_vecs);
	EXPECT_EQ(this_cpu_ptr(bs.cache)->nr, 0u);
	struct bio *none = bio_alloc_bioset(nullptr, 0, cached, GFP_KERNEL, &bs);
	bio_put(again);
	none = (bio_put(none), bio_alloc_bioset(nullptr, 0, cached, GFP_KERNEL, &bs));
	EXPECT_EQ(none->vec_capacity, 0);
	EXPECT_EQ(none->vecs, nullptr);
	bio_put(none);

	// A bio taken from the reserve goes back to it, not to the cache.
	std::vector<struct bio *> held;
	while (this_cpu_ptr(bs.cache)->nr)
		held.push_back(bio_alloc_bioset(nullptr, 0, cached, GFP_KERNEL, &bs));
	{
		auto fail = ScopedAllocFailure::all();
		struct bio *reserve = bio_alloc_bioset(nullptr, 0, cached, GFP_KERNEL, &bs);
		ASSERT_NE(reserve, nullptr);
		EXPECT_EQ(bs.bio_pool.curr_nr, 1);
		EXPECT_FALSE(reserve->opf & BIO_PERCPU_CACHE);
		bio_put(reserve);
	}
	EXPECT_EQ(bs.bio_pool.curr_nr, 2);
	EXPECT_EQ(this_cpu_ptr(bs.cache)->nr, 0u);
	for (struct bio *bio : held)
		bio_put(bio);
	EXPECT_EQ(this_cpu_ptr(bs.cache)->nr, held.size());
	bioset_exit(&bs);

	// Without vector pool a bio with vectors is refused, with one warning.
	ASSERT_EQ(bioset_init(&bs, 2, 0, 0), 0);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(bio_alloc_bioset(nullptr, 1, BIO_OP_READ, GFP_KERNEL, &bs), nullptr);
	EXPECT_EQ(bio_alloc_bioset(nullptr, 1, BIO_OP_READ, GFP_KERNEL, &bs), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	struct bio *bare = bio_alloc_bioset(nullptr, 0, BIO_OP_READ, GFP_KERNEL, &bs);
	ASSERT_NE(bare, nullptr);
	bio_put(bare);
	bioset_exit(&bs);
}

TEST_F(bio_sets, the_per_cpu_cache_keeps_at_most_257_bios)
{
	struct bio_set bs;
	ASSERT_EQ(bioset_init(&bs, 2, 0, BIOSET_PERCPU_CACHE), 0);
	struct bio_percpu_cache *cache = this_cpu_ptr(bs.cache);
	const u32 polled = BIO_OP_READ | BIO_PERCPU_CACHE | BIO_POLLED;
	unsigned long base = ktest_slab_cache_objects(bs.bio_slab);

	std::vector<struct bio *> bios;
	for (int i = 0; i < 258; i++)
		bios.push_back(bio_alloc_bioset(nullptr, 0, polled, GFP_KERNEL, &bs));
	for (int i = 0; i < 256; i++)
		bio_put(bios[i]);
	EXPECT_EQ(cache->nr, 256u);
	bio_put(bios[256]);
	EXPECT_EQ(cache->nr, 257u) << "freed when the cache held 256: kept";
	unsigned long held = ktest_slab_cache_objects(bs.bio_slab);
	bio_put(bios[257]);
	EXPECT_EQ(cache->nr, 257u) << "freed when the cache held 257: to the mempool";
	EXPECT_EQ(ktest_slab_cache_objects(bs.bio_slab), held - 1);

	// The dead-CPU teardown empties the cache.
	ASSERT_EQ(cpuhp_state_remove_instance(CPUHP_BIO_DEAD, &bs.cpuhp_dead), 0);
	EXPECT_EQ(cache->nr, 0u);
	EXPECT_EQ(ktest_slab_cache_objects(bs.bio_slab), base);
	ASSERT_EQ(cpuhp_state_add_instance_nocalls(CPUHP_BIO_DEAD, &bs.cpuhp_dead), 0);

	// Other bios go to the interrupt list, which moves over once it holds 16.
	bios.clear();
	for (int i = 0; i < 16; i++)
		bios.push_back(bio_alloc_bioset(nullptr, 0, BIO_OP_READ | BIO_PERCPU_CACHE, GFP_KERNEL, &bs));
	for (int i = 0; i < 15; i++)
		bio_put(bios[i]);
	EXPECT_EQ(cache->nr_irq, 15u);
	struct bio *fresh = bio_alloc_bioset(nullptr, 0, BIO_OP_READ | BIO_PERCPU_CACHE, GFP_KERNEL, &bs);
	EXPECT_EQ(cache->nr_irq, 15u) << "15 stay where they are";
	bio_put(fresh);
	bio_put(bios[15]);
	EXPECT_EQ(cache->nr_irq, 17u);
	struct bio *moved = bio_alloc_bioset(nullptr, 0, BIO_OP_READ | BIO_PERCPU_CACHE, GFP_KERNEL, &bs);
	EXPECT_EQ(cache->nr_irq, 0u);
	EXPECT_EQ(cache->nr, 16u);
	bio_put(moved);

	// The exit empties both lists.
	struct kmem_cache *slab = bs.bio_slab;
	std::string name = slab->name;
	bioset_exit(&bs);
	EXPECT_EQ(bs.cache, nullptr);
	EXPECT_EQ(slabs_named(name), 0);
	ktest_run_work();
}

TEST_F(bio_sets, sets_of_one_size_share_a_slab)
{
	struct bio_set a, b, c;
	// 24 bytes of front padding, the 88-byte bio, no inline vectors.
	ASSERT_EQ(bioset_init(&a, 2, 24, 0), 0);
	ASSERT_EQ(bioset_init(&b, 4, 24, 0), 0);
	ASSERT_EQ(bioset_init(&c, 2, 24, BIOSET_NEED_BVECS), 0);
	EXPECT_EQ(a.bio_slab, b.bio_slab);
	EXPECT_NE(a.bio_slab, c.bio_slab) << "inline vectors make a larger object";
	EXPECT_EQ(slabs_named("bio-112"), 1);
	EXPECT_EQ(slabs_named("bio-160"), 1);

	// The bio lies after the front padding.
	struct bio *bio = bio_alloc_bioset(nullptr, 0, BIO_OP_WRITE, GFP_KERNEL, &b);
	EXPECT_EQ(bio_flagged(bio, BIO_STATE_CLONE), false);
	EXPECT_EQ(((unsigned long)bio - 24) % 8, 0u);
	bio_put(bio);

	bioset_exit(&a);
	EXPECT_EQ(slabs_named("bio-112"), 1) << "b still uses it";
	bio = bio_alloc_bioset(nullptr, 0, BIO_OP_WRITE, GFP_KERNEL, &b);
	ASSERT_NE(bio, nullptr);
	bio_put(bio);
	bioset_exit(&b);
	EXPECT_EQ(slabs_named("bio-112"), 0) << "the last user destroys it";
	bioset_exit(&c);
	EXPECT_EQ(slabs_named("bio-160"), 0);
	ktest_run_work();
}

TEST_F(bio_sets, a_failed_init_leaves_nothing)
{
	unsigned long pages = ktest_pages_in_use();
	for (unsigned long nth = 1; nth <= 4; nth++) {
		struct bio_set bs;
		int err;
		{
			auto fail = ScopedAllocFailure::nth(nth);
			err = bioset_init(&bs, 2, 40, BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER | BIOSET_PERCPU_CACHE);
		}
		EXPECT_EQ(err, -ENOMEM) << nth;
		EXPECT_EQ(bs.bio_slab, nullptr) << nth;
		bioset_exit(&bs);
		EXPECT_EQ(slabs_named("bio-176"), 0) << nth;
	}
	ktest_run_work();
	rcu_test_end_grace_period();
	EXPECT_EQ(ktest_pages_in_use(), pages);
}

TEST_F(bio_sets, a_task_inside_submission_hands_the_sets_bios_to_the_rescuer)
{
	auto disk = std::make_unique<ram_bdev>(0x00800030, 64, 0);
	// Bios the task holds back, of this set (a) and another (b), on either
	// of its two lists or on both.
	const std::vector<const char *> layouts[][2] = {
		{ { "a1", "b1", "a2" }, { "b2", "a3" } },
		{ { "a1", "b1", "a2", "b2", "a3" }, {} },
		{ {}, { "a1", "b1", "a2", "b2", "a3" } },
	};
	for (const auto &layout : layouts) {
		SCOPED_TRACE(layout[0].size());
		struct bio_set bs, other;
		ASSERT_EQ(bioset_init(&bs, 1, 0, BIOSET_NEED_RESCUER), 0);
		ASSERT_EQ(bioset_init(&other, 1, 0, 0), 0);
		// A worker of the rescuer's pool exists before allocations start failing.
		struct work_struct warm;
		INIT_WORK(&warm, [](struct work_struct *) {});
		queue_work(bs.rescue_workqueue, &warm);
		flush_work(&warm);

		// a1 drains the reserve.
		std::map<std::string, struct bio *> bios;
		std::vector<struct bio *> rescued;
		bios["a2"] = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL, &bs);
		bios["a3"] = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL, &bs);
		bios["b1"] = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL, &other);
		bios["b2"] = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL, &other);
		{
			auto fail = ScopedAllocFailure::all();
			bios["a1"] = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL, &bs);
		}
		ASSERT_EQ(bs.bio_pool.curr_nr, 0);
		static std::vector<struct bio *> *completed;
		completed = &rescued;
		for (const char *a : { "a1", "a2", "a3" }) {
			bios[a]->cursor.size = 512;
			bios[a]->end_io = [](struct bio *done) {
				completed->push_back(done);
				bio_put(done);
			};
		}

		struct bio_queue lists[2];
		for (int i = 0; i < 2; i++) {
			bio_queue_init(&lists[i]);
			for (const char *name : layout[i])
				bio_queue_add(&lists[i], bios[name]);
		}

		struct bio *got = nullptr;
		struct task_struct *t = ktest_task_create("submitter", [&] {
			current->submit_lists = lists;
			// Nothing to be had without sleeping, and sleeping waits for the rescued bios to free one.
			auto fail = ScopedAllocFailure::all();
			got = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_NOIO, &bs);
			current->submit_lists = nullptr;
		});
		bool stuck = !ktest_run_until_done(t);
		if (stuck) {
			// It sleeps on the reserve: give a1 back so that it ends, and fail.
			ADD_FAILURE() << "the allocation waits for bios the task itself holds";
			bio_queue_init(&lists[0]);
			bio_queue_init(&lists[1]);
			bio_put(bios["a1"]);
			ASSERT_TRUE(ktest_run_until_done(t));
			bio_put(bios["a2"]);
			bio_put(bios["a3"]);
		}
		ktest_task_put(t);
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(got->pool, &bs);
		EXPECT_EQ(rescued, (std::vector<struct bio *>{ bios["a1"], bios["a2"], bios["a3"] }))
			<< "in order, through the device";
		// The other set's bios stay, in order.
		for (int i = 0; i < 2 && !stuck; i++) {
			for (const char *name : layout[i])
				if (name[0] == 'b')
					EXPECT_EQ(bio_queue_pop(&lists[i]), bios[name]) << name;
			EXPECT_TRUE(bio_queue_empty(&lists[i])) << i;
		}
		for (struct bio *bio : { got, bios["b1"], bios["b2"] })
			bio_put(bio);
		bioset_exit(&bs);
		bioset_exit(&other);
		ktest_run_work();
	}
	EXPECT_EQ(disk->writes, 9u);

	// Without direct reclaim nothing is rescued: the allocation fails.
	struct bio_set other;
	ASSERT_EQ(bioset_init(&other, 1, 0, 0), 0);
	struct bio_queue lists[2];
	bio_queue_init(&lists[0]);
	bio_queue_init(&lists[1]);
	struct bio *c1 = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL, &other);
	bio_queue_add(&lists[0], c1);
	current->submit_lists = lists;
	{
		auto fail = ScopedAllocFailure::all();
		struct bio *d = bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL, &other);
		EXPECT_EQ(bio_alloc_bioset(&disk->bdev, 0, BIO_OP_WRITE, GFP_NOWAIT, &other), nullptr);
		bio_put(d);
	}
	current->submit_lists = nullptr;
	EXPECT_EQ(bio_queue_pop(&lists[0]), c1);
	bio_put(c1);
	bioset_exit(&other);
	ktest_run_work();
}

TEST_F(bio_sets, a_chain_completes_its_parent_once)
{
	ktest_expect_warning("block/bio.cpp:");
	unsigned long base = ktest_slab_cache_objects(fs_bio_set.bio_slab);
	// The first child error wins unless the parent has a status of its own.
	struct {
		blk_status_t parent, first, second, want;
	} cases[] = {
		{ 0, 0, 0, 0 },
		{ 0, BLK_STATUS_IOERR, BLK_STATUS_TIMEOUT, BLK_STATUS_IOERR },
		{ 0, 0, BLK_STATUS_TIMEOUT, BLK_STATUS_TIMEOUT },
		{ BLK_STATUS_RESOURCE, BLK_STATUS_IOERR, 0, BLK_STATUS_RESOURCE },
	};
	for (auto &c : cases) {
		struct ends e;
		struct bio *parent = bio_alloc(nullptr, 5, BIO_OP_WRITE, GFP_KERNEL);
		struct bio *first = bio_alloc(nullptr, 129, BIO_OP_WRITE, GFP_KERNEL);
		struct bio *second = bio_alloc(nullptr, 3, BIO_OP_WRITE, GFP_KERNEL);
		parent->end_io = count_end;
		parent->private_data = &e;
		bio_chain(first, parent);
		bio_chain(second, parent);
		EXPECT_TRUE(bio_flagged(parent, BIO_STATE_CHAINED));
		EXPECT_EQ(atomic_read(&parent->remaining), 3);

		parent->status = c.parent;
		bio_endio(parent);
		EXPECT_EQ(e.count, 0) << "its own end";
		first->status = c.first;
		bio_endio(first);
		EXPECT_EQ(e.count, 0);
		second->status = c.second;
		bio_endio(second);
		EXPECT_EQ(e.count, 1) << "after the last child";
		EXPECT_EQ(e.status, c.want);
		EXPECT_FALSE(bio_flagged(parent, BIO_STATE_CHAINED));
		bio_put(parent);
	}
	EXPECT_EQ(ktest_slab_cache_objects(fs_bio_set.bio_slab), base) << "the children were put";

	// Chaining a bio that has a completion function is a bug.
	struct bio *parent = bio_alloc(nullptr, 0, BIO_OP_WRITE, GFP_KERNEL);
	struct bio *child = bio_alloc(nullptr, 0, BIO_OP_WRITE, GFP_KERNEL);
	child->end_io = count_end;
	EXPECT_TRUE(ktest_catch_panic([&] { bio_chain(child, parent); }));
	bio_put(child);
	bio_put(parent);

	// blk_next_bio chains the old bio into the new one and submits it.
	auto disk = std::make_unique<ram_bdev>(0x00800031, 64, 0);
	disk->hold = true;
	struct ends e;
	struct bio *old = bio_alloc(&disk->bdev, 0, BIO_OP_WRITE, GFP_KERNEL);
	struct bio *next = blk_next_bio(old, &disk->bdev, 1, BIO_OP_WRITE, GFP_KERNEL);
	EXPECT_EQ(next->vec_capacity, 4);
	EXPECT_EQ(old->private_data, next);
	EXPECT_EQ(disk->inflight.size(), 1u);
	next->end_io = count_end;
	next->private_data = &e;
	bio_endio(next);
	EXPECT_EQ(e.count, 0);
	disk->fire();
	EXPECT_EQ(e.count, 1);
	bio_put(next);
}

TEST_F(bio_sets, splits_trims_and_advances)
{
	ktest_expect_warning("block/bio.cpp:");
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	struct bio *bio = bio_alloc(nullptr, 2, BIO_OP_WRITE, GFP_KERNEL);
	bio_add_page(bio, page, 2048, 0);
	bio_add_page(bio, page + 1, 2048, 1024);
	ASSERT_EQ(bio->vec_count, 2);
	bio->cursor.sector = 100;
	bio_set_flag(bio, BIO_STATE_TRACE_COMPLETION);

	EXPECT_TRUE(ktest_catch_panic([&] { bio_split(bio, 0, GFP_KERNEL, &fs_bio_set); })) << "no sectors";
	EXPECT_TRUE(ktest_catch_panic([&] { bio_split(bio, 8, GFP_KERNEL, &fs_bio_set); })) << "all of them";
	struct bio *split = bio_split(bio, 5, GFP_KERNEL, &fs_bio_set);
	ASSERT_NE(split, nullptr);
	EXPECT_EQ(split->cursor.sector, 100u);
	EXPECT_EQ(split->cursor.size, 2560u);
	EXPECT_EQ(split->vecs, bio->vecs) << "shares the segments";
	EXPECT_EQ(split->vec_count, 0);
	EXPECT_TRUE(bio_flagged(split, BIO_STATE_CLONE));
	EXPECT_TRUE(bio_flagged(split, BIO_STATE_TRACE_COMPLETION));
	EXPECT_EQ(bio->cursor.sector, 105u);
	EXPECT_EQ(bio->cursor.size, 1536u);
	EXPECT_EQ(bio->cursor.index, 1u);
	EXPECT_EQ(bio->cursor.done, 512u);
	bio_put(split);

	// Trims: the whole bio changes nothing; out of range warns once and changes nothing.
	struct bio_cursor before = bio->cursor;
	bio_trim(bio, 0, 3);
	EXPECT_EQ(memcmp(&before, &bio->cursor, sizeof(before)), 0);
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	bio_trim(bio, 1, 3);
	bio_trim(bio, 4, 0);
	bio_trim(bio, 0x800000, 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(memcmp(&before, &bio->cursor, sizeof(before)), 0);
	bio_trim(bio, 1, 1);
	EXPECT_EQ(bio->cursor.sector, 106u);
	EXPECT_EQ(bio->cursor.size, 512u);
	EXPECT_EQ(bio->cursor.index, 1u);
	EXPECT_EQ(bio->cursor.done, 1024u);

	// Exactly the first segment: the cursor stands at the start of the second.
	{
		struct bio *two = bio_alloc(nullptr, 2, BIO_OP_WRITE, GFP_KERNEL);
		bio_add_page(two, page, 2048, 0);
		bio_add_page(two, page + 1, 2048, 1024);
		__bio_advance(two, 2048);
		EXPECT_EQ(two->cursor.index, 1u);
		EXPECT_EQ(two->cursor.done, 0u);
		EXPECT_EQ(two->cursor.size, 2048u);
		bio_put(two);
	}

	// Past the end: one warning, and the size drops to 0.
	__bio_advance(bio, 1024);
	EXPECT_TRUE(log.contains("Attempted to advance past end of bvec iter"));
	EXPECT_EQ(bio->cursor.size, 0u);
	EXPECT_EQ(bio->cursor.sector, 108u);
	bio_put(bio);

	// A bio without data pages only counts down.
	struct bio discard;
	bio_init(&discard, nullptr, nullptr, 0, BIO_OP_DISCARD);
	discard.cursor.size = 4096;
	__bio_advance(&discard, 1024);
	EXPECT_EQ(discard.cursor.size, 3072u);
	EXPECT_EQ(discard.cursor.sector, 2u);
	EXPECT_EQ(discard.cursor.index, 0u);
	__free_pages(page, 1);
}

TEST_F(bio_sets, clones_and_resets)
{
	ktest_expect_warning("block/bio.cpp:");
	auto disk = std::make_unique<ram_bdev>(0x00800032, 64, 0);
	auto other = std::make_unique<ram_bdev>(0x00800033, 64, 0, "ram1");
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *src = bio_alloc(&disk->bdev, 1, BIO_OP_WRITE | BIO_SYNC, GFP_KERNEL);
	bio_add_page(src, page, 4096, 0);
	src->ioprio = 0x4003;
	src->cursor.sector = 9;
	bio_set_flag(src, BIO_STATE_REMAPPED);

	struct bio *same = bio_alloc_clone(&disk->bdev, src, GFP_KERNEL, &fs_bio_set);
	EXPECT_EQ(same->opf, src->opf);
	EXPECT_EQ(same->ioprio, 0x4003);
	EXPECT_EQ(same->cursor.sector, 9u);
	EXPECT_EQ(same->cursor.size, 4096u);
	EXPECT_EQ(same->vecs, src->vecs);
	EXPECT_EQ(same->vec_count, 0);
	EXPECT_EQ(same->vec_capacity, 0);
	EXPECT_TRUE(bio_flagged(same, BIO_STATE_CLONE));
	EXPECT_TRUE(bio_flagged(same, BIO_STATE_REMAPPED)) << "the same device";

	struct bio elsewhere;
	EXPECT_EQ(bio_init_clone(&other->bdev, &elsewhere, src, GFP_KERNEL), 0);
	EXPECT_FALSE(bio_flagged(&elsewhere, BIO_STATE_REMAPPED)) << "another device";
	EXPECT_TRUE(bio_flagged(&elsewhere, BIO_STATE_CLONE));
	EXPECT_EQ(elsewhere.pool, nullptr);

	// A reset clears up to the vector count and keeps capacity, references, vectors and pool.
	bio_reset(src, &other->bdev, BIO_OP_READ);
	EXPECT_EQ(src->bdev, &other->bdev);
	EXPECT_EQ(src->opf, (u32)BIO_OP_READ);
	EXPECT_EQ(src->state, 0);
	EXPECT_EQ(src->cursor.size, 0u);
	EXPECT_EQ(src->vec_count, 0);
	EXPECT_EQ(src->vec_capacity, 4);
	EXPECT_EQ(src->vecs, src->inline_vecs);
	EXPECT_EQ(src->pool, &fs_bio_set);
	EXPECT_EQ(atomic_read(&src->remaining), 1);
	EXPECT_EQ(atomic_read(&src->refs), 1);

	// Counted references: the last put frees; a pool-less bio is never freed.
	bio_set_flag(src, BIO_STATE_REFCOUNTED);
	atomic_inc(&src->refs);
	unsigned long live = ktest_slab_cache_objects(fs_bio_set.bio_slab);
	bio_put(src);
	EXPECT_EQ(ktest_slab_cache_objects(fs_bio_set.bio_slab), live);
	bio_put(src);
	EXPECT_EQ(ktest_slab_cache_objects(fs_bio_set.bio_slab), live - 1);
	unsigned int warnings = ktest_warning_count();
	bio_put(&elsewhere);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	bio_put(same);

	struct bio *big = bio_kmalloc(1024, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	bio_init(big, nullptr, big->inline_vecs, 1024, BIO_OP_READ);
	EXPECT_EQ(big->vec_capacity, 1024);
	bio_uninit(big);
	kfree(big);
	EXPECT_EQ(bio_kmalloc(1025, GFP_KERNEL), nullptr);
	__free_page(page);
}
