// A GPIO controller model for tests of the GPIO library: up to 32 lines
// with a level, a direction and a record of the configuration words it was
// sent, and an interrupt side whose output is one input of a fake_pic (its
// cascade, chained by the library). Every chip operation is recorded in
// order ("request 3", "free 3", "in 3", "out 3 1", "set 3 1", "get 3",
// "config 3 5/1", "get_multiple 0x7", "set_multiple 0x7 0x5").
//
// Each line has a pad level: what an input reads. A line driven as an
// output reads its driven value. Interrupt lines latch edges (raise) into
// a pending word; unmasked pending lines raise the cascade input.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <zelvo/errno.h>
#include <zelvo/gpio/driver.h>

struct fake_pic;

struct fake_gpio {
	struct gpio_chip gc = {};
	unsigned int lines;
	u32 pad = 0, driven = 0, output = 0;
	// Lines whose get_direction fails with -EIO.
	u32 direction_fails = 0;
	// set_config's answer for parameters other than bias and persistence.
	int config_result = 0;
	std::vector<std::string> ops;
	std::vector<unsigned long> configs;
	// Called after a line is driven (set or made an output): what a device on the wire sees.
	std::function<void(unsigned int line, int value)> on_drive;

	// The interrupt side: a mutable chip with mask and unmask, or (made
	// immutable) one that tells the library itself.
	struct irq_chip irqchip = {};
	u32 pending = 0, irq_masked = ~0u;
	fake_pic *pic = nullptr;
	unsigned int pic_input = 0;
	unsigned int parent_irq = 0;

	fake_gpio(const char *label, unsigned int lines);
	// Describes the interrupt side under pic's input (chained, edge lines).
	void add_irq(fake_pic *pic, unsigned int input, bool immutable = false);
	// A device latches an edge on a line.
	void raise(unsigned int line);
	std::string take_ops();
	static fake_gpio *of(struct gpio_chip *gc);
};
