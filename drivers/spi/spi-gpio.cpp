// An SPI controller made of GPIO lines: a clock "sck", an optional data
// out "mosi", an optional data in "miso" and chip selects "cs". Bits move
// as fast as the GPIO operations go; nothing waits between edges. Three-
// wire devices share "mosi" both ways.
#include <zelvo/spi/spi_bitbang.h>
#include <zelvo/spi/spi_gpio.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/platform_device.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

struct spi_gpio {
	struct spi_bitbang bitbang;
	struct gpio_desc *sck;
	struct gpio_desc *miso;
	struct gpio_desc *mosi;
	struct gpio_desc **cs_gpios;
};

static struct spi_gpio *spi_to_spi_gpio(const struct spi_device *spi)
{
	return (struct spi_gpio *)spi_controller_get_devdata(spi->controller);
}

static void setsck(const struct spi_device *spi, int is_on) { gpiod_set_value_cansleep(spi_to_spi_gpio(spi)->sck, is_on); }

static void setmosi(const struct spi_device *spi, int is_on)
{
	gpiod_set_value_cansleep(spi_to_spi_gpio(spi)->mosi, is_on);
}

// A three-wire device answers on the shared line.
static int getmiso(const struct spi_device *spi)
{
	struct spi_gpio *spi_gpio = spi_to_spi_gpio(spi);

	return !!gpiod_get_value_cansleep(spi->mode & SPI_3WIRE ? spi_gpio->mosi : spi_gpio->miso);
}

// One word, bit by bit, in the clock phase cpha. The data line changes only
// when the bit does; the first bit is compared with its inverse, so it is
// always driven. flags may say that nothing is sent (0x4) or sampled (0x2).
template <bool cpha>
static u32 spi_gpio_txrx(struct spi_device *spi, u32 word, u8 bits, unsigned int flags)
{
	const int idle = !!(spi->mode & SPI_CPOL);
	const bool lsb = spi->mode & SPI_LSB_FIRST;
	const bool send = !(flags & SPI_CONTROLLER_NO_TX);
	const bool sample = !(flags & SPI_CONTROLLER_NO_RX);
	u32 oldbit;

	if (!bits)
		return 0;
	if (lsb) {
		// Received bits enter at the top of the word: nothing of the sent word may stay there.
		if (bits < 32)
			word &= (1u << bits) - 1;
		oldbit = !(word & 1);
	} else {
		word <<= 32 - bits;
		oldbit = !(word & (1u << 31));
	}
	for (unsigned int i = 0; i < bits; i++) {
		u32 bit = lsb ? (word & 1) : (word >> 31);
		u32 in = 0;

		if (cpha)
			setsck(spi, !idle);
		if (send && bit != oldbit) {
			setmosi(spi, (int)bit);
			oldbit = bit;
		}
		if (!cpha) {
			setsck(spi, !idle);
			if (sample)
				in = (u32)getmiso(spi);
			setsck(spi, idle);
		} else {
			setsck(spi, idle);
			if (sample)
				in = (u32)getmiso(spi);
		}
		if (lsb)
			word = (word >> 1) | (in << (bits - 1));
		else
			word = (word << 1) | in;
	}
	return word;
}

// Modes 0 and 2 differ only in the clock's idle level, which the word function reads from the device.
static u32 spi_gpio_txrx_word_cpha0(struct spi_device *spi, unsigned int nsecs, u32 word, u8 bits, unsigned int flags)
{
	return spi_gpio_txrx<false>(spi, word, bits, flags);
}

static u32 spi_gpio_txrx_word_cpha1(struct spi_device *spi, unsigned int nsecs, u32 word, u8 bits, unsigned int flags)
{
	return spi_gpio_txrx<true>(spi, word, bits, flags);
}

// Without "mosi": what may move is the controller's to say, whatever the transfer.
static u32 spi_gpio_ctlr_txrx_word_cpha0(struct spi_device *spi, unsigned int nsecs, u32 word, u8 bits,
					 unsigned int flags)
{
	return spi_gpio_txrx<false>(spi, word, bits, spi->controller->flags);
}

static u32 spi_gpio_ctlr_txrx_word_cpha1(struct spi_device *spi, unsigned int nsecs, u32 word, u8 bits,
					 unsigned int flags)
{
	return spi_gpio_txrx<true>(spi, word, bits, spi->controller->flags);
}

static void spi_gpio_chipselect(struct spi_device *spi, int is_active)
{
	struct spi_gpio *spi_gpio = spi_to_spi_gpio(spi);

	// The clock rests at its idle level before the chip sees select.
	if (is_active)
		setsck(spi, spi->mode & SPI_CPOL);
	// Tree chip selects are the core's to drive.
	if (spi_gpio->cs_gpios) {
		struct gpio_desc *cs = spi_gpio->cs_gpios[spi->chip_select];

		gpiod_set_value_cansleep(cs, (spi->mode & SPI_CS_HIGH) ? is_active : !is_active);
	}
}

static int spi_gpio_setup(struct spi_device *spi)
{
	struct spi_gpio *spi_gpio = spi_to_spi_gpio(spi);
	int status = 0;

	// Platform chip selects start inactive at a device's first set-up.
	if (spi_gpio->cs_gpios) {
		struct gpio_desc *cs = spi_gpio->cs_gpios[spi->chip_select];

		if (!spi->controller_state && cs)
			status = gpiod_direction_output(cs, !(spi->mode & SPI_CS_HIGH));
	}
	if (!status)
		status = spi_bitbang_setup(spi);
	return status;
}

static int spi_gpio_set_direction(struct spi_device *spi, bool output)
{
	struct spi_gpio *spi_gpio = spi_to_spi_gpio(spi);
	int ret;

	if (output)
		return gpiod_direction_output(spi_gpio->mosi, 1);
	if (spi->mode & SPI_3WIRE) {
		ret = gpiod_direction_input(spi_gpio->mosi);
		if (ret)
			return ret;
	}
	// One clock pulse while the line turns around (high impedance).
	if (spi->mode & SPI_3WIRE_HIZ) {
		setsck(spi, !(spi->mode & SPI_CPOL));
		setsck(spi, !!(spi->mode & SPI_CPOL));
	}
	return 0;
}

static void spi_gpio_cleanup(struct spi_device *spi) { spi_bitbang_cleanup(spi); }

static int spi_gpio_request(struct device *dev, struct spi_gpio *spi_gpio)
{
	spi_gpio->mosi = devm_gpiod_get_optional(dev, "mosi", GPIOD_DRIVE_LOW);
	if (IS_ERR(spi_gpio->mosi))
		return (int)PTR_ERR(spi_gpio->mosi);
	spi_gpio->miso = devm_gpiod_get_optional(dev, "miso", GPIOD_INPUT);
	if (IS_ERR(spi_gpio->miso))
		return (int)PTR_ERR(spi_gpio->miso);
	spi_gpio->sck = devm_gpiod_get(dev, "sck", GPIOD_DRIVE_LOW);
	return IS_ERR(spi_gpio->sck) ? (int)PTR_ERR(spi_gpio->sck) : 0;
}

static int spi_gpio_probe_pdata(struct platform_device *pdev, struct spi_controller *host)
{
	struct device *dev = &pdev->dev;
	const struct spi_gpio_platform_data *pdata = (const struct spi_gpio_platform_data *)dev_get_platdata(dev);
	struct spi_gpio *spi_gpio = (struct spi_gpio *)spi_controller_get_devdata(host);

	if (!pdata || !pdata->num_chipselect)
		return -ENODEV;
	host->num_chipselect = pdata->num_chipselect;
	spi_gpio->cs_gpios =
		(struct gpio_desc **)devm_kcalloc(dev, host->num_chipselect, sizeof(*spi_gpio->cs_gpios), GFP_KERNEL);
	if (!spi_gpio->cs_gpios)
		return -ENOMEM;
	for (unsigned int i = 0; i < host->num_chipselect; i++) {
		spi_gpio->cs_gpios[i] = devm_gpiod_get_index(dev, "cs", i, GPIOD_DRIVE_HIGH);
		if (IS_ERR(spi_gpio->cs_gpios[i]))
			return (int)PTR_ERR(spi_gpio->cs_gpios[i]);
	}
	return 0;
}

static int spi_gpio_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct spi_controller *host;
	struct spi_gpio *spi_gpio;
	struct spi_bitbang *bb;
	int status;

	host = devm_spi_alloc_master(dev, sizeof(*spi_gpio));
	if (!host)
		return -ENOMEM;
	platform_set_drvdata(pdev, host);
	if (dev->of_node) {
		// The core takes the chip selects from the node's "cs" lines.
		host->dev.of_node = dev->of_node;
		host->use_gpio_descriptors = true;
	} else {
		status = spi_gpio_probe_pdata(pdev, host);
		if (status)
			return status;
	}
	spi_gpio = (struct spi_gpio *)spi_controller_get_devdata(host);
	status = spi_gpio_request(dev, spi_gpio);
	if (status)
		return status;

	host->bits_per_word_mask = 0xffffffff;
	host->mode_bits = SPI_3WIRE | SPI_3WIRE_HIZ | SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST;
	// Without "mosi" nothing can be sent: the core refuses transmit buffers
	// only on a half-duplex controller, so the controller says it is one.
	if (!spi_gpio->mosi)
		host->flags = SPI_CONTROLLER_NO_TX | SPI_CONTROLLER_HALF_DUPLEX;
	host->bus_num = (s16)pdev->id;
	host->setup = spi_gpio_setup;
	host->cleanup = spi_gpio_cleanup;
	// The chip-select function also sets the clock's idle level.
	host->flags |= SPI_CONTROLLER_GPIO_SS;

	bb = &spi_gpio->bitbang;
	bb->master = host;
	bb->chipselect = spi_gpio_chipselect;
	bb->set_line_direction = spi_gpio_set_direction;
	if (host->flags & SPI_CONTROLLER_NO_TX) {
		bb->txrx_word[SPI_MODE_0] = bb->txrx_word[SPI_MODE_2] = spi_gpio_ctlr_txrx_word_cpha0;
		bb->txrx_word[SPI_MODE_1] = bb->txrx_word[SPI_MODE_3] = spi_gpio_ctlr_txrx_word_cpha1;
	} else {
		bb->txrx_word[SPI_MODE_0] = bb->txrx_word[SPI_MODE_2] = spi_gpio_txrx_word_cpha0;
		bb->txrx_word[SPI_MODE_1] = bb->txrx_word[SPI_MODE_3] = spi_gpio_txrx_word_cpha1;
	}
	bb->setup_transfer = spi_bitbang_setup_transfer;

	status = spi_bitbang_init(bb);
	if (status)
		return status;
	return devm_spi_register_controller(dev, host);
}

static const struct of_device_id spi_gpio_dt_ids[] = {
	{.compatible = "spi-gpio"},
	{},
};

static struct platform_driver spi_gpio_driver;

int spi_gpio_driver_init(void)
{
	spi_gpio_driver.probe = spi_gpio_probe;
	spi_gpio_driver.driver.name = "spi_gpio";
	spi_gpio_driver.driver.of_match_table = spi_gpio_dt_ids;
	return platform_driver_register(&spi_gpio_driver);
}
device_initcall_at(spi_gpio_driver_init, 039);
