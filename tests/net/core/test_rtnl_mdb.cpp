// Multicast-database requests: the entry checks in order, the request
// checks before a device's operations, a device without them, and the
// strict dump's header rules.
#include <cstring>
#include <string>
#include <vector>

#include "support/kboot.h"
#include "support/krtnl.h"
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/byteorder.h>
#include <uapi/rtnetlink.h>
#include <uapi/netlink_numbers.h>

namespace {

std::vector<std::string> mdb_calls;

int record_mdb_add(struct net_device *dev, struct nlattr *tb[], u16 flags, struct netlink_ext_ack *)
{
	mdb_calls.push_back(std::string("add ") + dev->name + (tb[MDBA_SET_ENTRY] ? " entry" : ""));
	return 0;
}
int record_mdb_del(struct net_device *dev, struct nlattr *[], struct netlink_ext_ack *)
{
	mdb_calls.push_back(std::string("del ") + dev->name);
	return 0;
}
const struct net_device_ops mdb_ops = {.ndo_mdb_add = record_mdb_add, .ndo_mdb_del = record_mdb_del};

struct br_mdb_entry entry(u16 proto, const std::vector<u8> &group, u8 state = 0, u16 vid = 0, u32 ifindex = 2)
{
	struct br_mdb_entry e = {};
	e.ifindex = ifindex;
	e.state = state;
	e.vid = vid;
	memcpy(e.group, group.data(), group.size());
	e.proto = htons(proto);
	return e;
}

std::string attr(u16 type, const void *p, size_t len)
{
	struct nlattr a = {(u16)(4 + len), type};
	std::string r((const char *)&a, 4);
	r.append((const char *)p, len);
	r.resize(NLA_ALIGN(r.size()), '\0');
	return r;
}

std::string port_msg(u32 ifindex)
{
	struct br_port_msg h = {7, {}, ifindex};
	return std::string((const char *)&h, sizeof(h));
}

struct rtnl_mdb_test : ::testing::Test {
	struct socket *s = nullptr;
	static void SetUpTestSuite() { krtnl_boot(); }
	void SetUp() override
	{
		host_user_reset();
		s = nl_open(0);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		mdb_calls.clear();
	}
	void TearDown() override { sock_release(s); }
	// The acknowledgement's error and text.
	std::pair<int, std::string> ask(u16 type, const std::string &payload, u16 flags = NLM_F_WANT_ACK)
	{
		EXPECT_GT(nl_send(s, nl_msg(type, flags | NLM_F_IS_REQUEST, 3, payload), true), 0);
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s))
			for (auto &m : nl_split(r.data)) {
				struct nlmsghdr h = nl_hdr(m);
				if (h.nlmsg_type != NLMSG_TYPE_ERROR && h.nlmsg_type != NLMSG_TYPE_DONE)
					continue;
				int err = nl_s32(m, 16);
				size_t start = h.nlmsg_type == NLMSG_TYPE_DONE ? 20
					       : 20 + ((h.nlmsg_flags & NLM_F_ACK_CAPPED) ? 16 : NLMSG_ALIGN(nl_hdr(m.substr(20)).nlmsg_len));
				auto a = krtnl_attrs(m, start);
				return {err, a.count(NLERR_ATTR_MSG) ? std::string(a.find(NLERR_ATTR_MSG)->second.c_str()) : ""};
			}
		return {1, ""};
	}
};

} // namespace

TEST_F(rtnl_mdb_test, entries_are_checked_in_order)
{
	struct {
		struct br_mdb_entry e;
		const char *text;
	} cases[] = {
		{entry(0x0800, {224, 0, 0, 5}), "IPv4 entry group address is local multicast"},
		{entry(0x0800, {0, 0, 0, 0}), ""},
		{entry(0x0800, {239, 1, 2, 3}), ""},
		{entry(0x0800, {10, 0, 0, 1}), "IPv4 entry group address is not multicast or 0.0.0.0"},
		{entry(0x86dd, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "IPv6 entry group address is link-local all nodes"},
		{entry(0x86dd, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), ""},
		{entry(0, {0x01, 0, 0x5e, 0, 0, 1}), ""},
		{entry(0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), "L2 entry group is not multicast"},
		{entry(0x0806, {}), "Unknown entry protocol"},
		{entry(0x0800, {239, 1, 1, 1}, 2), "Unknown entry state"},
		{entry(0x0800, {239, 1, 1, 1}, 1, 4095), "Invalid entry VLAN id"},
		{entry(0x0800, {239, 1, 1, 1}, 1, 4094), ""},
		{entry(0x0800, {239, 1, 1, 1}, 0, 0, 0), "Zero entry ifindex is not allowed"},
	};
	for (auto &c : cases) {
		std::string a = attr(MDBA_SET_ENTRY, &c.e, sizeof(c.e));
		struct netlink_ext_ack extack = {};
		int err = rtnl_validate_mdb_entry((const struct nlattr *)a.data(), &extack);
		EXPECT_EQ(err, *c.text ? -EINVAL : 0) << c.text;
		EXPECT_STREQ(extack._msg ? extack._msg : "", c.text);
	}
	struct br_mdb_entry e = entry(0x0800, {239, 1, 1, 1});
	std::string shorter = attr(MDBA_SET_ENTRY, &e, 27);
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(rtnl_validate_mdb_entry((const struct nlattr *)shorter.data(), &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Invalid attribute length");
	EXPECT_EQ(extack.bad_attr, (const struct nlattr *)shorter.data());
}

TEST_F(rtnl_mdb_test, requests_reach_the_device_operations)
{
	struct net_device *plain = krtnl_dev_create("mdb0"), *br = krtnl_dev_create("mdbbr0");
	ASSERT_TRUE(plain && br);
	br->device_ops = &mdb_ops;
	struct br_mdb_entry e = entry(0x0800, {239, 1, 1, 1}, 0, 0, (u32)plain->ifindex);
	std::string good = attr(MDBA_SET_ENTRY, &e, sizeof(e));
	struct br_mdb_entry bad = entry(0x0800, {10, 0, 0, 1});
	struct {
		const char *what;
		u16 type;
		std::string payload;
		int err;
		const char *text;
	} cases[] = {
		{"a short header", RTM_MDB_NEW, std::string(4, '\7'), -EINVAL, "Invalid header length"},
		{"index 0", RTM_MDB_NEW, port_msg(0) + good, -EINVAL, "Invalid ifindex"},
		{"no such device", RTM_MDB_NEW, port_msg(9999) + good, -ENODEV, "Device doesn't exist"},
		{"no entry", RTM_MDB_NEW, port_msg((u32)br->ifindex), -EINVAL, "Missing MDBA_SET_ENTRY attribute"},
		{"a bad entry", RTM_MDB_NEW, port_msg((u32)br->ifindex) + attr(MDBA_SET_ENTRY, &bad, sizeof(bad)), -EINVAL,
		 "IPv4 entry group address is not multicast or 0.0.0.0"},
		{"no operations", RTM_MDB_NEW, port_msg((u32)plain->ifindex) + good, -EOPNOTSUPP,
		 "Device does not support MDB operations"},
		{"no delete either", RTM_MDB_DEL, port_msg((u32)plain->ifindex) + good, -EOPNOTSUPP,
		 "Device does not support MDB operations"},
		{"add", RTM_MDB_NEW, port_msg((u32)br->ifindex) + good, 0, ""},
		{"delete", RTM_MDB_DEL, port_msg((u32)br->ifindex) + good, 0, ""},
	};
	for (auto &c : cases) {
		auto [err, text] = ask(c.type, c.payload);
		EXPECT_EQ(err, c.err) << c.what;
		EXPECT_EQ(text, c.text) << c.what;
	}
	EXPECT_EQ(mdb_calls, (std::vector<std::string>{"add mdbbr0 entry", "del mdbbr0"}));
	krtnl_dev_destroy(br);
	krtnl_dev_destroy(plain);
}

TEST_F(rtnl_mdb_test, a_strict_dump_takes_the_bare_header_only)
{
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, 1), 0);
	struct {
		std::string payload;
		int err;
		const char *text;
	} cases[] = {
		{port_msg(0) + std::string(4, '\0'), -EINVAL, "Invalid data after header in mdb dump request"},
		{port_msg(3), -EINVAL, "Filtering by device index is not supported for mdb dump request"},
		{std::string(4, '\7'), -EINVAL, "Invalid header for mdb dump request"},
		{port_msg(0), 0, ""},
	};
	for (auto &c : cases) {
		auto [err, text] = ask(RTM_MDB_GET, c.payload, NLM_F_DUMP_REQ);
		EXPECT_EQ(err, c.err) << c.text;
		EXPECT_EQ(text, c.text);
	}
}
