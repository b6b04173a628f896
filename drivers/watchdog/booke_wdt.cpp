// The e500 core's own watchdog timer, programmed through the timer
// control (340) and timer status (336) registers. Its interval is a power
// of two of the time base: period p watches the time-base bit that toggles
// every 2^(64 - p) ticks, so a requested timeout is rounded up to the
// shortest period at least as long. A first expiry arms it, a second raises
// the watchdog interrupt, a third resets the chip; a ping clears the status
// and counting starts again.
#define pr_fmt(fmt) "booke_wdt: " fmt

#include <zelvo/watchdog.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/math64.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <arch/cputable.h>
#include <arch/reg.h>
#include <arch/timex.h>

// Timer control: the watchdog period's two parts, the interrupt enable and
// the reset control (2: reset the chip).
#define BOOKE_WDT_PERIOD_MASK 0xC01E0000UL
#define BOOKE_WDT_INT_ENABLE  0x08000000UL
#define BOOKE_WDT_RESET_CHIP  0x20000000UL
// Timer status: next expiry enabled, interrupt status; writing both clears
// them.
#define BOOKE_WDT_STATUS (TSR_ENW | TSR_WIS)

#define BOOKE_WDT_PERIOD_MAX 63

static bool booke_no_way_out;
static int booke_boot_period = 3;
static bool booke_start_at_boot;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "booke_wdt."
module_param_named(nowayout, booke_no_way_out, bool, 0);
module_param_named(booke_wdt_period, booke_boot_period, int, 0);
module_param_named(booke_wdt_enabled, booke_start_at_boot, bool, 0);

static unsigned long booke_period_bits(unsigned int p) { return ((p & 3UL) << 30) | ((p & 0x3CUL) << 15); }

u64 booke_period_seconds(unsigned int period)
{
	u64 divisor = (u64)(ppc_tb_freq / 5) * 2;
	u64 rem, q;

	if (period)
		return div64_u64(1ULL << (64 - period), divisor);
	// 2^64 does not fit: twice 2^63 / divisor, and what the doubled
	// remainder adds.
	q = div64_u64_rem(1ULL << 63, divisor, &rem);
	return 2 * q + div64_u64(2 * rem, divisor);
}

unsigned int booke_seconds_period(unsigned int secs)
{
	for (unsigned int p = BOOKE_WDT_PERIOD_MAX; p > 0; p--)
		if (booke_period_seconds(p) >= secs)
			return p;
	return 0;
}

static void booke_step_ping(void *data) { mtspr(SPRN_TSR, BOOKE_WDT_STATUS); }

static void booke_step_set_period(void *data)
{
	struct watchdog_device *wdd = (struct watchdog_device *)data;
	unsigned long val = mfspr(SPRN_TCR);

	val &= ~BOOKE_WDT_PERIOD_MASK;
	val |= booke_period_bits(booke_seconds_period(wdd->timeout));
	mtspr(SPRN_TCR, val);
}

static void booke_step_enable(void *data)
{
	struct watchdog_device *wdd = (struct watchdog_device *)data;
	unsigned long val;

	booke_step_ping(nullptr);
	val = mfspr(SPRN_TCR);
	val &= ~BOOKE_WDT_PERIOD_MASK;
	val |= booke_period_bits(booke_seconds_period(wdd->timeout)) | BOOKE_WDT_INT_ENABLE | BOOKE_WDT_RESET_CHIP;
	mtspr(SPRN_TCR, val);
}

// The reset control stays: the hardware lets it be set only once.
static void booke_step_disable(void *data)
{
	unsigned long val = mfspr(SPRN_TCR);

	val &= ~(BOOKE_WDT_INT_ENABLE | BOOKE_WDT_PERIOD_MASK);
	mtspr(SPRN_TCR, val);
	booke_step_ping(nullptr);
}

static void booke_on_each_cpu(smp_call_func_t step, struct watchdog_device *wdd)
{
	on_each_cpu_cond_mask(nullptr, step, wdd, false, cpu_online_mask);
}

static int booke_op_start(struct watchdog_device *wdd)
{
	booke_on_each_cpu(booke_step_enable, wdd);
	return 0;
}

static int booke_op_stop(struct watchdog_device *wdd)
{
	booke_on_each_cpu(booke_step_disable, wdd);
	return 0;
}

static int booke_op_ping(struct watchdog_device *wdd)
{
	booke_on_each_cpu(booke_step_ping, wdd);
	return 0;
}

static int booke_op_set_timeout(struct watchdog_device *wdd, unsigned int timeout)
{
	wdd->timeout = timeout;
	booke_on_each_cpu(booke_step_set_period, wdd);
	return 0;
}

static struct watchdog_info booke_identity = {
	.options = WATCHDOG_OPT_SET_TIMEOUT | WATCHDOG_OPT_KEEPALIVE,
	.firmware_version = 0,
	.identity = "PowerPC Book-E Watchdog",
};

static const struct watchdog_ops booke_watchdog_ops = {
	.owner = nullptr,
	.start = booke_op_start,
	.stop = booke_op_stop,
	.ping = booke_op_ping,
	.set_timeout = booke_op_set_timeout,
};

struct watchdog_device booke_watchdog = {
	.info = &booke_identity,
	.ops = &booke_watchdog_ops,
	.min_timeout = 1,
};

int booke_watchdog_start_up(void)
{
	int period = booke_boot_period;

	pr_info("powerpc book-e watchdog driver loaded\n");
	booke_identity.firmware_version = cur_cpu_spec->pvr_value;
	// A period outside 0-63 would shift by a negative or oversize amount.
	if (period < 0)
		period = 0;
	else if (period > BOOKE_WDT_PERIOD_MAX)
		period = BOOKE_WDT_PERIOD_MAX;
	booke_watchdog.timeout = (unsigned int)booke_period_seconds((unsigned int)period);
	booke_on_each_cpu(booke_step_set_period, &booke_watchdog);
	watchdog_forbid_stop(&booke_watchdog, booke_no_way_out);
	booke_watchdog.max_timeout = (unsigned int)booke_period_seconds(1);
	// Started without the hardware-running bit: the core does not ping it
	// before user space opens the node.
	if (booke_start_at_boot)
		booke_op_start(&booke_watchdog);
	return watchdog_register_device(&booke_watchdog);
}
device_initcall(booke_watchdog_start_up);
