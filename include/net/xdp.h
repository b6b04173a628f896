/*
 * Express data path memory (net/core/xdp.cpp): the packet view a program
 * runs on, the frame a packet becomes once it leaves the receive loop,
 * the receive queues drivers register, the registry of memory models that
 * says how a frame's memory goes back, and a device's XDP capability bits.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rhashtable.h>
#include <zelvo/bpf.h>

struct net_device;
struct sk_buff;
struct page;
struct page_pool;
struct bpf_prog;
struct netlink_ext_ack;

/* Program verdicts. */
enum xdp_verdict {
	XDP_VERDICT_ABORTED = 0,
	XDP_VERDICT_DROP = 1,
	XDP_VERDICT_PASS = 2,
	XDP_VERDICT_TX = 3,
	XDP_VERDICT_REDIRECT = 4,
};

/* How a buffer's memory is returned: a type and, for allocators, their id. */
struct xdp_memory_model {
	u32 type;
	u32 id;
};

enum xdp_mem_type {
	XDP_MEM_SHARED_FRAG = 0,
	XDP_MEM_ORDER0 = 1,
	XDP_MEM_PAGE_POOL = 2,
	XDP_MEM_ZC_POOL = 3,
	XDP_MEM_TYPE_COUNT,
};

enum xdp_rxq_state {
	RXQ_STATE_NEW = 0,
	RXQ_STATE_REGISTERED = 1,
	RXQ_STATE_UNREGISTERED = 2,
	RXQ_STATE_UNUSED = 3,
};

/* One receive queue registered for XDP; a cache line of its own. */
struct alignas(32) xdp_rxq_info {
	struct net_device *device;
	u32 queue;
	u32 state;
	struct xdp_memory_model memory;
	u32 napi_id;
	/* The size of the buffers the driver posts. */
	u32 fragment_size;
};
static_assert(sizeof(struct xdp_rxq_info) == 32);

struct xdp_txq_info;

/* Buffer flags: it has fragments; one of those came from the memory reserves. */
#define XDP_FLAGS_HAS_FRAGS 0x1u
#define XDP_FLAGS_FRAGS_PF_MEMALLOC 0x2u

/* The packet as a program sees it. */
struct xdp_buff {
	void *data;
	void *end;
	/* Metadata in front of data; above data when the driver has none. */
	void *meta;
	void *hard_start;
	struct xdp_rxq_info *rx_queue;
	struct xdp_txq_info *tx_queue;
	u32 buffer_size;
	u32 flags;
};
static_assert(sizeof(struct xdp_buff) == 32);

/* A packet that outlives the receive loop, kept in its own buffer's first 32 bytes. */
struct xdp_frame {
	void *data;
	u16 length;
	/* Bytes between the end of this record and data. */
	u16 headroom;
	u32 meta_len;
	struct xdp_memory_model memory;
	struct net_device *rx_device;
	u32 buffer_size;
	u32 flags;
};
static_assert(sizeof(struct xdp_frame) == 32);

/* The shared information sits in the last 256 bytes of a buffer. */
#define XDP_SHINFO_SIZE 256u

struct skb_shared_info;
static inline struct skb_shared_info *xdp_buff_shinfo(const struct xdp_buff *xdp)
{
	return (struct skb_shared_info *)((u8 *)xdp->hard_start + xdp->buffer_size - XDP_SHINFO_SIZE);
}
static inline struct skb_shared_info *xdp_frame_shinfo(const struct xdp_frame *frame)
{
	u8 *hard_start = (u8 *)frame->data - frame->headroom - sizeof(*frame);

	return (struct skb_shared_info *)(hard_start + frame->buffer_size - XDP_SHINFO_SIZE);
}

/* One registered allocator, keyed by its id in the allocator table. */
struct xdp_allocator_entry {
	struct xdp_memory_model mem;
	union {
		void *allocator;
		struct page_pool *page_pool;
	};
	struct rhash_head node;
	struct callback_head rcu;
};

#define XDP_RETURN_BATCH 16

/* Frames going back to one page pool, handed over 16 at a time. */
struct xdp_return_batch {
	int count;
	struct xdp_allocator_entry *entry;
	void *q[XDP_RETURN_BATCH];
};
static_assert(sizeof(struct xdp_return_batch) == 8 + 16 * sizeof(void *));

/* A driver's own record of the program it runs and the flags it was given. */
struct xdp_attachment_info {
	struct bpf_prog *prog;
	u32 flags;
};

/* Capability bits of a device (its xdp_feature_bits). */
/* Accepts redirected frames for transmission; zero-copy sockets; redirected multi-buffer frames. */
#define XDP_FEAT_REDIRECT_TARGET 0x04u
#define XDP_FEAT_ZEROCOPY 0x08u
#define XDP_FEAT_REDIRECT_TARGET_SG 0x40u
#define XDP_FEAT_MASK 0x7fu

/* Receive-queue registration: 0, -ENODEV without a device, -EINVAL for a queue marked unused. */
int __xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index,
		       unsigned int napi_id, u32 frag_size);
void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq);
void xdp_rxq_info_unused(struct xdp_rxq_info *xdp_rxq);
bool xdp_rxq_info_is_reg(const struct xdp_rxq_info *xdp_rxq);
int xdp_rxq_info_reg_mem_model(struct xdp_rxq_info *xdp_rxq, enum xdp_mem_type type, void *allocator);
void xdp_rxq_info_unreg_mem_model(struct xdp_rxq_info *xdp_rxq);
int xdp_reg_mem_model(struct xdp_memory_model *mem, enum xdp_mem_type type, void *allocator);
void xdp_unreg_mem_model(struct xdp_memory_model *mem);

/* Memory returns. */
/* One area back to its memory model (a page-pool page straight to the cache when napi_direct). */
void __xdp_return(void *data, const struct xdp_memory_model *mem, bool napi_direct);
void xdp_return_frame(struct xdp_frame *xdpf);
void xdp_return_frame_rx_napi(struct xdp_frame *xdpf);
void xdp_return_buff(struct xdp_buff *xdp);
void xdp_return_frame_bulk(struct xdp_frame *xdpf, struct xdp_return_batch *bq);
void xdp_flush_frame_bulk(struct xdp_return_batch *bq);
static inline void xdp_return_batch_init(struct xdp_return_batch *bq)
{
	bq->count = 0;
	bq->entry = nullptr;
}

/* Conversions. */
struct xdp_frame *xdp_convert_zc_to_xdp_frame(struct xdp_buff *xdp);
struct xdp_frame *xdp_frame_clone(struct xdp_frame *xdpf);
struct sk_buff *__xdp_build_skb_from_frame(struct xdp_frame *xdpf, struct sk_buff *skb, struct net_device *dev);
struct sk_buff *xdp_build_skb_from_frame(struct xdp_frame *xdpf, struct net_device *dev);
int xdp_alloc_skb_bulk(void **skbs, int n_skb, gfp_t gfp);

struct xdp_command;
void xdp_attachment_setup(struct xdp_attachment_info *info, struct xdp_command *bpf);
void xdp_warn(const char *msg, const char *func, const int line);

void xdp_set_features_flag(struct net_device *dev, u32 val);
void xdp_features_set_redirect_target(struct net_device *dev, bool support_sg);
void xdp_features_clear_redirect_target(struct net_device *dev);

/* Allocator ids come from 1..XDP_ALLOCATOR_ID_MAX. */
#define XDP_ALLOCATOR_ID_MAX 0xfffdu

/*
 * Generic mode and program attachment (net/core/xdp_generic.cpp).
 */

/* Attachment flags. */
#define XDP_ATTACH_IF_NONE 0x1u
#define XDP_ATTACH_GENERIC 0x2u
#define XDP_ATTACH_DRIVER 0x4u
#define XDP_ATTACH_HARDWARE 0x8u
#define XDP_ATTACH_REPLACE 0x10u
#define XDP_ATTACH_MODES 0xeu

/* The index of a mode in a device's xdp_state. */
enum xdp_attach_mode {
	XDP_MODE_GENERIC = 0,
	XDP_MODE_DRIVER = 1,
	XDP_MODE_HARDWARE = 2,
	XDP_MODE_COUNT,
};

/* What a driver's XDP control operation is asked to do. */
enum xdp_command_kind {
	XDP_CMD_SET_PROG = 0,
	XDP_CMD_SET_PROG_HW = 1,
};

/* The record passed to a mode's control operation. */
struct bpf_offloaded_map;
struct xdp_command {
	int command;
	u32 flags;
	union {
		struct bpf_prog *prog;
		/* Commands 2 and 3: a map to create or free on the device. */
		struct bpf_offloaded_map *offmap;
	};
	struct netlink_ext_ack *extack;
};

/* Program types and attach types the attachment checks tell apart. */
#define BPF_PROG_TYPE_XDP 6
#define BPF_XDP_DEVMAP 33
#define BPF_XDP_CPUMAP 35
#define BPF_LINK_TYPE_XDP 6

/* Headroom every packet has before a generic-mode program runs. */
#define XDP_GENERIC_HEADROOM 256u

typedef int (*xdp_control_t)(struct net_device *dev, struct xdp_command *cmd);

enum xdp_attach_mode xdp_mode_of(struct net_device *dev, u32 flags);
u8 dev_xdp_prog_count(struct net_device *dev);
u32 xdp_attached_prog_id(struct net_device *dev, enum xdp_attach_mode mode);
/* A BPF link holding a device's program in one mode; the device is null once detached. */
struct xdp_link {
	struct bpf_link link;
	struct net_device *dev;
	u32 flags;
};

static_assert(sizeof(struct xdp_command) == 16);
static_assert(offsetof(struct xdp_link, dev) == sizeof(struct bpf_link));
static_assert(sizeof(struct xdp_memory_model) == 8);

/* The checks and the store of an attachment; RTNL held. */
int xdp_attach(struct net_device *dev, struct netlink_ext_ack *extack, struct xdp_link *link,
	       struct bpf_prog *new_prog, struct bpf_prog *old_prog, u32 flags);
int xdp_install(struct net_device *dev, enum xdp_attach_mode mode, xdp_control_t op, struct netlink_ext_ack *extack,
		u32 flags, struct bpf_prog *prog);
int xdp_generic_install(struct net_device *dev, struct xdp_command *cmd);
/* Installs empty programs in every mode of a device being unregistered; RTNL held. */
void dev_xdp_uninstall(struct net_device *dev);

u32 bpf_prog_run_generic_xdp(struct sk_buff *skb, struct xdp_buff *xdp, struct bpf_prog *xdp_prog);
void generic_xdp_tx(struct sk_buff *skb, struct bpf_prog *xdp_prog);

union bpf_attr;
int bpf_xdp_link_attach(const union bpf_attr *attr, struct bpf_prog *prog);

/*
 * The "netdev" generic netlink family (net/core/netdev_genl.cpp).
 */
struct genl_info;
struct genl_family;
struct netlink_callback;
struct notifier_block;
extern struct genl_family netdev_nl_family;
/* One device message: 0, -EMSGSIZE without room for the header, -EINVAL without room for the attributes. */
int netdev_genl_dev_fill(struct net_device *dev, struct sk_buff *rsp, const struct genl_info *info);
int netdev_genl_dev_get(struct sk_buff *skb, struct genl_info *info);
int netdev_genl_dev_dump(struct sk_buff *skb, struct netlink_callback *cb);
int netdev_genl_event(struct notifier_block *nb, unsigned long event, void *ptr);
/* Start-up: the device notifier, then the family. */
int netdev_genl_start(void);
