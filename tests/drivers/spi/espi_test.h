// Shared fixture of the tests that run SPI over the eSPI controller model:
// the device model, the scheduler with kthreadd (the controller's message
// pump), the SPI bus, the MPIC model whose output interrupts the CPU as
// the hardware would, and the "fsl_espi" driver bound to a controller of
// the tree at base (model at the same address, source from the tree).
// A test program using it compiles tests/arch/mpic_board.cpp (see
// test_spi_fsl_espi.cmake) and names its tree DTB_ESPI.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "drivers/of/of_test.h"
#include "spi_device_of.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include "sim/espi.h"
#include "sim/mpic.h"
#include "sim/spi_test_ctrl.h"
#include "arch/mpic_board.h"

#include <arch/host_irq.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/spi/spi.h>
#include <zelvo/timekeeping.h>

int fsl_espi_driver_init(void);

namespace espitest {

constexpr unsigned long mpic_base = 0xe0040000;

class EspiTest : public ::testing::Test {
protected:
	static inline std::unique_ptr<mpic_model> pic;
	static inline oftest::Blob *blob;
	static inline struct host_irq_source cpu_irq;
	KlogCapture log;
	std::unique_ptr<espi_model> espi;
	struct platform_device *pdev = nullptr;

	// The MPIC's output as the processor takes it: every source it holds, through its handler.
	static void take_mpic(struct host_irq_source *)
	{
		hardirq_enter();
		while (!pic->pending.empty()) {
			unsigned int virq = mpicboard::next_irq();
			if (virq)
				generic_handle_irq(virq);
		}
		hardirq_exit();
	}

	static void SetUpTestSuite()
	{
		if (blob)
			return;
		ASSERT_EQ(spitest::spi_controller_test_boot(), 0);
		blob = new oftest::Blob(oftest::load(DTB_ESPI));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		pic = std::make_unique<mpic_model>(mpic_base, 0x0200);
		ASSERT_TRUE(mpicboard::start());
		cpu_irq.handler = take_mpic;
		cpu_irq.name = "mpic";
		ASSERT_EQ(fsl_espi_driver_init(), 0);
	}

	void SetUp() override
	{
		log.clear();
		pic->pending.clear();
	}

	void TearDown() override
	{
		if (pdev)
			of_platform_device_destroy(&pdev->dev, nullptr);
		pdev = nullptr;
		espi.reset();
	}

	// Maps a model at the controller's address and creates the platform
	// device of the node at path, which the driver probes.
	void probe(const char *path, unsigned long base, unsigned int source)
	{
		espi = std::make_unique<espi_model>(base, pic.get(), source);
		espi->raise_cpu = [] { host_irq_inject(&cpu_irq); };
		pdev = of_platform_device_create(oftest::node_at(path), nullptr, nullptr);
		ASSERT_NE(pdev, nullptr) << path;
	}

	struct spi_controller *controller() const
	{
		return pdev ? (struct spi_controller *)platform_get_drvdata(pdev) : nullptr;
	}

	// The device the controller made for chip select cs of its tree node; null when none.
	struct spi_device *device(u8 cs) const { return spitest::spi_device_of(controller(), cs); }

	// The body as a kernel thread: messages wait for the controller's interrupt.
	static void run(std::function<void()> body) { ASSERT_TRUE(spitest::spi_run_task("espitest", std::move(body))); }

	bool logged(const std::string &s) const { return log.contains(s); }
};

} // namespace espitest
