/*
 * Diagnostics of buffers the device layer cannot make sense of: the
 * metadata, the device and the bytes, in the kernel log.
 */
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <net/sock.h>
#include <zelvo/hexdump.h>
#include <zelvo/inet.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>

/* Bytes shown of a buffer dumped without its full packet: room for the headers. */
#define SKB_DUMP_HEADER_BYTES 304

static void skb_dump_hex(const char *level, const char *prefix, const void *buf, size_t len)
{
	print_hex_dump(level, prefix, HEXDUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	int len = full_pkt ? (int)skb->len : min((int)skb->len, SKB_DUMP_HEADER_BYTES);
	int headroom = (int)skb_headroom(skb), tailroom = skb_tailroom(skb);
	bool has_mac = skb_has_mac_header(skb), has_trans = skb_has_transport_header(skb);

	printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\n"
	       "mac=(%d,%d) net=(%d,%d) trans=%d\n"
	       "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
	       "csum(0x%x ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
	       "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n",
	       level, skb->len, headroom, skb_headlen(skb), tailroom, has_mac ? (int)skb->mac_header : -1,
	       has_mac ? (int)skb->network_header - (int)skb->mac_header : -1, (int)skb->network_header,
	       has_trans ? (int)skb->transport_header - (int)skb->network_header : -1,
	       has_trans ? (int)skb->transport_header : -1, sh->tx_flags, sh->nr_frags, sh->gso_size, sh->gso_type,
	       sh->gso_segs, skb->csum, skb->ip_summed, skb->csum_complete_sw, skb->csum_valid, skb->csum_level,
	       skb->hash, skb->sw_hash, skb->l4_hash, be16_to_cpu(skb->protocol), skb->pkt_type, skb->skb_iif);
	if (skb->dev)
		printk("%sdev name=%s feat=%pNF\n", level, skb->dev->name, &skb->dev->features);
	if (skb->sk)
		printk("%ssk family=%hu type=%u proto=%u\n", level, skb->sk->skc_family, skb->sk->sk_type,
		       skb->sk->sk_protocol);

	if (full_pkt && headroom)
		skb_dump_hex(level, "skb headroom: ", skb->head, (size_t)headroom);
	int seg_len = min((int)skb_headlen(skb), len);
	if (seg_len)
		skb_dump_hex(level, "skb linear:   ", skb->data, (size_t)seg_len);
	len -= seg_len;
	if (full_pkt && tailroom)
		skb_dump_hex(level, "skb tailroom: ", skb_tail_pointer(skb), (size_t)tailroom);
	for (unsigned int i = 0; len && i < sh->nr_frags; i++) {
		const struct skb_frag *frag = &sh->frags[i];

		seg_len = min(len, (int)frag->len);
		skb_dump_hex(level, "skb frag:     ", skb_frag_address(frag), (size_t)seg_len);
		len -= seg_len;
	}

	if (full_pkt && skb_has_frag_list(skb)) {
		printk("skb fraglist:\n");
		for (const struct sk_buff *member = sh->frag_list; member; member = member->next)
			skb_dump(level, member, true);
	}
}

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
	if (net_ratelimit())
		pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
}
