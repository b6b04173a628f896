// Register-level model of the SoC's enhanced SPI controller, for tests of
// its driver and of what runs on top (SPI NOR over a chip model).
//
//   SPMODE   enable, loop-back, transmit and receive FIFO thresholds
//   SPIE     events: RXCNT (bits 29-24) the receive FIFO's fill, TXCNT
//            (21-16) the transmit FIFO's room, DON (14) transaction done,
//            RXT (13) more bytes received than the receive threshold;
//            write 1 to clear, a condition that still holds sets again
//   SPIM     the events that raise the line at the MPIC model
//   SPCOM    a write starts a transaction on its chip select: length,
//            receive-skip count and dual receive
//   SPITF    transmit FIFO, 32 bytes, written 8, 16 or 32 bits wide
//   SPIRF    receive FIFO, 32 bytes, read 8, 16 or 32 bits wide
//   SPMODEx  per-chip-select mode at 0x20 + 4 x cs, kept as written
//
// The transaction engine shifts one byte at a time through the slave model
// on the transaction's chip select whenever it can: with a byte in the
// transmit FIFO and room in the receive FIFO; in receive-skip mode the
// first rxskip bytes are only sent and the rest only received (no transmit
// byte needed). The slave is deselected when the transaction ends, which
// sets DON. A line rising under the mask queues the source at the MPIC
// model and calls raise_cpu (the test's way of interrupting the CPU).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include <arch/io.h>

struct mpic_model;
struct spi_test_slave;

struct espi_model {
	static constexpr uint32_t SPMODE = 0x00, SPIE = 0x04, SPIM = 0x08, SPCOM = 0x0c, SPITF = 0x10, SPIRF = 0x14,
				  SPMODE0 = 0x20;
	static constexpr uint32_t SPIE_DON = 1u << 14, SPIE_RXT = 1u << 13;
	static constexpr unsigned int fifo_size = 32, nr_cs = 4;

	// One transaction as the wire saw it.
	struct transaction {
		unsigned int cs = 0;
		unsigned int len = 0;
		unsigned int rxskip = 0;
		bool dual = false;
		uint32_t csmode = 0;
		std::vector<uint8_t> tx; // bytes sent, in order (none during the receive phase of a skip)
		unsigned int moved = 0;  // bytes shifted so far
		bool finished = false;
	};

	host_mmio_model mmio{};
	mpic_model *pic;
	unsigned int source;
	std::function<void()> raise_cpu;

	// A test's faults: the engine shifts nothing (the transaction never ends).
	bool stalled = false;

	spi_test_slave *slaves[nr_cs] = {};

	uint32_t spmode = 0, events = 0, spim = 0, spcom = 0;
	uint32_t csmode[nr_cs] = {};
	std::deque<uint8_t> txf, rxf;
	std::vector<transaction> transactions;
	// Every register write: (offset, value).
	std::vector<std::pair<uint32_t, uint32_t>> writes;
	// Widths of the FIFO accesses (1, 2 or 4), transmit and receive.
	std::vector<int> tx_widths, rx_widths;
	unsigned int interrupts = 0;

	espi_model(unsigned long base, mpic_model *pic, unsigned int source);
	~espi_model();
	espi_model(const espi_model &) = delete;
	espi_model &operator=(const espi_model &) = delete;

	uint32_t read(uint32_t offset, int width);
	void write(uint32_t offset, int width, uint32_t value);
	// Values written to one register, in order.
	std::vector<uint32_t> writes_to(uint32_t offset) const;
	bool busy() const { return !transactions.empty() && !transactions.back().finished; }

private:
	bool asserted = false;
	uint32_t spie() const;
	void run();
	void update_line(bool fresh);
};
