#include "support/ktask.h"
#include "sim/fake_spi.h"

#include <zelvo/of.h>
#include <zelvo/string.h>

static fake_spi *fake_of(struct spi_controller *ctlr)
{
	return *(fake_spi **)spi_controller_get_devdata(ctlr);
}

// Bytes of a message's transfers go to the last entry, opened by the chip select.
static void fake_spi_set_cs(struct spi_device *spi, bool level)
{
	fake_spi *f = fake_of(spi->controller);

	if (!level == !(spi->mode & SPI_CS_HIGH))
		f->messages.emplace_back();
}

static int fake_spi_transfer_one(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *t)
{
	fake_spi *f = fake_of(ctlr);
	const u8 *tx = (const u8 *)t->tx_buf;

	(void)spi;
	if (f->fail_with)
		return f->fail_with;
	for (unsigned int i = 0; i < t->len; i++)
		f->messages.back().push_back(tx ? tx[i] : 0);
	return 0;
}

fake_spi::fake_spi(struct device *parent, s16 bus_num)
{
	// The controller's message pump is a kernel thread.
	ktest_sched_boot();
	ktest_kthreadd_start();
	ctlr = __spi_alloc_controller(parent, sizeof(fake_spi *), false);
	EXPECT_NE(ctlr, nullptr);
	if (!ctlr)
		return;
	*(fake_spi **)spi_controller_get_devdata(ctlr) = this;
	ctlr->bus_num = bus_num;
	ctlr->mode_bits = SPI_CPHA | SPI_CPOL;
	ctlr->set_cs = fake_spi_set_cs;
	ctlr->transfer_one = fake_spi_transfer_one;
	EXPECT_EQ(spi_register_controller(ctlr), 0);
	// The chip select forced inactive by set-up opens no message.
	messages.clear();
}

fake_spi::~fake_spi()
{
	if (ctlr)
		spi_unregister_controller(ctlr);
	ktest_run_tasks();
}

struct spi_device *fake_spi::device(const char *modalias, u8 cs, struct device_node *np)
{
	struct spi_device *spi = spi_alloc_device(ctlr);
	if (!spi)
		return nullptr;
	strscpy(spi->modalias, modalias, sizeof(spi->modalias));
	spi->chip_select = cs;
	spi->dev.of_node = np;
	spi->dev.fwnode = of_fwnode_handle(np);
	return spi;
}
