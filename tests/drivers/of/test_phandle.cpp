// Phandle lists, nexus maps and id maps.
#include "of_test.h"
#include "support/kwarn.h"

using namespace oftest;

namespace {

// Drives the phandle parsers over a fixture tree, mostly through the properties of /lists/user,
// which SetUp looks up once the blob is unflattened. Good lists are checked by the node and
// argument cells they yield, malformed ones by the error code and sometimes the exact log line.
// Nexus and id maps go a step further, as their result comes from translating an entry or id
// through map rows. The loop test replaces the tree with one built from an edited blob.
class OfPhandle : public ::testing::Test {
protected:
	Blob blob = load(DTB_BASE);
	struct device_node *user = nullptr;
	void SetUp() override
	{
		ktest_boot();
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
		user = of_find_node_by_path("/lists/user");
		ASSERT_NE(user, nullptr);
	}
	void TearDown() override { reset_tree(); }
	static struct device_node *path(const char *p) { return of_find_node_by_path(p); }
};

TEST_F(OfPhandle, entries_with_argument_cells)
{
	struct of_phandle_args args;
	// The target's #foo-cells says how many cells follow its phandle, so entries vary in length:
	// ctrl-a takes 1 and 2, then ctrl-b takes 3. Index 1 is reached by stepping over the first
	// entry's three cells.
	ASSERT_EQ(of_parse_phandle_with_args(user, "foos", "#foo-cells", 0, &args), 0);
	EXPECT_EQ(args.np, path("/lists/ctrl-a"));
	EXPECT_EQ(args.args_count, 2);
	EXPECT_EQ(args.args[0], 1u);
	EXPECT_EQ(args.args[1], 2u);
	ASSERT_EQ(of_parse_phandle_with_args(user, "foos", "#foo-cells", 1, &args), 0);
	EXPECT_EQ(args.np, path("/lists/ctrl-b"));
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 3u);
	EXPECT_EQ(of_parse_phandle_with_args(user, "foos", "#foo-cells", 2, &args), -ENOENT);
	EXPECT_EQ(of_parse_phandle_with_args(user, "foos", "#foo-cells", -1, &args), -EINVAL);
	EXPECT_EQ(of_count_phandle_with_args(user, "foos", "#foo-cells"), 2);
	EXPECT_EQ(of_parse_phandle_with_args(user, "absent", "#foo-cells", 0, &args), -ENOENT);

	// A zero phandle is an entry without arguments that resolves to nothing.
	EXPECT_EQ(of_count_phandle_with_args(user, "zeros", "#foo-cells"), 2);
	EXPECT_EQ(of_parse_phandle_with_args(user, "zeros", "#foo-cells", 0, &args), -ENOENT);
	// The zero entry still uses up index 0, so the real one stays at 1.
	ASSERT_EQ(of_parse_phandle_with_args(user, "zeros", "#foo-cells", 1, &args), 0);
	EXPECT_EQ(args.args[0], 4u);

	// Plain phandle lists.
	EXPECT_EQ(of_parse_phandle(user, "plain", 1), path("/lists/ctrl-b"));
	EXPECT_EQ(of_parse_phandle(user, "plain", 2), nullptr);
	EXPECT_EQ(of_count_phandle_with_args(user, "plain", nullptr), 2);
	ASSERT_EQ(of_parse_phandle_with_fixed_args(user, "foos", 2, 0, &args), 0);
	EXPECT_EQ(args.args[1], 2u);
}

TEST_F(OfPhandle, malformed_lists)
{
	struct of_phandle_args args;
	EXPECT_EQ(of_parse_phandle_with_args(user, "nocells", "#foo-cells", 0, &args), -EINVAL);
	EXPECT_TRUE(log_has("OF: " + node_text(user) + ": could not get #foo-cells for " +
			    node_text(path("/lists/ctrl-none")) + "\n"));
	// The target asks for two cells but the list ends after one. Counting fails as well instead of
	// giving a partial count.
	EXPECT_EQ(of_parse_phandle_with_args(user, "short", "#foo-cells", 0, &args), -EINVAL);
	EXPECT_TRUE(log_has("OF: " + node_text(user) + ": #foo-cells = 2 found 1\n"));
	EXPECT_EQ(of_count_phandle_with_args(user, "short", "#foo-cells"), -EINVAL);

	struct of_phandle_iterator it;
	// With neither a cells property nor a count (-1), the length of an entry cannot be known.
	EXPECT_EQ(of_phandle_iterator_init(&it, user, "foos", nullptr, -1), -EINVAL);
	EXPECT_EQ(of_phandle_iterator_init(&it, user, "absent", "#foo-cells", -1), -ENOENT);
}

TEST_F(OfPhandle, nexus_map_with_mask_and_pass_through)
{
	ktest_expect_warning("drivers/of/phandle.cpp:");
	struct of_phandle_args args;
	// On return args holds the translated entry: the controller the map leads to, not the nexus
	// named in the list.
	ASSERT_EQ(of_parse_phandle_with_args_map(user, "gpios", "gpio", 0, &args), 0);
	EXPECT_EQ(args.np, path("/lists/gpio-ctrl"));
	EXPECT_EQ(args.args_count, 2);
	// Low 16 bits from the child's argument, high 16 from the map row.
	EXPECT_EQ(args.args[0], 0x12340021u);
	EXPECT_EQ(args.args[1], 0u);

	// A row whose target is disabled does not match.
	EXPECT_EQ(of_parse_phandle_with_args_map(user, "off-gpios", "gpio", 0, &args), -ENOENT);
	// A target of 17 cells is refused.
	EXPECT_EQ(of_parse_phandle_with_args_map(user, "big-gpios", "gpio", 0, &args), -EINVAL);
	EXPECT_EQ(of_parse_phandle_with_args_map(user, "gpios", "gpio", -1, &args), -EINVAL);
}

// Nexus maps that lead back to each other end with an error, not a hang.
TEST_F(OfPhandle, nexus_map_loop_ends)
{
	// Phandles above any of the fixture's own (some use names libfdt does not read).
	const uint32_t pa = 0x7ff00001, pb = 0x7ff00002;
	Blob loop = edit(blob, [&](void *fdt) {
		int lists = fdt_path_offset(fdt, "/lists");
		fdt_add_subnode(fdt, lists, "loop-a");
		// The path is looked up anew because adding a node shifts the offsets behind it.
		fdt_add_subnode(fdt, fdt_path_offset(fdt, "/lists"), "loop-b");
		for (auto [name, self, to] : {std::tuple<const char *, uint32_t, uint32_t>{"/lists/loop-a", pa, pb},
					      {"/lists/loop-b", pb, pa}}) {
			// One row: child cell 0, the other nexus's phandle, argument 0. fdt_setprop stores raw
			// bytes, so the phandle is swapped to big-endian here, while fdt_setprop_u32 converts
			// for itself. The entry (pa, 0) maps to (pb, 0), and that back to (pa, 0).
			u32 map[3] = {0, __builtin_bswap32(to), 0};
			fdt_setprop_u32(fdt, fdt_path_offset(fdt, name), "phandle", self);
			fdt_setprop_u32(fdt, fdt_path_offset(fdt, name), "#gpio-cells", 1);
			fdt_setprop(fdt, fdt_path_offset(fdt, name), "gpio-map", map, sizeof(map));
		}
		u32 list[2] = {__builtin_bswap32(pa), 0};
		fdt_setprop(fdt, fdt_path_offset(fdt, "/lists/user"), "loop-gpios", list, sizeof(list));
	});
	ASSERT_NE(unflatten_live(loop), nullptr);
	struct of_phandle_args args;
	// The path is looked up again, since user still points into the tree that SetUp made.
	EXPECT_EQ(of_parse_phandle_with_args_map(path("/lists/user"), "loop-gpios", "gpio", 0, &args), -EINVAL);
}

TEST_F(OfPhandle, id_maps)
{
	struct device_node *bridge = path("/lists/bridge"), *target = nullptr;
	u32 out = 0;
	// A row holds a first id, a phandle, a first output and a length. An id keeps its distance
	// from the first one, so 0x205 comes out as 0x1005.
	ASSERT_EQ(of_map_id(bridge, 0x205, "msi-map", "msi-map-mask", &target, &out), 0);
	EXPECT_EQ(out, 0x1005u);
	EXPECT_EQ(target, path("/lists/msi"));
	// Masked to 0x205 as well.
	ASSERT_EQ(of_map_id(bridge, 0x7205, "msi-map", "msi-map-mask", nullptr, &out), 0);
	EXPECT_EQ(out, 0x1005u);
	// No row holds it: untranslated, with a message.
	ASSERT_EQ(of_map_id(bridge, 0x305, "msi-map", "msi-map-mask", nullptr, &out), 0);
	EXPECT_EQ(out, 0x305u);
	EXPECT_TRUE(log_has("OF: " + node_text(bridge) + ": no msi-map translation for id 0x305 on " +
			    node_text(nullptr) + "\n"));
	// No map at all.
	EXPECT_EQ(of_map_id(path("/lists/msi"), 7, "msi-map", nullptr, nullptr, &out), 0);
	EXPECT_EQ(out, 7u);
	// Cleared because it still holds the msi node from the first call. Without a map an id passes
	// unchanged, but a caller that wants a target gets -ENODEV, as there is none to give.
	target = nullptr;
	EXPECT_EQ(of_map_id(path("/lists/msi"), 7, "msi-map", nullptr, &target, &out), -ENODEV);
	// A row is four cells, 16 bytes, so a map of 12 cannot hold a whole one.
	EXPECT_EQ(of_map_id(path("/lists/badmap"), 7, "msi-map", nullptr, nullptr, &out), -EINVAL);
	EXPECT_TRUE(log_has("OF: " + node_text(path("/lists/badmap")) + ": Error: Bad msi-map length: 12\n"));
	EXPECT_EQ(of_map_id(bridge, 7, "msi-map", nullptr, nullptr, nullptr), -EINVAL);
}

} // namespace
