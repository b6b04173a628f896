// GPIO controllers made of plain registers, bit n for line n: a data
// register, optionally set and clear registers, and a direction register.
// bgpio_init picks fixed implementations of every chip operation from the
// registers present and the flags; controller drivers override the rest.
#include <zelvo/gpio/driver.h>
#include <zelvo/device.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/bitops.h>
#include <zelvo/find.h>
#include <zelvo/errno.h>
#include <zelvo/property.h>

/* Register accessors: each an ordered device access. */
static unsigned long bgpio_read8(void *reg) { return in_8((volatile u8 *)reg); }
static void bgpio_write8(void *reg, unsigned long data) { out_8((volatile u8 *)reg, (u8)data); }
static unsigned long bgpio_read16(void *reg) { return in_le16((volatile u16 *)reg); }
static void bgpio_write16(void *reg, unsigned long data) { out_le16((volatile u16 *)reg, (u16)data); }
static unsigned long bgpio_read16be(void *reg) { return in_be16((volatile u16 *)reg); }
static void bgpio_write16be(void *reg, unsigned long data) { out_be16((volatile u16 *)reg, (u16)data); }
static unsigned long bgpio_read32(void *reg) { return in_le32((volatile u32 *)reg); }
static void bgpio_write32(void *reg, unsigned long data) { out_le32((volatile u32 *)reg, (u32)data); }
static unsigned long bgpio_read32be(void *reg) { return in_be32((volatile u32 *)reg); }
static void bgpio_write32be(void *reg, unsigned long data) { out_be32((volatile u32 *)reg, (u32)data); }

static unsigned long bgpio_line2mask(struct gpio_chip *gc, unsigned int line)
{
	if (gc->mirrored_bits)
		return BIT(gc->reg_bits - 1 - line);
	return BIT(line);
}

static int bgpio_line_request(struct gpio_chip *gc, unsigned int offset) { return offset < gc->ngpio ? 0 : -EINVAL; }

static int bgpio_read_line(struct gpio_chip *gc, unsigned int offset)
{
	return !!(gc->reg_read(gc->data_reg) & bgpio_line2mask(gc, offset));
}

static int bgpio_read_line_via_set(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long mask = bgpio_line2mask(gc, offset);
	void *reg = (gc->shadow_dir & mask) ? gc->set_reg : gc->data_reg;

	return !!(gc->reg_read(reg) & mask);
}

static int bgpio_read_lines(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	*bits &= ~*mask;
	*bits |= gc->reg_read(gc->data_reg) & *mask;
	return 0;
}

static int bgpio_read_lines_mirrored(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	unsigned long readmask = 0, val;
	unsigned int bit;

	*bits &= ~*mask;
	for_each_set_bit(bit, mask, (unsigned int)gc->ngpio)
		readmask |= bgpio_line2mask(gc, bit);
	val = gc->reg_read(gc->data_reg) & readmask;
	// Back from register positions to line numbers.
	for_each_set_bit(bit, &val, (unsigned int)gc->reg_bits)
		*bits |= bgpio_line2mask(gc, bit);
	return 0;
}

static int bgpio_read_lines_via_set(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	unsigned long get_mask = 0, set_mask;

	*bits &= ~*mask;
	set_mask = *mask & gc->shadow_dir;
	get_mask = *mask & ~gc->shadow_dir;
	if (set_mask)
		*bits |= gc->reg_read(gc->set_reg) & set_mask;
	if (get_mask)
		*bits |= gc->reg_read(gc->data_reg) & get_mask;
	return 0;
}

static void bgpio_write_line_to(struct gpio_chip *gc, void *reg, unsigned int offset, int val)
{
	unsigned long mask = bgpio_line2mask(gc, offset), flags;

	local_irq_save(flags);
	if (val)
		gc->shadow_data |= mask;
	else
		gc->shadow_data &= ~mask;
	gc->reg_write(reg, gc->shadow_data);
	local_irq_restore(flags);
}

static void bgpio_write_line_data(struct gpio_chip *gc, unsigned int offset, int val)
{
	bgpio_write_line_to(gc, gc->data_reg, offset, val);
}

static void bgpio_write_line_set(struct gpio_chip *gc, unsigned int offset, int val)
{
	bgpio_write_line_to(gc, gc->set_reg, offset, val);
}

static void bgpio_write_line_set_clear(struct gpio_chip *gc, unsigned int offset, int val)
{
	unsigned long mask = bgpio_line2mask(gc, offset);

	gc->reg_write(val ? gc->set_reg : gc->clear_reg, mask);
}

static void bgpio_write_line_none(struct gpio_chip *gc, unsigned int offset, int val) {}

// The requested lines as register masks to set and to clear.
static void bgpio_multiple_masks(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits,
				 unsigned long *set_mask, unsigned long *clear_mask)
{
	unsigned int i;

	*set_mask = 0;
	*clear_mask = 0;
	for_each_set_bit(i, mask, (unsigned int)gc->reg_bits) {
		if (test_bit(i, bits))
			*set_mask |= bgpio_line2mask(gc, i);
		else
			*clear_mask |= bgpio_line2mask(gc, i);
	}
}

static void bgpio_write_lines_to(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits, void *reg)
{
	unsigned long set_mask, clear_mask, flags;

	local_irq_save(flags);
	bgpio_multiple_masks(gc, mask, bits, &set_mask, &clear_mask);
	gc->shadow_data |= set_mask;
	gc->shadow_data &= ~clear_mask;
	gc->reg_write(reg, gc->shadow_data);
	local_irq_restore(flags);
}

static void bgpio_write_lines_data(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	bgpio_write_lines_to(gc, mask, bits, gc->data_reg);
}

static void bgpio_write_lines_set(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	bgpio_write_lines_to(gc, mask, bits, gc->set_reg);
}

static void bgpio_write_lines_set_clear(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	unsigned long set_mask, clear_mask;

	bgpio_multiple_masks(gc, mask, bits, &set_mask, &clear_mask);
	if (set_mask)
		gc->reg_write(gc->set_reg, set_mask);
	if (clear_mask)
		gc->reg_write(gc->clear_reg, clear_mask);
}

static int bgpio_fixed_input(struct gpio_chip *gc, unsigned int offset) { return 0; }

static int bgpio_fixed_output(struct gpio_chip *gc, unsigned int offset, int val)
{
	gc->set(gc, offset, val);
	return 0;
}

static int bgpio_no_output(struct gpio_chip *gc, unsigned int offset, int val) { return -EINVAL; }

// Writes the direction shadow to whichever direction registers exist.
static void bgpio_write_dir(struct gpio_chip *gc)
{
	if (gc->dir_in_reg)
		gc->reg_write(gc->dir_in_reg, ~gc->shadow_dir);
	if (gc->dir_out_reg)
		gc->reg_write(gc->dir_out_reg, gc->shadow_dir);
}

static int bgpio_make_input(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;

	local_irq_save(flags);
	gc->shadow_dir &= ~bgpio_line2mask(gc, offset);
	bgpio_write_dir(gc);
	local_irq_restore(flags);
	return 0;
}

static void bgpio_mark_output(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;

	local_irq_save(flags);
	gc->shadow_dir |= bgpio_line2mask(gc, offset);
	bgpio_write_dir(gc);
	local_irq_restore(flags);
}

static int bgpio_make_output_value_first(struct gpio_chip *gc, unsigned int offset, int val)
{
	gc->set(gc, offset, val);
	bgpio_mark_output(gc, offset);
	return 0;
}

static int bgpio_make_output_dir_first(struct gpio_chip *gc, unsigned int offset, int val)
{
	bgpio_mark_output(gc, offset);
	gc->set(gc, offset, val);
	return 0;
}

static int bgpio_read_direction(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long mask = bgpio_line2mask(gc, offset);

	// 0 is output, 1 input.
	if (gc->dir_unreadable)
		return (gc->shadow_dir & mask) ? 0 : 1;
	if (gc->dir_out_reg)
		return (gc->reg_read(gc->dir_out_reg) & mask) ? 0 : 1;
	if (gc->dir_in_reg)
		return (gc->reg_read(gc->dir_in_reg) & mask) ? 1 : 0;
	return 1;
}

static int bgpio_setup_accessors(struct device *dev, struct gpio_chip *gc, bool byte_be)
{
	switch (gc->reg_bits) {
	case 8:
		gc->reg_read = bgpio_read8;
		gc->reg_write = bgpio_write8;
		break;
	case 16:
		gc->reg_read = byte_be ? bgpio_read16be : bgpio_read16;
		gc->reg_write = byte_be ? bgpio_write16be : bgpio_write16;
		break;
	case 32:
		gc->reg_read = byte_be ? bgpio_read32be : bgpio_read32;
		gc->reg_write = byte_be ? bgpio_write32be : bgpio_write32;
		break;
	default:
		dev_err(dev, "unsupported data width %u bits\n", (unsigned int)gc->reg_bits);
		return -EINVAL;
	}
	return 0;
}

static int bgpio_setup_io(struct gpio_chip *gc, void *dat, void *set, void *clr, unsigned long flags)
{
	gc->data_reg = dat;
	if (!gc->data_reg)
		return -EINVAL;
	if (set && clr) {
		gc->set_reg = set;
		gc->clear_reg = clr;
		gc->set = bgpio_write_line_set_clear;
		gc->set_multiple = bgpio_write_lines_set_clear;
	} else if (set && !clr) {
		gc->set_reg = set;
		gc->set = bgpio_write_line_set;
		gc->set_multiple = bgpio_write_lines_set;
	} else if (flags & BGPIOF_NO_OUTPUT) {
		gc->set = bgpio_write_line_none;
		gc->set_multiple = nullptr;
	} else {
		gc->set = bgpio_write_line_data;
		gc->set_multiple = bgpio_write_lines_data;
	}

	if (!(flags & BGPIOF_UNREADABLE_REG_SET) && (flags & BGPIOF_READ_OUTPUT_REG_SET)) {
		gc->get = bgpio_read_line_via_set;
		// Mirrored chips read one line at a time.
		gc->get_multiple = gc->mirrored_bits ? nullptr : bgpio_read_lines_via_set;
	} else {
		gc->get = bgpio_read_line;
		gc->get_multiple = gc->mirrored_bits ? bgpio_read_lines_mirrored : bgpio_read_lines;
	}
	return 0;
}

static void bgpio_setup_direction(struct gpio_chip *gc, void *dirout, void *dirin, unsigned long flags)
{
	if (dirout || dirin) {
		gc->dir_out_reg = dirout;
		gc->dir_in_reg = dirin;
		gc->direction_output = (flags & BGPIOF_NO_SET_ON_INPUT) ? bgpio_make_output_dir_first
									 : bgpio_make_output_value_first;
		gc->direction_input = bgpio_make_input;
		gc->get_direction = bgpio_read_direction;
	} else {
		gc->direction_output = (flags & BGPIOF_NO_OUTPUT) ? bgpio_no_output : bgpio_fixed_output;
		gc->direction_input = bgpio_fixed_input;
	}
}

int bgpio_init(struct gpio_chip *gc, struct device *dev, unsigned long sz, void *dat, void *set, void *clr,
	       void *dirout, void *dirin, unsigned long flags)
{
	int ret;

	if (!sz || (sz & (sz - 1)))
		return -EINVAL;
	gc->reg_bits = (int)(sz * 8);
	if (gc->reg_bits > 32)
		return -EINVAL;

	gc->parent = dev;
	gc->label = dev_name(dev);
	gc->base = -1;
	gc->request = bgpio_line_request;
	gc->mirrored_bits = !!(flags & BGPIOF_BIG_ENDIAN);

	// "ngpios" when the firmware has it, else one line per register bit.
	if (!gc->ngpio) {
		u32 ngpios = 0;

		if (device_property_read_u32(dev, "ngpios", &ngpios) == 0 && ngpios && ngpios <= 0xffff)
			gc->ngpio = (u16)ngpios;
		else
			gc->ngpio = (u16)gc->reg_bits;
	}

	ret = bgpio_setup_io(gc, dat, set, clr, flags);
	if (ret)
		return ret;
	ret = bgpio_setup_accessors(dev, gc, !!(flags & BGPIOF_BIG_ENDIAN_BYTE_ORDER));
	if (ret)
		return ret;
	bgpio_setup_direction(gc, dirout, dirin, flags);

	gc->shadow_data = gc->reg_read(gc->data_reg);
	if (gc->set == bgpio_write_line_set && !(flags & BGPIOF_UNREADABLE_REG_SET))
		gc->shadow_data = gc->reg_read(gc->set_reg);

	if (flags & BGPIOF_UNREADABLE_REG_DIR) {
		gc->dir_unreadable = true;
		gc->shadow_dir = 0;
	} else if (gc->dir_out_reg) {
		gc->shadow_dir = gc->reg_read(gc->dir_out_reg);
		// Both registers present: make them agree.
		if (gc->dir_in_reg)
			gc->reg_write(gc->dir_in_reg, ~gc->shadow_dir);
	} else if (gc->dir_in_reg) {
		gc->shadow_dir = ~gc->reg_read(gc->dir_in_reg);
	}
	return 0;
}
