// Interface ioctls: the classic requests on an ifreq record, checked,
// locked and answered here or forwarded to the driver, and the hardware
// time-stamping configuration between programs, drivers, PHYs and upper
// devices.
#include <zelvo/netdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/net_tstamp.h>
#include <zelvo/phy.h>
#include <zelvo/phylib_stubs.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/capability.h>
#include <zelvo/kmod.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/uaccess.h>
#include <zelvo/netlink.h>
#include <zelvo/net.h>
#include <net/net_namespace.h>
#include <net/dsa.h>
#include <net/dsa_stubs.h>
#include <net/ip.h>
#include <uapi/if.h>
#include <uapi/sockios.h>

int dev_ifconf(struct net_namespace *net, struct ifconf __user *uifc)
{
	struct ifconf ifc;
	struct net_device *dev;
	int total = 0;

	if (copy_from_user(&ifc, uifc, sizeof(ifc)))
		return -EFAULT;
	rtnl_lock();
	list_for_each_entry(dev, &net->dev_list, ns_link) {
		int done;

		if (ifc.ifc_buf)
			done = inet_gifconf(dev, ifc.ifc_buf + total, ifc.ifc_len - total, (int)sizeof(struct ifreq));
		else
			done = inet_gifconf(dev, nullptr, 0, (int)sizeof(struct ifreq));
		if (done < 0) {
			rtnl_unlock();
			return -EFAULT;
		}
		total += done;
	}
	rtnl_unlock();
	return copy_to_user(&uifc->ifc_len, &total, sizeof(total)) ? -EFAULT : 0;
}

// The get requests, answered under RCU.
static int dev_ifsioc_locked(struct net_namespace *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev;
	int err = 0;

	rcu_read_lock();
	dev = dev_get_by_name_rcu(net, ifr->ifr_name);
	if (!dev) {
		err = -ENODEV;
		goto out;
	}
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = (short)dev_get_flags(dev);
		break;
	case SIOCGIFMETRIC:
		ifr->ifr_metric = 0;
		break;
	case SIOCGIFMTU:
		ifr->ifr_mtu = (int)dev->mtu;
		break;
	case SIOCGIFSLAVE:
		err = -EINVAL;
		break;
	case SIOCGIFMAP:
		ifr->ifr_map.mem_start = (u32)dev->io_mem_start;
		ifr->ifr_map.mem_end = (u32)dev->io_mem_end;
		ifr->ifr_map.base_addr = (u16)dev->io_base;
		ifr->ifr_map.irq = (u8)dev->irq;
		ifr->ifr_map.dma = dev->dma_channel;
		ifr->ifr_map.port = dev->port_type;
		break;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		break;
	case SIOCGIFTXQLEN:
		ifr->ifr_qlen = (int)dev->tx_queue_len;
		break;
	default:
		err = -EINVAL;
		break;
	}
out:
	rcu_read_unlock();
	return err;
}

int dev_eth_ioctl(struct net_device *dev, struct ifreq *ifr, unsigned int cmd)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (!ops->ndo_eth_ioctl)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_eth_ioctl(dev, ifr, (int)cmd);
}

static int dev_get_hwtstamp_phylib(struct net_device *dev, struct kernel_hwtstamp_config *cfg)
{
	if (phy_has_hwtstamp(dev->phydev))
		return phy_hwtstamp_get(dev->phydev, cfg);
	return dev->device_ops->ndo_hwtstamp_get(dev, cfg);
}

static int dev_get_hwtstamp(struct net_device *dev, struct ifreq *ifr)
{
	const struct net_device_ops *ops = dev->device_ops;
	struct kernel_hwtstamp_config kernel_cfg = {};
	struct hwtstamp_user_config cfg;
	int err;

	if (!ops->ndo_hwtstamp_get)
		return dev_eth_ioctl(dev, ifr, SIOCGHWTSTAMP);
	if (!netif_device_present(dev))
		return -ENODEV;
	kernel_cfg.ifr = ifr;
	err = dev_get_hwtstamp_phylib(dev, &kernel_cfg);
	if (err)
		return err;
	if (!kernel_cfg.copied_to_user) {
		hwtstamp_config_from_kernel(&cfg, &kernel_cfg);
		if (copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)))
			return -EFAULT;
	}
	return 0;
}

static int dev_set_hwtstamp_phylib(struct net_device *dev, struct kernel_hwtstamp_config *cfg,
				   struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->device_ops;
	bool phy_ts = phy_has_hwtstamp(dev->phydev);
	bool see_all = dev->priv_flags & PRIV_SEE_ALL_HWTSTAMP;
	struct kernel_hwtstamp_config old_cfg = {};
	bool changed = false;
	int err;

	cfg->source = phy_ts ? HWTSTAMP_SOURCE_PHYLIB : HWTSTAMP_SOURCE_NETDEV;
	if (phy_ts && see_all) {
		err = ops->ndo_hwtstamp_get(dev, &old_cfg);
		if (err)
			return err;
	}
	if (!phy_ts || see_all) {
		err = ops->ndo_hwtstamp_set(dev, cfg, extack);
		if (err) {
			if (extack && extack->_msg)
				netdev_err(dev, "%s\n", extack->_msg);
			return err;
		}
	}
	if (phy_ts && see_all)
		changed = hwtstamp_config_changed(&old_cfg, cfg);
	if (phy_ts) {
		err = phy_hwtstamp_set(dev->phydev, cfg, extack);
		if (err) {
			// Put the driver's configuration back as it was before this request.
			if (changed)
				ops->ndo_hwtstamp_set(dev, &old_cfg, nullptr);
			return err;
		}
	}
	return 0;
}

static int dev_set_hwtstamp(struct net_device *dev, struct ifreq *ifr)
{
	const struct net_device_ops *ops = dev->device_ops;
	struct netlink_ext_ack extack = {};
	struct kernel_hwtstamp_config kernel_cfg = {};
	struct hwtstamp_user_config cfg;
	int err;

	if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
		return -EFAULT;
	hwtstamp_config_to_kernel(&kernel_cfg, &cfg);
	kernel_cfg.ifr = ifr;
	if (cfg.flags & ~HWTSTAMP_FLAG_MASK)
		return -EINVAL;
	if ((u32)cfg.tx_type > HWTSTAMP_TX_LAST || (u32)cfg.rx_filter > HWTSTAMP_FILTER_LAST)
		return -ERANGE;

	if (dev->dsa_port_data && dev_is_switch_conduit(dev)) {
		err = dsa_conduit_hwtstamp_validate(dev, &kernel_cfg, &extack);
		if (err) {
			if (extack._msg)
				netdev_err(dev, "%s\n", extack._msg);
			return err;
		}
	}
	if (!ops->ndo_hwtstamp_set)
		return dev_eth_ioctl(dev, ifr, SIOCSHWTSTAMP);
	if (!netif_device_present(dev))
		return -ENODEV;
	err = dev_set_hwtstamp_phylib(dev, &kernel_cfg, &extack);
	if (err)
		return err;
	if (!kernel_cfg.copied_to_user) {
		hwtstamp_config_from_kernel(&cfg, &kernel_cfg);
		if (copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)))
			return -EFAULT;
	}
	return 0;
}

// An upper device's request passed to a lower device's own ioctl, on a
// record naming the lower device.
static int generic_hwtstamp_ioctl_lower(struct net_device *dev, unsigned int cmd,
					struct kernel_hwtstamp_config *kernel_cfg)
{
	struct ifreq ifrr = {};
	int err;

	if (!kernel_cfg->ifr)
		return -EINVAL;
	strscpy_pad(ifrr.ifr_name, dev->name, IFNAMSIZ);
	memcpy(&ifrr.ifr_addr, &kernel_cfg->ifr->ifr_addr, sizeof(ifrr) - IFNAMSIZ);
	err = dev_eth_ioctl(dev, &ifrr, cmd);
	if (err)
		return err;
	memcpy(&kernel_cfg->ifr->ifr_addr, &ifrr.ifr_addr, sizeof(ifrr) - IFNAMSIZ);
	kernel_cfg->copied_to_user = true;
	return 0;
}

int generic_hwtstamp_get_lower(struct net_device *dev, struct kernel_hwtstamp_config *kernel_cfg)
{
	if (!netif_device_present(dev))
		return -ENODEV;
	if (dev->device_ops->ndo_hwtstamp_get)
		return dev_get_hwtstamp_phylib(dev, kernel_cfg);
	return generic_hwtstamp_ioctl_lower(dev, SIOCGHWTSTAMP, kernel_cfg);
}

int generic_hwtstamp_set_lower(struct net_device *dev, struct kernel_hwtstamp_config *kernel_cfg,
			       struct netlink_ext_ack *extack)
{
	if (!netif_device_present(dev))
		return -ENODEV;
	if (dev->device_ops->ndo_hwtstamp_set)
		return dev_set_hwtstamp_phylib(dev, kernel_cfg, extack);
	return generic_hwtstamp_ioctl_lower(dev, SIOCSHWTSTAMP, kernel_cfg);
}

// The set requests and driver forwards, with RTNL held.
static int dev_ifsioc(struct net_namespace *net, struct ifreq *ifr, void __user *data, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	const struct net_device_ops *ops;
	int err;

	if (!dev)
		return -ENODEV;
	ops = dev->device_ops;

	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, (unsigned int)(int)ifr->ifr_flags, nullptr);
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_mtu);
	case SIOCSIFHWADDR:
		// The record holds 14 address bytes; a longer address would be read past it.
		if (dev->addr_len > sizeof(ifr->ifr_hwaddr.sa_data))
			return -EINVAL;
		return dev_set_mac_address_user(dev, &ifr->ifr_hwaddr, nullptr);
	case SIOCSIFHWBROADCAST:
		if (ifr->ifr_hwaddr.sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data,
		       min_t(size_t, sizeof(ifr->ifr_hwaddr.sa_data), dev->addr_len));
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	case SIOCSIFMAP:
		if (!ops->ndo_set_config)
			return -EOPNOTSUPP;
		return ops->ndo_set_config(dev, &ifr->ifr_map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		if (cmd == SIOCADDMULTI)
			return dev_mc_add_global(dev, (const u8 *)ifr->ifr_hwaddr.sa_data);
		return dev_mc_del_global(dev, (const u8 *)ifr->ifr_hwaddr.sa_data);
	case SIOCSIFTXQLEN:
		if (ifr->ifr_qlen < 0)
			return -EINVAL;
		return dev_change_tx_queue_len(dev, (unsigned long)ifr->ifr_qlen);
	case SIOCSIFNAME:
		ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
		return dev_change_name(dev, ifr->ifr_newname);
	case SIOCWANDEV:
		if (!ops->ndo_siocwandev)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->ndo_siocwandev(dev, &ifr->ifr_settings);
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
		return dev_eth_ioctl(dev, ifr, cmd);
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
	case SIOCBONDCHANGEACTIVE:
		if (!ops->ndo_siocbond)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->ndo_siocbond(dev, ifr, (int)cmd);
	case SIOCBRADDIF:
	case SIOCBRDELIF:
		if (!netif_device_present(dev))
			return -ENODEV;
		if (!(dev->priv_flags & PRIV_BRIDGE_MASTER))
			return -EOPNOTSUPP;
		// The bridge takes RTNL itself; the reference keeps the device while it is dropped.
		netdev_ref_hold(dev);
		rtnl_unlock();
		err = bridge_ioctl_call(net, (struct net_bridge *)netdev_priv(dev), cmd, ifr, nullptr);
		netdev_ref_put(dev);
		rtnl_lock();
		return err;
	case SIOCSHWTSTAMP:
		return dev_set_hwtstamp(dev, ifr);
	case SIOCGHWTSTAMP:
		return dev_get_hwtstamp(dev, ifr);
	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST) {
			if (!ops->ndo_siocdevprivate)
				return -EOPNOTSUPP;
			if (!netif_device_present(dev))
				return -ENODEV;
			return ops->ndo_siocdevprivate(dev, ifr, data, (int)cmd);
		}
		return -EINVAL;
	}
}

void dev_load(struct net_namespace *net, const char *name)
{
	struct net_device *dev;
	int no_module;

	rcu_read_lock();
	dev = dev_get_by_name_rcu(net, name);
	rcu_read_unlock();
	if (dev)
		return;
	no_module = 1;
	if (capable(CAP_NET_ADMIN))
		no_module = request_module("netdev-%s", name);
	if (no_module && capable(CAP_SYS_MODULE))
		request_module("%s", name);
}

static bool net_admin(struct net_namespace *net) { return ns_capable(net->owner_user_ns, CAP_NET_ADMIN); }

static int dev_ioctl_forward(struct net_namespace *net, struct ifreq *ifr, void __user *data, unsigned int cmd)
{
	int ret;

	dev_load(net, ifr->ifr_name);
	rtnl_lock();
	ret = dev_ifsioc(net, ifr, data, cmd);
	rtnl_unlock();
	return ret;
}

int dev_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq *ifr, void __user *data,
	      bool *need_copyout)
{
	char *colon;
	int ret;

	*need_copyout = true;
	if (cmd == SIOCGIFNAME) {
		ifr->ifr_name[IFNAMSIZ - 1] = '\0';
		return netdev_get_name(net, ifr->ifr_name, ifr->ifr_ifindex);
	}

	ifr->ifr_name[IFNAMSIZ - 1] = '\0';
	// "eth0:1" names eth0; the requests answering for it hand the name back whole.
	colon = strchr(ifr->ifr_name, ':');
	if (colon)
		*colon = '\0';

	switch (cmd) {
	case SIOCGIFHWADDR:
		dev_load(net, ifr->ifr_name);
		ret = dev_get_mac_address(&ifr->ifr_hwaddr, net, ifr->ifr_name);
		break;
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFSLAVE:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFMAP:
		dev_load(net, ifr->ifr_name);
		ret = dev_ifsioc_locked(net, ifr, cmd);
		break;
	case SIOCETHTOOL:
		dev_load(net, ifr->ifr_name);
		ret = dev_ethtool(net, ifr, data);
		break;
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSIFNAME:
		dev_load(net, ifr->ifr_name);
		if (!net_admin(net))
			return -EPERM;
		rtnl_lock();
		ret = dev_ifsioc(net, ifr, data, cmd);
		rtnl_unlock();
		break;
	case SIOCSIFMAP:
	case SIOCSIFTXQLEN:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		fallthrough;
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSMIIREG:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
	case SIOCSHWTSTAMP:
		if (!net_admin(net))
			return -EPERM;
		fallthrough;
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		*need_copyout = false;
		return dev_ioctl_forward(net, ifr, data, cmd);
	case SIOCSIFLINK:
	case SIOCGIFMEM:
	case SIOCSIFMEM:
		return -ENOTTY;
	case SIOCWANDEV:
	case SIOCGHWTSTAMP:
		return dev_ioctl_forward(net, ifr, data, cmd);
	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST)
			return dev_ioctl_forward(net, ifr, data, cmd);
		return -ENOTTY;
	}
	if (colon)
		*colon = ':';
	return ret;
}
