/*
 * Device-tree GPIO bindings: a consumer's "<function>-gpios" (or "-gpio")
 * specifiers resolved to lines with their flags, with the quirks of old
 * bindings (legacy names, forced polarities, legacy open drain); the
 * default two-cell translation; "gpio-hog" children applied at chip
 * registration; chips whose registers are one mapped window of their
 * node; and the "gpio-export" driver that exports lines a board names.
 */
#include "gpiolib.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/gpio.h>
#include <zelvo/init.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

// Specifier flags of the second cell.
enum {
	// These bits are the tree's own format: of_gpio_two_cell_xlate hands the second cell through
	// unchanged, so renumbering them would misread existing trees. of_convert_gpio_flags turns
	// them into lookup flags.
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
	// With con_id "reset" and suffix "gpios" this gives "reset-gpios"; without a con_id it gives
	// plain "gpios". The callers' 32-byte buffers hold a con_id of up to 25 characters with the
	// longer suffix, and snprintf cuts anything beyond.
	if (con_id)
		snprintf(buf, size, "%s-%s", con_id, suffix);
	else
		snprintf(buf, size, "%s", suffix);
}

// Returns the line offset from the first cell and stores the second cell as flags. On a chip with
// 8 lines, cells <3 1> give offset 3 and flags 1 (active low), while a first cell of 8 is refused.
// flags may be null when only the offset matters.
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

	// Several chips can share one node, so the node alone does not decide: the chip must also
	// accept the specifier. This is a trial translation with null flags, so an of_translate hook
	// has to cope with that.
	return __dev_fwnode(&gc->gpio_dev->dev) == of_fwnode_handle(gpiospec->np) && gc->of_translate &&
	       gc->of_translate(gc, gpiospec, nullptr) >= 0;
}

// Forces a handle's polarity, saying so when the tree said otherwise.
static void force_polarity(const struct device_node *np, bool active_high, u32 *flags)
{
	if (active_high) {
		if (*flags & OF_GPIO_ACTIVE_LOW) {
			pr_warn("%s GPIO handle specifies active low - ignored\n", of_node_full_name(np));
			*flags &= ~OF_GPIO_ACTIVE_LOW;
		}
	} else {
		if (!(*flags & OF_GPIO_ACTIVE_LOW))
			pr_info("%s enforce active low on GPIO handle\n", of_node_full_name(np));
		*flags |= OF_GPIO_ACTIVE_LOW;
	}
}

// Old bindings whose handles carry the wrong polarity.
static const struct {
	const char *compatible;
	// Compared with the property name actually read, so a fix applies only when the line was found
	// under the old name, not under "reset-gpios".
	const char *propname;
	bool active_high;
} polarity_fixes[] = {
	{"himax,hx8357", "gpios-reset", false},
	{"himax,hx8369", "gpios-reset", false},
};

// Corrects the flags after translation, when the consumer's node and property are still known.
// Later steps override earlier ones, and flags must not be null.
static void apply_binding_quirks(const struct device_node *np, const char *propname, u32 *flags, unsigned int index)
{
	for (const auto &fix : polarity_fixes)
		if (of_device_is_compatible(np, fix.compatible) && !strcmp(propname, fix.propname))
			force_polarity(np, fix.active_high, flags);

	// Looks only at the node, not at propname, so it covers whichever property of that regulator
	// is being read.
	if (of_device_is_compatible(np, "reg-fixed-voltage") && of_property_read_bool(np, "gpio-open-drain")) {
		*flags |= OF_GPIO_SINGLE_ENDED | OF_GPIO_OPEN_DRAIN;
		pr_info("%s uses legacy open drain flag - update the DTS if you can\n", of_node_full_name(np));
	}

	// Chip selects: the device at that index says its polarity.
	if (!strcmp(propname, "cs-gpios") && of_property_present(np, "cs-gpios")) {
		struct device_node *child;
		u32 cs;

		for_each_available_child_of_node(np, child) {
			// The index into "cs-gpios" is the chip select number, matched with the child's "reg":
			// entry 1 takes its polarity from the child with reg 1. With no such child the
			// specifier's own flag stands.
			if (of_property_read_u32(child, "reg", &cs) || cs != index)
				continue;
			// The child's property wins over the specifier: without "spi-cs-high" the select
			// becomes active low even if the cell says active high.
			force_polarity(child, of_property_read_bool(child, "spi-cs-high"), flags);
			// Leaving the loop early keeps the iterator's reference on the child, so it is dropped
			// by hand.
			of_node_put(child);
			break;
		}
	}
}

// The line of a specifier on its chip: the descriptor or an error.
static struct gpio_desc *spec_to_desc(struct gpio_device *gdev, const struct of_phandle_args *gpiospec,
					   u32 *flags)
{
	struct gpio_chip *gc = READ_ONCE(gdev->chip);
	int ret;

	// The chip pointer may be null, and the cell count must match exactly before of_translate
	// reads the cells.
	if (!gc || gpiospec->args_count != (int)gc->of_cells)
		return (struct gpio_desc *)ERR_PTR(-EINVAL);
	ret = gc->of_translate(gc, gpiospec, flags);
	if (ret < 0)
		return (struct gpio_desc *)ERR_PTR(ret);
	return gpio_device_desc(gdev, (unsigned int)ret);
}

struct gpio_desc *of_gpio_parse_property(struct device_node *np, const char *propname, unsigned int index,
					 u32 *flags)
{
	struct of_phandle_args gpiospec;
	struct gpio_device *gdev;
	struct gpio_desc *desc;
	int ret;

	// On success gpiospec.np carries a node reference, which is why the later paths all leave
	// through out.
	ret = of_parse_phandle_with_args_map(np, propname, "gpio", (int)index, &gpiospec);
	if (ret)
		return (struct gpio_desc *)ERR_PTR(ret);
	gdev = gpio_device_find(&gpiospec, of_gpiochip_match_node_and_xlate);
	if (!gdev) {
		// The specifier is valid but no registered chip accepts it yet, so the consumer is told to
		// try again later.
		desc = (struct gpio_desc *)ERR_PTR(-EPROBE_DEFER);
		goto out;
	}
	desc = spec_to_desc(gdev, &gpiospec, flags);
	gpio_device_put(gdev);
	// Callers passing null flags get the line without any quirk applied.
	if (flags && !IS_ERR(desc))
		apply_binding_quirks(np, propname, flags, index);
out:
	of_node_put(gpiospec.np);
	return desc;
}

int of_get_named_gpio(struct device_node *np, const char *propname, int index)
{
	// A bare number cannot carry polarity, so the flags are not asked for and callers do not learn
	// whether the line is active low.
	struct gpio_desc *desc = of_gpio_parse_property(np, propname, (unsigned int)index, nullptr);

	if (IS_ERR(desc))
		return (int)PTR_ERR(desc);
	return desc_to_gpio(desc);
}

// Names old bindings used for a function, and whom they apply to.
static const struct {
	const char *con_id;
	const char *legacy_id;
	const char *compatible;
} legacy_names[] = {
	{"reset", "gpios-reset", "himax,hx8357"},
	{"reset", "gpios-reset", "himax,hx8369"},
	{"miso", "gpio-miso", "spi-gpio"},
	{"mosi", "gpio-mosi", "spi-gpio"},
	{"sck", "gpio-sck", "spi-gpio"},
};

static struct gpio_desc *lookup_legacy_name(struct device_node *np, const char *con_id, unsigned int idx,
					     u32 *of_flags)
{
	if (!con_id)
		return (struct gpio_desc *)ERR_PTR(-ENOENT);
	for (const auto &r : legacy_names) {
		struct gpio_desc *desc;

		// Both the function and the binding must match, so a "reset" on an unrelated device never
		// falls back to an old name.
		if (strcmp(r.con_id, con_id) || !of_device_is_compatible(np, r.compatible))
			continue;
		desc = of_gpio_parse_property(np, r.legacy_id, idx, of_flags);
		// Anything but -ENOENT means the old property is there, so even an error such as
		// -EPROBE_DEFER ends the search and reaches the caller.
		if (desc != ERR_PTR(-ENOENT)) {
			pr_info("%s uses legacy gpio name '%s' instead of '%s-gpios'\n", np->name, r.legacy_id,
				con_id);
			return desc;
		}
	}
	return (struct gpio_desc *)ERR_PTR(-ENOENT);
}

// Bindings with nothing to find here: the board tables may still know.
static struct gpio_desc *lookup_nothing(struct device_node *np, const char *con_id, unsigned int idx,
					   u32 *of_flags)
{
	return (struct gpio_desc *)ERR_PTR(-ENOENT);
}

static unsigned long of_convert_gpio_flags(u32 flags)
{
	unsigned long lflags = 0;

	if (flags & OF_GPIO_ACTIVE_LOW)
		lflags |= GPIO_LOOKUP_ACTIVE_LOW;
	// Open drain counts only together with single-ended: 6 (2 + 4) gives open drain, 2 alone gives
	// open source, and 4 alone adds nothing.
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

// Tries "<con_id>-gpios", then "<con_id>-gpio", then the workarounds in order, moving on only
// after -ENOENT. lookupflags is written only on success.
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
	static struct gpio_desc *(*const workarounds[])(struct device_node *, const char *, unsigned int, u32 *) = {
		lookup_legacy_name,
		lookup_nothing,
	};
	for (auto *workaround : workarounds) {
		// Tested before each workaround, so a line or a real error found earlier is not
		// overwritten.
		if (desc != ERR_PTR(-ENOENT))
			break;
		desc = workaround(np, con_id, idx, &of_flags);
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

	// SPI controllers whose chip selects were listed under plain "gpios".
	if (con_id && !strcmp(con_id, "cs") &&
	    (of_device_is_compatible(np, "fsl,spi") || of_device_is_compatible(np, "aeroflexgaisler,spictrl") ||
	     of_device_is_compatible(np, "ibm,ppc4xx-spi"))) {
		// If plain "gpios" lists nothing, the count falls through to the usual names.
		count = of_count_phandle_with_args(np, "gpios", "#gpio-cells");
		if (count > 0)
			return count;
	}

	for (const char *suffix : gpio_suffixes) {
		of_gpio_propname(propname, sizeof(propname), con_id, suffix);
		count = of_count_phandle_with_args(np, propname, "#gpio-cells");
		if (count > 0)
			break;
	}
	// An empty property counts as absent, so the result is either positive or a negative error,
	// never zero.
	return count ? count : -ENOENT;
}

// Entry idx of a hog node: its line, name, lookup and request flags.
// An error ends the node's entries.
static struct gpio_desc *hog_entry(struct device_node *np, struct gpio_chip *gc, unsigned int idx,
					   const char **name, unsigned long *lflags, enum gpiod_flags *dflags)
{
	struct device_node *chip_np = to_of_node(__dev_fwnode(&gc->gpio_dev->dev));
	struct of_phandle_args gpiospec = {};
	struct gpio_desc *desc;
	u32 tmp, of_flags = 0;
	int ret;

	// A hog sits inside its chip's node and its "gpios" has no phandle, so the cell count comes
	// from the chip's node and the specifier is built by hand.
	ret = of_property_read_u32(chip_np, "#gpio-cells", &tmp);
	if (ret)
		return (struct gpio_desc *)ERR_PTR(ret);
	// Bounds the loop below, which writes into the fixed args array.
	if (tmp > MAX_PHANDLE_ARGS)
		return (struct gpio_desc *)ERR_PTR(-EINVAL);
	gpiospec.np = chip_np;
	gpiospec.args_count = (int)tmp;
	for (u32 i = 0; i < tmp; i++) {
		// Entries lie back to back: with two cells, entry 1 is read from cells 2 and 3. Reading
		// past the last entry fails, and that is how hog_node learns that the list has ended.
		ret = of_property_read_u32_index(np, "gpios", idx * tmp + i, &gpiospec.args[i]);
		if (ret)
			return (struct gpio_desc *)ERR_PTR(ret);
	}
	desc = spec_to_desc(gc->gpio_dev, &gpiospec, &of_flags);
	if (IS_ERR(desc))
		return desc;
	*lflags = of_convert_gpio_flags(of_flags);

	// The first state property found wins, in the order input, output-low, output-high, and it
	// holds for every entry of the node.
	if (of_property_read_bool(np, "input")) {
		*dflags = GPIOD_INPUT;
	} else if (of_property_read_bool(np, "output-low")) {
		*dflags = GPIOD_DRIVE_LOW;
	} else if (of_property_read_bool(np, "output-high")) {
		*dflags = GPIOD_DRIVE_HIGH;
	} else {
		pr_warn("GPIO line %d (%pOFn): no hogging state specified, bailing out\n", desc_to_gpio(desc), np);
		return (struct gpio_desc *)ERR_PTR(-EINVAL);
	}
	if (of_property_read_string(np, "line-name", name))
		*name = np->name;
	return desc;
}

static int hog_node(struct gpio_chip *gc, struct device_node *hog)
{
	for (unsigned int i = 0;; i++) {
		// Set by hog_entry whenever it finds a line.
		enum gpiod_flags dflags = GPIOD_ASIS;
		unsigned long lflags = 0;
		const char *name;
		struct gpio_desc *desc = hog_entry(hog, gc, i, &name, &lflags, &dflags);
		int ret;

		// The end of the list and a bad entry look the same here: both stop the node without
		// failing the chip. Only a failed gpiod_hog_line is passed up.
		if (IS_ERR(desc))
			break;
		ret = gpiod_hog_line(desc, name, lflags, dflags);
		if (ret < 0)
			return ret;
	}
	// No platform device for a hog.
	of_node_set_flag(hog, of_flag_populated);
	return 0;
}

int of_gpiochip_setup(struct gpio_chip *gc)
{
	struct device_node *np = to_of_node(__dev_fwnode(&gc->gpio_dev->dev));
	struct device_node *child;
	int ret;

	if (!np)
		return 0;
	// The defaults are set only as a pair: a chip that brings its own of_translate must set
	// of_cells too. This comes before the hogs, whose entries are already translated through these
	// fields.
	if (!gc->of_translate) {
		gc->of_cells = 2;
		gc->of_translate = of_gpio_two_cell_xlate;
	}
	if (gc->of_cells > OF_GPIO_MAX_CELLS)
		return -EINVAL;
	for_each_available_child_of_node(np, child) {
		if (!of_property_read_bool(child, "gpio-hog"))
			continue;
		ret = hog_node(gc, child);
		if (ret) {
			// An early return must drop the reference the loop holds on the child.
			of_node_put(child);
			return ret;
		}
	}
	return 0;
}

void of_gpiochip_teardown(struct gpio_chip *gc) {}

// Maps the node's first register window and registers the chip on it. On failure the steps taken
// are undone in reverse, label and regs end up null, and the error is logged.
int of_mm_gpiochip_add_data(struct device_node *np, struct of_mm_gpio_chip *mm_gc, void *data)
{
	struct gpio_chip *gc = &mm_gc->gc;
	int ret;

	gc->label = kasprintf(GFP_KERNEL, "%pOF", np);
	if (!gc->label) {
		ret = -ENOMEM;
		goto err_label;
	}
	mm_gc->regs = of_iomap(np, 0);
	if (!mm_gc->regs) {
		ret = -ENOMEM;
		goto err_label;
	}
	gc->base = -1;
	// Runs once the registers are mapped and before the chip is registered, so the hook can read
	// them before consumers change them.
	if (mm_gc->save_regs)
		mm_gc->save_regs(mm_gc);
	// The chip's former node reference is dropped before a new one on np takes its place; the
	// error path gives that one back.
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
	// Also reached when the label could not be allocated, where kfree of null does nothing.
	kfree(gc->label);
	gc->label = nullptr;
	pr_err("%pOF: GPIO chip registration failed with status %d\n", np, ret);
	return ret;
}

void of_mm_gpiochip_remove(struct of_mm_gpio_chip *mm_gc)
{
	struct gpio_chip *gc = &mm_gc->gc;

	// The chip goes first, since its operations may touch the registers until it is removed.
	gpiochip_remove(gc);
	iounmap(mm_gc->regs);
	kfree(gc->label);
	gc->label = nullptr;
}

/* ---- Exports a board's tree asks for ------------------------------------ */

static int export_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	struct device_node *cnp;
	unsigned int nb = 0;

	for_each_available_child_of_node(np, cnp) {
		const char *name = nullptr;
		int max_gpio = 1;
		bool dmc;

		of_property_read_string(cnp, "gpio-export,name", &name);
		// A named child exports only its first line, because one name cannot serve several. An
		// unnamed child exports each entry, and a negative count simply skips the loop.
		if (!name)
			max_gpio = of_count_phandle_with_args(cnp, "gpios", "#gpio-cells");
		for (int i = 0; i < max_gpio; i++) {
			struct gpio_desc *desc;
			unsigned long flags = 0;
			u32 of_flags = 0, val;
			int gpio;

			desc = of_gpio_parse_property(cnp, "gpios", (unsigned int)i, &of_flags);
			// A line that cannot be resolved fails the whole probe, and the lines requested so far
			// are released with the device's resources. A line that resolves but cannot be
			// requested is merely skipped below.
			if (IS_ERR(desc)) {
				of_node_put(cnp);
				return (int)PTR_ERR(desc);
			}
			gpio = desc_to_gpio(desc);
			// The value is the physical level, since gpio_request_one drives outputs raw: 1 drives
			// the pin high even on an active-low line. Without the property the line becomes an
			// input.
			if (!of_property_read_u32(cnp, "gpio-export,output", &val))
				flags = val ? GPIO_LEGACY_OUT_HIGH : GPIO_LEGACY_OUT_LOW;
			else
				flags = GPIO_LEGACY_IN;
			if (of_flags & OF_GPIO_ACTIVE_LOW)
				flags |= GPIO_LEGACY_ACTIVE_LOW;
			if (devm_gpio_request_one(&pdev->dev, gpio, flags, name ? name : cnp->full_name))
				continue;
			dmc = of_property_read_bool(cnp, "gpio-export,direction_may_change");
			gpio_export_with_name(gpio_to_desc(gpio), dmc, name);
			nb++;
		}
	}
	dev_info(&pdev->dev, "%d gpio(s) exported\n", nb);
	return 0;
}

static const struct of_device_id export_match[] = {
	{.name = "", .type = "", .compatible = "gpio-export", .data = nullptr},
	{},
};

static struct platform_driver export_driver;

int gpio_export_driver_start(void)
{
	export_driver.probe = export_probe;
	export_driver.driver.name = "gpio-export";
	export_driver.driver.of_match_table = export_match;
	return platform_driver_register(&export_driver);
}
device_initcall(gpio_export_driver_start);
