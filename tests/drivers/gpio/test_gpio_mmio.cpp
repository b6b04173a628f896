// Memory-mapped GPIO chips over plain memory standing in for the registers:
// the widths and byte orders, mirrored bit order, the data-register shadow,
// and the direction registers and their shadow.
#include "gpio_test.h"

using namespace gpiotest;

namespace {

struct regs {
	u32 dat = 0, set = 0, clr = 0, dirout = 0, dirin = 0;
};

TEST(gpio_mmio, register_sizes_and_byte_order)
{
	test_device dev("mmio.0");
	regs r;
	for (unsigned long bad : {0ul, 3ul, 8ul}) {
		struct gpio_chip gc = {};
		EXPECT_EQ(bgpio_init(&gc, &dev.dev, bad, &r.dat, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL) << bad;
	}
	struct gpio_chip gc = {};
	EXPECT_EQ(bgpio_init(&gc, &dev.dev, 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL)
		<< "a data register is required";

	// Two bytes: 16 lines through 16-bit accesses, little-endian unless asked.
	// A register holding 0x0001 in the device's own (big-endian) order,
	// as the host's register accessors store it; byte-swapped accesses
	// see 0x0100.
	*(u16 *)&r.dat = 0x0001;
	gc = {};
	ASSERT_EQ(bgpio_init(&gc, &dev.dev, 2, &r.dat, nullptr, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_EQ(gc.reg_bits, 16);
	EXPECT_EQ(gc.ngpio, 16);
	EXPECT_EQ(gc.reg_read(&r.dat), 0x0100ul);
	struct gpio_chip be = {};
	ASSERT_EQ(bgpio_init(&be, &dev.dev, 2, &r.dat, nullptr, nullptr, nullptr, nullptr, BGPIOF_BIG_ENDIAN_BYTE_ORDER), 0);
	EXPECT_EQ(be.reg_read(&r.dat), 0x0001ul);
	EXPECT_NE(gc.get(&gc, 0), be.get(&be, 0)) << "the two byte orders see different lines";
	EXPECT_STREQ(gc.label, "mmio.0");
	EXPECT_EQ(gc.base, -1);
	EXPECT_EQ(gc.request(&gc, 15), 0);
	EXPECT_EQ(gc.request(&gc, 16), -EINVAL);
}

TEST(gpio_mmio, mirrored_bits_put_line_zero_in_the_top_bit)
{
	test_device dev("mmio.1");
	regs r;
	struct gpio_chip gc = {};
	ASSERT_EQ(bgpio_init(&gc, &dev.dev, 4, &r.dat, nullptr, nullptr, nullptr, nullptr,
			     BGPIOF_BIG_ENDIAN | BGPIOF_BIG_ENDIAN_BYTE_ORDER),
		  0);
	gc.set(&gc, 0, 1);
	EXPECT_EQ(gc.reg_read(&r.dat), 0x80000000ul);
	EXPECT_EQ(gc.get(&gc, 0), 1);
	EXPECT_EQ(gc.get(&gc, 31), 0);
	// Several lines at once: read back in line numbers, not register bits.
	gc.reg_write(&r.dat, 0x80000001ul);
	unsigned long mask = BIT(0) | BIT(1) | BIT(31), bits = ~0ul;
	ASSERT_NE(gc.get_multiple, nullptr);
	EXPECT_EQ(gc.get_multiple(&gc, &mask, &bits), 0);
	EXPECT_EQ(bits & mask, BIT(0) | BIT(31));
	EXPECT_EQ(bits & ~mask, ~mask) << "lines not asked for are left alone";
}

TEST(gpio_mmio, output_registers_and_the_shadow)
{
	test_device dev("mmio.2");
	// Only a data register: the shadow keeps earlier lines.
	regs r;
	r.dat = 0x1;
	struct gpio_chip gc = {};
	ASSERT_EQ(bgpio_init(&gc, &dev.dev, 4, &r.dat, nullptr, nullptr, nullptr, nullptr, BGPIOF_BIG_ENDIAN_BYTE_ORDER), 0);
	EXPECT_EQ(gc.shadow_data, 0x1ul) << "read from the register at set-up";
	gc.set(&gc, 3, 1);
	gc.set(&gc, 4, 1);
	EXPECT_EQ(r.dat, 0x19u);
	unsigned long mask = BIT(0) | BIT(5), bits = BIT(5);
	gc.set_multiple(&gc, &mask, &bits);
	EXPECT_EQ(r.dat, 0x38u);
	EXPECT_EQ(gc.direction_output(&gc, 7, 1), 0) << "fixed outputs";
	EXPECT_EQ(r.dat, 0xb8u);
	EXPECT_EQ(gc.get_direction, nullptr);

	// Set and clear registers get the line's bit alone.
	regs sc;
	struct gpio_chip g2 = {};
	ASSERT_EQ(bgpio_init(&g2, &dev.dev, 4, &sc.dat, &sc.set, &sc.clr, nullptr, nullptr, BGPIOF_BIG_ENDIAN_BYTE_ORDER), 0);
	g2.set(&g2, 2, 1);
	EXPECT_EQ(sc.set, 0x4u);
	g2.set(&g2, 6, 0);
	EXPECT_EQ(sc.clr, 0x40u);
	EXPECT_EQ(sc.dat, 0u);

	// No outputs at all.
	regs in;
	struct gpio_chip g3 = {};
	ASSERT_EQ(bgpio_init(&g3, &dev.dev, 1, &in.dat, nullptr, nullptr, nullptr, nullptr, BGPIOF_NO_OUTPUT), 0);
	EXPECT_EQ(g3.direction_output(&g3, 0, 1), -EINVAL);
	g3.set(&g3, 0, 1);
	EXPECT_EQ(in.dat, 0u);

	// Outputs read back from the set register.
	regs vs;
	vs.set = 0x2;
	vs.dirout = 0x2;
	vs.dat = 0x1;
	struct gpio_chip g4 = {};
	ASSERT_EQ(bgpio_init(&g4, &dev.dev, 4, &vs.dat, &vs.set, nullptr, &vs.dirout, nullptr,
			     BGPIOF_READ_OUTPUT_REG_SET | BGPIOF_BIG_ENDIAN_BYTE_ORDER),
		  0);
	EXPECT_EQ(g4.shadow_data, 0x2ul) << "from the set register";
	EXPECT_EQ(g4.get(&g4, 1), 1) << "an output, from the set register";
	EXPECT_EQ(g4.get(&g4, 0), 1) << "an input, from the data register";
	mask = 0x3;
	bits = 0;
	g4.get_multiple(&g4, &mask, &bits);
	EXPECT_EQ(bits, 0x3ul);
}

TEST(gpio_mmio, direction_registers_and_their_shadow)
{
	test_device dev("mmio.3");
	regs r;
	r.dirout = 0x0000000f;
	r.dirin = 0;
	struct gpio_chip gc = {};
	ASSERT_EQ(bgpio_init(&gc, &dev.dev, 4, &r.dat, nullptr, nullptr, &r.dirout, &r.dirin, BGPIOF_BIG_ENDIAN_BYTE_ORDER), 0);
	EXPECT_EQ(r.dirin, ~r.dirout) << "the two agree after set-up";
	EXPECT_EQ(gc.get_direction(&gc, 0), 0);
	EXPECT_EQ(gc.get_direction(&gc, 4), 1);
	EXPECT_EQ(gc.direction_output(&gc, 8, 1), 0);
	EXPECT_EQ(r.dirout, 0x10fu);
	EXPECT_EQ(r.dat, 0x100u);
	EXPECT_EQ(gc.direction_input(&gc, 0), 0);
	EXPECT_EQ(r.dirout, 0x10eu);
	EXPECT_EQ(r.dirin, ~0x10eu);

	// Unreadable direction: every line starts as an input and the shadow answers.
	regs u;
	u.dirout = 0xffffffff;
	struct gpio_chip g2 = {};
	ASSERT_EQ(bgpio_init(&g2, &dev.dev, 4, &u.dat, nullptr, nullptr, &u.dirout, nullptr,
			     BGPIOF_UNREADABLE_REG_DIR | BGPIOF_BIG_ENDIAN_BYTE_ORDER),
		  0);
	EXPECT_EQ(g2.shadow_dir, 0ul);
	EXPECT_EQ(g2.get_direction(&g2, 0), 1) << "the register says output; the shadow input";
	EXPECT_EQ(g2.direction_output(&g2, 0, 0), 0);
	u.dirout = 0;
	EXPECT_EQ(g2.get_direction(&g2, 0), 0);
	EXPECT_EQ(g2.get_direction(&g2, 1), 1);
}

} // namespace
