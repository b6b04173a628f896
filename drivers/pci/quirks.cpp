// The fix-up table's runner and the device quirks it carries. Each pass's
// records lie in a link-time section of their own, in registration order,
// and every record whose class, vendor and device match runs on the
// device, timed. The hooks correct what known hardware and firmware get
// wrong before the generic code or a driver relies on it.
#include "pci.h"

#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>

// While this is false, pci_fixup_device drops requests for the final pass, so a device handled in
// that time gets no final hooks from the call.
bool pci_final_fixups_open;

// The linker makes the start and stop symbols for a section whose name is a valid C identifier.
// They are weak so that a pass without records still links: its bounds are then null, which
// pci_do_fixups tests for.
#define PCI_FIXUP_SECTION_BOUNDS(sec) \
	extern const struct pci_fixup __start_##sec[] __attribute__((weak)); \
	extern const struct pci_fixup __stop_##sec[] __attribute__((weak));
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_early)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_header)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_final)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_enable)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_resume)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_suspend)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_resume_early)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_suspend_late)

static void do_one_fixup_debug(void (*fn)(struct pci_dev *dev), struct pci_dev *dev)
{
	if (initcall_debug)
		pci_info(dev, "calling  %pS @ %i\n", fn, task_pid_nr(current));
	// Taken after the first message, so the time spent printing it is not charged to the hook.
	ktime_t calltime = ktime_get();
	fn(dev);
	// Nanoseconds >> 10: microseconds, near enough.
	long long duration = (long long)((u64)(ktime_get() - calltime) >> 10);
	// A slow hook is reported even without initcall_debug. The unit is 1024 ns, so the limit of
	// 10000 is about 10.2 ms.
	if (initcall_debug || duration > 10000)
		pci_info(dev, "%pS took %lld usecs\n", fn, duration);
}

static void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
	// A null start means the pass has no records. The device's ids and class are read again for
	// each record, so a hook that rewrites them decides which later records of the same pass
	// match.
	for (; f && f < end; f++) {
		// The shift selects how much of the class counts. For 0x060400, a shift of 8 compares
		// 0x0604 and ignores the programming interface, 16 compares the base class 0x06, and 0
		// compares all three bytes.
		if (f->class_code != (u32)PCI_ANY_ID && (dev->class_code >> f->class_shift) != f->class_code)
			continue;
		// The wildcard is cast to the width of the field. Without the cast a stored 0xffff would
		// be compared with an int of all ones and would not match.
		if (f->vendor != (u16)PCI_ANY_ID && f->vendor != dev->vendor)
			continue;
		if (f->device != (u16)PCI_ANY_ID && f->device != dev->device)
			continue;
		do_one_fixup_debug(f->hook, dev);
	}
}

// Sets both bounds for a known pass. For any other value it returns false and leaves the outputs
// untouched, so the caller must test the result before it uses them.
bool pci_fixup_pass_table(enum pci_fixup_pass pass, const struct pci_fixup **start, const struct pci_fixup **end)
{
	switch (pass) {
	case pci_fixup_early:
		*start = __start___pci_fixups_early;
		*end = __stop___pci_fixups_early;
		break;
	case pci_fixup_header:
		*start = __start___pci_fixups_header;
		*end = __stop___pci_fixups_header;
		break;
	case pci_fixup_final:
		*start = __start___pci_fixups_final;
		*end = __stop___pci_fixups_final;
		break;
	case pci_fixup_enable:
		*start = __start___pci_fixups_enable;
		*end = __stop___pci_fixups_enable;
		break;
	case pci_fixup_resume:
		*start = __start___pci_fixups_resume;
		*end = __stop___pci_fixups_resume;
		break;
	case pci_fixup_suspend:
		*start = __start___pci_fixups_suspend;
		*end = __stop___pci_fixups_suspend;
		break;
	case pci_fixup_resume_early:
		*start = __start___pci_fixups_resume_early;
		*end = __stop___pci_fixups_resume_early;
		break;
	case pci_fixup_suspend_late:
		*start = __start___pci_fixups_suspend_late;
		*end = __stop___pci_fixups_suspend_late;
		break;
	default:
		return false;
	}
	return true;
}

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	const struct pci_fixup *start, *end;

	if (pass == pci_fixup_final && !pci_final_fixups_open)
		return;
	if (!pci_fixup_pass_table(pass, &start, &end))
		return;
	pci_do_fixups(dev, start, end);
}

// ---------------------------------------------------------------------
// Process-wide state of the hooks.

int via_vlink_dev_lo = -1;
// Slot window used by quirk_via_vlink. The lower bound of -1 means that no matching bridge has
// been seen. For most bridges quirk_via_bridge changes just the lower bound and this 18 stays; for
// device 0x0686 both become the bridge's own slot.
int via_vlink_dev_hi = 18;
// Bit mask shared by the whole system. The hooks here just add bits, so one affected chipset marks
// the machine for good.
int pci_pci_problems;
// Set by the host bridge's hook and read by the hooks of the LPC function, which do nothing while
// it is zero.
int asus_hides_smbus;
// The mapping made at suspend and dropped at resume. Null means that nothing is mapped, and the
// three ICH6 steps below depend on that.
void *asus_rcba_base;

// ---------------------------------------------------------------------
// Routines the hooks share.

void claim_quirk_io_region(struct pci_dev *dev, int reg, unsigned int size, int nr, const char *name)
{
	u32 region;
	pci_read_config_dword(dev, reg, &region);
	// The size must be a power of two for this mask to work: 64 clears the low six bits, which
	// also drops flag bits kept there. A result of zero means no base was assigned, and then the
	// resource slot is left alone.
	region &= ~(size - 1);
	if (!region)
		return;
	// Overwrites slot nr of the device, so a hook that claims several regions must pass a
	// different slot for each. The range is a bus address and is translated for the host before
	// the claim. The message appears just when the claim succeeds.
	struct resource *res = &dev->resource[nr];
	res->name = pci_name(dev);
	res->flags = IORESOURCE_IO;
	struct pci_bus_region bus_region = {region, (u64)region + size - 1};
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	if (!pci_claim_resource(dev, nr))
		pci_info(dev, "quirk: %pR claimed by %s\n", res, name);
}

void fixed_io_bar_from_header(struct pci_dev *dev, int pos, unsigned int size, const char *name)
{
	// Rebuilds a BAR's resource from the raw register and a size known to the caller, for a header
	// whose sizing cannot be relied on. A register of zero leaves the resource as it was.
	u32 bar;
	int reg = PCI_BASE_ADDRESS_0 + pos * 4;
	pci_read_config_dword(dev, reg, &bar);
	if (!bar)
		return;
	struct resource *res = &dev->resource[pos];
	res->name = pci_name(dev);
	// The low bits of the register carry over as flags, and the fixed flag keeps resource
	// assignment from moving the range. A register of 0x6101 with size 256 gives flag bits 1 and
	// the range 0x6100 to 0x61ff.
	res->flags = (bar & ~PCI_BASE_ADDRESS_IO_MASK) | IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN;
	struct pci_bus_region region = {bar & ~(size - 1), (u64)(bar & ~(size - 1)) + size - 1};
	pcibios_bus_to_resource(dev->bus, res, &region);
	pci_info(dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name, reg, res);
}

// The largest power-of-two block whose low bits the decoder ignores: the
// size halves while half of it is not wholly inside the mask.
static u32 piix4_decode_size(u32 size, u32 mask)
{
	// With size 16 and mask 3, the halves 8 and 4 are not in the mask, so the size falls to 4;
	// then 2 is in the mask and 4 is returned. Mask 15 returns 16 at once, and mask 0 goes all the
	// way down to 1.
	for (;;) {
		u32 bit = size >> 1;
		if (!bit)
			return size;
		if ((bit & mask) == bit)
			return size;
		size = bit;
	}
}

void log_piix4_io(struct pci_dev *dev, const char *name, int port, u32 enable)
{
	u32 devres;
	pci_read_config_dword(dev, port, &devres);
	// All bits of enable must be set, not just one: with 3 << 21, both bits 21 and 22 are needed.
	if ((devres & enable) != enable)
		return;
	u32 mask = (devres >> 16) & 15;
	u32 base = devres & 0xffff;
	u32 size = piix4_decode_size(16, mask);
	// The negated power of two is a mask of the high bits: size 4 gives 0xfffffffc. The range is
	// written to the log and not claimed, so it does not block any driver.
	base &= -size;
	pci_info(dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void log_piix4_mem(struct pci_dev *dev, const char *name, int port)
{
	u32 devres;
	pci_read_config_dword(dev, port, &devres);
	if (!(devres & 0x80))
		return;
	u32 mask = (devres & 0x3f) << 16;
	u32 base = devres << 16;
	// Starts at 8 MiB. With all six mask bits set the mask is 0x3f0000: 4 MiB is not in it, 2 MiB
	// is, and the size becomes 4 MiB.
	u32 size = piix4_decode_size(8u << 20, mask);
	base &= -size;
	pci_info(dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

void set_d3hot_delay_at_least(struct pci_dev *dev, unsigned int ms)
{
	// Just raises the delay, so a longer one from an earlier hook or the generic code is kept, and
	// the message appears only on a change.
	if (dev->d3hot_delay >= ms)
		return;
	dev->d3hot_delay = ms;
	pci_info(dev, "extending delay after power-on from D3hot to %d msec\n", ms);
}

void link_to_display_function(struct pci_dev *pdev, unsigned int consumer)
{
	// The records that lead here match by vendor and class, so the function number is what tells
	// the companion of a display device from an unrelated controller. Callers pass 1, 2 or 3, so
	// the function looked up below is a different one.
	if (PCI_FUNC(pdev->devfn) != consumer)
		return;
	struct pci_dev *supplier =
		pci_get_domain_bus_and_slot(pci_domain_nr(pdev->bus), pdev->bus->number, PCI_DEVFN(PCI_SLOT(pdev->devfn), 0));
	if (!supplier)
		return;
	// The link is made just when function 0 really is a display device. With the runtime power
	// flag, resuming this function first brings the display function up.
	if ((supplier->class_code >> 16) == PCI_BASE_CLASS_DISPLAY) {
		if (!device_link_add(&pdev->dev, &supplier->dev, DL_STATELESS | DL_PM_RUNTIME))
			pci_err(pdev, "Cannot enforce power dependency on %s\n", pci_name(supplier));
		else
			pci_info(pdev, "D0 power state depends on %s\n", pci_name(supplier));
	}
	// Drops the reference taken by the lookup. It is reached whether or not the link was made.
	pci_dev_put(supplier);
}

// Writes a class code into the record and says so.
static void override_class(struct pci_dev *dev, u32 cls, const char *fmt)
{
	// The old value is saved before the overwrite for the message, so fmt must take exactly two
	// unsigned values, the old class and then the new one.
	u32 old = dev->class_code;
	dev->class_code = cls;
	pci_info(dev, fmt, old, cls);
}

// ---------------------------------------------------------------------
// Flags, class and header corrections.

static void quirk_mmio_always_on(struct pci_dev *dev) { dev->mmio_always_on = 1; }
// Any vendor and device, with the class compared above its lowest byte: all host bridges match,
// whatever their programming interface.
DECLARE_PCI_FIXUP_CLASS_EARLY(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST, 8, quirk_mmio_always_on);

static void quirk_no_ata_d3(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_D3; }
// These four records cover every IDE function of the named vendors, again without regard to the
// programming interface, which differs between legacy and native mode.
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1002, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x10b9, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1106, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1166, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);

// The field holds a power of two over 128 bytes, so 1 stands for 128 << 1 = 256. The value
// replaces whatever the device's capability reported.
static void fixup_mpss_256(struct pci_dev *dev) { dev->pcie_mpss = 1; }
static constexpr u16 solarflare_mpss_ids[] = {0x0703, 0x0710, 0x6703};
DECLARE_PCI_FIXUP_LIST(early, 0x1924, solarflare_mpss_ids, PCI_ANY_ID, 0, fixup_mpss_256);
DECLARE_PCI_FIXUP_PASS(early, 0x1b21, 0x0612, PCI_ANY_ID, 0, fixup_mpss_256);

// Used directly by the id lists below and by quirk_no_flr_snet, which adds a test of the revision.
static void quirk_no_flr(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_FLR_RESET; }
static constexpr u16 amd_no_flr_ids[] = {0x1487, 0x148c, 0x149c, 0x7901};
static constexpr u16 intel_no_flr_ids[] = {0x1502, 0x1503};
DECLARE_PCI_FIXUP_LIST(early, 0x1022, amd_no_flr_ids, PCI_ANY_ID, 0, quirk_no_flr);
DECLARE_PCI_FIXUP_LIST(early, 0x8086, intel_no_flr_ids, PCI_ANY_ID, 0, quirk_no_flr);

static void quirk_no_flr_snet(struct pci_dev *dev)
{
	if (dev->revision == 0x1)
		quirk_no_flr(dev);
}
DECLARE_PCI_FIXUP_PASS(early, 0xd063, 0x1000, PCI_ANY_ID, 0, quirk_no_flr_snet);

static void quirk_enable_clear_retrain_link(struct pci_dev *dev)
{
	dev->clear_retrain_link = 1;
	pci_info(dev, "Enable PCIe Retrain Link quirk\n");
}
static constexpr u16 pericom_retrain_ids[] = {0xe110, 0xe111, 0xe130};
DECLARE_PCI_FIXUP_LIST(early, 0x12d8, pericom_retrain_ids, PCI_ANY_ID, 0, quirk_enable_clear_retrain_link);

static void fixup_ti816x_class(struct pci_dev *dev) { override_class(dev, 0x040000, "PCI class overridden (%#08x -> %#08x)\n"); }
// This record matches just while the upper two class bytes are zero, so a device that already
// reports a real class keeps it.
DECLARE_PCI_FIXUP_PASS(early, 0x104c, 0xb800, PCI_CLASS_NOT_DEFINED, 8, fixup_ti816x_class);

// Also bound to devices without a class. The new value has 0x01 in its lowest byte, and the
// record's shift of 8 ignores that byte when matching.
static void quirk_tw686x_class(struct pci_dev *dev)
{
	override_class(dev, 0x048001, "TW686x PCI class overridden (%#08x -> %#08x)\n");
}
static constexpr u16 tw686x_ids[] = {0x6864, 0x6865, 0x6868, 0x6869};
DECLARE_PCI_FIXUP_LIST(early, 0x1797, tw686x_ids, PCI_CLASS_NOT_DEFINED, 8, quirk_tw686x_class);

static void quirk_relaxedordering_disable(struct pci_dev *dev)
{
	dev->dev_flags |= PCI_DEV_FLAGS_NO_RELAXED_ORDERING;
	pci_info(dev, "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum\n");
}
DECLARE_PCI_FIXUP_RANGE(early, 0x1022, 0x1a00, 0x1a02, PCI_CLASS_NOT_DEFINED, 8, quirk_relaxedordering_disable);
DECLARE_PCI_FIXUP_RANGE(early, 0x8086, 0x2f01, 0x2f0e, PCI_CLASS_NOT_DEFINED, 8, quirk_relaxedordering_disable);
DECLARE_PCI_FIXUP_RANGE(early, 0x8086, 0x6f01, 0x6f0e, PCI_CLASS_NOT_DEFINED, 8, quirk_relaxedordering_disable);

// Nothing is written to the device. The flag stays in its record, and the early pass sets it ahead
// of the header hooks.
static void quirk_intel_rom_overlap(struct pci_dev *dev)
{
	dev->rom_bar_overlap = 1;
	pci_info(dev, "working around ROM BAR overlap defect\n");
}
static constexpr u16 intel_rom_overlap_ids[] = {0x1533, 0x1536, 0x1537, 0x1538};
DECLARE_PCI_FIXUP_LIST(early, 0x8086, intel_rom_overlap_ids, PCI_ANY_ID, 0, quirk_intel_rom_overlap);

static void quirk_pcie_pxh(struct pci_dev *dev)
{
	dev->no_msi = 1;
	pci_warn(dev, "PXH quirk detected; SHPC device MSI disabled\n");
}
static constexpr u16 pxh_ids[] = {0x0320, 0x0321, 0x0329, 0x032a, 0x032c};
DECLARE_PCI_FIXUP_LIST(early, 0x8086, pxh_ids, PCI_ANY_ID, 0, quirk_pcie_pxh);

static void quirk_no_ext_tags(struct pci_dev *pdev)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(pdev->bus);
	if (!bridge)
		return;
	// One such device turns the feature off for everything below its host bridge, not just for
	// itself. The flag goes in before the walk, which then visits the devices already known; the
	// other order would apply the old setting again.
	bridge->no_ext_tags = 1;
	pci_info(pdev, "disabling Extended Tags (this device can't handle them)\n");
	pci_walk_bus(bridge->bus, pci_configure_extended_tags, nullptr);
}
static constexpr u16 serverworks_no_ext_tags_ids[] = {0x0132, 0x0140, 0x0141, 0x0142, 0x0144, 0x0420, 0x0422};
DECLARE_PCI_FIXUP_LIST(early, 0x1166, serverworks_no_ext_tags_ids, PCI_ANY_ID, 0, quirk_no_ext_tags);
DECLARE_PCI_FIXUP_PASS(early, 0x13c1, 0x1004, PCI_ANY_ID, 0, quirk_no_ext_tags);

// The proc files clamp reads, writes and seeks to cfg_size, so registers from 0xa0 on cannot be
// reached through them.
static void quirk_cfg_size_a0(struct pci_dev *dev) { dev->cfg_size = 0xa0; }
DECLARE_PCI_FIXUP_PASS(header, 0x1014, 0x028c, PCI_ANY_ID, 0, quirk_cfg_size_a0);

// Same limit at a higher point: the first 0x600 bytes, which include part of the extended space,
// stay reachable.
static void quirk_cfg_size_600(struct pci_dev *dev) { dev->cfg_size = 0x600; }
static constexpr u16 chelsio_t5_cfg_ids[] = {0x4000, 0x5000, 0x6000, 0x6003};
DECLARE_PCI_FIXUP_LIST(header, 0x19ee, chelsio_t5_cfg_ids, PCI_ANY_ID, 0, quirk_cfg_size_600);

static void quirk_transparent_bridge(struct pci_dev *dev) { dev->transparent = 1; }
DECLARE_PCI_FIXUP_PASS(header, 0x1179, 0x0605, PCI_ANY_ID, 0, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_PASS(header, 0x8086, 0x124b, PCI_ANY_ID, 0, quirk_transparent_bridge);

static void quirk_hotplug_bridge(struct pci_dev *dev) { dev->is_hotplug_bridge = 1; }
DECLARE_PCI_FIXUP_PASS(header, 0x3388, 0x0020, PCI_ANY_ID, 0, quirk_hotplug_bridge);

// Replaces the whole class, programming interface included, whatever the device reported.
static void quirk_eisa_bridge(struct pci_dev *dev) { dev->class_code = 0x060200; }
DECLARE_PCI_FIXUP_PASS(header, 0x8086, 0x0482, PCI_ANY_ID, 0, quirk_eisa_bridge);

// The OR keeps the lowest byte: 0x000012 becomes 0x088012. This gives the intended class because
// the record matches just devices whose upper two class bytes are zero.
static void quirk_fixed_class_088000(struct pci_dev *dev) { dev->class_code |= 0x088000; }
DECLARE_PCI_FIXUP_PASS(header, 0x1ac1, 0x089a, PCI_CLASS_NOT_DEFINED, 8, quirk_fixed_class_088000);

static void quirk_no_bus_reset(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET; }
static constexpr u16 atheros_no_bus_reset_ids[] = {0x0030, 0x0032, 0x0033, 0x0034, 0x003c, 0x003e};
DECLARE_PCI_FIXUP_PASS(header, 0x104c, 0xb005, PCI_ANY_ID, 0, quirk_no_bus_reset);
DECLARE_PCI_FIXUP_LIST(header, 0x168c, atheros_no_bus_reset_ids, PCI_ANY_ID, 0, quirk_no_bus_reset);
DECLARE_PCI_FIXUP_PASS(header, 0x177d, 0xa100, PCI_ANY_ID, 0, quirk_no_bus_reset);

static void quirk_nvidia_no_bus_reset(struct pci_dev *dev)
{
	// The mask keeps the upper ten bits, so ids 0x2340 to 0x237f match. The record takes every
	// device of the vendor, and this test does the real selection.
	if ((dev->device & 0xffc0) == 0x2340)
		quirk_no_bus_reset(dev);
}
DECLARE_PCI_FIXUP_PASS(header, 0x10de, PCI_ANY_ID, PCI_ANY_ID, 0, quirk_nvidia_no_bus_reset);

static void quirk_no_pm_reset(struct pci_dev *dev)
{
	// On a root bus the flag is left off, so a power management reset remains a choice for a
	// device there.
	if (!pci_is_root_bus(dev->bus))
		dev->dev_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}
static constexpr u16 mellanox_no_pm_reset_ids[] = {0xcb84, 0xcf6c, 0xcf70, 0xcf80};
DECLARE_PCI_FIXUP_PASS(header, 0x1002, PCI_ANY_ID, PCI_CLASS_DISPLAY_VGA, 8, quirk_no_pm_reset);
DECLARE_PCI_FIXUP_LIST(header, 0x15b3, mellanox_no_pm_reset_ids, PCI_ANY_ID, 0, quirk_no_pm_reset);

static void quirk_bridge_cavm_thrx2_pcie_root(struct pci_dev *pdev)
{
	pdev->dev_flags |= PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT;
}
DECLARE_PCI_FIXUP_PASS(header, 0x14e4, 0x9000, PCI_ANY_ID, 0, quirk_bridge_cavm_thrx2_pcie_root);
DECLARE_PCI_FIXUP_PASS(header, 0x14e4, 0x9084, PCI_ANY_ID, 0, quirk_bridge_cavm_thrx2_pcie_root);

static void quirk_l1_latency(struct pci_dev *dev)
{
	// A field of three bits at bits 9 to 11, in which 7 means no limit. Since all ones is the
	// wanted value, ORing in the field's mask is enough: a 2 becomes 7. The change goes into the
	// cached copy, not into the register.
	u32 l1_lat = (dev->devcap & PCI_EXP_DEVCAP_L1) >> 9;
	if (l1_lat < 7) {
		dev->devcap |= PCI_EXP_DEVCAP_L1;
		pci_info(dev, "ASPM: overriding L1 acceptable latency from %#x to 0x7\n", l1_lat);
	}
}
DECLARE_PCI_FIXUP_RANGE(header, 0x8086, 0x4f80, 0x4f88, PCI_ANY_ID, 0, quirk_l1_latency);
DECLARE_PCI_FIXUP_RANGE(header, 0x8086, 0x5690, 0x5695, PCI_ANY_ID, 0, quirk_l1_latency);
DECLARE_PCI_FIXUP_RANGE(header, 0x8086, 0x56a0, 0x56a6, PCI_ANY_ID, 0, quirk_l1_latency);
static constexpr u16 intel_l1_latency_ids[] = {0x56b0, 0x56b1, 0x56c0, 0x56c1};
DECLARE_PCI_FIXUP_LIST(header, 0x8086, intel_l1_latency_ids, PCI_ANY_ID, 0, quirk_l1_latency);

// Serial bus, USB, with the programming interface 0xfe of a USB device. An xHCI host has 0x30
// there, so the lowest byte alone decides which driver binds.
static constexpr u32 usb_class_dwc3 = 0x0c03fe;
static constexpr const char dwc3_msg[] =
	"PCI class overridden (%#08x -> %#08x) so dwc3 driver can claim this instead of xhci\n";
static void quirk_amd_dwc_class(struct pci_dev *pdev)
{
	// Skips a device that already has the class, so the log does not claim a change that did not
	// take place.
	if (pdev->class_code != usb_class_dwc3)
		override_class(pdev, usb_class_dwc3, dwc3_msg);
}
DECLARE_PCI_FIXUP_PASS(header, 0x1022, 0x163a, PCI_ANY_ID, 0, quirk_amd_dwc_class);
DECLARE_PCI_FIXUP_PASS(header, 0x1022, 0x7912, PCI_ANY_ID, 0, quirk_amd_dwc_class);

static void quirk_synopsys_haps(struct pci_dev *pdev)
{
	// The record can hold one id or the wildcard, so this range of three ids is tested here. It
	// matches the full class 0x0c0330 with a shift of 0, so functions with another class are left
	// alone.
	if (pdev->device >= 0xabcd && pdev->device <= 0xabcf)
		override_class(pdev, usb_class_dwc3, dwc3_msg);
}
DECLARE_PCI_FIXUP_PASS(header, 0x16c3, PCI_ANY_ID, 0x0c0330, 0, quirk_synopsys_haps);

static void quirk_netmos(struct pci_dev *dev)
{
	// The subsystem id encodes the ports, parallel in the second hex digit and serial in the
	// lowest: 0x0012 means one parallel and two serial ports.
	unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
	unsigned int num_serial = dev->subsystem_device & 0xf;
	switch (dev->device) {
	case 0x9835:
		// This board's id does not follow that layout: 0x0299 would decode as nine parallel and
		// nine serial ports, so it is left out before the count is used.
		if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
			return;
		fallthrough;
	case 0x9735:
	case 0x9745:
	case 0x9845:
	case 0x9855:
		if (num_parallel) {
			pci_info(dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
				 dev->device, num_parallel, num_serial);
			// Keeps the programming interface: 0x070002 becomes 0x078002. With no parallel port
			// the serial class is right and stays.
			dev->class_code = (0x0780 << 8) | (dev->class_code & 0xff);
		}
	}
}
DECLARE_PCI_FIXUP_PASS(header, 0x9710, PCI_ANY_ID, PCI_CLASS_COMMUNICATION_SERIAL, 8, quirk_netmos);

static void fixup_rev1_53c810(struct pci_dev *dev)
{
	// Just a device that reports no class at all is changed; parts with the same id and a proper
	// class keep it.
	if (!dev->class_code)
		override_class(dev, 0x010000, "NCR 53c810 rev 1 PCI class overridden (%#08x -> %#08x)\n");
}
DECLARE_PCI_FIXUP_PASS(header, 0x1000, 0x0001, PCI_ANY_ID, 0, fixup_rev1_53c810);

static void quirk_via_bridge_devid(struct pci_dev *dev)
{
	// The device id is read again after this write because the register can now show another
	// value. Storing it in the record lets later records and drivers match the new id.
	pci_write_config_byte(dev, 0xfc, 0);
	pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}
DECLARE_PCI_FIXUP_PASS(header, 0x1106, 0x0597, PCI_ANY_ID, 0, quirk_via_bridge_devid);

static void quirk_p64h2_1k_io(struct pci_dev *dev)
{
	u16 en1k;
	pci_read_config_word(dev, 0x40, &en1k);
	// Records that the bridge has finer I/O windows, 1 KiB instead of the usual 4 KiB. The bit is
	// just read here, so the choice made by firmware stands.
	if (en1k & 0x200) {
		pci_info(dev, "Enable I/O Space to 1KB granularity\n");
		dev->io_window_1k = 1;
	}
}
DECLARE_PCI_FIXUP_PASS(header, 0x8086, 0x1460, PCI_ANY_ID, 0, quirk_p64h2_1k_io);

// ---------------------------------------------------------------------
// Flags set in the final pass.

static void quirk_empty(struct pci_dev *) {}
DECLARE_PCI_FIXUP_FINAL(0x10ee, 0x5020, quirk_empty);
DECLARE_PCI_FIXUP_FINAL(0x10ee, 0x5021, quirk_empty);
DECLARE_PCI_FIXUP_FINAL(0x1b36, 0x0005, quirk_empty);

static void quirk_disable_msi(struct pci_dev *dev) { dev->no_msi = 1; }
static constexpr u16 intel_no_msi_ids[] = {0x3590, 0x3592, 0x359e};
DECLARE_PCI_FIXUP_PASS(final, 0x19e5, 0x1610, PCI_CLASS_BRIDGE_PCI, 8, quirk_disable_msi);
DECLARE_PCI_FIXUP_LIST(final, 0x8086, intel_no_msi_ids, PCI_ANY_ID, 0, quirk_disable_msi);

static void quirk_fsl_no_msi(struct pci_dev *pdev)
{
	// The record covers the whole vendor; just its PCIe root ports lose MSI. The port type has a
	// meaning for PCIe devices alone, so that is tested first.
	if (pci_is_pcie(pdev) && pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
		pdev->no_msi = 1;
}
DECLARE_PCI_FIXUP_FINAL(0x1957, PCI_ANY_ID, quirk_fsl_no_msi);

static void quirk_amd_780_apc_msi(struct pci_dev *dev)
{
	pci_info(dev, "avoiding MSI to work around a hardware defect\n");
	dev->no_msi = 1;
}
DECLARE_PCI_FIXUP_RANGE(final, 0x1002, 0x4386, 0x438b, PCI_ANY_ID, 0, quirk_amd_780_apc_msi);

static void quirk_thunderbolt_hotplug_msi(struct pci_dev *pdev)
{
	// A port without hotplug keeps MSI, and so does device 0x1547 from revision 2 on. For the
	// other listed ids the revision does not matter.
	if (pdev->is_hotplug_bridge && (pdev->device != 0x1547 || pdev->revision <= 1))
		pdev->no_msi = 1;
}
static constexpr u16 thunderbolt_ids[] = {0x1513, 0x151a, 0x151b, 0x1547, 0x1549};
DECLARE_PCI_FIXUP_LIST(final, 0x8086, thunderbolt_ids, PCI_ANY_ID, 0, quirk_thunderbolt_hotplug_msi);

static void quirk_intel_pcie_pm(struct pci_dev *dev)
{
	// This is the global delay and not the one in dev, so a single match reaches beyond this
	// device.
	pci_pm_d3hot_delay = 120;
	dev->no_d1d2 = 1;
}
DECLARE_PCI_FIXUP_RANGE(final, 0x8086, 0x25e2, 0x25e7, PCI_ANY_ID, 0, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_RANGE(final, 0x8086, 0x25f7, 0x25fa, PCI_ANY_ID, 0, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_RANGE(final, 0x8086, 0x2601, 0x260b, PCI_ANY_ID, 0, quirk_intel_pcie_pm);

// The opposite of set_d3hot_delay_at_least: it clears the delay without looking at the old value,
// so the one that runs last decides.
static void quirk_remove_d3hot_delay(struct pci_dev *dev) { dev->d3hot_delay = 0; }
static constexpr u16 intel_no_d3hot_delay_ids[] = {0x0412, 0x0c00, 0x0c0c, 0x2280, 0x2298, 0x229c, 0x22b0, 0x22b5,
						   0x22b7, 0x22b8, 0x22d8, 0x22dc, 0x8c02, 0x8c18, 0x8c1c, 0x8c20,
						   0x8c22, 0x8c26, 0x8c2d, 0x8c31, 0x8c3a, 0x8c3d, 0x8c4e};
DECLARE_PCI_FIXUP_LIST(final, 0x8086, intel_no_d3hot_delay_ids, PCI_ANY_ID, 0, quirk_remove_d3hot_delay);

static void quirk_broken_intx_masking(struct pci_dev *dev) { dev->broken_intx_masking = 1; }
DECLARE_PCI_FIXUP_FINAL(0x10ec, 0x8169, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_FINAL(0x1102, 0x000b, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_FINAL(0x1425, 0x0030, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_FINAL(0x1814, 0x0601, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_FINAL(0x1b7c, 0x0004, quirk_broken_intx_masking);
static constexpr u16 intel_broken_intx_ids[] = {0x1572, 0x1574, 0x1580, 0x1581};
DECLARE_PCI_FIXUP_LIST(final, 0x8086, intel_broken_intx_ids, PCI_ANY_ID, 0, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_RANGE(final, 0x8086, 0x1583, 0x158b, PCI_ANY_ID, 0, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_RANGE(final, 0x8086, 0x37d0, 0x37d2, PCI_ANY_ID, 0, quirk_broken_intx_masking);

static void nvbridge_check_legacy_irq_routing(struct pci_dev *dev)
{
	// Sets one flag in the record. No register is read or written here.
	dev->dev_flags |= PCI_DEV_FLAGS_HAS_MSI_MASKING;
}
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x0ab8, nvbridge_check_legacy_irq_routing);

static void quirk_clear_parity(struct pci_dev *dev) { pci_clear_parity_check(dev); }
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a44, quirk_clear_parity);
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a46, quirk_clear_parity);

static void quirk_d3cold_delay_1s(struct pci_dev *dev) { dev->d3cold_delay = 1000; }
DECLARE_PCI_FIXUP_FINAL(0x5555, 0x0004, quirk_d3cold_delay_1s);

static void pci_fixup_no_d0_pme(struct pci_dev *dev)
{
	pci_info(dev, "PME# does not work under D0, disabling it\n");
	// Bit n stands for wake-up from power state Dn, so clearing bit 0 removes D0 and keeps the
	// others: 0x1f becomes 0x1e.
	dev->pme_support &= (u8) ~(1u << PCI_D0);
}
DECLARE_PCI_FIXUP_FINAL(0x1b21, 0x2142, pci_fixup_no_d0_pme);

static void pci_fixup_no_pme(struct pci_dev *dev)
{
	pci_info(dev, "PME# is unreliable, disabling it\n");
	// Unlike the hook above, this removes the wake-up support of all states.
	dev->pme_support = 0;
}
DECLARE_PCI_FIXUP_FINAL(0x12d8, 0x400e, pci_fixup_no_pme);
DECLARE_PCI_FIXUP_FINAL(0x12d8, 0x400f, pci_fixup_no_pme);

static void quirk_amd_8131_mmrbc(struct pci_dev *dev)
{
	// subordinate is null when the bridge has no secondary bus. The flag belongs on that bus
	// because it is the devices behind the bridge that must respect it. Revisions above 0x12 are
	// left alone.
	if (dev->subordinate && dev->revision <= 0x12) {
		pci_info(dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_amd_8131_mmrbc);

static void quirk_jmicron_async_suspend(struct pci_dev *dev)
{
	// Functions of one chip must power on in order, which asynchronous suspend and resume does not
	// keep. A chip with a single function has no such order, so it may stay asynchronous.
	if (dev->multifunction) {
		device_disable_async_suspend(&dev->dev);
		pci_info(dev, "async suspend disabled to avoid multi-function power-on ordering issue\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x197b, 0x2362, quirk_jmicron_async_suspend);
DECLARE_PCI_FIXUP_FINAL(0x197b, 0x236f, quirk_jmicron_async_suspend);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x197b, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE, 8, quirk_jmicron_async_suspend);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x197b, PCI_ANY_ID, 0x010601, 0, quirk_jmicron_async_suspend);

static void quirk_radeon_pm(struct pci_dev *dev)
{
	// For vendor 0x1002 the longer delay is limited to one board, told by its subsystem ids.
	// Devices of the other vendors registered below skip this test and get at least 20 ms.
	if (dev->vendor == 0x1002 && !(dev->subsystem_vendor == 0x106b && dev->subsystem_device == 0x00e2))
		return;
	set_d3hot_delay_at_least(dev, 20);
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0x10de, PCI_ANY_ID, PCI_CLASS_MULTIMEDIA_HD_AUDIO, 8, quirk_radeon_pm);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x15e0, quirk_radeon_pm);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x15e1, quirk_radeon_pm);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1639, quirk_radeon_pm);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x6741, quirk_radeon_pm);

// The function number is fixed by the role: audio is 1, USB is 2 and the Type-C controller is 3.
// Each depends on function 0 of the same slot, so a device of the same class at another function
// number gets no link.
static void quirk_gpu_usb(struct pci_dev *usb) { link_to_display_function(usb, 2); }
static void quirk_gpu_usb_typec_ucsi(struct pci_dev *ucsi) { link_to_display_function(ucsi, 3); }
static void quirk_gpu_hda(struct pci_dev *hda) { link_to_display_function(hda, 1); }
DECLARE_PCI_FIXUP_CLASS_FINAL(0x1002, PCI_ANY_ID, PCI_CLASS_SERIAL_USB, 8, quirk_gpu_usb);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x10de, PCI_ANY_ID, PCI_CLASS_SERIAL_USB, 8, quirk_gpu_usb);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x1002, PCI_ANY_ID, PCI_CLASS_SERIAL_UNKNOWN, 8, quirk_gpu_usb_typec_ucsi);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x10de, PCI_ANY_ID, PCI_CLASS_SERIAL_UNKNOWN, 8, quirk_gpu_usb_typec_ucsi);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x1002, PCI_ANY_ID, PCI_CLASS_MULTIMEDIA_HD_AUDIO, 8, quirk_gpu_hda);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x1022, PCI_ANY_ID, PCI_CLASS_MULTIMEDIA_HD_AUDIO, 8, quirk_gpu_hda);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x10de, PCI_ANY_ID, PCI_CLASS_MULTIMEDIA_HD_AUDIO, 8, quirk_gpu_hda);

// ---------------------------------------------------------------------
// Resource corrections.

static void set_unset_resource(struct resource *r, resource_size_t size)
{
	// Marks the address as not assigned, so that resource assignment finds a new place. Start 0
	// and end size - 1 just carry the length: size 0x1000 gives 0 to 0xfff.
	r->flags |= IORESOURCE_UNSET;
	r->start = 0;
	r->end = size - 1;
}

static void quirk_s3_64M(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	// 0x3ffffff is 64 MiB less one. The resource is kept if it starts on a 64 MiB boundary and has
	// exactly that length; if either fails, it is released and asked for again at the full size.
	if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
		set_unset_resource(r, 0x4000000);
}
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x8880, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x88f0, quirk_s3_64M);

static void quirk_ce4100_bar(struct pci_dev *dev) { set_unset_resource(&dev->resource[0], 0x1000000); }
DECLARE_PCI_FIXUP_HEADER(0x5544, 0x0001, quirk_ce4100_bar);

static void quirk_extend_bar_to_page(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		struct resource *r = &dev->resource[i];
		// Small memory BARs can share a page with another device's registers. A BAR of 0x100 bytes
		// grows to 0x1000 and so gets a page of its own. I/O BARs and unused ones lack the memory
		// flag and are skipped.
		if ((r->flags & IORESOURCE_MEM) && resource_size(r) < 0x1000) {
			set_unset_resource(r, 0x1000);
			pci_info(dev, "expanded BAR %d to page size: %pR\n", i, r);
		}
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1014, 0x034a, quirk_extend_bar_to_page);

static void quirk_citrine(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	// A start with bit 3 set is on an 8-byte boundary but not a 16-byte one. Asking for 16 bytes
	// fixes this, because a BAR is aligned to its size.
	if (r->start & 0x8)
		set_unset_resource(r, 0x10);
}
DECLARE_PCI_FIXUP_HEADER(0x102f, 0x0105, quirk_citrine);

static void quirk_plx_pci9050(struct pci_dev *dev)
{
	// Revisions from 2 on do not need the workaround.
	if (dev->revision >= 2)
		return;
	for (unsigned int bar = 0; bar <= 1; bar++) {
		struct resource *r = &dev->resource[bar];
		// The trouble needs a 128-byte BAR at an address with bit 7 set. Asking for 256 bytes
		// forces an alignment of 256, which makes bit 7 of the new address zero. A BAR that
		// already has the bit clear keeps its place.
		if (pci_resource_len(dev, bar) == 0x80 && (pci_resource_start(dev, bar) & 0x80)) {
			pci_info(dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
			set_unset_resource(r, 0x100);
		}
	}
}
DECLARE_PCI_FIXUP_HEADER(0x10b5, 0x9050, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2000, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2600, quirk_plx_pci9050);

static void quirk_ioat_bar_sizes(struct pci_dev *dev)
{
	// Pairs of a configuration register and the BAR whose size it holds. The register has the
	// exponent of a power of two: 20 means 1 MiB, so that BAR ends at start + 0xfffff.
	static const struct {
		int reg, bar;
	} sizes[] = {{0xd0, 2}, {0xd1, 4}};
	for (auto &s : sizes) {
		u8 exp;
		// A failed read ends the hook. If that happens on the second pair, the first BAR keeps its
		// corrected end.
		if (pci_read_config_byte(dev, s.reg, &exp))
			return;
		struct resource *r = &dev->resource[s.bar];
		u64 size = exp < 32 ? (u64)1 << exp : 0;
		r->end = r->start + size - 1;
	}
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e08, quirk_ioat_bar_sizes);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e0d, quirk_ioat_bar_sizes);

static void quirk_cs5536_vsa(struct pci_dev *dev)
{
	static const char *name = "CS5536 ISA bridge";
	// The first BAR must be 8 bytes long. Another length shows that the header reports wrong
	// sizes, and then all three BARs are rebuilt with the known ones, since none of the reported
	// sizes can be relied on.
	if (pci_resource_len(dev, 0) != 8) {
		fixed_io_bar_from_header(dev, 0, 8, name);
		fixed_io_bar_from_header(dev, 1, 256, name);
		fixed_io_bar_from_header(dev, 2, 64, name);
		pci_info(dev, "%s bug detected (incorrect header); workaround applied\n", name);
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x2090, quirk_cs5536_vsa);

static void quirk_ati_exploding_mce(struct pci_dev *dev)
{
	pci_info(dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
	// Covers 0x3b0 to 0x3bb, 12 ports, and then the single port 0x3d3. Holding them keeps drivers
	// that request their ports first from touching them. The results are not checked, so a port
	// already taken stays with its holder.
	request_region(0x3b0, 0x0c, "RadeonIGP");
	request_region(0x3d3, 0x01, "RadeonIGP");
}
DECLARE_PCI_FIXUP_FINAL(0x1002, 0xcab0, quirk_ati_exploding_mce);

// ---------------------------------------------------------------------
// Legacy I/O regions of chipset functions.

static void quirk_ali7101_acpi(struct pci_dev *dev)
{
	claim_quirk_io_region(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	claim_quirk_io_region(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}
DECLARE_PCI_FIXUP_HEADER(0x10b9, 0x7101, quirk_ali7101_acpi);

static void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
	u8 enable;
	pci_read_config_byte(dev, 0x44, &enable);
	// The base register can hold a value while its decoding is off, so the enable bit is tested
	// before the range is claimed. The two blocks are independent and use separate resource slots.
	if (enable & 0x10)
		claim_quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x5c, &enable);
	if (enable & 0x10)
		claim_quirk_io_region(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}
static constexpr u16 ich4_lpc_ids[] = {0x2410, 0x2420, 0x2440, 0x244c, 0x2480, 0x248c, 0x24c0, 0x24cc, 0x24d0, 0x25a1};
DECLARE_PCI_FIXUP_LIST(header, 0x8086, ich4_lpc_ids, PCI_ANY_ID, 0, quirk_ich4_lpc_acpi);

// Shared by the ICH6 and ICH7 hooks. It has the same shape as the ICH4 hook, but the ACPI enable
// is bit 7 instead of bit 4 and the GPIO registers sit at other offsets.
static void ich6_lpc_acpi_gpio(struct pci_dev *dev)
{
	u8 enable;
	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x80)
		claim_quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x4c, &enable);
	if (enable & 0x10)
		claim_quirk_io_region(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

static void ich6_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name, int dynsize)
{
	u32 val;
	pci_read_config_dword(dev, reg, &val);
	if (!(val & 1))
		return;
	// Bit 0 is the enable and must not end up in the base. A value of 0x0681 with the fixed size
	// is logged as 0680-06ff; 0x0291 with dynsize set is logged as 0290-029f.
	u32 base = val & (dynsize ? 0xfff0 : 0xff80);
	u32 size = dynsize ? 16 : 128;
	pci_info(dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

static void quirk_ich6_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 0);
	ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 1);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2640, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, quirk_ich6_lpc);

static void ich7_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name)
{
	u32 val;
	pci_read_config_dword(dev, reg, &val);
	if (!(val & 1))
		return;
	u32 base = val & 0xfffc;
	// The upper half holds the address bits to ignore, in units of four bytes, so the two lowest
	// bits are added. A value of 0x001c0681 is logged as base 0680 with mask 001f, a window of 32
	// ports.
	u32 mask = ((val >> 16) & 0xfc) | 3;
	pci_info(dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

static void quirk_ich7_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
	ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
	ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
	ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}
static constexpr u16 ich7_lpc_ids[] = {0x27b8, 0x27b9, 0x27bd, 0x2810, 0x2811, 0x2812, 0x2814,
				       0x2815, 0x2912, 0x2914, 0x2916, 0x2918, 0x3a16};
DECLARE_PCI_FIXUP_LIST(header, 0x8086, ich7_lpc_ids, PCI_ANY_ID, 0, quirk_ich7_lpc);

static void quirk_vt8235_acpi(struct pci_dev *dev)
{
	claim_quirk_io_region(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	claim_quirk_io_region(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, quirk_vt8235_acpi);

static void quirk_vt82c586_acpi(struct pci_dev *dev)
{
	// Just revisions with bit 4 set have the range at this register; for others nothing is
	// claimed.
	if (dev->revision & 0x10)
		claim_quirk_io_region(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_vt82c586_acpi);

static void quirk_vt82c686_acpi(struct pci_dev *dev)
{
	// Reuses the older chip's hook, including its revision test, for the first resource slot. The
	// two claims below must therefore take the second and third slots.
	quirk_vt82c586_acpi(dev);
	claim_quirk_io_region(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	claim_quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_vt82c686_acpi);

static void quirk_piix4_acpi(struct pci_dev *dev)
{
	u32 res_a;
	// These two ranges are claimed as resources. The device ranges that follow are just written to
	// the log.
	claim_quirk_io_region(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	claim_quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	pci_read_config_dword(dev, 0x5c, &res_a);
	log_piix4_io(dev, "PIIX4 devres B", 0x60, 3 << 21);
	log_piix4_io(dev, "PIIX4 devres C", 0x64, 3 << 21);
	// Bits 29 and 30 of the value read above each switch a pair of ranges, one I/O and one memory.
	// Each I/O range also has its own enable bit, which log_piix4_io tests.
	if (res_a & (1 << 29)) {
		log_piix4_io(dev, "PIIX4 devres E", 0x68, 1 << 20);
		log_piix4_mem(dev, "PIIX4 devres F", 0x6c);
	}
	if (res_a & (1 << 30)) {
		log_piix4_io(dev, "PIIX4 devres G", 0x70, 1 << 20);
		log_piix4_mem(dev, "PIIX4 devres H", 0x74);
	}
	log_piix4_io(dev, "PIIX4 devres I", 0x78, 1 << 20);
	log_piix4_io(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7113, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x719b, quirk_piix4_acpi);

// ---------------------------------------------------------------------
// Storage and audio functions whose header must be rewritten.

static void quirk_amd_ide_mode(struct pci_dev *pdev)
{
	u8 tmp;
	pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
	// Subclass 0x01 is IDE. A device that already shows another subclass is left alone, which also
	// makes a second run harmless.
	if (tmp != 0x01)
		return;
	pci_read_config_byte(pdev, 0x40, &tmp);
	// Bit 0 of register 0x40 opens the class bytes for writing, so it is set before the two writes
	// and the saved value is put back after them. Another order would lose the writes or leave the
	// bytes open.
	pci_write_config_byte(pdev, 0x40, tmp | 1);
	pci_write_config_byte(pdev, PCI_CLASS_PROG, 0x01);
	pci_write_config_byte(pdev, PCI_CLASS_DEVICE, 0x06);
	pci_write_config_byte(pdev, 0x40, tmp);
	// Brings the record in line with the registers, 0x010601 being SATA in AHCI mode; driver
	// matching uses the record. After a resume the chip may show IDE again, so the same hook is
	// registered for that pass.
	pdev->class_code = 0x010601;
	pci_info(pdev, "set SATA to AHCI mode\n");
}
static constexpr u16 amd_ide_ati_ids[] = {0x4380, 0x4390};
static constexpr u16 amd_ide_amd_ids[] = {0x7800, 0x7900};
DECLARE_PCI_FIXUP_LIST(header, 0x1002, amd_ide_ati_ids, PCI_ANY_ID, 0, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_LIST(header, 0x1022, amd_ide_amd_ids, PCI_ANY_ID, 0, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_LIST(resume_early, 0x1002, amd_ide_ati_ids, PCI_ANY_ID, 0, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_LIST(resume_early, 0x1022, amd_ide_amd_ids, PCI_ANY_ID, 0, quirk_amd_ide_mode);

static void quirk_svwks_csb5ide(struct pci_dev *pdev)
{
	u8 prog;
	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	// Bits 0 and 2 select native mode for the two IDE channels. Clearing both puts the two
	// channels in legacy mode: 0x8f becomes 0x8a. The record's class has the same byte at its low
	// end, so the same bits are cleared there.
	if (prog & 5) {
		prog &= ~5;
		pdev->class_code &= ~5u;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
	}
}
DECLARE_PCI_FIXUP_PASS(early, 0x1166, 0x0212, PCI_ANY_ID, 0, quirk_svwks_csb5ide);

static void quirk_ide_samemode(struct pci_dev *pdev)
{
	u8 prog;
	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	// True when exactly one channel is in native mode, as with 0x81, which becomes 0x80. Two
	// channels in the same mode, legacy or native, are left as they are.
	if (((prog & 1) && !(prog & 4)) || ((prog & 4) && !(prog & 1))) {
		pci_info(pdev, "IDE mode mismatch; forcing legacy mode\n");
		prog &= ~5;
		pdev->class_code &= ~5u;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
	}
}
DECLARE_PCI_FIXUP_PASS(early, 0x8086, 0x248a, PCI_ANY_ID, 0, quirk_ide_samemode);

static void quirk_jmicron_ata(struct pci_dev *pdev)
{
	// The registers that set up the whole chip are changed through function 0, so the other
	// functions are skipped.
	if (PCI_FUNC(pdev->devfn))
		return;
	u32 conf1, conf5;
	pci_read_config_dword(pdev, 0x40, &conf1);
	pci_read_config_dword(pdev, 0x80, &conf5);
	// All bits the hook controls are cleared first and then set by model, so the result does not
	// depend on what firmware chose. An id without a case would keep them cleared.
	conf1 &= ~0x00cff302;
	conf5 &= ~(1u << 24);
	switch (pdev->device) {
	case 0x2360:
	case 0x2362:
	case 0x2364:
		conf1 |= 0x0002a100;
		break;
	case 0x2365:
	case 0x2366:
		// These two models need this bit in addition to the setup of the group below, hence the
		// fall through.
		conf5 |= 1u << 24;
		fallthrough;
	case 0x2361:
	case 0x2363:
	case 0x2369:
		conf1 |= 0x00c2a1b3;
		break;
	case 0x2368:
		conf1 |= 0x00c00000;
		break;
	}
	pci_write_config_dword(pdev, 0x40, conf1);
	pci_write_config_dword(pdev, 0x80, conf5);
	u8 hdr;
	// The writes above can change how the chip presents itself, so the header type and the class
	// are read again. Bit 7 of the header type says that there are more functions, and the early
	// pass runs this before they are looked for.
	pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
	pdev->hdr_type = hdr & 0x7f;
	pdev->multifunction = !!(hdr & 0x80);
	u32 cls;
	pci_read_config_dword(pdev, PCI_CLASS_REVISION, &cls);
	// The dword has the revision in its lowest byte: 0x01018502 gives the class 0x010185.
	pdev->class_code = cls >> 8;
}
static constexpr u16 jmicron_ata_ids[] = {0x2360, 0x2361, 0x2362, 0x2363, 0x2364, 0x2365, 0x2366, 0x2368, 0x2369};
DECLARE_PCI_FIXUP_LIST(early, 0x197b, jmicron_ata_ids, PCI_ANY_ID, 0, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_LIST(resume_early, 0x197b, jmicron_ata_ids, PCI_ANY_ID, 0, quirk_jmicron_ata);

static void quirk_nvidia_hda(struct pci_dev *gpu)
{
	// The record matches all display devices of the vendor; those with lower ids are skipped
	// without touching the register.
	if (gpu->device < 0x08a0)
		return;
	u32 val;
	pci_read_config_dword(gpu, 0x488, &val);
	// Already enabled, so the header that was read first is right and nothing needs refreshing.
	if (val & 0x02000000)
		return;
	pci_info(gpu, "Enabling HDA controller\n");
	pci_write_config_dword(gpu, 0x488, val | 0x02000000);
	u8 hdr;
	// With the audio controller switched on, the device can now report several functions. The
	// record must follow, or the new function would not be looked for. After a resume the setting
	// may be gone, hence the second registration.
	pci_read_config_byte(gpu, PCI_HEADER_TYPE, &hdr);
	gpu->multifunction = !!(hdr & 0x80);
}
DECLARE_PCI_FIXUP_CLASS_HEADER(0x10de, PCI_ANY_ID, PCI_BASE_CLASS_DISPLAY, 16, quirk_nvidia_hda);
DECLARE_PCI_FIXUP_PASS(resume_early, 0x10de, PCI_ANY_ID, PCI_BASE_CLASS_DISPLAY, 16, quirk_nvidia_hda);

static void quirk_intel_mc_errata_pcie_cap(struct pci_dev *pdev)
{
	// The hook is for a device whose PCIe capability is missing from the capability list. If it is
	// known or can be found, there is nothing to repair.
	if (pdev->pcie_cap || pci_find_capability(pdev, PCI_CAP_ID_EXP))
		return;
	int pos = pci_find_capability(pdev, PCI_CAP_ID_MSI);
	if (!pos)
		return;
	u8 next;
	u16 reg16;
	// The list must end at MSI. A further entry would mean that the list is not cut off there, and
	// the fixed offset used below could not be relied on.
	if (pci_read_config_byte(pdev, pos + PCI_CAP_LIST_NEXT, &next) || next)
		return;
	// Id 0x10, which is PCIe, in the low byte and a next pointer of 0 in the high byte. Any other
	// value means that there is no capability at 0x50.
	if (pci_read_config_word(pdev, 0x50, &reg16) || reg16 != 0x0010)
		return;
	pdev->pcie_cap = 0x50;
	pci_read_config_word(pdev, 0x52, &reg16);
	pdev->pcie_flags_reg = reg16;
	pci_read_config_word(pdev, 0x54, &reg16);
	// The payload field is the lowest three bits of the device capabilities, so reading the lower
	// word is enough.
	pdev->pcie_mpss = reg16 & PCI_EXP_DEVCAP_PAYLOAD;
	u32 status;
	// Takes the extended size first and then probes the first dword after the standard 256 bytes.
	// A failed read or all ones, which is what an absent register returns, puts the size back to
	// 256.
	pdev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	if (pci_read_config_dword(pdev, PCI_CFG_SPACE_SIZE, &status) || status == 0xffffffff)
		pdev->cfg_size = PCI_CFG_SPACE_SIZE;
	// A buffer that exists already is not added a second time, and its contents are left alone.
	if (pci_find_save_buffer(pdev, PCI_CAP_ID_EXP))
		return;
	if (pci_add_unlisted_cap_save_buffer(pdev, PCI_CAP_ID_EXP, 7 * sizeof(u16)))
		return;
	static const int regs[7] = {PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
				    PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
	// The buffer holds seven words, one per entry in regs. The order of regs is the layout of the
	// saved state, so it must agree with the code that restores it.
	u16 *cap = (u16 *)pci_find_save_buffer(pdev, PCI_CAP_ID_EXP)->data;
	for (int i = 0; i < 7; i++)
		pcie_capability_read_word(pdev, regs[i], &cap[i]);
}
DECLARE_PCI_FIXUP_PASS(early, 0x8086, 0x0443, PCI_ANY_ID, 0, quirk_intel_mc_errata_pcie_cap);

// ---------------------------------------------------------------------
// Chipset registers firmware left wrong.

static void quirk_via_acpi(struct pci_dev *d)
{
	u8 irq;
	pci_read_config_byte(d, 0x42, &irq);
	irq &= 0xf;
	// Just the low four bits are the interrupt number. Zero means that none is set, and 2 is the
	// cascade input of the legacy interrupt controller, which no device can use.
	if (irq && irq != 2)
		d->irq = irq;
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_via_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_via_acpi);

static void quirk_via_bridge(struct pci_dev *dev)
{
	// Records the slots that quirk_via_vlink treats as internal to the southbridge. A newer bridge
	// starts its range lower: 17, 16 or 15, with the upper bound left at 18.
	switch (dev->device) {
	case 0x0686:
		via_vlink_dev_lo = PCI_SLOT(dev->devfn);
		via_vlink_dev_hi = PCI_SLOT(dev->devfn);
		break;
	case 0x3074:
	case 0x3109:
	case 0x3147:
	case 0x8231:
		via_vlink_dev_lo = 17;
		break;
	case 0x3177:
		via_vlink_dev_lo = 16;
		break;
	case 0x3227:
	case 0x3337:
		via_vlink_dev_lo = 15;
		break;
	}
}
static constexpr u16 via_vlink_bridge_ids[] = {0x0686, 0x3074, 0x3109, 0x3147, 0x3177, 0x3227, 0x3337, 0x8231};
DECLARE_PCI_FIXUP_LIST(header, 0x1106, via_vlink_bridge_ids, PCI_ANY_ID, 0, quirk_via_bridge);

static void quirk_via_vlink(struct pci_dev *dev)
{
	// No bridge from the list has been seen. The bounds are set in the header pass and this hook
	// runs in the enable pass, so they are ready by the time a device is enabled.
	if (via_vlink_dev_lo == -1)
		return;
	unsigned int new_irq = dev->irq;
	// Just interrupts 1 to 15 can be written to the line register here. Larger numbers belong to
	// other interrupt controllers, and zero means none.
	if (!new_irq || new_irq > 15)
		return;
	// The workaround is for devices on bus 0 inside the slot window; add-in cards of the same
	// vendor on other buses are skipped.
	if (dev->bus->number != 0 || (int)PCI_SLOT(dev->devfn) > via_vlink_dev_hi ||
	    (int)PCI_SLOT(dev->devfn) < via_vlink_dev_lo)
		return;
	u8 irq;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	// Writes the register just when it disagrees with dev->irq, so enabling the device again
	// changes nothing.
	if (new_irq != irq) {
		pci_info(dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, new_irq);
		udelay(15);
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)new_irq);
	}
}
DECLARE_PCI_FIXUP_ENABLE(0x1106, PCI_ANY_ID, quirk_via_vlink);

static void quirk_sis_96x_smbus(struct pci_dev *dev)
{
	u8 val = 0;
	pci_read_config_byte(dev, 0x77, &val);
	// Bit 4 hides the SMBus function. The hook runs again early in resume, as the bit can come
	// back when the chip loses power.
	if (val & 0x10) {
		pci_info(dev, "Enabling SiS 96x SMBus\n");
		pci_write_config_byte(dev, 0x77, val & ~0x10);
	}
}
static constexpr u16 sis_96x_ids[] = {0x0018, 0x0961, 0x0962, 0x0963};
DECLARE_PCI_FIXUP_LIST(header, 0x1039, sis_96x_ids, PCI_ANY_ID, 0, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_LIST(resume_early, 0x1039, sis_96x_ids, PCI_ANY_ID, 0, quirk_sis_96x_smbus);

static void quirk_sis_503(struct pci_dev *dev)
{
	u8 reg;
	u16 devid;
	pci_read_config_byte(dev, 0x40, &reg);
	// Setting bit 6 can make the chip show its real device id, which is then read back. The
	// original byte is kept in reg for the case below.
	pci_write_config_byte(dev, 0x40, reg | (1 << 6));
	pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
	// Ids 0x0960 to 0x096f and 0x0018 are the chips wanted. For any other id the old byte is
	// written back and the record is not changed.
	if (((devid & 0xfff0) != 0x0960) && (devid != 0x0018)) {
		pci_write_config_byte(dev, 0x40, reg);
		return;
	}
	dev->device = devid;
	// Called directly because the records for the new id stand earlier in the same table. The
	// runner has already passed them, comparing the old id.
	quirk_sis_96x_smbus(dev);
}
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_PASS(resume_early, 0x1039, 0x0008, PCI_ANY_ID, 0, quirk_sis_503);

static void quirk_mch_overflow(struct pci_dev *dev)
{
	u8 reg;
	// Bit 1 makes a hidden function visible. In the early pass of the host bridge this comes in
	// time for the scan to find it. A failed read leaves reg without a value, so it is tested
	// first.
	if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
		pci_info(dev, "Enabling MCH 'Overflow' Device\n");
		pci_write_config_byte(dev, 0xf4, reg | 0x02);
	}
}
DECLARE_PCI_FIXUP_PASS(early, 0x8086, 0x2570, PCI_ANY_ID, 0, quirk_mch_overflow);
DECLARE_PCI_FIXUP_PASS(early, 0x8086, 0x2578, PCI_ANY_ID, 0, quirk_mch_overflow);

static void quirk_passive_release(struct pci_dev *dev)
{
	struct pci_dev *d = nullptr;
	u8 dlc;
	// The matched device is just the trigger; the register to change is in another chip, searched
	// for by id. The loop runs until the search returns null, so no reference is left over.
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		pci_read_config_byte(d, 0x82, &dlc);
		if (!(dlc & 1 << 1)) {
			pci_info(d, "PIIX3: Enabling Passive Release\n");
			dlc |= 1 << 1;
			pci_write_config_byte(d, 0x82, dlc);
		}
	}
	(void)dev;
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1237, quirk_passive_release);
DECLARE_PCI_FIXUP_PASS(resume, 0x8086, 0x1237, PCI_ANY_ID, 0, quirk_passive_release);

static void quirk_mediagx_master(struct pci_dev *dev)
{
	u8 reg;
	pci_read_config_byte(dev, 0x41, &reg);
	// Just bit 1 is cleared, and a chip that already has it clear is not written. The message
	// shows the new value of the register.
	if (reg & 2) {
		reg &= ~2;
		pci_info(dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
		pci_write_config_byte(dev, 0x41, reg);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1078, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_PASS(resume, 0x1078, 0x0001, PCI_ANY_ID, 0, quirk_mediagx_master);

static void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev)
{
	u8 b;
	// Offset 0xf41 lies in the extended configuration space, which may be out of reach, so the
	// read must succeed before its value is used. Setting bit 5 adds the AER capability to the
	// chain.
	if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
		pci_write_config_byte(dev, 0xf41, b | 0x20);
		pci_info(dev, "Linking AER extended capability\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
DECLARE_PCI_FIXUP_PASS(resume_early, 0x10de, 0x005d, PCI_ANY_ID, 0, quirk_nvidia_ck804_pcie_aer_ext_cap);

// A southbridge of the given id whose revision lies in lo..hi, referenced.
static struct pci_dev *find_rev(unsigned int device, u8 lo, u8 hi)
{
	struct pci_dev *p = nullptr;
	// Returning from inside the loop hands the reference on the found device to the caller, who
	// must drop it. The search releases the devices it passes over.
	while ((p = pci_get_device(0x1106, device, p)))
		if (p->revision >= lo && p->revision <= hi)
			return p;
	return nullptr;
}

static void quirk_vialatency(struct pci_dev *dev)
{
	// Tries one southbridge and then the other, each with the range of revisions that needs the
	// change. Without either one, the host bridge is not touched.
	struct pci_dev *p = find_rev(0x0686, 0x40, 0x42);
	if (!p)
		p = find_rev(0x8231, 0x10, 0x12);
	if (!p)
		return;
	// Just the presence of the southbridge matters, so its reference is dropped at once; p is not
	// used after this.
	pci_dev_put(p);
	u8 busarb;
	pci_read_config_byte(dev, 0x76, &busarb);
	// Bits 4 and 5 are set together as the pair 01: 0x20 becomes 0x10 and 0x30 becomes 0x10, while
	// the other bits keep their values.
	busarb &= ~(1 << 5);
	busarb |= (1 << 4);
	pci_write_config_byte(dev, 0x76, busarb);
	pci_info(dev, "Applying VIA southbridge workaround\n");
}
static constexpr u16 via_latency_ids[] = {0x0305, 0x3112, 0x8391};
DECLARE_PCI_FIXUP_LIST(final, 0x1106, via_latency_ids, PCI_ANY_ID, 0, quirk_vialatency);
DECLARE_PCI_FIXUP_LIST(resume, 0x1106, via_latency_ids, PCI_ANY_ID, 0, quirk_vialatency);

static void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
	struct pci_dev *vt = nullptr;
	int count = 0;
	while ((vt = pci_get_device(0x1106, 0x3104, vt)))
		count++;
	if (count != 2)
		return;
	u8 b;
	// The test guarantees that bit 6 is set, so the XOR clears it and leaves the other bits alone.
	if (pci_read_config_byte(dev, 0x76, &b) == 0 && (b & 0x40)) {
		pci_write_config_byte(dev, 0x76, b ^ 0x40);
		pci_info(dev, "Disabling VIA CX700 PCI parking\n");
	}
	// Any bit set in register 0x72 counts as caching in use. The three writes belong together and
	// are skipped when it is zero already.
	if (pci_read_config_byte(dev, 0x72, &b) == 0 && b != 0) {
		pci_write_config_byte(dev, 0x72, 0x0);
		pci_write_config_byte(dev, 0x75, 0x1);
		pci_write_config_byte(dev, 0x77, 0x0);
		pci_info(dev, "Disabling VIA CX700 PCI caching\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x324e, quirk_via_cx700_pci_parking_caching);

static void quirk_tigerpoint_bm_sts(struct pci_dev *dev)
{
	u32 pmbase;
	pci_read_config_dword(dev, 0x40, &pmbase);
	// Keeps bits 7 to 15, the base of a block of 128 ports, and drops the flag bits below.
	pmbase &= 0xff80;
	volatile u16 *pm1a = (volatile u16 *)ioport_map(pmbase, 2);
	if (in_le16(pm1a) & 0x10) {
		pci_info(dev, "[Firmware Bug]: Tiger Point LPC.BM_STS cleared\n");
		// Status bits of this register are cleared by writing a one. Writing 0x10 alone clears the
		// bus master status and leaves other pending status bits for their own handlers.
		out_le16(pm1a, 0x10);
	}
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bc, quirk_tigerpoint_bm_sts);

static void quirk_xio2000a(struct pci_dev *dev)
{
	pci_warn(dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
	if (!dev->subordinate)
		return;
	struct pci_dev *pdev;
	// The setting is per device, so the enable bit is cleared in each device on the secondary bus
	// that has it set. The final pass is late enough for the devices of the bus to be on the list.
	list_for_each_entry(pdev, &dev->subordinate->devices, bus_list)
	{
		u16 command;
		pci_read_config_word(pdev, PCI_COMMAND, &command);
		if (command & PCI_COMMAND_FAST_BACK)
			pci_write_config_word(pdev, PCI_COMMAND, command & ~PCI_COMMAND_FAST_BACK);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x104c, 0x8231, quirk_xio2000a);

static void pci_fixup_pericom_acs_store_forward(struct pci_dev *pdev)
{
	// The chain of tests ends in one write to the switch's upstream port: the device must be a
	// downstream port, have access control services and have request redirect turned on. Without
	// redirect the erratum does not apply.
	if (pci_pcie_type(pdev) != PCI_EXP_TYPE_DOWNSTREAM)
		return;
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return;
	u16 ctrl;
	pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
	if (!(ctrl & PCI_ACS_RR))
		return;
	struct pci_dev *up = pci_upstream_bridge(pdev);
	if (!up)
		return;
	u16 val;
	pci_read_config_word(up, 0x74, &val);
	// Several downstream ports share one upstream port, so the bit may be set already when the
	// next of them gets here.
	if (!(val & 1)) {
		pci_info(up, "Setting PI7C9X2Gxxx store-forward mode to avoid ACS erratum\n");
		pci_write_config_word(up, 0x74, val | 1);
	}
}
static constexpr u16 pericom_acs_ids[] = {0x2303, 0x2304, 0x2404};
DECLARE_PCI_FIXUP_LIST(enable, 0x12d8, pericom_acs_ids, PCI_ANY_ID, 0, pci_fixup_pericom_acs_store_forward);
DECLARE_PCI_FIXUP_LIST(resume, 0x12d8, pericom_acs_ids, PCI_ANY_ID, 0, pci_fixup_pericom_acs_store_forward);

// Writes zero without reading first, so whatever firmware left in the register is dropped, for
// CardBus bridges of all vendors. The early resume pass does it again.
static void quirk_cardbus_legacy(struct pci_dev *dev) { pci_write_config_dword(dev, 0x44, 0); }
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy);
DECLARE_PCI_FIXUP_PASS(resume_early, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy);

static void quirk_amd_ordering(struct pci_dev *dev)
{
	u32 pcic;
	pci_read_config_dword(dev, 0x4c, &pcic);
	// Both bits must be set; a value of 4 is therefore corrected to 6. The second register is
	// changed just in this case, on the view that firmware which set these bits did the rest too.
	// The variable is used again for it.
	if ((pcic & 6) != 6) {
		pcic |= 6;
		pci_warn(dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		pci_write_config_dword(dev, 0x4c, pcic);
		pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= (1 << 23);
		pci_write_config_dword(dev, 0x84, pcic);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_PASS(resume_early, 0x1022, 0x700c, PCI_ANY_ID, 0, quirk_amd_ordering);

static void quirk_disable_pxb(struct pci_dev *pdev)
{
	// Just revision 4 has the problem, so this is an equality and not a limit.
	if (pdev->revision != 0x04)
		return;
	u16 config;
	pci_read_config_word(pdev, 0x40, &config);
	if (config & (1 << 6)) {
		config &= ~(1 << 6);
		pci_write_config_word(pdev, 0x40, config);
		pci_info(pdev, "C0 revision 450NX. Disabling PCI restreaming\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_PASS(resume_early, 0x8086, 0x84cb, PCI_ANY_ID, 0, quirk_disable_pxb);

// Keeps the message to one line although several ports can match; the register is still changed in
// every one of them.
static bool rcc_message_shown;
static void quirk_intel_pcie_rcc(struct pci_dev *dev)
{
	// Relies on the order of the settings: those below the safe one do not have the kernel tune
	// payload sizes, so the larger payload that the erratum needs is not set up by it.
	if (pcie_bus_config < PCIE_BUS_SAFE)
		return;
	u16 rcc;
	if (pci_read_config_word(dev, 0x48, &rcc)) {
		pci_err(dev, "Error attempting to read the read completion coalescing register\n");
		return;
	}
	// Coalescing is off already, so neither a write nor a message is needed.
	if (!(rcc & (1 << 10)))
		return;
	rcc &= ~(1 << 10);
	if (pci_write_config_word(dev, 0x48, rcc)) {
		pci_err(dev, "Error attempting to write the read completion coalescing register\n");
		return;
	}
	if (!rcc_message_shown) {
		rcc_message_shown = true;
		pr_info("Read completion coalescing disabled due to hardware erratum relating to 256B MPS\n");
	}
}
static constexpr u16 intel_rcc_ids[] = {0x25c0, 0x25d0, 0x25d4, 0x25d8, 0x65c0};
DECLARE_PCI_FIXUP_LIST(header, 0x8086, intel_rcc_ids, PCI_ANY_ID, 0, quirk_intel_pcie_rcc);
DECLARE_PCI_FIXUP_RANGE(header, 0x8086, 0x25e2, 0x25e7, PCI_ANY_ID, 0, quirk_intel_pcie_rcc);
DECLARE_PCI_FIXUP_RANGE(header, 0x8086, 0x25f7, 0x25fa, PCI_ANY_ID, 0, quirk_intel_pcie_rcc);
DECLARE_PCI_FIXUP_RANGE(header, 0x8086, 0x65e2, 0x65e7, PCI_ANY_ID, 0, quirk_intel_pcie_rcc);
DECLARE_PCI_FIXUP_RANGE(header, 0x8086, 0x65f7, 0x65fa, PCI_ANY_ID, 0, quirk_intel_pcie_rcc);

static void quirk_chelsio_t5_disable_root_port_attributes(struct pci_dev *pdev)
{
	// Ids 0x5400 to 0x54ff match, one range inside a record for the whole vendor.
	if ((pdev->device & 0xff00) != 0x5400)
		return;
	struct pci_dev *root_port = pcie_find_root_port(pdev);
	if (!root_port) {
		pci_warn(pdev, "PCIe Completion erratum may cause device errors\n");
		return;
	}
	pci_info(root_port, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
		 pci_name(pdev));
	// Clears the two attributes in the root port's control register, not in the adapter's.
	// Requests that the port sends then carry neither, and this holds for all devices below the
	// port. The log names the adapter as the reason.
	pcie_capability_clear_and_set_word_unlocked(root_port, PCI_EXP_DEVCTL,
						    PCI_EXP_DEVCTL_RELAX_EN | PCI_EXP_DEVCTL_NOSNOOP_EN, 0);
}
DECLARE_PCI_FIXUP_HEADER(0x1425, PCI_ANY_ID, quirk_chelsio_t5_disable_root_port_attributes);

static void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev)
{
	u32 rev;
	pci_read_config_dword(dev, 0xf4, &rev);
	// The register must hold exactly this chip revision; others with the same device id keep their
	// request size.
	if (rev == 0x05719000) {
		int readrq = pcie_get_readrq(dev);
		// Just lowers the limit: 4096 becomes 2048, and a smaller value set before stays. It runs
		// at enable, so a size chosen earlier is checked again.
		if (readrq > 2048)
			pcie_set_readrq(dev, 2048);
	}
}
DECLARE_PCI_FIXUP_ENABLE(0x14e4, 0x1657, quirk_brcm_5719_limit_mrrs);

static void quirk_disable_aspm_l0s(struct pci_dev *dev)
{
	pci_info(dev, "Disabling L0s\n");
	pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}
static constexpr u16 intel_l0s_ids[] = {0x10a7, 0x10a9, 0x10b6, 0x10c6, 0x10c7, 0x10c8, 0x10d6,
					0x10db, 0x10dd, 0x10e1, 0x10ec, 0x10f1, 0x10f4, 0x1508};
DECLARE_PCI_FIXUP_LIST(final, 0x8086, intel_l0s_ids, PCI_ANY_ID, 0, quirk_disable_aspm_l0s);

// Turns off both link states, while the hook above leaves L1 in use.
static void quirk_disable_aspm_l0s_l1(struct pci_dev *dev)
{
	pci_info(dev, "Disabling ASPM L0s/L1\n");
	pci_disable_link_state(dev, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1);
}
DECLARE_PCI_FIXUP_FINAL(0x1b21, 0x1080, quirk_disable_aspm_l0s_l1);

static void disable_igfx_irq(struct pci_dev *dev)
{
	// A length of 0 maps the whole BAR, which is needed to reach the register at 0x4400c.
	void *regs = pci_iomap(dev, 0, 0);
	if (!regs) {
		pci_warn(dev, "igfx quirk: Can't iomap PCI device\n");
		return;
	}
	volatile u32 *ier = (volatile u32 *)((char *)regs + 0x4400c);
	// Any bit set means that some interrupt source is still on. Before the graphics driver loads
	// there is no handler for it, so all of them are masked by writing zero.
	if (in_le32(ier)) {
		pci_warn(dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
		out_le32(ier, 0);
	}
	pci_iounmap(dev, regs);
}
static constexpr u16 igfx_ids[] = {0x0042, 0x0046, 0x004a, 0x0102, 0x0106, 0x010a, 0x0152};
DECLARE_PCI_FIXUP_LIST(final, 0x8086, igfx_ids, PCI_ANY_ID, 0, disable_igfx_irq);

// Separates the chips of one controller family from the vendor's other Ethernet devices, which the
// record matches by class alone. Both ends of each range belong to it: 0x1030 and 0x1034 match,
// 0x1035 does not.
static bool e100_device(u16 id)
{
	static constexpr u16 singles[] = {0x1029, 0x1059, 0x1209, 0x1229, 0x2449, 0x2459, 0x245d, 0x27dc};
	static constexpr struct {
		u16 lo, hi;
	} ranges[] = {{0x1030, 0x1034}, {0x1038, 0x103e}, {0x1050, 0x1057}, {0x1064, 0x106b}, {0x1091, 0x1095}};
	for (u16 s : singles)
		if (s == id)
			return true;
	for (auto &r : ranges)
		if (id >= r.lo && id <= r.hi)
			return true;
	return false;
}

static void quirk_e100_interrupt(struct pci_dev *dev)
{
	if (!e100_device(dev->device))
		return;
	u16 command;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	// The registers can be read just when memory decoding is on and the BAR has an address.
	// Otherwise the hook leaves without turning anything on.
	if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0))
		return;
	if (dev->pm_cap) {
		u16 pmcsr;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		// In a state other than D0 the device does not answer memory reads, so it must not be
		// mapped and read. A device without the power management capability counts as being in D0.
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != PCI_D0)
			return;
	}
	void *csr = pci_iomap(dev, 0, 8);
	if (!csr) {
		pci_warn(dev, "Can't map e100 registers\n");
		return;
	}
	volatile u8 *mask = (volatile u8 *)csr + 3;
	// Byte 3 of the registers holds the interrupt mask: 0 means that interrupts can be raised, and
	// writing 1 holds them back until the driver takes over.
	if (!in_8(mask)) {
		pci_warn(dev, "Firmware left e100 interrupts enabled; disabling\n");
		out_8(mask, 1);
	}
	pci_iounmap(dev, csr);
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0x8086, PCI_ANY_ID, PCI_CLASS_NETWORK_ETHERNET, 8, quirk_e100_interrupt);

// One property with no value, whose presence alone is the message. The empty entry ends the list
// and must stay last.
static const struct property_entry huawei_stall_props[] = {
	{.name = "dma-can-stall", .length = 0, .is_inline = true, .type = DEV_PROP_U8, .value = {}}, {}};
static const struct software_node huawei_stall_node = {.name = nullptr, .parent = nullptr,
						       .properties = huawei_stall_props};

static void quirk_huawei_pcie_sva(struct pci_dev *pdev)
{
	if (pdev->revision != 0x21 && pdev->revision != 0x30)
		return;
	pdev->pasid_no_tlp = 1;
	// A device with a device tree node gets its properties from there, so the software node is
	// added just without one. If adding it fails, the flag above stays set.
	if (!pdev->dev.of_node && device_add_software_node(&pdev->dev, &huawei_stall_node))
		pci_warn(pdev, "could not add stall property");
}
static constexpr u16 huawei_sva_ids[] = {0xa250, 0xa251, 0xa255, 0xa256, 0xa258, 0xa259};
DECLARE_PCI_FIXUP_LIST(final, 0x19e5, huawei_sva_ids, PCI_ANY_ID, 0, quirk_huawei_pcie_sva);

static void quirk_use_pcie_bridge_dma_alias(struct pci_dev *pdev)
{
	// The order of the tests matters: a root bus has no bridge in bus->self, so it is ruled out
	// before that pointer is used. What remains is a conventional bridge directly below a PCIe
	// port, where the bridge on the other side does not itself report that it leads to PCI.
	if (!pci_is_root_bus(pdev->bus) && pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE && !pci_is_pcie(pdev) &&
	    pci_is_pcie(pdev->bus->self) && pci_pcie_type(pdev->bus->self) != PCI_EXP_TYPE_PCI_BRIDGE)
		pdev->dev_flags |= PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS;
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x244e, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x1283, 0x8892, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x1283, 0x8893, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x10e3, 0x8113, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b21, 0x1080, quirk_use_pcie_bridge_dma_alias);

static const u16 connectx_intx_ids[] = {0x6340, 0x634a, 0x6354, 0x6732, 0x673c, 0x6368, 0x6750,
					0x6372, 0x675a, 0x6764, 0x6746, 0x676e, 0x1003, 0x1007};

static void mellanox_check_broken_intx_masking(struct pci_dev *pdev)
{
	// For these models the answer is known from the id, so the device is not enabled or mapped.
	for (u16 id : connectx_intx_ids)
		if (pdev->device == id) {
			pdev->broken_intx_masking = 1;
			return;
		}
	// Of the remaining devices of the vendor, just two ids depend on the firmware version, which
	// has to be read from the device.
	if (pdev->device != 0x1013 && pdev->device != 0x1015)
		return;
	if (pci_enable_device_mem(pdev)) {
		pci_warn(pdev, "Can't enable device memory\n");
		return;
	}
	void *seg = pci_iomap(pdev, 0, 8);
	if (!seg) {
		pci_warn(pdev, "Can't map ConnectX-4 initialization segment\n");
		goto out;
	}
	{
		u32 fw_rev = in_be32((volatile u32 *)seg);
		u32 fw_sub = in_be32((volatile u32 *)((char *)seg + 4));
		// The first word has the minor version in its upper half and the major in its lower one:
		// 0x000e000c is version 12.14. Both words are big-endian on the device.
		u16 major = fw_rev & 0xffff, minor = fw_rev >> 16, subminor = fw_sub & 0xffff;
		// Minor versions 14 to 99 are taken as having working masking. A number above that range
		// is treated like one that is too old.
		if (minor < 14 || minor > 99) {
			pci_warn(pdev,
				 "ConnectX-4: FW %u.%u.%u doesn't support INTx masking, disabling. Please upgrade FW to %d.14.1100 and up for INTx support\n",
				 major, minor, subminor, pdev->device == 0x1013 ? 12 : 14);
			pdev->broken_intx_masking = 1;
		}
		pci_iounmap(pdev, seg);
	}
out:
	// Balances the enable above on the path where mapping failed as well as on the normal one. The
	// unmapping is inside the block because the failing path has nothing to unmap.
	pci_disable_device(pdev);
}
DECLARE_PCI_FIXUP_FINAL(0x15b3, PCI_ANY_ID, mellanox_check_broken_intx_masking);

static void quirk_reset_lenovo_thinkpad_p50_nvgpu(struct pci_dev *pdev)
{
	// Limited to one board by its subsystem ids, and to a device that can be reset at all, as a
	// reset is the whole remedy.
	if (pdev->subsystem_vendor != 0x17aa || pdev->subsystem_device != 0x222e || !pci_reset_supported(pdev))
		return;
	if (pci_enable_device_mem(pdev))
		return;
	void *map = pci_iomap(pdev, 0, 0x23000);
	if (!map) {
		pci_err(pdev, "Can't map MMIO space\n");
		goto out;
	}
	// The bit shows that firmware has already started the graphics chip. On a cold chip it is
	// clear and the reset is skipped.
	if (in_le32((volatile u32 *)((char *)map + 0x2240c)) & 0x2) {
		pci_info(pdev, "[Firmware Bug]: GPU left initialized by EFI, resetting\n");
		int ret = pci_reset_bus(pdev);
		// A failed reset is just logged; the mapping and the enable are undone in the same way.
		if (ret < 0)
			pci_err(pdev, "Failed to reset GPU: %d\n", ret);
	}
	pci_iounmap(pdev, map);
out:
	pci_disable_device(pdev);
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0x10de, 0x13b1, PCI_CLASS_DISPLAY_VGA, 8, quirk_reset_lenovo_thinkpad_p50_nvgpu);

// ---------------------------------------------------------------------
// Chipsets that cannot carry direct transfers between PCI devices.

static void set_pci_problem(struct pci_dev *dev, int flags, const char *msg)
{
	// Stops when all the given flags are present, so a second chip with the same limit logs
	// nothing. With two flags of which one is set already, the message appears and the missing one
	// is added.
	if ((pci_pci_problems & flags) == flags)
		return;
	pci_info(dev, "%s", msg);
	pci_pci_problems |= flags;
}
static void quirk_nopcipci(struct pci_dev *dev) { set_pci_problem(dev, PCIPCI_FAIL, "Disabling direct PCI/PCI transfers\n"); }
static void quirk_triton(struct pci_dev *dev) { set_pci_problem(dev, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n"); }
static void quirk_viaetbf(struct pci_dev *dev) { set_pci_problem(dev, PCIPCI_VIAETBF, "Limiting direct PCI/PCI transfers\n"); }
static void quirk_vsfx(struct pci_dev *dev) { set_pci_problem(dev, PCIPCI_VSFX, "Limiting direct PCI/PCI transfers\n"); }
static void quirk_alimagik(struct pci_dev *dev)
{
	// Sets two flags in one step, so this chipset also falls under the limits of the Triton flag.
	set_pci_problem(dev, PCIPCI_ALIMAGIK | PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n");
}
static void quirk_natoma(struct pci_dev *dev) { set_pci_problem(dev, PCIPCI_NATOMA, "Limiting direct PCI/PCI transfers\n"); }
static void quirk_nopciamd(struct pci_dev *dev)
{
	// Just this revision is affected. The flag is a different one from those above, for transfers
	// between PCI and AGP.
	if (dev->revision == 0x13) {
		pci_info(dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
		pci_pci_problems |= PCIAGP_FAIL;
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x0496, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x5597, quirk_nopcipci);
static constexpr u16 triton_ids[] = {0x122d, 0x1250, 0x7030, 0x7100};
DECLARE_PCI_FIXUP_LIST(final, 0x8086, triton_ids, PCI_ANY_ID, 0, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0597, quirk_viaetbf);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0576, quirk_vsfx);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1647, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1651, quirk_alimagik);
static constexpr u16 natoma_ids[] = {0x1237, 0x7180, 0x7181, 0x7190, 0x7191, 0x7192};
DECLARE_PCI_FIXUP_LIST(final, 0x8086, natoma_ids, PCI_ANY_ID, 0, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7454, quirk_nopciamd);

// ---------------------------------------------------------------------
// DMA aliases: requests that reach the IOMMU with another requester id.

static void quirk_dma_func0_alias(struct pci_dev *dev)
{
	// A device whose requests carry the id of function 0. Slot 2, function 3 has devfn 0x13 and
	// gets the alias 0x10. Function 0 already uses that id and needs none.
	if (PCI_FUNC(dev->devfn) != 0)
		pci_add_fixed_dma_alias(dev, PCI_DEVFN(PCI_SLOT(dev->devfn), 0), 1);
}
DECLARE_PCI_FIXUP_HEADER(0x1180, 0xe476, quirk_dma_func0_alias);
DECLARE_PCI_FIXUP_HEADER(0x1180, 0xe832, quirk_dma_func0_alias);
DECLARE_PCI_FIXUP_HEADER(0x6766, 0x3d40, quirk_dma_func0_alias);
DECLARE_PCI_FIXUP_HEADER(0x6766, 0x3d41, quirk_dma_func0_alias);

static void quirk_dma_func1_alias(struct pci_dev *dev)
{
	// The reverse case: requests carry function 1, so devfn 0x10 gets the alias 0x11. No device
	// needs to exist at that address, which is why the IOMMU has to be told.
	if (PCI_FUNC(dev->devfn) != 1)
		pci_add_fixed_dma_alias(dev, PCI_DEVFN(PCI_SLOT(dev->devfn), 1), 1);
}
static constexpr u16 marvell_func1_ids[] = {0x9120, 0x9123, 0x9125, 0x9128, 0x9130, 0x9170, 0x9172, 0x917a,
					    0x9182, 0x9183, 0x91a0, 0x9215, 0x9220, 0x9230, 0x9235};
DECLARE_PCI_FIXUP_LIST(header, 0x1b4b, marvell_func1_ids, PCI_ANY_ID, 0, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1103, 0x0642, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1103, 0x0645, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x197b, 0x2392, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1c28, 0x0122, quirk_dma_func1_alias);

static void quirk_fixed_dma_alias(struct pci_dev *dev)
{
	// The alias is the fixed address slot 1, function 0, and does not follow from the device's own
	// slot. Just these two boards are known here to need it.
	if (dev->subsystem_vendor == 0x9005 && (dev->subsystem_device == 0x02bb || dev->subsystem_device == 0x02bc))
		pci_add_fixed_dma_alias(dev, PCI_DEVFN(1, 0), 1);
}
DECLARE_PCI_FIXUP_HEADER(0x9005, 0x0285, quirk_fixed_dma_alias);

static void quirk_mic_x200_dma_alias(struct pci_dev *pdev)
{
	// Three single addresses, independent of the device's slot: devfn 0x80, 0x88 and 0x93.
	pci_add_fixed_dma_alias(pdev, PCI_DEVFN(0x10, 0x0), 1);
	pci_add_fixed_dma_alias(pdev, PCI_DEVFN(0x11, 0x0), 1);
	pci_add_fixed_dma_alias(pdev, PCI_DEVFN(0x12, 0x3), 1);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2260, quirk_mic_x200_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2264, quirk_mic_x200_dma_alias);

static void quirk_pex_vca_alias(struct pci_dev *pdev)
{
	// Covers functions 0 to 4 in all 32 slots, 160 addresses in all. Functions 5 to 7 are left
	// out.
	for (unsigned int slot = 0; slot < 32; slot++)
		pci_add_fixed_dma_alias(pdev, PCI_DEVFN(slot, 0), 5);
}
static constexpr u16 vca_ids[] = {0x2954, 0x2955, 0x2956, 0x2958, 0x2959, 0x295a};
DECLARE_PCI_FIXUP_LIST(header, 0x8086, vca_ids, PCI_ANY_ID, 0, quirk_pex_vca_alias);

static void quirk_plx_ntb_dma_alias(struct pci_dev *pdev)
{
	pci_info(pdev, "Setting PLX NTB proxy ID aliases\n");
	// Starts at devfn 0 and takes all 256, so any requester id on the bus is accepted as this
	// device.
	pci_add_fixed_dma_alias(pdev, 0, 256);
}
DECLARE_PCI_FIXUP_HEADER(0x10b5, 0x87b0, quirk_plx_ntb_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x10b5, 0x87b1, quirk_plx_ntb_dma_alias);

// The Switchtec partition blocks in BAR 0.
#define SWITCHTEC_PART_ID 0x10001
#define SWITCHTEC_PART_MAP_LO 0x10004
#define SWITCHTEC_PART_MAP_HI 0x10024
// Control block of partition p, in steps of 0x2000 bytes: partition 3 is at 0x1a000.
#define SWITCHTEC_NTB_CTRL(p) (0x14000 + (p) * 0x2000)
#define SWITCHTEC_NTB_REQ_TABLE_SIZE 0x1c
#define SWITCHTEC_NTB_REQ_TABLE 0x400

static void quirk_switchtec_ntb_dma_alias(struct pci_dev *pdev)
{
	// The tables are in BAR 0, so the device must be enabled before it is mapped. From here on
	// each way out undoes what was set up before it.
	if (pci_enable_device(pdev)) {
		pci_err(pdev, "Cannot enable Switchtec device\n");
		return;
	}
	char *mmio = (char *)pci_iomap(pdev, 0, 0);
	if (!mmio) {
		pci_disable_device(pdev);
		pci_err(pdev, "Cannot iomap Switchtec device\n");
		return;
	}
	pci_info(pdev, "Setting Switchtec proxy ID aliases\n");
	u8 partition = in_8((volatile u8 *)(mmio + SWITCHTEC_PART_ID));
	u64 map = in_le32((volatile u32 *)(mmio + SWITCHTEC_PART_MAP_LO));
	map |= (u64)in_le32((volatile u32 *)(mmio + SWITCHTEC_PART_MAP_HI)) << 32;
	// Removes the device's own partition from the map, so the loop visits just the peers, whose
	// requests come through this device.
	map &= ~((u64)1 << partition);
	for (int pp = 0; pp < 64; pp++) {
		if (!(map & ((u64)1 << pp)))
			continue;
		char *ctrl = mmio + SWITCHTEC_NTB_CTRL(pp);
		u32 table_sz = in_le16((volatile u16 *)(ctrl + SWITCHTEC_NTB_REQ_TABLE_SIZE));
		if (!table_sz) {
			pci_warn(pdev, "Partition %d table_sz 0\n", pp);
			continue;
		}
		// A table has at most 512 entries of 4 bytes. Such a table runs from 0x400 to 0xbff in its
		// block; a larger count is taken as a bad read and the partition is skipped, while the
		// others are still handled.
		if (table_sz > 512) {
			pci_warn(pdev, "Invalid Switchtec partition %d table_sz %d\n", pp, table_sz);
			continue;
		}
		for (u32 te = 0; te < table_sz; te++) {
			u32 rid_entry = in_le32((volatile u32 *)(ctrl + SWITCHTEC_NTB_REQ_TABLE + te * 4));
			// The device and function are in bits 1 to 8 of an entry, above a flag in bit 0: 0x131
			// gives devfn 0x98.
			pci_add_fixed_dma_alias(pdev, (rid_entry >> 1) & 0xff, 1);
		}
	}
	pci_iounmap(pdev, mmio);
	pci_disable_device(pdev);
}
static constexpr u16 switchtec_ids[] = {
	0x4000, 0x4028, 0x4036, 0x4052, 0x4068, 0x4084, 0x4100, 0x4128, 0x4136, 0x4152, 0x4168, 0x4184, 0x4200,
	0x4228, 0x4236, 0x4252, 0x4268, 0x4284, 0x4328, 0x4336, 0x4352, 0x4428, 0x4436, 0x4452, 0x4528, 0x4536,
	0x4552, 0x5000, 0x5028, 0x5036, 0x5052, 0x5068, 0x5084, 0x5100, 0x5128, 0x5136, 0x5152, 0x5168, 0x5184,
	0x5200, 0x5228, 0x5236, 0x5252, 0x5268, 0x5284, 0x5300, 0x5328, 0x5336, 0x5352, 0x5368, 0x5384, 0x5400,
	0x5428, 0x5436, 0x5452, 0x5468, 0x5484, 0x5500, 0x5528, 0x5536, 0x5552, 0x5568, 0x5584};
DECLARE_PCI_FIXUP_LIST(final, 0x11f8, switchtec_ids, PCI_CLASS_BRIDGE_OTHER, 8, quirk_switchtec_ntb_dma_alias);
DECLARE_PCI_FIXUP_RANGE(final, 0x11f8, 0x8531, 0x8536, PCI_CLASS_BRIDGE_OTHER, 8, quirk_switchtec_ntb_dma_alias);
DECLARE_PCI_FIXUP_RANGE(final, 0x11f8, 0x8541, 0x8546, PCI_CLASS_BRIDGE_OTHER, 8, quirk_switchtec_ntb_dma_alias);
DECLARE_PCI_FIXUP_RANGE(final, 0x11f8, 0x8551, 0x8556, PCI_CLASS_BRIDGE_OTHER, 8, quirk_switchtec_ntb_dma_alias);
DECLARE_PCI_FIXUP_RANGE(final, 0x11f8, 0x8561, 0x8566, PCI_CLASS_BRIDGE_OTHER, 8, quirk_switchtec_ntb_dma_alias);
DECLARE_PCI_FIXUP_RANGE(final, 0x11f8, 0x8571, 0x8576, PCI_CLASS_BRIDGE_OTHER, 8, quirk_switchtec_ntb_dma_alias);
DECLARE_PCI_FIXUP_RANGE(final, 0x1055, 0x1001, 0x1006, PCI_CLASS_BRIDGE_OTHER, 8, quirk_switchtec_ntb_dma_alias);

// ---------------------------------------------------------------------
// SMBus and AC'97 functions that firmware of some boards hides.

struct hidden_smbus_board {
	// A board is told by three ids together: its subsystem vendor, the id of its host bridge and
	// its subsystem device. The same subsystem id with another bridge does not match.
	u16 subvendor, bridge, subdevice;
};
static constexpr hidden_smbus_board hidden_smbus_boards[] = {
	{0x1043, 0x1a30, 0x1626}, {0x1043, 0x1a30, 0x8025}, {0x1043, 0x1a30, 0x8070}, {0x1043, 0x1a30, 0x8088},
	{0x1043, 0x2530, 0x8030}, {0x1043, 0x254c, 0x80c9}, {0x1043, 0x255d, 0x8070}, {0x1043, 0x2560, 0x8093},
	{0x1043, 0x2560, 0x80b1}, {0x1043, 0x2560, 0x80b2}, {0x1043, 0x2570, 0x80f2}, {0x1043, 0x2590, 0x1882},
	{0x1043, 0x2590, 0x1977}, {0x1043, 0x3340, 0x184b}, {0x1043, 0x3340, 0x186a}, {0x1043, 0x3580, 0x1751},
	{0x1043, 0x3580, 0x1821}, {0x1043, 0x3580, 0x1897}, {0x103c, 0x3340, 0x088c}, {0x103c, 0x3340, 0x0890},
	{0x103c, 0x2570, 0x006a}, {0x103c, 0x2570, 0x12bc}, {0x103c, 0x2570, 0x12bd}, {0x103c, 0x2578, 0x12bf},
	{0x144d, 0x3340, 0xc00c}, {0x0e11, 0x3340, 0x0058}, {0x0e11, 0x7123, 0xb16c}, {0x0e11, 0x24c2, 0x00b8},
	{0x0e11, 0x24c2, 0x00b9}, {0x0e11, 0x24c2, 0x00ba}, {0x0e11, 0x1132, 0x001a},
};

static void asus_hides_smbus_hostbridge(struct pci_dev *dev)
{
	for (auto &b : hidden_smbus_boards)
		if (b.subvendor == dev->subsystem_vendor && b.bridge == dev->device &&
		    b.subdevice == dev->subsystem_device) {
			// Nothing in this file clears the flag again. It tells the LPC hooks that firmware
			// hides the SMBus function on this board, so the host bridge's header pass has to come
			// before theirs.
			asus_hides_smbus = 1;
			return;
		}
}
static constexpr u16 smbus_hostbridge_ids[] = {0x1132, 0x1a30, 0x24c2, 0x2530, 0x254c, 0x255d, 0x2560,
					       0x2570, 0x2578, 0x2590, 0x3340, 0x3580, 0x7123};
DECLARE_PCI_FIXUP_LIST(header, 0x8086, smbus_hostbridge_ids, PCI_ANY_ID, 0, asus_hides_smbus_hostbridge);

static void asus_hides_smbus_lpc(struct pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	u16 val;
	pci_read_config_word(dev, 0xf2, &val);
	if (val & 0x8) {
		// Bit 3 hides the function. The register is read back after the write because the chip may
		// refuse the change, and the log then says which of the two took place.
		pci_write_config_word(dev, 0xf2, val & (~0x8));
		pci_read_config_word(dev, 0xf2, &val);
		if (val & 0x8)
			pci_info(dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
		else
			pci_info(dev, "Enabled i801 SMBus device\n");
	}
}
static constexpr u16 smbus_lpc_ids[] = {0x2410, 0x2440, 0x2480, 0x248c, 0x24c0, 0x24cc, 0x24d0};
DECLARE_PCI_FIXUP_LIST(header, 0x8086, smbus_lpc_ids, PCI_ANY_ID, 0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_LIST(resume_early, 0x8086, smbus_lpc_ids, PCI_ANY_ID, 0, asus_hides_smbus_lpc);

static void asus_hides_smbus_lpc_ich6_suspend(struct pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	// The mapping must be released by the resume step before it is made again. Going on would lose
	// the old pointer.
	if (asus_rcba_base) {
		pci_warn(dev, "the ICH6 register block is mapped already\n");
		return;
	}
	u32 rcba;
	pci_read_config_dword(dev, 0xf0, &rcba);
	// Drops the low 14 bits, which are not part of the address of this 16 KiB block: 0xfed1c001
	// becomes 0xfed1c000. Doing this at suspend leaves the early resume step with a plain register
	// write.
	asus_rcba_base = ioremap(rcba & 0xffffc000, 0x4000);
}

static void asus_hides_smbus_lpc_ich6_resume_early(struct pci_dev *)
{
	// Without a mapping there is nothing to write through; this also covers a mapping that failed
	// at suspend.
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	volatile u32 *reg = (volatile u32 *)((char *)asus_rcba_base + 0x3418);
	// Clears bit 3, which hides the function, and keeps the other bits.
	out_le32(reg, in_le32(reg) & ~0x8u);
}

static void asus_hides_smbus_lpc_ich6_resume(struct pci_dev *dev)
{
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	iounmap(asus_rcba_base);
	// Cleared so that the next suspend passes its check and maps the block again.
	asus_rcba_base = nullptr;
	pci_info(dev, "Enabled ICH6/i801 SMBus device\n");
}

static void asus_hides_smbus_lpc_ich6(struct pci_dev *dev)
{
	// At boot the three steps run one after the other: map, clear the bit, unmap. During a sleep
	// cycle the same steps are spread over the suspend, early resume and resume passes, and must
	// come in that order.
	asus_hides_smbus_lpc_ich6_suspend(dev);
	asus_hides_smbus_lpc_ich6_resume_early(dev);
	asus_hides_smbus_lpc_ich6_resume(dev);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, asus_hides_smbus_lpc_ich6);
DECLARE_PCI_FIXUP_PASS(suspend, 0x8086, 0x2641, PCI_ANY_ID, 0, asus_hides_smbus_lpc_ich6_suspend);
DECLARE_PCI_FIXUP_PASS(resume, 0x8086, 0x2641, PCI_ANY_ID, 0, asus_hides_smbus_lpc_ich6_resume);
DECLARE_PCI_FIXUP_PASS(resume_early, 0x8086, 0x2641, PCI_ANY_ID, 0, asus_hides_smbus_lpc_ich6_resume_early);

static void asus_hides_ac97_lpc(struct pci_dev *dev)
{
	// Other makers' boards with this bridge are left as firmware set them.
	if (dev->subsystem_vendor != 0x1043)
		return;
	u8 val;
	pci_read_config_byte(dev, 0x50, &val);
	// Either of the two upper bits hides an audio or modem function. Both are cleared and the
	// register is read back, as above, to report whether the change held.
	if (val & 0xc0) {
		pci_write_config_byte(dev, 0x50, val & (~0xc0));
		pci_read_config_byte(dev, 0x50, &val);
		if (val & 0xc0)
			pci_info(dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
		else
			pci_info(dev, "Enabled onboard AC97/MC97 devices\n");
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, asus_hides_ac97_lpc);
DECLARE_PCI_FIXUP_PASS(resume_early, 0x1106, 0x3227, PCI_ANY_ID, 0, asus_hides_ac97_lpc);
