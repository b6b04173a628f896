/*
 * The rate limiter. A window starts at the first call after the previous
 * one expired; the refused count is reported by that call, before its own
 * verdict, and only when something was refused.
 */
#include <zelvo/ratelimit.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	unsigned long flags;
	int ret;

	if (!interval)
		return 1;

	local_irq_save(flags);
	if (!rs->begin)
		rs->begin = jiffies;

	/* A signed difference, so that a wrap of jiffies does not stall the limiter. */
	if ((long)(rs->begin + (unsigned long)interval - jiffies) < 0) {
		if (rs->missed && !(rs->flags & RATELIMIT_REPORT_BY_OWNER)) {
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = jiffies;
		rs->printed = 0;
	}
	if (burst && burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	local_irq_restore(flags);
	return ret;
}
