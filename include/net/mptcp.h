/*
 * Multipath TCP as a subflow's TCP sees it: the options a segment is to
 * carry, the mapping a buffer carries as its extension, and the hooks TCP
 * calls while it sizes, writes and answers segments.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>
#include <uapi/in.h>
#include <uapi/in6.h>

struct sock;
struct sk_buff;
struct request_sock;
struct tcp_sock;
struct tcp_header;
struct seq_file;

/* Which MPTCP options a segment carries or asks for (both option records). */
#define MPTCP_SUB_MPC_SYN 0x0001
#define MPTCP_SUB_MPC_SYNACK 0x0002
#define MPTCP_SUB_MPC_ACK 0x0004
#define MPTCP_SUB_MPJ_SYN 0x0008
#define MPTCP_SUB_MPJ_SYNACK 0x0010
#define MPTCP_SUB_MPJ_ACK 0x0020
#define MPTCP_SUB_ADD_ADDR 0x0040
#define MPTCP_SUB_RM_ADDR 0x0080
#define MPTCP_SUB_FASTCLOSE 0x0100
#define MPTCP_SUB_MP_PRIO 0x0200
#define MPTCP_SUB_RST 0x0400
#define MPTCP_SUB_DSS 0x0800
#define MPTCP_SUB_FAIL 0x1000
#define MPTCP_SUB_CSUMREQD 0x2000
#define MPTCP_SUB_MPC (MPTCP_SUB_MPC_SYN | MPTCP_SUB_MPC_SYNACK | MPTCP_SUB_MPC_ACK)

/* One address of a connection: the id as on the wire, family 2 or 10 (0 unset), port in network order. */
struct mptcp_addr_info {
	u8 id;
	u16 family;
	__be16 port;
	union {
		struct in_addr addr;
		struct in6_addr addr6;
	};
};

/* The ids of one RM_ADDR. */
#define MPTCP_RM_IDS_MAX 8
struct mptcp_rm_list {
	u8 ids[MPTCP_RM_IDS_MAX];
	u8 nr;
};

/* A segment's data-sequence mapping (buffer extension SKB_EXT_MPTCP); cleared before it is filled. */
struct mptcp_map_ext {
	union {
		u64 data_ack;
		u32 data_ack32;
	};
	u64 data_seq;
	u32 subflow_seq;
	u16 data_len;
	__sum16 csum;
	u16 use_map : 1;
	u16 dsn64 : 1;
	u16 data_fin : 1;
	u16 use_ack : 1;
	u16 ack64 : 1;
	u16 mpc_map : 1;
	/* The mapping may no longer be extended. */
	u16 frozen : 1;
	u16 reset_transient : 1;
	u16 reset_reason : 4;
	u16 csum_reqd : 1;
	u16 infinite_map : 1;
};
static_assert(sizeof(struct mptcp_map_ext) <= 4 * 8, "the extension slot is 32 bytes");

/* What one outgoing segment is to carry; the four tails overlap. */
struct mptcp_tx_options {
	u16 suboptions;
	struct mptcp_rm_list rm_list;
	u8 join_id;
	u8 backup;
	u8 reset_reason : 4;
	u8 reset_transient : 1;
	u8 csum_reqd : 1;
	u8 allow_join_id0 : 1;
	union {
		/* MP_CAPABLE (rcvr_key is also the MP_FASTCLOSE key). */
		struct {
			u64 sndr_key;
			u64 rcvr_key;
			u64 data_seq;
			u32 subflow_seq;
			u16 data_len;
			__sum16 csum;
		};
		/* ADD_ADDR: ahmac lies over ext_copy, so it is cleared before an address replaces a DSS. */
		struct {
			struct mptcp_addr_info addr;
			u64 ahmac;
		};
		/* DSS, and the MP_FAIL that may follow it. */
		struct {
			struct mptcp_map_ext ext_copy;
			u64 fail_seq;
		};
		/* MP_JOIN. */
		struct {
			u32 nonce;
			u32 token;
			u64 thmac;
			u8 hmac[20];
		};
	};
};

/*
 * The MPTCP options of a SYN, of a SYN-ACK answering a subflow request, and
 * of every later segment (skb null when TCP only estimates the header):
 * true with the record filled and *size its bytes. The established form
 * adds to *size and keeps within remaining.
 */
bool mptcp_prepare_syn_options(struct sock *sk, const struct sk_buff *skb, unsigned int *size,
			       struct mptcp_tx_options *opts);
bool mptcp_prepare_synack_options(const struct request_sock *req, unsigned int *size, struct mptcp_tx_options *opts);
bool mptcp_established_options(struct sock *sk, struct sk_buff *skb, unsigned int *size, unsigned int remaining,
			       struct mptcp_tx_options *opts);
/* SYN cookies on a subflow listener: the request of the subflow kind, completed from the cookie ACK (0 or an error). */
struct request_sock_ops;
struct request_sock *mptcp_subflow_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
					       bool attach_listener);
int mptcp_subflow_init_cookie_req(struct request_sock *req, const struct sock *sk_listener, struct sk_buff *skb);
/* A received segment's MPTCP options, after TCP's ACK processing: false when TCP must drop it. */
bool mptcp_incoming_options(struct sock *sk, struct sk_buff *skb);

/*
 * Writes the record's options at ptr, in whole words, as TCP's option
 * writer's last step; ssk is the subflow, or null for a request's SYN-ACK.
 */
void mptcp_emit_options(struct tcp_header *th, u8 *ptr, struct sock *ssk, struct mptcp_tx_options *opts);
/* IPv6 TCP's switch to (or from) an IPv4-mapped peer, for subflows. */
void mptcpv6_handle_mapped(struct sock *sk, bool mapped);
/* A subflow's window comes from its connection's receive buffer. */
void mptcp_subflow_rcv_space(const struct sock *ssk, int *space, int *full_space);
/* The MP_TCPRST word for a reset answering skb, or 0 when skb carries no mapping. */
__be32 mptcp_get_reset_option(const struct sk_buff *skb);
/* The mapping checksum over the pseudo-header, started from sum, folded and complemented. */
__sum16 mptcp_map_csum(u64 data_seq, u32 subflow_seq, u16 data_len, __wsum sum);

/* The "MPTcpExt:" lines of /proc/net/netstat for the file's namespace. */
void mptcp_counters_show(struct seq_file *seq);
/* The last step of TCP's start-up. */
void mptcp_startup(void);
/* The IPv6 family's part, from IPv6 TCP's start-up: 0 or an error. */
int mptcp_v6_startup(void);
/* Undoes mptcp_v6_startup, for an IPv6 start-up that fails after it. */
void mptcp_v6_unregister(void);

static inline struct mptcp_map_ext *mptcp_get_ext(const struct sk_buff *skb)
{
	return (struct mptcp_map_ext *)skb_ext_find(skb, SKB_EXT_MPTCP);
}

/* Whether two buffers may share one: the same mapping, or neither has one. */
static inline bool mptcp_skb_can_collapse(const struct sk_buff *to, const struct sk_buff *from)
{
	const struct mptcp_map_ext *a = mptcp_get_ext(to), *b = mptcp_get_ext(from);

	if (!a || !b)
		return !a && !b;
	return a->data_ack == b->data_ack && a->data_seq == b->data_seq && a->subflow_seq == b->subflow_seq &&
	       a->data_len == b->data_len && a->csum == b->csum && a->use_map == b->use_map && a->dsn64 == b->dsn64 &&
	       a->data_fin == b->data_fin && a->use_ack == b->use_ack && a->ack64 == b->ack64 &&
	       a->mpc_map == b->mpc_map && a->frozen == b->frozen && a->reset_transient == b->reset_transient &&
	       a->reset_reason == b->reset_reason && a->csum_reqd == b->csum_reqd && a->infinite_map == b->infinite_map;
}
