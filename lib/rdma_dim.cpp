/*
 * RDMA interrupt moderation: the owner reports completions per event, and
 * the machine steps through nine profiles judged by completions per
 * millisecond and completions per event.
 */
#include <zelvo/dim.h>
#include <zelvo/workqueue.h>

// Each rdma_dim call counts one event and adds its completions to the running sample. Once
// DIM_NEVENTS events separate that sample from the start sample, the two are turned into rates,
// and rdma_dim_decision compares these with the previous window's to step the profile index or
// reset it. A changed index schedules the work item and pauses tuning until the state is set back
// from outside; an unchanged one opens a new window at once.
static int rdma_dim_step(struct dim *dim)
{
	if (dim->tune_state == DIM_GOING_RIGHT) {
		if (dim->profile_ix == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
			return DIM_ON_EDGE;
		dim->profile_ix++;
		dim->steps_right++;
	}
	if (dim->tune_state == DIM_GOING_LEFT) {
		if (dim->profile_ix == 0)
			return DIM_ON_EDGE;
		dim->profile_ix--;
		dim->steps_left++;
	}
	return DIM_STEPPED;
}

static int rdma_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev)
{
	/* First measurement. */
	if (!prev->cpms)
		return DIM_STATS_SAME;

	if (dim_significant_diff(curr->cpms, prev->cpms))
		return curr->cpms > prev->cpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	// The ratio is consulted only when the completion rates are not significantly apart, so
	// throughput outranks it.
	if (dim_significant_diff(curr->cpe_ratio, prev->cpe_ratio))
		return curr->cpe_ratio > prev->cpe_ratio ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	return DIM_STATS_SAME;
}

static bool rdma_dim_decision(const struct dim_stats *curr_stats, struct dim *dim)
{
	int prev_ix = dim->profile_ix;
	u8 state = dim->tune_state;
	int stats_res, step_res;

	if (state != DIM_PARKING_ON_TOP && state != DIM_PARKING_TIRED) {
		stats_res = rdma_dim_stats_compare(curr_stats, &dim->prev_stats);

		switch (stats_res) {
		// With prev_ix at 3 the limit is 150: a ratio of 150 resets the index to 0, while 151
		// keeps it.
		case DIM_STATS_SAME:
			/* Few completions per event: moderation buys nothing, start over. */
			if (curr_stats->cpe_ratio <= 50 * prev_ix)
				dim->profile_ix = 0;
			break;
		case DIM_STATS_WORSE:
			dim_turn(dim);
			fallthrough;
		case DIM_STATS_BETTER:
			step_res = rdma_dim_step(dim);
			// At an edge no step was taken, so the index is unchanged and the turn takes effect in
			// a later window.
			if (step_res == DIM_ON_EDGE)
				dim_turn(dim);
			break;
		}
	}

	dim->prev_stats = *curr_stats;
	return dim->profile_ix != prev_ix;
}

void rdma_dim(struct dim *dim, u64 completions)
{
	struct dim_sample *curr_sample = &dim->measuring_sample;
	struct dim_stats curr_stats;
	u32 nevents;

	dim_update_sample_with_comps((u16)(curr_sample->event_ctr + 1), 0, 0,
				     curr_sample->comp_ctr + completions, &dim->measuring_sample);

	switch (dim->state) {
	case DIM_MEASURE_IN_PROGRESS:
		nevents = (u32)((int)curr_sample->event_ctr - (int)dim->start_sample.event_ctr);
		if (nevents < DIM_NEVENTS)
			break;
		// On failure the state and start sample stay as they are, so the next event retries over a
		// longer window.
		if (!dim_calc_stats(&dim->start_sample, curr_sample, &curr_stats))
			break;
		if (rdma_dim_decision(&curr_stats, dim)) {
			dim->state = DIM_APPLY_NEW_PROFILE;
			schedule_work(&dim->work);
			break;
		}
		fallthrough;
	case DIM_START_MEASURE:
		dim->state = DIM_MEASURE_IN_PROGRESS;
		dim_update_sample_with_comps(curr_sample->event_ctr, 0, 0, curr_sample->comp_ctr, &dim->start_sample);
		break;
	case DIM_APPLY_NEW_PROFILE:
	default:
		break;
	}
}
