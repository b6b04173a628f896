// The conduit of a CPU port: its MTU grows by the tag's length, it is made
// promiscuous when the tag would upset its own address filter, its ethtool
// statistics and register dump carry the CPU port's after its own, and its
// "dsa/tagging" attribute shows and changes the tree's tagger. Once the
// port's copies for the receive path are written the conduit's switch
// pointer is published, from which point its frames reach the tagger.
#include "dsa_priv.h"

#include <arch/barrier.h>
#include <uapi/ethtool.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/phy.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Bonding and team devices aggregate conduits; they have no parent or
// ethtool table of their own to hook.
static bool dsa_master_is_lag(const struct net_device *dev)
{
	return (dev->flags & IFFLAG_MASTER) && (dev->priv_flags & (PRIV_BONDING | PRIV_TEAM));
}

static struct dsa_port *dsa_master_cpu_port(struct net_device *dev) { return dev->dsa_port_data; }

static int dsa_master_get_regs_len(struct net_device *dev)
{
	struct dsa_port *cpu_dp = dsa_master_cpu_port(dev);
	const struct ethtool_ops *ops = cpu_dp->orig_ethtool_ops;
	struct dsa_switch *ds = cpu_dp->ds;
	int ret = 0, len;

	if (ops && ops->get_regs_len) {
		len = ops->get_regs_len(dev);
		if (len < 0)
			return len;
		ret += len;
	}
	ret += (int)(sizeof(struct ethtool_drvinfo) + sizeof(struct ethtool_regs));
	if (ds->ops->get_regs_len) {
		len = ds->ops->get_regs_len(ds, (int)cpu_dp->index);
		if (len < 0)
			return len;
		ret += len;
	}
	return ret;
}

static void dsa_master_get_regs(struct net_device *dev, struct ethtool_regs *regs, void *data)
{
	struct dsa_port *cpu_dp = dsa_master_cpu_port(dev);
	const struct ethtool_ops *ops = cpu_dp->orig_ethtool_ops;
	struct dsa_switch *ds = cpu_dp->ds;
	u8 *p = (u8 *)data;
	int len;

	if (ops && ops->get_regs_len && ops->get_regs) {
		len = ops->get_regs_len(dev);
		if (len < 0)
			return;
		regs->len = (u32)len;
		ops->get_regs(dev, regs, p);
		p += len;
	}

	auto *info = (struct ethtool_drvinfo *)p;
	memset(info, 0, sizeof(*info));
	strscpy(info->driver, "dsa", sizeof(info->driver));
	p += sizeof(*info);

	auto *hdr = (struct ethtool_regs *)p;
	memset(hdr, 0, sizeof(*hdr));
	p += sizeof(*hdr);
	if (ds->ops->get_regs_len && ds->ops->get_regs) {
		len = ds->ops->get_regs_len(ds, (int)cpu_dp->index);
		if (len < 0)
			return;
		hdr->len = (u32)len;
		ds->ops->get_regs(ds, (int)cpu_dp->index, hdr, p);
	}
}

// The conduit's own count of a string set: from its PHY for the PHY set
// when the conduit has no PHY statistics of its own; never below 0.
static int dsa_master_own_sset_count(struct net_device *dev, const struct ethtool_ops *ops, int sset)
{
	int count = 0;

	if (sset == ETH_SS_PHY_STATS && dev->phydev && !(ops && ops->get_ethtool_phy_stats))
		count = phy_ethtool_get_sset_count(dev->phydev);
	else if (ops && ops->get_sset_count)
		count = ops->get_sset_count(dev, sset);
	return count < 0 ? 0 : count;
}

static int dsa_master_get_sset_count(struct net_device *dev, int sset)
{
	struct dsa_port *cpu_dp = dsa_master_cpu_port(dev);
	struct dsa_switch *ds = cpu_dp->ds;
	int count = dsa_master_own_sset_count(dev, cpu_dp->orig_ethtool_ops, sset);

	if (ds->ops->get_sset_count)
		count += ds->ops->get_sset_count(ds, (int)cpu_dp->index, sset);
	return count;
}

static void dsa_master_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *stats, u64 *data)
{
	struct dsa_port *cpu_dp = dsa_master_cpu_port(dev);
	const struct ethtool_ops *ops = cpu_dp->orig_ethtool_ops;
	struct dsa_switch *ds = cpu_dp->ds;
	int count = 0;

	if (ops && ops->get_sset_count && ops->get_ethtool_stats) {
		count = ops->get_sset_count(dev, ETH_SS_STATS);
		if (count < 0)
			count = 0;
		ops->get_ethtool_stats(dev, stats, data);
	}
	if (ds->ops->get_ethtool_stats)
		ds->ops->get_ethtool_stats(ds, (int)cpu_dp->index, data + count);
}

static void dsa_master_get_ethtool_phy_stats(struct net_device *dev, struct ethtool_stats *stats, u64 *data)
{
	struct dsa_port *cpu_dp = dsa_master_cpu_port(dev);
	const struct ethtool_ops *ops = cpu_dp->orig_ethtool_ops;
	struct dsa_switch *ds = cpu_dp->ds;
	int count = 0;

	if (dev->phydev && !(ops && ops->get_ethtool_phy_stats)) {
		count = phy_ethtool_get_sset_count(dev->phydev);
		if (count >= 0)
			phy_ethtool_get_stats(dev->phydev, stats, data);
	} else if (ops && ops->get_sset_count && ops->get_ethtool_phy_stats) {
		count = ops->get_sset_count(dev, ETH_SS_PHY_STATS);
		ops->get_ethtool_phy_stats(dev, stats, data);
	}
	if (count < 0)
		count = 0;
	if (ds->ops->get_ethtool_phy_stats)
		ds->ops->get_ethtool_phy_stats(ds, (int)cpu_dp->index, data + count);
}

// The CPU port's names follow the conduit's, each led by "pNN_" so that
// they cannot be mistaken for the conduit's own.
static void dsa_master_get_strings(struct net_device *dev, u32 stringset, u8 *data)
{
	struct dsa_port *cpu_dp = dsa_master_cpu_port(dev);
	const struct ethtool_ops *ops = cpu_dp->orig_ethtool_ops;
	struct dsa_switch *ds = cpu_dp->ds;
	const int port = (int)cpu_dp->index;
	const int len = ETH_GSTRING_LEN;
	char pfx[4];
	int mcount = 0;

	// Four bytes exactly: the terminator becomes the separator.
	snprintf(pfx, sizeof(pfx), "p%.2d", port);
	pfx[sizeof(pfx) - 1] = '_';

	if (stringset == ETH_SS_PHY_STATS && dev->phydev && !(ops && ops->get_ethtool_phy_stats)) {
		mcount = phy_ethtool_get_sset_count(dev->phydev);
		if (mcount < 0)
			mcount = 0;
		else
			phy_ethtool_get_strings(dev->phydev, data);
	} else if (ops && ops->get_sset_count && ops->get_strings) {
		mcount = ops->get_sset_count(dev, (int)stringset);
		if (mcount < 0)
			mcount = 0;
		ops->get_strings(dev, stringset, data);
	}

	if (ds->ops->get_strings) {
		u8 *ndata = data + mcount * len;
		ds->ops->get_strings(ds, port, stringset, ndata);
		int count = ds->ops->get_sset_count(ds, port, (int)stringset);
		for (int i = 0; i < count; i++) {
			memmove(ndata + i * len + 4, ndata + i * len, len - 4);
			memcpy(ndata + i * len, pfx, 4);
		}
	}
}

static int dsa_master_ethtool_setup(struct net_device *dev)
{
	struct dsa_port *cpu_dp = dev->dsa_port_data;
	struct dsa_switch *ds = cpu_dp->ds;
	auto *ops = (struct ethtool_ops *)devm_kzalloc(ds->dev, sizeof(struct ethtool_ops), GFP_KERNEL);

	if (!ops)
		return -ENOMEM;
	cpu_dp->orig_ethtool_ops = dev->ethtool_handlers;
	if (cpu_dp->orig_ethtool_ops)
		memcpy(ops, cpu_dp->orig_ethtool_ops, sizeof(*ops));
	ops->get_regs_len = dsa_master_get_regs_len;
	ops->get_regs = dsa_master_get_regs;
	ops->get_sset_count = dsa_master_get_sset_count;
	ops->get_ethtool_stats = dsa_master_get_ethtool_stats;
	ops->get_strings = dsa_master_get_strings;
	ops->get_ethtool_phy_stats = dsa_master_get_ethtool_phy_stats;
	dev->ethtool_handlers = ops;
	return 0;
}

static void dsa_master_ethtool_teardown(struct net_device *dev, struct dsa_port *cpu_dp)
{

	dev->ethtool_handlers = cpu_dp->orig_ethtool_ops;
	cpu_dp->orig_ethtool_ops = nullptr;
}

// A conduit that filters unicast by itself would drop frames for the user
// ports' addresses, unless the tagger says its frames need promiscuity
// anyway.
static void dsa_master_set_promiscuity(struct net_device *dev, struct dsa_port *cpu_dp, int inc)
{
	const struct dsa_device_ops *ops = cpu_dp->tag_ops;

	if ((dev->priv_flags & PRIV_UNICAST_FLT) && !ops->promisc_on_master)
		return;
	ASSERT_RTNL();
	dev_set_promiscuity(dev, inc);
}

// The CPU port a conduit serves; a shutdown clears the conduit's pointer
// but leaves the hooks for the teardown to remove.
static struct dsa_port *dsa_master_find_cpu_port(struct net_device *dev)
{
	struct dsa_switch_tree *dst;
	struct dsa_port *dp;

	if (dev->dsa_port_data)
		return dev->dsa_port_data;
	list_for_each_entry (dst, &dsa_tree_list, list) {
		dsa_tree_for_each_port (dp, dst) {
			if (dsa_port_is_cpu(dp) && dp->master == dev)
				return dp;
		}
	}
	return nullptr;
}

static ssize_t tagging_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = container_of(d, struct net_device, dev);
	struct dsa_port *cpu_dp = dsa_master_find_cpu_port(dev);

	return sysfs_emit(buf, "%s\n", dsa_tag_protocol_to_str(cpu_dp->tag_ops));
}

static ssize_t tagging_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	struct net_device *dev = container_of(d, struct net_device, dev);
	struct dsa_port *cpu_dp = dsa_master_find_cpu_port(dev);
	const struct dsa_device_ops *new_tag_ops, *old_tag_ops = cpu_dp->tag_ops;
	const char *end = (const char *)memchr(buf, '\n', count);
	size_t len = end ? (size_t)(end - buf) : count;
	int err;

	if (!len)
		return -ENOPROTOOPT;
	char *name = kstrndup(buf, len, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	new_tag_ops = dsa_tag_driver_get_by_name(name);
	kfree(name);
	if (IS_ERR(new_tag_ops))
		return PTR_ERR(new_tag_ops);

	if (new_tag_ops == old_tag_ops) {
		// No change: the look-up's reference is the only one to give back.
		dsa_tag_driver_put(new_tag_ops);
		return (ssize_t)count;
	}
	err = dsa_tree_change_tag_proto(cpu_dp->ds->dst, new_tag_ops, old_tag_ops);
	if (err) {
		dsa_tag_driver_put(new_tag_ops);
		return err;
	}
	dsa_tag_driver_put(old_tag_ops);
	return (ssize_t)count;
}

struct device_attribute dsa_master_tagging_attr = __ATTR_RW(tagging);

static struct attribute *dsa_master_attrs[] = {&dsa_master_tagging_attr.attr, nullptr};

static const struct attribute_group dsa_master_group = {
	.name = "dsa",
	.attrs = dsa_master_attrs,
};

int dsa_master_setup(struct net_device *dev, struct dsa_port *cpu_dp)
{
	const struct dsa_device_ops *tag_ops = cpu_dp->tag_ops;
	struct dsa_switch *ds = cpu_dp->ds;
	int mtu = DSA_CONDUIT_BASE_MTU + (int)dsa_tag_protocol_overhead(tag_ops);
	bool lag = dsa_master_is_lag(dev);
	int err;

	// The switch goes away with the conduit's driver; a failure only
	// loses that ordering.
	if (!lag && dev->dev.parent && !device_link_add(ds->dev, dev->dev.parent, DL_AUTOREMOVE_CONSUMER))
		dev_err(ds->dev, "Failed to create a device link to DSA switch %s\n", dev_name(ds->dev));

	ASSERT_RTNL();
	// A conduit that cannot take the larger MTU still carries smaller frames.
	err = dev_set_mtu(dev, mtu);
	if (err)
		netdev_warn(dev, "error %d setting MTU to %d to include DSA overhead\n", err, mtu);

	// The receive path reads the port's copies once it sees the pointer.
	smp_wmb();
	WRITE_ONCE(dev->dsa_port_data, cpu_dp);

	dsa_master_set_promiscuity(dev, cpu_dp, 1);

	if (!lag) {
		err = dsa_master_ethtool_setup(dev);
		if (err)
			goto out_promisc;
	}
	err = sysfs_create_group(&dev->dev.kobj, &dsa_master_group);
	if (err)
		goto out_ethtool;
	return 0;

out_ethtool:
	if (!lag)
		dsa_master_ethtool_teardown(dev, cpu_dp);
out_promisc:
	dsa_master_set_promiscuity(dev, cpu_dp, -1);
	WRITE_ONCE(dev->dsa_port_data, nullptr);
	smp_wmb();
	dev_set_mtu(dev, DSA_CONDUIT_BASE_MTU);
	return err;
}

void dsa_master_teardown(struct net_device *dev)
{
	struct dsa_port *cpu_dp = dsa_master_find_cpu_port(dev);

	ASSERT_RTNL();
	if (!cpu_dp)
		return;
	sysfs_remove_group(&dev->dev.kobj, &dsa_master_group);
	if (!dsa_master_is_lag(dev))
		dsa_master_ethtool_teardown(dev, cpu_dp);
	// Nothing to undo if the conduit refuses its plain MTU back.
	dev_set_mtu(dev, DSA_CONDUIT_BASE_MTU);
	dsa_master_set_promiscuity(dev, cpu_dp, -1);
	WRITE_ONCE(dev->dsa_port_data, nullptr);
	smp_wmb();
	// Frames already on their way through the tagger finish first.
	synchronize_net();
}

// A LAG of conduits serves its CPU ports as one conduit: prepared once, by
// the first CPU port that joins it.
int dsa_master_lag_setup(struct net_device *lag_dev, struct dsa_port *cpu_dp, struct netdev_lag_upper_info *uinfo,
			 struct netlink_ext_ack *extack)
{
	bool master_setup = false;
	int err;

	if (!dsa_master_in_use(lag_dev)) {
		err = dsa_master_setup(lag_dev, cpu_dp);
		if (err)
			return err;
		master_setup = true;
	}
	err = dsa_port_lag_join(cpu_dp, lag_dev, uinfo, extack);
	if (err) {
		dsa_set_err_msg_weak(extack, "dsa_core: CPU port failed to join LAG");
		if (master_setup)
			dsa_master_teardown(lag_dev);
		return err;
	}
	return 0;
}

// The LAG stays a conduit while user ports still send through it.
void dsa_master_lag_teardown(struct net_device *lag_dev, struct dsa_port *cpu_dp)
{
	struct adjacency *adj;

	dsa_port_lag_leave(cpu_dp, lag_dev);
	list_for_each_entry (adj, &lag_dev->upper_adjacent, adj_link)
		if (dsa_slave_dev_check(adj->adj_dev))
			return;
	dsa_master_teardown(lag_dev);
}

// Time stamps taken by the conduit would be wrong for frames the switch
// also stamps: refused while any port of the tree can stamp.
int __dsa_master_hwtstamp_validate(struct net_device *dev, const struct kernel_hwtstamp_config *,
				   struct netlink_ext_ack *extack)
{
	struct dsa_port *cpu_dp = dev->dsa_port_data;
	struct dsa_port *dp;

	if (!cpu_dp)
		return 0;
	dsa_tree_for_each_port (dp, cpu_dp->ds->dst) {
		if (dsa_port_supports_hwtstamp(dp)) {
			nl_set_err_msg(extack, "HW timestamping not allowed on DSA master when switch supports the operation");
			return -EBUSY;
		}
	}
	return 0;
}
