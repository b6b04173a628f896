// Packet-data helpers of packet programs, called directly on crafted
// Ethernet frames with IPv4 and IPv6, TCP and UDP: bytes exact after each
// change, the IP and transport checksums verified, a complete receive sum
// compared with a fresh sum, and the program's data pointers checked after
// the traffic-control forms. Then the socket, timestamp, IPsec-state and
// event-output helpers.
#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"

#include <net/filter_skb.h>
#include <net/dst.h>
#include <net/flow_dissector.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <uapi/socket_numbers.h>
#include <zelvo/cgroup.h>
#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>
#include <zelvo/filter.h>
#include <zelvo/kernfs.h>
#include <zelvo/preempt.h>

namespace {

using bytes = std::vector<u8>;

// Helpers are called as a program calls them, with pointers passed as 64-bit integers.
inline u64 P(const void *p) { return (u64)(unsigned long)p; }
// Shows a helper's u64 result as signed, so that it compares with a negative error.
inline s64 S(u64 v) { return (s64)v; }

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
bytes be16(u16 v) { return {(u8)(v >> 8), (u8)v}; }
// Writes in network byte order; the caller makes sure that at + 1 is inside the buffer.
void put16(bytes &b, size_t at, u16 v)
{
	b[at] = (u8)(v >> 8);
	b[at + 1] = (u8)v;
}
u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

const bytes eth_v4 = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
const bytes eth_v6 = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x86, 0xdd};
const bytes eth_arp = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x06};

// Returns the unfolded 32-bit sum, so a result can be the seed of the next block.
u32 sum_of(const u8 *p, size_t n, u32 seed = 0) { return __csum_partial(p, (int)n, seed); }

// The checksums a frame carries, over bytes from the network header on.
bool ip4_ok(const u8 *ip) { return csum_fold(sum_of(ip, 20)) == 0; }
// The stored checksum is part of the summed bytes, so a right segment folds to 0. The header is
// taken as 20 bytes long, without options.
bool l4_ok_v4(const u8 *ip, size_t l4_len)
{
	const u8 *l4 = ip + 20;
	// Copied out because the addresses in a byte buffer need not be aligned for a 32-bit read.
	__be32 s, d;
	memcpy(&s, ip + 12, 4);
	memcpy(&d, ip + 16, 4);
	return csum_fold(csum_ipv4_pseudo_sum(s, d, (u32)l4_len, ip[9], sum_of(l4, l4_len))) == 0;
}
bool l4_ok_v6(const u8 *ip, size_t l4_len)
{
	// The 32 bytes from offset 8 are both addresses; length and next header are added as 32-bit
	// words to complete the pseudo-header.
	u32 sum = sum_of(ip + 8, 32);
	__be32 len = cpu_to_be32((u32)l4_len), nh = cpu_to_be32(ip[6]);
	sum = csum_add(sum, len);
	sum = csum_add(sum, nh);
	return csum_fold(sum_of(ip + 40, l4_len, sum)) == 0;
}

// IPv4 header with a right checksum, then a UDP (proto 17) or TCP (6) segment with a right checksum.
bytes ip4_frame(u8 proto, unsigned int payload, u8 tos = 0)
{
	// With UDP and 12 payload bytes this is 20, so the IP packet is 40 bytes and the frame 54.
	// Many offsets in the tests rest on this arithmetic.
	unsigned int l4len = (proto == 17 ? 8 : 20) + payload;
	// The checksum bytes stay zero until the sum over the header has been taken.
	bytes ip = {0x45, tos, 0, 0, 0, 1, 0x40, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	put16(ip, 2, (u16)(20 + l4len));
	bytes l4(l4len, 0);
	put16(l4, 0, 4000);
	// Destination port 9 is the old value that the port-rewriting tests hand to the checksum
	// helper.
	put16(l4, 2, 9);
	// UDP carries its length at byte 4. TCP has none; its byte 12 holds the header size in 32-bit
	// words, and 0x50 means 5 words or 20 bytes.
	if (proto == 17)
		put16(l4, 4, (u16)l4len);
	else
		l4[12] = 0x50;
	for (unsigned int i = 0; i < payload; i++)
		l4[(proto == 17 ? 8 : 20) + i] = (u8)(0x30 + i);
	__sum16 c = csum_fold(sum_of(ip.data(), 20));
	memcpy(&ip[10], &c, 2);
	bytes f = cat({ip, l4});
	__be32 s, d;
	memcpy(&s, &f[12], 4);
	memcpy(&d, &f[16], 4);
	// The segment's own checksum field is still zero here. The result goes to byte 6 of a UDP
	// header or byte 16 of a TCP header.
	c = csum_fold(csum_ipv4_pseudo_sum(s, d, l4len, proto, sum_of(&f[20], l4len)));
	memcpy(&f[20 + (proto == 17 ? 6 : 16)], &c, 2);
	return cat({eth_v4, f});
}

// The IPv6 counterpart of ip4_frame, with the payload left as zeros. There is no header checksum
// to fill in.
bytes ip6_frame(u8 proto, unsigned int payload, u8 tclass = 0)
{
	unsigned int l4len = (proto == 17 ? 8 : 20) + payload;
	bytes ip(40, 0);
	// The traffic class straddles two bytes: its upper half ends byte 0 and its lower half starts
	// byte 1, so class 2 gives 0x60 0x20.
	ip[0] = (u8)(0x60 | tclass >> 4);
	ip[1] = (u8)(tclass << 4);
	put16(ip, 4, (u16)l4len);
	ip[6] = proto;
	ip[7] = 64;
	ip[8] = 0xfd, ip[23] = 1, ip[24] = 0xfd, ip[39] = 2;
	bytes l4(l4len, 0);
	put16(l4, 0, 4000);
	put16(l4, 2, 9);
	if (proto == 17)
		put16(l4, 4, (u16)l4len);
	else
		l4[12] = 0x50;
	bytes f = cat({ip, l4});
	// The same pseudo-header sum as in l4_ok_v6: addresses, length, then protocol.
	u32 sum = csum_add(csum_add(sum_of(&f[8], 32), cpu_to_be32(l4len)), cpu_to_be32(proto));
	__sum16 c = csum_fold(sum_of(&f[40], l4len, sum));
	memcpy(&f[40 + (proto == 17 ? 6 : 16)], &c, 2);
	return cat({eth_v6, f});
}

// Packets listed in owned are freed in TearDown before the base class runs its own, so that they
// do not count as leaks.
class filter_skb : public skb_leak_checked {
protected:
	// The flow hash sets up its key on first use: that one allocation is not a test's.
	static void SetUpTestSuite()
	{
		skb_leak_checked::SetUpTestSuite();
		bytes f = ip4_frame(17, 8);
		struct sk_buff *skb = alloc_skb((unsigned int)f.size(), GFP_KERNEL);
		skb_put_data(skb, f.data(), (unsigned int)f.size());
		skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		__skb_get_hash(skb);
		kfree_skb(skb);
	}
	void TearDown() override
	{
		for (auto *skb : owned)
			kfree_skb(skb);
		owned.clear();
		skb_leak_checked::TearDown();
	}
	/*
	 * A frame as a classifier sees it at egress: data at the MAC header,
	 * the network header after 14 bytes, the transport header after the
	 * IP header, a complete sum over the whole frame. linear < size puts
	 * the rest in a page fragment.
	 */
	struct sk_buff *frame(const bytes &f, unsigned int linear = 0, unsigned int headroom = 40)
	{
		skb_test_layout l;
		l.headroom = headroom;
		// linear 0 means that the whole frame is linear.
		l.linear = linear ? linear : (unsigned int)f.size();
		if (f.size() > l.linear)
			l.frags = {(unsigned int)f.size() - l.linear};
		struct sk_buff *skb = skb_test_build_bytes(l, f.data());
		skb->protocol = cpu_to_be16(get16(&f[12]));
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb_update_mac_len(skb);
		// Frames that are not IPv6 get 20, ARP included, so for those the transport header is only
		// a position.
		unsigned int iplen = get16(&f[12]) == 0x86dd ? 40 : 20;
		skb_set_transport_header(skb, (int)(14 + iplen));
		skb->ip_summed = CSUM_COMPLETE;
		skb->csum = sum_of(f.data(), f.size());
		// Cleared so that pointers_fresh can hold only after a helper has set the pointers.
		bpf_skb_cb(skb)->data_end = nullptr;
		owned.push_back(skb);
		return skb;
	}
	static bytes packet(const struct sk_buff *skb) { return skb_test_flat(skb); }
	static bool sum_fresh(const struct sk_buff *skb)
	{
		bytes p = packet(skb);
		// Folded before comparing: updating a sum in steps can leave another 32-bit value for the
		// same checksum.
		return csum_fold(skb->csum) == csum_fold(sum_of(p.data(), p.size()));
	}
	// For packets at ingress, whose complete sum starts after the link-layer header.
	static bool sum_fresh_after_mac(const struct sk_buff *skb)
	{
		bytes p = packet(skb);
		return csum_fold(skb->csum) == csum_fold(sum_of(p.data() + skb->mac_len, p.size() - skb->mac_len));
	}
	static bool pointers_fresh(const struct sk_buff *skb)
	{
		// data_end must be the end of the linear part, and data_meta must lie meta_len bytes
		// before the data.
		return bpf_skb_cb(skb)->data_end == skb->data + skb_headlen(skb) &&
		       bpf_skb_cb(skb)->data_meta == skb->data - skb_shinfo(skb)->meta_len;
	}
	std::vector<struct sk_buff *> owned;
};

} // namespace

TEST_F(filter_skb, load_bytes_reads_linear_and_paged_bytes_and_clears_on_failure)
{
	bytes f = ip4_frame(17, 40);
	// 82 bytes with 30 linear, so the read of bytes 20 to 49 takes 10 from the linear part and 20
	// from the fragment.
	struct sk_buff *skb = frame(f, 30);
	struct {
		u32 off, len;
		s64 ret;
	} cases[] = {
		{0, 14, 0},
		{20, 30, 0},                             // across into the fragment
		{(u32)f.size() - 4, 4, 0},               // the last bytes
		{(u32)f.size() - 3, 4, -EFAULT},         // one past the end
		{0x80000000u, 4, -EFAULT},               // offsets are signed 32-bit
	};
	for (const auto &c : cases) {
		u8 buf[64];
		// The pattern makes a cleared buffer differ from an untouched one, which the failing rows
		// depend on.
		memset(buf, 0xaa, sizeof(buf));
		EXPECT_EQ(S(bpf_skb_load_bytes(P(skb), c.off, P(buf), c.len, 0)), c.ret) << c.off;
		if (c.ret == 0)
			EXPECT_EQ(bytes(buf, buf + c.len), bytes(&f[c.off], &f[c.off] + c.len)) << c.off;
		else
			EXPECT_EQ(bytes(buf, buf + c.len), bytes(c.len, 0)) << c.off;
	}
}

TEST_F(filter_skb, load_bytes_relative_reads_from_a_header_within_the_linear_part)
{
	bytes f = ip4_frame(17, 40);
	// 50 bytes are linear and the network header is at 14, so relative offset 35 is byte 49, the
	// last linear one.
	struct sk_buff *skb = frame(f, 50);
	u8 buf[8];

	// Byte 9 of an IPv4 header is the protocol, 17 for UDP.
	EXPECT_EQ(S(bpf_skb_load_bytes_relative(P(skb), 9, P(buf), 1, BPF_HDR_START_NET)), 0);
	EXPECT_EQ(buf[0], 17);
	EXPECT_EQ(S(bpf_skb_load_bytes_relative(P(skb), 12, P(buf), 2, BPF_HDR_START_MAC)), 0);
	EXPECT_EQ(get16(buf), 0x0800);
	// The last linear byte is readable, the first paged one is not.
	EXPECT_EQ(S(bpf_skb_load_bytes_relative(P(skb), 35, P(buf), 1, BPF_HDR_START_NET)), 0);
	memset(buf, 0xaa, sizeof(buf));
	// The second byte would be byte 50, in the fragment. The whole read fails and both bytes are
	// cleared.
	EXPECT_EQ(S(bpf_skb_load_bytes_relative(P(skb), 35, P(buf), 2, BPF_HDR_START_NET)), -EFAULT);
	EXPECT_EQ(bytes(buf, buf + 2), bytes(2, 0));
	// Offsets above 0xffff are refused.
	EXPECT_EQ(S(bpf_skb_load_bytes_relative(P(skb), 0x10000, P(buf), 1, BPF_HDR_START_NET)), -EFAULT);
	// 2 names neither of the two header starts.
	EXPECT_EQ(S(bpf_skb_load_bytes_relative(P(skb), 0, P(buf), 1, 2)), -EFAULT);
	// With the MAC header unset there is no start to count from. The calls that follow do not use
	// the MAC start, so the packet still serves them.
	skb->mac_header = SKB_HEADER_UNSET;
	EXPECT_EQ(S(bpf_skb_load_bytes_relative(P(skb), 0, P(buf), 1, BPF_HDR_START_MAC)), -EFAULT);

	// The port-group forms read the packet of their context the same way.
	struct sk_reuseport_kern ctx = {};
	ctx.skb = skb;
	EXPECT_EQ(S(sk_reuseport_load_bytes_relative(P(&ctx), 9, P(buf), 1, BPF_HDR_START_NET)), 0);
	EXPECT_EQ(buf[0], 17);
	EXPECT_EQ(S(sk_reuseport_load_bytes(P(&ctx), 40, P(buf), 4, 0)), 0) << "paged bytes too";
	EXPECT_EQ(bytes(buf, buf + 4), bytes(&f[40], &f[44]));
	EXPECT_EQ(S(sk_reuseport_load_bytes(P(&ctx), (u32)f.size(), P(buf), 1, 0)), -EFAULT);
}

TEST_F(filter_skb, store_bytes_keeps_a_complete_sum_and_clears_the_hash_on_request)
{
	bytes f = ip4_frame(6, 30);
	// 84 bytes with 40 linear: the write at 55 to 57 falls into the fragment.
	struct sk_buff *skb = frame(f, 40);
	const u8 odd[3] = {0x11, 0x22, 0x33};

	// Hash and flags are set first so that clearing them can be seen.
	skb->hash = 0x1234;
	skb->sw_hash = skb->l4_hash = 1;
	// Odd offset: the block sum is rotated; the paged bytes are pulled in to be written.
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), 55, P(odd), 3, BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH)), 0);
	bytes want = f;
	memcpy(&want[55], odd, 3);
	EXPECT_EQ(packet(skb), want);
	EXPECT_TRUE(sum_fresh(skb));
	EXPECT_EQ(skb->hash, 0u);
	EXPECT_FALSE(skb->sw_hash || skb->l4_hash);
	EXPECT_TRUE(pointers_fresh(skb));
	// The linear part must now reach the end of the write, 55 + 3.
	EXPECT_GE(skb_headlen(skb), 58u);

	// Without flag 1 the sum is left as it was.
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), 20, P(odd), 2, 0)), 0);
	// The bytes did change, so a sum left alone no longer matches the packet.
	EXPECT_FALSE(sum_fresh(skb));
}

TEST_F(filter_skb, store_bytes_refuses_flags_offsets_and_ranges)
{
	struct sk_buff *skb = frame(ip4_frame(17, 10));
	u8 b[4] = {};

	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), 0, P(b), 1, 4)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), 0, P(b), 1, 1ULL << 32)), -EINVAL) << "the upper half counts";
	// Offsets are signed 32-bit here too, so this one is negative.
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), 0x80000000u, P(b), 1, 0)), -EFAULT);
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), skb->len - 1, P(b), 2, 0)), -EFAULT);
	// The last two bytes of the packet may still be written; one byte further on, the write above
	// fails.
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), skb->len - 2, P(b), 2, 0)), 0);
}

TEST_F(filter_skb, pull_data_makes_the_asked_or_the_linear_length_writable)
{
	bytes f = ip4_frame(17, 100);
	struct sk_buff *skb = frame(f, 30);

	EXPECT_EQ(S(bpf_skb_pull_data(P(skb), 60, 0, 0, 0)), 0);
	EXPECT_GE(skb_headlen(skb), 60u);
	EXPECT_TRUE(pointers_fresh(skb));
	EXPECT_EQ(packet(skb), f);
	// One byte more than the packet holds cannot be made linear.
	EXPECT_EQ(S(bpf_skb_pull_data(P(skb), skb->len + 1, 0, 0, 0)), -ENOMEM);
	EXPECT_TRUE(pointers_fresh(skb)) << "also after a failure";

	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	// Listed as owned at once, so TearDown frees the clone even when a later check fails.
	owned.push_back(clone);
	EXPECT_EQ(S(bpf_skb_pull_data(P(clone), 0, 0, 0, 0)), 0);
	EXPECT_FALSE(skb_header_cloned(clone)) << "length 0: the linear part, made private";
	EXPECT_EQ(packet(clone), f);
}

TEST_F(filter_skb, csum_replace_rewrites_an_address_and_a_port_with_checksums_right)
{
	for (bool v6 : {false, true}) {
		bytes f = v6 ? ip6_frame(17, 12) : ip4_frame(17, 12);
		struct sk_buff *skb = frame(f);
		// The transport header starts at 34 for IPv4 and 54 for IPv6. In UDP the port is at + 2
		// and the checksum at + 6.
		unsigned int l4 = 14 + (v6 ? 40 : 20);
		__be16 from = cpu_to_be16(9), to = cpu_to_be16(7002);

		// The port and its checksum change by opposite amounts: the packet's sum stays as it was.
		EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), l4 + 2, P(&to), 2, 0)), 0);
		EXPECT_EQ(S(bpf_l4_csum_replace(P(skb), l4 + 6, from, to, 2)), 0);
		bytes p = packet(skb);
		EXPECT_EQ(get16(&p[l4 + 2]), 7002);
		EXPECT_TRUE(v6 ? l4_ok_v6(&p[14], p.size() - l4) : l4_ok_v4(&p[14], p.size() - l4)) << v6;
		// Neither call asked for the complete sum to be updated, and it still has to match.
		EXPECT_TRUE(sum_fresh(skb)) << v6;
	}

	// An IPv4 source address: the header checksum by l3, the pseudo-header part of TCP's by l4.
	bytes f = ip4_frame(6, 8);
	struct sk_buff *skb = frame(f);
	__be32 old_a, new_a = cpu_to_be32(0xc0a80101);
	memcpy(&old_a, &f[26], 4);
	// 26 is 14 + 12, the source address. The IP checksum is at 24 (14 + 10) and TCP's at 50 (34 +
	// 16).
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), 26, P(&new_a), 4, 0)), 0);
	EXPECT_EQ(S(bpf_l3_csum_replace(P(skb), 24, old_a, new_a, 4)), 0);
	// The address is not in the TCP segment, but its checksum covers it through the pseudo-header;
	// the flag says so. The low bits of the flags give the size, 4.
	EXPECT_EQ(S(bpf_l4_csum_replace(P(skb), 50, old_a, new_a, 4 | BPF_F_PSEUDO_HDR)), 0);
	bytes p = packet(skb);
	EXPECT_TRUE(ip4_ok(&p[14]));
	EXPECT_TRUE(l4_ok_v4(&p[14], p.size() - 34));

	// The same by a difference (size 0), as bpf_csum_diff gives it.
	bytes g = ip4_frame(17, 8);
	skb = frame(g);
	// 30 is the destination address, 14 + 16.
	memcpy(&old_a, &g[30], 4);
	// The negated old address plus the new one: a single value that corrects both checksums.
	u32 diff = (u32)bpf_csum_diff(P(&old_a), 4, P(&new_a), 4, 0);
	EXPECT_EQ(S(bpf_skb_store_bytes(P(skb), 30, P(&new_a), 4, 0)), 0);
	// With size 0 the from argument must be 0, and the to argument carries the difference.
	EXPECT_EQ(S(bpf_l3_csum_replace(P(skb), 24, 0, diff, 0)), 0);
	// 40 is UDP's checksum, 34 + 6.
	EXPECT_EQ(S(bpf_l4_csum_replace(P(skb), 40, 0, diff, BPF_F_PSEUDO_HDR)), 0);
	p = packet(skb);
	EXPECT_TRUE(ip4_ok(&p[14]));
	EXPECT_TRUE(l4_ok_v4(&p[14], p.size() - 34));
}

TEST_F(filter_skb, csum_replace_refuses_flags_sizes_and_offsets)
{
	// One packet serves the whole table: the only row that succeeds replaces zero by zero and
	// leaves the bytes alone.
	struct sk_buff *skb = frame(ip4_frame(17, 8));
	struct {
		bool l4;
		u32 off;
		u64 from, flags;
		s64 ret;
	} cases[] = {
		{false, 24, 0, 16, -EINVAL},        // l3: nothing above the size bits
		{false, 24, 0, 15, -EINVAL},        // size 15
		{false, 24, 1, 0, -EINVAL},         // size 0 takes no from value
		{false, 23, 0, 2, -EFAULT},         // odd
		{false, 0x10000, 0, 2, -EFAULT},    // above 64 KiB
		{false, 0xfffe, 0, 2, -EFAULT},     // even and in range, but past the packet
		{true, 3, 0, 2, -EFAULT},
		{true, 40, 0, 0x100, -EINVAL},      // l4: nothing above 0xff
		{true, 40, 0, 0xff, -EINVAL},       // size 15 with every flag
		{true, 40, 1, BPF_F_PSEUDO_HDR, -EINVAL},
		{true, 40, 0, 4, 0},
	};
	for (const auto &c : cases) {
		u64 r = c.l4 ? bpf_l4_csum_replace(P(skb), c.off, c.from, 0, c.flags)
			     : bpf_l3_csum_replace(P(skb), c.off, c.from, 0, c.flags);
		EXPECT_EQ(S(r), c.ret) << c.l4 << " " << c.off << " " << c.flags;
	}
}

TEST_F(filter_skb, l4_csum_replace_leaves_a_zero_udp_checksum_unless_enforced)
{
	bytes f = ip4_frame(17, 8);
	// In UDP over IPv4 a zero checksum means that none was computed, so updating it would turn it
	// into a wrong one.
	f[40] = f[41] = 0;
	struct sk_buff *skb = frame(f);
	__be16 from = cpu_to_be16(9), to = cpu_to_be16(7002);

	EXPECT_EQ(S(bpf_l4_csum_replace(P(skb), 40, from, to, 2 | BPF_F_MARK_MANGLED_0)), 0);
	EXPECT_EQ(packet(skb), f);
	EXPECT_EQ(S(bpf_l4_csum_replace(P(skb), 40, from, to, 2 | BPF_F_MARK_MANGLED_0 | BPF_F_MARK_ENFORCE)), 0);
	// The enforcing flag lifts that exception, and the field is updated from zero like another
	// value.
	EXPECT_NE(get16(&packet(skb)[40]), 0);

	// A result of 0 is stored as 0xffff with 0x20, as 0 without: a difference equal to the stored sum gives 0.
	bytes g = ip4_frame(17, 8);
	__sum16 sum;
	memcpy(&sum, &g[40], 2);
	for (bool mangled : {false, true}) {
		skb = frame(g);
		EXPECT_EQ(S(bpf_l4_csum_replace(P(skb), 40, 0, sum, mangled ? BPF_F_MARK_MANGLED_0 : 0)), 0);
		// 0xffff and 0 are equal in ones' complement arithmetic, but only 0xffff still says that a
		// checksum is there.
		EXPECT_EQ(get16(&packet(skb)[40]), mangled ? 0xffff : 0) << mangled;
	}
}

TEST_F(filter_skb, csum_diff_sums_the_negated_old_and_the_new_words_unfolded)
{
	static u8 a[512], b[512];
	for (int i = 0; i < 512; i++)
		a[i] = (u8)(i * 7), b[i] = (u8)(i * 13 + 1);

	// The limit applies to both sizes together: 256 + 260.
	EXPECT_EQ(S(bpf_csum_diff(P(a), 256, P(b), 260, 0)), -EINVAL) << "516 > 512";
	// Sizes that are not a multiple of 4 are refused, on the old side here and on the new side in
	// the next line.
	EXPECT_EQ(S(bpf_csum_diff(P(a), 2, P(b), 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_csum_diff(P(a), 0, P(b), 6, 0)), -EINVAL);
	// Cut to 32 bits the size is 0, so nothing is summed and the zero seed comes back.
	EXPECT_EQ(S(bpf_csum_diff(P(a), 0x100000000ULL, P(b), 0, 0)), 0) << "sizes are 32-bit";

	u64 r = bpf_csum_diff(P(a), 256, P(b), 256, 0x1234);
	EXPECT_EQ(r >> 32, 0u);
	// The expected value starts from the seed, adds the complement of the old data word by word,
	// then the sum of the new data.
	u32 want = 0x1234;
	for (int i = 0; i < 256; i += 4) {
		u32 w;
		memcpy(&w, a + i, 4);
		want = csum_add(want, ~w);
	}
	want = csum_add(want, sum_of(b, 256));
	// The two sums add in a different order, so only the folded values need to agree.
	EXPECT_EQ(csum_fold((u32)r), csum_fold(want));
	EXPECT_EQ((u32)bpf_csum_diff(0, 0, P(b), 512, 0), sum_of(b, 512)) << "unfolded: the 32-bit partial sum";
	// A word plus its complement is all ones, which folds to 0.
	EXPECT_EQ(csum_fold((u32)bpf_csum_diff(P(b), 8, P(b), 8, 0)), 0) << "no change sums to zero";
}

TEST_F(filter_skb, csum_update_adds_to_a_complete_sum_only)
{
	struct sk_buff *skb = frame(ip4_frame(17, 8));
	u32 before = skb->csum;

	// The helper returns the new sum, not the old one.
	EXPECT_EQ((u32)bpf_csum_update(P(skb), 0x10, 0, 0, 0), csum_add(before, 0x10));
	EXPECT_EQ(skb->csum, csum_add(before, 0x10));
	// In this state csum holds no complete sum to add to.
	skb->ip_summed = CSUM_UNNECESSARY;
	EXPECT_EQ(S(bpf_csum_update(P(skb), 1, 0, 0, 0)), -ENOTSUPP);
}

TEST_F(filter_skb, csum_level_queries_and_steps_the_unnecessary_level)
{
	struct sk_buff *skb = frame(ip4_frame(17, 8));
	// Level 0 in the unnecessary state means one verified checksum. Stepping up from none
	// therefore gives level 0, stepping down from 0 gives none, and 3 is the highest level.
	struct {
		u8 state, level;
		u64 op;
		s64 ret;
		u8 state_after, level_after;
	} cases[] = {
		{CSUM_UNNECESSARY, 2, BPF_CSUM_LEVEL_QUERY, 2, CSUM_UNNECESSARY, 2},
		{CSUM_COMPLETE, 0, BPF_CSUM_LEVEL_QUERY, -EACCES, CSUM_COMPLETE, 0},
		{CSUM_NONE, 0, BPF_CSUM_LEVEL_QUERY, -EACCES, CSUM_NONE, 0},
		{CSUM_UNNECESSARY, 2, BPF_CSUM_LEVEL_INC, 0, CSUM_UNNECESSARY, 3},
		{CSUM_UNNECESSARY, 3, BPF_CSUM_LEVEL_INC, 0, CSUM_UNNECESSARY, 3},
		{CSUM_NONE, 0, BPF_CSUM_LEVEL_INC, 0, CSUM_UNNECESSARY, 0},
		{CSUM_UNNECESSARY, 0, BPF_CSUM_LEVEL_DEC, 0, CSUM_NONE, 0},
		{CSUM_UNNECESSARY, 2, BPF_CSUM_LEVEL_DEC, 0, CSUM_UNNECESSARY, 1},
		{CSUM_UNNECESSARY, 2, BPF_CSUM_LEVEL_RESET, 0, CSUM_NONE, 0},
		{CSUM_UNNECESSARY, 2, 4, -EINVAL, CSUM_UNNECESSARY, 2},
		{CSUM_UNNECESSARY, 2, 1ULL << 32, -EINVAL, CSUM_UNNECESSARY, 2},
	};
	for (const auto &c : cases) {
		// State and level are set again for each row, so rows do not depend on their order.
		skb->ip_summed = c.state;
		skb->csum_level = c.level;
		EXPECT_EQ(S(bpf_csum_level(P(skb), c.op, 0, 0, 0)), c.ret) << c.state << " " << c.op;
		EXPECT_EQ(skb->ip_summed, c.state_after) << c.state << " " << c.op;
		EXPECT_EQ(skb->csum_level, c.level_after) << c.state << " " << c.op;
	}
}

TEST_F(filter_skb, change_head_pushes_zeros_as_a_new_link_layer_header)
{
	bytes f = ip4_frame(17, 8);
	// Only 4 bytes of headroom, so the 14 bytes force a larger head and with it new data pointers.
	struct sk_buff *skb = frame(f, 0, 4);
	EXPECT_EQ(S(bpf_skb_change_head(P(skb), 14, 0, 0, 0)), 0) << "more than the 4 bytes of headroom";
	EXPECT_EQ(packet(skb), cat({bytes(14, 0), f}));
	EXPECT_EQ(skb_mac_offset(skb), 0);
	// The 14 new bytes come before the old 14-byte Ethernet header.
	EXPECT_EQ(skb_network_offset(skb), 28);
	EXPECT_EQ(skb->mac_len, 28) << "from the new start to the network header";
	EXPECT_TRUE(pointers_fresh(skb));

	EXPECT_EQ(S(bpf_skb_change_head(P(skb), 1, 1, 0, 0)), -EINVAL);
	// Added to the 64 bytes of the packet in 32 bits this gives 63, which would pass a plain check
	// against the maximum.
	EXPECT_EQ(S(bpf_skb_change_head(P(skb), 0xffffffffu, 0, 0, 0)), -EINVAL) << "wraps";
	EXPECT_EQ(S(bpf_skb_change_head(P(skb), BPF_SKB_MAX_LEN - skb->len + 1, 0, 0, 0)), -EINVAL);
	// Exactly the limit is accepted; one byte more was refused just above.
	EXPECT_EQ(S(bpf_skb_change_head(P(skb), BPF_SKB_MAX_LEN - skb->len, 0, 0, 0)), 0);
	EXPECT_EQ(skb->len, BPF_SKB_MAX_LEN);

	// A segmentation packet may grow past the limit, but never past what 16-bit offsets reach.
	struct sk_buff *gso = frame(f);
	// A non-zero segment size is what makes this a segmentation packet.
	skb_shinfo(gso)->gso_size = 1000;
	EXPECT_EQ(S(bpf_skb_change_head(P(gso), BPF_SKB_MAX_LEN, 0, 0, 0)), 0);
	EXPECT_EQ(S(bpf_skb_change_head(P(gso), 0xff00, 0, 0, 0)), -EINVAL);
}

TEST_F(filter_skb, change_tail_grows_with_zeros_and_trims_above_the_headers)
{
	bytes f = ip4_frame(6, 20);
	struct sk_buff *skb = frame(f, 30);
	// 14 bytes of Ethernet and 20 of IPv4; the packet may not be cut below this.
	unsigned int l4 = 34;

	EXPECT_EQ(S(bpf_skb_change_tail(P(skb), l4 - 1, 0, 0, 0)), -EINVAL) << "below the transport header";
	EXPECT_EQ(S(bpf_skb_change_tail(P(skb), BPF_SKB_MAX_LEN + 1, 0, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_change_tail(P(skb), 100, 1, 0, 0)), -EINVAL);

	EXPECT_EQ(S(bpf_skb_change_tail(P(skb), (u32)f.size() + 30, 0, 0, 0)), 0) << "paged: made linear first";
	EXPECT_EQ(packet(skb), cat({f, bytes(30, 0)}));
	// The complete sum does not describe the resized packet, so it is given up.
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);
	EXPECT_TRUE(pointers_fresh(skb));
	// Cutting to the transport header itself is allowed and leaves only the link-layer and IP
	// headers.
	EXPECT_EQ(S(bpf_skb_change_tail(P(skb), l4, 0, 0, 0)), 0);
	EXPECT_EQ(packet(skb), bytes(f.begin(), f.begin() + l4));
	EXPECT_EQ(S(bpf_skb_change_tail(P(skb), BPF_SKB_MAX_LEN, 0, 0, 0)), 0);
	EXPECT_EQ(skb->len, BPF_SKB_MAX_LEN);

	// The minimum is the partial checksum's end before the transport header.
	struct sk_buff *part = frame(f);
	part->ip_summed = CSUM_PARTIAL;
	// csum_start counts from the buffer's head, not from the data, so the headroom is added.
	part->csum_start = (u16)(skb_headroom(part) + l4);
	part->csum_offset = 16;
	// The checksum field is at 34 + 16 and two bytes long, so it ends at 52 and a length of 51
	// would cut it.
	EXPECT_EQ(S(bpf_skb_change_tail(P(part), l4 + 17, 0, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_change_tail(P(part), l4 + 18, 0, 0, 0)), 0);
	// A checksum end of 0 is no minimum: the transport header still is.
	struct sk_buff *at0 = frame(f);
	at0->ip_summed = CSUM_PARTIAL;
	// The start is 2 bytes before the data; with offset 0 and the 2-byte field the end comes out
	// as 0.
	at0->csum_start = (u16)(skb_headroom(at0) - 2);
	at0->csum_offset = 0;
	EXPECT_EQ(S(bpf_skb_change_tail(P(at0), l4 - 1, 0, 0, 0)), -EINVAL);

	struct sk_buff *gso = frame(f);
	skb_shinfo(gso)->gso_size = 500;
	skb_shinfo(gso)->gso_segs = 3;
	skb_shinfo(gso)->gso_type = SKB_GSO_TCPV4;
	EXPECT_EQ(S(bpf_skb_change_tail(P(gso), 60, 0, 0, 0)), 0);
	// The segmentation marks described the old length, so size, count and type are cleared. The
	// fields are OR-ed, so one left over fails the check.
	EXPECT_EQ(skb_shinfo(gso)->gso_size | skb_shinfo(gso)->gso_segs | skb_shinfo(gso)->gso_type, 0u);

	struct sk_buff *enc = frame(f);
	enc->encapsulation = 1;
	EXPECT_EQ(S(bpf_skb_change_tail(P(enc), 60, 0, 0, 0)), -ENOTSUPP);
}

TEST_F(filter_skb, adjust_room_checks_in_order)
{
	// An IPv4 packet with 40 bytes from the network header on.
	bytes f = ip4_frame(17, 12);
	// The limits in the table are computed from these 40 bytes, so a change to ip4_frame would
	// make its comments wrong.
	ASSERT_EQ(f.size() - 14, 40u);
	bytes arp = cat({eth_arp, bytes(28, 1)});
	bytes stub = cat({eth_v4, bytes(10, 0x45)}); // claims IPv4, holds half a header
	// Several rows break more than one rule; the error expected tells which check has to come
	// first.
	struct {
		const bytes *frame;
		s32 d;
		u32 mode;
		u64 flags;
		s64 ret;
	} cases[] = {
		{&f, -21, 0, 0, -ENOTSUPP},                                     // 19 bytes would remain
		{&f, -20, 0, 0, 0},
		{&f, -40, 1, 0, -ENOTSUPP},                                     // nothing would remain
		{&f, 8, 0, 0x6, -EINVAL},                                       // two outer protocols
		{&arp, 0, 0, 0, -ENOTSUPP},
		{&arp, 4096, 0, 0, -EFAULT},                                    // size before protocol
		{&arp, 0, 0, 0x200, -EINVAL},                                   // flags first of all
		{&f, 4096, 0, 0, -EFAULT},
		{&f, -4096, 0, 0, -EFAULT},
		{&f, 4095, 0, 0, 0},
		{&f, 8, 2, 0, -ENOTSUPP},                                       // unknown mode
		{&f, 8, 0, BPF_F_ADJ_ROOM_DECAP_L3_IPV4, -EINVAL},              // decapsulation shrinks
		{&f, -8, 1, BPF_F_ADJ_ROOM_DECAP_L3_IPV4 | BPF_F_ADJ_ROOM_DECAP_L3_IPV6, -EINVAL},
		{&f, -21, 1, BPF_F_ADJ_ROOM_DECAP_L3_IPV6, -ENOTSUPP},          // 19 < 40
		{&f, -8, 0, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4, -EINVAL},             // shrinks take no encapsulation
		{&f, -8, 0, 1ULL << 56, -EINVAL},
		{&f, 8, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | (20ULL << 56), -EINVAL}, // inner header longer than d
		{&f, 8, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L2_ETH | (8ULL << 56), -EINVAL},
		{&f, 24, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP,
		 -EINVAL},
		{&f, 1, 0, 1ULL << 9, -EINVAL},
		{&stub, 8, 0, 0, -ENOMEM},                                      // nothing to move the headers of
		{&stub, 8, 1, 0, 0},
		{&stub, 0, 1, 0, 0},                                            // 0 grows: no minimum to keep
		{&f, 0, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4, 0},                    // nor the shrink's flag limits
	};
	for (const auto &c : cases) {
		// A new frame for each row, because the rows that succeed resize it.
		struct sk_buff *skb = frame(*c.frame);
		// The length difference travels in a u64 and is widened with its sign.
		EXPECT_EQ(S(bpf_skb_adjust_room(P(skb), (u64)(s64)c.d, c.mode, c.flags, 0)), c.ret)
			<< c.d << " mode " << c.mode << " flags " << std::hex << c.flags;
	}
	struct sk_buff *skb = frame(f);
	// Mode 0 works behind the IP header: bytes 34 to 53 are removed and the headers in front keep
	// their content.
	EXPECT_EQ(S(bpf_skb_adjust_room(P(skb), (u64)(s64)-20, 0, 0, 0)), 0);
	EXPECT_EQ(packet(skb), cat({bytes(f.begin(), f.begin() + 34)})) << "the 20 bytes after the IP header go";
	EXPECT_TRUE(pointers_fresh(skb));
}

TEST_F(filter_skb, adjust_room_grows_up_to_the_limit)
{
	// ip4_frame(17, 8) is 50 bytes long; the filler makes the total 4095 short of the limit, the
	// largest growth one call accepts.
	bytes big = cat({ip4_frame(17, 8), bytes(BPF_SKB_MAX_LEN - 4095 - 50, 0x11)});
	ASSERT_EQ(big.size() + 4095, BPF_SKB_MAX_LEN);
	struct sk_buff *skb = frame(big);
	EXPECT_EQ(S(bpf_skb_adjust_room(P(skb), 4095, 0, 0, 0)), 0);
	EXPECT_EQ(skb->len, BPF_SKB_MAX_LEN);
	skb = frame(cat({big, bytes(1, 0)}));
	// One byte more to start with, and the same growth would pass the limit.
	EXPECT_EQ(S(bpf_skb_adjust_room(P(skb), 4095, 0, 0, 0)), -ENOTSUPP);
}

TEST_F(filter_skb, adjust_room_grow_of_a_chained_gso_packet_marks_the_new_head)
{
	// Growing a segmented packet with a fragment list linearises it: the
	// head moves, and the marks must land on the moved shared info.
	bytes f = ip4_frame(6, 1200);
	skb_test_layout l;
	l.headroom = 40;
	l.linear = 600;
	skb_test_layout m;
	// The 1254 bytes are split into 600 in the head and 654 in a packet on the fragment list.
	m.linear = (unsigned int)f.size() - 600;
	l.members = {m};
	// Built by hand because frame() spreads a packet over page fragments only.
	struct sk_buff *skb = skb_test_build_bytes(l, f.data());
	skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	skb_update_mac_len(skb);
	skb_set_transport_header(skb, 34);
	// Listed before the assertions, so that a failing one does not leak the packet.
	owned.push_back(skb);
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_segs = 2;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	ASSERT_TRUE(skb_has_frag_list(skb));

	ASSERT_EQ(S(bpf_skb_adjust_room(P(skb), 8, BPF_ADJ_ROOM_NET, 0, 0)), 0);
	EXPECT_FALSE(skb_has_frag_list(skb));
	// 8 bytes more of headers leave 8 fewer for the data of a segment.
	EXPECT_EQ(skb_shinfo(skb)->gso_size, 992);
	EXPECT_EQ(skb_shinfo(skb)->gso_type, (unsigned)(SKB_GSO_TCPV4 | SKB_GSO_DODGY));
	// The old count no longer fits the new segment size, so it is reset to 0.
	EXPECT_EQ(skb_shinfo(skb)->gso_segs, 0);
	EXPECT_EQ(skb->len, f.size() + 8);
}

TEST_F(filter_skb, adjust_room_of_segmented_udp_keeps_the_segment_size_or_refuses)
{
	// Only TCP segmentation adapts its segment size; UDP's must stay as it is.
	const struct {
		s32 diff;
		u64 flags;
		int want;
	} cases[] = {
		{8, 0, -ENOTSUPP},
		{8, BPF_F_ADJ_ROOM_FIXED_GSO, 0},
		{-8, 0, -ENOTSUPP},
		{-8, BPF_F_ADJ_ROOM_FIXED_GSO, 0},
	};
	for (const auto &c : cases) {
		bytes f = ip4_frame(17, 100);
		struct sk_buff *skb = frame(f);
		skb_shinfo(skb)->gso_size = 50;
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
		EXPECT_EQ(S(bpf_skb_adjust_room(P(skb), (u64)(s64)c.diff, BPF_ADJ_ROOM_NET, c.flags, 0)), c.want)
			<< c.diff << " " << c.flags;
		// A refused call must leave the length as it was, too.
		EXPECT_EQ(skb->len, f.size() + (c.want ? 0 : c.diff));
		// 50 is expected in every row, since a call either keeps the segment size or is refused.
		EXPECT_EQ(skb_shinfo(skb)->gso_size, 50);
	}
}

TEST_F(filter_skb, adjust_room_encapsulates_and_decapsulates_ipv4_in_ipv4)
{
	bytes f = ip4_frame(6, 16);
	// The default headroom of 40 bytes has room for the 24 bytes pushed below.
	struct sk_buff *skb = frame(f);
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb->ip_summed = CSUM_UNNECESSARY;
	// These fields count from the buffer's head. The new room is made by moving the data start
	// forward, so the inner headers keep these values while the outer ones move.
	u16 old_net = skb->network_header, old_trans = skb->transport_header;

	// Room for an outer IPv4 header and GRE in front of the inner IP header.
	u64 flags = BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L4_GRE;
	// MAC mode makes the room directly behind the Ethernet header: 20 bytes for IPv4 and 4 for
	// GRE.
	ASSERT_EQ(S(bpf_skb_adjust_room(P(skb), 24, BPF_ADJ_ROOM_MAC, flags, 0)), 0);
	EXPECT_EQ(packet(skb), cat({eth_v4, bytes(24, 0), bytes(f.begin() + 14, f.end())}));
	EXPECT_TRUE(skb->encapsulation);
	EXPECT_EQ(skb->inner_network_header, old_net);
	// No inner link-layer header was asked for, so it starts where the inner network header does.
	EXPECT_EQ(skb->inner_mac_header, old_net);
	EXPECT_EQ(skb->inner_transport_header, old_trans);
	EXPECT_EQ(skb->inner_protocol, cpu_to_be16(ETHERTYPE_IPV4));
	EXPECT_EQ(skb_network_offset(skb), 14);
	// The outer transport header follows the outer IPv4 header, 14 + 20.
	EXPECT_EQ(skb_transport_offset(skb), 34);
	EXPECT_EQ(skb_shinfo(skb)->gso_type, (unsigned)(SKB_GSO_TCPV4 | SKB_GSO_DODGY | 0x40));
	// 1000 less the 24 bytes of new headers.
	EXPECT_EQ(skb_shinfo(skb)->gso_size, 976);
	// The state was set to unnecessary above, and adding headers resets it by default.
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);

	// A packet already marked as encapsulated cannot be given a second outer header this way.
	EXPECT_EQ(S(bpf_skb_adjust_room(P(skb), 24, BPF_ADJ_ROOM_MAC, flags, 0)), -EALREADY);

	// Back out again: fixed segment size, checksum state kept.
	skb->ip_summed = CSUM_UNNECESSARY;
	// Without the fixed-size flag the segment size would grow by the 24 bytes removed; without the
	// other flag the checksum state would be reset.
	ASSERT_EQ(S(bpf_skb_adjust_room(P(skb), (u64)(s64)-24, BPF_ADJ_ROOM_MAC,
					BPF_F_ADJ_ROOM_FIXED_GSO | BPF_F_ADJ_ROOM_NO_CSUM_RESET, 0)),
		  0);
	EXPECT_EQ(packet(skb), f);
	EXPECT_EQ(skb_shinfo(skb)->gso_size, 976);
	EXPECT_EQ(skb->ip_summed, CSUM_UNNECESSARY);

	// An IPv6 outer header on an IPv4 packet changes the protocol and the tunnel kind.
	struct sk_buff *v6 = frame(f);
	skb_shinfo(v6)->gso_size = 1000;
	skb_shinfo(v6)->gso_type = SKB_GSO_TCPV4;
	// The top byte of the flags is the length of an inner link-layer header, here 14, and it has
	// to fit into the 40 bytes of room.
	ASSERT_EQ(S(bpf_skb_adjust_room(P(v6), 40, BPF_ADJ_ROOM_MAC,
					BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 | BPF_F_ADJ_ROOM_ENCAP_L2_ETH | (14ULL << 56), 0)),
		  0);
	EXPECT_EQ(v6->protocol, cpu_to_be16(ETHERTYPE_IPV6));
	EXPECT_EQ(v6->inner_protocol, cpu_to_be16(ETHERTYPE_TEB));
	// The inner Ethernet header takes the 14 bytes just before the inner IP header.
	EXPECT_EQ(v6->inner_mac_header, old_net - 14);
	EXPECT_EQ(skb_shinfo(v6)->gso_type, (unsigned)(SKB_GSO_TCPV4 | SKB_GSO_DODGY | 0x200));

	// The same outer family changes neither the protocol nor the route.
	for (bool six : {false, true}) {
		struct dst_entry dst = {};
		struct sk_buff *same = frame(six ? ip6_frame(17, 8) : ip4_frame(17, 8));
		// Attached without a reference and dropped at the end of the loop body, because the entry
		// lives on the stack and the packet lasts until TearDown.
		skb_dst_set_noref(same, &dst);
		u64 fl = six ? BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 : BPF_F_ADJ_ROOM_ENCAP_L3_IPV4;
		ASSERT_EQ(S(bpf_skb_adjust_room(P(same), six ? 40 : 20, BPF_ADJ_ROOM_MAC, fl, 0)), 0);
		EXPECT_EQ(same->protocol, cpu_to_be16(six ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4));
		EXPECT_EQ(skb_dst(same), &dst);
		skb_dst_drop(same);
	}
}

TEST_F(filter_skb, adjust_room_refuses_gso_packets_it_cannot_resegment)
{
	bytes f = ip4_frame(17, 40);
	// The segment size moves against the length: growing by 8 turns 9 into 1, and shrinking by 14
	// turns 0xfff0 into 0xfffe. Both ends of the range are tested one step apart.
	struct {
		unsigned int gso_type, gso_size;
		s32 d;
		u64 flags;
		s64 ret;
	} cases[] = {
		{SKB_GSO_UDP_L4, 1000, 8, 0, -ENOTSUPP},
		{SKB_GSO_UDP_L4, 1000, 8, BPF_F_ADJ_ROOM_FIXED_GSO, 0},
		{SKB_GSO_UDP_L4, 1000, -8, 0, -ENOTSUPP},
		{SKB_GSO_TCPV4, 1000, -8, 0, 0},
		{SKB_GSO_TCPV4, 8, 8, 0, -ENOTSUPP},        // the segment size would reach 0
		{SKB_GSO_TCPV4, 9, 8, 0, 0},
		{SKB_GSO_TCPV4, 0xfff0, -15, 0, -ENOTSUPP}, // it would mean "by fragments"
		{SKB_GSO_TCPV4, 0xfff0, -14, 0, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = frame(f);
		skb_shinfo(skb)->gso_type = c.gso_type;
		skb_shinfo(skb)->gso_size = (u16)c.gso_size;
		EXPECT_EQ(S(bpf_skb_adjust_room(P(skb), (u64)(s64)c.d, 0, c.flags, 0)), c.ret)
			<< c.gso_type << " " << c.gso_size << " " << c.d;
		// Rows with the fixed-size flag are left out, since there the size does not change.
		if (c.ret == 0 && !c.flags)
			EXPECT_EQ(skb_shinfo(skb)->gso_size, (u16)(c.gso_size - c.d));
	}
}

TEST_F(filter_skb, stream_adjust_room_pushes_zeros_or_pulls_and_takes_no_mode_or_flags)
{
	bytes f = ip4_frame(17, 12);
	struct {
		s32 d;
		u64 mode, flags;
		s64 ret;
	} cases[] = {
		{8, 1, 0, -EINVAL},
		{8, 0, 1, -EINVAL},
		{4096, 0, 0, -EFAULT},
		{-4096, 0, 0, -EFAULT},
		{4095, 0, 0, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = frame(f);
		EXPECT_EQ(S(sk_skb_adjust_room(P(skb), (u64)(s64)c.d, c.mode, c.flags, 0)), c.ret)
			<< c.d << " mode " << c.mode << " flags " << c.flags;
		EXPECT_EQ(skb->len, f.size() + (c.ret ? 0 : c.d));
	}
	struct sk_buff *skb = frame(f);
	// Unlike the packet form, this one works at the very front: the zeros go before the Ethernet
	// header.
	ASSERT_EQ(S(sk_skb_adjust_room(P(skb), 8, 0, 0, 0)), 0);
	EXPECT_EQ(packet(skb), cat({bytes(8, 0), f}));
	// 22 takes the 8 zeros and the 14-byte Ethernet header, so the packet then starts at its IP
	// header.
	ASSERT_EQ(S(sk_skb_adjust_room(P(skb), (u64)(s64)-22, 0, 0, 0)), 0);
	EXPECT_EQ(packet(skb), bytes(f.begin() + 14, f.end()));
}

TEST_F(filter_skb, change_proto_ipv4_to_ipv6_and_back_restores_the_bytes)
{
	bytes f = ip4_frame(6, 10);
	struct sk_buff *skb = frame(f);
	skb_shinfo(skb)->gso_size = 500;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	// The hash is set so that the conversion can be seen to clear it.
	skb->hash = 7, skb->sw_hash = 1;
	u16 trans = skb->transport_header;

	ASSERT_EQ(S(bpf_skb_change_proto(P(skb), cpu_to_be16(ETHERTYPE_IPV6), 0, 0, 0)), 0);
	// IPv6's header is 20 bytes longer, and the gap opens behind the Ethernet header. The Ethernet
	// type in the frame stays IPv4: writing the headers is left to the program.
	EXPECT_EQ(packet(skb), cat({eth_v4, bytes(20, 0), bytes(f.begin() + 14, f.end())}));
	EXPECT_EQ(skb->protocol, cpu_to_be16(ETHERTYPE_IPV6));
	EXPECT_EQ(skb_network_offset(skb), 14);
	// The value counts from the buffer's head; the data start moved forward, the transport header
	// did not.
	EXPECT_EQ(skb->transport_header, trans) << "the transport header stays where it lies";
	EXPECT_EQ(skb_shinfo(skb)->gso_type, (unsigned)SKB_GSO_TCPV6);
	EXPECT_EQ(skb->hash, 0u);
	EXPECT_TRUE(pointers_fresh(skb));

	// The packet already is IPv6, and converting to the same protocol is refused.
	EXPECT_EQ(S(bpf_skb_change_proto(P(skb), cpu_to_be16(ETHERTYPE_IPV6), 0, 0, 0)), -ENOTSUPP);
	// The flags argument has to be 0.
	EXPECT_EQ(S(bpf_skb_change_proto(P(skb), cpu_to_be16(ETHERTYPE_IPV4), 1, 0, 0)), -EINVAL);
	ASSERT_EQ(S(bpf_skb_change_proto(P(skb), cpu_to_be16(ETHERTYPE_IPV4), 0, 0, 0)), 0);
	// The 20 bytes removed are the ones that were inserted, so not a byte of the old header is
	// lost.
	EXPECT_EQ(packet(skb), f);
	EXPECT_EQ(skb->protocol, cpu_to_be16(ETHERTYPE_IPV4));
	EXPECT_EQ(skb_shinfo(skb)->gso_type, (unsigned)SKB_GSO_TCPV4);

	struct sk_buff *arp = frame(cat({eth_arp, bytes(28, 1)}));
	EXPECT_EQ(S(bpf_skb_change_proto(P(arp), cpu_to_be16(ETHERTYPE_IPV6), 0, 0, 0)), -ENOTSUPP);
	struct sk_buff *stub = frame(eth_v4);
	// The frame is only 14 bytes long, so this length points past its end.
	stub->mac_len = 20;
	EXPECT_EQ(S(bpf_skb_change_proto(P(stub), cpu_to_be16(ETHERTYPE_IPV6), 0, 0, 0)), -ENOMEM)
		<< "a link-layer header longer than the packet";
	bytes short6 = cat({eth_v6, bytes(19, 0x60)});
	struct sk_buff *s6 = frame(short6);
	EXPECT_EQ(S(bpf_skb_change_proto(P(s6), cpu_to_be16(ETHERTYPE_IPV4), 0, 0, 0)), -ENOMEM)
		<< "fewer than 20 bytes after the link-layer header";
	// The failure must leave the packet untouched.
	EXPECT_EQ(packet(s6), short6);
}

TEST_F(filter_skb, change_proto_drops_a_route_but_not_a_metadata_one)
{
	for (u16 flags : {(u16)0, (u16)DST_METADATA}) {
		struct dst_entry dst = {};
		dst.flags = flags;
		struct sk_buff *skb = frame(ip4_frame(17, 8));
		skb_dst_set_noref(skb, &dst);
		ASSERT_EQ(S(bpf_skb_change_proto(P(skb), cpu_to_be16(ETHERTYPE_IPV6), 0, 0, 0)), 0);
		// A route found for the old protocol is useless after the change, while a metadata entry
		// is no route and stays.
		EXPECT_EQ(skb_dst(skb) == &dst, flags == DST_METADATA);
		// The entry ends with the loop body, so the packet must let go of it here.
		skb_dst_drop(skb);
	}
}

TEST_F(filter_skb, change_type_between_the_four_receive_classes)
{
	struct sk_buff *skb = frame(ip4_frame(17, 8));

	EXPECT_EQ(S(bpf_skb_change_type(P(skb), PKT_TYPE_OTHERHOST, 0, 0, 0)), 0);
	EXPECT_EQ(skb->pkt_type, PKT_TYPE_OTHERHOST);
	// 4 lies just past the last receive class.
	EXPECT_EQ(S(bpf_skb_change_type(P(skb), 4, 0, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_change_type(P(skb), PKT_TYPE_HOST, 0, 0, 0)), 0) << "from the last class too";
	// An outgoing packet is in none of the receive classes, so even a valid target is refused.
	skb->pkt_type = PKT_TYPE_OUTGOING;
	EXPECT_EQ(S(bpf_skb_change_type(P(skb), PKT_TYPE_HOST, 0, 0, 0)), -EINVAL);
	EXPECT_EQ(skb->pkt_type, PKT_TYPE_OUTGOING);
}

TEST_F(filter_skb, vlan_push_takes_an_unknown_protocol_as_8021q_and_pop_undoes_it)
{
	bytes f = ip4_frame(17, 8);
	struct sk_buff *skb = frame(f);

	EXPECT_EQ(S(bpf_skb_vlan_push(P(skb), cpu_to_be16(0x1234), 5, 0, 0)), 0);
	EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETHERTYPE_8021Q));
	// The first tag is kept in the packet's fields; the bytes do not change until a second one is
	// pushed.
	EXPECT_EQ(skb->vlan_tci, 5);
	// A second tag moves the first into the packet. At ingress the sum leaves out the link-layer
	// header in front of the data, before and after.
	skb->tc_at_ingress = 1;
	// frame() summed the whole frame, so the sum is replaced by one that starts after the Ethernet
	// header.
	skb->csum = sum_of(f.data() + 14, f.size() - 14);
	EXPECT_EQ(S(bpf_skb_vlan_push(P(skb), cpu_to_be16(ETHERTYPE_8021AD), 6, 0, 0)), 0);
	// The old tag goes behind the two MAC addresses, at byte 12, before the original Ethernet
	// type.
	EXPECT_EQ(packet(skb), cat({bytes(f.begin(), f.begin() + 12), be16(0x8100), be16(5), bytes(f.begin() + 12, f.end())}));
	EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETHERTYPE_8021AD));
	// 14 bytes plus the 4 of the tag now in the packet.
	EXPECT_EQ(skb->mac_len, 18);
	EXPECT_TRUE(sum_fresh_after_mac(skb));
	EXPECT_TRUE(pointers_fresh(skb));
	EXPECT_EQ(S(bpf_skb_vlan_pop(P(skb), 0, 0, 0, 0)), 0);
	// The second pop takes the tag that had been moved into the bytes; after it both the frame and
	// the tag fields are as they were at the start.
	EXPECT_EQ(S(bpf_skb_vlan_pop(P(skb), 0, 0, 0, 0)), 0);
	EXPECT_EQ(packet(skb), f);
	EXPECT_EQ(skb->vlan_all, 0u);
	EXPECT_TRUE(sum_fresh_after_mac(skb));
}

TEST_F(filter_skb, ecn_set_ce_marks_ect_packets_and_keeps_the_checksum)
{
	// 0 marks a packet whose sender does not support ECN: it is left alone and the result is 0.
	// The values 1 to 3 end as 3 and return 1, also when the packet already had 3.
	struct {
		bool v6;
		u8 ecn;
		u64 ret;
	} cases[] = {{false, 0, 0}, {false, 1, 1}, {false, 2, 1}, {false, 3, 1}, {true, 0, 0}, {true, 2, 1}, {true, 3, 1}};
	for (const auto &c : cases) {
		bytes f = c.v6 ? ip6_frame(17, 8, c.ecn) : ip4_frame(17, 8, c.ecn);
		struct sk_buff *skb = frame(f);
		EXPECT_EQ(bpf_skb_ecn_set_ce(P(skb), 0, 0, 0, 0), c.ret) << c.v6 << " " << (int)c.ecn;
		bytes p = packet(skb);
		// In IPv6 the class spans bytes 14 and 15 of the frame, and ECN is its lowest two bits; in
		// IPv4 it is the low end of the second header byte.
		u8 got = c.v6 ? (u8)((p[14] << 4 | p[15] >> 4) & 3) : (u8)(p[15] & 3);
		EXPECT_EQ(got, c.ecn ? 3 : 0) << c.v6 << " " << (int)c.ecn;
		if (!c.v6)
			EXPECT_TRUE(ip4_ok(&p[14]));
		// Changing the mark must update the complete sum too, in IPv6 without a header checksum to
		// balance it.
		EXPECT_TRUE(sum_fresh(skb));
	}
}

TEST_F(filter_skb, ecn_set_ce_looks_through_at_most_seven_vlan_headers)
{
	for (int tags : {1, 6, 7, 8}) {
		bytes f = ip4_frame(17, 8, 1), tagged(f.begin(), f.begin() + 12);
		for (int i = 0; i < tags; i++)
			tagged = cat({tagged, be16(0x8100), be16((u16)i)});
		tagged = cat({tagged, bytes(f.begin() + 12, f.end())});
		struct sk_buff *skb = frame(tagged);
		// frame() took the protocol from bytes 12 and 13 and placed the network header at 14; both
		// are set again to describe a tagged frame.
		skb->protocol = cpu_to_be16(ETHERTYPE_8021Q);
		skb_set_network_header(skb, 14 + 4 * tags);
		// The encapsulated protocol of the last tag sits at 12 + 4 * tags: found within seven reads.
		bool found = tags <= 6;
		// Seven reads cover the positions 12, 16 and so on up to 36. Six tags put the IP type at
		// 36, seven at 40, out of reach.
		EXPECT_EQ(bpf_skb_ecn_set_ce(P(skb), 0, 0, 0, 0), found ? 1u : 0u) << tags;
		EXPECT_EQ(skb_network_header(skb)[1] & 3, found ? 3 : 1) << tags;
	}
	// At ingress the data may start at the IP header itself.
	struct sk_buff *skb = frame(ip4_frame(17, 8, 1));
	// The protocol is IPv4 and untagged, so the mark can be set although the Ethernet header is no
	// longer part of the data.
	skb_pull(skb, 14);
	EXPECT_EQ(bpf_skb_ecn_set_ce(P(skb), 0, 0, 0, 0), 1u);
	skb = frame(ip4_frame(17, 8, 1));
	skb->protocol = cpu_to_be16(ETHERTYPE_8021Q);
	skb->mac_len = 3;
	EXPECT_EQ(bpf_skb_ecn_set_ce(P(skb), 0, 0, 0, 0), 0u) << "a MAC length of 1 to 3 holds no tag";
}

TEST_F(filter_skb, hash_helpers_set_clear_and_recompute)
{
	struct sk_buff *skb = frame(ip4_frame(17, 8));

	EXPECT_EQ(bpf_set_hash(P(skb), 0xabcd, 0, 0, 0), 0u);
	// The set value counts as a software and a transport-level hash, so a recalculation takes it
	// as valid.
	EXPECT_TRUE(skb->sw_hash && skb->l4_hash);
	EXPECT_EQ(bpf_get_hash_recalc(P(skb), 0, 0, 0, 0), 0xabcdu) << "a set hash is kept";
	for (int l4 : {0, 1}) {
		skb->l4_hash = l4;
		skb->sw_hash = !l4;
		EXPECT_EQ(bpf_get_hash_recalc(P(skb), 0, 0, 0, 0), 0xabcdu) << "either flag keeps it";
	}
	EXPECT_EQ(bpf_set_hash_invalid(P(skb), 0, 0, 0, 0), 0u);
	EXPECT_EQ(skb->hash, 0u);
	EXPECT_FALSE(skb->sw_hash || skb->l4_hash);
	u32 h = (u32)bpf_get_hash_recalc(P(skb), 0, 0, 0, 0);
	// Cleared and computed again: the same packet has to give the same hash, and a clear that did
	// nothing was ruled out above.
	bpf_set_hash_invalid(P(skb), 0, 0, 0, 0);
	EXPECT_EQ((u32)bpf_get_hash_recalc(P(skb), 0, 0, 0, 0), h);
	EXPECT_NE(h, 0u);
	EXPECT_EQ(h, skb->hash);
}

TEST_F(filter_skb, route_realm_is_the_route_class)
{
	struct sk_buff *skb = frame(ip4_frame(17, 8));
	struct dst_entry dst = {};
	dst.class_id = 0x10002;

	// A packet without a route has realm 0.
	EXPECT_EQ(bpf_get_route_realm(P(skb), 0, 0, 0, 0), 0u);
	skb_dst_set_noref(skb, &dst);
	EXPECT_EQ(bpf_get_route_realm(P(skb), 0, 0, 0, 0), 0x10002u);
	skb_dst_drop(skb);
}

TEST_F(filter_skb, the_helpers_that_move_packet_data_are_listed)
{
	// A program's packet pointers must be checked again after one of these calls. An id missing
	// from the list would let a program go on with stale pointers.
	const int moving[] = {9, 10, 11, 12, 13, 18, 19, 31, 38, 39, 43, 44, 50, 54, 63, 65, 73, 74, 75, 76, 90, 91, 143};
	// Ids are compared both ways, so a wrongly listed one fails as well as a missing one.
	for (int id = 0; id < 212; id++) {
		bool listed = std::find(std::begin(moving), std::end(moving), id) != std::end(moving);
		EXPECT_EQ(bpf_helper_changes_pkt_data(id), listed) << id;
	}
}

/* ---- The packet's socket, timestamps, IPsec state, events ---- */

namespace {

// A three-level hierarchy: root, a child and a grandchild, each with its kernfs id.
struct cg_tree {
	struct kernfs_node kn[3] = {};
	struct cgroup cg[3] = {};
	struct cgroup *anc[3];
	// The groups get the same root value and so belong to one hierarchy. It is the address of
	// kn[0] under another type, not a hierarchy object; its fields must not be relied on.
	struct cgroup_hierarchy *root = (struct cgroup_hierarchy *)&kn[0];
	cg_tree()
	{
		for (int i = 0; i < 3; i++) {
			anc[i] = &cg[i];
			kn[i].id = 100 + (u64)i;
			cg[i].kn = &kn[i];
			cg[i].level = i;
			cg[i].root = root;
			// One array serves the three groups, so the root's entries 1 and 2 are filled as well.
			// Code has to stop at a group's own level instead of looking for a null entry.
			cg[i].ancestors = anc;
		}
	}
};

// A cgroup-array map of n slots as the helper reads it.
struct cg_array {
	// a points into this buffer, so a copied cg_array would still refer to the original's memory.
	std::vector<u8> mem;
	struct bpf_array *a;
	explicit cg_array(u32 n) : mem(sizeof(struct bpf_array) + n * sizeof(void *) + 64)
	{
		// Rounds up to the next multiple of 64; the 64 extra bytes in the allocation make room for
		// that.
		uintptr_t p = ((uintptr_t)mem.data() + 63) & ~(uintptr_t)63;
		a = (struct bpf_array *)p;
		// Zeroed slots are the empty ones that the tests expect to be reported.
		memset(a, 0, sizeof(*a) + n * sizeof(void *));
		a->map.max_entries = n;
	}
};

} // namespace

TEST_F(filter_skb, under_cgroup_needs_a_full_socket_a_slot_and_a_cgroup)
{
	static cg_tree t;
	cg_array arr(2);
	static struct sock sk = {};
	struct sk_buff *skb = frame(ip4_frame(6, 8));
	// The socket starts in the grandchild and slot 1 holds the child, so a successful test has to
	// walk up one level.
	sk.sk_cgrp_data.cgroup.cgroup = &t.cg[2];
	arr.a->ptrs[1] = &t.cg[1];
	skb->sk = &sk;

	// A time-wait socket is a smaller object without a cgroup, so it is treated as if there were
	// no socket.
	sk.skc_state = SK_ST_TIME_WAIT;
	EXPECT_EQ(S(bpf_skb_under_cgroup(P(skb), P(&arr.a->map), 1, 0, 0)), -ENOENT);
	skb->sk = nullptr;
	EXPECT_EQ(S(bpf_skb_under_cgroup(P(skb), P(&arr.a->map), 1, 0, 0)), -ENOENT);
	skb->sk = &sk;
	sk.skc_state = SK_ST_ESTABLISHED;
	EXPECT_EQ(S(bpf_skb_under_cgroup(P(skb), P(&arr.a->map), 2, 0, 0)), -E2BIG) << "index = size";
	EXPECT_EQ(S(bpf_skb_under_cgroup(P(skb), P(&arr.a->map), 0, 0, 0)), -EAGAIN) << "empty slot";
	EXPECT_EQ(bpf_skb_under_cgroup(P(skb), P(&arr.a->map), 1, 0, 0), 1u);
	sk.sk_cgrp_data.cgroup.cgroup = &t.cg[0];
	EXPECT_EQ(bpf_skb_under_cgroup(P(skb), P(&arr.a->map), 1, 0, 0), 0u) << "the root is above, not below";

	// A request socket answers for its listener.
	static struct request_sock req = {};
	req.__req_common.skc_state = SK_ST_NEW_SYN_RECV;
	req.rsk_listener = &sk;
	// The listener sits in the very group of the slot: a group counts as being under itself.
	sk.sk_cgrp_data.cgroup.cgroup = &t.cg[1];
	skb->sk = (struct sock *)&req;
	EXPECT_EQ(bpf_skb_under_cgroup(P(skb), P(&arr.a->map), 1, 0, 0), 1u);
	// Detached before TearDown frees the packet, since the socket is static and not the packet's
	// to release.
	skb->sk = nullptr;
}

TEST_F(filter_skb, cgroup_ids_and_class_ids_come_from_the_full_socket)
{
	static cg_tree t;
	static struct sock sk = {};
	struct sk_buff *skb = frame(ip4_frame(6, 8));
	sk.skc_state = SK_ST_ESTABLISHED;
	sk.sk_cgrp_data.cgroup.cgroup = &t.cg[1];
	sk.sk_cgrp_data.classid = 0x100001;

	EXPECT_EQ(bpf_skb_cgroup_id(P(skb), 0, 0, 0, 0), 0u) << "no socket";
	EXPECT_EQ(bpf_skb_cgroup_classid(P(skb), 0, 0, 0, 0), 0u);
	skb->sk = &sk;
	EXPECT_EQ(bpf_skb_cgroup_id(P(skb), 0, 0, 0, 0), 101u);
	EXPECT_EQ(bpf_skb_cgroup_classid(P(skb), 0, 0, 0, 0), 0x100001u);
	// The socket's group is at level 1. Level 2 gives 0 although the shared ancestors array has an
	// entry there, and a negative level gives 0 too.
	struct {
		s64 level;
		u64 id;
	} levels[] = {{0, 100}, {1, 101}, {2, 0}, {-1, 0}};
	for (const auto &l : levels)
		EXPECT_EQ(bpf_skb_ancestor_cgroup_id(P(skb), (u64)l.level, 0, 0, 0), l.id) << l.level;
	t.cg[0].kn = nullptr;
	EXPECT_EQ(bpf_skb_ancestor_cgroup_id(P(skb), 0, 0, 0, 0), 0u) << "a group without its file-system node";
	// Put back, because the tree is static and the calls below use it again.
	t.cg[0].kn = &t.kn[0];
	sk.skc_state = SK_ST_TIME_WAIT;
	EXPECT_EQ(bpf_skb_cgroup_id(P(skb), 0, 0, 0, 0), 0u);
	EXPECT_EQ(bpf_skb_ancestor_cgroup_id(P(skb), 0, 0, 0, 0), 0u);
	EXPECT_EQ(bpf_skb_cgroup_classid(P(skb), 0, 0, 0, 0), 0u);
	// Outside softirq service the packet variant answers for the current task, as the plain one does;
	// while a softirq is served, for the packet's full socket.
	EXPECT_EQ(bpf_skb_get_cgroup_classid(P(skb), 0, 0, 0, 0), bpf_get_cgroup_classid_curr(0, 0, 0, 0, 0));
	// The current task's class must differ from the socket's, or the two branches could not be
	// told apart.
	ASSERT_NE(bpf_get_cgroup_classid_curr(0, 0, 0, 0, 0), 0x100001u);
	// Makes the code believe that a softirq is being served. The matching subtraction is needed,
	// or the tests that follow would run in that state.
	preempt_count_add(SOFTIRQ_OFFSET);
	EXPECT_EQ(bpf_skb_get_cgroup_classid(P(skb), 0, 0, 0, 0), 0u) << "a time-wait socket is no full socket";
	sk.skc_state = SK_ST_ESTABLISHED;
	EXPECT_EQ(bpf_skb_get_cgroup_classid(P(skb), 0, 0, 0, 0), 0x100001u);
	preempt_count_sub(SOFTIRQ_OFFSET);
	// The static socket must not be attached when the packet is freed.
	skb->sk = nullptr;
}

TEST_F(filter_skb, set_tstamp_for_ip_packets_only)
{
	struct sk_buff *skb = frame(ip6_frame(17, 8));
	struct sk_buff *arp = frame(cat({eth_arp, bytes(28, 1)}));

	EXPECT_EQ(S(bpf_skb_set_tstamp(P(arp), 5, BPF_SKB_TSTAMP_DELIVERY_MONO, 0, 0)), -EOPNOTSUPP);
	// A delivery time of 0 is refused: 0 is the value for no timestamp.
	EXPECT_EQ(S(bpf_skb_set_tstamp(P(skb), 0, BPF_SKB_TSTAMP_DELIVERY_MONO, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_set_tstamp(P(skb), 5, BPF_SKB_TSTAMP_DELIVERY_MONO, 0, 0)), 0);
	EXPECT_EQ(skb->tstamp, 5);
	EXPECT_TRUE(skb->mono_delivery_time);
	// The unspecified type only clears, so it takes no time other than 0.
	EXPECT_EQ(S(bpf_skb_set_tstamp(P(skb), 5, BPF_SKB_TSTAMP_UNSPEC, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_set_tstamp(P(skb), 5, 2, 0, 0)), -EINVAL);
	// The low half is 1; the type is compared in full width and refused.
	EXPECT_EQ(S(bpf_skb_set_tstamp(P(skb), 5, 1ULL << 32 | 1, 0, 0)), -EINVAL);
	// The three refused calls have left the earlier time in place.
	EXPECT_EQ(skb->tstamp, 5);
	EXPECT_EQ(S(bpf_skb_set_tstamp(P(skb), 0, BPF_SKB_TSTAMP_UNSPEC, 0, 0)), 0);
	EXPECT_EQ(skb->tstamp, 0);
	EXPECT_FALSE(skb->mono_delivery_time);
}

TEST_F(filter_skb, xfrm_state_fills_the_record_or_clears_the_buffer)
{
	struct sk_buff *skb = frame(ip4_frame(17, 8));
	u8 buf[32];

	memset(buf, 0xaa, sizeof(buf));
	EXPECT_EQ(S(bpf_skb_get_xfrm_state(P(skb), 0, P(buf), 28, 0)), -EINVAL) << "no security path";
	EXPECT_EQ(bytes(buf, buf + 28), bytes(28, 0));

	static struct xfrm_state x = {};
	x.props.reqid = 7;
	x.id.spi = cpu_to_be32(0x1001);
	x.props.family = AF_INET;
	x.props.saddr.a4 = cpu_to_be32(0x0a000009);
	auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
	// sp is written to next, so a failed allocation has to end the test here.
	ASSERT_NE(sp, nullptr);
	memset(sp, 0, sizeof(*sp));
	// One state on the path, so index 0 is valid and index 1, tried below, is not.
	sp->len = 1;
	sp->xvec[0] = &x;

	memset(buf, 0xaa, sizeof(buf));
	// The size must be that of the whole record, 28 bytes; 24 is refused even though a state is
	// there.
	EXPECT_EQ(S(bpf_skb_get_xfrm_state(P(skb), 0, P(buf), 24, 0)), -EINVAL);
	EXPECT_EQ(bytes(buf, buf + 24), bytes(24, 0));
	EXPECT_EQ(buf[24], 0xaa) << "only size bytes are cleared";
	EXPECT_EQ(S(bpf_skb_get_xfrm_state(P(skb), 1, P(buf), 28, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_get_xfrm_state(P(skb), 0, P(buf), 28, 1)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_get_xfrm_state(P(skb), 0, P(buf), 28, 0)), 0);
	struct bpf_xfrm_state st;
	memcpy(&st, buf, sizeof(st));
	EXPECT_EQ(st.reqid, 7u);
	EXPECT_EQ(st.spi, cpu_to_be32(0x1001));
	EXPECT_EQ(st.family, AF_INET);
	EXPECT_EQ(st.ext, 0);
	EXPECT_EQ(st.remote_ipv4, cpu_to_be32(0x0a000009));
	// The remote address has room for an IPv6 address in bytes 12 to 27. IPv4 uses the first 4,
	// and the rest must not keep the old pattern.
	EXPECT_EQ(bytes(buf + 16, buf + 28), bytes(12, 0));
	// The path is emptied so that freeing the packet finds no reference to the static state.
	sp->len = 0;
}

TEST_F(filter_skb, flow_dissector_loads_need_a_packet_and_a_small_offset)
{
	bytes f = ip4_frame(17, 8);
	struct sk_buff *skb = frame(f, 20);
	struct bpf_flow_dissector ctx = {};
	u8 buf[8];

	memset(buf, 0xaa, sizeof(buf));
	// The context has no packet yet; the bytes asked for are cleared, as in the other load
	// helpers.
	EXPECT_EQ(S(bpf_flow_dissector_load_bytes(P(&ctx), 0, P(buf), 4, 0)), -EFAULT) << "a bare header buffer";
	EXPECT_EQ(bytes(buf, buf + 4), bytes(4, 0));
	ctx.skb = skb;
	// 20 bytes are linear, so bytes 18 to 21 take two from each part.
	EXPECT_EQ(S(bpf_flow_dissector_load_bytes(P(&ctx), 18, P(buf), 4, 0)), 0) << "across into the fragment";
	EXPECT_EQ(bytes(buf, buf + 4), bytes(&f[18], &f[22]));
	memset(buf, 0xaa, sizeof(buf));
	EXPECT_EQ(S(bpf_flow_dissector_load_bytes(P(&ctx), 0x10000, P(buf), 4, 0)), -EFAULT);
	EXPECT_EQ(bytes(buf, buf + 4), bytes(4, 0));
	// The frame is 50 bytes long: 47 + 4 is one too many.
	EXPECT_EQ(S(bpf_flow_dissector_load_bytes(P(&ctx), (u32)f.size() - 3, P(buf), 4, 0)), -EFAULT);

	// 0xffff is the last offset taken, from a packet long enough to hold it.
	skb_test_layout l;
	l.linear = 64;
	// 64 + 16 * 4096 is 65600 bytes, enough to hold offset 0xffff.
	l.frags = std::vector<unsigned int>(16, 4096);
	struct sk_buff *big = skb_test_build(l, 3);
	owned.push_back(big);
	ctx.skb = big;
	EXPECT_EQ(S(bpf_flow_dissector_load_bytes(P(&ctx), 0xffff, P(buf), 1, 0)), 0);
	// The builder fills byte i with the seed plus i, cut to 8 bits: 3 + 0xffff gives 2.
	EXPECT_EQ(buf[0], (u8)(3 + 0xffff));
}

TEST_F(filter_skb, event_output_bounds_the_packet_bytes_then_reaches_the_absent_perf_events)
{
	struct sk_buff *skb = frame(ip4_frame(17, 8));
	u8 meta[4] = {};
	u64 len = skb->len;

	// The number of packet bytes to attach sits in the flags from bit 32 on; one more than the
	// packet has is refused.
	EXPECT_EQ(S(bpf_skb_event_output(P(skb), 0, (len + 1) << 32, P(meta), 4)), -EFAULT);
	// The count is 20 bits wide. This value sets the bit above it, which is an invalid flag and
	// not a large count.
	EXPECT_EQ(S(bpf_skb_event_output(P(skb), 0, 0x100000ULL << 32, P(meta), 4)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_event_output(P(skb), 0, 0xfffffULL << 32, P(meta), 4)), -EFAULT) << "a count, but too many";
	// The full length passes the checks, so the error comes from the output step behind them.
	EXPECT_EQ(S(bpf_skb_event_output(P(skb), 0, len << 32, P(meta), 4)), -ENOTSUPP);
	EXPECT_EQ(S(bpf_lwt_xmit_push_encap(P(skb), 2, P(meta), 4, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_lwt_xmit_push_encap(P(skb), 0, P(meta), 4, 0)), -EINVAL);
}

TEST_F(filter_skb, a_dynamic_pointer_covers_the_whole_packet)
{
	struct sk_buff *skb = frame(ip4_frame(17, 20), 24);
	struct bpf_dynptr_kern d = {};

	// Flags are refused, and the pointer is cleared so that a program cannot use what it held
	// before.
	EXPECT_EQ(bpf_dynptr_from_skb(skb, 1, &d), -EINVAL);
	EXPECT_EQ(d.data, nullptr);
	EXPECT_EQ(__bpf_dynptr_size(&d), 0u);
	EXPECT_EQ(bpf_dynptr_from_skb(skb, 0, &d), 0);
	EXPECT_EQ(d.data, skb);
	EXPECT_EQ(d.offset, 0u);
	// The size is the whole packet's, not that of its 24 linear bytes.
	EXPECT_EQ(__bpf_dynptr_size(&d), skb->len);
	EXPECT_EQ(d.size >> DYNPTR_TYPE_SHIFT & DYNPTR_TYPE_MASK, (u32)BPF_DYNPTR_TYPE_SKB);

	// Reads and writes through it behave as the byte helpers do, store flags included.
	u8 buf[4], w[3] = {1, 2, 3};
	EXPECT_EQ(bpf_dynptr_read(P(buf), 4, P(&d), 22, 0), 0u) << "across into the fragment";
	bytes p = packet(skb);
	EXPECT_EQ(bytes(buf, buf + 4), bytes(p.begin() + 22, p.begin() + 26));
	// An odd offset inside the fragment: the bytes are made writable first, and the sum update has
	// to allow for the odd position.
	EXPECT_EQ(bpf_dynptr_write(P(&d), 31, P(w), 3, BPF_F_RECOMPUTE_CSUM), 0u);
	EXPECT_TRUE(sum_fresh(skb));
	EXPECT_EQ(S(bpf_dynptr_write(P(&d), 31, P(w), 3, 4)), -EINVAL);
}

TEST_F(filter_skb, skb_copy_reads_any_part_or_reports_the_length)
{
	bytes f = ip4_frame(17, 20);
	struct sk_buff *skb = frame(f, 24);
	u8 buf[16];

	EXPECT_EQ(bpf_skb_copy(buf, skb, 20, 8), 0ul);
	EXPECT_EQ(bytes(buf, buf + 8), bytes(&f[20], &f[28]));
	// The result is the number of bytes not copied. Two of the four exist, but the copy fails as a
	// whole and reports 4.
	EXPECT_EQ(bpf_skb_copy(buf, skb, f.size() - 2, 4), 4ul);
}
