// UDP.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/checksum.h>
#include <net/ip.h>

// The UDP hash size of "uhash_entries=".
unsigned long uhash_entries;

static int uhash_entries_setup(char *str)
{
	if (str)
		uhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(uhash_entries, uhash_entries_setup);

// Leaves the UDP checksum to the device: the field holds the pseudo-header
// sum and the device adds the rest from the UDP header on.
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	int offset = skb_transport_offset(skb);
	int len = (int)skb->len - offset;
	__sum16 *check = (__sum16 *)(skb_transport_header(skb) + 6);

	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = 6;
	*check = (__sum16)~csum_ipv4_pseudo_header(src, dst, (u32)len, 17 /* UDP */, 0);
}

// Connected UDP sockets are not looked up early until UDP's socket table
// exists: the packet goes on to the route lookup.
int udp_v4_early_demux(struct sk_buff *skb)
{
	(void)skb;
	return 0;
}
