// Component aggregation: an aggregate waits for every component its match
// list names, binds them in match order (a component matching twice only
// once), unbinds the bound ones in reverse when one fails, goes down when a
// component goes, and shows its state in debugfs.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kdebugfs.h"

#include <zelvo/component.h>
#include <zelvo/device.h>
#include <zelvo/debugfs.h>
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/sysfs.h>
#include <zelvo/panic.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <zelvo/fcntl.h>
#include <zelvo/seq_file.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <arch/uaccess.h>

#include "../../../drivers/base/base.h"

namespace {

std::vector<std::string> events;
int fail_bind_of = -1; // index of the component whose bind fails with -EPROBE_DEFER

struct part {
	struct device dev;
	int index;
};

int part_bind(struct device *comp, struct device *parent, void *data)
{
	(void)parent;
	(void)data;
	part *p = container_of(comp, part, dev);
	if (p->index == fail_bind_of)
		return -EPROBE_DEFER;
	events.push_back(std::string("bind ") + dev_name(comp));
	return 0;
}
void part_unbind(struct device *comp, struct device *parent, void *data)
{
	(void)parent;
	(void)data;
	events.push_back(std::string("unbind ") + dev_name(comp));
}
const struct component_bind_ops part_ops = {.bind = part_bind, .unbind = part_unbind};

int agg_bind(struct device *parent)
{
	events.push_back("aggregate bind");
	return component_bind_all(parent, nullptr);
}
void agg_unbind(struct device *parent)
{
	events.push_back("aggregate unbind");
	component_unbind_all(parent, nullptr);
}
const struct aggregate_ops agg_ops = {.bind = agg_bind, .unbind = agg_unbind};

void quiet_release(struct device *) {}

class Components : public ::testing::Test {
protected:
	static struct vfsmount *mnt;
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		seq_file_init();
		ktest_debugfs_start();
		mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
		ASSERT_EQ(component_debug_init(), 0);
	}
	void SetUp() override
	{
		events.clear();
		fail_bind_of = -1;
		host_user_reset();
	}
	void TearDown() override { ktest_vfs_settle(); }
	static void make(struct device *dev, const char *name)
	{
		device_initialize(dev);
		dev->init_name = name;
		dev->release = quiet_release;
		ASSERT_EQ(device_add(dev), 0);
	}
	static std::string status(const char *parent)
	{
		struct dentry *dir = debugfs_lookup("device_component", nullptr);
		if (!dir)
			return "no directory";
		struct dentry *d = debugfs_lookup(parent, dir);
		dput(dir);
		if (!d)
			return "no file";
		std::string s = ktest_debugfs_read(mnt, d);
		dput(d);
		ktest_vfs_settle();
		return s;
	}
};
struct vfsmount *Components::mnt;

std::string line(const char *a, const char *b)
{
	char buf[128];
	snprintf(buf, sizeof(buf), "%-40s %20s\n", a, b);
	return buf;
}

TEST_F(Components, the_aggregate_waits_for_all_then_binds_in_match_order)
{
	struct device parent = {};
	make(&parent, "display");
	part parts[17] = {};
	char names[17][8];
	struct component_match_list *match = nullptr;
	// Seventeen entries outgrow the first allocation; the last names part 0 again.
	for (int i = 0; i < 16; i++) {
		snprintf(names[i], sizeof(names[i]), "p%d", i);
		parts[i].index = i;
		component_match_add(&parent, &match, component_compare_dev_name, names[i]);
	}
	component_match_add(&parent, &match, component_compare_dev, &parts[0].dev);
	ASSERT_FALSE(IS_ERR_OR_NULL(match));
	ASSERT_EQ(component_master_add_with_match(&parent, &agg_ops, match), 0);
	EXPECT_TRUE(events.empty());
	std::string dash(61, '-');
	std::string want = line("aggregate_device name", "status") + dash + "\n" + line("display", "not bound") + "\n" +
			   line("device name", "status") + dash + "\n";
	for (int i = 0; i < 17; i++)
		want += line("(unknown)", "not registered");
	EXPECT_EQ(status("display"), want);

	for (int i = 15; i >= 0; i--) {
		make(&parts[i].dev, names[i]);
		ASSERT_EQ(component_add(&parts[i].dev, &part_ops), 0);
		if (i)
			EXPECT_TRUE(events.empty()) << "still waiting at " << i;
	}
	ASSERT_EQ(events.size(), 17u);
	EXPECT_EQ(events[0], "aggregate bind");
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(events[1 + i], std::string("bind p") + std::to_string(i)) << "match order, p0 once";
	EXPECT_NE(status("display").find(line("display", "bound")), std::string::npos);

	// A component leaving takes the aggregate down, the others unbound last first.
	events.clear();
	component_del(&parts[3].dev, &part_ops);
	ASSERT_EQ(events.size(), 17u);
	EXPECT_EQ(events[0], "aggregate unbind");
	EXPECT_EQ(events[1], "unbind p15");
	EXPECT_EQ(events[16], "unbind p0");
	EXPECT_NE(status("display").find(line("(unknown)", "not registered")), std::string::npos);

	component_master_del(&parent, &agg_ops);
	EXPECT_EQ(status("display"), "no file");
	for (int i = 0; i < 16; i++) {
		if (i != 3)
			component_del(&parts[i].dev, &part_ops);
		device_unregister(&parts[i].dev);
	}
	device_unregister(&parent);
}

TEST_F(Components, a_deferring_component_unbinds_the_bound_ones_silently)
{
	struct device parent = {};
	make(&parent, "pipe");
	part a = {}, b = {}, c = {};
	a.index = 0;
	b.index = 1;
	c.index = 2;
	make(&a.dev, "ca");
	make(&b.dev, "cb");
	make(&c.dev, "cc");
	for (part *p : {&a, &b, &c})
		ASSERT_EQ(component_add(&p->dev, &part_ops), 0);
	struct component_match_list *match = nullptr;
	for (part *p : {&a, &b, &c})
		component_match_add(&parent, &match, component_compare_dev, &p->dev);
	fail_bind_of = 2;
	KlogCapture log;
	EXPECT_EQ(component_master_add_with_match(&parent, &agg_ops, match), -EPROBE_DEFER);
	EXPECT_EQ(events, (std::vector<std::string>{"aggregate bind", "bind ca", "bind cb", "unbind cb", "unbind ca"}));
	EXPECT_FALSE(log.contains("failed to bind")) << "a deferral is not an error";
	EXPECT_FALSE(log.contains("adev bind failed"));
	EXPECT_EQ(status("pipe"), "no file") << "freed again";

	KlogCapture warn;
	EXPECT_EQ(component_add_typed(&a.dev, &part_ops, 0), -EINVAL);
	EXPECT_TRUE(warn.contains("WARNING"));
	for (part *p : {&a, &b, &c}) {
		component_del(&p->dev, &part_ops);
		device_unregister(&p->dev);
	}
	device_unregister(&parent);
}

} // namespace
