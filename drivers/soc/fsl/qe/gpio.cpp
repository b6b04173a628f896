/*
 * QUICC Engine parallel I/O ports as GPIO banks of 32 lines, with a shadow
 * of the data register so that setting one line never disturbs another,
 * and pins that a driver borrows as GPIO and gives back to their dedicated
 * function as they were configured at start-up.
 */
#include <soc/fsl/qe/qe.h>

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// Registers each matching device-tree bank as a GPIO chip and gives drivers a handle that switches
// a pin between GPIO and dedicated use. At registration qe_gpio_save_regs copies the port
// registers; output changes then edit the cpdata shadow under the bank's lock and write it out
// whole, while qe_pin_set_dedicated puts a pin's saved bits back. A handle from qe_pin_request
// points at the bank, so the bank must be registered first and outlive the handle.
#define QE_GPIO_BANK_COMPATIBLE "fsl,mpc8323-qe-pario-bank"

// The lock covers the shadow and the read-modify-write of the port registers, since the 32 lines
// share them. mm_gc has to stay an embedded member, because to_qe_gpio_bank finds the bank from
// its address.
struct qe_gpio_bank {
	struct of_mm_gpio_chip mm_gc;
	spinlock_t lock;
	/* The data register as last written: the pins can't be read back. */
	u32 cpdata;
	/* The registers as they were at registration. */
	struct qe_pio_regs saved_regs;
};

struct qe_pin {
	struct qe_gpio_bank *controller;
	int num;
};

static inline struct qe_gpio_bank *to_qe_gpio_bank(struct of_mm_gpio_chip *mm_gc)
{
	return container_of(mm_gc, struct qe_gpio_bank, mm_gc);
}

static inline struct qe_pio_regs *bank_regs(struct of_mm_gpio_chip *mm_gc) { return (struct qe_pio_regs *)mm_gc->regs; }

// Runs as the chip's save_regs hook. It also seeds the shadow, without which the first qe_gpio_set
// would write zeros to the other lines of the port.
static void qe_gpio_save_regs(struct of_mm_gpio_chip *mm_gc)
{
	struct qe_gpio_bank *qe_gc = to_qe_gpio_bank(mm_gc);
	struct qe_pio_regs *regs = bank_regs(mm_gc);

	qe_gc->cpdata = in_be32(&regs->cpdata);
	qe_gc->saved_regs.cpdata = qe_gc->cpdata;
	qe_gc->saved_regs.cpdir1 = in_be32(&regs->cpdir1);
	qe_gc->saved_regs.cpdir2 = in_be32(&regs->cpdir2);
	qe_gc->saved_regs.cppar1 = in_be32(&regs->cppar1);
	qe_gc->saved_regs.cppar2 = in_be32(&regs->cppar2);
	qe_gc->saved_regs.cpodr = in_be32(&regs->cpodr);
}

static int qe_gpio_get(struct gpio_chip *gc, unsigned int gpio)
{
	struct of_mm_gpio_chip *mm_gc = to_of_mm_gpio_chip(gc);
	u32 pin_mask = 0x80000000u >> gpio;

	return !!(in_be32(&bank_regs(mm_gc)->cpdata) & pin_mask);
}

static void qe_gpio_set(struct gpio_chip *gc, unsigned int gpio, int val)
{
	struct of_mm_gpio_chip *mm_gc = to_of_mm_gpio_chip(gc);
	struct qe_gpio_bank *qe_gc = (struct qe_gpio_bank *)gpiochip_get_data(gc);
	u32 pin_mask = 0x80000000u >> gpio;
	unsigned long flags;

	spin_lock_irqsave(&qe_gc->lock, flags);
	if (val)
		qe_gc->cpdata |= pin_mask;
	else
		qe_gc->cpdata &= ~pin_mask;
	out_be32(&bank_regs(mm_gc)->cpdata, qe_gc->cpdata);
	spin_unlock_irqrestore(&qe_gc->lock, flags);
}

static void qe_gpio_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	struct of_mm_gpio_chip *mm_gc = to_of_mm_gpio_chip(gc);
	struct qe_gpio_bank *qe_gc = (struct qe_gpio_bank *)gpiochip_get_data(gc);
	unsigned long flags;

	spin_lock_irqsave(&qe_gc->lock, flags);
	for (unsigned int i = 0; i < gc->ngpio; i++) {
		if (*mask == 0)
			break;
		if (*mask & (1UL << i)) {
			*mask &= ~(1UL << i);
			if (*bits & (1UL << i))
				qe_gc->cpdata |= 0x80000000u >> i;
			else
				qe_gc->cpdata &= ~(0x80000000u >> i);
		}
	}
	out_be32(&bank_regs(mm_gc)->cpdata, qe_gc->cpdata);
	spin_unlock_irqrestore(&qe_gc->lock, flags);
}

static int qe_gpio_dir_in(struct gpio_chip *gc, unsigned int gpio)
{
	struct of_mm_gpio_chip *mm_gc = to_of_mm_gpio_chip(gc);
	struct qe_gpio_bank *qe_gc = (struct qe_gpio_bank *)gpiochip_get_data(gc);
	unsigned long flags;

	spin_lock_irqsave(&qe_gc->lock, flags);
	__par_io_config_pin(bank_regs(mm_gc), (u8)gpio, QE_PIO_DIR_IN, 0, 0, 0);
	spin_unlock_irqrestore(&qe_gc->lock, flags);
	return 0;
}

static int qe_gpio_dir_out(struct gpio_chip *gc, unsigned int gpio, int val)
{
	struct of_mm_gpio_chip *mm_gc = to_of_mm_gpio_chip(gc);
	struct qe_gpio_bank *qe_gc = (struct qe_gpio_bank *)gpiochip_get_data(gc);
	unsigned long flags;

	// The level first, so the pin drives the right one from the start.
	qe_gpio_set(gc, gpio, val);
	// The lock is taken only now because qe_gpio_set takes it itself, and a spinlock can't be
	// taken twice by one holder.
	spin_lock_irqsave(&qe_gc->lock, flags);
	__par_io_config_pin(bank_regs(mm_gc), (u8)gpio, QE_PIO_DIR_OUT, 0, 0, 0);
	spin_unlock_irqrestore(&qe_gc->lock, flags);
	return 0;
}

// Returns a handle or an ERR_PTR, never null, so callers have to test with IS_ERR. The handle is
// released with qe_pin_free.
struct qe_pin *qe_pin_request(struct device *dev, int index)
{
	struct qe_pin *qe_pin;
	struct gpio_chip *gc;
	struct gpio_desc *gpiod;
	struct device_node *np;
	int gpio_num;
	int err;

	qe_pin = (struct qe_pin *)kzalloc(sizeof(*qe_pin), GFP_KERNEL);
	if (!qe_pin) {
		pr_debug("%s: can't allocate memory\n", __func__);
		return (struct qe_pin *)ERR_PTR(-ENOMEM);
	}

	// Looked up as it is and shared: the pin is borrowed, not claimed.
	gpiod = gpiod_get_index(dev, nullptr, (unsigned int)index, GPIOD_FLAGS_BIT_NONEXCLUSIVE);
	if (IS_ERR(gpiod)) {
		err = (int)PTR_ERR(gpiod);
		goto err0;
	}
	gc = gpiod_to_chip(gpiod);
	gpio_num = desc_to_gpio(gpiod);
	gpiod_put(gpiod);
	if (!gc) {
		pr_warn("%s: no gpio chip for the pin\n", __func__);
		err = -ENODEV;
		goto err0;
	}
	np = to_of_node(gc->fwnode);
	// This check must come before the chip data is used: another kind of chip would not have a
	// struct qe_gpio_bank there.
	if (!np || !of_device_is_compatible(np, QE_GPIO_BANK_COMPATIBLE)) {
		pr_debug("%s: tried to get a non-qe pin\n", __func__);
		err = -EINVAL;
		goto err0;
	}
	qe_pin->controller = (struct qe_gpio_bank *)gpiochip_get_data(gc);
	qe_pin->num = gpio_num - gc->base;
	return qe_pin;

err0:
	kfree(qe_pin);
	pr_debug("%s failed with status %d\n", __func__, err);
	return (struct qe_pin *)ERR_PTR(err);
}

void qe_pin_free(struct qe_pin *qe_pin) { kfree(qe_pin); }

void qe_pin_set_dedicated(struct qe_pin *qe_pin)
{
	struct qe_gpio_bank *qe_gc = qe_pin->controller;
	struct qe_pio_regs *regs = bank_regs(&qe_gc->mm_gc);
	struct qe_pio_regs *sregs = &qe_gc->saved_regs;
	int pin = qe_pin->num;
	u32 mask1 = 0x80000000u >> pin;
	// Direction and assignment take two bits a pin, sixteen pins a register. Pin 18 has mask1
	// 0x2000, uses the second pair of registers and has mask2 0x3 << 26, or 0x0C000000.
	u32 mask2 = 0x3u << (30 - 2 * (pin % 16));
	bool second_reg = pin > 15;
	unsigned long flags;

	spin_lock_irqsave(&qe_gc->lock, flags);
	if (second_reg) {
		out_be32(&regs->cpdir2, (in_be32(&regs->cpdir2) & ~mask2) | (sregs->cpdir2 & mask2));
		out_be32(&regs->cppar2, (in_be32(&regs->cppar2) & ~mask2) | (sregs->cppar2 & mask2));
	} else {
		out_be32(&regs->cpdir1, (in_be32(&regs->cpdir1) & ~mask2) | (sregs->cpdir1 & mask2));
		out_be32(&regs->cppar1, (in_be32(&regs->cppar1) & ~mask2) | (sregs->cppar1 & mask2));
	}
	// The saved level goes through the shadow, or the next qe_gpio_set on another line would write
	// the old level back.
	if (sregs->cpdata & mask1)
		qe_gc->cpdata |= mask1;
	else
		qe_gc->cpdata &= ~mask1;
	out_be32(&regs->cpdata, qe_gc->cpdata);
	out_be32(&regs->cpodr, (in_be32(&regs->cpodr) & ~mask1) | (sregs->cpodr & mask1));
	spin_unlock_irqrestore(&qe_gc->lock, flags);
}

// The pin becomes an input, whatever it was before. The saved registers stay as they are, so
// qe_pin_set_dedicated can still restore it.
void qe_pin_set_gpio(struct qe_pin *qe_pin)
{
	struct qe_gpio_bank *qe_gc = qe_pin->controller;
	unsigned long flags;

	spin_lock_irqsave(&qe_gc->lock, flags);
	__par_io_config_pin(bank_regs(&qe_gc->mm_gc), (u8)qe_pin->num, QE_PIO_DIR_IN, 0, 0, 0);
	spin_unlock_irqrestore(&qe_gc->lock, flags);
}

static const struct of_device_id qe_gpio_bank_ids[] = {
	{.name = "", .type = "", .compatible = QE_GPIO_BANK_COMPATIBLE, .data = nullptr},
	{},
};

int qe_gpio_banks_add(void)
{
	struct device_node *np = nullptr;

	while ((np = of_find_matching_node(np, qe_gpio_bank_ids)) != nullptr) {
		struct qe_gpio_bank *qe_gc;
		struct of_mm_gpio_chip *mm_gc;
		struct gpio_chip *gc;
		int ret;

		qe_gc = (struct qe_gpio_bank *)kzalloc(sizeof(*qe_gc), GFP_KERNEL);
		if (!qe_gc) {
			ret = -ENOMEM;
			goto err;
		}
		spin_lock_init(&qe_gc->lock);
		mm_gc = &qe_gc->mm_gc;
		gc = &mm_gc->gc;
		mm_gc->save_regs = qe_gpio_save_regs;
		gc->ngpio = 32;
		gc->direction_input = qe_gpio_dir_in;
		gc->direction_output = qe_gpio_dir_out;
		gc->get = qe_gpio_get;
		gc->set = qe_gpio_set;
		gc->set_multiple = qe_gpio_set_multiple;
		ret = of_mm_gpiochip_add_data(np, mm_gc, qe_gc);
		if (ret)
			goto err;
		continue;
// Reached only by goto, as the continue above skips it. A failed allocation arrives here with a
// null qe_gc, which kfree accepts.
err:
		pr_err("%pOF: registration failed with status %d\n", np, ret);
		kfree(qe_gc);
		// Try the next bank anyway.
	}
	return 0;
}
arch_initcall(qe_gpio_banks_add);
