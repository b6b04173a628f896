// A bridge's and its ports' sysfs files: what they show, what writes store
// or refuse, the privilege and lock rules of a write, the station table in
// "brforward" and the "brif" links.
#include "br_env.h"
#include "support/kcred.h"
#include <zelvo/kernfs.h>
#include <zelvo/slab.h>
#include <zelvo/kernfs.h>
#include <zelvo/sched.h>
#include <net/br_admin.h>
#include <uapi/if_bridge.h>

namespace {
int state_changes;
int link_notifies;
} // namespace

// The link wraps both announcements so that the test counts them.
extern "C" void __real__Z19netdev_state_changeP10net_device(struct net_device *dev);
extern "C" void __wrap__Z19netdev_state_changeP10net_device(struct net_device *dev)
{
	if (netif_is_bridge_master(dev))
		state_changes++;
	__real__Z19netdev_state_changeP10net_device(dev);
}
extern "C" void __real__Z14br_link_notifyiP10net_bridgeP15net_bridge_port(int, struct net_bridge *,
									struct net_bridge_port *);
extern "C" void __wrap__Z14br_link_notifyiP10net_bridgeP15net_bridge_port(int ev, struct net_bridge *br,
									struct net_bridge_port *p)
{
	if (ev == RTM_LINK_NEW && p)
		link_notifies++;
	__real__Z14br_link_notifyiP10net_bridgeP15net_bridge_port(ev, br, p);
}

namespace {

// Nodes below a device's own directory, links followed; the network class
// directory itself is tagged by namespace, so paths start at the device.
struct kernfs_node *node_at(struct net_device *dev, const std::string &path)
{
	struct kernfs_node *kn = dev->dev.kobj.sd;
	size_t at = 0;

	while (kn && at < path.size()) {
		size_t slash = path.find('/', at);
		std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
		at = slash == std::string::npos ? path.size() : slash + 1;
		struct kernfs_node *next = kernfs_find_and_get_ns(kn, part.c_str(), nullptr);
		if (next)
			kernfs_put(next);
		kn = next;
		while (kn && kernfs_type(kn) == KERNFS_NODE_LINK)
			kn = kn->symlink.target;
	}
	return kn;
}
std::string read_at(struct net_device *dev, const std::string &path)
{
	struct kernfs_node *kn = node_at(dev, path);
	if (!kn || kernfs_type(kn) != KERNFS_NODE_FILE)
		return "(none)";
	struct kobject *k = (struct kobject *)kn->parent->priv;
	char *page = (char *)kzalloc(4096, GFP_KERNEL);
	ssize_t n = k->ktype->sysfs_ops->show(k, (struct attribute *)kn->priv, page);
	std::string s = n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
	kfree(page);
	return s;
}
std::string read_bin_at(struct net_device *dev, const std::string &path, loff_t off, size_t count)
{
	struct kernfs_node *kn = node_at(dev, path);
	if (!kn || kernfs_type(kn) != KERNFS_NODE_FILE)
		return "(none)";
	struct kobject *k = (struct kobject *)kn->parent->priv;
	struct bin_attribute *battr = (struct bin_attribute *)kn->priv;
	char *page = (char *)kzalloc(4096, GFP_KERNEL);
	ssize_t n = battr->read(nullptr, k, battr, page, off, count);
	std::string s = n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
	kfree(page);
	return s;
}
ssize_t write_at(struct net_device *dev, const std::string &path, const char *text)
{
	struct kernfs_node *kn = node_at(dev, path);
	if (!kn || kernfs_type(kn) != KERNFS_NODE_FILE)
		return -ENOENT;
	struct kobject *k = (struct kobject *)kn->parent->priv;
	return k->ktype->sysfs_ops->store(k, (struct attribute *)kn->priv, text, strlen(text));
}

class br_sysfs : public br_test {
protected:
	struct net_device *br = nullptr, *e0 = nullptr, *e1 = nullptr;

	static void SetUpTestSuite()
	{
		br_test::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			// The bridge's files come from its registration event.
			ASSERT_EQ(br_module_init(), 0);
		}
	}
	void SetUp() override
	{
		br = bridge("br0");
		e0 = eth("e0", 0x10);
		e1 = eth("e1", 0x11);
		ASSERT_EQ(attach(br, e0), 0);
		ASSERT_EQ(attach(br, e1), 0);
		state_changes = link_notifies = 0;
	}
	static std::string brfile(const char *f) { return std::string("bridge/") + f; }
	static std::string portfile(const char *f) { return std::string("brport/") + f; }
};

TEST_F(br_sysfs, files_show_the_bridge_values_in_their_formats)
{
	struct {
		const char *file;
		const char *shows;
		umode_t mode;
	} cases[] = {
		{"forward_delay", "1500\n", 0644},
		{"hello_time", "200\n", 0644},
		{"max_age", "2000\n", 0644},
		{"ageing_time", "30000\n", 0644},
		{"stp_state", "0\n", 0644},
		{"priority", "32768\n", 0644},
		{"bridge_id", "8000.020000000010\n", 0444},
		{"root_id", "8000.020000000010\n", 0444},
		{"root_port", "0\n", 0444},
		{"hello_timer", "0\n", 0444},
		{"group_addr", "01:80:c2:00:00:00\n", 0644},
		{"flush", "(none)", 0200},
		{"hash_elasticity", "16\n", 0644},
		{"hash_max", "4096\n", 0644},
		{"multicast_router", "1\n", 0644},
		{"multicast_membership_interval", "26000\n", 0644},
		{"multicast_startup_query_interval", "3125\n", 0644},
		{"multicast_igmp_version", "2\n", 0644},
		{"vlan_protocol", "0x8100\n", 0644},
		{"default_pvid", "1\n", 0644},
		{"vlan_stats_per_port", "0\n", 0644},
	};
	for (auto &c : cases) {
		struct kernfs_node *kn = node_at(br, brfile(c.file));
		ASSERT_NE(kn, nullptr) << c.file;
		EXPECT_EQ(kn->mode & 0777, c.mode) << c.file;
		if (c.mode != 0200)
			EXPECT_EQ(read_at(br, brfile(c.file)), c.shows) << c.file;
	}
	EXPECT_NE(node_at(br, "brforward"), nullptr);
	EXPECT_NE(node_at(br, "brif/e0"), nullptr);
	// The port's directory links back to its bridge.
	EXPECT_EQ(read_at(e0, "brport/bridge/bridge/priority"), "32768\n");
}

TEST_F(br_sysfs, bridge_writes_store_or_refuse_and_announce_only_success)
{
	struct {
		const char *file;
		const char *text;
		ssize_t result; // 0: the whole length
		const char *shows;
	} cases[] = {
		{"group_fwd_mask", "0x4000", 0, "0x4000\n"},
		{"group_fwd_mask", "1", -EINVAL, "0x4000\n"},
		{"group_fwd_mask", "0x10004", -EINVAL, "0x4000\n"},
		{"group_addr", "01:80:c2:00:00:02", -EINVAL, "01:80:c2:00:00:00\n"},
		{"group_addr", "01:80:c2:00:00:10", -EINVAL, "01:80:c2:00:00:00\n"},
		{"group_addr", "01:80:c3:00:00:0e", -EINVAL, "01:80:c2:00:00:00\n"},
		{"group_addr", "01:80:c2:00:00:0e\n", 0, "01:80:c2:00:00:0e\n"},
		{"hello_time", "abc", -EINVAL, "200\n"},
		{"hello_time", "50", -ERANGE, "200\n"},
		{"hello_time", "0x12c", 0, "300\n"},
		{"hello_time", "0400\n", 0, "256\n"},
		{"max_age", "5000", -ERANGE, "2000\n"},
		{"ageing_time", "1000", 0, "1000\n"},
		{"priority", "0x11000", 0, "4096\n"},
		{"hash_elasticity", "3", 0, "16\n"},
		{"nf_call_iptables", "7", 0, "1\n"},
		{"multicast_query_use_ifaddr", "1", 0, "1\n"},
		{"no_linklocal_learn", "1", 0, "1\n"},
		{"multicast_snooping", "0", 0, "0\n"},
		{"hash_max", "16", 0, "16\n"},
		{"multicast_igmp_version", "1", -EINVAL, "2\n"},
		{"multicast_query_interval", "0", 0, "100\n"},
		{"vlan_protocol", "0x9100", -EPROTONOSUPPORT, "0x8100\n"},
		{"vlan_stats_enabled", "2", -EINVAL, "0\n"},
		{"default_pvid", "4095", -EINVAL, "1\n"},
		{"default_pvid", "5", 0, "5\n"},
		{"vlan_filtering", "1", 0, "1\n"},
		// The default VLAN is fixed while filtering is on.
		{"default_pvid", "6", -EPERM, "5\n"},
	};
	for (auto &c : cases) {
		int before = state_changes;
		ssize_t want = c.result ? c.result : (ssize_t)strlen(c.text);
		EXPECT_EQ(write_at(br, brfile(c.file), c.text), want) << c.file << " " << c.text;
		EXPECT_EQ(read_at(br, brfile(c.file)), c.shows) << c.file << " " << c.text;
		EXPECT_EQ(state_changes - before, c.result ? 0 : 1) << c.file << " " << c.text;
	}
	struct net_bridge *b = br_of(br);
	EXPECT_TRUE(br_opt_get(b, BR_OPTION_GROUP_ADDR_SET));
	EXPECT_TRUE(br_opt_get(b, BR_OPTION_NO_LL_LEARN));
	EXPECT_TRUE(log.contains("br0: bridge: the hash_elasticity option has been deprecated and is always 16"));
}

// A setter's message is logged after the bridge's name: an error when the
// setter failed, a warning when it only had something to say.
int failing_setter(struct net_bridge *, unsigned long v, struct netlink_ext_ack *extack)
{
	nl_set_err_msg(extack, "bridge: no such mode");
	return v ? -EBUSY : 0;
}

TEST_F(br_sysfs, a_setter_message_is_logged_at_its_outcome_level)
{
	auto level_of = [&](const std::string &text) {
		for (auto &l : log.lines())
			if (l.text == text)
				return l.level;
		return -1;
	};
	EXPECT_EQ(br_sysfs_store_parm(&br->dev, "1", 1, failing_setter), -EBUSY);
	EXPECT_EQ(level_of("br0: bridge: no such mode"), 3);
	log.clear();
	EXPECT_EQ(br_sysfs_store_parm(&br->dev, "0", 1, failing_setter), 1);
	EXPECT_EQ(level_of("br0: bridge: no such mode"), 4);
}

TEST_F(br_sysfs, flush_keeps_static_entries)
{
	struct net_bridge *b = br_of(br);
	std::vector<u8> a = br_mac(0x100), s = br_mac(0x101);
	br_fdb_learn(b, port_of(e0), a.data(), 0, 0);
	br_fdb_learn(b, port_of(e0), s.data(), 0, 0);
	set_bit(BR_FDB_FLAG_STATIC, &br_fdb_lookup(b, s.data(), 0)->flags);
	EXPECT_EQ(write_at(br, brfile("flush"), "1"), 1);
	EXPECT_EQ(br_fdb_lookup(b, a.data(), 0), nullptr);
	EXPECT_NE(br_fdb_lookup(b, s.data(), 0), nullptr);
}

TEST_F(br_sysfs, brforward_reads_whole_records_only)
{
	struct net_bridge *b = br_of(br);
	// Four local entries (the ports' own addresses, without VLAN and in VLAN 1) and five learned.
	for (unsigned int i = 0; i < 5; i++)
		br_fdb_learn(b, port_of(e1), br_mac(0x200 + i).data(), 0, 0);
	EXPECT_EQ(read_bin_at(br, "brforward", 8, 64), "error -22");
	std::string four = read_bin_at(br, "brforward", 0, 64);
	ASSERT_EQ(four.size(), 64u);
	// 70 bytes hold four whole records, and the rest starts at record 4.
	EXPECT_EQ(read_bin_at(br, "brforward", 0, 70), four);
	std::string rest = read_bin_at(br, "brforward", 64, 4096);
	EXPECT_EQ(rest.size(), 5 * 16u);
	int locals = 0, on_e1 = 0;
	std::string all = four + rest;
	for (size_t off = 0; off < all.size(); off += 16) {
		struct br_forward_record r;
		memcpy(&r, all.data() + off, 16);
		locals += r.is_local;
		if (r.port_no == port_of(e1)->port_no && !r.is_local)
			on_e1++;
	}
	EXPECT_EQ(locals, 4);
	EXPECT_EQ(on_e1, 5);
}

TEST_F(br_sysfs, writes_need_privilege_and_never_wait_for_the_lock)
{
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(write_at(br, brfile("hello_time"), "300"), -EPERM);
		EXPECT_EQ(write_at(br, brfile("group_addr"), "01:80:c2:00:00:0e"), -EPERM);
		EXPECT_EQ(write_at(e0, portfile("priority"), "5"), -EPERM);
	}
	rtnl_lock();
	EXPECT_EQ(write_at(br, brfile("hello_time"), "300"), -ERESTARTNOINTR);
	EXPECT_EQ(write_at(br, brfile("group_addr"), "01:80:c2:00:00:0e"), -ERESTARTNOINTR);
	EXPECT_EQ(write_at(e0, portfile("priority"), "5"), -ERESTARTNOINTR);
	EXPECT_TRUE(test_tsk_thread_flag(current, _TIF_SIGPENDING));
	rtnl_unlock();
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_EQ(read_at(br, brfile("hello_time")), "200\n");
	EXPECT_EQ(read_at(br, brfile("group_addr")), "01:80:c2:00:00:00\n");
	EXPECT_EQ(read_at(e0, portfile("priority")), "32\n");
	EXPECT_EQ(state_changes + link_notifies, 0);
}

TEST_F(br_sysfs, port_writes_store_or_refuse_and_announce_only_success)
{
	struct {
		const char *file;
		const char *text;
		ssize_t result;
		const char *shows;
	} cases[] = {
		{"priority", "x", -EINVAL, "32\n"},
		{"priority", "64", -ERANGE, "32\n"},
		{"priority", "0x3f", 0, "63\n"},
		{"path_cost", "0", -ERANGE, "5\n"},
		{"path_cost", "100", 0, "100\n"},
		{"group_fwd_mask", "2", -EINVAL, "0x0\n"},
		{"group_fwd_mask", "1", 0, "0x1\n"},
		{"hairpin_mode", "1", 0, "1\n"},
		{"bpdu_filter", "1", 0, "1\n"},
		{"isolated", "0", 0, "0\n"},
		{"backup_port", "nosuch\n", -ENOENT, ""},
		{"backup_port", "e1\n", 0, "e1\n"},
		{"backup_port", "e0", -EINVAL, "e1\n"},
		{"backup_port", "\n", 0, ""},
		{"multicast_router", "4", -EINVAL, "1\n"},
		{"multicast_router", "2", 0, "2\n"},
		{"state", "1", -EINVAL, "3\n"},
	};
	set_up(br, true);
	for (auto &c : cases) {
		int before = link_notifies;
		ssize_t want = c.result ? c.result : (ssize_t)strlen(c.text);
		EXPECT_EQ(write_at(e0, portfile(c.file), c.text), want) << c.file << " " << c.text;
		EXPECT_EQ(read_at(e0, portfile(c.file)), c.shows) << c.file << " " << c.text;
		EXPECT_EQ(link_notifies - before, c.result ? 0 : 1) << c.file << " " << c.text;
	}
	EXPECT_EQ(port_of(e0)->flags & (BR_HAIRPIN_MODE | BR_BPDU_FILTER), BR_HAIRPIN_MODE | BR_BPDU_FILTER);
	EXPECT_EQ(port_of(e1)->backup_users, 0);
}

TEST_F(br_sysfs, learning_off_recounts_the_automatic_ports)
{
	struct net_bridge *b = br_of(br);
	ASSERT_EQ(b->auto_port_count, 2u);
	// A port still flooding unknown unicast stays automatic.
	EXPECT_EQ(write_at(e0, portfile("unicast_flood"), "0"), 1);
	EXPECT_EQ(b->auto_port_count, 2u);
	EXPECT_EQ(write_at(e0, portfile("learning"), "0"), 1);
	EXPECT_FALSE(port_of(e0)->flags & BR_LEARNING);
	EXPECT_EQ(b->auto_port_count, 1u);
	EXPECT_EQ(read_at(e0, portfile("learning")), "0\n");
	// The same value again changes nothing, and is still a success.
	EXPECT_EQ(write_at(e0, portfile("learning"), "0"), 1);
	EXPECT_EQ(write_at(e0, portfile("learning"), "1"), 1);
	EXPECT_EQ(b->auto_port_count, 2u);
}

TEST_F(br_sysfs, a_renamed_port_renames_its_brif_link)
{
	rtnl_lock();
	ASSERT_EQ(dev_change_name(e0, "lan0"), 0);
	rtnl_unlock();
	EXPECT_EQ(node_at(br, "brif/e0"), nullptr);
	EXPECT_EQ(read_at(br, "brif/lan0/priority"), "32\n");
	EXPECT_STREQ(port_of(e0)->brif_link_name, "lan0");
	// Detaching removes the link under its new name.
	ASSERT_EQ(detach(br, e0), 0);
	EXPECT_EQ(node_at(br, "brif/lan0"), nullptr);
}

TEST_F(br_sysfs, a_link_that_cannot_follow_a_rename_keeps_its_name)
{
	// A link of the new name is in the way.
	ASSERT_EQ(sysfs_create_link(br_of(br)->brif_dir, &port_of(e1)->brport_kobj, "lan0"), 0);
	rtnl_lock();
	dev_change_name(e0, "lan0");
	rtnl_unlock();
	EXPECT_TRUE(log.contains("unable to rename link e0 to lan0")) << log.joined();
	EXPECT_STREQ(port_of(e0)->brif_link_name, "e0");
	EXPECT_EQ(read_at(br, "brif/e0/priority"), "32\n");
	sysfs_remove_link(br_of(br)->brif_dir, "lan0");
}

TEST_F(br_sysfs, a_deleted_bridge_takes_its_files_along)
{
	rtnl_lock();
	ASSERT_EQ(br_bridge_del(&init_net, "br0"), 0);
	rtnl_unlock();
	bridges.clear();
	EXPECT_EQ(node_at(e0, "brport"), nullptr);
	// A new bridge of the same name gets its files again.
	struct net_device *again = bridge("br0");
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(read_at(again, brfile("stp_state")), "0\n");
	EXPECT_NE(node_at(again, "brif"), nullptr);
}

} // namespace
