// An SPI slave on GPIO lines of a fake_gpio, for tests of bit-banged
// controllers: it watches the clock, chip-select and data lines the driver
// drives and answers on the pad of its output line, as a chip on the wire
// would. In clock phase 0 it samples on the leading clock edge and shifts
// its next bit out on the trailing one (the first bit when selected); in
// phase 1 it shifts on the leading edge and samples on the trailing one.
//
// Three-wire: it samples the shared line for command_bits clocks, lets
// turnaround clocks pass, then answers on the shared line's pad.
#pragma once

#include <vector>

struct fake_gpio;

struct spi_line_slave {
	fake_gpio &chip;
	unsigned int sck, mosi, miso;
	int cs = -1;               // line of the chip select; -1: always selected
	bool cs_active_high = false;
	bool cpol = false, cpha = false;
	bool three_wire = false;
	unsigned int command_bits = 0, turnaround = 0;

	std::vector<int> reply;    // bits to answer, in wire order
	std::vector<int> sampled;  // bits seen on the data line, in wire order
	unsigned int clocks = 0;   // leading edges while selected
	unsigned int selects = 0;

	spi_line_slave(fake_gpio &chip, unsigned int sck, unsigned int mosi, unsigned int miso);
	~spi_line_slave();
	spi_line_slave(const spi_line_slave &) = delete;
	spi_line_slave &operator=(const spi_line_slave &) = delete;

	// The reply as words of bits bits, most significant bit first.
	void reply_words(const std::vector<unsigned int> &words, unsigned int bits);
	// The sampled bits as words of bits bits, most significant bit first.
	std::vector<unsigned int> sampled_words(unsigned int bits) const;

private:
	int sck_level = -1;
	bool selected = false;
	void driven(unsigned int line, int value);
	void present(unsigned int clock);
	bool is_selected() const;
};
