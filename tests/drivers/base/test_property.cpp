// The firmware-node interface over any provider: absent handles, missing
// operations and the secondary node, interface modes, interrupts, graph
// endpoints by number and connection matching.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "swnode_test.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/property.h>
#include <zelvo/string.h>

namespace {

// A provider whose reads answer with a fixed result, and whose interrupt
// mapping gives a fixed number.
struct fake_node {
	// Embedded in the structure so that to_fake can get from the handle back to the fields beside
	// it.
	struct fwnode_handle fwnode;
	int read_result;
	int irq;
};

// Valid only for a handle that sits inside a fake_node. The callbacks below meet this rule because
// they are reached through the operations of such a node.
fake_node *to_fake(const struct fwnode_handle *fw) { return container_of(fw, fake_node, fwnode); }

int fake_read_int(const struct fwnode_handle *fw, const char *, unsigned int, void *, size_t)
{
	// The property name and the buffer are ignored, so the value stays untouched whatever the
	// result. Any value a test sees must have come from the secondary.
	return to_fake(fw)->read_result;
}
int fake_read_strings(const struct fwnode_handle *fw, const char *, const char **, size_t)
{
	return to_fake(fw)->read_result;
}
int fake_refs(const struct fwnode_handle *fw, const char *, const char *, unsigned int, unsigned int,
	      struct fwnode_reference_args *)
{
	return to_fake(fw)->read_result;
}
// Passes on 0 as well: rejecting it is left to the caller, which is what the interrupt test
// checks.
int fake_irq(const struct fwnode_handle *fw, unsigned int) { return to_fake(fw)->irq; }
bool fake_unavailable(const struct fwnode_handle *) { return false; }

// Operations that are not listed are null, which the interface has to treat as missing. This table
// has no availability check, for instance.
const struct fwnode_operations reading_ops = {
	.property_read_int_array = fake_read_int,
	.property_read_string_array = fake_read_strings,
	.get_reference_args = fake_refs,
	.irq_get = fake_irq,
};
// Every operation is missing here, unlike reading_ops, whose operations exist but may answer with
// an error.
const struct fwnode_operations empty_ops = {};
const struct fwnode_operations disabled_ops = {.device_is_available = fake_unavailable};

class Property : public ::testing::Test {
protected:
	static void SetUpTestSuite() { swnode_test_boot(); }
};

// What the primary answers decides whether the secondary is asked.
TEST_F(Property, only_an_unknown_property_goes_to_the_secondary)
{
	static const u32 seven = 7;
	static const struct property_entry props[] = {SWNODE_U32_ARRAY("p", &seven), SWNODE_STRING("s", "sec"), {}};
	static const struct software_node second = {"secondary-src", nullptr, props};
	ASSERT_EQ(software_node_register(&second), 0);
	struct fwnode_handle *sec = software_node_fwnode(&second);

	struct {
		const char *what;
		const struct fwnode_operations *ops;
		// What the fake's read operation returns; in the first row it is never asked, as there is
		// no operation to call. The next field is the result the caller should see.
		int primary;
		int want;
	} cases[] = {
		{"a primary without the operation", &empty_ops, 0, -ENXIO},
		{"a primary that knows nothing of it", &reading_ops, -EINVAL, 0},
		{"a primary whose read fails otherwise", &reading_ops, -EOVERFLOW, -EOVERFLOW},
		{"a primary without such an operation, the other way", &reading_ops, -ENXIO, -ENXIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new node for each row, so that neither the operations nor the result of the row before
		// can leak in.
		fake_node node = {};
		fwnode_init(&node.fwnode, c.ops);
		node.read_result = c.primary;
		node.fwnode.secondary = sec;
		u32 v = 0;
		// Only -EINVAL moves on to the secondary, which then supplies 7. A missing operation
		// counts as -ENXIO, and like -EOVERFLOW it is handed straight back even though the
		// secondary does have "p".
		EXPECT_EQ(fwnode_property_read_u32(&node.fwnode, "p", &v), c.want);
		if (c.want == 0)
			EXPECT_EQ(v, seven);
		const char *s = nullptr;
		EXPECT_EQ(fwnode_property_read_string(&node.fwnode, "s", &s), c.want) << "a string read, the same";
	}

	// References: any error of the primary goes to a present secondary.
	fake_node node = {};
	fwnode_init(&node.fwnode, &reading_ops);
	// The first call has no secondary, so the primary's own -ENOENT is what comes back.
	node.read_result = -ENOENT;
	EXPECT_EQ(fwnode_property_get_reference_args(&node.fwnode, "r", nullptr, 0, 0, nullptr), -ENOENT);
	node.fwnode.secondary = sec;
	// A plain read would have stopped at -ENOENT. Here the secondary is asked and finds that "p"
	// holds a number, and its -EINVAL replaces the first error.
	EXPECT_EQ(fwnode_property_get_reference_args(&node.fwnode, "p", nullptr, 0, 0, nullptr), -EINVAL)
		<< "the secondary's answer: not a reference";

	// Absent handles.
	struct fwnode_handle *err = (struct fwnode_handle *)ERR_PTR(-ENODEV);
	// A handle can be absent in two ways, null or an error pointer, and both must be caught before
	// the operations are looked up through it.
	for (struct fwnode_handle *absent : {(struct fwnode_handle *)nullptr, err}) {
		u32 v;
		EXPECT_EQ(fwnode_property_read_u32(absent, "p", &v), -EINVAL);
		EXPECT_FALSE(fwnode_property_present(absent, "p"));
		EXPECT_FALSE(fwnode_device_is_available(absent));
		EXPECT_EQ(fwnode_get_parent(absent), nullptr);
		EXPECT_EQ(fwnode_irq_get(absent, 0), -EINVAL);
		// References report an absent handle as -ENOENT, where reads and interrupts give -EINVAL,
		// so callers cannot test for one code throughout.
		EXPECT_EQ(fwnode_property_get_reference_args(absent, "r", nullptr, 0, 0, nullptr), -ENOENT);
	}
	// The error pointer comes back unchanged, so a caller can still take the error code out of it.
	EXPECT_EQ(fwnode_handle_get(err), err);
	software_node_unregister(&second);
}

TEST_F(Property, availability_and_interrupts)
{
	fake_node none = {}, off = {}, irqs = {};
	fwnode_init(&none.fwnode, &empty_ops);
	fwnode_init(&off.fwnode, &disabled_ops);
	fwnode_init(&irqs.fwnode, &reading_ops);
	// A node without the availability operation counts as available, whereas an absent handle in
	// the test above does not.
	EXPECT_TRUE(fwnode_device_is_available(&none.fwnode)) << "nothing says it is off";
	EXPECT_FALSE(fwnode_device_is_available(&off.fwnode));

	// Two different failures: with no operation at all the answer is -ENXIO, but a provider that
	// answers 0 leads to -EINVAL.
	EXPECT_EQ(fwnode_irq_get(&none.fwnode, 0), -ENXIO);
	irqs.irq = 0;
	EXPECT_EQ(fwnode_irq_get(&irqs.fwnode, 0), -EINVAL) << "0 is a failed mapping";
	irqs.irq = 17;
	EXPECT_EQ(fwnode_irq_get(&irqs.fwnode, 0), 17);
	// A lookup by name needs a name; null is refused although the provider could map an interrupt.
	EXPECT_EQ(fwnode_irq_get_byname(&irqs.fwnode, nullptr), -EINVAL);
}

TEST_F(Property, interface_modes)
{
	struct {
		const char *prop;
		const char *value;
		// Either the number of the mode or a negative error: a string that names no known mode
		// gives -ENODEV, and a node with neither property gives -EINVAL.
		int mode;
	} cases[] = {
		{"phy-mode", "RGMII-ID", 10},
		{"phy-mode", "sgmii", 4},
		{"phy-connection-type", "1000base-kx", 32},
		{"phy-mode", "", 0},
		{"phy-mode", "token-ring", -ENODEV},
		{"nothing", "rgmii", -EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		// The property name comes from the row too, so the node has just one of the two accepted
		// names. Case is ignored in the value: "RGMII-ID" is found.
		const struct property_entry props[] = {SWNODE_STRING(c.prop, c.value), {}};
		struct fwnode_handle *fw = fwnode_create_software_node(props, nullptr);
		ASSERT_FALSE(IS_ERR(fw));
		EXPECT_EQ(fwnode_get_phy_mode(fw), c.mode);
		fwnode_remove_software_node(fw);
	}
}

TEST_F(Property, parents_and_children)
{
	static const struct software_node top = {"ptop", nullptr, nullptr};
	static const struct software_node mid = {"pmid", &top, nullptr};
	static const struct software_node leaf = {"pleaf", &mid, nullptr};
	static const struct software_node extra = {"pextra", nullptr, nullptr};
	static const struct software_node extra_kid = {"pextra-kid", &extra, nullptr};
	// Parents stand before their children, since a child is attached to the node its parent
	// already has. The null entry ends the group.
	static const struct software_node *const group[] = {&top, &mid, &leaf, &extra, &extra_kid, nullptr};
	ASSERT_EQ(software_node_register_node_group(group), 0);
	struct fwnode_handle *t = software_node_fwnode(&top), *m = software_node_fwnode(&mid),
			     *l = software_node_fwnode(&leaf);

	// Depth 0 is the node itself, and it still comes with a reference, so the caller has to put it
	// like any other result.
	struct fwnode_handle *same = fwnode_get_nth_parent(l, 0);
	EXPECT_EQ(same, l);
	fwnode_handle_put(same);
	// Two steps up from the leaf: pmid, then ptop. A third step, tried below, leaves the tree and
	// gives null, so there is nothing to put.
	struct fwnode_handle *up2 = fwnode_get_nth_parent(l, 2);
	EXPECT_EQ(up2, t);
	fwnode_handle_put(up2);
	EXPECT_EQ(fwnode_get_nth_parent(l, 3), nullptr);
	// The node itself is not counted, so pmid and ptop make 2.
	EXPECT_EQ(fwnode_count_parents(l), 2u);
	EXPECT_TRUE(fwnode_has_ancestor(t, l));
	// A node counts as its own ancestor here, although fwnode_count_parents leaves it out.
	EXPECT_TRUE(fwnode_has_ancestor(l, l));
	EXPECT_FALSE(fwnode_has_ancestor(l, t));
	EXPECT_FALSE(fwnode_has_ancestor(nullptr, l));

	// A device's children: its node's, then its secondary's.
	struct device dev = {};
	device_initialize(&dev);
	dev.fwnode = m;
	m->secondary = software_node_fwnode(&extra);
	// One child from each side: pleaf under pmid and pextra-kid under the secondary, pextra.
	EXPECT_EQ(device_get_child_node_count(&dev), 2u);
	std::string names;
	struct fwnode_handle *child;
	// The loop drops the reference on each child as it moves to the next, so running to the end
	// leaves none to put. A loop left early would have to put the current child.
	device_for_each_child_node(&dev, child)
		names += std::string(fwnode_get_name(child)) + " ";
	EXPECT_EQ(names, "pleaf pextra-kid ");
	struct fwnode_handle *kid = device_get_named_child_node(&dev, "pleaf");
	EXPECT_EQ(kid, l);
	fwnode_handle_put(kid);
	// The link is cut before the group is unregistered, so pmid does not keep pointing at a node
	// that is gone.
	m->secondary = nullptr;

	// The ancestor device: the nearest one up the chain.
	EXPECT_EQ(fwnode_ancestor_device(l), nullptr);
	// Neither pleaf nor pmid has a device, so the search has to climb two levels to find this one.
	t->dev = &dev;
	EXPECT_EQ(fwnode_ancestor_device(l), &dev);
	// Returns the reference taken by the successful lookup; the second put drops the one from
	// device_initialize. The node's pointer is cleared in between, before the device loses its
	// last reference.
	put_device(&dev);
	t->dev = nullptr;
	put_device(&dev);
	software_node_unregister_node_group(group);
}

// Endpoints numbered 0, 3 and 5 on port 0: the lowest above a missing one
// is taken only when asked for.
TEST_F(Property, endpoints_by_number)
{
	static const struct software_node dev = {"epdev", nullptr, nullptr};
	static const struct software_node port = {"port@0", &dev, nullptr};
	static struct software_node eps[6];
	ASSERT_EQ(software_node_register(&dev), 0);
	ASSERT_EQ(software_node_register(&port), 0);
	// The endpoints have no names, and their numbers follow the order of registration under the
	// port, 0 to 5. Removing 1, 2 and 4 then leaves the gaps the rows ask about.
	for (auto &ep : eps) {
		ep = {nullptr, &port, nullptr};
		ASSERT_EQ(software_node_register(&ep), 0);
	}
	for (int gone : {1, 2, 4})
		software_node_unregister(&eps[gone]);
	struct fwnode_handle *fw = software_node_fwnode(&dev);
	// These endpoints are connected to nothing, so without this flag they are passed over. The
	// last row and the count with flags 0 show that.
	const unsigned long all = FWNODE_GRAPH_INCLUDE_DISABLED;

	struct {
		u32 port, id;
		unsigned long flags;
		// Index into eps, which equals the endpoint's number, or -1 when nothing should be found.
		int want;
	} cases[] = {
		{0, 2, all | FWNODE_GRAPH_NEXT_ID, 3},
		{0, 3, all, 3},
		{0, 0, all | FWNODE_GRAPH_NEXT_ID, 0},
		{0, 6, all | FWNODE_GRAPH_NEXT_ID, -1},
		{0, 2, all, -1},
		{1, 0, all | FWNODE_GRAPH_NEXT_ID, -1},
		{0, 3, FWNODE_GRAPH_NEXT_ID, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "port " << c.port << " id " << c.id << " flags " << c.flags);
		// Asked for 2 with NEXT_ID, the candidates are 3 and 5, and the lower one wins; without
		// the flag 2 is simply missing. Nothing lies above 6, and port 1 does not borrow endpoints
		// from port 0.
		struct fwnode_handle *ep = fwnode_graph_get_endpoint_by_id(fw, c.port, c.id, c.flags);
		if (c.want < 0) {
			EXPECT_EQ(ep, nullptr);
			continue;
		}
		EXPECT_EQ(ep, software_node_fwnode(&eps[c.want]));
		fwnode_handle_put(ep);
	}
	EXPECT_EQ(fwnode_graph_get_endpoint_count(fw, all), 3u);
	EXPECT_EQ(fwnode_graph_get_endpoint_count(fw, 0), 0u) << "no remote device is there";
	// Taken down from the bottom: the remaining endpoints, then their port, then the device.
	for (int left : {5, 3, 0})
		software_node_unregister(&eps[left]);
	software_node_unregister(&port);
	software_node_unregister(&dev);
}

// Accepts whatever it is offered and appends its name, so the string shows which nodes were tried
// and in what order. A null return would mean no match.
void *match_any(const struct fwnode_handle *fwnode, const char *, void *data)
{
	*(std::string *)data += fwnode_get_name(fwnode);
	*(std::string *)data += " ";
	return (void *)fwnode;
}

// A consumer linked through its graph to one device and referencing two
// more under the connection's name.
TEST_F(Property, connections_graph_first_then_references)
{
	static const struct software_node remote = {"sup-graph", nullptr, nullptr};
	static const struct software_node rport = {"port@0", &remote, nullptr};
	static const struct software_node rep = {"endpoint", &rport, nullptr};
	static const struct software_node ref1 = {"sup-ref1", nullptr, nullptr};
	static const struct software_node ref2 = {"sup-ref2", nullptr, nullptr};
	// The link runs consumer, port@0, endpoint, then across to the supplier's endpoint. The match
	// function is given the device node above that endpoint, "sup-graph", not the endpoint itself.
	static const struct software_node_ref to_rep[] = {swnode_ref(&rep)};
	static const struct software_node_ref refs[] = {swnode_ref(&ref1), swnode_ref(&ref2)};
	static const struct property_entry ep_props[] = {SWNODE_REF_ARRAY("remote-endpoint", to_rep), {}};
	static const struct property_entry dev_props[] = {SWNODE_REF_ARRAY("role-switch", refs), {}};
	static const struct software_node consumer = {"consumer", nullptr, dev_props};
	static const struct software_node cport = {"port@0", &consumer, nullptr};
	static const struct software_node cep = {"endpoint", &cport, ep_props};
	static const struct software_node *const group[] = {&remote, &rport, &rep, &ref1, &ref2,
							   &consumer, &cport, &cep, nullptr};
	ASSERT_EQ(software_node_register_node_group(group), 0);
	struct fwnode_handle *fw = software_node_fwnode(&consumer);

	std::string seen;
	void *found[2] = {};
	// There is room for two: the graph supplies the first and "sup-ref1" the second. The search
	// stops there, so "sup-ref2" does not appear in the trace.
	EXPECT_EQ(fwnode_connection_find_matches(fw, "role-switch", &seen, match_any, found, 2), 2);
	EXPECT_EQ(found[0], software_node_fwnode(&remote));
	EXPECT_EQ(found[1], software_node_fwnode(&ref1));
	EXPECT_EQ(seen, "sup-graph sup-ref1 ");
	// Without an array the call only counts, and no limit applies: one graph connection and two
	// references make 3.
	EXPECT_EQ(fwnode_connection_find_matches(fw, "role-switch", &seen, match_any, nullptr, 0), 3);
	// The single form returns the first match, so the graph takes precedence over references here
	// as well.
	EXPECT_EQ(fwnode_connection_find_match(fw, "role-switch", &seen, match_any), software_node_fwnode(&remote));
	EXPECT_EQ(fwnode_connection_find_matches(nullptr, "role-switch", &seen, match_any, found, 2), -EINVAL);
	EXPECT_EQ(fwnode_connection_find_match(fw, "role-switch", &seen, nullptr), nullptr);
	software_node_unregister_node_group(group);
}

} // namespace
