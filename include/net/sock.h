/*
 * Sockets (net/core/sock.cpp). The record holds, so far, what the memory
 * controller keeps per socket; the socket layer grows it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct mem_cgroup;

struct sock {
	/* The cgroup the socket's buffers are charged to (referenced), or null. */
	struct mem_cgroup *sk_memcg;
};

/* Sockets that serve memory reclaim; while there are any, receive buffers may use emergency reserves. */
extern atomic_t memalloc_socks;
static inline bool sk_memalloc_socks(void) { return atomic_read(&memalloc_socks) > 0; }
