// Expanding blobs into the live tree; corrupt blobs; a bounded fuzz loop
// over the early scan and the expansion.
#include <random>

#include "of_test.h"
#include "support/kwarn.h"

#include <zelvo/init.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_reserved_mem.h>

using namespace oftest;

namespace {

// Checks the expansion of flattened blobs into live nodes, first on sound blobs, then on blobs
// damaged at chosen bytes, then on randomly damaged ones. For a sound blob libfdt's own walk is
// the reference that nodes and properties are compared with. The damage tests patch raw bytes in a
// vector and wrap the result in a Blob before handing it to the code under test. The root,
// fdt_boot_blob and the reserved region count are globals, so the fixture resets them around
// tests. It also holds a memblock snapshot, because the fuzz loop repoints memblock's region
// arrays.
class OfFdt : public ::testing::Test {
protected:
	MemblockSnapshot mb;
	void SetUp() override
	{
		log_capture();
		reset_tree();
		fdt_boot_blob = nullptr;
		reserved_mem_count = 0;
	}
	void TearDown() override
	{
		reset_tree();
		fdt_boot_blob = nullptr;
	}
};

// Builds the path from the leaf up, putting parents in front: /serial@4500, then
// /soc@e0000000/serial@4500. The root is offset 0 and ends the loop with an empty string, which
// becomes "/".
std::string blob_path(const void *fdt, int node)
{
	std::string p;
	for (; node > 0; node = fdt_parent_offset(fdt, node))
		p = "/" + std::string(fdt_get_name(fdt, node, nullptr)) + p;
	return p.empty() ? "/" : p;
}

TEST_F(OfFdt, board_tree_expands_with_every_node_and_property)
{
	Blob b = load(DTB_QEMU);
	ASSERT_NE(unflatten_live(b), nullptr);
	const void *fdt = b.data();
	int count = 0;

	// fdt_next_node returns a negative offset at the end of the blob and takes depth below 0 on
	// leaving the root's subtree; either one ends the walk.
	for (int node = 0, depth = 0; node >= 0 && depth >= 0; node = fdt_next_node(fdt, node, &depth)) {
		std::string p = blob_path(fdt, node);
		struct device_node *np = of_find_node_by_path(p.c_str());
		ASSERT_NE(np, nullptr) << p;
		EXPECT_EQ(full_path(np), p);
		EXPECT_EQ(np->phandle, fdt_get_phandle(fdt, node)) << p;
		EXPECT_EQ(np->fwnode.ops, &of_fwnode_ops);
		EXPECT_TRUE(is_of_node(&np->fwnode));
		EXPECT_EQ(to_of_node(&np->fwnode), np);

		// Every property, in blob order, pointing into the blob.
		struct property *pp = np->properties;
		bool has_name = false;
		int off;
		fdt_for_each_property_offset(off, fdt, node) {
			const char *name;
			int len;
			const void *val = fdt_getprop_by_offset(fdt, off, &name, &len);
			ASSERT_NE(pp, nullptr) << p << " " << name;
			EXPECT_STREQ(pp->name, name);
			EXPECT_EQ(pp->length, len);
			// Pointer equality, not equal bytes: values are not copied, so the blob has to stay
			// alive for as long as the tree is read.
			EXPECT_EQ(pp->value, val);
			has_name |= std::string(name) == "name";
			pp = pp->next;
		}
		if (!has_name) {
			// Made from the node's own name, up to its unit address.
			ASSERT_NE(pp, nullptr);
			EXPECT_STREQ(pp->name, "name");
			std::string own = fdt_get_name(fdt, node, nullptr);
			// serial@4500 becomes serial, with length 7 including the terminator. Without an '@'
			// find gives npos and the whole name stays; the root gives an empty name of length 1.
			own = own.substr(0, own.find('@'));
			EXPECT_EQ(std::string((const char *)pp->value), own);
			EXPECT_EQ(pp->length, (int)own.size() + 1);
			EXPECT_EQ(std::string(np->name), own);
			pp = pp->next;
		}
		EXPECT_EQ(pp, nullptr) << p;
		count++;
	}
	EXPECT_GT(count, 10);

	// Children in blob order; the root's name is empty.
	struct device_node *soc = of_find_node_by_path("/soc@e0000000"), *child;
	std::vector<std::string> kids;
	for_each_child_of_node(soc, child)
		kids.push_back(child->full_name);
	EXPECT_EQ(kids, (std::vector<std::string>{"i2c@3000", "serial@4500", "serial@4600", "pic@40000",
						  "timer@41100", "msi@41600", "global-utilities@e0000"}));
	EXPECT_STREQ(of_root->name, "");
	EXPECT_STREQ(of_root->full_name, "");
	EXPECT_EQ(of_find_node_by_path("/cpus")->parent, of_root);
	EXPECT_STREQ(of_find_node_by_path("/cpus")->name, "cpus");
	EXPECT_EQ(of_stdout_node, of_find_node_by_path("/soc@e0000000/serial@4500"));
	EXPECT_FALSE(log_has("OF: fdt:"));
}

TEST_F(OfFdt, phandle_precedence_and_disabled_nodes)
{
	Blob b = load(DTB_BASE);
	ASSERT_NE(unflatten_live(b), nullptr);
	EXPECT_EQ(of_find_node_by_path("/handles/first")->phandle, 5u);
	EXPECT_EQ(of_find_node_by_path("/handles/second")->phandle, 0x32u);
	// Disabled nodes are in the tree.
	EXPECT_NE(of_find_node_by_path("/soc@ffe00000/ethernet@24000"), nullptr);
	EXPECT_STREQ(of_find_node_by_path("/soc@ffe00000/ethernet@24000")->name, "ethernet");

	Blob zp = edit(b, [](void *fdt) {
		// libfdt puts a new property first: "phandle" ends up before.
		int n = fdt_path_offset(fdt, "/handles/dup1");
		fdt_setprop_u32(fdt, n, "zelvo,phandle", 0x44);
		fdt_setprop_u32(fdt, n, "phandle", 0x20);
		n = fdt_path_offset(fdt, "/handles/dup2");
		fdt_setprop_u32(fdt, n, "zelvo,phandle", 0x45);
	});
	ASSERT_NE(unflatten_live(zp), nullptr);
	// "phandle" keeps its 0x20 although "zelvo,phandle" with 0x44 comes after it. For dup2 this
	// edit sets just "zelvo,phandle", and its 0x45 is taken.
	EXPECT_EQ(of_find_node_by_path("/handles/dup1")->phandle, 0x20u);
	EXPECT_EQ(of_find_node_by_path("/handles/dup2")->phandle, 0x45u);
}

TEST_F(OfFdt, depth_limit)
{
	ktest_expect_warning("drivers/of/fdt.cpp:");
	Blob b = load(DTB_DEEP);
	ASSERT_NE(unflatten_live(b), nullptr);
	int depth = 0;
	for (struct device_node *np = of_root; np->child; np = np->child)
		depth++;
	// 62 steps down from the root reach n62. Deeper nodes are dropped with a single warning, and
	// the expansion as a whole still succeeds.
	EXPECT_EQ(depth, 62);
	EXPECT_EQ(log_count("------------[ cut here ]------------"), 1u);
	u32 level;
	EXPECT_EQ(of_property_read_u32(of_find_node_by_name(nullptr, "n62"), "level", &level), 0);
	EXPECT_EQ(level, 62u);
	EXPECT_EQ(of_find_node_by_name(nullptr, "n63"), nullptr);
}

TEST_F(OfFdt, expansion_below_a_parent_is_detached)
{
	Blob board = load(DTB_QEMU);
	ASSERT_NE(unflatten_live(board), nullptr);
	Blob extra = load(DTB_BASE);
	struct device_node *parent = of_find_node_by_path("/cpus"), *first = nullptr;
	size_t before = 0;
	for (struct device_node *c = parent->child; c; c = c->sibling)
		before++;
	// The second blob's root becomes one new child of /cpus, with its empty name and its own
	// subtree. That is why the child count grows by exactly one below.
	ASSERT_NE(of_fdt_expand(extra.data(), parent, &first, tree_alloc, true), nullptr);
	ASSERT_NE(first, nullptr);
	EXPECT_TRUE(of_node_check_flag(first, of_flag_detached));
	EXPECT_EQ(first->parent, parent);
	EXPECT_STREQ(first->full_name, "");
	EXPECT_NE(of_get_child_by_name(first, "soc"), nullptr);
	size_t after = 0;
	for (struct device_node *c = parent->child; c; c = c->sibling)
		after++;
	EXPECT_EQ(after, before + 1);
}

// Header fields of a flattened tree, as byte offsets.
enum { FDT_MAGIC_OFF = 0, FDT_TOTALSIZE_OFF = 4, FDT_STRUCT_OFF = 8, FDT_STRINGS_OFF = 12,
       FDT_VERSION_OFF = 20, FDT_LAST_COMP_OFF = 24, FDT_STRINGS_SIZE_OFF = 32 };

// Header fields are big-endian; writing by shifts gives that order on any host, and the store into
// a byte keeps the low 8 bits. The caller must leave 4 bytes from off.
void put_be32(std::vector<uint8_t> &b, size_t off, u32 v)
{
	b[off] = v >> 24;
	b[off + 1] = v >> 16;
	b[off + 2] = v >> 8;
	b[off + 3] = v;
}

// The casts matter: a plain byte is promoted to int, and 0xd0 shifted left by 24 would run into
// the sign bit.
u32 get_be32(const std::vector<uint8_t> &b, size_t off)
{
	return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
}

TEST_F(OfFdt, corrupt_headers_are_refused)
{
	const std::vector<uint8_t> good = read_file(DTB_QEMU);
	u32 total = get_be32(good, FDT_TOTALSIZE_OFF);
	std::vector<std::pair<const char *, std::function<std::vector<uint8_t>()>>> cases = {
		{"bad magic", [&] { auto b = good; put_be32(b, FDT_MAGIC_OFF, 0xd00dfeee); return b; }},
		{"bad version", [&] { auto b = good; put_be32(b, FDT_VERSION_OFF, 1); put_be32(b, FDT_LAST_COMP_OFF, 1); return b; }},
		{"future version", [&] { auto b = good; put_be32(b, FDT_LAST_COMP_OFF, 0x20); return b; }},
		{"strings past the end", [&] { auto b = good; put_be32(b, FDT_STRINGS_OFF, total + 64); return b; }},
		{"structure past the end", [&] { auto b = good; put_be32(b, FDT_STRUCT_OFF, total - 8); return b; }},
		{"misaligned structure", [&] { auto b = good; put_be32(b, FDT_STRUCT_OFF, get_be32(good, FDT_STRUCT_OFF) + 2); return b; }},
		{"strings size past the end", [&] { auto b = good; put_be32(b, FDT_STRINGS_SIZE_OFF, total); return b; }},
		{"truncated", [&] {
			 // The total size is patched to the shortened length, so the refusal has to come from
			 // blocks that no longer fit, not from a size that disagrees with the buffer.
			 std::vector<uint8_t> b(good.begin(), good.begin() + good.size() / 2);
			 put_be32(b, FDT_TOTALSIZE_OFF, (u32)b.size());
			 return b;
		 }},
		{"shorter than a header", [&] {
			 // Keeps the 40 header bytes and drops what their offsets point to.
			 std::vector<uint8_t> b(good.begin(), good.begin() + 40);
			 put_be32(b, FDT_TOTALSIZE_OFF, 40);
			 return b;
		 }},
	};
	for (auto &[what, make] : cases) {
		Blob b = Blob::of(make());
		log_capture();
		// A non-null start value, so the null check below proves that a refused blob clears the
		// result.
		struct device_node *first = (struct device_node *)1;
		EXPECT_EQ(of_fdt_expand(b.data(), nullptr, &first, tree_alloc, false), nullptr) << what;
		EXPECT_EQ(first, nullptr) << what;
		EXPECT_TRUE(log_has("OF: fdt: Invalid device tree blob header\n")) << what;
		EXPECT_FALSE(fdt_early_scan(b.data(), 0)) << what;
		EXPECT_EQ(fdt_boot_blob, nullptr) << what;
	}
	EXPECT_EQ(of_fdt_expand(nullptr, nullptr, nullptr, tree_alloc, false), nullptr);
	EXPECT_FALSE(fdt_early_verify(nullptr, 0));
}

TEST_F(OfFdt, unterminated_strings_and_bad_structure)
{
	std::vector<uint8_t> bytes = read_file(DTB_QEMU);
	u32 soff = get_be32(bytes, FDT_STRINGS_OFF), ssize = get_be32(bytes, FDT_STRINGS_SIZE_OFF);
	// The last property name loses its terminator.
	ASSERT_EQ(bytes[soff + ssize - 1], 0);
	bytes[soff + ssize - 1] = 'x';
	std::string last;
	// Starts at the last character before the removed terminator and runs back to the previous
	// name's terminator, which rebuilds the last property name in order.
	for (u32 i = soff + ssize - 2; bytes[i]; i--)
		last.insert(last.begin(), (char)bytes[i]);
	Blob b = Blob::of(bytes);
	// One unreadable name does not fail the expansion; the property that uses it is left out of
	// its node.
	ASSERT_NE(unflatten_live(b), nullptr);
	EXPECT_TRUE(log_has("OF: fdt: Cannot locate property at 0x"));
	struct device_node *np;
	for_each_of_allnodes(np)
		EXPECT_EQ(of_find_property(np, (last + "x").c_str(), nullptr), nullptr);

	// A node tag overwritten with garbage: the walk stops with an error.
	std::vector<uint8_t> s = read_file(DTB_QEMU);
	u32 struct_off = get_be32(s, FDT_STRUCT_OFF);
	int chosen = fdt_path_offset(s.data(), "/chosen");
	ASSERT_GT(chosen, 0);
	// libfdt offsets count from the start of the structure block, so the block's own offset is
	// added to reach the tag in the file.
	put_be32(s, struct_off + chosen, 0x7fffffff);
	Blob bad = Blob::of(s);
	log_capture();
	EXPECT_EQ(of_fdt_expand(bad.data(), nullptr, nullptr, tree_alloc, false), nullptr);
	EXPECT_TRUE(log_has("processing FDT\n"));
}

// Touches what a driver would read of a tree: every property, addresses,
// interrupts, phandle lists.
void exercise_tree(void)
{
	struct device_node *np;
	// Results are ignored: on a damaged tree any answer will do, as long as the reads stay within
	// the blob.
	for_each_of_allnodes(np) {
		const char *s;
		u32 v;
		u64 addr, size;
		struct of_phandle_args irq;
		struct resource r;
		of_property_read_string(np, "compatible", &s);
		of_property_count_strings(np, "compatible");
		of_property_read_u32(np, "reg", &v);
		of_device_is_available(np);
		of_device_is_compatible(np, "ns16550");
		of_property_read_reg(np, 0, &addr, &size);
		of_address_to_resource(np, 0, &r);
		of_irq_parse_one(np, 0, &irq);
		of_count_phandle_with_args(np, "interrupts-extended", "#interrupt-cells");
		of_find_next_cache_node(np);
	}
	of_find_node_by_path("serial0:115200");
	of_find_node_by_path("/soc@e0000000/serial@4500");
	of_find_node_by_phandle(1);
}

TEST_F(OfFdt, fuzzed_blobs_are_read_safely)
{
	ktest_expect_warning("drivers/of/irq.cpp:");
	static struct memblock_range memory[4096], reserved[4096];
	memblock.memory.regions = memory;
	memblock.memory.max = ARRAY_SIZE(memory);
	memblock.memory.cnt = 1;
	memblock.reserved.regions = reserved;
	memblock.reserved.max = ARRAY_SIZE(reserved);
	memblock.reserved.cnt = 1;

	// The fixed seed gives the same sequence of blobs on each run, so a failing iteration can be
	// repeated.
	std::mt19937 rng(20240601);
	const std::vector<uint8_t> seeds[] = {read_file(DTB_QEMU), read_file(DTB_EARLY), read_file(DTB_BASE)};
	int verified = 0, expanded = 0;

	for (int iter = 0; iter < 600; iter++) {
		std::vector<uint8_t> b = seeds[iter % 3];
		int flips = 1 + rng() % 8;
		for (int i = 0; i < flips; i++) {
			// Mostly the structure and strings, sometimes the header.
			size_t at = (rng() % 4) ? 40 + rng() % (b.size() - 40) : rng() % 40;
			// The new byte may equal the old one, so a blob can come through unchanged.
			switch (rng() % 3) {
			case 0:
				b[at] = (uint8_t)rng();
				break;
			case 1:
				b[at] ^= (uint8_t)(1u << (rng() % 8));
				break;
			default:
				b[at] = (uint8_t)(rng() % 2 ? 0 : 0xff);
				break;
			}
		}
		// The buffer is exactly as long as the header claims (bounded), so
		// that any read past the blob's end is a sanitizer report.
		u32 total = get_be32(b, FDT_TOTALSIZE_OFF);
		if (total > (1u << 20))
			continue;
		// Growing fills with zeros. The minimum of 48 keeps the 40-byte header whole even when the
		// claimed size is 0.
		b.resize(std::max<size_t>(total, 48));

		Blob blob = Blob::of(b);
		log_text().clear();
		// One empty range is memblock's form of an empty list. Without this reset the ranges of
		// earlier blobs would pile up.
		memblock.memory.cnt = 1;
		memblock.memory.regions[0] = {};
		memblock.memory.total = 0;
		memblock.reserved.cnt = 1;
		memblock.reserved.regions[0] = {};
		memblock.reserved.total = 0;
		reserved_mem_count = 0;

		char cmdline[COMMAND_LINE_SIZE] = {};
		fdt_boot_blob = nullptr;
		if (fdt_early_verify(blob.data(), 0x100000)) {
			verified++;
			// The root's cell counts come first, because the memory and reserved-memory scans size
			// their entries by them.
			fdt_early_scan_root();
			early_init_dt_scan_chosen(cmdline);
			EXPECT_LT(strnlen(cmdline, sizeof(cmdline)), sizeof(cmdline));
			early_init_dt_scan_memory();
			fdt_early_usable_memory();
			early_init_fdt_scan_reserved_mem();
		}
		reset_tree();
		// Runs even when the early check refused the blob, so the expansion has to reject it by
		// itself; of_root then stays null.
		of_fdt_expand(blob.data(), nullptr, &of_root, tree_alloc, false);
		if (of_root) {
			expanded++;
			of_scan_aliases(tree_alloc);
			exercise_tree();
		}
		// The nodes point into blob, which ends with this iteration, so the tree goes first.
		reset_tree();
		fdt_boot_blob = nullptr;
	}
	// The loop reached the scans and the expansion, not only the header check.
	EXPECT_GT(verified, 100);
	EXPECT_GT(expanded, 100);
}

} // namespace
