// An SPI controller for tests: each message's transmitted bytes are
// recorded, one entry a message; a chain of shift registers on it holds
// the bytes of the last message. A test can make transfers fail.
#pragma once

#include <vector>

#include <zelvo/spi/spi.h>

struct fake_spi {
	struct spi_controller *ctlr = nullptr;
	std::vector<std::vector<u8>> messages;
	int fail_with = 0;

	explicit fake_spi(struct device *parent, s16 bus_num = 0);
	~fake_spi();
	fake_spi(const fake_spi &) = delete;
	fake_spi &operator=(const fake_spi &) = delete;
	// What the chain's outputs show: the bytes of the last message.
	std::vector<u8> outputs() const { return messages.empty() ? std::vector<u8>{} : messages.back(); }
	// A device on chip select cs, with a tree node, not yet added.
	struct spi_device *device(const char *modalias, u8 cs, struct device_node *np);
};
