// The pciconfig system calls over the configuration model: widths, the
// administrator check, a missing device and a failing read answering all
// ones, an unknown length touching nothing, and a buffer that faults.
#include "pci_model_fixture.h"

#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <arch/ptrace.h>

#include <cstdint>
#include <vector>

#include "support/kcred.h"

namespace {

// Calls the configuration system calls through a hand-built register frame, with a simulated user
// page as the data buffer. Each test starts with one function at device 0x11, whose devfn is 0x11
// << 3 = 0x88; 0x90 is device 0x12, which is absent. Tests may unmap the user page, so teardown
// maps it back before the base fixture is taken down.
class PciSyscall : public pcimodel::PciModel {
protected:
	void SetUp() override
	{
		PciModel::SetUp();
		host_user_reset();
		model.add(0, PCI_DEVFN(0x11, 0), pcimodel::endpoint(0x1234, 0x11e8, 0x00ff00));
		scan_and_add();
	}
	void TearDown() override
	{
		host_user_set_pages(HOST_USER_START, HOST_USER_SIZE, HOST_USER_RW);
		PciModel::TearDown();
	}
	long call(long (*fn)(struct pt_regs *), unsigned long bus, unsigned long devfn, unsigned long off,
		  unsigned long len, unsigned long buf = HOST_USER_START)
	{
		struct pt_regs regs = {};
		regs.gpr[3] = bus;
		regs.gpr[4] = devfn;
		regs.gpr[5] = off;
		regs.gpr[6] = len;
		regs.gpr[7] = buf;
		return fn(&regs);
	}
	// Touches the user page directly from the test, so it must not be used while the page is set
	// absent.
	static u32 &ubuf() { return *(u32 *)HOST_USER_START; }
};

TEST_F(PciSyscall, reads_by_width)
{
	ubuf() = 0;
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x88, 0, 4), 0);
	EXPECT_EQ(ubuf(), 0x11e81234u);
	// Clearing the word first shows that a narrow read stores only its own width. The ID bytes are
	// 34 12 e8 11, so two bytes at offset 2 give 0x11e8 and one byte at offset 1 gives 0x12.
	ubuf() = 0;
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x88, 2, 2), 0);
	EXPECT_EQ(ubuf(), 0x11e8u);
	ubuf() = 0;
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x88, 1, 1), 0);
	EXPECT_EQ(ubuf(), 0x12u);
}

TEST_F(PciSyscall, refusals_store_all_ones_but_a_bad_length_stores_nothing)
{
	// The pattern would reveal a store: length 3 leaves it intact, while the absent device
	// replaces it with ones.
	ubuf() = 0x5a5a5a5a;
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x88, 0, 3), -EINVAL);
	EXPECT_EQ(ubuf(), 0x5a5a5a5au);
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x90, 0, 4), -ENODEV);
	EXPECT_EQ(ubuf(), 0xffffffffu);
	ubuf() = 0;
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x90, 0, 2), -ENODEV);
	EXPECT_EQ(ubuf(), 0xffffu);
	ubuf() = 0;
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x90, 0, 1), -ENODEV);
	EXPECT_EQ(ubuf(), 0xffu);
	{
		// The user and group are root but the last argument is 0, and both calls are still
		// refused, so being uid 0 is not enough.
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		ubuf() = 0;
		EXPECT_EQ(call(sys_pciconfig_read, 0, 0x88, 0, 4), -EPERM);
		EXPECT_EQ(ubuf(), 0xffffffffu);
		EXPECT_EQ(call(sys_pciconfig_write, 0, 0x88, 0x3c, 1), -EPERM);
	}
	// A failing read: all ones and -EIO.
	model.fail_status = PCIBIOS_SET_FAILED;
	ubuf() = 0;
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x88, 0, 4), -EIO);
	model.fail_status = 0;
	EXPECT_EQ(ubuf(), 0xffffffffu);
	// A buffer outside user space: nothing stored.
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x90, 0, 4, 0xc0000000), -ENODEV);
	// A buffer that faults on success: -EFAULT.
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	// The device read works but its result cannot be stored, so the call reports -EFAULT instead
	// of 0.
	EXPECT_EQ(call(sys_pciconfig_read, 0, 0x88, 0, 4), -EFAULT);
}

TEST_F(PciSyscall, writes_by_width)
{
	*(u8 *)HOST_USER_START = 0x0b;
	EXPECT_EQ(call(sys_pciconfig_write, 0, 0x88, PCI_INTERRUPT_LINE, 1), 0);
	EXPECT_EQ(model.at(0, 0x88)->get8(PCI_INTERRUPT_LINE), 0x0b);
	*(u16 *)HOST_USER_START = 0x0006;
	EXPECT_EQ(call(sys_pciconfig_write, 0, 0x88, PCI_COMMAND, 2), 0);
	EXPECT_EQ(model.at(0, 0x88)->get16(PCI_COMMAND), 0x0006);
	ubuf() = 0x12345678;
	EXPECT_EQ(call(sys_pciconfig_write, 0, 0x88, 0x40, 4), 0);
	EXPECT_EQ(model.at(0, 0x88)->get32(0x40), 0x12345678u);
	EXPECT_EQ(call(sys_pciconfig_write, 0, 0x88, 0x40, 3), -EINVAL);
	EXPECT_EQ(call(sys_pciconfig_write, 0, 0x90, 0x40, 4), -ENODEV);
	// With a valid device, length and buffer, only the model's failure remains to produce -EIO.
	model.fail_status = PCIBIOS_SET_FAILED;
	EXPECT_EQ(call(sys_pciconfig_write, 0, 0x88, 0x40, 4), -EIO);
	model.fail_status = 0;
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	// Earlier writes are forgotten here, so an empty list proves that the faulting buffer stopped
	// the call before it reached the device.
	model.writes.clear();
	EXPECT_EQ(call(sys_pciconfig_write, 0, 0x88, 0x40, 4), -EFAULT);
	EXPECT_TRUE(model.writes.empty());
}

} // namespace
