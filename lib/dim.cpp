/*
 * The steps shared by the network and RDMA moderation machines.
 */
#include <zelvo/dim.h>
#include <zelvo/math64.h>

bool dim_on_top(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		return true;
	case DIM_GOING_RIGHT:
		/* Came back right after going left further: this is the peak. */
		return dim->steps_left > 1 && dim->steps_right == 1;
	default: /* DIM_GOING_LEFT */
		return dim->steps_right > 1 && dim->steps_left == 1;
	}
}

void dim_turn(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_GOING_RIGHT:
		dim->tune_state = DIM_GOING_LEFT;
		dim->steps_left = 0;
		break;
	case DIM_GOING_LEFT:
		dim->tune_state = DIM_GOING_RIGHT;
		dim->steps_right = 0;
		break;
	default:
		break;
	}
}

void dim_park_on_top(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tired = 0;
	dim->tune_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tune_state = DIM_PARKING_TIRED;
}

/* Rounds up; the dividend is the product already cut to 32 bits. */
static inline u32 div_round_up_u32(u32 n, u32 d) { return n / d + (n % d != 0); }

bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr_stats)
{
	/* The elapsed microseconds are cut to 32 bits, like the counters. */
	u32 delta_us = (u32)((end->time - start->time) / 1000);
	u32 npkts = end->pkt_ctr - start->pkt_ctr;
	u32 nbytes = end->byte_ctr - start->byte_ctr;
	u32 ncomps = end->comp_ctr - start->comp_ctr;

	if (!delta_us)
		return false;

	curr_stats->ppms = (int)div_round_up_u32(npkts * 1000u, delta_us);
	curr_stats->bpms = (int)div_round_up_u32(nbytes * 1000u, delta_us);
	curr_stats->epms = (int)div_round_up_u32(DIM_NEVENTS * 1000u, delta_us);
	curr_stats->cpms = (int)div_round_up_u32(ncomps * 1000u, delta_us);
	if (curr_stats->epms != 0) {
		u64 prod = (u64)(s64)curr_stats->cpms * 100;
		curr_stats->cpe_ratio = (int)(u32)div_u64(prod, (u32)curr_stats->epms);
	} else {
		curr_stats->cpe_ratio = 0;
	}
	return true;
}
