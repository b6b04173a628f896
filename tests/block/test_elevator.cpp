// The scheduler framework with a small FIFO scheduler of the tests' own:
// registration rules, the "scheduler" attribute text and its writes
// (module requests included), the default choice when a disk is added,
// the merge hash, the sector trees, and attaching and detaching on the
// RAM model's queues with their scheduler pools.
#include <deque>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kmodule_requests.h"
#include "support/ktask.h"
#include "block/fifo_iosched.h"
#include "block/model_disk.h"
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/elevator.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/rbtree.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

// A type registered for the test's length.
struct registered {
	// Registered by its address. Declare it before the disks that use it: locals are destroyed in
	// reverse order, so the disks are gone before the type is unregistered.
	struct elevator_type type;
	// Kept instead of asserted, so that a test can expect a refusal; the destructor unregisters
	// only what was accepted.
	int err;
	explicit registered(struct elevator_type t) : type(t) { err = elv_register(&type); }
	~registered()
	{
		if (!err)
			elv_unregister(&type);
	}
	// A copy would hold a type at an address that was never registered, and would then try to
	// unregister it.
	registered(const registered &) = delete;
	registered &operator=(const registered &) = delete;
};

struct elevator : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
	}
	void SetUp() override
	{
		// Re-arms warnings that are printed once per place, which an earlier test may have used
		// up.
		clear_warn_once_set(1);
		fifo_log = {};
		ktest_module_requests.clear();
	}
	// Lets deferred work of this test finish before the next one starts counting.
	void TearDown() override { ktest_run_tasks(); }
};

struct ram_mq_config config(unsigned int depth = 8, unsigned int flags = 0, unsigned int hw_queues = 1)
{
	// With one CPU only a map per queue gives several hardware queues.
	struct ram_mq_config c = {};
	c.nr_maps = hw_queues;
	c.nr_hw_queues = hw_queues;
	c.queue_depth = depth;
	// Merging is allowed in all these sets, and a test's own flags are added to it.
	c.flags = TAG_SET_SHOULD_MERGE | flags;
	return c;
}

// A RAM model disk; adding it chooses the default scheduler.
struct disk : model_disk {
	explicit disk(const struct ram_mq_config &c = config()) : model_disk(c, 64) {}
	struct blk_mq_hw_ctx *hctx(unsigned int i = 0) { return blk_mq_hctx_at(q(), i); }
	std::string show()
	{
		char page[256] = {};
		ssize_t n = elv_iosched_show(q(), page);
		return std::string(page, n > 0 ? (size_t)n : 0);
	}
	ssize_t store(const char *text)
	{
		// The store is called without sysfs around it, so the queue's lock is taken here.
		mutex_lock(&q()->sysfs_lock);
		ssize_t ret = elv_iosched_store(q(), text, strlen(text));
		mutex_unlock(&q()->sysfs_lock);
		return ret;
	}
	const char *attached() { return q()->elevator ? q()->elevator->type->elevator_name : "none"; }
};

} // namespace

// ---- Registration ----

TEST_F(elevator, registration_refuses_incomplete_types_and_taken_names)
{
	// Each row spoils an otherwise complete type. The last three walk the limits of the
	// per-context record: 28 bytes aligned on 4 pass, while one byte less or half the alignment is
	// refused.
	struct row {
		const char *what;
		void (*spoil)(struct elevator_type *);
		int err;
	} rows[] = {
		{ "no finish_request", [](struct elevator_type *e) { e->ops.finish_request = nullptr; }, -EINVAL },
		{ "no insert_requests", [](struct elevator_type *e) { e->ops.insert_requests = nullptr; }, -EINVAL },
		{ "no dispatch_request", [](struct elevator_type *e) { e->ops.dispatch_request = nullptr; }, -EINVAL },
		{ "record of 27 bytes", [](struct elevator_type *e) { e->icq_size = 27, e->icq_align = 4; }, -EINVAL },
		{ "alignment of 2", [](struct elevator_type *e) { e->icq_size = 28, e->icq_align = 2; }, -EINVAL },
		{ "record of 28 bytes aligned on 4", [](struct elevator_type *e) { e->icq_size = 28, e->icq_align = 4; }, 0 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		// Several rows may meet the same once-only warning, so it is re-armed for each of them.
		clear_warn_once_set(1);
		KlogCapture log;
		struct elevator_type t = fifo_type("fifo-test");
		r.spoil(&t);
		// Goes out of scope with the row, which frees the name "fifo-test" for the next one.
		registered reg(t);
		EXPECT_EQ(reg.err, r.err);
		EXPECT_EQ(log.contains("WARNING:"), r.err != 0) << log.joined();
		EXPECT_EQ(log.contains("io scheduler fifo-test registered"), r.err == 0);
		if (!r.err) {
			// The cache is found in reg's own copy, whose address was registered, and not in t.
			ASSERT_NE(reg.type.icq_cache, nullptr);
			EXPECT_STREQ(reg.type.icq_cache_name, "fifo-test_io_cq");
		}
	}
	// A name is taken by another type's name or alias, and the refused type keeps no cache.
	registered first(fifo_type("fifo-a", "fifo-alias"));
	ASSERT_EQ(first.err, 0);
	struct elevator_type by_alias = fifo_type("fifo-alias");
	// Without a record size the type would have no cache in any case, and the check for a null
	// icq_cache would prove nothing.
	by_alias.icq_size = 32;
	by_alias.icq_align = 8;
	registered second(by_alias);
	EXPECT_EQ(second.err, -EBUSY);
	EXPECT_EQ(second.type.icq_cache, nullptr);
	registered third(fifo_type("fifo-a"));
	EXPECT_EQ(third.err, -EBUSY);
}

// ---- The "scheduler" attribute ----

TEST_F(elevator, without_a_registered_type_only_none_is_offered)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	EXPECT_EQ(d.show(), "[none] \n");
	// A store returns the number of bytes taken: "none" and its newline make 5.
	EXPECT_EQ(d.store("none\n"), 5);
	EXPECT_EQ(d.store("mq-deadline"), -EINVAL);
	// An unknown name is first requested as a module, with "-iosched" added; as no type turns up,
	// the write fails. The list has one entry, so writing "none" requested nothing.
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{ "mq-deadline-iosched" });
	EXPECT_EQ(d.show(), "[none] \n");
}

TEST_F(elevator, writes_switch_and_disable_the_scheduler)
{
	// Exactly 15 characters: a longer write is cut to them.
	registered a(fifo_type("abcdefghijklmno")), b(fifo_type("fifo-b", "fifo-alias"));
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(b.err, 0);
	disk d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	EXPECT_EQ(d.show(), "[none] abcdefghijklmno fifo-b \n");
	// All 20 characters are reported as taken, though only the first 15 are used to find the type.
	EXPECT_EQ(d.store("abcdefghijklmnopqrst"), 20);
	EXPECT_STREQ(d.attached(), "abcdefghijklmno");
	EXPECT_EQ(d.show(), "none [abcdefghijklmno] fifo-b \n");
	EXPECT_TRUE(test_bit(ELEVATOR_FLAG_REGISTERED, &d.q()->elevator->flags));
	// By alias; the same type again changes nothing.
	EXPECT_EQ(d.store("fifo-alias"), 10);
	EXPECT_STREQ(d.attached(), "fifo-b");
	// Remembered to show that writing the current type's name keeps the same elevator_queue
	// instead of building a new one.
	struct elevator_queue *eq = d.q()->elevator;
	EXPECT_EQ(d.store("fifo-b"), 6);
	EXPECT_EQ(d.q()->elevator, eq);
	// One init for each of the two types and one exit when the first was replaced. The repeated
	// write added neither.
	EXPECT_EQ(fifo_log.inits, 2);
	EXPECT_EQ(fifo_log.exits, 1);
	// Only four characters are compared with "none".
	EXPECT_EQ(d.store("nonesuch"), 8);
	EXPECT_STREQ(d.attached(), "none");
	EXPECT_EQ(fifo_log.exits, 2);
	// With the scheduler gone, the request count is back at the set's depth of 8.
	EXPECT_EQ(d.q()->nr_requests, 8u);
	EXPECT_EQ(d.hctx()->sched_tags, nullptr);
	// Names and aliases of registered types were found directly, and "nonesuch" counted as "none",
	// so no module was requested.
	EXPECT_TRUE(ktest_module_requests.empty());
}

// The scheduler comes off while the hardware-queue count changes and goes
// back on over the new contexts, each with its scheduler pool; a queue
// without one stays without.
TEST_F(elevator, a_change_of_the_hardware_queue_count_detaches_and_reattaches_the_scheduler)
{
	registered f(fifo_type("fifo-hw"));
	ASSERT_EQ(f.err, 0);
	disk d(config(8, 0, 2)), plain(config(8, 0, 2));
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	ASSERT_EQ(d.store("fifo-hw"), 7);
	ASSERT_EQ(d.q()->nr_hw_queues, 2u);
	// Shrinks from two hardware queues to one, then grows back to two.
	for (unsigned int n : { 1u, 2u }) {
		SCOPED_TRACE(n);
		// Read in each round, since the store above and the round before have already added to the
		// counts.
		int inits = fifo_log.inits, exits = fifo_log.exits;
		blk_mq_update_nr_hw_queues(&d.rm.set, (int)n);
		EXPECT_EQ(d.q()->nr_hw_queues, n);
		EXPECT_STREQ(d.attached(), "fifo-hw");
		EXPECT_EQ(fifo_log.exits, exits + 1);
		EXPECT_EQ(fifo_log.inits, inits + 1);
		for (unsigned int i = 0; i < n; i++)
			EXPECT_NE(d.hctx(i)->sched_tags, nullptr) << i;
		EXPECT_EQ(d.show(), "none [fifo-hw] \n");
		EXPECT_TRUE(test_bit(ELEVATOR_FLAG_REGISTERED, &d.q()->elevator->flags));
	}
	ASSERT_EQ(plain.err, 0);
	// Read again, because the inits so far belong to the other disk.
	int inits = fifo_log.inits;
	blk_mq_update_nr_hw_queues(&plain.rm.set, 1);
	EXPECT_EQ(plain.q()->nr_hw_queues, 1u);
	EXPECT_STREQ(plain.attached(), "none");
	EXPECT_EQ(fifo_log.inits, inits);
}

TEST_F(elevator, a_queue_not_yet_registered_refuses_writes)
{
	registered a(fifo_type("fifo-test"));
	disk d;
	ASSERT_EQ(d.err, 0);
	// The disk exists but was not added, so its queue is not registered. Even "none", which would
	// change nothing, is refused.
	EXPECT_EQ(d.store("fifo-test"), -ENOENT);
	EXPECT_EQ(d.store("none"), -ENOENT);
	EXPECT_STREQ(d.attached(), "none");
}

TEST_F(elevator, a_set_without_schedulers_shows_none_and_ignores_writes)
{
	registered a(fifo_type("fifo-test"));
	disk d(config(8, TAG_SET_NO_SCHED));
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	// No brackets and no list here, unlike the "[none] \n" of a queue that could take a scheduler.
	EXPECT_EQ(d.show(), "none\n");
	// The write reports its full length of 9 as taken, so the writer sees no error although
	// nothing was attached.
	EXPECT_EQ(d.store("fifo-test"), 9);
	EXPECT_STREQ(d.attached(), "none");
}

// ---- The default choice ----

TEST_F(elevator, an_added_disk_gets_mq_deadline_unless_its_set_says_otherwise)
{
	registered deadline(fifo_type("mq-deadline"));
	ASSERT_EQ(deadline.err, 0);
	// A default is chosen for a single hardware queue, or for several that share one pool. Two
	// queues with pools of their own get none, and either of the first two flags shown turns the
	// default off.
	struct row {
		unsigned int flags, hw_queues;
		const char *chosen;
	} rows[] = {
		{ 0, 1, "mq-deadline" },
		{ TAG_SET_NO_DEFAULT_SCHED, 1, "none" },
		{ TAG_SET_NO_SCHED, 1, "none" },
		{ 0, 2, "none" },
		{ TAG_SET_ONE_POOL, 2, "mq-deadline" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "flags " << r.flags << " queues " << r.hw_queues);
		disk d(config(8, r.flags, r.hw_queues));
		ASSERT_EQ(d.err, 0);
		ASSERT_EQ(d.add(), 0);
		EXPECT_STREQ(d.attached(), r.chosen);
	}
}

TEST_F(elevator, a_queue_requiring_features_takes_the_first_type_that_has_them)
{
	// The first type has the default's name and is registered first, but lacks the feature. The
	// second offers 0x3, which covers the required 0x2.
	struct elevator_type plain = fifo_type("mq-deadline"), featured = fifo_type("fifo-featured");
	featured.elevator_features = 0x3;
	registered a(plain), b(featured);
	disk d;
	ASSERT_EQ(d.err, 0);
	// Must come before add(), which is where the default is chosen.
	blk_queue_required_elevator_features(d.q(), 0x2);
	ASSERT_EQ(d.add(), 0);
	EXPECT_STREQ(d.attached(), "fifo-featured");
	// Types without the features are not offered.
	EXPECT_EQ(d.show(), "none [fifo-featured] \n");
}

// ---- Attaching ----

TEST_F(elevator, the_scheduler_request_count_is_twice_the_depth_up_to_256)
{
	registered a(fifo_type("fifo-test"));
	for (unsigned int depth : { 2u, 128u, 1000u }) {
		SCOPED_TRACE(depth);
		disk d(config(depth));
		ASSERT_EQ(d.err, 0);
		// Attached directly to a disk that was never added, so neither the default choice nor
		// sysfs takes part. The test must therefore call elevator_exit() itself.
		ASSERT_EQ(blk_mq_init_sched(d.q(), &a.type), 0);
		// Depth 2 gives 4 and 128 gives 256; 1000 is capped at 128 first and gives 256 too.
		unsigned int want = 2 * std::min(depth, 128u);
		EXPECT_EQ(d.q()->nr_requests, want);
		EXPECT_EQ(d.hctx()->sched_tags->nr_tags, want);
		// The scheduler's pool may grow up to 2048 requests.
		EXPECT_EQ(blk_mq_update_nr_requests(d.q(), 2049), -EINVAL);
		EXPECT_EQ(d.q()->nr_requests, want);
		EXPECT_EQ(blk_mq_update_nr_requests(d.q(), 2048), 0);
		EXPECT_EQ(d.q()->nr_requests, 2048u);
		EXPECT_EQ(d.hctx()->sched_tags->nr_tags, 2048u);
		elevator_exit(d.q());
		EXPECT_EQ(d.q()->elevator, nullptr);
		EXPECT_EQ(d.hctx()->sched_tags, nullptr);
	}
}

TEST_F(elevator, one_pool_sets_share_a_pool_of_2048_tags_limited_to_the_request_count)
{
	registered a(fifo_type("fifo-test"));
	struct ram_mq_config c = config(32, TAG_SET_ONE_POOL, 2);
	c.reserved_tags = 4;
	disk d(c);
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(blk_mq_init_sched(d.q(), &a.type), 0);
	struct blk_mq_tags *pool = d.q()->sched_shared_tags;
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(d.hctx(0)->sched_tags, pool);
	EXPECT_EQ(d.hctx(1)->sched_tags, pool);
	EXPECT_EQ(pool->nr_tags, 2048u);
	// The request count is twice the depth, 2 * 32 = 64. The 4 reserved tags are kept apart from
	// this bitmap, which leaves 60, although the pool itself is made for 2048.
	EXPECT_EQ(pool->bitmap_tags.sb.depth, 64u - 4u);
	elevator_exit(d.q());
	EXPECT_EQ(d.q()->sched_shared_tags, nullptr);
	EXPECT_EQ(d.hctx(1)->sched_tags, nullptr);
}

TEST_F(elevator, a_failing_context_set_up_leaves_no_scheduler_and_no_pools)
{
	registered a(fifo_type("fifo-test"));
	disk d(config(8, 0, 2));
	ASSERT_EQ(d.err, 0);
	// Fails the set-up of context 1, when context 0 is already done. Unwinding thus has one
	// context and the scheduler itself to take down, which gives the two counts of 1 below.
	fifo_log.fail_init_hctx = 1;
	EXPECT_EQ(blk_mq_init_sched(d.q(), &a.type), -EIO);
	EXPECT_EQ(d.q()->elevator, nullptr);
	EXPECT_EQ(d.hctx(0)->sched_tags, nullptr);
	EXPECT_EQ(d.hctx(1)->sched_tags, nullptr);
	EXPECT_EQ(d.hctx(0)->sched_data, nullptr);
	EXPECT_EQ(fifo_log.hctx_exits, 1);
	EXPECT_EQ(fifo_log.exits, 1);
	// The queue still works without one.
	struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_DRV_IN, 0);
	ASSERT_FALSE(IS_ERR(rq));
	// -1 means that the request holds no scheduler tag, only a driver tag.
	EXPECT_EQ(rq->sched_tag, -1);
	blk_mq_free_request(rq);
}

// ---- Merging ----

namespace {

// A scheduled write request of sectors at sector, as the submission path leaves it.
struct request *write_rq(disk &d, sector_t sector, unsigned int sectors, u32 flags = 0)
{
	// Built by hand instead of through submit_bio(), so that nothing merges or dispatches it
	// before the test does. Gives null if no request can be had.
	struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE | flags, 0);
	if (IS_ERR(rq))
		return nullptr;
	struct bio *bio = bio_alloc(d.rm.disk->disk_bdev, 1, BIO_OP_WRITE | flags, GFP_KERNEL);
	bio->cursor.sector = sector;
	// The bio has a size but no pages, which is enough because these requests are never sent to
	// the driver.
	bio->cursor.size = sectors << SECTOR_SHIFT;
	rq->bio = rq->biotail = bio;
	rq->sector = sector;
	rq->data_len = sectors << SECTOR_SHIFT;
	rq->nr_phys_segments = 1;
	// Copied from the bio, since differing priorities would keep requests from merging.
	rq->ioprio = bio->ioprio;
	return rq;
}

void free_rq(struct request *rq)
{
	// A merged request carries a chain of several bios, and each has to be put.
	for (struct bio *bio = rq->bio, *next; bio; bio = next) {
		// Read before the put, which may free the bio.
		next = bio->next;
		bio_put(bio);
	}
	rq->bio = rq->biotail = nullptr;
	blk_mq_free_request(rq);
}

} // namespace

TEST_F(elevator, the_hash_finds_a_request_by_its_end_sector_also_after_a_back_merge)
{
	registered a(fifo_type("fifo-test"));
	disk d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(blk_mq_init_sched(d.q(), &a.type), 0);
	// Covers sectors 8 to 15 and is hashed under 16, the sector at which a bio must start to be
	// merged behind it.
	struct request *rq = write_rq(d, 8, 8);
	ASSERT_TRUE(rq);
	elv_rqhash_add(d.q(), rq);
	EXPECT_EQ(elv_rqhash_find(d.q(), 16), rq);
	EXPECT_EQ(elv_rqhash_find(d.q(), 8), nullptr);

	struct bio *bio = bio_alloc(d.rm.disk->disk_bdev, 1, BIO_OP_WRITE, GFP_KERNEL);
	bio->cursor.sector = 16;
	bio->cursor.size = 8 << SECTOR_SHIFT;
	struct request *found = nullptr;
	// elv_merge() only finds the candidate. request_try_merge_bio() then joins the bio, and
	// elv_merged_request() moves the request in the hash from 16 to 24; without that last step it
	// would still be found under its old end.
	ASSERT_EQ(elv_merge(d.q(), &found, bio), MERGE_KIND_BACK);
	EXPECT_EQ(found, rq);
	ASSERT_EQ(request_try_merge_bio(d.q(), rq, bio, 1, true), BIO_MERGE_OK);
	elv_merged_request(d.q(), rq, MERGE_KIND_BACK);
	EXPECT_EQ(elv_rqhash_find(d.q(), 24), rq);
	EXPECT_EQ(elv_rqhash_find(d.q(), 16), nullptr);
	EXPECT_EQ(d.q()->last_merge, rq);
	// A request that can no longer merge leaves the hash when looked up.
	rq->cmd_flags |= BIO_NO_MERGE;
	// Still points at rq, which is freed below.
	d.q()->last_merge = nullptr;
	EXPECT_EQ(elv_rqhash_find(d.q(), 24), nullptr);
	EXPECT_FALSE(rq->rq_flags & RQF_IN_MERGE_HASH);
	free_rq(rq);
	elevator_exit(d.q());
}

TEST_F(elevator, insertion_merges_into_queued_neighbours_but_never_a_fua_request)
{
	registered a(fifo_type("fifo-test"));
	disk d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(blk_mq_init_sched(d.q(), &a.type), 0);
	// head covers sectors 0 to 7, and both others start at 8, right behind it. They differ in
	// BIO_FUA alone, so the flag decides.
	struct request *head = write_rq(d, 0, 8), *fua = write_rq(d, 8, 8, BIO_FUA), *next = write_rq(d, 8, 8);
	ASSERT_TRUE(head && fua && next);
	// Requests merged away are collected here for the caller to free.
	LIST_HEAD(free);
	elv_rqhash_add(d.q(), head);
	EXPECT_FALSE(blk_mq_sched_try_insert_merge(d.q(), fua, &free));
	EXPECT_TRUE(list_empty(&free));
	EXPECT_TRUE(blk_mq_sched_try_insert_merge(d.q(), next, &free));
	EXPECT_EQ(list_first_entry(&free, struct request, link), next);
	EXPECT_EQ(blk_rq_sectors(head), 16u);
	// The grown request is found under its new end.
	EXPECT_EQ(elv_rqhash_find(d.q(), 16), head);
	list_del_init(&next->link);
	// head must leave the hash before it is freed, or a later lookup could reach freed memory.
	elv_rqhash_del(d.q(), head);
	for (auto *rq : { head, fua, next })
		free_rq(rq);
	elevator_exit(d.q());
}

TEST_F(elevator, sector_trees_keep_equal_sectors_in_arrival_order)
{
	// Bare requests without a queue will do, since the trees use only their sector and sort_node.
	struct request rqs[4] = {};
	sector_t sectors[4] = { 16, 8, 16, 24 };
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < 4; i++) {
		rqs[i].sector = sectors[i];
		elv_rb_add(&root, &rqs[i]);
	}
	// The order in the tree is 8, 16, 16, 24, that is rqs[1], rqs[0], rqs[2], rqs[3]. A lookup of
	// 16 gives the one that was added first.
	EXPECT_EQ(elv_rb_find(&root, 16), &rqs[0]);
	EXPECT_EQ(elv_rb_find(&root, 12), nullptr);
	EXPECT_EQ(elv_rb_latter_request(nullptr, &rqs[0]), &rqs[2]);
	EXPECT_EQ(elv_rb_former_request(nullptr, &rqs[0]), &rqs[1]);
	EXPECT_EQ(elv_rb_latter_request(nullptr, &rqs[3]), nullptr);
	elv_rb_del(&root, &rqs[0]);
	EXPECT_TRUE(RB_EMPTY_NODE(&rqs[0].sort_node));
	EXPECT_EQ(elv_rb_find(&root, 16), &rqs[2]);
}

TEST_F(elevator, neighbour_lookups_ask_the_scheduler_or_find_none)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	struct request rqs[2] = {};
	// Put back at the end, because the queue must not keep a pointer to the objects on this stack
	// when the disk is torn down.
	struct elevator_queue *attached = d.q()->elevator;
	struct elevator_type plain = {}, sorted = {};
	// The hooks answer the wrong way round on purpose, former with the next element and next with
	// the previous, so the results can only have come from them.
	sorted.ops.former_request = [](struct request_queue *, struct request *rq) { return rq + 1; };
	sorted.ops.next_request = [](struct request_queue *, struct request *rq) { return rq - 1; };
	struct elevator_queue without = { &plain }, with = { &sorted };
	d.q()->elevator = nullptr;
	EXPECT_EQ(elv_former_request(d.q(), &rqs[0]), nullptr);
	EXPECT_EQ(elv_latter_request(d.q(), &rqs[1]), nullptr);
	// A scheduler without the two hooks must give the same null as no scheduler at all.
	d.q()->elevator = &without;
	EXPECT_EQ(elv_former_request(d.q(), &rqs[0]), nullptr);
	EXPECT_EQ(elv_latter_request(d.q(), &rqs[1]), nullptr);
	d.q()->elevator = &with;
	EXPECT_EQ(elv_former_request(d.q(), &rqs[0]), &rqs[1]);
	EXPECT_EQ(elv_latter_request(d.q(), &rqs[1]), &rqs[0]);
	d.q()->elevator = attached;
}

TEST_F(elevator, a_failed_switch_warns_and_leaves_none)
{
	registered a(fifo_type("fifo-a")), b(fifo_type("fifo-b"));
	disk d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	ASSERT_EQ(d.store("fifo-a"), 6);
	KlogCapture log;
	// Set only now, so that fifo-a could be attached. Context 0 is the queue's only one, so
	// attaching fifo-b fails there, and fifo-a is not brought back.
	fifo_log.fail_init_hctx = 0;
	EXPECT_EQ(d.store("fifo-b"), -EIO);
	EXPECT_TRUE(log.contains("elv: switch to \"fifo-b\" failed, falling back to \"none\"")) << log.joined();
	EXPECT_STREQ(d.attached(), "none");
	// The switch must undo its own quiesce and freeze on failure too, or later requests would wait
	// forever.
	EXPECT_FALSE(blk_queue_quiesced(d.q()));
	EXPECT_EQ(d.q()->mq_freeze_depth, 0);
}

// With a scheduler the flush borrows the waiting request's scheduler tag and takes a driver tag of its own.
TEST_F(elevator, pre_flush_and_fua_writes_pass_through_a_scheduler)
{
	registered a(fifo_type("fifo-test"));
	struct ram_mq_config c = config();
	// With a write cache, the pre-flush and the FUA become requests of their own around the write:
	// flush, write, flush.
	c.write_cache = true;
	disk d(c);
	ASSERT_EQ(d.err, 0);
	// Holds every request until ram_mq_fire(), so that the steps can be followed one at a time.
	d.rm.hold = true;
	ASSERT_EQ(blk_mq_init_sched(d.q(), &a.type), 0);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	int ends = 0;
	struct bio *bio = bio_alloc(d.rm.disk->disk_bdev, 1, BIO_OP_WRITE | BIO_PREFLUSH | BIO_FUA, GFP_KERNEL);
	bio->cursor.sector = 8;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	bio->private_data = &ends;
	bio->end_io = [](struct bio *b) { ++*(int *)b->private_data; };
	submit_bio(bio);
	ktest_run_tasks();
	// Each round checks that the bio has not ended yet, completes the request being held, and runs
	// the tasks that issue the next one. The third round ends the bio.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(ends, 0);
		ram_mq_fire(&d.rm);
		ktest_run_tasks();
	}
	EXPECT_EQ(ends, 1);
	ASSERT_EQ(d.rm.nr_calls, 3u);
	EXPECT_EQ(d.rm.calls[0].opf & BIO_OP_MASK, (u32)BIO_OP_FLUSH);
	EXPECT_EQ(d.rm.calls[1].opf & BIO_OP_MASK, (u32)BIO_OP_WRITE);
	EXPECT_EQ(d.rm.calls[2].opf & BIO_OP_MASK, (u32)BIO_OP_FLUSH);
	// No driver tag and no scheduler tag may stay in use, including the one lent to the flushes.
	EXPECT_EQ(sbitmap_weight(&d.rm.set.tags[0]->bitmap_tags.sb), 0u);
	EXPECT_EQ(sbitmap_weight(&d.hctx()->sched_tags->bitmap_tags.sb), 0u);
	bio_put(bio);
	__free_page(page);
	elevator_exit(d.q());
}
