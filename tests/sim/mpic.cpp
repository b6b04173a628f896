/*
 * Decodes offsets of the MPIC block into sources, timers, IPI vectors and CPU registers, and logs
 * the accesses. Interrupts wait in the pending queue, filled by advance() when a timer expires and
 * by other models, and emptied one by one through acknowledge reads. Writing a timer's base count
 * starts it, after which only advance() moves its count.
 */
#include "sim/mpic.h"

namespace {

constexpr uint32_t vecpri_mask = 0x80000000;
constexpr uint32_t timer_stop = 0x80000000;
// Low-timer ticks that make up one tick of the high timer in a cascaded pair.
constexpr uint64_t cascade_unit = 0xffffffff;

// Where a timer's registers sit: group A at 0x1100, group B at 0x2100.
bool timer_reg(uint32_t offset, unsigned int *t, unsigned int *reg)
{
	// Offset 0x2150 falls in group B: timer 4 + 0x50 / 0x40 = 5, register 0x10. On false, t and
	// reg are left unset, so callers must test the result first.
	for (unsigned int g = 0; g < 2; g++) {
		uint32_t base = 0x1100 + g * 0x1000;
		if (offset >= base && offset < base + 4 * 0x40) {
			*t = g * 4 + (offset - base) / 0x40;
			*reg = (offset - base) % 0x40;
			return true;
		}
	}
	return false;
}

uint32_t model_read(host_mmio_model *m, unsigned long offset, int width)
{
	auto *p = static_cast<mpic_model *>(m->priv);
	uint32_t v = p->read((uint32_t)offset);
	// Swapping only at this boundary keeps the fields and the logs in CPU order.
	return p->little_endian ? __builtin_bswap32(v) : v;
}

void model_write(host_mmio_model *m, unsigned long offset, int width, uint32_t value)
{
	auto *p = static_cast<mpic_model *>(m->priv);
	p->write((uint32_t)offset, p->little_endian ? __builtin_bswap32(value) : value);
}

} // namespace

mpic_model::mpic_model(unsigned long base, uint32_t version) : brr1(version)
{
	mmio.base = base;
	mmio.size = 0x40000;
	mmio.read = model_read;
	mmio.write = model_write;
	mmio.priv = this;
	reset();
	// reset() counts itself; the construction is not to show up as a reset requested by the
	// driver.
	resets = 0;
	host_mmio_register(&mmio);
}

mpic_model::~mpic_model() { host_mmio_unregister(&mmio); }

// What the reset leaves: everything masked, delivery held off.
void mpic_model::reset()
{
	for (unsigned int i = 0; i < nr_sources; i++) {
		src_vpr[i] = vecpri_mask;
		src_dest[i] = 0;
	}
	for (unsigned int t = 0; t < 8; t++) {
		tm_vpr[t] = vecpri_mask;
		tm_ccr[t] = 0;
		tm_bcr[t] = timer_stop;
		tm_dr[t] = 0;
	}
	for (uint32_t &v : ipi_vpr)
		v = vecpri_mask;
	tcr[0] = tcr[1] = 0;
	eimr = 0;
	ctpr = 0xf;
	spurious = 0xffff;
	// Undelivered interrupts are dropped, while the access logs and eoi_count survive a reset.
	pending.clear();
	resets++;
}

std::vector<uint32_t> mpic_model::writes_to(uint32_t offset) const
{
	std::vector<uint32_t> v;
	for (auto &w : writes)
		if (w.first == offset)
			v.push_back(w.second);
	return v;
}

uint32_t mpic_model::read(uint32_t offset)
{
	unsigned int t, reg;

	read_counts[offset]++;
	if (offset == 0x0)
		return brr1;
	// With the defaults, 79 (0x4f) and 2, this reads 0x004f0002.
	if (offset == 0x1000)
		return ((last_source & 0x7ff) << 16) | (version_code & 0xff);
	if (offset == 0x1020) {
		// The read that brings the count to zero already returns the bit clear. With reset_reads 2
		// the first read shows it set and the second clear; with 0 the test fails at once and the
		// bit stays.
		if (gcr0_reads_left && --gcr0_reads_left == 0)
			gcr0 &= ~0x80000000u;
		return gcr0;
	}
	if (offset >= 0x10a0 && offset < 0x10e0 && offset % 0x10 == 0) {
		uint32_t v = ipi_vpr[(offset - 0x10a0) / 0x10];
		// The override is returned as given, without the ipi_reversed swap.
		if (offset == 0x10a0 && ipi0_readback)
			return *ipi0_readback;
		return ipi_reversed ? __builtin_bswap32(v) : v;
	}
	if (offset == 0x10e0)
		return spurious;
	if (timer_reg(offset, &t, &reg)) {
		if (t >= 4 && !has_group_b())
			return 0;
		switch (reg) {
		case 0x00: return tm_ccr[t];
		case 0x10: return tm_bcr[t];
		case 0x20: return tm_vpr[t];
		case 0x30: return tm_dr[t];
		}
		return 0;
	}
	if (offset == 0x1300)
		return tcr[0];
	if (offset == 0x2300)
		return has_group_b() ? tcr[1] : 0;
	if (offset == 0x3900)
		return has_error_regs() ? eisr : 0;
	if (offset == 0x3910)
		return has_error_regs() ? eimr : 0;
	// Each source takes 0x20 bytes: offset 0x10050 is register 0x10 of source 2.
	if (offset >= 0x10000 && offset < 0x10000 + 0x20 * nr_sources) {
		unsigned int s = (offset - 0x10000) / 0x20;
		switch ((offset - 0x10000) % 0x20) {
		case 0x00: return src_vpr[s];
		case 0x10: return src_dest[s];
		}
		return 0;
	}
	switch (offset) {
	case 0x20080:
		return ctpr;
	case 0x200a0:
	case 0x200c0:
		// Acknowledging consumes the entry, so a second read gets the next vector. Order is that
		// of arrival; ctpr and priorities take no part. An empty queue yields the low 11 bits of
		// spurious, 0x7ff after a reset.
		if (pending.empty())
			return spurious & 0x7ff;
		{
			uint32_t v = pending.front();
			pending.pop_front();
			return v;
		}
	}
	return 0;
}

void mpic_model::write(uint32_t offset, uint32_t value)
{
	unsigned int t, reg;

	// Logged before decoding, so writes that the model ignores are recorded too.
	writes.emplace_back(offset, value);
	if (offset == 0x1020) {
		if (value & 0x80000000) {
			reset();
			gcr0 = value;
			gcr0_reads_left = reset_reads;
			return;
		}
		// An ordinary write cannot cut a running reset short: the bit goes only through reads.
		gcr0 = value | (gcr0 & 0x80000000);
		return;
	}
	if (offset >= 0x10a0 && offset < 0x10e0 && offset % 0x10 == 0) {
		ipi_vpr[(offset - 0x10a0) / 0x10] = value;
		return;
	}
	if (offset == 0x10e0) {
		spurious = value;
		return;
	}
	if (timer_reg(offset, &t, &reg)) {
		if (t >= 4 && !has_group_b())
			return;
		switch (reg) {
		case 0x00: tm_ccr[t] = value; break;
		case 0x10: {
			uint32_t old = tm_bcr[t];
			// Stored first, because timer_base_written() compares the new register with the old
			// value.
			tm_bcr[t] = value;
			timer_base_written(t, old);
			break;
		}
		case 0x20: tm_vpr[t] = value; break;
		case 0x30: tm_dr[t] = value; break;
		}
		return;
	}
	if (offset == 0x1300) {
		tcr[0] = value;
		return;
	}
	if (offset == 0x2300) {
		if (has_group_b())
			tcr[1] = value;
		return;
	}
	if (offset == 0x3910) {
		if (has_error_regs())
			eimr = value;
		return;
	}
	if (offset >= 0x10000 && offset < 0x10000 + 0x20 * nr_sources) {
		unsigned int s = (offset - 0x10000) / 0x20;
		switch ((offset - 0x10000) % 0x20) {
		case 0x00:
			// The mask bit is taken from the old value: writing 0x00050010 to a masked source
			// stores 0x80050010.
			if (stuck_mask.count(s))
				value = (value & ~vecpri_mask) | (src_vpr[s] & vecpri_mask);
			src_vpr[s] = value;
			break;
		case 0x10:
			src_dest[s] = value;
			break;
		}
		return;
	}
	switch (offset) {
	case 0x20080: ctpr = value; break;
	case 0x200b0: eoi_count++; break;
	}
}

// Clearing the stop bit loads the count; the high timer of a cascaded pair
// loads the low one as well.
void mpic_model::timer_base_written(unsigned int t, uint32_t old)
{
	// Only the change from stopped to running loads the count; a new base for a running timer
	// takes effect at its next reload.
	if (!(old & timer_stop) || (tm_bcr[t] & timer_stop))
		return;
	tm_ccr[t] = tm_bcr[t] & ~timer_stop;
	unsigned int g = t / 4, n = t % 4;
	if (n > 0 && (tcr[g] & (1u << (n - 1))))
		tm_ccr[t - 1] = tm_bcr[t - 1];
}

void mpic_model::advance(unsigned int group, uint64_t ticks)
{
	for (unsigned int n = 0; n < 4; n++) {
		unsigned int t = group * 4 + n;
		// Bit n of tcr joins timer n, the low one, to timer n + 1. The pair is handled when the
		// loop reaches the high timer.
		bool low_of_pair = n < 3 && (tcr[group] & (1u << n));
		bool high_of_pair = n > 0 && (tcr[group] & (1u << (n - 1)));

		// The low timer of a pair counts with its high one.
		if (low_of_pair || (tm_bcr[t] & timer_stop))
			continue;
		uint64_t value, reload;
		if (high_of_pair) {
			value = (uint64_t)tm_ccr[t] * cascade_unit + tm_ccr[t - 1];
			reload = (uint64_t)(tm_bcr[t] & ~timer_stop) * cascade_unit + tm_bcr[t - 1];
		} else {
			value = tm_ccr[t];
			reload = tm_bcr[t] & ~timer_stop;
		}
		// One call gives at most one expiry per timer, and surplus ticks are dropped: count 10,
		// base 100 and 250 ticks queue one vector and leave 100. A masked timer reloads without
		// queueing.
		if (ticks >= value) {
			if (!(tm_vpr[t] & vecpri_mask))
				pending.push_back(tm_vpr[t] & 0x7ff);
			value = reload;
		} else {
			value -= ticks;
		}
		if (high_of_pair) {
			tm_ccr[t] = (uint32_t)(value / cascade_unit);
			tm_ccr[t - 1] = (uint32_t)(value % cascade_unit);
		} else {
			tm_ccr[t] = (uint32_t)value;
		}
	}
}
