// Lookups on the live tree: paths, aliases, compatibility, availability,
// phandles, cell counts, processor nodes and property edits.
#include "of_test.h"

#include <zelvo/console.h>
#include <zelvo/cpu.h>

using namespace oftest;

namespace {

// Expands one base blob into the global live tree before each test and queries it through the
// lookup calls, comparing node pointers or full paths. The blob is a fixture member because the
// live tree points into it, and TearDown resets the tree while the blob still exists. Tests that
// need other properties edit a copy and expand that instead, then look their nodes up again by
// path. Console and CPU device tables are separate global state, so the tests that fill them also
// empty them.
class OfBase : public ::testing::Test {
protected:
	Blob blob = load(DTB_BASE);
	void SetUp() override
	{
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	void TearDown() override { reset_tree(); }
	// Returns null for a missing node without failing the test, since several cases expect a miss;
	// full_path then prints it as "<null>".
	static struct device_node *path(const char *p) { return of_find_node_by_path(p); }
};

TEST_F(OfBase, path_lookup_with_options_and_aliases)
{
	// The preset text shows that the call writes the pointer: to the text after the colon, or to
	// null when the path has no options.
	const char *opts = "unset";
	struct device_node *serial = of_find_node_opts_by_path("/soc@ffe00000/serial@4500:115200n8", &opts);
	ASSERT_NE(serial, nullptr);
	EXPECT_EQ(full_path(serial), "/soc@ffe00000/serial@4500");
	EXPECT_STREQ(opts, "115200n8");

	opts = "unset";
	EXPECT_EQ(of_find_node_opts_by_path("serial0:115200n8", &opts), serial);
	EXPECT_STREQ(opts, "115200n8");
	EXPECT_EQ(of_find_node_opts_by_path("/soc@ffe00000/serial@4500", &opts), serial);
	EXPECT_EQ(opts, nullptr);

	// Names must match in full, unit address included, and a trailing or doubled slash finds
	// nothing. In "/cpus/cpu@0:x/y" the path ends at the colon, so the later slash belongs to the
	// options.
	struct {
		const char *path;
		const char *want;
	} cases[] = {
		{"/", "/"},
		{"/soc", "<null>"},
		{"/soc@ffe00000", "/soc@ffe00000"},
		{"/soc@ffe00000/", "<null>"},
		{"//soc@ffe00000", "<null>"},
		{"i2c10", "/soc@ffe00000/i2c@3000"},
		{"ethernet", "/soc@ffe00000/ethernet@24000"},
		{"i2c10/nope", "<null>"},
		{"nosuchalias", "<null>"},
		{"missing1", "<null>"},
		{"loop", "<null>"},
		{"/cpus/cpu@0:x/y", "/cpus/cpu@0"},
	};
	for (auto &c : cases)
		EXPECT_EQ(full_path(path(c.path)), c.want) << c.path;
}

TEST_F(OfBase, chosen_stdout_and_alias_records)
{
	EXPECT_EQ(full_path(of_chosen), "/chosen");
	EXPECT_EQ(full_path(of_aliases_node), "/aliases");
	EXPECT_EQ(of_stdout_node, path("/soc@ffe00000/serial@4500"));
	EXPECT_STREQ(of_stdout_options, "115200n8");
	EXPECT_TRUE(of_stdout_node->fwnode.flags & FWNODE_FLAG_BEST_EFFORT);

	// The alias "i2c10" splits into the stem "i2c" and the id 10. "ethernet" has no digits, so it
	// works as a path but gives no id.
	EXPECT_EQ(of_alias_get_id(path("/soc@ffe00000/i2c@3000"), "i2c"), 10);
	EXPECT_EQ(of_alias_get_id(path("/soc@ffe00000/serial@4500"), "serial"), 0);
	EXPECT_EQ(of_alias_get_id(path("/soc@ffe00000/ethernet@24000"), "ethernet"), -ENODEV);
	EXPECT_EQ(of_alias_get_id(path("/soc@ffe00000/serial@4500"), "i2c"), -ENODEV);
	EXPECT_EQ(of_alias_get_highest_id("i2c"), 10);
	EXPECT_EQ(of_alias_get_highest_id("spi"), -ENODEV);

	// Only aliases that name a node and end in digits are recorded.
	std::vector<std::string> stems;
	struct of_alias_record *ap;
	list_for_each_entry(ap, &of_alias_list, link)
		stems.push_back(ap->stem);
	EXPECT_EQ(stems, (std::vector<std::string>{"serial", "i2c"}));

	// Eight bytes hold "fsl-i2c" and its terminator exactly. The part up to the comma is dropped,
	// so "a,x" becomes "x" and fits the size of 3 passed below.
	char buf[8];
	EXPECT_EQ(of_alias_from_compatible(path("/soc@ffe00000/i2c@3000"), buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "fsl-i2c");
	EXPECT_EQ(of_alias_from_compatible(path("/soc@ffe00000/serial@4500"), buf, 3), 0);
	EXPECT_STREQ(buf, "x");
	EXPECT_EQ(of_alias_from_compatible(path("/cpus"), buf, sizeof(buf)), -ENODEV);
}

TEST_F(OfBase, compatible_scores_and_match_tables)
{
	struct device_node *serial = path("/soc@ffe00000/serial@4500");
	// An earlier position in the node's compatible list scores higher, by 4 per place: the first
	// entry gives 0x3FFFFFFF, the second 0x3FFFFFFB. Case is ignored, but a partial string such as
	// "b," scores 0.
	EXPECT_EQ(of_device_is_compatible(serial, "a,x"), 0x3FFFFFFF);
	EXPECT_EQ(of_device_is_compatible(serial, "B,Y"), 0x3FFFFFFB);
	EXPECT_EQ(of_device_is_compatible(serial, "b,"), 0);
	EXPECT_EQ(of_device_is_compatible(nullptr, "a,x"), 0);
	// A matching type adds 2 and a matching name adds 1, hence the 3. Every criterion given must
	// hold: the wrong type below yields 0 although "b,y" matches.
	EXPECT_EQ(__of_device_is_compatible(serial, "b,y", "serial", "serial"), 0x3FFFFFFB + 3);
	EXPECT_EQ(__of_device_is_compatible(serial, "b,y", "network", nullptr), 0);
	EXPECT_EQ(__of_device_is_compatible(serial, nullptr, nullptr, "serial"), 1);

	const char *const list[] = {"c,z", "b,y", nullptr};
	EXPECT_EQ(of_device_compatible_match(serial, list), 0x3FFFFFFB);
	const char *const none[] = {nullptr};
	EXPECT_EQ(of_device_compatible_match(serial, none), 0);

	// The best score wins, not the first row. Row 0 matches the node's second compatible string
	// and row 1 its first, so row 1 is chosen. The row of empty strings ends the table.
	static const struct of_device_id table[] = {
		{"", "", "b,y", nullptr},
		{"", "", "a,x", nullptr},
		{"", "serial", "", nullptr},
		{"", "", "", nullptr},
	};
	EXPECT_EQ(of_match_node(table, serial), &table[1]);
	static const struct of_device_id by_type[] = {
		{"serial", "", "", nullptr},
		{"", "serial", "", nullptr},
		{"", "", "", nullptr},
	};
	// A type match (2) beats a name match (1).
	EXPECT_EQ(of_match_node(by_type, serial), &by_type[1]);
	// Both rows score the same, and the earlier one is kept.
	static const struct of_device_id ties[] = {
		{"", "network", "", nullptr},
		{"", "network", "", nullptr},
		{"", "", "", nullptr},
	};
	EXPECT_EQ(of_match_node(ties, path("/soc@ffe00000/ethernet@24000")), &ties[0]);
	EXPECT_EQ(of_match_node(nullptr, serial), nullptr);

	// Starting from the wrong row shows that the search overwrites the pointer, with the matching
	// row on success and null on failure. The ethernet node is found although it is not available:
	// matching ignores status.
	const struct of_device_id *m = &ties[1];
	EXPECT_EQ(of_find_matching_node_and_match(nullptr, ties, &m), path("/soc@ffe00000/ethernet@24000"));
	EXPECT_EQ(m, &ties[0]);
	EXPECT_EQ(of_find_matching_node_and_match(path("/soc@ffe00000/ethernet@24000"), ties, &m), nullptr);
	EXPECT_EQ(m, nullptr);

	EXPECT_TRUE(of_machine_is_compatible("zelvo,lookup"));
	EXPECT_FALSE(of_machine_is_compatible("zelvo,other"));
}

TEST_F(OfBase, names_types_and_searches)
{
	struct device_node *enet = path("/soc@ffe00000/ethernet@24000");
	// The name is the part before '@' and must be equal as a whole, so neither "ether" nor the
	// full "ethernet@24000" passes. The prefix test works on the full name instead.
	EXPECT_TRUE(of_node_name_eq(enet, "ethernet"));
	EXPECT_FALSE(of_node_name_eq(enet, "ethernet@24000"));
	EXPECT_FALSE(of_node_name_eq(enet, "ether"));
	EXPECT_TRUE(of_node_name_prefix(enet, "ethernet@2"));
	EXPECT_FALSE(of_node_name_eq(nullptr, "x"));
	EXPECT_TRUE(of_node_is_type(enet, "network"));
	// Types are compared with case, unlike compatible strings.
	EXPECT_FALSE(of_node_is_type(enet, "Network"));
	EXPECT_FALSE(of_node_is_type(enet, nullptr));
	EXPECT_STREQ(enet->name, "ethernet");
	EXPECT_STREQ(of_root->name, "");

	// A null start searches from the root. A given node is itself skipped, which is how repeated
	// calls step from cpu@0 to cpu@1 and then to null.
	EXPECT_EQ(of_find_node_by_name(nullptr, "serial"), path("/soc@ffe00000/serial@4500"));
	EXPECT_EQ(of_find_node_by_type(nullptr, "cpu"), path("/cpus/cpu@0"));
	EXPECT_EQ(of_find_node_by_type(path("/cpus/cpu@0"), "cpu"), path("/cpus/cpu@1"));
	EXPECT_EQ(of_find_node_by_type(path("/cpus/cpu@1"), "cpu"), nullptr);
	EXPECT_EQ(of_find_compatible_node(nullptr, nullptr, "gianfar"), enet);
	// The node is of type "network", so asking for "serial" as well rules it out despite the
	// compatible match.
	EXPECT_EQ(of_find_compatible_node(nullptr, "serial", "gianfar"), nullptr);
	EXPECT_EQ(of_find_node_with_property(nullptr, "big-endian"), enet);
	EXPECT_EQ(of_get_child_by_name(path("/soc@ffe00000"), "i2c"), path("/soc@ffe00000/i2c@3000"));
	EXPECT_EQ(of_get_compatible_child(path("/soc@ffe00000"), "B,Y"), path("/soc@ffe00000/serial@4500"));
	EXPECT_TRUE(of_device_is_big_endian(enet));
	EXPECT_FALSE(of_device_is_big_endian(path("/soc@ffe00000/i2c@3000")));
}

TEST_F(OfBase, walk_order_and_availability)
{
	std::vector<std::string> order;
	struct device_node *np;
	// Parents come before their children, and a node's whole subtree before its next sibling.
	for_each_of_allnodes(np)
		order.push_back(full_path(np));
	// Guards the fixed indexes and back() below against a short walk.
	ASSERT_GE(order.size(), 12u);
	EXPECT_EQ(order[0], "/");
	EXPECT_EQ(order[1], "/aliases");
	EXPECT_EQ(order[2], "/chosen");
	EXPECT_EQ(order[3], "/cpus");
	EXPECT_EQ(order[4], "/cpus/cpu@0");
	EXPECT_EQ(order.back(), "/lists/badmap");

	struct {
		const char *path;
		bool available;
	} cases[] = {
		{"/soc@ffe00000/i2c@3000", true},      {"/soc@ffe00000/ok@1", true},
		{"/soc@ffe00000/serial@4500", true},   {"/soc@ffe00000/ethernet@24000", false},
		{"/soc@ffe00000/empty-status@2", false}, {"/soc@ffe00000/zero-status@3", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(of_device_is_available(path(c.path)), c.available) << c.path;
	EXPECT_FALSE(of_device_is_available(nullptr));

	std::vector<std::string> avail;
	struct device_node *soc = path("/soc@ffe00000"), *child;
	for_each_available_child_of_node(soc, child)
		avail.push_back(child->full_name);
	// These are the three nodes marked available in the table above, in tree order.
	EXPECT_EQ(avail, (std::vector<std::string>{"serial@4500", "i2c@3000", "ok@1"}));
}

TEST_F(OfBase, phandles)
{
	// 0 is not a valid handle, so it finds nothing.
	EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
	EXPECT_EQ(of_find_node_by_phandle(5), path("/handles/first"));
	EXPECT_EQ(path("/handles/first")->phandle, 5u);
	EXPECT_EQ(path("/handles/second")->phandle, 0x32u);
	EXPECT_EQ(of_find_node_by_phandle(0x1234), nullptr);

	// Two nodes with one handle: the first in walk order is found.
	Blob dup = edit(blob, [](void *fdt) {
		fdt_setprop_u32(fdt, fdt_path_offset(fdt, "/handles/dup1"), "phandle", 0x20);
		fdt_setprop_u32(fdt, fdt_path_offset(fdt, "/handles/dup2"), "phandle", 0x20);
	});
	unflatten_live(dup);
	EXPECT_EQ(of_find_node_by_phandle(0x20), path("/handles/dup1"));
	EXPECT_EQ(path("/handles/dup2")->phandle, 0x20u);
	EXPECT_EQ(of_find_node_by_phandle(0x1234), nullptr);

	// A detached node is never returned, cached or not.
	struct device_node *first = path("/handles/first");
	of_node_set_flag(first, of_flag_detached);
	// With the cache emptied the lookup has to walk the tree, so it is the flag that hides the
	// node.
	std::fill(std::begin(of_phandle_cache), std::end(of_phandle_cache), nullptr);
	EXPECT_EQ(of_find_node_by_phandle(5), nullptr);
	of_node_clear_flag(first, of_flag_detached);
	EXPECT_EQ(of_find_node_by_phandle(5), first);
	// Asked twice so that the second call can be answered from the cache the first one filled.
	EXPECT_EQ(of_find_node_by_phandle(5), first);
}

TEST_F(OfBase, cell_counts)
{
	EXPECT_EQ(of_n_addr_cells(of_root), 1);
	// A node's cell counts are read from its parent, here /cpus. The of_bus_ form below reads the
	// node's own property, so both reach the same 0.
	EXPECT_EQ(of_n_addr_cells(path("/cpus/cpu@0")), 1);
	EXPECT_EQ(of_n_size_cells(path("/cpus/cpu@0")), 0);
	EXPECT_EQ(of_n_size_cells(path("/soc@ffe00000/serial@4500")), 1);
	EXPECT_EQ(of_bus_n_size_cells(path("/cpus")), 0);

	// With the root's counts removed, both fall back to 1.
	Blob bare = edit(blob, [](void *fdt) {
		fdt_delprop(fdt, 0, "#address-cells");
		fdt_delprop(fdt, 0, "#size-cells");
	});
	unflatten_live(bare);
	EXPECT_EQ(of_n_addr_cells(of_root), 1);
	EXPECT_EQ(of_n_addr_cells(path("/props")), 1);
	EXPECT_EQ(of_n_size_cells(path("/props")), 1);
}

TEST_F(OfBase, processor_nodes)
{
	std::vector<std::string> cpus;
	struct device_node *cpu;
	for_each_of_cpu_node(cpu)
		cpus.push_back(cpu->full_name);
	// cpu@1 exists with type "cpu", as the search by type shows, yet the processor walk leaves it
	// out. The lookups of id 1 below agree.
	EXPECT_EQ(cpus, (std::vector<std::string>{"cpu@0"}));

	// The preset 99 shows that the thread number is written; a null pointer is accepted too.
	unsigned int thread = 99;
	EXPECT_EQ(of_get_cpu_node(0, &thread), path("/cpus/cpu@0"));
	EXPECT_EQ(thread, 0u);
	EXPECT_EQ(of_get_cpu_node(1, nullptr), nullptr);
	EXPECT_EQ(of_cpu_node_to_id(path("/cpus/cpu@0")), 0);
	EXPECT_EQ(of_cpu_node_to_id(path("/cpus/cpu@1")), -ENODEV);
	EXPECT_EQ(of_find_next_cache_node(path("/cpus/cpu@0")), path("/cpus/l2-cache"));
	// State indexes start at 0, so 2 is past the last one.
	EXPECT_EQ(of_get_cpu_state_node(path("/cpus/cpu@0"), 1), path("/idle-states/idle1"));
	EXPECT_EQ(of_get_cpu_state_node(path("/cpus/cpu@0"), 2), nullptr);

	// Processor ids of 0 or of more than four cells match nothing; a count
	// whose id width (4 x count) wraps to 0 divides by nothing.
	for (u32 ac : {0x40000000u, 0x80000000u, 5u}) {
		Blob odd = edit(blob, [&](void *fdt) {
			// 4 x 0x40000000 is 2^32 and 4 x 0x80000000 is 2^33, both 0 in 32 bits. 5 does not
			// wrap but exceeds the four-cell limit.
			fdt_setprop_u32(fdt, fdt_path_offset(fdt, "/cpus"), "#address-cells", ac);
		});
		ASSERT_NE(unflatten_live(odd), nullptr);
		EXPECT_EQ(of_get_cpu_node(0, nullptr), nullptr) << ac;
	}
}

// The console selections as they stand, "name index options" each.
std::vector<std::string> console_selections()
{
	std::vector<std::string> v;
	for (const auto &c : console_cmdline)
		if (c.name[0])
			v.push_back(std::string(c.name) + " " + std::to_string(c.index) + " " +
				    (c.options ? c.options : "-"));
	return v;
}

// The console table outlives a test, so selections would otherwise carry over into the next
// checks. An index of -1 means that no console is preferred.
void clear_console_selections()
{
	for (auto &c : console_cmdline)
		c = {};
	console_preferred_index = -1;
	console_set_on_cmdline = false;
}

TEST_F(OfBase, console_check_prefers_the_stdout_console)
{
	clear_console_selections();
	// Only the stdout node's console is preferred, with the path's options.
	EXPECT_FALSE(of_console_check(nullptr, "ttyS", 0));
	EXPECT_FALSE(of_console_check(path("/soc@ffe00000/i2c@3000"), "ttyS", 1));
	EXPECT_TRUE(of_console_check(of_stdout_node, "ttyS", 0));
	EXPECT_EQ(console_selections(), (std::vector<std::string>{"ttyS 0 115200n8"}));
	// This is a slot in the table, not the console's own number: "uart" 2 below lands in slot 1.
	EXPECT_EQ(console_preferred_index, 0);
	EXPECT_FALSE(console_cmdline[0].user_specified);

	// A selection made again reuses its slot and becomes the preferred one.
	EXPECT_EQ(console_add_preferred("uart", 2, nullptr), 0);
	EXPECT_EQ(console_preferred_index, 1);
	EXPECT_TRUE(of_console_check(of_stdout_node, "ttyS", 0));
	EXPECT_EQ(console_selections(), (std::vector<std::string>{"ttyS 0 115200n8", "uart 2 -"}));
	EXPECT_EQ(console_preferred_index, 0);

	// A console named on the command line wins over the tree's.
	EXPECT_EQ(console_select_add("ttyS", 1, nullptr, true), 0);
	EXPECT_TRUE(console_set_on_cmdline);
	EXPECT_FALSE(of_console_check(of_stdout_node, "ttyS", 3));
	EXPECT_EQ(console_selections().size(), 3u);

	// Eight slots, then the table is full.
	clear_console_selections();
	for (int i = 0; i < MAX_CMDLINECONSOLES; i++)
		EXPECT_EQ(console_add_preferred("ttyS", i, nullptr), 0);
	// The table's error comes back as false here. The failed additions leave the preferred index
	// on the last slot filled.
	EXPECT_FALSE(of_console_check(of_stdout_node, "ttyS", 9));
	EXPECT_EQ(console_add_preferred("ttyS", 9, nullptr), -E2BIG);
	EXPECT_EQ(console_preferred_index, MAX_CMDLINECONSOLES - 1);
	clear_console_selections();
}

TEST_F(OfBase, cpu_device_node_comes_from_the_cpu_device)
{
	// No CPU device yet: the node found by hardware id.
	EXPECT_EQ(of_cpu_device_node_get(0), path("/cpus/cpu@0"));
	EXPECT_EQ(of_cpu_device_node_get(1), nullptr);

	struct device cpu_dev = {};
	// A node other than cpu@0 is used on purpose, so the result shows whether it came from the
	// device or from the search by id.
	cpu_dev.of_node = path("/idle-states/idle0");
	cpu_device_table[0] = &cpu_dev;
	EXPECT_EQ(get_cpu_device(0), &cpu_dev);
	EXPECT_EQ(get_cpu_device(1), nullptr);
	EXPECT_EQ(of_cpu_device_node_get(0), path("/idle-states/idle0"));
	// The table would otherwise keep a pointer to a stack object after the test returns.
	cpu_device_table[0] = nullptr;
}

TEST_F(OfBase, property_edits)
{
	struct device_node *np = path("/props");
	static char v1[] = "one", v2[] = "two";
	// The length of 4 counts the terminator. Lookups return the value pointer itself, so comparing
	// with v1 or v2 tells which property answered.
	struct property added = {(char *)"added", 4, v1, nullptr};
	struct property dupe = {(char *)"u32", 4, v1, nullptr};

	EXPECT_EQ(of_add_property(np, &added), 0);
	EXPECT_EQ(of_get_property(np, "added", nullptr), v1);
	EXPECT_EQ(of_add_property(np, &dupe), -EEXIST);

	struct property *u32p = of_find_property(np, "u32", nullptr);
	// Removal moves the property to the node's dead list without freeing it, so u32p stays usable.
	// Removing it again fails because it is no longer among the live ones.
	EXPECT_EQ(of_remove_property(np, u32p), 0);
	EXPECT_EQ(of_find_property(np, "u32", nullptr), nullptr);
	EXPECT_EQ(np->deadprops, u32p);
	EXPECT_EQ(of_remove_property(np, u32p), -ENODEV);
	EXPECT_EQ(of_remove_property(np, nullptr), -ENODEV);
	// A removed property comes back from the dead list.
	EXPECT_EQ(of_add_property(np, u32p), 0);
	EXPECT_EQ(np->deadprops, nullptr);

	struct property repl = {(char *)"added", 4, v2, nullptr};
	// Updating replaces the property of the same name and retires the old one to the dead list.
	// When the name is absent, as with "fresh" below, it is simply added.
	EXPECT_EQ(of_update_property(np, &repl), 0);
	EXPECT_EQ(of_get_property(np, "added", nullptr), v2);
	EXPECT_EQ(np->deadprops, &added);
	struct property fresh = {(char *)"fresh", 4, v2, nullptr};
	EXPECT_EQ(of_update_property(np, &fresh), 0);
	EXPECT_EQ(of_find_property(np, "fresh", nullptr), &fresh);
	struct property noname = {nullptr, 0, nullptr, nullptr};
	EXPECT_EQ(of_update_property(np, &noname), -EINVAL);

	// Order: blob properties first, then additions at the end.
	std::vector<std::string> names;
	struct property *pp;
	for_each_property_of_node(np, pp)
		names.push_back(pp->name);
	EXPECT_EQ(names.front(), "three");
	EXPECT_EQ(names.back(), "fresh");
}

} // namespace
