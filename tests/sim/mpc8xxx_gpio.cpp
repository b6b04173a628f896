/*
 * Models the GPIO block by mapping register offsets to fields of the object carried in priv, with
 * byte order converted at the two access callbacks. Register writes and drive() both end in
 * update(), which derives the interrupt level from the latched events and their mask.
 */
#include "sim/mpc8xxx_gpio.h"

static u32 mpc_gpio_read(host_mmio_model *m, unsigned long offset, int width)
{
	auto *g = static_cast<mpc8xxx_gpio_model *>(m->priv);
	u32 v = 0;

	switch (offset) {
	case 0x00: v = g->dir; break;
	case 0x04: v = g->odr; break;
	// Each bit has one source: the pin for an input, the written latch for an output. With dir
	// 0x80000000, dat 0xffffffff and pins 0 this reads 0x80000000.
	case 0x08: v = (g->pins & ~g->dir) | (g->outputs_unreadable ? 0 : (g->dat & g->dir)); break;
	case 0x0c: v = g->ier; break;
	case 0x10: v = g->imr; break;
	case 0x14: v = g->icr; break;
	case 0x18: v = g->icr2; break;
	default: break;
	}
	return g->little_endian ? __builtin_bswap32(v) : v;
}

static void mpc_gpio_write(host_mmio_model *m, unsigned long offset, int width, u32 value)
{
	auto *g = static_cast<mpc8xxx_gpio_model *>(m->priv);
	u32 v = g->little_endian ? __builtin_bswap32(value) : value;

	g->writes.emplace_back((unsigned)offset, v);
	switch (offset) {
	case 0x00: g->dir = v; break;
	case 0x04: g->odr = v; break;
	case 0x08: g->dat = v; break;
	case 0x0c: g->ier &= ~v; break;
	case 0x10: g->imr = v; break;
	case 0x14: g->icr = v; break;
	case 0x18: g->icr2 = v; break;
	default: break;
	}
	g->update();
}

mpc8xxx_gpio_model::mpc8xxx_gpio_model(unsigned long base, fake_pic *p, unsigned int input, bool le)
	: little_endian(le), pic(p), pic_input(input)
{
	mmio.base = base;
	mmio.size = 0x100;
	mmio.read = mpc_gpio_read;
	mmio.write = mpc_gpio_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
	// A level input of the controller.
	if (pic)
		pic->type[input] = 1;
}

mpc8xxx_gpio_model::~mpc8xxx_gpio_model() { host_mmio_unregister(&mmio); }

void mpc8xxx_gpio_model::drive(unsigned int line, bool high)
{
	u32 b = bit(line);
	bool was = pins & b;

	pins = high ? (pins | b) : (pins & ~b);
	// The old level was sampled before pins changed, so driving a line to the level it already has
	// latches nothing.
	if (!(dir & b) && was != high && (!high || !(icr & b)))
		ier |= b;
	update();
}

void mpc8xxx_gpio_model::update()
{
	if (!pic)
		return;
	if (ier & imr)
		pic->raise(pic_input);
	else
		pic->drop(pic_input);
}
