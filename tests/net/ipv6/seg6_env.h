/*
 * Segment routing tests: the route fixture with the segment routing and
 * trace start-up done once, packets built byte by byte, segment routing
 * headers from address lists, encapsulation attributes as route messages
 * carry them, and generic netlink requests with their answers.
 */
#pragma once

#include <string>
#include <vector>

#include "support/kroute6.h"
#include "support/kgenl.h"
#include <net/seg6.h>
#include <net/ioam6.h>
#include <net/ipv6.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/lwtunnel.h>
#include <zelvo/skbuff.h>
#include <zelvo/ethertype.h>
#include <uapi/rtnetlink.h>

extern struct genl_family seg6_genl_family;
extern struct genl_family ioam6_genl_family;

inline std::string seg6_bytes(const void *p, size_t n) { return std::string((const char *)p, n); }

/* A header listing segs (entry 0 first) with tlv bytes behind them. */
inline std::string seg6_make_srh(const std::vector<const char *> &segs, u8 segments_left, u8 nexthdr = 59,
				 const std::string &tlvs = "", u8 flags = 0)
{
	size_t len = 8 + 16 * segs.size() + tlvs.size();
	std::string b(len, '\0');
	b[0] = (char)nexthdr;
	b[1] = (char)(len / 8 - 1);
	b[2] = 4;
	b[3] = (char)segments_left;
	b[4] = (char)(segs.size() - 1);
	b[5] = (char)flags;
	for (size_t i = 0; i < segs.size(); i++) {
		struct in6_addr a = kfib6_addr(segs[i]);
		memcpy(&b[8 + 16 * i], &a, 16);
	}
	memcpy(&b[8 + 16 * segs.size()], tlvs.data(), tlvs.size());
	return b;
}

/* An IPv6 header for payload bytes after it. */
inline std::string seg6_ip6(const char *src, const char *dst, u8 nexthdr, size_t payload, u8 hop = 64,
			    u8 tclass = 0, u32 flowlabel = 0)
{
	struct ipv6_header h = {};
	h.vtc_flow = htonl(0x60000000u | (u32)tclass << 20 | flowlabel);
	h.payload_len = htons((u16)payload);
	h.nexthdr = nexthdr;
	h.hop_limit = hop;
	h.saddr = kfib6_addr(src);
	h.daddr = kfib6_addr(dst);
	return seg6_bytes(&h, sizeof(h));
}

/* A received packet: bytes from the network header, 14 bytes of link-layer header before them. */
inline struct sk_buff *seg6_packet(const std::string &bytes, struct net_device *dev, u16 proto = ETHERTYPE_IPV6,
				   bool with_mac = true)
{
	struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + 256, GFP_KERNEL);
	// The network header lands 4-byte aligned behind the 14-byte link-layer header.
	skb_reserve(skb, with_mac ? 130 : 128);
	if (with_mac) {
		u8 *mac = (u8 *)skb_put(skb, 14);
		memset(mac, 0xaa, 12);
		mac[12] = (u8)(proto >> 8);
		mac[13] = (u8)proto;
		skb_reset_mac_header(skb);
		skb->mac_len = 14;
		skb_pull(skb, 14);
	}
	skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
	skb_reset_network_header(skb);
	skb->transport_header = (u16)(skb->network_header + 40);
	skb->protocol = htons(proto);
	skb->dev = dev;
	return skb;
}

inline std::string seg6_net_bytes(const struct sk_buff *skb)
{
	return std::string((const char *)skb_network_header(skb), (const char *)skb_tail_pointer(skb));
}

/* The route message's encapsulation nest around inner attributes. */
inline std::string seg6_encap_nest(const std::string &inner) { return nl_attr(RTA_ENCAP, inner); }

inline std::string seg6_encap_info(int mode, const std::string &srh)
{
	return nl_attr(SEG6_ENCAP_A_INFO, seg6_bytes(&mode, 4) + srh);
}

struct seg6_env : kroute6_env {
	std::vector<struct socket *> nls;

	static void SetUpTestSuite()
	{
		kroute6_env::SetUpTestSuite();
		kgenl_boot();
		static bool done;
		if (!done) {
			ASSERT_EQ(seg6_init(), 0);
			ASSERT_EQ(ioam6_setup(), 0);
		}
		done = true;
	}
	void TearDown() override
	{
		for (auto *s : nls)
			sock_release(s);
		nls.clear();
		kroute6_env::TearDown();
	}

	struct socket *nl()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		nls.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		return s;
	}
	/* One request of family fam; every answer message. RTNL is let go meanwhile. */
	std::vector<std::string> ask(const struct genl_family &fam, u8 cmd, u16 flags, const std::string &attrs)
	{
		struct socket *s = nl();
		std::string payload = genl_hdr(cmd) + attrs;
		rtnl_unlock();
		EXPECT_GT(nl_send(s, nl_msg((u16)fam.id, NLM_F_IS_REQUEST | flags, 9, payload), true), 0);
		std::vector<std::string> all;
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s))
			for (auto &m : nl_split(r.data))
				all.push_back(m);
		rtnl_lock();
		return all;
	}
	static int error_of(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs)
			// A dump ends with its error in the closing message.
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR || nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE)
				return nl_s32(m, 16);
		return 1;
	}
	static std::map<int, std::string> reply_attrs(const std::string &m)
	{
		return nl_attr_map(m.substr(NLMSG_HDRLEN + GENL_HEADER_LEN));
	}
};
