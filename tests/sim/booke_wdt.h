// Register-level model of the e500 core's watchdog over the host's
// special-purpose register file: timer control (340) and timer status
// (336), on a time base of tb_hz counting the test clock.
//
// The watchdog period p in the control register (value bits 30-31 and
// 15-18: ((p & 3) << 30) | ((p & 0x3c) << 15)) watches time-base bit
// 63 - p (counting from the least significant), which turns from 0 to 1
// every 2^(64 - p) ticks. At each such expiry:
//   - next-expiry-enabled (status 0x80000000) clear: it is set;
//   - else interrupt status (0x40000000) clear: it is set, and with the
//     interrupt enable (control 0x08000000) the watchdog interrupt counts;
//   - else the reset control (control bits 28-29) resets the chip when
//     not 0 (a reset is recorded, with its time).
// Writing 1 bits to the status register clears them (0xc0000000 is a
// ping). Periods 0 and 1 (intervals of 2^64 and 2^63 ticks) never expire.
#pragma once

#include <vector>
#include <zelvo/types.h>

struct booke_wdt_model {
	explicit booke_wdt_model(unsigned long tb_hz);
	~booke_wdt_model();
	booke_wdt_model(const booke_wdt_model &) = delete;
	booke_wdt_model &operator=(const booke_wdt_model &) = delete;

	// Runs the expiries up to the test clock's now.
	void update();
	unsigned int period() const;
	// The time base at a test-clock time.
	u64 tb_at(u64 ns) const;

	unsigned long tb_hz;
	unsigned long tsr = 0, tcr = 0;
	// The time base up to which expiries have been run.
	u64 tb_seen = 0;
	unsigned int interrupts = 0;
	// Test-clock times of the resets.
	std::vector<u64> resets_ns;
	// Status clears (pings) the model saw.
	unsigned int status_clears = 0;
	// What the registers and the time-base frequency held before.
	unsigned long saved_tb_freq;
};
