// /proc/bus/pci over the configuration model: the readable size by
// privilege and header type, the aligned pieces, writes at the end, a
// user buffer that faults part-way (the bytes before it written, none of
// its own), and the ioctls.
#include "pci_model_fixture.h"

#include <zelvo/fs.h>
#include <zelvo/proc_fs.h>
#include <zelvo/uaccess.h>

#include "support/kcred.h"
#include "support/kboot.h"
#include "support/kmm.h"

namespace {

using pcimodel::fm;

// Each test calls the proc_bus_pci_ops handlers directly on one inode and file pair held by the
// fixture. A test scans its model, opens a device with open_on, then uses rd, wr or the ioctls on
// that open file, so only one open can be live at a time.
class PciProc : public pcimodel::PciModel {
protected:
	void SetUp() override
	{
		PciModel::SetUp();
		host_user_reset();
	}
	// The page rights go back to read-write because a_faulting_buffer_stops_the_write leaves a
	// page absent. The release is skipped when private_data is null, as in tests that never open
	// or whose open fails, and it runs while the model's devices are still set up.
	void TearDown() override
	{
		host_user_set_pages(HOST_USER_START, HOST_USER_SIZE, HOST_USER_RW);
		if (file.private_data)
			proc_bus_pci_ops.proc_release(&ino, &file);
		PciModel::TearDown();
	}
	// Both structures are cleared first, so an earlier open must be released before this is called
	// again or its private_data is lost.
	void open_on(struct pci_dev *d)
	{
		ino = {};
		ino.i_fs_private = d;
		file = {};
		file.f_inode = &ino;
		ASSERT_EQ(proc_bus_pci_ops.proc_open(&ino, &file), 0);
	}
	ssize_t rd(size_t n, loff_t pos, unsigned long buf = HOST_USER_START)
	{
		// The handler moves a copy of the position, so each call starts exactly where the test
		// says and nothing carries over.
		loff_t p = pos;
		return proc_bus_pci_ops.proc_read(&file, (char __user *)buf, n, &p);
	}
	ssize_t wr(size_t n, loff_t pos, unsigned long buf = HOST_USER_START)
	{
		loff_t p = pos;
		return proc_bus_pci_ops.proc_write(&file, (const char __user *)buf, n, &p);
	}
	struct inode ino = {};
	struct file file = {};
};

TEST_F(PciProc, readable_size_by_privilege)
{
	model.add(0, 0, pcimodel::endpoint(0x1234, 0x11e8, 0x00ff00));
	fm cb(0x1180, 0x0476, 0x060700, 2);
	model.add(0, 8, cb);
	scan_and_add();
	open_on(found(0, 0));
	EXPECT_EQ(rd(256, 0), 256) << "administrators read it all";
	EXPECT_EQ(*(u32 *)HOST_USER_START, 0x11e81234u) << "little-endian in the buffer";
	{
		// The ids are still root's, yet the read shrinks to the 64-byte header: the user id alone
		// does not give the full size.
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(rd(256, 0), 64);
		EXPECT_EQ(rd(16, 64), 0);
		// Cut at the 64-byte limit: 64 - 60 = 4.
		EXPECT_EQ(rd(16, 60), 4);
		proc_bus_pci_ops.proc_release(&ino, &file);
		open_on(found(0, 8));
		EXPECT_EQ(rd(256, 0), 128) << "a CardBus bridge shows more";
	}
	EXPECT_EQ(rd(4, 0, 0xc0000000), -EINVAL) << "not a user buffer";
}

TEST_F(PciProc, pieces_are_naturally_aligned)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	open_on(found(0, 0));
	// The scan has already used cycles, so only the difference counts.
	unsigned int before = model.cycles;
	EXPECT_EQ(rd(3, 1), 3);
	EXPECT_EQ(model.cycles - before, 2u) << "a byte and a word";
	before = model.cycles;
	// Offsets 1 to 14 split into a byte at 1, a word at 2, dwords at 4 and 8, a word at 12 and a
	// byte at 14.
	EXPECT_EQ(rd(14, 1), 14);
	EXPECT_EQ(model.cycles - before, 6u) << "byte, word, two dwords, word, byte";
	model.writes.clear();
	// A byte at 0x41, a word at 0x42 and a dword at 0x44, in that order.
	EXPECT_EQ(wr(7, 0x41), 7);
	std::vector<int> sizes;
	for (auto &w : model.writes)
		sizes.push_back(w.size);
	EXPECT_EQ(sizes, (std::vector<int>{1, 2, 4}));
	EXPECT_EQ(wr(4, 256), 0) << "at the configuration size";
	EXPECT_EQ(wr(8, 252), 4) << "cut at the end";
}

TEST_F(PciProc, a_faulting_buffer_stops_the_write)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	open_on(found(0, 0));
	// Four bytes before the page boundary, the rest in an absent page.
	unsigned long buf = HOST_USER_START + 4096 - 4;
	*(u32 *)buf = 0x11223344;
	host_user_set_pages(HOST_USER_START + 4096, 4096, HOST_USER_ABSENT);
	// A non-zero pattern in the second dword, so that a stray write of zeros would show.
	model.at(0, 0)->put32(0x44, 0x55667788);
	model.writes.clear();
	EXPECT_EQ(wr(8, 0x40, buf), 4);
	ASSERT_EQ(model.writes.size(), 1u);
	EXPECT_EQ(model.writes[0].where, 0x40);
	EXPECT_EQ(model.writes[0].val, 0x11223344u);
	EXPECT_EQ(model.at(0, 0)->get32(0x44), 0x55667788u) << "no zeros written for the unreachable bytes";
	model.writes.clear();
	// Here not one byte can be fetched, so the result is an error instead of a short count.
	EXPECT_EQ(wr(4, 0x44, HOST_USER_START + 4096), -EFAULT);
	EXPECT_TRUE(model.writes.empty());
}

TEST_F(PciProc, an_open_without_memory_fails)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	ino = {};
	ino.i_fs_private = found(0, 0);
	file = {};
	file.f_inode = &ino;
	{
		// The scope ends the forced failure before the teardown runs.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(proc_bus_pci_ops.proc_open(&ino, &file), -ENOMEM);
	}
	EXPECT_EQ(file.private_data, nullptr);
}

TEST_F(PciProc, ioctls)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	open_on(found(0, 0));
	EXPECT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434900, 0), pci_domain_nr(root));
	EXPECT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434902, 0), 0);
	EXPECT_EQ(((u32 *)file.private_data)[0], 1u);
	EXPECT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434901, 0), 0);
	EXPECT_EQ(((u32 *)file.private_data)[0], 0u);
	// Any non-zero argument is stored as 1, which the 7 shows.
	EXPECT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434903, 7), 0);
	EXPECT_EQ(((u32 *)file.private_data)[1], 1u);
	EXPECT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434904, 0), -EINVAL);
	// The low byte matches the accepted 0x50434900, but the rest of the command differs.
	EXPECT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434800, 0), -EINVAL);
}

} // namespace

namespace {

TEST_F(PciProc, bar_mapping_fits_both_modes)
{
	fm f = pcimodel::endpoint();
	f.set_bar(0, 0x4000);
	f.put32(PCI_BASE_ADDRESS_0, 0x40010000); // CPU 0xc0010000
	f.set_bar(1, 0x100, true);
	// Bit 0 marks an I/O BAR, leaving 0x2000 as its address.
	f.put32(PCI_BASE_ADDRESS_0 + 4, 0x2001);
	model.add(0, 0, f);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	const unsigned long mem_user = 0xc0010000 >> 12, io_user = 0x2000 >> 12;
	// For sysfs the offset counts pages from the start of the BAR; for /proc it is the page number
	// of the user-view address. BAR 0 has 0x4000 / 4096 = 4 pages, so offset 3 with one page fits,
	// while 3 + 2 = 5 does not. BAR 2 is never set up, so nothing fits it.
	struct {
		int bar;
		unsigned long pgoff, pages;
		enum pci_mmap_api api;
		bool fits;
	} cases[] = {
		{0, 0, 4, PCI_MMAP_SYSFS, true},
		{0, 3, 1, PCI_MMAP_SYSFS, true},
		{0, 3, 2, PCI_MMAP_SYSFS, false},
		{0, 4, 1, PCI_MMAP_SYSFS, false},
		{0, mem_user, 4, PCI_MMAP_PROCFS, true},
		{0, mem_user - 1, 1, PCI_MMAP_PROCFS, false},
		{0, mem_user + 3, 1, PCI_MMAP_PROCFS, true},
		{0, mem_user + 3, 2, PCI_MMAP_PROCFS, false},
		{0, 0, 1, PCI_MMAP_PROCFS, false},
		// A 256-byte I/O BAR is one page, at its bus address in /proc's view.
		{1, io_user, 1, PCI_MMAP_PROCFS, true},
		{1, 0, 1, PCI_MMAP_SYSFS, true},
		{1, 0, 2, PCI_MMAP_SYSFS, false},
		{2, 0, 1, PCI_MMAP_SYSFS, false},
	};
	for (auto &c : cases) {
		struct vm_area_struct vma = {};
		vma.start = 0x10000000;
		vma.end = vma.start + c.pages * 4096;
		vma.page_offset = c.pgoff;
		EXPECT_EQ(bar_mapping_fits(d, c.bar, &vma, c.api), c.fits) << c.bar << " " << std::hex << c.pgoff << " " << c.pages;
	}
}

// Mapping from /proc: the raw-I/O right, a BAR of the chosen kind that
// holds the area at its user-view address, and write-combining only on a
// prefetchable BAR.
TEST_F(PciProc, mapping_refusals)
{
	fm f = pcimodel::endpoint();
	f.set_bar(0, 0x1000);
	f.put32(PCI_BASE_ADDRESS_0, 0x40010000); // CPU 0xc0010000
	model.add(0, 0, f);
	scan_and_add();
	open_on(found(0, 0));
	ASSERT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434902, 0), 0);
	// The area has no mm, which is enough for the calls that must be refused; the one mapping that
	// succeeds builds its own area with an mm.
	auto map = [&](unsigned long pgoff) {
		struct vm_area_struct vma = {};
		vma.start = 0x10000000;
		vma.end = vma.start + 4096;
		vma.page_offset = pgoff;
		return proc_bus_pci_ops.proc_mmap(&file, &vma);
	};
	const unsigned long user = 0xc0010000 >> 12;
	{
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(map(user), -EPERM);
	}
	EXPECT_EQ(map(user + 1), -ENODEV) << "past the 4 KiB BAR";
	EXPECT_EQ(map(0), -ENODEV) << "not at its user-view address";
	{
		// A memory BAR on a page nobody claimed alone maps at its CPU address.
		struct mm_struct *mm = ktest_bare_mm_new();
		struct vm_area_struct vma = {};
		vma.mm = mm;
		vma.start = 0x10000000;
		vma.end = vma.start + 4096;
		vma.page_offset = user;
		EXPECT_EQ(proc_bus_pci_ops.proc_mmap(&file, &vma), 0);
		// The offset ends as the CPU page number, 0xc0010000 >> 12, which here equals the
		// user-view page passed in.
		EXPECT_EQ(vma.page_offset, 0xc0010UL);
		ktest_bare_mm_delete(mm);
		rcu_test_end_grace_period();
	}
	// Memory is still the chosen kind and the address still fits, so only the write-combining
	// request can cause the refusal.
	ASSERT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434903, 1), 0);
	EXPECT_EQ(map(user), -EINVAL) << "write-combining a non-prefetchable BAR";
	ASSERT_EQ(proc_bus_pci_ops.proc_ioctl(&file, 0x50434901, 0), 0);
	EXPECT_EQ(map(user), -ENODEV) << "no I/O BAR";
}

} // namespace
