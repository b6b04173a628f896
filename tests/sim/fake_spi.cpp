#include "sim/fake_spi.h"

#include <zelvo/of.h>
#include <zelvo/string.h>

static int fake_spi_transfer(struct spi_controller *ctlr, struct spi_message *msg)
{
	fake_spi *f = container_of(ctlr, fake_spi, ctlr);
	struct spi_transfer *t;
	std::vector<u8> bytes;

	if (f->fail_with) {
		msg->status = f->fail_with;
		return msg->status;
	}
	list_for_each_entry(t, &msg->transfers, transfer_list) {
		const u8 *tx = (const u8 *)t->tx_buf;
		for (unsigned int i = 0; i < t->len; i++)
			bytes.push_back(tx ? tx[i] : 0);
		msg->actual_length += t->len;
	}
	f->messages.push_back(bytes);
	msg->status = 0;
	return 0;
}

fake_spi::fake_spi(struct device *parent, s16 bus_num)
{
	spi_controller_init(&ctlr, parent, bus_num);
	ctlr.mode_bits = SPI_CPHA | SPI_CPOL;
	ctlr.transfer_one_message = fake_spi_transfer;
}

struct spi_device *fake_spi::device(const char *modalias, u8 cs, struct device_node *np)
{
	struct spi_device *spi = spi_alloc_device(&ctlr);
	if (!spi)
		return nullptr;
	strscpy(spi->modalias, modalias, sizeof(spi->modalias));
	spi->chip_select = cs;
	spi->dev.of_node = np;
	spi->dev.fwnode = of_fwnode_handle(np);
	return spi;
}
