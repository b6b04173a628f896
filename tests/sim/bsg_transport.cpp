// The scripted transport driver behind bsg transport queues in tests.
#include "sim/bsg_transport.h"

#include <zelvo/blk_mq.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

static struct bsg_transport *to_transport(struct bsg_job *job)
{
	return container_of(job->dev, struct bsg_transport, dev);
}

// Calls fn(buffer, len, offset) over a payload's entries.
template <typename Fn> static void payload_walk(struct bsg_buffer *buf, Fn fn)
{
	unsigned int at = 0;
	struct scatterlist *sg = buf->sg_list;

	for (int i = 0; i < buf->sg_cnt && sg; i++, sg = sg_next(sg)) {
		fn((unsigned char *)sg_virt(sg), sg->length, at);
		at += sg->length;
	}
}

// Takes one scripted answer per job. A refusal goes back as the return value without bsg_job_done
// being called; otherwise the job is completed here, before the return.
static int bsg_transport_job(struct bsg_job *job)
{
	struct bsg_transport *t = to_transport(job);
	struct request *rq = blk_mq_rq_from_pdu(job);
	struct bsg_transport_answer none = {};
	struct bsg_transport_answer *a = &none;

	// Once the script runs out, -1 leaves the reply untouched and counts the whole inbound payload
	// as received, with result 0.
	none.reply_len = -1;
	none.rcv_len = -1;
	if (t->script_pos < t->script_len)
		a = &t->script[t->script_pos++];
	// Recording comes before the refusal check, so refused jobs are counted and kept too.
	t->jobs++;
	t->last_timeout = job->timeout;
	t->last_request_len = job->request_len;
	memcpy(t->last_request, job->request, min_t(unsigned int, (unsigned int)job->request_len, sizeof(t->last_request)));
	t->last_request_payload_len = job->request_payload.payload_len;
	t->last_request_sg_cnt = job->request_payload.sg_cnt;
	t->last_reply_payload_len = job->reply_payload.payload_len;
	if (a->refuse)
		return a->refuse;

	// A read fills the request's payload; a write's first bytes are kept. A
	// bidirectional command receives into its reply payload.
	struct bsg_buffer *in = job->bidi_rq ? &job->reply_payload : nullptr;
	if (!in && !op_is_write(req_op(rq)))
		in = &job->request_payload;
	if (op_is_write(req_op(rq)))
		payload_walk(&job->request_payload, [&](unsigned char *p, unsigned int len, unsigned int at) {
			// The index at + i is the position in the whole payload: after a first entry of 16
			// bytes, the second continues at last_write[16].
			for (unsigned int i = 0; i < len && at + i < sizeof(t->last_write); i++)
				t->last_write[at + i] = p[i];
		});
	if (in)
		payload_walk(in, [&](unsigned char *p, unsigned int len, unsigned int at) {
			for (unsigned int i = 0; i < len; i++)
				p[i] = bsg_transport_pattern(at + i);
		});
	if (a->reply_len >= 0) {
		memcpy(job->reply, a->reply, min_t(unsigned int, (unsigned int)a->reply_len, BSG_REPLY_SIZE));
		job->reply_len = a->reply_len;
	}
	// A scripted 0 is a real count; only a negative value takes the default. A 4096-byte read with
	// rcv_len 512 has all its bytes filled but reports 512.
	unsigned int rcv = a->rcv_len >= 0 ? (unsigned int)a->rcv_len : (in ? in->payload_len : 0);
	bsg_job_done(job, a->result, rcv);
	return 0;
}

// The device is embedded in the caller's structure, so there is nothing to free; the driver core
// warns about a device without a release function.
static void bsg_transport_release(struct device *dev) { (void)dev; }

int bsg_transport_setup(struct bsg_transport *t, const char *name)
{
	device_initialize(&t->dev);
	t->dev.release = bsg_transport_release;
	int ret = dev_set_name(&t->dev, "%s-host", name);
	if (ret)
		return ret;
	t->q = bsg_setup_queue(&t->dev, name, bsg_transport_job, nullptr, 0);
	if (IS_ERR(t->q)) {
		ret = (int)PTR_ERR(t->q);
		// Leaves no error pointer behind in the transport; put_device then drops the reference
		// that device_initialize took.
		t->q = nullptr;
		put_device(&t->dev);
		return ret;
	}
	return 0;
}

void bsg_transport_teardown(struct bsg_transport *t)
{
	// The queue goes first, because its jobs reach the transport through this device.
	bsg_remove_queue(t->q);
	t->q = nullptr;
	put_device(&t->dev);
}
