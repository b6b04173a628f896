// Register-level model of the enhanced local bus controller: twelve banks
// of base and option registers, the UPM address and mode registers, and
// the transfer-error registers (status cleared by writing ones).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <arch/io.h>

struct elbc_model {
	host_mmio_model mmio{};
	uint32_t br[12] = {}, orr[12] = {};
	uint32_t mar = 0, mxmr[3] = {};
	uint32_t ltesr = 0, ltedr = 0xffffffff, lteir = 0, lteatr = 0, ltear = 0, lteccr = 0, lbcr = 0;
	// Every write: (offset in the block, value).
	std::vector<std::pair<uint32_t, uint32_t>> writes;

	explicit elbc_model(unsigned long base);
	~elbc_model();
	elbc_model(const elbc_model &) = delete;

	uint32_t read(uint32_t offset);
	void write(uint32_t offset, uint32_t value);
};
