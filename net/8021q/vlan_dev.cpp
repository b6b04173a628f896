// The VLAN device: set-up, initialisation and release, its device, header
// and ethtool operations, the transmit path that tags frames for the real
// device, the priority maps and the flag changes.
#include <net/if_vlan.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/percpu.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/module.h>
#include <zelvo/irqflags.h>
#include <zelvo/net_tstamp.h>
#include <net/macsec.h>
#include <net/net_namespace.h>
#include <net/netpoll.h>
#include <uapi/sockios.h>

// The queueing results that count as sent: taken, or taken under congestion.
enum { VLAN_XMIT_SUCCESS = 0, VLAN_XMIT_CN = 2 };

/* ---- Priority maps ---- */

void vlan_dev_set_ingress_priority(const struct net_device *dev, u32 skb_prio, u16 vlan_prio)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	u32 &slot = vlan->ingress_priority_map[vlan_prio & 7];

	// The counter holds the number of non-zero slots, so only a change to or from zero moves it: 0
	// to 5 adds one, 5 to 6 changes nothing, 6 to 0 takes one away.
	if (slot && !skb_prio)
		vlan->nr_ingress_mappings--;
	else if (!slot && skb_prio)
		vlan->nr_ingress_mappings++;
	slot = skb_prio;
}

// The map is 16 lists chosen by the low four bits of skb_prio, so priorities 2 and 18 share list
// 2. Mapping a priority to 0 keeps its entry instead of unlinking it, so a transmit walking the
// list never meets a freed one.
int vlan_dev_set_egress_priority(const struct net_device *dev, u32 skb_prio, u16 vlan_prio)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct vlan_priority_tci_mapping *mp, *np;
	// Stored in its place within the TCI, so that transmit only has to OR it in: priority 5
	// becomes 0xA000. The mask cuts off values above 7.
	u16 vlan_qos = (u16)((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);

	for (mp = vlan->egress_priority_map[skb_prio & 0xF]; mp; mp = mp->next) {
		if (mp->priority == skb_prio) {
			if (mp->vlan_qos && !vlan_qos)
				vlan->nr_egress_mappings--;
			else if (!mp->vlan_qos && vlan_qos)
				vlan->nr_egress_mappings++;
			WRITE_ONCE(mp->vlan_qos, vlan_qos);
			return 0;
		}
	}
	np = (struct vlan_priority_tci_mapping *)kmalloc(sizeof(*np), GFP_KERNEL);
	if (!np)
		return -ENOBUFS;
	np->next = vlan->egress_priority_map[skb_prio & 0xF];
	np->priority = skb_prio;
	np->vlan_qos = vlan_qos;
	// The transmit path reads the lists without a lock: publish a complete entry.
	smp_wmb();
	WRITE_ONCE(vlan->egress_priority_map[skb_prio & 0xF], np);
	if (vlan_qos)
		vlan->nr_egress_mappings++;
	return 0;
}

// Frees without a grace period, so it may run only once transmit can no longer walk the lists;
// vlan_dev_uninit calls it at teardown.
void vlan_dev_free_egress_priority(const struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);

	for (unsigned int i = 0; i < ARRAY_SIZE(vlan->egress_priority_map); i++) {
		struct vlan_priority_tci_mapping *pm;

		while ((pm = vlan->egress_priority_map[i]) != nullptr) {
			vlan->egress_priority_map[i] = pm->next;
			kfree(pm);
		}
	}
}

// Returns bits ready for the TCI, or 0, the lowest value, for a priority without an entry. The
// whole priority is compared, because a list mixes values with equal low bits.
u16 vlan_dev_get_egress_qos_mask(struct net_device *dev, u32 skprio)
{
	const struct vlan_priority_tci_mapping *mp;

	for (mp = READ_ONCE(vlan_dev_priv(dev)->egress_priority_map[skprio & 0xF]); mp; mp = READ_ONCE(mp->next)) {
		if (mp->priority == skprio)
			return READ_ONCE(mp->vlan_qos);
	}
	return 0;
}

// Only bits in mask change, and one unknown bit in mask rejects the whole call. With flags at 0x1,
// a call with flags 0x4 and mask 0x5 leaves 0x4.
int vlan_dev_change_flags(const struct net_device *dev, u32 flags, u32 mask)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);

	if (mask & ~(u32)VLAN_FLAGS_ALL)
		return -EINVAL;
	vlan->flags = (u16)((vlan->flags & ~mask) | (flags & mask));
	return 0;
}

void vlan_dev_get_realdev_name(const struct net_device *dev, char *result, size_t size)
{
	strscpy_pad(result, vlan_dev_priv(dev)->real_dev->name, size);
}

// Follows the real device only while the address is a borrowed one. False means the VLAN device
// has an address of its own, which vlan_dev_open must then register with the real device.
bool vlan_dev_inherit_address(struct net_device *dev, struct net_device *real_dev)
{
	if (dev->addr_assign_type != ADDR_STOLEN)
		return false;
	dev_addr_set(dev, real_dev->dev_addr);
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return true;
}

/* ---- Header operations ---- */

static int vlan_dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
				const void *daddr, const void *saddr, unsigned int len)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	unsigned int vhdrlen = 0;
	int rc;

	// Headers are pushed from back to front, so the tag goes in before the link header.
	// vlan_dev_hard_start_xmit later finds the VLAN protocol at offset 12 and adds no second tag.
	if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
		u8 *vhdr = (u8 *)skb_push(skb, VLAN_HDR_LEN);
		u16 tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));

		put_unaligned_be16(tci, vhdr);
		// 802.3 pseudo types carry the length instead.
		u16 encap = (type != ETHERTYPE_8023 && type != ETHERTYPE_8022) ? type : (u16)len;
		put_unaligned_be16(encap, vhdr + 2);
		skb->protocol = vlan->vlan_proto;
		// The payload's type has moved into the tag, so the link header must announce the tag
		// instead.
		type = be16_to_cpu(vlan->vlan_proto);
		vhdrlen = VLAN_HDR_LEN;
	}
	// Has to be settled before dev is switched to the real device, whose address may differ.
	if (!saddr)
		saddr = dev->dev_addr;
	dev = vlan->real_dev;
	rc = dev->header_ops && dev->header_ops->create
		     ? dev->header_ops->create(skb, dev, type, daddr, saddr, len + vhdrlen)
		     : 0;
	// A positive result is the length of the header. The real device did not count the tag, so 14
	// becomes 18; zero and errors pass through unchanged.
	if (rc > 0)
		rc += (int)vhdrlen;
	return rc;
}

// Builds the link header as for an untagged frame: the tag is added beside the data in
// vlan_dev_hard_start_xmit.
static int vlan_passthru_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
				     const void *daddr, const void *saddr, unsigned int len)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;

	if (!saddr)
		saddr = dev->dev_addr;
	return real_dev->header_ops->create(skb, real_dev, type, daddr, saddr, len);
}

// Finds the type behind the tags. It gives 0 if the frame ends too early, if mac_len is too small
// to hold a tag, or if eight tag headers in a row lead to yet another tag.
static __be16 vlan_parse_protocol(const struct sk_buff *skb)
{
	__be16 proto;

	if (skb_copy_bits(skb, 12, &proto, 2))
		return 0;
	if (!ethertype_is_vlan(proto))
		return proto;
	int off;
	// Without a mac_len the first tag follows the Ethernet header, at 14. Otherwise mac_len
	// includes the tags, and stepping back 4 lands on the last of them: 18 gives 14, 22 gives 18.
	if (!skb->mac_len)
		off = ETH_HDR_LEN;
	else if (skb->mac_len < VLAN_HDR_LEN) {
		WARN_ON_ONCE(1);
		return 0;
	} else
		off = skb->mac_len - VLAN_HDR_LEN;
	// The bound keeps a frame made up of nothing but tags from holding the loop for its whole
	// length.
	for (int depth = 0; depth < 8; depth++) {
		u8 hdr[VLAN_HDR_LEN];

		if (skb_copy_bits(skb, off, hdr, VLAN_HDR_LEN))
			return 0;
		memcpy(&proto, hdr + 2, 2);
		if (!ethertype_is_vlan(proto))
			return proto;
		off += VLAN_HDR_LEN;
	}
	return 0;
}

static const struct header_ops vlan_header_ops = {
	.create = vlan_dev_hard_header,
	.parse = eth_header_parse,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
	.parse_protocol = vlan_parse_protocol,
};

static const struct header_ops vlan_passthru_header_ops = {
	.create = vlan_passthru_hard_header,
	.parse = eth_header_parse,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
	.parse_protocol = vlan_parse_protocol,
};

// The two protocols have separate feature bits, so hardware may insert 802.1Q tags and still not
// 802.1ad ones.
static bool vlan_hw_offload_capable(netdev_features_t features, __be16 proto)
{
	if (proto == cpu_to_be16(ETHERTYPE_8021Q) && (features & NETDEV_FEAT(TX_VLAN_HW_INSERT)))
		return true;
	if (proto == cpu_to_be16(ETHERTYPE_8021AD) && (features & NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT)))
		return true;
	return false;
}

// Decides how headers are built, from the real device's features at this moment and the VLAN
// protocol. It has to be called again when the insertion features change.
void vlan_dev_set_header(struct net_device *dev, struct net_device *real_dev)
{
	if (vlan_hw_offload_capable(real_dev->features, vlan_dev_priv(dev)->vlan_proto)) {
		dev->header_ops = &vlan_passthru_header_ops;
		dev->link_header_len = real_dev->link_header_len;
	} else {
		dev->header_ops = &vlan_header_ops;
		// Reserves room for a tag written into the data: 14 becomes 18.
		dev->link_header_len = (u16)(real_dev->link_header_len + VLAN_HDR_LEN);
	}
}

/* ---- Device operations ---- */

static netdev_tx_t vlan_dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	__be16 type = 0;

	// A frame too short for an Ethernet header leaves type at 0, which matches no VLAN protocol,
	// so the tag is set below.
	if (skb->len >= ETH_HDR_LEN)
		memcpy(&type, skb->data + 12, 2);
	// A frame that carries our tag already (the header step put it there) goes out as it is.
	if ((vlan->flags & VLAN_FLAG_REORDER_HDR) || type != vlan->vlan_proto) {
		// Id and priority bits do not overlap: id 100 with a mapping of 0xA000 gives 0xA064.
		u16 tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));

		skb->vlan_proto = vlan->vlan_proto;
		skb->vlan_tci = tci;
	}
	skb->dev = vlan->real_dev;
	// Read now, because the buffer may already be freed when the queueing call returns.
	unsigned int len = skb->len;
	int ret;
	// With interrupts off only polling can send: through our netpoll handle on the real device.
	if (unlikely(irqs_disabled())) {
		if (vlan->netpoll) {
			netpoll_send_skb(vlan->netpoll, skb);
		} else {
			dev_kfree_skb_any_reason(skb, DROP_REASON_NOT_SPECIFIED);
		}
		ret = VLAN_XMIT_SUCCESS;
	} else {
		ret = dev_queue_xmit(skb);
	}
	struct vlan_pcpu_stats *stats = this_cpu_ptr(vlan->vlan_pcpu_stats);

	if (likely(ret == VLAN_XMIT_SUCCESS || ret == VLAN_XMIT_CN)) {
		write_seqcount_begin(&stats->syncp);
		stats->tx_packets++;
		stats->tx_bytes += len;
		write_seqcount_end(&stats->syncp);
	} else {
		unsigned long flags;

		// This counter is outside the sequence count and is read on its own with READ_ONCE.
		// Interrupts are off so that nothing on this CPU can cut into the read-modify-write.
		local_irq_save(flags);
		stats->tx_dropped++;
		local_irq_restore(flags);
	}
	return (netdev_tx_t)ret;
}

static int vlan_dev_change_mtu(struct net_device *dev, int new_mtu)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
	// Frames leave through the real device, so its MTU is the upper limit. The tag is not
	// subtracted: over a real MTU of 1500 the VLAN may use 1500 as well.
	unsigned int max_mtu = real_dev->mtu;

	if (max_mtu < (unsigned int)new_mtu)
		return -ERANGE;
	WRITE_ONCE(dev->mtu, (u32)new_mtu);
	return 0;
}

static int vlan_dev_open(struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct net_device *real_dev = vlan->real_dev;
	int err;

	// Loose binding lets the VLAN device come up while the real device is down.
	if (!(real_dev->flags & IFFLAG_UP) && !(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
		return -ENETDOWN;
	// Three cases: equal addresses need nothing, a borrowed address is refreshed by
	// vlan_dev_inherit_address, and an address of its own is added to the real device's unicast
	// list so that frames for it are accepted.
	if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr) && !vlan_dev_inherit_address(dev, real_dev)) {
		err = dev_uc_add(real_dev, dev->dev_addr);
		if (err < 0)
			return err;
	}
	if (dev->flags & IFFLAG_ALLMULTI) {
		err = dev_set_allmulti(real_dev, 1);
		if (err < 0)
			goto del_unicast;
	}
	if (dev->flags & IFFLAG_PROMISC) {
		err = dev_set_promiscuity(real_dev, 1);
		if (err < 0)
			goto clear_allmulti;
	}
	memcpy(vlan->real_dev_addr, real_dev->dev_addr, ETH_ADDR_LEN);
	// With bridge binding the carrier does not follow the real device, here or in vlan_dev_stop.
	if (netif_carrier_ok(real_dev) && !(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
		netif_carrier_on(dev);
	return 0;

// The labels undo the steps in reverse and fall through from one to the next.
clear_allmulti:
	if (dev->flags & IFFLAG_ALLMULTI)
		dev_set_allmulti(real_dev, -1);
del_unicast:
	// An equal address was never added, so it must not be removed. That includes one just
	// refreshed by vlan_dev_inherit_address.
	if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
		dev_uc_del(real_dev, dev->dev_addr);
	netif_carrier_off(dev);
	return err;
}

static int vlan_dev_stop(struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct net_device *real_dev = vlan->real_dev;

	// Withdraws the addresses that vlan_dev_set_rx_mode pushed down, so the real device stops
	// accepting frames for a closed VLAN device.
	dev_mc_unsync(real_dev, dev);
	dev_uc_unsync(real_dev, dev);
	if (dev->flags & IFFLAG_ALLMULTI)
		dev_set_allmulti(real_dev, -1);
	if (dev->flags & IFFLAG_PROMISC)
		dev_set_promiscuity(real_dev, -1);
	if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
		dev_uc_del(real_dev, dev->dev_addr);
	if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
		netif_carrier_off(dev);
	return 0;
}

static int vlan_dev_set_mac_address(struct net_device *dev, void *p)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
	struct sockaddr *addr = (struct sockaddr *)p;
	const u8 *a = (const u8 *)addr->sa_data;
	int err;

	if (!is_valid_ether_addr(a))
		return -EADDRNOTAVAIL;
	// The real device carries our address only while we are up. When down, storing the address is
	// enough, because vlan_dev_open registers it later.
	if (dev->flags & IFFLAG_UP) {
		if (!ether_addr_equal(a, real_dev->dev_addr)) {
			// The new address goes in before the old one comes out. If the add fails, the old
			// address is still registered and in use.
			err = dev_uc_add(real_dev, a);
			if (err < 0)
				return err;
		}
		if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
			dev_uc_del(real_dev, dev->dev_addr);
	}
	dev_addr_set(dev, a);
	return 0;
}

// Passes three MII requests on under the real device's name, using a private copy so that the
// caller's name field stays as it was. Other commands get -EOPNOTSUPP.
static int vlan_dev_eth_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
	const struct net_device_ops *ops = real_dev->device_ops;
	struct ifreq ifrr;
	int err = -EOPNOTSUPP;

	strscpy_pad(ifrr.ifr_name, real_dev->name, IFNAMSIZ);
	// Which member behind the name is in use depends on the command, so the rest is copied as
	// plain bytes.
	memcpy((char *)&ifrr + IFNAMSIZ, (const char *)ifr + IFNAMSIZ, sizeof(ifrr) - IFNAMSIZ);
	switch (cmd) {
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
		if (netif_device_present(real_dev) && ops->ndo_eth_ioctl)
			err = ops->ndo_eth_ioctl(real_dev, &ifrr, cmd);
		break;
	}
	// The caller's data changes only on success.
	if (!err)
		memcpy((char *)ifr + IFNAMSIZ, (const char *)&ifrr + IFNAMSIZ, sizeof(ifrr) - IFNAMSIZ);
	return err;
}

static int vlan_dev_neigh_setup(struct net_device *dev, struct neigh_parms *pa)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;

	// A real device that is absent or has no such operation is no error: the neighbour parameters
	// simply stay as they are.
	if (netif_device_present(real_dev) && real_dev->device_ops->ndo_neigh_setup)
		return real_dev->device_ops->ndo_neigh_setup(real_dev, pa);
	return 0;
}

static void vlan_dev_change_rx_flags(struct net_device *dev, int change)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;

	if (change & IFFLAG_ALLMULTI)
		dev_set_allmulti(real_dev, dev->flags & IFFLAG_ALLMULTI ? 1 : -1);
	if (change & IFFLAG_PROMISC)
		dev_set_promiscuity(real_dev, dev->flags & IFFLAG_PROMISC ? 1 : -1);
}

// Adds the addresses wanted here to the real device's lists, since its filter sees the frames
// first. vlan_dev_stop takes them back.
static void vlan_dev_set_rx_mode(struct net_device *vlan_dev)
{
	struct net_device *real_dev = vlan_dev_priv(vlan_dev)->real_dev;

	dev_mc_sync(real_dev, vlan_dev);
	dev_uc_sync(real_dev, vlan_dev);
}

static void vlan_dev_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	u32 rx_errors = 0, tx_dropped = 0;
	int i;

	// Goes over possible rather than online CPUs, so the counts of a CPU taken offline are not
	// lost.
	for_each_possible_cpu(i) {
		const struct vlan_pcpu_stats *p = per_cpu_ptr(vlan->vlan_pcpu_stats, i);
		u64 rxpackets, rxbytes, rxmulticast, txpackets, txbytes;
		unsigned int start;

		// Repeats the read if a writer was active, so packets and bytes belong together. The
		// values go to locals first, because adding straight into stats would count a repeated
		// pass twice.
		do {
			start = read_seqcount_begin(&p->syncp);
			rxpackets = p->rx_packets;
			rxbytes = p->rx_bytes;
			rxmulticast = p->rx_multicast;
			txpackets = p->tx_packets;
			txbytes = p->tx_bytes;
		} while (read_seqcount_retry(&p->syncp, start));
		// These totals are added to what stats already holds, so it has to arrive zeroed. The two
		// error counts below are assigned instead.
		stats->rx_packets += rxpackets;
		stats->rx_bytes += rxbytes;
		stats->multicast += rxmulticast;
		stats->tx_packets += txpackets;
		stats->tx_bytes += txbytes;
		rx_errors += READ_ONCE(p->rx_errors);
		tx_dropped += READ_ONCE(p->tx_dropped);
	}
	stats->rx_errors = rx_errors;
	stats->tx_dropped = tx_dropped;
}

static void vlan_dev_poll_controller(struct net_device *dev) { (void)dev; }

// Netpoll on a VLAN device polls the real device through a record of its own.
static int vlan_dev_netpoll_setup(struct net_device *dev, struct netpoll_info *npinfo)
{
	(void)npinfo;
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	auto *np = (struct netpoll *)kzalloc(sizeof(struct netpoll), GFP_KERNEL);

	if (!np)
		return -ENOMEM;
	// The record is stored in vlan->netpoll only after set-up succeeds, because transmit uses
	// whatever it finds there.
	int err = __netpoll_setup(np, vlan->real_dev);
	if (err) {
		kfree(np);
		return err;
	}
	vlan->netpoll = np;
	return 0;
}

static void vlan_dev_netpoll_cleanup(struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct netpoll *np = vlan->netpoll;

	if (!np)
		return;
	// Cleared before the free, so that a transmit starting later does not pick up the dying
	// record.
	vlan->netpoll = nullptr;
	__netpoll_free(np);
}

// One step of a walk down a device stack: describes this tag, then points ctx->dev at the real
// device for the next step. With the table full it returns -ENOSPC and leaves ctx as it was,
// although path is already filled in.
static int vlan_dev_fill_forward_path(struct net_device_path_ctx *ctx, struct net_device_path *path)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(ctx->dev);
	struct net_device_path_vlan tag = {vlan->vlan_id, vlan->vlan_proto};

	path->type = DEV_PATH_VLAN;
	path->dev = ctx->dev;
	memcpy(path->data, &tag, sizeof(tag));
	if (ctx->num_vlans >= NET_DEVICE_PATH_VLANS_MAX)
		return -ENOSPC;
	ctx->vlan[ctx->num_vlans++] = tag;
	ctx->dev = vlan->real_dev;
	return 0;
}

static int vlan_dev_hwtstamp_get(struct net_device *dev, struct kernel_hwtstamp_config *cfg)
{
	return generic_hwtstamp_get_lower(vlan_dev_priv(dev)->real_dev, cfg);
}

static int vlan_dev_hwtstamp_set(struct net_device *dev, struct kernel_hwtstamp_config *cfg,
				 struct netlink_ext_ack *extack)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;

	// A device of another namespace is not ours to configure.
	if (!net_eq(dev_net(dev), dev_net(real_dev)))
		return -EOPNOTSUPP;
	return generic_hwtstamp_set_lower(real_dev, cfg, extack);
}

static netdev_features_t vlan_dev_fix_features(struct net_device *dev, netdev_features_t features)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;
	netdev_features_t old_features = features;
	netdev_features_t lower_features;
	const netdev_features_t csum_ip = NETDEV_FEAT_TX_CSUM_IPV4 | NETDEV_FEAT_TX_CSUM_IPV6;

	// Starts from what the real device has switched on and also permits for VLANs. RX_CSUM counts
	// even if it is not among the inheritable features.
	lower_features = (real_dev->vlan_inherit_features | NETDEV_FEAT(RX_CSUM)) & real_dev->features;
	// Lets a request for the generic checksum survive on a device that only offers the IP ones.
	if (lower_features & csum_ip)
		lower_features |= NETDEV_FEAT_TX_CSUM_GENERIC;
	// The generic checksum stands for the two IP ones on either side.
	netdev_features_t req = features;
	if (req & NETDEV_FEAT_TX_CSUM_GENERIC)
		req |= csum_ip;
	netdev_features_t low = lower_features;
	if (low & NETDEV_FEAT_TX_CSUM_GENERIC)
		low |= csum_ip;
	features = req & low;
	if ((features & csum_ip) && !(old_features & csum_ip) && (old_features & NETDEV_FEAT_TX_CSUM_GENERIC) &&
	    (lower_features & NETDEV_FEAT_TX_CSUM_GENERIC))
		features |= NETDEV_FEAT_TX_CSUM_GENERIC;
	// Cuts the result back to what was requested, apart from the generic bit. Example: the request
	// has only the generic checksum and the real device only the IPv4 one. Both sides were widened
	// to all three bits, the two IP bits go here and the generic one stays.
	features &= old_features | (features & NETDEV_FEAT_TX_CSUM_GENERIC);
	if ((req & NETDEV_FEAT_TX_CSUM_GENERIC) && (low & NETDEV_FEAT_TX_CSUM_GENERIC))
		features |= NETDEV_FEAT_TX_CSUM_GENERIC;
	// The stack can do these in software, so the request alone decides, whatever the real device
	// supports.
	features |= old_features & (NETDEV_FEAT(TX_GSO) | NETDEV_FEAT(RX_GRO) | NETDEV_FEAT(RX_GRO_LIST) |
				    NETDEV_FEAT_GSO_SOFTWARE);
	// Transmit keeps its counters per CPU and the real device does its own locking, so no transmit
	// lock is needed here.
	features |= NETDEV_FEAT(TX_LOCKLESS);
	return features;
}

// Reports the device directly below, which for stacked VLANs is itself a VLAN device.
static int vlan_dev_get_iflink(const struct net_device *dev)
{
	return READ_ONCE(vlan_dev_priv(dev)->real_dev->ifindex);
}

static int vlan_dev_init(struct net_device *dev);
static void vlan_dev_uninit(struct net_device *dev);

static const struct net_device_ops vlan_netdev_ops = {
	.ndo_init = vlan_dev_init,
	.ndo_uninit = vlan_dev_uninit,
	.ndo_open = vlan_dev_open,
	.ndo_stop = vlan_dev_stop,
	.ndo_start_xmit = vlan_dev_hard_start_xmit,
	.ndo_change_rx_flags = vlan_dev_change_rx_flags,
	.ndo_set_rx_mode = vlan_dev_set_rx_mode,
	.ndo_set_mac_address = vlan_dev_set_mac_address,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_eth_ioctl = vlan_dev_eth_ioctl,
	.ndo_change_mtu = vlan_dev_change_mtu,
	.ndo_neigh_setup = vlan_dev_neigh_setup,
	.ndo_get_stats64 = vlan_dev_get_stats64,
	.ndo_netpoll_poll = vlan_dev_poll_controller,
	.ndo_netpoll_setup = vlan_dev_netpoll_setup,
	.ndo_netpoll_cleanup = vlan_dev_netpoll_cleanup,
	.ndo_fix_features = vlan_dev_fix_features,
	.ndo_get_iflink = vlan_dev_get_iflink,
	.ndo_fill_forward_path = vlan_dev_fill_forward_path,
	.ndo_hwtstamp_get = vlan_dev_hwtstamp_get,
	.ndo_hwtstamp_set = vlan_dev_hwtstamp_set,
};

// real_dev, vlan_proto and flags in the private area must be filled in before registration, as
// they are read here.
static int vlan_dev_init(struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct net_device *real_dev = vlan->real_dev;

	netif_carrier_off(dev);
	// Properties such as broadcast and multicast support are inherited, while being up, the
	// receive modes and the bonding roles belong to the real device alone.
	dev->flags = real_dev->flags & ~(IFFLAG_UP | IFFLAG_PROMISC | IFFLAG_ALLMULTI | IFFLAG_MASTER | IFFLAG_SLAVE);
	dev->state_bits = (real_dev->state_bits & ((1UL << STATE_NOCARRIER) | (1UL << STATE_DORMANT))) |
			  (1UL << STATE_PRESENT);
	// With bridge binding the device starts without carrier, whatever the real device reports.
	if (vlan->flags & VLAN_FLAG_BRIDGE_BINDING)
		dev->state_bits |= 1UL << STATE_NOCARRIER;

	dev->changeable_features = NETDEV_FEAT_TX_CSUM_GENERIC | NETDEV_FEAT_TX_SG | NETDEV_FEAT_TX_SG_FRAGLIST |
				   NETDEV_FEAT(HIGHDMA) | NETDEV_FEAT(TX_CSUM_SCTP) | NETDEV_FEAT_GSO_SOFTWARE |
				   NETDEV_FEAT(TX_GSO_GRE) | NETDEV_FEAT(TX_GSO_GRE_CSUM) |
				   NETDEV_FEAT(TX_GSO_IPXIP4) | NETDEV_FEAT(TX_GSO_IPXIP6) |
				   NETDEV_FEAT(TX_GSO_UDP_TNL) | NETDEV_FEAT(TX_GSO_UDP_TNL_CSUM) |
				   NETDEV_FEAT(TX_GSO_FCOE) | NETDEV_FEAT_TX_CSUM_FCOE_CRC | NETDEV_FEAT(FCOE_MTU);
	if (real_dev->vlan_inherit_features & NETDEV_FEAT(MACSEC_HW_OFFLOAD))
		dev->changeable_features |= NETDEV_FEAT(MACSEC_HW_OFFLOAD);
	// Everything changeable starts switched on; vlan_dev_fix_features then trims it to what the
	// real device can carry.
	dev->features |= dev->changeable_features | NETDEV_FEAT(TX_LOCKLESS);
	netif_inherit_tso_max(dev, real_dev);
	if (dev->features & (NETDEV_FEAT(TX_VLAN_HW_INSERT) | NETDEV_FEAT(RX_VLAN_HW_PARSE) |
			     NETDEV_FEAT(RX_VLAN_FILTER) | NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT) |
			     NETDEV_FEAT(RX_VLAN_STAG_HW_PARSE) | NETDEV_FEAT(RX_VLAN_STAG_FILTER)))
		netdev_warn(real_dev, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly.\n");

	dev->vlan_inherit_features = real_dev->vlan_inherit_features &
				     ~(NETDEV_FEAT(TX_GSO_FCOE) | NETDEV_FEAT_TX_CSUM_FCOE_CRC | NETDEV_FEAT(FCOE_MTU));
	const netdev_features_t tunnels = NETDEV_FEAT(TX_GSO_GRE) | NETDEV_FEAT(TX_GSO_GRE_CSUM) |
					  NETDEV_FEAT(TX_GSO_IPXIP4) | NETDEV_FEAT(TX_GSO_IPXIP6) |
					  NETDEV_FEAT(TX_GSO_UDP_TNL) | NETDEV_FEAT(TX_GSO_UDP_TNL_CSUM);
	const netdev_features_t csums = NETDEV_FEAT_TX_CSUM_IPV4 | NETDEV_FEAT_TX_CSUM_GENERIC | NETDEV_FEAT_TX_CSUM_IPV6;
	// Needs at least one tunnel feature and one checksum feature on the real device. Whichever
	// checksum it has is offered as the generic one; without both, no encapsulation offload is
	// announced.
	if ((real_dev->encap_features & tunnels) && (real_dev->encap_features & csums))
		dev->encap_features = (real_dev->encap_features & (NETDEV_FEAT_GSO_SOFTWARE | tunnels)) |
				      NETDEV_FEAT_TX_CSUM_GENERIC;
	else
		dev->encap_features = 0;
	dev->mpls_inherit_features = real_dev->mpls_inherit_features;
	dev->dev_id = real_dev->dev_id;

	// A zero address means that none was configured. The ADDR_STOLEN mark is what later lets
	// vlan_dev_inherit_address follow changes of the real device's address.
	if (is_zero_ether_addr(dev->dev_addr)) {
		dev_addr_set(dev, real_dev->dev_addr);
		dev->addr_assign_type = ADDR_STOLEN;
	}
	if (is_zero_ether_addr(dev->broadcast))
		memcpy(dev->broadcast, real_dev->broadcast, dev->addr_len);
	dev->extra_headroom = real_dev->extra_headroom;
	vlan_dev_set_header(dev, real_dev);

	vlan->vlan_pcpu_stats = alloc_percpu(struct vlan_pcpu_stats);
	if (!vlan->vlan_pcpu_stats)
		return -ENOMEM;
	// Taken last, so a failed allocation above leaves no reference behind. vlan_dev_free puts it.
	netdev_ref_hold(real_dev);
	return 0;
}

static void vlan_dev_uninit(struct net_device *dev) { vlan_dev_free_egress_priority(dev); }

// The destructor installed by vlan_setup. Counters and the reference outlive vlan_dev_uninit, so
// the real device stays valid until the VLAN device itself goes away.
static void vlan_dev_free(struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);

	free_percpu(vlan->vlan_pcpu_stats);
	vlan->vlan_pcpu_stats = nullptr;
	if (vlan->real_dev)
		netdev_ref_put(vlan->real_dev);
}

/* ---- ethtool ---- */

static void vlan_ethtool_get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
	(void)dev;
	strscpy(info->driver, "802.1Q VLAN Support", sizeof(info->driver));
	strscpy(info->version, "1.8", sizeof(info->version));
	strscpy(info->fw_version, "N/A", sizeof(info->fw_version));
}

// A VLAN device has no link of its own, so speed and duplex are those of the real device.
static int vlan_ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	return __ethtool_get_link_ksettings(vlan_dev_priv(dev)->real_dev, cmd);
}

static int vlan_ethtool_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
{
	struct net_device *real_dev = vlan_dev_priv(dev)->real_dev;

	// Timestamps are taken by the real device, so its answer is preferred; otherwise the generic
	// one for this device is given.
	if (real_dev->ethtool_handlers && real_dev->ethtool_handlers->get_ts_info)
		return real_dev->ethtool_handlers->get_ts_info(real_dev, info);
	return ethtool_op_get_ts_info(dev, info);
}

const struct ethtool_ops vlan_ethtool_ops = [] {
	// Value-initialised, so the operations not set below are null.
	struct ethtool_ops ops = {};
	ops.get_drvinfo = vlan_ethtool_get_drvinfo;
	ops.get_link = ethtool_op_get_link;
	ops.get_ts_info = vlan_ethtool_get_ts_info;
	ops.get_link_ksettings = vlan_ethtool_get_link_ksettings;
	return ops;
}();

/* ---- MACsec offload ---- */

// Each operation goes to the same position of the real device's table.
template <unsigned int N> static int vlan_macsec_forward(struct macsec_context *ctx)
{
	// ctx is passed on unchanged, so the real device's operation still finds the VLAN device in
	// ctx->netdev.
	const struct macsec_ops *ops = vlan_dev_priv(ctx->netdev)->real_dev->macsec_ops;

	if (!ops)
		return -EOPNOTSUPP;
	// A missing table means no offload at all, but a gap in an existing table counts as success.
	return ops->op[N] ? ops->op[N](ctx) : 0;
}

const struct macsec_ops vlan_macsec_ops = {{
	vlan_macsec_forward<0>, vlan_macsec_forward<1>, vlan_macsec_forward<2>, vlan_macsec_forward<3>,
	vlan_macsec_forward<4>, vlan_macsec_forward<5>, vlan_macsec_forward<6>, vlan_macsec_forward<7>,
	vlan_macsec_forward<8>, vlan_macsec_forward<9>, vlan_macsec_forward<10>, vlan_macsec_forward<11>,
	vlan_macsec_forward<12>, vlan_macsec_forward<13>, vlan_macsec_forward<14>, vlan_macsec_forward<15>,
	vlan_macsec_forward<16>, vlan_macsec_forward<17>, vlan_macsec_forward<18>,
}};
// The table lists positions 0 to 18 by hand. A change in the number of operations stops the build
// here instead of leaving a null slot unnoticed.
static_assert(MACSEC_OFFLOAD_OPS == 19);

void vlan_setup(struct net_device *dev)
{
	// Has to come first: it fills in Ethernet defaults, some of which the lines below replace.
	ether_setup(dev);
	dev->priv_flags |= PRIV_802_1Q_VLAN | PRIV_NO_QUEUE | PRIV_UNICAST_FLT;
	// Transmit writes the device and the tag into the buffer, so buffers must not be shared. The
	// route entry is kept because the real device's transmit may still need it.
	dev->priv_flags &= ~(PRIV_TX_SKB_SHARING | PRIV_XMIT_DST_RELEASE | PRIV_XMIT_DST_RELEASE_PERM);
	// Frames go straight on to the real device, which does the queueing.
	dev->tx_queue_len = 0;
	dev->device_ops = &vlan_netdev_ops;
	dev->needs_free = true;
	dev->priv_destructor = vlan_dev_free;
	dev->ethtool_handlers = &vlan_ethtool_ops;
	dev->macsec_ops = &vlan_macsec_ops;
	dev->mtu_min = 0;
	dev->mtu_max = 0xffff;
	// ether_setup leaves the Ethernet broadcast address here. Zeroing it makes vlan_dev_init copy
	// the real device's address, unless another one is set in between.
	memset(dev->broadcast, 0, sizeof(dev->broadcast));
}
