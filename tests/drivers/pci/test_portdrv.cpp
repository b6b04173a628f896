// PCI Express port services over the configuration model: which services
// a port gets and what its children are called, the probe's refusals, the
// error handlers; per-function AER state and its statistics files; event
// collectors and their endpoints; MSI and MSI-X switched off at discovery.
#include "pci_model_fixture.h"
#include "support/kboot.h"

#include "../../../drivers/pci/pcie/aer.h"
#include "../../../drivers/pci/pcie/portdrv.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using pcimodel::fm;
// Offset of the PCI Express capability in the models of this file. It lies below 0x100, where the
// extended capabilities (error reporting, event collector) are placed.
constexpr unsigned int exp_at = 0x40;

// The low three bytes of buses are primary, secondary and subordinate, lowest byte first: 0x020100
// is a bridge on bus 0 with buses 1 to 2 behind it. With slot set, the capability also declares a
// slot.
fm pcie_port(unsigned int type, u32 buses, bool slot = false)
{
	fm f = pcimodel::bridge(buses);
	f.add_pcie_cap(exp_at, 2, type, slot);
	return f;
}

// Adds the port service bus to the bus model and keeps a list of bound ports. Tests go through
// probe() rather than the driver's own function, so that a port bound by a test is also unbound
// after it.
class PciPort : public pcimodel::PciModel {
protected:
	static void SetUpTestSuite()
	{
		PciModel::SetUpTestSuite();
		if (!bus_is_registered(&pcie_port_bus_type))
			ASSERT_EQ(pcie_port_bus_register(), 0);
	}
	// Ports are unbound before the base class tears down, since probed holds plain pointers to
	// devices it does not own. The two globals are reset here because they outlive a test and
	// change what later probes grant.
	void TearDown() override
	{
		for (struct pci_dev *d : probed)
			pcie_portdrv_remove(d);
		probed.clear();
		pcie_ports_native = false;
		pcie_ports_disabled = false;
		PciModel::TearDown();
	}
	// Records the device on success alone. A refused probe has nothing to undo, so TearDown must
	// not call remove for it.
	int probe(struct pci_dev *d)
	{
		int r = pcie_portdrv_probe(d, nullptr);
		if (r == 0)
			probed.push_back(d);
		return r;
	}
	// Names of the service devices below a port. The bus test drops the port's other child, its
	// secondary bus, and the callback returns 0 because a non-zero value would end the walk early.
	static std::vector<std::string> children(struct pci_dev *d)
	{
		std::vector<std::string> names;
		device_for_each_child(&d->dev, &names, [](struct device *c, void *p) {
			if (c->bus == &pcie_port_bus_type)
				((std::vector<std::string> *)p)->push_back(dev_name(c));
			return 0;
		});
		return names;
	}
	// Reads the statistics file at index n of the group as user space would. The buffer is a whole
	// aligned page because sysfs show routines expect one. It is shared between calls, so the text
	// is copied out, and an error or empty result becomes an empty string.
	std::string show(struct pci_dev *d, int n)
	{
		alignas(4096) static char buf[4096];
		const struct device_attribute *a = container_of(aer_stats_attr_group.attrs[n], struct device_attribute, attr);
		ssize_t len = a->show(&d->dev, nullptr, buf);
		return std::string(buf, len > 0 ? len : 0);
	}
	std::vector<struct pci_dev *> probed;
};

TEST_F(PciPort, a_root_port_with_an_interrupt_gets_pme)
{
	model.add(0, 0, pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// Set by hand, because PME needs an interrupt: with 0 here the probe would fail, as the next
	// test shows.
	d->irq = 17;
	EXPECT_EQ(probe(d), 0);
	// The digits after "pcie" are the port type less 4, then the service bit in two hex digits. A
	// root port is type 4 and PME is bit 0x01, which gives 001; a downstream port is type 6, so
	// its names start with 2.
	EXPECT_EQ(children(d), (std::vector<std::string>{"0000:00:00.0:pcie001"}));
	EXPECT_TRUE(pci_is_enabled(d));
	EXPECT_TRUE(d->is_busmaster);
	EXPECT_TRUE(d->state_saved);
	EXPECT_EQ(d->dev.power.driver_flags, 5u);
	struct pcie_device *pme = nullptr;
	// The port's children are its bus and its service devices.
	device_for_each_child(&d->dev, &pme, [](struct device *c, void *p) {
		// Returning 0 passes over the secondary bus, and the 1 below ends the walk at the first
		// service device.
		if (c->bus != &pcie_port_bus_type)
			return 0;
		*(struct pcie_device **)p = to_pcie_device(c);
		return 1;
	});
	ASSERT_NE(pme, nullptr);
	// The model has no MSI or MSI-X capability, so the service ends up with the port's own
	// interrupt.
	EXPECT_EQ(pme->irq, 17);
	EXPECT_EQ(pme->service, (u32)PCIE_PORT_SERVICE_PME);
	EXPECT_EQ(pme->port, d);
	EXPECT_EQ(pcie_port_find_device(d, PCIE_PORT_SERVICE_PME), nullptr) << "no service driver bound";
}

TEST_F(PciPort, without_interrupt_or_slot_the_probe_refuses)
{
	model.add(0, 0, pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// The port does offer PME, but PME cannot work without an interrupt. With nothing left to
	// serve, the probe undoes its enabling and fails. This differs from a port that offers no
	// service to begin with, which stays bound.
	d->irq = 0;
	EXPECT_EQ(probe(d), -ENODEV);
	EXPECT_FALSE(pci_is_enabled(d));
	EXPECT_TRUE(children(d).empty());
}

TEST_F(PciPort, a_hot_plug_slot_keeps_its_service_without_interrupt)
{
	fm f = pcie_port(PCI_EXP_TYPE_DOWNSTREAM, 0x020201, true);
	f.put_exp32(PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
	// The extra 0x1 is a bystander: it must survive when the probe turns off the two interrupt
	// enables, so the register has to read exactly 0x1 afterwards.
	f.put_exp16(PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE | 0x1);
	model.add(0, 0, pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x020100));
	model.add(1, 0, pcie_port(PCI_EXP_TYPE_UPSTREAM, 0x020201));
	fm &m = model.add(2, 0, f);
	(void)m;
	scan_and_add();
	struct pci_dev *d = found(2, 0);
	ASSERT_NE(d, nullptr);
	// Discovery sets this flag from the slot capability. Without it the hot-plug service would not
	// be offered, and the probe below would fail for a different reason than the one tested.
	ASSERT_TRUE(d->is_hotplug_bridge);
	// Hot-plug is the one service kept when no interrupt can be set up, so the same irq of 0 that
	// fails a PME-only port succeeds here. The child's name is type 6 less 4, then service 0x04:
	// 204.
	d->irq = 0;
	EXPECT_EQ(probe(d), 0);
	EXPECT_EQ(children(d), (std::vector<std::string>{"0000:02:00.0:pcie204"}));
	EXPECT_EQ(model.at(2, 0)->exp16(PCI_EXP_SLTCTL), 0x1) << "slot interrupts off";
}

TEST_F(PciPort, a_downstream_port_with_bandwidth_notification)
{
	fm dn = pcie_port(PCI_EXP_TYPE_DOWNSTREAM, 0x020201);
	// This link capability bit is what earns the port its bandwidth service, bit 0x10, hence the
	// name ending in 210. PME is not offered on a downstream port, so there is no second child.
	dn.put_exp32(PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_LBNC);
	model.add(0, 0, pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x020100));
	model.add(1, 0, pcie_port(PCI_EXP_TYPE_UPSTREAM, 0x020201));
	model.add(2, 0, dn);
	scan_and_add();
	struct pci_dev *d = found(2, 0), *up = found(1, 0);
	d->irq = 20;
	EXPECT_EQ(probe(d), 0);
	EXPECT_EQ(children(d), (std::vector<std::string>{"0000:02:00.0:pcie210"}));
	// An upstream port offers nothing: bound, enabled, no children.
	up->irq = 20;
	EXPECT_EQ(probe(up), 0);
	EXPECT_TRUE(pci_is_enabled(up));
	EXPECT_TRUE(children(up).empty());
}

TEST_F(PciPort, nothing_granted_leaves_the_port_enabled)
{
	model.add(0, 0, pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// The platform keeps PME for itself, so no service is left to offer. The probe then returns
	// success before it looks at interrupts, which is why the irq of 0 does no harm here.
	pci_find_host_bridge(d->bus)->native_pme = 0;
	d->irq = 0;
	EXPECT_EQ(probe(d), 0);
	EXPECT_TRUE(pci_is_enabled(d));
	EXPECT_TRUE(children(d).empty());
	// "native" takes what the host bridge withheld.
	pcie_portdrv_remove(d);
	// The port was just removed by hand. Left in the list, it would be removed a second time by
	// TearDown after the next probe adds it again.
	probed.clear();
	pcie_ports_native = true;
	d->irq = 9;
	EXPECT_EQ(probe(d), 0);
	EXPECT_EQ(children(d).size(), 1u);
}

TEST_F(PciPort, other_functions_are_not_ports)
{
	// Two different reasons to refuse: this function has the PCI Express capability but the wrong
	// type, and the bridge at devfn 8 (device 1, function 0) has no such capability.
	fm ep = pcimodel::endpoint();
	ep.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
	model.add(0, 0, ep);
	model.add(0, 8, pcimodel::bridge(0x010100));
	scan_and_add();
	EXPECT_EQ(probe(found(0, 0)), -ENODEV);
	EXPECT_EQ(probe(found(0, 8)), -ENODEV) << "a conventional bridge";
}

TEST_F(PciPort, error_handlers)
{
	const struct pci_error_handlers *h = pcie_portdriver.err_handler;
	// The answer depends on the channel state alone, so a null device will do. A frozen channel
	// asks for a reset, and the other two states report that recovery can go on.
	EXPECT_EQ(h->error_detected(nullptr, pci_channel_io_frozen), (pci_ers_result_t)PCI_ERS_RESULT_NEED_RESET);
	EXPECT_EQ(h->error_detected(nullptr, pci_channel_io_normal), (pci_ers_result_t)PCI_ERS_RESULT_CAN_RECOVER);
	EXPECT_EQ(h->error_detected(nullptr, pci_channel_io_perm_failure), (pci_ers_result_t)PCI_ERS_RESULT_CAN_RECOVER);
	EXPECT_EQ(h->mmio_enabled(nullptr), (pci_ers_result_t)PCI_ERS_RESULT_RECOVERED);
	model.add(0, 0, pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	scan_and_add();
	// With an unbound service device below: nothing to call, still recovered.
	found(0, 0)->irq = 5;
	ASSERT_EQ(probe(found(0, 0)), 0);
	EXPECT_EQ(h->slot_reset(found(0, 0)), (pci_ers_result_t)PCI_ERS_RESULT_RECOVERED);
	EXPECT_EQ(std::string(pcie_portdriver.name), "pcieport");
	EXPECT_TRUE(pcie_portdriver.driver_managed_dma);
}

// Counters at namespace scope, because the driver callbacks are plain function pointers and cannot
// capture a test's locals.
int service_probes, service_resets;
// The comma operator throws away the old count and returns 0, which the driver core reads as a
// successful bind.
int count_probe(struct device *) { return service_probes++, 0; }
int count_reset(struct pcie_device *) { return service_resets++, 0; }

TEST_F(PciPort, service_drivers_bind_by_service_and_port_type)
{
	model.add(0, 0, pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	d->irq = 5;
	ASSERT_EQ(probe(d), 0);
	// The first case differs in service and the second in port type. The third matches on both,
	// and in the last a port type of -1 accepts whichever port has the service.
	struct {
		u32 service;
		int port_type;
		bool binds;
	} cases[] = {{PCIE_PORT_SERVICE_AER, -1, false},
		     {PCIE_PORT_SERVICE_PME, PCI_EXP_TYPE_DOWNSTREAM, false},
		     {PCIE_PORT_SERVICE_PME, PCI_EXP_TYPE_ROOT_PORT, true},
		     {PCIE_PORT_SERVICE_PME, -1, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.service * 100 + c.port_type);
		struct pcie_port_service_driver drv = {};
		drv.name = "testservice";
		drv.service = c.service;
		drv.port_type = c.port_type;
		drv.slot_reset = count_reset;
		drv.driver.name = "testservice";
		// The driver goes straight to driver_register, so its bus and probe are filled in by hand
		// and count_probe receives the bare device. Binding happens within that call, so the count
		// can be checked right after it.
		drv.driver.bus = &pcie_port_bus_type;
		drv.driver.probe = count_probe;
		service_probes = service_resets = 0;
		ASSERT_EQ(driver_register(&drv.driver), 0);
		EXPECT_EQ(service_probes, c.binds ? 1 : 0);
		EXPECT_EQ(pcie_port_find_device(d, PCIE_PORT_SERVICE_PME) != nullptr, c.binds);
		EXPECT_EQ(pcie_portdriver.err_handler->slot_reset(d), (pci_ers_result_t)PCI_ERS_RESULT_RECOVERED);
		EXPECT_EQ(service_resets, c.binds ? 1 : 0);
		// drv lives for one pass of the loop, so it has to leave the bus before the pass ends.
		// This also frees the PME device for the next case.
		driver_unregister(&drv.driver);
	}
}

TEST_F(PciPort, compat_registers_no_driver)
{
	pcie_ports_disabled = true;
	EXPECT_EQ(pcie_portdrv_init(), -EACCES);
	EXPECT_EQ(pcie_aer_init(), -ENXIO);
}

TEST_F(PciPort, aer_statistics_files)
{
	fm ep = pcimodel::endpoint();
	ep.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
	ep.add_ext_cap(0x100, PCI_EXT_CAP_ID_ERR);
	model.add(0, 0, ep);
	model.add(0, 8, pcimodel::endpoint());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	EXPECT_EQ(d->aer_cap, 0x100);
	ASSERT_NE(d->aer_stats, nullptr);
	EXPECT_EQ(show(d, 0), "RxErr 0\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\nNonFatalErr 0\nCorrIntErr 0\n"
			      "HeaderOF 0\nTOTAL_ERR_COR 0\n");
	// Bit 3 has no name of its own. Such a bit gets no line while its count is 0, and a line with
	// its number once it counts, in bit order: after RxErr (bit 0) and before BadTLP.
	d->aer_stats->dev_cor_errs[3] = 5;
	d->aer_stats->dev_cor_errs[0] = 2;
	d->aer_stats->dev_total_cor_errs = 7;
	EXPECT_EQ(show(d, 0), "RxErr 2\ndev_cor_errs_bit[3] 5\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\n"
			      "NonFatalErr 0\nCorrIntErr 0\nHeaderOF 0\nTOTAL_ERR_COR 7\n");
	// The total is a field of its own and is not summed from the bits: one fatal error is set
	// here, yet the file still ends in TOTAL_ERR_FATAL 0.
	d->aer_stats->dev_fatal_errs[1] = 1;
	std::string fatal = show(d, 1);
	// The first line takes 12 characters with its newline and the second 23 without one, so 35
	// covers both.
	EXPECT_EQ(fatal.substr(0, 35), "Undefined 0\ndev_fatal_errs_bit[1] 1");
	EXPECT_NE(fatal.find("PoisonTLPBlocked 0\nTOTAL_ERR_FATAL 0\n"), std::string::npos) << fatal;
	EXPECT_NE(show(d, 2).find("TOTAL_ERR_NONFATAL 0\n"), std::string::npos);
	auto visible = [&](struct pci_dev *p, int n) {
		return aer_stats_attr_group.is_visible(&p->dev.kobj, aer_stats_attr_group.attrs[n], n);
	};
	EXPECT_EQ(visible(d, 0), 0444);
	EXPECT_EQ(visible(d, 3), 0) << "root-port totals only for root ports and collectors";
	struct pci_cap_save_buffer *saved = pci_find_ext_save_buffer(d, PCI_EXT_CAP_ID_ERR);
	ASSERT_NE(saved, nullptr);
	EXPECT_EQ(saved->size, 16u) << "four registers for an endpoint";
	EXPECT_EQ(visible(found(0, 8), 0), 0) << "no capability, no statistics";
	// Forgets the writes made during discovery, so that an empty list below proves the refusal
	// came before the hardware was touched.
	model.writes.clear();
	EXPECT_EQ(pci_aer_raw_clear_status(found(0, 8)), -EIO) << "no capability to clear";
	EXPECT_TRUE(model.writes.empty());
}

TEST_F(PciPort, aer_root_port_state)
{
	fm rp = pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
	rp.add_ext_cap(0x100, PCI_EXT_CAP_ID_ERR);
	// Two uncorrectable errors are pending, 0x1000 and 0x0010. The severity register marks 0x0010
	// as fatal, which leaves 0x1000 as the non-fatal one.
	rp.put32(0x100 + PCI_ERR_UNCOR_STATUS, 0x1010);
	rp.put32(0x100 + PCI_ERR_UNCOR_SEVER, 0x0010);
	rp.put32(0x100 + PCI_ERR_COR_STATUS, 0x41);
	rp.put32(0x100 + PCI_ERR_ROOT_STATUS, 0x7f);
	rp.put32(0x100 + PCI_ERR_ROOT_COMMAND, 0x7);
	rp.put32(0x100 + PCI_ERR_UNCOR_MASK, 0x400000);
	model.add(0, 0, rp);
	// The root is made and scanned in separate steps because native_aer has to be cleared in
	// between: the host bridge must exist, but its devices must not have been discovered yet.
	make_root();
	pci_find_host_bridge(root)->native_aer = 0;
	pci_scan_child_bus(root);
	struct pci_dev *d = found(0, 0);
	EXPECT_EQ(aer_stats_attr_group.is_visible(&d->dev.kobj, aer_stats_attr_group.attrs[3], 3), 0444);
	ASSERT_NE(pci_find_ext_save_buffer(d, PCI_EXT_CAP_ID_ERR), nullptr);
	EXPECT_EQ(pci_find_ext_save_buffer(d, PCI_EXT_CAP_ID_ERR)->size, 20u) << "and the root command";
	alignas(4096) static char buf[4096];
	const struct device_attribute *a = container_of(aer_stats_attr_group.attrs[4], struct device_attribute, attr);
	d->aer_stats->rootport_total_fatal_errs = 3;
	EXPECT_EQ(std::string(buf, a->show(&d->dev, nullptr, buf)), "3\n");
	// Not native: the clears refuse.
	EXPECT_EQ(pci_aer_clear_status(d), -EIO);
	EXPECT_EQ(pci_aer_clear_nonfatal_status(d), -EIO);
	// The raw clear: root status, correctable, uncorrectable.
	model.writes.clear();
	EXPECT_EQ(pci_aer_raw_clear_status(d), 0);
	std::vector<int> order;
	for (auto &w : model.writes)
		order.push_back(w.where);
	EXPECT_EQ(order, (std::vector<int>{0x130, 0x110, 0x104}));
	// Saved and restored: five registers of a root port, in order.
	ASSERT_EQ(pci_save_state(d), 0);
	// Zeroed after the save, so the values read back later can only have come from the save
	// buffer.
	model.at(0, 0)->put32(0x100 + PCI_ERR_UNCOR_MASK, 0);
	model.at(0, 0)->put32(0x100 + PCI_ERR_ROOT_COMMAND, 0);
	model.writes.clear();
	pci_restore_state(d);
	order.clear();
	// Restoring also writes registers of the ordinary header. The filter keeps the writes to
	// extended space, where the error registers are.
	for (auto &w : model.writes)
		if (w.where >= 0x100)
			order.push_back(w.where);
	EXPECT_EQ(order, (std::vector<int>{0x108, 0x10c, 0x114, 0x118, 0x12c}));
	EXPECT_EQ(model.at(0, 0)->get32(0x100 + PCI_ERR_UNCOR_MASK), 0x400000u);
	EXPECT_EQ(model.at(0, 0)->get32(0x100 + PCI_ERR_ROOT_COMMAND), 7u);
	// Native: only the non-fatal bits are cleared.
	pcie_ports_native = true;
	// Sets both errors again, since the raw clear wrote this register. Status bits are cleared by
	// writing ones, so the single write must be 0x1010 without the fatal 0x0010: writing 0x1000
	// leaves the fatal error pending.
	model.at(0, 0)->put32(0x104, 0x1010);
	model.writes.clear();
	EXPECT_EQ(pci_aer_clear_nonfatal_status(d), 0);
	ASSERT_EQ(model.writes.size(), 1u);
	EXPECT_EQ(model.writes[0].val, 0x1000u);
}

TEST_F(PciPort, rcec_serves_its_endpoints)
{
	// The register with the bus range came with version 2 of the capability. Under version 1 the
	// same value at 0x108 must be ignored, so the endpoint on bus 1 stays unlinked.
	for (int version : {1, 2}) {
		SCOPED_TRACE(version);
		fm rcec(0x8086, 0x1234, 0x080700, 0);
		rcec.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_EC);
		rcec.add_ext_cap(0x100, PCI_EXT_CAP_ID_RCEC, (u8)version);
		// A bitmap of device numbers on the collector's own bus. Bit 2 is set, so device 2 is
		// served and device 3 is not.
		rcec.put32(0x104, 1u << 2);
		rcec.put32(0x108, 0x00010100); // buses 1..1
		model.add(0, PCI_DEVFN(1, 0), rcec);
		for (unsigned int slot : {2u, 3u}) {
			fm ie = pcimodel::endpoint();
			ie.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_END);
			model.add(0, PCI_DEVFN(slot, 0), ie);
		}
		model.add(0, PCI_DEVFN(4, 0), pcimodel::bridge(0x010100));
		fm far = pcimodel::endpoint();
		far.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_END);
		model.add(1, 0, far);
		// The capability on a function of another type makes no collector.
		fm other = pcimodel::endpoint();
		other.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_END);
		other.add_ext_cap(0x100, PCI_EXT_CAP_ID_RCEC, 2);
		model.add(0, PCI_DEVFN(5, 0), other);
		scan_and_add();
		struct pci_dev *r = found(0, PCI_DEVFN(1, 0));
		ASSERT_NE(r->rcec_ea, nullptr);
		EXPECT_EQ(found(0, PCI_DEVFN(5, 0))->rcec_ea, nullptr);
		pcie_link_rcec(r);
		EXPECT_EQ(found(0, PCI_DEVFN(2, 0))->rcec, r);
		EXPECT_EQ(found(0, PCI_DEVFN(3, 0))->rcec, nullptr) << "not in the bitmap";
		EXPECT_EQ(found(1, 0)->rcec, version >= 2 ? r : nullptr);
		// The next version needs a fresh root and an empty model within the same test. The last
		// SetUp leaves a live fixture for the framework's own TearDown.
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciPort, rcec_range_reaches_buses_outside_its_own_tree)
{
	// The collector sits behind one bridge, its endpoint behind another.
	model.add(0, PCI_DEVFN(4, 0), pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	model.add(0, PCI_DEVFN(5, 0), pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x020200));
	fm rcec(0x8086, 0x1234, 0x080700, 0);
	rcec.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_EC);
	rcec.add_ext_cap(0x100, PCI_EXT_CAP_ID_RCEC, 2);
	// The first bus is in bits 8 to 15 and the last in bits 16 to 23. The bitmap is not written
	// here, so it is the range that must lead to the endpoint.
	rcec.put32(0x108, 0x00020200); // buses 2..2
	model.add(1, 0, rcec);
	fm ie = pcimodel::endpoint();
	ie.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_END);
	model.add(2, 0, ie);
	scan_and_add();
	struct pci_dev *r = found(1, 0);
	ASSERT_NE(r->rcec_ea, nullptr);
	EXPECT_EQ(r->rcec_ea->nextbusn, 2);
	EXPECT_EQ(r->rcec_ea->lastbusn, 2);
	ASSERT_NE(pci_find_bus(0, 2), nullptr);
	// The port driver links them when it binds the collector.
	r->irq = 3;
	EXPECT_EQ(probe(r), 0);
	EXPECT_EQ(found(2, 0)->rcec, r);
	// A collector is type 10, and 10 less 4 gives the leading 6; the 01 is PME.
	EXPECT_EQ(children(r), (std::vector<std::string>{"0000:01:00.0:pcie601"}));
}

// A range of the last bus alone (255..255) is a range, not the empty
// 0xff..0: the collector behind one bridge finds the endpoint behind another.
TEST_F(PciPort, rcec_range_of_the_last_bus)
{
	model.add(0, PCI_DEVFN(4, 0), pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	model.add(0, PCI_DEVFN(5, 0), pcie_port(PCI_EXP_TYPE_ROOT_PORT, 0xffff00));
	fm rcec(0x8086, 0x1234, 0x080700, 0);
	rcec.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_EC);
	rcec.add_ext_cap(0x100, PCI_EXT_CAP_ID_RCEC, 2);
	rcec.put32(0x108, 0x00ffff00);
	model.add(1, 0, rcec);
	fm ie = pcimodel::endpoint();
	ie.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_RC_END);
	model.add(0xff, 0, ie);
	scan_and_add();
	struct pci_dev *r = found(1, 0);
	ASSERT_NE(r->rcec_ea, nullptr);
	EXPECT_EQ(r->rcec_ea->nextbusn, 0xff);
	EXPECT_EQ(r->rcec_ea->lastbusn, 0xff);
	ASSERT_NE(found(0xff, 0), nullptr);
	pcie_link_rcec(r);
	EXPECT_EQ(found(0xff, 0)->rcec, r);
}

TEST_F(PciPort, msi_left_on_is_switched_off)
{
	struct {
		// Bit 0 is the enable and bit 7 says that 64-bit addresses are supported. 0x0081 must
		// become 0x0080 and keep its 64-bit ability, while 0x0001 becomes 0 and sets no_64bit_msi.
		u16 msi_ctrl;
		bool no_64bit;
	} cases[] = {{0x0001, true}, {0x0081, false}, {0x0080, false}};
	for (auto &c : cases) {
		fm f = pcimodel::endpoint();
		f.add_cap(0x50, PCI_CAP_ID_MSI);
		f.put16(0x52, c.msi_ctrl);
		f.add_cap(0x60, PCI_CAP_ID_MSIX);
		// Bit 15 enables MSI-X and bit 14 masks the whole function. Just the enable is dropped, so
		// 0xc003 reads back as 0x4003.
		f.put16(0x62, 0xc003);
		model.add(0, 0, f);
		scan_and_add();
		struct pci_dev *d = found(0, 0);
		EXPECT_EQ(d->msi_cap, 0x50);
		EXPECT_EQ(d->msix_cap, 0x60);
		EXPECT_EQ(model.at(0, 0)->get16(0x52), c.msi_ctrl & ~1);
		EXPECT_EQ(model.at(0, 0)->get16(0x62), 0x4003);
		EXPECT_EQ((bool)d->no_64bit_msi, c.no_64bit);
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

} // namespace
