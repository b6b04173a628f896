// The SoC's I2C controllers ("mpc-i2c"): each is an adapter whose
// transfer runs the messages through a state machine stepped once per byte
// from the controller's interrupt. The probe programs the clock divider
// for the requested bus frequency from the SoC's bus clock; a bus left
// busy is freed by pulsing the clock through the controller, or by the
// sequence erratum A-004447 calls for. SMBus is built from plain messages
// by the core.
#include <arch/fsl_soc.h>
#include <arch/reg.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/i2c.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>

/* Register offsets, one byte each. */
#define MPC_I2C_FDR 0x04
#define MPC_I2C_CR 0x08
#define MPC_I2C_SR 0x0c
#define MPC_I2C_DR 0x10
#define MPC_I2C_DFSRR 0x14

/* Control bits. */
#define CCR_MEN 0x80
#define CCR_MIEN 0x40
#define CCR_MSTA 0x20
#define CCR_MTX 0x10
#define CCR_TXAK 0x08
#define CCR_RSTA 0x04
#define CCR_RSVD 0x02

/* Status bits. */
#define CSR_MCF 0x80
#define CSR_MBB 0x20
#define CSR_MAL 0x10
#define CSR_MIF 0x02
#define CSR_RXAK 0x01

/* The clock request: keep what the boot loader set, or the legacy divider. */
#define MPC_I2C_CLOCK_PRESERVE 0xffffffffu
#define MPC_I2C_CLOCK_LEGACY 0u

/* The legacy divider: FDR 0x31 and DFSRR 0x10, dividing by 49152. */
#define MPC_I2C_LEGACY_FDR 0x31
#define MPC_I2C_LEGACY_DFSRR 0x10
#define MPC_I2C_LEGACY_DIVIDER 49152u

/* The global utilities' power-on device status register 2, and its
 * security-configuration bit. */
#define MPC_I2C_PORDEVSR2 0x14
#define MPC_I2C_PORDEVSR2_SEC_CFG 0x20

/* Status reads the handler spends waiting for a byte to complete (100 µs at 1
 * ns a read). */
#define MPC_I2C_COMPLETE_POLLS 100000
/* The recovery's status waits, in µs. */
#define MPC_I2C_WAIT_SR_US 100

enum mpc_i2c_action {
	MPC_I2C_ACTION_START = 1,
	MPC_I2C_ACTION_RESTART = 2,
	MPC_I2C_ACTION_READ_BEGIN = 3,
	MPC_I2C_ACTION_READ_BYTE = 4,
	MPC_I2C_ACTION_WRITE = 5,
	MPC_I2C_ACTION_STOP = 6,
};

struct mpc_i2c {
	struct device *dev;
	u8 *base;
	struct wait_queue_head waitq;
	struct i2c_adapter adap;
	int irq;
	u32 real_clk;
	u8 ctrl_shadow;
	enum mpc_i2c_action action;
	struct i2c_msg *msgs;
	int num_msgs;
	int cur_msg;
	int byte_pos;
	int block;
	int rc;
	int expect_ack;
	bool erratum_a004447;
};

struct mpc_i2c_divider {
	u16 divider;
	u8 dfsrr;
	u8 fdr;
};

// The 8xxx controllers' dividers, smallest first.
static constexpr struct mpc_i2c_divider mpc_i2c_dividers_8xxx[] = {
	{160, 0x01, 0x20},   {192, 0x01, 0x21},	  {224, 0x01, 0x22},   {256, 0x01, 0x23},   {288, 0x01, 0x00},
	{320, 0x01, 0x01},   {352, 0x06, 0x01},	  {384, 0x01, 0x02},   {416, 0x06, 0x02},   {448, 0x01, 0x26},
	{480, 0x01, 0x03},   {512, 0x01, 0x27},	  {544, 0x0b, 0x03},   {576, 0x01, 0x04},   {608, 0x16, 0x03},
	{640, 0x01, 0x05},   {672, 0x20, 0x03},	  {704, 0x0b, 0x05},   {736, 0x2b, 0x03},   {768, 0x01, 0x06},
	{800, 0x36, 0x03},   {832, 0x0b, 0x06},	  {896, 0x01, 0x2a},   {960, 0x01, 0x07},   {1024, 0x01, 0x2b},
	{1088, 0x16, 0x07},  {1152, 0x01, 0x08},  {1216, 0x2b, 0x07},  {1280, 0x01, 0x09},  {1408, 0x16, 0x09},
	{1536, 0x01, 0x0a},  {1664, 0x16, 0x0a},  {1792, 0x01, 0x2e},  {1920, 0x01, 0x0b},  {2048, 0x01, 0x2f},
	{2176, 0x2b, 0x0b},  {2304, 0x01, 0x0c},  {2560, 0x01, 0x0d},  {2816, 0x2b, 0x0d},  {3072, 0x01, 0x0e},
	{3328, 0x2b, 0x0e},  {3584, 0x01, 0x32},  {3840, 0x01, 0x0f},  {4096, 0x01, 0x33},  {4608, 0x01, 0x10},
	{5120, 0x01, 0x11},  {6144, 0x01, 0x12},  {7168, 0x01, 0x36},  {7680, 0x01, 0x13},  {8192, 0x01, 0x37},
	{9216, 0x01, 0x14},  {10240, 0x01, 0x15}, {12288, 0x01, 0x16}, {14336, 0x01, 0x3a}, {15360, 0x01, 0x17},
	{16384, 0x01, 0x3b}, {18432, 0x01, 0x18}, {20480, 0x01, 0x19}, {24576, 0x01, 0x1a}, {28672, 0x01, 0x3e},
	{30720, 0x01, 0x1b}, {32768, 0x01, 0x3f}, {36864, 0x01, 0x1c}, {40960, 0x01, 0x1d}, {49152, 0x01, 0x1e},
	{61440, 0x01, 0x1f},
};

static constexpr bool mpc_i2c_dividers_ascend()
{
	for (size_t i = 1; i < ARRAY_SIZE(mpc_i2c_dividers_8xxx); i++)
		if (mpc_i2c_dividers_8xxx[i].divider <= mpc_i2c_dividers_8xxx[i - 1].divider)
			return false;
	return true;
}
static_assert(ARRAY_SIZE(mpc_i2c_dividers_8xxx) == 66);
static_assert(mpc_i2c_dividers_ascend(), "the first row at least the divider is the closest one");
static_assert(mpc_i2c_dividers_8xxx[65].divider == 61440);

static u8 mpc_i2c_read(struct mpc_i2c *i2c, unsigned int reg) { return in_8(i2c->base + reg); }
static void mpc_i2c_write(struct mpc_i2c *i2c, unsigned int reg, u8 val) { out_8(i2c->base + reg, val); }

/* ---- clock set-up ---- */

// The security-configuration bit of PORDEVSR2 in the global utilities: 0 when
// it cannot be read.
static u32 mpc_i2c_sec_cfg_8xxx(void)
{
	struct device_node *node = of_find_node_by_name(nullptr, "global-utilities");
	const __be32 *prop;
	u32 *reg;
	u32 val = 0;

	if (!node)
		return 0;
	prop = (const __be32 *)of_get_property(node, "reg", nullptr);
	if (prop) {
		reg = (u32 *)ioremap(get_immrbase() + be32_to_cpu(*prop) + MPC_I2C_PORDEVSR2, 4);
		if (!reg) {
			printk(KERN_ERR "Error: couldn't map PORDEVSR2\n");
		} else {
			val = in_be32(reg) & MPC_I2C_PORDEVSR2_SEC_CFG;
			iounmap(reg);
		}
	}
	of_node_put(node);
	return val;
}

// The bus clock's prescaler: 1 but on e500 cores, where the SoC decides.
static u32 mpc_i2c_prescaler_8xxx(void)
{
	u32 pvr_version = (u32)mfspr(SPRN_PVR) >> 16;
	u32 soc;

	switch (pvr_version) {
	case 0x8020:
	case 0x8021:
	case 0x8023:
	case 0x8024:
	case 0x8040:
		break;
	default:
		return 1;
	}
	// The SoC version without its security bit.
	soc = ((u32)mfspr(SPRN_SVR) >> 8) & 0xfff7ff;
	switch (soc) {
	case 0x803000:
	case 0x807000:
	case 0x807100:
	case 0x807200:
	case 0x80a000:
		return 1;
	case 0x803400:
	case 0x803401:
		return mpc_i2c_sec_cfg_8xxx() ? 3 : 2;
	default:
		return 2;
	}
}

static void mpc_i2c_setup_none(struct device_node *node, struct mpc_i2c *i2c, u32 clock) {}

static void mpc_i2c_setup_none_5121(struct device_node *node, struct mpc_i2c *i2c, u32 clock) {}

static void mpc_i2c_setup_8xxx(struct device_node *node, struct mpc_i2c *i2c, u32 clock)
{
	const struct mpc_i2c_divider *row;
	u32 bus_clk, prescaler, divider;

	if (clock == MPC_I2C_CLOCK_PRESERVE)
		return;
	bus_clk = fsl_get_sys_freq();
	prescaler = mpc_i2c_prescaler_8xxx();
	if (clock == MPC_I2C_CLOCK_LEGACY) {
		i2c->real_clk = bus_clk / prescaler / MPC_I2C_LEGACY_DIVIDER;
		mpc_i2c_write(i2c, MPC_I2C_FDR, MPC_I2C_LEGACY_FDR);
		mpc_i2c_write(i2c, MPC_I2C_DFSRR, MPC_I2C_LEGACY_DFSRR);
		return;
	}
	// A bus no faster than asked: the first divider at least the one needed.
	divider = bus_clk / clock / prescaler;
	row = &mpc_i2c_dividers_8xxx[ARRAY_SIZE(mpc_i2c_dividers_8xxx) - 1];
	for (const struct mpc_i2c_divider &d : mpc_i2c_dividers_8xxx) {
		if (d.divider >= divider) {
			row = &d;
			break;
		}
	}
	i2c->real_clk = bus_clk / prescaler / row->divider;
	mpc_i2c_write(i2c, MPC_I2C_FDR, row->fdr);
	mpc_i2c_write(i2c, MPC_I2C_DFSRR, row->dfsrr);
	dev_info(i2c->dev, "clock %d Hz (dfsrr=%d fdr=%d)\n", (int)i2c->real_clk, row->dfsrr, row->fdr);
}

struct mpc_i2c_variant {
	void (*setup)(struct device_node *node, struct mpc_i2c *i2c, u32 clock);
};

static const struct mpc_i2c_variant mpc_i2c_variant_5200 = {mpc_i2c_setup_none};
static const struct mpc_i2c_variant mpc_i2c_variant_5121 = {mpc_i2c_setup_none_5121};
static const struct mpc_i2c_variant mpc_i2c_variant_8xxx = {mpc_i2c_setup_8xxx};

/* ---- the state machine ---- */

static void mpc_i2c_finish(struct mpc_i2c *i2c, int rc)
{
	i2c->rc = rc;
	i2c->block = 0;
	// Clearing the master bit ends the transaction with a stop.
	i2c->ctrl_shadow = CCR_MEN;
	mpc_i2c_write(i2c, MPC_I2C_CR, i2c->ctrl_shadow);
	wake_up(&i2c->waitq);
}

// One step, with interrupts off: from the transfer's start or the interrupt
// handler.
static void mpc_i2c_step(struct mpc_i2c *i2c)
{
	struct i2c_msg *msg = nullptr;
	bool read = false, block_len = false;
	u8 byte;

	i2c->ctrl_shadow &= (u8) ~(CCR_RSTA | CCR_MTX | CCR_TXAK);
	if (i2c->action != MPC_I2C_ACTION_STOP) {
		msg = &i2c->msgs[i2c->cur_msg];
		read = msg->flags & I2C_MSG_READ;
		block_len = msg->flags & I2C_MSG_BLOCK_LEN;
	}

	switch (i2c->action) {
	case MPC_I2C_ACTION_RESTART:
		i2c->ctrl_shadow |= CCR_RSTA;
		fallthrough;
	case MPC_I2C_ACTION_START:
		i2c->ctrl_shadow |= CCR_MSTA | CCR_MTX;
		mpc_i2c_write(i2c, MPC_I2C_CR, i2c->ctrl_shadow);
		mpc_i2c_write(i2c, MPC_I2C_DR, (u8)((msg->addr << 1) | (read ? 1 : 0)));
		i2c->expect_ack = 1;
		i2c->action = read ? MPC_I2C_ACTION_READ_BEGIN : MPC_I2C_ACTION_WRITE;
		break;

	case MPC_I2C_ACTION_READ_BEGIN:
		if (msg->len) {
			if (msg->len == 1 && !block_len)
				i2c->ctrl_shadow |= CCR_TXAK;
			mpc_i2c_write(i2c, MPC_I2C_CR, i2c->ctrl_shadow);
			// A read of the data register starts the first byte.
			mpc_i2c_read(i2c, MPC_I2C_DR);
		}
		i2c->action = MPC_I2C_ACTION_READ_BYTE;
		break;

	case MPC_I2C_ACTION_READ_BYTE:
		if (i2c->byte_pos || !block_len) {
			// No acknowledge for the last byte, and no further byte after it.
			if (i2c->byte_pos == msg->len - 2)
				i2c->ctrl_shadow |= CCR_TXAK;
			if (i2c->byte_pos == msg->len - 1)
				i2c->ctrl_shadow |= CCR_MTX;
			mpc_i2c_write(i2c, MPC_I2C_CR, i2c->ctrl_shadow);
		}
		byte = mpc_i2c_read(i2c, MPC_I2C_DR);
		if (i2c->byte_pos == 0 && block_len) {
			if (byte == 0 || byte > SMBUS_BLOCK_MAX) {
				mpc_i2c_finish(i2c, -EPROTO);
				return;
			}
			msg->len = (u16)(msg->len + byte);
			// A one-byte block: that byte is the last.
			if (msg->len == 2) {
				i2c->ctrl_shadow |= CCR_TXAK;
				mpc_i2c_write(i2c, MPC_I2C_CR, i2c->ctrl_shadow);
			}
		}
		msg->buf[i2c->byte_pos++] = byte;
		break;

	case MPC_I2C_ACTION_WRITE:
		mpc_i2c_write(i2c, MPC_I2C_DR, msg->buf[i2c->byte_pos++]);
		i2c->expect_ack = 1;
		break;

	case MPC_I2C_ACTION_STOP:
		mpc_i2c_finish(i2c, 0);
		break;

	default:
		WARN(1, "Unexpected action %d\n", i2c->action);
		break;
	}

	if (msg && msg->len == i2c->byte_pos) {
		i2c->cur_msg++;
		i2c->byte_pos = 0;
		if (i2c->cur_msg == i2c->num_msgs) {
			i2c->action = MPC_I2C_ACTION_STOP;
			// No interrupt follows the last byte read.
			if (read)
				mpc_i2c_finish(i2c, 0);
		} else {
			i2c->action = MPC_I2C_ACTION_RESTART;
		}
	}
}

static irqreturn_t mpc_i2c_isr(int irq, void *cookie)
{
	struct mpc_i2c *i2c = (struct mpc_i2c *)cookie;
	u8 status = mpc_i2c_read(i2c, MPC_I2C_SR);

	if (!(status & CSR_MIF))
		return IRQ_RET_NONE;
	for (int n = 0; !(status & CSR_MCF) && n < MPC_I2C_COMPLETE_POLLS; n++)
		status = mpc_i2c_read(i2c, MPC_I2C_SR);
	mpc_i2c_write(i2c, MPC_I2C_SR, 0);

	// A transfer that timed out has ended: a late byte changes nothing.
	if (!i2c->block)
		return IRQ_RET_HANDLED;
	if (!(status & CSR_MCF))
		mpc_i2c_finish(i2c, -EIO);
	else if (status & CSR_MAL)
		mpc_i2c_finish(i2c, -EAGAIN);
	else if (i2c->expect_ack && (status & CSR_RXAK))
		mpc_i2c_finish(i2c, -ENXIO);
	else {
		i2c->expect_ack = 0;
		mpc_i2c_step(i2c);
	}
	return IRQ_RET_HANDLED;
}

/* ---- bus recovery ---- */

// Polls the status, without sleeping, until a bit of mask is set: 0, or
// -ETIMEDOUT after 100 µs.
static int mpc_i2c_wait_sr(struct mpc_i2c *i2c, u8 mask)
{
	s64 end = ktime_get() + MPC_I2C_WAIT_SR_US * 1000;

	for (;;) {
		if (mpc_i2c_read(i2c, MPC_I2C_SR) & mask)
			return 0;
		if (ktime_get() > end)
			return -ETIMEDOUT;
		udelay(1);
	}
}

// Nine clock pulses driven through the controller, then a stop.
static void mpc_i2c_pulse_clock(struct mpc_i2c *i2c)
{
	unsigned long flags;

	for (int k = 9; k; k--) {
		mpc_i2c_write(i2c, MPC_I2C_CR, 0);
		mpc_i2c_write(i2c, MPC_I2C_SR, 0);
		mpc_i2c_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA);
		mpc_i2c_read(i2c, MPC_I2C_DR);
		udelay(15);
		// The repeated start must follow at once.
		local_irq_save(flags);
		mpc_i2c_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA | CCR_RSTA);
		mpc_i2c_read(i2c, MPC_I2C_DR);
		if (k != 1)
			udelay(5);
		local_irq_restore(flags);
	}
	mpc_i2c_write(i2c, MPC_I2C_CR, CCR_MEN);
	mpc_i2c_read(i2c, MPC_I2C_DR);
	udelay(15);
	mpc_i2c_write(i2c, MPC_I2C_CR, 0);
}

// Erratum A-004447: the controller frees the bus only through this sequence.
static void mpc_i2c_recover_a004447(struct mpc_i2c *i2c)
{
	mpc_i2c_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA);
	if (mpc_i2c_wait_sr(i2c, CSR_MBB)) {
		dev_err(i2c->dev, "timeout waiting for CSR_MBB\n");
		return;
	}
	// After an arbitration loss the start is made again with the reserved bit, which stays at the end.
	u8 end = CCR_MEN;
	if (mpc_i2c_read(i2c, MPC_I2C_SR) & CSR_MAL) {
		mpc_i2c_write(i2c, MPC_I2C_CR, 0x00);
		mpc_i2c_write(i2c, MPC_I2C_CR, CCR_MSTA | CCR_RSVD);
		mpc_i2c_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA | CCR_RSVD);
		if (mpc_i2c_wait_sr(i2c, CSR_MBB)) {
			dev_err(i2c->dev, "timeout waiting for CSR_MBB\n");
			return;
		}
		end = CCR_MEN | CCR_RSVD;
	}
	mpc_i2c_read(i2c, MPC_I2C_DR);
	if (mpc_i2c_wait_sr(i2c, CSR_MIF)) {
		dev_err(i2c->dev, "timeout waiting for CSR_MIF\n");
		return;
	}
	mpc_i2c_write(i2c, MPC_I2C_CR, end);
}

static int mpc_i2c_recover_bus(struct i2c_adapter *adap)
{
	struct mpc_i2c *i2c = (struct mpc_i2c *)i2c_adapter_priv(adap);

	if (i2c->erratum_a004447)
		mpc_i2c_recover_a004447(i2c);
	else
		mpc_i2c_pulse_clock(i2c);
	return 0;
}

static struct i2c_bus_recovery_info mpc_i2c_recovery_info = {
	.recover_bus = mpc_i2c_recover_bus,
};

/* ---- transfers ---- */

static int mpc_i2c_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct mpc_i2c *i2c = (struct mpc_i2c *)i2c_adapter_priv(adap);
	unsigned long flags, start;
	long left;
	int rc;

	WARN_ON(i2c->msgs);
	i2c->msgs = msgs;
	i2c->num_msgs = num;

	local_irq_save(flags);
	i2c->cur_msg = 0;
	i2c->rc = 0;
	i2c->byte_pos = 0;
	i2c->block = 1;
	i2c->action = MPC_I2C_ACTION_START;
	i2c->ctrl_shadow = CCR_MEN | CCR_MIEN;
	mpc_i2c_write(i2c, MPC_I2C_SR, 0);
	mpc_i2c_write(i2c, MPC_I2C_CR, i2c->ctrl_shadow);
	mpc_i2c_step(i2c);
	local_irq_restore(flags);

	left = wait_event_timeout(i2c->waitq, !READ_ONCE(i2c->block), i2c->adap.timeout);
	if (!left) {
		// The handler leaves an ended transfer alone.
		local_irq_save(flags);
		i2c->block = 0;
		i2c->rc = -ETIMEDOUT;
		local_irq_restore(flags);
	}
	rc = i2c->rc;
	if (rc == -ETIMEDOUT || rc == -EAGAIN || rc == -EIO)
		i2c_recover_bus(&i2c->adap);

	// The stop takes a bit time to reach the bus.
	start = jiffies;
	while (mpc_i2c_read(i2c, MPC_I2C_SR) & CSR_MBB) {
		if (time_after(jiffies, start + HZ)) {
			u8 status = mpc_i2c_read(i2c, MPC_I2C_SR);

			if (status & (CSR_MCF | CSR_MBB | CSR_RXAK)) {
				mpc_i2c_write(i2c, MPC_I2C_SR, (u8)(status & ~CSR_MAL));
				i2c_recover_bus(&i2c->adap);
			}
			rc = -EIO;
			break;
		}
		cond_resched();
	}
	i2c->msgs = nullptr;
	return rc < 0 ? rc : num;
}

static u32 mpc_i2c_functionality(struct i2c_adapter *adap)
{
	// Plain messages, packet error checking and every SMBus kind but Host Notify.
	return 0x0fff8009;
}

static const struct i2c_algorithm mpc_i2c_algo = {
	.master_xfer = mpc_i2c_xfer,
	.master_xfer_atomic = nullptr,
	.smbus_xfer = nullptr,
	.smbus_xfer_atomic = nullptr,
	.functionality = mpc_i2c_functionality,
};

/* ---- probe ---- */

static const struct of_device_id mpc_i2c_of_match[] = {
	{.compatible = "mpc5200-i2c", .data = &mpc_i2c_variant_5200},
	{.compatible = "fsl,mpc5200b-i2c", .data = &mpc_i2c_variant_5200},
	{.compatible = "fsl,mpc5200-i2c", .data = &mpc_i2c_variant_5200},
	{.compatible = "fsl,mpc5121-i2c", .data = &mpc_i2c_variant_5121},
	{.compatible = "fsl,mpc8313-i2c", .data = &mpc_i2c_variant_8xxx},
	{.compatible = "fsl,mpc8543-i2c", .data = &mpc_i2c_variant_8xxx},
	{.compatible = "fsl,mpc8544-i2c", .data = &mpc_i2c_variant_8xxx},
	// Older trees: the 8xxx divider only where the node has "dfsrr".
	{.compatible = "fsl-i2c"},
	{},
};

// The adapter time-out from the tree, in jiffies: at least 5, one second
// without a property.
static int mpc_i2c_timeout(struct device_node *np)
{
	u32 us;
	int ret;

	ret = of_property_read_u32(np, "i2c-scl-clk-low-timeout-us", &us);
	if (ret == -EINVAL)
		ret = of_property_read_u32(np, "fsl,timeout", &us);
	if (ret)
		return HZ;
	return (int)max_t(u64, (u64)us * HZ / 1000000, 5);
}

static int mpc_i2c_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np = dev->of_node;
	const struct mpc_i2c_variant *variant;
	struct mpc_i2c *i2c;
	u32 clock = MPC_I2C_CLOCK_LEGACY;
	int ret;

	i2c = (struct mpc_i2c *)devm_kzalloc(dev, sizeof(*i2c), GFP_KERNEL);
	if (!i2c)
		return -ENOMEM;
	i2c->dev = dev;
	init_waitqueue_head(&i2c->waitq);
	i2c->base = (u8 *)devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(i2c->base))
		return (int)PTR_ERR(i2c->base);
	i2c->irq = platform_get_irq(pdev, 0);
	if (i2c->irq < 0)
		return i2c->irq;
	ret = devm_request_irq(dev, (unsigned int)i2c->irq, mpc_i2c_isr, IRQREQ_SHARED, "i2c-mpc", i2c);
	if (ret < 0) {
		dev_err(dev, "failed to attach interrupt\n");
		return ret;
	}

	if (of_property_read_bool(np, "fsl,preserve-clocking")) {
		clock = MPC_I2C_CLOCK_PRESERVE;
	} else {
		int len = 0;
		const __be32 *prop = (const __be32 *)of_get_property(np, "clock-frequency", &len);

		if (prop && len == (int)sizeof(u32))
			clock = be32_to_cpu(*prop);
	}

	variant = (const struct mpc_i2c_variant *)device_get_match_data(dev);
	if (variant)
		variant->setup(np, i2c, clock);
	else if (of_property_present(np, "dfsrr"))
		mpc_i2c_setup_8xxx(np, i2c, clock);

	i2c->adap.timeout = mpc_i2c_timeout(np);
	dev_info(dev, "timeout %u us\n", (unsigned int)i2c->adap.timeout * (1000000u / HZ));
	i2c->erratum_a004447 = of_property_read_bool(np, "fsl,i2c-erratum-a004447");

	i2c->adap.owner = THIS_MODULE;
	i2c->adap.class_bits = 0;
	i2c->adap.algo = &mpc_i2c_algo;
	i2c->adap.retries = 0;
	scnprintf(i2c->adap.name, sizeof(i2c->adap.name), "MPC adapter (%s)", of_node_full_name(np));
	i2c->adap.dev.parent = dev;
	i2c->adap.nr = pdev->id;
	i2c->adap.dev.of_node = np;
	i2c->adap.bus_recovery_info = &mpc_i2c_recovery_info;
	platform_set_drvdata(pdev, i2c);
	i2c_adapter_set_priv(&i2c->adap, i2c);
	return i2c_add_numbered_adapter(&i2c->adap);
}

static void mpc_i2c_remove(struct platform_device *pdev)
{
	struct mpc_i2c *i2c = (struct mpc_i2c *)platform_get_drvdata(pdev);

	i2c_del_adapter(&i2c->adap);
}

static struct platform_driver mpc_i2c_driver;

int mpc_i2c_driver_init(void)
{
	mpc_i2c_driver.probe = mpc_i2c_probe;
	mpc_i2c_driver.remove_void = mpc_i2c_remove;
	mpc_i2c_driver.driver.name = "mpc-i2c";
	mpc_i2c_driver.driver.of_match_table = mpc_i2c_of_match;
	return platform_driver_register(&mpc_i2c_driver);
}
device_initcall(mpc_i2c_driver_init);
