// Offload callbacks of filter blocks: a fake driver whose block binding
// proposes scripted callbacks, the in-hardware counts the callback runs
// keep, binding refusals, flow action entries from actions, and qevents.
#include <string>
#include <vector>

#include "ktest.h"
#include "tc_requests.h"
#include "tc_test_actions.h"
#include "tc_test_kinds.h"
#include <net/pkt_cls.h>
#include <zelvo/err.h>

namespace {

constexpr u16 ALL = 0x0300; // 0x0003 in network order on this host
// drv_cb ignores the type it is given, so the number only has to differ from the types handled
// elsewhere.
const auto TEST_SETUP = (enum tc_setup_type)99;

// The driver: each bind proposes one callback per answer (the code it returns to every call).
struct test_cb {
	int answer;
	unsigned int calls;
};
// A callback knows its entry by position, not by address, so a test fills this before it binds and
// must not shrink it while a block is bound.
std::vector<test_cb> drv_cbs;
LIST_HEAD(drv_block_list);

int drv_cb(enum tc_setup_type, void *, void *priv)
{
	auto *c = &drv_cbs[(size_t)priv];
	c->calls++;
	return c->answer;
}

// The driver's side of binding. On bind it proposes one callback for each entry of drv_cbs; on any
// other block command it finds the same callbacks again and hands them back through bo.
int drv_setup_tc(struct net_device *, int type, void *type_data)
{
	if (type != TC_SETUP_BLOCK)
		return -EOPNOTSUPP;
	auto *bo = (struct flow_block_offload *)type_data;
	for (size_t i = 0; i < drv_cbs.size(); i++) {
		if (bo->command == FLOW_BLOCK_BIND) {
			// The position i is both the identity and the private data. The identity lets the
			// unbind branch look this callback up again, and the private data leads drv_cb to its
			// entry; for entry 0 it is a null pointer, which is valid here.
			struct flow_block_cb *cb = flow_block_cb_alloc(drv_cb, (void *)i, (void *)i, nullptr);
			EXPECT_FALSE(IS_ERR(cb));
			flow_block_cb_add(cb, bo);
			list_add_tail(&cb->driver_list, &drv_block_list);
		} else {
			struct flow_block_cb *cb = flow_block_cb_lookup(bo->block, drv_cb, (void *)i);
			if (cb) {
				flow_block_cb_remove(cb, bo);
				list_del(&cb->driver_list);
			}
		}
	}
	// Tells the core that these callbacks may run without RTNL held.
	bo->unlocked_driver_cb = true;
	return 0;
}

struct net_device_ops drv_ops;

class tc_offload : public sched_test {
protected:
	void SetUp() override
	{
		tc_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(tc_filter_init(), 0);
			ASSERT_EQ(register_tcf_proto_ops(&tmark_ops), 0);
			ASSERT_TRUE(tverd_kinds_register());
		}
		sched_test::SetUp();
		// Emptied here and not in TearDown, because the puts there still run drv_setup_tc, which
		// goes through these entries to unbind.
		drv_cbs.clear();
		INIT_LIST_HEAD(&drv_block_list);
	}
	void TearDown() override
	{
		for (auto it = bound.rbegin(); it != bound.rend(); ++it)
			tcf_block_put_ext(it->block, it->q, &it->ei);
		sched_test::TearDown();
	}
	// A device whose driver takes blocks (offload feature on unless told), or a plain one.
	struct fake_netdev *device(const char *name, bool driver, bool offload_on = true)
	{
		struct fake_netdev *fd = add(name);
		if (driver) {
			// The device keeps pointing at drv_ops, so it has static storage. Starting from a copy
			// leaves the device's other operations working.
			drv_ops = *fd->dev->device_ops;
			drv_ops.ndo_setup_tc = drv_setup_tc;
			fd->dev->device_ops = &drv_ops;
			if (offload_on)
				fd->dev->features |= NETDEV_FEAT(HW_TC_OFFLOAD);
		}
		return fd;
	}
	// Unlike an expectation of success, this returns the error, so tests can check refusals. Just
	// the successful bindings are recorded, as a refused one has nothing to put.
	int bind(struct fake_netdev *fd, u32 index, struct tcf_block **out, struct netlink_ext_ack *extack = nullptr)
	{
		binding b = {};
		b.q = instance(fd, &tfifo_ops);
		b.ei.block_index = index;
		b.ei.chain_head_change = [](struct tcf_proto *, void *) {};
		int err = tcf_block_get_ext(&b.block, b.q, &b.ei, extack);
		if (!err) {
			bound.push_back(b);
			*out = b.block;
		}
		return err;
	}
	static struct tcf_proto *filter(struct tcf_block *block)
	{
		struct tcf_chain *chain = tcf_chain_get(block, 0, true);
		struct tcf_proto *tp = tcf_proto_create("tmark", ALL, 1 << 16, chain, false, nullptr);
		EXPECT_FALSE(IS_ERR(tp));
		struct tcf_proto *got = tcf_chain_tp_insert_unique(chain, tp, ALL, 1 << 16, false);
		tcf_proto_put(got, false, nullptr);
		return got;
	}
	struct binding {
		struct tcf_block *block;
		struct Qdisc *q;
		struct tcf_block_ext_info ei;
	};
	std::vector<binding> bound;
};

TEST_F(tc_offload, counts_follow_the_callbacks_that_accept)
{
	drv_cbs = {{0, 0}, {0, 0}, {-EIO, 0}};
	struct tcf_block *block;
	ASSERT_EQ(bind(device("to0", true), 0, &block), 0);
	struct tcf_proto *tp = filter(block);
	u32 flags = 0;
	unsigned int in_hw = 0;
	int data = 0;

	EXPECT_EQ(tc_setup_cb_add(block, tp, TEST_SETUP, &data, false, &flags, &in_hw, true), 0);
	EXPECT_EQ(in_hw, 2u);
	EXPECT_EQ(flags, (u32)TCA_CLS_FLAGS_IN_HW);
	// The block counts the filter element once, however many callbacks took it: in_hw is 2 for the
	// two that returned 0, while offloadcnt is 1. The -EIO from the third is passed over without
	// err_stop.
	EXPECT_EQ(atomic_read(&block->offloadcnt), 1);
	for (auto &c : drv_cbs)
		EXPECT_EQ(c.calls, 1u);
	// With err_stop the failing callback's error comes back and nothing is counted.
	u32 flags2 = 0;
	unsigned int in_hw2 = 0;
	EXPECT_EQ(tc_setup_cb_add(block, tp, TEST_SETUP, &data, true, &flags2, &in_hw2, true), -EIO);
	EXPECT_EQ(in_hw2, 0u);
	EXPECT_EQ(atomic_read(&block->offloadcnt), 1);
	// A replace moves the counts from the old element to the new.
	EXPECT_EQ(tc_setup_cb_replace(block, tp, TEST_SETUP, &data, false, &flags, &in_hw, &flags2, &in_hw2, true), 0);
	// The old element drops from 2 to 0 and loses its flag, and the new one is taken by the same
	// two callbacks. The block's count goes down by one and up by one, so it is still 1.
	EXPECT_EQ(in_hw, 0u);
	EXPECT_EQ(flags, 0u);
	EXPECT_EQ(in_hw2, 2u);
	EXPECT_EQ(atomic_read(&block->offloadcnt), 1);
	EXPECT_EQ(tc_setup_cb_destroy(block, tp, TEST_SETUP, &data, false, &flags2, &in_hw2, true), 0);
	EXPECT_EQ(in_hw2, 0u);
	EXPECT_EQ(flags2, 0u);
	EXPECT_EQ(atomic_read(&block->offloadcnt), 0);
	// Without err_stop the result is the number of callbacks that returned 0, here 2 of 3.
	EXPECT_EQ(tc_setup_cb_call(block, TEST_SETUP, &data, false, true), 2);
	EXPECT_EQ(tc_setup_cb_call(block, TEST_SETUP, &data, true, true), -EIO);
}

TEST_F(tc_offload, device_without_offload_stops_err_stop_runs_before_any_callback)
{
	drv_cbs = {{0, 0}};
	struct tcf_block *block, *same;
	ASSERT_EQ(bind(device("to0", true), 30, &block), 0);
	ASSERT_EQ(bind(device("to1", false), 30, &same), 0);
	ASSERT_EQ(block, same);
	// The plain device could join because nothing was in hardware yet. The block remembers it, and
	// that count is what turns the err_stop call below away before drv_cb is reached.
	EXPECT_EQ(block->nooffloaddevcnt, 1u);
	struct tcf_proto *tp = filter(block);
	u32 flags = 0;
	unsigned int in_hw = 0;
	EXPECT_EQ(tc_setup_cb_add(block, tp, TEST_SETUP, nullptr, true, &flags, &in_hw, true), -EOPNOTSUPP);
	EXPECT_EQ(drv_cbs[0].calls, 0u);
	// Without err_stop the callback still runs.
	EXPECT_EQ(tc_setup_cb_add(block, tp, TEST_SETUP, nullptr, false, &flags, &in_hw, true), 0);
	EXPECT_EQ(in_hw, 1u);
	EXPECT_EQ(drv_cbs[0].calls, 1u);
	tc_setup_cb_destroy(block, tp, TEST_SETUP, nullptr, false, &flags, &in_hw, true);
}

TEST_F(tc_offload, binding_refusals_leave_the_block_as_it_was)
{
	drv_cbs = {{0, 0}};
	struct tcf_block *block, *other;
	ASSERT_EQ(bind(device("to0", true), 31, &block), 0);
	struct tcf_proto *tp = filter(block);
	u32 flags = 0;
	unsigned int in_hw = 0;
	ASSERT_EQ(tc_setup_cb_add(block, tp, TEST_SETUP, nullptr, false, &flags, &in_hw, true), 0);
	// With the count at 1, each of the three binds below has to deal with a filter that is already
	// in hardware.
	ASSERT_EQ(atomic_read(&block->offloadcnt), 1);

	struct netlink_ext_ack extack = {};
	EXPECT_EQ(bind(device("to1", true, false), 31, &other, &extack), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "Bind to offloaded block failed as dev has offload disabled");
	// A device with no offload at all cannot join a block whose filters are in hardware either.
	EXPECT_EQ(bind(device("to2", false), 31, &other), -EOPNOTSUPP);
	// The test kind cannot replay its filters to a new driver's callback.
	extack = {};
	EXPECT_EQ(bind(device("to3", true), 31, &other, &extack), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "Filter HW offload failed - classifier without re-offloading support");
	EXPECT_EQ(block->nooffloaddevcnt, 0u);
	// The driver of to3 had already proposed its callback when the replay failed, so that callback
	// must be taken out again. The one left belongs to to0.
	EXPECT_EQ(list_count_nodes(&block->flow_block.cb_list), 1u);
	EXPECT_EQ(atomic_read(&block->offloadcnt), 1);
	tc_setup_cb_destroy(block, tp, TEST_SETUP, nullptr, false, &flags, &in_hw, true);
}

TEST_F(tc_offload, flow_action_entries_from_actions)
{
	// An action with hw_stats 0 is offered as 4, while the values 3 and 1 pass through unchanged.
	struct {
		u8 hw_stats, offered;
	} cases[] = {{0, 4}, {3, 3}, {1, 1}};
	// Three slots are filled below; the fourth stays null and ends the list.
	struct tc_action *acts[4] = {};
	std::vector<struct tverd *> made;
	for (size_t i = 0; i < 3; i++) {
		auto *v = (struct tverd *)kzalloc(sizeof(struct tverd), GFP_KERNEL);
		v->common.ops = &tverd_ops;
		v->common.index = (u32)i + 10;
		v->common.hw_stats = cases[i].hw_stats;
		acts[i] = &v->common;
		made.push_back(v);
	}
	struct flow_rule *rule = flow_rule_alloc(3);
	ASSERT_NE(rule, nullptr);
	ASSERT_EQ(tc_setup_action(&rule->action, acts, nullptr), 0);
	for (size_t i = 0; i < 3; i++) {
		const struct flow_action_entry &e = rule->action.entries[i];
		EXPECT_EQ(e.hw_stats, cases[i].offered) << i;
		EXPECT_EQ(e.hw_index, (u32)i + 10);
		EXPECT_EQ(e.cookie, (unsigned long)acts[i]);
		EXPECT_EQ(e.id, 1001u);
	}
	// Undoes what the setup did for the entries but leaves the rule itself, which is used again
	// further down.
	tc_cleanup_offload_action(&rule->action);
	// More actions than entries is refused.
	struct flow_rule *small = flow_rule_alloc(2);
	EXPECT_EQ(tc_setup_action(&small->action, acts, nullptr), -EINVAL);
	kfree(small);
	// A kind without offload support.
	made[1]->common.ops = &tlook_ops;
	struct netlink_ext_ack extack = {};
	// The second of the three actions now has the other kind, so the setup fails after the first
	// was acceptable.
	EXPECT_EQ(tc_setup_action(&rule->action, acts, &extack), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "Action does not support offload");
	kfree(rule);
	for (auto *v : made)
		kfree(v);
}

TEST_F(tc_offload, qevents)
{
	struct fake_netdev *fd = device("to0", false);
	struct Qdisc *sch = instance(fd, &tfifo_ops);
	// Hand-built u32 attributes: length 8 is the 4-byte header plus the 4-byte value, and the type
	// is 1.
	struct {
		struct nlattr h;
		u32 v;
	} zero = {{8, 1}, 0}, idx = {{8, 1}, 40}, other = {{8, 1}, 41};
	struct tcf_qevent qe = {};
	struct netlink_ext_ack extack = {};

	EXPECT_EQ(tcf_qevent_init(&qe, sch, TCF_BLOCK_BINDER_TYPE_RED_EARLY_DROP, nullptr, &extack), 0);
	EXPECT_EQ(tcf_qevent_validate_change(&qe, &idx.h, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Change of blocks is not supported");
	EXPECT_EQ(tcf_qevent_init(&qe, sch, TCF_BLOCK_BINDER_TYPE_RED_EARLY_DROP, &zero.h, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Block number may not be zero");
	// Unused, the qevent passes packets through.
	struct sk_buff *to_free = nullptr;
	int ret = 0;
	struct sk_buff *skb = fake_skb(fd, 5);
	EXPECT_EQ(tcf_qevent_handle(&qe, sch, skb, &to_free, &ret), skb);

	// The same qevent can be set up now because the earlier calls, without an index or with index
	// 0, bound no block.
	ASSERT_EQ(tcf_qevent_init(&qe, sch, TCF_BLOCK_BINDER_TYPE_RED_EARLY_DROP, &idx.h, &extack), 0);
	EXPECT_EQ(tcf_qevent_validate_change(&qe, &idx.h, &extack), 0);
	// Leaving the attribute out counts as no change, just like repeating index 40.
	EXPECT_EQ(tcf_qevent_validate_change(&qe, nullptr, &extack), 0);
	extack = {};
	EXPECT_EQ(tcf_qevent_validate_change(&qe, &other.h, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Change of blocks is not supported");
	EXPECT_EQ(tcf_qevent_validate_change(&qe, &zero.h, &extack), -EINVAL);

	// A filter on the block that shoots mark 5 and passes mark 6.
	struct tcf_proto *tp = filter(qe.block);
	tmark_add(tp, 5, TC_ACT_SHOT);
	tmark_add(tp, 6, TC_ACT_OK);
	EXPECT_EQ(qe.filter_chain, tp);
	// A shot packet is not returned. It is put on to_free, counted as a drop, and ret tells the
	// caller to bypass it; freeing is left to the caller, as done below.
	EXPECT_EQ(tcf_qevent_handle(&qe, sch, skb, &to_free, &ret), nullptr);
	EXPECT_EQ(ret, TC_QEVENT_BYPASS);
	EXPECT_EQ(to_free, skb);
	EXPECT_EQ(sch->qstats.drops, 1u);
	struct sk_buff *pass = fake_skb(fd, 6);
	ret = 0;
	EXPECT_EQ(tcf_qevent_handle(&qe, sch, pass, &to_free, &ret), pass);
	// For a packet that passes, ret keeps the value the caller gave it.
	EXPECT_EQ(ret, 0);
	kfree_skb(pass);
	kfree_skb(to_free);

	struct sk_buff *msg = alloc_skb(64, GFP_KERNEL);
	EXPECT_EQ(tcf_qevent_dump(msg, 3, &qe), 0);
	EXPECT_EQ(msg->len, 8u);
	kfree_skb(msg);
	// The qevent bound its block itself and is not in the fixture's list, so TearDown would not
	// release it.
	tcf_qevent_destroy(&qe, sch);
}

} // namespace
