// Sending from a packet socket's transmit ring: every slot the user marked
// as a send request becomes a buffer whose data pages point into the ring;
// the slot goes back to the user when the device releases the buffer.
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/if_vlan.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>
#include <net/af_packet.h>
#include <net/sock.h>
#include <uapi/socket_numbers.h>
#include <uapi/virtio_net.h>

#define RING_TX_MAX_FRAGS 17
#define RING_TS_SOFTWARE 0x10u
#define RING_TS_RAW_HARDWARE 0x40u

static struct page *ring_page(char *addr)
{
	return is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

// The device let go of a ring buffer: hand its slot back, stamped when asked.
static void ring_tx_release(struct sk_buff *skb)
{
	struct packet_sock *po = packet_sk_of(skb->sk);
	auto *slot = (char *)skb_shinfo(skb)->destructor_arg;
	u32 status = RING_TX_AVAILABLE;

	if (slot) {
		struct timespec64 ts = {};
		u32 tsflags = READ_ONCE(po->ring_tstamp);
		if ((tsflags & RING_TS_RAW_HARDWARE) && skb_shinfo(skb)->hwtstamps) {
			ts = ns_to_timespec64(skb_shinfo(skb)->hwtstamps);
			status |= PACKET_STATUS_TS_RAW_HARDWARE;
		} else if ((tsflags & RING_TS_SOFTWARE) && skb->tstamp) {
			ts = ns_to_timespec64(skb->tstamp);
			status |= PACKET_STATUS_TS_SOFTWARE;
		}
		if (status) {
			switch (po->ring_version) {
			case RING_VERSION_1:
				((struct ring_frame_v1 *)slot)->sec = (u32)ts.tv_sec;
				((struct ring_frame_v1 *)slot)->usec = (u32)(ts.tv_nsec / 1000);
				break;
			case RING_VERSION_2:
				((struct ring_frame_v2 *)slot)->sec = (u32)ts.tv_sec;
				((struct ring_frame_v2 *)slot)->nsec = (u32)ts.tv_nsec;
				break;
			default:
				((struct ring_frame_v3 *)slot)->sec = (u32)ts.tv_sec;
				((struct ring_frame_v3 *)slot)->nsec = (u32)ts.tv_nsec;
				break;
			}
		}
		(*po->tx_ring.pending_refcnt)--;
		ring_status_write(po, slot, status);
		if (*po->tx_ring.pending_refcnt == 0)
			complete(&po->tx_completion);
	}
	sock_wfree(skb);
}

// Builds the buffer of one slot: 0, or the error that refuses the slot.
static int ring_tx_fill(struct packet_sock *po, struct sk_buff *skb, char *slot, unsigned int tp_len,
			unsigned int off, struct net_device *dev, __be16 proto, unsigned char *addr, unsigned int reserve,
			unsigned int linear, bool segmented)
{
	struct sock *sk = &po->sk;
	char *data = slot + off;
	unsigned int to_write = tp_len, copy;

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = READ_ONCE(sk->sk_mark);
	skb_shinfo(skb)->destructor_arg = slot;
	skb_reset_network_header(skb);

	if (sk->sk_type == SOCK_DGRAM) {
		if (dev->header_ops && dev->header_ops->create &&
		    dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, tp_len) < 0)
			return -EINVAL;
	} else if (linear) {
		// The link-layer header and whatever the virtio header marks as header go linear.
		linear = min_t(unsigned int, linear, tp_len);
		memcpy(skb_put(skb, linear), data, linear);
		if (!link_header_valid(dev, (const char *)skb->data, tp_len))
			return -EINVAL;
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, (int)min_t(unsigned int, reserve, tp_len));
		data += linear;
		to_write -= linear;
	}

	// The rest stays in the ring: fragments of its pages.
	int nr = 0;
	while (to_write) {
		unsigned long offset = (unsigned long)data & ~PAGE_MASK;
		copy = min_t(unsigned int, (unsigned int)(PAGE_SIZE - offset), to_write);
		if (nr >= RING_TX_MAX_FRAGS) {
			pr_err("af_packet: Packet exceed the number of skb frags(%u)\n", (unsigned int)RING_TX_MAX_FRAGS);
			return -EFAULT;
		}
		struct page *page = ring_page(data);
		get_page(page);
		skb_fill_page_desc(skb, nr, page, (int)offset, (int)copy);
		// The ring pages are the socket's already: not charged again.
		skb->data_len += copy;
		skb->len += copy;
		data += copy;
		to_write -= copy;
		nr++;
	}
	if (sk->sk_type == SOCK_RAW) {
		skb_reset_mac_header(skb);
		if ((!proto || proto == cpu_to_be16(PACKET_TYPE_ALL)) && dev->header_ops && dev->header_ops->parse_protocol)
			skb->protocol = dev->header_ops->parse_protocol(skb);
	}
	if (!segmented && tp_len > dev->mtu + (sk->sk_type == SOCK_RAW ? dev->link_header_len : 0u) &&
	    !vlan_tag_exempt(dev, skb))
		return -EMSGSIZE;
	return 0;
}

int packet_ring_send(struct packet_sock *po, struct msghdr *msg)
{
	struct sock *sk = &po->sk;
	struct net_device *dev;
	unsigned char *addr;
	__be16 proto;
	int err, total = 0;
	unsigned int hdr_off, size_max, reserve = 0, vnet_hdr_sz;
	bool nonblock = msg->msg_flags & MSG_DONTWAIT;
	long timeo = 0;

	mutex_lock(&po->ring_lock);
	err = -EBUSY;
	if (!po->tx_ring.pages)
		goto out;
	err = packet_tx_device(po, msg, &dev, &proto, &addr);
	if (err)
		goto out;
	if (sk->sk_type == SOCK_RAW)
		reserve = dev->link_header_len;
	hdr_off = po->frame_hdr_len - (u32)sizeof(struct sockaddr_ll);
	size_max = po->tx_ring.frame_size - hdr_off;
	vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
	if (!vnet_hdr_sz && size_max > dev->mtu + reserve + VLAN_HDR_LEN)
		size_max = dev->mtu + reserve + VLAN_HDR_LEN;
	reinit_completion(&po->tx_completion);

	for (;;) {
		char *slot = (char *)ring_slot(&po->tx_ring, po->tx_ring.head);
		if (ring_status_read(po, slot) != RING_TX_SEND_REQUEST) {
			if (!nonblock && *po->tx_ring.pending_refcnt) {
				if (!timeo)
					timeo = READ_ONCE(sk->sk_sndtimeo);
				mutex_unlock(&po->ring_lock);
				timeo = wait_for_completion_interruptible_timeout(&po->tx_completion, (unsigned long)timeo);
				mutex_lock(&po->ring_lock);
				if (timeo <= 0) {
					err = timeo ? -ERESTARTSYS : -ETIMEDOUT;
					goto out_put;
				}
				continue;
			}
			break;
		}

		unsigned int tp_len, off, linear;
		struct virtio_net_header vnet_hdr;
		off = hdr_off;
		if (po->ring_version == RING_VERSION_3) {
			auto *h = (struct ring_frame_v3 *)slot;
			if (h->next_offset) {
				pr_warn_once("af_packet: variable sized slot not supported");
				err = -EINVAL;
				goto refuse_nofree;
			}
			tp_len = h->len;
		} else {
			tp_len = ((struct ring_frame_v1 *)slot)->len;
		}
		if (tp_len > size_max) {
			pr_err("af_packet: packet size is too long (%d > %d)\n", (int)tp_len, (int)size_max);
			err = -EMSGSIZE;
			goto refuse_nofree;
		}
		if (packet_flag(po, PACKET_FLAG_TX_OFFSET)) {
			u16 mac, net;
			if (po->ring_version == RING_VERSION_3) {
				mac = ((struct ring_frame_v3 *)slot)->mac;
				net = ((struct ring_frame_v3 *)slot)->net;
			} else {
				mac = ((struct ring_frame_v1 *)slot)->mac;
				net = ((struct ring_frame_v1 *)slot)->net;
			}
			off = sk->sk_type == SOCK_DGRAM ? net : mac;
			if (off < hdr_off || off > po->tx_ring.frame_size - tp_len) {
				err = -EINVAL;
				goto refuse_nofree;
			}
		}

		// A virtio header leads the slot's data, ahead of the frame.
		vnet_hdr = {};
		linear = reserve;
		if (vnet_hdr_sz) {
			if (tp_len < vnet_hdr_sz) {
				err = -EINVAL;
				goto refuse_nofree;
			}
			memcpy(&vnet_hdr, slot + off, sizeof(vnet_hdr));
			tp_len -= vnet_hdr_sz;
			off += vnet_hdr_sz;
			if (vnet_header_check(&vnet_hdr, tp_len)) {
				err = -EINVAL;
				goto refuse_nofree;
			}
			linear = max_t(unsigned int, vnet_hdr.hdr_len, reserve);
		}

		unsigned int hlen;
		struct sk_buff *skb;
		hlen = (dev->link_header_len + dev->extra_headroom + 15) & ~15u;
		skb = sock_alloc_send_pskb(sk, hlen + dev->extra_tailroom + 20 + (linear - reserve), 0, nonblock, &err, 0);
		if (!skb) {
			if (total)
				err = total;
			goto out_put;
		}
		skb_reserve(skb, (int)(hlen - reserve));
		err = ring_tx_fill(po, skb, slot, tp_len, off, dev, proto, addr, reserve, linear, vnet_hdr.gso_type != VIRTIO_NET_GSO_NONE);
		if (!err && vnet_hdr_sz)
			err = vnet_header_apply(skb, &vnet_hdr);
		if (err) {
			skb_shinfo(skb)->destructor_arg = nullptr;
			kfree_skb(skb);
			goto refuse_nofree;
		}
		skb->destructor = ring_tx_release;
		ring_status_write(po, slot, RING_TX_SENDING);
		(*po->tx_ring.pending_refcnt)++;
		err = packet_xmit_path(po, skb);
		if (err > 0 && err != 2)
			err = -ENOBUFS;
		if (err < 0 && ring_status_read(po, slot) == RING_TX_AVAILABLE)
			goto out_put;
		err = 0;
		po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
		total += (int)(tp_len + vnet_hdr_sz);
		continue;

refuse_nofree:
		if (packet_flag(po, PACKET_FLAG_LOSS)) {
			ring_status_write(po, slot, RING_TX_AVAILABLE);
			po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
			continue;
		}
		ring_status_write(po, slot, RING_TX_WRONG_FORMAT);
		goto out_put;
	}
	err = total;
out_put:
	netdev_ref_put(dev);
out:
	mutex_unlock(&po->ring_lock);
	return err;
}
