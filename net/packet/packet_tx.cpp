// Packet sockets' send side without rings: a frame built from a user
// message, for raw sockets with its link-layer header, for datagram
// sockets with one the device builds; and the transmit path shared with
// ring transmit.
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/if_vlan.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>
#include <net/af_packet.h>
#include <net/datagram.h>
#include <net/drop_reasons.h>
#include <net/sock.h>
#include <uapi/if.h>
#include <uapi/socket_numbers.h>
#include <uapi/virtio_net.h>

#define VLAN_HLEN 4
// Fragments outside the linear part: 17 of 32 KiB at most.
#define PACKET_MAX_FRAGS 17
#define PACKET_FRAG_SIZE 32768

u16 frame_vlan_tci(struct sk_buff *skb, struct net_device *dev)
{
	unsigned int off;
	u8 *skb_orig_data = skb->data;
	unsigned int skb_orig_len = skb->len;
	u8 tag[VLAN_HLEN];

	if (!dev)
		return 0;
	// A VLAN device's own header would be read at its minimum header length; none exists here.
	if (dev->link_header_min == dev->link_header_len)
		off = dev->link_header_len;
	else
		return 0;
	skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	int err = skb_copy_bits(skb, (int)off, tag, VLAN_HLEN);
	skb->data = skb_orig_data;
	skb->len = skb_orig_len;
	if (err < 0)
		return 0;
	return get_unaligned_be16(tag + 2);
}

static u16 packet_choose_queue(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	u16 queue_index;

	if (dev->device_ops && dev->device_ops->ndo_select_queue) {
		queue_index = dev->device_ops->ndo_select_queue(dev, skb, nullptr);
		if (queue_index >= dev->real_num_tx_queues) {
			pr_warn_ratelimited("af_packet: %s selects TX queue %d, but real number of TX queues is %d\n",
					     dev->name, queue_index, dev->real_num_tx_queues);
			queue_index = 0;
		}
	} else {
		queue_index = netdev_pick_tx(dev, skb, nullptr);
	}
	return queue_index;
}

int packet_xmit_path(struct packet_sock *po, struct sk_buff *skb)
{
	if (!packet_flag(po, PACKET_FLAG_BYPASS))
		return dev_queue_xmit(skb);

	struct net_device *dev = skb->dev;
	struct nf_hook_entries *e = READ_ONCE(dev->nf_egress_hooks);
	if (e) {
		struct nf_hook_state state = {NF_NETDEV_EGRESS, NFPROTO_NETDEV, nullptr, dev, nullptr, dev_net(dev),
					      nullptr};
		rcu_read_lock();
		int verdict = nf_hook_slow(skb, &state, e, 0);
		rcu_read_unlock();
		if (verdict != 1)
			return 1;
	}
	return __dev_direct_xmit(skb, packet_choose_queue(skb));
}

bool link_header_valid(const struct net_device *dev, const char *ll_header, unsigned int len)
{
	if (len >= dev->link_header_len)
		return true;
	if (len < dev->link_header_min)
		return false;
	return dev->header_ops && dev->header_ops->validate && dev->header_ops->validate(ll_header, len);
}

// Only Ethernet frames tagged 0x8100 may carry the tag beyond the MTU.
bool vlan_tag_exempt(const struct net_device *dev, struct sk_buff *skb)
{
	if (dev->type != 1)
		return false;
	skb_reset_mac_header(skb);
	if (skb->len < ETH_HDR_LEN)
		return false;
	return get_unaligned_be16(skb_mac_header(skb) + 12) == 0x8100;
}

// A virtio header read from the front of a frame of len further bytes: its header length
// raised to cover a requested checksum, then checked against the frame. 0 or -EINVAL.
int vnet_header_check(struct virtio_net_header *vnet_hdr, size_t len)
{
	if ((vnet_hdr->flags & VIRTIO_NET_NEEDS_CSUM) &&
	    vnet_hdr->csum_start + vnet_hdr->csum_offset + 2 > vnet_hdr->hdr_len)
		vnet_hdr->hdr_len = (u16)(vnet_hdr->csum_start + vnet_hdr->csum_offset + 2);
	return vnet_hdr->hdr_len > len ? -EINVAL : 0;
}

// The virtio header at the front of the message, checked: 0 or an error.
static int vnet_header_read(struct msghdr *msg, size_t *len, struct virtio_net_header *vnet_hdr, size_t vnet_hdr_sz)
{
	if (*len < vnet_hdr_sz)
		return -EINVAL;
	*len -= vnet_hdr_sz;
	if (_copy_from_iter(vnet_hdr, sizeof(*vnet_hdr), &msg->msg_iter) != sizeof(*vnet_hdr))
		return -EFAULT;
	if (vnet_header_check(vnet_hdr, *len))
		return -EINVAL;
	// The buffer count of the longer header means nothing on send.
	if (vnet_hdr_sz > sizeof(*vnet_hdr))
		iov_iter_advance(&msg->msg_iter, vnet_hdr_sz - sizeof(*vnet_hdr));
	return 0;
}

// Applies a virtio header's checksum and segmentation requests: 0 or -EINVAL.
int vnet_header_apply(struct sk_buff *skb, const struct virtio_net_header *h)
{
	if (h->flags & VIRTIO_NET_NEEDS_CSUM) {
		unsigned int start = h->csum_start, off = h->csum_offset;
		if (start + off + 2 > skb_headlen(skb))
			return -EINVAL;
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_headroom(skb) + start);
		skb->csum_offset = (u16)off;
		skb_set_transport_header(skb, (int)start);
	}
	if (h->gso_type != VIRTIO_NET_GSO_NONE) {
		unsigned int type;
		switch (h->gso_type & ~VIRTIO_NET_GSO_ECN) {
		case VIRTIO_NET_GSO_TCPV4:
			type = SKB_GSO_TCPV4;
			break;
		case VIRTIO_NET_GSO_TCPV6:
			type = SKB_GSO_TCPV6;
			break;
		case VIRTIO_NET_GSO_UDP_L4:
			type = SKB_GSO_UDP_L4;
			break;
		default:
			return -EINVAL;
		}
		if (h->gso_type & VIRTIO_NET_GSO_ECN)
			type |= SKB_GSO_TCP_ECN;
		if (!h->gso_size || !(h->flags & VIRTIO_NET_NEEDS_CSUM))
			return -EINVAL;
		skb_shinfo(skb)->gso_size = h->gso_size;
		// Segments from user space are checked again by the segmentation code.
		skb_shinfo(skb)->gso_type = type | SKB_GSO_DODGY;
		skb_shinfo(skb)->gso_segs = 0;
	}
	return 0;
}

// The destination of a send: its device (held), protocol and, for datagram sockets, link address.
int packet_tx_device(struct packet_sock *po, struct msghdr *msg, struct net_device **devp, __be16 *proto,
		     unsigned char **addr)
{
	struct sock *sk = &po->sk;
	auto *saddr = (struct sockaddr_ll *)msg->msg_name;
	struct net_device *dev;

	*addr = nullptr;
	if (!saddr) {
		dev = READ_ONCE(po->cached_dev);
		*proto = READ_ONCE(po->num);
		if (dev)
			netdev_ref_hold(dev);
	} else {
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll) ||
		    msg->msg_namelen < saddr->sll_addrlen + (int)offsetof(struct sockaddr_ll, sll_addr))
			return -EINVAL;
		*proto = saddr->sll_proto;
		dev = dev_get_by_index(sock_net(sk), saddr->sll_index);
		if (sk->sk_type == SOCK_DGRAM) {
			if (dev && msg->msg_namelen < dev->addr_len + (int)offsetof(struct sockaddr_ll, sll_addr)) {
				netdev_ref_put(dev);
				return -EINVAL;
			}
			*addr = saddr->sll_addr;
		}
	}
	if (!dev)
		return -ENXIO;
	if (!(dev->flags & IFFLAG_UP)) {
		netdev_ref_put(dev);
		return -ENETDOWN;
	}
	*devp = dev;
	return 0;
}

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = packet_sk_of(sk);
	struct virtio_net_header vnet_hdr = {};
	struct sock_tx_params params = {0, sk->sk_mark, sk->sk_tsflags};
	struct net_device *dev;
	struct sk_buff *skb;
	unsigned char *addr = nullptr;
	__be16 proto;
	int err, reserve = 0, extra_len = 0, offset = 0;
	bool has_vnet_hdr = false;
	size_t vnet_hdr_sz;
	unsigned int hlen, tlen, linear;

	if (po->tx_ring.pages)
		return packet_ring_send(po, msg);
	err = packet_tx_device(po, msg, &dev, &proto, &addr);
	if (err)
		return err;

	err = sock_cmsg_send(sk, msg, &params);
	if (err)
		goto out_unlock;
	if (sock->type == SOCK_RAW)
		reserve = dev->link_header_len;
	vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
	if (vnet_hdr_sz) {
		err = vnet_header_read(msg, &len, &vnet_hdr, vnet_hdr_sz);
		if (err)
			goto out_unlock;
		has_vnet_hdr = true;
	}
	if (sock_flag(sk, SK_FLAG_NOFCS)) {
		err = -EPROTONOSUPPORT;
		if (!(dev->features & NETDEV_FEAT(RX_ALL)))
			goto out_unlock;
		extra_len = 4;
	}
	err = -EMSGSIZE;
	if (!vnet_hdr.gso_type && len > dev->mtu + (unsigned int)reserve + VLAN_HLEN + (unsigned int)extra_len)
		goto out_unlock;

	err = -ENOBUFS;
	hlen = (unsigned int)((dev->link_header_len + dev->extra_headroom + 15) & ~15u);
	tlen = dev->extra_tailroom;
	linear = max_t(unsigned int, vnet_hdr.hdr_len, min_t(unsigned int, (unsigned int)len, (unsigned int)reserve));
	if (hlen + len > PAGE_SIZE && len > linear) {
		if (len - linear > (size_t)PACKET_MAX_FRAGS * PACKET_FRAG_SIZE)
			goto out_unlock;
	} else {
		linear = (unsigned int)len;
	}
	skb = sock_alloc_send_pskb(sk, hlen + linear + tlen, len - linear, msg->msg_flags & MSG_DONTWAIT, &err, 0);
	if (!skb)
		goto out_unlock;
	skb_reserve(skb, (int)hlen);
	skb_put(skb, linear);
	skb->data_len = (unsigned int)(len - linear);
	skb->len += skb->data_len;
	skb_reset_network_header(skb);

	err = -EINVAL;
	if (sock->type == SOCK_DGRAM) {
		offset = dev->header_ops && dev->header_ops->create
				 ? dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, (unsigned int)len)
				 : 0;
		if (offset < 0)
			goto out_free;
	} else if (reserve) {
		skb_reserve(skb, -reserve);
		if (len < (size_t)reserve + 40 && dev->link_header_min != dev->link_header_len)
			skb_reset_network_header(skb);
	}
	err = skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, (int)len);
	if (err) {
		err = -EFAULT;
		goto out_free;
	}
	if (sock->type == SOCK_RAW && !link_header_valid(dev, (const char *)skb->data, (unsigned int)len)) {
		err = -EINVAL;
		goto out_free;
	}
	if (!vnet_hdr.gso_type && len > dev->mtu + (unsigned int)reserve + (unsigned int)extra_len &&
	    !vlan_tag_exempt(dev, skb)) {
		err = -EMSGSIZE;
		goto out_free;
	}

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = params.mark;
	skb->tstamp = (s64)params.transmit_time;
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;
	// Raw frames of all protocols name theirs in the link-layer header.
	if (sock->type == SOCK_RAW) {
		skb_reset_mac_header(skb);
		if (!proto || proto == cpu_to_be16(PACKET_TYPE_ALL)) {
			if (dev->header_ops && dev->header_ops->parse_protocol)
				skb->protocol = dev->header_ops->parse_protocol(skb);
		}
	}
	if (has_vnet_hdr) {
		err = vnet_header_apply(skb, &vnet_hdr);
		if (err)
			goto out_free;
		len += vnet_hdr_sz;
	}

	err = packet_xmit_path(po, skb);
	if (unlikely(err != 0)) {
		if (err > 0 && err != 2)
			err = -ENOBUFS;
		if (err != 2 && err != 0)
			goto out_unlock;
	}
	netdev_ref_put(dev);
	return (int)len;

out_free:
	kfree_skb(skb);
out_unlock:
	if (dev)
		netdev_ref_put(dev);
	return err;
}

int packet_legacy_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	auto *saddr = (struct legacy_packet_addr *)msg->msg_name;
	struct sk_buff *skb = nullptr;
	struct net_device *dev;
	struct sock_tx_params params = {0, sk->sk_mark, sk->sk_tsflags};
	__be16 proto = 0;
	int err, extra_len = 0;
	char name[15];

	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < 16)
		return -EINVAL;
	if (msg->msg_namelen == (int)sizeof(struct legacy_packet_addr))
		proto = saddr->protocol;
	memcpy(name, saddr->device, 14);
	name[14] = 0;

retry:
	rcu_read_lock();
	dev = dev_get_by_name_rcu(sock_net(sk), name);
	err = -ENODEV;
	if (!dev)
		goto out_unlock;
	err = -ENETDOWN;
	if (!(dev->flags & IFFLAG_UP))
		goto out_unlock;
	if (unlikely(sock_flag(sk, SK_FLAG_NOFCS))) {
		err = -EPROTONOSUPPORT;
		if (!(dev->features & NETDEV_FEAT(RX_ALL)))
			goto out_unlock;
		extra_len = 4;
	}
	err = -EMSGSIZE;
	if (len > dev->mtu + dev->link_header_len + VLAN_HLEN + (unsigned int)extra_len)
		goto out_unlock;
	if (!skb) {
		size_t reserved = (dev->link_header_len + dev->extra_headroom + 15) & ~15u;
		unsigned int tlen = dev->extra_tailroom;
		unsigned int hhlen = dev->link_header_len;
		rcu_read_unlock();
		skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
		if (!skb)
			return -ENOBUFS;
		skb_reserve(skb, (int)reserved);
		skb_reset_network_header(skb);
		// The network header may sit past the link-layer header the user wrote.
		if (hhlen) {
			skb->data -= hhlen;
			skb->tail -= hhlen;
			if (len < hhlen)
				skb_reset_network_header(skb);
		}
		err = -EFAULT;
		if (_copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len)
			goto out_free;
		goto retry;
	}
	if (!link_header_valid(dev, (const char *)skb->data, (unsigned int)len) || !skb->len) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (len > dev->mtu + dev->link_header_len + (unsigned int)extra_len &&
	    !vlan_tag_exempt(dev, skb)) {
		err = -EMSGSIZE;
		goto out_unlock;
	}
	err = sock_cmsg_send(sk, msg, &params);
	if (err)
		goto out_unlock;
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = params.mark;
	skb->tstamp = (s64)params.transmit_time;
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;
	skb_reset_mac_header(skb);
	dev_queue_xmit(skb);
	rcu_read_unlock();
	return (int)len;

out_unlock:
	rcu_read_unlock();
out_free:
	kfree_skb(skb);
	return err;
}
