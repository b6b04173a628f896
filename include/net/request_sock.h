/*
 * Request socks and the accept queue of a listener (net/core/request_sock.cpp).
 * A request sock is an embryonic connection the protocol owns; once its
 * handshake completes it carries the child that waits for accept.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <net/sock.h>

struct tcp_fo_keyset;
struct ip_options_record;

/* A SYN kept for TCP_SAVED_SYN: its link-layer, network and TCP headers back to back. */
struct tcp_saved_syn {
	u32 mac_hdrlen;
	u32 network_hdrlen;
	u32 tcp_hdrlen;
	u8 data[];
};

struct request_sock {
	/* Lookups read it through the common part, as a full sock. */
	struct sock_common __req_common;
	/* The next request of the accept list or the reset list. */
	struct request_sock *dl_next;
	u16 mss;
	u8 num_retrans;
	u8 syncookie : 1;
	u8 num_timeout : 7;
	u32 ts_recent;
	/* The SYN-ACK retransmission timer; holds one reference while pending. */
	struct timer_list rsk_timer;
	const struct request_sock_ops *rsk_ops;
	/* The child once the handshake completed, until accept. */
	struct sock *sk;
	struct tcp_saved_syn *saved_syn;
	u32 secid;
	u32 peer_secid;
	/* The base SYN-ACK time-out in ticks, doubled per time-out. */
	u32 timeout;
	struct sock *rsk_listener;
	/* When a kept reset request may be purged, in jiffies. */
	unsigned long rsk_expires;
	/* Still counted in its listener's Fast Open queue. */
	bool fastopen_counted;
	/* The window the SYN-ACK offers and the flow hash it leaves with. */
	u32 rsk_rcv_wnd;
	u32 rsk_window_clamp;
	u32 rsk_txhash;
};
#define rsk_refcnt __req_common.skc_refcnt

/* The IPv4/IPv6 part of a request: addresses and ports live in the common part. */
struct inet_request_sock : request_sock {
	u16 snd_wscale : 4;
	u16 rcv_wscale : 4;
	u16 tstamp_ok : 1;
	u16 sack_ok : 1;
	u16 wscale_ok : 1;
	u16 ecn_ok : 1;
	u16 acked : 1;
	u16 no_srccheck : 1;
	u16 smc_ok : 1;
	u32 ir_mark;
	/* The SYN's IP options in their reply form, or null. */
	struct ip_options_record *ireq_opt;
	/* What an IPv6 SYN brought along; unused for IPv4. */
	void *pktopts;
};
#define ir_rmt_addr __req_common.skc_daddr
#define ir_loc_addr __req_common.skc_rcv_saddr
#define ir_rmt_port __req_common.skc_dport
#define ir_num __req_common.skc_num
#define ir_iif __req_common.skc_bound_dev_if
#define ir_v6_rmt_addr __req_common.skc_v6_daddr
#define ir_v6_loc_addr __req_common.skc_v6_rcv_saddr
#define ir_cookie __req_common.skc_cookie
static inline struct inet_request_sock *inet_rsk(const struct request_sock *req) { return (struct inet_request_sock *)req; }

static inline struct request_sock *inet_reqsk(const struct sock *sk) { return (struct request_sock *)sk; }
static inline struct sock *req_to_sk(struct request_sock *req) { return (struct sock *)req; }

/* Fast Open requests of a listener, with the reset ones kept for accounting. */
struct fastopen_queue {
	struct request_sock *rskq_rst_head;
	struct request_sock *rskq_rst_tail;
	spinlock_t lock;
	/* Pending Fast Open requests, kept reset ones included. */
	int qlen;
	/* 0: Fast Open is off on this listener. */
	int max_qlen;
	struct tcp_fo_keyset *ctx;
};

struct request_sock_queue {
	spinlock_t rskq_lock;
	u8 rskq_defer_accept;
	u32 synflood_warned;
	atomic_t qlen;
	atomic_t young;
	struct request_sock *rskq_accept_head;
	struct request_sock *rskq_accept_tail;
	struct fastopen_queue fastopenq;
};

/* How long a reset Fast Open request keeps counting against the listener: 60 s. */
#define FASTOPEN_RST_KEEP_JIFFIES 6000

void reqsk_queue_alloc(struct request_sock_queue *queue);
/* TCP is done with a Fast Open child's request: drop it, or keep it a while after a reset. */
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);

/* The last reference frees the request: its destructor, its listener reference, a saved SYN. */
void __reqsk_free(struct request_sock *req);
static inline void reqsk_free(struct request_sock *req)
{
	// Only the last holder may free it.
	WARN_ON_ONCE(refcount_read(&req->rsk_refcnt) != 0);
	__reqsk_free(req);
}
static inline void reqsk_put(struct request_sock *req)
{
	if (refcount_dec_and_test(&req->rsk_refcnt))
		reqsk_free(req);
}
