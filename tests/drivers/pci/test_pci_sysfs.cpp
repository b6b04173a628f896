// The PCI sysfs files over the configuration model: text files by name in
// the groups the bus and device types publish, their visibility rules, the
// configuration file's readable size and pieces, the exclusive-range
// warning, the ROM switch, the reset value, the resource listing, the BAR
// files' port accesses and mapping checks, and when the hand-made files
// may be made.
#include "pci_model_fixture.h"

#include <string>
#include <initializer_list>
#include <algorithm>

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/fs.h>
#include <zelvo/mm_types.h>
#include <zelvo/panic.h>
#include <zelvo/sysfs.h>
#include <zelvo/string.h>
#include <zelvo/io.h>

#include "support/kcred.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "../../../drivers/pci/pci.h"

namespace {

using pcimodel::fm;

// How many stored records since the capture contain the text.
int count(const KlogCapture &log, const std::string &needle)
{
	// Records are counted, not occurrences: a record holding the text twice adds one.
	int n = 0;
	for (const std::string &t : log.texts())
		n += t.find(needle) != std::string::npos;
	return n;
}

// A null group means the name was not found; otherwise exactly one of attr and bin is set. The
// index is the position within that one array, which is what the visibility callbacks expect.
struct found_attr {
	const struct attribute_group *group = nullptr;
	struct attribute *attr = nullptr;
	struct bin_attribute *bin = nullptr;
	int index = 0;
};

// Walks the null-terminated list of groups and returns the first match, text files before binary
// ones within a group. Either array may be absent. Visibility is not consulted, so a file hidden
// for some function is still found.
found_attr find_attr(const struct attribute_group *const *groups, const char *name)
{
	for (; *groups; groups++) {
		const struct attribute_group *g = *groups;
		for (int i = 0; g->attrs && g->attrs[i]; i++)
			if (!strcmp(g->attrs[i]->name, name))
				return {g, g->attrs[i], nullptr, i};
		for (int i = 0; g->bin_attrs && g->bin_attrs[i]; i++)
			if (!strcmp(g->bin_attrs[i]->attr.name, name))
				return {g, nullptr, g->bin_attrs[i], i};
	}
	return {};
}

// The bus type's groups are searched first, so they win if a name is in both sets.
found_attr any_attr(const char *name)
{
	found_attr a = find_attr(pci_dev_groups, name);
	return a.group ? a : find_attr(pci_dev_attr_groups, name);
}

// The helpers call a file's callbacks directly, so neither its mode nor its visibility stands in
// the way: a test can store to a file that visible() would deny. The class also keeps the global
// pci_sysfs_ready, which tests flip, from leaking into the next test.
class PciSysfs : public pcimodel::PciModel {
protected:
	void SetUp() override
	{
		PciModel::SetUp();
		saved_ready = pci_sysfs_ready;
	}
	void TearDown() override
	{
		// The base class goes first, so the model is taken down under the value the test left;
		// only then is the saved one put back.
		PciModel::TearDown();
		pci_sysfs_ready = saved_ready;
	}
	bool saved_ready = false;

	// Whether the device model would make the file for the function.
	bool visible(struct pci_dev *d, const char *name)
	{
		found_attr a = any_attr(name);
		EXPECT_TRUE(a.group) << name;
		if (!a.group)
			return false;
		// A group without a callback shows all its files. With one, the mode it returns is read as
		// a truth value: zero means the file is not made.
		if (a.attr)
			return !a.group->is_visible || a.group->is_visible(&d->dev.kobj, a.attr, a.index);
		return !a.group->is_bin_visible || a.group->is_bin_visible(&d->dev.kobj, a.bin, a.index);
	}
	std::string show(struct pci_dev *d, const char *name)
	{
		found_attr a = any_attr(name);
		if (!a.attr)
			return "no such file";
		struct device_attribute *da = container_of(a.attr, struct device_attribute, attr);
		// Show routines get a whole page-aligned page, as sysfs would give them. The buffer is
		// reused, so the text is copied into the returned string.
		alignas(4096) static char buf[4096];
		ssize_t n = da->show(&d->dev, da, buf);
		// Errors become text that no file prints: -EIO, which is -5, reads as "E-5".
		return n < 0 ? "E" + std::to_string(n) : std::string(buf, (size_t)n);
	}
	ssize_t store(struct pci_dev *d, const char *name, const std::string &text)
	{
		found_attr a = any_attr(name);
		// -9999 lies outside the errno range, so a missing file cannot be mistaken for a refusal
		// by the callback.
		if (!a.attr)
			return -9999;
		struct device_attribute *da = container_of(a.attr, struct device_attribute, attr);
		return da->store(&d->dev, da, text.c_str(), text.size());
	}
	ssize_t bin(struct pci_dev *d, const char *name, bool write, char *buf, loff_t off, size_t count)
	{
		found_attr a = any_attr(name);
		if (!a.bin)
			return -9999;
		struct file f = {};
		// The file is built anew on each call with the credentials of that moment, so a
		// surrounding as_user scope governs what the read may see.
		f.f_cred = current_cred();
		return write ? a.bin->write(&f, &d->dev.kobj, a.bin, buf, off, count)
			     : a.bin->read(&f, &d->dev.kobj, a.bin, buf, off, count);
	}
};

TEST_F(PciSysfs, identity_files_read_as_their_formats)
{
	fm f = pcimodel::endpoint(0x1234, 0x11e8, 0x00ff00);
	// Offsets 0x2c and 0x2e hold the subsystem vendor and device, 0x08 the revision. Devfn 0x88 is
	// device 0x11, function 0.
	f.put16(0x2c, 0xabcd);
	f.put16(0x2e, 0x0102);
	f.put8(0x08, 0x10);
	model.add(0, 0x88, f);
	scan_and_add();
	struct pci_dev *d = found(0, 0x88);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(show(d, "vendor"), "0x1234\n");
	EXPECT_EQ(show(d, "device"), "0x11e8\n");
	EXPECT_EQ(show(d, "subsystem_vendor"), "0xabcd\n");
	EXPECT_EQ(show(d, "subsystem_device"), "0x0102\n");
	EXPECT_EQ(show(d, "revision"), "0x10\n");
	EXPECT_EQ(show(d, "class"), "0x00ff00\n");
	EXPECT_EQ(show(d, "modalias"), "pci:v00001234d000011E8sv0000ABCDsd00000102bc00scFFi00\n");
	// CPU 0 alone is bit 0 in the mask form, hence 1, and number 0 in the list form.
	EXPECT_EQ(show(d, "local_cpus"), "1\n");
	EXPECT_EQ(show(d, "local_cpulist"), "0\n");
	// The file gives the mask's width, not its value: the highest bit set here is 31, so 32 bits.
	// A zero mask has no highest bit and must give 0.
	d->dma_mask = 0xffffffffULL;
	EXPECT_EQ(show(d, "dma_mask_bits"), "32\n");
	d->dma_mask = 0;
	EXPECT_EQ(show(d, "dma_mask_bits"), "0\n");
	EXPECT_EQ(show(d, "power_state"), std::string(pci_power_name(d->current_state)) + "\n");
	EXPECT_EQ(show(d, "ari_enabled"), "0\n");
	EXPECT_EQ(show(d, "devspec"), "") << "no device-tree node";
}

TEST_F(PciSysfs, resource_lists_eleven_lines_for_a_bridge_and_seven_for_an_endpoint)
{
	model.add(0, 0, pcimodel::bridge(0x000100));
	model.add(0, 8, pcimodel::endpoint());
	scan_and_add();
	auto lines = [](const std::string &s) { return std::count(s.begin(), s.end(), '\n'); };
	// Seven lines are the six BARs and the ROM; a bridge adds four slots for its windows.
	EXPECT_EQ(lines(show(found(0, 0), "resource")), 11);
	EXPECT_EQ(lines(show(found(0, 8), "resource")), 7);
	// One line is 57 characters: start, end and flags at 18 each, two spaces and the newline. An
	// unused BAR still gets its line, so line numbers stay tied to BAR numbers.
	EXPECT_EQ(show(found(0, 8), "resource").substr(0, 57),
		  "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
}

TEST_F(PciSysfs, visibility_follows_the_functions_kind)
{
	model.add(0, 0, pcimodel::bridge(0x000100));
	model.add(0, 8, pcimodel::endpoint(0x1234, 0x0002, 0x030000));
	model.add(0, 16, pcimodel::endpoint(0x1234, 0x0002, 0x030100));
	scan_and_add();
	struct pci_dev *br = found(0, 0), *vga = found(0, 8), *other = found(0, 16);
	EXPECT_TRUE(visible(br, "secondary_bus_number"));
	EXPECT_FALSE(visible(vga, "secondary_bus_number")) << "bridges only";
	EXPECT_TRUE(visible(vga, "boot_vga"));
	EXPECT_FALSE(visible(other, "boot_vga")) << "class 0x0301 is not VGA";
	EXPECT_FALSE(visible(vga, "current_link_speed")) << "not PCI Express";
	EXPECT_TRUE(visible(vga, "remove"));
	// The flag is set by hand and taken back at once, so the checks after it see an ordinary
	// function again.
	vga->is_virtfn = 1;
	EXPECT_FALSE(visible(vga, "remove")) << "no hot-plug files for virtual functions";
	vga->is_virtfn = 0;
	EXPECT_FALSE(visible(vga, "rom")) << "no ROM";
	EXPECT_FALSE(visible(vga, "vpd"));
	EXPECT_FALSE(visible(vga, "resource0_resize"));
	// Both numbers read 1 although the third byte of 0x000100, the subordinate number, is 0: the
	// scan has settled the bus range.
	EXPECT_EQ(show(br, "secondary_bus_number"), "1\n");
	EXPECT_EQ(show(br, "subordinate_bus_number"), "1\n");
}

// A resizable BAR at its smallest size (code 0, 1 MiB) has its file.
TEST_F(PciSysfs, a_resizable_bar_at_its_smallest_size_has_its_file)
{
	fm e = pcimodel::endpoint();
	e.set_bar(0, 0x100000);
	// The extended capability header carries version 1 in bits 16 to 19 and no next pointer. In
	// the next register, bit 4 says that 1 MiB is supported; in the control register, bits 5 to 7
	// hold the number of resizable BARs.
	e.put32(0x100, PCI_EXT_CAP_ID_REBAR | 1u << 16);
	e.put32(0x104, 1u << 4);
	e.put32(0x108, 1u << 5); // one BAR: BAR 0, size code 0
	model.add(0, 0, e);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// Extended capabilities begin at 0x100, past the 256 bytes of conventional space, so the size
	// is raised by hand before the capability is looked for.
	d->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	EXPECT_TRUE(visible(d, "resource0_resize"));
	EXPECT_FALSE(visible(d, "resource1_resize"));
}

TEST_F(PciSysfs, config_readable_size_by_privilege_and_pieces)
{
	model.add(0, 0, pcimodel::endpoint(0x1234, 0x11e8, 0x00ff00));
	// Header type 2 is a CardBus bridge, whose standard header is 128 bytes long instead of 64.
	fm cb(0x1180, 0x0476, 0x060700, 2);
	model.add(0, 8, cb);
	scan_and_add();
	struct pci_dev *d = found(0, 0), *cardbus = found(0, 8);
	EXPECT_TRUE(visible(d, "config"));
	EXPECT_EQ(any_attr("config").bin->size, 256u);
	char buf[256] = {};
	EXPECT_EQ(bin(d, "config", false, buf, 0, 256), 256);
	EXPECT_EQ(*(u32 *)buf, 0x11e81234u) << "little-endian";
	{
		// The ids remain root's while the rights go, so the shorter reads below depend on
		// capabilities and not on the user id.
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(bin(d, "config", false, buf, 0, 256), 64);
		EXPECT_EQ(bin(d, "config", false, buf, 64, 4), 0);
		// The request is cut at the readable limit: from 60 only 64 - 60 = 4 bytes are left. At 64
		// itself the read gives 0, like the end of a file, and not an error.
		EXPECT_EQ(bin(d, "config", false, buf, 60, 16), 4);
		EXPECT_EQ(bin(cardbus, "config", false, buf, 0, 256), 128);
	}
	unsigned int before = model.cycles;
	// Accesses are naturally aligned, so three bytes from offset 1 take a byte to reach the even
	// offset 2, then a word. The count is a difference because the scan has used cycles already.
	EXPECT_EQ(bin(d, "config", false, buf, 1, 3), 3);
	EXPECT_EQ(model.cycles - before, 2u) << "a byte, then a word";
	EXPECT_EQ(bin(d, "config", true, buf, 256, 4), 0) << "a write at the end writes nothing";
}

TEST_F(PciSysfs, a_write_into_the_drivers_exclusive_range_warns_once_and_taints)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// The claim covers 0x40 to 0x4f inclusive. Four bytes at 0x3c end at 0x3f and a write at 0x50
	// starts one past the end, so the two quiet writes touch the claim from either side.
	struct resource *claim = __request_region(&d->driver_exclusive_resource, 0x40, 0x10, "test", IORESOURCE_EXCLUSIVE);
	ASSERT_NE(claim, nullptr);
	char buf[4] = {1, 2, 3, 4};
	KlogCapture log;
	EXPECT_EQ(bin(d, "config", true, buf, 0x3c, 4), 4) << "outside: no word";
	EXPECT_EQ(count(log, "Unexpected write to kernel-exclusive config offset"), 0);
	EXPECT_EQ(bin(d, "config", true, buf, 0x50, 4), 4) << "just past it";
	EXPECT_EQ(count(log, "Unexpected write to kernel-exclusive config offset"), 0);
	EXPECT_EQ(bin(d, "config", true, buf, 0x4f, 1), 1) << "the write still goes ahead";
	EXPECT_EQ(count(log, "Unexpected write to kernel-exclusive config offset 4f"), 1) << "its last byte";
	EXPECT_TRUE(test_taint(TAINT_USER));
	EXPECT_EQ(bin(d, "config", true, buf, 0x40, 2), 2);
	EXPECT_EQ(count(log, "Unexpected write to kernel-exclusive config offset"), 1) << "once";
	// Bytes reach the register little-endian, the lowest first.
	char line[1] = {0x5a};
	// This register is at 0x3c, where the first write above put 1, so reading back 0x5a shows that
	// this write arrived.
	EXPECT_EQ(bin(d, "config", true, line, PCI_INTERRUPT_LINE, 1), 1);
	EXPECT_EQ(model.at(0, 0)->get8(PCI_INTERRUPT_LINE), 0x5a);
	// Start and length must be those of the claim, and it has to go before the fixture removes the
	// device that holds the resource tree.
	__release_region(&d->driver_exclusive_resource, 0x40, 0x10);
}

TEST_F(PciSysfs, command_files_check_their_values_and_rights)
{
	model.add(0, 0, pcimodel::endpoint());
	model.add(0, 8, pcimodel::bridge(0x000100));
	scan_and_add();
	struct pci_dev *d = found(0, 0), *br = found(0, 8);
	// Text that is no number has to be refused before anything is done: a "remove" that acted
	// would take away d, which the rest of the test uses.
	for (const char *name : {"remove", "rescan", "enable", "msi_bus", "broken_parity_status", "reset"})
		EXPECT_EQ(store(d, name, "x"), -EINVAL) << name;
	EXPECT_EQ(store(br, "reset_subordinate", "x"), -EINVAL);
	EXPECT_EQ(store(d, "reset", "2"), -EINVAL);
	EXPECT_EQ(store(d, "reset", "x"), -EINVAL);
	// Disabling is an error only while the function is not enabled; the same write succeeds
	// further down, after the enabling one.
	EXPECT_EQ(store(d, "enable", "0"), -EIO) << "not enabled";
	EXPECT_EQ(store(d, "enable", "zz"), -EINVAL);
	{
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(store(d, "enable", "1"), -EPERM);
		EXPECT_EQ(store(d, "msi_bus", "0"), -EPERM);
		EXPECT_EQ(store(br, "reset_subordinate", "1"), -EPERM);
	}
	EXPECT_EQ(store(d, "enable", "1"), 1);
	EXPECT_EQ(show(d, "enable"), "1\n");
	EXPECT_EQ(store(d, "enable", "0"), 1);
	EXPECT_EQ(show(d, "enable"), "0\n");

	KlogCapture log;
	EXPECT_EQ(show(br, "msi_bus"), "1\n");
	// On a bridge the file governs the bus behind it; on an endpoint it sets that function's own
	// no_msi, as the write to d shows.
	EXPECT_EQ(store(br, "msi_bus", "0"), 1);
	EXPECT_EQ(show(br, "msi_bus"), "0\n");
	EXPECT_EQ(count(log, "MSI/MSI-X disallowed for future drivers of devices on this bus"), 1);
	EXPECT_EQ(store(d, "msi_bus", "0"), 1);
	EXPECT_TRUE(d->no_msi);
	// The shorter text is the common part of the two messages, so it counts both, while the longer
	// one above matches the bridge's alone.
	EXPECT_EQ(count(log, "MSI/MSI-X disallowed for future drivers"), 2) << "the bridge's and the function's";
	// The value is kept as a flag: 7 is accepted and reads back as 1.
	EXPECT_EQ(store(d, "broken_parity_status", "7"), 1);
	EXPECT_EQ(show(d, "broken_parity_status"), "1\n");
}

// The bus type's and a bus's "rescan" files: a number, and only a non-zero
// one scans again.
TEST_F(PciSysfs, bus_rescan_files_take_a_number)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	found_attr t = find_attr(pci_bus_groups, "rescan"), b = find_attr(pcibus_groups, "rescan");
	ASSERT_NE(t.attr, nullptr);
	ASSERT_NE(b.attr, nullptr);
	// The two files share a name but not a type: one is a bus_attr whose store takes the bus type,
	// the other a device_attribute whose store takes the bus's device. Each needs its own
	// container_of().
	struct bus_attr *type_rescan = container_of(t.attr, struct bus_attr, attr);
	struct device_attribute *bus_rescan = container_of(b.attr, struct device_attribute, attr);
	EXPECT_EQ(type_rescan->store(&pci_bus_type, "x", 1), -EINVAL);
	EXPECT_EQ(bus_rescan->store(&root->dev, bus_rescan, "x", 1), -EINVAL);
	// Added to the model after the scan, so only a rescan can find it. Writing 0 is still accepted
	// and returns its length.
	model.add(0, 8, pcimodel::endpoint());
	EXPECT_EQ(bus_rescan->store(&root->dev, bus_rescan, "0", 1), 1);
	EXPECT_EQ(found(0, 8), nullptr) << "zero scans nothing";
	EXPECT_EQ(bus_rescan->store(&root->dev, bus_rescan, "1", 1), 1);
	EXPECT_NE(found(0, 8), nullptr);
}

TEST_F(PciSysfs, the_rom_file_is_switched_by_writes)
{
	fm f = pcimodel::endpoint();
	// Index 6 is the ROM's slot, PCI_ROM_RESOURCE, after the six BARs.
	f.set_bar(6, 0x8000);
	model.add(0, 0, f);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	ASSERT_TRUE(visible(d, "rom"));
	char buf[16] = {};
	EXPECT_EQ(bin(d, "rom", false, buf, 0, 4), -EINVAL) << "off until enabled";
	char one[] = "1";
	EXPECT_EQ(bin(d, "rom", true, one, 0, 1), 1);
	EXPECT_TRUE(d->rom_attr_enabled);
	char zero[] = "0\n";
	// Switching off takes the digit 0 and a newline, two bytes at offset 0. Any of the three
	// conditions missing leaves the ROM on, as the two writes after this one show.
	EXPECT_EQ(bin(d, "rom", true, zero, 0, 2), 2);
	EXPECT_FALSE(d->rom_attr_enabled);
	EXPECT_EQ(bin(d, "rom", true, zero, 1, 2), 2);
	EXPECT_TRUE(d->rom_attr_enabled) << "only at offset 0";
	EXPECT_EQ(bin(d, "rom", true, zero, 0, 1), 1);
	EXPECT_TRUE(d->rom_attr_enabled) << "only exactly two bytes";
	// Enabled, but with no address the ROM cannot be mapped.
	d->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_UNSET;
	EXPECT_EQ(bin(d, "rom", false, buf, 0, 4), -EIO);
}

TEST_F(PciSysfs, bar_files_wait_for_the_late_step_and_io_bars_take_whole_ports)
{
	fm f = pcimodel::endpoint();
	f.set_bar(0, 0x100, true);
	f.set_bar(1, 0x1000, false, PCI_BASE_ADDRESS_MEM_PREFETCH);
	model.add(0, 0, f);
	// Cleared before the scan, since adding a function would otherwise make its BAR files already.
	pci_sysfs_ready = false;
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	EXPECT_EQ(create_dev_resource_files(d), -EACCES);
	EXPECT_EQ(d->res_attr[0], nullptr);
	pci_sysfs_ready = true;
	ASSERT_EQ(create_dev_resource_files(d), 0);
	ASSERT_NE(d->res_attr[0], nullptr);
	EXPECT_STREQ(d->res_attr[0]->attr.name, "resource0");
	EXPECT_EQ(d->res_attr_wc[0], nullptr) << "I/O is not prefetchable";
	// Only a prefetchable memory BAR gets the second, write-combining file.
	ASSERT_NE(d->res_attr_wc[1], nullptr);
	EXPECT_STREQ(d->res_attr_wc[1]->attr.name, "resource1_wc");
	EXPECT_EQ(d->res_attr[0]->size, 0x100u);

	struct bin_attribute *io = d->res_attr[0];
	struct file file = {};
	char buf[4] = {};
	EXPECT_EQ(io->read(&file, &d->dev.kobj, io, buf, 0, 3), -EINVAL) << "no 3-byte port access";
	// 0xfe + 4 is 0x102, past the 0x100 ports, and a port access cannot be shortened, so this is
	// an error. An offset wholly beyond the BAR reads as end of file instead.
	EXPECT_EQ(io->read(&file, &d->dev.kobj, io, buf, 0xfe, 4), -EINVAL) << "past the BAR's end";
	EXPECT_EQ(io->read(&file, &d->dev.kobj, io, buf, 0x100, 1), 0) << "beyond it";
	// The port window: memory standing in for the mapped I/O space.
	static u8 ports[0x10000];
	unsigned long saved_io_base = isa_io_base;
	// Port numbers are added to this base to form an address, so accesses now land in the array.
	// The reads before this point are turned down without touching a port and need no window.
	isa_io_base = (unsigned long)ports;
	// The BAR's last port is its start plus 0xff; it must index into the array, which the next
	// line checks.
	unsigned long last = (unsigned long)pci_resource_end(d, 0);
	ASSERT_LT(last, sizeof(ports));
	ports[last] = 0x5c;
	EXPECT_EQ(io->read(&file, &d->dev.kobj, io, buf, 0xff, 1), 1) << "its last port";
	EXPECT_EQ((u8)buf[0], 0x5c);
	buf[0] = 0x12;
	buf[1] = 0x34;
	EXPECT_EQ(io->write(&file, &d->dev.kobj, io, buf, 0xfe, 2), 2);
	EXPECT_EQ(ports[last - 1], 0x34) << "little-endian on the bus";
	EXPECT_EQ(ports[last], 0x12);
	isa_io_base = saved_io_base;
	EXPECT_EQ(d->res_attr[1]->read, nullptr) << "memory BARs are only mapped";

	// A mapping must fit the BAR.
	struct vm_area_struct vma = {};
	vma.start = 0x10000000;
	vma.end = vma.start + 2 * PAGE_SIZE;
	vma.page_offset = 0;
	struct bin_attribute *mem = d->res_attr[1];
	EXPECT_EQ(mem->mmap(&file, &d->dev.kobj, mem, &vma), -EINVAL) << "two pages of a one-page BAR";
	// This takes the attributes off the device, so io and mem must not be used after it.
	remove_dev_resource_files(d);
	EXPECT_EQ(d->res_attr[0], nullptr);
	EXPECT_EQ(d->res_attr_wc[1], nullptr);
}

TEST_F(PciSysfs, mapping_a_range_checks_the_bar_size)
{
	fm f = pcimodel::endpoint();
	f.set_bar(0, 0x2000);
	model.add(0, 0, f);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	struct vm_area_struct vma = {};
	vma.start = 0x10000000;
	vma.end = vma.start + PAGE_SIZE;
	// 0x2000 bytes are pages 0 and 1, so a one-page mapping at page 2 begins exactly at the end:
	// its length fits the BAR, its offset does not.
	vma.page_offset = 2;
	EXPECT_EQ(mmap_resource_range(d, 0, &vma, pci_mmap_mem, 0), -EINVAL) << "page 2 of a two-page BAR";
}

TEST_F(PciSysfs, a_bound_driver_blocks_enable_and_bar_resizing)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// The driver is never registered; the files look only for a non-null pointer. It lives on this
	// stack, so the pointer is cleared before the fixture takes the device down.
	struct device_driver drv = {};
	d->dev.driver = &drv;
	EXPECT_EQ(store(d, "enable", "1"), -EBUSY);
	// This function has no resizable BAR at all, so -EBUSY shows that the bound driver is checked
	// first.
	EXPECT_EQ(store(d, "resource0_resize", "1"), -EBUSY);
	d->dev.driver = nullptr;
	EXPECT_EQ(show(d, "enable"), "0\n") << "nothing enabled";
}

TEST_F(PciSysfs, resource_files_without_memory_leave_none)
{
	fm f = pcimodel::endpoint();
	f.set_bar(0, 0x1000);
	f.set_bar(1, 0x100000, false, PCI_BASE_ADDRESS_MEM_PREFETCH);
	model.add(0, 0, f);
	pci_sysfs_ready = true;
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// The scan ran with the flag set and made the files itself; they are removed so that each
	// attempt below starts from none.
	remove_dev_resource_files(d);
	ASSERT_EQ(d->res_attr[0], nullptr);
	// Failing the first, second and third allocation in turn stops the work at different points.
	// Whatever was made before the failure has to be undone, or the pointers checked after each
	// pass would not be null.
	for (unsigned long n : {1ul, 2ul, 3ul}) {
		SCOPED_TRACE(n);
		{
			auto fail = ScopedAllocFailure::nth(n);
			EXPECT_EQ(create_dev_resource_files(d), -ENOMEM);
		}
		EXPECT_EQ(d->res_attr[0], nullptr);
		EXPECT_EQ(d->res_attr[1], nullptr);
		EXPECT_EQ(d->res_attr_wc[1], nullptr);
	}
	// Success after three failed attempts also shows that no file name was left behind to collide
	// with.
	EXPECT_EQ(create_dev_resource_files(d), 0);
	EXPECT_NE(d->res_attr[0], nullptr);
	EXPECT_NE(d->res_attr_wc[1], nullptr);
}

TEST_F(PciSysfs, legacy_files_that_cannot_be_made_are_reported_and_leave_nothing)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	pci_sysfs_ready = false;
	// The call is used without a result, so whether it worked shows only in the bus's pointers and
	// the log.
	create_bus_legacy_files(root);
	EXPECT_EQ(root->legacy_io, nullptr) << "not before the late step";
	pci_sysfs_ready = true;
	// Without memory for the records: reported, nothing made.
	KlogCapture log;
	{
		auto fail = ScopedAllocFailure::nth(1);
		create_bus_legacy_files(root);
	}
	EXPECT_EQ(root->legacy_io, nullptr);
	EXPECT_EQ(root->legacy_mem, nullptr);
	EXPECT_EQ(count(log, "could not create legacy I/O port and ISA memory resources in sysfs"), 1);
	create_bus_legacy_files(root);
	ASSERT_NE(root->legacy_io, nullptr);
	EXPECT_EQ(root->legacy_io->size, 0xffffu);
	// 0x100000 is the first 1 MiB, the ISA memory range.
	EXPECT_EQ(root->legacy_mem->size, 0x100000u);
	char buf[4];
	struct file f = {};
	EXPECT_EQ(root->legacy_io->read(&f, &root->dev.kobj, root->legacy_io, buf, 0, 3), -EINVAL);
	// Ports are accessed 1, 2 or 4 bytes at a time. The size has to be refused before the buffer
	// is read, as it holds only 4 bytes, and before a port is touched, as no port window is set up
	// here.
	EXPECT_EQ(root->legacy_io->write(&f, &root->dev.kobj, root->legacy_io, buf, 0, 8), -EINVAL);
	remove_bus_legacy_files(root);
	EXPECT_EQ(root->legacy_io, nullptr);
}

// A bus behind a bridge is a device of its own from its creation, with its
// legacy files once the late step has run.
TEST_F(PciSysfs, a_child_bus_is_registered_with_its_legacy_files)
{
	// Nothing is placed behind the bridge: the child bus comes from the bridge's own bus numbers,
	// not from a function found on it.
	model.add(0, 0, pcimodel::bridge(0x010100));
	// Set before the scan, because the legacy files are made while the child bus is being created
	// and this test does not ask for them later.
	pci_sysfs_ready = true;
	scan_and_add();
	struct pci_dev *br = found(0, 0);
	ASSERT_NE(br, nullptr);
	struct pci_bus *child = br->subordinate;
	ASSERT_NE(child, nullptr);
	EXPECT_TRUE(pci_device_in_model(&child->dev));
	EXPECT_STREQ(dev_name(&child->dev), "0000:01");
	EXPECT_NE(child->legacy_io, nullptr);
}

} // namespace
