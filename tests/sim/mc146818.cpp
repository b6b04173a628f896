// The CMOS clock model of mc146818.h.
#include "sim/mc146818.h"

#include <zelvo/irqflags.h>
#include <zelvo/irqdesc.h>
#include <zelvo/mc146818rtc.h>

namespace {

// Seconds wrap without carrying into the minutes: 0x09 becomes 0x10 and 0x59 becomes 0x00.
u8 next_bcd_second(u8 v)
{
	int s = (v >> 4) * 10 + (v & 15);
	s = (s + 1) % 60;
	return mc146818_model::bcd(s);
}

u32 model_read(struct host_mmio_model *m, unsigned long offset, int width)
{
	(void)width;
	auto *c = (mc146818_model *)m->priv;
	if (c->absent)
		return 0xff;
	if (offset == 0)
		return c->index;
	// The top bit of the index is not part of the register number: 0x8a selects register 0x0a.
	u8 i = c->index & 0x7f;
	switch (i) {
	case CMOS_REG_A:
		c->a_reads++;
		// The read is counted first, so busy_from = 1 covers the very first one. While this
		// applies, uip_reads is not used up.
		if (c->busy_from && c->a_reads >= c->busy_from)
			return c->regs[i] | CMOS_A_UPDATE_IN_PROGRESS;
		if (c->uip_reads) {
			c->uip_reads--;
			return c->regs[i] | CMOS_A_UPDATE_IN_PROGRESS;
		}
		return c->regs[i] & (u8)~CMOS_A_UPDATE_IN_PROGRESS;
	case CMOS_REG_C: {
		u8 v = c->regs[i];
		c->regs[i] = 0;
		return v;
	}
	case CMOS_SECONDS: {
		u8 v = c->regs[i];
		// This read still returns the old second; the stepped value shows from the next read.
		if (c->tick_after_reads && !--c->tick_after_reads)
			c->regs[i] = next_bcd_second(v);
		return v;
	}
	default:
		return c->regs[i];
	}
}

void model_write(struct host_mmio_model *m, unsigned long offset, int width, u32 value)
{
	(void)width;
	auto *c = (mc146818_model *)m->priv;
	if (c->absent)
		return;
	if (offset == 0) {
		c->index = (u8)value;
		return;
	}
	u8 i = c->index & 0x7f;
	// Data writes are logged even when the register is read-only; index writes are not.
	c->writes.push_back({i, (u8)value});
	// C and D are read-only.
	if (i == CMOS_REG_C || i == CMOS_REG_D)
		return;
	c->regs[i] = (u8)value;
}

} // namespace

mc146818_model::mc146818_model(unsigned long io_base)
{
	mmio.base = io_base + CMOS_INDEX_PORT;
	mmio.size = 2;
	mmio.read = model_read;
	mmio.write = model_write;
	mmio.priv = this;
	regs[CMOS_REG_A] = CMOS_A_DEFAULT_RATE;
	regs[CMOS_REG_B] = CMOS_B_24_HOUR;
	regs[CMOS_REG_D] = CMOS_D_VALID;
	host_mmio_register(&mmio);
}

mc146818_model::~mc146818_model() { host_mmio_unregister(&mmio); }

void mc146818_model::set_time(int year, int mon, int mday, int hour, int min, int sec)
{
	regs[CMOS_YEAR] = bcd(year);
	regs[CMOS_MONTH] = bcd(mon);
	regs[CMOS_DAY_OF_MONTH] = bcd(mday);
	regs[CMOS_HOURS] = bcd(hour);
	regs[CMOS_MINUTES] = bcd(min);
	regs[CMOS_SECONDS] = bcd(sec);
}

void mc146818_model::latch(u8 flags)
{
	regs[CMOS_REG_C] |= flags & CMOS_B_IRQ_ENABLES;
	// A flag that is not enabled stays latched without raising the line. Flags left from earlier
	// calls count here too.
	if (!(regs[CMOS_REG_C] & regs[CMOS_REG_B] & CMOS_B_IRQ_ENABLES))
		return;
	regs[CMOS_REG_C] |= CMOS_C_IRQ;
	if (!irq)
		return;
	unsigned long f;
	// The handler runs with local interrupts off, as in a real interrupt, and the caller's state
	// is restored afterwards.
	local_irq_save(f);
	generic_handle_irq(irq);
	local_irq_restore(f);
}
