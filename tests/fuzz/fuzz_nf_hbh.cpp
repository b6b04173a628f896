// The IPv6 hop-by-hop length check netfilter runs on received packets.
// The input is the packet from its IPv6 header on.
//
// Invariants: the result is 0, -ENOMEM (only when the packet is shorter
// than the two headers claim) or -EBADMSG; a jumbo length reported is
// above 65535, fits in the packet, and came from a packet whose own
// payload length is 0; the packet's bytes are unchanged; nothing leaks.
#include "fuzz.h"

#include <zelvo/errno.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <net/nf_checksum.h>
#include <uapi/ipv6.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	skb_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 70000)
		return 0;
	struct sk_buff *skb = alloc_skb((unsigned int)size, GFP_KERNEL);
	fuzz_check(skb);
	memcpy(skb_put(skb, (unsigned int)size), data, size);
	skb_reset_network_header(skb);
	const u32 none = 0xdeadbeef;
	u32 plen = none;

	int ret = nf_ip6_check_hbh_len(skb, &plen);
	fuzz_check(ret == 0 || ret == -ENOMEM || ret == -EBADMSG, "result %d", ret);
	if (ret == -ENOMEM)
		fuzz_check(size < 48 || size < 40 + ((size_t)data[41] + 1) * 8, "%zu bytes refused", size);
	if (ret == 0)
		fuzz_check(size >= 40 + ((size_t)data[41] + 1) * 8, "an area past the end accepted");
	if (plen != none) {
		fuzz_check(ret == 0 || ret == -EBADMSG);
		if (ret == 0) {
			fuzz_check(plen > 65535 && plen <= size - 40, "jumbo length %u of %zu bytes", plen, size);
			fuzz_check(data[4] == 0 && data[5] == 0, "jumbo with a payload length");
		}
	}
	fuzz_check(skb->len == size && !memcmp(skb->data, data, size), "the packet changed");
	kfree_skb(skb);
	return 0;
}
