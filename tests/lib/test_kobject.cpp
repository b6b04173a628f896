// Kernel objects: the last put releases through the type, once; a named
// object holds its parent until it is deleted.
#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/kobject.h>

namespace {

int released;
void release(struct kobject *) { released++; }
const struct kobj_type type = {release};

TEST(kobject, names_hold_the_parent_and_the_last_put_releases)
{
	ktest_boot();
	struct kobject parent, child;
	kobject_init(&parent, &type);
	kobject_init(&child, &type);

	EXPECT_EQ(kobject_add(&child, &parent, "%d", 42), 0);
	EXPECT_STREQ(kobject_name(&child), "42");
	EXPECT_EQ(child.parent, &parent);
	EXPECT_EQ(kobject_add(&child, &parent, "again"), -EEXIST);
	kobject_put(&parent);
	EXPECT_EQ(released, 0) << "the child still holds it";

	kobject_get(&child);
	kobject_put(&child);
	EXPECT_EQ(released, 0);
	kobject_del(&child);
	EXPECT_EQ(released, 1) << "deleting drops the parent";
	kobject_put(&child);
	EXPECT_EQ(released, 2);
}

} // namespace
