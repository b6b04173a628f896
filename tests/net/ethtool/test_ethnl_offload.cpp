// The bit-set valued messages of the ethtool family and the read-only
// ones beside them: debug message classes, wake-on-LAN with its password,
// features with their own set request and reply, private flags under the
// driver's names, timestamping capabilities and the RSS configuration;
// and the reply estimates of all of them against what they write.
#include "ethnl_env.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include <zelvo/slab.h>
#include "../../../net/ethtool/common.h"

namespace {

/* ---- Bit sets in requests and replies ---- */

std::string words_of(const std::vector<u32> &w) { return std::string((const char *)w.data(), w.size() * 4); }
/* A compact bit set: value within mask (empty mask: the list form). */
std::string compact_set(u32 nbits, const std::vector<u32> &value, const std::vector<u32> &mask)
{
	std::string in = nl_attr(ETHTOOL_A_BITSET_SIZE, nl_u32(nbits)) + nl_attr(ETHTOOL_A_BITSET_VALUE, words_of(value));
	if (mask.empty())
		return nl_attr(ETHTOOL_A_BITSET_NOMASK, "") + in;
	return in + nl_attr(ETHTOOL_A_BITSET_MASK, words_of(mask));
}
/* A verbose bit set naming bits: each name on or off. */
std::string verbose_set(const std::vector<std::pair<const char *, bool>> &bits, bool list = false)
{
	std::string in;
	for (auto &[name, on] : bits)
		in += nest(ETHTOOL_A_BITSET_BITS_BIT,
			   nl_attr(ETHTOOL_A_BIT_NAME, nl_str(name)) + (on ? nl_attr(ETHTOOL_A_BIT_VALUE, "") : ""));
	return (list ? nl_attr(ETHTOOL_A_BITSET_NOMASK, "") : "") + nest(ETHTOOL_A_BITSET_BITS, in);
}

/* A compact reply bit set's value (or mask) words as one 64-bit number. */
u64 words64(const std::string &bitset, u16 which = ETHTOOL_A_BITSET_VALUE)
{
	std::string w = nl_attr_map(bitset)[which];
	u64 v = 0;
	for (size_t i = 0; i < w.size() / 4 && i < 2; i++)
		v |= (u64)nl_get_u32(w.substr(4 * i, 4)) << (32 * i);
	return v;
}
/* The names a verbose reply bit set lists. */
std::vector<std::string> names_of(const std::string &bitset)
{
	std::vector<std::string> out;
	for (auto &[t, bit] : nl_attrs(nl_attr_map(bitset)[ETHTOOL_A_BITSET_BITS])) {
		std::string name = nl_attr_map(bit)[ETHTOOL_A_BIT_NAME];
		out.push_back(name.substr(0, name.find('\0')));
	}
	return out;
}

std::vector<int> attr_order(const std::string &msg)
{
	std::vector<int> v;
	for (auto &[t, p] : nl_attrs(genl_payload(msg)))
		if (t != 1)
			v.push_back(t);
	return v;
}

#define FB(bit) NETDEV_FEAT(bit)

class ethnl_offload : public ethnl_test {
protected:
	void SetUp() override
	{
		ethnl_test::SetUp();
		d = dev();
		s = sock();
		mon = sock(true);
	}
	ethnl_drv &drv() { return ethnl_drvs[d]; }
	ethnl_answer get(u8 cmd, u32 flags = ETHTOOL_FLAG_COMPACT_BITSETS, const std::string &more = "")
	{
		return ask(s, cmd, ethnl_header(d->ifindex, nullptr, flags) + more, 0);
	}
	ethnl_answer set(u8 cmd, const std::string &attrs, u32 flags = ~0u)
	{
		return ask(s, cmd, ethnl_header(d->ifindex, nullptr, flags) + attrs);
	}
	/* The one message of an answer, with its attributes. */
	static std::map<int, std::string> only(const ethnl_answer &a)
	{
		EXPECT_EQ(a.msgs.size(), 1u);
		return a.msgs.empty() ? std::map<int, std::string>() : ethnl_attrs(a.msgs[0]);
	}
	/* The commands of the notifications waiting on the monitor. */
	std::vector<int> notifications()
	{
		std::vector<int> v;
		for (auto &m : read_all(mon).msgs)
			v.push_back(ethnl_cmd(m));
		return v;
	}
	/* Puts a variant of the driver's table on the device for the test. */
	struct ops_guard {
		struct net_device *d;
		struct ethtool_ops ops = ethnl_drv_ops;
		explicit ops_guard(struct net_device *dev) : d(dev) { d->ethtool_handlers = &ops; }
		~ops_guard() { d->ethtool_handlers = &ethnl_drv_ops; }
	};
	struct net_device *d = nullptr;
	struct socket *s = nullptr, *mon = nullptr;
};

/* ---- Debug ---- */

TEST_F(ethnl_offload, debug_classes_read_by_name_and_set_in_either_form)
{
	drv().msglevel = 0x4001; /* "drv" and "wol" */
	auto a = only(get(ETHNL_REQ_DEBUG_GET, 0));
	EXPECT_EQ(names_of(a[ETHTOOL_A_DEBUG_MSGMASK]), (std::vector<std::string>{"drv", "wol"}));
	EXPECT_EQ(nl_get_u32(nl_attr_map(a[ETHTOOL_A_DEBUG_MSGMASK])[ETHTOOL_A_BITSET_SIZE]), 15u);

	// Compact: "probe" on, "drv" off.
	EXPECT_EQ(set(ETHNL_REQ_DEBUG_SET, nest(ETHTOOL_A_DEBUG_MSGMASK, compact_set(15, {0x2}, {0x3}))).err, 0);
	EXPECT_EQ(drv().msglevel, 0x4002u);
	EXPECT_EQ(notifications(), std::vector<int>{ETHNL_KMSG_DEBUG_NTF});
	// Verbose, every one of the 15 names: the even classes on.
	std::vector<std::pair<const char *, bool>> all;
	for (int i = 0; i < 15; i++)
		all.push_back({msg_class_names[i], i % 2 == 0});
	EXPECT_EQ(set(ETHNL_REQ_DEBUG_SET, nest(ETHTOOL_A_DEBUG_MSGMASK, verbose_set(all))).err, 0);
	EXPECT_EQ(drv().msglevel, 0x5555u);
	EXPECT_EQ(notifications(), std::vector<int>{ETHNL_KMSG_DEBUG_NTF});

	// The mask already in force: the driver is not called and nothing is told.
	int sets = drv().msglevel_sets;
	EXPECT_EQ(set(ETHNL_REQ_DEBUG_SET, nest(ETHTOOL_A_DEBUG_MSGMASK, verbose_set({{"drv", true}}))).err, 0);
	EXPECT_EQ(drv().msglevel_sets, sets);
	EXPECT_TRUE(notifications().empty());
	// An unknown name is the bit set's own refusal.
	auto bad = set(ETHNL_REQ_DEBUG_SET, nest(ETHTOOL_A_DEBUG_MSGMASK, verbose_set({{"nosuch", true}})));
	EXPECT_EQ(bad.err, -EOPNOTSUPP);
	EXPECT_EQ(bad.ext_msg, "bit name not found");

	ops_guard g(d);
	g.ops.set_msglevel = nullptr;
	EXPECT_EQ(set(ETHNL_REQ_DEBUG_SET, nest(ETHTOOL_A_DEBUG_MSGMASK, compact_set(15, {0}, {}))).err, -EOPNOTSUPP);
	g.ops.get_msglevel = nullptr;
	EXPECT_EQ(get(ETHNL_REQ_DEBUG_GET).err, -EOPNOTSUPP);
}

/* ---- Wake-on-LAN ---- */

TEST_F(ethnl_offload, wake_on_lan_shows_its_password_only_in_replies_and_where_the_mode_exists)
{
	drv().wol = {0, WAKE_MAGIC | WAKE_MAGICSECURE | WAKE_PHY, WAKE_MAGIC, {1, 2, 3, 4, 5, 6}};
	auto a = only(get(ETHNL_REQ_WOL_GET));
	EXPECT_EQ(words64(a[ETHTOOL_A_WOL_MODES]), (u64)WAKE_MAGIC);
	EXPECT_EQ(words64(a[ETHTOOL_A_WOL_MODES], ETHTOOL_A_BITSET_MASK), (u64)(WAKE_MAGIC | WAKE_MAGICSECURE | WAKE_PHY));
	EXPECT_EQ(a[ETHTOOL_A_WOL_SOPASS], std::string("\x01\x02\x03\x04\x05\x06", 6));

	// A notification of a change never carries the password.
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nest(ETHTOOL_A_WOL_MODES, verbose_set({{"phy", true}}))).err, 0);
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(n.msgs[0]), ETHNL_KMSG_WOL_NTF);
	EXPECT_EQ(ethnl_attrs(n.msgs[0]).count(ETHTOOL_A_WOL_SOPASS), 0u);
	EXPECT_EQ(ethnl_attrs(n.msgs[0]).count(ETHTOOL_A_WOL_MODES), 1u);
	EXPECT_TRUE(d->wol_enabled);

	// Without the secure mode no password is shown.
	drv().wol.supported = WAKE_MAGIC;
	EXPECT_EQ(only(get(ETHNL_REQ_WOL_GET)).count(ETHTOOL_A_WOL_SOPASS), 0u);

	// The get is the administrator's.
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(get(ETHNL_REQ_WOL_GET).err, -EPERM);
	}
}

TEST_F(ethnl_offload, a_wake_on_lan_set_refuses_what_the_device_lacks_and_calls_it_only_for_a_change)
{
	drv().wol = {0, WAKE_MAGIC | WAKE_MAGICSECURE, 0, {9, 9, 9, 9, 9, 9}};
	auto a = set(ETHNL_REQ_WOL_SET, nest(ETHTOOL_A_WOL_MODES, verbose_set({{"arp", true}})));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "cannot enable unsupported WoL mode");

	// The same password: success without a driver call; a longer payload is compared over 6 bytes.
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nl_attr(ETHTOOL_A_WOL_SOPASS, std::string(6, '\x09'))).err, 0);
	EXPECT_EQ(drv().set_wol_calls, 0);
	EXPECT_TRUE(notifications().empty());
	// A shorter one changes its own bytes only.
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nl_attr(ETHTOOL_A_WOL_SOPASS, "\x01\x02")).err, 0);
	ASSERT_EQ(drv().set_wol_calls, 1);
	EXPECT_EQ(std::string((const char *)drv().set_wol.sopass, 6), std::string("\x01\x02\x09\x09\x09\x09", 6));
	EXPECT_EQ(drv().set_wol.cmd, (u32)ETHTOOL_GET_WOL);
	EXPECT_EQ(notifications(), std::vector<int>{ETHNL_KMSG_WOL_NTF});
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nl_attr(ETHTOOL_A_WOL_SOPASS, std::string(7, '\x01'))).err, -ERANGE);

	// A failing driver leaves the enabled mark as it was.
	d->wol_enabled = 0;
	drv().set_wol_result = -EIO;
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nest(ETHTOOL_A_WOL_MODES, verbose_set({{"magic", true}}))).err, -EIO);
	EXPECT_FALSE(d->wol_enabled);
	EXPECT_TRUE(notifications().empty());
	drv().set_wol_result = 0;
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nest(ETHTOOL_A_WOL_MODES, verbose_set({{"magic", true}}))).err, 0);
	EXPECT_TRUE(d->wol_enabled);
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nest(ETHTOOL_A_WOL_MODES, verbose_set({{"magic", false}}))).err, 0);
	EXPECT_FALSE(d->wol_enabled);

	// No password without the secure mode.
	drv().wol.supported = WAKE_MAGIC;
	int calls = drv().set_wol_calls;
	a = set(ETHNL_REQ_WOL_SET, nl_attr(ETHTOOL_A_WOL_SOPASS, std::string(6, '\x01')));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "magicsecure not supported, cannot set password");
	EXPECT_EQ(drv().set_wol_calls, calls);

	ops_guard g(d);
	g.ops.set_wol = nullptr;
	int begins = drv().begins;
	EXPECT_EQ(set(ETHNL_REQ_WOL_SET, nest(ETHTOOL_A_WOL_MODES, verbose_set({{"magic", true}}))).err, -EOPNOTSUPP);
	EXPECT_EQ(drv().begins, begins);
}

/* ---- Features ---- */

TEST_F(ethnl_offload, features_report_four_sets_and_the_never_changeable_ones)
{
	d->changeable_features = FB(RX_GRO) | FB(TX_SG);
	d->requested_features = FB(TX_SG);
	d->features = FB(TX_SG) | FB(RX_CSUM);
	auto msg = get(ETHNL_REQ_FEATURES_GET);
	ASSERT_EQ(msg.msgs.size(), 1u);
	EXPECT_EQ(attr_order(msg.msgs[0]), (std::vector<int>{2, 3, 4, 5}));
	auto a = ethnl_attrs(msg.msgs[0]);
	EXPECT_EQ(words64(a[ETHTOOL_A_FEATURES_HW]), FB(RX_GRO) | FB(TX_SG));
	EXPECT_EQ(words64(a[ETHTOOL_A_FEATURES_HW], ETHTOOL_A_BITSET_MASK), ~0ull);
	EXPECT_EQ(words64(a[ETHTOOL_A_FEATURES_WANTED]), FB(TX_SG));
	EXPECT_EQ(words64(a[ETHTOOL_A_FEATURES_ACTIVE]), FB(TX_SG) | FB(RX_CSUM));
	EXPECT_EQ(words64(a[ETHTOOL_A_FEATURES_NOCHANGE]), 0x3400u);
	EXPECT_EQ(nl_attr_map(a[ETHTOOL_A_FEATURES_NOCHANGE]).count(ETHTOOL_A_BITSET_NOMASK), 1u);
	a = only(get(ETHNL_REQ_FEATURES_GET, 0));
	EXPECT_EQ(names_of(a[ETHTOOL_A_FEATURES_NOCHANGE]),
		  (std::vector<std::string>{"vlan-challenged", "tx-lockless", "netns-local"}));
}

TEST_F(ethnl_offload, a_features_set_changes_the_changeable_and_answers_what_did_not_take)
{
	d->changeable_features = FB(RX_GRO) | FB(RX_CSUM);
	d->requested_features = FB(RX_GRO);
	d->features = FB(RX_GRO);
	const u32 compact = ETHTOOL_FLAG_COMPACT_BITSETS;

	// GRO off, LRO (no hardware feature) on: GRO goes, LRO is reported as not taken.
	auto a = set(ETHNL_REQ_FEATURES_SET,
		     nest(ETHTOOL_A_FEATURES_WANTED, verbose_set({{"rx-gro", false}, {"rx-lro", true}})), compact);
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(a.msgs[0]), ETHNL_KMSG_FEATURES_SET_REPLY);
	auto r = ethnl_attrs(a.msgs[0]);
	EXPECT_EQ(words64(r[ETHTOOL_A_FEATURES_WANTED]), FB(RX_LRO));
	EXPECT_EQ(words64(r[ETHTOOL_A_FEATURES_WANTED], ETHTOOL_A_BITSET_MASK), FB(RX_LRO));
	EXPECT_EQ(words64(r[ETHTOOL_A_FEATURES_ACTIVE]), 0u);
	EXPECT_EQ(words64(r[ETHTOOL_A_FEATURES_ACTIVE], ETHTOOL_A_BITSET_MASK), FB(RX_GRO));
	EXPECT_EQ(d->requested_features, 0u);
	EXPECT_EQ(d->features, 0u);
	// One change, one notification 13.
	EXPECT_EQ(notifications(), std::vector<int>{ETHNL_KMSG_FEATURES_NTF});

	// The omit-reply flag: no reply, the device still changes and is announced.
	a = set(ETHNL_REQ_FEATURES_SET, nest(ETHTOOL_A_FEATURES_WANTED, compact_set(64, {0, 1u << 8}, {0, 1u << 8})),
		ETHTOOL_FLAG_OMIT_REPLY);
	EXPECT_EQ(a.err, 0);
	EXPECT_TRUE(a.msgs.empty());
	EXPECT_EQ(d->features, FB(RX_CSUM));
	EXPECT_EQ(notifications(), std::vector<int>{ETHNL_KMSG_FEATURES_NTF});

	// Asking for what is in force: an empty reply and no notification.
	a = set(ETHNL_REQ_FEATURES_SET, nest(ETHTOOL_A_FEATURES_WANTED, verbose_set({{"rx-checksum", true}})), compact);
	EXPECT_EQ(a.err, 0);
	r = only(a);
	EXPECT_EQ(words64(r[ETHTOOL_A_FEATURES_WANTED], ETHTOOL_A_BITSET_MASK), 0u);
	EXPECT_EQ(words64(r[ETHTOOL_A_FEATURES_ACTIVE], ETHTOOL_A_BITSET_MASK), 0u);
	EXPECT_TRUE(notifications().empty());
}

TEST_F(ethnl_offload, a_features_set_is_refused_for_the_fixed_features_and_without_its_set)
{
	d->changeable_features = FB(RX_GRO);
	d->requested_features = FB(RX_GRO);
	d->features = FB(RX_GRO);
	for (const char *name : {"tx-lockless", "netns-local", "vlan-challenged"}) {
		SCOPED_TRACE(name);
		auto a = set(ETHNL_REQ_FEATURES_SET,
			     nest(ETHTOOL_A_FEATURES_WANTED, verbose_set({{"rx-gro", false}, {name, false}})));
		EXPECT_EQ(a.err, -EINVAL);
		EXPECT_EQ(a.ext_msg, "attempt to change non-ethtool features");
		EXPECT_TRUE(a.msgs.empty());
	}
	EXPECT_EQ(d->requested_features, FB(RX_GRO));
	auto a = set(ETHNL_REQ_FEATURES_SET, "");
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)ETHTOOL_A_FEATURES_WANTED);
	EXPECT_EQ(set(ETHNL_REQ_FEATURES_SET, nest(ETHTOOL_A_FEATURES_WANTED, verbose_set({{"no-such", true}}))).err,
		  -EOPNOTSUPP);
	EXPECT_EQ(drv().begins, drv().completes);
	// Begin's refusal ends the request before anything changes.
	int completes = drv().completes;
	drv().begin_result = -EBUSY;
	EXPECT_EQ(set(ETHNL_REQ_FEATURES_SET, nest(ETHTOOL_A_FEATURES_WANTED, verbose_set({{"rx-gro", false}}))).err,
		  -EBUSY);
	EXPECT_EQ(d->features, FB(RX_GRO));
	EXPECT_EQ(drv().completes, completes);
	EXPECT_TRUE(notifications().empty());
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(set(ETHNL_REQ_FEATURES_SET, nest(ETHTOOL_A_FEATURES_WANTED, verbose_set({}))).err, -EPERM);
	}
}

/* ---- Private flags ---- */

TEST_F(ethnl_offload, private_flags_carry_the_drivers_names_up_to_32)
{
	drv().counts[ETH_SS_PRIV_FLAGS] = 3;
	drv().priv_flags = 0x5;
	auto a = only(get(ETHNL_REQ_PRIVFLAGS_GET, 0));
	auto set_attr = nl_attr_map(a[ETHTOOL_A_PRIVFLAGS_FLAGS]);
	EXPECT_EQ(nl_get_u32(set_attr[ETHTOOL_A_BITSET_SIZE]), 3u);
	EXPECT_EQ(names_of(a[ETHTOOL_A_PRIVFLAGS_FLAGS]), (std::vector<std::string>{"drv2-0", "drv2-1", "drv2-2"}));
	a = only(get(ETHNL_REQ_PRIVFLAGS_GET));
	EXPECT_EQ(words64(a[ETHTOOL_A_PRIVFLAGS_FLAGS]), 0x5u);
	EXPECT_EQ(words64(a[ETHTOOL_A_PRIVFLAGS_FLAGS], ETHTOOL_A_BITSET_MASK), 0x7u);

	// 40 flags: the first 32 are shown and the device is warned about once.
	drv().counts[ETH_SS_PRIV_FLAGS] = 40;
	KlogCapture log;
	a = only(get(ETHNL_REQ_PRIVFLAGS_GET, 0));
	EXPECT_EQ(names_of(a[ETHTOOL_A_PRIVFLAGS_FLAGS]).size(), 32u);
	EXPECT_EQ(names_of(a[ETHTOOL_A_PRIVFLAGS_FLAGS]).back(), "drv2-31");
	a = only(get(ETHNL_REQ_PRIVFLAGS_GET));
	EXPECT_EQ(words64(a[ETHTOOL_A_PRIVFLAGS_FLAGS], ETHTOOL_A_BITSET_MASK), 0xffffffffu);
	std::string want = std::string("device ") + d->name + " reports more than 32 private flags (40)";
	std::string all = log.joined();
	EXPECT_NE(all.find(want), std::string::npos);
	EXPECT_EQ(all.find(want), all.rfind(want));

	// A driver without the names.
	drv().counts.erase(ETH_SS_PRIV_FLAGS);
	EXPECT_EQ(get(ETHNL_REQ_PRIVFLAGS_GET).err, -EOPNOTSUPP);
}

TEST_F(ethnl_offload, a_private_flag_set_reads_names_only_for_the_verbose_form)
{
	drv().counts[ETH_SS_PRIV_FLAGS] = 4;
	drv().priv_flags = 0x1;
	// The notification after a change reads the names once; the compact set itself does not.
	int strings = drv().priv_strings_calls;
	EXPECT_EQ(set(ETHNL_REQ_PRIVFLAGS_SET, nest(ETHTOOL_A_PRIVFLAGS_FLAGS, compact_set(4, {0x2}, {0x3}))).err, 0);
	EXPECT_EQ(drv().priv_flags, 0x2u);
	EXPECT_EQ(drv().priv_strings_calls, strings + 1);
	EXPECT_EQ(notifications(), std::vector<int>{ETHNL_KMSG_PRIVFLAGS_NTF});

	strings = drv().priv_strings_calls;
	EXPECT_EQ(set(ETHNL_REQ_PRIVFLAGS_SET, nest(ETHTOOL_A_PRIVFLAGS_FLAGS, verbose_set({{"drv2-3", true}}))).err, 0);
	EXPECT_EQ(drv().priv_flags, 0xau);
	EXPECT_EQ(drv().priv_strings_calls, strings + 2);
	EXPECT_EQ(notifications(), std::vector<int>{ETHNL_KMSG_PRIVFLAGS_NTF});
	// No change: no driver call; the driver's refusal is the answer.
	int calls = drv().set_priv_calls;
	EXPECT_EQ(set(ETHNL_REQ_PRIVFLAGS_SET, nest(ETHTOOL_A_PRIVFLAGS_FLAGS, verbose_set({{"drv2-3", true}}))).err, 0);
	EXPECT_EQ(drv().set_priv_calls, calls);
	drv().set_priv_result = -EBUSY;
	EXPECT_EQ(set(ETHNL_REQ_PRIVFLAGS_SET, nest(ETHTOOL_A_PRIVFLAGS_FLAGS, verbose_set({{"drv2-0", true}}))).err,
		  -EBUSY);
	EXPECT_TRUE(notifications().empty());
	// A bit past the driver's flags.
	drv().set_priv_result = 0;
	EXPECT_EQ(set(ETHNL_REQ_PRIVFLAGS_SET, nest(ETHTOOL_A_PRIVFLAGS_FLAGS, compact_set(8, {0x80}, {0x80}))).err,
		  -EINVAL);

	// Attribute 2 is required.
	auto a = set(ETHNL_REQ_PRIVFLAGS_SET, "");
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)ETHTOOL_A_PRIVFLAGS_FLAGS);
	ops_guard g(d);
	g.ops.set_priv_flags = nullptr;
	EXPECT_EQ(set(ETHNL_REQ_PRIVFLAGS_SET, nest(ETHTOOL_A_PRIVFLAGS_FLAGS, compact_set(4, {0}, {}))).err,
		  -EOPNOTSUPP);
}

/* ---- Timestamping information ---- */

int ts_none(struct net_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE;
	info->phc_index = -1;
	return 0;
}
int ts_hw(struct net_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = 0x45;
	info->phc_index = 2;
	info->tx_types = 0x3;
	info->rx_filters = 0x1;
	return 0;
}

TEST_F(ethnl_offload, timestamping_leaves_out_what_the_device_has_none_of)
{
	ops_guard g(d);
	g.ops.get_ts_info = ts_hw;
	auto msg = get(ETHNL_REQ_TSINFO_GET);
	ASSERT_EQ(msg.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(msg.msgs[0]), ETHNL_KMSG_TSINFO_REPLY);
	EXPECT_EQ(attr_order(msg.msgs[0]), (std::vector<int>{2, 3, 4, 5}));
	auto a = ethnl_attrs(msg.msgs[0]);
	EXPECT_EQ(words64(a[ETHTOOL_A_TSINFO_TIMESTAMPING]), 0x45u);
	EXPECT_EQ(nl_get_u32(nl_attr_map(a[ETHTOOL_A_TSINFO_TIMESTAMPING])[ETHTOOL_A_BITSET_SIZE]), 17u);
	EXPECT_EQ(words64(a[ETHTOOL_A_TSINFO_TX_TYPES]), 0x3u);
	EXPECT_EQ(words64(a[ETHTOOL_A_TSINFO_RX_FILTERS]), 0x1u);
	EXPECT_EQ(nl_get_u32(a[ETHTOOL_A_TSINFO_PHC_INDEX]), 2u);

	// No clock, no transmit types, no filters.
	g.ops.get_ts_info = ts_none;
	msg = get(ETHNL_REQ_TSINFO_GET);
	ASSERT_EQ(msg.msgs.size(), 1u);
	EXPECT_EQ(attr_order(msg.msgs[0]), (std::vector<int>{2}));
	// Without the driver's answer: software receive time stamps and reporting, by name.
	g.ops.get_ts_info = nullptr;
	a = only(get(ETHNL_REQ_TSINFO_GET, 0));
	EXPECT_EQ(names_of(a[ETHTOOL_A_TSINFO_TIMESTAMPING]),
		  (std::vector<std::string>{"software-receive", "software-system-clock"}));
	// Timestamping has a dump.
	auto dump = ask(s, ETHNL_REQ_TSINFO_GET, "", NLM_F_DUMP_REQ | NLM_F_WANT_ACK);
	EXPECT_EQ(dump.err, 0);
	EXPECT_GE(dump.msgs.size(), 1u);
}

/* ---- RSS ---- */

TEST_F(ethnl_offload, rss_answers_a_context_through_the_drivers_matching_read)
{
	drv().rxfh_indir_size = 4;
	drv().rxfh_key_size = 5;
	drv().rxfh_hfunc = 1;
	auto msg = get(ETHNL_REQ_RSS_GET);
	ASSERT_EQ(msg.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(msg.msgs[0]), ETHNL_KMSG_RSS_REPLY);
	EXPECT_EQ(attr_order(msg.msgs[0]), (std::vector<int>{3, 4, 5}));
	auto a = ethnl_attrs(msg.msgs[0]);
	EXPECT_EQ(nl_get_u32(a[ETHTOOL_A_RSS_HFUNC]), 1u);
	EXPECT_EQ(a[ETHTOOL_A_RSS_INDIR], words_of({1, 2, 3, 4}));
	EXPECT_EQ(a[ETHTOOL_A_RSS_HKEY], std::string("\xa0\xa1\xa2\xa3\xa4", 5));
	EXPECT_EQ(drv().rxfh_calls, 1);
	EXPECT_EQ(drv().rxfh_context_calls, 0);

	// Context 0 named: still the default read. Context 3: the context read.
	get(ETHNL_REQ_RSS_GET, ETHTOOL_FLAG_COMPACT_BITSETS, nl_attr(ETHTOOL_A_RSS_CONTEXT, nl_u32(0)));
	EXPECT_EQ(drv().rxfh_calls, 2);
	get(ETHNL_REQ_RSS_GET, ETHTOOL_FLAG_COMPACT_BITSETS, nl_attr(ETHTOOL_A_RSS_CONTEXT, nl_u32(3)));
	EXPECT_EQ(drv().rxfh_context_calls, 1);
	EXPECT_EQ(drv().rxfh_context_seen, 3u);

	// A key without a table, and no hash function: the key alone.
	drv().rxfh_indir_size = 0;
	drv().rxfh_hfunc = 0;
	msg = get(ETHNL_REQ_RSS_GET);
	ASSERT_EQ(msg.msgs.size(), 1u);
	EXPECT_EQ(attr_order(msg.msgs[0]), (std::vector<int>{5}));
	drv().rxfh_hfunc = 2;
	msg = get(ETHNL_REQ_RSS_GET);
	ASSERT_EQ(msg.msgs.size(), 1u);
	EXPECT_EQ(attr_order(msg.msgs[0]), (std::vector<int>{3, 5}));

	// Context 1 without the context read: refused before begin.
	ops_guard g(d);
	g.ops.get_rxfh_context = nullptr;
	int begins = drv().begins;
	EXPECT_EQ(get(ETHNL_REQ_RSS_GET, 0, nl_attr(ETHTOOL_A_RSS_CONTEXT, nl_u32(1))).err, -EOPNOTSUPP);
	EXPECT_EQ(drv().begins, begins);
	g.ops.get_rxfh = nullptr;
	EXPECT_EQ(get(ETHNL_REQ_RSS_GET).err, -EOPNOTSUPP);
	EXPECT_EQ(drv().begins, begins);
}

TEST_F(ethnl_offload, rss_has_no_dump_and_a_failing_read_keeps_no_buffer)
{
	auto dump = ask(s, ETHNL_REQ_RSS_GET, "", NLM_F_DUMP_REQ | NLM_F_WANT_ACK);
	EXPECT_EQ(dump.err, -EOPNOTSUPP);
	EXPECT_TRUE(dump.msgs.empty());

	drv().rxfh_indir_size = 16;
	drv().rxfh_key_size = 40;
	drv().rxfh_result = -EIO;
	EXPECT_EQ(get(ETHNL_REQ_RSS_GET).err, -EIO);

	// The prepare step alone, a thousand times: the count of live objects comes back to where it was.
	struct ethnl_req_info *req = (struct ethnl_req_info *)kzalloc(ethnl_rss_request_ops.req_info_size, GFP_KERNEL);
	struct ethnl_reply_data *reply =
		(struct ethnl_reply_data *)kmalloc(ethnl_rss_request_ops.reply_data_size, GFP_KERNEL);
	req->dev = d;
	unsigned long before = ktest_slab_live_objects();
	for (int i = 0; i < 1000; i++) {
		ethnl_init_reply_data(reply, ethnl_rss_request_ops.reply_data_size, d);
		ASSERT_EQ(ethnl_rss_request_ops.prepare_data(req, reply, nullptr), -EIO);
	}
	EXPECT_EQ(ktest_slab_live_objects(), before);
	EXPECT_EQ(drv().begins, drv().completes);
	kfree(reply);
	kfree(req);
}

/* ---- Reply estimates ---- */

TEST_F(ethnl_offload, every_reply_estimate_covers_what_the_reply_writes)
{
	// Fills every attribute of every record: the most a reply can hold.
	drv().msglevel = 0x7fff;
	drv().wol = {0, 0xff, 0xff, {1, 2, 3, 4, 5, 6}};
	drv().counts[ETH_SS_PRIV_FLAGS] = 32;
	drv().priv_flags = 0xffffffff;
	drv().rxfh_indir_size = 128;
	drv().rxfh_key_size = 13;
	drv().rxfh_hfunc = 1;
	d->changeable_features = d->requested_features = d->features = ~0ull;
	ops_guard g(d);
	g.ops.get_ts_info = [](struct net_device *, struct ethtool_ts_info *ts) {
		ts->so_timestamping = 0x1ffff;
		ts->tx_types = 0xf;
		ts->rx_filters = 0xffff;
		ts->phc_index = 0;
		return 0;
	};
	struct genlmsghdr ghdr = {ETHNL_KMSG_WOL_REPLY, 0, 0};
	struct nlmsghdr nlh = {};
	struct genl_info info = {};
	info.nlh = &nlh;
	info.ghdr = &ghdr;
	const struct ethnl_request_ops *records[] = {&ethnl_debug_request_ops,	   &ethnl_wol_request_ops,
						     &ethnl_features_request_ops,  &ethnl_privflags_request_ops,
						     &ethnl_tsinfo_request_ops,	   &ethnl_rss_request_ops};
	for (const struct ethnl_request_ops *ops : records) {
		for (u32 flags : {0u, (u32)ETHTOOL_FLAG_COMPACT_BITSETS}) {
			SCOPED_TRACE(testing::Message() << "cmd " << (int)ops->request_cmd << " flags " << flags);
			std::vector<u8> reqbuf(ops->req_info_size, 0), replybuf(ops->reply_data_size, 0);
			auto *req = (struct ethnl_req_info *)reqbuf.data();
			auto *reply = (struct ethnl_reply_data *)replybuf.data();
			req->dev = d;
			req->flags = flags;
			ethnl_init_reply_data(reply, ops->reply_data_size, d);
			ASSERT_EQ(ops->prepare_data(req, reply, &info), 0);
			int size = ops->reply_size(req, reply);
			ASSERT_GT(size, 0);
			struct sk_buff *skb = alloc_skb(65536, GFP_KERNEL);
			ASSERT_NE(skb, nullptr);
			ASSERT_EQ(ops->fill_reply(skb, req, reply), 0);
			EXPECT_GE(size, (int)skb->len);
			// Tight, too: no estimate is more than a few headers above.
			EXPECT_LE(size, (int)skb->len + 16);
			kfree_skb(skb);
			if (ops->cleanup_data)
				ops->cleanup_data(reply);
		}
	}
}

} // namespace
