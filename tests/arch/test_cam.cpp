// Low memory in TLB1 CAM entries, over the host's model of the TLB arrays
// (QEMU's e500v2: MMU architecture 1.0, TLB1CFG 0x101cc010, 16 entries).
#include <algorithm>
#include <iterator>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/init.h>
#include <zelvo/memblock.h>
#include <zelvo/vmalloc.h>
#include <arch/cputable.h>
#include <arch/machdep.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/tlb.h>

#define MiB (1UL << 20)

// The entry code's mapping: TLB1 entry 0, 64 MiB at 0xc0000000, protected.
static void load_boot_entry()
{
	host_tlb1[0].mas1 = MAS1_VALID | MAS1_IPROT | 0x800;
	host_tlb1[0].mas2 = 0xc0000000;
	host_tlb1[0].mas3 = 0x15;
}

// Swaps the global memblock for one whose range arrays live in the fixture. TearDown has to put
// the saved copy back, because those arrays go away with the fixture object.
struct cam : testing::Test {
	struct memblock saved;
	struct memblock_range memory[INIT_MEMBLOCK_REGIONS] = {};
	struct memblock_range reserved[INIT_MEMBLOCK_REGIONS] = {};

	void SetUp() override
	{
		saved = memblock;
		fresh();
		// Caches already on, so the processor set-up leaves them alone.
		host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
	}
	void TearDown() override { memblock = saved; }

	// An empty TLB, boot memory without ranges, the boot-time MMU state.
	void fresh()
	{
		// Also called inside loops over cases, so it must reset each global a previous case may
		// have changed. SetUp saves memblock before calling it, otherwise the real one would be
		// lost.
		host_tlb_reset();
		host_msr = 0;
		tlb1_cam_count = 0;
		rodata_protect = true;
		kuap_disabled = false;
		// 768 MiB, the ceiling that shows up in the larger RAM cases below.
		lowmem_limit = 0x30000000;
		memstart_addr = 0;
		std::fill(std::begin(memory), std::end(memory), memblock_range{});
		std::fill(std::begin(reserved), std::end(reserved), memblock_range{});
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		// A count of 1 over a zeroed range is how memblock represents an empty list. A count of 0
		// would break the way it adds the first range.
		memblock.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memory, "memory" };
		memblock.reserved = { 1, INIT_MEMBLOCK_REGIONS, 0, reserved, "reserved" };
	}

	static std::vector<unsigned long> sizes_mib()
	{
		// The limit is the last byte of the block, hence the + 1: 0xc0000000 to 0xc0ffffff gives
		// 16.
		std::vector<unsigned long> v;
		for (unsigned int i = 0; i < tlb1_cam_count; i++)
			v.push_back((cam_block_table[i].limit + 1 - cam_block_table[i].start) / MiB);
		return v;
	}
};

using Sizes = std::vector<unsigned long>;

// Text and read-only data take the first 16 MiB; the rest is split by
// alignment, 256 MiB entries at most, nine entries in all.
TEST_F(cam, lowmem_split_by_ram_size)
{
	// After the first 16 MiB, an address aligned to 16 MiB allows no larger entry until 64 MiB is
	// reached. From there 64 MiB entries run up to 256 MiB, and 256 MiB entries follow. The sum is
	// 4 * 16 + 3 * 64 + 2 * 256 = 768, which is why 1000 MiB of RAM still maps 768.
	const Sizes nine = { 16, 16, 16, 16, 64, 64, 64, 256, 256 };
	struct {
		unsigned long ram_mib;
		Sizes sizes;
		unsigned long mapped_mib;
	} cases[] = {
		{ 128, { 16, 16, 16, 16, 64 }, 128 },
		{ 256, { 16, 16, 16, 16, 64, 64, 64 }, 256 },
		{ 768, nine, 768 },
		{ 1000, nine, 768 },
	};
	for (auto &c : cases) {
		fresh();
		// The fourth argument selects the dry run. It must return the same amount as the real load
		// that follows, so a caller can size low memory before touching the TLB.
		EXPECT_EQ(map_lowmem_in_cams(0, c.ram_mib * MiB, CAM_MAX_ENTRIES, true, true), c.mapped_mib * MiB)
			<< c.ram_mib;
		EXPECT_EQ(tlb1_cam_count, 0u) << "a dry run loads nothing";
		EXPECT_EQ(host_tlb1[0].writes, 0u);

		EXPECT_EQ(map_lowmem_in_cams(0, c.ram_mib * MiB, CAM_MAX_ENTRIES, false, true), c.mapped_mib * MiB);
		EXPECT_EQ(sizes_mib(), c.sizes) << c.ram_mib;
	}
}

TEST_F(cam, entries_are_protected_global_and_final_protections_split_at_the_text)
{
	// Declared up front for the two mismatched remaps at the end of this test.
	ktest_expect_warning("arch/powerpc/mm/cam.cpp:");
	// The new layout overwrites entry 0, the very mapping the code would be running from. The load
	// therefore goes through a copy of it in CAM_TEMP_ENTRY.
	load_boot_entry();
	map_lowmem_in_cams(0, 256 * MiB, CAM_MAX_ENTRIES, false, true);
	ASSERT_EQ(tlb1_cam_count, 7u);
	unsigned long virt = 0xc0000000, phys = 0;
	for (unsigned int i = 0; i < 7; i++) {
		const struct host_tlb_entry &e = host_tlb1[i];
		unsigned long size = cam_block_table[i].limit + 1 - cam_block_table[i].start;
		// With the size masked out, the comparison is exact, so a stray address-space or process
		// id bit would fail it too.
		EXPECT_EQ(e.mas1 & ~(unsigned long)MAS1_TSIZE_MASK, (unsigned long)(MAS1_VALID | MAS1_IPROT)) << i;
		// The size field n means 1024 << n bytes: 16 MiB is n = 14 and 64 MiB is n = 16.
		EXPECT_EQ(1024UL << ((e.mas1 & MAS1_TSIZE_MASK) >> MAS1_TSIZE_SHIFT), size) << i;
		EXPECT_EQ(e.mas2, virt) << "cached, not guarded, big-endian";
		EXPECT_EQ(e.mas3, phys | MAS3_SR | MAS3_SW | MAS3_SX) << i;
		// The next-victim field names the entry after this one.
		EXPECT_EQ(tlb1_cam_images[i].mas0 & MAS0_NV_MASK, i + 1);
		virt += size;
		phys += size;
	}
	// The copy the load ran through is gone and space 0 is back.
	EXPECT_EQ(host_tlb1[CAM_TEMP_ENTRY].writes, 2u);
	EXPECT_FALSE(host_tlb1[CAM_TEMP_ENTRY].mas1 & MAS1_VALID);
	EXPECT_EQ(host_msr & (MSR_IS | MSR_DS), 0u);

	// The final remap works from lowmem_limit, which fresh() left at 768 MiB. It has to match the
	// 256 MiB loaded above or the remap would warn.
	lowmem_limit = 256 * MiB;
	unsigned int warnings = ktest_warning_count();
	lowmem_cams_remap_final();
	EXPECT_EQ(ktest_warning_count(), warnings);
	// The mask 0x3f keeps the permission bits and drops the physical address that shares the word.
	EXPECT_EQ(host_tlb1[0].mas3 & 0x3f, (unsigned long)(MAS3_SR | MAS3_SX)) << "text: read-only, executable";
	for (unsigned int i = 1; i < 7; i++)
		EXPECT_EQ(host_tlb1[i].mas3 & 0x3f, (unsigned long)(MAS3_SR | MAS3_SW)) << "no execute: " << i;
	EXPECT_EQ(sizes_mib(), (Sizes{ 16, 16, 16, 16, 64, 64, 64 }));

	// A final layout that needs more entries, or maps another amount, warns.
	tlb1_cam_count = 5;
	// The layout needs seven entries but five are recorded as loaded, so exactly one more warning
	// is due.
	lowmem_cams_remap_final();
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	tlb1_cam_count = 7;
	lowmem_limit = 200 * MiB;
	lowmem_cams_remap_final();
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
}

TEST_F(cam, without_strict_protection_the_text_gets_no_entry_of_its_own)
{
	// Must come after SetUp, because fresh() turns the protection on. Without a boundary at 16
	// MiB, the 256 MiB are aligned at both ends and fit a single entry.
	rodata_protect = false;
	map_lowmem_in_cams(0, 256 * MiB, CAM_MAX_ENTRIES, false, true);
	EXPECT_EQ(sizes_mib(), (Sizes{ 256 }));
}

TEST_F(cam, block_mapped_lookups)
{
	// RAM starts above zero so that a result of 0 can stand for a miss alone. The distance between
	// the two views is 0xb0000000, so 0xc0001234 pairs with 0x10001234, and 128 MiB end at
	// 0xc7ffffff and 0x17ffffff.
	memstart_addr = 0x10000000;
	map_lowmem_in_cams(memstart_addr, 128 * MiB, CAM_MAX_ENTRIES, false, true);
	EXPECT_EQ(block_mapped_virt_to_phys(0xc0000000), 0x10000000ul);
	EXPECT_EQ(block_mapped_virt_to_phys(0xc7ffffff), 0x17fffffful);
	EXPECT_EQ(block_mapped_virt_to_phys(0xc8000000), 0ul) << "above the last entry";
	EXPECT_EQ(block_mapped_phys_to_virt(0x10001234), 0xc0001234ul);
	EXPECT_EQ(block_mapped_phys_to_virt(0x0fffffff), 0ul);
	EXPECT_EQ(block_mapped_phys_to_virt(0x18000000), 0ul);
}

TEST_F(cam, entry_size_by_mmu_version)
{
	// The result is the smallest of what remains, what both addresses are aligned to and what the
	// hardware allows. In version 1.0, 8 MiB drop to 4 MiB, the next power of four, and a physical
	// address aligned to 2 MiB allows 1 MiB. A size field of 7 caps the entry at 4^7 KiB = 16 MiB.
	// In the last row TLB1PS has bit 10 set, and 1 KiB << 10 is the 1 MiB expected.
	struct {
		unsigned long remaining, virt, phys, mmucfg, tlb1cfg, tlb1ps, size;
	} cases[] = {
		// Version 1.0: powers of 4 KiB times 4, limited by TLB1CFG's size field.
		{ 8 * MiB, 0xc0000000, 0, 0, 0x101cc010, 0, 4 * MiB },
		{ 1024 * MiB, 0xc0000000, 0, 0, 0x101cc010, 0, 1024 * MiB },
		{ 1024 * MiB, 0xc0000000, 0, 0, 0x1017c010, 0, 16 * MiB },
		{ 256 * MiB, 0xc0000000, 0x00200000, 0, 0x101cc010, 0, 1 * MiB },
		// Later versions: any power of two TLB1PS allows.
		{ 8 * MiB, 0xc0000000, 0, 1, 0x101cc010, 0x00010000, 8 * MiB },
		{ 8 * MiB, 0xc0000000, 0, 1, 0x101cc010, 0x00000400, 1 * MiB },
	};
	for (auto &c : cases) {
		host_sprs[SPRN_MMUCFG] = c.mmucfg;
		host_sprs[SPRN_TLB1CFG] = c.tlb1cfg;
		host_sprs[SPRN_TLB1PS] = c.tlb1ps;
		EXPECT_EQ(cam_entry_size(c.remaining, c.virt, c.phys), c.size)
			<< std::hex << c.remaining << " " << c.phys << " " << c.tlb1cfg;
	}
}

// At file scope because the progress hook is a plain function without a context argument.
static std::vector<unsigned short> progress_codes;
static void record_progress(char *text, unsigned short code) { progress_codes.push_back(code); }

// The whole MMU step of the entry code, over RAM from the device tree.
TEST_F(cam, mmu_start_up_maps_low_memory_and_drops_what_the_entries_cannot_reach)
{
	struct {
		unsigned long ram_mib;
		const char *message;
		unsigned long kept_mib;
	} cases[] = {
		{ 256, "Memory CAM mapping: 16/16/16/16/64/64/64 Mb, residual: 0Mb", 256 },
		{ 1000, "Memory CAM mapping: 16/16/16/16/64/64/64/256/256 Mb, residual: 232Mb", 768 },
	};
	// Needed before mmu_start_up(), which consults the features of the identified processor.
	identify_cpu_spec(0, 0x80210022);
	for (auto &c : cases) {
		// fresh() empties both the TLB and memblock, so the boot entry and the RAM can be put in
		// only after it.
		fresh();
		load_boot_entry();
		memblock_add(0, c.ram_mib * MiB);
		// A non-zero start value, so that the 0 expected later proves the register was written.
		host_sprs[SPRN_PID] = 7;
		KlogCapture log;
		progress_codes.clear();
		ppc_md.progress = record_progress;
		mmu_start_up();
		// Cleared so that a start-up in another test does not record into this list.
		ppc_md.progress = nullptr;
		EXPECT_EQ(progress_codes, (std::vector<unsigned short>{ 0x111, 0x300, 0x301, 0x211 }));
		std::string text = log.joined();
		EXPECT_NE(text.find(c.message), std::string::npos) << text;
		EXPECT_NE(text.find("Activating Kernel Userspace Access Protection"), std::string::npos);
		EXPECT_NE(text.find("Activating Kernel Userspace Execution Prevention"), std::string::npos);
		EXPECT_EQ(host_sprs[SPRN_PID], 0ul) << "user access locked";
		// For 1000 MiB of RAM the nine entries reach 768, and the remaining 232 are the residual
		// in the message. The limit, the mapped size and the memblock total must agree, or memory
		// without a mapping could be handed out.
		EXPECT_EQ(lowmem_limit, c.kept_mib * MiB);
		EXPECT_EQ(lowmem_mapped_size, c.kept_mib * MiB);
		EXPECT_EQ(memblock_memory_total(), c.kept_mib * MiB) << "RAM beyond low memory is not used";
		EXPECT_EQ(memblock.current_limit, c.kept_mib * MiB);
		EXPECT_EQ(ioremap_bot, FIXADDR_START);
		EXPECT_EQ(host_sprs[SPRN_L1CSR1] & 0x102, 0x102ul) << "instruction cache invalidated";
		EXPECT_EQ(host_msr & (MSR_IS | MSR_DS), 0u);
	}
}

TEST_F(cam, nosmap_leaves_user_access_unprotected)
{
	identify_cpu_spec(0, 0x80210022);
	load_boot_entry();
	memblock_add(0, 256 * MiB);
	KlogCapture log;
	// Has to run between identification, which adds the KUAP feature, and mmu_start_up(), which
	// acts on it.
	EXPECT_EQ(nosmap_setup(nullptr), 0);
	// The option is accepted, yet execution prevention is still reported as active below.
	EXPECT_EQ(nosmep_setup(nullptr), 0);
	mmu_start_up();
	std::string text = log.joined();
	EXPECT_NE(text.find("Disabling Kernel Userspace Access Protection"), std::string::npos);
	EXPECT_EQ(text.find("Activating Kernel Userspace Access Protection"), std::string::npos);
	EXPECT_NE(text.find("Activating Kernel Userspace Execution Prevention"), std::string::npos);
	EXPECT_FALSE(cur_cpu_spec->mmu_features & MMU_FTR_KUAP);
}

TEST_F(cam, initial_limit_is_the_entry_mapping)
{
	// The limit is the smaller of the RAM size and the 64 MiB the entry code maps.
	initial_memory_limit_set(0, 256 * MiB);
	EXPECT_EQ(memblock.current_limit, 64 * MiB);
	initial_memory_limit_set(0, 32 * MiB);
	EXPECT_EQ(memblock.current_limit, 32 * MiB);
}
