// The precision-time classifier over a table of frames, and the header
// parser at the edge of a buffer.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "net/core/skb_env.h"
#include <zelvo/skbuff.h>
#include <net/ptp_classify.h>
#include <zelvo/bpf.h>

namespace {

void put16(std::vector<u8> &f, size_t off, unsigned v)
{
	f[off] = (u8)(v >> 8);
	f[off + 1] = (u8)v;
}

// Ethernet (optionally one VLAN tag), then IPv4/UDP, IPv6/UDP or the PTP
// header itself; the PTP header is 34 bytes with message type and version.
std::vector<u8> frame(unsigned type, bool vlan, unsigned msgtype = 0, unsigned version = 2, unsigned port = 319,
		      unsigned frag = 0, unsigned ihl = 5)
{
	std::vector<u8> f(14, 0);
	if (vlan) {
		put16(f, 12, 0x8100);
		f.resize(18, 0);
		put16(f, 14, 5);
	}
	// The last two bytes so far are the (inner) type field.
	put16(f, f.size() - 2, type);
	size_t l3 = f.size();
	if (type == 0x0800) {
		f.resize(l3 + ihl * 4 + 8, 0);
		f[l3] = (u8)(0x40 | ihl);
		put16(f, l3 + 6, frag);
		f[l3 + 9] = 17;
		put16(f, l3 + ihl * 4 + 2, port);
	} else if (type == 0x86dd) {
		f.resize(l3 + 48, 0);
		f[l3 + 6] = 17;
		put16(f, l3 + 42, port);
	}
	size_t ptp = f.size();
	f.resize(ptp + 34, 0);
	f[ptp] = (u8)msgtype;
	f[ptp + 1] = (u8)version;
	return f;
}

// An IPv6 frame whose first next-header is hop-by-hop options (0), not UDP.
std::vector<u8> hop_by_hop()
{
	std::vector<u8> f = frame(0x86dd, false);
	f[14 + 6] = 0;
	return f;
}

struct sk_buff *skb_of(const std::vector<u8> &f, size_t cut = 0)
{
	struct sk_buff *skb = alloc_skb((unsigned)f.size() + 64, GFP_KERNEL);
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, (unsigned)(f.size() - cut)), f.data(), f.size() - cut);
	skb_reset_mac_header(skb);
	return skb;
}

class ptp_test : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		skb_test_boot();
		// The classifier runs converted on the interpreter: the host cannot run compiled image code.
		bpf_jit_enable = 0;
		static bool built;
		if (!built) {
			ptp_classifier_init();
			built = true;
		}
	}
};

TEST_F(ptp_test, classes_of_frames)
{
	struct {
		const char *what;
		std::vector<u8> f;
		unsigned cls;
	} cases[] = {
		{"IPv4 UDP 319 v2", frame(0x0800, false), 0x12},
		{"the same in a VLAN", frame(0x0800, true), 0x92},
		{"IPv4 with options", frame(0x0800, false, 0, 2, 319, 0, 6), 0x12},
		{"IPv4 v1", frame(0x0800, false, 0, 1), 0x11},
		{"IPv4 general port 320", frame(0x0800, false, 0, 2, 320), 0},
		{"IPv4 fragment with an offset", frame(0x0800, false, 0, 2, 319, 0x0001), 0},
		{"IPv4 more-fragments flag only", frame(0x0800, false, 0, 2, 319, 0x2000), 0x12},
		{"IPv6 UDP 319", frame(0x86dd, false), 0x22},
		{"IPv6 in a VLAN", frame(0x86dd, true), 0xa2},
		{"Ethernet Sync", frame(0x88f7, false), 0x42},
		{"Ethernet Delay_Req v2", frame(0x88f7, false, 1), 0x42},
		{"IPv6 with a hop-by-hop header before UDP", hop_by_hop(), 0},
		{"Ethernet in a VLAN", frame(0x88f7, true, 3), 0xc2},
		{"Ethernet general message 8", frame(0x88f7, false, 8), 0},
		{"ARP", frame(0x0806, false), 0},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = skb_of(c.f);
		EXPECT_EQ(ptp_classify_raw(skb), c.cls) << c.what;
		if (c.cls) {
			struct ptp_header *h = ptp_parse_header(skb, c.cls);
			ASSERT_NE(h, nullptr) << c.what;
			EXPECT_EQ((u8 *)h, skb->data + c.f.size() - 34) << c.what;
		}
		kfree_skb(skb);
	}
	// A frame too short for the port it names is not PTP.
	struct sk_buff *skb = skb_of(frame(0x0800, false), 40);
	EXPECT_EQ(ptp_classify_raw(skb), 0u);
	kfree_skb(skb);
}

TEST_F(ptp_test, header_must_lie_within_the_buffer)
{
	for (bool vlan : {false, true}) {
		auto f = frame(0x0800, vlan, 0);
		struct sk_buff *whole = skb_of(f), *short1 = skb_of(f, 1);
		unsigned cls = vlan ? 0x92 : 0x12;
		EXPECT_NE(ptp_parse_header(whole, cls), nullptr);
		EXPECT_EQ(ptp_parse_header(short1, cls), nullptr);
		EXPECT_TRUE(ptp_msg_is_sync(whole, cls));
		EXPECT_FALSE(ptp_msg_is_sync(short1, cls));
		kfree_skb(whole);
		kfree_skb(short1);
	}
	auto f = frame(0x88f7, false, 1);
	struct sk_buff *skb = skb_of(f);
	EXPECT_FALSE(ptp_msg_is_sync(skb, 0x42)) << "a Delay_Req";
	// Version 1 keeps the message type in the control byte.
	skb->data[14 + 32] = 0;
	EXPECT_TRUE(ptp_msg_is_sync(skb, 0x41));
	EXPECT_EQ(ptp_parse_header(skb, 0x02), nullptr) << "no encapsulation bit";
	kfree_skb(skb);
}

} // namespace
