// The resource tree: requests, insertion with adoption, adjusting, allocation,
// busy regions (muxed ones waiting), device-managed forms, the walkers and
// range tests, split reservations, the /proc text and the boot switches.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/ioport.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/device.h>
#include <zelvo/fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

namespace {

// A record the test owns, not linked anywhere yet.
struct Res : resource {
	Res(resource_size_t s, resource_size_t e, const char *n = "r", unsigned long f = IORESOURCE_MEM) : resource()
	{
		start = s;
		end = e;
		name = n;
		flags = f;
	}
};

// "start-end name" of each child of parent, in order.
std::vector<std::string> children(const struct resource *parent)
{
	std::vector<std::string> v;
	char buf[64];
	for (const struct resource *c = parent->child; c; c = c->sibling) {
		snprintf(buf, sizeof(buf), "%x-%x %s", (unsigned)c->start, (unsigned)c->end, c->name ? c->name : "?");
		v.push_back(buf);
	}
	return v;
}

// The whole /proc text of root as an opener with these credentials sees it.
std::string proc_text(struct resource *root, const struct cred *cred)
{
	static char buf[8192];
	struct file file = {};
	struct seq_file m = {};

	file.f_cred = cred;
	m.buf = buf;
	m.size = sizeof(buf);
	m.private_ = root;
	m.file = &file;
	EXPECT_EQ(seq_render(&m, &resource_seq_ops), 0);
	EXPECT_FALSE(seq_has_overflowed(&m));
	return std::string(buf, m.count);
}

class Resource : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot();
		ASSERT_EQ(iomem_resource.child, nullptr);
		ASSERT_EQ(ioport_resource.child, nullptr);
	}
	void TearDown() override
	{
		// Every test leaves both roots as it found them.
		EXPECT_EQ(iomem_resource.child, nullptr);
		EXPECT_EQ(ioport_resource.child, nullptr);
		iomem_resource.child = ioport_resource.child = nullptr;
	}
};

TEST_F(Resource, requests_fit_beside_each_other_and_conflict_on_overlap)
{
	Res a(0x2000, 0x2fff, "a"), b(0x1000, 0x1fff, "b"), c(0x1000, 0x2000, "c");
	Res bad(0x10, 0xf, "bad");
	Res root(0x1000, 0x8fff, "root"), outside(0x9000, 0x9000, "out");

	ASSERT_EQ(request_resource(&root, &a), 0);
	// Touching is not overlapping.
	EXPECT_EQ(request_resource(&root, &b), 0);
	EXPECT_EQ(children(&root), (std::vector<std::string>{"1000-1fff b", "2000-2fff a"}));
	EXPECT_EQ(b.parent, &root);
	release_resource(&b);
	// One byte more overlaps: the conflict is the range in the way.
	EXPECT_EQ(resource_request_conflict(&root, &c), &a);
	EXPECT_EQ(request_resource(&root, &c), -EBUSY);
	EXPECT_EQ(c.parent, nullptr);
	// So does a range whose first byte is a's last.
	Res d(0x2fff, 0x3fff, "d");
	EXPECT_EQ(resource_request_conflict(&root, &d), &a);
	EXPECT_EQ(d.parent, nullptr);
	// Malformed or outside: the root itself stands in the way.
	EXPECT_EQ(resource_request_conflict(&root, &bad), &root);
	EXPECT_EQ(resource_request_conflict(&root, &outside), &root);
	EXPECT_EQ(children(&root), (std::vector<std::string>{"2000-2fff a"}));

	EXPECT_EQ(release_resource(&a), 0);
	EXPECT_EQ(release_resource(&a), -EINVAL);
}

TEST_F(Resource, insertion_adopts_covered_children_and_refuses_cuts)
{
	ktest_expect_warning("kernel/resource.cpp:");
	Res root(0, 0xfffff, "root");
	Res c1(0x100, 0x1ff, "c1"), c2(0x400, 0x4ff, "c2"), c3(0x20000, 0x2ffff, "c3");
	Res cut(0x180, 0x47f, "cut"), big(0x0, 0xffff, "big"), inner(0x410, 0x41f, "inner");

	ASSERT_EQ(request_resource(&root, &c1), 0);
	ASSERT_EQ(request_resource(&root, &c2), 0);
	ASSERT_EQ(request_resource(&root, &c3), 0);

	// Cutting through two children cannot be repaired.
	EXPECT_EQ(insert_resource(&root, &cut), -EBUSY);
	EXPECT_EQ(cut.parent, nullptr);
	EXPECT_EQ(children(&root), (std::vector<std::string>{"100-1ff c1", "400-4ff c2", "20000-2ffff c3"}));

	ASSERT_EQ(insert_resource(&root, &big), 0);
	EXPECT_EQ(children(&root), (std::vector<std::string>{"0-ffff big", "20000-2ffff c3"}));
	EXPECT_EQ(children(&big), (std::vector<std::string>{"100-1ff c1", "400-4ff c2"}));
	EXPECT_EQ(c1.parent, &big);
	EXPECT_EQ(c2.parent, &big);
	EXPECT_EQ(c2.sibling, nullptr);
	EXPECT_EQ(big.sibling, &c3);

	// A range inside a child goes below it.
	ASSERT_EQ(insert_resource(&root, &inner), 0);
	EXPECT_EQ(inner.parent, &c2);

	// Inserting the same record twice is a caller bug.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(insert_resource(&root, &inner), -EBUSY);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	// Removing big hands its children back to the root in its place.
	EXPECT_EQ(remove_resource(&big), 0);
	EXPECT_EQ(children(&root), (std::vector<std::string>{"100-1ff c1", "400-4ff c2", "20000-2ffff c3"}));
	EXPECT_EQ(c1.parent, &root);
	EXPECT_EQ(remove_resource(&big), -EINVAL);
}

TEST_F(Resource, expand_to_fit_widens_over_partial_overlaps)
{
	Res root(0, 0xffff, "root"), a(0x100, 0x1ff, "a"), b(0x400, 0x4ff, "b"), n(0x1f0, 0x40f, "n");
	KlogCapture log;

	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	insert_resource_expand_to_fit(&root, &n);
	EXPECT_EQ(children(&root), (std::vector<std::string>{"100-4ff n"}));
	EXPECT_EQ(children(&n), (std::vector<std::string>{"100-1ff a", "400-4ff b"}));
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"resource: Expanded resource n due to conflict with a",
							 "resource: Expanded resource n due to conflict with b"}));

	// Sticking out of the root ends quietly, not inserted.
	Res wide(0xff00, 0x1ffff, "wide");
	log.clear();
	insert_resource_expand_to_fit(&root, &wide);
	EXPECT_EQ(wide.parent, nullptr);
	EXPECT_TRUE(log.texts().empty());
}

TEST_F(Resource, adjusting_keeps_children_inside_and_siblings_apart)
{
	Res root(0, 0xffff, "root"), x(0x1000, 0x1fff, "x"), next(0x3000, 0x3fff, "next"), kid(0x1800, 0x18ff, "kid");

	ASSERT_EQ(request_resource(&root, &x), 0);
	ASSERT_EQ(request_resource(&root, &next), 0);
	ASSERT_EQ(request_resource(&x, &kid), 0);

	struct {
		resource_size_t start, size;
		int result;
	} cases[] = {
		{0x1000, 0x800, -EBUSY},   // would uncover the child
		{0x1900, 0x800, -EBUSY},   // the same from below
		{0x1000, 0x2001, -EBUSY},  // reaches the next sibling
		{0xf000, 0x2000, -EBUSY},  // leaves the parent
		{0x1800, 0x1800, 0},       // shrink to the child's start, grow to the sibling
	};
	for (auto &c : cases) {
		EXPECT_EQ(adjust_resource(&x, c.start, c.size), c.result) << std::hex << c.start << "+" << c.size;
		if (c.result)
			EXPECT_EQ(x.start, 0x1000u);
	}
	EXPECT_EQ(x.start, 0x1800u);
	EXPECT_EQ(x.end, 0x2fffu);
	release_resource(&x);
	release_resource(&next);
}

TEST_F(Resource, allocation_takes_aligned_gaps_in_order)
{
	Res root(0, 0xffff, "root", IORESOURCE_IO);
	Res first(0, 0, "first", IORESOURCE_IO), second(0, 0, "second", IORESOURCE_IO);
	Res low(0, 0xfff, "low", IORESOURCE_IO);

	ASSERT_EQ(allocate_resource(&root, &first, 0x100, 0x1000, 0x1fff, 0x100, nullptr, nullptr), 0);
	EXPECT_EQ(first.start, 0x1000u);
	EXPECT_EQ(first.end, 0x10ffu);
	ASSERT_EQ(allocate_resource(&root, &second, 0x100, 0x1000, 0x1fff, 0x100, nullptr, nullptr), 0);
	EXPECT_EQ(second.start, 0x1100u);
	release_resource(&first);
	release_resource(&second);

	// A child at the root's start: the first gap follows it; alignment skips the rest.
	ASSERT_EQ(request_resource(&root, &low), 0);
	ASSERT_EQ(allocate_resource(&root, &first, 0x10, 0, 0xffff, 0x4000, nullptr, nullptr), 0);
	EXPECT_EQ(first.start, 0x4000u);
	// Nothing fits in [0x1000, 0x1fff] once it is full.
	Res fill(0x1000, 0x1fff, "fill", IORESOURCE_IO);
	ASSERT_EQ(request_resource(&root, &fill), 0);
	EXPECT_EQ(allocate_resource(&root, &second, 0x100, 0x1000, 0x1fff, 0x100, nullptr, nullptr), -EBUSY);
	// A record that has no address yet is placed like any other.
	Res unset(0, 0, "unset", IORESOURCE_IO | IORESOURCE_UNSET);
	ASSERT_EQ(allocate_resource(&root, &unset, 0x10, 0x2000, 0x2fff, 1, nullptr, nullptr), 0);
	EXPECT_EQ(unset.start, 0x2000u);
	release_resource(&unset);

	// The alignment function proposes the start.
	auto last_in_gap = [](void *, const struct resource *avail, resource_size_t size, resource_size_t) {
		return avail->end - size + 1;
	};
	ASSERT_EQ(allocate_resource(&root, &second, 0x100, 0x8000, 0x8fff, 1, last_in_gap, nullptr), 0);
	EXPECT_EQ(second.start, 0x8f00u);

	// Allocating an inserted record again moves or resizes it in place.
	ASSERT_EQ(allocate_resource(&root, &second, 0x200, 0x8000, 0x8fff, 1, last_in_gap, nullptr), 0);
	EXPECT_EQ(second.start, 0x8e00u);
	EXPECT_EQ(second.end, 0x8fffu);
	EXPECT_EQ(second.parent, &root);

	for (struct resource *r : {&first, &second, &low, &fill})
		release_resource(r);
	EXPECT_EQ(root.child, nullptr);
}

TEST_F(Resource, releasing_children_resets_them_to_start_at_zero)
{
	Res root(0, 0xffff, "root"), a(0x100, 0x1ff, "a"), aa(0x180, 0x18f, "aa"), b(0x300, 0x3ff, "b");
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&a, &aa), 0);

	resource_release_children(&root);
	EXPECT_EQ(root.child, nullptr);
	for (auto [r, end] : {std::pair{&a, 0xffu}, {&aa, 0xfu}, {&b, 0xffu}}) {
		EXPECT_EQ(r->parent, nullptr);
		EXPECT_EQ(r->sibling, nullptr);
		EXPECT_EQ(r->start, 0u);
		EXPECT_EQ(r->end, end);
	}
	EXPECT_EQ(a.child, nullptr);
	EXPECT_EQ(resource_alignment(&a), 0u);
	a.flags |= IORESOURCE_SIZEALIGN;
	EXPECT_EQ(resource_alignment(&a), 0x100u);
	a.flags ^= IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN;
	a.start = 0x40;
	EXPECT_EQ(resource_alignment(&a), 0x40u);
	a.flags |= IORESOURCE_SIZEALIGN;
	EXPECT_EQ(resource_alignment(&a), 0u);
}

TEST_F(Resource, busy_regions_are_claimed_inside_free_windows)
{
	Res window(0xe0000000, 0xe00fffff, "soc");
	ASSERT_EQ(request_resource(&iomem_resource, &window), 0);

	struct resource *uart = request_mem_region(0xe0004500, 0x100, "uart");
	ASSERT_NE(uart, nullptr);
	EXPECT_EQ(uart->parent, &window);
	EXPECT_EQ(uart->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
	// Busy ranges are not searched: an overlapping claim fails at once.
	EXPECT_EQ(request_mem_region(0xe0004580, 0x10, "again"), nullptr);

	// Releasing only part of a claim frees nothing and says so.
	KlogCapture log;
	release_mem_region(0xe0004510, 0x10);
	EXPECT_EQ(log.lines().at(0).level, LOGLEVEL_WARNING);
	EXPECT_EQ(log.texts(),
		  (std::vector<std::string>{"resource: Trying to free nonexistent resource <0xe0004510-0xe000451f>"}));
	EXPECT_EQ(window.child, uart);

	release_mem_region(0xe0004500, 0x100);
	EXPECT_EQ(window.child, nullptr);
	EXPECT_EQ(release_resource(&window), 0);

	// Out of memory for the record is a plain failure.
	auto fail = ScopedAllocFailure::all();
	EXPECT_EQ(request_region(0x100, 8, "nomem"), nullptr);
}

struct mux_release {
	struct work_struct work;
	bool ran;
};

TEST_F(Resource, muxed_regions_wait_for_their_release)
{
	struct resource *first = request_muxed_region(0x2e, 2, "superio-a");
	ASSERT_NE(first, nullptr);
	EXPECT_TRUE(first->flags & IORESOURCE_MUXED);

	// Without the muxed flag the second claim fails at once.
	EXPECT_EQ(request_region(0x2e, 2, "plain"), nullptr);

	// With it, the claimer sleeps until the holder lets go (here from a work item).
	static mux_release rel;
	rel.ran = false;
	INIT_WORK(&rel.work, [](struct work_struct *) {
		rel.ran = true;
		release_region(0x2e, 2);
	});
	schedule_work(&rel.work);
	struct resource *second = request_muxed_region(0x2e, 2, "superio-b");
	EXPECT_TRUE(rel.ran);
	ASSERT_NE(second, nullptr);
	EXPECT_STREQ(second->name, "superio-b");
	release_region(0x2e, 2);
}

TEST_F(Resource, device_managed_claims_go_with_the_driver)
{
	ktest_expect_warning("kernel/resource.cpp:");
	struct device dev = {};
	dev.init_name = "dev0";
	device_initialize(&dev);
	Res win(0x1000, 0x1fff, "win", IORESOURCE_IO), clash(0x1800, 0x18ff, "clash", IORESOURCE_IO);

	ASSERT_EQ(devm_request_resource(&dev, &ioport_resource, &win), 0);
	KlogCapture log;
	EXPECT_EQ(devm_request_resource(&dev, &ioport_resource, &clash), -EBUSY);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{
				       " dev0: resource collision: [io  0x1800-0x18ff] conflicts with win [io  0x1000-0x1fff]"}));

	struct resource *r = devm_request_region(&dev, 0x1100, 0x10, "regs");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &win);
	ASSERT_NE(devm_request_region(&dev, 0x1200, 0x10, "early"), nullptr);
	devm_release_region(&dev, 0x1200, 0x10);
	EXPECT_EQ(children(&win), (std::vector<std::string>{"1100-110f regs"}));

	// Releasing what the device does not hold is a warning.
	unsigned int warnings = ktest_warning_count();
	devm_release_resource(&dev, &clash);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	// The driver detaching gives back the region, then the window.
	EXPECT_EQ(devres_release_everything(&dev), 2);
	EXPECT_EQ(win.parent, nullptr);
	EXPECT_EQ(win.child, nullptr);
}

TEST_F(Resource, list_entries_point_at_the_callers_record_or_their_own)
{
	LIST_HEAD(list);
	Res mine(1, 2);
	struct resource_entry *a = resource_list_create_entry(&mine, 0);
	struct resource_entry *b = resource_list_create_entry(nullptr, 16);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(a->res, &mine);
	EXPECT_EQ(b->res, &b->__res);
	EXPECT_TRUE(list_empty(&a->node));
	memset(b + 1, 0xab, 16);
	list_add_tail(&a->node, &list);
	list_add_tail(&b->node, &list);
	unsigned long live = ktest_slab_live_objects();
	resource_list_free(&list);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(ktest_slab_live_objects(), live - 2);
}

// RAM at [0, 0x4fff] (a hole of non-RAM inside at 0x2000), a window at
// 0x10000 whose first half is RAM, a device at 0x20000.
class ResourceMap : public Resource {
protected:
	Res ram{0x0, 0x4fff, "System RAM", RESF_SYSTEM_RAM_BUSY};
	Res hole{0x2000, 0x27ff, "hole", IORESOURCE_MEM | IORESOURCE_BUSY};
	Res window{0x10000, 0x1ffff, "window", IORESOURCE_MEM};
	Res wram{0x10000, 0x17fff, "System RAM", RESF_SYSTEM_RAM_BUSY};
	Res dev{0x20000, 0x20fff, "dev", IORESOURCE_MEM | IORESOURCE_BUSY};
	void SetUp() override
	{
		Resource::SetUp();
		ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
		ASSERT_EQ(request_resource(&ram, &hole), 0);
		ASSERT_EQ(request_resource(&iomem_resource, &window), 0);
		ASSERT_EQ(request_resource(&window, &wram), 0);
		ASSERT_EQ(request_resource(&iomem_resource, &dev), 0);
	}
	void TearDown() override
	{
		release_resource(&ram);
		release_resource(&window);
		release_resource(&dev);
		Resource::TearDown();
	}
};

TEST_F(ResourceMap, region_intersects_tells_all_none_or_mixed)
{
	struct {
		resource_size_t start;
		size_t size;
		int result;
	} cases[] = {
		// Address space no range claims does not count as other.
		{0x1000, 0x1000, REGION_INTERSECTS}, {0x4000, 0x2000, REGION_INTERSECTS},
		{0x6000, 0x1000, REGION_DISJOINT},   {0x10000, 0x8000, REGION_INTERSECTS},
		{0x17000, 0x2000, REGION_MIXED},     {0x18000, 0x1000, REGION_DISJOINT},
		{0x20000, 0x1000, REGION_DISJOINT},  {0x0, 0x30000, REGION_MIXED},
	};
	for (auto &c : cases)
		EXPECT_EQ(region_intersects(c.start, c.size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), c.result)
			<< std::hex << c.start << "+" << c.size;
	// A descriptor narrows the match.
	dev.desc = IORES_DESC_DEVICE_PRIVATE_MEMORY;
	EXPECT_EQ(region_intersects(0x20000, 0x100, IORESOURCE_MEM, IORES_DESC_DEVICE_PRIVATE_MEMORY),
		  REGION_INTERSECTS);
	EXPECT_EQ(region_intersects(0x0, 0x100, IORESOURCE_MEM, IORES_DESC_DEVICE_PRIVATE_MEMORY), REGION_DISJOINT);
}

TEST_F(ResourceMap, walkers_visit_matching_ranges_clipped_to_the_request)
{
	std::vector<std::pair<unsigned long, unsigned long>> seen;
	auto record = [](struct resource *r, void *arg) {
		((std::vector<std::pair<unsigned long, unsigned long>> *)arg)->push_back({r->start, r->end});
		return 0;
	};
	EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0x800, 0x12fff, &seen, record), 0);
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{0x800, 0x4fff}, {0x10000, 0x12fff}}));

	// Past a match the walk goes on after its end: the hole inside RAM is
	// not visited again. A walk reaching the top of the space stops there
	// instead of wrapping round to 0.
	seen.clear();
	EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_MEM | IORESOURCE_BUSY, 0x1000, 0xffffffffULL, &seen,
				      record),
		  0);
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{
				{0x1000, 0x4fff}, {0x10000, 0x17fff}, {0x20000, 0x20fff}}));
	Res top(0xfffff000, 0xffffffff, "top", IORESOURCE_MEM | IORESOURCE_BUSY);
	ASSERT_EQ(request_resource(&iomem_resource, &top), 0);
	seen.clear();
	EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_MEM | IORESOURCE_BUSY, 0x21000, 0xffffffffULL, &seen,
				      record),
		  0);
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{0xfffff000, 0xffffffff}}));
	release_resource(&top);

	// Nothing matching, or an empty range.
	EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0x30000, 0x40000, &seen, record),
		  -EINVAL);
	EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0x1000, 0x1000, &seen, record), -EINVAL);

	// A non-zero result ends the walk and is returned.
	auto stop = [](struct resource *, void *) { return 7; };
	EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM, 0, 0xfffff, nullptr, stop), 7);

	// RAM runs in whole pages only: a range ending mid-page gives the pages before it.
	wram.end = 0x127ff;
	std::vector<std::pair<unsigned long, unsigned long>> runs;
	auto run = [](unsigned long pfn, unsigned long n, void *arg) {
		((std::vector<std::pair<unsigned long, unsigned long>> *)arg)->push_back({pfn, n});
		return 0;
	};
	EXPECT_EQ(walk_system_ram_range(0, 0x20, &runs, run), 0);
	EXPECT_EQ(runs, (std::vector<std::pair<unsigned long, unsigned long>>{{0, 5}, {0x10, 2}}));
	EXPECT_EQ(page_is_ram(0x4), 1);
	EXPECT_EQ(page_is_ram(0x11), 1);
	EXPECT_EQ(page_is_ram(0x12), 0);
	EXPECT_EQ(page_is_ram(0x20), 0);
	EXPECT_EQ(walk_system_ram_range(0x5, 0, &runs, run), -EINVAL);
}

TEST_F(ResourceMap, exclusive_pages_are_kept_from_user_mappings)
{
	// Exclusive system RAM is exclusive whether claimed or not.
	Res excl(0x30000, 0x30fff, "excl", IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE);
	ASSERT_EQ(request_resource(&iomem_resource, &excl), 0);
	EXPECT_TRUE(iomem_page_is_exclusive(0x30123));
	EXPECT_FALSE(iomem_page_is_exclusive(0x1000));

	// A busy exclusive claim counts only with strict checking.
	struct resource *regs = request_mem_region_exclusive(0x18100, 0x10, "regs");
	ASSERT_NE(regs, nullptr);
	EXPECT_EQ(regs->parent, &window);
	strict_iomem_checks = 0;
	EXPECT_FALSE(iomem_page_is_exclusive(0x18000));
	strict_iomem_checks = 1;
	EXPECT_TRUE(iomem_page_is_exclusive(0x18fff));
	EXPECT_FALSE(iomem_page_is_exclusive(0x19000));
	EXPECT_FALSE(iomem_page_is_exclusive(0x100000000ULL));
	strict_iomem_checks = 0;
	release_mem_region(0x18100, 0x10);
	release_resource(&excl);

	// The switch: "relaxed" off, "strict" on, both strict.
	struct {
		const char *value;
		int strict;
	} cases[] = {{"strict", 1}, {"relaxed", 0}, {"relaxed,strict", 1}, {"other", 1}};
	for (auto &c : cases) {
		char buf[32];
		strscpy(buf, c.value, sizeof(buf));
		EXPECT_EQ(strict_iomem_setup(buf), 1);
		EXPECT_EQ(strict_iomem_checks, c.strict) << c.value;
	}
	strict_iomem_checks = 0;
}

TEST_F(Resource, split_reservations_fill_around_existing_claims)
{
	Res root(0x0, 0xffff, "root", IORESOURCE_IO);
	Res a(0x100, 0x1ff, "a", IORESOURCE_IO), b(0x400, 0x4ff, "b", IORESOURCE_IO);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);

	resource_reserve_split(&root, 0x80, 0x47f, "fw");
	EXPECT_EQ(children(&root), (std::vector<std::string>{"80-ff fw", "100-1ff a", "200-3ff fw", "400-4ff b"}));
	EXPECT_EQ(root.child->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
	// Already claimed whole: nothing is added.
	resource_reserve_split(&root, 0x420, 0x42f, "fw");
	EXPECT_EQ(children(&root).size(), 4u);

	// Partly outside the root: clipped, with the reports.
	KlogCapture log;
	resource_reserve_split(&root, 0xff00, 0x100ff, "late");
	EXPECT_TRUE(log.contains("resource: requested range [0xff00-0x100ff] not in root [io  0x0000-0xffff flags 0x100]"))
		<< log.joined();
	EXPECT_TRUE(log.contains("resource: fixing request to [0xff00-0xffff]"));
	EXPECT_EQ(children(&root).back(), "ff00-ffff late");
	// Wholly outside: nothing.
	log.clear();
	resource_reserve_split(&root, 0x20000, 0x2ffff, "none");
	EXPECT_TRUE(log.contains("not in root"));
	EXPECT_FALSE(log.contains("fixing"));
	EXPECT_EQ(children(&root).size(), 5u);

	for (struct resource *c = root.child; c;) {
		struct resource *next = c->sibling;
		release_resource(c);
		if (c != &a && c != &b)
			kfree(c);
		c = next;
	}
}

TEST_F(ResourceMap, proc_text_shows_addresses_to_the_privileged_only)
{
	Res unnamed(0x20100, 0x201ff, nullptr, IORESOURCE_MEM);
	ASSERT_EQ(request_resource(&dev, &unnamed), 0);

	EXPECT_EQ(proc_text(&iomem_resource, &boot_cred), "00000000-00004fff : System RAM\n"
							   "  00002000-000027ff : hole\n"
							   "00010000-0001ffff : window\n"
							   "  00010000-00017fff : System RAM\n"
							   "00020000-00020fff : dev\n"
							   "  00020100-000201ff : <BAD>\n");

	struct cred user = boot_cred;
	user.cap_effective = {};
	EXPECT_EQ(proc_text(&iomem_resource, &user), "00000000-00000000 : System RAM\n"
						      "  00000000-00000000 : hole\n"
						      "00000000-00000000 : window\n"
						      "  00000000-00000000 : System RAM\n"
						      "00000000-00000000 : dev\n"
						      "  00000000-00000000 : <BAD>\n");

	// A small root prints four digits; the indentation stops deepening at five levels.
	Res small(0, 0xffff, "small", IORESOURCE_IO);
	std::vector<Res> chain;
	chain.reserve(7);
	for (int i = 0; i < 7; i++)
		chain.emplace_back(0x100 + i, 0x1ff - i, "n", IORESOURCE_IO);
	ASSERT_EQ(request_resource(&small, &chain[0]), 0);
	for (int i = 1; i < 7; i++)
		ASSERT_EQ(request_resource(&chain[i - 1], &chain[i]), 0);
	std::string text = proc_text(&small, &boot_cred);
	EXPECT_EQ(text, "0100-01ff : n\n"
			"  0101-01fe : n\n"
			"    0102-01fd : n\n"
			"      0103-01fc : n\n"
			"        0104-01fb : n\n"
			"          0105-01fa : n\n"
			"          0106-01f9 : n\n");
	release_resource(&unnamed);
}

TEST_F(Resource, reserve_switch_claims_up_to_four_ranges)
{
	struct {
		const char *value;
		std::vector<std::string> ports;
		std::vector<std::string> mem;
	} cases[] = {
		// A start with no count is no pair.
		{"0x300", {}, {}},
		{"0x300,0x20", {"300-31f reserved"}, {}},
		// A conflicting pair leaves its slot for the next; a start above
		// 64 KiB is memory; the fifth pair is parsed and ignored.
		{"0x300,0x10,0x400,8,0x20000,0x1000,0x500,4,0x600,4",
		 {"300-31f reserved", "400-407 reserved", "500-503 reserved"},
		 {"20000-20fff reserved"}},
	};
	for (auto &c : cases) {
		char buf[128];
		strscpy(buf, c.value, sizeof(buf));
		EXPECT_EQ(reserve_setup(buf), 1);
		EXPECT_EQ(children(&ioport_resource), c.ports) << c.value;
		EXPECT_EQ(children(&iomem_resource), c.mem) << c.value;
	}
	EXPECT_EQ(ioport_resource.child->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
	EXPECT_EQ(iomem_resource.child->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
	while (ioport_resource.child)
		release_resource(ioport_resource.child);
	while (iomem_resource.child)
		release_resource(iomem_resource.child);
}

} // namespace
