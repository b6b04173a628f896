// The SoC's GPIO block: 32 lines built with the plain-register library, a
// per-model quirk or two, and one cascaded interrupt whose events are
// handed to a 32-line domain. Register bit for line n is 0x80000000 >> n.
#include <zelvo/gpio/driver.h>
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/property.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/io.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/find.h>
#include <zelvo/err.h>

// Drives a 32-line GPIO block and spreads its single interrupt over a domain of per-line
// interrupts. Probe lets the register library fill in the chip's operations, lays the matched
// model's overrides over them, publishes the chip, then builds the domain and connects the
// cascade. From then on the cascade passes enabled pending events to the domain, whose lines use
// the mask, unmask, ack and trigger callbacks here. Cascade and callbacks reach the block through
// the same controller pointer, while one irq_chip record is shared by the controllers.
#define MPC8XXX_GPIO_PINS 32

#define GPIO_DIR 0x00
#define GPIO_ODR 0x04
#define GPIO_DAT 0x08
#define GPIO_IER 0x0c
#define GPIO_IMR 0x10
#define GPIO_ICR 0x14
// Offset 0x18 has two names: the MPC512x trigger code uses it as the second trigger register,
// while probe writes it as the input-buffer enable for the qoriq, ls1028a and ls1088a compatibles.
// A new model must settle which meaning applies before it takes either path.
#define GPIO_ICR2 0x18
#define GPIO_IBE 0x18

struct mpc8xxx_controller {
	struct gpio_chip gc;
	void *regs;
	// The library's direction-output, kept when a model filters it.
	int (*direction_output)(struct gpio_chip *gc, unsigned int offset, int val);
	// Null until probe has made the domain, and null again after a failed interrupt request or a
	// removal; mpc8xxx_gpio_to_irq and mpc8xxx_remove test for that.
	struct irq_domain *irq;
	int irqn;
};

// A null member leaves in place what is already installed: the library's operation for the two
// GPIO callbacks, the shared irq_chip's current one for irq_set_type.
struct mpc8xxx_model_data {
	int (*gpio_dir_out)(struct gpio_chip *gc, unsigned int offset, int val);
	int (*gpio_get)(struct gpio_chip *gc, unsigned int offset);
	int (*irq_set_type)(struct irq_data *d, unsigned int flow_type);
};

// Offset 0 gives 0x80000000, offset 28 gives 0x8 and offset 31 gives 0x1. The offset must stay
// below 32, since a wider shift of a 32-bit value is undefined.
static u32 mpc_pin_mask(unsigned int offset) { return 0x80000000u >> offset; }

static struct mpc8xxx_controller *mpc_of(struct gpio_chip *gc) { return container_of(gc, struct mpc8xxx_controller, gc); }

static u32 mpc_read(struct mpc8xxx_controller *mpc, unsigned long reg)
{
	// The accessor is the one bgpio_init installs for the block's byte order, so registers can be
	// read this way only after that call has succeeded.
	return (u32)mpc->gc.reg_read((char *)mpc->regs + reg);
}

static void mpc_write(struct mpc8xxx_controller *mpc, unsigned long reg, u32 val)
{
	mpc->gc.reg_write((char *)mpc->regs + reg, val);
}

// The data register does not show the levels of outputs: those come from
// the shadow.
static int mpc8572_gpio_get(struct gpio_chip *gc, unsigned int offset)
{
	struct mpc8xxx_controller *mpc = mpc_of(gc);
	u32 out_mask = mpc_read(mpc, GPIO_DIR);
	u32 val = mpc_read(mpc, GPIO_DAT) & ~out_mask;
	u32 out_shadow = (u32)gc->shadow_data & out_mask;

	return !!((val | out_shadow) & mpc_pin_mask(offset));
}

// Lines 28-31 of the MPC5121 are inputs only.
static int mpc5121_gpio_dir_out(struct gpio_chip *gc, unsigned int offset, int val)
{
	if (offset >= 28)
		return -EINVAL;
	return mpc_of(gc)->direction_output(gc, offset, val);
}

// Lines 0-3 of the MPC5125 are inputs only.
static int mpc5125_gpio_dir_out(struct gpio_chip *gc, unsigned int offset, int val)
{
	if (offset <= 3)
		return -EINVAL;
	return mpc_of(gc)->direction_output(gc, offset, val);
}

static int mpc8xxx_gpio_to_irq(struct gpio_chip *gc, unsigned int offset)
{
	struct mpc8xxx_controller *mpc = mpc_of(gc);

	// The domain is still null between the chip's publication and the end of the interrupt set-up,
	// so a caller in that window gets -ENXIO.
	if (mpc->irq && offset < MPC8XXX_GPIO_PINS)
		return (int)irq_create_mapping(mpc->irq, offset);
	return -ENXIO;
}

// Events are served from the lowest register bit up: the highest line first.
static irqreturn_t mpc8xxx_gpio_irq_cascade(int irq, void *data)
{
	struct mpc8xxx_controller *mpc = (struct mpc8xxx_controller *)data;
	unsigned long mask;
	int i;

	mask = mpc_read(mpc, GPIO_IER) & mpc_read(mpc, GPIO_IMR);
	for_each_set_bit(i, &mask, 32)
		generic_handle_domain_irq(mpc->irq, 31 - (unsigned long)i);
	return IRQ_RET_HANDLED;
}

static void mpc8xxx_irq_unmask(struct irq_data *d)
{
	struct mpc8xxx_controller *mpc = (struct mpc8xxx_controller *)irq_data_get_irq_chip_data(d);
	unsigned long flags;

	// IMR is shared by the 32 lines. With local interrupts off, a handler on this CPU cannot
	// change another line's bit between the read and the write and have its change overwritten.
	local_irq_save(flags);
	mpc_write(mpc, GPIO_IMR, mpc_read(mpc, GPIO_IMR) | mpc_pin_mask((unsigned int)irqd_to_hwirq(d)));
	local_irq_restore(flags);
}

static void mpc8xxx_irq_mask(struct irq_data *d)
{
	struct mpc8xxx_controller *mpc = (struct mpc8xxx_controller *)irq_data_get_irq_chip_data(d);
	unsigned long flags;

	local_irq_save(flags);
	mpc_write(mpc, GPIO_IMR, mpc_read(mpc, GPIO_IMR) & ~mpc_pin_mask((unsigned int)irqd_to_hwirq(d)));
	local_irq_restore(flags);
}

static void mpc8xxx_irq_ack(struct irq_data *d)
{
	struct mpc8xxx_controller *mpc = (struct mpc8xxx_controller *)irq_data_get_irq_chip_data(d);

	// A plain write, not a read-modify-write: ones clear pending bits, so writing back what was
	// read would drop other lines' events too.
	mpc_write(mpc, GPIO_IER, mpc_pin_mask((unsigned int)irqd_to_hwirq(d)));
}

// One bit per line: falling edge (or low) only, or both edges.
static int mpc8xxx_irq_set_type(struct irq_data *d, unsigned int flow_type)
{
	struct mpc8xxx_controller *mpc = (struct mpc8xxx_controller *)irq_data_get_irq_chip_data(d);
	u32 bit = mpc_pin_mask((unsigned int)irqd_to_hwirq(d));
	unsigned long flags;

	switch (flow_type) {
	case IRQ_TYPE_EDGE_FALLING:
	case IRQ_TYPE_LEVEL_LOW:
		local_irq_save(flags);
		mpc_write(mpc, GPIO_ICR, mpc_read(mpc, GPIO_ICR) | bit);
		local_irq_restore(flags);
		break;
	case IRQ_TYPE_EDGE_BOTH:
		local_irq_save(flags);
		mpc_write(mpc, GPIO_ICR, mpc_read(mpc, GPIO_ICR) & ~bit);
		local_irq_restore(flags);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// Two bits per line over two registers: 2 falling or low, 1 rising or high,
// 0 both edges.
static int mpc512x_irq_set_type(struct irq_data *d, unsigned int flow_type)
{
	struct mpc8xxx_controller *mpc = (struct mpc8xxx_controller *)irq_data_get_irq_chip_data(d);
	unsigned long gpio = irqd_to_hwirq(d);
	unsigned long reg = gpio < 16 ? GPIO_ICR : GPIO_ICR2;
	unsigned int shift = (unsigned int)(15 - (gpio % 16)) * 2;
	unsigned long flags;
	u32 val;

	switch (flow_type) {
	case IRQ_TYPE_EDGE_FALLING:
	case IRQ_TYPE_LEVEL_LOW:
		val = 2;
		break;
	case IRQ_TYPE_EDGE_RISING:
	case IRQ_TYPE_LEVEL_HIGH:
		val = 1;
		break;
	case IRQ_TYPE_EDGE_BOTH:
		val = 0;
		break;
	default:
		return -EINVAL;
	}
	local_irq_save(flags);
	// The field is cleared before the new code goes in: changing 2 to 1 by OR alone would leave 3.
	mpc_write(mpc, reg, (mpc_read(mpc, reg) & ~(3u << shift)) | (val << shift));
	local_irq_restore(flags);
	return 0;
}

// One record for every controller: a machine has one kind of block.
static struct irq_chip mpc8xxx_irq_chip;

static int mpc8xxx_gpio_irq_map(struct irq_domain *h, unsigned int irq, unsigned long hwirq)
{
	// host_private is the controller that probe gave to the domain; the irq_chip callbacks get it
	// back as their chip data.
	irq_set_chip_data(irq, h->host_private);
	irq_set_chip_and_handler(irq, &mpc8xxx_irq_chip, handle_edge_irq);
	return 0;
}

static const struct irq_domain_ops mpc8xxx_gpio_irq_ops = {
	.match = nullptr,
	.select = nullptr,
	.map = mpc8xxx_gpio_irq_map,
	.unmap = nullptr,
	.xlate = irq_domain_xlate_twocell,
};

static const struct mpc8xxx_model_data mpc512x_gpio_devtype = {
	.gpio_dir_out = mpc5121_gpio_dir_out,
	.gpio_get = nullptr,
	.irq_set_type = mpc512x_irq_set_type,
};

static const struct mpc8xxx_model_data mpc5125_gpio_devtype = {
	.gpio_dir_out = mpc5125_gpio_dir_out,
	.gpio_get = nullptr,
	.irq_set_type = mpc512x_irq_set_type,
};

static const struct mpc8xxx_model_data mpc8572_gpio_devtype = {
	.gpio_dir_out = nullptr,
	.gpio_get = mpc8572_gpio_get,
	.irq_set_type = nullptr,
};

static const struct mpc8xxx_model_data mpc8xxx_gpio_devtype_default = {
	.gpio_dir_out = nullptr,
	.gpio_get = nullptr,
	.irq_set_type = mpc8xxx_irq_set_type,
};

// An entry with null data makes probe fall back to mpc8xxx_gpio_devtype_default. The empty entry
// ends the table.
static const struct of_device_id mpc8xxx_gpio_ids[] = {
	{.name = "", .type = "", .compatible = "fsl,mpc8349-gpio", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,mpc8572-gpio", .data = &mpc8572_gpio_devtype},
	{.name = "", .type = "", .compatible = "fsl,mpc8610-gpio", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,mpc5121-gpio", .data = &mpc512x_gpio_devtype},
	{.name = "", .type = "", .compatible = "fsl,mpc5125-gpio", .data = &mpc5125_gpio_devtype},
	{.name = "", .type = "", .compatible = "fsl,pq3-gpio", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,ls1028a-gpio", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,ls1088a-gpio", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,qoriq-gpio", .data = nullptr},
	{},
};

static int mpc8xxx_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np = dev->of_node;
	struct mpc8xxx_controller *mpc;
	const struct mpc8xxx_model_data *devtype;
	struct gpio_chip *gc;
	unsigned long flags;
	int ret;

	mpc = (struct mpc8xxx_controller *)devm_kzalloc(dev, sizeof(*mpc), GFP_KERNEL);
	if (!mpc)
		return -ENOMEM;
	mpc->regs = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(mpc->regs))
		return (int)PTR_ERR(mpc->regs);

	gc = &mpc->gc;
	gc->parent = dev;
	flags = BGPIOF_BIG_ENDIAN;
	if (!device_property_read_bool(dev, "little-endian"))
		flags |= BGPIOF_BIG_ENDIAN_BYTE_ORDER;
	ret = bgpio_init(gc, dev, 4, (char *)mpc->regs + GPIO_DAT, nullptr, nullptr, (char *)mpc->regs + GPIO_DIR,
			 nullptr, flags);
	if (ret)
		return ret;

	// Saved before the override below: the model filters call through this pointer and would call
	// themselves if it were saved later.
	mpc->direction_output = gc->direction_output;
	devtype = (const struct mpc8xxx_model_data *)device_get_match_data(dev);
	if (!devtype)
		devtype = &mpc8xxx_gpio_devtype_default;
	if (devtype->gpio_dir_out)
		gc->direction_output = devtype->gpio_dir_out;
	if (devtype->gpio_get)
		gc->get = devtype->gpio_get;
	// The model's trigger scheme; the MPC8572 keeps whatever is there.
	if (devtype->irq_set_type)
		mpc8xxx_irq_chip.irq_set_type = devtype->irq_set_type;
	gc->to_irq = mpc8xxx_gpio_to_irq;

	// Input buffers on, and outputs the boot loader set keep their levels.
	if (np && (of_device_is_compatible(np, "fsl,qoriq-gpio") || of_device_is_compatible(np, "fsl,ls1028a-gpio") ||
		   of_device_is_compatible(np, "fsl,ls1088a-gpio"))) {
		mpc_write(mpc, GPIO_IBE, 0xffffffff);
		// Seeded before the chip is published, because the library builds later output writes from
		// the shadow: a 0 for a line already driven high would pull it low when another line is
		// set.
		gc->shadow_data = mpc_read(mpc, GPIO_DAT) & mpc_read(mpc, GPIO_DIR);
	}

	ret = devm_gpiochip_add_data(dev, gc, mpc);
	if (ret) {
		dev_err(dev, "GPIO chip registration failed with status %d\n", ret);
		return ret;
	}

	mpc->irqn = platform_get_irq(pdev, 0);
	if (mpc->irqn < 0)
		return mpc->irqn;
	mpc->irq = irq_domain_create_linear(__dev_fwnode(dev), MPC8XXX_GPIO_PINS, &mpc8xxx_gpio_irq_ops, mpc);
	if (!mpc->irq)
		return 0;

	// Nothing pending and nothing enabled before the cascade is connected.
	mpc_write(mpc, GPIO_IER, 0xffffffff);
	mpc_write(mpc, GPIO_IMR, 0);
	ret = devm_request_irq(dev, (unsigned int)mpc->irqn, mpc8xxx_gpio_irq_cascade, IRQREQ_SHARED | IRQREQ_NO_THREAD,
			       "gpio-cascade", mpc);
	if (ret) {
		dev_err(dev, "failed to devm_request_irq(%d), ret = %d\n", mpc->irqn, ret);
		// The domain is not device-managed, so this path has to remove it by hand.
		irq_domain_remove(mpc->irq);
		mpc->irq = nullptr;
		return ret;
	}
	platform_set_drvdata(pdev, mpc);
	return 0;
}

static void mpc8xxx_remove(struct platform_device *pdev)
{
	struct mpc8xxx_controller *mpc = (struct mpc8xxx_controller *)platform_get_drvdata(pdev);

	// Driver data is set at the very end of a full probe, so it is null when probe ended early
	// without a domain, and nothing is undone then.
	if (mpc && mpc->irq) {
		// The cascade goes before the domain it feeds.
		devm_free_irq(&pdev->dev, (unsigned int)mpc->irqn, mpc);
		irq_domain_remove(mpc->irq);
		mpc->irq = nullptr;
	}
}

static struct platform_driver mpc8xxx_plat_driver;

int mpc8xxx_gpio_init(void)
{
	// The records are filled before the registration, which may probe matching devices at once.
	mpc8xxx_irq_chip.name = "mpc8xxx-gpio";
	mpc8xxx_irq_chip.irq_unmask = mpc8xxx_irq_unmask;
	mpc8xxx_irq_chip.irq_mask = mpc8xxx_irq_mask;
	mpc8xxx_irq_chip.irq_ack = mpc8xxx_irq_ack;
	mpc8xxx_irq_chip.irq_set_type = mpc8xxx_irq_set_type;
	mpc8xxx_plat_driver.probe = mpc8xxx_probe;
	mpc8xxx_plat_driver.remove_void = mpc8xxx_remove;
	mpc8xxx_plat_driver.driver.name = "gpio-mpc8xxx";
	mpc8xxx_plat_driver.driver.of_match_table = mpc8xxx_gpio_ids;
	return platform_driver_register(&mpc8xxx_plat_driver);
}
arch_initcall(mpc8xxx_gpio_init);
