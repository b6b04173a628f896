// The neighbour path of traffic-control redirects over two IPv4 Ethernet
// devices with their addresses and routes: a route lookup or a given next
// hop picks the neighbour, whose resolution sends the ARP request on the
// target device; a route that is neither unicast nor local is a drop
// counted as a transmit error.
#include "net/ipv4/two_eth_env.h"

#include <net/bpf_redirect.h>
#include <net/filter_skb.h>
#include <net/tc_codes.h>
#include <zelvo/checksum.h>
#include <zelvo/filter.h>
#include <zelvo/netdev_stats.h>

namespace {

struct filter_redirect_neigh : two_eth_env {
	// An Ethernet IPv4 UDP frame from e0 to dst, data at its MAC header as a classifier holds it.
	struct sk_buff *frame(__be32 dst)
	{
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		// Two bytes more, as drivers reserve them: the IP header lands aligned.
		skb_reserve(skb, 66);
		u8 *p = (u8 *)skb_put(skb, 14 + 28);
		memset(p, 0, 42);
		memcpy(p, e0->dev->dev_addr, 6);
		p[6] = 2, p[11] = 0x99, p[12] = 0x08;
		u8 *ip = p + 14;
		ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
		memcpy(ip + 12, &EA, 4);
		memcpy(ip + 16, &dst, 4);
		__sum16 c = csum_fold(__csum_partial(ip, 20, 0));
		memcpy(ip + 10, &c, 2);
		skb->protocol = cpu_to_be16(0x0800);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb->mac_len = 14;
		skb->dev = e0->dev;
		return skb;
	}
	// The target addresses of the ARP requests e1 sent.
	std::vector<__be32> arp_requests()
	{
		std::vector<__be32> out;
		for (const auto &f : e1->frames) {
			if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1) {
				__be32 a;
				memcpy(&a, &f[38], 4);
				out.push_back(a);
			}
		}
		return out;
	}
	u64 tx_errors(struct net_device *dev)
	{
		struct rtnl_link_stats64 s = {};
		dev_get_stats(dev, &s);
		return s.tx_errors;
	}
	int redirect(struct sk_buff *skb, const struct bpf_redir_neigh *nh)
	{
		rcu_read_lock();
		EXPECT_EQ(bpf_redirect_neigh((u64)e1->dev->ifindex, (u64)(unsigned long)nh, nh ? sizeof(*nh) : 0, 0, 0),
			  (u64)TC_ACT_REDIRECT);
		int ret = skb_do_redirect(skb);
		rcu_read_unlock();
		return ret;
	}
};

constexpr __be32 HOST5 = kfib_addr(10, 1, 0, 5), HOST7 = kfib_addr(10, 1, 0, 7), BCAST = kfib_addr(10, 1, 0, 255);

} // namespace

TEST_F(filter_redirect_neigh, a_route_lookup_resolves_the_destination_on_the_target)
{
	EXPECT_EQ(redirect(frame(HOST5), nullptr), 0);
	EXPECT_EQ(arp_requests(), std::vector<__be32>{HOST5});
	EXPECT_EQ(tx_errors(e1->dev), 0u);
}

TEST_F(filter_redirect_neigh, a_given_next_hop_is_resolved_instead_of_the_destination)
{
	struct bpf_redir_neigh nh = {AF_INET, {HOST7}};

	EXPECT_EQ(redirect(frame(HOST5), &nh), 0);
	EXPECT_EQ(arp_requests(), std::vector<__be32>{HOST7});
}

TEST_F(filter_redirect_neigh, a_broadcast_route_is_a_drop_and_a_transmit_error)
{
	u64 before = tx_errors(e1->dev);

	EXPECT_EQ(redirect(frame(BCAST), nullptr), 1);
	EXPECT_EQ(tx_errors(e1->dev) - before, 1u);
	EXPECT_TRUE(arp_requests().empty());
}
