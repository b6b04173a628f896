// Devlink rate objects: leaves of ports and named nodes, their messages,
// the parameter checks and their order, parent changes with the checks
// against loops, node creation and deletion by request and by the
// driver, and the silent tear-down of all nodes.
#include "ktest.h"
#include "support/kcred.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

// Gives each test one registered instance with a leaf on port 1. Requests go out through s,
// notifications queue up on mon, and drv plays the driver: it logs the calls it gets in rate_calls
// and answers them with rate_result. Both logs keep growing, so tests drain mon and clear
// rate_calls before a step whose effects they check exactly.
class devlink_rate_test : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	kdl_drv *drv = nullptr;
	struct socket *s = nullptr, *mon = nullptr;

	/* An instance "rates" whose driver has every rate slot and a leaf on port 1. */
	void SetUp() override
	{
		kdl_test::SetUp();
		dl = instance("rates");
		drv = kdl_drv_of(dl);
		kdl_rate_ops(drv);
		kdl_port *kp = port(dl, 1, kdl_phys_attrs(1));
		// The devl_ calls need the instance lock held. Tests drop it again before sending a
		// request, because the request path takes it itself.
		devl_lock(dl);
		EXPECT_EQ(devl_rate_leaf_create(&kp->port, kp, nullptr), 0);
		devl_unlock(dl);
		s = sock();
		// Opened after the leaf exists, so the leaf's own announcement is not queued here and
		// message counts start from zero.
		mon = sock(true);
	}
	static std::string node(const char *name) { return nl_attr(DL_A_RATE_NODE_NAME, nl_str(name)); }
	static std::string leaf(u32 index) { return nl_attr(DL_A_PORT_INDEX, nl_u32(index)); }
	static std::string parent(const char *name) { return nl_attr(DL_A_RATE_PARENT_NAME, nl_str(name)); }
	dl_answer req(u8 cmd, const std::string &attrs) { return ask(s, cmd, dl_handle("rates") + attrs); }
	struct devlink_rate *leaf_rate() { return devlink_port_lookup(dl, 1)->devlink_rate; }
	struct devlink_rate *node_rate(const char *name)
	{
		struct devlink_rate *r;
		// Leaves sit in the same list, so the type is tested before the name is read.
		list_for_each_entry(r, &dl->rate_list, list)
			if (r->type == DEVLINK_RATE_TYPE_NODE && !strcmp(r->name, name))
				return r;
		// Tests rely on this null to show that a node was never added or is gone.
		return nullptr;
	}
};

TEST_F(devlink_rate_test, node_names_are_checked_and_unique)
{
	// The second leaf creation at the end of this test warns on purpose; without this line that
	// warning would be unexpected.
	ktest_expect_warning("net/devlink/rate.cpp:");
	struct case_t {
		const char *name;
		// The rows run in order: the second "n1" is refused only because the row before it created
		// one. A name of digits alone is invalid, while "1a" passes.
		int err;
	} cases[] = {{"", -EINVAL}, {"123", -EINVAL}, {"n1", 0}, {"n1", -EEXIST}, {"1a", 0}};
	KlogCapture created;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(req(DL_CMD_RATE_NEW, node(c.name)).err, c.err);
	}
	// Announcing a new node is no cause for a warning.
	EXPECT_EQ(kdl_warnings(created), 0);
	// Only the two accepted names reach the driver; a bad or duplicate name is refused before its
	// callback.
	EXPECT_EQ(drv->rate_calls, (std::vector<std::string>{"node new n1", "node new 1a"}));
	// Nodes go first in the list, leaves last.
	EXPECT_EQ(list_first_entry(&dl->rate_list, struct devlink_rate, list), node_rate("1a"));
	// After creating n1 and then 1a the list reads 1a, n1, leaf: a new node goes to the head.
	EXPECT_EQ(list_last_entry(&dl->rate_list, struct devlink_rate, list), leaf_rate());
	// A node without children holds just its own reference; each direct child adds one.
	EXPECT_EQ(refcount_read(&node_rate("n1")->refcnt), 1u);
	auto a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 2u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_RATE_NEW);
	// Names alone select nodes: digits never.
	EXPECT_EQ(req(DL_CMD_RATE_GET, node("123")).err, -EINVAL);
	// A well-formed name that matches nothing gives -ENODEV, whereas a malformed one, or a request
	// naming neither node nor port, gives -EINVAL.
	EXPECT_EQ(req(DL_CMD_RATE_GET, node("n2")).err, -ENODEV);
	EXPECT_EQ(req(DL_CMD_RATE_GET, "").err, -EINVAL);
	EXPECT_EQ(req(DL_CMD_RATE_GET, leaf(7)).err, -ENODEV);
	port(dl, 2, kdl_phys_attrs(2));
	EXPECT_EQ(req(DL_CMD_RATE_GET, leaf(2)).err, -ENODEV) << "a port without a leaf";
	devl_lock(dl);
	// Creation by the driver applies the same uniqueness rule, but reports it as an error pointer.
	EXPECT_EQ(PTR_ERR(devl_rate_node_create(dl, nullptr, "n1", nullptr)), -EEXIST);
	KlogCapture log;
	// A port holds at most one leaf. The log capture starts just above, so the single warning
	// counted belongs to this call.
	EXPECT_EQ(devl_rate_leaf_create(devlink_port_lookup(dl, 1), nullptr, nullptr), -EBUSY);
	EXPECT_EQ(kdl_warnings(log), 1);
	devl_unlock(dl);
}

TEST_F(devlink_rate_test, messages_of_leaves_and_nodes)
{
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("grp") + nl_attr(DL_A_RATE_TX_SHARE, nl_u64(5))).err, 0);
	ASSERT_EQ(req(DL_CMD_RATE_SET, leaf(1) + parent("grp") + nl_attr(DL_A_RATE_TX_WEIGHT, nl_u32(3))).err, 0);
	auto a = req(DL_CMD_RATE_GET, leaf(1));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_RATE_NEW);
	std::vector<int> order;
	// Walks the raw attributes because their order matters here, which a lookup by key would not
	// show. Padding is skipped since it carries no data.
	for (auto &[t, p] : nl_attrs(genl_payload(a.msgs[0])))
		if (t != DL_A_PAD)
			order.push_back(t);
	EXPECT_EQ(order, (std::vector<int>{1, 2, 165, 3, 166, 167, 177, 178, 169}));
	auto m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(m[DL_A_RATE_PARENT_NAME], nl_str("grp"));
	EXPECT_EQ(nl_get_u32(m[DL_A_RATE_TX_WEIGHT]), 3u);

	a = req(DL_CMD_RATE_GET, node("grp"));
	ASSERT_EQ(a.msgs.size(), 1u);
	m = dl_attrs(a.msgs[0]);
	// A node is identified by its name instead of a port index, and the parent attribute is left
	// out entirely when there is no parent.
	EXPECT_EQ(m.count(DL_A_PORT_INDEX), 0u);
	EXPECT_EQ(m[DL_A_RATE_NODE_NAME], nl_str("grp"));
	EXPECT_EQ(m[DL_A_RATE_TYPE], nl_u16(1));
	EXPECT_EQ(m[DL_A_RATE_TX_SHARE], nl_u64(5));
	EXPECT_EQ(m.count(DL_A_RATE_PARENT_NAME), 0u);

	a = dump(s, DL_CMD_RATE_GET);
	ASSERT_EQ(a.msgs.size(), 2u);
	// The dump follows the list, so the node (type 1) comes before the leaf (type 0), although the
	// leaf was created first.
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_RATE_TYPE], nl_u16(1));
	EXPECT_EQ(dl_attrs(a.msgs[1])[DL_A_RATE_TYPE], nl_u16(0));
}

// A set naming a port and a node acts on the port's leaf; a refusal keeps what went before.
TEST_F(devlink_rate_test, set_applies_in_order_and_stops_at_a_refusal)
{
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("n1")).err, 0);
	drv->rate_calls.clear();
	read_all(mon);
	// The request carries max before share, yet the driver must see share, max, priority: the
	// order is fixed by the code that applies them, not by the message.
	ASSERT_EQ(req(DL_CMD_RATE_SET, leaf(1) + node("n1") + nl_attr(DL_A_RATE_TX_MAX, nl_u64(9)) +
					 nl_attr(DL_A_RATE_TX_SHARE, nl_u64(4)) + nl_attr(DL_A_RATE_TX_PRIORITY, nl_u32(2)))
			  .err,
		  0);
	EXPECT_EQ(drv->rate_calls, (std::vector<std::string>{"leaf share 4", "leaf max 9", "leaf priority 2"}));
	EXPECT_EQ(leaf_rate()->tx_max, 9u);
	EXPECT_EQ(node_rate("n1")->tx_max, 0u);
	// Three values changed by one request give one notification, not three.
	EXPECT_EQ(read_all(mon).msgs.size(), 1u);

	drv->rate_calls.clear();
	drv->rate_result = -EIO;
	EXPECT_EQ(req(DL_CMD_RATE_SET, leaf(1) + nl_attr(DL_A_RATE_TX_SHARE, nl_u64(6))).err, -EIO);
	// The 4 set above survives the refused 6, so a value is stored only once the driver has
	// accepted it.
	EXPECT_EQ(leaf_rate()->tx_share, 4u) << "the refused value is not recorded";
	EXPECT_TRUE(read_all(mon).msgs.empty());
	drv->rate_result = 0;
}

TEST_F(devlink_rate_test, parameters_without_an_operation_are_refused_first)
{
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("n1")).err, 0);
	struct case_t {
		int attr;
		std::string payload;
		const char *leaf_msg, *node_msg;
		// Whether the ack also carries the offset of the offending attribute; only the priority
		// and weight refusals do.
		bool points;
	} cases[] = {
		{DL_A_RATE_TX_SHARE, nl_u64(1), "TX share set isn't supported for the leafs",
		 "TX share set isn't supported for the nodes", false},
		{DL_A_RATE_TX_MAX, nl_u64(1), "TX max set isn't supported for the leafs",
		 "TX max set isn't supported for the nodes", false},
		{DL_A_RATE_PARENT_NAME, nl_str(""), "Parent set isn't supported for the leafs",
		 "Parent set isn't supported for the nodes", false},
		{DL_A_RATE_TX_PRIORITY, nl_u32(1), "TX priority set isn't supported for the leafs",
		 "TX priority set isn't supported for the nodes", true},
		{DL_A_RATE_TX_WEIGHT, nl_u32(1), "TX weight set isn't supported for the leafs",
		 "TX weight set isn't supported for the nodes", true},
	};
	// Each round restores this full set before clearing one pair of slots, so exactly one
	// parameter is unsupported at a time.
	struct devlink_ops full = drv->ops;
	for (auto &c : cases) {
		SCOPED_TRACE(c.attr);
		drv->ops = full;
		switch (c.attr) {
		case DL_A_RATE_TX_SHARE:
			drv->ops.rate_leaf_tx_share_set = drv->ops.rate_node_tx_share_set = nullptr;
			break;
		case DL_A_RATE_TX_MAX:
			drv->ops.rate_leaf_tx_max_set = drv->ops.rate_node_tx_max_set = nullptr;
			break;
		case DL_A_RATE_PARENT_NAME:
			drv->ops.rate_leaf_parent_set = drv->ops.rate_node_parent_set = nullptr;
			break;
		case DL_A_RATE_TX_PRIORITY:
			drv->ops.rate_leaf_tx_priority_set = drv->ops.rate_node_tx_priority_set = nullptr;
			break;
		default:
			drv->ops.rate_leaf_tx_weight_set = drv->ops.rate_node_tx_weight_set = nullptr;
		}
		drv->rate_calls.clear();
		// Together with a parameter the driver could apply, which must not be applied either.
		std::string attrs = nl_attr((u16)c.attr, c.payload) +
				    (c.attr == DL_A_RATE_TX_SHARE ? nl_attr(DL_A_RATE_TX_MAX, nl_u64(2))
								  : nl_attr(DL_A_RATE_TX_SHARE, nl_u64(2)));
		// The leaf has no parent, so the empty parent name would change nothing, but it is still
		// refused: support is checked before the value is looked at.
		auto a = req(DL_CMD_RATE_SET, leaf(1) + attrs);
		EXPECT_EQ(a.err, -EOPNOTSUPP);
		EXPECT_EQ(a.ext_msg, c.leaf_msg);
		EXPECT_EQ(a.ack.count(NLERR_ATTR_OFFSET), c.points ? 1u : 0u);
		a = req(DL_CMD_RATE_SET, node("n1") + attrs);
		EXPECT_EQ(a.ext_msg, c.node_msg);
		a = req(DL_CMD_RATE_NEW, node("n2") + attrs);
		EXPECT_EQ(a.err, -EOPNOTSUPP);
		EXPECT_EQ(a.ext_msg, c.node_msg);
		// Covers all three requests. For the creation it also shows that the parameters are
		// checked before the driver is asked to make n2.
		EXPECT_TRUE(drv->rate_calls.empty());
	}
	drv->ops = full;
	// Creating a node also requires the delete slot, even though the create slot is still there.
	drv->ops.rate_node_del = nullptr;
	auto a = req(DL_CMD_RATE_NEW, node("n2"));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "Rate nodes aren't supported");
	drv->ops = full;
}

TEST_F(devlink_rate_test, parents_form_a_tree)
{
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("A")).err, 0);
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("B") + parent("A")).err, 0);
	// Builds the chain C under B under A that the loop cases below try to close.
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("C") + parent("B")).err, 0);
	EXPECT_EQ(node_rate("C")->parent, node_rate("B"));
	// One for A itself and one for B. C is a grandchild and does not count.
	EXPECT_EQ(refcount_read(&node_rate("A")->refcnt), 2u);

	struct case_t {
		std::string target;
		const char *parent;
		int err;
		const char *msg;
	} cases[] = {
		{node("A"), "B", -EEXIST, "Node is already a parent of parent node."},
		{node("A"), "C", -EEXIST, "Node is already a parent of parent node."},
		{node("B"), "B", -EINVAL, "Parent to self is not allowed"},
		{node("A"), "none", -ENODEV, ""},
	};
	drv->rate_calls.clear();
	for (auto &c : cases) {
		SCOPED_TRACE(c.parent);
		auto a = req(DL_CMD_RATE_SET, c.target + parent(c.parent));
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	// Every refusal above happens before the driver is called.
	EXPECT_TRUE(drv->rate_calls.empty());
	EXPECT_EQ(node_rate("A")->parent, nullptr);

	// Moving C from B to A moves the counts; the empty name detaches.
	ASSERT_EQ(req(DL_CMD_RATE_SET, node("C") + parent("A")).err, 0);
	// B drops from 2 to 1 and A rises from 2 to 3.
	EXPECT_EQ(refcount_read(&node_rate("B")->refcnt), 1u);
	EXPECT_EQ(refcount_read(&node_rate("A")->refcnt), 3u);
	ASSERT_EQ(req(DL_CMD_RATE_SET, node("C") + parent("")).err, 0);
	EXPECT_EQ(refcount_read(&node_rate("A")->refcnt), 2u);
	// The move from B to A is a single driver call, with no detach in between; "-" logs a call
	// without a parent.
	EXPECT_EQ(drv->rate_calls, (std::vector<std::string>{"node parent A", "node parent -"}));
	drv->rate_calls.clear();
	ASSERT_EQ(req(DL_CMD_RATE_SET, node("C") + parent("")).err, 0);
	EXPECT_TRUE(drv->rate_calls.empty()) << "no parent to take away";
}

TEST_F(devlink_rate_test, a_node_with_children_stays)
{
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("n1")).err, 0);
	// A leaf counts as a child just as a node does, so this alone blocks the deletion.
	ASSERT_EQ(req(DL_CMD_RATE_SET, leaf(1) + parent("n1")).err, 0);
	read_all(mon);
	auto a = req(DL_CMD_RATE_DEL, node("n1"));
	EXPECT_EQ(a.err, -EBUSY);
	EXPECT_EQ(a.ext_msg, "Node has children. Cannot delete node.");
	EXPECT_TRUE(read_all(mon).msgs.empty());
	// Detaching the leaf brings the count back to 1, which lets the deletion below proceed.
	ASSERT_EQ(req(DL_CMD_RATE_SET, leaf(1) + parent("")).err, 0);
	read_all(mon);
	// The driver's refusal is reported, and the node goes all the same.
	drv->rate_result = -EIO;
	EXPECT_EQ(req(DL_CMD_RATE_DEL, node("n1")).err, -EIO);
	drv->rate_result = 0;
	EXPECT_EQ(node_rate("n1"), nullptr);
	a = read_all(mon);
	// The removal is announced even though the request itself returned an error.
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_RATE_DEL);
	EXPECT_EQ(req(DL_CMD_RATE_DEL, node("n1")).err, -ENODEV);
}

TEST_F(devlink_rate_test, a_failed_creation_leaves_no_node)
{
	drv->rate_result = -EIO;
	EXPECT_EQ(req(DL_CMD_RATE_NEW, node("n1")).err, -EIO);
	drv->rate_result = 0;
	EXPECT_EQ(node_rate("n1"), nullptr);
	// A parameter the driver refuses takes the new node back through its delete slot.
	drv->ops.rate_node_tx_max_set = [](struct devlink_rate *, void *, u64, struct netlink_ext_ack *) { return -ERANGE; };
	drv->rate_calls.clear();
	EXPECT_EQ(req(DL_CMD_RATE_NEW, node("n1") + nl_attr(DL_A_RATE_TX_MAX, nl_u64(1))).err, -ERANGE);
	// The replaced max slot does not log itself, so only the creation and its undoing show up.
	EXPECT_EQ(drv->rate_calls, (std::vector<std::string>{"node new n1", "node del n1"}));
	EXPECT_EQ(node_rate("n1"), nullptr);
	// Neither failed attempt is announced, since listeners never learned of the node.
	EXPECT_TRUE(read_all(mon).msgs.empty());
}

TEST_F(devlink_rate_test, destroying_the_nodes_detaches_every_leaf_silently)
{
	devl_lock(dl);
	struct devlink_rate *top = devl_rate_node_create(dl, nullptr, "top", nullptr);
	ASSERT_FALSE(IS_ERR(top));
	struct devlink_rate *mid = devl_rate_node_create(dl, nullptr, "mid", top);
	ASSERT_FALSE(IS_ERR(mid));
	// The check also accepts a null extack.
	EXPECT_EQ(devlink_rate_nodes_check(dl, nullptr), -EBUSY);
	devl_unlock(dl);
	ASSERT_EQ(req(DL_CMD_RATE_SET, leaf(1) + parent("mid")).err, 0);
	// Drains the announcements made so far, so that the silence checked below concerns the
	// tear-down alone.
	read_all(mon);
	drv->rate_calls.clear();
	devl_lock(dl);
	devl_rate_nodes_destroy(dl);
	EXPECT_EQ(devlink_rate_nodes_check(dl, nullptr), 0);
	devl_unlock(dl);
	EXPECT_EQ(leaf_rate()->parent, nullptr);
	EXPECT_EQ(list_first_entry(&dl->rate_list, struct devlink_rate, list), leaf_rate()) << "only the leaf is left";
	EXPECT_TRUE(read_all(mon).msgs.empty());
	// The list reads mid, top, leaf. A first pass detaches mid and then the leaf, while top has no
	// parent and gets no call; only then are the nodes deleted in list order, so none still has
	// children when it goes.
	EXPECT_EQ(drv->rate_calls,
		  (std::vector<std::string>{"node parent -", "leaf parent -", "node del mid", "node del top"}));
	auto a = req(DL_CMD_RATE_GET, leaf(1));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_attrs(a.msgs[0]).count(DL_A_RATE_PARENT_NAME), 0u);
}

TEST_F(devlink_rate_test, the_node_check_refuses_while_nodes_exist)
{
	struct netlink_ext_ack extack = {};
	// The fixture's leaf is already in the list, but only nodes make the check fail.
	EXPECT_EQ(devlink_rate_nodes_check(dl, &extack), 0);
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("n1")).err, 0);
	EXPECT_EQ(devlink_rate_nodes_check(dl, &extack), -EBUSY);
	EXPECT_STREQ(extack._msg, "Rate node(s) exists.");
}

// The replays: every object announced after the ports, last first when the instance goes.
TEST_F(devlink_rate_test, rate_objects_ride_the_replays)
{
	ASSERT_EQ(req(DL_CMD_RATE_NEW, node("n1")).err, 0);
	read_all(mon);
	devlink_unregister(dl);
	auto a = read_all(mon);
	std::vector<u8> cmds;
	for (auto &m : a.msgs)
		cmds.push_back(dl_cmd(m));
	// Objects go in the reverse of their announcement: leaf, node, port, and the instance last.
	EXPECT_EQ(cmds, (std::vector<u8>{DL_CMD_RATE_DEL, DL_CMD_RATE_DEL, DL_CMD_PORT_DEL, DL_CMD_DEL}));
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_RATE_TYPE], nl_u16(0)) << "the leaf, last in the list, first";
	// Unregistering only withdrew the announcements; the port, node and leaf still exist and are
	// announced again here.
	devlink_register(dl);
	a = read_all(mon);
	cmds.clear();
	for (auto &m : a.msgs)
		cmds.push_back(dl_cmd(m));
	EXPECT_EQ(cmds, (std::vector<u8>{DL_CMD_NEW, DL_CMD_PORT_NEW, DL_CMD_RATE_NEW, DL_CMD_RATE_NEW}));
}

} // namespace
