/*
 * Packet classification (net/sched/cls_api.cpp): what a device's ingress
 * and egress hooks run. No classifier kind is built yet, so a chain
 * classifies nothing.
 */
#pragma once

#include <zelvo/types.h>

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

/* What a classifier chose. */
struct tcf_result {
	u32 classid;
	unsigned long class_ref;
};

/* Runs the filters from tp on: a verdict, TC_VERDICT_NEXT when none matched. */
int tcf_classify(struct sk_buff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
		 struct tcf_result *res, bool compat_mode);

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
 * Filter blocks (net/sched/filter.cpp). A qdisc's private block holds
 * chain 0, whose first filter is published into the qdisc's filter-list
 * slot. No classifier kind is built, so chain 0 stays empty.
 */
struct Qdisc;
struct netlink_ext_ack;

struct tcf_chain {
	struct tcf_block *block;
	u32 index;
	struct tcf_proto *filter_chain;
};

struct tcf_block {
	/* 0: private to one qdisc. */
	u32 index;
	unsigned int refcnt;
	struct Qdisc *q;
	struct tcf_chain chain0;
	/* Where the head of chain 0 is published. */
	struct tcf_proto **p_filter_chain;
};

/* 0 or a negative error; on success *p_block is a private block of q. */
int tcf_block_get(struct tcf_block **p_block, struct tcf_proto **p_filter_chain, struct Qdisc *q,
		  struct netlink_ext_ack *extack);
/* Releases the block (none is ignored). */
void tcf_block_put(struct tcf_block *block);

/*
 * Points the filters of block that named class classid at cl (0: at none),
 * through their kind's bind_class.
 */
void tcf_block_bind_class(struct tcf_block *block, u32 classid, unsigned long cl, struct Qdisc *q,
			  unsigned long base);
