// What drivers and the rest of the PCI core do with one function:
// capability searches, Enhanced Allocation BARs, enabling and disabling
// (counted, so nested users share one hardware change), bus mastering,
// memory-write-and-invalidate, INTx, BAR regions and their device-managed
// undoing, I/O ranges and pin swizzling; then the "pci=" boot option and
// the other PCI switches, and the start-up steps around the scan.
#include "pci.h"

#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/cmdline.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/logic_pio.h>
#include <zelvo/minmax.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

/* Capabilities. */

// At most 48 entries fit in the 192 bytes after the header: a longer
// walk is a loop in a broken list.
#define PCI_FIND_CAP_TTL 48
// At most one extended capability per 8 bytes of the extended space.
#define PCI_FIND_EXT_CAP_TTL ((PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8)

// pos is the offset of a pointer byte, not of an entry, so the same walk serves the start of the
// list and the middle of it. The result is the offset of the matching entry, or 0. The budget is
// passed by address so that a caller making several walks over one list still shares a single
// limit.
u8 pci_walk_cap_list(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *budget)
{
	u8 next;
	u16 ent;

	if (pci_bus_read_config_byte(bus, devfn, pos, &next))
		return 0;
	while ((*budget)-- > 0) {
		// Offsets below 0x40 lie in the standard header, so a smaller pointer, 0 included, ends
		// the list.
		if (next < 0x40)
			break;
		// The low two bits of the pointer are reserved; entries start on 4-byte boundaries.
		next &= ~3;
		// One word read gives both parts of the entry: the id in the low byte, the next pointer in
		// the high byte. With ent 0x5005 the id is 0x05 and the walk goes on at 0x50.
		if (pci_bus_read_config_word(bus, devfn, next, &ent))
			break;
		// An id of 0xff is what a read returns when nothing answers, so the rest of the chain
		// means nothing.
		if ((ent & 0xff) == 0xff)
			break;
		if ((ent & 0xff) == cap)
			return next;
		next = (u8)(ent >> 8);
	}
	return 0;
}

// Where the list's first pointer sits for this header type; 0: no list.
static u8 pci_cap_list_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status;

	// The pointer byte has a meaning only when Status says that a list exists; a failed read
	// counts as no list.
	if (pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type & PCI_HEADER_TYPE_MASK) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		return PCI_CB_CAPABILITY_LIST;
	}
	return 0;
}

// Works from bus and devfn alone, so it can be used before a pci_dev exists. That is why the
// header type is read from the hardware here, where pci_find_capability takes it from the device
// structure.
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
	int budget = PCI_FIND_CAP_TTL;
	u8 hdr;

	if (pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr))
		return 0;
	u8 pos = pci_cap_list_start(bus, devfn, hdr);
	return pos ? pci_walk_cap_list(bus, devfn, pos, cap, &budget) : 0;
}

int pci_find_capability(struct pci_dev *dev, int cap)
{
	int budget = PCI_FIND_CAP_TTL;
	u8 pos = pci_cap_list_start(dev->bus, dev->devfn, dev->hdr_type);

	return pos ? pci_walk_cap_list(dev->bus, dev->devfn, pos, cap, &budget) : 0;
}

int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	int budget = PCI_FIND_CAP_TTL;

	// Starts at the pointer byte inside the entry at pos, so that entry itself is not found again.
	// Passing back each result steps through several capabilities with the same id.
	return pci_walk_cap_list(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), cap, &budget);
}

int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap)
{
	int ttl = PCI_FIND_EXT_CAP_TTL;
	int pos = PCI_CFG_SPACE_SIZE;
	u32 header;

	// A function whose configuration space stops at the conventional size has no extended list to
	// read.
	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	if (start)
		pos = start;
	// An all-zero first header means that the function has no extended capabilities.
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
		return 0;
	while (ttl-- > 0) {
		// When start is given, the walk begins on that entry, and the second test keeps it from
		// being returned again. With start 0, pos is at least PCI_CFG_SPACE_SIZE and the test has
		// no effect.
		if ((header & 0xffff) == (u32)cap && pos != start)
			return pos;
		// The id is in bits 0-15 and the next offset in bits 20-31, with its low two bits dropped.
		// A header of 0x14820001 has id 0x0001 and leads to 0x148. An offset below the extended
		// space, such as 0, ends the list.
		pos = (header >> 20) & 0xffc;
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}

int pci_find_ext_capability(struct pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

// HyperTransport capabilities share id 8; the type byte tells them apart,
// the host and slave interfaces by their top three bits only.
static int pci_walk_ht_caps(struct pci_dev *dev, u8 pos, int ht_cap, int *budget)
{
	u8 mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? HT_3BIT_CAP_MASK : HT_5BIT_CAP_MASK;
	u8 cap;

	pos = pci_walk_cap_list(dev->bus, dev->devfn, pos, PCI_CAP_ID_HT, budget);
	while (pos) {
		// The type is in the top byte of the command word, three bytes into the entry.
		if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
			return 0;
		if ((cap & mask) == ht_cap)
			return pos;
		// Goes on from the pointer of the entry just rejected with what is left of the budget, so
		// a looping list ends here too, although each call restarts the walk.
		pos = pci_walk_cap_list(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT, budget);
	}
	return 0;
}

int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
	int budget = PCI_FIND_CAP_TTL;

	return pci_walk_ht_caps(dev, (u8)(pos + PCI_CAP_LIST_NEXT), ht_cap, &budget);
}

int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
	int budget = PCI_FIND_CAP_TTL;
	u8 pos = pci_cap_list_start(dev->bus, dev->devfn, dev->hdr_type);

	return pos ? pci_walk_ht_caps(dev, pos, ht_cap, &budget) : 0;
}

// The capability id is shared by every DVSEC, so the walk visits them in turn until both the
// vendor and the id in the two headers match. The result is the offset of the capability, 0 when
// there is none.
u16 pci_find_dvsec_capability(struct pci_dev *dev, u16 vendor, u16 dvsec)
{
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DVSEC);

	while (pos) {
		u16 v, id;
		pci_read_config_word(dev, pos + PCI_DVSEC_HEADER1, &v);
		pci_read_config_word(dev, pos + PCI_DVSEC_HEADER2, &id);
		if (v == vendor && id == dvsec)
			return (u16)pos;
		pos = pci_find_next_ext_capability(dev, pos, PCI_EXT_CAP_ID_DVSEC);
	}
	return 0;
}

u16 pci_find_vsec_capability(struct pci_dev *dev, u16 vendor, int cap)
{
	u32 header;

	// The ids of vendor-specific capabilities are assigned by the function's own vendor. The same
	// number on another vendor's device means something else, so a different vendor ends the
	// search before it starts.
	if (vendor != dev->vendor)
		return 0;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VNDR);
	while (pos) {
		if (pci_read_config_dword(dev, pos + PCI_VNDR_HEADER, &header) == PCIBIOS_SUCCESSFUL &&
		    (int)(header & 0xffff) == cap)
			return (u16)pos;
		pos = pci_find_next_ext_capability(dev, pos, PCI_EXT_CAP_ID_VNDR);
	}
	return 0;
}

u64 pci_get_dsn(struct pci_dev *dev)
{
	u32 lo, hi;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DSN);

	if (!pos)
		return 0;
	// The 64-bit serial number is held as two dwords, the low half first. A return of 0 stands for
	// a function without the capability.
	pci_read_config_dword(dev, pos + 4, &lo);
	pci_read_config_dword(dev, pos + 8, &hi);
	return ((u64)hi << 32) | lo;
}

/* Resizable BARs. */

// The offset of the control register of the capability's entry for bar.
static int pci_rebar_find_pos(struct pci_dev *pdev, int bar)
{
	u32 ctrl;
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_REBAR);

	if (!pos)
		return -ENOTSUPP;
	// The number of entries is held in the first control register, so it is read before the loop.
	pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
	unsigned int nbars = (ctrl & PCI_REBAR_CTRL_NBAR_MASK) >> PCI_REBAR_CTRL_NBAR_SHIFT;
	// Entries are 8 bytes apart and pos moves with them. The offset returned is therefore the one
	// to which callers add PCI_REBAR_CAP or PCI_REBAR_CTRL, exactly as for the first entry.
	for (unsigned int i = 0; i < nbars; i++, pos += 8) {
		pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
		if ((int)(ctrl & PCI_REBAR_CTRL_BAR_IDX) == bar)
			return pos;
	}
	return -ENOENT;
}

u32 pci_rebar_get_possible_sizes(struct pci_dev *pdev, int bar)
{
	u32 cap;
	int pos = pci_rebar_find_pos(pdev, bar);

	if (pos < 0)
		return 0;
	pci_read_config_dword(pdev, pos + PCI_REBAR_CAP, &cap);
	// After the shift, bit n stands for a size of 1 MB << n. A register value of 0x1000 becomes
	// 0x100, bit 8, which is 256 MB. A return of 0 means that the BAR cannot be resized.
	cap = (cap & PCI_REBAR_CAP_SIZES) >> 4;
	// This card reports sizes it cannot take.
	if (pdev->vendor == 0x1002 && pdev->device == 0x731f && bar == 0 && cap == 0x700)
		return 0x3f00;
	return cap;
}

// Returns the size as its code, where 0 is 1 MB and 8 is 256 MB, or a negative errno when there is
// no capability or no entry for the BAR. The code is the bit number used by
// pci_rebar_get_possible_sizes.
int pci_rebar_current_size(struct pci_dev *pdev, int bar)
{
	u32 ctrl;
	int pos = pci_rebar_find_pos(pdev, bar);

	if (pos < 0)
		return pos;
	pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
	return (int)((ctrl & PCI_REBAR_CTRL_BAR_SIZE) >> PCI_REBAR_CTRL_BAR_SHIFT);
}

// size is the same code that pci_rebar_current_size returns. It is masked to the width of the
// field but not compared with the sizes the BAR supports, so the caller has to choose it from
// pci_rebar_get_possible_sizes. The resource structure is left as it was.
int pci_rebar_write_size(struct pci_dev *pdev, int bar, int size)
{
	u32 ctrl;
	int pos = pci_rebar_find_pos(pdev, bar);

	if (pos < 0)
		return pos;
	pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
	ctrl &= ~PCI_REBAR_CTRL_BAR_SIZE;
	ctrl |= ((u32)size << PCI_REBAR_CTRL_BAR_SHIFT) & PCI_REBAR_CTRL_BAR_SIZE;
	pci_write_config_dword(pdev, pos + PCI_REBAR_CTRL, ctrl);
	return 0;
}

/* Enhanced Allocation. */

static unsigned long pci_ea_flags(struct pci_dev *dev, u8 prop)
{
	switch (prop) {
	case PCI_EA_P_MEM:
	case PCI_EA_P_VF_MEM:
		return IORESOURCE_MEM;
	case PCI_EA_P_MEM_PREFETCH:
	case PCI_EA_P_VF_MEM_PREFETCH:
		return IORESOURCE_MEM | IORESOURCE_PREFETCH;
	case PCI_EA_P_IO:
		return IORESOURCE_IO;
	}
	pci_err(dev, "Unsupported EA properties: %#x\n", prop);
	return 0;
}

// The resource an entry's BAR equivalent indicator names, or null.
static struct resource *pci_ea_get_resource(struct pci_dev *dev, u8 bei, u8 prop)
{
	// For the six BARs the indicator equals the resource index. Properties above PCI_EA_P_IO, such
	// as those for virtual functions, get no resource here and the entry is skipped.
	if (bei <= PCI_EA_BEI_BAR5 && prop <= PCI_EA_P_IO)
		return &dev->resource[bei];
	if (bei == PCI_EA_BEI_ROM)
		return &dev->resource[PCI_ROM_RESOURCE];
	return nullptr;
}

// One entry at offset; returns the offset of the next, whatever this one held.
static int pci_ea_read(struct pci_dev *dev, int offset)
{
	u32 dw0, base, max_offset, hi;
	int ent_offset = offset;

	// Without the first dword the size of the entry is unknown, so the offset moves by just that
	// one dword.
	if (pci_read_config_dword(dev, ent_offset, &dw0) != PCIBIOS_SUCCESSFUL)
		return offset + 4;
	ent_offset += 4;
	// The size field counts the dwords after the first. A value of 2 gives (2 + 1) << 2 = 12
	// bytes: the header, the base and the maximum offset. The exits below use this size, so an
	// entry that is refused does not put the following ones out of step.
	int ent_size = ((dw0 & PCI_EA_ES) + 1) << 2;
	if (!(dw0 & PCI_EA_ENABLE))
		return offset + ent_size;

	u8 bei = (u8)((dw0 & PCI_EA_BEI) >> 4);
	u8 prop = (u8)((dw0 & PCI_EA_PP) >> 8);
	// A secondary property the function may use in place of the primary one.
	u8 sec = (u8)((dw0 & PCI_EA_SP) >> 16);
	if (sec >= PCI_EA_P_MEM_RESERVED && sec <= PCI_EA_P_IO_RESERVED)
		prop = sec;
	if (prop > PCI_EA_P_BRIDGE_IO)
		return offset + ent_size;

	// From here to the assignments at the end, every refusal returns before the resource is
	// touched, so a bad entry leaves the resource as it was.
	struct resource *res = pci_ea_get_resource(dev, bei, prop);
	if (!res) {
		pci_err(dev, "Unsupported EA entry BEI: %u\n", bei);
		return offset + ent_size;
	}
	unsigned long flags = pci_ea_flags(dev, prop);
	if (!flags)
		return offset + ent_size;

	pci_read_config_dword(dev, ent_offset, &base);
	ent_offset += 4;
	pci_read_config_dword(dev, ent_offset, &max_offset);
	ent_offset += 4;
	bool unusable = false;
	// A high dword follows each word that says so; addresses here are 32-bit.
	if (base & PCI_EA_IS_64) {
		pci_read_config_dword(dev, ent_offset, &hi);
		ent_offset += 4;
		flags |= IORESOURCE_MEM_64;
		unusable |= hi != 0;
	}
	if (max_offset & PCI_EA_IS_64) {
		pci_read_config_dword(dev, ent_offset, &hi);
		ent_offset += 4;
		flags |= IORESOURCE_MEM_64;
		unusable |= hi != 0;
	}
	if (unusable)
		return offset + ent_size;

	u32 start = base & PCI_EA_FIELD_MASK;
	// The maximum offset is that of the last dword, and its low two bits are not part of the
	// address, so they are filled with ones to reach the last byte. Base 0x80000000 with maximum
	// offset 0xffc gives the end 0x80000fff.
	u32 end = start + ((max_offset & PCI_EA_FIELD_MASK) | 3);
	// The sum is 32 bits wide, so a range past the top of the address space wraps and shows up as
	// an end below the start.
	if (end < start) {
		pci_err(dev, "EA Entry crosses address boundary\n");
		return offset + ent_size;
	}
	// Compares the bytes actually consumed with the size the entry claims. High dwords make an
	// entry longer: a 64-bit base adds 4 bytes, so 16 are expected instead of 12.
	if (ent_size != ent_offset - offset) {
		pci_err(dev, "EA Entry Size (%d) does not match length read (%d)\n", ent_size, ent_offset - offset);
		return offset + ent_size;
	}
	res->name = pci_name(dev);
	res->start = start;
	res->end = end;
	// The fixed flag marks an address that cannot be moved; pci_request_resource_alignment, for
	// one, leaves such a resource alone.
	res->flags = flags | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
	if (bei <= PCI_EA_BEI_BAR5)
		pci_info(dev, "BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
	else
		pci_info(dev, "ROM: %pR (from Enhanced Allocation, properties %#02x)\n", res, prop);
	return offset + ent_size;
}

int pci_ea_parse(struct pci_dev *dev)
{
	u8 num_ent;
	int ea = pci_find_capability(dev, PCI_CAP_ID_EA);

	if (!ea)
		return 0;
	pci_bus_read_config_byte(dev->bus, dev->devfn, ea + PCI_EA_NUM_ENT, &num_ent);
	num_ent &= PCI_EA_NUM_ENT_MASK;
	int offset = ea + PCI_EA_FIRST_ENT;
	// In a bridge header one more dword stands between the capability header and the first entry.
	// Without this step it would be parsed as an entry.
	if ((dev->hdr_type & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_BRIDGE)
		offset += 4;
	for (int i = 0; i < num_ent; i++)
		offset = pci_ea_read(dev, offset);
	return 0;
}

// Declared early because the address of this function is the key under which the managed record is
// stored and looked up.
static void pcim_release(struct device *gendev, void *res);

static struct pci_managed_state *find_pci_dr(struct pci_dev *pdev)
{
	// Until pcim_enable_device has succeeded this gives null, so the calls of a driver that does
	// not use the managed interface go unrecorded and are left for that driver to undo.
	if (!pdev->is_managed)
		return nullptr;
	return (struct pci_managed_state *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
}

static struct pci_managed_state *get_pci_dr(struct pci_dev *pdev)
{
	struct pci_managed_state *dr = (struct pci_managed_state *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);

	if (dr)
		return dr;
	struct pci_managed_state *new_dr =
		(struct pci_managed_state *)__devres_alloc_node(pcim_release, sizeof(*new_dr), GFP_KERNEL, NUMA_NO_NODE,
								 "pcim_release");
	if (!new_dr)
		return nullptr;
	// devres_get looks once more before adding. If a record has appeared in the meantime, it
	// returns that one and frees the new one, so a device has one record.
	return (struct pci_managed_state *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
}

/* Enabling. */

static int pci_enable_device_core(struct pci_dev *dev, int bars)
{
	int err = pci_set_power_state(dev, PCI_D0);

	// An -EIO from the power change does not stop the enabling; other errors do.
	if (err < 0 && err != -EIO)
		return err;
	err = pcibios_enable_device(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	// The power-saving policies wait for the first device below a link.
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	if (bridge)
		aspm_powersave_config_link(bridge);
	// A function that already uses MSI or MSI-X must keep INTx masked, so the step that unmasks
	// the pin is left out.
	if (dev->msi_enabled || dev->msix_enabled)
		return 0;
	u8 pin;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	// A pin value of 0 means that the function has no INTx line. For the others the disable bit is
	// cleared, since it may still be set from earlier use.
	if (pin) {
		u16 cmd;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INTX_DISABLE)
			pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
	}
	return 0;
}

static void pci_set_master_state(struct pci_dev *dev, bool enable)
{
	u16 old, cmd;

	pci_read_config_word(dev, PCI_COMMAND, &old);
	cmd = enable ? (old | PCI_COMMAND_MASTER) : (old & ~PCI_COMMAND_MASTER);
	// Command is written only when the bit changes, but is_busmaster is brought up to date either
	// way, so it also becomes right when firmware had set the bit already.
	if (cmd != old)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	dev->is_busmaster = enable;
}

void pci_set_master(struct pci_dev *dev)
{
	pci_set_master_state(dev, true);
	pcibios_set_master(dev);
}

void pci_clear_master(struct pci_dev *dev) { pci_set_master_state(dev, false); }

static int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags);

// Bridges above a function forward nothing until they are enabled too.
static void pci_enable_upstream_bridge(struct pci_dev *dev)
{
	struct pci_dev *bridge = dev->bus->self;

	if (!bridge)
		return;
	// The recursion comes first, so the bridge nearest the root is enabled before those below it.
	// When pci_enable_device_flags walks up again for this bridge, it finds the upper ones enabled
	// and has at most their bus mastering to set.
	pci_enable_upstream_bridge(bridge);
	if (pci_is_enabled(bridge)) {
		// A bridge may be enabled without being a bus master, in which case it would not pass on
		// the DMA of the functions below it.
		if (!bridge->is_busmaster)
			pci_set_master(bridge);
		return;
	}
	int ret = pci_enable_device_flags(bridge, IORESOURCE_IO | IORESOURCE_MEM);
	// A failure is reported but does not stop the enabling of the function below.
	if (ret)
		pci_err(bridge, "Error enabling bridge (%d), continuing\n", ret);
	pci_set_master(bridge);
}

static int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags)
{
	int bars = 0;

	pci_refresh_power_state(dev);
	// Counted before the work, so the caller that moves the count from 0 to 1 does the hardware
	// change and nested callers return 0 at once. Their flags have no effect: the BARs selected
	// are those of the first caller.
	if (__atomic_add_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST) > 1)
		return 0;
	pci_enable_upstream_bridge(dev);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	int err = pci_enable_device_core(dev, bars);
	// The count is taken back after a failure, so a later attempt reaches the hardware again
	// instead of finding the device apparently enabled.
	if (err < 0)
		__atomic_sub_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST);
	return err;
}

int pci_enable_device(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }
int pci_enable_device_io(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }

int pci_reenable_device(struct pci_dev *dev)
{
	// Repeats the hardware part for a device that is already in use, with a mask that selects all
	// resources. The count stays as it is, so no additional pci_disable_device is needed.
	if (pci_is_enabled(dev))
		return pci_enable_device_core(dev, (1 << PCI_NUM_RESOURCES) - 1);
	return 0;
}

void pci_disable_device(struct pci_dev *dev)
{
	struct pci_managed_state *dr = find_pci_dr(dev);

	// A managed driver that disables the device itself must not have it disabled a second time by
	// pcim_release.
	if (dr)
		dr->enabled = 0;
	WARN_ONCE(__atomic_load_n(&dev->enable_cnt, __ATOMIC_SEQ_CST) <= 0, "%s %s: disabling already-disabled device",
		  dev_driver_string(&dev->dev), pci_name(dev));
	// Nested users remain until the count reaches 0; the hardware is changed by the last of them.
	if (__atomic_sub_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST) != 0)
		return;
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// Bus mastering goes off first, so that the function can start no more DMA when the platform
	// part of the disabling runs.
	if (cmd & PCI_COMMAND_MASTER)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	pcibios_disable_device(dev);
	dev->is_busmaster = 0;
}

int pcim_enable_device(struct pci_dev *pdev)
{
	struct pci_managed_state *dr = get_pci_dr(pdev);

	if (!dr)
		return -ENOMEM;
	// A repeated call succeeds without raising the count. The single disable in pcim_release
	// therefore balances however many calls the driver makes.
	if (dr->enabled)
		return 0;
	int rc = pci_enable_device(pdev);
	if (!rc) {
		// Set after success, and from then on find_pci_dr returns the record and region, MWI and
		// INTx changes are noted in it. After a failure the record remains, but with nothing in it
		// to undo.
		pdev->is_managed = 1;
		dr->enabled = 1;
	}
	return rc;
}

void pcim_pin_device(struct pci_dev *pdev)
{
	struct pci_managed_state *dr = find_pci_dr(pdev);

	WARN_ON(!dr || !dr->enabled);
	// Pinning makes pcim_release skip the final disable, so the device stays enabled after the
	// driver detaches. Regions, MWI and INTx are still undone.
	if (dr)
		dr->pinned = 1;
}

/* Cache-line size and memory-write-and-invalidate. */

u8 pci_cache_line_size;
// 32 bytes, in 32-bit words.
u8 pci_dfl_cache_line_size = 8;

int pci_set_cacheline_size(struct pci_dev *dev)
{
	u8 cacheline_size;

	// The system size is unknown until the platform sets it or pci_apply_final_quirks works it
	// out; until then no value can be programmed.
	if (!pci_cache_line_size)
		return -EINVAL;
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	// A multiple of the system size is accepted as it stands. Sizes are in 32-bit words: with a
	// system size of 16 (64 bytes), a register value of 32 is kept, while 8 is replaced.
	if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
		return 0;
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
	// Read back because a function need not implement the register or accept the value; MWI must
	// not be used in that case.
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	return cacheline_size == pci_cache_line_size ? 0 : -EINVAL;
}

int pci_set_mwi(struct pci_dev *dev)
{
	int rc = pci_set_cacheline_size(dev);
	u16 cmd;

	// Memory-write-and-invalidate transfers whole cache lines, so the command bit may be set only
	// once the function holds a usable line size.
	if (rc)
		return rc;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE))
		pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
	return 0;
}

int pci_try_set_mwi(struct pci_dev *dev) { return pci_set_mwi(dev); }

int pcim_set_mwi(struct pci_dev *dev)
{
	struct pci_managed_state *dr = find_pci_dr(dev);

	if (!dr)
		return -ENOMEM;
	// Noted before the attempt, so pcim_release clears the bit however the attempt ends. Clearing
	// a bit that is not set costs one read.
	dr->mwi = 1;
	return pci_set_mwi(dev);
}

void pci_clear_mwi(struct pci_dev *dev)
{
	u16 cmd;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}

/* INTx. */

void pci_intx(struct pci_dev *pdev, int enable)
{
	u16 old, cmd;

	pci_read_config_word(pdev, PCI_COMMAND, &old);
	// The command bit disables INTx, so enabling means clearing it.
	cmd = enable ? (old & ~PCI_COMMAND_INTX_DISABLE) : (old | PCI_COMMAND_INTX_DISABLE);
	if (cmd == old)
		return;
	pci_write_config_word(pdev, PCI_COMMAND, cmd);
	struct pci_managed_state *dr = find_pci_dr(pdev);
	// Only the first change is recorded, since that is the state to return to. A change did take
	// place here, so the earlier state was the opposite of enable. The early return above keeps
	// calls that change nothing out of the record.
	if (dr && !dr->restore_intx) {
		dr->restore_intx = 1;
		dr->orig_intx = !enable;
	}
}

// The read-modify-write of Command runs under the configuration lock with
// interrupts off: an interrupt handler may call this.
static bool pci_test_and_set_intx_mask(struct pci_dev *dev, bool mask)
{
	struct pci_bus *bus = dev->bus;
	bool mask_updated = true;
	u32 cmd_status_dword;
	unsigned long flags;

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	// A single 4-byte read gives Command in the low half and Status in the high half, so both
	// belong to the same moment. The bus operations are called directly because the configuration
	// lock is already held.
	bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
	bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
	// Masking acts only on a pending interrupt, unmasking only without one.
	if (mask != irq_pending) {
		mask_updated = false;
		goto done;
	}
	{
		u16 origcmnd = (u16)cmd_status_dword;
		u16 newcmnd = mask ? (origcmnd | PCI_COMMAND_INTX_DISABLE) : (origcmnd & ~PCI_COMMAND_INTX_DISABLE);
		// Just the 2 bytes of Command are written. A 4-byte write would also write Status, where
		// ones clear error bits.
		if (newcmnd != origcmnd)
			bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmnd);
	}
done:
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return mask_updated;
}

bool pci_check_and_mask_intx(struct pci_dev *dev) { return pci_test_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(struct pci_dev *dev) { return pci_test_and_set_intx_mask(dev, false); }

int pci_status_get_and_clear_errors(struct pci_dev *pdev)
{
	u16 status;

	if (pci_read_config_word(pdev, PCI_STATUS, &status) != PCIBIOS_SUCCESSFUL)
		return -EIO;
	status &= PCI_STATUS_ERROR_BITS;
	// The error bits are cleared by writing ones. Writing back the bits that were read clears
	// those and leaves alone an error that came in after the read. The caller gets the bits, 0 for
	// none, or -EIO.
	if (status)
		pci_write_config_word(pdev, PCI_STATUS, status);
	return status;
}

/* Regions. */

static void pci_release_one_region(struct pci_dev *pdev, int bar)
{
	if (!pci_resource_len(pdev, bar))
		return;
	if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
		release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
		release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	struct pci_managed_state *dr = find_pci_dr(pdev);
	// With the bit cleared, pcim_release does not release a region that the driver has already
	// given back.
	if (dr)
		dr->region_mask &= ~(1u << bar);
}

static int pci_request_one_region(struct pci_dev *pdev, int bar, const char *name, bool exclusive)
{
	// A BAR with no length has nothing to reserve and counts as success, so callers can ask for
	// all BARs without checking which ones exist.
	if (!pci_resource_len(pdev, bar))
		return 0;
	resource_size_t start = pci_resource_start(pdev, bar), len = pci_resource_len(pdev, bar);
	unsigned long flags = pci_resource_flags(pdev, bar);
	if (flags & IORESOURCE_IO) {
		if (!request_region(start, len, name))
			goto err_out;
	} else if (flags & IORESOURCE_MEM) {
		// Exclusive use applies to memory BARs; for an I/O BAR the argument makes no difference.
		if (!__request_region(&iomem_resource, start, len, name, exclusive ? IORESOURCE_EXCLUSIVE : 0))
			goto err_out;
	}
	{
		struct pci_managed_state *dr = find_pci_dr(pdev);
		if (dr)
			dr->region_mask |= 1u << bar;
	}
	return 0;
err_out:
	pci_warn(pdev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
	return -EBUSY;
}

int pci_request_region(struct pci_dev *pdev, int bar, const char *name)
{
	return pci_request_one_region(pdev, bar, name, false);
}

void pci_release_region(struct pci_dev *pdev, int bar) { pci_release_one_region(pdev, bar); }

static int pci_request_selected_regions_flags(struct pci_dev *pdev, int bars, const char *name, bool exclusive)
{
	int i;

	for (i = 0; i < PCI_STD_NUM_BARS; i++)
		if ((bars & (1 << i)) && pci_request_one_region(pdev, i, name, exclusive))
			goto err_out;
	return 0;
err_out:
	// i is the BAR that failed, so the undoing starts one below it. With bars 0x5 and a failure at
	// BAR 2, BAR 0 is released and BAR 1 is passed over because it was not asked for.
	while (--i >= 0)
		if (bars & (1 << i))
			pci_release_one_region(pdev, i);
	return -EBUSY;
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *name)
{
	return pci_request_selected_regions_flags(pdev, bars, name, false);
}

int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *name)
{
	return pci_request_selected_regions_flags(pdev, bars, name, true);
}

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (bars & (1 << i))
			pci_release_one_region(pdev, i);
}

// With six standard BARs this is 0x3f; the ROM and the bridge windows are not included.
#define PCI_ALL_BARS ((1 << PCI_STD_NUM_BARS) - 1)

int pci_request_regions(struct pci_dev *pdev, const char *name)
{
	return pci_request_selected_regions(pdev, PCI_ALL_BARS, name);
}

int pci_request_regions_exclusive(struct pci_dev *pdev, const char *name)
{
	return pci_request_selected_regions_exclusive(pdev, PCI_ALL_BARS, name);
}

void pci_release_regions(struct pci_dev *pdev) { pci_release_selected_regions(pdev, PCI_ALL_BARS); }

// The managed record's teardown when the driver detaches.
static void pcim_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	struct pci_managed_state *this_ = (struct pci_managed_state *)res;

	// The device is disabled last, after its regions are released and its MWI and INTx settings
	// are put back. Each step depends on what the record says was done, so a driver that used a
	// part of the managed calls has just that part undone.
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (this_->region_mask & (1u << i))
			pci_release_region(dev, i);
	if (this_->mwi)
		pci_clear_mwi(dev);
	if (this_->restore_intx)
		pci_intx(dev, this_->orig_intx);
	if (this_->enabled && !this_->pinned)
		pci_disable_device(dev);
}

int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
	int bars = 0;

	// The loop covers the ROM and bridge windows as well, so the mask can have bits above the
	// standard BARs. The region functions ignore those, because their loops stop at
	// PCI_STD_NUM_BARS.
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	return bars;
}

struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		struct resource *r = &dev->resource[i];
		// A BAR that starts at 0 has no address yet, and its range would seem to contain unrelated
		// low resources.
		if (r->start && resource_contains(r, res))
			return r;
	}
	return nullptr;
}

/* Mappings. */

static void *pci_ioremap_bar_prot(struct pci_dev *pdev, int bar, bool wc)
{
	struct resource *res = &pdev->resource[bar];

	// An unset resource still has a size, but its start is not an address the device answers at,
	// so mapping it would reach something else.
	if (!(res->flags & IORESOURCE_MEM) || (res->flags & IORESOURCE_UNSET)) {
		pci_err(pdev, "can't ioremap BAR %d: %pR\n", bar, res);
		return nullptr;
	}
	return wc ? ioremap_wc(res->start, resource_size(res)) : ioremap(res->start, resource_size(res));
}

void *pci_ioremap_bar(struct pci_dev *pdev, int bar) { return pci_ioremap_bar_prot(pdev, bar, false); }
void *pci_ioremap_wc_bar(struct pci_dev *pdev, int bar) { return pci_ioremap_bar_prot(pdev, bar, true); }

int pci_add_io_range(struct fwnode_handle *fwnode, phys_addr_t addr, resource_size_t size)
{
	// The window may end at the top of the address space, not past it.
	if (!size || addr + (size - 1) < addr)
		return -EINVAL;
	// On success the registry keeps the structure; after an error, -EEXIST included, it is still
	// owned here and freed below.
	struct logic_pio_hwaddr *range = (struct logic_pio_hwaddr *)kzalloc(sizeof(*range), GFP_ATOMIC);
	if (!range)
		return -ENOMEM;
	range->fwnode = fwnode;
	range->size = size;
	range->hw_start = addr;
	range->flags = LOGIC_PIO_CPU_MMIO;
	int ret = logic_pio_register_range(range);
	if (ret)
		kfree(range);
	// A window registered before (a second parse) keeps its ports.
	return ret == -EEXIST ? 0 : ret;
}

phys_addr_t pci_pio_to_address(unsigned long pio)
{
	if (pio >= 0xffffffffUL)
		return (phys_addr_t)~0UL;
	return (phys_addr_t)logic_pio_to_hwaddr(pio);
}

// An architecture that maps its host bridges' I/O windows itself answers first.
__weak unsigned long pci_address_to_pio(phys_addr_t addr) { return logic_pio_cpu_port(addr); }

// The port space is mapped once, by the architecture, at isa_io_base; a
// window can take a place in it only where that mapping covers it, and no
// service maps pages at a chosen address yet.
int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr)
{
	if (!(res->flags & IORESOURCE_IO))
		return -EINVAL;
	(void)phys_addr;
	return -ENODEV;
}

void pci_unmap_iospace(struct resource *) {}

static void devm_pci_unmap_iospace(struct device *, void *ptr) { pci_unmap_iospace(*(struct resource **)ptr); }

int devm_pci_remap_iospace(struct device *dev, const struct resource *res, phys_addr_t phys_addr)
{
	// The release record is allocated before the mapping, so running out of memory cannot leave a
	// finished mapping without its undoing. After devres_add the record belongs to the device;
	// before that, an error path has to free it.
	const struct resource **ptr = (const struct resource **)__devres_alloc_node(
		devm_pci_unmap_iospace, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE, "devm_pci_unmap_iospace");

	if (!ptr)
		return -ENOMEM;
	int error = pci_remap_iospace(res, phys_addr);
	if (error) {
		devres_free(ptr);
		return error;
	}
	*ptr = res;
	devres_add(dev, ptr);
	return 0;
}

static void devm_ioremap_release(struct device *, void *res) { iounmap(*(void **)res); }

// Returns null on failure, unlike devm_pci_remap_cfg_resource, which wraps it and returns an error
// pointer. On success the mapping is undone when the driver detaches.
void *devm_pci_remap_cfgspace(struct device *dev, resource_size_t offset, resource_size_t size)
{
	void **ptr = (void **)__devres_alloc_node(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE,
						  "devm_ioremap_release");

	if (!ptr)
		return nullptr;
	void *addr = ioremap(offset, size);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

// Failures come back as ERR_PTR values, so a test against null does not catch them. The region is
// claimed before the mapping, and name, region and mapping are all tied to the device.
void *devm_pci_remap_cfg_resource(struct device *dev, struct resource *res)
{
	if (!res || resource_type(res) != IORESOURCE_MEM) {
		dev_err(dev, "invalid resource\n");
		return ERR_PTR(-EINVAL);
	}
	resource_size_t size = resource_size(res);
	const char *name = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
				     : devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
	if (!name)
		return ERR_PTR(-ENOMEM);
	if (!devm_request_mem_region(dev, res->start, size, name)) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		return ERR_PTR(-EBUSY);
	}
	void *dest_ptr = devm_pci_remap_cfgspace(dev, res->start, size);
	if (!dest_ptr) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		// The caller may try again while still bound, so the region is given back at once instead
		// of at detach.
		devm_release_mem_region(dev, res->start, size);
		return ERR_PTR(-ENOMEM);
	}
	return dest_ptr;
}

/* Interrupt pins. */

u8 pci_swizzle_pin(const struct pci_dev *dev, u8 pin)
{
	// With ARI the device number is part of a larger function number, so the slot counts as 0 and
	// the pin is unchanged.
	int slot = pci_ari_enabled(dev->bus) ? 0 : PCI_SLOT(dev->devfn);

	// pin runs from 1 for INTA to 4 for INTD. Pin 2 in slot 3 gives (2 - 1 + 3) % 4 + 1 = 1, so
	// INTB arrives at the bridge above as INTA.
	return (u8)(((pin - 1 + slot) % 4) + 1);
}

u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
	u8 pin = *pinp;

	// Applies the rotation once per bridge on the way up. Afterwards *pinp is the pin as seen on
	// the root bus, and the return value is the slot there; the two together are what an interrupt
	// routing table is looked up by.
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_pin(dev, pin);
		dev = dev->bus->self;
	}
	*pinp = pin;
	return (u8)PCI_SLOT(dev->devfn);
}

/* Other operations. */

unsigned char pci_bus_max_busnr(struct pci_bus *bus)
{
	// Starts from the end of this bus's own range and takes the largest value found in the
	// subtree, as a child's range may reach further.
	unsigned char max = (unsigned char)bus->busn_res.end;
	struct pci_bus *child;

	list_for_each_entry(child, &bus->children, node) {
		unsigned char n = pci_bus_max_busnr(child);
		if (n > max)
			max = n;
	}
	return max;
}

void pci_ignore_hotplug(struct pci_dev *dev)
{
	// The bridge is marked as well as the function, because a bridge above is what reports hotplug
	// events for it.
	struct pci_dev *bridge = dev->bus->self;

	dev->ignore_hotplug = 1;
	if (bridge)
		bridge->ignore_hotplug = 1;
}

bool pci_device_is_present(struct pci_dev *pdev)
{
	u32 v;

	// A device already marked as permanently failed is reported absent without touching its
	// configuration space.
	if (pdev->error_state == pci_channel_io_perm_failure)
		return false;
	return pci_bus_read_dev_vendor_id(pdev->bus, pdev->devfn, &v, 0);
}

static bool pcie_ats_disabled;
bool pci_ats_disabled(void) { return pcie_ats_disabled; }

void pci_add_fixed_dma_alias(struct pci_dev *dev, unsigned int devfn_from, unsigned int nr_devfns)
{
	if (devfn_from >= 256)
		return;
	// A bus has 256 devfns, and the range is cut at its end: from 0xf8 with 16 asked for, 8 are
	// marked, up to 0xff. A count of 0 leaves nothing to do.
	nr_devfns = min(nr_devfns, 256u - devfn_from);
	if (!nr_devfns)
		return;
	unsigned int devfn_to = devfn_from + nr_devfns - 1;
	// One bit per devfn takes 32 bytes. The mask is allocated on first use, and later calls add
	// their bits to it.
	if (!dev->dma_alias_mask)
		dev->dma_alias_mask = (unsigned long *)kzalloc(256 / 8, GFP_KERNEL);
	if (!dev->dma_alias_mask) {
		pci_warn(dev, "Unable to allocate DMA alias mask\n");
		return;
	}
	bitmap_set(dev->dma_alias_mask, devfn_from, nr_devfns);
	if (nr_devfns == 1)
		pci_info(dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(devfn_from), PCI_FUNC(devfn_from));
	else
		pci_info(dev, "Enabling fixed DMA alias for devfn range from %02x.%d to %02x.%d\n",
			 PCI_SLOT(devfn_from), PCI_FUNC(devfn_from), PCI_SLOT(devfn_to), PCI_FUNC(devfn_to));
}

/* VGA routing. */

static int (*arch_set_vga_state)(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);

void pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32)) { arch_set_vga_state = func; }

int pci_set_vga_decode(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
	u16 cmd;

	WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
	// The architecture's hook runs before the command and bridge registers are changed; a nonzero
	// result from it stops the call and is returned.
	if (arch_set_vga_state) {
		int rc = arch_set_vga_state(dev, decode, command_bits, flags);
		if (rc)
			return rc;
	}
	if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		cmd = decode ? (u16)(cmd | command_bits) : (u16)(cmd & ~command_bits);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
		return 0;
	// VGA cycles reach the device only if all bridges on the way forward them, so the bit is
	// changed up to the root. A bus without a bridge device is passed over and the walk goes on
	// with its parent.
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &cmd);
		cmd = decode ? (u16)(cmd | PCI_BRIDGE_CTL_VGA) : (u16)(cmd & ~PCI_BRIDGE_CTL_VGA);
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, cmd);
	}
	return 0;
}

// Domain, bus number, devfn: the order a breadth-first scan finds functions in.
static int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b)
{
	const struct pci_dev *a = container_of(d_a, const struct pci_dev, dev);
	const struct pci_dev *b = container_of(d_b, const struct pci_dev, dev);
	int da = pci_domain_nr(a->bus), db = pci_domain_nr(b->bus);

	if (da != db)
		return da < db ? -1 : 1;
	if (a->bus->number != b->bus->number)
		return a->bus->number < b->bus->number ? -1 : 1;
	if (a->devfn != b->devfn)
		return a->devfn < b->devfn ? -1 : 1;
	return 0;
}

void pci_sort_breadthfirst(void) { bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp); }

void pci_clear_parity_check(struct pci_dev *dev)
{
	u16 cmd;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_PARITY)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_PARITY);
}

/* Boot settings kept here: bridge D3, domains, ARI and the option strings. */

bool pci_bridge_d3_disable;
bool pci_bridge_d3_force;
int pci_domains_supported = 1;
bool pci_ari_disabled;
// The resource-alignment list is replaced whole, under its lock.
static char *resource_alignment_param;
static DEFINE_SPINLOCK(resource_alignment_lock);
const char *disable_acs_redir_param;

/* The "pci=" option. */

// The platform takes no keyword of its own.
__weak char *pcibios_setup(char *str) { return str; }

static void pci_realloc_get_opt(const char *str)
{
	// Text that is neither "off" nor "on" leaves the setting as it was.
	if (!strncmp(str, "off", 3))
		pci_realloc_enable = pci_realloc_user_disabled;
	else if (!strncmp(str, "on", 2))
		pci_realloc_enable = pci_realloc_user_enabled;
}

static void pci_hpbussize_set(const char *str)
{
	unsigned long n = simple_strtoul(str, nullptr, 0);

	// A bus number has 8 bits, so a larger request falls back to 1.
	pci_hotplug_bus_size = n > 0xff ? 1 : (unsigned int)n;
}

// One entry of the keyword table: an exact word (prefix 0), or a prefix of
// the given length whose rest, if any, is the value.
struct pci_option {
	const char *word;
	size_t prefix;
	void (*apply)(const char *rest);
};

// memparse accepts K, M and G suffixes, so "hpiosize=4K" stores 4096.
#define PCI_OPT_SIZE(var) [](const char *rest) { var = (resource_size_t)memparse(rest, nullptr); }

// The first match wins, so the order matters where one word begins another. "realloc=" has to
// stand before "realloc", whose 7-character prefix would also match "realloc=off" and turn
// reallocation on.
static const struct pci_option pci_options[] = {
	{"nomsi", 0, [](const char *) {}},
	{"noats", 5,
	 [](const char *) {
		 pr_info("PCIe: ATS is disabled\n");
		 pcie_ats_disabled = true;
	 }},
	{"noaer", 0, [](const char *) {}},
	{"earlydump", 0, [](const char *) { pci_early_dump = true; }},
	{"realloc=", 8, pci_realloc_get_opt},
	{"realloc", 7, [](const char *) { pci_realloc_get_opt("on"); }},
	{"nodomains", 0, [](const char *) { pci_domains_supported = 0; }},
	{"noari", 5, [](const char *) { pci_ari_disabled = true; }},
	{"cbiosize=", 9, PCI_OPT_SIZE(pci_cardbus_io_size)},
	{"cbmemsize=", 10, PCI_OPT_SIZE(pci_cardbus_mem_size)},
	{"resource_alignment=", 19, [](const char *rest) { resource_alignment_param = (char *)rest; }},
	{"ecrc=", 5, [](const char *) {}},
	{"hpiosize=", 9, PCI_OPT_SIZE(pci_hotplug_io_size)},
	{"hpmmiosize=", 11, PCI_OPT_SIZE(pci_hotplug_mmio_size)},
	{"hpmmioprefsize=", 15, PCI_OPT_SIZE(pci_hotplug_mmio_pref_size)},
	{"hpmemsize=", 10,
	 [](const char *rest) {
		 pci_hotplug_mmio_size = (resource_size_t)memparse(rest, nullptr);
		 pci_hotplug_mmio_pref_size = pci_hotplug_mmio_size;
	 }},
	{"hpbussize=", 10, pci_hpbussize_set},
	{"pcie_bus_tune_off", 17, [](const char *) { pcie_bus_config = PCIE_BUS_TUNE_OFF; }},
	{"pcie_bus_safe", 13, [](const char *) { pcie_bus_config = PCIE_BUS_SAFE; }},
	{"pcie_bus_perf", 13, [](const char *) { pcie_bus_config = PCIE_BUS_PERFORMANCE; }},
	{"pcie_bus_peer2peer", 18, [](const char *) { pcie_bus_config = PCIE_BUS_PEER2PEER; }},
	{"pcie_scan_all", 13, [](const char *) { pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS); }},
	{"disable_acs_redir=", 18, [](const char *rest) { disable_acs_redir_param = rest; }},
};

static void pci_setup_item(char *str)
{
	for (const struct pci_option &opt : pci_options) {
		if (opt.prefix ? !strncmp(str, opt.word, opt.prefix) : !strcmp(str, opt.word)) {
			// A prefix entry receives the text after its prefix, which may be empty; an exact word
			// receives the empty end of the string.
			opt.apply(str + (opt.prefix ? opt.prefix : strlen(str)));
			return;
		}
	}
	pr_err("PCI: Unknown option `%s'\n", str);
}

int pci_setup(char *str)
{
	while (str) {
		// Items are cut apart in place at the commas. A list of device patterns inside one item
		// therefore has to use ';' here, because a comma would start the next option.
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		// The platform sees the item first. When it returns null or an empty string it has used
		// the item up, and nothing is left for the table.
		if (*str && (str = pcibios_setup(str)) && *str)
			pci_setup_item(str);
		str = k;
	}
	return 0;
}
boot_switch(pci, pci_setup);

static int pcie_port_pm_setup(char *str)
{
	if (!strcmp(str, "off"))
		pci_bridge_d3_disable = true;
	else if (!strcmp(str, "force"))
		pci_bridge_d3_force = true;
	return 1;
}
boot_switch(pcie_port_pm, pcie_port_pm_setup);

/* Start-up. */

// The option strings point into the command line, whose start-up copy goes.
static int pci_keep_boot_strings(void)
{
	// The copy also makes the string heap memory, which resource_alignment_store depends on when
	// it frees the old one. The file that leads there is created at late_initcall, after this has
	// run. If the copy fails, the pointer becomes null and the option is dropped.
	if (resource_alignment_param)
		resource_alignment_param = kstrdup(resource_alignment_param, GFP_KERNEL);
	if (disable_acs_redir_param)
		disable_acs_redir_param = kstrdup(disable_acs_redir_param, GFP_KERNEL);
	return 0;
}
pure_initcall(pci_keep_boot_strings);

// Final fix-ups of every function, then the system cache-line size: the
// functions' common value, the default when they disagree or say nothing.
void pci_apply_final_quirks(void)
{
	struct pci_dev *dev = nullptr;
	u8 cls = 0;
	u8 tmp;

	if (pci_cache_line_size)
		pr_info("PCI: CLS %u bytes\n", pci_cache_line_size << 2);
	pci_final_fixups_open = true;
	// pci_get_device drops the reference to the function passed in and takes one on the next, so a
	// loop that runs to null leaves none behind.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		pci_fixup_device(pci_fixup_final, dev);
		// Once the size is settled, by the platform or by a mismatch below, the remaining
		// functions still need their fix-ups but their registers no longer count.
		if (pci_cache_line_size)
			continue;
		pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
		if (!tmp || cls == tmp)
			continue;
		if (!cls) {
			cls = tmp;
			continue;
		}
		pci_info(dev, "CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
			 pci_dfl_cache_line_size << 2);
		// Values are 32-bit words. If one function says 16 (64 bytes) and the next 8 (32 bytes),
		// neither is taken; the default is stored, which also ends the comparison for the
		// functions after them.
		pci_cache_line_size = pci_dfl_cache_line_size;
	}
	if (!pci_cache_line_size) {
		pr_info("PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
		pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
	}
}

static int pci_final_setup(void)
{
	pci_apply_final_quirks();
	return 0;
}
fs_initcall(pci_final_setup);

static const struct bus_attr bus_attr_resource_alignment = {
	.attr = {.name = "resource_alignment", .mode = 0644},
	.show = resource_alignment_show,
	.store = resource_alignment_store,
};

// The bus file "resource_alignment", then the sysfs views of every function.
static int pci_late_setup(void)
{
	int ret = bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);

	// A missing alignment file is reported and no more than that; the sysfs set-up of the
	// functions goes ahead.
	if (ret)
		pr_warn("PCI: can't create the resource_alignment file (%d)\n", ret);
	return pci_sysfs_init();
}
late_initcall(pci_late_setup);

/* Device patterns. */

int pci_match_dev_spec(struct pci_dev *dev, const char *p, const char **endptr)
{
	unsigned short vendor, device, subsystem_vendor, subsystem_device;
	unsigned int seg, bus, slot, func;
	int count = 0, ret;
	char end;

	// Returns 1 for a match, 0 for none, or a negative errno. *endptr is moved to the character
	// after the pattern, except when a "pci:" pattern does not parse or the copy of a path cannot
	// be allocated, so callers keep their own pointer for error messages.
	if (!strncmp(p, "pci:", 4)) {
		p += 4;
		// The subsystem ids are optional. With two ids the second scan fills vendor, device and
		// count again, and the subsystem ids become 0.
		if (sscanf(p, "%hx:%hx:%hx:%hx%n", &vendor, &device, &subsystem_vendor, &subsystem_device, &count) != 4) {
			if (sscanf(p, "%hx:%hx%n", &vendor, &device, &count) != 2)
				return -EINVAL;
			subsystem_vendor = subsystem_device = 0;
		}
		*endptr = p + count;
		// An id of 0 matches anything: "pci:8086:0" names all devices of vendor 0x8086.
		return (!vendor || vendor == dev->vendor) && (!device || device == dev->device) &&
		       (!subsystem_vendor || subsystem_vendor == dev->subsystem_vendor) &&
		       (!subsystem_device || subsystem_device == dev->subsystem_device);
	}

	// A path: the last "/dev.fn" names the device itself, each one before
	// it the bridge above, up to the bus address of the first.
	const char *stop = strchr(p, ';');
	if (!stop)
		stop = p + strlen(p);
	// The path is shortened in place below, so it works on a copy and leaves the shared option
	// string alone. The allocation must not sleep, because pci_specified_resource_alignment calls
	// this with a spinlock held.
	char *path = kmemdup_nul(p, (size_t)(stop - p), GFP_ATOMIC);
	if (!path)
		return -ENOMEM;
	*endptr = stop;
	for (char *last; (last = strrchr(path, '/')) != nullptr; *last = 0) {
		// The extra %c catches trailing text: a third conversion means that something follows the
		// function number, and the pattern is refused.
		if (sscanf(last, "/%x.%x%c", &slot, &func, &end) != 2) {
			ret = -EINVAL;
			goto out;
		}
		// Compares from the device upwards. For "00:1c.0/00.0" the device must be 00.0 on its bus;
		// then dev becomes the bridge above, "/00.0" is cut off, and the bridge is compared with
		// "00:1c.0". A device with no bridge left to climb to does not match.
		if (dev->devfn != PCI_DEVFN(slot, func) || !(dev = pci_upstream_bridge(dev))) {
			ret = 0;
			goto out;
		}
	}
	if (sscanf(path, "%x:%x:%x.%x%c", &seg, &bus, &slot, &func, &end) != 4) {
		// The domain may be left out and is then 0. It has to be set again because the failed scan
		// has already stored the bus number in seg.
		seg = 0;
		if (sscanf(path, "%x:%x.%x%c", &bus, &slot, &func, &end) != 3) {
			ret = -EINVAL;
			goto out;
		}
	}
	ret = seg == (unsigned int)pci_domain_nr(dev->bus) && bus == dev->bus->number &&
	      dev->devfn == PCI_DEVFN(slot, func);
out:
	kfree(path);
	return ret;
}

// Walks a list of patterns separated by ";" or ","; another
// character after one ends the list. 1 at the first match, 0 none, or
// -EINVAL with *bad at the pattern that does not parse.
static int pci_match_dev_list(struct pci_dev *dev, const char **pp, const char **bad)
{
	const char *p = *pp;

	while (*p) {
		*bad = p;
		int ret = pci_match_dev_spec(dev, p, &p);
		if (ret)
			return *pp = p, ret;
		if (*p != ';' && *p != ',')
			break;
		p++;
	}
	*pp = p;
	return 0;
}

/* ACS. */

// Set by a component that needs isolation between functions; none does yet.
static bool pci_acs_enable;

static void pci_std_enable_acs(struct pci_dev *dev)
{
	u16 cap, ctrl;

	pci_read_config_word(dev, dev->acs_cap + PCI_ACS_CAP, &cap);
	pci_read_config_word(dev, dev->acs_cap + PCI_ACS_CTRL, &ctrl);
	// Only controls that the capability offers are turned on, and bits already set in the control
	// register stay set.
	ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
	// Translation blocking rejects requests that carry an already translated address, which a
	// device using ATS sends on purpose. It is therefore turned on just where ATS is off or the
	// device is external or untrusted.
	if ((cap & PCI_ACS_TB) && (pci_ats_disabled() || dev->external_facing || dev->untrusted))
		ctrl |= PCI_ACS_TB;
	pci_write_config_word(dev, dev->acs_cap + PCI_ACS_CTRL, ctrl);
}

static void pci_disable_acs_redir(struct pci_dev *dev)
{
	static bool parse_warned;
	const char *p = disable_acs_redir_param, *bad = nullptr;

	if (!p)
		return;
	int ret = pci_match_dev_list(dev, &p, &bad);
	if (ret < 0) {
		// The function runs for each device with the same string, so the message is printed once.
		if (!parse_warned)
			pr_info("PCI: Can't parse disable_acs_redir parameter: %s\n", disable_acs_redir_param);
		parse_warned = true;
		return;
	}
	// A result of 0 or more from the device-specific hook means that it dealt with the device, and
	// the standard registers are left alone.
	if (ret != 1 || pci_dev_specific_disable_acs_redir(dev) >= 0)
		return;
	if (!dev->acs_cap) {
		pci_warn(dev, "cannot disable ACS redirect for this hardware as it does not have ACS capabilities\n");
		return;
	}
	u16 ctrl;
	pci_read_config_word(dev, dev->acs_cap + PCI_ACS_CTRL, &ctrl);
	ctrl &= (u16)~(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC);
	pci_write_config_word(dev, dev->acs_cap + PCI_ACS_CTRL, ctrl);
	pci_info(dev, "disabled ACS redirect\n");
}

void pci_apply_acs(struct pci_dev *dev)
{
	// The device-specific method has priority; the standard registers are used when it returns a
	// negative value and the capability exists.
	if (pci_acs_enable && pci_dev_specific_enable_acs(dev) < 0 && dev->acs_cap)
		pci_std_enable_acs(dev);
	// Runs after the enabling, so the devices named in the boot option end up without redirection
	// even where it has just been turned on.
	pci_disable_acs_redir(dev);
}

void pci_acs_setup(struct pci_dev *dev)
{
	// Stored before the settings are applied, since the steps called from pci_apply_acs read
	// acs_cap. A value of 0 means that there is no capability.
	dev->acs_cap = (u16)pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	pci_apply_acs(dev);
}

/* ARI. */

void pci_setup_ari_forwarding(struct pci_dev *dev)
{
	struct pci_dev *bridge = dev->bus->self;
	u32 cap;

	// Function 0 decides for the whole device, so calls for other functions return here.
	if (pci_ari_disabled || !pci_is_pcie(dev) || dev->devfn || !bridge)
		return;
	pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_ARI))
		return;
	// Both cases write the bridge, so forwarding left on by firmware or for an earlier device is
	// turned off when the present one has no ARI. ari_enabled follows the register.
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
		pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
		bridge->ari_enabled = 1;
	} else {
		pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
		bridge->ari_enabled = 0;
	}
}

/* LTR. */

void pci_bridge_reenable_ltr(struct pci_dev *dev)
{
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	u16 ctl;

	if (!bridge || !bridge->ltr_path)
		return;
	pcie_capability_read_word(bridge, PCI_EXP_DEVCTL2, &ctl);
	// The bridge is meant to have LTR on, as ltr_path says, but the register bit can be lost, for
	// example when the link goes down. It is written only when found clear.
	if (!(ctl & PCI_EXP_DEVCTL2_LTR_EN))
		pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_LTR_EN);
}

/* Requested BAR alignment. */

#define PCI_DEFAULT_ALIGN_ORDER 12

// The first list entry naming the device gives 1 << order and resizes
// its BARs; otherwise the platform's default, without resizing.
static resource_size_t pci_specified_resource_alignment(struct pci_dev *dev, bool *resize)
{
	resource_size_t align = pcibios_default_alignment();
	unsigned long flags;

	*resize = false;
	// The lock is held for the whole parse, because a write to the sysfs file can replace the
	// string and free the one p points into.
	spin_lock_irqsave(&resource_alignment_lock, flags);
	const char *p = resource_alignment_param;
	if (!p || !*p)
		goto out;
	// With PCI_PROBE_ONLY the resources stay as firmware left them, so even the platform's default
	// is dropped.
	if (pci_has_flag(PCI_PROBE_ONLY)) {
		pr_info_once("PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
		align = 0;
		goto out;
	}
	while (*p) {
		int order = PCI_DEFAULT_ALIGN_ORDER, count = 0;
		// The number is an order only if '@' follows it. "20@pci:8086:1533" asks for 1 << 20, 1
		// MB. In "0000:00:1f.2" the scan reads 0 but stops at ':', so the text is taken as a
		// pattern with order 12, 4 KB.
		if (sscanf(p, "%d%n", &order, &count) == 1 && p[count] == '@') {
			// A negative order would shift by a negative count.
			if (order < 0 || order > 63) {
				pr_err("PCI: Invalid requested alignment (order %d)\n", order);
				order = PCI_DEFAULT_ALIGN_ORDER;
			}
			p += count + 1;
		} else {
			order = PCI_DEFAULT_ALIGN_ORDER;
		}
		const char *item = p;
		int ret = pci_match_dev_spec(dev, p, &p);
		if (ret == 1) {
			// Computed in 32 bits: an order of 32 or more asks for nothing.
			align = order < 32 ? (resource_size_t)(1u << order) : 0;
			*resize = true;
			break;
		}
		// An entry that does not parse ends the search, and the platform's default is returned;
		// matches further on in the list are not seen.
		if (ret < 0) {
			pr_err("PCI: Can't parse resource_alignment parameter: %s\n", item);
			break;
		}
		if (*p != ';' && *p != ',')
			break;
		p++;
	}
out:
	spin_unlock_irqrestore(&resource_alignment_lock, flags);
	return align;
}

static void pci_request_resource_alignment(struct pci_dev *dev, int bar, resource_size_t align, bool resize)
{
	struct resource *r = &dev->resource[bar];

	if (!(r->flags & IORESOURCE_MEM))
		return;
	if (r->flags & IORESOURCE_PCI_FIXED) {
		pci_info(dev, "BAR%d %pR: ignoring requested alignment %#llx\n", bar, r, (unsigned long long)align);
		return;
	}
	resource_size_t size = resource_size(r);
	// A BAR is aligned to its own size, so one that is at least as large as the request already
	// meets it.
	if (size >= align)
		return;
	pci_info(dev, "BAR%d %pR: requesting alignment to %#llx\n", bar, r, (unsigned long long)align);
	// For a 256-byte BAR and an alignment of 4096, resizing gives 0 to 0xfff, aligned through its
	// new size. Without resizing the size stays 256, the range becomes 0x1000 to 0x10ff, and the
	// start carries the alignment, which is what IORESOURCE_STARTALIGN says.
	if (resize) {
		r->start = 0;
		r->end = align - 1;
	} else {
		r->flags &= ~IORESOURCE_SIZEALIGN;
		r->flags |= IORESOURCE_STARTALIGN;
		r->start = align;
		r->end = r->start + size - 1;
	}
	// Marks the range as a request and not an address, so that the resource is assigned anew.
	r->flags |= IORESOURCE_UNSET;
}

void pci_apply_alignment_request(struct pci_dev *dev)
{
	bool resize;

	if (dev->is_virtfn)
		return;
	resource_size_t align = pci_specified_resource_alignment(dev, &resize);
	if (!align)
		return;
	if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_code >> 8) == PCI_CLASS_BRIDGE_HOST) {
		pci_warn(dev, "Can't reassign resources to host bridge\n");
		return;
	}
	u16 command;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	// Memory decoding goes off first, because the addresses in the BARs stop being valid from here
	// on.
	pci_write_config_word(dev, PCI_COMMAND, command & ~PCI_COMMAND_MEMORY);
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		pci_request_resource_alignment(dev, i, align, resize);
	// Windows sized for the old BARs are sized again from nothing.
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (!(r->flags & IORESOURCE_MEM))
				continue;
			r->flags |= IORESOURCE_UNSET;
			// The end has to be computed before the start is cleared, as resource_size uses both.
			// A window from 0x80000000 to 0x800fffff becomes 0 to 0xfffff.
			r->end = resource_size(r) - 1;
			r->start = 0;
		}
		disable_bridge_windows(dev);
	}
}

ssize_t resource_alignment_show(const struct bus_type *, char *buf)
{
	unsigned long flags;
	ssize_t count = 0;

	// The string is printed under the lock because a concurrent store may free it. Without a list
	// the file reads as empty.
	spin_lock_irqsave(&resource_alignment_lock, flags);
	if (resource_alignment_param)
		count = sysfs_emit(buf, "%s\n", resource_alignment_param);
	spin_unlock_irqrestore(&resource_alignment_lock, flags);
	return count;
}

ssize_t resource_alignment_store(const struct bus_type *, const char *buf, size_t count)
{
	unsigned long flags;

	// The text must fit a page with its terminator and a spare byte.
	if (count >= 4095)
		return -EINVAL;
	char *param = kstrndup(buf, count, GFP_KERNEL);
	if (!param)
		return -ENOMEM;
	char *nl = strchr(param, '\n');
	if (nl)
		*nl = 0;
	// Writing an empty line removes the list; null and not an empty string is what means no list.
	if (!*param) {
		kfree(param);
		param = nullptr;
	}
	// The copy, which may sleep, was made before taking the lock, so only the pointer is exchanged
	// under it. Readers use the string just while they hold the lock, so after the unlock nobody
	// can still be using the old one.
	spin_lock_irqsave(&resource_alignment_lock, flags);
	char *old = resource_alignment_param;
	resource_alignment_param = param;
	spin_unlock_irqrestore(&resource_alignment_lock, flags);
	kfree(old);
	return (ssize_t)count;
}

/* Link speed, width and bandwidth. */

// Usable Mb/s per lane at 2.5 to 64 GT/s: 8b/10b coding below 8 GT/s,
// 128b/130b up to 32 GT/s, none at 64.
static constexpr u32 pcie_lane_mbps[] = {2000, 4000, 7876, 15753, 31507, 64000};

static u32 pcie_speed_mbps(enum pci_bus_speed speed)
{
	// The table is indexed by the distance from the 2.5 GT/s value, so it must stay in the order
	// of the enum. A speed outside the range gives 0, which callers treat as unknown bandwidth.
	return speed >= PCIE_SPEED_2_5GT && speed <= PCIE_SPEED_64_0GT ? pcie_lane_mbps[speed - PCIE_SPEED_2_5GT] : 0;
}

enum pci_bus_speed pcie_get_speed_cap(struct pci_dev *dev)
{
	static constexpr enum pci_bus_speed by_bit[] = {PCIE_SPEED_2_5GT,  PCIE_SPEED_5_0GT,  PCIE_SPEED_8_0GT,
							PCIE_SPEED_16_0GT, PCIE_SPEED_32_0GT, PCIE_SPEED_64_0GT};
	u32 lnkcap2, lnkcap;

	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP2, &lnkcap2);
	// Link Capabilities 2 holds one bit per supported speed, starting with bit 1 for 2.5 GT/s, and
	// the highest one wins. 0x0e has bits 1 to 3, so bit 3 picks by_bit[2], 8 GT/s. Older devices
	// have 0 here and are judged by the code in Link Capabilities.
	if (lnkcap2) {
		for (int bit = 6; bit >= 1; bit--)
			if (lnkcap2 & (1u << bit))
				return by_bit[bit - 1];
		return PCI_SPEED_UNKNOWN;
	}
	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
	switch (lnkcap & PCI_EXP_LNKCAP_SLS) {
	case 2:
		return PCIE_SPEED_5_0GT;
	case 1:
		return PCIE_SPEED_2_5GT;
	}
	return PCI_SPEED_UNKNOWN;
}

int pcie_get_width_cap(struct pci_dev *dev)
{
	u32 lnkcap;

	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
	return lnkcap ? (int)((lnkcap & PCI_EXP_LNKCAP_MLW) >> 4) : PCIE_LNK_WIDTH_UNKNOWN;
}

u32 pcie_bandwidth_max(struct pci_dev *dev, enum pci_bus_speed *speed, int *width)
{
	*speed = pcie_get_speed_cap(dev);
	*width = pcie_get_width_cap(dev);
	if (*speed == PCI_SPEED_UNKNOWN || *width == PCIE_LNK_WIDTH_UNKNOWN)
		return 0;
	// In Mb/s: a x4 link at 8 GT/s gives 4 * 7876 = 31504.
	return (u32)*width * pcie_speed_mbps(*speed);
}

u32 pcie_bandwidth_available(struct pci_dev *dev, struct pci_dev **limiting_dev, enum pci_bus_speed *speed,
			     int *width)
{
	u32 bw = 0;

	if (speed)
		*speed = PCI_SPEED_UNKNOWN;
	if (width)
		*width = PCIE_LNK_WIDTH_UNKNOWN;
	if (limiting_dev)
		*limiting_dev = nullptr;
	// Follows the links from the device to the root, using their current speed and width and not
	// what they could do. The output pointers may be null, and they are cleared first in case dev
	// is null.
	for (; dev; dev = pci_upstream_bridge(dev)) {
		u16 lnksta;
		pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
		enum pci_bus_speed next_speed = (enum pci_bus_speed)pcie_link_speed[lnksta & PCI_EXP_LNKSTA_CLS];
		int next_width = (lnksta & PCI_EXP_LNKSTA_NLW) >> 4;
		u32 next_bw = (u32)next_width * pcie_speed_mbps(next_speed);
		// The slowest link limits; a link of unknown speed always does.
		if (bw && bw < next_bw)
			continue;
		// The comparison above is strict, so among links of equal bandwidth the one nearer the
		// root replaces the earlier one in limiting_dev.
		bw = next_bw;
		if (limiting_dev)
			*limiting_dev = dev;
		if (speed)
			*speed = next_speed;
		if (width)
			*width = next_width;
	}
	return bw;
}

void __pcie_print_link_status(struct pci_dev *dev, bool verbose)
{
	enum pci_bus_speed speed, speed_cap;
	struct pci_dev *limiting_dev;
	int width, width_cap;

	u32 bw_cap = pcie_bandwidth_max(dev, &speed_cap, &width_cap);
	u32 bw_avail = pcie_bandwidth_available(dev, &limiting_dev, &speed, &width);
	// When nothing on the way is slower than the device itself, the message appears only on
	// request; a limited link is reported either way. Mb/s are printed as Gb/s with three
	// decimals, 31504 as 31.504.
	if (bw_avail >= bw_cap) {
		if (verbose)
			pci_info(dev, "%u.%03u Gb/s available PCIe bandwidth (%s x%d link)\n", bw_cap / 1000, bw_cap % 1000,
				 pci_speed_string(speed_cap), width_cap);
		return;
	}
	pci_info(dev,
		 "%u.%03u Gb/s available PCIe bandwidth, limited by %s x%d link at %s (capable of %u.%03u Gb/s with %s "
		 "x%d link)\n",
		 bw_avail / 1000, bw_avail % 1000, pci_speed_string(speed), width,
		 limiting_dev ? pci_name(limiting_dev) : "<unknown>", bw_cap / 1000, bw_cap % 1000,
		 pci_speed_string(speed_cap), width_cap);
}

void pcie_print_link_status(struct pci_dev *dev) { __pcie_print_link_status(dev, true); }

/* Link retraining. */

#define PCIE_LINK_WAIT_MS 1000

// Polls Link Status each millisecond until the bit has the wanted value.
int pcie_wait_for_link_status(struct pci_dev *dev, u16 bit, bool set)
{
	unsigned long end = jiffies + msecs_to_jiffies(PCIE_LINK_WAIT_MS);
	u16 lnksta;

	for (;;) {
		pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
		// The status is tested before the time, so the bit is looked at once more after the last
		// sleep, and a long delay in msleep alone does not cause a timeout.
		if (!!(lnksta & bit) == set)
			return 0;
		if (time_after(jiffies, end))
			return -ETIMEDOUT;
		msleep(1);
	}
}

int pcie_retrain_link_wait(struct pci_dev *dev, bool use_lt)
{
	// A training already under way might not use the settings just written, so it has to finish
	// before a new one is asked for.
	if (pcie_wait_for_link_status(dev, PCI_EXP_LNKSTA_LT, false))
		return -ETIMEDOUT;
	// ASPM changes Link Control too.
	pcie_capability_clear_and_set_word_locked(dev, PCI_EXP_LNKCTL, 0, PCI_EXP_LNKCTL_RL);
	// On these ports the retrain bit does not clear itself and has to be cleared by hand.
	if (dev->clear_retrain_link)
		pcie_capability_clear_and_set_word_locked(dev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_RL, 0);
	// use_lt waits for the training to end, whether or not the link comes up; otherwise the wait
	// is for an active link, which needs a port that reports it.
	int ret = use_lt ? pcie_wait_for_link_status(dev, PCI_EXP_LNKSTA_LT, false)
			 : pcie_wait_for_link_status(dev, PCI_EXP_LNKSTA_DLLLA, true);
	// Written as a one to clear it. Retraining sets this bit, and pcie_retrain_failed_link would
	// take it for the sign of a failing link if it stayed.
	pcie_capability_write_word(dev, PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_LBMS);
	return ret;
}

// Ports whose link trains only at 2.5 GT/s once it has failed, then runs
// at full speed again.
static const struct pci_device_id pcie_retrain_full_speed_ids[] = {
	{PCI_DEVICE(0x1b21, 0x2824)},
	{},
};

static int pcie_set_target_speed_and_retrain(struct pci_dev *dev, u16 lnkctl2, u16 tls)
{
	// Replaces the target speed and keeps the other bits of the value passed in; the new target
	// takes effect with the retraining.
	pcie_capability_write_word(dev, PCI_EXP_LNKCTL2, (u16)((lnkctl2 & ~PCI_EXP_LNKCTL2_TLS) | tls));
	return pcie_retrain_link_wait(dev, false);
}

int pcie_retrain_failed_link(struct pci_dev *dev)
{
	u16 lnkctl2, lnksta;
	int ret = -ENOTTY;

	// The method needs a downstream port with a target speed register and a report of the link
	// state. -ENOTTY tells the caller that nothing was attempted.
	if (!pci_is_pcie(dev) || !pcie_downstream_port(dev) || !pcie_cap_has_lnkctl2(dev) ||
	    !dev->link_active_reporting)
		return -ENOTTY;
	pcie_capability_read_word(dev, PCI_EXP_LNKCTL2, &lnkctl2);
	pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
	// A bandwidth change recorded while the link is not active shows a link that keeps trying to
	// train and does not come up.
	if ((lnksta & (PCI_EXP_LNKSTA_LBMS | PCI_EXP_LNKSTA_DLLLA)) == PCI_EXP_LNKSTA_LBMS) {
		pci_info(dev, "broken device, retraining non-functional downstream link at 2.5GT/s\n");
		ret = pcie_set_target_speed_and_retrain(dev, lnkctl2, 1);
		if (ret) {
			pci_info(dev, "retraining failed\n");
			// The old target speed is put back and one more training follows, for which waiting
			// until it ends is enough, as the link may well stay down. The first error is the one
			// returned.
			pcie_capability_write_word(dev, PCI_EXP_LNKCTL2, lnkctl2);
			pcie_retrain_link_wait(dev, true);
			return ret;
		}
		// The local copies are brought into line with the hardware, so the test below sees the 2.5
		// GT/s limit just set and the new link state.
		lnkctl2 = (u16)((lnkctl2 & ~PCI_EXP_LNKCTL2_TLS) | 1);
		pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
	}
	if ((lnksta & PCI_EXP_LNKSTA_DLLLA) && (lnkctl2 & PCI_EXP_LNKCTL2_TLS) == 1 &&
	    pci_match_id(pcie_retrain_full_speed_ids, dev)) {
		u32 lnkcap;
		pci_info(dev, "removing 2.5GT/s downstream link speed restriction\n");
		pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
		// The target becomes the highest speed the port itself supports, and a link that was
		// limited before this call is freed here as well.
		ret = pcie_set_target_speed_and_retrain(dev, lnkctl2, (u16)(lnkcap & PCI_EXP_LNKCAP_SLS));
		if (ret) {
			pci_info(dev, "retraining failed\n");
			return ret;
		}
		return 0;
	}
	return ret;
}

/* Payload and read-request sizes. */

// A size in 128..max that is a power of two, as its register code.
static int pcie_size_code(int bytes, int min, int max)
{
	if (bytes < min || bytes > max || !is_power_of_2((unsigned long)bytes))
		return -EINVAL;
	// The code is the number of doublings above the minimum: 512 with a minimum of 128 gives 9 - 7
	// = 2, and 1024 with the PCI-X minimum of 512 gives 1.
	return ilog2((unsigned long)bytes) - ilog2((unsigned long)min);
}

// Both sizes are 128 << a 3-bit field of Device Control.
static int pcie_devctl_size(struct pci_dev *dev, u16 field, int shift)
{
	u16 ctl;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	// A field value of 2 gives 128 << 2 = 512 bytes.
	return 128 << ((ctl & field) >> shift);
}

int pcie_get_mps(struct pci_dev *dev) { return pcie_devctl_size(dev, PCI_EXP_DEVCTL_PAYLOAD, 5); }
int pcie_get_readrq(struct pci_dev *dev) { return pcie_devctl_size(dev, PCI_EXP_DEVCTL_READRQ, 12); }

int pcie_set_mps(struct pci_dev *dev, int mps)
{
	int v = pcie_size_code(mps, 128, 4096);

	// pcie_mpss is the largest payload the device supports, in the same code, so the two compare
	// directly. For 256 bytes the code is 1 and the field value 1 << 5.
	if (v < 0 || v > dev->pcie_mpss)
		return -EINVAL;
	return pcibios_err_to_errno(
		pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, (u16)(v << 5)));
}

int pcie_set_readrq(struct pci_dev *dev, int rq)
{
	if (pcie_size_code(rq, 128, 4096) < 0)
		return -EINVAL;
	// Requests larger than the payload would be split below anyway.
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE)
		rq = min(rq, pcie_get_mps(dev));
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	// Under such a host bridge the present value is the upper limit, so the size can be lowered
	// but not raised.
	if (host && host->no_inc_mrrs) {
		int max_mrrs = pcie_get_readrq(dev);
		if (rq > max_mrrs) {
			pci_info(dev, "can't set Max_Read_Request_Size to %d; max is %d\n", rq, max_mrrs);
			return -EINVAL;
		}
	}
	// Computed again because rq may have been lowered. The smaller of two powers of two from 128
	// upwards is still valid, so the code cannot be negative here.
	int v = pcie_size_code(rq, 128, 4096);
	return pcibios_err_to_errno(
		pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, (u16)(v << 12)));
}

int pcix_get_max_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;

	if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	// The field in bits 21 and 22 counts doublings of 512, so 3 stands for 4096 bytes.
	return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u16 cmd;

	if (!cap || pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
	int v = pcie_size_code(mmrbc, 512, 4096);
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;
	u16 cmd;

	if (v < 0 || !cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	// Status holds the largest size the function was designed for; Command, read next, holds the
	// one in use.
	if ((u32)v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
		return -E2BIG;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	int o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
	if (o == v)
		return 0;
	// On buses with this flag the size may not be raised; lowering it still works.
	if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
		return -EIO;
	cmd = (u16)((cmd & ~PCI_X_CMD_MAX_READ) | v << 2);
	return pci_write_config_word(dev, cap + PCI_X_CMD, cmd) ? -EIO : 0;
}

/* AtomicOps. */

int pci_enable_atomic_ops_to_root(struct pci_dev *dev, u32 cap_mask)
{
	if (dev->is_virtfn || !pci_is_pcie(dev))
		return -EINVAL;
	switch (pci_pcie_type(dev)) {
	case PCI_EXP_TYPE_ENDPOINT:
	case PCI_EXP_TYPE_LEG_END:
	case PCI_EXP_TYPE_RC_END:
		break;
	default:
		return -EINVAL;
	}
	// The whole path is checked before anything is written, so a refusal leaves the device
	// unchanged. The loop ends at the root bus, which has no parent.
	for (struct pci_bus *bus = dev->bus; bus->parent && bus->self; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		u32 cap, ctl2;
		pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
		switch (pci_pcie_type(bridge)) {
		case PCI_EXP_TYPE_UPSTREAM:
		case PCI_EXP_TYPE_DOWNSTREAM:
			// Switch ports have to pass AtomicOps on, while the root port has to complete them in
			// all the sizes named in cap_mask.
			if (!(cap & PCI_EXP_DEVCAP2_ATOMIC_ROUTE))
				return -EINVAL;
			break;
		case PCI_EXP_TYPE_ROOT_PORT:
			if ((cap & cap_mask) != cap_mask)
				return -EINVAL;
			break;
		}
		// An upstream port may also be set to block AtomicOps that leave towards the root, which
		// would stop the requests although routing is supported.
		if (pci_pcie_type(bridge) == PCI_EXP_TYPE_UPSTREAM) {
			pcie_capability_read_dword(bridge, PCI_EXP_DEVCTL2, &ctl2);
			if (ctl2 & PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK)
				return -EINVAL;
		}
	}
	pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ATOMIC_REQ);
	return 0;
}

/* Hooks with nothing to do here. */

void pci_fixup_cardbus(struct pci_bus *) {}
int pci_set_pcie_reset_state(struct pci_dev *, int) { return -EINVAL; }
void pci_config_access_pm_get(struct pci_dev *) {}
void pci_config_access_pm_put(struct pci_dev *) {}
void pci_release_dev_hook(struct pci_dev *) {}
