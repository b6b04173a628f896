/*
 * TIME_WAIT socks (net/ipv4/inet_timewait_sock.cpp): what stays of an
 * actively closed connection for the TIME-WAIT (or an orphan's FIN-WAIT-2)
 * period, hashed in place of the full socket and freed by its timer.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/timer.h>
#include <zelvo/refcount.h>
#include <net/sock.h>
#include <net/net_namespace.h>

struct inet_hashinfo;
struct inet_bind_bucket;
struct inet_bind2_bucket;


struct inet_timewait_sock {
	struct sock_common __tw_common;
	u32 tw_mark;
	u8 tw_substate;
	u8 tw_rcv_wscale;
	__be16 tw_sport;
	u32 tw_transparent : 1;
	u32 tw_flowlabel : 20;
	u32 tw_tos : 8;
	u32 tw_txhash;
	u32 tw_priority;
	struct timer_list tw_timer;
	struct inet_bind_bucket *tw_tb;
	struct inet_bind2_bucket *tw_tb2;
	struct hlist_node tw_bind2_node;
	struct inet_tw_row *tw_dr;
};
#define tw_refcnt __tw_common.skc_refcnt
#define tw_state __tw_common.skc_state
#define tw_num __tw_common.skc_num
#define tw_net __tw_common.skc_net
#define tw_prot __tw_common.skc_prot
#define tw_node __tw_common.skc_node
#define tw_bind_node __tw_common.skc_bind_node

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk) { return (struct inet_timewait_sock *)sk; }

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_tw_row *dr, int state);
void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm);
static inline void inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
static inline void inet_twsk_reschedule(struct inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }
void inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
void inet_twsk_unbind(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_release(struct inet_timewait_sock *tw);
/* Frees a TIME_WAIT sock whose last reference went (sock_gen_put). */
void inet_twsk_free(struct inet_timewait_sock *tw);
/* Stops the timer (killing the sock if it was pending) and drops one reference. */
void inet_twsk_deschedule_put(struct inet_timewait_sock *tw);
void inet_twsk_purge(struct inet_hashinfo *hashinfo);
void inet_twsk_expire(struct inet_timewait_sock *tw);
