// Finding functions on a bus model: which id dwords mean nothing is
// there, the wait for a function answering with retry status, BAR sizing,
// headers that contradict their class, bridge windows, the extended
// space's alias test, device numbers below PCI Express ports, and the
// two-pass numbering of the buses behind bridges.
#include "pci_model_fixture.h"
#include "support/kboot.h"

namespace {

using fm = pci_function_model;

// Bridges of this id are hot-plug bridges (the PCI Express slot code that
// would say so comes later).
constexpr u16 hp_vendor = 0xabcd, hp_device = 0x0bb0;
// Runs as a header fixup while the device is being set up, so the flag is in place before the
// bridges of that bus are given their numbers.
void mark_hotplug(struct pci_dev *dev) { dev->is_hotplug_bridge = 1; }
DECLARE_PCI_FIXUP_HEADER(hp_vendor, hp_device, mark_hotplug);

// Vendor and device share the first dword, the vendor in the low half, so the default reads as
// 0x00021234. The last argument is the header type: 0 here and 1 for the bridge below.
fm endpoint(u16 device = 0x0002) { return fm(0x1234, device, 0x020000, 0); }
// The default buses value of 0 stands for a bridge that firmware left unnumbered. The dword holds
// primary, secondary, subordinate and latency timer, lowest byte first.
fm bridge(u32 buses = 0, u16 vendor = 0x1234, u16 device = 0x0001)
{
	fm f(vendor, device, 0x060400, 1);
	f.put32(PCI_PRIMARY_BUS, buses);
	return f;
}

// Gives a test an empty model, a controller and, on demand, a root bus. The usual order is to add
// functions to the model, call scan(), then compare what the kernel found with what the model's
// registers hold.
class PciProbe : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		// A function-local static, so the bus type is registered on the first call and not again
		// if the suite is set up more than once in one process.
		static int registered = bus_register(&pci_bus_type);
		ASSERT_EQ(registered, 0);
	}
	void SetUp() override
	{
		pci_bus_model::active = &model;
		hose = pcibios_alloc_controller(nullptr);
		ASSERT_NE(hose, nullptr);
	}
	// The root bus goes first, while its controller and the active model still exist. The scan
	// flags are global and would otherwise change how later tests number their buses.
	void TearDown() override
	{
		drop_root();
		pcibios_free_controller(hose);
		pci_clear_flags(PCI_REASSIGN_ALL_BUS | PCI_SCAN_ALL_PCIE_DEVS);
		pci_bus_model::active = nullptr;
	}
	// The root bus: memory at CPU 0xc0000000 is bus 0x40000000, I/O 0..0xffff.
	struct pci_bus *make_root(int last_bus = 0xff)
	{
		root = pcimodel::model_root(hose, mem, io, busr, last_bus);
		return root;
	}
	// Uses the root that is already there, so a test wanting a smaller bus range or its own flags
	// can call make_root beforehand.
	unsigned int scan()
	{
		if (!root)
			make_root();
		return pci_scan_child_bus(root);
	}
	// Drops the buses found so far, then scans the model as it is now.
	unsigned int scan_afresh()
	{
		drop_root();
		return scan();
	}
	// May be called twice: the pointer is cleared, so a test that drops the root itself leaves
	// nothing for TearDown to do.
	void drop_root()
	{
		if (root)
			pci_remove_root_bus(root);
		root = nullptr;
	}
	// The function found at bus/devfn, or null.
	struct pci_dev *found(unsigned int busnr, unsigned int devfn)
	{
		struct pci_bus *b = pci_find_bus(pci_domain_nr(root), busnr);
		if (!b)
			return nullptr;
		struct pci_dev *d = pci_get_slot(b, devfn);
		// The reference is given back before returning, so callers get a borrowed pointer. It is
		// good until the device is removed, for instance by drop_root or scan_afresh.
		pci_dev_put(d);
		return d;
	}
	// Reads the bridge's register in the model, which shows what was really written to the
	// hardware rather than what the kernel's own structures say.
	u32 buses_of(unsigned int busnr, unsigned int devfn) { return model.at(busnr, devfn)->get32(PCI_PRIMARY_BUS); }

	pci_bus_model model;
	struct pci_controller *hose = nullptr;
	struct pci_bus *root = nullptr;
	struct resource mem, io, busr;
};

TEST_F(PciProbe, id_dwords_that_mean_no_function)
{
	make_root();
	struct {
		u32 id;
		bool present;
	} cases[] = {{0xffffffff, false}, {0x00000000, false}, {0x0000ffff, false}, {0xffff0000, false},
		     {0x00018086, true}, {0xffff8086, true}, {0x12340000, true}};
	for (auto &c : cases) {
		// The four absent values count as whole dwords. A vendor of 0 with a real device number
		// (0x12340000) is therefore present, and so is a device number of 0xffff with a real
		// vendor.
		model.add(0, 0x08, fm()).put32(0, c.id);
		u32 l = 0;
		EXPECT_EQ(pci_bus_read_dev_vendor_id(root, 0x08, &l, 0), c.present) << std::hex << c.id;
	}
	// Nothing answering at all.
	u32 l;
	EXPECT_FALSE(pci_bus_read_dev_vendor_id(root, 0x10, &l, 0));
	// Retry status with no time to wait: absent, and no message.
	KlogCapture log;
	fm &f = model.add(0, 0x08, endpoint());
	// Retry status for the next second. With a timeout of 0 the read must give up on the first
	// answer.
	f.rrs_until_ns = ktest_clock_ns() + 1000000000ull;
	EXPECT_FALSE(pci_bus_read_dev_vendor_id(root, 0x08, &l, 0));
	EXPECT_EQ(log.joined(), "");
}

// A bus has 256 functions: devfn 256 would reach into the next bus's numbers
// in a configuration address, so the scan must never ask for it.
TEST_F(PciProbe, a_bus_scan_asks_devfn_0_to_255_only)
{
	model.add(0, 0xf8, endpoint());
	// The model accepts this out-of-range key, so a scan that ran one step too far would find a
	// function here and the list below would have a second entry.
	model.add(0, 0x100, endpoint());
	scan();
	struct pci_dev *d;
	std::vector<unsigned int> devfns;
	list_for_each_entry(d, &root->devices, bus_list)
		devfns.push_back(d->devfn);
	EXPECT_EQ(devfns, std::vector<unsigned int>{0xf8});
}

TEST_F(PciProbe, a_function_answering_retry_status_is_waited_for)
{
	make_root();
	fm &f = model.add(0, 0x08, endpoint());
	// Three seconds falls between two polls: after 2047 ms in total the function is still not
	// ready, and after the next wait of 2048 ms, at 4095 ms, it is.
	f.rrs_until_ns = ktest_clock_ns() + 3000000000ull;
	KlogCapture log;
	unsigned int before = model.cycles;
	bool present = false;
	u32 l = 0;
	// The wait sleeps, so it has to run in a task that the test scheduler can put to sleep and
	// wake while the clock moves on.
	struct task_struct *t = ktest_task_create("probe", [&] { present = pci_bus_read_dev_vendor_id(root, 0x08, &l, 60000); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_TRUE(present);
	EXPECT_EQ(l, 0x00021234u);
	// Waits of 1, 2, ... 2048 ms: twelve re-reads after the first.
	EXPECT_EQ(model.cycles - before, 13u);
	std::vector<std::string> expect = {"pci 0000:00:01.0: not ready after 1023ms; waiting",
					   "pci 0000:00:01.0: not ready after 2047ms; waiting",
					   "pci 0000:00:01.0: ready after 4095ms"};
	EXPECT_EQ(log.texts(), expect);

	// Never ready: given up after the 32768 ms wait, in at most 17 reads.
	f.rrs_until_ns = ~0ull;
	log.clear();
	before = model.cycles;
	// The 60000 ms limit is held against the next single wait and not against the total. 32768 is
	// still allowed and 65536 is not, so 65535 ms have passed by the time it gives up.
	t = ktest_task_create("probe", [&] { present = pci_bus_read_dev_vendor_id(root, 0x08, &l, 60000); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_FALSE(present);
	EXPECT_LE(model.cycles - before, 17u);
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: not ready after 65535ms; giving up")) << log.joined();
	f.rrs_until_ns = 0;
}

TEST_F(PciProbe, bars_are_sized_and_flagged)
{
	fm f = endpoint();
	f.set_bar64(0, 0x4000, 0x40000000);
	f.set_bar64(2, 0x100000, 0x40100000, 0x8);
	f.set_bar(4, 0x100, true);
	// The low bit marks I/O space, and the address is 0xe000. I/O addresses are the same on both
	// sides of the host bridge, unlike memory, where bus 0x40000000 appears as CPU 0xc0000000.
	f.put32(0x20, 0x0000e001);
	f.set_bar(6, 0x10000);
	// Resource 6 is the expansion ROM, whose register is at 0x30. Its enable bit is left clear,
	// and the ROM must be sized all the same.
	f.put32(0x30, 0x40200000);
	model.add(0, 0x08, f);
	KlogCapture log;
	scan();
	struct pci_dev *d = found(0, 0x08);
	ASSERT_NE(d, nullptr);
	// A 64-bit BAR takes two registers.
	EXPECT_EQ(d->resource[0].flags, 0x140204u);
	EXPECT_EQ(d->resource[0].start, 0xc0000000u);
	EXPECT_EQ(d->resource[0].end, 0xc0003fffu);
	EXPECT_EQ(d->resource[1].flags, 0u);
	// The register's own low bits are carried into the flags: 0x4 for the 64-bit type and 0x8 for
	// prefetchable make the final c. Being prefetchable also adds 0x2000 compared with the first
	// BAR.
	EXPECT_EQ(d->resource[2].flags, 0x14220cu);
	EXPECT_EQ(d->resource[2].start, 0xc0100000u);
	EXPECT_EQ(d->resource[3].flags, 0u);
	// An I/O BAR keeps its low bits.
	EXPECT_EQ(d->resource[4].flags, 0x40101u);
	EXPECT_EQ(d->resource[4].start, 0xe000u);
	EXPECT_EQ(d->resource[4].end, 0xe0ffu);
	EXPECT_EQ(d->resource[5].flags, 0u);
	EXPECT_EQ(d->resource[6].flags, 0x46200u) << "a read-only, prefetchable, size-aligned ROM";
	EXPECT_EQ(d->resource[6].end - d->resource[6].start, 0xffffu);
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: reg 0x10: [mem 0xc0000000-0xc0003fff 64bit]")) << log.joined();
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: reg 0x20: [io  0xe000-0xe0ff]")) << log.joined();
	// Sizing leaves the registers as they were.
	EXPECT_EQ(model.at(0, 0x08)->get32(0x10), 0x40000004u);
	EXPECT_EQ(model.at(0, 0x08)->get32(0x20), 0x0000e001u);
}

TEST_F(PciProbe, bars_that_cannot_be_used_as_they_are)
{
	// Flags of 0 mean the resource was dropped. A leading 2 marks one without an address, which
	// keeps its size as 0 to end so that it can be placed later; a leading 3 marks it disabled as
	// well.
	struct {
		const char *what;
		std::function<void(fm &)> setup;
		unsigned long flags;
		u32 end;
		const char *message;
	} cases[] = {
		{"above 4 GiB", [](fm &f) { f.set_bar64(0, 0x1000, 0x100000000ull); }, 0x20140204, 0xfff,
		 "reg 0x10: can't handle BAR above 4GB (bus address 0x100000000)"},
		{"larger than 4 GiB", [](fm &f) { f.set_bar64(0, 0x200000000ull, 0); }, 0x30140204, 0,
		 "reg 0x10: can't handle BAR larger than 4GB (size 0x200000000)"},
		{"outside every window", [](fm &f) {
			 f.set_bar(0, 0x1000);
			 // This is a bus address, and the memory window starts at bus 0x40000000. The value
			 // looks like a CPU address inside the window, but no window translates it. The size
			 // of 0x1000 is kept, hence the end of 0xfff.
			 f.put32(0x10, 0xc0000000);
		 }, 0x20040200, 0xfff, "reg 0x10: initial BAR value 0xc0000000 invalid"},
		{"running past the end of the address space", [](fm &f) {
			 f.set_bar(0, 0x40);
			 // 0xfffffff0 plus 0x3f wraps past 32 bits, so the range has no valid end. Its size
			 // survives as 0 to 0x3f.
			 f.put32(0x10, 0xfffffff0);
		 }, 0x20040200, 0x3f, "reg 0x10: initial BAR value 0xfffffff0 invalid"},
		{"size bits with a hole", [](fm &f) {
			 // Already holding its size bits, which leave a gap.
			 f.bar_mask[0] = 0xff00ff00;
			 // The hole matters when the register reads the same before and after sizing, so the
			 // value is made equal to the mask. The lowest set bit suggests a size of 0x100, but
			 // 0xff00ff00 with the low 0xff filled in is 0xff00ffff, not all ones.
			 f.put32(0x10, 0xff00ff00);
		 }, 0, 0, "[Firmware Bug]: reg 0x10: invalid BAR (can't size)"},
		{"size bits reading back 0", [](fm &f) { f.bar_mask[0] = 0; }, 0, 0, nullptr},
	};
	for (auto &c : cases) {
		fm f = endpoint();
		c.setup(f);
		model.add(0, 0x08, f);
		KlogCapture log;
		// The previous case's device is still on the bus, so the tree has to be dropped and
		// rebuilt to read the new BAR.
		scan_afresh();
		struct pci_dev *d = found(0, 0x08);
		ASSERT_NE(d, nullptr) << c.what;
		EXPECT_EQ(d->resource[0].flags, c.flags) << c.what;
		if (c.flags)
			EXPECT_EQ(d->resource[0].end, c.end) << c.what;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << c.what << ": " << log.joined();
		// A 64-bit BAR's upper register is never a BAR of its own.
		EXPECT_EQ(d->resource[1].flags, 0u) << c.what;
	}
}

TEST_F(PciProbe, a_64_bit_bar_of_exactly_4_gib_is_usable_and_memory_type_11_is_32_bit)
{
	fm f = endpoint();
	// The boundary case. A range of exactly 4 GiB ends at offset 0xffffffff, which still fits in
	// 32 bits, whereas the 8 GiB BAR of the previous test does not.
	f.set_bar64(0, 0x100000000ull, 0);
	// The value 0x6 sets both type bits. It goes in BAR 2 because the 64-bit BAR before it takes
	// up registers 0 and 1.
	f.set_bar(2, 0x1000, false, 0x6);
	model.add(0, 0x08, f);
	KlogCapture log;
	scan();
	struct pci_dev *d = found(0, 0x08);
	ASSERT_NE(d, nullptr);
	EXPECT_FALSE(log.contains("can't handle BAR larger than 4GB")) << log.joined();
	EXPECT_FALSE(d->resource[0].flags & IORESOURCE_DISABLED);
	EXPECT_EQ((u64)(d->resource[0].end - d->resource[0].start), 0xffffffffull);
	EXPECT_TRUE(d->resource[0].flags & IORESOURCE_MEM_64);
	EXPECT_FALSE(d->resource[2].flags & IORESOURCE_MEM_64) << "type 11 reads as 32-bit";
	EXPECT_EQ((u64)(d->resource[2].end - d->resource[2].start), 0xfffull);
	EXPECT_TRUE(log.contains("reg 0x18: [mem")) << "its own register, not half of a pair";
}

TEST_F(PciProbe, headers_that_contradict_their_class)
{
	// A bridge class on an ordinary header, an unknown header type 3, and a network class on a
	// CardBus header. The first and last are kept with their class zeroed, while the middle one is
	// ignored because its layout is unknown.
	model.add(0, 0x08, fm(0x1234, 0x0010, 0x060400, 0));
	model.add(0, 0x10, fm(0x1234, 0x0011, 0x020000, 3));
	model.add(0, 0x18, fm(0x1234, 0x0012, 0x020000, 2));
	KlogCapture log;
	scan();
	struct pci_dev *d = found(0, 0x08);
	ASSERT_NE(d, nullptr) << "set-up still succeeds";
	EXPECT_EQ(d->class_code, 0u);
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: ignoring class 0x060400 (doesn't match header type 00)"))
		<< log.joined();
	EXPECT_EQ(found(0, 0x10), nullptr);
	EXPECT_TRUE(log.contains("pci 0000:00:02.0: unknown header type 03, ignoring device")) << log.joined();
	struct pci_dev *cb = found(0, 0x18);
	ASSERT_NE(cb, nullptr);
	EXPECT_EQ(cb->class_code, 0u);
	EXPECT_TRUE(log.contains("pci 0000:00:03.0: ignoring class 0x020000 (doesn't match header type 02)"));

	// pci_setup_device itself reports the unknown header type.
	struct pci_dev *nd = pci_alloc_dev(root);
	nd->devfn = 0x10;
	EXPECT_EQ(pci_setup_device(nd), -EIO);
	pci_dev_put(nd);
}

TEST_F(PciProbe, bridge_windows_that_are_wired_to_zero)
{
	struct {
		const char *what;
		bool io_ro, pref_ro, pref64, upper_ro;
		bool io, pref, pref64_window;
	} cases[] = {
		{"every window", false, false, true, false, true, true, true},
		{"I/O wired to 0", true, false, false, false, false, true, false},
		{"no prefetchable window", false, true, false, false, true, false, false},
		{"32-bit prefetchable", false, false, false, false, true, true, false},
		{"upper half wired to 0", false, false, true, true, true, true, false},
	};
	for (auto &c : cases) {
		fm b = bridge(0x00010100);
		if (c.io_ro)
			b.set_ro(PCI_IO_BASE, 2, 0xffff);
		if (c.pref_ro)
			b.set_ro(PCI_PREF_MEMORY_BASE, 4, 0xffffffff);
		if (c.pref64) {
			// The 1 in the low digit of base and limit announces a 64-bit window. It is read-only
			// so that the probe's write cannot wipe out the type it is about to read.
			b.put32(PCI_PREF_MEMORY_BASE, 0x00010001);
			b.set_ro(PCI_PREF_MEMORY_BASE, 4, 0x000f000f);
		}
		if (c.upper_ro)
			b.set_ro(PCI_PREF_BASE_UPPER32, 4, 0xffffffff);
		model.add(0, 0x08, b);
		scan_afresh();
		struct pci_dev *d = found(0, 0x08);
		ASSERT_NE(d, nullptr) << c.what;
		EXPECT_EQ(d->io_window, c.io) << c.what;
		EXPECT_EQ(d->pref_window, c.pref) << c.what;
		EXPECT_EQ(d->pref_64_window, c.pref64_window) << c.what;
		// The probe writes leave the window registers as found.
		EXPECT_EQ(model.at(0, 0x08)->get16(PCI_IO_BASE), 0) << c.what;
	}
}

TEST_F(PciProbe, extended_space_that_mirrors_the_header_is_absent)
{
	struct {
		const char *what;
		bool pcie;
		int differing_block; // 0: all 15 mirror the header
		u32 at_0x100;
		int size;
	} cases[] = {
		{"15 mirrored blocks", true, 0, 0, 256},
		{"the last block differs", true, 15, 0, 4096},
		{"the first block differs", true, 1, 0, 4096},
		{"all ones at 0x100", true, 0, 0xffffffff, 256},
		{"conventional PCI", false, 1, 0, 256},
	};
	for (auto &c : cases) {
		fm f = endpoint();
		if (c.pcie)
			f.add_pcie_cap(0x40, 2, PCI_EXP_TYPE_ENDPOINT);
		for (int blk = 1; blk < 16; blk++)
			f.put32(0x100 * blk, blk == c.differing_block ? 0x11111111 : f.get32(0));
		if (c.at_0x100)
			f.put32(0x100, c.at_0x100);
		model.add(0, 0x08, f);
		scan_afresh();
		struct pci_dev *d = found(0, 0x08);
		ASSERT_NE(d, nullptr) << c.what;
		EXPECT_EQ(d->cfg_size, c.size) << c.what;
	}
}

TEST_F(PciProbe, only_device_zero_below_a_pcie_port_unless_asked)
{
	for (bool all : {false, true}) {
		fm port = bridge();
		port.add_pcie_cap(0x40, 2, PCI_EXP_TYPE_ROOT_PORT);
		model.add(0, 0x08, port);
		model.add(1, 0x00, endpoint(0x0020));
		// Devfn 8 is device 1. A PCI Express link has a single device at its far end, numbered 0,
		// so this one is looked for just when the flag asks for it.
		model.add(1, 0x08, endpoint(0x0021));
		// A multi-function device's other functions are found, a single-function one's are not.
		fm mf = endpoint(0x0030);
		// Bit 7 of the header type says that more functions follow. Function 1 of this device
		// (0x11) is therefore looked for, while function 1 of device 3 (0x19) exists in the model
		// but stays unseen.
		mf.put8(PCI_HEADER_TYPE, 0x80);
		model.add(0, 0x10, mf);
		model.add(0, 0x11, endpoint(0x0031));
		model.add(0, 0x18, endpoint(0x0040));
		model.add(0, 0x19, endpoint(0x0041));
		if (all)
			pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
		scan_afresh();
		EXPECT_NE(found(1, 0x00), nullptr) << all;
		EXPECT_EQ(found(1, 0x08) != nullptr, all) << all;
		ASSERT_NE(found(0, 0x11), nullptr);
		EXPECT_TRUE(found(0, 0x11)->multifunction);
		EXPECT_EQ(found(0, 0x19), nullptr);
		for (unsigned int b = 0; b < 2; b++)
			for (unsigned int fn = 0; fn < 0x20; fn++)
				model.functions.erase({b, fn});
	}
}

TEST_F(PciProbe, rescans_find_only_new_functions_and_offer_them_once)
{
	model.add(0, 0x08, endpoint());
	scan();
	// The return value counts functions not yet added, not functions newly discovered. The same
	// call gives 1 before pci_bus_add_devices and 0 after it.
	EXPECT_EQ(pci_scan_slot(root, 0x08), 1) << "there, but not yet offered to drivers";
	pci_bus_add_devices(root);
	EXPECT_EQ(pci_scan_slot(root, 0x08), 0) << "already there";
	model.add(0, 0x10, endpoint(0x0003));
	EXPECT_EQ(pci_scan_slot(root, 0x10), 1);
	pci_bus_add_devices(root);
	struct pci_dev *d = found(0, 0x10);
	ASSERT_NE(d, nullptr);
	EXPECT_TRUE(pci_dev_is_added(d));
	EXPECT_TRUE(d->match_driver);
	// Walking visits each function, depth first, and stops on a non-zero return.
	std::vector<unsigned int> seen;
	pci_walk_bus(root, [](struct pci_dev *dev, void *data) {
		((std::vector<unsigned int> *)data)->push_back(dev->devfn);
		// The non-zero return at 0x08, the first function on the bus, ends the walk, so 0x10 does
		// not appear in the list.
		return dev->devfn == 0x08 ? 1 : 0;
	}, &seen);
	EXPECT_EQ(seen, (std::vector<unsigned int>{0x08}));
	EXPECT_FALSE(no_pci_devices());
}

// Shared with the probe callback below, which has no other way to receive the result it should
// return or to report that it ran.
int probe_ret, probe_calls;
int failing_probe(struct pci_dev *, const struct pci_device_id *)
{
	probe_calls++;
	return probe_ret;
}

TEST_F(PciProbe, a_failed_attach_is_reported_and_not_retried)
{
	static const struct pci_device_id ids[] = {{PCI_DEVICE(0x1234, PCI_ANY_ID)}, {}};
	struct pci_driver drv = {};
	drv.name = "pci-failing";
	drv.id_table = ids;
	drv.probe = failing_probe;
	// Registered before the scan. The count of 2 after pci_bus_add_devices then shows that the
	// scan alone did not hand the functions to a waiting driver.
	ASSERT_EQ(pci_register_driver(&drv), 0);
	model.add(0, 0x08, endpoint());
	model.add(0, 0x10, endpoint(0x0003));
	scan();
	probe_ret = -EIO;
	probe_calls = 0;
	KlogCapture log;
	pci_bus_add_devices(root);
	EXPECT_EQ(probe_calls, 2) << "drivers see the functions only once they are offered";
	// The device model reports a failed probe itself; attaching still returns no error.
	EXPECT_TRUE(log.contains("pci-failing: probe of 0000:00:01.0 failed with error -5")) << log.joined();
	EXPECT_FALSE(log.contains("device attach failed")) << log.joined();
	EXPECT_TRUE(pci_dev_is_added(found(0, 0x08)));
	EXPECT_TRUE(pci_dev_is_added(found(0, 0x10)));
	pci_bus_add_devices(root);
	EXPECT_EQ(probe_calls, 2) << "added devices are not offered again";

	// A driver that asks to be tried later is not a failure either.
	model.add(0, 0x18, endpoint(0x0004));
	pci_scan_slot(root, 0x18);
	// Asks to be tried again later. The count rises by just one, for the new function, since the
	// two that failed are already marked as added.
	probe_ret = -EPROBE_DEFER;
	log.clear();
	pci_bus_add_devices(root);
	EXPECT_EQ(probe_calls, 3);
	EXPECT_FALSE(log.contains("device attach failed")) << log.joined();
	EXPECT_TRUE(pci_dev_is_added(found(0, 0x18)));
	// Takes the devices away before the driver, including the one still waiting for another try.
	// The driver is a local variable and must be unregistered before the test returns.
	drop_root();
	pci_unregister_driver(&drv);
}

/* Bus numbers. */

TEST_F(PciProbe, firmware_numbering_is_kept_and_the_rest_numbered_after)
{
	// Valid firmware numbers are kept in a first pass, and the other bridges are numbered in a
	// second. In the third case the outer bridge keeps 1 to 5, so the unset inner one gets 2 and
	// the highest number stays 5. 0x00010200 is invalid because secondary 2 lies above subordinate
	// 1.
	struct {
		const char *what;
		bool reassign;
		u32 fw_outer, fw_inner; // bus-number dwords as firmware left them
		u32 outer, inner;       // as the scan leaves them
		unsigned int max;
		const char *outer_message; // null: the outer bridge's numbers were not found invalid
	} cases[] = {
		{"0/1/2 kept", false, 0x00020100, 0x00020201, 0x00020100, 0x00020201, 2, nullptr},
		{"0/0/0 numbered", false, 0, 0, 0x00020100, 0x00020201, 2, "([bus 00-00]), reconfiguring"},
		{"inner unset below a kept outer", false, 0x00050100, 0, 0x00050100, 0x00020201, 5, nullptr},
		{"reassign-all renumbers valid firmware numbers", true, 0x00060500, 0x00060605, 0x00020100, 0x00020201, 2,
		 nullptr},
		{"secondary above subordinate", false, 0x00010200, 0, 0x00020100, 0x00020201, 2,
		 "([bus 02-01]), reconfiguring"},
	};
	for (auto &c : cases) {
		model.functions.clear();
		model.add(0, 0x08, bridge(c.fw_outer | 0x40000000));
		// The model routes by what the bridges hold: the inner bridge is
		// reached on bus 1 once the outer one has its final numbers.
		model.add(1, 0x00, bridge(c.fw_inner));
		if (c.reassign)
			pci_add_flags(PCI_REASSIGN_ALL_BUS);
		else
			pci_clear_flags(PCI_REASSIGN_ALL_BUS);
		// Dropped before the log starts, so the messages examined below come from the new scan
		// alone.
		drop_root();
		KlogCapture log;
		EXPECT_EQ(scan(), c.max) << c.what;
		EXPECT_EQ(buses_of(0, 0x08), c.outer | 0x40000000) << c.what << ": the latency byte is kept";
		EXPECT_EQ(buses_of(1, 0x00), c.inner) << c.what;
		const std::string outer = "pci 0000:00:01.0: bridge configuration invalid ";
		if (c.outer_message)
			EXPECT_TRUE(log.contains(outer + c.outer_message)) << c.what << ": " << log.joined();
		else
			EXPECT_FALSE(log.contains(outer)) << c.what << ": " << log.joined();
		struct pci_bus *b1 = pci_find_bus(pci_domain_nr(root), 1);
		ASSERT_NE(b1, nullptr) << c.what;
		// Bits 16 to 23 are the subordinate number: 0x00050100 gives 5, so the kernel's range for
		// bus 1 must end at 5 as well.
		EXPECT_EQ(b1->busn_res.end, (c.outer >> 16) & 0xff) << c.what;
	}
}

TEST_F(PciProbe, hotplug_bridges_share_the_spare_numbers)
{
	model.add(0, 0x08, bridge(0, hp_vendor, hp_device));
	model.add(0, 0x10, bridge(0, hp_vendor, hp_device));
	make_root();
	// The second argument is how many bus numbers beyond the root's own may be handed out. Ten are
	// split evenly between two bridges, and the result is the highest number given away.
	EXPECT_EQ(pci_scan_child_bus_avail(root, 10), 10u);
	// Each gets min(10 / 2, 10 - used + 1) numbers: 1..5 and 6..10.
	EXPECT_EQ(buses_of(0, 0x08) & 0xffffff, 0x050100u);
	EXPECT_EQ(buses_of(0, 0x10) & 0xffffff, 0x0a0600u);
}

TEST_F(PciProbe, a_hotplug_bridge_with_nothing_behind_keeps_its_budget)
{
	model.add(0, 0x08, bridge(0, hp_vendor, hp_device));
	for (unsigned int budget : {1u, 4u}) {
		pci_hotplug_bus_size = budget;
		drop_root();
		// The previous pass left its numbers in the register. The next scan would take them for
		// firmware's and keep them, and the new budget would have no effect.
		model.at(0, 0x08)->put32(PCI_PRIMARY_BUS, 0);
		make_root();
		pci_scan_child_bus(root);
		// The budget counts the secondary bus itself: 1 gives buses 1 to 1 (0x010100), and 4 gives
		// 1 to 4 (0x040100).
		EXPECT_EQ(buses_of(0, 0x08) & 0xffffff, 0x000100u | (budget == 1 ? 1u : 4u) << 16) << budget;
	}
	pci_hotplug_bus_size = 1;
}

TEST_F(PciProbe, a_cardbus_bridge_gets_its_latency_and_spare_numbers)
{
	fm cb(0x1234, 0x0007, 0x060700, 2);
	// Secondary and subordinate are both 5, which would be acceptable on an ordinary bridge. The
	// result below is 1 to 4 with 0xb0 in the latency byte, and the bridge beside it then starts
	// at 5.
	cb.put32(PCI_PRIMARY_BUS, 0x00050500);
	model.add(0, 0x08, cb);
	model.add(0, 0x10, bridge());
	KlogCapture log;
	EXPECT_EQ(scan(), 5u);
	// Firmware numbers are never kept for CardBus: 1 and three spares.
	EXPECT_EQ(buses_of(0, 0x08), 0xb0040100u);
	EXPECT_EQ(buses_of(0, 0x10) & 0xffffff, 0x050500u);
	struct pci_bus *b1 = pci_find_bus(pci_domain_nr(root), 1);
	ASSERT_NE(b1, nullptr);
	EXPECT_STREQ(b1->name, "PCI CardBus 0000:01");
}

TEST_F(PciProbe, a_range_the_bus_above_cannot_reach_is_reported_once)
{
	// Firmware gave the outer bridge bus 1 only; the inner one needs bus 2.
	model.add(0, 0x08, bridge(0x00010100));
	model.add(1, 0x00, bridge());
	// The outer bridge forwards bus 1 alone, so the scan cannot reach this function. That is why
	// 02 is the highest number in the message, with no third bus below it.
	model.add(2, 0x00, bridge());
	KlogCapture log;
	scan();
	size_t n = 0;
	// Each matching line adds 1, so the total shows that the message was not repeated as the scan
	// went back up through the bridges.
	for (const std::string &t : log.texts())
		n += t.find("devices behind bridge are unusable because [bus 02") != std::string::npos;
	EXPECT_EQ(n, 1u) << log.joined();
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: bridge has subordinate 01 but max busn 02")) << log.joined();
	// The unreachable bus still exists.
	EXPECT_NE(pci_find_bus(pci_domain_nr(root), 2), nullptr);
}

TEST_F(PciProbe, overlapping_firmware_ranges_conflict)
{
	model.add(0, 0x08, bridge(0x00030100));
	// Bus 2 already lies within the first bridge's range of 1 to 3. The bus is still created, but
	// its range cannot be entered in the tree beside the other, so it has no parent.
	model.add(0, 0x10, bridge(0x00020200));
	KlogCapture log;
	scan();
	EXPECT_TRUE(log.contains("pci_bus 0000:02: busn_res: can not insert [bus 02] under [bus 00-ff] "
				 "(conflicts with PCI Bus 0000:01 [bus 01-03])"))
		<< log.joined();
	struct pci_bus *b2 = pci_find_bus(pci_domain_nr(root), 2);
	ASSERT_NE(b2, nullptr);
	EXPECT_EQ(b2->busn_res.parent, nullptr) << "left outside the tree";
}

TEST_F(PciProbe, a_bridge_past_the_last_bus_number_gets_no_bus)
{
	// Firmware gave the first bridge every number up to 0xff.
	model.add(0, 0x08, bridge(0x00fffb00));
	model.add(0, 0x10, bridge());
	fm cb(0x1234, 0x0007, 0x060700, 2);
	model.add(0, 0x18, cb);
	EXPECT_EQ(scan(), 0xffu);
	struct pci_dev *b = found(0, 0x10);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->subordinate, nullptr);
	EXPECT_EQ(buses_of(0, 0x10) & 0xffffff, 0u);
	EXPECT_EQ(found(0, 0x18)->subordinate, nullptr);
}

TEST_F(PciProbe, a_hot_added_bridge_needs_a_free_number)
{
	// The root's range is 0 to 1. Bus 0 is the root itself and bus 1 goes to the first bridge, so
	// nothing is left over.
	make_root(1);
	model.add(0, 0x08, bridge(0x00010100));
	pci_scan_child_bus(root);
	// A second bridge appears; every number of the root's range is taken.
	model.add(0, 0x10, bridge());
	// Finds the bridge without numbering what lies behind it. That is the job of
	// pci_hp_add_bridge, called below.
	pci_scan_slot(root, 0x10);
	struct pci_dev *hp = found(0, 0x10);
	ASSERT_NE(hp, nullptr);
	KlogCapture log;
	EXPECT_EQ(pci_hp_add_bridge(hp), -1);
	EXPECT_TRUE(log.contains("pci 0000:00:02.0: No bus number available for hot-added bridge")) << log.joined();
	EXPECT_EQ(hp->subordinate, nullptr);
}

TEST_F(PciProbe, a_hot_added_bridge_takes_the_first_free_number)
{
	model.add(0, 0x08, bridge(0x00010100));
	scan();
	model.add(0, 0x10, bridge());
	pci_scan_slot(root, 0x10);
	struct pci_dev *hp = found(0, 0x10);
	ASSERT_NE(hp, nullptr);
	EXPECT_EQ(pci_hp_add_bridge(hp), 0);
	ASSERT_NE(hp->subordinate, nullptr);
	// Numbers 0 and 1 are in use, so the search through the root's range stops at 2. The register
	// then holds primary 0 and secondary 2.
	EXPECT_EQ(hp->subordinate->number, 2);
	EXPECT_EQ(buses_of(0, 0x10) & 0xffff, 0x0200u);
}

// The speeds of the bus behind an AGP bridge: rate bits 1, 2 and 4 are 1x, 2x
// and 4x; on AGP 3.0 (status bit 3) they mean 4x and 8x, and 4 is unknown.
TEST_F(PciProbe, an_agp_bridge_gives_its_bus_speeds)
{
	struct {
		u32 status, command;
		unsigned char max, cur;
	} cases[] = {
		{0x4, 0x1, AGP_4X, AGP_1X},
		{0x2, 0x0, AGP_2X, AGP_UNKNOWN},
		{0x8 | 0x2, 0x8 | 0x1, AGP_8X, AGP_4X},
		{0x8 | 0x4, 0x8 | 0x2, AGP_UNKNOWN, AGP_8X},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.status);
		fm b = bridge(0x00010100);
		b.add_cap(0x50, PCI_CAP_ID_AGP);
		// Status is 4 bytes into the capability and gives the maximum speed; the command, 8 bytes
		// in, gives the current one. In the last case rate 4 has no meaning in AGP 3.0, so the
		// maximum is unknown although the current speed reads as 8x.
		b.put32(0x54, c.status);
		b.put32(0x58, c.command);
		model.add(0, 0x08, b);
		scan_afresh();
		struct pci_bus *child = pci_find_bus(pci_domain_nr(root), 1);
		ASSERT_NE(child, nullptr);
		EXPECT_EQ(child->max_bus_speed, c.max);
		EXPECT_EQ(child->cur_bus_speed, c.cur);
	}
}

TEST_F(PciProbe, bus_busn_ranges_move_and_refuse_to_shrink_below_their_start)
{
	model.add(0, 0x08, bridge(0x00050100));
	scan();
	struct pci_bus *b1 = pci_find_bus(pci_domain_nr(root), 1);
	ASSERT_NE(b1, nullptr);
	KlogCapture log;
	// The range starts at 1, so an end of 0 would turn it inside out. The refusal changes nothing:
	// the message from the next call still shows the old range as 01-05.
	EXPECT_EQ(pci_bus_update_busn_res_end(b1, 0), -EINVAL);
	EXPECT_EQ(pci_bus_update_busn_res_end(b1, 3), 0);
	EXPECT_EQ(b1->busn_res.end, 3u);
	EXPECT_TRUE(log.contains("busn_res: [bus 01-05] end is updated to 03")) << log.joined();
}

TEST(pci_speed, texts_and_link_speeds)
{
	EXPECT_STREQ(pci_speed_string(0x00), "33 MHz PCI");
	EXPECT_STREQ(pci_speed_string(0x0b), "133 MHz PCI-X 266");
	EXPECT_STREQ(pci_speed_string(0x14), "2.5 GT/s PCIe");
	EXPECT_STREQ(pci_speed_string(0x19), "64.0 GT/s PCIe");
	// Codes within the table that have no text give null, whereas codes past its end give
	// "Unknown". Callers that print the result must allow for both.
	for (unsigned int s : {0x05u, 0x06u, 0x07u, 0x08u})
		EXPECT_EQ(pci_speed_string(s), nullptr) << s;
	for (unsigned int s : {0x1au, 0xffu, 0x100u})
		EXPECT_STREQ(pci_speed_string(s), "Unknown") << s;
	// Indexed by the four-bit speed field of the link registers, so there are 16 entries. Code 1
	// is 0x14 (2.5 GT/s), code 6 is 0x19 (64.0 GT/s), and 0xff marks the codes without a known
	// speed.
	std::vector<unsigned int> speeds(pcie_link_speed, pcie_link_speed + 16);
	EXPECT_EQ(speeds, (std::vector<unsigned int>{0xff, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0xff, 0xff, 0xff, 0xff,
						      0xff, 0xff, 0xff, 0xff, 0xff}));
	struct pci_bus b = {};
	// The low four bits of the link status are the speed code, and the rest must be masked off:
	// 0x1012 gives code 2, whose entry is 0x15.
	pcie_update_link_speed(&b, 0x1012);
	EXPECT_EQ(b.cur_bus_speed, 0x15);
}

} // namespace
