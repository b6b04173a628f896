/*
 * Stands in for an SPI controller so that the core can be run without hardware. The constructor
 * allocates a controller whose private data points back to the model, and register_controller()
 * hands it to the core. The callbacks then record each chip-select change and accepted transfer,
 * pass them to the slave on that chip select, and finish as mode says.
 */
#include "support/ktask.h"
#include "sim/spi_test_ctrl.h"

#include <zelvo/timekeeping.h>

void spi_echo_slave::exchange(const u8 *tx, u8 *rx, unsigned int len)
{
	// Receiving comes before queueing, so a full-duplex transfer does not get its own bytes back.
	if (rx) {
		for (unsigned int i = 0; i < len; i++) {
			rx[i] = fifo.empty() ? 0xff : fifo.front();
			if (!fifo.empty())
				fifo.erase(fifo.begin());
		}
	}
	if (tx)
		fifo.insert(fifo.end(), tx, tx + len);
}

static spi_test_ctrl *model_of(struct spi_controller *ctlr)
{
	return *(spi_test_ctrl **)spi_controller_get_devdata(ctlr);
}

static void model_set_cs(struct spi_device *spi, bool level)
{
	spi_test_ctrl *m = model_of(spi->controller);
	// Without SPI_CS_HIGH a low level is active; with it a high level is.
	bool active = !level == !(spi->mode & SPI_CS_HIGH);

	m->cs.push_back({spi->chip_select, active, (unsigned long long)ktime_get_ns()});
	if (!active && spi->chip_select < 8 && m->slaves[spi->chip_select])
		m->slaves[spi->chip_select]->deselect();
}

static enum hrtimer_restart model_irq(struct hrtimer *t)
{
	spi_test_ctrl *m = container_of(t, spi_test_ctrl, irq_timer);

	spi_finalize_current_transfer(m->ctlr);
	return HRTIMER_NORESTART;
}

static int model_transfer_one(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *t)
{
	spi_test_ctrl *m = model_of(ctlr);
	const u8 *tx = (const u8 *)t->tx_buf;

	// The hook runs first, so it can still change fail_with or mode for this transfer. A failed
	// transfer is neither recorded nor shown to the slave.
	if (m->on_transfer)
		m->on_transfer(t);
	if (m->fail_with)
		return m->fail_with;
	spi_test_ctrl::xfer_rec r = {t->len, tx ? std::vector<u8>(tx, tx + t->len) : std::vector<u8>{}, t->rx_buf != nullptr,
				     t->tx_nbits, t->rx_nbits, (bool)t->cs_change, (bool)t->dummy_data, t->speed_hz,
				     t->bits_per_word};
	m->xfers.push_back(r);
	if (spi->chip_select < 8 && m->slaves[spi->chip_select])
		m->slaves[spi->chip_select]->exchange(tx, (u8 *)t->rx_buf, t->len);
	switch (m->mode) {
	case spi_test_ctrl::COMPLETE_AT_ONCE:
		return 0;
	case spi_test_ctrl::COMPLETE_FROM_IRQ:
		hrtimer_start(&m->irq_timer, (ktime_t)m->irq_delay_us * 1000, HRTIMER_MODE_REL);
		// A return of 1 tells the core to wait until model_irq() finalizes the transfer.
		return 1;
	case spi_test_ctrl::COMPLETE_NEVER:
		return 1;
	}
	return 0;
}

static size_t model_max_transfer(struct spi_device *spi)
{
	return model_of(spi->controller)->max_transfer;
}

spi_test_ctrl::spi_test_ctrl(struct device *parent)
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	hrtimer_init(&irq_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	irq_timer.function = model_irq;
	ctlr = __spi_alloc_controller(parent, sizeof(spi_test_ctrl *), false);
	EXPECT_NE(ctlr, nullptr);
	if (!ctlr)
		return;
	*(spi_test_ctrl **)spi_controller_get_devdata(ctlr) = this;
	ctlr->set_cs = model_set_cs;
	ctlr->transfer_one = model_transfer_one;
}

int spi_test_ctrl::register_controller()
{
	// The limit callback is installed only here, so max_transfer must be nonzero before
	// registration.
	if (max_transfer)
		ctlr->max_transfer_size = model_max_transfer;
	int ret = spi_register_controller(ctlr);
	registered = ret == 0;
	return ret;
}

spi_test_ctrl::~spi_test_ctrl()
{
	// The timer callback uses ctlr, so it is stopped before the controller goes away.
	hrtimer_cancel(&irq_timer);
	if (registered)
		spi_unregister_controller(ctlr);
	else if (ctlr)
		spi_controller_put(ctlr);
	ktest_run_tasks();
}
