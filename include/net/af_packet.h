/*
 * Packet sockets (net/packet/): family 17 hands programs the frames devices
 * receive and send, below every network protocol. Raw sockets see the
 * link-layer header, datagram sockets do not, legacy sockets name devices
 * by name. The ring, fanout and rollover members are laid out for the
 * memory-mapped rings and fanout groups, which fill them in.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/completion.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/spinlock.h>
#include <net/sock.h>
#include <uapi/if_packet.h>

struct fanout_group;
struct rollover_state;
struct pgv;
struct ring_block_queue;

/* A ring's state; empty while the socket has no ring. */
struct ring_state {
	struct pgv *pages;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	/* In-flight transmit buffers: per processor for the transmit ring. */
	unsigned int *pending_refcnt;
	/* Version 3 receive rings: the block queue. */
	struct ring_block_queue *block_queue;
};

/* One distinct membership of a socket, newest first. */
struct membership_entry {
	struct membership_entry *next;
	int ifindex;
	int count;
	u16 type;
	u16 alen;
	unsigned char addr[32];
};

/* Bits of packet_sock.flags. */
enum {
	PACKET_FLAG_ARRIVAL_DEV = 0,
	PACKET_FLAG_AUXDATA = 1,
	PACKET_FLAG_TX_OFFSET = 2,
	PACKET_FLAG_LOSS = 3,
	PACKET_FLAG_RUNNING = 4,
	PACKET_FLAG_PRESSURE = 5,
	PACKET_FLAG_BYPASS = 6,
};

struct packet_sock {
	struct sock sk;
	struct fanout_group *fanout;
	/* Delivered, an unkept drop count, queue freezes. */
	u32 stats[3];
	struct ring_state rx_ring;
	struct ring_state tx_ring;
	int copy_thresh;
	spinlock_t bind_lock;
	struct mutex ring_lock;
	atomic_t flags;
	int ifindex;
	u8 vnet_hdr_sz;
	__be16 num;
	struct rollover_state *rollover;
	struct membership_entry *memberships;
	atomic_t mapped;
	u32 ring_version;
	u32 frame_hdr_len;
	u32 ring_reserve;
	u32 ring_tstamp;
	struct completion tx_completion;
	struct net_device *cached_dev;
	struct packet_type receive_hook;
	atomic_t drop_count;
	u32 type_mask;
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(struct packet_sock, sk) == 0);
#pragma GCC diagnostic pop

static inline struct packet_sock *packet_sk_of(struct sock *sk) { return (struct packet_sock *)sk; }

static inline bool packet_flag(const struct packet_sock *po, int bit)
{
	return atomic_read(&po->flags) & (1 << bit);
}
void packet_flag_set(struct packet_sock *po, int bit, bool on);

/* Delivered types: all but looped-back frames, which are never delivered. */
#define PACKET_TYPE_MASK_ALL 0xFFFFFFDFu

/* The receive control block: the address, its first word the full length until received. */
struct packet_rx_cb {
	union {
		struct sockaddr_ll ll;
		struct legacy_packet_addr pkt;
	} sa;
};
static_assert(sizeof(struct packet_rx_cb) <= 48, "the address fits the control block");
static inline struct packet_rx_cb *packet_cb(struct sk_buff *skb) { return (struct packet_rx_cb *)skb->cb; }

/* af_packet.cpp */
void register_hook(struct sock *sk);
void unregister_hook(struct sock *sk, bool sync);
extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_legacy_ops;

/* packet_rx.cpp: the receive hooks and the receive message. */
int packet_queue_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int packet_legacy_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags);

/* packet_tx.cpp */
int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int packet_legacy_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
u16 frame_vlan_tci(struct sk_buff *skb, struct net_device *dev);
int packet_xmit_path(struct packet_sock *po, struct sk_buff *skb);

/* packet_opts.cpp: options, memberships and /proc/net/packet. */
int packet_setsockopt(struct socket *sock, int level, int optname, void *optval, unsigned int optlen);
int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
void packet_drop_memberships(struct sock *sk);
void packet_drop_device_memberships(struct net_device *dev, struct membership_entry **mlp);
int packet_proc_init(struct net_namespace *net);
void packet_proc_exit(struct net_namespace *net);
