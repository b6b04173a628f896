// Packet sockets' receive side without rings: the hooks that queue frames
// with their address in the control block, and the receive message that
// hands them out with the address, auxiliary data and virtio header.
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/if_vlan.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/uio.h>
#include <net/af_packet.h>
#include <zelvo/filter.h>
#include <net/datagram.h>
#include <net/dst.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/socket_numbers.h>
#include <uapi/virtio_net.h>

bool builds_link_header(const struct net_device *dev) { return dev->header_ops && dev->header_ops->create; }

int link_address_of(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct net_device *dev = skb->dev;

	if (!dev->header_ops || !dev->header_ops->parse)
		return 0;
	return dev->header_ops->parse(skb, haddr);
}

// The full length rides in the address's first word until the frame is received.
static void packet_set_full_len(struct sk_buff *skb, unsigned int len) { memcpy(skb->cb, &len, sizeof(len)); }
static unsigned int packet_full_len(const struct sk_buff *skb)
{
	unsigned int len;
	memcpy(&len, skb->cb, sizeof(len));
	return len;
}

static void packet_release_refs(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	nf_conntrack_put(skb_nfct(skb));
	skb->nfct = 0;
}

int packet_queue_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	auto *sk = (struct sock *)pt->owner_priv;
	struct packet_sock *po = packet_sk_of(sk);
	u8 *skb_head = skb->data;
	unsigned int skb_len = skb->len, snaplen;
	struct sockaddr_ll *sll;

	if (!(po->type_mask & (1u << skb->pkt_type)) || !net_eq(dev_net(dev), sock_net(sk)))
		goto drop;
	skb->dev = dev;
	if (builds_link_header(dev)) {
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
		else if (skb->pkt_type == PKT_TYPE_OUTGOING)
			// Outgoing copies still carry their link-layer header.
			skb_pull(skb, (unsigned int)skb_network_offset(skb));
	}
	// The socket's filter decides how much of the frame is kept; 0 drops it.
	snaplen = sk_run_filter_or(sk, skb, skb->len);
	if (!snaplen)
		goto drop_n_restore;
	if (sk_rmem_alloc_get(sk) >= READ_ONCE(sk->sk_rcvbuf))
		goto drop_n_acct;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = skb_len;
		}
		consume_skb(skb);
		skb = nskb;
	}
	sll = &packet_cb(skb)->sa.ll;
	sll->sll_hwtype = dev->type;
	sll->sll_kind = skb->pkt_type;
	sll->sll_index = packet_flag(po, PACKET_FLAG_ARRIVAL_DEV) ? orig_dev->ifindex : dev->ifindex;
	sll->sll_addrlen = (unsigned char)link_address_of(skb, sll->sll_addr);
	packet_set_full_len(skb, skb->len);
	if (skb_trim_paged(skb, snaplen))
		goto drop_n_acct;

	skb_set_owner_r(skb, sk);
	skb->dev = nullptr;
	packet_release_refs(skb);
	spin_lock(&sk->sk_receive_queue.lock);
	po->stats[0]++;
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	spin_unlock(&sk->sk_receive_queue.lock);
	sk->sk_data_ready(sk);
	return 0;

drop_n_acct:
	atomic_inc(&po->drop_count);
	atomic_inc(&sk->sk_drops);
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	kfree_skb(skb);
	return 0;

drop_n_restore:
	// Other takers of a shared frame still see it as it came.
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
	kfree_skb(skb);
	return 0;
}

int packet_legacy_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	auto *sk = (struct sock *)pt->owner_priv;
	struct packet_sock *po = packet_sk_of(sk);

	if (!(po->type_mask & (1u << skb->pkt_type)) || !net_eq(dev_net(dev), sock_net(sk)))
		goto out;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		consume_skb(skb);
		if (!nskb)
			return 0;
		skb = nskb;
	}
	packet_release_refs(skb);
	skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	{
		struct legacy_packet_addr *legacy = &packet_cb(skb)->sa.pkt;
		legacy->family = dev->type;
		memset(legacy->device, 0, sizeof(legacy->device));
		strscpy((char *)legacy->device, dev->name, sizeof(legacy->device));
		legacy->protocol = skb->protocol;
	}
	if (sock_queue_rcv_skb(sk, skb) == 0)
		return 0;
out:
	kfree_skb(skb);
	return 0;
}

// The ether type behind the stacked tags of a datagram socket's frame, or 0.
__be16 tagged_inner_type(struct sk_buff *skb)
{
	unsigned int off = (unsigned int)(skb_mac_header(skb) - skb->data) + 12;
	__be16 type = 0;

	// The tags start at the link-layer header's type field.
	for (int depth = 0; depth <= 7; depth++) {
		u8 b[2];
		if (skb_copy_bits(skb, (int)off, b, 2) < 0)
			return 0;
		type = cpu_to_be16(get_unaligned_be16(b));
		if (!ethertype_is_vlan(type))
			return type;
		off += 4;
	}
	return 0;
}

// The virtio header of a received buffer: 0, or -EINVAL for a segmentation it cannot describe.
static int vnet_header_build(const struct sk_buff *skb, struct virtio_net_header *h)
{
	memset(h, 0, sizeof(*h));
	if (skb_is_gso(skb)) {
		const struct skb_shared_info *sinfo = skb_shinfo(skb);
		h->hdr_len = (u16)skb_headlen(skb);
		h->gso_size = sinfo->gso_size;
		if (sinfo->gso_type & SKB_GSO_TCPV4)
			h->gso_type = VIRTIO_NET_GSO_TCPV4;
		else if (sinfo->gso_type & SKB_GSO_TCPV6)
			h->gso_type = VIRTIO_NET_GSO_TCPV6;
		else if (sinfo->gso_type & SKB_GSO_UDP_L4)
			h->gso_type = VIRTIO_NET_GSO_UDP_L4;
		else
			return -EINVAL;
		if (sinfo->gso_type & SKB_GSO_TCP_ECN)
			h->gso_type |= VIRTIO_NET_GSO_ECN;
	}
	if (skb->ip_summed == CSUM_PARTIAL) {
		h->flags = VIRTIO_NET_NEEDS_CSUM;
		h->csum_start = (u16)skb_checksum_start_offset(skb);
		h->csum_offset = skb->csum_offset;
	} else if (skb->ip_summed == CSUM_UNNECESSARY) {
		h->flags = VIRTIO_NET_DATA_VALID;
	}
	return 0;
}

int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = packet_sk_of(sk);
	unsigned int vnet_hdr_len = 0;
	int err, copied;

	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
		return -EINVAL;
	if (flags & MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, msg, (int)len, PACKET_LEVEL, PACKET_CMSG_TX_TIMESTAMP);

	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb)
		return err;

	vnet_hdr_len = READ_ONCE(po->vnet_hdr_sz);
	if (vnet_hdr_len) {
		struct virtio_net_header_12 h = {};
		err = -EINVAL;
		if (len < vnet_hdr_len)
			goto out_free;
		len -= vnet_hdr_len;
		if (vnet_header_build(skb, &h.hdr))
			goto out_free;
		err = -EFAULT;
		if (_copy_to_iter(&h, vnet_hdr_len, &msg->msg_iter) != vnet_hdr_len)
			goto out_free;
	}

	copied = (int)skb->len;
	if ((size_t)copied > len) {
		copied = (int)len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err)
		goto out_free;

	{
		unsigned int origlen = 0;
		struct sockaddr_ll *sll = &packet_cb(skb)->sa.ll;

		if (sock->type != SOCK_PACKET) {
			origlen = packet_full_len(skb);
			sll->sll_family = AF_PACKET;
			sll->sll_proto = skb->protocol;
			if (sock->type == SOCK_DGRAM && ethertype_is_vlan(skb->protocol))
				sll->sll_proto = tagged_inner_type(skb);
		}
		__sock_recv_cmsgs(msg, sk, skb);

		if (msg->msg_name) {
			unsigned int copy_len;

			if (sock->type == SOCK_PACKET) {
				copy_len = sizeof(struct legacy_packet_addr);
			} else {
				copy_len = offsetof(struct sockaddr_ll, sll_addr) + sll->sll_addrlen;
				if (copy_len < sizeof(struct sockaddr_ll)) {
					memset((u8 *)sll + copy_len, 0, sizeof(struct sockaddr_ll) - copy_len);
					copy_len = sizeof(struct sockaddr_ll);
				}
				if (WARN_ON_ONCE(copy_len > sizeof(skb->cb)))
					copy_len = sizeof(skb->cb);
			}
			memcpy(msg->msg_name, sll, copy_len);
			msg->msg_namelen = (int)copy_len;
		}

		if (sock->type != SOCK_PACKET && packet_flag(po, PACKET_FLAG_AUXDATA)) {
			struct packet_auxdata aux = {};

			aux.status = PACKET_STATUS_USER;
			if (skb->ip_summed == CSUM_PARTIAL)
				aux.status |= PACKET_STATUS_CSUM_NOT_READY;
			else if (skb->pkt_type != PKT_TYPE_OUTGOING && skb->ip_summed == CSUM_UNNECESSARY)
				aux.status |= PACKET_STATUS_CSUM_VALID;
			if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
				aux.status |= PACKET_STATUS_GSO_TCP;
			aux.len = origlen;
			aux.snaplen = skb->len;
			aux.mac = 0;
			aux.net = (u16)skb_network_offset(skb);
			if (skb_vlan_tag_present(skb)) {
				aux.vlan_tci = skb->vlan_tci;
				aux.vlan_tpid = be16_to_cpu(skb->vlan_proto);
				aux.status |= PACKET_STATUS_VLAN_VALID | PACKET_STATUS_VLAN_TPID_VALID;
			} else if (sock->type == SOCK_DGRAM && ethertype_is_vlan(skb->protocol)) {
				struct net_device *dev;
				rcu_read_lock();
				dev = dev_get_by_index_rcu(sock_net(sk), sll->sll_index);
				if (dev) {
					aux.vlan_tci = frame_vlan_tci(skb, dev);
					aux.vlan_tpid = be16_to_cpu(skb->protocol);
					aux.status |= PACKET_STATUS_VLAN_VALID | PACKET_STATUS_VLAN_TPID_VALID;
				}
				rcu_read_unlock();
			}
			put_cmsg(msg, PACKET_LEVEL, PACKET_CMSG_AUX, sizeof(aux), &aux);
		}
	}
	err = (int)vnet_hdr_len + ((flags & MSG_TRUNC) ? (int)skb->len : copied);
out_free:
	skb_free_datagram(sk, skb);
	return err;
}
