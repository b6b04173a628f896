/*
 * Port-sharing groups (net/core/sock_reuseport.cpp): socks bound to one
 * address and port with SO_REUSEPORT, among which incoming packets and
 * connections are spread by a program or by the flow hash. Closed TCP
 * listeners stay in the group's top slots so that their pending requests
 * can move to a live listener.
 *
 * Changes are made under one global lock; lookups read the group under RCU.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>
#include <net/sock.h>
#include <zelvo/spinlock.h>

/* Serialises group changes and socket-array stores and deletes, with bottom halves off. */
extern spinlock_t reuseport_lock;

struct bpf_prog;

/* The first size of a group and the most socks one can hold. */
#define REUSEPORT_FIRST_SOCKS 128
#define REUSEPORT_MAX_SOCKS 65535U

struct sock_reuseport {
	struct callback_head rcu;
	u16 max_socks;
	/* Active members, in socks[0 .. num_socks - 1]. */
	u16 num_socks;
	/* Closed members, in the top num_closed_socks slots. */
	u16 num_closed_socks;
	/* Members whose incoming-CPU setting is not negative. */
	u16 incoming_cpu;
	u32 synq_overflow_ts;
	/* Stays when the array grows. */
	u32 reuseport_id;
	u32 bind_inany : 1;
	u32 has_conns : 1;
	struct bpf_prog *prog;
	struct sock *socks[];
};

[[nodiscard]] int reuseport_alloc(struct sock *sk, bool bind_inany);
[[nodiscard]] int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany);
void reuseport_detach_sock(struct sock *sk);
/* A listener closes: kept as a closed member when its requests may migrate, else detached. */
void reuseport_stop_listen_sock(struct sock *sk);
/* A member for the packet (under RCU), or null. */
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len);
/* A live member (with a reference) to move a closed listener's request to, or null. */
struct sock *reuseport_migrate_sock(struct sock *sk, struct sock *migrating_sk, struct sk_buff *skb);
int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog);
int reuseport_detach_prog(struct sock *sk);
void reuseport_update_incoming_cpu(struct sock *sk, int val);

/* A member of the sock's group has been connected (UDP). */
static inline void reuseport_has_conns_set(struct sock *sk)
{
	rcu_read_lock();
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	if (reuse)
		reuse->has_conns = 1;
	rcu_read_unlock();
}
