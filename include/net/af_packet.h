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
#include <zelvo/fs.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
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
	/* Version 1 and 2 receive rings: a bit per slot while the kernel fills it. */
	unsigned long *rx_owner_map;
};

/* One block of a ring: 2^order pages, or virtually contiguous memory. */
struct pgv {
	char *buffer;
};

/* A version-3 receive ring's blocks as the kernel fills them. */
struct ring_block_queue {
	struct pgv *pages;
	u32 feature_req_word;
	u32 hdrlen;
	u8 frozen;
	u8 delete_timer;
	u16 active_blk;
	u16 priv_size;
	u16 last_seen_blk;
	char *blk_start;
	char *blk_end;
	int block_size;
	u32 max_frame_len;
	u32 block_nr;
	u64 next_seq;
	char *prev_frame;
	char *next_free;
	struct sk_buff *skb;
	u16 retire_tov;
	u16 version;
	unsigned long tov_ticks;
	struct timer_list retire_timer;
	struct packet_sock *po;
};

/* Fanout modes and flags (option 18's type_flags). */
enum {
	FANOUT_HASH = 0,
	FANOUT_LB = 1,
	FANOUT_CPU = 2,
	FANOUT_ROLLOVER = 3,
	FANOUT_RND = 4,
	FANOUT_QM = 5,
	FANOUT_CBPF = 6,
	FANOUT_EBPF = 7,
};
#define FANOUT_FLAG_ROLLOVER 0x1000
#define FANOUT_FLAG_UNIQUEID 0x2000
#define FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#define FANOUT_FLAG_DEFRAG 0x8000

struct fanout_group {
	struct net_namespace *net;
	unsigned int num_members;
	u32 max_members;
	u16 id;
	u8 mode;
	u8 flags;
	union {
		atomic_t rr_cur;
		void *program;
	};
	struct list_head list;
	unsigned int refs;
	struct packet_type hook;
	struct packet_sock *members[];
};

#define ROLLOVER_HISTORY 8
struct rollover_state {
	int last_member;
	atomic_t rollovers;
	atomic_t huge_rollovers;
	atomic_t failed_rollovers;
	u32 history[ROLLOVER_HISTORY] __attribute__((aligned(32)));
};
static_assert(sizeof(struct rollover_state) == 64);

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

int link_address_of(const struct sk_buff *skb, unsigned char *haddr);
bool builds_link_header(const struct net_device *dev);
__be16 tagged_inner_type(struct sk_buff *skb);

/* packet_ring.cpp: memory-mapped rings. */
enum { RING_ROOM_NONE = 0, RING_ROOM_LOW = 1, RING_ROOM_NORMAL = 2 };
int ring_setup(struct sock *sk, const struct ring_request *req, bool closing, bool tx_ring);
int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
__poll_t packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ring_room(struct packet_sock *po, struct sk_buff *skb);
/* The slot of frame index idx, and its status word. */
void *ring_slot(const struct ring_state *rb, unsigned int idx);
u32 ring_status_read(const struct packet_sock *po, const void *slot);
void ring_status_write(const struct packet_sock *po, void *slot, u32 status);

/* packet_fanout.cpp: fanout groups. */
int fanout_join(struct sock *sk, u16 id, u16 type_flags, u32 max_members);
int fanout_receive(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
unsigned int rollover_pick(struct fanout_group *f, struct sk_buff *skb, unsigned int idx, bool try_self,
			   unsigned int n);
int fanout_set_program(struct sock *sk, const void __user *data, unsigned int len);
void fanout_link(struct sock *sk);
void fanout_unlink(struct sock *sk);
void fanout_release(struct sock *sk);

/* packet_tx.cpp */
int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int packet_legacy_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
u16 frame_vlan_tci(struct sk_buff *skb, struct net_device *dev);
int packet_xmit_path(struct packet_sock *po, struct sk_buff *skb);
int packet_tx_device(struct packet_sock *po, struct msghdr *msg, struct net_device **devp, __be16 *proto,
		     unsigned char **addr);
bool link_header_valid(const struct net_device *dev, const char *ll_header, unsigned int len);
bool vlan_tag_exempt(const struct net_device *dev, struct sk_buff *skb);
struct virtio_net_header;
int vnet_header_check(struct virtio_net_header *vnet_hdr, size_t len);
int vnet_header_apply(struct sk_buff *skb, const struct virtio_net_header *h);

/* packet_ring_tx.cpp: sending from the transmit ring. */
int packet_ring_send(struct packet_sock *po, struct msghdr *msg);

/* packet_opts.cpp: options, memberships and /proc/net/packet. */
int packet_setsockopt(struct socket *sock, int level, int optname, void *optval, unsigned int optlen);
int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
void packet_drop_memberships(struct sock *sk);
void packet_drop_device_memberships(struct net_device *dev, struct membership_entry **mlp);
int packet_proc_init(struct net_namespace *net);
void packet_proc_exit(struct net_namespace *net);
