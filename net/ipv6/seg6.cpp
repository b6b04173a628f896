// Segment routing over IPv6: the checks every segment routing header from
// configuration or a program passes, its lookup in packets, the marking of
// ICMPv6 errors about such packets, the namespace's tunnel source with its
// generic netlink family, and the start-up of the two route encapsulations.
#include <net/seg6.h>
#include <net/ipv6.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/lwtunnel.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/netdevice.h>
#include <zelvo/module.h>
#include <uapi/netlink_numbers.h>

// Validates and locates segment routing headers, and keeps one tunnel source address per namespace
// that netlink commands replace or read. Readers such as seg6_tunnel_source follow the address
// pointer under RCU, while writers swap it under the namespace's mutex and free the old copy after
// a grace period. Start-up registers the namespace state first, because the netlink handlers and
// the encapsulations look it up, and teardown runs in the opposite order.
#define SEG6_ENOTSUPP 524
#define SEG6_REPLY_SIZE 256

/* ---- Header checks ---- */

bool seg6_validate_srh(struct seg6_srh *srh, int len, bool reduced)
{
	// The header must fill len exactly, since hdrlen counts 8-byte units beyond the first. With
	// hdrlen 6, len must be 56 and last_entry may be at most 6 / 2 - 1 = 2, that is three 16-byte
	// segments after the 8 fixed bytes. With hdrlen 0 the bound is -1, so a header without
	// segments is refused.
	if (srh->type != SEG6_ROUTING_TYPE)
		return false;
	if (((int)srh->hdrlen + 1) << 3 != len)
		return false;
	if (!reduced && srh->segments_left > srh->last_entry)
		return false;
	if (srh->last_entry > srh->hdrlen / 2 - 1)
		return false;
	// A reduced header's first segment travels only in the outer destination.
	if (srh->segments_left > (unsigned int)srh->last_entry + 1)
		return false;

	// Whatever follows the segments must be a chain of TLVs that ends exactly at len. A hdrlen of
	// 7 with last_entry 2 gives 64 - 56 = 8 bytes, which one TLV with length byte 6 fills.
	int tlv_off = 8 + 16 * ((int)srh->last_entry + 1);
	if (tlv_off > len)
		return false;
	int left = len - tlv_off;
	const u8 *p = (const u8 *)srh + tlv_off;
	while (left > 0) {
		if (left < 2)
			return false;
		// The length byte leaves out the type and length bytes themselves, so each step is at
		// least 2 and the loop always advances.
		int step = p[1] + 2;
		left -= step;
		if (left < 0)
			return false;
		p += step;
	}
	return true;
}

// Returns a pointer into the packet's linear data, or null when there is no routing header, the
// data is too short or the checks fail. The pointer goes stale once the head is reallocated.
struct seg6_srh *seg6_find_srh(struct sk_buff *skb, int flags)
{
	unsigned int off = 0;

	if (ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, &flags) < 0)
		return nullptr;
	// Two pulls are needed: the fixed 8 bytes must be readable before hdrlen can tell how much
	// more to pull.
	if (!skb_may_pull(skb, off + 8))
		return nullptr;
	auto *srh = (struct seg6_srh *)(skb->data + off);
	int len = ((int)srh->hdrlen + 1) << 3;
	if (!skb_may_pull(skb, off + (unsigned int)len))
		return nullptr;
	// The pull may have moved the head.
	srh = (struct seg6_srh *)(skb->data + off);
	// Packets on the wire may carry the reduced form, in which segments_left can be last_entry +
	// 1.
	if (!seg6_validate_srh(srh, len, true))
		return nullptr;
	return srh;
}
EXPORT_SYMBOL_GPL(seg6_find_srh);

void seg6_icmp_note_srh(struct sk_buff *skb, struct inet6_skb_parm *opt)
{
	// The lookup works from the network header, so that is pointed at the invoking packet for the
	// call and put back afterwards. Without a valid header, opt stays unchanged.
	u16 saved_nh = skb->network_header;

	// The invoking packet starts right behind the ICMPv6 header.
	skb_reset_network_header(skb);
	struct seg6_srh *srh = seg6_find_srh(skb, 0);
	if (srh && srh->type == SEG6_ROUTING_TYPE) {
		opt->flags |= IP6SKB_SEG6;
		opt->srhoff = (u16)((unsigned char *)srh - skb->data);
	}
	skb->network_header = saved_nh;
}

/* ---- Per-namespace state ---- */

static unsigned int seg6_net_id;

// The id is zero until the namespace operations are registered, and callers then get null instead
// of a block.
struct seg6_namespace_data *seg6_pernet(struct net_namespace *net)
{
	if (!seg6_net_id)
		return nullptr;
	return (struct seg6_namespace_data *)net_generic_ptr(net, seg6_net_id);
}

// The address starts as all zeros, which seg6_tunnel_source takes as "none configured" and answers
// by picking an address of the device.
int seg6_namespace_init(struct net_namespace *net)
{
	struct seg6_namespace_data *sdata = seg6_pernet(net);

	mutex_init(&sdata->lock);
	struct in6_addr *tun_src = (struct in6_addr *)kzalloc(sizeof(struct in6_addr), GFP_KERNEL);
	if (!tun_src)
		return -ENOMEM;
	RCU_INIT_POINTER(sdata->tun_src, tun_src);
	return 0;
}

// Only the address is freed; the surrounding block was sized through seg6_net_ops and belongs to
// the namespace core.
void seg6_namespace_exit(struct net_namespace *net)
{
	struct seg6_namespace_data *sdata = seg6_pernet(net);

	kfree(rcu_dereference_protected(sdata->tun_src, 1));
	sdata->tun_src = nullptr;
}

static struct pernet_operations seg6_net_ops = {
	.init = seg6_namespace_init,
	.exit = seg6_namespace_exit,
	.id = &seg6_net_id,
	.size = sizeof(struct seg6_namespace_data),
};

/* ---- Generic netlink ---- */

static const struct nla_policy seg6_genl_policy[SEG6_A_LAST + 1] = {
	{},
	nla_pol(NLA_BINARY, 16),
	nla_pol(NLA_S32),
	nla_pol(NLA_U32),
	nla_pol(NLA_BINARY),
	nla_pol(NLA_U8),
	nla_pol(NLA_U8),
	nla_pol(NLA_NESTED),
};

// Builds the new address completely before publishing it, so a concurrent reader sees either the
// old one or the new one. Sending sixteen zero bytes brings back automatic selection.
int seg6_set_tunsrc(struct sk_buff *skb, struct genl_info *info)
{
	struct net_namespace *net = genl_request_net(info);
	struct seg6_namespace_data *sdata = seg6_pernet(net);
	struct nlattr *a = info->attrs[SEG6_A_ADDR];

	if (!a)
		return -EINVAL;
	struct in6_addr *t_new = (struct in6_addr *)kzalloc(sizeof(struct in6_addr), GFP_KERNEL);
	if (!t_new)
		return -ENOMEM;
	// The policy bounds the attribute to 16 bytes; a shorter one leaves zeros.
	memcpy(t_new, nla_data(a), (size_t)(nla_len(a) < 16 ? nla_len(a) : 16));

	// The family is marked parallel, so two requests may run at once; the mutex makes each of them
	// take out a different old pointer, and none is freed twice.
	mutex_lock(&sdata->lock);
	struct in6_addr *t_old = rcu_dereference_protected(sdata->tun_src, 1);
	rcu_assign_pointer(sdata->tun_src, t_new);
	mutex_unlock(&sdata->lock);

	// Readers may still hold the old pointer after the swap, so it can be freed only once they
	// have finished.
	synchronize_net();
	kfree(t_old);
	return 0;
}

// Declared early because the reply names the family, whose definition needs the operation table,
// which in turn needs this handler.
extern struct genl_family seg6_genl_family;

int seg6_get_tunsrc(struct sk_buff *skb, struct genl_info *info)
{
	struct net_namespace *net = genl_request_net(info);
	struct sk_buff *msg = nlmsg_new(SEG6_REPLY_SIZE, GFP_KERNEL);

	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put(msg, info->portid, info->seq, &seg6_genl_family, 0, SEG6_C_GET_SOURCE);
	if (!hdr)
		goto free_msg;
	{
		// The address is copied out, so the reply is built outside the read section and a
		// concurrent replacement can't free it midway.
		struct in6_addr src;
		rcu_read_lock();
		src = *rcu_dereference(seg6_pernet(net)->tun_src);
		rcu_read_unlock();
		if (nla_put(msg, SEG6_A_ADDR, sizeof(src), &src))
			goto free_msg;
	}
	// genlmsg_put returned the position behind both headers; stepping back over them finds the
	// netlink header whose length is to be filled in.
	nlmsg_end(msg, (struct nlmsghdr *)((u8 *)hdr - GENL_HEADER_LEN - NLMSG_HDRLEN));
	// Sending consumes the message even on failure, so this path must not reach free_msg.
	return nlmsg_unicast(net->genetlink_sock, msg, info->portid);

free_msg:
	nlmsg_free(msg);
	return -ENOMEM;
}

// Keyed-hash keys are not offered.
static int seg6_genl_sethmac(struct sk_buff *skb, struct genl_info *info) { return -SEG6_ENOTSUPP; }
// Start and done succeed so that the refusal comes from the dump callback itself.
static int seg6_genl_dumphmac_start(struct netlink_callback *cb) { return 0; }
static int seg6_genl_dumphmac(struct sk_buff *skb, struct netlink_callback *cb) { return -SEG6_ENOTSUPP; }
static int seg6_genl_dumphmac_done(struct netlink_callback *cb) { return 0; }

// An entry without its own policy and maxattr falls back to the family's, which is where the
// 16-byte bound on the address comes from.
static const struct genl_full_op seg6_genl_ops[] = {
	{.doit = seg6_genl_sethmac,
	 .start = nullptr,
	 .dumpit = nullptr,
	 .done = nullptr,
	 .policy = nullptr,
	 .maxattr = 0,
	 .cmd = SEG6_C_SET_KEY,
	 .internal_flags = 0,
	 .flags = GENL_OP_ADMIN,
	 .validate = GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP},
	{.doit = nullptr,
	 .start = seg6_genl_dumphmac_start,
	 .dumpit = seg6_genl_dumphmac,
	 .done = seg6_genl_dumphmac_done,
	 .policy = nullptr,
	 .maxattr = 0,
	 .cmd = SEG6_C_DUMP_KEYS,
	 .internal_flags = 0,
	 .flags = GENL_OP_ADMIN,
	 .validate = GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP},
	{.doit = seg6_set_tunsrc,
	 .start = nullptr,
	 .dumpit = nullptr,
	 .done = nullptr,
	 .policy = nullptr,
	 .maxattr = 0,
	 .cmd = SEG6_C_SET_SOURCE,
	 .internal_flags = 0,
	 .flags = GENL_OP_ADMIN,
	 .validate = GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP},
	{.doit = seg6_get_tunsrc,
	 .start = nullptr,
	 .dumpit = nullptr,
	 .done = nullptr,
	 .policy = nullptr,
	 .maxattr = 0,
	 .cmd = SEG6_C_GET_SOURCE,
	 .internal_flags = 0,
	 .flags = GENL_OP_ADMIN,
	 .validate = GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP},
};

struct genl_family seg6_genl_family = {
	.header_size = 0,
	.name = SEG6_FAMILY_NAME,
	.version = SEG6_FAMILY_VERSION,
	.maxattr = SEG6_A_LAST,
	.ns_aware = 1,
	.parallel = 1,
	.full_op_count = ARRAY_SIZE(seg6_genl_ops),
	.small_op_count = 0,
	.split_op_count = 0,
	.group_count = 0,
	// Every command is validated leniently.
	.strict_start_cmd = SEG6_C_LAST + 1,
	.policy = seg6_genl_policy,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = seg6_genl_ops,
	.small_op_array = nullptr,
	.split_op_array = nullptr,
	.group_array = nullptr,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};

/* ---- Start-up ---- */

int seg6_init(void)
{
	int err = register_pernet_subsys(&seg6_net_ops);
	if (err)
		return err;
	err = genl_register_family(&seg6_genl_family);
	if (err)
		goto out_pernet;
	err = seg6_iptunnel_init();
	if (err)
		goto out_family;
	err = seg6_local_init();
	if (err)
		goto out_iptunnel;
	pr_info("Segment Routing with IPv6\n");
	return 0;

// The labels fall through, so a failure undoes just the steps that had succeeded, newest first. If
// seg6_local_init fails, all three earlier steps are undone.
out_iptunnel:
	seg6_iptunnel_exit();
out_family:
	genl_unregister_family(&seg6_genl_family);
out_pernet:
	unregister_pernet_subsys(&seg6_net_ops);
	return err;
}

void seg6_exit(void)
{
	seg6_local_exit();
	seg6_iptunnel_exit();
	genl_unregister_family(&seg6_genl_family);
	unregister_pernet_subsys(&seg6_net_ops);
}
