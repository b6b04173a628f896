// Feature fix-ups on buffers of instruction words, then on the real
// invalidation routines and the real user-access bracket, assembled for
// the target and loaded as a module would be.
#include "ppc_elf.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/sprintf.h>
#include <arch/code-patching.h>
#include <arch/cputable.h>
#include <arch/feature-fixups.h>
#include <arch/reg.h>

static constexpr u32 NOP = 0x60000000;
static constexpr u32 SECTION_WORD = 0x38600001; // li r3,1
static constexpr u32 ALT_WORD = 0x38600002;     // li r3,2

static u32 get(const u32 *p) { return be32(*p); }
static void put(u32 *p, u32 v) { *p = be32(v); }

static __be32 off(const void *rec, const void *target)
{
	return be32((u32)((unsigned long)target - (unsigned long)rec));
}

// Words of text, with a section and an alternative inside, and records.
struct fixup_text {
	alignas(4) u32 w[64] = {};
	feature_fixup_entry rec[4] = {};
	unsigned int nrec = 0;

	void record(u32 mask, u32 value, unsigned s, unsigned e, unsigned as, unsigned ae)
	{
		feature_fixup_entry *f = &rec[nrec++];
		f->mask = be32(mask);
		f->value = be32(value);
		f->start_off = off(f, &w[s]);
		f->end_off = off(f, &w[e]);
		f->alt_start_off = off(f, &w[as]);
		f->alt_end_off = off(f, &w[ae]);
	}
	void apply(unsigned long value, unsigned long mask = ~0UL)
	{
		feature_fixups_apply_masked(value, mask, rec, rec + nrec);
	}
};

struct feature_fixups : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
		identify_cpu_spec(0, 0x80210022);
	}
};

// Section in words 0-3, alternative (two words) in 10-11.
TEST_F(feature_fixups, section_stays_or_takes_the_alternative)
{
	struct {
		const char *what;
		u32 mask, value;
		unsigned long features, apply_mask;
		bool patched;
	} cases[] = {
		{ "feature present as required", 0x200, 0x200, 0x200, ~0UL, false },
		{ "feature absent as required", 0x200, 0, 0x10, ~0UL, false },
		{ "feature missing", 0x200, 0x200, 0x10, ~0UL, true },
		{ "record mask 0 matches all", 0, 0, 0xffffffff, ~0UL, false },
		{ "applied mask 0 matches all", 0x200, 0x200, 0, 0, false },
		{ "applied mask excludes the record's bit", 0x80000, 0x80000, 0, 0x200, false },
	};
	for (auto &c : cases) {
		fixup_text t;
		for (int i = 0; i < 4; i++)
			put(&t.w[i], SECTION_WORD);
		put(&t.w[10], ALT_WORD);
		put(&t.w[11], ALT_WORD + 1);
		t.record(c.mask, c.value, 0, 4, 10, 12);
		t.apply(c.features, c.apply_mask);
		std::vector<u32> got;
		for (int i = 0; i < 4; i++)
			got.push_back(get(&t.w[i]));
		std::vector<u32> want = c.patched ? std::vector<u32>{ ALT_WORD, ALT_WORD + 1, NOP, NOP }
						  : std::vector<u32>(4, SECTION_WORD);
		EXPECT_EQ(got, want) << c.what;
	}
}

TEST_F(feature_fixups, empty_alternative_leaves_nops)
{
	fixup_text t;
	put(&t.w[0], SECTION_WORD);
	put(&t.w[1], SECTION_WORD);
	put(&t.w[2], SECTION_WORD);
	t.record(0x200, 0x200, 0, 2, 2, 2);
	t.apply(0);
	EXPECT_EQ(get(&t.w[0]), NOP);
	EXPECT_EQ(get(&t.w[1]), NOP);
	EXPECT_EQ(get(&t.w[2]), SECTION_WORD) << "the word after the section";
}

// A branch within the alternative moves with it; one leaving it still
// reaches its target from the section.
TEST_F(feature_fixups, branches_in_the_alternative)
{
	fixup_text t;
	for (int i = 0; i < 5; i++)
		put(&t.w[i], SECTION_WORD);
	put(&t.w[20], ALT_WORD);
	put(&t.w[21], 0x4082fffc); // bne 1b, to word 20
	put(&t.w[22], 0x48000000 | (u32)((40 - 22) * 4)); // b word 40, outside
	put(&t.w[23], 0x48000004); // b to word 24, the alternative's end: outside
	t.record(0x1, 0x1, 0, 5, 20, 24);
	t.apply(0);
	EXPECT_EQ(get(&t.w[1]), 0x4082fffcu) << "inside: copied unchanged, still to the word before it";
	EXPECT_EQ(branch_target_of(&t.w[2]), (unsigned long)&t.w[40]) << "outside: re-encoded";
	EXPECT_EQ(branch_target_of(&t.w[3]), (unsigned long)&t.w[24]) << "to the end: re-encoded";
	EXPECT_EQ(get(&t.w[4]), NOP);
}

TEST_F(feature_fixups, unpatchable_sections_are_reported_and_later_ones_still_patched)
{
	ktest_expect_warning("arch/powerpc/kernel/feature-fixups.cpp:");
	// A conditional branch out of an alternative 48 KiB away cannot reach
	// its target from the section: the copy stops at it.
	std::vector<u32> far(16 * 1024);
	u32 *sec = far.data(), *alt = far.data() + 12 * 1024;
	feature_fixup_entry rec[3] = {};
	for (int i = 0; i < 4; i++)
		put(&sec[i], SECTION_WORD);
	put(&alt[0], ALT_WORD);
	put(&alt[1], 0x41820000 | 0x40); // beq +0x40, outside the alternative
	auto set = [&](feature_fixup_entry *f, u32 *s, u32 *e, u32 *as, u32 *ae) {
		f->mask = be32(1);
		f->value = be32(1);
		f->start_off = off(f, s);
		f->end_off = off(f, e);
		f->alt_start_off = off(f, as);
		f->alt_end_off = off(f, ae);
	};
	set(&rec[0], sec, sec + 4, alt, alt + 2);
	// An alternative longer than its section.
	put(&sec[8], SECTION_WORD);
	set(&rec[1], sec + 8, sec + 9, alt + 4, alt + 6);
	// A good one after both.
	put(&sec[16], SECTION_WORD);
	put(&alt[8], ALT_WORD);
	set(&rec[2], sec + 16, sec + 17, alt + 8, alt + 9);

	// Real addresses in the message, to tell the records apart.
	no_hash_pointers = true;
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	feature_fixups_apply(0, rec, rec + 3);
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
	char line[128];
	snprintf(line, sizeof(line), "Unable to patch feature section at %p - %p with %p - %p", (void *)sec,
		 (void *)(sec + 4), (void *)alt, (void *)(alt + 2));
	EXPECT_TRUE(log.contains(line)) << log.joined();
	snprintf(line, sizeof(line), "Unable to patch feature section at %p - %p with %p - %p", (void *)(sec + 8),
		 (void *)(sec + 9), (void *)(alt + 4), (void *)(alt + 6));
	EXPECT_TRUE(log.contains(line)) << log.joined();
	no_hash_pointers = false;
	EXPECT_EQ(get(&sec[0]), ALT_WORD) << "words before the branch were copied";
	EXPECT_EQ(get(&sec[1]), SECTION_WORD) << "the rest is left as it was";
	EXPECT_EQ(get(&sec[8]), SECTION_WORD) << "a too long alternative changes nothing";
	EXPECT_EQ(get(&sec[16]), ALT_WORD);
}

TEST_F(feature_fixups, single_instruction_tables)
{
	alignas(4) u32 w[8];
	for (auto &x : w)
		put(&x, 0x7c0004ac); // sync
	__be32 lw[1] = { off(&lw[0], &w[0]) };
	lwsync_fixups_apply(0x10010108, lw, lw + 1);
	EXPECT_EQ(get(&w[0]), 0x7c0004acu) << "no lwsync on these cores";
	lwsync_fixups_apply(0x80, lw, lw + 1);
	EXPECT_EQ(get(&w[0]), 0x7c2004acu);

	__be32 nospec[1] = { off(&nospec[0], &w[2]) };
	KlogCapture log;
	barrier_nospec_fixups_apply_range(1, nospec, nospec + 1);
	EXPECT_EQ(get(&w[2]), 0x4c00012cu);
	EXPECT_EQ(get(&w[3]), 0x7c0004acu);
	EXPECT_TRUE(log.contains("barrier-nospec: using isync; sync as speculation barrier"));
	barrier_nospec_fixups_apply_range(0, nospec, nospec + 1);
	EXPECT_EQ(get(&w[2]), NOP);
	EXPECT_EQ(get(&w[3]), NOP);
	EXPECT_EQ(get(&w[4]), 0x7c0004acu);
}

TEST_F(feature_fixups, mmu_update_records_the_masked_bits)
{
	feature_fixups_apply_boot();
	EXPECT_EQ(patched_mmu_features, 0x20210u);
	cur_cpu_spec->mmu_features &= ~MMU_FTR_KUAP;
	cur_cpu_spec->mmu_features |= MMU_FTR_USE_TLBILX; // not under the mask
	mmu_feature_fixups_update(MMU_FTR_KUAP);
	EXPECT_EQ(patched_mmu_features, 0x20010u);

	unsigned int warnings = ktest_warning_count();
	KlogCapture log;
	feature_patching_check();
	EXPECT_TRUE(log.contains("MMU features changed after feature patching!"));
	EXPECT_FALSE(log.contains("CPU features changed after feature patching!"));
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

// The real routines: tlb_low.S and the bracket of <arch/uaccess.h>.
static void fixups_load(PpcObject &o)
{
	o.layout();
	o.resolve({});
	ASSERT_EQ(o.relocate(), 0);
	ASSERT_EQ(module_finalize(o.hdr, o.sechdrs, &o.mod), 0);
}

static std::vector<u32> words(u32 addr, int n)
{
	std::vector<u32> v;
	for (int i = 0; i < n; i++)
		v.push_back(insn_at(addr + 4 * i));
	return v;
}

TEST_F(feature_fixups, e500v2_pid_invalidation_becomes_the_flash)
{
	ASSERT_EQ(cur_cpu_spec->mmu_features, 0x20210u);
	PpcObject o(OBJ_TLB_LOW);
	fixups_load(o);
	const std::vector<u32> flash = {
		0x38600066, // li r3,0x66
		0x7c74fba6, // mtspr MMUCSR0,r3
		0x7c74faa6, // mfspr r3,MMUCSR0
		0x70630066, // andi. r3,r3,0x66
		0x4082fff8, // bne back to the mfspr
		NOP,        NOP, NOP,
		0x7c0004ac, // msync
		0x4c00012c, // isync
		0x4e800020, // blr
	};
	EXPECT_EQ(words(o.symbol("tlb_invalidate_pid"), 11), flash);
	// Without tlbilx the address invalidation keeps its search.
	EXPECT_EQ(insn_at(o.symbol("tlb_invalidate_va") + 20), 0x7c001f24u) << "tlbsx";
}

TEST_F(feature_fixups, tlbilx_cores_keep_the_invalidation_by_context)
{
	cur_cpu_spec->mmu_features |= MMU_FTR_USE_TLBILX;
	PpcObject o(OBJ_TLB_LOW);
	fixups_load(o);
	EXPECT_EQ(insn_at(o.symbol("tlb_invalidate_pid") + 20), 0x7c200024u) << "tlbilx by context";
	std::vector<u32> va = words(o.symbol("tlb_invalidate_va") + 20, 10);
	EXPECT_EQ(va[0], 0x7c601824u) << "tlbilx by address";
	EXPECT_EQ(std::vector<u32>(va.begin() + 1, va.end() - 1), std::vector<u32>(8, NOP));
	EXPECT_EQ(va[9], 0x7c0004acu) << "msync after the section";
}

TEST_F(feature_fixups, user_access_bracket_follows_kuap)
{
	for (bool kuap : { true, false }) {
		if (!kuap)
			cur_cpu_spec->mmu_features &= ~MMU_FTR_KUAP;
		PpcObject o(OBJ_KUAP_BRACKET);
		fixups_load(o);
		int pid_writes = 0, nops = 0;
		// The window reads the task's context id first: scan to the return.
		for (u32 insn : words(o.symbol("user_window"), 16)) {
			if (insn == 0x4e800020) // blr
				break;
			unsigned int spr = ((insn >> 16) & 0x1f) | (((insn >> 11) & 0x1f) << 5);
			pid_writes += (insn & 0xfc0007fe) == 0x7c0003a6 && spr == SPRN_PID;
			nops += insn == NOP;
		}
		EXPECT_EQ(pid_writes, kuap ? 2 : 0) << "KUAP " << kuap;
		EXPECT_EQ(nops, kuap ? 0 : 4) << "KUAP " << kuap;
	}
}
