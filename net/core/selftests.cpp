// Generic self-tests: the carrier, the PHY, and UDP and TCP test packets
// sent straight to the device with the PHY in internal loopback, each
// recognised by a marker and an id when it comes back.
#include <net/selftests.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/phy.h>
#include <zelvo/skbuff.h>
#include <zelvo/checksum.h>
#include <zelvo/completion.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/errno.h>
#include <zelvo/byteorder.h>
#include <net/ip.h>

// Runs a fixed table of checks on a network device and reports one result for each. The packet
// tests fill a loopback_test_attrs and pass it to __loopback_test, which registers a receive
// handler, sends a frame built by loopback_test_get_skb and waits. loopback_test_validate inspects
// incoming frames and signals a match through the loopback_test_state it shares with the waiting
// sender. Loopback has to be switched on before the packet tests and off after them, so the order
// of the table matters.
enum {
	ST_ETH_P_IP = 0x0800,
	ST_PROTO_TCP = 6,
	ST_PROTO_UDP = 17,
	ST_IP_HLEN = 20,
	ST_UDP_HLEN = 8,
	ST_TCP_HLEN = 20,
	// Four zero bytes, the 8-byte marker at offset 4 and the id at offset 12 add up to 13.
	ST_TEST_HLEN = 13,
	ST_DEFAULT_TIMEOUT = 20,
	ST_COUNT = 7,
	ST_IP_ALIGN = 2,
};

// The test header behind the transport header: version 0, the marker, the id.
static const u8 loopback_test_marker[8] = {0x5a, 0x4c, 0x56, 0x54, 0x45, 0x53, 0x54, 0x31};

// Zeroed fields act as defaults: a null src or dst is neither written nor checked, and timeout 0
// becomes ST_DEFAULT_TIMEOUT. The id is an output, set by loopback_test_get_skb and compared by
// the handler.
struct loopback_test_attrs {
	const u8 *src;
	const u8 *dst;
	u32 ip_src;
	u32 ip_dst;
	bool tcp;
	u16 sport;
	u16 dport;
	int timeout;
	int size;
	// Length to which the whole frame is filled up, Ethernet header included; 0 adds no padding.
	int pad_to;
	u8 id;
	u16 queue;
};

struct loopback_test_state {
	struct loopback_test_attrs *attr;
	struct packet_type pt;
	struct completion comp;
	bool ok;
};

static u8 loopback_test_id;

static void put_be16(u8 *p, u16 v) { p[0] = (u8)(v >> 8); p[1] = (u8)v; }
static u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

static struct sk_buff *loopback_test_get_skb(struct net_device *ndev, struct loopback_test_attrs *attr)
{
	int thlen = attr->tcp ? ST_TCP_HLEN : ST_UDP_HLEN;
	// Without payload or padding, a UDP frame takes 20 + 8 + 13 + 14 = 55 bytes and a TCP frame
	// 67.
	int size = attr->size + ST_IP_HLEN + thlen + ST_TEST_HLEN + ETH_HDR_LEN;
	int iplen, udplen;
	struct sk_buff *skb;
	struct ethhdr *eh;
	struct ipv4_header *ih;
	u8 *th, *test;

	if (attr->pad_to > size)
		size = attr->pad_to;
	// Two bytes more in front put the IPv4 header on a word boundary.
	skb = alloc_skb((unsigned int)size + ST_IP_ALIGN, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, ST_IP_ALIGN + ETH_HDR_LEN);
	skb->dev = ndev;

	eh = (struct ethhdr *)skb_push(skb, ETH_HDR_LEN);
	skb_reset_mac_header(skb);
	memset(eh, 0, ETH_HDR_LEN);
	if (attr->dst)
		ether_addr_copy(eh->h_dest, attr->dst);
	if (attr->src)
		ether_addr_copy(eh->h_source, attr->src);
	eh->h_proto = cpu_to_be16(ST_ETH_P_IP);
	// Pulled off again once filled, so that skb->len counts from the IP header until the push near
	// the end.
	skb_pull(skb, ETH_HDR_LEN);

	skb_reset_network_header(skb);
	ih = (struct ipv4_header *)skb_put_zero(skb, ST_IP_HLEN);
	skb_set_transport_header(skb, ST_IP_HLEN);
	th = (u8 *)skb_put_zero(skb, (unsigned int)thlen);
	put_be16(th, attr->sport);
	put_be16(th + 2, attr->dport);
	if (attr->tcp) {
		// The upper four bits give the TCP header length in 32-bit words: 5 words are 20 bytes.
		th[12] = 5 << 4;
	} else {
		// A pad_to of 1500 gives a UDP length of 1500 - 14 - 20 = 1466 and, below, an IP total
		// length of 1486.
		udplen = attr->pad_to ? attr->pad_to - ETH_HDR_LEN - ST_IP_HLEN : ST_UDP_HLEN + ST_TEST_HLEN + attr->size;
		put_be16(th + 4, (u16)udplen);
	}

	iplen = attr->pad_to ? attr->pad_to - ETH_HDR_LEN : ST_IP_HLEN + thlen + ST_TEST_HLEN + attr->size;
	ih->ihl = 5;
	ih->version = 4;
	ih->tot_len = cpu_to_be16((u16)iplen);
	ih->ttl = 32;
	ih->protocol = attr->tcp ? ST_PROTO_TCP : ST_PROTO_UDP;
	ih->saddr = attr->ip_src;
	ih->daddr = attr->ip_dst;
	// Sums the header as it stands, so the fields above must be final by now.
	ip_send_check(ih);

	test = (u8 *)skb_put_zero(skb, ST_TEST_HLEN);
	memcpy(test + 4, loopback_test_marker, sizeof(loopback_test_marker));
	// A new id for each frame lets the handler turn away a late one from an earlier test.
	attr->id = loopback_test_id++;
	test[12] = attr->id;
	if (attr->size)
		skb_put_zero(skb, (unsigned int)attr->size);
	if (attr->pad_to > (int)skb->len + ETH_HDR_LEN)
		skb_put_zero(skb, (unsigned int)(attr->pad_to - (int)skb->len - ETH_HDR_LEN));

	if (attr->tcp) {
		// Measured after the padding and before the Ethernet header is pushed, so it covers
		// exactly the TCP header and everything behind it.
		int l4len = (int)skb->len - ST_IP_HLEN;

		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = 16;
		*(__sum16 *)(th + 16) = (__sum16)~csum_ipv4_pseudo_header(ih->saddr, ih->daddr, (u32)l4len, ST_PROTO_TCP, 0);
	} else {
		udp4_hwcsum(skb, ih->saddr, ih->daddr);
	}
	skb_push(skb, ETH_HDR_LEN);
	skb->protocol = cpu_to_be16(ST_ETH_P_IP);
	skb->pkt_type = PKT_TYPE_HOST;
	return skb;
}

// Uses up the caller's reference to skb on every path and returns 0 throughout. A frame that does
// not match is just dropped, and the test keeps waiting.
static int loopback_test_validate(struct sk_buff *skb, struct net_device *, struct packet_type *pt,
				  struct net_device *)
{
	struct loopback_test_state *tpriv = (struct loopback_test_state *)pt->owner_priv;
	const struct loopback_test_attrs *attr = tpriv->attr;
	const struct ethhdr *eh;
	const struct ipv4_header *ih;
	const u8 *th, *test;
	unsigned int ihl, thlen;

	// Linearising can rearrange the buffer, so a shared one is first exchanged for a clone of our
	// own.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		kfree_skb(skb);
		skb = nskb;
		if (!skb)
			return 0;
	}
	if (skb_linearise(skb))
		goto out;
	if (skb_headlen(skb) < ST_IP_HLEN + ST_TEST_HLEN)
		goto out;

	eh = (const struct ethhdr *)skb_mac_header(skb);
	if (attr->dst && !ether_addr_equal(eh->h_dest, attr->dst))
		goto out;
	if (attr->src && !ether_addr_equal(eh->h_source, attr->src))
		goto out;

	ih = (const struct ipv4_header *)skb_network_header(skb);
	ihl = (unsigned int)ih->ihl * 4;
	thlen = attr->tcp ? ST_TCP_HLEN : ST_UDP_HLEN;
	// The transport and test headers lie behind the IP header's own length;
	// a short packet must not be read past its end.
	if ((unsigned int)(skb_tail_pointer(skb) - (const u8 *)ih) < ihl + thlen + ST_TEST_HLEN)
		goto out;
	th = (const u8 *)ih + ihl;
	if (ih->protocol != (attr->tcp ? ST_PROTO_TCP : ST_PROTO_UDP))
		goto out;
	if (get_be16(th + 2) != attr->dport)
		goto out;
	test = th + thlen;
	if (memcmp(test + 4, loopback_test_marker, sizeof(loopback_test_marker)))
		goto out;
	if (test[12] != attr->id)
		goto out;
	// Set before complete(), because the waiter reads ok as soon as it wakes.
	tpriv->ok = true;
	complete(&tpriv->comp);
out:
	kfree_skb(skb);
	return 0;
}

static int __loopback_test(struct net_device *ndev, struct loopback_test_attrs *attr)
{
	struct loopback_test_state *tpriv;
	struct sk_buff *skb;
	long timeout;
	int ret;

	tpriv = (struct loopback_test_state *)kzalloc(sizeof(*tpriv), GFP_KERNEL);
	if (!tpriv)
		return -ENOMEM;
	tpriv->ok = false;
	init_completion(&tpriv->comp);
	tpriv->pt.type = cpu_to_be16(ST_ETH_P_IP);
	tpriv->pt.handler = loopback_test_validate;
	tpriv->pt.dev = ndev;
	tpriv->pt.owner_priv = tpriv;
	tpriv->attr = attr;
	// Registered before sending, or a frame that comes back at once would be missed.
	dev_add_pack(&tpriv->pt);

	skb = loopback_test_get_skb(ndev, attr);
	if (!skb) {
		ret = -ENOMEM;
		goto cleanup;
	}
	ret = __dev_direct_xmit(skb, attr->queue);
	// Results from 1 to 14 mean the buffer is already gone, so they only turn into an error;
	// freeing it there would free it twice.
	if (ret > 14) {
		// Not consumed: the buffer is still ours.
		kfree_skb(skb);
		ret = -ENETUNREACH;
	} else if (ret > 0) {
		ret = -ENETUNREACH;
	}
	if (ret)
		goto cleanup;

	timeout = attr->timeout ? attr->timeout : ST_DEFAULT_TIMEOUT;
	// The return value is not needed: ok decides, so a match that lands just as the wait ends
	// still passes.
	wait_for_completion_timeout(&tpriv->comp, (unsigned long)timeout);
	ret = tpriv->ok ? 0 : -ETIMEDOUT;
cleanup:
	// The handler reaches tpriv through owner_priv, so it must be unhooked before the memory is
	// freed.
	dev_remove_pack(&tpriv->pt);
	kfree(tpriv);
	return ret;
}

static int net_test_netif_carrier(struct net_device *ndev) { return netif_carrier_ok(ndev) ? 0 : -ENOLINK; }

// net_selftest records -EOPNOTSUPP but does not count it as a failure, so a device without a PHY
// is not marked failed by this check.
static int net_test_phy_phydev(struct net_device *ndev) { return ndev->phydev ? 0 : -EOPNOTSUPP; }

static int net_test_phy_loopback_enable(struct net_device *ndev)
{
	if (!ndev->phydev)
		return -EOPNOTSUPP;
	return phy_loopback(ndev->phydev, true);
}

static int net_test_phy_loopback_disable(struct net_device *ndev)
{
	if (!ndev->phydev)
		return -EOPNOTSUPP;
	return phy_loopback(ndev->phydev, false);
}

static int net_test_phy_loopback_udp(struct net_device *ndev)
{
	struct loopback_test_attrs attr = {};

	attr.dst = ndev->dev_addr;
	return __loopback_test(ndev, &attr);
}

static int net_test_phy_loopback_udp_mtu(struct net_device *ndev)
{
	struct loopback_test_attrs attr = {};

	attr.dst = ndev->dev_addr;
	// Makes the frame, not the IP packet, as long as the MTU.
	attr.pad_to = (int)ndev->mtu;
	return __loopback_test(ndev, &attr);
}

// Sends a lone segment with no flags set and both ports 0; no connection is involved.
static int net_test_phy_loopback_tcp(struct net_device *ndev)
{
	struct loopback_test_attrs attr = {};

	attr.dst = ndev->dev_addr;
	attr.tcp = true;
	return __loopback_test(ndev, &attr);
}

// An entry's index is also its slot in the result buffer and, plus one, the number shown in its
// string.
static const struct net_test {
	char name[ETH_GSTRING_LEN];
	int (*fn)(struct net_device *ndev);
} net_selftests[ST_COUNT] = {
	{"Carrier                       ", net_test_netif_carrier},
	{"PHY dev is present            ", net_test_phy_phydev},
	{"PHY internal loopback, enable ", net_test_phy_loopback_enable},
	{"PHY internal loopback, UDP    ", net_test_phy_loopback_udp},
	{"PHY internal loopback, MTU    ", net_test_phy_loopback_udp_mtu},
	{"PHY internal loopback, TCP    ", net_test_phy_loopback_tcp},
	{"PHY internal loopback, disable", net_test_phy_loopback_disable},
};

void net_selftest(struct net_device *ndev, struct ethtool_test *etest, u64 *buf)
{
	// buf must hold ST_COUNT values. Clearing comes before the flag check, so a refused run leaves
	// zeros.
	memset(buf, 0, sizeof(*buf) * ST_COUNT);
	loopback_test_id = 0;
	// An exact comparison: the offline flag combined with another bit is refused too.
	if (etest->flags != ETH_TEST_FL_OFFLINE) {
		netdev_err(ndev, "Only offline tests are supported\n");
		etest->flags |= ETH_TEST_FL_FAILED;
		return;
	}
	for (int i = 0; i < ST_COUNT; i++) {
		int ret = net_selftests[i].fn(ndev);

		// Widening through s64 keeps the sign, so a negative error reads back correctly as a
		// signed 64-bit value.
		buf[i] = (u64)(s64)ret;
		// A failure does not end the loop, so the last entry still switches loopback off.
		if (ret && ret != -EOPNOTSUPP)
			etest->flags |= ETH_TEST_FL_FAILED;
	}
}

int net_selftest_get_count(void) { return ST_COUNT; }

// data needs ST_COUNT slots of ETH_GSTRING_LEN bytes; snprintf cuts longer text so that it ends
// inside its slot.
void net_selftest_get_strings(u8 *data)
{
	for (int i = 0; i < ST_COUNT; i++)
		snprintf((char *)data + i * ETH_GSTRING_LEN, ETH_GSTRING_LEN, "%2d. %s", i + 1, net_selftests[i].name);
}
