// The "net" class: every registered network device is a device of it,
// shown as /sys/class/net/<name>. The class is tagged by network
// namespace, so that each namespace's sysfs mounts show only its own
// devices and two namespaces may each have a device of one name.
#include <zelvo/netdevice.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/kobject_ns.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/capability.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sysfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/jiffies.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/of.h>

/* ---- The network namespace type of sysfs ---- */

// Mounting sysfs shows the mounter's namespace; its administrator may do that.
static bool net_current_may_mount(void)
{
	// The capability is checked in the user namespace that owns the network namespace, so an
	// administrator there needs no privilege in the initial user namespace.
	struct net_namespace *net = current->nsproxy->net_ns;

	return ns_capable(net->owner_user_ns, CAP_SYS_ADMIN);
}

// A mount keeps the record of its namespace, not the namespace alive.
static void *net_grab_current_ns(void)
{
	struct net_namespace *net = current->nsproxy->net_ns;

	// The passive count keeps the structure's memory and not the running namespace. It is given
	// back through drop_ns, net_drop_passive in the table below.
	net_passive_inc(net);
	return net;
}

// A netlink listener is placed by the namespace of its own socket, not by that of the task running
// at the moment.
static const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

static const void *net_initial_ns(void) { return &init_net; }

// These callbacks are how the generic kobject and sysfs code learns about network namespaces.
// grab_current_ns and drop_ns are a pair: each count taken by the first must be returned through
// the second.
static const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = net_current_may_mount,
	.grab_current_ns = net_grab_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop_ns = net_drop_passive,
};

/* ---- The class ---- */

static inline struct net_device *to_ndev(struct device *d) { return container_of(d, struct net_device, dev); }

// Fields are shown only while the device is registered: after that it is on its way out.
static inline bool dev_isalive(const struct net_device *dev) { return dev->reg_state <= REG_REGISTERED; }

// A busy routing-netlink lock sends the caller's system call round again instead of
// blocking sysfs while the lock holder may be waiting for this very file to go.
static int netdev_restart_syscall(void)
{
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Privilege is measured in the user namespace owning the device's network namespace. Moving a
// device to another namespace therefore changes who may write its files.
static bool netdev_admin_capable(const struct net_device *dev)
{
	return ns_capable(dev_net(dev)->owner_user_ns, CAP_NET_ADMIN);
}

/* The common store: privilege in the device's namespace, a number, the setter under RTNL. */
static ssize_t netdev_store(struct device *d, const char *buf, size_t len,
			    int (*set)(struct net_device *dev, unsigned long v))
{
	struct net_device *dev = to_ndev(d);
	unsigned long v;
	int ret;

	// Privilege comes before parsing and locking, so an unprivileged writer gets -EPERM whatever
	// the text says and does not touch RTNL.
	if (!netdev_admin_capable(dev))
		return -EPERM;
	// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" gives 8.
	// One trailing newline is accepted, so a plain echo works.
	ret = kstrtoul(buf, 0, &v);
	if (ret)
		return ret;
	// Nothing has been changed yet at this point, so running the whole write again from the start
	// has no side effects.
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	// The state is tested under RTNL, so that the device cannot leave the registered state between
	// this test and the setter.
	if (dev_isalive(dev)) {
		ret = set(dev, v);
		// A setter reports success as 0, but a sysfs write must report the bytes it took, so 0
		// becomes the full length. A setter's error goes to the writer as it is.
		if (!ret)
			ret = (int)len;
	}
	rtnl_unlock();
	return ret;
}

// Builds field_show for a plain member of net_device. The format must suit the member's type, as
// the value is passed on without a cast. It expands to a whole function, so its uses carry no
// semicolon.
#define NETDEV_SHOW(field, fmt)                                                                        \
	static ssize_t field##_show(struct device *d, struct device_attribute *attr, char *buf)         \
	{                                                                                              \
		(void)attr;                                                                            \
		const struct net_device *dev = to_ndev(d);                                             \
		if (!dev_isalive(dev))                                                                 \
			return -EINVAL;                                                                \
		return sysfs_emit(buf, fmt, dev->field);                                               \
	}

// Mode 0444 goes with a null store. The macro pastes field##_show, so that function must be
// defined before the macro is used.
#define NETDEV_ATTR_RO(field) static struct device_attribute dev_attr_##field = { { #field, 0444 }, field##_show, nullptr }
// Needs both field_show and field_store defined earlier. Mode 0644 lets only the file's owner open
// it for writing, and the stores check capabilities on top of that.
#define NETDEV_ATTR_RW(field)                                                                          \
	static struct device_attribute dev_attr_##field = { { #field, 0644 }, field##_show, field##_store }

static ssize_t netdev_group_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	if (!dev_isalive(dev))
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", dev->group);
}
static int set_group(struct net_device *dev, unsigned long v)
{
	dev_set_group(dev, (int)v);
	return 0;
}
static ssize_t netdev_group_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	return netdev_store(d, buf, len, set_group);
}
NETDEV_ATTR_RW(netdev_group);

NETDEV_SHOW(type, "%d\n")
NETDEV_ATTR_RO(type);
NETDEV_SHOW(dev_id, "%#x\n")
NETDEV_ATTR_RO(dev_id);
NETDEV_SHOW(dev_port, "%d\n")
NETDEV_ATTR_RO(dev_port);

// The value comes from dev_get_iflink rather than from a plain member, which is why NETDEV_SHOW is
// not used here.
static ssize_t iflink_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", dev_get_iflink(to_ndev(d)));
}
NETDEV_ATTR_RO(iflink);

NETDEV_SHOW(ifindex, "%d\n")
NETDEV_ATTR_RO(ifindex);

static ssize_t name_assign_type_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	// A name of unknown origin has nothing to report, so the read fails instead of printing the
	// NAME_UNKNOWN value.
	if (!dev_isalive(dev) || dev->name_assign_type == NAME_UNKNOWN)
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", dev->name_assign_type);
}
NETDEV_ATTR_RO(name_assign_type);

NETDEV_SHOW(addr_assign_type, "%d\n")
NETDEV_ATTR_RO(addr_assign_type);
NETDEV_SHOW(addr_len, "%d\n")
NETDEV_ATTR_RO(addr_len);
NETDEV_SHOW(link_mode, "%d\n")
NETDEV_ATTR_RO(link_mode);

static ssize_t address_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	if (!dev_isalive(dev))
		return -EINVAL;
	// addr_len sets how many bytes are printed: with 6 the line has the form 00:11:22:33:44:55,
	// and other link types print shorter or longer lines.
	return sysfs_format_mac(buf, dev->dev_addr, dev->addr_len);
}
NETDEV_ATTR_RO(address);

static ssize_t broadcast_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	if (!dev_isalive(dev))
		return -EINVAL;
	// The broadcast address has no length of its own; it shares addr_len with the device address.
	return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}
NETDEV_ATTR_RO(broadcast);

// The link settings of a running device, read under RTNL: 0, -22 or the restart.
static int netdev_link_settings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	// This value stands when the device turns out not to be running, as the block that replaces it
	// is then skipped.
	int ret = -EINVAL;

	// A device without the handler is answered before the lock is tried, so reading its speed or
	// duplex cannot cause a restart.
	if (!dev->ethtool_handlers || !dev->ethtool_handlers->get_link_ksettings)
		return -EINVAL;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	if (netif_running(dev)) {
		// Clearing first means that members the driver leaves alone read as zero and not as old
		// stack contents.
		memset(cmd, 0, sizeof(*cmd));
		// Any driver error is folded into -EINVAL, so readers of speed and duplex do not see
		// driver-specific codes.
		ret = dev->ethtool_handlers->get_link_ksettings(dev, cmd) ? -EINVAL : 0;
	}
	rtnl_unlock();
	return ret;
}

static ssize_t speed_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct ethtool_link_ksettings cmd;
	int ret = netdev_link_settings(to_ndev(d), &cmd);
	// A non-zero result means cmd was not filled in, so it must be passed on before cmd is looked
	// at.
	if (ret)
		return ret;
	// The cast makes the all-ones value print as a negative number: 0xffffffff reads as -1 and not
	// as 4294967295.
	return sysfs_emit(buf, "%d\n", (int)cmd.base.speed);
}
NETDEV_ATTR_RO(speed);

static ssize_t duplex_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct ethtool_link_ksettings cmd;
	int ret = netdev_link_settings(to_ndev(d), &cmd);
	if (ret)
		return ret;
	// Only 0 and 1 have names here. Any other value, 255 for instance, prints "unknown" rather
	// than failing the read.
	const char *duplex = cmd.base.duplex == 0 ? "half" : cmd.base.duplex == 1 ? "full" : "unknown";
	return sysfs_emit(buf, "%s\n", duplex);
}
NETDEV_ATTR_RO(duplex);

static ssize_t dormant_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	// The bit is reported only while the device is running; on a stopped device the read fails
	// instead of giving a stale 0 or 1.
	if (!netif_running(dev))
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", test_bit(STATE_DORMANT, &dev->state_bits) ? 1 : 0);
}
NETDEV_ATTR_RO(dormant);

static ssize_t testing_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	if (!netif_running(dev))
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", test_bit(STATE_TESTING, &dev->state_bits) ? 1 : 0);
}
NETDEV_ATTR_RO(testing);

// The index is the operstate value, so the order of the strings is part of the interface: 0 is
// "unknown", 2 is "down" and 6 is "up".
static const char *const operstates[] = {
	"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up",
};

static ssize_t operstate_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	// The state is read once into a local, so the value checked against the array size is the very
	// one used as index.
	unsigned int state = READ_ONCE(dev->operstate);

	// A stopped device is shown as "down", entry 2, whatever operstate still holds.
	if (!netif_running(dev))
		state = 2;
	// Valid indexes are 0 to 6. A state of 7, one without a string, fails the read instead of
	// running past the array.
	if (state >= ARRAY_SIZE(operstates))
		return -EINVAL;
	return sysfs_emit(buf, "%s\n", operstates[state]);
}
NETDEV_ATTR_RO(operstate);

static ssize_t carrier_changes_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	// Each loss and each return of carrier counts as one change: 3 ups and 2 downs print 5. The
	// two counters are read one after the other, so the sum is not a single snapshot.
	return sysfs_emit(buf, "%d\n", atomic_read(&dev->carrier_up_count) + atomic_read(&dev->carrier_down_count));
}
NETDEV_ATTR_RO(carrier_changes);

static ssize_t ifalias_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	char alias[256];
	int ret = dev_alias_read(to_ndev(d), alias, sizeof(alias));
	// A positive result means there is text, which is printed with a newline. Zero is returned
	// unchanged and gives an empty read, and a negative value is the error.
	if (ret > 0)
		return sysfs_emit(buf, "%s\n", alias);
	return ret;
}

static ssize_t ifalias_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	struct net_device *dev = to_ndev(d);
	size_t count = len;
	ssize_t ret = 0;

	if (!netdev_admin_capable(dev))
		return -EPERM;
	// The newline that echo adds is not part of the alias. The test for count > 0 keeps an empty
	// write from reading before the buffer.
	if (count > 0 && buf[count - 1] == '\n')
		count--;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	if (dev_isalive(dev)) {
		ret = dev_set_alias(dev, buf, count);
		// Any result of zero or more is success here, unlike the setters run by netdev_store,
		// where only 0 is.
		if (ret >= 0) {
			netdev_state_change(dev);
			// The full length is returned, not count. For "lan\n", len is 4 and count 3; answering
			// 3 would look like a short write and make the writer send the newline again on its
			// own.
			ret = (ssize_t)len;
		}
	}
	rtnl_unlock();
	return ret;
}
NETDEV_ATTR_RW(ifalias);

static ssize_t carrier_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	const struct net_device *dev = to_ndev(d);
	if (!netif_running(dev))
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}
static int set_carrier(struct net_device *dev, unsigned long v)
{
	// Run by netdev_store under RTNL, so the running state cannot change before the carrier is
	// forced.
	if (!netif_running(dev))
		return -EINVAL;
	// Any non-zero number means carrier on: 1 and 5 have the same effect.
	return dev_carrier_force(dev, v != 0);
}
static ssize_t carrier_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	const struct net_device_ops *ops = to_ndev(d)->device_ops;
	// Support is tested before netdev_store looks at privilege or text, so a device without the
	// operation answers -EOPNOTSUPP to every writer.
	if (!ops || !ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	return netdev_store(d, buf, len, set_carrier);
}
NETDEV_ATTR_RW(carrier);

NETDEV_SHOW(mtu, "%d\n")
static int set_mtu(struct net_device *dev, unsigned long v) { return dev_set_mtu(dev, (int)v); }
static ssize_t mtu_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	return netdev_store(d, buf, len, set_mtu);
}
NETDEV_ATTR_RW(mtu);

// Flags are shown in hexadecimal with a prefix, so 4099 prints as 0x1003. The store's base 0
// parsing takes that form back.
NETDEV_SHOW(flags, "%#x\n")
static int set_flags(struct net_device *dev, unsigned long v) { return dev_change_flags(dev, (u32)v, nullptr); }
static ssize_t flags_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	return netdev_store(d, buf, len, set_flags);
}
NETDEV_ATTR_RW(flags);

NETDEV_SHOW(tx_queue_len, "%d\n")
static int set_tx_queue_len(struct net_device *dev, unsigned long v) { return dev_change_tx_queue_len(dev, v); }
static ssize_t tx_queue_len_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	// This asks for the capability in the initial user namespace, and netdev_store then asks in
	// the device's. An administrator of a mere child user namespace is refused here.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, set_tx_queue_len);
}
NETDEV_ATTR_RW(tx_queue_len);

NETDEV_SHOW(gro_flush_timeout, "%lu\n")
static int set_gro_flush_timeout(struct net_device *dev, unsigned long v)
{
	// The field is read elsewhere without RTNL, as NETDEV_SHOW does here, so it is written in one
	// piece with WRITE_ONCE.
	WRITE_ONCE(dev->gro_flush_timeout, v);
	return 0;
}
static ssize_t gro_flush_timeout_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	// As for tx_queue_len, the initial user namespace's capability is needed besides the one
	// netdev_store checks.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, set_gro_flush_timeout);
}
NETDEV_ATTR_RW(gro_flush_timeout);

NETDEV_SHOW(napi_defer_hard_irqs, "%d\n")
static int set_napi_defer_hard_irqs(struct net_device *dev, unsigned long v)
{
	WRITE_ONCE(dev->napi_defer_hard_irqs, (int)v);
	return 0;
}
static ssize_t napi_defer_hard_irqs_store(struct device *d, struct device_attribute *attr, const char *buf,
					  size_t len)
{
	(void)attr;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, set_napi_defer_hard_irqs);
}
NETDEV_ATTR_RW(napi_defer_hard_irqs);

static ssize_t phys_port_id_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct net_device *dev = to_ndev(d);
	const struct net_device_ops *ops = dev->device_ops;
	ssize_t ret = -EINVAL;

	// Devices that cannot have an id are turned away before the lock is tried, which spares them
	// needless restarts.
	if (!ops || !ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	if (dev_isalive(dev)) {
		struct netdev_phys_item_id ppid;
		ret = dev_phys_port_id_read(dev, &ppid);
		// The format prints id_len bytes as hex without separators: the bytes 00, 1b, 21 give
		// 001b21.
		if (!ret)
			ret = sysfs_emit(buf, "%*phN\n", ppid.id_len, ppid.id);
	}
	rtnl_unlock();
	return ret;
}
NETDEV_ATTR_RO(phys_port_id);

static ssize_t phys_port_name_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct net_device *dev = to_ndev(d);
	const struct net_device_ops *ops = dev->device_ops;
	ssize_t ret = -EINVAL;

	// A name can come from the driver's operation or from a devlink port, so the read is refused
	// only when both are missing.
	if ((!ops || !ops->ndo_get_phys_port_name) && !dev->devlink_port)
		return -EOPNOTSUPP;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	if (dev_isalive(dev)) {
		char name[IFNAMSIZ];
		ret = dev_get_phys_port_name(dev, name, sizeof(name));
		if (!ret)
			ret = sysfs_emit(buf, "%s\n", name);
	}
	rtnl_unlock();
	return ret;
}
NETDEV_ATTR_RO(phys_port_name);

static ssize_t phys_switch_id_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct net_device *dev = to_ndev(d);
	const struct net_device_ops *ops = dev->device_ops;
	ssize_t ret = -EINVAL;

	// The same two sources as for the port name: either the driver's operation or a devlink port
	// is enough to go on.
	if ((!ops || !ops->ndo_get_port_parent_id) && !dev->devlink_port)
		return -EOPNOTSUPP;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	if (dev_isalive(dev)) {
		// The id starts out zeroed, so id_len is 0 until dev_get_port_parent_id sets it.
		struct netdev_phys_item_id ppid = {};
		ret = dev_get_port_parent_id(dev, &ppid, false);
		if (!ret)
			ret = sysfs_emit(buf, "%*phN\n", ppid.id_len, ppid.id);
	}
	rtnl_unlock();
	return ret;
}
NETDEV_ATTR_RO(phys_switch_id);

NETDEV_SHOW(proto_down, "%d\n")
static int set_proto_down(struct net_device *dev, unsigned long v) { return dev_proto_down_set(dev, v != 0); }
static ssize_t proto_down_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	return netdev_store(d, buf, len, set_proto_down);
}
NETDEV_ATTR_RW(proto_down);

static ssize_t carrier_up_count_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", atomic_read(&to_ndev(d)->carrier_up_count));
}
NETDEV_ATTR_RO(carrier_up_count);

static ssize_t carrier_down_count_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", atomic_read(&to_ndev(d)->carrier_down_count));
}
NETDEV_ATTR_RO(carrier_down_count);

static ssize_t threaded_show(struct device *d, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct net_device *dev = to_ndev(d);
	ssize_t ret = -EINVAL;

	// RTNL is held across the liveness test and the read because set_threaded changes the mode
	// under the same lock.
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	if (dev_isalive(dev))
		ret = sysfs_emit(buf, "%d\n", dev->threaded ? 1 : 0);
	rtnl_unlock();
	return ret;
}
static int set_threaded(struct net_device *dev, unsigned long v)
{
	// Without NAPI contexts there is nothing to switch to threads, so the setting is refused
	// rather than remembered.
	if (list_empty(&dev->napi_contexts))
		return -EOPNOTSUPP;
	// Unlike carrier and proto_down, this file takes exactly 0 or 1; a 2 is refused and not read
	// as "on".
	if (v != 0 && v != 1)
		return -EOPNOTSUPP;
	return dev_set_threaded(dev, v != 0);
}
static ssize_t threaded_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	(void)attr;
	return netdev_store(d, buf, len, set_threaded);
}
NETDEV_ATTR_RW(threaded);

// The files each device gets in its own directory. The list must end in nullptr, as sysfs walks it
// until then. A new attribute needs its entry here, or no file appears.
static struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr,
	&dev_attr_type.attr,
	&dev_attr_dev_id.attr,
	&dev_attr_dev_port.attr,
	&dev_attr_iflink.attr,
	&dev_attr_ifindex.attr,
	&dev_attr_name_assign_type.attr,
	&dev_attr_addr_assign_type.attr,
	&dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr,
	&dev_attr_address.attr,
	&dev_attr_broadcast.attr,
	&dev_attr_speed.attr,
	&dev_attr_duplex.attr,
	&dev_attr_dormant.attr,
	&dev_attr_testing.attr,
	&dev_attr_operstate.attr,
	&dev_attr_carrier_changes.attr,
	&dev_attr_ifalias.attr,
	&dev_attr_carrier.attr,
	&dev_attr_mtu.attr,
	&dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr,
	&dev_attr_gro_flush_timeout.attr,
	&dev_attr_napi_defer_hard_irqs.attr,
	&dev_attr_phys_port_id.attr,
	&dev_attr_phys_port_name.attr,
	&dev_attr_phys_switch_id.attr,
	&dev_attr_proto_down.attr,
	&dev_attr_carrier_up_count.attr,
	&dev_attr_carrier_down_count.attr,
	&dev_attr_threaded.attr,
	nullptr,
};
// 32 attributes and the closing nullptr make 33. Adding or removing a file means changing this
// number too, which catches a forgotten entry at build time.
static_assert(ARRAY_SIZE(net_class_attrs) == 33);

// A null group name puts the files straight into the device's directory and not into a
// subdirectory.
static const struct attribute_group net_class_group = { .name = nullptr, .attrs = net_class_attrs };
static const struct attribute_group *net_class_groups[] = { &net_class_group, nullptr };

/* ---- Statistics: one file per counter, in the record's order ---- */

static ssize_t netstat_show(struct device *d, size_t offset, char *buf)
{
	struct net_device *dev = to_ndev(d);
	ssize_t ret = -EINVAL;

	// When the device is no longer alive the driver is not asked for counters, and the read ends
	// in -EINVAL.
	if (dev_isalive(dev)) {
		struct rtnl_link_stats64 temp;
		// temp gives dev_get_stats room to work in, but the value is taken through the returned
		// pointer, so the code does not depend on where the result lies.
		const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
		// The counter is picked by its byte offset: 0 is the first u64 of the record and 16 the
		// third. This holds only for u64 members, so a member of another type must not get a
		// NETSTAT_ENTRY.
		ret = sysfs_emit(buf, "%llu\n", *(const u64 *)((const u8 *)stats + offset));
	}
	return ret;
}

// One name serves as member of rtnl_link_stats64, as function prefix and as file name, so all
// three must match. The trailing semicolon comes from the use.
#define NETSTAT_ENTRY(name)                                                                            \
	static ssize_t name##_show(struct device *d, struct device_attribute *attr, char *buf)         \
	{                                                                                              \
		(void)attr;                                                                            \
		return netstat_show(d, offsetof(struct rtnl_link_stats64, name), buf);                 \
	}                                                                                              \
	NETDEV_ATTR_RO(name)

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);
NETSTAT_ENTRY(rx_nohandler);

// The order here is the order in which the files are created. A counter needs both a NETSTAT_ENTRY
// and a line in this list.
static struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr,	  &dev_attr_tx_packets.attr,	     &dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr,	  &dev_attr_rx_errors.attr,	     &dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr,	  &dev_attr_tx_dropped.attr,	     &dev_attr_multicast.attr,
	&dev_attr_collisions.attr,	  &dev_attr_rx_length_errors.attr,   &dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr,	  &dev_attr_rx_frame_errors.attr,    &dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr,  &dev_attr_tx_aborted_errors.attr,  &dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr,	  &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr,	  &dev_attr_tx_compressed.attr,	     &dev_attr_rx_nohandler.attr,
	nullptr,
};
// 24 counters and the closing nullptr make 25.
static_assert(ARRAY_SIZE(netstat_attrs) == 25);

// The name makes a "statistics" subdirectory. This group is not in net_class_groups;
// netdev_sysfs_register adds it to each device's own group list.
static const struct attribute_group netstat_group = { .name = "statistics", .attrs = netstat_attrs };

/* ---- Queue directories ---- */

struct netdev_queue_attribute {
	// Embedded so that the handlers below can get from the plain attribute sysfs gives them back
	// to this structure with container_of.
	struct attribute attr;
	// May be null: the dispatcher then answers -EIO.
	ssize_t (*show)(struct netdev_queue *queue, char *buf);
	ssize_t (*store)(struct netdev_queue *queue, const char *buf, size_t len);
};

// Sysfs knows only the kobject and the plain attribute. Both are turned into their containing
// structures here, so every attribute on a transmit queue must be a netdev_queue_attribute.
static ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	const struct netdev_queue_attribute *a = container_of(attr, struct netdev_queue_attribute, attr);
	if (!a->show)
		return -EIO;
	return a->show(container_of(kobj, struct netdev_queue, kobj), buf);
}

static ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	const struct netdev_queue_attribute *a = container_of(attr, struct netdev_queue_attribute, attr);
	if (!a->store)
		return -EIO;
	return a->store(container_of(kobj, struct netdev_queue, kobj), buf, len);
}

static const struct sysfs_ops netdev_queue_sysfs_ops = {
	.show = netdev_queue_attr_show,
	.store = netdev_queue_attr_store,
};

// Works like the transmit version, but also hands the attribute itself to the handler, so one
// handler can serve several files.
static ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	const struct rx_queue_attribute *a = container_of(attr, struct rx_queue_attribute, attr);
	if (!a->show)
		return -EIO;
	return a->show(container_of(kobj, struct dev_rx_queue, kobj), a, buf);
}

static ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	const struct rx_queue_attribute *a = container_of(attr, struct rx_queue_attribute, attr);
	if (!a->store)
		return -EIO;
	return a->store(container_of(kobj, struct dev_rx_queue, kobj), a, buf, len);
}

static const struct sysfs_ops rx_queue_sysfs_ops = {
	.show = rx_queue_attr_show,
	.store = rx_queue_attr_store,
};

static ssize_t tx_timeout_show(struct netdev_queue *queue, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)atomic_long_read(&queue->trans_timeout));
}

// Prints the traffic class of a transmit queue, and for a queue lent to a subordinate device that
// device's channel after it.
static ssize_t traffic_class_show(struct netdev_queue *queue, char *buf)
{
	struct net_device *dev = queue->dev;
	int num_tc, tc;

	// With a single transmit queue there is no mapping of queues to classes to show.
	if (dev->num_tx_queues <= 1)
		return -ENOENT;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	// The queue's number is its distance from the start of the owner's array. It must be worked
	// out before dev may be replaced by the subordinate device, whose array is a different one.
	unsigned int index = (unsigned int)(queue - dev->tx_queues);
	// A queue lent to a subordinate device answers for that device's classes.
	if (queue->sb_dev)
		dev = queue->sb_dev;
	tc = netdev_txq_to_tc(dev, index);
	// Both values are copied under RTNL so that they belong together; the printing can then be
	// done unlocked.
	num_tc = dev->num_tc;
	rtnl_unlock();
	if (tc < 0)
		return -EINVAL;
	// A subordinate device keeps its channel as a negative class count.
	if (num_tc < 0)
		return sysfs_emit(buf, "%d%d\n", tc, num_tc);
	// In the subordinate case above, the minus sign of the count doubles as separator: class 1
	// with a count of -3 prints "1-3". An ordinary device prints just "1".
	return sysfs_emit(buf, "%d\n", tc);
}

static struct netdev_queue_attribute queue_tx_timeout = { { "tx_timeout", 0444 }, tx_timeout_show, nullptr };
static struct netdev_queue_attribute queue_traffic_class = { { "traffic_class", 0444 }, traffic_class_show, nullptr };

// These two files come with the kobject through its type, while the byte_queue_limits group is
// added by hand in netdev_queue_add_kobject.
static struct attribute *netdev_queue_default_attrs[] = {
	&queue_tx_timeout.attr,
	&queue_traffic_class.attr,
	nullptr,
};
static const struct attribute_group netdev_queue_default_group = { .attrs = netdev_queue_default_attrs };
static const struct attribute_group *netdev_queue_default_groups[] = { &netdev_queue_default_group, nullptr };

/* Byte queue limits: the largest limit the queue accounting takes. */
#define DQL_MAX_LIMIT 0x70000000u

// Shared by the three limit files. The target is written only after the text has passed every
// check, so a bad write leaves the old limit in place.
static ssize_t bql_set(const char *buf, size_t len, unsigned int *pvalue)
{
	unsigned int value;
	int err;

	// Both spellings are needed because strcmp wants an exact match and echo adds a newline.
	if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
		value = DQL_MAX_LIMIT;
	} else {
		// Base 10 only: "010" is 10 here, and "0x10" is an error, unlike in the device files that
		// go through netdev_store.
		err = kstrtouint(buf, 10, &value);
		if (err < 0)
			return err;
		// The bound itself is allowed: 1879048192 is stored, 1879048193 gives -EINVAL.
		if (value > DQL_MAX_LIMIT)
			return -EINVAL;
	}
	WRITE_ONCE(*pvalue, value);
	return (ssize_t)len;
}

// Makes the show, the store and the attribute for one limit. The name is what user space sees and
// the field is the dql member, since the two differ for the minimum and maximum.
#define BQL_LIMIT(name, field)                                                                         \
	static ssize_t bql_show_##name(struct netdev_queue *queue, char *buf)                          \
	{                                                                                              \
		return sysfs_emit(buf, "%u\n", READ_ONCE(queue->dql.field));                           \
	}                                                                                              \
	static ssize_t bql_set_##name(struct netdev_queue *queue, const char *buf, size_t len)         \
	{                                                                                              \
		return bql_set(buf, len, &queue->dql.field);                                           \
	}                                                                                              \
	static struct netdev_queue_attribute bql_##name##_attribute = { { #name, 0644 }, bql_show_##name, \
									bql_set_##name }

BQL_LIMIT(limit, limit);
// The file limit_max stands for the member max_limit, and limit_min likewise for min_limit.
BQL_LIMIT(limit_max, max_limit);
BQL_LIMIT(limit_min, min_limit);

static ssize_t bql_show_hold_time(struct netdev_queue *queue, char *buf)
{
	// The member is kept in jiffies and the file speaks milliseconds. A value written may read
	// back rounded to whole ticks: at 100 ticks a second, 15 becomes 2 ticks and reads 20.
	return sysfs_emit(buf, "%u\n", jiffies_to_msecs(READ_ONCE(queue->dql.slack_hold_time)));
}

static ssize_t bql_set_hold_time(struct netdev_queue *queue, const char *buf, size_t len)
{
	unsigned int value;
	int err = kstrtouint(buf, 10, &value);
	if (err < 0)
		return err;
	WRITE_ONCE(queue->dql.slack_hold_time, (unsigned int)msecs_to_jiffies(value));
	return (ssize_t)len;
}

static struct netdev_queue_attribute bql_hold_time_attribute = { { "hold_time", 0644 }, bql_show_hold_time,
								 bql_set_hold_time };

static ssize_t bql_show_inflight(struct netdev_queue *queue, char *buf)
{
	// Both are running unsigned counters, so the difference survives a wrap: 5 queued after the
	// wrap and 4294967290 completed give 11.
	return sysfs_emit(buf, "%u\n", READ_ONCE(queue->dql.num_queued) - READ_ONCE(queue->dql.num_completed));
}

static struct netdev_queue_attribute bql_inflight_attribute = { { "inflight", 0444 }, bql_show_inflight, nullptr };

static struct attribute *dql_attrs[] = {
	&bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
	&bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr,
};
static const struct attribute_group dql_group = { .name = "byte_queue_limits", .attrs = dql_attrs };

// Runs when the last reference to the queue's kobject goes. The queue is part of the device's
// array, so nothing is freed here; only the device reference taken in netdev_queue_add_kobject is
// returned.
static void netdev_queue_release(struct kobject *kobj)
{
	struct netdev_queue *queue = container_of(kobj, struct netdev_queue, kobj);

	// The same queue may be added again later, when the queue count grows, and kobject_init
	// expects an object that does not look initialised.
	memset(kobj, 0, sizeof(*kobj));
	// This comes last: the put may let the device go, and the queue lives in the device's memory.
	netdev_ref_put(queue->dev);
}

// The receive counterpart of netdev_queue_release, under the same rules: clear the kobject for
// reuse, then drop the device reference.
static void rx_queue_release(struct kobject *kobj)
{
	struct dev_rx_queue *queue = container_of(kobj, struct dev_rx_queue, kobj);

	memset(kobj, 0, sizeof(*kobj));
	netdev_ref_put(queue->dev);
}

// A queue has no namespace of its own; it follows its device, so its tag changes when the device
// moves.
static const void *netdev_queue_namespace(const struct kobject *kobj)
{
	return dev_net(container_of(kobj, struct netdev_queue, kobj)->dev);
}
// The owner of the files comes from the device's namespace, which lets root of a container own its
// queue entries.
static void netdev_queue_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	net_ns_get_ownership(dev_net(container_of(kobj, struct netdev_queue, kobj)->dev), uid, gid);
}
static const void *rx_queue_namespace(const struct kobject *kobj)
{
	return dev_net(container_of(kobj, struct dev_rx_queue, kobj)->dev);
}
static void rx_queue_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	net_ns_get_ownership(dev_net(container_of(kobj, struct dev_rx_queue, kobj)->dev), uid, gid);
}

static const struct kobj_type netdev_queue_ktype = {
	.release = netdev_queue_release,
	.sysfs_ops = &netdev_queue_sysfs_ops,
	.default_groups = netdev_queue_default_groups,
	.child_ns_type = nullptr,
	.namespace_of = netdev_queue_namespace,
	.get_ownership = netdev_queue_get_ownership,
};

// No default groups here: the receive files come from the device's sysfs_rx_queue_group, added and
// removed by the functions that add and delete the queue.
static const struct kobj_type rx_queue_ktype = {
	.release = rx_queue_release,
	.sysfs_ops = &rx_queue_sysfs_ops,
	.default_groups = nullptr,
	.child_ns_type = nullptr,
	.namespace_of = rx_queue_namespace,
	.get_ownership = rx_queue_get_ownership,
};
// Adds the device's name and index to each event, so that listeners need not read them from sysfs.
// The first variable that does not fit ends the work with its error.
static int netdev_uevent(const struct device *d, struct kobj_uevent_env *env)
{
	const struct net_device *dev = container_of(d, struct net_device, dev);
	int ret;

	ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (ret)
		return ret;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The last device-model reference: only free_netdev lets it go.
static void netdev_release(struct device *d)
{
	struct net_device *dev = container_of(d, struct net_device, dev);

	// Reaching the last reference in any other state means someone dropped one too many, and going
	// on would free a device still in use.
	BUG_ON(dev->reg_state != REG_RELEASED);
	// The alias is a separate allocation. No reader can be left once the last reference is gone,
	// so the pointer is taken without an RCU read section.
	kfree(rcu_access_pointer(dev->ifalias));
	// This must be last, since d lies inside the memory being freed.
	netdev_freemem(dev);
}

static const void *net_namespace_of(const struct device *d)
{
	return dev_net(container_of(d, struct net_device, dev));
}

static void net_get_ownership(const struct device *d, kuid_t *uid, kgid_t *gid)
{
	net_ns_get_ownership(dev_net(container_of(d, struct net_device, dev)), uid, gid);
}

// Ties the parts above together: the default files, the event variables, the final release and the
// namespace tag. ns_type and namespace_tag belong together, the first naming the kind of tag and
// the second giving its value for a device.
static struct device_class net_class = {
	.name = "net",
	.dev_groups = net_class_groups,
	.dev_uevent = netdev_uevent,
	.dev_release = netdev_release,
	.ns_type = &net_ns_type_operations,
	.namespace_tag = net_namespace_of,
	.get_ownership = net_get_ownership,
};

// The namespace type goes first: the class's directory is made tagged.
int netdev_class_init(void)
{
	int err;

	err = kobj_ns_register_type(&net_ns_type_operations);
	if (err)
		return err;
	return class_register(&net_class);
}

/* ---- Queue objects ---- */

// A dying namespace's objects leave without telling user space.
static bool net_dying(const struct net_device *dev) { return !atomic_read(&dev_net(dev)->ns.count); }

// Makes one "rx-N" directory with its group, then announces it. After a failure the caller must
// not delete this index, as its reference has already been dropped here.
static int rx_queue_add_kobject(struct net_device *dev, unsigned int index)
{
	struct dev_rx_queue *queue = &dev->rx_queues[index];
	struct kobject *kobj = &queue->kobj;
	int err;

	// Taken before the kobject exists because the release handler puts it in every case, also when
	// adding fails halfway.
	netdev_ref_hold(queue->dev);
	// With a null parent given below, the kset is what places the directory under "queues", so it
	// must be set first.
	kobj->kset = dev->queues_kset;
	err = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
	if (err)
		goto err;
	err = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
	if (err)
		goto err;
	// The event goes out after the group is in place, so a listener finds the files when it hears
	// of the queue.
	kobject_uevent(kobj, KOBJ_ADD);
	return 0;
err:
	// After kobject_init_and_add has run, even without success, the object must be dropped with a
	// put. That leads to rx_queue_release, which returns the device reference.
	kobject_put(kobj);
	return err;
}

static void rx_queue_del_kobject(struct net_device *dev, unsigned int index)
{
	struct kobject *kobj = &dev->rx_queues[index].kobj;

	// This must be set before the put, because the removal event is sent while the object is being
	// taken down.
	if (net_dying(dev))
		kobj->uevent_suppress = 1;
	sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
	kobject_put(kobj);
}

// Brings the receive directories from old_num to new_num, both growing and shrinking. Either all
// the new ones exist afterwards or, on an error, none of them.
int netdev_rx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num)
{
	int err = 0;
	unsigned int i;

	// Without a receive group or a "queues" directory there is nothing to create, and that counts
	// as success.
	if (!dev->sysfs_rx_queue_group || !dev->queues_kset)
		return 0;
	// This only warns; the loop below still goes ahead.
	if (dev->reg_state == REG_UNREGISTERING && new_num > old_num)
		pr_warn("New queues can't be registered after device unregistration.\n");
	for (i = old_num; i < new_num; i++) {
		err = rx_queue_add_kobject(dev, i);
		if (err) {
			// Aims the removal loop at the old count, so that it takes back exactly what this call
			// has added.
			new_num = old_num;
			break;
		}
	}
	// From 4 to 1, i starts at 4 and queues 3, 2 and 1 go. From 2 to 5 with a failure at 4, queues
	// 3 and 2 go and the failed 4 is skipped. After a full success i equals new_num and nothing is
	// removed.
	while (i-- > new_num)
		rx_queue_del_kobject(dev, i);
	return err;
}

// The transmit counterpart of rx_queue_add_kobject, with the same order of reference, kset,
// directory, group and event.
static int netdev_queue_add_kobject(struct net_device *dev, unsigned int index)
{
	struct netdev_queue *queue = &dev->tx_queues[index];
	struct kobject *kobj = &queue->kobj;
	int err;

	netdev_ref_hold(queue->dev);
	kobj->kset = dev->queues_kset;
	err = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
	if (err)
		goto err;
	// The byte_queue_limits files. They are added apart from the type's default group, so
	// netdev_queue_del_kobject removes them by name as well.
	err = sysfs_create_group(kobj, &dql_group);
	if (err)
		goto err;
	kobject_uevent(kobj, KOBJ_ADD);
	return 0;
err:
	kobject_put(kobj);
	return err;
}

static void netdev_queue_del_kobject(struct net_device *dev, unsigned int index)
{
	struct kobject *kobj = &dev->tx_queues[index].kobj;

	if (net_dying(dev))
		kobj->uevent_suppress = 1;
	sysfs_remove_group(kobj, &dql_group);
	kobject_put(kobj);
}

// Works as the receive version does, but needs no group from the device, since the transmit files
// are fixed.
int netdev_tx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num)
{
	int err = 0;
	unsigned int i;

	// Without sysfs the counts are all there is.
	if (!dev->queues_kset)
		return 0;
	if (dev->reg_state == REG_UNREGISTERING && new_num > old_num)
		pr_warn("New queues can't be registered after device unregistration.\n");
	for (i = old_num; i < new_num; i++) {
		err = netdev_queue_add_kobject(dev, i);
		if (err) {
			new_num = old_num;
			break;
		}
	}
	// Removes what shrinks, or undoes this call's objects after a failure.
	while (i-- > new_num)
		netdev_queue_del_kobject(dev, i);
	return err;
}

static int register_queue_kobjects(struct net_device *dev)
{
	// These record how far setup got, so that the failure path removes what is really there.
	unsigned int rxq = 0, txq = 0;
	int err;

	dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
	if (!dev->queues_kset)
		return -ENOMEM;
	// Receive directories exist only for devices that bring a group for them; for others rxq stays
	// 0.
	if (dev->sysfs_rx_queue_group) {
		err = netdev_rx_queue_kobjects_update(dev, 0, dev->real_num_rx_queues);
		if (err)
			goto fail;
		// Set only after success, because a failed update has already removed its own directories.
		rxq = dev->real_num_rx_queues;
	}
	err = netdev_tx_queue_kobjects_update(dev, 0, dev->real_num_tx_queues);
	if (err)
		goto fail;
	return 0;
fail:
	// A failed transmit update has cleaned up after itself and txq is still 0, so this call finds
	// nothing to do. With 8 receive queues made, the next one removes 7 down to 0.
	netdev_tx_queue_kobjects_update(dev, txq, 0);
	netdev_rx_queue_kobjects_update(dev, rxq, 0);
	kset_unregister(dev->queues_kset);
	// A null kset is what tells the update functions and netdev_sysfs_change_owner that there are
	// no queue directories.
	dev->queues_kset = nullptr;
	return err;
}

static void remove_queue_kobjects(struct net_device *dev)
{
	// Both updates need the current counts to know what to remove, so the counts are zeroed only
	// afterwards, and the kset goes once its members are gone.
	netdev_rx_queue_kobjects_update(dev, dev->real_num_rx_queues, 0);
	netdev_tx_queue_kobjects_update(dev, dev->real_num_tx_queues, 0);
	dev->real_num_rx_queues = 0;
	dev->real_num_tx_queues = 0;
	if (dev->queues_kset)
		kset_unregister(dev->queues_kset);
	dev->queues_kset = nullptr;
}

/* ---- A device's entry ---- */

int netdev_sysfs_register(struct net_device *ndev)
{
	struct device *d = &ndev->dev;
	const struct attribute_group **groups = ndev->sysfs_groups;
	int err;

	device_initialize(d);
	d->dev_class = &net_class;
	// Points at the start of the list, so the statistics group added further down is still seen by
	// device_add.
	d->groups = groups;
	dev_set_drvdata(d, ndev);
	// The name is passed as an argument and not as the format, so a percent sign in it stays plain
	// text.
	err = dev_set_name(d, "%s", ndev->name);
	if (err)
		return err;
	// A driver's own group takes the first slot.
	if (*groups)
		groups++;
	*groups++ = &netstat_group;
	// The name, class and groups must be complete by now, since this call makes the directory and
	// the files from them.
	err = device_add(d);
	if (err)
		return err;
	// Without a directory (sysfs not started) there is nothing to hang queues under.
	if (!d->kobj.state_in_sysfs)
		return 0;
	err = register_queue_kobjects(ndev);
	if (err) {
		// Takes back device_add but not the first reference from device_initialize, so the
		// device's memory is still there for the caller.
		device_del(d);
		return err;
	}
	return 0;
}

void netdev_sysfs_unregister(struct net_device *ndev)
{
	struct device *d = &ndev->dev;

	// A dying namespace's devices leave without telling user space.
	if (net_dying(ndev))
		d->kobj.uevent_suppress = 1;
	// Dropped when unregistration ends; free_netdev drops the first one.
	kobject_get(&d->kobj);
	// The queue directories hang below the device's own directory and so must go before it. Each
	// queue also returns its reference to the device as it is released.
	remove_queue_kobjects(ndev);
	device_del(d);
}

int netdev_sysfs_rename(struct net_device *ndev, const char *name)
{
	struct device *d = &ndev->dev;

	// Without a directory (sysfs not started) there is only the name.
	if (!d->kobj.state_in_sysfs)
		return dev_set_name(d, "%s", name);
	// With a directory in place the rename must go through the device model, which changes the
	// sysfs entry along with the name.
	return device_rename(d, name);
}

int netdev_sysfs_change_owner(struct net_device *ndev, struct net_namespace *net_old,
			      struct net_namespace *net_new)
{
	// Global root is the starting value, so the comparison below has defined ids even where
	// net_ns_get_ownership leaves one unset.
	kuid_t old_uid = GLOBAL_ROOT_UID, new_uid = GLOBAL_ROOT_UID;
	kgid_t old_gid = GLOBAL_ROOT_GID, new_gid = GLOBAL_ROOT_GID;
	unsigned int i;
	int err;

	net_ns_get_ownership(net_old, &old_uid, &old_gid);
	net_ns_get_ownership(net_new, &new_uid, &new_gid);
	// When both namespaces have the same owner, the files are already right and the walk through
	// them is saved.
	if (uid_eq(old_uid, new_uid) && gid_eq(old_gid, new_gid))
		return 0;
	err = device_change_owner(&ndev->dev, new_uid, new_gid);
	if (err)
		return err;
	// The device's own files are done by now; without a "queues" directory nothing more remains.
	if (!ndev->queues_kset)
		return 0;
	err = sysfs_change_owner(&ndev->queues_kset->kobj, new_uid, new_gid);
	if (err)
		return err;
	if (ndev->sysfs_rx_queue_group) {
		// Only queues in real use have a directory, so the loop runs to real_num_rx_queues and not
		// to the size of the array.
		for (i = 0; i < ndev->real_num_rx_queues; i++) {
			struct kobject *kobj = &ndev->rx_queues[i].kobj;
			err = sysfs_change_owner(kobj, new_uid, new_gid);
			// The directory and the files of its group are changed by separate calls. The first
			// error ends the whole walk, and entries already changed keep their new owner.
			if (!err)
				err = sysfs_group_change_owner(kobj, ndev->sysfs_rx_queue_group, new_uid, new_gid);
			if (err)
				return err;
		}
	}
	for (i = 0; i < ndev->real_num_tx_queues; i++) {
		struct kobject *kobj = &ndev->tx_queues[i].kobj;
		err = sysfs_change_owner(kobj, new_uid, new_gid);
		if (!err)
			err = sysfs_group_change_owner(kobj, &dql_group, new_uid, new_gid);
		if (err)
			return err;
	}
	return 0;
}

static int match_net_device_node(struct device *d, const void *node)
{
	// Network devices often have no node of their own, so the search climbs through the parents: a
	// device whose bus parent carries the node matches as well.
	for (; d; d = d->parent)
		if (d->of_node == node)
			return 1;
	return 0;
}

struct net_device *of_find_net_device_by_node(struct device_node *np)
{
	struct device *d = class_find_device(&net_class, nullptr, np, match_net_device_node);

	// Nothing is put here, so a reference that class_find_device took on the device passes to the
	// caller.
	return d ? to_ndev(d) : nullptr;
}

// net_class is private to this code, so others add class-level files through this wrapper. The ns
// given here must be given again to netdev_class_remove_file_ns.
int netdev_class_create_file_ns(const struct class_attr *attr, const void *ns)
{
	return class_create_file_ns(&net_class, attr, ns);
}

void netdev_class_remove_file_ns(const struct class_attr *attr, const void *ns)
{
	class_remove_file_ns(&net_class, attr, ns);
}
