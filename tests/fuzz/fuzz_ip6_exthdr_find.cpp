// The header-chain walkers over arbitrary packets. Byte 0 is the target of
// ipv6_find_hdr (255: the upper layer), byte 1 its input flags (low three
// bits); the rest is the packet from its IPv6 header on.
//
// Invariants: the walkers only read (the packet is unchanged, the sanitizer
// sees no read past its end); ipv6_find_hdr returns the target, an upper
// layer, -ENOENT or -EBADMSG, with an offset inside the packet when it
// found an extension header of an unfragmented chain; looking for the upper layer, it
// agrees with ipv6_skip_exthdr wherever the latter succeeds.
#include "fuzz.h"

#include <net/ipv6.h>
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	ktest_skb_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 + 40 || size > 4096)
		return 0;
	fuzz::NoLeaks no_leaks;
	int target = data[0] == 255 ? -1 : data[0];
	int flags_in = data[1] & 7;
	unsigned int len = (unsigned int)size - 2;
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	fuzz_check(skb);
	memcpy(skb_put(skb, len), data + 2, len);
	skb->data[0] = (u8)(0x60 | (skb->data[0] & 0x0f));
	skb_reset_network_header(skb);

	unsigned int off = 0;
	unsigned short fragoff = 0;
	int flags = flags_in;
	int ret = ipv6_find_hdr(skb, &off, target, &fragoff, &flags);
	fuzz_check(ret == -ENOENT || ret == -EBADMSG || (ret >= 0 && ret < 256), "result %d", ret);
	if (ret >= 0 && target >= 0)
		fuzz_check(ret == target, "found %d looking for %d", ret, target);
	// An extension header found was read there; an upper layer may lie past the data (its reader checks).
	if (ret >= 0 && !fragoff)
		fuzz_check(off >= 40 && (!ipv6_ext_hdr(ret) || ret == 59 || off + 2 <= len), "offset %u of %u", off, len);
	fuzz_check((flags & flags_in) == flags_in && !(flags & ~(flags_in | IP6_FH_F_FRAG)), "flags %x", flags);

	// Without a later fragment or a stop at Authentication, both walkers end at the same header.
	u8 nh = skb->data[6];
	__be16 fo;
	int skip = ipv6_skip_exthdr(skb, 40, &nh, &fo);
	if (skip >= 0 && !(fo & htons(0xfff8)) && target < 0 && !(flags_in & IP6_FH_F_AUTH)) {
		fuzz_check(ret == nh && off == (unsigned int)skip, "find %d at %u, skip %u at %d", ret, off, nh, skip);
	}
	fuzz_check(!memcmp(skb->data + 1, data + 3, len - 1), "the packet changed");

	// An option search inside the first header never reaches past the data.
	int t = ipv6_find_tlv(skb, 40, data[1]);
	fuzz_check(t == -1 || (t >= 42 && (unsigned int)t < len), "option at %d of %u", t, len);
	kfree_skb(skb);
	return 0;
}
