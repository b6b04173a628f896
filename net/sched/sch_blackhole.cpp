// "blackhole": every packet is dropped, and the caller is told it went.
#include <net/qdisc.h>
#include <zelvo/init.h>

// Puts each arriving packet on the to_free list and counts a drop, yet returns a success code, so
// dequeue has nothing to give.
static int blackhole_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	qdisc_drop_list_add(skb, to_free);
	qdisc_qstats_drop(sch);
	return QDISC_XMIT_SUCCESS | QDISC_XMIT_BYPASS;
}

static struct sk_buff *blackhole_dequeue(struct Qdisc *sch)
{
	(void)sch;
	return nullptr;
}

// Nothing is queued, so dequeue can double as peek.
struct Qdisc_ops blackhole_qdisc_ops = {
	.id = "blackhole",
	.enqueue = blackhole_enqueue,
	.dequeue = blackhole_dequeue,
	.peek = blackhole_dequeue,
};

static int blackhole_qdisc_init(void)
{
	return register_qdisc(&blackhole_qdisc_ops);
}
device_initcall(blackhole_qdisc_init);
