// A memory BAR's registers for the tests of device quirks and resets: a
// byte array at a CPU address that the register accessors reach, read as
// a big-endian processor loads it (so little-endian registers are stored
// low byte first), with optional hooks that give a register a behaviour
// and a log of every write.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <arch/io.h>

struct pci_bar_model {
	host_mmio_model mmio{};
	std::vector<uint8_t> mem;
	// Called before a read with the stored value; its result is returned.
	std::function<uint32_t(unsigned long off, int width, uint32_t stored)> on_read;
	// Called after a write reached mem.
	std::function<void(unsigned long off, int width, uint32_t value)> on_write;
	struct write_rec {
		unsigned long off;
		int width;
		uint32_t value;
	};
	std::vector<write_rec> writes;

	pci_bar_model(unsigned long cpu_base, unsigned long size);
	~pci_bar_model();
	pci_bar_model(const pci_bar_model &) = delete;

	uint32_t le32(unsigned long off) const;
	void put_le32(unsigned long off, uint32_t v);
	void put_le16(unsigned long off, uint16_t v);
	uint32_t be32(unsigned long off) const;
	void put_be32(unsigned long off, uint32_t v);
	// The value a big-endian load of width bytes at off sees.
	uint32_t load(unsigned long off, int width) const;
	void store(unsigned long off, int width, uint32_t v);
};
