// Filter blocks, chains and filters over a test classifier kind: shared
// blocks by index, chains held only by actions, the destroy table, chain
// 0's head pushed to binders, the iterators, the kind registry; then the
// classification walk as a table, and filter extensions.
#include <cstdarg>
#include <string>
#include <vector>

#include "ktest.h"
#include "tc_requests.h"
#include "tc_test_kinds.h"
#include <net/act_api.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/kmod.h>
#include <zelvo/sprintf.h>

namespace {
// SetUp empties this list, so a test sees just the names asked for during its own run, in call
// order.
std::vector<std::string> module_requests;
// A kind that only exists once its module was asked for.
struct tcf_proto_ops tlater_ops = {.kind = "tlater", .classify = tmark_classify};
} // namespace

// Stands in for the module loader in this program: it formats the name, notes it, and for
// cls_tlater registers the kind on the spot. The result is 256 either way, so a caller learns
// whether the kind arrived by searching the registry again.
int __request_module(bool, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	module_requests.push_back(name);
	if (!strcmp(name, "cls_tlater"))
		register_tcf_proto_ops(&tlater_ops);
	return 256;
}

namespace {

constexpr u16 ALL = 0x0300; // 0x0003 in network order on this host
constexpr u16 IPV4_BE = 0x0008;

// Fixture with one fake device and a list of block bindings. bind() and unbind() keep the list in
// step with what is bound, and TearDown releases the rest. add_filter() leaves no reference with
// the test, so the pointer it returns stays valid only while the chain or another holder keeps the
// filter.
class tc_filter : public sched_test {
protected:
	void SetUp() override
	{
		tc_boot();
		// The registration outlasts a test, and registering tmark twice gives -EEXIST, as
		// kind_registry checks, so this part runs for the first test of the process and not again.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(tc_filter_init(), 0);
			ASSERT_EQ(register_tcf_proto_ops(&tmark_ops), 0);
		}
		sched_test::SetUp();
		module_requests.clear();
		fd = add("tf0");
	}
	void TearDown() override
	{
		// Blocks are put before the base class takes down its part, since each put still names the
		// qdisc it was bound to.
		for (auto &b : bound)
			tcf_block_put_ext(b.block, b.q, &b.ei);
		sched_test::TearDown();
	}
	// Binds q to the block with this index. Binders naming the same non-zero index share one
	// block, while the tests pass 0 for a block of q's own. The callback writes each new head of
	// chain 0 to *slot, and that head is what the classification tests hand to tcf_classify.
	struct tcf_block *bind(struct Qdisc *q, u32 index, struct tcf_proto **slot)
	{
		binding b = {};
		b.q = q;
		b.ei.block_index = index;
		b.ei.chain_head_change = [](struct tcf_proto *head, void *priv) { *(struct tcf_proto **)priv = head; };
		b.ei.chain_head_change_priv = slot;
		EXPECT_EQ(tcf_block_get_ext(&b.block, q, &b.ei, nullptr), 0);
		bound.push_back(b);
		return b.block;
	}
	void unbind(struct tcf_block *block, struct Qdisc *q)
	{
		for (auto it = bound.begin(); it != bound.end(); ++it)
			if (it->block == block && it->q == q) {
				tcf_block_put_ext(it->block, it->q, &it->ei);
				// Without the erase, TearDown would put the same binding a second time. The
				// iterator is invalid after it, so the loop must end here.
				bound.erase(it);
				return;
			}
		ADD_FAILURE() << "not bound";
	}
	// A filter of the test kind linked on the chain (held by the chain only), or an error pointer.
	static struct tcf_proto *add_filter(struct tcf_block *block, u32 chain_index, u32 prio, u16 proto = ALL)
	{
		// Creates the chain if it is missing and takes a reference on it. The new filter keeps
		// that reference; if the filter cannot be made, nobody owns it and it is put back below.
		struct tcf_chain *chain = tcf_chain_get(block, chain_index, true);
		// The priority sits in the upper 16 bits, so 3 is passed as 0x30000. The insert below
		// needs the same value, because it looks for a like filter by priority and protocol.
		struct tcf_proto *tp = tcf_proto_create("tmark", proto, prio << 16, chain, false, nullptr);
		if (IS_ERR(tp)) {
			tcf_chain_put(chain);
			return tp;
		}
		struct tcf_proto *got = tcf_chain_tp_insert_unique(chain, tp, proto, prio << 16, false);
		// Once linked, the chain holds its own reference, so the caller's one is dropped. An error
		// pointer is no filter and must not be put.
		if (!IS_ERR(got))
			tcf_proto_put(got, false, nullptr);
		return got;
	}
	static void remove(struct tcf_proto *tp)
	{
		// Only a filter without elements is unlinked by tcf_chain_tp_delete_empty, so they are
		// cleared first. Afterwards tp may be freed, unless somebody besides the chain holds a
		// reference.
		tmark_of(tp)->elems->clear();
		tcf_chain_tp_delete_empty(tp->chain, tp, false, nullptr);
	}
	struct binding {
		struct tcf_block *block;
		struct Qdisc *q;
		struct tcf_block_ext_info ei;
	};
	std::vector<binding> bound;
	struct fake_netdev *fd;
};

TEST_F(tc_filter, shared_block_lives_until_the_last_binder_goes)
{
	struct Qdisc *q1 = instance(fd, &tfifo_ops), *q2 = instance(fd, &tfifo_ops);
	struct tcf_proto *s1 = nullptr, *s2 = nullptr;
	struct tcf_block *b1 = bind(q1, 5, &s1);
	struct tcf_block *b2 = bind(q2, 5, &s2);
	EXPECT_EQ(b1, b2);
	EXPECT_EQ(b1->q, nullptr);
	EXPECT_EQ(tcf_block_lookup(&init_net, 5), b1);
	// A filter added once reaches both binders.
	struct tcf_proto *tp = add_filter(b1, 0, 1);
	ASSERT_FALSE(IS_ERR(tp));
	EXPECT_EQ(s1, tp);
	EXPECT_EQ(s2, tp);
	unbind(b1, q1);
	EXPECT_EQ(tcf_block_lookup(&init_net, 5), b2);
	EXPECT_EQ(s2, tp);
	unbind(b2, q2);
	EXPECT_EQ(tcf_block_lookup(&init_net, 5), nullptr);
	rcu_test_end_grace_period();
	// The index is free again.
	struct tcf_block *b3 = bind(q1, 5, &s1);
	EXPECT_EQ(tcf_block_lookup(&init_net, 5), b3);
}

TEST_F(tc_filter, chain_held_by_actions_is_invisible_until_a_filter_comes)
{
	struct tc_socket listener;
	listener.open();
	ASSERT_EQ(nl_setopt(listener.s, NLSO_JOIN_GROUP, RTNLGRP_TC), 0);
	struct tcf_proto *slot = nullptr;
	struct tcf_block *block = bind(instance(fd, &tfifo_ops), 0, &slot);

	struct tcf_chain *chain = tcf_chain_get_by_act(block, 7);
	ASSERT_TRUE(chain);
	rtnl_lock();
	// An action's reference alone does not bring the chain into the walk, nor does it cause a
	// notification, as the receive below shows.
	EXPECT_EQ(tcf_get_next_chain(block, nullptr), nullptr);
	rtnl_unlock();
	EXPECT_LE(nl_recv(listener.s).ret, 0);

	struct tcf_proto *tp = add_filter(block, 7, 1);
	ASSERT_FALSE(IS_ERR(tp));
	nl_received r = nl_recv(listener.s);
	ASSERT_GT(r.ret, 0);
	auto msgs = nl_split(r.data);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_type, RTM_NEWCHAIN);
	EXPECT_EQ(u32_at(tc_msg_attr(msgs[0], TCA_CHAIN)), 7u);
	rtnl_lock();
	struct tcf_chain *it = tcf_get_next_chain(block, nullptr);
	EXPECT_EQ(it, chain);
	// Handing the chain back gives up the reference the walk took on it, so a walk run to its end
	// leaves none behind. A leftover one would hold back the RTM_DELCHAIN expected further down.
	EXPECT_EQ(tcf_get_next_chain(block, it), nullptr);
	rtnl_unlock();
	// The filter goes: the chain is an action's alone again, and says so.
	remove(tp);
	r = nl_recv(listener.s);
	ASSERT_GT(r.ret, 0);
	EXPECT_EQ(nl_hdr(nl_split(r.data)[0]).nlmsg_type, RTM_DELCHAIN);
	tcf_chain_put_by_act(chain);
	listener.close();
}

TEST_F(tc_filter, like_filter_being_destroyed_blocks_insertion)
{
	struct tcf_proto *slot = nullptr;
	struct tcf_block *block = bind(instance(fd, &tfifo_ops), 0, &slot);
	struct tcf_proto *old = add_filter(block, 0, 3);
	ASSERT_FALSE(IS_ERR(old));
	refcount_inc(&old->refcnt); // a request still using it
	remove(old);
	EXPECT_EQ(slot, nullptr);
	// The old filter has left the chain, but the extra reference keeps it from being destroyed.
	// Until that ends, a filter with the same chain, priority and protocol gets -EAGAIN, which
	// asks the requester to try again.
	EXPECT_EQ(PTR_ERR(add_filter(block, 0, 3)), -EAGAIN);
	// Another priority or protocol is not alike.
	EXPECT_FALSE(IS_ERR(add_filter(block, 0, 4)));
	EXPECT_FALSE(IS_ERR(add_filter(block, 0, 5, IPV4_BE)));
	tcf_proto_put(old, false, nullptr);
	EXPECT_FALSE(IS_ERR(add_filter(block, 0, 3)));
}

TEST_F(tc_filter, chain0_head_follows_to_every_binder)
{
	struct Qdisc *q1 = instance(fd, &tfifo_ops), *q2 = instance(fd, &tfifo_ops);
	struct tcf_proto *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
	struct tcf_block *block = bind(q1, 9, &s1);
	bind(q2, 9, &s2);
	struct tcf_proto *tp2 = add_filter(block, 0, 2);
	struct tcf_proto *tp1 = add_filter(block, 0, 1);
	EXPECT_EQ(s1, tp1);
	EXPECT_EQ(s2, tp1);
	// A binder coming later gets the current head at once.
	bind(instance(fd, &tfifo_ops), 9, &s3);
	EXPECT_EQ(s3, tp1);
	remove(tp1);
	EXPECT_EQ(s1, tp2);
	EXPECT_EQ(s2, tp2);
	EXPECT_EQ(s3, tp2);
	remove(tp2);
	EXPECT_EQ(s1, nullptr);
	EXPECT_EQ(s2, nullptr);
}

TEST_F(tc_filter, next_proto_after_a_deleted_filter)
{
	struct tcf_proto *slot = nullptr;
	struct tcf_block *block = bind(instance(fd, &tfifo_ops), 0, &slot);
	struct tcf_proto *tp1 = add_filter(block, 0, 1);
	struct tcf_proto *tp2 = add_filter(block, 0, 2);
	struct tcf_proto *tp3 = add_filter(block, 0, 3);
	struct tcf_chain *chain = tp1->chain;
	rtnl_lock();
	struct tcf_proto *it = tcf_get_next_proto(chain, nullptr);
	EXPECT_EQ(it, tp1);
	it = tcf_get_next_proto(chain, it);
	EXPECT_EQ(it, tp2);
	remove(tp2);
	EXPECT_TRUE(tp2->deleting);
	// The walk's reference keeps tp2 readable, but it is no longer in the list. The search
	// therefore has to carry on with the first filter after priority 2.
	it = tcf_get_next_proto(chain, it);
	EXPECT_EQ(it, tp3);
	EXPECT_EQ(tcf_get_next_proto(chain, it), nullptr);
	rtnl_unlock();
}

TEST_F(tc_filter, kind_registry)
{
	EXPECT_EQ(register_tcf_proto_ops(&tmark_ops), -EEXIST);
	struct tcf_proto_ops stranger = {.kind = "tstranger"};
	KlogCapture log;
	EXPECT_EQ(unregister_tcf_proto_ops(&stranger), -ENOENT);
	EXPECT_TRUE(log.contains("unregister tc filter kind(tstranger) failed -2")) << log.joined();
	struct netlink_ext_ack ext = {};
	// The module hook notes this name but registers nothing for it, so the kind is still missing
	// after the request and the result is -ENOENT, not -EAGAIN.
	const struct tcf_proto_ops *ops = tcf_proto_lookup_ops("tnone", false, &ext);
	EXPECT_EQ(PTR_ERR(ops), -ENOENT);
	EXPECT_STREQ(ext._msg, "TC classifier not found");
}

TEST_F(tc_filter, block_without_a_slot_warns_and_still_takes_filters)
{
	struct Qdisc *q = instance(fd, &tfifo_ops);
	struct tcf_block *block = nullptr;
	KlogCapture log;
	ASSERT_EQ(tcf_block_get(&block, nullptr, q, nullptr), 0);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	struct tcf_proto *tp = add_filter(block, 0, 1);
	EXPECT_FALSE(IS_ERR(tp));
	// This binding was not made through bind(), so TearDown does not know of it.
	tcf_block_put(block);
}

TEST_F(tc_filter, flushing_chain_refuses_inserts)
{
	struct tcf_proto *slot = nullptr;
	struct tcf_block *block = bind(instance(fd, &tfifo_ops), 0, &slot);
	ASSERT_FALSE(IS_ERR(add_filter(block, 2, 1)));
	// This reference keeps the chain alive once the flush has removed its one filter. The later
	// add_filter() then meets the same chain, still marked as flushing, instead of creating a
	// fresh one that would take the filter.
	struct tcf_chain *chain = tcf_chain_get(block, 2, false);
	ASSERT_TRUE(chain);
	tcf_chain_flush(chain, false);
	EXPECT_EQ(chain->filter_chain, nullptr);
	EXPECT_TRUE(chain->flushing);
	EXPECT_EQ(PTR_ERR(add_filter(block, 2, 1)), -EAGAIN);
	tcf_chain_put(chain);
}

TEST_F(tc_filter, kind_loaded_meanwhile_asks_for_a_replay)
{
	struct netlink_ext_ack ext = {};
	// The kind is registered by the time this returns, yet the answer is -EAGAIN: a load can
	// involve giving up RTNL, so whatever the caller looked up earlier has to be looked up again.
	EXPECT_EQ(PTR_ERR(tcf_proto_lookup_ops("tlater", false, &ext)), -EAGAIN);
	EXPECT_EQ(module_requests, std::vector<std::string>{"cls_tlater"});
	const struct tcf_proto_ops *ops = tcf_proto_lookup_ops("tlater", false, &ext);
	ASSERT_FALSE(IS_ERR(ops));
	EXPECT_STREQ(ops->kind, "tlater");
	EXPECT_EQ(unregister_tcf_proto_ops(&tlater_ops), 0);
}

/* Classification. */

struct classify_case {
	const char *what;
	// Filters in priority order: mark matched, code, protocol.
	std::vector<std::tuple<u32, int, u16>> filters;
	u32 mark;
	bool vlan;
	bool compat;
	int code;
	unsigned int calls; // of the first filter
};

// A code below zero sends the walk to the next filter; zero or above ends it, apart from codes
// that redirect it. TC_ACT_RECLASSIFY starts over: the first run plus 16 restarts make 17 calls,
// then the packet is shot. In compat mode that code is returned after one call. A tagged packet
// counts as protocol 0x0081, so a filter for 0x0008 is passed over with 0 calls, while one for all
// protocols runs.
const classify_case classify_cases[] = {
	{"empty list", {}, 1, false, false, TC_ACT_UNSPEC, 0},
	{"all protocols, match", {{1, TC_ACT_OK, ALL}}, 1, false, false, TC_ACT_OK, 1},
	{"all protocols, tagged packet", {{1, TC_ACT_SHOT, ALL}}, 1, true, false, TC_ACT_SHOT, 1},
	{"IPv4 filter, IPv4 packet", {{1, TC_ACT_OK, IPV4_BE}}, 1, false, false, TC_ACT_OK, 1},
	{"IPv4 filter, tagged packet skipped", {{1, TC_ACT_OK, IPV4_BE}}, 1, true, false, TC_ACT_UNSPEC, 0},
	{"no match, next decides", {{2, TC_ACT_OK, ALL}, {1, TC_ACT_STOLEN, ALL}}, 1, false, false, TC_ACT_STOLEN, 1},
	{"other negative code goes on", {{1, -5, ALL}, {1, TC_ACT_QUEUED, ALL}}, 1, false, false, TC_ACT_QUEUED, 1},
	{"reclassify forever", {{1, TC_ACT_RECLASSIFY, ALL}}, 1, false, false, TC_ACT_SHOT, 17},
	{"reclassify in compat mode", {{1, TC_ACT_RECLASSIFY, ALL}}, 1, false, true, TC_ACT_RECLASSIFY, 1},
};

TEST_F(tc_filter, classify_walk)
{
	for (const classify_case &c : classify_cases) {
		SCOPED_TRACE(c.what);
		struct tcf_proto *slot = nullptr;
		struct tcf_block *block = bind(instance(fd, &tfifo_ops), 0, &slot);
		std::vector<struct tcf_proto *> tps;
		u32 prio = 1;
		for (auto &[mark, code, proto] : c.filters) {
			struct tcf_proto *tp = add_filter(block, 0, prio++, proto);
			ASSERT_FALSE(IS_ERR(tp));
			tmark_add(tp, mark, code, 0x10002);
			tps.push_back(tp);
		}
		struct sk_buff *skb = fake_skb(fd, c.mark);
		skb->protocol = IPV4_BE;
		if (c.vlan) {
			skb->vlan_proto = 0x0081;
			skb->vlan_tci = 5;
		}
		struct tcf_result res = {};
		KlogCapture log;
		EXPECT_EQ(tcf_classify(skb, block, slot, &res, c.compat), c.code);
		if (!tps.empty())
			EXPECT_EQ(tmark_of(tps[0])->calls, c.calls);
		// Protocol 03 is ALL turned back to host order, 0x0003, and printed with two digits. The
		// leading 0 is the index of the unshared block.
		bool looped = log.contains("0: reclassify loop, rule prio 1, protocol 03");
		EXPECT_EQ(looped, c.calls == 17) << log.joined();
		if (c.code == TC_ACT_OK)
			EXPECT_EQ(res.classid, 0x10002u);
		kfree_skb(skb);
		for (auto *tp : tps)
			remove(tp);
	}
}

TEST_F(tc_filter, goto_chain)
{
	struct tcf_proto *slot = nullptr;
	struct tcf_block *block = bind(instance(fd, &tfifo_ops), 0, &slot);
	struct tcf_proto *tp = add_filter(block, 0, 1);
	// These elements name a chain to go on with instead of a verdict. The action references bring
	// chains 4 and 6 into being before either has a filter, and only chain 4 gets one.
	tmark_add(tp, 1, 0, 0, tcf_chain_get_by_act(block, 4));
	tmark_add(tp, 2, 0, 0, tcf_chain_get_by_act(block, 6));
	struct tcf_proto *in4 = add_filter(block, 4, 1);
	tmark_add(in4, 1, TC_ACT_OK, 0x10004);
	struct tcf_result res = {};
	struct sk_buff *skb = fake_skb(fd, 1);
	EXPECT_EQ(tcf_classify(skb, block, slot, &res, false), TC_ACT_OK);
	EXPECT_EQ(res.classid, 0x10004u);
	// Chain 6 has no filters.
	skb->mark = 2;
	EXPECT_EQ(tcf_classify(skb, block, slot, &res, false), TC_ACT_UNSPEC);
	kfree_skb(skb);
}

/* Extensions. */

int fake_action_dump(struct sk_buff *, struct tc_action *, int, int) { return 0; }
const struct tc_action_ops fake_action_ops = {.kind = "tfake", .id = 1, .dump = fake_action_dump};

TEST_F(tc_filter, extensions)
{
	struct tcf_exts exts;
	ASSERT_EQ(tcf_exts_init(&exts, &init_net, 0, 0), 0);
	struct tc_action acts[TCA_ACT_MAX_PRIO];
	for (int i = 0; i < TCA_ACT_MAX_PRIO; i++) {
		acts[i] = {&fake_action_ops, 0};
		exts.actions[i] = &acts[i];
	}
	exts.nr_actions = TCA_ACT_MAX_PRIO;
	// The array is exactly 32 slots: a 33rd read would be caught.
	EXPECT_EQ(tcf_exts_num_actions(&exts), TCA_ACT_MAX_PRIO);
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	// exts.action is still 0, so there is no attribute type to write under, and the dump adds
	// nothing in spite of the 32 actions.
	EXPECT_EQ(tcf_exts_dump(skb, &exts), 0);
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
	// The actions live on the stack and must not be released like allocated ones, so the slots are
	// emptied before the validate and destroy calls can see them.
	memset(exts.actions, 0, TCA_ACT_MAX_PRIO * sizeof(exts.actions[0]));
	exts.nr_actions = 0;

	// Actions of a kind that is not there.
	exts.action = 1;
	// From the inside out: the kind name with its terminating null, 6 bytes; the slot of the first
	// action; and the attribute of type 1, matching exts.action. tb points into this string, so it
	// has to outlive the call.
	std::string list = nl_attr(1, nl_attr(1, nl_attr(TCA_ACT_KIND, std::string("tnone", 6))));
	struct nlattr *tb[2] = {nullptr, (struct nlattr *)list.data()};
	struct netlink_ext_ack ext = {};
	rtnl_lock();
	EXPECT_EQ(tcf_exts_validate(&init_net, nullptr, tb, nullptr, &exts, 0, &ext), -ENOENT);
	rtnl_unlock();
	EXPECT_STREQ(ext._msg, "Failed to load TC action module");
	EXPECT_EQ(module_requests.back(), "act_tnone");
	EXPECT_EQ(exts.nr_actions, 0);
	tcf_exts_destroy(&exts);
	EXPECT_EQ(exts.actions, nullptr);
}

} // namespace
