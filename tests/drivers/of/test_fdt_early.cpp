// The early scan of the boot loader's blob: /chosen, memory, reserved
// regions, flat-tree address translation and the machine match.
#include "of_test.h"
#include "sim/uart16550.h"

#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/of_reserved_mem.h>
#include <zelvo/console.h>
#include <zelvo/serial_core.h>
#include <zelvo/printk.h>

// The registered consoles (kernel/printk).
extern struct console *console_list;

using namespace oftest;

namespace {

// Independent bitwise CRC-32, normal bit order, as the blob CRC is defined.
u32 crc32_be_ref(u32 crc, const uint8_t *p, size_t len)
{
	while (len--) {
		// The byte enters at the top, and eight shifts work it out bit by bit. With crc 0 and byte
		// 0x01, seven shifts give 0x80000000 and the eighth leaves 0x04C11DB7. There is no final
		// inversion, and the tests pass 0xffffffff as the start value.
		crc ^= (u32)*p++ << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
	}
	return crc;
}

// Puts the early scan's globals into a known state, since the scans under test leave their results
// there. fdt_chosen_offset starts at -1 because 0 is a valid offset, that of the root. The cell
// counts start at 1 and are replaced once a root scan has run.
class FdtEarly : public ::testing::Test {
protected:
	MemblockSnapshot mb;
	void SetUp() override
	{
		log_capture();
		fdt_boot_blob = nullptr;
		fdt_chosen_offset = -1;
		fdt_root_addr_cells = fdt_root_size_cells = 1;
		initrd_virt_start = initrd_virt_end = 0;
		initrd_phys_start = 0;
		initrd_phys_size = 0;
		initrd_below_start_ok = 0;
		reserved_mem_count = 0;
	}
	void TearDown() override { fdt_boot_blob = nullptr; }

	// Runs the check, the root scan and the /chosen scan in boot order and returns the resulting
	// command line. A non-empty initial stands for a line given beforehand; it must be shorter
	// than COMMAND_LINE_SIZE, as the copy does not test for the end. EXPECT is used because ASSERT
	// cannot return from a function with a result.
	std::string chosen(Blob &b, const char *initial = "")
	{
		char cmdline[COMMAND_LINE_SIZE] = {};
		for (size_t i = 0; initial[i]; i++)
			cmdline[i] = initial[i];
		EXPECT_TRUE(fdt_early_verify(b.data(), 0x800000));
		EXPECT_EQ(fdt_early_scan_root(), 0);
		EXPECT_EQ(early_init_dt_scan_chosen(cmdline), 0);
		return cmdline;
	}
};

Blob with_chosen(const std::vector<std::pair<const char *, std::string>> &props)
{
	Blob base = load(DTB_EARLY);
	return edit(base, [&](void *fdt) {
		int chosen = fdt_path_offset(fdt, "/chosen");
		// Both are removed first, so that an empty props list leaves neither and the built-in
		// default shows. The fixture's own text would otherwise mix with the case under test.
		fdt_delprop(fdt, chosen, "bootargs");
		fdt_delprop(fdt, chosen, "bootargs-append");
		for (auto &[name, value] : props)
			ASSERT_EQ(fdt_setprop(fdt, chosen, name, value.c_str(), (int)value.size() + 1), 0);
	});
}

TEST_F(FdtEarly, board_tree_gives_memory_command_line_and_cells)
{
	Blob b = load(DTB_QEMU);
	// Cleared so that text from an earlier test cannot be taken for this scan's result.
	boot_cmdline[0] = 0;
	ASSERT_TRUE(fdt_early_scan(b.data(), 0x1000000));
	EXPECT_EQ(fdt_boot_blob, b.data());
	EXPECT_EQ(fdt_boot_blob_phys, 0x1000000u);
	EXPECT_EQ(fdt_root_addr_cells, 1u);
	EXPECT_EQ(fdt_root_size_cells, 1u);
	EXPECT_GE(fdt_chosen_offset, 0);
	EXPECT_STREQ(boot_cmdline, "console=ttyS0,115200");
	EXPECT_EQ(ranges_of(memblock.memory), (std::vector<std::pair<u32, u32>>{{0, 0x10000000}}));
	EXPECT_EQ(initrd_virt_start, 0u);
	EXPECT_EQ(fdt_boot_blob_crc, crc32_be_ref(0xffffffff, (const uint8_t *)b.data(), b.len));

	// The scan records the blob's physical address but reserves nothing for it; this separate call
	// does.
	fdt_early_reserve_blob();
	EXPECT_TRUE(memblock_range_is_reserved(0x1000000, (phys_addr_t)b.len));
}

TEST_F(FdtEarly, command_line_from_bootargs_append_and_override)
{
	std::string long_args(3000, 'x');
	// Appending adds no separator, so a missing space gives a=1b=2. An override replaces both
	// other properties. The 3000 characters of long_args are cut to 2047, which leaves a byte for
	// the terminator.
	struct {
		std::vector<std::pair<const char *, std::string>> props;
		std::string want;
	} cases[] = {
		{{}, "console=ttyS0,115200"},
		{{{"bootargs", "a=1"}, {"bootargs-append", " b=2"}}, "a=1 b=2"},
		{{{"bootargs", "a=1"}, {"bootargs-append", "b=2"}}, "a=1b=2"},
		{{{"bootargs", "a=1"}, {"bootargs-append", " b=2"}, {"bootargs-override", "c=3"}}, "c=3"},
		{{{"bootargs-append", "only"}}, "only"},
		{{{"bootargs", long_args}}, std::string(2047, 'x')},
	};
	for (auto &c : cases) {
		Blob b = with_chosen(c.props);
		EXPECT_EQ(chosen(b), c.want);
	}
}

TEST_F(FdtEarly, no_chosen_keeps_a_given_command_line)
{
	Blob b = edit(load(DTB_EARLY), [](void *fdt) {
		ASSERT_EQ(fdt_del_node(fdt, fdt_path_offset(fdt, "/chosen")), 0);
	});
	// A missing /chosen is not an error: the scan returns 0, a given line stays, and an empty one
	// gets the default, as the last check shows.
	EXPECT_EQ(chosen(b, "root=/dev/ram"), "root=/dev/ram");
	EXPECT_LT(fdt_chosen_offset, 0);
	EXPECT_EQ(chosen(b), "console=ttyS0,115200");
}

TEST_F(FdtEarly, initial_ram_disk_range)
{
	Blob b = load(DTB_EARLY);
	chosen(b);
	// The virtual addresses are the physical ones plus 0xc0000000: 0x1000000 becomes 0xc1000000.
	// The size is end minus start, 0x200000.
	EXPECT_EQ(initrd_virt_start, 0xc1000000u);
	EXPECT_EQ(initrd_virt_end, 0xc1200000u);
	EXPECT_EQ(initrd_phys_start, 0x1000000u);
	EXPECT_EQ(initrd_phys_size, 0x200000u);
	EXPECT_EQ(initrd_below_start_ok, 1);

	// Builds a fresh blob for each pair, with both bounds written as single 32-bit cells.
	auto set = [](u32 start, u32 end) {
		return edit(load(DTB_EARLY), [=](void *fdt) {
			int c = fdt_path_offset(fdt, "/chosen");
			fdt_setprop_u32(fdt, c, "zelvo,initrd-start", start);
			fdt_setprop_u32(fdt, c, "zelvo,initrd-end", end);
		});
	};
	// Start equal to end: an empty RAM disk is still declared.
	Blob empty = set(0x1000000, 0x1000000);
	initrd_virt_start = 0;
	chosen(empty);
	EXPECT_EQ(initrd_virt_start, 0xc1000000u);
	EXPECT_EQ(initrd_virt_end, 0xc1000000u);
	EXPECT_EQ(initrd_phys_size, 0u);

	// End below start: none.
	Blob backwards = set(0x1000000, 0xfff000);
	// Zeroed again because the previous scan left 0xc1000000 here, which a scan that declares
	// nothing would not touch.
	initrd_virt_start = initrd_virt_end = 0;
	chosen(backwards);
	EXPECT_EQ(initrd_virt_start, 0u);
	EXPECT_EQ(initrd_virt_end, 0u);
}

TEST_F(FdtEarly, rng_seed_is_mixed_then_wiped_from_the_blob)
{
	Blob b = load(DTB_EARLY);
	const uint8_t seed[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	auto before = b.bytes();
	// The seed must be found beforehand, or its absence after the scan would prove nothing.
	ASSERT_NE(std::search(before.begin(), before.end(), seed, seed + 16), before.end());

	chosen(b);

	int c = fdt_path_offset(b.data(), "/chosen");
	EXPECT_EQ(fdt_getprop(b.data(), c, "rng-seed", nullptr), nullptr);
	auto after = b.bytes();
	// Looks through the raw bytes, because a property that can no longer be looked up might still
	// leave its value in the blob.
	EXPECT_EQ(std::search(after.begin(), after.end(), seed, seed + 16), after.end());
	EXPECT_NE(before, after);
	// The checksum matches the blob as it is after the wipe, so it has to be computed after the
	// /chosen scan has changed the bytes.
	EXPECT_EQ(fdt_boot_blob_crc, crc32_be_ref(0xffffffff, after.data(), after.size()));
	// The rest of /chosen is still read.
	EXPECT_NE(fdt_getprop(b.data(), c, "bootargs", nullptr), nullptr);
}

TEST_F(FdtEarly, memory_nodes_of_the_root_only)
{
	Blob b = load(DTB_EARLY);
	ASSERT_TRUE(fdt_early_verify(b.data(), 0));
	// Needed before the memory scan, which splits "reg" into address and size by the root's cell
	// counts.
	ASSERT_EQ(fdt_early_scan_root(), 0);
	EXPECT_TRUE(early_init_dt_scan_memory());
	// Disabled, empty, nested and non-memory nodes add nothing; the
	// usable-memory property wins over "reg".
	EXPECT_EQ(ranges_of(memblock.memory), (std::vector<std::pair<u32, u32>>{
						      {0x0, 0x4000000}, {0x8000000, 0x4000000}, {0x30000000, 0x100000}}));
	// Starts false, so the check also fails when no region begins at 0x30000000.
	bool hotplug = false;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++)
		if (memblock.memory.regions[i].base == 0x30000000)
			hotplug = memblock.memory.regions[i].flags & MEMBLOCK_HOTPLUG;
	EXPECT_TRUE(hotplug);
	EXPECT_FALSE(log_has("failed to mark hotplug range"));
}

TEST_F(FdtEarly, usable_memory_range_caps_and_adds)
{
	auto with_range = [](std::vector<u32> cells) {
		return edit(load(DTB_EARLY), [&](void *fdt) {
			std::vector<u32> be;
			// Cells are stored big-endian in the blob, so the host values are swapped before they
			// are written.
			for (u32 c : cells)
				be.push_back(__builtin_bswap32(c));
			int c = fdt_path_offset(fdt, "/chosen");
			fdt_setprop(fdt, c, "zelvo,usable-memory-range", be.data(), (int)(be.size() * 4));
		});
	};
	{
		// A snapshot of its own for this block, so that the second scan below does not start from
		// the ranges this one adds.
		MemblockSnapshot scope;
		// The first pair caps memory to 0x0 up to 0x2000000, which drops the banks above it. The
		// second pair then adds 0x100000 bytes at 0x9000000, inside a bank that the cap removed.
		Blob b = with_range({0x0, 0x2000000, 0x9000000, 0x100000});
		ASSERT_TRUE(fdt_early_scan(b.data(), 0));
		EXPECT_EQ(ranges_of(memblock.memory),
			  (std::vector<std::pair<u32, u32>>{{0x0, 0x2000000}, {0x9000000, 0x100000}}));
	}
	// 12 bytes under one address and one size cell: ignored.
	Blob odd = with_range({0x0, 0x2000000, 0x9000000});
	ASSERT_TRUE(fdt_early_scan(odd.data(), 0));
	// The three ranges from the tree's memory nodes remain, since 12 bytes do not divide into
	// pairs of 8.
	EXPECT_EQ(ranges_of(memblock.memory).size(), 3u);
}

// Compares the full node name with its unit address. Null means that no entry was recorded, which
// the callers use to check that a node was skipped.
const struct reserved_mem *rmem_named(const char *name)
{
	for (int i = 0; i < reserved_mem_count; i++)
		if (!strcmp(reserved_mem[i].name, name))
			return &reserved_mem[i];
	return nullptr;
}

TEST_F(FdtEarly, reserved_memory_nodes_and_reserve_map)
{
	Blob b = load(DTB_EARLY);
	// This scan supplies the memory ranges and root cell counts that the reserved-memory pass then
	// works on.
	ASSERT_TRUE(fdt_early_scan(b.data(), 0));
	early_init_fdt_scan_reserved_mem();

	// The memory-reserve map.
	EXPECT_TRUE(memblock_range_is_reserved(0xf00000, 0x10000));
	EXPECT_TRUE(memblock_range_is_reserved(0xf20000, 0x1000));
	// Fixed regions: reserved, or taken out of the map with no-map.
	EXPECT_TRUE(memblock_range_is_reserved(0x1000, 0x2000));
	// ov-a covers 0x1000 to 0x3000 and ov-b 0x2000 to 0x4000. The shared 0x1000 bytes are reported
	// once, and both regions stay reserved.
	EXPECT_TRUE(memblock_range_is_reserved(0x2000, 0x2000));
	EXPECT_FALSE(memblock_range_is_reserved(0x3000000, 0x100000));
	// A no-map region is not in the reserved list; it stays in the memory list with a flag
	// instead.
	bool nomap = false;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++)
		if (memblock.memory.regions[i].base == 0x3000000)
			nomap = memblock.memory.regions[i].flags & MEMBLOCK_NOMAP;
	EXPECT_TRUE(nomap);
	EXPECT_FALSE(memblock_range_is_reserved(0x5000000, 0x1000));

	EXPECT_TRUE(log_has("OF: fdt: Reserved memory: invalid reg property in 'bad-reg@0', skipping node.\n"));
	EXPECT_TRUE(log_has("OF: reserved mem: invalid size property in 'bad-size' node.\n"));
	EXPECT_TRUE(log_has("OF: reserved mem: invalid alignment property in 'bad-alignment' node.\n"));
	EXPECT_TRUE(log_has("OF: reserved mem: invalid alloc-ranges property in 'bad-ranges', skipping node.\n"));
	EXPECT_TRUE(log_has("OF: reserved mem: failed to allocate memory for node 'too-big': size 1024 MiB\n"));
	EXPECT_EQ(log_count("OVERLAP DETECTED!"), 1u);
	EXPECT_TRUE(log_has("OVERLAP DETECTED!\nov-a@1000 (" + pa_text(0x1000) + "--" + pa_text(0x3000) +
			    ") overlaps with ov-b@2000 (" + pa_text(0x2000) + "--" + pa_text(0x4000) + ")\n"));

	// Every available child with "reg" or "size" is recorded.
	EXPECT_EQ(reserved_mem_count, 9);
	EXPECT_EQ(rmem_named("bad-reg@0"), nullptr);
	EXPECT_EQ(rmem_named("off@5000000"), nullptr);
	ASSERT_NE(rmem_named("bad-size"), nullptr);
	// A region that could not be placed keeps its table entry with size 0, so users of the table
	// must check the size.
	EXPECT_EQ(rmem_named("bad-size")->size, 0u);

	// A region of a size only: placed on a 32-byte boundary, reserved, reported.
	const struct reserved_mem *pool = rmem_named("pool");
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->size, 0x100000u);
	EXPECT_EQ(pool->base % 32, 0u);
	EXPECT_TRUE(memblock_range_is_memory(pool->base, pool->size));
	EXPECT_TRUE(memblock_range_is_reserved(pool->base, pool->size));
	EXPECT_TRUE(log_has("OF: reserved mem: " + pa_text(pool->base) + ".." +
			    pa_text(pool->base + pool->size - 1) + " (1024 KiB) map non-reusable pool\n"));

	// Placement has to meet two limits at once: a base on a 1 MiB boundary, and the whole region
	// between 0x2000000 and 0x3000000.
	const struct reserved_mem *aligned = rmem_named("aligned");
	ASSERT_NE(aligned, nullptr);
	EXPECT_EQ(aligned->base % 0x100000, 0u);
	EXPECT_GE(aligned->base, 0x2000000u);
	EXPECT_LE(aligned->base + aligned->size, 0x3000000u);
	EXPECT_TRUE(log_has("(64 KiB) map reusable aligned\n"));
	EXPECT_TRUE(log_has("(1024 KiB) nomap non-reusable firmware@3000000\n"));
}

TEST_F(FdtEarly, reserved_memory_root_must_match_the_root_cells)
{
	Blob b = edit(load(DTB_EARLY), [](void *fdt) {
		int rm = fdt_path_offset(fdt, "/reserved-memory");
		// The root uses one size cell, so the children's "reg" could no longer be read with the
		// root's counts. The node is then ignored as a whole, including the well-formed region at
		// 0x1000.
		fdt_setprop_u32(fdt, rm, "#size-cells", 2);
	});
	ASSERT_TRUE(fdt_early_scan(b.data(), 0));
	early_init_fdt_scan_reserved_mem();
	EXPECT_TRUE(log_has("OF: fdt: Reserved memory: unsupported node format, ignoring\n"));
	EXPECT_EQ(reserved_mem_count, 0);
	EXPECT_FALSE(memblock_range_is_reserved(0x1000, 0x2000));
	// The reserve map is still honoured.
	EXPECT_TRUE(memblock_range_is_reserved(0xf00000, 0x10000));
}

TEST_F(FdtEarly, reserved_region_table_holds_64)
{
	// The table takes indexes 0 to 63; the 65th call logs the message and leaves the count alone.
	for (int i = 0; i < 65; i++)
		of_rmem_save_node(i, "r", 0x1000u * i, 0x1000);
	EXPECT_EQ(reserved_mem_count, 64);
	EXPECT_EQ(log_count("OF: reserved mem: not enough space for all defined regions.\n"), 1u);
}

TEST_F(FdtEarly, flat_tree_translation)
{
	Blob b = edit(load(DTB_QEMU), [](void *fdt) {
		int flat = fdt_add_subnode(fdt, 0, "flat");
		fdt_setprop_u32(fdt, flat, "#address-cells", 1);
		fdt_setprop_u32(fdt, flat, "#size-cells", 1);
		// An empty "ranges" means a 1:1 mapping, so 0x1234 comes out unchanged. A bus without the
		// property maps nothing.
		fdt_setprop(fdt, flat, "ranges", nullptr, 0);
		int dev = fdt_add_subnode(fdt, flat, "dev@1234");
		u32 reg[2] = {__builtin_bswap32(0x1234), __builtin_bswap32(0x10)};
		fdt_setprop(fdt, dev, "reg", reg, sizeof(reg));
		fdt_add_subnode(fdt, flat, "noreg");
		// libfdt puts a new subnode ahead of its siblings, so the offsets in flat and dev are out
		// of date from here on and are not used again.
		int wide = fdt_add_subnode(fdt, 0, "wide");
		fdt_setprop_u32(fdt, wide, "#address-cells", 5);
		int wdev = fdt_add_subnode(fdt, wide, "dev@0");
		fdt_setprop(fdt, wdev, "reg", reg, sizeof(reg));
	});
	ASSERT_TRUE(fdt_early_scan(b.data(), 0));
	const void *fdt = b.data();
	EXPECT_EQ(of_flat_dt_translate_address(fdt_path_offset(fdt, "/soc@e0000000/serial@4500")), 0xe0004500ull);
	// An I2C address has no place in the processor's address space; all ones is the failure value.
	EXPECT_EQ(of_flat_dt_translate_address(fdt_path_offset(fdt, "/soc@e0000000/i2c@3000/rtc@68")), ~0ull);
	EXPECT_EQ(of_flat_dt_translate_address(fdt_path_offset(fdt, "/flat/dev@1234")), 0x1234ull);
	EXPECT_EQ(of_flat_dt_translate_address(fdt_path_offset(fdt, "/wide/dev@0")), ~0ull);
	EXPECT_TRUE(log_has("OF: fdt: Bad cell count for dev@0\n"));
	EXPECT_EQ(of_flat_dt_translate_address(fdt_path_offset(fdt, "/flat/noreg")), ~0ull);
	EXPECT_TRUE(log_has("OF: fdt: warning: device tree node 'noreg' has no address.\n"));
}

// Cell counts outside 1..4 are refused before any arithmetic on them: a
// row width of na + pna + ns that wraps to 1 or 0 cells, or whose byte
// width wraps, would read past "ranges", divide by zero or walk ~2^32 rows.
TEST_F(FdtEarly, flat_translation_refuses_bad_cell_counts)
{
	// A row here is 1 + 1 + size cells. 0xffffffff wraps to 1 cell and 0xfffffffe to 0, while
	// 0x40000000 gives 0x40000002 cells, whose byte count wraps to 8 in 32 bits.
	struct {
		const char *bus; // the bus node given the bad count
		const char *prop;
		u32 value;
		const char *named; // the node the message names
	} cases[] = {
		{"/outer/inner", "#size-cells", 0xffffffff, "dev@10"}, // row of 1 cell
		{"/outer/inner", "#size-cells", 0xfffffffe, "dev@10"}, // row of 0 cells
		{"/outer/inner", "#size-cells", 0x40000000, "dev@10"}, // row bytes wrap
		{"/outer/inner", "#size-cells", 5, "dev@10"},
		{"/outer/inner", "#size-cells", 0, "dev@10"},
		{"/outer/inner", "#address-cells", 0x40000001, "dev@10"},
		{"/outer/inner", "#address-cells", 0, "dev@10"},
		// The same counts met on the climb name the bus below them.
		{"/outer", "#size-cells", 0xfffffffe, "inner"},
		{"/outer", "#size-cells", 0x40000000, "inner"},
		{"/outer", "#address-cells", 5, "inner"},
	};
	for (auto &c : cases) {
		Blob b = edit(load(DTB_QEMU), [&](void *fdt) {
			// One "ranges" row: child address 0, parent address 0x10000000, length 0x1000.
			u32 window[3] = {0, __builtin_bswap32(0x10000000), __builtin_bswap32(0x1000)};
			u32 reg[2] = {__builtin_bswap32(0x10), __builtin_bswap32(0x10)};
			int outer = fdt_add_subnode(fdt, 0, "outer");
			fdt_setprop_u32(fdt, outer, "#address-cells", 1);
			fdt_setprop_u32(fdt, outer, "#size-cells", 1);
			fdt_setprop(fdt, outer, "ranges", window, sizeof(window));
			int inner = fdt_add_subnode(fdt, outer, "inner");
			fdt_setprop_u32(fdt, inner, "#address-cells", 1);
			fdt_setprop_u32(fdt, inner, "#size-cells", 1);
			fdt_setprop(fdt, inner, "ranges", window, sizeof(window));
			fdt_setprop(fdt, fdt_add_subnode(fdt, inner, "dev@10"), "reg", reg, sizeof(reg));
			// The sound tree is complete before one count is spoiled. The path is looked up again
			// because the insertions above may have moved the node.
			ASSERT_EQ(fdt_setprop_u32(fdt, fdt_path_offset(fdt, c.bus), c.prop, c.value), 0);
		});
		ASSERT_TRUE(fdt_early_scan(b.data(), 0));
		// Started after the scan, so the message found below comes from the translation.
		log_capture();
		EXPECT_EQ(of_flat_dt_translate_address(fdt_path_offset(b.data(), "/outer/inner/dev@10")), ~0ull)
			<< c.bus << " " << c.prop << " " << c.value;
		EXPECT_TRUE(log_has(std::string("OF: fdt: Bad cell count for ") + c.named + "\n"))
			<< c.bus << " " << c.prop << " " << c.value << "\n" << log_text();
	}
	// The sound tree translates through the window and the 1:1 level.
	Blob good = edit(load(DTB_QEMU), [](void *fdt) {
		u32 window[3] = {0, __builtin_bswap32(0x10000000), __builtin_bswap32(0x1000)};
		u32 reg[2] = {__builtin_bswap32(0x10), __builtin_bswap32(0x10)};
		// Neither bus states cell counts here. The three-word window and two-word "reg" work
		// because one address cell and one size cell are assumed.
		int outer = fdt_add_subnode(fdt, 0, "outer");
		fdt_setprop(fdt, outer, "ranges", nullptr, 0);
		int inner = fdt_add_subnode(fdt, outer, "inner");
		fdt_setprop(fdt, inner, "ranges", window, sizeof(window));
		fdt_setprop(fdt, fdt_add_subnode(fdt, inner, "dev@10"), "reg", reg, sizeof(reg));
	});
	ASSERT_TRUE(fdt_early_scan(good.data(), 0));
	// The inner window turns 0x10 into 0x10000010, and the outer bus passes that on as it is.
	EXPECT_EQ(of_flat_dt_translate_address(fdt_path_offset(good.data(), "/outer/inner/dev@10")), 0x10000010ull);
}

// Root cell counts outside 1..4 size no memory or reserved-memory property:
// their products would wrap, so an empty "alignment" or "alloc-ranges" would
// pass its length test and the read would run past the property.
TEST_F(FdtEarly, unusable_root_cell_counts_size_nothing)
{
	// 0x40000000 cells are 0 bytes in 32-bit arithmetic, and 0x80000000 twice adds up to 0 cells.
	// The other pairs lie just outside the range, at 0 and at 5.
	struct {
		u32 ac, sc;
	} cases[] = {{0x40000000, 1}, {1, 0x40000000}, {0x80000000, 0x80000000}, {0, 1}, {1, 0}, {5, 1}};
	for (auto &c : cases) {
		Blob b = edit(load(DTB_EARLY), [&](void *fdt) {
			int rm = fdt_path_offset(fdt, "/reserved-memory");
			// Both nodes get the same counts, so the refusal cannot be put down to a mismatch
			// between them, which an earlier test covers.
			for (int node : {0, rm}) {
				fdt_setprop_u32(fdt, node, "#address-cells", c.ac);
				fdt_setprop_u32(fdt, node, "#size-cells", c.sc);
			}
			// With a wrapped product the length these properties need would come out as 0, and
			// their empty values would pass.
			int empty = fdt_add_subnode(fdt, rm, "empty-props");
			fdt_setprop_u32(fdt, empty, "size", 0x1000);
			fdt_setprop(fdt, empty, "alignment", nullptr, 0);
			fdt_setprop(fdt, empty, "alloc-ranges", nullptr, 0);
		});
		MemblockSnapshot snap;
		unsigned long memory_regions = memblock.memory.cnt;
		reserved_mem_count = 0;
		boot_cmdline[0] = 0;
		log_capture();
		ASSERT_TRUE(fdt_early_scan(b.data(), 0)) << c.ac << "," << c.sc;
		EXPECT_TRUE(log_has("OF: fdt: Bad cell count for /\n")) << c.ac << "," << c.sc;
		EXPECT_EQ(fdt_root_pair_cells(), 0u);
		EXPECT_EQ(memblock.memory.cnt, memory_regions) << "no memory range was added";
		EXPECT_STREQ(boot_cmdline, "a=1 b=2") << "/chosen needs no cell counts";
		// Copied after the scan, because the scan itself changes this blob when it wipes
		// "rng-seed".
		const std::vector<uint8_t> before = b.bytes();
		early_init_fdt_scan_reserved_mem();
		EXPECT_TRUE(log_has("OF: fdt: Reserved memory: unsupported node format, ignoring\n"));
		EXPECT_EQ(reserved_mem_count, 0);
		// With sound counts this call would shorten "reg" in the blob, so the comparison below
		// shows that it gave up.
		fdt_early_limit_memory(0);
		EXPECT_TRUE(b.bytes() == before) << "the blob is left alone";
	}
}

struct board {
	const char *const *compat;
};
// The lists end with a null pointer, which is how the matcher finds their length.
const char *const br200_compat[] = {"zelvo,other", "aerohive,br200-wp", nullptr};
const char *const other_compat[] = {"fsl,p1020rdb", nullptr};
const board boards[] = {{other_compat}, {br200_compat}};
// The position of next_board between calls. It is shared by the whole test, so it must go back to
// 0 before each match, or boards already passed would be skipped.
size_t board_next;

// Hands the matcher one board per call: its compatible list through compat and its record as the
// result. Null ends the walk and leaves *compat untouched.
const void *next_board(const char *const **compat)
{
	if (board_next >= ARRAY_SIZE(boards))
		return nullptr;
	*compat = boards[board_next].compat;
	return &boards[board_next++];
}

TEST_F(FdtEarly, machine_match_and_name)
{
	Blob b = load(DTB_QEMU);
	ASSERT_TRUE(fdt_early_verify(b.data(), 0));
	board_next = 0;
	// The first board's list has nothing in common with the blob, so the match must go on to the
	// second. The null first argument is what comes back when nothing matches, as in the second
	// half.
	EXPECT_EQ(fdt_early_match_machine(nullptr, next_board), &boards[1]);
	EXPECT_TRUE(log_has("OF: fdt: Machine model: QEMU MPC8544DS (Zelvo board tree)\n"));

	Blob e = load(DTB_EARLY);
	ASSERT_TRUE(fdt_early_verify(e.data(), 0));
	board_next = 0;
	log_capture();
	EXPECT_EQ(fdt_early_match_machine(nullptr, next_board), nullptr);
	EXPECT_TRUE(log_has("unrecognized device tree list:"));
	EXPECT_TRUE(log_has("'zelvo,test-board' "));
	EXPECT_TRUE(log_has("'zelvo,generic-board' "));
	EXPECT_STREQ(fdt_early_machine_name(), "Zelvo early-scan fixture");
}

TEST_F(FdtEarly, limit_memory_cuts_reg_tuples)
{
	Blob b = load(DTB_EARLY);
	ASSERT_TRUE(fdt_early_scan(b.data(), 0));
	// The limit counts tuples: one address and one size cell make 8 bytes, so "reg" shrinks to its
	// first bank with size 0x4000000.
	fdt_early_limit_memory(1);
	int len;
	const u32 *reg = (const u32 *)fdt_getprop(b.data(), fdt_path_offset(b.data(), "/memory"), "reg", &len);
	ASSERT_NE(reg, nullptr);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(__builtin_bswap32(reg[1]), 0x4000000u);
	// The cut changes the blob, so the stored checksum has to be brought up to date with it.
	EXPECT_EQ(fdt_boot_blob_crc, crc32_be_ref(0xffffffff, (const uint8_t *)b.data(), fdt_totalsize(b.data())));
}

// Records name and depth in the vector behind data. Returning 0 lets the walk go on to the next
// node.
int count_node(int, const char *name, int depth, void *data)
{
	auto *v = (std::vector<std::pair<std::string, int>> *)data;
	v->push_back({name, depth});
	return 0;
}

// A non-zero result stops the walk and becomes its return value. The node's offset can serve
// because /chosen is never at offset 0, which belongs to the root.
int stop_at_chosen(int node, const char *name, void *data)
{
	return std::string(name) == "chosen" ? node : 0;
}

TEST_F(FdtEarly, walks_and_wrappers)
{
	Blob b = load(DTB_QEMU);
	ASSERT_TRUE(fdt_early_verify(b.data(), 0));
	std::vector<std::pair<std::string, int>> seen;
	EXPECT_EQ(fdt_early_walk_nodes(count_node, &seen), 0);
	ASSERT_GT(seen.size(), 10u);
	EXPECT_EQ(seen[0], (std::pair<std::string, int>{"", 0}));
	EXPECT_EQ(seen[1], (std::pair<std::string, int>{"aliases", 1}));
	EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, int>{"rtc@68", 3}), seen.end());

	int chosen = of_get_flat_dt_subnode_by_name(of_get_flat_dt_root(), "chosen");
	EXPECT_GT(chosen, 0);
	EXPECT_EQ(fdt_early_walk_subnodes(0, stop_at_chosen, nullptr), chosen);
	int serial = fdt_path_offset(b.data(), "/soc@e0000000/serial@4500");
	// The result is the position in the "compatible" list, counted from 1, and 0 without a match.
	// Case is ignored, but a mere prefix such as ns1655 does not match.
	EXPECT_EQ(fdt_early_is_compatible(serial, "NS16550"), 2);
	EXPECT_EQ(fdt_early_is_compatible(serial, "fsl,ns16550"), 1);
	EXPECT_EQ(fdt_early_is_compatible(serial, "ns1655"), 0);
	EXPECT_NE(of_get_flat_dt_phandle(fdt_path_offset(b.data(), "/soc@e0000000/pic@40000")), 0u);
	int len;
	EXPECT_NE(of_get_flat_dt_prop(serial, "reg", &len), nullptr);
	EXPECT_EQ(len, 8);
}

// The early console named by "stdout-path", on a UART model at the SoC's
// first serial port (one that keeps IER's unit-enable bit).
class FdtEarlyConsole : public FdtEarly {
protected:
	// The model sits at the translated address of serial@4500, so output reaches it only if the
	// early console got the address right.
	uart16550_model uart{0xe0004500, 1, uart16550_chip{.ier_mask = 0xff}};
	void TearDown() override
	{
		drop_early_consoles();
		FdtEarly::TearDown();
	}
	// No console may outlive the model it writes to.
	static void drop_early_consoles()
	{
		for (struct console *con = console_list; con;) {
			// Read before unregister_console, which takes con off the list.
			struct console *next = con->next;
			if (con != &early_puts_console && (con->flags & CON_BOOT))
				unregister_console(con);
			con = next;
		}
	}
	static Blob with_stdout(const char *path)
	{
		return edit(load(DTB_QEMU), [&](void *fdt) {
			int chosen = fdt_path_offset(fdt, "/chosen");
			// A null path removes the property instead of leaving the board's own value in place.
			if (path)
				fdt_setprop_string(fdt, chosen, "stdout-path", path);
			else
				fdt_delprop(fdt, chosen, "stdout-path");
		});
	}
	// Makes b the current blob and reads the root cell counts, both of which
	// fdt_early_stdout_console relies on. The caller keeps b alive.
	static void use(Blob &b)
	{
		ASSERT_TRUE(fdt_early_verify(b.data(), 0));
		ASSERT_EQ(fdt_early_scan_root(), 0);
	}
};

TEST_F(FdtEarlyConsole, stdout_path_starts_the_early_console)
{
	Blob b = with_stdout("serial0:115200n8");
	use(b);
	EXPECT_EQ(fdt_early_stdout_console(), 0);
	EXPECT_TRUE(log_has("earlycon: ns16550 at MMIO " + pa_text(0xe0004500) + " (options '115200n8')\n"))
		<< log_text();

	// 8N1, no FIFO, DTR and RTS, and the divisor of 115200 at 400 MHz.
	EXPECT_EQ(uart.lcr, 0x03);
	EXPECT_EQ(uart.fcr, 0x00);
	EXPECT_EQ(uart.mcr, 0x03);
	EXPECT_EQ(uart.ier, 0x00);
	// 400,000,000 / (16 * 115200) is about 217, which fits into the low byte and leaves DLM at 0.
	EXPECT_EQ(uart.dll, 217);
	EXPECT_EQ(uart.dlm, 0);

	// A boot console: it prints the log so far and what follows, with CR LF.
	printk(KERN_INFO "early line\n");
	EXPECT_NE(uart.tx.find("early line\r\n"), std::string::npos);
	EXPECT_NE(uart.tx.find("bootconsole [ns16550] enabled"), std::string::npos);

	// Only one early console.
	EXPECT_EQ(fdt_early_stdout_console(), 0);
	// The repeated call returns 0 but starts nothing, so the report appears once.
	EXPECT_EQ(log_count("earlycon: ns16550 at MMIO"), 1u);
}

TEST_F(FdtEarlyConsole, stdout_path_without_a_usable_node)
{
	Blob none = with_stdout(nullptr);
	use(none);
	EXPECT_EQ(fdt_early_stdout_console(), -ENOENT);

	Blob missing = with_stdout("/nowhere:9600");
	use(missing);
	// A path that leads nowhere is logged and still returns 0, unlike a missing property, which
	// gives -ENOENT. The message shows the path without the options after the colon.
	EXPECT_EQ(fdt_early_stdout_console(), 0);
	EXPECT_TRUE(log_has("OF: fdt: earlycon: stdout-path /nowhere not found\n"));

	// A node no early-console entry is compatible with.
	Blob i2c = with_stdout("/soc@e0000000/i2c@3000");
	use(i2c);
	EXPECT_EQ(fdt_early_stdout_console(), -ENODEV);
	// The port was not touched, since the node was refused before any driver set-up.
	EXPECT_TRUE(uart.writes.empty());
}

// A 16550 behind a little-endian 32-bit bus: registers 4 bytes apart,
// values byte-swapped on this big-endian processor.
struct le32_uart {
	host_mmio_model mmio{};
	unsigned char regs[8] = {};
	std::vector<std::pair<unsigned, unsigned>> writes;
	// Registers the address of a member and a pointer to the object itself, so the object must
	// stay where it was built. The 32 bytes are 8 registers of 4 bytes.
	explicit le32_uart(unsigned long base)
	{
		mmio.base = base;
		mmio.size = 32;
		mmio.priv = this;
		mmio.read = [](host_mmio_model *m, unsigned long off, int) -> u32 {
			auto *u = static_cast<le32_uart *>(m->priv);
			unsigned reg = (unsigned)off / 4;
			// Register 5 is the line status. 0x60 reports an empty transmitter, so a driver
			// waiting to send does not hang.
			return __builtin_bswap32(reg == 5 ? 0x60u : u->regs[reg & 7]);
		};
		mmio.write = [](host_mmio_model *m, unsigned long off, int, u32 v) {
			auto *u = static_cast<le32_uart *>(m->priv);
			unsigned reg = (unsigned)off / 4, val = __builtin_bswap32(v);
			// Keeps register numbers and unswapped values in order, so that a test can check the
			// sequence and not just the final contents.
			u->writes.emplace_back(reg, val);
			u->regs[reg & 7] = (unsigned char)val;
		};
		host_mmio_register(&mmio);
	}
	~le32_uart() { host_mmio_unregister(&mmio); }
};

TEST_F(FdtEarlyConsole, early_console_descriptions_with_an_address)
{
	le32_uart le32(0xe0005000);
	uart16550_model be32(0xe0006000, 4), io(0x3f8, 1);
	// A null model skips the register checks, so for the first row dll is not compared here.
	// Divisors 1 at 115200 and 12 at 9600 both fit a default clock of 1,843,200 Hz, and 50,000,000
	// / (16 * 115200) gives 27.
	struct {
		const char *text;
		int result;
		std::string report;
		uart16550_model *model;
		unsigned char dll;
	} cases[] = {
		// Little-endian words at shift 2; 115200 from the options at the default clock.
		{"uart8250,mmio32,0xe0005000,115200n8", 0,
		 "earlycon: uart8250 at MMIO32 " + pa_text(0xe0005000) + " (options '115200n8')\n", nullptr, 1},
		{"uart8250,mmio32be,0xe0006000,115200n8", 0,
		 "earlycon: uart8250 at MMIO32be " + pa_text(0xe0006000) + " (options '115200n8')\n", &be32, 1},
		// No prefix: 8-bit memory; a clock after the speed.
		{"uart8250,0xe0004500,115200,50000000", 0,
		 "earlycon: uart8250 at MMIO " + pa_text(0xe0004500) + " (options '115200,50000000')\n", &uart, 27},
		// A table entry with a compatible matches in the second pass.
		{"ns16550a,io,0x3f8,9600", 0, "earlycon: ns16550a0 at I/O port 0x3f8 (options '9600')\n", &io, 12},
		// An unknown form goes to the driver whole, which finds no address.
		{"uart8250,pci,0x100", -ENODEV, "", nullptr, 0},
	};
	for (const auto &c : cases) {
		log_capture();
		le32.writes.clear();
		EXPECT_EQ(earlycon_select(c.text), c.result) << c.text;
		if (!c.report.empty())
			EXPECT_TRUE(log_has(c.report)) << c.text << "\n" << log_text();
		if (c.model) {
			EXPECT_EQ(c.model->dll, c.dll) << c.text;
			EXPECT_EQ(c.model->lcr, 0x03) << c.text;
			EXPECT_NE(c.model->tx.find("bootconsole ["), std::string::npos) << c.text;
		}
		// Frees the single early-console slot; the next description would otherwise fail with
		// -EALREADY.
		drop_early_consoles();
	}
	// The little-endian port got its divisor at the word registers: DLL 1 behind LCR 0x83.
	log_capture();
	ASSERT_EQ(earlycon_select("uart8250,mmio32,0xe0005000,115200n8"), 0);
	auto &w = le32.writes;
	// 0x83 is 8N1 (0x03) with the divisor latch bit (0x80). While that bit is set, registers 0 and
	// 1 are the divisor's low and high bytes, so the next two writes must be 1 and 0.
	auto at = std::find(w.begin(), w.end(), std::pair<unsigned, unsigned>{3, 0x83});
	ASSERT_NE(at, w.end());
	EXPECT_EQ(at[1], (std::pair<unsigned, unsigned>{0, 1}));
	EXPECT_EQ(at[2], (std::pair<unsigned, unsigned>{1, 0}));
	drop_early_consoles();
}

TEST_F(FdtEarlyConsole, an_early_console_without_a_speed_only_masks_interrupts)
{
	// 0x4f has the unit-enable bit 0x40 and the four interrupt bits set; masking must clear the
	// low four and keep 0x40.
	uart.ier = 0x4f;
	EXPECT_EQ(earlycon_select("uart8250,mmio,0xe0004500"), 0);
	EXPECT_TRUE(log_has("earlycon: uart8250 at MMIO " + pa_text(0xe0004500) + " (options '')\n")) << log_text();
	EXPECT_EQ(uart.ier, 0x40);
	// Register 0 carries the console's text and register 1 is IER. A write elsewhere would change
	// the line settings, which must stay when no speed is given.
	for (const auto &w : uart.writes)
		EXPECT_TRUE(w.first == 0 || w.first == 1) << "register " << w.first << " left as the boot loader set it";
	EXPECT_EQ(uart.lcr, 0);

	// Only one early console; a bad clock is reported and ignored.
	EXPECT_EQ(earlycon_select("uart8250,mmio,0xe0004500,9600"), -EALREADY);
	drop_early_consoles();
	// The speed before the bad clock still counts: 9600 at the default clock gives the divisor 12
	// checked below.
	EXPECT_EQ(earlycon_select("uart8250,mmio,0xe0004500,9600,fast"), 0);
	EXPECT_TRUE(log_has("earlycon: [9600,fast] unsupported earlycon uart clkrate option\n")) << log_text();
	EXPECT_EQ(uart.dll, 12) << "the default clock";
}

} // namespace
