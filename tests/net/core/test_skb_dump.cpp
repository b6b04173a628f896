// The buffer dump: its metadata report, the hex rows of each part, the
// fragment list, and the warning about merged packets that cannot be
// forwarded.
#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"
#include "support/klog.h"

#include <net/sock.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

namespace {

class skb_dump_test : public skb_leak_checked {};

size_t count(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
		n++;
	return n;
}

} // namespace

TEST_F(skb_dump_test, report_and_rows_of_a_linear_buffer)
{
	skb_test_layout l;
	l.headroom = 40;
	l.linear = 1500;
	l.tailroom = 20;
	struct sk_buff *skb = skb_test_build(l);
	skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
	skb_set_network_header(skb, 14);
	skb->hash = 0xabcd;
	skb->l4_hash = 1;
	skb->ip_summed = CSUM_COMPLETE;
	skb->csum = 0x1234;
	skb->skb_iif = 3;
	skb_shinfo(skb)->gso_size = 1448;
	skb_shinfo(skb)->gso_segs = 2;
	skb_shinfo(skb)->gso_type = 0x11;

	KlogCapture log;
	skb_dump(KERN_ERR, skb, false);
	std::string all = log.joined();
	EXPECT_TRUE(log.contains(
		"skb len=1500 headroom=40 headlen=1500 tailroom=" + std::to_string(skb_tailroom(skb)) +
		"\nmac=(-1,-1) net=(54,-1) trans=-1\n"
		"shinfo(txflags=0 nr_frags=0 gso(size=1448 type=17 segs=2))\n"
		"csum(0x1234 ip_summed=2 complete_sw=0 valid=0 level=0)\n"
		"hash(0xabcd sw=0 l4=1) proto=0x0800 pkttype=0 iif=3"))
		<< all;
	EXPECT_EQ(count(all, "skb linear:   "), 19u) << "304 bytes, 16 a row";
	EXPECT_TRUE(log.contains("skb linear:   00000120: 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f")) << all;
	EXPECT_EQ(count(all, "skb headroom: "), 0u);
	EXPECT_EQ(count(all, "skb tailroom: "), 0u);
	for (const auto &line : log.lines())
		EXPECT_EQ(line.level, 3) << line.text;

	// The full packet: every byte, the headroom and the tailroom, and the device.
	struct net_device dev = {};
	strscpy(dev.name, "dump0", sizeof(dev.name));
	dev.features = NETDEV_FEAT_TX_SG | NETDEV_FEAT_TX_CSUM_IPV4;
	skb->dev = &dev;
	// The owning socket's family, type and protocol (fields only: the dump reads nothing else).
	static struct sock owner;
	owner.skc_family = 10;
	owner.sk_type = 2;
	owner.sk_protocol = 17;
	skb->sk = &owner;
	skb_set_mac_header(skb, 0);
	skb_set_transport_header(skb, 34);
	log.clear();
	skb_dump(KERN_WARNING, skb, true);
	all = log.joined();
	EXPECT_TRUE(log.contains("mac=(40,14) net=(54,20) trans=74")) << all;
	EXPECT_TRUE(log.contains("dev name=dump0 feat=0x0000000000000003")) << all;
	EXPECT_TRUE(log.contains("sk family=10 type=2 proto=17")) << all;
	EXPECT_EQ(count(all, "skb linear:   "), 94u) << "1500 bytes";
	EXPECT_EQ(count(all, "skb headroom: "), 3u);
	EXPECT_GE(count(all, "skb tailroom: "), 2u);
	skb->dev = nullptr;
	skb->sk = nullptr;
	kfree_skb(skb);
}

TEST_F(skb_dump_test, fragments_and_fragment_list_members)
{
	skb_test_layout l;
	l.linear = 10;
	l.frags = {20, 300};
	skb_test_layout m;
	m.linear = 5;
	m.frags = {7};
	l.members = {m, m};
	struct sk_buff *skb = skb_test_build(l);

	// Without the full packet the rows stop at 304 bytes, and the list is left out.
	KlogCapture log;
	skb_dump(KERN_INFO, skb, false);
	std::string all = log.joined();
	EXPECT_TRUE(log.contains("tailroom=0")) << "a non-linear buffer has none";
	EXPECT_EQ(count(all, "skb frag:     "), 2u + 18u) << "20 bytes, then 274 of 300";
	EXPECT_TRUE(log.contains("skb frag:     00000110: 2e 2f")) << all;
	EXPECT_EQ(count(all, "skb fraglist:"), 0u);

	log.clear();
	skb_dump(KERN_INFO, skb, true);
	all = log.joined();
	size_t list_at = all.find("skb fraglist:");
	ASSERT_NE(list_at, std::string::npos) << all;
	EXPECT_EQ(count(all.substr(list_at), "skb len=12 headroom=32 headlen=5"), 2u) << "each member after it";
	EXPECT_EQ(count(all.substr(list_at), "skb linear:   00000000: "), 2u);
	EXPECT_TRUE(log.contains("skb linear:   00000000: 4a 4b 4c 4d 4e")) << "the first member's own bytes";
	kfree_skb(skb);
}

TEST_F(skb_dump_test, merged_packets_are_not_forwarded)
{
	net_ratelimit_state.begin = 0;
	net_ratelimit_state.printed = net_ratelimit_state.missed = 0;
	struct net_device dev = {};
	strscpy(dev.name, "lro0", sizeof(dev.name));
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	skb->dev = &dev;
	KlogCapture log;
	__skb_warn_lro_forwarding(skb);
	EXPECT_TRUE(log.contains("skbuff: lro0: received packets cannot be forwarded while LRO is enabled"))
		<< log.joined();
	ASSERT_FALSE(log.lines().empty());
	EXPECT_EQ(log.lines()[0].level, 4);
	skb->dev = nullptr;
	kfree_skb(skb);
}
