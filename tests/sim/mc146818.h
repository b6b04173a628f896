// Register-level model of an MC146818-compatible CMOS clock behind its two
// I/O ports (index at isa_io_base + 0x70, data at + 0x71), reached through
// arch/host's port accessors: 128 registers (the clock's 14 and NVRAM, the
// day and month alarms wherever a board puts them), BCD time fields the
// test sets, an update in progress shown in register A for a number of its
// reads, a seconds register that can tick between reads, register C
// cleared by reading, and an interrupt line that the chip raises when a
// flag it latches is enabled in register B. Include after the system
// headers.
#pragma once

#include <utility>
#include <vector>

#include <arch/io.h>
#include <zelvo/types.h>

struct mc146818_model {
	host_mmio_model mmio{};
	u8 regs[128] = {};
	u8 index = 0;
	// Register A reads with the update bit set this many more times, and
	// from its busy_from-th read on (counting a_reads; 0: never).
	unsigned int uip_reads = 0;
	unsigned int busy_from = 0;
	// The seconds register steps on when this many more of its reads are done (0: never).
	unsigned int tick_after_reads = 0;
	// Nothing answers: every read is 0xff, writes are lost.
	bool absent = false;
	// The interrupt line (0: not wired).
	unsigned int irq = 0;
	// Reads of register A and every write, as (register, value).
	unsigned int a_reads = 0;
	std::vector<std::pair<u8, u8>> writes;

	explicit mc146818_model(unsigned long io_base);
	~mc146818_model();
	mc146818_model(const mc146818_model &) = delete;
	mc146818_model &operator=(const mc146818_model &) = delete;

	// The time fields, BCD; year is the two-digit year.
	void set_time(int year, int mon, int mday, int hour, int min, int sec);
	// Latches interrupt flags (register C bits 4-6) and raises the line
	// when one of them is enabled in register B.
	void latch(u8 flags);
	static u8 bcd(int v) { return (u8)(((v / 10) << 4) | (v % 10)); }
};
