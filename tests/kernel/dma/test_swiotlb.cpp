// Bounce buffers: the slot search with its alignments and segment rule,
// copies in and out with their guards, release merging, exhaustion, the
// boot pool from the "swiotlb" switch and its tear-down, the debugfs values.
#include <map>
#include <tuple>

#include "dma_test.h"
#include "support/kwarn.h"

namespace {

std::vector<std::string> boot_log;

// The program boots with "swiotlb=1024,1,force": a forced 2 MiB default
// pool, set up where the platform's memory set-up does it, while boot
// memory is still handed out.
void boot_with_forced_pool()
{
	if (ktest_booted())
		return;
	KlogCapture log;
	char arg[] = "1024,1,force";
	EXPECT_EQ(swiotlb_param_parse(arg), 0);
	ktest_set_boot_hooks([] { swiotlb_init_default_pool(false, SWT_VERBOSE); }, nullptr);
	ktest_boot();
	ktest_set_boot_hooks(nullptr, nullptr);
	for (const std::string &t : log.texts())
		if (t.rfind("software IO TLB: ", 0) == 0)
			boot_log.push_back(t);
}

class Swiotlb : public ::testing::Test {
protected:
	static void SetUpTestSuite() { boot_with_forced_pool(); }
};

// A device with a private pool, and a source buffer of 2^order pages.
struct Rig {
	TestPool tp;
	TestDev d;
	unsigned int order;
	struct page *src;
	Rig(const char *name, unsigned long nslabs, unsigned int nareas, unsigned int src_order,
	    u64 mask = DMA_BIT_MASK(32))
		: tp(nslabs, nareas), d(name, mask), order(src_order), src(alloc_pages(GFP_KERNEL, src_order))
	{
		d->bounce_pool = &tp.pool;
	}
	~Rig() { __free_pages(src, order); }
	phys_addr_t src_phys(unsigned long off = 0) const { return page_to_phys(src) + off; }
};

// Fills n bytes at a kernel address with a pattern that depends on seed.
void fill(void *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		((u8 *)p)[i] = (u8)(i * 7 + seed);
}
bool filled(const void *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != (u8)(i * 7 + seed))
			return false;
	return true;
}

TEST_F(Swiotlb, boot_switch_makes_a_forced_default_pool_that_stays)
{
	struct bounce_pool *mem = &swiotlb_default_pool;
	ASSERT_EQ(mem->nslabs, 1024u);
	EXPECT_EQ(mem->total_nslabs, 1024u);
	EXPECT_TRUE(mem->force_bounce);
	EXPECT_FALSE(mem->late_alloc);
	EXPECT_EQ(mem->nareas, 1u);
	EXPECT_EQ(mem->end - mem->start, 1024u * IO_TLB_SIZE);
	char line[96];
	snprintf(line, sizeof(line), "software IO TLB: mapped [mem 0x%08x-0x%08x] (2MB)", (unsigned)mem->start,
		 (unsigned)mem->end);
	EXPECT_EQ(boot_log, (std::vector<std::string>{"software IO TLB: area num 1.", line}));

	// Every device record points at it.
	struct device dev = {};
	device_initialize(&dev);
	EXPECT_EQ(dev.bounce_pool, mem);
	EXPECT_TRUE(swiotlb_active(&dev));
	EXPECT_TRUE(is_swiotlb_force_bounce(&dev));

	// A forced pool is never torn down.
	KlogCapture log;
	swiotlb_exit_default_pool();
	EXPECT_EQ(mem->nslabs, 1024u);
	EXPECT_TRUE(log.texts().empty());
}

TEST_F(Swiotlb, switch_values_set_slots_areas_and_forcing)
{
	struct {
		const char *value;
		unsigned long slots;
		unsigned int areas;
		bool forced, disabled;
	} cases[] = {
		{"1000,3,force", 1024, 4, true, false},
		{"0x800", 2048, 0, false, false},
		{"100,4", 512, 4, false, false}, // at least a segment per area
		{",,noforce", IO_TLB_DEFAULT_SLOTS, 0, false, true},
		{"forced", IO_TLB_DEFAULT_SLOTS, 0, false, false},
		{"1536,2", 2048, 2, false, false}, // a power of two once areas are set
	};
	auto saved = std::make_tuple(swiotlb_default_slots, swiotlb_default_areas, swiotlb_forced, swiotlb_disabled);
	for (auto &c : cases) {
		swiotlb_default_slots = IO_TLB_DEFAULT_SLOTS;
		swiotlb_default_areas = 0;
		swiotlb_forced = swiotlb_disabled = false;
		char buf[32];
		strscpy(buf, c.value, sizeof(buf));
		EXPECT_EQ(swiotlb_param_parse(buf), 0);
		EXPECT_EQ(swiotlb_default_slots, c.slots) << c.value;
		EXPECT_EQ(swiotlb_default_areas, c.areas) << c.value;
		EXPECT_EQ(swiotlb_forced, c.forced) << c.value;
		EXPECT_EQ(swiotlb_disabled, c.disabled) << c.value;
	}

	// A platform that needs more: only while the command line left the default.
	KlogCapture log;
	swiotlb_default_slots = IO_TLB_DEFAULT_SLOTS;
	swiotlb_default_areas = 0;
	swiotlb_size_adjust(100 << 20);
	EXPECT_EQ(swiotlb_default_slots, 51200u);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"software IO TLB: SWIOTLB bounce buffer size adjusted to 100MB"}));
	swiotlb_size_adjust(200 << 20);
	EXPECT_EQ(swiotlb_default_slots, 51200u);

	std::tie(swiotlb_default_slots, swiotlb_default_areas, swiotlb_forced, swiotlb_disabled) = saved;
}

TEST_F(Swiotlb, page_sized_mappings_are_page_aligned_small_ones_are_not)
{
	Rig r("bounce", 256, 1, 0);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	phys_addr_t phys = r.src_phys();
	fill(page_address(r.src), PAGE_SIZE, 1);

	phys_addr_t small = swiotlb_tbl_map_single(d, phys, 100, 100, 0, DMA_TO_DEVICE, 0);
	ASSERT_NE(small, INVALID_PHYS_ADDR);
	EXPECT_EQ(tp.slot_of(small), 0u);
	// The first free slot lies half a page in: a page-sized mapping passes it by.
	phys_addr_t page = swiotlb_tbl_map_single(d, phys, PAGE_SIZE, PAGE_SIZE, 0, DMA_TO_DEVICE, 0);
	ASSERT_NE(page, INVALID_PHYS_ADDR);
	EXPECT_EQ(page % PAGE_SIZE, 0u);
	EXPECT_EQ(tp.slot_of(page), 2u);
	EXPECT_TRUE(filled(__va(page), PAGE_SIZE, 1));
	phys_addr_t next = swiotlb_tbl_map_single(d, phys, 100, 100, 0, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.slot_of(next), 4u) << "the search goes on from the last mapping";
	EXPECT_EQ(tp.used(), 4);
	EXPECT_EQ(atomic_long_read(&tp.pool.used_hiwater), 4);

	for (phys_addr_t a : {small, next, page})
		swiotlb_unmap_slots(d, a, 100, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.used(), 0);
	EXPECT_EQ(tp.list(0), IO_TLB_SEGSIZE);
}

TEST_F(Swiotlb, minimum_alignment_keeps_the_offset_in_the_page)
{
	Rig r("aligned", 256, 1, 1);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	d.parms.min_align_mask = 0xfff;
	phys_addr_t phys = r.src_phys(0x234);
	fill(__va(phys), 3000, 2);

	// A first mapping moves the search off the aligned slots.
	phys_addr_t first = swiotlb_tbl_map_single(d, r.src_phys(), 10, 10, 0, DMA_TO_DEVICE, 0);
	phys_addr_t tlb = swiotlb_tbl_map_single(d, phys, 3000, 3000, 0, DMA_BIDIRECTIONAL, 0);
	ASSERT_NE(tlb, INVALID_PHYS_ADDR);
	EXPECT_EQ(tlb & 0xfff, 0x234u);
	EXPECT_TRUE(filled(__va(tlb), 3000, 2));

	// The device writes; a sync of part of it copies only that part back.
	fill(__va(tlb), 3000, 9);
	swiotlb_sync_to_cpu(d, tlb + 1000, 100, DMA_FROM_DEVICE);
	EXPECT_TRUE(filled(__va(phys), 1000, 2));
	EXPECT_EQ(((u8 *)__va(phys))[1000], (u8)(1000 * 7 + 9));
	EXPECT_EQ(((u8 *)__va(phys))[1100], (u8)(1100 * 7 + 2));
	// To the device: a sync from the device's side of a to-device buffer copies nothing.
	fill(__va(phys), 3000, 3);
	swiotlb_sync_to_cpu(d, tlb, 3000, DMA_TO_DEVICE);
	EXPECT_TRUE(filled(__va(phys), 3000, 3));
	swiotlb_sync_to_device(d, tlb, 3000, DMA_BIDIRECTIONAL);
	EXPECT_TRUE(filled(__va(tlb), 3000, 3));

	// Unmapping a bidirectional mapping copies back; with the skip flag it does not.
	fill(__va(tlb), 3000, 4);
	swiotlb_unmap_slots(d, tlb, 3000, DMA_BIDIRECTIONAL, 0);
	EXPECT_TRUE(filled(__va(phys), 3000, 4));
	swiotlb_unmap_slots(d, first, 10, DMA_FROM_DEVICE, DMAA_SKIP_CPU_SYNC);
	EXPECT_EQ(tp.used(), 0);
	EXPECT_EQ(swiotlb_max_size(d), 262144u - 4096);
}

TEST_F(Swiotlb, release_merges_free_runs_within_the_segment_only)
{
	Rig r("merge", 256, 1, 6);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	phys_addr_t phys = r.src_phys();

	phys_addr_t a = swiotlb_tbl_map_single(d, phys, 120 * IO_TLB_SIZE, 120 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	ASSERT_EQ(tp.slot_of(a), 0u);
	EXPECT_EQ(tp.list(120), 8u);
	// Sixteen slots do not fit the first segment's last eight: a run never crosses it.
	phys_addr_t b = swiotlb_tbl_map_single(d, phys, 16 * IO_TLB_SIZE, 16 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	ASSERT_EQ(tp.slot_of(b), 128u);
	EXPECT_EQ(tp.list(144), 112u);

	swiotlb_unmap_slots(d, a, 0, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.list(0), 128u);
	EXPECT_EQ(tp.list(119), 9u);
	EXPECT_EQ(tp.list(127), 1u);
	swiotlb_unmap_slots(d, b, 0, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.list(128), 128u);
	// The run before the second segment does not grow across it.
	EXPECT_EQ(tp.list(127), 1u);
	EXPECT_EQ(tp.slots[128].orig_addr, INVALID_PHYS_ADDR);
	EXPECT_EQ(tp.used(), 0);
	EXPECT_EQ(tp.pool.areas[0].used, 0u);
}

TEST_F(Swiotlb, a_run_released_at_a_segments_end_does_not_reach_into_the_next)
{
	Rig r("segment-end", 256, 1, 6);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	phys_addr_t phys = r.src_phys();

	phys_addr_t head = swiotlb_tbl_map_single(d, phys, 120 * IO_TLB_SIZE, 120 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	phys_addr_t tail = swiotlb_tbl_map_single(d, phys, 8 * IO_TLB_SIZE, 8 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	phys_addr_t next = swiotlb_tbl_map_single(d, phys, 16 * IO_TLB_SIZE, 16 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	ASSERT_EQ(tp.slot_of(head), 0u);
	ASSERT_EQ(tp.slot_of(tail), 120u);
	ASSERT_EQ(tp.slot_of(next), 128u);
	swiotlb_unmap_slots(d, next, 0, DMA_TO_DEVICE, 0);
	ASSERT_EQ(tp.list(128), 128u);
	// The run ends exactly at the boundary: its count starts afresh.
	swiotlb_unmap_slots(d, tail, 0, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.list(127), 1u);
	EXPECT_EQ(tp.list(120), 8u);
	swiotlb_unmap_slots(d, head, 0, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.list(0), 128u);
	EXPECT_EQ(tp.used(), 0);
}

TEST_F(Swiotlb, an_oversized_or_impossible_request_is_reported_and_fails)
{
	Rig r("full", 1024, 1, 7);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	phys_addr_t phys = r.src_phys();

	KlogCapture log;
	EXPECT_EQ(swiotlb_tbl_map_single(d, phys, 262145, 262145, 0, DMA_TO_DEVICE, 0), INVALID_PHYS_ADDR);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"software IO TLB: swiotlb buffer is full (sz: 262145 bytes), "
							 "total 1024 (slots), used 0 (slots)"}));
	log.clear();
	EXPECT_EQ(swiotlb_tbl_map_single(d, phys, 262145, 262145, 0, DMA_TO_DEVICE, DMAA_NO_WARN), INVALID_PHYS_ADDR);
	EXPECT_TRUE(log.texts().empty());
	// The largest run fits.
	phys_addr_t whole = swiotlb_tbl_map_single(d, phys, 262144, 262144, 0, DMA_TO_DEVICE, 0);
	EXPECT_NE(whole, INVALID_PHYS_ADDR);
	swiotlb_unmap_slots(d, whole, 0, DMA_TO_DEVICE, 0);

	// Mapping more than was allocated is refused once.
	EXPECT_EQ(swiotlb_tbl_map_single(d, phys, 200, 100, 0, DMA_TO_DEVICE, 0), INVALID_PHYS_ADDR);
	EXPECT_EQ(log.texts(),
		  (std::vector<std::string>{"software IO TLB: Invalid sizes (mapping: 200 bytes, alloc: 100 bytes)"}));

	// A device without a pool gets the device warning.
	TestDev none("nopool");
	log.clear();
	EXPECT_EQ(swiotlb_bounce_map(none, phys, 64, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"drv nopool: Can not allocate SWIOTLB buffer earlier and can't "
							 "now provide you with the DMA bounce buffer"}));
	EXPECT_EQ(log.lines()[0].level, LOGLEVEL_WARNING);
	EXPECT_EQ(tp.used(), 0);
}

TEST_F(Swiotlb, areas_are_searched_in_turn_and_segment_windows_respected)
{
	ktest_expect_warning("kernel/dma/swiotlb.cpp:");
	Rig r("areas", 512, 2, 7);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	phys_addr_t phys = r.src_phys();
	ASSERT_EQ(tp.pool.area_nslabs, 256u);

	// Fill area 0; the next mapping comes from area 1.
	std::vector<phys_addr_t> held;
	for (int i = 0; i < 2; i++)
		held.push_back(swiotlb_tbl_map_single(d, phys, 128 * IO_TLB_SIZE, 128 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0));
	phys_addr_t other = swiotlb_tbl_map_single(d, phys, IO_TLB_SIZE, IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	EXPECT_EQ(tp.slot_of(other), 256u);
	EXPECT_EQ(tp.pool.areas[1].used, 1u);
	for (phys_addr_t a : held)
		swiotlb_unmap_slots(d, a, 0, DMA_TO_DEVICE, 0);
	swiotlb_unmap_slots(d, other, 0, DMA_TO_DEVICE, 0);

	// A 64 KiB segment boundary: 20 slots never straddle one of its 32-slot windows.
	d.parms.segment_boundary_mask = 0xffff;
	phys_addr_t first = swiotlb_tbl_map_single(d, phys, 20 * IO_TLB_SIZE, 20 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	phys_addr_t second = swiotlb_tbl_map_single(d, phys, 20 * IO_TLB_SIZE, 20 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	for (phys_addr_t a : {first, second})
		EXPECT_EQ(a >> 16, (a + 20 * IO_TLB_SIZE - 1) >> 16) << std::hex << a;
	swiotlb_unmap_slots(d, first, 0, DMA_TO_DEVICE, 0);
	swiotlb_unmap_slots(d, second, 0, DMA_TO_DEVICE, 0);

	// A boundary mask that is not one less than a power of two is a bug.
	d.parms.segment_boundary_mask = 0x17ff;
	EXPECT_TRUE(stops_the_system([&] { swiotlb_tbl_map_single(d, phys, 64, 64, 0, DMA_TO_DEVICE, 0); }));
	EXPECT_EQ(tp.used(), 0);
}

TEST_F(Swiotlb, copies_stay_inside_the_mapping)
{
	ktest_expect_warning("kernel/dma/swiotlb.cpp:");
	Rig r("guard", 256, 1, 0);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	d.parms.min_align_mask = 0x7ff;
	phys_addr_t phys = r.src_phys(0x100);
	fill(__va(phys), 1100, 5);
	phys_addr_t tlb = swiotlb_tbl_map_single(d, phys, 1000, 1000, 0, DMA_FROM_DEVICE, 0);
	ASSERT_NE(tlb, INVALID_PHYS_ADDR);
	EXPECT_EQ(tlb & 0x7ff, 0x100u);

	KlogCapture log;
	// Before the mapping's first byte: nothing is copied.
	fill(__va(tlb - 0x100), 0x100 + 1000, 6);
	swiotlb_sync_to_cpu(d, tlb - 0x10, 0x20, DMA_FROM_DEVICE);
	EXPECT_TRUE(log.contains("drv guard: Access before mapping start detected. orig offset 256, requested offset 240."))
		<< log.joined();
	EXPECT_TRUE(filled(__va(phys), 1000, 5));
	// Running past its end: only what the mapping holds is copied.
	swiotlb_sync_to_cpu(d, tlb + 900, 200, DMA_FROM_DEVICE);
	EXPECT_TRUE(log.contains("drv guard: Buffer overflow detected. Allocation size: 100. Mapping size: 200."));
	EXPECT_EQ(((u8 *)__va(phys))[999], (u8)((0x100 + 999) * 7 + 6));
	EXPECT_EQ(((u8 *)__va(phys))[1000], (u8)(1000 * 7 + 5));

	// Syncs in no direction stop the system.
	EXPECT_TRUE(stops_the_system([&] { swiotlb_sync_to_cpu(d, tlb, 10, DMA_NONE); }));
	EXPECT_TRUE(stops_the_system([&] { swiotlb_sync_to_device(d, tlb, 10, DMA_NONE); }));
	swiotlb_unmap_slots(d, tlb, 1000, DMA_FROM_DEVICE, DMAA_SKIP_CPU_SYNC);
}

TEST_F(Swiotlb, a_pool_the_device_cannot_reach_releases_its_slots)
{
	ktest_expect_warning("kernel/dma/swiotlb.cpp:");
	Rig r("far", 256, 1, 0, 0xfff);
	TestPool &tp = r.tp;
	ASSERT_GT(tp.pool.start, 0xfffu);

	EXPECT_EQ(swiotlb_bounce_map(r.d, r.src_phys(), 64, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	EXPECT_EQ(tp.used(), 0);
	EXPECT_EQ(atomic_long_read(&tp.pool.used_hiwater), 1);
}

TEST_F(Swiotlb, debugfs_values_and_the_high_water_reset)
{
	Rig r("stats", 256, 1, 2);
	TestPool &tp = r.tp;
	TestDev &d = r.d;
	phys_addr_t a = swiotlb_tbl_map_single(d, r.src_phys(), 3 * IO_TLB_SIZE, 3 * IO_TLB_SIZE, 0, DMA_TO_DEVICE, 0);
	swiotlb_unmap_slots(d, a, 0, DMA_TO_DEVICE, 0);
	phys_addr_t b = swiotlb_tbl_map_single(d, r.src_phys(), 100, 100, 0, DMA_TO_DEVICE, 0);

	std::map<std::string, const swiotlb_debugfs_file *> files;
	for (const auto &f : swiotlb_debugfs_files)
		files[f.name] = &f;
	ASSERT_EQ(files.size(), 3u);
	u64 v;
	EXPECT_EQ(files["io_tlb_nslabs"]->mode, 0400);
	ASSERT_EQ(files["io_tlb_nslabs"]->get(&tp.pool, &v), 0);
	EXPECT_EQ(v, 256u);
	ASSERT_EQ(files["io_tlb_used"]->get(&tp.pool, &v), 0);
	EXPECT_EQ(v, 1u);
	const swiotlb_debugfs_file *hw = files["io_tlb_used_hiwater"];
	EXPECT_EQ(hw->mode, 0600);
	ASSERT_EQ(hw->get(&tp.pool, &v), 0);
	EXPECT_EQ(v, 3u);
	EXPECT_EQ(hw->set(&tp.pool, 5), -EINVAL);
	ASSERT_EQ(hw->get(&tp.pool, &v), 0);
	EXPECT_EQ(v, 3u);
	EXPECT_EQ(hw->set(&tp.pool, 0), 0);
	ASSERT_EQ(hw->get(&tp.pool, &v), 0);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(files["io_tlb_used"]->set, nullptr);
	swiotlb_unmap_slots(d, b, 0, DMA_TO_DEVICE, 0);
}

// Last: the default pool goes away once nothing forces it.
TEST_F(Swiotlb, an_unneeded_default_pool_goes_back_to_the_page_allocator)
{
	struct device dev = {};
	device_initialize(&dev);
	unsigned long free_before = nr_free_pages();
	KlogCapture log;

	swiotlb_forced = false;
	swiotlb_exit_default_pool();
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"software IO TLB: tearing down default memory pool"}));
	// The 2 MiB block and the page of slot records.
	EXPECT_EQ(nr_free_pages(), free_before + 512 + 3);
	EXPECT_EQ(swiotlb_default_pool.nslabs, 0u);
	EXPECT_FALSE(swiotlb_active(&dev));
	EXPECT_EQ(dev.bounce_pool, &swiotlb_default_pool);
	EXPECT_FALSE(is_swiotlb_buffer(&dev, 0));

	log.clear();
	swiotlb_exit_default_pool();
	swiotlb_info_print();
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"software IO TLB: No low mem"}));
}

} // namespace
