// What the EDAC tests share: the core started once per program as the
// image starts it, a test memory-controller driver (layers and pages per
// test, a recorder of its poll routine, optional scrub-rate operations)
// and a test EDAC device driver, each torn down after its test.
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

#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/err.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/moduleparam.h>
#include <zelvo/platform_device.h>
#include <zelvo/string.h>

namespace edactest {

// Sets a built-in parameter by its command-line word.
inline int set_param(const std::string &word)
{
	char buf[96];
	strscpy(buf, word.c_str(), sizeof(buf));
	char *r = params_parse_args("test", buf, builtin_param_table(), builtin_param_count(), -1, -1, nullptr, nullptr);
	return IS_ERR(r) ? (int)PTR_ERR(r) : 0;
}

// The module names two test drivers register under: ownership compares pointers.
inline const char test_mod[] = "edac_test_mc";
inline const char other_mod[] = "edac_other_mc";

struct test_mc {
	struct mem_ctl_info *mci = nullptr;
	struct platform_device *pdev = nullptr;
	std::vector<unsigned long> checks;
	int scrub_rate = 0;
	int get_result = 0, set_result = 0;
	bool registered = false;
};

struct edac_fixture : ::testing::Test {
	KlogCapture log;
	std::vector<std::unique_ptr<test_mc>> mcs;
	std::vector<struct edac_device_ctl_info *> devs;
	std::vector<struct platform_device *> pdevs;
	static inline int next_pdev_id;

	static void SetUpTestSuite()
	{
		static bool started;
		if (started)
			return;
		started = true;
		ktest_vfs_boot();
		device_model_init();
		ktest_boot_irq();
		ktest_workers_boot();
		ktest_time_boot();
		ASSERT_EQ(edac_init(), 0);
	}
	void SetUp() override
	{
		local_irq_enable();
		edac_op_state = EDAC_OPSTATE_POLL;
		edac_mc_log_ce = edac_mc_log_ue = 1;
		edac_mc_panic_on_ue = 0;
		edac_mc_poll_msec = 1000;
		log.clear();
	}
	void TearDown() override
	{
		for (auto &m : mcs) {
			if (m->registered)
				edac_mc_del_mc(&m->pdev->dev);
			if (m->mci)
				edac_mc_free(m->mci);
		}
		mcs.clear();
		for (auto *d : devs) {
			edac_device_del_device(d->dev);
			edac_device_free_ctl_info(d);
		}
		devs.clear();
		for (auto *p : pdevs)
			platform_device_unregister(p);
		pdevs.clear();
		ktest_run_work();
		edac_op_state = EDAC_OPSTATE_INVAL;
	}

	struct device *new_pdev(const char *name = "edac-test")
	{
		struct platform_device *p = platform_device_register_simple(name, next_pdev_id++, nullptr, 0);
		EXPECT_FALSE(IS_ERR(p));
		pdevs.push_back(p);
		return &p->dev;
	}

	// A controller over the given layers; pages of every DIMM (0: empty).
	test_mc *mc(std::vector<struct edac_mc_layer> layers, u32 pages = 256, unsigned int idx = 0, bool poll = false)
	{
		auto m = std::make_unique<test_mc>();
		m->mci = edac_mc_alloc(idx, (unsigned int)layers.size(), layers.data(), sizeof(test_mc *));
		EXPECT_NE(m->mci, nullptr);
		if (!m->mci)
			return nullptr;
		*(test_mc **)m->mci->pvt_info = m.get();
		m->pdev = (struct platform_device *)container_of(new_pdev(), struct platform_device, dev);
		m->mci->pdev = &m->pdev->dev;
		m->mci->mod_name = test_mod;
		m->mci->ctl_name = "test_mc";
		m->mci->dev_name = "test-mc";
		for (unsigned int i = 0; i < m->mci->tot_dimms; i++) {
			m->mci->dimms[i]->nr_pages = pages;
			m->mci->dimms[i]->grain = 8;
			m->mci->dimms[i]->mtype = MEM_DDR3;
			m->mci->dimms[i]->dtype = DEV_X32;
			m->mci->dimms[i]->edac_mode = EDAC_SECDED;
		}
		if (poll)
			m->mci->edac_check = [](struct mem_ctl_info *mci) {
				(*(test_mc **)mci->pvt_info)->checks.push_back((unsigned long)jiffies);
			};
		mcs.push_back(std::move(m));
		return mcs.back().get();
	}
	static std::vector<struct edac_mc_layer> rows_by_channel(unsigned int rows = 4, unsigned int chans = 1)
	{
		return {{EDAC_MC_LAYER_CHIP_SELECT, rows, true}, {EDAC_MC_LAYER_CHANNEL, chans, false}};
	}
	int add(test_mc *m)
	{
		int r = edac_mc_add_mc(m->mci);
		m->registered = r == 0;
		return r;
	}
	void del(test_mc *m)
	{
		EXPECT_EQ(edac_mc_del_mc(&m->pdev->dev), m->mci);
		m->registered = false;
	}

	// Moves the clock on in ticks, running the poller after each.
	static void run_ticks(unsigned long ticks)
	{
		unsigned long until = jiffies + ticks;
		while (time_before(jiffies, until)) {
			ktest_clock_advance_ns(10000000ULL);
			ktest_run_tasks();
		}
	}

	std::vector<std::string> lines_with(const std::string &needle) const
	{
		std::vector<std::string> out;
		for (auto &t : log.texts())
			if (t.find(needle) != std::string::npos)
				out.push_back(t);
		return out;
	}
	int level_of(const std::string &needle) const
	{
		for (auto &l : log.lines())
			if (l.text.find(needle) != std::string::npos)
				return l.level;
		return -1;
	}
};

} // namespace edactest
