// Register-level model of the 16550 family: FIFOs, IIR/LSR/MSR, scratch,
// loop-back, and the per-chip extras the type probe looks for (EFR behind
// LCR 0xBF or 0x80, 64-byte FIFO mode, 16C950 indexed registers, a NatSemi
// bank 2, a divisor-latch signature). The default chip is a plain 16550A.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <arch/io.h>

struct uart16550_chip {
	bool scratch = true;		// scratch register holds what is written
	unsigned char fifo_bits = 0xc0;	// IIR bits 7-6 while the FIFO is on
	unsigned int fifo_depth = 16;	// loop-back characters the receiver holds
	bool efr_bf = false;		// EFR at register 2 under LCR 0xBF
	bool efr_dlab = false;		// a register at 2 under LCR 0x80 that reads 0...
	bool efr_dlab_writable = false;	// ...and keeps what is written
	bool fifo64 = false;		// FCR bit 0x20 shows as IIR bit 0x20
	bool fifo64_dlab_only = false;	// ...only when written with LCR bit 0x80
	unsigned short div_id = 0;	// what a divisor of 0 reads back as, when not 0
	bool natsemi = false;		// bank 2 under LCR 0xE0
	unsigned char ier_mask = 0x0f;	// IER bits that exist
	bool c950 = false;		// indexed registers with these identification bytes
	unsigned char ids[4] = {};
	bool absent = false;		// nothing answers: every read is 0xff
};

struct uart16550_model {
	host_mmio_model mmio{};
	unsigned int stride = 1;
	uart16550_chip chip;
	// Register state as the device holds it.
	unsigned char ier = 0, lcr = 0, mcr = 0, fcr = 0, dll = 0, dlm = 0;
	unsigned char scr = 0, efr = 0, efr80 = 0, bank2_mcr = 0;
	bool fifo_on = false, fcr64 = false, thre_pending = false;
	unsigned char icr[256] = {};	// 16C950 indexed registers, by index
	unsigned char msr_in = 0xb0;	// modem inputs off loop-back (DCD, DSR, CTS)
	unsigned char msr_last = 0;	// the inputs at the last MSR read
	unsigned char line_errors = 0;	// LSR error bits that come with the next character
	bool break_on = false;		// a break character waits (cleared by reading it)
	std::deque<unsigned char> rx;
	std::string tx;                                   // bytes sent on the line
	std::string tx_marked;                            // the same, with '|' for each LSR read
	std::vector<std::pair<unsigned, unsigned>> writes; // (register, value), in order
	unsigned int lsr_reads = 0, rx_reads = 0;

	explicit uart16550_model(unsigned long base, unsigned int stride = 1, uart16550_chip chip = {});
	~uart16550_model();
	unsigned int divisor() const { return dll | dlm << 8; }
};
