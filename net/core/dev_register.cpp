// Device registration and unregistration. Registration checks and names
// the device, gives it an index, lists it and tells every subscriber;
// unregistration closes, unlists and tears down devices in batches, then,
// once RTNL is released, waits for each device's last reference before
// releasing it.
#include <zelvo/netdevice.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/ethtool.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/percpu.h>
#include <zelvo/random.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>
#include <net/net_namespace.h>
#include <net/tcx.h>

// Brings network devices into service and takes them out again. register_netdevice builds a device
// up step by step and undoes finished steps through its goto labels when one fails.
// unregister_netdevice_many_notify dismantles a batch under RTNL and puts it on unreg_todo_list;
// netdev_run_todo later takes that list, drops RTNL and finishes each device once its reference
// count is down to one. reg_state records the stage, from REG_UNINITIALIZED through REG_REGISTERED
// and REG_UNREGISTERING to REG_UNREGISTERED, and several steps refuse a device in the wrong one.
static LIST_HEAD(unreg_todo_list);
DECLARE_WAIT_QUEUE_HEAD(unreg_wait_queue);
unsigned int netdev_unregister_timeout_secs = 10;

// Per-processor statistics by kind: size and alignment.
static int netdev_stats_alloc(struct net_device *dev)
{
	// Indexed by pcpu_stat_type, so the rows must follow the order of the STAT_ constants; the
	// range check below keeps the lookup inside the table. The first row is a placeholder, as
	// STAT_NONE returns before the allocation.
	static const struct {
		size_t size, align;
	} kinds[] = {{0, 0}, {32, 16}, {64, 32}, {64, 64}};

	if (dev->device_ops && dev->device_ops->ndo_get_peer_dev && dev->pcpu_stat_type != STAT_TSTATS)
		return -EOPNOTSUPP;
	if (dev->pcpu_stat_type > STAT_DSTATS)
		return -EINVAL;
	if (dev->pcpu_stat_type == STAT_NONE)
		return 0;
	dev->pcpu_stats = __alloc_percpu(kinds[dev->pcpu_stat_type].size, kinds[dev->pcpu_stat_type].align);
	return dev->pcpu_stats ? 0 : -ENOMEM;
}

// Only what the core allocated: a driver with counters of its own frees them itself.
static void netdev_stats_free(struct net_device *dev)
{
	if (dev->pcpu_stat_type == STAT_NONE)
		return;
	free_percpu(dev->pcpu_stats);
	dev->pcpu_stats = nullptr;
}

static void netdev_init_features(struct net_device *dev)
{
	dev->changeable_features |= NETDEV_FEAT(TX_GSO) | NETDEV_FEAT(RX_GRO) | NETDEV_FEAT(RX_GRO_LIST) | NETDEV_FEAT(RX_UDP_GRO_FORWARDING);
	dev->features |= NETDEV_FEAT(TX_GSO) | NETDEV_FEAT(RX_GRO) | NETDEV_FEAT(RX_GRO_LIST);
	if (dev->udp_tunnel_info) {
		dev->features |= NETDEV_FEAT(RX_UDP_TUNNEL_PORT_OFFLOAD);
		dev->changeable_features |= NETDEV_FEAT(RX_UDP_TUNNEL_PORT_OFFLOAD);
	}
	// Computed before TX_NOCACHE_COPY becomes changeable below, so adding it there does not also
	// mark it as requested.
	dev->requested_features = dev->features & dev->changeable_features;
	if (!(dev->flags & IFFLAG_LOOPBACK))
		dev->changeable_features |= NETDEV_FEAT(TX_NOCACHE_COPY);
	netdev_features_t *sets[] = {&dev->changeable_features, &dev->vlan_inherit_features,
				     &dev->mpls_inherit_features, &dev->encap_features};
	for (netdev_features_t *set : sets)
		if (*set & NETDEV_FEAT(TX_TSO))
			*set |= NETDEV_FEAT(TX_TSO_MANGLEID);
	dev->vlan_inherit_features |= NETDEV_FEAT(HIGHDMA);
	dev->encap_features |= NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_GSO_PARTIAL);
	dev->mpls_inherit_features |= NETDEV_FEAT(TX_SG);
}

int register_netdevice(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->device_ops;
	struct net_namespace *net = dev_net(dev);

	BUG_ON(boot_phase);
	ASSERT_RTNL();
	BUG_ON(dev->reg_state != REG_UNINITIALIZED);
	BUG_ON(!net);

	int ret = ethtool_check_ops(dev->ethtool_handlers);
	if (ret)
		return ret;
	ret = name_assign(net, dev, dev->name);
	if (ret)
		return ret;
	if (netdev_name_entry_alloc(dev))
		return -ENOMEM;

	if (ops && ops->ndo_init) {
		ret = ops->ndo_init(dev);
		if (ret) {
			// A positive result becomes -EIO, so a failure never reaches the caller as a positive
			// number. The jump skips ndo_uninit, because ndo_init did not complete.
			if (ret > 0)
				ret = -EIO;
			goto err_free_name;
		}
	}
	// A device that has or offers VLAN filtering must supply both the add and the delete callback.
	if (((dev->features | dev->changeable_features) & NETDEV_FEAT(RX_VLAN_FILTER)) &&
	    (!ops || !ops->ndo_vlan_add_vid || !ops->ndo_vlan_del_vid)) {
		WARN(1, "netdevice: %s%s: Buggy VLAN acceleration in driver!\n", netdev_print_name(dev),
		     netdev_reg_state_suffix(dev));
		ret = -EINVAL;
		goto err_uninit;
	}
	ret = netdev_stats_alloc(dev);
	if (ret)
		goto err_uninit;
	ret = ifindex_reserve(net, dev->ifindex);
	if (ret < 0)
		goto err_free_stats;
	// The reservation returns the index actually given, which is stored back for the rest of the
	// function and the undo path.
	dev->ifindex = ret;

	netdev_init_features(dev);
	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
	if (ret)
		goto err_ifindex_release;
	ret = netdev_sysfs_register(dev);
	if (ret) {
		dev->reg_state = REG_UNREGISTERED;
		// POST_INIT has already gone out, so its counterpart is sent before the steps are undone.
		call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
		goto err_ifindex_release;
	}
	dev->reg_state = REG_REGISTERED;

	__netdev_update_features(dev);
	set_bit(STATE_PRESENT, &dev->state_bits);
	linkwatch_init_operstate(dev);
	dev_init_scheduler(dev);
	// This hold is dropped by netdev_ref_put at the end of unregister_netdevice_many_notify.
	netdev_ref_hold(dev);
	list_netdevice(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	if (dev->addr_assign_type == ADDR_PERM) {
		// The field holds 32 bytes whatever the driver claims.
		WARN_ONCE(dev->addr_len > MAX_ADDR_LEN, "netdevice: %s: address length %u\n", dev->name, dev->addr_len);
		memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len < MAX_ADDR_LEN ? dev->addr_len : MAX_ADDR_LEN);
	}

	// The device is registered and listed by now, so the goto labels no longer suffice. A refusal
	// takes the ordinary unregistration path instead, which netdev_run_todo completes.
	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		// The caller still owns the device and frees it.
		dev->needs_free = false;
		unregister_netdevice_queue(dev, nullptr);
		return ret;
	}
	if (!dev->rtnl_link_ops || dev->link_init_state == 0)
		rtmsg_ifinfo_event(RTM_LINK_NEW, dev, ~0u, GFP_KERNEL, 0, nullptr);
	return 0;

// The labels fall through from the latest step to the earliest, so a new step needs its undo at
// the matching place in this order.
err_ifindex_release:
	ifindex_release(net, dev->ifindex);
err_free_stats:
	netdev_stats_free(dev);
err_uninit:
	if (ops && ops->ndo_uninit)
		ops->ndo_uninit(dev);
	if (dev->priv_destructor)
		dev->priv_destructor(dev);
err_free_name:
	netdev_name_entry_free(dev);
	return ret;
}

int register_netdev(struct net_device *dev)
{
	if (rtnl_lock_killable())
		return -EINTR;
	int err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
	ASSERT_RTNL();
	if (head) {
		// With a head the device is only queued, and the caller must later hand the batch to
		// unregister_netdevice_many. Devices in one batch share the grace periods there instead of
		// each waiting for its own.
		list_move_tail(&dev->unreg_link, head);
		return;
	}
	LIST_HEAD(single);
	list_add(&dev->unreg_link, &single);
	unregister_netdevice_many(&single);
}

static void netdev_name_entries_free(struct net_device *dev)
{
	struct dev_name_entry *alt, *tmp;

	// The walk must be the safe kind because each alternative name is freed inside it. The main
	// entry goes last, as it holds the list head.
	list_for_each_entry_safe(alt, tmp, &dev->name_entry->alt_link, alt_link) {
		list_del(&alt->alt_link);
		kfree(alt->name);
		kfree(alt);
	}
	netdev_name_entry_free(dev);
}

void unregister_netdevice_many_notify(struct list_head *head, u32 portid, const struct nlmsghdr *nlh)
{
	struct net_device *dev, *tmp;
	LIST_HEAD(close_head);

	ASSERT_RTNL();
	// Namespace teardown hands in empty batches whether or not a device core runs.
	if (list_empty(head))
		return;
	BUG_ON(boot_phase);
	list_for_each_entry_safe(dev, tmp, head, unreg_link) {
		// A driver unwinding a registration that never happened.
		if (dev->reg_state == REG_UNINITIALIZED) {
			WARN(1, "netdevice: %s: unregistering a device that was never registered\n", dev->name);
			list_del(&dev->unreg_link);
			continue;
		}
		dev->dismantle = true;
		BUG_ON(dev->reg_state != REG_REGISTERED);
	}

	list_for_each_entry(dev, head, unreg_link)
		list_add_tail(&dev->close_link, &close_head);
	dev_close_many(&close_head, true);

	list_for_each_entry(dev, head, unreg_link) {
		unlist_netdevice(dev, false);
		// Must be set before backlog_flush_work, which drops only packets whose device is in this
		// state. The wait that follows lets readers that found the device on a list finish.
		dev->reg_state = REG_UNREGISTERING;
	}
	synchronize_net();
	// Packets of theirs parked on the backlog go before the devices do.
	backlog_flush_work();

	list_for_each_entry(dev, head, unreg_link) {
		struct sk_buff *skb = nullptr;

		dev_shutdown(dev);
		dev_xdp_uninstall(dev);
		tcx_uninstall(dev, true);
		tcx_uninstall(dev, false);
		bpf_dev_bound_netdev_unregister(dev);
		netdev_offload_xstats_disable(dev, 1);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		// The delete message is built while the device still has its name and addresses, but it is
		// sent only after ndo_uninit.
		if (!dev->rtnl_link_ops || dev->link_init_state == 0)
			skb = rtmsg_ifinfo_build_skb(RTM_LINK_DEL, dev, ~0u, 0, GFP_KERNEL, nullptr, 0, portid, nlh);
		dev_uc_flush(dev);
		dev_mc_flush(dev);
		netdev_name_entries_free(dev);
		call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
		if (dev->device_ops && dev->device_ops->ndo_uninit)
			dev->device_ops->ndo_uninit(dev);
		if (skb)
			rtnl_link_notify_send(skb, dev, GFP_KERNEL, portid, nlh);
		WARN_ON(netdev_master_upper_dev_get_rcu(dev));
		WARN_ON(!list_empty(&dev->lower_adjacent));
		netdev_sysfs_unregister(dev);
	}
	// Waits for RCU readers that may still use what the loop took down, before the listing's
	// reference is dropped.
	synchronize_net();

	list_for_each_entry(dev, head, unreg_link) {
		netdev_ref_put(dev);
		list_add_tail(&dev->todo_link, &unreg_todo_list);
		// Counted down again in netdev_run_todo, which wakes unreg_wait_queue when the namespace
		// has none left.
		atomic_inc(&dev_net(dev)->unregistering_devices);
	}
	INIT_LIST_HEAD(head);
}

void unregister_netdevice_many(struct list_head *head) { unregister_netdevice_many_notify(head, 0, nullptr); }

void unregister_netdev(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice_queue(dev, nullptr);
	rtnl_unlock();
}

static struct net_device *netdev_first_free(struct list_head *list)
{
	struct net_device *dev;

	list_for_each_entry(dev, list, todo_link)
		if (netdev_refcnt_read(dev) == 1)
			return dev;
	return nullptr;
}

// Waits, outside RTNL, until some device of the list holds only the last reference.
static struct net_device *netdev_wait_allrefs_any(struct list_head *list)
{
	unsigned long rebroadcast_time, warning_time;
	struct net_device *dev;
	unsigned int wait = 0;

	dev = netdev_first_free(list);
	if (dev)
		return dev;
	rebroadcast_time = warning_time = jiffies;
	for (;;) {
		if (time_after(jiffies, rebroadcast_time + HZ)) {
			rtnl_lock();
			// Holders that missed it get another chance to let go.
			list_for_each_entry(dev, list, todo_link)
				call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
			__rtnl_unlock();
			// Lets pending RCU callbacks, which may hold references, run before the link events
			// are looked at.
			rcu_barrier();
			rtnl_lock();
			list_for_each_entry(dev, list, todo_link)
				if (test_bit(STATE_LINKWATCH_PENDING, &dev->state_bits)) {
					linkwatch_drain();
					break;
				}
			__rtnl_unlock();
			rebroadcast_time = jiffies;
		}
		rcu_barrier();
		// The first pass does not sleep. Later ones sleep 1, 2, 4 and so on up to 128 ms, then 250
		// ms each time, since 256 is cut to 250.
		if (!wait) {
			wait = 1;
		} else {
			msleep(wait);
			wait = wait * 2 > 250 ? 250 : wait * 2;
		}
		dev = netdev_first_free(list);
		if (dev)
			return dev;
		if (time_after(jiffies, warning_time + netdev_unregister_timeout_secs * HZ)) {
			list_for_each_entry(dev, list, todo_link)
				pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
					 netdev_refcnt_read(dev));
			warning_time = jiffies;
		}
	}
}

void netdev_run_todo(void)
{
	struct net_device *dev, *tmp;
	LIST_HEAD(list);

	// Entered with RTNL held and left without it. Taking the whole list before unlocking makes
	// this caller alone responsible for these devices, while new ones can be queued behind it.
	list_replace_init(&unreg_todo_list, &list);
	__rtnl_unlock();
	if (!list_empty(&list))
		rcu_barrier();

	list_for_each_entry_safe(dev, tmp, &list, todo_link) {
		if (unlikely(dev->reg_state != REG_UNREGISTERING)) {
			netdev_err(dev, "run_todo but not unregistering\n");
			list_del(&dev->todo_link);
			continue;
		}
		dev->reg_state = REG_UNREGISTERED;
		linkwatch_flush_dev(dev);
	}

	while (!list_empty(&list)) {
		dev = netdev_wait_allrefs_any(&list);
		// Devices finish in the order their references go, not in list order, so one that is still
		// held does not delay those that are ready.
		list_del(&dev->todo_link);
		BUG_ON(netdev_refcnt_read(dev) != 1);
		BUG_ON(!list_empty(&dev->tap_list) || !list_empty(&dev->proto_list));
		WARN_ON(dev->ipv4_data);
		WARN_ON(dev->ipv6_data);
		netdev_stats_free(dev);
		if (dev->priv_destructor)
			dev->priv_destructor(dev);
		// Fetched before free_netdev, so the namespace count below needs nothing from the device.
		struct net_namespace *net = dev_net(dev);
		// The registration's device-model reference keeps the record until the put below.
		if (dev->needs_free)
			free_netdev(dev);
		if (atomic_dec_and_test(&net->unregistering_devices))
			wake_up(&unreg_wait_queue);
		put_device(&dev->dev);
	}
}
