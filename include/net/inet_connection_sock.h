/*
 * Connection-oriented inet socks: what a listener keeps of its pending
 * connections. The record grows with the TCP socket code; for now it holds
 * the accept queue that the request-socket helpers work on.
 */
#pragma once

#include <net/sock.h>
#include <net/request_sock.h>

struct inet_connection_sock : sock {
	struct request_sock_queue icsk_accept_queue;
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk) { return (struct inet_connection_sock *)sk; }
