/*
 * Simulates a serial NOR flash chip at the far end of an SPI bus. exchange() gathers the
 * transmitted bytes in hdr_, and read_bytes() answers from the opcode and address found there.
 * Writes take effect at deselect(), where finish() logs the command, drops it if the chip is busy,
 * applies it and leaves the per-command state to be cleared. The chip_ functions drive the same
 * model as a controller's operations, one whole command per call, and the sfdp_ functions build
 * parameter tables for it.
 */
#include "sim/spi_nor_chip.h"

#include <algorithm>

spi_nor_chip::spi_nor_chip(std::vector<u8> jedec_id, u64 size) : id(std::move(jedec_id)), array(size, 0xff) {}

// An opcode not listed counts as having no address, so an erase opcode a test adds to erases must
// be listed here too or it erases from address 0.
unsigned int spi_nor_chip::addr_bytes(u8 op) const
{
	switch (op) {
	case 0x03: case 0x0b: case 0x3b: case 0x6b: case 0xbb: case 0xeb: case 0x8b:
	case 0x02: case 0x32: case 0x20: case 0x52: case 0xd8:
		return four_byte ? 4 : 3;
	case 0x13: case 0x0c: case 0x3c: case 0x6c: case 0xbc: case 0xec: case 0x7c:
	case 0x12: case 0x34: case 0x21: case 0x5c: case 0xdc:
		return 4;
	case 0x5a:
		return 3;
	case 0x48: case 0x42: case 0x44: case 0x65: case 0x71:
		return four_byte ? 4 : 3;
	case 0xad:
		// Only the first pair of a byte-pair sequence carries the address.
		return aai ? 0 : (four_byte ? 4 : 3);
	default:
		return 0;
	}
}

u32 spi_nor_chip::address(unsigned int n) const
{
	// Most significant byte first: 03 01 02 03 with n = 3 gives 0x010203. A command cut short
	// gives the value of the bytes that arrived.
	u32 a = 0;
	for (unsigned int i = 0; i < n && 1 + i < hdr_.size(); i++)
		a = a << 8 | hdr_[1 + i];
	return a;
}

bool spi_nor_chip::secr_locked(u32 addr) const
{
	// 0x2010 is region 2, guarded by 0x08 << 1 = 0x10. Addresses outside regions 1 to 3 are not
	// locked.
	unsigned int region = addr / 0x1000;
	return region >= 1 && region <= 3 && (cr & (0x08 << (region - 1)));
}

void spi_nor_chip::program(u32 addr, const u8 *d, unsigned int n)
{
	// A program wraps round within its page.
	u32 base = addr - addr % page_size;
	// With 256-byte pages, four bytes at 0x1fe land at 0x1fe, 0x1ff, 0x100 and 0x101. The AND only
	// clears bits, so an erase must come first to get ones back. Callers rule out an empty array,
	// which would make the modulo divide by zero.
	for (unsigned int i = 0; i < n; i++)
		array[(base + (addr - base + i) % page_size) % array.size()] &= d[i];
}

void spi_nor_chip::start_busy()
{
	// The bank comes from hdr_, so this must run before deselect() clears it. Commands without an
	// address count as bank 0.
	busy_left = busy_reads;
	busy_bank_ = bank_of(address(addr_bytes(hdr_[0])));
}

unsigned int spi_nor_chip::bank_of(u32 addr) const
{
	// Four banks in 0x400000 bytes are 0x100000 each, so 0x250000 is in bank 2. There must not be
	// more banks than bytes.
	return banks > 1 && !array.empty() ? (unsigned int)(addr / (array.size() / banks)) : 0;
}

void spi_nor_chip::read_bytes(u8 *rx, unsigned int len)
{
	u8 op = hdr_.empty() ? 0 : hdr_[0];
	u32 addr = address(addr_bytes(op));

	// A status read answers busy for all its bytes while busy reads remain.
	if (!rx_seen_ && op == 0x05 && busy_left) {
		// One status command uses up one busy read however many bytes it fetches, because
		// status_busy_ holds the answer until deselect().
		busy_left--;
		status_busy_ = true;
	}
	rx_seen_ = true;
	for (unsigned int i = 0; i < len; i++, rx_pos_++) {
		switch (op) {
		case 0x05:
			rx[i] = status_busy_ ? (u8)(sr | 1) : (u8)(sr & ~1);
			break;
		case 0x35: case 0x3f:
			rx[i] = cr;
			break;
		case 0x9f:
			rx[i] = rx_pos_ < id.size() ? id[rx_pos_] : 0;
			break;
		case 0x5a:
			rx[i] = (size_t)addr + rx_pos_ < sfdp.size() ? sfdp[(size_t)addr + rx_pos_] : 0xff;
			break;
		case 0x48:
			rx[i] = (size_t)addr + rx_pos_ < secr.size() ? secr[(size_t)addr + rx_pos_] : 0xff;
			break;
		case 0x70:
			rx[i] = fsr;
			break;
		case 0xd7:
			rx[i] = xsr;
			break;
		case 0x65: {
			auto it = vregs.find(addr + rx_pos_);
			rx[i] = it != vregs.end() ? it->second : 0xff;
			break;
		}
		default:
			// Any other opcode with an address reads the array, wrapping at its end. rx_pos_ lasts
			// across calls, so a read split over several transfers carries on where it stopped.
			rx[i] = addr_bytes(op) && !array.empty() ? array[((size_t)addr + rx_pos_) % array.size()] : 0xff;
			break;
		}
	}
}

bool spi_nor_chip::answering() const
{
	if (hdr_.empty())
		return false;
	u8 op = hdr_[0];
	unsigned int dummy;
	switch (op) {
	case 0x05: case 0x35: case 0x3f: case 0x9f: case 0x70: case 0xd7: case 0x03: case 0x13:
		dummy = 0;
		break;
	case 0x0b: case 0x0c: case 0x5a: case 0x48:
		dummy = 1;
		break;
	default:
		return false; // no data out, or only read half-duplex here
	}
	// Opcode 0x0b with a 3-byte address needs 1 + 3 + 1 = 5 bytes before data comes out.
	return hdr_.size() >= 1 + addr_bytes(op) + dummy;
}

void spi_nor_chip::exchange(const u8 *tx, u8 *rx, unsigned int len)
{
	// A full-duplex controller clocks both lines: until the command reaches
	// the bytes the chip drives, its input carries the command and its data
	// and its output is not driven.
	if (tx && rx && !rx_seen_) {
		unsigned int i = 0;
		// The check is repeated for each byte because the opcode and address mode set the length.
		// Four bytes starting with 0x9f receive 0xff and then three ID bytes.
		for (; i < len && !answering(); i++) {
			hdr_.push_back(tx[i]);
			rx[i] = 0xff;
		}
		if (i < len)
			read_bytes(rx + i, len - i);
	} else if (rx) {
		read_bytes(rx, len);
	} else if (tx) {
		hdr_.insert(hdr_.end(), tx, tx + len);
	}
}

void spi_nor_chip::finish()
{
	if (hdr_.empty())
		return;
	u8 op = hdr_[0];
	unsigned int n = addr_bytes(op);
	u32 addr = address(n);
	// On a chip of several banks, a read of another bank runs beside a program or erase.
	bool busy = busy_left != 0 && op != 0x05 && !(rx_seen_ && bank_of(addr) != busy_bank_);
	// The clamp keeps a command shorter than its address at zero data bytes, with d at the end of
	// hdr_.
	const u8 *d = hdr_.data() + std::min<size_t>(hdr_.size(), 1 + n);
	unsigned int dlen = (unsigned int)(hdr_.size() - std::min<size_t>(hdr_.size(), 1 + n));

	// Refused commands are logged too. A busy chip drops a command rather than delaying it, and
	// status reads are what count busy_left down.
	log.push_back({op, addr, n, rx_seen_ ? rx_pos_ : dlen, busy});
	if (rx_seen_)
		return;
	// 0x66 arms the reset and any other command that reads nothing disarms it, so 0x99 must follow
	// without one in between.
	if (op != 0x99)
		reset_enabled = op == 0x66;
	if (busy)
		return;
	switch (op) {
	case 0x06:
		sr |= 0x02;
		break;
	case 0x04:
		sr &= (u8)~0x02;
		aai = false;
		break;
	case 0x01:
		if (!wel())
			break;
		if (dlen >= 1)
			sr = (u8)((sr & ~sr_writable) | (d[0] & sr_writable));
		// A one-byte write leaves cr alone. Sticky bits are put back last: cr 0x08 written with
		// 0x02 becomes 0x0a.
		if (dlen >= 2)
			cr = (u8)((cr & ~cr_writable) | (d[1] & cr_writable) | (cr & cr_sticky));
		sr &= (u8)~0x02;
		start_busy();
		break;
	case 0x3e:
		if (!wel() || !dlen)
			break;
		cr = (u8)((cr & ~cr_writable) | (d[0] & cr_writable));
		sr &= (u8)~0x02;
		start_busy();
		break;
	case 0x02: case 0x12: case 0x32: case 0x34:
		if (!wel() || array.empty())
			break;
		program(addr, d, dlen);
		// The data is programmed even when the test asks for error bits, so a simulated failure
		// shows in the registers and not in the array.
		fsr = fsr_after;
		sr |= sr_error_after;
		sr &= (u8)~0x02;
		start_busy();
		break;
	case 0xad:
		// The sequence keeps write enable and its own address until write disable.
		if (!wel() || array.empty())
			break;
		// Later pairs carry no address, so the first one is kept and advanced: pairs sent from
		// 0x10 go to 0x10, 0x12 and 0x14.
		if (!aai)
			aai_addr_ = addr;
		aai = true;
		program(aai_addr_, d, std::min(dlen, 2u));
		aai_addr_ += 2;
		start_busy();
		break;
	case 0x42:
		if (!wel())
			break;
		// A locked region stays unchanged, yet the command still uses up write enable and makes
		// the chip busy.
		if (!secr_locked(addr))
			for (unsigned int i = 0; i < dlen && addr + i < secr.size(); i++)
				secr[addr + i] &= d[i];
		sr &= (u8)~0x02;
		start_busy();
		break;
	case 0x44:
		if (!wel())
			break;
		if (!secr_locked(addr))
			for (u32 i = 0; i < 256 && (addr & ~0xffu) + i < secr.size(); i++)
				secr[(addr & ~0xffu) + i] = 0xff;
		sr &= (u8)~0x02;
		start_busy();
		break;
	case 0x50:
		fsr = 0x80;
		break;
	case 0x30: case 0x82:
		sr &= (u8)~0x60;
		break;
	case 0x71:
		if (!wel())
			break;
		for (unsigned int i = 0; i < dlen; i++)
			vregs[addr + i] = d[i];
		sr &= (u8)~0x02;
		break;
	case 0xc5:
		if (wel() && dlen)
			ear = d[0];
		sr &= (u8)~0x02;
		break;
	case 0x98:
		if (!wel())
			break;
		sr &= (u8)~0x3c;
		sr &= (u8)~0x02;
		break;
	case 0xc7: case 0x60:
		if (!wel())
			break;
		std::fill(array.begin(), array.end(), 0xff);
		sr &= (u8)~0x02;
		start_busy();
		break;
	case 0xb7:
		four_byte = true;
		break;
	case 0xe9:
		four_byte = false;
		break;
	case 0x17:
		if (dlen)
			four_byte = d[0] & 0x80;
		break;
	case 0x66:
		break;
	case 0x99:
		if (reset_enabled) {
			four_byte = false;
			sr &= (u8)~0x03;
			busy_left = 0;
			resets++;
		}
		reset_enabled = false;
		break;
	default:
		// count() comes first so that operator[] does not add unknown opcodes to the map.
		if (erases.count(op) && wel()) {
			u32 size = erases[op];
			// The mask needs a power-of-two size: 0x12345 with 4096 bytes starts at 0x12000.
			u32 base = addr & ~(size - 1);
			for (u32 i = 0; i < size && base + i < array.size(); i++)
				array[base + i] = 0xff;
			fsr = fsr_after;
			sr |= sr_error_after;
			sr &= (u8)~0x02;
			start_busy();
		}
		break;
	}
}

void spi_nor_chip::deselect()
{
	// finish() needs the header and read state, so it runs before they are cleared.
	finish();
	hdr_.clear();
	rx_pos_ = 0;
	rx_seen_ = false;
	status_busy_ = false;
}

std::vector<spi_nor_chip::cmd> spi_nor_chip::with(u8 opcode) const
{
	std::vector<cmd> r;
	for (const auto &c : log)
		if (c.opcode == opcode)
			r.push_back(c);
	return r;
}

/* ---- driven through a controller's own serial NOR operations ---- */

static spi_nor_chip *chip_of(struct spi_nor *nor) { return container_of(nor, spi_nor_chip_host, nor)->chip; }

static int chip_read_reg(struct spi_nor *nor, u8 opcode, u8 *buf, size_t len)
{
	spi_nor_chip *c = chip_of(nor);
	c->exchange(&opcode, nullptr, 1);
	c->exchange(nullptr, buf, (unsigned int)len);
	c->deselect();
	return 0;
}

static int chip_write_reg(struct spi_nor *nor, u8 opcode, const u8 *buf, size_t len)
{
	spi_nor_chip *c = chip_of(nor);
	c->exchange(&opcode, nullptr, 1);
	if (len)
		c->exchange(buf, nullptr, (unsigned int)len);
	c->deselect();
	return 0;
}

// The width comes from the driver's addr_width, not from the chip's mode. If they differ, 0x012345
// sent as 00 01 23 45 is taken by a chip in 3-byte mode as 0x000123.
static std::vector<u8> chip_header(struct spi_nor *nor, u8 opcode, loff_t addr, unsigned int dummy)
{
	std::vector<u8> h{opcode};
	for (int i = nor->addr_width - 1; i >= 0; i--)
		h.push_back((u8)(addr >> (8 * i)));
	h.insert(h.end(), dummy, 0xff);
	return h;
}

static ssize_t chip_read(struct spi_nor *nor, loff_t from, size_t len, u8 *buf)
{
	spi_nor_chip_host *host = container_of(nor, spi_nor_chip_host, nor);
	std::vector<u8> h = chip_header(nor, nor->read_op, from, nor->read_dummy / 8);
	// For 16 bytes asked, a read_answer of 4 fills and returns 4, while 20 fills 16 and returns
	// 20.
	size_t n = host->read_answer >= 0 ? std::min(len, (size_t)host->read_answer) : len;

	host->chip->exchange(h.data(), nullptr, (unsigned int)h.size());
	if (n)
		host->chip->exchange(nullptr, buf, (unsigned int)n);
	host->chip->deselect();
	// A controller may claim more bytes than it was asked for.
	return host->read_answer > (int)len ? host->read_answer : (ssize_t)n;
}

static ssize_t chip_write(struct spi_nor *nor, loff_t to, size_t len, const u8 *buf)
{
	std::vector<u8> h = chip_header(nor, nor->program_op, to, 0);
	h.insert(h.end(), buf, buf + len);
	chip_of(nor)->exchange(h.data(), nullptr, (unsigned int)h.size());
	chip_of(nor)->deselect();
	// The full length is reported even if the chip refused the program; the refusal shows in its
	// log and array.
	return (ssize_t)len;
}

const struct spi_nor_controller_ops spi_nor_chip_ops = {
	.prepare = nullptr,
	.unprepare = nullptr,
	.read_reg = chip_read_reg,
	.write_reg = chip_write_reg,
	.read = chip_read,
	.write = chip_write,
	.erase = nullptr,
};

/* ---- SFDP images ---- */

static void put_le32(std::vector<u8> &v, size_t at, u32 w)
{
	if (v.size() < at + 4)
		v.resize(at + 4, 0xff);
	for (int i = 0; i < 4; i++)
		v[at + i] = (u8)(w >> (8 * i));
}

std::vector<u8> sfdp_image(const std::vector<sfdp_table> &tables, u8 nph_override)
{
	// The count field holds the number of tables less one, so the list must not be empty unless
	// the count is overridden.
	std::vector<u8> img = {'S', 'F', 'D', 'P', 6, 1, (u8)(nph_override != 0xff ? nph_override : tables.size() - 1), 0xff};
	size_t next = 8 + 8 * tables.size();
	next = (next + 3) & ~(size_t)3;
	img.resize(next, 0xff);
	for (size_t i = 0; i < tables.size(); i++) {
		const sfdp_table &t = tables[i];
		// Two tables put the first at 8 + 16 = 24; if it has 16 words, the next goes to 24 + 64 =
		// 88.
		u32 ptr = t.ptr ? t.ptr : (u32)next;
		u8 length = (u8)(t.length >= 0 ? t.length : (int)t.words.size());
		u8 hdr[8] = {(u8)t.id, t.minor, t.major, length, (u8)ptr, (u8)(ptr >> 8), (u8)(ptr >> 16), (u8)(t.id >> 8)};
		std::copy(hdr, hdr + 8, img.begin() + 8 + 8 * i);
		for (size_t w = 0; w < t.words.size(); w++)
			put_le32(img, ptr + 4 * w, t.words[w]);
		next = std::max(next, ptr + 4 * t.words.size());
	}
	return img;
}

std::vector<u32> sfdp_bfpt(u64 size, unsigned int n)
{
	std::vector<u32> w(n, 0);
	u64 bits = size * 8;
	w[0] = size > 0x1000000 ? 1u << 17 : 0;
	// Up to 2^31 bits the word holds the bit count less one; above that it holds the top bit and
	// the exponent, so 512 MiB gives 0x80000020. The size must then be a power of two.
	w[1] = bits <= 0x80000000ull ? (u32)(bits - 1) : (0x80000000u | (u32)__builtin_ctzll(bits));
	if (n > 7)
		w[7] = 0x200c | (0xd810u << 16);
	if (n > 10)
		w[10] = 8 << 4;
	return w;
}
