// The I2C adapter's "new_device" and "delete_device" files over any text:
// the input is split at its first NUL into a "new_device" text and a
// "delete_device" text, written in that order to the model adapter.
//
// Invariants: each write answers its whole length or a negative error
// number, -EINVAL for texts that are not a name and a number; a client
// made through "new_device" is on the adapter's user-space list, with a
// name shorter than 20 characters and a valid address; a deletion
// takes one client off the list, and only when there was one. Every
// client made is removed afterwards, and nothing allocated outlives the
// input.
#include "fuzz.h"
#include "sim/i2c_bus.h"

#include <zelvo/i2c.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

void ktest_vfs_boot();
void ktest_vfs_settle();
void ktest_sched_boot();

namespace {

i2c_test_bus *bus;
const struct device_attribute *new_device, *delete_device;

// The store of the adapter's file of that name.
const struct device_attribute *adapter_file(const char *name)
{
	for (const struct attribute_group **g = i2c_adapter_type.groups; *g; g++)
		for (struct attribute **a = (*g)->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

size_t userspace_count()
{
	size_t n = 0;
	struct i2c_client *c;

	list_for_each_entry (c, &bus->adap.userspace_clients, detected)
		n++;
	return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	device_model_init();
	fuzz_check(software_node_init() == 0);
	platform_core_init();
	ktest_boot_irq();
	ktest_sched_boot();
	ktest_time_boot();
	fuzz_check(i2c_core_start() == 0);
	struct platform_device *parent = platform_device_register_simple("i2c-fuzz", 0, nullptr, 0);
	fuzz_check(!IS_ERR(parent));
	bus = new i2c_test_bus(&parent->dev, "fuzz bus");
	fuzz_check(bus->add() == 0);
	new_device = adapter_file("new_device");
	delete_device = adapter_file("delete_device");
	fuzz_check(new_device && delete_device);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 256)
		return 0;
	const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
	size_t first = nul ? (size_t)(nul - data) : size;
	fuzz::Text nd(data, first);
	fuzz::Text dd(nul ? nul + 1 : data + size, nul ? size - first - 1 : 0);
	struct device *dev = &bus->adap.dev;
	ktest_vfs_settle();
	unsigned long live = ktest_slab_live_objects();

	ssize_t r = new_device->store(dev, (struct device_attribute *)new_device, nd.buf.get(), nd.len);
	fuzz_check(r == (ssize_t)nd.len || (r < 0 && r >= -4095), "new_device answered %zd", r);
	if (!strchr(nd.buf.get(), ' '))
		fuzz_check(r == -EINVAL, "no blank: %zd", r);
	fuzz_check(userspace_count() == (r > 0 ? 1u : 0u));
	if (r > 0) {
		struct i2c_client *c = list_first_entry(&bus->adap.userspace_clients, struct i2c_client, detected);
		fuzz_check(strnlen(c->name, sizeof(c->name)) < I2C_NAME_SIZE);
		fuzz_check(c->addr <= ((c->flags & I2C_CLIENT_TEN_BIT) ? 0x3ff : 0x7f));
	}

	size_t before = userspace_count();
	r = delete_device->store(dev, (struct device_attribute *)delete_device, dd.buf.get(), dd.len);
	fuzz_check(r == (ssize_t)dd.len || (r < 0 && r >= -4095), "delete_device answered %zd", r);
	fuzz_check(userspace_count() == (r > 0 ? before - 1 : before));
	fuzz_check(r < 0 || before == 1, "a deletion without a client");

	struct i2c_client *c, *next;
	list_for_each_entry_safe (c, next, &bus->adap.userspace_clients, detected) {
		list_del(&c->detected);
		i2c_unregister_device(c);
	}
	ktest_vfs_settle();
	fuzz_check(ktest_slab_live_objects() == live, "an input left %lu objects", ktest_slab_live_objects() - live);
	return 0;
}
