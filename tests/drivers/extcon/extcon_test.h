/*
 * What the connector tests share: a test provider (a platform device that
 * owns one connector device with a chosen cable list), notifier recorders,
 * the change uevents as they are sent and a switch that refuses the page
 * a sync renders into (both through link-time wraps the test's .cmake
 * asks for), and a fixture that starts the device model once per program
 * and expands the tests' device tree. Include once per test program,
 * after the system headers.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/extcon.h>
#include <zelvo/gfp.h>
#include <zelvo/kobject.h>
#include <zelvo/notifier.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/workqueue.h>

struct uevent_seen {
	std::string object;
	std::vector<std::string> env;
};
inline std::vector<uevent_seen> uevents;
inline bool refuse_pages;
// Managed-resource records the next allocations refuse.
inline int refuse_devres;

extern "C" int __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp);
extern "C" int __wrap__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp)
{
	uevent_seen e{kobject_name(kobj), {}};
	for (char **p = envp; p && *p; p++)
		e.env.push_back(*p);
	if (action == KOBJ_CHANGE)
		uevents.push_back(e);
	return __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(kobj, action, envp);
}
extern "C" int __real__Z14kobject_ueventP7kobject14kobject_action(struct kobject *kobj, enum kobject_action action);
extern "C" int __wrap__Z14kobject_ueventP7kobject14kobject_action(struct kobject *kobj, enum kobject_action action)
{
	if (action == KOBJ_CHANGE)
		uevents.push_back({kobject_name(kobj), {}});
	return __real__Z14kobject_ueventP7kobject14kobject_action(kobj, action);
}
extern "C" unsigned long __real__Z15get_zeroed_pagej(gfp_t gfp);
extern "C" unsigned long __wrap__Z15get_zeroed_pagej(gfp_t gfp)
{
	return refuse_pages ? 0 : __real__Z15get_zeroed_pagej(gfp);
}

extern "C" void *__real__Z19__devres_alloc_nodePFvP6devicePvEjjiPKc(dr_release_t release, size_t size, gfp_t gfp,
									  int nid, const char *name);
extern "C" void *__wrap__Z19__devres_alloc_nodePFvP6devicePvEjjiPKc(dr_release_t release, size_t size, gfp_t gfp,
									  int nid, const char *name)
{
	if (refuse_devres > 0) {
		refuse_devres--;
		return nullptr;
	}
	return __real__Z19__devres_alloc_nodePFvP6devicePvEjjiPKc(release, size, gfp, nid, name);
}

namespace extcontest {

// A notifier that records each (value, data) it is called with.
struct recorder {
	struct notifier_block nb {};
	std::vector<unsigned long> values;
	std::vector<void *> data;
	static int call(struct notifier_block *nb, unsigned long value, void *data)
	{
		recorder *r = container_of(nb, recorder, nb);
		r->values.push_back(value);
		r->data.push_back(data);
		return NOTIFY_OK;
	}
	recorder() { nb.notifier_call = call; }
};

// A provider: a platform device (named name, with the node at path when
// given) and the connector device it registers.
struct provider {
	struct platform_device *pdev = nullptr;
	std::vector<unsigned int> cables;
	std::vector<u32> masks;
	struct extcon_dev *edev = nullptr;
	bool registered = false;

	int reg()
	{
		edev = extcon_dev_allocate(cables.data());
		if (IS_ERR(edev))
			return (int)PTR_ERR(edev);
		edev->dev.parent = &pdev->dev;
		if (!masks.empty())
			edev->mutually_exclusive = masks.data();
		int err = extcon_dev_register(edev);
		registered = !err;
		return err;
	}
	std::string path(const char *file) const
	{
		return std::string("class/extcon/") + dev_name(&edev->dev) + "/" + file;
	}
	std::string read(const char *file) const { return ksysfs_read(path(file).c_str()); }
	bool has(const char *file) const { return ksysfs_node(path(file).c_str()) != nullptr; }
	~provider()
	{
		if (registered)
			extcon_dev_unregister(edev);
		if (edev && !IS_ERR(edev))
			extcon_dev_free(edev);
		if (pdev)
			platform_device_unregister(pdev);
	}
};

struct extcon_fixture : ::testing::Test {
	static inline oftest::Blob *blob;
	std::vector<std::unique_ptr<provider>> providers;

	static void boot_once(const char *dtb)
	{
		if (blob)
			return;
		ktest_vfs_boot();
		ktest_workers_boot();
		ktest_time_boot();
		device_model_init();
		ASSERT_EQ(extcon_class_init(), 0);
		blob = new oftest::Blob(oftest::load(dtb));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
	}
	void SetUp() override
	{
		uevents.clear();
		refuse_pages = false;
		refuse_devres = 0;
	}
	void TearDown() override
	{
		refuse_devres = 0;
		providers.clear();
		refuse_pages = false;
		ktest_run_tasks();
	}
	// A provider device with the cable list (0 is appended), not yet registered.
	provider *make(const char *name, std::vector<unsigned int> cables, const char *node = nullptr)
	{
		providers.push_back(std::make_unique<provider>());
		provider *p = providers.back().get();
		p->pdev = platform_device_alloc(name, -1);
		EXPECT_NE(p->pdev, nullptr);
		if (node)
			p->pdev->dev.of_node = oftest::node_at(node);
		EXPECT_EQ(platform_device_add(p->pdev), 0);
		p->cables = std::move(cables);
		p->cables.push_back(EXTCON_CABLE_NONE);
		return p;
	}
	provider *registered(const char *name, std::vector<unsigned int> cables, const char *node = nullptr)
	{
		provider *p = make(name, std::move(cables), node);
		EXPECT_EQ(p->reg(), 0);
		return p;
	}
};

} // namespace extcontest
