// In-situ OAM: the namespace's trace namespaces and opaque-state schemas
// (two RCU hash tables changed under one mutex, configured over generic
// netlink "IOAM6"), and the node data a received pre-allocated trace gets.
#include <net/ioam6.h>
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/drop_reasons.h>
#include <net/qdisc.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/module.h>
#include <uapi/if.h>
#include <uapi/netlink_numbers.h>

/* ---- Tables ---- */

static u32 ioam6_ns_hash(const void *data, u32 len, u32 seed)
{
	return rhashtable_default_hash(data, len, seed);
}

static const struct rhashtable_params ioam6_ns_params = {
	.nelem_hint = 0,
	.key_len = sizeof(__be16),
	.key_offset = offsetof(struct ioam6_ns, id),
	.head_offset = offsetof(struct ioam6_ns, head),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = ioam6_ns_hash,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};

static const struct rhashtable_params ioam6_sc_params = {
	.nelem_hint = 0,
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct ioam6_sc, id),
	.head_offset = offsetof(struct ioam6_sc, head),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = ioam6_ns_hash,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};

static unsigned int ioam6_net_id;

struct ioam6_net_data *ioam6_pernet(struct net_namespace *net)
{
	return (struct ioam6_net_data *)net_generic_ptr(net, ioam6_net_id);
}

struct ioam6_ns *ioam6_ns_lookup(struct net_namespace *net, __be16 id)
{
	// Before start-up no namespace has a table.
	if (!ioam6_net_id)
		return nullptr;
	return (struct ioam6_ns *)rhashtable_lookup_fast(&ioam6_pernet(net)->namespaces, &id, ioam6_ns_params);
}

/* ---- Generic netlink ---- */

static const struct nla_policy ioam6_genl_policy_addns[IOAM6_A_LAST + 1] = {
	{}, nla_pol(NLA_U16), nla_pol(NLA_U32), nla_pol(NLA_U64),
};
static const struct nla_policy ioam6_genl_policy_delns[IOAM6_A_LAST + 1] = {
	{}, nla_pol(NLA_U16),
};
static const struct nla_policy ioam6_genl_policy_addsc[IOAM6_A_LAST + 1] = {
	{}, {}, {}, {}, nla_pol(NLA_U32), nla_pol(NLA_BINARY, IOAM6_SCHEMA_DATA_MAX),
};
static const struct nla_policy ioam6_genl_policy_delsc[IOAM6_A_LAST + 1] = {
	{}, {}, {}, {}, nla_pol(NLA_U32),
};
static const struct nla_policy ioam6_genl_policy_ns_sc[IOAM6_A_LAST + 1] = {
	{}, nla_pol(NLA_U16), {}, {}, nla_pol(NLA_U32), {}, nla_pol(NLA_FLAG),
};

static u16 attr_u16(const struct nlattr *a) { u16 v = 0; memcpy(&v, nla_data(a), sizeof(v)); return v; }
static u32 attr_u32(const struct nlattr *a) { u32 v = 0; memcpy(&v, nla_data(a), sizeof(v)); return v; }
static u64 attr_u64(const struct nlattr *a) { u64 v = 0; memcpy(&v, nla_data(a), sizeof(v)); return v; }

int ioam6_add_namespace(struct net_namespace *net, __be16 id, __be32 data, __be64 data_wide)
{
	struct ioam6_net_data *nsdata = ioam6_pernet(net);
	int err;

	mutex_lock(&nsdata->lock);
	struct ioam6_ns *ns = (struct ioam6_ns *)rhashtable_lookup_fast(&nsdata->namespaces, &id, ioam6_ns_params);
	if (ns) {
		err = -EEXIST;
		goto out;
	}
	ns = (struct ioam6_ns *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns) {
		err = -ENOMEM;
		goto out;
	}
	ns->id = id;
	ns->data = data;
	ns->data_wide = data_wide;
	err = rhashtable_lookup_insert_fast(&nsdata->namespaces, &ns->head, ioam6_ns_params);
	if (err)
		kfree(ns);
out:
	mutex_unlock(&nsdata->lock);
	return err;
}

static int ioam6_genl_addns(struct sk_buff *skb, struct genl_info *info)
{
	if (!info->attrs[IOAM6_A_NS_ID])
		return -EINVAL;
	__be16 id = htons(attr_u16(info->attrs[IOAM6_A_NS_ID]));
	__be32 data = info->attrs[IOAM6_A_NS_DATA] ? htonl(attr_u32(info->attrs[IOAM6_A_NS_DATA])) : IOAM6_NONE32;
	__be64 wide = info->attrs[IOAM6_A_NS_WIDE] ? cpu_to_be64(attr_u64(info->attrs[IOAM6_A_NS_WIDE])) : IOAM6_NONE64;
	return ioam6_add_namespace(genl_request_net(info), id, data, wide);
}

static int ioam6_genl_delns(struct sk_buff *skb, struct genl_info *info)
{
	struct ioam6_net_data *nsdata = ioam6_pernet(genl_request_net(info));
	int err;

	if (!info->attrs[IOAM6_A_NS_ID])
		return -EINVAL;
	__be16 id = htons(attr_u16(info->attrs[IOAM6_A_NS_ID]));

	mutex_lock(&nsdata->lock);
	struct ioam6_ns *ns = (struct ioam6_ns *)rhashtable_lookup_fast(&nsdata->namespaces, &id, ioam6_ns_params);
	if (!ns) {
		err = -ENOENT;
		goto out;
	}
	err = rhashtable_remove_fast(&nsdata->namespaces, &ns->head, ioam6_ns_params);
	if (err)
		goto out;
	{
		struct ioam6_sc *sc = rcu_dereference_protected(ns->schema, 1);
		if (sc)
			rcu_assign_pointer(sc->ns, nullptr);
	}
	kfree_rcu(ns, rcu);
out:
	mutex_unlock(&nsdata->lock);
	return err;
}

extern struct genl_family ioam6_genl_family;

static int ioam6_put_msg_end(struct sk_buff *skb, void *hdr, int err)
{
	auto *nlh = (struct nlmsghdr *)((u8 *)hdr - GENL_HEADER_LEN - NLMSG_HDRLEN);
	if (err) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

static int ioam6_fill_ns(struct ioam6_ns *ns, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &ioam6_genl_family, (int)flags, cmd);
	if (!hdr)
		return -ENOMEM;

	u32 data = ntohl(ns->data);
	u64 wide = be64_to_cpu(ns->data_wide);
	struct ioam6_sc *sc = rcu_dereference(ns->schema);
	int err = 0;
	if (nla_put_u16(skb, IOAM6_A_NS_ID, ntohs(ns->id)) ||
	    (data != IOAM6_NONE32 && nla_put_u32(skb, IOAM6_A_NS_DATA, data)) ||
	    (wide != IOAM6_NONE64 && nla_put_64bit(skb, IOAM6_A_NS_WIDE, sizeof(wide), &wide, IOAM6_A_PAD)) ||
	    (sc && nla_put_u32(skb, IOAM6_A_SCHEMA_ID, sc->id)))
		err = -EMSGSIZE;
	return ioam6_put_msg_end(skb, hdr, err);
}

static int ioam6_fill_sc(struct ioam6_sc *sc, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &ioam6_genl_family, (int)flags, cmd);
	if (!hdr)
		return -ENOMEM;

	struct ioam6_ns *ns = rcu_dereference(sc->ns);
	int err = 0;
	if (nla_put_u32(skb, IOAM6_A_SCHEMA_ID, sc->id) || nla_put(skb, IOAM6_A_SCHEMA_DATA, sc->len, sc->data) ||
	    (ns && nla_put_u16(skb, IOAM6_A_NS_ID, ntohs(ns->id))))
		err = -EMSGSIZE;
	return ioam6_put_msg_end(skb, hdr, err);
}

// The walker lives in the dump's first argument words across calls.
static struct rhashtable_iter *&dump_iter(struct netlink_callback *cb)
{
	static_assert(sizeof(cb->words[0]) >= sizeof(void *));
	return *(struct rhashtable_iter **)&cb->words[0];
}

static int ioam6_dump_start(struct netlink_callback *cb, struct rhashtable *ht)
{
	struct rhashtable_iter *iter = dump_iter(cb);
	if (!iter) {
		iter = (struct rhashtable_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
		if (!iter)
			return -ENOMEM;
		dump_iter(cb) = iter;
	}
	rhashtable_walk_enter(ht, iter);
	return 0;
}

static int ioam6_dump_done(struct netlink_callback *cb)
{
	struct rhashtable_iter *iter = dump_iter(cb);
	if (iter) {
		rhashtable_walk_exit(iter);
		kfree(iter);
		dump_iter(cb) = nullptr;
	}
	return 0;
}

static int ioam6_genl_dumpns_start(struct netlink_callback *cb)
{
	struct net_namespace *net = genl_dump_request(cb)->net;
	return ioam6_dump_start(cb, &ioam6_pernet(net)->namespaces);
}

static int ioam6_genl_dumpsc_start(struct netlink_callback *cb)
{
	struct net_namespace *net = genl_dump_request(cb)->net;
	return ioam6_dump_start(cb, &ioam6_pernet(net)->schemas);
}

template <typename T, typename F>
static int ioam6_dump_walk(struct sk_buff *skb, struct netlink_callback *cb, u8 cmd, F fill)
{
	struct rhashtable_iter *iter = dump_iter(cb);
	int err;

	rhashtable_walk_start(iter);
	for (;;) {
		T *obj = (T *)rhashtable_walk_next(iter);
		if (IS_ERR(obj)) {
			// A resize in between: the walk restarts its step.
			if (PTR_ERR(obj) == -EAGAIN)
				continue;
			err = (int)PTR_ERR(obj);
			goto done;
		}
		if (!obj)
			break;
		err = fill(obj, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, NLM_F_MULTI_MSG, skb, cmd);
		if (err) {
			// The entry is offered again on the next call.
			err = err == -ENOMEM ? -ENOMEM : -ENOBUFS;
			goto done;
		}
	}
	err = (int)skb->len;
done:
	rhashtable_walk_stop(iter);
	return err;
}

static int ioam6_genl_dumpns(struct sk_buff *skb, struct netlink_callback *cb)
{
	return ioam6_dump_walk<struct ioam6_ns>(skb, cb, IOAM6_C_ADD_NS, ioam6_fill_ns);
}

static int ioam6_genl_dumpsc(struct sk_buff *skb, struct netlink_callback *cb)
{
	return ioam6_dump_walk<struct ioam6_sc>(skb, cb, IOAM6_C_ADD_SCHEMA, ioam6_fill_sc);
}

static int ioam6_genl_addsc(struct sk_buff *skb, struct genl_info *info)
{
	struct ioam6_net_data *nsdata = ioam6_pernet(genl_request_net(info));
	int err;

	if (!info->attrs[IOAM6_A_SCHEMA_ID] || !info->attrs[IOAM6_A_SCHEMA_DATA])
		return -EINVAL;
	u32 id = attr_u32(info->attrs[IOAM6_A_SCHEMA_ID]);
	int data_len = nla_len(info->attrs[IOAM6_A_SCHEMA_DATA]);

	mutex_lock(&nsdata->lock);
	struct ioam6_sc *sc = (struct ioam6_sc *)rhashtable_lookup_fast(&nsdata->schemas, &id, ioam6_sc_params);
	if (sc) {
		err = -EEXIST;
		goto out;
	}
	{
		int len = (data_len + 3) & ~3;
		sc = (struct ioam6_sc *)kzalloc(sizeof(*sc) + (size_t)len, GFP_KERNEL);
		if (!sc) {
			err = -ENOMEM;
			goto out;
		}
		sc->id = id;
		sc->len = len;
		sc->hdr = htonl((u32)(len / 4) << 24 | id);
		memcpy(sc->data, nla_data(info->attrs[IOAM6_A_SCHEMA_DATA]), (size_t)data_len);
	}
	err = rhashtable_lookup_insert_fast(&nsdata->schemas, &sc->head, ioam6_sc_params);
	if (err)
		kfree(sc);
out:
	mutex_unlock(&nsdata->lock);
	return err;
}

static int ioam6_genl_delsc(struct sk_buff *skb, struct genl_info *info)
{
	struct ioam6_net_data *nsdata = ioam6_pernet(genl_request_net(info));
	int err;

	if (!info->attrs[IOAM6_A_SCHEMA_ID])
		return -EINVAL;
	u32 id = attr_u32(info->attrs[IOAM6_A_SCHEMA_ID]);

	mutex_lock(&nsdata->lock);
	struct ioam6_sc *sc = (struct ioam6_sc *)rhashtable_lookup_fast(&nsdata->schemas, &id, ioam6_sc_params);
	if (!sc) {
		err = -ENOENT;
		goto out;
	}
	err = rhashtable_remove_fast(&nsdata->schemas, &sc->head, ioam6_sc_params);
	if (err)
		goto out;
	{
		struct ioam6_ns *ns = rcu_dereference_protected(sc->ns, 1);
		if (ns)
			rcu_assign_pointer(ns->schema, nullptr);
	}
	kfree_rcu(sc, rcu);
out:
	mutex_unlock(&nsdata->lock);
	return err;
}

static int ioam6_genl_ns_set_schema(struct sk_buff *skb, struct genl_info *info)
{
	struct ioam6_net_data *nsdata = ioam6_pernet(genl_request_net(info));
	int err = 0;

	if (!info->attrs[IOAM6_A_NS_ID] || (!info->attrs[IOAM6_A_SCHEMA_ID] && !info->attrs[IOAM6_A_DETACH]))
		return -EINVAL;
	__be16 ns_id = htons(attr_u16(info->attrs[IOAM6_A_NS_ID]));

	mutex_lock(&nsdata->lock);
	struct ioam6_ns *ns = (struct ioam6_ns *)rhashtable_lookup_fast(&nsdata->namespaces, &ns_id, ioam6_ns_params);
	if (!ns) {
		err = -ENOENT;
		goto out;
	}
	if (info->attrs[IOAM6_A_DETACH]) {
		struct ioam6_sc *old = rcu_dereference_protected(ns->schema, 1);
		if (old) {
			rcu_assign_pointer(old->ns, nullptr);
			rcu_assign_pointer(ns->schema, nullptr);
		}
	} else {
		u32 sc_id = attr_u32(info->attrs[IOAM6_A_SCHEMA_ID]);
		struct ioam6_sc *sc =
			(struct ioam6_sc *)rhashtable_lookup_fast(&nsdata->schemas, &sc_id, ioam6_sc_params);
		if (!sc) {
			err = -ENOENT;
			goto out;
		}
		struct ioam6_sc *old_sc = rcu_dereference_protected(ns->schema, 1);
		if (old_sc)
			rcu_assign_pointer(old_sc->ns, nullptr);
		struct ioam6_ns *old_ns = rcu_dereference_protected(sc->ns, 1);
		if (old_ns)
			rcu_assign_pointer(old_ns->schema, nullptr);
		rcu_assign_pointer(ns->schema, sc);
		rcu_assign_pointer(sc->ns, ns);
	}
out:
	mutex_unlock(&nsdata->lock);
	return err;
}

#define IOAM6_OP(c, d, s, du, dn, pol)                                                                         \
	{.doit = d, .start = s, .dumpit = du, .done = dn, .policy = pol, .maxattr = (pol) ? IOAM6_A_LAST : 0,    \
	 .cmd = c, .internal_flags = 0, .flags = GENL_OP_ADMIN, .validate = GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP}

static const struct genl_full_op ioam6_genl_ops[] = {
	IOAM6_OP(IOAM6_C_ADD_NS, ioam6_genl_addns, nullptr, nullptr, nullptr, ioam6_genl_policy_addns),
	IOAM6_OP(IOAM6_C_DEL_NS, ioam6_genl_delns, nullptr, nullptr, nullptr, ioam6_genl_policy_delns),
	IOAM6_OP(IOAM6_C_DUMP_NS, nullptr, ioam6_genl_dumpns_start, ioam6_genl_dumpns, ioam6_dump_done, nullptr),
	IOAM6_OP(IOAM6_C_ADD_SCHEMA, ioam6_genl_addsc, nullptr, nullptr, nullptr, ioam6_genl_policy_addsc),
	IOAM6_OP(IOAM6_C_DEL_SCHEMA, ioam6_genl_delsc, nullptr, nullptr, nullptr, ioam6_genl_policy_delsc),
	IOAM6_OP(IOAM6_C_DUMP_SCHEMAS, nullptr, ioam6_genl_dumpsc_start, ioam6_genl_dumpsc, ioam6_dump_done, nullptr),
	IOAM6_OP(IOAM6_C_ATTACH, ioam6_genl_ns_set_schema, nullptr, nullptr, nullptr, ioam6_genl_policy_ns_sc),
};

struct genl_family ioam6_genl_family = {
	.header_size = 0,
	.name = IOAM6_FAMILY_NAME,
	.version = IOAM6_FAMILY_VERSION,
	.maxattr = IOAM6_A_LAST,
	.ns_aware = 1,
	.parallel = 1,
	.full_op_count = ARRAY_SIZE(ioam6_genl_ops),
	.small_op_count = 0,
	.split_op_count = 0,
	.group_count = 0,
	.strict_start_cmd = IOAM6_C_ATTACH + 1,
	.policy = nullptr,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = ioam6_genl_ops,
	.small_op_array = nullptr,
	.split_op_array = nullptr,
	.group_array = nullptr,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};

/* ---- Trace filling ---- */

unsigned int ioam6_fixed_fields_bytes(u32 trace_type)
{
	unsigned int n = 0;
	for (unsigned int bit = 0; bit <= 21; bit++)
		if (ioam6_bit(trace_type, bit))
			n += (bit >= 8 && bit <= 10) ? 8 : 4;
	return n;
}

static u8 *put_be16(u8 *p, u16 v) { v = htons(v); memcpy(p, &v, 2); return p + 2; }
static u8 *put_be32(u8 *p, u32 v) { v = htonl(v); memcpy(p, &v, 4); return p + 4; }
static u8 *put_be64(u8 *p, u64 v) { v = cpu_to_be64(v); memcpy(p, &v, 8); return p + 8; }

static bool ioam6_loopback(const struct net_device *dev) { return dev->flags & IFFLAG_LOOPBACK; }

static u32 ioam6_queue_depth(struct sk_buff *skb, struct net_device *dev)
{
	if (ioam6_loopback(dev))
		return IOAM6_NONE32;
	struct netdev_queue *queue = netdev_get_tx_queue(dev, skb->queue_mapping);
	struct Qdisc *qdisc = queue ? rcu_dereference(queue->qdisc) : nullptr;
	if (!qdisc)
		return IOAM6_NONE32;
	return qdisc_qstats(qdisc)->backlog;
}

static void ioam6_fill_node(struct sk_buff *skb, struct ioam6_ns *ns, struct ioam6_opt *trace, u8 *data,
			    bool is_input, unsigned int sclen)
{
	u32 type = ioam6_trace_type(trace);
	struct net_device *in = skb->dev;
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *out = dst ? dst->dev : nullptr;
	struct net_namespace *net = dev_net(out ? out : in);
	struct inet6_dev *in_idev = in ? __in6_dev_get(in) : nullptr;
	struct inet6_dev *out_idev = out ? __in6_dev_get(out) : nullptr;
	u8 hlim = ipv6_hdr(skb)->hop_limit - (is_input ? 1 : 0);
	struct timespec64 ts = {};
	bool have_ts = false;

	auto time_of = [&]() {
		if (!have_ts) {
			if (skb->tstamp && !skb->mono_delivery_time) {
				ts.tv_sec = skb->tstamp / 1000000000LL;
				ts.tv_nsec = skb->tstamp % 1000000000LL;
			} else {
				ktime_get_real_ts64(&ts);
			}
			have_ts = true;
		}
	};

	if (ioam6_bit(type, 0))
		data = put_be32(data, (u32)hlim << 24 | (net->ipv6.sysctl.ioam6_id & 0xffffff));
	if (ioam6_bit(type, 1)) {
		data = put_be16(data, in_idev ? (u16)in_idev->cnf.ioam6_id : IOAM6_NONE16);
		data = put_be16(data, out_idev && !ioam6_loopback(out) ? (u16)out_idev->cnf.ioam6_id : IOAM6_NONE16);
	}
	if (ioam6_bit(type, 2)) {
		if (in) {
			time_of();
			data = put_be32(data, (u32)ts.tv_sec);
		} else {
			data = put_be32(data, IOAM6_NONE32);
		}
	}
	if (ioam6_bit(type, 3)) {
		if (in) {
			time_of();
			data = put_be32(data, (u32)(ts.tv_nsec / 1000));
		} else {
			data = put_be32(data, IOAM6_NONE32);
		}
	}
	if (ioam6_bit(type, 4))
		data = put_be32(data, IOAM6_NONE32);
	if (ioam6_bit(type, 5)) {
		memcpy(data, &ns->data, 4);
		data += 4;
	}
	if (ioam6_bit(type, 6))
		data = put_be32(data, out ? ioam6_queue_depth(skb, out) : IOAM6_NONE32);
	if (ioam6_bit(type, 7))
		data = put_be32(data, IOAM6_NONE32);
	if (ioam6_bit(type, 8))
		data = put_be64(data, (u64)hlim << 56 | (net->ipv6.sysctl.ioam6_id_wide & 0x00ffffffffffffffULL));
	if (ioam6_bit(type, 9)) {
		data = put_be32(data, in_idev ? in_idev->cnf.ioam6_id_wide : IOAM6_NONE32);
		data = put_be32(data, out_idev && !ioam6_loopback(out) ? out_idev->cnf.ioam6_id_wide : IOAM6_NONE32);
	}
	if (ioam6_bit(type, 10)) {
		memcpy(data, &ns->data_wide, 8);
		data += 8;
	}
	if (ioam6_bit(type, 11))
		data = put_be32(data, IOAM6_NONE32);
	for (unsigned int bit = 12; bit <= 21; bit++)
		if (ioam6_bit(type, bit))
			data = put_be32(data, IOAM6_NONE32);
	if (ioam6_bit(type, 22)) {
		struct ioam6_sc *sc = rcu_dereference(ns->schema);
		if (!sc) {
			put_be32(data, IOAM6_EMPTY_SNAPSHOT);
		} else {
			memcpy(data, &sc->hdr, 4);
			memcpy(data + 4, sc->data, (size_t)sc->len);
		}
	}
	(void)sclen;
}

void ioam6_trace_fill(struct sk_buff *skb, struct ioam6_ns *ns, struct ioam6_opt *trace, bool is_input)
{
	if (ioam6_overflow(trace))
		return;

	u32 type = ioam6_trace_type(trace);
	unsigned int nodelen = ioam6_nodelen(trace);
	unsigned int sclen = 0;
	if (ioam6_bit(type, 22)) {
		struct ioam6_sc *sc = rcu_dereference(ns->schema);
		sclen = 1 + (sc ? (unsigned int)sc->len / 4 : 0);
	}

	// A NodeLen too small for the fields the type asks for would make this
	// node write past its slot: such a trace is left as it came, not even
	// marked.
	if (nodelen * 4 < ioam6_fixed_fields_bytes(type))
		return;
	unsigned int remlen = ioam6_remlen(trace);
	if (!remlen || remlen < nodelen + sclen) {
		ioam6_set_overflow(trace);
		return;
	}

	u8 *slot = (u8 *)trace + 12 + 4 * (remlen - nodelen - sclen);
	ioam6_fill_node(skb, ns, trace, slot, is_input, sclen);
	ioam6_set_remlen(trace, remlen - nodelen - sclen);
}

/* ---- Reception ---- */

bool ioam6_option_rcv(struct sk_buff *skb, int optoff)
{
	struct inet6_dev *idev;
	const u8 *nh = skb_network_header(skb);

	if (optoff & 3)
		goto drop;
	idev = skb->dev ? __in6_dev_get(skb->dev) : nullptr;
	if (!idev || !idev->cnf.ioam6_enabled)
		return true;
	{
		unsigned int optlen = nh[optoff + 1];
		if (optlen < 2)
			goto drop;
		if (nh[optoff + 3] != IOAM6_TRACE_PREALLOCATED)
			return true;
		if (optlen < 10 || optlen < 10 + 4 * (nh[optoff + 7] & 0x7fu))
			goto drop;

		__be16 id;
		memcpy(&id, nh + optoff + 4, sizeof(id));
		struct net_namespace *net = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
		struct ioam6_ns *ns = ioam6_ns_lookup(net, id);
		if (!ns)
			return true;
		if (!skb_dst(skb))
			ip6_route_input(skb);
		// The option's bytes become this packet's own before they change.
		unsigned int end = (unsigned int)skb_network_offset(skb) + (unsigned int)optoff + 2 + optlen;
		if (skb_ensure_writable(skb, end))
			goto drop;
		auto *trace = (struct ioam6_opt *)(skb_network_header(skb) + optoff);
		ioam6_trace_fill(skb, ns, trace, true);
	}
	return true;
drop:
	kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
	return false;
}

/* ---- Namespaces and start-up ---- */

static void ioam6_free_ns(void *ptr, void *arg)
{
	auto *ns = (struct ioam6_ns *)ptr;
	if (ns)
		kfree_rcu(ns, rcu);
}

static void ioam6_free_sc(void *ptr, void *arg)
{
	auto *sc = (struct ioam6_sc *)ptr;
	if (sc)
		kfree_rcu(sc, rcu);
}

static int ioam6_net_init(struct net_namespace *net)
{
	struct ioam6_net_data *nsdata = ioam6_pernet(net);

	mutex_init(&nsdata->lock);
	int err = rhashtable_init(&nsdata->namespaces, &ioam6_ns_params);
	if (err)
		return err;
	err = rhashtable_init(&nsdata->schemas, &ioam6_sc_params);
	if (err)
		rhashtable_destroy(&nsdata->namespaces);
	return err;
}

static void ioam6_net_exit(struct net_namespace *net)
{
	struct ioam6_net_data *nsdata = ioam6_pernet(net);

	rhashtable_free_and_destroy(&nsdata->namespaces, ioam6_free_ns, nullptr);
	rhashtable_free_and_destroy(&nsdata->schemas, ioam6_free_sc, nullptr);
}

static struct pernet_operations ioam6_net_ops = {
	.init = ioam6_net_init,
	.exit = ioam6_net_exit,
	.id = &ioam6_net_id,
	.size = sizeof(struct ioam6_net_data),
};

int ioam6_setup(void)
{
	int err = register_pernet_subsys(&ioam6_net_ops);
	if (err)
		return err;
	err = genl_register_family(&ioam6_genl_family);
	if (err) {
		unregister_pernet_subsys(&ioam6_net_ops);
		return err;
	}
	pr_info("In-situ OAM (IOAM) with IPv6\n");
	return 0;
}

void ioam6_teardown(void)
{
	genl_unregister_family(&ioam6_genl_family);
	unregister_pernet_subsys(&ioam6_net_ops);
}
