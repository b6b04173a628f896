/*
 * Request socks: the accept queue a listener embeds, and the end of a Fast
 * Open request. Requests reset by the peer stay counted for a while, so that
 * a flood of spoofed Fast Open SYNs followed by resets cannot keep the queue
 * below its limit.
 */
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <net/tcp.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/module.h>

void reqsk_queue_alloc(struct request_sock_queue *queue)
{
	spin_lock_init(&queue->fastopenq.lock);
	queue->fastopenq.rskq_rst_head = nullptr;
	queue->fastopenq.rskq_rst_tail = nullptr;
	queue->fastopenq.qlen = 0;
	queue->rskq_accept_head = nullptr;
}

void __reqsk_free(struct request_sock *req)
{
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	if (req->rsk_listener)
		sock_put(req->rsk_listener);
	kfree(req->saved_syn);
	kmem_cache_free(req->rsk_ops->slab, req);
}
EXPORT_SYMBOL(__reqsk_free);

void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
	struct sock *lsk = req->rsk_listener;
	struct fastopen_queue *fastopenq = &inet_csk(lsk)->icsk_accept_queue.fastopenq;

	spin_lock_bh(&fastopenq->lock);
	fastopenq->qlen--;
	tcp_sk(sk)->fastopen_rsk = nullptr;
	req->fastopen_counted = false;

	// Not accepted yet: the accept path disposes of the request.
	if (req->sk)
		goto out;

	if (!reset || lsk->skc_state != SK_ST_LISTEN) {
		spin_unlock_bh(&fastopenq->lock);
		reqsk_put(req);
		return;
	}

	// Kept on the reset list, still counting against max_qlen, until the protocol purges it.
	req->rsk_expires = jiffies + FASTOPEN_RST_KEEP_JIFFIES;
	req->dl_next = nullptr;
	if (fastopenq->rskq_rst_head == nullptr)
		fastopenq->rskq_rst_head = req;
	else
		fastopenq->rskq_rst_tail->dl_next = req;
	fastopenq->rskq_rst_tail = req;
	fastopenq->qlen++;
out:
	spin_unlock_bh(&fastopenq->lock);
}
EXPORT_SYMBOL(reqsk_fastopen_remove);
