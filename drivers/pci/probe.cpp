// Finding devices: configuration-space probing of slots and functions,
// sizing of base address registers, bridges and the buses behind them,
// root buses with their windows, and the lookups of devices and buses.
#include <zelvo/pci.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/delay.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

const struct bus_type pci_bus_type = {.name = "pci", .dev_name = nullptr};

// The bus is registered before the architecture's PCI code asks to hear of
// devices leaving it.
static int pci_bus_setup(void) { return bus_register(&pci_bus_type); }
postcore_initcall(pci_bus_setup);
LIST_HEAD(pci_root_buses);
int pci_flags;

/* Resource lists. */

void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset)
{
	struct resource_entry *entry = resource_list_create_entry(res, 0);

	if (!entry) {
		pr_err("PCI: can't add host bridge window %pR\n", res);
		return;
	}
	entry->offset = offset;
	list_add_tail(&entry->node, resources);
}

void pci_add_resource(struct list_head *resources, struct resource *res)
{
	pci_add_resource_offset(resources, res, 0);
}

void pci_free_resource_list(struct list_head *resources) { resource_list_free(resources); }

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
	struct resource_entry *entry;

	if (n < PCI_BUS_NUM_RESOURCES)
		return bus->resource[n];
	n -= PCI_BUS_NUM_RESOURCES;
	list_for_each_entry(entry, &bus->resources, node) {
		if (n-- == 0)
			return entry->res;
	}
	return nullptr;
}

/* Bus and CPU addresses through the host bridge's window offsets. */

void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		if (resource_contains(window->res, res)) {
			offset = window->offset;
			break;
		}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}

void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		if (resource_type(res) != resource_type(window->res))
			continue;
		u64 bus_start = window->res->start - window->offset;
		u64 bus_end = window->res->end - window->offset;
		if (region->start >= bus_start && region->end <= bus_end) {
			offset = window->offset;
			break;
		}
	}
	res->start = (resource_size_t)(region->start + offset);
	res->end = (resource_size_t)(region->end + offset);
}

/* Devices. */

struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
	struct pci_dev *dev = (struct pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->bus_list);
	dev->bus = bus;
	dev->dev.bus = &pci_bus_type;
	dev->dma_mask = 0xffffffff;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->current_state = PCI_UNKNOWN;
	dev->refcount = 1;
	device_initialize(&dev->dev);
	return dev;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		dev->refcount++;
	return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev && --dev->refcount == 0)
		kfree(dev);
}

void set_pcie_port_type(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);

	if (!pos)
		return;
	dev->pcie_cap = (u8)pos;
	pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &dev->pcie_flags_reg);
}

// PCI Express functions have 4 KiB of configuration space, others 256 bytes.
int pci_cfg_space_size(struct pci_dev *dev) { return pci_is_pcie(dev) ? 4096 : 256; }

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	for (const struct pci_fixup *f = pcibios_fixups; f->hook; f++) {
		if (f->pass != pass)
			continue;
		if (f->vendor != dev->vendor && f->vendor != 0xffff)
			continue;
		if (f->device != dev->device && f->device != 0xffff)
			continue;
		f->hook(dev);
	}
}

static void pci_set_name(struct pci_dev *dev)
{
	snprintf(dev->name_buf, sizeof(dev->name_buf), "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus),
		 dev->bus->number, PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	dev->dev.init_name = dev->name_buf;
}

void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
	dev->bus = bus;
	if (!dev->name_buf[0])
		pci_set_name(dev);
	if (!dev->dev.parent)
		dev->dev.parent = bus->self ? &bus->self->dev : bus->bridge;
	pci_fixup_device(pci_fixup_header, dev);
	list_add_tail(&dev->bus_list, &bus->devices);
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	bus_send_event(&dev->dev, BUS_EVENT_DEL_DEVICE);
	list_del_init(&dev->bus_list);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].parent)
			release_resource(&dev->resource[i]);
	pci_dev_put(dev);
}

// Sizes one base address register by writing all ones to it, with the
// device's decoding off meanwhile; returns 1 for the first half of a
// 64-bit register.
static int pci_read_base(struct pci_dev *dev, struct resource *res, int pos, bool rom)
{
	u32 l, sz, mask = rom ? 0xfffff800u : ~0u;
	u16 cmd;
	int is64 = 0;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	pci_write_config_word(dev, PCI_COMMAND, cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
	pci_read_config_dword(dev, pos, &l);
	pci_write_config_dword(dev, pos, rom ? ~(u32)PCI_ROM_ADDRESS_ENABLE : ~0u);
	pci_read_config_dword(dev, pos, &sz);
	pci_write_config_dword(dev, pos, l);
	pci_write_config_word(dev, PCI_COMMAND, cmd);

	res->flags = 0;
	res->name = pci_name(dev);
	if (!sz || sz == 0xffffffff)
		return 0;
	if (l == 0xffffffff)
		l = 0;
	if (rom) {
		res->flags = IORESOURCE_MEM | IORESOURCE_READONLY | (l & IORESOURCE_ROM_ENABLE);
		l &= mask;
		sz &= mask;
	} else if (l & PCI_BASE_ADDRESS_SPACE_IO) {
		res->flags = IORESOURCE_IO | (l & 0x3);
		l &= PCI_BASE_ADDRESS_IO_MASK;
		sz &= PCI_BASE_ADDRESS_IO_MASK & 0xffff;
	} else {
		res->flags = IORESOURCE_MEM | (l & 0xf);
		if (l & PCI_BASE_ADDRESS_MEM_PREFETCH)
			res->flags |= IORESOURCE_PREFETCH;
		if (l & PCI_BASE_ADDRESS_MEM_TYPE_64) {
			res->flags |= IORESOURCE_MEM_64;
			is64 = 1;
		}
		l &= PCI_BASE_ADDRESS_MEM_MASK;
		sz &= PCI_BASE_ADDRESS_MEM_MASK;
	}
	if (!sz) {
		res->flags = 0;
		return is64;
	}
	u32 size = (sz & ~(sz - 1));
	if (is64) {
		u32 hi;
		pci_read_config_dword(dev, pos + 4, &hi);
		// A 64-bit register placed above 4 GiB cannot be reached:
		// it is reassigned below.
		if (hi) {
			res->flags |= IORESOURCE_UNSET;
			l = 0;
		}
	}
	struct pci_bus_region region = {l, (u64)l + size - 1};
	pcibios_bus_to_resource(dev->bus, res, &region);
	res->flags |= IORESOURCE_SIZEALIGN;
	return is64;
}

static void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
	for (unsigned int i = 0; i < howmany; i++)
		i += pci_read_base(dev, &dev->resource[i], PCI_BASE_ADDRESS_0 + 4 * i, false);
	if (rom) {
		dev->rom_base_reg = (u8)rom;
		pci_read_base(dev, &dev->resource[PCI_ROM_RESOURCE], rom, true);
	}
}

static int pci_setup_device(struct pci_dev *dev)
{
	u8 hdr;
	u32 cls;

	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr))
		return -EIO;
	dev->hdr_type = hdr & 0x7f;
	pci_set_name(dev);
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
	dev->revision = cls & 0xff;
	dev->class_code = cls >> 8;
	set_pcie_port_type(dev);
	dev->cfg_size = pci_cfg_space_size(dev);
	pci_fixup_device(pci_fixup_early, dev);
	// An early fix-up may have changed the class.
	u32 cls_now = dev->class_code >> 8;

	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (cls_now == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &dev->pin);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		break;
	case PCI_HEADER_TYPE_BRIDGE:
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &dev->pin);
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		// A subtractive-decode bridge passes what no window claims.
		dev->transparent = (dev->class_code & 0xff) == 1;
		break;
	case PCI_HEADER_TYPE_CARDBUS:
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &dev->pin);
		pci_read_bases(dev, 1, 0);
		break;
	default:
		pr_err("pci %s: unknown header type %02x, ignoring device\n", pci_name(dev), dev->hdr_type);
		return -EIO;
	bad:
		pr_err("pci %s: ignoring class %#08x (doesn't match header type %02x)\n", pci_name(dev),
		       dev->class_code, dev->hdr_type);
		return -EIO;
	}
	return 0;
}

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->devfn == devfn)
			return pci_dev_get(dev);
	}
	return nullptr;
}

static struct pci_dev *pci_scan_device(struct pci_bus *bus, unsigned int devfn)
{
	u32 l;

	if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, &l))
		return nullptr;
	// Nothing answers, or a vendor of all zeroes or ones.
	if (l == 0xffffffff || l == 0 || l == 0x0000ffff || l == 0xffff0000)
		return nullptr;
	struct pci_dev *dev = pci_alloc_dev(bus);
	if (!dev)
		return nullptr;
	dev->devfn = devfn;
	dev->vendor = l & 0xffff;
	dev->device = (l >> 16) & 0xffff;
	if (pci_setup_device(dev)) {
		pci_dev_put(dev);
		return nullptr;
	}
	return dev;
}

static struct pci_dev *pci_scan_single_device(struct pci_bus *bus, unsigned int devfn)
{
	struct pci_dev *dev = pci_get_slot(bus, devfn);

	if (dev) {
		pci_dev_put(dev);
		return dev;
	}
	dev = pci_scan_device(bus, devfn);
	if (dev)
		pci_device_add(dev, bus);
	return dev;
}

static void pci_scan_slot(struct pci_bus *bus, unsigned int devfn)
{
	u8 hdr = 0;

	if (!pci_scan_single_device(bus, devfn))
		return;
	pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr);
	if (!(hdr & 0x80))
		return;
	for (unsigned int fn = 1; fn < 8; fn++)
		pci_scan_single_device(bus, devfn + fn);
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);

/* Buses. */

static struct pci_bus *pci_alloc_bus(struct pci_bus *parent)
{
	struct pci_bus *b = (struct pci_bus *)kzalloc(sizeof(*b), GFP_KERNEL);

	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->resources);
	b->parent = parent;
	b->busn_res.flags = IORESOURCE_BUS;
	if (parent) {
		b->sysdata = parent->sysdata;
		b->ops = parent->ops;
		b->domain_nr = parent->domain_nr;
	}
	return b;
}

int pci_bus_insert_busn_res(struct pci_bus *b, int bus_start, int bus_end)
{
	b->busn_res.start = bus_start;
	b->busn_res.end = bus_end;
	b->busn_res.flags = IORESOURCE_BUS;
	b->busn_res.name = b->name;
	return 0;
}

void pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max) { b->busn_res.end = bus_max; }

struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr)
{
	struct pci_bus *child = pci_alloc_bus(parent);

	if (!child)
		return nullptr;
	child->self = dev;
	child->number = (unsigned char)busnr;
	child->primary = parent->busn_res.start;
	child->busn_res.start = busnr;
	child->busn_res.end = 0xff;
	// A bridge's windows are its bus's resources.
	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
		child->resource[i]->name = child->name;
	}
	dev->subordinate = child;
	snprintf(child->name, sizeof(child->name), "PCI Bus %04x:%02x", pci_domain_nr(child), busnr);
	list_add_tail(&child->node, &parent->children);
	return child;
}

static struct pci_bus *pci_find_bus_in(struct list_head *list, int domain, int busnr)
{
	struct pci_bus *b;

	list_for_each_entry(b, list, node) {
		if (pci_domain_nr(b) == domain && b->number == busnr)
			return b;
		struct pci_bus *c = pci_find_bus_in(&b->children, domain, busnr);
		if (c)
			return c;
	}
	return nullptr;
}

struct pci_bus *pci_find_bus(int domain, int busnr) { return pci_find_bus_in(&pci_root_buses, domain, busnr); }

// A bridge and the bus behind it. Bus numbers are given afresh when the
// architecture asks for it, or when firmware left the bridge unconfigured.
static unsigned int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, unsigned int max)
{
	u32 buses;

	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	unsigned int secondary = (buses >> 8) & 0xff;
	unsigned int subordinate = (buses >> 16) & 0xff;

	if (!pci_has_flag(PCI_REASSIGN_ALL_BUS) && secondary && secondary > bus->number) {
		struct pci_bus *child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child)
			child = pci_add_new_bus(bus, dev, secondary);
		if (!child)
			return max;
		child->primary = bus->number;
		pci_bus_insert_busn_res(child, secondary, subordinate);
		unsigned int cmax = pci_scan_child_bus(child);
		if (cmax > subordinate)
			pr_warn("pci %s: bridge has subordinate %02x but max busn %02x\n", pci_name(dev), subordinate,
				cmax);
		return max > subordinate ? max : (cmax > subordinate ? cmax : subordinate);
	}
	if (max >= 0xff)
		return max;
	struct pci_bus *child = pci_add_new_bus(bus, dev, max + 1);
	if (!child)
		return max;
	child->primary = bus->number;
	pci_bus_insert_busn_res(child, max + 1, 0xff);
	// Open the whole range while the bus behind is scanned.
	buses = (buses & 0xff000000) | bus->number | (child->number << 8) | (0xffu << 16);
	pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
	max = pci_scan_child_bus(child);
	buses = (buses & 0xff00ffff) | (max << 16);
	pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
	pci_bus_update_busn_res_end(child, max);
	return max;
}

unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
	unsigned int max = bus->busn_res.start;
	struct pci_dev *dev;

	for (unsigned int devfn = 0; devfn < 0x100; devfn += 8)
		pci_scan_slot(bus, devfn);
	pcibios_fixup_bus(bus);
	for_each_pci_bridge(dev, bus) {
		unsigned int m = pci_scan_bridge(bus, dev, max);
		if (m > max)
			max = m;
	}
	return max;
}

struct pci_bus *pci_create_root_bus(struct device *parent, int busnr, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources)
{
	struct pci_host_bridge *bridge = (struct pci_host_bridge *)kzalloc(sizeof(*bridge), GFP_KERNEL);
	struct resource_entry *window, *tmp;

	if (!bridge)
		return nullptr;
	INIT_LIST_HEAD(&bridge->windows);
	device_initialize(&bridge->dev);
	bridge->dev.parent = parent;
	bridge->ops = ops;
	bridge->sysdata = sysdata;
	bridge->busnr = busnr;
	list_splice_init(resources, &bridge->windows);

	struct pci_bus *b = pci_alloc_bus(nullptr);
	if (!b)
		goto free_bridge;
	b->sysdata = sysdata;
	b->ops = ops;
	b->number = (unsigned char)busnr;
	b->bridge = &bridge->dev;
	bridge->bus = b;
	if (pcibios_root_bridge_prepare(bridge))
		goto free_bus;
	b->domain_nr = pci_domain_nr(b);
	if (pci_find_bus(b->domain_nr, busnr)) {
		pr_err("pci_bus %04x:%02x: bus already known\n", b->domain_nr, busnr);
		goto free_bus;
	}
	snprintf(b->name, sizeof(b->name), "PCI Bus %04x:%02x", b->domain_nr, busnr);

	list_for_each_entry_safe(window, tmp, &bridge->windows, node) {
		if (resource_type(window->res) == IORESOURCE_BUS) {
			pci_bus_insert_busn_res(b, busnr, window->res->end);
			continue;
		}
		pci_add_resource(&b->resources, window->res);
	}
	if (list_empty(&bridge->windows) || !b->busn_res.end)
		pci_bus_insert_busn_res(b, busnr, 0xff);
	list_add_tail(&b->node, &pci_root_buses);
	return b;

free_bus:
	kfree(b);
free_bridge:
	list_splice_init(&bridge->windows, resources);
	kfree(bridge);
	return nullptr;
}

void pci_remove_root_bus(struct pci_bus *bus)
{
	struct pci_host_bridge *host = pci_find_host_bridge(bus);

	list_del(&bus->node);
	pci_free_resource_list(&bus->resources);
	pci_free_resource_list(&host->windows);
	if (host->release_fn)
		host->release_fn(host);
	kfree(bus);
	kfree(host);
}

void pci_bus_add_devices(const struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->is_added)
			continue;
		pcibios_bus_add_device(dev);
		dev->is_added = 1;
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->subordinate)
			pci_bus_add_devices(dev->subordinate);
	}
}

// Every function below a bus gets the largest payload all of them take,
// so that no link carries a packet its far end refuses.
static void pcie_min_mps(struct pci_bus *bus, int *mps)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (pci_is_pcie(dev)) {
			u32 cap;
			pci_read_config_dword(dev, dev->pcie_cap + PCI_EXP_DEVCAP, &cap);
			int m = cap & PCI_EXP_DEVCAP_PAYLOAD;
			if (m < *mps)
				*mps = m;
		}
		if (dev->subordinate)
			pcie_min_mps(dev->subordinate, mps);
	}
}

static void pcie_set_mps(struct pci_bus *bus, int mps)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (pci_is_pcie(dev)) {
			u16 ctl;
			pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, &ctl);
			ctl = (u16)((ctl & ~PCI_EXP_DEVCTL_PAYLOAD) | (mps << 5));
			pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, ctl);
		}
		if (dev->subordinate)
			pcie_set_mps(dev->subordinate, mps);
	}
}

void pcie_bus_configure_settings(struct pci_bus *bus)
{
	int mps = 5; // 4096 bytes, the largest encoding

	if (!bus->self || !pci_is_pcie(bus->self))
		return;
	pcie_min_mps(bus->parent ? bus->parent : bus, &mps);
	pcie_set_mps(bus->parent ? bus->parent : bus, mps);
}

static struct pci_dev *pci_next_in(struct list_head *buses, struct pci_dev *from, bool *passed,
				   unsigned int vendor, unsigned int device)
{
	struct pci_bus *b;
	struct pci_dev *dev;

	list_for_each_entry(b, buses, node) {
		list_for_each_entry(dev, &b->devices, bus_list) {
			if (from && !*passed) {
				if (dev == from)
					*passed = true;
				continue;
			}
			if ((vendor == PCI_ANY_ID || dev->vendor == vendor) &&
			    (device == PCI_ANY_ID || dev->device == device))
				return dev;
		}
		struct pci_dev *found = pci_next_in(&b->children, from, passed, vendor, device);
		if (found)
			return found;
	}
	return nullptr;
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	bool passed = false;
	struct pci_dev *dev = pci_next_in(&pci_root_buses, from, &passed, vendor, device);

	pci_dev_get(dev);
	pci_dev_put(from);
	return dev;
}

// The generic secondary-bus reset: the bridge control's reset bit held
// for 2 ms, then a second for the devices behind to come back.
void pci_reset_secondary_bus(struct pci_dev *dev)
{
	u16 ctrl;

	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl | 0x40);
	msleep(2);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	msleep(1000);
}
