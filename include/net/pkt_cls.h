/*
 * Packet classification as the packet path sees it: the verdicts of
 * classifiers and attached programs, and the hooks' records. Blocks,
 * chains and filters are in tc_filter.h.
 */
#pragma once

#include <zelvo/types.h>
#include <net/tc_filter.h>

struct sk_buff;
struct tcf_block;
struct tcf_proto;
struct bpf_prog;
struct mini_Qdisc;

/* Verdicts of classifiers and attached programs as the packet path reads them. */
enum tc_verdict : int {
	TC_VERDICT_NEXT = -1,
	TC_VERDICT_OK = 0,
	TC_VERDICT_RECLASSIFY = 1,
	TC_VERDICT_SHOT = 2,
	TC_VERDICT_PIPE = 3,
	TC_VERDICT_STOLEN = 4,
	TC_VERDICT_QUEUED = 5,
	TC_VERDICT_REPEAT = 6,
	TC_VERDICT_REDIRECT = 7,
	TC_VERDICT_TRAP = 8,
	TC_VERDICT_CONSUMED = 9,
};
static_assert(TC_VERDICT_NEXT == TC_ACT_UNSPEC && TC_VERDICT_SHOT == TC_ACT_SHOT && TC_VERDICT_TRAP == TC_ACT_TRAP);

/* The most programs a hook holds. */
#define TC_HOOK_PROGS_MAX 8
/*
 * A device's ingress or egress hook: its attached programs in order
 * (null-terminated) and the classifier record of its filters, if any.
 */
struct bpf_mprog_entry {
	struct bpf_prog *progs[TC_HOOK_PROGS_MAX + 1];
	struct mini_Qdisc *miniq;
};

/* The classifier's part of the control block, after the qdisc's length word. */
struct tc_skb_cb {
	u32 pkt_len;
	u16 mru;
	u8 post_ct : 1;
	/* The class an attached program chose, for the traffic-control index. */
	u16 tc_classid;
};

/*
 * Points the filters of block that named class classid at cl (0: at none),
 * through their kind's bind_class.
 */
void tcf_block_bind_class(struct tcf_block *block, u32 classid, unsigned long cl, struct Qdisc *q,
			  unsigned long base);
