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
	struct pgv *pg_vec;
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
	PACKET_SOCK_ORIGDEV = 0,
	PACKET_SOCK_AUXDATA = 1,
	PACKET_SOCK_TX_HAS_OFF = 2,
	PACKET_SOCK_TP_LOSS = 3,
	PACKET_SOCK_RUNNING = 4,
	PACKET_SOCK_PRESSURE = 5,
	PACKET_SOCK_QDISC_BYPASS = 6,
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
	struct mutex pg_vec_lock;
	atomic_t flags;
	int ifindex;
	u8 vnet_hdr_sz;
	__be16 num;
	struct rollover_state *rollover;
	struct membership_entry *mclist;
	atomic_t mapped;
	u32 tp_version;
	u32 tp_hdrlen;
	u32 tp_reserve;
	u32 tp_tstamp;
	struct completion skb_completion;
	struct net_device *cached_dev;
	struct packet_type prot_hook;
	atomic_t tp_drops;
	u32 type_mask;
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(struct packet_sock, sk) == 0);
#pragma GCC diagnostic pop

static inline struct packet_sock *pkt_sk(struct sock *sk) { return (struct packet_sock *)sk; }

static inline bool packet_sock_flag(const struct packet_sock *po, int bit)
{
	return atomic_read(&po->flags) & (1 << bit);
}
void packet_flag_set(struct packet_sock *po, int bit, bool on);

/* Delivered types: all but looped-back frames, which are never delivered. */
#define PACKET_TYPE_MASK_ALL 0xFFFFFFDFu

/* The receive control block: the address, its first word the full length until received. */
struct packet_skb_cb {
	union {
		struct sockaddr_ll ll;
		struct legacy_packet_addr pkt;
	} sa;
};
static_assert(sizeof(struct packet_skb_cb) <= 48, "the address fits the control block");
static inline struct packet_skb_cb *PACKET_SKB_CB(struct sk_buff *skb) { return (struct packet_skb_cb *)skb->cb; }

/* af_packet.cpp */
void register_prot_hook(struct sock *sk);
void unregister_prot_hook(struct sock *sk, bool sync);
extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_ops_spkt;

/* packet_rx.cpp: the receive hooks and the receive message. */
int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags);

/* packet_tx.cpp */
int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len);
u16 frame_vlan_tci(struct sk_buff *skb, struct net_device *dev);
int packet_xmit_path(struct packet_sock *po, struct sk_buff *skb);

/* packet_opts.cpp: options, memberships and /proc/net/packet. */
int packet_setsockopt(struct socket *sock, int level, int optname, void *optval, unsigned int optlen);
int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
void packet_flush_mclist(struct sock *sk);
void packet_dev_mclist_delete(struct net_device *dev, struct membership_entry **mlp);
int packet_proc_init(struct net_namespace *net);
void packet_proc_exit(struct net_namespace *net);
