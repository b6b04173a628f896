// RPL source-route compression: the prefix each address shares with the
// destination is dropped, at most 15 bytes, and expansion restores it.
#include "ktest.h"
#include <net/rpl.h>
#include <zelvo/inet.h>
#include <zelvo/string.h>

namespace {

struct in6_addr a6(const char *s)
{
	struct in6_addr a = {};
	EXPECT_EQ(in6_pton(s, -1, a.s6_addr, -1, nullptr), 1) << s;
	return a;
}

// An expanded header (CmprI = CmprE = 0) listing addrs, in a zeroed buffer.
std::vector<u8> expanded(const std::vector<const char *> &addrs, u8 segs_left = 1)
{
	std::vector<u8> buf(8 + 16 * addrs.size(), 0);
	auto *h = (struct ipv6_rpl_sr_hdr *)buf.data();
	h->nexthdr = 17;
	h->hdrlen = (u8)(2 * addrs.size());
	h->type = 3;
	h->segments_left = segs_left;
	for (size_t i = 0; i < addrs.size(); i++) {
		struct in6_addr a = a6(addrs[i]);
		memcpy(h->addrs + 16 * i, &a, 16);
	}
	return buf;
}

TEST(rpl, compression_table)
{
	struct row {
		const char *what;
		const char *daddr;
		std::vector<const char *> addrs;
		u8 cmpri, cmpre, hdrlen, pad;
		unsigned int addr_bytes;
	} rows[] = {
		{"one shared /120", "2001:db8::1", {"2001:db8::2", "2001:db8::3"}, 15, 15, 1, 6, 2},
		{"identical addresses keep one byte", "2001:db8::1", {"2001:db8::1", "2001:db8::1"}, 15, 15, 1, 6, 2},
		{"n = 0: only CmprE depends on the data", "2001:db8::1", {"2001:db9::5"}, 15, 3, 2, 3, 13},
		{"differs in byte 0", "2001:db8::1", {"3001:db8::2", "2001:db8::1:3"}, 0, 13, 3, 5, 19},
		{"whole addresses", "fe80::1", {"2001:db8::2", "3001:db8::3", "4001::4"}, 0, 0, 6, 0, 48},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<u8> in = expanded(r.addrs);
		struct in6_addr d = a6(r.daddr);
		unsigned char n = (unsigned char)(r.addrs.size() - 1);
		std::vector<u8> out(in.size() + 8, 0);
		auto *c = (struct ipv6_rpl_sr_hdr *)out.data();
		rpl_srh_compress(c, (const struct ipv6_rpl_sr_hdr *)in.data(), &d, n);
		EXPECT_EQ(rpl_cmpri(c), r.cmpri);
		EXPECT_EQ(rpl_cmpre(c), r.cmpre);
		EXPECT_EQ(c->hdrlen, r.hdrlen);
		EXPECT_EQ(rpl_pad(c), r.pad);
		EXPECT_EQ(ipv6_rpl_srh_size(n, r.cmpri, r.cmpre), r.addr_bytes);
		EXPECT_EQ(c->nexthdr, 17);
		EXPECT_EQ(c->type, 3);
		EXPECT_EQ(c->segments_left, 1);
		// The padding is never written.
		for (size_t i = 8 + r.addr_bytes; i < out.size(); i++)
			EXPECT_EQ(out[i], 0) << i;
		// The stored bytes are the addresses' tails.
		for (unsigned int i = 0; i <= n; i++) {
			unsigned int pfx = i < n ? r.cmpri : r.cmpre;
			const u8 *stored = c->addrs + i * (16u - r.cmpri);
			EXPECT_EQ(memcmp(stored, in.data() + 8 + 16 * i + pfx, 16 - pfx), 0) << i;
		}

		// Expanding restores the list; compressing that again gives the same header.
		std::vector<u8> back(8 + 16 * (n + 1u), 0xaa);
		auto *e = (struct ipv6_rpl_sr_hdr *)back.data();
		rpl_srh_decompress(e, c, &d, n);
		EXPECT_EQ(e->cmpr, 0);
		EXPECT_EQ(rpl_pad(e), 0);
		EXPECT_EQ(e->hdrlen, 2 * (n + 1));
		EXPECT_EQ(memcmp(back.data() + 8, in.data() + 8, 16 * (n + 1u)), 0);
		std::vector<u8> again(out.size(), 0);
		rpl_srh_compress((struct ipv6_rpl_sr_hdr *)again.data(), e, &d, n);
		EXPECT_EQ(again, out);
	}
}

TEST(rpl, reserved_bits_are_left_alone)
{
	std::vector<u8> in = expanded({"2001:db8::2", "2001:db8::3"});
	struct in6_addr d = a6("2001:db8::1");
	std::vector<u8> out(in.size(), 0);
	out[5] = 0x0f; // reserved low nibble of byte 5 set by the caller
	rpl_srh_compress((struct ipv6_rpl_sr_hdr *)out.data(), (const struct ipv6_rpl_sr_hdr *)in.data(), &d, 1);
	EXPECT_EQ(out[5], 0x6f);
}

TEST(rpl, addr_helpers)
{
	struct in6_addr d = a6("2001:db8:1:2::9"), got;
	const u8 tail[4] = {0, 0, 0, 0x42};
	rpl_addr_decompress(&got, &d, tail, 12);
	struct in6_addr want = a6("2001:db8:1:2::42");
	EXPECT_EQ(memcmp(&got, &want, 16), 0);
	u8 stored[16] = {};
	rpl_addr_compress(stored, &got, 12);
	EXPECT_EQ(memcmp(stored, tail, 4), 0);
}

} // namespace
