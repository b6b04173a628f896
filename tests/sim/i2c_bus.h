// Models of I2C chips and of a plain I2C controller, for tests of the I2C
// core and of controller drivers.
//
// i2c_test_chip: a register file of 256 bytes with an auto-incrementing
// pointer (a write's first byte sets it, later bytes store and advance; a
// read returns bytes from it and advances). A block-count responder
// answers a chosen count as the first byte of a read, then register bytes.
// A PEC chip sends, as the last byte of a read (the one the controller does
// not acknowledge), the packet error code over the whole transaction so
// far: each message's address byte and every byte either way.
//
// i2c_test_bus: an adapter whose master_xfer hands each message to the chip
// at its address (none there: -ENXIO), records every message as the wire
// saw it, and takes injected faults: a count of -EAGAIN answers
// (arbitration lost), a fixed error, a short count. Block-length reads get
// their count from the chip; over 32 the controller refuses (-EPROTO) or,
// lax, leaves the length as it is. It can offer atomic and native SMBus
// operations (a test's function), and SCL/SDA lines for recovery: SCL can
// be stuck low, and a chip can hold SDA low for a number of clock pulses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <zelvo/i2c.h>

struct i2c_test_chip {
	uint8_t regs[256] = {};
	uint8_t ptr = 0;
	// A read of a block-length message starts with this count (negative: a
	// register byte).
	int block_count = -1;
	bool pec = false;
	// The code sent is this much off the right one.
	uint8_t pec_error = 0;
	// Transaction state: the code over what the wire carried so far.
	uint8_t crc = 0;
	bool first_write = true;

	// A new transaction (start condition after a stop).
	void begin();
	// The address byte of a message, as the wire carries it.
	void address(uint8_t byte);
	void write(uint8_t byte);
	// last: the controller will not acknowledge this byte (it ends the read).
	uint8_t read(bool last, bool first_of_block);
};

// The code a chip computes: CRC-8 (x^8 + x^2 + x + 1) bit by bit, independent
// of the kernel's table.
uint8_t i2c_test_crc8(uint8_t crc, const uint8_t *p, size_t n);

struct i2c_test_bus {
	struct msg_rec {
		uint16_t addr;
		uint16_t flags;
		uint16_t len;
		std::vector<uint8_t> data; // written, or read
	};

	struct i2c_adapter adap {};
	struct i2c_algorithm algo {};
	struct i2c_bus_recovery_info bri {};
	std::map<uint16_t, i2c_test_chip *> chips; // by address, ten-bit ones with 0x8000 added
	uint32_t caps = I2C_CAP_PLAIN | I2C_CAP_PEC | 0x0fff0000u;

	// Faults.
	int eagain = 0;	      // the next transfers answering -EAGAIN (negative: every one)
	int error = 0;	      // an error every transfer answers
	int short_count = -1; // a count answered in place of the number of messages
	bool lax_block_len = false;
	// Called at each transfer (a test moves the clock here).
	std::function<void()> on_xfer;
	// A native SMBus operation; -EOPNOTSUPP declines a kind.
	std::function<int(uint16_t, uint16_t, char, uint8_t, int, union smbus_data *)> native;
	bool atomic = false;

	std::vector<std::vector<msg_rec>> transfers;
	unsigned int calls = 0, atomic_calls = 0, native_calls = 0;

	// The recovery lines.
	bool with_lines = false;
	bool scl_stuck_low = false;
	int scl = 1, sda = 1;
	int sda_held_pulses = 0; // falling SCL edges a chip still holds SDA low for
	std::vector<std::string> line_ops;

	// The adapter under parent, named name, not yet added.
	explicit i2c_test_bus(struct device *parent, const char *name = "test bus");
	// The adapter's parent, given again at each add (deletion zeroes the
	// adapter's device).
	struct device *parent;
	~i2c_test_bus();
	i2c_test_bus(const i2c_test_bus &) = delete;
	i2c_test_bus &operator=(const i2c_test_bus &) = delete;

	// Installs the algorithm's slots as configured (atomic, native): call before
	// adding.
	void build();
	// i2c_add_numbered_adapter with nr, under the parent; its result.
	int add(int nr = -1);
	void del();
	bool added = false;
	bool built = false;

	void attach(uint16_t addr, i2c_test_chip *chip, bool ten_bit = false)
	{
		chips[(uint16_t)(addr | (ten_bit ? 0x8000 : 0))] = chip;
	}
	// SDA as the wire has it: low while driven low or held by a chip.
	int sda_level() const { return sda && sda_held_pulses == 0 ? 1 : 0; }
	int scl_level() const { return scl_stuck_low ? 0 : scl; }

	static i2c_test_bus *of(struct i2c_adapter *adap);
	int xfer(struct i2c_msg *msgs, int num);
};
