// Software nodes read through the firmware-node interface: registration
// rules, names, integer and string reads with their errors, references
// and the secondary-node fallback.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/property.h>

namespace {

class Swnode : public ::testing::Test {
protected:
	// Software nodes have sysfs directories: the hierarchy must exist.
	static void SetUpTestSuite() { ktest_vfs_boot(); }
};

TEST_F(Swnode, registration_needs_the_parent_first_and_happens_once)
{
	static const struct software_node parent = {nullptr, nullptr, nullptr};
	static const struct software_node child = {nullptr, &parent, nullptr};
	static const struct software_node named = {"named", &parent, nullptr};

	EXPECT_EQ(software_node_register(&child), -EINVAL);
	ASSERT_EQ(software_node_register(&parent), 0);
	EXPECT_EQ(software_node_register(&parent), -EEXIST);
	ASSERT_EQ(software_node_register(&child), 0);
	ASSERT_EQ(software_node_register(&named), 0);
	struct fwnode_handle *p = software_node_fwnode(&parent), *c = software_node_fwnode(&child);
	EXPECT_STREQ(fwnode_get_name(p), "node0");
	EXPECT_STREQ(fwnode_get_name(c), "node0") << "each parent numbers its children";
	EXPECT_TRUE(is_software_node(c));
	EXPECT_EQ(to_software_node(c), &child);
	struct fwnode_handle *up = fwnode_get_parent(c);
	EXPECT_EQ(up, p);
	fwnode_handle_put(up);
	EXPECT_EQ(fwnode_count_parents(c), 1u);

	// Children in registration order.
	struct fwnode_handle *first = p->ops->get_next_child_node(p, nullptr);
	EXPECT_EQ(first, c);
	struct fwnode_handle *second = p->ops->get_next_child_node(p, first);
	EXPECT_EQ(second, software_node_fwnode(&named));
	EXPECT_EQ(p->ops->get_next_child_node(p, second), nullptr);

	// A group that fails leaves none of it registered.
	static const struct software_node g1 = {"g1", nullptr, nullptr};
	const struct software_node *group[] = {&g1, &parent, nullptr};
	EXPECT_EQ(software_node_register_node_group(group), -EEXIST);
	EXPECT_EQ(software_node_fwnode(&g1), nullptr);
	EXPECT_EQ(software_node_register_node_group(nullptr), 0);

	software_node_unregister(&named);
	software_node_unregister(&child);
	EXPECT_EQ(software_node_fwnode(&child), nullptr);
	ASSERT_EQ(software_node_fwnode(&parent), nullptr) << "the failed group took it too";
	EXPECT_EQ(software_node_register(&child), -EINVAL);
}

TEST_F(Swnode, reads_and_their_errors)
{
	static const u32 two[] = {7, 9};
	static const char *const strings[] = {"a", "b"};
	static const struct software_node target_props_node = {"t", nullptr, nullptr};
	static const u32 seventeen = 17, one = 1;
	static const struct property_entry tprops[] = {SWNODE_U32_ARRAY("#big-cells", &seventeen),
						       SWNODE_U32_ARRAY("#one-cells", &one), {}};
	static const struct software_node target = {"target", nullptr, tprops};
	static const struct software_node_ref refs[] = {swnode_ref(&target, 5), swnode_ref(&target, 6, 8)};
	static const struct property_entry props[] = {
		SWNODE_U32_ARRAY("two", two),
		SWNODE_STRING_ARRAY("strings", strings),
		SWNODE_REF_ARRAY("refs", refs),
		{.name = "empty", .length = 0, .is_inline = true, .type = DEV_PROP_U32, .pointer = nullptr},
		{},
	};
	static const struct software_node node = {"reader", nullptr, props};
	ASSERT_EQ(software_node_register(&target), 0);
	ASSERT_EQ(software_node_register(&node), 0);
	(void)target_props_node;
	struct fwnode_handle *fw = software_node_fwnode(&node);

	u32 v[3] = {};
	EXPECT_EQ(fwnode_property_count_u32(fw, "two"), 2);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "two", v, 2), 0);
	EXPECT_EQ(v[1], 9u);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "two", v, 3), -EOVERFLOW);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "absent", v, 1), -EINVAL);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "empty", v, 1), -ENODATA);
	EXPECT_TRUE(fwnode_property_present(fw, "empty"));
	EXPECT_FALSE(fwnode_property_present(fw, "absent"));

	const char *s[2] = {};
	EXPECT_EQ(fwnode_property_string_array_count(fw, "strings"), 2);
	EXPECT_EQ(fwnode_property_read_string_array(fw, "strings", s, 1), 1);
	EXPECT_STREQ(s[0], "a");
	EXPECT_EQ(fwnode_property_read_string(fw, "strings", s), 0);

	struct fwnode_reference_args args = {};
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", nullptr, 2, 1, &args), 0);
	EXPECT_EQ(args.fwnode, software_node_fwnode(&target));
	EXPECT_EQ(args.nargs, 2u);
	EXPECT_EQ(args.args[1], 8u);
	fwnode_handle_put(args.fwnode);
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", "#one-cells", 0, 0, &args), 0);
	EXPECT_EQ(args.nargs, 1u);
	fwnode_handle_put(args.fwnode);
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", nullptr, 0, 2, nullptr), -ENOENT);
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", "#big-cells", 0, 0, nullptr), -EINVAL);
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "two", nullptr, 0, 0, nullptr), -EINVAL);
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "absent", nullptr, 0, 0, nullptr), -ENOENT);
	EXPECT_EQ(fwnode_property_get_reference_args(nullptr, "refs", nullptr, 0, 0, nullptr), -ENOENT);

	// Absent handles and providers without the operation.
	EXPECT_EQ(fwnode_property_read_u32_array(nullptr, "two", v, 1), -EINVAL);
	struct fwnode_handle bare = {};
	bare.secondary = fw;
	EXPECT_EQ(fwnode_property_read_u32_array(&bare, "two", v, 1), -ENXIO) << "the secondary is not asked";
	software_node_unregister(&node);
	software_node_unregister(&target);
}

TEST_F(Swnode, only_an_unknown_property_sends_reads_to_the_secondary)
{
	static const u32 one = 1, two = 2;
	static const struct property_entry pa[] = {SWNODE_U32_ARRAY("a", &one), {}};
	static const struct property_entry pb[] = {SWNODE_U32_ARRAY("a", &two), SWNODE_U32_ARRAY("b", &two), {}};
	static const struct software_node na = {"first", nullptr, pa}, nb = {"second", nullptr, pb};
	ASSERT_EQ(software_node_register(&na), 0);
	ASSERT_EQ(software_node_register(&nb), 0);
	struct fwnode_handle *fa = software_node_fwnode(&na);
	fa->secondary = software_node_fwnode(&nb);
	u32 v = 0;
	EXPECT_EQ(fwnode_property_read_u32(fa, "a", &v), 0);
	EXPECT_EQ(v, 1u);
	EXPECT_EQ(fwnode_property_read_u32(fa, "b", &v), 0);
	EXPECT_EQ(v, 2u);
	EXPECT_TRUE(fwnode_property_present(fa, "b"));
	fa->secondary = nullptr;
	software_node_unregister(&nb);
	software_node_unregister(&na);
}

} // namespace
