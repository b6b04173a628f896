// Taking USB host controllers from firmware, on register models of the
// four controller kinds whose firmware gives up its semaphore late or
// never: what the final fix-up writes, waits and reports; and the chipset
// workarounds over a model AMD south bridge, north bridge and port space.
// Before the kernel headers: the standard library uses names they define.
#include <random>

#include "drivers/pci/pci_model_fixture.h"
#include "sim/usb_hc.h"
#include "support/kboot.h"
#include <zelvo/usb/handoff.h>

#include <string>
#include <vector>

namespace {

using pcimodel::fm;
using namespace usb_hc_layout;

// Bus and CPU addresses of the same BAR differ by the 0x80000000 that scan() gives to the memory
// window: 0x5f000000 + 0x80000000 = 0xdf000000. The controller models need both.
constexpr u32 bar_bus = 0x5f000000;
constexpr unsigned long bar_cpu = 0xdf000000;
constexpr unsigned long ports_cpu = 0xe1000000;
// The test clock counts nanoseconds, so 5 * ms is 5000000.
constexpr unsigned long long ms = 1000000;

// Joins the PCI model with register models of the host controllers and of the AMD chipset ports. A
// test adds controllers to hcs, adjusts their behaviour, calls scan() so the kernel finds them,
// and then handoff() to run the final fix-up. Tests with tables call again() after each case.
class Handoff : public pcimodel::PciModel {
protected:
	void SetUp() override
	{
		PciModel::SetUp();
		hcs = std::make_unique<usb_hc_bus>(model);
		ports = std::make_unique<usb_hc_ports>(*hcs, ports_cpu);
	}
	void TearDown() override
	{
		// The quirk calls of a test each count as a user of the probed chipset. They are put back
		// here, while the devices still exist, because the last put drops the device references.
		while (amd_chipset.probe_count)
			usb_amd_dev_put();
		// Clears what the puts leave behind, such as an isochronous request count, so the next
		// test probes from a blank state.
		amd_chipset = {};
		pci_final_fixups_open = false;
		PciModel::TearDown();
		// The port model was built on *hcs and therefore has to go before it.
		ports.reset();
		hcs.reset();
	}
	// Starts over with an empty model (for tables of cases).
	void again()
	{
		// A full TearDown and SetUp also replaces hcs and ports, so references such as h from the
		// finished case must not be used after this call.
		TearDown();
		model.functions.clear();
		SetUp();
	}
	// Scans the model through the controllers' configuration operations and claims the BARs.
	void scan()
	{
		LIST_HEAD(res);
		mem = {};
		mem.start = 0xc0000000;
		mem.end = 0xdfffffff;
		mem.flags = IORESOURCE_MEM;
		mem.name = "mem";
		io = {};
		io.end = 0xffff;
		io.flags = IORESOURCE_IO;
		io.name = "io";
		busr = {};
		busr.end = 0xff;
		busr.flags = IORESOURCE_BUS;
		// The window is 0xc0000000 to 0xdfffffff for the CPU; with the offset taken off, the bus
		// sees 0x40000000 to 0x5fffffff, which contains bar_bus.
		pci_add_resource_offset(&res, &mem, 0x80000000);
		pci_add_resource(&res, &io);
		pci_add_resource(&res, &busr);
		root = pci_create_root_bus(nullptr, 0, &usb_hc_bus::ops, hose, &res);
		ASSERT_NE(root, nullptr);
		// The windows must be in the resource trees before the BARs are claimed, since the claim
		// looks for a parent that contains each BAR.
		EXPECT_EQ(request_resource(&iomem_resource, &mem), 0);
		EXPECT_EQ(request_resource(&ioport_resource, &io), 0);
		pci_scan_child_bus(root);
		pci_bus_claim_resources(root);
	}
	// The final pass over one function, with the clock time it took.
	unsigned long long handoff(unsigned int devfn)
	{
		struct pci_dev *d = found(0, devfn);
		EXPECT_NE(d, nullptr);
		pci_final_fixups_open = true;
		unsigned long long t0 = ktest_clock_ns();
		// The hand-off sleeps: it runs as a task of its own while the clock moves on.
		struct task_struct *t = ktest_task_create("handoff", [d] { pci_fixup_device(pci_fixup_final, d); });
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		// The fix-up enables the function to reach its registers and has to drop that again, so a
		// driver later finds the device as it was.
		EXPECT_FALSE(pci_is_enabled(d)) << "disabled again";
		return ktest_clock_ns() - t0;
	}
	// Gives the model's configuration space directly, without going through the kernel. The
	// function must exist, as the pointer is not checked.
	fm &cfg(unsigned int devfn) { return *model.at(0, devfn); }

	std::unique_ptr<usb_hc_bus> hcs;
	std::unique_ptr<usb_hc_ports> ports;
};

// ---- EHCI ----

TEST_F(Handoff, ehci_taken_from_firmware_that_never_lets_go_after_a_second)
{
	usb_hc_model &h = hcs->add_ehci(0, bar_bus, bar_cpu);
	h.release_ns = usb_hc_never;
	scan();
	KlogCapture log;
	unsigned long long took = handoff(0);
	EXPECT_GE(took, 1000 * ms);
	EXPECT_LT(took, 3500 * ms) << "100 sleeps of 10 ms, each at least two ticks";
	// Read from the top byte down, 01010001 shows our semaphore set in byte 3, the firmware's
	// still set in byte 2, and capability id 01 in the lowest byte.
	EXPECT_TRUE(log.contains("EHCI: BIOS handoff failed (BIOS bug?) 01010001")) << log.joined();
	EXPECT_EQ(h.legacy_reads, 1u + 100u) << "the walk's read, then one every 10 ms for 1000 ms";
	EXPECT_EQ(cfg(0).get8(ehci_legacy + 2), 0) << "the firmware's semaphore taken away";
	EXPECT_EQ(cfg(0).get8(ehci_legacy + 3), 1) << "ours";
	EXPECT_EQ(cfg(0).get32(ehci_legacy + 4), 0u) << "no legacy SMIs";
	EXPECT_EQ(h.bar->le32(caplength + 0x40), 0u) << "CONFIGFLAG";
	EXPECT_EQ(h.bar->le32(caplength + 0x00) & 1, 0u) << "stopped";
	EXPECT_EQ(h.bar->le32(caplength + 0x08), 0u) << "interrupts off";
}

TEST_F(Handoff, ehci_firmware_that_lets_go_in_time_or_never_held_it)
{
	// For each case the hand-off must take at least release_ns and less than max_ns: 300 to 700 ms
	// for the slow firmware, and under 10 ms when the semaphore was never held and there is
	// nothing to wait for.
	struct {
		unsigned long long release_ns;
		bool held;
		unsigned long long max_ns;
	} cases[] = {{0, true, 100 * ms}, {300 * ms, true, 700 * ms}, {0, false, 10 * ms}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.release_ns);
		usb_hc_model &h = hcs->add_ehci(0, bar_bus, bar_cpu);
		h.release_ns = c.release_ns;
		// Keeps capability id 01 but clears the firmware's semaphore in byte 2.
		if (!c.held)
			model.at(0, 0)->put32(ehci_legacy, 0x00000001);
		scan();
		KlogCapture log;
		unsigned long long took = handoff(0);
		EXPECT_LT(took, c.max_ns);
		EXPECT_GE(took, c.release_ns);
		EXPECT_FALSE(log.contains("BIOS handoff failed")) << log.joined();
		EXPECT_EQ(cfg(0).get8(ehci_legacy + 2), 0);
		EXPECT_EQ(cfg(0).get8(ehci_legacy + 3), c.held ? 1 : 0) << "asked only when held";
		EXPECT_EQ(cfg(0).get32(ehci_legacy + 4), 0u);
		EXPECT_EQ(h.bar->le32(caplength + 0x40), c.held ? 0u : 1u) << "CONFIGFLAG only after a hold";
		EXPECT_EQ(h.bar->le32(caplength + 0x08), 0u);
		again();
	}
}

TEST_F(Handoff, ehci_capability_walk_is_bounded)
{
	// The low byte of cap is the id and the next byte the offset of the following capability:
	// 0x00007003 is id 03 leading to 0x70. In "loop", 0x00006802 leads to 0x68, which is where the
	// capability itself sits.
	struct {
		const char *name;
		u32 cap;
		u16 vendor, device;
		std::vector<std::string> messages;
		bool legacy_touched;
	} cases[] = {
		// An unknown capability that points at itself.
		{"loop", 0x00006802, 0x8086, 0x24cd, {"EHCI: unrecognized capability 02", "EHCI: capability loop?"}, false},
		{"id 0", 0x00000000, 0x8086, 0x24cd, {"EHCI: unrecognized capability 00"}, false},
		// Unknown, then on to a legacy capability at 0x70.
		{"chain", 0x00007003, 0x8086, 0x24cd, {"EHCI: unrecognized capability 03"}, true},
		// This controller's pointer is not followed.
		{"ignored", 0x00010001, 0x0014, 0x7a14, {}, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		usb_hc_model &h = hcs->add_ehci(0, bar_bus, bar_cpu, c.vendor, c.device);
		fm &f = *model.at(0, 0);
		f.put32(ehci_legacy, c.cap);
		// A second legacy capability at 0x70 with its SMI enables set at 0x74. A walk that gets
		// this far clears the 0x3f, so that dword tells whether the capability was handled.
		f.put32(0x70, 0x00000001);
		f.put32(0x74, 0x3f);
		scan();
		KlogCapture log;
		handoff(0);
		for (auto &m : c.messages)
			EXPECT_TRUE(log.contains(m)) << m << "\n" << log.joined();
		if (std::string(c.name) == "loop") {
			size_t n = 0;
			for (auto &t : log.texts())
				n += t.find("unrecognized capability 02") != std::string::npos;
			// Configuration space has 256 / 4 = 64 dwords, which is the basis of the walk's limit:
			// it reports the same capability 63 times before it calls it a loop.
			EXPECT_EQ(n, 63u);
		} else {
			EXPECT_FALSE(log.contains("capability loop")) << log.joined();
		}
		EXPECT_EQ(cfg(0).get32(0x74), c.legacy_touched ? 0u : 0x3fu);
		if (std::string(c.name) == "ignored")
			EXPECT_EQ(cfg(0).get32(ehci_legacy + 4), 0x3fu);
		EXPECT_EQ(h.bar->le32(caplength + 0x08), 0u) << "silenced whatever the walk found";
		again();
	}
}

TEST_F(Handoff, ehci_that_never_halts_is_given_up_after_twenty_tries)
{
	usb_hc_model &h = hcs->add_ehci(0, bar_bus, bar_cpu);
	h.halt_ns = usb_hc_never;
	scan();
	handoff(0);
	size_t status_writes = 0;
	// Each try of the halt wait writes the status register at operational offset 0x04, so counting
	// those writes counts the tries.
	for (auto &w : h.bar->writes)
		status_writes += w.off == caplength + 0x04;
	EXPECT_EQ(status_writes, 21u) << "20 in the wait, one at the end";
	EXPECT_EQ(h.bar->le32(caplength + 0x08), 0u);
}

// ---- xHCI ----

TEST_F(Handoff, xhci_taken_and_halted)
{
	usb_hc_model &h = hcs->add_xhci(0, bar_bus, bar_cpu);
	h.release_ns = 5 * ms;
	h.halt_ns = 1 * ms;
	// This is an absolute clock time, not a duration: the controller reports itself not ready
	// until 2 ms from now, which delays the halt step.
	h.cnr_until_ns = ktest_clock_ns() + 2 * ms;
	scan();
	KlogCapture log;
	handoff(0);
	EXPECT_EQ(log.joined().find("xHCI"), std::string::npos) << log.joined();
	// In the legacy dword bit 24 is the system's semaphore and bit 16 the firmware's. 0x00010001
	// before the hand-off becomes 0x01000001 after it.
	EXPECT_EQ(h.bar->le32(xhci_legacy), 0x01000001u) << "OS owned, BIOS gone";
	EXPECT_EQ(h.bar->le32(xhci_legacy + 4), 0xe000000eu) << "SMIs off, events cleared";
	// The mask 0x40d covers the run bit and the interrupt enables in bits 2, 3 and 10 of the
	// command register, so zero means stopped and quiet.
	EXPECT_EQ(h.bar->le32(caplength) & 0x40d, 0u);
	EXPECT_TRUE(h.halted(ktest_clock_ns()));
}

TEST_F(Handoff, xhci_firmware_and_hardware_that_never_answer)
{
	// Each case lets one party fail for good or for too long: 6000 ms of not ready outlasts the
	// wait of 5 seconds. When firmware keeps its semaphore, the value from before the request is
	// written back without bit 16, so 0x00010001 becomes 0x00000001 with neither side's bit set.
	struct {
		const char *name;
		unsigned long long release_ns, halt_ns, cnr_ns;
		const char *message;
		u32 legacy;
	} cases[] = {
		{"firmware", usb_hc_never, 0, 0, "xHCI BIOS handoff failed (BIOS bug ?) 00010001", 0x00000001},
		{"not ready", 0, 0, 6000 * ms, "xHCI HW not ready after 5 sec (HC bug?) status = 0x800", 0x01000001},
		{"no halt", 0, usb_hc_never, 0, "xHCI HW did not halt within 32000 usec status = 0x0", 0x01000001},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		usb_hc_model &h = hcs->add_xhci(0, bar_bus, bar_cpu);
		h.release_ns = c.release_ns;
		h.halt_ns = c.halt_ns;
		// Turns the duration of the table into an absolute time; 0 means ready from the start.
		h.cnr_until_ns = c.cnr_ns ? ktest_clock_ns() + c.cnr_ns : 0;
		scan();
		KlogCapture log;
		handoff(0);
		EXPECT_TRUE(log.contains(c.message)) << log.joined();
		EXPECT_EQ(h.bar->le32(xhci_legacy), c.legacy);
		EXPECT_EQ(h.bar->le32(caplength) & 0x40d, 0u) << "stopped all the same";
		again();
	}
}

TEST_F(Handoff, xhci_legacy_capability_search)
{
	// The model answers for the legacy capability at xhci_legacy. 0x00010001 there afterwards
	// means the search did not reach it, 0x01000001 that it was taken over. A setup function
	// redirects the search by rewriting HCCPARAMS1 and planting capabilities.
	struct {
		const char *name;
		u16 vendor, device;
		std::function<void(pci_bar_model &)> setup;
		unsigned long long release_ns;
		u32 legacy;
		bool stopped;
		const char *message;
	} cases[] = {
		// HCCPARAMS1 all ones: no legacy step, halted all the same.
		{"all ones", 0x1b36, 0x000d, [](pci_bar_model &b) { b.put_le32(0x10, 0xffffffff); }, 0, 0x00010001, true,
		 nullptr},
		{"no pointer", 0x1b36, 0x000d, [](pci_bar_model &b) { b.put_le32(0x10, 0x0000ffff); }, 0, 0x00010001, true,
		 nullptr},
		// A protocol capability first, then the legacy one 0x40 further.
		{"second", 0x1b36, 0x000d,
		 [](pci_bar_model &b) {
			 // The upper half of HCCPARAMS1 holds the first capability's offset counted in dwords,
			 // hence the division by 4 and the shift by 16.
			 b.put_le32(0x10, ((xhci_legacy - 0x40) / 4) << 16);
			 // Id 02 with 0x10 in the next byte: 0x10 dwords are 0x40 bytes, which leads exactly
			 // to xhci_legacy.
			 b.put_le32(xhci_legacy - 0x40, 0x00001002);
		 },
		 0, 0x01000001, true, nullptr},
		{"none", 0x1b36, 0x000d,
		 [](pci_bar_model &b) {
			 b.put_le32(0x10, ((xhci_legacy - 0x40) / 4) << 16);
			 // The next byte is 0, so the chain ends before the legacy capability is reached.
			 b.put_le32(xhci_legacy - 0x40, 0x00000002);
		 },
		 0, 0x00010001, true, nullptr},
		{"all-ones capability", 0x1b36, 0x000d,
		 [](pci_bar_model &b) {
			 b.put_le32(0x10, ((xhci_legacy - 0x40) / 4) << 16);
			 b.put_le32(xhci_legacy - 0x40, 0xffffffff);
		 },
		 0, 0x00010001, true, nullptr},
		// A chain that leads past the BAR is refused, and nothing more is touched.
		{"past the BAR", 0x1b36, 0x000d,
		 [](pci_bar_model &b) {
			 b.put_le32(0x10, ((xhci_legacy - 0x40) / 4) << 16);
			 // A next field of 0xff moves on by 0xff * 4 = 0x3fc bytes. A copy is planted at each
			 // such step inside the BAR, so the walk keeps going until its next offset lies beyond
			 // 0x2000.
			 for (unsigned long off = xhci_legacy - 0x40; off + 4 <= 0x2000; off += 0x3fc)
				 b.put_le32(off, 0x0000ff02);
		 },
		 0, 0x00010001, false, "xHCI controller failing to respond"},
		{"last word", 0x1b36, 0x000d,
		 [](pci_bar_model &b) {
			 // 0x1ffc is the last dword of the 0x2000 byte BAR, so it can still be read in full
			 // and must not be refused.
			 b.put_le32(0x10, (0x1ffc / 4) << 16);
			 b.put_le32(0x1ffc, 0x00000002);
		 },
		 0, 0x00010001, true, nullptr},
		// A legacy capability in the BAR's last word is still asked (this firmware never answers).
		{"legacy in the last word", 0x1b36, 0x000d,
		 [](pci_bar_model &b) {
			 // The capability itself fits, but the control dword that follows it would sit at
			 // 0x2000, just outside the BAR.
			 b.put_le32(0x10, (0x1ffc / 4) << 16);
			 b.put_le32(0x1ffc, 0x00010001);
		 },
		 0, 0x00010001, true, "xHCI BIOS handoff failed (BIOS bug ?) 00010001"},
		// These are taken without waiting for the firmware.
		{"104c:8241", 0x104c, 0x8241, nullptr, usb_hc_never, 0x01000001, true, nullptr},
		{"1912:0014", 0x1912, 0x0014, nullptr, usb_hc_never, 0x01000001, true, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		usb_hc_model &h = hcs->add_xhci(0, bar_bus, bar_cpu, c.vendor, c.device);
		h.release_ns = c.release_ns;
		// The last two cases have no setup; an empty std::function tests false and the model keeps
		// its own capability.
		if (c.setup)
			c.setup(*h.bar);
		scan();
		KlogCapture log;
		unsigned long long took = handoff(0);
		EXPECT_EQ(h.bar->le32(xhci_legacy), c.legacy);
		bool last = std::string(c.name) == "legacy in the last word";
		if (last)
			EXPECT_EQ(h.bar->le32(0x1ffc), 0x00000001u) << "asked for, then taken";
		// Compared in both directions: after a refused walk the command register must still have
		// some of these bits set, as the halt step is not reached.
		EXPECT_EQ((h.bar->le32(caplength) & 0x40d) == 0, c.stopped);
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << log.joined();
		else
			EXPECT_FALSE(log.contains("BIOS handoff failed")) << log.joined();
		// The case with the capability in the last word is left out because it waits for firmware
		// that does not answer.
		if (!last)
			EXPECT_LT(took, 100 * ms);
		again();
	}
}

// Counts the accesses that land just past a BAR.
struct past_bar {
	// The kernel side keeps a pointer to this member while it is registered, so an object must
	// stay where it was built until its destructor runs.
	host_mmio_model mmio{};
	unsigned int accesses = 0;
	past_bar(unsigned long base, unsigned long size)
	{
		mmio.base = base;
		mmio.size = size;
		// The callbacks are plain function pointers without captures, so the object is reached
		// through priv.
		mmio.read = [](host_mmio_model *m, unsigned long, int) -> u32 {
			((past_bar *)m->priv)->accesses++;
			// All ones is what a read from an address without a device returns on PCI.
			return ~0u;
		};
		mmio.write = [](host_mmio_model *m, unsigned long, int, u32) { ((past_bar *)m->priv)->accesses++; };
		mmio.priv = this;
		host_mmio_register(&mmio);
	}
	~past_bar() { host_mmio_unregister(&mmio); }
};

TEST_F(Handoff, registers_past_a_short_bar_are_left_alone)
{
	// EHCI's last register is CONFIGFLAG (operational 0x40), xHCI's USBSTS
	// (operational 0x04); HCCPARAMS1 at 0x10 needs more than 16 bytes.
	struct {
		bool ehci;
		unsigned long len;
		u8 caplen;
		bool operational;
	} cases[] = {
		{true, 0x100, 0xbc, true},
		{true, 0x100, 0xbd, false},
		{false, 0x20, 0x18, true},
		{false, 0x20, 0x19, false},
		{false, 0x10, 0x08, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.ehci ? "ehci " : "xhci ") << c.len << " " << +c.caplen);
		usb_hc_model &h = c.ehci ? hcs->add_ehci(0, bar_bus, bar_cpu, 0x8086, 0x24cd, c.len)
					 : hcs->add_xhci(0, bar_bus, bar_cpu, 0x1b36, 0x000d, c.len);
		// Byte 0 of the BAR tells where the operational registers begin, so changing it moves them
		// towards the end of the BAR.
		h.bar->store(0, 1, c.caplen);
		if (!c.ehci && c.len > 0x10)
			h.bar->put_le32(0x10, 0); // no capabilities
		// Covers the 0x1000 bytes directly behind the BAR, so a single register access over the
		// edge is counted.
		past_bar after(bar_cpu + c.len, 0x1000);
		scan();
		KlogCapture log;
		handoff(0);
		EXPECT_EQ(after.accesses, 0u);
		EXPECT_EQ(log.contains("operational registers past the end of BAR 0"), !c.operational) << log.joined();
		if (c.ehci) {
			EXPECT_EQ(cfg(0).get8(ehci_legacy + 3), 1) << "ownership taken all the same";
			EXPECT_EQ(cfg(0).get32(ehci_legacy + 4), 0u);
		}
		if (c.operational) {
			// Interrupts are switched off in different places: EHCI has an enable register at
			// operational 0x08, xHCI has enable bits in its command register at 0x00.
			unsigned long intr = c.caplen + (c.ehci ? 0x08 : 0x00);
			EXPECT_EQ(h.bar->le32(intr) & (c.ehci ? ~0u : 0x40du), 0u) << "silenced";
		} else {
			// The firmware's semaphore lives in configuration space for EHCI, so ownership can be
			// taken above without one write to the BAR.
			EXPECT_TRUE(h.bar->writes.empty());
		}
		again();
	}
}

TEST_F(Handoff, ehci_pointer_into_the_header_or_off_the_dword_grid_ends_the_walk)
{
	// The revision makes the header's dword at 0x08 look like a legacy
	// capability whose firmware never lets go.
	for (unsigned int pointer : {ehci_legacy + 1, 0x08u, 0x3cu}) {
		SCOPED_TRACE(pointer);
		usb_hc_model &h = hcs->add_ehci(0, bar_bus, bar_cpu);
		// With revision 01 and class 0x0c0320 the dword at 0x08 reads 0x0c032001: id 01 in the low
		// byte and bit 16 set, just like a legacy capability that firmware holds. Following it
		// would mean writing to the header and waiting.
		cfg(0).put8(0x08, 0x01); // revision
		// EHCI keeps the pointer to its first capability in bits 8 to 15 of HCCPARAMS at 0x08.
		h.bar->put_le32(0x08, pointer << 8);
		scan();
		u32 header[16];
		for (int i = 0; i < 16; i++)
			header[i] = cfg(0).get32(i * 4);
		KlogCapture log;
		unsigned long long took = handoff(0);
		EXPECT_LT(took, 100 * ms);
		EXPECT_FALSE(log.contains("EHCI: unrecognized capability")) << log.joined();
		EXPECT_FALSE(log.contains("BIOS handoff failed")) << log.joined();
		EXPECT_FALSE(log.contains("capability loop")) << log.joined();
		for (int i = 0; i < 16; i++)
			if (i != PCI_COMMAND / 4)
				EXPECT_EQ(cfg(0).get32(i * 4), header[i]) << "header dword " << i;
		EXPECT_EQ(cfg(0).get32(ehci_legacy), 0x00010001u) << "never asked";
		EXPECT_EQ(cfg(0).get32(ehci_legacy + 4), 0x3fu);
		EXPECT_EQ(h.bar->le32(caplength + 0x40), 1u) << "CONFIGFLAG kept";
		EXPECT_EQ(h.bar->le32(caplength + 0x08), 0u) << "silenced all the same";
		again();
	}
	// The first pointer past the header is followed.
	usb_hc_model &h = hcs->add_ehci(0, bar_bus, bar_cpu);
	// 0x40 is the lowest offset behind the header, so this capability guards the other side of the
	// limit: a stricter check would leave 0x3f in its SMI enables.
	cfg(0).put32(0x40, 0x00000001);
	cfg(0).put32(0x44, 0x3f);
	h.bar->put_le32(0x08, 0x40 << 8);
	scan();
	handoff(0);
	EXPECT_EQ(cfg(0).get32(0x40), 0x00000001u);
	EXPECT_EQ(cfg(0).get32(0x44), 0u) << "its SMIs off";
}

// ---- OHCI ----

TEST_F(Handoff, ohci_ownership_change_within_half_a_second)
{
	// Firmware that lets go after 200 ms is waited for without a message; one that never does
	// costs at least 500 ms and is then overruled. The frame interval column shows whether the
	// value from before the reset was written back.
	struct {
		unsigned long long release_ns;
		u16 vendor, device;
		bool failed;
		u32 fminterval;
	} cases[] = {
		{200 * ms, 0x106b, 0x003f, false, 0x27782edf},
		{usb_hc_never, 0x106b, 0x003f, true, 0x27782edf},
		// Its frame interval is never read or restored.
		{0, 0x10b9, 0x5237, false, 0x00002edf},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.release_ns);
		usb_hc_model &h = hcs->add_ohci(0, bar_bus, bar_cpu, c.vendor, c.device);
		h.release_ns = c.release_ns;
		scan();
		KlogCapture log;
		unsigned long long took = handoff(0);
		// The reported control value 0x380 still contains 0x100, the interrupt routing to
		// firmware, which is the sign that ownership was not given up.
		EXPECT_EQ(log.contains("OHCI: BIOS handoff failed (BIOS bug?) 00000380"), c.failed) << log.joined();
		if (c.failed)
			EXPECT_GE(took, 500 * ms);
		else
			EXPECT_LT(took, c.release_ns + 100 * ms);
		EXPECT_EQ(h.intr_enabled, 0u) << "every interrupt disabled";
		// Bit 0x100 is masked out because it differs between the cases. What remains must be 0x200
		// alone: the 0x80 of the running state is gone and the wake-up bit is kept.
		EXPECT_EQ(h.bar->le32(0x04) & ~0x100u, 0x200u) << "reset state, remote wake-up kept";
		EXPECT_EQ(h.resets, 1u);
		// A reset puts the frame interval register back to 0x00002edf. Seeing 0x27782edf means it
		// was saved and restored around the reset.
		EXPECT_EQ(h.bar->le32(0x34), c.fminterval);
		again();
	}
	// A reset that never completes is polled 30 times.
	{
		usb_hc_model &h = hcs->add_ohci(0, bar_bus, bar_cpu);
		h.release_ns = 0;
		// The reset bit stays set in this model, so the poll can end only by its own limit. The
		// reset must not be issued a second time.
		h.hcr_sticks = true;
		scan();
		handoff(0);
		EXPECT_EQ(h.bar->le32(0x08), 1u);
		EXPECT_EQ(h.resets, 1u);
		EXPECT_EQ(h.status_reads_after_reset, 30u);
		again();
	}
	// Not routed to firmware: no ownership request at all.
	usb_hc_model &h = hcs->add_ohci(0, bar_bus, bar_cpu);
	// 0x280 is the usual 0x380 without the routing bit 0x100, so there is no firmware to ask and
	// asked_ns keeps its initial value.
	h.bar->put_le32(0x04, 0x280);
	scan();
	handoff(0);
	EXPECT_EQ(h.asked_ns, usb_hc_never);
	EXPECT_EQ(h.bar->le32(0x04), 0x200u);
	EXPECT_EQ(h.resets, 1u);
}

// ---- UHCI ----

TEST_F(Handoff, uhci_reset_when_firmware_left_traces)
{
	constexpr unsigned long io = 0x1000;
	// The command value 0x0048 combines 0x40, configured, with 0x08, suspended. The quiet state is
	// both of them set, the run bit clear, and no interrupt enabled but 0x0002. Each case breaks
	// one condition, and one departure is enough for a reset.
	struct {
		const char *name;
		u16 legsup, cmd, intr;
		int reset;
	} cases[] = {
		{"legacy bits", 0x2010, 0x0048, 0x0002, 1},
		{"clean", 0x0000, 0x0048, 0x0002, 0},
		{"legacy status only", 0x8f00 & ~0x20bf, 0x0048, 0x0000, 0},
		{"legacy 0x0001", 0x0001, 0x0048, 0x0002, 1},
		{"running", 0x0000, 0x0049, 0x0002, 1},
		{"not configured", 0x0000, 0x0008, 0x0002, 1},
		{"not suspended", 0x0000, 0x0040, 0x0002, 1},
		{"interrupts", 0x0000, 0x0048, 0x0004, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		usb_hc_model &h = hcs->add_uhci(0, io);
		// The legacy support word sits at 0xc0 in configuration space. The entries of port_regs
		// are 16-bit registers, so index 0 is the command at port offset 0 and index 2 the
		// interrupt enable at offset 4.
		model.at(0, 0)->put16(0xc0, c.legsup);
		h.port_regs[0] = c.cmd;
		h.port_regs[2] = c.intr;
		scan();
		struct pci_dev *d = found(0, 0);
		ASSERT_EQ(pci_resource_start(d, 4), io);
		EXPECT_EQ(uhci_check_and_reset_hc(d, io), c.reset);
		EXPECT_EQ(h.resets, (unsigned)c.reset);
		if (c.reset) {
			// After a reset 0x8f00 is written here, the same value that the "legacy status only"
			// case shows to be no reason for another reset.
			EXPECT_EQ(cfg(0).get16(0xc0), 0x8f00);
			EXPECT_EQ(h.port_regs[0], 0);
			EXPECT_EQ(h.port_regs[2], 0);
		}
		again();
	}
	// Through the fix-up, with a reset bit that does not clear.
	usb_hc_model &h = hcs->add_uhci(0, io);
	// The fix-up must carry on after the wait fails: it reports the stuck bit, clears the command
	// register itself and does not reset again.
	h.reset_sticks = true;
	scan();
	KlogCapture log;
	handoff(0);
	EXPECT_EQ(h.resets, 1u);
	EXPECT_TRUE(log.contains("HCRESET not completed yet!")) << log.joined();
	EXPECT_EQ(h.port_regs[0], 0) << "USBCMD cleared after";
}

TEST_F(Handoff, memory_registers_only_through_a_memory_bar)
{
	// Controllers whose BAR 0 is a port range: nothing is mapped. A model at
	// the CPU address equal to the port number sees any access.
	for (u32 class_prog : {0x0c0310u, 0x0c0320u, 0x0c0330u}) {
		SCOPED_TRACE(class_prog);
		fm f(0x8086, 0x1234, class_prog);
		f.set_bar(0, 0x100, true);
		// Bit 0 marks the BAR as a port range, so the value means ports from 0x2000. Taken for a
		// memory address, it would lead straight into the trap model below.
		f.put32(0x10, 0x2000 | 1);
		model.add(0, 0, f);
		pci_bar_model trap(0x2000, 0x100);
		scan();
		ASSERT_EQ(pci_resource_start(found(0, 0), 0), 0x2000u);
		handoff(0);
		EXPECT_TRUE(trap.writes.empty());
		again();
	}
}

TEST_F(Handoff, fixup_leaves_other_functions_alone)
{
	// The first entry has the EHCI class but a vendor that is passed over; the other two have
	// programming interfaces that belong to none of the four handled kinds.
	struct {
		u16 vendor;
		u32 class_prog;
	} cases[] = {{0x184e, 0x0c0320}, {0x8086, 0x0c0340}, {0x8086, 0x0c03fe}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.class_prog);
		usb_hc_model &h = hcs->add_ehci(0, bar_bus, bar_cpu, c.vendor);
		// The class code fills the upper three bytes of this dword and the revision the lowest,
		// hence the shift by 8.
		model.at(0, 0)->put32(0x08, c.class_prog << 8);
		scan();
		handoff(0);
		EXPECT_TRUE(h.bar->writes.empty());
		EXPECT_EQ(cfg(0).get32(ehci_legacy + 4), 0x3fu);
		again();
	}
}

// ---- Chipset workarounds ----

TEST_F(Handoff, amd_generation_from_the_smbus_function)
{
	// The revisions lie on the edges of the ranges. For 4385, 0x0f is unknown and 0x10 is the
	// first of generation 1; the PLL fix stops between 0x3b and 0x3c although both are generation
	// 2. The last row is another vendor's device and gives no generation.
	struct {
		u16 vendor, device;
		u8 rev;
		enum amd_chipset_gen gen;
		bool pll;
		int hang, prefetch, wake;
	} cases[] = {
		{0x1002, 0x4385, 0x0f, AMD_SB_GEN_UNKNOWN, false, 0, 0, 0},
		{0x1002, 0x4385, 0x10, AMD_SB_GEN_1, false, 1, 0, 0},
		{0x1002, 0x4385, 0x1f, AMD_SB_GEN_1, false, 1, 0, 0},
		{0x1002, 0x4385, 0x20, AMD_SB_GEN_UNKNOWN, false, 0, 0, 0},
		{0x1002, 0x4385, 0x30, AMD_SB_GEN_2, true, 0, 0, 0},
		{0x1002, 0x4385, 0x39, AMD_SB_GEN_2, true, 0, 0, 0},
		{0x1002, 0x4385, 0x3a, AMD_SB_GEN_2, true, 1, 0, 0},
		{0x1002, 0x4385, 0x3b, AMD_SB_GEN_2, true, 1, 0, 0},
		{0x1002, 0x4385, 0x3c, AMD_SB_GEN_2, false, 0, 0, 0},
		{0x1002, 0x4385, 0x3f, AMD_SB_GEN_2, false, 0, 0, 0},
		{0x1002, 0x4385, 0x40, AMD_SB_GEN_3, true, 0, 1, 0},
		{0x1002, 0x4385, 0x4f, AMD_SB_GEN_3, true, 0, 1, 0},
		{0x1002, 0x4385, 0x50, AMD_SB_GEN_UNKNOWN, false, 0, 0, 0},
		{0x1022, 0x780b, 0x10, AMD_SB_GEN_UNKNOWN, false, 0, 0, 0},
		{0x1022, 0x780b, 0x11, AMD_SB_GEN_4, true, 0, 0, 0},
		{0x1022, 0x780b, 0x14, AMD_SB_GEN_4, true, 0, 0, 0},
		{0x1022, 0x780b, 0x15, AMD_SB_GEN_5, true, 0, 0, 0},
		{0x1022, 0x780b, 0x18, AMD_SB_GEN_5, true, 0, 0, 0},
		{0x1022, 0x780b, 0x19, AMD_SB_GEN_UNKNOWN, false, 0, 0, 0},
		{0x1022, 0x780b, 0x38, AMD_SB_GEN_UNKNOWN, false, 0, 0, 0},
		{0x1022, 0x780b, 0x39, AMD_SB_GEN_6, false, 0, 0, 1},
		{0x1022, 0x780b, 0x3a, AMD_SB_GEN_6, false, 0, 0, 1},
		{0x1022, 0x780b, 0x3b, AMD_SB_GEN_UNKNOWN, false, 0, 0, 0},
		{0x1022, 0x145c, 0x00, AMD_SB_GEN_7, false, 0, 0, 1},
		{0x1234, 0x0001, 0x00, AMD_SB_GEN_NONE, false, 0, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.device << " rev " << (int)c.rev);
		hcs->add_amd_smbus(PCI_DEVFN(0x14, 0), c.vendor, c.device, c.rev);
		scan();
		KlogCapture log;
		struct pci_dev *d = found(0, PCI_DEVFN(0x14, 0));
		// The first call probes the chipset and the three quirk checks below reuse its result.
		// Each also adds a user, which TearDown puts back through again().
		EXPECT_EQ(usb_amd_quirk_pll_check(d), c.pll);
		EXPECT_EQ(amd_chipset.sb_gen, c.gen);
		EXPECT_EQ(usb_amd_hang_symptom_quirk(d), c.hang);
		EXPECT_EQ(usb_amd_prefetch_quirk(d), c.prefetch);
		EXPECT_EQ(usb_hcd_amd_remote_wakeup_quirk(d), c.wake);
		EXPECT_EQ(log.contains("QUIRK: Enable AMD PLL fix"), c.pll);
		EXPECT_EQ(amd_chipset.smbus_dev, c.pll ? d : nullptr) << "kept only for the workaround";
		again();
	}
}

TEST_F(Handoff, amd_probe_runs_once_and_puts_must_match)
{
	hcs->add_amd_smbus(PCI_DEVFN(0x14, 0), 0x1002, 0x4385, 0x45);
	hcs->add_amd_nb(PCI_DEVFN(0, 0), 0x9601);
	scan();
	struct pci_dev *sb = found(0, PCI_DEVFN(0x14, 0)), *nb = found(0, PCI_DEVFN(0, 0));
	// Baselines for the reference counts: the probe should hold one extra reference on each
	// device, however many callers follow.
	unsigned int sb_refs = kref_read(&sb->dev.kobj.kref), nb_refs = kref_read(&nb->dev.kobj.kref);
	KlogCapture log;
	EXPECT_TRUE(usb_amd_quirk_pll_check(sb));
	EXPECT_EQ(amd_chipset.probe_count, 1);
	EXPECT_EQ(amd_chipset.nb_dev, nb);
	EXPECT_EQ(amd_chipset.nb_type, 1);
	EXPECT_EQ(amd_chipset.sb_rev, 0x45);
	EXPECT_EQ(kref_read(&sb->dev.kobj.kref), sb_refs + 1);
	EXPECT_EQ(kref_read(&nb->dev.kobj.kref), nb_refs + 1);
	EXPECT_EQ(usb_amd_prefetch_quirk(sb), 1);
	EXPECT_EQ(usb_amd_hang_symptom_quirk(sb), 0);
	// The check above and the two quirk questions make three users, whether the answer was yes or
	// no, so three puts are needed below.
	EXPECT_EQ(amd_chipset.probe_count, 3);
	// The message is printed by the probe itself, so finding it once shows that the later calls
	// did not search the bus again.
	size_t probes = 0;
	for (auto &t : log.texts())
		probes += t.find("QUIRK: Enable AMD PLL fix") != std::string::npos;
	EXPECT_EQ(probes, 1u);

	// Two of the three users leave. The references and the stored state must last until the third
	// put.
	usb_amd_dev_put();
	usb_amd_dev_put();
	EXPECT_EQ(amd_chipset.nb_dev, nb) << "one user left";
	EXPECT_EQ(kref_read(&nb->dev.kobj.kref), nb_refs + 1);
	usb_amd_dev_put();
	EXPECT_EQ(amd_chipset.probe_count, 0);
	EXPECT_EQ(amd_chipset.nb_dev, nullptr);
	EXPECT_EQ(amd_chipset.smbus_dev, nullptr);
	EXPECT_EQ(amd_chipset.sb_gen, AMD_SB_GEN_NONE);
	EXPECT_EQ(kref_read(&sb->dev.kobj.kref), sb_refs);
	EXPECT_EQ(kref_read(&nb->dev.kobj.kref), nb_refs);
	usb_amd_dev_put();
	EXPECT_EQ(amd_chipset.probe_count, 0) << "an extra put changes nothing";
	// The next caller probes again.
	EXPECT_TRUE(usb_amd_quirk_pll_check(sb));
	EXPECT_EQ(amd_chipset.probe_count, 1);
}

TEST_F(Handoff, amd_north_bridge_kinds)
{
	// Each row drops the id that won in the row before, which shows the order of preference:
	// 0x9601 before 0x1510 before 0x9600, and kind 0 when none is there.
	struct {
		std::vector<u16> present;
		int kind;
	} cases[] = {{{0x9601, 0x1510, 0x9600}, 1}, {{0x1510, 0x9600}, 2}, {{0x9600}, 3}, {{}, 0}};
	for (auto &c : cases) {
		hcs->add_amd_smbus(PCI_DEVFN(0x14, 0), 0x1022, 0x780b, 0x15);
		unsigned int slot = 1;
		for (u16 dev : c.present)
			model.add(0, PCI_DEVFN(slot++, 0), fm(0x1022, dev, 0x060000));
		scan();
		EXPECT_TRUE(usb_amd_quirk_pll_check(found(0, PCI_DEVFN(0x14, 0))));
		EXPECT_EQ(amd_chipset.nb_type, c.kind);
		EXPECT_EQ(amd_chipset.nb_dev != nullptr, c.kind != 0);
		again();
	}
}

TEST_F(Handoff, amd_pll_is_switched_by_the_first_and_last_user)
{
	hcs->add_amd_smbus(PCI_DEVFN(0x14, 0), 0x1002, 0x4385, 0x45);
	hcs->add_amd_nb(PCI_DEVFN(0, 0), 0x9601);
	scan();
	// These two power management registers give the A-Link base port, low byte first: 0x00 and
	// 0x0b make 0x0b00.
	ports->pm[0xe0] = 0x00;
	ports->pm[0xe1] = 0x0b;
	ports->alink[0x34] = 0x0000000f;
	hcs->nb_regs[0x10040] = 0xffffffff;
	hcs->nb_regs[0x10002] = 0x00000100;
	ASSERT_TRUE(usb_amd_quirk_pll_check(found(0, PCI_DEVFN(0x14, 0))));

	unsigned long long t0 = ktest_clock_ns();
	usb_amd_quirk_pll_disable();
	EXPECT_GE(ktest_clock_ns() - t0, 4000u) << "a pause after each index/data access";
	EXPECT_EQ(ports->alink[0x30], 0x40u);
	EXPECT_EQ(ports->alink[0x34], 0x00000217u) << "(v & ~0x8) | 0x210";
	// All ones lose 0x1219 and gain 0x210, which leaves 0xffffeff6.
	EXPECT_EQ(hcs->nb_regs[0x10040], (0xffffffffu & ~0x1219u) | 0x210u);
	EXPECT_EQ(hcs->nb_regs[0x10002], 0u);

	// The number of logged port accesses serves as a witness: it stays the same as long as the
	// hardware is left alone.
	size_t accesses = ports->log.size();
	usb_amd_quirk_pll_disable();
	EXPECT_EQ(ports->log.size(), accesses) << "a second user leaves the hardware alone";
	usb_amd_quirk_pll_enable();
	EXPECT_EQ(ports->log.size(), accesses) << "one user still there";
	EXPECT_EQ(amd_chipset.isoc_reqs, 1);
	usb_amd_quirk_pll_enable();
	EXPECT_EQ(ports->alink[0x34], 0x0000000fu) << "(v | 0x8) & ~0x210";
	// This is not the starting value. 0x1219 is cleared again and 0x1009 set, giving 0xfffffdef,
	// so bits 0x210 stay clear after the round trip.
	EXPECT_EQ(hcs->nb_regs[0x10040], (0xffffffffu & ~0x1219u) | 0x1009u);
	EXPECT_EQ(hcs->nb_regs[0x10002], 0x100u);
	EXPECT_EQ(amd_chipset.isoc_reqs, 0);

	accesses = ports->log.size();
	usb_amd_quirk_pll_enable();
	EXPECT_EQ(ports->log.size(), accesses) << "an enable without a disable does nothing";
	EXPECT_EQ(amd_chipset.isoc_reqs, 0);
}

TEST_F(Handoff, amd_pll_of_the_older_bridge_and_the_second_north_bridge)
{
	fm &sb = hcs->add_amd_smbus(PCI_DEVFN(0x14, 0), 0x1002, 0x4385, 0x3b);
	// On this revision the A-Link base is taken from configuration offset 0xf0, so the same value
	// goes to the port model as alink_port; the two must agree or the writes would miss it.
	sb.put32(0xf0, 0x0c00);
	ports->alink_port = 0x0c00;
	hcs->add_amd_nb(PCI_DEVFN(0, 0), 0x1510);
	scan();
	ports->alink[0x34] = 0x00000008;
	// The two start values tell a cleared field from an overwritten register: 0x7f shares no bit
	// with 0x1f80 and stays as it is, while all ones become 0xffffe07f. Enabling later turns 0x7f
	// into 0x1fff.
	hcs->nb_regs[0x01100012] = 0x0000007f;
	hcs->nb_regs[0x01100013] = 0xffffffff;
	ASSERT_TRUE(usb_amd_quirk_pll_check(found(0, PCI_DEVFN(0x14, 0))));
	// The A-Link base is read without the index/data ports.
	unsigned long long t0 = ktest_clock_ns();
	usb_amd_quirk_pll_disable();
	EXPECT_LT(ktest_clock_ns() - t0, 1000u);
	// 0xcd6 is the index port that the newer bridge is asked through; its accesses each need a
	// pause, which is why this path also takes under 1000 ns.
	for (auto &a : ports->log)
		EXPECT_NE(a.port, 0xcd6u);
	ASSERT_FALSE(ports->log.empty());
	EXPECT_EQ(ports->log.front().port, 0x0c00u);
	EXPECT_EQ(ports->alink[0x34], 0x210u);
	EXPECT_EQ(hcs->nb_regs[0x01100012], 0x7fu & ~0x1f80u);
	EXPECT_EQ(hcs->nb_regs[0x01100013], 0xffffffffu & ~0x1f80u);
	usb_amd_quirk_pll_enable();
	EXPECT_EQ(ports->alink[0x34], 0x8u);
	EXPECT_EQ(hcs->nb_regs[0x01100012], 0x7fu | 0x1f80u);
}

TEST_F(Handoff, amd_pll_needs_the_workaround)
{
	// Revision 0x3c is generation 2 without the PLL fix, so the switch calls must return before
	// they reach a port.
	hcs->add_amd_smbus(PCI_DEVFN(0x14, 0), 0x1002, 0x4385, 0x3c);
	scan();
	EXPECT_FALSE(usb_amd_quirk_pll_check(found(0, PCI_DEVFN(0x14, 0))));
	usb_amd_quirk_pll_disable();
	usb_amd_quirk_pll_enable();
	EXPECT_TRUE(ports->log.empty());
}

TEST_F(Handoff, amd_port_disable_table)
{
	// Port bits run on from one byte register to the next with an offset per device. For 0x43b9
	// the position is port + 1: port 6 is bit 7 of 0xb521 and port 7 is bit 0 of 0xb522. For
	// 0x43bb it is port + 5, so the step falls between ports 2 and 3.
	struct {
		u16 device;
		int port;
		u16 reg;
		int bit;
	} cases[] = {
		{0x43b9, 0, 0xb521, 1}, {0x43b9, 6, 0xb521, 7}, {0x43b9, 7, 0xb522, 0}, {0x43ba, 8, 0xb522, 1},
		{0x43bb, 2, 0xd520, 7}, {0x43bb, 3, 0xd521, 0}, {0x43bc, 3, 0xd522, 7}, {0x43bc, 4, 0xd523, 0},
		{0x43bc, 11, 0xd523, 7},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.device << " port " << c.port);
		// The four entries are the signature that has to be found before a port bit is believed.
		// Entries for the tested registers are added below.
		std::map<u16, u8> table = {{0xa520, 0x78}, {0xa521, 0x56}, {0xa522, 0x34}, {0xa523, 0x12}};
		fm f(0x1022, c.device, 0x0c0330);
		// Models an indirect read: writing a 16-bit address to 0xe8 makes the byte at that address
		// appear at 0xe4. Addresses missing from the table read as 0xff. The table is captured by
		// reference and must outlive the function model, which again() removes.
		f.after_write = [&table](fm &fn, unsigned int off, int width, uint32_t v) {
			if (off == 0xe8 && width == 2)
				fn.put8(0xe4, table.count((u16)v) ? table[(u16)v] : 0xff);
		};
		model.add(0, 0, f);
		scan();
		struct device *d = &found(0, 0)->dev;
		// Only the expected bit is clear here and only that bit is set in the next step, so a look
		// at a neighbouring bit would give the wrong answer in both.
		table[c.reg] = (u8)~(1u << c.bit);
		EXPECT_TRUE(usb_amd_pt_check_port(d, c.port)) << "its bit clear: disabled";
		table[c.reg] = (u8)(1u << c.bit);
		EXPECT_FALSE(usb_amd_pt_check_port(d, c.port)) << "its bit set: enabled";
		// One changed signature byte, 0x35 for 0x34, is enough for the port to count as enabled.
		table[0xa522] = 0x35;
		EXPECT_FALSE(usb_amd_pt_check_port(d, c.port)) << "no signature";
		again();
	}
	fm f(0x1022, 0x43b8, 0x0c0330);
	// The signature is correct and the other registers read 0, which would mean disabled, so the
	// answer no can only come from the device id.
	f.after_write = [](fm &fn, unsigned int off, int width, uint32_t v) {
		static const u8 sig[] = {0x78, 0x56, 0x34, 0x12};
		if (off == 0xe8 && width == 2)
			fn.put8(0xe4, v >= 0xa520 && v <= 0xa523 ? sig[v - 0xa520] : 0);
	};
	model.add(0, 0, f);
	scan();
	EXPECT_FALSE(usb_amd_pt_check_port(&found(0, 0)->dev, 0)) << "another device id";
	EXPECT_FALSE(usb_amd_pt_check_port(&found(0, 0)->dev, -1));
}

TEST_F(Handoff, sb800_prefetch_sets_and_clears_its_bits)
{
	fm f(0x1002, 0x4397, 0x0c0310);
	// The bits concerned are 0x0300. The value starts with 0x0401 set to show that neighbouring
	// bits survive: 0x0401 becomes 0x0701 and goes back to 0x0401.
	f.put16(0x50, 0x0401);
	model.add(0, 0, f);
	scan();
	sb800_prefetch(&found(0, 0)->dev, 1);
	EXPECT_EQ(cfg(0).get16(0x50), 0x0701);
	sb800_prefetch(&found(0, 0)->dev, 0);
	EXPECT_EQ(cfg(0).get16(0x50), 0x0401);
}

TEST_F(Handoff, asmedia_flow_control_waits_for_each_write)
{
	using seq_t = std::vector<std::pair<int, u32>>;
	// A full sequence is two rounds of address at 0xf8, data at 0xfc and the start bit 0x02 at
	// 0xe0. That bit reads back as set while a write is pending. 0xfd is every bit but this one
	// and must not delay anything, whereas 0xff means the device no longer answers.
	struct {
		const char *name;
		u8 control;
		bool write_sticks;
		seq_t writes;
		const char *message;
	} cases[] = {
		{"ready", 0x00, false, {{0xf8, 0x10423}, {0xfc, 0xfa30}, {0xe0, 0x02}, {0xf8, 0xba}, {0xfc, 0}, {0xe0, 0x02}},
		 nullptr},
		// Other bits do not hold a write back.
		{"other bits", 0xfd, false,
		 {{0xf8, 0x10423}, {0xfc, 0xfa30}, {0xe0, 0x02}, {0xf8, 0xba}, {0xfc, 0}, {0xe0, 0x02}}, nullptr},
		{"never ready", 0x02, false, {}, "usb_asmedia_wait_write: check_write_ready timeout"},
		{"gone", 0xff, false, {}, "usb_asmedia_wait_write: check_ready ERROR"},
		// The first write is never taken: the second half is not sent.
		{"stuck after one", 0x00, true, {{0xf8, 0x10423}, {0xfc, 0xfa30}, {0xe0, 0x02}},
		 "usb_asmedia_wait_write: check_write_ready timeout"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		fm f(0x1b21, 0x1042, 0x0c0330);
		f.put8(0xe0, c.control);
		// A local copy lets the handler capture the flag by value, as c itself is only a reference
		// to the table row.
		bool sticks = c.write_sticks;
		// The controller takes a write at once unless told otherwise.
		f.after_write = [sticks](fm &x, unsigned int off, int width, uint32_t) {
			if (off == 0xe0 && width == 1)
				x.put8(0xe0, sticks ? 0x02 : 0x00);
		};
		model.add(0, 0, f);
		scan();
		// Drops the writes made by the scan, so that the comparison sees the flow control sequence
		// alone.
		model.writes.clear();
		KlogCapture log;
		unsigned long long t0 = ktest_clock_ns();
		usb_asmedia_modifyflowcontrol(found(0, 0));
		seq_t seq;
		for (auto &w : model.writes)
			seq.emplace_back(w.where, w.val);
		EXPECT_EQ(seq, c.writes);
		if (c.message) {
			EXPECT_TRUE(log.contains(c.message)) << log.joined();
			// Between 1000 reads lie 999 pauses of 50 us, so a timeout takes at least 49.95 ms.
			if (std::string(c.message).find("timeout") != std::string::npos)
				EXPECT_GE(ktest_clock_ns() - t0, 999u * 50000u) << "1000 reads, 50 us apart";
		} else {
			EXPECT_TRUE(log.texts().empty()) << log.joined();
		}
		again();
	}
}

TEST_F(Handoff, intel_port_routing_needs_an_intel_ehci)
{
	// The laptop is excluded only when both subsystem ids match; the last row differs by one in
	// the device id and is routed.
	struct {
		const char *name;
		bool intel_ehci;
		u16 subvendor, subdevice;
		bool routed;
	} cases[] = {
		{"with intel ehci", true, 0x8086, 0x7270, true},
		{"without", false, 0x8086, 0x7270, false},
		{"excluded laptop", true, 0x104d, 0x90a8, false},
		{"same vendor other laptop", true, 0x104d, 0x90a9, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		fm x(0x8086, 0x1e31, 0x0c0330);
		x.put16(PCI_SUBSYSTEM_VENDOR_ID, c.subvendor);
		x.put16(PCI_SUBSYSTEM_VENDOR_ID + 2, c.subdevice);
		// The dwords at 0xdc and 0xd4 say which ports may be switched. Routing copies them to 0xd8
		// and 0xd0, so 0xf and 0x7fff are expected there.
		x.put32(0xdc, 0x0000000f);
		x.put32(0xd4, 0x00007fff);
		model.add(0, 0, x);
		// The second function is always an EHCI controller; only its vendor changes. This shows
		// that it must be Intel's and not just present.
		model.add(0, PCI_DEVFN(1, 0), fm(c.intel_ehci ? 0x8086 : 0x1033, 0x1e2d, 0x0c0320));
		scan();
		struct pci_dev *d = found(0, 0);
		usb_enable_intel_xhci_ports(d);
		EXPECT_EQ(cfg(0).get32(0xd8), c.routed ? 0xfu : 0u);
		EXPECT_EQ(cfg(0).get32(0xd0), c.routed ? 0x7fffu : 0u);
		// Switching back clears both routing registers, including in the cases where nothing had
		// been routed.
		usb_disable_xhci_ports(d);
		EXPECT_EQ(cfg(0).get32(0xd8), 0u);
		EXPECT_EQ(cfg(0).get32(0xd0), 0u);
		again();
	}
}

TEST_F(Handoff, random_capability_chains_end_inside_their_space)
{
	// Seeded random chains: EHCI pointers anywhere in configuration space,
	// xHCI pointers anywhere in (and past) the BAR. Every walk ends, reads
	// only inside the BAR (the model's range), and the controller ends
	// up silenced unless the walk was refused.
	std::mt19937 rng(2024);
	for (int round = 0; round < 40; round++) {
		SCOPED_TRACE(round);
		usb_hc_model &e = hcs->add_ehci(0, bar_bus, bar_cpu);
		fm &f = *model.at(0, 0);
		e.release_ns = 0;
		for (unsigned int off = 0x40; off < 0x100; off += 4)
			if (off != ehci_legacy + 4)
				f.put32(off, rng() & 0xffff02ff);
		e.bar->put_le32(0x08, (rng() & 0xff) << 8);
		// The xHCI controller sits in slot 1 with its BAR 0x4000 further on, so the two register
		// models do not overlap.
		usb_hc_model &x = hcs->add_xhci(PCI_DEVFN(1, 0), bar_bus + 0x4000, bar_cpu + 0x4000);
		x.release_ns = 0;
		for (unsigned long off = 0x40; off < 0x2000; off += 4)
			x.bar->put_le32(off, rng() & 0x00ff00ff);
		// The pointer reaches up to 0xfff dwords, which is 0x3ffc bytes, while the BAR ends at
		// 0x2000. About half of the rounds therefore start outside it.
		x.bar->put_le32(0x10, (rng() & 0x0fff) << 16);
		scan();
		handoff(0);
		handoff(PCI_DEVFN(1, 0));
		// Only the EHCI controller is checked for silence, since an xHCI walk that leaves the BAR
		// is refused before the halt step.
		EXPECT_EQ(e.bar->le32(caplength + 0x08), 0u);
		again();
	}
}

} // namespace
