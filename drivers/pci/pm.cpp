// Power states of PCI functions: the power-management capability read at
// set-up, moves between D0 and D1, D2 or D3hot with the delays the bus
// requires, PME (wake-up) arming with the polling of devices whose PME
// cannot be trusted, and whether a bridge may go to D3. There is no
// platform power control: D3cold is never reached, requests for it end
// in D3hot.
#include "pci.h"

#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/minmax.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>

// A quirk may make every device wait longer after D3hot.
unsigned int pci_pm_d3hot_delay;

// Indexed by state plus one, because PCI_POWER_ERROR lies one below D0: slot 0 is "error", slot 1
// "D0", slot 4 "D3hot". The order must follow the numeric order of the states.
static const char *const pci_power_names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};

// The range test comes before the lookup, so a stray number yields "invalid" instead of a read
// outside the table. The strings are static and must not be freed.
const char *pci_power_name(int state)
{
	return state >= PCI_POWER_ERROR && state <= PCI_UNKNOWN ? pci_power_names[state + 1] : "invalid";
}

// The bridge directly above can rule out D1 and D2 for what sits on its bus; bridges further up
// are not asked. On a root bus self is null and the device's own flag decides.
static bool pci_no_d1d2(const struct pci_dev *dev)
{
	return dev->no_d1d2 || (dev->bus->self && dev->bus->self->no_d1d2);
}

static bool pci_has_subordinate(const struct pci_dev *dev) { return dev->subordinate != nullptr; }

/* PME polling. */

#define PME_POLL_MS 1000

// A record holds a bare pointer and no reference, so it has to be taken off the list, by disarming
// PME, before its device is freed.
struct pci_pme_device {
	struct list_head list;
	struct pci_dev *dev;
};

static LIST_HEAD(pci_pme_list);
// Covers both the list and the decision to queue the scan, so a record added while a scan runs is
// either seen by it or starts a new round.
static DEFINE_MUTEX(pci_pme_list_mutex);
static void pci_pme_list_scan(struct work_struct *work);
static struct delayed_work pci_pme_work = {
	.work = __WORK_INITIALIZER(pci_pme_work.work, pci_pme_list_scan),
	.timer = {.entry = {}, .expires = 0, .function = delayed_work_timer_fn, .flags = 0},
	.wq = nullptr,
	.cpu = WORK_CPU_UNBOUND,
};

// Nothing here runs devices at reduced power on their own, so the scan
// only drops the records of devices that stopped polling.
static void pci_pme_list_scan(struct work_struct *)
{
	struct pci_pme_device *pme_dev, *n;

	mutex_lock(&pci_pme_list_mutex);
	// The safe form of the loop is needed because the body frees the record it stands on.
	list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
		if (!pme_dev->dev->pme_poll) {
			list_del(&pme_dev->list);
			kfree(pme_dev);
		}
	}
	// The scan keeps itself going while records remain. Once the list is empty it stops, and the
	// next first record starts it again from pci_pme_active.
	if (!list_empty(&pci_pme_list))
		queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_POLL_MS));
	mutex_unlock(&pci_pme_list_mutex);
}

// Counts the records of one device, or the whole list when dev is null.
unsigned int pci_pme_poll_records(const struct pci_dev *dev)
{
	struct pci_pme_device *pme_dev;
	unsigned int n = 0;

	mutex_lock(&pci_pme_list_mutex);
	list_for_each_entry(pme_dev, &pci_pme_list, list)
		n += !dev || pme_dev->dev == dev;
	mutex_unlock(&pci_pme_list_mutex);
	return n;
}

// pme_support holds one bit per state: 0x09 means PME from D0 (bit 0) and D3hot (bit 3). The range
// test also keeps the shift count from being negative.
bool pci_pme_capable(struct pci_dev *dev, int state)
{
	return dev->pm_cap && state >= PCI_D0 && state <= PCI_D3cold && (dev->pme_support & (1u << state));
}

void pci_pme_active(struct pci_dev *dev, bool enable)
{
	u16 pmcsr;

	// A non-zero pme_support implies a valid pm_cap, since pci_pm_setup clears both and fills in
	// pme_support last, so the register offset below is good.
	if (!dev->pme_support)
		return;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// PME status is cleared by writing it back.
	pmcsr |= PCI_PM_CTRL_PME_STATUS;
	if (enable)
		pmcsr |= PCI_PM_CTRL_PME_ENABLE;
	else
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

	if (!dev->pme_poll)
		return;
	if (enable) {
		// Each arming makes a new record without looking for an old one; __pci_enable_wake avoids
		// a second one through wakeup_prepared.
		struct pci_pme_device *pme_dev = (struct pci_pme_device *)kmalloc(sizeof(*pme_dev), GFP_KERNEL);
		if (!pme_dev) {
			pci_warn(dev, "can't enable PME#\n");
			return;
		}
		pme_dev->dev = dev;
		mutex_lock(&pci_pme_list_mutex);
		list_add(&pme_dev->list, &pci_pme_list);
		// A single entry after the add means the list was empty and no scan is going round, so
		// this record has to start it.
		if (list_is_singular(&pci_pme_list))
			queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_POLL_MS));
		mutex_unlock(&pci_pme_list_mutex);
		return;
	}
	struct pci_pme_device *pme_dev;
	mutex_lock(&pci_pme_list_mutex);
	list_for_each_entry(pme_dev, &pci_pme_list, list) {
		// The plain loop is enough here, as it is left right after the free and does not follow
		// the freed record's link.
		if (pme_dev->dev == dev) {
			list_del(&pme_dev->list);
			kfree(pme_dev);
			break;
		}
	}
	mutex_unlock(&pci_pme_list_mutex);
}

/* Capability and recorded state. */

void pci_pm_setup(struct pci_dev *dev)
{
	u16 pmc, status;

	// Cleared before the first return, so a function without a usable capability ends with pm_cap
	// and pme_support at 0, the values on which the other methods here turn back.
	dev->wakeup_prepared = 0;
	dev->pm_cap = 0;
	dev->pme_support = 0;
	int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	// Tested before pm_cap is stored: an unknown register layout is treated like no capability at
	// all.
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		pci_err(dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
		return;
	}
	dev->pm_cap = (u8)pm;
	dev->d3hot_delay = PCI_PM_D3HOT_WAIT;
	dev->d3cold_delay = PCI_PM_D3COLD_WAIT;
	// A starting value; pci_bridge_d3_refresh corrects it as devices below come, go or change.
	dev->bridge_d3 = pci_bridge_d3_allowed(dev);
	dev->d3cold_allowed = 1;
	dev->d1_support = dev->d2_support = 0;
	if (!pci_no_d1d2(dev)) {
		dev->d1_support = !!(pmc & PCI_PM_CAP_D1);
		dev->d2_support = !!(pmc & PCI_PM_CAP_D2);
		if (dev->d1_support || dev->d2_support)
			pci_info(dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
	}
	pmc &= PCI_PM_CAP_PME_MASK;
	if (pmc) {
		pci_info(dev, "PME# supported from%s%s%s%s%s\n", pmc & PCI_PM_CAP_PME_D0 ? " D0" : "",
			 pmc & PCI_PM_CAP_PME_D1 ? " D1" : "", pmc & PCI_PM_CAP_PME_D2 ? " D2" : "",
			 pmc & PCI_PM_CAP_PME_D3hot ? " D3hot" : "", pmc & PCI_PM_CAP_PME_D3cold ? " D3cold" : "");
		device_set_wakeup_capable(&dev->dev, true);
		// The five PME bits move down so that bit n stands for state n: 0xc800 shifted by 11 gives
		// 0x19, which is D0, D3hot and D3cold.
		dev->pme_support = (u8)(pmc >> PCI_PM_CAP_PME_SHIFT);
		dev->pme_poll = 1;
		// Has to follow the assignments above, because pci_pme_active does nothing while
		// pme_support is 0. It turns off a PME that firmware left armed.
		pci_pme_active(dev, false);
	}
	pci_read_config_word(dev, PCI_STATUS, &status);
	if (status & PCI_STATUS_IMM_READY)
		dev->imm_ready = 1;
}

void pci_refresh_power_state(struct pci_dev *dev)
{
	u16 pmcsr;

	if (!dev->pm_cap)
		return;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// A function that does not answer reads as all ones, recorded as D3cold. The two-bit state
	// field itself can express no more than D0 to D3hot.
	dev->current_state = pmcsr == 0xffff ? PCI_D3cold : (pmcsr & PCI_PM_CTRL_STATE_MASK);
}

// There is no platform to ask, so the answer is -ENODEV in each case; what remains is to record a
// function without the capability as being in D0.
int pci_platform_power_transition(struct pci_dev *dev, int)
{
	if (!dev->pm_cap)
		dev->current_state = PCI_D0;
	return -ENODEV;
}

/* Transitions. */

void pci_wait_d3hot(struct pci_dev *dev)
{
	// The longer of the device's own delay and the global one wins, in milliseconds. With 10 the
	// sleep is 10000 to 12000 microseconds, with 1 it is 1000 to 2000, and with 0 there is none.
	unsigned int delay = max(dev->d3hot_delay, pci_pm_d3hot_delay);

	// Up to a fifth more, at least a millisecond, lets timers coalesce.
	if (delay)
		usleep_range(delay * 1000ul, (delay + max((delay + 2) / 5, 1u)) * 1000ul);
}

static void pci_refused(struct pci_dev *dev, int from, int to)
{
	// One budget shared by all devices: at most ten messages in five seconds.
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

	if (__ratelimit(&rs))
		pci_info(dev, "Refused to change power state from %s to %s\n", pci_power_name(from), pci_power_name(to));
}

static void pci_power_changed(struct pci_dev *dev, bool locked)
{
	if (dev->bus->self)
		aspm_pm_state_change(dev->bus->self, locked);
}

// Returns a negative error, 0 when D0 is reached with the configuration intact, or 1 when the
// caller has to restore the base address registers.
int pci_raise_to_d0(struct pci_dev *dev)
{
	u16 pmcsr;

	if (!dev->pm_cap) {
		// The error comes together with a recorded D0; pci_set_full_power_state reads that pair as
		// success, since such a function cannot leave D0.
		dev->current_state = PCI_D0;
		return -EIO;
	}
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	if (pmcsr == 0xffff) {
		pci_err(dev, "Unable to change power state from %s to D0, device inaccessible\n",
			pci_power_name(dev->current_state));
		dev->current_state = PCI_D3cold;
		return -EIO;
	}
	int state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	// Without No_Soft_Reset, D3hot loses the configuration.
	bool need_restore = (state == PCI_D3hot || dev->current_state == PCI_D3hot || dev->current_state == PCI_D3cold) &&
			    !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET);
	if (state != PCI_D0) {
		// Zero for the whole word selects D0 and turns PME off. The PME status bit is cleared by
		// writing one, so it survives.
		pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, 0);
		// The delay follows the state read from the register, not the recorded one, and has to
		// pass before the function is accessed again.
		if (state == PCI_D3hot)
			pci_wait_d3hot(dev);
		else if (state == PCI_D2)
			udelay(PCI_PM_D2_DELAY);
	}
	dev->current_state = PCI_D0;
	return need_restore;
}

static void pci_restore_bars(struct pci_dev *dev)
{
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		update_resource_bar(dev, i);
}

static int pci_set_full_power_state(struct pci_dev *dev, bool locked)
{
	u16 pmcsr;
	int ret = pci_raise_to_d0(dev);

	if (ret < 0)
		return dev->current_state == PCI_D0 ? 0 : ret;
	// Read back to see whether the function really moved. A refusal is logged and still returns 0,
	// so current_state is where the outcome shows.
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != PCI_D0)
		pci_refused(dev, dev->current_state, PCI_D0);
	else if (ret > 0)
		pci_restore_bars(dev);
	pci_power_changed(dev, locked);
	return 0;
}

// PCI_UNKNOWN is above D3cold, so a function whose state is not known yet passes the ordering
// test. Asking for D1 or D2 without support gives -EIO.
static int pci_set_low_power_state(struct pci_dev *dev, int state, bool locked)
{
	u16 pmcsr;

	if (!dev->pm_cap)
		return -EIO;
	// From a low-power state only deeper, or back to D0.
	if (dev->current_state <= PCI_D3cold && dev->current_state > state)
		return -EINVAL;
	if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
		return -EIO;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	if (pmcsr == 0xffff) {
		pci_err(dev, "Unable to change power state from %s to %s, device inaccessible\n",
			pci_power_name(dev->current_state), pci_power_name(state));
		dev->current_state = PCI_D3cold;
		return -EIO;
	}
	// Only the state field changes, so the PME enable bit set beforehand by __pci_enable_wake
	// stays in force.
	pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	if (state == PCI_D3hot)
		pci_wait_d3hot(dev);
	else if (state == PCI_D2)
		udelay(PCI_PM_D2_DELAY);
	// Kept for the message, because the read-back overwrites the recorded state.
	int from = dev->current_state;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state)
		pci_refused(dev, from, state);
	pci_power_changed(dev, locked);
	return 0;
}

static int __pci_set_power_state(struct pci_dev *dev, int state, bool locked)
{
	if (state > PCI_D3cold)
		state = PCI_D3cold;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && pci_no_d1d2(dev))
		return 0;
	// Decided on the recorded state, without touching the device.
	if (dev->current_state == state)
		return 0;
	if (state == PCI_D0)
		return pci_set_full_power_state(dev, locked);
	// A device barred from D3 stays where it is, and the caller is told 0.
	if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
		return 0;
	// D3cold is carried out as D3hot, so the record afterwards says D3hot and a repeated request
	// for D3cold goes through the register again.
	int error = pci_set_low_power_state(dev, state == PCI_D3cold ? PCI_D3hot : state, locked);
	pci_platform_power_transition(dev, state);
	return error;
}

int pci_set_power_state(struct pci_dev *dev, int state) { return __pci_set_power_state(dev, state, false); }
int pci_set_power_state_locked(struct pci_dev *dev, int state) { return __pci_set_power_state(dev, state, true); }

/* Sleep targets and wake-up. */

static int pci_pick_target_state(struct pci_dev *dev, bool wakeup)
{
	if (dev->current_state == PCI_D3cold)
		return PCI_D3cold;
	if (!dev->pm_cap)
		return PCI_D0;
	if (wakeup && dev->pme_support) {
		int state = PCI_D3hot;
		// Steps down from D3hot to the deepest state with PME: a mask of 0x03 fails for D3hot and
		// D2 and ends at D1.
		while (state && !(dev->pme_support & (1u << state)))
			state--;
		return state;
	}
	return PCI_D3hot;
}

int pci_choose_state(struct pci_dev *dev, int event)
{
	return event == PM_EVENT_ON ? PCI_D0 : pci_pick_target_state(dev, false);
}

static int __pci_enable_wake(struct pci_dev *dev, int state, bool enable)
{
	// A bridge that may not go to D3 does not arm for its children.
	if (pci_has_subordinate(dev) && !dev->bridge_d3)
		return 0;
	// Makes repeated calls harmless and keeps arming and disarming paired, which the polling list
	// relies on.
	if (enable == !!dev->wakeup_prepared)
		return 0;
	if (!enable) {
		pci_pme_active(dev, false);
		dev->wakeup_prepared = 0;
		return 0;
	}
	if (!pci_pme_capable(dev, state) && !pci_pme_capable(dev, PCI_D3cold))
		return -ENODEV; // and no platform to wake it otherwise
	pci_pme_active(dev, true);
	dev->wakeup_prepared = 1;
	return 0;
}

int pci_enable_wake(struct pci_dev *dev, int state, bool enable)
{
	if (enable && !device_may_wakeup(&dev->dev))
		return -EINVAL;
	return __pci_enable_wake(dev, state, enable);
}

int pci_wake_from_d3(struct pci_dev *dev, bool enable)
{
	return pci_enable_wake(dev, pci_pme_capable(dev, PCI_D3cold) ? PCI_D3cold : PCI_D3hot, enable);
}

int pci_prepare_to_sleep(struct pci_dev *dev)
{
	bool wakeup = device_may_wakeup(&dev->dev);
	int target = pci_pick_target_state(dev, wakeup);

	if (target == PCI_POWER_ERROR)
		return -EIO;
	// Armed before the move, while the function is still in its old state. The result is ignored,
	// so a device that cannot wake the system still goes to sleep.
	__pci_enable_wake(dev, target, wakeup);
	int error = pci_set_power_state(dev, target);
	if (error)
		__pci_enable_wake(dev, target, false);
	return error;
}

int pci_back_from_sleep(struct pci_dev *dev)
{
	int error = pci_set_power_state(dev, PCI_D0);

	if (error)
		return error;
	// Reaching D0 through the register already cleared the enable bit, but the polling record and
	// wakeup_prepared still have to go.
	__pci_enable_wake(dev, PCI_D0, false);
	return 0;
}

bool pci_dev_run_wake(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;

	if (!dev->pme_support || !pci_pme_capable(dev, pci_pick_target_state(dev, true)))
		return false;
	if (device_can_wakeup(&dev->dev))
		return true;
	// A device that cannot signal by itself may still be served by a bridge on the way up, or at
	// the top by the host bridge.
	for (; bus->parent; bus = bus->parent)
		if (bus->self && device_can_wakeup(&bus->self->dev))
			return true;
	return bus->bridge && device_can_wakeup(bus->bridge);
}

/* Bridges in D3. */

bool pci_bridge_d3_allowed(struct pci_dev *bridge)
{
	if (!pci_is_pcie(bridge))
		return false;
	switch (pci_pcie_type(bridge)) {
	case PCI_EXP_TYPE_ROOT_PORT:
	case PCI_EXP_TYPE_UPSTREAM:
	case PCI_EXP_TYPE_DOWNSTREAM:
		// Tested first, so disabling wins over forcing when both are set.
		if (pci_bridge_d3_disable)
			return false;
		return pci_bridge_d3_force || bridge->is_thunderbolt;
	}
	return false;
}

// Whether a device below lets its bridge go to D3; stops the walk at the first that does not.
static int pci_dev_check_d3cold(struct pci_dev *dev, void *data)
{
	bool *ok = (bool *)data;

	if (dev->no_d3cold || !dev->d3cold_allowed ||
	    (device_may_wakeup(&dev->dev) && !pci_pme_capable(dev, PCI_D3cold)) ||
	    (pci_has_subordinate(dev) && !dev->bridge_d3))
		*ok = false;
	return !*ok;
}

void pci_bridge_d3_refresh(struct pci_dev *dev)
{
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	bool ok = true;

	if (!bridge || !pci_bridge_d3_allowed(bridge))
		return;
	// A device being removed has left its bus's list already.
	bool registered = !list_empty(&dev->bus_list) && pci_device_in_model(&dev->dev);
	// Taking a device away can only lift an objection, so a bridge that is already allowed needs
	// no new look.
	if (!registered && bridge->bridge_d3)
		return;
	// The changed device is asked first: if it objects, the walk over its siblings is saved.
	if (registered)
		pci_dev_check_d3cold(dev, &ok);
	// Going from forbidden to allowed needs the consent of the whole subtree, since another device
	// may be the one objecting.
	if (ok && !bridge->bridge_d3 && bridge->subordinate)
		pci_walk_bus(bridge->subordinate, pci_dev_check_d3cold, &ok);
	// The change climbs one bridge at a time and stops at the first whose answer stays the same.
	if (ok != !!bridge->bridge_d3) {
		bridge->bridge_d3 = ok;
		pci_bridge_d3_refresh(bridge);
	}
}

void pci_d3cold_enable(struct pci_dev *dev)
{
	if (dev->no_d3cold) {
		dev->no_d3cold = 0;
		pci_bridge_d3_refresh(dev);
	}
}

void pci_d3cold_disable(struct pci_dev *dev)
{
	if (!dev->no_d3cold) {
		dev->no_d3cold = 1;
		pci_bridge_d3_refresh(dev);
	}
}
