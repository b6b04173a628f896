// Receiving 802.2 frames: the header fix-up (with the 802.3 length trim),
// then the station handler for DSAP 0, or the SAP's receive function and
// the handler of the frame's type.
#include <net/llc.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/init.h>
#include <zelvo/unaligned.h>

extern void (*llc_type_handlers[2])(struct llc_sap *sap, struct sk_buff *skb);
extern void (*llc_station_handler)(struct sk_buff *skb);

// Type 1 (connectionless) or 2 (connection mode) of a control byte; 0 for an unknown U command.
static int llc_pdu_kind(u8 ctrl)
{
	if ((ctrl & 3) != LLC_PDU_TYPE_U)
		return 2; // I and S frames
	switch (ctrl & LLC_U_CMD_MASK) {
	case LLC_1_PDU_CMD_UI:
	case LLC_1_PDU_CMD_XID:
	case LLC_1_PDU_CMD_TEST:
		return 1;
	case LLC_2_PDU_CMD_SABME:
	case LLC_2_PDU_CMD_DISC:
	case LLC_2_PDU_RSP_UA:
	case LLC_2_PDU_RSP_DM:
	case LLC_2_PDU_RSP_FRMR:
		return 2;
	}
	return 0;
}

// Leaves the network header at the LLC header and the data after it; false to drop.
static bool llc_fixup_skb(struct sk_buff *skb, u8 *dsap, u8 *ctrl)
{
	if (!skb_may_pull(skb, LLC_PDU_LEN_U))
		return false;
	skb_reset_network_header(skb);
	const u8 *pdu = skb->data;
	unsigned int llc_len = (pdu[2] & 3) == LLC_PDU_TYPE_U ? LLC_PDU_LEN_U : LLC_PDU_LEN_IS;
	if (!skb_may_pull(skb, llc_len))
		return false;
	pdu = skb->data;
	*dsap = pdu[0];
	*ctrl = pdu[2];
	skb_pull(skb, llc_len);
	skb_reset_transport_header(skb);
	if (skb->protocol == htons(ETHERTYPE_8022)) {
		if (skb_network_header(skb) - skb_mac_header(skb) < ETH_HDR_LEN)
			return false;
		// The type field of an 802.3 frame is its length: padding after it goes.
		int data_size = (int)get_unaligned_be16(&eth_hdr(skb)->h_proto) - (int)llc_len;
		if (data_size < 0 || !skb_may_pull(skb, (unsigned int)data_size))
			return false;
		if (skb_trim_rcsum(skb, (unsigned int)data_size))
			return false;
	}
	return true;
}

int llc_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	u8 dsap, ctrl;

	if (unlikely(skb->pkt_type == PKT_TYPE_OTHERHOST))
		goto drop;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!nskb)
			return 0;
		skb = nskb;
	}
	if (!llc_fixup_skb(skb, &dsap, &ctrl))
		goto drop;
	if (!dsap) {
		void (*sta)(struct sk_buff *) = READ_ONCE(llc_station_handler);
		if (!sta)
			goto drop;
		sta(skb);
		return 0;
	}
	{
		struct llc_sap *sap = llc_sap_find(dsap);
		if (!sap)
			goto drop;
		int kind = llc_pdu_kind(ctrl);
		void (*handler)(struct llc_sap *, struct sk_buff *) = kind ? READ_ONCE(llc_type_handlers[kind - 1])
									    : nullptr;
		llc_rcv_func_t rcv = READ_ONCE(sap->rcv_func);
		if (!handler) {
			if (rcv)
				rcv(skb, dev, pt, orig_dev);
			else
				kfree_skb(skb);
		} else {
			if (rcv) {
				struct sk_buff *cskb = skb_clone(skb, GFP_ATOMIC);
				if (cskb)
					rcv(cskb, dev, pt, orig_dev);
			}
			handler(sap, skb);
		}
		llc_sap_put(sap);
	}
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

struct packet_type llc_packet_type = {.type = htons(ETHERTYPE_8022), .handler = llc_rcv};

static int llc_init(void)
{
	dev_add_pack(&llc_packet_type);
	return 0;
}
device_initcall(llc_init);
