/*
 * Dynamic queue limits: the limit grows when the device starved (the queue
 * emptied while it was over its limit, or everything queued at the last
 * completion has completed while that was over the limit), and shrinks by
 * the smallest slack seen while the queue stayed busy for a hold time.
 */
#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/jiffies.h>
#include <zelvo/bug.h>

/* a - b read as a signed difference, or 0 when that is negative. */
static inline unsigned int posdiff(unsigned int a, unsigned int b)
{
	return (int)(a - b) > 0 ? a - b : 0;
}

static inline bool after_eq(unsigned int a, unsigned int b) { return (int)(a - b) >= 0; }

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int inprogress, prev_inprogress, limit, ovlimit, completed, num_queued;
	bool all_prev_completed;

	num_queued = READ_ONCE(dql->num_queued);

	/* More completed than was ever queued: the driver's accounting is broken. */
	BUG_ON(count > num_queued - dql->num_completed);

	completed = dql->num_completed + count;
	limit = dql->limit;
	ovlimit = posdiff(num_queued - dql->num_completed, limit);
	inprogress = num_queued - completed;
	prev_inprogress = dql->prev_num_queued - dql->num_completed;
	all_prev_completed = after_eq(completed, dql->prev_num_queued);

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		/*
		 * The queue starved: raise the limit by what completed beyond the
		 * previous queued total plus the previous excess.
		 */
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = 0xffffffffu;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		/*
		 * Busy with room to spare: the slack is what the limit exceeds
		 * twice this completion; the excess of the last object counts as
		 * slack too, since the limit could not have held it anyway.
		 */
		unsigned int slack, slack_last_objs;

		slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
		slack_last_objs = dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
		if (slack_last_objs > slack)
			slack = slack_last_objs;
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;

		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = 0xffffffffu;
		}
	}

	if (limit >= dql->max_limit)
		limit = dql->max_limit;
	else if (limit < dql->min_limit)
		limit = dql->min_limit;

	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	dql->adj_limit = limit + completed;
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = dql->last_obj_cnt;
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;
}

void dql_reset(struct dql *dql)
{
	dql->limit = dql->min_limit;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_obj_cnt = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->prev_ovlimit = 0;
	dql->lowest_slack = 0xffffffffu;
	dql->slack_start_time = jiffies;
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->max_limit = DQL_MAX_LIMIT;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql_reset(dql);
}
