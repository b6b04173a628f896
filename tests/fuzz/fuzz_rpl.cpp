// RPL source-route compression. Byte 0 is n (low four bits: n + 1
// addresses), bytes 1-16 the destination; then, per address, a byte whose
// low nibble is how many leading bytes it shares with the destination,
// followed by its 16 bytes. The tail is also read as a received compressed
// header (8-byte fixed part and list), whose n is derived as reception does.
//
// Invariants: compressing then expanding gives back the list; compressing
// the expansion again gives the same header; CmprI and CmprE are at most
// 15; the header is as long as its addresses and Pad say; expansion of a
// received header reads only the bytes it holds.
#include "fuzz.h"

#include <net/rpl.h>
#include <zelvo/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	unsigned char n = in.u8() & 15;
	struct in6_addr d;
	for (auto &b : d.s6_addr)
		b = in.u8();

	std::vector<u8> full(8 + 16 * (n + 1u), 0);
	auto *e = (struct ipv6_rpl_sr_hdr *)full.data();
	e->nexthdr = 17;
	e->type = 3;
	e->segments_left = n;
	for (unsigned int i = 0; i <= n; i++) {
		u8 shared = in.u8() & 15;
		u8 *a = e->addrs + 16 * i;
		for (unsigned int k = 0; k < 16; k++)
			a[k] = k < shared ? d.s6_addr[k] : in.u8();
	}

	std::vector<u8> c(full.size() + 8, 0);
	auto *ch = (struct ipv6_rpl_sr_hdr *)c.data();
	rpl_srh_compress(ch, e, &d, n);
	fuzz_check(rpl_cmpri(ch) <= 15 && rpl_cmpre(ch) <= 15);
	unsigned int bytes = ipv6_rpl_srh_size(n, rpl_cmpri(ch), rpl_cmpre(ch));
	fuzz_check((ch->hdrlen + 1u) * 8 == 8 + bytes + rpl_pad(ch), "length %u for %u bytes, pad %u", ch->hdrlen,
		   bytes, rpl_pad(ch));
	fuzz_check(rpl_pad(ch) < 8);

	std::vector<u8> back(full.size(), 0);
	auto *bh = (struct ipv6_rpl_sr_hdr *)back.data();
	rpl_srh_decompress(bh, ch, &d, n);
	fuzz_check(!memcmp(back.data() + 8, full.data() + 8, 16 * (n + 1u)), "round trip");
	fuzz_check(bh->hdrlen == 2 * (n + 1) && bh->cmpr == 0 && rpl_pad(bh) == 0);
	std::vector<u8> again(c.size(), 0);
	rpl_srh_compress((struct ipv6_rpl_sr_hdr *)again.data(), bh, &d, n);
	fuzz_check(again == c, "recompression differs");

	// A received header, taken as reception sizes it.
	size_t rest_len;
	const uint8_t *rest = in.remaining(&rest_len);
	if (rest_len >= 8) {
		fuzz::Bytes rx(rest, rest_len);
		auto *rh = (const struct ipv6_rpl_sr_hdr *)rx.data();
		long long m = (long long)rh->hdrlen * 8 - rpl_pad(rh) - (16 - rpl_cmpre(rh));
		if ((rh->hdrlen + 1u) * 8 <= rest_len && m >= 0 && m % (16 - rpl_cmpri(rh)) == 0 &&
		    m / (16 - rpl_cmpri(rh)) + 1 <= 255) {
			unsigned char k = (unsigned char)(m / (16 - rpl_cmpri(rh)));
			std::vector<u8> ex(8 + 16 * (k + 2u), 0);
			rpl_srh_decompress((struct ipv6_rpl_sr_hdr *)ex.data(), rh, &d, k);
			std::vector<u8> rc(ex.size(), 0);
			rpl_srh_compress((struct ipv6_rpl_sr_hdr *)rc.data(), (struct ipv6_rpl_sr_hdr *)ex.data(), &d, k);
			std::vector<u8> ex2(ex.size(), 0);
			rpl_srh_decompress((struct ipv6_rpl_sr_hdr *)ex2.data(), (struct ipv6_rpl_sr_hdr *)rc.data(), &d, k);
			fuzz_check(!memcmp(ex.data() + 8, ex2.data() + 8, 16 * (k + 1u)), "expansion not stable");
		}
	}
	return 0;
}
