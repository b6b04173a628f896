/*
 * CUBIC congestion control (net/ipv4/tcp_cubic.cpp): the per-socket state
 * kept in the congestion-control private area, the values derived from the
 * module parameters at registration, and the integer cube root.
 */
#pragma once

#include <zelvo/types.h>

struct sock;
struct tcp_congestion_ops;

struct cubic_state {
	/* Reset block: a reset zeroes every member up to and including reno_cwnd. */
	u32 growth_div;      // acknowledged packets per packet of window growth
	u32 max_cwnd;        // window before the last reduction
	u32 last_cwnd;       // window at the last divisor update
	u32 last_update;     // jiffies of the last divisor update
	u32 origin;          // window at the curve's origin point
	u32 k;               // origin's offset from the epoch start, 1/1024 s
	u32 min_rtt_us;      // 0 = none seen yet
	u32 epoch_start;     // jiffies; 0 = no epoch
	u32 reno_acked;      // packets counted for the Reno estimate
	u32 reno_cwnd;       // Reno-equivalent window
	u16 spare;
	u8 samples;          // HyStart delay samples of this round
	u8 found;            // HyStart ended slow start
	u32 round_start_us;  // socket clock at the round's start
	u32 round_end_seq;   // the round ends when this is acknowledged
	u32 last_ack_us;     // last ACK of the current train
	u32 round_min_rtt_us; // all ones = none this round
};

/* Computed once at registration from the parameters of that moment. */
struct cubic_derived {
	u32 friendliness_scale; // 8 × (1024 + beta) / 3 / (1024 - beta)
	u32 rtt_scale;          // bic_scale × 10
	u64 cube_factor;        // 2^40 / rtt_scale
};

extern struct tcp_congestion_ops tcp_cubic_ops;
extern struct cubic_derived cubic_derived_values;

/* The integer cube root CUBIC uses: a table for the top bits and one Newton step. */
u32 cubic_root(u64 a);

/* Device-level start-up: the derived values, then "cubic" joins the registry. */
int tcp_cubic_register(void);
