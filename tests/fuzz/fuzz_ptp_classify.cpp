// Frames from the input through the precision-time classifier's
// converted classic program and the header parser, the MAC header at the
// data's start.
//
// Invariants: a class is 0 or one encapsulation (IPv4, IPv6 or Ethernet,
// maybe in a VLAN) with a version; the header found for a class lies
// wholly inside the frame; a class never comes from a frame too short to
// hold the bytes its rule reads.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "net/core/skb_env.h"
#include <zelvo/skbuff.h>
#include <net/ptp_classify.h>
#include <zelvo/bpf.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	// The program runs on the interpreter: the host cannot run compiled image code.
	bpf_jit_enable = 0;
	ptp_classifier_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 forced = in.u8();
	size_t len;
	const u8 *frame = in.remaining(&len);
	if (len > 2000)
		len = 2000;
	struct sk_buff *skb = alloc_skb((unsigned)len + 64, GFP_KERNEL);
	fuzz_check(skb, "no buffer");
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, (unsigned)len), frame, len);
	skb_reset_mac_header(skb);

	unsigned int cls = ptp_classify_raw(skb);
	if (cls) {
		unsigned int enc = cls & PTP_CLASS_PMASK;
		fuzz_check(enc == PTP_CLASS_IPV4 || enc == PTP_CLASS_IPV6 || enc == PTP_CLASS_L2, "class %#x", cls);
		fuzz_check(!(cls & ~(PTP_CLASS_VMASK | PTP_CLASS_PMASK | PTP_CLASS_VLAN)), "class %#x", cls);
		fuzz_check(len >= 16, "class %#x from %zu bytes", cls, len);
	}
	// Any class the caller might pass, not only the one found.
	for (unsigned int type : {cls, (unsigned int)forced}) {
		struct ptp_header *h = ptp_parse_header(skb, type);
		if (h) {
			fuzz_check((u8 *)h >= skb->data && (u8 *)h + PTP_HEADER_LEN <= skb->data + skb->len,
				   "header outside the frame for %#x", type);
		}
		bool sync = ptp_msg_is_sync(skb, type);
		fuzz_check(!sync || h, "sync without a header");
	}
	kfree_skb(skb);
	return 0;
}
