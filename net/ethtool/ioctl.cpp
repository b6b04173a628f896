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
#include <zelvo/phy.h>
#include <zelvo/mutex.h>
#include <zelvo/mm.h>
#include <zelvo/bug.h>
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
	// Set under RTNL by the driver information and flash commands. dev_ethtool uses it after RTNL
	// is released and drops the reference on its way out, whether the command succeeded or not.
	struct devlink *devlink;
	/* The sub-command of a per-queue request, as the privilege check read it. */
	u32 sub_cmd;
	// The two share storage, so the command word decides which one is live: a flash request is
	// read in before the dispatch, driver information is built up during it. The record comes from
	// kzalloc, so info starts out zeroed.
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
// The entries are single bytes, so the size is the number of commands. Adding or dropping one
// stops the build until this count is changed too, which makes a change of the privilege rule a
// deliberate act.
static_assert(sizeof(ethtool_unprivileged_cmds) == 36);

// The dispatcher passes the sub-command for a per-queue request and the command itself otherwise.
// The comparison is made at the full 32 bits, so 0x101 does not pass for 0x01.
static constexpr bool ethtool_cmd_unprivileged(u32 cmd)
{
	// A command that is not in the list falls through to false, so a new command needs the
	// administrator until it is listed.
	for (u8 c : ethtool_unprivileged_cmds)
		if (c == cmd)
			return true;
	return false;
}

/* The first word of a command's record, read again where the command needs it. */
static int ethtool_put_value(void __user *useraddr, u32 cmd, u32 value)
{
	// The reply has the same two-word shape as the request, with the command word written back in
	// front of the value.
	struct ethtool_value edata = { cmd, value };

	return copy_to_user(useraddr, &edata, sizeof(edata)) ? -EFAULT : 0;
}

/* ---- Link settings ---- */

/* Bits 102 to 127 of the user form's last word: zero going out, ignored coming in. */
static constexpr u32 ethtool_link_mode_last_word_mask = (1u << (ETH_LINK_MODE_COUNT % 32)) - 1;
// The last word must be used in part. At a multiple of 32 modes the shift above would give a mask
// of 0, and beyond the last word there would be no room. With 102 modes in four words, 102 % 32 is
// 6 and the mask is 0x3f.
static_assert(ETH_LINK_MODE_COUNT > 32 * (ETHTOOL_LINK_MODE_WORDS - 1) &&
	      ETH_LINK_MODE_COUNT < 32 * ETHTOOL_LINK_MODE_WORDS);

static void ethtool_link_mode_to_user(u32 *dst, const unsigned long *src)
{
	for (unsigned int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
		dst[i] = (u32)src[i];
	// Six modes live in the last word, so the mask 0x3f keeps those and clears the 26 bits above
	// them.
	dst[ETHTOOL_LINK_MODE_WORDS - 1] &= ethtool_link_mode_last_word_mask;
}

static void ethtool_link_mode_from_user(unsigned long *dst, const u32 *src)
{
	for (unsigned int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
		dst[i] = src[i];
	// Mode bits the kernel does not define are dropped here without an error, so the driver does
	// not see them.
	dst[ETHTOOL_LINK_MODE_WORDS - 1] &= ethtool_link_mode_last_word_mask;
}

// Builds the record in the user's layout, where the maps are 32-bit words, and copies it out in
// one go. The caller must have set the base's command and map length already, since the base is
// taken over as it stands.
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
	// Staged in a local record because the user's maps and the kernel's have different element
	// types.
	struct ethtool_link_usettings link_usettings;

	if (copy_from_user(&link_usettings, from, sizeof(link_usettings)))
		return -EFAULT;
	// The base is replaced by this second read, so what a caller checked on an earlier copy of it
	// has to be checked again.
	memcpy(&to->base, &link_usettings.base, sizeof(to->base));
	ethtool_link_mode_from_user(to->link_modes.supported, link_usettings.link_modes.supported);
	ethtool_link_mode_from_user(to->link_modes.advertising, link_usettings.link_modes.advertising);
	ethtool_link_mode_from_user(to->link_modes.lp_advertising, link_usettings.link_modes.lp_advertising);
	return 0;
}

/* A change of link settings is told as link information and as link modes. */
static void ethtool_notify_link_settings(struct net_device *dev)
{
	// One change sends two messages, since netlink splits into two groups what the ioctl keeps in
	// one record.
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
	// Only the base is read, because its map length says whether the caller's record has room for
	// the maps that follow it.
	if (copy_from_user(&link_ksettings.base, useraddr, sizeof(link_ksettings.base)))
		return -EFAULT;
	// The handshake: a caller that does not know the map length learns it, negated, and asks again.
	if (link_ksettings.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS) {
		// Cleared before the reply, so the caller gets the command and the negated length and zero
		// in the other fields, not its own input back.
		memset(&link_ksettings, 0, sizeof(link_ksettings));
		link_ksettings.base.cmd = ETHTOOL_GET_LINK_SETTINGS;
		// With four words the caller reads -4, and repeats the request with 4 and a record that
		// has room for three maps of four words.
		link_ksettings.base.link_mode_masks_nwords = -ETHTOOL_LINK_MODE_WORDS;
		return copy_to_user(useraddr, &link_ksettings.base, sizeof(link_ksettings.base)) ? -EFAULT : 0;
	}
	// The driver starts from zeroes, so a field it does not fill reads as zero, and nothing the
	// caller sent reaches it.
	memset(&link_ksettings, 0, sizeof(link_ksettings));
	err = ops->get_link_ksettings(dev, &link_ksettings);
	if (err < 0)
		return err;
	// The command and the length are set after the driver ran, so whatever it left in these two
	// fields does not reach the user.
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

	// The caller must hold RTNL, which the dispatcher took. It keeps the settings from changing
	// under the driver call.
	ASSERT_RTNL();
	if (!ops->set_link_ksettings)
		return -EOPNOTSUPP;
	// The head is read first and its length checked before the whole record is touched, because a
	// caller with another map length has a record of another size.
	if (copy_from_user(&link_ksettings.base, useraddr, sizeof(link_ksettings.base)))
		return -EFAULT;
	if (link_ksettings.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
		return -EINVAL;
	// Reads the base a second time together with the maps, so that what goes to the driver comes
	// from a single copy.
	if (load_link_ksettings_from_user(&link_ksettings, useraddr))
		return -EFAULT;
	// The record may have changed between the two reads.
	if (link_ksettings.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
		return -EINVAL;
	// Master/slave can be set over netlink only.
	if (link_ksettings.base.master_slave_cfg || link_ksettings.base.master_slave_state)
		return -EINVAL;
	err = ops->set_link_ksettings(dev, &link_ksettings);
	// A driver result of 0 or more counts as success and is announced; it is also handed back
	// unchanged.
	if (err >= 0)
		ethtool_notify_link_settings(dev);
	return err;
}

static void convert_link_ksettings_to_legacy_settings(struct ethtool_legacy_settings *legacy_settings,
						      const struct ethtool_link_ksettings *link_ksettings)
{
	// Fields of the old record that are not assigned below go out as zero.
	memset(legacy_settings, 0, sizeof(*legacy_settings));
	// Modes from 32 on have no room in the old record and are left out.
	(void)ethtool_convert_link_mode_to_legacy_u32(&legacy_settings->supported, link_ksettings->link_modes.supported);
	(void)ethtool_convert_link_mode_to_legacy_u32(&legacy_settings->advertising,
						      link_ksettings->link_modes.advertising);
	(void)ethtool_convert_link_mode_to_legacy_u32(&legacy_settings->lp_advertising,
						      link_ksettings->link_modes.lp_advertising);
	// The old record splits the speed into two 16-bit halves. A speed of 100000 is 0x186a0, so
	// speed gets 0x86a0 and speed_hi gets 1.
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
	// Old callers are served by the same driver operation as new ones; only the conversion
	// afterwards differs.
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
	// Read before the driver's operation is looked for, so an unreadable record gives -EFAULT even
	// on a device that cannot set its link.
	if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	if (!ops->set_link_ksettings)
		return -EOPNOTSUPP;
	// False from the conversion means that the old record cannot be expressed in the new form, and
	// the whole request is refused before the driver sees it.
	if (!convert_legacy_settings_to_link_ksettings(&link_ksettings, &cmd))
		return -EINVAL;
	// The old record has no map length, so it is filled in here for a driver that looks at it.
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
	// A device without a devlink port, or whose port has no instance, has nobody to finish the
	// request; the caller then goes on with null.
	if (!dev->devlink_port || !dev->devlink_port->devlink)
		return nullptr;
	// The reference is needed because the instance is used after RTNL is released. By its name the
	// call gives null for an instance whose count has already reached zero.
	return devlink_get_unless_zero(dev->devlink_port->devlink);
}

/* Filled into the call's record; the dispatcher hands it out once devlink has added its firmware versions. */
static int ethtool_get_drvinfo(struct net_device *dev, void __user *, u32, struct ethtool_devlink_compat *rsp)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_drvinfo *info = &rsp->info;
	struct device *parent = dev->dev.parent;

	// The tests for empty strings further down rely on the record having been zeroed when it was
	// allocated.
	info->cmd = ETHTOOL_GET_DRVINFO;
	// The kernel release goes in first, so a driver that has a version of its own can overwrite
	// it.
	strscpy(info->version, UTS_RELEASE, sizeof(info->version));
	if (ops->get_drvinfo) {
		// The driver has the first word. Bus and driver names are then taken from the parent
		// device only where it left them empty.
		ops->get_drvinfo(dev, info);
		if (!info->bus_info[0] && parent)
			strscpy(info->bus_info, dev_name(parent), sizeof(info->bus_info));
		if (!info->driver[0] && parent && parent->driver)
			strscpy(info->driver, parent->driver->name, sizeof(info->driver));
	} else if (parent && parent->driver) {
		strscpy(info->bus_info, dev_name(parent), sizeof(info->bus_info));
		strscpy(info->driver, parent->driver->name, sizeof(info->driver));
	} else if (dev->rtnl_link_ops) {
		// A device with no parent driver, such as a purely virtual one, is named after its link
		// kind.
		strscpy(info->driver, dev->rtnl_link_ops->kind, sizeof(info->driver));
	} else {
		return -EOPNOTSUPP;
	}

	// A negative count means that the driver does not have that set. The field then keeps its
	// zero, and the request as a whole still succeeds.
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
	// Devlink is asked for the firmware version only if the driver gave none. The query itself has
	// to wait until RTNL is released, so only the reference is taken here.
	if (!info->fw_version[0])
		rsp->devlink = netdev_to_devlink_get(dev);
	return 0;
}

static int ethtool_nway_reset(struct net_device *dev, void __user *, u32, struct ethtool_devlink_compat *)
{
	if (!dev->ethtool_handlers->nway_reset)
		return -EOPNOTSUPP;
	// Restarts link negotiation through the driver, whose result becomes that of the call.
	return dev->ethtool_handlers->nway_reset(dev);
}

static int ethtool_get_link(struct net_device *dev, void __user *useraddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	int link = __ethtool_get_link(dev);

	// The helper's one return value carries both answers: negative is an error, anything else is
	// the link state for the user.
	if (link < 0)
		return link;
	return ethtool_put_value(useraddr, ethcmd, (u32)link);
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
	// The flag is tested and changed with RTNL held, so it needs no lock of its own. RTNL alone
	// would not keep a second identify out, because it is released during the blinking.
	if (ethtool_phys_id_busy)
		return -EBUSY;
	if (copy_from_user(&id, useraddr, sizeof(id)))
		return -EFAULT;
	// The answer picks the mode: negative is a failure, 0 means that the driver blinks alone, and
	// a positive number is the on/off cycles a second wanted from the loop below.
	rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
	if (rc < 0)
		return rc;

	// Other ethtool calls run meanwhile; the reference keeps the device.
	ethtool_phys_id_busy = true;
	// Without RTNL the device could be unregistered while this call sleeps; the reference keeps
	// its memory until the lock is back.
	netdev_ref_hold(dev);
	rtnl_unlock();

	if (rc == 0) {
		// The driver blinks by itself.
		u64 ticks = (u64)id.data * HZ;

		// The product is formed in 64 bits and compared with the longest timeout, so a large
		// number of seconds becomes a wait without an end instead of a wrapped, short one. Either
		// wait ends early on a signal.
		schedule_timeout_interruptible(id.data && ticks < (u64)MAX_SCHEDULE_TIMEOUT ? (long)ticks
											  : MAX_SCHEDULE_TIMEOUT);
	} else {
		// rc on/off cycles a second, timed here. More than HZ / 2 of them still sleep a tick per step,
		// so that the loop always gives the processor up and a signal can reach it.
		long interval = HZ / (2L * rc);
		// With HZ at 100 and rc at 2 the interval is 25 ticks. With rc at 60 the division gives 0,
		// which is raised to one tick.
		if (interval < 1)
			interval = 1;
		// Two steps make a cycle, one on and one off. For 3 seconds at rc 2 that is 3 * 2 * 2 = 12
		// steps of a quarter second. The 64-bit arithmetic keeps a long request from wrapping to a
		// short one.
		u64 steps = (u64)id.data * 2 * (u64)rc;

		// rc held the blink rate until here. From now on it is the result, and a positive rate
		// must not be returned as one.
		rc = 0;
		// Even steps switch the light on and odd ones off. RTNL is held just for the driver call,
		// so other configuration can go on between the steps. With id.data at 0 the loop ends on a
		// signal or a driver error.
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

	// RTNL is taken again before the flag is cleared, both because it guards the flag and because
	// the dispatcher expects to hold it when the command returns.
	rtnl_lock();
	netdev_ref_put(dev);
	ethtool_phys_id_busy = false;
	(void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
	// A signal is a normal end and gives 0. The result of switching the identification off is not
	// reported.
	return rc;
}

static int ethtool_get_perm_addr(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_perm_addr epaddr;

	if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
		return -EFAULT;
	// The caller says how much room follows the head. For a 6-byte address, room for 4 is refused,
	// while room for 32 gets 6 bytes and a size of 6.
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	// The head goes out first with the true length, then the address directly behind it.
	if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)) ||
	    copy_to_user(useraddr + sizeof(epaddr), dev->perm_addr, epaddr.size))
		return -EFAULT;
	return 0;
}

/* With the driver's own flash operation, now; else through the devlink port's instance once RTNL is released. */
static int ethtool_flash_device(struct net_device *dev, void __user *, u32, struct ethtool_devlink_compat *req)
{
	if (!dev->ethtool_handlers->flash_device) {
		// The 0 returned here means that the request is handed on: dev_ethtool does the flashing
		// through this instance once RTNL is released.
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
	// The driver works on the flags in place, so the copy back shows the caller which components
	// were not reset.
	ret = dev->ethtool_handlers->reset(dev, &reset.data);
	if (ret)
		return ret;
	return copy_to_user(useraddr, &reset, sizeof(reset)) ? -EFAULT : 0;
}

static int ethtool_get_ts_info(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_ts_info info;
	// The helper fills the record, so nothing is read from the user, and on an error nothing is
	// written.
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
	// Get and set share a row, so the two cannot drift apart. An unlisted command gives 0, which a
	// get reports as off and a set refuses with -EOPNOTSUPP.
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
	// Reads the active features, not the requested ones, so a feature that was asked for but could
	// not be turned on reads as 0.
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
	// Only features the device lets the user change remain. If two of the TSO features are
	// changeable, the command switches those two and leaves the others; if none is, it fails.
	mask = ethtool_one_feature_mask(ethcmd) & dev->changeable_features;
	if (!mask)
		return -EOPNOTSUPP;
	// The wish is recorded first and the recomputation then derives the active set from it.
	// Assigning the active features directly would bypass that step.
	if (edata.data)
		dev->requested_features |= mask;
	else
		dev->requested_features &= ~mask;
	__netdev_update_features(dev);
	return 0;
}

/* The legacy flags word's bits and the features they stand for. */
static constexpr struct {
	// The values are user interface. They are not the feature bit numbers, so the two columns have
	// to be translated in both directions.
	u32 flag;
	netdev_features_t feature;
} ethtool_legacy_flags[] = {
	{ ETHTOOL_LFLAG_TXVLAN, FEAT(TX_VLAN_HW_INSERT) }, { ETHTOOL_LFLAG_RXVLAN, FEAT(RX_VLAN_HW_PARSE) },
	{ ETHTOOL_LFLAG_LRO, FEAT(RX_LRO) },		     { ETHTOOL_LFLAG_NTUPLE, FEAT(RX_NTUPLE_FILTER) },
	{ ETHTOOL_LFLAG_RXHASH, FEAT(RX_HASHING) },
};

// Worked out from the table, so a new row widens the accepted set by itself; the assertion below
// then has to be updated with it.
static constexpr u32 ethtool_legacy_flags_valid()
{
	u32 valid = 0;
	for (const auto &f : ethtool_legacy_flags)
		valid |= f.flag;
	return valid;
}
// Pins the accepted set from its complement: the five flags together are 0x18008180, and the other
// 27 bits are refused by a set.
static_assert(~ethtool_legacy_flags_valid() == 0xe7ff7e7fu);

static int ethtool_get_flags(struct net_device *dev, void __user *useraddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	u32 flags = 0;

	// As with the one-feature commands, the word shows what is active at the moment.
	for (const auto &f : ethtool_legacy_flags)
		if (dev->features & f.feature)
			flags |= f.flag;
	return ethtool_put_value(useraddr, ethcmd, flags);
}

int __ethtool_set_flags(struct net_device *dev, u32 data)
{
	netdev_features_t features = 0, covered = 0, changed;

	// An unknown bit refuses the whole word instead of being ignored, so a caller does not take it
	// for a flag that was set.
	if (data & ~ethtool_legacy_flags_valid())
		return -EINVAL;
	// The word describes the full wanted state: a flag that is absent asks for its feature to be
	// off. covered gathers the features the table speaks for, so that others are left alone.
	for (const auto &f : ethtool_legacy_flags) {
		covered |= f.feature;
		if (data & f.flag)
			features |= f.feature;
	}
	// Compared with the active features, so a word that repeats the present state changes nothing
	// and succeeds even where the device has a feature fixed.
	changed = (features ^ dev->features) & covered;
	// Nothing is applied if part of the change is not allowed. A mix of changeable and fixed
	// features gives -EINVAL, and a change of fixed ones alone gives -EOPNOTSUPP.
	if (changed & ~dev->changeable_features)
		return (changed & dev->changeable_features) ? -EINVAL : -EOPNOTSUPP;
	// Touches just the changed bits of the wish. With LRO active and changeable, a word of 0 makes
	// changed the LRO bit, which is removed from the wish while requests for other features stay.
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

// Word 0 holds the features 0 to 31 and word 1 those from 32 to 63, low word first; i must stay
// below the number of feature words.
static u32 ethtool_features_word(netdev_features_t features, unsigned int i) { return (u32)(features >> (32 * i)); }

static int ethtool_get_features(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_get_features_block features[ETHTOOL_DEV_FEATURE_WORDS];
	struct ethtool_gfeatures cmd = { ETHTOOL_GET_FEATURES, ETHTOOL_DEV_FEATURE_WORDS };
	u32 copy_size;

	// The four views of a block: what the user may change, what was asked for, what is on now, and
	// what no device lets the user change.
	for (unsigned int i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
		features[i].available = ethtool_features_word(dev->changeable_features, i);
		features[i].requested = ethtool_features_word(dev->requested_features, i);
		features[i].active = ethtool_features_word(dev->features, i);
		features[i].never_changed = ethtool_features_word(NETDEV_FEAT_NEVER_CHANGE, i);
	}
	// A caller with room for fewer blocks gets those and learns how many there are.
	if (copy_from_user(&copy_size, useraddr + offsetof(struct ethtool_gfeatures, size), sizeof(copy_size)))
		return -EFAULT;
	// The caller's count is cut to the real one, so the copy stays inside the local array. The
	// head still reports the full number of blocks, even for a count of 0.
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

	// The inverse of ethtool_features_word: bit 3 of block 1 becomes feature bit 35. The cast
	// comes before the shift so that the upper words are not lost from a 32-bit value.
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
	// Unlike the get, a set takes no shorter list; the number of blocks must match exactly.
	if (cmd.size != ETHTOOL_DEV_FEATURE_WORDS)
		return -EINVAL;
	if (copy_from_user(features, useraddr + sizeof(cmd), sizeof(features)))
		return -EFAULT;
	valid = ethtool_features_from_words(features, true);
	wanted = ethtool_features_from_words(features, false);
	// Touching a feature that can never be changed is an error and leaves the device as it was.
	// One that merely this device has fixed is handled more gently below.
	if (valid & NETDEV_FEAT_NEVER_CHANGE)
		return -EINVAL;
	// The features that cannot be changed here are dropped and the rest is still applied. The
	// caller learns of it from a flag in the positive return value.
	if (valid & ~dev->changeable_features) {
		valid &= dev->changeable_features;
		ret |= ETHTOOL_F_UNSUPPORTED;
	}
	// valid selects which bits the caller speaks about; outside it the earlier wishes are kept.
	dev->requested_features = (dev->requested_features & ~valid) | (wanted & valid);
	__netdev_update_features(dev);
	// The recomputation may have refused part of the wish. If a selected feature's active state
	// differs from the request, the result says so, though the wish itself stays recorded.
	if ((dev->requested_features ^ dev->features) & valid)
		ret |= ETHTOOL_F_WISH;
	// Either 0 or a positive set of flags. dev_ethtool treats only negative results as failures
	// and passes this one through.
	return ret;
}

static int ethtool_get_priv_flags(struct net_device *dev, void __user *useraddr, u32 ethcmd,
				  struct ethtool_devlink_compat *)
{
	if (!dev->ethtool_handlers->get_priv_flags)
		return -EOPNOTSUPP;
	// The driver's word is passed on as it is; the meaning of its bits is the driver's own.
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
	// Announced on a result of exactly 0, unlike the link settings, where a positive result also
	// counts as a change.
	if (!ret)
		ethtool_notify(dev, ETHNL_KMSG_PRIVFLAGS_NTF, nullptr);
	return ret;
}

/* ---- Receive classification, RSS and channels ---- */

/*
 * The classification request: 0x29 and 0x2a read only the head unless the
 * flow type names an RSS context; the record's command must be the call's.
 */
static int ethtool_rxnfc_copy_struct(u32 cmd, struct ethtool_rxnfc *info, size_t *info_size,
				     const void __user *useraddr)
{
	size_t size = sizeof(*info);

	if (cmd == ETHTOOL_GET_RX_HASH || cmd == ETHTOOL_SET_RX_HASH) {
		// The length depends on the flow type, which is in the head itself, so the short form is
		// read first and the full record only when it turns out to be needed.
		size = ETHTOOL_RXNFC_SHORT_LEN;
		if (copy_from_user(info, useraddr, size))
			return -EFAULT;
		if (info->flow_type & FLOW_RSS) {
			size = sizeof(*info);
			if (copy_from_user(info, useraddr, size))
				return -EFAULT;
			// The record changed under us between the two reads.
			if (!(info->flow_type & FLOW_RSS))
				return -EINVAL;
		}
	} else if (copy_from_user(info, useraddr, size)) {
		return -EFAULT;
	}
	// The command word in this second copy must be the one the dispatcher judged. Otherwise a
	// caller could pass the privilege check with a get and hand the driver another command.
	if (info->cmd != cmd)
		return -EINVAL;
	*info_size = size;
	return 0;
}

/* rule_room: the locations rule_buf holds; a driver that reports more than that is cut to it. */
static int ethtool_rxnfc_copy_to_user(void __user *useraddr, const struct ethtool_rxnfc *info, size_t size,
				      const u32 *rule_buf, u32 rule_room)
{
	// rule_cnt is the driver's answer by now. With room for 10 and an answer of 25, 10 locations
	// go out, and the head still says 25.
	u32 rules = info->rule_cnt < rule_room ? info->rule_cnt : rule_room;

	if (copy_to_user(useraddr, info, size))
		return -EFAULT;
	// The table of locations follows the fixed part. It is sent only by callers that have a
	// buffer, so a null rule_buf skips it.
	if (rule_buf && copy_to_user((char __user *)useraddr + offsetof(struct ethtool_rxnfc, rule_locs), rule_buf,
				     rules * sizeof(u32)))
		return -EFAULT;
	return 0;
}

static int ethtool_get_rxnfc(struct net_device *dev, void __user *useraddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_rxnfc info;
	size_t info_size;
	u32 *rule_buf = nullptr, rule_room = 0;
	int ret;

	if (!ops->get_rxnfc)
		return -EOPNOTSUPP;
	ret = ethtool_rxnfc_copy_struct(ethcmd, &info, &info_size, useraddr);
	if (ret)
		return ret;
	if (info.cmd == ETHTOOL_GET_RX_RULES && info.rule_cnt) {
		// The count comes from the user and sizes an allocation, so it is bounded first.
		if (info.rule_cnt > ETHTOOL_RXNFC_MAX_RULES)
			return -ENOMEM;
		// Kept apart from the record, because the driver may overwrite rule_cnt with its own count
		// while the size of the buffer stays this one.
		rule_room = info.rule_cnt;
		rule_buf = (u32 *)kcalloc(rule_room, sizeof(u32), GFP_USER);
		if (!rule_buf)
			return -ENOMEM;
	}
	ret = ops->get_rxnfc(dev, &info, rule_buf);
	// A driver may return a positive value on success, so the copy runs for 0 and above, and the
	// last line turns that into 0.
	if (ret >= 0)
		ret = ethtool_rxnfc_copy_to_user(useraddr, &info, info_size, rule_buf, rule_room);
	kfree(rule_buf);
	return ret < 0 ? ret : 0;
}

static int ethtool_set_rxnfc(struct net_device *dev, void __user *useraddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_rxnfc info;
	size_t info_size;
	int ret;

	// Setting the hash fields, adding a rule and deleting one share this function; the driver
	// tells them apart by the command inside the record.
	if (!ops->set_rxnfc)
		return -EOPNOTSUPP;
	ret = ethtool_rxnfc_copy_struct(ethcmd, &info, &info_size, useraddr);
	if (ret)
		return ret;
	// Unlike the get, a result other than 0, positive ones included, ends the call here and is
	// returned.
	ret = ops->set_rxnfc(dev, &info);
	if (ret)
		return ret;
	// The driver may have chosen the new rule's location.
	if (ethcmd == ETHTOOL_ADD_RX_RULE && ethtool_rxnfc_copy_to_user(useraddr, &info, info_size, nullptr, 0))
		return -EFAULT;
	return 0;
}

/* The ring count the driver answers to command 0x2d. */
static int ethtool_get_rx_rings(struct net_device *dev, u32 *rings)
{
	// A request made inside the kernel, with no user record. The callers must have checked that
	// the driver has get_rxnfc, since it is called here without a test.
	struct ethtool_rxnfc rx_rings = {};
	int ret;

	rx_rings.cmd = ETHTOOL_GET_RX_RINGS;
	ret = dev->ethtool_handlers->get_rxnfc(dev, &rx_rings, nullptr);
	if (ret)
		return ret;
	*rings = (u32)rx_rings.data;
	return 0;
}

/* Reads size table entries from user memory; each must name one of the rings. */
static int ethtool_copy_validate_indir(u32 *indir, const void __user *useraddr, u32 size, u32 rings)
{
	if (copy_from_user(indir, useraddr, size * sizeof(indir[0])))
		return -EFAULT;
	// Ring numbers count from 0, so with 4 rings the entries 0 to 3 pass and 4 is refused. With 0
	// rings no entry can pass.
	for (u32 i = 0; i < size; i++)
		if (indir[i] >= rings)
			return -EINVAL;
	return 0;
}

static void ethtool_fill_default_indir(u32 *indir, u32 size, u32 rings)
{
	// Spreads the table evenly in turn: 8 entries over 3 rings become 0, 1, 2, 0, 1, 2, 0, 1. A
	// ring count of 0 gives zeroes, as the remainder cannot be formed.
	for (u32 i = 0; i < size; i++)
		indir[i] = rings ? i % rings : 0;
}

static int ethtool_get_rxfh_indir(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	u32 user_size, dev_size;
	u32 *indir;
	int ret;

	if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
		return -EOPNOTSUPP;
	dev_size = ops->get_rxfh_indir_size(dev);
	if (dev_size == 0)
		return -EOPNOTSUPP;
	if (copy_from_user(&user_size, useraddr + offsetof(struct ethtool_rxfh_indir, size), sizeof(user_size)))
		return -EFAULT;
	// The true size is written before the caller's is judged, so even a refused request learns
	// which size to use.
	if (copy_to_user(useraddr + offsetof(struct ethtool_rxfh_indir, size), &dev_size, sizeof(dev_size)))
		return -EFAULT;
	// A smaller size asks for the size: 0 is that question, anything else a mistake.
	if (user_size < dev_size)
		return user_size == 0 ? 0 : -EINVAL;
	// The device's size decides, not the user's. A caller with more room gets dev_size entries,
	// and the rest of its buffer is untouched.
	indir = (u32 *)kcalloc(dev_size, sizeof(indir[0]), GFP_USER);
	if (!indir)
		return -ENOMEM;
	ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
	if (!ret && copy_to_user(useraddr + offsetof(struct ethtool_rxfh_indir, ring_index), indir,
				 dev_size * sizeof(indir[0])))
		ret = -EFAULT;
	kfree(indir);
	return ret;
}

static void ethtool_mark_rxfh(struct net_device *dev, bool configured)
{
	// The mark tells a table the user chose from the default one. ethtool_queues_in_use reads it,
	// so just a chosen table holds back a reduction of the channels.
	if (configured)
		dev->priv_flags |= PRIV_RXFH_CONFIGURED;
	else
		dev->priv_flags &= ~PRIV_RXFH_CONFIGURED;
}

static int ethtool_set_rxfh_indir(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	u32 user_size, dev_size, rings;
	u32 *indir;
	int ret;

	if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
		return -EOPNOTSUPP;
	dev_size = ops->get_rxfh_indir_size(dev);
	if (dev_size == 0)
		return -EOPNOTSUPP;
	if (copy_from_user(&user_size, useraddr + offsetof(struct ethtool_rxfh_indir, size), sizeof(user_size)))
		return -EFAULT;
	// Size 0 asks for the default spread; any other size has to be the device's own, since a
	// partial table has no meaning here.
	if (user_size != 0 && user_size != dev_size)
		return -EINVAL;
	indir = (u32 *)kcalloc(dev_size, sizeof(indir[0]), GFP_USER);
	if (!indir)
		return -ENOMEM;
	// The ring count is needed on both paths, to spread the default and to check the user's
	// entries, so it is fetched before the choice.
	ret = ethtool_get_rx_rings(dev, &rings);
	if (ret)
		goto out;
	if (user_size == 0) {
		ethtool_fill_default_indir(indir, dev_size, rings);
	} else {
		ret = ethtool_copy_validate_indir(indir, useraddr + offsetof(struct ethtool_rxfh_indir, ring_index),
						  dev_size, rings);
		if (ret)
			goto out;
	}
	// Null for the key and 0 for the hash function say that this older command leaves both as they
	// are.
	ret = ops->set_rxfh(dev, indir, nullptr, 0);
	// The mark follows the hardware: it changes only after the driver took the table, and a return
	// to the default clears it.
	if (!ret)
		ethtool_mark_rxfh(dev, user_size != 0);
out:
	kfree(indir);
	return ret;
}

static int ethtool_get_rxfh(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	u32 dev_indir_size = 0, dev_key_size = 0, total_size, user_indir_size, user_key_size;
	struct ethtool_rxfh rxfh;
	u8 dev_hfunc = 0;
	u32 *indir = nullptr;
	u8 *key = nullptr, *buf;
	int ret;

	if (!ops->get_rxfh)
		return -EOPNOTSUPP;
	// A driver without one of these operations has no such part. Its size stays 0, and a caller
	// that asks for that part is then refused.
	if (ops->get_rxfh_indir_size)
		dev_indir_size = ops->get_rxfh_indir_size(dev);
	if (ops->get_rxfh_key_size)
		dev_key_size = ops->get_rxfh_key_size(dev);
	if (copy_from_user(&rxfh, useraddr, sizeof(rxfh)))
		return -EFAULT;
	// The caller's sizes are saved, because the fields are about to be overwritten with the
	// device's for the answer.
	user_indir_size = rxfh.indir_size;
	user_key_size = rxfh.key_size;
	if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
		return -EINVAL;
	if (rxfh.rss_context && !ops->get_rxfh_context)
		return -EOPNOTSUPP;
	// As with the older command, the sizes go out before the caller's are judged, so a first call
	// with both at 0 finds them out.
	rxfh.indir_size = dev_indir_size;
	rxfh.key_size = dev_key_size;
	if (copy_to_user(useraddr, &rxfh, sizeof(rxfh)))
		return -EFAULT;
	if ((user_indir_size && user_indir_size != dev_indir_size) || (user_key_size && user_key_size != dev_key_size))
		return -EINVAL;
	// After the check above the total is built from sizes equal to the device's or 0. A table of
	// 128 entries and a 40-byte key make 552 bytes, with the key at offset 512.
	total_size = user_indir_size * sizeof(indir[0]) + user_key_size;
	// With nothing asked for a single byte is still allocated, so that null can mean failure
	// alone.
	buf = (u8 *)kzalloc(total_size ? total_size : 1, GFP_USER);
	if (!buf)
		return -ENOMEM;
	// A part that was not asked for is passed to the driver as null, which leaves the hash
	// function as the one answer always requested.
	if (user_indir_size)
		indir = (u32 *)buf;
	if (user_key_size)
		key = buf + user_indir_size * sizeof(indir[0]);
	if (rxfh.rss_context)
		ret = ops->get_rxfh_context(dev, indir, key, &dev_hfunc, rxfh.rss_context);
	else
		ret = ops->get_rxfh(dev, indir, key, &dev_hfunc);
	if (ret)
		goto out;
	// The table and the key lie in buf exactly as in the user's record, so one copy delivers both.
	// The hash function sits in the head and needs its own.
	if (copy_to_user(useraddr + offsetof(struct ethtool_rxfh, hfunc), &dev_hfunc, sizeof(dev_hfunc)) ||
	    copy_to_user(useraddr + offsetof(struct ethtool_rxfh, rss_config), buf, total_size))
		ret = -EFAULT;
out:
	kfree(buf);
	return ret;
}

static int ethtool_set_rxfh(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	u32 dev_indir_size = 0, dev_key_size = 0, indir_bytes = 0, rings;
	struct ethtool_rxfh rxfh;
	bool delete_context = false;
	u32 *indir = nullptr;
	u8 *key = nullptr, *buf;
	int ret;

	if (!ops->get_rxnfc || !ops->set_rxfh)
		return -EOPNOTSUPP;
	if (ops->get_rxfh_indir_size)
		dev_indir_size = ops->get_rxfh_indir_size(dev);
	if (ops->get_rxfh_key_size)
		dev_key_size = ops->get_rxfh_key_size(dev);
	if (copy_from_user(&rxfh, useraddr, sizeof(rxfh)))
		return -EFAULT;
	if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
		return -EINVAL;
	if (rxfh.rss_context && !ops->set_rxfh_context)
		return -EOPNOTSUPP;
	// The table size may be 0 for the default, the no-change value, or the device's size. A key
	// must have the device's length. A request that keeps the table and brings neither key nor
	// hash function would change nothing and is refused.
	if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir_size) ||
	    (rxfh.key_size && rxfh.key_size != dev_key_size) ||
	    (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && !rxfh.key_size && !rxfh.hfunc))
		return -EINVAL;
	// Room for a whole table is set aside even at size 0, because the default is built in the same
	// place and the key has to lie behind it.
	if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE)
		indir_bytes = dev_indir_size * sizeof(indir[0]);
	buf = (u8 *)kzalloc((indir_bytes + rxfh.key_size) ? indir_bytes + rxfh.key_size : 1, GFP_USER);
	if (!buf)
		return -ENOMEM;
	ret = ethtool_get_rx_rings(dev, &rings);
	if (ret)
		goto out;
	// Three cases: a table from the caller, size 0, and no change. In the last one indir stays
	// null, which tells the driver to leave its table alone.
	if (rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE) {
		indir = (u32 *)buf;
		ret = ethtool_copy_validate_indir(indir, useraddr + offsetof(struct ethtool_rxfh, rss_config),
						  rxfh.indir_size, rings);
		if (ret)
			goto out;
	} else if (rxfh.indir_size == 0) {
		// Size 0 has two meanings. For the main context it restores the default spread; for an
		// additional context it asks for that context to be deleted.
		if (rxfh.rss_context == 0) {
			indir = (u32 *)buf;
			ethtool_fill_default_indir(indir, dev_indir_size, rings);
		} else {
			delete_context = true;
		}
	}
	if (rxfh.key_size) {
		// This offset is the one in the kernel's buffer. It differs from the offset in the user's
		// record when the table is a default one, which the caller did not send.
		key = buf + indir_bytes;
		// The key follows the table the caller sent; a size-0 or unchanged table sent none.
		u32 sent = rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE ? 0 : rxfh.indir_size;
		if (copy_from_user(key, useraddr + offsetof(struct ethtool_rxfh, rss_config) + sent * sizeof(u32),
				   rxfh.key_size)) {
			ret = -EFAULT;
			goto out;
		}
	}
	// The context number goes by address, so the driver can put in the number of a context it has
	// just created; the copy below brings that to the user.
	if (rxfh.rss_context)
		ret = ops->set_rxfh_context(dev, indir, key, rxfh.hfunc, &rxfh.rss_context, delete_context);
	else
		ret = ops->set_rxfh(dev, indir, key, rxfh.hfunc);
	if (ret)
		goto out;
	if (copy_to_user(useraddr + offsetof(struct ethtool_rxfh, rss_context), &rxfh.rss_context,
			 sizeof(rxfh.rss_context)))
		ret = -EFAULT;
	// Only the main context's table counts for the mark. A table from the user sets it, the
	// default clears it, and an unchanged table leaves it as it was.
	if (!rxfh.rss_context && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE)
		ethtool_mark_rxfh(dev, rxfh.indir_size != 0);
out:
	kfree(buf);
	return ret;
}

static int ethtool_get_channels(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_channels channels = {};

	channels.cmd = ETHTOOL_GET_CHANNELS;
	if (!dev->ethtool_handlers->get_channels)
		return -EOPNOTSUPP;
	// The driver fills a zeroed record, so the counts and limits it does not support read as 0.
	dev->ethtool_handlers->get_channels(dev, &channels);
	return copy_to_user(useraddr, &channels, sizeof(channels)) ? -EFAULT : 0;
}

void ethtool_queues_in_use(struct net_device *dev, u64 *rule_max, u32 *rxfh_max)
{
	*rule_max = 0;
	*rxfh_max = 0;
	// A device that cannot say counts as using no queue.
	if (ethtool_get_max_rxnfc_channel(dev, rule_max))
		*rule_max = 0;
	// Without the mark the table is a default one, which does not tie the user to a number of
	// rings, so it is not looked at and the maximum stays 0.
	if ((dev->priv_flags & PRIV_RXFH_CONFIGURED) && ethtool_get_max_rxfh_channel(dev, rxfh_max))
		*rxfh_max = 0;
}

static int ethtool_set_channels(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_channels channels, curr = {};
	u64 rule_max;
	u32 rxfh_max;
	int ret;

	if (!ops->set_channels || !ops->get_channels)
		return -EOPNOTSUPP;
	if (copy_from_user(&channels, useraddr, sizeof(channels)))
		return -EFAULT;
	curr.cmd = ETHTOOL_GET_CHANNELS;
	// The present counts serve twice: to notice a request that changes nothing, and to supply the
	// limits. The limits in the user's record are not used.
	ops->get_channels(dev, &curr);
	// An unchanged request succeeds before the other checks, without a driver call or a message.
	if (channels.rx_count == curr.rx_count && channels.tx_count == curr.tx_count &&
	    channels.combined_count == curr.combined_count && channels.other_count == curr.other_count)
		return 0;
	if (channels.rx_count > curr.max_rx || channels.tx_count > curr.max_tx ||
	    channels.combined_count > curr.max_combined || channels.other_count > curr.max_other)
		return -EINVAL;
	// Some channel must be left to receive and some to send: either a combined one, or at least
	// one of each kind. 0 combined, 4 receive and 0 send is refused.
	if (!channels.combined_count && (!channels.rx_count || !channels.tx_count))
		return -EINVAL;
	ethtool_queues_in_use(dev, &rule_max, &rxfh_max);
	// Queues count from 0. If the highest one in use is 5, then 5 receiving channels are refused
	// and 6 pass. The sum is formed in 64 bits so that it cannot wrap.
	if ((u64)channels.combined_count + channels.rx_count <= (rule_max > rxfh_max ? rule_max : rxfh_max))
		return -EINVAL;
	ret = ops->set_channels(dev, &channels);
	if (!ret)
		ethtool_notify(dev, ETHNL_KMSG_CHANNELS_NTF, nullptr);
	return ret;
}

/* ---- Coalescing, rings, pause, EEE, FEC, wake-on-LAN, message level, tunables ---- */

bool ethtool_set_coalesce_supported(const struct ethtool_ops *ops, struct ethtool_coalesce *coal)
{
	// Parameter i is checked against bit i of the driver's mask, so the order of the parameters
	// and the bits must agree. Only a value other than 0 counts as used; a zero passes even where
	// the driver lacks the parameter.
	for (unsigned int i = 0; i < ETHTOOL_COALESCE_PARAM_COUNT; i++)
		if (*ethtool_coalesce_param(coal, i) && !(ops->supported_coalesce_params & (1u << i)))
			return false;
	return true;
}

static int ethtool_get_coalesce(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_coalesce coalesce = {};
	struct kernel_ethtool_coalesce kernel_coalesce = {};
	int ret;

	coalesce.cmd = ETHTOOL_GET_COALESCE;
	if (!dev->ethtool_handlers->get_coalesce)
		return -EOPNOTSUPP;
	ret = dev->ethtool_handlers->get_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
	if (ret)
		return ret;
	// The kernel-only part was fetched along with the rest but has no place in the ioctl's record,
	// so it is left behind.
	return copy_to_user(useraddr, &coalesce, sizeof(coalesce)) ? -EFAULT : 0;
}

static int ethtool_set_coalesce(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_coalesce coalesce = {};
	struct kernel_ethtool_coalesce kernel_coalesce = {};
	int ret;

	if (!ops->set_coalesce || !ops->get_coalesce)
		return -EOPNOTSUPP;
	// The driver is asked for its current state first, and the user's record is then laid over the
	// ioctl's part of it. That order matters: the other way round, the current values would wipe
	// out the request.
	coalesce.cmd = ETHTOOL_GET_COALESCE;
	// The netlink-only parameters keep their current values.
	ret = ops->get_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
	if (ret)
		return ret;
	if (copy_from_user(&coalesce, useraddr, sizeof(coalesce)))
		return -EFAULT;
	// Judged after the user's record has replaced the driver's values, so the check concerns the
	// request and not what the device had.
	if (!ethtool_set_coalesce_supported(ops, &coalesce))
		return -EOPNOTSUPP;
	ret = ops->set_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
	if (!ret)
		ethtool_notify(dev, ETHNL_KMSG_COALESCE_NTF, nullptr);
	return ret;
}

static int ethtool_get_ringparam(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_ringparam ringparam = {};
	struct kernel_ethtool_ringparam kernel_ringparam = {};

	ringparam.cmd = ETHTOOL_GET_RINGS;
	if (!dev->ethtool_handlers->get_ringparam)
		return -EOPNOTSUPP;
	// The operation has no result, so once it exists this get can fail only on the copy to the
	// user.
	dev->ethtool_handlers->get_ringparam(dev, &ringparam, &kernel_ringparam, nullptr);
	return copy_to_user(useraddr, &ringparam, sizeof(ringparam)) ? -EFAULT : 0;
}

static int ethtool_set_ringparam(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_ringparam ringparam, max = {};
	struct kernel_ethtool_ringparam kernel_ringparam = {};
	int ret;

	if (!ops->set_ringparam || !ops->get_ringparam)
		return -EOPNOTSUPP;
	if (copy_from_user(&ringparam, useraddr, sizeof(ringparam)))
		return -EFAULT;
	max.cmd = ETHTOOL_GET_RINGS;
	// Fetches the limits, and in kernel_ringparam the current values that the ioctl cannot
	// express; those go back to the driver with the request.
	ops->get_ringparam(dev, &max, &kernel_ringparam, nullptr);
	// Compared with the limits the driver reports, since the maxima in the user's record are
	// merely what the caller wrote there. There is no lower bound here; a size of 0 reaches the
	// driver.
	if (ringparam.rx_pending > max.rx_max_pending || ringparam.rx_mini_pending > max.rx_mini_max_pending ||
	    ringparam.rx_jumbo_pending > max.rx_jumbo_max_pending || ringparam.tx_pending > max.tx_max_pending)
		return -EINVAL;
	ret = ops->set_ringparam(dev, &ringparam, &kernel_ringparam, nullptr);
	if (!ret)
		ethtool_notify(dev, ETHNL_KMSG_RINGS_NTF, nullptr);
	return ret;
}

static int ethtool_get_pauseparam(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_pauseparam pauseparam = {};

	pauseparam.cmd = ETHTOOL_GET_PAUSE;
	if (!dev->ethtool_handlers->get_pauseparam)
		return -EOPNOTSUPP;
	dev->ethtool_handlers->get_pauseparam(dev, &pauseparam);
	return copy_to_user(useraddr, &pauseparam, sizeof(pauseparam)) ? -EFAULT : 0;
}

static int ethtool_set_pauseparam(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_pauseparam pauseparam;
	int ret;

	if (!dev->ethtool_handlers->set_pauseparam)
		return -EOPNOTSUPP;
	if (copy_from_user(&pauseparam, useraddr, sizeof(pauseparam)))
		return -EFAULT;
	ret = dev->ethtool_handlers->set_pauseparam(dev, &pauseparam);
	// A refused change is not announced, so listeners hear of it only when the driver has taken
	// it.
	if (!ret)
		ethtool_notify(dev, ETHNL_KMSG_PAUSE_NTF, nullptr);
	return ret;
}

static int ethtool_get_eee(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_eee edata = {};
	int ret;

	if (!dev->ethtool_handlers->get_eee)
		return -EOPNOTSUPP;
	// The record was zeroed, so whatever the driver does not report reaches the user as 0.
	edata.cmd = ETHTOOL_GET_EEE;
	ret = dev->ethtool_handlers->get_eee(dev, &edata);
	if (ret)
		return ret;
	return copy_to_user(useraddr, &edata, sizeof(edata)) ? -EFAULT : 0;
}

static int ethtool_set_eee(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_eee edata;
	int ret;

	if (!dev->ethtool_handlers->set_eee)
		return -EOPNOTSUPP;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	ret = dev->ethtool_handlers->set_eee(dev, &edata);
	if (!ret)
		ethtool_notify(dev, ETHNL_KMSG_EEE_NTF, nullptr);
	return ret;
}

static int ethtool_get_fecparam(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_fecparam fecparam = {};
	int ret;

	fecparam.cmd = ETHTOOL_GET_FEC;
	if (!dev->ethtool_handlers->get_fecparam)
		return -EOPNOTSUPP;
	ret = dev->ethtool_handlers->get_fecparam(dev, &fecparam);
	if (ret)
		return ret;
	// The reserved word is the caller's to see as zero, whatever the driver left there.
	if (WARN_ON_ONCE(fecparam.reserved))
		fecparam.reserved = 0;
	return copy_to_user(useraddr, &fecparam, sizeof(fecparam)) ? -EFAULT : 0;
}

static int ethtool_set_fecparam(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_fecparam fecparam;

	if (!dev->ethtool_handlers->set_fecparam)
		return -EOPNOTSUPP;
	if (copy_from_user(&fecparam, useraddr, sizeof(fecparam)))
		return -EFAULT;
	// A request must name at least one mode, and the NONE bit is not accepted as one, not even
	// beside others.
	if (!fecparam.fec || (fecparam.fec & ETHTOOL_FEC_NONE))
		return -EINVAL;
	// These two are not settings. They are cleared so that the driver does not act on what the
	// caller left in them.
	fecparam.active_fec = 0;
	fecparam.reserved = 0;
	return dev->ethtool_handlers->set_fecparam(dev, &fecparam);
}

static int ethtool_get_wol(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_wolinfo wol = {};

	wol.cmd = ETHTOOL_GET_WOL;
	if (!dev->ethtool_handlers->get_wol)
		return -EOPNOTSUPP;
	dev->ethtool_handlers->get_wol(dev, &wol);
	return copy_to_user(useraddr, &wol, sizeof(wol)) ? -EFAULT : 0;
}

static int ethtool_set_wol(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_wolinfo wol, cur = {};
	int ret;

	if (!ops->get_wol || !ops->set_wol)
		return -EOPNOTSUPP;
	cur.cmd = ETHTOOL_GET_WOL;
	// Provides the supported options and the current state, which is why a set needs the get
	// operation as well.
	ops->get_wol(dev, &cur);
	if (copy_from_user(&wol, useraddr, sizeof(wol)))
		return -EFAULT;
	if (wol.wolopts & ~cur.supported)
		return -EINVAL;
	// The password belongs to the comparison: the same options with a new password are a change
	// and go to the driver.
	if (wol.wolopts == cur.wolopts && !memcmp(wol.sopass, cur.sopass, sizeof(wol.sopass)))
		return 0;
	ret = ops->set_wol(dev, &wol);
	if (ret)
		return ret;
	// Updated only after the driver agreed, so the device's flag follows the state that is really
	// set. Options of 0 switch it off.
	dev->wol_enabled = !!wol.wolopts;
	ethtool_notify(dev, ETHNL_KMSG_WOL_NTF, nullptr);
	return 0;
}

static int ethtool_get_msglevel(struct net_device *dev, void __user *useraddr, u32 ethcmd,
				struct ethtool_devlink_compat *)
{
	if (!dev->ethtool_handlers->get_msglevel)
		return -EOPNOTSUPP;
	return ethtool_put_value(useraddr, ethcmd, dev->ethtool_handlers->get_msglevel(dev));
}

static int ethtool_set_msglevel(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_value edata;

	if (!dev->ethtool_handlers->set_msglevel)
		return -EOPNOTSUPP;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	// The driver gives no result here, so the change is taken as done and announced.
	dev->ethtool_handlers->set_msglevel(dev, edata.data);
	ethtool_notify(dev, ETHNL_KMSG_DEBUG_NTF, nullptr);
	return 0;
}

/* The tunables a request may name, with the one type and length each takes. */
struct ethtool_tunable_shape {
	// type_id and len have to match together; a request with the right type and another length is
	// refused.
	u32 id, type_id, len;
};
static constexpr ethtool_tunable_shape ethtool_driver_tunables[] = {
	{ ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4 },
	{ ETHTOOL_TX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4 },
	{ ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U16, 2 },
	{ ETHTOOL_TX_COPYBREAK_BUF_SIZE, ETHTOOL_TUNABLE_U32, 4 },
};
static constexpr ethtool_tunable_shape ethtool_phy_tunables[] = {
	{ ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1 },
	{ ETHTOOL_PHY_FAST_LINK_DOWN, ETHTOOL_TUNABLE_U8, 1 },
	{ ETHTOOL_PHY_EDPD, ETHTOOL_TUNABLE_U16, 2 },
};

static int ethtool_tunable_valid(const struct ethtool_tunable *tuna, bool phy)
{
	// The two kinds have separate tables, so an id is looked up only among the tunables of its own
	// kind.
	const ethtool_tunable_shape *table = phy ? ethtool_phy_tunables : ethtool_driver_tunables;
	size_t n = phy ? ARRAY_SIZE(ethtool_phy_tunables) : ARRAY_SIZE(ethtool_driver_tunables);

	// The first row with the id decides. An unknown id and a wrong shape give the same error. The
	// callers allocate tuna.len bytes after this check, so the amount is at most 4.
	for (size_t i = 0; i < n; i++)
		if (table[i].id == tuna->id)
			return table[i].type_id == tuna->type_id && table[i].len == tuna->len ? 0 : -EINVAL;
	return -EINVAL;
}

/* A PHY tunable goes to the PHY driver, under the PHY's lock, when it has the operation; else to the driver's slot. */
static int ethtool_tunable_get(struct net_device *dev, const struct ethtool_tunable *tuna, void *data, bool phy)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct phy_device *phydev = dev->phydev;

	// The slot is called without a test. ethtool_tunable_answered must have said yes first, and
	// its conditions have to stay in step with the choices made here.
	if (!phy)
		return ops->get_tunable(dev, tuna, data);
	if (phydev && phydev->drv && phydev->drv->get_tunable) {
		mutex_lock(&phydev->lock);
		int ret = phydev->drv->get_tunable(phydev, (struct ethtool_tunable *)tuna, data);
		mutex_unlock(&phydev->lock);
		return ret;
	}
	return ops->get_phy_tunable(dev, tuna, data);
}

static int ethtool_tunable_set(struct net_device *dev, const struct ethtool_tunable *tuna, const void *data, bool phy)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct phy_device *phydev = dev->phydev;

	// The same order of choice as in the get: the driver's slot for its own tunables, then the PHY
	// driver, then the driver's PHY slot.
	if (!phy)
		return ops->set_tunable(dev, tuna, data);
	if (phydev && phydev->drv && phydev->drv->set_tunable) {
		mutex_lock(&phydev->lock);
		int ret = phydev->drv->set_tunable(phydev, (struct ethtool_tunable *)tuna, data);
		mutex_unlock(&phydev->lock);
		return ret;
	}
	return ops->set_phy_tunable(dev, tuna, data);
}

static bool ethtool_tunable_answered(struct net_device *dev, bool phy, bool set)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct phy_device *phydev = dev->phydev;

	if (!phy)
		return set ? ops->set_tunable != nullptr : ops->get_tunable != nullptr;
	// The PHY driver is looked at in the direction asked for. One that can get but not set leaves
	// the set to the network driver's slot.
	if (phydev && phydev->drv && (set ? phydev->drv->set_tunable != nullptr : phydev->drv->get_tunable != nullptr))
		return true;
	return set ? ops->set_phy_tunable != nullptr : ops->get_phy_tunable != nullptr;
}

static int ethtool_get_any_tunable(struct net_device *dev, void __user *uaddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	bool phy = ethcmd == ETHTOOL_GET_PHY_TUNABLE;
	struct ethtool_tunable tuna;
	void *data;
	int ret;

	// Establishes that one of the slots ethtool_tunable_get may call is there. This comes before
	// the user's record is read.
	if (!ethtool_tunable_answered(dev, phy, false))
		return -EOPNOTSUPP;
	if (copy_from_user(&tuna, useraddr, sizeof(tuna)))
		return -EFAULT;
	ret = ethtool_tunable_valid(&tuna, phy);
	if (ret)
		return ret;
	// Zeroed, so a driver that writes less than the full length does not let old memory through to
	// the user.
	data = kzalloc(tuna.len, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	ret = ethtool_tunable_get(dev, &tuna, data, phy);
	// Only the value is written, behind the head; the head stays as the caller sent it.
	if (!ret && copy_to_user(useraddr + sizeof(tuna), data, tuna.len))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

static int ethtool_set_any_tunable(struct net_device *dev, void __user *uaddr, u32 ethcmd, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	bool phy = ethcmd == ETHTOOL_SET_PHY_TUNABLE;
	struct ethtool_tunable tuna;
	void *data;
	int ret;

	if (!ethtool_tunable_answered(dev, phy, true))
		return -EOPNOTSUPP;
	if (copy_from_user(&tuna, useraddr, sizeof(tuna)))
		return -EFAULT;
	ret = ethtool_tunable_valid(&tuna, phy);
	if (ret)
		return ret;
	data = kmalloc(tuna.len, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	// Fills the whole buffer or fails before the driver sees it, so this buffer does not need
	// zeroing.
	if (copy_from_user(data, useraddr + sizeof(tuna), tuna.len))
		ret = -EFAULT;
	else
		ret = ethtool_tunable_set(dev, &tuna, data, phy);
	kfree(data);
	return ret;
}

/* The queues of a per-queue mask, lowest first: calls fn(queue, n) with n counting from 0; stops at an error. */
template <typename Fn> static int ethtool_for_each_queue(const u32 *queue_mask, Fn fn)
{
	unsigned int n = 0;

	// Bit q % 32 of word q / 32 stands for queue q. With 0x2 in the first two words, fn is called
	// with (1, 0) and then with (33, 1).
	for (u32 q = 0; q < MAX_NUM_QUEUE; q++) {
		if (!(queue_mask[q / 32] & (1u << (q % 32))))
			continue;
		// n advances with the queues that are set, not with the queue number, so it can index
		// records that are packed without gaps.
		int ret = fn(q, n++);
		if (ret)
			return ret;
	}
	return 0;
}

static unsigned int ethtool_queue_count(const u32 *queue_mask)
{
	unsigned int n = 0;

	// Gives the number of calls that ethtool_for_each_queue makes for the same mask if none of
	// them fails, and so the size of an array indexed by n.
	for (unsigned int i = 0; i < MAX_NUM_QUEUE / 32; i++)
		n += (unsigned int)__builtin_popcount(queue_mask[i]);
	return n;
}

static int ethtool_get_per_queue_coalesce(struct net_device *dev, char __user *useraddr,
					  const struct ethtool_per_queue_op *per_queue_opt)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;

	if (!ops->get_per_queue_coalesce)
		return -EOPNOTSUPP;
	// The coalescing records follow the request head, one for each selected queue and packed in
	// queue order.
	useraddr += sizeof(*per_queue_opt);
	return ethtool_for_each_queue(per_queue_opt->queue_mask, [&](u32 queue, unsigned int n) {
		struct ethtool_coalesce coalesce = {};

		coalesce.cmd = ETHTOOL_GET_COALESCE;
		// If a queue fails, the records of the queues before it have already been written to the
		// user; the error alone is reported.
		int ret = ops->get_per_queue_coalesce(dev, queue, &coalesce);
		if (ret)
			return ret;
		return copy_to_user(useraddr + n * sizeof(coalesce), &coalesce, sizeof(coalesce)) ? -EFAULT : 0;
	});
}

static int ethtool_set_per_queue_coalesce(struct net_device *dev, char __user *useraddr,
					  const struct ethtool_per_queue_op *per_queue_opt)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_coalesce *backup;
	unsigned int done = 0, count;
	int ret;

	if (!ops->get_per_queue_coalesce || !ops->set_per_queue_coalesce)
		return -EOPNOTSUPP;
	useraddr += sizeof(*per_queue_opt);
	// One backup for each selected queue. An empty mask still allocates one record, so that null
	// means failure, and the call then succeeds without touching a queue.
	count = ethtool_queue_count(per_queue_opt->queue_mask);
	backup = (struct ethtool_coalesce *)kcalloc(count ? count : 1, sizeof(*backup), GFP_KERNEL);
	if (!backup)
		return -ENOMEM;
	ret = ethtool_for_each_queue(per_queue_opt->queue_mask, [&](u32 queue, unsigned int n) {
		struct ethtool_coalesce coalesce;
		// The old settings are saved before the queue is changed, so there is something to go back
		// to for each queue the loop has finished.
		int err = ops->get_per_queue_coalesce(dev, queue, &backup[n]);
		if (err)
			return err;
		if (copy_from_user(&coalesce, useraddr + n * sizeof(coalesce), sizeof(coalesce)))
			return -EFAULT;
		if (!ethtool_set_coalesce_supported(ops, &coalesce))
			return -EOPNOTSUPP;
		err = ops->set_per_queue_coalesce(dev, queue, &coalesce);
		if (err)
			return err;
		// Raised only when the driver has accepted the queue. For a failure before that the queue
		// is not counted, and the restore below passes it by.
		done = n + 1;
		return 0;
	});
	// A failure puts back every queue already changed, in the same order.
	if (ret)
		ethtool_for_each_queue(per_queue_opt->queue_mask, [&](u32 queue, unsigned int n) {
			// Ends the walk at the first queue that was not changed. With queues 1, 5 and 9 and a
			// failure at 9, done is 2: 1 and 5 are restored, and n = 2 stops it. The error that
			// caused this is still in ret.
			if (n >= done)
				return 1;
			ops->set_per_queue_coalesce(dev, queue, &backup[n]);
			return 0;
		});
	kfree(backup);
	return ret;
}

static int ethtool_set_per_queue(struct net_device *dev, void __user *useraddr, u32,
				 struct ethtool_devlink_compat *state)
{
	struct ethtool_per_queue_op per_queue_opt;

	if (copy_from_user(&per_queue_opt, useraddr, sizeof(per_queue_opt)))
		return -EFAULT;
	// The privilege check judged the sub-command it read; another one now is refused.
	if (per_queue_opt.sub_command != state->sub_cmd)
		return -EINVAL;
	// Coalescing is the one setting with a per-queue form; another sub-command gets -EOPNOTSUPP,
	// even if it is valid as a command by itself.
	switch (per_queue_opt.sub_command) {
	case ETHTOOL_GET_COALESCE:
		return ethtool_get_per_queue_coalesce(dev, (char __user *)useraddr, &per_queue_opt);
	case ETHTOOL_SET_COALESCE:
		return ethtool_set_per_queue_coalesce(dev, (char __user *)useraddr, &per_queue_opt);
	default:
		return -EOPNOTSUPP;
	}
}

/* ---- Blobs: registers, EEPROMs, names, counters, self-tests and firmware dumps ---- */

static int ethtool_get_regs(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_regs regs;
	u32 copy_len;
	void *data;
	int reglen;
	int ret;

	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	if (copy_from_user(&regs, useraddr, sizeof(regs)))
		return -EFAULT;
	reglen = ops->get_regs_len(dev);
	// A length of 0 ends the call with success and nothing written, while a negative one is the
	// driver's error.
	if (reglen <= 0)
		return reglen;
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	// Sized by the device and not by the user, because the driver writes its full dump whatever
	// the caller has room for. It is zeroed, so gaps in the dump read as 0.
	data = kvzalloc((size_t)reglen, GFP_USER);
	if (!data)
		return -ENOMEM;
	// Remembered before the driver gets the record, as the driver may change the length there.
	copy_len = regs.len;
	ops->get_regs(dev, &regs, data);
	// The driver may lower the length but never raise what is copied.
	if (regs.len < copy_len)
		copy_len = regs.len;
	ret = -EFAULT;
	if (!copy_to_user(useraddr, &regs, sizeof(regs)) &&
	    !copy_to_user(useraddr + sizeof(regs), data, copy_len))
		ret = 0;
	kvfree(data);
	return ret;
}

/* An EEPROM reader or writer of one chunk. */
typedef int (*ethtool_eeprom_fn)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);

/* offset + len must not wrap, len must not be 0, and the range must end within total bytes. */
static bool ethtool_eeprom_range_ok(const struct ethtool_eeprom *ee, u32 total)
{
	// Three refusals in one line. A len of 0 makes the sum equal to offset, and offset 0xfffffff0
	// with len 0x20 wraps to 0x10; both fail the first test. With a total of 256, offset 250 and
	// len 10 end at 260 and fail the second.
	return ee->offset + ee->len > ee->offset && ee->offset + ee->len <= total;
}

static int ethtool_get_any_eeprom(struct net_device *dev, char __user *useraddr, ethtool_eeprom_fn reader,
				  u32 total)
{
	struct ethtool_eeprom eeprom;
	// Moves forward as chunks are delivered. Its distance from the start of the data is the count
	// of bytes copied so far, which the offset and the final length are worked out from.
	char __user *userbuf = useraddr + sizeof(eeprom);
	u32 bytes_remaining, offset;
	u8 *data;
	int ret = 0;

	if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	if (!ethtool_eeprom_range_ok(&eeprom, total))
		return -EINVAL;
	// The original start is kept, because the record's offset moves with the chunks and is also in
	// the reader's hands.
	offset = eeprom.offset;
	data = (u8 *)kzalloc(ETHTOOL_EEPROM_CHUNK, GFP_USER);
	if (!data)
		return -ENOMEM;

	bytes_remaining = eeprom.len;
	while (bytes_remaining > 0) {
		// The content goes through one buffer in pieces, so a large EEPROM needs no allocation of
		// its own size. The last piece is whatever remains.
		eeprom.len = min_t(u32, bytes_remaining, ETHTOOL_EEPROM_CHUNK);
		ret = reader(dev, &eeprom, data);
		if (ret)
			break;
		// The reader may deliver less than asked for, and the loop then goes on from there.
		// Nothing at all would keep it here forever, so that is an I/O error.
		if (!eeprom.len) {
			ret = -EIO;
			break;
		}
		// More than was asked would run past the user's buffer.
		if (eeprom.len > ETHTOOL_EEPROM_CHUNK || eeprom.len > bytes_remaining) {
			ret = -EFAULT;
			break;
		}
		if (copy_to_user(userbuf, data, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		userbuf += eeprom.len;
		bytes_remaining -= eeprom.len;
		// Worked out afresh from the start and the bytes delivered, so it holds even if the reader
		// altered the offset in the record.
		eeprom.offset = offset + (u32)(userbuf - (useraddr + sizeof(eeprom)));
	}

	// What was delivered, from where the request started.
	eeprom.len = (u32)(userbuf - (useraddr + sizeof(eeprom)));
	// The head goes back even after an error, so the caller can tell how much of its buffer is
	// valid. Only a failure of this copy replaces the earlier result.
	eeprom.offset = offset;
	if (copy_to_user(useraddr, &eeprom, sizeof(eeprom)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

static int ethtool_get_eeprom(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	int total;

	if (!ops->get_eeprom || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	total = ops->get_eeprom_len(dev);
	// A device that reports no EEPROM, or an error for its length, is treated as one that does not
	// support the command.
	if (total <= 0)
		return -EOPNOTSUPP;
	return ethtool_get_any_eeprom(dev, (char __user *)useraddr, ops->get_eeprom, (u32)total);
}

static int ethtool_set_eeprom(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_eeprom eeprom;
	char __user *userbuf = useraddr + sizeof(eeprom);
	u32 bytes_remaining;
	u8 *data;
	int total;
	int ret = 0;

	if (!ops->set_eeprom || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	total = ops->get_eeprom_len(dev);
	if (total <= 0)
		return -EOPNOTSUPP;
	if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	if (!ethtool_eeprom_range_ok(&eeprom, (u32)total))
		return -EINVAL;
	data = (u8 *)kzalloc(ETHTOOL_EEPROM_CHUNK, GFP_USER);
	if (!data)
		return -ENOMEM;

	bytes_remaining = eeprom.len;
	while (bytes_remaining > 0) {
		eeprom.len = min_t(u32, bytes_remaining, ETHTOOL_EEPROM_CHUNK);
		// A chunk is brought in whole before the driver writes it, so a bad address leaves that
		// chunk unwritten. Chunks before it have already been stored and are not undone.
		if (copy_from_user(data, userbuf, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		ret = ops->set_eeprom(dev, &eeprom, data);
		if (ret)
			break;
		userbuf += eeprom.len;
		// The driver finds in the record the position and the length of the piece at hand. The
		// record is not copied back, so the user's own stays as it was.
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}
	kfree(data);
	return ret;
}

static int ethtool_get_module_info(struct net_device *dev, void __user *useraddr, u32,
				   struct ethtool_devlink_compat *)
{
	struct ethtool_modinfo modinfo;
	int ret;

	// The user's record is read before the query and handed over with what the caller put in it,
	// then returned with the answer.
	if (copy_from_user(&modinfo, useraddr, sizeof(modinfo)))
		return -EFAULT;
	ret = ethtool_get_module_info_call(dev, &modinfo);
	if (ret)
		return ret;
	return copy_to_user(useraddr, &modinfo, sizeof(modinfo)) ? -EFAULT : 0;
}

static int ethtool_get_module_eeprom(struct net_device *dev, void __user *useraddr, u32,
				     struct ethtool_devlink_compat *)
{
	struct ethtool_modinfo modinfo = {};
	int ret;

	// The module itself says how long its EEPROM is. That length is the limit for the caller's
	// range, so it is asked for on each request.
	modinfo.cmd = ETHTOOL_GET_MODULE_INFO;
	ret = ethtool_get_module_info_call(dev, &modinfo);
	if (ret)
		return ret;
	return ethtool_get_any_eeprom(dev, (char __user *)useraddr, ethtool_get_module_eeprom_call,
				      modinfo.eeprom_len);
}

static int ethtool_get_strings(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_gstrings gstrings;
	u8 *data = nullptr;
	int ret;

	if (copy_from_user(&gstrings, useraddr, sizeof(gstrings)))
		return -EFAULT;
	ret = __ethtool_get_sset_count(dev, (int)gstrings.string_set);
	if (ret < 0)
		return ret;
	// Keeps the product of count and string length in bounds before it is used as an allocation
	// size.
	if (ret > ETHTOOL_MAX_STRINGS)
		return -ENOMEM;
	WARN_ON_ONCE(!ret);
	// The set's own count replaces the caller's len. The caller must therefore have made room from
	// a count it asked for earlier; its own number is not compared.
	gstrings.len = (u32)ret;
	if (gstrings.len) {
		data = (u8 *)kvzalloc((size_t)gstrings.len * ETH_GSTRING_LEN, GFP_USER);
		if (!data)
			return -ENOMEM;
		__ethtool_get_strings(dev, gstrings.string_set, data);
	}
	ret = -EFAULT;
	// The head goes first, then the strings at their fixed width. For an empty set data is null,
	// and the second copy is skipped.
	if (!copy_to_user(useraddr, &gstrings, sizeof(gstrings)) &&
	    (!gstrings.len ||
	     !copy_to_user(useraddr + sizeof(gstrings), data, (size_t)gstrings.len * ETH_GSTRING_LEN)))
		ret = 0;
	kvfree(data);
	return ret;
}

static int ethtool_get_sset_info(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_sset_info info;
	u64 sset_mask;
	u32 *info_buf;
	unsigned int n_bits;
	unsigned int idx = 0;
	int ret;

	if (copy_from_user(&info, useraddr, sizeof(info)))
		return -EFAULT;
	sset_mask = info.sset_mask;
	// An empty question is answered by leaving the record as it is.
	if (!sset_mask)
		return 0;
	// Room for the largest possible answer, one count for each set asked about.
	n_bits = (unsigned int)__builtin_popcountll(sset_mask);
	info_buf = (u32 *)kcalloc(n_bits, sizeof(u32), GFP_USER);
	if (!info_buf)
		return -ENOMEM;

	info.cmd = ETHTOOL_GET_SSET_INFO;
	info.reserved = 0;
	// Rebuilt from nothing, so that it names just the sets that exist.
	info.sset_mask = 0;
	for (unsigned int i = 0; i < 64; i++) {
		if (!(sset_mask & (1ULL << i)))
			continue;
		int rc = __ethtool_get_sset_count(dev, (int)i);
		// An unknown set is left out, not reported as an error. For mask 0x13 with set 1 unknown,
		// the mask returned is 0x11 and two counts follow, for the sets 0 and 4. The caller must
		// pair them by the returned mask.
		if (rc >= 0) {
			info.sset_mask |= 1ULL << i;
			info_buf[idx++] = (u32)rc;
		}
	}
	ret = -EFAULT;
	if (!copy_to_user(useraddr, &info, sizeof(info)) &&
	    !copy_to_user(useraddr + sizeof(info), info_buf, idx * sizeof(u32)))
		ret = 0;
	kfree(info_buf);
	return ret;
}

/* A zeroed array of n counters for a driver to fill (null for none); false when it cannot be had. */
static bool ethtool_alloc_counters(int n, u64 **data)
{
	*data = nullptr;
	// With n at 0 nothing is allocated, and the null in data counts as success. The callers have
	// already turned away negative counts.
	if (n)
		*data = (u64 *)kvzalloc((size_t)n * sizeof(u64), GFP_USER);
	return !n || *data;
}

/* The header, then n counters after it; the counters are freed either way. */
static int ethtool_put_counters(char __user *useraddr, const void *hdr, size_t hdr_len, u64 *data, u32 n)
{
	int ret = 0;

	// The counters are copied only if there are some, since data is null for a count of 0.
	if (copy_to_user(useraddr, hdr, hdr_len) ||
	    (n && copy_to_user(useraddr + hdr_len, data, (size_t)n * sizeof(u64))))
		ret = -EFAULT;
	kvfree(data);
	return ret;
}

static int ethtool_get_stats(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_stats stats;
	u64 *data = nullptr;
	int n_stats;

	// The count comes from one operation and the values from another, so both have to be there.
	if (!ops->get_ethtool_stats || !ops->get_sset_count)
		return -EOPNOTSUPP;
	n_stats = ops->get_sset_count(dev, ETH_SS_STATS);
	if (n_stats < 0)
		return n_stats;
	if (n_stats >= ETHTOOL_MAX_STATS)
		return -ENOMEM;
	WARN_ON_ONCE(!n_stats);
	if (copy_from_user(&stats, useraddr, sizeof(stats)))
		return -EFAULT;
	// The driver's count replaces whatever the caller sent; as with the strings, the caller needs
	// room for it from an earlier query.
	stats.n_stats = (u32)n_stats;
	if (!ethtool_alloc_counters(n_stats, &data))
		return -ENOMEM;
	ops->get_ethtool_stats(dev, &stats, data);
	return ethtool_put_counters(useraddr, &stats, sizeof(stats), data, stats.n_stats);
}

/* The PHY library's counters of the device's PHY: -EOPNOTSUPP when that path is not there. */
static int ethtool_get_phy_stats_phylib(struct net_device *dev, struct ethtool_stats *stats, u64 **data)
{
	const struct ethtool_phy_ops *phy_ops = ethtool_phylib_ops;
	int n_stats;
	int ret;

	// This particular error makes ethtool_get_phy_stats try the network driver, so it covers each
	// missing link of the path.
	if (!dev->phydev || !phy_ops || !phy_ops->get_sset_count || !phy_ops->get_stats)
		return -EOPNOTSUPP;
	n_stats = phy_ops->get_sset_count(dev->phydev);
	ret = ethtool_vzalloc_stats_array(n_stats, data);
	if (ret)
		return ret;
	// Set before the counters are read, because the number in this record decides how many are
	// copied to the user.
	stats->n_stats = (u32)n_stats;
	return phy_ops->get_stats(dev->phydev, stats, *data);
}

static int ethtool_get_phy_stats_driver(struct net_device *dev, struct ethtool_stats *stats, u64 **data)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	int n_stats;
	int ret;

	if (!ops->get_sset_count || !ops->get_ethtool_phy_stats)
		return -EOPNOTSUPP;
	// The network driver numbers its PHY counters as a string set of their own, apart from the
	// device's statistics.
	n_stats = ops->get_sset_count(dev, ETH_SS_PHY_STATS);
	ret = ethtool_vzalloc_stats_array(n_stats, data);
	if (ret)
		return ret;
	stats->n_stats = (u32)n_stats;
	ops->get_ethtool_phy_stats(dev, stats, *data);
	return 0;
}

static int ethtool_get_phy_stats(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_stats stats;
	u64 *data = nullptr;
	int ret;

	if (copy_from_user(&stats, useraddr, sizeof(stats)))
		return -EFAULT;
	ret = ethtool_get_phy_stats_phylib(dev, &stats, &data);
	// The PHY library goes first, and only its answer of not supported leads to the driver;
	// another error is final. The buffer is freed and cleared first, so the second path starts
	// with an empty pointer.
	if (ret == -EOPNOTSUPP) {
		kvfree(data);
		data = nullptr;
		ret = ethtool_get_phy_stats_driver(dev, &stats, &data);
	}
	// Either path may fail after it has allocated, so the buffer is freed here. On success
	// ethtool_put_counters frees it.
	if (ret) {
		kvfree(data);
		return ret;
	}
	return ethtool_put_counters(useraddr, &stats, sizeof(stats), data, stats.n_stats);
}

/* The operational state shows "testing" while the bit is set; each change goes through link watch. */
static void ethtool_mark_testing(struct net_device *dev, bool testing)
{
	bool was = testing ? test_and_set_bit(STATE_TESTING, &dev->state_bits)
			   : test_and_clear_bit(STATE_TESTING, &dev->state_bits);

	// was is the bit's old value. If it differs from the new one, the state really changed and
	// link watch is told; setting a bit that was already set stays quiet.
	if (was != testing)
		linkwatch_fire_event(dev);
}

static int ethtool_self_test(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_test test;
	u64 *data = nullptr;
	int count;

	if (!ops->self_test || !ops->get_sset_count)
		return -EOPNOTSUPP;
	count = ops->get_sset_count(dev, ETH_SS_TEST);
	if (count < 0)
		return count;
	WARN_ON_ONCE(!count);
	if (copy_from_user(&test, useraddr, sizeof(test)))
		return -EFAULT;
	// The driver's count goes into the record for the test and the user; the flags the caller sent
	// stay in it and reach the driver.
	test.len = (u32)count;
	if (count >= ETHTOOL_MAX_TEST_RESULTS)
		return -ENOMEM;
	if (!ethtool_alloc_counters(count, &data))
		return -ENOMEM;
	// The mark encloses the test, so the device shows as testing while its normal operation may be
	// disturbed. The test returns no status, so the mark is removed in each case.
	ethtool_mark_testing(dev, true);
	ops->self_test(dev, &test, data);
	ethtool_mark_testing(dev, false);
	// A failed test is not an error of the call: the outcome is in the record and the results, and
	// the return value covers the copy alone.
	return ethtool_put_counters(useraddr, &test, sizeof(test), data, (u32)count);
}

static int ethtool_set_dump(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_dump dump;

	if (!dev->ethtool_handlers->set_dump)
		return -EOPNOTSUPP;
	if (copy_from_user(&dump, useraddr, sizeof(dump)))
		return -EFAULT;
	// The driver interprets the record, and its result goes straight back; nothing is written to
	// the user.
	return dev->ethtool_handlers->set_dump(dev, &dump);
}

static int ethtool_get_dump_flag(struct net_device *dev, void __user *useraddr, u32, struct ethtool_devlink_compat *)
{
	struct ethtool_dump dump;
	int ret;

	if (!dev->ethtool_handlers->get_dump_flag)
		return -EOPNOTSUPP;
	if (copy_from_user(&dump, useraddr, sizeof(dump)))
		return -EFAULT;
	// Tells the caller the length of the dump, which it needs to make room before it asks for the
	// data.
	ret = dev->ethtool_handlers->get_dump_flag(dev, &dump);
	if (ret)
		return ret;
	return copy_to_user(useraddr, &dump, sizeof(dump)) ? -EFAULT : 0;
}

static int ethtool_get_dump_data(struct net_device *dev, void __user *uaddr, u32, struct ethtool_devlink_compat *)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	char __user *useraddr = (char __user *)uaddr;
	struct ethtool_dump dump, tmp = {};
	u32 len;
	void *data;
	int ret;

	if (!ops->get_dump_data || !ops->get_dump_flag)
		return -EOPNOTSUPP;
	if (copy_from_user(&dump, useraddr, sizeof(dump)))
		return -EFAULT;
	// The driver is asked for the present length in a record of its own, so the caller's length in
	// dump is not lost.
	tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
	ret = ops->get_dump_flag(dev, &tmp);
	if (ret)
		return ret;
	// With a dump of 4096 bytes and room for 1000, len is 1000 while the buffer below has 4096. If
	// either is 0 there is nothing to deliver, which is reported as -EFAULT.
	len = min(tmp.len, dump.len);
	if (!len)
		return -EFAULT;
	// The driver writes its whole dump; the user gets the first len bytes.
	dump.len = len;
	data = kvzalloc(tmp.len, GFP_USER);
	if (!data)
		return -ENOMEM;
	ret = ops->get_dump_data(dev, &dump, data);
	if (ret)
		goto out;
	// The driver may report the length it was given or that of its whole dump; something else
	// earns a warning, but the call goes on.
	WARN_ON_ONCE(dump.len != len && dump.len != tmp.len);
	// Put back to the length that is copied, so the head agrees with the data behind it whatever
	// the driver wrote there.
	dump.len = len;
	ret = -EFAULT;
	if (!copy_to_user(useraddr, &dump, sizeof(dump)) && !copy_to_user(useraddr + sizeof(dump), data, len))
		ret = 0;
out:
	kvfree(data);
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
	/* 0x04 */ ethtool_get_regs,
	/* 0x05 */ ethtool_get_wol,
	/* 0x06 */ ethtool_set_wol,
	/* 0x07 */ ethtool_get_msglevel,
	/* 0x08 */ ethtool_set_msglevel,
	/* 0x09 */ ethtool_nway_reset,
	/* 0x0a */ ethtool_get_link,
	/* 0x0b */ ethtool_get_eeprom,
	/* 0x0c */ ethtool_set_eeprom,
	/* 0x0d */ nullptr,
	/* 0x0e */ ethtool_get_coalesce,
	/* 0x0f */ ethtool_set_coalesce,
	/* 0x10 */ ethtool_get_ringparam,
	/* 0x11 */ ethtool_set_ringparam,
	/* 0x12 */ ethtool_get_pauseparam,
	/* 0x13 */ ethtool_set_pauseparam,
	/* 0x14 */ ethtool_get_one_feature,
	/* 0x15 */ ethtool_set_one_feature,
	/* 0x16 */ ethtool_get_one_feature,
	/* 0x17 */ ethtool_set_one_feature,
	/* 0x18 */ ethtool_get_one_feature,
	/* 0x19 */ ethtool_set_one_feature,
	/* 0x1a */ ethtool_self_test,
	/* 0x1b */ ethtool_get_strings,
	/* 0x1c */ ethtool_phys_id,
	/* 0x1d */ ethtool_get_stats,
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
	/* 0x29 */ ethtool_get_rxnfc,
	/* 0x2a */ ethtool_set_rxnfc,
	/* 0x2b */ ethtool_get_one_feature,
	/* 0x2c */ ethtool_set_one_feature,
	/* 0x2d */ ethtool_get_rxnfc,
	/* 0x2e */ ethtool_get_rxnfc,
	/* 0x2f */ ethtool_get_rxnfc,
	/* 0x30 */ ethtool_get_rxnfc,
	/* 0x31 */ ethtool_set_rxnfc,
	/* 0x32 */ ethtool_set_rxnfc,
	/* 0x33 */ ethtool_flash_device,
	/* 0x34 */ ethtool_reset,
	/* 0x35 */ nullptr,
	/* 0x36 */ nullptr,
	/* 0x37 */ ethtool_get_sset_info,
	/* 0x38 */ ethtool_get_rxfh_indir,
	/* 0x39 */ ethtool_set_rxfh_indir,
	/* 0x3a */ ethtool_get_features,
	/* 0x3b */ ethtool_set_features,
	/* 0x3c */ ethtool_get_channels,
	/* 0x3d */ ethtool_set_channels,
	/* 0x3e */ ethtool_set_dump,
	/* 0x3f */ ethtool_get_dump_flag,
	/* 0x40 */ ethtool_get_dump_data,
	/* 0x41 */ ethtool_get_ts_info,
	/* 0x42 */ ethtool_get_module_info,
	/* 0x43 */ ethtool_get_module_eeprom,
	/* 0x44 */ ethtool_get_eee,
	/* 0x45 */ ethtool_set_eee,
	/* 0x46 */ ethtool_get_rxfh,
	/* 0x47 */ ethtool_set_rxfh,
	/* 0x48 */ ethtool_get_any_tunable,
	/* 0x49 */ ethtool_set_any_tunable,
	/* 0x4a */ ethtool_get_phy_stats,
	/* 0x4b */ ethtool_set_per_queue,
	/* 0x4c */ ethtool_get_link_ksettings,
	/* 0x4d */ ethtool_set_link_ksettings,
	/* 0x4e */ ethtool_get_any_tunable,
	/* 0x4f */ ethtool_set_any_tunable,
	/* 0x50 */ ethtool_get_fecparam,
	/* 0x51 */ ethtool_set_fecparam,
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

	// The device is looked up under RTNL without a reference, which is enough as long as the lock
	// is held; a command that releases it has to take one, as ethtool_phys_id does.
	dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	// A per-queue request is judged by what it wants done, so its sub-command, the word after the
	// command, is read now. Reading the coalescing of a queue is thereby open to anybody, and
	// changing it is not.
	if (ethcmd == ETHTOOL_PER_QUEUE &&
	    copy_from_user(&sub_cmd, (char __user *)useraddr + sizeof(ethcmd), sizeof(sub_cmd)))
		return -EFAULT;
	// The right is asked for in the user namespace that owns the device's network namespace, so an
	// administrator of a container can configure the devices in it.
	if (!ethtool_cmd_unprivileged(sub_cmd) && !ns_capable(dev_net(dev)->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	// Kept for ethtool_set_per_queue, which reads the record again and has to find the sub-command
	// that was judged here.
	state->sub_cmd = sub_cmd;
	if (!netif_device_present(dev))
		return -ENODEV;

	ops = dev->ethtool_handlers;
	if (ops->begin) {
		// If begin fails, the command does not run and complete is not called; from here on no
		// path may return before complete.
		rc = ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	// Taken before the command, because handlers recompute the features without announcing the
	// result themselves.
	old_features = dev->features;
	old_hw_features = dev->changeable_features;
	old_wanted_features = dev->requested_features;

	// The number comes from the user, so it is checked against the table's size before it is used
	// as an index.
	ethtool_cmd_fn fn = ethcmd < ETHTOOL_CMD_COUNT ? ethtool_cmds[ethcmd] : nullptr;
	rc = fn ? fn(dev, useraddr, ethcmd, state) : -EOPNOTSUPP;

	// Called whatever the command returned, to balance begin. A driver may have either of the two
	// operations without the other.
	if (dev->ethtool_handlers->complete)
		dev->ethtool_handlers->complete(dev);
	// The three sets are compared and not the command, so a change is announced once, whichever
	// command caused it and even if that command failed. A wish that could not be fulfilled counts
	// as well.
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

	// Read once here, and this copy drives the privilege check and the dispatch. Handlers that
	// read the record again get the command as an argument and do not look to the record for it.
	if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
		return -EFAULT;
	// Zeroing matters: a null devlink means that there is nothing to finish, and the driver
	// information starts out empty.
	state = (struct ethtool_devlink_compat *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return -ENOMEM;
	if (ethcmd == ETHTOOL_FLASH) {
		// Copied in before RTNL is taken; the driver's flash operation and devlink both work from
		// this one copy.
		if (copy_from_user(&state->efl, useraddr, sizeof(state->efl))) {
			rc = -EFAULT;
			goto out_free;
		}
		// The file name comes from the user and may lack its end, so the last byte is forced to
		// zero before it is used as a string.
		state->efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = '\0';
	}

	rtnl_lock();
	rc = __dev_ethtool(net, ifr, useraddr, ethcmd, state);
	rtnl_unlock();
	// Positive results, such as the flags of a feature request, are not failures and go on to the
	// caller.
	if (rc < 0)
		goto out_free;

	// Devlink's part runs without RTNL.
	if (ethcmd == ETHTOOL_GET_DRVINFO) {
		// Without an instance the information goes out as the handler left it, with a firmware
		// version from the driver or an empty one.
		if (state->devlink)
			devlink_compat_running_version(state->devlink, state->info.fw_version,
						       sizeof(state->info.fw_version));
		if (copy_to_user(useraddr, &state->info, sizeof(state->info)))
			rc = -EFAULT;
	} else if (ethcmd == ETHTOOL_FLASH && state->devlink) {
		// The handler returned 0 just for handing the request on; the result of the update takes
		// its place.
		rc = devlink_compat_flash_update(state->devlink, state->efl.data);
	}

out_free:
	// Drops the reference taken by netdev_to_devlink_get, also when the command failed after
	// taking it. The put comes before the record that holds the pointer is freed.
	if (state->devlink)
		devlink_put(state->devlink);
	kfree(state);
	return rc;
}
