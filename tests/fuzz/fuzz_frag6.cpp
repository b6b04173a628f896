// IPv6 reassembly fed fragment trains: each record of 5 bytes is one
// fragment as the input loop hands it over: byte 0 flags (bit 0 M, bits
// 1-2 the ECN codepoint, bit 3 which of two datagrams, bit 4 a link-local
// destination, bit 5 a destination-options header before the Fragment
// header, bit 6 TCP as the next header, bit 7 a complete checksum), bytes
// 1-2 the fragment-offset field (its low three bits masked), bytes 3-4 the
// data length (11 bits). Every data byte is a function of its position in
// the packet, so that any packet made whole can be checked byte for byte.
//
// Invariants: the handler answers 1 (whole), -115 (queued) or one of the
// drop results; a packet rebuilt has the Fragment header cut out, a payload
// length of its own size, the right bytes everywhere and, with a complete
// checksum, a sum that covers it; no queue is made while the memory is
// above the high threshold; every buffer is freed exactly once (the
// sanitizers watch), and the queues go with the directory after each input.
#include "fuzz.h"

#include <vector>

#include <net/inet_frag.h>
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>

namespace {

constexpr long HIGH = 64 * 1024;

void fresh_dir(struct net_namespace *net)
{
	net->ipv6.fqdir->high_thresh = HIGH;
	net->ipv6.fqdir->low_thresh = HIGH / 2;
	net->ipv6.fqdir->timeout = 60 * 100;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_namespace_boot();
	ktest_time_boot();
	skb_init();
	// The reassembly settings files.
	fuzz_check(net_sysctl_init() == 0);
	fuzz_check(ipv6_frag_setup() == 0);
	// A small limit, so that trains reach it.
	fresh_dir(&init_net);
	return 0;
}

namespace {

u8 pattern(unsigned int pos) { return (u8)(pos * 13 + 5); }

struct sk_buff *fragment(u8 flags, u16 frag_off, unsigned int len)
{
	bool dest = flags & 0x20;
	unsigned int fh = 40 + (dest ? 8u : 0u);
	struct sk_buff *skb = alloc_skb(fh + 8 + len + 64, GFP_KERNEL);
	fuzz_check(skb);
	skb_reserve(skb, 32);
	u8 *b = (u8 *)skb_put(skb, fh + 8 + len);
	memset(b, 0, fh + 8);
	u32 w0 = 6u << 28 | (u32)((flags >> 1) & 3) << 20;
	b[0] = (u8)(w0 >> 24);
	b[1] = (u8)(w0 >> 16);
	unsigned int plen = fh + 8 + len - 40;
	b[4] = (u8)(plen >> 8);
	b[5] = (u8)plen;
	b[6] = dest ? NEXTHDR_DEST : NEXTHDR_FRAGMENT;
	b[7] = 64;
	b[8] = 0x20;
	b[9] = 0x01;
	b[23] = 1;
	if (flags & 0x10) {
		b[24] = 0xfe;
		b[25] = 0x80;
	} else {
		b[24] = 0x20;
		b[25] = 0x01;
	}
	b[39] = 2;
	if (dest) {
		b[40] = NEXTHDR_FRAGMENT;
		b[42] = 1; // PadN over the rest
		b[43] = 4;
	}
	b[fh] = (flags & 0x40) ? NEXTHDR_TCP : 253;
	b[fh + 2] = (u8)(frag_off >> 8);
	b[fh + 3] = (u8)frag_off;
	b[fh + 7] = (flags & 8) ? 2 : 1;
	unsigned int off = frag_off & IP6_FRAG_OFFSET_MASK;
	for (unsigned int k = 0; k < len; k++)
		b[fh + 8 + k] = pattern(off + k);
	skb_reset_network_header(skb);
	skb->protocol = htons(0x86DD);
	if (flags & 0x80) {
		skb->ip_summed = CSUM_COMPLETE;
		skb->csum = __csum_partial(b, (int)(fh + 8 + len), 0);
	}
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->nhoff = dest ? 40 : 6;
	skb_set_transport_header(skb, (int)fh);
	skb_pull(skb, fh);
	return skb;
}

void check_whole(struct sk_buff *skb)
{
	const struct ipv6_header *h = ipv6_hdr(skb);
	int hdrs = skb->transport_header - skb->network_header;
	unsigned int total = skb->len - (unsigned int)skb_network_offset(skb);

	// Rebuilt: the Fragment header is gone; atomic: it stays in the chain, stepped over.
	fuzz_check(hdrs == 40 || hdrs == 48 || hdrs == 56, "headers %d", hdrs);
	fuzz_check(ntohs(h->payload_len) == total - 40, "payload %u, %u bytes", ntohs(h->payload_len), total);
	fuzz_check(IP6CB(skb)->flags & IP6SKB_FRAGMENTED);
	u8 next = skb_network_header(skb)[IP6CB(skb)->nhoff];
	fuzz_check(next == 253 || next == NEXTHDR_TCP, "next header %u", next);
	std::vector<u8> all(total);
	fuzz_check(skb_copy_bits(skb, skb_network_offset(skb), all.data(), (int)total) == 0);
	for (unsigned int k = (unsigned int)hdrs; k < total; k++)
		fuzz_check(all[k] == pattern(k - (unsigned int)hdrs), "byte %u", k - hdrs);
	if (skb->ip_summed == CSUM_COMPLETE)
		fuzz_check(csum_fold(skb->csum) == csum_fold(__csum_partial(all.data(), (int)total, 0)), "sum");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct net_namespace *net = &init_net;

	for (size_t at = 0; at + 5 <= size; at += 5) {
		u8 flags = data[at];
		u16 frag_off = (u16)(((unsigned int)data[at + 1] << 8 | data[at + 2]) & 0xfff9);
		if (!(flags & 1))
			frag_off &= (u16)~1u;
		else
			frag_off |= 1;
		unsigned int len = ((unsigned int)data[at + 3] << 8 | data[at + 4]) & 0x7FF;
		struct sk_buff *skb = fragment(flags, frag_off, len);
		int mem_before = atomic_read(&net->ipv6.fqdir->mem);
		int queues_before = atomic_read(&net->ipv6.fqdir->table.nelems);
		int ret = ipv6_frag_receive(skb);

		fuzz_check(ret == 1 || ret == -EINPROGRESS || ret == -1 || ret == -ENOENT || ret == -EINVAL ||
				   ret == -ENOMEM,
			   "result %d", ret);
		if (ret == 1) {
			check_whole(skb);
			kfree_skb(skb);
		}
		int queues = atomic_read(&net->ipv6.fqdir->table.nelems);
		fuzz_check(mem_before <= HIGH || queues <= queues_before, "a queue made at %d bytes", mem_before);
	}
	// Every queue left goes with the directory; the next input starts with an empty one.
	struct fqdir *old = net->ipv6.fqdir;
	WRITE_ONCE(old->high_thresh, 0);
	WRITE_ONCE(old->dead, true);
	fuzz_check(fqdir_init(&net->ipv6.fqdir, &ipv6_frags, net) == 0);
	fresh_dir(net);
	fqdir_exit(old);
	ktest_run_work();
	rcu_test_end_grace_period();
	ktest_run_work();
	return 0;
}
