// Platform devices made from device-tree nodes: one per node, named after
// it, with its "reg" regions as memory resources; buses are walked
// recursively and a node's populated flag keeps anything from being
// created twice.
#define pr_fmt(fmt) "OF: " fmt
#include <zelvo/of_platform.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Turns device-tree nodes into registered platform devices and takes them down again. A populate
// or probe call picks a root and feeds nodes to a recursive creator, which claims a node through
// its populated flag, allocates, names and adds a device, and descends only where the node matches
// the bus table. Two node flags carry the state: one says the node has a device, the other that
// its children were walked, and teardown reads both to know what to undo. At start-up display
// nodes get devices early, under a sync-state pause that a late initcall lifts.
const struct of_device_id of_default_bus_match_table[] = {
	{.compatible = "simple-bus"},
	{.compatible = "simple-mfd"},
	{.compatible = "isa"},
	{}
};

// Nodes that describe something other than a device.
static const struct of_device_id of_skipped_node_table[] = {
	{.compatible = "operating-points-v2"},
	{}
};

static int of_dev_node_match(struct device *dev, const void *data) { return dev->of_node == data; }

struct platform_device *of_find_device_by_node(struct device_node *np)
{
	struct device *dev;

	// A null np would otherwise match the first device that has no node at all, since
	// of_dev_node_match just compares pointers.
	if (!np)
		return nullptr;
	dev = bus_find_device(&platform_bus_type, nullptr, np, of_dev_node_match);
	if (!dev)
		return nullptr;
	// The device lives as long as its node's registration; callers take no reference.
	put_device(dev);
	return to_platform_device(dev);
}

struct platform_device *of_device_alloc(struct device_node *np, const char *bus_id, struct device *parent)
{
	struct platform_device *dev;
	struct resource temp_res;
	int rc, i, num_reg = 0;

	dev = platform_device_alloc("", PLATFORM_DEVID_NONE);
	if (!dev)
		return nullptr;

	// This pass only counts, trying indexes from 0 until one fails: with three readable "reg"
	// entries it stops at index 3 and num_reg is 3. The loop below then fills an array of exactly
	// that size.
	while (of_address_to_resource(np, num_reg, &temp_res) == 0)
		num_reg++;
	if (num_reg) {
		struct resource *res = (struct resource *)kcalloc((size_t)num_reg, sizeof(*res), GFP_KERNEL);

		if (!res) {
			platform_device_put(dev);
			return nullptr;
		}
		dev->resource_count = (u32)num_reg;
		dev->resources = res;
		for (i = 0; i < num_reg; i++, res++) {
			rc = of_address_to_resource(np, i, res);
			WARN_ON(rc);
		}
	}

	dev->dev.of_node = np;
	dev->dev.fwnode = of_fwnode_handle(np);
	dev->dev.parent = parent ? parent : &platform_bus;
	// A name from the caller wins. The derived name has to wait until of_node is set, because
	// of_device_make_bus_id is given nothing but the device.
	if (bus_id)
		dev_set_name(&dev->dev, "%s", bus_id);
	else
		of_device_make_bus_id(&dev->dev);
	return dev;
}

// The device takes its name from the node; the platform name follows it.
static int of_device_add(struct platform_device *ofdev)
{
	BUG_ON(ofdev->dev.of_node == nullptr);
	// Runs once the device has been named, since it takes whatever dev_name returns at this
	// moment.
	ofdev->name = dev_name(&ofdev->dev);
	ofdev->id = PLATFORM_DEVID_NONE;
	return device_add(&ofdev->dev);
}

int of_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return of_device_add(pdev);
}

void of_device_unregister(struct platform_device *ofdev)
{
	// Board platform data is the board's, never the device's to free.
	ofdev->dev.platform_data = nullptr;
	device_unregister(&ofdev->dev);
}

// Returns null alike for a disabled node, a node that already has a device, and a failed
// allocation or add, so callers cannot tell these apart.
static struct platform_device *of_platform_device_create_pdata(struct device_node *np, const char *bus_id,
							       void *platform_data, struct device *parent)
{
	struct platform_device *dev;

	// Availability is tested first so that a disabled node is not marked. Test-and-set then claims
	// the node in one step: a second caller finds the flag set and backs out.
	if (!of_device_is_available(np) || of_node_test_and_set_flag(np, of_flag_populated))
		return nullptr;

	dev = of_device_alloc(np, bus_id, parent);
	if (!dev)
		goto err_clear_flag;

	// The mask covers 32-bit addresses. dma_mask is a pointer, so when it is unset it is aimed at
	// the coherent mask and both then share one value.
	dev->dev.coherent_dma_mask = 0xffffffffull;
	if (!dev->dev.dma_mask)
		dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
	dev->dev.bus = &platform_bus_type;
	dev->dev.platform_data = platform_data;
	of_msi_configure(&dev->dev, dev->dev.of_node);

	if (of_device_add(dev) != 0) {
		// Detached before the put, so that releasing the device cannot reach data that belongs to
		// the caller.
		dev->dev.platform_data = nullptr;
		platform_device_put(dev);
		goto err_clear_flag;
	}
	return dev;

err_clear_flag:
	// Gives the claim back; otherwise later calls would take the node for one that has a device.
	of_node_clear_flag(np, of_flag_populated);
	return nullptr;
}

struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id,
						  struct device *parent)
{
	return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

// A row for the node's compatible and address, else one for its compatible alone.
static const struct of_device_auxdata *of_dev_lookup(const struct of_device_auxdata *lookup,
						     struct device_node *np)
{
	const struct of_device_auxdata *auxdata;
	struct resource res;
	int compatible = 0;

	if (!lookup)
		return nullptr;
	for (auxdata = lookup; auxdata->compatible; auxdata++) {
		if (!of_device_is_compatible(np, auxdata->compatible))
			continue;
		compatible++;
		// The address decides only when the node has one. For a node at 0x1000 and rows at 0x2000
		// and 0x1000, the first row is passed over and the second returned; a node without an
		// address takes the first compatible row.
		if (!of_address_to_resource(np, 0, &res))
			if (res.start != auxdata->phys_addr)
				continue;
		return auxdata;
	}
	if (!compatible)
		return nullptr;
	// Reached when the compatible was listed but no address fitted. A row with neither address nor
	// name then serves as the general one.
	for (auxdata = lookup; auxdata->compatible; auxdata++) {
		if (!of_device_is_compatible(np, auxdata->compatible))
			continue;
		if (!auxdata->phys_addr && !auxdata->name)
			return auxdata;
	}
	return nullptr;
}

// A node that is skipped, or whose device could not be made, gives 0, so the caller's walk goes on
// to its siblings.
static int of_platform_bus_create(struct device_node *bus, const struct of_device_id *matches,
				  const struct of_device_auxdata *lookup, struct device *parent, bool strict)
{
	const struct of_device_auxdata *auxdata;
	struct device_node *child;
	struct platform_device *dev;
	const char *bus_id = nullptr;
	void *platform_data = nullptr;
	int rc = 0;

	// Strict populating takes only nodes that say what they are.
	if (strict && !of_get_property(bus, "compatible", nullptr))
		return 0;
	if (of_match_node(of_skipped_node_table, bus))
		return 0;
	if (of_node_check_flag(bus, of_flag_populated_bus))
		return 0;

	auxdata = of_dev_lookup(lookup, bus);
	if (auxdata) {
		bus_id = auxdata->name;
		platform_data = auxdata->platform_data;
	}
	// No AMBA bus on this platform.
	if (of_device_is_compatible(bus, "arm,primecell"))
		return 0;

	dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
	// A null dev stops the descent too, so a node claimed earlier does not have its children
	// walked from here.
	if (!dev || !of_match_node(matches, bus))
		return 0;

	for_each_child_of_node(bus, child) {
		rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
		if (rc) {
			of_node_put(child);
			break;
		}
	}
	// Set even after a broken-off walk, because of_platform_device_destroy recurses only where it
	// finds this flag.
	of_node_set_flag(bus, of_flag_populated_bus);
	return rc;
}

// Unlike of_platform_populate, this takes no lookup table, does not insist on a "compatible", may
// create the root itself, and ignores children of the root that do not match.
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent)
{
	struct device_node *child;
	int rc = 0;

	root = root ? of_node_get(root) : of_find_node_by_path("/");
	if (!root)
		return -EINVAL;
	if (of_match_node(matches, root)) {
		rc = of_platform_bus_create(root, matches, nullptr, parent, false);
	} else {
		for_each_child_of_node(root, child) {
			if (!of_match_node(matches, child))
				continue;
			rc = of_platform_bus_create(child, matches, nullptr, parent, false);
			if (rc) {
				of_node_put(child);
				break;
			}
		}
	}
	of_node_put(root);
	return rc;
}

// The root gets no device of its own. Its children do whether or not they match; matches decides
// only which of them are descended into.
int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
			 const struct of_device_auxdata *lookup, struct device *parent)
{
	struct device_node *child;
	int rc = 0;

	root = root ? of_node_get(root) : of_find_node_by_path("/");
	if (!root)
		return -EINVAL;

	// Suppliers wait for their consumers to appear before syncing state.
	device_links_supplier_sync_state_pause();
	for_each_child_of_node(root, child) {
		rc = of_platform_bus_create(child, matches, lookup, parent, true);
		if (rc) {
			of_node_put(child);
			break;
		}
	}
	device_links_supplier_sync_state_resume();
	of_node_set_flag(root, of_flag_populated_bus);
	of_node_put(root);
	return rc;
}

int of_platform_default_populate(struct device_node *root, const struct of_device_auxdata *lookup,
				 struct device *parent)
{
	return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

// Doubles as the callback of the child walks, where returning 0 for a device that is not ours lets
// the walk continue.
int of_platform_device_destroy(struct device *dev, void *data)
{
	// Only what populating made goes away here.
	if (!dev->of_node || !of_node_check_flag(dev->of_node, of_flag_populated))
		return 0;
	if (of_node_check_flag(dev->of_node, of_flag_populated_bus))
		device_for_each_child(dev, nullptr, of_platform_device_destroy);

	// Both flags are cleared before unregistering, as dev may be freed by that call and could not
	// be read afterwards.
	of_node_clear_flag(dev->of_node, of_flag_populated);
	of_node_clear_flag(dev->of_node, of_flag_populated_bus);
	if (dev->bus == &platform_bus_type)
		of_device_unregister(to_platform_device(dev));
	return 0;
}

void of_platform_depopulate(struct device *parent)
{
	if (parent->of_node && of_node_check_flag(parent->of_node, of_flag_populated_bus)) {
		// The newest children go first, so a device is removed before the siblings that were there
		// when it was added.
		device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
		of_node_clear_flag(parent->of_node, of_flag_populated_bus);
	}
}

static void devm_of_platform_populate_release(struct device *dev, void *res)
{
	of_platform_depopulate(*(struct device **)res);
}

int devm_of_platform_populate(struct device *dev)
{
	struct device **ptr;
	int ret;

	if (!dev)
		return -EINVAL;
	// Allocated before populating, so that running out of memory is noticed while there is still
	// nothing to undo.
	ptr = (struct device **)devres_alloc(devm_of_platform_populate_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
	if (ret) {
		devres_free(ptr);
	} else {
		*ptr = dev;
		devres_add(dev, ptr);
	}
	return ret;
}

static int devm_of_platform_match(struct device *dev, void *res, void *data)
{
	struct device **ptr = (struct device **)res;

	if (!ptr) {
		WARN_ON(!ptr);
		return 0;
	}
	return *ptr == data;
}

void devm_of_platform_depopulate(struct device *dev)
{
	// Finds the record whose stored pointer is dev and runs its release now, which depopulates
	// early; having no such record triggers the warning.
	int ret = devres_release(dev, devm_of_platform_populate_release, devm_of_platform_match, dev);

	WARN_ON(ret);
}

/*
 * Start-up: the board code decides what else to populate; here only the
 * display devices are made, and supplier sync-state waits until late
 * start-up so that every consumer the boards create is there first.
 */
int of_platform_boot_populate(void)
{
	struct device_node *node, *boot_display = nullptr;
	struct platform_device *dev;
	int display_number = 0;
	int ret;

	device_links_supplier_sync_state_pause();
	if (!of_have_populated_dt())
		return -ENODEV;

	if (of_chosen && of_property_read_bool(of_chosen, "zelvo,bootx-noscreen")) {
		dev = platform_device_alloc("bootx-noscreen", 0);
		if (WARN_ON(!dev))
			return -ENOMEM;
		ret = platform_device_add(dev);
		if (WARN_ON(ret)) {
			platform_device_put(dev);
			return ret;
		}
	}

	for (node = of_find_node_by_type(nullptr, "display"); node; node = of_find_node_by_type(node, "display")) {
		if (!of_get_property(node, "zelvo,opened", nullptr) ||
		    !of_get_property(node, "zelvo,boot-display", nullptr))
			continue;
		dev = of_platform_device_create(node, "of-display", nullptr);
		if (WARN_ON(!dev))
			return -ENOMEM;
		boot_display = node;
		display_number++;
		break;
	}

	// Numbering carries on from the first loop: after a boot display the next one is
	// "of-display.1", without one it is "of-display.0".
	for (node = of_find_node_by_type(nullptr, "display"); node; node = of_find_node_by_type(node, "display")) {
		// Eleven characters of "of-display.", two digits and the terminator fill 14 bytes. For
		// number 100 snprintf returns 14, and the node is skipped rather than given a clipped
		// name.
		char buf[14];

		if (!of_get_property(node, "zelvo,opened", nullptr) || node == boot_display)
			continue;
		ret = snprintf(buf, sizeof(buf), "of-display.%d", display_number++);
		if (ret < (int)sizeof(buf))
			of_platform_device_create(node, buf, nullptr);
	}
	return 0;
}
arch_initcall_sync(of_platform_boot_populate);

int of_platform_boot_sync_state(void)
{
	// Matches the pause in of_platform_boot_populate, which is taken before that function's first
	// early return and so is in force even without a tree.
	device_links_supplier_sync_state_resume();
	return 0;
}
late_initcall_sync(of_platform_boot_sync_state);
