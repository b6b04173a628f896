// The "mptcp_pm" generic-netlink family: endpoint and limit commands of the
// in-kernel manager, the shared parsing of nested addresses, and the event
// messages multicast to "mptcp_pm_events".
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/netlink.h>
#include <zelvo/rcupdate.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/tcp.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

// The array is indexed by attribute type, so the entries must stay in the order of the
// PMNL_ADDR_A_* values; slot 0 is a placeholder because type 0 carries no data. The binary range
// of 16 to 16 accepts exactly one length, and the 16-byte memcpy of an IPv6 address in
// mptcp_pm_parse_addr_nest relies on it.
const struct nla_policy mptcp_pm_address_nl_policy[PMNL_ADDR_A_MAX + 1] = {
	{},
	nla_pol(NLA_U16),
	nla_pol(NLA_U8),
	nla_pol(NLA_U32),
	nla_pol_range(NLA_BINARY, 16, 16),
	nla_pol(NLA_U16),
	nla_pol(NLA_U32),
	nla_pol(NLA_S32),
};

// Builds a policy entry for a nest whose contents are checked against the inner table.
// PMNL_ADDR_A_MAX is fixed here as the highest inner type, so the inner table needs
// PMNL_ADDR_A_MAX + 1 entries.
constexpr struct nla_policy pm_nested(const struct nla_policy *inner)
{
	struct nla_policy p = nla_pol(NLA_NESTED, PMNL_ADDR_A_MAX);
	p.nested_policy = inner;
	return p;
}

// Top-level attributes, again placed by position. The two nested slots share one address policy,
// so local and remote addresses obey the same format.
const struct nla_policy mptcp_pm_nl_policy[PMNL_A_MAX + 1] = {
	{},
	pm_nested(mptcp_pm_address_nl_policy),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U8),
	pm_nested(mptcp_pm_address_nl_policy),
};

} // namespace

/* ---- Parsing ---- */

int mptcp_pm_parse_addr_nest(struct nlattr **tb, const struct nlattr *attr, struct genl_info *info,
			     struct mptcp_addr_info *addr, bool require_family)
{
	// Fills tb for the caller, who can then read attributes that this function leaves alone.
	// Fields of addr are written only when their attribute is present, so the caller must zero
	// addr first. On an error addr may already be partly filled, for example with the id.
	int err, addr_addr;

	if (!attr) {
		nl_set_err_msg(info->extack, "missing address info");
		return -EINVAL;
	}
	// The nest is parsed with liberal validation, so attribute types unknown to the policy don't
	// cause a rejection by themselves.
	err = __nla_parse(tb, PMNL_ADDR_A_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			  mptcp_pm_address_nl_policy, NL_VALIDATE_LIBERAL, info->extack);
	if (err)
		return err;
	// The id is read before the family check, so that a nest holding nothing but an id is enough
	// for callers that pass require_family as false.
	if (tb[PMNL_ADDR_A_ID])
		addr->id = nla_get_u8(tb[PMNL_ADDR_A_ID]);
	// Without a family the address can't be interpreted. This early success also skips the port,
	// which is why mptcp_pm_parse_entry reads the port again.
	if (!tb[PMNL_ADDR_A_FAMILY]) {
		if (!require_family)
			return 0;
		nl_set_err_msg_attr(info->extack, attr, nullptr, "missing family");
		return -EINVAL;
	}
	addr->family = nla_get_u16(tb[PMNL_ADDR_A_FAMILY]);
	if (addr->family != AF_INET && addr->family != AF_INET6) {
		nl_set_err_msg_attr(info->extack, attr, nullptr, "unknown address family");
		return -EINVAL;
	}
	// The family decides which address attribute counts. With AF_INET and only PMNL_ADDR_A_ADDR6
	// present, the request fails with "missing address data".
	addr_addr = addr->family == AF_INET ? PMNL_ADDR_A_ADDR4 : PMNL_ADDR_A_ADDR6;
	if (!tb[addr_addr]) {
		nl_set_err_msg_attr(info->extack, attr, nullptr, "missing address data");
		return -EINVAL;
	}
	if (addr->family == AF_INET)
		addr->addr.s_addr = nla_get_in_addr(tb[addr_addr]);
	else
		memcpy(&addr->addr6, nla_data(tb[addr_addr]), sizeof(addr->addr6));
	// The attribute carries the port in host byte order, while mptcp_addr_info keeps it in network
	// order. Port 8080 (0x1F90) is thus held as the bytes 1F 90.
	if (tb[PMNL_ADDR_A_PORT])
		addr->port = htons(nla_get_u16(tb[PMNL_ADDR_A_PORT]));
	return 0;
}

int mptcp_pm_parse_addr(const struct nlattr *attr, struct genl_info *info, struct mptcp_addr_info *addr)
{
	struct nlattr *tb[PMNL_ADDR_A_MAX + 1];

	// Clearing first makes every field without an attribute read as zero, such as id 0 or port 0.
	memset(addr, 0, sizeof(*addr));
	return mptcp_pm_parse_addr_nest(tb, attr, info, addr, true);
}

int mptcp_pm_parse_entry(const struct nlattr *attr, struct genl_info *info, bool require_family,
			 struct mptcp_pm_endpoint *entry)
{
	struct nlattr *tb[PMNL_ADDR_A_MAX + 1];
	int err;

	// Absent attributes leave zeros behind, so a zero id, port or ifindex can't be told apart from
	// one that was not sent.
	memset(entry, 0, sizeof(*entry));
	err = mptcp_pm_parse_addr_nest(tb, attr, info, &entry->addr, require_family);
	if (err)
		return err;
	if (tb[PMNL_ADDR_A_IF_IDX])
		entry->ifindex = (int)nla_get_u32(tb[PMNL_ADDR_A_IF_IDX]);
	// The attribute is 32 bits wide but the cast keeps only the low 8, so 0x104 would be stored as
	// 0x04.
	if (tb[PMNL_ADDR_A_FLAGS])
		entry->flags = (u8)nla_get_u32(tb[PMNL_ADDR_A_FLAGS]);
	// Needed for a nest without a family, where the address parser returned before it reached the
	// port. When a family was given this stores the same value again.
	if (tb[PMNL_ADDR_A_PORT])
		entry->addr.port = htons(nla_get_u16(tb[PMNL_ADDR_A_PORT]));
	return 0;
}

int mptcp_pm_fill_endpoint(struct sk_buff *msg, const struct mptcp_pm_endpoint *entry)
{
	// Writes one endpoint as a PMNL_A_ADDR nest, the same layout the parser reads. The endpoint
	// must not change or go away meanwhile, so the callers in this file hold the pernet lock.
	const struct mptcp_addr_info *addr = &entry->addr;
	struct nlattr *attr = nla_open_nest(msg, PMNL_A_ADDR);

	if (!attr)
		return -EMSGSIZE;
	// The chain stops at the first attribute that doesn't fit. The port is written even when it is
	// 0, converted back to host order, whereas the interface index is left out when it is 0.
	if (nla_put_u16(msg, PMNL_ADDR_A_FAMILY, addr->family) ||
	    nla_put_u16(msg, PMNL_ADDR_A_PORT, ntohs(addr->port)) || nla_put_u8(msg, PMNL_ADDR_A_ID, addr->id) ||
	    nla_put_u32(msg, PMNL_ADDR_A_FLAGS, entry->flags) ||
	    (entry->ifindex && nla_put_s32(msg, PMNL_ADDR_A_IF_IDX, entry->ifindex)) ||
	    (addr->family == AF_INET && nla_put_in_addr(msg, PMNL_ADDR_A_ADDR4, addr->addr.s_addr)) ||
	    (addr->family == AF_INET6 && nla_put(msg, PMNL_ADDR_A_ADDR6, 16, &addr->addr6))) {
		// Removing the half-built nest returns the message to its state before the call, so the
		// caller may cancel or free it.
		nla_drop_nest(msg, attr);
		return -EMSGSIZE;
	}
	nla_close_nest(msg, attr);
	return 0;
}

/* ---- Commands ---- */

namespace {

struct net_namespace *pm_net(const struct genl_info *info) { return genl_request_net(info); }

int mptcp_pm_nl_add_addr_doit(struct sk_buff *skb, struct genl_info *info)
{
	// Parses the endpoint into a stack copy and checks its flags before allocating, so a rejected
	// request has nothing to clean up.
	struct nlattr *attr = info->attrs[PMNL_A_ADDR];
	struct mptcp_pm_endpoint addr, *entry;
	struct nlattr *tb[PMNL_ADDR_A_MAX + 1];
	int ret;

	(void)skb;
	ret = mptcp_pm_parse_entry(attr, info, true, &addr);
	if (ret < 0)
		return ret;
	if (addr.addr.port && !mptcp_pm_endp_signal_only(addr.flags)) {
		nl_set_err_msg(info->extack, "flags must have signal and not subflow when using port");
		return -EINVAL;
	}
	if ((addr.flags & ENDP_FLAG_SIGNAL) && (addr.flags & ENDP_FLAG_FULLMESH)) {
		nl_set_err_msg(info->extack, "flags mustn't have both signal and fullmesh");
		return -EINVAL;
	}
	if (addr.flags & ENDP_FLAG_IMPLICIT) {
		nl_set_err_msg(info->extack, "can't create IMPLICIT endpoint");
		return -EINVAL;
	}
	// The list entry needs its own heap memory because it outlives this call; the stack copy is
	// only for parsing and checking.
	entry = (struct mptcp_pm_endpoint *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry) {
		nl_set_err_msg(info->extack, "can't allocate addr");
		return -ENOMEM;
	}
	*entry = addr;
	entry->lsk = nullptr;
	// Only an explicit id attribute pins the id.
	struct mptcp_addr_info scratch = {};
	// mptcp_pm_parse_entry keeps its attribute table to itself, and an id of 0 in the result may
	// mean either "absent" or "sent as 0". The nest is therefore parsed once more to see whether
	// the attribute is there; the values in scratch are thrown away.
	bool has_id = !mptcp_pm_parse_addr_nest(tb, attr, info, &scratch, true) && tb[PMNL_ADDR_A_ID];
	ret = mptcp_pm_nl_add_endpoint(pm_net(info), entry, has_id, info);
	if (ret < 0) {
		// On failure the entry still belongs to this function and must be freed here. On success
		// it must not be touched any more.
		mptcp_pm_free_endpoint(entry);
		return ret;
	}
	return 0;
}

int mptcp_pm_nl_del_addr_doit(struct sk_buff *skb, struct genl_info *info)
{
	struct mptcp_pm_endpoint addr;
	int ret;

	(void)skb;
	// The family is optional, so an endpoint can be named by its id alone.
	ret = mptcp_pm_parse_entry(info->attrs[PMNL_A_ADDR], info, false, &addr);
	if (ret < 0)
		return ret;
	return mptcp_pm_nl_del_endpoint(pm_net(info), &addr, info);
}

int mptcp_pm_nl_get_addr_doit(struct sk_buff *skb, struct genl_info *info)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(pm_net(info));
	struct mptcp_pm_endpoint addr, *entry;
	struct sk_buff *msg;
	void *reply;
	int ret;

	(void)skb;
	ret = mptcp_pm_parse_entry(info->attrs[PMNL_A_ADDR], info, false, &addr);
	if (ret < 0)
		return ret;
	// The buffer is allocated before the lock is taken, since a GFP_KERNEL allocation may sleep
	// and that is forbidden under a spinlock.
	msg = nlmsg_new(MPTCP_PM_MSG_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	reply = genlmsg_put(msg, info->portid, info->seq, &mptcp_genl_family, 0, info->ghdr->cmd);
	if (!reply) {
		nl_set_err_msg(info->extack, "not enough space in Netlink message");
		ret = -EMSGSIZE;
		goto fail;
	}
	// The lock covers both the lookup and the copy into the message, because the entry pointer is
	// only used while the lock is held. Every path out of this section unlocks before it jumps or
	// sends.
	spin_lock_bh(&pernet->lock);
	entry = mptcp_pm_nl_lookup_by_id(pernet, addr.addr.id);
	if (!entry) {
		spin_unlock_bh(&pernet->lock);
		nl_set_err_msg(info->extack, "address not found");
		ret = -EINVAL;
		goto fail;
	}
	ret = mptcp_pm_fill_endpoint(msg, entry);
	spin_unlock_bh(&pernet->lock);
	if (ret)
		goto fail;
	genlmsg_end(msg, reply);
	// Sending takes over the message whether or not it succeeds, so this path must not reach the
	// free under fail.
	return nlmsg_unicast(pm_net(info)->genetlink_sock, msg, info->portid);
fail:
	nlmsg_free(msg);
	return ret;
}

// The dump cursor: the last endpoint id already dumped.
struct pm_dump_ctx {
	// Zero at the start of a dump, which makes the scan begin at the lowest id. Ids are dumped in
	// rising order, so one number is enough to resume.
	long last_id;
};
// The cursor is laid over the callback's scratch space, so it must fit there. The null pointer is
// never followed, because sizeof doesn't evaluate its operand.
static_assert(sizeof(struct pm_dump_ctx) <= sizeof(((struct netlink_callback *)nullptr)->ctx));

// Called repeatedly, with each call filling one buffer. With endpoints 1, 3 and 7 and room for
// two, the first call stores 3 in the cursor; the next starts at bit 3, skips it because 3 <= 3,
// and dumps 7.
int mptcp_pm_nl_dump_addrs(struct sk_buff *msg, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(msg->sk);
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);
	struct pm_dump_ctx *ctx = (struct pm_dump_ctx *)cb->ctx;
	int id = (int)ctx->last_id;

	spin_lock_bh(&pernet->lock);
	for (int i = id; i <= MPTCP_PM_MAX_ADDR_ID; i++) {
		struct mptcp_pm_endpoint *entry;
		void *hdr;

		// The bitmap spares a lookup for ids that are not in use.
		if (!test_bit(i, pernet->id_bitmap))
			continue;
		entry = mptcp_pm_nl_lookup_by_id(pernet, (unsigned int)i);
		if (!entry)
			break;
		if (entry->addr.id <= id)
			continue;
		hdr = genlmsg_put(msg, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, &mptcp_genl_family,
				  NLM_F_MULTI_MSG, PMNL_CMD_ENDP_GET);
		if (!hdr)
			break;
		if (mptcp_pm_fill_endpoint(msg, entry) < 0) {
			// The endpoint didn't fit. Cancelling removes its header too, and id stays at the last
			// complete endpoint, so the next call tries this one again.
			genlmsg_cancel(msg, hdr);
			break;
		}
		id = entry->addr.id;
		genlmsg_end(msg, hdr);
	}
	spin_unlock_bh(&pernet->lock);
	ctx->last_id = id;
	// A length above zero asks netlink to call again with a fresh buffer; a call that adds nothing
	// to an empty buffer returns 0 and ends the dump.
	return (int)msg->len;
}

int mptcp_pm_nl_flush_addrs_doit(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	mptcp_pm_nl_flush_endpoints(pm_net(info));
	return 0;
}

int mptcp_pm_nl_set_limits_doit(struct sk_buff *skb, struct genl_info *info)
{
	const struct nlattr *rcv_attr = info->attrs[PMNL_A_RCV_ADD_ADDRS], *sub_attr = info->attrs[PMNL_A_SUBFLOWS];
	unsigned int rcv = rcv_attr ? nla_get_u32(rcv_attr) : 0, sub = sub_attr ? nla_get_u32(sub_attr) : 0;
	int ret;

	(void)skb;
	// A null pointer marks a limit the request did not contain, which keeps "not sent" distinct
	// from an explicit 0.
	ret = mptcp_pm_nl_set_limits(pm_net(info), rcv_attr ? &rcv : nullptr, sub_attr ? &sub : nullptr);
	if (ret)
		nl_set_err_msg(info->extack, "limit greater than maximum");
	return ret;
}

int mptcp_pm_nl_get_limits_doit(struct sk_buff *skb, struct genl_info *info)
{
	unsigned int rcv, sub;
	struct sk_buff *msg;
	void *reply;
	int ret;

	(void)skb;
	msg = nlmsg_new(MPTCP_PM_MSG_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	reply = genlmsg_put(msg, info->portid, info->seq, &mptcp_genl_family, 0, PMNL_CMD_LIMITS_GET);
	if (!reply)
		goto fail;
	// Both limits are copied into locals first, so no lock needs to be held here while the message
	// is written.
	mptcp_pm_nl_get_limits(pm_net(info), &rcv, &sub);
	if (nla_put_u32(msg, PMNL_A_RCV_ADD_ADDRS, rcv) || nla_put_u32(msg, PMNL_A_SUBFLOWS, sub))
		goto fail;
	genlmsg_end(msg, reply);
	ret = nlmsg_unicast(pm_net(info)->genetlink_sock, msg, info->portid);
	return ret < 0 ? ret : 0;
fail:
	nl_set_err_msg(info->extack, "not enough space in Netlink message");
	nlmsg_free(msg);
	return -EMSGSIZE;
}

int mptcp_pm_nl_set_flags_doit(struct sk_buff *skb, struct genl_info *info)
{
	struct mptcp_pm_endpoint loc, rem_entry;
	// Stays all zero when the request has no remote address.
	struct mptcp_addr_info rem = {};
	int ret;

	(void)skb;
	ret = mptcp_pm_parse_entry(info->attrs[PMNL_A_ADDR], info, false, &loc);
	if (ret < 0)
		return ret;
	if (info->attrs[PMNL_A_ADDR_REMOTE]) {
		ret = mptcp_pm_parse_entry(info->attrs[PMNL_A_ADDR_REMOTE], info, false, &rem_entry);
		if (ret < 0)
			return ret;
		rem = rem_entry.addr;
	}
	// The token attribute is handed on unparsed and is null when absent. Of the local flags, only
	// the backup bit is turned into the wanted new state.
	return mptcp_pm_set_flags(pm_net(info), info->attrs[PMNL_A_TOKEN], &loc, &rem,
				  !!(loc.flags & ENDP_FLAG_BACKUP));
}

// Exempts both the do and the dump handlers from strict attribute validation; pm_op gives it to
// every command.
constexpr u8 PM_LENIENT = GENL_NO_STRICT_DO | GENL_NO_STRICT_DUMP;

constexpr struct genl_small_op pm_op(u8 cmd, genl_doit_t doit, u8 flags, genl_dumpit_t dumpit = nullptr)
{
	struct genl_small_op op = {};
	op.doit = doit;
	op.dumpit = dumpit;
	op.cmd = cmd;
	op.flags = flags;
	op.validate = PM_LENIENT;
	return op;
}

// Commands that change something require admin rights in the network namespace, while the two that
// only read pass 0. Only PMNL_CMD_ENDP_GET has a dump handler, so it serves both one endpoint and
// the whole list.
const struct genl_small_op mptcp_pm_ops[] = {
	pm_op(PMNL_CMD_ENDP_ADD, mptcp_pm_nl_add_addr_doit, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_ENDP_DEL, mptcp_pm_nl_del_addr_doit, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_ENDP_GET, mptcp_pm_nl_get_addr_doit, 0, mptcp_pm_nl_dump_addrs),
	pm_op(PMNL_CMD_ENDP_FLUSH, mptcp_pm_nl_flush_addrs_doit, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_LIMITS_SET, mptcp_pm_nl_set_limits_doit, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_LIMITS_GET, mptcp_pm_nl_get_limits_doit, 0),
	pm_op(PMNL_CMD_ENDP_SET_FLAGS, mptcp_pm_nl_set_flags_doit, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_ANNOUNCE, mptcp_userspace_pm_announce, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_REMOVE, mptcp_userspace_pm_remove, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_SUBFLOW_CREATE, mptcp_userspace_pm_subflow_create, GENL_OP_NS_ADMIN),
	pm_op(PMNL_CMD_SUBFLOW_DESTROY, mptcp_userspace_pm_subflow_destroy, GENL_OP_NS_ADMIN),
};

struct genl_mcast_group pm_group(const char *name, u8 flags)
{
	struct genl_mcast_group g = {};
	strscpy(g.name, name, sizeof(g.name));
	g.flags = flags;
	return g;
}

// Filled in by mptcp_pm_genl_register, since strscpy has to run at run time. The position matters:
// MPTCP_PM_EV_GRP is used as the offset of the event group.
struct genl_mcast_group mptcp_pm_mcgrps[2];

} // namespace

// The id and first_group start at 0 and are assigned by registration, which is why the object
// isn't const. With parallel at 0, generic netlink runs the family's commands one at a time.
struct genl_family mptcp_genl_family = {
	.header_size = 0,
	.name = MPTCP_PM_NAME,
	.version = MPTCP_PM_VER,
	.maxattr = PMNL_A_MAX,
	.ns_aware = 1,
	.parallel = 0,
	.full_op_count = 0,
	.small_op_count = ARRAY_SIZE(mptcp_pm_ops),
	.split_op_count = 0,
	.group_count = ARRAY_SIZE(mptcp_pm_mcgrps),
	.strict_start_cmd = PMNL_CMD_SUBFLOW_DESTROY + 1,
	.policy = mptcp_pm_nl_policy,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = nullptr,
	.small_op_array = mptcp_pm_ops,
	.split_op_array = nullptr,
	.group_array = mptcp_pm_mcgrps,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};

// The groups must be filled before the family is registered, because registration reads their
// names and flags.
int mptcp_pm_genl_register(void)
{
	mptcp_pm_mcgrps[0] = pm_group(MPTCP_PM_CMD_GRP_NAME, 0);
	// Events tell who talks to whom: only administrators may listen.
	mptcp_pm_mcgrps[1] = pm_group(MPTCP_PM_EV_GRP_NAME, GENL_GRP_NS_ADMIN);
	return genl_register_family(&mptcp_genl_family);
}

/* ---- Events ---- */

namespace {

bool pm_events_heard(const struct net_namespace *net)
{
	// The namespace may have no netlink socket, and before registration the family id is 0 and
	// first_group means nothing yet, so both are checked before the listener lookup.
	struct sock *nl = net->genetlink_sock;

	return nl && mptcp_genl_family.id && netlink_has_listeners(nl, mptcp_genl_family.first_group + MPTCP_PM_EV_GRP);
}

// An event message with its header, or null when nobody listens or there is no memory.
struct sk_buff *pm_event_new(const struct net_namespace *net, u8 type, gfp_t gfp, void **nlh)
{
	struct sk_buff *skb;

	// Checking for listeners first keeps the common case without a monitor free of any allocation.
	if (!pm_events_heard(net))
		return nullptr;
	skb = nlmsg_new(MPTCP_PM_MSG_SIZE, gfp);
	if (!skb)
		return nullptr;
	*nlh = genlmsg_put(skb, 0, 0, &mptcp_genl_family, 0, type);
	if (!*nlh) {
		nlmsg_free(skb);
		return nullptr;
	}
	return skb;
}

// Finishes the message and multicasts it, or drops it when building failed.
void pm_event_send(struct net_namespace *net, struct sk_buff *skb, void *nlh, int err, gfp_t gfp)
{
	// Any non-zero value counts as failure, since some callers pass the 1 of a chain of || rather
	// than an errno.
	if (err) {
		nlmsg_free(skb);
		return;
	}
	genlmsg_end(skb, nlh);
	// The multicast takes over the message, so it isn't freed here even when delivery fails.
	genl_multicast_netns(&mptcp_genl_family, net, skb, 0, MPTCP_PM_EV_GRP, gfp);
}

// One address as its family's attribute; any other family is a fault of the caller.
int pm_put_address(struct sk_buff *skb, u16 family, int type4, const void *addr4, int type6, const void *addr6)
{
	// Both address pointers are passed in by the caller, but only the one matching the family is
	// read.
	switch (family) {
	case AF_INET:
		return nla_put(skb, type4, 4, addr4);
	case AF_INET6:
		return nla_put(skb, type6, 16, addr6);
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
}

int pm_put_addr_pair(struct sk_buff *skb, const struct sock *ssk)
{
	const struct mptcp_subflow_context *sf = mptcp_subflow_ctx(ssk);
	const struct inet_sock *issk = inet_sk(ssk);

	if (nla_put_u16(skb, PMNL_EA_FAMILY, ssk->skc_family) ||
	    pm_put_address(skb, ssk->skc_family, PMNL_EA_SADDR4, &issk->inet_saddr, PMNL_EA_SADDR6,
			   &ssk->skc_v6_rcv_saddr) ||
	    pm_put_address(skb, ssk->skc_family, PMNL_EA_DADDR4, &ssk->skc_daddr, PMNL_EA_DADDR6, &ssk->skc_v6_daddr))
		return -EMSGSIZE;
	// Ports in events are copied raw and so stay in network byte order, unlike the host-order port
	// of the endpoint commands.
	if (nla_put(skb, PMNL_EA_SPORT, 2, &issk->inet_sport) || nla_put(skb, PMNL_EA_DPORT, 2, &ssk->skc_dport))
		return -EMSGSIZE;
	if (WARN_ON_ONCE(!sf))
		return -EINVAL;
	// A negative local_id has no place in an unsigned byte and is reported as 0.
	if (nla_put_u8(skb, PMNL_EA_LOC_ID, sf->local_id < 0 ? 0 : (u8)sf->local_id) ||
	    nla_put_u8(skb, PMNL_EA_REM_ID, sf->remote_id))
		return -EMSGSIZE;
	return 0;
}

int pm_put_sub_info(struct sk_buff *skb, const struct mptcp_sock *msk, const struct sock *ssk)
{
	const struct mptcp_subflow_context *sf = mptcp_subflow_ctx(ssk);
	int err = READ_ONCE(ssk->sk_err);

	if (nla_put_u32(skb, PMNL_EA_TOKEN, READ_ONCE(msk->token)))
		return -EMSGSIZE;
	// This call must come before sf is used below: it fails when the subflow context is null, so
	// the later reads of sf are only reached with a valid one.
	if (pm_put_addr_pair(skb, ssk))
		return -EMSGSIZE;
	if (nla_put_u8(skb, PMNL_EA_BACKUP, sf->backup))
		return -EMSGSIZE;
	if (ssk->skc_bound_dev_if && nla_put_s32(skb, PMNL_EA_IF_IDX, ssk->skc_bound_dev_if))
		return -EMSGSIZE;
	// The subflow's error is reported only while the MPTCP connection itself is still established.
	// It was read once at the top, so the value tested is the value sent.
	if (err && ((const struct sock *)msk)->skc_state == SK_ST_ESTABLISHED &&
	    nla_put_u8(skb, PMNL_EA_ERROR, (u8)err))
		return -EMSGSIZE;
	return 0;
}

int pm_put_conn_info(struct sk_buff *skb, const struct mptcp_sock *msk, const struct sock *ssk)
{
	if (nla_put_u32(skb, PMNL_EA_TOKEN, READ_ONCE(msk->token)) ||
	    nla_put_u8(skb, PMNL_EA_SERVER_SIDE, READ_ONCE(msk->pm.server_side)))
		return -EMSGSIZE;
	// The flags attribute appears only when the peer has set this bit; a listener must take its
	// absence as no flags.
	if (READ_ONCE(msk->pm.remote_deny_join_id0) &&
	    nla_put_u16(skb, PMNL_EA_FLAGS, PMNL_EV_FLAG_DENY_JOIN_ID0))
		return -EMSGSIZE;
	return pm_put_addr_pair(skb, ssk);
}

} // namespace

bool mptcp_pm_userspace_active(const struct mptcp_sock *msk)
{
	// A listener on the event group is taken as the sign of a userspace manager, so the answer can
	// change whenever one joins or leaves.
	return pm_events_heard(sock_net((const struct sock *)msk));
}

// Builds and sends one connection or subflow event. The type selects the attributes; ssk is not
// read for PMNL_EV_CLOSED, but the other handled types need it. Nothing is returned, so a caller
// can't tell whether the event was sent.
void mptcp_pm_event(enum mptcp_event_type type, const struct mptcp_sock *msk, const struct sock *ssk, gfp_t gfp)
{
	struct net_namespace *net = sock_net((const struct sock *)msk);
	void *nlh = nullptr;
	struct sk_buff *skb = pm_event_new(net, (u8)type, gfp, &nlh);
	int err = 0;

	if (!skb)
		return;
	switch (type) {
	case PMNL_EV_CREATED:
	case PMNL_EV_ESTABLISHED:
		err = pm_put_conn_info(skb, msk, ssk);
		break;
	case PMNL_EV_CLOSED:
		err = nla_put_u32(skb, PMNL_EA_TOKEN, READ_ONCE(msk->token));
		break;
	case PMNL_EV_SUB_CLOSED:
		err = pm_put_sub_info(skb, msk, ssk);
		if (!err) {
			const struct mptcp_subflow_context *sf = mptcp_subflow_ctx(ssk);

			// The reset details are added only if a reset was recorded, so their absence tells the
			// listener that none was seen.
			if (sf->reset_seen && (nla_put_u32(skb, PMNL_EA_RESET_REASON, sf->reset_reason) ||
					       nla_put_u32(skb, PMNL_EA_RESET_FLAGS, sf->reset_transient)))
				err = -EMSGSIZE;
		}
		break;
	case PMNL_EV_SUB_ESTABLISHED:
	case PMNL_EV_SUB_PRIORITY:
		err = pm_put_sub_info(skb, msk, ssk);
		break;
	default:
		WARN_ON_ONCE(1);
		err = -EINVAL;
		break;
	}
	pm_event_send(net, skb, nlh, err, gfp);
}

void mptcp_pm_event_addr_announced(const struct sock *ssk, const struct mptcp_addr_info *info)
{
	const struct mptcp_sock *msk = mptcp_sk(mptcp_subflow_ctx(ssk)->conn);
	struct net_namespace *net = sock_net(ssk);
	void *nlh = nullptr;
	// GFP_ATOMIC lets the event be raised where sleeping is not allowed.
	struct sk_buff *skb = pm_event_new(net, PMNL_EV_ANNOUNCED, GFP_ATOMIC, &nlh);
	// Without a port of its own the address is on the subflow's peer port.
	__be16 port = info->port ? info->port : ssk->skc_dport;

	if (!skb)
		return;
	// The || chain yields 0 or 1, which is all pm_event_send needs. The id and address go into the
	// remote and destination attributes because they describe the peer's side.
	int err = nla_put_u32(skb, PMNL_EA_TOKEN, READ_ONCE(msk->token)) ||
		  nla_put_u8(skb, PMNL_EA_REM_ID, info->id) || nla_put(skb, PMNL_EA_DPORT, 2, &port) ||
		  pm_put_address(skb, info->family, PMNL_EA_DADDR4, &info->addr, PMNL_EA_DADDR6, &info->addr6);
	pm_event_send(net, skb, nlh, err, GFP_ATOMIC);
}

void mptcp_pm_event_addr_removed(const struct mptcp_sock *msk, u8 id)
{
	struct net_namespace *net = sock_net((const struct sock *)msk);
	void *nlh = nullptr;
	struct sk_buff *skb = pm_event_new(net, PMNL_EV_REMOVED, GFP_ATOMIC, &nlh);

	if (!skb)
		return;
	// Only the token and the id are sent, so a listener must remember which address was announced
	// under that id.
	int err = nla_put_u32(skb, PMNL_EA_TOKEN, READ_ONCE(msk->token)) || nla_put_u8(skb, PMNL_EA_REM_ID, id);
	pm_event_send(net, skb, nlh, err, GFP_ATOMIC);
}

void mptcp_pm_event_listener(const struct sock *ssk, enum mptcp_event_type event)
{
	const struct inet_sock *issk = inet_sk(ssk);
	struct net_namespace *net = sock_net(ssk);
	void *nlh = nullptr;
	// GFP_KERNEL may sleep, so this must not be called in atomic context, unlike the two address
	// events above.
	struct sk_buff *skb = pm_event_new(net, (u8)event, GFP_KERNEL, &nlh);

	if (!skb)
		return;
	// A listening socket has no peer and the message has no token, so it carries only the family,
	// the local port and the local address.
	int err = nla_put_u16(skb, PMNL_EA_FAMILY, ssk->skc_family) || nla_put(skb, PMNL_EA_SPORT, 2, &issk->inet_sport) ||
		  pm_put_address(skb, ssk->skc_family, PMNL_EA_SADDR4, &issk->inet_saddr, PMNL_EA_SADDR6,
				 &ssk->skc_v6_rcv_saddr);
	pm_event_send(net, skb, nlh, err, GFP_KERNEL);
}
