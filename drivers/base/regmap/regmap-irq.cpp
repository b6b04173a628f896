/*
 * Interrupt controllers inside chips reached over a register map: one
 * interrupt per source in a domain of their own, one threaded handler on the
 * chip's line to the processor that reads status, acknowledges and
 * dispatches the sources as nested interrupts. Mask, wake and type changes
 * collect in memory between bus lock and sync-unlock and are written then,
 * because the bus may sleep and the interrupt core calls the chip with its
 * descriptor lock held. All traffic goes through the map, so its cache
 * drops writes that change nothing.
 */
#include "internal.h"

#include <zelvo/device.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Turns one interrupt line of a register-mapped chip into a set of separately managed interrupts.
// regmap_add_irq_chip_fwnode checks the description, allocates buffers, masks the sources, creates
// the domain and requests the line; regmap_del_irq_chip starts its teardown with the line. At run
// time the chip callbacks edit the mask, type, config and wake buffers between regmap_irq_lock and
// regmap_irq_sync_unlock, while regmap_irq_thread fills status_buf, drops what mask_buf masks and
// dispatches the rest. A source's index in chip->irqs is its hardware number in the domain. The
// devm functions tie the same setup to a device's lifetime.
static int regmap_irq_update_bits(struct regmap_irq_chip_data *d, unsigned int reg, unsigned int mask,
				  unsigned int val)
{
	return regmap_update_bits_base(d->map, reg, mask, val, nullptr, false, false);
}

// hwirq is used as an index without a check; it comes from the domain, which is created with
// num_irqs entries.
static const struct regmap_irq *irq_to_regmap_irq(struct regmap_irq_chip_data *d, unsigned long hwirq)
{
	return &d->chip->irqs[hwirq];
}

// Turns a register offset into an index of the per-register buffers: offset 8 at stride 4 is index
// 2. For source offsets regmap_irq_validate has made sure that they divide evenly and stay below
// num_regs.
static unsigned int regmap_irq_reg_index(struct regmap_irq_chip_data *d, unsigned int offset)
{
	return offset / (unsigned int)d->map->reg_stride;
}

// Address rule for chips without their own get_irq_reg. Base 0x10, index 3, map stride 4 and
// irq_reg_stride 2 give 0x10 + 3 * 4 * 2 = 0x28. Setup also compares against this function to
// decide whether a bulk status read is possible.
unsigned int regmap_irq_get_irq_reg_linear(struct regmap_irq_chip_data *data, unsigned int base, int index)
{
	return base + (unsigned int)index * (unsigned int)data->map->reg_stride * data->irq_reg_stride;
}

// Replaces the trigger bits of one source in row 0 of buf and leaves the other bits of that entry
// alone; the device is not written. The signature fits a set_type_config callback, and
// regmap_irq_set_type calls it directly with type_buf passed as a one-row table.
int regmap_irq_set_type_config_simple(unsigned int **buf, unsigned int type, const struct regmap_irq *irq_data,
				      int idx, void *irq_drv_data)
{
	const struct regmap_irq_type *t = &irq_data->type;
	unsigned int clear = t->type_reg_mask;

	(void)irq_drv_data;
	// Without an explicit mask the union of the four trigger values is cleared. With rising 0x1
	// and falling 0x2 that is 0x3, so changing from both edges to rising leaves 0x1 and no stale
	// falling bit.
	if (!clear)
		clear = t->type_rising_val | t->type_falling_val | t->type_level_low_val | t->type_level_high_val;
	buf[0][idx] &= ~clear;
	switch (type) {
	case IRQ_TYPE_EDGE_FALLING:
		buf[0][idx] |= t->type_falling_val;
		break;
	case IRQ_TYPE_EDGE_RISING:
		buf[0][idx] |= t->type_rising_val;
		break;
	case IRQ_TYPE_EDGE_BOTH:
		buf[0][idx] |= t->type_falling_val | t->type_rising_val;
		break;
	case IRQ_TYPE_LEVEL_HIGH:
		buf[0][idx] |= t->type_level_high_val;
		break;
	case IRQ_TYPE_LEVEL_LOW:
		buf[0][idx] |= t->type_level_low_val;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

/* Writes the acknowledge of bits in register i, then its idle value with clear_ack. */
static int regmap_irq_ack(struct regmap_irq_chip_data *d, int i, unsigned int bits)
{
	const struct regmap_irq_chip *chip = d->chip;
	unsigned int reg = d->get_irq_reg(d, chip->ack_base, i);
	int ret;

	// With ack_invert a zero bit acknowledges: bits 0x05 go out as 0xfffffffa, and the idle value
	// written for clear_ack is all ones instead of 0.
	ret = regmap_write(d->map, reg, chip->ack_invert ? ~bits : bits);
	if (ret == 0 && chip->clear_ack)
		ret = regmap_write(d->map, reg, chip->ack_invert ? 0xffffffffu : 0);
	if (ret)
		dev_err(d->map->dev, "Failed to ack 0x%x: %d\n", reg, ret);
	return ret;
}

/* The mask and unmask writes of register i; 0 or the first error. */
static int regmap_irq_write_masks(struct regmap_irq_chip_data *d, int i, unsigned int *failed_reg)
{
	const struct regmap_irq_chip *chip = d->chip;
	unsigned int reg;
	int ret;

	// A handler supplied by the chip replaces both register writes below and does not set
	// failed_reg, so the caller's value stays as it was.
	if (chip->handle_mask_sync)
		return chip->handle_mask_sync(i, d->mask_buf_def[i], d->mask_buf[i], chip->irq_drv_data);
	if (chip->mask_base) {
		reg = d->get_irq_reg(d, chip->mask_base, i);
		// mask_buf_def limits the update to bits that belong to a source, so other bits in the
		// same register keep their value.
		ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], d->mask_buf[i]);
		if (ret) {
			*failed_reg = reg;
			return ret;
		}
	}
	if (chip->unmask_base) {
		reg = d->get_irq_reg(d, chip->unmask_base, i);
		// The same state in the opposite sense: mask_buf_def 0x0f with mask_buf 0x05 writes 0x0a,
		// setting the bits of the unmasked sources.
		ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
		if (ret) {
			*failed_reg = reg;
			return ret;
		}
	}
	return 0;
}

// In wake_buf a set bit means the source does not wake the system; wake_invert serves registers
// where a set bit enables waking.
static unsigned int regmap_irq_wake_val(struct regmap_irq_chip_data *d, int i)
{
	return d->chip->wake_invert ? ~d->wake_buf[i] : d->wake_buf[i];
}

// Returns with the lock held; regmap_irq_sync_unlock releases it. The callbacks that run in
// between change the buffers without any locking of their own.
static void regmap_irq_lock(struct irq_data *data)
{
	struct regmap_irq_chip_data *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);

	mutex_lock(&d->lock);
}

// There is no way to hand an error back to the interrupt core from here, so bus failures end up in
// the log.
static void regmap_irq_sync_unlock(struct irq_data *data)
{
	struct regmap_irq_chip_data *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq_chip *chip = d->chip;
	struct regmap *map = d->map;
	unsigned int reg, val;
	int i, j, ret;

	// Requested by regmap_irq_enable for clear_on_unmask chips. The reads are made for their
	// effect on the chip and val is dropped. They precede the mask writes so that an event latched
	// earlier does not fire as soon as its source is unmasked.
	if (d->clear_status) {
		for (i = 0; i < chip->num_regs; i++) {
			reg = d->get_irq_reg(d, chip->status_base, i);
			ret = regmap_read(map, reg, &val);
			if (ret)
				dev_err(map->dev, "Failed to clear the interrupt status bits\n");
		}
		d->clear_status = false;
	}

	// Each register's failure is reported and the rest still written.
	for (i = 0; i < chip->num_regs; i++) {
		reg = 0;
		ret = regmap_irq_write_masks(d, i, &reg);
		if (ret)
			dev_err(map->dev, "Failed to sync masks in %x\n", reg);

		if (d->wake_buf) {
			reg = d->get_irq_reg(d, chip->wake_base, i);
			ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], regmap_irq_wake_val(d, i));
			if (ret)
				dev_err(map->dev, "Failed to sync wakes in %x: %d\n", reg, ret);
		}

		// A masked source can still latch its status, and the handler drops masked bits before
		// acknowledging. Without this write such a bit could hold the line active and keep the
		// handler running for nothing.
		if (chip->init_ack_masked && d->mask_buf[i] && (chip->ack_base || chip->use_ack))
			regmap_irq_ack(d, i, d->mask_buf[i]);
	}

	// One row per config base, one column per register. These are full register writes, and the
	// rows start zeroed, so a bit that no set_type_config call has set goes out as 0.
	for (i = 0; i < chip->num_config_bases && d->config_buf; i++) {
		for (j = 0; j < chip->num_config_regs; j++) {
			reg = d->get_irq_reg(d, chip->config_base[i], j);
			ret = regmap_write(map, reg, d->config_buf[i][j]);
			if (ret)
				dev_err(map->dev, "Failed to write config %x: %d\n", reg, ret);
		}
	}

	// The parent line wakes the system while any source is set to.
	if (d->wake_count < 0)
		for (i = d->wake_count; i < 0; i++)
			irq_set_irq_wake((unsigned int)d->irq, 0);
	else if (d->wake_count > 0)
		for (i = 0; i < d->wake_count; i++)
			irq_set_irq_wake((unsigned int)d->irq, 1);
	// wake_count is the net change since the last sync, not a total: two sources switched on and
	// one off give 1, hence one call on the parent line. Left uncleared, the same change would be
	// applied again at the next sync.
	d->wake_count = 0;

	mutex_unlock(&d->lock);
}

// Clears the source's bits in mask_buf, which is the unmasked state. With type_in_mask, a source
// of mask 0x03 whose chosen rising value is 0x01 opens just 0x01. The trigger has to be set first:
// type_buf starts at 0 and would open nothing.
static void regmap_irq_enable(struct irq_data *data)
{
	struct regmap_irq_chip_data *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);
	unsigned int r = regmap_irq_reg_index(d, irq_data->reg_offset);
	unsigned int mask = irq_data->mask;

	// The trigger chosen in the mask register decides which bits unmask.
	if (d->chip->type_in_mask && irq_data->type.types_supported)
		mask = d->type_buf[r] & irq_data->mask;
	if (d->chip->clear_on_unmask)
		d->clear_status = true;
	d->mask_buf[r] &= ~mask;
}

// Sets the full source mask, whichever trigger bits were opened, so a type_in_mask source is shut
// for every trigger.
static void regmap_irq_disable(struct irq_data *data)
{
	struct regmap_irq_chip_data *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);

	d->mask_buf[regmap_irq_reg_index(d, irq_data->reg_offset)] |= irq_data->mask;
}

static int regmap_irq_set_type(struct irq_data *data, unsigned int type)
{
	struct regmap_irq_chip_data *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);
	const struct regmap_irq_type *t = &irq_data->type;
	int r, ret;

	// A trigger the source does not fully support returns 0 and changes no buffer. Both edges on a
	// source that supports only rising takes this exit.
	if ((t->types_supported & type) != type)
		return 0;
	r = (int)regmap_irq_reg_index(d, t->type_reg_offset);
	// type_buf is not written to the device as such: regmap_irq_enable uses it to pick the mask
	// bits, so a new trigger takes effect with the next enable.
	if (d->chip->type_in_mask) {
		ret = regmap_irq_set_type_config_simple(&d->type_buf, type, irq_data, r, d->chip->irq_drv_data);
		if (ret)
			return ret;
	}
	if (d->chip->set_type_config) {
		ret = d->chip->set_type_config(d->config_buf, type, irq_data, r, d->chip->irq_drv_data);
		if (ret)
			return ret;
	}
	return 0;
}

// Records the change in two places: the source's bit in wake_buf, if the chip has wake registers,
// and wake_count for the parent line. A chip without wake registers still has its parent line set
// to wake.
static int regmap_irq_set_wake(struct irq_data *data, unsigned int on)
{
	struct regmap_irq_chip_data *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);
	unsigned int r = regmap_irq_reg_index(d, irq_data->reg_offset);

	if (on) {
		if (d->wake_buf)
			d->wake_buf[r] &= ~irq_data->mask;
		d->wake_count++;
	} else {
		if (d->wake_buf)
			d->wake_buf[r] |= irq_data->mask;
		d->wake_count--;
	}
	return 0;
}

// Copied into each instance at setup, where the name is filled in, so several chips can carry
// different names.
static const struct irq_chip regmap_irq_chip_template = {
	.name = nullptr,
	.irq_enable = regmap_irq_enable,
	.irq_disable = regmap_irq_disable,
	.irq_set_type = regmap_irq_set_type,
	.irq_set_wake = regmap_irq_set_wake,
	.irq_bus_lock = regmap_irq_lock,
	.irq_bus_sync_unlock = regmap_irq_sync_unlock,
};

/* Reads the status registers behind main-status bit n. */
static int read_sub_irq_data(struct regmap_irq_chip_data *d, unsigned int n)
{
	const struct regmap_irq_chip *chip = d->chip;
	struct regmap *map = d->map;
	int ret = 0;

	// Without an offset table main bit n stands for status register n. With one, bit n has its own
	// list: offsets 0 and 4 at stride 4 fill status_buf[0] and status_buf[1]. Those offsets are
	// added to status_base directly and do not pass through get_irq_reg.
	if (!chip->sub_reg_offsets) {
		unsigned int reg = d->get_irq_reg(d, chip->status_base, (int)n);

		ret = regmap_read(map, reg, &d->status_buf[n]);
		if (ret == 0 && chip->status_invert)
			d->status_buf[n] = ~d->status_buf[n];
		return ret;
	}
	const struct regmap_irq_sub_irq_map *subreg = &chip->sub_reg_offsets[n];

	for (u32 i = 0; i < subreg->num_regs; i++) {
		unsigned int offset = subreg->offset[i];
		unsigned int index = regmap_irq_reg_index(d, offset);

		ret = regmap_read(map, chip->status_base + offset, &d->status_buf[index]);
		if (ret)
			break;
		if (chip->status_invert)
			d->status_buf[index] = ~d->status_buf[index];
	}
	return ret;
}

// Fills status_buf so that a set bit means pending, in one of four ways: assumed without reading,
// through the main status registers, by one bulk read, or register by register. Masked sources are
// still included; the handler filters them.
static int regmap_irq_read_status(struct regmap_irq_chip_data *d)
{
	const struct regmap_irq_chip *chip = d->chip;
	struct regmap *map = d->map;
	int i, ret = 0;

	if (chip->no_status) {
		// Nothing to read: every unmasked source counts as pending.
		memset32(d->status_buf, 0xffffffffu, (size_t)chip->num_regs);
		return 0;
	}

	if (chip->num_main_regs) {
		// A num_main_status_bits of 0 means one main bit for each status register.
		unsigned int max_main_bits = chip->num_main_status_bits ? chip->num_main_status_bits
									: (unsigned int)chip->num_regs;
		unsigned int value_bits = (unsigned int)map->format.val_bytes * 8;

		// Registers that no main bit points at are not read. They must count as idle instead of
		// keeping bits from the previous interrupt.
		memset32(d->status_buf, 0, (size_t)chip->num_regs);
		for (i = 0; i < chip->num_main_regs; i++) {
			ret = regmap_read(map, d->get_irq_reg(d, chip->main_status, i), &d->main_status_buf[i]);
			if (ret) {
				dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
				return ret;
			}
		}
		// Only the registers behind set main bits are read, and inverted.
		for (i = 0; i < chip->num_main_regs; i++) {
			unsigned long mreg = d->main_status_buf[i];

			// Bits are numbered across the main registers: with 8-bit values, bit 3 of register 1
			// is n = 11. The limit of 32 matches the width of the buffer entries.
			for (unsigned int b = 0; b < value_bits && b < 32; b++) {
				unsigned int n = (unsigned int)i * value_bits + b;

				if (!(mreg & (1ul << b)))
					continue;
				// Bits from here on have no status register behind them, and n grows with b, so
				// the rest of this main register can be skipped.
				if (n >= max_main_bits)
					break;
				ret = read_sub_irq_data(d, n);
				if (ret) {
					dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
					return ret;
				}
			}
		}
		return 0;
	}

	// The buffer exists only when setup found the status registers to be consecutive; one transfer
	// then replaces num_regs reads. Its elements are val_bytes wide and are widened to unsigned
	// int here.
	if (d->status_reg_buf) {
		ret = regmap_bulk_read(map, chip->status_base, d->status_reg_buf, (size_t)chip->num_regs);
		if (ret) {
			dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
			return ret;
		}
		for (i = 0; i < chip->num_regs; i++) {
			switch (map->format.val_bytes) {
			case 1:
				d->status_buf[i] = ((u8 *)d->status_reg_buf)[i];
				break;
			case 2:
				d->status_buf[i] = ((u16 *)d->status_reg_buf)[i];
				break;
			case 4:
				d->status_buf[i] = ((u32 *)d->status_reg_buf)[i];
				break;
			default:
				BUG();
			}
		}
	} else {
		for (i = 0; i < chip->num_regs; i++) {
			ret = regmap_read(map, d->get_irq_reg(d, chip->status_base, i), &d->status_buf[i]);
			if (ret) {
				dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
				return ret;
			}
		}
	}
	if (chip->status_invert)
		for (i = 0; i < chip->num_regs; i++)
			d->status_buf[i] = ~d->status_buf[i];
	return 0;
}

// Runs as a thread because reading the map may sleep. A failed status read dispatches nothing and
// returns IRQ_RET_NONE, but handle_post_irq is still called, so it stays paired with
// handle_pre_irq.
static irqreturn_t regmap_irq_thread(int irq, void *cookie)
{
	struct regmap_irq_chip_data *d = (struct regmap_irq_chip_data *)cookie;
	const struct regmap_irq_chip *chip = d->chip;
	bool handled = false;
	int i;

	(void)irq;
	if (chip->handle_pre_irq)
		chip->handle_pre_irq(chip->irq_drv_data);

	if (regmap_irq_read_status(d) == 0) {
		// Acknowledge before dispatch so that a new edge is latched again.
		for (i = 0; i < chip->num_regs; i++) {
			// Drops masked sources, so neither the acknowledge nor the dispatch below sees them.
			// Bits that belong to no source are not in mask_buf; if set, they are acknowledged too
			// but match nothing in the dispatch loop.
			d->status_buf[i] &= ~d->mask_buf[i];
			if (d->status_buf[i] && (chip->ack_base || chip->use_ack))
				regmap_irq_ack(d, i, d->status_buf[i]);
		}
		for (i = 0; i < chip->num_irqs; i++) {
			const struct regmap_irq *src = &chip->irqs[i];
			unsigned int virq;

			if (!(d->status_buf[regmap_irq_reg_index(d, src->reg_offset)] & src->mask))
				continue;
			if (__irq_resolve_mapping(d->domain, (unsigned long)i, &virq))
				handle_nested_irq(virq);
			// A pending source counts as handled even when it has no mapping, since it was this
			// chip that raised the line.
			handled = true;
		}
	}

	if (chip->handle_post_irq)
		chip->handle_post_irq(chip->irq_drv_data);
	return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

// Called by the domain for each new mapping. The callbacks get this data back through
// irq_data_get_irq_chip_data, and the chip is the instance's own copy, so both have to outlive the
// mapping.
static int regmap_irq_map(struct irq_domain *h, unsigned int virq, unsigned long hw)
{
	struct regmap_irq_chip_data *data = (struct regmap_irq_chip_data *)h->host_private;

	(void)hw;
	irq_set_chip_data(virq, data);
	irq_set_chip(virq, &data->irq_chip);
	// Handlers run in the parent line's thread; probing would read the bus.
	irq_modify_status(virq, 0, IRQ_NESTED | IRQ_NOPROBE);
	return 0;
}

static const struct irq_domain_ops regmap_domain_ops = {
	.map = regmap_irq_map,
	.xlate = irq_domain_xlate_onetwocell,
};

// Also cleans up after a setup that stopped halfway: the structure and the config_buf table are
// zeroed at allocation, so what was not allocated is null and kfree ignores it. d->chip must be
// set, because the number of rows is read from it.
static void regmap_irq_free_buffers(struct regmap_irq_chip_data *d)
{
	if (d->config_buf) {
		for (int i = 0; i < d->chip->num_config_bases; i++)
			kfree(d->config_buf[i]);
		kfree(d->config_buf);
	}
	kfree(d->type_buf);
	kfree(d->type_buf_def);
	kfree(d->wake_buf);
	kfree(d->mask_buf_def);
	kfree(d->mask_buf);
	kfree(d->status_buf);
	kfree(d->status_reg_buf);
	kfree(d->main_status_buf);
	kfree(d);
}

static unsigned int *regmap_irq_alloc_regs(int n)
{
	return (unsigned int *)kcalloc((size_t)n, sizeof(unsigned int), GFP_KERNEL);
}

// Runs before anything is allocated. Later code indexes the buffers by reg_offset without further
// checks, so a bad description has to be stopped here.
static int regmap_irq_validate(struct regmap *map, const struct regmap_irq_chip *chip)
{
	unsigned int max_main_bits;

	if (chip->num_regs <= 0)
		return -EINVAL;
	// Clearing status by reading it at unmask and clearing it by an acknowledge write are
	// alternatives; a description with both is refused.
	if (chip->clear_on_unmask && (chip->ack_base || chip->use_ack))
		return -EINVAL;
	// Both registers are written from one mask_buf in opposite senses, so a chip that has both
	// must confirm with this flag that neither is meant inverted.
	if (chip->mask_base && chip->unmask_base && !chip->mask_unmask_non_inverted)
		return -EINVAL;
	for (int i = 0; i < chip->num_irqs; i++) {
		// An offset between two registers would be rounded down to a wrong index: 6 at stride 4
		// gives 1.
		if (chip->irqs[i].reg_offset % (unsigned int)map->reg_stride)
			return -EINVAL;
		if (chip->irqs[i].reg_offset / (unsigned int)map->reg_stride >= (unsigned int)chip->num_regs)
			return -EINVAL;
	}
	// The handler stores what main bits point at into the status buffer:
	// every such register must lie inside it.
	if (chip->num_main_regs) {
		max_main_bits = chip->num_main_status_bits ? chip->num_main_status_bits : (unsigned int)chip->num_regs;
		// Here main bit n stands for status register n, so there can be no more bits than
		// registers.
		if (!chip->sub_reg_offsets && max_main_bits > (unsigned int)chip->num_regs)
			return -EINVAL;
		for (unsigned int n = 0; chip->sub_reg_offsets && n < max_main_bits; n++)
			for (u32 k = 0; k < chip->sub_reg_offsets[n].num_regs; k++)
				if (chip->sub_reg_offsets[n].offset[k] / (unsigned int)map->reg_stride >=
				    (unsigned int)chip->num_regs)
					return -EINVAL;
	}
	return 0;
}

// On success *data receives the instance, to be given back to regmap_del_irq_chip; on failure
// *data is not touched. The chip description is kept by pointer and must stay valid for as long as
// the instance exists. An irq_base of 0 leaves the choice of interrupt numbers to the domain.
int regmap_add_irq_chip_fwnode(struct fwnode_handle *fwnode, struct regmap *map, int irq, int irq_flags,
			       int irq_base, const struct regmap_irq_chip *chip, struct regmap_irq_chip_data **data)
{
	struct regmap_irq_chip_data *d;
	unsigned int reg = 0;
	int i, ret;

	ret = regmap_irq_validate(map, chip);
	if (ret)
		return ret;

	if (irq_base) {
		// A positive irq_base asks for exactly the numbers starting there and fails if one is
		// taken. A negative one lets the core choose, which is why the result replaces the
		// argument.
		irq_base = __irq_alloc_descs(irq_base, 0, (unsigned int)chip->num_irqs, -1, nullptr, nullptr);
		if (irq_base < 0) {
			dev_warn(map->dev, "Failed to allocate IRQs: %d\n", irq_base);
			return irq_base;
		}
	}

	d = (struct regmap_irq_chip_data *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	// Set before the first jump to err_alloc, because regmap_irq_free_buffers reads the chip
	// through it.
	d->chip = chip;

	if (chip->num_main_regs) {
		d->main_status_buf = regmap_irq_alloc_regs(chip->num_main_regs);
		if (!d->main_status_buf)
			goto err_alloc;
	}
	d->status_buf = regmap_irq_alloc_regs(chip->num_regs);
	d->mask_buf = regmap_irq_alloc_regs(chip->num_regs);
	d->mask_buf_def = regmap_irq_alloc_regs(chip->num_regs);
	if (!d->status_buf || !d->mask_buf || !d->mask_buf_def)
		goto err_alloc;
	if (chip->wake_base) {
		d->wake_buf = regmap_irq_alloc_regs(chip->num_regs);
		if (!d->wake_buf)
			goto err_alloc;
	}
	if (chip->type_in_mask) {
		d->type_buf_def = regmap_irq_alloc_regs(chip->num_regs);
		d->type_buf = regmap_irq_alloc_regs(chip->num_regs);
		if (!d->type_buf_def || !d->type_buf)
			goto err_alloc;
	}
	if (chip->num_config_bases && chip->num_config_regs) {
		d->config_buf = (unsigned int **)kcalloc((size_t)chip->num_config_bases, sizeof(*d->config_buf),
							 GFP_KERNEL);
		if (!d->config_buf)
			goto err_alloc;
		for (i = 0; i < chip->num_config_bases; i++) {
			d->config_buf[i] = regmap_irq_alloc_regs(chip->num_config_regs);
			if (!d->config_buf[i])
				goto err_alloc;
		}
	}

	d->irq_chip = regmap_irq_chip_template;
	d->irq_chip.name = chip->name;
	d->irq = irq;
	d->map = map;
	d->irq_base = irq_base;
	d->irq_reg_stride = chip->irq_reg_stride ? chip->irq_reg_stride : 1;
	d->get_irq_reg = chip->get_irq_reg ? chip->get_irq_reg : regmap_irq_get_irq_reg_linear;

	// One transfer can replace the single reads only if the status registers follow each other
	// without gaps; a chip with its own get_irq_reg could place them anywhere. Whether this buffer
	// exists is what regmap_irq_read_status later tests.
	if (d->irq_reg_stride == 1 && map->reg_stride == 1 && d->get_irq_reg == regmap_irq_get_irq_reg_linear &&
	    !map->use_single_read) {
		d->status_reg_buf = kmalloc_array((size_t)chip->num_regs, map->format.val_bytes, GFP_KERNEL);
		if (!d->status_reg_buf)
			goto err_alloc;
	}

	mutex_init(&d->lock);

	// Collects the bits owned by sources in each register: masks 0x01, 0x02 and 0x08 give 0x0b,
	// and the mask and wake updates leave bits outside 0x0b alone.
	for (i = 0; i < chip->num_irqs; i++)
		d->mask_buf_def[regmap_irq_reg_index(d, chip->irqs[i].reg_offset)] |= chip->irqs[i].mask;

	// Everything starts masked.
	for (i = 0; i < chip->num_regs; i++) {
		d->mask_buf[i] = d->mask_buf_def[i];
		ret = regmap_irq_write_masks(d, i, &reg);
		if (ret) {
			// A failing handle_mask_sync leaves reg without a meaningful address, so nothing is
			// printed for it.
			if (!chip->handle_mask_sync)
				dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
			goto err_free;
		}

		if (!chip->init_ack_masked)
			continue;
		// With no status to read, every source is taken as pending, so the acknowledge below
		// covers all that are masked.
		if (chip->no_status) {
			d->status_buf[i] = 0xffffffffu;
		} else {
			reg = d->get_irq_reg(d, chip->status_base, i);
			ret = regmap_read(map, reg, &d->status_buf[i]);
			if (ret) {
				dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
				goto err_free;
			}
			if (chip->status_invert)
				d->status_buf[i] = ~d->status_buf[i];
		}
		// Events latched before setup are acknowledged while their sources are still masked, so
		// the first unmask does not deliver an old one.
		if (d->status_buf[i] && (chip->ack_base || chip->use_ack)) {
			ret = regmap_irq_ack(d, i, d->status_buf[i] & d->mask_buf[i]);
			if (ret)
				goto err_free;
		}
	}

	if (d->wake_buf) {
		for (i = 0; i < chip->num_regs; i++) {
			// All sources start as not waking, which agrees with the wake_count of 0 in the zeroed
			// structure.
			d->wake_buf[i] = d->mask_buf_def[i];
			reg = d->get_irq_reg(d, chip->wake_base, i);
			ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], regmap_irq_wake_val(d, i));
			if (ret) {
				dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
				goto err_free;
			}
		}
	}

	// A legacy domain maps its fixed numbers during creation and so calls regmap_irq_map right
	// away, which means d has to be filled in by now. A linear domain maps a source when it is
	// first asked for.
	if (irq_base)
		d->domain = irq_domain_create_legacy(fwnode, (unsigned int)chip->num_irqs, (unsigned int)irq_base, 0,
						     &regmap_domain_ops, d);
	else
		d->domain = irq_domain_create_linear(fwnode, (unsigned int)chip->num_irqs, &regmap_domain_ops, d);
	if (!d->domain) {
		dev_err(map->dev, "Failed to create IRQ domain\n");
		ret = -ENOMEM;
		goto err_free;
	}

	// Requested last, because the handler can run before this call returns and needs the domain
	// and the buffers. With no primary handler the oneshot flag keeps the line masked until the
	// thread is done; otherwise an active level would interrupt again at once.
	ret = request_threaded_irq((unsigned int)irq, nullptr, regmap_irq_thread, irq_flags | IRQREQ_ONESHOT,
				   chip->name, d);
	if (ret) {
		dev_err(map->dev, "Failed to request IRQ %d for %s: %d\n", irq, chip->name, ret);
		goto err_domain;
	}

	*data = d;
	return 0;

err_domain:
	irq_domain_remove(d->domain);
err_free:
	regmap_irq_free_buffers(d);
	return ret;
err_alloc:
	regmap_irq_free_buffers(d);
	return -ENOMEM;
}

int regmap_add_irq_chip(struct regmap *map, int irq, int irq_flags, int irq_base, const struct regmap_irq_chip *chip,
			struct regmap_irq_chip_data **data)
{
	return regmap_add_irq_chip_fwnode(map->dev ? __dev_fwnode(map->dev) : nullptr, map, irq, irq_flags, irq_base,
					  chip, data);
}

void regmap_del_irq_chip(int irq, struct regmap_irq_chip_data *d)
{
	unsigned int virq;

	if (!d)
		return;
	// Comes first because free_irq waits for a running handler, so nothing dispatches through the
	// domain or the buffers afterwards. irq must be the line that was requested with d.
	free_irq((unsigned int)irq, d);
	for (int hwirq = 0; hwirq < d->chip->num_irqs; hwirq++) {
		// A zero mask marks a hole in the table, for which regmap_irq_get_virq creates no mapping.
		if (!d->chip->irqs[hwirq].mask)
			continue;
		// Only sources that were ever asked for have a mapping to drop.
		virq = irq_find_mapping(d->domain, (unsigned long)hwirq);
		if (virq)
			irq_dispose_mapping(virq);
	}
	// The domain goes once its mappings are dropped, and d last, since it is the chip data of
	// those mappings.
	irq_domain_remove(d->domain);
	regmap_irq_free_buffers(d);
}

// The resource is a slot holding a pointer, not the instance itself: devres frees the slot, and
// regmap_del_irq_chip frees what it points to.
static void devm_regmap_irq_chip_release(struct device *dev, void *res)
{
	struct regmap_irq_chip_data *d = *(struct regmap_irq_chip_data **)res;

	(void)dev;
	regmap_del_irq_chip(d->irq, d);
}

// Compares the stored pointer, because one device can own several instances registered with the
// same release function.
static int devm_regmap_irq_chip_match(struct device *dev, void *res, void *data)
{
	struct regmap_irq_chip_data **r = (struct regmap_irq_chip_data **)res;

	(void)dev;
	if (!r || !*r) {
		WARN_ON(!r || !*r);
		return 0;
	}
	return *r == data;
}

int devm_regmap_add_irq_chip_fwnode(struct device *dev, struct fwnode_handle *fwnode, struct regmap *map, int irq,
				    int irq_flags, int irq_base, const struct regmap_irq_chip *chip,
				    struct regmap_irq_chip_data **data)
{
	struct regmap_irq_chip_data **ptr, *d;
	int ret;

	// The slot is allocated before the chip is set up. Once setup succeeds nothing further can
	// fail, so a running chip is not left without its release entry.
	ptr = (struct regmap_irq_chip_data **)devres_alloc(devm_regmap_irq_chip_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	ret = regmap_add_irq_chip_fwnode(fwnode, map, irq, irq_flags, irq_base, chip, &d);
	if (ret < 0) {
		devres_free(ptr);
		return ret;
	}
	*ptr = d;
	devres_add(dev, ptr);
	*data = d;
	return 0;
}

// The firmware node comes from the map's device, while the lifetime follows dev; the two may be
// different devices.
int devm_regmap_add_irq_chip(struct device *dev, struct regmap *map, int irq, int irq_flags, int irq_base,
			     const struct regmap_irq_chip *chip, struct regmap_irq_chip_data **data)
{
	return devm_regmap_add_irq_chip_fwnode(dev, map->dev ? __dev_fwnode(map->dev) : nullptr, map, irq,
					       irq_flags, irq_base, chip, data);
}

// Tears the chip down early instead of waiting for the device to go. irq is merely compared, as
// the release function frees the line stored in data. A warning also follows when dev holds no
// entry for data.
void devm_regmap_del_irq_chip(struct device *dev, int irq, struct regmap_irq_chip_data *data)
{
	int rc;

	WARN_ON(irq != data->irq);
	rc = devres_release(dev, devm_regmap_irq_chip_release, devm_regmap_irq_chip_match, data);
	if (rc != 0)
		WARN_ON(rc);
}

// Meaningful for a chip added with a nonzero irq_base; otherwise it warns and returns 0, because
// the domain has no fixed first number.
int regmap_irq_chip_get_base(struct regmap_irq_chip_data *data)
{
	WARN_ON(!data->irq_base);
	return data->irq_base;
}

// irq is the source's index in chip->irqs, not a system interrupt number, and must be below
// num_irqs. The first call creates the mapping and later calls return the same number; 0 means the
// mapping failed.
int regmap_irq_get_virq(struct regmap_irq_chip_data *data, int irq)
{
	// A hole in the numbering has no interrupt.
	if (!data->chip->irqs[irq].mask)
		return -EINVAL;
	return (int)irq_create_mapping_affinity(data->domain, (unsigned long)irq, nullptr);
}

// Accepts null and returns null for it, so a caller can pass on an instance it may not have.
struct irq_domain *regmap_irq_get_domain(struct regmap_irq_chip_data *data)
{
	return data ? data->domain : nullptr;
}
