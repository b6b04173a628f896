// IPv4 reassembly fed fragment sequences: each record of 5 bytes is one
// fragment of one of two datagrams from one source: byte 0 flags (bit 0
// MF, bit 1 DF, bits 2-3 the ECN codepoint, bit 4 which datagram, bit 5 a
// connection-tracking user), bytes 1-2 the offset in 8-byte units (13
// bits), bytes 3-4 the payload length (11 bits). Every payload byte is a
// function of its position in the datagram, so that any datagram made
// whole can be checked byte for byte.
//
// Invariants: a fragment is queued (-EINPROGRESS), completes its datagram
// (0) or is refused with one of the specified errors; a whole datagram has
// a valid header of its own length, at most 65535 bytes, the right bytes
// everywhere; the queues are
// torn down after every input and nothing is leaked.
#include "fuzz.h"

#include <net/inet_frag.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_namespace_boot();
	ktest_time_boot();
	skb_init();
	// The queues' settings files.
	fuzz_check(net_sysctl_init() == 0);
	fuzz_check(inet_frag_wq_setup() == 0);
	inet_peer_setup();
	ipv4_frags_init();
	return 0;
}

namespace {

const __be32 SADDR = htonl(0x0a010009), DADDR = htonl(0x0a010002);

u8 pattern(unsigned int pos) { return (u8)(pos * 13 + 5); }

struct sk_buff *fragment(u8 flags, unsigned int off8, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 20 + 16, GFP_KERNEL);
	fuzz_check(skb);
	skb_reserve(skb, 16);
	auto *iph = (struct ipv4_header *)skb_put(skb, 20 + len);
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = (u8)((flags >> 2) & 3);
	iph->tot_len = htons((u16)(20 + len));
	iph->id = htons((flags & 0x10) ? 2 : 1);
	iph->frag_off = htons((u16)(off8 | ((flags & 1) ? IP_FRAG_MF : 0) | ((flags & 2) ? IP_FRAG_DF : 0)));
	iph->ttl = 64;
	iph->protocol = 253;
	iph->saddr = SADDR;
	iph->daddr = DADDR;
	ip_send_check(iph);
	u8 *data = (u8 *)(iph + 1);
	for (unsigned int k = 0; k < len; k++)
		data[k] = pattern(off8 * 8 + k);
	skb_reset_network_header(skb);
	skb->protocol = htons(0x0800);
	return skb;
}

void check_whole(struct sk_buff *skb)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	unsigned int tot = ntohs(iph->tot_len);

	fuzz_check(ip_fast_csum(iph, iph->ihl) == 0);
	fuzz_check(tot == skb->len - (unsigned int)skb_network_offset(skb), "tot_len %u, %u bytes", tot, skb->len);
	fuzz_check(!(iph->frag_off & htons(IP_FRAG_MF | IP_FRAG_OFFSET)));
	std::vector<u8> data(tot - 20u);
	fuzz_check(skb_copy_bits(skb, skb_network_offset(skb) + 20, data.data(), (int)data.size()) == 0);
	for (unsigned int k = 0; k < data.size(); k++)
		fuzz_check(data[k] == pattern(k), "byte %u", k);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct net_namespace *net = &init_net;

	for (size_t at = 0; at + 5 <= size; at += 5) {
		u8 flags = data[at];
		unsigned int off8 = ((unsigned int)data[at + 1] << 8 | data[at + 2]) & IP_FRAG_OFFSET;
		unsigned int len = ((unsigned int)data[at + 3] << 8 | data[at + 4]) & 0x7FF;
		struct sk_buff *skb = fragment(flags, off8, len);
		int err = ip_defrag(net, skb, (flags & 0x20) ? 2u : IP_DEFRAG_LOCAL_DELIVER);

		fuzz_check(err == 0 || err == -EINPROGRESS || err == -EINVAL || err == -ENOMEM || err == -E2BIG ||
				   err == -ETIMEDOUT || err == -ENOENT,
			   "error %d", err);
		if (err == 0) {
			check_whole(skb);
			kfree_skb(skb);
		}
	}
	// Every queue left goes with the directory; the next input starts with an empty one.
	struct fqdir *old = net->ipv4.fqdir;
	WRITE_ONCE(old->high_thresh, 0);
	WRITE_ONCE(old->dead, true);
	fuzz_check(fqdir_init(&net->ipv4.fqdir, &ip4_frags, net) == 0);
	net->ipv4.fqdir->high_thresh = old->high_thresh ? old->high_thresh : 4 * 1024 * 1024;
	net->ipv4.fqdir->low_thresh = 3 * 1024 * 1024;
	net->ipv4.fqdir->timeout = 30 * 100;
	net->ipv4.fqdir->max_dist = 64;
	fqdir_exit(old);
	ktest_run_work();
	rcu_test_end_grace_period();
	ktest_run_work();
	return 0;
}
