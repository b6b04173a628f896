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

/* ---- The network namespace type of sysfs ---- */

// Mounting sysfs shows the mounter's namespace; its administrator may do that.
static bool net_current_may_mount(void)
{
	struct net_namespace *net = current->nsproxy->net_ns;

	return ns_capable(net->owner_user_ns, CAP_SYS_ADMIN);
}

// A mount keeps the record of its namespace, not the namespace alive.
static void *net_grab_current_ns(void)
{
	struct net_namespace *net = current->nsproxy->net_ns;

	net_passive_inc(net);
	return net;
}

static const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

static const void *net_initial_ns(void) { return &init_net; }

static const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = net_current_may_mount,
	.grab_current_ns = net_grab_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop_ns = net_drop_passive,
};

/* ---- The class ---- */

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

	BUG_ON(dev->reg_state != REG_RELEASED);
	kfree(rcu_access_pointer(dev->ifalias));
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

static struct device_class net_class = {
	.name = "net",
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

/* ---- A device's entry ---- */

int netdev_sysfs_register(struct net_device *ndev)
{
	struct device *d = &ndev->dev;
	int err;

	device_initialize(d);
	d->dev_class = &net_class;
	dev_set_drvdata(d, ndev);
	err = dev_set_name(d, "%s", ndev->name);
	if (err)
		return err;
	return device_add(d);
}

void netdev_sysfs_unregister(struct net_device *ndev)
{
	struct device *d = &ndev->dev;

	// A dying namespace's devices leave without telling user space.
	if (!atomic_read(&dev_net(ndev)->ns.count))
		d->kobj.uevent_suppress = 1;
	// Dropped when unregistration ends; free_netdev drops the first one.
	kobject_get(&d->kobj);
	device_del(d);
}

int netdev_sysfs_rename(struct net_device *ndev, const char *name)
{
	struct device *d = &ndev->dev;

	// Without a directory (sysfs not started) there is only the name.
	if (!d->kobj.state_in_sysfs)
		return dev_set_name(d, "%s", name);
	return device_rename(d, name);
}

// No queue objects are in sysfs yet: changing their number cannot fail.
int netdev_tx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num)
{
	(void)dev, (void)old_num, (void)new_num;
	return 0;
}

int netdev_rx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num)
{
	(void)dev, (void)old_num, (void)new_num;
	return 0;
}
