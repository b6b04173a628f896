// The "vlan" link kind: its attributes, their validation and effect, and
// the link information it reports.
#include <net/if_vlan.h>
#include <net/netlink.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <uapi/if_link.h>

// Lets user space create, change and query VLAN devices over rtnetlink, through the callback table
// vlan_link_ops that vlan_netlink_init registers and vlan_netlink_fini withdraws. Attributes are
// checked against the two policies and by vlan_validate, which touches no device. vlan_newlink
// then fills the device's private data, applies flags and priority maps through vlan_changelink
// and registers the device last. The reporting side reads the same private data back:
// vlan_get_size computes the room and vlan_fill_info writes the attributes, so a new attribute has
// to be added to both.
static const struct nla_policy vlan_policy[IFLA_VLAN_MAX + 1] = {
	{},
	{.type = NLA_U16},
	// The flags record: at least its 8 bytes.
	{.type = NLA_UNSPEC, .validation_type = NLA_VALIDATE_NONE, .len = sizeof(struct ifla_vlan_flags)},
	{.type = NLA_NESTED},
	{.type = NLA_NESTED},
	{.type = NLA_BE16},
};

static const struct nla_policy vlan_map_policy[IFLA_VLAN_QOS_MAX + 1] = {
	{},
	{.type = NLA_UNSPEC, .validation_type = NLA_VALIDATE_NONE, .len = sizeof(struct ifla_vlan_qos_mapping)},
};

// A missing map is valid, so callers can pass the slot of an optional attribute directly. The
// length in vlan_map_policy is what lets vlan_changelink copy a whole ifla_vlan_qos_mapping out of
// a mapping attribute.
static inline int vlan_validate_qos_map(struct nlattr *attr)
{
	if (!attr)
		return 0;
	return __nla_validate((const struct nlattr *)nla_data(attr), nla_len(attr), IFLA_VLAN_QOS_MAX, vlan_map_policy,
			      NL_VALIDATE_LIBERAL, nullptr);
}

static __be16 vlan_attr_be16(const struct nlattr *nla)
{
	__be16 v;

	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static int vlan_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack)
{
	struct ifla_vlan_flags flags;
	int err;

	if (tb[LA_ADDRESS]) {
		if (nla_len(tb[LA_ADDRESS]) != ETH_ADDR_LEN) {
			nl_set_err_msg(extack, "8021q: Invalid link address");
			return -EINVAL;
		}
		// The length test has to come first, because this check reads ETH_ADDR_LEN bytes of the
		// payload.
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[LA_ADDRESS]))) {
			nl_set_err_msg(extack, "8021q: Invalid link address");
			return -EADDRNOTAVAIL;
		}
	}
	if (!data) {
		nl_set_err_msg(extack, "8021q: VLAN properties not specified");
		return -EINVAL;
	}
	if (data[IFLA_VLAN_PROTOCOL]) {
		__be16 proto = vlan_attr_be16(data[IFLA_VLAN_PROTOCOL]);

		if (!ethertype_is_vlan(proto)) {
			nl_set_err_msg(extack, "8021q: Invalid VLAN protocol");
			return -EPROTONOSUPPORT;
		}
	}
	if (data[IFLA_VLAN_ID]) {
		u16 id = nla_get_u16(data[IFLA_VLAN_ID]);

		if (id >= VLAN_MAX_VID + 1) {
			nl_set_err_msg(extack, "8021q: Invalid VLAN id");
			return -ERANGE;
		}
	}
	if (data[IFLA_VLAN_FLAGS]) {
		memcpy(&flags, nla_data(data[IFLA_VLAN_FLAGS]), sizeof(flags));
		// Only bits that are both set and selected by the mask are judged. An unknown bit passes
		// if it is set but not in the mask, or in the mask but clear.
		if ((flags.flags & flags.mask) & ~(u32)VLAN_FLAGS_ALL) {
			nl_set_err_msg(extack, "8021q: Invalid VLAN flags");
			return -EINVAL;
		}
	}
	err = vlan_validate_qos_map(data[IFLA_VLAN_INGRESS_QOS]);
	if (err < 0) {
		nl_set_err_msg(extack, "8021q: Invalid ingress QOS map");
		return err;
	}
	err = vlan_validate_qos_map(data[IFLA_VLAN_EGRESS_QOS]);
	if (err < 0) {
		nl_set_err_msg(extack, "8021q: Invalid egress QOS map");
		return err;
	}
	return 0;
}

// Applies flags, then the ingress map, then the egress map, and stops at the first error without
// undoing earlier settings. vlan_newlink calls it before the device is registered, so it has to
// work in that state too.
static int vlan_changelink(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			   struct netlink_ext_ack *extack)
{
	struct ifla_vlan_flags flags;
	struct ifla_vlan_qos_mapping m;
	struct nlattr *attr;
	int rem, err;

	(void)tb, (void)extack;
	if (!data)
		return 0;
	if (data[IFLA_VLAN_FLAGS]) {
		memcpy(&flags, nla_data(data[IFLA_VLAN_FLAGS]), sizeof(flags));
		err = vlan_dev_change_flags(dev, flags.flags, flags.mask);
		if (err)
			return err;
	}
	if (data[IFLA_VLAN_INGRESS_QOS]) {
		nla_for_each_nested(attr, data[IFLA_VLAN_INGRESS_QOS], rem) {
			if (nla_type(attr) != IFLA_VLAN_QOS_MAPPING)
				continue;
			memcpy(&m, nla_data(attr), sizeof(m));
			// The two directions read a mapping differently: for ingress, from is the priority in
			// the tag and to the internal one; for egress it is the other way round.
			vlan_dev_set_ingress_priority(dev, m.to, (u16)m.from);
		}
	}
	if (data[IFLA_VLAN_EGRESS_QOS]) {
		nla_for_each_nested(attr, data[IFLA_VLAN_EGRESS_QOS], rem) {
			if (nla_type(attr) != IFLA_VLAN_QOS_MAPPING)
				continue;
			memcpy(&m, nla_data(attr), sizeof(m));
			err = vlan_dev_set_egress_priority(dev, m.from, (u16)m.to);
			if (err)
				return err;
		}
	}
	return 0;
}

static int vlan_newlink(struct net_namespace *src_net, struct net_device *dev, struct nlattr *tb[],
			struct nlattr *data[], struct netlink_ext_ack *extack)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct net_device *real_dev;
	unsigned int max_mtu;
	__be16 proto;
	int err;

	if (!data || !data[IFLA_VLAN_ID]) {
		nl_set_err_msg(extack, "8021q: VLAN id not specified");
		return -EINVAL;
	}
	if (!tb[LA_LINK]) {
		nl_set_err_msg(extack, "8021q: link not specified");
		return -EINVAL;
	}
	real_dev = __dev_get_by_index(src_net, (int)nla_get_u32(tb[LA_LINK]));
	if (!real_dev) {
		nl_set_err_msg(extack, "8021q: link does not exist");
		return -ENODEV;
	}
	proto = data[IFLA_VLAN_PROTOCOL] ? vlan_attr_be16(data[IFLA_VLAN_PROTOCOL]) : cpu_to_be16(ETHERTYPE_8021Q);
	vlan->vlan_proto = proto;
	vlan->vlan_id = nla_get_u16(data[IFLA_VLAN_ID]);
	vlan->real_dev = real_dev;
	// The bit is only added here; a lower device without it leaves dev's own value alone.
	dev->priv_flags |= real_dev->priv_flags & PRIV_XMIT_DST_RELEASE_PERM;
	// This default has to be set before vlan_changelink runs, or it would overwrite the flags user
	// space asked for.
	vlan->flags = VLAN_FLAG_REORDER_HDR;

	err = vlan_check_real_dev(real_dev, vlan->vlan_proto, vlan->vlan_id, extack);
	if (err < 0)
		return err;

	// Without LA_MTU the device takes the lower device's MTU. With it, dev->mtu must already hold
	// the requested value: over a lower MTU of 1500, 1400 passes and 1504 gives -EINVAL.
	max_mtu = real_dev->mtu;
	if (!tb[LA_MTU])
		dev->mtu = max_mtu;
	else if (dev->mtu > max_mtu)
		return -EINVAL;

	err = vlan_changelink(dev, tb, data, extack);
	if (!err)
		err = register_vlan_dev(dev, extack);
	// Either step may fail after egress mappings were added, so they are freed here. The earlier
	// returns need no such cleanup, as no mapping has been added by then.
	if (err)
		vlan_dev_free_egress_priority(dev);
	return err;
}

// An empty map needs no room, as vlan_fill_info then writes no nest. With 4-byte attribute headers
// and 8-byte mappings, three entries take 8 + 3 * 12 = 44 bytes.
static inline size_t vlan_qos_map_size(unsigned int n)
{
	if (n == 0)
		return 0;
	// The nest (counted as a header's worth of room), and one mapping attribute per entry.
	return (size_t)nla_total_size(sizeof(struct nlattr)) + n * (size_t)nla_total_size(sizeof(struct ifla_vlan_qos_mapping));
}

// An upper bound for vlan_fill_info: the flags are counted even when they are zero and get left
// out.
static size_t vlan_get_size(const struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);

	return (size_t)nla_total_size(2) + (size_t)nla_total_size(2) +
	       (size_t)nla_total_size(sizeof(struct ifla_vlan_flags)) + vlan_qos_map_size(vlan->nr_ingress_mappings) +
	       vlan_qos_map_size(vlan->nr_egress_mappings);
}

static int vlan_fill_info(struct sk_buff *skb, const struct net_device *dev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	// The mask is all ones because every bit reported is a current value, not a requested change.
	struct ifla_vlan_flags f = {.flags = vlan->flags, .mask = ~0u};
	struct ifla_vlan_qos_mapping m;
	struct nlattr *nest;

	if (nla_put(skb, IFLA_VLAN_PROTOCOL, 2, &vlan->vlan_proto) || nla_put_u16(skb, IFLA_VLAN_ID, vlan->vlan_id))
		goto nla_put_failure;
	if (vlan->flags && nla_put(skb, IFLA_VLAN_FLAGS, sizeof(f), &f))
		goto nla_put_failure;
	if (vlan->nr_ingress_mappings) {
		nest = nla_open_plain_nest(skb, IFLA_VLAN_INGRESS_QOS);
		if (!nest)
			goto nla_put_failure;
		for (unsigned int i = 0; i < ARRAY_SIZE(vlan->ingress_priority_map); i++) {
			// Zero stands for no mapping, so the entry is left out of the report.
			if (!vlan->ingress_priority_map[i])
				continue;
			m.from = i;
			m.to = vlan->ingress_priority_map[i];
			if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m))
				goto nla_put_failure;
		}
		nla_close_nest(skb, nest);
	}
	if (vlan->nr_egress_mappings) {
		nest = nla_open_plain_nest(skb, IFLA_VLAN_EGRESS_QOS);
		if (!nest)
			goto nla_put_failure;
		for (unsigned int i = 0; i < ARRAY_SIZE(vlan->egress_priority_map); i++) {
			for (const struct vlan_priority_tci_mapping *pm = vlan->egress_priority_map[i]; pm; pm = pm->next) {
				if (!pm->vlan_qos)
					continue;
				m.from = pm->priority;
				// vlan_qos holds the priority already shifted to its place in the tag: with a
				// shift of 13, a stored 0xA000 is reported as 5.
				m.to = (pm->vlan_qos >> VLAN_PRIO_SHIFT) & 0x7;
				if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m))
					goto nla_put_failure;
			}
		}
		nla_close_nest(skb, nest);
	}
	return 0;

nla_put_failure:
	return -EMSGSIZE;
}

static struct net_namespace *vlan_get_link_net(const struct net_device *dev)
{
	// The namespace reported is the lower device's, which may differ from the VLAN device's own.
	return dev_net(vlan_dev_priv(dev)->real_dev);
}

struct rtnl_link_ops vlan_link_ops = {
	.list = {},
	.kind = "vlan",
	.priv_size = sizeof(struct vlan_dev_priv),
	.alloc = nullptr,
	.setup = vlan_setup,
	.netns_refund = false,
	.maxtype = IFLA_VLAN_MAX,
	.policy = vlan_policy,
	.validate = vlan_validate,
	.newlink = vlan_newlink,
	.changelink = vlan_changelink,
	.dellink = unregister_vlan_dev,
	.get_size = vlan_get_size,
	.fill_info = vlan_fill_info,
	.get_xstats_size = nullptr,
	.fill_xstats = nullptr,
	.get_num_tx_queues = nullptr,
	.get_num_rx_queues = nullptr,
	.slave_maxtype = 0,
	.slave_policy = nullptr,
	.slave_changelink = nullptr,
	.get_slave_size = nullptr,
	.fill_slave_info = nullptr,
	.get_link_net = vlan_get_link_net,
	.get_linkxstats_size = nullptr,
	.fill_linkxstats = nullptr,
};

int vlan_netlink_init(void)
{
	static_assert(IFLA_VLAN_MAX <= RTNL_KIND_MAXTYPE && IFLA_VLAN_QOS_MAX <= RTNL_KIND_MAXTYPE);
	return rtnl_link_register(&vlan_link_ops);
}

void vlan_netlink_fini(void) { rtnl_link_unregister(&vlan_link_ops); }
