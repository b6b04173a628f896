/* Busy polling of a socket's receiving NAPI context (net/core/napi.cpp). */
#pragma once

#include <zelvo/types.h>
#include <net/sock.h>

/* NAPI ids up to this one are processor ids, not contexts. */
#define MIN_NAPI_ID 2
/* The budget of one poll when the sock sets none. */
#define BUSY_POLL_BUDGET 8

/* Polls context napi_id until loop_end says stop (at once without one). */
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		    bool prefer_busy_poll, u16 budget);

/* The sock may busy-poll: a poll time set and no signal pending. */
bool sk_can_busy_loop(const struct sock *sk);
/* Polls the sock's context once (nonblock) or until data or time is up. */
void sk_busy_loop(struct sock *sk, int nonblock);
