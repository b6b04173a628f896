// fq_codel: packets spread over flow queues by hash, the flows served by
// deficit round robin with new flows first, and CoDel run on each flow so
// a standing queue is dropped (or ECN-marked) down to the target delay.
#include <net/codel.h>
#include <net/flow_dissector.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/qdisc.h>
#include <zelvo/checksum.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Sorts arriving packets into flow queues by class, filter or hash, stamping each with its arrival
// time and memory size. Past the packet or memory limit, enqueue drops from the flow with the most
// bytes. Dequeue picks a flow by deficit round robin, and codel_dequeue then drops or marks at its
// head while packets wait too long. Per-flow backlogs, memory_usage, qlen and the qstats backlog
// must stay in step, and parents learn of drops through qdisc_tree_reduce_backlog. Init sets
// defaults, applies options and only then allocates the flow table.
#define FQ_CODEL_MAX_FLOWS 65536U
#define FQ_CODEL_MIN_QUANTUM 256U
#define FQ_CODEL_MAX_QUANTUM 1048576U
#define FQ_CODEL_MAX_MEMORY (1U << 31)
#define ECN_MASK 3

// A null head alone means an empty queue: taking the last packet leaves tail pointing at it, and
// flow_queue_add then ignores tail.
struct fq_codel_flow {
	struct sk_buff *head;
	struct sk_buff *tail;
	/* On new_flows or old_flows; empty while idle. */
	struct list_head flowchain;
	// Bytes the flow may still send before its turn ends. The last packet can push it below zero,
	// and that debt carries into the next round.
	int deficit;
	struct codel_vars cvars;
};

struct fq_codel_sched_data {
	struct tcf_proto *filter_list;
	struct tcf_block *block;
	struct fq_codel_flow *flows;
	// Queued bytes per flow, indexed like flows. Being a separate array, it lets fq_codel_drop
	// find the largest without touching the flows.
	u32 *backlogs;
	u32 flows_cnt;
	u32 quantum;
	u32 drop_batch_size;
	u32 memory_limit;
	struct codel_params cparams;
	// Its drop_count and drop_len hold drops the parents have not yet been told of;
	// fq_codel_dequeue and fq_codel_change report and clear them.
	struct codel_stats cstats;
	// Sum of mem_usage over the packets in the flow queues; a packet parked by fq_codel_peek is no
	// longer part of it.
	u32 memory_usage;
	u32 drop_overmemory;
	u32 drop_overlimit;
	u32 new_flow_count;
	struct list_head new_flows;
	struct list_head old_flows;
};

/* What a packet carries in the qdisc's control block while queued. */
struct fq_codel_skb_cb {
	codel_time_t enqueue_time;
	// The truesize seen at enqueue, kept so that exactly the same amount is subtracted later, even
	// if truesize has changed meanwhile.
	unsigned int mem_usage;
};
static_assert(sizeof(struct fq_codel_skb_cb) <= sizeof(((struct qdisc_skb_cb *)nullptr)->data));

static struct fq_codel_skb_cb *fq_codel_cb(const struct sk_buff *skb)
{
	return (struct fq_codel_skb_cb *)qdisc_skb_cb(skb)->data;
}

static unsigned int psched_mtu(const struct net_device *dev) { return dev->mtu + dev->link_header_len; }

/* Classification. */

static unsigned int fq_codel_hash(const struct fq_codel_sched_data *q, struct sk_buff *skb)
{
	if (!skb->l4_hash && !skb->sw_hash)
		__skb_get_hash(skb);
	// Scales the 32-bit hash to 0..flows_cnt-1 without a division: hash 0x80000000 with 1024 flows
	// gives 512.
	return (unsigned int)(((u64)skb->hash * q->flows_cnt) >> 32);
}

// The flow 1..flows_cnt, or 0 with *qerr saying whether it counts as a drop.
static unsigned int fq_codel_classify(struct sk_buff *skb, struct Qdisc *sch, int *qerr)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);

	// A priority that names a class of this qdisc picks the flow directly and skips the filters:
	// under handle 8001:, priority 8001:5 gives flow 5.
	if (TC_H_MAJ(skb->priority) == sch->handle && TC_H_MIN(skb->priority) > 0 &&
	    TC_H_MIN(skb->priority) <= q->flows_cnt)
		return TC_H_MIN(skb->priority);

	struct tcf_proto *filter = READ_ONCE(q->filter_list);
	if (!filter)
		return fq_codel_hash(q, skb) + 1;

	*qerr = QDISC_XMIT_SUCCESS | QDISC_XMIT_BYPASS;
	struct tcf_result res = {};
	int result = tcf_classify(skb, nullptr, filter, &res, false);
	// A negative result means that no filter matched; once filters exist, such a packet is
	// dropped, not hashed.
	if (result >= 0) {
		switch (result) {
		case TC_VERDICT_STOLEN:
		case TC_VERDICT_QUEUED:
		case TC_VERDICT_TRAP:
			*qerr = QDISC_XMIT_SUCCESS | QDISC_XMIT_STOLEN;
			return 0;
		case TC_VERDICT_SHOT:
			return 0;
		}
		// A classid with minor 0 also returns 0 here, so it ends as a drop just like one beyond
		// flows_cnt.
		if (TC_H_MIN(res.classid) <= q->flows_cnt)
			return TC_H_MIN(res.classid);
	}
	return 0;
}

/* ECN. */

// The network protocol and the offset of its header, past up to 8 in-band VLAN tags.
static bool fq_codel_ip_header(const struct sk_buff *skb, u16 *proto, unsigned int *offset)
{
	int off = skb_network_offset(skb);
	u16 p = ntohs(skb->protocol);

	if (off < 0)
		return false;
	// Each tag takes 4 bytes: 2 of tag control, then 2 naming the next protocol. Two stacked tags
	// move off by 8.
	for (int depth = 0; p == 0x8100 || p == 0x88A8; depth++) {
		if (depth == 8 || (unsigned int)off + 4 > skb_headlen(skb))
			return false;
		p = (u16)(skb->data[off + 2] << 8 | skb->data[off + 3]);
		off += 4;
	}
	*proto = p;
	*offset = (unsigned int)off;
	return true;
}

// Marks Congestion Experienced; false for a packet that is not ECN-capable.
static bool fq_codel_set_ce(struct sk_buff *skb)
{
	u16 proto;
	unsigned int off;

	if (!fq_codel_ip_header(skb, &proto, &off))
		return false;
	u8 *h = skb->data + off;
	if (proto == 0x0800) {
		if (off + 20 > skb_headlen(skb))
			return false;
		u8 tos = h[1];
		if ((tos & ECN_MASK) == 0)
			return false;
		// Already marked: returning true without a write makes the caller count a mark instead of
		// dropping the packet.
		if ((tos & ECN_MASK) == ECN_MASK)
			return true;
		// The header checksum follows the changed 16-bit word (RFC 1624).
		u32 oldw = (u32)h[0] << 8 | tos, neww = oldw | ECN_MASK;
		u32 check = (u32)h[10] << 8 | h[11];
		// Ones' complement update: when word 0x4502 becomes 0x4503, checksum 0x1234 becomes
		// 0x1233. The second fold below is needed because the first can itself carry, as 0x1FFFF
		// folds to 0x10000.
		u32 sum = (~check & 0xFFFF) + (~oldw & 0xFFFF) + neww;
		sum = (sum & 0xFFFF) + (sum >> 16);
		sum = (sum & 0xFFFF) + (sum >> 16);
		check = ~sum & 0xFFFF;
		h[1] = (u8)(tos | ECN_MASK);
		h[10] = (u8)(check >> 8);
		h[11] = (u8)check;
		return true;
	}
	if (proto == 0x86DD) {
		if (off + 40 > skb_headlen(skb))
			return false;
		// The traffic class straddles the first two bytes, so its low two bits, the ECN field, are
		// bits 4 and 5 of h[1].
		if (((h[1] >> 4) & ECN_MASK) == 0)
			return false;
		u16 oldw, neww;
		memcpy(&oldw, h, 2);
		h[1] |= ECN_MASK << 4;
		memcpy(&neww, h, 2);
		// IPv6 has no header checksum, but a sum over the whole packet covers these bytes and must
		// follow the change. The offset matters because at an odd position the two bytes of a word
		// swap places in the sum.
		if (skb->ip_summed == CSUM_COMPLETE)
			skb->csum = csum_block_add(csum_block_sub(skb->csum, oldw, off), neww, off);
		return true;
	}
	return false;
}

// The DS field (IPv4 TOS, IPv6 traffic class), or -1 for other packets.
static int fq_codel_dsfield(const struct sk_buff *skb)
{
	u16 proto;
	unsigned int off;

	if (!fq_codel_ip_header(skb, &proto, &off))
		return -1;
	const u8 *h = skb->data + off;
	if (proto == 0x0800 && off + 20 <= skb_headlen(skb))
		return h[1];
	// The class is pieced together from two half bytes: 0x6B 0x80 gives 0xB8.
	if (proto == 0x86DD && off + 40 <= skb_headlen(skb))
		return ((h[0] & 0x0F) << 4) | (h[1] >> 4);
	return -1;
}

/* Flows. */

static struct sk_buff *flow_dequeue_head(struct fq_codel_flow *flow)
{
	struct sk_buff *skb = flow->head;

	if (skb) {
		flow->head = skb->next;
		skb->next = nullptr;
	}
	return skb;
}

static void flow_queue_add(struct fq_codel_flow *flow, struct sk_buff *skb)
{
	if (!flow->head)
		flow->head = skb;
	else
		flow->tail->next = skb;
	flow->tail = skb;
	skb->next = nullptr;
}

// Takes a flow's head packet out of every count.
static struct sk_buff *fq_codel_flow_dequeue(struct Qdisc *sch, struct fq_codel_sched_data *q,
					     struct fq_codel_flow *flow)
{
	struct sk_buff *skb = flow_dequeue_head(flow);

	if (skb) {
		q->backlogs[flow - q->flows] -= qdisc_pkt_len(skb);
		q->memory_usage -= fq_codel_cb(skb)->mem_usage;
		sch->q.qlen--;
		sch->qstats.backlog -= qdisc_pkt_len(skb);
	}
	return skb;
}

// Drops from the fattest flow, up to max_packets or half its backlog; its index.
static unsigned int fq_codel_drop(struct Qdisc *sch, unsigned int max_packets, struct sk_buff **to_free)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);
	unsigned int maxbacklog = 0, idx = 0;

	for (unsigned int i = 0; i < q->flows_cnt; i++) {
		if (q->backlogs[i] > maxbacklog) {
			maxbacklog = q->backlogs[i];
			idx = i;
		}
	}
	// The loop drops at least one packet if there is one. With 10000 bytes queued in 1500-byte
	// packets and a batch of 64 it stops after 4, when 6000 has passed the threshold of 5000.
	unsigned int threshold = maxbacklog >> 1, len = 0, mem = 0, count = 0;
	struct fq_codel_flow *flow = &q->flows[idx];
	do {
		struct sk_buff *skb = flow_dequeue_head(flow);
		if (!skb)
			break;
		len += qdisc_pkt_len(skb);
		mem += fq_codel_cb(skb)->mem_usage;
		qdisc_drop_list_add(skb, to_free);
	} while (++count < max_packets && len < threshold);

	// CoDel's own count grows too, so that its later drops on this flow come closer together.
	flow->cvars.count += count;
	q->backlogs[idx] -= len;
	q->memory_usage -= mem;
	sch->qstats.drops += count;
	sch->qstats.backlog -= len;
	sch->q.qlen -= count;
	return idx;
}

static int fq_codel_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);
	int ret = 0;
	unsigned int idx = fq_codel_classify(skb, sch, &ret);

	// A stolen packet goes on to_free as well, but is not counted as a drop, since its code lacks
	// the bypass flag.
	if (idx == 0) {
		if (ret & QDISC_XMIT_BYPASS)
			qdisc_qstats_drop(sch);
		qdisc_drop_list_add(skb, to_free);
		return ret;
	}
	idx--;

	fq_codel_cb(skb)->enqueue_time = codel_get_time();
	struct fq_codel_flow *flow = &q->flows[idx];
	flow_queue_add(flow, skb);
	q->backlogs[idx] += qdisc_pkt_len(skb);
	sch->qstats.backlog += qdisc_pkt_len(skb);
	// Only an idle flow joins new_flows. One whose queue ran empty while it is still listed keeps
	// its place and deficit, so it gains nothing by pausing briefly.
	if (list_empty(&flow->flowchain)) {
		list_add_tail(&flow->flowchain, &q->new_flows);
		q->new_flow_count++;
		flow->deficit = (int)q->quantum;
	}
	fq_codel_cb(skb)->mem_usage = skb->truesize;
	q->memory_usage += skb->truesize;
	bool memory_limited = q->memory_usage > q->memory_limit;
	if (++sch->q.qlen <= sch->limit && !memory_limited)
		return QDISC_XMIT_SUCCESS;

	// Both values include the new packet; subtracting the state after the drop turns them into the
	// dropped counts. The length is saved now, before the packet may be dropped.
	unsigned int prev_backlog = sch->qstats.backlog, prev_qlen = sch->q.qlen;
	unsigned int pkt_len = qdisc_pkt_len(skb);
	// The packet may be among the dropped: it is on to_free, not freed yet.
	unsigned int fattest = fq_codel_drop(sch, q->drop_batch_size, to_free);

	prev_qlen -= sch->q.qlen;
	prev_backlog -= sch->qstats.backlog;
	q->drop_overlimit += prev_qlen;
	if (memory_limited)
		q->drop_overmemory += prev_qlen;
	// Three packets dropped from the arriving packet's own flow are reported as two, with its
	// bytes left out as well, even if the packet itself survived.
	if (fattest == idx) {
		// The parents never counted the arriving packet.
		qdisc_tree_reduce_backlog(sch, (int)prev_qlen - 1, (int)(prev_backlog - pkt_len));
		return QDISC_XMIT_CN;
	}
	qdisc_tree_reduce_backlog(sch, (int)prev_qlen, (int)prev_backlog);
	return QDISC_XMIT_SUCCESS;
}

/* CoDel on one flow. */

static bool codel_should_drop(const struct sk_buff *skb, struct Qdisc *sch, struct codel_vars *vars,
			      const struct codel_params *params, struct codel_stats *stats, codel_time_t now)
{
	if (!skb) {
		vars->first_above_time = 0;
		return false;
	}
	// Refreshed for each packet examined, so at the end of codel_dequeue it is the delay of the
	// packet being returned.
	vars->ldelay = now - fq_codel_cb(skb)->enqueue_time;
	if (unlikely(qdisc_pkt_len(skb) > stats->maxpacket))
		stats->maxpacket = qdisc_pkt_len(skb);
	// The packet has already left the backlog here, and the figure is that of the whole qdisc, not
	// of this flow.
	if (codel_time_before(vars->ldelay, params->target) || sch->qstats.backlog <= params->mtu) {
		// Below target, or too little queued to matter.
		vars->first_above_time = 0;
		return false;
	}
	if (vars->first_above_time == 0) {
		// Persistently high only once it stays so for an interval.
		vars->first_above_time = now + params->interval;
		return false;
	}
	// With an interval of 100 ms, a delay that reached the target at time 0 and stayed there
	// allows drops only after 100 ms.
	return codel_time_after(now, vars->first_above_time);
}

static void fq_codel_drop_one(struct Qdisc *sch, struct fq_codel_sched_data *q, struct sk_buff *skb)
{
	q->cstats.drop_len += qdisc_pkt_len(skb);
	kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
	sch->qstats.drops++;
	q->cstats.drop_count++;
}

// Returns the flow's next packet after removing those CoDel rejects, or null when the flow runs
// empty. Outside the dropping state, one drop or mark enters it; inside it, further ones fall due
// at drop_next, with gaps that shrink as count grows.
static struct sk_buff *codel_dequeue(struct Qdisc *sch, struct fq_codel_sched_data *q, struct fq_codel_flow *flow)
{
	struct codel_vars *vars = &flow->cvars;
	const struct codel_params *params = &q->cparams;
	struct codel_stats *stats = &q->cstats;
	struct sk_buff *skb = fq_codel_flow_dequeue(sch, q, flow);

	if (!skb) {
		vars->dropping = false;
		return nullptr;
	}
	codel_time_t now = codel_get_time();
	bool drop = codel_should_drop(skb, sch, vars, params, stats, now);

	if (vars->dropping) {
		if (!drop) {
			vars->dropping = false;
		} else {
			// Several drops can be due at once after a pause in dequeuing. Moving drop_next on
			// from its old value, not from now, lets the loop catch up.
			while (vars->dropping && codel_time_after_eq(now, vars->drop_next)) {
				vars->count++;
				// Must come before codel_control_law, which uses the refreshed estimate of
				// 1/sqrt(count): with an interval of 100 ms, count 4 puts the next drop about 50
				// ms later.
				codel_newton_step(vars);
				if (params->ecn && fq_codel_set_ce(skb)) {
					stats->ecn_mark++;
					vars->drop_next = codel_control_law(vars->drop_next, params->interval,
									    vars->rec_inv_sqrt);
					// A marked packet is still delivered, so one mark takes the place of one drop
					// and the loop ends.
					goto end;
				}
				fq_codel_drop_one(sch, q, skb);
				skb = fq_codel_flow_dequeue(sch, q, flow);
				// skb may be null here; codel_should_drop then returns false, which ends the
				// dropping state and the loop.
				if (!codel_should_drop(skb, sch, vars, params, stats, now))
					vars->dropping = false;
				else
					vars->drop_next = codel_control_law(vars->drop_next, params->interval,
									    vars->rec_inv_sqrt);
			}
		}
	} else if (drop) {
		if (params->ecn && fq_codel_set_ce(skb)) {
			stats->ecn_mark++;
		} else {
			fq_codel_drop_one(sch, q, skb);
			skb = fq_codel_flow_dequeue(sch, q, flow);
			// Called for its effect on ldelay and first_above_time; the result is not needed, as
			// the dropping state begins either way.
			codel_should_drop(skb, sch, vars, params, stats, now);
		}
		vars->dropping = true;
		// The count gathered since the last dropping state began. With count 10 and lastcount 3, a
		// quick return starts at 7, making the first gap about interval / 2.6 instead of a full
		// interval.
		u32 delta = vars->count - vars->lastcount;
		// Re-entering soon after leaving: resume near the old drop rate.
		if (delta > 1 && codel_time_before(now - vars->drop_next, 16 * params->interval)) {
			vars->count = delta;
			codel_newton_step(vars);
		} else {
			vars->count = 1;
			vars->rec_inv_sqrt = 0xFFFF;
		}
		vars->lastcount = vars->count;
		vars->drop_next = codel_control_law(now, params->interval, vars->rec_inv_sqrt);
	}
end:
	// Independent of the dropping state: a packet that waited longer than ce_threshold is marked
	// even when CoDel would let it pass.
	if (skb && codel_time_after(vars->ldelay, params->ce_threshold)) {
		bool mark = true;
		// A zero mask lets every packet qualify. Otherwise the masked DS field must equal the
		// selector: mask 3 with selector 1 picks only packets whose ECN bits are 01.
		if (params->ce_threshold_mask) {
			int ds = fq_codel_dsfield(skb);
			mark = ds >= 0 && ((u8)ds & params->ce_threshold_mask) == params->ce_threshold_selector;
		}
		if (mark && fq_codel_set_ce(skb))
			stats->ce_mark++;
	}
	return skb;
}

static struct sk_buff *fq_codel_dequeue(struct Qdisc *sch)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);

	for (;;) {
		struct list_head *head = &q->new_flows;
		if (list_empty(head)) {
			head = &q->old_flows;
			if (list_empty(head))
				return nullptr;
		}
		struct fq_codel_flow *flow = list_first_entry(head, struct fq_codel_flow, flowchain);
		// A flow that has used its share gets a quantum and goes behind the old flows, even if it
		// was new. With quantum 1514, a deficit of -500 becomes 1014.
		if (flow->deficit <= 0) {
			flow->deficit += (int)q->quantum;
			list_move_tail(&flow->flowchain, &q->old_flows);
			continue;
		}
		struct sk_buff *skb = codel_dequeue(sch, q, flow);
		if (!skb) {
			// A new flow that emptied goes behind the old ones, so it cannot jump the queue again at once.
			if (head == &q->new_flows && !list_empty(&q->old_flows))
				list_move_tail(&flow->flowchain, &q->old_flows);
			else
				list_del_init(&flow->flowchain);
			continue;
		}
		qdisc_bstats_update(sch, skb);
		flow->deficit -= (int)qdisc_pkt_len(skb);
		// The parents still count the packets codel_dequeue dropped, while this qdisc's own totals
		// have already fallen. Clearing both values keeps a drop from being reported twice.
		if (q->cstats.drop_count) {
			qdisc_tree_reduce_backlog(sch, (int)q->cstats.drop_count, (int)q->cstats.drop_len);
			q->cstats.drop_count = 0;
			q->cstats.drop_len = 0;
		}
		return skb;
	}
}

// The next packet stays queued: it waits at the head of the requeue list, counted in.
static struct sk_buff *fq_codel_peek(struct Qdisc *sch)
{
	struct sk_buff *skb = skb_peek(&sch->gso_skb);

	if (!skb) {
		skb = fq_codel_dequeue(sch);
		if (skb) {
			// fq_codel_dequeue has lowered qlen and backlog, so both are raised again. The flow's
			// backlog and memory_usage are not, as the packet has left its flow. Another peek
			// finds this same packet.
			__skb_queue_head(&sch->gso_skb, skb);
			sch->qstats.backlog += qdisc_pkt_len(skb);
			sch->q.qlen++;
		}
	}
	return skb;
}

/* Configuration. */

// Attributes 1..11 in order: nine u32 values, then selector and mask.
static const struct nla_policy fq_codel_policy[TCA_FQ_CODEL_MAX + 1] = {
	{},	      {NLA_U32}, {NLA_U32}, {NLA_U32}, {NLA_U32}, {NLA_U32},
	{NLA_U32}, {NLA_U32}, {NLA_U32}, {NLA_U32}, {NLA_U8},  {NLA_U8},
};

static u32 attr_u32(const struct nlattr *nla)
{
	u32 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static u8 attr_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }

// A packet still counted in: the requeue list first, then the flows.
static struct sk_buff *fq_codel_take_any(struct Qdisc *sch)
{
	struct sk_buff *skb = __skb_dequeue(&sch->gso_skb);

	if (skb) {
		sch->qstats.backlog -= qdisc_pkt_len(skb);
		sch->q.qlen--;
		return skb;
	}
	return fq_codel_dequeue(sch);
}

static int fq_codel_change(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	// Everything is parsed and checked before the lock is taken, so a refused request leaves the
	// settings untouched; absent attributes keep their values. fq_codel_init also calls this
	// before the flow table exists, when nothing is queued and the trimming loop does not run.
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);
	struct nlattr *tb[TCA_FQ_CODEL_MAX + 1];

	int err = __nla_parse(tb, TCA_FQ_CODEL_MAX, (struct nlattr *)nla_data(opt), nla_len(opt), fq_codel_policy,
			      NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	// Refused before anything changes: the flow table's size is fixed once it exists.
	if (tb[TCA_FQ_CODEL_FLOWS]) {
		u32 flows = attr_u32(tb[TCA_FQ_CODEL_FLOWS]);
		if (q->flows || flows == 0 || flows > FQ_CODEL_MAX_FLOWS)
			return -EINVAL;
	}
	if (tb[TCA_FQ_CODEL_QUANTUM] && attr_u32(tb[TCA_FQ_CODEL_QUANTUM]) > FQ_CODEL_MAX_QUANTUM) {
		nl_set_err_msg_attr(extack, tb[TCA_FQ_CODEL_QUANTUM], &fq_codel_policy[TCA_FQ_CODEL_QUANTUM], "Invalid quantum");
		return -EINVAL;
	}

	sch_tree_lock(sch);
	if (tb[TCA_FQ_CODEL_FLOWS])
		q->flows_cnt = attr_u32(tb[TCA_FQ_CODEL_FLOWS]);
	if (tb[TCA_FQ_CODEL_TARGET])
		q->cparams.target = us_to_codel(attr_u32(tb[TCA_FQ_CODEL_TARGET]));
	if (tb[TCA_FQ_CODEL_CE_THRESHOLD])
		q->cparams.ce_threshold = us_to_codel(attr_u32(tb[TCA_FQ_CODEL_CE_THRESHOLD]));
	if (tb[TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR])
		q->cparams.ce_threshold_selector = attr_u8(tb[TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR]);
	if (tb[TCA_FQ_CODEL_CE_THRESHOLD_MASK])
		q->cparams.ce_threshold_mask = attr_u8(tb[TCA_FQ_CODEL_CE_THRESHOLD_MASK]);
	if (tb[TCA_FQ_CODEL_INTERVAL])
		q->cparams.interval = us_to_codel(attr_u32(tb[TCA_FQ_CODEL_INTERVAL]));
	if (tb[TCA_FQ_CODEL_LIMIT])
		sch->limit = attr_u32(tb[TCA_FQ_CODEL_LIMIT]);
	if (tb[TCA_FQ_CODEL_ECN])
		q->cparams.ecn = attr_u32(tb[TCA_FQ_CODEL_ECN]) != 0;
	if (tb[TCA_FQ_CODEL_QUANTUM]) {
		u32 quantum = attr_u32(tb[TCA_FQ_CODEL_QUANTUM]);
		// A quantum that is too small is raised to the minimum, while one that is too large was
		// refused above.
		q->quantum = quantum < FQ_CODEL_MIN_QUANTUM ? FQ_CODEL_MIN_QUANTUM : quantum;
	}
	if (tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]) {
		u32 batch = attr_u32(tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]);
		q->drop_batch_size = batch ? batch : 1;
	}
	if (tb[TCA_FQ_CODEL_MEMORY_LIMIT]) {
		u32 limit = attr_u32(tb[TCA_FQ_CODEL_MEMORY_LIMIT]);
		q->memory_limit = limit < FQ_CODEL_MAX_MEMORY ? limit : FQ_CODEL_MAX_MEMORY;
	}
	// Lowered limits take effect at once. fq_codel_dequeue may itself report and clear the
	// counters during this loop, including packets discarded in earlier rounds; the call after the
	// loop reports what remains, so each drop is passed on once.
	while (sch->q.qlen > sch->limit || q->memory_usage > q->memory_limit) {
		struct sk_buff *skb = fq_codel_take_any(sch);
		if (!skb)
			break;
		q->cstats.drop_len += qdisc_pkt_len(skb);
		rtnl_kfree_skbs(skb, skb);
		q->cstats.drop_count++;
	}
	qdisc_tree_reduce_backlog(sch, (int)q->cstats.drop_count, (int)q->cstats.drop_len);
	q->cstats.drop_count = 0;
	q->cstats.drop_len = 0;
	sch_tree_unlock(sch);
	return 0;
}

static void fq_codel_destroy(struct Qdisc *sch)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);

	tcf_block_put(q->block);
	q->block = nullptr;
	kvfree(q->backlogs);
	kvfree(q->flows);
	// fq_codel_reset tests q->flows, so clearing the pointer keeps it from walking freed memory.
	q->backlogs = nullptr;
	q->flows = nullptr;
}

static int fq_codel_init(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);
	struct net_device *dev = qdisc_dev(sch);
	int err;

	// Defaults come before the options so that opt can override them, and the arrays are allocated
	// last because opt may set flows_cnt.
	sch->limit = 10240;
	q->flows_cnt = 1024;
	q->memory_limit = 4U << 20;
	q->drop_batch_size = 64;
	q->quantum = psched_mtu(dev);
	INIT_LIST_HEAD(&q->new_flows);
	INIT_LIST_HEAD(&q->old_flows);
	q->cparams.target = us_to_codel(5000);
	q->cparams.interval = us_to_codel(100000);
	q->cparams.ce_threshold = CODEL_DISABLED_THRESHOLD;
	q->cparams.mtu = psched_mtu(dev);
	q->cparams.ecn = true;
	q->cparams.ce_threshold_selector = 0;
	q->cparams.ce_threshold_mask = 0;

	if (opt) {
		err = fq_codel_change(sch, opt, extack);
		if (err)
			goto fail;
	}
	err = tcf_block_get(&q->block, &q->filter_list, sch, extack);
	if (err)
		goto fail;
	if (!q->flows) {
		q->flows = (struct fq_codel_flow *)kvcalloc(q->flows_cnt, sizeof(struct fq_codel_flow), GFP_KERNEL);
		q->backlogs = (u32 *)kvcalloc(q->flows_cnt, sizeof(u32), GFP_KERNEL);
		// Both arrays or neither: kvfree accepts null, so one path cleans up whichever allocation
		// succeeded.
		if (!q->flows || !q->backlogs) {
			kvfree(q->flows);
			kvfree(q->backlogs);
			q->flows = nullptr;
			q->backlogs = nullptr;
			err = -ENOMEM;
			goto fail;
		}
		// Enqueue recognises an idle flow by list_empty, which a merely zeroed list head would
		// fail.
		for (u32 i = 0; i < q->flows_cnt; i++)
			INIT_LIST_HEAD(&q->flows[i].flowchain);
	}
	if (sch->limit >= 1)
		sch->flags |= QF_CAN_BYPASS;
	else
		sch->flags &= ~QF_CAN_BYPASS;
	return 0;
fail:
	// No flow table exists on this path; a count of 0 keeps fq_codel_walk and the class statistics
	// from indexing it.
	q->flows_cnt = 0;
	return err;
}

static void fq_codel_reset(struct Qdisc *sch)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);

	// The flows' own links still point into the old lists until the loop below resets them, so
	// neither list may be walked in between.
	INIT_LIST_HEAD(&q->new_flows);
	INIT_LIST_HEAD(&q->old_flows);
	if (!q->flows)
		return;
	for (u32 i = 0; i < q->flows_cnt; i++) {
		struct fq_codel_flow *flow = &q->flows[i];
		rtnl_kfree_skbs(flow->head, flow->tail);
		flow->head = nullptr;
		flow->tail = nullptr;
		INIT_LIST_HEAD(&flow->flowchain);
		memset(&flow->cvars, 0, sizeof(flow->cvars));
	}
	memset(q->backlogs, 0, q->flows_cnt * sizeof(u32));
	q->memory_usage = 0;
}

// Ends the nested options attribute, or takes it back when the message is full.
static int nest_end(struct sk_buff *skb, struct nlattr *nest, bool full)
{
	if (full) {
		// Cutting back to the start of the nest also removes the attributes already written, so no
		// partial option list stays in the message.
		skb_trim(skb, (unsigned int)((u8 *)nest - skb->data));
		return -1;
	}
	nest->nla_len = (u16)(skb_tail_pointer(skb) - (u8 *)nest);
	return (int)skb->len;
}

static int fq_codel_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);

	if (skb_tailroom(skb) < (int)nla_total_size(0))
		return -1;
	struct nlattr *opts = __nla_reserve(skb, TCA_OPTIONS, 0);
	const codel_params &p = q->cparams;
	bool full = nla_put_u32(skb, TCA_FQ_CODEL_TARGET, codel_to_us(p.target)) ||
		    nla_put_u32(skb, TCA_FQ_CODEL_LIMIT, sch->limit) ||
		    nla_put_u32(skb, TCA_FQ_CODEL_INTERVAL, codel_to_us(p.interval)) ||
		    nla_put_u32(skb, TCA_FQ_CODEL_ECN, p.ecn) || nla_put_u32(skb, TCA_FQ_CODEL_QUANTUM, q->quantum) ||
		    nla_put_u32(skb, TCA_FQ_CODEL_DROP_BATCH_SIZE, q->drop_batch_size) ||
		    nla_put_u32(skb, TCA_FQ_CODEL_MEMORY_LIMIT, q->memory_limit) ||
		    nla_put_u32(skb, TCA_FQ_CODEL_FLOWS, q->flows_cnt);
	if (!full && p.ce_threshold != CODEL_DISABLED_THRESHOLD)
		full = nla_put_u32(skb, TCA_FQ_CODEL_CE_THRESHOLD, codel_to_us(p.ce_threshold)) ||
		       nla_put(skb, TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR, 1, &p.ce_threshold_selector) ||
		       nla_put(skb, TCA_FQ_CODEL_CE_THRESHOLD_MASK, 1, &p.ce_threshold_mask);
	return nest_end(skb, opts, full);
}

void fq_codel_stats_read(struct Qdisc *sch, struct tc_fq_codel_stats *st)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);
	struct tc_fq_codel_qd_stats *s = &st->qdisc_stats;
	struct list_head *pos;

	memset(st, 0, sizeof(*st));
	st->type = TCA_FQ_CODEL_XSTATS_QDISC;
	s->maxpacket = q->cstats.maxpacket;
	s->drop_overlimit = q->drop_overlimit;
	s->ecn_mark = q->cstats.ecn_mark;
	s->new_flow_count = q->new_flow_count;
	s->ce_mark = q->cstats.ce_mark;
	s->memory_usage = q->memory_usage;
	s->drop_overmemory = q->drop_overmemory;
	// The lock covers the list walks, since enqueue and dequeue relink flows; the plain counters
	// above are read without it.
	sch_tree_lock(sch);
	list_for_each(pos, &q->new_flows)
		s->new_flows_len++;
	list_for_each(pos, &q->old_flows)
		s->old_flows_len++;
	sch_tree_unlock(sch);
}

bool fq_codel_class_stats_read(struct Qdisc *sch, unsigned long cl, struct gnet_stats_queue *qs,
			       struct tc_fq_codel_stats *st)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);
	// Classes are numbered from 1, so class 1 reads flows[0]. On a false return qs is zeroed but
	// st is left unwritten.
	u32 idx = (u32)cl - 1;

	memset(qs, 0, sizeof(*qs));
	if (cl == 0 || idx >= q->flows_cnt)
		return false;
	const struct fq_codel_flow *flow = &q->flows[idx];
	struct tc_fq_codel_cl_stats *s = &st->class_stats;

	memset(st, 0, sizeof(*st));
	st->type = TCA_FQ_CODEL_XSTATS_CLASS;
	s->deficit = flow->deficit;
	s->ldelay = codel_to_us(flow->cvars.ldelay);
	s->count = flow->cvars.count;
	s->lastcount = flow->cvars.lastcount;
	s->dropping = flow->cvars.dropping;
	if (flow->cvars.dropping) {
		// The signed difference survives clock wrap and is negative when a drop is overdue. The
		// magnitude is converted first and the sign put back afterwards.
		s32 delta = (s32)(flow->cvars.drop_next - codel_get_time());
		s->drop_next = delta < 0 ? -(s32)codel_to_us((u32)-delta) : (s32)codel_to_us((u32)delta);
	}
	sch_tree_lock(sch);
	for (const struct sk_buff *skb = flow->head; skb; skb = skb->next)
		qs->qlen++;
	sch_tree_unlock(sch);
	qs->backlog = q->backlogs[idx];
	return true;
}

static int fq_codel_dump_stats(struct Qdisc *sch, struct gnet_dump *d)
{
	struct tc_fq_codel_stats st;

	fq_codel_stats_read(sch, &st);
	return gnet_stats_copy_app(d, &st, sizeof(st));
}

static int fq_codel_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
	struct gnet_stats_queue qs;
	struct tc_fq_codel_stats st;

	if (!fq_codel_class_stats_read(sch, cl, &qs, &st))
		return gnet_stats_copy_queue(d, nullptr, &qs, qs.qlen);
	if (gnet_stats_copy_queue(d, nullptr, &qs, qs.qlen) < 0)
		return -1;
	return gnet_stats_copy_app(d, &st, sizeof(st));
}

/* Classes: the flows, 1..flows_cnt. */

static struct Qdisc *fq_codel_leaf(struct Qdisc *sch, unsigned long cl)
{
	(void)sch, (void)cl;
	return nullptr;
}

static unsigned long fq_codel_find(struct Qdisc *sch, u32 classid)
{
	(void)sch, (void)classid;
	return 0;
}

static unsigned long fq_codel_bind(struct Qdisc *sch, unsigned long parent, u32 classid)
{
	(void)sch, (void)parent, (void)classid;
	return 0;
}

static void fq_codel_unbind(struct Qdisc *sch, unsigned long cl) { (void)sch, (void)cl; }

static struct tcf_block *fq_codel_tcf_block(struct Qdisc *sch, unsigned long cl, struct netlink_ext_ack *extack)
{
	(void)extack;
	// Filters belong to the qdisc as a whole, class 0, and not to single flows.
	if (cl)
		return nullptr;
	return ((struct fq_codel_sched_data *)qdisc_priv(sch))->block;
}

static int fq_codel_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm)
{
	(void)sch, (void)skb;
	tcm->tcm_handle |= TC_H_MIN(cl);
	return 0;
}

static void fq_codel_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
	struct fq_codel_sched_data *q = (struct fq_codel_sched_data *)qdisc_priv(sch);

	if (arg->stop)
		return;
	for (u32 i = 0; i < q->flows_cnt; i++) {
		// Idle flows are not reported but still advance count, so skip refers to positions in the
		// flow table. On a stop, count is left at the flow whose callback failed.
		if (!list_empty(&q->flows[i].flowchain) && arg->count >= arg->skip &&
		    arg->fn(sch, i + 1, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

static const struct Qdisc_class_ops fq_codel_class_ops = {
	.leaf = fq_codel_leaf,
	.find = fq_codel_find,
	.walk = fq_codel_walk,
	.tcf_block = fq_codel_tcf_block,
	.bind_tcf = fq_codel_bind,
	.unbind_tcf = fq_codel_unbind,
	.dump = fq_codel_dump_class,
	.dump_stats = fq_codel_dump_class_stats,
};

struct Qdisc_ops fq_codel_qdisc_ops = {
	.cl_ops = &fq_codel_class_ops,
	.id = "fq_codel",
	.priv_size = sizeof(struct fq_codel_sched_data),
	.enqueue = fq_codel_enqueue,
	.dequeue = fq_codel_dequeue,
	.peek = fq_codel_peek,
	.init = fq_codel_init,
	.reset = fq_codel_reset,
	.destroy = fq_codel_destroy,
	.change = fq_codel_change,
	.dump = fq_codel_dump,
	.dump_stats = fq_codel_dump_stats,
};

static int fq_codel_module_init(void)
{
	return register_qdisc(&fq_codel_qdisc_ops);
}
device_initcall(fq_codel_module_init);
