/*
 * Sockets (net/core/sock.cpp). The record holds, so far, what the memory
 * controller keeps per socket; the socket layer grows it.
 */
#pragma once

#include <zelvo/types.h>

struct mem_cgroup;

struct sock {
	/* The cgroup the socket's buffers are charged to (referenced), or null. */
	struct mem_cgroup *sk_memcg;
};
