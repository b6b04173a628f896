// bsg transport queues: one hardware queue whose requests are jobs handed
// to the transport driver with their payloads as scatter-gather arrays;
// the transport command function turns a user header into such a request.
#include <zelvo/bio.h>
#include <zelvo/blk-map.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/bsg-lib.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

static void __user *uptr64(u64 addr) { return (void __user *)(unsigned long)addr; }

static int bsg_transport_sg_io_fn(struct request_queue *q, struct bsg_io_header *hdr, bool open_for_write,
				  unsigned int timeout)
{
	struct bsg_job *job;
	struct request *rq;
	struct bio *bio = nullptr;
	void *reply;
	int ret;

	(void)open_for_write;
	if (hdr->protocol != BSG_PROTOCOL_SCSI || hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;

	rq = blk_mq_alloc_request(q, hdr->dout_xfer_len ? BIO_OP_DRV_OUT : BIO_OP_DRV_IN, 0);
	if (IS_ERR(rq))
		return (int)PTR_ERR(rq);
	rq->timeout = timeout;

	job = (struct bsg_job *)blk_mq_rq_to_pdu(rq);
	reply = job->reply;
	memset(job, 0, sizeof(*job));
	job->reply = reply;
	job->reply_len = BSG_REPLY_SIZE;
	job->dd_data = job + 1;

	job->request_len = (int)hdr->request_len;
	job->request = memdup_user(uptr64(hdr->request), hdr->request_len);
	if (IS_ERR(job->request)) {
		ret = (int)PTR_ERR(job->request);
		goto out_free_rq;
	}

	if (hdr->dout_xfer_len && hdr->din_xfer_len) {
		job->bidi_rq = blk_mq_alloc_request(q, BIO_OP_DRV_IN, 0);
		if (IS_ERR(job->bidi_rq)) {
			ret = (int)PTR_ERR(job->bidi_rq);
			job->bidi_rq = nullptr;
			goto out_free_job_request;
		}
		ret = blk_rq_map_user(q, job->bidi_rq, nullptr, uptr64(hdr->din_xferp), hdr->din_xfer_len,
				      GFP_KERNEL);
		if (ret)
			goto out_free_bidi_rq;
		job->bidi_bio = job->bidi_rq->bio;
	}

	ret = 0;
	if (hdr->dout_xfer_len)
		ret = blk_rq_map_user(q, rq, nullptr, uptr64(hdr->dout_xferp), hdr->dout_xfer_len, GFP_KERNEL);
	else if (hdr->din_xfer_len)
		ret = blk_rq_map_user(q, rq, nullptr, uptr64(hdr->din_xferp), hdr->din_xfer_len, GFP_KERNEL);
	if (ret)
		goto out_unmap_bidi_rq;

	// Completion consumes the request's bio list: keep its head for the unmapping.
	bio = rq->bio;
	blk_execute_rq(rq, !(hdr->flags & BSG_FLAG_Q_AT_TAIL));

	hdr->device_status = (u32)job->result & 0xff;
	hdr->transport_status = ((u32)job->result >> 16) & 0xff;
	hdr->driver_status = 0;
	hdr->info = (hdr->device_status || hdr->transport_status) ? 1 : 0;
	hdr->response_len = 0;
	if (job->result < 0) {
		// Only the result word goes back.
		job->reply_len = sizeof(u32);
		ret = job->result;
	}
	if (job->reply_len && hdr->response) {
		unsigned int len = min(hdr->max_response_len, (u32)job->reply_len);

		if (copy_to_user(uptr64(hdr->response), job->reply, len))
			ret = -EFAULT;
		else
			hdr->response_len = len;
	}
	hdr->dout_resid = 0;
	hdr->din_resid = 0;
	if (job->bidi_rq) {
		unsigned int rsp_len = job->reply_payload.payload_len;

		if (!WARN_ON(job->reply_payload_rcv_len > rsp_len))
			hdr->din_resid = (s32)(rsp_len - job->reply_payload_rcv_len);
	}

	blk_rq_unmap_user(bio);
out_unmap_bidi_rq:
	if (job->bidi_rq)
		blk_rq_unmap_user(job->bidi_bio);
out_free_bidi_rq:
	if (job->bidi_rq)
		blk_mq_free_request(job->bidi_rq);
out_free_job_request:
	kfree(job->request);
out_free_rq:
	blk_mq_free_request(rq);
	return ret;
}

// The last job reference ends the request.
static void bsg_teardown_job(struct kref *kref)
{
	struct bsg_job *job = container_of(kref, struct bsg_job, kref);
	struct request *rq = blk_mq_rq_from_pdu(job);

	put_device(job->dev);
	kfree(job->request_payload.sg_list);
	kfree(job->reply_payload.sg_list);
	blk_mq_end_request(rq, BLK_STATUS_OK);
}

void bsg_job_put(struct bsg_job *job) { kref_put(&job->kref, bsg_teardown_job); }

bool bsg_job_get(struct bsg_job *job) { return kref_get_unless_zero(&job->kref); }

void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len)
{
	job->result = result;
	job->reply_payload_rcv_len = reply_payload_rcv_len;
	blk_mq_complete_request(blk_mq_rq_from_pdu(job));
}

static void bsg_complete(struct request *rq) { bsg_job_put((struct bsg_job *)blk_mq_rq_to_pdu(rq)); }

// One entry per physical segment of the request, and its byte count.
static int bsg_map_buffer(struct bsg_buffer *buf, struct request *req)
{
	struct scatterlist *last = nullptr;

	BUG_ON(!req->nr_phys_segments);
	buf->sg_list = (struct scatterlist *)kmalloc_array(req->nr_phys_segments, sizeof(struct scatterlist),
							   GFP_KERNEL);
	if (!buf->sg_list)
		return -ENOMEM;
	sg_init_table(buf->sg_list, req->nr_phys_segments);
	buf->sg_cnt = __blk_rq_map_sg(req->q, req, buf->sg_list, &last);
	buf->payload_len = blk_rq_bytes(req);
	return 0;
}

static bool bsg_prepare_job(struct device *dev, struct request *req)
{
	struct bsg_job *job = (struct bsg_job *)blk_mq_rq_to_pdu(req);

	job->timeout = req->timeout;
	if (req->bio && bsg_map_buffer(&job->request_payload, req))
		goto fail;
	if (job->bidi_rq && bsg_map_buffer(&job->reply_payload, job->bidi_rq)) {
		kfree(job->request_payload.sg_list);
		job->request_payload.sg_list = nullptr;
		goto fail;
	}
	job->dev = dev;
	get_device(job->dev);
	kref_init(&job->kref);
	return true;

fail:
	job->result = -ENOMEM;
	return false;
}

static blk_status_t bsg_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request_queue *q = hctx->queue;
	struct device *dev = (struct device *)q->queuedata;
	struct request *req = bd->rq;
	struct bsg_set *bset = container_of(q->tag_set, struct bsg_set, tag_set);
	struct bsg_job *job = (struct bsg_job *)blk_mq_rq_to_pdu(req);
	blk_status_t sts = BLK_STATUS_IOERR;

	blk_mq_start_request(req);
	if (!get_device(dev))
		return BLK_STATUS_IOERR;
	if (!bsg_prepare_job(dev, req))
		goto out;
	if (bset->job_fn(job)) {
		// A refused job never completes: what it holds goes here.
		put_device(job->dev);
		kfree(job->request_payload.sg_list);
		kfree(job->reply_payload.sg_list);
		job->request_payload.sg_list = job->reply_payload.sg_list = nullptr;
		goto out;
	}
	sts = BLK_STATUS_OK;
out:
	put_device(dev);
	return sts;
}

static int bsg_init_rq(struct blk_mq_tag_set *set, struct request *req, unsigned int hctx_idx, unsigned int node)
{
	struct bsg_job *job = (struct bsg_job *)blk_mq_rq_to_pdu(req);

	(void)set;
	(void)hctx_idx;
	(void)node;
	job->reply = kzalloc(BSG_REPLY_SIZE, GFP_KERNEL);
	return job->reply ? 0 : -ENOMEM;
}

static void bsg_exit_rq(struct blk_mq_tag_set *set, struct request *req, unsigned int hctx_idx)
{
	struct bsg_job *job = (struct bsg_job *)blk_mq_rq_to_pdu(req);

	(void)set;
	(void)hctx_idx;
	kfree(job->reply);
}

static int bsg_timeout(struct request *rq)
{
	struct bsg_set *bset = container_of(rq->q->tag_set, struct bsg_set, tag_set);

	// Without a driver hook the driver has handled the request.
	return bset->timeout_fn ? bset->timeout_fn(rq) : 0;
}

static const struct blk_mq_ops bsg_mq_ops = {
	.queue_rq = bsg_queue_rq,
	.timeout = bsg_timeout,
	.complete = bsg_complete,
	.init_request = bsg_init_rq,
	.exit_request = bsg_exit_rq,
};

struct request_queue *bsg_setup_queue(struct device *dev, const char *name, bsg_job_fn *job_fn,
				      bsg_timeout_fn *timeout_fn, int dd_job_size)
{
	struct bsg_set *bset;
	struct blk_mq_tag_set *set;
	struct request_queue *q;
	int ret;

	bset = (struct bsg_set *)kzalloc(sizeof(*bset), GFP_KERNEL);
	if (!bset)
		return (struct request_queue *)ERR_PTR(-ENOMEM);
	bset->job_fn = job_fn;
	bset->timeout_fn = timeout_fn;

	set = &bset->tag_set;
	set->ops = &bsg_mq_ops;
	set->nr_hw_queues = 1;
	set->queue_depth = 128;
	set->numa_node = NUMA_NO_NODE;
	set->cmd_size = sizeof(struct bsg_job) + (unsigned int)dd_job_size;
	set->flags = TAG_SET_NO_SCHED | TAG_SET_BLOCKING;
	if (blk_mq_alloc_tag_set(set)) {
		ret = -ENOMEM;
		goto out_tag_set;
	}
	q = blk_mq_alloc_queue(set, dev);
	if (IS_ERR(q)) {
		ret = (int)PTR_ERR(q);
		goto out_queue;
	}
	blk_queue_rq_timeout(q, BSG_DEFAULT_TIMEOUT);

	bset->bd = bsg_register_queue(q, dev, name, bsg_transport_sg_io_fn);
	if (IS_ERR(bset->bd)) {
		ret = (int)PTR_ERR(bset->bd);
		goto out_cleanup_queue;
	}
	return q;

out_cleanup_queue:
	blk_mq_destroy_queue(q);
	blk_put_queue(q);
out_queue:
	blk_mq_free_tag_set(set);
out_tag_set:
	kfree(bset);
	return (struct request_queue *)ERR_PTR(ret);
}

void bsg_remove_queue(struct request_queue *q)
{
	if (!q)
		return;
	struct bsg_set *bset = container_of(q->tag_set, struct bsg_set, tag_set);

	bsg_unregister_queue(bset->bd);
	blk_mq_destroy_queue(q);
	blk_put_queue(q);
	blk_mq_free_tag_set(&bset->tag_set);
	kfree(bset);
}
