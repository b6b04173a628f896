// The header-chain walkers: skipping to the upper layer, finding a given
// header through fragments and spent routing headers, finding an option.
#include "ktest.h"
#include "support/kboot.h"
#include <net/ipv6.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <uapi/errno.h>

namespace {

// Fixture that builds raw IPv6 packets for the walkers and keeps each one in skbs until TearDown
// frees it, so a test must not free what packet() returns.
struct walk_env : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_skb_boot();
	}
	std::vector<struct sk_buff *> skbs;
	void TearDown() override
	{
		for (struct sk_buff *s : skbs)
			kfree_skb(s);
	}
	/* A packet: the fixed header naming first, then the header bytes given. */
	struct sk_buff *packet(u8 first, const std::vector<u8> &chain)
	{
		// The 64 bytes are headroom. Once they are reserved, skb->data is the fixed header, so the
		// chain begins at offset 40, the base for the offsets expected in the tables.
		struct sk_buff *skb = alloc_skb(64 + 40 + chain.size(), GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = (u8 *)skb_put(skb, 40 + chain.size());
		memset(p, 0, 40);
		p[0] = 0x60;
		// Payload length in network byte order; it covers the chain but not the 40-byte fixed
		// header.
		p[4] = (u8)(chain.size() >> 8);
		p[5] = (u8)chain.size();
		p[6] = first;
		p[7] = 64;
		memcpy(p + 40, chain.data(), chain.size());
		skb_reset_network_header(skb);
		skbs.push_back(skb);
		return skb;
	}
};

/* Extension headers as bytes: next header, length byte, then filler to the size. */
std::vector<u8> ext(u8 next, u8 len8)
{
	// The length byte counts 8-byte units after the first, so ext(6, 1) is 16 bytes and ext(60, 4)
	// is 40.
	std::vector<u8> h((len8 + 1u) * 8u, 0);
	h[0] = next;
	h[1] = len8;
	return h;
}
std::vector<u8> frag(u8 next, u16 offset_units, bool more)
{
	// The offset sits above three low bits, the lowest being "more fragments": 5 units without
	// more give 40, offset 0 with more gives 1.
	u16 field = (u16)(offset_units << 3 | (more ? 1 : 0));
	return {next, 0, (u8)(field >> 8), (u8)field, 0, 0, 0, 9};
}
std::vector<u8> rthdr(u8 next, u8 segs_left)
{
	// Length byte 2 makes 24 bytes, room for the 8-byte start and one address.
	std::vector<u8> h = ext(next, 2);
	h[2] = 0;
	h[3] = segs_left;
	return h;
}
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
const std::vector<u8> tcp(20, 0);

TEST_F(walk_env, ext_hdr_set)
{
	for (int n = 0; n < 256; n++) {
		bool want = n == 0 || n == 43 || n == 44 || n == 51 || n == 59 || n == 60;
		EXPECT_EQ(ipv6_ext_hdr(n), want) << n;
	}
}

TEST_F(walk_env, skip_exthdr_table)
{
	// Length byte 1 means (1 + 2) * 4 = 12 bytes here, so the upper layer is at 52; 8-byte units
	// would give 56.
	std::vector<u8> auth = {17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	struct row {
		const char *what;
		u8 first;
		std::vector<u8> chain;
		int off;
		u8 nexthdr;
		u16 frag_field;
	} rows[] = {
		{"no extension", 6, tcp, 40, 6, 0},
		{"hop, dest, tcp", 0, cat({ext(60, 0), ext(6, 1), tcp}), 64, 6, 0},
		{"auth counts 4-byte units", 51, cat({auth, tcp}), 52, 17, 0},
		{"first fragment is stepped over", 44, cat({frag(6, 0, true), tcp}), 48, 6, 1},
		{"later fragment stops at it", 0, cat({ext(44, 0), frag(6, 5, false), tcp}), 48, 44, 40},
		{"no next header", 0, cat({ext(59, 0)}), -1, 0, 0},
		{"truncated header", 0, {}, -1, 0, 0},
		{"chain runs off the end", 0, cat({ext(60, 4)}), -1, 0, 0},
	};
	for (const row &r : rows) {
		struct sk_buff *skb = packet(r.first, r.chain);
		u8 nh = r.first;
		// A non-zero start value shows that the walker itself writes 0 when no fragment header is
		// met.
		__be16 fo = htons(0xffff);
		int off = ipv6_skip_exthdr(skb, 40, &nh, &fo);
		EXPECT_EQ(off, r.off) << r.what;
		// On failure only the return value is checked; nh and fo are left unspecified.
		if (r.off >= 0) {
			EXPECT_EQ(nh, r.nexthdr) << r.what;
			EXPECT_EQ(ntohs(fo), r.frag_field) << r.what;
		}
	}
}

TEST_F(walk_env, find_hdr_table)
{
	struct row {
		const char *what;
		u8 first;
		std::vector<u8> chain;
		int target;
		int flags_in;
		int result;
		unsigned int off; /* expected *offset afterwards */
		// Byte offset without the flag bits: 3 units give 24, and a first fragment with more set
		// gives 0, where ipv6_skip_exthdr reports the raw field.
		u16 fragoff;
		// Input flags stay set, and IP6_FH_F_FRAG is added once a fragment header has been met,
		// even if the search then fails.
		int flags_out;
	} rows[] = {
		{"upper layer", 0, cat({ext(6, 0), tcp}), -1, 0, 6, 48, 0, 0},
		{"first fragment of tcp", 44, cat({frag(6, 0, true), tcp}), -1, 0, 6, 48, 0, IP6_FH_F_FRAG},
		{"later fragment of tcp: offset untouched", 44, cat({frag(6, 3, false), tcp}), -1, 0, 6, 0, 24,
		 IP6_FH_F_FRAG},
		{"later fragment followed by an extension", 44, cat({frag(60, 3, false), ext(6, 0)}), -1, 0, -ENOENT, 0,
		 0, IP6_FH_F_FRAG},
		{"later fragment, fragment header targeted", 44, cat({frag(60, 3, false), ext(6, 0)}), 44, 0, 44, 40, 24,
		 IP6_FH_F_FRAG},
		{"routing header found", 43, cat({rthdr(6, 0), tcp}), 43, 0, 43, 40, 0, 0},
		{"spent routing header skipped", 43, cat({rthdr(6, 0), tcp}), 43, IP6_FH_F_SKIP_RH, -ENOENT, 0, 0,
		 IP6_FH_F_SKIP_RH},
		{"live routing header with skip flag", 43, cat({rthdr(6, 1), tcp}), 43, IP6_FH_F_SKIP_RH, 43, 40, 0,
		 IP6_FH_F_SKIP_RH},
		{"second of two routing headers", 43, cat({rthdr(43, 0), rthdr(6, 2), tcp}), 43, IP6_FH_F_SKIP_RH, 43,
		 64, 0, IP6_FH_F_SKIP_RH},
		{"stop at auth", 51, cat({{6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, tcp}), -1, IP6_FH_F_AUTH, 51, 40, 0,
		 IP6_FH_F_AUTH},
		{"target absent", 0, cat({ext(17, 0), tcp}), 60, 0, -ENOENT, 0, 0, 0},
		{"no next header ends the search", 0, cat({ext(59, 0)}), 60, 0, -ENOENT, 0, 0, 0},
		{"no next header as upper layer", 0, cat({ext(59, 0)}), -1, 0, 59, 48, 0, 0},
		{"truncated", 0, {1}, -1, 0, -EBADMSG, 0, 0, 0},
		{"two bytes of a routing header suffice to pass it", 0, cat({ext(43, 0), {17, 0}}), -1, 0, 17, 56, 0, 0},
		{"its segments left is read only to skip it", 0, cat({ext(43, 0), {17, 0}}), 43, IP6_FH_F_SKIP_RH,
		 -EBADMSG, 0, 0, IP6_FH_F_SKIP_RH},
	};
	for (const row &r : rows) {
		struct sk_buff *skb = packet(r.first, r.chain);
		// Zero starts at the outer fixed header. Rows that fail, or end in a later fragment
		// without targeting its header, expect it still to be zero.
		unsigned int off = 0;
		unsigned short fo = 0xffff;
		int flags = r.flags_in;
		int got = ipv6_find_hdr(skb, &off, r.target, &fo, &flags);
		EXPECT_EQ(got, r.result) << r.what;
		EXPECT_EQ(off, r.off) << r.what;
		// The fragment offset is compared only on success, while offset and flags are compared for
		// failures too.
		if (r.result >= 0) {
			EXPECT_EQ(fo, r.fragoff) << r.what;
		}
		EXPECT_EQ(flags, r.flags_out) << r.what;
	}
}

TEST_F(walk_env, find_hdr_inner_header)
{
	// An inner IPv6 header after an outer one carrying IPv6 in IPv6.
	std::vector<u8> inner(40, 0);
	inner[0] = 0x60;
	inner[6] = 60;
	struct sk_buff *skb = packet(41, cat({inner, ext(17, 0), std::vector<u8>(8, 0)}));
	// A non-zero offset names the IPv6 header to start from. The inner header covers 40 to 79, its
	// options 80 to 87, so the upper layer is at 88.
	unsigned int off = 40;
	EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), 17);
	EXPECT_EQ(off, 88u);

	inner[0] = 0x40; // not version 6
	skb = packet(41, cat({inner, ext(17, 0)}));
	off = 40;
	EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), -EBADMSG);
	off = 200; // beyond the packet
	EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), -EBADMSG);
}

TEST_F(walk_env, find_tlv_table)
{
	// Destination options, 16 bytes: Pad1, option 0xc2 length 4, PadN of 2, option 0x05 length 0, Pad1 run.
	std::vector<u8> opts = {17, 1, 0, 0xc2, 4, 1, 2, 3, 4, 1, 0, 0x05, 0, 0, 0, 0};
	struct sk_buff *skb = packet(60, cat({opts, std::vector<u8>(8, 0)}));
	// Results are offsets from skb->data, not from the option header. Pad1 is a single byte
	// without a length, so 0xc2 is at 43; its 2 + 4 bytes put PadN at 49 and option 5 at 51.
	struct row {
		int type, want;
	} rows[] = {{0, 42}, {0xc2, 43}, {1, 49}, {5, 51}, {0x07, -1}};
	for (const row &r : rows)
		EXPECT_EQ(ipv6_find_tlv(skb, 40, r.type), r.want) << r.type;

	// An option running past the header ends the walk before a later match.
	std::vector<u8> bad = {17, 0, 0x07, 9, 0x05, 0, 0, 0};
	skb = packet(60, cat({bad, std::vector<u8>(8, 0)}));
	// Option 7 would end at 42 + 2 + 9 = 53, past the header's end at 48, so the 5 at offset 44
	// must not be found.
	EXPECT_EQ(ipv6_find_tlv(skb, 40, 5), -1);
	EXPECT_EQ(ipv6_find_tlv(skb, 40, 7), 42); // matched before its length is looked at

	// The header itself beyond the data.
	std::vector<u8> longhdr = {17, 3, 0, 0, 0, 0, 0, 0};
	skb = packet(60, longhdr);
	// Length byte 3 claims 32 bytes where only 8 exist, so even the Pad1 present at 42 is not
	// reported.
	EXPECT_EQ(ipv6_find_tlv(skb, 40, 0), -1);
	// From 47 only one byte remains, so the header's length byte is already out of reach.
	EXPECT_EQ(ipv6_find_tlv(skb, 47, 0), -1);
}

} // namespace
