// MPTCP options of a received TCP segment. The first byte chooses the
// segment: bit 0 SYN, bit 1 ACK, bit 2 RST, bits 3-7 the payload length
// (0 to 31 bytes); the rest is a TCP header of 20 to 60 bytes whose own
// data offset (at least 5) says how much the parser may read. The payload
// and whatever lies after it are poisoned, so any read past the data
// offset is a sanitizer finding.
//
// Invariants: every recorded option has the form its segment allows
// (MP_CAPABLE by SYN and ACK, a mapping from it only with payload,
// MP_TCPRST only on a reset); a REMOVE_ADDR list holds 1 to 8 ids; an
// ADD_ADDR is IPv4 or IPv6, and an echo carries no HMAC; reset fields
// stay clear without MP_TCPRST.
#include "fuzz.h"

#include <sanitizer/asan_interface.h>

#include <net/tcp.h>
#include <zelvo/skbuff.h>
#include "../../net/mptcp/protocol.h"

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
	unsigned int hlen = doff * 4, payload = mode >> 3;
	u8 flags = (u8)((mode & 1 ? TCPHDR_SYN : 0) | (mode & 2 ? TCPHDR_ACK : 0) | (mode & 4 ? TCPHDR_RST : 0));

	struct sk_buff *skb = alloc_skb(96, GFP_KERNEL);
	fuzz_check(skb);
	u8 *th = (u8 *)skb_put(skb, hlen + payload);
	memcpy(th, data + 1, hlen);
	th[13] = flags;
	skb_reset_transport_header(skb);
	u8 *end = th + hlen;
	unsigned int poisoned = (unsigned int)(skb_end_pointer(skb) - end);
	ASAN_POISON_MEMORY_REGION(end, poisoned);

	struct mptcp_rx_options rx;
	memset(&rx, 0, sizeof(rx));
	mptcp_read_options(skb, &rx);

	u16 sub = rx.suboptions;
	bool syn = flags & TCPHDR_SYN, ack = flags & TCPHDR_ACK;
	if (sub & MPTCP_SUB_MPC_SYN)
		fuzz_check(syn && !ack);
	if (sub & MPTCP_SUB_MPC_SYNACK)
		fuzz_check(syn && ack);
	if (sub & MPTCP_SUB_MPC_ACK)
		fuzz_check(!syn);
	if (rx.mpc_map)
		fuzz_check((sub & MPTCP_SUB_MPC_ACK) && payload && rx.use_map && (sub & MPTCP_SUB_DSS));
	if (sub & MPTCP_SUB_RST)
		fuzz_check(flags & TCPHDR_RST);
	if (sub & MPTCP_SUB_RM_ADDR)
		fuzz_check(rx.rm_list.nr >= 1 && rx.rm_list.nr <= 8, "nr %u", rx.rm_list.nr);
	if (sub & MPTCP_SUB_ADD_ADDR) {
		fuzz_check(rx.addr.family == AF_INET || rx.addr.family == AF_INET6, "family %u", rx.addr.family);
		if (rx.echo)
			fuzz_check(rx.ahmac == 0);
	}
	if (!(sub & MPTCP_SUB_RST))
		fuzz_check(!rx.reset_reason && !rx.reset_transient);
	fuzz_check(rx.__unused == 0);

	ASAN_UNPOISON_MEMORY_REGION(end, poisoned);
	kfree_skb(skb);
	return 0;
}
