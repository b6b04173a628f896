// The QoS hook chain: each call walks the queue's policies in chain order.
#include <zelvo/blk-rq-qos.h>
#include <zelvo/mutex.h>

// Dispatches queue events to a linked chain of policies and tears that chain down at exit. A
// policy whose ops table leaves a slot null is skipped for that event. The macro advances the
// caller's own rqos, so the rqos in the arguments is the policy being called, not the head.
#define RQ_QOS_WALK(rqos, slot, ...)                        \
	do {                                                \
		for (; rqos; rqos = rqos->next)             \
			if (rqos->ops->slot)                \
				rqos->ops->slot(__VA_ARGS__); \
	} while (0)

void __rq_qos_throttle(struct rq_qos *rqos, struct bio *bio) { RQ_QOS_WALK(rqos, throttle, rqos, bio); }
void __rq_qos_track(struct rq_qos *rqos, struct request *rq, struct bio *bio)
{
	RQ_QOS_WALK(rqos, track, rqos, rq, bio);
}
void __rq_qos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio)
{
	RQ_QOS_WALK(rqos, merge, rqos, rq, bio);
}
void __rq_qos_issue(struct rq_qos *rqos, struct request *rq) { RQ_QOS_WALK(rqos, issue, rqos, rq); }
void __rq_qos_requeue(struct rq_qos *rqos, struct request *rq) { RQ_QOS_WALK(rqos, requeue, rqos, rq); }
void __rq_qos_done(struct rq_qos *rqos, struct request *rq) { RQ_QOS_WALK(rqos, done, rqos, rq); }
void __rq_qos_done_bio(struct rq_qos *rqos, struct bio *bio) { RQ_QOS_WALK(rqos, done_bio, rqos, bio); }
void __rq_qos_cleanup(struct rq_qos *rqos, struct bio *bio) { RQ_QOS_WALK(rqos, cleanup, rqos, bio); }
void __rq_qos_queue_depth_changed(struct rq_qos *rqos) { RQ_QOS_WALK(rqos, queue_depth_changed, rqos); }

void rq_qos_exit(struct request_queue *q)
{
	mutex_lock(&q->rq_qos_mutex);
	// The mutex is held across the exit hooks, so a hook that takes rq_qos_mutex itself would
	// deadlock.
	while (q->rq_qos) {
		struct rq_qos *rqos = q->rq_qos;

		// The policy is unlinked before its exit hook runs, so nothing here reads rqos once the
		// hook has had it.
		q->rq_qos = rqos->next;
		rqos->ops->exit(rqos);
	}
	mutex_unlock(&q->rq_qos_mutex);
}
