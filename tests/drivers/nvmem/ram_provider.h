// Test fixture of the nvmem tests: a RAM-backed provider (a parent device
// with an optional device-tree node, word size, stride, an optional write
// operation, a read or write that fails on request, every operation
// recorded), a write-protect line on a fake GPIO chip whose operations are
// recorded, and the device model, GPIO library and nvmem buses started
// once per program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "sim/fake_gpio.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/gpio/machine.h>
#include <zelvo/nvmem-consumer.h>
#include <zelvo/nvmem-provider.h>
#include <zelvo/sprintf.h>

#include "../../../drivers/nvmem/internals.h"

namespace nvmemtest {

struct ram_provider {
	std::vector<u8> mem;
	struct nvmem_provider_config config = {};
	struct device parent = {};
	// Every operation as "r <offset> <count>" or "w <offset> <count>".
	std::vector<std::string> ops;
	int read_error = 0;
	int write_error = 0;
	struct nvmem_device *nvmem = nullptr;

	// size bytes holding i & 0xff at i; writable unless told otherwise.
	ram_provider(const char *parent_name, u32 size, bool writable = true);
	~ram_provider();
	// Registers the configuration: the device or an error pointer.
	struct nvmem_device *reg();
	// Unregisters it, when reg() gave a device and the test did not.
	void unreg();
};

// Line 0 of a fake chip, the "wp" line of the device of that name.
struct wp_line {
	std::unique_ptr<fake_gpio> chip;
	struct gpio_lookup_table *table = nullptr;
	explicit wp_line(const char *consumer);
	~wp_line();
};

// Starts the device model, the GPIO library and the nvmem buses, once.
void nvmem_test_boot();

class NvmemTest : public ::testing::Test {
protected:
	KlogCapture log;
	static void SetUpTestSuite() { nvmem_test_boot(); }
	void SetUp() override { log.clear(); }
	bool logged(const std::string &s) const { return log.contains(s); }
	static std::string read(const std::string &p) { return ksysfs_read(p.c_str()); }
	static std::string dpath(struct nvmem_device *nvmem, const char *file)
	{
		return std::string("bus/nvmem/devices/") + nvmem_dev_name(nvmem) + "/" + file;
	}
	// The mode bits of a sysfs file, or -1 without it.
	static int mode_of(const std::string &path)
	{
		struct kernfs_node *kn = ksysfs_node(path.c_str());
		return kn ? (int)(kn->mode & 0777) : -1;
	}
	static std::string bytes(const void *p, size_t n)
	{
		std::string s;
		char b[4];
		for (size_t i = 0; i < n; i++) {
			snprintf(b, sizeof(b), "%02x", ((const u8 *)p)[i]);
			s += (i ? " " : "") + std::string(b);
		}
		return s;
	}
};

} // namespace nvmemtest
