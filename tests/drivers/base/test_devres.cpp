// Managed resources: release newest first, and groups that bracket what
// was acquired between their markers.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/device.h>

namespace {

std::string released;

void note_release(struct device *dev, void *res) { released += *(char *)res; }

// A resource named by one letter, recorded in `released` when it goes.
void acquire(struct device *dev, char name)
{
	char *res = (char *)devres_alloc(note_release, 1, GFP_KERNEL);

	ASSERT_NE(res, nullptr);
	*res = name;
	devres_add(dev, res);
}

class Devres : public ::testing::Test {
protected:
	struct device dev = {};
	KlogCapture log;

	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		device_initialize(&dev);
		released.clear();
	}
	void TearDown() override { devres_release_all(&dev); }
};

TEST_F(Devres, resources_go_newest_first)
{
	acquire(&dev, 'A');
	acquire(&dev, 'B');
	acquire(&dev, 'C');
	EXPECT_EQ(devres_release_all(&dev), 3);
	EXPECT_EQ(released, "CBA");
	EXPECT_EQ(devres_release_all(&dev), 0);
}

// Open G1, A, open G2, B, close G2, C: each row releases one group and
// says what goes and what the device still holds.
TEST_F(Devres, groups_release_what_lies_inside_them)
{
	static int g1_id, g2_id;
	struct {
		const char *what;
		void *group;
		bool close_g1;
		int count;
		const char *gone, *left;
	} cases[] = {
		{"the outer, open group takes everything", &g1_id, false, 3, "CBA", ""},
		{"the outer group closed after C", &g1_id, true, 3, "CBA", ""},
		{"the inner, closed group takes only B", &g2_id, false, 1, "B", "CA"},
		{"a null id is the newest open group", nullptr, false, 3, "CBA", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		released.clear();
		EXPECT_EQ(devres_open_group(&dev, &g1_id, GFP_KERNEL), &g1_id);
		acquire(&dev, 'A');
		EXPECT_EQ(devres_open_group(&dev, &g2_id, GFP_KERNEL), &g2_id);
		acquire(&dev, 'B');
		devres_close_group(&dev, &g2_id);
		acquire(&dev, 'C');
		if (c.close_g1)
			devres_close_group(&dev, &g1_id);
		EXPECT_EQ(devres_release_group(&dev, c.group), c.count);
		EXPECT_EQ(released, c.gone);
		released.clear();
		devres_release_all(&dev);
		EXPECT_EQ(released, c.left);
		// Groups wholly inside a released range are gone with it.
		log.clear();
		EXPECT_EQ(devres_release_group(&dev, &g2_id), 0);
		EXPECT_TRUE(log.contains("WARNING")) << "no such group any more";
	}
}

TEST_F(Devres, a_removed_group_leaves_its_resources_to_the_device)
{
	void *id = devres_open_group(&dev, nullptr, GFP_KERNEL);

	ASSERT_NE(id, nullptr);
	acquire(&dev, 'A');
	devres_close_group(&dev, id);
	acquire(&dev, 'B');
	devres_remove_group(&dev, id);
	EXPECT_EQ(released, "");
	EXPECT_EQ(devres_release_all(&dev), 2);
	EXPECT_EQ(released, "BA");

	log.clear();
	devres_close_group(&dev, nullptr);
	EXPECT_TRUE(log.contains("WARNING")) << "no open group";
	log.clear();
	devres_remove_group(&dev, id);
	EXPECT_TRUE(log.contains("WARNING")) << "the group is gone";
}

} // namespace
