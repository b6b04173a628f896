// Modem-control lines on GPIO pins: outputs follow the requested modem
// bits, inputs are merged into the modem status, and input edges become
// the modem-status events a UART interrupt would give.
#include "serial_mctrl_gpio.h"
#include <zelvo/serial_core.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bitops.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/wait.h>

struct mctrl_gpios {
	struct uart_port *port;
	struct gpio_desc *gpio[UART_GPIO_MAX];
	int irq[UART_GPIO_MAX];
	unsigned int mctrl_prev;
	bool mctrl_on;
};

static const struct {
	const char *name;
	unsigned int mctrl;
	bool dir_out;
} mctrl_gpios_desc[UART_GPIO_MAX] = {
	{"cts", TIOCM_CTS, false}, {"dsr", TIOCM_DSR, false}, {"dcd", TIOCM_CD, false},
	{"rng", TIOCM_RNG, false}, {"rts", TIOCM_RTS, true},  {"dtr", TIOCM_DTR, true},
};

static bool mctrl_gpio_flags_is_dir_out(unsigned int idx) { return mctrl_gpios_desc[idx].dir_out; }

void mctrl_gpio_set(struct mctrl_gpios *gpios, unsigned int mctrl)
{
	struct gpio_desc *desc_array[UART_GPIO_MAX];
	unsigned long values = 0;
	unsigned int count = 0;

	if (!gpios)
		return;
	for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
		if (gpios->gpio[i] && mctrl_gpio_flags_is_dir_out(i)) {
			desc_array[count] = gpios->gpio[i];
			if (mctrl & mctrl_gpios_desc[i].mctrl)
				values |= 1UL << count;
			count++;
		}
	}
	if (count)
		gpiod_set_array_value(count, desc_array, nullptr, &values);
}

struct gpio_desc *mctrl_gpio_to_gpiod(struct mctrl_gpios *gpios, enum mctrl_gpio_idx gidx)
{
	if (!gpios)
		return nullptr;
	return gpios->gpio[gidx];
}

static unsigned int mctrl_gpio_read(struct mctrl_gpios *gpios, unsigned int *mctrl, bool outputs)
{
	if (!gpios)
		return *mctrl;
	for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
		if (gpios->gpio[i] && mctrl_gpio_flags_is_dir_out(i) == outputs) {
			if (gpiod_get_value(gpios->gpio[i]))
				*mctrl |= mctrl_gpios_desc[i].mctrl;
			else
				*mctrl &= ~mctrl_gpios_desc[i].mctrl;
		}
	}
	return *mctrl;
}

unsigned int mctrl_gpio_get(struct mctrl_gpios *gpios, unsigned int *mctrl)
{
	return mctrl_gpio_read(gpios, mctrl, false);
}

unsigned int mctrl_gpio_get_outputs(struct mctrl_gpios *gpios, unsigned int *mctrl)
{
	return mctrl_gpio_read(gpios, mctrl, true);
}

struct mctrl_gpios *mctrl_gpio_init_noauto(struct device *dev, unsigned int idx)
{
	struct mctrl_gpios *gpios;

	gpios = (struct mctrl_gpios *)devm_kzalloc(dev, sizeof(*gpios), GFP_KERNEL);
	if (!gpios)
		return (struct mctrl_gpios *)ERR_PTR(-ENOMEM);

	for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
		char *gpio_str = kasprintf(GFP_KERNEL, "%s-gpios", mctrl_gpios_desc[i].name);
		bool present;

		if (!gpio_str)
			continue;
		present = device_property_present(dev, gpio_str);
		kfree(gpio_str);
		if (!present)
			continue;

		enum gpiod_flags flags = mctrl_gpio_flags_is_dir_out(i) ? GPIOD_DRIVE_LOW : GPIOD_INPUT;
		gpios->gpio[i] = devm_gpiod_get_index_optional(dev, mctrl_gpios_desc[i].name, idx, flags);
		if (IS_ERR(gpios->gpio[i]))
			return (struct mctrl_gpios *)ERR_CAST(gpios->gpio[i]);
	}
	return gpios;
}

#define MCTRL_ANY_DELTA (TIOCM_RI | TIOCM_DSR | TIOCM_CD | TIOCM_CTS)

static irqreturn_t mctrl_gpio_irq_handle(int irq, void *context)
{
	struct mctrl_gpios *gpios = (struct mctrl_gpios *)context;
	struct uart_port *port = gpios->port;
	unsigned int mctrl = gpios->mctrl_prev;
	unsigned int mctrl_diff;
	unsigned long flags;

	(void)irq;
	// The levels are read before the port lock is taken.
	mctrl_gpio_get(gpios, &mctrl);

	spin_lock_irqsave(&port->lock, flags);
	mctrl_diff = mctrl ^ gpios->mctrl_prev;
	gpios->mctrl_prev = mctrl;

	if ((mctrl_diff & MCTRL_ANY_DELTA) && port->state) {
		// A ring is counted on its rising edge only.
		if ((mctrl_diff & mctrl) & TIOCM_RI)
			port->icount.rng++;
		if ((mctrl_diff & mctrl) & TIOCM_DSR)
			port->icount.dsr++;
		if (mctrl_diff & TIOCM_CD)
			uart_handle_dcd_change(port, mctrl & TIOCM_CD);
		if (mctrl_diff & TIOCM_CTS)
			uart_handle_cts_change(port, mctrl & TIOCM_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	return IRQ_RET_HANDLED;
}

struct mctrl_gpios *mctrl_gpio_init(struct uart_port *port, unsigned int idx)
{
	struct mctrl_gpios *gpios = mctrl_gpio_init_noauto(port->dev, idx);

	if (IS_ERR(gpios))
		return gpios;
	gpios->port = port;

	for (unsigned int i = 0; i < UART_GPIO_MAX; ++i) {
		int ret;

		if (!gpios->gpio[i] || mctrl_gpio_flags_is_dir_out(i))
			continue;
		ret = gpiod_to_irq(gpios->gpio[i]);
		if (ret < 0) {
			dev_err(port->dev, "failed to find corresponding irq for %s (idx=%d, err=%d)\n",
				mctrl_gpios_desc[i].name, idx, ret);
			return (struct mctrl_gpios *)ERR_PTR(ret);
		}
		gpios->irq[i] = ret;

		// Edges are watched only once the core asks for modem status.
		irq_set_status_flags((unsigned int)gpios->irq[i], IRQ_NOAUTOEN);
		ret = devm_request_irq(port->dev, (unsigned int)gpios->irq[i], mctrl_gpio_irq_handle,
				       IRQ_TYPE_EDGE_BOTH, dev_name(port->dev), gpios);
		if (ret) {
			dev_err(port->dev, "failed to request irq for %s (idx=%d, err=%d)\n",
				mctrl_gpios_desc[i].name, idx, ret);
			return (struct mctrl_gpios *)ERR_PTR(ret);
		}
	}
	return gpios;
}

void mctrl_gpio_free(struct device *dev, struct mctrl_gpios *gpios)
{
	if (!gpios)
		return;
	for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
		if (gpios->irq[i])
			devm_free_irq(gpios->port->dev, (unsigned int)gpios->irq[i], gpios);
		if (gpios->gpio[i])
			devm_gpiod_put(dev, gpios->gpio[i]);
	}
	devm_kfree(dev, gpios);
}

void mctrl_gpio_enable_ms(struct mctrl_gpios *gpios)
{
	if (!gpios || gpios->mctrl_on)
		return;
	gpios->mctrl_on = true;

	// The edges count from the levels as they stand now.
	mctrl_gpio_get(gpios, &gpios->mctrl_prev);
	for (unsigned int i = 0; i < UART_GPIO_MAX; ++i) {
		if (!gpios->irq[i])
			continue;
		enable_irq((unsigned int)gpios->irq[i]);
	}
}

static void mctrl_gpio_disable(struct mctrl_gpios *gpios, bool sync)
{
	if (!gpios || !gpios->mctrl_on)
		return;
	gpios->mctrl_on = false;
	for (unsigned int i = 0; i < UART_GPIO_MAX; ++i) {
		if (!gpios->irq[i])
			continue;
		if (sync)
			disable_irq((unsigned int)gpios->irq[i]);
		else
			disable_irq_nosync((unsigned int)gpios->irq[i]);
	}
}

void mctrl_gpio_disable_ms_sync(struct mctrl_gpios *gpios) { mctrl_gpio_disable(gpios, true); }

void mctrl_gpio_disable_ms_no_sync(struct mctrl_gpios *gpios) { mctrl_gpio_disable(gpios, false); }

static void mctrl_gpio_irq_wake(struct mctrl_gpios *gpios, bool on)
{
	if (!gpios || !gpios->mctrl_on)
		return;
	for (unsigned int i = 0; i < UART_GPIO_MAX; ++i) {
		if (!gpios->irq[i])
			continue;
		if (on)
			enable_irq_wake((unsigned int)gpios->irq[i]);
		else
			disable_irq_wake((unsigned int)gpios->irq[i]);
	}
}

void mctrl_gpio_enable_irq_wake(struct mctrl_gpios *gpios) { mctrl_gpio_irq_wake(gpios, true); }

void mctrl_gpio_disable_irq_wake(struct mctrl_gpios *gpios) { mctrl_gpio_irq_wake(gpios, false); }
