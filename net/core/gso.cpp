// Segmentation offload helpers of the device layer.
#include <net/gso.h>
#include <zelvo/skbuff.h>
#include <zelvo/bug.h>
#include <zelvo/ethertype.h>

// Tags a packet may carry before its network header.
#define SKB_VLAN_MAX_TAGS 7

__be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;
	int vlan_depth = skb->mac_len;

	// A tunnelled Ethernet frame names its protocol in its own header.
	if (type == cpu_to_be16(ETHERTYPE_TEB)) {
		if (!skb_may_pull(skb, ETH_HDR_LEN))
			return 0;
		memcpy(&type, skb->data + 2 * ETH_ADDR_LEN, sizeof(type));
	}
	if (ethertype_is_vlan(type)) {
		if (vlan_depth) {
			if (WARN_ON(vlan_depth < VLAN_HDR_LEN))
				return 0;
			vlan_depth -= VLAN_HDR_LEN;
		} else {
			vlan_depth = ETH_HDR_LEN;
		}
		unsigned int tags = 0;
		do {
			u8 tag[VLAN_HDR_LEN];

			if (tags++ == SKB_VLAN_MAX_TAGS || skb_copy_bits(skb, vlan_depth, tag, VLAN_HDR_LEN))
				return 0;
			memcpy(&type, tag + 2, sizeof(type));
			vlan_depth += VLAN_HDR_LEN;
		} while (ethertype_is_vlan(type));
	}
	if (type && !skb_may_pull(skb, (unsigned int)vlan_depth))
		return 0;
	if (depth)
		*depth = vlan_depth;
	return type;
}
