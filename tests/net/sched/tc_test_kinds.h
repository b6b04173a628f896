// Kinds the filter tests register (none ships): "tmark", a classifier
// whose elements match a packet's mark and answer with a code (a goto
// element points the result at its chain's first filter), and ematch
// kind 1, "equal to the mark", whose value is a simple match. Over
// routing netlink a tmark element's options are the raw pair
// tmark_opts; a code of TMARK_REFUSE makes the change fail. It takes
// chain templates, and has no terse dump.
#pragma once
#include <list>
#include <vector>

#include <net/tc_ematch.h>
#include <net/tc_filter.h>
#include <net/netlink.h>
#include <uapi/tc_qdisc.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>

struct tmark_elem {
	u32 handle;
	u32 mark;
	int code;
	u32 classid;
	struct tcf_chain *goto_chain;
};

struct tmark_head {
	std::list<tmark_elem> *elems;
	unsigned int calls;
};

inline struct tmark_head *tmark_of(const struct tcf_proto *tp) { return (struct tmark_head *)tp->root; }

inline int tmark_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	struct tmark_head *h = tmark_of(tp);
	h->calls++;
	for (auto &e : *h->elems) {
		if (e.mark != skb->mark)
			continue;
		if (e.goto_chain) {
			res->goto_tp = READ_ONCE(e.goto_chain->filter_chain);
			return TC_ACT_GOTO_CHAIN | e.goto_chain->index;
		}
		res->classid = e.classid;
		return e.code;
	}
	return TC_ACT_UNSPEC;
}

inline int tmark_init(struct tcf_proto *tp)
{
	auto *h = new tmark_head{new std::list<tmark_elem>, 0};
	tp->root = h;
	return 0;
}

inline void tmark_destroy(struct tcf_proto *tp, bool, struct netlink_ext_ack *)
{
	struct tmark_head *h = tmark_of(tp);
	for (auto &e : *h->elems)
		if (e.goto_chain)
			tcf_chain_put_by_act(e.goto_chain);
	delete h->elems;
	delete h;
}

inline bool tmark_delete_empty(struct tcf_proto *tp)
{
	if (!tmark_of(tp)->elems->empty())
		return false;
	tp->deleting = true;
	return true;
}

inline void tmark_walk(struct tcf_proto *tp, struct tcf_walker *w, bool)
{
	for (auto &e : *tmark_of(tp)->elems) {
		if (w->count >= w->skip && w->fn(tp, &e, w) < 0) {
			w->stop = 1;
			break;
		}
		w->count++;
	}
}

struct tmark_opts {
	u32 mark;
	s32 code;
};
constexpr s32 TMARK_REFUSE = -1000;

inline void *tmark_get(struct tcf_proto *tp, u32 handle)
{
	for (auto &e : *tmark_of(tp)->elems)
		if (e.handle == handle)
			return &e;
	return nullptr;
}

inline void tmark_put(struct tcf_proto *, void *) {}

inline int tmark_change(struct net_namespace *, struct sk_buff *, struct tcf_proto *tp, unsigned long, u32 handle,
			struct nlattr **tca, void **arg, u32, struct netlink_ext_ack *extack)
{
	struct tmark_opts o = {};
	if (tca[TCA_OPTIONS]) {
		if (nla_len(tca[TCA_OPTIONS]) != sizeof(o))
			return -EINVAL;
		memcpy(&o, nla_data(tca[TCA_OPTIONS]), sizeof(o));
	}
	if (o.code == TMARK_REFUSE) {
		nl_set_err_msg(extack, "tmark refuses");
		return -EINVAL;
	}
	auto *e = (tmark_elem *)*arg;
	if (!e) {
		auto *elems = tmark_of(tp)->elems;
		u32 h = handle;
		for (auto &x : *elems)
			if (!handle && x.handle >= h)
				h = x.handle + 1;
		elems->push_back({h ? h : 1, 0, 0, 0, nullptr});
		e = &elems->back();
		*arg = e;
	}
	e->mark = o.mark;
	e->code = o.code;
	return 0;
}

inline int tmark_del(struct tcf_proto *tp, void *arg, bool *last, bool, struct netlink_ext_ack *)
{
	auto *elems = tmark_of(tp)->elems;
	for (auto it = elems->begin(); it != elems->end(); ++it)
		if (&*it == arg) {
			elems->erase(it);
			*last = elems->empty();
			return 0;
		}
	return -ENOENT;
}

inline int tmark_dump_elem(struct net_namespace *, struct tcf_proto *, void *fh, struct sk_buff *skb, struct tcmsg *t,
			   bool)
{
	auto *e = (tmark_elem *)fh;
	t->tcm_handle = e->handle;
	struct tmark_opts o = {e->mark, e->code};
	if (nla_put(skb, TCA_OPTIONS, sizeof(o), &o))
		return -1;
	return (int)skb->len;
}

// Templates hold nothing: a chain with one only accepts this kind.
inline int tmark_tmplt;
inline void *tmark_tmplt_create(struct net_namespace *, struct tcf_chain *, struct nlattr **, struct netlink_ext_ack *)
{
	return &tmark_tmplt;
}
inline void tmark_tmplt_destroy(void *) {}
inline void tmark_tmplt_reoffload(struct tcf_chain *, bool, flow_setup_cb_t *, void *) {}
inline int tmark_tmplt_dump(struct sk_buff *, struct net_namespace *, void *) { return 0; }

inline struct tcf_proto_ops tmark_ops = {
	.kind = "tmark",
	.classify = tmark_classify,
	.init = tmark_init,
	.destroy = tmark_destroy,
	.get = tmark_get,
	.put = tmark_put,
	.change = tmark_change,
	.del = tmark_del,
	.delete_empty = tmark_delete_empty,
	.walk = tmark_walk,
	.tmplt_create = tmark_tmplt_create,
	.tmplt_destroy = tmark_tmplt_destroy,
	.tmplt_reoffload = tmark_tmplt_reoffload,
	.dump = tmark_dump_elem,
	.tmplt_dump = tmark_tmplt_dump,
};

inline void tmark_add(struct tcf_proto *tp, u32 mark, int code, u32 classid = 0, struct tcf_chain *goto_chain = nullptr)
{
	auto *elems = tmark_of(tp)->elems;
	elems->push_back({(u32)elems->size() + 1, mark, code, classid, goto_chain});
}

/* Ematch kind 1: the packet's mark equals the value. */
inline int tequal_match(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	return skb->mark == (u32)m->data;
}

inline struct tcf_ematch_ops tequal_ops = {.kind = 1, .match = tequal_match};
