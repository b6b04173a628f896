// Device-specific resets and ACS overrides over the configuration model
// and BAR models: which devices the tables pick, the NVMe, HiNIC and
// graphics register sequences with their time limits, the Intel PCH root
// port workaround, and the IDT switch's probe.
#include "pci_model_fixture.h"
#include "sim/pci_bar.h"
#include "support/kboot.h"

#include <functional>
#include <string>
#include <utility>

// A global counter that makes register mapping fail; a test that sets it must put it back to 0, or
// later mappings could fail too.
extern unsigned int host_ioremap_fail_count;

namespace {

using pcimodel::fm;

constexpr unsigned int exp_at = 0x40;
// The BAR register holds this bus address, while the register model sits at bar_cpu, 0x80000000
// higher. The reset code reaches the model only if the host bridge offset is applied to the BAR.
constexpr u32 bar_bus = 0x5f000000;
constexpr unsigned long bar_cpu = 0xdf000000;

// Advertises function level reset, so a test can count FLRs, and presets BAR 0 with an address as
// firmware would.
fm flr_endpoint(u16 vendor, u16 device, u32 class_prog = 0x020000)
{
	fm f(vendor, device, class_prog, 0);
	f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
	f.put_exp32(PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR);
	f.set_bar(0, 0x100000);
	f.put32(PCI_BASE_ADDRESS_0, bar_bus);
	return f;
}

class PciDevSpecific : public pcimodel::PciModel {
protected:
	// Resets sleep while they wait, so they need a task context. The body may capture locals by
	// reference because the task has finished before this returns. Probe calls, which pass true,
	// are made directly.
	void run_in_task(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("devspec", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	// Claiming puts the BARs into the resource tree at the addresses already programmed, instead
	// of assigning new ones.
	struct pci_dev *scan_claimed(unsigned int bus, unsigned int devfn)
	{
		scan_and_add();
		pci_bus_claim_resources(root);
		return found(bus, devfn);
	}
};

TEST_F(PciDevSpecific, chelsio_other_than_t4_leaves_it_to_the_next_method)
{
	fm &m = model.add(0, 0, flr_endpoint(0x1425, 0x5401));
	struct pci_dev *d = scan_claimed(0, 0);
	// The vendor matches but the device id does not: 0x5401 lies outside the 0x4xxx range. -ENOTTY
	// means "not handled here", so pci_reset_function goes on to its next method.
	EXPECT_EQ(pci_dev_specific_reset(d, true), -ENOTTY);
	EXPECT_EQ(pci_dev_specific_reset(d, false), -ENOTTY);
	EXPECT_EQ(m.flrs, 0u);
	int ret = 1;
	run_in_task([&] { ret = pci_reset_function(d); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(m.flrs, 1u) << "FLR, the next method, did the reset";
}

TEST_F(PciDevSpecific, chelsio_t4_resets_with_msix_on_and_command_back)
{
	fm f = flr_endpoint(0x1425, 0x4401);
	f.add_cap(0x60, PCI_CAP_ID_MSIX);
	// Bus mastering starts off, so the test can see the reset turn it on and later restore the
	// original command value.
	f.put16(PCI_COMMAND, PCI_COMMAND_MEMORY);
	fm &m = model.add(0, 0, f);
	struct pci_dev *d = scan_claimed(0, 0);
	// Set by hand so that the reset finds the capability; its flags word is then at 0x60 + 2 =
	// 0x62, the offset searched for below.
	d->msix_cap = 0x60;
	EXPECT_EQ(pci_dev_specific_reset(d, true), 0);
	// Drops the writes made by the scan, so that writes[0] is the first write of the reset itself.
	model.writes.clear();
	int ret = 1;
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(m.flrs, 1u);
	ASSERT_FALSE(model.writes.empty());
	EXPECT_EQ(model.writes[0].where, PCI_COMMAND);
	EXPECT_EQ(model.writes[0].val & PCI_COMMAND_MASTER, (u32)PCI_COMMAND_MASTER);
	bool msix_written = false;
	for (auto &w : model.writes)
		if (w.where == 0x62 && w.val == (PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL))
			msix_written = true;
	EXPECT_TRUE(msix_written);
	// The command register is restored last, after the FLR, which leaves bus mastering off again
	// as before.
	EXPECT_EQ(model.writes.back().where, PCI_COMMAND);
	EXPECT_EQ(m.get16(PCI_COMMAND), PCI_COMMAND_MEMORY);
}

TEST_F(PciDevSpecific, nvme_disabled_already_goes_straight_to_flr)
{
	fm &m = model.add(0, 0, flr_endpoint(0x144d, 0xa804, PCI_CLASS_STORAGE_EXPRESS));
	pci_bar_model bar(bar_cpu, 0x1000);
	struct pci_dev *d = scan_claimed(0, 0);
	EXPECT_EQ(pci_dev_specific_reset(d, true), 0);
	int ret = 1;
	unsigned long long t0 = ktest_clock_ns();
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(m.flrs, 1u);
	// The enable bit at 0x14 reads 0, so there is no controller to stop and no ready bit to wait
	// for.
	EXPECT_TRUE(bar.writes.empty()) << "the configuration was not written";
	EXPECT_LT(ktest_clock_ns() - t0, 1000000000ull);
}

TEST_F(PciDevSpecific, nvme_never_ready_times_out_after_its_capability)
{
	fm &m = model.add(0, 0, flr_endpoint(0x144d, 0xa804, PCI_CLASS_STORAGE_EXPRESS));
	pci_bar_model bar(bar_cpu, 0x1000);
	// The top byte of the capability is a timeout in units of 500 ms, counted from zero: (3 + 1) x
	// 500 ms = 2 s.
	bar.put_le32(0x00, 3u << 24); // 4 x 500 ms
	// Bit 0 is enable and bits 14 and 15 are the shutdown field; the disable step must clear both,
	// giving 0.
	bar.put_le32(0x14, 0x0000c001);
	// The ready bit stays set because nothing in the model clears it, which forces the timeout.
	bar.put_le32(0x1c, 1);
	struct pci_dev *d = scan_claimed(0, 0);
	KlogCapture log;
	int ret = 1;
	unsigned long long t0 = ktest_clock_ns();
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	unsigned long long spent = ktest_clock_ns() - t0;
	// A timeout is only logged: the FLR still follows and the reset reports success. The margin
	// above 2 s leaves room for the FLR's own wait.
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(bar.le32(0x14), 0u) << "enable and shutdown bits cleared";
	EXPECT_TRUE(log.contains("Timeout waiting for NVMe ready status to clear after disable")) << log.joined();
	EXPECT_GE(spent, 2000000000ull);
	EXPECT_LT(spent, 2300000000ull);
	EXPECT_EQ(m.flrs, 1u);
}

TEST_F(PciDevSpecific, nvme_needs_its_class_and_a_bar)
{
	// An AHCI class code with an NVMe entry's vendor and device id: the ids match, yet the class
	// check turns the device down.
	model.add(0, 0, flr_endpoint(0x144d, 0xa804, 0x010601));
	struct pci_dev *d = scan_claimed(0, 0);
	EXPECT_EQ(pci_dev_specific_reset(d, true), -ENOTTY);
}

// Registers that cannot be mapped leave the reset to the next method.
TEST_F(PciDevSpecific, nvme_whose_registers_cannot_be_mapped_is_not_reset)
{
	fm &m = model.add(0, 0, flr_endpoint(0x144d, 0xa804, PCI_CLASS_STORAGE_EXPRESS));
	pci_bar_model bar(bar_cpu, 0x1000);
	struct pci_dev *d = scan_claimed(0, 0);
	// The probe succeeds because it does not map the registers; the failure shows up only in the
	// real reset.
	ASSERT_EQ(pci_dev_specific_reset(d, true), 0);
	host_ioremap_fail_count = 1;
	int ret = 1;
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	host_ioremap_fail_count = 0;
	EXPECT_EQ(ret, -ENOTTY);
	EXPECT_EQ(m.flrs, 0u);
}

TEST_F(PciDevSpecific, hinic_without_the_flr_capability_is_untouched)
{
	fm &m = model.add(0, 0, flr_endpoint(0x19e5, 0x375e));
	pci_bar_model bar(bar_cpu, 0x2000);
	struct pci_dev *d = scan_claimed(0, 0);
	EXPECT_EQ(pci_dev_specific_reset(d, true), 0);
	int ret = 1;
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	// The capability bit in the big-endian word at 0x1000 reads 0. The probe does not look at it,
	// so it still returned 0 above.
	EXPECT_EQ(ret, -ENOTTY);
	EXPECT_TRUE(bar.writes.empty());
	EXPECT_EQ(m.flrs, 0u);
}

TEST_F(PciDevSpecific, hinic_resets_and_waits_for_the_acknowledgement)
{
	fm &m = model.add(0, 0, flr_endpoint(0x19e5, 0x375e));
	pci_bar_model bar(bar_cpu, 0x2000);
	bar.put_be32(0x1000, 1u << 30);
	// The firmware acknowledges 100 ms after the bit is set.
	unsigned long long set_at = 0;
	// Notes when the driver sets bit 18 of the word at 0xe80, the request that the firmware has to
	// acknowledge.
	bar.on_write = [&](unsigned long off, int, uint32_t v) {
		if (off == 0xe80 && (v & (1u << 18)))
			set_at = ktest_clock_ns();
	};
	// Hides bit 18 from the reader once 100 ms have passed. The stored word keeps the bit, so the
	// acknowledgement disappears when this hook is removed.
	bar.on_read = [&](unsigned long off, int, uint32_t v) {
		if (off == 0xe80 && set_at && ktest_clock_ns() - set_at >= 100000000ull)
			return v & ~(1u << 18);
		return v;
	};
	struct pci_dev *d = scan_claimed(0, 0);
	KlogCapture log;
	model.writes.clear();
	int ret = 1;
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(m.flrs, 1u);
	EXPECT_NE(set_at, 0u);
	// After the FLR the driver writes 0 to the read-only vendor id. The value is ignored, but a
	// configuration write lets the function capture its bus and device number again.
	bool vendor_written = false;
	for (auto &w : model.writes)
		vendor_written |= w.where == PCI_VENDOR_ID && w.val == 0;
	EXPECT_TRUE(vendor_written);
	EXPECT_FALSE(log.contains("Reset dev timeout")) << log.joined();

	// Never acknowledged: the warning after 15 s.
	bar.on_read = nullptr;
	unsigned long long t0 = ktest_clock_ns();
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	// As with NVMe, a missing acknowledgement gives a warning and not an error. The logged
	// 0x00040000 is bit 18, still set.
	EXPECT_EQ(ret, 0);
	EXPECT_GE(ktest_clock_ns() - t0, 15000000000ull);
	EXPECT_TRUE(log.contains("Reset dev timeout, FLR ack reg: 0x00040000")) << log.joined();
}

TEST_F(PciDevSpecific, graphics_reset_sequence_and_its_timeout)
{
	model.add(0, 0, flr_endpoint(0x8086, 0x0166, 0x030000));
	pci_bar_model bar(bar_cpu, 0x100000);
	bar.put_le32(0xc7204, 0x3);
	// Bit 31 of this status word keeps the driver polling until its 10 s limit; the value
	// 0x40000000 used further down does not.
	bar.put_le32(0xc7200, 0x80000000);
	struct pci_dev *d = scan_claimed(0, 0);
	KlogCapture log;
	int ret = 1;
	unsigned long long t0 = ktest_clock_ns();
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	EXPECT_EQ(ret, 0);
	EXPECT_GE(ktest_clock_ns() - t0, 10000000000ull);
	EXPECT_TRUE(log.contains("timeout during reset")) << log.joined();
	ASSERT_GE(bar.writes.size(), 4u);
	EXPECT_EQ(bar.writes[0].off, 0x45010u);
	EXPECT_EQ(bar.le32(0x45010), 2u);
	EXPECT_EQ(bar.writes[1].off, 0xc2004u);
	EXPECT_EQ(bar.le32(0xc2004), 5u);
	// Bit 0 is cleared and the rest kept: 0x3 becomes 0x2.
	EXPECT_EQ(bar.le32(0xc7204), 2u);
	// The closing write is made even though the wait timed out, so the sequence is completed
	// either way.
	EXPECT_EQ(bar.writes.back().off, 0xd0100u);
	EXPECT_EQ(bar.le32(0xd0100), 2u);

	// Ready at once: no warning.
	bar.put_le32(0xc7200, 0x40000000);
	log.clear();
	run_in_task([&] { ret = pci_dev_specific_reset(d, false); });
	EXPECT_FALSE(log.contains("timeout during reset"));
}

TEST_F(PciDevSpecific, intel_pch_acs_without_root_complex_base)
{
	fm rp = pcimodel::bridge(0x010100);
	rp.put16(PCI_VENDOR_ID, 0x8086);
	rp.put16(PCI_DEVICE_ID, 0x1c10);
	rp.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ROOT_PORT);
	model.add(0, PCI_DEVFN(28, 0), rp);
	fm lpc(0x8086, 0x1c44, 0x060100, 0);
	// The quirk reads the register block's base from offset 0xf0 of the device at 31.0, where bit
	// 0 says whether it is enabled.
	lpc.put32(0xf0, 0xfed1c000); // enable bit clear
	model.add(0, PCI_DEVFN(31, 0), lpc);
	KlogCapture log;
	scan_and_add();
	struct pci_dev *d = found(0, PCI_DEVFN(28, 0));
	// The port is in the table, so the call returns 0 although the workaround failed. The log and
	// the missing device flag are what tell the two outcomes apart.
	EXPECT_EQ(pci_dev_specific_enable_acs(d), 0);
	EXPECT_TRUE(log.contains("Failed to enable Intel PCH ACS quirk")) << log.joined();
	EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK);
	EXPECT_FALSE(log.contains("Intel PCH root port ACS workaround enabled"));
}

TEST_F(PciDevSpecific, intel_pch_acs_with_its_register_block)
{
	fm rp = pcimodel::bridge(0x010100);
	rp.put16(PCI_VENDOR_ID, 0x8086);
	rp.put16(PCI_DEVICE_ID, 0x8d1e);
	rp.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ROOT_PORT);
	fm &m = model.add(0, PCI_DEVFN(28, 0), rp);
	fm lpc(0x8086, 0x8d44, 0x060100, 0);
	// Base 0xdf000000 plus the enable bit. It is used as a CPU address without the bridge offset,
	// so it equals bar_cpu, unlike the BARs above.
	lpc.put32(0xf0, 0xdf000001);
	model.add(0, PCI_DEVFN(31, 0), lpc);
	pci_bar_model rcba(bar_cpu, 0x2000);
	rcba.put_le32(0x1014, 0x1ff);
	scan_and_add();
	struct pci_dev *d = found(0, PCI_DEVFN(28, 0));
	KlogCapture log;
	EXPECT_EQ(pci_dev_specific_enable_acs(d), 0);
	// The low six bits, the peer decodes, are cleared and the others kept: 0x1ff & ~0x3f = 0x1c0.
	EXPECT_EQ(rcba.le32(0x1014), 0x1c0u);
	EXPECT_EQ(m.get32(0xd8), 1u << 26);
	EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK);
	EXPECT_TRUE(log.contains("Disabling UPDCR peer decodes")) << log.joined();
	EXPECT_TRUE(log.contains("Enabling MPC IRBNCE")) << log.joined();
	EXPECT_TRUE(log.contains("Intel PCH root port ACS workaround enabled")) << log.joined();
	// Both peer-decode bits set: the decodes are left.
	rcba.put_le32(0x1104, 0x300);
	rcba.put_le32(0x1014, 0x3f);
	log.clear();
	EXPECT_EQ(pci_dev_specific_enable_acs(d), 0);
	EXPECT_EQ(rcba.le32(0x1014), 0x3fu);
	EXPECT_FALSE(log.contains("Enabling MPC IRBNCE")) << "already set";
	// An endpoint of the list or an id outside it is not handled.
	d->pcie_flags_reg = (u16)(PCI_EXP_TYPE_ENDPOINT << 4);
	EXPECT_EQ(pci_dev_specific_enable_acs(d), -ENOTTY);
}

TEST_F(PciDevSpecific, intel_spt_acs_uses_dword_registers)
{
	fm rp = pcimodel::bridge(0x010100);
	rp.put16(PCI_VENDOR_ID, 0x8086);
	rp.put16(PCI_DEVICE_ID, 0xa2ee);
	rp.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ROOT_PORT);
	rp.add_ext_cap(0x100, PCI_EXT_CAP_ID_ACS);
	// On these ports the capability and control are dwords at 0x104 and 0x108, where the standard
	// layout has 16-bit words at 0x104 and 0x106.
	rp.put32(0x104, PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_TB);
	rp.put32(0x108, PCI_ACS_EC | PCI_ACS_CR);
	fm &m = model.add(0, 0, rp);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	KlogCapture log;
	// Written again after the scan, so that the call below starts from a known control value
	// whatever the scan did to it.
	m.put32(0x108, PCI_ACS_EC | PCI_ACS_CR);
	EXPECT_EQ(pci_dev_specific_enable_acs(d), 0);
	// The supported bits are added to what was set: 0x28 | 0x07 = 0x2f. EC and CR stay although
	// the capability does not list them.
	EXPECT_EQ(m.get32(0x108), (u32)(PCI_ACS_EC | PCI_ACS_CR | PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_TB));
	EXPECT_TRUE(log.contains("Intel SPT PCH root port ACS workaround enabled")) << log.joined();
	EXPECT_EQ(pci_dev_specific_disable_acs_redir(d), 0);
	// Disabling redirect removes RR, CR and EC: 0x2f & ~0x2c = 0x03.
	EXPECT_EQ(m.get32(0x108), (u32)(PCI_ACS_SV | PCI_ACS_TB));
	EXPECT_TRUE(log.contains("Intel SPT PCH root port workaround: disabled ACS redirect")) << log.joined();
	// The PCH (non-SPT) table has no redirect function.
	d->device = 0x1c10;
	EXPECT_EQ(pci_dev_specific_disable_acs_redir(d), -ENOTTY);
}

// An SPT root port without an ACS capability has nothing to work around.
TEST_F(PciDevSpecific, intel_spt_acs_needs_the_capability)
{
	fm rp = pcimodel::bridge(0x010100);
	rp.put16(PCI_VENDOR_ID, 0x8086);
	rp.put16(PCI_DEVICE_ID, 0xa110);
	rp.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ROOT_PORT);
	model.add(0, 0, rp);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// Only writes made by the two calls below should count, so those of the scan are dropped.
	model.writes.clear();
	EXPECT_EQ(pci_dev_specific_enable_acs(d), -ENOTTY);
	EXPECT_EQ(pci_dev_specific_disable_acs_redir(d), -ENOTTY);
	EXPECT_TRUE(model.writes.empty());
}

TEST_F(PciDevSpecific, idt_switch_probe_lifts_source_validation)
{
	fm sw = pcimodel::bridge(0x010100);
	sw.put16(PCI_VENDOR_ID, 0x111d);
	sw.put16(PCI_DEVICE_ID, 0x80b5);
	sw.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_DOWNSTREAM);
	sw.add_ext_cap(0x100, PCI_EXT_CAP_ID_ACS);
	// The control word at 0x106 starts with source validation on, the condition under which the
	// probe has to switch it off for a while.
	sw.put16(0x106, PCI_ACS_SV | PCI_ACS_RR);
	fm &s = model.add(0, 0, sw);
	model.add(1, 0, pcimodel::endpoint());
	scan_and_add();
	ASSERT_NE(found(1, 0), nullptr);
	EXPECT_TRUE(s.get16(0x106) & PCI_ACS_SV) << "restored";
	// The cleared write, the vendor-id write to the device, the restore.
	std::vector<std::pair<unsigned int, u32>> seen;
	for (auto &w : model.writes)
		if ((w.bus == 0 && w.where == 0x106) || (w.bus == 1 && w.devfn == 0 && w.where == PCI_VENDOR_ID))
			seen.push_back({w.bus, w.val});
	size_t at = 0;
	// The scan may write the control word at other times too, so the search anchors on the first
	// write to bus 1 and then checks its two neighbours.
	while (at < seen.size() && seen[at].first != 1)
		at++;
	ASSERT_TRUE(at > 0 && at + 1 < seen.size());
	EXPECT_EQ(seen[at].second, 0u);
	EXPECT_EQ(seen[at - 1].first, 0u);
	EXPECT_EQ(seen[at + 1].first, 0u);
	EXPECT_TRUE(seen[at + 1].second & PCI_ACS_SV);
	// The write before and the write after may differ in the SV bit alone: with a restored value
	// of 5 the earlier one must be 4.
	EXPECT_EQ(seen[at - 1].second, seen[at + 1].second & ~PCI_ACS_SV);
	size_t vendor_writes = 0;
	for (auto &p : seen)
		vendor_writes += p.first == 1;
	EXPECT_EQ(vendor_writes, 1u);
}

} // namespace
