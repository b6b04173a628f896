/*
 * Plays both ends of an I2C bus in memory. The adapter callbacks find their i2c_test_bus from the
 * embedded adapter and pass messages to xfer(), which applies the injected faults, then feeds each
 * message byte by byte to the chip at its address and records it. Each chip keeps a running
 * checksum over those bytes, so begin() must come before the first message and address() before
 * the data of each one.
 */
#include <cstring>

#include "sim/i2c_bus.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>

uint8_t i2c_test_crc8(uint8_t crc, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		// Shifts out the top bit eight times, folding in the polynomial when that bit was 1. From
		// crc 0, byte 0x01 becomes 0x80 after seven shifts and 0x07 after the eighth.
		for (int bit = 0; bit < 8; bit++)
			crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
	}
	return crc;
}

void i2c_test_chip::begin() { crc = 0; }

void i2c_test_chip::address(uint8_t byte)
{
	crc = i2c_test_crc8(crc, &byte, 1);
	first_write = true;
}

void i2c_test_chip::write(uint8_t byte)
{
	crc = i2c_test_crc8(crc, &byte, 1);
	if (first_write) {
		ptr = byte;
		first_write = false;
	} else {
		// ptr is eight bits wide, so it wraps from 255 to 0 and stays inside regs.
		regs[ptr++] = byte;
	}
}

uint8_t i2c_test_chip::read(bool last, bool first_of_block)
{
	uint8_t byte;

	if (first_of_block && block_count >= 0)
		byte = (uint8_t)block_count;
	else if (pec && last)
		byte = (uint8_t)(crc ^ pec_error);
	else
		byte = regs[ptr++];
	// The byte sent joins the code only after it is chosen, so a PEC byte covers what came before
	// it and not itself.
	crc = i2c_test_crc8(crc, &byte, 1);
	return byte;
}

namespace {

int bus_master_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	return i2c_test_bus::of(adap)->xfer(msgs, num);
}

int bus_master_xfer_atomic(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	i2c_test_bus::of(adap)->atomic_calls++;
	return i2c_test_bus::of(adap)->xfer(msgs, num);
}

int bus_smbus_xfer(struct i2c_adapter *adap, u16 addr, u16 flags, char rw, u8 command, int size, union smbus_data *data)
{
	i2c_test_bus *b = i2c_test_bus::of(adap);

	b->native_calls++;
	return b->native(addr, flags, rw, command, size, data);
}

u32 bus_functionality(struct i2c_adapter *adap) { return i2c_test_bus::of(adap)->caps; }

int bus_get_scl(struct i2c_adapter *adap) { return i2c_test_bus::of(adap)->scl_level(); }

void bus_set_scl(struct i2c_adapter *adap, int val)
{
	i2c_test_bus *b = i2c_test_bus::of(adap);

	b->line_ops.push_back("scl " + std::to_string(val));
	// Only a falling edge counts as a pulse: scl still holds the old level here, so driving low
	// twice takes one pulse.
	if (b->scl && !val && b->sda_held_pulses > 0)
		b->sda_held_pulses--;
	b->scl = val;
}

int bus_get_sda(struct i2c_adapter *adap) { return i2c_test_bus::of(adap)->sda_level(); }

void bus_set_sda(struct i2c_adapter *adap, int val)
{
	i2c_test_bus *b = i2c_test_bus::of(adap);

	b->line_ops.push_back("sda " + std::to_string(val));
	b->sda = val;
}

} // namespace

i2c_test_bus::i2c_test_bus(struct device *under, const char *name) : parent(under)
{
	adap.dev.parent = parent;
	strscpy(adap.name, name, sizeof(adap.name));
}

i2c_test_bus::~i2c_test_bus() { del(); }

i2c_test_bus *i2c_test_bus::of(struct i2c_adapter *a) { return container_of(a, i2c_test_bus, adap); }

void i2c_test_bus::build()
{
	built = true;
	algo.master_xfer = bus_master_xfer;
	algo.master_xfer_atomic = atomic ? bus_master_xfer_atomic : nullptr;
	algo.smbus_xfer = native ? bus_smbus_xfer : nullptr;
	algo.functionality = bus_functionality;
	adap.algo = &algo;
	if (with_lines) {
		bri.recover_bus = i2c_generic_scl_recovery;
		bri.get_scl = bus_get_scl;
		bri.set_scl = bus_set_scl;
		bri.get_sda = bus_get_sda;
		bri.set_sda = bus_set_sda;
		adap.bus_recovery_info = &bri;
	}
}

int i2c_test_bus::add(int nr)
{
	// The slots are built once, so a change to atomic, native or with_lines after the first add
	// needs another build().
	if (!built)
		build();
	adap.nr = nr;
	adap.dev.parent = parent;
	int ret = i2c_add_numbered_adapter(&adap);
	added = ret == 0;
	return ret;
}

void i2c_test_bus::del()
{
	// Skips an adapter whose add failed or that is already deleted, so the destructor may follow
	// an explicit del().
	if (added)
		i2c_del_adapter(&adap);
	added = false;
}

int i2c_test_bus::xfer(struct i2c_msg *msgs, int num)
{
	calls++;
	if (on_xfer)
		on_xfer();
	// Opened before the faults, so a transfer that fails at once still leaves an empty entry.
	transfers.emplace_back();
	if (eagain) {
		if (eagain > 0)
			eagain--;
		return -EAGAIN;
	}
	if (error)
		return error;
	for (auto &c : chips)
		c.second->begin();

	for (int i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];
		bool ten = m->flags & I2C_MSG_TEN_BIT, read = m->flags & I2C_MSG_READ;
		// The added bit keeps the address spaces apart: 0x50 is looked up as 0x0050, or as 0x8050
		// when ten-bit.
		auto it = chips.find((uint16_t)(m->addr | (ten ? 0x8000 : 0)));
		msg_rec rec{m->addr, m->flags, m->len, {}};

		if (it == chips.end()) {
			transfers.back().push_back(rec);
			return -ENXIO;
		}
		i2c_test_chip *chip = it->second;
		chip->address((uint8_t)((m->addr << 1) | (read ? 1 : 0)));
		if (!read) {
			for (unsigned int j = 0; j < m->len; j++)
				chip->write(m->buf[j]);
			rec.data.assign(m->buf, m->buf + m->len);
			transfers.back().push_back(rec);
			continue;
		}
		unsigned int j = 0;
		if ((m->flags & I2C_MSG_BLOCK_LEN) && m->len) {
			uint8_t count = chip->read(m->len == 1, true);

			m->buf[j++] = count;
			if (count == 0 || count > SMBUS_BLOCK_MAX) {
				if (!lax_block_len) {
					transfers.back().push_back(rec);
					return -EPROTO;
				}
			} else {
				// The length grows by the count, so the caller's buffer must have room for it. A
				// len of 1 with a count of 4 becomes 5; a len of 2, with a PEC byte, becomes 6 and
				// the PEC is read last.
				m->len = (u16)(m->len + count);
			}
		}
		for (; j < m->len; j++)
			m->buf[j] = chip->read(j == m->len - 1u, false);
		rec.len = m->len;
		rec.data.assign(m->buf, m->buf + m->len);
		transfers.back().push_back(rec);
	}
	// The messages have all been carried out by now; short_count changes only the answer.
	return short_count >= 0 ? short_count : num;
}
