// The "netdev" generic netlink family through protocol-16 sockets: get
// requests and their refusals, dumps that resume where a full buffer
// stopped them, and notifications on group "mgmt".
#include <algorithm>
#include <cstring>

#include "rx_env.h"
#include "support/kgenl.h"
#include <net/xdp.h>
#include <uapi/netdev.h>

namespace {

class netdev_genl_test : public rx_test {
protected:
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		// The socket boot brings the file systems up first, then the device core.
		kgenl_boot();
		rx_test::SetUpTestSuite();
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(netdev_genl_start(), 0);
		}
	}
	void SetUp() override
	{
		rx_test::SetUp();
		// Socket options are read from simulated user memory.
		host_user_reset();
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		rx_test::TearDown();
		rcu_test_end_grace_period();
	}
	struct socket *open16()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		socks.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		EXPECT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		return s;
	}
	static std::vector<std::string> read_all(struct socket *s)
	{
		std::vector<std::string> all;
		for (;;) {
			nl_received r = nl_recv(s);
			if (r.ret <= 0)
				break;
			for (auto &m : nl_split(r.data))
				all.push_back(m);
		}
		return all;
	}
	std::vector<std::string> ask(struct socket *s, u16 flags, const std::string &attrs)
	{
		std::string payload = genl_hdr(NETDEV_GENL_CMD_DEV_GET) + attrs;
		EXPECT_GT(nl_send(s, nl_msg((u16)netdev_nl_family.id, NLM_F_IS_REQUEST | flags, 7, payload), true), 0);
		return read_all(s);
	}
	static int ack_error(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs)
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
				return nl_s32(m, 16);
		return 1;
	}
	static std::map<int, std::string> ack_attrs(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs) {
			if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR)
				continue;
			size_t off = (nl_hdr(m).nlmsg_flags & NLM_F_ACK_CAPPED) ? 36 : 16 + 4 + nl_hdr(m.substr(20)).nlmsg_len;
			return nl_attr_map(m.substr(NLMSG_ALIGN(off)));
		}
		return {};
	}
	// The device messages among the answers: command, then attribute types in order with the index.
	static std::vector<std::vector<u32>> devices(const std::vector<std::string> &msgs)
	{
		std::vector<std::vector<u32>> out;
		for (auto &m : msgs) {
			if (nl_hdr(m).nlmsg_type != (u16)netdev_nl_family.id)
				continue;
			std::vector<u32> d = {(u8)m[16]};
			for (auto &[t, p] : nl_attrs(genl_payload(m))) {
				d.push_back((u32)t);
				if (t == NETDEV_GENL_A_IFINDEX || t == NETDEV_GENL_A_XDP_ZC_MAX_SEGS)
					d.push_back(nl_get_u32(p));
				if (t == NETDEV_GENL_A_XDP_FEATURES)
					d.push_back((u32)nl_get_u64(p));
			}
			out.push_back(d);
		}
		return out;
	}
};

} // namespace

TEST_F(netdev_genl_test, get_reports_a_device_and_refuses_what_names_none)
{
	struct net_device *dev = tst();
	struct socket *s = open16();
	u32 idx = (u32)dev->ifindex;

	auto got = devices(ask(s, 0, nl_attr(NETDEV_GENL_A_IFINDEX, nl_u32(idx))));
	// The 64-bit bits are aligned by a padding attribute when needed; no segment limit without zero-copy.
	ASSERT_EQ(got.size(), 1u);
	std::vector<u32> want = {NETDEV_GENL_CMD_DEV_GET, NETDEV_GENL_A_IFINDEX, idx};
	if (got[0].size() > 5)
		want.push_back(NETDEV_GENL_A_PAD);
	want.insert(want.end(), {NETDEV_GENL_A_XDP_FEATURES, 0});
	EXPECT_EQ(got[0], want);

	rtnl_lock();
	xdp_set_features_flag(dev, 0x0b);
	rtnl_unlock();
	got = devices(ask(s, 0, nl_attr(NETDEV_GENL_A_IFINDEX, nl_u32(idx))));
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0][got[0].size() - 4], (u32)NETDEV_GENL_A_XDP_FEATURES);
	EXPECT_EQ(got[0][got[0].size() - 3], 0x0bu);
	EXPECT_EQ(got[0][got[0].size() - 2], (u32)NETDEV_GENL_A_XDP_ZC_MAX_SEGS);
	EXPECT_EQ(got[0].back(), 1u);

	// Index 0 is out of the policy's range; a missing index is named; an unknown one is -19.
	EXPECT_EQ(ack_error(ask(s, 0, nl_attr(NETDEV_GENL_A_IFINDEX, nl_u32(0)))), -ERANGE);
	auto missing = ask(s, 0, "");
	EXPECT_EQ(ack_error(missing), -EINVAL);
	auto a = ack_attrs(missing);
	ASSERT_TRUE(a.count(NLERR_ATTR_MISSING_TYPE));
	EXPECT_EQ(nl_get_u32(a[NLERR_ATTR_MISSING_TYPE]), (u32)NETDEV_GENL_A_IFINDEX);
	EXPECT_FALSE(a.count(NLERR_ATTR_MISSING_NEST));
	EXPECT_EQ(ack_error(ask(s, 0, nl_attr(NETDEV_GENL_A_IFINDEX, nl_u32(99999)))), -ENODEV);
}

TEST_F(netdev_genl_test, a_dump_lists_devices_by_index_and_resumes_at_the_one_that_did_not_fit)
{
	struct net_device *a = tst(), *b = tst(), *c = tst();
	struct socket *s = open16();
	std::vector<u32> listed;
	for (auto &d : devices(ask(s, NLM_F_DUMP_REQ, "")))
		listed.push_back(d[2]);
	ASSERT_GE(listed.size(), 3u);
	EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
	EXPECT_EQ(std::count(listed.begin(), listed.end(), (u32)b->ifindex), 1);

	// Straight through the handler with room for two messages only.
	struct genl_dump_info dinfo = {};
	struct genlmsghdr ghdr = {NETDEV_GENL_CMD_DEV_GET, 1, 0};
	dinfo.info.ghdr = &ghdr;
	struct netlink_callback cb = {};
	cb.data = &dinfo;
	cb.words[0] = a->ifindex;
	struct sk_buff *probe = alloc_skb(1024, GFP_KERNEL);
	probe->sk = s->sk;
	ASSERT_EQ(netdev_genl_dev_fill(a, probe, &dinfo.info), 0);
	unsigned int one = probe->len;
	kfree_skb(probe);

	// The third message stops for want of room for its header (8 bytes) or for its attributes (24).
	for (unsigned int spare : {8u, 24u}) {
		SCOPED_TRACE(spare);
		cb.words[0] = a->ifindex;
		struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
		skb->sk = s->sk;
		// Whole 8-byte steps keep the messages' 64-bit alignment as in the probe.
		skb_put(skb, (skb_tailroom(skb) - (2 * one + spare)) & ~7u);
		unsigned int start = skb->len;
		int ret = netdev_genl_dev_dump(skb, &cb);
		EXPECT_EQ(ret, (int)skb->len);
		EXPECT_EQ(skb->len, start + 2 * one);
		EXPECT_EQ(cb.words[0], c->ifindex);
		kfree_skb(skb);
		skb = alloc_skb(1024, GFP_KERNEL);
		skb->sk = s->sk;
		EXPECT_GE(netdev_genl_dev_dump(skb, &cb), 0);
		EXPECT_GT(cb.words[0], c->ifindex);
		EXPECT_EQ(((struct nlmsghdr *)skb->data)->nlmsg_len, one);
		EXPECT_EQ(*(u32 *)(skb->data + 24), (u32)c->ifindex);
		kfree_skb(skb);
	}
}

TEST_F(netdev_genl_test, mgmt_hears_registration_and_real_changes_only)
{
	struct socket *s = open16();
	ASSERT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)netdev_nl_family.first_group), 0);
	struct net_device *dev = tst(false);
	u32 idx = (u32)dev->ifindex;
	auto got = devices(read_all(s));
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0][0], (u32)NETDEV_GENL_CMD_DEV_ADD_NTF);
	EXPECT_EQ(got[0][2], idx);

	rtnl_lock();
	xdp_set_features_flag(dev, 0);
	xdp_set_features_flag(dev, 0x01);
	xdp_set_features_flag(dev, 0x81);
	rtnl_unlock();
	got = devices(read_all(s));
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0][0], (u32)NETDEV_GENL_CMD_DEV_CHANGE_NTF);
}
