// Helpers of the SPI controller tests: what a controller driver's test
// program boots once, the device a controller made for a chip select, and
// a body run as a kernel thread (messages sleep).
#pragma once

#include <functional>
#include <string>

#include "support/ktask.h"
#include "support/kfs.h"

#include <zelvo/device.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/spi/spi.h>
#include <zelvo/string.h>

int spi_bus_init(void);

namespace spitest {

// The device model with sysfs, the platform bus, interrupts, the scheduler
// and kthreadd (each queued controller has a pump thread), time, and the
// SPI bus; 0 or the bus's error.
inline int spi_controller_test_boot()
{
	ktest_vfs_boot();
	device_model_init();
	int ret = software_node_init();
	if (ret)
		return ret;
	platform_core_init();
	ktest_boot_irq();
	ktest_sched_boot();
	ktest_time_boot();
	ktest_kthreadd_start();
	return spi_bus_init();
}

// The device on chip select cs of ctlr ("spiN.cs"), null when there is none.
inline struct spi_device *spi_device_of(struct spi_controller *ctlr, u8 cs)
{
	std::string name = std::string(dev_name(&ctlr->dev)) + "." + std::to_string(cs);
	struct device *dev = bus_find_device(&spi_bus_type, nullptr, name.c_str(), [](struct device *d, const void *n) {
		return (int)!strcmp(dev_name(d), (const char *)n);
	});
	if (!dev)
		return nullptr;
	put_device(dev);
	return to_spi_device(dev);
}

inline bool spi_run_task(const char *name, std::function<void()> body)
{
	struct task_struct *t = ktest_task_create(name, std::move(body));
	bool done = ktest_run_until_done(t);
	ktest_task_put(t);
	return done;
}

} // namespace spitest
