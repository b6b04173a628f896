// The SoC's enhanced SPI controller: each SPI message runs as one hardware
// transaction of up to 64 KiB with the chip select held by the hardware.
// The driver programs the chip select's mode register (clock divider, word
// length, polarity), writes the length to the command register, and then
// keeps the 32-byte transmit FIFO fed and the receive FIFO drained from
// the interrupt handler. A short write followed by a read can skip the
// receive of the write phase, which dual-line reads need.
#include <zelvo/spi/spi.h>
#include <zelvo/platform_device.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_device.h>
#include <zelvo/of_irq.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/irqflags.h>
#include <zelvo/completion.h>
#include <zelvo/jiffies.h>
#include <zelvo/unaligned.h>
#include <zelvo/byteorder.h>
#include <zelvo/minmax.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <arch/fsl_soc.h>

/* Register offsets. */
#define ESPI_SPMODE 0x00
#define ESPI_SPIE 0x04
#define ESPI_SPIM 0x08
#define ESPI_SPCOM 0x0c
#define ESPI_SPITF 0x10
#define ESPI_SPIRF 0x14
#define ESPI_SPMODE0 0x20
// The mode registers lie four bytes apart: chip select 2 is at 0x20 + 2 * 4 = 0x28. The index is
// not checked here, so callers must keep it below the controller's number of chip selects.
#define ESPI_SPMODEx(cs) (ESPI_SPMODE0 + (cs) * 4)

#define FSL_ESPI_FIFO_SIZE 32u
#define FSL_ESPI_MAX_MESSAGE 65536u
/* The longest wait for a transaction: 200 ticks. */
#define FSL_ESPI_TIMEOUT (2 * HZ)

/* SPMODE: enable, loop-back, FIFO thresholds. */
#define SPMODE_ENABLE BIT(31)
#define SPMODE_LOOP BIT(30)
#define SPMODE_TXTHR(x) ((u32)(x) << 8)
#define SPMODE_RXTHR(x) ((u32)(x) << 0)
// The enable bit gives 0x80000000, the transmit threshold 4 << 8 = 0x400 and the receive threshold
// 15 = 0xf, which add up to the value asserted below.
#define SPMODE_INIT_VAL (SPMODE_ENABLE | SPMODE_TXTHR(4) | SPMODE_RXTHR(15))
static_assert(SPMODE_INIT_VAL == 0x8000040f);

/* SPIE events: receive FIFO fill, transmit FIFO room, transfer done. */
#define SPIE_RXCNT(e) (((e) >> 24) & 0x3f)
// Six bits per count, so that 32, a whole FIFO, fits. An event word of 0x00200000 reads as nothing
// to receive and 32 bytes of transmit room, the idle state that fsl_espi_cpu_irq expects at the
// end.
#define SPIE_TXCNT(e) (((e) >> 16) & 0x3f)
#define SPIE_DON BIT(14)

/* SPIM: interrupt on done and on the receive threshold. */
#define SPIM_DON BIT(14)
#define SPIM_RXT BIT(13)

/* SPCOM: chip select, dual receive, receive-skip count, length - 1. */
#define SPCOM_CS(x) ((u32)(x) << 30)
#define SPCOM_DO BIT(28)
#define SPCOM_RXSKIP(x) ((u32)(x) << 16)
// The field takes length - 1, so the full 65536 becomes 0xffff and just fits in 16 bits. A length
// of 0 would wrap to 0xffffffff and overwrite the chip select and skip fields.
#define SPCOM_TRANLEN(x) ((u32)(x) << 0)

/* SPMODEx: the per-chip-select mode. */
#define CSMODE_CI_INACTIVEHIGH BIT(31)
#define CSMODE_CP_BEGIN_EDGECLK BIT(30)
#define CSMODE_REV BIT(29)
#define CSMODE_DIV16 BIT(28)
#define CSMODE_PM(x) ((u32)(x) << 24)
#define CSMODE_POL_1 BIT(20)
#define CSMODE_LEN(x) ((u32)(x) << 16)
#define CSMODE_BEF(x) ((u32)(x) << 12)
#define CSMODE_AFT(x) ((u32)(x) << 8)
#define CSMODE_CG(x) ((u32)(x) << 3)
#define CSMODE_INIT_VAL (CSMODE_POL_1 | CSMODE_CG(1))
static_assert(CSMODE_INIT_VAL == 0x100008);

// State of the one transaction in progress. The transmit and receive cursors walk the same
// transfer list independently, since received data lags behind what was sent. fsl_espi_trans
// resets them, the first fill moves the transmit side in the caller, and the interrupt handler
// moves both from then on.
struct fsl_espi {
	struct device *dev;
	void *reg_base;
	// Borrowed from the running message and needed to recognise the last transfer; it means
	// nothing once that message is finalized.
	struct list_head *m_transfers;
	struct spi_transfer *tx_t;
	unsigned int tx_pos;
	bool tx_done;
	struct spi_transfer *rx_t;
	unsigned int rx_pos;
	bool rx_done;
	bool swab;
	// Both a byte count and a flag: nonzero means that a short write is followed by a read whose
	// bytes are the only ones received.
	u32 rxskip;
	// Input clock in Hz, from which the chip select dividers are computed.
	u32 spibrg;
	struct completion done;
};

static u32 fsl_espi_read_reg(struct fsl_espi *espi, u32 offset)
{
	return in_be32((const volatile u32 *)((u8 *)espi->reg_base + offset));
}

static u16 fsl_espi_read_reg16(struct fsl_espi *espi, u32 offset)
{
	// The fill and drain loops count one FIFO byte per byte of access width, so the width used
	// here has to match the amount the caller subtracts.
	return in_be16((const volatile u16 *)((u8 *)espi->reg_base + offset));
}

static u8 fsl_espi_read_reg8(struct fsl_espi *espi, u32 offset)
{
	return in_8((const volatile u8 *)espi->reg_base + offset);
}

static void fsl_espi_write_reg(struct fsl_espi *espi, u32 offset, u32 val)
{
	out_be32((volatile u32 *)((u8 *)espi->reg_base + offset), val);
}

static void fsl_espi_write_reg16(struct fsl_espi *espi, u32 offset, u16 val)
{
	out_be16((volatile u16 *)((u8 *)espi->reg_base + offset), val);
}

static void fsl_espi_write_reg8(struct fsl_espi *espi, u32 offset, u8 val)
{
	out_8((volatile u8 *)espi->reg_base + offset, val);
}

// LSB-first words above 8 bits leave the FIFO byte-swapped within 16 bits.
static u32 fsl_espi_swab32(u32 v) { return ((v & 0x00ff00ffu) << 8) | ((v >> 8) & 0x00ff00ffu); }

static size_t fsl_espi_max_message_size(struct spi_device *spi) { return FSL_ESPI_MAX_MESSAGE; }

// One transaction has one chip select mode, so every transfer must agree on word length and speed.
// This runs before a register is touched, and a refusal becomes the status of the message.
static int fsl_espi_check_message(struct spi_message *m)
{
	struct fsl_espi *espi = (struct fsl_espi *)spi_controller_get_devdata(m->spi->controller);
	struct spi_transfer *t, *first;

	// A message of 65536 bytes passes; one of 65537 would not fit the length field of the command
	// register.
	if (m->frame_length > FSL_ESPI_MAX_MESSAGE) {
		dev_err(espi->dev, "message too long, size is %u bytes\n", m->frame_length);
		return -EMSGSIZE;
	}
	first = list_first_entry(&m->transfers, struct spi_transfer, transfer_list);
	list_for_each_entry(t, &m->transfers, transfer_list) {
		if (first->bits_per_word != t->bits_per_word || first->speed_hz != t->speed_hz) {
			dev_err(espi->dev, "bits_per_word/speed_hz should be the same for all transfers\n");
			return -EINVAL;
		}
	}
	// The hardware reverses MSB-first words only at 8 and 16 bits.
	if (!(m->spi->mode & SPI_LSB_FIRST) && first->bits_per_word != 8 && first->bits_per_word != 16) {
		dev_err(espi->dev, "MSB-first transfer not supported for wordsize %u\n", first->bits_per_word);
		return -EINVAL;
	}
	return 0;
}

// The receive-skip count: the length of a write of at most one FIFO that a
// read follows, as the message's only two transfers; else 0.
static u32 fsl_espi_check_rxskip_mode(struct spi_message *m)
{
	struct spi_transfer *t;
	unsigned int i = 0;
	u32 rxskip = 0;

	// The whole list is walked, so a third transfer leaves i at 3 and the result at 0. A 5-byte
	// write followed by a 256-byte read gives 5.
	list_for_each_entry(t, &m->transfers, transfer_list) {
		if (i == 0) {
			// The write must fit in one FIFO because fsl_espi_bufs then loads it completely in the
			// first fill; 32 bytes qualify, 33 do not.
			if (!t->tx_buf || t->rx_buf || t->len > FSL_ESPI_FIFO_SIZE)
				return 0;
			rxskip = t->len;
		} else if (i == 1) {
			if (t->tx_buf || !t->rx_buf)
				return 0;
		}
		i++;
	}
	return i == 2 ? rxskip : 0;
}

// Copies from the transmit cursor into the FIFO until the room or the message runs out. It is
// called once with events 0 to prime the FIFO, then from the interrupt handler until tx_done is
// set.
static void fsl_espi_fill_tx_fifo(struct fsl_espi *espi, u32 events)
{
	// Before the transaction starts (no events yet) the FIFO is empty.
	u32 tx_fifo_avail = events ? SPIE_TXCNT(events) : FSL_ESPI_FIFO_SIZE;
	unsigned int tx_left;
	const u8 *tx_buf;

start:
	// Recomputed on each pass, because the jump back to start arrives with a new transfer and
	// position 0.
	tx_left = espi->tx_t->len - espi->tx_pos;
	tx_buf = (const u8 *)espi->tx_t->tx_buf;
	// Words are used while at least four bytes remain. With 10 bytes left and room for 3 the loop
	// stops and waits for the next interrupt; with 3 left and room for 3 it finishes the tail in
	// smaller writes.
	while (tx_left && tx_fifo_avail >= min(4u, tx_left)) {
		if (tx_left >= 4) {
			// A transfer without a transmit buffer still has to send something for its receive
			// side to be clocked, so it sends zeros.
			u32 val = tx_buf ? get_unaligned_be32(tx_buf + espi->tx_pos) : 0;

			// The bytes 11 22 33 44 load as 0x11223344 and go out as 0x22114433, each 16-bit half
			// swapped in place.
			if (espi->swab && tx_buf)
				val = fsl_espi_swab32(val);
			fsl_espi_write_reg(espi, ESPI_SPITF, val);
			espi->tx_pos += 4;
			tx_left -= 4;
			tx_fifo_avail -= 4;
		} else if (tx_left >= 2 && tx_buf && espi->swab) {
			// A two-byte tail is swapped as a unit. Written bytewise, its halves would go out in
			// the wrong order for words above 8 bits.
			u16 val = get_unaligned_be16(tx_buf + espi->tx_pos);

			fsl_espi_write_reg16(espi, ESPI_SPITF, swab16(val));
			espi->tx_pos += 2;
			tx_left -= 2;
			tx_fifo_avail -= 2;
		} else {
			fsl_espi_write_reg8(espi, ESPI_SPITF, tx_buf ? tx_buf[espi->tx_pos] : 0);
			espi->tx_pos += 1;
			tx_left -= 1;
			tx_fifo_avail -= 1;
		}
	}
	if (!tx_left) {
		// With receive skip the read phase sends nothing.
		if (list_is_last(&espi->tx_t->transfer_list, espi->m_transfers) || espi->rxskip) {
			// Stops fsl_espi_cpu_irq from calling this function again, as the cursor has no
			// further transfer to move to.
			espi->tx_done = true;
			return;
		}
		espi->tx_t = list_next_entry(espi->tx_t, transfer_list);
		espi->tx_pos = 0;
		// Room left over goes to the next transfer at once, so several short transfers can share
		// one fill. A zero-length transfer is stepped over the same way.
		if (tx_fifo_avail)
			goto start;
	}
}

// Mirror of fsl_espi_fill_tx_fifo for the receive cursor. Bytes of a transfer without a receive
// buffer are still read and dropped, because they occupy the FIFO ahead of the data that is
// wanted.
static void fsl_espi_read_rx_fifo(struct fsl_espi *espi, u32 events)
{
	u32 rx_fifo_avail = SPIE_RXCNT(events);
	unsigned int rx_left;
	u8 *rx_buf;

start:
	rx_left = espi->rx_t->len - espi->rx_pos;
	rx_buf = (u8 *)espi->rx_t->rx_buf;
	// With 18 bytes available and 18 left, four words are read and then the 2-byte tail. With 3
	// available and more than 3 left, those bytes stay in the FIFO until the next call.
	while (rx_left && rx_fifo_avail >= min(4u, rx_left)) {
		if (rx_left >= 4) {
			u32 val = fsl_espi_read_reg(espi, ESPI_SPIRF);

			if (rx_buf && espi->swab)
				val = fsl_espi_swab32(val);
			if (rx_buf)
				put_unaligned_be32(val, rx_buf + espi->rx_pos);
			espi->rx_pos += 4;
			rx_left -= 4;
			rx_fifo_avail -= 4;
		} else if (rx_left >= 2 && rx_buf && espi->swab) {
			// The tail counterpart of the 16-bit swap on the transmit side; without swab the same
			// two bytes are read one at a time.
			u16 val = fsl_espi_read_reg16(espi, ESPI_SPIRF);

			put_unaligned_be16(swab16(val), rx_buf + espi->rx_pos);
			espi->rx_pos += 2;
			rx_left -= 2;
			rx_fifo_avail -= 2;
		} else {
			u8 val = fsl_espi_read_reg8(espi, ESPI_SPIRF);

			if (rx_buf)
				rx_buf[espi->rx_pos] = val;
			espi->rx_pos += 1;
			rx_left -= 1;
			rx_fifo_avail -= 1;
		}
	}
	if (!rx_left) {
		if (list_is_last(&espi->rx_t->transfer_list, espi->m_transfers)) {
			// Marks the end of the message's data; fsl_espi_cpu_irq completes the transaction only
			// when this and tx_done are both set.
			espi->rx_done = true;
			return;
		}
		espi->rx_t = list_next_entry(espi->rx_t, transfer_list);
		espi->rx_pos = 0;
		// What is still in the FIFO belongs to the next transfer, so it is consumed in the same
		// pass.
		if (rx_fifo_avail)
			goto start;
	}
}

// Word length and clock of the device's chip select; the register is
// written only when the value changes.
static int fsl_espi_setup_transfer(struct spi_device *spi, struct spi_transfer *t)
{
	struct fsl_espi *espi = (struct fsl_espi *)spi_controller_get_devdata(spi->controller);
	// A null t means that fsl_espi_setup is asking for the device's own defaults rather than those
	// of a message.
	u32 bits_per_word = t ? t->bits_per_word : spi->bits_per_word;
	u32 hz = t ? t->speed_hz : spi->max_speed_hz;
	// Shadow of the mode register, allocated by fsl_espi_setup, which must therefore have run for
	// this device first.
	u32 *hw_mode = (u32 *)spi->controller_state;
	u64 pm;

	// Transfers below the minimum are refused by validation; a device's
	// own clock below it would need a divider the register cannot hold.
	if (!hz || hz < spi->controller->min_speed_hz) {
		dev_err(&spi->dev, "clock %u Hz below the minimum %u Hz\n", hz, spi->controller->min_speed_hz);
		return -EINVAL;
	}
	*hw_mode &= ~(CSMODE_LEN(0xf) | CSMODE_DIV16 | CSMODE_PM(0xf));
	*hw_mode |= CSMODE_LEN(bits_per_word - 1);
	// The clock is spibrg / (4 * (pm + 1)). With 400 MHz in and 30 MHz asked, 400 / 120 rounds up
	// to 4, pm is 3 and the bus runs at 25 MHz. Rounding up keeps it from exceeding the request.
	pm = DIV_ROUND_UP((u64)espi->spibrg, (u64)hz * 4) - 1;
	if (pm > 15) {
		*hw_mode |= CSMODE_DIV16;
		// The extra division by 16 covers slow clocks. For 1 MHz from 400 MHz the first pm is 99,
		// too large for four bits; here 400 / 64 rounds up to 7, pm is 6 and the clock is about
		// 893 kHz. The minimum speed checked above keeps this pm at 15 or less.
		pm = DIV_ROUND_UP((u64)espi->spibrg, (u64)hz * 64) - 1;
	}
	*hw_mode |= CSMODE_PM((u32)pm);
	if (*hw_mode != fsl_espi_read_reg(espi, ESPI_SPMODEx(spi->chip_select)))
		fsl_espi_write_reg(espi, ESPI_SPMODEx(spi->chip_select), *hw_mode);
	return 0;
}

// Runs one transaction and sleeps until the handler reports its end. The cursors, rxskip and the
// chip select mode must already be set by fsl_espi_trans, and t->len must not be 0.
static int fsl_espi_bufs(struct spi_device *spi, struct spi_transfer *t)
{
	struct fsl_espi *espi = (struct fsl_espi *)spi_controller_get_devdata(spi->controller);
	unsigned int rx_len = t->len;
	unsigned long flags;
	u32 mask, spcom;

	// Comes before the command is written, so that a completion left from an earlier transaction
	// cannot end this wait at once.
	reinit_completion(&espi->done);
	spcom = SPCOM_CS(spi->chip_select) | SPCOM_TRANLEN(t->len - 1);
	if (espi->rxskip) {
		spcom |= SPCOM_RXSKIP(espi->rxskip);
		// The length in the command covers both phases, but only the read phase fills the receive
		// FIFO: 5 bytes written and 256 read give a length of 261 and an rx_len of 256.
		rx_len = t->len - espi->rxskip;
		if (t->rx_nbits == SPI_NBITS_DUAL)
			spcom |= SPCOM_DO;
	}
	fsl_espi_write_reg(espi, ESPI_SPCOM, spcom);

	// Up to 32 received bytes fit in the FIFO and can be drained by the done interrupt alone.
	// Longer receives also need the threshold interrupt, which empties and refills the FIFOs along
	// the way.
	mask = SPIM_DON;
	if (rx_len > FSL_ESPI_FIFO_SIZE)
		mask |= SPIM_RXT;
	fsl_espi_write_reg(espi, ESPI_SPIM, mask);

	// The handler must not run before the first fill is whole.
	local_irq_save(flags);
	fsl_espi_fill_tx_fifo(espi, 0);
	local_irq_restore(flags);

	int ret = 0;

	if (!wait_for_completion_timeout(&espi->done, FSL_ESPI_TIMEOUT)) {
		dev_err(espi->dev, "Transfer timed out!\n");
		ret = -ETIMEDOUT;
	}
	// Done on success and on timeout alike: from here on fsl_espi_irq finds no unmasked event and
	// returns before it uses the cursors, which point into the caller's message.
	fsl_espi_write_reg(espi, ESPI_SPIM, 0);
	return ret;
}

// Prepares the shared state for a message and runs it. trans only sums the message up; the buffers
// are reached through the transfer list. A delay is executed after a failed transaction too, but
// not when preparation fails.
static int fsl_espi_trans(struct spi_message *m, struct spi_transfer *trans, struct spi_delay *delay,
			  struct spi_transfer *delay_t)
{
	struct fsl_espi *espi = (struct fsl_espi *)spi_controller_get_devdata(m->spi->controller);
	struct spi_device *spi = m->spi;
	int ret;

	// Only LSB-first words wider than 8 bits are swapped by software; MSB-first words rely on the
	// reverse bit that fsl_espi_setup sets.
	espi->swab = (spi->mode & SPI_LSB_FIRST) && trans->bits_per_word > 8;
	espi->m_transfers = &m->transfers;
	// Both cursors start on the first transfer, and all of this has to be in place before
	// fsl_espi_bufs unmasks interrupts.
	espi->tx_t = list_first_entry(&m->transfers, struct spi_transfer, transfer_list);
	espi->tx_pos = 0;
	espi->tx_done = false;
	espi->rx_t = espi->tx_t;
	espi->rx_pos = 0;
	espi->rx_done = false;
	espi->rxskip = fsl_espi_check_rxskip_mode(m);
	if (trans->rx_nbits == SPI_NBITS_DUAL && !espi->rxskip) {
		dev_err(espi->dev, "Dual output mode requires RXSKIP mode!\n");
		return -EINVAL;
	}
	// With receive skip nothing is received during the write.
	if (espi->rxskip)
		espi->rx_t = list_next_entry(espi->rx_t, transfer_list);

	// The mode register is brought up to date before the command register is written, so the
	// transaction runs with this message's clock and word length.
	ret = fsl_espi_setup_transfer(spi, trans);
	if (ret)
		return ret;
	ret = fsl_espi_bufs(spi, trans);
	if (delay)
		spi_delay_exec(delay, delay_t);
	return ret;
}

// Entry point for the core's message queue. It folds the transfers into one summary, runs it, and
// finalizes the message on every path, including a refused one.
static int fsl_espi_transfer_one_message(struct spi_controller *ctlr, struct spi_message *m)
{
	struct spi_transfer *t, trans = {};
	struct spi_delay *delay = nullptr;
	struct spi_transfer *delay_t = nullptr;
	int delay_ns = 0, ret;
	u8 rx_nbits = 0;

	ret = fsl_espi_check_message(m);
	if (ret)
		goto out;

	// The whole message is one transaction: the longest delay and the widest receive.
	list_for_each_entry(t, &m->transfers, transfer_list) {
		int ns = spi_delay_to_ns(&t->delay, t);

		// Starting from 0, a message without a positive delay leaves delay null, and
		// fsl_espi_trans then skips the wait. Of equal delays the first is kept.
		if (ns > delay_ns) {
			delay_ns = ns;
			delay = &t->delay;
			delay_t = t;
		}
		if (t->rx_nbits > rx_nbits)
			rx_nbits = t->rx_nbits;
	}
	t = list_first_entry(&m->transfers, struct spi_transfer, transfer_list);
	trans.len = m->frame_length;
	// The first transfer speaks for all of them, as fsl_espi_check_message has just established.
	trans.speed_hz = t->speed_hz;
	trans.bits_per_word = t->bits_per_word;
	trans.rx_nbits = rx_nbits & 0xf;

	// An empty message succeeds with ret still 0 and never reaches the hardware, where length - 1
	// would wrap.
	if (trans.len)
		ret = fsl_espi_trans(m, &trans, delay, delay_t);
	// All or nothing: the bytes moved before a failure are not reported.
	m->actual_length = ret ? 0 : trans.len;
out:
	// A status that has already been set to something else is kept.
	if (m->status == -EINPROGRESS)
		m->status = ret;
	spi_finalize_current_message(ctlr);
	return ret;
}

// Rebuilds the device's mode from the live register, so the select delays that fsl_espi_init_regs
// wrote there survive, and then adds the clock and word length. It can run again for the same
// device.
static int fsl_espi_setup(struct spi_device *spi)
{
	struct fsl_espi *espi = (struct fsl_espi *)spi_controller_get_devdata(spi->controller);
	u32 *hw_mode = (u32 *)spi->controller_state;
	bool fresh = false;
	u32 loop_mode;
	int ret;

	if (!hw_mode) {
		hw_mode = (u32 *)kzalloc(sizeof(*hw_mode), GFP_KERNEL);
		if (!hw_mode)
			return -ENOMEM;
		spi->controller_state = hw_mode;
		// Remembers that this call made the allocation: a failed later set-up must not free the
		// shadow that the device is already using.
		fresh = true;
	}
	*hw_mode = fsl_espi_read_reg(espi, ESPI_SPMODEx(spi->chip_select));
	*hw_mode &= ~(CSMODE_CP_BEGIN_EDGECLK | CSMODE_CI_INACTIVEHIGH | CSMODE_REV);
	if (spi->mode & SPI_CPHA)
		*hw_mode |= CSMODE_CP_BEGIN_EDGECLK;
	if (spi->mode & SPI_CPOL)
		*hw_mode |= CSMODE_CI_INACTIVEHIGH;
	// MSB-first is the case that needs the reverse bit; LSB-first leaves it clear.
	if (!(spi->mode & SPI_LSB_FIRST))
		*hw_mode |= CSMODE_REV;

	// Loop-back sits in the mode register common to all chip selects, so it is read, changed and
	// written back with the enable bit and the FIFO thresholds preserved.
	loop_mode = fsl_espi_read_reg(espi, ESPI_SPMODE) & ~SPMODE_LOOP;
	if (spi->mode & SPI_LOOP)
		loop_mode |= SPMODE_LOOP;
	fsl_espi_write_reg(espi, ESPI_SPMODE, loop_mode);

	ret = fsl_espi_setup_transfer(spi, nullptr);
	if (ret && fresh) {
		kfree(hw_mode);
		spi->controller_state = nullptr;
	}
	return ret;
}

static void fsl_espi_cleanup(struct spi_device *spi)
{
	kfree(spi->controller_state);
	// A later fsl_espi_setup sees null and allocates a new shadow instead of using the freed one.
	spi->controller_state = nullptr;
}

// Moves data both ways for one interrupt and completes the transaction once both cursors are
// finished. The done flags keep it from moving a cursor that has already passed the last transfer.
static void fsl_espi_cpu_irq(struct fsl_espi *espi, u32 events)
{
	if (!espi->rx_done)
		fsl_espi_read_rx_fifo(espi, events);
	if (!espi->tx_done)
		fsl_espi_fill_tx_fifo(espi, events);
	if (!espi->tx_done || !espi->rx_done)
		return;

	// Read again because the earlier value was taken before the FIFO accesses above and its counts
	// no longer hold.
	events = fsl_espi_read_reg(espi, ESPI_SPIE);
	if (!(events & SPIE_DON))
		dev_err(espi->dev, "Transfer done but SPIE_DON isn't set!\n");
	if (SPIE_RXCNT(events) || SPIE_TXCNT(events) != FSL_ESPI_FIFO_SIZE) {
		dev_err(espi->dev, "Transfer done but rx/tx fifo's aren't empty!\n");
		dev_err(espi->dev, "SPIE_RXCNT = %d, SPIE_TXCNT = %d\n", (int)SPIE_RXCNT(events),
			(int)SPIE_TXCNT(events));
	}
	// The checks above only log; the waiter in fsl_espi_bufs is woken regardless and sees success.
	complete(&espi->done);
}

static irqreturn_t fsl_espi_irq(int irq, void *context_data)
{
	struct fsl_espi *espi = (struct fsl_espi *)context_data;
	u32 events, mask;

	events = fsl_espi_read_reg(espi, ESPI_SPIE);
	mask = fsl_espi_read_reg(espi, ESPI_SPIM);
	// With the mask at 0, as between transactions, this is the way out, and the interrupt is
	// reported as not handled.
	if (!(events & mask))
		return IRQ_RET_NONE;
	// Drain before filling: the FIFOs' counts are those read above.
	fsl_espi_cpu_irq(espi, events);
	// Acknowledges the events as sampled at entry rather than a fresh reading, so a bit that was
	// first set during the FIFO work is not included.
	fsl_espi_write_reg(espi, ESPI_SPIE, events);
	return IRQ_RET_HANDLED;
}

// Brings the controller from any earlier state to idle: disabled first, interrupts masked and old
// events cleared, then the chip select modes, and the enable bit last.
static void fsl_espi_init_regs(struct device *dev)
{
	struct spi_controller *ctlr = (struct spi_controller *)dev_get_drvdata(dev);
	struct fsl_espi *espi = (struct fsl_espi *)spi_controller_get_devdata(ctlr);
	struct device_node *nc;
	u32 csmode, cs, prop;

	fsl_espi_write_reg(espi, ESPI_SPMODE, 0);
	fsl_espi_write_reg(espi, ESPI_SPIM, 0);
	fsl_espi_write_reg(espi, ESPI_SPCOM, 0);
	fsl_espi_write_reg(espi, ESPI_SPIE, 0xffffffff);

	for_each_available_child_of_node(dev->of_node, nc) {
		// A child without a number, or with one past the last chip select, is skipped; otherwise
		// its write would land beyond this controller's mode registers.
		if (of_property_read_u32(nc, "reg", &cs) || cs >= ctlr->num_chipselect)
			continue;
		csmode = CSMODE_INIT_VAL;
		// Chip-select set-up and hold delays, in clock cycles.
		if (!of_property_read_u32(nc, "fsl,csbef", &prop))
			csmode |= CSMODE_BEF(prop & 0xf);
		if (!of_property_read_u32(nc, "fsl,csaft", &prop))
			csmode |= CSMODE_AFT(prop & 0xf);
		fsl_espi_write_reg(espi, ESPI_SPMODEx(cs), csmode);
		dev_info(dev, "cs=%u, init_csmode=0x%x\n", cs, csmode);
	}
	fsl_espi_write_reg(espi, ESPI_SPMODE, SPMODE_INIT_VAL);
}

// Checks the device tree properties before allocating anything, so the early returns have nothing
// to undo. After the controller exists, failures go through err_probe.
static int fsl_espi_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np = dev->of_node;
	struct spi_controller *ctlr;
	struct fsl_espi *espi;
	struct resource mem;
	unsigned int irq;
	u32 num_cs;
	int ret;

	if (!np)
		return -ENODEV;
	if (of_property_present(np, "mode")) {
		dev_err(dev, "mode property is not supported on ESPI!\n");
		return -EINVAL;
	}
	if (of_property_read_u32(np, "fsl,espi-num-chipselects", &num_cs)) {
		dev_err(dev, "No 'fsl,espi-num-chipselects' property\n");
		return -EINVAL;
	}
	// Four chip selects at most: two bits of the command register.
	if (!num_cs || num_cs > 4)
		return -EINVAL;
	ret = of_address_to_resource(np, 0, &mem);
	if (ret)
		return ret;
	irq = irq_of_parse_and_map(np, 0);
	if (!irq)
		return -EINVAL;

	ctlr = spi_alloc_master(dev, sizeof(struct fsl_espi));
	if (!ctlr)
		return -ENOMEM;
	dev_set_drvdata(dev, ctlr);
	ctlr->mode_bits = SPI_RX_DUAL | SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_LOOP;
	ctlr->dev.of_node = np;
	// Bit n - 1 stands for words of n bits, so bits 3 to 15 allow word lengths from 4 to 16.
	ctlr->bits_per_word_mask = 0xfff8;
	ctlr->setup = fsl_espi_setup;
	ctlr->cleanup = fsl_espi_cleanup;
	ctlr->transfer_one_message = fsl_espi_transfer_one_message;
	ctlr->auto_runtime_pm = true;
	ctlr->max_message_size = fsl_espi_max_message_size;
	ctlr->num_chipselect = (u16)num_cs;

	espi = (struct fsl_espi *)spi_controller_get_devdata(ctlr);
	espi->dev = dev;
	init_completion(&espi->done);
	espi->spibrg = fsl_get_sys_freq();
	if (espi->spibrg == 0xffffffffu || !espi->spibrg) {
		dev_err(dev, "Can't get sys frequency!\n");
		ret = -EINVAL;
		goto err_probe;
	}
	// The largest divider is 64 * 16 = 1024 and the smallest is 4: a 400 MHz input gives a range
	// of 390625 Hz to 100 MHz. fsl_espi_setup_transfer depends on this minimum to keep its divider
	// within four bits.
	ctlr->min_speed_hz = (u32)DIV_ROUND_UP((u64)espi->spibrg, 1024);
	ctlr->max_speed_hz = (u32)DIV_ROUND_UP((u64)espi->spibrg, 4);

	espi->reg_base = devm_ioremap_resource(dev, &mem);
	if (IS_ERR(espi->reg_base)) {
		ret = (int)PTR_ERR(espi->reg_base);
		goto err_probe;
	}
	// The handler may run from this moment, so the register base and the completion are set up
	// before it.
	ret = devm_request_irq(dev, irq, fsl_espi_irq, 0, "fsl_espi", espi);
	if (ret)
		goto err_probe;

	// Has to come before registration, since setting up a device reads back the chip select modes
	// written here.
	fsl_espi_init_regs(dev);

	ret = devm_spi_register_controller(dev, ctlr);
	if (ret < 0)
		goto err_probe;
	dev_info(dev, "irq = %u\n", irq);
	return 0;

err_probe:
	// Drops the reference taken by the allocation; the mapping and the interrupt are
	// device-managed.
	spi_controller_put(ctlr);
	return ret;
}

static const struct of_device_id fsl_espi_match[] = {
	{.compatible = "fsl,mpc8536-espi"},
	{},
};

static struct platform_driver fsl_espi_driver;

int fsl_espi_driver_init(void)
{
	fsl_espi_driver.probe = fsl_espi_probe;
	fsl_espi_driver.driver.name = "fsl_espi";
	fsl_espi_driver.driver.of_match_table = fsl_espi_match;
	return platform_driver_register(&fsl_espi_driver);
}
device_initcall_at(fsl_espi_driver_init, 038);
