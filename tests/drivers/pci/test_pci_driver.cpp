// The PCI bus type: id matching, binding by table, dynamic id and
// override, the probe's results, the driver files "new_id" and
// "remove_id", the uevent variables, and the searches over functions and
// buses.
#include "pci_model_fixture.h"

#include "../../../drivers/base/base.h"
#include <zelvo/kobject.h>
#include <zelvo/string.h>

#include <set>
#include <string>
#include <vector>

using namespace pcimodel;

namespace {

// Drives the PCI bus type over a model of configuration space: most tests add functions to the
// model, scan them, then register drivers or run searches on the devices that result. The probe
// and remove callbacks report through the shared rec and probe_result, and driver_b() clears the
// one and sets the other, so it has to run before the registration whose calls are examined. The
// driver files are found through the bus type's own attribute groups and called directly. The id
// matching test needs no scan and fills a bare pci_dev by hand.
constexpr u32 ANY = PCI_ANY_ID;

TEST(pci_driver, ids_match_by_fields_and_class_mask)
{
	struct pci_dev dev = {};
	struct {
		struct pci_device_id id;
		u16 vendor, device;
		u32 class_code;
		bool match;
	} cases[] = {
		// A vendor alone: every function of that vendor.
		{{0x1957, ANY, ANY, ANY, 0, 0, 0, 0}, 0x1957, 0x0030, 0x0b2000, true},
		{{0x1957, ANY, ANY, ANY, 0, 0, 0, 0}, 0x1957, 0x7011, 0x060400, true},
		{{0x1957, ANY, ANY, ANY, 0, 0, 0, 0}, 0x1958, 0x0030, 0x0b2000, false},
		// Base class and sub-class: every PCI-to-PCI bridge, whatever its interface.
		{{ANY, ANY, ANY, ANY, 0x060400, 0xffff00, 0, 0}, 0x1234, 1, 0x060400, true},
		{{ANY, ANY, ANY, ANY, 0x060400, 0xffff00, 0, 0}, 0x8086, 2, 0x060401, true},
		{{ANY, ANY, ANY, ANY, 0x060400, 0xffff00, 0, 0}, 0x8086, 2, 0x060700, false},
		// A device id must agree too, and a subsystem id when given.
		{{0x1234, 0x5678, ANY, ANY, 0, 0, 0, 0}, 0x1234, 0x5679, 0, false},
		{{0x1234, 0x5678, 0x1af4, ANY, 0, 0, 0, 0}, 0x1234, 0x5678, 0, false},
		// A subsystem device: only functions with exactly that one.
		{{0x1234, 0x5678, ANY, 0x0002, 0, 0, 0, 0}, 0x1234, 0x5678, 0, false},
		{{0x1234, 0x5678, ANY, 0x0001, 0, 0, 0, 0}, 0x1234, 0x5678, 0, true},
	};
	for (auto &c : cases) {
		dev.vendor = c.vendor;
		dev.device = c.device;
		// This gives 0x1af5, one off the 0x1af4 that a case asks for, so that case fails on the
		// subsystem vendor alone while vendor and device agree.
		dev.subsystem_vendor = 0x1af4 + 1;
		dev.subsystem_device = 0x0001;
		dev.class_code = c.class_code;
		const struct pci_device_id table[] = {c.id, {}};
		// A hit must be the address of the table's first entry; the zeroed second entry ends the
		// table. For the class cases, 0x060401 differs from 0x060400 only in the byte that mask
		// 0xffff00 drops, while 0x060700 differs by 0x000300, which the mask keeps.
		EXPECT_EQ(pci_match_id(table, &dev) == table, c.match)
			<< std::hex << c.vendor << ":" << c.device << " class " << c.class_code;
	}
	EXPECT_EQ(pci_match_id(nullptr, &dev), nullptr);
}

using PciDriver = PciModel;

struct bind_record {
	std::vector<std::pair<std::string, const struct pci_device_id *>> probes;
	std::vector<std::string> removes;
} rec;
// Read at the time of each probe, so a test may change it between two registrations of the same
// driver.
int probe_result;

int rec_probe_a(struct pci_dev *, const struct pci_device_id *id)
{
	rec.probes.push_back({"A", id});
	return probe_result;
}
int rec_probe_b(struct pci_dev *, const struct pci_device_id *id)
{
	rec.probes.push_back({"B", id});
	return probe_result;
}
// The name is taken through dev->driver, so this relies on the function still being bound while
// remove runs.
void rec_remove(struct pci_dev *dev) { rec.removes.push_back(dev->driver->name); }

// The 7 matters to the new_id test: a dynamic id is accepted there only with a driver_data that
// this table already uses.
const struct pci_device_id ids_5678[] = {{PCI_DEVICE(0x1234, 0x5678), .driver_data = 7}, {}};
// No function in these tests has device id 0x9999, so a driver with this table can bind only
// through an override.
const struct pci_device_id ids_other[] = {{PCI_DEVICE(0x1234, 0x9999)}, {}};

// Driver B with its table, records cleared and its probe to return result.
struct pci_driver driver_b(int result)
{
	// The struct is returned before it is registered. Once registered it is known by address, as
	// dev->driver == &b shows, so the caller's copy must stay in place until it is unregistered.
	// No remove is set, so unbinding B records nothing.
	struct pci_driver b = {};
	b.name = "B";
	b.id_table = ids_5678;
	b.probe = rec_probe_b;
	rec = {};
	probe_result = result;
	return b;
}

TEST_F(PciDriver, an_override_binds_only_the_named_driver)
{
	model.add(0, 0x08, endpoint(0x1234, 0x5678));
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	ASSERT_EQ(dev->driver, nullptr);
	// A wants the function through the override, though its table lacks it;
	// B's table lists it.
	dev->driver_override = "A";
	struct pci_driver a = {}, b = {};
	a.name = "A";
	a.id_table = ids_other;
	a.probe = rec_probe_a;
	a.remove = rec_remove;
	b = driver_b(0);
	// B goes first on purpose of the check: were the override ignored, its table match would bind
	// the function here and leave a record.
	ASSERT_EQ(pci_register_driver(&b), 0);
	EXPECT_TRUE(rec.probes.empty()) << "B never binds a function meant for A";
	ASSERT_EQ(pci_register_driver(&a), 0);
	ASSERT_EQ(rec.probes.size(), 1u);
	EXPECT_EQ(rec.probes[0].first, "A");
	// No entry of A's table fits, so the probe is handed the catch-all id instead of a null
	// pointer.
	EXPECT_EQ(rec.probes[0].second, &pci_device_id_any);
	EXPECT_EQ(dev->driver, &a);
	EXPECT_EQ(pci_dev_driver(dev), &a);
	pci_unregister_driver(&a);
	EXPECT_EQ(rec.removes, std::vector<std::string>{"A"});
	EXPECT_EQ(dev->driver, nullptr);
	pci_unregister_driver(&b);
	// The override points at a string literal, not allocated memory, so it is taken back before
	// the fixture tears the device down.
	dev->driver_override = nullptr;
}

TEST_F(PciDriver, probe_results)
{
	model.add(0, 0x08, endpoint(0x1234, 0x5678));
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	// A positive result is taken as success, with a warning.
	struct pci_driver b = driver_b(1);
	// The capture has to exist before the registration, because the probe and its warning happen
	// inside that call.
	KlogCapture log;
	ASSERT_EQ(pci_register_driver(&b), 0);
	EXPECT_TRUE(log.contains("B 0000:00:01.0: Driver probe function unexpectedly returned 1")) << log.joined();
	EXPECT_EQ(dev->driver, &b);
	EXPECT_EQ(dev->dev.driver, &b.driver);
	ASSERT_EQ(rec.probes.size(), 1u);
	EXPECT_EQ(rec.probes[0].second, &ids_5678[0]);
	EXPECT_EQ(dev->is_probed, 0u);
	pci_unregister_driver(&b);
	EXPECT_EQ(dev->dev.driver, nullptr);

	// A failure leaves the function unbound.
	probe_result = -EIO;
	// Registration succeeds although the probe fails: the error concerns one function, and the
	// driver stays registered and still has to be unregistered.
	ASSERT_EQ(pci_register_driver(&b), 0);
	EXPECT_EQ(dev->driver, nullptr);
	EXPECT_EQ(dev->dev.driver, nullptr);
	pci_unregister_driver(&b);
}

// The driver files, written as sysfs would.
ssize_t drv_write(struct pci_driver *drv, const char *file, const char *text)
{
	const struct attribute_group *grp = pci_bus_type.drv_groups[0];
	for (struct attribute **a = grp->attrs; *a; a++) {
		if (std::string((*a)->name) != file)
			continue;
		// The store routine lives in the structure around the attribute. The kobject comes from
		// driver.p, which is null in a driver fresh from driver_b(), so the driver must be
		// registered before any write.
		struct kobj_attribute *ka = container_of(*a, struct kobj_attribute, attr);
		return ka->store(&drv->driver.p->kobj, ka, text, strlen(text));
	}
	// An unknown name fails the test here, and the 0 returned equals none of the results the
	// callers expect.
	ADD_FAILURE() << file;
	return 0;
}

TEST_F(PciDriver, new_id_and_remove_id)
{
	model.add(0, 0x08, endpoint(0x1234, 0x0003));
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	struct pci_driver b = driver_b(0);
	ASSERT_EQ(pci_register_driver(&b), 0);
	EXPECT_EQ(dev->driver, nullptr);

	EXPECT_EQ(drv_write(&b, "new_id", "1234 5678"), -EEXIST) << "the table covers it";
	// Fields are hexadecimal, in the order vendor, device, subsystem vendor, subsystem device,
	// class, class mask, driver_data. The first two are required; ffffffff is PCI_ANY_ID.
	EXPECT_EQ(drv_write(&b, "new_id", "1234"), -EINVAL);
	EXPECT_EQ(drv_write(&b, "remove_id", "1234"), -EINVAL);
	EXPECT_EQ(drv_write(&b, "new_id", "1234 0003 ffffffff ffffffff 0 0 5"), -EINVAL)
		<< "driver_data the table does not know";
	EXPECT_TRUE(list_empty(&b.dynids)) << "refused writes add nothing";
	EXPECT_EQ(drv_write(&b, "new_id", "1234 0003"), -EINVAL) << "driver_data 0 is none of the table's";
	// A new id binds the function at once.
	const char *full = "1234 0003 ffffffff ffffffff 0 0 7";
	EXPECT_EQ(drv_write(&b, "new_id", full), (ssize_t)strlen(full));
	EXPECT_EQ(dev->driver, &b);
	// The same text gave -EINVAL above for its driver_data of 0. Now the dynamic id covers the
	// function, and that check comes first.
	EXPECT_EQ(drv_write(&b, "new_id", "1234 0003"), -EEXIST);
	EXPECT_EQ(drv_write(&b, "remove_id", "1234 0004"), -ENODEV);
	EXPECT_EQ(drv_write(&b, "remove_id", "1234 0003"), 9);
	EXPECT_TRUE(list_empty(&b.dynids));
	EXPECT_EQ(drv_write(&b, "remove_id", "1234 0003"), -ENODEV);
	pci_unregister_driver(&b);
}

TEST_F(PciDriver, uevent_variables)
{
	fm f = endpoint(0x1234, 0x11e8, 0x00ff00);
	f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1af4);
	f.put16(PCI_SUBSYSTEM_ID, 0x1100);
	model.add(0, PCI_DEVFN(0x11, 0), f);
	scan_and_add();
	struct pci_dev *dev = found(0, PCI_DEVFN(0x11, 0));
	ASSERT_NE(dev, nullptr);
	static struct kobj_uevent_env env;
	env = {};
	ASSERT_EQ(pci_bus_type.uevent(&dev->dev, &env), 0);
	std::vector<std::string> vars(env.envp, env.envp + env.envp_idx);
	// PCI_CLASS is printed without padding, so 0x00ff00 becomes FF00, while the modalias splits it
	// into bc00, scFF and i00.
	EXPECT_EQ(vars, (std::vector<std::string>{"PCI_CLASS=FF00", "PCI_ID=1234:11E8", "PCI_SUBSYS_ID=1AF4:1100",
						  "PCI_SLOT_NAME=0000:00:11.0",
						  "MODALIAS=pci:v00001234d000011E8sv00001AF4sd00001100bc00scFFi00"}));
	EXPECT_EQ(pci_bus_type.uevent(nullptr, &env), -ENODEV);
}

/* Searches. */

TEST_F(PciDriver, searches_visit_every_function_once)
{
	// Root bus: a bridge firmware numbered 3..3, two functions of one device
	// and a bridge class function; behind the bridge one more function.
	model.add(0, 0x08, bridge(0x030300));
	fm mf = endpoint(0x1957, 0x0001);
	// Bit 7 of the header type marks a multi-function device. Without it a scan stops at function
	// 0 (0x10) and never looks at 0x11.
	mf.put8(PCI_HEADER_TYPE, 0x80);
	model.add(0, 0x10, mf);
	model.add(0, 0x11, endpoint(0x1957, 0x0002));
	model.add(3, 0x00, endpoint(0x8086, 0x10d3));
	scan_and_add();

	// A multiset keeps duplicates, so a function returned twice would make the comparison fail.
	std::multiset<std::pair<unsigned int, unsigned int>> seen;
	struct pci_dev *d = nullptr;
	// Each call drops the reference on the device passed in and takes one on the result. The loop
	// therefore ends holding none, with d null, which also starts the next search from the
	// beginning.
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != nullptr)
		seen.insert({d->bus->number, d->devfn});
	EXPECT_EQ(seen, (std::multiset<std::pair<unsigned int, unsigned int>>{{0, 0x08}, {0, 0x10}, {0, 0x11}, {3, 0}}));

	int n = 0;
	while ((d = pci_get_device(0x1957, PCI_ANY_ID, d)) != nullptr)
		n++;
	EXPECT_EQ(n, 2);
	d = pci_get_class(0x060400, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->devfn, 0x08u);
	EXPECT_EQ(pci_get_class(0x060400, d), nullptr) << "the reference on from is dropped";
	// Only the top byte of the class is compared. The three endpoints share the model's default
	// class, so the vendor shows that one on bus 0 is returned ahead of the one on bus 3.
	d = pci_get_base_class(0x02, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->vendor, 0x1957);
	pci_dev_put(d);
	d = pci_get_domain_bus_and_slot(pci_domain_nr(root), 3, 0);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->device, 0x10d3);
	pci_dev_put(d);
	EXPECT_EQ(pci_get_domain_bus_and_slot(pci_domain_nr(root), 3, 8), nullptr);

	// The first entry matches nothing, so the answer 1 needs the walk to go on to the second. The
	// result is a plain yes or no, with no reference to drop.
	const struct pci_device_id present[] = {{PCI_DEVICE(0x9999, 1)}, {PCI_DEVICE(0x8086, 0x10d3)}, {}};
	const struct pci_device_id absent[] = {{PCI_DEVICE(0x9999, 1)}, {}};
	EXPECT_EQ(pci_dev_present(present), 1);
	EXPECT_EQ(pci_dev_present(absent), 0);

	// A bus below a bridge of root bus 0.
	struct pci_bus *b3 = pci_find_bus(pci_domain_nr(root), 3);
	ASSERT_NE(b3, nullptr);
	EXPECT_EQ(b3->number, 3);
	EXPECT_EQ(b3->parent, root);
	EXPECT_EQ(pci_find_bus(pci_domain_nr(root), 4), nullptr);
	EXPECT_EQ(pci_find_bus(pci_domain_nr(root) + 1, 3), nullptr);
	EXPECT_EQ(pci_find_next_bus(nullptr), root);
}

} // namespace
