// Tagged frames and "vlan" link messages against a fixture Ethernet device
// eth0 with two VLAN devices: eth0.5 (0x8100, tag kept out of the data)
// and eth0.6 (0x88a8, tag put back into the data). The first byte picks
// the path:
// - 0: a received frame (length and bytes from the input, data past the
//   Ethernet header) with the input's out-of-band tag, through
//   vlan_do_receive;
// - 1: the same bytes, tag first, through the tagged-frame GRO handler;
// - 2: a new-link request of kind "vlan" on eth0 whose VLAN attributes are
//   the input's bytes, the device it made (if any) deleted again.
// Invariants: no crash and nothing leaked; a claimed frame is on the VLAN
// device of its tag with no tag beside it, and its tag is in the data
// exactly for eth0.6; an unclaimed frame is either untouched or gone; GRO
// flushes what it cannot read; a request ends with an error of the
// validation set or creates a VLAN device on eth0 (deleted again).
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include <net/gro.h>
#include <net/if_vlan.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include <uapi/if_link.h>

namespace {

struct net_device *eth0, *v5, *v6;
struct socket *user;

netdev_tx_t sink_xmit(struct sk_buff *skb, struct net_device *) { kfree_skb(skb); return NETDEV_TX_OK; }
const struct net_device_ops eth_ops = {.ndo_start_xmit = sink_xmit};
void eth_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &eth_ops;
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

struct net_device *make_vlan(const char *name, u16 proto, u16 vid, u16 flags)
{
	struct net_device *dev = alloc_netdev(sizeof(struct vlan_dev_priv), name, NAME_USER, vlan_setup);
	if (!dev)
		abort();
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	vlan->vlan_proto = cpu_to_be16(proto);
	vlan->vlan_id = vid;
	vlan->real_dev = eth0;
	vlan->flags = flags;
	dev->mtu = eth0->mtu;
	dev->rtnl_link_ops = &vlan_link_ops;
	if (register_vlan_dev(dev, nullptr) || dev_change_flags(dev, dev->flags | IFFLAG_UP, nullptr))
		abort();
	return dev;
}

bool known_error(int err)
{
	return err == 0 || err == -EINVAL || err == -ERANGE || err == -EPROTONOSUPPORT || err == -EADDRNOTAVAIL ||
	       err == -EEXIST || err == -ENOBUFS || err == -ENOMEM || err == -EOPNOTSUPP || err == -ENODEV;
}

void receive(const u8 *bytes, size_t len, u16 proto, u16 tci, bool shared)
{
	struct sk_buff *skb = alloc_skb((unsigned int)len + ETH_HDR_LEN + 64, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + (unsigned int)len);
	memset(p, 0x02, ETH_HDR_LEN);
	put_unaligned_be16(ETHERTYPE_IPV4, p + 12);
	if (len)
		memcpy(p + ETH_HDR_LEN, bytes, len);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HDR_LEN);
	skb_set_network_header(skb, 0);
	skb_update_mac_len(skb);
	skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
	skb->dev = eth0;
	skb->vlan_proto = cpu_to_be16(proto);
	skb->vlan_tci = tci;
	struct sk_buff *extra = shared ? skb_get(skb) : nullptr, *orig = skb;

	rcu_read_lock();
	bool claimed = vlan_do_receive(&skb);
	rcu_read_unlock();
	struct net_device *want = vlan_find_dev(eth0, cpu_to_be16(proto), tci & VLAN_VID_MASK);
	if (claimed) {
		fuzz_check(skb && skb->dev == want, "claimed by the wrong device");
		fuzz_check(!skb_vlan_tag_present(skb), "tag still beside the frame");
		fuzz_check(skb->len == len, "length %u of %zu", skb->len, len);
		const u8 *mac = skb_mac_header(skb);
		if (want == v6)
			fuzz_check(skb->data - mac == VLAN_ETH_HDR_LEN && get_unaligned_be16(mac + 12) == 0x88a8 &&
					   get_unaligned_be16(mac + 14) == tci,
				   "tag not back in the data");
		else
			fuzz_check(skb->data - mac == ETH_HDR_LEN, "the data moved");
	} else {
		fuzz_check(!want || !skb, "a VLAN device's frame was left");
		fuzz_check(!skb || (skb == orig && skb->dev == eth0 && skb->vlan_tci == tci), "unclaimed frame changed");
	}
	kfree_skb(skb);
	if (extra)
		kfree_skb(extra);
}

void gro(const u8 *bytes, size_t len)
{
	struct sk_buff *skb = alloc_skb((unsigned int)len + 64, GFP_KERNEL);
	if (len)
		memcpy(skb_put(skb, (unsigned int)len), bytes, len);
	memset(skb->cb, 0, sizeof(skb->cb));
	LIST_HEAD(held);
	rcu_read_lock();
	struct sk_buff *pp = vlan_gro_receive(&held, skb);
	rcu_read_unlock();
	fuzz_check(!pp, "nothing was held, nothing to flush");
	if (len < VLAN_HDR_LEN)
		fuzz_check(GRO_CB(skb)->flush_now, "short tag not flushed");
	kfree_skb(skb);
}

void newlink(const u8 *bytes, size_t len)
{
	struct ifinfomsg ifm = {};
	std::string data((const char *)bytes, len);
	std::string req = std::string((const char *)&ifm, sizeof(ifm)) + nl_attr(LA_IFNAME, std::string("fz0", 4)) +
			  nl_attr(LA_LINK, nl_u32((u32)eth0->ifindex)) +
			  nl_attr(LA_LINKINFO | NLA_F_NESTED,
				  nl_attr(LI_KIND, std::string("vlan", 5)) + nl_attr(LI_DATA | NLA_F_NESTED, data));
	int sent = nl_send(user, nl_msg(RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_WANT_ACK | NLM_F_CREATE | NLM_F_EXCL, 3, req),
			   true);
	fuzz_check(sent > 0, "send %d", sent);
	for (nl_received r = nl_recv(user); r.ret > 0; r = nl_recv(user))
		for (auto &m : nl_split(r.data))
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
				fuzz_check(known_error(nl_s32(m, 16)), "error %d", nl_s32(m, 16));
	rtnl_lock();
	struct net_device *made = __dev_get_by_name(&init_net, "fz0");
	if (made) {
		fuzz_check(is_vlan_dev(made) && vlan_dev_priv(made)->real_dev == eth0, "not a VLAN on eth0");
		unregister_vlan_dev(made, nullptr);
	}
	rtnl_unlock();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	host_user_reset();
	if (vlan_netlink_init())
		abort();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	eth0 = alloc_netdev(0, "eth0", NAME_USER, eth_setup);
	static const u8 addr[6] = {0x02, 0, 0, 0, 0, 1};
	dev_addr_set(eth0, addr);
	if (register_netdev(eth0))
		abort();
	rtnl_lock();
	if (dev_open(eth0, nullptr))
		abort();
	v5 = make_vlan("eth0.5", ETHERTYPE_8021Q, 5, VLAN_FLAG_REORDER_HDR);
	v6 = make_vlan("eth0.6", ETHERTYPE_8021AD, 6, 0);
	// A block of 512 device slots stays with eth0's VLAN information once made:
	// make every block now, so that an input that creates a device allocates
	// nothing that outlives it.
	for (u16 proto : {ETHERTYPE_8021Q, ETHERTYPE_8021AD})
		for (u16 block = 0; block < VLAN_GROUP_ARRAY_SPLIT_PARTS; block++)
			unregister_vlan_dev(make_vlan("fzb", proto, (u16)(block * VLAN_GROUP_ARRAY_PART_LEN + 100), 0), nullptr);
	rtnl_unlock();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 mode = in.u8() % 3;
	u8 opts = in.u8();
	u16 tci = in.u16();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 4000)
		return 0;
	fuzz::Bytes bytes(rest, len);

	rcu_barrier();
	fuzz::NoLeaks no_leaks;
	if (mode == 0)
		receive(bytes.data(), len, opts & 1 ? ETHERTYPE_8021AD : (opts & 2 ? 0x9100 : ETHERTYPE_8021Q), tci,
			opts & 4);
	else if (mode == 1)
		gro(bytes.data(), len);
	else
		newlink(bytes.data(), len);
	rcu_barrier();
	return 0;
}
