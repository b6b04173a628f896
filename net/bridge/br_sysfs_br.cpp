// A bridge's sysfs files: the "bridge" group of settings and spanning-tree
// values, the "brforward" table of stations and the "brif" directory that
// holds a link per port.
#include <net/br_admin.h>
#include <zelvo/capability.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/kstrtox.h>
#include <zelvo/net_utils.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <uapi/if_bridge.h>

// Lets user space read and change a bridge through files on its network device: settings,
// spanning-tree state, a binary dump of the forwarding table and a directory for port links.
// Macros build the show and store functions. Stores of numbers pass a small setter to
// br_sysfs_store_parm, which checks the privilege, parses the text, takes the routing-netlink lock
// and announces the change. The shows take no lock of their own. br_sysfs_addbr makes the three
// parts in a fixed order, and br_sysfs_bridge_del takes a non-null brif_dir as the sign that they
// exist.
static struct net_bridge *br_of_device(struct device *d)
{
	// The device is a member of the net_device, so container_of steps back to it, and the bridge
	// is that net_device's private area. Nothing here checks the type: d must belong to a bridge.
	return (struct net_bridge *)netdev_priv(container_of(d, struct net_device, dev));
}

// A busy routing-netlink lock sends the write round again: blocking here
// could wait on a holder that is removing this very file.
static int br_sysfs_restart(void)
{
	// The kernel acts on -ERESTARTNOINTR on its way through signal handling, so the flag is raised
	// although no signal waits. Without it the internal error code could reach the writer.
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// The right is judged in the user namespace that owns the bridge's network namespace, so a
// container's administrator can change the container's bridges without rights on the host.
static bool br_admin_capable(const struct net_bridge *br)
{
	return ns_capable(dev_net(br->dev)->owner_user_ns, CAP_NET_ADMIN);
}

// Common path of the numeric stores. Privilege and parsing come before the lock, so a refused or
// malformed write leaves the bridge untouched. The setter runs with the routing-netlink lock held
// and returns 0 or a negative error; success reports the whole buffer as taken, so that the writer
// has no rest to send again.
ssize_t br_sysfs_store_parm(struct device *d, const char *buf, size_t len,
			    int (*set)(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack))
{
	struct net_bridge *br = br_of_device(d);
	struct netlink_ext_ack extack = {};
	unsigned long val;
	int err;

	if (!br_admin_capable(br))
		return -EPERM;
	// Base 0 goes by the prefix: "16" and "0x10" both give 16, while "010" gives 8. One trailing
	// newline is accepted, but other trailing text, an empty string or a number too large for
	// unsigned long is an error.
	err = kstrtoul(buf, 0, &val);
	if (err)
		return err;
	if (!rtnl_trylock())
		return br_sysfs_restart();
	err = set(br, val, &extack);
	if (!err)
		netdev_state_change(br->dev);
	// A setter may leave a message on success too, as set_hash_elasticity does, so the message is
	// tested apart from err, which just picks the log level.
	if (extack._msg) {
		if (err)
			pr_err("%s: %s\n", br->dev->name, extack._msg);
		else
			pr_warn("%s: %s\n", br->dev->name, extack._msg);
	}
	rtnl_unlock();
	return err ? err : (ssize_t)len;
}

/* ---- Shows and setters ---- */

#define BR_SHOW(name, fmt, expr)                                                               \
	static ssize_t name##_show(struct device *d, struct device_attribute *, char *buf)     \
	{                                                                                      \
		const struct net_bridge *br = br_of_device(d);                                 \
		(void)br;                                                                      \
		return sysfs_emit(buf, fmt "\n", expr);                                        \
	}
// The setter is found by token pasting, so the function set_ plus name must be declared before the
// macro is used: BR_STORE(max_age) passes set_max_age.
#define BR_STORE(name)                                                                                   \
	static ssize_t name##_store(struct device *d, struct device_attribute *, const char *buf, size_t len) \
	{                                                                                                \
		return br_sysfs_store_parm(d, buf, len, set_##name);                                     \
	}
// The macro argument also becomes the file name, so renaming it renames the file user space sees.
// Mode 0644 gives reading to everyone and writing to the owner, and br_sysfs_store_parm asks for
// CAP_NET_ADMIN on top of that.
#define BR_ATTR_RW(name, fmt, expr)                                                     \
	BR_SHOW(name, fmt, expr)                                                        \
	BR_STORE(name)                                                                  \
	static struct device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store};
#define BR_ATTR_RO(name, fmt, expr)                                                     \
	BR_SHOW(name, fmt, expr)                                                        \
	static struct device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};
#define BR_ATTR_WO(name)                                                                \
	BR_STORE(name)                                                                  \
	static struct device_attribute dev_attr_##name = {{#name, 0200}, nullptr, name##_store};

// Setters of option bits that nothing else needs to follow.
#define BR_OPT_SETTER(name, bit)                                                              \
	static int set_##name(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *) \
	{                                                                                     \
		br_opt_toggle(br, bit, val != 0);                                             \
		return 0;                                                                     \
	}
// Snooping values kept unchecked, intervals converted from centiseconds.
#define BR_MCAST_SETTER(name, which, conv)                                                    \
	static int set_##name(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *) \
	{                                                                                     \
		return br_multicast_store_setting(br, which, conv(val));                      \
	}
// Fills the conversion argument of BR_MCAST_SETTER for plain counts, so one macro serves counts
// and intervals.
static unsigned long br_same(unsigned long v) { return v; }

static int set_forward_delay(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_stp_set_fwd_delay(br, val);
}
// Kept in jiffies but shown in hundredths of a second, so the number does not depend on the
// kernel's tick rate: with 250 jiffies a second, 3750 jiffies read as 1500. The setter gets the
// written number unconverted.
BR_ATTR_RW(forward_delay, "%lu", jiffies_to_clock_t(br->forward_delay))

static int set_hello_time(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_stp_set_hello(br, val);
}
BR_ATTR_RW(hello_time, "%lu", jiffies_to_clock_t(br->hello_time))

static int set_max_age(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_stp_set_maxage(br, val);
}
BR_ATTR_RW(max_age, "%lu", jiffies_to_clock_t(br->max_age))

static int set_ageing_time(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_stp_set_ageing(br, val);
}
BR_ATTR_RW(ageing_time, "%lu", jiffies_to_clock_t(br->ageing_time))

static int set_stp_state(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	return br_stp_set_mode(br, val, extack);
}
BR_ATTR_RW(stp_state, "%d", br->stp_state)

// Bits 0 to 2 (spanning tree, pause, slow protocols) are never forwarded by
// request; the mask is 16 bits wide, so a wider value is refused, not cut.
static int set_group_fwd_mask(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	// Tested at full width, before the cast below: 0x4000 passes, 0x4001 fails on bit 0, and
	// 0x10008 fails on width although its low 16 bits alone would pass.
	if (val & 0x7 || val > 0xffff)
		return -EINVAL;
	br->group_fwd_mask = (u16)val;
	return 0;
}
BR_ATTR_RW(group_fwd_mask, "%#x", br->group_fwd_mask)

static int set_priority(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	br_stp_set_bridge_prio(br, (u16)val);
	return 0;
}
// The priority is stored as two bytes, high byte first: 0x80 and 0x00 read as 32768.
BR_ATTR_RW(priority, "%d", (br->bridge_id.prio[0] << 8) | br->bridge_id.prio[1])

static ssize_t bridge_id_show(struct device *d, struct device_attribute *, char *buf)
{
	return br_format_bridge_id(buf, &br_of_device(d)->bridge_id);
}
static struct device_attribute dev_attr_bridge_id = {{"bridge_id", 0444}, bridge_id_show, nullptr};

static ssize_t root_id_show(struct device *d, struct device_attribute *, char *buf)
{
	return br_format_bridge_id(buf, &br_of_device(d)->designated_root);
}
static struct device_attribute dev_attr_root_id = {{"root_id", 0444}, root_id_show, nullptr};

BR_ATTR_RO(root_path_cost, "%d", (int)br->root_path_cost)
BR_ATTR_RO(root_port, "%d", br->root_port)
BR_ATTR_RO(topology_change, "%d", br->topology_change)
BR_ATTR_RO(topology_change_detected, "%d", br->topology_change_detected)
BR_ATTR_RO(hello_timer, "%ld", (long)br_stp_timer_remaining(&br->hello_timer))
BR_ATTR_RO(tcn_timer, "%ld", (long)br_stp_timer_remaining(&br->tcn_timer))
BR_ATTR_RO(topology_change_timer, "%ld", (long)br_stp_timer_remaining(&br->topology_change_timer))
BR_ATTR_RO(gc_timer, "%ld", (long)br_stp_timer_remaining(&br->gc_work.timer))

static ssize_t group_addr_show(struct device *d, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%pM\n", br_of_device(d)->group_addr);
}

// Takes a MAC address and not a number, so it cannot use br_sysfs_store_parm and repeats its
// steps: privilege, parse, lock attempt, change, notification, unlock. The last byte may be 0x00
// or 0x04 to 0x0f.
static ssize_t group_addr_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	struct net_bridge *br = br_of_device(d);
	u8 addr[ETH_ADDR_LEN];

	if (!br_admin_capable(br))
		return -EPERM;
	if (!mac_pton(buf, addr))
		return -EINVAL;
	// Only the reserved link-local range, and never the pause, bonding or 802.1X groups.
	if (addr[0] != 0x01 || addr[1] != 0x80 || addr[2] != 0xc2 || addr[3] != 0 || addr[4] != 0 ||
	    addr[5] > 0x0f || addr[5] == 1 || addr[5] == 2 || addr[5] == 3)
		return -EINVAL;
	if (!rtnl_trylock())
		return br_sysfs_restart();
	// The lock covers the six-byte copy, so another holder does not see a mix of old and new
	// bytes. br_vlan_update_group_addr changes the last byte under the same lock.
	spin_lock_bh(&br->lock);
	memcpy(br->group_addr, addr, ETH_ADDR_LEN);
	spin_unlock_bh(&br->lock);
	// Marks the address as given by hand. While the bit is set br_vlan_update_group_addr returns
	// early, so a later change of VLAN filtering or protocol leaves the address alone.
	br_opt_toggle(br, BR_OPTION_GROUP_ADDR_SET, true);
	// Has to follow the copy, because the mask is worked out from the last byte of group_addr.
	br_vlan_update_fwd_mask(br);
	netdev_state_change(br->dev);
	rtnl_unlock();
	return (ssize_t)len;
}
static struct device_attribute dev_attr_group_addr = {{"group_addr", 0644}, group_addr_show, group_addr_store};

static int set_flush(struct net_bridge *br, unsigned long, struct netlink_ext_ack *)
{
	// The mask names the static flag and the wanted value is 0, which leaves static entries out of
	// the match. The written number is ignored, though it must still parse.
	struct br_fdb_flush_desc desc = {.port_ifindex = 0, .vlan_id = 0, .flags = 0,
					 .flags_mask = 1UL << BR_FDB_FLAG_STATIC};

	br_fdb_flush_matching(br, &desc);
	return 0;
}
BR_ATTR_WO(flush)

static int set_no_linklocal_learn(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	return br_boolopt_set(br, 0, val != 0, extack);
}
BR_ATTR_RW(no_linklocal_learn, "%d", br_boolopt_read(br, 0))

static int set_multicast_router(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_multicast_set_router(br, val);
}
BR_ATTR_RW(multicast_router, "%d", (int)br_multicast_setting(br, BR_MCAST_ROUTER))

static int set_multicast_snooping(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	return br_multicast_toggle(br, val, extack);
}
BR_ATTR_RW(multicast_snooping, "%d", br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))

static int set_multicast_querier(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_multicast_set_querier(br, val);
}
BR_ATTR_RW(multicast_querier, "%d", (int)br_multicast_setting(br, BR_MCAST_QUERIER))

BR_OPT_SETTER(multicast_query_use_ifaddr, BR_OPTION_MULTICAST_QUERY_USE_IFADDR)
BR_ATTR_RW(multicast_query_use_ifaddr, "%d", br_opt_get(br, BR_OPTION_MULTICAST_QUERY_USE_IFADDR))

static int set_hash_elasticity(struct net_bridge *, unsigned long, struct netlink_ext_ack *extack)
{
	// The write succeeds and changes nothing, so scripts that still set this value keep working.
	// Because of the 0 below, br_sysfs_store_parm logs the message as a warning.
	nl_set_err_msg(extack, "bridge: the hash_elasticity option has been deprecated and is always 16");
	return 0;
}
BR_ATTR_RW(hash_elasticity, "%u", 16u)

BR_MCAST_SETTER(hash_max, BR_MCAST_HASH_MAX, br_same)
BR_ATTR_RW(hash_max, "%u", (unsigned int)br_multicast_setting(br, BR_MCAST_HASH_MAX))
BR_MCAST_SETTER(multicast_last_member_count, BR_MCAST_LAST_MEMBER_COUNT, br_same)
BR_ATTR_RW(multicast_last_member_count, "%u", (unsigned int)br_multicast_setting(br, BR_MCAST_LAST_MEMBER_COUNT))
BR_MCAST_SETTER(multicast_startup_query_count, BR_MCAST_STARTUP_QUERY_COUNT, br_same)
BR_ATTR_RW(multicast_startup_query_count, "%u",
	   (unsigned int)br_multicast_setting(br, BR_MCAST_STARTUP_QUERY_COUNT))
BR_MCAST_SETTER(multicast_last_member_interval, BR_MCAST_LAST_MEMBER_INTERVAL, clock_t_to_jiffies)
BR_ATTR_RW(multicast_last_member_interval, "%lu",
	   jiffies_to_clock_t(br_multicast_setting(br, BR_MCAST_LAST_MEMBER_INTERVAL)))
BR_MCAST_SETTER(multicast_membership_interval, BR_MCAST_MEMBERSHIP_INTERVAL, clock_t_to_jiffies)
BR_ATTR_RW(multicast_membership_interval, "%lu",
	   jiffies_to_clock_t(br_multicast_setting(br, BR_MCAST_MEMBERSHIP_INTERVAL)))
BR_MCAST_SETTER(multicast_querier_interval, BR_MCAST_QUERIER_INTERVAL, clock_t_to_jiffies)
BR_ATTR_RW(multicast_querier_interval, "%lu",
	   jiffies_to_clock_t(br_multicast_setting(br, BR_MCAST_QUERIER_INTERVAL)))

static int set_multicast_query_interval(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_multicast_set_query_intvl(br, val);
}
BR_ATTR_RW(multicast_query_interval, "%lu", jiffies_to_clock_t(br_multicast_setting(br, BR_MCAST_QUERY_INTERVAL)))

BR_MCAST_SETTER(multicast_query_response_interval, BR_MCAST_QUERY_RESPONSE_INTERVAL, clock_t_to_jiffies)
BR_ATTR_RW(multicast_query_response_interval, "%lu",
	   jiffies_to_clock_t(br_multicast_setting(br, BR_MCAST_QUERY_RESPONSE_INTERVAL)))

static int set_multicast_startup_query_interval(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_multicast_set_startup_query_intvl(br, val);
}
BR_ATTR_RW(multicast_startup_query_interval, "%lu",
	   jiffies_to_clock_t(br_multicast_setting(br, BR_MCAST_STARTUP_QUERY_INTERVAL)))

BR_OPT_SETTER(multicast_stats_enabled, BR_OPTION_MULTICAST_STATS_ENABLED)
BR_ATTR_RW(multicast_stats_enabled, "%d", br_opt_get(br, BR_OPTION_MULTICAST_STATS_ENABLED))

static int set_multicast_igmp_version(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_multicast_set_igmp_version(br, val);
}
BR_ATTR_RW(multicast_igmp_version, "%u", (unsigned int)br_multicast_setting(br, BR_MCAST_IGMP_VERSION))

static int set_multicast_mld_version(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	return br_multicast_set_mld_version(br, val);
}
BR_ATTR_RW(multicast_mld_version, "%u", (unsigned int)br_multicast_setting(br, BR_MCAST_MLD_VERSION))

BR_OPT_SETTER(nf_call_iptables, BR_OPTION_NF_CALL_IPTABLES)
BR_ATTR_RW(nf_call_iptables, "%u", (unsigned int)br_opt_get(br, BR_OPTION_NF_CALL_IPTABLES))
BR_OPT_SETTER(nf_call_ip6tables, BR_OPTION_NF_CALL_IP6TABLES)
BR_ATTR_RW(nf_call_ip6tables, "%u", (unsigned int)br_opt_get(br, BR_OPTION_NF_CALL_IP6TABLES))
BR_OPT_SETTER(nf_call_arptables, BR_OPTION_NF_CALL_ARPTABLES)
BR_ATTR_RW(nf_call_arptables, "%u", (unsigned int)br_opt_get(br, BR_OPTION_NF_CALL_ARPTABLES))

static int set_vlan_filtering(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	return br_vlan_filtering_set(br, val, extack);
}
BR_ATTR_RW(vlan_filtering, "%d", br_opt_get(br, BR_OPTION_VLAN_ENABLED))

static int set_vlan_protocol(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	return br_vlan_proto_store(br, val, extack);
}
// Stored in network byte order and shown in host order. The width of 6 in %#06x includes the "0x",
// so 802.1Q reads as 0x8100.
BR_ATTR_RW(vlan_protocol, "%#06x", ntohs(br->vlan_proto))

static int set_default_pvid(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	return br_vlan_default_pvid_store(br, val, extack);
}
BR_ATTR_RW(default_pvid, "%d", br->default_pvid)

static int set_vlan_stats_enabled(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	// Numbers above 1 are refused with -EINVAL here, while settings made with BR_OPT_SETTER take a
	// non-zero number as on.
	return br_vlan_stats_set(br, val, extack);
}
BR_ATTR_RW(vlan_stats_enabled, "%u", (unsigned int)br_opt_get(br, BR_OPTION_VLAN_STATS_ENABLED))

static int set_vlan_stats_per_port(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	return br_vlan_stats_per_port_set(br, val, extack);
}
BR_ATTR_RW(vlan_stats_per_port, "%u", (unsigned int)br_opt_get(br, BR_OPTION_VLAN_STATS_PER_PORT))

static struct attribute *bridge_attrs[] = {
	&dev_attr_forward_delay.attr,
	&dev_attr_hello_time.attr,
	&dev_attr_max_age.attr,
	&dev_attr_ageing_time.attr,
	&dev_attr_stp_state.attr,
	&dev_attr_group_fwd_mask.attr,
	&dev_attr_priority.attr,
	&dev_attr_bridge_id.attr,
	&dev_attr_root_id.attr,
	&dev_attr_root_path_cost.attr,
	&dev_attr_root_port.attr,
	&dev_attr_topology_change.attr,
	&dev_attr_topology_change_detected.attr,
	&dev_attr_hello_timer.attr,
	&dev_attr_tcn_timer.attr,
	&dev_attr_topology_change_timer.attr,
	&dev_attr_gc_timer.attr,
	&dev_attr_group_addr.attr,
	&dev_attr_flush.attr,
	&dev_attr_no_linklocal_learn.attr,
	&dev_attr_multicast_router.attr,
	&dev_attr_multicast_snooping.attr,
	&dev_attr_multicast_querier.attr,
	&dev_attr_multicast_query_use_ifaddr.attr,
	&dev_attr_hash_elasticity.attr,
	&dev_attr_hash_max.attr,
	&dev_attr_multicast_last_member_count.attr,
	&dev_attr_multicast_startup_query_count.attr,
	&dev_attr_multicast_last_member_interval.attr,
	&dev_attr_multicast_membership_interval.attr,
	&dev_attr_multicast_querier_interval.attr,
	&dev_attr_multicast_query_interval.attr,
	&dev_attr_multicast_query_response_interval.attr,
	&dev_attr_multicast_startup_query_interval.attr,
	&dev_attr_multicast_stats_enabled.attr,
	&dev_attr_multicast_igmp_version.attr,
	&dev_attr_multicast_mld_version.attr,
	&dev_attr_nf_call_iptables.attr,
	&dev_attr_nf_call_ip6tables.attr,
	&dev_attr_nf_call_arptables.attr,
	&dev_attr_vlan_filtering.attr,
	&dev_attr_vlan_protocol.attr,
	&dev_attr_default_pvid.attr,
	&dev_attr_vlan_stats_enabled.attr,
	&dev_attr_vlan_stats_per_port.attr,
	nullptr,
};

// The name puts the files in a subdirectory "bridge" of the device. The attribute array must end
// in a null pointer, which is where the walk over it stops.
static const struct attribute_group bridge_group = {
	.name = "bridge",
	.attrs = bridge_attrs,
};

/* ---- "brforward" ---- */

static ssize_t brforward_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			      size_t count)
{
	struct net_bridge *br = br_of_device(container_of(kobj, struct device, kobj));
	const size_t rec = sizeof(struct br_forward_record);

	// Records are read whole or not at all.
	if (off % rec)
		return -EINVAL;
	// count / rec drops a partial record at the end, and off / rec is the number of records to
	// skip. If a record took 16 bytes, an offset of 64 and a count of 100 would ask for 6 records
	// after the first 4. The result is a number of records and is turned into bytes below.
	int n = br_fdb_fill_records(br, buf, count / rec, (unsigned long)(off / rec));
	return n > 0 ? (ssize_t)(n * rec) : n;
}

static struct bin_attribute bridge_forward = {
	.attr = {"brforward", 0444},
	.size = 0,
	.read = brforward_read,
};

/* ---- Making and removing ---- */

int br_sysfs_addbr(struct net_device *dev)
{
	struct kobject *brobj = &dev->dev.kobj;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	int err;

	// A failure here returns at once, since nothing exists yet. Later failures enter the labels
	// below at the point that removes what was already made, newest first.
	err = sysfs_create_group(brobj, &bridge_group);
	if (err) {
		pr_info("%s: can't create group %s/%s\n", __func__, dev->name, bridge_group.name);
		return err;
	}
	err = sysfs_create_bin_file(brobj, &bridge_forward);
	if (err) {
		pr_info("%s: can't create attribute file %s/%s\n", __func__, dev->name, bridge_forward.attr.name);
		goto out_group;
	}
	// Created last, so a non-null brif_dir also means that the group and "brforward" were made.
	// br_sysfs_bridge_del and the port link code test it for that reason.
	br->brif_dir = kobject_create_and_add("brif", brobj);
	if (!br->brif_dir) {
		pr_info("%s: can't add kobject (directory) %s/%s\n", __func__, dev->name, "brif");
		// kobject_create_and_add reports failure as a null pointer without a reason, so an error
		// code has to be chosen here.
		err = -ENOMEM;
		goto out_bin;
	}
	return 0;

out_bin:
	sysfs_remove_bin_file(brobj, &bridge_forward);
out_group:
	sysfs_remove_group(brobj, &bridge_group);
	return err;
}

// Removes the parts in the reverse of the order they were made. A second call does nothing,
// because the first leaves brif_dir null.
void br_sysfs_bridge_del(struct net_device *dev)
{
	struct kobject *brobj = &dev->dev.kobj;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);

	// Without "brif" the files were never made or are gone already.
	if (!br->brif_dir)
		return;
	// Gives back the reference held since kobject_create_and_add. The pointer is cleared next, so
	// that port code does not link into a directory that may be freed.
	kobject_put(br->brif_dir);
	br->brif_dir = nullptr;
	sysfs_remove_bin_file(brobj, &bridge_forward);
	sysfs_remove_group(brobj, &bridge_group);
}
