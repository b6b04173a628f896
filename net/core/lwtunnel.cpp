/*
 * Lightweight tunnels: encapsulations attached to routes. The registry of
 * encapsulation kinds is written by compare-and-exchange and read without
 * a lock; a kind that is not there may be loaded on demand while routing
 * validates a request. The redirections share the transmit path's nesting
 * count, so that a route whose encapsulation leads back to itself stops.
 */
#include <net/lwtunnel.h>
#include <net/dst.h>
#include <net/netlink.h>
#include <zelvo/netlink.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/kmod.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/bottom_half.h>
#include <zelvo/module_ref.h>
#include <zelvo/module.h>
#include <uapi/rtnetlink.h>

static const struct lwtunnel_encap_ops *encap_ops_table[LWTUNNEL_ENCAP_MAX + 1];

// Nesting beyond this many redirections is taken for a loop.
#define LWTUNNEL_XMIT_RECURSION_LIMIT 8

static const struct lwtunnel_encap_ops *encap_ops(unsigned int type)
{
	return __atomic_load_n(&encap_ops_table[type], __ATOMIC_ACQUIRE);
}

static bool encap_type_valid(unsigned int type) { return type != LWTUNNEL_ENCAP_NONE && type <= LWTUNNEL_ENCAP_MAX; }

static const char *lwtunnel_encap_str(unsigned int encap_type)
{
	switch (encap_type) {
	case LWTUNNEL_ENCAP_MPLS:
		return "MPLS";
	case LWTUNNEL_ENCAP_ILA:
		return "ILA";
	case LWTUNNEL_ENCAP_SEG6:
		return "SEG6";
	case LWTUNNEL_ENCAP_BPF:
		return "BPF";
	case LWTUNNEL_ENCAP_SEG6_LOCAL:
		return "SEG6LOCAL";
	case LWTUNNEL_ENCAP_RPL:
		return "RPL";
	case LWTUNNEL_ENCAP_IOAM6:
		return "IOAM6";
	case LWTUNNEL_ENCAP_IP6:
	case LWTUNNEL_ENCAP_IP:
		// Registered at start-up: never missing.
		WARN_ON(1);
		return nullptr;
	default:
		return nullptr;
	}
}

struct lwtunnel_state *lwtunnel_state_alloc(int encap_len)
{
	return (struct lwtunnel_state *)kzalloc(sizeof(struct lwtunnel_state) + (size_t)encap_len, GFP_ATOMIC);
}
EXPORT_SYMBOL_GPL(lwtunnel_state_alloc);

int lwtunnel_encap_add_ops(const struct lwtunnel_encap_ops *ops, unsigned int num)
{
	if (num > LWTUNNEL_ENCAP_MAX)
		return -ERANGE;
	const struct lwtunnel_encap_ops *none = nullptr;
	return __atomic_compare_exchange_n(&encap_ops_table[num], &none, ops, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
		       ? 0
		       : -1;
}
EXPORT_SYMBOL_GPL(lwtunnel_encap_add_ops);

int lwtunnel_encap_del_ops(const struct lwtunnel_encap_ops *ops, unsigned int num)
{
	if (!encap_type_valid(num))
		return -ERANGE;
	const struct lwtunnel_encap_ops *expected = ops;
	bool was = __atomic_compare_exchange_n(&encap_ops_table[num], &expected, nullptr, false, __ATOMIC_SEQ_CST,
					       __ATOMIC_SEQ_CST);
	// Redirections already inside the provider finish before it may go.
	synchronize_net();
	return was ? 0 : -1;
}
EXPORT_SYMBOL_GPL(lwtunnel_encap_del_ops);

int lwtunnel_build_state(struct net_namespace *net, u16 encap_type, struct nlattr *encap, unsigned int family,
			 const void *cfg, struct lwtunnel_state **lws, struct netlink_ext_ack *extack)
{
	if (!encap_type_valid(encap_type)) {
		nl_set_err_msg_attr(extack, encap, nullptr, "Unknown LWT encapsulation type");
		return -EINVAL;
	}
	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = encap_ops(encap_type);
	if (ops && ops->build_state && try_module_get(ops->owner)) {
		rcu_read_unlock();
		int ret = ops->build_state(net, encap, family, cfg, lws, extack);
		// On success the state keeps the provider's module, and the caller
		// (a next hop) holds its first reference.
		if (ret)
			module_put(ops->owner);
		else
			atomic_set(&(*lws)->refcnt, 1);
		return ret;
	}
	rcu_read_unlock();
	nl_set_err_msg_attr(extack, encap, nullptr, "LWT encapsulation type not supported");
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL_GPL(lwtunnel_build_state);

int lwtunnel_valid_encap_type(u16 encap_type, struct netlink_ext_ack *extack)
{
	if (!encap_type_valid(encap_type)) {
		nl_set_err_msg(extack, "Unknown lwt encapsulation type");
		return -EINVAL;
	}
	if (encap_ops(encap_type))
		return 0;
	const char *encap_type_str = lwtunnel_encap_str(encap_type);
	if (encap_type_str) {
		// The module's start-up takes RTNL itself.
		__rtnl_unlock();
		request_module("rtnl-lwt-%s", encap_type_str);
		rtnl_lock();
		if (encap_ops(encap_type))
			return 0;
	}
	nl_set_err_msg(extack, "lwt encapsulation type not supported");
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL_GPL(lwtunnel_valid_encap_type);

int lwtunnel_valid_encap_type_attr(struct nlattr *attr, int remaining, struct netlink_ext_ack *extack)
{
	auto *rtnh = (struct rtnexthop *)attr;

	while (remaining >= (int)sizeof(struct rtnexthop) && rtnh->rtnh_len >= sizeof(struct rtnexthop) &&
	       rtnh->rtnh_len <= remaining) {
		int attrlen = rtnh->rtnh_len - (int)sizeof(struct rtnexthop);
		if (attrlen > 0) {
			auto *attrs = (struct nlattr *)((u8 *)rtnh + sizeof(struct rtnexthop));
			struct nlattr *nla_entype = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
			if (nla_entype) {
				if (nla_len(nla_entype) < (int)sizeof(u16)) {
					nl_set_err_msg(extack, "Invalid RTA_ENCAP_TYPE");
					return -EINVAL;
				}
				u16 encap_type = nla_get_u16(nla_entype);
				if (lwtunnel_valid_encap_type(encap_type, extack))
					return -EOPNOTSUPP;
			}
		}
		int step = (rtnh->rtnh_len + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1);
		remaining -= step;
		rtnh = (struct rtnexthop *)((u8 *)rtnh + step);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(lwtunnel_valid_encap_type_attr);

static void lwtstate_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct lwtunnel_state, rcu));
}

void lwtstate_free(struct lwtunnel_state *lws)
{
	const struct lwtunnel_encap_ops *ops = encap_type_valid(lws->type) ? encap_ops(lws->type) : nullptr;

	if (ops && ops->destroy_state) {
		ops->destroy_state(lws);
		// The kind's hooks may still be reading it.
		call_rcu(&lws->rcu, lwtstate_free_rcu);
	} else {
		kfree(lws);
	}
	if (ops)
		module_put(ops->owner);
}
EXPORT_SYMBOL_GPL(lwtstate_free);

int lwtunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwtstate, int encap_attr, int encap_type_attr)
{
	if (!lwtstate || !encap_type_valid(lwtstate->type))
		return 0;
	struct nlattr *nest = nla_open_plain_nest(skb, encap_attr);
	if (!nest)
		return -EMSGSIZE;
	int ret = -EOPNOTSUPP;
	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = encap_ops(lwtstate->type);
	if (ops && ops->fill_encap)
		ret = ops->fill_encap(skb, lwtstate);
	rcu_read_unlock();
	if (ret)
		goto nla_put_failure;
	nla_close_nest(skb, nest);
	ret = nla_put_u16(skb, encap_type_attr, lwtstate->type);
	if (ret)
		goto nla_put_failure;
	return 0;

nla_put_failure:
	nla_drop_nest(skb, nest);
	// A kind that cannot say what it is leaves the message as it was.
	return ret == -EOPNOTSUPP ? 0 : ret;
}
EXPORT_SYMBOL_GPL(lwtunnel_fill_encap);

int lwtunnel_get_encap_size(struct lwtunnel_state *lwtstate)
{
	if (!lwtstate || !encap_type_valid(lwtstate->type))
		return 0;
	int ret = 0;
	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = encap_ops(lwtstate->type);
	if (ops && ops->get_encap_size)
		ret = nla_total_size(ops->get_encap_size(lwtstate));
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(lwtunnel_get_encap_size);

int lwtunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	if (!a && !b)
		return 0;
	if (!a || !b)
		return 1;
	if (a->type != b->type)
		return 1;
	if (!encap_type_valid(a->type))
		return 0;
	int ret = 0;
	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = encap_ops(a->type);
	if (ops && ops->cmp_encap)
		ret = ops->cmp_encap(a, b);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(lwtunnel_cmp_encap);

enum lwt_redirect { LWT_OUTPUT, LWT_INPUT, LWT_XMIT };

// The common road of the three redirections; the caller has bottom halves as it needs them.
static int lwtunnel_redirect(enum lwt_redirect kind, const char *name, struct net_namespace *net, struct sock *sk,
			     struct sk_buff *skb)
{
	int ret;

	if (softnet_data.xmit_depth > LWTUNNEL_XMIT_RECURSION_LIMIT) {
		if (net_ratelimit())
			pr_crit("%s(): recursion limit reached on datapath\n", name);
		ret = -ENETDOWN;
		goto drop;
	}
	{
		struct dst_entry *dst = skb_dst(skb);
		if (!dst) {
			ret = -EINVAL;
			goto drop;
		}
		struct lwtunnel_state *lwtstate = dst->lwt;
		if (!lwtstate || !encap_type_valid(lwtstate->type)) {
			ret = -EOPNOTSUPP;
			goto drop;
		}
		ret = -EOPNOTSUPP;
		rcu_read_lock();
		const struct lwtunnel_encap_ops *ops = encap_ops(lwtstate->type);
		bool has = ops && (kind == LWT_OUTPUT ? ops->output != nullptr
				   : kind == LWT_INPUT ? ops->input != nullptr
						       : ops->xmit != nullptr);
		if (has) {
			softnet_data.xmit_depth++;
			ret = kind == LWT_OUTPUT ? ops->output(net, sk, skb)
			      : kind == LWT_INPUT ? ops->input(skb)
						  : ops->xmit(skb);
			softnet_data.xmit_depth--;
		}
		rcu_read_unlock();
		// Any answer but "not supported" means the kind took the packet.
		if (ret != -EOPNOTSUPP)
			return ret;
	}
drop:
	kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
	return ret;
}

int lwtunnel_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	local_bh_disable();
	int ret = lwtunnel_redirect(LWT_OUTPUT, "lwtunnel_output", net, sk, skb);
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL_GPL(lwtunnel_output);

int lwtunnel_xmit(struct sk_buff *skb)
{
	local_bh_disable();
	int ret = lwtunnel_redirect(LWT_XMIT, "lwtunnel_xmit", nullptr, nullptr, skb);
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL_GPL(lwtunnel_xmit);

int lwtunnel_input(struct sk_buff *skb)
{
	return lwtunnel_redirect(LWT_INPUT, "lwtunnel_input", nullptr, nullptr, skb);
}
EXPORT_SYMBOL_GPL(lwtunnel_input);
