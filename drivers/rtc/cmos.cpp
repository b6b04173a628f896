// The MC146818-compatible CMOS clock on the I/O ports 0x70 (index) and 0x71
// (data). Once a second the chip updates its registers, and a read or
// write across that update sees a torn time: the register library works
// inside an update-free window, found by retrying rather than by waiting
// with interrupts off. The "rtc_cmos" driver makes the chip a clock with an
// alarm of one day, one month or one year ahead, as far as its alarm
// registers reach; its alarms are one-shot. Values are always BCD.
#include <arch/barrier.h>
#include <zelvo/bcd.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/mc146818rtc.h>
#include <zelvo/module.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/rtc.h>
#include <zelvo/seq_file.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

// Multi-register sequences are not split by the handler or each other.
static DEFINE_SPINLOCK(cmos_lock);

static volatile u8 *cmos_port(unsigned long port) { return (volatile u8 *)(isa_io_base + port); }

u8 cmos_read(u8 index)
{
	udelay(1);
	mb();
	out_8(cmos_port(CMOS_INDEX_PORT), index);
	mb();
	// A port nothing answers at reads as 0xff.
	u8 value = pio_in_8(cmos_port(CMOS_DATA_PORT));
	mb();
	return value;
}

void cmos_write(u8 value, u8 index)
{
	udelay(1);
	mb();
	out_8(cmos_port(CMOS_INDEX_PORT), index);
	mb();
	out_8(cmos_port(CMOS_DATA_PORT), value);
	mb();
}

// ---- The register library ----

// Tries of 100 us each before the window search is reported as slow.
#define CMOS_SLOW_WINDOW_TRIES 1000

// Whether an update is under way or happened since the seconds read
// seconds: then the lock is given up, after a pause while one runs.
static bool cmos_update_spoiled(unsigned char seconds, unsigned long flags)
{
	if (cmos_read(CMOS_REG_A) & CMOS_A_UPDATE_IN_PROGRESS) {
		spin_unlock_irqrestore(&cmos_lock, flags);
		udelay(100);
		return true;
	}
	if (cmos_read(CMOS_SECONDS) != seconds) {
		spin_unlock_irqrestore(&cmos_lock, flags);
		return true;
	}
	return false;
}

bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param), unsigned int timeout, void *param)
{
	unsigned long flags;

	for (unsigned int i = 0; i / 10 < timeout; i++) {
		spin_lock_irqsave(&cmos_lock, flags);
		unsigned char seconds = cmos_read(CMOS_SECONDS);
		if (cmos_update_spoiled(seconds, flags))
			continue;
		if (callback)
			callback(seconds, param);
		// An update that began while the callback ran spoils what it did.
		if (cmos_update_spoiled(seconds, flags))
			continue;
		spin_unlock_irqrestore(&cmos_lock, flags);
		if (i >= CMOS_SLOW_WINDOW_TRIES)
			pr_warn("Reading current time from RTC took around %li ms\n", (long)(i / 10));
		return true;
	}
	return false;
}

bool mc146818_does_rtc_work(void) { return mc146818_avoid_UIP(nullptr, 1000, nullptr); }

struct cmos_time_fields {
	u8 seconds, minutes, hours, day, month, year;
};

static void cmos_read_time_fields(unsigned char seconds, void *param)
{
	struct cmos_time_fields *f = (struct cmos_time_fields *)param;

	f->seconds = seconds;
	f->minutes = cmos_read(CMOS_MINUTES);
	f->hours = cmos_read(CMOS_HOURS);
	f->day = cmos_read(CMOS_DAY_OF_MONTH);
	f->month = cmos_read(CMOS_MONTH);
	f->year = cmos_read(CMOS_YEAR);
}

int mc146818_get_time(struct rtc_time *time, int timeout)
{
	struct cmos_time_fields f;

	if (timeout < 0 || !mc146818_avoid_UIP(cmos_read_time_fields, (unsigned int)timeout, &f)) {
		memset(time, 0, sizeof(*time));
		return -ETIMEDOUT;
	}
	time->tm_sec = (int)_bcd2bin(f.seconds);
	time->tm_min = (int)_bcd2bin(f.minutes);
	time->tm_hour = (int)_bcd2bin(f.hours);
	time->tm_mday = (int)_bcd2bin(f.day);
	time->tm_mon = (int)_bcd2bin(f.month) - 1;
	int year = (int)_bcd2bin(f.year);
	// Two digits: 70 to 99 are the 1900s, 00 to 69 the 2000s.
	time->tm_year = year < 70 ? year + 100 : year;
	return 0;
}

int mc146818_set_time(struct rtc_time *time)
{
	unsigned int years = (unsigned int)time->tm_year;
	unsigned long flags;

	if (years > 169)
		return -EINVAL;
	if (years >= 100)
		years -= 100;
	u8 seconds = _bin2bcd((u8)time->tm_sec), minutes = _bin2bcd((u8)time->tm_min);
	u8 hours = _bin2bcd((u8)time->tm_hour), day = _bin2bcd((u8)time->tm_mday);
	u8 month = _bin2bcd((u8)(time->tm_mon + 1)), year = _bin2bcd((u8)years);

	// The registers are written with updates halted and the divider held.
	spin_lock_irqsave(&cmos_lock, flags);
	u8 control = cmos_read(CMOS_REG_B);
	cmos_write(control | CMOS_B_HALT, CMOS_REG_B);
	u8 freq_select = cmos_read(CMOS_REG_A);
	cmos_write(freq_select | CMOS_A_DIVIDER_RESET, CMOS_REG_A);
	cmos_write(year, CMOS_YEAR);
	cmos_write(month, CMOS_MONTH);
	cmos_write(day, CMOS_DAY_OF_MONTH);
	cmos_write(hours, CMOS_HOURS);
	cmos_write(minutes, CMOS_MINUTES);
	cmos_write(seconds, CMOS_SECONDS);
	cmos_write(control, CMOS_REG_B);
	cmos_write(freq_select, CMOS_REG_A);
	spin_unlock_irqrestore(&cmos_lock, flags);
	return 0;
}

// ---- The driver ----

struct cmos_clock {
	struct rtc_device *rtc;
	struct device *dev;
	// Only numbers above 0 are interrupts.
	int irq;
	struct resource *iomem;
	// Alarm registers beyond hours, minutes and seconds; 0 for none.
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	// The seconds of the last alarm set, 0 for none.
	time64_t alarm_expires;
};

static struct cmos_clock cmos_state;

static bool cmos_irq_valid(int irq) { return irq > 0; }

// Reads register C (which clears it) and reports what the enables let through.
static void cmos_check_flags(struct cmos_clock *cmos, u8 control)
{
	u8 flags = cmos_read(CMOS_REG_C);

	flags &= (control & CMOS_B_IRQ_ENABLES) | CMOS_C_IRQ;
	if ((flags & CMOS_C_IRQ) && (flags & CMOS_B_IRQ_ENABLES))
		rtc_update_irq(cmos->rtc, 1, flags);
}

// The caller has interrupts disabled.
static void cmos_irq_enable(struct cmos_clock *cmos, u8 mask)
{
	u8 control = cmos_read(CMOS_REG_B);

	cmos_check_flags(cmos, control);
	control |= mask;
	cmos_write(control, CMOS_REG_B);
	cmos_check_flags(cmos, control);
}

static void cmos_irq_disable(struct cmos_clock *cmos, u8 mask)
{
	u8 control = cmos_read(CMOS_REG_B);

	control &= (u8)~mask;
	cmos_write(control, CMOS_REG_B);
	cmos_check_flags(cmos, control);
}

static int cmos_read_time(struct device *dev, struct rtc_time *tm)
{
	int err = mc146818_get_time(tm, 1000);

	if (err < 0) {
		dev_err_ratelimited(dev, "unable to read current time\n");
		return err;
	}
	return 0;
}

static int cmos_set_time(struct device *dev, struct rtc_time *tm)
{
	(void)dev;
	return mc146818_set_time(tm);
}

struct cmos_alarm_regs {
	struct cmos_clock *cmos;
	struct rtc_time *time;
	u8 seconds, minutes, hours, day, month;
	bool enabled;
	u8 control;
};

static void cmos_read_alarm_regs(unsigned char seconds, void *param)
{
	(void)seconds;
	struct cmos_alarm_regs *p = (struct cmos_alarm_regs *)param;

	p->time->tm_sec = cmos_read(CMOS_SECONDS_ALARM);
	p->time->tm_min = cmos_read(CMOS_MINUTES_ALARM);
	p->time->tm_hour = cmos_read(CMOS_HOURS_ALARM);
	if (p->cmos->day_alarm) {
		// Bits 6 and 7 of the day alarm are not part of the day.
		p->time->tm_mday = cmos_read(p->cmos->day_alarm) & 0x3f;
		if (!p->time->tm_mday)
			p->time->tm_mday = -1;
		if (p->cmos->month_alarm) {
			p->time->tm_mon = cmos_read(p->cmos->month_alarm);
			if (!p->time->tm_mon)
				p->time->tm_mon = -1;
		}
	}
	p->control = cmos_read(CMOS_REG_B);
}

// A BCD alarm field up to max, else -1 (matches anything, or none held).
static int cmos_alarm_field(int raw, int max)
{
	return (unsigned int)raw > (unsigned int)max ? -1 : (int)_bcd2bin((u8)raw);
}

static int cmos_read_alarm(struct device *dev, struct rtc_wake_alarm *alarm)
{
	struct cmos_clock *cmos = (struct cmos_clock *)dev_get_drvdata(dev);
	struct cmos_alarm_regs p = {};

	if (!cmos_irq_valid(cmos->irq))
		return -ETIMEDOUT;
	p.cmos = cmos;
	p.time = &alarm->time;
	if (!mc146818_avoid_UIP(cmos_read_alarm_regs, 10, &p))
		return -EIO;

	struct rtc_time *t = &alarm->time;
	t->tm_sec = cmos_alarm_field(t->tm_sec, 0x59);
	t->tm_min = cmos_alarm_field(t->tm_min, 0x59);
	t->tm_hour = cmos_alarm_field(t->tm_hour, 0x23);
	t->tm_mday = cmos_alarm_field(t->tm_mday, 0x31);
	t->tm_mon = cmos_alarm_field(t->tm_mon, 0x12);
	if (t->tm_mon >= 0)
		t->tm_mon -= 1;
	alarm->enabled = !!(p.control & CMOS_B_ALARM_IE);
	alarm->pending = 0;
	return 0;
}

// The alarm registers reach one day ahead, with a day alarm one month, with
// a month alarm one year: one second short of the same time then.
static int cmos_validate_alarm(struct device *dev, struct rtc_wake_alarm *alarm)
{
	struct cmos_clock *cmos = (struct cmos_clock *)dev_get_drvdata(dev);
	struct rtc_time now, max_date;
	time64_t limit;

	cmos_read_time(dev, &now);
	max_date = now;
	if (!cmos->day_alarm) {
		limit = rtc_tm_to_time64(&now) + 24 * 60 * 60 - 1;
		if (rtc_tm_to_time64(&alarm->time) > limit) {
			dev_err(dev, "Alarms can be up to one day in the future\n");
			return -EINVAL;
		}
		return 0;
	}
	if (!cmos->month_alarm) {
		if (max_date.tm_mon == 11) {
			max_date.tm_mon = 0;
			max_date.tm_year += 1;
		} else {
			max_date.tm_mon += 1;
		}
	} else {
		max_date.tm_year += 1;
	}
	int max_mday = rtc_month_days((unsigned int)max_date.tm_mon, (unsigned int)max_date.tm_year + 1900);
	if (max_date.tm_mday > max_mday)
		max_date.tm_mday = max_mday;
	limit = rtc_tm_to_time64(&max_date) - 1;
	if (rtc_tm_to_time64(&alarm->time) > limit) {
		dev_err(dev, cmos->month_alarm ? "Alarms can be up to one year in the future\n"
					       : "Alarms can be up to one month in the future\n");
		return -EINVAL;
	}
	return 0;
}

static void cmos_write_alarm_regs(unsigned char seconds, void *param)
{
	(void)seconds;
	struct cmos_alarm_regs *p = (struct cmos_alarm_regs *)param;
	struct cmos_clock *cmos = p->cmos;

	cmos_irq_disable(cmos, CMOS_B_ALARM_IE);
	cmos_write(p->hours, CMOS_HOURS_ALARM);
	cmos_write(p->minutes, CMOS_MINUTES_ALARM);
	cmos_write(p->seconds, CMOS_SECONDS_ALARM);
	if (cmos->day_alarm)
		cmos_write(p->day, cmos->day_alarm);
	if (cmos->month_alarm)
		cmos_write(p->month, cmos->month_alarm);
	if (p->enabled)
		cmos_irq_enable(cmos, CMOS_B_ALARM_IE);
}

// A BCD alarm byte, or "any" for a value outside [lo, hi].
static u8 cmos_alarm_byte(int value, int lo, int hi)
{
	return value >= lo && value <= hi ? _bin2bcd((unsigned int)value) : CMOS_ALARM_ANY;
}

static int cmos_set_alarm(struct device *dev, struct rtc_wake_alarm *alarm)
{
	struct cmos_clock *cmos = (struct cmos_clock *)dev_get_drvdata(dev);
	struct cmos_alarm_regs p = {};

	if (!cmos_irq_valid(cmos->irq))
		return -EIO;
	int err = cmos_validate_alarm(dev, alarm);
	if (err)
		return err;
	p.cmos = cmos;
	p.month = cmos_alarm_byte(alarm->time.tm_mon + 1, 0, 12);
	p.day = cmos_alarm_byte(alarm->time.tm_mday, 1, 31);
	p.hours = cmos_alarm_byte(alarm->time.tm_hour, 0, 23);
	p.minutes = cmos_alarm_byte(alarm->time.tm_min, 0, 59);
	p.seconds = cmos_alarm_byte(alarm->time.tm_sec, 0, 59);
	p.enabled = alarm->enabled;
	if (!mc146818_avoid_UIP(cmos_write_alarm_regs, 10, &p))
		return -ETIMEDOUT;
	cmos->alarm_expires = rtc_tm_to_time64(&alarm->time);
	return 0;
}

static int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	struct cmos_clock *cmos = (struct cmos_clock *)dev_get_drvdata(dev);
	unsigned long flags;

	spin_lock_irqsave(&cmos_lock, flags);
	if (enabled)
		cmos_irq_enable(cmos, CMOS_B_ALARM_IE);
	else
		cmos_irq_disable(cmos, CMOS_B_ALARM_IE);
	spin_unlock_irqrestore(&cmos_lock, flags);
	return 0;
}

static const char *cmos_yes_no(bool b) { return b ? "yes" : "no"; }

static int cmos_procfs(struct device *dev, struct seq_file *seq)
{
	struct cmos_clock *cmos = (struct cmos_clock *)dev_get_drvdata(dev);
	unsigned long flags;

	spin_lock_irqsave(&cmos_lock, flags);
	u8 control = cmos_read(CMOS_REG_B);
	u8 valid = cmos_read(CMOS_REG_D);
	spin_unlock_irqrestore(&cmos_lock, flags);
	seq_printf(seq,
		   "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\nDST_enable\t: %s\n"
		   "periodic_freq\t: %d\nbatt_status\t: %s\n",
		   cmos_yes_no(control & CMOS_B_PERIODIC_IE), cmos_yes_no(control & CMOS_B_UPDATE_IE), "no",
		   cmos_yes_no(!(control & CMOS_B_BINARY)), cmos_yes_no(control & CMOS_B_DAYLIGHT),
		   cmos->rtc->periodic_freq, (valid & CMOS_D_VALID) ? "okay" : "dead");
	return 0;
}

static const struct rtc_driver_ops cmos_rtc_ops = {
	.ioctl = nullptr,
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
	.read_alarm = cmos_read_alarm,
	.set_alarm = cmos_set_alarm,
	.proc = cmos_procfs,
	.alarm_irq_enable = cmos_alarm_irq_enable,
	.read_offset = nullptr,
	.set_offset = nullptr,
	.param_get = nullptr,
	.param_set = nullptr,
};

// Alarms are one-shot: an alarm interrupt switches its enable off.
static irqreturn_t cmos_interrupt(int irq, void *cookie)
{
	(void)irq;
	unsigned long flags;

	spin_lock_irqsave(&cmos_lock, flags);
	u8 status = cmos_read(CMOS_REG_C);
	u8 control = cmos_read(CMOS_REG_B);
	status &= (control & CMOS_B_IRQ_ENABLES) | CMOS_C_IRQ;
	if (status & CMOS_C_ALARM) {
		control &= (u8)~CMOS_B_ALARM_IE;
		cmos_write(control, CMOS_REG_B);
		cmos_read(CMOS_REG_C);
	}
	spin_unlock_irqrestore(&cmos_lock, flags);
	if ((status & CMOS_C_IRQ) && (status & CMOS_B_IRQ_ENABLES)) {
		rtc_update_irq((struct rtc_device *)cookie, 1, status);
		return IRQ_RET_HANDLED;
	}
	return IRQ_RET_NONE;
}

// The chip's registers and NVRAM: their count less the 14 clock registers is
// NVRAM.
#define CMOS_CLOCK_REGS 14

static int cmos_do_probe(struct device *dev, struct resource *ports, int irq)
{
	struct cmos_clock *cmos = &cmos_state;
	const struct cmos_board_data *info = (const struct cmos_board_data *)dev_get_platdata(dev);
	u32 flags = 0;
	unsigned long irqflags;
	u8 control;
	int err;

	if (cmos->dev)
		return -EBUSY;
	if (!ports)
		return -ENODEV;
	struct resource *region = request_region(ports->start, resource_size(ports), "rtc_cmos");
	if (!region)
		return -EBUSY;
	cmos->iomem = region;
	cmos->irq = irq;
	cmos->day_alarm = cmos->month_alarm = cmos->century = 0;
	cmos->alarm_expires = 0;

	int address_space = resource_size(ports) > 2 ? 256 : 128;
	if (info) {
		if (info->nvram_size)
			address_space = info->nvram_size;
		if (info->day_alarm_index < 128)
			cmos->day_alarm = info->day_alarm_index;
		if (info->month_alarm_index < 128)
			cmos->month_alarm = info->month_alarm_index;
		if (info->century_index < 128)
			cmos->century = info->century_index;
		flags = info->flags;
	}

	cmos->dev = dev;
	dev_set_drvdata(dev, cmos);
	cmos->rtc = devm_rtc_allocate_device(dev);
	if (IS_ERR(cmos->rtc)) {
		err = (int)PTR_ERR(cmos->rtc);
		goto fail;
	}
	region->name = dev_name(&cmos->rtc->dev);

	if (!mc146818_does_rtc_work()) {
		dev_warn(dev, "broken or not accessible\n");
		err = -ENXIO;
		goto fail;
	}

	spin_lock_irqsave(&cmos_lock, irqflags);
	if (!(flags & CMOS_KEEP_PERIODIC_RATE)) {
		cmos->rtc->periodic_freq = 1024;
		cmos_write(CMOS_A_DEFAULT_RATE, CMOS_REG_A);
	}
	if (cmos_irq_valid(irq))
		cmos_irq_disable(cmos, CMOS_B_IRQ_ENABLES);
	control = cmos_read(CMOS_REG_B);
	spin_unlock_irqrestore(&cmos_lock, irqflags);

	if (!cmos_irq_valid(irq)) {
		clear_bit(RTC_HAS_ALARM, &cmos->rtc->features);
	} else {
		if (!(control & CMOS_B_24_HOUR)) {
			dev_warn(dev, "only 24-hr supported\n");
			err = -ENXIO;
			goto fail;
		}
		err = request_irq((unsigned int)irq, cmos_interrupt, 0, dev_name(&cmos->rtc->dev), cmos->rtc);
		if (err < 0)
			goto fail;
	}

	cmos->rtc->ops = &cmos_rtc_ops;
	err = __devm_rtc_register_device(THIS_MODULE, cmos->rtc);
	if (err) {
		if (cmos_irq_valid(irq))
			free_irq((unsigned int)irq, cmos->rtc);
		goto fail;
	}
	cmos->rtc->set_time_lead_ns = 500000000;

	dev_info(dev, "%s%s, %d bytes nvram%s\n",
		 !cmos_irq_valid(irq) ? "no alarms"
		 : cmos->month_alarm  ? "alarms up to one year"
		 : cmos->day_alarm    ? "alarms up to one month"
				      : "alarms up to one day",
		 cmos->century ? ", y3k" : "", address_space - CMOS_CLOCK_REGS, "");
	return 0;

fail:
	cmos->dev = nullptr;
	cmos->rtc = nullptr;
	release_region(ports->start, resource_size(ports));
	return err;
}

static int cmos_platform_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	u32 value;

	// Boards may ask for control and frequency settings of their own.
	if (np) {
		if (!of_property_read_u32(np, "ctrl-reg", &value))
			cmos_write((u8)value, CMOS_REG_B);
		if (!of_property_read_u32(np, "freq-reg", &value))
			cmos_write((u8)value, CMOS_REG_A);
	}
	int irq = platform_get_irq_optional(pdev, 0);
	if (irq < 0)
		irq = -1;
	return cmos_do_probe(&pdev->dev, platform_get_resource(pdev, IORESOURCE_IO, 0), irq);
}

static void cmos_all_irqs_off(struct cmos_clock *cmos)
{
	unsigned long flags;

	spin_lock_irqsave(&cmos_lock, flags);
	cmos_irq_disable(cmos, CMOS_B_IRQ_ENABLES);
	spin_unlock_irqrestore(&cmos_lock, flags);
}

static void cmos_platform_remove(struct platform_device *pdev)
{
	struct cmos_clock *cmos = (struct cmos_clock *)platform_get_drvdata(pdev);

	if (cmos_irq_valid(cmos->irq)) {
		cmos_all_irqs_off(cmos);
		free_irq((unsigned int)cmos->irq, cmos->rtc);
	}
	cmos->rtc = nullptr;
	cmos->dev = nullptr;
	release_region(cmos->iomem->start, resource_size(cmos->iomem));
	cmos->iomem = nullptr;
}

// Powering off with an alarm that was due the next second but has not been
// armed: it is set to a second past instead, so that it cannot wake the
// board the moment it is off.
static void cmos_platform_shutdown(struct platform_device *pdev)
{
	struct cmos_clock *cmos = (struct cmos_clock *)platform_get_drvdata(pdev);
	struct device *dev = &pdev->dev;
	unsigned long flags;

	if (system_state == SYSTEM_POWER_OFF && cmos->alarm_expires) {
		spin_lock_irqsave(&cmos_lock, flags);
		u8 control = cmos_read(CMOS_REG_B);
		spin_unlock_irqrestore(&cmos_lock, flags);
		if (!(control & CMOS_B_ALARM_IE)) {
			struct rtc_time now;

			cmos_read_time(dev, &now);
			time64_t t_now = rtc_tm_to_time64(&now);
			if (cmos->alarm_expires == t_now + 1) {
				struct rtc_wake_alarm alarm = {};

				rtc_time64_to_tm(t_now - 1, &alarm.time);
				cmos_set_alarm(dev, &alarm);
			}
		}
	}
	if (cmos_irq_valid(cmos->irq))
		cmos_all_irqs_off(cmos);
}

static const struct of_device_id cmos_of_match[] = {
	{.name = "", .type = "", .compatible = "motorola,mc146818", .data = nullptr},
	{},
};

static struct platform_driver cmos_platform_driver = {
	.probe = nullptr,
	.remove = nullptr,
	.remove_void = cmos_platform_remove,
	.shutdown = cmos_platform_shutdown,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {.name = "rtc_cmos", .of_match_table = cmos_of_match},
	.id_table = nullptr,
};

int cmos_init(void)
{
	if (cmos_state.rtc)
		return 0;
	return platform_driver_probe(&cmos_platform_driver, cmos_platform_probe);
}
device_initcall(cmos_init);
