// Instruction patching: branch encodings and their limits, the direct
// store before the text-poke area exists and the alias page after.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/cpuhotplug.h>
#include <zelvo/jump_label.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <arch/cache.h>
#include <arch/code-patching.h>
#include <arch/irqflags.h>
#include <arch/patch.h>
#include <arch/pgtable.h>

int arch_vmap_page(unsigned long addr, struct page *page);
void arch_vunmap_page(unsigned long addr);

// Instructions lie in memory in big-endian order, so the tests go through this pair instead of
// reading the words directly.
static u32 get(const u32 *p) { return __builtin_bswap32(*p); }
static void put(u32 *p, u32 v) { *p = __builtin_bswap32(v); }

// gtest builds a new fixture object for each test, so text starts out zeroed each time. The boot
// in SetUpTestSuite happens once and is shared.
struct code_patching : ::testing::Test {
	alignas(4) u32 text[16] = {};
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(code_patching, branch_encoding_and_reach)
{
	u32 *at = &text[4];
	unsigned long a = (unsigned long)at;
	// An unconditional branch holds a signed 26-bit byte offset whose two low bits are zero, so it
	// reaches from -0x02000000 to +0x01fffffc. Backwards by 8 with link gives 0x48000000 |
	// 0x03fffff8 | 1 = 0x4bfffff9. The absolute form stores the target itself and sets bit 2. An
	// offset of 6 fails because it is not a multiple of 4.
	struct {
		unsigned long target;
		int flags;
		int fail;
		u32 instr;
	} cases[] = {
		{ a + 8, 0, 0, 0x48000008 },
		{ a - 8, BRANCH_SET_LINK, 0, 0x4bfffff9 },
		{ a + 0x01fffffc, 0, 0, 0x49fffffc },
		{ a - 0x02000000, 0, 0, 0x4a000000 },
		{ a + 0x02000000, 0, 1, 0 },
		{ a + 6, 0, 1, 0 },
		{ 0x100, BRANCH_ABSOLUTE, 0, 0x48000102 },
	};
	for (auto &c : cases) {
		u32 instr = 0;
		EXPECT_EQ(branch_create(&instr, at, c.target, c.flags), c.fail) << std::hex << c.target - a;
		if (!c.fail) {
			EXPECT_EQ(instr, c.instr);
			// A relative branch can only be decoded at the address it was made for, so it is
			// stored there first.
			put(at, instr);
			EXPECT_EQ(branch_target_of(at), c.target);
		}
	}

	u32 instr = 0;
	// The conditional form has a signed 16-bit offset, from -0x8000 to +0x7ffc, which puts +0x8000
	// just out of reach.
	EXPECT_EQ(branch_create_conditional(&instr, at, a + 0x7ffc, BRANCH_COND_NE), 0);
	EXPECT_EQ(instr, 0x40827ffcu) << "bne";
	put(at, instr);
	EXPECT_EQ(branch_target_of(at), a + 0x7ffc);
	EXPECT_EQ(branch_create_conditional(&instr, at, a + 0x8000, BRANCH_COND_NE), 1);
	EXPECT_EQ(branch_create_conditional(&instr, at, a - 0x8000, BRANCH_COND_NE | BRANCH_SET_LINK), 0);
	EXPECT_EQ(instr, 0x40828001u);

	EXPECT_TRUE(branch_is_relative(0x48000008));
	EXPECT_TRUE(branch_is_relative(0x40820010));
	EXPECT_FALSE(branch_is_relative(0x48000102)) << "absolute";
	EXPECT_FALSE(branch_is_relative(0x4e800020)) << "blr";
	put(at, 0x4e800020);
	// blr takes its target from the link register, so nothing can be read from the instruction and
	// the answer is 0.
	EXPECT_EQ(branch_target_of(at), 0u);
}

TEST_F(code_patching, translate_keeps_target_and_fields)
{
	put(&text[2], 0x4182fff9); // beql -8, to text[0]
	u32 instr = 0;
	// Moving the branch from text[2] to text[10] stretches its offset from -8 to -40 bytes, while
	// the target stays text[0].
	EXPECT_EQ(branch_translate(&instr, &text[10], &text[2]), 0);
	put(&text[10], instr);
	EXPECT_EQ(branch_target_of(&text[10]), (unsigned long)&text[0]);
	EXPECT_EQ(instr & 0xffff0003u, 0x41820001u) << "BO, BI and LK kept";

	put(&text[3], 0x4e800020);
	// Preset to 1 so that the 0 below shows the output is cleared on failure.
	instr = 1;
	EXPECT_EQ(branch_translate(&instr, &text[10], &text[3]), 1) << "not a branch";
	EXPECT_EQ(instr, 0u);

	// 64 KiB of words. From index 12 * 1024 the target lies 48 KiB less 8 bytes back, past the 32
	// KiB a conditional branch can span.
	std::vector<u32> far(16 * 1024);
	put(&far[0], 0x41820008); // beq +8
	EXPECT_EQ(branch_translate(&instr, &far[12 * 1024], &far[0]), 1) << "out of reach from there";
	EXPECT_EQ(instr, 0u);
}

TEST_F(code_patching, out_of_reach_branch_patches_nothing)
{
	put(&text[0], 0x60000000);
	unsigned long before = host_dcbst_count;
	// The encoding fails with -ERANGE before anything is stored, so neither the word nor the
	// cache-flush count changes.
	EXPECT_EQ(text_patch_branch(&text[0], (unsigned long)&text[0] + 0x02000000, 0), -34);
	EXPECT_EQ(get(&text[0]), 0x60000000u);
	EXPECT_EQ(host_dcbst_count, before);

	EXPECT_EQ(text_patch_branch(&text[0], (unsigned long)&text[8], BRANCH_SET_LINK), 0);
	EXPECT_EQ(get(&text[0]), 0x48000021u);
}

TEST_F(code_patching, direct_store_syncs_caches_or_reports_a_fault)
{
	// The counters are global and keep running, so the test compares differences. One patched word
	// needs one dcbst to push the data out and one icbi to drop the stale instruction.
	unsigned long dcbst = host_dcbst_count, icbi = host_icbi_count;
	EXPECT_EQ(text_patch_instruction(&text[1], 0x7c0004ac), 0);
	EXPECT_EQ(get(&text[1]), 0x7c0004acu);
	EXPECT_EQ(host_dcbst_count, dcbst + 1);
	EXPECT_EQ(host_icbi_count, icbi + 1);

	host_text_store_fails = true;
	EXPECT_EQ(text_patch_raw(&text[1], 0x60000000), -1);
	host_text_store_fails = false;
	EXPECT_EQ(get(&text[1]), 0x7c0004acu);
}

// Once the area exists every patch goes through it: the page is mapped
// there, written, and unmapped again, with interrupts off meanwhile.
TEST_F(code_patching, poke_area_writes_through_the_alias)
{
	static_keys_mark_initialised();
	text_poke_init();
	ASSERT_TRUE(static_key_enabled(&text_poke_ready));
	ASSERT_NE(text_poke_context.addr, 0u);
	EXPECT_GE(text_poke_context.addr, VMALLOC_START);
	EXPECT_EQ(*text_poke_context.pte, 0u) << "the area starts unmapped";
	// Dynamic hotplug states get their number at registration, so the callback is looked up by
	// name over the whole range. Unused slots may have no name.
	bool registered = false;
	for (int s = CPUHP_AP_ONLINE_DYN; s < CPUHP_AP_ONLINE_DYN_END; s++) {
		const char *n = cpuhp_state_name((enum cpuhp_state)s);
		registered |= n && std::string(n) == "powerpc/text_poke:online";
	}
	EXPECT_TRUE(registered);

	// Kernel "text" in the linear map; the host has no MMU to follow the
	// entry, so the test maps the alias the entry describes.
	u32 *code = (u32 *)kmalloc(64, GFP_KERNEL);
	ASSERT_NE(code, nullptr);
	put(&code[3], 0x60000000);
	// Must be in place before the patch, which writes through this address.
	ASSERT_EQ(arch_vmap_page(text_poke_context.addr, virt_to_page(code)), 0);
	// Set beforehand, so that the check after the patch can tell restored interrupts from ones
	// left off.
	host_msr |= MSR_EE;
	EXPECT_EQ(text_patch_instruction(&code[3], 0x38600007), 0);
	EXPECT_EQ(get(&code[3]), 0x38600007u) << "visible at the real address";
	EXPECT_EQ(*text_poke_context.pte, 0u) << "the alias is gone again";
	EXPECT_TRUE(host_msr & MSR_EE) << "interrupts restored";
	arch_vunmap_page(text_poke_context.addr);
	kfree(code);
	// Turns the key off again, so that later patches take the direct store instead of the alias
	// just unmapped.
	atomic_set(&text_poke_ready.enabled, 0);
}
