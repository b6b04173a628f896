// Register-level model of a 16550 UART with byte-wide registers.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <arch/io.h>

struct uart16550_model {
	host_mmio_model mmio{};
	unsigned int stride = 1;
	// Register state as the device holds it.
	unsigned char ier = 0, lcr = 0, mcr = 0, fcr = 0, dll = 0, dlm = 0;
	std::deque<unsigned char> rx;
	std::string tx;                                   // bytes sent on the line
	std::vector<std::pair<unsigned, unsigned>> writes; // (register, value), in order

	explicit uart16550_model(unsigned long base, unsigned int stride = 1);
	~uart16550_model();
};
