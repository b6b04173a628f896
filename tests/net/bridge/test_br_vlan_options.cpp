// VLAN messages: requests that add, delete and change VLANs and ranges of
// a bridge or port with their answers and the announcements they make,
// byte for byte, and dumps compressed into ranges.
#include "test_br_vlan_options_env.h"
#include <functional>
#include <array>
#include <set>

namespace {

// Sends VLAN requests to a bridge or port as netlink messages and checks the answer, the
// announcements and the resulting state. Most cases are rows of a table: one parameterized test
// prepares a port, sends the row's attributes and compares what comes back with messages built
// from the same helpers. The remaining tests send several requests or read dumps, which are
// decoded into small comparable records of flags, ids and ranges. Announcements are collected as
// they are made, so what the preparation caused has to be discarded before the request under test.
struct net_bridge_port *port_of_dev(struct net_device *d) { return br_port_get_rtnl(d); }

// What the port holds in addition to its default VLAN. The second kind leaves a hole at 15 to stop
// a range halfway, and the last also sets the port's tunnel flag.
enum setup_kind { NONE, PORT_10_20, PORT_10_20_NO_15, TUNNEL_PORT_10_12 };
// ON_LOOSE is an Ethernet device that belongs to no bridge.
enum target_kind { ON_PORT, ON_BRIDGE, ON_LOOSE };

struct req_case {
	const char *name;
	setup_kind setup;
	target_kind target;
	u16 type;
	std::string attrs;
	int err;
	// An empty text means that the message is not compared, which also applies to a failing row
	// such as the refused group count.
	const char *text;
	// The announcements expected, given the target's interface index.
	std::function<std::vector<std::string>(int)> notes;
	// Link announcements expected (event of each).
	std::vector<int> link_events;
	// Runs after the announcements were compared and always gets the port, even when the request
	// went to the bridge. May be null.
	std::function<void(struct net_device *port)> check;
};

std::string opts_state(u8 s) { return nl_attr(BR_VLENT_STATE, u8s(s)); }
// Builds the nested tunnel option. With with_id false the id attribute is left out and the id
// argument has no effect.
std::string tunnel_opt(u32 cmd, u32 id, bool with_id = true)
{
	return nest(BR_VLENT_TUNNEL, (with_id ? nl_attr(BR_VLTUN_ID, u32s(id)) : "") + nl_attr(BR_VLTUN_CMD, u32s(cmd)));
}
// Builds the entry expected in an announcement. A last of 0 means a single VLAN and leaves the
// range attribute out altogether, since the comparison is byte for byte and a range attribute of 0
// would differ.
std::string note_entry(u16 flags, u16 vid, u16 last, const std::string &opts)
{
	std::string c = nl_attr(BR_VLENT_INFO, vinfo(flags, vid));
	if (last)
		c += nl_attr(BR_VLENT_RANGE, u16s(last));
	return nest(BR_VLMSG_ENTRY, c + opts);
}
// Expects silence. This is not the same as a null notes function, which selects the check for a
// global change.
auto no_notes = [](int) { return std::vector<std::string>{}; };

const req_case req_cases[] = {
	{"global_options_on_a_port", NONE, ON_PORT, RTM_NEWVLAN, nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(1))),
	 -EINVAL, "bridge: Global vlan options can only be set on bridge device", no_notes, {}, nullptr},
	{"options_only_state_on_a_range", PORT_10_20, ON_PORT, RTM_NEWVLAN,
	 entry_req(VLINFO_ONLY_OPTS, 10, 20, opts_state(BR_STATE_LEARNING)), 0, "",
	 [](int ifx) {
		 // All eleven VLANs end up with the same options, so one message with a range covers them.
		 return std::vector<std::string>{
			 vlan_note(RTM_NEWVLAN, ifx, note_entry(0, 10, 20, default_opts(BR_STATE_LEARNING)))};
	 },
	 {},
	 [](struct net_device *port) {
		 for (u16 v = 10; v <= 20; v++)
			 EXPECT_EQ(br_vlan_find(port_of_dev(port)->vlgrp, v)->state, BR_STATE_LEARNING) << v;
	 }},
	{"options_stop_at_a_missing_vlan", PORT_10_20_NO_15, ON_PORT, RTM_NEWVLAN,
	 entry_req(VLINFO_ONLY_OPTS, 10, 20, opts_state(BR_STATE_LEARNING)), -ENOENT,
	 "bridge: Vlan in range doesn't exist, can't process options",
	 [](int ifx) {
		 // The VLANs before the hole keep their new state although the request fails, and the
		 // announcement covers exactly those: 10 to 14.
		 return std::vector<std::string>{
			 vlan_note(RTM_NEWVLAN, ifx, note_entry(0, 10, 14, default_opts(BR_STATE_LEARNING)))};
	 },
	 {},
	 [](struct net_device *port) {
		 EXPECT_EQ(br_vlan_find(port_of_dev(port)->vlgrp, 14)->state, BR_STATE_LEARNING);
		 EXPECT_EQ(br_vlan_find(port_of_dev(port)->vlgrp, 16)->state, BR_STATE_FORWARDING);
	 }},
	{"tunnel_id_maps_a_range_to_consecutive_ids", TUNNEL_PORT_10_12, ON_PORT, RTM_NEWVLAN,
	 entry_req(VLINFO_ONLY_OPTS, 10, 12, tunnel_opt(RTM_SETLINK, 1000)), 0, "",
	 [](int ifx) {
		 std::string opts = nl_attr(BR_VLENT_STATE, u8s(3)) + nest(BR_VLENT_TUNNEL, nl_attr(BR_VLTUN_ID, u32s(1000))) +
				    nl_attr(BR_VLENT_NEIGH_SUPPRESS, u8s(0)) + nl_attr(BR_VLENT_MCAST_ROUTER, u8s(1));
		 return std::vector<std::string>{vlan_note(RTM_NEWVLAN, ifx, note_entry(0, 10, 12, opts))};
	 },
	 {},
	 [](struct net_device *port) {
		 // The given id belongs to the start of the range and the rest count up from it: 10 gets
		 // 1000, 11 gets 1001 and 12 gets 1002, which is 990 + v.
		 for (u16 v = 10; v <= 12; v++)
			 EXPECT_EQ(be64_to_cpu(br_vlan_find(port_of_dev(port)->vlgrp, v)->tunnel_id), 990u + v) << v;
	 }},
	{"tunnel_option_without_a_command", TUNNEL_PORT_10_12, ON_PORT, RTM_NEWVLAN,
	 entry_req(VLINFO_ONLY_OPTS, 10, 0, nest(BR_VLENT_TUNNEL, nl_attr(BR_VLTUN_ID, u32s(5)))), -ENOENT,
	 "bridge: Missing tunnel command attribute", no_notes, {}, nullptr},
	{"tunnel_option_on_a_port_without_the_flag", PORT_10_20, ON_PORT, RTM_NEWVLAN,
	 entry_req(VLINFO_ONLY_OPTS, 10, 0, tunnel_opt(RTM_SETLINK, 5)), -EINVAL,
	 "bridge: Port doesn't have tunnel flag set", no_notes, {}, nullptr},
	{"a_range_is_added_with_one_announcement", NONE, ON_PORT, RTM_NEWVLAN, entry_req(VLINFO_UNTAGGED, 10, 20), 0, "",
	 [](int ifx) {
		 return std::vector<std::string>{
			 vlan_note(RTM_NEWVLAN, ifx, note_entry(VLINFO_UNTAGGED, 10, 20, default_opts()))};
	 },
	 {RTM_SETLINK},
	 [](struct net_device *port) {
		 EXPECT_EQ(br_vlan_find(port_of_dev(port)->vlgrp, 20)->flags, VLINFO_UNTAGGED);
	 }},
	{"a_delete_is_announced_once_to_the_link_group", PORT_10_20, ON_PORT, RTM_DELVLAN, entry_req(0, 10, 20), 0, "",
	 [](int ifx) { return std::vector<std::string>{vlan_note(RTM_DELVLAN, ifx, note_entry(0, 10, 20, ""))}; },
	 {RTM_LINK_DEL},
	 [](struct net_device *port) {
		 // Both ends of the range are looked up, so a delete that stopped early would show.
		 EXPECT_EQ(br_vlan_find(port_of_dev(port)->vlgrp, 10), nullptr);
		 EXPECT_EQ(br_vlan_find(port_of_dev(port)->vlgrp, 20), nullptr);
	 }},
	{"an_entry_without_the_nested_flag", NONE, ON_PORT, RTM_NEWVLAN,
	 nl_attr(BR_VLMSG_ENTRY, nl_attr(BR_VLENT_INFO, vinfo(0, 10))), -EINVAL, "NLA_F_NESTED is missing", no_notes, {},
	 nullptr},
	{"global_instance_above_4095_fails_validation", NONE, ON_BRIDGE, RTM_NEWVLAN,
	 nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(1)) + nl_attr(BR_VLGLOB_MSTI, u16s(4096))), -ERANGE,
	 "integer out of range", no_notes, {}, nullptr},
	{"old_style_range_flags", NONE, ON_PORT, RTM_NEWVLAN, entry_req(VLINFO_RANGE_BEGIN, 10), -EINVAL,
	 "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls", no_notes, {}, nullptr},
	{"pvid_in_a_range", NONE, ON_PORT, RTM_NEWVLAN, entry_req(VLINFO_PVID, 10, 20), -EINVAL,
	 "bridge: Pvid isn't allowed in a range", no_notes, {}, nullptr},
	{"range_end_not_above_its_start", NONE, ON_PORT, RTM_NEWVLAN, entry_req(0, 20, 20), -EINVAL,
	 "bridge: End vlan id is less than or equal to start vlan id", no_notes, {}, nullptr},
	{"vid_4095", NONE, ON_PORT, RTM_NEWVLAN, entry_req(0, 4095), -EINVAL, "bridge: Vlan id is invalid", no_notes, {},
	 nullptr},
	{"a_missing_entry_info", NONE, ON_PORT, RTM_NEWVLAN, nest(BR_VLMSG_ENTRY, nl_attr(BR_VLENT_RANGE, u16s(5))),
	 -EINVAL, "bridge: Missing vlan entry info", no_notes, {}, nullptr},
	{"nothing_to_process", NONE, ON_PORT, RTM_NEWVLAN, "", -EINVAL, "bridge: No vlans found to process", no_notes, {},
	 nullptr},
	{"neither_bridge_nor_port", NONE, ON_LOOSE, RTM_NEWVLAN, entry_req(0, 10), -EINVAL,
	 "bridge: The device is not a valid bridge or bridge port", no_notes, {}, nullptr},
	{"group_count_is_refused_in_requests", NONE, ON_PORT, RTM_NEWVLAN,
	 entry_req(0, 10, 0, nl_attr(BR_VLENT_MCAST_N_GROUPS, u32s(1))), -EINVAL, "", no_notes, {}, nullptr},
	{"neigh_suppress_on_a_bridge_vlan", NONE, ON_BRIDGE, RTM_NEWVLAN,
	 entry_req(VLINFO_ONLY_OPTS, 1, 0, nl_attr(BR_VLENT_NEIGH_SUPPRESS, u8s(1))), -EINVAL,
	 "bridge: Can't set neigh_suppress for non-port vlans", no_notes, {}, nullptr},
	{"global_instance_moves_a_bridge_vlan", NONE, ON_BRIDGE, RTM_NEWVLAN,
	 nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(1)) + nl_attr(BR_VLGLOB_MSTI, u16s(7))), 0, "", nullptr, {},
	 nullptr},
};

// Makes a failing test print the row's name; without it the test library would dump the bytes of
// the structure.
void PrintTo(const req_case &c, std::ostream *os) { *os << c.name; }

class br_vlan_request : public br_vlmsg, public testing::WithParamInterface<req_case> {
protected:
	void SetUp() override { br_vlmsg::SetUp(); }
};

// Prepares the port, sends the row's request, then compares the answer, the VLAN announcements,
// the link announcements and last the row's own check.
TEST_P(br_vlan_request, answers_and_announcements)
{
	const req_case &c = GetParam();
	make_ports(1);
	struct net_device *port = ports[0];
	if (c.setup == PORT_10_20)
		padd(port, 10, 20, 0);
	if (c.setup == PORT_10_20_NO_15) {
		padd(port, 10, 14, 0);
		padd(port, 16, 20, 0);
	}
	if (c.setup == TUNNEL_PORT_10_12) {
		// Set directly on the port, because without this flag tunnel options are refused, as a
		// separate row shows.
		port_of(port)->flags |= BR_PORT_VLAN_TUNNEL;
		padd(port, 10, 12, 0);
	}
	struct net_device *target = c.target == ON_PORT ? port : c.target == ON_BRIDGE ? br : eth("loose", 9);
	// Link announcements made while the port was prepared must not be counted for the request.
	br_link_notes.clear();

	krtnl_answer a = request(c.type, ifindex(target), c.attrs);
	EXPECT_EQ(a.err, c.err) << a.text;
	if (*c.text)
		EXPECT_EQ(a.text, c.text);
	std::vector<std::string> got = notes();
	if (c.notes) {
		std::vector<std::string> want = c.notes(ifindex(target));
		// The count is checked with an assertion that ends the test, since the loop below indexes
		// got by the expected size.
		ASSERT_EQ(got.size(), want.size());
		for (size_t i = 0; i < want.size(); i++)
			EXPECT_EQ(got[i], want[i]) << i;
	} else {
		// A global change is announced once for the bridge.
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(nl_hdr(got[0]).nlmsg_type, RTM_NEWVLAN);
		// VLAN 1 and instance 7 are those of the only row with a null notes function. Another such
		// row would need the same values or a check of its own.
		EXPECT_EQ(br_vlan_find(b()->vlgrp, 1)->msti, 7);
	}
	ASSERT_EQ(br_link_notes.size(), c.link_events.size());
	for (size_t i = 0; i < c.link_events.size(); i++) {
		EXPECT_EQ(br_link_notes[i].event, c.link_events[i]);
		// The link announcement has to name the port, so a row that expects one must be aimed at
		// it.
		EXPECT_EQ(br_link_notes[i].p, port_of(port));
	}
	if (c.check)
		c.check(port);
}

INSTANTIATE_TEST_SUITE_P(table, br_vlan_request, testing::ValuesIn(req_cases),
			 [](const testing::TestParamInfo<req_case> &i) { return std::string(i.param.name); });

TEST_F(br_vlmsg, a_short_header_is_refused)
{
	make_ports(1);
	// The family byte routes it here; the rest of the header is missing.
	std::string four("\x07\0\0\0", 4);
	krtnl_answer a = request(RTM_NEWVLAN, 0, "", &four);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.text, "Invalid header length");
}

// The entries of a dump's messages: (flags, vid, range end or 0, has statistics).
struct dumped {
	u16 flags, vid, last;
	bool stats;
	// Lets whole vectors of entries be compared in one expectation.
	bool operator==(const dumped &) const = default;
};
// Collects the VLAN entries of one device from all messages of a dump, in the order they were
// sent. Messages about other devices and attributes that are not VLAN entries are skipped.
std::vector<dumped> entries_of(const std::vector<std::string> &msgs, int ifx)
{
	std::vector<dumped> out;
	for (auto &m : msgs) {
		struct br_vlan_msghdr h;
		// The netlink header takes 16 bytes and the VLAN header the next 8, so the attributes
		// start at 24.
		memcpy(&h, m.data() + 16, sizeof(h));
		if ((int)h.ifindex != ifx)
			continue;
		for (auto &[type, e] : krtnl_attrs(m, 24)) {
			if (type != BR_VLMSG_ENTRY)
				continue;
			auto in = krtnl_attrs(e, 0);
			struct bridge_vid_info vi;
			// The entry info is looked up without a check for its absence, so these helpers are
			// meant for dumps in which every entry has one.
			memcpy(&vi, in.find(BR_VLENT_INFO)->second.data(), 4);
			auto r = in.find(BR_VLENT_RANGE);
			u16 last = 0;
			if (r != in.end())
				memcpy(&last, r->second.data(), 2);
			out.push_back({vi.flags, vi.vid, last, in.count(BR_VLENT_STATS) == 1});
		}
	}
	return out;
}

TEST_F(br_vlmsg, a_port_dump_compresses_ranges_unless_statistics_are_asked_for)
{
	make_ports(1);
	padd(ports[0], 2, 100, 0);
	int ifx = ifindex(ports[0]);

	std::vector<std::string> msgs = dump(ifx);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_TRUE(nl_hdr(msgs[0]).nlmsg_flags & NLM_F_MULTI_MSG);
	// Byte for byte: the pvid alone, then the tagged range.
	EXPECT_EQ(msgs[0].substr(16), vlan_hdr(ifx) + note_entry(VLINFO_PVID | VLINFO_UNTAGGED, 1, 0, default_opts()) +
					      note_entry(0, 2, 100, default_opts()));

	// Statistics differ from VLAN to VLAN and cannot be reported for a range, so the same port now
	// gives one entry for each of its 100 VLANs.
	std::vector<dumped> each = entries_of(dump(ifx, BR_VLDUMP_F_STATS, true), ifx);
	ASSERT_EQ(each.size(), 100u);
	for (u16 v = 1; v <= 100; v++)
		EXPECT_EQ(each[v - 1], (dumped{(u16)(v == 1 ? VLINFO_PVID | VLINFO_UNTAGGED : 0), v, 0, true})) << v;
}

TEST_F(br_vlmsg, the_pvid_never_heads_a_dumped_range)
{
	make_ports(1);
	// 2 and 3 look like the pvid 1 (untagged, forwarding) but must not hide behind its entry.
	padd(ports[0], 2, 3, VLINFO_UNTAGGED);
	std::vector<dumped> got = entries_of(dump(ifindex(ports[0])), ifindex(ports[0]));
	// VLAN 1 has the pvid flag and 2 does not. Joined into one range, 2 and 3 would be read as
	// pvid too.
	EXPECT_EQ(got, (std::vector<dumped>{{VLINFO_PVID | VLINFO_UNTAGGED, 1, 0, false},
					     {VLINFO_UNTAGGED, 2, 3, false}}));
}

TEST_F(br_vlmsg, a_dump_of_every_device_and_global_options_only_for_bridges)
{
	make_ports(2);
	// Index 0 names no device and asks for all of them.
	std::vector<std::string> all = dump(0);
	std::set<int> seen;
	for (auto &m : all) {
		struct br_vlan_msghdr h;
		memcpy(&h, m.data() + 16, sizeof(h));
		seen.insert((int)h.ifindex);
	}
	EXPECT_EQ(seen, (std::set<int>{ifindex(br), ifindex(ports[0]), ifindex(ports[1])}));

	// Global options belong to the bridge, so a port has no entries to give for this request.
	EXPECT_TRUE(entries_of(dump(ifindex(ports[0]), BR_VLDUMP_F_GLOBAL, true), ifindex(ports[0])).empty());
	std::vector<std::string> g = dump(ifindex(br), BR_VLDUMP_F_GLOBAL, true);
	ASSERT_EQ(g.size(), 1u);
	auto top = krtnl_attrs(g[0], 24);
	ASSERT_EQ(top.count(BR_VLMSG_GLOBAL), 1u);
	auto in = krtnl_attrs(top.find(BR_VLMSG_GLOBAL)->second, 0);
	EXPECT_EQ(krtnl_u32(in.find(BR_VLGLOB_ID)->second) & 0xffff, 1u);
	// A single VLAN is sent without a range attribute.
	EXPECT_EQ(in.count(BR_VLGLOB_RANGE), 0u);
	EXPECT_EQ(in.count(BR_VLGLOB_MSTI), 1u);
}

TEST_F(br_vlmsg, a_dump_of_a_missing_device_fails)
{
	make_ports(1);
	// The request itself is sent successfully; that no device has index 9999 is reported in the
	// answer.
	EXPECT_GT(nl_send(req, nl_msg(RTM_GETVLAN, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq++, vlan_hdr(9999)), true, 0, 0), 0);
	krtnl_answer a = krtnl_read_answer(req);
	EXPECT_EQ(a.err, -ENODEV);
}

} // namespace

namespace {

// Global entries of a dump: (vid, range end or 0, instance).
std::vector<std::array<u16, 3>> globals_of(const std::vector<std::string> &msgs)
{
	std::vector<std::array<u16, 3>> out;
	for (auto &m : msgs)
		for (auto &[type, g] : krtnl_attrs(m, 24)) {
			if (type != BR_VLMSG_GLOBAL)
				continue;
			auto in = krtnl_attrs(g, 0);
			auto r = in.find(BR_VLGLOB_RANGE);
			out.push_back({(u16)krtnl_u32(in.find(BR_VLGLOB_ID)->second),
				       (u16)(r == in.end() ? 0 : krtnl_u32(r->second)),
				       (u16)krtnl_u32(in.find(BR_VLGLOB_MSTI)->second)});
		}
	return out;
}

TEST_F(br_vlmsg, global_dumps_join_bridge_vlans_of_one_instance)
{
	make_ports(1);
	rtnl_lock();
	// Together with the default VLAN the bridge is now a member of 1 to 4.
	for (u16 vid = 2; vid <= 4; vid++) {
		bool changed;
		ASSERT_EQ(br_vlan_bridge_add(b(), vid, VLINFO_BRENTRY, &changed, nullptr), 0);
	}
	rtnl_unlock();
	// Throws away what adding the VLANs announced, so that the next call returns only the
	// request's announcement.
	notes();
	// Instance 5 for 3 and 4: announced once as a range.
	krtnl_answer a = request(RTM_NEWVLAN, ifindex(br),
				 nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(3)) + nl_attr(BR_VLGLOB_RANGE, u16s(4)) +
							       nl_attr(BR_VLGLOB_MSTI, u16s(5))));
	ASSERT_EQ(a.err, 0) << a.text;
	std::vector<std::string> n = notes();
	ASSERT_EQ(n.size(), 1u);
	EXPECT_EQ(globals_of(n), (std::vector<std::array<u16, 3>>{{3, 4, 5}}));
	// Neighbouring VLANs are joined only while their instance is the same: 1 and 2 still have 0, 3
	// and 4 now have 5, which makes two ranges.
	EXPECT_EQ(globals_of(dump(ifindex(br), BR_VLDUMP_F_GLOBAL, true)),
		  (std::vector<std::array<u16, 3>>{{1, 2, 0}, {3, 4, 5}}));
	// A global range over a VLAN the bridge lacks stops there.
	a = request(RTM_NEWVLAN, ifindex(br),
		    nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(4)) + nl_attr(BR_VLGLOB_RANGE, u16s(6)) +
						  nl_attr(BR_VLGLOB_MSTI, u16s(6))));
	// VLAN 4 was changed before the missing 5 was reached. The request fails, yet the instance 6
	// stays on 4, as the check below shows.
	EXPECT_EQ(a.err, -ENOENT);
	EXPECT_EQ(a.text, "bridge: Vlan in range doesn't exist, can't process global options");
	EXPECT_EQ(br_vlan_find(b()->vlgrp, 4)->msti, 6);
	// Deleting takes no global options.
	a = request(RTM_DELVLAN, ifindex(br), nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(1))));
	EXPECT_EQ(a.text, "bridge: Global vlan options support only set operation");
}

TEST_F(br_vlmsg, vlans_that_report_different_options_never_share_a_dumped_range)
{
	make_ports(1);
	port_of(ports[0])->flags |= BR_PORT_VLAN_TUNNEL;
	padd(ports[0], 10, 14, 0);
	// 11 suppresses neighbours; 13 and 14 are mapped, 12 is not.
	krtnl_answer a = request(RTM_NEWVLAN, ifindex(ports[0]),
				 entry_req(VLINFO_ONLY_OPTS, 11, 0, nl_attr(BR_VLENT_NEIGH_SUPPRESS, u8s(1))) +
					 entry_req(VLINFO_ONLY_OPTS, 13, 14,
						   nest(BR_VLENT_TUNNEL, nl_attr(BR_VLTUN_ID, u32s(1)) +
									 nl_attr(BR_VLTUN_CMD, u32s(RTM_SETLINK)))));
	ASSERT_EQ(a.err, 0) << a.text;
	// VLAN 10 cannot join 11, which suppresses neighbours, nor 11 join 12, which does not. 12 has
	// no tunnel id. 13 and 14 have ids 1 and 2, which rise along with the VLANs, so they do form a
	// range.
	EXPECT_EQ(entries_of(dump(ifindex(ports[0])), ifindex(ports[0])),
		  (std::vector<dumped>{{VLINFO_PVID | VLINFO_UNTAGGED, 1, 0, false},
				       {0, 10, 0, false},
				       {0, 11, 0, false},
				       {0, 12, 0, false},
				       {0, 13, 14, false}}));
}

} // namespace

// Global snooping options of a bridge VLAN land in that VLAN's own context: the dump reads them
// back, the bridge's own settings stay, and a version the protocol lacks is refused.
TEST_F(br_vlmsg, global_snooping_options_are_kept_per_bridge_vlan)
{
	make_ports(1);
	krtnl_answer a = request(RTM_NEWVLAN, ifindex(br),
				 nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(1)) +
							       nl_attr(BR_VLGLOB_MCAST_IGMP_VERSION, u8s(3)) +
							       nl_attr(BR_VLGLOB_MCAST_LAST_MEMBER_CNT, u32s(7))));
	ASSERT_EQ(a.err, 0) << a.text;
	std::vector<std::string> g = dump(ifindex(br), BR_VLDUMP_F_GLOBAL, true);
	ASSERT_EQ(g.size(), 1u);
	auto in = krtnl_attrs(krtnl_attrs(g[0], 24).find(BR_VLMSG_GLOBAL)->second, 0);
	// The version attribute holds a single byte, so the value read as 32 bits is masked to it.
	EXPECT_EQ(krtnl_u32(in.find(BR_VLGLOB_MCAST_IGMP_VERSION)->second) & 0xff, 3u);
	EXPECT_EQ(krtnl_u32(in.find(BR_VLGLOB_MCAST_LAST_MEMBER_CNT)->second), 7u);
	struct net_bridge *b = (struct net_bridge *)netdev_priv(br);
	// The bridge's own settings still read 2 and 2, not the 3 and 7 just given to VLAN 1, so the
	// request did not write through to them.
	EXPECT_EQ(br_multicast_setting(b, BR_MCAST_IGMP_VERSION), 2u);
	EXPECT_EQ(br_multicast_setting(b, BR_MCAST_LAST_MEMBER_COUNT), 2u);

	a = request(RTM_NEWVLAN, ifindex(br),
		    nest(BR_VLMSG_GLOBAL, nl_attr(BR_VLGLOB_ID, u16s(1)) + nl_attr(BR_VLGLOB_MCAST_IGMP_VERSION, u8s(4))));
	EXPECT_EQ(a.err, -EINVAL);
	g = dump(ifindex(br), BR_VLDUMP_F_GLOBAL, true);
	in = krtnl_attrs(krtnl_attrs(g[0], 24).find(BR_VLMSG_GLOBAL)->second, 0);
	// The refused version 4 must not have replaced the value set before.
	EXPECT_EQ(krtnl_u32(in.find(BR_VLGLOB_MCAST_IGMP_VERSION)->second) & 0xff, 3u);
}
