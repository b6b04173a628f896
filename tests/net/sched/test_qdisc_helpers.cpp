// What qdisc kinds share: rate tables and link-layer detection, rate
// configurations, size tables, the class hash, drops propagated up a
// tree and the non-work-conserving warning.
#include "sched_env.h"
#include "tc_attrs.h"
#include <net/netlink.h>
#include <zelvo/err.h>
#include <zelvo/netlink.h>
#include <zelvo/timekeeping.h>

namespace {

// Exercises the helpers that queueing disciplines share by calling them directly, without going
// through netlink requests. Attribute payloads are assembled in memory, and instances are placed
// on a fake device whose fields the tests set by hand. Shared rate and size tables are reference
// counted, so the tests pair each successful lookup with a put. Tests that repoint a device's
// root, queue or operations put back a valid value at the end, because what they installed was
// meant for that test alone.
struct rtab_attr {
	u32 entries[256] = {};
	tc_attrs attr{5};
	// Starts from a fresh tc_attrs on each call, so entries edited beforehand are picked up and a
	// repeated call does not carry an older payload along. Adding NLA_HDRLEN steps over the outer
	// header, because qdisc_get_rtab takes the inner attribute itself.
	struct nlattr *nla()
	{
		attr = tc_attrs(5);
		attr.raw(1, entries, sizeof(entries));
		return (struct nlattr *)((u8 *)attr.nest() + NLA_HDRLEN);
	}
};

// The caller owns the result; the class hash only links it, so it has to be deleted separately.
struct Qdisc_class_common *common(u32 id)
{
	auto *c = new Qdisc_class_common{};
	c->classid = id;
	return c;
}

class helpers_test : public sched_test {};

// The parent a child reports to; notified when the child empties.
unsigned int notified;
void counting_qlen_notify(struct Qdisc *, unsigned long) { notified++; }
// Returns the class id itself as the class, so any nonzero id counts as found and a child's parent
// id needs no real class behind it.
unsigned long counting_find(struct Qdisc *, u32 classid) { return classid; }
struct Qdisc *counting_leaf(struct Qdisc *, unsigned long) { return nullptr; }
void counting_walk(struct Qdisc *, struct qdisc_walker *) {}
const struct Qdisc_class_ops counting_cops = {
	.leaf = counting_leaf, .qlen_notify = counting_qlen_notify, .find = counting_find, .walk = counting_walk};
struct Qdisc_ops counting_ops = {.cl_ops = &counting_cops, .id = "counting"};

} // namespace

TEST_F(helpers_test, rate_tables_are_shared_and_detect_the_link_layer)
{
	rtab_attr a;
	// Entries 0 and 5 differ here (100 and 105), which rules out the ATM pattern and leads to
	// Ethernet.
	for (int i = 0; i < 256; i++)
		a.entries[i] = 100 + i;
	struct tc_rate_spec r = {.cell_log = 3, .rate = 125000};
	// Copied before the first lookup, because that call writes the detected link layer into r.
	struct tc_rate_spec r2 = r;
	struct qdisc_rate_table *t1 = qdisc_get_rtab(&r, a.nla(), nullptr);
	ASSERT_NE(t1, nullptr);
	EXPECT_EQ(r.linklayer, TC_LINKLAYER_ETHERNET);
	// The caller's rate record was filled in; an equal second ask shares the table.
	struct qdisc_rate_table *t2 = qdisc_get_rtab(&r2, a.nla(), nullptr);
	EXPECT_EQ(t2, t1);
	EXPECT_EQ(t1->refcnt, 2);
	// t1 and t2 are the same table, so t1 stays readable after this put; the put of t2 drops the
	// last reference.
	qdisc_put_rtab(t1);
	EXPECT_EQ(t1->refcnt, 1);
	qdisc_put_rtab(t2);
	qdisc_put_rtab(nullptr);

	// ATM: cells 0 and 5 (bytes 0 and 47 at cell_log 3) cost the same, below 100 Mbit/s only.
	struct {
		// Rates are in bytes per second: 125000 is 1 Mbit/s, while 12500001 is 8 bit/s above 100
		// Mbit/s and so just past the limit for ATM. The last row shows that two equal entries do
		// not count when they are zero.
		u32 rate;
		u32 entry0, entry5;
		u8 want;
	} cases[] = {
		{125000, 7, 7, TC_LINKLAYER_ATM},
		{125000, 7, 8, TC_LINKLAYER_ETHERNET},
		{12500001, 7, 7, TC_LINKLAYER_ETHERNET},
		{125000, 0, 0, TC_LINKLAYER_ETHERNET},
	};
	for (auto &c : cases) {
		rtab_attr b;
		b.entries[0] = c.entry0;
		b.entries[5] = c.entry5;
		b.entries[6] = 99; // keeps the tables apart
		struct tc_rate_spec s = {.cell_log = 3, .rate = c.rate};
		struct qdisc_rate_table *t = qdisc_get_rtab(&s, b.nla(), nullptr);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(s.linklayer, c.want) << c.rate << " " << c.entry0 << " " << c.entry5;
		qdisc_put_rtab(t);
	}

	struct netlink_ext_ack ext = {};
	// One fault a row: no rate, then a cell_log just below and just above the accepted range of 1
	// to 31.
	struct tc_rate_spec bad[] = {{.cell_log = 3, .rate = 0}, {.cell_log = 0, .rate = 1}, {.cell_log = 32, .rate = 1}};
	for (auto &s : bad) {
		EXPECT_EQ(qdisc_get_rtab(&s, a.nla(), &ext), nullptr);
		EXPECT_STREQ(ext._msg, "Invalid rate table parameters for searching");
	}
	tc_attrs short_tab(5);
	// 1020 bytes are 255 entries, one short of the full 1024. The record r is valid by itself, so
	// the length alone causes the refusal.
	short_tab.raw(1, a.entries, 1020);
	EXPECT_EQ(qdisc_get_rtab(&r, (struct nlattr *)((u8 *)short_tab.nest() + NLA_HDRLEN), &ext), nullptr);
	EXPECT_EQ(qdisc_get_rtab(&r, nullptr, &ext), nullptr);
}

TEST_F(helpers_test, rate_configuration_mult_and_shift)
{
	struct psched_ratecfg cfg;
	// Of link layer 0x12 only the low four bits survive, giving 2. The rate of 1000 gives way to
	// the larger 64-bit rate passed separately.
	struct tc_rate_spec r = {.linklayer = 0x12, .overhead = 4, .mpu = 64, .rate = 1000};
	psched_ratecfg_precompute(&cfg, &r, 125000000);
	EXPECT_EQ(cfg.rate_bytes_ps, 125000000u);
	EXPECT_EQ(cfg.linklayer, 2);
	EXPECT_EQ(cfg.overhead, 4);
	EXPECT_EQ(cfg.mpu, 64);
	// 8 ns a byte at 1 Gbit/s, kept with the most precision that fits.
	EXPECT_TRUE(cfg.mult & (1U << 31));
	// A length becomes time as bytes x mult >> shift. With 8 ns a byte, bit 31 of mult is reached
	// at shift 28, since 8 x 2^28 = 2^31.
	EXPECT_NEAR((double)cfg.mult / (double)(1ULL << cfg.shift), 8.0, 1e-6);

	struct psched_pktrate p;
	// A rate of zero has no packet time to divide out, so it yields the neutral pair of mult 1 and
	// shift 0.
	psched_ppscfg_precompute(&p, 0);
	EXPECT_EQ(p.mult, 1u);
	EXPECT_EQ(p.shift, 0);
	psched_ppscfg_precompute(&p, 3);
	EXPECT_NEAR((double)p.mult / (double)(1ULL << p.shift), 1e9 / 3, 1);
}

TEST_F(helpers_test, size_tables)
{
	// with_data = false leaves the data attribute out altogether, which is not the same as sending
	// an empty one.
	auto stab = [](struct tc_size_spec s, const std::vector<u16> &data, bool with_data = true) {
		tc_attrs a(TCA_STAB);
		a.raw(TCA_STAB_BASE, &s, sizeof(s));
		if (with_data)
			a.raw(TCA_STAB_DATA, data.data(), data.size() * 2);
		return a;
	};
	struct fake_netdev *fd = add("st0");
	// Gives the length a packet of len bytes is accounted with under table t. It is read before
	// the skb is freed, as the result is stored in the skb.
	auto len_of = [&](struct qdisc_size_table *t, unsigned int len) {
		struct sk_buff *skb = fake_skb(fd, 0, 0, 0, len);
		qdisc_size_table_apply(skb, t);
		unsigned int r = qdisc_pkt_len(skb);
		kfree_skb(skb);
		return r;
	};
	struct netlink_ext_ack ext = {};

	// No entries: only the overhead, never below 1.
	auto only_overhead = stab({.overhead = 24}, {}, false);
	struct qdisc_size_table *t0 = qdisc_size_table_get(only_overhead.nest(), &ext);
	ASSERT_FALSE(IS_ERR(t0));
	EXPECT_EQ(len_of(t0, 100), 124u);
	// 100 - 200 would be -100, which is raised to 1.
	auto negative = stab({.overhead = -200}, {}, false);
	struct qdisc_size_table *tn = qdisc_size_table_get(negative.nest(), &ext);
	ASSERT_FALSE(IS_ERR(tn));
	EXPECT_EQ(len_of(tn, 100), 1u);

	// Four entries: slot 9 is entry[3] x 2 + entry[1]; size_log scales.
	auto four = stab({.tsize = 4}, {10, 20, 30, 40});
	struct qdisc_size_table *t4 = qdisc_size_table_get(four.nest(), &ext);
	ASSERT_FALSE(IS_ERR(t4));
	// Past the end of the table the last entry is counted once for each full table length: 9 / 4 =
	// 2 and 9 % 4 = 1, so 40 x 2 + 20 = 100.
	EXPECT_EQ(len_of(t4, 9), 100u);
	EXPECT_EQ(len_of(t4, 2), 30u);
	auto scaled = stab({.cell_log = 1, .size_log = 2, .cell_align = -1, .tsize = 4}, {10, 20, 30, 40});
	struct qdisc_size_table *ts = qdisc_size_table_get(scaled.nest(), &ext);
	ASSERT_FALSE(IS_ERR(ts));
	// The alignment is added first, then the cell shift applies: (5 - 1) >> 1 = 2 selects 30, and
	// size_log 2 makes it 120.
	EXPECT_EQ(len_of(ts, 5), 30u << 2);
	// A length past 32 bits saturates rather than wrapping small.
	auto huge = stab({.size_log = 30, .tsize = 1}, {0xFFFF});
	struct qdisc_size_table *th = qdisc_size_table_get(huge.nest(), &ext);
	ASSERT_FALSE(IS_ERR(th));
	EXPECT_EQ(len_of(th, 0), 0xFFFFFFFFu);
	qdisc_put_stab(th);
	// 30 is also the largest cell size.
	auto coarse = stab({.cell_log = 30, .tsize = 1}, {7});
	struct qdisc_size_table *tc = qdisc_size_table_get(coarse.nest(), &ext);
	ASSERT_FALSE(IS_ERR(tc));
	// 1000 >> 30 is 0, so the only entry is used.
	EXPECT_EQ(len_of(tc, 1000), 7u);
	qdisc_put_stab(tc);
	// An equal table is shared.
	auto four_again = stab({.tsize = 4}, {10, 20, 30, 40});
	EXPECT_EQ(qdisc_size_table_get(four_again.nest(), &ext), t4);
	EXPECT_EQ(t4->refcnt, 2);

	// Each row breaks one rule. The size_log row has no entries at all, which shows that the
	// logarithms are checked even for a table that only carries an overhead.
	struct {
		tc_attrs attr;
		const char *msg;
	} bad[] = {
		{tc_attrs(TCA_STAB).raw(TCA_STAB_DATA, "\1\0", 2), "Size table base attribute is missing"},
		{stab({.tsize = 2}, {}, false), "Size table data attribute is missing"},
		{stab({.tsize = 3}, {1, 2}), "Invalid size of size table"},
		{stab({.cell_log = 31, .tsize = 1}, {1}), "Invalid logarithmic size of size table"},
		{stab({.size_log = 31}, {}, false), "Invalid logarithmic size of size table"},
	};
	for (auto &b : bad) {
		// Cleared for each row, so a message left by the row before cannot satisfy the comparison.
		ext = {};
		struct qdisc_size_table *t = qdisc_size_table_get(b.attr.nest(), &ext);
		ASSERT_TRUE(IS_ERR(t)) << b.msg;
		EXPECT_EQ(PTR_ERR(t), -EINVAL);
		EXPECT_STREQ(ext._msg, b.msg);
	}
	// t4 is listed twice because the equal request took a second reference to it.
	for (struct qdisc_size_table *t : {t0, tn, t4, t4, ts})
		qdisc_put_stab(t);
	qdisc_put_stab(nullptr);
	// Ends a grace period so that anything the puts left to RCU is finished before the test
	// returns.
	rcu_test_end_grace_period();
}

TEST_F(helpers_test, class_hash_buckets_and_growth)
{
	// The id is folded with id ^= id >> 8, then id ^= id >> 4, and masked: 0x10001 becomes
	// 0x10101, then 0x11111, and & 3 leaves 1.
	EXPECT_EQ(qdisc_class_hash_bucket(0x10001, 3), 1u);
	EXPECT_EQ(qdisc_class_hash_bucket(0x10023, 7), (0x10023u ^ 0x100u ^ ((0x10023u ^ 0x100u) >> 4)) & 7);

	struct fake_netdev *fd = add("ch0");
	struct Qdisc *sch = instance(fd, &tfifo_ops);
	struct Qdisc_class_hash h;
	ASSERT_EQ(qdisc_class_hash_init(&h), 0);
	EXPECT_EQ(h.hashsize, 4u);
	std::vector<struct Qdisc_class_common *> cls;
	rtnl_lock();
	for (u32 minor = 1; minor <= 4; minor++) {
		cls.push_back(common(0x10000 | minor));
		qdisc_class_hash_insert(&h, cls.back());
		// Inserting does not resize; growth is a separate step after it. With three classes 3 x 4
		// = 12 does not exceed 4 x 3 = 12, but with four 16 does, so the table doubles to 8. The
		// lookups further down show that the classes were carried over to the new buckets.
		qdisc_class_hash_grow(sch, &h);
		// Three of four is the most a table holds before doubling.
		EXPECT_EQ(h.hashsize, minor < 4 ? 4u : 8u) << minor;
	}
	rtnl_unlock();
	EXPECT_EQ(h.hashmask, 7u);
	EXPECT_EQ(h.hashelems, 4u);
	for (auto *c : cls)
		EXPECT_EQ(qdisc_class_find(&h, c->classid), c);
	qdisc_class_hash_remove(&h, cls[1]);
	EXPECT_EQ(qdisc_class_find(&h, cls[1]->classid), nullptr);
	EXPECT_EQ(h.hashelems, 3u);
	// Destroying the hash releases its buckets but not the classes, so all four are deleted
	// afterwards, including the one already removed.
	qdisc_class_hash_destroy(&h);
	for (auto *c : cls)
		delete c;
}

// child (2:0 under 1:1) -> parent 1:0 at the root: reports stop at the root's parent.
TEST_F(helpers_test, reduce_backlog_walks_up_to_the_root)
{
	struct fake_netdev *fd = add("rb0");
	struct Qdisc *parent = instance(fd, &counting_ops);
	struct Qdisc *child = instance(fd, &tfifo_ops);
	parent->handle = 0x10000;
	child->handle = 0x20000;
	child->parent = 0x10001;
	// The walk looks the parent up by the major number of child->parent (1:) from the device's
	// root, so the root has to be the counting instance.
	fd->dev->qdisc = parent;
	parent->q.qlen = 10;
	parent->qstats.backlog = 1000;
	notified = 0;

	// One queued packet keeps the child from being empty, which holds back the notification in the
	// first report.
	fill(fd, child, 1, 1);
	qdisc_tree_reduce_backlog(child, 2, 200);
	EXPECT_EQ(parent->q.qlen, 8u);
	EXPECT_EQ(parent->qstats.backlog, 800u);
	EXPECT_EQ(parent->qstats.drops, 2u);
	EXPECT_EQ(notified, 0u) << "the child still holds a packet";

	// The reset empties the child without telling the parent; the report that follows finds the
	// child's queue empty and notifies the class.
	tfifo_reset(child);
	qdisc_tree_reduce_backlog(child, 1, 100);
	EXPECT_EQ(notified, 1u);
	EXPECT_EQ(parent->q.qlen, 7u);
	// A negative count adds no drops.
	qdisc_tree_reduce_backlog(child, -1, -100);
	EXPECT_EQ(parent->q.qlen, 8u);
	EXPECT_EQ(parent->qstats.drops, 3u);

	// Without a parent to report to nothing moves.
	child->flags |= QF_NO_PARENT;
	qdisc_tree_reduce_backlog(child, 1, 100);
	EXPECT_EQ(parent->q.qlen, 8u);
	// Takes the hand-made links apart again, so the device no longer has the counting instance as
	// its root.
	fd->dev->qdisc = &noop_qdisc;
	child->parent = TC_H_ROOT;
}

TEST_F(helpers_test, non_work_conserving_warning_once_per_instance)
{
	struct fake_netdev *fd = add("nw0");
	struct Qdisc *a = instance(fd, &tfifo_ops), *b = instance(fd, &tfifo_ops);
	a->handle = 0x30000;
	b->handle = 0x40000;
	KlogCapture log;
	qdisc_warn_nonwc("shaper", a);
	qdisc_warn_nonwc("shaper", a);
	// A second instance still gets its line, so the suppression is kept per instance and not per
	// kind. The number printed is the handle's major: 0x40000 gives 4:.
	qdisc_warn_nonwc("shaper", b);
	std::vector<std::string> want = {"shaper: tfifo qdisc 3: is non-work-conserving?",
					 "shaper: tfifo qdisc 4: is non-work-conserving?"};
	EXPECT_EQ(log.texts(), want);
	EXPECT_EQ(log.lines()[0].level, 4);
}

// The watchdog wakes the device queue's root at the absolute time asked, unless that root is deactivated.
TEST_F(helpers_test, watchdog_schedules_the_root_at_its_time)
{
	struct fake_netdev *fd = add("wd0");
	struct Qdisc *q = instance(fd, &tfifo_ops);
	struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, 0);
	struct Qdisc *old_root = txq->qdisc_sleeping;
	// The watchdog reaches the root through the queue's qdisc_sleeping, both to test for
	// deactivation and to schedule it, so q has to stand there.
	txq->qdisc_sleeping = q;
	fill(fd, q, 1, 3);
	struct qdisc_watchdog wd;
	qdisc_watchdog_init(&wd, q);

	u64 now = ktime_get_ns();
	qdisc_watchdog_schedule_range_ns(&wd, now + 1000000, 0);
	ASSERT_TRUE(hrtimer_is_queued(&wd.timer));
	// Within the slack of the queued expiry: left as it is; earlier than that: moved.
	qdisc_watchdog_schedule_range_ns(&wd, now + 999500, 1000);
	EXPECT_EQ((u64)hrtimer_get_softexpires(&wd.timer), now + 1000000);
	// The queued expiry is 500000 ns later than this request, far beyond the slack of 1000, so the
	// timer moves. The request before it was only 500 ns earlier and fell within the slack.
	qdisc_watchdog_schedule_range_ns(&wd, now + 500000, 1000);
	EXPECT_EQ((u64)hrtimer_get_softexpires(&wd.timer), now + 500000);

	ktest_clock_advance_ns(400000);
	// Enabling bottom halves again runs pending softirqs, which is where a scheduled root would
	// transmit. At 400000 ns the expiry of 500000 has not been reached, so nothing is sent.
	local_bh_disable();
	local_bh_enable();
	EXPECT_TRUE(fd->sent.empty());
	// Timers expire from the tick here: two of them are past the expiry for sure.
	ktest_clock_advance_ns(20000000);
	local_bh_disable();
	local_bh_enable();
	EXPECT_FALSE(hrtimer_is_queued(&wd.timer));
	EXPECT_EQ(fake_sent_ids(fd), ids(1, 3));

	set_bit(QS_DEACTIVATED, &q->state);
	qdisc_watchdog_schedule_range_ns(&wd, ktime_get_ns() + 1000000, 0);
	EXPECT_FALSE(hrtimer_is_queued(&wd.timer));
	clear_bit(QS_DEACTIVATED, &q->state);
	qdisc_watchdog_schedule_range_ns(&wd, ktime_get_ns() + 1000000, 0);
	// Besides being checked here, the cancel is needed because wd lives on the stack and its timer
	// must not stay queued after the test.
	qdisc_watchdog_cancel(&wd);
	EXPECT_FALSE(hrtimer_is_queued(&wd.timer));
	txq->qdisc_sleeping = old_root;
}

// The driver's offload answer: unsupported is no error, success marks the instance.
TEST_F(helpers_test, offload_helpers_follow_the_driver)
{
	// Static because the driver callback below is a lambda without captures, as a plain function
	// pointer requires, and can reach only variables of static duration.
	static int answer;
	static int last_type;
	struct fake_netdev *fd = add("of0");
	// A copy, so that only this device sees the replaced callback. It is a local, so the saved
	// pointer has to be restored before the test returns.
	struct net_device_ops ops = *fd->dev->device_ops;
	ops.ndo_setup_tc = [](struct net_device *, int type, void *) {
		last_type = type;
		return answer;
	};
	const struct net_device_ops *saved = fd->dev->device_ops;
	fd->dev->device_ops = &ops;
	struct Qdisc *q = instance(fd, &tfifo_ops);

	// Without the feature the driver is not asked.
	answer = -EIO;
	EXPECT_EQ(qdisc_offload_dump_helper(q, 5, nullptr), 0);
	fd->dev->features |= NETDEV_FEAT(HW_TC_OFFLOAD);
	struct {
		int answer, rc;
		bool offloaded;
	} cases[] = {{0, 0, true}, {-EOPNOTSUPP, 0, false}, {-EIO, -EIO, false}};
	for (auto &c : cases) {
		answer = c.answer;
		// Set before each call, so the rows that expect no offload show the helper clearing the
		// flag.
		q->flags |= QF_OFFLOADED;
		EXPECT_EQ(qdisc_offload_dump_helper(q, 5, nullptr), c.rc) << c.answer;
		EXPECT_EQ(!!(q->flags & QF_OFFLOADED), c.offloaded) << c.answer;
	}

	struct netlink_ext_ack ext = {};
	answer = -EIO;
	q->flags &= ~QF_OFFLOADED;
	// The helper returns nothing; a failure shows only in the message. It is reported only when a
	// real qdisc is grafted in and one of those involved is offloaded, which the three calls take
	// in turn: not offloaded, noop grafted in, and both conditions met.
	qdisc_offload_graft_helper(fd->dev, nullptr, q, nullptr, 5, nullptr, &ext);
	EXPECT_EQ(ext._msg, nullptr) << "nothing was offloaded";
	q->flags |= QF_OFFLOADED;
	qdisc_offload_graft_helper(fd->dev, nullptr, &noop_qdisc, q, 5, nullptr, &ext);
	EXPECT_EQ(ext._msg, nullptr) << "grafting nothing in";
	qdisc_offload_graft_helper(fd->dev, nullptr, q, nullptr, 5, nullptr, &ext);
	EXPECT_STREQ(ext._msg, "Offloading graft operation failed.");

	// Nonzero beforehand, so the zeros at the end prove that the helper clears the buffer itself;
	// the driver callback never writes to it.
	u32 caps[2] = {7, 7};
	last_type = -1;
	qdisc_offload_query_caps(fd->dev, 5, caps, sizeof(caps));
	EXPECT_EQ(last_type, TC_QUERY_CAPS);
	EXPECT_EQ(caps[0], 0u);
	EXPECT_EQ(caps[1], 0u);
	fd->dev->device_ops = saved;
}
