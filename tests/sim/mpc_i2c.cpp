/*
 * Simulates an I2C master one byte at a time: CR writes open and close a transfer, the first DR
 * write after a start selects a chip, and later DR accesses move bytes to or from it. Each moved
 * byte goes through complete(), which updates the status, and then update_line(), which decides
 * whether to interrupt.
 */
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/i2c_bus.h"
#include "sim/mpc_i2c.h"
#include "sim/mpic.h"

namespace {

uint32_t mpc_i2c_mmio_read(host_mmio_model *m, unsigned long offset, int width)
{
	return static_cast<mpc_i2c_model *>(m->priv)->read((uint32_t)offset);
}

void mpc_i2c_mmio_write(host_mmio_model *m, unsigned long offset, int width, uint32_t value)
{
	static_cast<mpc_i2c_model *>(m->priv)->write((uint32_t)offset, (uint8_t)value);
}

} // namespace

mpc_i2c_model::mpc_i2c_model(unsigned long base, mpic_model *p, unsigned int src) : pic(p), source(src)
{
	mmio.base = base;
	mmio.size = 0x100;
	mmio.read = mpc_i2c_mmio_read;
	mmio.write = mpc_i2c_mmio_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

mpc_i2c_model::~mpc_i2c_model() { host_mmio_unregister(&mmio); }

std::vector<uint8_t> mpc_i2c_model::writes_to(uint32_t offset) const
{
	std::vector<uint8_t> v;
	for (auto &[o, val] : writes)
		if (o == offset)
			v.push_back(val);
	return v;
}

// Interrupts on the rise of the level only: asserted remembers the last level, so pending gets one
// entry per rise. While MIF stays set, a further byte adds no interrupt.
void mpc_i2c_model::update_line()
{
	bool level = (sr & MIF) && (cr & MIEN) && (cr & MEN);

	if (level && !asserted) {
		interrupts++;
		if (pic)
			pic->pending.push_back(source);
		if (raise_cpu)
			raise_cpu();
	}
	asserted = level;
}

// A byte has moved: complete (unless faulted) and interrupt.
void mpc_i2c_model::complete(bool acked)
{
	// Leaving before the status is touched keeps MCF as the caller cleared it, so a poller and an
	// interrupt handler both wait.
	if (silent)
		return;
	sr = (uint8_t)((sr & ~RXAK) | (acked ? 0 : RXAK) | MIF | (no_mcf ? 0 : MCF));
	update_line();
}

uint8_t mpc_i2c_model::read(uint32_t offset)
{
	switch (offset) {
	case FDR:
		return fdr;
	case CR:
		return cr;
	case SR:
		sr_reads++;
		// The status read closes the window in which a CR write may still amend the last rx_cr
		// entry. The hook runs before sr is returned, so its changes show in this very read.
		rx_inflight = false;
		if (on_sr_read)
			on_sr_read();
		return sr;
	case DFSRR:
		return dfsrr;
	case DR: {
		// The old content is returned, so the first read after an address phase yields the address
		// byte still held in dr and merely starts the transfer.
		uint8_t value = dr;
		// Receive mode: the read starts the next byte.
		if ((cr & MEN) && (cr & MSTA) && !(cr & MTX)) {
			bool nak = cr & TXAK;
			rx_cr.push_back(cr);
			rx_inflight = true;
			sr &= (uint8_t)~MCF;
			dr = target && reading ? target->read(nak, first_read) : 0xff;
			first_read = false;
			complete(!nak);
		}
		return value;
	}
	default:
		return 0;
	}
}

void mpc_i2c_model::write(uint32_t offset, uint8_t value)
{
	writes.emplace_back(offset, value);
	switch (offset) {
	case FDR:
		fdr = value;
		return;
	case DFSRR:
		dfsrr = value;
		return;
	case SR:
		// MIF and MAL clear where written 0; the rest is status.
		sr &= (uint8_t) ~((MIF | MAL) & ~value);
		update_line();
		return;
	case CR: {
		// Starts and stops are edges of MSTA, so the previous value is needed to tell them from a
		// rewrite of the same bit.
		uint8_t old = cr;
		cr = value;
		// A byte still shifting in is acknowledged as the control register says when it ends.
		if (rx_inflight)
			rx_cr.back() = value;
		if ((value & MSTA) && !(old & MSTA)) {
			starts++;
			expect_address = true;
			target = nullptr;
			for (auto &c : chips)
				c.second->begin();
			if (!busy_never)
				sr |= MBB;
			if (mal_on_start)
				sr |= MAL;
		} else if ((value & MSTA) && (value & RSTA) && (old & MSTA)) {
			// A repeated start leaves MBB and starts alone and only makes the next DR write an
			// address.
			expect_address = true;
		} else if (!(value & MSTA) && (old & MSTA)) {
			stops++;
			target = nullptr;
			if (!busy_sticks)
				sr &= (uint8_t)~MBB;
		}
		// Enabling MIEN while MIF is already set raises the line here.
		update_line();
		return;
	}
	case DR:
		dr = value;
		if (!(cr & MEN) || !(cr & MSTA) || !(cr & MTX))
			return;
		sr &= (uint8_t)~MCF;
		if (expect_address) {
			expect_address = false;
			if (lose_arbitration) {
				lose_arbitration = false;
				sr |= MAL;
				complete(false);
				return;
			}
			// The low bit is the direction: 0xa1 addresses chip 0x50 for reading.
			auto it = chips.find((uint8_t)(value >> 1));
			target = it == chips.end() ? nullptr : it->second;
			reading = value & 1;
			first_read = reading;
			addresses.emplace_back(value, target != nullptr);
			if (target)
				target->address(value);
			complete(target != nullptr);
			return;
		}
		if (target)
			target->write(value);
		complete(target != nullptr);
		return;
	default:
		return;
	}
}
