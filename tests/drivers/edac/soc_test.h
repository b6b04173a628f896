// What the SoC error drivers' tests share: the EDAC core and the three
// drivers started once per program over the test tree, the MPIC model
// their interrupts come through, and helpers that create the drivers'
// devices (from tree nodes, or the PCI error device with its node as
// platform data) and take them down after each test.
#pragma once

#include "drivers/of/of_test.h"
#include "edac_test.h"
#include "sim/mpic.h"
#include "arch/mpic_board.h"

#include <arch/host_irq.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/of_platform.h>

int mpc85xx_mc_init(void);

namespace soctest {

constexpr unsigned long mpic_base = 0xe0040000;

struct soc_fixture : edactest::edac_fixture {
	static inline std::unique_ptr<mpic_model> pic;
	static inline struct host_irq_source cpu_irq;
	std::vector<struct platform_device *> created;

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
	// Raises an MPIC source, as a block's error line would.
	static std::function<void()> line(unsigned int source)
	{
		return [source] {
			pic->pending.push_back(source);
			host_irq_inject(&cpu_irq);
		};
	}

	static void SetUpTestSuite()
	{
		edac_fixture::SetUpTestSuite();
		if (pic)
			return;
		static oftest::Blob *blob = new oftest::Blob(oftest::load(DTB_FSL_EDAC));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		pic = std::make_unique<mpic_model>(mpic_base, 0x0200);
		ASSERT_TRUE(mpicboard::start());
		cpu_irq.handler = take_mpic;
		cpu_irq.name = "mpic";
		ASSERT_EQ(mpc85xx_mc_init(), 0);
	}
	void SetUp() override
	{
		edac_fixture::SetUp();
		pic->pending.clear();
	}
	void TearDown() override
	{
		for (auto it = created.rbegin(); it != created.rend(); ++it) {
			if ((*it)->dev.of_node && !(*it)->dev.platform_data)
				of_platform_device_destroy(&(*it)->dev, nullptr);
			else
				platform_device_unregister(*it);
		}
		created.clear();
		edac_fixture::TearDown();
	}

	struct platform_device *of_dev(const char *path)
	{
		struct platform_device *p = of_platform_device_create(oftest::node_at(path), nullptr, nullptr);
		EXPECT_NE(p, nullptr) << path;
		if (p)
			created.push_back(p);
		return p;
	}
	// The PCI error device the host-bridge set-up makes: the node as platform data.
	struct platform_device *pci_err_dev(const char *path)
	{
		struct device_node *np = oftest::node_at(path);
		struct platform_device_desc desc = {};
		desc.name = "mpc85xx-pci-edac";
		desc.id = PLATFORM_DEVID_AUTO;
		desc.data = &np;
		desc.data_size = sizeof(np);
		struct platform_device *p = platform_device_register_full(&desc);
		EXPECT_FALSE(IS_ERR(p));
		if (IS_ERR(p))
			return nullptr;
		created.push_back(p);
		return p;
	}
	static bool bound(struct platform_device *p) { return p && p->dev.driver; }
};

} // namespace soctest
