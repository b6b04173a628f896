// Register-level model of a small interrupt controller with up to 32
// inputs, its chip driver (irq_chip operations over the registers) and its
// domain, for tests of the interrupt core. Registers, 32-bit big-endian:
//
//   0x00 PENDING   RO  inputs asserted (level) or latched (edge)
//   0x04 MASK      RO  1 = masked; all inputs are masked at reset
//   0x08 MASK_SET  WO  1s mask inputs
//   0x0c MASK_CLR  WO  1s unmask inputs
//   0x10 ACK       WO  1s clear edge latches
//   0x14 EOI       WO  end of interrupt (input number)
//   0x18 RETRIG    WO  1s latch an edge again (software resend)
//   0x1c IACK      RO  lowest pending unmasked input (its edge latch is
//                      cleared), or 0xffffffff when there is none
//   0x20+4n TYPE   RW  input n: 0 edge, 1 level
//
// Its output to the processor is a host interrupt source, raised while any
// pending input is unmasked; taking it reads IACK and hands the input to
// generic_handle_domain_irq. Every chip operation is recorded in order
// ("mask 3", "ack 3", "eoi 3", "retrigger 3", "type 3 4").
#pragma once

#include <string>
#include <vector>

#include <arch/io.h>
#include <arch/host_irq.h>
#include <zelvo/irq.h>
#include <zelvo/irqdomain.h>

struct fake_pic {
	enum : unsigned long {
		PENDING = 0x00, MASK = 0x04, MASK_SET = 0x08, MASK_CLR = 0x0c, ACK = 0x10,
		EOI = 0x14, RETRIG = 0x18, IACK = 0x1c, TYPE = 0x20,
	};

	host_mmio_model mmio{};
	unsigned int inputs;
	// Device-side state: edge latches and asserted level inputs.
	u32 latch = 0, level = 0, mask = ~0u;
	u32 type[32] = {};
	std::vector<std::string> ops;
	host_irq_source cpu{};
	// The chip driver's table; a test may empty slots before mapping lines.
	irq_chip chip;
	// The flow handler the domain's map installs, and set_type's answer.
	irq_flow_handler_t flow = handle_level_irq;
	int set_type_result = IRQ_TYPE_SET_OK;
	irq_domain *domain = nullptr;

	fake_pic(unsigned long base, unsigned int inputs);
	~fake_pic();

	// A device raises or drops its line.
	void raise(unsigned int hw);
	void drop(unsigned int hw);
	// The recorded chip operations, joined by ", ", and forgotten.
	std::string take_ops();
	// The output to the processor is active.
	bool output() const { return (latch | level) & ~mask; }
	// Re-evaluates the output after a change.
	void update();
};
