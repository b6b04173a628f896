/*
 * Network devices, NAPI contexts and the processor's packet-path state
 * (net/core/dev.cpp, net/core/gro.cpp). The records hold, in their order,
 * the fields the socket-buffer code and the transmit completion use so
 * far; the device core grows them in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/hrtimer.h>
#include <zelvo/netdev_features.h>
#include <zelvo/skbuff.h>
#include <uapi/if.h>

struct net_device;
struct net_device_ops;
struct task_struct;
struct Qdisc;
struct net_namespace;
struct sock;
struct dst_entry;
struct flowi6;

/* Private flags (`priv_flags` bit numbers). */
#define PRIV_XMIT_DST_RELEASE (1ULL << 5)
#define PRIV_TX_SKB_SHARING (1ULL << 11)
#define PRIV_UNICAST_FLT (1ULL << 12)
#define PRIV_XMIT_DST_RELEASE_PERM (1ULL << 17)
#define PRIV_NO_QUEUE (1ULL << 19)
#define PRIV_NO_RX_HANDLER (1ULL << 26)
#define PRIV_CHANGE_PROTO_DOWN (1ULL << 32)
#define PRIV_SEE_ALL_HWTSTAMP (1ULL << 33)
/* The driver aligns received packets itself: no 2 bytes of IP alignment. */
#define PRIV_NO_IP_ALIGN (1ULL << 34)
#define PRIV_L3MDEV_MASTER (1ULL << 18)
#define PRIV_L3MDEV_SLAVE (1ULL << 21)
static_assert(PRIV_L3MDEV_MASTER == 0x40000 && PRIV_L3MDEV_SLAVE == 0x200000);

/* What a layer-3 master device (one that owns a routing table) does for its domain. */
struct l3mdev_master_ops {
	u32 (*fib_table)(const struct net_device *dev);
	struct sk_buff *(*l3_receive)(struct net_device *dev, struct sk_buff *skb, u16 proto);
	struct sk_buff *(*l3_output)(struct net_device *dev, struct sock *sk, struct sk_buff *skb, u16 proto);
	struct dst_entry *(*link_scope_lookup)(const struct net_device *dev, struct flowi6 *fl6);
};

struct net_device {
	char name[IFNAMSIZ];
	/* In the namespace's dev_list. */
	struct list_head ns_link;
	/* adjacency records of the direct upper and lower devices; a master heads the upper list. */
	struct list_head upper_adjacent;
	struct list_head lower_adjacent;
	/* Interface flags, private flags and the driver's operations. */
	u32 flags;
	u64 priv_flags;
	const struct net_device_ops *device_ops;
	int ifindex;
	u32 mtu;
	netdev_features_t features;
	const struct l3mdev_master_ops *l3_master_ops;
	refcount_t refcnt;
	struct net_namespace *nd_net;
	/* Segmentation-offload limits. */
	u32 gso_max_size;
	u32 tso_max_size;
	u16 gso_max_segs;
	u16 tso_max_segs;
	u32 gso_ipv4_max_size;
};

/* One direct neighbour of a device, in its upper or lower list. */
struct adjacency {
	struct net_device *adj_dev;
	bool is_master;
	bool ignored;
	u16 use_count;
	void *private_data;
	struct list_head adj_link;
	struct callback_head free_rcu;
};

static inline struct net_namespace *dev_net(const struct net_device *dev) { return dev->nd_net; }

static inline void netdev_ref_hold(struct net_device *dev) { refcount_inc(&dev->refcnt); }
static inline void netdev_ref_put(struct net_device *dev) { refcount_dec(&dev->refcnt); }

static inline bool netif_is_l3_master(const struct net_device *dev) { return dev->priv_flags & PRIV_L3MDEV_MASTER; }
static inline bool netif_is_l3_slave(const struct net_device *dev) { return dev->priv_flags & PRIV_L3MDEV_SLAVE; }

/* A device marked a received sum bad that software finds good (net/core/dev_rx.cpp). */
void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb);

/* Lookups in a namespace: null when nothing matches. */
struct net_device *dev_get_by_name_rcu(struct net_namespace *net, const char *name);
/* Referenced. */
struct net_device *dev_get_by_name(struct net_namespace *net, const char *name);
struct net_device *dev_get_by_index_rcu(struct net_namespace *net, int ifindex);
/* The device's master (the head of its upper list when marked so), or null; an RCU reader. */
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);

/* Waits for a grace period: readers of a table entry just unpublished are done with it. */
void synchronize_net(void);

/* Adds the device to its namespace's device list and removes it (RTNL held). */
void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev);
/* Unregisters the devices queued on the list in one batch (RTNL held). */
void unregister_netdevice_many(struct list_head *head);
/* The device to-do step run when RTNL is released; it ends by releasing it. */
void netdev_run_todo(void);

/*
 * What an offload handler does for one protocol, in this order: software
 * segmentation (a segment list or an error pointer), receive merging
 * against the packets held in a bucket, and finishing a merged packet at
 * its network header offset (0 or an error). Any may be null.
 */
struct offload_handlers {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
	struct sk_buff *(*gro_receive)(struct list_head *head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

/* GRO holds received packets per bucket, newest first. */
#define GRO_BUCKETS 8
struct gro_bucket {
	struct list_head list;
	int count;
};

/* A NAPI context: a driver's poll function and its receive state. */
struct napi_struct {
	struct list_head sched_link;
	unsigned long state;
	int weight;
	int defer_irq_count;
	u32 gro_mask;
	int (*poll)(struct napi_struct *napi, int budget);
	int netpoll_owner;
	/* The processor that owns the context's list: -1 when not scheduled. */
	int sched_cpu;
	struct net_device *dev;
	struct gro_bucket gro_buckets[GRO_BUCKETS];
	/* The buffer that fragment-based receive fills and reuses. */
	struct sk_buff *frag_skb;
	struct list_head rx_batch;
	int rx_batch_len;
	u32 napi_id;
	struct hrtimer defer_timer;
	struct task_struct *poll_thread;
	struct list_head dev_link;
	struct hlist_node id_link;
};

/* The processor's packet-path state (one processor: one record). */
struct softnet_data {
	struct list_head pending_polls;
	struct sk_buff_head rx_process_queue;
	u32 processed_count;
	u32 squeeze_count;
	bool in_rx_softirq;
	struct Qdisc *tx_sched_head;
	struct Qdisc **tx_sched_tail;
	/* Buffers freed in interrupt context, linked through next, for the transmit softirq. */
	struct sk_buff *tx_free_list;
	u16 xmit_depth;
	bool xmit_more;
	bool xmit_skip_txq;
	u32 steered_count;
	u32 dropped_count;
	struct sk_buff_head rx_input_queue;
	struct napi_struct backlog_napi;
};
extern struct softnet_data softnet_data;

/*
 * Frees a buffer from hard-interrupt context or with interrupts disabled:
 * the last reference queues it for the transmit softirq, which frees it
 * with reason.
 */
void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason);
/* The same in those contexts; elsewhere the buffer is freed at once. */
void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason);
/* The start-up call of the device core (subsys level). */
int netdev_core_init(void);

/* The context's fragment-receive buffer, allocated when missing; null on failure (net/core/gro.cpp). */
struct sk_buff *napi_get_frags(struct napi_struct *napi);

/* Receive buffers (net/core/skbuff.cpp). */
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp);
struct sk_buff *__netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int len, gfp_t gfp);
struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp);
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int len)
{
	return __netdev_alloc_skb(dev, len, GFP_ATOMIC);
}
static inline struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int len)
{
	return __napi_alloc_skb(napi, len, GFP_ATOMIC);
}
/* Checks a NAPI context being registered: its fragment buffer can be made and freed. */
void napi_frags_check(struct napi_struct *napi);

/* Interface ioctls (net/core/dev_ioctl.cpp): the command's result; *need_copyout asks for ifr back. */
struct ifreq;
struct ifconf;
int dev_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq *ifr, void __user *data,
	      bool *need_copyout);
/* SIOCGIFCONF: the interfaces' addresses into the user's buffer. */
int dev_ifconf(struct net_namespace *net, struct ifconf __user *ifc);
