// Register-level model of the integrated flash controller: the global
// block (revision, chip-select property and option registers, the common
// event and error registers) with the run-time NAND block behind it (at
// +0x1000 before version 2.0, +0x10000 from it), and one NAND bank whose
// SRAM window holds page buffers of twice the page size each. A sequence
// start runs the programmed steps 0x00-0x21 on a nand_chip_model: command
// bytes, column and row cycles, the single address byte, data between the
// chip and the buffer of the row's page (byte count 0: the rest of the
// page and its spare area), status into the flash status register. Then
// the operation-complete event (unless told not to answer), the injected
// per-sector ECC results, and the NAND interrupt through raise_nand (or the
// common one, for a controller wired with one interrupt). Registers can be
// byte-swapped (a little-endian integration), and an access no chip select
// decodes can be injected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <arch/io.h>

#include "sim/nand_chip.h"

struct ifc_model {
	struct sequence {
		uint32_t fir0, fir1, fcr0, fbcr, row0, col0, row3, csel;
	};

	host_mmio_model regs_mmio{}, sram_mmio{};
	uint32_t rev;
	uint32_t cspr[8] = {}, csor[8] = {}, csor_ext[8] = {};
	uint32_t cm_evter_stat = 0, cm_evter_en = 0, cm_evter_intr_en = 0, cm_erattr0 = 0, cm_erattr1 = 0;
	uint32_t ncfgr = 0, fcr0 = 0, row0 = 0, col0 = 0, row3 = 0, fbcr = 0, fir0 = 0, fir1 = 0, csel = 0;
	uint32_t evter_stat = 0, evter_en = 0, evter_intr_en = 0, fsr = 0;
	uint32_t eccstat[8] = {};
	std::vector<uint8_t> sram;
	nand_chip_model *chip;
	int bank;
	// Sequences started, with their registers.
	std::vector<sequence> sequences;
	// Every write to the global block: (offset, value).
	std::vector<std::pair<uint32_t, uint32_t>> global_writes;
	// Off: a started sequence never completes (no event at all).
	bool answers = true;
	// Events the next sequences end with besides completion.
	uint32_t extra_events = 0;
	// Per-sector ECC results (sector number -> low 4 bits) that reads report.
	std::map<int, uint8_t> ecc_results;
	std::function<void()> raise_nand;
	// The common (error) interrupt: a chip-select error, and the NAND events
	// of a controller wired with one interrupt (nand_on_common).
	std::function<void()> raise_common;
	bool nand_on_common = false;
	// Registers read and written byte-swapped, as a little-endian
	// integration presents them to this big-endian processor.
	bool little_endian = false;

	// An access that no chip select decodes (read or write, its AXI and
	// source ids, its address): latched as the chip-select error event when
	// that event is enabled, its interrupt raised when enabled too.
	void undecoded_access(bool read, uint32_t axi_id, uint32_t src_id, uint32_t addr);

	// version: the revision register (major in bits 27-24, minor 19-16).
	ifc_model(unsigned long regs_base, unsigned long window_base, uint32_t window_size, uint32_t version,
		  nand_chip_model *chip, int bank);
	~ifc_model();
	ifc_model(const ifc_model &) = delete;

	uint32_t runtime_offset() const { return (rev & 0x0f0f0000) >= 0x02000000 ? 0x10000 : 0x1000; }
	uint32_t read(uint32_t offset);
	void write(uint32_t offset, uint32_t value);
	uint32_t page_size() const;
	uint32_t buffers() const;

private:
	void run();
	void data_in(uint32_t count, uint32_t at);
	void data_out(uint32_t count, uint32_t at);
	uint32_t buffer_offset() const;
};
