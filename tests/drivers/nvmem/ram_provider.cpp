// The RAM-backed test provider and the write-protect line (ram_provider.h).
#include <gtest/gtest.h>

#include "ram_provider.h"

#include <zelvo/gpio/driver.h>
#include <zelvo/irqflags.h>
#include <zelvo/property.h>

#include "../../../drivers/gpio/gpiolib.h"

namespace nvmemtest {

static int ram_read(void *priv, unsigned int offset, void *val, size_t bytes)
{
	auto *p = (ram_provider *)priv;
	// Recorded before any check, so requests that fail show up in ops too.
	p->ops.push_back("r " + std::to_string(offset) + " " + std::to_string(bytes));
	if (p->read_error)
		return p->read_error;
	// The end may equal the size: with 16 bytes, 4 at offset 12 pass and 4 at offset 13 give
	// -EINVAL with nothing copied.
	if (offset + bytes > p->mem.size())
		return -EINVAL;
	memcpy(val, p->mem.data() + offset, bytes);
	return 0;
}

static int ram_write(void *priv, unsigned int offset, void *val, size_t bytes)
{
	auto *p = (ram_provider *)priv;
	p->ops.push_back("w " + std::to_string(offset) + " " + std::to_string(bytes));
	if (p->write_error)
		return p->write_error;
	if (offset + bytes > p->mem.size())
		return -EINVAL;
	memcpy(p->mem.data() + offset, val, bytes);
	return 0;
}

ram_provider::ram_provider(const char *parent_name, u32 size, bool writable) : mem(size)
{
	for (u32 i = 0; i < size; i++)
		mem[i] = (u8)i;
	device_initialize(&parent);
	// The parent is a member of the provider, so there is no memory for its release to free.
	parent.release = [](struct device *) {};
	EXPECT_EQ(dev_set_name(&parent, "%s", parent_name), 0);
	config.dev = &parent;
	config.id = NVMEM_ID_NONE;
	config.name = parent_name;
	config.size = size;
	config.read_op = ram_read;
	config.write_op = writable ? ram_write : nullptr;
	// The callbacks get the provider back through this pointer, so it must stay at its address
	// while registered.
	config.priv = this;
}

ram_provider::~ram_provider()
{
	// The nvmem device goes first, while its parent still exists; then the parent's managed
	// resources, then its last reference here.
	unreg();
	devres_release_everything(&parent);
	put_device(&parent);
}

struct nvmem_device *ram_provider::reg()
{
	struct nvmem_device *n = nvmem_register(&config);
	nvmem = IS_ERR(n) ? nullptr : n;
	return n;
}

void ram_provider::unreg()
{
	nvmem_unregister(nvmem);
	// Keeps the destructor from unregistering the same device again after a test has called this.
	nvmem = nullptr;
}

wp_line::wp_line(const char *consumer) : chip(std::make_unique<fake_gpio>("nvmem-wp", 2))
{
	chip->gc.base = -1;
	EXPECT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
	// Room for two entries: the second stays zeroed and ends the table.
	table = (struct gpio_lookup_table *)calloc(1, sizeof(*table) + 2 * sizeof(struct gpio_lookup_entry));
	table->consumer_name = consumer;
	table->table[0] = {"nvmem-wp", 0, "wp", 0, 0};
	gpiod_add_lookup_table(table);
}

wp_line::~wp_line()
{
	// The table must leave the lookup list before its memory is freed.
	gpiod_remove_lookup_table(table);
	free(table);
	gpiochip_remove(&chip->gc);
}

void nvmem_test_boot()
{
	static bool booted;

	// Skipped when another fixture of the program has already started the device model.
	if (!devices_kset) {
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(software_node_init(), 0);
	}
	ktest_boot_irq();
	ktest_workers_boot();
	local_irq_enable();
	if (!booted) {
		ASSERT_EQ(gpio_core_start(), 0);
		ASSERT_EQ(nvmem_init(), 0);
		booted = true;
	}
}

} // namespace nvmemtest
