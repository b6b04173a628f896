// An SPI controller model for the core's tests: chosen mode bits, flags,
// limits and chip selects; each transfer completes at once, from a
// simulated interrupt some microseconds later (through
// spi_finalize_current_transfer), or never. What the wire saw is
// recorded: every transfer with its settings and every chip-select
// change with the clock's time. A slave model answers on each chip select.
#pragma once

#include <functional>
#include <vector>

#include <zelvo/spi/spi.h>
#include <zelvo/hrtimer.h>

struct spi_test_slave {
	virtual ~spi_test_slave() = default;
	// One transfer on the wire: tx may be null, rx may be null.
	virtual void exchange(const u8 *tx, u8 *rx, unsigned int len) = 0;
	// Chip select went inactive: the command ended.
	virtual void deselect() {}
};

// Echoes every byte it received, in order, on later receive transfers (0xff when it has none).
struct spi_echo_slave : spi_test_slave {
	std::vector<u8> fifo;
	void exchange(const u8 *tx, u8 *rx, unsigned int len) override;
};

struct spi_test_ctrl {
	enum completion_mode { COMPLETE_AT_ONCE, COMPLETE_FROM_IRQ, COMPLETE_NEVER };

	struct xfer_rec {
		unsigned int len;
		std::vector<u8> tx;
		bool rx;
		unsigned int tx_nbits, rx_nbits;
		bool cs_change, dummy_data;
		u32 speed_hz;
		u8 bits_per_word;
	};
	struct cs_rec {
		u8 cs;
		bool active;
		unsigned long long ns;
	};

	struct spi_controller *ctlr = nullptr;
	completion_mode mode = COMPLETE_AT_ONCE;
	unsigned int irq_delay_us = 50;
	int fail_with = 0;
	size_t max_transfer = 0;
	std::vector<xfer_rec> xfers;
	std::vector<cs_rec> cs;
	spi_test_slave *slaves[8] = {};
	// Called inside transfer_one, before the transfer is answered.
	std::function<void(struct spi_transfer *)> on_transfer;
	struct hrtimer irq_timer;

	// Allocated, not registered: set the controller's fields, then register().
	explicit spi_test_ctrl(struct device *parent);
	~spi_test_ctrl();
	spi_test_ctrl(const spi_test_ctrl &) = delete;
	spi_test_ctrl &operator=(const spi_test_ctrl &) = delete;
	int register_controller();
	bool registered = false;
};
