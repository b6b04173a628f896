// The bit-bang framework: turns a driver's chip-select and per-bit word
// functions into the controller operations of the SPI core. Messages run
// through the core's queue; each transfer goes through the buffer loop of
// its word size, one word function call a word.
#include <zelvo/spi/spi_bitbang.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/timekeeping.h>

static struct spi_bitbang *spi_bitbang_of(struct spi_controller *ctlr)
{
	return (struct spi_bitbang *)spi_controller_get_devdata(ctlr);
}

// Words of up to 8 (W = u8), 9 to 16 (u16) or 17 to 32 bits (u32) in CPU
// order; the bytes of a last partial word are not moved.
template <typename W>
static int bitbang_txrx_words(struct spi_device *spi, spi_bitbang_txrx_word_t txrx_word, unsigned int ns,
			      struct spi_transfer *t, unsigned int flags)
{
	const u8 *tx = (const u8 *)t->tx_buf;
	u8 *rx = (u8 *)t->rx_buf;
	unsigned int count = t->len;

	while (count >= sizeof(W)) {
		W word = 0;

		if (tx) {
			memcpy(&word, tx, sizeof(W));
			tx += sizeof(W);
		}
		word = (W)txrx_word(spi, ns, word, t->bits_per_word, flags);
		if (rx) {
			memcpy(rx, &word, sizeof(W));
			rx += sizeof(W);
		}
		count -= sizeof(W);
	}
	return (int)(t->len - count);
}

int spi_bitbang_setup_transfer(struct spi_device *spi, struct spi_transfer *t)
{
	struct spi_bitbang_cs *cs = (struct spi_bitbang_cs *)spi->controller_state;
	u8 bits_per_word = t ? t->bits_per_word : 0;
	u32 hz = t ? t->speed_hz : 0;

	if (!bits_per_word)
		bits_per_word = spi->bits_per_word;
	if (bits_per_word <= 8)
		cs->txrx_bufs = bitbang_txrx_words<u8>;
	else if (bits_per_word <= 16)
		cs->txrx_bufs = bitbang_txrx_words<u16>;
	else if (bits_per_word <= 32)
		cs->txrx_bufs = bitbang_txrx_words<u32>;
	else
		return -EINVAL;

	if (!hz)
		hz = spi->max_speed_hz;
	if (hz) {
		cs->nsecs = (1000000000u / 2) / hz;
		if (cs->nsecs > SPI_BITBANG_MAX_NSECS)
			return -EINVAL;
	}
	return 0;
}

int spi_bitbang_setup(struct spi_device *spi)
{
	struct spi_bitbang_cs *cs = (struct spi_bitbang_cs *)spi->controller_state;
	struct spi_bitbang *bitbang = spi_bitbang_of(spi->controller);
	bool initial = !cs;
	int ret;

	if (!cs) {
		cs = (struct spi_bitbang_cs *)kzalloc(sizeof(*cs), GFP_KERNEL);
		if (!cs)
			return -ENOMEM;
		spi->controller_state = cs;
	}
	cs->txrx_word = bitbang->txrx_word[spi->mode & (SPI_CPOL | SPI_CPHA)];
	if (!cs->txrx_word) {
		ret = -EINVAL;
		goto err_free;
	}
	if (bitbang->setup_transfer) {
		ret = bitbang->setup_transfer(spi, nullptr);
		if (ret < 0)
			goto err_free;
	}
	return 0;

err_free:
	if (initial) {
		kfree(cs);
		spi->controller_state = nullptr;
	}
	return ret;
}

void spi_bitbang_cleanup(struct spi_device *spi)
{
	kfree(spi->controller_state);
	spi->controller_state = nullptr;
}

static int spi_bitbang_bufs(struct spi_device *spi, struct spi_transfer *t)
{
	struct spi_bitbang_cs *cs = (struct spi_bitbang_cs *)spi->controller_state;
	struct spi_bitbang *bitbang = spi_bitbang_of(spi->controller);
	unsigned int flags = 0;

	if (bitbang->set_line_direction) {
		int err = bitbang->set_line_direction(spi, t->tx_buf != nullptr);

		if (err < 0)
			return err;
	}
	// On a shared data line a transfer either sends or receives.
	if (spi->mode & SPI_3WIRE)
		flags = t->tx_buf ? SPI_CONTROLLER_NO_RX : SPI_CONTROLLER_NO_TX;
	return cs->txrx_bufs(spi, cs->txrx_word, cs->nsecs, t, flags);
}

static int spi_bitbang_prepare_hardware(struct spi_controller *ctlr)
{
	struct spi_bitbang *bitbang = spi_bitbang_of(ctlr);

	mutex_lock(&bitbang->lock);
	bitbang->busy = 1;
	mutex_unlock(&bitbang->lock);
	return 0;
}

static int spi_bitbang_unprepare_hardware(struct spi_controller *ctlr)
{
	struct spi_bitbang *bitbang = spi_bitbang_of(ctlr);

	mutex_lock(&bitbang->lock);
	bitbang->busy = 0;
	mutex_unlock(&bitbang->lock);
	return 0;
}

static int spi_bitbang_transfer_one(struct spi_controller *ctlr, struct spi_device *spi,
				    struct spi_transfer *transfer)
{
	struct spi_bitbang *bitbang = spi_bitbang_of(ctlr);
	int status = 0;

	if (bitbang->setup_transfer) {
		status = bitbang->setup_transfer(spi, transfer);
		if (status < 0)
			goto out;
	}
	if (transfer->len)
		status = bitbang->txrx_bufs(spi, transfer);
	// A loop that stopped short moved only part of the data.
	if (status == (int)transfer->len)
		status = 0;
	else if (status >= 0)
		status = -EREMOTEIO;
out:
	spi_finalize_current_transfer(ctlr);
	return status;
}

// The core passes the line level; the driver wants whether the chip is selected.
static void spi_bitbang_set_cs(struct spi_device *spi, bool level)
{
	struct spi_bitbang *bitbang = spi_bitbang_of(spi->controller);
	bool active = level == !!(spi->mode & SPI_CS_HIGH);

	udelay(1);
	bitbang->chipselect(spi, active ? BITBANG_CS_ACTIVE : BITBANG_CS_INACTIVE);
	udelay(1);
}

int spi_bitbang_init(struct spi_bitbang *bitbang)
{
	struct spi_controller *master = bitbang->master;
	bool custom_cs;

	if (!master)
		return -EINVAL;
	// GPIO chip selects the core drives alone need no chip-select function.
	custom_cs = !master->use_gpio_descriptors || (master->flags & SPI_CONTROLLER_GPIO_SS);
	if (custom_cs && !bitbang->chipselect)
		return -EINVAL;

	mutex_init(&bitbang->lock);
	if (!master->mode_bits)
		master->mode_bits = SPI_CPOL | SPI_CPHA | bitbang->flags;
	if (master->transfer || master->transfer_one_message)
		return -EINVAL;

	master->prepare_transfer_hardware = spi_bitbang_prepare_hardware;
	master->unprepare_transfer_hardware = spi_bitbang_unprepare_hardware;
	master->transfer_one = spi_bitbang_transfer_one;
	if (custom_cs)
		master->set_cs = spi_bitbang_set_cs;

	if (!bitbang->txrx_bufs) {
		bitbang->use_dma = 0;
		bitbang->txrx_bufs = spi_bitbang_bufs;
		if (!master->setup) {
			if (!bitbang->setup_transfer)
				bitbang->setup_transfer = spi_bitbang_setup_transfer;
			master->setup = spi_bitbang_setup;
			master->cleanup = spi_bitbang_cleanup;
		}
	}
	return 0;
}

int spi_bitbang_start(struct spi_bitbang *bitbang)
{
	int ret = spi_bitbang_init(bitbang);

	if (ret)
		return ret;
	// The registration's reference: devices may start using the bus before it returns.
	ret = spi_register_controller(spi_controller_get(bitbang->master));
	if (ret)
		spi_controller_put(bitbang->master);
	return ret;
}

void spi_bitbang_stop(struct spi_bitbang *bitbang) { spi_unregister_controller(bitbang->master); }
