// Bridge windows: sizing them depth first from what lies below, placing
// them and the BARs from the top down, programming the bridges, and the
// passes that release windows and try again larger when something did not
// fit. Optional sizes (hot-plug room, a larger second attempt) travel on a
// separate list and are granted only when they fit.
#include "pci.h"
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>

// Settings of the "pci=" option.
enum pci_realloc_mode pci_realloc_enable = pci_realloc_undefined;
resource_size_t pci_cardbus_io_size = 256;
resource_size_t pci_cardbus_mem_size = 64 * 1024 * 1024;
resource_size_t pci_hotplug_io_size = 256;
resource_size_t pci_hotplug_mmio_size = 2 * 1024 * 1024;
resource_size_t pci_hotplug_mmio_pref_size = 2 * 1024 * 1024;

// CardBus bridge registers.
#define CB_MEMORY_BASE_0 0x1c
#define CB_MEMORY_LIMIT_0 0x20
#define CB_MEMORY_BASE_1 0x24
#define CB_MEMORY_LIMIT_1 0x28
#define CB_IO_BASE_0 0x2c
#define CB_IO_LIMIT_0 0x30
#define CB_IO_BASE_1 0x34
#define CB_IO_LIMIT_1 0x38
#define CB_BRIDGE_CONTROL 0x3e
#define CB_BRIDGE_CTL_PREFETCH_MEM0 0x100
#define CB_BRIDGE_CTL_PREFETCH_MEM1 0x200

#define PCI_CLASS_SYSTEM_PIC 0x0800
#define WINDOW_TYPES (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH)

/* Working lists. */

int add_to_resource_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
			 resource_size_t min_align)
{
	auto *e = (struct dev_resource_entry *)kzalloc(sizeof(struct dev_resource_entry), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->res = res;
	e->dev = dev;
	// The entry is a snapshot of the range at this moment, so restore_from_entry can bring it back
	// after the resource was moved or reset.
	e->start = res->start;
	e->end = res->end;
	e->flags = (u32)res->flags;
	e->add_size = add_size;
	e->min_align = min_align;
	list_add_tail(&e->link, head);
	return 0;
}

// Drops the first entry for res and does nothing if there is none, so callers need not look first.
void remove_from_resource_list(struct list_head *head, struct resource *res)
{
	struct dev_resource_entry *e, *tmp;

	list_for_each_entry_safe(e, tmp, head, link) {
		if (e->res == res) {
			list_del(&e->link);
			kfree(e);
			return;
		}
	}
}

void free_resource_list(struct list_head *head)
{
	struct dev_resource_entry *e, *tmp;

	list_for_each_entry_safe(e, tmp, head, link) {
		list_del(&e->link);
		kfree(e);
	}
}

static struct dev_resource_entry *find_entry(struct list_head *head, const struct resource *res)
{
	struct dev_resource_entry *e;

	list_for_each_entry(e, head, link) {
		if (e->res == res)
			return e;
	}
	return nullptr;
}

// No entry reads as 0, so a resource without an optional request adds nothing to the sums.
static resource_size_t entry_add_size(struct list_head *head, const struct resource *res)
{
	struct dev_resource_entry *e = find_entry(head, res);
	return e ? e->add_size : 0;
}

static resource_size_t entry_add_align(struct list_head *head, const struct resource *res)
{
	struct dev_resource_entry *e = find_entry(head, res);
	return e ? e->min_align : 0;
}

// Only the range and the flags come back. The place in the resource tree is not touched, so a
// claimed resource has to be released first, as assign_sorted_resources does.
static void restore_from_entry(const struct dev_resource_entry *e)
{
	e->res->start = e->start;
	e->res->end = e->end;
	e->res->flags = e->flags;
}

// Flags of 0 mark the resource as unused: pdev_sort_resources skips it and grant_optional_sizes
// drops its request.
static void reset_resource(struct resource *res)
{
	res->start = 0;
	res->end = 0;
	res->flags = 0;
}

// res must be an element of dev's own resource array.
static int resource_index(const struct pci_dev *dev, const struct resource *res)
{
	return (int)(res - &dev->resource[0]);
}

/* Alignments. */

static resource_size_t cardbus_resource_alignment(const struct resource *res)
{
	if (res->flags & IORESOURCE_IO)
		return pci_cardbus_io_size;
	if (res->flags & IORESOURCE_MEM)
		return pci_cardbus_mem_size;
	return 0;
}

// Resources of a CardBus bridge are aligned to the configured window sizes. One that is neither
// I/O nor memory gets 0 there, which makes pdev_sort_resources skip it with a warning.
resource_size_t pci_resource_alignment(const struct pci_dev *dev, struct resource *res)
{
	if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		return cardbus_resource_alignment(res);
	return resource_alignment(res);
}

// Memory windows move in steps of 1 MiB, I/O windows in steps of 4 KiB, or 1 KiB where the bridge
// can do so. The platform can raise this but not lower it.
static resource_size_t window_alignment_of_bus(struct pci_bus *bus, unsigned long type)
{
	resource_size_t align = 1;

	if (type & IORESOURCE_MEM)
		align = 0x100000;
	else if (type & IORESOURCE_IO)
		align = (bus->self && bus->self->io_window_1k) ? 1024 : 4096;
	return max(align, pcibios_window_alignment(bus, type));
}

/* Sorting. */

static void pdev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	u16 cls = (u16)(dev->class_code >> 8);

	// Host bridges and functions without a class are left out, so their BARs are not placed from
	// this list.
	if (cls == PCI_CLASS_NOT_DEFINED || cls == PCI_CLASS_BRIDGE_HOST)
		return;
	// An interrupt controller that already decodes is the platform's own.
	if (cls == PCI_CLASS_SYSTEM_PIC) {
		u16 cmd;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			return;
	}
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		// Fixed ranges are left to assign_fixed_resources, and a resource with a parent has its
		// place already. A repeated pass therefore collects only what is still open.
		if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || r->parent)
			continue;
		resource_size_t align = pci_resource_alignment(dev, r);
		if (!align) {
			pci_warn(dev, "BAR %d: %pR has bogus alignment\n", i, r);
			continue;
		}
		auto *e = (struct dev_resource_entry *)kzalloc(sizeof(struct dev_resource_entry), GFP_KERNEL);
		if (!e)
			panic("%s: kzalloc() failed!\n", "pdev_sort_resources");
		e->res = r;
		e->dev = dev;
		// Decreasing alignment; equal ones keep their order of arrival.
		struct list_head *before = head;
		struct dev_resource_entry *o;
		// With alignments of 1 MiB and 4 KiB listed, a new one of 64 KiB goes between them.
		// Placing the strictest alignments first leaves fewer gaps.
		list_for_each_entry(o, head, link) {
			if (pci_resource_alignment(o->dev, o->res) < align) {
				before = &o->link;
				break;
			}
		}
		list_add_tail(&e->link, before);
	}
}

/* Sizing. */

// The bus's first window of the type that has no parent; null when there
// is none or only assigned ones (then *assigned says so).
static struct resource *find_free_window(struct pci_bus *bus, unsigned long mask, unsigned long type, bool *assigned)
{
	struct resource *r;
	int i;

	*assigned = false;
	pci_bus_for_each_resource(bus, r, i) {
		if (!r || (r->flags & mask) != type)
			continue;
		if (!r->parent)
			return r;
		*assigned = true;
	}
	return nullptr;
}

// Without flags the window is not sorted for placement, and write_bridge_window writes a closed
// range for it.
static void disable_unused_window(struct pci_bus *bus, struct resource *b_res)
{
	if (bus->self && (b_res->start || b_res->end))
		pci_info(bus->self, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
	b_res->flags = 0;
}

// A window cleared to start 0 and end 0 has a resource_size of 1, so 1 is read as empty. The
// result is a floor for the new size: a window does not shrink below what it had.
static u64 old_window_size(const struct resource *b_res)
{
	u64 old = resource_size(b_res);
	return old == 1 ? 0 : old;
}

static void size_bus_io_window(struct pci_bus *bus, resource_size_t min_size, resource_size_t add_size,
			       struct list_head *realloc)
{
	bool assigned;
	struct resource *b_res = find_free_window(bus, IORESOURCE_IO, IORESOURCE_IO, &assigned);
	struct pci_dev *dev;
	u64 small = 0, large = 0, children_add = 0;

	if (!b_res)
		return;
	u64 align = window_alignment_of_bus(bus, IORESOURCE_IO);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			// The windows of bridges on this bus are among these resources, which is why the buses
			// below have to be sized first.
			if (r->parent || !(r->flags & IORESOURCE_IO))
				continue;
			u64 r_size = resource_size(r);
			// Only the sum of small ranges is raised to min_size. With min_size 256, one range of
			// 32 bytes and one of 4096, base is 256 + 4096 = 4352.
			if (r_size < 0x400)
				small += r_size;
			else
				large += r_size;
			align = max<u64>(align, pci_resource_alignment(dev, r));
			if (realloc)
				children_add += entry_add_size(realloc, r);
		}
	}
	u64 old = old_window_size(b_res);
	u64 base = max<u64>(small, min_size) + large;
	// needed has to fit, while wanted includes the optional part. For 288 bytes of ports, 4096
	// optional bytes from the children and an alignment of 4096, needed is 4096 and wanted is 4384
	// rounded up to 8192.
	u64 needed = ALIGN(max(base, old), align);
	u64 wanted = needed;
	if (realloc && (add_size || children_add))
		wanted = ALIGN(max(max<u64>(base, add_size) + children_add, old), align);
	if (!needed && !wanted) {
		disable_unused_window(bus, b_res);
		return;
	}
	// Until the window is placed, start holds its alignment, as IORESOURCE_STARTALIGN says. A
	// needed size of 0 gives end = start - 1, which resource_size reports as 0.
	b_res->start = (resource_size_t)align;
	b_res->end = (resource_size_t)(align + needed - 1);
	b_res->flags |= IORESOURCE_STARTALIGN;
	// Only the difference goes on the list, so the window can still be placed at its needed size
	// when the larger one does not fit.
	if (bus->self && realloc && wanted > needed) {
		add_to_resource_list(realloc, bus->self, b_res, (resource_size_t)(wanted - needed), (resource_size_t)align);
		pci_info(bus->self, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
			 (unsigned long long)(wanted - needed));
	}
}

// The least alignment that packs the buckets of power-of-two alignments
// (bucket k: 2^(20 + k) bytes) without holes bigger than needed.
static u64 bucket_min_align(const u64 *aligns, int max_order)
{
	u64 acc = 0, min_align = 0;

	// Take 1 MiB in bucket 0 and 8 MiB in bucket 3. Bucket 0 sets min_align to 1 MiB; bucket 1
	// leaves it, bucket 2 raises it to 2 MiB and bucket 3 to 4 MiB. The 9 MiB then round up to a
	// 12 MiB window, which can start at any multiple of 4 MiB and still hold a block aligned to 8
	// MiB beside the small one.
	for (int k = 0; k <= max_order; k++) {
		u64 p = 1ull << (k + 20);
		if (!acc)
			min_align = p;
		else if (ALIGN(acc + min_align, min_align) < p)
			min_align = p >> 1;
		acc += aligns[k];
	}
	return min_align;
}

// Sizes one memory window for the resources whose flags under mask equal type, type2 or type3. The
// result is -ENOSPC only if the bus has no such window, which tells size_bridges_with_list to
// count these resources elsewhere. A window that already has a parent is left as it is and gives
// 0.
static int size_bus_mem_window(struct pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2,
			       unsigned long type3, resource_size_t min_size, resource_size_t add_size,
			       struct list_head *realloc)
{
	bool assigned;
	struct resource *b_res = find_free_window(bus, mask | IORESOURCE_PREFETCH, type, &assigned);
	struct pci_dev *dev;
	u64 aligns[24] = {};
	int max_order = 0;
	u64 size = 0, children_add = 0, add_align = 0;

	if (!b_res)
		return assigned ? 0 : -ENOSPC;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->parent || (r->flags & IORESOURCE_PCI_FIXED))
				continue;
			unsigned long t = r->flags & mask;
			if (t != type && t != type2 && t != type3)
				continue;
			u64 r_size = resource_size(r);
			u64 align = pci_resource_alignment(dev, r);
			// The order counts from 1 MiB: an alignment of 8 MiB has bit 23 set and gives 3.
			// Smaller alignments go to bucket 0.
			int order = align ? __builtin_ctzll(align) - 20 : 0;
			if (order < 0)
				order = 0;
			// A resource smaller than its alignment is charged the whole alignment, since the next
			// one may not be able to use the gap.
			size += max(r_size, align);
			// A resource larger than its alignment counts in the sum but not in the buckets that
			// decide the window's alignment.
			if (r_size <= align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
			if (realloc) {
				children_add += entry_add_size(realloc, r);
				add_align = max<u64>(add_align, entry_add_align(realloc, r));
			}
		}
	}
	u64 align = max<u64>(bucket_min_align(aligns, max_order), window_alignment_of_bus(bus, b_res->flags));
	u64 old = old_window_size(b_res);
	u64 base = max<u64>(size, min_size);
	u64 needed = ALIGN(max(base, old), align);
	// The optional request can carry a stricter alignment from below. It is kept apart from align
	// so that the needed size is not held to it.
	add_align = max(add_align, align);
	u64 wanted = needed;
	// add_size is a floor under the sum, while children_add comes on top. With 1 MiB of BARs,
	// add_size 2 MiB and an alignment of 1 MiB, needed is 1 MiB, wanted is 2 MiB and the
	// difference of 1 MiB becomes optional.
	if (realloc && (add_size || children_add))
		wanted = ALIGN(max(max<u64>(base, add_size) + children_add, old), add_align);
	if (!needed && !wanted) {
		disable_unused_window(bus, b_res);
		return 0;
	}
	b_res->start = (resource_size_t)align;
	b_res->end = (resource_size_t)(needed + align - 1);
	b_res->flags |= IORESOURCE_STARTALIGN;
	if (bus->self && realloc && wanted > needed) {
		add_to_resource_list(realloc, bus->self, b_res, (resource_size_t)(wanted - needed),
				     (resource_size_t)add_align);
		pci_info(bus->self, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res, &bus->busn_res,
			 (unsigned long long)(wanted - needed), (unsigned long long)add_align);
	}
	return 0;
}

// One CardBus window of size bytes aligned to align; with a list of
// optional sizes it needs nothing and asks for all of it as optional.
static void cardbus_reserve_window(struct pci_dev *bridge, struct resource *r, resource_size_t align,
				   resource_size_t size, unsigned long flags, struct list_head *realloc)
{
	r->start = align;
	r->end = align + size - 1;
	r->flags |= flags | IORESOURCE_STARTALIGN;
	if (realloc) {
		// The window now has size 0, so grant_optional_sizes builds it whole from min_align and
		// add_size.
		r->end = r->start - 1;
		add_to_resource_list(realloc, bridge, r, size, align);
	}
}

static void cardbus_reserve(struct pci_bus *bus, struct list_head *realloc)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b = &bridge->resource[PCI_BRIDGE_RESOURCES];
	resource_size_t sio = pci_cardbus_io_size, smem = pci_cardbus_mem_size;
	// The plain memory window asks for twice the size, unless a prefetchable window is reserved
	// below to take half of it.
	resource_size_t mem1_size = 2 * smem;
	u16 ctrl;

	// The first two windows are I/O, the third is prefetchable memory and the fourth plain memory;
	// pci_setup_cardbus relies on I/O coming first.
	for (int i = 0; i < 2; i++) {
		if (!b[i].parent)
			cardbus_reserve_window(bridge, &b[i], sio, sio, IORESOURCE_IO, realloc);
	}
	// Window 0 is asked to prefetch and window 1 not to; the read-back
	// says what the bridge took.
	pci_read_config_word(bridge, CB_BRIDGE_CONTROL, &ctrl);
	if (ctrl & CB_BRIDGE_CTL_PREFETCH_MEM1) {
		ctrl &= ~CB_BRIDGE_CTL_PREFETCH_MEM1;
		pci_write_config_word(bridge, CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!(ctrl & CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		ctrl |= CB_BRIDGE_CTL_PREFETCH_MEM0;
		pci_write_config_word(bridge, CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!b[2].parent && (ctrl & CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		cardbus_reserve_window(bridge, &b[2], smem, smem, IORESOURCE_MEM | IORESOURCE_PREFETCH, realloc);
		mem1_size = smem;
	}
	if (!b[3].parent)
		cardbus_reserve_window(bridge, &b[3], smem, mem1_size, IORESOURCE_MEM, realloc);
}

// The windows a PCI-to-PCI bridge has, as the scan found them.
static void set_bridge_window_flags(struct pci_dev *bridge)
{
	struct resource *b = &bridge->resource[PCI_BRIDGE_RESOURCES];

	// The types are set again at each sizing, because disable_unused_window and restore_failed
	// clear the flags.
	b[1].flags |= IORESOURCE_MEM;
	if (bridge->io_window)
		b[0].flags |= IORESOURCE_IO;
	if (bridge->pref_window) {
		b[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
		if (bridge->pref_64_window)
			b[2].flags |= IORESOURCE_MEM_64 | IORESOURCE_ROM_ENABLE;
	}
}

void size_bridges_with_list(struct pci_bus *bus, struct list_head *realloc)
{
	struct pci_dev *dev;
	struct resource *pref = nullptr;
	resource_size_t add_io = 0, add_mem = 0, add_pref = 0;

	// Child bridges go first: their windows must have sizes before this bus can add them up.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->subordinate)
			continue;
		if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
			cardbus_reserve(dev->subordinate, realloc);
		else
			size_bridges_with_list(dev->subordinate, realloc);
	}
	if (pci_is_root_bus(bus)) {
		struct pci_host_bridge *host = pci_find_host_bridge(bus);
		struct resource *r;
		int i;
		// The windows of a root bus are sized only if the host bridge asks for it.
		if (!host || !host->size_windows)
			return;
		pci_bus_for_each_resource(bus, r, i) {
			if (r && (r->flags & IORESOURCE_PREFETCH)) {
				pref = r;
				break;
			}
		}
	} else {
		struct pci_dev *bridge = bus->self;
		if (bridge->hdr_type != PCI_HEADER_TYPE_BRIDGE)
			return;
		set_bridge_window_flags(bridge);
		pref = &bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
		if (bridge->is_hotplug_bridge) {
			add_io = pci_hotplug_io_size;
			add_mem = pci_hotplug_mmio_size;
			add_pref = pci_hotplug_mmio_pref_size;
		}
	}

	// With a list the hot-plug room is optional and the minimum is 0. Without one the same amount
	// becomes the minimum and so part of the needed size.
	size_bus_io_window(bus, realloc ? 0 : add_io, add_io, realloc);

	// A 64-bit prefetchable window takes only 64-bit prefetchable BARs;
	// the 32-bit prefetchable ones go to the plain window then.
	const unsigned long pref64 = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
	if (pref && (pref->flags & IORESOURCE_MEM_64)) {
		if (!size_bus_mem_window(bus, pref64, pref64, pref64, pref64, realloc ? 0 : add_pref, add_pref, realloc)) {
			// The plain window takes the three other kinds: plain memory, 32-bit prefetchable and
			// 64-bit non-prefetchable.
			size_bus_mem_window(bus, pref64, IORESOURCE_MEM, IORESOURCE_MEM | IORESOURCE_PREFETCH,
					    IORESOURCE_MEM | IORESOURCE_MEM_64, realloc ? 0 : add_mem, add_mem, realloc);
			return;
		}
	}
	unsigned long mask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
	if (size_bus_mem_window(bus, mask, mask, mask, mask, realloc ? 0 : add_pref, add_pref, realloc)) {
		// No prefetchable window: everything goes to the plain one.
		mask = IORESOURCE_MEM;
		// The plain window now also has to offer the hot-plug room meant for prefetchable memory.
		add_mem += add_pref;
	}
	// If mask was narrowed to IORESOURCE_MEM, the prefetch bit is ignored in the comparison and
	// prefetchable resources are counted here too.
	size_bus_mem_window(bus, mask, IORESOURCE_MEM, IORESOURCE_MEM, IORESOURCE_MEM, realloc ? 0 : add_mem, add_mem,
			    realloc);
}

void pci_bus_size_bridges(struct pci_bus *bus) { size_bridges_with_list(bus, nullptr); }

/* Assignment. */

static void assign_requested_resources(struct list_head *head, struct list_head *fail)
{
	struct dev_resource_entry *e;

	// The order of the list is the order of placement. A failure is recorded before the reset,
	// because the entry copies the range and flags that the reset clears.
	list_for_each_entry(e, head, link) {
		struct resource *res = e->res;
		int idx = resource_index(e->dev, res);
		// A window that needs nothing may still have an optional size; grant_optional_sizes
		// handles that case.
		if (!resource_size(res))
			continue;
		if (!pci_assign_resource(e->dev, idx))
			continue;
		// An optional ROM that did not fit is no reason to try again.
		if (fail && !(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
			add_to_resource_list(fail, e->dev, res, 0, 0);
		reset_resource(res);
	}
}

// Tells whether giving up res could make room for a failed resource of the types in mask. res must
// have a parent: a prefetchable resource inside a plain memory parent competes with plain memory,
// and one inside a prefetchable parent does not.
static bool needs_release(unsigned long mask, const struct resource *res)
{
	if (res->flags & IORESOURCE_IO)
		return mask & IORESOURCE_IO;
	if (res->flags & IORESOURCE_PREFETCH) {
		if (mask & IORESOURCE_PREFETCH)
			return true;
		return (mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH);
	}
	if (res->flags & IORESOURCE_MEM)
		return mask & IORESOURCE_MEM;
	return false;
}

// Grants the optional sizes of the resources on head that fit.
static void grant_optional_sizes(struct list_head *realloc, struct list_head *head)
{
	struct dev_resource_entry *a, *tmp;

	list_for_each_entry_safe(a, tmp, realloc, link) {
		struct resource *res = a->res;
		// A resource with flags that is not on head belongs to another bus, so its entry stays for
		// a later call. One without flags was disabled or could not be placed, and its entry is
		// dropped.
		if (res->flags && find_entry(head, res)) {
			int idx = resource_index(a->dev, res);
			if (!resource_size(res)) {
				res->start = a->min_align;
				res->end = res->start + a->add_size - 1;
				if (pci_assign_resource(a->dev, idx))
					reset_resource(res);
			} else {
				res->flags |= a->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
				// The resource already has its needed size, so a failure here costs only the extra
				// room.
				if (expand_resource(a->dev, idx, a->add_size, a->min_align))
					pci_info(a->dev, "failed to add %llx res[%d]=%pR\n", (unsigned long long)a->add_size,
						 idx, res);
			}
		} else if (res->flags) {
			continue;
		}
		list_del(&a->link);
		kfree(a);
	}
}

// Tries first with the optional sizes added. If something does not fit, it releases what competes
// with the failures, restores the earlier ranges, places the needed sizes alone and then adds
// optional room where it can. head ends up empty either way, and only failures of the needed sizes
// reach fail.
static void assign_sorted_resources(struct list_head *head, struct list_head *realloc, struct list_head *fail)
{
	LIST_HEAD(save);
	LIST_HEAD(local_fail);
	struct dev_resource_entry *e, *tmp, *o;
	unsigned long fail_type = 0;

	if (!realloc || list_empty(realloc))
		goto must_haves;
	list_for_each_entry(e, head, link) {
		// The larger attempt can be undone only with a complete snapshot, so a failed allocation
		// skips that attempt.
		if (add_to_resource_list(&save, e->dev, e->res, 0, 0)) {
			free_resource_list(&save);
			goto must_haves;
		}
	}
	// First with the optional sizes added.
	list_for_each_entry_safe(e, tmp, head, link) {
		struct resource *res = e->res;
		res->end += entry_add_size(realloc, res);
		if (!(res->flags & IORESOURCE_STARTALIGN))
			continue;
		resource_size_t add_align = entry_add_align(realloc, res);
		if (add_align <= res->start)
			continue;
		resource_size_t size = resource_size(res);
		// start is the alignment here, so raising it shifts the range: 0x100000-0x2fffff with
		// add_align 0x400000 becomes 0x400000-0x5fffff. The entry then moves ahead of the first
		// one with a smaller alignment, which keeps the list in order.
		res->start = add_align;
		res->end = add_align + size - 1;
		list_for_each_entry(o, head, link) {
			if (add_align > pci_resource_alignment(o->dev, o->res)) {
				list_move_tail(&e->link, &o->link);
				break;
			}
		}
	}
	assign_requested_resources(head, &local_fail);
	if (list_empty(&local_fail)) {
		// The optional sizes are part of the placed ranges now, and a request left on the list
		// would be granted a second time.
		list_for_each_entry(e, head, link)
			remove_from_resource_list(realloc, e->res);
		free_resource_list(&save);
		free_resource_list(head);
		return;
	}
	list_for_each_entry(e, &local_fail, link)
		fail_type |= e->flags;
	fail_type &= WINDOW_TYPES;
	list_for_each_entry_safe(e, tmp, head, link) {
		// A placed resource whose type does not compete with the failures keeps its enlarged
		// range. Taking it off all three lists keeps it from being released, restored or enlarged
		// again.
		if (e->res->parent && !needs_release(fail_type, e->res)) {
			remove_from_resource_list(realloc, e->res);
			remove_from_resource_list(&save, e->res);
			list_del(&e->link);
			kfree(e);
		}
	}
	free_resource_list(&local_fail);
	// All releases come before the restore, which would otherwise change the bounds of resources
	// still in the tree.
	list_for_each_entry(e, head, link) {
		if (e->res->parent)
			release_resource(e->res);
	}
	// This also revives the resources that failed above, since assign_requested_resources had
	// cleared them.
	list_for_each_entry(e, &save, link)
		restore_from_entry(e);
	free_resource_list(&save);

must_haves:
	assign_requested_resources(head, fail);
	if (realloc)
		grant_optional_sizes(realloc, head);
	free_resource_list(head);
}

// Legacy ranges stay where they are, in the nearest window that holds them.
static void assign_fixed_resources(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if (r->parent || !(r->flags & IORESOURCE_PCI_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			continue;
		// Climbs from the device's own bus toward the root. A successful request gives r a parent,
		// which ends the climb.
		for (struct pci_bus *b = dev->bus; b && !r->parent; b = b->parent) {
			struct resource *w;
			int j;
			pci_bus_for_each_resource(b, w, j) {
				if (!w || resource_type(w) != resource_type(r))
					continue;
				if ((w->flags ^ r->flags) & WINDOW_TYPES)
					continue;
				if ((w->flags | r->flags) & IORESOURCE_UNSET)
					continue;
				if (resource_contains(w, r) && !request_resource(w, r))
					break;
			}
		}
	}
}

enum bridge_kind { other_bridge, pci_to_pci, cardbus };

static void program_bridge_of_kind(struct pci_dev *bridge, struct pci_bus *b, enum bridge_kind kind)
{
	switch (kind) {
	case pci_to_pci:
		setup_bridge_all_windows(b);
		break;
	case cardbus:
		pci_setup_cardbus(b);
		break;
	default:
		pci_info(bridge, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
		break;
	}
}

static void assign_bus_resources(const struct pci_bus *bus, struct list_head *realloc, struct list_head *fail)
{
	LIST_HEAD(head);
	struct pci_dev *dev;

	// The functions of the bus are sorted into one list, so BARs and bridge windows compete by
	// alignment. The buses below come later, because their resources need addresses inside the
	// windows placed here.
	list_for_each_entry(dev, &bus->devices, bus_list)
		pdev_sort_resources(dev, &head);
	assign_sorted_resources(&head, realloc, fail);
	list_for_each_entry(dev, &bus->devices, bus_list)
		assign_fixed_resources(dev);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		// The bridge is programmed only after everything below it has been handled.
		assign_bus_resources(b, realloc, fail);
		enum bridge_kind kind = other_bridge;
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE)
			kind = pci_to_pci;
		else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
			kind = cardbus;
		// An enabled bridge keeps the windows it decodes.
		if (kind != pci_to_pci || !pci_is_enabled(dev))
			program_bridge_of_kind(dev, b, kind);
	}
}

void pci_bus_assign_resources(const struct pci_bus *bus) { assign_bus_resources(bus, nullptr, nullptr); }

// Does for one bridge what assign_bus_resources does for a bus: its own BARs and windows first,
// then the bus below, then the registers. Here the bridge is programmed even if it is enabled.
static void assign_bridge_resources(struct pci_dev *bridge, struct list_head *realloc, struct list_head *fail)
{
	LIST_HEAD(head);
	struct pci_bus *b = bridge->subordinate;

	pdev_sort_resources(bridge, &head);
	assign_sorted_resources(&head, realloc, fail);
	assign_bus_resources(b, realloc, fail);
	unsigned int cls = bridge->class_code >> 8;
	enum bridge_kind kind = other_bridge;
	if (cls == PCI_CLASS_BRIDGE_PCI)
		kind = pci_to_pci;
	else if (cls == PCI_CLASS_BRIDGE_CARDBUS)
		kind = cardbus;
	program_bridge_of_kind(bridge, b, kind);
}

/* Programming the bridges. */

void write_bridge_window(struct pci_dev *bridge, int idx)
{
	struct resource *res = &bridge->resource[idx];
	struct pci_bus_region region;

	pcibios_resource_to_bus(bridge->bus, &region, res);
	switch (idx) {
	case PCI_BRIDGE_IO_WINDOW: {
		u32 upper = 0;
		// Base 0xf0 lies above limit 0x00, which closes the window; this value stays if the
		// resource is not I/O.
		u16 word = 0x00f0;
		if (res->flags & IORESOURCE_IO) {
			u32 m = bridge->io_window_1k ? 0xfc : 0xf0;
			// For 0x2000-0x3fff base is 0x20 and limit 0x30, so word becomes 0x3020. The 1 KiB
			// mask keeps two more address bits, 10 and 11.
			u32 base = (region.start >> 8) & m, limit = (region.end >> 8) & m;
			word = (u16)(limit << 8 | base);
			upper = (region.end & 0xffff0000) | (region.start >> 16);
			pci_info(bridge, "  bridge window %pR\n", res);
		}
		// The upper halves first close the range, so no half-written window decodes.
		pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
		pci_write_config_word(bridge, PCI_IO_BASE, word);
		pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, upper);
		break;
	}
	case PCI_BRIDGE_MEM_WINDOW: {
		// Base 0xfff0 above limit 0x0000 is again a closed window.
		u32 l = 0x0000fff0;
		if (res->flags & IORESOURCE_MEM) {
			// The limit goes in the upper half and the base in the lower: 0xe0000000-0xe01fffff
			// gives 0xe010e000.
			l = (region.end & 0xfff00000) | ((region.start >> 16) & 0xfff0);
			pci_info(bridge, "  bridge window %pR\n", res);
		}
		pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
		break;
	}
	case PCI_BRIDGE_PREF_MEM_WINDOW: {
		u32 l = 0x0000fff0;
		// Clearing the upper limit first keeps an old high limit from stretching the window while
		// the lower halves change.
		pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
		if (res->flags & IORESOURCE_PREFETCH) {
			l = (region.end & 0xfff00000) | ((region.start >> 16) & 0xfff0);
			pci_info(bridge, "  bridge window %pR\n", res);
		}
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
		// Addresses are 32 bits wide here.
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
		pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
		break;
	}
	default:
		break;
	}
}

// types selects the windows to write, so release_one_window can rewrite one and leave the others
// alone. The bridge control register is written from bus->bridge_ctl whatever the types.
void program_bridge_windows(struct pci_bus *bus, unsigned long types)
{
	struct pci_dev *bridge = bus->self;

	pci_info(bridge, "PCI bridge to %pR\n", &bus->busn_res);
	if (types & IORESOURCE_IO)
		write_bridge_window(bridge, PCI_BRIDGE_IO_WINDOW);
	if (types & IORESOURCE_MEM)
		write_bridge_window(bridge, PCI_BRIDGE_MEM_WINDOW);
	if (types & IORESOURCE_PREFETCH)
		write_bridge_window(bridge, PCI_BRIDGE_PREF_MEM_WINDOW);
	pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void setup_bridge_all_windows(struct pci_bus *bus)
{
	const unsigned long types = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;

	pcibios_setup_bridge(bus, types);
	program_bridge_windows(bus, types);
}

void pci_setup_cardbus(struct pci_bus *bus)
{
	// Row i holds the base and limit registers of window i. The two I/O rows must stay first,
	// because the loop tells the types apart by i < 2.
	static const int regs[4][2] = {
		{CB_IO_BASE_0, CB_IO_LIMIT_0},
		{CB_IO_BASE_1, CB_IO_LIMIT_1},
		{CB_MEMORY_BASE_0, CB_MEMORY_LIMIT_0},
		{CB_MEMORY_BASE_1, CB_MEMORY_LIMIT_1},
	};
	struct pci_dev *bridge = bus->self;
	struct pci_bus_region region;

	pci_info(bridge, "CardBus bridge to %pR\n", &bus->busn_res);
	for (int i = 0; i < 4; i++) {
		struct resource *res = bus->resource[i];
		if (!res || !(res->flags & (i < 2 ? IORESOURCE_IO : IORESOURCE_MEM)))
			continue;
		pcibios_resource_to_bus(bridge->bus, &region, res);
		pci_info(bridge, "  bridge window %pR\n", res);
		pci_write_config_dword(bridge, regs[i][0], (u32)region.start);
		pci_write_config_dword(bridge, regs[i][1], (u32)region.end);
	}
}

/* Spare room for hot-plug bridges. */

// A range still free below a bridge; 64-bit wide so that its end + 1 never wraps.
struct spare_range {
	u64 start;
	u64 end;
	unsigned long flags;
};

// An empty range has end + 1 equal to start; an end further down counts as 0 as well instead of
// wrapping.
static u64 range_size(const struct spare_range &r) { return r.end + 1 > r.start ? r.end + 1 - r.start : 0; }

static struct spare_range range_of(const struct resource *res)
{
	return {res->start, res->end, res->flags};
}

// Moves start past res as if res were placed at the next aligned address. From 0x1000, a resource
// of 8 KiB aligned to 8 KiB moves it to 0x4000. It stops at end + 1, where the range is empty.
static void take_from_range(struct spare_range &avail, const struct pci_dev *dev, struct resource *res)
{
	u64 align = pci_resource_alignment(dev, res);
	if (align)
		avail.start = ALIGN(avail.start, align);
	avail.start = min(avail.start + resource_size(res), avail.end + 1);
}

// Passes the free space of a bridge down to the buses below it, level by level. The ranges are
// passed by value, so each level works on its own copies. This changes window sizes only; the
// assignment that follows finds the addresses.
static void distribute_available_resources(struct pci_bus *bus, struct list_head *realloc, struct spare_range io,
					   struct spare_range mmio, struct spare_range pref)
{
	struct pci_dev *bridge = bus->self, *dev;
	struct spare_range *ranges[3] = {&io, &mmio, &pref};
	unsigned int hotplug_bridges = 0, normal_bridges = 0;

	for (int i = 0; i < 3; i++) {
		struct resource *res = &bridge->resource[PCI_BRIDGE_IO_WINDOW + i];
		u64 align = pci_resource_alignment(bridge, res);
		if (res->parent || !align)
			continue;
		// Aligning can use up the range, so start is held at end + 1, which reads as empty.
		ranges[i]->start = min(ALIGN(ranges[i]->start, align), ranges[i]->end + 1);
		u64 size = range_size(*ranges[i]);
		// The window takes the size it is offered, be it larger or smaller than before. An empty
		// range leaves the window as it was sized.
		if (size && size != resource_size(res)) {
			res->end = (resource_size_t)(res->start + size - 1);
			remove_from_resource_list(realloc, res);
		}
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!pci_is_bridge(dev))
			continue;
		if (dev->is_hotplug_bridge)
			hotplug_bridges++;
		else
			normal_bridges++;
	}
	if (!hotplug_bridges && !normal_bridges)
		return;
	// What the functions here already take is not shared out.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->is_virtfn)
			continue;
		// The windows of bridges on this bus are taken off here too; the loop that hands out the
		// shares adds them back for each bridge.
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->flags & IORESOURCE_IO)
				take_from_range(io, dev, r);
			else if ((r->flags & IORESOURCE_PREFETCH) &&
				 (r->flags & IORESOURCE_MEM_64) == (pref.flags & IORESOURCE_MEM_64))
				take_from_range(pref, dev, r);
			else if (r->flags & IORESOURCE_MEM)
				take_from_range(mmio, dev, r);
		}
	}
	// If the bus has hot-plug bridges, they alone divide the surplus. Other bridges get a share
	// only when there are none.
	unsigned int n = hotplug_bridges ? hotplug_bridges : normal_bridges;
	u64 share[3];
	for (int i = 0; i < 3; i++)
		share[i] = range_size(*ranges[i]) / n;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->subordinate || (hotplug_bridges && !dev->is_hotplug_bridge))
			continue;
		for (int i = 0; i < 3; i++) {
			struct resource *w = &dev->resource[PCI_BRIDGE_IO_WINDOW + i];
			u64 align = pci_resource_alignment(dev, w);
			// Rounding down keeps the shares within the range: 5 MiB for two bridges is 2.5 MiB
			// each, which becomes 2 MiB at an alignment of 1 MiB.
			u64 s = align ? share[i] / align * align : share[i];
			ranges[i]->end = ranges[i]->start + s - 1;
			// What the window already has counts towards its share.
			u64 have = resource_size(w);
			// Moving start back widens the range by the window's size: a share of 2 MiB and a
			// window of 1 MiB make 3 MiB.
			ranges[i]->start = ranges[i]->start > have ? ranges[i]->start - have : 0;
		}
		distribute_available_resources(dev->subordinate, realloc, io, mmio, pref);
		// The next bridge's range starts right after this one's.
		for (int i = 0; i < 3; i++)
			ranges[i]->start = ranges[i]->end + 1;
	}
}

static void distribute_bridge_resources(struct pci_dev *bridge, struct list_head *realloc)
{
	if (!bridge->is_hotplug_bridge)
		return;
	distribute_available_resources(bridge->subordinate, realloc, range_of(&bridge->resource[PCI_BRIDGE_IO_WINDOW]),
				       range_of(&bridge->resource[PCI_BRIDGE_MEM_WINDOW]),
				       range_of(&bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW]));
}

// True if each window is either unused, with flags 0, or still marked IORESOURCE_STARTALIGN by the
// sizing functions. A single window without the mark makes distribute_root_bus_resources go
// further down instead.
static bool windows_being_sized(const struct pci_dev *bridge)
{
	for (int i = PCI_BRIDGE_IO_WINDOW; i <= PCI_BRIDGE_PREF_MEM_WINDOW; i++) {
		unsigned long f = bridge->resource[i].flags;
		if (f && !(f & IORESOURCE_STARTALIGN))
			return false;
	}
	return true;
}

static void distribute_root_bus_resources(struct pci_bus *bus, struct list_head *realloc)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->subordinate)
			continue;
		// A root bus has no bridge of its own, so bridges directly on it are only passed through.
		if (bus->self && windows_being_sized(dev))
			distribute_bridge_resources(dev, realloc);
		else
			distribute_root_bus_resources(dev->subordinate, realloc);
	}
}

/* Releasing windows for another try. */

static void release_one_window(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *bridge = bus->self;
	struct resource *r = bridge->resource;
	int idx;

	// Picks the window that resources of this type are counted in. As in size_bridges_with_list,
	// 32-bit prefetchable memory belongs to the plain window when the prefetchable one is 64-bit.
	if (type & IORESOURCE_IO)
		idx = PCI_BRIDGE_IO_WINDOW;
	else if ((type & IORESOURCE_PREFETCH) &&
		 (((type & IORESOURCE_MEM_64) && (r[PCI_BRIDGE_PREF_MEM_WINDOW].flags & IORESOURCE_MEM_64)) ||
		  !(r[PCI_BRIDGE_PREF_MEM_WINDOW].flags & IORESOURCE_MEM_64)))
		idx = PCI_BRIDGE_PREF_MEM_WINDOW;
	else
		idx = PCI_BRIDGE_MEM_WINDOW;
	struct resource *res = &r[idx];
	if (!res->parent)
		return;
	// What lies below gives up its place too, since its addresses are inside this window.
	resource_release_children(res);
	if (release_resource(res))
		return;
	unsigned long old_flags = res->flags;
	pci_info(bridge, "resource %d %pR released\n", idx, res);
	resource_size_t size = resource_size(res);
	// The size survives as the range 0 to size - 1, and old_window_size makes it the floor at the
	// next sizing.
	res->start = 0;
	res->end = size - 1;
	// With flags 0 write_bridge_window closes the window in the bridge. The type bits return
	// afterwards, so that the next sizing finds the window.
	res->flags = 0;
	program_bridge_windows(bus, (old_flags & IORESOURCE_PREFETCH) ? IORESOURCE_PREFETCH
								       : old_flags & (IORESOURCE_IO | IORESOURCE_MEM));
	res->flags = old_flags & PCI_RES_TYPE_MASK;
}

static void release_bridge_windows(struct pci_bus *bus, unsigned long type, bool subtree)
{
	struct pci_dev *dev;

	if (subtree) {
		list_for_each_entry(dev, &bus->devices, bus_list) {
			if (dev->subordinate && (dev->class_code >> 8) == PCI_CLASS_BRIDGE_PCI)
				release_bridge_windows(dev->subordinate, type, subtree);
		}
	}
	// The root test has to come first, because bus->self is read right after it.
	if (pci_is_root_bus(bus) || (bus->self->class_code >> 8) != PCI_CLASS_BRIDGE_PCI)
		return;
	// Without subtree, only a bridge with no further buses below it gives up its window.
	if (subtree || list_empty(&bus->children))
		release_one_window(bus, type);
}

// Puts the failed resources back for another try; bridge windows are
// sized afresh.
static void restore_failed(struct list_head *fail)
{
	struct dev_resource_entry *e;

	list_for_each_entry(e, fail, link) {
		restore_from_entry(e);
		// set_bridge_window_flags sets the types of a PCI-to-PCI bridge again at the next sizing.
		if (pci_is_bridge(e->dev) && resource_index(e->dev, e->res) >= PCI_BRIDGE_RESOURCES)
			e->res->flags = 0;
	}
	free_resource_list(fail);
}

// Releases windows of the bridge above each failed resource, as that is where room was short. It
// must run before restore_failed, which frees the list.
static void release_failed_windows(struct list_head *fail, bool subtree)
{
	struct dev_resource_entry *e;

	list_for_each_entry(e, fail, link)
		release_bridge_windows(e->dev->bus, e->flags & PCI_RES_TYPE_MASK, subtree);
}

/* The passes. */

static int bus_depth(const struct pci_bus *bus)
{
	// A bus without children has depth 0; a root bus with two more buses chained below it has
	// depth 2.
	const struct pci_bus *child;
	int depth = 0;

	list_for_each_entry(child, &bus->children, node)
		depth = max(depth, bus_depth(child) + 1);
	return depth;
}

static void print_bus_resources(struct pci_bus *bus)
{
	struct resource *r;
	struct pci_bus *child;
	int i;

	pci_bus_for_each_resource(bus, r, i) {
		if (r && r->end && r->flags)
			dev_info(&bus->dev, "resource %d %pR\n", i, r);
	}
	list_for_each_entry(child, &bus->children, node)
		print_bus_resources(child);
}

// Every optional size is granted or dropped by the end of an assignment.
static void check_realloc_empty(struct list_head *realloc)
{
	if (WARN_ON(!list_empty(realloc)))
		free_resource_list(realloc);
}

// Sizes, distributes and assigns, then repeats with windows released if something did not fit.
// There is one pass by default; with pci_realloc_user_enabled there can be as many passes as there
// are bus levels.
void pci_assign_unassigned_resources(struct pci_bus *bus)
{
	LIST_HEAD(realloc);
	LIST_HEAD(fail);
	int tries = 1, tried = 0;

	if (pci_realloc_enable == pci_realloc_user_enabled) {
		int depth = bus_depth(bus);
		tries = depth + 1;
		dev_info(&bus->dev, "max bus depth: %d pci_try_num: %d\n", depth, tries);
	}
	for (;;) {
		// Extra room is optional only in the last pass. Before that it counts as needed, so a lack
		// of it leads to another try: with depth 2 there are three passes, and the third one uses
		// the list.
		struct list_head *add = tried + 1 == tries ? &realloc : nullptr;
		size_bridges_with_list(bus, add);
		distribute_root_bus_resources(bus, add);
		assign_bus_resources(bus, add, &fail);
		if (add)
			check_realloc_empty(add);
		tried++;
		if (list_empty(&fail))
			break;
		if (tried >= tries) {
			if (pci_realloc_enable == pci_realloc_undefined)
				dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
			free_resource_list(&fail);
			break;
		}
		dev_info(&bus->dev, "No. %d try to assign unassigned res\n", tried + 1);
		// Leaf windows first; from the third try whole subtrees.
		release_failed_windows(&fail, tried + 1 > 2);
		restore_failed(&fail);
	}
	print_bus_resources(bus);
}

// Sizes and places the resources of one bridge and all below it in at most two attempts, releasing
// whole subtrees in between. The bridge is enabled again and made bus master even if something
// stayed unassigned.
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
	struct pci_bus *parent = bridge->subordinate;
	LIST_HEAD(realloc);
	LIST_HEAD(fail);

	for (int tried = 1;; tried++) {
		size_bridges_with_list(parent, &realloc);
		distribute_bridge_resources(bridge, &realloc);
		assign_bridge_resources(bridge, &realloc, &fail);
		check_realloc_empty(&realloc);
		if (list_empty(&fail))
			break;
		if (tried >= 2) {
			free_resource_list(&fail);
			break;
		}
		pr_debug("PCI: No. %d try to assign unassigned res\n", tried + 1);
		release_failed_windows(&fail, true);
		restore_failed(&fail);
	}
	int ret = pci_reenable_device(bridge);
	if (ret)
		pci_err(bridge, "Error reenabling bridge (%d)\n", ret);
	pci_set_master(bridge);
}

// Makes a single pass over what lies below the bus; the window of the bus's own bridge is not
// sized again. Failures are not collected, so nothing is released for another try. The semaphore
// is held for the sizing only.
void pci_assign_unassigned_bus_resources(struct pci_bus *bus)
{
	LIST_HEAD(realloc);
	struct pci_dev *dev;

	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (pci_is_bridge(dev) && dev->subordinate)
			size_bridges_with_list(dev->subordinate, &realloc);
	}
	up_read(&pci_bus_sem);
	assign_bus_resources(bus, &realloc, nullptr);
	check_realloc_empty(&realloc);
}

// Lays out again the windows of one type, from bridge up toward the root: records and clears those
// without children, then sizes and assigns from the highest bridge reached. type must equal the
// window's flags under PCI_RES_TYPE_MASK. Returns 0, -ENOENT if there was no window to release,
// -ENOSPC if the new layout did not fit, or the error from recording a window.
int reassign_bridge_windows(struct pci_dev *bridge, unsigned long type)
{
	LIST_HEAD(saved);
	LIST_HEAD(added);
	LIST_HEAD(failed);
	struct dev_resource_entry *e;
	struct pci_dev *next = bridge;
	int ret = 0;

	down_read(&pci_bus_sem);
	while (next) {
		bridge = next;
		int i;
		for (i = PCI_BRIDGE_IO_WINDOW; i <= PCI_BRIDGE_PREF_MEM_WINDOW; i++) {
			struct resource *res = &bridge->resource[i];
			// A window with a child resource is in use, so its range must stay.
			if ((res->flags & PCI_RES_TYPE_MASK) != type || res->child)
				continue;
			ret = add_to_resource_list(&saved, bridge, res, 0, 0);
			if (ret)
				goto restore;
			pci_info(bridge, "BAR %d: releasing %pR\n", i, res);
			if (res->parent)
				release_resource(res);
			res->start = 0;
			res->end = 0;
			break;
		}
		// i has run past the last window, so this bridge had none to give up. The climb ends, and
		// the new layout starts from this bridge.
		if (i > PCI_BRIDGE_PREF_MEM_WINDOW)
			break;
		next = bridge->bus ? bridge->bus->self : nullptr;
	}
	if (list_empty(&saved)) {
		up_read(&pci_bus_sem);
		return -ENOENT;
	}
	size_bridges_with_list(bridge->subordinate, &added);
	assign_bridge_resources(bridge, &added, &failed);
	check_realloc_empty(&added);
	if (!list_empty(&failed)) {
		ret = -ENOSPC;
		goto restore;
	}
	list_for_each_entry(e, &saved, link) {
		// The bridge just assigned is programmed already.
		if (e->dev == bridge)
			continue;
		bridge = e->dev;
		setup_bridge_all_windows(bridge->subordinate);
	}
	free_resource_list(&saved);
	up_read(&pci_bus_sem);
	return 0;

restore:
	// Failed entries go first. A window can be on both lists, and the values saved before its
	// release have to be the ones that remain.
	list_for_each_entry(e, &failed, link)
		restore_from_entry(e);
	free_resource_list(&failed);
	list_for_each_entry(e, &saved, link) {
		restore_from_entry(e);
		pci_claim_resource(e->dev, resource_index(e->dev, e->res));
		setup_bridge_all_windows(e->dev->subordinate);
	}
	free_resource_list(&saved);
	up_read(&pci_bus_sem);
	return ret;
}

/* Keeping the firmware's placement. */

static void claim_bridge_windows(struct pci_bus *b)
{
	struct pci_bus *child;

	// A bus without a bridge has no windows to read. Each bus claims its windows before its
	// children do, because a child's window has to lie inside one that is already in the tree.
	if (b->self) {
		pci_read_bridge_bases(b);
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &b->self->resource[i];
			if (r->flags && !r->parent)
				pci_claim_bridge_resource(b->self, i);
		}
	}
	list_for_each_entry(child, &b->children, node)
		claim_bridge_windows(child);
}

// Covers the indices below PCI_BRIDGE_RESOURCES only; claim_bridge_windows deals with the rest.
static void claim_device_resources(struct pci_bus *b)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &b->devices, bus_list) {
		for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->flags && !r->parent)
				pci_claim_resource(dev, i);
		}
		if (dev->subordinate)
			claim_device_resources(dev->subordinate);
	}
}

// All windows are claimed before the first BAR, because a BAR behind a bridge is claimed inside
// that bridge's window.
void pci_bus_claim_resources(struct pci_bus *bus)
{
	claim_bridge_windows(bus);
	claim_device_resources(bus);
}
