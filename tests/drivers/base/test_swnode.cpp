// Software nodes read through the firmware-node interface: registration
// rules, names and directories, integer and string reads with their
// errors, references, the secondary-node fallback, copied property
// tables, port and endpoint graphs, and the nodes of devices.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "swnode_test.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/property.h>
#include <zelvo/device.h>
#include <zelvo/kernfs.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/string.h>

namespace {

// Registers constant node descriptions and reads them back through the handles they get, checking
// returned values, error codes and sysfs directories. A description is known by its address:
// software_node_fwnode() turns it into the live handle, or null while it is not registered. The
// node tree is shared by all the tests, so each one takes down what it put up, children before
// parents. Handles returned by lookups carry a reference that the test puts back; a forgotten one
// would keep a node alive past its unregistration.
class Swnode : public ::testing::Test {
protected:
	// Software nodes have sysfs directories: the hierarchy must exist.
	static void SetUpTestSuite() { swnode_test_boot(); }
	// Whether the path exists below /sys/kernel/software_nodes.
	static bool listed(const char *path)
	{
		// The path is relative to the sysfs root, so "node0/named" is looked up as
		// kernel/software_nodes/node0/named.
		std::string full = std::string("kernel/software_nodes/") + path;
		struct kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_node, full.c_str(), nullptr);

		// The walk returns a counted reference. After the put the pointer is only compared with
		// null, never followed.
		kernfs_put(kn);
		return kn != nullptr;
	}
};

TEST_F(Swnode, registration_needs_the_parent_first_and_happens_once)
{
	// The fields are name, parent and properties. A null name makes registration choose one:
	// "node" and a number that is unique among the siblings only, which is why parent and child
	// can both be "node0".
	static const struct software_node parent = {nullptr, nullptr, nullptr};
	static const struct software_node child = {nullptr, &parent, nullptr};
	static const struct software_node named = {"named", &parent, nullptr};

	// The parent is looked up by address among the registered nodes, so the same call that fails
	// here succeeds once the parent is in.
	EXPECT_EQ(software_node_register(&child), -EINVAL);
	ASSERT_EQ(software_node_register(&parent), 0);
	EXPECT_EQ(software_node_register(&parent), -EEXIST);
	ASSERT_EQ(software_node_register(&child), 0);
	ASSERT_EQ(software_node_register(&named), 0);
	struct fwnode_handle *p = software_node_fwnode(&parent), *c = software_node_fwnode(&child);
	EXPECT_TRUE(listed("node0/node0"));
	EXPECT_TRUE(listed("node0/named"));
	EXPECT_STREQ(fwnode_get_name(p), "node0");
	EXPECT_STREQ(fwnode_get_name(c), "node0") << "each parent numbers its children";
	EXPECT_TRUE(is_software_node(c));
	EXPECT_EQ(to_software_node(c), &child);
	// Asking for the parent takes a reference on it, which has to be put even though the test
	// already knows the handle.
	struct fwnode_handle *up = fwnode_get_parent(c);
	EXPECT_EQ(up, p);
	fwnode_handle_put(up);
	EXPECT_EQ(fwnode_count_parents(c), 1u);

	// Children in registration order.
	struct fwnode_handle *first = p->ops->get_next_child_node(p, nullptr);
	// No puts are needed in this walk: each call gives up the reference on the child passed in and
	// takes one on the child returned, and the last call returns null with nothing held. The null
	// lookup of the child after its single unregistration depends on that balance.
	EXPECT_EQ(first, c);
	struct fwnode_handle *second = p->ops->get_next_child_node(p, first);
	EXPECT_EQ(second, software_node_fwnode(&named));
	EXPECT_EQ(p->ops->get_next_child_node(p, second), nullptr);

	// A group that fails leaves none of it registered.
	static const struct software_node g1 = {"g1", nullptr, nullptr};
	// The first entry registers, the second fails because parent is already in. The undo goes over
	// the whole group, so it drops g1 and also the registration parent had from before.
	const struct software_node *group[] = {&g1, &parent, nullptr};
	EXPECT_EQ(software_node_register_node_group(group), -EEXIST);
	EXPECT_EQ(software_node_fwnode(&g1), nullptr);
	EXPECT_EQ(software_node_register_node_group(nullptr), 0);

	// The children go first because a child's kobject holds its parent's. Only when both are gone
	// can parent disappear, which is why its lookup is checked after them and not right after the
	// failed group.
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
	// Cell counts kept on the target node. A reference lookup that names one of these properties
	// takes its argument count from there: 1 is accepted, 17 is refused.
	static const u32 seventeen = 17, one = 1;
	static const struct property_entry tprops[] = {SWNODE_U32_ARRAY("#big-cells", &seventeen),
						       SWNODE_U32_ARRAY("#one-cells", &one), {}};
	static const struct software_node target = {"target", nullptr, tprops};
	// Index 0 carries the single argument 5, index 1 carries 6 and 8. The different lengths show
	// which entry a lookup picked.
	static const struct software_node_ref refs[] = {swnode_ref(&target, 5), swnode_ref(&target, 6, 8)};
	// The "empty" entry has a name but no data, to tell a property without values (-ENODATA) from
	// one that does not exist (-EINVAL). The entry without a name ends the table.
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
	// Three values need 12 bytes and the property holds 8. A read that asks for too much fails as
	// a whole and is not shortened.
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "two", v, 3), -EOVERFLOW);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "absent", v, 1), -EINVAL);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "empty", v, 1), -ENODATA);
	EXPECT_TRUE(fwnode_property_present(fw, "empty"));
	EXPECT_FALSE(fwnode_property_present(fw, "absent"));

	const char *s[2] = {};
	EXPECT_EQ(fwnode_property_string_array_count(fw, "strings"), 2);
	// The array read returns how many strings it stored, here 1 of the 2 because the buffer length
	// was given as 1. The single-string read below returns plain 0 on success.
	EXPECT_EQ(fwnode_property_read_string_array(fw, "strings", s, 1), 1);
	EXPECT_STREQ(s[0], "a");
	EXPECT_EQ(fwnode_property_read_string(fw, "strings", s), 0);

	struct fwnode_reference_args args = {};
	// Without a cells property the caller states the argument count: 2 arguments of entry 1 gives
	// {6, 8}. The target comes back with a reference in args.fwnode, so each successful call is
	// paired with a put.
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", nullptr, 2, 1, &args), 0);
	EXPECT_EQ(args.fwnode, software_node_fwnode(&target));
	EXPECT_EQ(args.nargs, 2u);
	EXPECT_EQ(args.args[1], 8u);
	fwnode_handle_put(args.fwnode);
	// Here the count argument is 0 and the number comes from "#one-cells" on the target, so entry
	// 0 yields one argument.
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", "#one-cells", 0, 0, &args), 0);
	EXPECT_EQ(args.nargs, 1u);
	fwnode_handle_put(args.fwnode);
	// Only indexes 0 and 1 exist. The failing lookups pass no result structure, so there is
	// nothing to put after them.
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", nullptr, 0, 2, nullptr), -ENOENT);
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", "#big-cells", 0, 0, nullptr), -EINVAL);
	// A property of another type is -EINVAL, while a missing one is -ENOENT. The integer reads
	// differ: they report a missing property as -EINVAL.
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "two", nullptr, 0, 0, nullptr), -EINVAL);
	EXPECT_EQ(fwnode_property_get_reference_args(fw, "absent", nullptr, 0, 0, nullptr), -ENOENT);
	EXPECT_EQ(fwnode_property_get_reference_args(nullptr, "refs", nullptr, 0, 0, nullptr), -ENOENT);

	// Absent handles and providers without the operation.
	EXPECT_EQ(fwnode_property_read_u32_array(nullptr, "two", v, 1), -EINVAL);
	// A zeroed handle has no operations table, so the read fails with -ENXIO before any property
	// is looked up. Only -EINVAL, the answer for an unknown property, passes a read on to the
	// secondary.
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
	// "a" exists in both nodes with different values, so the value read tells which node answered:
	// 1 for the first, 2 for the second.
	static const struct property_entry pb[] = {SWNODE_U32_ARRAY("a", &two), SWNODE_U32_ARRAY("b", &two), {}};
	static const struct software_node na = {"first", nullptr, pa}, nb = {"second", nullptr, pb};
	ASSERT_EQ(software_node_register(&na), 0);
	ASSERT_EQ(software_node_register(&nb), 0);
	struct fwnode_handle *fa = software_node_fwnode(&na);
	// The link is set by hand and takes no reference, so it has to be cleared before the second
	// node is unregistered, or the first would point at a freed node.
	fa->secondary = software_node_fwnode(&nb);
	u32 v = 0;
	EXPECT_EQ(fwnode_property_read_u32(fa, "a", &v), 0);
	EXPECT_EQ(v, 1u);
	// The first node answers -EINVAL for "b", and the read is repeated on the secondary, which
	// gives 2.
	EXPECT_EQ(fwnode_property_read_u32(fa, "b", &v), 0);
	EXPECT_EQ(v, 2u);
	EXPECT_TRUE(fwnode_property_present(fa, "b"));
	fa->secondary = nullptr;
	software_node_unregister(&nb);
	software_node_unregister(&na);
}

TEST_F(Swnode, duplicated_tables_keep_short_values_inline)
{
	// Sizes on both sides of the inline limit: two u32 take 8 bytes and are stored in the entry
	// itself, three take 12 and get their own allocation.
	static const u32 two[] = {1, 2}, three[] = {1, 2, 3};
	static const char *const names[] = {"x", "yy"};
	static const struct software_node target = {"dup-target", nullptr, nullptr};
	static const struct software_node_ref refs[] = {swnode_ref(&target)};
	const struct property_entry props[] = {
		SWNODE_U32_ARRAY("two", two),
		SWNODE_U32_ARRAY("three", three),
		SWNODE_STRING_ARRAY("names", names),
		SWNODE_REF_ARRAY("ref", refs),
		SWNODE_BOOL("flag"),
		{},
	};
	// The copy belongs to the caller and is released with property_entries_free(). Failure is
	// reported as an error pointer, and null is the result for a null table, hence the check for
	// both.
	struct property_entry *copy = property_entries_dup(props);
	ASSERT_FALSE(IS_ERR_OR_NULL(copy));
	struct {
		const char *name;
		bool is_inline;
	} layout[] = {{"two", true}, {"three", false}, {"names", true}, {"ref", false}, {"flag", true}};
	// The names must match as text but differ as pointers, which shows that the copy does not lean
	// on the source table. The flag has length 0 and counts as inline.
	for (unsigned int i = 0; i < 5; i++) {
		SCOPED_TRACE(layout[i].name);
		EXPECT_STREQ(copy[i].name, layout[i].name);
		EXPECT_NE(copy[i].name, props[i].name);
		EXPECT_EQ(copy[i].is_inline, layout[i].is_inline);
		EXPECT_EQ(copy[i].length, props[i].length);
	}
	EXPECT_EQ(copy[0].value.u32_data[1], 2u);
	EXPECT_STREQ(copy[2].value.str[1], "yy");
	EXPECT_NE(copy[2].value.str[1], names[1]) << "strings are copied too";
	EXPECT_EQ(copy[5].name, nullptr);

	// A node made from the copy reads as the original would.
	struct fwnode_handle *fw = fwnode_create_software_node(copy, nullptr);
	ASSERT_FALSE(IS_ERR(fw));
	// The node has taken its own copy of the table, so this one can go at once. The reads that
	// follow would touch freed memory if the node had kept the pointers.
	property_entries_free(copy);
	u32 v[3] = {};
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "three", v, 3), 0);
	EXPECT_EQ(v[2], 3u);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "two", v, 3), -EOVERFLOW);
	// A null buffer with length 0 asks for the number of elements instead of reading them.
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "two", nullptr, 0), 2);
	const char *s = nullptr;
	// The string returned still belongs to the node, so it may be used only until the node is
	// removed.
	EXPECT_EQ(fwnode_property_read_string(fw, "names", &s), 0);
	EXPECT_STREQ(s, "x");
	// A match returns the index of the string, so "yy" in {"x", "yy"} gives 1. 0 would also be a
	// match, and only negative results mean failure.
	EXPECT_EQ(fwnode_property_match_string(fw, "names", "yy"), 1);
	EXPECT_EQ(fwnode_property_match_string(fw, "names", "z"), -ENODATA);
	EXPECT_TRUE(fwnode_property_present(fw, "flag"));
	fwnode_remove_software_node(fw);

	struct {
		const char *what;
		struct property_entry bad;
		int err;
	} refused[] = {
		{"out of line without data", {.name = "p", .length = 0, .is_inline = false, .type = DEV_PROP_U32,
					       .pointer = two}, -ENODATA},
		{"an inline reference", {.name = "p", .length = 0, .is_inline = true, .type = DEV_PROP_REF,
					  .pointer = nullptr}, -EINVAL},
	};
	for (auto &c : refused) {
		SCOPED_TRACE(c.what);
		// A good entry comes first, so the copy fails with one entry already duplicated and must
		// still return the error of the bad one.
		const struct property_entry table[] = {SWNODE_U32("fine", 1), c.bad, {}};
		struct property_entry *r = property_entries_dup(table);
		ASSERT_TRUE(IS_ERR(r));
		EXPECT_EQ(PTR_ERR(r), c.err);
	}
	EXPECT_EQ(property_entries_dup(nullptr), nullptr);

	// Only software nodes can parent a created node.
	struct fwnode_handle bare = {};
	EXPECT_EQ(PTR_ERR(fwnode_create_software_node(nullptr, &bare)), -EINVAL);
}

// A device with ports: "port@0" holds endpoints 0, 1, 2 (ids are the
// endpoint nodes' numbers); "port@1" holds one endpoint linked to a
// remote device's endpoint.
TEST_F(Swnode, graph_of_ports_and_endpoints)
{
	// The remote device keeps its port directly below itself, while the local one puts a "ports"
	// node in between. Finding the owner of an endpoint has to work for both shapes.
	static const struct software_node remote = {"remote", nullptr, nullptr};
	static const struct software_node rport = {"port@7", &remote, nullptr};
	static const struct software_node rep = {nullptr, &rport, nullptr};
	static const struct software_node_ref to_rep[] = {swnode_ref(&rep)};
	static const struct property_entry link[] = {SWNODE_REF_ARRAY("remote-endpoint", to_rep), {}};
	static const struct software_node dev = {"graphdev", nullptr, nullptr};
	static const struct software_node ports = {"ports", &dev, nullptr};
	static const struct software_node p0 = {"port@0", &ports, nullptr};
	// Unnamed nodes are numbered below their parent in registration order, and that number becomes
	// the endpoint id: 0, 1 and 2 here, and 0 again for e3 under its own port.
	static const struct software_node e0 = {nullptr, &p0, nullptr}, e1 = {nullptr, &p0, nullptr},
					  e2 = {nullptr, &p0, nullptr};
	// The port number is read from the text after "port@", so this one reports 12 and not its
	// position among the ports.
	static const struct software_node p1 = {"port@12", &ports, nullptr};
	static const struct software_node e3 = {nullptr, &p1, link};
	// A port name without a number, placed beside "ports" and not inside it. Its endpoint appears
	// neither in the walk nor in the count, and parsing it directly fails.
	static const struct software_node bad_port = {"port@", &dev, nullptr};
	static const struct software_node bad_ep = {nullptr, &bad_port, nullptr};
	// Each parent stands before its children, since a node whose parent is not registered yet is
	// refused. The null ends the list for registering and unregistering alike.
	static const struct software_node *const group[] = {&remote, &rport, &rep, &dev, &ports, &p0, &e0,
							   &e1, &e2, &p1, &e3, &bad_port, &bad_ep, nullptr};
	ASSERT_EQ(software_node_register_node_group(group), 0);
	struct fwnode_handle *fw = software_node_fwnode(&dev);

	std::string walk;
	struct fwnode_handle *ep = nullptr;
	// Passing the previous endpoint back hands over its reference, so a loop that runs until null
	// leaves nothing to put.
	while ((ep = fwnode_graph_get_next_endpoint(fw, ep))) {
		struct fwnode_graph_endpoint parsed;
		ASSERT_EQ(fwnode_graph_parse_endpoint(ep, &parsed), 0);
		EXPECT_EQ(parsed.local_fwnode, ep);
		walk += std::to_string(parsed.port) + "." + std::to_string(parsed.id) + " ";
	}
	EXPECT_EQ(walk, "0.0 0.1 0.2 12.0 ");
	EXPECT_EQ(fwnode_graph_get_endpoint_count(fw, FWNODE_GRAPH_INCLUDE_DISABLED), 4u);

	struct fwnode_graph_endpoint parsed;
	EXPECT_EQ(fwnode_graph_parse_endpoint(software_node_fwnode(&bad_ep), &parsed), -EINVAL);

	struct fwnode_handle *e3fw = software_node_fwnode(&e3);
	// Follows the "remote-endpoint" reference of e3 to rep. The e0 node has no properties and gets
	// null further down.
	struct fwnode_handle *far = fwnode_graph_get_remote_endpoint(e3fw);
	EXPECT_EQ(far, software_node_fwnode(&rep));
	fwnode_handle_put(far);
	struct fwnode_handle *owner = fwnode_graph_get_port_parent(e3fw);
	EXPECT_EQ(owner, fw) << "past the \"ports\" node";
	fwnode_handle_put(owner);
	// Goes from e3 to rep, up to port@7 and on to its parent. There is no "ports" node on that
	// side, so the parent is the device itself.
	struct fwnode_handle *rdev = fwnode_graph_get_remote_port_parent(e3fw);
	EXPECT_EQ(rdev, software_node_fwnode(&remote));
	fwnode_handle_put(rdev);
	EXPECT_EQ(fwnode_graph_get_remote_endpoint(software_node_fwnode(&e0)), nullptr);

	software_node_unregister_node_group(group);
}

TEST_F(Swnode, devices_take_one_software_node)
{
	static const u32 speed = 100;
	static const struct property_entry props[] = {SWNODE_U32_ARRAY("speed", &speed), {}};
	static const struct software_node node = {"dev-node", nullptr, props};
	static const struct software_node other = {"other-node", nullptr, nullptr};
	struct device dev = {};

	device_initialize(&dev);
	// The node was not registered before: adding it to the device registers it. With no firmware
	// node present it becomes the device's primary one, so property reads reach it directly.
	ASSERT_EQ(device_add_software_node(&dev, &node), 0);
	u32 v = 0;
	EXPECT_EQ(device_property_read_u32(&dev, "speed", &v), 0);
	EXPECT_EQ(v, speed);
	EXPECT_EQ(device_add_software_node(&dev, &other), -EBUSY);

	// Behind a primary node the software node is the secondary.
	struct fwnode_handle primary = {};
	device_remove_software_node(&dev);
	EXPECT_EQ(software_node_fwnode(&node), nullptr) << "the device held the only reference";
	// A handle without operations stands for the firmware's node. The software node is now
	// attached behind it, and the limit of one per device still holds.
	dev.fwnode = &primary;
	ASSERT_EQ(device_add_software_node(&dev, &node), 0);
	EXPECT_TRUE(is_software_node(primary.secondary));
	EXPECT_EQ(device_add_software_node(&dev, &other), -EBUSY);
	EXPECT_EQ(device_property_read_u32(&dev, "speed", &v), -ENXIO) << "the primary has no reads at all";
	device_remove_software_node(&dev);
	EXPECT_EQ(primary.secondary, nullptr);

	// A managed node is made for the device and goes with its deletion.
	static const struct software_node unregistered = {"nowhere", nullptr, nullptr};
	// The parent given for a managed node has to be registered already, otherwise nothing is
	// attached.
	EXPECT_EQ(device_create_managed_software_node(&dev, props, &unregistered), -EINVAL);
	ASSERT_EQ(device_create_managed_software_node(&dev, props, nullptr), 0);
	EXPECT_TRUE(is_software_node(primary.secondary));
	// The device was initialized but never added, so the unlink step that belongs to deletion is
	// called directly. For a managed node it also drops the node.
	software_node_unlink_device(&dev);
	EXPECT_EQ(primary.secondary, nullptr);
	put_device(&dev);
}

// A software node named like a known one but under another parent is not it.
TEST_F(Swnode, find_by_name_looks_under_the_parent)
{
	static const struct software_node top = {"finder", nullptr, nullptr};
	// Two nodes share the name "kid", one below top and one at the top level. Their directories
	// differ, so both can be registered.
	static const struct software_node kid = {"kid", &top, nullptr};
	static const struct software_node lone_kid = {"kid", nullptr, nullptr};
	ASSERT_EQ(software_node_register(&top), 0);
	ASSERT_EQ(software_node_register(&kid), 0);
	ASSERT_EQ(software_node_register(&lone_kid), 0);
	const struct software_node *found = software_node_find_by_name(&top, "kid");
	EXPECT_EQ(found, &kid);
	// A successful find takes a reference on the node. It is put through the node's handle, as the
	// description itself carries no count.
	fwnode_handle_put(software_node_fwnode(found));
	// A null parent limits the search to the top level, so the "kid" under top is not considered.
	// A null name finds nothing.
	found = software_node_find_by_name(nullptr, "kid");
	EXPECT_EQ(found, &lone_kid);
	fwnode_handle_put(software_node_fwnode(found));
	EXPECT_EQ(software_node_find_by_name(&top, nullptr), nullptr);
	EXPECT_EQ(software_node_find_by_name(&top, "none"), nullptr);
	software_node_unregister(&lone_kid);
	software_node_unregister(&kid);
	software_node_unregister(&top);
}

} // namespace
