// Memory-mapped rings of packet sockets: set-up and teardown, the mapping,
// the receive hook that fills frame slots (versions 1 and 2) or packs
// frames into blocks (version 3) with the block retire timer, the room
// check and poll.
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/ethertype.h>
#include <zelvo/gfp.h>
#include <zelvo/if_vlan.h>
#include <zelvo/jiffies.h>
#include <zelvo/log2.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/netdevice.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>
#include <net/af_packet.h>
#include <net/datagram.h>
#include <net/flow_dissector.h>
#include <net/sock.h>
#include <uapi/socket_numbers.h>

#define BLK_HDR_LEN ((u32)sizeof(struct ring_block_header))
#define RING_TS_SOFTWARE 0x10u
#define RING_TS_RAW_HARDWARE 0x40u

static inline u32 align8(u32 v) { return (v + 7) & ~7u; }
static inline u32 align16(u32 v) { return (v + 15) & ~15u; }

// The data cache of this processor is physically tagged and coherent with
// the user's mapping of the same pages: ordering the stores is what remains.
static void ring_flush(const void *) { smp_wmb(); }

void *ring_slot(const struct ring_state *rb, unsigned int idx)
{
	unsigned int blk = idx / rb->frames_per_block, in = idx % rb->frames_per_block;
	return rb->pages[blk].buffer + in * rb->frame_size;
}

u32 ring_status_read(const struct packet_sock *po, const void *slot)
{
	u32 st;
	smp_rmb();
	memcpy(&st, (const u8 *)slot + (po->ring_version == RING_VERSION_3 ? 20 : 0), sizeof(st));
	smp_rmb();
	return st;
}

void ring_status_write(const struct packet_sock *po, void *slot, u32 status)
{
	smp_wmb();
	memcpy((u8 *)slot + (po->ring_version == RING_VERSION_3 ? 20 : 0), &status, sizeof(status));
	ring_flush(slot);
}

static struct ring_block_header *block_desc(const struct ring_block_queue *q, unsigned int n)
{
	return (struct ring_block_header *)q->pages[n].buffer;
}

static u32 block_status(const struct ring_block_header *h)
{
	smp_rmb();
	return READ_ONCE(h->block_status);
}

/* ---- Version 3 blocks ---- */

static void retire_rearm(struct ring_block_queue *q)
{
	mod_timer(&q->retire_timer, jiffies + q->tov_ticks);
	q->last_seen_blk = q->active_blk;
}

static void block_open(struct ring_block_queue *q, struct ring_block_header *h)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	h->seq_num = q->next_seq++;
	h->num_pkts = 0;
	h->offset_to_first_pkt = h->blk_len = BLK_HDR_LEN + align8(q->priv_size);
	h->offset_to_priv = BLK_HDR_LEN;
	h->version = RING_VERSION_3;
	h->first_sec = (u32)ts.tv_sec;
	h->first_nsec = (u32)ts.tv_nsec;
	h->last_sec = h->last_nsec = 0;
	q->blk_start = (char *)h;
	q->next_free = (char *)h + h->offset_to_first_pkt;
	q->prev_frame = q->next_free;
	q->blk_end = (char *)h + q->block_size;
	q->frozen = 0;
	smp_wmb();
	retire_rearm(q);
}

static void block_close(struct ring_block_queue *q, u32 status)
{
	struct ring_block_header *h = block_desc(q, q->active_blk);
	struct packet_sock *po = q->po;
	struct timespec64 ts;

	status |= PACKET_STATUS_USER;
	if (atomic_read(&po->drop_count))
		status |= PACKET_STATUS_LOSING;
	auto *last = (struct ring_frame_v3 *)q->prev_frame;
	if (h->num_pkts) {
		last->next_offset = 0;
		h->last_sec = last->sec;
		h->last_nsec = last->nsec;
	} else {
		ktime_get_real_ts64(&ts);
		h->last_sec = (u32)ts.tv_sec;
		h->last_nsec = (u32)ts.tv_nsec;
	}
	ring_flush(h);
	smp_wmb();
	WRITE_ONCE(h->block_status, status);
	ring_flush(h);
	po->sk.sk_data_ready(&po->sk);
	q->active_blk = (u16)(q->active_blk + 1u >= q->block_nr ? 0 : q->active_blk + 1);
}

// Moves to the block after the closed one: opens it, or freezes the queue when the user still holds it.
static bool block_advance(struct ring_block_queue *q)
{
	struct ring_block_header *h = block_desc(q, q->active_blk);

	if (block_status(h) & PACKET_STATUS_USER) {
		q->frozen = 1;
		q->po->stats[2]++;
		return false;
	}
	block_open(q, h);
	return true;
}

static void retire_expired(struct timer_list *t)
{
	struct ring_block_queue *q = container_of(t, struct ring_block_queue, retire_timer);
	struct sock *sk = &q->po->sk;
	bool opened = false;

	spin_lock(&sk->sk_receive_queue.lock);
	if (q->delete_timer)
		goto out;
	if (q->active_blk != q->last_seen_blk)
		goto rearm;
	if (!q->frozen) {
		struct ring_block_header *h = block_desc(q, q->active_blk);
		if (!h->num_pkts)
			goto rearm;
		block_close(q, PACKET_STATUS_BLK_TMO);
		opened = block_advance(q);
	} else {
		struct ring_block_header *h = block_desc(q, q->active_blk);
		if (!(block_status(h) & PACKET_STATUS_USER)) {
			block_open(q, h);
			opened = true;
		}
	}
rearm:
	if (!opened)
		retire_rearm(q);
out:
	spin_unlock(&sk->sk_receive_queue.lock);
}

// Where a frame of len bytes (mac offset + snap length) goes, or null when it is dropped.
static char *block_place(struct ring_block_queue *q, struct sk_buff *skb, unsigned int len)
{
	struct ring_block_header *h = block_desc(q, q->active_blk);
	char *at;

	if (q->frozen) {
		if (block_status(h) & PACKET_STATUS_USER)
			return nullptr;
		block_open(q, h);
	}
	q->skb = skb;
	if (q->next_free + align8(len) < q->blk_end) {
		at = q->next_free;
	} else {
		if (!(block_status(h) & PACKET_STATUS_USER))
			block_close(q, 0);
		if (!block_advance(q))
			return nullptr;
		h = block_desc(q, q->active_blk);
		at = q->next_free;
	}
	auto *f = (struct ring_frame_v3 *)at;
	f->next_offset = align8(len);
	q->prev_frame = at;
	q->next_free += align8(len);
	h->blk_len += align8(len);
	h->num_pkts++;
	return at;
}

/* ---- The receive hook ---- */

// The tag of the frame for the header's VLAN fields: true with tci and tpid set.
static bool frame_tag(struct packet_sock *po, struct sk_buff *skb, u32 *tci, u16 *tpid)
{
	if (skb_vlan_tag_present(skb)) {
		*tci = skb->vlan_tci;
		*tpid = be16_to_cpu(skb->vlan_proto);
		return true;
	}
	if (po->sk.sk_type == SOCK_DGRAM && ethertype_is_vlan(skb->protocol)) {
		*tci = frame_vlan_tci(skb, skb->dev);
		*tpid = be16_to_cpu(skb->protocol);
		return true;
	}
	*tci = 0;
	*tpid = 0;
	return false;
}

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	auto *sk = (struct sock *)pt->owner_priv;
	struct packet_sock *po = packet_sk_of(sk);
	u8 *skb_head = skb->data;
	unsigned int skb_len = skb->len, snaplen, macoff, netoff, hdrlen = po->frame_hdr_len;
	u32 status = PACKET_STATUS_USER, ts_status = 0;
	struct sk_buff *copy_skb = nullptr;
	bool do_vnet = false;
	char *slot = nullptr;
	unsigned int idx = 0;
	struct timespec64 ts;

	if (!(po->type_mask & (1u << skb->pkt_type)) || !net_eq(dev_net(dev), sock_net(sk)))
		goto drop;
	skb->dev = dev;
	if (builds_link_header(dev)) {
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
		else if (skb->pkt_type == PKT_TYPE_OUTGOING)
			skb_pull(skb, (unsigned int)skb_network_offset(skb));
	}
	// Socket filters pass everything whole so far: the snap length is the frame's.
	snaplen = skb->len;

	if (skb->ip_summed == CSUM_PARTIAL)
		status |= PACKET_STATUS_CSUM_NOT_READY;
	else if (skb->pkt_type != PKT_TYPE_OUTGOING && skb->ip_summed == CSUM_UNNECESSARY)
		status |= PACKET_STATUS_CSUM_VALID;
	if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
		status |= PACKET_STATUS_GSO_TCP;

	if (sk->sk_type == SOCK_DGRAM) {
		macoff = netoff = align16(hdrlen) + 16 + po->ring_reserve;
	} else {
		unsigned int maclen = (unsigned int)skb_network_offset(skb);
		netoff = align16(hdrlen + (maclen < 16 ? 16 : maclen)) + po->ring_reserve;
		if (po->vnet_hdr_sz) {
			netoff += po->vnet_hdr_sz;
			do_vnet = true;
		}
		macoff = netoff - maclen;
	}
	if (netoff > 65535) {
		atomic_inc(&po->drop_count);
		goto drop_restore;
	}

	if (po->ring_version <= RING_VERSION_2) {
		if (macoff + snaplen > po->rx_ring.frame_size) {
			if (po->copy_thresh && sk_rmem_alloc_get(sk) < READ_ONCE(sk->sk_rcvbuf)) {
				copy_skb = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
				if (copy_skb) {
					memset(&packet_cb(copy_skb)->sa.ll, 0, sizeof(struct sockaddr_ll));
					skb_set_owner_r(copy_skb, sk);
				}
			}
			int room = (int)po->rx_ring.frame_size - (int)macoff;
			if (room < 0) {
				room = 0;
				do_vnet = false;
			}
			snaplen = (unsigned int)room;
		}
	} else {
		struct ring_block_queue *q = po->rx_ring.block_queue;
		if (macoff + snaplen > q->max_frame_len) {
			int room = (int)q->max_frame_len - (int)macoff;
			if (room < 0) {
				room = 0;
				macoff = q->max_frame_len;
				do_vnet = false;
			}
			pr_err_once("af_packet: tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n",
				    snaplen, (unsigned int)room, macoff);
			snaplen = (unsigned int)room;
		}
	}

	spin_lock(&sk->sk_receive_queue.lock);
	if (po->ring_version <= RING_VERSION_2) {
		idx = po->rx_ring.head;
		slot = (char *)ring_slot(&po->rx_ring, idx);
		if (ring_status_read(po, slot) != 0 || test_bit(idx, po->rx_ring.rx_owner_map))
			slot = nullptr;
		else
			__set_bit(idx, po->rx_ring.rx_owner_map);
	} else {
		slot = block_place(po->rx_ring.block_queue, skb, macoff + snaplen);
	}
	if (!slot) {
		atomic_inc(&po->drop_count);
		spin_unlock(&sk->sk_receive_queue.lock);
		sk->sk_data_ready(sk);
		if (copy_skb)
			kfree_skb(copy_skb);
		copy_skb = nullptr;
		goto drop_restore;
	}
	if (do_vnet) {
		// Offload descriptions are not produced by this system's devices: the header says none.
		memset(slot + macoff - po->vnet_hdr_sz, 0, po->vnet_hdr_sz);
		if (skb->ip_summed == CSUM_UNNECESSARY)
			slot[macoff - po->vnet_hdr_sz] = 2;
	}
	if (po->ring_version <= RING_VERSION_2) {
		po->rx_ring.head = idx == po->rx_ring.frame_max ? 0 : idx + 1;
		if (atomic_read(&po->drop_count))
			status |= PACKET_STATUS_LOSING;
	}
	po->stats[0]++;
	if (copy_skb) {
		status |= PACKET_STATUS_COPY;
		copy_skb->tstamp = 0;
		__skb_queue_tail(&sk->sk_receive_queue, copy_skb);
	}
	spin_unlock(&sk->sk_receive_queue.lock);

	// The snap length never exceeds the frame: the copy cannot fail.
	(void)!skb_copy_bits(skb, 0, slot + macoff, (int)snaplen);

	if ((po->ring_tstamp & RING_TS_RAW_HARDWARE) && skb_shinfo(skb)->hwtstamps) {
		ts = ns_to_timespec64(skb_shinfo(skb)->hwtstamps);
		ts_status = PACKET_STATUS_TS_RAW_HARDWARE;
	} else if (skb->tstamp) {
		ts = ns_to_timespec64(skb->tstamp);
		ts_status = PACKET_STATUS_TS_SOFTWARE;
	} else {
		ktime_get_real_ts64(&ts);
	}
	status |= ts_status;

	{
		u32 tci;
		u16 tpid;
		bool tagged = frame_tag(po, skb, &tci, &tpid);
		switch (po->ring_version) {
		case RING_VERSION_1: {
			auto *h = (struct ring_frame_v1 *)slot;
			h->len = skb->len;
			h->snaplen = snaplen;
			h->mac = (u16)macoff;
			h->net = (u16)netoff;
			h->sec = (u32)ts.tv_sec;
			h->usec = (u32)(ts.tv_nsec / 1000);
			break;
		}
		case RING_VERSION_2: {
			auto *h = (struct ring_frame_v2 *)slot;
			h->len = skb->len;
			h->snaplen = snaplen;
			h->mac = (u16)macoff;
			h->net = (u16)netoff;
			h->sec = (u32)ts.tv_sec;
			h->nsec = (u32)ts.tv_nsec;
			h->vlan_tci = (u16)tci;
			h->vlan_tpid = tpid;
			if (tagged)
				status |= PACKET_STATUS_VLAN_VALID | PACKET_STATUS_VLAN_TPID_VALID;
			memset(h->padding, 0, sizeof(h->padding));
			break;
		}
		default: {
			auto *h = (struct ring_frame_v3 *)slot;
			struct ring_block_queue *q = po->rx_ring.block_queue;
			if (tagged)
				status |= PACKET_STATUS_VLAN_VALID | PACKET_STATUS_VLAN_TPID_VALID;
			h->vlan_tci = tci;
			h->vlan_tpid = tpid;
			h->vlan_padding = 0;
			if (q->feature_req_word & RING_FEATURE_RXHASH) {
				if (!skb->l4_hash && !skb->sw_hash)
					__skb_get_hash(skb);
				h->rxhash = skb->hash;
			} else {
				h->rxhash = 0;
			}
			h->status = status;
			h->len = skb->len;
			h->snaplen = snaplen;
			h->sec = (u32)ts.tv_sec;
			h->nsec = (u32)ts.tv_nsec;
			h->mac = (u16)macoff;
			h->net = (u16)netoff;
			memset(h->padding, 0, sizeof(h->padding));
			break;
		}
		}
	}

	{
		auto *sll = (struct sockaddr_ll *)(slot + align16(hdrlen - (u32)sizeof(struct sockaddr_ll)));
		memset(sll, 0, sizeof(*sll));
		sll->sll_addrlen = (unsigned char)link_address_of(skb, sll->sll_addr);
		sll->sll_family = AF_PACKET;
		sll->sll_hwtype = dev->type;
		sll->sll_proto = skb->protocol;
		if (sk->sk_type == SOCK_DGRAM && ethertype_is_vlan(skb->protocol))
			sll->sll_proto = tagged_inner_type(skb);
		sll->sll_kind = skb->pkt_type;
		sll->sll_index = packet_flag(po, PACKET_FLAG_ARRIVAL_DEV) ? orig_dev->ifindex : dev->ifindex;
	}

	if (po->ring_version <= RING_VERSION_2) {
		ring_flush(slot);
		spin_lock(&sk->sk_receive_queue.lock);
		ring_status_write(po, slot, status);
		__clear_bit(idx, po->rx_ring.rx_owner_map);
		spin_unlock(&sk->sk_receive_queue.lock);
		sk->sk_data_ready(sk);
	} else if (copy_skb) {
		sk->sk_data_ready(sk);
	}

drop_restore:
	// Others holding the frame get it back as it came, unless this socket queued it itself.
	if (skb_head != skb->data && skb_shared(skb) && copy_skb != skb) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	kfree_skb(skb);
	return 0;
}

/* ---- Room and poll ---- */

static bool slot_free(struct packet_sock *po, unsigned int idx)
{
	return ring_status_read(po, ring_slot(&po->rx_ring, idx)) == 0;
}

// Called with the receive queue lock held when a ring exists.
static int ring_room_locked(struct packet_sock *po, struct sk_buff *skb)
{
	struct sock *sk = &po->sk;

	if (!po->rx_ring.pages) {
		int avail = READ_ONCE(sk->sk_rcvbuf) - sk_rmem_alloc_get(sk) - (skb ? (int)skb->truesize : 0);
		if (avail > READ_ONCE(sk->sk_rcvbuf) / 4)
			return RING_ROOM_NORMAL;
		return avail > 0 ? RING_ROOM_LOW : RING_ROOM_NONE;
	}
	if (po->ring_version == RING_VERSION_3) {
		struct ring_block_queue *q = po->rx_ring.block_queue;
		unsigned int ahead = (q->active_blk + q->block_nr / 4) % q->block_nr;
		if (!(block_status(block_desc(q, ahead)) & PACKET_STATUS_USER))
			return RING_ROOM_NORMAL;
		return block_status(block_desc(q, q->active_blk)) & PACKET_STATUS_USER ? RING_ROOM_NONE
											: RING_ROOM_LOW;
	}
	unsigned int n = po->rx_ring.frame_max + 1;
	if (slot_free(po, (po->rx_ring.head + n / 4) % n))
		return RING_ROOM_NORMAL;
	return slot_free(po, po->rx_ring.head) ? RING_ROOM_LOW : RING_ROOM_NONE;
}

int ring_room(struct packet_sock *po, struct sk_buff *skb)
{
	struct sock *sk = &po->sk;
	int room;

	if (!po->rx_ring.pages)
		return ring_room_locked(po, skb);
	spin_lock_bh(&sk->sk_receive_queue.lock);
	room = ring_room_locked(po, skb);
	spin_unlock_bh(&sk->sk_receive_queue.lock);
	return room;
}

__poll_t packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = packet_sk_of(sk);
	__poll_t mask = datagram_poll(file, sock, wait);

	spin_lock_bh(&sk->sk_receive_queue.lock);
	if (po->rx_ring.pages) {
		bool ready;
		if (po->ring_version == RING_VERSION_3) {
			struct ring_block_queue *q = po->rx_ring.block_queue;
			unsigned int prev = q->active_blk ? q->active_blk - 1u : q->block_nr - 1;
			ready = block_status(block_desc(q, prev)) != 0;
		} else {
			unsigned int prev = po->rx_ring.head ? po->rx_ring.head - 1 : po->rx_ring.frame_max;
			ready = !slot_free(po, prev);
		}
		if (ready)
			mask |= EPOLLIN | EPOLLRDNORM;
	}
	if (packet_flag(po, PACKET_FLAG_PRESSURE) && ring_room_locked(po, nullptr) == RING_ROOM_NORMAL)
		packet_flag_set(po, PACKET_FLAG_PRESSURE, false);
	spin_unlock_bh(&sk->sk_receive_queue.lock);

	spin_lock_bh(&sk->sk_write_queue.lock);
	if (po->tx_ring.pages &&
	    ring_status_read(po, ring_slot(&po->tx_ring, po->tx_ring.head)) == RING_TX_AVAILABLE)
		mask |= EPOLLOUT | EPOLLWRNORM;
	spin_unlock_bh(&sk->sk_write_queue.lock);
	return mask;
}

/* ---- Set-up ---- */

static void free_blocks(struct pgv *pg, unsigned int order, unsigned int n)
{
	if (!pg)
		return;
	for (unsigned int i = 0; i < n; i++) {
		if (!pg[i].buffer)
			continue;
		if (is_vmalloc_addr(pg[i].buffer)) {
			vfree(pg[i].buffer);
			continue;
		}
		// Split at allocation: each page goes back alone.
		for (unsigned int p = 0; p < (1u << order); p++)
			free_pages((unsigned long)pg[i].buffer + p * PAGE_SIZE, 0);
	}
	kfree(pg);
}

// Contiguous pages are split so that each page holds its own reference: the
// mapping inserts them one by one.
static char *split_block(char *buf, unsigned int order)
{
	if (buf && order)
		split_page(virt_to_page(buf), order);
	return buf;
}

static char *alloc_block(unsigned int order)
{
	gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;
	char *buf = split_block((char *)__get_free_pages(gfp, order), order);

	if (buf)
		return buf;
	buf = (char *)vzalloc((PAGE_SIZE << order));
	if (buf)
		return buf;
	return split_block((char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, order), order);
}

static struct pgv *alloc_blocks(const struct ring_request *req, unsigned int order)
{
	auto *pg = (struct pgv *)kcalloc(req->block_nr, sizeof(struct pgv), GFP_KERNEL | __GFP_NOWARN);

	if (!pg)
		return nullptr;
	for (unsigned int i = 0; i < req->block_nr; i++) {
		pg[i].buffer = alloc_block(order);
		if (!pg[i].buffer) {
			free_blocks(pg, order, req->block_nr);
			return nullptr;
		}
	}
	return pg;
}

// The retire timeout a ring gets without one: from the bound device's link speed.
static u32 derived_retire_tov(struct packet_sock *po, u32 block_size)
{
	struct ethtool_link_ksettings ks;
	struct net_device *dev;
	u32 tov = 8;

	rtnl_lock();
	dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
	if (dev && __ethtool_get_link_ksettings(dev, &ks) == 0 && ks.base.speed != SPEED_UNKNOWN &&
	    ks.base.speed >= 1000) {
		u32 mbits = (u32)(((u64)block_size * 8) / (1024 * 1024));
		tov = mbits / (ks.base.speed / 1000) + 1;
	}
	rtnl_unlock();
	return tov;
}

static struct ring_block_queue *block_queue_init(struct packet_sock *po, struct pgv *pg,
						  const struct ring_request *req)
{
	auto *q = (struct ring_block_queue *)kzalloc(sizeof(struct ring_block_queue), GFP_KERNEL);

	if (!q)
		return nullptr;
	q->po = po;
	q->next_seq = 1;
	q->pages = pg;
	q->blk_start = pg[0].buffer;
	q->block_size = (int)req->block_size;
	q->block_nr = req->block_nr;
	q->hdrlen = po->frame_hdr_len;
	q->version = (u16)po->ring_version;
	q->last_seen_blk = 0;
	po->stats[2] = 0;
	q->retire_tov = (u16)(req->retire_blk_tov ? req->retire_blk_tov : derived_retire_tov(po, req->block_size));
	q->tov_ticks = msecs_to_jiffies(q->retire_tov);
	q->priv_size = (u16)req->sizeof_priv;
	q->max_frame_len = req->block_size - BLK_HDR_LEN - align8(q->priv_size);
	q->feature_req_word = req->feature_req_word;
	timer_setup(&q->retire_timer, retire_expired, 0);
	block_open(q, block_desc(q, 0));
	return q;
}

static void block_queue_stop(struct sock *sk, struct ring_block_queue *q)
{
	spin_lock_bh(&sk->sk_receive_queue.lock);
	q->delete_timer = 1;
	spin_unlock_bh(&sk->sk_receive_queue.lock);
	timer_delete_sync(&q->retire_timer);
}

static bool tx_in_flight(const struct packet_sock *po)
{
	return po->tx_ring.pending_refcnt && READ_ONCE(*po->tx_ring.pending_refcnt) != 0;
}

int ring_setup(struct sock *sk, const struct ring_request *req, bool closing, bool tx_ring)
{
	struct packet_sock *po = packet_sk_of(sk);
	struct ring_state *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
	struct sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
	struct pgv *pg = nullptr;
	unsigned long *owner_map = nullptr;
	struct ring_block_queue *bq = nullptr;
	unsigned int order = 0;
	int err = -EINVAL;

	if (!closing) {
		if (atomic_read(&po->mapped) || tx_in_flight(po))
			return -EBUSY;
	}

	if (req->block_nr) {
		if (rb->pages)
			return -EBUSY;
		po->frame_hdr_len = po->ring_version == RING_VERSION_3 ? RING_HDRLEN_V3 : RING_HDRLEN_V1;
		if ((int)req->block_size <= 0 || req->block_size % PAGE_SIZE)
			return -EINVAL;
		if (po->ring_version == RING_VERSION_3 &&
		    (u64)req->block_size < (u64)BLK_HDR_LEN + align8(req->sizeof_priv) + po->frame_hdr_len + po->ring_reserve)
			return -EINVAL;
		if ((u64)req->frame_size < (u64)po->frame_hdr_len + po->ring_reserve || req->frame_size % 16)
			return -EINVAL;
		unsigned int fpb = req->block_size / req->frame_size;
		if (fpb == 0)
			return -EINVAL;
		u64 frames = (u64)fpb * req->block_nr;
		if (frames > 0xFFFFFFFFu || frames != req->frame_nr)
			return -EINVAL;
		if (po->ring_version == RING_VERSION_3 && tx_ring &&
		    (req->retire_blk_tov || req->sizeof_priv || req->feature_req_word))
			return -EINVAL;
		order = (unsigned int)get_order(req->block_size);
		pg = alloc_blocks(req, order);
		if (!pg)
			return -ENOMEM;
		if (!tx_ring) {
			if (po->ring_version == RING_VERSION_3) {
				bq = block_queue_init(po, pg, req);
				if (!bq) {
					free_blocks(pg, order, req->block_nr);
					return -ENOMEM;
				}
			} else {
				owner_map = bitmap_zalloc(req->frame_nr, GFP_KERNEL);
				if (!owner_map) {
					free_blocks(pg, order, req->block_nr);
					return -ENOMEM;
				}
			}
		}
	} else if (req->frame_nr) {
		return -EINVAL;
	}

	// Detach from the network while the ring changes.
	spin_lock(&po->bind_lock);
	bool was_running = packet_flag(po, PACKET_FLAG_RUNNING);
	__be16 num = po->num;
	po->num = 0;
	if (was_running)
		unregister_hook(sk, false);
	spin_unlock(&po->bind_lock);
	synchronize_net();

	err = -EBUSY;
	struct ring_block_queue *old_bq = nullptr;
	mutex_lock(&po->ring_lock);
	if (closing || atomic_read(&po->mapped) == 0) {
		err = 0;
		spin_lock_bh(&rb_queue->lock);
		swap(rb->pages, pg);
		swap(rb->rx_owner_map, owner_map);
		old_bq = rb->block_queue;
		rb->block_queue = bq;
		bq = nullptr;
		rb->frame_max = req->frame_nr ? req->frame_nr - 1 : 0;
		rb->head = 0;
		rb->frame_size = req->frame_size;
		rb->frames_per_block = req->frame_size ? req->block_size / req->frame_size : 0;
		spin_unlock_bh(&rb_queue->lock);
		swap(rb->pg_vec_order, order);
		unsigned int old_nr = rb->pg_vec_len;
		rb->pg_vec_len = req->block_nr;
		rb->pg_vec_pages = req->block_size / PAGE_SIZE;
		po->receive_hook.handler = po->rx_ring.pages ? tpacket_rcv : packet_queue_rcv;
		skb_queue_purge(rb_queue);
		if (atomic_read(&po->mapped))
			pr_err("af_packet: packet_mmap: vma is busy: %ld\n", (long)atomic_read(&po->mapped));
		// What is displaced is freed below, by the order it was allocated with.
		mutex_unlock(&po->ring_lock);
		spin_lock(&po->bind_lock);
		po->num = num;
		if (was_running)
			register_hook(sk);
		spin_unlock(&po->bind_lock);
		if (old_bq) {
			block_queue_stop(sk, old_bq);
			kfree(old_bq);
		}
		free_blocks(pg, order, old_nr);
		bitmap_free(owner_map);
		return 0;
	}
	mutex_unlock(&po->ring_lock);

	spin_lock(&po->bind_lock);
	po->num = num;
	if (was_running)
		register_hook(sk);
	spin_unlock(&po->bind_lock);
	if (bq) {
		block_queue_stop(sk, bq);
		kfree(bq);
	}
	free_blocks(pg, order, req->block_nr);
	bitmap_free(owner_map);
	return err;
}

/* ---- The mapping ---- */

static void ring_vm_open(struct vm_area_struct *vma)
{
	auto *po = (struct packet_sock *)vma->private_data;
	if (po)
		atomic_inc(&po->mapped);
}

static void ring_vm_close(struct vm_area_struct *vma)
{
	auto *po = (struct packet_sock *)vma->private_data;
	if (po)
		atomic_dec(&po->mapped);
}

static const struct vm_operations_struct ring_vm_ops = {
	.open = ring_vm_open,
	.close = ring_vm_close,
};

int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = packet_sk_of(sk);
	unsigned long size = vma->end - vma->start, expected = 0, addr = vma->start;
	int err = -EINVAL;

	if (vma->page_offset)
		return -EINVAL;
	mutex_lock(&po->ring_lock);
	struct ring_state *rings[] = {&po->rx_ring, &po->tx_ring};
	for (struct ring_state *rb : rings)
		if (rb->pages)
			expected += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
	if (expected == 0 || size != expected)
		goto out;
	for (struct ring_state *rb : rings) {
		if (!rb->pages)
			continue;
		for (unsigned int b = 0; b < rb->pg_vec_len; b++) {
			char *kaddr = rb->pages[b].buffer;
			for (unsigned int p = 0; p < rb->pg_vec_pages; p++, kaddr += PAGE_SIZE, addr += PAGE_SIZE) {
				struct page *page = is_vmalloc_addr(kaddr) ? vmalloc_to_page(kaddr) : virt_to_page(kaddr);
				err = vm_insert_page(vma, addr, page);
				if (err)
					goto out;
			}
		}
	}
	atomic_inc(&po->mapped);
	vma->private_data = po;
	vma->ops = &ring_vm_ops;
	err = 0;
out:
	mutex_unlock(&po->ring_lock);
	return err;
}
