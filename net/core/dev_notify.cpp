// The netdevice notifier chains: one global chain and one per namespace,
// both protected by RTNL. A block registered late hears of every device
// it missed (REGISTER, and UP for an up device) and one removed hears of
// every device going away, so that no subscriber sees an unbalanced
// sequence. Events run the device's namespace chain first; a stop bit
// there keeps the global chain silent.
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/rwsem.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>

// Sends device events to subscriber blocks and brings a block that joins or leaves late into step
// with the devices that exist. An event is wrapped in an info record and passed along the chain of
// the device's namespace, then along the global chain. A joining block alone has the existing
// devices replayed to it, and a leaving one has them unwound, by walking the namespace device
// lists under RTNL. The functions near the end are small senders that fill in a record for one
// event and pass it down the same path.
RAW_NOTIFIER_HEAD(netdev_global_chain);

// Indexed by event number, so the entries must stay in the order of the NETDEV_ constants. Slot 0
// is null because the first name, NETDEV_UP, sits at 1.
static const char *const netdev_event_names[] = {
	nullptr,
	"NETDEV_UP",
	"NETDEV_DOWN",
	"NETDEV_REBOOT",
	"NETDEV_CHANGE",
	"NETDEV_REGISTER",
	"NETDEV_UNREGISTER",
	"NETDEV_CHANGEMTU",
	"NETDEV_CHANGEADDR",
	"NETDEV_PRE_CHANGEADDR",
	"NETDEV_GOING_DOWN",
	"NETDEV_CHANGENAME",
	"NETDEV_FEAT_CHANGE",
	"NETDEV_BONDING_FAILOVER",
	"NETDEV_PRE_UP",
	"NETDEV_PRE_TYPE_CHANGE",
	"NETDEV_POST_TYPE_CHANGE",
	"NETDEV_POST_INIT",
	"NETDEV_PRE_UNINIT",
	"NETDEV_RELEASE",
	"NETDEV_NOTIFY_PEERS",
	"NETDEV_JOIN",
	"NETDEV_CHANGEUPPER",
	"NETDEV_RESEND_IGMP",
	"NETDEV_PRECHANGEMTU",
	"NETDEV_CHANGEINFODATA",
	"NETDEV_BONDING_INFO",
	"NETDEV_PRECHANGEUPPER",
	"NETDEV_CHANGELOWERSTATE",
	"NETDEV_UDP_TUNNEL_PUSH_INFO",
	"NETDEV_UDP_TUNNEL_DROP_INFO",
	"NETDEV_CHANGE_TX_QUEUE_LEN",
	"NETDEV_CVLAN_FILTER_PUSH_INFO",
	"NETDEV_CVLAN_FILTER_DROP_INFO",
	"NETDEV_SVLAN_FILTER_PUSH_INFO",
	"NETDEV_SVLAN_FILTER_DROP_INFO",
	"NETDEV_OFFLOAD_XSTATS_ENABLE",
	"NETDEV_OFFLOAD_XSTATS_DISABLE",
	"NETDEV_OFFLOAD_XSTATS_REPORT_USED",
	"NETDEV_OFFLOAD_XSTATS_REPORT_DELTA",
	"NETDEV_XDP_FEAT_CHANGE",
};
// The build stops if the table and the last event number no longer agree; swapped names go
// unnoticed.
static_assert(sizeof(netdev_event_names) / sizeof(netdev_event_names[0]) == NETDEV_XDP_FEAT_CHANGE + 1);

const char *netdev_cmd_to_name(unsigned long cmd)
{
	if (cmd == 0 || cmd > NETDEV_XDP_FEAT_CHANGE)
		return "UNKNOWN_NETDEV_EVENT";
	return netdev_event_names[cmd];
}

int netdev_notify_info(unsigned long val, struct dev_notifier_info *info)
{
	ASSERT_RTNL();
	int ret = raw_notifier_call_chain(&dev_net(info->dev)->netdev_notifiers, val, info);
	if (ret & NOTIFY_STOP_MASK)
		return ret;
	return raw_notifier_call_chain(&netdev_global_chain, val, info);
}

// Those already called hear val_down when a later listener refuses val_up.
int netdev_notify_info_robust(unsigned long val_up, unsigned long val_down, struct dev_notifier_info *info)
{
	ASSERT_RTNL();
	int ret = raw_notifier_call_chain_robust(&dev_net(info->dev)->netdev_notifiers, val_up, val_down, info);
	if (ret & NOTIFY_STOP_MASK)
		return ret;
	ret = raw_notifier_call_chain_robust(&netdev_global_chain, val_up, val_down, info);
	// The robust call takes val_up back only within the global chain. The namespace chain had
	// already accepted it in full, so it is told val_down separately.
	if (ret & NOTIFY_STOP_MASK)
		raw_notifier_call_chain(&dev_net(info->dev)->netdev_notifiers, val_down, info);
	return ret;
}

int netdev_notify_extack(unsigned long val, struct net_device *dev, struct netlink_ext_ack *extack)
{
	struct dev_notifier_info info = {.dev = dev, .extack = extack};

	return netdev_notify_info(val, &info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev) { return netdev_notify_extack(val, dev, nullptr); }

// One block alone hears of one event of one device.
static int notify_block(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
	struct dev_notifier_info info = {.dev = dev, .extack = nullptr};

	// Calls the block directly instead of through a chain, so that blocks which already know the
	// device hear nothing twice.
	return nb->notifier_call(nb, val, &info);
}

static int replay_device(struct notifier_block *nb, struct net_device *dev)
{
	int err = notifier_to_errno(notify_block(nb, NETDEV_REGISTER, dev));
	if (err)
		return err;
	// Only REGISTER can be refused. The answer to UP is ignored, and the replay still counts as
	// accepted.
	if (dev->flags & IFFLAG_UP)
		notify_block(nb, NETDEV_UP, dev);
	return 0;
}

// Mirrors replay_device in reverse order: an up device is reported down before it is reported
// gone. The device itself is not changed.
static void unwind_device(struct notifier_block *nb, struct net_device *dev)
{
	if (dev->flags & IFFLAG_UP) {
		notify_block(nb, NETDEV_GOING_DOWN, dev);
		notify_block(nb, NETDEV_DOWN, dev);
	}
	notify_block(nb, NETDEV_UNREGISTER, dev);
}

static void unwind_namespace(struct notifier_block *nb, struct net_namespace *net)
{
	struct net_device *dev;

	list_for_each_entry(dev, &net->dev_list, ns_link)
		unwind_device(nb, dev);
}

// On a refusal the devices before the refusing one hear of their going, last first.
static int replay_namespace(struct notifier_block *nb, struct net_namespace *net)
{
	struct net_device *dev;

	list_for_each_entry(dev, &net->dev_list, ns_link) {
		int err = replay_device(nb, dev);
		if (err) {
			// The refusing device is passed over, since it was never accepted. If C refuses in a
			// list A, B, C, the walk unwinds B, then A, and ends at the list head.
			for (dev = list_prev_entry(dev, ns_link); !list_entry_is_head(dev, &net->dev_list, ns_link);
			     dev = list_prev_entry(dev, ns_link))
				unwind_device(nb, dev);
			return err;
		}
	}
	return 0;
}

int register_netdevice_notifier(struct notifier_block *nb)
{
	struct net_namespace *net;

	// unregister_netdevice_notifier takes the two locks in the same order, which keeps the two
	// paths from deadlocking against each other.
	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	// RTNL is held across joining and replay, so no event sent under RTNL can fall between them
	// and be missed.
	int err = raw_notifier_chain_register(&netdev_global_chain, nb);
	if (err || boot_phase)
		goto unlock;
	list_for_each_entry(net, &net_namespace_list, ns_list_link) {
		err = replay_namespace(nb, net);
		if (err) {
			// replay_namespace has already unwound its own part of net, so this starts one
			// namespace earlier. If the third refuses, the second and then the first are unwound.
			for (net = list_prev_entry(net, ns_list_link);
			     !list_entry_is_head(net, &net_namespace_list, ns_list_link);
			     net = list_prev_entry(net, ns_list_link))
				unwind_namespace(nb, net);
			raw_notifier_chain_unregister(&netdev_global_chain, nb);
			break;
		}
	}
unlock:
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
	return err;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
	struct net_namespace *net;

	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_global_chain, nb);
	// The block leaves the chain before it hears of the departures. If the removal fails, it is
	// told nothing.
	if (!err)
		list_for_each_entry(net, &net_namespace_list, ns_list_link)
			unwind_namespace(nb, net);
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
	return err;
}

// RTNL held.
static int __register_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb)
{
	int err = raw_notifier_chain_register(&net->netdev_notifiers, nb);
	if (err || boot_phase)
		return err;
	err = replay_namespace(nb, net);
	// The devices were already unwound inside replay_namespace; only the chain entry is left to
	// take back.
	if (err)
		raw_notifier_chain_unregister(&net->netdev_notifiers, nb);
	return err;
}

static int __unregister_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb)
{
	int err = raw_notifier_chain_unregister(&net->netdev_notifiers, nb);
	if (!err)
		unwind_namespace(nb, net);
	return err;
}

int register_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb)
{
	rtnl_lock();
	int err = __register_netdevice_notifier_net(net, nb);
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb)
{
	rtnl_lock();
	int err = __unregister_netdevice_notifier_net(net, nb);
	rtnl_unlock();
	return err;
}

int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					struct dev_net_notifier *nn)
{
	rtnl_lock();
	int err = __register_netdevice_notifier_net(dev_net(dev), nb);
	if (!err) {
		// Recorded only after success, so that move_netdevice_notifiers_dev_net can carry the
		// block along. The list links nn itself, so the caller must keep it alive until it is
		// unregistered.
		nn->nb = nb;
		list_add(&nn->list, &dev->net_notifiers);
	}
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					  struct dev_net_notifier *nn)
{
	rtnl_lock();
	list_del(&nn->list);
	int err = __unregister_netdevice_notifier_net(dev_net(dev), nb);
	rtnl_unlock();
	return err;
}

void netdev_state_change(struct net_device *dev)
{
	if (!(dev->flags & IFFLAG_UP))
		return;
	// The record lives on this stack and listeners get a pointer into it, so they must not keep
	// that pointer after returning.
	struct dev_notifier_change_info change_info = {.info = {.dev = dev, .extack = nullptr}, .flags_changed = 0};

	netdev_notify_info(NETDEV_CHANGE, &change_info.info);
	rtmsg_ifinfo_event(RTM_LINK_NEW, dev, 0, GFP_KERNEL, 0, nullptr);
}

void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void __netdev_notify_peers(struct net_device *dev)
{
	ASSERT_RTNL();
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
	call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
}

void netdev_notify_peers(struct net_device *dev)
{
	// For callers without RTNL. One that already holds it must use __netdev_notify_peers, since
	// taking the lock again would hang.
	rtnl_lock();
	__netdev_notify_peers(dev);
	rtnl_unlock();
}

void netdev_bonding_info_change(struct net_device *dev, const struct netdev_bonding_info *bonding_info)
{
	struct dev_notifier_bonding_info info = {.info = {.dev = dev, .extack = nullptr}};

	memcpy(&info.bonding_info, bonding_info, sizeof(info.bonding_info));
	netdev_notify_info(NETDEV_BONDING_INFO, &info.info);
}

void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info)
{
	struct dev_notifier_lower_state_info info = {
		.info = {.dev = lower_dev, .extack = nullptr},
		.lower_state_info = lower_state_info,
	};

	ASSERT_RTNL();
	netdev_notify_info(NETDEV_CHANGELOWERSTATE, &info.info);
}

// The registrations that follow a moving device leave the old namespace's
// chain (its devices unwound) and join the new one's (its devices replayed;
// a refusal there keeps the registration).
void move_netdevice_notifiers_dev_net(struct net_device *dev, struct net_namespace *net)
{
	struct dev_net_notifier *nn;

	list_for_each_entry(nn, &dev->net_notifiers, list) {
		// The old namespace is found through dev_net(dev), so this function must run before the
		// device is switched to the new one.
		__unregister_netdevice_notifier_net(dev_net(dev), nn->nb);
		if (raw_notifier_chain_register(&net->netdev_notifiers, nn->nb) || boot_phase)
			continue;
		struct net_device *d;
		list_for_each_entry(d, &net->dev_list, ns_link)
			replay_device(nn->nb, d);
	}
}
