// Output-only lines on a chain of 8-bit serial-in, parallel-out shift
// registers on SPI. The wanted state of every output is kept in memory and
// the whole chain is clocked out after each change; line 0 is bit 0 of the
// last byte sent (the register at the end of the chain).
#include <zelvo/gpio/driver.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/spi/spi.h>
#include <zelvo/of.h>
#include <zelvo/property.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/bitops.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

struct shift_register_chip {
	struct gpio_chip gpio_chip;
	struct gpio_desc *gpiod_oe;
	struct mutex lock;
	u32 registers;
	// The chain's bytes in the order they are sent.
	u8 buffer[];
};

static struct shift_register_chip *chip_of(struct gpio_chip *gc)
{
	return container_of(gc, struct shift_register_chip, gpio_chip);
}

// The byte index wraps at 256 registers, as an 8-bit number.
static u8 sr_bank(struct shift_register_chip *chip, unsigned int offset)
{
	return (u8)(chip->registers - 1 - offset / 8);
}

static int sr_write_chain(struct shift_register_chip *chip)
{
	struct spi_device *spi = to_spi_device(chip->gpio_chip.parent);
	struct spi_transfer t = {};
	struct spi_message m;

	t.tx_buf = chip->buffer;
	t.len = chip->registers;
	spi_message_init(&m);
	spi_message_add_tail(&t, &m);
	return spi_sync(spi, &m);
}

static int sr_get_value(struct gpio_chip *gc, unsigned int offset)
{
	struct shift_register_chip *chip = chip_of(gc);
	int ret;

	mutex_lock(&chip->lock);
	ret = (chip->buffer[sr_bank(chip, offset)] >> (offset % 8)) & 0x1;
	mutex_unlock(&chip->lock);
	return ret;
}

static void sr_set_value(struct gpio_chip *gc, unsigned int offset, int val)
{
	struct shift_register_chip *chip = chip_of(gc);
	u8 bank = sr_bank(chip, offset);

	mutex_lock(&chip->lock);
	if (val)
		chip->buffer[bank] |= (u8)(1u << (offset % 8));
	else
		chip->buffer[bank] &= (u8)~(1u << (offset % 8));
	sr_write_chain(chip);
	mutex_unlock(&chip->lock);
}

static void sr_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	struct shift_register_chip *chip = chip_of(gc);

	mutex_lock(&chip->lock);
	for (unsigned int offset = 0; offset < gc->ngpio; offset += 8) {
		unsigned long bankmask = (mask[BIT_WORD(offset)] >> (offset % BITS_PER_LONG)) & 0xff;
		if (!bankmask)
			continue;
		unsigned long bitmask = (bits[BIT_WORD(offset)] >> (offset % BITS_PER_LONG)) & bankmask;
		u8 bank = sr_bank(chip, offset);
		chip->buffer[bank] = (u8)((chip->buffer[bank] & ~bankmask) | bitmask);
	}
	sr_write_chain(chip);
	mutex_unlock(&chip->lock);
}

static int sr_direction_output(struct gpio_chip *gc, unsigned int offset, int val)
{
	sr_set_value(gc, offset, val);
	return 0;
}

static int sr_probe(struct spi_device *spi)
{
	struct device *dev = &spi->dev;
	struct shift_register_chip *chip;
	u32 nregs;
	int ret;

	spi->bits_per_word = 8;
	ret = spi_setup(spi);
	if (ret < 0)
		return ret;
	ret = device_property_read_u32(dev, "registers-number", &nregs);
	if (ret) {
		dev_err(dev, "Missing 'registers-number' property.\n");
		return -EINVAL;
	}
	chip = (struct shift_register_chip *)devm_kzalloc(dev, sizeof(*chip) + nregs, GFP_KERNEL);
	if (!chip)
		return -ENOMEM;
	chip->gpiod_oe = devm_gpiod_get_optional(dev, "enable", GPIOD_DRIVE_LOW);
	if (IS_ERR(chip->gpiod_oe))
		return (int)PTR_ERR(chip->gpiod_oe);
	spi_set_drvdata(spi, chip);

	chip->registers = nregs;
	chip->gpio_chip.label = spi->modalias;
	chip->gpio_chip.direction_output = sr_direction_output;
	chip->gpio_chip.get = sr_get_value;
	chip->gpio_chip.set = sr_set_value;
	chip->gpio_chip.set_multiple = sr_set_multiple;
	chip->gpio_chip.base = -1;
	chip->gpio_chip.ngpio = (u16)(8 * nregs);
	chip->gpio_chip.can_sleep = true;
	chip->gpio_chip.parent = dev;
	mutex_init(&chip->lock);

	ret = sr_write_chain(chip);
	if (ret) {
		dev_err(dev, "Failed writing: %d\n", ret);
		return ret;
	}
	gpiod_set_value_cansleep(chip->gpiod_oe, 1);
	return gpiochip_add_data(&chip->gpio_chip, chip);
}

static void sr_remove(struct spi_device *spi)
{
	struct shift_register_chip *chip = (struct shift_register_chip *)spi_get_drvdata(spi);

	gpiod_set_value_cansleep(chip->gpiod_oe, 0);
	gpiochip_remove(&chip->gpio_chip);
}

static const struct spi_device_id sr_spi_ids[] = {
	{"74hc595", 0},
	{"74lvc594", 0},
	{},
};

static const struct of_device_id sr_dt_ids[] = {
	{.name = "", .type = "", .compatible = "fairchild,74hc595", .data = nullptr},
	{.name = "", .type = "", .compatible = "nxp,74lvc594", .data = nullptr},
	{},
};

static struct spi_driver sr_driver;

int gen_74x164_driver_init(void)
{
	sr_driver.id_table = sr_spi_ids;
	sr_driver.probe = sr_probe;
	sr_driver.remove = sr_remove;
	sr_driver.driver.name = "74x164";
	sr_driver.driver.of_match_table = sr_dt_ids;
	return spi_register_driver(&sr_driver);
}
device_initcall(gen_74x164_driver_init);
