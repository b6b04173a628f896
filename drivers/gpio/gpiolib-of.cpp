/*
 * Device-tree GPIO bindings, as far as the library needs them so far: a
 * consumer's "<function>-gpios" (or "-gpio") specifiers resolved to lines
 * with their flags, the default two-cell translation, and chips whose
 * registers are one mapped window of their node.
 */
#include "gpiolib.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

// Specifier flags of the second cell.
enum {
	OF_GPIO_ACTIVE_LOW = 1 << 0,
	OF_GPIO_SINGLE_ENDED = 1 << 1,
	OF_GPIO_OPEN_DRAIN = 1 << 2,
	OF_GPIO_TRANSITORY = 1 << 3,
	OF_GPIO_PULL_UP = 1 << 4,
	OF_GPIO_PULL_DOWN = 1 << 5,
	OF_GPIO_PULL_DISABLE = 1 << 6,
};

#define OF_GPIO_MAX_CELLS 16

static const char *const gpio_suffixes[] = {"gpios", "gpio"};

static void of_gpio_propname(char *buf, size_t size, const char *con_id, const char *suffix)
{
	if (con_id)
		snprintf(buf, size, "%s-%s", con_id, suffix);
	else
		snprintf(buf, size, "%s", suffix);
}

int of_gpio_two_cell_xlate(struct gpio_chip *gc, const struct of_phandle_args *gpiospec, u32 *flags)
{
	if (WARN_ON(gc->of_cells < 2))
		return -EINVAL;
	if (WARN_ON(gpiospec->args_count < (int)gc->of_cells))
		return -EINVAL;
	if (gpiospec->args[0] >= gc->ngpio)
		return -EINVAL;
	if (flags)
		*flags = gpiospec->args[1];
	return (int)gpiospec->args[0];
}

static bool of_gpiochip_match_node_and_xlate(struct gpio_chip *gc, const void *data)
{
	const struct of_phandle_args *gpiospec = (const struct of_phandle_args *)data;

	return __dev_fwnode(&gc->gpio_dev->dev) == of_fwnode_handle(gpiospec->np) && gc->of_translate &&
	       gc->of_translate(gc, gpiospec, nullptr) >= 0;
}

static struct gpio_desc *of_gpio_parse_property(struct device_node *np, const char *propname, unsigned int index,
						u32 *flags)
{
	struct of_phandle_args gpiospec;
	struct gpio_device *gdev;
	struct gpio_desc *desc;
	int ret;

	ret = of_parse_phandle_with_args_map(np, propname, "gpio", (int)index, &gpiospec);
	if (ret)
		return (struct gpio_desc *)ERR_PTR(ret);
	gdev = gpio_device_find(&gpiospec, of_gpiochip_match_node_and_xlate);
	if (!gdev) {
		desc = (struct gpio_desc *)ERR_PTR(-EPROBE_DEFER);
		goto out;
	}
	{
		struct gpio_chip *gc = READ_ONCE(gdev->chip);

		if (!gc || gpiospec.args_count != (int)gc->of_cells) {
			desc = (struct gpio_desc *)ERR_PTR(-EINVAL);
		} else {
			ret = gc->of_translate(gc, &gpiospec, flags);
			desc = ret < 0 ? (struct gpio_desc *)ERR_PTR(ret) : gpio_device_desc(gdev, (unsigned int)ret);
		}
	}
	gpio_device_put(gdev);
out:
	of_node_put(gpiospec.np);
	return desc;
}

static unsigned long of_convert_gpio_flags(u32 flags)
{
	unsigned long lflags = 0;

	if (flags & OF_GPIO_ACTIVE_LOW)
		lflags |= GPIO_LOOKUP_ACTIVE_LOW;
	if (flags & OF_GPIO_SINGLE_ENDED)
		lflags |= (flags & OF_GPIO_OPEN_DRAIN) ? GPIO_LOOKUP_OPEN_DRAIN : GPIO_LOOKUP_OPEN_SOURCE;
	if (flags & OF_GPIO_TRANSITORY)
		lflags |= GPIO_LOOKUP_TRANSITORY;
	if (flags & OF_GPIO_PULL_UP)
		lflags |= GPIO_LOOKUP_PULL_UP;
	if (flags & OF_GPIO_PULL_DOWN)
		lflags |= GPIO_LOOKUP_PULL_DOWN;
	if (flags & OF_GPIO_PULL_DISABLE)
		lflags |= GPIO_LOOKUP_PULL_DISABLE;
	return lflags;
}

struct gpio_desc *of_gpio_lookup(struct device_node *np, const char *con_id, unsigned int idx,
				 unsigned long *lookupflags)
{
	struct gpio_desc *desc = (struct gpio_desc *)ERR_PTR(-ENOENT);
	char propname[32];
	u32 of_flags = 0;

	for (const char *suffix : gpio_suffixes) {
		of_gpio_propname(propname, sizeof(propname), con_id, suffix);
		desc = of_gpio_parse_property(np, propname, idx, &of_flags);
		if (desc != ERR_PTR(-ENOENT))
			break;
	}
	if (IS_ERR(desc))
		return desc;
	*lookupflags = of_convert_gpio_flags(of_flags);
	return desc;
}

int of_gpio_count(const struct fwnode_handle *fwnode, const char *con_id)
{
	const struct device_node *np = to_of_node(fwnode);
	char propname[32];
	int count = -ENOENT;

	for (const char *suffix : gpio_suffixes) {
		of_gpio_propname(propname, sizeof(propname), con_id, suffix);
		count = of_count_phandle_with_args(np, propname, "#gpio-cells");
		if (count > 0)
			break;
	}
	return count ? count : -ENOENT;
}

int of_gpiochip_setup(struct gpio_chip *gc)
{
	if (!to_of_node(__dev_fwnode(&gc->gpio_dev->dev)))
		return 0;
	if (!gc->of_translate) {
		gc->of_cells = 2;
		gc->of_translate = of_gpio_two_cell_xlate;
	}
	if (gc->of_cells > OF_GPIO_MAX_CELLS)
		return -EINVAL;
	return 0;
}

void of_gpiochip_teardown(struct gpio_chip *gc) {}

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
	if (mm_gc->save_regs)
		mm_gc->save_regs(mm_gc);
	fwnode_handle_put(gc->fwnode);
	gc->fwnode = of_fwnode_handle(of_node_get(np));
	ret = gpiochip_add_data(gc, data);
	if (ret)
		goto err_map;
	return 0;

err_map:
	fwnode_handle_put(gc->fwnode);
	gc->fwnode = nullptr;
	iounmap(mm_gc->regs);
	mm_gc->regs = nullptr;
err_label:
	kfree(gc->label);
	gc->label = nullptr;
	return ret;
}

void of_mm_gpiochip_remove(struct of_mm_gpio_chip *mm_gc)
{
	struct gpio_chip *gc = &mm_gc->gc;

	gpiochip_remove(gc);
	iounmap(mm_gc->regs);
	kfree(gc->label);
	gc->label = nullptr;
}
