// Test image: filters over routing netlink from user mode. The image
// registers two kinds of its own (test code, never in the shipped image):
// the classifier "tcmark", whose one element matches a packet's mark and
// runs its actions, counting the packets it matched and those its
// actions dropped, and the action kind "tverd", which answers its
// configured verdict. Then it runs the user program tcf, which puts
// fq_codel at lo's root, adds a tcmark filter with a dropping action,
// makes chain 7, sends marked and unmarked frames out of lo and reads the
// filter's counts back; last, a kind nobody provides is refused.
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <net/act_api.h>
#include <net/netlink.h>
#include <net/tc_filter.h>
#include <uapi/tc_qdisc.h>
#include "image_user_prog.h"
#include "../../../net/sched/tc_test_actions.h"

IMAGE_USER_PROG_EXTERN(tcf);

// Options of a tcmark element, nested in TCA_OPTIONS.
enum { TCMARK_UNSPEC, TCMARK_MARK, TCMARK_ACT, TCMARK_HITS, TCMARK_DROPS, TCMARK_MAX = TCMARK_DROPS };

struct tcmark_elem {
	u32 mark;
	u32 hits;
	u32 drops;
	struct tcf_exts exts;
	struct callback_head rcu;
};

static struct tcmark_elem *tcmark_of(const struct tcf_proto *tp) { return (struct tcmark_elem *)READ_ONCE(tp->root); }

static int tcmark_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	struct tcmark_elem *e = tcmark_of(tp);
	if (!e || skb->mark != e->mark)
		return TC_ACT_UNSPEC;
	e->hits++;
	int r = tcf_action_exec(skb, e->exts.actions, e->exts.nr_actions, res);
	if (r == TC_ACT_SHOT)
		e->drops++;
	return r;
}

static int tcmark_init(struct tcf_proto *tp)
{
	tp->root = nullptr;
	return 0;
}

static void tcmark_free(struct tcmark_elem *e)
{
	tcf_exts_destroy(&e->exts);
	kfree(e);
}

static void tcmark_destroy(struct tcf_proto *tp, bool, struct netlink_ext_ack *)
{
	struct tcmark_elem *e = tcmark_of(tp);
	if (e) {
		synchronize_rcu();
		tcmark_free(e);
	}
}

static void *tcmark_get(struct tcf_proto *tp, u32 handle) { return handle == 1 ? tcmark_of(tp) : nullptr; }

static const struct nla_policy tcmark_policy[TCMARK_MAX + 1] = {{}, {NLA_U32}, {NLA_NESTED}, {}, {}};

static int tcmark_change(struct net_namespace *net, struct sk_buff *, struct tcf_proto *tp, unsigned long, u32 handle,
			 struct nlattr **tca, void **arg, u32 flags, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[TCMARK_MAX + 1] = {};

	if (*arg || (handle && handle != 1))
		return -EINVAL; // one element, made once
	if (!tca[TCA_OPTIONS])
		return -EINVAL;
	int err = __nla_parse(tb, TCMARK_MAX, (struct nlattr *)nla_data(tca[TCA_OPTIONS]), nla_len(tca[TCA_OPTIONS]),
			      tcmark_policy, 0, extack);
	if (err)
		return err;
	auto *e = (struct tcmark_elem *)kzalloc(sizeof(struct tcmark_elem), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	err = tcf_exts_init(&e->exts, net, TCMARK_ACT, 0);
	if (!err)
		err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &e->exts, flags, extack);
	if (err) {
		tcmark_free(e);
		return err;
	}
	e->mark = tb[TCMARK_MARK] ? nla_get_u32(tb[TCMARK_MARK]) : 0;
	rcu_assign_pointer(tp->root, e);
	*arg = e;
	return 0;
}

static int tcmark_del(struct tcf_proto *tp, void *arg, bool *last, bool, struct netlink_ext_ack *)
{
	struct tcmark_elem *e = tcmark_of(tp);
	if (!e || e != arg)
		return -ENOENT;
	rcu_assign_pointer(tp->root, nullptr);
	synchronize_rcu();
	tcmark_free(e);
	*last = true;
	return 0;
}

static bool tcmark_delete_empty(struct tcf_proto *tp)
{
	if (tcmark_of(tp))
		return false;
	tp->deleting = true;
	return true;
}

static void tcmark_walk(struct tcf_proto *tp, struct tcf_walker *w, bool)
{
	struct tcmark_elem *e = tcmark_of(tp);
	if (!e)
		return;
	if (w->count >= w->skip && w->fn(tp, e, w) < 0) {
		w->stop = 1;
		return;
	}
	w->count++;
}

static int tcmark_dump(struct net_namespace *, struct tcf_proto *, void *fh, struct sk_buff *skb, struct tcmsg *t,
		       bool)
{
	auto *e = (struct tcmark_elem *)fh;
	t->tcm_handle = 1;
	struct nlattr *nest = nla_open_nest(skb, TCA_OPTIONS);
	if (!nest || nla_put_u32(skb, TCMARK_MARK, e->mark) || nla_put_u32(skb, TCMARK_HITS, READ_ONCE(e->hits)) ||
	    nla_put_u32(skb, TCMARK_DROPS, READ_ONCE(e->drops)) || tcf_exts_dump(skb, &e->exts) < 0) {
		if (nest)
			nla_drop_nest(skb, nest);
		return -1;
	}
	nla_close_nest(skb, nest);
	return (int)skb->len;
}

static struct tcf_proto_ops tcmark_ops = {
	.kind = "tcmark",
	.classify = tcmark_classify,
	.init = tcmark_init,
	.destroy = tcmark_destroy,
	.get = tcmark_get,
	.change = tcmark_change,
	.del = tcmark_del,
	.delete_empty = tcmark_delete_empty,
	.walk = tcmark_walk,
	.dump = tcmark_dump,
};

static int tcfilter_image_run(void)
{
	if (register_tcf_proto_ops(&tcmark_ops) || !tverd_kinds_register()) {
		pr_info("tcfilter: FAILED to register the test kinds\n");
		return 0;
	}
	const char *argv[] = {"tcf", nullptr};
	const char *envp[] = {nullptr};
	const struct image_user_prog prog = {"tcf", IMAGE_USER_PROG_BYTES(tcf), argv, envp};
	pid_t pid;
	int status = -1;
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("tcfilter: %s\n", err == 0 && status == 0 ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(tcfilter_image_run);
