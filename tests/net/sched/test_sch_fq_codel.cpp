// fq_codel: classification, the batch drop, options, CoDel's drop
// schedule on the test clock, ECN and CE-threshold marking, the flow
// order and the statistics records.
#include <cmath>
#include <map>

#include "sched_env.h"
#include "tc_attrs.h"
#include <net/codel.h>
#include <net/netlink.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/netlink.h>

namespace {

constexpr u32 HANDLE = 0x10000;
// The flow a hash lands in (1-based) with 1024 flows.
constexpr u32 flow_of(u32 hash) { return 1 + (u32)(((u64)hash * 1024) >> 32); }

class fq_codel_test : public sched_test {
protected:
	void SetUp() override
	{
		sched_test::SetUp();
		int rc = register_qdisc(&fq_codel_qdisc_ops);
		ASSERT_TRUE(rc == 0 || rc == -EEXIST);
		fd = add("fq0");
	}
	void TearDown() override
	{
		for (struct sk_buff *skb : held)
			kfree_skb(skb);
		sched_test::TearDown();
	}
	// An instance with options (or none); null with *err set when init refuses.
	struct Qdisc *fq(struct nlattr *opt = nullptr, int *err = nullptr, struct netlink_ext_ack *extack = nullptr)
	{
		struct Qdisc *q = qdisc_alloc_instance(netdev_get_tx_queue(fd->dev, 0), &fq_codel_qdisc_ops, nullptr);
		EXPECT_FALSE(IS_ERR(q));
		q->parent = TC_H_ROOT;
		q->handle = HANDLE;
		rtnl_lock();
		int rc = q->ops->init(q, opt, extack);
		if (rc)
			qdisc_put(q);
		rtnl_unlock();
		if (err)
			*err = rc;
		if (rc)
			return nullptr;
		standalone.push_back(q);
		return q;
	}
	static int change(struct Qdisc *q, struct nlattr *opt, struct netlink_ext_ack *extack = nullptr)
	{
		rtnl_lock();
		int rc = q->ops->change(q, opt, extack);
		rtnl_unlock();
		return rc;
	}
	static std::map<u16, u32> dump(struct Qdisc *q)
	{
		std::map<u16, u32> m;
		struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
		EXPECT_GT(q->ops->dump(q, skb), 0);
		struct nlattr *opts = (struct nlattr *)skb->data, *a;
		EXPECT_EQ(opts->nla_type, TCA_OPTIONS);
		int rem;
		nla_for_each_nested(a, opts, rem)
		{
			u32 v = 0;
			memcpy(&v, nla_data(a), nla_len(a) < 4 ? nla_len(a) : 4);
			m[a->nla_type] = v;
		}
		kfree_skb(skb);
		return m;
	}
	struct sk_buff *pkt(u32 hash, unsigned int len = 100, u32 prio = 0, u32 id = 0)
	{
		struct sk_buff *skb = fake_skb(fd, id, 0, prio, len);
		skb->hash = hash;
		skb->sw_hash = 1;
		return skb;
	}
	// An Ethernet frame with vlans in-band tags, then an IPv4 (or IPv6) header with the ECN/DS byte tos.
	struct sk_buff *ip_pkt(u32 hash, u8 tos, unsigned int vlans = 0, bool v6 = false, unsigned int len = 1000)
	{
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		u8 *d = (u8 *)skb_put(skb, len);
		memset(d, 0, len);
		u16 proto = v6 ? 0x86DD : 0x0800;
		unsigned int off = 14;
		u16 outer = vlans ? 0x8100 : proto;
		d[12] = (u8)(outer >> 8);
		d[13] = (u8)outer;
		for (unsigned int i = 0; i < vlans; i++, off += 4) {
			u16 next = i + 1 < vlans ? 0x88A8 : proto;
			d[off + 2] = (u8)(next >> 8);
			d[off + 3] = (u8)next;
		}
		u8 *h = d + off;
		if (v6) {
			h[0] = (u8)(0x60 | (tos >> 4));
			h[1] = (u8)(tos << 4);
			h[6] = 17;
			h[7] = 64;
			skb->ip_summed = CSUM_COMPLETE;
			skb->csum = __csum_partial(d, (int)len, 0);
		} else {
			h[0] = 0x45;
			h[1] = tos;
			h[2] = (u8)((len - off) >> 8);
			h[3] = (u8)(len - off);
			h[8] = 64;
			h[9] = 17;
			h[12] = 10, h[15] = 1, h[16] = 10, h[19] = 2;
			__sum16 c = ip_fast_csum(h, 5);
			memcpy(h + 10, &c, 2);
		}
		skb->protocol = htons(vlans ? 0x8100 : proto);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb->dev = fd->dev;
		skb->hash = hash;
		skb->sw_hash = 1;
		qdisc_skb_cb(skb)->pkt_len = len;
		return skb;
	}
	int enqueue(struct Qdisc *q, struct sk_buff *skb)
	{
		struct sk_buff *to_free = nullptr;
		int rc = q->enqueue(skb, q, &to_free);
		while (to_free) {
			struct sk_buff *next = to_free->next;
			dropped.push_back(to_free->mark);
			kfree_skb(to_free);
			to_free = next;
		}
		return rc;
	}
	// Dequeues one packet and keeps it for inspection.
	struct sk_buff *take(struct Qdisc *q)
	{
		struct sk_buff *skb = q->dequeue(q);
		if (skb)
			held.push_back(skb);
		return skb;
	}
	static void advance_us(u64 us) { ktest_clock_advance_ns(us * 1000); }
	// Queues n packets made by make, then leads the flow to its first decision: 10 ms later
	// the sojourn time is above target, and an interval after that the head packet is judged.
	template <class F> struct sk_buff *to_first_decision(struct Qdisc *q, unsigned int n, F make)
	{
		for (unsigned int i = 0; i < n; i++)
			EXPECT_EQ(enqueue(q, make()), QDISC_XMIT_SUCCESS);
		advance_us(10000);
		EXPECT_NE(take(q), nullptr);
		advance_us(101000);
		return take(q);
	}
	static struct tc_fq_codel_qd_stats stats(struct Qdisc *q)
	{
		struct tc_fq_codel_stats st;
		rtnl_lock();
		fq_codel_stats_read(q, &st);
		rtnl_unlock();
		EXPECT_EQ(st.type, (u32)TCA_FQ_CODEL_XSTATS_QDISC);
		return st.qdisc_stats;
	}
	static bool class_stats(struct Qdisc *q, unsigned long cl, struct gnet_stats_queue *qs,
				struct tc_fq_codel_stats *st)
	{
		rtnl_lock();
		bool r = fq_codel_class_stats_read(q, cl, qs, st);
		rtnl_unlock();
		return r;
	}
	static u32 class_qlen(struct Qdisc *q, unsigned long cl)
	{
		struct gnet_stats_queue qs;
		struct tc_fq_codel_stats st;
		return class_stats(q, cl, &qs, &st) ? qs.qlen : ~0U;
	}

	struct fake_netdev *fd = nullptr;
	std::vector<struct sk_buff *> held;
	std::vector<u32> dropped;
};

// The parent that counts what a child reports; stands at the device's root.
unsigned int parent_notified;
void tparent_qlen_notify(struct Qdisc *, unsigned long) { parent_notified++; }
unsigned long tparent_find(struct Qdisc *, u32 classid) { return classid; }
struct Qdisc *tparent_leaf(struct Qdisc *, unsigned long) { return nullptr; }
void tparent_walk(struct Qdisc *, struct qdisc_walker *) {}
const struct Qdisc_class_ops tparent_cops = {
	.leaf = tparent_leaf, .qlen_notify = tparent_qlen_notify, .find = tparent_find, .walk = tparent_walk};
struct Qdisc_ops tparent_ops = {.cl_ops = &tparent_cops, .id = "tparent"};

} // namespace

TEST_F(fq_codel_test, defaults_and_flow_by_priority_or_hash)
{
	struct Qdisc *q = fq();
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q->limit, 10240u);
	EXPECT_TRUE(q->flags & QF_CAN_BYPASS);
	auto d = dump(q);
	EXPECT_EQ(d[TCA_FQ_CODEL_TARGET], 4999u);
	EXPECT_EQ(d[TCA_FQ_CODEL_INTERVAL], 99999u);
	EXPECT_EQ(d[TCA_FQ_CODEL_QUANTUM], 1500u);
	EXPECT_EQ(d[TCA_FQ_CODEL_FLOWS], 1024u);
	EXPECT_EQ(d[TCA_FQ_CODEL_MEMORY_LIMIT], 4194304u);
	EXPECT_EQ(d[TCA_FQ_CODEL_DROP_BATCH_SIZE], 64u);
	EXPECT_EQ(d[TCA_FQ_CODEL_ECN], 1u);
	EXPECT_EQ(d.count(TCA_FQ_CODEL_CE_THRESHOLD), 0u);

	const u32 hash = 0x40000000;
	struct {
		u32 prio;
		u32 flow;
	} cases[] = {
		{HANDLE | 5, 5},
		{HANDLE | 1024, 1024},
		{HANDLE | 0, flow_of(hash)},
		{HANDLE | 2000, flow_of(hash)},
		{0x20005, flow_of(hash)},
	};
	for (auto &c : cases) {
		ASSERT_EQ(enqueue(q, pkt(hash, 100, c.prio)), QDISC_XMIT_SUCCESS);
		EXPECT_EQ(class_qlen(q, c.flow), 1u) << std::hex << c.prio;
		rtnl_lock();
		qdisc_reset(q);
		rtnl_unlock();
	}

	// A limit of one packet still lets the transmit engine bypass the queue; none does not.
	for (u32 limit : {0u, 1u}) {
		struct Qdisc *l = fq(tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_LIMIT, limit).nest());
		ASSERT_NE(l, nullptr);
		EXPECT_EQ((l->flags & QF_CAN_BYPASS) != 0, limit == 1) << limit;
	}
}

// limit 1: the second packet drops a batch from the fattest flow (ties: lowest index).
TEST_F(fq_codel_test, over_limit_drops_from_fattest_flow_and_reports_up)
{
	struct {
		const char *name;
		u32 first_hash, second_hash;
		int code;
		u32 reported, dropped_id;
	} cases[] = {
		{"one flow: its head goes", 0x1000000, 0x1000000, QDISC_XMIT_CN, 0, 1},
		{"fattest is another, lower flow", 0x1000000, 0x80000000, QDISC_XMIT_SUCCESS, 1, 1},
		{"fattest is the arriving, lower flow", 0x80000000, 0x1000000, QDISC_XMIT_CN, 0, 2},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct Qdisc *parent = qdisc_create_dflt(netdev_get_tx_queue(fd->dev, 0), &tparent_ops, TC_H_ROOT, nullptr);
		ASSERT_NE(parent, nullptr);
		standalone.push_back(parent);
		parent->handle = HANDLE;
		fd->dev->qdisc = parent;
		struct Qdisc *q = fq(tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_LIMIT, 1).nest());
		ASSERT_NE(q, nullptr);
		q->handle = 0x20000;
		q->parent = HANDLE | 1;
		parent->q.qlen = 10;
		parent->qstats.backlog = 1000;
		dropped.clear();
		parent_notified = 0;

		ASSERT_EQ(enqueue(q, pkt(c.first_hash, 100, 0, 1)), QDISC_XMIT_SUCCESS);
		EXPECT_EQ(enqueue(q, pkt(c.second_hash, 100, 0, 2)), c.code);
		EXPECT_EQ(dropped, std::vector<u32>({c.dropped_id}));
		EXPECT_EQ(q->q.qlen, 1u);
		EXPECT_EQ(q->qstats.backlog, 100u);
		EXPECT_EQ(q->qstats.drops, 1u);
		EXPECT_EQ(stats(q).drop_overlimit, 1u);
		EXPECT_EQ(stats(q).drop_overmemory, 0u);
		EXPECT_EQ(parent->q.qlen, 10 - c.reported);
		EXPECT_EQ(parent->qstats.backlog, 1000 - 100 * c.reported);
		EXPECT_EQ(parent->qstats.drops, c.reported);
		// The child still holds a packet: the parent's class is not emptied.
		EXPECT_EQ(parent_notified, 0u);
		fd->dev->qdisc = &noop_qdisc;
		q->parent = TC_H_ROOT;
	}
}

// Over the memory limit with room in packets: the same batch drop, counted as over memory too.
TEST_F(fq_codel_test, over_memory_limit_drops_a_batch)
{
	struct sk_buff *first = pkt(0x1000000, 100, 0, 1);
	unsigned int truesize = first->truesize;
	struct Qdisc *q = fq(tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_MEMORY_LIMIT, truesize + truesize / 2).nest());
	ASSERT_NE(q, nullptr);
	ASSERT_EQ(enqueue(q, first), QDISC_XMIT_SUCCESS);
	EXPECT_EQ(enqueue(q, pkt(0x1000000, 100, 0, 2)), QDISC_XMIT_CN);
	EXPECT_EQ(dropped, std::vector<u32>({1}));
	auto s = stats(q);
	EXPECT_EQ(s.drop_overmemory, 1u);
	EXPECT_EQ(s.drop_overlimit, 1u);
	EXPECT_EQ(s.memory_usage, truesize);
}

TEST_F(fq_codel_test, options_are_checked_and_bounded)
{
	struct netlink_ext_ack ext = {};
	int err = 0;
	for (u32 flows : {0u, 65537u}) {
		EXPECT_EQ(fq(tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_FLOWS, flows).nest(), &err), nullptr);
		EXPECT_EQ(err, -EINVAL) << flows;
	}
	struct Qdisc *big = fq(tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_FLOWS, 65536).nest(), &err);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(dump(big)[TCA_FQ_CODEL_FLOWS], 65536u);
	// The flow with the highest hash is the last one.
	ASSERT_EQ(enqueue(big, pkt(0xFFFFFFFF)), QDISC_XMIT_SUCCESS);
	EXPECT_EQ(class_qlen(big, 65536), 1u);

	struct Qdisc *q = fq();
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(change(q, tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_FLOWS, 16).nest()), -EINVAL);
	EXPECT_EQ(change(q, tc_attrs(TCA_OPTIONS)
				     .u32_attr(TCA_FQ_CODEL_TARGET, 1000)
				     .u32_attr(TCA_FQ_CODEL_QUANTUM, 2000000)
				     .nest(),
			 &ext),
		  -EINVAL);
	EXPECT_STREQ(ext._msg, "Invalid quantum");
	// Refused options change nothing.
	EXPECT_EQ(dump(q)[TCA_FQ_CODEL_TARGET], 4999u);
	EXPECT_EQ(dump(q)[TCA_FQ_CODEL_FLOWS], 1024u);
	EXPECT_EQ(change(q, tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_QUANTUM, 1048577).nest()), -EINVAL);
	EXPECT_EQ(dump(q)[TCA_FQ_CODEL_QUANTUM], 1500u);
	ASSERT_EQ(change(q, tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_QUANTUM, 1048576).nest()), 0);
	EXPECT_EQ(dump(q)[TCA_FQ_CODEL_QUANTUM], 1048576u) << "the largest quantum";

	ASSERT_EQ(change(q, tc_attrs(TCA_OPTIONS)
				    .u32_attr(TCA_FQ_CODEL_QUANTUM, 100)
				    .u32_attr(TCA_FQ_CODEL_MEMORY_LIMIT, 0xFFFFFFFF)
				    .u32_attr(TCA_FQ_CODEL_TARGET, 5000)
				    .u32_attr(TCA_FQ_CODEL_DROP_BATCH_SIZE, 0)
				    .u32_attr(TCA_FQ_CODEL_CE_THRESHOLD, 2000)
				    .u8_attr(TCA_FQ_CODEL_CE_THRESHOLD_MASK, 0xFC)
				    .u8_attr(TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR, 0x20)
				    .nest()),
		  0);
	auto d = dump(q);
	EXPECT_EQ(d[TCA_FQ_CODEL_QUANTUM], 256u);
	EXPECT_EQ(d[TCA_FQ_CODEL_MEMORY_LIMIT], 0x80000000u);
	EXPECT_EQ(d[TCA_FQ_CODEL_TARGET], 4999u);
	EXPECT_EQ(d[TCA_FQ_CODEL_DROP_BATCH_SIZE], 1u);
	EXPECT_EQ(d[TCA_FQ_CODEL_CE_THRESHOLD], 1999u);
	EXPECT_EQ(d[TCA_FQ_CODEL_CE_THRESHOLD_MASK], 0xFCu);
	EXPECT_EQ(d[TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR], 0x20u);

	// A dump that does not fit leaves the message as it was.
	struct sk_buff *small = alloc_skb(40, GFP_KERNEL);
	unsigned int room = (unsigned int)skb_tailroom(small);
	skb_put(small, room - 20);
	EXPECT_EQ(q->ops->dump(q, small), -1);
	EXPECT_EQ(small->len, room - 20);
	kfree_skb(small);
}

TEST_F(fq_codel_test, lowering_the_limit_drains_and_reports)
{
	struct Qdisc *q = fq();
	ASSERT_NE(q, nullptr);
	unsigned int truesize = 0;
	for (u32 i = 0; i < 5; i++) {
		struct sk_buff *skb = pkt(0x1000000 * (i + 1));
		truesize = skb->truesize;
		ASSERT_EQ(enqueue(q, skb), QDISC_XMIT_SUCCESS);
	}
	// One waits on the requeue list after a peek: it is taken first.
	ASSERT_NE(q->ops->peek(q), nullptr);
	EXPECT_EQ(q->q.qlen, 5u);
	EXPECT_EQ(skb_queue_len(&q->gso_skb), 1u);
	ASSERT_EQ(change(q, tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_LIMIT, 2).nest()), 0);
	EXPECT_EQ(q->q.qlen, 2u);
	EXPECT_EQ(q->qstats.backlog, 200u);
	EXPECT_EQ(skb_queue_len(&q->gso_skb), 0u);
	EXPECT_EQ(stats(q).memory_usage, 2 * truesize);
}

// One Newton step per count change, in floating point: the fixed-point step must follow it.
static double newton_ref(double x, u32 count) { return x * (3.0 - count * x * x) / 2.0; }

TEST_F(fq_codel_test, newton_step_tracks_inverse_square_root)
{
	struct codel_vars v = {};
	v.rec_inv_sqrt = 0xFFFF;
	double ref = 0xFFFF / 65536.0;
	for (u32 count = 2; count <= 200; count++) {
		v.count = count;
		codel_newton_step(&v);
		ref = newton_ref(ref, count);
		EXPECT_NEAR(v.rec_inv_sqrt / 65536.0, ref, 5e-5) << count;
		// Converged: near 1/sqrt(count) from some ten drops on.
		if (count >= 10)
			EXPECT_NEAR(v.rec_inv_sqrt / 65536.0, 1.0 / std::sqrt((double)count), 0.01 / std::sqrt((double)count));
	}
	EXPECT_EQ(codel_control_law(1000, 97656, 0xFFFF), 1000u + 97654u);
	EXPECT_TRUE(codel_time_after(5, 0xFFFFFFF0u));
	EXPECT_EQ(us_to_codel(5000), 4882u);
	EXPECT_EQ(codel_to_us(4882), 4999u);
}

// Above target for an interval, with more than an MTU queued: drops start, then come
// interval / sqrt(count) apart.
TEST_F(fq_codel_test, standing_queue_starts_dropping_on_schedule)
{
	struct Qdisc *q = fq();
	ASSERT_NE(q, nullptr);
	const u32 hash = 0x1000000, flow = flow_of(hash);
	u32 id = 0;
	struct sk_buff *skb = to_first_decision(q, 60, [&] { return pkt(hash, 1000, 0, ++id); });
	ASSERT_NE(skb, nullptr);
	// Not ECN-capable: the judged head was dropped and the next one returned.
	EXPECT_EQ(skb->mark, 3u);
	EXPECT_EQ(q->qstats.drops, 1u);

	struct gnet_stats_queue qs;
	struct tc_fq_codel_stats st;
	ASSERT_TRUE(class_stats(q, flow, &qs, &st));
	EXPECT_EQ(st.class_stats.dropping, 1u);
	EXPECT_EQ(st.class_stats.count, 1u);
	EXPECT_EQ(qs.qlen, 57u);
	EXPECT_EQ(qs.backlog, 57000u);
	// The first drop is an interval away.
	EXPECT_NEAR(st.class_stats.drop_next, 100000, 100);

	u32 drops = 1;
	double ref = 0xFFFF / 65536.0;
	for (u32 count = 2; count <= 5; count++) {
		s32 wait = st.class_stats.drop_next;
		advance_us((u64)wait - 200);
		ASSERT_NE(take(q), nullptr);
		EXPECT_EQ(q->qstats.drops, drops) << "too early, count " << count;
		advance_us(400);
		ASSERT_NE(take(q), nullptr);
		EXPECT_EQ(q->qstats.drops, ++drops) << count;
		ASSERT_TRUE(class_stats(q, flow, &qs, &st));
		EXPECT_EQ(st.class_stats.count, count);
		// From the scheduled time, the next is interval/sqrt(count) on (as the Newton
		// steps estimate it); 200 us have passed.
		ref = newton_ref(ref, count);
		double want = 100000.0 * ref - 200;
		EXPECT_NEAR(st.class_stats.drop_next, want, want * 0.02) << count;
	}
	// A dequeue reports the drops up and the instance's counts stay in step.
	EXPECT_EQ(q->qstats.backlog, q->q.qlen * 1000u);
}

// CoDel leaves a queue of one MTU or less alone however long it stands: three packets of
// len bytes, judged with two of them (then one) still queued behind the head.
TEST_F(fq_codel_test, a_backlog_of_one_mtu_or_less_is_never_dropped_from)
{
	const u32 mtu = fd->dev->mtu + fd->dev->link_header_len;
	struct {
		u32 len;
		u32 drops;
	} cases[] = {
		{mtu, 0},     // one MTU left behind the judged packet: kept
		{mtu + 1, 1}, // one byte more: the standing queue is dropped from
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.len);
		struct Qdisc *q = fq();
		ASSERT_NE(q, nullptr);
		u32 id = 0;
		struct sk_buff *skb = to_first_decision(q, 3, [&] { return pkt(0x1000000, c.len, 0, ++id); });
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(q->qstats.drops, c.drops);
		EXPECT_EQ(skb->mark, 2u + c.drops) << "the packet handed out";
	}
}

TEST_F(fq_codel_test, ecn_capable_packets_are_marked_instead)
{
	struct {
		const char *name;
		u8 tos;
		unsigned int vlans;
		bool v6;
		u32 ecn_mark, drops;
		u8 tos_after;
	} cases[] = {
		{"IPv4 ECT(0)", 0x02, 0, false, 1, 0, 0x03},
		{"IPv4 ECT(1) behind two tags", 0x01, 2, false, 1, 0, 0x03},
		{"IPv4 CE already", 0x03, 0, false, 1, 0, 0x03},
		{"IPv4 not ECT", 0x00, 0, false, 0, 1, 0x00},
		{"IPv4 ECT(0) behind nine tags", 0x02, 9, false, 0, 1, 0x02},
		{"IPv6 ECT(0)", 0x02, 0, true, 1, 0, 0x03},
		{"IPv6 not ECT", 0x00, 0, true, 0, 1, 0x00},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct Qdisc *q = fq();
		ASSERT_NE(q, nullptr);
		struct sk_buff *skb = to_first_decision(q, 20, [&] { return ip_pkt(0x1000000, c.tos, c.vlans, c.v6); });
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(stats(q).ecn_mark, c.ecn_mark);
		EXPECT_EQ(q->qstats.drops, c.drops);
		const u8 *h = skb->data + 14 + 4 * c.vlans;
		if (c.vlans > 8)
			continue;
		if (c.v6) {
			EXPECT_EQ((u8)(((h[0] & 0xF) << 4) | (h[1] >> 4)), c.tos_after);
			EXPECT_EQ(csum_fold(skb->csum), csum_fold(__csum_partial(skb->data, (int)skb->len, 0)));
		} else {
			EXPECT_EQ(h[1], c.tos_after);
			EXPECT_EQ(ip_fast_csum(h, 5), 0);
		}
	}
}

TEST_F(fq_codel_test, ce_threshold_marks_matching_ds_fields_only)
{
	struct Qdisc *q = fq(tc_attrs(TCA_OPTIONS)
				     .u32_attr(TCA_FQ_CODEL_CE_THRESHOLD, 1000)
				     .u8_attr(TCA_FQ_CODEL_CE_THRESHOLD_MASK, 0xFC)
				     .u8_attr(TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR, 0x20)
				     .nest());
	ASSERT_NE(q, nullptr);
	// DS 0x20 matches; 0x28 and 0x00 do not; all ECT(0).
	const u8 tos[] = {0x22, 0x2A, 0x02, 0x22};
	for (u8 t : tos)
		ASSERT_EQ(enqueue(q, ip_pkt(0x1000000, t, 0, false, 100)), QDISC_XMIT_SUCCESS);
	struct sk_buff *early = take(q);
	ASSERT_NE(early, nullptr);
	EXPECT_EQ(early->data[15], 0x22) << "below the threshold nothing is marked";
	advance_us(2000);
	const u8 want[] = {0x2A, 0x02, 0x23};
	for (u8 w : want) {
		struct sk_buff *skb = take(q);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->data[15], w);
		EXPECT_EQ(ip_fast_csum(skb->data + 14, 5), 0);
	}
	EXPECT_EQ(stats(q).ce_mark, 1u);
	EXPECT_EQ(q->qstats.drops, 0u);
}

TEST_F(fq_codel_test, new_flows_go_before_old_ones)
{
	struct Qdisc *q = fq(tc_attrs(TCA_OPTIONS).u32_attr(TCA_FQ_CODEL_QUANTUM, 256).nest());
	ASSERT_NE(q, nullptr);
	for (u32 id = 1; id <= 6; id++)
		ASSERT_EQ(enqueue(q, pkt(0x1000000, 100, 0, id)), QDISC_XMIT_SUCCESS);
	std::vector<u32> order;
	for (int i = 0; i < 3; i++)
		order.push_back(take(q)->mark);
	// The bulk flow used its quantum; the sparse one arrives new and goes next.
	ASSERT_EQ(enqueue(q, pkt(0x80000000, 100, 0, 100)), QDISC_XMIT_SUCCESS);
	while (struct sk_buff *skb = take(q))
		order.push_back(skb->mark);
	EXPECT_EQ(order, std::vector<u32>({1, 2, 3, 100, 4, 5, 6}));
	auto s = stats(q);
	EXPECT_EQ(s.new_flow_count, 2u);
	EXPECT_EQ(s.new_flows_len + s.old_flows_len, 0u);
	EXPECT_EQ(q->bstats.packets, 7u);
	EXPECT_EQ(q->q.qlen, 0u);
	EXPECT_EQ(q->qstats.backlog, 0u);
	EXPECT_EQ(s.memory_usage, 0u);
}

TEST_F(fq_codel_test, class_statistics_only_for_flows)
{
	struct Qdisc *q = fq();
	ASSERT_NE(q, nullptr);
	ASSERT_EQ(enqueue(q, pkt(0, 100, HANDLE | 7)), QDISC_XMIT_SUCCESS);
	ASSERT_EQ(enqueue(q, pkt(0, 300, HANDLE | 7)), QDISC_XMIT_SUCCESS);
	for (unsigned long cl : {0ul, 1025ul}) {
		struct gnet_stats_queue qs;
		memset(&qs, 0xAA, sizeof(qs));
		struct tc_fq_codel_stats st = {};
		EXPECT_FALSE(class_stats(q, cl, &qs, &st)) << cl;
		EXPECT_EQ(qs.qlen, 0u);
		EXPECT_EQ(qs.backlog, 0u);
		EXPECT_EQ(st.type, 0u);
	}
	struct gnet_stats_queue qs;
	struct tc_fq_codel_stats st;
	ASSERT_TRUE(class_stats(q, 7, &qs, &st));
	EXPECT_EQ(st.type, (u32)TCA_FQ_CODEL_XSTATS_CLASS);
	EXPECT_EQ(qs.qlen, 2u);
	EXPECT_EQ(qs.backlog, 400u);
	EXPECT_EQ(st.class_stats.deficit, 1500);
	EXPECT_EQ(st.class_stats.dropping, 0u);

	// The walk sees active flows only; the class ops give the filter block for class 0.
	struct walk_seen : qdisc_walker {
		std::vector<unsigned long> seen;
	} w = {};
	w.fn = [](struct Qdisc *, unsigned long cl, struct qdisc_walker *arg) {
		static_cast<walk_seen *>(arg)->seen.push_back(cl);
		return 0;
	};
	q->ops->cl_ops->walk(q, &w);
	EXPECT_EQ(w.seen, std::vector<unsigned long>({7}));
	EXPECT_EQ(w.count, 1024);
	EXPECT_NE(q->ops->cl_ops->tcf_block(q, 0, nullptr), nullptr);
	EXPECT_EQ(q->ops->cl_ops->tcf_block(q, 7, nullptr), nullptr);
}
