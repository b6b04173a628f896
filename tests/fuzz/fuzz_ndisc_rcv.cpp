// Neighbour discovery reception: the five messages with random bodies and
// options, as ICMPv6 reception hands them over, on an Ethernet test device
// with link-local and global addresses. The first byte chooses the case:
// bits 0-2 the message type (133 + n, 5-7 any other type), bit 3 a hop
// limit of 64 instead of 255, bit 4 a non-zero code, bit 5 the device
// forwards (and accepts advertisements as a router would), bit 6 the
// source is global instead of link-local, bit 7 the destination is all
// nodes instead of the device's global address. The rest is the message
// after its type, code and checksum.
//
// Invariants: no crash and no read outside the packet; the hop limit and
// the code are refused before anything else with their reasons; every
// result is one of the reasons reception gives; every frame the device
// sends in answer is a well-formed ND message with hop limit 255 and a
// correct checksum.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/kndisc.h"
#include <net/inetpeer.h>
#include <net/ip6_route.h>
#include <net/drop_reasons.h>

namespace {

struct net_device *dev;

struct in6_addr addr(const char *t) { return kfib6_addr(t); }

struct sk_buff *message(const struct in6_addr &saddr, const struct in6_addr &daddr, const u8 *msg, size_t len,
			u8 hop_limit)
{
	struct sk_buff *skb = alloc_skb((unsigned int)(14 + 40 + len + 64), GFP_KERNEL);
	fuzz_check(skb, "allocation");
	skb_reserve(skb, 34);
	u8 *p = (u8 *)skb_put(skb, (unsigned int)(14 + 40 + len));
	memset(p, 0, 14);
	p[6] = 0x02;
	p[11] = 0x99;
	p[12] = 0x86;
	p[13] = 0xdd;
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb_reset_network_header(skb);
	auto *h = (struct ipv6_header *)skb->data;
	memset(h, 0, 40);
	h->vtc_flow = htonl(0x60000000);
	h->payload_len = htons((u16)len);
	h->nexthdr = NEXTHDR_ICMP;
	h->hop_limit = hop_limit;
	h->saddr = saddr;
	h->daddr = daddr;
	memcpy(p + 54, msg, len);
	skb_pull(skb, 40);
	skb_reset_transport_header(skb);
	skb->dev = dev;
	skb->protocol = htons(0x86DD);
	memset(skb->cb, 0, sizeof(skb->cb));
	return skb;
}

void check_sent()
{
	for (const nd_frame &f : kndisc_sent()[dev]) {
		fuzz_check(f.size() >= 14 + 40 + 8, "frame of %zu bytes", f.size());
		struct ipv6_header h;
		memcpy(&h, f.data() + 14, sizeof(h));
		u32 len = ntohs(h.payload_len);
		fuzz_check(h.nexthdr == NEXTHDR_ICMP && h.hop_limit == 255 && len == f.size() - 54, "header");
		std::vector<u8> m(f.begin() + 54, f.end());
		fuzz_check(m[0] >= NDISC_ROUTER_SOLICITATION && m[0] <= NDISC_REDIRECT && m[1] == 0, "type %u", m[0]);
		fuzz_check(csum_ipv6_magic(&h.saddr, &h.daddr, len, NEXTHDR_ICMP, __csum_partial(m.data(), (int)len, 0)) == 0,
			   "checksum");
	}
	kndisc_sent()[dev].clear();
}

// The routes an advertisement taught (prefixes, route information, default
// routers), which the stack marks as learned: each distinct one would stay
// until its lifetime ran out, and the clock stands still here.
int learned_route(struct fib6_info *rt, void *)
{
	return (rt->flags & RTF_ADDRCONF) && !rt->nh && rt->fib6_nh->common.nhc_dev == dev ? -1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	kaddrconf_boot();
	inet_peer_setup();
	dev = alloc_netdev_mqs(0, "fnd0", NAME_USER, kndisc_eth_setup, 1, 1);
	fuzz_check(dev, "device");
	u8 mac[6] = {0x02, 0, 0, 0, 0, 0x11};
	dev_addr_mod(dev, 0, mac, 6);
	fuzz_check(register_netdev(dev) == 0, "register");
	rtnl_lock();
	fuzz_check(dev_open(dev, nullptr) == 0, "open");
	for (const char *a : {"fe80::1", "2001:db8::1"}) {
		struct in6_addr pfx = addr(a);
		struct ifa6_config cfg = {};
		cfg.pfx = &pfx;
		cfg.plen = 64;
		cfg.ifa_flags = IFA_F_NODAD;
		cfg.valid_lft = INFINITY_LIFE_TIME;
		cfg.preferred_lft = INFINITY_LIFE_TIME;
		fuzz_check(inet6_addr_add(&init_net, dev->ifindex, &cfg, nullptr) == 0, "address %s", a);
	}
	// An address still being probed, whose duplicates go to duplicate address detection.
	{
		struct in6_addr pfx = addr("2001:db8::2");
		struct ifa6_config cfg = {};
		cfg.pfx = &pfx;
		cfg.plen = 64;
		cfg.valid_lft = INFINITY_LIFE_TIME;
		cfg.preferred_lft = INFINITY_LIFE_TIME;
		fuzz_check(inet6_addr_add(&init_net, dev->ifindex, &cfg, nullptr) == 0, "address 2001:db8::2");
	}
	rtnl_unlock();
	flush_workqueue(addrconf_wq);
	kndisc_sent()[dev].clear();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1500)
		return 0;
	u8 mode = data[0];
	std::vector<u8> msg(4 + size - 1);
	msg[0] = (u8)((mode & 7) < 5 ? NDISC_ROUTER_SOLICITATION + (mode & 7) : 128 + (mode & 7));
	msg[1] = (mode & 0x10) ? 1 : 0;
	memcpy(msg.data() + 4, data + 1, size - 1);
	struct in6_addr saddr = addr((mode & 0x40) ? "2001:db8::99" : "fe80::99");
	struct in6_addr daddr = addr((mode & 0x80) ? "ff02::1" : "2001:db8::1");
	u8 hop = (mode & 8) ? 64 : 255;
	__sum16 c = csum_ipv6_magic(&saddr, &daddr, (u32)msg.size(), NEXTHDR_ICMP, __csum_partial(msg.data(), (int)msg.size(), 0));
	memcpy(msg.data() + 2, &c, 2);

	struct inet6_dev *idev = __in6_dev_get(dev);
	idev->cnf.forwarding = (mode & 0x20) ? 1 : 0;
	idev->cnf.accept_ra = (mode & 0x20) ? 2 : 1;
	idev->cnf.proxy_ndp = (mode & 0x20) ? 1 : 0;

	// Each message finds 2001:db8::2 in the middle of its probing.
	struct in6_addr probed = addr("2001:db8::2");
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &probed, dev, 1);
	fuzz_check(ifp, "probed address");
	spin_lock_bh(&ifp->lock);
	ifp->state = INET6_IFADDR_STATE_DAD;
	ifp->flags = (ifp->flags | IFA_F_TENTATIVE) & ~IFA_F_DADFAILED;
	spin_unlock_bh(&ifp->lock);
	in6_ifa_put(ifp);

	struct sk_buff *skb = message(saddr, daddr, msg.data(), msg.size(), hop);
	rtnl_lock();
	rcu_read_lock();
	enum skb_drop_reason r = ndisc_rcv(skb);
	rcu_read_unlock();
	rtnl_unlock();
	kfree_skb_reason(skb, r);
	// A detected duplicate is handled by the address work.
	flush_workqueue(addrconf_wq);

	if (hop != 255)
		fuzz_check(r == DROP_REASON_IPV6_NDISC_HOP_LIMIT, "hop limit: %d", (int)r);
	else if (msg[1])
		fuzz_check(r == DROP_REASON_IPV6_NDISC_BAD_CODE, "code: %d", (int)r);
	static const enum skb_drop_reason allowed[] = {
		DROP_REASON_CONSUMED, DROP_REASON_NOT_SPECIFIED, DROP_REASON_PKT_TOO_SMALL,
		DROP_REASON_NOMEM, DROP_REASON_IPV6_NDISC_HOP_LIMIT, DROP_REASON_IPV6_NDISC_BAD_CODE,
		DROP_REASON_IPV6_NDISC_BAD_OPTIONS, DROP_REASON_IPV6_NDISC_NS_OTHERHOST,
		// A redirect's quoted header goes to ICMPv6 error notification, whose answer it returns.
		DROP_REASON_IPV6_BAD_EXTHDR};
	bool known = false;
	for (enum skb_drop_reason a : allowed)
		known |= a == r;
	fuzz_check(known, "reason %d", (int)r);
	check_sent();

	// What one message taught is forgotten before the next, and what that
	// frees goes once readers are done with it.
	rtnl_lock();
	neigh_ifdown(&nd_tbl, dev);
	fib6_clean_all(&init_net, learned_route, nullptr);
	rtnl_unlock();
	rcu_test_end_grace_period();
	return 0;
}
