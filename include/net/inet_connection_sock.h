/*
 * Connection-oriented inet socks (net/ipv4/inet_connection_sock.cpp): what
 * every connection-oriented IPv4/IPv6 protocol keeps beside the inet part:
 * the accept queue of a listener, the bind buckets of its port, the
 * retransmit and delayed-ACK timers and the congestion-control and
 * address-family operations.
 */
#pragma once

#include <zelvo/timer.h>
#include <zelvo/ukptr.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/request_sock.h>

struct inet_bind_bucket;
struct inet_bind2_bucket;
struct tcp_congestion_ops;
struct inet_connection_sock_af_ops;
struct tcp_ulp_ops;

struct flowi;
struct dst_entry;

/* What a connection protocol asks of its address family (IPv4: ipv4_specific). */
struct inet_connection_sock_af_ops {
	/* Sends a segment whose transport header is built, routed by the socket. */
	int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
	/* Prepares the transport checksum of an outgoing segment. */
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	/* Routes the socket again; 0 or a negative error. */
	int (*rebuild_header)(struct sock *sk);
	void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
	u16 net_header_len;
	u16 net_frag_header_len;
	u16 sockaddr_len;
	/* Options of the network levels, for the transport's own setsockopt and getsockopt. */
	int (*setsockopt)(struct sock *sk, int level, int optname, struct ukptr optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
	/* The peer's address in the family's socket address. */
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *uaddr);
	void (*mtu_reduced)(struct sock *sk);
};

/* The congestion control's private area. */
#define ICSK_CA_PRIV_SIZE 104

struct inet_connection_sock : inet_sock {
	struct request_sock_queue icsk_accept_queue;
	struct inet_bind_bucket *icsk_bind_hash;
	struct inet_bind2_bucket *icsk_bind2_hash;
	unsigned long icsk_timeout;
	struct timer_list icsk_retransmit_timer;
	struct timer_list icsk_delack_timer;
	u32 icsk_rto;
	u32 icsk_rto_min;
	u32 icsk_delack_max;
	u32 icsk_pmtu_cookie;
	const struct tcp_congestion_ops *icsk_ca_ops;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	const struct tcp_ulp_ops *icsk_ulp_ops;
	void *icsk_ulp_data;
	void (*icsk_clean_acked)(struct sock *sk, u32 acked_seq);
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u8 icsk_ca_state : 5;
	u8 icsk_ca_initialized : 1;
	u8 icsk_ca_setsockopt : 1;
	u8 icsk_ca_dst_locked : 1;
	u8 icsk_retransmits;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_syn_retries;
	u8 icsk_probes_out;
	u16 icsk_ext_hdr_len;
	struct {
		u8 pending;
		u8 quick;
		u8 pingpong;
		u8 retry;
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;
	struct {
		int search_high;
		int search_low;
		u32 probe_size : 31;
		u32 enabled : 1;
		u32 probe_timestamp;
	} icsk_mtup;
	u32 icsk_probes_tstamp;
	u32 icsk_user_timeout;
	u64 icsk_ca_priv[ICSK_CA_PRIV_SIZE / sizeof(u64)] __attribute__((aligned(8)));
};
static_assert(sizeof(((struct inet_connection_sock *)nullptr)->icsk_ca_priv) == ICSK_CA_PRIV_SIZE);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(struct inet_connection_sock, icsk_ca_priv) % 8 == 0);
#pragma GCC diagnostic pop

static inline struct inet_connection_sock *inet_csk(const struct sock *sk) { return (struct inet_connection_sock *)sk; }
static inline void *inet_csk_ca(const struct sock *sk) { return (void *)inet_csk(sk)->icsk_ca_priv; }
/* The request queue counts more requests than the listener's backlog. */
static inline bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	return (u32)atomic_read(&inet_csk(sk)->icsk_accept_queue.qlen) > READ_ONCE(sk->sk_max_ack_backlog);
}

/* Congestion states. */
enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

/* Kinds of icsk_pending. */
enum {
	ICSK_TIME_RETRANS = 1,
	ICSK_TIME_DACK = 2,
	ICSK_TIME_PROBE0 = 3,
	ICSK_TIME_LOSS_PROBE = 5,
	ICSK_TIME_REO_TIMEOUT = 6,
};

/* Bits of icsk_ack.pending. */
enum {
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
	/* A received segment was dropped for lack of memory: advertise no window. */
	ICSK_ACK_NOMEM = 0x20,
};

/* Sets up the three timers of a connection sock with their handlers. */
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct timer_list *),
			       void (*delack_handler)(struct timer_list *),
			       void (*keepalive_handler)(struct timer_list *));
/* Stops the three timers, dropping the reference each pending one held. */
void inet_csk_clear_xmit_timers(struct sock *sk);
/* The same, waiting for a running handler to finish. */
void inet_csk_stop_xmit_timers_sync(struct sock *sk);
/* The socket is gone from the application and the protocol: free what it holds. */
void inet_csk_destroy_sock(struct sock *sk);
/* A listener stops: its pending and accepted-but-unclaimed connections go. */
void inet_csk_listen_stop(struct sock *sk);
/* Removes a pending request from its listener. */
bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
/* The same, then the caller's reference goes. */
bool inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req);
/* Takes the request out of the established table and its listener's counts: true when it was there. */
bool inet_reqsk_unqueue(struct sock *sk, struct request_sock *req, bool from_timer);
/* Hashes a new request with its SYN-ACK timer: false for a duplicate. */
bool inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
/* Queues a ready child for accept: the child, or null (dropped) when sk stopped listening. */
struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
/* Resets and destroys a child that will never be accepted. */
void inet_child_drop(struct sock *sk, struct request_sock *req, struct sock *child);
/* Ends the handshake: the request leaves the table and the child waits for accept; the child or null. */
struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req, bool own_req);
/* A copy of req for another listener sk (whose reference it takes over), or null. */
struct request_sock *inet_reqsk_migrate_clone(struct request_sock *req, struct sock *sk);
/* The child of listener sk for req, locked and in SYN_RECV, or null. */
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority);
int inet_csk_listen_start(struct sock *sk);
int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req);
/* SYN-ACK retransmissions allowed now: fewer while the queue is crowded with old requests. */
int inet_reqsk_max_retries(const struct sock *sk_listener, const struct request_sock_queue *queue);
void syn_ack_recalc(struct request_sock *req, int max_syn_ack_retries, u8 rskq_defer_accept, int *expire,
		    int *resend);
struct flowi4;
struct dst_entry *inet_csk_route_req(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk, const struct request_sock *req);
/* Lowers the cached route's path MTU to mtu: the route still valid afterwards, or null. */
/* The peer's IPv4 address and port. */
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
struct flowi;
/* Routes the socket again with its own flow (stored in fl) and caches the route; null on failure. */
struct dst_entry *inet_csk_reroute(struct sock *sk, struct flowi *fl);
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
/* A socket given up by its holders before destruction, counted as an orphan. */
void inet_csk_prepare_forced_close(struct sock *sk);

void inet_csk_delete_keepalive_timer(struct sock *sk);
/* Arms the socket timer (keepalive, or an orphan's FIN-WAIT-2 wait) for now + len ticks. */
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);

/* Takes a connection off a listener's accept queue, waiting for one unless non-blocking. */
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern);
/* Port choice for bind (0: a free ephemeral port). 0 or -EADDRINUSE. */
int inet_csk_get_port(struct sock *sk, unsigned short snum);
/* Whether two binds' addresses collide, IPv6 (or IPv4-mapped) on the first side. */
bool inet_v6_rcv_saddr_equal(const struct in6_addr *sk1_rcv_saddr6, const struct in6_addr *sk2_rcv_saddr6,
			     __be32 sk1_rcv_saddr, __be32 sk2_rcv_saddr, bool sk1_ipv6only, bool sk2_ipv6only,
			     bool match_sk1_wildcard, bool match_sk2_wildcard);
/* Bound to the wildcard address of its family. */
bool inet_sk_rcv_saddr_any(const struct sock *sk);
/* The port's fast-reuse summary after sk joins its owners. */
void inet_bind_bucket_update_fastreuse(struct inet_bind_bucket *tb, struct sock *sk);
