/*
 * A FIFO I/O scheduler for tests only (the system registers none): it
 * merges requests on insertion through the framework's hash and hands
 * them out in order. The log says what it was asked and where it is told
 * to fail. Callers include <deque> before any kernel header.
 */
#pragma once

#include <deque>

#include <zelvo/blk_mq.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>

struct fifo_iosched_data {
	std::deque<struct request *> queue;
};

struct fifo_iosched_log {
	int inits, exits, hctx_inits, hctx_exits, merged_away;
	/* The hardware-context index whose set-up fails (-1: none). */
	int fail_init_hctx = -1;
};
inline struct fifo_iosched_log fifo_log;

inline int fifo_init_sched(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	eq->elevator_data = new fifo_iosched_data;
	q->elevator = eq;
	fifo_log.inits++;
	return 0;
}

inline void fifo_exit_sched(struct elevator_queue *eq)
{
	delete (fifo_iosched_data *)eq->elevator_data;
	fifo_log.exits++;
}

inline int fifo_init_hctx(struct blk_mq_hw_ctx *hctx, unsigned int index)
{
	if ((int)index == fifo_log.fail_init_hctx)
		return -EIO;
	hctx->sched_data = hctx;
	fifo_log.hctx_inits++;
	return 0;
}

inline void fifo_exit_hctx(struct blk_mq_hw_ctx *, unsigned int) { fifo_log.hctx_exits++; }

inline fifo_iosched_data *fifo_data_of(struct request_queue *q)
{
	return (fifo_iosched_data *)q->elevator->elevator_data;
}

inline void fifo_insert(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int)
{
	struct request_queue *q = hctx->queue;
	LIST_HEAD(free);

	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, link);
		list_del_init(&rq->link);
		if (blk_mq_sched_try_insert_merge(q, rq, &free))
			continue;
		if (rq_may_merge(rq))
			elv_rqhash_add(q, rq);
		fifo_data_of(q)->queue.push_back(rq);
	}
	// Their data went to the requests they merged into.
	while (!list_empty(&free)) {
		struct request *rq = list_first_entry(&free, struct request, link);
		list_del_init(&rq->link);
		fifo_log.merged_away++;
		blk_mq_free_request(rq);
	}
}

inline struct request *fifo_dispatch(struct blk_mq_hw_ctx *hctx)
{
	fifo_iosched_data *fd = fifo_data_of(hctx->queue);
	if (fd->queue.empty())
		return nullptr;
	struct request *rq = fd->queue.front();
	fd->queue.pop_front();
	elv_rqhash_del(hctx->queue, rq);
	return rq;
}

inline bool fifo_has_work(struct blk_mq_hw_ctx *hctx) { return !fifo_data_of(hctx->queue)->queue.empty(); }

inline void fifo_finish(struct request *) {}

inline struct elevator_type fifo_type(const char *name, const char *alias = nullptr)
{
	struct elevator_type e = {};
	e.ops.init_sched = fifo_init_sched;
	e.ops.exit_sched = fifo_exit_sched;
	e.ops.init_hctx = fifo_init_hctx;
	e.ops.exit_hctx = fifo_exit_hctx;
	e.ops.insert_requests = fifo_insert;
	e.ops.dispatch_request = fifo_dispatch;
	e.ops.has_work = fifo_has_work;
	e.ops.finish_request = fifo_finish;
	e.elevator_name = name;
	e.elevator_alias = alias;
	return e;
}
