// The PHY library's running side: the dispatchers through which the
// state machine and ethtool reach a driver or the generic code, the
// internal loopback, the operations ethtool calls through its PHY table,
// and the time-stamping calls the device core makes through its stub
// table. Both tables are installed by the library's start-up.
//
// The state machine itself (its work, start and stop, interrupts) and
// the cable-test reports are not built yet: the state work does nothing,
// so no PHY leaves PHY_READY, and a cable test is refused after its
// checks.
#include <zelvo/phy.h>
#include <zelvo/phylib_stubs.h>
#include <zelvo/ethtool.h>
#include <zelvo/errno.h>
#include <zelvo/netlink.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

const struct phylib_stubs *phylib_stubs;

/* Dispatchers. */

int phy_config_aneg(struct phy_device *phydev)
{
	if (phydev->drv && phydev->drv->config_aneg)
		return phydev->drv->config_aneg(phydev);
	if (phy_is_c45_only(phydev))
		return genphy_c45_config_aneg(phydev);
	return genphy_config_aneg(phydev);
}

int phy_restart_aneg(struct phy_device *phydev)
{
	if (phy_is_c45_only(phydev))
		return genphy_c45_restart_aneg(phydev);
	return genphy_restart_aneg(phydev);
}

int phy_read_status(struct phy_device *phydev)
{
	if (!phydev->drv)
		return -EIO;
	if (phydev->drv->read_status)
		return phydev->drv->read_status(phydev);
	return genphy_read_status(phydev);
}

// Reads the link and moves a started PHY between running and no link,
// telling the attached device. A PHY in loopback keeps its state: some
// report the link down then.
static int phy_check_link(struct phy_device *phydev)
{
	int err;

	if (phydev->loopback_enabled)
		return 0;
	err = phy_read_status(phydev);
	if (err)
		return err;
	if (phydev->link && phydev->state != PHY_RUNNING) {
		phy_check_downshift(phydev);
		phydev->state = PHY_RUNNING;
		if (phydev->phy_link_change)
			phydev->phy_link_change(phydev, true);
	} else if (!phydev->link && phydev->state != PHY_NOLINK) {
		phydev->state = PHY_NOLINK;
		if (phydev->phy_link_change)
			phydev->phy_link_change(phydev, false);
		phydev->link_down_events++;
	}
	return 0;
}

int phy_start_aneg(struct phy_device *phydev)
{
	int err;

	mutex_lock(&phydev->lock);
	if (!phydev->drv) {
		err = -EIO;
		goto out;
	}
	// Forced: the requested pair, or the nearest the PHY supports.
	if (!phydev->autoneg) {
		const struct phy_setting *set =
			phy_lookup_setting(phydev->speed, phydev->duplex, phydev->supported, false);

		phydev->speed = set ? set->speed : PHY_SPEED_UNKNOWN;
		phydev->duplex = set ? set->duplex : DUPLEX_UNKNOWN;
	}
	err = phy_config_aneg(phydev);
	if (err < 0)
		goto out;
	err = phy_is_started(phydev) ? phy_check_link(phydev) : 0;
out:
	mutex_unlock(&phydev->lock);
	return err;
}

/* The state machine's side. */

void phy_queue_state_machine(struct phy_device *phydev, unsigned long jiffies)
{
	mod_delayed_work(system_power_efficient_wq, &phydev->state_queue, jiffies);
}

void phy_trigger_machine(struct phy_device *phydev) { phy_queue_state_machine(phydev, 0); }

// Nothing starts a PHY yet, so there is no state to drive.
void phy_state_machine(struct work_struct *) {}

int phy_interrupts_off(struct phy_device *phydev)
{
	phydev->interrupts = 0;
	if (phydev->drv && phydev->drv->config_intr)
		return phydev->drv->config_intr(phydev);
	return 0;
}

int phy_loopback(struct phy_device *phydev, bool enable)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	if (enable && phydev->loopback_enabled) {
		ret = -EBUSY;
		goto out;
	}
	if (!enable && !phydev->loopback_enabled) {
		ret = -EINVAL;
		goto out;
	}
	ret = phydev->drv->set_loopback ? phydev->drv->set_loopback(phydev, enable) : genphy_loopback(phydev, enable);
	if (!ret)
		phydev->loopback_enabled = enable;
out:
	mutex_unlock(&phydev->lock);
	return ret;
}

/* What ethtool calls. */

int phy_ethtool_get_sset_count(struct phy_device *phydev)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	if (!phydev->drv->get_sset_count || !phydev->drv->get_strings || !phydev->drv->get_stats)
		return -EOPNOTSUPP;
	mutex_lock(&phydev->lock);
	ret = phydev->drv->get_sset_count(phydev);
	mutex_unlock(&phydev->lock);
	return ret;
}

// Called only after the count was positive, so the operation is there.
int phy_ethtool_get_strings(struct phy_device *phydev, u8 *data)
{
	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	phydev->drv->get_strings(phydev, data);
	mutex_unlock(&phydev->lock);
	return 0;
}

int phy_ethtool_get_stats(struct phy_device *phydev, struct ethtool_stats *stats, u64 *data)
{
	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	phydev->drv->get_stats(phydev, stats, data);
	mutex_unlock(&phydev->lock);
	return 0;
}

int phy_ethtool_get_plca_cfg(struct phy_device *phydev, struct phy_plca_cfg *plca_cfg)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	if (!phydev->drv->get_plca_cfg)
		return -EOPNOTSUPP;
	mutex_lock(&phydev->lock);
	ret = phydev->drv->get_plca_cfg(phydev, plca_cfg);
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_ethtool_get_plca_status(struct phy_device *phydev, struct phy_plca_status *plca_st)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	if (!phydev->drv->get_plca_status)
		return -EOPNOTSUPP;
	mutex_lock(&phydev->lock);
	ret = phydev->drv->get_plca_status(phydev, plca_st);
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_ethtool_set_plca_cfg(struct phy_device *phydev, const struct phy_plca_cfg *plca_cfg,
			     struct netlink_ext_ack *extack)
{
	// What the PHY cannot change must not be asked for, in this order.
	static const struct {
		int phy_plca_cfg::*field;
		const char *msg;
	} fields[] = {
		{&phy_plca_cfg::enabled, "PHY does not support changing the PLCA 'enable' attribute"},
		{&phy_plca_cfg::node_id, "PHY does not support changing the PLCA 'local node ID' attribute"},
		{&phy_plca_cfg::node_cnt, "PHY does not support changing the PLCA 'node count' attribute"},
		{&phy_plca_cfg::to_tmr, "PHY does not support changing the PLCA 'TO timer' attribute"},
		{&phy_plca_cfg::burst_cnt, "PHY does not support changing the PLCA 'burst count' attribute"},
		{&phy_plca_cfg::burst_tmr, "PHY does not support changing the PLCA 'burst timer' attribute"},
	};
	struct phy_plca_cfg *curr_plca_cfg;
	int ret;

	if (!phydev->drv)
		return -EIO;
	if (!phydev->drv->set_plca_cfg || !phydev->drv->get_plca_cfg)
		return -EOPNOTSUPP;
	curr_plca_cfg = (struct phy_plca_cfg *)kmalloc(sizeof(*curr_plca_cfg), GFP_KERNEL);
	if (!curr_plca_cfg)
		return -ENOMEM;

	mutex_lock(&phydev->lock);
	ret = phydev->drv->get_plca_cfg(phydev, curr_plca_cfg);
	if (ret)
		goto out;
	for (const auto &f : fields) {
		if (curr_plca_cfg->*f.field < 0 && plca_cfg->*f.field >= 0) {
			nl_set_err_msg(extack, f.msg);
			ret = -EINVAL;
			goto out;
		}
	}
	if (plca_cfg->enabled > 0) {
		if (plca_cfg->node_id >= 0)
			curr_plca_cfg->node_id = plca_cfg->node_id;
		if (!linkmode_test_bit(ETH_LINK_MODE_10baseT1S_P2MP_Half, phydev->advertising)) {
			nl_set_err_msg(extack, "Point to Multi-Point mode is not enabled");
			ret = -EOPNOTSUPP;
			goto out;
		}
		if (curr_plca_cfg->node_id >= 255) {
			nl_set_err_msg(extack, "PLCA node ID is not set");
			ret = -EINVAL;
			goto out;
		}
	}
	ret = phydev->drv->set_plca_cfg(phydev, plca_cfg);
out:
	mutex_unlock(&phydev->lock);
	kfree(curr_plca_cfg);
	return ret;
}

// The checks a cable test passes before it starts; the reports it sends
// are not built, so a test that passed them is refused as unsupported.
static int phy_cable_test_refuse(struct phy_device *phydev, struct netlink_ext_ack *extack, bool supported,
				 const char *unsupported)
{
	int ret = -EOPNOTSUPP;

	if (!supported) {
		nl_set_err_msg(extack, unsupported);
		return -EOPNOTSUPP;
	}
	mutex_lock(&phydev->lock);
	if (phydev->state == PHY_CABLETEST) {
		nl_set_err_msg(extack, "PHY already performing a test");
		ret = -EBUSY;
	} else if (phydev->state < PHY_UP || phydev->state > PHY_CABLETEST) {
		nl_set_err_msg(extack, "PHY not configured. Try setting interface up");
		ret = -EBUSY;
	}
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_start_cable_test(struct phy_device *phydev, struct netlink_ext_ack *extack)
{
	bool supported = phydev->drv && phydev->drv->cable_test_start && phydev->drv->cable_test_get_status;

	return phy_cable_test_refuse(phydev, extack, supported, "PHY driver does not support cable testing");
}

int phy_start_cable_test_tdr(struct phy_device *phydev, struct netlink_ext_ack *extack,
			     const struct phy_tdr_config *)
{
	bool supported = phydev->drv && phydev->drv->cable_test_tdr_start && phydev->drv->cable_test_get_status;

	return phy_cable_test_refuse(phydev, extack, supported, "PHY driver does not support cable test TDR");
}

const struct ethtool_phy_ops phy_ethtool_phy_ops = {
	.get_sset_count = phy_ethtool_get_sset_count,
	.get_strings = phy_ethtool_get_strings,
	.get_stats = phy_ethtool_get_stats,
	.get_plca_cfg = phy_ethtool_get_plca_cfg,
	.set_plca_cfg = phy_ethtool_set_plca_cfg,
	.get_plca_status = phy_ethtool_get_plca_status,
	.start_cable_test = phy_start_cable_test,
	.start_cable_test_tdr = phy_start_cable_test_tdr,
};

/* Time stamping, for the device core. */

static int phy_timestamp_config_get(struct phy_device *phydev, struct kernel_hwtstamp_config *)
{
	return phydev ? -EOPNOTSUPP : -ENODEV;
}

static int phy_timestamp_config_set(struct phy_device *phydev, struct kernel_hwtstamp_config *config,
				    struct netlink_ext_ack *extack)
{
	if (!phydev)
		return -ENODEV;
	if (phy_has_hwtstamp(phydev))
		return phydev->mii_ts->hwtstamp(phydev->mii_ts, config, extack);
	return -EOPNOTSUPP;
}

const struct phylib_stubs phy_timestamp_stubs = {
	.hwtstamp_get = phy_timestamp_config_get,
	.hwtstamp_set = phy_timestamp_config_set,
};
