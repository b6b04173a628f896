#include "sim/uart16550.h"

static u32 uart_read(host_mmio_model *m, unsigned long offset, int width)
{
	auto *u = static_cast<uart16550_model *>(m->priv);
	unsigned reg = offset / u->stride;
	bool dlab = u->lcr & 0x80;
	switch (reg) {
	case 0:
		if (dlab)
			return u->dll;
		if (u->rx.empty())
			return 0;
		{
			unsigned char c = u->rx.front();
			u->rx.pop_front();
			return c;
		}
	case 1: return dlab ? u->dlm : u->ier;
	case 2: return 0xc1; // FIFOs enabled, no interrupt pending
	case 3: return u->lcr;
	case 4: return u->mcr;
	case 5: return 0x60 | (u->rx.empty() ? 0 : 0x01); // transmitter always empty
	default: return 0;
	}
}

static void uart_write(host_mmio_model *m, unsigned long offset, int width, u32 value)
{
	auto *u = static_cast<uart16550_model *>(m->priv);
	unsigned reg = offset / u->stride;
	unsigned char v = (unsigned char)value;
	u->writes.emplace_back(reg, v);
	bool dlab = u->lcr & 0x80;
	switch (reg) {
	case 0:
		if (dlab)
			u->dll = v;
		else
			u->tx.push_back((char)v);
		break;
	case 1:
		if (dlab)
			u->dlm = v;
		else
			u->ier = v;
		break;
	case 2: u->fcr = v; break;
	case 3: u->lcr = v; break;
	case 4: u->mcr = v; break;
	default: break;
	}
}

uart16550_model::uart16550_model(unsigned long base, unsigned int stride_) : stride(stride_)
{
	mmio.base = base;
	mmio.size = 8 * stride;
	mmio.read = uart_read;
	mmio.write = uart_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

uart16550_model::~uart16550_model() { host_mmio_unregister(&mmio); }
