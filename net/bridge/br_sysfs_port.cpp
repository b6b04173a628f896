// A port's sysfs files: the "brport" directory under the port device with
// its settings, spanning-tree values and flags, the "bridge" link back to
// the bridge, and the port's link in the bridge's "brif" directory.
#include <net/br_admin.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/netlink.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <uapi/rtnetlink.h>

// Exposes a bridge port's settings and state as files and keeps a named link to the port in the
// bridge's "brif" directory. Macros build a br_port_attribute per file, holding the callbacks that
// read or change the port. The functions in brport_sysfs_ops step back from the generic attribute
// to the br_port_attribute around it and call what it holds. Stores run under the routing-netlink
// lock and the bridge's spinlock, so a setter must not sleep. br_sysfs_port_add creates the files
// listed in br_port_attrs, and brif_link_name remembers the link's name for later renames.
#define BRPORT_SHOW(name, fmt, expr)                                                     \
	static ssize_t show_##name(struct net_bridge_port *p, char *buf)               \
	{                                                                              \
		return sysfs_emit(buf, fmt "\n", expr);                                \
	}
// The last member, null here, is store_raw, for setters that want the text and not a parsed
// number. A null show makes reads fail with -EINVAL; writes do so when both store members are
// null.
#define BRPORT_ATTR(name, mode, show, store)                                                   \
	static const struct br_port_attribute brport_attr_##name = {{#name, mode}, show, store, nullptr};
#define BRPORT_ATTR_RO(name, fmt, expr)                                                \
	BRPORT_SHOW(name, fmt, expr)                                                   \
	BRPORT_ATTR(name, 0444, show_##name, nullptr)

// A flag change goes past the switch driver first: a port whose hardware
// cannot follow keeps its old flags.
static int br_port_flag_write(struct net_bridge_port *p, unsigned long val, unsigned long mask)
{
	struct netlink_ext_ack extack = {};
	// Worked out on a copy, so p->flags stays as it is until the driver agrees. From flags 0x5,
	// setting mask 0x2 gives 0x7 and clearing mask 0x4 gives 0x1.
	unsigned long flags = val ? p->flags | mask : p->flags & ~mask;
	int err;

	if (flags == p->flags)
		return 0;
	err = br_switchdev_set_port_flag(p, flags, mask, &extack);
	if (err) {
		netdev_err(p->dev, "%s\n", extack._msg ? extack._msg : "");
		return err;
	}
	// Stored before br_port_flags_changed is called, since that gets just the mask of changed bits
	// and not their new values.
	p->flags = flags;
	br_port_flags_changed(p, mask);
	return 0;
}

// The double negation shows the masked bit as 0 or 1, whatever its position, and a non-zero number
// written sets it.
#define BRPORT_FLAG(name, mask)                                                         \
	BRPORT_SHOW(name, "%d", !!(p->flags & (mask)))                                  \
	static int store_##name(struct net_bridge_port *p, unsigned long v)             \
	{                                                                               \
		return br_port_flag_write(p, v, mask);                                  \
	}                                                                               \
	BRPORT_ATTR(name, 0644, show_##name, store_##name)

BRPORT_SHOW(path_cost, "%d", (int)p->path_cost)
static int store_path_cost(struct net_bridge_port *p, unsigned long v) { return br_stp_set_port_cost(p, v); }
BRPORT_ATTR(path_cost, 0644, show_path_cost, store_path_cost)

BRPORT_SHOW(priority, "%d", p->priority)
static int store_priority(struct net_bridge_port *p, unsigned long v) { return br_stp_set_port_prio(p, v); }
BRPORT_ATTR(priority, 0644, show_priority, store_priority)

static ssize_t show_designated_root(struct net_bridge_port *p, char *buf)
{
	return br_format_bridge_id(buf, &p->designated_root);
}
BRPORT_ATTR(designated_root, 0444, show_designated_root, nullptr)

static ssize_t show_designated_bridge(struct net_bridge_port *p, char *buf)
{
	return br_format_bridge_id(buf, &p->designated_bridge);
}
BRPORT_ATTR(designated_bridge, 0444, show_designated_bridge, nullptr)

BRPORT_ATTR_RO(port_id, "0x%x", p->port_id)
BRPORT_ATTR_RO(port_no, "0x%x", p->port_no)
BRPORT_ATTR_RO(designated_port, "%d", p->designated_port)
BRPORT_ATTR_RO(designated_cost, "%d", (int)p->designated_cost)
BRPORT_ATTR_RO(state, "%d", p->state)
BRPORT_ATTR_RO(change_ack, "%d", p->topology_change_ack)
BRPORT_ATTR_RO(config_pending, "%d", p->config_pending)
BRPORT_ATTR_RO(message_age_timer, "%ld", (long)br_stp_timer_remaining(&p->message_age_timer))
BRPORT_ATTR_RO(forward_delay_timer, "%ld", (long)br_stp_timer_remaining(&p->forward_delay_timer))
BRPORT_ATTR_RO(hold_timer, "%ld", (long)br_stp_timer_remaining(&p->hold_timer))

static int store_flush(struct net_bridge_port *p, unsigned long)
{
	br_fdb_remove_port_entries(p->br, p, 0, false);
	return 0;
}
BRPORT_ATTR(flush, 0200, nullptr, store_flush)

BRPORT_FLAG(hairpin_mode, BR_HAIRPIN_MODE)
BRPORT_FLAG(bpdu_guard, BR_BPDU_GUARD)
BRPORT_FLAG(root_block, BR_ROOT_BLOCK)
BRPORT_FLAG(learning, BR_LEARNING)
BRPORT_FLAG(unicast_flood, BR_FLOOD)

BRPORT_SHOW(multicast_router, "%d", br_multicast_port_router(p))
static int store_multicast_router(struct net_bridge_port *p, unsigned long v)
{
	return br_multicast_set_port_router(p, v);
}
BRPORT_ATTR(multicast_router, 0644, show_multicast_router, store_multicast_router)

BRPORT_FLAG(multicast_fast_leave, BR_MULTICAST_FAST_LEAVE)
BRPORT_FLAG(multicast_to_unicast, BR_MULTICAST_TO_UNICAST)
BRPORT_FLAG(proxyarp, BR_PROXYARP)
BRPORT_FLAG(proxyarp_wifi, BR_PROXYARP_WIFI)
BRPORT_FLAG(multicast_flood, BR_MCAST_FLOOD)
BRPORT_FLAG(broadcast_flood, BR_BCAST_FLOOD)

// MAC control frames (bit 1) never leave a port; the mask is 16 bits wide.
BRPORT_SHOW(group_fwd_mask, "%#x", p->group_fwd_mask)
static int store_group_fwd_mask(struct net_bridge_port *p, unsigned long v)
{
	// Less strict than the bridge-wide mask, which refuses bits 0 and 2 as well: 0x5 is accepted
	// for a port but not for the bridge.
	if (v & (1UL << 1) || v > 0xffff)
		return -EINVAL;
	p->group_fwd_mask = (u16)v;
	return 0;
}
BRPORT_ATTR(group_fwd_mask, 0644, show_group_fwd_mask, store_group_fwd_mask)

BRPORT_FLAG(neigh_suppress, BR_NEIGH_SUPPRESS)
BRPORT_FLAG(isolated, BR_ISOLATED)
BRPORT_FLAG(bpdu_filter, BR_BPDU_FILTER)

static ssize_t show_backup_port(struct net_bridge_port *p, char *buf)
{
	const struct net_bridge_port *backup = READ_ONCE(p->backup_port);

	// Without a backup port the file reads as empty, with not even a newline.
	return backup ? sysfs_emit(buf, "%s\n", backup->dev->name) : 0;
}
// Called through store_raw with a private copy that it may edit. An empty string or a lone newline
// passes null to br_port_backup_change in place of a device.
static int store_backup_port(struct net_bridge_port *p, char *s)
{
	struct net_device *backup_dev = nullptr;
	char *nl = strchr(s, '\n');

	if (nl)
		*nl = '\0';
	if (*s) {
		// Takes no reference on the device. The routing-netlink lock held by br_port_attr_store
		// keeps it registered for the length of the call.
		backup_dev = __dev_get_by_name(dev_net(p->dev), s);
		if (!backup_dev)
			return -ENOENT;
	}
	return br_port_backup_change(p, backup_dev);
}
static const struct br_port_attribute brport_attr_backup_port = {
	{"backup_port", 0644}, show_backup_port, nullptr, store_backup_port};

const struct br_port_attribute *const br_port_attrs[] = {
	&brport_attr_path_cost,
	&brport_attr_priority,
	&brport_attr_port_id,
	&brport_attr_port_no,
	&brport_attr_designated_root,
	&brport_attr_designated_bridge,
	&brport_attr_designated_port,
	&brport_attr_designated_cost,
	&brport_attr_state,
	&brport_attr_change_ack,
	&brport_attr_config_pending,
	&brport_attr_message_age_timer,
	&brport_attr_forward_delay_timer,
	&brport_attr_hold_timer,
	&brport_attr_flush,
	&brport_attr_hairpin_mode,
	&brport_attr_bpdu_guard,
	&brport_attr_root_block,
	&brport_attr_learning,
	&brport_attr_unicast_flood,
	&brport_attr_multicast_router,
	&brport_attr_multicast_fast_leave,
	&brport_attr_multicast_to_unicast,
	&brport_attr_proxyarp,
	&brport_attr_proxyarp_wifi,
	&brport_attr_multicast_flood,
	&brport_attr_broadcast_flood,
	&brport_attr_group_fwd_mask,
	&brport_attr_neigh_suppress,
	&brport_attr_isolated,
	&brport_attr_bpdu_filter,
	&brport_attr_backup_port,
	nullptr,
};

/* ---- Dispatch ---- */

static struct net_bridge_port *br_port_of_kobj(struct kobject *kobj)
{
	return container_of(kobj, struct net_bridge_port, brport_kobj);
}

ssize_t br_port_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	const struct br_port_attribute *a = container_of(attr, struct br_port_attribute, attr);

	if (!a->show)
		return -EINVAL;
	return a->show(br_port_of_kobj(kobj), buf);
}

// Checks the privilege, tries the lock, runs the setter and notifies. ret starts as -EINVAL, which
// is therefore the answer for an attribute without a store and for text that does not begin with a
// number.
ssize_t br_port_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	const struct br_port_attribute *a = container_of(attr, struct br_port_attribute, attr);
	struct net_bridge_port *p = br_port_of_kobj(kobj);
	ssize_t ret = -EINVAL;

	if (!ns_capable(dev_net(p->dev)->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	// Never wait for the lock here: its holder may be removing this file.
	if (!rtnl_trylock()) {
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	if (a->store_raw) {
		// The setter edits its text and buf is const, hence a terminated copy. It is allocated
		// before the spinlock is taken, because GFP_KERNEL may sleep.
		char *copy = kmemdup_nul(buf, count, GFP_KERNEL);
		if (!copy) {
			ret = -ENOMEM;
			goto out;
		}
		spin_lock_bh(&p->br->lock);
		ret = a->store_raw(p, copy);
		spin_unlock_bh(&p->br->lock);
		kfree(copy);
	} else if (a->store) {
		char *endp;
		// simple_strtoul reports no error, so the test below is whether it moved: "abc" leaves
		// endp at buf and fails, while "12abc" counts as 12. The bridge-wide files refuse both.
		unsigned long val = simple_strtoul(buf, &endp, 0);

		if (endp == buf)
			goto out;
		spin_lock_bh(&p->br->lock);
		ret = a->store(p, val);
		spin_unlock_bh(&p->br->lock);
	}
	// Setters return 0 for success, but a write has to report the bytes it took. The notification
	// goes out after the bridge's spinlock is released and still under the routing-netlink lock.
	if (!ret) {
		br_link_notify(RTM_LINK_NEW, p->br, p);
		ret = (ssize_t)count;
	}
out:
	rtnl_unlock();
	return ret;
}

const struct sysfs_ops brport_sysfs_ops = {
	.show = br_port_attr_show,
	.store = br_port_attr_store,
};

/* ---- Making and renaming ---- */

int br_sysfs_port_add(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;
	int err;

	err = sysfs_create_link(&p->brport_kobj, &br->dev->dev.kobj, "bridge");
	if (err)
		return err;
	for (const struct br_port_attribute *const *a = br_port_attrs; *a; a++) {
		err = sysfs_create_file(&p->brport_kobj, &(*a)->attr);
		if (err)
			return err;
	}
	// Recorded even if no link is made below, because br_sysfs_port_rename compares the device
	// name with it and renames the link from it.
	strscpy(p->brif_link_name, p->dev->name, IFNAMSIZ);
	// A bridge whose own files could not be made has no "brif" to link from.
	if (!br->brif_dir)
		return 0;
	return sysfs_create_link(br->brif_dir, &p->brport_kobj, p->brif_link_name);
}

int br_sysfs_port_rename(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;
	int err;

	if (!strncmp(p->brif_link_name, p->dev->name, IFNAMSIZ))
		return 0;
	if (br->brif_dir) {
		err = sysfs_rename_link_ns(br->brif_dir, &p->brport_kobj, p->brif_link_name, p->dev->name, nullptr);
		// On failure brif_link_name keeps the old name, so it still matches the link that exists
		// and a later rename can start from it.
		if (err) {
			netdev_notice(br->dev, "unable to rename link %s to %s\n", p->brif_link_name, p->dev->name);
			return err;
		}
	}
	strscpy(p->brif_link_name, p->dev->name, IFNAMSIZ);
	return 0;
}
