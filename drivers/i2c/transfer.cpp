// I2C transfers: the segment lock around the adapter's transfer operation,
// the checks of what a controller cannot do (its quirks), retries after an
// arbitration loss within the adapter's time-out, bounce buffers for
// controllers that need DMA-safe memory, and the freeing of a bus whose
// data line a confused chip holds low, by clocking it out.
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/i2c.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/jump_label.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

// Half a clock period of the recovery's pulses and the settling times, in µs.
#define RECOVERY_HIGH_US 5
#define RECOVERY_LOW_US 3
// Nine clocks let a chip that stopped in the middle of a byte shift out its eight bits and pass
// the acknowledge slot.
#define RECOVERY_PULSES 9

// The quirk refusals share one limit: 10 lines per 500 jiffies.
struct ratelimit_state i2c_quirk_ratelimit = RATELIMIT_STATE_INIT(i2c_quirk_ratelimit, 5 * HZ, 10);

// Listeners of the per-message trace.
static struct static_key i2c_msg_trace_key = STATIC_KEY_INIT_FALSE;

int i2c_msg_trace_register(void)
{
	static_key_fast_inc_not_disabled(&i2c_msg_trace_key);
	return 0;
}

void i2c_msg_trace_unregister(void) { static_key_slow_dec(&i2c_msg_trace_key); }

static void i2c_trace_msgs(struct i2c_adapter *adap, const struct i2c_msg *msgs, int num, const char *what)
{
	for (int i = 0; i < num; i++)
		printk(KERN_DEBUG "i2c-%d %s #%d a=%03x f=%04x l=%u\n", adap->nr, what, i, msgs[i].addr, msgs[i].flags,
		       msgs[i].len);
}

// Both conditions count: the system is past normal running, and interrupts are off, so the caller
// cannot sleep.
bool i2c_in_atomic_xfer_mode(void) { return system_state > SYSTEM_RUNNING && irqs_disabled(); }

// Takes the segment for one transfer; on 0 the caller must unlock it. Atomic mode cannot wait for
// the lock, so a busy bus gives -EAGAIN there. A missing atomic handler is warned about but does
// not stop the transfer.
int __i2c_lock_bus_helper(struct i2c_adapter *adap)
{
	if (i2c_in_atomic_xfer_mode()) {
		WARN(!adap->algo->master_xfer_atomic && !adap->algo->smbus_xfer_atomic,
		     "No atomic I2C transfer handler for '%s'\n", dev_name(&adap->dev));
		return i2c_trylock_bus(adap, I2C_LOCK_ONE_SEGMENT) ? 0 : -EAGAIN;
	}
	i2c_lock_bus(adap, I2C_LOCK_ONE_SEGMENT);
	return 0;
}

int __i2c_check_suspended(struct i2c_adapter *adap)
{
	if (!test_bit(I2C_ADAP_SUSPENDED, &adap->locked_flags))
		return 0;
	// The second flag limits the warning to the first refused transfer while it stays set; later
	// ones still get -ESHUTDOWN, without the trace.
	if (!test_and_set_bit(I2C_ADAP_SUSPEND_WARNED, &adap->locked_flags))
		WARN(1, "%s %s: Transfer while suspended\n", dev_driver_string(&adap->dev), dev_name(&adap->dev));
	return -ESHUTDOWN;
}

/* ---- quirks ---- */

static int i2c_quirk_error(struct i2c_adapter *adap, const struct i2c_msg *msg, const char *why)
{
	if (__ratelimit(&i2c_quirk_ratelimit))
		dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", why, msg->addr, msg->len,
			msg->flags & I2C_MSG_READ ? "read" : "write");
	return -EOPNOTSUPP;
}

// A maximum of 0 means no limit. With a maximum of 32, a length of 33 is exceeded and 32 is not.
static bool i2c_quirk_exceeded(u16 len, u16 max) { return max && len > max; }

static int i2c_check_for_quirks(struct i2c_adapter *adap, const struct i2c_msg *msgs, int num)
{
	const struct i2c_adapter_quirks *q = adap->quirks;
	bool pair_checked = false;

	// A controller with I2C_QUIRK_COMBINED takes one message or a pair. A pair has its own length
	// limits, and pair_checked keeps the general ones from being applied on top. A single message
	// still goes through the general limits below.
	if (q->flags & I2C_QUIRK_COMBINED) {
		if (num > 2)
			return i2c_quirk_error(adap, &msgs[0], "too many messages");
		if (num == 2) {
			if ((q->flags & I2C_QUIRK_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_MSG_READ))
				return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
			if ((q->flags & I2C_QUIRK_COMB_READ_SECOND) && !(msgs[1].flags & I2C_MSG_READ))
				return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
			if ((q->flags & I2C_QUIRK_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
				return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
			if (i2c_quirk_exceeded(msgs[0].len, q->max_comb_1st_msg_len))
				return i2c_quirk_error(adap, &msgs[0], "msg too long");
			if (i2c_quirk_exceeded(msgs[1].len, q->max_comb_2nd_msg_len))
				return i2c_quirk_error(adap, &msgs[1], "msg too long");
			pair_checked = true;
		}
	} else if (q->max_num_msgs && num > q->max_num_msgs) {
		return i2c_quirk_error(adap, &msgs[0], "too many messages");
	}

	for (int i = 0; i < num; i++) {
		bool read = msgs[i].flags & I2C_MSG_READ;
		u16 len = msgs[i].len;

		if (!pair_checked && i2c_quirk_exceeded(len, read ? q->max_read_len : q->max_write_len))
			return i2c_quirk_error(adap, &msgs[i], "msg too long");
		// Runs for pairs too: the limits above are upper bounds and let an empty message through.
		if (!len && (q->flags & (read ? I2C_QUIRK_NO_ZERO_LEN_READ : I2C_QUIRK_NO_ZERO_LEN_WRITE)))
			return i2c_quirk_error(adap, &msgs[i], "no zero length");
	}
	return 0;
}

/* ---- transfers ---- */

int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	unsigned long start;
	int ret;

	if (!adap->algo->master_xfer)
		return -EOPNOTSUPP;
	if (WARN_ON(!msgs || num < 1))
		return -EINVAL;
	// The caller must hold the bus segment; i2c_transfer takes it around this function. The checks
	// up to here refuse a transfer before the controller is touched.
	ret = __i2c_check_suspended(adap);
	if (ret)
		return ret;
	if (adap->quirks && i2c_check_for_quirks(adap, msgs, num))
		return -EOPNOTSUPP;

	if (static_key_enabled(&i2c_msg_trace_key))
		i2c_trace_msgs(adap, msgs, num, "start");

	start = jiffies;
	ret = 0;
	// The handler is chosen anew for each attempt. Only a lost arbitration, -EAGAIN, is repeated,
	// at most retries times and within one time-out counted from the start. A positive result is
	// the number of messages done and may be below num, so callers compare the two.
	for (int attempt = 0; attempt <= adap->retries; attempt++) {
		if (i2c_in_atomic_xfer_mode() && adap->algo->master_xfer_atomic)
			ret = adap->algo->master_xfer_atomic(adap, msgs, num);
		else
			ret = adap->algo->master_xfer(adap, msgs, num);
		if (ret != -EAGAIN)
			break;
		if (time_after(jiffies, start + (unsigned long)adap->timeout))
			break;
	}

	if (static_key_enabled(&i2c_msg_trace_key) && ret > 0)
		i2c_trace_msgs(adap, msgs, ret, "done");
	return ret;
}

int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int ret = __i2c_lock_bus_helper(adap);

	if (ret)
		return ret;
	ret = __i2c_transfer(adap, msgs, num);
	i2c_unlock_bus(adap, I2C_LOCK_ONE_SEGMENT);
	return ret;
}

// Sends or receives one buffer, the direction being part of flags. Of the client's own flags just
// the ten-bit one is passed on. Success is reported as the byte count, not as one message.
int i2c_transfer_buffer_flags(const struct i2c_client *client, u8 *buf, u16 count, u16 flags)
{
	struct i2c_msg msg = {
		.addr = client->addr,
		.flags = (u16)(flags | (client->flags & I2C_MSG_TEN_BIT)),
		.len = count,
		.buf = buf,
	};
	int ret = i2c_transfer(client->adapter, &msg, 1);

	// For a count of 16, a completed message returns 16; an error is passed through unchanged.
	return ret == 1 ? count : ret;
}

// Returns memory fit for DMA, or null when the message is empty, shorter than threshold or no
// memory is left; the controller then has to move the bytes another way. A result must go back
// through i2c_put_dma_safe_msg_buf.
u8 *i2c_get_dma_safe_msg_buf(struct i2c_msg *msg, unsigned int threshold)
{
	if (msg->len < threshold || msg->len == 0)
		return nullptr;
	if (msg->flags & I2C_MSG_DMA_SAFE)
		return msg->buf;
	// A read starts from a zeroed buffer because the chip will fill it; a write needs its bytes
	// copied in beforehand.
	if (msg->flags & I2C_MSG_READ)
		return (u8 *)kzalloc(msg->len, GFP_KERNEL);
	return (u8 *)kmemdup(msg->buf, msg->len, GFP_KERNEL);
}

void i2c_put_dma_safe_msg_buf(u8 *buf, struct i2c_msg *msg, bool xferred)
{
	// When the message's own buffer was handed out there is nothing to copy, and freeing it would
	// release the caller's memory.
	if (!buf || buf == msg->buf)
		return;
	// A failed transfer passes xferred as false, so the message's buffer is not overwritten with
	// bytes that did not arrive.
	if (xferred && (msg->flags & I2C_MSG_READ))
		memcpy(msg->buf, buf, msg->len);
	kfree(buf);
}

/* ---- bus recovery ---- */

int i2c_recover_bus(struct i2c_adapter *adap)
{
	if (!adap->bus_recovery_info)
		return -EBUSY;
	return adap->bus_recovery_info->recover_bus(adap);
}

// 0 when the bus is free, -EBUSY when not, -EOPNOTSUPP when it cannot be told.
static int i2c_recovery_bus_free(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
	int ret;

	// The driver's own test takes precedence over looking at SDA. Either one gives a positive
	// value for a free bus, which is turned into 0 here.
	if (bri->get_bus_free)
		ret = bri->get_bus_free(adap);
	else if (bri->get_sda)
		ret = bri->get_sda(adap);
	else
		return -EOPNOTSUPP;
	if (ret < 0)
		return ret;
	return ret ? 0 : -EBUSY;
}

// Both lines to one level: SCL first, then SDA where the driver can drive it.
static void i2c_recovery_drive(struct i2c_bus_recovery_info *bri, struct i2c_adapter *adap, int level)
{
	// The order shapes the bus conditions. Going up, SDA rises while SCL is high, which is a stop.
	// Going down, SDA falls when SCL is already low, so no start is produced.
	bri->set_scl(adap, level);
	udelay(level ? RECOVERY_HIGH_US : RECOVERY_LOW_US);
	if (bri->set_sda)
		bri->set_sda(adap, level);
	udelay(RECOVERY_LOW_US);
}

// Clocks the bus until the chip lets go of SDA or the pulses run out, and leaves both lines
// released unless SCL was stuck. Once prepared, it reaches unprepare_recovery on success and
// failure alike.
int i2c_generic_scl_recovery(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
	int ret = 0;

	if (bri->prepare_recovery)
		bri->prepare_recovery(adap);
	i2c_recovery_drive(bri, adap, 1);

	// Each pulse ends with both lines rising, SDA after SCL: a stop condition.
	for (int i = 0; i < RECOVERY_PULSES; i++) {
		// SCL was released just before, so a low level means something else holds the clock and
		// further pulses would not get through.
		if (!bri->get_scl(adap)) {
			dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
			ret = -EBUSY;
			break;
		}
		i2c_recovery_drive(bri, adap, 0);
		i2c_recovery_drive(bri, adap, 1);
		// A bus still busy after the last pulse leaves -EBUSY in ret, which becomes the result.
		ret = i2c_recovery_bus_free(adap);
		if (ret == 0)
			break;
	}
	// Without a way to tell, nine pulses are taken to have freed the bus.
	if (ret == -EOPNOTSUPP)
		ret = 0;
	if (bri->unprepare_recovery)
		bri->unprepare_recovery(adap);
	return ret;
}

// These accessors use the cansleep calls, since a line may sit on an expander behind a sleeping
// bus; recovery through them needs a context that may sleep.
static int i2c_recovery_get_scl_gpio(struct i2c_adapter *adap)
{
	return gpiod_get_value_cansleep(adap->bus_recovery_info->scl_gpiod);
}

static void i2c_recovery_set_scl_gpio(struct i2c_adapter *adap, int val)
{
	gpiod_set_value_cansleep(adap->bus_recovery_info->scl_gpiod, val);
}

static int i2c_recovery_get_sda_gpio(struct i2c_adapter *adap)
{
	return gpiod_get_value_cansleep(adap->bus_recovery_info->sda_gpiod);
}

static void i2c_recovery_set_sda_gpio(struct i2c_adapter *adap, int val)
{
	gpiod_set_value_cansleep(adap->bus_recovery_info->sda_gpiod, val);
}

// The adapter's "scl" and "sda" GPIOs for the generic procedure; -EPROBE_DEFER
// while their provider is missing.
static int i2c_recovery_take_gpios(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
	struct gpio_desc *gpiod;

	// A driver with its own recovery method needs no GPIOs from here.
	if (bri->recover_bus && bri->recover_bus != i2c_generic_scl_recovery)
		return 0;
	if (!bri->scl_gpiod) {
		// Asked for as open drain and high, the line is released and a chip may still hold it low.
		// Errors other than a deferral are tolerated, because the driver may supply its own line
		// callbacks.
		gpiod = devm_gpiod_get(&adap->dev, "scl", GPIOD_DRIVE_HIGH_OPEN_DRAIN);
		if (PTR_ERR(gpiod) == -EPROBE_DEFER)
			return -EPROBE_DEFER;
		if (!IS_ERR(gpiod)) {
			bri->scl_gpiod = gpiod;
			bri->recover_bus = i2c_generic_scl_recovery;
			dev_info(&adap->dev, "using generic GPIOs for recovery\n");
		}
	}
	if (!bri->sda_gpiod) {
		// Some pin controllers hand SDA over only while SCL is low.
		gpiod_direction_output(bri->scl_gpiod, 0);
		udelay(10);
		gpiod = devm_gpiod_get(&adap->dev, "sda", GPIOD_INPUT);
		udelay(10);
		gpiod_direction_output(bri->scl_gpiod, 1);
		// Tested after SCL has been raised again, so a deferral does not leave the clock held low.
		if (PTR_ERR(gpiod) == -EPROBE_DEFER)
			return -EPROBE_DEFER;
		if (!IS_ERR(gpiod))
			bri->sda_gpiod = gpiod;
	}
	return 0;
}

// Completes and checks the recovery hooks. Returns 0 when they are usable or none were given, and
// -EPROBE_DEFER when a GPIO has yet to appear. With -EINVAL the adapter's pointer is cleared as
// well, so that i2c_recover_bus later answers -EBUSY instead of calling missing hooks.
int i2c_init_recovery(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
	const char *why;

	if (!bri)
		return 0;
	// The three pin fields count as a set: if one is missing, the others are cleared too.
	if (bri->pinctrl && bri->pins_default && bri->pins_gpio) {
		dev_info(&adap->dev, "using pinctrl states for GPIO recovery");
	} else {
		bri->pinctrl = nullptr;
		bri->pins_default = nullptr;
		bri->pins_gpio = nullptr;
	}
	if (i2c_recovery_take_gpios(adap) == -EPROBE_DEFER)
		return -EPROBE_DEFER;

	if (!bri->recover_bus) {
		adap->bus_recovery_info = nullptr;
		return -EINVAL;
	}
	if (bri->recover_bus != i2c_generic_scl_recovery)
		return 0;
	if (bri->scl_gpiod) {
		// With an SCL GPIO, these accessors replace line callbacks the driver may have set.
		bri->get_scl = i2c_recovery_get_scl_gpio;
		bri->set_scl = i2c_recovery_set_scl_gpio;
		if (bri->sda_gpiod) {
			bri->get_sda = i2c_recovery_get_sda_gpio;
			// Driven only where the line is an output (open drain).
			if (gpiod_get_direction(bri->sda_gpiod) == 0)
				bri->set_sda = i2c_recovery_set_sda_gpio;
		}
		return 0;
	}
	if (!bri->set_scl || !bri->get_scl) {
		why = "no {get|set}_scl() found";
		goto refuse;
	}
	// One of the two suffices: get_sda shows when the bus is free, while set_sda makes the stop
	// conditions that end a chip's transfer.
	if (!bri->set_sda && !bri->get_sda) {
		why = "either get_sda() or set_sda() needed";
		goto refuse;
	}
	return 0;

refuse:
	dev_err(&adap->dev, "Not using recovery: %s\n", why);
	adap->bus_recovery_info = nullptr;
	return -EINVAL;
}
