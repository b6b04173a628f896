// The PCI files under /sys: each function's identity, resources, link and
// command files, its configuration space, ROM and BARs as binary files, a
// bus's legacy port and memory ranges, and the rescan files of the bus type
// and the "pci_bus" class. The groups are made by the device model when a
// function or bus registers; the BAR and legacy files by hand, once the
// late start-up step has run.
#include "pci.h"
#include "pcie/aer.h"
#include "pcie/aspm.h"

#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/kstrtox.h>
#include <zelvo/mm.h>
#include <zelvo/of.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/user_namespace.h>

// Turns accesses to sysfs files into calls on the PCI core: a handler finds its function or bus
// from the device or kobject it is given, parses or formats the text, and passes the work on.
// Configuration space requests are clipped to a limit and split through callbacks on the caller's
// buffer. BAR and legacy files are allocated at run time, and res_attr, res_attr_wc, legacy_io and
// legacy_mem record which ones exist. This flag holds back their creation until pci_sysfs_init
// sets it and walks the functions and buses already found. Resizing a BAR removes that function's
// BAR files and builds them again.
bool pci_sysfs_ready;

// Steps outwards from the kobject to the device holding it and then to the PCI function. It is
// pointer arithmetic without a check, so the kobject must belong to a PCI function; bus kobjects
// go through kobj_bus instead.
static struct pci_dev *kobj_pdev(struct kobject *kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

// A write's number: any base, -EINVAL when it does not parse.
static int parse_ulong(const char *buf, unsigned long *val) { return kstrtoul(buf, 0, val) ? -EINVAL : 0; }

/* ---- The main group ---- */

#define PCI_CONFIG_ATTR(field, fmt)                                                                    \
	static ssize_t field##_show(struct device *dev, struct device_attribute *, char *buf)          \
	{                                                                                              \
		return sysfs_emit(buf, fmt, to_pci_dev(dev)->field);                                   \
	}                                                                                              \
	static struct device_attribute dev_attr_##field = __ATTR_RO(field);

// The one word given to the macro names the file, the show method and the pci_dev field, so the
// macro only serves files whose name equals the field's.
PCI_CONFIG_ATTR(vendor, "0x%04x\n")
PCI_CONFIG_ATTR(device, "0x%04x\n")
PCI_CONFIG_ATTR(subsystem_vendor, "0x%04x\n")
PCI_CONFIG_ATTR(subsystem_device, "0x%04x\n")
PCI_CONFIG_ATTR(revision, "0x%02x\n")
PCI_CONFIG_ATTR(irq, "%u\n")

static ssize_t class_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Written out by hand because the file is called class while the field is class_code, which
	// PCI_CONFIG_ATTR cannot express. Six digits hold the three bytes of base class, subclass and
	// programming interface.
	return sysfs_emit(buf, "0x%06x\n", to_pci_dev(dev)->class_code);
}
static struct device_attribute dev_attr_class = __ATTR_RO(class);

static ssize_t power_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", pci_power_name(to_pci_dev(dev)->current_state));
}
static struct device_attribute dev_attr_power_state = __ATTR_RO(power_state);

// Prints one line per resource index, so a reader finds a resource by its line number; empty
// resources must keep their line or the later ones would shift. A function with a subordinate bus
// gets four more lines, from PCI_BRIDGE_RESOURCES on, for its bridge windows.
static ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	int max = pdev->subordinate ? PCI_BRIDGE_RESOURCES + 4 : PCI_BRIDGE_RESOURCES;
	int len = 0;

	for (int i = 0; i < max; i++) {
		struct resource *res = &pdev->resource[i];
		resource_size_t start, end;
		// The addresses shown are those pci_resource_to_user gives, which may differ from the
		// values in res; the flags are printed from res unchanged.
		pci_resource_to_user(pdev, i, res, &start, &end);
		// len is both the write position and the running total. Each line takes 57 bytes: three
		// fields of 18 characters, two spaces and the newline.
		len += sysfs_emit_at(buf, len, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
				     (unsigned long long)end, (unsigned long long)res->flags);
	}
	return len;
}
static struct device_attribute dev_attr_resource = __ATTR_RO(resource);

// One processor: every mask is "1", every list "0".
static ssize_t cpu_mask_emit(char *buf, bool list)
{
	unsigned long all = 1;
	return bitmap_print_to_pagebuf(list, buf, &all, 1);
}

static ssize_t local_cpus_show(struct device *, struct device_attribute *, char *buf) { return cpu_mask_emit(buf, false); }
static struct device_attribute dev_attr_local_cpus = __ATTR_RO(local_cpus);
static ssize_t local_cpulist_show(struct device *, struct device_attribute *, char *buf) { return cpu_mask_emit(buf, true); }
static struct device_attribute dev_attr_local_cpulist = __ATTR_RO(local_cpulist);

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The format is matched as text against the alias patterns of driver modules, so field order,
	// widths and upper-case digits must stay. The class code is split into its bytes: 0x030000
	// becomes bc03sc00i00.
	return sysfs_emit(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", pdev->vendor, pdev->device,
			  pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_code >> 16),
			  (u8)(pdev->class_code >> 8), (u8)pdev->class_code);
}
static struct device_attribute dev_attr_modalias = __ATTR_RO(modalias);

// Gives the position of the highest set bit, counted from 1: 0xffffffff has 32 leading zeros in 64
// bits, so the result is 64 - 32 = 32. Zero is handled apart because __builtin_clzll is undefined
// for it.
static int mask_bits(u64 mask) { return mask ? 64 - __builtin_clzll(mask) : 0; }

static ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", mask_bits(to_pci_dev(dev)->dma_mask));
}
static struct device_attribute dev_attr_dma_mask_bits = __ATTR_RO(dma_mask_bits);

static ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The coherent mask is kept in the generic device, while the streaming mask above is read from
	// the pci_dev.
	return sysfs_emit(buf, "%d\n", mask_bits(dev->coherent_dma_mask));
}
static struct device_attribute dev_attr_consistent_dma_mask_bits = __ATTR_RO(consistent_dma_mask_bits);

static ssize_t enable_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Shows the count of enables and not a yes or no, so a function enabled twice reads 2. The
	// relaxed load gives one untorn value and orders nothing else.
	return sysfs_emit(buf, "%u\n", (unsigned int)__atomic_load_n(&to_pci_dev(dev)->enable_cnt, __ATOMIC_RELAXED));
}

// Any nonzero number enables the function and zero undoes one enable. Because enables are counted,
// writing 0 once after two enables leaves the function enabled.
static ssize_t enable_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	int err = parse_ulong(buf, &val);
	if (err)
		return err;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The device lock covers both the test of dev->driver and the change that follows, so a driver
	// cannot bind between them and find its enable count altered. With a driver bound the answer
	// is -EBUSY; disabling a function that is not enabled gives -EIO.
	device_lock(dev);
	if (dev->driver)
		err = -EBUSY;
	else if (val)
		err = pci_enable_device(pdev);
	else if (pci_is_enabled(pdev))
		pci_disable_device(pdev);
	else
		err = -EIO;
	device_unlock(dev);
	return err < 0 ? err : (ssize_t)count;
}
static struct device_attribute dev_attr_enable = __ATTR_RW(enable);

static ssize_t broken_parity_status_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (unsigned int)to_pci_dev(dev)->broken_parity_status);
}

static ssize_t broken_parity_status_store(struct device *dev, struct device_attribute *, const char *buf,
					  size_t count)
{
	unsigned long val;
	int err = parse_ulong(buf, &val);
	if (err)
		return err;
	// The double negation reduces any nonzero number to 1, so the file reads back 0 or 1 whatever
	// was written.
	to_pci_dev(dev)->broken_parity_status = !!val;
	return (ssize_t)count;
}
static struct device_attribute dev_attr_broken_parity_status = __ATTR_RW(broken_parity_status);

static ssize_t msi_bus_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_bus *sub = pdev->subordinate;
	// For a bridge the answer comes from the flag on the bus below it, for any other function from
	// its own no_msi. Both record a prohibition, hence the negation: the file reads 1 when MSI is
	// allowed.
	return sysfs_emit(buf, "%u\n", sub ? !(sub->bus_flags & PCI_BUS_FLAGS_NO_MSI) : !pdev->no_msi);
}

// A write to a bridge's file changes the bus below and so concerns the devices there, while a
// write to an endpoint's file concerns that function alone. The number means allowed, so it is
// inverted before it is stored in no_msi or in the NO_MSI flag.
static ssize_t msi_bus_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_bus *sub = pdev->subordinate;
	unsigned long val;
	int err = parse_ulong(buf, &val);
	if (err)
		return err;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Drivers already bound keep what they have: this is for later ones.
	if (!sub) {
		pdev->no_msi = !val;
		pci_info(pdev, "MSI/MSI-X %s for future drivers\n", val ? "allowed" : "disallowed");
		return (ssize_t)count;
	}
	if (val)
		sub->bus_flags &= ~PCI_BUS_FLAGS_NO_MSI;
	else
		sub->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	dev_info(&sub->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n",
		 val ? "allowed" : "disallowed");
	return (ssize_t)count;
}
static struct device_attribute dev_attr_msi_bus = __ATTR_RW(msi_bus);

static ssize_t devspec_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct device_node *np = dev->of_node;
	// A function without a firmware node has an empty file; returning 0 bytes is end of file to
	// the reader, not an error.
	if (!np)
		return 0;
	return sysfs_emit(buf, "%pOF\n", np);
}
static struct device_attribute dev_attr_devspec = __ATTR_RO(devspec);

static ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The string can be replaced by a write to the same file, so it is formatted under the device
	// lock, which keeps the pointer valid until the text has been copied to buf.
	device_lock(dev);
	ssize_t len = sysfs_emit(buf, "%s\n", to_pci_dev(dev)->driver_override);
	device_unlock(dev);
	return len;
}

static ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	// Passes the address of the pointer, since the helper replaces the string itself and not just
	// its contents. Zero is success and becomes count, which tells the writer that everything was
	// consumed.
	int ret = driver_set_override(dev, &to_pci_dev(dev)->driver_override, buf, count);
	return ret ? ret : (ssize_t)count;
}
static struct device_attribute dev_attr_driver_override = __ATTR_RW(driver_override);

static ssize_t ari_enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (unsigned int)pci_ari_enabled(to_pci_dev(dev)->bus));
}
static struct device_attribute dev_attr_ari_enabled = __ATTR_RO(ari_enabled);

// This group has no visibility callback, so every function gets these files, and a show method
// must cope with functions that lack the feature, as devspec_show does. The null entry ends the
// list.
static struct attribute *pci_dev_attrs[] = {
	&dev_attr_power_state.attr,
	&dev_attr_resource.attr,
	&dev_attr_vendor.attr,
	&dev_attr_device.attr,
	&dev_attr_subsystem_vendor.attr,
	&dev_attr_subsystem_device.attr,
	&dev_attr_revision.attr,
	&dev_attr_class.attr,
	&dev_attr_irq.attr,
	&dev_attr_local_cpus.attr,
	&dev_attr_local_cpulist.attr,
	&dev_attr_modalias.attr,
	&dev_attr_dma_mask_bits.attr,
	&dev_attr_consistent_dma_mask_bits.attr,
	&dev_attr_enable.attr,
	&dev_attr_broken_parity_status.attr,
	&dev_attr_msi_bus.attr,
	&dev_attr_devspec.attr,
	&dev_attr_driver_override.attr,
	&dev_attr_ari_enabled.attr,
	nullptr,
};
static const struct attribute_group pci_dev_group = {.attrs = pci_dev_attrs};

/* ---- Configuration space ---- */

struct config_buf {
	// Start of the caller's buffer, which corresponds to the request's file offset and not to
	// configuration offset 0. The at passed to the callbacks therefore counts from the start of
	// the request.
	u8 *buf;
};

// Little-endian in the kernel buffer the file's caller gave.
static int config_buf_xfer(void *ctx, size_t at, u32 *val, int width, bool write)
{
	u8 *p = ((struct config_buf *)ctx)->buf + at;
	if (write) {
		*val = 0;
		// Runs from the highest byte down so that p[0] ends up lowest: for width 2 and bytes 34
		// 12, val becomes 0x12 and then 0x1234. Going byte by byte also spares the buffer any
		// alignment need and makes the result independent of processor byte order.
		for (int i = width - 1; i >= 0; i--)
			*val = *val << 8 | p[i];
	} else {
		for (int i = 0; i < width; i++)
			p[i] = (u8)(*val >> (8 * i));
	}
	return 0;
}
static int config_buf_read(void *ctx, size_t at, u32 *val, int width) { return config_buf_xfer(ctx, at, val, width, false); }
static int config_buf_write(void *ctx, size_t at, u32 *val, int width) { return config_buf_xfer(ctx, at, val, width, true); }

// The part of [off, off + count) below size, in aligned pieces with the
// configuration access held awake.
static ssize_t config_span(struct pci_dev *dev, char *buf, loff_t off, size_t count, size_t size, bool write)
{
	if (off > (loff_t)size)
		return 0;
	// A request that crosses the limit is shortened and not refused: with size 64, offset 60 and
	// count 16, count becomes 4. An offset equal to size passes the test above, gets count 0 here
	// and returns on the next check.
	if (off + (loff_t)count > (loff_t)size)
		count = size - (size_t)off;
	if (!count)
		return 0;
	struct config_buf ctx = {(u8 *)buf};
	// Must be paired with the put below on every path, which is why the early returns come first
	// and the result is kept in ret until after the put.
	pci_config_access_pm_get(dev);
	ssize_t ret = pci_config_split(dev, off, count, write, write ? config_buf_write : config_buf_read, &ctx);
	pci_config_access_pm_put(dev);
	return ret;
}

// The right is tested against the credentials the file was opened with, not only those of the
// current reader, so a descriptor handed to another process keeps its limits. Reads beyond the
// chosen size end in a short count or 0, not in an error.
static ssize_t pci_read_config(struct file *filp, struct kobject *kobj, struct bin_attribute *, char *buf,
			       loff_t off, size_t count)
{
	struct pci_dev *dev = kobj_pdev(kobj);
	size_t size;

	// Without the right, only the standard header: reading more may have side effects.
	if (file_ns_capable(filp, &init_user_ns, CAP_SYS_ADMIN))
		size = (size_t)dev->cfg_size;
	else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		size = 128;
	else
		size = 64;
	return config_span(dev, buf, off, count, size, false);
}

static ssize_t pci_write_config(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
				size_t count)
{
	struct pci_dev *dev = kobj_pdev(kobj);
	// A driver's exclusive claims are regions below the function's record.
	bool exclusive = false;
	// Regions have an inclusive end and the request an exclusive one, hence the differing
	// comparisons. For a region 0x40 to 0x4f, a 4-byte write at 0x3c ends at 0x40 and misses it,
	// while an 8-byte write ends at 0x44 and overlaps.
	for (struct resource *p = dev->driver_exclusive_resource.child; p; p = p->sibling)
		exclusive |= p->start < (resource_size_t)(off + count) && p->end >= (resource_size_t)off;
	// An overlapping write is still carried out below. It leaves a message, printed once for the
	// whole system because warned is shared by all functions, and a taint, which is added each
	// time.
	if (exclusive) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s: Unexpected write to kernel-exclusive config offset %llx\n", current->command_name,
				(unsigned long long)off);
		}
		add_taint(TAINT_USER, 1);
	}
	return config_span(dev, buf, off, count, (size_t)dev->cfg_size, true);
}

static struct bin_attribute bin_attr_config = {
	.attr = {.name = "config", .mode = 0644},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = pci_read_config,
	.write = pci_write_config,
	.mmap = nullptr,
};
static struct bin_attribute *pci_dev_config_attrs[] = {&bin_attr_config, nullptr};

static umode_t pci_dev_config_attr_is_visible(struct kobject *kobj, struct bin_attribute *a, int)
{
	// The static record starts with size 0, so the size is filled in here while the group is being
	// made for this function: 4096 bytes when it has extended configuration space, otherwise 256.
	a->size = kobj_pdev(kobj)->cfg_size > 256 ? 4096 : 256;
	return a->attr.mode;
}
static const struct attribute_group pci_dev_config_attr_group = {.is_bin_visible = pci_dev_config_attr_is_visible, .bin_attrs = pci_dev_config_attrs};

/* ---- The ROM ---- */

static ssize_t pci_read_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			    size_t count)
{
	struct pci_dev *pdev = kobj_pdev(kobj);
	size_t size;

	// Reading needs an earlier write to the same file to switch it on; until then a read fails
	// with -EINVAL.
	if (!pdev->rom_attr_enabled)
		return -EINVAL;
	void *rom = pci_map_rom(pdev, &size);
	if (!rom || !size)
		return -EIO;
	// At or past the end the read gives 0 bytes, and a read across the end is cut: size 0x10000,
	// offset 0xff00 and count 0x1000 leave 0x100 bytes. Both cases fall through to the unmap, so
	// the mapping lasts for this one read.
	if (off >= (loff_t)size) {
		count = 0;
	} else {
		if (off + (loff_t)count > (loff_t)size)
			count = size - (size_t)off;
		// The ROM is device memory, so it has to be copied with the I/O accessor and not with a
		// plain memcpy.
		_memcpy_fromio(buf, (const u8 *)rom + off, count);
	}
	pci_unmap_rom(pdev, rom);
	return (ssize_t)count;
}

// "0\n" at offset 0 turns ROM reads off; anything else on.
static ssize_t pci_write_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			     size_t count)
{
	struct pci_dev *pdev = kobj_pdev(kobj);
	// The length is part of the test: a lone 0 without its newline has count 1 and so turns reads
	// on.
	pdev->rom_attr_enabled = !(off == 0 && count == 2 && buf[0] == '0');
	return (ssize_t)count;
}

static struct bin_attribute bin_attr_rom = {
	.attr = {.name = "rom", .mode = 0600},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = pci_read_rom,
	.write = pci_write_rom,
	.mmap = nullptr,
};
static struct bin_attribute *pci_dev_rom_attrs[] = {&bin_attr_rom, nullptr};

static umode_t pci_dev_rom_attr_is_visible(struct kobject *kobj, struct bin_attribute *a, int)
{
	struct pci_dev *pdev = kobj_pdev(kobj);
	size_t rom_size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
	// A function without an assigned ROM resource gets no file at all, since a mode of 0 hides the
	// entry. Otherwise the size comes from the resource, as the static record holds 0.
	if (!pci_resource_end(pdev, PCI_ROM_RESOURCE) || !rom_size)
		return 0;
	a->size = (u32)rom_size;
	return a->attr.mode;
}
static const struct attribute_group pci_dev_rom_attr_group = {.is_bin_visible = pci_dev_rom_attr_is_visible, .bin_attrs = pci_dev_rom_attrs};

/* ---- Reset, VPD and BAR resizing ---- */

static ssize_t reset_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	// Only 1 is accepted, so that a stray number does not reset the function; 0 is an error here
	// and not a request to do nothing.
	if (val != 1)
		return -EINVAL;
	int ret = pci_reset_function(to_pci_dev(dev));
	return ret < 0 ? ret : (ssize_t)count;
}
static struct device_attribute dev_attr_reset = __ATTR(reset, 0200, nullptr, reset_store);
static struct attribute *pci_dev_reset_attrs[] = {&dev_attr_reset.attr, nullptr};

static umode_t pci_dev_reset_attr_is_visible(struct kobject *kobj, struct attribute *a, int)
{
	return pci_reset_supported(kobj_pdev(kobj)) ? a->mode : 0;
}
static const struct attribute_group pci_dev_reset_attr_group = {.is_visible = pci_dev_reset_attr_is_visible, .attrs = pci_dev_reset_attrs};

extern struct bin_attribute bin_attr_vpd;
static struct bin_attribute *pci_dev_vpd_attrs[] = {&bin_attr_vpd, nullptr};

static umode_t pci_dev_vpd_attr_is_visible(struct kobject *kobj, struct bin_attribute *a, int)
{
	// The VPD capability's offset doubles as the presence flag: zero means the function has none,
	// and the file is hidden.
	return kobj_pdev(kobj)->vpd.cap ? a->attr.mode : 0;
}
static const struct attribute_group pci_dev_vpd_attr_group = {.is_bin_visible = pci_dev_vpd_attr_is_visible, .bin_attrs = pci_dev_vpd_attrs};

static ssize_t resize_show_bar(struct device *dev, int bar, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The possible sizes are read from the function's configuration space, so it is held awake for
	// the read and released before returning.
	pci_config_access_pm_get(pdev);
	ssize_t len = sysfs_emit(buf, "%016llx\n", (unsigned long long)pci_rebar_get_possible_sizes(pdev, bar));
	pci_config_access_pm_put(pdev);
	return len;
}

// Changes the size of one BAR while no driver is bound; with one bound the result stays -EBUSY.
// The steps depend on their order: stop memory decoding, drop the files, release the BARs, resize,
// assign addresses again, recreate the files and restore the command register.
static ssize_t resize_store_bar(struct device *dev, int bar, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long size;
	if (parse_ulong(buf, &size))
		return -EINVAL;

	device_lock(dev);
	int ret = -EBUSY;
	if (!dev->driver) {
		u16 cmd;
		pci_config_access_pm_get(pdev);
		pci_read_config_word(pdev, PCI_COMMAND, &cmd);
		// Memory decoding is off while addresses change, so the function does not answer at a
		// stale or half-written address. The old value stays in cmd and is written back at the
		// end, so decoding that was off before remains off.
		pci_write_config_word(pdev, PCI_COMMAND, cmd & (u16)~PCI_COMMAND_MEMORY);
		// The BAR files carry the old length and may no longer match the resources, so they go
		// before anything is released.
		remove_dev_resource_files(pdev);
		unsigned long flags = pci_resource_flags(pdev, bar);
		// Releases each nonempty BAR with the same flags as the target, the target included. BARs
		// of one kind share a bridge window, and that window can only be given a new size once
		// they have let go of it.
		for (int i = 0; i < PCI_STD_NUM_BARS; i++)
			if (pci_resource_len(pdev, i) && pci_resource_flags(pdev, i) == flags)
				pci_release_resource(pdev, i);
		ret = pci_resize_resource(pdev, bar, (int)size);
		// Runs whether or not the resize worked, because the BARs released above need addresses
		// again in both cases. For the same reason the files are recreated after a failure too,
		// and trouble there only warns: the writer gets the result of the resize.
		pci_assign_unassigned_bus_resources(pdev->bus);
		if (create_dev_resource_files(pdev))
			pci_warn(pdev, "Failed to recreate resource files after BAR resizing\n");
		pci_write_config_word(pdev, PCI_COMMAND, cmd);
		pci_config_access_pm_put(pdev);
	}
	device_unlock(dev);
	return ret ? ret : (ssize_t)count;
}

// Gives each BAR its own pair of methods with the number fixed in them, since the shared workers
// take the BAR as an argument and the device attribute carries none.
#define PCI_RESIZE_ATTR(n)                                                                              \
	static ssize_t resource##n##_resize_show(struct device *dev, struct device_attribute *, char *buf) \
	{                                                                                               \
		return resize_show_bar(dev, n, buf);                                                    \
	}                                                                                               \
	static ssize_t resource##n##_resize_store(struct device *dev, struct device_attribute *,        \
						  const char *buf, size_t count)                        \
	{                                                                                               \
		return resize_store_bar(dev, n, buf, count);                                            \
	}                                                                                               \
	static struct device_attribute dev_attr_resource##n##_resize = __ATTR_RW(resource##n##_resize);

PCI_RESIZE_ATTR(0)
PCI_RESIZE_ATTR(1)
PCI_RESIZE_ATTR(2)
PCI_RESIZE_ATTR(3)
PCI_RESIZE_ATTR(4)
PCI_RESIZE_ATTR(5)

static struct attribute *resource_resize_attrs[] = {
	&dev_attr_resource0_resize.attr, &dev_attr_resource1_resize.attr, &dev_attr_resource2_resize.attr,
	&dev_attr_resource3_resize.attr, &dev_attr_resource4_resize.attr, &dev_attr_resource5_resize.attr,
	nullptr,
};

static umode_t resource_resize_is_visible(struct kobject *kobj, struct attribute *a, int n)
{
	// n is the entry's index in resource_resize_attrs and is used directly as the BAR number, so
	// the array must stay in BAR order without gaps. A negative size means the BAR cannot be
	// resized, and its file is hidden.
	return pci_rebar_current_size(kobj_pdev(kobj), n) < 0 ? 0 : a->mode;
}
static const struct attribute_group pci_dev_resource_resize_group = {.is_visible = resource_resize_is_visible, .attrs = resource_resize_attrs};

// The bus type's groups of every function.
const struct attribute_group *pci_dev_groups[] = {
	&pci_dev_group,
	&pci_dev_config_attr_group,
	&pci_dev_rom_attr_group,
	&pci_dev_reset_attr_group,
	&pci_dev_reset_method_attr_group,
	&pci_dev_vpd_attr_group,
	&pci_dev_resource_resize_group,
	nullptr,
};

/* ---- The device type's groups ---- */

static ssize_t boot_vga_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The shadow flag on the ROM resource marks the display function whose ROM image was copied to
	// memory at boot; the double negation turns the flag bit into 0 or 1.
	return sysfs_emit(buf, "%u\n",
			  (unsigned int)!!(pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW));
}
static struct device_attribute dev_attr_boot_vga = __ATTR_RO(boot_vga);
static struct attribute *pci_dev_boot_vga_attrs[] = {&dev_attr_boot_vga.attr, nullptr};

static umode_t pci_dev_boot_vga_attr_is_visible(struct kobject *kobj, struct attribute *a, int)
{
	// The shift drops the programming interface byte, so 0x030000 becomes 0x0300, the VGA class,
	// whatever the low byte says.
	return (kobj_pdev(kobj)->class_code >> 8) == PCI_CLASS_DISPLAY_VGA ? a->mode : 0;
}
static const struct attribute_group pci_dev_boot_vga_attr_group = {.is_visible = pci_dev_boot_vga_attr_is_visible, .attrs = pci_dev_boot_vga_attrs};

static ssize_t remove_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	// The file has to be taken away first, because removing the function deletes its files and
	// would otherwise wait for this very write to finish. The call returns true to one writer
	// only, so of two simultaneous writes just one removes the function. Writing 0 does nothing
	// and succeeds.
	if (val && device_remove_file_self(dev, attr))
		pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
	return (ssize_t)count;
}
static struct device_attribute dev_attr_remove = __ATTR(remove, 0220, nullptr, remove_store);

static ssize_t dev_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		// Scans the whole bus the function sits on and not only the function, so new neighbours
		// are found too. The lock keeps other scans and removals away while the bus's device list
		// changes.
		pci_rescan_bus(to_pci_dev(dev)->bus);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static struct device_attribute dev_attr_dev_rescan = __ATTR(rescan, 0200, nullptr, dev_rescan_store);
static struct attribute *pci_dev_hp_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};

static umode_t pci_dev_hp_attr_is_visible(struct kobject *kobj, struct attribute *a, int)
{
	// Virtual functions get neither file: they come and go with their physical function and are
	// not found by an ordinary bus scan.
	return kobj_pdev(kobj)->is_virtfn ? 0 : a->mode;
}
static const struct attribute_group pci_dev_hp_attr_group = {.is_visible = pci_dev_hp_attr_is_visible, .attrs = pci_dev_hp_attrs};

static ssize_t bus_number_show(struct device *dev, char *buf, int where)
{
	u8 v;
	// Reads the bridge's register on each access, so the file shows what the hardware holds and
	// not the kernel's own record of the bus numbers.
	if (pci_read_config_byte(to_pci_dev(dev), where, &v))
		return -EINVAL;
	return sysfs_emit(buf, "%u\n", v);
}
static ssize_t subordinate_bus_number_show(struct device *dev, struct device_attribute *, char *buf)
{
	return bus_number_show(dev, buf, PCI_SUBORDINATE_BUS);
}
static struct device_attribute dev_attr_subordinate_bus_number = __ATTR_RO(subordinate_bus_number);
static ssize_t secondary_bus_number_show(struct device *dev, struct device_attribute *, char *buf)
{
	return bus_number_show(dev, buf, PCI_SECONDARY_BUS);
}
static struct device_attribute dev_attr_secondary_bus_number = __ATTR_RO(secondary_bus_number);

static ssize_t reset_subordinate_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (val) {
		// Resets whatever lies below the bridge and not the bridge itself. Any nonzero number
		// triggers it, and a failure is returned in place of the count.
		int ret = pci_bridge_secondary_bus_reset(to_pci_dev(dev));
		if (ret)
			return ret;
	}
	return (ssize_t)count;
}
static struct device_attribute dev_attr_reset_subordinate = __ATTR(reset_subordinate, 0200, nullptr, reset_subordinate_store);
static struct attribute *pci_bridge_attrs[] = {&dev_attr_subordinate_bus_number.attr,
					       &dev_attr_secondary_bus_number.attr, &dev_attr_reset_subordinate.attr,
					       nullptr};

static umode_t pci_bridge_attr_is_visible(struct kobject *kobj, struct attribute *a, int)
{
	return pci_is_bridge(kobj_pdev(kobj)) ? a->mode : 0;
}
static const struct attribute_group pci_bridge_attr_group = {.is_visible = pci_bridge_attr_is_visible, .attrs = pci_bridge_attrs};

static ssize_t current_link_speed_show(struct device *dev, struct device_attribute *, char *buf)
{
	u16 status;
	if (pcie_capability_read_word(to_pci_dev(dev), PCI_EXP_LNKSTA, &status))
		return -EINVAL;
	// The low four bits of the link status are an index into pcie_link_speed, so a status of
	// 0x1043 picks entry 3. The mask keeps the index within 0 to 15, and the table must have an
	// entry for each of those.
	return sysfs_emit(buf, "%s\n", pci_speed_string(pcie_link_speed[status & PCI_EXP_LNKSTA_CLS]));
}
static struct device_attribute dev_attr_current_link_speed = __ATTR_RO(current_link_speed);

static ssize_t current_link_width_show(struct device *dev, struct device_attribute *, char *buf)
{
	u16 status;
	if (pcie_capability_read_word(to_pci_dev(dev), PCI_EXP_LNKSTA, &status))
		return -EINVAL;
	// The negotiated width sits in bits 4 to 9: for a status of 0x1043 the mask leaves 0x040 and
	// the shift gives 4, a four-lane link.
	return sysfs_emit(buf, "%u\n", (unsigned int)((status & PCI_EXP_LNKSTA_NLW) >> 4));
}
static struct device_attribute dev_attr_current_link_width = __ATTR_RO(current_link_width);

static ssize_t max_link_width_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (unsigned int)pcie_get_width_cap(to_pci_dev(dev)));
}
static struct device_attribute dev_attr_max_link_width = __ATTR_RO(max_link_width);

static ssize_t max_link_speed_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", pci_speed_string(pcie_get_speed_cap(to_pci_dev(dev))));
}
static struct device_attribute dev_attr_max_link_speed = __ATTR_RO(max_link_speed);

static struct attribute *pcie_dev_attrs[] = {&dev_attr_current_link_speed.attr, &dev_attr_current_link_width.attr,
					     &dev_attr_max_link_width.attr, &dev_attr_max_link_speed.attr, nullptr};

static umode_t pcie_dev_attr_is_visible(struct kobject *kobj, struct attribute *a, int)
{
	// Functions without a PCI Express capability have no link registers to read, so the four link
	// files are hidden for them.
	return pci_is_pcie(kobj_pdev(kobj)) ? a->mode : 0;
}
static const struct attribute_group pcie_dev_attr_group = {.is_visible = pcie_dev_attr_is_visible, .attrs = pcie_dev_attrs};

// The device type's groups, after the bus type's.
const struct attribute_group *pci_dev_attr_groups[] = {
	&pci_dev_boot_vga_attr_group, &pci_dev_hp_attr_group, &pci_bridge_attr_group,
	&pcie_dev_attr_group,	      &aer_stats_attr_group,  &aspm_ctrl_attr_group,
	nullptr,
};

/* ---- /sys/bus/pci and the "pci_bus" class ---- */

static ssize_t rescan_store(const struct bus_type *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		// Goes over the root buses one after another; scanning a root covers the buses below it.
		// One hold of the lock spans the whole walk, so the list of roots cannot change between
		// steps.
		for (struct pci_bus *b = pci_find_next_bus(nullptr); b; b = pci_find_next_bus(b))
			pci_rescan_bus(b);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static struct bus_attr bus_attr_rescan = __ATTR(rescan, 0200, nullptr, rescan_store);
static struct attribute *pci_bus_attrs[] = {&bus_attr_rescan.attr, nullptr};
static const struct attribute_group pci_bus_group = {.attrs = pci_bus_attrs};
const struct attribute_group *pci_bus_groups[] = {&pci_bus_group, nullptr};

// Works only for the device embedded in a pci_bus, which is what the "pci_bus" class hands to its
// methods.
static struct pci_bus *dev_to_pci_bus(struct device *dev) { return container_of(dev, struct pci_bus, dev); }

static ssize_t bus_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_bus *bus = dev_to_pci_bus(dev);
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		// An empty bus below a bridge may need bigger windows for what appears.
		if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
			pci_rescan_bus_bridge_resize(bus->self);
		else
			pci_rescan_bus(bus);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static struct device_attribute dev_attr_bus_rescan = __ATTR(rescan, 0200, nullptr, bus_rescan_store);

static ssize_t cpuaffinity_show(struct device *, struct device_attribute *, char *buf) { return cpu_mask_emit(buf, false); }
static struct device_attribute dev_attr_cpuaffinity = __ATTR_RO(cpuaffinity);
static ssize_t cpulistaffinity_show(struct device *, struct device_attribute *, char *buf) { return cpu_mask_emit(buf, true); }
static struct device_attribute dev_attr_cpulistaffinity = __ATTR_RO(cpulistaffinity);

static struct attribute *pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr,
					   &dev_attr_cpulistaffinity.attr, nullptr};
static const struct attribute_group pcibus_group = {.attrs = pcibus_attrs};
const struct attribute_group *pcibus_groups[] = {&pcibus_group, nullptr};

/* ---- BAR files ---- */

// An I/O BAR's file: one port access of 1, 2 or 4 bytes.
static ssize_t pci_resource_io(struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
			       size_t count, bool write)
{
	struct pci_dev *pdev = kobj_pdev(kobj);
	// The BAR number is stored in the private pointer itself by pci_create_attr; nothing is
	// pointed to.
	int bar = (int)(unsigned long)attr->private_;
	unsigned long port = (unsigned long)pci_resource_start(pdev, bar) + (unsigned long)off;

	// A start past the end reads as end of file, while an access that starts inside and runs over
	// is an error. For ports 0x1000 to 0x101f, offset 0x20 gives 0; offset 0x1e with 4 bytes would
	// reach 0x1021 and gives -EINVAL; offset 0x1c with 4 bytes ends at 0x101f and passes.
	if (port > pci_resource_end(pdev, bar))
		return 0;
	if (port + count - 1 > pci_resource_end(pdev, bar))
		return -EINVAL;
	// Ports sit in the window mapped at isa_io_base; wider values are
	// little-endian on the bus and in processor order in the buffer.
	volatile u8 *addr = (volatile u8 *)(isa_io_base + port);
	// The width asked for is the width used on the bus. Splitting or joining accesses could change
	// what a device register does, so other counts fall through to -EINVAL.
	switch (count) {
	case 1:
		if (write)
			out_8(addr, *(u8 *)buf);
		else
			*(u8 *)buf = in_8(addr);
		return 1;
	case 2:
		if (write)
			out_le16((volatile u16 *)addr, *(u16 *)buf);
		else
			*(u16 *)buf = in_le16((volatile u16 *)addr);
		return 2;
	case 4:
		if (write)
			out_le32((volatile u32 *)addr, *(u32 *)buf);
		else
			*(u32 *)buf = in_le32((volatile u32 *)addr);
		return 4;
	}
	return -EINVAL;
}

static ssize_t pci_read_resource_io(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf,
				    loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, false);
}

static ssize_t pci_write_resource_io(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf,
				     loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, true);
}

static int pci_mmap_resource(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma,
			     int write_combine)
{
	struct pci_dev *pdev = kobj_pdev(kobj);
	int bar = (int)(unsigned long)attr->private_;
	struct resource *res = &pdev->resource[bar];

	// Memory that a driver has claimed exclusively must not be mapped into a process beside it.
	// The test is for memory BARs only, because the address of an I/O BAR is a port number.
	if ((res->flags & IORESOURCE_MEM) && iomem_page_is_exclusive(res->start))
		return -EINVAL;
	// Checks that the requested offset and length stay within this BAR before any page is mapped,
	// with offsets counted the way sysfs files do, from the start of the BAR.
	if (!bar_mapping_fits(pdev, bar, vma, PCI_MMAP_SYSFS))
		return -EINVAL;
	return mmap_resource_range(pdev, bar, vma, (res->flags & IORESOURCE_MEM) ? pci_mmap_mem : pci_mmap_io,
				   write_combine);
}

static int pci_mmap_resource_uc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
				struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 0);
}

static int pci_mmap_resource_wc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
				struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 1);
}

// The record and its name in one block.
struct pci_res_file {
	struct bin_attribute attr;
	// The attribute keeps a pointer to this name, so it must live as long as the file; sharing one
	// block ensures that. The longest name, such as resource5_wc, takes 13 bytes with its
	// terminator.
	char name[16];
};

// Makes one file for a BAR and records it in the function only once sysfs has accepted it. The
// zeroed block matters: methods not set here stay null, so a memory BAR's file can be mapped but
// has no read or write.
static int pci_create_attr(struct pci_dev *pdev, int num, bool write_combine)
{
	struct pci_res_file *f = (struct pci_res_file *)kzalloc(sizeof(*f), GFP_ATOMIC);
	if (!f)
		return -ENOMEM;
	struct bin_attribute *attr = &f->attr;
	if (write_combine) {
		snprintf(f->name, sizeof(f->name), "resource%d_wc", num);
		attr->mmap = pci_mmap_resource_wc;
	} else {
		snprintf(f->name, sizeof(f->name), "resource%d", num);
		// Only I/O BARs get read and write, since port accesses cannot always be replaced by a
		// mapping.
		if (pci_resource_flags(pdev, num) & IORESOURCE_IO) {
			attr->read = pci_read_resource_io;
			attr->write = pci_write_resource_io;
		}
		attr->mmap = pci_mmap_resource_uc;
	}
	attr->attr.name = f->name;
	attr->attr.mode = 0600;
	attr->size = (u32)pci_resource_len(pdev, num);
	// The BAR number travels in the pointer value, and the I/O and mapping handlers cast it back.
	attr->private_ = (void *)(unsigned long)num;
	attr->f_mapping = iomem_mapping_get;
	int ret = sysfs_create_bin_file(&pdev->dev.kobj, attr);
	if (ret) {
		kfree(f);
		return ret;
	}
	// From here the slot owns the block, and pci_remove_resource_files_all frees it. On the
	// failure path above the slot is left untouched, so it never points to freed memory.
	if (write_combine)
		pdev->res_attr_wc[num] = attr;
	else
		pdev->res_attr[num] = attr;
	return 0;
}

static void pci_remove_resource_files_all(struct pci_dev *pdev)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		// Handles the plain and the write-combining file of a BAR alike through the addresses of
		// their slots. Empty slots are skipped and used ones cleared, so it can run after a
		// partial creation or twice in a row.
		struct bin_attribute **slots[] = {&pdev->res_attr[i], &pdev->res_attr_wc[i]};
		for (struct bin_attribute **slot : slots) {
			if (!*slot)
				continue;
			// Without a directory there is no entry to remove, but the block still has to be
			// freed. Where there is one, the file goes first, since sysfs uses the attribute and
			// its name until the removal returns.
			if (pdev->dev.kobj.sd)
				sysfs_remove_bin_file(&pdev->dev.kobj, *slot);
			kfree(container_of(*slot, struct pci_res_file, attr));
			*slot = nullptr;
		}
	}
}

// Makes files for every nonempty BAR, plus a write-combining one when the BAR is prefetchable, or
// none: a failure removes those already made. The slots must be empty beforehand, which is why
// resizing calls remove_dev_resource_files first. Functions refused early with -EACCES are picked
// up by pci_sysfs_init.
int create_dev_resource_files(struct pci_dev *pdev)
{
	if (!pci_sysfs_ready)
		return -EACCES;
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (!pci_resource_len(pdev, i))
			continue;
		int ret = pci_create_attr(pdev, i, false);
		if (!ret && (pci_resource_flags(pdev, i) & IORESOURCE_PREFETCH))
			ret = pci_create_attr(pdev, i, true);
		if (ret) {
			pci_remove_resource_files_all(pdev);
			return ret;
		}
	}
	return 0;
}

void remove_dev_resource_files(struct pci_dev *pdev)
{
	if (pci_sysfs_ready)
		pci_remove_resource_files_all(pdev);
}

/* ---- Legacy files of a bus ---- */

static struct pci_bus *kobj_bus(struct kobject *kobj) { return dev_to_pci_bus(kobj_to_dev(kobj)); }

static ssize_t pci_read_legacy_io(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
				  loff_t off, size_t count)
{
	if (count != 1 && count != 2 && count != 4)
		return -EINVAL;
	u32 val;
	// The value comes back in a 32-bit variable whatever the width. The conversion below keeps its
	// low end and stores exactly count bytes, so nothing past the caller's request is touched.
	int ret = pci_legacy_read(kobj_bus(kobj), off, &val, count);
	if (ret < 0)
		return ret;
	if (count == 1)
		*(u8 *)buf = (u8)val;
	else if (count == 2)
		*(u16 *)buf = (u16)val;
	else
		*(u32 *)buf = val;
	return (ssize_t)count;
}

// Brings the buffer into the form pci_legacy_write expects, which differs by width: the byte 0x5a
// is passed as 0x5a000000, while two bytes are passed in the low half. The read side does not
// mirror this, since it takes a byte from the bottom.
static ssize_t pci_write_legacy_io(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
				   loff_t off, size_t count)
{
	u32 val;
	// The port write takes a single byte from the value's top.
	if (count == 1)
		val = (u32)*(u8 *)buf << 24;
	else if (count == 2)
		val = *(u16 *)buf;
	else if (count == 4)
		val = *(u32 *)buf;
	else
		return -EINVAL;
	int ret = pci_legacy_write(kobj_bus(kobj), off, val, count);
	return ret < 0 ? ret : (ssize_t)count;
}

static int pci_mmap_legacy_io(struct file *, struct kobject *kobj, struct bin_attribute *, struct vm_area_struct *vma)
{
	return pci_mmap_legacy_page_range(kobj_bus(kobj), vma, pci_mmap_io);
}

static int pci_mmap_legacy_mem(struct file *, struct kobject *kobj, struct bin_attribute *,
			       struct vm_area_struct *vma)
{
	return pci_mmap_legacy_page_range(kobj_bus(kobj), vma, pci_mmap_mem);
}

// Makes both legacy files of a bus or neither. A non-null legacy_io marks a bus already served, so
// calling again is harmless. Failure only warns, because the bus works without these files, and
// leaves both pointers null so that a later call may try again.
void create_bus_legacy_files(struct pci_bus *b)
{
	if (!pci_sysfs_ready || b->legacy_io)
		return;
	// Both records share one allocation with legacy_io at its start, so freeing legacy_io releases
	// legacy_mem as well; legacy_mem must never be freed by itself.
	struct bin_attribute *pair = (struct bin_attribute *)kcalloc(2, sizeof(*pair), GFP_ATOMIC);
	if (!pair)
		goto warn;
	b->legacy_io = &pair[0];
	b->legacy_io->attr.name = "legacy_io";
	b->legacy_io->size = 0xffff;
	b->legacy_io->attr.mode = 0600;
	b->legacy_io->read = pci_read_legacy_io;
	b->legacy_io->write = pci_write_legacy_io;
	b->legacy_io->mmap = pci_mmap_legacy_io;
	b->legacy_io->f_mapping = iomem_mapping_get;
	if (sysfs_create_bin_file(&b->dev.kobj, b->legacy_io))
		goto free;
	b->legacy_mem = &pair[1];
	b->legacy_mem->attr.name = "legacy_mem";
	b->legacy_mem->size = 1024 * 1024;
	b->legacy_mem->attr.mode = 0600;
	// Only mapping is offered here: the zeroed record leaves read and write null. The size covers
	// the first megabyte, the ISA memory range.
	b->legacy_mem->mmap = pci_mmap_legacy_mem;
	b->legacy_mem->f_mapping = iomem_mapping_get;
	if (sysfs_create_bin_file(&b->dev.kobj, b->legacy_mem))
		goto remove_io;
	return;
remove_io:
	// The labels undo the steps in reverse order, each falling into the next. The first file must
	// leave sysfs before the block holding its record is freed.
	sysfs_remove_bin_file(&b->dev.kobj, b->legacy_io);
free:
	kfree(pair);
	b->legacy_io = nullptr;
	b->legacy_mem = nullptr;
warn:
	dev_warn(&b->dev, "could not create legacy I/O port and ISA memory resources in sysfs\n");
}

void remove_bus_legacy_files(struct pci_bus *b)
{
	// Testing one pointer is enough, because creation leaves either both records set or neither.
	if (!b->legacy_io)
		return;
	// Without a directory (sysfs not started) the records were never entries.
	if (b->dev.kobj.sd) {
		sysfs_remove_bin_file(&b->dev.kobj, b->legacy_io);
		sysfs_remove_bin_file(&b->dev.kobj, b->legacy_mem);
	}
	// Frees both records, as this is the start of their shared block. Clearing the pointers allows
	// create_bus_legacy_files to serve the bus again.
	kfree(b->legacy_io);
	b->legacy_io = nullptr;
	b->legacy_mem = nullptr;
}

/* ---- Late start-up ---- */

static void create_legacy_files_below(struct pci_bus *bus)
{
	// Handles the bus itself and then recurses into its children, so starting from a root reaches
	// every bus beneath it.
	create_bus_legacy_files(bus);
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		create_legacy_files_below(child);
}

int pci_sysfs_init(void)
{
	// Has to come before the walks, since both creation methods refuse to work while the flag is
	// false.
	pci_sysfs_ready = true;
	struct pci_dev *pdev = nullptr;
	// Each step drops the reference on the function passed in and takes one on the function
	// returned. A full walk therefore ends with nothing held.
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		int ret = create_dev_resource_files(pdev);
		if (ret) {
			// Leaving the loop early keeps the reference on the current function, so it is dropped
			// by hand. Functions handled before keep their files, and the legacy files are not
			// made in this case.
			pci_dev_put(pdev);
			return ret;
		}
	}
	// Runs after the functions are done. Failures here are only logged by create_bus_legacy_files
	// and do not change the result.
	for (struct pci_bus *b = pci_find_next_bus(nullptr); b; b = pci_find_next_bus(b))
		create_legacy_files_below(b);
	return 0;
}
