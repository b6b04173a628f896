// PHY tests and standard counters over the ethtool family: cable tests and
// TDR runs with their started and completed notifications, the standard
// statistics with their groups, histograms and MAC sources, the sums of
// the two MACs, the MAC merge message, and the virtual-clock, PSE and PLCA
// messages. Every reply's estimate is checked against what was written.
#include <cstring>
#include <vector>

#include "ethnl_env.h"
#include "support/kphy_cable.h"
#include <zelvo/ethtool_netlink.h>

namespace {

// The byte goes out raw, so a value above 127 reaches a signed field as negative. The TDR rows
// rely on this: 255 arrives as pair -1.
std::string u8_attr(u16 type, u8 v) { return nl_attr(type, std::string(1, (char)v)); }
std::string u32_attr(u16 type, u32 v) { return nl_attr(type, nl_u32(v)); }

// Fixture with one device on the standard-statistics driver, a cable PHY that each test attaches
// when it needs one, and two sockets. Requests go out on s; notifications are collected on mon, so
// an answer and its announcement can be checked apart. Tests steer the fakes through phy and
// ethnl_std, send with req(), get() or stats(), then read what was announced with monitor().
class ethnl_phy : public ethnl_test {
protected:
	void SetUp() override
	{
		ethnl_test::SetUp();
		// The fake driver's state lives outside the fixture, so it is replaced here. Otherwise
		// has_mm, the ranges or the call counts of one test would leak into the next.
		ethnl_std = ethnl_std_drv();
		d = dev();
		d->ethtool_handlers = &ethnl_std_ops;
		s = sock();
		mon = sock(true);
	}
	void TearDown() override
	{
		// The PHY is a member of the fixture and d still points to it, so it is detached before
		// the base class tears the device down.
		phy.detach();
		// One test points the handlers at an ops table on its own stack, which is gone by now. The
		// pointer has to be replaced before the base teardown can follow it.
		d->ethtool_handlers = &ethnl_drv_ops;
		// This is where the size estimates are checked: a log line with this word fails whichever
		// test produced it, so the tests need no check of their own.
		EXPECT_FALSE(log.contains("calculated")) << log.joined();
		ethnl_test::TearDown();
	}
	// The default ~0u does not act as all flags set: the MAC merge test gets no counters with it,
	// but does get them with ETHTOOL_FLAG_STATS.
	std::string header(u32 flags = ~0u, u16 type = 1) { return ethnl_header(d->ifindex, nullptr, flags, type); }
	// Keeps the attributes it sent in last_request so that offset_of() can search them. Use this
	// rather than get() when the test checks which attribute an error points at.
	ethnl_answer req(u8 cmd, const std::string &more = "", u32 flags = ~0u, u16 hdr = 1)
	{
		last_request = header(flags, hdr) + more;
		return ask(s, cmd, last_request);
	}
	// Leaves last_request alone, so offset_of() after a get() would still search the request of
	// the last req().
	ethnl_answer get(u8 cmd, const std::string &more = "", u32 flags = ~0u, u16 hdr = 1)
	{
		return ask(s, cmd, header(flags, hdr) + more, 0);
	}
	// A wrong message count is reported without ending the test, and an empty map comes back when
	// there is no message. Callers index the result with [], where a missing attribute yields an
	// empty string whose [0] reads as 0; use count() where absent and 0 must differ.
	static std::map<int, std::string> only(const ethnl_answer &a)
	{
		EXPECT_EQ(a.msgs.size(), 1u);
		return a.msgs.empty() ? std::map<int, std::string>() : ethnl_attrs(a.msgs[0]);
	}
	/* The offset within the last request of an attribute of type t inside nest (0: top level). */
	long offset_of(u16 t, u16 nest_type = 0)
	{
		// Without a nest, one pass over the top level is enough. With one, the first pass finds
		// the nest and narrows at and end to its contents, and the second looks for t there. If
		// the nest is absent, at has run to the end, the second pass has nothing to walk and the
		// result is -1.
		size_t at = 0, end = last_request.size();
		for (int pass = 0; pass < 2; pass++) {
			while (at + 4 <= end) {
				u16 len, type;
				memcpy(&len, last_request.data() + at, 2);
				memcpy(&type, last_request.data() + at + 2, 2);
				// The mask drops the two top bits of the type, which carry the nested and
				// byte-order flags; a nest sent with NLA_F_NESTED would not match its plain number
				// otherwise.
				if (nest_type && pass == 0 && (type & 0x3fff) == nest_type) {
					// The end has to be taken while at still points to the nest's header, because
					// len counts those 4 bytes too. Only then does at step over the header. The
					// break leaves the walk, not the passes.
					end = at + len;
					at += 4;
					break;
				}
				if ((!nest_type || pass == 1) && (type & 0x3fff) == t)
					return (long)(16 + 4 + at);
				// A length excludes the padding after the payload, so it is rounded up to 4 to
				// reach the next header: a u8 attribute has length 5 but takes 8 bytes.
				at += NLA_ALIGN(len);
			}
			if (!nest_type)
				break;
		}
		return -1;
	}
	// The kernel counts this offset from the start of the netlink message. That is why offset_of()
	// adds 16 bytes of netlink header and 4 of generic netlink header: an attribute 8 bytes into
	// last_request is expected at 28.
	long pointed(const ethnl_answer &a)
	{
		return a.ack.count(NLERR_ATTR_OFFSET) ? (long)nl_get_u32(a.ack.at(NLERR_ATTR_OFFSET)) : -1;
	}
	// Reading empties the queue, so each call returns only what was announced since the last one.
	// Some tests call it just to discard earlier notifications before they count.
	std::vector<std::string> monitor() { return read_all(mon).msgs; }
	// Builds the bitset in its list form: with NOMASK present, the bits named are the ones wanted
	// and no mask is sent. Bits are given by name alone, so an unknown name is refused by the
	// kernel, not here.
	std::string stats_groups(std::vector<const char *> names)
	{
		std::string bits;
		for (auto *n : names)
			bits += nest(ETHTOOL_A_BITSET_BITS_BIT, nl_attr(ETHTOOL_A_BIT_NAME, nl_str(n)));
		return nest(ETHTOOL_A_STATS_GROUPS,
			    nl_attr(ETHTOOL_A_BITSET_NOMASK, "") + nest(ETHTOOL_A_BITSET_BITS, bits));
	}
	// The statistics message uses its own header attribute type, so the default of 1 is
	// overridden. More attributes, such as the MAC source, follow the groups.
	ethnl_answer stats(std::vector<const char *> names, const std::string &more = "")
	{
		return get(ETHNL_REQ_STATS_GET, stats_groups(names) + more, ~0u, ETHTOOL_A_STATS_HEADER);
	}

	KlogCapture log;
	test_cable_phy phy;
	struct net_device *d = nullptr;
	struct socket *s = nullptr, *mon = nullptr;
	// Attributes only, without the 20 bytes of message headers in front of them; written by req()
	// alone.
	std::string last_request;
};

/* ---- Cable tests ---- */

TEST_F(ethnl_phy, a_cable_test_without_a_phy_or_a_start_operation_is_refused_unannounced)
{
	// Both kinds of test are tried, as they are separate commands with separate start operations.
	EXPECT_EQ(req(ETHNL_REQ_CABLE_TEST_ACT).err, -EOPNOTSUPP);
	EXPECT_EQ(req(ETHNL_REQ_CABLE_TEST_TDR_ACT).err, -EOPNOTSUPP);
	EXPECT_TRUE(monitor().empty());

	// A PHY but no PHY library: the same.
	phy.attach(d);
	// The operations pointer is global, not per device, and is changed under RTNL. With it null
	// the attached PHY cannot be reached, which is why starts stays 0.
	rtnl_lock();
	ethtool_set_ethtool_phy_ops(nullptr);
	rtnl_unlock();
	EXPECT_EQ(req(ETHNL_REQ_CABLE_TEST_ACT).err, -EOPNOTSUPP);
	EXPECT_EQ(phy.starts, 0);
	EXPECT_TRUE(monitor().empty());
}

TEST_F(ethnl_phy, a_start_that_fails_returns_its_error_and_sends_nothing)
{
	phy.attach(d);
	// The report is prepared before the PHY is asked to start, so a refusal has to free it again.
	// One start counted shows that the error came from the PHY and not from an earlier check.
	phy.start_result = -EBUSY;
	EXPECT_EQ(req(ETHNL_REQ_CABLE_TEST_ACT).err, -EBUSY);
	EXPECT_EQ(phy.starts, 1);
	EXPECT_EQ(phy.phydev.skb, nullptr) << "the prepared report went with the failed start";
	EXPECT_TRUE(monitor().empty());
}

TEST_F(ethnl_phy, a_started_notification_that_fails_is_logged_not_returned)
{
	phy.attach(d);
	// Only the notification's allocation is meant to fail. That phydev.skb is still set at the end
	// shows the report itself had been allocated.
	phy.fail_next_alloc = true;
	EXPECT_EQ(req(ETHNL_REQ_CABLE_TEST_ACT).err, 0);
	// The fault is disarmed before the monitor is read, so that nothing later in the test can run
	// into it.
	alloc_fault_inject_reset();
	EXPECT_TRUE(monitor().empty());
	EXPECT_TRUE(log.contains("ethnl_cable_test_started: Error -ENOMEM")) << log.joined();
	EXPECT_NE(phy.phydev.skb, nullptr) << "the test runs on; its report is still to come";
}

TEST_F(ethnl_phy, started_then_polls_later_completed_with_the_nests_in_the_drivers_order)
{
	phy.attach(d);
	// One list per poll: the first brings a result for pair 0, the second nothing, the third two
	// more nests and the end of the test. Nests gather in the same report across polls, so the
	// completed message must hold all three.
	phy.polls = { { { cable_nest::RESULT, 0, ETHTOOL_A_CABLE_RESULT_CODE_OK } },
		      {},
		      { { cable_nest::RESULT, 1, ETHTOOL_A_CABLE_RESULT_CODE_OPEN },
			{ cable_nest::FAULT_LENGTH, 1, 1234 } } };
	auto a = req(ETHNL_REQ_CABLE_TEST_ACT);
	EXPECT_EQ(a.err, 0);
	auto m = monitor();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(ethnl_cmd(m[0]), ETHNL_KMSG_CABLE_TEST_NTF);
	auto st = ethnl_attrs(m[0]);
	EXPECT_EQ((u8)st[ETHTOOL_A_CABLE_TEST_NTF_STATUS][0], ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
	EXPECT_EQ(nl_get_u32(nl_attr_map(st[ETHTOOL_A_CABLE_TEST_NTF_HEADER])[ETHTOOL_A_HEADER_DEV_INDEX]),
		  (u32)d->ifindex);
	// The started message carries a status but no results, which tells it from the completed one
	// sent under the same command.
	EXPECT_FALSE(st.count(ETHTOOL_A_CABLE_TEST_NTF_NEST));

	EXPECT_FALSE(phy.poll());
	EXPECT_FALSE(phy.poll());
	EXPECT_TRUE(monitor().empty()) << "nothing until the test is over";
	EXPECT_TRUE(phy.poll());
	m = monitor();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(ethnl_cmd(m[0]), ETHNL_KMSG_CABLE_TEST_NTF);
	auto done = ethnl_attrs(m[0]);
	EXPECT_EQ((u8)done[ETHTOOL_A_CABLE_TEST_NTF_STATUS][0], ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
	// Read as a list because two nests share the type RESULT; a map would keep just one of them
	// and lose the order.
	auto nests = nl_attrs(done[ETHTOOL_A_CABLE_TEST_NTF_NEST]);
	ASSERT_EQ(nests.size(), 3u);
	EXPECT_EQ(nests[0].first, ETHTOOL_A_CABLE_NEST_RESULT);
	EXPECT_EQ(nests[1].first, ETHTOOL_A_CABLE_NEST_RESULT);
	EXPECT_EQ(nests[2].first, ETHTOOL_A_CABLE_NEST_FAULT_LENGTH);
	auto r1 = nl_attr_map(nests[1].second);
	EXPECT_EQ((u8)r1[ETHTOOL_A_CABLE_RESULT_PAIR][0], 1);
	EXPECT_EQ((u8)r1[ETHTOOL_A_CABLE_RESULT_CODE][0], ETHTOOL_A_CABLE_RESULT_CODE_OPEN);
	auto fl = nl_attr_map(nests[2].second);
	EXPECT_EQ((u8)fl[ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR][0], 1);
	EXPECT_EQ(nl_get_u32(fl[ETHTOOL_A_CABLE_FAULT_LENGTH_CM]), 1234u);
	// Finishing hands the report over and clears the pointer, so a new test can begin.
	EXPECT_EQ(phy.phydev.skb, nullptr);
}

TEST_F(ethnl_phy, a_full_report_drops_only_the_nest_that_did_not_fit)
{
	phy.attach(d);
	ASSERT_EQ(req(ETHNL_REQ_CABLE_TEST_TDR_ACT).err, 0);
	// Discards the started notification, leaving the completed one to be counted alone.
	monitor();
	// Step nests (3 u32: 28 bytes) until one does not fit.
	int added = 0, ret = 0;
	// Each nest is 4 bytes of header plus three u32 attributes of 8 bytes, 28 in all. The first
	// distance doubles as a serial number, so the last nest that fit can be recognised below.
	while ((ret = ethnl_cable_test_step(&phy.phydev, (u32)added, 2, 3)) == 0)
		added++;
	EXPECT_EQ(ret, -EMSGSIZE);
	EXPECT_GT(added, 500);
	ethnl_cable_test_finished(&phy.phydev);
	auto m = monitor();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(ethnl_cmd(m[0]), ETHNL_KMSG_CABLE_TEST_TDR_NTF);
	auto nests = nl_attrs(ethnl_attrs(m[0])[ETHTOOL_A_CABLE_TEST_NTF_NEST]);
	ASSERT_EQ(nests.size(), (size_t)added);
	// The last nest that fit is whole, nothing of the refused one is left.
	auto last_step = nl_attr_map(nests.back().second);
	EXPECT_EQ(nl_get_u32(last_step[ETHTOOL_A_CABLE_STEP_FIRST_DISTANCE]), (u32)added - 1);
	EXPECT_EQ(nl_get_u32(last_step[ETHTOOL_A_CABLE_STEP_LAST_DISTANCE]), 2u);
	EXPECT_EQ(nl_get_u32(last_step[ETHTOOL_A_CABLE_STEP_STEP_DISTANCE]), 3u);
	// The container must be a whole number of nests long: 600 nests would mean exactly 16800
	// bytes. A part of the refused nest left behind would break the equation.
	EXPECT_EQ(nl_attrs(ethnl_attrs(m[0])[ETHTOOL_A_CABLE_TEST_NTF_NEST]).size() * 28,
		  ethnl_attrs(m[0])[ETHTOOL_A_CABLE_TEST_NTF_NEST].size());
}

TEST_F(ethnl_phy, tdr_amplitudes_and_an_abandoned_test)
{
	phy.attach(d);
	ASSERT_EQ(req(ETHNL_REQ_CABLE_TEST_TDR_ACT).err, 0);
	auto m = monitor();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(ethnl_cmd(m[0]), ETHNL_KMSG_CABLE_TEST_TDR_NTF);
	// The amplitude is signed but travels as a u16: -300 is sent as 65236, and the cast to s16
	// below turns it back.
	EXPECT_EQ(ethnl_cable_test_amplitude(&phy.phydev, 2, -300), 0);
	ethnl_cable_test_finished(&phy.phydev);
	m = monitor();
	ASSERT_EQ(m.size(), 1u);
	auto nests = nl_attrs(ethnl_attrs(m[0])[ETHTOOL_A_CABLE_TEST_NTF_NEST]);
	ASSERT_EQ(nests.size(), 1u);
	EXPECT_EQ(nests[0].first, ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE);
	EXPECT_EQ((s16)nl_get_u16(nl_attr_map(nests[0].second)[ETHTOOL_A_CABLE_AMPLITUDE_mV]), -300);

	// Abandoned: the report goes without a word.
	ASSERT_EQ(req(ETHNL_REQ_CABLE_TEST_ACT).err, 0);
	// This takes the started notification off the queue, so the empty monitor after the free
	// speaks for the free alone.
	EXPECT_EQ(monitor().size(), 1u);
	ethnl_cable_test_free(&phy.phydev);
	EXPECT_EQ(phy.phydev.skb, nullptr);
	EXPECT_TRUE(monitor().empty());
}

TEST_F(ethnl_phy, tdr_configurations_reach_the_phy_or_are_refused_with_their_message)
{
	phy.attach(d);
	// The configuration nest itself is attribute 2 of the request, written as a plain number in
	// the rows.
	const u16 F = ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST, L = ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST,
		  S = ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP, P = ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR;
	// One request and its outcome. Absent values fall back to 100, 15000, 100 and pair -1. The
	// rows sit on the limits: step 1 is too big for 200 to 200, where the span is 0, but fits 200
	// to 201. The pair is a signed byte held to at most 3, so 4 is refused while 255 and 128 pass
	// as -1 and -128. The last row uses nl_attr() instead of nest() to leave out the nested flag.
	struct row {
		std::string cfg;
		int err;
		const char *msg;
		// Stays 0 for the first/last conflict, which involves two attributes, and for the missing
		// flag, which concerns the nest itself.
		u16 at; /* attribute pointed at inside the nest, 0: none */
		// Compared only in rows that succeed; refused rows leave it empty.
		struct phy_tdr_config want;
	} rows[] = {
		{ "", 0, "", 0, { 100, 15000, 100, -1 } },
		{ nest(2, ""), 0, "", 0, { 100, 15000, 100, -1 } },
		{ nest(2, u32_attr(F, 200) + u32_attr(L, 200) + u32_attr(S, 1)), -EINVAL, "step parameter too big", S, {} },
		{ nest(2, u32_attr(F, 200) + u32_attr(L, 201) + u32_attr(S, 1)), 0, "", 0, { 200, 201, 1, -1 } },
		{ nest(2, u8_attr(P, 4)), -EINVAL, "invalid pair parameter", P, {} },
		{ nest(2, u8_attr(P, 3)), 0, "", 0, { 100, 15000, 100, 3 } },
		{ nest(2, u8_attr(P, 255)), 0, "", 0, { 100, 15000, 100, -1 } },
		{ nest(2, u8_attr(P, 128)), 0, "", 0, { 100, 15000, 100, -128 } },
		{ nest(2, u32_attr(F, 15001)), -EINVAL, "invalid first parameter", F, {} },
		{ nest(2, u32_attr(F, 14000) + u32_attr(L, 15000)), 0, "", 0, { 14000, 15000, 100, -1 } },
		{ nest(2, u32_attr(L, 15001)), -EINVAL, "invalid last parameter", L, {} },
		{ nest(2, u32_attr(F, 300) + u32_attr(L, 200)), -EINVAL, "invalid first/last parameter", 0, {} },
		{ nest(2, u32_attr(S, 0)), -EINVAL, "invalid step parameter", S, {} },
		{ nl_attr(2, u32_attr(F, 200)), -EINVAL, "NLA_F_NESTED is missing", 0, {} },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.msg);
		// An accepted row starts a test that is never finished, so its report is dropped before
		// the next row starts another.
		ethnl_cable_test_free(&phy.phydev);
		int before = phy.tdr_starts;
		auto a = req(ETHNL_REQ_CABLE_TEST_TDR_ACT, r.cfg);
		EXPECT_EQ(a.err, r.err);
		if (r.err) {
			EXPECT_EQ(a.ext_msg, r.msg);
			// The configuration is checked before the PHY is called, so a refused row must not add
			// a start.
			EXPECT_EQ(phy.tdr_starts, before);
			if (r.at)
				EXPECT_EQ(pointed(a), offset_of(r.at, 2));
			EXPECT_TRUE(monitor().empty());
			continue;
		}
		EXPECT_EQ(phy.tdr_starts, before + 1);
		EXPECT_EQ(phy.tdr_cfg.first, r.want.first);
		EXPECT_EQ(phy.tdr_cfg.last, r.want.last);
		EXPECT_EQ(phy.tdr_cfg.step, r.want.step);
		EXPECT_EQ(phy.tdr_cfg.pair, r.want.pair);
		// Also empties the monitor, which a following refused row expects to find empty.
		EXPECT_EQ(monitor().size(), 1u);
	}
	// Strict parsing of the nest: an attribute it does not know is refused.
	EXPECT_NE(req(ETHNL_REQ_CABLE_TEST_TDR_ACT, nest(2, u32_attr(5, 1))).err, 0);
}

/* ---- Statistics ---- */

/* Counter nests of a group by index. */
std::map<int, u64> counters_of(const std::string &grp)
{
	// Inside a STAT nest the attribute type is the counter's index. A counter the driver does not
	// keep is left out rather than sent as 0, so a missing key means not kept.
	std::map<int, u64> out;
	for (auto &[t, p] : nl_attrs(grp))
		if (t == ETHTOOL_A_STATS_GRP_STAT)
			for (auto &[i, v] : nl_attrs(p))
				out[i] = nl_get_u64(v);
	return out;
}
/* Buckets of a histogram kind: {low, high, value}. */
std::vector<std::vector<u64>> buckets_of(const std::string &grp, int kind)
{
	// Kept in message order, so a comparison also proves that the buckets follow the driver's
	// ranges.
	std::vector<std::vector<u64>> out;
	for (auto &[t, p] : nl_attrs(grp))
		if (t == kind) {
			auto b = nl_attr_map(p);
			out.push_back({ nl_get_u32(b[ETHTOOL_A_STATS_GRP_HIST_BKT_LOW]),
					nl_get_u32(b[ETHTOOL_A_STATS_GRP_HIST_BKT_HI]),
					nl_get_u64(b[ETHTOOL_A_STATS_GRP_HIST_VAL]) });
		}
	return out;
}
std::vector<std::string> groups_in(const std::string &msg)
{
	// The group attribute repeats once per group, so the payload is walked as a list; a map would
	// keep only one group.
	std::vector<std::string> out;
	for (auto &[t, p] : nl_attrs(genl_payload(msg)))
		if (t == ETHTOOL_A_STATS_GRP)
			out.push_back(p);
	return out;
}

TEST_F(ethnl_phy, eth_mac_reports_exactly_the_counters_the_driver_filled)
{
	auto a = stats({ "eth-mac" });
	ASSERT_EQ(a.msgs.size(), 1u);
	auto attrs = ethnl_attrs(a.msgs[0]);
	// No source was requested: the reply names source 0, the aggregate, and the driver is asked
	// for that same source.
	EXPECT_EQ(nl_get_u32(attrs[ETHTOOL_A_STATS_SRC]), 0u);
	EXPECT_TRUE(attrs.count(ETHTOOL_A_STATS_HEADER));
	auto g = groups_in(a.msgs[0]);
	ASSERT_EQ(g.size(), 1u);
	auto ga = nl_attr_map(g[0]);
	EXPECT_EQ(nl_get_u32(ga[ETHTOOL_A_STATS_GRP_ID]), (u32)ETHTOOL_STATS_ETH_MAC);
	EXPECT_EQ(nl_get_u32(ga[ETHTOOL_A_STATS_GRP_SS_ID]), (u32)ETH_SS_STATS_ETH_MAC);
	// The fake driver's values encode the index, 100 plus index here, so a counter reported under
	// the wrong index would show.
	EXPECT_EQ(counters_of(g[0]), (std::map<int, u64>{ { 0, 100 }, { 3, 103 }, { 12, 112 } }));
	EXPECT_EQ(ethnl_std.srcs_seen, std::vector<u32>{ 0 });
}

TEST_F(ethnl_phy, rmon_ranges_end_at_a_zero_entry_and_counters_follow_the_histograms)
{
	// The entry after the zero one is there to be ignored: a walk that did not stop would add a
	// third bucket for 128 to 255.
	static const struct ethtool_rmon_hist_range ranges[] = { { 64, 64 }, { 65, 127 }, { 0, 0 }, { 128, 255 } };
	ethnl_std.ranges = ranges;
	auto a = stats({ "rmon" });
	ASSERT_EQ(a.msgs.size(), 1u);
	auto g = groups_in(a.msgs[0]);
	ASSERT_EQ(g.size(), 1u);
	EXPECT_EQ(buckets_of(g[0], ETHTOOL_A_STATS_GRP_HIST_RX),
		  (std::vector<std::vector<u64>>{ { 64, 64, 10 }, { 65, 127, 11 } }));
	EXPECT_EQ(buckets_of(g[0], ETHTOOL_A_STATS_GRP_HIST_TX),
		  (std::vector<std::vector<u64>>{ { 64, 64, 20 }, { 65, 127, 21 } }));
	EXPECT_EQ(counters_of(g[0]), (std::map<int, u64>{ { 0, 5 } }));
	// Order inside the nest: receive buckets, transmit buckets, then the counters.
	auto items = nl_attrs(g[0]);
	// Types below GRP_STAT, the group's id and string set, are skipped. What is left reads 5 for
	// receive buckets, 6 for transmit buckets and 4 for counters.
	std::vector<int> kinds;
	for (auto &[t, p] : items)
		if (t >= ETHTOOL_A_STATS_GRP_STAT)
			kinds.push_back(t);
	EXPECT_EQ(kinds, (std::vector<int>{ 5, 5, 6, 6, 4 }));

	// No ranges: no histograms.
	ethnl_std.ranges = nullptr;
	g = groups_in(stats({ "rmon" }).msgs.at(0));
	EXPECT_TRUE(buckets_of(g.at(0), ETHTOOL_A_STATS_GRP_HIST_RX).empty());
}

TEST_F(ethnl_phy, every_group_with_all_buckets_fits_its_estimate_and_missing_slots_report_empty)
{
	// The largest reply: the ranges run from 1-100 to 901-1000 and fill the array with no zero
	// entry, so the walk has to stop at the array's bound. Together with all 22 MAC counters this
	// puts the size estimate to the test, which TearDown checks.
	static struct ethtool_rmon_hist_range ranges[ETHTOOL_RMON_HIST_MAX];
	for (int i = 0; i < ETHTOOL_RMON_HIST_MAX; i++)
		ranges[i] = { (u16)(i * 100 + 1), (u16)(i * 100 + 100) };
	ethnl_std.ranges = ranges;
	ethnl_std.mac_kept.clear();
	for (int i = 0; i < 22; i++)
		ethnl_std.mac_kept.push_back(i);
	// The names are given out of order on purpose: the reply lists groups by id, so rmon comes
	// last although it is asked for first.
	auto a = stats({ "rmon", "eth-phy", "eth-ctrl", "eth-mac" });
	ASSERT_EQ(a.msgs.size(), 1u);
	auto g = groups_in(a.msgs[0]);
	ASSERT_EQ(g.size(), 4u);
	std::vector<u32> ids, ssids;
	for (auto &grp : g) {
		ids.push_back(nl_get_u32(nl_attr_map(grp)[ETHTOOL_A_STATS_GRP_ID]));
		ssids.push_back(nl_get_u32(nl_attr_map(grp)[ETHTOOL_A_STATS_GRP_SS_ID]));
	}
	EXPECT_EQ(ids, (std::vector<u32>{ 0, 1, 2, 3 }));
	EXPECT_EQ(ssids, (std::vector<u32>{ 17, 18, 19, 20 }));
	// The PHY and MAC-control slots are missing: their groups come, empty.
	EXPECT_TRUE(counters_of(g[0]).empty());
	EXPECT_TRUE(counters_of(g[2]).empty());
	EXPECT_EQ(counters_of(g[1]).size(), 22u);
	EXPECT_EQ(buckets_of(g[3], ETHTOOL_A_STATS_GRP_HIST_RX).size(), 10u);
	EXPECT_EQ(buckets_of(g[3], ETHTOOL_A_STATS_GRP_HIST_TX).size(), 10u);
}

TEST_F(ethnl_phy, a_mac_source_needs_a_mac_merge_layer_and_requests_need_a_known_group)
{
	ethnl_std.has_mm = false;
	auto a = stats({ "eth-mac" }, u32_attr(ETHTOOL_A_STATS_SRC, ETHTOOL_MAC_STATS_SRC_PMAC));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "ethtool_nl: Device does not support MAC merge layer");
	// The refusal comes before the driver is asked for anything.
	EXPECT_TRUE(ethnl_std.srcs_seen.empty());
	// The aggregate asks for no particular MAC, so it works without the layer as well.
	a = stats({ "eth-mac" }, u32_attr(ETHTOOL_A_STATS_SRC, ETHTOOL_MAC_STATS_SRC_AGGREGATE));
	EXPECT_EQ(a.msgs.size(), 1u);

	// With the layer the driver is asked for the source given.
	ethnl_std.has_mm = true;
	a = stats({ "eth-mac" }, u32_attr(ETHTOOL_A_STATS_SRC, ETHTOOL_MAC_STATS_SRC_PMAC));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_get_u32(ethnl_attrs(a.msgs[0])[ETHTOOL_A_STATS_SRC]), 2u);
	EXPECT_EQ(ethnl_std.srcs_seen.back(), 2u);
	// The driver gives the preemptible MAC's counter 3 as 1003 instead of 103, so the value itself
	// shows which source was read.
	EXPECT_EQ(counters_of(groups_in(a.msgs[0]).at(0))[3], 1003u);
	// Source 3 is above the policy's limit.
	EXPECT_NE(stats({ "eth-mac" }, u32_attr(ETHTOOL_A_STATS_SRC, 3)).err, 0);

	// No groups at all and an unknown group fail differently: -EINVAL with a message here,
	// -EOPNOTSUPP for the unknown name.
	a = get(ETHNL_REQ_STATS_GET, "", ~0u, ETHTOOL_A_STATS_HEADER);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "no stats requested");
	EXPECT_EQ(stats({ "eth-nothing" }).err, -EOPNOTSUPP);
}

// Fake driver for the aggregation test: what each MAC keeps, how often it was asked and in which
// order.
struct agg_drv {
	std::map<u32, std::map<int, u64>> vals; /* per source: index -> value */
	int calls = 0;
	std::vector<u32> order;
};
// Global because the driver callbacks receive only the device and the record, with no place for a
// context.
agg_drv ag;
// Serves the five record types, as each has a src and a stats array. Only indexes present in vals
// are written; the rest keep what the caller put there, which is how a counter stays not set.
template <typename Rec> void agg_fill(Rec *r)
{
	ag.calls++;
	ag.order.push_back(r->src);
	for (auto &[i, v] : ag.vals[r->src])
		r->stats[i] = v;
}
void ag_mac(struct net_device *, struct ethtool_eth_mac_stats *r) { agg_fill(r); }
void ag_phy(struct net_device *, struct ethtool_eth_phy_stats *r) { agg_fill(r); }
void ag_ctrl(struct net_device *, struct ethtool_eth_ctrl_stats *r) { agg_fill(r); }
void ag_pause(struct net_device *, struct ethtool_pause_stats *r) { agg_fill(r); }
void ag_rmon(struct net_device *, struct ethtool_rmon_stats *r, const struct ethtool_rmon_hist_range **ranges)
{
	// The list ends after one range, yet the test expects bucket 9 to be summed: aggregation
	// covers the whole record and does not depend on the ranges.
	static const struct ethtool_rmon_hist_range rg[] = { { 1, 2 }, { 0, 0 } };
	agg_fill(r);
	*ranges = rg;
}

TEST_F(ethnl_phy, aggregates_take_the_mac_that_keeps_a_counter_or_the_wrapping_sum)
{
	// A local copy, so the shared table stays unchanged for other tests; TearDown takes the device
	// off it again.
	struct ethtool_ops ops = ethnl_std_ops;
	ops.get_eth_mac_stats = ag_mac;
	ops.get_eth_phy_stats = ag_phy;
	ops.get_eth_ctrl_stats = ag_ctrl;
	ops.get_rmon_stats = ag_rmon;
	ops.get_pause_stats = ag_pause;
	d->ethtool_handlers = &ops;
	const u64 NS = ETHTOOL_STAT_NOT_SET;
	// In the wrap-around row, 2^64 - 2 plus 3 gives 1. The larger value ~0 could not be used,
	// since it is the not-set marker itself.
	struct row {
		const char *what;
		u64 emac, pmac, want;
	} rows[] = {
		{ "express only", 5, NS, 5 },
		{ "preemptible only", NS, 7, 7 },
		{ "both", 5, 7, 12 },
		{ "wrap-around", ~0ull - 1, 3, 1 },
		{ "neither", NS, NS, NS },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// A new fake for each record type, so values, calls and order from the one before do not
		// count.
		ag = agg_drv();
		// The last counter of each record, so a short loop would miss it.
		auto set = [&](int idx) {
			// A MAC that does not keep the counter gets no entry at all, so its record is left
			// untouched at that index.
			if (r.emac != NS)
				ag.vals[ETHTOOL_MAC_STATS_SRC_EMAC][idx] = r.emac;
			if (r.pmac != NS)
				ag.vals[ETHTOOL_MAC_STATS_SRC_PMAC][idx] = r.pmac;
		};
		set(21);
		struct ethtool_eth_mac_stats mac;
		// The record starts as zeros, so finding stats[0] not set afterwards shows that the result
		// is written even for counters neither MAC keeps.
		memset(&mac, 0, sizeof(mac));
		// A value that is no real source: the MACs must be queried through records of their own,
		// not by changing the caller's.
		mac.src = 42;
		ethtool_aggregate_mac_stats(d, &mac);
		EXPECT_EQ(mac.stats[21], r.want);
		EXPECT_EQ(mac.src, 42u) << "the caller's source is left alone";
		EXPECT_EQ(mac.stats[0], NS);
		EXPECT_EQ(ag.order, (std::vector<u32>{ 1, 2 })) << "express first";

		ag = agg_drv();
		set(23);
		struct ethtool_rmon_stats rmon = {};
		ethtool_aggregate_rmon_stats(d, &rmon);
		// Index 23 is the last slot of the record: four counters, ten receive buckets, then
		// hist_tx[9].
		EXPECT_EQ(rmon.hist_tx[9], r.want);

		ag = agg_drv();
		set(0);
		struct ethtool_eth_phy_stats phys = {};
		ethtool_aggregate_phy_stats(d, &phys);
		EXPECT_EQ(phys.SymbolErrorDuringCarrier, r.want);

		ag = agg_drv();
		set(2);
		struct ethtool_eth_ctrl_stats ctrl = {};
		ethtool_aggregate_ctrl_stats(d, &ctrl);
		EXPECT_EQ(ctrl.UnsupportedOpcodesReceived, r.want);

		ag = agg_drv();
		set(1);
		struct ethtool_pause_stats pause = {};
		ethtool_aggregate_pause_stats(d, &pause);
		EXPECT_EQ(pause.rx_pause_frames, r.want);
		// One call per MAC; ag was renewed just before, so only the pause calls count.
		EXPECT_EQ(ag.calls, 2);
	}
}

/* ---- MAC merge ---- */

TEST_F(ethnl_phy, mac_merge_reply_with_counters_only_when_asked)
{
	ethnl_std.mm = { 10, 20, 3, true, true, true, false, 124, 60 };
	auto r = only(get(ETHNL_REQ_MM_GET));
	std::vector<int> order;
	// A second request read as a list, because the map from only() sorts by type and loses the
	// sending order.
	for (auto &[t, p] : nl_attrs(genl_payload(get(ETHNL_REQ_MM_GET).msgs.at(0))))
		order.push_back(t);
	EXPECT_EQ(order, (std::vector<int>{ 1, 3, 4, 2, 7, 8, 9, 10, 5, 6 }));
	EXPECT_EQ((u8)r[ETHTOOL_A_MM_VERIFY_STATUS][0], 3);
	EXPECT_EQ(nl_get_u32(r[ETHTOOL_A_MM_MAX_VERIFY_TIME]), 20u);
	EXPECT_EQ(nl_get_u32(r[ETHTOOL_A_MM_TX_MIN_FRAG_SIZE]), 124u);
	EXPECT_FALSE(r.count(ETHTOOL_A_MM_STATS));

	// The same request with the statistics flag; only the flag brings in the counter nest.
	r = only(get(ETHNL_REQ_MM_GET, "", ETHTOOL_FLAG_STATS));
	ASSERT_TRUE(r.count(ETHTOOL_A_MM_STATS));
	auto st = nl_attr_map(r[ETHTOOL_A_MM_STATS]);
	EXPECT_EQ(st.size(), 2u) << "only the counters the driver keeps";
	EXPECT_EQ(nl_get_u64(st[ETHTOOL_A_MM_STAT_REASSEMBLY_OK]), 7u);
	EXPECT_EQ(nl_get_u64(st[ETHTOOL_A_MM_STAT_HOLD_COUNT]), 9u);

	ethnl_std.has_mm = false;
	EXPECT_EQ(get(ETHNL_REQ_MM_GET).err, -EOPNOTSUPP);
}

TEST_F(ethnl_phy, mac_merge_set_checks_the_merged_configuration_in_order)
{
	// Starts with a device maximum of 20 for the verify time, everything switched off and both
	// fragment sizes at 60. The later steps build on this state.
	ethnl_std.mm = { 10, 20, 0, false, false, false, false, 60, 60 };
	const u16 VT = ETHTOOL_A_MM_VERIFY_TIME;
	auto a = req(ETHNL_REQ_MM_SET, u32_attr(VT, 200));
	EXPECT_NE(a.err, 0) << "the policy allows 1 to 128";
	EXPECT_EQ(pointed(a), offset_of(VT));
	EXPECT_NE(req(ETHNL_REQ_MM_SET, u32_attr(VT, 0)).err, 0);
	EXPECT_NE(req(ETHNL_REQ_MM_SET, u32_attr(ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, 253)).err, 0);
	EXPECT_NE(req(ETHNL_REQ_MM_SET, u32_attr(ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, 59)).err, 0);
	EXPECT_NE(req(ETHNL_REQ_MM_SET, u8_attr(ETHTOOL_A_MM_TX_ACTIVE, 1)).err, 0) << "reply only";

	// 21 passes the policy's 1 to 128 but exceeds this device's 20, so it fails at the second
	// stage, with -ERANGE.
	a = req(ETHNL_REQ_MM_SET, u32_attr(VT, 21));
	EXPECT_EQ(a.err, -ERANGE);
	EXPECT_EQ(a.ext_msg, "verifyTime exceeds device maximum");
	EXPECT_EQ(pointed(a), offset_of(VT));
	EXPECT_EQ(req(ETHNL_REQ_MM_SET, u32_attr(VT, 20)).err, 0) << "the maximum itself";
	EXPECT_EQ(ethnl_std.set_mm_calls, 1);
	EXPECT_EQ(ethnl_std.mm_cfg.verify_time, 20u);

	// The request is laid over what the device holds before it is checked. Transmission is off
	// there, so turning on verification alone is refused, though the request is valid by itself.
	a = req(ETHNL_REQ_MM_SET, u8_attr(ETHTOOL_A_MM_VERIFY_ENABLED, 1));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Verification requires TX enabled");
	a = req(ETHNL_REQ_MM_SET, u8_attr(ETHTOOL_A_MM_TX_ENABLED, 1));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "TX enabled requires pMAC enabled");
	// Still the one call from the accepted verify time: refused configurations never reach the
	// driver.
	EXPECT_EQ(ethnl_std.set_mm_calls, 1);

	// pMAC on in the same request: accepted, announced as 43.
	monitor();
	// The transmit attribute comes before the pMAC one, yet it is accepted, because the checks run
	// on the merged result and not attribute by attribute.
	EXPECT_EQ(req(ETHNL_REQ_MM_SET, u8_attr(ETHTOOL_A_MM_TX_ENABLED, 1) + u8_attr(ETHTOOL_A_MM_PMAC_ENABLED, 1)).err,
		  0);
	EXPECT_EQ(ethnl_std.set_mm_calls, 2);
	EXPECT_TRUE(ethnl_std.mm_cfg.tx_enabled && ethnl_std.mm_cfg.pmac_enabled && !ethnl_std.mm_cfg.verify_enabled);
	auto m = monitor();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(ethnl_cmd(m[0]), ETHNL_KMSG_MM_NTF);

	// What the device holds already: no call.
	EXPECT_EQ(req(ETHNL_REQ_MM_SET, u32_attr(ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, 60)).err, 0);
	EXPECT_EQ(ethnl_std.set_mm_calls, 2);
}

TEST_F(ethnl_phy, the_mac_merge_support_test)
{
	// The support test has to be called with RTNL held; the last step leaves the lock out to show
	// that this is checked.
	rtnl_lock();
	EXPECT_TRUE(ethtool_dev_mm_supported(d));
	ethnl_std.has_mm = false;
	EXPECT_FALSE(ethtool_dev_mm_supported(d));
	ethnl_std.has_mm = true;
	ethnl_drvs[d].begin_result = -EBUSY;
	EXPECT_FALSE(ethtool_dev_mm_supported(d)) << "begin failed";
	rtnl_unlock();
	// Has to come before the unlocked call, as the log accumulates and would then hold the
	// message.
	EXPECT_FALSE(log.contains("RTNL: assertion failed"));
	ethnl_drvs[d].begin_result = 0;
	(void)ethtool_dev_mm_supported(d);
	EXPECT_TRUE(log.contains("RTNL: assertion failed"));
}

/* ---- Virtual clocks, PSE and PLCA ---- */

TEST_F(ethnl_phy, virtual_clocks_reply_with_the_header_only)
{
	auto a = get(ETHNL_REQ_PHC_VCLOCKS_GET);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(a.msgs[0]), ETHNL_KMSG_PHC_VCLOCKS_REPLY);
	auto attrs = nl_attrs(genl_payload(a.msgs[0]));
	// Exactly one attribute: neither a clock count nor a list of clocks is sent.
	ASSERT_EQ(attrs.size(), 1u);
	EXPECT_EQ(attrs[0].first, ETHTOOL_A_PHC_VCLOCKS_HEADER);
}

TEST_F(ethnl_phy, pse_needs_a_phy_and_a_controller)
{
	// The checks run in order, PHY first and controller second; attaching a PHY moves the failure
	// from one message to the other.
	auto a = get(ETHNL_REQ_PSE_GET);
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "No PHY is attached");
	a = req(ETHNL_REQ_PSE_SET, u32_attr(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 3));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "No PHY is attached");
	phy.attach(d);
	a = get(ETHNL_REQ_PSE_GET);
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "No PSE is attached");
	a = req(ETHNL_REQ_PSE_SET, u32_attr(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 2));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "No PSE is attached");
	// Without attribute 3 there is nothing to do: no check, no call.
	int begins = ethnl_drvs[d].begins;
	a = req(ETHNL_REQ_PSE_SET);
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(a.ext_msg, "");
	EXPECT_EQ(ethnl_drvs[d].begins, begins);
	// 1 and 4 lie just outside the accepted values 2 and 3 used above.
	EXPECT_NE(req(ETHNL_REQ_PSE_SET, u32_attr(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 1)).err, 0);
	EXPECT_NE(req(ETHNL_REQ_PSE_SET, u32_attr(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 4)).err, 0);
	EXPECT_TRUE(monitor().empty());
}

TEST_F(ethnl_phy, plca_sends_what_the_phy_reports_and_sets_what_the_request_carries)
{
	auto a = get(ETHNL_REQ_PLCA_GET_CFG);
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	// Unlike PSE, a missing PHY is refused here without a message.
	EXPECT_EQ(a.ext_msg, "");
	a = req(ETHNL_REQ_PLCA_SET_CFG, u8_attr(ETHTOOL_A_PLCA_ENABLED, 1));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_TRUE(monitor().empty());
	EXPECT_EQ(get(ETHNL_REQ_PLCA_GET_STATUS).err, -EOPNOTSUPP);

	phy.attach(d);
	phy.plca.enabled = 1;
	auto attrs = nl_attrs(genl_payload(get(ETHNL_REQ_PLCA_GET_CFG).msgs.at(0)));
	// Values the PHY leaves at -1 are not sent, so only the header and the enabled flag remain.
	ASSERT_EQ(attrs.size(), 2u);
	EXPECT_EQ(attrs[1].first, ETHTOOL_A_PLCA_ENABLED);
	EXPECT_EQ((u8)attrs[1].second[0], 1);

	phy.plca = { 0x0a10, 1, 3, 8, 32, 0, 128 };
	std::vector<int> order;
	for (auto &[t, p] : nl_attrs(genl_payload(get(ETHNL_REQ_PLCA_GET_CFG).msgs.at(0))))
		order.push_back(t);
	// Node id (6) comes before node count (5), and 4 is absent because the status has a message of
	// its own. The burst count of 0 is sent like the rest.
	EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3, 6, 5, 7, 8, 9 }));
	// 0 is a value, -1 is none: version 0 and a to-timer of 0 are sent.
	struct {
		struct phy_plca_cfg cfg;
		int attr;
	} zeros[] = {
		{{0, -1, -1, -1, -1, -1, -1}, ETHTOOL_A_PLCA_VERSION},
		{{-1, -1, -1, -1, 0, -1, -1}, ETHTOOL_A_PLCA_TO_TMR},
	};
	for (auto &z : zeros) {
		SCOPED_TRACE(z.attr);
		phy.plca = z.cfg;
		attrs = nl_attrs(genl_payload(get(ETHNL_REQ_PLCA_GET_CFG).msgs.at(0)));
		ASSERT_EQ(attrs.size(), 2u);
		EXPECT_EQ(attrs[1].first, z.attr);
		// Compared with zeros of the attribute's own length, so the rows need not state how wide
		// each one is.
		EXPECT_EQ(attrs[1].second, std::string(attrs[1].second.size(), '\0'));
	}

	EXPECT_NE(req(ETHNL_REQ_PLCA_SET_CFG, u32_attr(ETHTOOL_A_PLCA_NODE_CNT, 0)).err, 0);
	EXPECT_NE(req(ETHNL_REQ_PLCA_SET_CFG, u32_attr(ETHTOOL_A_PLCA_NODE_CNT, 256)).err, 0);
	EXPECT_NE(req(ETHNL_REQ_PLCA_SET_CFG, u32_attr(ETHTOOL_A_PLCA_NODE_ID, 256)).err, 0);
	EXPECT_NE(req(ETHNL_REQ_PLCA_SET_CFG, u8_attr(ETHTOOL_A_PLCA_ENABLED, 2)).err, 0);
	// Values outside the policy stop before the PHY: a count of 0 or 256, an id of 256, an enabled
	// flag of 2.
	EXPECT_EQ(phy.plca_sets, 0);
	monitor();
	// A value equal to the current one is still a change to make.
	EXPECT_EQ(req(ETHNL_REQ_PLCA_SET_CFG, u32_attr(ETHTOOL_A_PLCA_NODE_ID, 255)).err, 0);
	// The PHY already reports a count of 8 and is called all the same, whereas a MAC merge set
	// skips a value the device holds.
	EXPECT_EQ(req(ETHNL_REQ_PLCA_SET_CFG, u32_attr(ETHTOOL_A_PLCA_NODE_CNT, 8)).err, 0);
	EXPECT_EQ(phy.plca_sets, 2);
	EXPECT_EQ(phy.plca_set.node_cnt, 8);
	// plca_set holds the latest call only. The id 255 of the request before is not in it, so each
	// request starts from a configuration of all -1.
	EXPECT_EQ(phy.plca_set.node_id, -1) << "only what the request carried";
	EXPECT_EQ(phy.plca_set.enabled, -1);
	auto m = monitor();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(ethnl_cmd(m[0]), ETHNL_KMSG_PLCA_NTF);
	// Nothing carried: nothing done.
	EXPECT_EQ(req(ETHNL_REQ_PLCA_SET_CFG).err, 0);
	EXPECT_EQ(phy.plca_sets, 2);
	// An error from the PHY is returned to the requester as it is.
	phy.plca_result = -EIO;
	EXPECT_EQ(req(ETHNL_REQ_PLCA_SET_CFG, u8_attr(ETHTOOL_A_PLCA_ENABLED, 0)).err, -EIO);
	phy.plca_result = 0;

	auto st = only(get(ETHNL_REQ_PLCA_GET_STATUS));
	EXPECT_EQ((u8)st[ETHTOOL_A_PLCA_STATUS][0], 1);
}

} // namespace
