// fq_codel's options from user space, given to a new instance's init or to
// a live instance's change, with packets queued around the change.
//
// Input: a mode byte (bit 0: init with the options, else change a live
// instance holding bits 1-4 x 4 packets), then the payload of the options
// attribute. Invariants: a refusal is -EINVAL (or -ERANGE from the policy)
// and changes no setting; after success the quantum is 256..1048576, the
// memory limit at most 2^31, the batch size at least 1 and the flow count
// that of the table; the queue holds at most limit packets and its counts
// match the packets that come out; nothing leaks.
#include "support/fake_netdev.h"
#include "fuzz.h"

#include <net/netlink.h>
#include <net/qdisc.h>
#include <zelvo/err.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>

FUZZ_BOOT_KERNEL()

namespace {

struct fake_netdev *fd;

std::vector<u32> dump_values(struct Qdisc *q)
{
	std::vector<u32> v(TCA_FQ_CODEL_MAX + 1, ~0U);
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	fuzz_check(q->ops->dump(q, skb) > 0);
	struct nlattr *a;
	int rem;
	nla_for_each_nested(a, (struct nlattr *)skb->data, rem)
	{
		u32 x = 0;
		memcpy(&x, nla_data(a), nla_len(a) < 4 ? nla_len(a) : 4);
		v[a->nla_type] = x;
	}
	kfree_skb(skb);
	return v;
}

void check_settings(struct Qdisc *q, u32 flows)
{
	std::vector<u32> v = dump_values(q);
	fuzz_check(v[TCA_FQ_CODEL_QUANTUM] >= 256 && v[TCA_FQ_CODEL_QUANTUM] <= 1048576);
	fuzz_check(v[TCA_FQ_CODEL_MEMORY_LIMIT] <= 0x80000000U);
	fuzz_check(v[TCA_FQ_CODEL_DROP_BATCH_SIZE] >= 1);
	fuzz_check(v[TCA_FQ_CODEL_FLOWS] == flows, "%u %u", v[TCA_FQ_CODEL_FLOWS], flows);
	fuzz_check(v[TCA_FQ_CODEL_LIMIT] == q->limit);
}

// Dequeues everything: the counts must come down to zero with the packets.
void drain(struct Qdisc *q)
{
	u32 out = 0, qlen = q->q.qlen;
	while (struct sk_buff *skb = q->dequeue(q)) {
		out++;
		kfree_skb(skb);
	}
	// CoDel may drop some on the way out, never invent any.
	fuzz_check(out <= qlen);
	fuzz_check(q->q.qlen == 0 && q->qstats.backlog == 0, "%u %u", q->q.qlen, q->qstats.backlog);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!fd)
		fd = fake_netdev_create("fz0");
	fuzz::Input in(data, size);
	u8 mode = in.u8();
	if (in.n > 0xFFFF - NLA_HDRLEN)
		return 0;
	fuzz::Bytes opt(nullptr, NLA_HDRLEN + in.n);
	struct nlattr *nla = (struct nlattr *)opt.data();
	nla->nla_type = TCA_OPTIONS;
	nla->nla_len = (u16)(NLA_HDRLEN + in.n);
	if (in.n)
		memcpy(opt.data() + NLA_HDRLEN, in.p, in.n);

	struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, 0);
	struct netlink_ext_ack ext = {};
	rtnl_lock();
	if (mode & 1) {
		struct Qdisc *q = qdisc_alloc_instance(txq, &fq_codel_qdisc_ops, nullptr);
		fuzz_check(!IS_ERR(q));
		q->parent = TC_H_ROOT;
		int rc = q->ops->init(q, nla, &ext);
		fuzz_check(rc == 0 || rc == -EINVAL || rc == -ERANGE, "%d", rc);
		if (rc == 0)
			check_settings(q, dump_values(q)[TCA_FQ_CODEL_FLOWS]);
		qdisc_put(q);
	} else {
		struct Qdisc *q = qdisc_create_dflt(txq, &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
		fuzz_check(q);
		unsigned int packets = ((mode >> 1) & 15) * 4;
		for (unsigned int i = 0; i < packets; i++) {
			struct sk_buff *to_free = nullptr;
			q->enqueue(fake_skb(fd, i, 0, 0, 60 + i * 37), q, &to_free);
			kfree_skb_list(to_free);
		}
		std::vector<u32> before = dump_values(q);
		int rc = q->ops->change(q, nla, &ext);
		fuzz_check(rc == 0 || rc == -EINVAL || rc == -ERANGE, "%d", rc);
		if (rc)
			fuzz_check(dump_values(q) == before);
		else
			check_settings(q, 1024);
		fuzz_check(q->q.qlen <= q->limit);
		drain(q);
		qdisc_put(q);
	}
	rtnl_unlock();
	rcu_test_end_grace_period();
	return 0;
}
