// Fragmenting a reassembled packet again on its way from a traffic-control
// action to a device. The link-layer header is kept aside, the IPv4
// fragmenter cuts the network packet by a route of the device's MTU, and
// each piece gets the header back before it is sent.
#include <net/sch_frag.h>
#include <net/pkt_cls.h>
#include <net/qdisc.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/if_vlan.h>
#include <zelvo/skbuff.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/module.h>

atomic_t tcf_frag_xmit_count;
EXPORT_SYMBOL(tcf_frag_xmit_count);

// An Ethernet header with one VLAN tag.
#define SCH_FRAG_L2_MAX 18
#define ETHERTYPE_IPV4 0x0800
#define ETHERTYPE_IPV6 0x86DD
#define ETHERTYPE_VLAN 0x8100
#define ETHERTYPE_QINQ 0x88A8
#define VLAN_TAG_PRESENT 0x1000
#define ETH_HEADER_LEN 14
#define VLAN_DEPTH_MAX 8

// What every fragment of the packet being cut gets back; one per processor,
// filled before the fragmenter runs and read by its per-fragment callback.
struct sch_frag_data {
	unsigned long dst;
	struct qdisc_skb_cb cb;
	__be16 inner_protocol;
	u16 vlan_tci;
	__be16 vlan_proto;
	unsigned int l2_len;
	u8 l2_data[SCH_FRAG_L2_MAX];
	tcf_xmit_fn xmit;
};
// One processor: one record.
static struct sch_frag_data sch_frag_data_storage;

static int sch_frag_fragment_xmit(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	struct sch_frag_data *data = &sch_frag_data_storage;

	if (skb_own_head(skb, data->l2_len)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	// The fragment leaves with the packet's own route and control block, not the stand-in.
	skb_dst_drop(skb);
	struct dst_entry *saved = (struct dst_entry *)(data->dst & SKB_DST_PTRMASK);
	if (saved && dst_hold_live(saved))
		skb_dst_set(skb, saved);
	memcpy(skb->cb, &data->cb, sizeof(data->cb));
	skb->inner_protocol = data->inner_protocol;
	if (data->vlan_tci & VLAN_TAG_PRESENT) {
		skb->vlan_proto = data->vlan_proto;
		skb->vlan_tci = data->vlan_tci & ~VLAN_TAG_PRESENT;
	} else {
		__vlan_hwaccel_clear_tag(skb);
	}
	memcpy(skb_push(skb, data->l2_len), data->l2_data, data->l2_len);
	skb_rcsum_inserted(skb, skb->data, data->l2_len, 0);
	skb_reset_mac_header(skb);
	return data->xmit(skb);
}

// The stand-in route's only answer: the device's MTU.
static u32 sch_frag_dst_mtu(const struct dst_entry *dst) { return READ_ONCE(dst->dev->mtu); }
static struct dst_ops sch_frag_dst_ops = {
	.family = 2,
	.mtu = sch_frag_dst_mtu,
};

// The protocol under up to eight VLAN tags carried in the packet.
static __be16 sch_frag_protocol(const struct sk_buff *skb)
{
	__be16 proto = skb->protocol;
	int off = ETH_HEADER_LEN;

	for (int depth = 0; depth < VLAN_DEPTH_MAX; depth++) {
		if (proto != htons(ETHERTYPE_VLAN) && proto != htons(ETHERTYPE_QINQ))
			break;
		u8 tag[4];
		if (skb_copy_bits(skb, off, tag, 4))
			break;
		memcpy(&proto, tag + 2, 2);
		off += 4;
	}
	return proto;
}

static void sch_frag_prepare(struct sk_buff *skb, tcf_xmit_fn xmit)
{
	struct sch_frag_data *data = &sch_frag_data_storage;
	unsigned int hlen = (unsigned int)skb_network_offset(skb);

	data->dst = skb->refdst;
	memcpy(&data->cb, skb->cb, sizeof(data->cb));
	data->xmit = xmit;
	data->inner_protocol = skb->inner_protocol;
	if (skb_vlan_tag_present(skb)) {
		data->vlan_tci = skb->vlan_tci | VLAN_TAG_PRESENT;
		data->vlan_proto = skb->vlan_proto;
	} else {
		data->vlan_tci = 0;
		data->vlan_proto = 0;
	}
	data->l2_len = hlen;
	memcpy(data->l2_data, skb->data, hlen);
	memset(ip_cb(skb), 0, sizeof(struct ip_skb_cb));
	skb_pull(skb, hlen);
}

static int sch_frag_split(struct sk_buff *skb, u16 mru, tcf_xmit_fn xmit)
{
	int l2_len = skb_network_offset(skb);

	if (l2_len < 0 || l2_len > SCH_FRAG_L2_MAX) {
		if (net_ratelimit())
			pr_warn("L2 header too long to fragment\n");
		kfree_skb(skb);
		return -1;
	}
	__be16 proto = sch_frag_protocol(skb);
	if (proto == htons(ETHERTYPE_IPV4)) {
		struct ipv4_route stand_in;

		memset(&stand_in, 0, sizeof(stand_in));
		stand_in.dst.dev = skb->dev;
		stand_in.dst.ops = &sch_frag_dst_ops;
		dst_init_metrics(&stand_in.dst, dst_default_metrics.metrics, true);
		// Never counted down to nothing: it lives on this stack frame only.
		rcuref_init(&stand_in.dst.refcnt, 1);
		stand_in.dst.flags = DST_NOCOUNT;
		INIT_LIST_HEAD(&stand_in.dst.uncached_link);

		sch_frag_prepare(skb, xmit);
		unsigned long orig_dst = skb->refdst;
		skb_dst_set_noref(skb, &stand_in.dst);
		ip_cb(skb)->frag_max_size = mru;
		int ret = ip_do_fragment(dev_net(skb->dev), skb->sk, skb, sch_frag_fragment_xmit);
		if (!(orig_dst & SKB_DST_NOREF))
			dst_release((struct dst_entry *)(orig_dst & SKB_DST_PTRMASK));
		return ret;
	}
	// IPv6 fragmentation comes with the IPv6 packet path; until then such packets are refused like others.
	if (net_ratelimit())
		pr_warn("Fail frag %s: eth=%x, MRU=%d, MTU=%d\n", skb->dev->name, ntohs(proto), mru, skb->dev->mtu);
	kfree_skb(skb);
	return -1;
}

int sch_frag_xmit_hook(struct sk_buff *skb, tcf_xmit_fn xmit)
{
	u16 mru = ((struct tc_skb_cb *)skb->cb)->mru;

	if (mru && skb->len > mru + skb->dev->link_header_len)
		return sch_frag_split(skb, mru, xmit);
	return xmit(skb);
}
EXPORT_SYMBOL(sch_frag_xmit_hook);
