/*
 * TCP congestion control (net/ipv4/tcp_cong.cpp): the operations record an
 * algorithm registers under its name and key, the registry with the
 * default, allowed and available lists, and Reno with its building blocks.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

#define TCP_CA_NAME_MAX 16

struct sock;
struct module;
struct tcp_sock;
struct net_namespace;
struct tcp_ack_sample;
struct tcp_rate_sample;

/* Flags: may be used without CAP_NET_ADMIN (and be a child namespace's default); sends ECN-capable packets. */
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_NEEDS_ECN 0x2
#define TCP_CONG_MASK (TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN)

/* The owner value of a record that lives in a BPF struct-ops map. */
#define TCP_CA_BPF_OWNER ((struct module *)0x3ae7c)

struct tcp_congestion_ops {
	u32 (*ssthresh)(struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, int ev);
	void (*in_ack_event)(struct sock *sk, u32 flags);
	void (*pkts_acked)(struct sock *sk, const struct tcp_ack_sample *sample);
	u32 (*min_tso_segs)(struct sock *sk);
	void (*cong_control)(struct sock *sk, const struct tcp_rate_sample *rs);
	u32 (*undo_cwnd)(struct sock *sk);
	u32 (*sndbuf_expand)(struct sock *sk);
	size_t (*get_info)(struct sock *sk, u32 ext, int *attr, void *info);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
	struct list_head list;
	u32 key;
	u32 flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
};

extern struct tcp_congestion_ops tcp_reno;

[[nodiscard]] int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
int tcp_ca_validate(struct tcp_congestion_ops *ca);
int tcp_ca_update(struct tcp_congestion_ops *ca, struct tcp_congestion_ops *old_ca);
const struct tcp_congestion_ops *tcp_ca_by_key(u32 key);
/* The record that key names, for a route's congestion-control metric. */
static inline const struct tcp_congestion_ops *tcp_ca_find_by_key(u32 key) { return tcp_ca_by_key(key); }
const struct tcp_congestion_ops *tcp_ca_lookup_load(const char *name);

/* The key of the named algorithm, 0 when none has that name; *ecn_ca tells whether it needs ECN. */
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
/* The name of the algorithm with that key, copied into buffer (16 bytes), or null. */
char *tcp_ca_key_to_name(u32 key, char *buffer);

void tcp_assign_congestion_control(struct sock *sk);
void tcp_ca_init(struct sock *sk);
void tcp_ca_cleanup(struct sock *sk);
void tcp_ca_state_set(struct sock *sk, u8 ca_state);
int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool cap_net_admin);
int tcp_set_default_congestion_control(struct net_namespace *net, const char *name);
void tcp_ca_default_name(struct net_namespace *net, char *name);
void tcp_ca_list_available(char *buf, size_t maxlen);
void tcp_ca_list_allowed(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);

u32 tcp_reno_ssthresh(struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_undo_cwnd(struct sock *sk);
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
