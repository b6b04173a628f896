// The classifier of precision-time packets: event messages (UDP port 319
// over IPv4 or IPv6, or Ethernet type 0x88f7 without the general-message
// bit), with or without one VLAN tag. The classic filter interpreter has
// no packet loads yet, so its rules are evaluated here directly.
#include <net/ptp_classify.h>
#include <zelvo/skbuff.h>
#include <zelvo/init.h>

enum {
	PTP_ETH_IPV4 = 0x0800,
	PTP_ETH_IPV6 = 0x86dd,
	PTP_ETH_VLAN = 0x8100,
	PTP_ETH_1588 = 0x88f7,
	PTP_PROTO_UDP = 17,
	PTP_FRAG_OFFSET = 0x1fff,
	PTP_GENERAL_BIT = 0x08,
};

// A classic filter's loads: past the packet's end the program answers 0.
struct ptp_frame {
	const struct sk_buff *skb;
	bool bad;
};

static u32 ld_b(struct ptp_frame *f, int off)
{
	u8 v;

	if (f->bad || off < 0 || skb_copy_bits(f->skb, off, &v, 1)) {
		f->bad = true;
		return 0;
	}
	return v;
}

static u32 ld_h(struct ptp_frame *f, int off) { return ld_b(f, off) << 8 | ld_b(f, off + 1); }

// UDP to the event port over IPv4 whose header starts at ip.
static unsigned int ptp_ipv4(struct ptp_frame *f, int ip, unsigned int cls)
{
	int l;

	if (ld_b(f, ip + 9) != PTP_PROTO_UDP || (ld_h(f, ip + 6) & PTP_FRAG_OFFSET))
		return 0;
	l = 4 * (int)(ld_b(f, ip) & 0x0f);
	if (ld_h(f, ip + l + 2) != PTP_EV_PORT)
		return 0;
	return cls | (ld_h(f, ip + l + 8) & PTP_CLASS_VMASK);
}

static unsigned int ptp_ipv6(struct ptp_frame *f, int ip, unsigned int cls)
{
	if (ld_b(f, ip + 6) != PTP_PROTO_UDP || ld_h(f, ip + 42) != PTP_EV_PORT)
		return 0;
	return cls | (ld_h(f, ip + 48) & PTP_CLASS_VMASK);
}

static unsigned int ptp_l2(struct ptp_frame *f, int hdr, unsigned int cls)
{
	if (ld_b(f, hdr) & PTP_GENERAL_BIT)
		return 0;
	return cls | (ld_h(f, hdr) & PTP_CLASS_VMASK);
}

static unsigned int ptp_rules(struct ptp_frame *f)
{
	switch (ld_h(f, 12)) {
	case PTP_ETH_IPV4:
		return ptp_ipv4(f, 14, PTP_CLASS_IPV4);
	case PTP_ETH_IPV6:
		return ptp_ipv6(f, 14, PTP_CLASS_IPV6);
	case PTP_ETH_VLAN:
		switch (ld_h(f, 16)) {
		case PTP_ETH_1588:
			return ptp_l2(f, 18, PTP_CLASS_VLAN | PTP_CLASS_L2);
		case PTP_ETH_IPV4:
			return ptp_ipv4(f, 18, PTP_CLASS_VLAN | PTP_CLASS_IPV4);
		case PTP_ETH_IPV6:
			return ptp_ipv6(f, 18, PTP_CLASS_VLAN | PTP_CLASS_IPV6);
		}
		return 0;
	case PTP_ETH_1588:
		return ptp_l2(f, 14, PTP_CLASS_L2);
	}
	return 0;
}

unsigned int ptp_classify_raw(const struct sk_buff *skb)
{
	struct ptp_frame f = {skb, false};
	unsigned int cls = ptp_rules(&f);

	return f.bad ? PTP_CLASS_NONE : cls;
}

struct ptp_header *ptp_parse_header(struct sk_buff *skb, unsigned int type)
{
	u8 *ptr = skb_mac_header(skb);

	if (type & PTP_CLASS_VLAN)
		ptr += 4;
	switch (type & PTP_CLASS_PMASK) {
	case PTP_CLASS_IPV4:
		if (ptr + 15 > skb->data + skb->len)
			return nullptr;
		ptr += 4 * (ptr[14] & 0x0f) + 8;
		break;
	case PTP_CLASS_IPV6:
		ptr += 40 + 8;
		break;
	case PTP_CLASS_L2:
		break;
	default:
		return nullptr;
	}
	ptr += 14;
	if (ptr + PTP_HEADER_LEN > skb->data + skb->len)
		return nullptr;
	return (struct ptp_header *)ptr;
}

bool ptp_msg_is_sync(struct sk_buff *skb, unsigned int type)
{
	struct ptp_header *hdr = ptp_parse_header(skb, type);
	u8 msgtype;

	if (!hdr)
		return false;
	msgtype = (type & PTP_CLASS_V1) ? hdr->control : (hdr->tsmt & 0x0f);
	return msgtype == PTP_MSGTYPE_SYNC;
}

// Nothing to build while the rules run directly.
void ptp_classifier_init(void) {}
