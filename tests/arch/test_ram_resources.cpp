// RAM in the resource tree: one busy "System RAM" range per boot-memory
// range, which page_is_ram and ioremap's RAM check read.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kwarn.h"
#include <zelvo/ioport.h>
#include <zelvo/memblock.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <arch/mmu.h>

static std::vector<std::string> ram_resources()
{
	std::vector<std::string> v;
	for (const struct resource *r = iomem_resource.child; r; r = r->sibling) {
		char buf[96];
		snprintf(buf, sizeof(buf), "%#x-%#x %s %#lx", r->start, r->end, r->name, r->flags);
		v.push_back(buf);
	}
	return v;
}

static void release_all()
{
	while (struct resource *r = iomem_resource.child) {
		release_resource(r);
		kfree(r);
	}
}

TEST(ram_resources, one_system_ram_range_per_memory_range)
{
	ktest_expect_warning("arch/powerpc/mm/ram_resources.cpp:");
	ktest_boot();
	// 256 MiB at physical 0, one range.
	memblock_add(64UL << 20, 192UL << 20);
	ASSERT_EQ(memblock.memory.cnt, 1ul);

	EXPECT_EQ(system_ram_resources_add(), 0);
	EXPECT_EQ(ram_resources(), std::vector<std::string>{ "0x0-0xfffffff System RAM 0x81000200" });
	EXPECT_TRUE(page_is_ram(0));
	EXPECT_TRUE(page_is_ram(0xffff));
	EXPECT_FALSE(page_is_ram(0x10000));
	EXPECT_FALSE(page_is_ram(0xe0000));

	// A range already taken is a warning; the walk goes on.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(system_ram_resources_add(), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(ram_resources().size(), 1u);
	release_all();

	// Without memory for the record the walk ends with a warning.
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(system_ram_resources_add(), 0);
	}
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
	EXPECT_EQ(iomem_resource.child, nullptr);
	EXPECT_FALSE(page_is_ram(0));
}
