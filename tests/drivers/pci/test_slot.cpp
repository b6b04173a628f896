// Physical slots over the configuration model: unique names with their
// suffixes, shared references, a second hot-plug controller refused, a
// controller renaming a placeholder, the slot files, and the functions
// that point to their slot.
#include "pci_model_fixture.h"
#include "support/kboot.h"
#include "support/kfs.h"

#include <zelvo/err.h>

#include <string>
#include <vector>

namespace {

// Creates physical slots on the model's root bus and checks sharing, naming, hot-plug ownership
// and file output. Slots made through the fixture are recorded once per successful call, so a slot
// returned twice is recorded twice and teardown drops both references. A test that destroys a slot
// itself must remove its record too, or teardown would drop that reference again. Teardown
// releases slots before the base fixture takes the bus away.
class PciSlot : public pcimodel::PciModel {
protected:
	// Slot directories need sysfs.
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		PciModel::SetUpTestSuite();
	}
	void SetUp() override
	{
		PciModel::SetUp();
		// The kset is made once and kept for later tests; teardown does not remove it.
		if (!pci_slots_kset)
			pci_slots_kset = kset_create_and_add("slots", nullptr, nullptr);
		ASSERT_NE(pci_slots_kset, nullptr);
	}
	void TearDown() override
	{
		for (auto it = made.rbegin(); it != made.rend(); ++it)
			pci_destroy_slot(*it);
		made.clear();
		PciModel::TearDown();
	}
	struct pci_slot *create(int nr, const char *name, struct hotplug_slot *hp = nullptr)
	{
		struct pci_slot *s = pci_create_slot(root, nr, name, hp);
		if (!IS_ERR(s))
			made.push_back(s);
		return s;
	}
	// Calls the show operation directly, as a read of the slot's n-th default file would. The
	// buffer has the size and alignment of a page. It is static, so the text is copied out, and an
	// error length gives an empty string.
	static std::string file(struct pci_slot *s, int n)
	{
		alignas(4096) static char buf[4096];
		const struct attribute_group *g = s->kobj.ktype->default_groups[0];
		ssize_t len = s->kobj.ktype->sysfs_ops->show(&s->kobj, g->attrs[n], buf);
		return std::string(buf, len > 0 ? (size_t)len : 0);
	}
	std::vector<struct pci_slot *> made;
};

TEST_F(PciSlot, duplicate_names_get_suffixes)
{
	make_root();
	std::vector<std::string> names;
	// Number -1 asks for a placeholder, so each call makes a new slot instead of sharing one.
	// Eleven rounds take the suffix from one digit to two.
	for (int i = 0; i <= 10; i++)
		names.push_back(pci_slot_name(create(-1, "slot")));
	EXPECT_EQ(names[0], "slot");
	EXPECT_EQ(names[1], "slot-1");
	EXPECT_EQ(names[9], "slot-9");
	EXPECT_EQ(names[10], "slot-10");
}

TEST_F(PciSlot, one_number_one_slot_with_references)
{
	model.add(0, PCI_DEVFN(3, 0), pcimodel::endpoint());
	model.add(0, PCI_DEVFN(3, 1), pcimodel::endpoint());
	model.add(0, PCI_DEVFN(4, 0), pcimodel::endpoint());
	// Bit 0x80 marks device 3 as multi-function; without it the scan would not look at function 1.
	model.at(0, PCI_DEVFN(3, 0))->put8(PCI_HEADER_TYPE, 0x80);
	scan_and_add();
	struct pci_slot *a = create(3, "three");
	struct pci_slot *b = create(3, "other");
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a, b);
	EXPECT_EQ(pci_slot_name(a), std::string("three")) << "no hot-plug record: the name stays";
	EXPECT_EQ(found(0, PCI_DEVFN(3, 0))->slot, a);
	EXPECT_EQ(found(0, PCI_DEVFN(3, 1))->slot, a);
	EXPECT_EQ(found(0, PCI_DEVFN(4, 0))->slot, nullptr);
	// Drops the reference that the second create took, and pop_back keeps the record in step.
	pci_destroy_slot(b);
	made.pop_back();
	EXPECT_EQ(found(0, PCI_DEVFN(3, 0))->slot, a) << "one reference left";
	EXPECT_EQ(file(a, 0), "0000:00:03\n");
	pci_destroy_slot(a);
	made.clear();
	EXPECT_EQ(found(0, PCI_DEVFN(3, 0))->slot, nullptr);
	EXPECT_TRUE(list_empty(&root->slots));
}

TEST_F(PciSlot, hot_plug_controllers_claim_and_rename)
{
	make_root();
	// These are only distinct non-null markers, so nothing on the tested paths may dereference
	// them.
	struct hotplug_slot *ctrl1 = (struct hotplug_slot *)0x1, *ctrl2 = (struct hotplug_slot *)0x2;
	struct pci_slot *s = create(5, "firmware");
	ASSERT_FALSE(IS_ERR(s));
	struct pci_slot *claimed = create(5, "pciehp5", ctrl1);
	ASSERT_EQ(claimed, s);
	EXPECT_EQ(pci_slot_name(s), std::string("pciehp5"));
	// The test records the owner itself; with it set, the claim by ctrl2 meets an occupied slot
	// and gets -EBUSY.
	s->hotplug = ctrl1;
	struct pci_slot *second = pci_create_slot(root, 5, "other", ctrl2);
	EXPECT_EQ(PTR_ERR(second), -EBUSY);
	EXPECT_EQ(pci_slot_name(s), std::string("pciehp5"));

	// A claim whose new name cannot be made fails and keeps the old one.
	struct pci_slot *t = create(6, "firmware6");
	ASSERT_FALSE(IS_ERR(t));
	struct pci_slot *failed;
	{
		// The first allocation inside this block fails; the scope ends before the checks run.
		auto fail = ScopedAllocFailure::nth(1);
		failed = pci_create_slot(root, 6, "pciehp6", ctrl2);
	}
	EXPECT_EQ(PTR_ERR(failed), -ENOMEM);
	EXPECT_EQ(pci_slot_name(t), std::string("firmware6"));
}

TEST_F(PciSlot, placeholder_files)
{
	make_root();
	struct pci_slot *p = create(-1, "holder");
	// The number -1 reads back as 0xff, and the address file then leaves out the device part.
	EXPECT_EQ(p->number, 0xff);
	EXPECT_EQ(file(p, 0), "0000:00\n");
	// The speeds are set after the slot exists, so the files must read them from the bus when
	// shown.
	root->max_bus_speed = PCIE_SPEED_5_0GT;
	root->cur_bus_speed = PCIE_SPEED_2_5GT;
	EXPECT_EQ(file(p, 1), "5.0 GT/s PCIe\n");
	EXPECT_EQ(file(p, 2), "2.5 GT/s PCIe\n");
	EXPECT_EQ(p->kobj.ktype->sysfs_ops->store(&p->kobj, p->kobj.ktype->default_groups[0]->attrs[0], "x", 1), -EIO);
}

TEST_F(PciSlot, functions_added_later_find_their_slot)
{
	make_root();
	// The slot comes before the device, so the link must be made while the function is being
	// added.
	struct pci_slot *s = create(2, "two");
	model.add(0, PCI_DEVFN(2, 0), pcimodel::endpoint());
	scan_and_add();
	EXPECT_EQ(found(0, PCI_DEVFN(2, 0))->slot, s);
}

} // namespace
