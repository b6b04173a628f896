/*
 * Protective load balancing (net/ipv4/tcp_plb.cpp): a congested flow draws
 * a new transmit hash, moving to another path. The congestion-control
 * algorithm keeps the state and calls these once per round trip and on RTOs.
 */
#pragma once

#include <zelvo/types.h>

struct sock;

struct tcp_plb_state {
	// Consecutive congested rounds in the upper 5 bits; the lower 3 are spare.
	u8 cong_rounds_bits;
	u32 pause_until; // jiffies; 0 = no pause
};

static inline u8 tcp_plb_cong_rounds(const struct tcp_plb_state *plb) { return plb->cong_rounds_bits >> 3; }
static inline void tcp_plb_set_cong_rounds(struct tcp_plb_state *plb, u8 n)
{
	plb->cong_rounds_bits = (u8)((n << 3) | (plb->cong_rounds_bits & 7));
}

/* One round's congestion ratio, in the caller's fixed-point scale; negative: no measurement. */
void tcp_plb_update_state(const struct sock *sk, struct tcp_plb_state *plb, int cong_ratio);
void tcp_plb_check_rehash(struct sock *sk, struct tcp_plb_state *plb);
void tcp_plb_update_state_upon_rto(struct sock *sk, struct tcp_plb_state *plb);
