/*
 * The GPIO library in the least form the SoC drivers need: chips in one
 * global number space, descriptors per line, device-tree lookup of a
 * consumer's lines and memory-mapped chips.
 */
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/driver.h>

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>

struct gpio_desc {
	struct gpio_chip *gc;
	/* Users holding the line. */
	unsigned int users;
	bool exclusive;
};

// Chosen bases start here and grow upwards, clear of fixed low numbers.
#define GPIO_DYNAMIC_BASE 512

static LIST_HEAD(gpio_chips);
static DEFINE_SPINLOCK(gpio_lock);

int gpiochip_add_data(struct gpio_chip *gc, void *data)
{
	struct gpio_chip *other;
	unsigned long flags;
	int base = GPIO_DYNAMIC_BASE;

	if (!gc->ngpio)
		return -EINVAL;
	gc->descs = (struct gpio_desc *)kcalloc(gc->ngpio, sizeof(*gc->descs), GFP_KERNEL);
	if (!gc->descs)
		return -ENOMEM;
	for (unsigned int i = 0; i < gc->ngpio; i++)
		gc->descs[i].gc = gc;
	gc->data = data;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(other, &gpio_chips, list) {
		if (gc->base >= 0 && gc->base < other->base + other->ngpio && other->base < gc->base + gc->ngpio) {
			spin_unlock_irqrestore(&gpio_lock, flags);
			kfree(gc->descs);
			gc->descs = nullptr;
			return -EBUSY;
		}
		if (other->base + other->ngpio > base)
			base = other->base + other->ngpio;
	}
	if (gc->base < 0)
		gc->base = base;
	list_add_tail(&gc->list, &gpio_chips);
	spin_unlock_irqrestore(&gpio_lock, flags);
	return 0;
}

void gpiochip_remove(struct gpio_chip *gc)
{
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_del(&gc->list);
	spin_unlock_irqrestore(&gpio_lock, flags);
	kfree(gc->descs);
	gc->descs = nullptr;
}

void *gpiochip_get_data(struct gpio_chip *gc) { return gc->data; }

int of_mm_gpiochip_add_data(struct device_node *np, struct of_mm_gpio_chip *mm_gc, void *data)
{
	struct gpio_chip *gc = &mm_gc->gc;
	int ret;

	gc->label = kasprintf(GFP_KERNEL, "%pOF", np);
	if (!gc->label)
		return -ENOMEM;
	mm_gc->regs = of_iomap(np, 0);
	if (!mm_gc->regs) {
		ret = -ENOMEM;
		goto err_label;
	}
	gc->base = -1;
	gc->fwnode = of_fwnode_handle(np);
	if (mm_gc->save_regs)
		mm_gc->save_regs(mm_gc);
	ret = gpiochip_add_data(gc, data);
	if (ret)
		goto err_map;
	return 0;

err_map:
	iounmap(mm_gc->regs);
	mm_gc->regs = nullptr;
err_label:
	kfree(gc->label);
	gc->label = nullptr;
	return ret;
}

static struct gpio_chip *gpiochip_find_by_node(struct device_node *np)
{
	struct gpio_chip *gc, *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gc, &gpio_chips, list) {
		if (gc->fwnode == of_fwnode_handle(np)) {
			found = gc;
			break;
		}
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return found;
}

struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				  enum gpiod_flags flags)
{
	struct of_phandle_args args;
	struct gpio_chip *gc;
	struct gpio_desc *desc;
	char prop[32];
	unsigned long irqflags;

	if (!dev || !dev->of_node)
		return (struct gpio_desc *)ERR_PTR(-ENOENT);
	if (con_id)
		snprintf(prop, sizeof(prop), "%s-gpios", con_id);
	else
		snprintf(prop, sizeof(prop), "gpios");
	if (__of_parse_phandle_with_args(dev->of_node, prop, "#gpio-cells", 0, (int)idx, &args))
		return (struct gpio_desc *)ERR_PTR(-ENOENT);
	gc = gpiochip_find_by_node(args.np);
	of_node_put(args.np);
	if (!gc)
		return (struct gpio_desc *)ERR_PTR(-EPROBE_DEFER);
	if (args.args_count < 1 || args.args[0] >= gc->ngpio)
		return (struct gpio_desc *)ERR_PTR(-EINVAL);

	desc = &gc->descs[args.args[0]];
	spin_lock_irqsave(&gpio_lock, irqflags);
	if (desc->users && (desc->exclusive || !(flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE))) {
		spin_unlock_irqrestore(&gpio_lock, irqflags);
		return (struct gpio_desc *)ERR_PTR(-EBUSY);
	}
	desc->users++;
	desc->exclusive = !(flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE);
	spin_unlock_irqrestore(&gpio_lock, irqflags);
	return desc;
}

void gpiod_put(struct gpio_desc *desc)
{
	unsigned long flags;

	if (IS_ERR_OR_NULL(desc))
		return;
	spin_lock_irqsave(&gpio_lock, flags);
	if (desc->users && !--desc->users)
		desc->exclusive = false;
	spin_unlock_irqrestore(&gpio_lock, flags);
}

struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc) { return IS_ERR_OR_NULL(desc) ? nullptr : desc->gc; }

int desc_to_gpio(const struct gpio_desc *desc) { return desc->gc->base + (int)(desc - desc->gc->descs); }
