// Register-level model of the SoC's MPIC over its 256 KiB register block:
// block revision, global configuration with a self-clearing reset, the
// inter-processor-interrupt and spurious vectors, timer groups A and B (B
// from version 3.1) with cascading and counting, the error summary and
// mask (from version 4.1), 256 sources and CPU 0's task priority,
// acknowledge and end of interrupt.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <arch/io.h>

struct mpic_model {
	static constexpr unsigned int nr_sources = 256;

	host_mmio_model mmio{};

	// Configuration, set by the test before the controller is allocated.
	uint32_t brr1;                   // block revision: version in bits 15..0
	uint32_t last_source = 79;       // feature register's last source (QEMU: 80)
	uint32_t version_code = 2;       // feature register's OpenPIC version code
	bool little_endian = false;      // registers held byte-reversed
	bool ipi_reversed = false;       // IPI vector/priority registers read byte-swapped
	std::optional<uint32_t> ipi0_readback; // what IPI 0's register reads, whatever was written
	unsigned int reset_reads = 1;    // reads before the reset bit clears; 0 never
	std::set<unsigned int> stuck_mask; // sources whose mask bit never changes

	// Register state, in CPU order.
	uint32_t gcr0 = 0;
	uint32_t spurious = 0;
	uint32_t ipi_vpr[4] = {};
	uint32_t tm_ccr[8] = {}, tm_bcr[8] = {}, tm_vpr[8] = {}, tm_dr[8] = {};
	uint32_t tcr[2] = {};
	uint32_t eisr = 0, eimr = 0;
	uint32_t src_vpr[nr_sources] = {}, src_dest[nr_sources] = {};
	uint32_t ctpr = 0;

	// What the controller presents at acknowledge, oldest first; the
	// spurious vector when empty.
	std::deque<uint32_t> pending;
	unsigned int eoi_count = 0;
	unsigned int resets = 0;
	// Reads of each register, and every write: (offset in the block, value).
	std::map<uint32_t, unsigned int> read_counts;
	std::vector<std::pair<uint32_t, uint32_t>> writes;

	mpic_model(unsigned long base, uint32_t version);
	~mpic_model();

	bool has_group_b() const { return (brr1 & 0xffff) >= 0x301; }
	bool has_error_regs() const { return (brr1 & 0xffff) >= 0x401; }

	// Counts every running timer of a group down by ticks; a timer (or a
	// cascaded pair) that reaches zero raises its vector unless masked,
	// and reloads from its base count.
	void advance(unsigned int group, uint64_t ticks);
	// Values written to one register, in order.
	std::vector<uint32_t> writes_to(uint32_t offset) const;

	uint32_t read(uint32_t offset);
	void write(uint32_t offset, uint32_t value);

private:
	unsigned int gcr0_reads_left = 0;
	void reset();
	void timer_base_written(unsigned int t, uint32_t old);
};
