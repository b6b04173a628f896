// The ethtool ioctl: one socket request whose user record starts with a
// command word. The dispatcher finds the named device under RTNL, applies
// the privilege rule, brackets the command with the driver's begin and
// complete, announces a change of the device's features that the command
// caused, and lets devlink finish driver information and flash requests
// once RTNL is released. Beside it the simple commands and the link
// settings in both their forms, and the offload commands: one feature,
// the legacy flags word, the whole feature words and the private flags.
// Each other group of commands takes its row of the command table.
#include "common.h"

#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/capability.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/string.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>
#include <zelvo/utsname.h>
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <uapi/if.h>
#include <uapi/ethtool_netlink.h>

/*
 * What one call keeps beside its user record, from the start to the end
 * of the request: the devlink instance that finishes it (referenced, or
 * null), and the flash request or the driver information.
 */
struct ethtool_devlink_compat {
	struct devlink *devlink;
	union {
		struct ethtool_flash efl;
		struct ethtool_drvinfo info;
	};
};

/* A command of the table: under RTNL, between begin and complete. */
typedef int (*ethtool_cmd_fn)(struct net_device *dev, void __user *useraddr, u32 ethcmd,
			      struct ethtool_devlink_compat *state);

/*
 * The commands anybody may run; every other one needs the network
 * administrator of the device's namespace. 0x21, a retired get, is no
 * command but stays free to ask.
 */
static constexpr u8 ethtool_unprivileged_cmds[] = {
	ETHTOOL_GET_LEGACY_SETTINGS, ETHTOOL_GET_DRVINFO, ETHTOOL_GET_MSGLEVEL, ETHTOOL_GET_LINK,
	ETHTOOL_GET_COALESCE, ETHTOOL_GET_RINGS, ETHTOOL_GET_PAUSE, ETHTOOL_GET_RX_CSUM,
	ETHTOOL_GET_TX_CSUM, ETHTOOL_GET_SG, ETHTOOL_GET_STRINGS, ETHTOOL_GET_STATS,
	ETHTOOL_GET_TSO, ETHTOOL_GET_PERM_ADDR, 0x21, ETHTOOL_GET_GSO,
	ETHTOOL_GET_FLAGS, ETHTOOL_GET_PRIV_FLAGS, ETHTOOL_GET_RX_HASH, ETHTOOL_GET_GRO,
	ETHTOOL_GET_RX_RINGS, ETHTOOL_GET_RX_RULE_COUNT, ETHTOOL_GET_RX_RULE, ETHTOOL_GET_RX_RULES,
	ETHTOOL_GET_SSET_INFO, ETHTOOL_GET_RSS_TABLE, ETHTOOL_GET_FEATURES, ETHTOOL_GET_CHANNELS,
	ETHTOOL_GET_TS_INFO, ETHTOOL_GET_EEE, ETHTOOL_GET_RSS, ETHTOOL_GET_TUNABLE,
	ETHTOOL_GET_PHY_STATS, ETHTOOL_GET_LINK_SETTINGS, ETHTOOL_GET_PHY_TUNABLE, ETHTOOL_GET_FEC,
};
static_assert(sizeof(ethtool_unprivileged_cmds) == 36);

static constexpr bool ethtool_cmd_unprivileged(u32 cmd)
{
	for (u8 c : ethtool_unprivileged_cmds)
		if (c == cmd)
			return true;
	return false;
}

/* The first word of a command's record, read again where the command needs it. */
static int ethtool_put_value(void __user *useraddr, u32 cmd, u32 value)
{
	struct ethtool_value edata = { cmd, value };

	return copy_to_user(useraddr, &edata, sizeof(edata)) ? -EFAULT : 0;
}

/* ---- Link settings ---- */

/* Bits 102 to 127 of the user form's last word: zero going out, ignored coming in. */
static constexpr u32 ethtool_link_mode_last_word_mask = (1u << (ETH_LINK_MODE_COUNT % 32)) - 1;
static_assert(ETH_LINK_MODE_COUNT > 32 * (ETHTOOL_LINK_MODE_WORDS - 1) &&
	      ETH_LINK_MODE_COUNT < 32 * ETHTOOL_LINK_MODE_WORDS);

static void ethtool_link_mode_to_user(u32 *dst, const unsigned long *src)
{
	for (unsigned int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
		dst[i] = (u32)src[i];
	dst[ETHTOOL_LINK_MODE_WORDS - 1] &= ethtool_link_mode_last_word_mask;
}

static void ethtool_link_mode_from_user(unsigned long *dst, const u32 *src)
{
	for (unsigned int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
		dst[i] = src[i];
	dst[ETHTOOL_LINK_MODE_WORDS - 1] &= ethtool_link_mode_last_word_mask;
}

static int store_link_ksettings_for_user(void __user *to, const struct ethtool_link_ksettings *from)
{
	struct ethtool_link_usettings link_usettings;

	memcpy(&link_usettings.base, &from->base, sizeof(link_usettings.base));
	ethtool_link_mode_to_user(link_usettings.link_modes.supported, from->link_modes.supported);
	ethtool_link_mode_to_user(link_usettings.link_modes.advertising, from->link_modes.advertising);
	ethtool_link_mode_to_user(link_usettings.link_modes.lp_advertising, from->link_modes.lp_advertising);
	return copy_to_user(to, &link_usettings, sizeof(link_usettings)) ? -EFAULT : 0;
}

static int load_link_ksettings_from_user(struct ethtool_link_ksettings *to, const void __user *from)
{
	struct ethtool_link_usettings link_usettings;

	if (copy_from_user(&link_usettings, from, sizeof(link_usettings)))
		return -EFAULT;
	memcpy(&to->base, &link_usettings.base, sizeof(to->base));
	ethtool_link_mode_from_user(to->link_modes.supported, link_usettings.link_modes.supported);
	ethtool_link_mode_from_user(to->link_modes.advertising, link_usettings.link_modes.advertising);
	ethtool_link_mode_from_user(to->link_modes.lp_advertising, link_usettings.link_modes.lp_advertising);
	return 0;
}

/* A change of link settings is told as link information and as link modes. */
static void ethtool_notify_link_settings(struct net_device *dev)
{
	ethtool_notify(dev, ETHNL_KMSG_LINKINFO_NTF, nullptr);
	ethtool_notify(dev, ETHNL_KMSG_LINKMODES_NTF, nullptr);
}

/* Master/slave and rate matching are left out: only netlink reports them. */
static int ethtool_get_link_ksettings(struct net_device *dev, void __user *useraddr, u32,
				      struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_link_ksettings link_ksettings;
	int err;

	ASSERT_RTNL();
	if (!ops->get_link_ksettings)
		return -EOPNOTSUPP;
	if (copy_from_user(&link_ksettings.base, useraddr, sizeof(link_ksettings.base)))
		return -EFAULT;
	// The handshake: a caller that does not know the map length learns it, negated, and asks again.
	if (link_ksettings.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS) {
		memset(&link_ksettings, 0, sizeof(link_ksettings));
		link_ksettings.base.cmd = ETHTOOL_GET_LINK_SETTINGS;
		link_ksettings.base.link_mode_masks_nwords = -ETHTOOL_LINK_MODE_WORDS;
		return copy_to_user(useraddr, &link_ksettings.base, sizeof(link_ksettings.base)) ? -EFAULT : 0;
	}
	memset(&link_ksettings, 0, sizeof(link_ksettings));
	err = ops->get_link_ksettings(dev, &link_ksettings);
	if (err < 0)
		return err;
	link_ksettings.base.cmd = ETHTOOL_GET_LINK_SETTINGS;
	link_ksettings.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
	link_ksettings.base.master_slave_cfg = MASTER_SLAVE_CFG_UNSUPPORTED;
	link_ksettings.base.master_slave_state = MASTER_SLAVE_STATE_UNSUPPORTED;
	link_ksettings.base.rate_matching = 0;
	return store_link_ksettings_for_user(useraddr, &link_ksettings);
}

static int ethtool_set_link_ksettings(struct net_device *dev, void __user *useraddr, u32,
				      struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_link_ksettings link_ksettings = {};
	int err;

	ASSERT_RTNL();
	if (!ops->set_link_ksettings)
		return -EOPNOTSUPP;
	if (copy_from_user(&link_ksettings.base, useraddr, sizeof(link_ksettings.base)))
		return -EFAULT;
	if (link_ksettings.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
		return -EINVAL;
	if (load_link_ksettings_from_user(&link_ksettings, useraddr))
		return -EFAULT;
	// The record may have changed between the two reads.
	if (link_ksettings.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
		return -EINVAL;
	// Master/slave can be set over netlink only.
	if (link_ksettings.base.master_slave_cfg || link_ksettings.base.master_slave_state)
		return -EINVAL;
	err = ops->set_link_ksettings(dev, &link_ksettings);
	if (err >= 0)
		ethtool_notify_link_settings(dev);
	return err;
}

static void convert_link_ksettings_to_legacy_settings(struct ethtool_legacy_settings *legacy_settings,
						      const struct ethtool_link_ksettings *link_ksettings)
{
	memset(legacy_settings, 0, sizeof(*legacy_settings));
	// Modes from 32 on have no room in the old record and are left out.
	(void)ethtool_convert_link_mode_to_legacy_u32(&legacy_settings->supported, link_ksettings->link_modes.supported);
	(void)ethtool_convert_link_mode_to_legacy_u32(&legacy_settings->advertising,
						      link_ksettings->link_modes.advertising);
	(void)ethtool_convert_link_mode_to_legacy_u32(&legacy_settings->lp_advertising,
						      link_ksettings->link_modes.lp_advertising);
	legacy_settings->speed = (u16)link_ksettings->base.speed;
	legacy_settings->speed_hi = (u16)(link_ksettings->base.speed >> 16);
	legacy_settings->duplex = link_ksettings->base.duplex;
	legacy_settings->port = link_ksettings->base.port;
	legacy_settings->phy_address = link_ksettings->base.phy_address;
	legacy_settings->transceiver = link_ksettings->base.transceiver;
	legacy_settings->autoneg = link_ksettings->base.autoneg;
	legacy_settings->mdio_support = link_ksettings->base.mdio_support;
	legacy_settings->eth_tp_mdix = link_ksettings->base.eth_tp_mdix;
	legacy_settings->eth_tp_mdix_ctrl = link_ksettings->base.eth_tp_mdix_ctrl;
}

static int ethtool_get_settings(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_link_ksettings link_ksettings;
	struct ethtool_legacy_settings cmd;
	int err;

	ASSERT_RTNL();
	if (!ops->get_link_ksettings)
		return -EOPNOTSUPP;
	memset(&link_ksettings, 0, sizeof(link_ksettings));
	err = ops->get_link_ksettings(dev, &link_ksettings);
	if (err < 0)
		return err;
	convert_link_ksettings_to_legacy_settings(&cmd, &link_ksettings);
	cmd.cmd = ETHTOOL_GET_LEGACY_SETTINGS;
	return copy_to_user(useraddr, &cmd, sizeof(cmd)) ? -EFAULT : 0;
}

static int ethtool_set_settings(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_link_ksettings link_ksettings;
	struct ethtool_legacy_settings cmd;
	int ret;

	ASSERT_RTNL();
	if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	if (!ops->set_link_ksettings)
		return -EOPNOTSUPP;
	if (!convert_legacy_settings_to_link_ksettings(&link_ksettings, &cmd))
		return -EINVAL;
	link_ksettings.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
	ret = ops->set_link_ksettings(dev, &link_ksettings);
	if (ret >= 0)
		ethtool_notify_link_settings(dev);
	return ret;
}

/* ---- The simple commands ---- */

/* The instance of the device's devlink port, referenced, or null. */
static struct devlink *netdev_to_devlink_get(struct net_device *dev)
{
	if (!dev->devlink_port || !dev->devlink_port->devlink)
		return nullptr;
	return devlink_get_unless_zero(dev->devlink_port->devlink);
}

/* Filled into the call's record; the dispatcher hands it out once devlink has added its firmware versions. */
static int ethtool_get_drvinfo(struct net_device *dev, void __user *, u32, struct ethtool_devlink_compat *rsp)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_drvinfo *info = &rsp->info;
	struct device *parent = dev->dev.parent;

	info->cmd = ETHTOOL_GET_DRVINFO;
	strscpy(info->version, UTS_RELEASE, sizeof(info->version));
	if (ops->get_drvinfo) {
		ops->get_drvinfo(dev, info);
		if (!info->bus_info[0] && parent)
			strscpy(info->bus_info, dev_name(parent), sizeof(info->bus_info));
		if (!info->driver[0] && parent && parent->driver)
			strscpy(info->driver, parent->driver->name, sizeof(info->driver));
	} else if (parent && parent->driver) {
		strscpy(info->bus_info, dev_name(parent), sizeof(info->bus_info));
		strscpy(info->driver, parent->driver->name, sizeof(info->driver));
	} else if (dev->rtnl_link_ops) {
		strscpy(info->driver, dev->rtnl_link_ops->kind, sizeof(info->driver));
	} else {
		return -EOPNOTSUPP;
	}

	if (ops->get_sset_count) {
		int rc = ops->get_sset_count(dev, ETH_SS_TEST);

		if (rc >= 0)
			info->testinfo_len = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info->n_stats = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info->n_priv_flags = (u32)rc;
	}
	if (ops->get_regs_len) {
		int ret = ops->get_regs_len(dev);

		if (ret > 0)
			info->regdump_len = (u32)ret;
	}
	if (ops->get_eeprom_len)
		info->eedump_len = (u32)ops->get_eeprom_len(dev);
	if (!info->fw_version[0])
		rsp->devlink = netdev_to_devlink_get(dev);
	return 0;
}

static int ethtool_nway_reset(struct net_device *dev, void __user *, u32, struct ethtool_devlink_compat *)
{
	if (!dev->ethtool_handlers->nway_reset)
		return -EOPNOTSUPP;
	return dev->ethtool_handlers->nway_reset(dev);
}

static int ethtool_get_link(struct net_device *dev, void __user *useraddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	int link = __ethtool_get_link(dev);

	if (link < 0)
		return link;
	return ethtool_put_value(useraddr, ethcmd, (u32)link);
}

static int ethtool_self_test(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_test test;
	u64 *data;
	int count;
	int ret;

	if (!ops->self_test || !ops->get_sset_count)
		return -EOPNOTSUPP;
	count = ops->get_sset_count(dev, ETH_SS_TEST);
	if (count < 0)
		return count;
	if (copy_from_user(&test, useraddr, sizeof(test)))
		return -EFAULT;
	test.len = (u32)count;
	data = (u64 *)kcalloc((size_t)count ? (size_t)count : 1, sizeof(u64), GFP_USER);
	if (!data)
		return -ENOMEM;
	ops->self_test(dev, &test, data);
	ret = -EFAULT;
	if (!copy_to_user(useraddr, &test, sizeof(test)) &&
	    !copy_to_user(useraddr + sizeof(test), data, (size_t)count * sizeof(u64)))
		ret = 0;
	kfree(data);
	return ret;
}

/* One identify at a time in the whole system. */
static bool ethtool_phys_id_busy;

/* Blinks the port for a number of seconds (0: until a signal), with RTNL released while it waits. */
static int ethtool_phys_id(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_value id;
	int rc;

	if (!ops->set_phys_id)
		return -EOPNOTSUPP;
	if (ethtool_phys_id_busy)
		return -EBUSY;
	if (copy_from_user(&id, useraddr, sizeof(id)))
		return -EFAULT;
	rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
	if (rc < 0)
		return rc;

	// Other ethtool calls run meanwhile; the reference keeps the device.
	ethtool_phys_id_busy = true;
	netdev_ref_hold(dev);
	rtnl_unlock();

	if (rc == 0) {
		// The driver blinks by itself.
		u64 ticks = (u64)id.data * HZ;

		schedule_timeout_interruptible(id.data && ticks < (u64)MAX_SCHEDULE_TIMEOUT ? (long)ticks
											  : MAX_SCHEDULE_TIMEOUT);
	} else {
		// rc on/off cycles a second, timed here. More than HZ / 2 of them still sleep a tick per step,
		// so that the loop always gives the processor up and a signal can reach it.
		long interval = HZ / (2L * rc);
		if (interval < 1)
			interval = 1;
		u64 steps = (u64)id.data * 2 * (u64)rc;

		rc = 0;
		for (u64 i = 0; !id.data || i < steps; i++) {
			rtnl_lock();
			rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
			rtnl_unlock();
			if (rc)
				break;
			schedule_timeout_interruptible(interval);
			if (signal_pending(current))
				break;
		}
	}

	rtnl_lock();
	netdev_ref_put(dev);
	ethtool_phys_id_busy = false;
	(void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
	return rc;
}

static int ethtool_get_perm_addr(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_perm_addr epaddr;

	if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
		return -EFAULT;
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)) ||
	    copy_to_user(useraddr + sizeof(epaddr), dev->perm_addr, epaddr.size))
		return -EFAULT;
	return 0;
}

/* With the driver's own flash operation, now; else through the devlink port's instance once RTNL is released. */
static int ethtool_flash_device(struct net_device *dev, void __user *, u32, struct ethtool_devlink_compat *req)
{
	if (!dev->ethtool_handlers->flash_device) {
		req->devlink = netdev_to_devlink_get(dev);
		return 0;
	}
	return dev->ethtool_handlers->flash_device(dev, &req->efl);
}

/* The driver clears the flags of the components it reset; the caller learns what is left. */
static int ethtool_reset(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_value reset;
	int ret;

	if (!dev->ethtool_handlers->reset)
		return -EOPNOTSUPP;
	if (copy_from_user(&reset, useraddr, sizeof(reset)))
		return -EFAULT;
	ret = dev->ethtool_handlers->reset(dev, &reset.data);
	if (ret)
		return ret;
	return copy_to_user(useraddr, &reset, sizeof(reset)) ? -EFAULT : 0;
}

static int ethtool_get_ts_info(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_ts_info info;
	int err = __ethtool_get_ts_info(dev, &info);

	if (err)
		return err;
	return copy_to_user(useraddr, &info, sizeof(info)) ? -EFAULT : 0;
}

/* ---- Offload features and flags ---- */

#define FEAT(bit) NETDEV_FEAT(bit)

/* The features a one-feature command covers: a get reports whether any is active, a set switches all it may. */
static netdev_features_t ethtool_one_feature_mask(u32 ethcmd)
{
	switch (ethcmd) {
	case ETHTOOL_GET_RX_CSUM:
	case ETHTOOL_SET_RX_CSUM:
		return FEAT(RX_CSUM);
	case ETHTOOL_GET_TX_CSUM:
	case ETHTOOL_SET_TX_CSUM:
		return FEAT(TX_CSUM_IPV4) | FEAT(TX_CSUM_GENERIC) | FEAT(TX_CSUM_IPV6) | FEAT(TX_CSUM_FCOE_CRC) |
		       FEAT(TX_CSUM_SCTP);
	case ETHTOOL_GET_SG:
	case ETHTOOL_SET_SG:
		return FEAT(TX_SG) | FEAT(TX_SG_FRAGLIST);
	case ETHTOOL_GET_TSO:
	case ETHTOOL_SET_TSO:
		return FEAT(TX_TSO) | FEAT(TX_TSO_ECN) | FEAT(TX_TSO_MANGLEID) | FEAT(TX_TSO6);
	case ETHTOOL_GET_GSO:
	case ETHTOOL_SET_GSO:
		return FEAT(TX_GSO);
	case ETHTOOL_GET_GRO:
	case ETHTOOL_SET_GRO:
		return FEAT(RX_GRO);
	default:
		return 0;
	}
}

static int ethtool_get_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd,
				   struct ethtool_devlink_compat *)
{
	return ethtool_put_value(useraddr, ethcmd, (dev->features & ethtool_one_feature_mask(ethcmd)) ? 1 : 0);
}

/* The dispatcher announces a change of the active features the recomputation made. */
static int ethtool_set_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd,
				   struct ethtool_devlink_compat *)
{
	struct ethtool_value edata;
	netdev_features_t mask;

	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	mask = ethtool_one_feature_mask(ethcmd) & dev->changeable_features;
	if (!mask)
		return -EOPNOTSUPP;
	if (edata.data)
		dev->requested_features |= mask;
	else
		dev->requested_features &= ~mask;
	__netdev_update_features(dev);
	return 0;
}

/* The legacy flags word's bits and the features they stand for. */
static constexpr struct {
	u32 flag;
	netdev_features_t feature;
} ethtool_legacy_flags[] = {
	{ ETHTOOL_LFLAG_TXVLAN, FEAT(TX_VLAN_HW_INSERT) }, { ETHTOOL_LFLAG_RXVLAN, FEAT(RX_VLAN_HW_PARSE) },
	{ ETHTOOL_LFLAG_LRO, FEAT(RX_LRO) },		     { ETHTOOL_LFLAG_NTUPLE, FEAT(RX_NTUPLE_FILTER) },
	{ ETHTOOL_LFLAG_RXHASH, FEAT(RX_HASHING) },
};

static constexpr u32 ethtool_legacy_flags_valid()
{
	u32 valid = 0;
	for (const auto &f : ethtool_legacy_flags)
		valid |= f.flag;
	return valid;
}
static_assert(~ethtool_legacy_flags_valid() == 0xe7ff7e7fu);

static int ethtool_get_flags(struct net_device *dev, void __user *useraddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	u32 flags = 0;

	for (const auto &f : ethtool_legacy_flags)
		if (dev->features & f.feature)
			flags |= f.flag;
	return ethtool_put_value(useraddr, ethcmd, flags);
}

int __ethtool_set_flags(struct net_device *dev, u32 data)
{
	netdev_features_t features = 0, covered = 0, changed;

	if (data & ~ethtool_legacy_flags_valid())
		return -EINVAL;
	for (const auto &f : ethtool_legacy_flags) {
		covered |= f.feature;
		if (data & f.flag)
			features |= f.feature;
	}
	changed = (features ^ dev->features) & covered;
	if (changed & ~dev->changeable_features)
		return (changed & dev->changeable_features) ? -EINVAL : -EOPNOTSUPP;
	dev->requested_features = (dev->requested_features & ~changed) | (features & changed);
	__netdev_update_features(dev);
	return 0;
}

static int ethtool_set_flags(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_value edata;

	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	return __ethtool_set_flags(dev, edata.data);
}

static u32 ethtool_features_word(netdev_features_t features, unsigned int i) { return (u32)(features >> (32 * i)); }

static int ethtool_get_features(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_get_features_block features[ETHTOOL_DEV_FEATURE_WORDS];
	struct ethtool_gfeatures cmd = { ETHTOOL_GET_FEATURES, ETHTOOL_DEV_FEATURE_WORDS };
	u32 copy_size;

	for (unsigned int i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
		features[i].available = ethtool_features_word(dev->changeable_features, i);
		features[i].requested = ethtool_features_word(dev->requested_features, i);
		features[i].active = ethtool_features_word(dev->features, i);
		features[i].never_changed = ethtool_features_word(NETDEV_FEAT_NEVER_CHANGE, i);
	}
	// A caller with room for fewer blocks gets those and learns how many there are.
	if (copy_from_user(&copy_size, useraddr + offsetof(struct ethtool_gfeatures, size), sizeof(copy_size)))
		return -EFAULT;
	if (copy_size > ETHTOOL_DEV_FEATURE_WORDS)
		copy_size = ETHTOOL_DEV_FEATURE_WORDS;
	if (copy_to_user(useraddr, &cmd, sizeof(cmd)) ||
	    copy_to_user(useraddr + sizeof(cmd), features, copy_size * sizeof(features[0])))
		return -EFAULT;
	return 0;
}

static netdev_features_t ethtool_features_from_words(const struct ethtool_set_features_block *blocks, bool valid)
{
	netdev_features_t features = 0;

	for (unsigned int i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++)
		features |= (netdev_features_t)(valid ? blocks[i].valid : blocks[i].requested) << (32 * i);
	return features;
}

static int ethtool_set_features(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_set_features_block features[ETHTOOL_DEV_FEATURE_WORDS];
	struct ethtool_sfeatures cmd;
	netdev_features_t wanted, valid;
	int ret = 0;

	if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	if (cmd.size != ETHTOOL_DEV_FEATURE_WORDS)
		return -EINVAL;
	if (copy_from_user(features, useraddr + sizeof(cmd), sizeof(features)))
		return -EFAULT;
	valid = ethtool_features_from_words(features, true);
	wanted = ethtool_features_from_words(features, false);
	if (valid & NETDEV_FEAT_NEVER_CHANGE)
		return -EINVAL;
	if (valid & ~dev->changeable_features) {
		valid &= dev->changeable_features;
		ret |= ETHTOOL_F_UNSUPPORTED;
	}
	dev->requested_features = (dev->requested_features & ~valid) | (wanted & valid);
	__netdev_update_features(dev);
	if ((dev->requested_features ^ dev->features) & valid)
		ret |= ETHTOOL_F_WISH;
	return ret;
}

static int ethtool_get_priv_flags(struct net_device *dev, void __user *useraddr, u32 ethcmd,
				  struct ethtool_devlink_compat *)
{
	if (!dev->ethtool_handlers->get_priv_flags)
		return -EOPNOTSUPP;
	return ethtool_put_value(useraddr, ethcmd, dev->ethtool_handlers->get_priv_flags(dev));
}

static int ethtool_set_priv_flags(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_value edata;
	int ret;

	if (!dev->ethtool_handlers->set_priv_flags)
		return -EOPNOTSUPP;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	ret = dev->ethtool_handlers->set_priv_flags(dev, edata.data);
	if (!ret)
		ethtool_notify(dev, ETHNL_KMSG_PRIVFLAGS_NTF, nullptr);
	return ret;
}

/*
 * Every command by number. An empty row is no command, or a command whose
 * group is not here yet: -EOPNOTSUPP, after begin and complete.
 */
static const ethtool_cmd_fn ethtool_cmds[ETHTOOL_CMD_COUNT] = {
	/* 0x00 */ nullptr,
	/* 0x01 */ ethtool_get_settings,
	/* 0x02 */ ethtool_set_settings,
	/* 0x03 */ ethtool_get_drvinfo,
	/* 0x04 register dump */ nullptr,
	/* 0x05 wake-on-LAN */ nullptr,
	/* 0x06 */ nullptr,
	/* 0x07 message level */ nullptr,
	/* 0x08 */ nullptr,
	/* 0x09 */ ethtool_nway_reset,
	/* 0x0a */ ethtool_get_link,
	/* 0x0b EEPROM */ nullptr,
	/* 0x0c */ nullptr,
	/* 0x0d */ nullptr,
	/* 0x0e coalescing */ nullptr,
	/* 0x0f */ nullptr,
	/* 0x10 rings */ nullptr,
	/* 0x11 */ nullptr,
	/* 0x12 pause */ nullptr,
	/* 0x13 */ nullptr,
	/* 0x14 */ ethtool_get_one_feature,
	/* 0x15 */ ethtool_set_one_feature,
	/* 0x16 */ ethtool_get_one_feature,
	/* 0x17 */ ethtool_set_one_feature,
	/* 0x18 */ ethtool_get_one_feature,
	/* 0x19 */ ethtool_set_one_feature,
	/* 0x1a */ ethtool_self_test,
	/* 0x1b strings */ nullptr,
	/* 0x1c */ ethtool_phys_id,
	/* 0x1d statistics */ nullptr,
	/* 0x1e */ ethtool_get_one_feature,
	/* 0x1f */ ethtool_set_one_feature,
	/* 0x20 */ ethtool_get_perm_addr,
	/* 0x21 */ nullptr,
	/* 0x22 */ nullptr,
	/* 0x23 */ ethtool_get_one_feature,
	/* 0x24 */ ethtool_set_one_feature,
	/* 0x25 */ ethtool_get_flags,
	/* 0x26 */ ethtool_set_flags,
	/* 0x27 */ ethtool_get_priv_flags,
	/* 0x28 */ ethtool_set_priv_flags,
	/* 0x29 receive classification */ nullptr,
	/* 0x2a */ nullptr,
	/* 0x2b */ ethtool_get_one_feature,
	/* 0x2c */ ethtool_set_one_feature,
	/* 0x2d receive classification */ nullptr,
	/* 0x2e */ nullptr,
	/* 0x2f */ nullptr,
	/* 0x30 */ nullptr,
	/* 0x31 */ nullptr,
	/* 0x32 */ nullptr,
	/* 0x33 */ ethtool_flash_device,
	/* 0x34 */ ethtool_reset,
	/* 0x35 */ nullptr,
	/* 0x36 */ nullptr,
	/* 0x37 string-set counts */ nullptr,
	/* 0x38 RSS indirection table */ nullptr,
	/* 0x39 */ nullptr,
	/* 0x3a */ ethtool_get_features,
	/* 0x3b */ ethtool_set_features,
	/* 0x3c channels */ nullptr,
	/* 0x3d */ nullptr,
	/* 0x3e firmware dump */ nullptr,
	/* 0x3f */ nullptr,
	/* 0x40 */ nullptr,
	/* 0x41 */ ethtool_get_ts_info,
	/* 0x42 module information */ nullptr,
	/* 0x43 module EEPROM */ nullptr,
	/* 0x44 EEE */ nullptr,
	/* 0x45 */ nullptr,
	/* 0x46 RSS configuration */ nullptr,
	/* 0x47 */ nullptr,
	/* 0x48 tunables */ nullptr,
	/* 0x49 */ nullptr,
	/* 0x4a PHY statistics */ nullptr,
	/* 0x4b per-queue coalescing */ nullptr,
	/* 0x4c */ ethtool_get_link_ksettings,
	/* 0x4d */ ethtool_set_link_ksettings,
	/* 0x4e PHY tunables */ nullptr,
	/* 0x4f */ nullptr,
	/* 0x50 FEC */ nullptr,
	/* 0x51 */ nullptr,
};

/* Steps 3 to 9 of a call, under RTNL. */
static int __dev_ethtool(struct net_namespace *net, struct ifreq *ifr, void __user *useraddr, u32 ethcmd,
			 struct ethtool_devlink_compat *state)
{
	netdev_features_t old_features, old_hw_features, old_wanted_features;
	const struct ethtool_ops *ops;
	struct net_device *dev;
	u32 sub_cmd = ethcmd;
	int rc;

	dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	if (ethcmd == ETHTOOL_PER_QUEUE &&
	    copy_from_user(&sub_cmd, (char __user *)useraddr + sizeof(ethcmd), sizeof(sub_cmd)))
		return -EFAULT;
	if (!ethtool_cmd_unprivileged(sub_cmd) && !ns_capable(dev_net(dev)->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (!netif_device_present(dev))
		return -ENODEV;

	ops = dev->ethtool_handlers;
	if (ops->begin) {
		rc = ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	old_features = dev->features;
	old_hw_features = dev->changeable_features;
	old_wanted_features = dev->requested_features;

	ethtool_cmd_fn fn = ethcmd < ETHTOOL_CMD_COUNT ? ethtool_cmds[ethcmd] : nullptr;
	rc = fn ? fn(dev, useraddr, ethcmd, state) : -EOPNOTSUPP;

	if (dev->ethtool_handlers->complete)
		dev->ethtool_handlers->complete(dev);
	if (old_features != dev->features || old_hw_features != dev->changeable_features ||
	    old_wanted_features != dev->requested_features)
		netdev_features_change(dev);
	return rc;
}

int dev_ethtool(struct net_namespace *net, struct ifreq *ifr, void __user *useraddr)
{
	struct ethtool_devlink_compat *state;
	u32 ethcmd;
	int rc;

	if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
		return -EFAULT;
	state = (struct ethtool_devlink_compat *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return -ENOMEM;
	if (ethcmd == ETHTOOL_FLASH) {
		if (copy_from_user(&state->efl, useraddr, sizeof(state->efl))) {
			rc = -EFAULT;
			goto out_free;
		}
		state->efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = '\0';
	}

	rtnl_lock();
	rc = __dev_ethtool(net, ifr, useraddr, ethcmd, state);
	rtnl_unlock();
	if (rc < 0)
		goto out_free;

	// Devlink's part runs without RTNL.
	if (ethcmd == ETHTOOL_GET_DRVINFO) {
		if (state->devlink)
			devlink_compat_running_version(state->devlink, state->info.fw_version,
						       sizeof(state->info.fw_version));
		if (copy_to_user(useraddr, &state->info, sizeof(state->info)))
			rc = -EFAULT;
	} else if (ethcmd == ETHTOOL_FLASH && state->devlink) {
		rc = devlink_compat_flash_update(state->devlink, state->efl.data);
	}

out_free:
	if (state->devlink)
		devlink_put(state->devlink);
	kfree(state);
	return rc;
}
