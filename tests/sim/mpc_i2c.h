// Register-level model of the SoC's I2C controller, for tests of its
// driver. Byte registers at base:
//
//   FDR 0x04, DFSRR 0x14  the clock divider, kept as written
//   CR 0x08               MEN 0x80, MIEN 0x40, MSTA 0x20 (rising: start,
//                         falling: stop), MTX 0x10, TXAK 0x08, RSTA 0x04
//                         (repeated start while MSTA), 0x02 reserved
//   SR 0x0c               MCF 0x80 byte complete, MBB 0x20 bus busy, MAL 0x10
//                         arbitration lost, MIF 0x02 interrupt, RXAK 0x01
//                         no acknowledge; writing clears MIF and MAL where 0
//   DR 0x10               a write in transmit mode sends a byte (after a
//                         start, the address byte); a read in receive mode
//                         returns the last byte and receives the next one,
//                         acknowledged unless TXAK is set before the status
//                         is next read
//
// Each byte completes at once: MCF and MIF set, and the line to the MPIC
// model raised while MIF and MIEN are set. The chips are i2c_test_chip
// models at 7-bit addresses; an absent one leaves RXAK set. A chip with a
// block count answers it as the first byte of every read. Faults: no byte
// ever completes (silent), MIF without MCF, arbitration lost at the next
// address byte, a busy bit that stays after a stop, a busy bit that never
// rises. The erratum sequence sees MAL after MEN|MSTA when asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <arch/io.h>

struct mpic_model;
struct i2c_test_chip;

struct mpc_i2c_model {
	static constexpr uint32_t FDR = 0x04, CR = 0x08, SR = 0x0c, DR = 0x10, DFSRR = 0x14;
	static constexpr uint8_t MEN = 0x80, MIEN = 0x40, MSTA = 0x20, MTX = 0x10, TXAK = 0x08, RSTA = 0x04;
	static constexpr uint8_t MCF = 0x80, MBB = 0x20, MAL = 0x10, MIF = 0x02, RXAK = 0x01;

	host_mmio_model mmio{};
	mpic_model *pic;
	unsigned int source;
	std::function<void()> raise_cpu;
	// Called at each status read (a test moves the clock here).
	std::function<void()> on_sr_read;

	std::map<uint8_t, i2c_test_chip *> chips;

	// Faults.
	bool silent = false;
	bool no_mcf = false;
	bool lose_arbitration = false;
	bool busy_sticks = false;
	bool busy_never = false;
	bool mal_on_start = false;

	uint8_t fdr = 0, dfsrr = 0, cr = 0, sr = 0, dr = 0;
	// Every register write: (offset, value); the bytes of each address phase: (address byte, acknowledged).
	std::vector<std::pair<uint32_t, uint8_t>> writes;
	std::vector<std::pair<uint8_t, bool>> addresses;
	// The control register's value when each received byte was acknowledged (or not): a
	// byte shifts in from the data read that starts it until the CPU next reads the status.
	std::vector<uint8_t> rx_cr;
	unsigned int starts = 0, stops = 0, interrupts = 0, sr_reads = 0;

	mpc_i2c_model(unsigned long base, mpic_model *pic, unsigned int source);
	~mpc_i2c_model();
	mpc_i2c_model(const mpc_i2c_model &) = delete;
	mpc_i2c_model &operator=(const mpc_i2c_model &) = delete;

	uint8_t read(uint32_t offset);
	void write(uint32_t offset, uint8_t value);
	std::vector<uint8_t> writes_to(uint32_t offset) const;

private:
	bool expect_address = false;
	bool reading = false;
	bool first_read = false;
	bool rx_inflight = false;
	i2c_test_chip *target = nullptr;
	bool asserted = false;
	void complete(bool acked);
	void update_line();
};
