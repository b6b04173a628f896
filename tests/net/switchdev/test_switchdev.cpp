// Switch offload: requests through the blocking chain with the handled
// mark, the deferred queue (order, device references, logging and
// completion), bridge-port offload events, and the walks that find a
// driver's ports below LAGs, VLAN devices and bridges.
#include <algorithm>
#include <map>
#include <set>
#include <unistd.h>

#include "../core/stack_env.h"
#include <net/switchdev.h>
#include <uapi/if_bridge.h>

namespace {

// A switch driver: its ports and the devices foreign to them, what each
// callback answers, and a record of every callback run.
struct fake_switch {
	// Compared by pointer in sw_check() and sw_foreign(). A device in neither set, such as lag0,
	// is just something for a walk to pass through.
	std::set<const struct net_device *> ports;
	std::set<const struct net_device *> foreign;
	// What the callbacks return per port. A port without an entry answers 0.
	std::map<const struct net_device *, int> answer;
	std::vector<std::string> calls;
	std::vector<int> completions;
	// Holds the most recent bridge-port event, so a test has to look at it before causing another.
	struct switchdev_notifier_brport_info last_brport = {};
	unsigned long last_brport_event = 0;
	int brport_answer = 0;
	// The object walks take the foreign check.
	bool obj_foreign = false;
};
// The notifier functions have no argument that leads to the test, so the fake driver is global.
// SetUp() replaces it, which drops device pointers left by the previous test.
fake_switch sw;

bool sw_check(const struct net_device *dev) { return sw.ports.count(dev); }
// Ignores the port it is asked about: a device is foreign to all of the fake driver's ports or to
// none.
bool sw_foreign(const struct net_device *, const struct net_device *other) { return sw.foreign.count(other); }

int sw_answer(const struct net_device *dev)
{
	auto it = sw.answer.find(dev);
	return it == sw.answer.end() ? 0 : it->second;
}

int sw_attr_set(struct net_device *dev, const void *, const struct switchdev_attr *attr, struct netlink_ext_ack *)
{
	// Recorded before the answer is looked up, so calls that fail or decline appear in the list as
	// well.
	sw.calls.push_back("set " + std::string(dev->name) + " id=" + std::to_string(attr->id));
	return sw_answer(dev);
}

// The vid lies in the record around the object, so container_of is valid only after the id has
// shown that the object is a port VLAN. Other kinds print their id.
std::string obj_text(const struct switchdev_obj *obj)
{
	if (obj->id == SWITCHDEV_OBJ_PORT_VLAN)
		return " vid=" + std::to_string(container_of(obj, const struct switchdev_obj_port_vlan, obj)->vid);
	return " id=" + std::to_string(obj->id);
}

int sw_obj_add(struct net_device *dev, const void *, const struct switchdev_obj *obj, struct netlink_ext_ack *)
{
	sw.calls.push_back("add " + std::string(dev->name) + obj_text(obj));
	return sw_answer(dev);
}

int sw_obj_del(struct net_device *dev, const void *, const struct switchdev_obj *obj, struct netlink_ext_ack *)
{
	sw.calls.push_back("del " + std::string(dev->name) + obj_text(obj));
	return sw_answer(dev);
}

// Records both the port reached and the device the event was sent for. These differ below a LAG or
// across the bridge, as in "fdb3 swp0 for lag0 vid=9".
int sw_fdb(struct net_device *dev, struct net_device *orig_dev, unsigned long event, const void *,
	   const struct switchdev_notifier_fdb_info *info)
{
	sw.calls.push_back("fdb" + std::to_string(event) + " " + dev->name + " for " + orig_dev->name + " vid=" +
			   std::to_string(info->vid));
	return sw_answer(dev);
}

// Passes attribute and object requests to the walks, which look for driver ports and set the
// handled mark in the record behind ptr. Bridge-port events skip the walks: they are stored and
// answered from brport_answer.
int sw_blocking_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = switchdev_notifier_info_to_dev((struct switchdev_notifier_info *)ptr);
	int err = 0;

	switch (event) {
	case SWITCHDEV_PORT_ATTR_SET:
		err = switchdev_handle_port_attr_set(dev, (struct switchdev_notifier_port_attr_info *)ptr, sw_check,
						     sw_attr_set);
		break;
	case SWITCHDEV_PORT_OBJ_ADD:
		// Of the two object requests, adding alone can switch to the foreign walk, and only when a
		// test sets obj_foreign.
		err = sw.obj_foreign ? switchdev_handle_port_obj_add_foreign(
					       dev, (struct switchdev_notifier_port_obj_info *)ptr, sw_check,
					       sw_foreign, sw_obj_add)
				     : switchdev_handle_port_obj_add(dev, (struct switchdev_notifier_port_obj_info *)ptr,
								     sw_check, sw_obj_add);
		break;
	case SWITCHDEV_PORT_OBJ_DEL:
		err = switchdev_handle_port_obj_del(dev, (struct switchdev_notifier_port_obj_info *)ptr, sw_check,
						    sw_obj_del);
		break;
	case SWITCHDEV_BRPORT_OFFLOADED:
	case SWITCHDEV_BRPORT_UNOFFLOADED:
	case SWITCHDEV_BRPORT_REPLAY:
		sw.last_brport_event = event;
		// Copied by value so that a test can examine the event after the notifier call has
		// returned.
		sw.last_brport = *(struct switchdev_notifier_brport_info *)ptr;
		err = sw.brport_answer;
		break;
	default:
		return NOTIFY_DONE;
	}
	// Zero becomes NOTIFY_OK, so later listeners still run. An error is encoded with the stop bit
	// and ends the chain, and the sender decodes it again.
	return notifier_from_errno(err);
}

// ptr is cast before the event is checked but not dereferenced until then, because other events
// carry other records.
int sw_atomic_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct switchdev_notifier_fdb_info *)ptr;

	if (event != SWITCHDEV_FDB_ADD_TO_DEVICE && event != SWITCHDEV_FDB_DEL_TO_DEVICE)
		return NOTIFY_DONE;
	return notifier_from_errno(switchdev_handle_fdb_event_to_device(info->info.dev, event, info, sw_check,
									sw_foreign, sw_fdb));
}

struct notifier_block sw_blocking_nb = {.notifier_call = sw_blocking_event};
struct notifier_block sw_atomic_nb = {.notifier_call = sw_atomic_event};

void sw_complete(struct net_device *, int err, void *priv)
{
	sw.completions.push_back(err);
	(void)priv;
}

// Two sets of flags meet here: flags describes the VLAN, while obj.flags says whether the request
// is queued. complete is set in both modes, so a test can show that an immediate request does not
// call it.
struct switchdev_obj_port_vlan vlan_obj(struct net_device *orig, u16 vid, u16 flags, bool deferred)
{
	struct switchdev_obj_port_vlan v = {};
	v.obj.orig_dev = orig;
	v.obj.id = SWITCHDEV_OBJ_PORT_VLAN;
	v.obj.flags = deferred ? SWITCHDEV_F_DEFERRED : 0;
	v.obj.complete = sw_complete;
	v.flags = flags;
	v.vid = vid;
	return v;
}

// Builds the attribute request used throughout. It shows up as "id=1" in the recorded calls and in
// the log.
struct switchdev_attr stp_attr(struct net_device *orig, bool deferred)
{
	struct switchdev_attr a = {};
	a.orig_dev = orig;
	a.id = SWITCHDEV_ATTR_PORT_STP_STATE;
	a.flags = deferred ? SWITCHDEV_F_DEFERRED : 0;
	a.complete = sw_complete;
	a.u.stp_state = 3;
	return a;
}

// Counts log entries, not occurrences: an entry that contains the text twice adds one.
size_t count_lines(const KlogCapture &log, const std::string &needle)
{
	auto texts = log.texts();
	return std::count_if(texts.begin(), texts.end(),
			     [&](const std::string &t) { return t.find(needle) != std::string::npos; });
}

/*
 * Devices: driver ports swp0, swp1 under LAG lag0; lag0 and the foreign
 * eth9 in bridge br0, with brv above the bridge; driver port swp2 with the
 * VLAN device swp2v5 above it; the foreign eth8 alone.
 */
class switchdev_test : public stack_test {
protected:
	void SetUp() override
	{
		stack_test::SetUp();
		sw = fake_switch{};
		swp0 = add("swp0");
		swp1 = add("swp1");
		swp2 = add("swp2");
		lag0 = add("lag0");
		br0 = add("br0");
		// br0 is an ordinary test device. This flag is what makes the walks treat it as a bridge.
		br0->priv_flags |= PRIV_BRIDGE_MASTER;
		eth9 = add("eth9");
		eth8 = add("eth8");
		brv = add("brv");
		swp2v5 = add("swp2v5");
		sw.ports = {swp0, swp1, swp2};
		sw.foreign = {eth8, eth9};
		ASSERT_EQ(register_switchdev_blocking_notifier(&sw_blocking_nb), 0);
		ASSERT_EQ(register_switchdev_notifier(&sw_atomic_nb), 0);
		// RTNL is held from here through the test body. A test that releases it must take it again
		// before it ends, because TearDown() unlocks.
		rtnl_lock();
		ASSERT_EQ(netdev_master_upper_dev_link(swp0, lag0, nullptr, nullptr, nullptr), 0);
		ASSERT_EQ(netdev_master_upper_dev_link(swp1, lag0, nullptr, nullptr, nullptr), 0);
		ASSERT_EQ(netdev_master_upper_dev_link(lag0, br0, nullptr, nullptr, nullptr), 0);
		ASSERT_EQ(netdev_master_upper_dev_link(eth9, br0, nullptr, nullptr, nullptr), 0);
		ASSERT_EQ(netdev_upper_dev_link(br0, brv, nullptr), 0);
		ASSERT_EQ(netdev_upper_dev_link(swp2, swp2v5, nullptr), 0);
		// Read after the links are made, so that references belonging to the topology are part of
		// the baseline.
		for (auto *d : devs)
			refs[d] = netdev_refcnt_read(d);
	}
	void TearDown() override
	{
		// Nothing may stay queued for the next test.
		switchdev_deferred_process();
		// The flush above needs RTNL, while pending work is run with it released, as the work-item
		// round of the ordering test also does.
		rtnl_unlock();
		ktest_run_work();
		// A reference left behind would keep unregistration waiting for
		// ever: fail now instead.
		for (auto *d : devs)
			if (netdev_refcnt_read(d) != refs[d]) {
				ADD_FAILURE() << d->name << " keeps " << netdev_refcnt_read(d) - refs[d]
					      << " reference(s) after delivery";
				// _exit() does not flush stdio, so without this the failure text could be lost.
				// The exit ends the whole test program, not just this test.
				fflush(stdout);
				_exit(1);
			}
		ASSERT_EQ(unregister_switchdev_notifier(&sw_atomic_nb), 0);
		ASSERT_EQ(unregister_switchdev_blocking_notifier(&sw_blocking_nb), 0);
		stack_test::TearDown();
	}
	struct net_device *swp0, *swp1, *swp2, *lag0, *br0, *eth9, *eth8, *brv, *swp2v5;
	std::map<struct net_device *, int> refs;
};

} // namespace

// Sends the same three requests for each device. Attribute set, object add and object delete must
// agree on the result.
TEST_F(switchdev_test, immediate_requests_return_the_driver_answer_or_not_supported)
{
	struct {
		const char *dev;
		int answer;
		int expect;
	} cases[] = {
		{"eth8", 0, -EOPNOTSUPP}, // no driver port: nobody handles it
		{"swp2", 0, 0},
		{"swp2", -EINVAL, -EINVAL},
		{"swp2", -EOPNOTSUPP, -EOPNOTSUPP}, // the driver declines: not handled
		{"lag0", -EBUSY, -EBUSY},	    // the first failing port below ends it
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.dev) + " answering " + std::to_string(c.answer));
		struct net_device *dev = __dev_get_by_name(&init_net, c.dev);
		// All three ports get the same answer, so a case does not depend on which port the walk
		// reaches first.
		sw.answer = {{swp0, c.answer}, {swp1, c.answer}, {swp2, c.answer}};
		// Cleared per case, so the check after the loop sees the lag0 case alone: three requests
		// that each ended at swp0 with -EBUSY, before swp1.
		sw.calls.clear();
		KlogCapture log;
		auto attr = stp_attr(dev, false);
		EXPECT_EQ(switchdev_port_attr_set(dev, &attr, nullptr), c.expect);
		auto vlan = vlan_obj(dev, 7, VLINFO_UNTAGGED, false);
		EXPECT_EQ(switchdev_port_obj_add(dev, &vlan.obj, nullptr), c.expect);
		EXPECT_EQ(switchdev_port_obj_del(dev, &vlan.obj), c.expect);
		EXPECT_TRUE(sw.completions.empty()); // complete is only for deferred requests
		EXPECT_FALSE(log.contains("WARNING")) << log.joined();
	}
	// A failure stops at the LAG's first port.
	EXPECT_EQ(sw.calls, (std::vector<std::string>{"set swp0 id=1", "add swp0 vid=7", "del swp0 vid=7"}));
}

TEST_F(switchdev_test, an_error_nobody_claimed_warns)
{
	// A second listener fails without marking the request handled.
	struct notifier_block rogue = {.notifier_call = [](struct notifier_block *, unsigned long, void *) {
		// Returns an error but leaves the handled mark alone, unlike a driver that goes through
		// the walks.
		return notifier_from_errno(-EIO);
	}};
	// The notifier is registered and unregistered with RTNL released, and the lock is taken back
	// for the request itself.
	rtnl_unlock();
	ASSERT_EQ(register_switchdev_blocking_notifier(&rogue), 0);
	rtnl_lock();
	KlogCapture log;
	// eth8 has no driver port, so the fake driver neither fails nor claims the request and the
	// chain goes on to the second listener.
	auto attr = stp_attr(eth8, false);
	// The listener's own error comes back, not -EOPNOTSUPP. The warning marks the mismatch between
	// an error and a request nobody handled.
	EXPECT_EQ(switchdev_port_attr_set(eth8, &attr, nullptr), -EIO);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	rtnl_unlock();
	ASSERT_EQ(unregister_switchdev_blocking_notifier(&rogue), 0);
	rtnl_lock();
}

TEST_F(switchdev_test, a_deferred_vlan_add_is_seen_as_pending_until_flushed)
{
	int refs = netdev_refcnt_read(swp2);
	auto vlan = vlan_obj(swp2, 10, VLINFO_UNTAGGED | VLINFO_PVID, true);
	ASSERT_EQ(switchdev_port_obj_add(swp2, &vlan.obj, nullptr), 0);
	EXPECT_TRUE(sw.calls.empty());
	// The queued entry holds one reference, which keeps the device alive until the request is
	// delivered.
	EXPECT_EQ(netdev_refcnt_read(swp2), refs + 1);

	// Built without the deferred flag and still found below, so that flag is not part of the
	// comparison.
	auto same = vlan_obj(swp2, 10, VLINFO_UNTAGGED | VLINFO_PVID, false);
	EXPECT_TRUE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_ADD, &same.obj));
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_DEL, &same.obj));
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp1, SWITCHDEV_PORT_OBJ_ADD, &same.obj));
	// Each differs from the queued object in one respect: the vid, the VLAN flags or the
	// originating device.
	struct switchdev_obj_port_vlan others[] = {
		vlan_obj(swp2, 11, VLINFO_UNTAGGED | VLINFO_PVID, false),
		vlan_obj(swp2, 10, VLINFO_UNTAGGED, false),
		vlan_obj(swp1, 10, VLINFO_UNTAGGED | VLINFO_PVID, false),
	};
	for (auto &o : others)
		EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_ADD, &o.obj)) << o.vid;
	auto changed = same;
	// The changed mark is compared too: an otherwise equal object that has it set is not the one
	// in the queue.
	changed.changed = true;
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_ADD, &changed.obj));
	struct switchdev_obj_port_mdb mdb = {};
	mdb.obj.orig_dev = swp2;
	// An object of another kind must be told apart by its id, before any VLAN field is compared.
	mdb.obj.id = SWITCHDEV_OBJ_PORT_MDB;
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_ADD, &mdb.obj));

	switchdev_deferred_process();
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_ADD, &same.obj));
	EXPECT_EQ(sw.calls, (std::vector<std::string>{"add swp2 vid=10"}));
	// Completion ran once, with the driver's answer. That the request was queued had already been
	// reported by the 0 returned earlier.
	EXPECT_EQ(sw.completions, (std::vector<int>{0}));
	EXPECT_EQ(netdev_refcnt_read(swp2), refs);
}

TEST_F(switchdev_test, a_deferred_multicast_entry_matches_on_address_and_vid)
{
	struct switchdev_obj_port_mdb mdb = {};
	mdb.obj.orig_dev = swp2;
	mdb.obj.id = SWITCHDEV_OBJ_HOST_MDB;
	mdb.obj.flags = SWITCHDEV_F_DEFERRED;
	const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	memcpy(mdb.addr, group, 6);
	mdb.vid = 3;
	// This test never flushes the queue. The delete is delivered by the flush in TearDown().
	ASSERT_EQ(switchdev_port_obj_del(swp2, &mdb.obj), 0);

	auto probe = mdb;
	EXPECT_TRUE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_DEL, &probe.obj));
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_ADD, &probe.obj));
	// One byte of the address differs, and the queued entry no longer matches.
	probe.addr[5] = 2;
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_DEL, &probe.obj));
	// Copied afresh before each change, so that a probe differs from the queued entry in a single
	// field.
	probe = mdb;
	probe.vid = 4;
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_DEL, &probe.obj));
	probe = mdb;
	// Host and port entries share the same record type, so with equal address and vid the id alone
	// separates them.
	probe.obj.id = SWITCHDEV_OBJ_PORT_MDB;
	EXPECT_FALSE(switchdev_port_obj_act_is_deferred(swp2, SWITCHDEV_PORT_OBJ_DEL, &probe.obj));
}

// Each case queues one request for swp2, flushes it, then compares the log and the completion with
// the driver's answer.
TEST_F(switchdev_test, deferred_failures_are_logged_except_not_supported_and_always_completed)
{
	enum { ATTR, ADD, DEL };
	struct {
		int op;
		int answer;
		// The expected log text, or null when nothing may be logged. The numbers are the errno
		// values: -EINVAL prints as -22 and -EIO as -5.
		const char *logged;
	} cases[] = {
		{ADD, -EOPNOTSUPP, nullptr},
		{ADD, -EINVAL, "swp2: failed (err=-22) to add object (id=1)"},
		{DEL, -EIO, "swp2: failed (err=-5) to del object (id=1)"},
		{ATTR, -EINVAL, "swp2: failed (err=-22) to set attribute (id=1)"},
		{ATTR, 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.op) + " answering " + std::to_string(c.answer));
		sw.answer = {{swp2, c.answer}};
		sw.completions.clear();
		KlogCapture log;
		auto attr = stp_attr(swp2, true);
		auto vlan = vlan_obj(swp2, 20, 0, true);
		int err = c.op == ATTR ? switchdev_port_attr_set(swp2, &attr, nullptr)
			  : c.op == ADD ? switchdev_port_obj_add(swp2, &vlan.obj, nullptr)
					: switchdev_port_obj_del(swp2, &vlan.obj);
		// The caller gets 0 because queueing worked. The driver's answer comes later and reaches
		// the log and the completion callback instead.
		ASSERT_EQ(err, 0);
		switchdev_deferred_process();
		// Exactly one completion, carrying the answer unchanged, even for -EOPNOTSUPP, which is
		// not logged.
		EXPECT_EQ(sw.completions, (std::vector<int>{c.answer}));
		EXPECT_EQ(count_lines(log, "failed (err="), c.logged ? 1u : 0u) << log.joined();
		if (c.logged)
			EXPECT_TRUE(log.contains(c.logged)) << log.joined();
	}
}

// A deferred request is copied, so its kind must be one the queue knows how to copy. This one is
// refused when it is made and not at delivery.
TEST_F(switchdev_test, a_kind_that_cannot_be_deferred_is_refused_with_a_warning)
{
	struct switchdev_obj obj = {};
	obj.orig_dev = swp2;
	obj.id = SWITCHDEV_OBJ_MRP_INSTANCE;
	obj.flags = SWITCHDEV_F_DEFERRED;
	KlogCapture log;
	int refs = netdev_refcnt_read(swp2);
	EXPECT_EQ(switchdev_port_obj_add(swp2, &obj, nullptr), -EINVAL);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	// No reference may remain after the refusal, since no queue entry exists that would drop it.
	EXPECT_EQ(netdev_refcnt_read(swp2), refs);
}

TEST_F(switchdev_test, queued_requests_run_in_order_from_the_work_item_and_from_a_flush)
{
	// Round 0 drains the queue by a direct flush and round 1 through the work item. Both must give
	// the same calls in the same order.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round ? "work item" : "flush");
		sw.calls.clear();
		int refs0 = netdev_refcnt_read(swp0), refs2 = netdev_refcnt_read(swp2);
		auto a = stp_attr(swp2, true);
		auto v1 = vlan_obj(swp0, 1, 0, true);
		auto v2 = vlan_obj(swp2, 2, 0, true);
		auto v3 = vlan_obj(swp0, 3, 0, true);
		// Ports and request kinds alternate on purpose: a queue that grouped by device or by kind
		// would produce a different list.
		ASSERT_EQ(switchdev_port_obj_add(swp0, &v1.obj, nullptr), 0);
		ASSERT_EQ(switchdev_port_attr_set(swp2, &a, nullptr), 0);
		ASSERT_EQ(switchdev_port_obj_del(swp2, &v2.obj), 0);
		ASSERT_EQ(switchdev_port_obj_add(swp0, &v3.obj, nullptr), 0);
		// The queue holds copies: the caller's records may go at once.
		v1.vid = v2.vid = v3.vid = 99;
		// Two entries per device: swp0 has VLANs 1 and 3, swp2 has the attribute and the delete of
		// VLAN 2.
		EXPECT_EQ(netdev_refcnt_read(swp0), refs0 + 2);
		EXPECT_EQ(netdev_refcnt_read(swp2), refs2 + 2);
		if (round) {
			// RTNL is released so that the work item can run under it, then taken again for the
			// next round and for TearDown().
			rtnl_unlock();
			EXPECT_GE(ktest_run_work(), 1u);
			rtnl_lock();
		} else {
			switchdev_deferred_process();
		}
		EXPECT_EQ(sw.calls, (std::vector<std::string>{"add swp0 vid=1", "set swp2 id=1", "del swp2 vid=2",
							      "add swp0 vid=3"}));
		EXPECT_EQ(netdev_refcnt_read(swp0), refs0);
		EXPECT_EQ(netdev_refcnt_read(swp2), refs2);
	}
}

TEST_F(switchdev_test, bridge_port_offload_events_carry_the_port_and_its_entries)
{
	// Never given a value, because the events carry its address alone, as an opaque token that is
	// compared and not read.
	int ctx;
	struct notifier_block atomic_nb = {}, blocking_nb = {};

	sw.brport_answer = -EINVAL;
	// lag0 is the bridge port the event is about and swp0 is the driver's port below it. They
	// arrive in different fields, info.dev and brport.dev.
	EXPECT_EQ(switchdev_bridge_port_offload(lag0, swp0, &ctx, &atomic_nb, &blocking_nb, true, nullptr), -EINVAL);
	EXPECT_EQ(sw.last_brport_event, SWITCHDEV_BRPORT_OFFLOADED);
	EXPECT_EQ(sw.last_brport.info.dev, lag0);
	EXPECT_EQ(sw.last_brport.brport.dev, swp0);
	EXPECT_EQ(sw.last_brport.brport.ctx, &ctx);
	EXPECT_EQ(sw.last_brport.brport.atomic_nb, &atomic_nb);
	EXPECT_EQ(sw.last_brport.brport.blocking_nb, &blocking_nb);
	EXPECT_TRUE(sw.last_brport.brport.tx_fwd_offload);
	sw.brport_answer = 0;
	EXPECT_EQ(switchdev_bridge_port_offload(lag0, swp0, &ctx, &atomic_nb, &blocking_nb, false, nullptr), 0);
	EXPECT_FALSE(sw.last_brport.brport.tx_fwd_offload);

	// Unoffloading cannot fail: the driver's answer is dropped.
	sw.brport_answer = -EIO;
	switchdev_bridge_port_unoffload(lag0, &ctx, &atomic_nb, &blocking_nb);
	EXPECT_EQ(sw.last_brport_event, SWITCHDEV_BRPORT_UNOFFLOADED);
	EXPECT_EQ(sw.last_brport.info.dev, lag0);
	// Unoffloading takes no driver port as an argument, so the event carries a null one.
	EXPECT_EQ(sw.last_brport.brport.dev, nullptr);
	EXPECT_EQ(sw.last_brport.brport.ctx, &ctx);
	EXPECT_EQ(sw.last_brport.brport.blocking_nb, &blocking_nb);

	sw.brport_answer = -ENOMEM;
	EXPECT_EQ(switchdev_bridge_port_replay(lag0, swp1, &ctx, &atomic_nb, &blocking_nb, nullptr), -ENOMEM);
	EXPECT_EQ(sw.last_brport_event, SWITCHDEV_BRPORT_REPLAY);
	EXPECT_EQ(sw.last_brport.brport.dev, swp1);
	EXPECT_EQ(sw.last_brport.brport.atomic_nb, &atomic_nb);
}

// Calls the walk functions directly, without the notifier chain. A walk that finds no port, or
// whose port declines, returns 0 and leaves handled false. It is the request functions that turn
// this into -EOPNOTSUPP, as the first test shows.
TEST_F(switchdev_test, walks_find_the_driver_ports_below_each_topology)
{
	enum { ATTR, OBJ, OBJ_FOREIGN, DEL_FOREIGN };
	// calls lists the ports in the order they are reached. For eth9 the foreign walk goes up to
	// br0 and down through lag0 to swp0 and swp1. From brv nothing is found, although the same
	// ports lie below its bridge.
	struct {
		const char *what;
		const char *dev;
		int walk;
		int answer;
		std::vector<std::string> calls;
		bool handled;
		int result;
	} cases[] = {
		{"port alone", "swp2", ATTR, 0, {"set swp2 id=1"}, true, 0},
		{"port alone, declined", "swp2", OBJ, -EOPNOTSUPP, {"add swp2 vid=5"}, false, 0},
		{"port alone, failing", "swp2", OBJ_FOREIGN, -EINVAL, {"add swp2 vid=5"}, true, -EINVAL},
		{"port under a LAG", "lag0", ATTR, 0, {"set swp0 id=1", "set swp1 id=1"}, true, 0},
		{"port under a LAG", "lag0", OBJ_FOREIGN, 0, {"add swp0 vid=5", "add swp1 vid=5"}, true, 0},
		{"LAG under a bridge, failing", "lag0", OBJ, -EBUSY, {"add swp0 vid=5"}, true, -EBUSY},
		{"foreign sibling in the bridge", "eth9", OBJ_FOREIGN, 0, {"add swp0 vid=5", "add swp1 vid=5"}, true, 0},
		{"foreign sibling, deleting", "eth9", DEL_FOREIGN, 0, {"del swp0 vid=5", "del swp1 vid=5"}, true, 0},
		{"foreign sibling, no foreign check", "eth9", OBJ, 0, {}, false, 0},
		{"foreign sibling, attribute", "eth9", ATTR, 0, {}, false, 0},
		{"foreign device alone", "eth8", OBJ_FOREIGN, 0, {}, false, 0},
		{"VLAN device on a port", "swp2v5", ATTR, 0, {"set swp2 id=1"}, true, 0},
		{"VLAN device on a port", "swp2v5", OBJ_FOREIGN, 0, {"add swp2 vid=5"}, true, 0},
		{"upper of a bridge", "brv", ATTR, 0, {}, false, 0},
		{"upper of a bridge", "brv", OBJ_FOREIGN, 0, {}, false, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.what) + " on " + c.dev + " walk " + std::to_string(c.walk));
		struct net_device *dev = __dev_get_by_name(&init_net, c.dev);
		sw.answer = {{swp0, c.answer}, {swp1, c.answer}, {swp2, c.answer}};
		sw.calls.clear();
		auto attr = stp_attr(dev, false);
		auto vlan = vlan_obj(dev, 5, 0, false);
		// Both records start with handled false, so a true value afterwards must come from the
		// walk.
		struct switchdev_notifier_port_attr_info ai = {.info = {dev, nullptr, nullptr}, .attr = &attr,
							       .handled = false};
		struct switchdev_notifier_port_obj_info oi = {.info = {dev, nullptr, nullptr}, .obj = &vlan.obj,
							      .handled = false};
		int err;
		switch (c.walk) {
		case ATTR:
			err = switchdev_handle_port_attr_set(dev, &ai, sw_check, sw_attr_set);
			break;
		case OBJ:
			err = switchdev_handle_port_obj_add(dev, &oi, sw_check, sw_obj_add);
			break;
		case OBJ_FOREIGN:
			err = switchdev_handle_port_obj_add_foreign(dev, &oi, sw_check, sw_foreign, sw_obj_add);
			break;
		// DEL_FOREIGN is the one value left for this branch.
		default:
			err = switchdev_handle_port_obj_del_foreign(dev, &oi, sw_check, sw_foreign, sw_obj_del);
			break;
		}
		EXPECT_EQ(err, c.result);
		EXPECT_EQ(sw.calls, c.calls);
		// A case passes one of the two records to its walk, so the mark is read from that one.
		EXPECT_EQ(c.walk == ATTR ? ai.handled : oi.handled, c.handled);
	}
}

// Unlike the blocking requests, an event that reaches no port is not an error: eth8 and brv give
// 0. A declining port does not end the walk, so with -EOPNOTSUPP swp1 is still called, while
// -EINVAL stops at swp0.
TEST_F(switchdev_test, fdb_events_reach_ports_under_a_lag_and_through_the_bridge_for_a_foreign_port)
{
	struct {
		const char *dev;
		int answer;
		std::vector<std::string> calls;
		int result;
	} cases[] = {
		{"swp2", 0, {"fdb3 swp2 for swp2 vid=9"}, 0},
		{"lag0", 0, {"fdb3 swp0 for lag0 vid=9", "fdb3 swp1 for lag0 vid=9"}, 0},
		{"lag0", -EOPNOTSUPP, {"fdb3 swp0 for lag0 vid=9", "fdb3 swp1 for lag0 vid=9"}, 0},
		{"lag0", -EINVAL, {"fdb3 swp0 for lag0 vid=9"}, -EINVAL},
		{"eth9", 0, {"fdb3 swp0 for eth9 vid=9", "fdb3 swp1 for eth9 vid=9"}, 0},
		{"eth8", 0, {}, 0},
		{"brv", 0, {}, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.dev) + " answering " + std::to_string(c.answer));
		struct net_device *dev = __dev_get_by_name(&init_net, c.dev);
		sw.answer = {{swp0, c.answer}, {swp1, c.answer}, {swp2, c.answer}};
		sw.calls.clear();
		const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 1};
		struct switchdev_notifier_fdb_info fdb = {};
		fdb.addr = mac;
		fdb.vid = 9;
		fdb.added_by_user = 1;
		// Through the atomic chain, as the bridge sends it.
		int rc = call_switchdev_notifiers(SWITCHDEV_FDB_ADD_TO_DEVICE, dev, &fdb.info, nullptr);
		// The chain returns an encoded value, so it is decoded before it is compared with the
		// errno in the table.
		EXPECT_EQ(notifier_to_errno(rc), c.result);
		EXPECT_EQ(sw.calls, c.calls);
	}
}

TEST_F(switchdev_test, blocking_requests_without_rtnl_warn_once)
{
	auto attr = stp_attr(swp2, false);
	rtnl_unlock();
	KlogCapture log;
	// The missing lock is reported, but the request is still carried out and swp2's answer of 0
	// comes back.
	EXPECT_EQ(switchdev_port_attr_set(swp2, &attr, nullptr), 0);
	EXPECT_EQ(switchdev_port_attr_set(swp2, &attr, nullptr), 0);
	EXPECT_EQ(count_lines(log, "RTNL: assertion failed at"), 1u) << log.joined();
	EXPECT_TRUE(log.contains("net/switchdev/switchdev.cpp")) << log.joined();
	// A bare header without a request around it. It must go with an event that sw_blocking_event()
	// does not handle, since its other branches cast ptr to larger records.
	struct switchdev_notifier_info info = {};
	call_switchdev_blocking_notifiers(SWITCHDEV_PORT_ATTR_SET + 100, swp2, &info, nullptr);
	call_switchdev_blocking_notifiers(SWITCHDEV_PORT_ATTR_SET + 100, swp2, &info, nullptr);
	// Each of the two functions reports its first call without RTNL and stays quiet on the second,
	// so four calls leave two lines.
	EXPECT_EQ(count_lines(log, "RTNL: assertion failed at"), 2u) << log.joined();
	// Taken back because TearDown() flushes the queue under RTNL and then releases it.
	rtnl_lock();
}
