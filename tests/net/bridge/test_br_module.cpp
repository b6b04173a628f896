// The bridge's start-up and its undoing, the device and switchdev events
// it follows, namespace exit, and the boolean options.
#include "br_env.h"
#include <zelvo/notifier.h>
#include <net/switchdev.h>

namespace {

class br_module : public br_test {
protected:
	static void SetUpTestSuite()
	{
		static bool once;
		if (once)
			return;
		once = true;
		proc_test_boot();
		device_model_init();
		krtnl_boot();
		KlogCapture log;
		// Every failure point undoes what came before: the next start-up could
		// not register its notifiers, pernet operations or link kind again otherwise.
		for (int k = 1; k <= 7; k++) {
			br_module_init_fail_at = k;
			EXPECT_EQ(br_module_init(), -ENOMEM) << k;
			EXPECT_EQ(rtnl_link_kind_find("bridge"), nullptr) << k;
		}
		EXPECT_TRUE(log.contains("bridge: can't register sap for STP"));
		EXPECT_FALSE(log.contains("filtering via arp/ip/ip6tables"));
		br_module_init_fail_at = 0;
		ASSERT_EQ(br_module_init(), 0);
		EXPECT_TRUE(log.contains("bridge: filtering via arp/ip/ip6tables is no longer available by default. "
					 "Update your scripts to load br_netfilter if you need this."));
		EXPECT_NE(rtnl_link_kind_find("bridge"), nullptr);
	}
	static int event(unsigned long ev, struct net_device *dev)
	{
		struct dev_notifier_info info = {dev, nullptr};
		rtnl_lock();
		int r = br_netdev_event(nullptr, ev, &info);
		rtnl_unlock();
		return r;
	}
};

TEST_F(br_module, port_type_change_is_refused_and_a_bridge_registration_makes_its_files)
{
	struct net_device *br = bridge("br0");
	struct net_device *e = eth("e0", 1);
	ASSERT_EQ(attach(br, e), 0);
	EXPECT_EQ(event(NETDEV_PRE_TYPE_CHANGE, e), NOTIFY_BAD);
	// The registration made "brif"; a second registration event finds the files there.
	struct kobject *brif = br_of(br)->brif_dir;
	ASSERT_NE(brif, nullptr);
	EXPECT_EQ(event(NETDEV_REGISTER, br), notifier_from_errno(-EEXIST));
	EXPECT_EQ(br_of(br)->brif_dir, brif);
	// A device that is no port is none of the bridge's business.
	struct net_device *other = eth("e1", 2);
	EXPECT_EQ(event(NETDEV_PRE_TYPE_CHANGE, other), NOTIFY_DONE);
}

TEST_F(br_module, port_events_keep_the_bridge_consistent)
{
	struct net_device *br = bridge("br0");
	struct net_device *a = eth("e0", 5), *c = eth("e1", 6);
	ASSERT_EQ(attach(br, a), 0);
	ASSERT_EQ(attach(br, c), 0);
	set_up(br, true);
	ASSERT_EQ(port_of(a)->state, BR_STATE_FORWARDING);

	// Down while the bridge is up: the port is disabled; up again: forwarding.
	set_up(a, false);
	EXPECT_EQ(port_of(a)->state, BR_STATE_DISABLED);
	set_up(a, true);
	EXPECT_EQ(port_of(a)->state, BR_STATE_FORWARDING);

	// The bridge follows the smallest port address.
	std::vector<u8> low = br_mac(1);
	rtnl_lock();
	dev_addr_set(c, low.data());
	call_netdevice_notifiers(NETDEV_CHANGEADDR, c);
	rtnl_unlock();
	EXPECT_EQ(memcmp(br->dev_addr, low.data(), 6), 0);
	ASSERT_NE(br_fdb_lookup(br_of(br), low.data(), 0), nullptr);
	EXPECT_EQ(br_fdb_lookup(br_of(br), low.data(), 0)->port, port_of(c));

	// The automatic MTU follows the smallest port MTU.
	rtnl_lock();
	ASSERT_EQ(dev_set_mtu(a, 1400), 0);
	rtnl_unlock();
	EXPECT_EQ(br->mtu, 1400u);

	// Unregistering a port device detaches it first.
	unregister_netdev(a);
	EXPECT_EQ(port_of(a), nullptr);
	EXPECT_EQ(list_first_entry(&br_of(br)->port_list, struct net_bridge_port, list)->dev, c);
	free_netdev(a);
	eths.erase(eths.begin());
}

TEST_F(br_module, switch_drivers_report_learned_addresses)
{
	struct net_device *br = bridge("br0");
	struct net_device *e = eth("e0", 1);
	ASSERT_EQ(attach(br, e), 0);
	std::vector<u8> st = br_mac(0x99);
	struct switchdev_notifier_fdb_info info = {};
	info.info.dev = e;
	info.addr = st.data();
	info.offloaded = 1;

	rtnl_lock();
	EXPECT_EQ(br_switchdev_fdb_event(nullptr, SWITCHDEV_FDB_ADD_TO_BRIDGE, &info), NOTIFY_DONE);
	struct net_bridge_fdb_entry *f = br_fdb_lookup(br_of(br), st.data(), 0);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_HW_LEARNED, &f->flags));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_OFFLOADED, &f->flags));
	EXPECT_EQ(br_switchdev_fdb_event(nullptr, SWITCHDEV_FDB_DEL_TO_BRIDGE, &info), NOTIFY_DONE);
	EXPECT_EQ(br_fdb_lookup(br_of(br), st.data(), 0), nullptr);
	// Offloading a port needs the offload records: refused as not supported.
	struct switchdev_notifier_brport_info bp = {};
	bp.info.dev = e;
	EXPECT_EQ(br_switchdev_port_event(nullptr, SWITCHDEV_BRPORT_OFFLOADED, &bp), notifier_from_errno(-EOPNOTSUPP));
	rtnl_unlock();
}

TEST_F(br_module, namespace_exit_deletes_its_bridges_in_one_batch)
{
	bridge("br0");
	bridge("br1");
	LIST_HEAD(dying);
	list_add(&init_net.exit_link, &dying);
	br_netns_exit(&dying);
	list_del(&init_net.exit_link);
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_name(&init_net, "br0"), nullptr);
	EXPECT_EQ(__dev_get_by_name(&init_net, "br1"), nullptr);
	rtnl_unlock();
	bridges.clear();
}

int attr_sets;
int count_attr_sets(struct notifier_block *, unsigned long ev, void *)
{
	if (ev == SWITCHDEV_PORT_ATTR_SET)
		attr_sets++;
	return NOTIFY_DONE;
}

TEST_F(br_module, boolean_options)
{
	struct net_device *br = bridge("br0");
	struct net_bridge *b = br_of(br);
	struct br_boolopt_multi bm;

	rtnl_lock();
	struct netlink_ext_ack ext = {};
	bm = {0x9, 0x9};
	EXPECT_EQ(br_boolopt_multi_set(b, &bm, &ext), -EINVAL);
	EXPECT_STREQ(ext._msg, "bridge: Unknown boolean option 3");
	EXPECT_FALSE(br_opt_get(b, BR_OPTION_NO_LL_LEARN));
	bm = {0x7, 0};
	EXPECT_EQ(br_boolopt_multi_set(b, &bm, nullptr), 0);
	EXPECT_FALSE(br_opt_get(b, BR_OPTION_NO_LL_LEARN));

	// Per-VLAN snooping needs VLAN filtering.
	bm = {0x3, 0x3};
	EXPECT_EQ(br_boolopt_multi_set(b, &bm, nullptr), -EINVAL);
	b->options |= 1UL << BR_OPTION_VLAN_ENABLED;
	EXPECT_EQ(br_boolopt_multi_set(b, &bm, nullptr), 0);
	EXPECT_TRUE(br_opt_get(b, BR_OPTION_NO_LL_LEARN));
	EXPECT_TRUE(br_opt_get(b, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED));
	br_boolopt_multi_read(b, &bm);
	EXPECT_EQ(bm.optval, 0x3u);
	EXPECT_EQ(bm.optmask, 0x7u);

	rtnl_unlock();

	// Multiple spanning trees: switch drivers hear of a change, not of a repeat.
	struct notifier_block nb = {.notifier_call = count_attr_sets};
	ASSERT_EQ(register_switchdev_blocking_notifier(&nb), 0);
	attr_sets = 0;
	rtnl_lock();
	EXPECT_EQ(br_boolopt_set(b, 2, true, nullptr), 0);
	EXPECT_EQ(attr_sets, 1);
	EXPECT_TRUE(br_mst_is_enabled(b));
	EXPECT_EQ(br_boolopt_set(b, 2, true, nullptr), 0);
	EXPECT_EQ(attr_sets, 1);
	EXPECT_EQ(br_boolopt_set(b, 2, false, nullptr), 0);
	EXPECT_EQ(attr_sets, 2);
	EXPECT_FALSE(br_mst_used);
	rtnl_unlock();
	unregister_switchdev_blocking_notifier(&nb);
}

} // namespace
