// The classifier of precision-time packets: a classic filter program run
// over the frame from its Ethernet header, and the PTP header parser.
#include <net/ptp_classify.h>
#include <zelvo/skbuff.h>
#include <zelvo/init.h>
#include <zelvo/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/bug.h>

// The event-message filter: IPv4 or IPv6 UDP to port 319, or Ethernet
// type 0x88f7 without the general-message bit, each with or without one
// VLAN tag; the result is the class bits and the PTP version.
static constexpr struct sock_filter ptp_filter[] = {
	// EtherType
	{0x28, 0, 0, 0xc},
	// IPv4
	{0x15, 0, 12, 0x800},
	{0x30, 0, 0, 0x17},
	{0x15, 0, 9, 0x11},
	{0x28, 0, 0, 0x14},
	{0x45, 7, 0, 0x1fff},
	{0xb1, 0, 0, 0xe},
	{0x48, 0, 0, 0x10},
	{0x15, 0, 4, 0x13f},
	{0x48, 0, 0, 0x16},
	{0x54, 0, 0, 0xf},
	{0x44, 0, 0, 0x10},
	{0x16, 0, 0, 0x0},
	{0x06, 0, 0, 0x0},
	// IPv6
	{0x15, 0, 9, 0x86dd},
	{0x30, 0, 0, 0x14},
	{0x15, 0, 6, 0x11},
	{0x28, 0, 0, 0x38},
	{0x15, 0, 4, 0x13f},
	{0x28, 0, 0, 0x3e},
	{0x54, 0, 0, 0xf},
	{0x44, 0, 0, 0x20},
	{0x16, 0, 0, 0x0},
	{0x06, 0, 0, 0x0},
	// one VLAN tag
	{0x15, 0, 32, 0x8100},
	{0x28, 0, 0, 0x10},
	{0x15, 0, 7, 0x88f7},
	{0x30, 0, 0, 0x12},
	{0x54, 0, 0, 0x8},
	{0x15, 0, 35, 0x0},
	{0x28, 0, 0, 0x12},
	{0x54, 0, 0, 0xf},
	{0x44, 0, 0, 0xc0},
	{0x16, 0, 0, 0x0},
	{0x15, 0, 12, 0x800},
	{0x30, 0, 0, 0x1b},
	{0x15, 0, 9, 0x11},
	{0x28, 0, 0, 0x18},
	{0x45, 7, 0, 0x1fff},
	{0xb1, 0, 0, 0x12},
	{0x48, 0, 0, 0x14},
	{0x15, 0, 4, 0x13f},
	{0x48, 0, 0, 0x1a},
	{0x54, 0, 0, 0xf},
	{0x44, 0, 0, 0x90},
	{0x16, 0, 0, 0x0},
	{0x06, 0, 0, 0x0},
	{0x15, 0, 8, 0x86dd},
	{0x30, 0, 0, 0x18},
	{0x15, 0, 6, 0x11},
	{0x28, 0, 0, 0x3c},
	{0x15, 0, 4, 0x13f},
	{0x28, 0, 0, 0x42},
	{0x54, 0, 0, 0xf},
	{0x44, 0, 0, 0xa0},
	{0x16, 0, 0, 0x0},
	{0x06, 0, 0, 0x0},
	// PTP directly over Ethernet
	{0x15, 0, 7, 0x88f7},
	{0x30, 0, 0, 0xe},
	{0x54, 0, 0, 0x8},
	{0x15, 0, 4, 0x0},
	{0x28, 0, 0, 0xe},
	{0x54, 0, 0, 0xf},
	{0x44, 0, 0, 0x40},
	{0x16, 0, 0, 0x0},
	{0x06, 0, 0, 0x0},
};
static_assert(sizeof(ptp_filter) / sizeof(ptp_filter[0]) == 66);
static_assert(ptp_filter[12].code == (BPF_RET | BPF_A) && ptp_filter[65].code == (BPF_RET | BPF_K));

static struct bpf_prog *ptp_insns;

unsigned int ptp_classify_raw(const struct sk_buff *skb)
{
	return bpf_prog_run(ptp_insns, skb);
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

// Built once at start-up and kept for the life of the system.
void ptp_classifier_init(void)
{
	struct sock_fprog_kern ptp_prog = {(u16)(sizeof(ptp_filter) / sizeof(ptp_filter[0])),
					   const_cast<struct sock_filter *>(ptp_filter)};

	BUG_ON(bpf_prog_create(&ptp_insns, &ptp_prog));
}
