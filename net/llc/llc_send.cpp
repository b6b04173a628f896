// Sending 802.2 UI frames with an 802.3 length header.
#include <net/llc.h>
#include <zelvo/ethertype.h>

// Puts a three-byte LLC header and then the link header before the payload and queues the frame on
// skb->dev, which must be set. The buffer is consumed on success and failure alike.
#define LLC_LINK_ETHER 1
#define LLC_LINK_LOOPBACK 772

int llc_mac_hdr_init(struct sk_buff *skb, const unsigned char *sa, const unsigned char *da)
{
	struct net_device *dev = skb->dev;

	switch (dev->type) {
	case LLC_LINK_ETHER:
	case LLC_LINK_LOOPBACK: {
		if (!dev->header_ops || !dev->header_ops->create)
			return 0;
		// The Ethernet header's type field gets the frame's length.
		int rc = dev->header_ops->create(skb, dev, ETHERTYPE_8022, da, sa, skb->len);
		// A positive result is the length of the header built, which callers see as 0.
		return rc > 0 ? 0 : rc;
	}
	default:
		return -EINVAL;
	}
}

int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct sk_buff *skb, const unsigned char *dmac,
			      unsigned char dsap)
{
	u8 *h = (u8 *)skb_push(skb, LLC_PDU_LEN_U);
	h[0] = dsap;
	h[1] = sap->laddr.lsap; // a command
	h[2] = LLC_PDU_TYPE_U | LLC_1_PDU_CMD_UI;
	skb_reset_network_header(skb);
	// skb->len now includes the LLC header: 40 payload bytes give a length field of 43.
	int rc = llc_mac_hdr_init(skb, skb->dev->dev_addr, dmac);
	if (likely(!rc))
		return dev_queue_xmit(skb);
	kfree_skb(skb);
	return rc;
}
