/*
 * Answers memory-mapped accesses the way a 16550-type serial port does. The constructor registers
 * uart_read() and uart_write() for eight registers spaced stride bytes apart, and lcr decides
 * which register some offsets reach. Reads change state as on the chip: they take characters,
 * clear errors and drop a pending transmit interrupt. Bytes written go to tx, or back into rx in
 * loop-back.
 */
#include "sim/uart16550.h"

static unsigned char modem_lines(uart16550_model *u)
{
	if (!(u->mcr & 0x10))
		return u->msr_in & 0xf0;
	// Loop-back: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to DCD.
	unsigned char m = u->mcr, v = 0;
	// An mcr of 0x1a (loop-back, OUT2 and RTS) reads as 0x90.
	if (m & 0x02)
		v |= 0x10;
	if (m & 0x01)
		v |= 0x20;
	if (m & 0x04)
		v |= 0x40;
	if (m & 0x08)
		v |= 0x80;
	return v;
}

static unsigned char lsr_value(uart16550_model *u)
{
	// The transmitter always reads empty because a written byte is sent at once.
	unsigned char v = 0x60;
	if (!u->rx.empty())
		v |= 0x01;
	v |= u->line_errors;
	if (u->break_on)
		v |= 0x11;
	return v;
}

static unsigned char iir_value(uart16550_model *u, bool consume)
{
	// The order of the tests is the interrupt priority, from line status down to modem status.
	// Reading drops the transmit interrupt only when it is the one reported, so one hidden behind
	// received data stays pending.
	unsigned char id = 0x01;
	if ((u->ier & 0x04) && (u->line_errors || u->break_on))
		id = 0x06;
	else if ((u->ier & 0x01) && !u->rx.empty())
		id = 0x04;
	else if ((u->ier & 0x02) && u->thre_pending) {
		id = 0x02;
		if (consume)
			u->thre_pending = false;
	} else if ((u->ier & 0x08) && (modem_lines(u) ^ u->msr_last))
		id = 0x00;
	unsigned char v = id;
	if (u->fifo_on)
		v |= u->chip.fifo_bits | (u->fcr64 ? 0x20 : 0);
	return v;
}

static u32 uart_read(host_mmio_model *m, unsigned long offset, int width)
{
	auto *u = static_cast<uart16550_model *>(m->priv);
	const uart16550_chip &c = u->chip;
	unsigned reg = offset / u->stride;
	bool dlab = u->lcr & 0x80;

	if (c.absent)
		return 0xff;
	if (c.natsemi && u->lcr == 0xe0) {
		if (reg == 2)
			return u->mcr & 0x10;
		if (reg == 4)
			return u->bank2_mcr;
	}
	switch (reg) {
	case 0:
		// The signature shows only while both latch bytes are 0; a div_id of 0x0201 reads back as
		// 0x01 here and 0x02 from register 1.
		if (dlab)
			return (c.div_id && !u->dll && !u->dlm) ? c.div_id & 0xff : u->dll;
		u->rx_reads++;
		// The break character: the line must stay low for another
		// character time to report the break again.
		if (u->break_on) {
			u->break_on = false;
			return 0;
		}
		u->line_errors = 0;
		if (u->rx.empty())
			return 0;
		{
			unsigned char ch = u->rx.front();
			u->rx.pop_front();
			return ch;
		}
	case 1:
		if (dlab)
			return (c.div_id && !u->dll && !u->dlm) ? c.div_id >> 8 : u->dlm;
		return u->ier;
	case 2:
		if (u->lcr == 0xbf && c.efr_bf)
			return u->efr;
		if (dlab && c.efr_dlab && u->lcr != 0xbf)
			return u->efr80;
		return iir_value(u, true);
	case 3: return u->lcr;
	case 4: return u->mcr;
	case 5:
		if (c.c950 && (u->icr[0] & 0x40))
			return u->icr[u->scr];
		u->lsr_reads++;
		u->tx_marked.push_back('|');
		{
			unsigned char v = lsr_value(u);
			// Reading LSR clears the error bits it reports.
			u->line_errors = 0;
			return v;
		}
	case 6: {
		// The low bits report changes since the last read, so a second read shows none. Inputs
		// going from 0xb0 to 0xa0 read as 0xa1. Bit 0x04 reports only the fall of 0x40.
		unsigned char now = modem_lines(u), delta = 0, x = now ^ u->msr_last;
		if (x & 0x10)
			delta |= 0x01;
		if (x & 0x20)
			delta |= 0x02;
		if ((u->msr_last & 0x40) && !(now & 0x40))
			delta |= 0x04;
		if (x & 0x80)
			delta |= 0x08;
		u->msr_last = now;
		return now | delta;
	}
	case 7: return c.scratch ? u->scr : 0xff;
	default: return 0;
	}
}

static void uart_write(host_mmio_model *m, unsigned long offset, int width, u32 value)
{
	auto *u = static_cast<uart16550_model *>(m->priv);
	const uart16550_chip &c = u->chip;
	unsigned reg = offset / u->stride;
	unsigned char v = (unsigned char)value;
	// Recorded before decoding, so banked writes appear under their plain register number.
	u->writes.emplace_back(reg, v);
	bool dlab = u->lcr & 0x80;

	if (c.natsemi && u->lcr == 0xe0 && reg == 4) {
		u->bank2_mcr = v;
		return;
	}
	switch (reg) {
	case 0:
		if (dlab) {
			u->dll = v;
		} else if (u->mcr & 0x10) {
			// Characters beyond the depth are dropped without an error bit, so the number read
			// back shows the FIFO size.
			unsigned int depth = u->fifo_on ? c.fifo_depth : 1;
			if (u->rx.size() < depth)
				u->rx.push_back(v);
			u->thre_pending = true;
		} else {
			u->tx.push_back((char)v);
			u->tx_marked.push_back((char)v);
			u->thre_pending = true;
		}
		break;
	case 1:
		if (dlab) {
			u->dlm = v;
		} else {
			// Enabling the THRE interrupt with the transmitter empty raises it.
			if ((v & 0x02) && !(u->ier & 0x02))
				u->thre_pending = true;
			u->ier = v & c.ier_mask;
		}
		break;
	case 2:
		if (u->lcr == 0xbf && c.efr_bf) {
			u->efr = v;
			break;
		}
		if (dlab && c.efr_dlab && u->lcr != 0xbf) {
			if (c.efr_dlab_writable)
				u->efr80 = v;
			break;
		}
		u->fcr = v;
		u->fifo_on = v & 0x01;
		if (v & 0x02)
			u->rx.clear();
		// The 64-byte mode needs bits 0x20 and 0x01 together. If the chip wants lcr bit 0x80 and
		// it is clear, the mode is kept until the FIFO is turned off.
		if (c.fifo64 && (!c.fifo64_dlab_only || dlab))
			u->fcr64 = (v & 0x21) == 0x21;
		else if (!u->fifo_on)
			u->fcr64 = false;
		break;
	case 3: u->lcr = v; break;
	case 4: u->mcr = v; break;
	case 5:
		if (c.c950)
			u->icr[u->scr] = v;
		break;
	case 7: u->scr = v; break;
	default: break;
	}
}

uart16550_model::uart16550_model(unsigned long base, unsigned int stride_, uart16550_chip chip_)
	: stride(stride_), chip(chip_)
{
	for (int i = 0; i < 4; i++)
		icr[0x08 + i] = chip.ids[i];
	// Starting from the present inputs means no modem change is pending at first.
	msr_last = msr_in & 0xf0;
	mmio.base = base;
	mmio.size = 8 * stride;
	mmio.read = uart_read;
	mmio.write = uart_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

uart16550_model::~uart16550_model() { host_mmio_unregister(&mmio); }
