/*
 * Models the chip as a state machine driven by bus cycles: a command latches an opcode, address
 * cycles pile up until their number suits that opcode, and data cycles then read or fill the
 * selected target's registers. Array changes and page loads happen at once; only the ready time
 * lags, set as a deadline on the test clock. Nothing here moves that clock, so the caller has to
 * advance it before a busy target turns ready. Registers and arrays belong to one target, while
 * feature bytes, injected failures and counters are shared by them all.
 */
#include "sim/nand_chip.h"

#include <algorithm>
#include <cstring>

#include "support/kboot.h"

nand_chip_model::nand_chip_model(const config &c) : cfg(c), t_(c.targets)
{
	for (target &t : t_)
		t.array.assign((size_t)page_bytes() * c.pages_per_block * c.blocks, 0xff);
}

// Rows past the end wrap round: with 64 pages in each of 16 blocks, row 1030 is page 6. The
// pointer goes straight into the array, so writes through it bypass the rule that programming only
// clears bits.
uint8_t *nand_chip_model::page(unsigned int target, uint32_t p)
{
	return &t_[target].array[(size_t)(p % (cfg.pages_per_block * cfg.blocks)) * page_bytes()];
}

void nand_chip_model::flip_bit(unsigned int target, uint32_t p, uint32_t byte, unsigned int bit)
{
	page(target, p)[byte] ^= (uint8_t)(1u << bit);
}

void nand_chip_model::select(int target)
{
	// No chip answers on an absent target: the bus floats.
	floating_ = target >= (int)t_.size();
	// A negative number keeps the previous selection and ends floating.
	if (target >= 0 && target < (int)t_.size())
		sel_ = target;
}

// The deadline counts from now and replaces the old one; busy times do not add up.
void nand_chip_model::busy(uint64_t ns) { cur().ready_at = ktest_clock_ns() + ns; }

// A floating bus counts as ready, so waiting on an absent target ends at once.
bool nand_chip_model::ready() const { return floating_ || (!stuck_busy && ktest_clock_ns() >= cur().ready_at); }

uint64_t nand_chip_model::ready_at() const
{
	if (floating_)
		return 0;
	return stuck_busy ? UINT64_MAX : cur().ready_at;
}

// An idle, writable target gives 0xe0, and 0xe1 after a failed program or erase. While busy, 0x40
// and 0x20 are missing unless extra_status supplies them.
uint8_t nand_chip_model::status() const
{
	const target &t = cur();
	uint8_t s = 0;

	if (ready())
		s |= 0x40 | 0x20;
	s |= extra_status;
	if (!write_protected)
		s |= 0x80;
	if (t.fail)
		s |= 0x01;
	return s;
}

// Needs at least one latched cycle. Cycles 0x00, 0x08 give 2048, the first spare byte of a
// 2048-byte page; a 16-bit bus gets there with 0x00, 0x04, which is word 1024.
uint32_t nand_chip_model::decode_column() const
{
	const target &t = cur();
	uint32_t col = t.addr[0];

	if (col_cycles() == 2 && t.addr.size() > 1)
		col |= (uint32_t)t.addr[1] << 8;
	// Columns count words on a 16-bit bus.
	return cfg.bus16 ? col * 2 : col;
}

// Low byte first, and cycles not sent count as zero. Cycles 0x41, 0x01 give row 321, which is page
// 1 of block 5 at 64 pages per block.
uint32_t nand_chip_model::decode_row(unsigned int first) const
{
	const target &t = cur();
	uint32_t row = 0;

	for (unsigned int i = 0; i < row_cycles() && first + i < t.addr.size(); i++)
		row |= (uint32_t)t.addr[first + i] << (8 * i);
	return row;
}

void nand_chip_model::load_page(uint32_t row)
{
	target &t = cur();
	const uint8_t *p = page(sel_, row);

	// With on-die ECC on, a page with a corrected image reads as that image.
	auto fixed = ondie_corrected.find(row);
	if (ondie_ecc != ondie::none && (features[0x90][0] & 0x08) && fixed != ondie_corrected.end())
		p = fixed->second.data();
	// The register is a copy, so later changes to the array do not show until the next load. A
	// corrected image must hold at least page_bytes() bytes, as that many are copied.
	t.cache.assign(p, p + page_bytes());
	t.row = row;
	t.out = out_kind::page;
	page_loads++;
	busy(cfg.t_read);
}

void nand_chip_model::command(uint8_t cmd)
{
	if (floating_)
		return;
	target &t = cur();

	// Any other command ends status mode, but the output source and column stay, so page data can
	// resume after a status poll.
	t.status_mode = cmd == 0x70;
	switch (cmd) {
	case 0xff:
		// Only the array survives a reset; latches, registers and the fail flag return to their
		// defaults.
		t = target{std::move(t.array)};
		features[1][0] = 0;
		resets++;
		busy(cfg.t_reset);
		return;
	case 0x70:
		return;
	case 0x00:
	case 0x01:
	case 0x50:
		// Small pages keep the pointer; an address-less READ0 only ends status mode.
		t.pointer = cmd;
		t.cmd = 0x00;
		t.addr.clear();
		return;
	case 0x30:
		if (t.cmd == 0x00) {
			t.column = decode_column();
			load_page(decode_row(col_cycles()));
			// The first 0x31 sends out the page just read. After reading row 10, the sequence
			// 0x31, 0x31, 0x3f yields rows 10, 11 and 12.
			t.cache_next = t.row;
		}
		return;
	case 0x31:
	case 0x3f:
		// The page in the data register goes out; 0x31 starts loading the next one.
		load_page(t.cache_next);
		t.column = 0;
		if (cmd == 0x31)
			t.cache_next++;
		return;
	case 0xe0:
		if (t.cmd == 0x05 && t.out == out_kind::param) {
			// A column change inside the parameter data (further copies, the extended page).
			t.outpos = decode_column() * (nvddr ? 2 : 1);
		} else if (t.cmd == 0x05) {
			t.column = decode_column();
			t.out = out_kind::page;
		}
		return;
	case 0x80:
		// Bytes the host never sends stay 0xff and so leave the array unchanged when ANDed in.
		t.prog.assign(page_bytes(), 0xff);
		t.prog_open = true;
		break;
	case 0x10:
	case 0x15:
		// A confirm without an open program buffer does nothing. Both opcodes program at once.
		if (t.prog_open) {
			uint32_t row = t.row;
			t.fail = write_protected || failing_programs.count(row);
			if (!t.fail) {
				uint8_t *p = page(sel_, row);
				for (uint32_t i = 0; i < page_bytes(); i++)
					p[i] &= t.prog[i];
			}
			programs++;
			t.prog_open = false;
			busy(cfg.t_prog);
		}
		return;
	case 0xd0:
		if (t.cmd == 0x60) {
			// The page part of the row is dropped: row 321 erases block 5, pages 320 to 383, spare
			// areas included.
			uint32_t block = t.row / cfg.pages_per_block;
			t.fail = write_protected || failing_erases.count(block);
			if (!t.fail)
				std::memset(page(sel_, block * cfg.pages_per_block), 0xff,
					    (size_t)page_bytes() * cfg.pages_per_block);
			erases++;
			busy(cfg.t_erase);
		}
		return;
	case 0x7a:
		// A maker's ECC status command: one byte per ECC step.
		t.outbuf = ecc_status;
		t.outpos = 0;
		t.out = out_kind::id;
		ecc_status_reads++;
		return;
	default:
		break;
	}
	// Confirm commands return before this, so they still see the opcode that opened the sequence.
	// 0x85 gets here with the program buffer still open, which lets data continue at a new column.
	t.cmd = cmd;
	t.addr.clear();
}

void nand_chip_model::address(uint8_t cycle)
{
	if (floating_)
		return;
	cur().addr.push_back(cycle);
	address_done();
}

// Each case acts when the cycle count is exactly right, so surplus cycles have no effect.
void nand_chip_model::address_done()
{
	target &t = cur();
	size_t n = t.addr.size();

	switch (t.cmd) {
	case 0x90:
		if (n == 1) {
			t.outbuf.clear();
			if (t.addr[0] == 0x20 && onfi_signature)
				t.outbuf = {'O', 'N', 'F', 'I'};
			else if (t.addr[0] == 0x20)
				t.outbuf.assign(4, 0);
			else if (t.addr[0] == 0x40 && !jedec_signature)
				t.outbuf.assign(5, 0);
			else if (t.addr[0] == 0x40)
				t.outbuf = {'J', 'E', 'D', 'E', 'C'};
			else if (!id_answers.empty()) {
				t.outbuf = id_answers.front();
				id_answers.erase(id_answers.begin());
			} else
				t.outbuf.assign(cfg.id, cfg.id + 8);
			// A chip with on-die ECC shows it on in ID byte 4 bit 7.
			if (ondie_ecc != ondie::none && t.outbuf.size() > 4) {
				bool on = ondie_ecc == ondie::mandatory || (features[0x90][0] & 0x08);
				t.outbuf[4] = (uint8_t)((t.outbuf[4] & 0x7f) | (on ? 0x80 : 0));
			}
			t.outpos = 0;
			t.out = out_kind::id;
		}
		break;
	case 0xec:
		if (n == 1) {
			t.outbuf = t.addr[0] == 0x40 ? cfg.jedec_page : cfg.onfi_page;
			t.outpos = 0;
			t.out = out_kind::param;
			busy(cfg.t_read);
		}
		break;
	case 0xee:
		if (n == 1) {
			const uint8_t *f = features[t.addr[0]];
			t.outbuf.assign(f, f + 4);
			if (t.addr[0] == 0x01 && timing_mode_readback >= 0)
				t.outbuf[0] = (uint8_t)timing_mode_readback;
			t.outpos = 0;
			t.out = out_kind::feature;
			busy(cfg.t_feat);
		}
		break;
	case 0xef:
		if (n == 1) {
			t.feat_addr = t.addr[0];
			t.featbuf.clear();
		}
		break;
	case 0x00:
		// Four cycles on large pages and three on small ones, plus one with row3.
		if (n == col_cycles() + row_cycles()) {
			t.column = decode_column();
			if (small_page()) {
				// The pointer command picks the half or the spare area; the load starts at once.
				if (t.pointer == 0x01)
					t.column += 256;
				else if (t.pointer == 0x50)
					t.column += cfg.page_size;
				load_page(decode_row(col_cycles()));
			}
		}
		break;
	case 0x80:
		if (n == col_cycles() + row_cycles()) {
			t.column = decode_column();
			// The pointer comes from the last 0x00, 0x01 or 0x50, sent before 0x80. On 512-byte
			// pages, column 10 becomes 266 after 0x01 and 522 after 0x50.
			if (small_page()) {
				if (t.pointer == 0x01)
					t.column += 256;
				else if (t.pointer == 0x50)
					t.column += cfg.page_size;
			}
			t.row = decode_row(col_cycles());
		}
		break;
	case 0x85:
		if (n == col_cycles())
			t.column = decode_column();
		break;
	case 0x60:
		if (n == row_cycles())
			t.row = decode_row(0);
		break;
	default:
		break;
	}
}

// With nvddr, positions 0 to 3 give bytes 0, 0, 1, 1. ID and feature bytes come through here too
// and repeat in the same way.
uint8_t nand_chip_model::next_param_byte()
{
	target &t = cur();
	// NV-DDR clocks every parameter byte out twice.
	size_t idx = nvddr ? t.outpos / 2 : t.outpos;

	t.outpos++;
	if (t.outbuf.empty())
		return 0xff;
	// Parameter pages come in several copies: the bytes repeat.
	return t.outbuf[idx % t.outbuf.size()];
}

uint16_t nand_chip_model::read_data()
{
	if (floating_)
		return cfg.bus16 ? 0xffff : 0xff;
	target &t = cur();

	// Status wins over the other sources and does not move their positions.
	if (t.status_mode)
		return status();
	switch (t.out) {
	case out_kind::id:
	case out_kind::param:
	case out_kind::feature:
		return next_param_byte();
	case out_kind::page: {
		uint32_t c = t.column;
		uint8_t lo = c < t.cache.size() ? t.cache[c] : 0xff;
		if (!cfg.bus16) {
			t.column++;
			return lo;
		}
		uint8_t next = c + 1 < t.cache.size() ? t.cache[c + 1] : 0xff;
		t.column += 2;
		// The even byte on lines 15-8: memory in bus order holds the page in order.
		return (uint16_t)((lo << 8) | next);
	}
	default:
		return 0xff;
	}
}

void nand_chip_model::write_data(uint16_t v)
{
	if (floating_)
		return;
	target &t = cur();

	if (t.cmd == 0xef) {
		t.featbuf.push_back((uint8_t)v);
		// The four bytes take effect together; until the last arrives the stored feature is
		// unchanged.
		if (t.featbuf.size() == 4) {
			std::memcpy(features[t.feat_addr], t.featbuf.data(), 4);
			last_set_feature = t.featbuf;
			t.fail = false;
			busy(cfg.t_feat);
		}
		return;
	}
	if ((t.cmd == 0x80 || t.cmd == 0x85) && t.prog_open) {
		uint8_t bytes[2] = {(uint8_t)(v >> 8), (uint8_t)v};
		// An 8-bit bus takes only the low byte. Bytes past the page end are dropped, though the
		// column still advances.
		for (int i = cfg.bus16 ? 0 : 1; i < 2; i++, t.column++)
			if (t.column < t.prog.size())
				t.prog[t.column] = bytes[i];
	}
}
