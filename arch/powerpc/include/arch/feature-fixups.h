/*
 * Code assembled for more than one processor or configuration. A section
 * of code is listed in a fix-up table with the feature bits it depends on
 * and an alternative; at start-up (and for each module and the vDSO image)
 * the tables are matched against the running processor's feature words and
 * sections that do not match are overwritten by their alternative, padded
 * with nops (kernel/feature-fixups.cpp).
 *
 * A record is six big-endian words: mask, value, then the section's start
 * and end and the alternative's start and end, each as an offset from the
 * record's own address, so the tables need no relocation.
 *
 * Usable from assembly and, through the _STR forms, from inline assembly.
 * The numeric labels 95-99 are taken by these macros.
 */
#pragma once

#define FTR_FIXUP_RECORD(sect, msk, val, s, e, as, ae) \
	.pushsection sect, "a";                        \
	.balign 4;                                     \
99:	.long msk;                                     \
	.long val;                                     \
	.long s - 99b;                                 \
	.long e - 99b;                                 \
	.long as - 99b;                                \
	.long ae - 99b;                                \
	.popsection

/* Alternatives live in text of their own, out of the way of the code. */
#define BEGIN_FTR_SECTION 97:
#define FTR_SECTION_ELSE 98: .pushsection .text.ftr_alt, "ax"; 95:
#define ALT_FTR_SECTION_END(sect, msk, val) \
	96: .popsection; FTR_FIXUP_RECORD(sect, msk, val, 97b, 98b, 95b, 96b)
/* No alternative: a section that does not match becomes nops. */
#define END_FTR_SECTION(sect, msk, val) 98: FTR_FIXUP_RECORD(sect, msk, val, 97b, 98b, 98b, 98b)

/* Code-feature sections (cpu_features). */
#define ALT_FTR_SECTION_END_IFSET(msk) ALT_FTR_SECTION_END(__ftr_fixup, msk, msk)
#define ALT_FTR_SECTION_END_IFCLR(msk) ALT_FTR_SECTION_END(__ftr_fixup, msk, 0)
#define END_FTR_SECTION_IFSET(msk) END_FTR_SECTION(__ftr_fixup, msk, msk)
#define END_FTR_SECTION_IFCLR(msk) END_FTR_SECTION(__ftr_fixup, msk, 0)

/* MMU-feature sections (mmu_features). */
#define BEGIN_MMU_FTR_SECTION BEGIN_FTR_SECTION
#define MMU_FTR_SECTION_ELSE FTR_SECTION_ELSE
#define ALT_MMU_FTR_SECTION_END_IFSET(msk) ALT_FTR_SECTION_END(__mmu_ftr_fixup, msk, msk)
#define ALT_MMU_FTR_SECTION_END_IFCLR(msk) ALT_FTR_SECTION_END(__mmu_ftr_fixup, msk, 0)
#define END_MMU_FTR_SECTION_IFSET(msk) END_FTR_SECTION(__mmu_ftr_fixup, msk, msk)
#define END_MMU_FTR_SECTION_IFCLR(msk) END_FTR_SECTION(__mmu_ftr_fixup, msk, 0)

/*
 * A barrier that becomes lwsync on cores that have it (code feature 0x80);
 * sync everywhere else. The record is one offset, to the instruction.
 */
#define LWSYNC_SITE            \
98:	sync;                  \
	.pushsection __lwsync_fixup, "a"; \
	.balign 4;             \
	.long 98b - .;         \
	.popsection

#ifndef __ASSEMBLY__
#include <zelvo/types.h>
#include <zelvo/compiler.h>

#define FTR_STRINGIFY_1(x...) #x
#define FTR_ASM_STR(x...) FTR_STRINGIFY_1(x)
/* The same records from inline assembly: one line each. */
#define BEGIN_MMU_FTR_SECTION_STR FTR_ASM_STR(BEGIN_MMU_FTR_SECTION) "\n"
#define END_MMU_FTR_SECTION_IFSET_STR(msk) FTR_ASM_STR(END_MMU_FTR_SECTION_IFSET(msk)) "\n"

struct feature_fixup_entry {
	__be32 mask;
	__be32 value;
	__be32 start_off;
	__be32 end_off;
	__be32 alt_start_off;
	__be32 alt_end_off;
};
static_assert(sizeof(struct feature_fixup_entry) == 24, "a fix-up record is six words");
static_assert(__builtin_offsetof(struct feature_fixup_entry, start_off) == 8, "feature_fixup_entry.start");
static_assert(__builtin_offsetof(struct feature_fixup_entry, alt_end_off) == 20, "feature_fixup_entry.alt_end");

/* The kernel's own tables, from the linker script. */
extern "C" struct feature_fixup_entry __start___ftr_fixup[], __stop___ftr_fixup[];
extern "C" struct feature_fixup_entry __start___mmu_ftr_fixup[], __stop___mmu_ftr_fixup[];
extern "C" __be32 __start___lwsync_fixup[], __stop___lwsync_fixup[];
extern "C" __be32 __start___spec_barrier_fixup[], __stop___spec_barrier_fixup[];
extern "C" __be32 __start___btb_flush_fixup[], __stop___btb_flush_fixup[];

/* Feature words the boot-time fix-ups were applied with. */
extern unsigned long patched_cpu_features;
extern u32 patched_mmu_features;

void feature_fixups_apply_masked(unsigned long value, unsigned long mask, void *first, void *end);
void feature_fixups_apply(unsigned long value, void *first, void *end);
void lwsync_fixups_apply(unsigned long value, void *first, void *end);
void barrier_nospec_fixups_apply_range(int enable, void *first, void *end);
void barrier_nospec_fixups_apply(int enable);
void btb_flush_fixups_apply(void);
extern "C" void feature_fixups_apply_boot(void);
void mmu_feature_fixups_update(unsigned long mask);
int feature_patching_check(void);

/*
 * The fix-up tables of an ELF image (a module, the vDSO), found by section
 * name; a section's table lies at its address plus bias. The speculation
 * barriers are patched only when asked (modules).
 */
struct elf32_hdr;
struct elf32_shdr;
void elf_feature_fixups_apply(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, unsigned long bias,
			      bool spec_barrier);
#endif
