// Helpers for drivers that cut segmentation packets themselves: each
// segment gets a copy of the headers with its own lengths, identification
// and sequence number, and its payload is taken piece by piece.
#include <net/gso.h>
#include <zelvo/skbuff.h>
#include <zelvo/ethertype.h>
#include <zelvo/byteorder.h>
#include <zelvo/module.h>
#include <zelvo/string.h>

#define UDP_HDR_LEN 8
// The flags only the last segment keeps: PSH, RST and FIN.
#define TCP_FLAGS_LAST_ONLY 0x0d

static unsigned int tso_tcp_hdr_len(const struct sk_buff *skb)
{
	return (unsigned int)(skb_transport_header(skb)[12] >> 4) * 4;
}

static inline void put_be16(u8 *p, unsigned int v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

int tso_start(struct sk_buff *skb, struct tso_state *tso)
{
	bool tcp = skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
	unsigned int l4 = tcp ? tso_tcp_hdr_len(skb) : UDP_HDR_LEN;
	int hdr_len = skb_transport_offset(skb) + (int)l4;

	tso->l4_hdr_len = (u8)l4;
	const u8 *nh = skb_network_header(skb);
	tso->ip_id = (u16)((nh[4] << 8) | nh[5]);
	if (l4 != UDP_HDR_LEN) {
		const u8 *th = skb_transport_header(skb);
		tso->tcp_seq = ((u32)th[4] << 24) | ((u32)th[5] << 16) | ((u32)th[6] << 8) | th[7];
	} else {
		tso->tcp_seq = 0;
	}
	tso->next_frag = 0;
	tso->is_ipv6 = skb_vlan_protocol_deep(skb) == cpu_to_be16(ETHERTYPE_IPV6);

	tso->chunk_len = (int)skb_headlen(skb) - hdr_len;
	tso->chunk_data = skb->data + hdr_len;
	if (tso->chunk_len == 0 && skb_shinfo(skb)->nr_frags) {
		const struct skb_frag *frag = &skb_shinfo(skb)->frags[0];
		tso->chunk_len = (int)skb_frag_size(frag);
		tso->chunk_data = skb_frag_address(frag);
		tso->next_frag = 1;
	}
	return hdr_len;
}
EXPORT_SYMBOL(tso_start);

void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_state *tso, int size, bool is_last)
{
	int hdr_len = skb_transport_offset(skb) + tso->l4_hdr_len;
	int mac_hdr_len = skb_network_offset(skb);

	memcpy(hdr, skb->data, (size_t)hdr_len);
	u8 *nh = (u8 *)hdr + mac_hdr_len;
	if (!tso->is_ipv6) {
		put_be16(nh + 2, (unsigned int)(size + hdr_len - mac_hdr_len));
		put_be16(nh + 4, tso->ip_id);
		tso->ip_id++;
	} else {
		put_be16(nh + 4, (unsigned int)(size + tso->l4_hdr_len));
	}
	u8 *th = (u8 *)hdr + skb_transport_offset(skb);
	if (tso->l4_hdr_len != UDP_HDR_LEN) {
		th[4] = (u8)(tso->tcp_seq >> 24);
		th[5] = (u8)(tso->tcp_seq >> 16);
		th[6] = (u8)(tso->tcp_seq >> 8);
		th[7] = (u8)tso->tcp_seq;
		if (!is_last)
			th[13] &= (u8)~TCP_FLAGS_LAST_ONLY;
	} else {
		put_be16(th + 4, (unsigned int)(size + UDP_HDR_LEN));
	}
}
EXPORT_SYMBOL(tso_build_hdr);

void tso_build_data(const struct sk_buff *skb, struct tso_state *tso, int size)
{
	tso->tcp_seq += (u32)size;
	tso->chunk_len -= size;
	tso->chunk_data = (u8 *)tso->chunk_data + size;
	if (tso->chunk_len == 0 && tso->next_frag < skb_shinfo(skb)->nr_frags) {
		const struct skb_frag *frag = &skb_shinfo(skb)->frags[tso->next_frag];
		tso->chunk_len = (int)skb_frag_size(frag);
		tso->chunk_data = skb_frag_address(frag);
		tso->next_frag++;
	}
}
EXPORT_SYMBOL(tso_build_data);
