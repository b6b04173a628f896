// Shared fixture of the SPI tests: the device model, sysfs, the scheduler
// with kthreadd (each queued controller has a pump thread), the bus
// started once, a platform device as every controller's parent, and the
// kernel log.
#pragma once

#include <memory>
#include <string>

#include "drivers/of/of_test.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "sim/spi_test_ctrl.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/spi/spi.h>
#include <zelvo/timekeeping.h>

int spi_bus_init(void);

namespace spitest {

class SpiTest : public ::testing::Test {
protected:
	static inline struct platform_device *parent;
	static inline oftest::Blob *blob;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		if (!devices_kset) {
			ktest_vfs_boot();
			device_model_init();
			ASSERT_EQ(software_node_init(), 0);
		}
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_time_boot();
		ktest_kthreadd_start();
		if (!parent) {
			ASSERT_EQ(spi_bus_init(), 0);
			parent = platform_device_register_simple("spi-host", 0, nullptr, 0);
			ASSERT_FALSE(IS_ERR(parent));
			blob = new oftest::Blob(oftest::load(DTB_SPI));
		}
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
	}
	void SetUp() override { log.clear(); }
	// The body as a kernel thread: sleeps and time-outs need a task that can sleep.
	static void run(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("spitest", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	bool logged(const std::string &s) const { return log.contains(s); }
	int count_logged(const std::string &s) const
	{
		int n = 0;
		for (const auto &t : log.texts())
			n += t.find(s) != std::string::npos;
		return n;
	}
	// A model controller on the test platform device, not yet registered.
	static std::unique_ptr<spi_test_ctrl> model(u16 num_cs = 4, u32 mode_bits = SPI_CPHA | SPI_CPOL)
	{
		auto m = std::make_unique<spi_test_ctrl>(&parent->dev);
		m->ctlr->num_chipselect = num_cs;
		m->ctlr->mode_bits = mode_bits;
		return m;
	}
	// A device on chip select cs, added; null when adding failed.
	static struct spi_device *add(spi_test_ctrl &m, u8 cs, u32 mode = 0, int *err = nullptr)
	{
		struct spi_device *spi = spi_alloc_device(m.ctlr);
		EXPECT_NE(spi, nullptr);
		strscpy(spi->modalias, "probe-none", sizeof(spi->modalias));
		spi->chip_select = cs;
		spi->mode |= mode;
		int ret = spi_add_device(spi);
		if (err)
			*err = ret;
		if (ret) {
			spi_dev_put(spi);
			return nullptr;
		}
		return spi;
	}
	static std::string stat_path(struct spi_device *spi, const char *name)
	{
		return std::string("bus/spi/devices/") + dev_name(&spi->dev) + "/statistics/" + name;
	}
	static std::string ctlr_stat_path(struct spi_controller *ctlr, const char *name)
	{
		return std::string("class/spi_master/") + dev_name(&ctlr->dev) + "/statistics/" + name;
	}
	static unsigned long long stat(struct spi_device *spi, const char *name)
	{
		return std::stoull(ksysfs_read(stat_path(spi, name).c_str()));
	}
};

} // namespace spitest
