// Classification cost, linked into a test image (tests/qemu/net/sched): a
// kind of the image's own ("tbench": each filter matches one mark) fills
// chain 0 of a private block with 1, 8 and 64 filters, and 1000
// packets marked for the last one are classified each time; under -icount the time base gives instructions per packet
// (one tick is 2.5 instructions). The figures are printed, never checked.
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <net/net_namespace.h>
#include <net/qdisc.h>
#include <net/tc_filter.h>
#include <arch/reg.h>

static u32 tb_now(void) { return (u32)mfspr(SPRN_TBRL); }

static int tbench_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	if (skb->mark != (u32)(unsigned long)tp->root)
		return TC_ACT_UNSPEC;
	res->classid = skb->mark;
	return TC_ACT_OK;
}

static int tbench_init(struct tcf_proto *tp)
{
	tp->root = (void *)(unsigned long)(tp->prio >> 16);
	return 0;
}

static void tbench_destroy(struct tcf_proto *tp, bool rtnl_held, struct netlink_ext_ack *extack)
{
	(void)tp, (void)rtnl_held, (void)extack;
}

static struct tcf_proto_ops tbench_ops = {
	.kind = "tbench",
	.classify = tbench_classify,
	.init = tbench_init,
	.destroy = tbench_destroy,
};

static int tcf_image_run(void)
{
	struct net_device *lo = init_net.loopback;
	int fails = 0;

	if (register_tcf_proto_ops(&tbench_ops)) {
		pr_info("tcf bench: FAILED to register the kind\n");
		return 0;
	}
	rtnl_lock();
	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(lo, 0), &pfifo_fast_ops, TC_H_ROOT, nullptr);
	struct tcf_proto *head = nullptr;
	struct tcf_block *block = nullptr;
	if (!q || tcf_block_get(&block, &head, q, nullptr)) {
		pr_info("tcf bench: FAILED to make a block\n");
		rtnl_unlock();
		return 0;
	}
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb->protocol = cpu_to_be16(0x0800);
	u32 made = 0;
	static const u32 counts[] = {1, 8, 64};
	for (u32 n : counts) {
		for (; made < n; made++) {
			struct tcf_chain *chain = tcf_chain_get(block, 0, true);
			u32 prio = (made + 1) << 16;
			struct tcf_proto *tp = tcf_proto_create("tbench", cpu_to_be16(TC_PROTO_ALL), prio, chain, true, nullptr);
			if (IS_ERR(tp)) {
				tcf_chain_put(chain);
				fails++;
				break;
			}
			tp = tcf_chain_tp_insert_unique(chain, tp, cpu_to_be16(TC_PROTO_ALL), prio, true);
			if (IS_ERR(tp)) {
				fails++;
				break;
			}
			tcf_proto_put(tp, true, nullptr);
		}
		skb->mark = n;
		struct tcf_result res = {};
		rcu_read_lock();
		u32 start = tb_now();
		int code = 0;
		for (int i = 0; i < 1000; i++)
			code |= tcf_classify(skb, block, READ_ONCE(head), &res, false);
		u32 ticks = tb_now() - start;
		rcu_read_unlock();
		if (code != TC_ACT_OK || res.classid != n)
			fails++;
		pr_info("bench tcf_classify: %u filters, %u instructions per packet\n", n, ticks * 5 / 2 / 1000);
	}
	kfree_skb(skb);
	tcf_block_put(block);
	qdisc_put(q);
	rtnl_unlock();
	pr_info("tcf bench: %s\n", fails ? "FAILED" : "PASSED");
	return 0;
}
late_initcall(tcf_image_run);
