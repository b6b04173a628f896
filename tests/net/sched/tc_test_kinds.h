// Kinds the filter tests register (none ships): "tmark", a classifier
// whose elements match a packet's mark and answer with a code (a goto
// element points the result at its chain's first filter), and ematch
// kind 1, "equal to the mark", whose value is a simple match.
#pragma once
#include <vector>

#include <net/tc_ematch.h>
#include <net/tc_filter.h>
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
	std::vector<tmark_elem> *elems;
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
	auto *h = new tmark_head{new std::vector<tmark_elem>, 0};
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

inline int tmark_dump(struct net_namespace *, struct tcf_proto *, void *, struct sk_buff *skb, struct tcmsg *, bool)
{
	return (int)skb->len;
}

inline struct tcf_proto_ops tmark_ops = {
	.kind = "tmark",
	.classify = tmark_classify,
	.init = tmark_init,
	.destroy = tmark_destroy,
	.delete_empty = tmark_delete_empty,
	.walk = tmark_walk,
	.dump = tmark_dump,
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
