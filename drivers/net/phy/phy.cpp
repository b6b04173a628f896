// The PHY library's running side: the state machine that drives an
// attached PHY (start and stop, the polled or interrupt-driven link
// check, error handling, lowering and restoring the advertised speed,
// the link messages), the dispatchers through which it reaches a driver
// or the generic code, and the PHY's face towards user space: link
// settings, Wake-on-LAN, EEE, loopback, statistics, cable tests, PLCA,
// the MII register ioctls and time stamping. The operation tables ethtool
// and the device core call are installed by the library's start-up.
#include <zelvo/phy.h>
#include <zelvo/phylib_stubs.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/ethtool_netlink.h>
#include <zelvo/interrupt.h>
#include <zelvo/net_tstamp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/sfp.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <zelvo/workqueue.h>
#include <net/netlink.h>
#include <uapi/ethtool_netlink.h>
#include <uapi/sockios.h>

// Runs an attached PHY as a state machine on a single delayed work item, with the PHY's lock
// guarding its state and settings. phy_start sets PHY_UP and queues a run; that run starts
// negotiation, reads the link and settles in PHY_RUNNING or PHY_NOLINK, and a polled PHY then
// queues its own next run. Link changes leave through the phy_link_change hook, while a failed
// step leads to PHY_ERROR, whose run takes the link down and suspends the PHY. New link settings
// from ethtool are recorded under the same lock, then applied by the machine if the PHY is
// started, or directly if not.
const struct phylib_stubs *phylib_stubs;

static const char *const phy_state_names[] = {
	"DOWN", "READY", "HALTED", "ERROR", "UP", "RUNNING", "NOLINK", "CABLETEST",
};
// The assertion checks the count, not the order: the names must follow the enum by hand. With
// PHY_CABLETEST last, eight names serve indices 0 to 7, and a state added behind it needs a new
// bound here as well.
static_assert(ARRAY_SIZE(phy_state_names) == PHY_CABLETEST + 1, "a name for every state");

const char *phy_state_to_str(enum phy_state st)
{
	// The cast turns a negative value into a huge one, so one comparison covers both ends of the
	// range. A state out of range gives null, not a text.
	return (unsigned int)st < ARRAY_SIZE(phy_state_names) ? phy_state_names[st] : nullptr;
}

/* Dispatchers. */

int phy_config_aneg(struct phy_device *phydev)
{
	if (phydev->drv && phydev->drv->config_aneg)
		return phydev->drv->config_aneg(phydev);
	// The driver's own operation wins. Without one, a PHY reachable by Clause 45 alone must take
	// the Clause 45 code, and the rest use the Clause 22 registers.
	if (phy_is_c45_only(phydev))
		return genphy_c45_config_aneg(phydev);
	return genphy_config_aneg(phydev);
}

// Positive means negotiation is complete, 0 that it is still going on, negative an error;
// phy_poll_aneg_done relies on these three.
int phy_aneg_done(struct phy_device *phydev)
{
	if (phydev->drv && phydev->drv->aneg_done)
		return phydev->drv->aneg_done(phydev);
	// The test here is is_c45, wider than the phy_is_c45_only used when configuring, so a PHY with
	// both register sets can be configured through Clause 22 and asked for completion through
	// Clause 45.
	if (phydev->is_c45)
		return genphy_c45_aneg_done(phydev);
	return genphy_aneg_done(phydev);
}

// Unlike its neighbours this does not consult the driver: the generic restart is used even where
// the driver has its own config_aneg.
int phy_restart_aneg(struct phy_device *phydev)
{
	if (phy_is_c45_only(phydev))
		return genphy_c45_restart_aneg(phydev);
	return genphy_restart_aneg(phydev);
}

int phy_read_status(struct phy_device *phydev)
{
	// A PHY can lose its driver while still attached; -EIO then travels up through
	// phy_check_link_status, and a machine run turns it into PHY_ERROR.
	if (!phydev->drv)
		return -EIO;
	if (phydev->drv->read_status)
		return phydev->drv->read_status(phydev);
	return genphy_read_status(phydev);
}

/* Link changes. */

// The notifier is installed at attachment; a PHY run without one has
// nobody to tell.
static void phy_link_up(struct phy_device *phydev)
{
	if (phydev->phy_link_change)
		phydev->phy_link_change(phydev, true);
}

static void phy_link_down(struct phy_device *phydev)
{
	if (phydev->phy_link_change)
		phydev->phy_link_change(phydev, false);
	// Counted whether or not a notifier is installed. A cable test reports the link down through
	// here too, so it adds to the count as well.
	phydev->link_down_events++;
}

// The testing bit of the attached device, with the link-watch event its
// change fires.
static void phy_mark_testing(struct phy_device *phydev, bool testing)
{
	struct net_device *dev = phydev->attached_dev;
	bool changed;

	if (!dev)
		return;
	// The atomic test-and-change tells whether the bit really moved, so setting a bit that is
	// already set, or clearing a clear one, fires no event.
	if (testing)
		changed = !test_and_set_bit(STATE_TESTING, &dev->state_bits);
	else
		changed = test_and_clear_bit(STATE_TESTING, &dev->state_bits);
	if (changed)
		linkwatch_fire_event(dev);
}

// Reads the link and moves a started PHY between running and no link,
// telling the attached device. A PHY in loopback keeps its state: some
// report the link down then.
static int phy_check_link_status(struct phy_device *phydev)
{
	int err;

	lockdep_assert_held_mutex(&phydev->lock);
	// Success without a read: the state and the last link result stay as they were until loopback
	// is switched off.
	if (phydev->loopback_enabled)
		return 0;
	err = phy_read_status(phydev);
	if (err)
		return err;
	// The comparison is with the state, not with the previous link value. A PHY coming from PHY_UP
	// therefore gets one report in either case: link 1 leads to PHY_RUNNING and an up report, link
	// 0 to PHY_NOLINK and a down report. Later polls with the same result report nothing.
	if (phydev->link && phydev->state != PHY_RUNNING) {
		phy_check_downshift(phydev);
		// The state is set before the notifier runs, so the hook already sees the new one.
		phydev->state = PHY_RUNNING;
		phy_link_up(phydev);
	} else if (!phydev->link && phydev->state != PHY_NOLINK) {
		phydev->state = PHY_NOLINK;
		phy_link_down(phydev);
	}
	return 0;
}

// With negotiation off, the requested pair, or the nearest the PHY supports.
static void phy_sanitize_settings(struct phy_device *phydev)
{
	// The final false asks for the nearest match instead of an exact one. If nothing supported
	// fits, both values become unknown, so a stale request is not kept.
	const struct phy_setting *set = phy_lookup_setting(phydev->speed, phydev->duplex, phydev->supported, false);

	phydev->speed = set ? set->speed : PHY_SPEED_UNKNOWN;
	phydev->duplex = set ? set->duplex : DUPLEX_UNKNOWN;
}

// The form for callers that already hold the lock; phy_start_aneg below takes it itself. Calling
// that one with the lock held would deadlock.
static int _phy_start_aneg(struct phy_device *phydev)
{
	int err;

	lockdep_assert_held_mutex(&phydev->lock);
	if (!phydev->drv)
		return -EIO;
	if (!phydev->autoneg)
		phy_sanitize_settings(phydev);
	err = phy_config_aneg(phydev);
	if (err < 0)
		return err;
	// A started PHY has its link read at once, which moves it out of PHY_UP. A stopped one is just
	// configured, and its state is left alone.
	return phy_is_started(phydev) ? phy_check_link_status(phydev) : 0;
}

int phy_start_aneg(struct phy_device *phydev)
{
	int err;

	mutex_lock(&phydev->lock);
	err = _phy_start_aneg(phydev);
	mutex_unlock(&phydev->lock);
	return err;
}

/* Scheduling. */

void phy_queue_state_machine(struct phy_device *phydev, unsigned long jiffies)
{
	// mod_delayed_work moves the timer of work already pending instead of adding a second entry. A
	// trigger with delay 0 thus pulls a poll due in a second forward to now, and at most one run
	// is pending.
	mod_delayed_work(system_power_efficient_wq, &phydev->state_queue, jiffies);
}

void phy_start_machine(struct phy_device *phydev) { phy_queue_state_machine(phydev, 0); }

void phy_trigger_machine(struct phy_device *phydev) { phy_queue_state_machine(phydev, 0); }

void phy_mac_interrupt(struct phy_device *phydev) { phy_trigger_machine(phydev); }

// Moves the PHY to the error state, which takes the link down on the run
// it schedules; the caller holds the lock.
static void phy_process_error(struct phy_device *phydev)
{
	if (!mutex_is_locked(&phydev->lock))
		phydev_err(phydev, "PHY-device data unsafe context\n");
	// The link is not touched here, since the caller holds the lock: the queued run finds
	// PHY_ERROR, reports the link down and suspends the PHY after releasing the lock.
	phydev->state = PHY_ERROR;
	phy_trigger_machine(phydev);
}

// For callers that hold the lock, such as a driver's handle_interrupt, which phy_interrupt runs
// under it. The warning leaves a stack trace that shows where the error was raised.
void phy_error(struct phy_device *phydev)
{
	WARN_ON(1);
	phy_process_error(phydev);
}

/* The state machine. */

// Finishes a test that ended or failed and puts the hardware back as
// initialisation leaves it; the lock is held.
static void phy_abort_cable_test(struct phy_device *phydev)
{
	// The report is closed before the hardware is set up again, so user space gets its end notice
	// even if phy_init_hw fails.
	ethnl_cable_test_finished(phydev);
	if (phy_init_hw(phydev))
		phydev_err(phydev, "Error while aborting cable test");
}

void phy_state_machine(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct phy_device *phydev = container_of(dwork, struct phy_device, state_queue);
	// Remembers which step ran, so that the warning further down can print its name along with the
	// error code.
	const void *func = nullptr;
	enum phy_state old_state;
	bool finished = false;
	bool unlocked = false;
	int err = 0;

	mutex_lock(&phydev->lock);
	// Kept for the comparison after the switch, which decides whether the driver hears of a state
	// change.
	old_state = phydev->state;
	switch (old_state) {
	case PHY_DOWN:
	case PHY_READY:
		break;
	case PHY_UP:
		// Leads on to PHY_RUNNING or PHY_NOLINK in this same run, as _phy_start_aneg reads the
		// link of a started PHY.
		err = _phy_start_aneg(phydev);
		func = (const void *)&_phy_start_aneg;
		break;
	case PHY_NOLINK:
	case PHY_RUNNING:
		err = phy_check_link_status(phydev);
		func = (const void *)&phy_check_link_status;
		break;
	case PHY_CABLETEST:
		// No null checks: phy_cable_test_begin enters this state only after it has found this
		// operation in the driver.
		err = phydev->drv->cable_test_get_status(phydev, &finished);
		if (err)
			phy_abort_cable_test(phydev);
		else if (finished)
			ethnl_cable_test_finished(phydev);
		// A failed test and a finished one go on alike: the testing mark is cleared and
		// negotiation starts afresh. The test's own error is replaced by the result of
		// phy_start_aneg, so a failed test alone does not lead to PHY_ERROR. While the test runs,
		// neither flag is set and the state stays.
		if (err || finished) {
			phy_mark_testing(phydev, false);
			phydev->state = PHY_UP;
			// phy_start_aneg takes the lock itself, so it must be released first; the flag keeps
			// the common unlock below from releasing it twice.
			mutex_unlock(&phydev->lock);
			unlocked = true;
			err = phy_start_aneg(phydev);
			func = (const void *)&_phy_start_aneg;
		}
		break;
	case PHY_HALTED:
	case PHY_ERROR:
		// Clearing the link first makes the down report a single one: another run in the same
		// state finds link 0 and goes straight to the suspend.
		if (phydev->link) {
			phydev->link = 0;
			phy_link_down(phydev);
		}
		mutex_unlock(&phydev->lock);
		unlocked = true;
		phy_suspend(phydev);
		break;
	}
	if (!unlocked)
		mutex_unlock(&phydev->lock);

	// The device went away: nothing left to tell or to schedule.
	if (err == -ENODEV)
		return;
	// The lock was released above, so it is taken again for the move to PHY_ERROR. That queues an
	// immediate run, which does the taking down.
	if (err < 0) {
		pr_warn("%pS: returned: %d\n", func, err);
		mutex_lock(&phydev->lock);
		phy_process_error(phydev);
		mutex_unlock(&phydev->lock);
	}

	// Sees the changes made during this run. phy_stop changes the state before it calls the
	// machine, and so notifies the driver itself.
	if (phydev->state != old_state && phydev->drv && phydev->drv->link_change_notify)
		phydev->drv->link_change_notify(phydev);

	// Polled PHYs are read again in a second; the others wait for their
	// interrupt (a cable test the driver wants polled is polled).
	mutex_lock(&phydev->lock);
	// PHY_HALTED and PHY_ERROR do not count as started, so polling ends there without an explicit
	// cancel.
	if (phy_polling_mode(phydev) && phy_is_started(phydev))
		phy_queue_state_machine(phydev, PHY_STATE_TIME);
	mutex_unlock(&phydev->lock);
}

void phy_start(struct phy_device *phydev)
{
	mutex_lock(&phydev->lock);
	// A start is valid from just these two states. A second start, or one after an error without a
	// stop in between, warns and changes nothing.
	if (phydev->state != PHY_READY && phydev->state != PHY_HALTED) {
		WARN(1, "called from state %s\n", phy_state_to_str(phydev->state));
		goto out;
	}
	if (phydev->sfp_bus)
		sfp_upstream_start(phydev->sfp_bus);
	// A PHY that will not wake still runs; its link reads tell the rest.
	__phy_resume(phydev);
	// Set before the run is queued; in PHY_READY or PHY_HALTED the machine would not start
	// negotiation.
	phydev->state = PHY_UP;
	phy_start_machine(phydev);
out:
	mutex_unlock(&phydev->lock);
}

void phy_stop(struct phy_device *phydev)
{
	enum phy_state old_state;

	// Stopping twice, or before the first start, warns and returns. PHY_ERROR is accepted, so a
	// failed PHY can be halted and then started again.
	if (phydev->state == PHY_READY || phydev->state == PHY_HALTED) {
		WARN(1, "called from state %s\n", phy_state_to_str(phydev->state));
		return;
	}

	mutex_lock(&phydev->lock);
	old_state = phydev->state;
	// A running test must be closed here: once the state is PHY_HALTED the machine no longer asks
	// the driver about it, and the report and the testing mark would stay open.
	if (old_state == PHY_CABLETEST) {
		phy_abort_cable_test(phydev);
		phy_mark_testing(phydev, false);
	}
	if (phydev->sfp_bus)
		sfp_upstream_stop(phydev->sfp_bus);
	phydev->state = PHY_HALTED;
	// The direct machine run below begins with PHY_HALTED as its old state and would see no
	// change, so the driver is told here.
	if (phydev->drv && phydev->drv->link_change_notify)
		phydev->drv->link_change_notify(phydev);
	// The machine takes the lock itself, so it has to be free before the direct call.
	mutex_unlock(&phydev->lock);

	// Reports the link down and suspends the PHY now, not a tick later.
	phy_state_machine(&phydev->state_queue.work);

	// Only the PHY's own work item: the caller may hold RTNL, which queued
	// work elsewhere may be waiting for.
	cancel_delayed_work_sync(&phydev->state_queue);
	mutex_lock(&phydev->lock);
	if (phy_is_started(phydev))
		phydev->state = PHY_UP;
	mutex_unlock(&phydev->lock);
}

/* Interrupts. */

static irqreturn_t phy_interrupt(int, void *phy_dat)
{
	struct phy_device *phydev = (struct phy_device *)phy_dat;
	irqreturn_t ret;

	// The handler takes a mutex and may sleep, which is possible because phy_request_interrupt
	// installs it as the threaded part. It also keeps the driver's handler from running in the
	// middle of a state change.
	mutex_lock(&phydev->lock);
	ret = phydev->drv->handle_interrupt(phydev);
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_interrupts_off(struct phy_device *phydev)
{
	// The field is the request and config_intr carries it out: the driver is called the same way
	// for on and off, and interrupts says which is meant.
	phydev->interrupts = 0;
	if (phydev->drv && phydev->drv->config_intr)
		return phydev->drv->config_intr(phydev);
	return 0;
}

void phy_request_interrupt(struct phy_device *phydev)
{
	// With no primary handler the kernel requires the one-shot flag: the line stays masked until
	// the thread is done. The PHY must have a driver with config_intr and handle_interrupt, as
	// neither is checked here.
	int err = request_threaded_irq((unsigned int)phydev->irq, nullptr, phy_interrupt,
				       IRQREQ_ONESHOT | IRQREQ_SHARED, phydev_name(phydev), phydev);

	if (err) {
		phydev_warn(phydev, "Error %d requesting IRQ %d, falling back to polling\n", err, phydev->irq);
		// PHY_POLL in irq is what makes the machine queue its own runs; without it nothing would
		// look at the link again.
		phydev->irq = PHY_POLL;
		return;
	}
	phydev->interrupts = 1;
	if (phydev->drv->config_intr(phydev)) {
		phydev_warn(phydev, "Can't enable interrupt, falling back to polling\n");
		// The line is freed before irq is overwritten, since the number is needed to free it.
		free_irq((unsigned int)phydev->irq, phydev);
		phydev->irq = PHY_POLL;
	}
}

void phy_free_interrupt(struct phy_device *phydev)
{
	// The PHY is told to stop raising interrupts before its handler goes away; on a shared line
	// nobody would answer them afterwards.
	phy_interrupts_off(phydev);
	free_irq((unsigned int)phydev->irq, phydev);
}

/* Speed down and up. */

// Up to 100 polls a tenth of a second apart: 0 once negotiated.
static int phy_poll_aneg_done(struct phy_device *phydev)
{
	int ret = 0;

	// It sleeps before the first check, so a result takes at least 100 ms and a timeout about 100
	// x 100 ms = 10 s. A negative answer ends the loop too, being nonzero.
	for (int i = 0; i < 100 && !ret; i++) {
		msleep(100);
		ret = phy_aneg_done(phydev);
	}
	if (ret < 0)
		return ret;
	return ret ? 0 : -ETIMEDOUT;
}

int phy_speed_down(struct phy_device *phydev, bool sync)
{
	DECLARE_LINK_MODES(adv_tmp);
	int ret = 0;

	mutex_lock(&phydev->lock);
	// With a forced speed there is no advertisement to lower, and the call succeeds without doing
	// anything.
	if (!phydev->autoneg)
		goto out;
	linkmode_copy(adv_tmp, phydev->advertising);
	ret = phy_advertise_slowest_common(phydev);
	if (ret)
		goto out;
	// The old set is saved once the lowering has worked, so a failure leaves adv_old alone. If 10,
	// 100 and 1000 were advertised and the partner shares 10, advertising shrinks to the 10 modes
	// and adv_old holds the full set for phy_speed_up.
	linkmode_copy(phydev->adv_old, adv_tmp);
	if (linkmode_equal(phydev->advertising, adv_tmp))
		goto out;
	ret = phy_config_aneg(phydev);
	if (ret)
		goto out;
	// With sync the caller waits for negotiation, the lock held throughout; without it the call
	// returns as soon as the new advertisement is configured.
	ret = sync ? phy_poll_aneg_done(phydev) : 0;
out:
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_speed_up(struct phy_device *phydev)
{
	DECLARE_LINK_MODES(adv_tmp);
	int ret = 0;

	mutex_lock(&phydev->lock);
	// An empty adv_old means that no lowering is waiting to be undone.
	if (!phydev->autoneg || linkmode_empty(phydev->adv_old))
		goto out;
	linkmode_copy(adv_tmp, phydev->advertising);
	linkmode_copy(phydev->advertising, phydev->adv_old);
	// Cleared so that a second call does not bring back an outdated set over a later change by the
	// user.
	linkmode_zero(phydev->adv_old);
	// Negotiation takes the link down for a while, so it is restarted just when the advertisement
	// really differs.
	if (!linkmode_equal(phydev->advertising, adv_tmp))
		ret = phy_config_aneg(phydev);
out:
	mutex_unlock(&phydev->lock);
	return ret;
}

/* Messages. */

static const char *phy_pause_str(struct phy_device *phydev)
{
	bool local_pause, local_asym_pause;

	if (!phydev->autoneg)
		return "off";
	local_pause = linkmode_test_bit(ETH_LINK_MODE_Pause, phydev->advertising);
	local_asym_pause = linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, phydev->advertising);
	// Resolves flow control from both sides' bits. Symmetric pause on both gives rx/tx. If we
	// offer both bits and the partner only the asymmetric one, we receive pause frames: rx. If we
	// offer only the asymmetric bit and the partner both, we send them: tx.
	if (local_pause && phydev->pause)
		return "rx/tx";
	if (local_asym_pause && phydev->asym_pause) {
		if (local_pause)
			return "rx";
		if (phydev->pause)
			return "tx";
	}
	return "off";
}

void phy_print_status(struct phy_device *phydev)
{
	if (phydev->link)
		netdev_info(phydev->attached_dev, "Link is Up - %s/%s %s- flow control %s\n",
			    phy_speed_to_str(phydev->speed), phy_duplex_to_str((unsigned int)phydev->duplex),
			    phydev->downshifted_rate ? "(downshifted) " : "", phy_pause_str(phydev));
	else
		netdev_info(phydev->attached_dev, "Link is Down\n");
}

/* Link settings. */

void phy_ethtool_ksettings_get(struct phy_device *phydev, struct ethtool_link_ksettings *cmd)
{
	mutex_lock(&phydev->lock);
	linkmode_copy(cmd->link_modes.supported, phydev->supported);
	linkmode_copy(cmd->link_modes.advertising, phydev->advertising);
	linkmode_copy(cmd->link_modes.lp_advertising, phydev->lp_advertising);
	cmd->base.speed = (u32)phydev->speed;
	cmd->base.duplex = (u8)phydev->duplex;
	cmd->base.master_slave_cfg = phydev->master_slave_get;
	cmd->base.master_slave_state = phydev->master_slave_state;
	cmd->base.rate_matching = (u8)phydev->rate_matching;
	// MoCA runs over coaxial cable, so its port is BNC whatever the PHY has recorded.
	cmd->base.port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? PORT_BNC : (u8)phydev->port;
	cmd->base.transceiver = phydev->is_internal ? XCVR_INTERNAL : XCVR_EXTERNAL;
	cmd->base.phy_address = (u8)phydev->mdio.addr;
	cmd->base.autoneg = phydev->autoneg;
	cmd->base.eth_tp_mdix_ctrl = phydev->mdix_ctrl;
	cmd->base.eth_tp_mdix = phydev->mdix;
	mutex_unlock(&phydev->lock);
}

int phy_ethtool_ksettings_set(struct phy_device *phydev, const struct ethtool_link_ksettings *cmd)
{
	DECLARE_LINK_MODES(advertising);
	u8 autoneg = cmd->base.autoneg;
	u8 duplex = cmd->base.duplex;
	u32 speed = cmd->base.speed;

	if (cmd->base.phy_address != phydev->mdio.addr)
		return -EINVAL;
	// Modes the PHY lacks are dropped silently. If nothing remains while negotiation is on, the
	// request is refused below.
	linkmode_and(advertising, cmd->link_modes.advertising, phydev->supported);
	if (autoneg != AUTONEG_ENABLE && autoneg != AUTONEG_DISABLE)
		return -EINVAL;
	if (autoneg == AUTONEG_ENABLE && linkmode_empty(advertising))
		return -EINVAL;
	// Forced mode takes 10, 100 or 1000 with a definite duplex. Forcing 2500, or 100 with unknown
	// duplex, gives -EINVAL; all checks come before the lock, so a refused request changes
	// nothing.
	if (autoneg == AUTONEG_DISABLE &&
	    ((speed != 10 && speed != 100 && speed != 1000) || (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL)))
		return -EINVAL;

	mutex_lock(&phydev->lock);
	phydev->autoneg = autoneg;
	if (autoneg == AUTONEG_DISABLE) {
		phydev->speed = (int)speed;
		phydev->duplex = duplex;
	}
	linkmode_copy(phydev->advertising, advertising);
	// The Autoneg bit follows the autoneg field, whatever the caller put in its mask.
	linkmode_mod_bit(ETH_LINK_MODE_Autoneg, phydev->advertising, autoneg == AUTONEG_ENABLE);
	phydev->master_slave_set = cmd->base.master_slave_cfg;
	phydev->mdix_ctrl = cmd->base.eth_tp_mdix_ctrl;
	// A started PHY renegotiates through its machine, a stopped one now.
	if (phy_is_started(phydev)) {
		// Going back to PHY_UP makes the next run negotiate; in PHY_RUNNING it would merely read
		// the link.
		phydev->state = PHY_UP;
		phy_trigger_machine(phydev);
	} else {
		_phy_start_aneg(phydev);
	}
	mutex_unlock(&phydev->lock);
	return 0;
}

int phy_ethtool_get_link_ksettings(struct net_device *ndev, struct ethtool_link_ksettings *cmd)
{
	if (!ndev->phydev)
		return -ENODEV;
	phy_ethtool_ksettings_get(ndev->phydev, cmd);
	return 0;
}

int phy_ethtool_set_link_ksettings(struct net_device *ndev, const struct ethtool_link_ksettings *cmd)
{
	if (!ndev->phydev)
		return -ENODEV;
	return phy_ethtool_ksettings_set(ndev->phydev, cmd);
}

int phy_ethtool_nway_reset(struct net_device *ndev)
{
	struct phy_device *phydev = ndev->phydev;
	int ret;

	if (!phydev)
		return -ENODEV;
	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	ret = phy_restart_aneg(phydev);
	mutex_unlock(&phydev->lock);
	return ret;
}

/* Wake-on-LAN and EEE. */

int phy_ethtool_set_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
	int ret;

	if (!phydev->drv || !phydev->drv->set_wol)
		return -EOPNOTSUPP;
	mutex_lock(&phydev->lock);
	ret = phydev->drv->set_wol(phydev, wol);
	mutex_unlock(&phydev->lock);
	return ret;
}

void phy_ethtool_get_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
	// Without driver support wol is left as the caller filled it.
	if (!phydev->drv || !phydev->drv->get_wol)
		return;
	mutex_lock(&phydev->lock);
	phydev->drv->get_wol(phydev, wol);
	mutex_unlock(&phydev->lock);
}

int phy_ethtool_get_eee(struct phy_device *phydev, struct ethtool_eee *data)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	ret = genphy_c45_ethtool_get_eee(phydev, data);
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_ethtool_set_eee(struct phy_device *phydev, struct ethtool_eee *data)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	ret = genphy_c45_ethtool_set_eee(phydev, data);
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_init_eee(struct phy_device *phydev, bool clk_stop_enable)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	// Negative is an error, 0 means EEE is not active on this link, positive that it is. The
	// positive value must not reach the caller, so the return below turns it into 0.
	ret = genphy_c45_eee_is_active(phydev, nullptr, nullptr, nullptr);
	if (ret < 0)
		return ret;
	if (!ret)
		return -EPROTONOSUPPORT;
	if (clk_stop_enable)
		ret = phy_set_bits_mmd(phydev, MDIO_MMD_PCS, MDIO_CTRL1, PCS_CTRL1_CLOCK_STOP);
	return ret < 0 ? ret : 0;
}

int phy_get_eee_err(struct phy_device *phydev)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	ret = phy_read_mmd(phydev, MDIO_MMD_PCS, PCS_EEE_WAKE_ERRORS);
	mutex_unlock(&phydev->lock);
	return ret;
}

/* Loopback and statistics. */

int phy_loopback(struct phy_device *phydev, bool enable)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	// Switching on twice gives -EBUSY and off twice -EINVAL, so the flag matches what the hardware
	// was last told. While it is set, phy_check_link_status skips its reads.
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

int phy_ethtool_get_sset_count(struct phy_device *phydev)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	// The three operations count as one feature. Asking for them together here is what lets the
	// strings and statistics calls below use theirs unchecked.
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

/* PLCA. */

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
		// A pointer to member lets one loop check the six fields, each with its own message.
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
	// A scratch copy of the PHY's present settings, used for checking; it is freed on each path
	// past this point.
	curr_plca_cfg = (struct phy_plca_cfg *)kmalloc(sizeof(*curr_plca_cfg), GFP_KERNEL);
	if (!curr_plca_cfg)
		return -ENOMEM;

	mutex_lock(&phydev->lock);
	ret = phydev->drv->get_plca_cfg(phydev, curr_plca_cfg);
	if (ret)
		goto out;
	for (const auto &f : fields) {
		// A negative value means unsupported in the present settings and not requested in the new
		// ones. Present -1 with a request of 8 is refused; -1 with a request of -1 passes.
		if (curr_plca_cfg->*f.field < 0 && plca_cfg->*f.field >= 0) {
			nl_set_err_msg(extack, f.msg);
			ret = -EINVAL;
			goto out;
		}
	}
	if (plca_cfg->enabled > 0) {
		// Works out the node ID that would be in force. If the PHY holds 255, which stands for not
		// set, enabling without an ID is refused, while enabling with ID 3 passes. The driver
		// below still gets the caller's request, not this merged copy.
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

/* Cable tests. */

// Starts a plain test (config null) or a TDR run: the report is prepared,
// the link reported down for the test's length, and the machine then
// watches the driver until it says the test is over.
static int phy_cable_test_begin(struct phy_device *phydev, struct netlink_ext_ack *extack,
				const struct phy_tdr_config *config, bool tdr)
{
	int err;

	bool can_start = phydev->drv && (tdr ? !!phydev->drv->cable_test_tdr_start : !!phydev->drv->cable_test_start);

	if (!can_start || !phydev->drv->cable_test_get_status) {
		nl_set_err_msg(extack, tdr ? "PHY driver does not support cable test TDR"
					   : "PHY driver does not support cable testing");
		return -EOPNOTSUPP;
	}
	mutex_lock(&phydev->lock);
	if (phydev->state == PHY_CABLETEST) {
		nl_set_err_msg(extack, "PHY already performing a test");
		err = -EBUSY;
		goto out;
	}
	// States below PHY_UP are DOWN, READY, HALTED and ERROR: the machine is not running there and
	// would not follow the test to its end.
	if (phydev->state < PHY_UP || phydev->state > PHY_CABLETEST) {
		nl_set_err_msg(extack, "PHY not configured. Try setting interface up");
		err = -EBUSY;
		goto out;
	}
	// The report is allocated before the link is touched, so running out of memory leaves a
	// working link alone.
	err = ethnl_cable_test_alloc(phydev, tdr ? ETHNL_KMSG_CABLE_TEST_TDR_NTF : ETHNL_KMSG_CABLE_TEST_NTF);
	if (err)
		goto out;

	// The link is down while the pairs are under test.
	phy_link_down(phydev);
	phy_mark_testing(phydev, true);
	err = tdr ? phydev->drv->cable_test_tdr_start(phydev, config) : phydev->drv->cable_test_start(phydev);
	// Undoes the steps above in reverse order; the state was not changed yet, so the machine
	// carries on as before.
	if (err) {
		phy_mark_testing(phydev, false);
		phy_link_up(phydev);
		ethnl_cable_test_free(phydev);
		goto out;
	}
	phydev->state = PHY_CABLETEST;
	// A polled PHY needs this run to begin asking for the result; one with an interrupt is looked
	// at when that fires.
	if (phy_polling_mode(phydev))
		phy_trigger_machine(phydev);
out:
	mutex_unlock(&phydev->lock);
	return err;
}

int phy_start_cable_test(struct phy_device *phydev, struct netlink_ext_ack *extack)
{
	return phy_cable_test_begin(phydev, extack, nullptr, false);
}

int phy_start_cable_test_tdr(struct phy_device *phydev, struct netlink_ext_ack *extack,
			     const struct phy_tdr_config *config)
{
	return phy_cable_test_begin(phydev, extack, config, true);
}

int phy_cable_test_report_pair(struct phy_device *phydev, int pair, int result, int length_cm)
{
	int err;

	// Pairs can be reported just while a test's message is open; outside a test there is no skb to
	// add them to.
	if (!phydev->skb)
		return -EINVAL;
	err = ethnl_cable_test_result(phydev, (u8)pair, (u8)result);
	// A negative length means the driver has no distance to give, so the pair gets its result
	// without a fault length.
	if (err || length_cm < 0)
		return err;
	return ethnl_cable_test_fault_length(phydev, (u8)pair, (u32)length_cm);
}

/* The MII register ioctls. */

static struct mii_ioctl_data *phy_mii_data(struct ifreq *ifr) { return (struct mii_ioctl_data *)&ifr->ifr_ifindex; }

// A write to the PHY's own control, advertisement or gigabit control
// register also changes what the library believes: 1 when that changed
// the settings, so negotiation must start again.
static int phy_mii_write_noted(struct phy_device *phydev, u16 devad, u16 val)
{
	DECLARE_LINK_MODES(adv);
	int change_autoneg = 0;

	switch (devad) {
	case MII_BMCR:
		// With neither reset nor negotiation asked for, the value forces speed and duplex: 0x2100
		// has the 100 Mbit and full duplex bits, so it records 100/full. A set reset bit counts as
		// negotiation on.
		if (!(val & (BMCR_RESET | BMCR_AN_ENABLE))) {
			if (phydev->autoneg)
				change_autoneg = 1;
			// Just the switch between forced and negotiated returns 1. A new speed while already
			// forced is recorded and returns 0, as the caller's register write carries it to the
			// PHY.
			phydev->autoneg = 0;
			phydev->duplex = val & BMCR_FULL_DUPLEX ? DUPLEX_FULL : DUPLEX_HALF;
			if (val & BMCR_SPEED1000)
				phydev->speed = 1000;
			else if (val & BMCR_SPEED100)
				phydev->speed = 100;
			else
				phydev->speed = 10;
		} else {
			if (!phydev->autoneg)
				change_autoneg = 1;
			phydev->autoneg = 1;
		}
		return change_autoneg;
	case MII_ADVERTISE:
		// The old set is copied first because the update works in place; comparing the two tells
		// whether the write meant a change.
		linkmode_copy(adv, phydev->advertising);
		mii_lpa_mod_linkmode(phydev->advertising, val);
		return !linkmode_equal(adv, phydev->advertising);
	case MII_CTRL1000:
		linkmode_copy(adv, phydev->advertising);
		mii_ctrl1000_mod_linkmode(phydev->advertising, val);
		return !linkmode_equal(adv, phydev->advertising);
	default:
		return 0;
	}
}

static int phy_mii_hwtstamp(struct phy_device *phydev, struct ifreq *ifr)
{
	struct kernel_hwtstamp_config kernel_cfg = {};
	struct netlink_ext_ack extack = {};
	struct hwtstamp_user_config cfg;
	int ret;

	if (!phy_has_hwtstamp(phydev))
		return -EOPNOTSUPP;
	if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
		return -EFAULT;
	hwtstamp_config_to_kernel(&kernel_cfg, &cfg);
	// The time stamping code may adjust kernel_cfg, for instance to a wider filter, so the result
	// is copied back to the user below.
	ret = phydev->mii_ts->hwtstamp(phydev->mii_ts, &kernel_cfg, &extack);
	if (ret)
		return ret;
	hwtstamp_config_from_kernel(&cfg, &kernel_cfg);
	return copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)) ? -EFAULT : 0;
}

int phy_mii_ioctl(struct phy_device *phydev, struct ifreq *ifr, int cmd)
{
	struct mii_ioctl_data *mii_data = phy_mii_data(ifr);
	struct mii_bus *bus = phydev->mdio.bus;
	u16 val = mii_data->val_in;
	int prtad, devad, ret;
	bool c45;

	switch (cmd) {
	case SIOCGMIIPHY:
		// Besides giving the address, this request goes on to read the register in reg_num, so one
		// call answers both.
		mii_data->phy_id = (u16)phydev->mdio.addr;
		fallthrough;
	case SIOCGMIIREG:
		if ((mii_data->phy_id & MII_PHY_ID_C45_MASK) == MII_PHY_ID_C45)
			ret = mdiobus_c45_read(bus, MII_PHY_ID_PRTAD(mii_data->phy_id),
					       MII_PHY_ID_DEVAD(mii_data->phy_id), mii_data->reg_num);
		else
			ret = mdiobus_read(bus, mii_data->phy_id, mii_data->reg_num);
		// Tools read the answer as a value: an error arrives as its low bits.
		mii_data->val_out = (u16)ret;
		return 0;
	case SIOCSMIIREG: {
		int changed = 0;

		c45 = (mii_data->phy_id & MII_PHY_ID_C45_MASK) == MII_PHY_ID_C45;
		if (c45) {
			prtad = MII_PHY_ID_PRTAD(mii_data->phy_id);
			devad = MII_PHY_ID_DEVAD(mii_data->phy_id);
		} else {
			// In the Clause 22 form reg_num is the register itself, kept in devad; in the Clause
			// 45 form devad is the device and reg_num the register within it.
			prtad = mii_data->phy_id;
			devad = mii_data->reg_num;
		}
		// The ioctl can address other devices on the bus too; a write to one of those must not
		// alter this PHY's settings.
		if (prtad == phydev->mdio.addr)
			changed = phy_mii_write_noted(phydev, (u16)devad, val);
		if (c45)
			mdiobus_c45_write(bus, prtad, devad, mii_data->reg_num, val);
		else
			mdiobus_write(bus, prtad, devad, val);
		// A reset wipes what was configured, so the PHY is initialised again. This comes before
		// the check for changed settings and replaces the plain renegotiation.
		if (prtad == phydev->mdio.addr && devad == MII_BMCR && (val & BMCR_RESET))
			return phy_init_hw(phydev);
		if (changed)
			return phy_start_aneg(phydev);
		return 0;
	}
	case SIOCSHWTSTAMP:
		return phy_mii_hwtstamp(phydev, ifr);
	default:
		return -EOPNOTSUPP;
	}
}

int phy_do_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	if (!dev->phydev)
		return -ENODEV;
	return phy_mii_ioctl(dev->phydev, ifr, cmd);
}

int phy_do_ioctl_running(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	// An interface that is down may have its PHY or clocks off, so the request is refused before
	// the bus is touched.
	if (!netif_running(dev))
		return -ENODEV;
	return phy_do_ioctl(dev, ifr, cmd);
}

/* The tables the start-up installs. */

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

static int phy_timestamp_config_get(struct phy_device *phydev, struct kernel_hwtstamp_config *)
{
	// Reading the configuration back is not offered for a PHY; a null PHY is told apart with
	// -ENODEV.
	return phydev ? -EOPNOTSUPP : -ENODEV;
}

static int phy_timestamp_config_set(struct phy_device *phydev, struct kernel_hwtstamp_config *config,
				    struct netlink_ext_ack *extack)
{
	if (!phydev)
		return -ENODEV;
	// Takes the same hook as the ioctl, but with a configuration already in kernel form and with
	// the caller's extack, so a refusal can carry a message.
	if (phy_has_hwtstamp(phydev))
		return phydev->mii_ts->hwtstamp(phydev->mii_ts, config, extack);
	return -EOPNOTSUPP;
}

const struct phylib_stubs phy_timestamp_stubs = {
	.hwtstamp_get = phy_timestamp_config_get,
	.hwtstamp_set = phy_timestamp_config_set,
};
