/*
 * TCP socks, as far as the shared connection helpers read them: a child
 * made by Fast Open points at its request until the handshake ends.
 */
#pragma once

#include <net/inet_connection_sock.h>

struct tcp_sock : inet_connection_sock {
	struct request_sock *fastopen_rsk;
};

static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }
