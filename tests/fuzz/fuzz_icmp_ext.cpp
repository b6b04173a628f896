// The extension structure of a queued ICMP error: an error as the error
// queue holds it (ICMP header, quoted IPv4 and transport headers pulled,
// then the rest of the quote and a fuzzed tail), an offset from the
// input, and ip_icmp_error_rfc4884 over it.
//
// Invariants: the record's length is 0 or an offset at which a 4-byte
// extension header lies inside the data; only the invalid flag is ever
// set, and only with a length; nothing is read outside the packet (the
// sanitizer's bounds checks).
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "net/core/skb_env.h"

#include <net/icmp.h>
#include <zelvo/skbuff.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	fuzz::Input in(data, size);
	u16 off = in.u16();
	u8 pulled = in.u8() % 64;
	size_t tail_len;
	const uint8_t *tail = in.remaining(&tail_len);
	unsigned int len = 8 + pulled + (unsigned int)tail_len;
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return 0;
	u8 *d = (u8 *)skb_put(skb, len);
	memset(d, 0, 8 + pulled);
	d[0] = 3;
	memcpy(d + 8 + pulled, tail, tail_len);
	skb_reset_transport_header(skb);
	skb_pull(skb, 8 + pulled);
	struct icmp_ext_report r = {};
	ip_icmp_error_rfc4884(skb, &r, 8, off % 1200);
	fuzz_check(!r.len || (unsigned int)r.len + 4 <= skb->len, "length %u of %u", r.len, skb->len);
	fuzz_check(!(r.flags & ~ICMP_EXT_REPORT_INVALID), "flags %x", r.flags);
	fuzz_check(!r.flags || r.len, "invalid without a length");
	kfree_skb(skb);
	return 0;
}
