// Neighbour discovery sending: solicitations, advertisements, router
// solicitations and redirects as they leave a device, byte for byte, with
// their link-layer options on Ethernet, InfiniBand-typed and address-less
// devices, the redirect's quoted header and its per-source rate limit.
#include "ktest.h"
#include "support/kndisc.h"
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/inetpeer.h>
#include <zelvo/string.h>

namespace {

struct ndisc_send : kndisc_env {
	static void SetUpTestSuite()
	{
		kndisc_env::SetUpTestSuite();
		static bool peers;
		if (!peers) {
			// The redirect limit keeps its state in per-source peer records.
			inet_peer_setup();
			peers = true;
		}
	}
	struct in6_addr lla = a6("fe80::1");

	struct net_device *ready(const char *name, u8 last, unsigned short type = 1, unsigned char addr_len = 6)
	{
		struct net_device *dev = eth(name, last, type, addr_len);
		EXPECT_EQ(add(dev, "fe80::1", 64, IFA_F_NODAD), 0);
		frames(dev).clear();
		return dev;
	}
	/* The ICMPv6 message of a frame (after the 14-byte link header and the 40-byte IPv6 header). */
	static std::vector<u8> icmp6(const nd_frame &f) { return f.size() > 54 ? std::vector<u8>(f.begin() + 54, f.end()) : std::vector<u8>{}; }
	/* The frame's IPv6 header, copied out of the unaligned frame. */
	static struct ipv6_header ip6(const nd_frame &f)
	{
		struct ipv6_header h;
		memcpy(&h, f.data() + 14, sizeof(h));
		return h;
	}
	/* Whether the frame's ICMPv6 checksum verifies against its IPv6 header. */
	static bool csum_ok(const nd_frame &f)
	{
		struct ipv6_header h = ip6(f);
		u32 len = ntohs(h.payload_len);
		std::vector<u8> m = icmp6(f);
		return csum_ipv6_magic(&h.saddr, &h.daddr, len, NEXTHDR_ICMP, __csum_partial(m.data(), (int)len, 0)) == 0;
	}
	/* A reachable neighbour entry for addr with a six-byte address ending in last. */
	void neighbour(struct net_device *dev, const char *addr, u8 last)
	{
		struct in6_addr a = a6(addr);
		struct neighbour *n = neigh_create(&nd_tbl, &a, dev);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		u8 mac[6] = {0x02, 0, 0, 0, 0, last};
		neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
		neigh_release(n);
	}
};

TEST_F(ndisc_send, solicitation_on_ethernet_is_byte_exact)
{
	struct net_device *dev = ready("nd0", 0x11);
	struct in6_addr target = a6("fe80::2"), mc;
	addrconf_addr_solict_mult(&target, &mc);

	ndisc_send_ns(dev, &target, &mc, nullptr, 0);
	ASSERT_EQ(frames(dev).size(), 1u);
	const nd_frame &f = frames(dev)[0];
	ASSERT_EQ(f.size(), 14u + 40 + 24 + 8);
	// Ethernet: the solicited-node group's mapped address, from the device, type 0x86DD.
	EXPECT_EQ(nd_frame(f.begin(), f.begin() + 14),
		  (nd_frame{0x33, 0x33, 0xff, 0, 0, 2, 0x02, 0, 0, 0, 0, 0x11, 0x86, 0xdd}));
	struct ipv6_header hh = ip6(f), *h = &hh;
	EXPECT_EQ(ntohl(h->vtc_flow), 0x60000000u);
	EXPECT_EQ(ntohs(h->payload_len), 32);
	EXPECT_EQ(h->nexthdr, NEXTHDR_ICMP);
	EXPECT_EQ(h->hop_limit, 255);
	// Without a source the first settled link-local address of the device is used.
	EXPECT_EQ(text(h->saddr), "fe80::ff:fe00:11");
	EXPECT_TRUE(ipv6_addr_same(&h->daddr, &mc));
	std::vector<u8> m = icmp6(f);
	EXPECT_EQ(m[0], NDISC_NEIGHBOUR_SOLICITATION);
	EXPECT_EQ(m[1], 0);
	EXPECT_EQ(std::vector<u8>(m.begin() + 4, m.begin() + 8), (std::vector<u8>{0, 0, 0, 0}));
	EXPECT_EQ(std::vector<u8>(m.begin() + 8, m.begin() + 24), nd_addr_bytes(target));
	EXPECT_EQ(std::vector<u8>(m.begin() + 24, m.end()), nd_lladdr_opt(ND_OPT_SOURCE_LL_ADDR, 0x11));
	EXPECT_TRUE(csum_ok(f));
	EXPECT_EQ(init_net.ipv6.mib6.icmp6msg.mibs[256 + NDISC_NEIGHBOUR_SOLICITATION] > 0, true);
}

TEST_F(ndisc_send, link_layer_option_follows_the_address_length)
{
	const struct {
		const char *name;
		unsigned short type;
		unsigned char addr_len;
		size_t opt_bytes;
	} cases[] = {
		{"nde0", 1, 6, 8},	 // Ethernet: length 1
		{"ndib0", 32, 20, 24},	 // InfiniBand: 2 pad bytes, length 3
		{"ndnl0", 1, 0, 0},	 // no link-layer address: no option
	};
	for (const auto &c : cases) {
		struct net_device *dev = ready(c.name, 0x21, c.type, c.addr_len);
		struct in6_addr target = a6("fe80::2"), allr = a6("ff02::2"), alln = a6("ff02::1");

		ndisc_send_ns(dev, &target, &alln, &lla, 0);
		ndisc_send_rs(dev, &lla, &allr);
		ASSERT_EQ(frames(dev).size(), 2u) << c.name;
		std::vector<u8> ns = icmp6(frames(dev)[0]), rs = icmp6(frames(dev)[1]);
		EXPECT_EQ(ns.size(), 24 + c.opt_bytes) << c.name;
		EXPECT_EQ(rs.size(), 8 + c.opt_bytes) << c.name;
		if (c.opt_bytes) {
			EXPECT_EQ(ns[24], ND_OPT_SOURCE_LL_ADDR);
			EXPECT_EQ(ns[25], c.opt_bytes / 8) << c.name;
			size_t pad = c.type == 32 ? 2 : 0;
			EXPECT_EQ(ns[26 + pad], 0x02) << c.name;
			EXPECT_EQ(ns[26 + pad + 5], 0x21) << c.name;
			EXPECT_EQ(std::vector<u8>(rs.begin() + 8, rs.end()), std::vector<u8>(ns.begin() + 24, ns.end()));
		}
		EXPECT_TRUE(csum_ok(frames(dev)[0]) && csum_ok(frames(dev)[1])) << c.name;
	}
	// Advertisements never carry the option on the address-less device, even when asked.
	struct net_device *nl = devs.back();
	struct in6_addr alln = a6("ff02::1");
	frames(nl).clear();
	ndisc_send_na(nl, &alln, &lla, false, false, true, true);
	ASSERT_EQ(frames(nl).size(), 1u);
	EXPECT_EQ(icmp6(frames(nl)[0]).size(), 24u);
}

TEST_F(ndisc_send, probe_from_the_unspecified_address_carries_the_nonce_only)
{
	struct net_device *dev = ready("nd0", 0x11);
	struct in6_addr target = a6("fe80::77"), mc, any = {};
	addrconf_addr_solict_mult(&target, &mc);
	u64 nonce = 0;
	const u8 nb[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	memcpy(&nonce, nb, 8);

	ndisc_send_ns(dev, &target, &mc, &any, nonce);
	ASSERT_EQ(frames(dev).size(), 1u);
	std::vector<u8> m = icmp6(frames(dev)[0]);
	// No source option from ::, only the nonce: the first six bytes as stored.
	EXPECT_EQ(std::vector<u8>(m.begin() + 24, m.end()), (std::vector<u8>{ND_OPT_NONCE, 1, 1, 2, 3, 4, 5, 6}));
	// No source at all: nothing is built.
	EXPECT_EQ(ndisc_ns_create(dev, &target, nullptr, 0), nullptr);
}

TEST_F(ndisc_send, advertisement_flags_and_the_optimistic_override)
{
	struct net_device *dev = ready("nd0", 0x11);
	ASSERT_EQ(add(dev, "2001:db8::1", 64, IFA_F_NODAD), 0);
	struct in6_addr alln = a6("ff02::1"), target = a6("2001:db8::1");

	ndisc_send_na(dev, &alln, &target, true, true, true, true);
	struct inet6_ifaddr *ifp = find(dev, "2001:db8::1");
	ASSERT_TRUE(ifp);
	ifp->flags |= IFA_F_OPTIMISTIC;
	ndisc_send_na(dev, &alln, &target, false, false, true, true);
	ifp->flags &= ~IFA_F_OPTIMISTIC;
	ASSERT_EQ(frames(dev).size(), 2u);
	std::vector<u8> first = icmp6(frames(dev)[0]), second = icmp6(frames(dev)[1]);
	EXPECT_EQ(first[0], NDISC_NEIGHBOUR_ADVERTISEMENT);
	EXPECT_EQ(first[4], 0xe0); // router, solicited, override
	EXPECT_EQ(second[4], 0x00); // override dropped for the optimistic address
	// The target's own address is the source.
	struct ipv6_header h = ip6(frames(dev)[1]);
	EXPECT_TRUE(ipv6_addr_same(&h.saddr, &target));
	EXPECT_EQ(std::vector<u8>(second.begin() + 24, second.end()), nd_lladdr_opt(ND_OPT_TARGET_LL_ADDR, 0x11));
}

TEST_F(ndisc_send, redirect_quotes_up_to_the_minimum_mtu_and_is_rate_limited)
{
	struct net_device *dev = ready("nd0", 0x11);
	ASSERT_EQ(add(dev, "2001:db8::1", 64, IFA_F_NODAD), 0);
	neighbour(dev, "fe80::9", 0x09);
	neighbour(dev, "2001:db8::5", 0x05);
	frames(dev).clear();

	auto packet = [&]() {
		struct sk_buff *skb = alloc_skb(1600, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = (u8 *)skb_put(skb, 1500);
		for (int i = 0; i < 1500; i++)
			p[i] = (u8)(i * 7);
		auto *h = (struct ipv6_header *)p;
		h->vtc_flow = htonl(0x60000000);
		h->payload_len = htons(1460);
		h->nexthdr = 59;
		h->hop_limit = 64;
		h->saddr = a6("2001:db8::5");
		h->daddr = a6("2001:db8:1::7");
		skb_reset_network_header(skb);
		skb->dev = dev;
		return skb;
	};
	struct in6_addr target = a6("fe80::9");
	for (int i = 0; i < 8; i++) {
		struct sk_buff *skb = packet();
		ndisc_send_redirect(skb, &target);
		kfree_skb(skb);
	}
	// A burst of six, then one a second per source: the clock stands still.
	ASSERT_EQ(frames(dev).size(), 6u);
	const nd_frame &f = frames(dev)[0];
	ASSERT_EQ(f.size(), 14u + 40 + 40 + 8 + 1192);
	EXPECT_EQ(nd_frame(f.begin(), f.begin() + 6), (nd_frame{0x02, 0, 0, 0, 0, 0x05}));
	std::vector<u8> m = icmp6(f);
	EXPECT_EQ(m[0], NDISC_REDIRECT);
	EXPECT_EQ(std::vector<u8>(m.begin() + 8, m.begin() + 24), nd_addr_bytes(target));
	EXPECT_EQ(std::vector<u8>(m.begin() + 24, m.begin() + 40), nd_addr_bytes(a6("2001:db8:1::7")));
	EXPECT_EQ(std::vector<u8>(m.begin() + 40, m.begin() + 48), nd_lladdr_opt(ND_OPT_TARGET_LL_ADDR, 0x09));
	EXPECT_EQ(m[48], ND_OPT_REDIRECT_HDR);
	EXPECT_EQ(m[49], 149);
	EXPECT_EQ(std::vector<u8>(m.begin() + 50, m.begin() + 56), std::vector<u8>(6, 0));
	struct sk_buff *orig = packet();
	EXPECT_EQ(std::vector<u8>(m.begin() + 56, m.end()), std::vector<u8>(orig->data, orig->data + 1184));
	kfree_skb(orig);
	EXPECT_TRUE(csum_ok(f));

	// A target that is neither the destination nor link-local gets no redirect.
	frames(dev).clear();
	struct in6_addr global = a6("2001:db8::9");
	struct sk_buff *skb = packet();
	ndisc_send_redirect(skb, &global);
	kfree_skb(skb);
	EXPECT_TRUE(frames(dev).empty());
}

TEST_F(ndisc_send, multicast_mapping_by_device_type)
{
	struct net_device *e = eth("ndm0", 0x11);
	struct in6_addr g = a6("ff02::1:ff12:3456"), mapped = a6("::ffff:c000:207");
	u8 buf[MAX_ADDR_LEN] = {};

	ASSERT_EQ(ndisc_mc_map(&g, buf, e, 0), 0);
	EXPECT_EQ(std::vector<u8>(buf, buf + 6), (std::vector<u8>{0x33, 0x33, 0xff, 0x12, 0x34, 0x56}));

	const unsigned short saved_type = e->type;
	e->type = 778; // IPv4 GRE with no broadcast address: the embedded IPv4 address, else refused
	u8 saved_bc[4];
	memcpy(saved_bc, e->broadcast, 4);
	memset(e->broadcast, 0, 4);
	EXPECT_EQ(ndisc_mc_map(&mapped, buf, e, 0), 0);
	EXPECT_EQ(std::vector<u8>(buf, buf + 4), (std::vector<u8>{192, 0, 2, 7}));
	EXPECT_EQ(ndisc_mc_map(&g, buf, e, 0), -EINVAL);
	e->type = 7; // ARCNET: one zero byte
	buf[0] = 0xaa;
	EXPECT_EQ(ndisc_mc_map(&g, buf, e, 0), 0);
	EXPECT_EQ(buf[0], 0);
	e->type = 512; // anything else: the broadcast address only when allowed
	EXPECT_EQ(ndisc_mc_map(&g, buf, e, 0), -EINVAL);
	EXPECT_EQ(ndisc_mc_map(&g, buf, e, 1), 0);
	memcpy(e->broadcast, saved_bc, 4);
	e->type = saved_type;
}

} // namespace
