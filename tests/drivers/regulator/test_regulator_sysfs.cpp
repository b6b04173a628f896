// What user space sees of regulators (sysfs attributes, the debugfs tree
// and its summary) and the late switch-off of rails nobody claimed.
#include "regulator_test.h"
#include "support/kdebugfs.h"

#include <zelvo/debugfs.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/seq_file.h>

using namespace regtest;

namespace {

class RegulatorSysfs : public RegulatorTest {
protected:
	consumer_device cam{"cam"};
	fake_regulator rail{"rail"};

	static void SetUpTestSuite()
	{
		RegulatorTest::SetUpTestSuite();
		ktest_debugfs_start();
	}
	void TearDown() override
	{
		if (rail.rdev)
			rail.unreg();
		RegulatorTest::TearDown();
	}

	static struct device_attribute *attr(const char *name)
	{
		struct attribute **a = regulator_class.dev_groups[0]->attrs;
		for (; *a; a++)
			if (!strcmp((*a)->name, name))
				return container_of(*a, struct device_attribute, attr);
		ADD_FAILURE() << "no attribute " << name;
		return nullptr;
	}
	// The file's text, "hidden" when it is not there, or "error N".
	static std::string show(fake_regulator &f, const char *name)
	{
		struct device_attribute *da = attr(name);
		if (!da)
			return "";
		if (!rdev_attr_visible(&f.rdev->dev.kobj, &da->attr, 0))
			return "hidden";
		alignas(4096) static char page[4096];
		ssize_t n = da->show(&f.rdev->dev, da, page);
		return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
	}
	static std::string summary()
	{
		static char buf[16384];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		EXPECT_EQ(summary_show(&m, nullptr), 0);
		return std::string(buf, m.count);
	}
};

TEST_F(RegulatorSysfs, attributes_appear_only_for_what_the_regulator_can_answer)
{
	rail.with_switch();
	rail.config.init_data = nullptr;
	reg(rail);
	struct {
		const char *name, *text;
	} bare[] = {
		{"name", "rail\n"},		{"num_users", "0\n"},	     {"type", "voltage\n"},
		{"state", "disabled\n"},	{"microvolts", "hidden"},    {"min_microvolts", "hidden"},
		{"microamps", "hidden"},	{"status", "hidden"},	     {"over_temp", "hidden"},
		{"requested_microamps", "0\n"}, {"suspend_mem_state", "unknown\n"}, {"suspend_mem_microvolts", "hidden"},
	};
	for (auto &t : bare)
		EXPECT_EQ(show(rail, t.name), t.text) << t.name;
	rail.unreg();

	fake_regulator sel{"sel"};
	sel.with_switch().with_selectors({900000, 1000000, 1100000}).with_status();
	sel.config.init_data = nullptr;
	sel.sel = 1;
	sel.on = true;
	sel.status_on = 9;
	reg(sel);
	EXPECT_EQ(show(sel, "microvolts"), "1000000\n");
	EXPECT_EQ(show(sel, "min_microvolts"), "0\n") << "no init data: a zero-filled record";
	EXPECT_EQ(show(sel, "state"), "enabled\n");
	EXPECT_EQ(show(sel, "status"), "error -34") << "a status past the known ones";
	sel.status_on = REGULATOR_STATUS_NORMAL;
	EXPECT_EQ(show(sel, "status"), "normal\n");
	struct regulator_constraints *c = sel.rdev->constraints;
	sel.rdev->constraints = nullptr;
	EXPECT_EQ(show(sel, "max_microvolts"), "constraint not defined\n");
	sel.rdev->constraints = c;
	sel.unreg();
}

TEST_F(RegulatorSysfs, the_summary_shows_each_supply_tree_with_its_consumers)
{
	rail.with_switch().with_selectors({900000, 1000000, 1100000}).voltage_range(900000, 1100000).switchable();
	rail.sel = 1;
	reg(rail);
	fake_regulator ldo{"ldo"};
	ldo.with_switch().supplied_by("rail");
	reg(ldo);
	struct regulator *h = get(&cam.dev, "rail");
	ASSERT_EQ(regulator_set_load(h, 5000), 0);

	std::string s = summary();
	EXPECT_EQ(s.rfind(" regulator                      use open bypass  opmode voltage current     min     max\n"
			  "---------------------------------------------------------------------------------------\n",
			  0),
		  0u);
	char want[256];
	snprintf(want, sizeof(want), " %-30s %3d %4d %6d %7s %5dmV %5dmA %5dmV %5dmV \n", "rail", 0, 2, 0, "unknown",
		 1000, 0, 900, 1100);
	EXPECT_NE(s.find(want), std::string::npos) << s;
	snprintf(want, sizeof(want), "    %-27s %3d %33dmA%c%5dmV %5dmV\n", "cam-rail", 0, 5, '*', 0, 0);
	EXPECT_NE(s.find(want), std::string::npos) << "a disabled consumer's load is starred\n" << s;
	EXPECT_NE(s.find("\n    ldo "), std::string::npos) << "the supplied regulator one level in\n" << s;
	EXPECT_EQ(s.find("ldo-SUPPLY"), std::string::npos) << "not as a consumer line";

	regulator_put(h);
	ldo.unreg();
}

TEST_F(RegulatorSysfs, debugfs_names_each_regulator_apart)
{
	struct dentry *root = regulator_debugfs_root();
	ASSERT_NE(root, nullptr);
	struct platform_device *other = platform_device_register_simple("fake-pmic", 1, nullptr, 0);
	ASSERT_FALSE(IS_ERR(other));
	other->dev.driver = &bound;

	fake_regulator here{"vdd"}, there{"vdd"}, named{"vio"};
	named.init.constraints.name = "io-rail";
	reg(here);
	ASSERT_EQ(there.reg(&other->dev), 0);
	reg(named);
	for (const char *dir : {"fake-pmic.0-vdd", "fake-pmic.1-vdd", "io-rail"}) {
		struct dentry *d = debugfs_lookup(dir, root);
		EXPECT_NE(d, nullptr) << dir;
		if (d) {
			struct dentry *count = debugfs_lookup("use_count", d);
			EXPECT_NE(count, nullptr) << dir;
			dput(count);
			dput(d);
		}
	}
	struct regulator *h = get(&cam.dev, "io-rail");
	struct dentry *d = debugfs_lookup("io-rail", root);
	ASSERT_NE(d, nullptr);
	struct dentry *cd = debugfs_lookup("cam-io-rail", d);
	EXPECT_NE(cd, nullptr) << "the consumer's directory";
	dput(cd);
	regulator_put(h);
	cd = debugfs_lookup("cam-io-rail", d);
	EXPECT_EQ(cd, nullptr) << "gone with the handle";
	dput(d);

	named.unreg();
	there.unreg();
	here.unreg();
	other->dev.driver = nullptr;
	platform_device_unregister(other);
}

TEST_F(RegulatorSysfs, unclaimed_rails_go_off_after_the_late_wait_only_when_fully_described)
{
	rail.with_switch().switchable();
	rail.on = true; // left on by the boot loader
	fake_regulator kept{"kept"};
	kept.with_switch().switchable();
	kept.on = true;
	reg(rail);
	reg(kept);
	struct regulator *h = get(&cam.dev, "kept");
	ASSERT_EQ(regulator_enable(h), 0);

	regulator_late_work(nullptr);
	EXPECT_TRUE(logged("rail: incomplete constraints, leaving on"));
	EXPECT_TRUE(rail.on);

	with_tree();
	ASSERT_EQ(regulator_init_complete(), 0);
	ktest_tick(msecs_to_jiffies(29000));
	ktest_run_tasks();
	EXPECT_TRUE(rail.on) << "not before 30 s";
	// Long timers fire within the wheel's slack after their time.
	ktest_tick(msecs_to_jiffies(5000));
	ktest_run_tasks();
	EXPECT_FALSE(rail.on);
	EXPECT_TRUE(logged("rail: disabling"));
	EXPECT_TRUE(kept.on) << "a consumer holds it";

	ASSERT_EQ(regulator_disable(h), 0);
	regulator_put(h);
	kept.unreg();
}

} // namespace
