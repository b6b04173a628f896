// Request time-outs: a started request gets its deadline, and the queue's
// one timer is armed for the earliest of them, rounded so that requests
// expiring close together share one timer run. The timer is moved earlier
// only for a real gain. Aborting makes a request's deadline now.
#include <zelvo/blk_mq.h>
#include <zelvo/init.h>
#include <zelvo/log2.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>

// The next power of two at or above the tick rate, minus one; set at start-up.
static unsigned int blk_timeout_mask = 0;

// The timer is never set further ahead than this (plus the rounding) and
// moved earlier only by at least this much.
#define BLK_MAX_TIMEOUT (5 * HZ)
#define BLK_TIMER_SLACK (HZ / 2)

int blk_timeout_init(void)
{
	blk_timeout_mask = (unsigned int)roundup_pow_of_two(HZ) - 1;
	return 0;
}
late_initcall(blk_timeout_init);

void request_arm_timeout(struct request *req)
{
	struct request_queue *q = req->q;
	unsigned long now = jiffies, expiry;

	if (!req->timeout)
		req->timeout = q->rq_timeout;
	req->rq_flags &= ~RQF_TIMED_OUT;
	req->deadline = now + req->timeout;
	expiry = req->deadline;
	if (time_after(expiry, now + BLK_MAX_TIMEOUT))
		expiry = now + BLK_MAX_TIMEOUT;
	expiry += blk_timeout_mask + 1;
	if (!timer_pending(&q->timeout) || time_before_eq(expiry, q->timeout.expires - BLK_TIMER_SLACK))
		mod_timer(&q->timeout, expiry);
}

void blk_abort_request(struct request *req)
{
	WRITE_ONCE(req->deadline, jiffies);
	kblockd_schedule_work(&req->q->timeout_work);
}
