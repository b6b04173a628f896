// Received TCP options. The first byte chooses the case: bit 0 an
// established connection, bit 1 the SYN flag, bit 2 SACK negotiated, bit
// 3 timestamps negotiated, bits 4-6 the window-scaling, SACK and
// timestamp settings switched off; the rest is a TCP header of 20 to 60
// bytes whose own data offset (at least 5) says how much the parser may
// read. Whatever lies after the data offset is poisoned, so any read past
// it is a sanitizer finding.
//
// Invariants: the peer's shift is at most 14; SYN-only options change
// nothing outside a SYN of a new connection; the MSS stored equals the
// SYN's MSS option as the MSS lookup finds it; a located SACK option lies
// inside the options, holds its kind and whole blocks; a Fast Open cookie
// comes only with a SYN and is absent, empty or 4 to 16 bytes.
#include "fuzz.h"

#include <sanitizer/asan_interface.h>

#include <net/tcp.h>
#include <net/net_namespace.h>
#include <zelvo/skbuff.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	skb_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 + 20)
		return 0;
	u8 mode = data[0];
	size_t avail = size - 1 > 60 ? 60 : size - 1;
	unsigned int doff = data[1 + 12] >> 4;
	if (doff < 5 || doff * 4 > avail)
		return 0;
	unsigned int hlen = doff * 4;
	bool estab = mode & 1, syn = mode & 2;

	init_net.ipv4.sysctl_tcp_window_scaling = !(mode & 0x10);
	init_net.ipv4.sysctl_tcp_sack = !(mode & 0x20);
	init_net.ipv4.sysctl_tcp_timestamps = !(mode & 0x40);

	// The header ends the buffer's data; its tail room is poisoned.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	fuzz_check(skb);
	u8 *th = (u8 *)skb_put(skb, hlen);
	memcpy(th, data + 1, hlen);
	th[13] = (u8)((th[13] & ~TCPHDR_SYN) | (syn ? TCPHDR_SYN : 0));
	skb_reset_transport_header(skb);
	unsigned int tail = (unsigned int)(skb_end_pointer(skb) - skb_tail_pointer(skb));
	ASAN_POISON_MEMORY_REGION(skb_tail_pointer(skb), tail);

	struct tcp_options_received rx = {};
	rx.mss_clamp = 536;
	rx.sack_ok = (mode & 4) ? 1 : 0;
	rx.tstamp_ok = (mode & 8) ? 1 : 0;
	struct tcp_fo_cookie foc = {};
	foc.len = -2;
	TCP_SKB_CB(skb)->sacked = 0;

	tcp_parse_options(&init_net, skb, &rx, estab, &foc);
	u16 mss = tcp_parse_mss_option(tcp_hdr(skb), 0);

	fuzz_check(rx.snd_wscale <= 14, "shift %u", rx.snd_wscale);
	if (!syn || estab) {
		fuzz_check(rx.mss_clamp == 536 && !rx.wscale_ok && rx.sack_ok == ((mode & 4) ? 1 : 0));
	} else {
		fuzz_check(rx.mss_clamp == (mss ? mss : 536), "stored %u, option %u", rx.mss_clamp, mss);
	}
	u8 at = TCP_SKB_CB(skb)->sacked;
	if (at) {
		fuzz_check(rx.sack_ok, "SACK located without negotiation");
		fuzz_check(at >= 20 && at + 10u <= hlen, "SACK at %u of %u", at, hlen);
		fuzz_check(th[at] == TCPOPT_SACK && (th[at + 1] - 2) % 8 == 0 && at + th[at + 1] <= hlen);
	}
	// A cookie comes only with a SYN (whatever the connection's state).
	if (!syn)
		fuzz_check(foc.len == -2, "cookie %d off a SYN", foc.len);
	fuzz_check(foc.len == -2 || foc.len == -1 || foc.len == 0 || (foc.len >= 4 && foc.len <= 16), "cookie %d", foc.len);
	if (!estab || !rx.tstamp_ok)
		fuzz_check(!rx.saw_tstamp || (!estab && !(mode & 0x40)));

	ASAN_UNPOISON_MEMORY_REGION(skb_tail_pointer(skb), tail);
	kfree_skb(skb);
	return 0;
}
