// Fragmenting a reassembled packet again on its way from an action to a
// device: what passes untouched, what is refused, and the link-layer
// header and VLAN tag every fragment gets back.
#include <vector>

#include "support/kfib.h"
#include "support/klog.h"
#include <net/sch_frag.h>
#include <net/pkt_cls.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/ip.h>
#include <zelvo/if_vlan.h>

int blackhole_netdev_init(void);

namespace {

std::vector<struct sk_buff *> sent;

int xmit(struct sk_buff *skb)
{
	sent.push_back(skb);
	return 0;
}

struct sch_frag : kfib_env {
	struct ipv4_route *rt = nullptr;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(blackhole_netdev_init(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		a->mtu = 1500;
		a->link_header_len = 14;
		rt = rt_dst_alloc(a, 0, RTN_UNICAST, false);
		ASSERT_TRUE(rt);
		sent.clear();
	}
	void TearDown() override
	{
		for (auto *skb : sent)
			kfree_skb(skb);
		sent.clear();
		dst_release(&rt->dst);
		kfib_env::TearDown();
	}

	// A frame: link-layer header l2 (its last two bytes the type), then an IPv4 datagram of ip_len bytes.
	struct sk_buff *frame(std::vector<u8> l2, unsigned int ip_len, u16 mru, __be16 proto)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)l2.size() + ip_len + 64, GFP_KERNEL);
		// Every header length here is 2 modulo 4: the IPv4 header lands aligned.
		skb_reserve(skb, 66);
		memcpy(skb_put(skb, (unsigned int)l2.size()), l2.data(), l2.size());
		skb_reset_mac_header(skb);
		auto *iph = (struct ipv4_header *)skb_put(skb, ip_len);
		memset(iph, 0xab, ip_len);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = 0;
		iph->tot_len = htons((u16)ip_len);
		iph->id = htons(7);
		iph->frag_off = 0;
		iph->protocol = 17;
		ip_send_check(iph);
		skb_set_network_header(skb, (int)l2.size());
		skb->protocol = proto;
		skb->dev = a;
		EXPECT_TRUE(dst_hold_live(&rt->dst));
		skb_dst_set(skb, &rt->dst);
		((struct tc_skb_cb *)skb->cb)->mru = mru;
		return skb;
	}
	static std::vector<u8> eth(std::vector<u8> after_macs)
	{
		std::vector<u8> h = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
		h.insert(h.end(), after_macs.begin(), after_macs.end());
		return h;
	}
};

TEST_F(sch_frag, what_passes_straight)
{
	struct sk_buff *no_mru = frame(eth({8, 0}), 3000, 0, htons(0x0800));
	EXPECT_EQ(sch_frag_xmit_hook(no_mru, xmit), 0);
	struct sk_buff *fits = frame(eth({8, 0}), 1000, 1000, htons(0x0800));
	EXPECT_EQ(sch_frag_xmit_hook(fits, xmit), 0);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0], no_mru);
	EXPECT_EQ(sent[1], fits) << "MRU plus the link-layer header is not exceeded";
}

TEST_F(sch_frag, other_protocols_and_long_headers_are_refused)
{
	KlogCapture log;
	EXPECT_EQ(sch_frag_xmit_hook(frame(eth({8, 6}), 1400, 500, htons(0x0806)), xmit), -1);
	EXPECT_TRUE(log.contains("Fail frag fiba: eth=806, MRU=500, MTU=1500")) << log.joined();
	struct sk_buff *two_tags = frame(eth({0x81, 0, 0, 5, 0x81, 0, 0, 6, 8, 0}), 1400, 500, htons(0x8100));
	EXPECT_EQ(sch_frag_xmit_hook(two_tags, xmit), -1);
	EXPECT_TRUE(log.contains("L2 header too long to fragment"));
	EXPECT_TRUE(sent.empty());
}

TEST_F(sch_frag, a_tag_in_the_data_is_on_every_fragment)
{
	std::vector<u8> l2 = eth({0x81, 0, 0, 5, 8, 0});
	ASSERT_EQ(l2.size(), 18u);
	struct sk_buff *skb = frame(l2, 3000, 1000, htons(0x8100));
	EXPECT_EQ(sch_frag_xmit_hook(skb, xmit), 0);
	ASSERT_EQ(sent.size(), 4u) << "976 data bytes a piece under an MRU of 1000";
	unsigned int data = 0;
	for (auto *f : sent) {
		EXPECT_EQ(memcmp(f->data, l2.data(), 18), 0);
		EXPECT_EQ(skb_mac_header(f), f->data);
		EXPECT_EQ(skb_dst(f), &rt->dst) << "the packet's own route, not the stand-in";
		const auto *iph = (const struct ipv4_header *)(f->data + 18);
		EXPECT_LE(ntohs(iph->tot_len), 1000);
		data += ntohs(iph->tot_len) - 20u;
	}
	EXPECT_EQ(data, 2980u);
}

TEST_F(sch_frag, an_out_of_band_tag_is_restored_on_all)
{
	struct sk_buff *skb = frame(eth({8, 0}), 2500, 1200, htons(0x0800));
	skb->vlan_proto = htons(0x8100);
	skb->vlan_tci = 42;
	EXPECT_EQ(sch_frag_xmit_hook(skb, xmit), 0);
	ASSERT_EQ(sent.size(), 3u);
	for (auto *f : sent) {
		EXPECT_TRUE(skb_vlan_tag_present(f));
		EXPECT_EQ(f->vlan_tci, 42);
		EXPECT_EQ(f->vlan_proto, htons(0x8100));
	}
}

TEST_F(sch_frag, actions_send_through_the_hook_only_while_one_needs_it)
{
	struct sk_buff *skb = frame(eth({8, 0}), 3000, 1000, htons(0x0800));
	EXPECT_EQ(tcf_dev_queue_xmit(skb, xmit), 0);
	ASSERT_EQ(sent.size(), 1u) << "nothing asked for fragmenting: the packet leaves whole";
	atomic_inc(&tcf_frag_xmit_count);
	EXPECT_EQ(tcf_dev_queue_xmit(frame(eth({8, 0}), 3000, 1000, htons(0x0800)), xmit), 0);
	atomic_dec(&tcf_frag_xmit_count);
	EXPECT_EQ(sent.size(), 5u);
}

} // namespace
