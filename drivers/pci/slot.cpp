// Physical slots: where a card sits (a bus and a device number), named in
// /sys/bus/pci/slots. Creators share a slot by reference; a hot-plug
// controller may claim a placeholder and rename it.
#include "pci.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Keeps one kobject for a slot on a bus, shown under pci_slots_kset with its address and bus
// speeds. pci_create_slot either takes a reference on the slot that already has the number or
// builds a new one; pci_destroy_slot drops a reference, and the last one to go runs
// pci_slot_release. Devices already on the bus are linked when the slot is made, later ones
// through assign_device_slot. pci_slot_mutex guards the slot lists and is taken before
// pci_bus_sem, which covers the device lists. pci_slot_init must have made the kset first.
struct kset *pci_slots_kset;
static DEFINE_MUTEX(pci_slot_mutex);

struct pci_slot_attribute {
	// Embedded by value, so container_of can get from the plain attribute that sysfs passes back
	// to the handlers beside it.
	struct attribute attr;
	ssize_t (*show)(struct pci_slot *, char *);
	ssize_t (*store)(struct pci_slot *, const char *, size_t);
};

static ssize_t pci_slot_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	struct pci_slot_attribute *attribute = container_of(attr, struct pci_slot_attribute, attr);
	// A file without a show handler answers -EIO instead of calling through a null pointer.
	return attribute->show ? attribute->show(slot, buf) : -EIO;
}

static ssize_t pci_slot_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	struct pci_slot_attribute *attribute = container_of(attr, struct pci_slot_attribute, attr);
	return attribute->store ? attribute->store(slot, buf, len) : -EIO;
}

static const struct sysfs_ops pci_slot_sysfs_ops = {
	.show = pci_slot_attr_show,
	.store = pci_slot_attr_store,
};

static ssize_t address_read_file(struct pci_slot *slot, char *buf)
{
	// 0xff is what (u8)-1 leaves in number, so a placeholder on bus 3 prints 0000:03, while device
	// 2 there prints 0000:03:02.
	if (slot->number == 0xff)
		return sysfs_emit(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
	return sysfs_emit(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

static ssize_t bus_speed_read(unsigned int speed, char *buf)
{
	const char *s = pci_speed_string(speed);
	return sysfs_emit(buf, "%s\n", s ? s : "Unknown");
}

static ssize_t max_speed_read_file(struct pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->max_bus_speed, buf); }
static ssize_t cur_speed_read_file(struct pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->cur_bus_speed, buf); }

// Runs when the last reference goes. It undoes the list entry and the bus reference, so both must
// exist by then. dev->slot holds no reference of its own, which is why those pointers are cleared
// before the memory is freed.
static void pci_slot_release(struct kobject *kobj)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	struct pci_dev *dev;
	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = nullptr;
	up_read(&pci_bus_sem);
	list_del(&slot->list);
	// Comes after the last use of the bus, which this reference may have been keeping alive.
	put_device(&slot->bus->dev);
	kfree(slot);
}

static struct pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
static struct pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
static struct pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

static struct attribute *pci_slot_default_attrs[] = {
	&pci_slot_attr_address.attr,
	&pci_slot_attr_max_speed.attr,
	&pci_slot_attr_cur_speed.attr,
	nullptr,
};
static const struct attribute_group pci_slot_default_group = {
	.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = pci_slot_default_attrs,
	.bin_attrs = nullptr};
static const struct attribute_group *pci_slot_default_groups[] = {&pci_slot_default_group, nullptr};

static const struct kobj_type pci_slot_ktype = {
	.release = &pci_slot_release,
	.sysfs_ops = &pci_slot_sysfs_ops,
	.default_groups = pci_slot_default_groups,
	.child_ns_type = nullptr,
	.namespace_of = nullptr,
	.get_ownership = nullptr,
};

// The name itself when free, else name-1, name-2, ...; allocated.
static char *make_slot_name(const char *name)
{
	// len starts at the name, its terminator and one spare byte. The first clash (dup 1 equals max
	// 1) adds a byte, enough for "-1" to "-9"; at dup 10 another byte makes room for "-10" to
	// "-99".
	int max = 1, dup = 1;
	size_t len = strlen(name) + 2;
	char *new_name = (char *)kmalloc(len, GFP_KERNEL);
	if (!new_name)
		return nullptr;
	strscpy(new_name, name, len);
	for (;;) {
		struct kobject *dup_slot = kset_find_obj(pci_slots_kset, new_name);
		if (!dup_slot)
			break;
		// The lookup took a reference, and only the fact that the name is in use matters here.
		kobject_put(dup_slot);
		if (dup == max) {
			len++;
			max *= 10;
			kfree(new_name);
			new_name = (char *)kmalloc(len, GFP_KERNEL);
			if (!new_name)
				break;
		}
		snprintf(new_name, len, "%s-%d", name, dup++);
	}
	return new_name;
}

static int rename_slot(struct pci_slot *slot, const char *name)
{
	// Without this test make_slot_name would find the slot itself and turn an unchanged "5" into
	// "5-1".
	if (strcmp(kobject_name(&slot->kobj), name) == 0)
		return 0;
	char *slot_name = make_slot_name(name);
	if (!slot_name)
		return -ENOMEM;
	int result = kobject_rename(&slot->kobj, slot_name);
	kfree(slot_name);
	return result;
}

// The caller holds pci_slot_mutex and gets a reference that it must drop.
static struct pci_slot *get_slot(struct pci_bus *parent, int slot_nr)
{
	struct pci_slot *slot;
	list_for_each_entry(slot, &parent->slots, list)
		if (slot->number == slot_nr) {
			kobject_get(&slot->kobj);
			return slot;
		}
	return nullptr;
}

struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, struct hotplug_slot *hotplug)
{
	struct pci_dev *dev;
	struct pci_slot *slot = nullptr;
	char *slot_name;
	int err;

	mutex_lock(&pci_slot_mutex);
	// A placeholder (-1) is always a slot of its own.
	if (slot_nr != -1) {
		slot = get_slot(parent, slot_nr);
		if (slot) {
			err = 0;
			// A second hotplug owner is refused. The first one renames the slot; a caller without
			// hotplug shares it under its present name.
			if (hotplug) {
				if (slot->hotplug)
					err = -EBUSY;
				else
					err = rename_slot(slot, name);
			}
			if (err) {
				kobject_put(&slot->kobj);
				slot = (struct pci_slot *)ERR_PTR(err);
			}
			goto out;
		}
	}
	slot = (struct pci_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot) {
		slot = (struct pci_slot *)ERR_PTR(-ENOMEM);
		goto out;
	}
	slot_name = make_slot_name(name);
	if (!slot_name) {
		kfree(slot);
		slot = (struct pci_slot *)ERR_PTR(-ENOMEM);
		goto out;
	}
	// The bus reference and the list entry come before kobject_init_and_add because its failure
	// path, kobject_put, ends in pci_slot_release, which undoes both and frees the slot.
	get_device(&parent->dev);
	slot->bus = parent;
	slot->number = (u8)slot_nr;
	slot->kobj.kset = pci_slots_kset;
	INIT_LIST_HEAD(&slot->list);
	list_add(&slot->list, &parent->slots);
	err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
	kfree(slot_name);
	if (err) {
		kobject_put(&slot->kobj);
		slot = (struct pci_slot *)ERR_PTR(err);
		goto out;
	}
	down_read(&pci_bus_sem);
	// Links each function of the device. A placeholder compares as 0xffffffff, which PCI_SLOT, at
	// most 31, does not reach.
	list_for_each_entry(dev, &parent->devices, bus_list)
		if (PCI_SLOT(dev->devfn) == (unsigned int)slot_nr)
			dev->slot = slot;
	up_read(&pci_bus_sem);
out:
	mutex_unlock(&pci_slot_mutex);
	return slot;
}

void pci_destroy_slot(struct pci_slot *slot)
{
	mutex_lock(&pci_slot_mutex);
	// Done under the mutex because the release takes the slot off a list that get_slot may be
	// walking.
	kobject_put(&slot->kobj);
	mutex_unlock(&pci_slot_mutex);
}

void assign_device_slot(struct pci_dev *dev)
{
	struct pci_slot *slot;
	mutex_lock(&pci_slot_mutex);
	list_for_each_entry(slot, &dev->bus->slots, list)
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = slot;
	mutex_unlock(&pci_slot_mutex);
}

static int pci_slot_init(void)
{
	struct kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
	pci_slots_kset = kset_create_and_add("slots", nullptr, pci_bus_kset ? &pci_bus_kset->kobj : nullptr);
	if (!pci_slots_kset) {
		pr_err("PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
postcore_initcall(pci_slot_init);
