// The ethtool netlink family's framework: the request header and its
// refusals, the family's command table, and on a test record the get,
// dump, set and notification paths with their size checks and warnings.
#include <algorithm>

#include "ethnl_env.h"
#include "support/kwarn.h"
#include <zelvo/fault_inject.h>
#include <zelvo/netdev_features.h>

namespace {

class ethnl_netlink : public ethnl_test {};

struct header_case {
	const char *what;
	int ifindex;		/* 0: none, -1: the device's, -2: one no device has */
	const char *name;	/* null: none; "@": the device's */
	bool nested;
	bool require_dev;
	int err;
	const char *msg;
	int bad;		/* 0: none, 1: the header, 2: the index, 3: the name */
	bool has_dev;
};

TEST_F(ethnl_netlink, header_parsing_finds_the_device_or_says_why_not)
{
	struct net_device *d = dev(), *other = dev();
	const header_case cases[] = {
		{"index", -1, nullptr, true, true, 0, nullptr, 0, true},
		{"name", 0, "@", true, true, 0, nullptr, 0, true},
		{"index and its name", -1, "@", true, true, 0, nullptr, 0, true},
		{"NLA_F_NESTED missing", -1, nullptr, false, true, -EINVAL, "NLA_F_NESTED is missing", 1, false},
		{"unknown index", -2, nullptr, true, true, -ENODEV, "no device matches ifindex", 2, false},
		{"unknown name", 0, "nosuch", true, true, -ENODEV, "no device matches name", 3, false},
		{"index of another", -1, "other", true, true, -ENODEV, "ifindex and name do not match", 1, false},
		{"neither", 0, nullptr, true, true, -EINVAL, "neither ifindex nor name specified", 1, false},
		{"neither, none needed", 0, nullptr, true, false, 0, nullptr, 0, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string in;
		if (c.ifindex)
			in += nl_attr(ETHTOOL_A_HEADER_DEV_INDEX, nl_u32(c.ifindex == -1 ? (u32)d->ifindex : 99999u));
		size_t name_off = 4 + in.size();
		if (c.name)
			in += nl_attr(ETHTOOL_A_HEADER_DEV_NAME,
				      nl_str(!strcmp(c.name, "@") ? d->name : !strcmp(c.name, "other") ? other->name : c.name));
		in += nl_attr(ETHTOOL_A_HEADER_FLAGS, nl_u32(ETHTOOL_FLAG_COMPACT_BITSETS));
		attr_buf hdr(nl_attr((u16)(1 | (c.nested ? NLA_F_NESTED : 0)), in));
		struct netlink_ext_ack ext = {};
		struct ethnl_req_info req = {};
		int refs = netdev_refcnt_read(d);

		EXPECT_EQ(ethnl_parse_header(&req, hdr.get(), &init_net, &ext, c.require_dev), c.err);
		EXPECT_STREQ(ext._msg, c.msg);
		long want_bad = c.bad == 1 ? 0 : c.bad == 2 ? 4 : c.bad == 3 ? (long)name_off : -1;
		EXPECT_EQ(hdr.offset_of(ext.bad_attr), want_bad);
		EXPECT_EQ(req.dev, c.has_dev ? d : nullptr);
		// The reference is held exactly when a device came back.
		EXPECT_EQ(netdev_refcnt_read(d), refs + (c.has_dev ? 1 : 0));
		if (!c.err)
			EXPECT_EQ(req.flags, (u32)ETHTOOL_FLAG_COMPACT_BITSETS);
		if (req.dev)
			netdev_ref_put(req.dev);
	}

	// No header at all: fine unless a device is needed.
	struct netlink_ext_ack ext = {};
	struct ethnl_req_info req = {};
	EXPECT_EQ(ethnl_parse_header(&req, nullptr, &init_net, &ext, false), 0);
	EXPECT_EQ(ethnl_parse_header(&req, nullptr, &init_net, &ext, true), -EINVAL);
	EXPECT_STREQ(ext._msg, "request header missing");
}

// Every command as the family registers it: admin right, highest attribute, dump form.
TEST_F(ethnl_netlink, the_family_registers_its_43_commands)
{
	const char *admin = "0010100111010101010101010110011000101001001"; // commands 1..43
	const u32 maxattr[] = {3, 1, 5, 1, 9, 1, 1, 2, 1, 3, 1, 3, 1, 2, 1, 16, 1, 9, 1, 28, 6, 4,
			       1, 7, 1, 1, 2, 1, 1, 3, 6, 5, 1, 1, 2, 1, 4, 2, 1, 9, 1, 1, 11};
	const char *dumps = "1101011010101010101010101001101111010010110"; // the generic gets and 28

	EXPECT_STREQ(ethtool_genl_family.name, "ethtool");
	EXPECT_EQ(ethtool_genl_family.version, 1u);
	EXPECT_EQ(ethtool_genl_family.group_count, 1);
	EXPECT_STREQ(ethtool_genl_family.group_array[0].name, "monitor");
	EXPECT_EQ(ethtool_genl_family.strict_start_cmd, 35);
	EXPECT_TRUE(ethtool_genl_family.parallel && ethtool_genl_family.ns_aware);
	for (u8 cmd = 1; cmd <= 43; cmd++) {
		SCOPED_TRACE(cmd);
		struct genl_split_ops doit, dumpit;
		ASSERT_EQ(genl_find_both_forms(cmd, &ethtool_genl_family, &doit, &dumpit), 0);
		EXPECT_EQ(!!(doit.flags & GENL_OP_NS_ADMIN), admin[cmd - 1] == '1');
		EXPECT_FALSE(doit.flags & GENL_OP_ADMIN);
		EXPECT_EQ(doit.maxattr, maxattr[cmd - 1]);
		EXPECT_EQ(dumpit.dumpit != nullptr, dumps[cmd - 1] == '1');
		EXPECT_EQ(doit.validate, 0);
		// The header's nest, at 2 for statistics, with the statistics flag only where it is allowed.
		u16 hdr = cmd == ETHNL_REQ_STATS_GET ? 2 : 1;
		ASSERT_EQ(doit.policy[hdr].type, NLA_NESTED);
		bool stats = cmd == 6 || cmd == 21 || cmd == 29 || cmd == 42;
		EXPECT_EQ(doit.policy[hdr].nested_policy, stats ? ethnl_header_policy_stats : ethnl_header_policy);
	}
}

TEST_F(ethnl_netlink, header_flags_strict_commands_and_a_missing_header_over_the_socket)
{
	struct net_device *d = dev();
	auto ops6 = trec_ops(ETHNL_REQ_LINKSTATE_GET, ETHNL_KMSG_LINKSTATE_REPLY);
	auto ops32 = trec_ops(ETHNL_REQ_STATS_GET, ETHNL_KMSG_STATS_REPLY, 2);
	ethnl_hook h6(ETHNL_REQ_LINKSTATE_GET, &ops6), h32(ETHNL_REQ_STATS_GET, &ops32);
	struct socket *s = sock();
	trec.prepare_result[d->ifindex] = 0;

	// Statistics (0x4) pass the statistics header's mask only; 0x3 passes both.
	auto a = ask(s, ETHNL_REQ_STRSET_GET, ethnl_header(d->ifindex, nullptr, ETHTOOL_FLAG_STATS));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_TRUE(a.msgs.empty());
	EXPECT_EQ(ask(s, ETHNL_REQ_STRSET_GET, ethnl_header(d->ifindex, nullptr, 0x3)).err, 0);
	a = ask(s, ETHNL_REQ_LINKSTATE_GET, ethnl_header(d->ifindex, nullptr, ETHTOOL_FLAG_STATS));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(trec.flags_seen, (u32)ETHTOOL_FLAG_STATS);
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKSTATE_GET, ethnl_header(d->ifindex, nullptr, 0x8)).err, -EINVAL);

	// The statistics header lives at attribute 2; a missing header is named.
	EXPECT_EQ(ask(s, ETHNL_REQ_STATS_GET, ethnl_header(d->ifindex, nullptr, ~0u, 2)).err, 0);
	a = ask(s, ETHNL_REQ_STATS_GET, ethnl_header(d->ifindex));
	EXPECT_EQ(a.err, -EINVAL);
	a = ask(s, ETHNL_REQ_STATS_GET, "");
	EXPECT_EQ(a.err, -EINVAL);
	ASSERT_TRUE(a.ack.count(NLERR_ATTR_MISSING_TYPE));
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), 2u);
	EXPECT_FALSE(a.ack.count(NLERR_ATTR_MISSING_NEST));

	// From command 35 on the generic header's reserved field must be 0.
	a = ask(s, ETHNL_REQ_MODULE_SET, ethnl_header(d->ifindex), NLM_F_WANT_ACK, 1);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "genlmsghdr.reserved field is not 0");
	// Command 34 is answered: a driver without a power policy reports none.
	a = ask(s, ETHNL_REQ_MODULE_GET, ethnl_header(d->ifindex), NLM_F_WANT_ACK, 1);
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(a.msgs.size(), 1u);
}

TEST_F(ethnl_netlink, a_command_without_a_record_warns_once_on_each_path)
{
	ktest_expect_warning("net/ethtool/netlink.cpp:");
	struct net_device *d = dev();
	struct socket *s = sock();
	// Commands 2 to 4 and 8 made record-less for the test.
	ethnl_hook h2(ETHNL_REQ_LINKINFO_GET, nullptr), h3(ETHNL_REQ_LINKINFO_SET, nullptr),
		h4(ETHNL_REQ_LINKMODES_GET, nullptr), h8(ETHNL_REQ_DEBUG_SET, nullptr);
	KlogCapture log;

	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(d->ifindex)).err, -EOPNOTSUPP);
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_GET, "", NLM_F_DUMP_REQ | NLM_F_WANT_ACK).err, -EOPNOTSUPP);
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_SET, ethnl_header(d->ifindex)).err, -EOPNOTSUPP);
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKMODES_GET, ethnl_header(d->ifindex)).err, -EOPNOTSUPP);
	EXPECT_EQ(ask(s, ETHNL_REQ_DEBUG_SET, ethnl_header(d->ifindex)).err, -EOPNOTSUPP);
	std::string all = log.joined();
	size_t n = 0;
	for (size_t p = all.find("has no ethnl_request_ops"); p != std::string::npos;
	     p = all.find("has no ethnl_request_ops", p + 1))
		n++;
	// Get, dump start and set each warned for their first command only.
	EXPECT_EQ(n, 3u);
	EXPECT_NE(all.find("cmd 2 has no ethnl_request_ops"), std::string::npos);
	EXPECT_NE(all.find("cmd 3 has no ethnl_request_ops"), std::string::npos);
	EXPECT_EQ(all.find("cmd 4 has"), std::string::npos);
}

TEST_F(ethnl_netlink, a_get_replies_with_the_header_only_when_it_names_a_device)
{
	struct net_device *d = dev();
	auto ops = trec_ops(ETHNL_REQ_LINKINFO_GET, ETHNL_KMSG_LINKINFO_REPLY, 1, true);
	ethnl_hook h(ETHNL_REQ_LINKINFO_GET, &ops);
	struct socket *s = sock();
	trec.prepare_result[d->ifindex] = 0;

	auto a = ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(0), 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(a.msgs[0]), ETHNL_KMSG_LINKINFO_REPLY);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_seq, 7u);
	auto attrs = nl_attrs(genl_payload(a.msgs[0]));
	ASSERT_EQ(attrs.size(), 1u);
	EXPECT_EQ(attrs[0].first, TREC_ATTR);

	a = ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(0, d->name), 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	attrs = nl_attrs(genl_payload(a.msgs[0]));
	ASSERT_EQ(attrs.size(), 2u);
	EXPECT_EQ(attrs[0].first, 1);
	auto hdr = nl_attr_map(attrs[0].second);
	EXPECT_EQ(nl_get_u32(hdr[ETHTOOL_A_HEADER_DEV_INDEX]), (u32)d->ifindex);
	EXPECT_STREQ(hdr[ETHTOOL_A_HEADER_DEV_NAME].c_str(), d->name);
	// RTNL is held around the device's preparation only; cleanup ran once per reply.
	EXPECT_TRUE(trec.rtnl_in_prepare);
	EXPECT_FALSE(trec.rtnl_in_size);
	EXPECT_FALSE(trec.rtnl_in_fill);
	EXPECT_EQ(trec.cleanups, 2);

	// A failing preparation ends the request with its error and no cleanup.
	trec.prepare_result[d->ifindex] = -EIO;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(d->ifindex)).err, -EIO);
	EXPECT_EQ(trec.cleanups, 2);

	// The same record without the no-device permission needs a device.
	ops.allow_nodev_do = false;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(0)).err, -EINVAL);
}

/* Fails the one allocation of the order given in arg. */
bool fail_order(gfp_t, unsigned int order, void *arg) { return order == *(unsigned int *)arg; }

TEST_F(ethnl_netlink, a_get_whose_request_or_reply_record_cannot_be_had_fails_with_enomem)
{
	struct net_device *d = dev();
	auto ops = trec_ops(ETHNL_REQ_LINKINFO_GET, ETHNL_KMSG_LINKINFO_REPLY);
	// Sizes of their own page orders, so that each allocation can fail alone.
	ops.req_info_size = 17 * PAGE_SIZE;	/* order 5 */
	ops.reply_data_size = 9 * PAGE_SIZE;	/* order 4 */
	ethnl_hook h(ETHNL_REQ_LINKINFO_GET, &ops);
	struct socket *s = sock();
	trec.prepare_result[d->ifindex] = 0;

	for (unsigned int order : {5u, 4u}) {
		SCOPED_TRACE(order);
		alloc_fault_inject_filter(fail_order, &order);
		auto a = ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(d->ifindex));
		unsigned long failed = alloc_fault_inject_count();
		alloc_fault_inject_reset();
		EXPECT_EQ(failed, 1u);
		EXPECT_EQ(a.err, -ENOMEM);
		EXPECT_TRUE(a.msgs.empty());
		EXPECT_EQ(trec.prepares, 0);
	}
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(d->ifindex)).err, 0);
}

TEST_F(ethnl_netlink, reply_estimates_too_small_warn_and_fail_or_pass_on_the_slack)
{
	struct net_device *d = dev();
	auto ops = trec_ops(ETHNL_REQ_LINKINFO_GET, ETHNL_KMSG_LINKINFO_REPLY);
	ethnl_hook h(ETHNL_REQ_LINKINFO_GET, &ops);
	struct socket *s = sock();
	trec.prepare_result[d->ifindex] = 0;
	KlogCapture log;

	// Exact: no word.
	trec.fill_len = 64;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(d->ifindex)).err, 0);
	EXPECT_FALSE(log.contains("calculated"));

	// Short by more than the header's allowance, within the buffer's slack: told, and sent.
	int header = nla_total_size(0) + nla_total_size(4) + nla_total_size((int)strlen(d->name) + 1);
	trec.size_delta = header - ethnl_reply_header_size() - 4;
	auto a = ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(d->ifindex));
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(a.msgs.size(), 1u);
	char want[96];
	snprintf(want, sizeof(want), "ethnl cmd 2: calculated reply length %d, but consumed %d", header + 60, header + 64);
	EXPECT_TRUE(log.contains(want)) << log.joined();

	// Far beyond the buffer: the fill fails, the requester gets -EMSGSIZE.
	trec.fill_len = 16384;
	trec.size_delta = -16000;
	int cleanups = trec.cleanups;
	a = ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(d->ifindex));
	EXPECT_EQ(a.err, -EMSGSIZE);
	EXPECT_TRUE(a.msgs.empty());
	snprintf(want, sizeof(want), "calculated message payload length (%d) not sufficient", 384 + ethnl_reply_header_size());
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_EQ(trec.cleanups, cleanups + 1);
}

TEST_F(ethnl_netlink, a_dump_skips_devices_without_the_operation_and_resumes_at_the_one_that_did_not_fit)
{
	struct net_device *a = dev(), *b = dev(), *c = dev();
	auto ops = trec_ops(ETHNL_REQ_LINKINFO_GET, ETHNL_KMSG_LINKINFO_REPLY);
	ethnl_hook h(ETHNL_REQ_LINKINFO_GET, &ops);
	struct socket *s = sock();
	trec.prepare_result = {{a->ifindex, 0}, {b->ifindex, -EOPNOTSUPP}, {c->ifindex, 0}};

	// A dump takes no device from its header.
	auto got = ask(s, ETHNL_REQ_LINKINFO_GET, ethnl_header(b->ifindex), NLM_F_DUMP_REQ);
	EXPECT_EQ(got.err, 0);
	std::vector<u32> listed;
	for (auto &m : got.msgs) {
		EXPECT_TRUE(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG);
		listed.push_back(nl_get_u32(nl_attr_map(ethnl_attrs(m)[1])[ETHTOOL_A_HEADER_DEV_INDEX]));
	}
	EXPECT_EQ(listed, (std::vector<u32>{(u32)a->ifindex, (u32)c->ifindex}));
	EXPECT_EQ(trec.cleanups, 2);

	// Messages of 1600 bytes: the first buffer (3840 bytes on a new socket) holds two.
	struct socket *s2 = sock();
	trec = trec_state();
	trec.prepare_result = {{a->ifindex, 0}, {b->ifindex, 0}, {c->ifindex, 0}};
	trec.fill_len = 1600;
	got = ask(s2, ETHNL_REQ_LINKINFO_GET, "", NLM_F_DUMP_REQ);
	EXPECT_EQ(got.err, 0);
	listed.clear();
	for (auto &m : got.msgs)
		listed.push_back(nl_get_u32(nl_attr_map(ethnl_attrs(m)[1])[ETHTOOL_A_HEADER_DEV_INDEX]));
	EXPECT_EQ(listed, (std::vector<u32>{(u32)a->ifindex, (u32)b->ifindex, (u32)c->ifindex}));
	EXPECT_GE(got.buffers, 2);
	// The one that did not fit was asked again in the next buffer.
	EXPECT_EQ(std::count(trec.prepared.begin(), trec.prepared.end(), c->ifindex), 2);
	EXPECT_EQ(std::count(trec.prepared.begin(), trec.prepared.end(), a->ifindex), 1);

	// Any other error of the first device with nothing gathered ends the dump with it.
	trec.prepare_result[a->ifindex] = -EIO;
	trec.fill_len = 8;
	got = ask(s2, ETHNL_REQ_LINKINFO_GET, "", NLM_F_DUMP_REQ);
	EXPECT_EQ(got.err, -EIO);
}

TEST_F(ethnl_netlink, sets_run_between_begin_and_complete_and_notify_what_they_changed)
{
	struct net_device *d = dev();
	auto ops = trec_ops(ETHNL_REQ_LINKINFO_GET, ETHNL_KMSG_LINKINFO_REPLY, 1, false, ETHNL_KMSG_LINKINFO_NTF);
	ethnl_hook get(ETHNL_REQ_LINKINFO_GET, &ops), set(ETHNL_REQ_LINKINFO_SET, &ops, ETHNL_KMSG_LINKINFO_NTF);
	struct socket *s = sock(), *mon = sock(true);
	auto &drv = ethnl_drvs[d];
	trec.prepare_result[d->ifindex] = 0;

	// Nothing to do: no begin, no set, nothing sent.
	trec.validate_result = 0;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_SET, ethnl_header(d->ifindex)).err, 0);
	EXPECT_EQ(drv.begins, 0);
	EXPECT_EQ(trec.sets, 0);
	trec.validate_result = -ERANGE;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_SET, ethnl_header(d->ifindex)).err, -ERANGE);

	// Nothing changed: begin and complete, no notification.
	trec.validate_result = 1;
	trec.set_result = 0;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_SET, ethnl_header(d->ifindex)).err, 0);
	EXPECT_EQ(drv.begins, 1);
	EXPECT_EQ(drv.completes, 1);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	// Changed: one compact notification with the next broadcast sequence.
	trec.set_result = 1;
	u32 seq = ethnl_bcast_seq;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_SET, ethnl_header(d->ifindex, nullptr, 0)).err, 0);
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(n.msgs[0]), ETHNL_KMSG_LINKINFO_NTF);
	EXPECT_EQ(nl_hdr(n.msgs[0]).nlmsg_seq, seq + 1);
	EXPECT_EQ(nl_hdr(n.msgs[0]).nlmsg_pid, 0u);
	EXPECT_EQ(trec.flags_seen, (u32)ETHTOOL_FLAG_COMPACT_BITSETS);
	EXPECT_EQ(drv.completes, 2);

	// A driver's begin refuses: no set, no complete.
	drv.begin_result = -EBUSY;
	int sets = trec.sets;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_SET, ethnl_header(d->ifindex)).err, -EBUSY);
	EXPECT_EQ(trec.sets, sets);
	EXPECT_EQ(drv.completes, 2);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	// A set's error is the request's.
	drv.begin_result = 0;
	trec.set_result = -EINVAL;
	EXPECT_EQ(ask(s, ETHNL_REQ_LINKINFO_SET, ethnl_header(d->ifindex)).err, -EINVAL);
	EXPECT_TRUE(read_all(mon).msgs.empty());
}

TEST_F(ethnl_netlink, begin_refuses_devices_that_are_absent_or_going)
{
	struct net_device *d = dev();
	auto &drv = ethnl_drvs[d];

	EXPECT_EQ(ethnl_ops_begin(nullptr), -ENODEV);
	EXPECT_EQ(ethnl_ops_begin(d), 0);
	EXPECT_EQ(drv.begins, 1);
	drv.begin_result = -EIO;
	EXPECT_EQ(ethnl_ops_begin(d), -EIO);
	drv.begin_result = 0;
	clear_bit(STATE_PRESENT, &d->state_bits);
	EXPECT_EQ(ethnl_ops_begin(d), -ENODEV);
	set_bit(STATE_PRESENT, &d->state_bits);
	d->reg_state = REG_UNREGISTERING;
	EXPECT_EQ(ethnl_ops_begin(d), -ENODEV);
	d->reg_state = REG_REGISTERED;
	EXPECT_EQ(drv.begins, 2);
	ethnl_ops_complete(d);
	EXPECT_EQ(drv.completes, 1);
}

TEST_F(ethnl_netlink, notifications_without_a_sender_or_a_record_warn_once)
{
	struct net_device *d = dev();
	struct socket *mon = sock(true);
	KlogCapture log;

	rtnl_lock();
	// Before the family is there nothing happens at all.
	ethnl_ok = false;
	ethtool_notify(d, 44, nullptr);
	ethnl_ok = true;
	EXPECT_FALSE(log.contains("not implemented"));

	ethtool_notify(d, 0, nullptr);
	ethtool_notify(d, 44, nullptr);
	rtnl_unlock();
	char want[80];
	snprintf(want, sizeof(want), "notification 0 not implemented (dev=%s)", d->name);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_FALSE(log.contains("notification 44"));

	// A name still holding its pattern is no name.
	struct net_device *unnamed = alloc_netdev(0, "eth%d", NAME_ENUM, ethnl_drv_setup);
	clear_once_marks();
	rtnl_lock();
	ethtool_notify(unnamed, 44, nullptr);
	// A sender without a record.
	{
		ethnl_hook none(0, nullptr, ETHNL_KMSG_LINKINFO_NTF);
		ethtool_notify(d, ETHNL_KMSG_LINKINFO_NTF, nullptr);
	}
	rtnl_unlock();
	free_netdev(unnamed);
	EXPECT_TRUE(log.contains("notification 44 not implemented (dev=(unnamed net_device))")) << log.joined();
	EXPECT_TRUE(log.contains("unexpected notification type 3"));
	EXPECT_TRUE(read_all(mon).msgs.empty());

	// Without RTNL it says so, and still sends.
	auto ops = trec_ops(0, ETHNL_KMSG_LINKINFO_NTF);
	ethnl_hook h(0, &ops, ETHNL_KMSG_LINKINFO_NTF);
	trec.prepare_result[d->ifindex] = 0;
	ethtool_notify(d, ETHNL_KMSG_LINKINFO_NTF, nullptr);
	EXPECT_TRUE(log.contains("RTNL: assertion failed at"));
	EXPECT_EQ(read_all(mon).msgs.size(), 1u);
}

TEST_F(ethnl_netlink, a_feature_change_sends_one_features_notification)
{
	struct net_device *d = dev();
	struct socket *mon = sock(true);

	// The features message's own record answers: its four sets, compact.
	rtnl_lock();
	netdev_features_change(d);
	rtnl_unlock();
	auto real = read_all(mon);
	ASSERT_EQ(real.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(real.msgs[0]), ETHNL_KMSG_FEATURES_NTF);
	EXPECT_EQ(ethnl_attrs(real.msgs[0]).count(ETHTOOL_A_FEATURES_NOCHANGE), 1u);

	auto ops = trec_ops(0, ETHNL_KMSG_FEATURES_NTF);
	ethnl_hook h(0, &ops, ETHNL_KMSG_FEATURES_NTF);
	trec.prepare_result[d->ifindex] = 0;

	rtnl_lock();
	netdev_features_change(d);
	rtnl_unlock();
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(n.msgs[0]), ETHNL_KMSG_FEATURES_NTF);
	EXPECT_EQ(nl_get_u32(nl_attr_map(ethnl_attrs(n.msgs[0])[1])[ETHTOOL_A_HEADER_DEV_INDEX]), (u32)d->ifindex);

	// A failing preparation drops the notification.
	trec.prepare_result[d->ifindex] = -EIO;
	rtnl_lock();
	netdev_features_change(d);
	rtnl_unlock();
	EXPECT_TRUE(read_all(mon).msgs.empty());
}

} // namespace
