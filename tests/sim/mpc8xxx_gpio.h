// Register-level model of the SoC's 32-line GPIO block. Registers, 32 bits,
// bit for line n is 0x80000000 >> n, in big-endian order (byte-swapped when
// the model is built little-endian):
//
//   0x00 DIR  1 = output          0x0c IER  events; writing 1 clears them
//   0x04 ODR  open drain (kept)   0x10 IMR  1 = event raises the output
//   0x08 DAT  levels              0x14 ICR  1 = falling edge only
//   0x18 ICR2/IBE                 (kept, not interpreted)
//
// Inputs read the pins; outputs read what was written, unless the model is
// told that its data register does not show outputs (then they read 0).
// Pins that change on input lines latch events: a falling edge always, a
// rising one when ICR holds 0 for the line. The block's interrupt output
// is wired to an input of a fake_pic, as a level.
#pragma once

#include <vector>
#include <utility>

#include "sim/fake_pic.h"

struct mpc8xxx_gpio_model {
	host_mmio_model mmio{};
	bool little_endian = false;
	bool outputs_unreadable = false;
	u32 dir = 0, odr = 0, dat = 0, ier = 0, imr = 0, icr = 0, icr2 = 0;
	u32 pins = 0;
	fake_pic *pic = nullptr;
	unsigned int pic_input = 0;
	std::vector<std::pair<unsigned, u32>> writes; // (offset, value) as the device saw them

	mpc8xxx_gpio_model(unsigned long base, fake_pic *pic, unsigned int pic_input, bool little_endian = false);
	~mpc8xxx_gpio_model();
	static u32 bit(unsigned int line) { return 0x80000000u >> line; }
	// The outside world drives an input pin.
	void drive(unsigned int line, bool high);
	void update();
};
