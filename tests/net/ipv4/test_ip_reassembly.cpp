// IPv4 reassembly: fragments fed in any order give the same datagram;
// overlaps, duplicates, oversized datagrams, ECN mixes and DF; the
// distance check; expiry with its ICMP message.
#include <algorithm>
#include <vector>

#include "support/kfib.h"
#include "support/klog.h"
#include <net/ip.h>
#include <net/inet_frag.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <net/snmp.h>
#include <zelvo/jiffies.h>

namespace {
// Drives IPv4 reassembly with hand-built fragments and checks the return codes, the rebuilt
// datagram and the reassembly counters. The fixture gives the host the address LOCAL; feed builds
// a fragment with piece, passes it to ip_defrag and keeps a completed buffer in done, where tests
// find it as done.back(). Queues and counters outlast a test, so tests use separate datagram ids
// and compare counters by difference. ICMP errors land in the shared icmp_sent list instead of
// going out.
struct icmp_call {
	int type, code;
};
std::vector<icmp_call> icmp_sent;
} // namespace

// Stands in for __icmp_send through the linker's symbol wrapping. The name is __wrap_ plus the
// mangled C++ name, so it must follow any change of that function's signature, and extern "C"
// keeps it from being mangled again.
extern "C" void __wrap__Z11__icmp_sendP7sk_buffiijPK10ip_options(struct sk_buff *, int type, int code, __be32,
								   const struct ip_options *)
{
	icmp_sent.push_back({type, code});
}

namespace {

constexpr __be32 LOCAL = kfib_addr(10, 1, 0, 2);
constexpr __be32 PEER = kfib_addr(10, 1, 0, 9);

// The offset must be a multiple of 8, because the header stores it in 8-byte units and piece drops
// the remainder.
struct frag_piece {
	unsigned int off; // bytes
	unsigned int len;
	bool mf;
	bool df = false;
	u8 tos = 0;
};

struct reasm : kfib_env {
	// Owns the completed buffers, which TearDown frees. After any other result feed lets go of the
	// fragment, which by then belongs to ip_defrag.
	std::vector<struct sk_buff *> done;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			// Queue timers need the timer wheel running before the first one is set.
			ktest_time_boot();
			inet_peer_setup();
			ipv4_frags_init();
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		icmp_sent.clear();
		struct in_ifaddr *addr = inet_alloc_ifa(__in_dev_get_rtnl(a));
		ASSERT_TRUE(addr);
		addr->ifa_local = addr->ifa_address = LOCAL;
		addr->ifa_prefixlen = 24;
		addr->ifa_mask = inet_make_mask(24);
		// Five bytes take in the terminating zero.
		memcpy(addr->ifa_label, "fiba", 5);
		set_ifa_lifetime(addr, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(addr, nullptr, 0, nullptr), 0);
		struct fib_config loc = on_a(LOCAL, 32, RT_SCOPE_HOST);
		loc.fc_type = RTN_LOCAL;
		loc.fc_table = RT_TABLE_LOCAL;
		insert(loc, local_tb);
	}
	void TearDown() override
	{
		for (auto *skb : done)
			kfree_skb(skb);
		kfib_env::TearDown();
	}

	// One fragment of datagram id to dst: payload byte k of the datagram is (k * 7) & 0xff.
	struct sk_buff *piece(const frag_piece &p, u16 id = 1, __be32 dst = LOCAL, __be32 src = PEER)
	{
		// 64 bytes of headroom, then exactly the header and payload that skb_put claims below.
		struct sk_buff *skb = alloc_skb(p.len + 20 + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		auto *iph = (struct ipv4_header *)skb_put(skb, 20 + p.len);
		memset(iph, 0, 20);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = p.tos;
		iph->tot_len = htons((u16)(20 + p.len));
		iph->id = htons(id);
		// Offset 1480 with more to follow is stored as 185 plus the MF bit.
		iph->frag_off = htons((u16)((p.off / 8) | (p.mf ? IP_FRAG_MF : 0) | (p.df ? IP_FRAG_DF : 0)));
		iph->ttl = 64;
		iph->protocol = 253;
		iph->saddr = src;
		iph->daddr = dst;
		// The checksum covers the header fields, so it comes after the last of them is set.
		ip_send_check(iph);
		u8 *data = (u8 *)(iph + 1);
		// The pattern runs over the whole datagram, not the fragment, so a misplaced piece shows:
		// byte 1480 is 10360 & 0xff = 120, not 0.
		for (unsigned int k = 0; k < p.len; k++)
			data[k] = (u8)((p.off + k) * 7);
		skb_reset_network_header(skb);
		skb->protocol = htons(0x0800);
		skb->dev = a;
		return skb;
	}
	// Returns -EINPROGRESS while the datagram is incomplete. On 0 the skb passed in has become the
	// whole datagram, whichever fragment it was.
	int feed(const frag_piece &p, u16 id = 1, u32 user = IP_DEFRAG_LOCAL_DELIVER, __be32 dst = LOCAL)
	{
		struct sk_buff *skb = piece(p, id, dst);
		int err = ip_defrag(&init_net, skb, user);
		if (err == 0)
			done.push_back(skb);
		return err;
	}
	// The whole datagram's payload as one run of bytes.
	static std::vector<u8> payload(struct sk_buff *skb)
	{
		const struct ipv4_header *iph = ipv4_hdr(skb);
		unsigned int len = ntohs(iph->tot_len) - 20u;
		std::vector<u8> out(len);
		// The payload may be spread over several buffers, which skb_copy_bits walks; reading on
		// from the header would not do.
		EXPECT_EQ(skb_copy_bits(skb, skb_network_offset(skb) + 20, out.data(), (int)len), 0);
		return out;
	}
	static u64 stat(ip_mib f) { return ip_stats_read(&init_net, f); }
};

// The payload is 1480 + 1480 + 40 = 3000 bytes, so the datagram is 3020 long with its header.
const std::vector<frag_piece> THREE = {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}};

TEST_F(reasm, every_feeding_order_gives_the_same_datagram)
{
	// Must start sorted: next_permutation ends after the last ordering, so this runs through all
	// six, under ids 100 to 105.
	std::vector<int> order = {0, 1, 2};
	u16 id = 100;
	do {
		u64 oks = stat(ip_mib::ReasmOKs);
		for (size_t i = 0; i < order.size(); i++)
			ASSERT_EQ(feed(THREE[order[i]], id), i + 1 < order.size() ? -EINPROGRESS : 0);
		struct sk_buff *skb = done.back();
		const struct ipv4_header *iph = ipv4_hdr(skb);
		EXPECT_EQ(ntohs(iph->tot_len), 3020);
		EXPECT_EQ(iph->frag_off, 0);
		// Summing a header together with its correct checksum gives 0, so this shows the checksum
		// was redone for the new length and offset field.
		EXPECT_EQ(ip_fast_csum(iph, 5), 0);
		EXPECT_EQ(skb->len - (unsigned int)skb_network_offset(skb), 3020u);
		std::vector<u8> got = payload(skb);
		for (unsigned int k = 0; k < got.size(); k++)
			ASSERT_EQ(got[k], (u8)(k * 7)) << "byte " << k;
		EXPECT_EQ(stat(ip_mib::ReasmOKs), oks + 1);
		id++;
	} while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(reasm, an_overlap_fails_the_datagram_a_duplicate_only_itself)
{
	u64 overlaps = stat(ip_mib::ReasmOverlaps), fails = stat(ip_mib::ReasmFails);
	EXPECT_EQ(feed({0, 1480, true}, 7), -EINPROGRESS);
	// The first fragment ends at 1480 and this one starts at 1472. The whole queue is given up,
	// unlike the exact duplicate below, which leaves its queue intact.
	EXPECT_EQ(feed({1472, 48, true}, 7), -EINVAL) << "one byte... 8 into the first";
	EXPECT_EQ(stat(ip_mib::ReasmOverlaps), overlaps + 1);
	EXPECT_EQ(stat(ip_mib::ReasmFails), fails + 1);
	EXPECT_EQ(feed({2960, 40, false}, 7), -EINPROGRESS) << "the failed queue is gone: a new one starts";

	EXPECT_EQ(feed(THREE[0], 8), -EINPROGRESS);
	EXPECT_EQ(feed(THREE[1], 8), -EINPROGRESS);
	EXPECT_EQ(feed(THREE[1], 8), -EINVAL) << "an exact duplicate is dropped";
	EXPECT_EQ(feed(THREE[2], 8), 0) << "and the datagram still completes";
}

TEST_F(reasm, more_than_65535_bytes_is_refused)
{
	KlogCapture log;
	u64 fails = stat(ip_mib::ReasmFails);
	int last = 0;
	// Eight pieces of 8192 make 65536 payload bytes, too many even before the header; the last
	// piece is the one that crosses the limit.
	for (unsigned int i = 0; i < 8; i++)
		last = feed({i * 8192, 8192, i < 7}, 9);
	EXPECT_EQ(last, -E2BIG);
	EXPECT_TRUE(log.contains("IPv4: Oversized IP packet from 10.1.0.9")) << log.joined();
	EXPECT_EQ(stat(ip_mib::ReasmFails), fails + 1);
}

// With its 20-byte header a datagram of 65515 payload bytes is 65535 long: the largest kept.
TEST_F(reasm, the_largest_datagram_reassembles_and_one_byte_more_does_not)
{
	// 7 * 8192 + 8171 = 65515 bytes, which with the header just fits the 16-bit length; 8172 makes
	// 65536.
	for (unsigned int last : {8171u, 8172u}) {
		SCOPED_TRACE(last);
		const u16 id = (u16)(50 + last - 8171);
		for (unsigned int i = 0; i < 7; i++)
			ASSERT_EQ(feed({i * 8192, 8192, true}, id), -EINPROGRESS);
		EXPECT_EQ(feed({7 * 8192, last, false}, id), last == 8171 ? 0 : -E2BIG);
		if (last == 8171)
			EXPECT_EQ(ntohs(ipv4_hdr(done.back())->tot_len), 65535u);
	}
}

TEST_F(reasm, df_on_every_fragment_is_kept_with_the_largest_size)
{
	EXPECT_EQ(feed({0, 1000, true, true}, 11), -EINPROGRESS);
	EXPECT_EQ(feed({1000, 400, false, true}, 11), 0);
	struct sk_buff *skb = done.back();
	EXPECT_EQ(ipv4_hdr(skb)->frag_off, htons(IP_FRAG_DF));
	// The largest fragment counts with its header: 1000 + 20.
	EXPECT_EQ(ip_cb(skb)->frag_max_size, 1020);
	EXPECT_TRUE(ip_cb(skb)->flags & IP_CB_FRAG_PMTU);

	// Here DF is set on the 420-byte fragment alone, not on the 1020-byte one.
	EXPECT_EQ(feed({0, 1000, true, false}, 12), -EINPROGRESS);
	EXPECT_EQ(feed({1000, 400, false, true}, 12), 0);
	skb = done.back();
	EXPECT_EQ(ipv4_hdr(skb)->frag_off, 0) << "the largest fragment had no DF";
	EXPECT_EQ(ip_cb(skb)->frag_max_size, 1020);
}

TEST_F(reasm, ecn_mixes)
{
	struct {
		u8 first, second;
		int result;
		u8 tos;
	} cases[] = {
		{0, 3, -EINVAL, 0}, // not-ECT with CE
		{2, 3, 0, 3},       // ECT(0) with CE: CE
		{1, 2, 0, 0},       // ECT(1) with ECT(0): unchanged
	};
	u16 id = 20;
	for (auto &c : cases) {
		EXPECT_EQ(feed({0, 800, true, false, c.first}, id), -EINPROGRESS);
		EXPECT_EQ(feed({800, 80, false, false, c.second}, id), c.result) << (int)c.first << "/" << (int)c.second;
		// The expected bits are the first fragment's with c.tos added: 2 | 3 = 3 for the CE case,
		// 1 | 0 = 1 for the mixed ECT case.
		if (c.result == 0)
			EXPECT_EQ(ipv4_hdr(done.back())->tos & 3, c.first | c.tos);
		id++;
	}
}

TEST_F(reasm, a_queue_too_far_behind_its_source_starts_afresh)
{
	u64 fails = stat(ip_mib::ReasmFails);
	EXPECT_EQ(feed(THREE[0], 30), -EINPROGRESS);
	// These come from the same source, so they widen the distance between two fragments of id 30.
	// They stay incomplete and are left to expire.
	for (u16 i = 0; i < 65; i++)
		EXPECT_EQ(feed({0, 8, true}, (u16)(1000 + i)), -EINPROGRESS);
	// The purge drops the old queue, and this fragment then opens a new one, which is why the
	// first must be fed again at the end.
	EXPECT_EQ(feed(THREE[1], 30), -EINPROGRESS);
	EXPECT_EQ(stat(ip_mib::ReasmFails), fails + 1) << "purged";
	EXPECT_EQ(feed(THREE[2], 30), -EINPROGRESS) << "the first fragment went with the purge";
	EXPECT_EQ(feed(THREE[0], 30), 0);

	// 64 in between are still near enough.
	EXPECT_EQ(feed(THREE[0], 31), -EINPROGRESS);
	// After 63 others the next fragment of id 31 is the 64th since its first, and the queue is
	// kept; above it was the 66th.
	for (u16 i = 0; i < 63; i++)
		EXPECT_EQ(feed({0, 8, true}, (u16)(2000 + i)), -EINPROGRESS);
	EXPECT_EQ(feed(THREE[1], 31), -EINPROGRESS);
	EXPECT_EQ(feed(THREE[2], 31), 0);
}

TEST_F(reasm, expiry_sends_time_exceeded_for_local_datagrams_only)
{
	// Queues earlier tests left incomplete expire first.
	ktest_tick(3500);
	icmp_sent.clear();
	// Read after the long tick, so that older queues expiring do not count.
	u64 timeouts = stat(ip_mib::ReasmTimeout);
	EXPECT_EQ(feed(THREE[0], 40), -EINPROGRESS);
	// A conntrack user's datagram that this host forwards draws nothing.
	EXPECT_EQ(feed(THREE[0], 41, 2, kfib_addr(10, 1, 0, 77)), -EINPROGRESS);
	// One without its first fragment has nothing to quote.
	EXPECT_EQ(feed(THREE[1], 42), -EINPROGRESS);
	// Expiry must fall between 2990 and 3390 ticks after feeding. All three queues then count as
	// timeouts, though one alone draws an ICMP message.
	ktest_tick(2990);
	EXPECT_TRUE(icmp_sent.empty()) << "not yet";
	// The timer wheel may run a timer this far out up to an eighth late.
	ktest_tick(400);
	EXPECT_EQ(stat(ip_mib::ReasmTimeout), timeouts + 3);
	ASSERT_EQ(icmp_sent.size(), 1u);
	EXPECT_EQ(icmp_sent[0].type, ICMP_TYPE_TIME_EXCEEDED);
	EXPECT_EQ(icmp_sent[0].code, 1);
}

TEST_F(reasm, packet_socket_frames)
{
	struct sk_buff *whole = piece({0, 100, false});
	// The result is the buffer to go on with: the same pointer here, null while fragments are
	// held, the whole datagram at the end. The caller still owns what it gets back and must free
	// it.
	EXPECT_EQ(ip_check_defrag(&init_net, whole, 196613), whole) << "not a fragment: unchanged";
	kfree_skb(whole);
	EXPECT_EQ(ip_check_defrag(&init_net, piece(THREE[0], 50), 196613), nullptr);
	EXPECT_EQ(ip_check_defrag(&init_net, piece(THREE[1], 50), 196613), nullptr);
	struct sk_buff *skb = ip_check_defrag(&init_net, piece(THREE[2], 50), 196613);
	ASSERT_TRUE(skb);
	done.push_back(skb);
	EXPECT_EQ(ntohs(ipv4_hdr(skb)->tot_len), 3020);
}

} // namespace
