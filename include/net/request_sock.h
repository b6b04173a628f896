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
#include <net/sock.h>

struct tcp_fo_keyset;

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
	/* When a kept reset request may be purged, in jiffies. */
	unsigned long rsk_expires;
	const struct request_sock_ops *rsk_ops;
	/* The child once the handshake completed, until accept. */
	struct sock *sk;
	struct sock *rsk_listener;
	u32 *saved_syn;
	/* Still counted in its listener's Fast Open queue. */
	bool fastopen_counted;
	/* What the SYN-ACK carries: the offered window, the echoed timestamp, the flow hash. */
	u16 mss;
	u8 num_retrans;
	u32 ts_recent;
	u32 rsk_rcv_wnd;
	u32 rsk_txhash;
};
#define rsk_refcnt __req_common.skc_refcnt

/* The IPv4/IPv6 part of a request: ports, mark and what the SYN negotiated. */
struct inet_request_sock : request_sock {
	u16 ir_num;
	__be16 ir_rmt_port;
	u32 ir_mark;
	u16 snd_wscale : 4;
	u16 rcv_wscale : 4;
	u16 tstamp_ok : 1;
	u16 sack_ok : 1;
	u16 wscale_ok : 1;
	u16 ecn_ok : 1;
};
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
