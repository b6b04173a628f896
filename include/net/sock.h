/*
 * Sockets (net/core/sock.cpp). The record holds, so far, what the memory
 * controller keeps per socket and the counts a buffer's write charge
 * moves; the socket layer grows it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/refcount.h>
#include <zelvo/gfp.h>
#include <zelvo/mm_types.h>

struct mem_cgroup;
struct sk_buff;

struct sock {
	/* The cgroup the socket's buffers are charged to (referenced), or null. */
	struct mem_cgroup *sk_memcg;
	/* References to the socket. */
	refcount_t sk_refcnt;
	/* Bytes of buffers in flight charged to the socket. */
	refcount_t sk_wmem_alloc;
	/* The page into which data bound for the socket's buffers is copied. */
	struct page_frag sk_frag;
};

/* Sockets that serve memory reclaim; while there are any, receive buffers may use emergency reserves. */
extern atomic_t memalloc_socks;
static inline bool sk_memalloc_socks(void) { return atomic_read(&memalloc_socks) > 0; }

/* Charges the buffer to the socket's write memory; the destructor gives it back. */
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void sock_wfree(struct sk_buff *skb);
/* The same for protocols that signal write space themselves. */
void __sock_wfree(struct sk_buff *skb);
/* The destructor of a buffer that holds a reference on its socket (net/ipv4/). */
void sock_edemux(struct sk_buff *skb);

/* Room for sz more bytes in the fragment, in its page or a fresh one (32 KiB when it can be had). */
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
/* The fragment a socket copies into, and its refill. */
static inline struct page_frag *sk_page_frag(struct sock *sk) { return &sk->sk_frag; }
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
