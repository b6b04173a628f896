/*
 * Dynamic interrupt moderation (lib/dim.cpp, lib/net_dim.cpp,
 * lib/rdma_dim.cpp): a state machine that walks a table of interrupt
 * coalescing profiles towards the one giving the best throughput. The
 * owner feeds it samples of its counters; when the machine picks a new
 * profile it sets state DIM_APPLY_NEW_PROFILE and queues the owner's work
 * item, which applies the profile and sets DIM_START_MEASURE again.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/workqueue.h>
#include <zelvo/timekeeping.h>

/* Events per measurement. */
#define DIM_NEVENTS 64

#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEFAULT_RX_CQ_PKTS_FROM_EQE 256
#define NET_DIM_DEFAULT_TX_CQ_PKTS_FROM_EQE 128
#define NET_DIM_DEF_PROFILE_CQE 1
#define NET_DIM_DEF_PROFILE_EQE 1
#define RDMA_DIM_PARAMS_NUM_PROFILES 9

/* Measurement state. */
enum dim_state {
	DIM_START_MEASURE = 0,
	DIM_MEASURE_IN_PROGRESS = 1,
	DIM_APPLY_NEW_PROFILE = 2,
};

/* Tuning state. */
enum dim_tune_state {
	DIM_PARKING_ON_TOP = 0,
	DIM_PARKING_TIRED = 1,
	DIM_GOING_RIGHT = 2,
	DIM_GOING_LEFT = 3,
};

/* Where a completion queue's moderation period restarts. */
enum dim_cq_period_mode {
	DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0,
	DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1,
	DIM_CQ_PERIOD_NUM_MODES = 2,
};

enum dim_stats_state {
	DIM_STATS_WORSE = 0,
	DIM_STATS_SAME = 1,
	DIM_STATS_BETTER = 2,
};

enum dim_step_result {
	DIM_STEPPED = 0,
	DIM_TOO_TIRED = 1,
	DIM_ON_EDGE = 2,
};

struct dim_stats {
	int ppms;      /* packets per millisecond */
	int bpms;      /* bytes per millisecond */
	int epms;      /* events per millisecond */
	int cpms;      /* completions per millisecond */
	int cpe_ratio; /* completions per event, times 100 */
};

struct dim_sample {
	ktime_t time;
	u32 pkt_ctr;
	u32 byte_ctr;
	u16 event_ctr;
	u32 comp_ctr;
};

struct dim_moderation {
	u16 usec;
	u16 pkts;
	u16 comps;
	u8 cq_period_mode;
};

struct dim {
	u8 state;
	struct dim_stats prev_stats;
	struct dim_sample start_sample;
	struct dim_sample measuring_sample;
	struct work_struct work;
	void *priv;
	u8 profile_ix;
	u8 mode;
	u8 tune_state;
	u8 steps_right;
	u8 steps_left;
	u8 tired;
};

/* More than 10% away from a non-zero reference (unsigned 32-bit arithmetic). */
static inline bool dim_significant_diff(int val, int ref)
{
	u32 diff;

	if (!ref)
		return false;
	diff = val >= ref ? (u32)val - (u32)ref : (u32)ref - (u32)val;
	return 100u * diff / (u32)ref > 10;
}

bool dim_on_top(struct dim *dim);
void dim_turn(struct dim *dim);
void dim_park_on_top(struct dim *dim);
void dim_park_tired(struct dim *dim);
bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr_stats);

void net_dim(struct dim *dim, struct dim_sample end_sample);
struct dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
struct dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode);
struct dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
struct dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode);

void rdma_dim(struct dim *dim, u64 completions);

/* A sample of the owner's counters, taken now; the counters are cut to their widths. */
static inline void dim_update_sample(u16 event_ctr, u64 packets, u64 bytes, struct dim_sample *s)
{
	s->time = ktime_get();
	s->pkt_ctr = (u32)packets;
	s->byte_ctr = (u32)bytes;
	s->event_ctr = event_ctr;
}

static inline void dim_update_sample_with_comps(u16 event_ctr, u64 packets, u64 bytes, u64 comps,
						struct dim_sample *s)
{
	dim_update_sample(event_ctr, packets, bytes, s);
	s->comp_ctr = (u32)comps;
}
