/*
 * Multipath TCP's own records: the options parsed from a segment, the
 * connection socket, the subflow context and request, the token table,
 * the per-namespace settings and the counters.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/workqueue.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <net/tcp.h>
#include <net/mptcp.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/ipv6_sock.h>
#include "pm.h"

struct ctl_table_header;
struct mptcp_scheduler;
struct module;
struct mptcp_data_frag;
struct tcp_ulp_ops;

/* The MPTCP option kind and the subtypes in byte 2's high nibble. */
#define TCPOPT_MPTCP 30
enum mptcp_subtype {
	MPTCPOPT_MP_CAPABLE = 0,
	MPTCPOPT_MP_JOIN = 1,
	MPTCPOPT_DSS = 2,
	MPTCPOPT_ADD_ADDR = 3,
	MPTCPOPT_RM_ADDR = 4,
	MPTCPOPT_MP_PRIO = 5,
	MPTCPOPT_MP_FAIL = 6,
	MPTCPOPT_MP_FASTCLOSE = 7,
	MPTCPOPT_RST = 8,
};

/* Option lengths on the wire. */
#define TCPOLEN_MPTCP_MPC_SYN 4
#define TCPOLEN_MPTCP_MPC_SYNACK 12
#define TCPOLEN_MPTCP_MPC_ACK 20
#define TCPOLEN_MPTCP_MPC_ACK_DATA 22
#define TCPOLEN_MPTCP_MPC_ACK_DATA_CSUM 24
#define TCPOLEN_MPTCP_MPJ_SYN 12
#define TCPOLEN_MPTCP_MPJ_SYNACK 16
#define TCPOLEN_MPTCP_MPJ_ACK 24
#define TCPOLEN_MPTCP_DSS_BASE 4
#define TCPOLEN_MPTCP_DSS_ACK32 4
#define TCPOLEN_MPTCP_DSS_ACK64 8
#define TCPOLEN_MPTCP_DSS_MAP32 10
#define TCPOLEN_MPTCP_DSS_MAP64 14
#define TCPOLEN_MPTCP_DSS_CSUM 2
#define TCPOLEN_MPTCP_ADD_ADDR 16
#define TCPOLEN_MPTCP_ADD_ADDR_PORT 18
#define TCPOLEN_MPTCP_ADD_ADDR_BASE 8
#define TCPOLEN_MPTCP_ADD_ADDR_BASE_PORT 10
#define TCPOLEN_MPTCP_ADD_ADDR6 28
#define TCPOLEN_MPTCP_ADD_ADDR6_PORT 30
#define TCPOLEN_MPTCP_ADD_ADDR6_BASE 20
#define TCPOLEN_MPTCP_ADD_ADDR6_BASE_PORT 22
#define TCPOLEN_MPTCP_PORT_LEN 2
#define TCPOLEN_MPTCP_RM_ADDR_BASE 3
#define TCPOLEN_MPTCP_PRIO 3
#define TCPOLEN_MPTCP_FAIL 12
#define TCPOLEN_MPTCP_FASTCLOSE 12
#define TCPOLEN_MPTCP_RST 4

/* The MP_CAPABLE flags byte. */
#define MPTCP_CAP_CHECKSUM_REQD 0x80
#define MPTCP_CAP_EXTENSIBILITY 0x40
#define MPTCP_CAP_DENY_JOIN_ID0 0x20
#define MPTCP_CAP_HMAC_SHA256 0x01
#define MPTCP_CAP_FLAG_MASK 0x1f
/* The DSS flags byte. */
#define MPTCP_DSS_DATA_ACK 0x01
#define MPTCP_DSS_ACK64 0x02
#define MPTCP_DSS_HAS_MAP 0x04
#define MPTCP_DSS_DSN64 0x08
#define MPTCP_DSS_DATA_FIN 0x10
#define MPTCP_ADDR_ECHO 0x01
#define MPTCP_PRIO_BKUP 0x01
#define MPTCP_RST_TRANSIENT 0x01

/* What one received segment's options said; only suboptions and the flags are cleared before a parse. */
struct mptcp_rx_options {
	u64 sndr_key;
	u64 rcvr_key;
	u64 data_ack;
	u64 data_seq;
	u32 subflow_seq;
	u16 data_len;
	__sum16 csum;
	u16 suboptions;
	u16 use_map : 1;
	u16 dsn64 : 1;
	u16 data_fin : 1;
	u16 use_ack : 1;
	u16 ack64 : 1;
	u16 mpc_map : 1;
	u16 reset_reason : 4;
	u16 reset_transient : 1;
	u16 echo : 1;
	u16 backup : 1;
	u16 deny_join_id0 : 1;
	u16 __unused : 2;
	u8 join_id;
	u32 token;
	u32 nonce;
	u64 thmac;
	u8 hmac[20];
	struct mptcp_addr_info addr;
	struct mptcp_rm_list rm_list;
	u64 ahmac;
	u64 fail_seq;
};

/* Parses skb's TCP options into mp_opt. */
void mptcp_read_options(const struct sk_buff *skb, struct mptcp_rx_options *mp_opt);

/* ---- The connection socket ---- */

/* Bits of mptcp_sock.flags. */
#define MPTCP_NOSPACE 1
#define MPTCP_WORK_RTX 2
#define MPTCP_FALLBACK_DONE 4
#define MPTCP_WORK_CLOSE_SUBFLOW 5
/* Bits of mptcp_sock.cb_flags. */
#define MPTCP_PUSH_PENDING 1
#define MPTCP_CLEAN_UNA 2
#define MPTCP_ERROR_REPORT 3
#define MPTCP_RETRANSMIT 4
#define MPTCP_FLUSH_JOIN_LIST 5
#define MPTCP_SYNC_STATE 6
#define MPTCP_SYNC_SNDBUF 7

struct mptcp_sock : inet_connection_sock {
	u64 local_key;
	u64 remote_key;
	u64 write_seq;
	u64 bytes_sent;
	u64 snd_nxt;
	u64 bytes_received;
	u64 ack_seq;
	/* Right edge of the window last announced; subflows move it only forward, by exchange. */
	atomic64_t rcv_wnd_sent;
	u64 rcv_data_fin_seq;
	u64 bytes_retrans;
	u64 bytes_consumed;
	int rmem_fwd_alloc;
	int snd_burst;
	int old_wspace;
	u64 recovery_snd_nxt;
	u64 bytes_acked;
	u64 snd_una;
	u64 wnd_end;
	unsigned long timer_ival;
	u32 token;
	int rmem_released;
	unsigned long flags;
	unsigned long cb_flags;
	bool recovery;
	bool can_ack;
	bool fully_established;
	bool rcv_data_fin;
	bool snd_data_fin_enable;
	bool rcv_fastclose;
	bool use_64bit_ack;
	bool csum_enabled;
	bool allow_infinite_fallback;
	/* Guards the fall-back decision against a concurrent ban on falling back. */
	spinlock_t fallback_lock;
	u8 pending_state;
	u8 mpc_endpoint_id;
	u8 recvmsg_inq : 1;
	u8 cork : 1;
	u8 nodelay : 1;
	u8 fastopening : 1;
	u8 in_accept_queue : 1;
	u8 free_first : 1;
	u8 rcvspace_init : 1;
	int keepalive_cnt;
	int keepalive_idle;
	int keepalive_intvl;
	struct work_struct work;
	struct sk_buff *ooo_last_skb;
	struct rb_root out_of_order_queue;
	struct sk_buff_head receive_queue;
	struct list_head conn_list;
	struct list_head rtx_queue;
	struct mptcp_data_frag *first_pending;
	struct list_head join_list;
	struct sock *first;
	struct mptcp_pm_state pm;
	struct mptcp_scheduler *sched;
	struct {
		u32 space;
		u32 copied;
		u64 time;
		u64 rtt_us;
	} rcvq_space;
	u8 scaling_ratio;
	bool allow_subflows;
	u32 subflow_id;
	u32 setsockopt_seq;
	char ca_name[16];
};

static inline struct mptcp_sock *mptcp_sk(const struct sock *sk) { return (struct mptcp_sock *)sk; }

/* An AF_INET6 connection: the IPv6 information follows the connection. */
struct mptcp6_sock : mptcp_sock {
	struct ipv6_pinfo np;
};

/* The control block of a buffer once it belongs to the connection. */
struct mptcp_skb_cb {
	u64 map_seq;
	u64 end_seq;
	u32 offset;
	u8 has_rxtstamp : 1;
};
static_assert(sizeof(struct mptcp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static inline struct mptcp_skb_cb *MPTCP_SKB_CB(const struct sk_buff *skb)
{
	return (struct mptcp_skb_cb *)skb->cb;
}

extern struct proto mptcp_prot;
extern struct proto mptcp_v6_prot;
extern atomic_t mptcp_sockets_allocated;
/* Every state change of a connection: keeps "MPCurrEstab" right. */
void mptcp_set_state(struct sock *sk, int state);
void __mptcp_init_sock(struct sock *sk);
/* Queues the connection's worker (with a reference) unless it is closed or already queued. */
bool mptcp_schedule_work(struct sock *sk);
void mptcp_cancel_work(struct sock *sk);
void mptcp_ca_reset(struct sock *sk);
__poll_t mptcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

/* ---- Connection set-up ---- */

void mptcp_sock_graft(struct sock *sk, struct socket *parent);
void mptcp_copy_inaddrs(struct sock *msk, const struct sock *ssk);
/* The first subflow, made on demand, in CLOSE or LISTEN only (else -EINVAL as a pointer). */
struct sock *__mptcp_nmpc_sk(struct mptcp_sock *msk);
void mptcp_check_listen_stop(struct sock *sk);
void mptcp_finish_connect(struct sock *ssk);
void mptcp_copy_ip_options(struct sock *newsk, const struct sock *sk);
void mptcp_copy_ip6_options(struct sock *newsk, const struct sock *sk);
/* A new connection for a completed passive MP_CAPABLE handshake, returned unlocked; null on failure. */
struct sock *mptcp_sk_clone_init(const struct sock *sk, const struct mptcp_rx_options *mp_opt, struct sock *ssk,
				 struct request_sock *req);
/* Whether a completed join may be attached to its connection (else a reset reason is left on it). */
bool mptcp_finish_join(struct sock *ssk);
bool __mptcp_finish_join(struct mptcp_sock *msk, struct sock *ssk);
/* Closes one subflow of the connection and drops it from its list. */
void mptcp_close_ssk(struct sock *sk, struct sock *ssk, struct mptcp_subflow_context *subflow);

/* ---- Subflows ---- */

/* A kernel TCP socket of family carrying "mptcp", bound to the connection. */
int mptcp_subflow_new_socket(struct sock *sk, int family, struct socket **new_sock);
/* Whether the head of the subflow's receive queue is mapped data the connection does not have yet. */
bool mptcp_subflow_has_data(struct sock *ssk);
/* Takes a subflow's MPTCP context away: off its connection's list, and plain TCP if still attached. */
void mptcp_subflow_ctx_drop(struct sock *ssk);
/* A closing listener's connections still waiting for accept are force-closed. */
void mptcp_subflow_flush_accept_queue(struct sock *sk, struct sock *ssk);
int mptcp_subflow_check_request(struct request_sock *req, const struct sock *sk_listener, struct sk_buff *skb);
struct sock *mptcp_subflow_create_child(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
					struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
void mptcp_subflow_synack_received(struct sock *sk, const struct sk_buff *skb);
int subflow_v6_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
			   struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb);
extern struct request_sock_ops mptcp_subflow_request_ops_v4, mptcp_subflow_request_ops_v6;
extern struct tcp_request_sock_ops mptcp_subflow_request_hooks_v4, mptcp_subflow_request_hooks_v6;
/* Marks a refused segment so the reset answering it carries MP_TCPRST with reason. */
void subflow_add_reset_reason(struct sk_buff *skb, u8 reason);

struct mptcp_subflow_context {
	struct list_head node;
	unsigned long avg_pacing_rate;
	u64 local_key;
	u64 remote_key;
	u64 idsn;
	u64 map_seq;
	u32 snd_isn;
	u32 token;
	u32 rel_write_seq;
	u32 map_subflow_seq;
	u32 ssn_offset;
	u32 map_data_len;
	u32 map_data_csum;
	u32 map_csum_len;
	u32 request_mptcp : 1;
	u32 request_join : 1;
	u32 request_bkup : 1;
	u32 mp_capable : 1;
	u32 mp_join : 1;
	u32 fully_established : 1;
	u32 pm_notified : 1;
	u32 conn_finished : 1;
	u32 map_valid : 1;
	u32 map_csum_reqd : 1;
	u32 map_data_fin : 1;
	u32 mpc_map : 1;
	u32 backup : 1;
	u32 send_mp_prio : 1;
	u32 send_mp_fail : 1;
	u32 send_fastclose : 1;
	u32 send_infinite_map : 1;
	u32 remote_key_valid : 1;
	u32 disposable : 1;
	u32 stale : 1;
	u32 valid_csum_seen : 1;
	u32 is_mptfo : 1;
	u32 close_event_done : 1;
	int data_avail;
	u8 scheduled;
	u8 pm_listener;
	u32 remote_nonce;
	u64 thmac;
	u32 local_nonce;
	u32 remote_token;
	u8 hmac[20];
	s16 local_id;
	u8 remote_id;
	u8 reset_seen : 1;
	u8 reset_transient : 1;
	u8 reset_reason : 4;
	u8 stale_count;
	u32 subflow_id;
	unsigned long delegated_status;
	unsigned long fail_tout;
	struct list_head delegated_node;
	u32 setsockopt_seq;
	u32 stale_rcv_tstamp;
	int cached_sndbuf;
	struct sock *tcp_sock;
	struct sock *conn;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	void (*tcp_state_change)(struct sock *sk);
	void (*tcp_error_report)(struct sock *sk);
	struct callback_head rcu;
	/* TCP's own wake-up, which a listener keeps for accept. */
	void (*tcp_data_ready)(struct sock *sk);
};

/* The context hangs off the subflow as its upper-layer data. */
static inline struct mptcp_subflow_context *mptcp_subflow_ctx(const struct sock *sk)
{
	return (struct mptcp_subflow_context *)((const struct inet_connection_sock *)sk)->icsk_ulp_data;
}

/* A passive subflow's request socket. */
struct mptcp_subflow_request : tcp_request_sock {
	u16 mp_capable : 1;
	u16 mp_join : 1;
	u16 backup : 1;
	u16 request_bkup : 1;
	u16 csum_reqd : 1;
	u16 allow_join_id0 : 1;
	u8 local_id;
	u8 remote_id;
	u64 local_key;
	u64 idsn;
	u32 token;
	u32 ssn_offset;
	u64 thmac;
	u32 local_nonce;
	u32 remote_nonce;
	struct mptcp_sock *msk;
	struct hlist_node token_node;
};

static inline struct mptcp_subflow_request *mptcp_subflow_rsk(const struct request_sock *rsk)
{
	return (struct mptcp_subflow_request *)rsk;
}

/* ---- Keys, tokens and HMAC ---- */

/* SHA-256 of the key's eight big-endian bytes: the token is its head, the IDSN its tail. */
void mptcp_key_digest(u64 key, u32 *token, u64 *idsn);
/* HMAC-SHA256 keyed with key1 then key2 (big-endian); a message is at most 32 bytes. */
void mptcp_hmac_sha256(u64 key1, u64 key2, const u8 *msg, int len, u8 hmac[32]);
/* The ADD_ADDR truncated HMAC of addr. */
u64 mptcp_add_addr_hmac(u64 key1, u64 key2, const struct mptcp_addr_info *addr);

#define MPTCP_TOKEN_MAX_CHAIN_LEN 4
#define MPTCP_TOKEN_MAX_RETRIES 4

struct mptcp_token_bucket {
	spinlock_t lock;
	int chain_len;
	struct hlist_nulls_head req_chain;
	struct hlist_nulls_head msk_chain;
};

/* The table and its size, set once at start-up. */
extern struct mptcp_token_bucket *mptcp_token_table;
extern unsigned int mptcp_token_mask;

int mptcp_token_table_init(void);
[[nodiscard]] int mptcp_token_insert_request(struct request_sock *req);
[[nodiscard]] int mptcp_token_insert_connection(struct sock *ssk);
void mptcp_token_move_to_connection(struct request_sock *req, struct sock *sk);
bool mptcp_token_in_use(u32 token);
struct mptcp_sock *mptcp_token_get_sock(struct net_namespace *net, u32 token);
struct mptcp_sock *mptcp_token_iter_next(const struct net_namespace *net, long *s_slot, long *s_num);
void mptcp_token_remove_request(struct request_sock *req);
void mptcp_token_remove_connection(struct mptcp_sock *msk);

/* ---- Per-namespace settings ---- */

struct mptcp_net_settings {
	struct ctl_table_header *ctl_table_hdr;
	unsigned int add_addr_timeout;
	unsigned int stale_loss_cnt;
	u8 enabled;
	u8 checksum_enabled;
	u8 allow_join_initial_addr_port;
	u8 pm_type;
	char scheduler[16];
};

#define MPTCP_SCHED_NAME_MAX 16
#define MPTCP_PM_TYPE_KERNEL 0
#define MPTCP_PM_TYPE_USERSPACE 1

extern struct pernet_operations mptcp_net_settings_ops;
int mptcp_net_settings_init(struct net_namespace *net);
void mptcp_net_settings_exit(struct net_namespace *net);
int mptcp_net_enabled(const struct net_namespace *net);
unsigned int mptcp_net_add_addr_timeout(const struct net_namespace *net);
int mptcp_net_checksum_enabled(const struct net_namespace *net);
int mptcp_net_allow_join_id0(const struct net_namespace *net);
unsigned int mptcp_net_stale_loss_cnt(const struct net_namespace *net);
int mptcp_net_pm_type(const struct net_namespace *net);
const char *mptcp_net_scheduler(const struct net_namespace *net);

/* ---- Counters ---- */

#define MPTCP_COUNTER_NAMES(X)                                                                                        \
	X(MPCapableSYNRX) X(MPCapableSYNTX) X(MPCapableSYNACKRX) X(MPCapableACKRX) X(MPCapableFallbackACK)            \
	X(MPCapableFallbackSYNACK) X(MPCapableEndpAttempt) X(MPFallbackTokenInit) X(MPTCPRetrans)                    \
	X(MPJoinNoTokenFound) X(MPJoinSynRx) X(MPJoinSynBackupRx) X(MPJoinSynAckRx) X(MPJoinSynAckBackupRx)          \
	X(MPJoinSynAckHMacFailure) X(MPJoinAckRx) X(MPJoinAckHMacFailure) X(DSSNotMatching)                          \
	X(DSSCorruptionFallback) X(DSSCorruptionReset) X(InfiniteMapTx) X(InfiniteMapRx) X(DSSNoMatchTCP)            \
	X(DataCsumErr) X(OFOQueueTail) X(OFOQueue) X(OFOMerge) X(NoDSSInWindow) X(DuplicateData) X(AddAddr)          \
	X(AddAddrTx) X(AddAddrTxDrop) X(EchoAdd) X(EchoAddTx) X(EchoAddTxDrop) X(PortAdd) X(AddAddrDrop)             \
	X(MPJoinPortSynRx) X(MPJoinPortSynAckRx) X(MPJoinPortAckRx) X(MismatchPortSynRx) X(MismatchPortAckRx)        \
	X(RmAddr) X(RmAddrDrop) X(RmAddrTx) X(RmAddrTxDrop) X(RmSubflow) X(MPPrioTx) X(MPPrioRx) X(MPFailTx)        \
	X(MPFailRx) X(MPFastcloseTx) X(MPFastcloseRx) X(MPRstTx) X(MPRstRx) X(RcvPruned) X(SubflowStale)            \
	X(SubflowRecover) X(SndWndShared) X(RcvWndShared) X(RcvWndConflictUpdate) X(RcvWndConflict) X(MPCurrEstab)

/* Counter indexes, named after the counters they hold; 0 is no counter. */
enum mptcp_counter {
	MPTCP_CNT_NONE = 0,
#define MPTCP_COUNTER_ENUM(name) MPTCP_CNT_##name,
	MPTCP_COUNTER_NAMES(MPTCP_COUNTER_ENUM)
#undef MPTCP_COUNTER_ENUM
	MPTCP_CNT_MAX
};
static_assert(MPTCP_CNT_MAX == 64, "63 counters behind an unused slot");

[[nodiscard]] bool mptcp_counters_alloc(struct net_namespace *net);
/* Adds n to the namespace's counter; nothing when it has no counters yet. */
void mptcp_count_add(const struct net_namespace *net, enum mptcp_counter c, long n);
static inline void mptcp_count(const struct net_namespace *net, enum mptcp_counter c) { mptcp_count_add(net, c, 1); }
/* The counter's value (0 without counters). */
unsigned long mptcp_counter_read(const struct net_namespace *net, enum mptcp_counter c);

/* ---- Packet schedulers ---- */

/* What the scheduler is asked for: a subflow to send new data on, or to retransmit on. */
struct mptcp_sched_data {
	bool reinject;
};

struct mptcp_scheduler {
	/* Marks the chosen subflows scheduled: 0, or an error when none can be chosen. */
	int (*get_subflow)(struct mptcp_sock *msk, struct mptcp_sched_data *data);
	char name[MPTCP_SCHED_NAME_MAX];
	struct module *owner;
	struct list_head list;
	void (*init)(struct mptcp_sock *msk);
	void (*release)(struct mptcp_sock *msk);
};

struct mptcp_scheduler *mptcp_sched_lookup(const char *name);
[[nodiscard]] int mptcp_sched_register(struct mptcp_scheduler *sched);
void mptcp_sched_init(void);
[[nodiscard]] int mptcp_sched_attach(struct mptcp_sock *msk, struct mptcp_scheduler *sched);
void mptcp_sched_detach(struct mptcp_sock *msk);
void mptcp_subflow_mark_scheduled(struct mptcp_subflow_context *subflow, bool scheduled);
int mptcp_sched_pick_send(struct mptcp_sock *msk);
int mptcp_sched_pick_retrans(struct mptcp_sock *msk);
/* The connection's own choices of a subflow for new data and for retransmission (none yet). */
struct sock *mptcp_subflow_get_send(struct mptcp_sock *msk);
struct sock *mptcp_subflow_get_retrans(struct mptcp_sock *msk);

/* ---- Joins answered with SYN cookies ---- */

#define MPTCP_JOIN_COOKIE_SLOTS 1024
u32 mptcp_join_cookie_slot(const struct sk_buff *skb, const struct net_namespace *net);
void mptcp_join_cookie_save(struct request_sock *req, struct sk_buff *skb);
bool mptcp_join_cookie_restore(struct request_sock *req, struct sk_buff *skb);

/* Fast Open: the SYN's data moves to the connection, then into its sequence space. */
void mptcp_fastopen_synack_prepare(struct mptcp_subflow_context *subflow, struct request_sock *req);
void mptcp_fastopen_shift_early_data(struct mptcp_sock *msk);

/* The connection of a full TCP socket that is one of its subflows, or null. */
struct mptcp_sock *mptcp_sock_from_subflow(struct sock *sk);

static inline bool mptcp_is_fallen_back(const struct mptcp_sock *msk)
{
	return __atomic_load_n(&msk->flags, __ATOMIC_RELAXED) & (1ul << MPTCP_FALLBACK_DONE);
}

/* Bits of a subflow's delegated_status: an ACK is owed, and the subflow waits for the delegated run. */
#define MPTCP_DELEGATE_SCHEDULED 0
#define MPTCP_DELEGATE_SEND 1
#define MPTCP_DELEGATE_ACK 2
#define MPTCP_DELEGATE_SNDBUF 3

/* The 64-bit sequence nearest old whose low half is new32. */
u64 mptcp_widen_seq32(u64 old, u32 new32);
/* Records the peer's DATA_FIN once: false when one was already recorded. */
bool mptcp_note_data_fin(struct mptcp_sock *msk, u64 seq, bool is64);
bool mptcp_prepare_rst_option(struct sock *ssk, unsigned int *size, unsigned int remaining,
			      struct mptcp_tx_options *opts);
/* Resets a subflow and closes it. */
void mptcp_subflow_reset(struct sock *ssk);
/* Falls the connection back to plain TCP: false when it may no longer (the caller then resets). */
bool mptcp_try_fallback(struct sock *ssk);

/* ---- The "mptcp" upper-layer protocol ---- */

extern struct tcp_ulp_ops mptcp_subflow_ulp_ops;
extern struct inet_connection_sock_af_ops mptcp_subflow_af_ops_v4, mptcp_subflow_af_ops_v6, mptcp_subflow_af_ops_v6m;
/* Builds the subflow operations and registers "mptcp" (start-up). */
void mptcp_subflow_setup(void);
struct mptcp_subflow_context *mptcp_subflow_ctx_new(struct sock *sk, gfp_t priority);
void mptcp_subflow_ulp_clone_req(const struct request_sock *req, struct sock *newsk, gfp_t priority);
/* The peer's key, once per subflow: the connection's data ACKs may start. */
void mptcp_subflow_set_remote_key(struct mptcp_sock *msk, struct mptcp_subflow_context *subflow,
				  const struct mptcp_rx_options *mp_opt);
void mptcp_subflow_fully_established(struct mptcp_sock *msk, struct mptcp_subflow_context *subflow,
				     const struct mptcp_rx_options *mp_opt);
void mptcp_sync_conn_state(struct mptcp_sock *msk, int state);
void mptcp_subflow_propagate_state(struct mptcp_sock *msk, struct sock *ssk, struct mptcp_subflow_context *subflow,
				   const struct mptcp_rx_options *mp_opt);

/* ---- Diagnostics ---- */

/* The subflow's upper-layer nest: 0 (also with nothing to say) or -EMSGSIZE. */
int mptcp_subflow_diag_fill(struct sock *sk, struct sk_buff *skb);
size_t mptcp_subflow_diag_size(const struct sock *sk);

/* ---- Start-up ---- */

void mptcp_proto_setup(void);

/* ---- Data transfer ---- */

/* One run of user data, in-band at the start of its slot in a page fragment. */
struct mptcp_data_frag {
	struct list_head list;
	u64 data_seq;
	u16 data_len;
	u16 offset;
	u16 overhead;
	u16 already_sent;
	struct page *page;
};

/* One push over fragments on one subflow. */
struct mptcp_sendmsg_info {
	int mss_now;
	int size_goal;
	u16 limit;
	u16 sent;
	unsigned int flags;
	bool data_lock_held;
};

/* Largest segment a subflow gets: 64 KiB less the largest TCP header space, less 1. */
#define MPTCP_MAX_TCP_HEADER 320
#define MPTCP_MAX_GSO_SIZE (65536 - MPTCP_MAX_TCP_HEADER - 1)
#define MPTCP_SEND_BURST_SIZE 65428
#define MPTCP_MIN_FRAG_ROOM 32
#define MPTCP_RTO_MIN 20
#define MPTCP_RTO_MAX_SHIFT 9
#define MPTCP_CLOSE_TIMEOUT 6000
#define MPTCP_FRAG_ALIGN 4

/* Close flags of __mptcp_close_ssk. */
#define MPTCP_CF_PUSH (1 << 1)
#define MPTCP_CF_FASTCLOSE (1 << 2)

static inline bool before64(u64 a, u64 b) { return (s64)(a - b) < 0; }
static inline bool after64(u64 a, u64 b) { return (s64)(b - a) < 0; }

/* The connection's data lock is its socket spin lock. */
static inline void mptcp_data_lock(struct sock *sk) { spin_lock_bh(&sk->sk_lock.slock); }
static inline void mptcp_data_unlock(struct sock *sk) { spin_unlock_bh(&sk->sk_lock.slock); }

static inline struct mptcp_data_frag *mptcp_send_head(const struct mptcp_sock *msk)
{
	return READ_ONCE(msk->first_pending);
}
static inline struct mptcp_data_frag *mptcp_pending_tail(const struct mptcp_sock *msk)
{
	if (!msk->first_pending || list_empty(&msk->rtx_queue))
		return nullptr;
	return list_last_entry(&msk->rtx_queue, struct mptcp_data_frag, list);
}
static inline struct mptcp_data_frag *mptcp_rtx_head(const struct mptcp_sock *msk)
{
	if (msk->snd_una == READ_ONCE(msk->snd_nxt) || list_empty(&msk->rtx_queue))
		return nullptr;
	return list_first_entry(&msk->rtx_queue, struct mptcp_data_frag, list);
}
static inline bool mptcp_data_fin_enabled(const struct mptcp_sock *msk)
{
	return READ_ONCE(msk->snd_data_fin_enable) && READ_ONCE(msk->write_seq) == READ_ONCE(msk->snd_nxt);
}
/* The connection's receive memory proper: in use less what reads freed and not yet returned. */
static inline int __mptcp_rmem(const struct sock *sk)
{
	return sk_rmem_alloc_get(sk) - READ_ONCE(mptcp_sk(sk)->rmem_released);
}

/* send.cpp */
int mptcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
void __mptcp_push_pending(struct sock *sk, unsigned int flags);
int __subflow_push_pending(struct sock *sk, struct sock *ssk, struct mptcp_sendmsg_info *info);
int mptcp_sendmsg_frag(struct sock *sk, struct sock *ssk, struct mptcp_data_frag *dfrag,
		       struct mptcp_sendmsg_info *info);
void __mptcp_subflow_push_pending(struct sock *sk, struct sock *ssk, bool first);
void __mptcp_check_push(struct sock *sk, struct sock *ssk);
void __mptcp_data_acked(struct sock *sk);
void __mptcp_clean_una(struct sock *sk);
void __mptcp_clean_una_wakeup(struct sock *sk);
bool mptcp_subflow_active(struct mptcp_subflow_context *subflow);
void mptcp_subflow_set_active(struct mptcp_subflow_context *subflow);
void mptcp_enter_memory_pressure(struct sock *sk);
void __mptcp_sync_sndbuf(struct sock *sk);
void mptcp_write_space(struct sock *sk);
void mptcp_check_and_set_pending(struct sock *sk);
void mptcp_set_timeout(struct sock *sk);
void dfrag_clear(struct sock *sk, struct mptcp_data_frag *dfrag);
void mptcp_update_data_checksum(struct sk_buff *skb, int added);
void mptcp_reset_rtx_timer(struct sock *sk);
void mptcp_stop_rtx_timer(struct sock *sk);
bool mptcp_rtx_timer_pending(struct sock *sk);
/* Whether the connection may take more user data, and has data to read, by poll's rules. */
bool mptcp_stream_writable(const struct sock *sk);
bool mptcp_readable(const struct sock *sk);

/* recv.cpp */
void mptcp_data_ready(struct sock *sk, struct sock *ssk);
bool __mptcp_move_skbs_from_subflow(struct mptcp_sock *msk, struct sock *ssk, unsigned int *bytes);
bool __mptcp_ofo_queue(struct mptcp_sock *msk);
bool __mptcp_move_skbs(struct mptcp_sock *msk);
int mptcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
void mptcp_cleanup_rbuf(struct mptcp_sock *msk, int copied);
void mptcp_rcv_space_init(struct mptcp_sock *msk, const struct sock *ssk);
void mptcp_set_owner_r(struct sk_buff *skb, struct sock *sk);
void mptcp_rfree(struct sk_buff *skb);
void __mptcp_update_rmem(struct sock *sk);
bool mptcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from);
void __mptcp_error_report(struct sock *sk);
bool __mptcp_subflow_error_report(struct sock *sk, struct sock *ssk);
void subflow_error_report(struct sock *ssk);
/* The read hint: queued bytes, 1 at end of stream. */
int mptcp_inq_hint(const struct sock *sk);
bool mptcp_pending_data_fin(struct sock *sk, u64 *seq);

/* worker.cpp */
void mptcp_retransmit_timer(struct timer_list *t);
void mptcp_tout_timer(struct timer_list *t);
void mptcp_reset_tout_timer(struct mptcp_sock *msk, unsigned long fail_tout);
void mptcp_start_tout_timer(struct sock *sk);
void mptcp_stop_tout_timer(struct sock *sk);
bool mptcp_close_tout_expired(const struct sock *sk);
void mptcp_worker(struct work_struct *work);
void __mptcp_retrans(struct sock *sk);
bool __mptcp_retransmit_pending_data(struct sock *sk);
void mptcp_check_send_data_fin(struct sock *sk);
void mptcp_subflow_shutdown(struct sock *sk, struct sock *ssk, int how);
bool mptcp_check_data_fin(struct sock *sk);
void mptcp_check_data_fin_ack(struct sock *sk);
void mptcp_shutdown_subflows(struct mptcp_sock *msk);
void mptcp_send_ack(struct mptcp_sock *msk);
void __mptcp_subflow_send_ack(struct sock *ssk);
void mptcp_close_wake_up(struct sock *sk);
void mptcp_release_cb(struct sock *sk);
void __mptcp_flush_join_list(struct mptcp_sock *msk, struct list_head *join_list);
void mptcp_subflow_delegate(struct mptcp_subflow_context *subflow, int action);
int mptcp_napi_poll(struct napi_struct *napi, int budget);
void mptcp_subflow_process_delegated(struct sock *ssk, long status);
void tcp_release_cb_override(struct sock *ssk);
/* The per-CPU delegation contexts on their dummy device (start-up). */
void mptcp_delegated_setup(void);
/* The operations of subflow sockets: TCP's with the release and destroy overrides, made from
 * each family's record once that is registered. */
extern struct proto mptcp_subflow_proto_v4, mptcp_subflow_proto_v6;
void mptcp_subflow_prot_setup(struct proto *override, const struct proto *tcp);

/* close.cpp */
void mptcp_shutdown(struct sock *sk, int how);
void mptcp_close(struct sock *sk, long timeout);
bool __mptcp_close(struct sock *sk, long timeout);
void __mptcp_close_ssk(struct sock *sk, struct sock *ssk, struct mptcp_subflow_context *subflow, unsigned int flags);
void __mptcp_unaccepted_force_close(struct sock *sk);
void __mptcp_destroy_sock(struct sock *sk);
void mptcp_destroy_common(struct mptcp_sock *msk, unsigned int flags);
int mptcp_disconnect(struct sock *sk, int flags);
void mptcp_dss_corruption(struct mptcp_sock *msk, struct sock *ssk);
int tcp_abort_override(struct sock *ssk, int err);
/* Moves the connection along the shutdown table: true when a DATA_FIN is due. */
bool mptcp_close_state(struct sock *sk);
void mptcp_do_fastclose(struct sock *sk);
/* Takes the fall-back decision: false when the connection may no longer fall back. */
bool __mptcp_try_fallback(struct mptcp_sock *msk);
void mptcp_subflow_abort(struct sock *ssk);

/* sockopt.cpp */
int mptcp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen);
int mptcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
/* Writes an int option back: one byte when the caller gave 1 to 3 bytes and it fits. 0, -EINVAL or -EFAULT. */
int mptcp_put_int_option(char *optval, int *optlen, int val);
/* Brings a subflow's options up to the connection's when its sequence value lags (subflow unlocked / locked). */
void mptcp_sockopt_sync(struct mptcp_sock *msk, struct sock *ssk);
void mptcp_sockopt_sync_locked(struct mptcp_sock *msk, struct sock *ssk);
void mptcp_sync_socket_options(struct mptcp_sock *msk, struct sock *ssk);
int mptcp_set_rcvlowat(struct sock *sk, int val);

/* info.cpp */
struct mptcp_conn_info;
struct mptcp_subflow_addr_pair;
void mptcp_get_sub_addrs(const struct sock *ssk, struct mptcp_subflow_addr_pair *pair);
void mptcp_diag_fill_info(struct mptcp_sock *msk, struct mptcp_conn_info *info);
int mptcp_getsockopt_sol_mptcp(struct mptcp_sock *msk, int optname, char *optval, int *optlen);
