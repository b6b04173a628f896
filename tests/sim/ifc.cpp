/*
 * Models a flash controller behind two mapped windows, one for its registers and one for its SRAM.
 * Register writes mostly just store values, and the write that starts a sequence runs it to its
 * end before returning. So the step, command, address and count registers must be set first, and
 * data to be programmed must already be in the SRAM. The sequence moves bytes between the chip and
 * the SRAM, then latches event bits and may call an interrupt hook. The page size, buffer layout
 * and place of the run-time block are worked out from the registers and the revision on each use.
 */
#include <functional>
#include <string>

#include "sim/ifc.h"

#include "support/kboot.h"

namespace {

uint32_t regs_read(host_mmio_model *m, unsigned long offset, int width)
{
	auto *ifc = static_cast<ifc_model *>(m->priv);
	uint32_t v = ifc->read((uint32_t)offset);
	// Swapping only at this boundary keeps the model's own fields in processor order, so
	// 0x80000000 is seen as 0x00000080.
	return ifc->little_endian ? __builtin_bswap32(v) : v;
}

void regs_write(host_mmio_model *m, unsigned long offset, int width, uint32_t value)
{
	auto *ifc = static_cast<ifc_model *>(m->priv);
	ifc->write((uint32_t)offset, ifc->little_endian ? __builtin_bswap32(value) : value);
}

// The SRAM: byte and 16-bit accesses, big-endian.
uint32_t sram_read(host_mmio_model *m, unsigned long offset, int width)
{
	auto *ifc = static_cast<ifc_model *>(m->priv);
	uint32_t v = 0;
	// The lowest offset supplies the most significant byte: 0x12 then 0x34 reads as 0x1234.
	// Offsets wrap at the SRAM size, which must not be zero.
	for (int i = 0; i < width; i++)
		v = v << 8 | ifc->sram[(offset + i) % ifc->sram.size()];
	return v;
}

void sram_write(host_mmio_model *m, unsigned long offset, int width, uint32_t value)
{
	auto *ifc = static_cast<ifc_model *>(m->priv);
	// Runs backwards because the low byte of the value belongs at the highest offset.
	for (int i = width - 1; i >= 0; i--, value >>= 8)
		ifc->sram[(offset + i) % ifc->sram.size()] = (uint8_t)value;
}

} // namespace

ifc_model::ifc_model(unsigned long regs_base, unsigned long window_base, uint32_t window_size, uint32_t version,
		     nand_chip_model *c, int b)
	: rev(version), sram(window_size, 0), chip(c), bank(b)
{
	regs_mmio.base = regs_base;
	// Large enough to reach the run-time block at either of its two places.
	regs_mmio.size = 0x20000;
	regs_mmio.read = regs_read;
	regs_mmio.write = regs_write;
	regs_mmio.priv = this;
	host_mmio_register(&regs_mmio);
	sram_mmio.base = window_base;
	sram_mmio.size = window_size;
	sram_mmio.read = sram_read;
	sram_mmio.write = sram_write;
	sram_mmio.priv = this;
	host_mmio_register(&sram_mmio);
}

ifc_model::~ifc_model()
{
	host_mmio_unregister(&sram_mmio);
	host_mmio_unregister(&regs_mmio);
}

uint32_t ifc_model::page_size() const
{
	switch (csor[bank] & 0x00180000) {
	case 0x00000000: return 512;
	case 0x00080000: return 2048;
	case 0x00100000: return 4096;
	default: return 8192;
	}
}

uint32_t ifc_model::buffers() const
{
	// One set of buffers fills 16 KiB at each page size, for example 4 buffers of 2 * 2048 bytes.
	// From version 2.0 the count doubles.
	uint32_t n = page_size() == 512 ? 16 : page_size() == 2048 ? 4 : page_size() == 4096 ? 2 : 1;
	return (rev & 0x0f0f0000) >= 0x02000000 ? n * 2 : n;
}

// With 2048-byte pages and 4 buffers, row 5 uses buffer 1, which starts at byte 4096.
uint32_t ifc_model::buffer_offset() const { return (row0 % buffers()) * 2 * page_size(); }

uint32_t ifc_model::read(uint32_t offset)
{
	uint32_t rt = runtime_offset();
	if (offset >= rt) {
		switch (offset - rt) {
		case 0x000: return ncfgr;
		case 0x014: return fcr0;
		case 0x03c: return row0;
		case 0x044: return col0;
		case 0x06c: return row3;
		case 0x108: return fbcr;
		case 0x110: return fir0;
		case 0x114: return fir1;
		case 0x15c: return csel;
		case 0x16c: return evter_stat;
		case 0x180: return evter_en;
		case 0x18c: return evter_intr_en;
		case 0x1e0: return fsr;
		}
		if (offset - rt >= 0x1e8 && offset - rt < 0x208)
			return eccstat[(offset - rt - 0x1e8) / 4];
		return 0;
	}
	if (offset == 0)
		return rev;
	// The property registers sit 12 bytes apart, so 0x1c is cspr[1]; the words between them read
	// 0.
	if (offset >= 0x10 && offset < 0x10 + 12 * 8 && (offset - 0x10) % 12 == 0)
		return cspr[(offset - 0x10) / 12];
	if (offset >= 0x130 && offset < 0x130 + 12 * 8) {
		uint32_t n = (offset - 0x130) / 12, r = (offset - 0x130) % 12;
		return r == 0 ? csor[n] : r == 4 ? csor_ext[n] : 0;
	}
	switch (offset) {
	case 0x418: return cm_evter_stat;
	case 0x424: return cm_evter_en;
	case 0x430: return cm_evter_intr_en;
	case 0x43c: return cm_erattr0;
	case 0x440: return cm_erattr1;
	}
	return 0;
}

void ifc_model::write(uint32_t offset, uint32_t value)
{
	uint32_t rt = runtime_offset();
	if (offset >= rt) {
		switch (offset - rt) {
		case 0x000:
			// Newer controllers clear their SRAM at once and drop the request bit.
			ncfgr = value & ~0x20000000u;
			return;
		case 0x014: fcr0 = value; return;
		case 0x03c: row0 = value; return;
		case 0x044: col0 = value; return;
		case 0x06c: row3 = value; return;
		case 0x108: fbcr = value; return;
		case 0x110: fir0 = value; return;
		case 0x114: fir1 = value; return;
		case 0x15c: csel = value; return;
		case 0x164:
			if (value & 0x80000000u)
				run();
			return;
		// Writing a 1 clears that event and a 0 leaves it alone, so pending events survive an
		// acknowledgement of others.
		case 0x16c: evter_stat &= ~value; return;
		case 0x180: evter_en = value; return;
		case 0x18c: evter_intr_en = value; return;
		}
		return;
	}
	// Logged before decoding, so writes to offsets that store nothing appear too.
	global_writes.push_back({offset, value});
	if (offset >= 0x10 && offset < 0x10 + 12 * 8 && (offset - 0x10) % 12 == 0) {
		cspr[(offset - 0x10) / 12] = value;
		return;
	}
	if (offset >= 0x130 && offset < 0x130 + 12 * 8) {
		uint32_t n = (offset - 0x130) / 12, r = (offset - 0x130) % 12;
		if (r == 0)
			csor[n] = value;
		else if (r == 4)
			csor_ext[n] = value;
		return;
	}
	switch (offset) {
	case 0x418: cm_evter_stat &= ~value; return;
	case 0x424: cm_evter_en = value; return;
	case 0x430: cm_evter_intr_en = value; return;
	case 0x43c: cm_erattr0 = value; return;
	case 0x440: cm_erattr1 = value; return;
	}
}

void ifc_model::data_in(uint32_t count, uint32_t at)
{
	for (uint32_t i = 0; i < count; i++)
		sram[(at + i) % sram.size()] = (uint8_t)chip->read_data();
}

void ifc_model::data_out(uint32_t count, uint32_t at)
{
	for (uint32_t i = 0; i < count; i++)
		chip->write_data(sram[(at + i) % sram.size()]);
}

void ifc_model::run()
{
	// Recorded before the check below, so a sequence that gets no answer can still be inspected.
	sequences.push_back({fir0, fir1, fcr0, fbcr, row0, col0, row3, csel});
	if (!answers)
		return;
	int cs = (int)(csel >> 26);
	uint32_t page = page_size(), spare = chip->cfg.oob_size;
	bool oob = col0 & 0x80000000u;
	uint32_t column = col0 & 0x7fffffffu;
	// Where data steps start in the SRAM: the page's buffer, the spare area for OOB columns.
	uint32_t at = buffer_offset() + (oob ? page : 0) + column;
	bool read_data = false;

	// Moves the test clock forward to the chip's ready time, and never back.
	auto wait_ready = [&] {
		uint64_t t = chip->ready_at();
		if (t > ktest_clock_ns())
			ktest_clock_advance_ns(t - ktest_clock_ns());
	};
	// Byte 0 is the most significant: with fcr0 at 0x00300000, byte 0 is 0x00 and byte 1 is 0x30.
	auto cmd_byte = [&](int n) { return (uint8_t)(fcr0 >> (24 - 8 * n)); };

	if (cs != bank) {
		evter_stat |= 0x80000000u;
		return;
	}
	chip->select(0);
	for (int step = 0; step < 10; step++) {
		uint32_t reg = step < 5 ? fir0 : fir1;
		// Each register holds five 6-bit steps from the top down: step 0 is bits 31-26, step 4
		// bits 7-2, and step 5 starts again at the top of fir1.
		uint32_t op = (reg >> (26 - 6 * (step % 5))) & 0x3f;
		switch (op) {
		case 0x00:
			// A break here leaves only the switch, so the counter is pushed past the loop's limit.
			step = 10;
			break;
		case 0x01: {
			// A large page takes two column cycles (spare bytes after the data), a small one one.
			uint32_t col = page > 512 && oob ? column + page : column;
			chip->address((uint8_t)col);
			if (page > 512)
				chip->address((uint8_t)(col >> 8));
			break;
		}
		case 0x05:
			chip->address((uint8_t)row0);
			chip->address((uint8_t)(row0 >> 8));
			if (chip->cfg.row3)
				chip->address((uint8_t)(row0 >> 16));
			break;
		case 0x0a: chip->command(cmd_byte(1)); break;
		case 0x0b: chip->command(cmd_byte(2)); break;
		case 0x11: chip->command(cmd_byte(0)); break;
		case 0x12: chip->command(cmd_byte(1)); break;
		case 0x14: chip->command(cmd_byte(3)); break;
		case 0x19: {
			// A zero count means the rest of the page and spare area: with 2048 + 64 bytes and
			// spare column 0, that is 64. The subtraction is unsigned, so the column must not lie
			// beyond the spare area.
			uint32_t n = fbcr ? fbcr : page + spare - (at - buffer_offset());
			data_out(n, at);
			break;
		}
		case 0x1a: {
			wait_ready();
			uint32_t n = fbcr ? fbcr : page + spare - (at - buffer_offset());
			data_in(n, at);
			// Only this step makes the sequence report ECC results; the read in step 0x21 does
			// not.
			read_data = true;
			break;
		}
		case 0x1c:
			wait_ready();
			fsr = (uint32_t)(uint8_t)chip->read_data() << 24;
			break;
		case 0x20: chip->address((uint8_t)row3); break;
		case 0x21:
			wait_ready();
			data_in(fbcr, at);
			break;
		}
	}
	// Completion is reported only after any remaining busy time has passed on the test clock.
	wait_ready();
	// Without a data read or with this option bit clear, eccstat keeps its earlier values.
	if (read_data && (csor[bank] & 0x04000000u)) {
		// Register n holds sectors 4n to 4n + 3 in its bytes from the most significant down.
		uint8_t counts[32] = {};
		for (auto &[sector, v] : ecc_results)
			if (sector >= 0 && sector < 32)
				counts[sector] = (uint8_t)(v & 15);
		for (int n = 0; n < 8; n++) {
			const uint8_t *b = counts + 4 * n;
			eccstat[n] = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
		}
	}
	evter_stat |= 0x80000000u | extra_events;
	// Tests all latched events, so one left unacknowledged by an earlier sequence can raise the
	// interrupt too.
	if (evter_stat & evter_intr_en) {
		const std::function<void()> &raise = nand_on_common ? raise_common : raise_nand;
		if (raise)
			raise();
	}
}

void ifc_model::undecoded_access(bool read, uint32_t axi_id, uint32_t src_id, uint32_t addr)
{
	if (!(cm_evter_en & 0x80000000u))
		return;
	cm_evter_stat |= 0x80000000u;
	// A read with AXI id 0x12 and source id 0x34 latches 0x81203400.
	cm_erattr0 = (read ? 0x80000000u : 0) | (axi_id & 0xff) << 20 | (src_id & 0xff) << 8;
	cm_erattr1 = addr;
	if ((cm_evter_intr_en & 0x80000000u) && raise_common)
		raise_common();
}
