// The old bridge ioctls: socket commands that make and remove bridges and
// ports, and a bridge device's private command that reads spanning-tree,
// port and station information and sets the spanning-tree parameters.
#include <net/br_admin.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/if.h>
#include <uapi/if_bridge.h>
#include <uapi/rtnetlink.h>
#include <uapi/sockios.h>

// Serves two entrances to the same bridge operations. br_ioctl_stub takes the socket commands and
// holds RTNL around the whole of each, while br_dev_private_ioctl takes four words from the
// caller, word 0 choosing the case and the others carrying numbers or a user pointer. The read
// cases gather their answer in kernel memory and copy it out only after any RCU section has ended,
// because a copy to user memory can sleep. Cases that change something first require CAP_NET_ADMIN
// in the user namespace that owns the network namespace.
static bool br_ns_admin(const struct net_namespace *net) { return ns_capable(net->owner_user_ns, CAP_NET_ADMIN); }

static u32 br_ticks_to_cs(unsigned long ticks) { return (u32)jiffies_to_clock_t(ticks); }

static u32 br_timer_cs(const struct timer_list *t) { return (u32)br_stp_timer_remaining(t); }

// Both entrances come through here, so the capability check sits here and not in the callers.
// __dev_get_by_index takes no reference, so RTNL has to be held from the lookup until br_port_add
// or br_port_del returns.
int br_port_add_del(struct net_bridge *br, int ifindex, bool add)
{
	struct net_namespace *net = dev_net(br->dev);
	struct net_device *dev;

	if (!br_ns_admin(net))
		return -EPERM;
	dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -EINVAL;
	return add ? br_port_add(br, dev, nullptr) : br_port_del(br, dev);
}

static void br_fill_bridge_info(struct net_bridge *br, struct br_ioctl_bridge_info *b)
{
	// Clears the padding as well as the fields, because the caller copies every byte of the struct
	// to user space.
	memset(b, 0, sizeof(*b));
	rcu_read_lock();
	memcpy(b->designated_root, &br->designated_root, 8);
	memcpy(b->bridge_id, &br->bridge_id, 8);
	b->root_path_cost = br->root_path_cost;
	b->max_age = br_ticks_to_cs(br->max_age);
	b->hello_time = br_ticks_to_cs(br->hello_time);
	b->forward_delay = br_ticks_to_cs(br->forward_delay);
	// These three come from the bridge's own cfg_ settings. They can differ from the three above,
	// since in spanning tree a bridge that is not root runs on the root's times.
	b->bridge_max_age = br_ticks_to_cs(br->cfg_max_age);
	b->bridge_hello_time = br_ticks_to_cs(br->cfg_hello_time);
	b->bridge_forward_delay = br_ticks_to_cs(br->cfg_forward_delay);
	b->topology_change = br->topology_change;
	b->topology_change_detected = br->topology_change_detected;
	b->root_port = (u8)br->root_port;
	// Every state other than BR_NO_STP is reported as enabled, so the reply does not tell the STP
	// modes apart.
	b->stp_enabled = br->stp_state != BR_NO_STP;
	b->ageing_time = br_ticks_to_cs(br->ageing_time);
	b->gc_interval = 0;
	b->hello_timer_value = br_timer_cs(&br->hello_timer);
	b->tcn_timer_value = br_timer_cs(&br->tcn_timer);
	b->topology_change_timer_value = br_timer_cs(&br->topology_change_timer);
	b->gc_timer_value = br_timer_cs(&br->gc_work.timer);
	rcu_read_unlock();
}

// The caller has to keep pt alive during the copy; br_dev_private_ioctl does so with an RCU read
// section.
static void br_fill_port_info(const struct net_bridge_port *pt, struct br_ioctl_port_info *p)
{
	memset(p, 0, sizeof(*p));
	memcpy(p->designated_root, &pt->designated_root, 8);
	memcpy(p->designated_bridge, &pt->designated_bridge, 8);
	p->port_id = pt->port_id;
	p->designated_port = pt->designated_port;
	p->path_cost = pt->path_cost;
	p->designated_cost = pt->designated_cost;
	p->state = pt->state;
	p->top_change_ack = pt->topology_change_ack;
	p->config_pending = pt->config_pending;
	p->message_age_timer_value = br_timer_cs(&pt->message_age_timer);
	p->forward_delay_timer_value = br_timer_cs(&pt->forward_delay_timer);
	p->hold_timer_value = br_timer_cs(&pt->hold_timer);
}

// The result is indexed by port number and not packed. With num 4 and ports 1 and 3 on devices 5
// and 9, the caller receives 0, 5, 0, 9 and the return value 4. A num of zero means
// BR_DEVCTL_DEFAULT_PORTS, so the user buffer must have room for that many ints.
static int br_get_port_list(struct net_bridge *br, void __user *to, long num)
{
	struct net_bridge_port *p;
	int *indices;
	int ret = 0;

	if (num < 0)
		return -EINVAL;
	if (num == 0)
		num = BR_DEVCTL_DEFAULT_PORTS;
	if (num > BR_DEVCTL_MAX_PORTS)
		num = BR_DEVCTL_MAX_PORTS;
	indices = (int *)kcalloc((size_t)num, sizeof(int), GFP_KERNEL);
	if (!indices)
		return -ENOMEM;
	rcu_read_lock();
	// Ports numbered num or higher are left out without an error; the test also keeps the store
	// inside the array.
	list_for_each_entry_rcu(p, &br->port_list, list)
		if (p->port_no < num)
			indices[p->port_no] = p->dev->ifindex;
	rcu_read_unlock();
	if (copy_to_user(to, indices, (size_t)num * sizeof(int)))
		ret = -EFAULT;
	kfree(indices);
	return ret ? ret : (int)num;
}

// Returns the number of records copied or a negative error. Cutting maxnum to
// BR_DEVCTL_MAX_FDB_ENTRIES bounds the allocation, so a caller wanting more has to come back with
// a larger skip.
static int br_get_fdb_entries(struct net_bridge *br, void __user *to, unsigned long maxnum, unsigned long skip)
{
	const size_t rec = sizeof(struct br_forward_record);
	int num;

	if (maxnum > BR_DEVCTL_MAX_FDB_ENTRIES)
		maxnum = BR_DEVCTL_MAX_FDB_ENTRIES;
	void *buf = kcalloc(maxnum, rec, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	num = br_fdb_fill_records(br, buf, maxnum, skip);
	// A count of zero or an error from the fill needs no copy and is returned unchanged.
	if (num > 0 && copy_to_user(to, buf, (size_t)num * rec))
		num = -EFAULT;
	kfree(buf);
	return num;
}

// A port number out of the range ports are numbered in names no port; cutting
// it to 16 bits could name another.
static struct net_bridge_port *br_port_of_arg(struct net_bridge *br, unsigned long arg)
{
	return arg < BR_MAX_PORTS ? br_port_by_number(br, (u16)arg) : nullptr;
}

int br_dev_private_ioctl(struct net_device *dev, struct ifreq *, void __user *data, int)
{
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	struct net_bridge_port *p = nullptr;
	unsigned long args[4];
	int ret = -EOPNOTSUPP;

	if (copy_from_user(args, data, sizeof(args)))
		return -EFAULT;
	// Holds a real pointer only for the read cases; the others use word 1 as a plain number.
	void __user *uptr = (void __user *)args[1];

	switch (args[0]) {
	case BR_DEVCTL_ADD_PORT:
	case BR_DEVCTL_DEL_PORT:
		return br_port_add_del(br, (int)args[1], args[0] == BR_DEVCTL_ADD_PORT);
	case BR_DEVCTL_GET_BRIDGE_INFO: {
		struct br_ioctl_bridge_info b;

		br_fill_bridge_info(br, &b);
		return copy_to_user(uptr, &b, sizeof(b)) ? -EFAULT : 0;
	}
	case BR_DEVCTL_GET_PORT_LIST:
		return br_get_port_list(br, uptr, (long)args[2]);
	case BR_DEVCTL_SET_FORWARD_DELAY:
	case BR_DEVCTL_SET_HELLO_TIME:
	case BR_DEVCTL_SET_MAX_AGE:
	case BR_DEVCTL_SET_AGEING_TIME:
	case BR_DEVCTL_SET_STP_STATE:
	case BR_DEVCTL_SET_BRIDGE_PRIORITY:
		// One check covers all six setters. They are called without br->lock, unlike the port
		// setters further down.
		if (!br_ns_admin(dev_net(dev)))
			return -EPERM;
		if (args[0] == BR_DEVCTL_SET_FORWARD_DELAY)
			ret = br_stp_set_fwd_delay(br, args[1]);
		else if (args[0] == BR_DEVCTL_SET_HELLO_TIME)
			ret = br_stp_set_hello(br, args[1]);
		else if (args[0] == BR_DEVCTL_SET_MAX_AGE)
			ret = br_stp_set_maxage(br, args[1]);
		else if (args[0] == BR_DEVCTL_SET_AGEING_TIME)
			ret = br_stp_set_ageing(br, args[1]);
		else if (args[0] == BR_DEVCTL_SET_STP_STATE)
			ret = br_stp_set_mode(br, args[1], nullptr);
		else {
			// This setter's result is not used, so success is recorded by hand to let the
			// notification below go out.
			br_stp_set_bridge_prio(br, (u16)args[1]);
			ret = 0;
		}
		if (!ret)
			netdev_state_change(dev);
		return ret;
	case BR_DEVCTL_GET_PORT_INFO: {
		struct br_ioctl_port_info pi;

		rcu_read_lock();
		p = br_port_by_number(br, (u16)args[2]);
		if (p)
			br_fill_port_info(p, &pi);
		// After this, p may only be compared with null; everything needed from the port is already
		// in pi.
		rcu_read_unlock();
		if (!p)
			return -EINVAL;
		return copy_to_user(uptr, &pi, sizeof(pi)) ? -EFAULT : 0;
	}
	case BR_DEVCTL_SET_PORT_PRIORITY:
	case BR_DEVCTL_SET_PATH_COST:
		if (!br_ns_admin(dev_net(dev)))
			return -EPERM;
		// The port is looked up and changed under one hold of br->lock.
		spin_lock_bh(&br->lock);
		p = br_port_of_arg(br, args[1]);
		if (!p)
			ret = -EINVAL;
		else if (args[0] == BR_DEVCTL_SET_PORT_PRIORITY)
			ret = br_stp_set_port_prio(p, args[2]);
		else
			ret = br_stp_set_port_cost(p, args[2]);
		spin_unlock_bh(&br->lock);
		// A zero ret implies that p was found, since the null case set -EINVAL.
		if (!ret)
			br_link_notify(RTM_LINK_NEW, br, p);
		return ret;
	case BR_DEVCTL_GET_FDB_ENTRIES:
		return br_get_fdb_entries(br, uptr, args[2], args[3]);
	default:
		return -EOPNOTSUPP;
	}
}

/* ---- Socket commands ---- */

static int br_get_bridge_list(struct net_namespace *net, void __user *to, unsigned long maxnum)
{
	struct net_device *dev;
	int *indices;
	int i = 0;

	// Too large a request is refused here, where the port list and the station records cut it
	// instead.
	if (maxnum >= BR_OLDCTL_MAX_BRIDGES)
		return -ENOMEM;
	indices = (int *)kcalloc(maxnum, sizeof(int), GFP_KERNEL);
	if (!indices)
		return -ENOMEM;
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		// Tested before the store, so a full array ends the walk and the return value cannot
		// exceed maxnum.
		if ((unsigned long)i >= maxnum)
			break;
		if (netif_is_bridge_master(dev))
			indices[i++] = dev->ifindex;
	}
	rcu_read_unlock();
	// Copies all maxnum slots, not just those filled: with room for 4 and 2 bridges, the caller
	// gets two indices, two zeros and the return value 2.
	if (copy_to_user(to, indices, maxnum * sizeof(int)))
		i = -EFAULT;
	kfree(indices);
	return i;
}

// Always reads IFNAMSIZ bytes, so the user buffer must be readable for that length even when the
// name is short.
static int br_add_del_bridge(struct net_namespace *net, const void __user *uname, bool add)
{
	char name[IFNAMSIZ];

	if (!br_ns_admin(net))
		return -EPERM;
	if (copy_from_user(name, uname, IFNAMSIZ))
		return -EFAULT;
	// Longer names are cut, not refused.
	name[IFNAMSIZ - 1] = '\0';
	return add ? br_bridge_add(net, name) : br_bridge_del(net, name);
}

static int br_old_control(struct net_namespace *net, void __user *uarg)
{
	unsigned long args[3];

	if (copy_from_user(args, uarg, sizeof(args)))
		return -EFAULT;
	switch (args[0]) {
	case BR_OLDCTL_GET_VERSION:
		return BR_OLDCTL_VERSION;
	case BR_OLDCTL_GET_BRIDGES:
		return br_get_bridge_list(net, (void __user *)args[1], args[2]);
	case BR_OLDCTL_ADD_BRIDGE:
	case BR_OLDCTL_DEL_BRIDGE:
		return br_add_del_bridge(net, (void __user *)args[1], args[0] == BR_OLDCTL_ADD_BRIDGE);
	default:
		return -EOPNOTSUPP;
	}
}

int br_ioctl_stub(struct net_namespace *net, struct net_bridge *br, unsigned int cmd, struct ifreq *ifr,
		  void __user *uarg)
{
	int ret = -EOPNOTSUPP;

	rtnl_lock();
	switch (cmd) {
	case SIOCGIFBR:
	case SIOCSIFBR:
		ret = br_old_control(net, uarg);
		break;
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		ret = br_add_del_bridge(net, uarg, cmd == SIOCBRADDBR);
		break;
	case SIOCBRADDIF:
	case SIOCBRDELIF:
		// Port commands need both a bridge and an ifreq; with either one null the answer is
		// -EINVAL.
		ret = br && ifr ? br_port_add_del(br, ifr->ifr_ifindex, cmd == SIOCBRADDIF) : -EINVAL;
		break;
	}
	rtnl_unlock();
	return ret;
}
