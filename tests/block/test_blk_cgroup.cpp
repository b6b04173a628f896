// The io controller on a mounted "cgroup2" with RAM model disks: the policy
// table, group creation up the cgroup tree and destruction from the leaves,
// activation with its undo, bio association and punting, configuration
// lines, io.stat and the read/write statistics of a test policy, and the
// delays served on the way back to user mode.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include "sim/ram_bdev.h"
#include "model_disk.h"
#include "blkcg_test.h"
#include <zelvo/bio.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kernfs.h>
#include <zelvo/kref.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>


// Drives the block cgroup code through real disks and cgroup files, and observes it from two
// sides. Linker-wrapped calls log plugging, submission and sleep lengths while a switch is on, and
// a small policy counts what the core allocates, initialises and frees. Both records are globals
// that the fixture clears before each test, so a test reads them only after its own steps. A test
// that turns the policy on for a disk turns it off again before the guard that registered it goes
// out of scope.
extern "C" void __real__Z14blk_start_plugP8blk_plug(struct blk_plug *plug);
extern "C" void __real__Z15blk_finish_plugP8blk_plug(struct blk_plug *plug);
extern "C" void __real__Z10submit_bioP3bio(struct bio *bio);
extern "C" int __real__Z18schedule_hrtimeoutPx12hrtimer_mode(ktime_t *expires, enum hrtimer_mode mode);

namespace {

// What the wrapped calls saw while recording.
bool recording;
// Names of the wrapped calls in the order they were entered, so one comparison checks the entire
// sequence: a submit between plug and unplug ran under that plug.
std::vector<std::string> events;
// Requested sleep lengths in nanoseconds, relative to the moment of the call.
std::vector<u64> sleeps;

} // namespace

// The linker's wrap option sends calls to this symbol and keeps the original reachable under the
// __real_ name. The call is passed on even while recording, so plugged I/O still behaves as usual.
extern "C" void __wrap__Z14blk_start_plugP8blk_plug(struct blk_plug *plug)
{
	if (recording)
		events.push_back("plug");
	__real__Z14blk_start_plugP8blk_plug(plug);
}

extern "C" void __wrap__Z15blk_finish_plugP8blk_plug(struct blk_plug *plug)
{
	if (recording)
		events.push_back("unplug");
	__real__Z15blk_finish_plugP8blk_plug(plug);
}

// The name is stored before the bio is passed on, so a submission made from inside the real call
// would be listed after its outer one. The bio still reaches the disk, which lets tests count
// completions as well.
extern "C" void __wrap__Z10submit_bioP3bio(struct bio *bio)
{
	if (recording)
		events.push_back("submit");
	__real__Z10submit_bioP3bio(bio);
}

// Sleeps on the way back to user mode end at once; their length is kept.
extern "C" int __wrap__Z18schedule_hrtimeoutPx12hrtimer_mode(ktime_t *expires, enum hrtimer_mode mode)
{
	// Outside a recorded stretch other sleepers in the kernel must really wait, so the call goes
	// through unchanged.
	if (!recording)
		return __real__Z18schedule_hrtimeoutPx12hrtimer_mode(expires, mode);
	// The expiry is an absolute time. Taking the current time off it leaves the length, for
	// example 250000000 for a quarter of a second.
	sleeps.push_back((u64)*expires - ktime_get_ns());
	// The caller has set a sleeping state before the call, and the real function comes back with
	// the task running. Without this line the task would keep its sleeping state and could be
	// taken off the run queue at its next schedule. Zero is the result for a timer that expired.
	__set_current_state(TASK_RUNNING);
	return 0;
}

namespace {

// A test policy with cgroup and group data, a read/write statistic in its
// group data and a file that prints it.
struct tpol_pd {
	// The core knows a group's policy data by this member alone; container_of leads from it back
	// to the whole allocation.
	struct blkg_policy_data pd;
	struct blkg_rwstat stat;
};

// Assigning an empty value resets the counters, the failure switches and the recorded order
// together. A test does so in mid-run when it wants to count from that point on.
struct {
	int pd_allocs, pd_frees, cpd_allocs, cpd_frees;
	// Two switches, because the core may ask twice for the same data: first without sleeping, then
	// with a mask that may sleep. Failing the first alone forces the retry; failing both makes the
	// operation fail.
	bool fail_nowait, fail_sleeping;
	std::vector<struct blkcg *> inits;
} tpol;

struct blkg_policy_data *tpol_pd_alloc(struct gendisk *, struct blkcg *, gfp_t gfp)
{
	// Direct reclaim in the mask marks a request that may sleep, and picks which switch applies. A
	// refused request isn't counted, so pd_allocs equals the number of objects that tpol_pd_free
	// has to see.
	if ((gfp & __GFP_DIRECT_RECLAIM) ? tpol.fail_sleeping : tpol.fail_nowait)
		return nullptr;
	auto *tpd = (struct tpol_pd *)kzalloc(sizeof(struct tpol_pd), gfp);
	if (tpd)
		tpol.pd_allocs++;
	return tpd ? &tpd->pd : nullptr;
}
// Called once the group is tied to its cgroup, so the list shows the order in which the core
// brings groups up, parents before children.
void tpol_pd_init(struct blkg_policy_data *pd) { tpol.inits.push_back(pd->blkg->blkcg); }
void tpol_pd_free(struct blkg_policy_data *pd)
{
	tpol.pd_frees++;
	kfree(container_of(pd, struct tpol_pd, pd));
}
// Data per cgroup, independent of disks, whereas tpol_pd_alloc makes data for one cgroup on one
// disk.
struct blkcg_policy_data *tpol_cpd_alloc(gfp_t gfp)
{
	tpol.cpd_allocs++;
	return (struct blkcg_policy_data *)kzalloc(sizeof(struct blkcg_policy_data), gfp);
}
void tpol_cpd_free(struct blkcg_policy_data *cpd)
{
	tpol.cpd_frees++;
	kfree(cpd);
}

// Declared ahead because of a cycle: the policy points to its file table, the table to the show
// function, and the show function needs the policy.
extern struct blkcg_policy test_policy;

int tpol_show_rwstat(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *)
{
	// The policy picks which data of each group to print, and the offset tells the print helper
	// where the statistic lies within it. The last argument asks for a closing total over all
	// printed groups.
	blkcg_print_blkgs(sf, css_to_blkcg(css), blkg_prfill_rwstat, &test_policy, offsetof(struct tpol_pd, stat),
			  true);
	return 0;
}

// The empty entry ends the table. The controller's name is put in front, so the file is read as
// io.test_rwstat.
struct cgroup_file_type tpol_files[] = {
	{.name = "test_rwstat", .seq_show = tpol_show_rwstat},
	{},
};

struct blkcg_policy test_policy = {
	.dfl_cftypes = tpol_files,
	.cpd_alloc_fn = tpol_cpd_alloc,
	.cpd_free_fn = tpol_cpd_free,
	.pd_alloc_fn = tpol_pd_alloc,
	.pd_init_fn = tpol_pd_init,
	.pd_free_fn = tpol_pd_free,
};

// The groups of a queue, oldest first, as their cgroups.
std::vector<struct blkcg *> queue_groups(struct request_queue *q)
{
	std::vector<struct blkcg *> out;
	struct blkcg_gq *blkg;
	// The queue lock keeps the list stable during the walk. New groups go in at the head, so
	// walking backwards gives creation order, with the root first; groups already taken offline
	// are left out.
	spin_lock_irq(&q->queue_lock);
	list_for_each_entry_reverse(blkg, &q->blkg_list, q_node)
		if (blkg->online)
			out.push_back(blkg->blkcg);
	spin_unlock_irq(&q->queue_lock);
	return out;
}

struct blk_cgroup : ktest_task_fixture {
	static void SetUpTestSuite() { blkcg_test_boot(false); }
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		// Re-arms warnings that fire once per boot, so a test that counts on one doesn't depend on
		// which tests ran before it.
		clear_warn_once_set(1);
		tpol = {};
		recording = false;
		events.clear();
		sleeps.clear();
	}
	void TearDown() override
	{
		// Recording stops before the cleanup, even if a failed assertion left the test early;
		// otherwise teardown would be logged and its sleeps cut short.
		recording = false;
		cgroup_test_settle();
		ktest_task_fixture::TearDown();
	}
	// Ties a registration to a scope, so a test that leaves early through an assertion doesn't
	// leave a slot of the global table taken. A refused policy owns no slot and isn't
	// unregistered.
	struct registered {
		int err;
		explicit registered(struct blkcg_policy *pol) : pol(pol) { err = blkcg_policy_register(pol); }
		~registered()
		{
			if (!err)
				blkcg_policy_unregister(pol);
		}
		struct blkcg_policy *pol;
	};
};

} // namespace

TEST_F(blk_cgroup, the_table_holds_six_policies_and_refuses_unpaired_slots)
{
	// Each entry has one half of an allocate and free pair, which could either leak its data or
	// free what it never made.
	struct blkcg_policy unpaired[] = {
		{.pd_alloc_fn = tpol_pd_alloc},
		{.pd_free_fn = tpol_pd_free},
		{.cpd_alloc_fn = tpol_cpd_alloc},
		{.cpd_free_fn = tpol_cpd_free},
	};
	for (auto &pol : unpaired)
		EXPECT_EQ(blkcg_policy_register(&pol), -ENOSPC);
	// The pairing is checked before any cgroup gets data, so a refusal has nothing to undo.
	EXPECT_EQ(tpol.cpd_allocs, 0);

	// One policy more than the table has slots: indexes 0 to 5 are accepted and the seventh is
	// refused.
	struct blkcg_policy pols[7] = {};
	for (int i = 0; i < 6; i++) {
		pols[i].cpd_alloc_fn = tpol_cpd_alloc;
		pols[i].cpd_free_fn = tpol_cpd_free;
		ASSERT_EQ(blkcg_policy_register(&pols[i]), 0);
		EXPECT_EQ(pols[i].plid, i);
	}
	EXPECT_GT(tpol.cpd_allocs, 0) << "every existing cgroup gets the policy's data";
	{
		KlogCapture log;
		EXPECT_EQ(blkcg_policy_register(&pols[6]), -ENOSPC);
		EXPECT_TRUE(log.contains("blkcg_policy_register: BLKCG_MAX_POLS too small"));
	}
	for (int i = 0; i < 6; i++)
		blkcg_policy_unregister(&pols[i]);
	// Unregistering takes the data away from every cgroup, so the two counters must meet.
	EXPECT_EQ(tpol.cpd_frees, tpol.cpd_allocs);
	// The slots are free again.
	registered again(&test_policy);
	EXPECT_EQ(again.err, 0);
	EXPECT_EQ(test_policy.plid, 0);
}

TEST_F(blk_cgroup, io_three_levels_deep_makes_every_ancestor_group_parents_first)
{
	ram_bdev rd(0x00800200, 64, 0, "ramcg");
	registered pol(&test_policy);
	ASSERT_EQ(blkcg_activate_policy(&rd.disk, &test_policy), 0);
	tree t({"/x", "/x/y", "/x/y/z"});
	struct blkcg *x = blkcg_of("x"), *y = blkcg_of("x/y"), *z = blkcg_of("x/y/z");
	ASSERT_TRUE(x && y && z);
	// Activation has already initialised data for the disk's root group; clearing the list leaves
	// just the groups made by the bio below.
	tpol.inits.clear();
	{
		test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
		// Only the deepest cgroup is named. Its group needs a parent group to link to, so the
		// missing ones are made from the top down: x, then y, then z.
		bio_associate_blkg_from_css(&b.bio, &z->css);
		ASSERT_TRUE(b.bio.blkg);
		EXPECT_EQ(b.bio.blkg->blkcg, z);
		EXPECT_EQ(b.bio.blkg->parent->blkcg, y);
		EXPECT_EQ(b.bio.blkg->parent->parent->blkcg, x);
		EXPECT_EQ(b.bio.blkg->parent->parent->parent, rd.queue->root_blkg);
	}
	EXPECT_EQ(tpol.inits, (std::vector<struct blkcg *>{x, y, z}));
	EXPECT_EQ(queue_groups(rd.queue), (std::vector<struct blkcg *>{&blkcg_root, x, y, z}));
	blkcg_deactivate_policy(&rd.disk, &test_policy);
}

TEST_F(blk_cgroup, a_parent_keeps_its_groups_until_its_pinned_child_goes_offline)
{
	ram_bdev rd(0x00800300, 64, 0, "ramcg");
	ASSERT_EQ(init_mkdir("/cg/p", 0755), 0);
	// Without the controller enabled for its children, c would have no io state of its own and
	// would use that of p.
	ASSERT_GT(cg_write("/p/cgroup.subtree_control", "+io"), 0);
	ASSERT_EQ(init_mkdir("/cg/p/c", 0755), 0);
	struct blkcg *p = blkcg_of("p"), *c = blkcg_of("p/c");
	ASSERT_TRUE(p && c);
	// These references keep both structures in memory after the directories are removed, so that
	// the pointers can still be compared with the queue's list.
	css_get(&p->css);
	css_get(&c->css);
	{
		test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
		bio_associate_blkg_from_css(&b.bio, &c->css);
	}
	// Write-back holds the child online while the directories go.
	blkcg_pin_online(&c->css);
	ASSERT_EQ(init_rmdir("/cg/p/c"), 0);
	ASSERT_EQ(init_rmdir("/cg/p"), 0);
	cgroup_test_settle();
	EXPECT_EQ(queue_groups(rd.queue), (std::vector<struct blkcg *>{&blkcg_root, p, c}));
	// Dropping the last hold on c destroys its groups and then releases the hold c had on p, so
	// one call empties the list down to the root.
	blkcg_unpin_online(&c->css);
	EXPECT_EQ(queue_groups(rd.queue), (std::vector<struct blkcg *>{&blkcg_root}));
	css_put(&c->css);
	css_put(&p->css);
	cgroup_test_settle();
}

TEST_F(blk_cgroup, a_destroyed_group_drops_the_lookup_hint_only_when_it_is_the_hint)
{
	tree t({"/h"});
	struct blkcg *h = blkcg_of("h");
	auto a = std::make_unique<ram_bdev>(0x00800e00, 64, 0, "ramcga");
	// Held by pointer so that the disks can be destroyed in a chosen order in mid-test. A cgroup
	// has a single hint but one group per disk.
	auto b = std::make_unique<ram_bdev>(0x00800f00, 64, 0, "ramcgb");
	{
		cg_bio on_a(*a, "h", BIO_OP_READ, 0, 1), on_b(*b, "h", BIO_OP_READ, 0, 1);
	}
	struct blkcg_gq *ga = blkg_lookup(h, a->queue);
	ASSERT_TRUE(ga && blkg_lookup(h, b->queue));
	// Set by hand, so the outcome doesn't depend on which disk a lookup used last.
	WRITE_ONCE(h->blkg_hint, ga);
	b.reset();
	EXPECT_EQ(READ_ONCE(h->blkg_hint), ga) << "another disk's group went";
	a.reset();
	EXPECT_EQ(READ_ONCE(h->blkg_hint), nullptr) << "the hinted group went";
}

TEST_F(blk_cgroup, activation_retries_sleeping_and_undoes_everything_when_that_fails)
{
	for (bool sleeping_fails : {false, true}) {
		SCOPED_TRACE(sleeping_fails ? "sleeping allocation fails" : "sleeping allocation works");
		ram_bdev rd(0x00800400, 64, 0, "ramcg");
		registered pol(&test_policy);
		tree t({"/a", "/a/b"});
		{
			// Makes groups for the root, a and a/b before the policy is active, so activation
			// finds three groups without data.
			test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
			bio_associate_blkg_from_css(&b.bio, &blkcg_of("a/b")->css);
		}
		// Counting starts afresh here, with non-sleeping requests failing in both rounds; the
		// second round fails the sleeping retry too.
		tpol = {};
		tpol.fail_nowait = true;
		tpol.fail_sleeping = sleeping_fails;
		EXPECT_EQ(blkcg_activate_policy(&rd.disk, &test_policy), sleeping_fails ? -ENOMEM : 0);
		EXPECT_EQ(blkcg_policy_enabled(rd.queue, &test_policy), !sleeping_fails);
		unsigned int with_data = 0;
		struct blkcg_gq *blkg;
		list_for_each_entry(blkg, &rd.queue->blkg_list, q_node)
			with_data += blkg->pd[test_policy.plid] != nullptr;
		// All or nothing: three groups have data after success, none after a failure.
		EXPECT_EQ(with_data, sleeping_fails ? 0u : 3u);
		if (!sleeping_fails) {
			// One sleeping allocation per group, each after a pin: parents first.
			EXPECT_EQ(tpol.pd_allocs, 3);
			EXPECT_EQ(tpol.inits, (std::vector<struct blkcg *>{&blkcg_root, blkcg_of("a"), blkcg_of("a/b")}));
			blkcg_deactivate_policy(&rd.disk, &test_policy);
		}
		// Three and three when activation worked, the frees coming from the deactivation; zero and
		// zero when every request was refused.
		EXPECT_EQ(tpol.pd_frees, tpol.pd_allocs);
	}
}

TEST_F(blk_cgroup, a_failed_creation_charges_the_closest_ancestor)
{
	ram_bdev rd(0x00800500, 64, 0, "ramcg");
	registered pol(&test_policy);
	ASSERT_EQ(blkcg_activate_policy(&rd.disk, &test_policy), 0);
	tree t({"/m", "/m/n", "/m/n/o"});
	{
		// Gives m its group while allocations still work, so it is the closest ancestor left once
		// they fail.
		test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
		bio_associate_blkg_from_css(&b.bio, &blkcg_of("m")->css);
	}
	tpol.fail_nowait = true;
	test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
	// The walk needs groups for n and then o. The allocation for n fails, so the bio is charged to
	// m instead of being left without a group.
	bio_associate_blkg_from_css(&b.bio, &blkcg_of("m/n/o")->css);
	ASSERT_TRUE(b.bio.blkg);
	EXPECT_EQ(b.bio.blkg->blkcg, blkcg_of("m"));
	EXPECT_FALSE(blkg_lookup(blkcg_of("m/n"), rd.queue));
	tpol.fail_nowait = false;
	// The bio lives until the end of the test, so its reference to the group is dropped here,
	// ahead of the deactivation.
	bio_uninit(&b.bio);
	blkcg_deactivate_policy(&rd.disk, &test_policy);
}

TEST_F(blk_cgroup, driver_private_bios_and_clones_of_ungrouped_bios_get_no_group)
{
	ram_bdev rd(0x00800600, 64, 0, "ramcg");
	test_bio priv(&rd.bdev, BIO_OP_DRV_IN, 0, 0);
	EXPECT_FALSE(priv.bio.blkg);
	bio_associate_blkg(&priv.bio);
	EXPECT_FALSE(priv.bio.blkg);

	// Built without a device, so it starts with no group; the device is filled in by hand
	// afterwards, and any group seen later must come from the association call.
	test_bio clone(nullptr, BIO_OP_READ, 0, 1);
	clone.bio.bdev = &rd.bdev;
	bio_clone_blkg_association(&clone.bio, &priv.bio);
	EXPECT_FALSE(clone.bio.blkg);

	// A grouped source passes its cgroup on.
	test_bio read(&rd.bdev, BIO_OP_READ, 0, 1);
	ASSERT_TRUE(read.bio.blkg);
	bio_clone_blkg_association(&clone.bio, &read.bio);
	EXPECT_EQ(clone.bio.blkg, read.bio.blkg);
}

TEST_F(blk_cgroup, punted_bios_of_the_root_go_at_once_and_a_childs_share_a_plug_only_when_several)
{
	ram_bdev rd(0x00800700, 64, 0, "ramcg");
	tree t({"/k"});
	test_bio root(&rd.bdev, BIO_OP_READ, 0, 1);
	recording = true;
	// A root bio has nothing to be held back by, so it is submitted in the caller's context and
	// its event is there on return.
	blkcg_punt_bio_submit(&root.bio);
	EXPECT_EQ(events, (std::vector<std::string>{"submit"}));

	events.clear();
	test_bio one(&rd.bdev, BIO_OP_READ, 0, 1), two(&rd.bdev, BIO_OP_READ, 1, 1);
	bio_associate_blkg_from_css(&one.bio, &blkcg_of("k")->css);
	bio_associate_blkg_from_css(&two.bio, &blkcg_of("k")->css);
	// Both bios wait on the group's list for one worker. As no task has run in between, the worker
	// finds two at once and wraps them in a plug.
	blkcg_punt_bio_submit(&one.bio);
	blkcg_punt_bio_submit(&two.bio);
	EXPECT_TRUE(events.empty()) << "the worker submits them";
	ktest_run_tasks();
	recording = false;
	EXPECT_EQ(events, (std::vector<std::string>{"plug", "submit", "submit", "unplug"}));
	EXPECT_EQ(root.ends + one.ends + two.ends, 3);

	// A lone bio gets no plug.
	events.clear();
	test_bio lone(&rd.bdev, BIO_OP_READ, 2, 1);
	bio_associate_blkg_from_css(&lone.bio, &blkcg_of("k")->css);
	recording = true;
	blkcg_punt_bio_submit(&lone.bio);
	ktest_run_tasks();
	recording = false;
	EXPECT_EQ(events, (std::vector<std::string>{"submit"}));
	EXPECT_EQ(lone.ends, 1);
}

TEST_F(blk_cgroup, configuration_lines_name_a_whole_live_disk_with_the_policy_on)
{
	ram_bdev rd(0x00800800, 64, 0, "ramcg", 4);
	ASSERT_EQ(partition_add_op(&rd.disk, 1, 8, 16), 0);
	registered pol(&test_policy);
	tree t({"/s", "/s/t"});
	std::string disk = dev_text(rd.bdev.dev);
	// The partition's device number is the disk's with the minor raised by one.
	std::string part = std::to_string(MAJOR(rd.bdev.dev)) + ":" + std::to_string(MINOR(rd.bdev.dev) + 1);
	// The first five lines fail as text: no body, junk after the number, junk before it, no minor,
	// and a major of 2 to the 32nd, which must not wrap to 0. The next two parse but name a
	// partition or no disk at all. Then comes a sound line with the policy off, and last one that
	// is accepted.
	struct {
		std::string line;
		bool enabled;
		int err;
	} cases[] = {
		{disk, true, -EINVAL},
		{disk + "x 5", true, -EINVAL},
		{"x" + disk + " 5", true, -EINVAL},
		{std::to_string(MAJOR(rd.bdev.dev)) + ": 5", true, -EINVAL},
		{"4294967296:0 5", true, -EINVAL},
		{part + " 5", true, -ENODEV},
		{"1:250 5", true, -ENODEV},
		{disk + " 5", false, -EOPNOTSUPP},
		{disk + "\tkey=1\n", true, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		if (c.enabled)
			ASSERT_EQ(blkcg_activate_policy(&rd.disk, &test_policy), 0);
		// The parser takes a writable buffer and the context points into it, so each case gets its
		// own copy that outlives the context.
		std::string buf = c.line;
		struct blkg_conf_ctx ctx;
		blkg_conf_init(&ctx, buf.data());
		EXPECT_EQ(blkg_conf_prep(blkcg_of("s/t"), &test_policy, &ctx), c.err);
		if (!c.err) {
			// The body starts after the white space behind the device number and keeps its
			// newline.
			EXPECT_EQ(std::string(ctx.body), "key=1\n");
			ASSERT_TRUE(ctx.blkg);
			EXPECT_EQ(ctx.blkg->blkcg, blkcg_of("s/t"));
			EXPECT_EQ(ctx.blkg->parent->blkcg, blkcg_of("s"));
			EXPECT_TRUE(ctx.blkg->pd[test_policy.plid]);
		}
		// Runs after failures as well: preparation can stop with the device already looked up, and
		// this call releases whatever is held and clears the pointer.
		blkg_conf_exit(&ctx);
		EXPECT_FALSE(ctx.bdev);
		blkcg_deactivate_policy(&rd.disk, &test_policy);
	}
	EXPECT_EQ(partition_del_op(&rd.disk, 1), 0);
}

TEST_F(blk_cgroup, a_bio_split_in_three_counts_its_bytes_once_and_three_ios)
{
	struct ram_mq_config c = {};
	c.nr_maps = c.nr_hw_queues = 1;
	c.queue_depth = 8;
	model_disk d(c, 4096);
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	d.rm.hold = true;
	// Eight sectors are 4096 bytes, so the bio of three pages, 12288 bytes, has to be split into
	// three requests.
	d.q()->limits.max_sectors = 8;
	tree t({"/w"});
	struct page *pages[3];
	struct bio *bio = bio_alloc(d.rm.disk->disk_bdev, 3, BIO_OP_READ, GFP_KERNEL);
	bio_associate_blkg_from_css(bio, &blkcg_of("w")->css);
	for (auto &pg : pages) {
		pg = alloc_page(GFP_KERNEL);
		ASSERT_EQ(bio_add_page(bio, pg, PAGE_SIZE, 0), (int)PAGE_SIZE);
	}
	// Counts completions of the original bio, which must end once, after its last piece, however
	// often it was split.
	int ends = 0;
	bio->private_data = &ends;
	bio->end_io = [](struct bio *b) { (*(int *)b->private_data)++; };
	submit_bio(bio);
	// At most one round per piece: firing completes held requests and running the tasks lets the
	// rest go on. The bound keeps a lost completion from hanging the test.
	for (int i = 0; i < 3 && !ends; i++) {
		ram_mq_fire(&d.rm);
		ktest_run_tasks();
	}
	EXPECT_EQ(ends, 1);
	EXPECT_EQ(bio->status, BLK_STATUS_OK);
	bio_put(bio);
	for (auto *pg : pages)
		__free_page(pg);
	// The three pieces count as three reads, but their bytes stay at 3 times 4096; charging the
	// remainder again after each split would give a larger figure.
	EXPECT_EQ(cg_read("/w/io.stat"),
		  dev_text(disk_devt(d.rm.disk)) + " rbytes=12288 wbytes=0 rios=3 wios=0 dbytes=0 dios=0\n");
}

TEST_F(blk_cgroup, io_stat_shows_counts_only_for_reads_or_writes_and_the_roots_from_the_disk)
{
	ram_bdev rd(0x00800900, 64, ram_bdev::DISCARD, "ramcg");
	tree t({"/e", "/e/f"});
	std::string dev = dev_text(rd.bdev.dev);
	// A group with nothing counted, and one with a discard only.
	{
		// Associated but never submitted, so the group exists with all its counters at zero.
		test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
		bio_associate_blkg_from_css(&b.bio, &blkcg_of("e")->css);
	}
	test_bio discard(&rd.bdev, BIO_OP_DISCARD, 0, 8);
	bio_associate_blkg_from_css(&discard.bio, &blkcg_of("e/f")->css);
	submit_bio(&discard.bio);
	ktest_run_tasks();
	ASSERT_EQ(discard.ends, 1);
	// The discard has been counted, yet a line gets its fields only once there is a read or a
	// write; until then just the device number and a space are printed.
	EXPECT_EQ(cg_read("/e/f/io.stat"), dev + " \n");
	EXPECT_EQ(cg_read("/e/io.stat"), dev + " \n");

	// A write makes the line; the parent gets the child's counts.
	test_bio write(&rd.bdev, BIO_OP_WRITE, 8, 2);
	bio_associate_blkg_from_css(&write.bio, &blkcg_of("e/f")->css);
	submit_bio(&write.bio);
	ktest_run_tasks();
	// Two sectors written are 1024 bytes. The earlier discard of 8 sectors, 4096 bytes, was kept
	// and appears now that the line is printed.
	std::string line = dev + " rbytes=0 wbytes=1024 rios=0 wios=1 dbytes=4096 dios=1\n";
	EXPECT_EQ(cg_read("/e/f/io.stat"), line);
	EXPECT_EQ(cg_read("/e/io.stat"), line);

	// The delay fields with the debug switch on, and only while a delay is in use.
	struct blkcg_gq *blkg = blkg_lookup(blkcg_of("e/f"), rd.queue);
	ASSERT_TRUE(blkg);
	blkcg_debug_stats = true;
	EXPECT_EQ(cg_read("/e/f/io.stat"), line);
	// The count is signed, and a negative value must be printed as such. While it was zero, the
	// debug switch alone added nothing to the line.
	atomic_set(&blkg->use_delay, -2);
	atomic64_set(&blkg->delay_nsec, 5);
	// Drops the newline, as the delay fields follow on the same line.
	line.pop_back();
	EXPECT_EQ(cg_read("/e/f/io.stat"), line + " use_delay=-2 delay_nsec=5\n");
	blkcg_debug_stats = false;
	atomic_set(&blkg->use_delay, 0);

	// The root's line is the disk's own statistics, past 4 GiB.
	struct bdev_io_stats *s = per_cpu_ptr(rd.bdev.stats, 0);
	// 10000000 sectors of 512 bytes are 5120000000 bytes, more than 32 bits can hold, so a sum in
	// a narrower type would show up here.
	s->sectors[STAT_READ] = 10000000;
	s->ios[STAT_READ] = 7;
	std::string root = cg_read("/io.stat");
	EXPECT_NE(root.find(dev + " rbytes=5120000000 wbytes=" + std::to_string((u64)s->sectors[STAT_WRITE] * 512) +
			    " rios=7 "),
		  std::string::npos)
		<< root;
}

TEST_F(blk_cgroup, read_write_statistics_print_five_lines_and_a_total)
{
	ram_bdev rd(0x00800a00, 64, 0, "ramcg");
	registered pol(&test_policy);
	ASSERT_EQ(blkcg_activate_policy(&rd.disk, &test_policy), 0);
	tree t({"/r"});
	{
		test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
		bio_associate_blkg_from_css(&b.bio, &blkcg_of("r")->css);
	}
	struct blkcg_gq *blkg = blkg_lookup(blkcg_of("r"), rd.queue);
	ASSERT_TRUE(blkg);
	auto *tpd = container_of(blkg->pd[test_policy.plid], struct tpol_pd, pd);
	ASSERT_EQ(blkg_rwstat_init(&tpd->stat, GFP_KERNEL), 0);
	// Read, write, sync, async and discard, in the order of the counters. Sync and async split the
	// same I/O a second way, 5 + 25 = 10 + 20, so the total is 10 + 20 + 1 = 31 and leaves them
	// out.
	const u64 counts[] = {10, 20, 5, 25, 1};
	for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
		// Counter and auxiliary counter add up.
		tpd->stat.cnt[i] = counts[i] - 1;
		atomic64_set(&tpd->stat.aux_cnt[i], 1);
	}
	std::string dev = dev_text(rd.bdev.dev);
	// The first total belongs to the device and the last one to the whole cgroup; with a single
	// group they are equal.
	EXPECT_EQ(cg_read("/r/io.test_rwstat"), dev + " Read 10\n" + dev + " Write 20\n" + dev + " Sync 5\n" + dev +
							" Async 25\n" + dev + " Discard 1\n" + dev + " Total 31\n" +
							"Total 31\n");
	blkcg_deactivate_policy(&rd.disk, &test_policy);
}

// What the user-mode child of the delay test works on.
struct delay_case {
	struct gendisk *disk, *other;
	// Set at the end of the checks, so the parent notices if the child never found its group and
	// skipped them.
	bool ran;
};

int delay_child(void *arg)
{
	auto *dc = (struct delay_case *)arg;
	struct kref *dref = &disk_to_dev(dc->other)->kobj.kref;
	struct blkcg_gq *blkg;

	// Writing 0 moves the writing task itself, so from here on the child's own I/O is charged to
	// d.
	EXPECT_EQ(cg_write("/d/cgroup.procs", "0"), 1);
	{
		// No cgroup is given, so the group comes from the current task. This also creates the
		// group that the lookup below needs.
		test_bio b(dc->disk->disk_bdev, BIO_OP_READ, 0, 1);
		EXPECT_TRUE(b.bio.blkg && b.bio.blkg->blkcg == blkcg_of("d"));
	}
	blkg = blkg_lookup(blkcg_of("d"), dc->disk->queue);
	if (blkg) {
		recording = true;
		for (int use : {1, -1}) {
			atomic_set(&blkg->use_delay, use);
			// The delay starts now, so no window has passed and none of the 10 seconds decays
			// before it is read.
			atomic64_set(&blkg->delay_start, (s64)ktime_get_ns());
			atomic64_set(&blkg->delay_nsec, 10000000000ll);
			// Sleeping doesn't use the delay up: the second round asks for the same length as the
			// first.
			for (int round = 0; round < 2; round++) {
				blkcg_schedule_throttle(dc->disk, false);
				EXPECT_EQ(current->throttle_disk, dc->disk);
				EXPECT_TRUE(current->thread_flags & _TIF_NOTIFY_RESUME);
				// Stands in for the return to user mode, which the notify flag would normally
				// route here. It takes the mark off the task again.
				blkcg_maybe_throttle_current();
				EXPECT_FALSE(current->throttle_disk);
			}
		}
		// No group of the cgroup on this disk: no sleep, and the mark's reference goes.
		unsigned int refs = kref_read(dref);
		// The mark holds a reference to the disk's device, so that the disk can't vanish before
		// the task gets back to user mode.
		blkcg_schedule_throttle(dc->other, false);
		EXPECT_EQ(kref_read(dref), refs + 1);
		blkcg_maybe_throttle_current();
		EXPECT_EQ(kref_read(dref), refs);
		recording = false;
		atomic_set(&blkg->use_delay, 0);
		dc->ran = true;
	}
	// A cgroup with a task in it can't be removed, so the child goes back to the root before it
	// exits.
	EXPECT_EQ(cg_write("/cgroup.procs", "0"), 1);
	task_exit(0);
	return 0;
}

TEST_F(blk_cgroup, delays_on_return_are_capped_when_positive_and_whole_when_negative)
{
	ram_bdev rd(0x00800b00, 64, 0, "ramcg");
	ram_bdev other(0x00800c00, 64, 0, "ramcg2");
	tree t({"/d"});
	struct delay_case dc = {&rd.disk, &other.disk, false};
	// A user-mode task: kernel threads are never delayed.
	ASSERT_GT(user_mode_thread_fork(delay_child, &dc, SIGCHLD), 0);
	// The child works on a structure on this stack, so it has to finish here, before the test
	// returns.
	ktest_run_tasks();
	EXPECT_TRUE(dc.ran);
	// Two rounds at a use of 1, each capped at 250 ms, then two at -1, which sleep the full 10
	// seconds.
	EXPECT_EQ(sleeps, (std::vector<u64>{250000000, 250000000, 10000000000ull, 10000000000ull}));

	// A kernel thread is not marked at all.
	blkcg_schedule_throttle(&rd.disk, false);
	EXPECT_FALSE(current->throttle_disk);
}

TEST_F(blk_cgroup, adding_delay_decays_first_and_a_negative_use_refuses_with_a_warning)
{
	ktest_expect_warning("block/blk-cgroup.cpp:");
	ram_bdev rd(0x00800d00, 64, 0, "ramcg");
	struct blkcg_gq *blkg = rd.queue->root_blkg;
	ASSERT_TRUE(blkg);
	const u64 now = 10000000000ull, window = 1000000000ull;
	// Every case starts with 7 ns and adds 5. Without decay that gives 12; with the last window's
	// 4 taken off first it gives 7 - 4 + 5 = 8; a refusal leaves 7.
	struct {
		int use;
		u64 start;
		u64 nsec;
	} cases[] = {
		{0, now, 12},		    // no delay in use yet still adds
		{1, now - window, 12},	    // a whole window only: no decay
		{1, now - window - 1, 8},   // past it: what the last window owed (4) goes first
		{-1, now - window - 1, 7},  // refused, neither decayed nor added
	};
	for (auto &c : cases) {
		atomic_set(&blkg->use_delay, c.use);
		atomic64_set(&blkg->delay_start, (s64)c.start);
		atomic64_set(&blkg->delay_nsec, 7);
		// What the previous window left to pay, and thus the most that one decay takes off.
		blkg->last_delay = 4;
		blkg->last_use = c.use;
		blkcg_add_delay(blkg, now, 5);
		EXPECT_EQ((u64)atomic64_read(&blkg->delay_nsec), c.nsec) << "use_delay " << c.use << " start " << c.start;
	}
	atomic_set(&blkg->use_delay, 0);
	atomic64_set(&blkg->delay_nsec, 0);
}
