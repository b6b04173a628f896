/*
 * Packet classification as the packet path sees it: the verdicts of
 * classifiers and attached programs, and the hooks' records. Blocks,
 * chains and filters are in tc_filter.h.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>
#include <net/tc_filter.h>
#include <net/flow_offload.h>
#include <zelvo/bpf_mprog.h>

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

/*
 * The classifier's part of the control block: the packet programs' record
 * first (its class word is what an attached program chose, for the
 * traffic-control index), then the classifier's own fields past it.
 */
struct tc_skb_cb {
	struct bpf_skb_cb bpf;
	u16 mru;
	u8 post_ct : 1;
};
static_assert(sizeof(struct tc_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

/*
 * Points the filters of block that named class classid at cl (0: at none),
 * through their kind's bind_class.
 */
void tcf_block_bind_class(struct tcf_block *block, u32 classid, unsigned long cl, struct Qdisc *q,
			  unsigned long base);

/* ---- Offload: what classifier kinds call to mirror filters into hardware ---- */

/* Setup types of the driver's offload operation: binding a block, a standalone action. */
#define TC_SETUP_CLSFLOWER 3
#define TC_SETUP_CLSMATCHALL 4
#define TC_SETUP_BLOCK 6
#define TC_SETUP_FT 15
#define TC_SETUP_ACT 20

/* What every classifier's offload request starts with. */
struct flow_cls_common_offload {
	u32 chain_index;
	__be16 protocol;
	u32 prio;
	struct netlink_ext_ack *extack;
};

enum flow_cls_command {
	FLOW_CLS_REPLACE = 0,
	FLOW_CLS_DESTROY = 1,
	FLOW_CLS_STATS = 2,
};

/* A flower rule for a driver. */
struct flow_cls_offload {
	struct flow_cls_common_offload common;
	enum flow_cls_command command;
	unsigned long cookie;
	struct flow_rule *rule;
	struct flow_stats stats;
};

enum tc_matchall_command {
	TC_CLSMATCHALL_REPLACE = 0,
	TC_CLSMATCHALL_DESTROY = 1,
	TC_CLSMATCHALL_STATS = 2,
};

/* A matchall rule for a driver. */
struct tc_cls_matchall_offload {
	struct flow_cls_common_offload common;
	enum tc_matchall_command command;
	struct flow_rule *rule;
	struct flow_stats stats;
	unsigned long cookie;
};

static inline bool tc_skip_sw(u32 flags) { return flags & TCA_CLS_FLAGS_SKIP_SW; }
static inline bool tc_skip_hw(u32 flags) { return flags & TCA_CLS_FLAGS_SKIP_HW; }
static inline bool tc_in_hw(u32 flags) { return flags & TCA_CLS_FLAGS_IN_HW; }

/* Runs every callback of the block: how many succeeded, or the first error with err_stop. */
int tc_setup_cb_call(struct tcf_block *block, enum tc_setup_type type, void *type_data, bool err_stop,
		     bool rtnl_held);
int tc_setup_cb_add(struct tcf_block *block, struct tcf_proto *tp, enum tc_setup_type type, void *type_data,
		    bool err_stop, u32 *flags, unsigned int *in_hw_count, bool rtnl_held);
int tc_setup_cb_replace(struct tcf_block *block, struct tcf_proto *tp, enum tc_setup_type type, void *type_data,
			bool err_stop, u32 *old_flags, unsigned int *old_in_hw_count, u32 *new_flags,
			unsigned int *new_in_hw_count, bool rtnl_held);
int tc_setup_cb_destroy(struct tcf_block *block, struct tcf_proto *tp, enum tc_setup_type type, void *type_data,
			bool err_stop, u32 *flags, unsigned int *in_hw_count, bool rtnl_held);
/* Replays one element to one callback (binding or unbinding a driver). */
int tc_setup_cb_reoffload(struct tcf_block *block, struct tcf_proto *tp, bool add, flow_setup_cb_t *cb,
			  enum tc_setup_type type, void *type_data, void *cb_priv, u32 *flags,
			  unsigned int *in_hw_count);
/* Fills flow action entries from a filter element's actions; cleanup frees what was filled. */
int tc_setup_offload_action(struct flow_action *flow_action, const struct tcf_exts *exts,
			    struct netlink_ext_ack *extack);
void tc_cleanup_offload_action(struct flow_action *flow_action);
/* The same over an action array of up to 32 (null-terminated). */
int tc_setup_action(struct flow_action *flow_action, struct tc_action *actions[], struct netlink_ext_ack *extack);

/* ---- Qevents: a qdisc's internal event running a shared block ---- */

struct tcf_qevent {
	struct tcf_block *block;
	struct tcf_block_ext_info info;
	struct tcf_proto *filter_chain;
};

/* Qdisc results a qevent passes back through ret. */
#define TC_QEVENT_STOLEN 0x10000
#define TC_QEVENT_BYPASS 0x20000

int tcf_qevent_init(struct tcf_qevent *qe, struct Qdisc *sch, enum tcf_block_binder_type binder_type,
		    struct nlattr *block_index_attr, struct netlink_ext_ack *extack);
void tcf_qevent_destroy(struct tcf_qevent *qe, struct Qdisc *sch);
int tcf_qevent_validate_change(struct tcf_qevent *qe, struct nlattr *block_index_attr,
			       struct netlink_ext_ack *extack);
struct sk_buff *tcf_qevent_handle(struct tcf_qevent *qe, struct Qdisc *sch, struct sk_buff *skb,
				  struct sk_buff **to_free, int *ret);
int tcf_qevent_dump(struct sk_buff *skb, int attr_name, struct tcf_qevent *qe);
