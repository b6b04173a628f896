/*
 * In-situ OAM (net/ipv6/ioam6.cpp): the namespace's trace namespaces and
 * opaque-state schemas, and the node data written into received traces.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mutex.h>
#include <zelvo/rhashtable.h>
#include <zelvo/rcupdate.h>
#include <uapi/ioam6.h>

struct sk_buff;
struct net_namespace;

struct ioam6_sc;

struct ioam6_ns {
	struct rhash_head head;
	struct ioam6_sc *schema; /* RCU */
	__be16 id;
	__be32 data;
	__be64 data_wide;
	struct callback_head rcu;
};

struct ioam6_sc {
	struct rhash_head head;
	u32 id;
	struct ioam6_ns *ns; /* RCU */
	struct callback_head rcu;
	int len;       /* data length rounded up to 4 */
	__be32 hdr;    /* (len / 4) << 24 | id */
	u8 data[];
};

struct ioam6_net_data {
	struct mutex lock;
	struct rhashtable namespaces;
	struct rhashtable schemas;
};

struct ioam6_net_data *ioam6_pernet(struct net_namespace *net);
struct ioam6_ns *ioam6_ns_lookup(struct net_namespace *net, __be16 id);
/* 0, -EEXIST or -ENOMEM: what the family's add request does. */
int ioam6_add_namespace(struct net_namespace *net, __be16 id, __be32 data, __be64 data_wide);
/* Writes this node's data into the trace (option from its type byte); under RCU. */
void ioam6_trace_fill(struct sk_buff *skb, struct ioam6_ns *ns, struct ioam6_opt *trace, bool is_input);
/* The received option at optoff from the network header: false when the packet was dropped. */
bool ioam6_option_rcv(struct sk_buff *skb, int optoff);

/* Bytes the fields of trace-type bits 0 to 21 take. */
unsigned int ioam6_fixed_fields_bytes(u32 trace_type);

int ioam6_setup(void);
void ioam6_teardown(void);
