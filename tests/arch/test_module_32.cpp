// Module relocation on objects made by clang for the target: trampoline
// sizing, the relocation types, trampoline sharing and the refusals.
#include "ppc_elf.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>
#include <arch/code-patching.h>
#include <arch/cputable.h>
#include <arch/reg.h>

struct module_32 : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
		identify_cpu_spec(0, 0x80210022);
	}
};

// A target a relative branch cannot reach from anywhere in buf.
static u32 far_from(const std::vector<u8> &buf) { return ((u32)(unsigned long)buf.data() ^ 0x80000000U) & ~3U; }

static unsigned long branch_target(u32 addr)
{
	alignas(4) u32 w = be32(insn_at(addr));
	return branch_target_of(&w) - (unsigned long)&w + addr;
}

struct plt_words {
	u32 w[4];
};
static plt_words plt_to(u32 target)
{
	return { { 0x3d800000U | ((target + 0x8000U) >> 16), 0x398c0000U | (target & 0xffff), 0x7d8903a6U,
		   0x4e800420U } };
}
static bool plt_entry_is(u32 addr, u32 target)
{
	plt_words want = plt_to(target);
	for (int i = 0; i < 4; i++)
		if (insn_at(addr + 4 * i) != want.w[i])
			return false;
	return true;
}

TEST_F(module_32, trampolines_are_sized_per_distinct_call)
{
	PpcObject o(OBJ_MODULE_CALLS);
	ASSERT_EQ(module_size_plt_sections(o.hdr, o.sechdrs, o.secstrings, &o.mod), 0);
	EXPECT_EQ(o.name(o.mod.arch.core_plt_section), ".plt");
	EXPECT_EQ(o.name(o.mod.arch.init_plt_section), ".init.plt");
	// Resident: far_fn, far_fn + 8 and near_fn; the debug section's call
	// does not count. Init: far_fn and other_fn.
	EXPECT_EQ(be32(o.sechdrs[o.mod.arch.core_plt_section].sh_size), 3u * 16);
	EXPECT_EQ(be32(o.sechdrs[o.mod.arch.init_plt_section].sh_size), 2u * 16);
}

TEST_F(module_32, relocations_are_applied)
{
	PpcObject o(OBJ_MODULE_CALLS);
	u32 far = 0, near = 0;
	ASSERT_EQ(module_size_plt_sections(o.hdr, o.sechdrs, o.secstrings, &o.mod), 0);
	o.layout();
	far = far_from(o.core);
	near = be32(o.sechdrs[o.find(".text")].sh_addr) + 0x100000; // 1 MiB on: within reach
	const u32 data = 0x12348765;
	o.resolve({ { "far_fn", far }, { "near_fn", near }, { "other_fn", far + 0x100 }, { "data_sym", data } });
	ASSERT_EQ(o.relocate(), 0);

	u32 calls = o.symbol("calls");
	u32 plt = be32(o.sechdrs[o.mod.arch.core_plt_section].sh_addr);
	// Relocations are applied in sorted order, so which entry a target
	// gets is not fixed: two calls to far_fn share one, far_fn + 8 has
	// another, and the near call took none (the third stays free).
	u32 to_far = branch_target(calls), to_far8 = branch_target(calls + 8);
	EXPECT_EQ(branch_target(calls + 4), to_far);
	EXPECT_NE(to_far, to_far8);
	for (u32 e : { to_far, to_far8 })
		EXPECT_TRUE(e == plt || e == plt + 16) << std::hex << e;
	EXPECT_TRUE(plt_entry_is(to_far, far));
	EXPECT_TRUE(plt_entry_is(to_far8, far + 8));
	EXPECT_EQ(insn_at(plt + 32), 0u) << "the near call took no entry";
	EXPECT_EQ(branch_target(calls + 12), near) << "patched directly";
	EXPECT_EQ(insn_at(calls + 12) & 0xfc000003u, 0x48000001u) << "still bl";

	EXPECT_EQ(insn_at(calls + 16), 0x3c600000u | 0x1235) << "lis r3,data@ha";
	EXPECT_EQ(insn_at(calls + 20), 0x38630000u | 0x8765) << "addi r3,r3,data@l";
	EXPECT_EQ(insn_at(calls + 24), 0x3c800000u | 0x1234) << "lis r4,data@h";

	u32 words = o.symbol("words");
	EXPECT_EQ(insn_at(words), data) << "ADDR32";
	EXPECT_EQ(insn_at(words + 4), data - (words + 4)) << "REL32";

	// Init code has trampolines of its own.
	u32 init = o.symbol("init_calls");
	u32 init_plt = be32(o.sechdrs[o.mod.arch.init_plt_section].sh_addr);
	u32 a = branch_target(init), b = branch_target(init + 4);
	EXPECT_TRUE((a == init_plt && b == init_plt + 16) || (a == init_plt + 16 && b == init_plt));
	EXPECT_TRUE(plt_entry_is(a, far));
	EXPECT_TRUE(plt_entry_is(b, far + 0x100));
}

// The search for a free entry stops at the end of the section.
TEST_F(module_32, full_trampoline_section_is_an_error)
{
	PpcObject o(OBJ_MODULE_CALLS);
	ASSERT_EQ(module_size_plt_sections(o.hdr, o.sechdrs, o.secstrings, &o.mod), 0);
	Elf32_Shdr &plt = o.sechdrs[o.mod.arch.core_plt_section];
	plt.sh_size = be32(16);
	o.layout();
	u32 far = far_from(o.core);
	o.resolve({ { "far_fn", far }, { "near_fn", far }, { "other_fn", far }, { "data_sym", 0 } });
	EXPECT_EQ(o.relocate(), -14);
	u32 base = be32(plt.sh_addr);
	EXPECT_TRUE(plt_entry_is(base, far));
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(insn_at(base + 16 + 4 * i), 0u) << "nothing written past the section";
}

TEST_F(module_32, refusals)
{
	KlogCapture log;
	PpcObject bad(OBJ_MODULE_BAD);
	EXPECT_EQ(bad.load({ { "far_fn", 0 } }), -8) << "no .init.plt, though no init code either";
	EXPECT_TRUE(log.contains("module_32: Module doesn't contain .plt or .init.plt sections."));

	PpcObject rel14(OBJ_MODULE_REL14);
	EXPECT_EQ(rel14.load({ { "far_fn", 0x1000 } }), -8);
	EXPECT_TRUE(log.contains("module_32: fixture: unknown ADD relocation: 11")) << log.joined();
}

// A field misaligned for its width, or one whose word lies outside its
// section, is refused before anything is stored there.
TEST_F(module_32, misaligned_or_outside_fields_are_refused)
{
	const u32 end = ~0U; // the target section's size
	struct {
		const char *what;
		unsigned int type;
		u32 offset; // added to the field's own, or end for the section's size
	} cases[] = {
		{"REL32 at an odd byte", R_PPC_REL32, 1},
		{"ADDR32 at a halfword", R_PPC_ADDR32, 2},
		{"REL24 inside its instruction", R_PPC_REL24, 2},
		{"ADDR16_LO at an odd byte", R_PPC_ADDR16_LO, 1},
		{"REL32 at the section's end", R_PPC_REL32, end},
		{"ADDR16_HA at the section's end", R_PPC_ADDR16_HA, end},
		{"REL32 wrapping the address space", R_PPC_REL32, 0xfffffff8U},
	};
	for (auto &c : cases) {
		PpcObject o(OBJ_MODULE_CALLS);
		Elf32_Rela *rela = nullptr;
		unsigned int target = 0;
		for (unsigned int i = 1; i < o.count() && !rela; i++) {
			if (be32(o.sechdrs[i].sh_type) != SHT_RELA || !(be32(o.sechdrs[be32(o.sechdrs[i].sh_info)].sh_flags) & SHF_ALLOC))
				continue;
			auto *r = (Elf32_Rela *)(o.file.data() + be32(o.sechdrs[i].sh_offset));
			for (u32 n = 0; n < be32(o.sechdrs[i].sh_size) / sizeof(*r) && !rela; n++)
				if (ELF32_R_TYPE(be32(r[n].r_info)) == c.type)
					rela = &r[n], target = be32(o.sechdrs[i].sh_info);
		}
		ASSERT_NE(rela, nullptr) << c.what;
		u32 size = be32(o.sechdrs[target].sh_size);
		rela->r_offset = be32(c.offset == end ? size : be32(rela->r_offset) + c.offset);
		std::vector<u8> before(o.file.data() + be32(o.sechdrs[target].sh_offset),
				       o.file.data() + be32(o.sechdrs[target].sh_offset) + size);

		KlogCapture log;
		u32 far = 0x40000000;
		EXPECT_EQ(o.load({ { "far_fn", far }, { "near_fn", far }, { "other_fn", far }, { "data_sym", 0x1234 } }), -8)
			<< c.what;
		EXPECT_TRUE(log.contains("is misaligned or outside its section")) << c.what << ": " << log.joined();
		if (c.type == R_PPC_REL32) {
			// The word relocation sorts first of its section (by info,
			// descending): refused, it leaves the data as the object had it.
			const u8 *now = (const u8 *)(unsigned long)be32(o.sechdrs[target].sh_addr);
			EXPECT_TRUE(std::equal(before.begin(), before.end(), now)) << c.what;
		}
	}
}

TEST_F(module_32, module_memory_lies_between_the_vmalloc_start_and_ioremap_bot)
{
	void *p = module_alloc(3 * 4096);
	ASSERT_NE(p, nullptr);
	EXPECT_GE((unsigned long)p, VMALLOC_START);
	EXPECT_LT((unsigned long)p + 3 * 4096, ioremap_bot);
	vfree(p);
}
