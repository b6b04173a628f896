// The MLD message check snooping applies: which packets are MLD, which are
// broken and which are simply something else; the packet always stays the
// caller's, whole.
#include "ktest.h"
#include "support/kboot.h"
#include <net/mld.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <uapi/errno.h>

namespace {

using bytes = std::vector<u8>;

bytes addr(std::initializer_list<u8> head, u8 last)
{
	bytes a(16, 0);
	unsigned int i = 0;
	for (u8 x : head)
		a[i++] = x;
	a[15] = last;
	return a;
}
const bytes ll_src = addr({0xfe, 0x80}, 9);
const bytes global_src = addr({0x20, 0x01, 0x0d, 0xb8}, 9);
const bytes all_nodes = addr({0xff, 0x02}, 1);
const bytes all_routers = addr({0xff, 0x02}, 2);
const bytes group = addr({0xff, 0x0e}, 0x34);
const bytes any = bytes(16, 0);

u16 fold(u32 sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

struct pkt_spec {
	bytes src = ll_src;
	bytes dst = all_nodes;
	bool hop_by_hop = true;
	u8 upper = 58;
	bytes msg;
	int payload_len_adjust = 0;
	bool zero_payload_len = false;
	bool bad_csum = false;
	unsigned int padding = 0;
};

// The IPv6 packet (no link-layer header), its checksum computed over the declared message.
bytes build(const pkt_spec &s)
{
	bytes p(40, 0);
	p[0] = 0x60;
	p[6] = s.hop_by_hop ? 0 : s.upper;
	p[7] = 1;
	memcpy(&p[8], s.src.data(), 16);
	memcpy(&p[24], s.dst.data(), 16);
	if (s.hop_by_hop) {
		bytes hbh = {s.upper, 0, 5, 2, 0, 0, 1, 0};
		p.insert(p.end(), hbh.begin(), hbh.end());
	}
	size_t msg_off = p.size();
	p.insert(p.end(), s.msg.begin(), s.msg.end());
	if (s.upper == 58 && s.msg.size() >= 4) {
		u32 sum = 0;
		for (unsigned int i = 0; i < 32; i += 2)
			sum += (u32)p[8 + i] << 8 | p[9 + i];
		sum += (u32)s.msg.size() + 58;
		p[msg_off + 2] = p[msg_off + 3] = 0;
		for (size_t i = 0; i < s.msg.size(); i += 2)
			sum += (u32)p[msg_off + i] << 8 | (i + 1 < s.msg.size() ? p[msg_off + i + 1] : 0);
		u16 c = fold(sum);
		if (s.bad_csum)
			c ^= 0x0100;
		p[msg_off + 2] = (u8)(c >> 8);
		p[msg_off + 3] = (u8)c;
	}
	unsigned int plen = s.zero_payload_len ? 0 : (unsigned int)((int)(p.size() - 40) + s.payload_len_adjust);
	p[4] = (u8)(plen >> 8);
	p[5] = (u8)plen;
	p.insert(p.end(), s.padding, 0xee);
	return p;
}

bytes mld(u8 type, const bytes &grp, unsigned int extra = 0)
{
	bytes m = {type, 0, 0, 0, 0x27, 0x10, 0, 0};
	m.insert(m.end(), grp.begin(), grp.end());
	m.insert(m.end(), extra, 0);
	return m;
}

struct mcast_snoop : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_skb_boot();
	}
	int check(const bytes &p, bytes *after = nullptr, unsigned int *users = nullptr)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)p.size() + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, (unsigned int)p.size()), p.data(), p.size());
		skb_reset_network_header(skb);
		int r = ipv6_mc_check_mld(skb);
		if (after)
			after->assign(skb->data, skb->data + skb->len);
		if (users)
			*users = refcount_read(&skb->users);
		if (r == 0)
			EXPECT_EQ(skb_transport_offset(skb), 48);
		kfree_skb(skb);
		return r;
	}
};

TEST_F(mcast_snoop, table_of_packets)
{
	struct {
		const char *what;
		pkt_spec s;
		int expect;
	} cases[] = {
		{"v1 report", {.dst = group, .msg = mld(131, group)}, 0},
		{"done", {.dst = all_routers, .msg = mld(132, group)}, 0},
		{"v2 report", {.dst = addr({0xff, 0x02}, 0x16), .msg = {143, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
								       0, 0, 0, 0, 0, 0, 0, 0}}, 0},
		{"general query to all nodes", {.msg = mld(130, any)}, 0},
		{"v2 general query", {.msg = mld(130, any, 4)}, 0},
		{"general query to all routers", {.dst = all_routers, .msg = mld(130, any)}, -EINVAL},
		{"query from a global source", {.src = global_src, .dst = group, .msg = mld(130, group)}, -EINVAL},
		{"query of transport length 26", {.dst = group, .msg = mld(130, group, 2)}, -EINVAL},
		{"report without hop-by-hop", {.dst = group, .hop_by_hop = false, .msg = mld(131, group)}, -ENOMSG},
		{"udp behind hop-by-hop", {.dst = group, .upper = 17, .msg = bytes(16, 0)}, -ENOMSG},
		{"echo request behind hop-by-hop", {.dst = group, .msg = mld(128, group)}, -ENODATA},
		{"short icmp", {.dst = group, .msg = {131, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, -ENODATA},
		{"bad checksum", {.dst = group, .msg = mld(131, group), .bad_csum = true}, -EINVAL},
		{"padding after the end", {.dst = group, .msg = mld(131, group), .padding = 6}, 0},
		{"bad checksum with padding", {.dst = group, .msg = mld(131, group), .bad_csum = true, .padding = 6}, -EINVAL},
		{"payload length 0", {.dst = group, .msg = mld(131, group), .zero_payload_len = true}, -EINVAL},
		{"payload beyond the packet", {.dst = group, .msg = mld(131, group), .payload_len_adjust = 4}, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(check(build(c.s)), c.expect) << c.what;
}

TEST_F(mcast_snoop, broken_headers)
{
	bytes p = build({.dst = group, .msg = mld(131, group)});
	bytes v4 = p;
	v4[0] = 0x40;
	EXPECT_EQ(check(v4), -EINVAL);
	EXPECT_EQ(check(bytes(p.begin(), p.begin() + 30)), -EINVAL);
	// A hop-by-hop header running past the packet breaks the walk.
	bytes longhbh = p;
	longhbh[41] = 20;
	EXPECT_EQ(check(longhbh), -EINVAL);
}

TEST_F(mcast_snoop, padded_packet_stays_whole_and_owned)
{
	bytes p = build({.dst = group, .msg = mld(131, group), .padding = 10});
	bytes after;
	unsigned int users = 0;
	EXPECT_EQ(check(p, &after, &users), 0);
	EXPECT_EQ(after, p);
	EXPECT_EQ(users, 1u);
}

} // namespace
