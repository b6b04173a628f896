// Configuration access: what the caller is given for accesses refused
// before the bridge, failed by it, or made to a disconnected device; user
// accessors' error numbers and their wait while a reset blocks the device;
// the PCI Express capability registers a port type lacks; the generic
// memory-mapped operations' narrow writes.
#include "ktest.h"
#include "sim/pci_bus.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"

#include <zelvo/io.h>
#include <zelvo/pci.h>

namespace {

// Drives the configuration accessors against a model holding one function at devfn 0x08, using a
// bus and a device filled in by hand instead of scanned. The model's fail_status makes the host
// operation fail on request, and its cycles counter shows whether an access got as far as that
// operation. The model is reached through a static pointer that SetUp sets and TearDown clears, so
// one model is active at a time. The scheduler is booted once for the suite because the blocking
// test needs tasks. The generic memory-mapped operations bypass the model and work on the byte
// array ecam.
class PciAccess : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_sched_boot(); }
	void SetUp() override
	{
		pci_bus_model::active = &model;
		bus.ops = &pci_bus_model::ops;
		bus.dev.init_name = "0000:00";
		// Devfn 0x08 is device 1, function 0. The IDs make the dword at offset 0 read 0x12348086,
		// which the table-swapping test relies on.
		model.add(0, 0x08, pci_function_model(0x8086, 0x1234, 0x020000)).put32(0x40, 0x12345678);
		dev.bus = &bus;
		dev.devfn = 0x08;
		dev.error_state = pci_channel_io_normal;
	}
	void TearDown() override { pci_bus_model::active = nullptr; }
	pci_bus_model model;
	struct pci_bus bus = {};
	struct pci_dev dev = {};
};

TEST_F(PciAccess, status_codes_and_what_the_caller_is_left_with)
{
	// A case gives one access and its two outcomes: bus_status is the status of the bus accessor,
	// user_errno the error number the user accessor makes of it.
	struct {
		const char *what;
		int fail; // the host operation's status
		int where;
		int size;
		int bus_status;
		u32 bus_value; // 0x5a5a5a5a: left as it was
		int user_errno;
	} cases[] = {
		{"aligned word", 0, 0x40, 2, 0, 0x5678, 0},
		{"aligned dword", 0, 0x40, 4, 0, 0x12345678, 0},
		{"byte at an odd offset", 0, 0x43, 1, 0, 0x12, 0},
		{"word at 0x03", 0, 0x03, 2, PCIBIOS_BAD_REGISTER_NUMBER, 0x5a5a5a5a, -EINVAL},
		{"dword at 0x02", 0, 0x02, 4, PCIBIOS_BAD_REGISTER_NUMBER, 0x5a5a5a5a, -EINVAL},
		{"device not found", PCIBIOS_DEVICE_NOT_FOUND, 0x40, 4, PCIBIOS_DEVICE_NOT_FOUND, 0xffffffff, -ENODEV},
		{"word not found", PCIBIOS_DEVICE_NOT_FOUND, 0x40, 2, PCIBIOS_DEVICE_NOT_FOUND, 0xffff, -ENODEV},
		{"a status no code names", 0x82, 0x40, 4, 0x82, 0xffffffff, -ERANGE},
		{"bad register number", PCIBIOS_BAD_REGISTER_NUMBER, 0x40, 4, PCIBIOS_BAD_REGISTER_NUMBER, 0xffffffff,
		 -EFAULT},
		{"set failed", PCIBIOS_SET_FAILED, 0x40, 4, PCIBIOS_SET_FAILED, 0xffffffff, -EIO},
	};
	for (auto &c : cases) {
		model.fail_status = c.fail;
		// The difference in this counter shows whether the access reached the host operation.
		unsigned int before = model.cycles;
		// The outputs start with a recognisable pattern, so a value left alone can be told from
		// one that was written.
		u8 b = 0x5a;
		u16 w = 0x5a5a;
		u32 d = 0x5a5a5a5a, v;
		int st = c.size == 1 ? pci_bus_read_config_byte(&bus, 0x08, c.where, &b)
			 : c.size == 2 ? pci_bus_read_config_word(&bus, 0x08, c.where, &w)
				       : pci_bus_read_config_dword(&bus, 0x08, c.where, &d);
		v = c.size == 1 ? b : c.size == 2 ? w : d;
		// The "left as it was" marker is cut to the width of the access: 0x5a for a byte, 0x5a5a
		// for a word.
		u32 expect = c.bus_value == 0x5a5a5a5a ? (c.size == 1 ? 0x5a : c.size == 2 ? 0x5a5a : 0x5a5a5a5a) : c.bus_value;
		EXPECT_EQ(st, c.bus_status) << c.what;
		EXPECT_EQ(v, expect) << c.what;
		// PCIBIOS_BAD_REGISTER_NUMBER has two sources. With fail at 0 the alignment check refused
		// the access and no cycle ran; otherwise the model itself returned the code, after one
		// cycle.
		EXPECT_EQ(model.cycles - before, c.bus_status == PCIBIOS_BAD_REGISTER_NUMBER && !c.fail ? 0u : 1u)
			<< c.what << ": misaligned accesses never reach the bridge";

		// Reset before the second read, so that the all-ones check below cannot pass on what the
		// bus accessor left. The byte needs no reset because no byte case fails.
		w = 0x5a5a;
		d = 0x5a5a5a5a;
		int err = c.size == 1 ? pci_user_read_config_byte(&dev, c.where, &b)
			  : c.size == 2 ? pci_user_read_config_word(&dev, c.where, &w)
					: pci_user_read_config_dword(&dev, c.where, &d);
		EXPECT_EQ(err, c.user_errno) << c.what;
		// Failures from the host must leave all ones in the width read, 0xffff for a word. The
		// -EINVAL rows never got that far, so their output is not compared here.
		if (c.user_errno && c.user_errno != -EINVAL)
			EXPECT_EQ(c.size == 2 ? w : d, c.size == 2 ? 0xffffu : 0xffffffffu) << c.what;
	}
	model.fail_status = 0;
	// A negative status from the operation passes through the user accessors unchanged.
	EXPECT_EQ(pcibios_err_to_errno(-EAGAIN), -EAGAIN);
	// These codes do not appear in the table above, so the conversion is checked directly.
	EXPECT_EQ(pcibios_err_to_errno(PCIBIOS_FUNC_NOT_SUPPORTED), -ENOENT);
	EXPECT_EQ(pcibios_err_to_errno(PCIBIOS_BAD_VENDOR_ID), -ENOTTY);
	EXPECT_EQ(pcibios_err_to_errno(PCIBIOS_BUFFER_TOO_SMALL), -ENOSPC);
	// With the model answering normally again, the refusal can only come from the odd offset.
	EXPECT_EQ(pci_user_write_config_word(&dev, 0x41, 1), -EINVAL);
}

TEST_F(PciAccess, a_disconnected_device_reads_all_ones_and_drops_writes)
{
	dev.error_state = pci_channel_io_perm_failure;
	unsigned int before = model.cycles;
	u8 b = 0;
	u16 w = 0;
	u32 d = 0;
	EXPECT_EQ(pci_read_config_byte(&dev, 0x40, &b), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(pci_read_config_word(&dev, 0x40, &w), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(pci_read_config_dword(&dev, 0x40, &d), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(b, 0xff);
	EXPECT_EQ(w, 0xffff);
	EXPECT_EQ(d, 0xffffffffu);
	EXPECT_EQ(pci_write_config_byte(&dev, 0x40, 0), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(pci_write_config_word(&dev, 0x40, 0), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(pci_write_config_dword(&dev, 0x40, 0), PCIBIOS_DEVICE_NOT_FOUND);
	// Neither the three reads nor the three writes may have reached the host operation.
	EXPECT_EQ(model.cycles, before);
	EXPECT_EQ(model.at(0, 0x08)->get32(0x40), 0x12345678u);
	// The user accessors do not look: the device still answers them.
	EXPECT_EQ(pci_user_read_config_dword(&dev, 0x40, &d), 0);
	// The stored value also confirms that the zeros written above were dropped.
	EXPECT_EQ(d, 0x12345678u);
}

TEST_F(PciAccess, pcie_registers_a_port_type_lacks)
{
	// The device holds 0x1234 in each case, so a different answer must come from the accessor. The
	// 0x0040 given for ports without a slot is the presence detect state bit, which 0x1234 does
	// not have set.
	struct {
		const char *what;
		unsigned int version, type;
		bool slot;
		int reg;
		u16 value; // what the device holds
		u16 read;  // what the accessor gives
		bool write_reaches;
	} cases[] = {
		{"slot status of a slot-less root port", 2, PCI_EXP_TYPE_ROOT_PORT, false, PCI_EXP_SLTSTA, 0x1234, 0x0040, false},
		{"slot status of a root port with a slot", 2, PCI_EXP_TYPE_ROOT_PORT, true, PCI_EXP_SLTSTA, 0x1234, 0x1234, true},
		{"slot status of a slot-less downstream port", 2, PCI_EXP_TYPE_DOWNSTREAM, false, PCI_EXP_SLTSTA, 0x1234,
		 0x0040, false},
		{"slot status of an endpoint", 2, PCI_EXP_TYPE_ENDPOINT, true, PCI_EXP_SLTSTA, 0x1234, 0, false},
		{"root control of an endpoint", 2, PCI_EXP_TYPE_ENDPOINT, false, PCI_EXP_RTCTL, 0x1234, 0, false},
		{"root control of a root port", 2, PCI_EXP_TYPE_ROOT_PORT, false, PCI_EXP_RTCTL, 0x1234, 0x1234, true},
		{"root control of an event collector", 2, PCI_EXP_TYPE_RC_EC, false, PCI_EXP_RTCTL, 0x1234, 0x1234, true},
		{"device control 2 of version 1", 1, PCI_EXP_TYPE_ENDPOINT, false, PCI_EXP_DEVCTL2, 0x1234, 0, false},
		{"device control 2 of version 2", 2, PCI_EXP_TYPE_ENDPOINT, false, PCI_EXP_DEVCTL2, 0x1234, 0x1234, true},
		{"link control of an integrated endpoint", 2, PCI_EXP_TYPE_RC_END, false, PCI_EXP_LNKCTL, 0x1234, 0, false},
		{"link control 2 of version 1", 1, PCI_EXP_TYPE_ROOT_PORT, false, PCI_EXP_LNKCTL2, 0x1234, 0, false},
		{"link control 2 of version 2", 2, PCI_EXP_TYPE_ROOT_PORT, false, PCI_EXP_LNKCTL2, 0x1234, 0x1234, true},
		{"an offset past the registers", 2, PCI_EXP_TYPE_ROOT_PORT, false, 0x34, 0x1234, 0, false},
	};
	for (auto &c : cases) {
		// A new function goes in at devfn 0x10 on each pass, so a write from the previous case
		// does not carry over.
		pci_function_model &f = model.add(0, 0x10, pci_function_model(0x8086, 0x5678, 0x060400, 1));
		f.add_pcie_cap(0x40, c.version, c.type, c.slot);
		// Stored after the capability is laid down, so that the case's value is the one that
		// stays.
		f.put16(0x40 + c.reg, c.value);
		struct pci_dev pd = {};
		pd.bus = &bus;
		pd.devfn = 0x10;
		pd.error_state = pci_channel_io_normal;
		// This finds the capability through configuration reads, so the bus and devfn must be
		// filled in first. The accessors then depend on the pcie_cap it records.
		set_pcie_port_type(&pd);
		ASSERT_EQ(pd.pcie_cap, 0x40) << c.what;
		u16 v = 0x5a5a;
		// A register the port type lacks is not an error: the call returns 0 and still writes the
		// output, replacing 0x5a5a.
		EXPECT_EQ(pcie_capability_read_word(&pd, c.reg, &v), 0) << c.what;
		EXPECT_EQ(v, c.read) << c.what;
		EXPECT_EQ(pcie_capability_write_word(&pd, c.reg, 0x00ff), 0) << c.what;
		// A dropped write also returns 0, so the register itself has to be inspected.
		EXPECT_EQ(model.at(0, 0x10)->get16(0x40 + c.reg), c.write_reaches ? 0x00ff : c.value) << c.what;
	}
	// Odd offsets are refused, and the value is 0, not all ones.
	struct pci_dev pd = {};
	// This describes the function that the last loop pass left at devfn 0x10, a version 2 root
	// port.
	pd.bus = &bus;
	pd.devfn = 0x10;
	set_pcie_port_type(&pd);
	u16 v = 0x5a5a;
	u32 d = 0x5a5a5a5a;
	EXPECT_EQ(pcie_capability_read_word(&pd, 0x11, &v), PCIBIOS_BAD_REGISTER_NUMBER);
	EXPECT_EQ(v, 0);
	// 0x12 is even but not a multiple of 4, so it would do for a word and is refused for a dword.
	EXPECT_EQ(pcie_capability_read_dword(&pd, 0x12, &d), PCIBIOS_BAD_REGISTER_NUMBER);
	EXPECT_EQ(d, 0u);
	EXPECT_EQ(pcie_capability_write_dword(&pd, 0x0e, 1), PCIBIOS_BAD_REGISTER_NUMBER);
	// A failed read of an implemented register gives 0 and the failure.
	model.fail_status = PCIBIOS_DEVICE_NOT_FOUND;
	EXPECT_EQ(pcie_capability_read_word(&pd, PCI_EXP_DEVCTL, &v), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(v, 0);
	// The read-modify-write must hand the failure back instead of reporting success.
	EXPECT_EQ(pcie_capability_clear_and_set_word_locked(&pd, PCI_EXP_RTCTL, 0, 0x10), PCIBIOS_DEVICE_NOT_FOUND);
	model.fail_status = 0;
	// A function that is not PCI Express implements nothing.
	struct pci_dev plain = {};
	// The port type is never set up here, so pcie_cap stays 0. Slot status then reads 0, not the
	// 0x0040 of a port without a slot.
	plain.bus = &bus;
	plain.devfn = 0x08;
	EXPECT_EQ(pcie_capability_read_word(&plain, PCI_EXP_SLTSTA, &v), 0);
	EXPECT_EQ(v, 0);
}

TEST_F(PciAccess, clear_and_set_keeps_the_other_bits)
{
	pci_function_model &f = model.add(0, 0x10, pci_function_model(0x8086, 0x5678, 0x060400, 1));
	f.add_pcie_cap(0x40, 2, PCI_EXP_TYPE_ROOT_PORT);
	f.put16(0x40 + PCI_EXP_RTCTL, 0x000f);
	f.put32(0x40 + PCI_EXP_DEVCTL2, 0xf0f0f0f0);
	struct pci_dev pd = {};
	pd.bus = &bus;
	pd.devfn = 0x10;
	set_pcie_port_type(&pd);
	// Bits are cleared before they are set: 0x000f without 0x0003 is 0x000c, and adding 0x0010
	// gives 0x001c.
	EXPECT_EQ(pcie_capability_clear_and_set_word_locked(&pd, PCI_EXP_RTCTL, 0x0003, 0x0010), 0);
	EXPECT_EQ(f.get16(0x40 + PCI_EXP_RTCTL), 0x001c);
	// The unlocked variant does the same arithmetic: 0x001c loses 0x0010 and gains 0x0100, giving
	// 0x010c.
	EXPECT_EQ(pcie_capability_clear_and_set_word_unlocked(&pd, PCI_EXP_RTCTL, 0x0010, 0x0100), 0);
	EXPECT_EQ(f.get16(0x40 + PCI_EXP_RTCTL), 0x010c);
	// The dword form must reach the upper half too: only the top four bits go, and bit 0 is added.
	EXPECT_EQ(pcie_capability_clear_and_set_dword(&pd, PCI_EXP_DEVCTL2, 0xf0000000, 0x00000001), 0);
	EXPECT_EQ(f.get32(0x40 + PCI_EXP_DEVCTL2), 0x00f0f0f1u);
}

// Memory-mapped configuration space of one function: map_bus hands out
// addresses into a byte array behind a register model (so that a 32-bit
// access sees the bytes as a big-endian processor would), or null for
// other functions.
u8 ecam[256];
// Builds the value with the lowest address as the most significant byte, so bytes 04 05 06 07
// arrive as 0x04050607 and the accessor has to swap them.
u32 ecam_read(struct host_mmio_model *, unsigned long off, int width)
{
	u32 v = 0;
	for (int i = 0; i < width; i++)
		v = v << 8 | ecam[off + i];
	return v;
}
// The mirror of ecam_read: the least significant byte goes to the highest address, and v shifts
// down as i does.
void ecam_write(struct host_mmio_model *, unsigned long off, int width, u32 v)
{
	for (int i = width - 1; i >= 0; i--, v >>= 8)
		ecam[off + i] = (u8)v;
}
// The null result is what the generic operations have to turn into PCIBIOS_DEVICE_NOT_FOUND.
void *ecam_map(struct pci_bus *, unsigned int devfn, int where) { return devfn == 0 ? ecam + where : nullptr; }
struct pci_ops ecam_ops = {.map_bus = ecam_map, .read = pci_generic_config_read, .write = pci_generic_config_write};
struct pci_ops ecam32_ops = {
	.map_bus = ecam_map, .read = pci_generic_config_read32, .write = pci_generic_config_write32};

TEST_F(PciAccess, generic_operations_over_a_mapped_space)
{
	struct host_mmio_model mmio = {(unsigned long)ecam, sizeof(ecam), ecam_read, ecam_write, nullptr, nullptr};
	// Accesses in the address range of ecam now go to ecam_read and ecam_write. The descriptor is
	// on the stack, so it must be unregistered before the test returns.
	host_mmio_register(&mmio);
	struct pci_bus b = {};
	b.dev.init_name = "0000:00";
	// The generic functions are called directly below, but take their map_bus from this table.
	b.ops = &ecam_ops;
	// Each byte holds its own offset, so expected values can be read off the address: the dword at
	// 4 is 0x07060504.
	for (int i = 0; i < 256; i++)
		ecam[i] = (u8)i;
	u32 v;
	// Little-endian words and dwords, whatever the processor's order.
	EXPECT_EQ(pci_generic_config_read(&b, 0, 0x04, 4, &v), 0);
	EXPECT_EQ(v, 0x07060504u);
	EXPECT_EQ(pci_generic_config_read(&b, 0, 0x06, 2, &v), 0);
	EXPECT_EQ(v, 0x0706u);
	EXPECT_EQ(pci_generic_config_read(&b, 0, 0x07, 1, &v), 0);
	EXPECT_EQ(v, 0x07u);
	EXPECT_EQ(pci_generic_config_write(&b, 0, 0x08, 2, 0xbeef), 0);
	EXPECT_EQ(ecam[8], 0xef);
	EXPECT_EQ(ecam[9], 0xbe);
	// The byte after the word must be untouched, which shows that the write was 16 bits wide.
	EXPECT_EQ(ecam[10], 10);
	EXPECT_EQ(pci_generic_config_read(&b, 8, 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(pci_generic_config_write(&b, 8, 0, 4, 0), PCIBIOS_DEVICE_NOT_FOUND);

	// Dword-only controllers: narrow reads are cut out of the dword.
	b.ops = &ecam32_ops;
	// The dword at 4 is 0x07060504; shifted right by 16 and cut to 16 bits it gives 0x0706.
	EXPECT_EQ(pci_generic_config_read32(&b, 0, 0x06, 2, &v), 0);
	EXPECT_EQ(v, 0x0706u);
	EXPECT_EQ(pci_generic_config_read32(&b, 0, 0x05, 1, &v), 0);
	EXPECT_EQ(v, 0x05u);
	KlogCapture log;
	const char *warning = "1-byte config write to 0000:00:00.0 offset 0x6 may corrupt adjacent RW1C bits";
	// The byte is merged into the dword at 4 and all four bytes are written back. Neighbours keep
	// their values here, but in a real device writing back a 1 can clear an RW1C bit, hence the
	// warning.
	EXPECT_EQ(pci_generic_config_write32(&b, 0, 0x06, 1, 0xaa), 0);
	EXPECT_EQ(ecam[6], 0xaa);
	EXPECT_EQ(ecam[7], 7);
	EXPECT_EQ(ecam[4], 4);
	EXPECT_TRUE(log.contains(warning)) << log.joined();
	// A second narrow write on the same bus still merges properly but must not warn again.
	EXPECT_EQ(pci_generic_config_write32(&b, 0, 0x0a, 2, 0x1234), 0);
	EXPECT_EQ(ecam[10], 0x34);
	EXPECT_EQ(ecam[11], 0x12);
	// A full dword needs no merge, so there is nothing to warn about.
	EXPECT_EQ(pci_generic_config_write32(&b, 0, 0x0c, 4, 0x11223344), 0);
	EXPECT_EQ(ecam[0x0c], 0x44);
	size_t warnings = 0;
	// Counts the messages with the common part of the text, whatever size and offset they name.
	for (const std::string &t : log.texts())
		warnings += t.find("may corrupt adjacent RW1C bits") != std::string::npos;
	EXPECT_EQ(warnings, 1u) << "once per bus: " << log.joined();
	// Another bus warns again.
	struct pci_bus b2 = {};
	b2.dev.init_name = "0000:01";
	b2.number = 1;
	b2.ops = &ecam32_ops;
	// The record of having warned belongs to the bus, so a first narrow write on b2 is reported
	// although b has warned before.
	EXPECT_EQ(pci_generic_config_write32(&b2, 0, 0x06, 2, 0), 0);
	EXPECT_TRUE(log.contains("2-byte config write to 0000:01:00.0 offset 0x6")) << log.joined();
	host_mmio_unregister(&mmio);
}

TEST_F(PciAccess, user_accesses_wait_while_a_reset_blocks_the_device)
{
	EXPECT_TRUE(pci_cfg_access_trylock(&dev));
	EXPECT_FALSE(pci_cfg_access_trylock(&dev)) << "already blocked";
	EXPECT_TRUE(dev.block_cfg_access);

	u32 seen = 0;
	// 1 is neither success nor a negative error number, so finding it unchanged means the read has
	// not returned.
	int ret = 1;
	// The lambda holds references to locals, so the task has to finish before the test returns.
	struct task_struct *reader = ktest_task_create("cfg-reader", [&] { ret = pci_user_read_config_dword(&dev, 0x40, &seen); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(reader)) << "the read waits while the device is blocked";
	EXPECT_EQ(ret, 1);
	// The reset's own accesses go through meanwhile.
	EXPECT_EQ(pci_write_config_dword(&dev, 0x40, 0xcafef00d), 0);
	// Unblocking lets the waiting reader proceed.
	pci_cfg_access_unlock(&dev);
	EXPECT_TRUE(ktest_run_until_done(reader));
	EXPECT_EQ(ret, 0);
	// Had the read run before the write, it would have seen the 0x12345678 from SetUp.
	EXPECT_EQ(seen, 0xcafef00du) << "the read ran after the reset's write";
	ktest_task_put(reader);

	// A lock taken while blocked waits too, and then holds the device.
	pci_cfg_access_lock(&dev);
	bool locked = false;
	struct task_struct *locker = ktest_task_create("cfg-locker", [&] {
		pci_cfg_access_lock(&dev);
		locked = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(locked);
	pci_cfg_access_unlock(&dev);
	EXPECT_TRUE(ktest_run_until_done(locker));
	EXPECT_TRUE(locked);
	// The block belongs to the device and not to the task that took it: the locker has finished,
	// yet the device stays blocked until the unlock below.
	EXPECT_TRUE(dev.block_cfg_access);
	ktest_task_put(locker);
	pci_cfg_access_unlock(&dev);
	EXPECT_FALSE(dev.block_cfg_access);
}

TEST_F(PciAccess, unlocking_an_unblocked_device_warns_and_stays_unblocked)
{
	// The warning is announced before it is provoked, and the count then checks that exactly one
	// was raised.
	ktest_expect_warning("drivers/pci/access.cpp:");
	unsigned int warnings = ktest_warning_count();
	pci_cfg_access_unlock(&dev);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_FALSE(dev.block_cfg_access);
	// The surplus unlock must leave the state usable for a normal lock and unlock.
	EXPECT_TRUE(pci_cfg_access_trylock(&dev));
	pci_cfg_access_unlock(&dev);
}

TEST_F(PciAccess, set_ops_swaps_the_table)
{
	// The previous table is returned so that the caller can put it back, as is done below.
	struct pci_ops *old = pci_bus_set_ops(&bus, &pci_absent_ops);
	EXPECT_EQ(old, &pci_bus_model::ops);
	u32 d = 0;
	EXPECT_EQ(pci_bus_read_config_dword(&bus, 0x08, 0, &d), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(d, 0xffffffffu);
	EXPECT_EQ(pci_bus_set_ops(&bus, old), &pci_absent_ops);
	EXPECT_EQ(pci_bus_read_config_dword(&bus, 0x08, 0, &d), 0);
	EXPECT_EQ(d, 0x12348086u);
}

} // namespace
