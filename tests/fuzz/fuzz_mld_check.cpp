// The MLD message check over arbitrary IPv6 packets.
//
// Input: a byte of trailing padding (0-15 bytes kept after the packet), then
// the packet from its IPv6 header on.
// Invariants: the result is 0 or one of the three check errors; the packet
// is neither freed nor changed in length (a trimmed copy is the check's own
// business); nothing leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include <net/mld.h>
#include <zelvo/skbuff.h>
#include <uapi/errno.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	ktest_skb_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	unsigned int pad = in.u8() & 15;
	if (in.n > 2000)
		return 0;
	fuzz::NoLeaks no_leaks;
	struct sk_buff *skb = alloc_skb((unsigned int)in.n + pad + 32, GFP_KERNEL);
	skb_reserve(skb, 16);
	memcpy(skb_put(skb, (unsigned int)in.n), in.p, in.n);
	memset(skb_put(skb, pad), 0, pad);
	unsigned int len = skb->len;
	skb_reset_network_header(skb);
	int r = ipv6_mc_check_mld(skb);
	fuzz_check(r == 0 || r == -EINVAL || r == -ENOMSG || r == -ENODATA || r == -ENOMEM, "result %d", r);
	fuzz_check(skb->len == len, "length %u became %u", len, skb->len);
	fuzz_check(refcount_read(&skb->users) == 1, "users %u", refcount_read(&skb->users));
	kfree_skb(skb);
	return 0;
}
