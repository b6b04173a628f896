// A switch driver for host tests: its ports report a switch id as their
// parent id; the driver listens on both switchdev chains, records every
// attribute, object and FDB event meant for its ports (or the bridge
// above them) as a line of text, answers with chosen errors, and can
// report a bridge port offloaded or an FDB entry offloaded.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/sprintf.h>
#include <net/switchdev.h>

// Routes switchdev events for a chosen set of devices into a text log and answers them with errors
// the test picks. Each chain has its own callback, which recovers the kswitch from the embedded
// notifier block, ignores devices outside ports and uppers, and formats the event. The first word
// of the text, or a verb built from the event, looks up the answer. Call kswitch_register before
// the events of interest, and keep the kswitch alive until kswitch_unregister returns.
struct kswitch;

// Lives in the device's private area, so it goes away with free_netdev; sw is null for a port
// created without a switch.
struct kswitch_port_priv {
	struct kswitch *sw;
	u8 switch_id;
	unsigned int sent;
};

struct kswitch {
	struct notifier_block atomic_nb = {};
	struct notifier_block blocking_nb = {};
	// Borrowed pointers: kswitch_port_create adds a port and kswitch_port_destroy removes it.
	std::set<const struct net_device *> ports;
	// Devices whose events are recorded besides the ports: the bridge above them.
	std::set<const struct net_device *> uppers;
	std::vector<std::string> events;
	// Answers by event text prefix ("check", "flags", "vlan", "fdb_add", ...): an error number.
	std::map<std::string, int> answers;

	// The whole key must match, and a missing key gives 0, meaning success.
	int answer(const std::string &what) const
	{
		auto it = answers.find(what);
		return it == answers.end() ? 0 : it->second;
	}
	bool mine(const struct net_device *dev) const { return ports.count(dev) || uppers.count(dev); }
	std::vector<std::string> take()
	{
		std::vector<std::string> out;
		// The swap empties the log, so the next call returns only later events.
		out.swap(events);
		return out;
	}
};

// Valid only for devices made by kswitch_port_create; a device in uppers has a different private
// area.
inline kswitch_port_priv *kswitch_priv(const struct net_device *dev)
{
	return (kswitch_port_priv *)netdev_priv((struct net_device *)dev);
}

inline std::string kswitch_attr_text(const struct switchdev_attr *attr)
{
	char buf[96];
	switch (attr->id) {
	case SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS_CHECK:
	case SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS:
		// Value 0x20 with mask 0x60 gives "flags 0x20/0x60", or "check 0x20/0x60" for the check
		// that precedes a set.
		snprintf(buf, sizeof(buf), "%s %#x/%#x",
			 attr->id == SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS ? "flags" : "check", attr->u.brport_flags.val,
			 attr->u.brport_flags.mask);
		break;
	case SWITCHDEV_ATTR_VLAN_MSTI:
		snprintf(buf, sizeof(buf), "msti vid=%u msti=%u", attr->u.vlan_msti.vid, attr->u.vlan_msti.msti);
		break;
	default:
		snprintf(buf, sizeof(buf), "attr %d", attr->id);
	}
	return buf;
}

inline int kswitch_attr(kswitch *sw, struct switchdev_notifier_port_attr_info *info)
{
	std::string text = kswitch_attr_text(info->attr);
	sw->events.push_back(text + " " + info->info.dev->name);
	// Set even when the answer is an error: switchdev reports an operation nobody marked handled
	// as unsupported.
	info->handled = true;
	// The key ends at the first space: "msti vid=10 msti=2" is answered under "msti".
	return notifier_from_errno(sw->answer(text.substr(0, text.find(' '))));
}

inline int kswitch_obj(kswitch *sw, unsigned long event, struct switchdev_notifier_port_obj_info *info)
{
	const struct switchdev_obj *obj = info->obj;
	char buf[96];
	const char *verb = event == SWITCHDEV_PORT_OBJ_ADD ? "add" : "del";
	if (obj->id == SWITCHDEV_OBJ_PORT_VLAN) {
		// The cast back to the VLAN object holds only because the id was checked first.
		auto *v = container_of(obj, const struct switchdev_obj_port_vlan, obj);
		snprintf(buf, sizeof(buf), "vlan_%s %s vid=%u flags=%#x", verb, info->info.dev->name, v->vid, v->flags);
	} else {
		snprintf(buf, sizeof(buf), "obj%d_%s %s", obj->id, verb, info->info.dev->name);
	}
	sw->events.push_back(buf);
	info->handled = true;
	// The key is vlan_add or vlan_del for an object of any id, whatever prefix its log line has.
	return notifier_from_errno(sw->answer(std::string("vlan_") + verb));
}

inline int kswitch_atomic_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	kswitch *sw = container_of(nb, kswitch, atomic_nb);
	// The typed infos used here start with this common part, so the device can be read before the
	// event type is known.
	auto *info = (struct switchdev_notifier_info *)ptr;
	if (!sw->mine(info->dev))
		return NOTIFY_DONE;
	if (event == SWITCHDEV_PORT_ATTR_SET)
		return kswitch_attr(sw, (struct switchdev_notifier_port_attr_info *)ptr);
	if (event == SWITCHDEV_FDB_ADD_TO_DEVICE || event == SWITCHDEV_FDB_DEL_TO_DEVICE) {
		auto *fdb = (struct switchdev_notifier_fdb_info *)ptr;
		char buf[96];
		const char *what = event == SWITCHDEV_FDB_ADD_TO_DEVICE ? "fdb_add" : "fdb_del";
		// A user entry on VLAN 10 reads "fdb_add sw0p1 02:00:00:5c:01:02 vid=10 user".
		snprintf(buf, sizeof(buf), "%s %s %pM vid=%u%s%s", what, info->dev->name, fdb->addr, fdb->vid,
			 fdb->added_by_user ? " user" : "", fdb->is_local ? " local" : "");
		sw->events.push_back(buf);
		return notifier_from_errno(sw->answer(what));
	}
	return NOTIFY_DONE;
}

inline int kswitch_blocking_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	kswitch *sw = container_of(nb, kswitch, blocking_nb);
	auto *info = (struct switchdev_notifier_info *)ptr;
	if (!sw->mine(info->dev))
		return NOTIFY_DONE;
	switch (event) {
	case SWITCHDEV_PORT_ATTR_SET:
		return kswitch_attr(sw, (struct switchdev_notifier_port_attr_info *)ptr);
	case SWITCHDEV_PORT_OBJ_ADD:
	case SWITCHDEV_PORT_OBJ_DEL:
		return kswitch_obj(sw, event, (struct switchdev_notifier_port_obj_info *)ptr);
	}
	return NOTIFY_DONE;
}

inline void kswitch_register(kswitch *sw)
{
	// Both callbacks are set before registering, since a chain may call them at once.
	sw->atomic_nb.notifier_call = kswitch_atomic_event;
	sw->blocking_nb.notifier_call = kswitch_blocking_event;
	register_switchdev_notifier(&sw->atomic_nb);
	// Takes RTNL itself.
	register_switchdev_blocking_notifier(&sw->blocking_nb);
}

inline void kswitch_unregister(kswitch *sw)
{
	unregister_switchdev_notifier(&sw->atomic_nb);
	unregister_switchdev_blocking_notifier(&sw->blocking_nb);
}

inline netdev_tx_t kswitch_port_xmit(struct sk_buff *skb, struct net_device *dev)
{
	kswitch_priv(dev)->sent++;
	// Returning NETDEV_TX_OK means the driver has taken the buffer, so it must free it here.
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline void kswitch_port_rx_mode(struct net_device *) {}
inline int kswitch_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid)
{
	ppid->id_len = 4;
	memset(ppid->id, 0, sizeof(ppid->id));
	// Ports with equal switch_id report equal ids and so count as one switch: switch_id 3 gives
	// bytes 5c 00 00 03.
	ppid->id[0] = 0x5c;
	ppid->id[3] = kswitch_priv(dev)->switch_id;
	return 0;
}
inline const struct net_device_ops kswitch_port_ops = {
	.ndo_start_xmit = kswitch_port_xmit,
	.ndo_set_rx_mode = kswitch_port_rx_mode,
	.ndo_get_port_parent_id = kswitch_port_parent_id,
};
// Runs inside alloc_netdev, before the private area is filled in, so it must not use kswitch_priv.
inline void kswitch_port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &kswitch_port_ops;
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

// A registered, open port of switch switch_id with address 02:00:00:5c:id:n.
inline struct net_device *kswitch_port_create(kswitch *sw, const char *name, u8 switch_id, u8 n)
{
	struct net_device *dev = alloc_netdev(sizeof(kswitch_port_priv), name, NAME_USER, kswitch_port_setup);
	if (!dev)
		return nullptr;
	*kswitch_priv(dev) = kswitch_port_priv{sw, switch_id, 0};
	const u8 addr[6] = {0x02, 0x00, 0x00, 0x5c, switch_id, n};
	dev_addr_set(dev, addr);
	if (register_netdev(dev)) {
		// Registration failed, so the device is only freed, not unregistered.
		free_netdev(dev);
		return nullptr;
	}
	// register_netdev takes RTNL itself, while dev_open expects the caller to hold it.
	rtnl_lock();
	dev_open(dev, nullptr);
	rtnl_unlock();
	// The port joins the set last, so events raised while it registers and opens are not recorded.
	if (sw)
		sw->ports.insert(dev);
	return dev;
}

inline void kswitch_port_destroy(kswitch *sw, struct net_device *dev)
{
	// Leaving the set first keeps teardown events out of the log and leaves no stale pointer
	// behind.
	if (sw)
		sw->ports.erase(dev);
	unregister_netdev(dev);
	// Frees the private area too, so read the sent count before destroying the port.
	free_netdev(dev);
}
