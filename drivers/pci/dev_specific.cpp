// Resets and ACS controls of devices whose standard ones are broken or
// missing, chosen by vendor and device from two small tables, and the
// probe of a switch that must not validate sources while its secondary
// bus is read.
#include "pci.h"

#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>

// Offsets count in bytes, hence the cast to char before adding. The big-endian pair below serves a
// device whose registers have the other byte order.
static inline u32 reg_le(void *base, unsigned long off) { return in_le32((volatile u32 *)((char *)base + off)); }
static inline void set_le(void *base, unsigned long off, u32 v) { out_le32((volatile u32 *)((char *)base + off), v); }
static inline u32 reg_be(void *base, unsigned long off) { return in_be32((volatile u32 *)((char *)base + off)); }
static inline void set_be(void *base, unsigned long off, u32 v) { out_be32((volatile u32 *)((char *)base + off), v); }

// Shows the contract of the reset methods: with probe set, a method only says whether it applies,
// 0 for yes, and resets nothing. This one issues the function-level reset directly, without asking
// pcie_reset_flr whether it is supported.
static int reset_via_flr_only(struct pci_dev *dev, bool probe)
{
	if (probe)
		return 0;
	pcie_flr(dev);
	return 0;
}

#define MSG_CTL 0x45010
#define NSDE_PWR_STATE 0xd0100
#define IGD_OPERATION_TIMEOUT 10000 /* ms */

// Works through registers in BAR 0 instead of a function-level reset. It polls a status register
// every 10 ms for up to 10 seconds; a timeout is only logged, and the last write and the return of
// 0 follow in either case.
static int reset_ivb_graphics(struct pci_dev *dev, bool probe)
{
	if (probe)
		return 0;
	void *mmio = pci_iomap(dev, 0, 0);
	if (!mmio)
		return -ENOMEM;
	set_le(mmio, MSG_CTL, 0x00000002);
	set_le(mmio, 0xc2004, 0x00000005);
	// Read, modify and write, so that only bit 0 is cleared; the loop then waits for the status
	// bits to drop.
	set_le(mmio, 0xc7204, reg_le(mmio, 0xc7204) & ~0x1u);
	unsigned long timeout = jiffies + msecs_to_jiffies(IGD_OPERATION_TIMEOUT);
	do {
		if (!(reg_le(mmio, 0xc7200) & 0xb0000000))
			goto reset_complete;
		msleep(10);
	} while (time_before(jiffies, timeout));
	pci_warn(dev, "timeout during reset\n");
reset_complete:
	set_le(mmio, NSDE_PWR_STATE, 0x00000002);
	pci_iounmap(dev, mmio);
	return 0;
}

#define NVME_REG_CAP 0x00
#define NVME_REG_CC 0x14
#define NVME_REG_CSTS 0x1c
#define NVME_CC_ENABLE 0x1
#define NVME_CC_SHN_MASK 0xc000
#define NVME_CSTS_RDY 0x1

// Disables the controller and waits until it reports not ready before the function-level reset, so
// that the reset does not hit a running controller.
static int reset_nvme_then_flr(struct pci_dev *dev, bool probe)
{
	// Needs an NVMe class code, support for the function-level reset and an address in BAR 0. The
	// test stands before the probe return so that probing gives the same answer as a real reset.
	if (dev->class_code != PCI_CLASS_STORAGE_EXPRESS || pcie_reset_flr(dev, true) || !pci_resource_start(dev, 0))
		return -ENOTTY;
	if (probe)
		return 0;
	// Maps just enough to include the status register: 0x1c + 4 = 0x20 bytes.
	void *bar = pci_iomap(dev, 0, NVME_REG_CSTS + sizeof(u32));
	if (!bar)
		return -ENOTTY;
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// The registers answer only while memory decoding is on, and it may be off at this point.
	pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
	u32 cfg = reg_le(bar, NVME_REG_CC);
	if (cfg & NVME_CC_ENABLE) {
		// If its top byte is 20, the wait below is (20 + 1) * HZ / 2 jiffies, 10.5 seconds. The
		// added 1 leaves half a second even when the byte is 0.
		u32 cap = reg_le(bar, NVME_REG_CAP);
		cfg &= ~(NVME_CC_SHN_MASK | NVME_CC_ENABLE);
		set_le(bar, NVME_REG_CC, cfg);
		// Capabilities bits 31..24: the worst time to ready, in 500 ms units.
		unsigned long timeout = ((((cap >> 24) & 0xff) + 1) * HZ / 2) + jiffies;
		for (;;) {
			u32 status = reg_le(bar, NVME_REG_CSTS);
			if (!(status & NVME_CSTS_RDY))
				break;
			msleep(100);
			// Running out of time ends only the wait; the function-level reset below goes ahead
			// anyway.
			if (time_after(jiffies, timeout)) {
				pci_warn(dev, "Timeout waiting for NVMe ready status to clear after disable\n");
				break;
			}
		}
	}
	pci_iounmap(dev, bar);
	pcie_flr(dev);
	return 0;
}

static int reset_flr_then_wait_250ms(struct pci_dev *dev, bool probe)
{
	// Passes on the answer of pcie_reset_flr, so a device without function-level reset declines
	// this method.
	if (probe)
		return pcie_reset_flr(dev, true);
	pcie_reset_flr(dev, false);
	msleep(250);
	return 0;
}

static int reset_chelsio_t4(struct pci_dev *dev, bool probe)
{
	// The table row matches every device ID of the vendor, so the method narrows them itself:
	// 0x5401 & 0xf000 is 0x5000 and is refused, 0x4401 passes.
	if ((dev->device & 0xf000) != 0x4000)
		return -ENOTTY;
	if (probe)
		return 0;
	u16 old_command;
	pci_read_config_word(dev, PCI_COMMAND, &old_command);
	// Bus mastering is switched on before pci_save_state, so the saved command word contains the
	// master bit as well.
	pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
	pci_save_state(dev);
	// With MSI-X off the function would raise legacy interrupts during the reset.
	u16 msix_flags = 0;
	if (dev->msix_cap)
		pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix_flags);
	if (dev->msix_cap && !(msix_flags & PCI_MSIX_FLAGS_ENABLE))
		pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
				      msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
	pcie_flr(dev);
	pci_restore_state(dev);
	// Must come after pci_restore_state, which brings back the command word with the master bit
	// added above; this write returns it to what the caller had.
	pci_write_config_word(dev, PCI_COMMAND, old_command);
	return 0;
}

#define HINIC_VF_FLR_TYPE 0x1000
#define HINIC_VF_FLR_CAP_BIT (1u << 30)
#define HINIC_VF_OP 0xe80
#define HINIC_VF_FLR_PROC_BIT (1u << 18)
#define HINIC_OPERATION_TIMEOUT 15000 /* ms */

static int reset_hinic_vf(struct pci_dev *pdev, bool probe)
{
	if (probe)
		return 0;
	void *bar = pci_iomap(pdev, 0, 0);
	if (!bar)
		return -ENOTTY;
	// Found out only in a real reset, since the probe returns before mapping anything: a function
	// that probed with 0 can still give -ENOTTY here.
	if (!(reg_be(bar, HINIC_VF_FLR_TYPE) & HINIC_VF_FLR_CAP_BIT)) {
		pci_iounmap(pdev, bar);
		return -ENOTTY;
	}
	// Set before the reset as a marker: the loop below takes the clearing of this bit as the sign
	// that the function has finished.
	set_be(bar, HINIC_VF_OP, reg_be(bar, HINIC_VF_OP) | HINIC_VF_FLR_PROC_BIT);
	pcie_flr(pdev);
	// The function latches its bus and device numbers from this write.
	pci_write_config_word(pdev, PCI_VENDOR_ID, 0);
	unsigned long timeout = jiffies + msecs_to_jiffies(HINIC_OPERATION_TIMEOUT);
	do {
		if (!(reg_be(bar, HINIC_VF_OP) & HINIC_VF_FLR_PROC_BIT))
			goto reset_complete;
		msleep(20);
	} while (time_before(jiffies, timeout));
	{
		// The loop may end right after a sleep, without another look at the register, so it is
		// read once more before a timeout is reported.
		u32 val = reg_be(bar, HINIC_VF_OP);
		if (val & HINIC_VF_FLR_PROC_BIT)
			pci_warn(pdev, "Reset dev timeout, FLR ack reg: %#010x\n", val);
	}
reset_complete:
	pci_iounmap(pdev, bar);
	return 0;
}

// A vendor or device of 0xffff matches any ID, and a null reset pointer ends the table.
struct pci_dev_reset_entry {
	u16 vendor;
	u16 device;
	int (*reset)(struct pci_dev *dev, bool probe);
};

static const struct pci_dev_reset_entry pci_dev_reset_methods[] = {
	{0x8086, 0x10ed, reset_via_flr_only},
	{0x8086, 0x0156, reset_ivb_graphics},
	{0x8086, 0x0166, reset_ivb_graphics},
	{0x144d, 0xa804, reset_nvme_then_flr},
	{0x8086, 0x0953, reset_flr_then_wait_250ms},
	{0x8086, 0x0a54, reset_flr_then_wait_250ms},
	{0x025e, 0xf1ac, reset_flr_then_wait_250ms},
	{0x1425, 0xffff, reset_chelsio_t4},
	{0x19e5, 0x375e, reset_hinic_vf},
	{0, 0, nullptr},
};

// The first matching row decides, even if its method answers -ENOTTY; later rows are not tried. A
// row for one device must therefore stand before a wildcard row that would match it too.
int pci_dev_specific_reset(struct pci_dev *dev, bool probe)
{
	for (const struct pci_dev_reset_entry *i = pci_dev_reset_methods; i->reset; i++)
		if ((i->vendor == dev->vendor || i->vendor == 0xffff) && (i->device == dev->device || i->device == 0xffff))
			return i->reset(dev, probe);
	return -ENOTTY;
}

// Root ports of Intel PCHs whose isolation lives in chipset registers.
struct id_range {
	// Both ends are included, so a single ID has lo equal to hi.
	u16 lo, hi;
};
static constexpr id_range intel_pch_acs_ranges[] = {
	{0x3b42, 0x3b51}, {0x1c10, 0x1c1f}, {0x1e10, 0x1e1f}, {0x8c10, 0x8c1f}, {0x9c10, 0x9c1b}, {0x9c90, 0x9c9b},
	{0x1d10, 0x1d10}, {0x1d12, 0x1d12}, {0x1d14, 0x1d14}, {0x1d16, 0x1d16}, {0x1d18, 0x1d18}, {0x1d1a, 0x1d1a},
	{0x1d1c, 0x1d1c}, {0x1d1e, 0x1d1e}, {0x8d10, 0x8d1e}, {0x8c90, 0x8c90}, {0x8c92, 0x8c92}, {0x8c94, 0x8c94},
	{0x8c96, 0x8c96}, {0x8c98, 0x8c98}, {0x8c9a, 0x8c9a}, {0x8c9c, 0x8c9c}, {0x8c9e, 0x8c9e},
};
static constexpr id_range intel_spt_pch_acs_ranges[] = {
	{0xa110, 0xa11f}, {0xa167, 0xa16a}, {0x9d10, 0x9d1b}, {0xa290, 0xa29f}, {0xa2e7, 0xa2ee},
};

// The table length is deduced from the array, so these tables need no closing entry.
template <unsigned int N> static bool id_in(const id_range (&t)[N], u16 id)
{
	for (auto &r : t)
		if (id >= r.lo && id <= r.hi)
			return true;
	return false;
}

static bool pci_quirk_intel_pch_acs_match(struct pci_dev *dev)
{
	return pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT &&
	       id_in(intel_pch_acs_ranges, dev->device);
}

#define INTEL_LPC_RCBA_REG 0xf0
#define INTEL_LPC_RCBA_MASK 0xffffc000
#define INTEL_LPC_RCBA_ENABLE 1
#define INTEL_BSPR_REG 0x1104
#define INTEL_BSPR_REG_BPNPD (1 << 8)
#define INTEL_BSPR_REG_BPPD (1 << 9)
#define INTEL_UPDCR_REG 0x1014
#define INTEL_UPDCR_REG_MASK 0x3f
#define INTEL_MPC_REG 0xd8
#define INTEL_MPC_REG_IRBNCE (1 << 26)

// Sets up isolation through chipset registers, then marks the device. For a port that is not in
// its table it returns -ENOTTY, which lets the next row be tried; once the port matches, the
// result is 0 even if the registers cannot be mapped, and the search ends there.
static int enable_intel_pch_acs(struct pci_dev *dev)
{
	if (!pci_quirk_intel_pch_acs_match(dev))
		return -ENOTTY;
	u32 rcba;
	// The address of the register block is read from function 0 of device 31 on the same bus as
	// the port. Bit 0 tells whether the block is enabled, and the mask drops the low 14 bits:
	// 0xfed1c001 gives 0xfed1c000.
	pci_bus_read_config_dword(dev->bus, PCI_DEVFN(31, 0), INTEL_LPC_RCBA_REG, &rcba);
	void *rcba_mem = nullptr;
	if (rcba & INTEL_LPC_RCBA_ENABLE)
		rcba_mem = ioremap(rcba & INTEL_LPC_RCBA_MASK, 0x2000);
	if (!rcba_mem) {
		pci_warn(dev, "Failed to enable Intel PCH ACS quirk\n");
		return 0;
	}
	u32 bspr = reg_le(rcba_mem, INTEL_BSPR_REG) & (INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD);
	// The peer decodes matter only while at least one of the two bits is clear; with both set
	// UPDCR is left as it is.
	if (bspr != (INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD)) {
		u32 updcr = reg_le(rcba_mem, INTEL_UPDCR_REG);
		if (updcr & INTEL_UPDCR_REG_MASK) {
			pci_info(dev, "Disabling UPDCR peer decodes\n");
			set_le(rcba_mem, INTEL_UPDCR_REG, updcr & ~INTEL_UPDCR_REG_MASK);
		}
	}
	iounmap(rcba_mem);
	u32 mpc;
	pci_read_config_dword(dev, INTEL_MPC_REG, &mpc);
	if (!(mpc & INTEL_MPC_REG_IRBNCE)) {
		pci_info(dev, "Enabling MPC IRBNCE\n");
		pci_write_config_dword(dev, INTEL_MPC_REG, mpc | INTEL_MPC_REG_IRBNCE);
	}
	// Records that isolation was set up by other means than a standard ACS capability. It is
	// reached only when the register block could be mapped.
	dev->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
	pci_info(dev, "Intel PCH root port ACS workaround enabled\n");
	return 0;
}

static bool pci_quirk_intel_spt_pch_acs_match(struct pci_dev *dev)
{
	return pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT &&
	       id_in(intel_spt_pch_acs_ranges, dev->device);
}

// These ports keep capability and control as dwords, at ACS + 4 and ACS + 8.
#define INTEL_SPT_ACS_CTRL (PCI_ACS_CAP + 4)

static int enable_intel_spt_pch_acs(struct pci_dev *dev)
{
	if (!pci_quirk_intel_spt_pch_acs_match(dev))
		return -ENOTTY;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return -ENOTTY;
	u32 cap, ctrl;
	pci_read_config_dword(dev, pos + PCI_ACS_CAP, &cap);
	pci_read_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, &ctrl);
	// Turns on only those of the four controls that the capability offers, and keeps whatever was
	// already set: if just SV and RR are offered, CR and UF are not added.
	ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
	// ATS is never enabled here (there is no IOMMU to translate for), so
	// Translation Blocking is set wherever it is offered.
	if (cap & PCI_ACS_TB)
		ctrl |= PCI_ACS_TB;
	pci_write_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, ctrl);
	pci_info(dev, "Intel SPT PCH root port ACS workaround enabled\n");
	return 0;
}

static int disable_intel_spt_pch_acs_redir(struct pci_dev *dev)
{
	if (!pci_quirk_intel_spt_pch_acs_match(dev))
		return -ENOTTY;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return -ENOTTY;
	u32 ctrl;
	pci_read_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, &ctrl);
	// Takes away request redirect, completion redirect and egress control; the other controls,
	// such as Source Validation, keep their state.
	ctrl &= ~(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC);
	pci_write_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, ctrl);
	pci_info(dev, "Intel SPT PCH root port workaround: disabled ACS redirect\n");
	return 0;
}

// An operation left null is skipped in the search, so a row may offer only one of the two.
struct pci_dev_acs_ops {
	u16 vendor;
	u16 device;
	int (*enable_acs)(struct pci_dev *dev);
	int (*disable_acs_redir)(struct pci_dev *dev);
};

// Both rows match every device of the vendor; the functions themselves tell the ports apart by
// device ID and return -ENOTTY for those that are not theirs.
static const struct pci_dev_acs_ops pci_dev_acs_ops[] = {
	{0x8086, 0xffff, enable_intel_pch_acs, nullptr},
	{0x8086, 0xffff, enable_intel_spt_pch_acs, disable_intel_spt_pch_acs_redir},
};

static bool acs_ops_match(const struct pci_dev_acs_ops *p, const struct pci_dev *dev)
{
	return (p->vendor == dev->vendor || p->vendor == 0xffff) && (p->device == dev->device || p->device == 0xffff);
}

// Unlike pci_dev_specific_reset, a negative result does not end the search but moves on to the
// next matching row; that is how a port refused by the first row reaches the second.
int pci_dev_specific_enable_acs(struct pci_dev *dev)
{
	for (const auto &p : pci_dev_acs_ops)
		if (acs_ops_match(&p, dev) && p.enable_acs) {
			int ret = p.enable_acs(dev);
			if (ret >= 0)
				return ret;
		}
	return -ENOTTY;
}

int pci_dev_specific_disable_acs_redir(struct pci_dev *dev)
{
	for (const auto &p : pci_dev_acs_ops)
		if (acs_ops_match(&p, dev) && p.disable_acs_redir) {
			int ret = p.disable_acs_redir(dev);
			if (ret >= 0)
				return ret;
		}
	return -ENOTTY;
}

// The switch blocks configuration requests from a secondary-bus function
// that has not yet latched its bus and device numbers, as Source
// Validation would: it is off while the probe runs, and the function
// latches its numbers from a configuration write.
bool pci_idt_bus_read_vendor_id(struct pci_bus *bus, unsigned int devfn, u32 *l, int timeout)
{
	struct pci_dev *bridge = bus->self;
	// A root bus has no bridge device above it; the position is then 0 and the probe runs with
	// nothing switched off or restored.
	int pos = bridge ? pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_ACS) : 0;
	u16 ctrl = 0;
	bool sv_was_on = false;
	if (pos) {
		pci_read_config_word(bridge, pos + PCI_ACS_CTRL, &ctrl);
		if (ctrl & PCI_ACS_SV) {
			sv_was_on = true;
			pci_write_config_word(bridge, pos + PCI_ACS_CTRL, ctrl & ~PCI_ACS_SV);
		}
	}
	bool found = pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
	// The vendor ID is read-only, so the written 0 changes nothing; what matters is the
	// configuration write itself. It has to go out before Source Validation is restored below.
	if (found)
		pci_bus_write_config_word(bus, devfn, PCI_VENDOR_ID, 0);
	// Writes back the whole control word as it was read, and only if this function had changed it,
	// whether or not a device was found.
	if (sv_was_on)
		pci_write_config_word(bridge, pos + PCI_ACS_CTRL, ctrl);
	return found;
}
