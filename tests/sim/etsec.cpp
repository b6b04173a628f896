// Standard headers and the PHY model first: they must precede the kernel's.
#include <algorithm>

#include "sim/mdio_phy.h"
#include "sim/etsec.h"
#include "sim/etsec_mdio.h"
#include "sim/mpic.h"


#include <zelvo/crc32.h>
#include <zelvo/pfn.h>

namespace {

constexpr uint32_t IEVENT_MSRO = 0x04000000, IEVENT_GTSC = 0x02000000, IEVENT_GRSC = 0x00000100,
		   IEVENT_BSY = 0x20000000, IEVENT_RXF = 0x00000080, IEVENT_TXF = 0x00100000,
		   IEVENT_TXB = 0x00200000;
constexpr uint32_t LINE_MASKS[3] = {0x00300000, 0x20008080, 0xf5c70803};
constexpr uint32_t DMACTRL_GRS = 0x10, DMACTRL_GTS = 0x08;
constexpr uint16_t BD_READY = 0x8000, BD_WRAP = 0x2000, BD_LAST = 0x0800, RXBD_FIRST = 0x0400;
// Where the model's own MDIO block pretends to live: nothing maps it.
constexpr unsigned long MDIO_SHADOW_BASE = 0xfff00000;

uint32_t etsec_mmio_read(host_mmio_model *m, unsigned long offset, int)
{
	auto *g = static_cast<etsec_model::group *>(m->priv);
	return g->owner->read(g->index, (uint32_t)offset);
}

void etsec_mmio_write(host_mmio_model *m, unsigned long offset, int, uint32_t value)
{
	auto *g = static_cast<etsec_model::group *>(m->priv);
	g->owner->write(g->index, (uint32_t)offset, value);
}

// Descriptors and buffers are in the kernel's memory, by bus address.
inline uint8_t *bus(uint32_t addr) { return (uint8_t *)__va(addr); }
inline uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
inline void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

} // namespace

etsec_model::etsec_model(unsigned long base, unsigned int n, mpic_model *p) : pic(p), nr_groups(n)
{
	mdio = std::make_unique<etsec_mdio_model>(MDIO_SHADOW_BASE, window, MII);
	for (unsigned int g = 0; g < nr_groups; g++) {
		groups[g].owner = this;
		groups[g].index = g;
		groups[g].mmio.base = base + g * window;
		groups[g].mmio.size = window;
		groups[g].mmio.read = etsec_mmio_read;
		groups[g].mmio.write = etsec_mmio_write;
		groups[g].mmio.priv = &groups[g];
		host_mmio_register(&groups[g].mmio);
	}
}

etsec_model::~etsec_model()
{
	for (unsigned int g = 0; g < nr_groups; g++)
		host_mmio_unregister(&groups[g].mmio);
}

uint32_t etsec_model::reg(uint32_t offset) const
{
	auto it = regs.find(offset);
	return it == regs.end() ? 0 : it->second;
}

std::vector<uint32_t> etsec_model::writes_to(uint32_t offset) const
{
	std::vector<uint32_t> v;
	for (auto &[o, val] : writes)
		if (o == offset)
			v.push_back(val);
	return v;
}

uint32_t etsec_model::read(unsigned int g, uint32_t offset)
{
	if (offset >= MII && offset < MII + 0x18)
		return mdio->read(offset);
	switch (offset) {
	case IEVENT:
		ievent_reads++;
		return groups[g].ievent;
	case IMASK:
		return groups[g].imask;
	default:
		return reg(offset);
	}
}

void etsec_model::write(unsigned int g, uint32_t offset, uint32_t value)
{
	if (g == 0)
		writes.push_back({offset, value});
	if (offset >= MII && offset < MII + 0x18) {
		mdio->write(offset, value);
		return;
	}
	switch (offset) {
	case IEVENT:
		groups[g].ievent &= ~value;
		update_lines(g);
		return;
	case IMASK:
		groups[g].imask = value;
		update_lines(g);
		return;
	case CAR1:
	case CAR2:
		regs[offset] = reg(offset) & ~value;
		return;
	case MACCFG1:
		if (value & 0x80000000)
			soft_resets++;
		regs[offset] = value;
		return;
	case RQFCR:
		filer_ctrl[reg(RQFAR) & 0xff] = value;
		regs[offset] = value;
		return;
	case RQFPR:
		filer_prop[reg(RQFAR) & 0xff] = value;
		regs[offset] = value;
		return;
	case DMACTRL:
		regs[offset] = value;
		if (graceful_stop) {
			uint32_t ev = ((value & DMACTRL_GRS) ? IEVENT_GRSC : 0) |
				      ((value & DMACTRL_GTS) && !rx_stop_only ? IEVENT_GTSC : 0);
			if (ev)
				raise(0, ev);
		}
		return;
	default:
		regs[offset] = value;
	}
}

void etsec_model::update_lines(unsigned int g)
{
	group &gr = groups[g];
	uint32_t pending = gr.ievent & gr.imask;
	bool three = gr.sources[1] >= 0;

	for (int l = 0; l < (three ? 3 : 1); l++) {
		bool level = three ? (pending & LINE_MASKS[l]) != 0 : pending != 0;
		// The MPIC sees each rising edge of a line once.
		if (level && !gr.asserted[l] && pic && gr.sources[l] >= 0)
			pic->pending.push_back((uint32_t)gr.sources[l]);
		gr.asserted[l] = level;
	}
}

void etsec_model::raise(unsigned int g, uint32_t events)
{
	groups[g].ievent |= events;
	update_lines(g);
}

void etsec_model::carry_dropped()
{
	regs[CAR1] = reg(CAR1) | 1;
	raise(0, IEVENT_MSRO);
}

void etsec_model::rings_restarted()
{
	std::fill(std::begin(tx_next), std::end(tx_next), 0u);
	std::fill(std::begin(rx_next), std::end(rx_next), 0u);
}

std::vector<etsec_model::sent_frame> etsec_model::transmit(unsigned int q, unsigned int g)
{
	std::vector<sent_frame> out;
	uint32_t ring = reg(0x204 + 8 * q);
	sent_frame cur;
	cur.queue = q;

	if (!ring)
		return out;
	for (unsigned int guard = 0; guard < 4096; guard++) {
		uint8_t *bd = bus(ring + 8 * tx_next[q]);
		uint32_t lstatus = be32(bd);
		uint16_t status = (uint16_t)(lstatus >> 16), len = (uint16_t)lstatus;

		if (!(status & BD_READY))
			break;
		uint32_t addr = be32(bd + 4);
		uint8_t *data = bus(addr);
		if (cur.statuses.empty() && (status & 0x0002) && len >= 8 && data[1] == 1) {
			uint8_t *ts = bus((addr + 16) & ~7u);
			put_be32(ts, (uint32_t)(tx_timestamp >> 32));
			put_be32(ts + 4, (uint32_t)tx_timestamp);
		}
		cur.bytes.insert(cur.bytes.end(), data, data + len);
		cur.lengths.push_back(len);
		cur.statuses.push_back(status);
		// The controller clears ready and keeps the length.
		put_be32(bd, lstatus & ~((uint32_t)BD_READY << 16));
		tx_next[q] = (status & BD_WRAP) ? 0 : tx_next[q] + 1;
		if (status & BD_LAST) {
			out.push_back(cur);
			cur = sent_frame{};
			cur.queue = q;
		}
	}
	if (!out.empty())
		raise(g, IEVENT_TXF | IEVENT_TXB);
	return out;
}

bool etsec_model::receive(const std::vector<uint8_t> &frame, const rx_options &opt, unsigned int q, unsigned int g)
{
	uint32_t ring = reg(0x404 + 8 * q);
	uint32_t rctrl = reg(RCTRL);
	std::vector<uint8_t> img;

	if (!ring)
		return false;
	// Parsing or time stamping puts the 8-byte block first.
	if (rctrl & (0x000000c0 | 0x01000000)) {
		uint8_t fcb[8] = {(uint8_t)(opt.fcb_flags >> 8), (uint8_t)opt.fcb_flags, 0, 0, 0, 0,
				  (uint8_t)(opt.vlan_tci >> 8), (uint8_t)opt.vlan_tci};
		img.insert(img.end(), fcb, fcb + 8);
	}
	unsigned int pad = (rctrl >> 16) & 0x1f;
	std::vector<uint8_t> padding(pad, 0);
	if (rctrl & 0x01000000)
		for (unsigned int i = 0; i < 8 && i < pad; i++)
			padding[i] = (uint8_t)(opt.timestamp >> (56 - 8 * i));
	img.insert(img.end(), padding.begin(), padding.end());
	img.insert(img.end(), frame.begin(), frame.end());
	if (opt.fcs) {
		uint32_t fcs = ~crc32_le(0xffffffffu, frame.data(), frame.size());
		for (int i = 0; i < 4; i++)
			img.push_back((uint8_t)(fcs >> (8 * i)));
	}

	unsigned int split = std::min(opt.split ? opt.split : max_buffer, max_buffer);
	unsigned int need = (unsigned int)((img.size() + split - 1) / split);
	// Every descriptor the frame needs must be empty before any is written.
	unsigned int idx = rx_next[q];
	for (unsigned int i = 0; i < need; i++) {
		uint8_t *bd = bus(ring + 8 * idx);
		uint16_t status = (uint16_t)(be32(bd) >> 16);
		if (!(status & BD_READY)) {
			raise(g, IEVENT_BSY);
			return false;
		}
		idx = (status & BD_WRAP) ? 0 : idx + 1;
		// A frame longer than the whole ring finds no room either.
		if (idx == rx_next[q] && i + 1 < need) {
			raise(g, IEVENT_BSY);
			return false;
		}
	}

	size_t off = 0;
	for (unsigned int i = 0; i < need; i++) {
		uint8_t *bd = bus(ring + 8 * rx_next[q]);
		uint16_t status = (uint16_t)(be32(bd) >> 16);
		unsigned int n = (unsigned int)std::min<size_t>(split, img.size() - off);
		std::copy(img.begin() + (long)off, img.begin() + (long)(off + n), bus(be32(bd + 4)));
		off += n;
		uint16_t st = (uint16_t)(status & (BD_WRAP | 0x1000));
		uint16_t len = (uint16_t)n;
		if (i == 0)
			st |= RXBD_FIRST;
		if (i + 1 == need) {
			st |= BD_LAST | opt.error_bits;
			len = (uint16_t)img.size();
		}
		put_be32(bd, (uint32_t)st << 16 | len);
		rx_next[q] = (status & BD_WRAP) ? 0 : rx_next[q] + 1;
	}
	raise(g, IEVENT_RXF);
	return true;
}
