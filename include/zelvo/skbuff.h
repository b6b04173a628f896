/*
 * Socket buffers (net/core/skbuff.cpp, net/core/skb_ext.cpp): a head
 * record (`sk_buff`) with the packet's metadata that points into a data
 * area. The area holds the linear part of the packet [data, tail) with
 * room before and after it, and ends in the record every head of the area
 * shares (`skb_shared_info`): page fragments, chained buffers,
 * segmentation and timestamp state. Clones share one area; its record
 * counts them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/string.h>
#include <zelvo/atomic.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock.h>
#include <zelvo/list.h>
#include <zelvo/llist.h>
#include <zelvo/rbtree.h>
#include <zelvo/gfp.h>
#include <zelvo/mm_types.h>
#include <zelvo/mm.h>
#include <zelvo/errno.h>
#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>
#include <zelvo/netdev_features.h>
#include <net/drop_reasons.h>

struct net_device;
struct sock;
struct skb_ext;
struct napi_struct;
struct kmem_cache;
struct scatterlist;
struct pipe_inode_info;
struct iov_iter;
struct textsearch_config;

/* Data areas and heads are laid out in cache lines of 32 bytes. */
#define SKB_CACHE_LINE 32u
static constexpr unsigned int skb_align(unsigned int x) { return (x + SKB_CACHE_LINE - 1) & ~(SKB_CACHE_LINE - 1); }

/* Page fragments per shared record. */
#define SKB_MAX_FRAGS 17
/* The fragments a send may attach (net/core/sysctl_net_core.cpp): 1 to 17, 17 by default. */
extern int sysctl_max_skb_frags;

/* Shared-record flags (`flags`): the zerocopy state of the fragments. */
#define SKB_ZC_PRESENT 0x01     /* a zerocopy record is attached */
#define SKB_ZC_USER_SHARED 0x02 /* fragments may be shared with user space: not writable */
#define SKB_ZC_PURE 0x04        /* no memory accounting for the fragments */
#define SKB_ZC_DONT_ORPHAN 0x08 /* clones share the user pages instead of copying them */
#define SKB_ZC_MANAGED 0x10     /* the record's owner manages the fragments' page references */
#define SKB_ZC_ALL 0x1f

/* Transmit timestamp requests (`tx_flags`). */
#define SKB_TSTAMP_HW 0x01
#define SKB_TSTAMP_SW 0x02
#define SKB_TSTAMP_HW_IN_PROGRESS 0x04
#define SKB_TSTAMP_HW_CYCLES 0x08
#define SKB_TSTAMP_SCHED 0x40

/* Segmentation: a size that segments at fragment-list boundaries, and two type bits. */
#define SKB_GSO_BY_FRAGS 0xFFFF
#define SKB_GSO_DODGY 0x2
/* What the segments are: TCP over IPv4 (with ECN), over IPv6, UDP segmentation. */
#define SKB_GSO_TCPV4 0x1
#define SKB_GSO_TCP_ECN 0x4
#define SKB_GSO_TCPV6 0x10
#define SKB_GSO_UDP_L4 0x20000
/* Cut into multiples of gso_size only: the device cuts the rest. */
#define SKB_GSO_PARTIAL 0x1000
#define SKB_GSO_FRAGLIST 0x40000

/* Packet classes (`pkt_type`). */
#define PKT_TYPE_HOST 0
#define PKT_TYPE_BROADCAST 1
#define PKT_TYPE_MULTICAST 2
#define PKT_TYPE_OTHERHOST 3
#define PKT_TYPE_OUTGOING 4
#define PKT_TYPE_LOOPBACK 5

/* Checksum states (`ip_summed`). */
#define CSUM_NONE 0
#define CSUM_UNNECESSARY 1
#define CSUM_COMPLETE 2
#define CSUM_PARTIAL 3

/* Fast-clone states (`fclone`). */
#define SKB_FCLONE_PLAIN 0
#define SKB_FCLONE_FIRST 1
#define SKB_FCLONE_COMPANION 2

/* __alloc_skb flags. */
#define SKB_ALLOC_FAST_CLONE 0x1 /* the head comes from the pair cache */
#define SKB_ALLOC_RECEIVE 0x2    /* receive path: may use emergency reserves */
#define SKB_ALLOC_IN_NAPI 0x4    /* NAPI context: may take a cached head */

/* A header offset that is not set. */
#define SKB_HEADER_UNSET 0xFFFF

/* A page fragment; an offset past the first page addresses a compound page's later pages. */
struct skb_frag {
	struct page *page;
	u32 len;
	u32 offset;
};

struct skb_shared_info {
	u8 flags;
	u8 meta_len;
	u8 nr_frags;
	u8 tx_flags;
	u16 gso_size;
	u16 gso_segs;
	/* Further buffers (linked through next) whose data follows the fragments. */
	struct sk_buff *frag_list;
	union {
		s64 hwtstamps;
		void *netdev_data;
	};
	u32 gso_type;
	u32 tskey;
	/* Low 16 bits: heads using the whole area; high 16 bits: heads using the payload only. */
	atomic_t dataref;
	u32 xdp_frags_size;
	/* The zerocopy record when SKB_ZC_PRESENT is set; bit 0 marks one whose callback must not run. */
	void *destructor_arg;
	struct skb_frag frags[SKB_MAX_FRAGS];
};
static_assert(offsetof(struct skb_shared_info, dataref) == offsetof(struct skb_shared_info, tskey) + 4,
	      "allocation zeroes the record up to dataref");
static_assert(skb_align(sizeof(struct skb_shared_info)) == 256);

/* The shared record's room at the end of every data area, and a head's accounted size. */
#define SKB_SHINFO_SIZE 256u
#define SKB_HEAD_SIZE 192u
/* What a buffer whose area has usable size x is charged. */
static constexpr unsigned int skb_truesize_of(unsigned int x) { return x + SKB_HEAD_SIZE + SKB_SHINFO_SIZE; }
/* Data areas of this full size come from "skbuff_small_head". */
#define SKB_SMALL_HEAD_SIZE 576u
#define SKB_SMALL_HEAD_USABLE (SKB_SMALL_HEAD_SIZE - SKB_SHINFO_SIZE)
static_assert(SKB_SMALL_HEAD_USABLE == 320);

struct sk_buff {
	union {
		struct {
			struct sk_buff *next;
			struct sk_buff *prev;
			union {
				struct net_device *dev;
				/* Drivers' scratch word. */
				unsigned long dev_scratch;
			};
		};
		/* Out-of-order and fragment queues keep buffers in trees. */
		struct rb_node rbnode;
		struct list_head list;
		struct llist_node ll_node;
	};
	union {
		struct sock *sk;
		/* The IPv4 fragment queue's offset. */
		int ip_defrag_offset;
	};
	/* Arrival time, or the earliest departure; monotonic when mono_delivery_time is set. */
	s64 tstamp;
	/* Owned by the layer that holds the buffer now. */
	char cb[48] __attribute__((aligned(8)));
	union {
		struct {
			/* The route; bit 0 set when the buffer holds no reference on it. */
			unsigned long refdst;
			void (*destructor)(struct sk_buff *skb);
		};
		/* TCP's list of sent, unacknowledged buffers. */
		struct list_head tcp_tsorted_anchor;
	};
	/* Connection-tracking entry with its state in the low 3 bits; 0-7 carry none. */
	unsigned long nfct;
	unsigned int len;
	unsigned int data_len;
	u16 mac_len;
	u16 hdr_len;
	u16 queue_mapping;
	u8 cloned : 1;
	u8 nohdr : 1;
	u8 fclone : 2;
	u8 peeked : 1;
	u8 head_frag : 1;
	u8 pfmemalloc : 1;
	u8 pp_recycle : 1;
	u8 active_extensions;

	/* The header group, pkt_type to mac_header: cloning and header copies copy it as one block. */
	u8 headers_start[0];
	u8 pkt_type : 3;
	u8 ignore_df : 1;
	u8 dst_pending_confirm : 1;
	u8 ip_summed : 2;
	u8 ooo_okay : 1;
	u8 mono_delivery_time : 1;
	u8 tc_at_ingress : 1;
	u8 tc_skip_classify : 1;
	u8 remcsum_offload : 1;
	u8 csum_complete_sw : 1;
	u8 csum_level : 2;
	u8 inner_protocol_type : 1;
	u8 l4_hash : 1;
	u8 sw_hash : 1;
	u8 wifi_acked_valid : 1;
	u8 wifi_acked : 1;
	u8 no_fcs : 1;
	u8 encapsulation : 1;
	u8 encap_hdr_csum : 1;
	u8 csum_valid : 1;
	u8 ndisc_nodetype : 2;
	u8 ipvs_property : 1;
	u8 nf_trace : 1;
	u8 offload_fwd_mark : 1;
	u8 offload_l3_fwd_mark : 1;
	u8 redirected : 1;
	u8 from_ingress : 1;
	u8 nf_skip_egress : 1;
	u8 decrypted : 1;
	/* Route, conntrack, extensions or socket that GRO must release with care. */
	u8 slow_gro : 1;
	u8 csum_not_inet : 1;
	u16 tc_index;
	u16 alloc_cpu;
	union {
		/* The ones-complement sum (complete state). */
		u32 csum;
		/* Where checksumming starts, from head, and where the result goes (partial state). */
		struct {
			u16 csum_start;
			u16 csum_offset;
		};
	};
	u32 priority;
	int skb_iif;
	u32 hash;
	union {
		struct {
			__be16 vlan_proto;
			u16 vlan_tci;
		};
		/* Non-zero while a tag is carried outside the packet. */
		u32 vlan_all;
	};
	union {
		u32 napi_id;
		/* On transmit: the sending processor plus one. */
		u32 sender_cpu;
	};
	union {
		u32 mark;
		u32 reserved_tailroom;
	};
	union {
		__be16 inner_protocol;
		u8 inner_ipproto;
	};
	u16 inner_transport_header;
	u16 inner_network_header;
	u16 inner_mac_header;
	__be16 protocol;
	u16 transport_header;
	u16 network_header;
	u16 mac_header;
	u8 headers_end[0];

	/* Allocation zeroes every field before tail. */
	unsigned char *tail;
	unsigned char *end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	refcount_t users;
	/* Valid only while active_extensions is non-zero. */
	struct skb_ext *extensions;
};
static_assert(skb_align(sizeof(struct sk_buff)) == SKB_HEAD_SIZE, "a head is accounted as 192 bytes");
static_assert(offsetof(struct sk_buff, cb) % 8 == 0 && sizeof(((struct sk_buff *)nullptr)->cb) == 48);
static_assert(offsetof(struct sk_buff, headers_start) == offsetof(struct sk_buff, active_extensions) + 1);
static_assert(offsetof(struct sk_buff, headers_end) == offsetof(struct sk_buff, mac_header) + 2);
static_assert(offsetof(struct sk_buff, tail) == offsetof(struct sk_buff, headers_end),
	      "the header group ends where the pointers begin");
static_assert(skb_truesize_of(0) == 448);

/* A fast-clone pair: the first head is handed out, the second is its free companion. */
struct sk_buff_fclones {
	struct sk_buff skb1;
	struct sk_buff skb2;
	refcount_t fclone_ref;
};

/* A queue of buffers; its first two words match a buffer's links. */
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
};

/* A zerocopy completion record, run when the last data reference to its pages goes. */
struct ubuf_info {
	void (*callback)(struct sk_buff *skb, struct ubuf_info *uarg, bool success);
	refcount_t refcnt;
	/* The shared-record flags a buffer takes over when the record is attached. */
	u8 flags;
};

/* ---- The data area and its shared record ------------------------------------ */

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->end; }
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return (unsigned int)(skb->end - skb->head); }
static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return (struct skb_shared_info *)skb_end_pointer(skb);
}
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }

/*
 * The control block as packet programs use it: the length on the wire,
 * the traffic-control class, the programs' 20-byte scratch area, and the
 * metadata and linear-end pointers the run paths store before a program
 * runs (programs read them as data_meta and data_end).
 */
struct bpf_skb_cb {
	u32 wire_len;
	u16 tc_classid;
	u16 pad;
	u8 data[20];
	void *data_meta;
	void *data_end;
};
static_assert(sizeof(struct bpf_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(offsetof(struct bpf_skb_cb, data) == 8);
static inline struct bpf_skb_cb *bpf_skb_cb(const struct sk_buff *skb) { return (struct bpf_skb_cb *)(void *)skb->cb; }
/* Stream-parser programs keep their scratch area at the start of the block. */
#define BPF_SK_SKB_CB_DATA_OFF 0
#define BPF_SKB_CB_DATA_LEN 20
/* Stores the pointers a program reads as data_meta and data_end. */
static inline void bpf_compute_data_pointers(struct sk_buff *skb)
{
	struct bpf_skb_cb *cb = bpf_skb_cb(skb);

	cb->data_meta = skb->data - skb_shinfo(skb)->meta_len;
	cb->data_end = skb->data + skb_headlen(skb);
}
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return (unsigned int)(skb->data - skb->head); }

/* Room after the linear data; none when the buffer has paged data. */
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

/* Moves the empty packet start on by len bytes of headroom. */
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

/* Whether other heads share the data area, the head itself, or the header part. */
static inline bool skb_cloned(const struct sk_buff *skb)
{
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & 0xffff) != 1;
}
static inline bool skb_shared(const struct sk_buff *skb) { return refcount_read(&skb->users) != 1; }
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
	if (!skb->cloned)
		return false;
	int dataref = atomic_read(&skb_shinfo(skb)->dataref);
	return (dataref & 0xffff) - (dataref >> 16) != 1;
}

/* A further reference on the head. */
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	refcount_inc(&skb->users);
	return skb;
}

/* Drops a head reference: true when it was the last (no atomic operation when it is the only one). */
static inline bool skb_unref(struct sk_buff *skb)
{
	if (!skb)
		return false;
	if (likely(refcount_read(&skb->users) == 1))
		return true;
	return refcount_dec_and_test(&skb->users);
}

/* The pair a fast-clone head belongs to. */
static inline struct sk_buff_fclones *skb_fclones(const struct sk_buff *skb)
{
	if (skb->fclone == SKB_FCLONE_COMPANION)
		return (struct sk_buff_fclones *)((char *)skb - offsetof(struct sk_buff_fclones, skb2));
	return (struct sk_buff_fclones *)skb;
}

static inline void skb_mark_not_on_list(struct sk_buff *skb) { skb->next = nullptr; }

/* ---- Fragments --------------------------------------------------------------- */

static inline struct page *skb_frag_page(const struct skb_frag *frag) { return frag->page; }
static inline unsigned int skb_frag_size(const struct skb_frag *frag) { return frag->len; }
static inline void skb_frag_fill(struct skb_frag *frag, struct page *page, unsigned int offset, unsigned int len)
{
	frag->page = page;
	frag->offset = offset;
	frag->len = len;
}
static inline struct sk_buff *skb_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list; }

/* ---- Zerocopy records -------------------------------------------------------- */

/* The buffer's zerocopy record as attached (bit 0 may mark it), or null. */
static inline struct ubuf_info *skb_zcopy(const struct sk_buff *skb)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	return (sh->flags & SKB_ZC_PRESENT) ? (struct ubuf_info *)sh->destructor_arg : nullptr;
}
/* Whether the attached value is marked as one whose callback must not run (and that is no counted record). */
static inline bool skb_zcopy_is_nouarg(const struct sk_buff *skb)
{
	return (unsigned long)skb_shinfo(skb)->destructor_arg & 1UL;
}
static inline bool skb_zcopy_managed(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->flags & SKB_ZC_MANAGED;
}
/* Marks the attached record as one whose callback must not run. */
static inline void skb_zcopy_set_nouarg(struct sk_buff *skb, void *val)
{
	skb_shinfo(skb)->destructor_arg = (void *)((unsigned long)val | 1UL);
	skb_shinfo(skb)->flags |= SKB_ZC_PRESENT | SKB_ZC_USER_SHARED;
}

/* Runs the record's callback (unless marked) and clears the zerocopy flags. */
void skb_zcopy_finish(struct sk_buff *skb, bool success);
/* Attaches a record to a buffer that carries none yet, with a reference. */
void skb_zcopy_attach(struct sk_buff *skb, struct ubuf_info *uarg);
[[nodiscard]] int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp);
[[nodiscard]] int skb_zerocopy_clone(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp);
void __skb_zcopy_downgrade_managed(struct sk_buff *skb);
void skb_tx_error(struct sk_buff *skb);

/* Copies user pages into kernel pages unless the record lets clones share them. */
static inline int skb_unshare_user_frags(struct sk_buff *skb, gfp_t gfp)
{
	if (likely(!skb_zcopy(skb)) || (skb_shinfo(skb)->flags & SKB_ZC_DONT_ORPHAN))
		return 0;
	return skb_copy_ubufs(skb, gfp);
}
/* The same for local delivery: copies whenever a record is attached. */
static inline int skb_unshare_user_frags_rx(struct sk_buff *skb, gfp_t gfp)
{
	if (likely(!skb_zcopy(skb)))
		return 0;
	return skb_copy_ubufs(skb, gfp);
}

/* ---- MSG_ZEROCOPY sends (net/core/skb_zerocopy.cpp) ------------------------------ */

struct user_struct;
struct msghdr;

/* User pages pinned for a socket, charged to a user's locked-page count. */
struct pinned_charge {
	struct user_struct *user; /* null until the first charge */
	unsigned int num_pg;
};

/*
 * The record of consecutive MSG_ZEROCOPY sends, kept in the control block
 * of a zero-length buffer of the socket; that buffer becomes the error-queue
 * notification once the last page reference is gone.
 */
struct msg_zerocopy_record {
	struct ubuf_info ubuf;
	u32 id;        /* notification number of the first send covered */
	u16 len;       /* sends covered */
	u16 zerocopy : 1; /* cleared once a covered transmission had to copy */
	u32 bytelen;
	struct pinned_charge mmp;
};
static_assert(sizeof(struct msg_zerocopy_record) <= sizeof(((struct sk_buff *)nullptr)->cb));

/* A record covers at most this many sends and bytes. */
#define MSG_ZEROCOPY_MAX_SENDS 65534u
#define MSG_ZEROCOPY_MAX_BYTES 524288u

static inline struct msg_zerocopy_record *uarg_to_msgzc(struct ubuf_info *uarg)
{
	return container_of(uarg, struct msg_zerocopy_record, ubuf);
}
/* The buffer whose control block holds the record. */
static inline struct sk_buff *skb_from_uarg(struct msg_zerocopy_record *rec)
{
	return (struct sk_buff *)((char *)rec - __builtin_offsetof(struct sk_buff, cb));
}

[[nodiscard]] int mm_account_pinned_pages(struct pinned_charge *mmp, size_t size);
void mm_unaccount_pinned_pages(struct pinned_charge *mmp);
/* A record covering this send (extending uarg when it may), or null: the caller copies. */
struct ubuf_info *msg_zerocopy_realloc(struct sock *sk, size_t size, struct ubuf_info *uarg);
void msg_zerocopy_callback(struct sk_buff *skb, struct ubuf_info *uarg, bool success);
/* Undoes the last send's share of the record when it queued nothing. */
void msg_zerocopy_put_abort(struct ubuf_info *uarg, bool have_uref);
/* Attaches len bytes of the message's pages to a stream buffer under uarg: bytes added or an error. */
int skb_zerocopy_iter_stream(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len,
			     struct ubuf_info *uarg);

/* ---- Allocation, cloning and freeing ----------------------------------------- */

/* The caches, made at start-up by skb_init. */
extern struct kmem_cache *skbuff_head_cache;
extern struct kmem_cache *skbuff_fclone_cache;
extern struct kmem_cache *skbuff_small_head_cache;
extern struct kmem_cache *skbuff_ext_cache;
void skb_init(void);

/*
 * The processor's NAPI allocation state: a page-fragment cache for receive
 * data areas, a cache of 1 KiB pieces of single pages for small ones, and
 * up to 64 recycled heads.
 */
#define NAPI_SKB_CACHE_SIZE 64
#define NAPI_SKB_CACHE_BULK 16
#define NAPI_SKB_CACHE_HALF (NAPI_SKB_CACHE_SIZE / 2)
struct napi_small_frag_cache {
	void *va;
	u16 offset;
	bool pfmemalloc;
};
struct napi_alloc_cache {
	struct frag_cache page;
	struct napi_small_frag_cache page_small;
	unsigned int skb_count;
	void *skb_cache[NAPI_SKB_CACHE_SIZE];
};
extern struct napi_alloc_cache napi_alloc_cache;
/* Allocations from hard-interrupt context or with interrupts disabled carve from this one. */
extern struct frag_cache netdev_alloc_cache;

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, NUMA_NO_NODE); }
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t gfp)
{
	return __alloc_skb(size, gfp, SKB_ALLOC_FAST_CLONE, NUMA_NO_NODE);
}
struct sk_buff *build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size);
struct sk_buff *napi_build_skb(void *data, unsigned int frag_size);
struct sk_buff *slab_build_skb(void *data);
void *__netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
void *__napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
struct sk_buff *alloc_skb_for_msg(struct sk_buff *first);
/*
 * A buffer with header_len linear bytes and data_len bytes in page
 * fragments of at most 4096 << order bytes each; the caller accounts
 * data_len in len and data_len. Null with *errcode -EMSGSIZE when 17
 * fragments cannot hold it, else -ENOBUFS.
 */
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode,
				     gfp_t gfp);

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp);
/* A clone that holds a reference on skb's socket (destructor sock_efree); null without one. */
struct sk_buff *skb_clone_sk(struct sk_buff *skb);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
void skb_copy_header(struct sk_buff *nskb, const struct sk_buff *old);
void skb_copy_header_fields(struct sk_buff *nskb, const struct sk_buff *old);

void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason);
static inline void kfree_skb(struct sk_buff *skb) { kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED); }
/* A buffer that reached its normal end. */
static inline void consume_skb(struct sk_buff *skb) { kfree_skb_reason(skb, DROP_REASON_CONSUMED); }
void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason);
static inline void kfree_skb_list(struct sk_buff *segs) { kfree_skb_list_reason(segs, DROP_REASON_NOT_SPECIFIED); }
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void napi_consume_skb(struct sk_buff *skb, int budget);
void __napi_kfree_skb(struct sk_buff *skb, enum skb_drop_reason reason);
void napi_skb_free_stolen_head(struct sk_buff *skb);
void skb_free_stateless(struct sk_buff *skb);
void skb_attempt_defer_free(struct sk_buff *skb);
bool napi_pp_put_page(struct page *page, bool napi_safe);
/* Releases the route, destructor, conntrack entry and extensions of a head. */
void skb_drop_head_state(struct sk_buff *skb);
/* Calls and clears the destructor and detaches the socket. */
void skb_orphan(struct sk_buff *skb);

/* ---- Header offsets ------------------------------------------------------------- */

/* Header offsets count from head; the MAC and transport headers may be unset. */
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }
static inline bool skb_has_mac_header(const struct sk_buff *skb) { return skb->mac_header != SKB_HEADER_UNSET; }
static inline bool skb_has_transport_header(const struct sk_buff *skb)
{
	return skb->transport_header != SKB_HEADER_UNSET;
}
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
/* Each header placed off bytes from data. */
static inline void skb_set_mac_header(struct sk_buff *skb, int off)
{
	skb->mac_header = (u16)(skb->data - skb->head + off);
}
static inline void skb_set_network_header(struct sk_buff *skb, int off)
{
	skb->network_header = (u16)(skb->data - skb->head + off);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int off)
{
	skb->transport_header = (u16)(skb->data - skb->head + off);
}
/* Each header placed at data. */
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb_set_mac_header(skb, 0); }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb_set_network_header(skb, 0); }
static inline void skb_reset_transport_header(struct sk_buff *skb) { skb_set_transport_header(skb, 0); }
/* Where each header lies from data (negative before it). */
static inline int skb_mac_offset(const struct sk_buff *skb) { return (int)(skb_mac_header(skb) - skb->data); }
static inline int skb_network_offset(const struct sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline int skb_transport_offset(const struct sk_buff *skb)
{
	return (int)(skb_transport_header(skb) - skb->data);
}
/* The link-layer header runs from the MAC header to the network header. */
static inline void skb_update_mac_len(struct sk_buff *skb) { skb->mac_len = (u16)(skb->network_header - skb->mac_header); }
/* Where a partial checksum starts, from data. */
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
	return (int)skb->csum_start - (int)skb_headroom(skb);
}
void skb_headers_offset_update(struct sk_buff *skb, int off);
/* One more level of the packet's checksums is known good (at most four). */
static inline void skb_incr_checksum_unnecessary(struct sk_buff *skb)
{
	if (skb->ip_summed == CSUM_UNNECESSARY) {
		if (skb->csum_level < 3)
			skb->csum_level++;
	} else if (skb->ip_summed == CSUM_NONE) {
		skb->ip_summed = CSUM_UNNECESSARY;
		skb->csum_level = 0;
	}
}

/* A fragment's bytes: the page's kernel address plus its offset (compound pages are contiguous). */
static inline void *skb_frag_address(const struct skb_frag *frag)
{
	return (char *)page_address(frag->page) + frag->offset;
}
static inline bool skb_has_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }

/* ---- Linear data ------------------------------------------------------------------ */

/*
 * Moving data and tail past the data area is the caller's programming
 * error: skb_put and pskb_put stop the system with "skb_over_panic",
 * skb_push with "skb_under_panic".
 */
void *skb_put(struct sk_buff *skb, unsigned int len);
/* Grows tail, the last buffer of skb's fragment list or skb itself, counting the bytes in skb too. */
void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, unsigned int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
/* The new data, or null when len exceeds the packet (nothing changes then). */
void *skb_pull(struct sk_buff *skb, unsigned int len);
/* The same, returning the bytes pulled over. */
void *skb_pull_data(struct sk_buff *skb, size_t len);
/* Shortens a linear buffer; a non-linear one is left as it is, with a warning. */
void skb_trim(struct sk_buff *skb, unsigned int len);

static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);

	memset(tmp, 0, len);
	return tmp;
}

static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *tmp = skb_put(skb, len);

	memcpy(tmp, data, len);
	return tmp;
}

/* ---- Reallocation and copies -------------------------------------------------------- */

/* A private, larger data area for a head that is not shared: 0 or -ENOMEM. */
[[nodiscard]] int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp);
/* The buffer to go on with (it may be another) with at least headroom bytes before data; null: freed. */
struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
/* Makes the data private without changing the charge or, where it can, the layout. */
[[nodiscard]] int __skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t gfp);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp);
/* The head and linear part copied, the fragments and list shared. */
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp, bool fclone);
/* Makes delta more bytes linear: the new tail, or null. */
void *__pskb_pull_tail(struct sk_buff *skb, int delta);
[[nodiscard]] int ___pskb_trim(struct sk_buff *skb, unsigned int len);
void skb_condense(struct sk_buff *skb);
[[nodiscard]] int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len);
/* Zeroes pad bytes after the packet (not counted in len). */
[[nodiscard]] int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error);
/* Makes a packet writable in place for a transform: the buffers it is made of, or -ENOMEM. */
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp);

/* Byte walks over the linear part, the fragments and the fragment list: 0 or -EFAULT. */
[[nodiscard]] int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
[[nodiscard]] int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);

/* ---- Page fragments: receive, coalescing, moving, splitting and reading -------------------- */

/* Fills fragment slot i; a page from the emergency reserves marks the buffer. */
static inline void __skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	skb_frag_fill(&skb_shinfo(skb)->frags[i], page, (unsigned int)off, (unsigned int)size);
	if (page_is_pfmemalloc(compound_head(page)))
		skb->pfmemalloc = 1;
}
/* The same, and the buffer then holds i + 1 fragments (len is the caller's). */
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	__skb_fill_page_desc(skb, i, page, off, size);
	skb_shinfo(skb)->nr_frags = (u8)(i + 1);
}
/* Whether bytes at off of page continue fragment i - 1 (never onto zerocopy pages). */
static inline bool skb_can_coalesce(const struct sk_buff *skb, int i, const struct page *page, int off)
{
	if (skb_zcopy(skb) || !i)
		return false;
	const struct skb_frag *frag = &skb_shinfo(skb)->frags[i - 1];
	return page == frag->page && (unsigned int)off == frag->offset + frag->len;
}
static inline void skb_zcopy_downgrade_managed(struct sk_buff *skb)
{
	if (unlikely(skb_zcopy_managed(skb)))
		__skb_zcopy_downgrade_managed(skb);
}

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
/*
 * Appends from's bytes to to, by copy into the tailroom or by taking over
 * from's fragments (and its page-fragment head: *fragstolen, after which
 * the caller frees from with kfree_skb_partial(from, true)). *delta is
 * the charge that moves to to.
 */
[[nodiscard]] bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta);
/* Moves the first shiftlen bytes of skb's fragments to tgt: shiftlen, or 0 with nothing moved. */
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
/* Bytes from len on move to the empty buffer skb1. */
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
/* Scatter-gather entries for [offset, offset + len): their count, or -EMSGSIZE. */
[[nodiscard]] int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
[[nodiscard]] int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);

/* A sequential read over [lower_offset, upper_offset) of a buffer, block by block. */
struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	struct sk_buff *root_skb;
	struct sk_buff *cur_skb;
	u8 *frag_data;
	u32 frag_off;
};
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
/* The bytes readable at consumed (from lower_offset) in one block, with *data at them; 0 at the end. */
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
/* Where the pattern first lies in [from, to), relative to from, or UINT_MAX. */
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct textsearch_config *config);

/* Moves up to len bytes from offset into the pipe, by page reference where it can: bytes or a pipe error. */
int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int len, unsigned int flags);
/* Adds size bytes at offset of page, continuing the last fragment when they follow it: 0 or -EMSGSIZE. */
int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size, size_t max_frags);
/* Appends the iterator's pages as fragments: bytes appended, or an error when none. */
ssize_t skb_splice_from_iter(struct sk_buff *skb, struct iov_iter *iter, ssize_t maxsize, gfp_t gfp);
/* Linear bytes the target of skb_zerocopy must take from from. */
unsigned int skb_zerocopy_headlen(const struct sk_buff *from);
/* Builds to's payload from len bytes of from, hlen of them copied: 0 or an error. */
[[nodiscard]] int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);

static inline int skb_unclone(struct sk_buff *skb, gfp_t gfp)
{
	if (skb_cloned(skb))
		return pskb_expand_head(skb, 0, 0, gfp);
	return 0;
}

static inline int skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t gfp)
{
	if (skb_cloned(skb))
		return __skb_unclone_keeptruesize(skb, gfp);
	return 0;
}

/* Whether the first n bytes are linear, pulling them in from the fragments when they are not. */
static inline bool skb_may_pull(struct sk_buff *skb, unsigned int n)
{
	if (likely(n <= skb_headlen(skb)))
		return true;
	if (unlikely(n > skb->len))
		return false;
	return __pskb_pull_tail(skb, (int)(n - skb_headlen(skb))) != nullptr;
}

/* Moves data over n bytes, making them linear first: the new data, or null. */
static inline void *skb_pull_paged(struct sk_buff *skb, unsigned int n)
{
	if (!skb_may_pull(skb, n))
		return nullptr;
	skb->len -= n;
	return skb->data += n;
}

/*
 * A head private to this buffer with at least headroom bytes before data,
 * so that headers can be written in front: the extra room comes in steps
 * of 64 bytes.
 */
static inline int skb_own_head(struct sk_buff *skb, unsigned int headroom)
{
	unsigned int delta = headroom > skb_headroom(skb) ? headroom - skb_headroom(skb) : 0;

	if (delta || skb_header_cloned(skb))
		return pskb_expand_head(skb, (int)((delta + 63) & ~63u), 0, GFP_ATOMIC);
	return 0;
}

static inline int skb_linearise(struct sk_buff *skb)
{
	if (!skb_is_nonlinear(skb))
		return 0;
	return __pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM;
}

/* Trims any buffer to len bytes (nothing to do when it is no longer). */
static inline int skb_trim_paged(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb_is_nonlinear(skb))
		return ___pskb_trim(skb, len);
	skb_trim(skb, len);
	return 0;
}

/* ---- Checksums of buffers (net/core/skb_checksum.cpp) ---------------------------------- */

/* How a sum over buffer bytes is taken and how block sums are joined. */
struct skb_csum_ops {
	__wsum (*update)(const void *mem, int len, __wsum sum);
	__wsum (*combine)(__wsum sum, __wsum block, int offset, int len);
};
/* CRC32c sums, for a protocol that provides them; until then every use warns and sums to 0. */
extern const struct skb_csum_ops *crc32c_csum_stub;

__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum sum, const struct skb_csum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum sum);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
/* The folded checksum of the packet, or of its first len bytes: 0 when good. */
__sum16 __skb_checksum_complete(struct sk_buff *skb);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
[[nodiscard]] int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
/* Sets a packet from a guest or user space up for a partial transport checksum. */
[[nodiscard]] int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb));

/*
 * A complete sum kept right when the len bytes at start, off bytes into
 * the summed area, enter it or leave it.
 */
static inline void skb_rcsum_inserted(struct sk_buff *skb, const void *start, unsigned int len, unsigned int off)
{
	if (skb->ip_summed == CSUM_COMPLETE)
		skb->csum = csum_block_add(skb->csum, __csum_partial(start, (int)len, 0), off);
}
static inline void skb_rcsum_removed(struct sk_buff *skb, const void *start, unsigned int len, unsigned int off)
{
	if (skb->ip_summed == CSUM_COMPLETE)
		skb->csum = csum_block_sub(skb->csum, __csum_partial(start, (int)len, 0), off);
}
/* A partial checksum that would start before the packet no longer can be finished. */
static inline void skb_partial_csum_check(struct sk_buff *skb)
{
	if (skb->ip_summed == CSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CSUM_NONE;
}

/* Pushes len bytes back in front, adding them back into a complete sum. */
static inline void *skb_push_rcsum(struct sk_buff *skb, unsigned int len)
{
	skb_push(skb, len);
	skb_rcsum_inserted(skb, skb->data, len, 0);
	return skb->data;
}

/* Trims any buffer, keeping a complete sum right. */
static inline int skb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	if (likely(len >= skb->len))
		return 0;
	return pskb_trim_rcsum_slow(skb, len);
}

/* ---- VLAN tags, MPLS labels and Ethernet headers ------------------------------------------ */

/* A VLAN tag carried in the metadata rather than in the packet. */
static inline bool skb_vlan_tag_in_meta(const struct sk_buff *skb) { return skb->vlan_all; }
static inline bool skb_vlan_tagged(const struct sk_buff *skb)
{
	return skb_vlan_tag_in_meta(skb) || ethertype_is_vlan(skb->protocol);
}

/* data at the MAC header: tags move between the packet and the metadata. */
[[nodiscard]] int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
[[nodiscard]] int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci);
[[nodiscard]] int skb_vlan_pop(struct sk_buff *skb);
/* Received packets, data after the MAC header: the in-packet tag into the metadata; null: freed. */
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);
[[nodiscard]] int skb_eth_push(struct sk_buff *skb, const unsigned char *dst, const unsigned char *src);
[[nodiscard]] int skb_eth_pop(struct sk_buff *skb);
/* The caller names the link-layer header's length; label stack entries are big-endian. */
[[nodiscard]] int skb_mpls_push(struct sk_buff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet);
[[nodiscard]] int skb_mpls_pop(struct sk_buff *skb, __be16 next_proto, int mac_len, bool ethernet);
[[nodiscard]] int skb_mpls_update_lse(struct sk_buff *skb, __be32 mpls_lse);
[[nodiscard]] int skb_mpls_dec_ttl(struct sk_buff *skb);

/* ---- Queues ------------------------------------------------------------------ */

static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
	list->prev = list->next = (struct sk_buff *)list;
	list->qlen = 0;
}
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	__skb_queue_head_init(list);
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == (const struct sk_buff *)list;
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;
	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
				struct sk_buff_head *list)
{
	newsk->next = next;
	newsk->prev = prev;
	next->prev = newsk;
	prev->next = newsk;
	list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
	__skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next, struct sk_buff *newsk)
{
	__skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_before(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next, *prev = skb->prev;

	list->qlen--;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}

/* The locked forms: interrupts are disabled around the change. */
/* Every buffer of the queue; the current one may be unlinked. */
#define skb_queue_walk_safe(queue, skb, tmp) \
	for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)
/* Moves all of list to the tail of head and empties list (no locking). */
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
	if (skb_queue_empty(list))
		return;
	struct sk_buff *first = list->next, *last = list->prev, *at = head->prev;
	first->prev = at;
	at->next = first;
	last->next = (struct sk_buff *)head;
	head->prev = last;
	head->qlen += list->qlen;
	__skb_queue_head_init(list);
}
/* Takes a buffer off a list_head list, leaving it unlinked. */
static inline void skb_list_del_init(struct sk_buff *skb)
{
	list_del(&skb->list);
	skb->next = nullptr;
}
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason);
static inline void skb_queue_purge(struct sk_buff_head *list)
{
	skb_queue_purge_reason(list, DROP_REASON_QUEUE_PURGE);
}
/* Frees every buffer of a tree in key order: the true sizes freed. */
unsigned int skb_rbtree_purge(struct rb_root *root);

/* ---- Extensions ---------------------------------------------------------------- */

/* Kinds of extension (bit in active_extensions) and their sizes in 8-byte chunks. */
enum skb_ext_kind {
	SKB_EXT_SPARE = 0,
	SKB_EXT_SEC_PATH = 1,
	SKB_EXT_MPTCP = 2,
	SKB_EXT_NUM = 3,
};
#define SKB_EXT_CHUNK 8u
#define SKB_EXT_SPARE_CHUNKS 4u
#define SKB_EXT_SEC_PATH_CHUNKS 8u
#define SKB_EXT_MPTCP_CHUNKS 4u

/* Room for the header chunk and every kind at once. */
struct skb_ext {
	refcount_t refcnt;
	/* Per kind, where its data lies in chunks from the block start; 0 = absent. */
	u8 offset[SKB_EXT_NUM];
	/* Chunks in use, header included. */
	u8 chunks;
	char data[(SKB_EXT_SPARE_CHUNKS + SKB_EXT_SEC_PATH_CHUNKS + SKB_EXT_MPTCP_CHUNKS) * SKB_EXT_CHUNK]
		__attribute__((aligned(8)));
};
static_assert(offsetof(struct skb_ext, data) == SKB_EXT_CHUNK && sizeof(struct skb_ext) == 136);

void *skb_ext_add(struct sk_buff *skb, enum skb_ext_kind kind);
void __skb_ext_del(struct sk_buff *skb, enum skb_ext_kind kind);
void __skb_ext_put(struct skb_ext *ext);
struct skb_ext *skb_ext_alloc_block(gfp_t gfp);
void *skb_ext_attach(struct sk_buff *skb, enum skb_ext_kind kind, struct skb_ext *ext);
/* Clears the state of one path when a packet moves to another device or namespace. */
void skb_scrub_packet(struct sk_buff *skb, bool xnet);

static inline bool skb_ext_exist(const struct sk_buff *skb, enum skb_ext_kind kind)
{
	return skb->active_extensions & (1 << kind);
}
static inline void *skb_ext_find(const struct sk_buff *skb, enum skb_ext_kind kind)
{
	if (!skb_ext_exist(skb, kind))
		return nullptr;
	return (char *)skb->extensions + skb->extensions->offset[kind] * SKB_EXT_CHUNK;
}
static inline void skb_ext_put(struct sk_buff *skb)
{
	if (skb->active_extensions)
		__skb_ext_put(skb->extensions);
}
static inline void skb_ext_del(struct sk_buff *skb, enum skb_ext_kind kind)
{
	if (skb_ext_exist(skb, kind))
		__skb_ext_del(skb, kind);
}
/* Copies new's extensions from old, with a reference (header copies share the block). */
static inline void skb_ext_copy(struct sk_buff *dst, const struct sk_buff *src)
{
	dst->active_extensions = src->active_extensions;
	if (src->active_extensions) {
		refcount_inc(&src->extensions->refcnt);
		dst->extensions = src->extensions;
	}
}

/* ---- Software segmentation (net/core/skb_segment.cpp) -------------------------------------- */

/*
 * What segmentation keeps in cb bytes 32-47 (the layers below own bytes
 * 0-31): before cutting, the outermost MAC header's distance from head;
 * afterwards, for partial segments, a segment's headroom plus header
 * length; the encapsulation level; the sum of a segment's payload and
 * where it starts.
 */
struct skb_segment_cb {
	union {
		int mac_offset;
		int data_offset;
	};
	int encap_level;
	__wsum csum;
	u16 csum_start;
};
#define SKB_SEGMENT_CB_OFFSET 32
static_assert(SKB_SEGMENT_CB_OFFSET + sizeof(struct skb_segment_cb) <= 48);
static inline struct skb_segment_cb *skb_segment_cb_of(const struct sk_buff *skb)
{
	return (struct skb_segment_cb *)((char *)skb->cb + SKB_SEGMENT_CB_OFFSET);
}
/* Header bytes of outer tunnels in front of the MAC header. */
static inline int skb_tnl_header_len(const struct sk_buff *skb)
{
	return (int)skb->mac_header - skb_segment_cb_of(skb)->mac_offset;
}

/* The list of segments (first->prev is the last), or an error pointer. */
struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features);
/* The buffer itself, followed by its former list members, with an extra user reference; or an error pointer. */
struct sk_buff *skb_segment_list(struct sk_buff *skb, netdev_features_t features, unsigned int offset);

/* ---- Diagnostics (net/core/skb_dump.cpp) ---------------------------------------------------- */

/* Prints the buffer's metadata and its first 304 bytes, or all of it with full_pkt. */
void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
