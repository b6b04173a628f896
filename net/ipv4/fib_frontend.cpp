// The FIB front end: the namespace's tables by id, the lookup of the main
// and default tables, address types and the address a packet was sent
// to. The table hash is made when the first table is.
#include <net/ip_fib.h>
#include <net/lwtunnel.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <net/in_device.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/byteorder.h>
#include <zelvo/netlink.h>
#include <zelvo/string.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/sock.h>
#include <net/in_device.h>
#include <net/xfrm.h>
#include <zelvo/capability.h>
#include <zelvo/uaccess.h>
#include <zelvo/rtnetlink.h>
#include <uapi/if.h>
#include <uapi/ifaddr.h>
#include <net/arp.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <net/flow_dissector.h>

// The two ECN bits of a TOS byte; routes never select on them.
#define FIB_ECN_BITS 0x03
// The netlink protocol of the FIB lookup socket.
#define NETLINK_FIB_LOOKUP 10

static struct hlist_head *fib_table_bucket(struct net_namespace *net, u32 id)
{
	return &net->ipv4.fib.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
}

struct fib_table *fib_table_get(struct net_namespace *net, u32 id)
{
	struct fib_table *tb;

	if (id == 0)
		id = RT_TABLE_MAIN;
	if (!net->ipv4.fib.fib_table_hash)
		return nullptr;
	hlist_for_each_entry_rcu(tb, fib_table_bucket(net, id), tb_hlist) {
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

struct fib_table *fib_new_table(struct net_namespace *net, u32 id)
{
	struct fib_table *tb, *alias = nullptr;

	if (id == 0)
		id = RT_TABLE_MAIN;
	tb = fib_table_get(net, id);
	if (tb)
		return tb;

	if (!net->ipv4.fib.fib_table_hash) {
		net->ipv4.fib.fib_table_hash =
			(struct hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL);
		if (!net->ipv4.fib.fib_table_hash)
			return nullptr;
		net->ipv4.fib.sysctl_fib_multipath_hash_fields = 7;
	}

	// Without custom rules the local table shares the main table's trie.
	if (id == RT_TABLE_LOCAL && !net->ipv4.fib.fib_has_custom_rules) {
		alias = fib_new_table(net, RT_TABLE_MAIN);
		if (!alias)
			return nullptr;
	}

	tb = fib_table_alloc(id, alias);
	if (!tb)
		return nullptr;

	switch (id) {
	case RT_TABLE_MAIN:
		WRITE_ONCE(net->ipv4.fib.fib_main, tb);
		break;
	case RT_TABLE_DEFAULT:
		WRITE_ONCE(net->ipv4.fib.fib_default, tb);
		break;
	default:
		break;
	}
	hlist_add_head_rcu(&tb->tb_hlist, fib_table_bucket(net, id));
	return tb;
}

int fib_lookup(struct net_namespace *net, const struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct fib_table *tb;
	int err = -ENETUNREACH;

	flags |= FIB_LOOKUP_NOREF;
	if (net->ipv4.fib.fib_has_custom_rules) {
		// The rules may point the flow at its layer-3 master; the caller's key stays as it was.
		struct flowi4 fl4 = *flp;

		rcu_read_lock();
		err = __fib_lookup(net, &fl4, res, flags);
		rcu_read_unlock();
		return err;
	}
	res->tclassid = 0;
	rcu_read_lock();
	tb = READ_ONCE(net->ipv4.fib.fib_main);
	if (tb)
		err = fib_table_lookup(tb, flp, res, flags);
	if (err == -EAGAIN || !tb) {
		tb = READ_ONCE(net->ipv4.fib.fib_default);
		err = tb ? fib_table_lookup(tb, flp, res, flags) : -ENETUNREACH;
	}
	if (err == -EAGAIN)
		err = -ENETUNREACH;
	rcu_read_unlock();
	return err;
}

static unsigned int __inet_dev_addr_type(struct net_namespace *net, const struct net_device *dev, __be32 addr,
					 u32 tb_id)
{
	struct flowi4 fl4 = {};
	struct fib_result res;
	unsigned int ret = RTN_BROADCAST;
	struct fib_table *table;
	u32 a = ntohl(addr);

	if (a == 0 || a == 0xffffffffu)
		return RTN_BROADCAST;
	if ((a & 0xf0000000u) == 0xe0000000u)
		return RTN_MULTICAST;

	fl4.daddr = addr;
	rcu_read_lock();
	table = fib_table_get(net, tb_id);
	if (table) {
		ret = RTN_UNICAST;
		if (!fib_table_lookup(table, &fl4, &res, FIB_LOOKUP_NOREF)) {
			struct fib_nh_common *nhc = res.nhc;

			if (!dev || dev == nhc->nhc_dev)
				ret = res.type;
		}
	}
	rcu_read_unlock();
	return ret;
}

unsigned int inet_addr_type_table(struct net_namespace *net, __be32 addr, u32 tb_id)
{
	return __inet_dev_addr_type(net, nullptr, addr, tb_id);
}

unsigned int inet_addr_type(struct net_namespace *net, __be32 addr)
{
	return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL);
}

unsigned int inet_dev_addr_type(struct net_namespace *net, const struct net_device *dev, __be32 addr)
{
	u32 rt_table = l3mdev_fib_table_rcu(dev);

	return __inet_dev_addr_type(net, dev, addr, rt_table ? rt_table : RT_TABLE_LOCAL);
}

unsigned int inet_addr_type_dev_table(struct net_namespace *net, const struct net_device *dev, __be32 addr)
{
	u32 rt_table = l3mdev_fib_table_rcu(dev);

	return __inet_dev_addr_type(net, nullptr, addr, rt_table ? rt_table : RT_TABLE_LOCAL);
}

__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_device *dev = skb->dev;
	const struct ipv4_header *iph = ipv4_hdr(skb);
	int scope = RT_SCOPE_UNIVERSE;

	if (rt && (rt->rt_flags & IPV4_RT_LOCAL) && !(rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST)))
		return iph->daddr;
	if (iph->saddr) {
		// The address the route back to the sender would leave from.
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		struct net_namespace *net = dev_net(dev);
		struct flowi4 fl4 = {};
		struct fib_result res;

		fl4.flowi4_iif = 1; // the loopback device
		fl4.flowi4_l3mdev = l3mdev_master_ifindex_rcu(dev);
		fl4.daddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & 0x1C;
		fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
		fl4.flowi4_mark = in_dev && IN_DEV_OR_ALL(in_dev, IN4CONF_SRC_VMARK) ? skb->mark : 0;
		if (!fib_lookup(net, &fl4, &res, 0))
			return fib_result_src(net, &res);
	} else {
		scope = RT_SCOPE_LINK;
	}
	return inet_select_addr(dev, iph->saddr, scope);
}

// Route messages: every attribute is checked by type; from the nexthop id on,
// attributes this code does not know are refused.
static constexpr auto rtm_ipv4_policy_table = [] {
	struct {
		struct nla_policy p[RTA_MAX + 1];
	} t = {};
	t.p[RTA_UNSPEC].strict_start_type = RTA_NH_ID;
	const int u32s[] = {RTA_DST,  RTA_SRC,   RTA_IIF, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY,
			    RTA_PREFSRC, RTA_FLOW, RTA_TABLE, RTA_MARK, RTA_UID, RTA_NH_ID};
	for (int a : u32s)
		t.p[a] = nla_pol(NLA_U32);
	t.p[RTA_METRICS] = nla_pol(NLA_NESTED);
	t.p[RTA_ENCAP] = nla_pol(NLA_NESTED);
	t.p[RTA_MULTIPATH] = nla_pol(NLA_UNSPEC, sizeof(struct rtnexthop));
	t.p[RTA_ENCAP_TYPE] = nla_pol(NLA_U16);
	t.p[RTA_SPORT] = nla_pol(NLA_U16);
	t.p[RTA_DPORT] = nla_pol(NLA_U16);
	t.p[RTA_IP_PROTO] = nla_pol(NLA_U8);
	return t;
}();
const struct nla_policy *const rtm_ipv4_policy = rtm_ipv4_policy_table.p;

int fib_gw_parse_via(struct fib_config *cfg, struct nlattr *nla, struct netlink_ext_ack *extack)
{
	int alen = (int)nla_len(nla) - (int)offsetof(struct rtvia, rtvia_addr);
	const struct rtvia *via = (const struct rtvia *)nla_data(nla);

	if (nla_len(nla) < offsetof(struct rtvia, rtvia_addr)) {
		nl_set_err_msg(extack, "Invalid attribute length for RTA_VIA");
		return -EINVAL;
	}
	switch (via->rtvia_family) {
	case AF_INET:
		if (alen != (int)sizeof(__be32)) {
			nl_set_err_msg(extack, "Invalid IPv4 address in RTA_VIA");
			return -EINVAL;
		}
		cfg->fc_gw_family = AF_INET;
		memcpy(&cfg->fc_gw4, via->rtvia_addr, sizeof(__be32));
		return 0;
	case AF_INET6:
		if (alen != (int)sizeof(struct in6_addr)) {
			nl_set_err_msg(extack, "Invalid IPv6 address in RTA_VIA");
			return -EINVAL;
		}
		cfg->fc_gw_family = AF_INET6;
		memcpy(&cfg->fc_gw6, via->rtvia_addr, sizeof(struct in6_addr));
		return 0;
	default:
		nl_set_err_msg(extack, "Unsupported address family in RTA_VIA");
		return -EINVAL;
	}
}

int fib_config_from_msg(struct net_namespace *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg,
			struct netlink_ext_ack *extack)
{
	struct nlattr *tb[RTA_MAX + 1];
	bool has_gw = false, has_via = false;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg)))
		return -EINVAL;
	err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(struct rtmsg)), nlmsg_attrlen(nlh, sizeof(struct rtmsg)),
			  rtm_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;

	memset(cfg, 0, sizeof(*cfg));
	const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);
	if (rtm->rtm_tos & FIB_ECN_BITS) {
		nl_set_err_msg(extack, "Invalid dsfield (tos): ECN bits must be 0");
		return -EINVAL;
	}
	cfg->fc_dscp = rtm->rtm_tos;
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlinfo.portid = NL_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = net;

	if (cfg->fc_type > RTN_MAX) {
		nl_set_err_msg(extack, "Invalid route type");
		return -EINVAL;
	}

	if (tb[RTA_DST])
		cfg->fc_dst = nla_get_in_addr(tb[RTA_DST]);
	if (tb[RTA_OIF])
		cfg->fc_oif = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_GATEWAY]) {
		has_gw = true;
		cfg->fc_gw4 = nla_get_in_addr(tb[RTA_GATEWAY]);
		if (cfg->fc_gw4)
			cfg->fc_gw_family = AF_INET;
	}
	if (tb[RTA_VIA]) {
		has_via = true;
		err = fib_gw_parse_via(cfg, tb[RTA_VIA], extack);
		if (err)
			return err;
	}
	if (tb[RTA_PRIORITY])
		cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_PREFSRC])
		cfg->fc_prefsrc = nla_get_in_addr(tb[RTA_PREFSRC]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = (struct nlattr *)nla_data(tb[RTA_METRICS]);
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_MULTIPATH]) {
		err = lwtunnel_valid_encap_type_attr((struct nlattr *)nla_data(tb[RTA_MULTIPATH]),
						     nla_len(tb[RTA_MULTIPATH]), extack);
		if (err < 0)
			return err;
		cfg->fc_mp = (struct rtnexthop *)nla_data(tb[RTA_MULTIPATH]);
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_FLOW])
		cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
	if (tb[RTA_ENCAP])
		cfg->fc_encap = tb[RTA_ENCAP];
	if (tb[RTA_ENCAP_TYPE]) {
		cfg->fc_encap_type = nla_get_u16(tb[RTA_ENCAP_TYPE]);
		err = lwtunnel_valid_encap_type(cfg->fc_encap_type, extack);
		if (err < 0)
			return err;
	}
	if (tb[RTA_NH_ID])
		cfg->fc_nh_id = nla_get_u32(tb[RTA_NH_ID]);

	if (cfg->fc_dst_len > 32) {
		nl_set_err_msg(extack, "Invalid prefix length");
		return -EINVAL;
	}
	if (cfg->fc_dst_len < 32 && (ntohl(cfg->fc_dst) << cfg->fc_dst_len)) {
		nl_set_err_msg(extack, "Invalid prefix for given prefix length");
		return -EINVAL;
	}
	if (cfg->fc_nh_id && (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_encap || cfg->fc_mp)) {
		nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
		return -EINVAL;
	}
	if (has_gw && has_via) {
		nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
		return -EINVAL;
	}
	if (!cfg->fc_table)
		cfg->fc_table = RT_TABLE_MAIN;
	return 0;
}

int inet_route_new_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = fib_config_from_msg(net, skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	tb = fib_new_table(net, cfg.fc_table);
	if (!tb)
		return -ENOBUFS;
	err = fib_table_insert(net, tb, &cfg, extack);
	if (!err && cfg.fc_type == RTN_LOCAL)
		net->ipv4.fib.fib_has_custom_local_routes = true;
	return err;
}

int inet_route_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = fib_config_from_msg(net, skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	if (cfg.fc_nh_id && !nexthop_find_by_id(net, cfg.fc_nh_id)) {
		nl_set_err_msg(extack, "Nexthop id does not exist");
		return -EINVAL;
	}
	tb = fib_table_get(net, cfg.fc_table);
	if (!tb) {
		nl_set_err_msg(extack, "FIB table does not exist");
		return -ESRCH;
	}
	return fib_table_delete(net, tb, &cfg, extack);
}

static bool fib_nhc_uses_dev(const struct fib_nh_common *nhc, const struct net_device *dev)
{
	return nhc->nhc_dev == dev || (nhc->nhc_dev && l3mdev_master_ifindex_rcu(nhc->nhc_dev) == dev->ifindex);
}

bool fib_info_nh_uses_dev(struct fib_info *fi, const struct net_device *dev)
{
	if (fi->nh) {
		for (unsigned int i = 0; i < nexthop_num_path(fi->nh); i++)
			if (fib_nhc_uses_dev(nexthop_fib_nhc(fi->nh, (int)i), dev))
				return true;
		return false;
	}
	for (int i = 0; i < fi->fib_nhs; i++)
		if (fib_nhc_uses_dev(&fi->fib_nh[i].nh_common, dev))
			return true;
	return false;
}

int ip_valid_fib_dump_req(struct net_namespace *net, const struct nlmsghdr *nlh, struct fib_dump_filter *filter,
			  struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[RTA_MAX + 1];
	int err;

	ASSERT_RTNL();
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg))) {
		nl_set_err_msg(extack, "Invalid header for FIB dump request");
		return -EINVAL;
	}
	const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);
	if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
		nl_set_err_msg(extack, "Invalid values in header for FIB dump request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
		nl_set_err_msg(extack, "Invalid flags for FIB dump request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & RTM_F_CLONED)
		filter->dump_routes = false;
	else
		filter->dump_exceptions = false;
	filter->flags = rtm->rtm_flags;
	filter->protocol = rtm->rtm_protocol;
	filter->rt_type = rtm->rtm_type;
	filter->table_id = rtm->rtm_table;

	err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)),
			  rtm_ipv4_policy, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= RTA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_TABLE:
			filter->table_id = nla_get_u32(tb[i]);
			break;
		case RTA_OIF:
			filter->dev = __dev_get_by_index(net, (int)nla_get_u32(tb[i]));
			if (!filter->dev)
				return -ENODEV;
			break;
		default:
			nl_set_err_msg(extack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
		filter->filter_set = true;
		cb->answer_flags = NLM_F_DUMP_FILTERED;
	}
	return 0;
}

int inet_route_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct fib_dump_filter filter = {};
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	unsigned int h, s_h;
	unsigned int e = 0, s_e;
	struct fib_table *tb;
	int dumped = 0;
	int err;

	filter.dump_routes = true;
	filter.dump_exceptions = true;
	if (cb->strict_check) {
		err = ip_valid_fib_dump_req(net, nlh, &filter, cb);
		if (err < 0)
			return err;
	} else if (nlmsg_len(nlh) >= (int)sizeof(struct rtmsg)) {
		const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);

		filter.flags = rtm->rtm_flags & (RTM_F_PREFIX | RTM_F_CLONED);
	}
	// There are no prefix routes in IPv4.
	if (filter.flags & RTM_F_PREFIX)
		return (int)skb->len;

	if (filter.table_id) {
		tb = fib_table_get(net, filter.table_id);
		if (!tb) {
			if (nlmsg_len(nlh) > 0 && ((const struct rtmsg *)nlmsg_data(nlh))->rtm_family == AF_INET) {
				nl_set_err_msg(cb->extack, "ipv4: FIB table does not exist");
				return -ENOENT;
			}
			return (int)skb->len;
		}
		rcu_read_lock();
		err = fib_table_dump(tb, skb, cb, &filter);
		rcu_read_unlock();
		return skb->len ? (int)skb->len : err;
	}

	s_h = (unsigned int)cb->words[0];
	s_e = (unsigned int)cb->words[1];
	rcu_read_lock();
	for (h = s_h; h < FIB_TABLE_HASHSZ && net->ipv4.fib.fib_table_hash; h++, s_e = 0) {
		struct hlist_head *head = &net->ipv4.fib.fib_table_hash[h];

		e = 0;
		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			if (e < s_e)
				goto next;
			if (dumped)
				memset(&cb->words[2], 0, sizeof(cb->words) - 2 * sizeof(cb->words[0]));
			err = fib_table_dump(tb, skb, cb, &filter);
			if (err < 0) {
				if (likely(skb->len))
					err = (int)skb->len;
				goto out;
			}
			dumped = 1;
		next:
			e++;
		}
	}
	err = (int)skb->len;
	h = FIB_TABLE_HASHSZ;
	e = 0;
out:
	rcu_read_unlock();
	cb->words[1] = e;
	cb->words[0] = h;
	return err;
}

// The reverse-path check with every step: the route back to the source
// must be usable and, with strict filtering, leave through the device.
static int __fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 dscp, int oif,
				 struct net_device *dev, int rpf, struct in_device *idev, u32 *itag)
{
	struct net_namespace *net = dev_net(dev);
	struct flowi4 fl4 = {};
	struct fib_result res;
	bool dev_match;
	int ret, no_addr;

	fl4.flowi4_oif = 0;
	fl4.flowi4_l3mdev = l3mdev_master_ifindex_rcu(dev);
	fl4.flowi4_iif = oif ? oif : 1; // the loopback device
	fl4.daddr = src;
	fl4.saddr = dst;
	fl4.flowi4_tos = dscp;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_mark = IN_DEV_OR_ALL(idev, IN4CONF_SRC_VMARK) ? skb->mark : 0;
	// Rules on the protocol or ports see the packet's, with the ports swapped as for the reply.
	if (net->ipv4.fib.fib_rules_require_fldissect) {
		struct flow_keys keys;

		memset(&keys, 0, sizeof(keys));
		if (__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0,
				       FLOW_DISSECTOR_F_STOP_AT_ENCAP)) {
			fl4.flowi4_proto = keys.basic.ip_proto;
			fl4.fl4_sport = keys.ports.dst;
			fl4.fl4_dport = keys.ports.src;
		}
	}
	no_addr = !idev->ifa_list;

	if (fib_lookup(net, &fl4, &res, 0))
		goto last_resort;
	if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !IN_DEV_OR_ALL(idev, IN4CONF_ACCEPT_LOCAL)))
		return -EINVAL;

	*itag = 0;
	if (res.nhc && res.nhc->nhc_family == AF_INET)
		*itag = container_of(res.nhc, struct fib_nh, nh_common)->nh_tclassid << 16;
	if (!*itag)
		*itag = res.tclassid << 16;
	*itag |= res.tclassid >> 16;

	dev_match = fib_info_nh_uses_dev(res.fi, dev) || (res.type == RTN_LOCAL && dev == net->loopback);
	if (dev_match)
		return res.nhc->nhc_scope >= RT_SCOPE_HOST;
	if (no_addr)
		goto last_resort;
	if (rpf == 1)
		return -EXDEV;

	fl4.flowi4_oif = dev->ifindex;
	ret = 0;
	if (fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) == 0 && res.type == RTN_UNICAST)
		ret = res.nhc->nhc_scope >= RT_SCOPE_HOST;
	return ret;

last_resort:
	if (rpf)
		return -EXDEV;
	*itag = 0;
	return 0;
}

int fib_validate_source_full(struct sk_buff *skb, __be32 src, __be32 dst, u8 dscp, int oif, struct net_device *dev,
			     struct in_device *idev, u32 *itag)
{
	int r = skb_sec_path(skb) ? 0 : IN_DEV_MAX_ALL(idev, IN4CONF_RP_FILTER);

	return __fib_validate_source(skb, src, dst, dscp, oif, dev, r, idev, itag);
}

int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 dscp, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag)
{
	int r = skb_sec_path(skb) ? 0 : IN_DEV_MAX_ALL(idev, IN4CONF_RP_FILTER);
	struct net_namespace *net = dev_net(dev);

	if (!r && !net->ipv4.fib.fib_num_tclassid_users &&
	    (dev->ifindex != oif || !IN_DEV_OR_ALL(idev, IN4CONF_SEND_REDIRECTS))) {
		if (IN_DEV_OR_ALL(idev, IN4CONF_ACCEPT_LOCAL))
			goto ok;
		// Without local routes or rules of its own the namespace needs no lookup:
		// only a source that is one of our addresses is refused.
		if (!net->ipv4.fib.fib_has_custom_local_routes && !net->ipv4.fib.fib_has_custom_rules) {
			if (__ip_dev_find(net, src, false))
				return -EINVAL;
			goto ok;
		}
	}
	return __fib_validate_source(skb, src, dst, dscp, oif, dev, r, idev, itag);
ok:
	*itag = 0;
	return 0;
}

int fib_split_local(struct net_namespace *net)
{
	struct fib_table *old, *tb;

	ASSERT_RTNL();
	old = fib_table_get(net, RT_TABLE_LOCAL);
	if (!old)
		return 0;
	tb = fib_table_split_local(old);
	if (!tb)
		return -ENOMEM;
	if (tb == old)
		return 0;
	hlist_replace_rcu(&old->tb_hlist, &tb->tb_hlist);
	// The old record shared the main trie; only the record itself goes.
	kfree_rcu(old, rcu);
	tb = fib_table_get(net, RT_TABLE_MAIN);
	if (tb)
		fib_table_flush_foreign(tb);
	return 0;
}

void fib_flush_all(struct net_namespace *net)
{
	int flushed = 0;

	ASSERT_RTNL();
	if (!net->ipv4.fib.fib_table_hash)
		return;
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_node *tmp;
		struct fib_table *tb;

		hlist_for_each_entry_safe(tb, tmp, &net->ipv4.fib.fib_table_hash[h], tb_hlist)
			flushed += fib_table_flush(net, tb, false);
	}
	if (flushed)
		rt_cache_flush(net);
}

// The FIB lookup socket: each request is answered by a copy of it with the
// lookup's outcome filled in.
void fib_lookup_sock_input(struct sk_buff *skb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	struct fib_lookup_req *frn;
	struct fib_table *tb;
	u32 portid;

	if (skb->len < NLMSG_HDRLEN + sizeof(struct fib_lookup_req) || skb->len < nlh->nlmsg_len ||
	    nlmsg_len(nlh) < (int)sizeof(*frn))
		return;
	skb = skb_clone(skb, GFP_KERNEL);
	if (!skb)
		return;
	nlh = nlmsg_hdr(skb);
	frn = (struct fib_lookup_req *)nlmsg_data(nlh);

	tb = fib_table_get(net, frn->table_in);
	if (!tb) {
		frn->err = htonl((u32)-ENOENT);
	} else {
		struct flowi4 fl4 = {};
		struct fib_result res;
		int err;

		fl4.daddr = frn->addr;
		fl4.flowi4_mark = ntohl(frn->mark);
		fl4.flowi4_tos = frn->tos & 0x1C;
		fl4.flowi4_scope = frn->scope;
		frn->table_found = (u8)tb->tb_id;
		local_bh_disable();
		rcu_read_lock();
		err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		if (!err) {
			frn->prefixlen = res.prefixlen;
			frn->nh_sel = res.nh_sel;
			frn->type = res.type;
			frn->route_scope = res.scope;
		}
		rcu_read_unlock();
		local_bh_enable();
		frn->err = htonl((u32)err);
	}

	portid = NL_CB(skb).portid;
	NL_CB(skb).portid = 0;
	NL_CB(skb).dst_group = 0;
	netlink_unicast(net->ipv4.fib.fibnl, skb, portid, MSG_DONTWAIT);
}

static void fib_net_teardown(struct net_namespace *net)
{
	ASSERT_RTNL();
	WRITE_ONCE(net->ipv4.fib.fib_main, nullptr);
	WRITE_ONCE(net->ipv4.fib.fib_default, nullptr);
	if (net->ipv4.fib.fib_table_hash) {
		for (int h = FIB_TABLE_HASHSZ - 1; h >= 0; h--) {
			struct hlist_node *tmp;
			struct fib_table *tb;

			hlist_for_each_entry_safe(tb, tmp, &net->ipv4.fib.fib_table_hash[h], tb_hlist) {
				hlist_del_rcu(&tb->tb_hlist);
				fib_table_flush(net, tb, true);
				fib_table_free(tb);
			}
		}
	}
	fib4_rules_exit(net);
	kfree(net->ipv4.fib.fib_table_hash);
	net->ipv4.fib.fib_table_hash = nullptr;
	fib4_notifier_exit(net);
}

int fib_net_setup(struct net_namespace *net)
{
	struct netlink_kernel_cfg cfg = {};
	bool made_hash = false;
	int err;

	net->ipv4.fib.fib_num_tclassid_users = 0;
	err = fib4_notifier_init(net);
	if (err)
		return err;
	net->ipv4.fib.sysctl_fib_multipath_hash_fields = 7;
	if (!net->ipv4.fib.fib_table_hash) {
		net->ipv4.fib.fib_table_hash =
			(struct hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL);
		if (!net->ipv4.fib.fib_table_hash) {
			fib4_notifier_exit(net);
			return -ENOMEM;
		}
		made_hash = true;
	}
	err = fib4_rules_init(net);
	if (err) {
		if (made_hash) {
			kfree(net->ipv4.fib.fib_table_hash);
			net->ipv4.fib.fib_table_hash = nullptr;
		}
		fib4_notifier_exit(net);
		return err;
	}
	cfg.input = fib_lookup_sock_input;
	net->ipv4.fib.fibnl = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
	if (!net->ipv4.fib.fibnl) {
		err = -EAFNOSUPPORT;
		goto fail;
	}
	err = fib_proc_init(net);
	if (err) {
		netlink_kernel_release(net->ipv4.fib.fibnl);
		net->ipv4.fib.fibnl = nullptr;
		goto fail;
	}
	return 0;
fail:
	rtnl_lock();
	fib_net_teardown(net);
	rtnl_unlock();
	return err;
}

void fib_net_release(struct net_namespace *net)
{
	fib_proc_exit(net);
	netlink_kernel_release(net->ipv4.fib.fibnl);
	net->ipv4.fib.fibnl = nullptr;
}

void fib_net_exit_list(struct list_head *net_list)
{
	struct net_namespace *net;

	rtnl_lock();
	list_for_each_entry(net, net_list, exit_link)
		fib_net_teardown(net);
	rtnl_unlock();
}

// The old route requests. The record is copied in by the socket layer;
// its numbers are read in network order so every build sees one layout.
static int old_route_to_config(struct net_namespace *net, int cmd, const struct ipv4_route_req *rt,
			       struct fib_config *cfg)
{
	__be32 addr;
	int plen;

	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_nlinfo.nl_net = net;

	if (ntohs(rt->rt_dst.sin_family) != AF_INET)
		return -EAFNOSUPPORT;

	addr = rt->rt_dst.sin_addr.s_addr;
	u16 flags = ntohs(rt->rt_flags);
	plen = 32;
	if (!(flags & RTREQ_HOST)) {
		__be32 mask = rt->rt_genmask.sin_addr.s_addr;

		if (ntohs(rt->rt_genmask.sin_family) != AF_INET) {
			if (mask || rt->rt_genmask.sin_family)
				return -EAFNOSUPPORT;
		}
		if (bad_mask(mask, addr))
			return -EINVAL;
		plen = inet_mask_len(mask);
	}
	cfg->fc_dst_len = (u8)plen;
	cfg->fc_dst = addr;

	if (cmd != SIOCDELRT) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	s16 metric = (s16)ntohs(rt->rt_metric);
	if (metric)
		cfg->fc_priority = (u32)(metric - 1);

	if (flags & RTREQ_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}

	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;

	u32 devp = ntohl(rt->rt_dev);
	if (devp) {
		char devname[IFNAMSIZ];
		struct net_device *dev;
		char *colon;

		if (copy_from_user(devname, (const void __user *)(uintptr_t)devp, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		cfg->fc_table = l3mdev_fib_table_rcu(dev);
		if (colon) {
			const struct in_ifaddr *ifa;
			struct in_device *in_dev = __in_dev_get_rtnl(dev);

			if (!in_dev)
				return -ENODEV;
			*colon = ':';
			bool found = false;
			in_dev_for_each_ifa_rtnl(ifa, in_dev) {
				if (strcmp(ifa->ifa_label, devname) == 0) {
					found = true;
					break;
				}
			}
			if (!found)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}

	addr = rt->rt_gateway.sin_addr.s_addr;
	if (ntohs(rt->rt_gateway.sin_family) == AF_INET && addr) {
		cfg->fc_gw4 = addr;
		cfg->fc_gw_family = AF_INET;
		if ((flags & RTREQ_GATEWAY) && inet_addr_type_table(net, addr, cfg->fc_table) == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	if (!cfg->fc_table)
		cfg->fc_table = RT_TABLE_MAIN;
	if (cmd == SIOCDELRT)
		return 0;

	if ((flags & RTREQ_GATEWAY) && !cfg->fc_gw_family)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;

	if (flags & (RTREQ_MTU | RTREQ_WINDOW | RTREQ_IRTT)) {
		struct nlattr *mx = (struct nlattr *)kzalloc(3 * nla_total_size(4), GFP_KERNEL);
		int len = 0;

		if (!mx)
			return -ENOMEM;
		auto put = [&](u16 type, u32 value) {
			struct nlattr *nla = (struct nlattr *)((char *)mx + len);
			nla->nla_type = type;
			nla->nla_len = (u16)nla_attr_size(4);
			memcpy(nla_data(nla), &value, 4);
			len += nla_total_size(4);
		};
		if (flags & RTREQ_MTU)
			put(RTAX_ADVMSS, ntohl(rt->rt_mtu) - 40);
		if (flags & RTREQ_WINDOW)
			put(RTAX_WINDOW, ntohl(rt->rt_window));
		if (flags & RTREQ_IRTT)
			put(RTAX_RTT, (u32)ntohs(rt->rt_irtt) << 3);
		cfg->fc_mx = mx;
		cfg->fc_mx_len = len;
	}
	return 0;
}

int ip_rt_ioctl(struct net_namespace *net, unsigned int cmd, struct ipv4_route_req *rt)
{
	struct fib_config cfg;
	int err;

	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;

	rtnl_lock();
	err = old_route_to_config(net, (int)cmd, rt, &cfg);
	if (err == 0) {
		struct fib_table *tb;

		if (cmd == SIOCDELRT) {
			tb = fib_table_get(net, cfg.fc_table);
			err = tb ? fib_table_delete(net, tb, &cfg, nullptr) : -ESRCH;
		} else {
			tb = fib_new_table(net, cfg.fc_table);
			err = tb ? fib_table_insert(net, tb, &cfg, nullptr) : -ENOBUFS;
		}
	}
	rtnl_unlock();
	kfree(cfg.fc_mx);
	return err;
}

/* ---- Address routes, device and address events, start-up ---- */

// The kernel's own route for an address: destination dst/dst_len through
// the address's device, with the address as preferred source. Results are
// not reported: the routes follow the addresses, not the other way round.
static void fib_addr_route(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa, u32 rt_priority)
{
	struct net_device *dev = ifa->ifa_dev->dev;
	struct net_namespace *net = dev_net(dev);
	u32 tb_id = l3mdev_fib_table_rcu(dev);
	struct fib_config cfg = {};
	struct fib_table *tb;

	if (!tb_id)
		tb_id = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
	tb = fib_new_table(net, tb_id);
	if (!tb)
		return;
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = (u8)type;
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)dst_len;
	cfg.fc_priority = rt_priority;
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo.nl_net = net;
	cfg.fc_table = tb_id;
	cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
	if (cmd == RTM_NEWROUTE)
		(void)fib_table_insert(net, tb, &cfg, nullptr);
	else
		(void)fib_table_delete(net, tb, &cfg, nullptr);
}

static int fib_prefix_route_type(const struct net_device *dev)
{
	return (dev->flags & IFFLAG_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST;
}

void fib_add_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *prim = ifa;
	__be32 mask = ifa->ifa_mask;
	__be32 prefix = ifa->ifa_address & mask;

	if (ifa->ifa_flags & IFADDR_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, prefix, mask);
		if (!prim) {
			pr_warn("%s: bug: prim == NULL\n", __func__);
			return;
		}
	}

	fib_addr_route(RTM_NEWROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
	if (!(dev->flags & IFFLAG_UP))
		return;

	// A broadcast address given with the address.
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xffffffff)) {
		fib_addr_route(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
		arp_invalidate(dev, ifa->ifa_broadcast, false);
	}

	if (prefix && !(ifa->ifa_flags & IFADDR_SECONDARY) && (prefix != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFADDR_NOPREFIXROUTE))
			fib_addr_route(RTM_NEWROUTE, fib_prefix_route_type(dev), prefix, ifa->ifa_prefixlen, prim,
				       ifa->ifa_rt_priority);
		// /31 and /32 networks have no broadcast address of their own.
		if (ifa->ifa_prefixlen < 31) {
			fib_addr_route(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
			arp_invalidate(dev, prefix | ~mask, false);
		}
	}
}

void fib_prefix_metric_change(struct in_ifaddr *ifa, u32 new_metric)
{
	__be32 prefix = ifa->ifa_address & ifa->ifa_mask;
	struct net_device *dev = ifa->ifa_dev->dev;

	if (!(dev->flags & IFFLAG_UP) || (ifa->ifa_flags & (IFADDR_SECONDARY | IFADDR_NOPREFIXROUTE)) || !prefix ||
	    (prefix == ifa->ifa_local && ifa->ifa_prefixlen == 32))
		return;
	// The new route first, so that the prefix is never without one.
	fib_addr_route(RTM_NEWROUTE, fib_prefix_route_type(dev), prefix, ifa->ifa_prefixlen, ifa, new_metric);
	fib_addr_route(RTM_DELROUTE, fib_prefix_route_type(dev), prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

// Which of the routes of a deleted address another address still needs.
#define FIB_LOCAL_OK 1
#define FIB_BRD_OK 2
#define FIB_BRD0_OK 4
#define FIB_BRD1_OK 8

void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *ifa1, *prim = ifa, *prim1 = nullptr;
	__be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	__be32 any = ifa->ifa_address & ifa->ifa_mask;
	unsigned int ok = 0;
	bool subnet = false, gone = true, same_prefsrc = false;

	ASSERT_RTNL();
	if (ifa->ifa_flags & IFADDR_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
		if (!prim) {
			// A dying device loses its primaries first.
			if (!in_dev->dead)
				pr_warn("%s: bug: prim == NULL\n", __func__);
			return;
		}
		if (iprim && iprim != prim) {
			pr_warn("%s: bug: iprim != prim\n", __func__);
			return;
		}
	} else if (any && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFADDR_NOPREFIXROUTE))
			fib_addr_route(RTM_DELROUTE, fib_prefix_route_type(dev), any, ifa->ifa_prefixlen, prim, 0);
		subnet = true;
	}

	if (!in_dev->dead) {
		// Keep the broadcast and local routes other addresses still use.
		in_dev_for_each_ifa_rtnl(ifa1, in_dev) {
			if (ifa1 == ifa) {
				gone = false;
				continue;
			}
			// The promoted primary's subnet gets its routes back afterwards.
			if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
				continue;
			if (ifa1->ifa_flags & IFADDR_SECONDARY) {
				if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
					prim1 = prim;
				} else {
					// Only secondaries of a primary with the same source count.
					if (!same_prefsrc)
						continue;
					if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask ||
					    !inet_ifa_match(ifa1->ifa_address, prim1))
						prim1 = inet_ifa_byprefix(in_dev, ifa1->ifa_address & ifa1->ifa_mask,
									  ifa1->ifa_mask);
					if (!prim1 || prim1->ifa_local != prim->ifa_local)
						continue;
				}
			} else {
				if (prim->ifa_local != ifa1->ifa_local)
					continue;
				prim1 = ifa1;
				if (prim != prim1)
					same_prefsrc = true;
			}
			if (ifa->ifa_local == ifa1->ifa_local)
				ok |= FIB_LOCAL_OK;
			if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
				ok |= FIB_BRD_OK;
			if (brd == ifa1->ifa_broadcast)
				ok |= FIB_BRD1_OK;
			if (any == ifa1->ifa_broadcast)
				ok |= FIB_BRD0_OK;
			// A primary's network broadcasts.
			if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
				__be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
				__be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;

				if (any1) {
					if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
						ok |= FIB_BRD_OK;
					if (brd == brd1 || brd == any1)
						ok |= FIB_BRD1_OK;
					if (any == brd1 || any == any1)
						ok |= FIB_BRD0_OK;
				}
			}
		}
	}

	if (!(ok & FIB_BRD_OK))
		fib_addr_route(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
	if (subnet && ifa->ifa_prefixlen < 31) {
		if (!(ok & FIB_BRD1_OK))
			fib_addr_route(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
		if (!(ok & FIB_BRD0_OK))
			fib_addr_route(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
	}
	if (!(ok & FIB_LOCAL_OK)) {
		struct net_namespace *net = dev_net(dev);

		fib_addr_route(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
		// Routes that chose the address as their source lose it with the last holder.
		if (gone && inet_addr_type_dev_table(net, dev, ifa->ifa_local) != RTN_LOCAL &&
		    fib_info_sync_down_addr(dev, ifa->ifa_local))
			fib_flush_all(net);
	}
}

// A device's next hops stop; the tables are flushed when any died.
static void fib_disable_ip(struct net_device *dev, unsigned long event, bool force)
{
	if (fib_nh_sync_down_dev(dev, event, force))
		fib_flush_all(dev_net(dev));
	else
		rt_cache_flush(dev_net(dev));
	arp_ifdown(dev);
}

static int fib_address_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *ifa = (struct in_ifaddr *)ptr;
	struct net_device *dev = ifa->ifa_dev->dev;
	struct net_namespace *net = dev_net(dev);

	switch (event) {
	case NETDEV_UP:
		fib_add_ifaddr(ifa);
		fib_nh_sync_up(dev, RTNH_F_DEAD);
		atomic_inc(&net->ipv4.dev_addr_genid);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_del_ifaddr(ifa, nullptr);
		atomic_inc(&net->ipv4.dev_addr_genid);
		if (!ifa->ifa_dev->ifa_list)
			fib_disable_ip(dev, event, true);
		else
			rt_cache_flush(net);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct dev_notifier_info *)ptr;
	struct net_device *dev = info->dev;
	struct net_namespace *net = dev_net(dev);
	struct in_device *in_dev;
	struct in_ifaddr *ifa;

	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, event, true);
		rt_flush_dev(dev);
		return NOTIFY_DONE;
	}
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFY_DONE;

	switch (event) {
	case NETDEV_UP:
		in_dev_for_each_ifa_rtnl(ifa, in_dev)
			fib_add_ifaddr(ifa);
		fib_nh_sync_up(dev, RTNH_F_DEAD);
		atomic_inc(&net->ipv4.dev_addr_genid);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, event, false);
		break;
	case NETDEV_CHANGE:
		if (dev_get_flags(dev) & (IFFLAG_RUNNING | IFFLAG_LOWER_UP))
			fib_nh_sync_up(dev, RTNH_F_LINKDOWN);
		else
			fib_nh_sync_down_dev(dev, event, false);
		rt_cache_flush(net);
		break;
	case NETDEV_CHANGEMTU:
		fib_nh_sync_mtu(dev, ((struct dev_notifier_mtu_info *)ptr)->other_mtu);
		rt_cache_flush(net);
		break;
	case NETDEV_CHANGEUPPER: {
		auto *up = (struct dev_notifier_upper_info *)ptr;

		// Enslaved to a layer-3 master: its routes move to the master's table.
		if (up->upper_dev && netif_is_l3_master(up->upper_dev))
			fib_disable_ip(dev, NETDEV_DOWN, true);
		break;
	}
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_device_notifier = {
	.notifier_call = fib_device_event,
};

static struct notifier_block fib_address_notifier = {
	.notifier_call = fib_address_event,
};

static struct pernet_operations fib_net_ops = {
	.ops_link = LIST_HEAD_INIT(fib_net_ops.ops_link),
	.init = fib_net_setup,
	.exit = fib_net_release,
	.exit_batch = fib_net_exit_list,
};

// The blackhole device gets an IPv4 record, so that routes moved onto it
// find one like every other device's.
static int inet_discard_dev_init(void)
{
	struct in_device *in_dev;

	rtnl_lock();
	in_dev = inetdev_init(blackhole_netdev);
	rtnl_unlock();
	return IS_ERR(in_dev) ? (int)PTR_ERR(in_dev) : 0;
}
late_initcall(inet_discard_dev_init);

void ip_fib_init(void)
{
	fib_trie_init();
	(void)register_pernet_subsys(&fib_net_ops);
	register_netdevice_notifier(&fib_device_notifier);
	register_inetaddr_notifier(&fib_address_notifier);
	rtnl_register(AF_INET, RTM_NEWROUTE, inet_route_new_request, nullptr, 0);
	rtnl_register(AF_INET, RTM_DELROUTE, inet_route_del_request, nullptr, 0);
	rtnl_register(AF_INET, RTM_GETROUTE, nullptr, inet_route_dump, 0);
}
