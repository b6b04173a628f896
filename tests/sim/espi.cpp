/*
 * Simulates an SPI controller with transmit and receive FIFOs. Writing SPCOM opens a transaction,
 * and run() then moves bytes between the FIFOs and the selected slave until data or room runs out;
 * each FIFO access calls it again to continue. update_line() derives the interrupt from events and
 * mask, and passes new assertions to the interrupt controller and the CPU hook.
 */
#include "sim/espi.h"
#include "sim/mpic.h"
#include "sim/spi_test_ctrl.h"

namespace {

constexpr uint32_t SPMODE_ENABLE = 1u << 31, SPMODE_LOOP = 1u << 30;
constexpr uint32_t SPCOM_DO = 1u << 28;

uint32_t espi_mmio_read(host_mmio_model *m, unsigned long offset, int width)
{
	return static_cast<espi_model *>(m->priv)->read((uint32_t)offset, width);
}

void espi_mmio_write(host_mmio_model *m, unsigned long offset, int width, uint32_t value)
{
	static_cast<espi_model *>(m->priv)->write((uint32_t)offset, width, value);
}

} // namespace

espi_model::espi_model(unsigned long base, mpic_model *p, unsigned int src) : pic(p), source(src)
{
	mmio.base = base;
	mmio.size = 0x1000;
	mmio.read = espi_mmio_read;
	mmio.write = espi_mmio_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

espi_model::~espi_model() { host_mmio_unregister(&mmio); }

std::vector<uint32_t> espi_model::writes_to(uint32_t offset) const
{
	std::vector<uint32_t> v;
	for (auto &[o, val] : writes)
		if (o == offset)
			v.push_back(val);
	return v;
}

uint32_t espi_model::spie() const
{
	// Received bytes fill the top byte, free transmit space the next, and the event bits lie
	// below.
	return (uint32_t)rxf.size() << 24 | (uint32_t)(fifo_size - txf.size()) << 16 | events;
}

uint32_t espi_model::read(uint32_t offset, int width)
{
	switch (offset) {
	case SPMODE:
		return spmode;
	case SPIE:
		return spie();
	case SPIM:
		return spim;
	case SPCOM:
		return spcom;
	case SPIRF: {
		rx_widths.push_back(width);
		uint32_t v = 0;
		for (int i = 0; i < width; i++) {
			// An empty FIFO reads as zero bytes.
			v = v << 8 | (rxf.empty() ? 0 : rxf.front());
			if (!rxf.empty())
				rxf.pop_front();
		}
		// Taking bytes out makes room, so a transfer held up by a full receive FIFO can go on.
		run();
		return v;
	}
	default:
		if (offset >= SPMODE0 && offset < SPMODE0 + 4 * nr_cs)
			return csmode[(offset - SPMODE0) / 4];
		return 0;
	}
}

void espi_model::write(uint32_t offset, int width, uint32_t value)
{
	writes.push_back({offset, value});
	switch (offset) {
	case SPMODE:
		spmode = value;
		update_line(false);
		return;
	case SPIE:
		events &= ~value;
		update_line(true);
		return;
	case SPIM:
		spim = value;
		update_line(false);
		return;
	case SPCOM: {
		spcom = value;
		// A disabled controller starts nothing.
		if (!(spmode & SPMODE_ENABLE))
			return;
		transaction t;
		// For example, 0x40050003 selects chip 1, skips 5 received bytes and moves 4 + 1 - 1 = 4
		// bytes in all.
		t.cs = value >> 30;
		t.len = (value & 0xffff) + 1;
		t.rxskip = (value >> 16) & 0xff;
		t.dual = value & SPCOM_DO;
		t.csmode = csmode[t.cs];
		transactions.push_back(t);
		// Both FIFOs start empty, so transmit data must be written after SPCOM; bytes queued
		// earlier are lost.
		txf.clear();
		rxf.clear();
		events &= ~SPIE_DON;
		run();
		return;
	}
	case SPITF:
		tx_widths.push_back(width);
		for (int i = width - 1; i >= 0; i--)
			txf.push_back((uint8_t)(value >> (8 * i)));
		run();
		return;
	default:
		if (offset >= SPMODE0 && offset < SPMODE0 + 4 * nr_cs)
			csmode[(offset - SPMODE0) / 4] = value;
	}
}

// Shifts what the FIFOs allow, one byte at a time.
void espi_model::run()
{
	while (busy() && !stalled && (spmode & SPMODE_ENABLE)) {
		transaction &t = transactions.back();
		// With rxskip 5 and length 8, bytes 0 to 4 are sent and 5 to 7 received. With rxskip 0
		// every byte goes both ways.
		bool skipping = t.rxskip != 0;
		bool sends = !skipping || t.moved < t.rxskip;
		bool receives = !skipping || t.moved >= t.rxskip;

		if (sends && txf.empty())
			break;
		if (receives && rxf.size() >= fifo_size)
			break;
		uint8_t out = 0, in = 0xff;
		if (sends) {
			out = txf.front();
			txf.pop_front();
			t.tx.push_back(out);
		}
		spi_test_slave *slave = slaves[t.cs];
		if (spmode & SPMODE_LOOP)
			in = out;
		else if (slave)
			slave->exchange(sends ? &out : nullptr, receives ? &in : nullptr, 1);
		if (receives)
			rxf.push_back(in);
		if (++t.moved == t.len) {
			t.finished = true;
			if (slave)
				slave->deselect();
			events |= SPIE_DON;
		}
	}
	update_line(false);
}

// fresh: the events were just cleared, so a line still asserted is a new
// assertion, as a level-sensitive input would be taken again.
void espi_model::update_line(bool fresh)
{
	if (rxf.size() > (spmode & 0x1f))
		events |= SPIE_RXT;
	// The receive event was recomputed just above, so clearing it while the FIFO is still over its
	// threshold brings it straight back.
	bool level = (events & spim) != 0;

	if (level && (!asserted || fresh)) {
		interrupts++;
		if (pic)
			pic->pending.push_back(source);
		if (raise_cpu)
			raise_cpu();
	}
	asserted = level;
}
