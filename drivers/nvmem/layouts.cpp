// Nvmem layouts: cells described in the device tree (directly under the
// provider's node, or in a fixed "nvmem-layout" container), "mac-base"
// cells that give a base MAC address plus the consumer's index, and the
// "nvmem-layout" bus on which drivers that parse a layout of their own bind.
#include "internals.h"

#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net_utils.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#define ETH_ALEN_BYTES 6

// ---- MAC-address cells ----

// The index added to the six bytes as one 48-bit big-endian number.
static void mac_base_add_index(u8 *mac, int index)
{
	// The six bytes are gathered in the low 48 bits, first byte highest, so that a carry crosses
	// byte borders: 02:00:00:00:00:ff plus index 1 gives 02:00:00:00:01:00.
	u64 value = 0;

	for (int i = 0; i < ETH_ALEN_BYTES; i++)
		value = value << 8 | mac[i];
	// Going through s64 sign-extends a negative index, so that adding it subtracts: -1 turns a
	// last byte of 10 into 0f. What carries beyond 48 bits stays in the upper bytes of value,
	// which are not written back, so ff:ff:ff:ff:ff:ff plus 1 wraps to all zeroes.
	value += (u64)(s64)index;
	for (int i = ETH_ALEN_BYTES - 1; i >= 0; i--) {
		mac[i] = (u8)value;
		value >>= 8;
	}
}

static int mac_base_finish(u8 *mac, int index, void *buf)
{
	// The shared last step of the three converters: whatever form was stored, buf ends up with six
	// binary bytes at its start.
	if (index)
		mac_base_add_index(mac, index);
	memcpy(buf, mac, ETH_ALEN_BYTES);
	return 0;
}

int mac_base_from_raw(void *, const char *, int index, unsigned int, void *buf, size_t bytes)
{
	u8 mac[ETH_ALEN_BYTES];

	if (WARN_ON(bytes != ETH_ALEN_BYTES))
		return -EINVAL;
	memcpy(mac, buf, ETH_ALEN_BYTES);
	return mac_base_finish(mac, index, buf);
}

int mac_base_from_hex(void *, const char *, int index, unsigned int, void *buf, size_t bytes)
{
	const u8 *text = (const u8 *)buf;
	// Decoded apart from buf, which is both source and destination: a bad digit in the last pair
	// returns -EINVAL with buf still as it was read.
	u8 mac[ETH_ALEN_BYTES];

	if (WARN_ON(bytes != 2 * ETH_ALEN_BYTES))
		return -EINVAL;
	for (int i = 0; i < ETH_ALEN_BYTES; i++) {
		// High nibble first: "1a" gives 1 << 4 | 10 = 0x1a. hex_to_bin answers a non-digit with a
		// negative number, so both halves are tested before they are combined.
		int hi = hex_to_bin(text[2 * i]), lo = hex_to_bin(text[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return -EINVAL;
		mac[i] = (u8)(hi << 4 | lo);
	}
	return mac_base_finish(mac, index, buf);
}

int mac_base_from_text(void *, const char *, int index, unsigned int, void *buf, size_t bytes)
{
	u8 mac[ETH_ALEN_BYTES];

	// Six pairs of digits and five separators make 3 * 6 - 1 = 17 characters; a terminator is not
	// counted.
	if (WARN_ON(bytes != 3 * ETH_ALEN_BYTES - 1))
		return -EINVAL;
	if (!mac_pton((const char *)buf, mac))
		return -EINVAL;
	return mac_base_finish(mac, index, buf);
}

// ---- Cells from the device tree ----

static void nvmem_layout_fixup_mac_base(struct device_node *container, struct device_node *child,
					struct nvmem_cell_spec *info)
{
	// Both nodes must agree: a "mac-base" cell outside a "fixed-layout" container keeps its size
	// and gets no converter here.
	if (!of_device_is_compatible(container, "fixed-layout") || !of_device_is_compatible(child, "mac-base"))
		return;
	// The size from "reg" tells the stored form: 6 is binary, 12 bare hex digits, 17 separated
	// text. raw_len keeps the stored length, which the converters check, while bytes becomes the
	// six that the consumer receives.
	switch (info->bytes) {
	case ETH_ALEN_BYTES:
		info->raw_len = ETH_ALEN_BYTES;
		info->post_read = mac_base_from_raw;
		break;
	case 2 * ETH_ALEN_BYTES:
		info->raw_len = 2 * ETH_ALEN_BYTES;
		info->bytes = ETH_ALEN_BYTES;
		info->post_read = mac_base_from_hex;
		break;
	case 3 * ETH_ALEN_BYTES - 1:
		info->raw_len = 3 * ETH_ALEN_BYTES - 1;
		info->bytes = ETH_ALEN_BYTES;
		info->post_read = mac_base_from_text;
		break;
	default:
		// Another size: added as described, without post-processing.
		break;
	}
}

// A child without "reg" is skipped, not an error. The first failure ends the walk, and cells added
// by earlier turns are not taken back here.
int nvmem_cells_from_dt(struct nvmem_device *nvmem, struct device_node *np)
{
	struct device_node *child;
	char name[64];
	int len, ret;

	if (!np)
		return 0;
	for_each_child_of_node(np, child)
	{
		struct nvmem_cell_spec info = {};
		const __be32 *addr = (const __be32 *)of_get_property(child, "reg", &len);

		if (!addr)
			continue;
		// len is in bytes: offset and size need two cells, 8 bytes, and a shorter property would
		// be read past its end.
		if (len < 2 * (int)sizeof(u32)) {
			dev_err(&nvmem->dev, "nvmem: invalid reg on %pOF\n", child);
			return -EINVAL;
		}
		info.offset = be32_to_cpu(*addr++);
		info.bytes = be32_to_cpu(*addr);
		snprintf(name, sizeof(name), "%pOFn", child);
		info.name = name;

		addr = (const __be32 *)of_get_property(child, "bits", &len);
		// A "bits" property of another length is ignored, which leaves a cell of whole bytes. The
		// bit offset counts within the first byte, 0 to 7; larger shifts belong in the "reg"
		// offset.
		if (addr && len == 2 * (int)sizeof(u32)) {
			info.bit_offset = be32_to_cpu(*addr++);
			info.nbits = be32_to_cpu(*addr);
			if (info.bit_offset >= BITS_PER_BYTE || info.nbits < 1) {
				dev_err(&nvmem->dev, "nvmem: invalid bits on %pOF\n", child);
				return -EINVAL;
			}
		}
		info.np = child;
		if (nvmem->fixup_cell)
			nvmem->fixup_cell(nvmem, &info);
		// Comes after the provider's hook, so it sees the size that the hook leaves, and before
		// the cell is added, so the record gets the converter and raw_len.
		nvmem_layout_fixup_mac_base(np, child, &info);

		// The record keeps its own copy of the name.
		ret = nvmem_add_one_cell(nvmem, &info);
		if (ret)
			return ret;
	}
	return 0;
}

struct device_node *of_nvmem_layout_get_container(struct nvmem_device *nvmem)
{
	if (!nvmem->dev.of_node)
		return nullptr;
	return of_get_child_by_name(nvmem->dev.of_node, "nvmem-layout");
}

int nvmem_add_cells_from_fixed_layout(struct nvmem_device *nvmem)
{
	struct device_node *layout_np = of_nvmem_layout_get_container(nvmem);

	if (!layout_np || !of_device_is_compatible(layout_np, "fixed-layout"))
		return 0;
	return nvmem_cells_from_dt(nvmem, layout_np);
}

// ---- The "nvmem-layout" bus ----

static inline struct nvmem_layout_device *to_nvmem_layout_device(struct device *dev)
{
	return container_of(dev, struct nvmem_layout_device, dev);
}

static inline struct nvmem_layout_drv *to_nvmem_layout_driver(const struct device_driver *drv)
{
	return container_of(drv, struct nvmem_layout_drv, driver);
}

static int nvmem_layout_bus_match(struct device *dev, const struct device_driver *drv)
{
	return drv->of_match_table && of_match_device(drv->of_match_table, dev) != nullptr;
}

static int nvmem_layout_bus_probe(struct device *dev)
{
	struct nvmem_layout_drv *drv = to_nvmem_layout_driver(dev->driver);

	// Both hooks are required at bind time, which lets nvmem_layout_bus_remove call remove without
	// a test.
	if (!drv->probe || !drv->remove)
		return -EINVAL;
	return drv->probe(to_nvmem_layout_device(dev));
}

static void nvmem_layout_bus_remove(struct device *dev)
{
	struct nvmem_layout_drv *drv = to_nvmem_layout_driver(dev->driver);

	drv->remove(to_nvmem_layout_device(dev));
}

static const struct bus_type nvmem_layout_bus_type = {
	.name = "nvmem-layout",
	.match = nvmem_layout_bus_match,
	.probe = nvmem_layout_bus_probe,
	.remove = nvmem_layout_bus_remove,
};

int __nvmem_layout_driver_register(struct nvmem_layout_drv *drv, struct module *owner)
{
	drv->driver.bus = &nvmem_layout_bus_type;
	drv->driver.owner = owner;
	return driver_register(&drv->driver);
}

void nvmem_layout_driver_unregister(struct nvmem_layout_drv *drv) { driver_unregister(&drv->driver); }

int nvmem_layout_register(struct nvmem_layout_device *layout)
{
	int ret;

	if (!layout->add_cells)
		return -EINVAL;
	ret = layout->add_cells(layout);
	if (ret)
		return ret;
	// The cells have to exist before sysfs can show them. If that step fails they are removed
	// again, so a failed registration does not leave cells behind.
	ret = nvmem_sysfs_add_cells(layout->nvmem);
	if (ret) {
		nvmem_device_remove_all_cells(layout->nvmem);
		return ret;
	}
	return 0;
}

// The cells go with the device.
void nvmem_layout_unregister(struct nvmem_layout_device *) {}

static void nvmem_layout_release_device(struct device *dev) { kfree(to_nvmem_layout_device(dev)); }

static int nvmem_layout_create_device(struct nvmem_device *nvmem, struct device_node *np)
{
	struct nvmem_layout_device *layout = (struct nvmem_layout_device *)kzalloc(sizeof(*layout), GFP_KERNEL);
	struct device *dev;
	int ret;

	if (!layout)
		return -ENOMEM;
	layout->nvmem = nvmem;
	// Set before device_add, which can bind a driver and run its probe at once.
	nvmem->layout = layout;
	dev = &layout->dev;
	// From here on the structure is reference counted: the error path below drops the reference
	// with put_device, and the release hook does the kfree.
	device_initialize(dev);
	dev->parent = &nvmem->dev;
	dev->bus = &nvmem_layout_bus_type;
	dev->release = nvmem_layout_release_device;
	dev->coherent_dma_mask = 0xffffffffULL;
	dev->dma_mask = &dev->coherent_dma_mask;
	dev->of_node = np;
	of_device_make_bus_id(dev);
	ret = device_add(dev);
	if (ret) {
		nvmem->layout = nullptr;
		put_device(dev);
		return ret;
	}
	return 0;
}

// Containers parsed by the core itself get no device.
static const struct of_device_id of_nvmem_layout_skip_table[] = {
	{.compatible = "fixed-layout"},
	{},
};

int nvmem_layout_populate(struct nvmem_device *nvmem)
{
	struct device_node *layout_dn = of_nvmem_layout_get_container(nvmem);
	int ret = 0;

	if (!layout_dn)
		return 0;
	device_links_supplier_sync_state_pause();
	// These three cases are not failures: the function returns 0 without a device. They still
	// leave through out, since the pause above needs its matching resume.
	if (!of_get_property(layout_dn, "compatible", nullptr) ||
	    of_match_node(of_nvmem_layout_skip_table, layout_dn) || of_node_check_flag(layout_dn, of_flag_populated))
		goto out;
	ret = nvmem_layout_create_device(nvmem, layout_dn);
	if (ret)
		goto out;
	// Set only on success, so that a failed attempt can be repeated; nvmem_layout_destroy clears
	// it again.
	of_node_set_flag(layout_dn, of_flag_populated);
out:
	device_links_supplier_sync_state_resume();
	return ret;
}

void nvmem_layout_destroy(struct nvmem_device *nvmem)
{
	struct nvmem_layout_device *layout = nvmem->layout;

	if (!layout)
		return;
	// The node is reached through layout, so this must precede device_unregister, which may drop
	// the last reference and free it. With the flag clear, a later populate can create a new
	// device.
	of_node_clear_flag(layout->dev.of_node, of_flag_populated);
	nvmem->layout = nullptr;
	device_unregister(&layout->dev);
}

int nvmem_layout_bus_register(void) { return bus_register(&nvmem_layout_bus_type); }

void nvmem_layout_bus_unregister(void) { bus_unregister(&nvmem_layout_bus_type); }
