// Devlink packet traps, trap groups and policers: the generic tables,
// registration with its checks and roll-back, the announcements at
// instance registration, unregistration's drop-first order, the
// counters the receive path feeds, the messages, and the get and set
// requests on actions, bound policers and policer limits.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

// The generic traps by id as the system promises them to user space.
const char *const generic_traps[] = {
	"source_mac_is_multicast", "vlan_tag_mismatch", "ingress_vlan_filter", "ingress_spanning_tree_filter",
	"port_list_is_empty", "port_loopback_filter", "blackhole_route", "ttl_value_is_too_small", "tail_drop",
	"non_ip", "uc_dip_over_mc_dmac", "dip_is_loopback_address", "sip_is_mc", "sip_is_loopback_address",
	"ip_header_corrupted", "ipv4_sip_is_limited_bc", "ipv6_mc_dip_reserved_scope",
	"ipv6_mc_dip_interface_local_scope", "mtu_value_is_too_small", "unresolved_neigh",
	"mc_reverse_path_forwarding", "reject_route", "ipv4_lpm_miss", "ipv6_lpm_miss", "non_routable_packet",
	"decap_error", "overlay_smac_is_mc", "ingress_flow_action_drop", "egress_flow_action_drop", "stp", "lacp",
	"lldp", "igmp_query", "igmp_v1_report", "igmp_v2_report", "igmp_v3_report", "igmp_v2_leave", "mld_query",
	"mld_v1_report", "mld_v2_report", "mld_v1_done", "ipv4_dhcp", "ipv6_dhcp", "arp_request", "arp_response",
	"arp_overlay", "ipv6_neigh_solicit", "ipv6_neigh_advert", "ipv4_bfd", "ipv6_bfd", "ipv4_ospf", "ipv6_ospf",
	"ipv4_bgp", "ipv6_bgp", "ipv4_vrrp", "ipv6_vrrp", "ipv4_pim", "ipv6_pim", "uc_loopback", "local_route",
	"external_route", "ipv6_uc_dip_link_local_scope", "ipv6_dip_all_nodes", "ipv6_dip_all_routers",
	"ipv6_router_solicit", "ipv6_router_advert", "ipv6_redirect", "ipv4_router_alert", "ipv6_router_alert",
	"ptp_event", "ptp_general", "flow_action_sample", "flow_action_trap", "early_drop", "vxlan_parsing",
	"llc_snap_parsing", "vlan_parsing", "pppoe_ppp_parsing", "mpls_parsing", "arp_parsing", "ip_1_parsing",
	"ip_n_parsing", "gre_parsing", "udp_parsing", "tcp_parsing", "ipsec_parsing", "sctp_parsing",
	"dccp_parsing", "gtp_parsing", "esp_parsing", "blackhole_nexthop", "dmac_filter", "eapol", "locked_port",
};
// Position is the group's id here too: "l2_drops" is 0, "stp" is 6 and "eapol" is 26. Inserting a
// name in the middle shifts the ids after it and fails the comparison below.
const char *const generic_groups[] = {
	"l2_drops", "l3_drops", "l3_exceptions", "buffer_drops", "tunnel_drops", "acl_drops", "stp",
	"lacp", "lldp", "mc_snooping", "dhcp", "neigh_discovery", "bfd", "ospf",
	"bgp", "vrrp", "pim", "uc_loopback", "local_delivery", "external_delivery", "ipv6",
	"ptp_event", "ptp_general", "acl_sample", "acl_trap", "parser_error_drops", "eapol",
};

// Walks both tables from id 0 to the last entry and then asks for one id more, so a missing entry
// and an extra one both show up.
TEST(devlink_trap_tables, every_generic_id_has_its_name_and_type)
{
	// Ties the table's length to the loop bound below. A name added or lost in the table stops the
	// build instead of shifting the comparison or reading past the array.
	static_assert(sizeof(generic_traps) / sizeof(generic_traps[0]) == 94);
	for (unsigned int id = 0; id <= 93; id++) {
		SCOPED_TRACE(id);
		enum devlink_trap_type type;
		const char *name = devlink_trap_generic_name(id, &type);
		// An assertion rather than an expectation, because the string comparison after it needs a
		// real name.
		ASSERT_NE(name, nullptr);
		EXPECT_STREQ(name, generic_traps[id]);
		// Types are given by id ranges. Id 7 is "ttl_value_is_too_small", 18 to 23 run from
		// "mtu_value_is_too_small" to "ipv6_lpm_miss", and 25 is "decap_error". Id 24,
		// "non_routable_packet", sits between them and falls through to a drop.
		bool exception = id == 7 || (id >= 18 && id <= 23) || id == 25;
		// Ids 29 to 72 run from "stp" to "flow_action_trap". "eapol", at 92, is a control trap
		// outside that block, between two drop traps.
		bool control = (id >= 29 && id <= 72) || id == 92;
		EXPECT_EQ(type, exception ? DEVLINK_TRAP_TYPE_EXCEPTION
				: control ? DEVLINK_TRAP_TYPE_CONTROL
					  : DEVLINK_TRAP_TYPE_DROP);
	}
	enum devlink_trap_type type;
	// The first id past the table must give null, not a neighbouring entry.
	EXPECT_EQ(devlink_trap_generic_name(94, &type), nullptr);
	for (unsigned int id = 0; id <= 26; id++)
		EXPECT_STREQ(devlink_trap_group_generic_name(id), generic_groups[id]) << id;
	EXPECT_EQ(devlink_trap_group_generic_name(27), nullptr);
}

// Fixture with one instance, its recording driver and two sockets. Tests send requests on one
// socket, read announcements from the other, and compare the driver's call log with the state kept
// in the instance's lists.
class devlink_trap_test : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	// Belongs to the current instance. A test that replaces dl has to fetch this again and fill
	// the operations anew before registering anything.
	kdl_drv *drv = nullptr;
	// s carries requests and their answers. mon is opened as a listener and collects
	// notifications, so the two kinds of message do not mix.
	struct socket *s = nullptr, *mon = nullptr;

	/* An instance "sw" whose driver has every trap slot, its tables registered, the group read out. */
	void SetUp() override
	{
		kdl_test::SetUp();
		s = sock();
		mon = sock(true);
		dl = instance("sw");
		drv = kdl_drv_of(dl);
		kdl_trap_ops(drv);
	}
	// Registers the standard policers, groups and traps, then forgets the calls and messages this
	// caused. What a test finds in the log or on the monitor afterwards comes from its own steps.
	void with_tables()
	{
		ASSERT_EQ(kdl_traps_register(dl), 0);
		drv->trap_calls.clear();
		read_all(mon);
	}
	/* The policers and groups alone. */
	int policers_and_groups()
	{
		// The devl_ functions expect the caller to hold the instance lock. The devlink_ variants
		// used elsewhere in these tests are called without it.
		devl_lock(dl);
		int err = devl_trap_policers_register(dl, kdl_policers, ARRAY_SIZE(kdl_policers));
		// Policers go first because a group can name its initial policer by id, and an id that is
		// not registered yet is refused.
		if (!err)
			err = devl_trap_groups_register(dl, kdl_trap_groups, ARRAY_SIZE(kdl_trap_groups));
		devl_unlock(dl);
		return err;
	}
	dl_answer req(u8 cmd, const std::string &attrs) { return ask(s, cmd, dl_handle("sw") + attrs); }
	static std::string trap(const char *name) { return nl_attr(DL_A_TRAP_NAME, nl_str(name)); }
	static std::string group(const char *name) { return nl_attr(DL_A_TRAP_GROUP_NAME, nl_str(name)); }
	static std::string action(u8 a) { return nl_attr(DL_A_TRAP_ACTION, dl_u8(a)); }
	static std::string policer(u32 id) { return nl_attr(DL_A_TRAP_POLICER_ID, nl_u32(id)); }
	struct devlink_trap_item *item(const char *name)
	{
		// The context the driver was given at trap initialisation is the list item itself, so a
		// cast is enough. at() throws for a name that was not initialised, which ends the test
		// instead of passing on a null item.
		return (struct devlink_trap_item *)drv->trap_ctx.at(name);
	}
	struct devlink_trap_group_item *group_item(const char *name)
	{
		struct devlink_trap_group_item *g;
		// Compares by name, as groups have no driver context to look up. A group that was rolled
		// back or unregistered gives null, which tests use as proof that it is gone.
		list_for_each_entry(g, &dl->trap_group_list, list)
			if (!strcmp(g->group->name, name))
				return g;
		return nullptr;
	}
	/* The commands of the notifications waiting on the monitor, with each one's name or id. */
	std::vector<std::string> notes()
	{
		std::vector<std::string> out;
		for (auto &m : read_all(mon).msgs) {
			auto a = dl_attrs(m);
			// The trap name has to be tested first: a trap's message carries its group's name as
			// well, so the other order would list "stp" the trap and "kdl_bad_crc" under their
			// groups. c_str() also drops the terminating NUL stored in the attribute.
			std::string what = a.count(DL_A_TRAP_NAME)	   ? a[DL_A_TRAP_NAME].c_str()
					   : a.count(DL_A_TRAP_GROUP_NAME) ? a[DL_A_TRAP_GROUP_NAME].c_str()
									   : std::to_string(nl_get_u32(a[DL_A_TRAP_POLICER_ID]));
			out.push_back(std::to_string(dl_cmd(m)) + " " + what);
		}
		return out;
	}
	/* Packets and bytes of a message's statistics nest. */
	static std::pair<u64, u64> counters(const std::string &msg)
	{
		auto st = nl_attr_map(dl_attrs(msg)[DL_A_STATS]);
		u64 p = 0, b = 0;
		// The values sit in the message as raw bytes without a promised alignment for a u64, so
		// they are copied out rather than read through a pointer.
		memcpy(&p, st[DL_A_STATS_RX_PACKETS].data(), 8);
		memcpy(&b, st[DL_A_STATS_RX_BYTES].data(), 8);
		return {p, b};
	}
};

// Feeds single-entry arrays through each check, keeping the accepted ones registered so that a
// later case can collide with them. Group 0 must exist for the accepted cases, hence the policers
// and groups first.
TEST_F(devlink_trap_test, trap_registration_checks)
{
	ASSERT_EQ(policers_and_groups(), 0);
	struct case_t {
		const char *what;
		// Initialisers run: type, initial action, generic flag, id, name, initial group id,
		// metadata. Generic ids end at 93, so a driver's own ids start at 94; the cases try both
		// sides of that limit.
		struct devlink_trap trap;
		int err;
	} cases[] = {
		{"driver trap with a generic name", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 200, "tail_drop", 0, 0}, -EEXIST},
		{"generic id 94", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, true, 94, "x", 0, 0}, -EINVAL},
		{"generic id with another name", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, true, 1, "tail_drop", 0, 0}, -EINVAL},
		{"generic id with another type", {DEVLINK_TRAP_TYPE_CONTROL, DEVLINK_TRAP_ACTION_DROP, true, 8, "tail_drop", 0, 0}, -EINVAL},
		{"driver id 93", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 93, "mine", 0, 0}, -EINVAL},
		{"no name", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 100, nullptr, 0, 0}, -EINVAL},
		{"generic id 93", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, true, 93, "locked_port", 0, 0}, 0},
		{"driver id 94", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 94, "mine", 0, 0}, 0},
		{"a second of a name", {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 95, "mine", 0, 0}, -EEXIST},
	};
	devl_lock(dl);
	// By reference on purpose: an accepted trap stays in use by the list after the call, so it
	// must be the array's element and not a loop copy.
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(devl_traps_register(dl, &c.trap, 1, nullptr), c.err);
	}
	// A null array is fine with a count of 0 but refused with a count of 1.
	EXPECT_EQ(devl_traps_register(dl, nullptr, 0, nullptr), 0);
	EXPECT_EQ(devl_traps_register(dl, nullptr, 1, nullptr), -EINVAL);
	devl_unlock(dl);
	// Takes away the init slot, then the action slot. With a count of 0 there is no trap to object
	// to, so the error shows that the operations are checked before the count matters.
	for (int slot = 0; slot < 2; slot++) {
		auto saved = drv->ops;
		if (slot)
			drv->ops.trap_action_set = nullptr;
		else
			drv->ops.trap_init = nullptr;
		devl_lock(dl);
		EXPECT_EQ(devl_traps_register(dl, &cases[7].trap, 0, nullptr), -EINVAL) << "even for none";
		devl_unlock(dl);
		drv->ops = saved;
	}
	// A driver that refuses a trap has its own error passed on, and the trap does not stay listed:
	// the count below is still 2, for "locked_port" and "mine".
	drv->trap_init_result = -EIO;
	struct devlink_trap t = {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 300, "refused", 0, 0};
	devl_lock(dl);
	EXPECT_EQ(devl_traps_register(dl, &t, 1, nullptr), -EIO);
	devl_unlock(dl);
	EXPECT_EQ(list_count_nodes(&dl->trap_list), 2u);
	// The test's own entries go before the array holding them does.
	devlink_traps_unregister(dl, &cases[7].trap, 1);
	devlink_traps_unregister(dl, &cases[6].trap, 1);
	EXPECT_TRUE(list_empty(&dl->trap_list));
}

// The third trap names group 55, which is not registered. The first two are already announced and
// initialised by then and must be taken back, newest first.
TEST_F(devlink_trap_test, a_trap_of_an_unknown_group_rolls_the_array_back)
{
	ktest_expect_warning("net/devlink/trap.cpp:");
	ASSERT_EQ(policers_and_groups(), 0);
	const struct devlink_trap traps[] = {
		kdl_traps[0],
		{DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 201, "second", 0, 0},
		{DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 202, "lost", 55, 0},
	};
	// Registering policers and groups has left messages and driver calls behind; both are cleared
	// so that the exact comparisons below see the traps alone.
	read_all(mon);
	drv->trap_calls.clear();
	KlogCapture log;
	devl_lock(dl);
	EXPECT_EQ(devl_traps_register(dl, traps, 3, nullptr), -EINVAL);
	devl_unlock(dl);
	EXPECT_EQ(kdl_warnings(log, "trap.cpp"), 1);
	EXPECT_TRUE(list_empty(&dl->trap_list));
	// 63 goes out when a trap is added and 64 when it is removed. "lost" appears in neither this
	// list nor the driver's calls, since its group lookup fails before both.
	EXPECT_EQ(notes(), (std::vector<std::string>{"63 source_mac_is_multicast", "63 second", "64 second",
						     "64 source_mac_is_multicast"}));
	// Roll-back skips the drop-and-wait step.
	EXPECT_EQ(drv->trap_calls, (std::vector<std::string>{"init source_mac_is_multicast", "init second",
							     "fini second", "fini source_mac_is_multicast"}));
}

TEST_F(devlink_trap_test, policer_and_group_checks)
{
	ktest_expect_warning("net/devlink/trap.cpp:");
	struct pcase {
		const char *what;
		// Initialisers run: id, initial rate, initial burst, maximum rate, minimum rate, maximum
		// burst, minimum burst. The maximum comes before the minimum, so 10, 11 in the rate pair
		// is the reversed case.
		struct devlink_trap_policer p;
		int err;
		int warnings;
	} pcases[] = {
		{"id 0", {0, 1, 1, 10, 1, 10, 1}, -EINVAL, 1},
		{"minimum rate above maximum", {5, 1, 1, 10, 11, 10, 1}, -EINVAL, 1},
		{"minimum burst above maximum", {5, 1, 1, 10, 1, 10, 11}, -EINVAL, 1},
		{"equal limits", {5, 10, 10, 10, 10, 10, 10}, 0, 0},
		{"a second of an id", {5, 1, 1, 10, 1, 10, 1}, -EEXIST, 0},
	};
	devl_lock(dl);
	for (auto &c : pcases) {
		SCOPED_TRACE(c.what);
		// A fresh capture for each case, so a warning from an earlier case is not counted again.
		// Bad limits warn, while a duplicate id is refused quietly.
		KlogCapture log;
		EXPECT_EQ(devl_trap_policers_register(dl, &c.p, 1), c.err);
		EXPECT_EQ(kdl_warnings(log, "trap.cpp"), c.warnings);
	}
	{
		const struct devlink_trap_policer p6 = {6, 1, 1, 10, 1, 10, 1};
		// Makes the first allocation fail. The list must still hold just policer 5 afterwards, so
		// the failed entry leaves nothing behind.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(devl_trap_policers_register(dl, &p6, 1), -ENOMEM);
	}
	EXPECT_EQ(list_count_nodes(&dl->trap_policer_list), 1u);
	struct gcase {
		const char *what;
		// Initialisers run: name, id, generic flag, initial policer id. A policer id of 0 means
		// none, and 9 is refused because only policer 5 was registered above.
		struct devlink_trap_group g;
		int err;
	} gcases[] = {
		{"generic id 27", {"x", 27, true, 0}, -EINVAL},
		{"generic id with another name", {"stp", 0, true, 0}, -EINVAL},
		{"driver group with a generic name", {"stp", 100, false, 0}, -EEXIST},
		{"driver id 26", {"mine", 26, false, 0}, -EINVAL},
		{"unknown policer", {"mine", 27, false, 9}, -EINVAL},
		{"driver id 27 on policer 5", {"mine", 27, false, 5}, 0},
		{"a second of a name", {"mine", 28, false, 0}, -EEXIST},
	};
	for (auto &c : gcases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(devl_trap_groups_register(dl, &c.g, 1), c.err);
	}
	devl_unlock(dl);
	// A failing group later in an array takes the earlier ones back.
	const struct devlink_trap_group pair[] = {{"lacp", 7, true, 0}, {"lldp", 7, true, 0}};
	// "lacp" is valid as id 7 and gets registered; "lldp" with the same id fails the name check,
	// and "lacp" must then go too. The lock was released above because this variant takes it
	// itself.
	EXPECT_EQ(devlink_trap_groups_register(dl, pair, 2), -EINVAL);
	EXPECT_EQ(group_item("lacp"), nullptr);
	EXPECT_EQ(list_count_nodes(&dl->trap_group_list), 1u);
	// Index 5 is the one group accepted above. It is bound to policer 5, so it leaves before that
	// policer does.
	devlink_trap_groups_unregister(dl, &gcases[5].g, 1);
	devl_lock(dl);
	devl_trap_policers_unregister(dl, &pcases[3].p, 1);
	devl_unlock(dl);
}

// Objects registered before their instance are held back and announced with it: policers, then
// groups, then traps, so that a listener knows a policer or group before something refers to it.
// Unregistering sends the exact reverse.
TEST_F(devlink_trap_test, instance_registration_announces_each_list_in_order_and_back)
{
	drop(dl);
	// Replaces the fixture's instance with one that is created but not registered yet; the last
	// argument makes the difference.
	dl = instance("sw", true, BIT(1), 0, false);
	drv = kdl_drv_of(dl);
	kdl_trap_ops(drv);
	read_all(mon);
	ASSERT_EQ(kdl_traps_register(dl), 0);
	EXPECT_TRUE(read_all(mon).msgs.empty()) << "nothing is sent before the instance is";
	ASSERT_EQ(devlink_register(dl), 0);
	auto n = notes();
	// The first message is not about traps, so it is taken off before the comparison. On the way
	// out the corresponding one comes last.
	n.erase(n.begin());
	EXPECT_EQ(n, (std::vector<std::string>{"71 1", "71 2", "67 l2_drops", "67 stp", "67 kdl_misc",
					       "63 source_mac_is_multicast", "63 ttl_value_is_too_small", "63 stp",
					       "63 kdl_bad_crc"}));
	devlink_unregister(dl);
	n = notes();
	n.pop_back();
	EXPECT_EQ(n, (std::vector<std::string>{"64 kdl_bad_crc", "64 stp", "64 ttl_value_is_too_small",
					       "64 source_mac_is_multicast", "68 kdl_misc", "68 stp", "68 l2_drops",
					       "72 2", "72 1"}));
}

TEST_F(devlink_trap_test, unregistration_sets_every_trap_to_drop_before_any_goes)
{
	ktest_expect_warning("net/devlink/trap.cpp:");
	with_tables();
	devl_lock(dl);
	// The driver hears "action ... 0", which is drop, for each trap before the first "fini". Both
	// passes run from the last trap to the first.
	devl_traps_unregister(dl, kdl_traps, ARRAY_SIZE(kdl_traps));
	KlogCapture log;
	devl_trap_groups_unregister(dl, kdl_trap_groups, 1);
	// The same group a second time: the name is no longer found, which warns once and sends
	// nothing, so "68 l2_drops" appears a single time below.
	devl_trap_groups_unregister(dl, kdl_trap_groups, 1);
	EXPECT_EQ(kdl_warnings(log, "trap.cpp"), 1) << "an unregistered name";
	devl_unlock(dl);
	EXPECT_EQ(drv->trap_calls,
		  (std::vector<std::string>{"action kdl_bad_crc 0", "action stp 0", "action ttl_value_is_too_small 0",
					    "action source_mac_is_multicast 0", "fini kdl_bad_crc", "fini stp",
					    "fini ttl_value_is_too_small", "fini source_mac_is_multicast"}));
	EXPECT_EQ(notes(), (std::vector<std::string>{"64 kdl_bad_crc", "64 stp", "64 ttl_value_is_too_small",
						     "64 source_mac_is_multicast", "68 l2_drops"}));
	devl_lock(dl);
	// Policer 1 is the one "l2_drops" was bound to, so it goes after that group.
	devl_trap_policers_unregister(dl, kdl_policers, 1);
	devl_unlock(dl);
	EXPECT_EQ(drv->trap_calls.back(), "policer_fini 1");
}

// One received packet is counted twice, on its trap and on the trap's group: 1000 packets of 64
// bytes must give 64000 bytes in both places, read directly and through a request.
TEST_F(devlink_trap_test, reports_count_on_the_trap_and_its_group)
{
	with_tables();
	EXPECT_EQ(devlink_trap_ctx_priv(drv->trap_ctx.at("stp")), dl);
	for (int i = 0; i < 1000; i++)
		kdl_trap_rx(dl, "source_mac_is_multicast", 64);
	kdl_trap_rx(dl, "stp", 10);
	struct devlink_stats sum;
	devlink_trap_stats_read(item("source_mac_is_multicast")->stats, &sum);
	EXPECT_EQ(sum.rx_packets, 1000u);
	EXPECT_EQ(sum.rx_bytes, 64000u);
	devlink_trap_stats_read(group_item("l2_drops")->stats, &sum);
	EXPECT_EQ(sum.rx_packets, 1000u);
	EXPECT_EQ(sum.rx_bytes, 64000u);
	auto a = req(DL_CMD_TRAP_GET, trap("source_mac_is_multicast"));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(counters(a.msgs[0]), (std::pair<u64, u64>{1000, 64000}));
	a = req(DL_CMD_TRAP_GROUP_GET, group("stp"));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(counters(a.msgs[0]), (std::pair<u64, u64>{1, 10}));
}

TEST_F(devlink_trap_test, a_reader_retries_a_copy_a_report_was_inside)
{
	with_tables();
	// The counters are kept per CPU. This is the current CPU's copy, the one the report below will
	// update.
	struct devlink_stats *copy = this_cpu_ptr(item("stp")->stats);
	// Just below a carry into the high half, so a torn read would be off by 2^32.
	copy->rx_bytes = 0xfffffff0ull;
	copy->rx_packets = 7;
	struct devlink_stats sum;
	unsigned int start = raw_seqcount_begin(&copy->syncp);
	// A report that lands between a reader's sample and its check.
	kdl_trap_rx(dl, "stp", 0x20);
	EXPECT_TRUE(read_seqcount_retry(&copy->syncp, start)) << "the reader sees the report moved the count";
	devlink_trap_stats_read(item("stp")->stats, &sum);
	EXPECT_EQ(sum.rx_bytes, 0x100000010ull);
	EXPECT_EQ(sum.rx_packets, 8u);
	// An odd sequence would mean a writer is still inside; after the report it must be even again
	// or readers would keep waiting.
	EXPECT_EQ(copy->syncp.sequence % 2, 0u);
}

TEST_F(devlink_trap_test, messages)
{
	with_tables();
	drv->trap_drops = 42;
	auto a = req(DL_CMD_TRAP_GET, trap("kdl_bad_crc"));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_TRAP_NEW);
	// Collected as a list because the map from dl_attrs loses the order in which attributes were
	// written, and the order is checked here.
	std::vector<int> order;
	for (auto &[t, p] : nl_attrs(genl_payload(a.msgs[0])))
		order.push_back(t);
	EXPECT_EQ(order, (std::vector<int>{1, 2, 135, 130, 132, 131, 134, 129})) << "no generic flag";
	auto m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(m[DL_A_TRAP_GROUP_NAME], nl_str("kdl_misc"));
	EXPECT_EQ(nl_attr_map(m[DL_A_TRAP_METADATA]).size(), 2u);
	auto st = nl_attr_map(m[DL_A_STATS]);
	EXPECT_EQ(st[DL_A_STATS_RX_DROPPED], nl_u64(42));

	// A failing drop counter breaks off the message. The requester sees -EMSGSIZE rather than the
	// driver's -EIO, and a dump comes back empty.
	drv->drop_counter_result = -EIO;
	EXPECT_EQ(req(DL_CMD_TRAP_GET, trap("kdl_bad_crc")).err, -EMSGSIZE);
	EXPECT_EQ(dump(s, DL_CMD_TRAP_GET).msgs.size(), 0u);
	drv->drop_counter_result = 0;
	// A missing counter slot is different from a failing one: the messages are sent in full, just
	// without the dropped count.
	drv->ops.trap_drop_counter_get = nullptr;
	a = dump(s, DL_CMD_TRAP_GET);
	ASSERT_EQ(a.msgs.size(), 4u);
	m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(m.count(DL_A_GENERIC), 1u);
	EXPECT_EQ(nl_attr_map(m[DL_A_STATS]).count(DL_A_STATS_RX_DROPPED), 0u);

	a = dump(s, DL_CMD_TRAP_GROUP_GET);
	ASSERT_EQ(a.msgs.size(), 3u);
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[0])[DL_A_TRAP_POLICER_ID]), 1u);
	EXPECT_EQ(dl_attrs(a.msgs[1]).count(DL_A_TRAP_POLICER_ID), 0u);
	EXPECT_EQ(dl_attrs(a.msgs[2]).count(DL_A_GENERIC), 0u);

	drv->policer_drops = 3;
	a = req(DL_CMD_TRAP_POLICER_GET, policer(2));
	ASSERT_EQ(a.msgs.size(), 1u);
	m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(m[DL_A_TRAP_POLICER_RATE], nl_u64(500));
	EXPECT_EQ(m[DL_A_TRAP_POLICER_BURST], nl_u64(64));
	EXPECT_EQ(nl_attr_map(m[DL_A_STATS])[DL_A_STATS_RX_DROPPED], nl_u64(3));
}

// Two stages: with nothing registered each request is unsupported, and once the tables exist an
// unknown name or id is a missing object with its own message. Leaving the name or id out counts
// as unknown.
TEST_F(devlink_trap_test, gets_of_what_is_not_there)
{
	struct case_t {
		u8 cmd;
		std::string attrs;
		int err;
		const char *msg;
	} empty[] = {{DL_CMD_TRAP_GET, trap("stp"), -EOPNOTSUPP, ""},
		     {DL_CMD_TRAP_GROUP_GET, group("stp"), -EOPNOTSUPP, ""},
		     {DL_CMD_TRAP_POLICER_GET, policer(1), -EOPNOTSUPP, ""},
		     {DL_CMD_TRAP_SET, trap("stp"), -EOPNOTSUPP, ""},
		     {DL_CMD_TRAP_GROUP_SET, group("stp"), -EOPNOTSUPP, ""},
		     {DL_CMD_TRAP_POLICER_SET, policer(1), -EOPNOTSUPP, ""}};
	for (auto &c : empty)
		EXPECT_EQ(req(c.cmd, c.attrs).err, c.err) << (int)c.cmd;
	with_tables();
	struct case_t missing[] = {
		{DL_CMD_TRAP_GET, trap("nope"), -ENOENT, "Device did not register this trap"},
		{DL_CMD_TRAP_GET, "", -ENOENT, "Device did not register this trap"},
		{DL_CMD_TRAP_SET, trap("nope") + action(1), -ENOENT, "Device did not register this trap"},
		{DL_CMD_TRAP_GROUP_GET, group("nope"), -ENOENT, "Device did not register this trap group"},
		{DL_CMD_TRAP_GROUP_SET, "", -ENOENT, "Device did not register this trap group"},
		{DL_CMD_TRAP_POLICER_GET, policer(3), -ENOENT, "Device did not register this trap policer"},
		{DL_CMD_TRAP_POLICER_SET, "", -ENOENT, "Device did not register this trap policer"},
		{DL_CMD_TRAP_GROUP_SET, group("stp") + policer(9), -ENOENT, "Device did not register this trap policer"},
	};
	for (auto &c : missing) {
		SCOPED_TRACE(c.msg);
		auto a = req(c.cmd, c.attrs);
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	// Lookups come before the driver is involved. This also covers the last case, where the group
	// exists and only its policer is missing.
	EXPECT_TRUE(drv->trap_calls.empty());
}

TEST_F(devlink_trap_test, trap_set_changes_drop_traps_only)
{
	with_tables();
	// A control trap keeps its action, and that is no error.
	auto a = req(DL_CMD_TRAP_SET, trap("stp") + action(0));
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(a.ext_msg, "Cannot change action of non-drop traps. Skipping");
	EXPECT_EQ(item("stp")->action, DEVLINK_TRAP_ACTION_TRAP);
	EXPECT_TRUE(drv->trap_calls.empty());
	// Asking a control trap for the action it already has is not skipped: the request reaches the
	// driver. Skipping applies when the action would change.
	EXPECT_EQ(req(DL_CMD_TRAP_SET, trap("stp") + action(1)).err, 0);
	EXPECT_EQ(drv->trap_calls, (std::vector<std::string>{"action stp 1"}));

	drv->trap_calls.clear();
	EXPECT_EQ(req(DL_CMD_TRAP_SET, trap("source_mac_is_multicast")).err, 0);
	EXPECT_TRUE(drv->trap_calls.empty()) << "no action, nothing called";
	a = req(DL_CMD_TRAP_SET, trap("source_mac_is_multicast") + action(3));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Invalid trap action");
	EXPECT_EQ(req(DL_CMD_TRAP_SET, trap("source_mac_is_multicast") + action(2)).err, 0);
	EXPECT_EQ(item("source_mac_is_multicast")->action, DEVLINK_TRAP_ACTION_MIRROR);
	// The driver is asked before the stored action is updated, so after its refusal the trap still
	// reads as mirror, set just above.
	drv->trap_action_result = -EIO;
	EXPECT_EQ(req(DL_CMD_TRAP_SET, trap("source_mac_is_multicast") + action(1)).err, -EIO);
	EXPECT_EQ(item("source_mac_is_multicast")->action, DEVLINK_TRAP_ACTION_MIRROR) << "a refusal changes nothing";
	EXPECT_TRUE(read_all(mon).msgs.empty()) << "sets are not announced";
}

TEST_F(devlink_trap_test, group_set_with_the_group_action_slot)
{
	with_tables();
	// kdl_misc holds an exception trap (trap) and a drop trap (drop).
	EXPECT_EQ(req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + action(0) + policer(1)).err, 0);
	EXPECT_EQ(drv->trap_calls, (std::vector<std::string>{"group_action kdl_misc 0", "group_set kdl_misc 1"}));
	EXPECT_EQ(item("ttl_value_is_too_small")->action, DEVLINK_TRAP_ACTION_TRAP);
	EXPECT_EQ(item("kdl_bad_crc")->action, DEVLINK_TRAP_ACTION_DROP);
	// The group action reaches the driver as one call, but among the items only the drop trap
	// follows it. The request names no policer, so the binding to policer 1 stays.
	EXPECT_EQ(req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + action(1)).err, 0);
	EXPECT_EQ(item("kdl_bad_crc")->action, DEVLINK_TRAP_ACTION_TRAP);
	EXPECT_EQ(group_item("kdl_misc")->policer_item->policer->id, 1u);

	drv->group_action_result = -EIO;
	drv->trap_calls.clear();
	// Action comes before policer. With the action refused, the request to unbind is not reached,
	// and the log holds a single call.
	EXPECT_EQ(req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + action(2) + policer(0)).err, -EIO);
	EXPECT_EQ(drv->trap_calls, (std::vector<std::string>{"group_action kdl_misc 2"})) << "stops at the action";
	EXPECT_EQ(item("kdl_bad_crc")->action, DEVLINK_TRAP_ACTION_TRAP);
	// The driver is still set to fail with -EIO, so getting -EINVAL shows that the value is
	// checked before the driver is called.
	auto a = req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + action(3));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Invalid trap action");

	// Policer 0 unbinds, and the message no longer names one.
	drv->group_action_result = 0;
	EXPECT_EQ(req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + policer(0)).err, 0);
	EXPECT_EQ(drv->trap_calls.back(), "group_set kdl_misc 0");
	a = req(DL_CMD_TRAP_GROUP_GET, group("kdl_misc"));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_attrs(a.msgs[0]).count(DL_A_TRAP_POLICER_ID), 0u);
	drv->group_set_result = -EBUSY;
	EXPECT_EQ(req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + policer(2)).err, -EBUSY);
	EXPECT_EQ(group_item("kdl_misc")->policer_item, nullptr);
	EXPECT_TRUE(read_all(mon).msgs.empty());
}

TEST_F(devlink_trap_test, group_set_without_the_group_slots_commits_part)
{
	drop(dl);
	dl = instance("sw");
	drv = kdl_drv_of(dl);
	kdl_trap_ops(drv, false, false);
	with_tables();
	// Without a group action slot the action is applied trap by trap, which works; binding the
	// policer then has no slot and fails. The action is not undone, and the message tells the user
	// so.
	auto a = req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + action(1) + policer(1));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "Trap group set failed, but some changes were committed already");
	EXPECT_EQ(drv->trap_calls, (std::vector<std::string>{"action ttl_value_is_too_small 1", "action kdl_bad_crc 1"}));
	EXPECT_EQ(item("kdl_bad_crc")->action, DEVLINK_TRAP_ACTION_TRAP);
	// Without an action nothing was committed: the plain error.
	a = req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + policer(1));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "");
	// Trap by trap: the first refusal ends it.
	drv->trap_calls.clear();
	drv->trap_action_result = -EIO;
	EXPECT_EQ(req(DL_CMD_TRAP_GROUP_SET, group("kdl_misc") + action(0)).err, -EIO);
	EXPECT_EQ(drv->trap_calls.size(), 1u);
	EXPECT_EQ(item("kdl_bad_crc")->action, DEVLINK_TRAP_ACTION_TRAP);
}

// Rate is checked before burst, and the limits themselves are allowed. In the first two cases the
// burst of 2000 is also out of range, yet the rate is what gets reported.
TEST_F(devlink_trap_test, policer_set_checks_the_limits_in_order)
{
	with_tables();
	// Policer 1: rate 10..100000, burst 8..1024, at 1000 and 128.
	struct case_t {
		std::string attrs;
		int err;
		const char *msg;
	} cases[] = {
		{nl_attr(DL_A_TRAP_POLICER_RATE, nl_u64(9)) + nl_attr(DL_A_TRAP_POLICER_BURST, nl_u64(2000)), -EINVAL,
		 "Policer rate lower than limit"},
		{nl_attr(DL_A_TRAP_POLICER_RATE, nl_u64(100001)) + nl_attr(DL_A_TRAP_POLICER_BURST, nl_u64(2000)),
		 -EINVAL, "Policer rate higher than limit"},
		{nl_attr(DL_A_TRAP_POLICER_BURST, nl_u64(7)), -EINVAL, "Policer burst size lower than limit"},
		{nl_attr(DL_A_TRAP_POLICER_BURST, nl_u64(1025)), -EINVAL, "Policer burst size higher than limit"},
		{nl_attr(DL_A_TRAP_POLICER_RATE, nl_u64(10)) + nl_attr(DL_A_TRAP_POLICER_BURST, nl_u64(1024)), 0, ""},
		{nl_attr(DL_A_TRAP_POLICER_BURST, nl_u64(8)), 0, ""},
		{nl_attr(DL_A_TRAP_POLICER_RATE, nl_u64(100000)), 0, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.msg);
		auto a = req(DL_CMD_TRAP_POLICER_SET, policer(1) + c.attrs);
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	// Refused requests do not reach the driver. Accepted values carry over: burst 8 alone is sent
	// with rate 10 from the request before, and rate 100000 alone with burst 8.
	EXPECT_EQ(drv->trap_calls, (std::vector<std::string>{"policer_set 1 10 1024", "policer_set 1 10 8",
							     "policer_set 1 100000 8"}))
		<< "a missing value is the current one";
	drv->policer_set_result = -EIO;
	EXPECT_EQ(req(DL_CMD_TRAP_POLICER_SET, policer(1) + nl_attr(DL_A_TRAP_POLICER_BURST, nl_u64(9))).err, -EIO);
	// After the driver's refusal of burst 9, the policer must still report the last accepted pair,
	// 100000 and 8.
	auto a = req(DL_CMD_TRAP_POLICER_GET, policer(1));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_TRAP_POLICER_RATE], nl_u64(100000));
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_TRAP_POLICER_BURST], nl_u64(8));
	drv->ops.trap_policer_set = nullptr;
	EXPECT_EQ(req(DL_CMD_TRAP_POLICER_SET, policer(1)).err, -EOPNOTSUPP);
	EXPECT_TRUE(read_all(mon).msgs.empty());
}

} // namespace
