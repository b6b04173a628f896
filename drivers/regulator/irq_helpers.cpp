// A power chip's fault interrupt, shared by several of its regulators, run
// for the driver: the driver says which regulators and errors an event
// concerns; this sends the notifications, latches the errors for
// regulator_get_error_flags, keeps the line masked while the fault lasts
// and, when the chip stops answering, asks the driver to rescue it or
// shuts the system down before the hardware is damaged.
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

// The system gets this long to power off by itself before it is forced.
static constexpr int REGULATOR_FORCED_SAFETY_SHUTDOWN_WAIT_MS = 10000;

// With irq_off_ms set, the handler masks the line before it queues isr_work, and the work unmasks
// it as its last step. The two therefore take turns on rdata and retry_cnt, which have no lock.
struct regulator_irq_handle {
	struct regulator_irq_state rdata;
	struct regulator_irq_params desc;
	int irq;
	// Failures in a row. Any answer from map_event other than a retry request sets it back to 0,
	// as does a completed recovery in the work.
	int retry_cnt;
	struct delayed_work isr_work;
};

static void rdev_latch_errors(struct regulator_dev *rdev, unsigned long set, unsigned long clear)
{
	// Clearing comes before setting, so a bit present in both masks ends up set. The lock keeps
	// the two steps together for others that use latched_errors.
	spin_lock(&rdev->err_lock);
	rdev->latched_errors &= ~clear;
	rdev->latched_errors |= set;
	spin_unlock(&rdev->err_lock);
}

static void die_loudly(const char *msg) { hw_protection_shutdown(msg, REGULATOR_FORCED_SAFETY_SHUTDOWN_WAIT_MS); }

static void requeue(struct regulator_irq_handle *h, int ms)
{
	unsigned long delay = msecs_to_jiffies((unsigned int)ms);

	if (h->desc.high_priority)
		mod_delayed_work(system_highpri_wq, &h->isr_work, delay);
	else
		mod_delayed_work(system_wq, &h->isr_work, delay);
}

// A fatal_count of 0 means there is no limit. The comparison is strict: with fatal_count 3, the
// fourth failure in a row is the first to exceed it.
static bool retries_exceeded(const struct regulator_irq_handle *h)
{
	return h->desc.fatal_count && h->retry_cnt > h->desc.fatal_count;
}

// Runs with the line masked. Disables are counted, so a path that ends the wait calls enable_irq
// once, while the paths that requeue or shut down leave the line masked.
static void regulator_notifier_isr_work(struct work_struct *work)
{
	struct regulator_irq_handle *h = container_of(to_delayed_work(work), struct regulator_irq_handle, isr_work);
	struct regulator_irq_params *d = &h->desc;
	struct regulator_irq_state *stat = &h->rdata;
	int ret;

reread:
	if (retries_exceeded(h)) {
		if (!d->die) {
			die_loudly("Regulator HW failure? - no IC recovery");
			return;
		}
		ret = d->die(stat);
		if (ret) {
			die_loudly("Regulator HW failure. IC recovery failed");
			return;
		}
		// The chip is back: take interrupts again.
		enable_irq((unsigned int)h->irq);
		return;
	}

	if (d->reenable) {
		ret = d->reenable(stat);
		// The driver could not learn the chip's state, so the latched errors stay as they are.
		// Without reread_ms the next try follows at once, and the jump goes through the limit
		// check again.
		if (ret == REGULATOR_ERROR_RETRY) {
			h->retry_cnt++;
			if (!d->reread_ms)
				goto reread;
			requeue(h, d->reread_ms);
			return;
		}
		if (ret) {
			// Still faulty: forget only the errors that went away, and look again later.
			for (int i = 0; i < stat->entry_count; i++) {
				struct regulator_err_entry *e = &stat->entries[i];
				// With possible errors 0x3 and current errors 0x1, the cleared mask is 0x2: the
				// error that persists stays latched.
				rdev_latch_errors(e->rdev, 0, (unsigned long)e->possible_errors & ~e->errors);
			}
			// A fault that is read correctly but does not go away counts too, so a long one also
			// ends in die or a shutdown.
			h->retry_cnt++;
			requeue(h, d->irq_off_ms);
			return;
		}
	}

	// Reached when reenable reports success or when there is no such callback; in the second case
	// the fault is taken as over once irq_off_ms has passed.
	for (int i = 0; i < stat->entry_count; i++) {
		struct regulator_err_entry *e = &stat->entries[i];
		rdev_latch_errors(e->rdev, 0, (unsigned long)e->possible_errors);
	}
	// Reset before the line is enabled, because the handler may run at once and uses the same
	// counter.
	h->retry_cnt = 0;
	enable_irq((unsigned int)h->irq);
}

static irqreturn_t regulator_notifier_isr(int irq, void *data)
{
	struct regulator_irq_handle *h = (struct regulator_irq_handle *)data;
	struct regulator_irq_params *d = &h->desc;
	struct regulator_irq_state *rid = &h->rdata;
	unsigned long rdev_map = 0;
	int ret;

	// Counted before the chip is asked, and taken back below if it answers.
	if (d->fatal_count)
		h->retry_cnt++;

	// Nothing resets the entries between events, so map_event must fill in errors and
	// notifications for each bit it sets in rdev_map.
	ret = d->map_event(irq, rid, &rdev_map);

	// The line is not masked and no work is queued here: the next interrupt is the retry.
	if (ret == REGULATOR_ERROR_RETRY) {
		if (retries_exceeded(h)) {
			if (!d->die)
				die_loudly("Regulator failure. Retry count exceeded");
			else if (d->die(rid))
				die_loudly("Regulator failure. Recovery failed");
		}
		return IRQ_RET_NONE;
	}
	h->retry_cnt = 0;
	if (ret || !rdev_map)
		return IRQ_RET_NONE;

	if (d->skip_off) {
		bool any_on = false;

		// The search ends at the first regulator that is on. A negative result from is_enabled
		// does not count as on.
		for (int i = 0; i < rid->entry_count && !any_on; i++) {
			if (!(rdev_map & (1UL << i)))
				continue;
			struct regulator_dev *rdev = rid->entries[i].rdev;
			// Without a way to ask, a regulator is always on.
			any_on = !rdev->desc->ops->is_enabled || rdev->desc->ops->is_enabled(rdev) > 0;
		}
		if (!any_on)
			return IRQ_RET_NONE;
	}

	// The waiting form, disable_irq, would wait for this very handler to finish and never return.
	if (d->irq_off_ms)
		disable_irq_nosync((unsigned int)irq);

	for (int i = 0; i < rid->entry_count; i++) {
		// Bit i stands for entry i: a map of 0x5 concerns entries 0 and 2.
		if (!(rdev_map & (1UL << i)))
			continue;
		struct regulator_err_entry *e = &rid->entries[i];
		regulator_notifier_call_chain(e->rdev, e->notifications, nullptr);
		rdev_latch_errors(e->rdev, e->errors, 0);
	}

	// Queued after the loop, so that the work cannot clear errors that have yet to be latched.
	if (d->irq_off_ms) {
		unsigned long delay = msecs_to_jiffies((unsigned int)d->irq_off_ms);
		if (d->high_priority)
			mod_delayed_work(system_highpri_wq, &h->isr_work, delay);
		else
			queue_delayed_work(system_wq, &h->isr_work, delay);
	}
	return IRQ_RET_HANDLED;
}

static int init_rdev_state(struct device *dev, struct regulator_irq_handle *h, struct regulator_dev **rdev,
			   int common_err, int *rdev_err, int rdev_amount)
{
	h->rdata.entry_count = rdev_amount;
	h->rdata.entries = (struct regulator_err_entry *)devm_kcalloc(dev, (size_t)rdev_amount,
								      sizeof(*h->rdata.entries), GFP_KERNEL);
	if (!h->rdata.entries)
		return -ENOMEM;
	h->rdata.data = h->desc.data;

	for (int i = 0; i < rdev_amount; i++) {
		// Each regulator gets the shared errors plus its own, if a per-regulator array was given.
		int err = common_err;
		if (rdev_err)
			err |= rdev_err[i];
		h->rdata.entries[i].possible_errors = err;
		h->rdata.entries[i].rdev = rdev[i];
	}
	return 0;
}

void *regulator_irq_helper(struct device *dev, const struct regulator_irq_params *params, int irq, int irq_flags,
			   int common_errs, int *per_rdev_errs, struct regulator_dev **rdev, int rdev_amount)
{
	if (!rdev_amount || !params || !params->map_event || !params->name)
		return ERR_PTR(-EINVAL);

	struct regulator_irq_handle *h =
		(struct regulator_irq_handle *)devm_kzalloc(dev, sizeof(*h), GFP_KERNEL);
	if (!h)
		return ERR_PTR(-ENOMEM);
	h->irq = irq;
	h->desc = *params;
	// The handle gets its own copy of the name, so it does not depend on how long the caller keeps
	// params.
	h->desc.name = devm_kstrdup(dev, params->name, GFP_KERNEL);
	if (!h->desc.name)
		return ERR_PTR(-ENOMEM);

	int ret = init_rdev_state(dev, h, rdev, common_errs, per_rdev_errs, rdev_amount);
	if (ret)
		return ERR_PTR(ret);

	// Errors of these regulators are known only from the interrupt.
	for (int i = 0; i < rdev_amount; i++) {
		if (h->rdata.entries[i].possible_errors)
			rdev[i]->errors_latched = true;
	}

	// The work and the entries must be ready before the request below, since an interrupt can
	// arrive as soon as it succeeds.
	if (h->desc.irq_off_ms)
		INIT_DELAYED_WORK(&h->isr_work, regulator_notifier_isr_work);

	// There is no primary handler, so the oneshot flag is needed to keep the line masked until the
	// threaded handler returns.
	ret = request_threaded_irq((unsigned int)h->irq, nullptr, regulator_notifier_isr,
				   IRQREQ_ONESHOT | (unsigned long)irq_flags, h->desc.name, h);
	if (ret) {
		dev_err(dev, "Failed to request IRQ %d\n", irq);
		return ERR_PTR(ret);
	}
	return h;
}

void regulator_irq_helper_cancel(void **handle)
{
	if (!handle || !*handle)
		return;
	struct regulator_irq_handle *h = (struct regulator_irq_handle *)*handle;

	// Freeing the interrupt first waits for a running handler, so nothing can queue the work again
	// after it is cancelled.
	free_irq((unsigned int)h->irq, h);
	if (h->desc.irq_off_ms)
		cancel_delayed_work_sync(&h->isr_work);
}

// Each error bit and the event that reports it.
static unsigned long error_to_event(unsigned long error)
{
	// Matches exactly one bit; a combination of errors falls through to 0.
	switch (error) {
	case REGULATOR_ERROR_UNDER_VOLTAGE:
		return REGULATOR_EVENT_UNDER_VOLTAGE;
	case REGULATOR_ERROR_OVER_CURRENT:
		return REGULATOR_EVENT_OVER_CURRENT;
	case REGULATOR_ERROR_REGULATION_OUT:
		return REGULATOR_EVENT_REGULATION_OUT;
	case REGULATOR_ERROR_FAIL:
		return REGULATOR_EVENT_FAIL;
	case REGULATOR_ERROR_OVER_TEMP:
		return REGULATOR_EVENT_OVER_TEMP;
	case REGULATOR_ERROR_UNDER_VOLTAGE_WARN:
		return REGULATOR_EVENT_UNDER_VOLTAGE_WARN;
	case REGULATOR_ERROR_OVER_CURRENT_WARN:
		return REGULATOR_EVENT_OVER_CURRENT_WARN;
	case REGULATOR_ERROR_OVER_VOLTAGE_WARN:
		return REGULATOR_EVENT_OVER_VOLTAGE_WARN;
	case REGULATOR_ERROR_OVER_TEMP_WARN:
		return REGULATOR_EVENT_OVER_TEMP_WARN;
	default:
		return 0;
	}
}

int regulator_irq_map_event_simple(int irq, struct regulator_irq_state *rid, unsigned long *dev_mask)
{
	(void)irq;
	*dev_mask = 1;
	// One possible error leaves nothing to ask the chip: if it is under-voltage, each interrupt
	// reports under-voltage and its event.
	if (rid->entry_count == 1 && __builtin_popcount((unsigned int)rid->entries[0].possible_errors) == 1) {
		struct regulator_err_entry *e = &rid->entries[0];
		e->errors = (unsigned long)e->possible_errors;
		e->notifications = error_to_event(e->errors);
		return 0;
	}
	// Only a single regulator with a single error can be mapped without the driver.
	WARN_ON(1);
	return 0;
}
