/*
 * A bridge-port fixture for the tests: a bridge-like master and one port,
 * both with bridge operations (set and delete recorded, views written by
 * the default bridge writer), the master also with multicast-database
 * operations that check the entries they get. Include after the system
 * headers and support/krtnl.h.
 */
#pragma once

#include <string>
#include <vector>

#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <uapi/if_bridge.h>
#include <uapi/rtnetlink.h>

struct kbridge_state {
	std::vector<std::string> calls;
	// What the set and delete operations answer, the master's and the port's.
	int master_result = 0, port_result = 0;
	// The port's own view: 0 a default message, 1 nothing (as a bridge itself), else this error.
	int port_view = 0;
	// Entries the multicast-database operations got that their check refuses.
	int bad_entries = 0;
};
inline kbridge_state kbridge;

/* Every port flag the default writer knows. */
#define KBRIDGE_FLAGS_ALL 0x01004b6fu

inline std::string kbridge_op(const char *who, const char *what, struct net_device *dev, u16 flags)
{
	return std::string(who) + " " + what + " " + dev->name + " " + std::to_string(flags);
}

inline int kbridge_master_setlink(struct net_device *dev, struct nlmsghdr *, u16 flags, struct netlink_ext_ack *)
{
	kbridge.calls.push_back(kbridge_op("master", "set", dev, flags));
	return kbridge.master_result;
}
// The master's view of a port: mode 0, port flag bit 0; of itself (no master above) nothing.
inline int kbridge_master_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 mask, int nlflags)
{
	if (!netdev_master_upper_dev_get(dev))
		return 0;
	return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0, 0x1, KBRIDGE_FLAGS_ALL, nlflags, mask, nullptr);
}
inline int kbridge_master_dellink(struct net_device *dev, struct nlmsghdr *, u16 flags)
{
	kbridge.calls.push_back(kbridge_op("master", "del", dev, flags));
	return kbridge.master_result;
}
inline void kbridge_check_entry(struct nlattr *tb[])
{
	struct netlink_ext_ack extack = {};
	if (!tb[MDBA_SET_ENTRY] || rtnl_validate_mdb_entry(tb[MDBA_SET_ENTRY], &extack))
		kbridge.bad_entries++;
}
inline int kbridge_mdb_add(struct net_device *dev, struct nlattr *tb[], u16, struct netlink_ext_ack *)
{
	kbridge_check_entry(tb);
	kbridge.calls.push_back(kbridge_op("master", "mdb add", dev, 0));
	return 0;
}
inline int kbridge_mdb_del(struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *)
{
	kbridge_check_entry(tb);
	kbridge.calls.push_back(kbridge_op("master", "mdb del", dev, 0));
	return 0;
}
inline int kbridge_port_setlink(struct net_device *dev, struct nlmsghdr *, u16 flags, struct netlink_ext_ack *)
{
	kbridge.calls.push_back(kbridge_op("self", "set", dev, flags));
	return kbridge.port_result;
}
// The port's own view: no mode, port flag bit 2.
inline int kbridge_port_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 mask, int nlflags)
{
	if (kbridge.port_view == 1)
		return 0;
	if (kbridge.port_view)
		return kbridge.port_view;
	return ndo_dflt_bridge_getlink(skb, pid, seq, dev, BRIDGE_MODE_UNDEF, 0x4, KBRIDGE_FLAGS_ALL, nlflags, mask,
				       nullptr);
}
inline int kbridge_port_dellink(struct net_device *dev, struct nlmsghdr *, u16 flags)
{
	kbridge.calls.push_back(kbridge_op("self", "del", dev, flags));
	return kbridge.port_result;
}

inline const struct net_device_ops kbridge_master_ops = {
	.ndo_mdb_add = kbridge_mdb_add,
	.ndo_mdb_del = kbridge_mdb_del,
	.ndo_bridge_setlink = kbridge_master_setlink,
	.ndo_bridge_getlink = kbridge_master_getlink,
	.ndo_bridge_dellink = kbridge_master_dellink,
};
inline const struct net_device_ops kbridge_port_ops = {
	.ndo_bridge_setlink = kbridge_port_setlink,
	.ndo_bridge_getlink = kbridge_port_getlink,
	.ndo_bridge_dellink = kbridge_port_dellink,
};

struct kbridge_pair {
	struct net_device *br = nullptr, *port = nullptr;
};

/* The master and its port, registered and linked under the names given; both null on failure. */
inline kbridge_pair kbridge_create(const char *br_name, const char *port_name)
{
	kbridge_pair p;
	kbridge = kbridge_state();
	p.br = krtnl_dev_create(br_name);
	p.port = krtnl_dev_create(port_name);
	if (!p.br || !p.port)
		return {};
	p.br->device_ops = &kbridge_master_ops;
	p.port->device_ops = &kbridge_port_ops;
	rtnl_lock();
	int err = netdev_master_upper_dev_link(p.port, p.br, nullptr, nullptr, nullptr);
	rtnl_unlock();
	return err ? kbridge_pair() : p;
}

inline void kbridge_destroy(kbridge_pair &p)
{
	rtnl_lock();
	netdev_upper_dev_unlink(p.port, p.br);
	rtnl_unlock();
	krtnl_dev_destroy(p.port);
	krtnl_dev_destroy(p.br);
	p = {};
}
