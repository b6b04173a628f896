/*
 * Packet queueing (net/netfilter/nf_queue.cpp): a queue verdict hands the
 * packet to the one registered handler, which gives it back later through
 * nf_reinject; the walk of the same array then resumes after the entry
 * that queued it. No handler is built in.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/netfilter.h>
#include <uapi/in6.h>

/* Routing inputs saved at local-out, to tell on reinjection whether they changed. */
struct nf_queue_route_key4 {
	__be32 daddr;
	__be32 saddr;
	u8 tos;
	u32 mark;
};
static_assert(sizeof(struct nf_queue_route_key4) == 16);
struct nf_queue_route_key6 {
	struct in6_addr daddr;
	struct in6_addr saddr;
	u32 mark;
};
static_assert(sizeof(struct nf_queue_route_key6) == 36);

struct nf_queue_entry {
	/* The handler's. */
	struct list_head list;
	struct sk_buff *skb;
	/* The handler's. */
	unsigned int id;
	/* The index in the array of the entry that queued the packet. */
	unsigned int hook_index;
	struct net_device *physin;
	struct net_device *physout;
	struct nf_hook_state state;
	/* The whole entry, route keys included. */
	u16 size;
	/* Followed by the route keys of the family. */
};

static inline void *nf_queue_entry_route_key(struct nf_queue_entry *entry) { return entry + 1; }

struct nf_queue_handler {
	/* Takes the entry (then it is the handler's) or returns a negative error. */
	int (*outfn)(struct nf_queue_entry *entry, unsigned int queuenum);
	/* The namespace's hooks changed: entries it queued may be dropped. */
	void (*nf_hook_drop)(struct net_namespace *net);
};

void nf_register_queue_handler(const struct nf_queue_handler *qh);
void nf_unregister_queue_handler(void);
void nf_queue_nf_hook_drop(struct net_namespace *net);

/* 1: go on with the next entry; 0: queued, or dropped (freed here). */
int nf_queue(struct sk_buff *skb, struct nf_hook_state *state, unsigned int index, unsigned int verdict);
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict);
[[nodiscard]] bool nf_queue_entry_get_refs(struct nf_queue_entry *entry);
void nf_queue_entry_free(struct nf_queue_entry *entry);

/* Re-routes a packet whose routing inputs changed while it was queued: 0 or an error (nf_reroute.cpp). */
int nf_reroute(struct sk_buff *skb, struct nf_queue_entry *entry);
