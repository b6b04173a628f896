/*
 * Receive aggregation (net/core/gro.cpp): the offload registry, the
 * per-buffer state the handlers share while a buffer is inside the
 * engine, and the helpers the protocol handlers call.
 */
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/list.h>
#include <net/gso.h>
#include <zelvo/err.h>
#include <zelvo/checksum.h>

/* One protocol's segmentation and aggregation handlers, in the registry by priority. */
struct packet_offload {
	__be16 type;
	u16 priority;
	struct offload_handlers callbacks;
	struct list_head list;
};

void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(__be16 type);
struct packet_offload *gro_find_complete_by_type(__be16 type);
/* The first record of the type that segments, or null (net/core/gso.cpp uses it too). */
struct packet_offload *gso_find_segment_by_type(__be16 type);

/* What a buffer carries in its control area while the engine holds it. */
struct gro_cb {
	union {
		/* Receiving: the first fragment's bytes when headers can be read there. */
		void *frag0_ptr;
		/* Held: the last buffer of the merge chain. */
		struct sk_buff *chain_last;
	};
	union {
		u32 frag0_avail;
		/* Held: the tick the packet was first held at. */
		u32 held_since;
	};
	int gro_offset;
	u16 flush_now;
	u16 ip_id_check;
	u16 seg_count;
	u16 l4_proto;
	/* These two form the word the engine clears before the handlers run. */
	u16 remcsum_start;
	u16 flags;
	__wsum csum;
	u16 net_offsets[2];
};
static_assert(offsetof(struct gro_cb, remcsum_start) % 4 == 0 &&
	      offsetof(struct gro_cb, flags) == offsetof(struct gro_cb, remcsum_start) + 2);
static_assert(sizeof(void *) != 4 || sizeof(struct gro_cb) == 32, "the first 32 bytes of the control area");
static_assert(sizeof(struct gro_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

/* Flag bits (bit 15 is the most significant). */
#define GRO_FLOW_MATCH 0x8000
#define GRO_CSUM_OK 0x2000
#define GRO_CSUM_LEVELS_SHIFT 10
#define GRO_CSUM_LEVELS_MASK 0x1c00
#define GRO_FREE_MODE_SHIFT 8
#define GRO_FREE_MODE_MASK 0x0300
#define GRO_IP_ATOMIC 0x0020
/* A tunnel header was merged through already (one level of each kind is merged). */
#define GRO_ENCAP_MARK 0x4000
/* The packet came through a FOU or GUE encapsulation. */
#define GRO_IS_FOU 0x0080
/* The transport below is reached through IPv6. */
#define GRO_IS_IPV6 0x0040
/* Merged as whole packets on a fragment list. */
#define GRO_IS_FLIST 0x0010
/* Tunnel nesting while handlers recurse into inner headers: the low 4 bits. */
#define GRO_RECURSION_MASK 0x000f
#define GRO_RECURSION_LIMIT 15

/* How a merged buffer is released: kept, freed, or only its record freed (its head became a fragment). */
#define GRO_FREE_KEEP 0
#define GRO_FREE_DATA_TAKEN 1
#define GRO_FREE_HEAD_TAKEN 2

static inline struct gro_cb *GRO_CB(const struct sk_buff *skb) { return (struct gro_cb *)skb->cb; }

static inline bool gro_flow_match(const struct sk_buff *skb) { return GRO_CB(skb)->flags & GRO_FLOW_MATCH; }
static inline void gro_set_flow_match(struct sk_buff *skb, bool on)
{
	GRO_CB(skb)->flags = (u16)((GRO_CB(skb)->flags & ~GRO_FLOW_MATCH) | (on ? GRO_FLOW_MATCH : 0));
}
static inline unsigned int gro_free_mode(const struct sk_buff *skb)
{
	return (GRO_CB(skb)->flags & GRO_FREE_MODE_MASK) >> GRO_FREE_MODE_SHIFT;
}
static inline void gro_set_free_mode(struct sk_buff *skb, unsigned int mode)
{
	GRO_CB(skb)->flags = (u16)((GRO_CB(skb)->flags & ~GRO_FREE_MODE_MASK) | (mode << GRO_FREE_MODE_SHIFT));
}
static inline unsigned int gro_csum_levels(const struct sk_buff *skb)
{
	return (GRO_CB(skb)->flags & GRO_CSUM_LEVELS_MASK) >> GRO_CSUM_LEVELS_SHIFT;
}
/* Adds one tunnel level: true once the limit is reached. */
static inline bool gro_recursion_inc_test(struct sk_buff *skb)
{
	unsigned int n = (GRO_CB(skb)->flags & GRO_RECURSION_MASK) + 1;
	GRO_CB(skb)->flags = (u16)((GRO_CB(skb)->flags & ~GRO_RECURSION_MASK) | (n & GRO_RECURSION_MASK));
	return n >= GRO_RECURSION_LIMIT;
}

/*
 * Walks the held packets of a bucket, newest first. The bucket head sits
 * in a less aligned record, so the walk never forms a buffer from it.
 */
#define gro_list_for_each(p, head)                                                         \
	for (struct list_head *gro_pos_ = (head)->next;                                    \
	     gro_pos_ != (head) && ((p) = list_entry(gro_pos_, struct sk_buff, list), true); \
	     gro_pos_ = gro_pos_->next)

static inline bool gro_flag(const struct sk_buff *skb, u16 bit) { return GRO_CB(skb)->flags & bit; }
static inline void gro_set_flag(struct sk_buff *skb, u16 bit, bool on)
{
	GRO_CB(skb)->flags = (u16)((GRO_CB(skb)->flags & ~bit) | (on ? bit : 0));
}
static inline void gro_set_csum_levels(struct sk_buff *skb, unsigned int n)
{
	GRO_CB(skb)->flags = (u16)((GRO_CB(skb)->flags & ~GRO_CSUM_LEVELS_MASK) | (n << GRO_CSUM_LEVELS_SHIFT));
}

typedef struct sk_buff *(*gro_receive_t)(struct list_head *head, struct sk_buff *skb);
typedef struct sk_buff *(*gro_receive_sk_t)(struct sock *sk, struct list_head *head, struct sk_buff *skb);

/* One more header level: past the limit the packet is passed up unmerged. */
static inline struct sk_buff *call_gro_receive(gro_receive_t cb, struct list_head *head, struct sk_buff *skb)
{
	if (gro_recursion_inc_test(skb)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	return cb(head, skb);
}
static inline struct sk_buff *call_gro_receive_sk(gro_receive_sk_t cb, struct sock *sk, struct list_head *head,
						  struct sk_buff *skb)
{
	if (gro_recursion_inc_test(skb)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	return cb(sk, head, skb);
}

/* Where the handlers have parsed to. */
static inline unsigned int skb_gro_offset(const struct sk_buff *skb) { return (unsigned int)GRO_CB(skb)->gro_offset; }
static inline unsigned int skb_gro_len(const struct sk_buff *skb) { return skb->len - skb_gro_offset(skb); }
static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len) { GRO_CB(skb)->gro_offset += (int)len; }

/*
 * hlen bytes of headers from the buffer start, read in the first fragment
 * when they are there, else made linear; null (flush set) when the
 * buffer is too short or the pull fails.
 */
void *skb_gro_header(struct sk_buff *skb, unsigned int hlen, unsigned int offset);

/* Removes len parsed bytes at start from the running checksum once it is valid. */
void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len);

int skb_gro_receive(struct sk_buff *p, struct sk_buff *skb);
/* Chains skb onto p's fragment list whole (fragment-list GRO): 0, or -7 past 65535 bytes. */
int skb_gro_receive_list(struct sk_buff *p, struct sk_buff *skb);
__sum16 __skb_gro_checksum_complete(struct sk_buff *skb);

enum gro_result napi_gro_frags(struct napi_struct *napi);

/* Ethernet inside tunnels (net/ethernet/eth.cpp). */
struct sk_buff *eth_gro_receive(struct list_head *head, struct sk_buff *skb);
int eth_gro_complete(struct sk_buff *skb, int nhoff);

/* ---- Checksums while the engine holds a packet ---- */

/* The packet needs one verified level less, or (none left) is now verified one level deeper. */
static inline void skb_gro_incr_csum_unnecessary(struct sk_buff *skb)
{
	unsigned int n = gro_csum_levels(skb);
	if (n)
		gro_set_csum_levels(skb, n - 1);
	else
		skb_incr_checksum_unnecessary(skb);
}

/*
 * Verifies the checksum that covers the packet from the parsed offset on,
 * with psum the pseudo-header's unfolded sum: 0 when good. zero_ok: a
 * stored 0 (check) means "none sent" and is accepted.
 */
static inline __sum16 skb_gro_checksum_validate(struct sk_buff *skb, bool zero_ok, __sum16 check, __wsum psum)
{
	__sum16 ret = 0;
	bool needed = (skb->ip_summed != CSUM_PARTIAL || skb_checksum_start_offset(skb) < (int)skb_gro_offset(skb)) &&
		      gro_csum_levels(skb) == 0 && (!zero_ok || check);
	if (needed) {
		if (!(GRO_CB(skb)->flags & GRO_CSUM_OK) || csum_fold(csum_add(psum, GRO_CB(skb)->csum))) {
			GRO_CB(skb)->csum = psum;
			ret = __skb_gro_checksum_complete(skb);
		}
	}
	if (!ret)
		skb_gro_incr_csum_unnecessary(skb);
	return ret;
}

/* With no verified level and no running sum, the pseudo-header starts one: the inner layer need not sum again. */
static inline void skb_gro_checksum_try_convert(struct sk_buff *skb, __wsum psum)
{
	if (gro_csum_levels(skb) == 0 && !(GRO_CB(skb)->flags & GRO_CSUM_OK)) {
		GRO_CB(skb)->csum = ~psum;
		GRO_CB(skb)->flags |= GRO_CSUM_OK;
	}
}

/*
 * The held packet's verdict from the layers below on whether the next one
 * may join it: its flush mark, and its IP identifier check unless this is
 * the second packet of an atomic flow (which then stops being atomic).
 */
static inline int gro_network_flush(struct sk_buff *p)
{
	int flush = GRO_CB(p)->flush_now;

	if (GRO_CB(p)->ip_id_check != 1 || GRO_CB(p)->seg_count != 1 || !gro_flag(p, GRO_IP_ATOMIC))
		flush |= GRO_CB(p)->ip_id_check;
	else
		gro_set_flag(p, GRO_IP_ATOMIC, false);
	return flush;
}

/* Finishes a handler: a packet not held nor merged is flushed when flush is set. */
static inline void skb_gro_flush_final(struct sk_buff *skb, struct sk_buff *pp, int flush)
{
	if (pp != ERR_PTR(-EINPROGRESS))
		GRO_CB(skb)->flush_now |= (u16)flush;
}
