// Feature fix-ups: code sections assembled with alternatives are matched
// against the running processor's feature words and rewritten in place, at
// start-up for the kernel and later for each module and the vDSO image.
// Records hold offsets from themselves, so a table works wherever it lies.
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <arch/code-patching.h>
#include <arch/cputable.h>
#include <arch/feature-fixups.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <uapi/elf.h>

unsigned long patched_cpu_features;
u32 patched_mmu_features;

static u32 *fixup_addr(const void *record, __be32 offset)
{
	return (u32 *)((unsigned long)record + (unsigned long)(long)(s32)be32_to_cpu(offset));
}

// 0 when the section stays or was patched; 1 when it cannot be patched.
static int feature_section_patch(unsigned long value, unsigned long mask, struct feature_fixup_entry *f)
{
	u32 *start = fixup_addr(f, f->start_off), *end = fixup_addr(f, f->end_off);
	u32 *alt_start = fixup_addr(f, f->alt_start_off), *alt_end = fixup_addr(f, f->alt_end_off);

	if (alt_end - alt_start > end - start)
		return 1;
	if ((((value & be32_to_cpu(f->mask)) ^ be32_to_cpu(f->value)) & mask) == 0)
		return 0;

	u32 *dest = start;
	for (u32 *src = alt_start; src < alt_end; src++, dest++) {
		u32 instr = ppc_inst_read(src);

		// A branch out of the alternative must still reach its target
		// from the section; one within it moves along with it.
		if (branch_is_relative(instr)) {
			unsigned long target = branch_target_of(src);

			if ((target < (unsigned long)alt_start || target >= (unsigned long)alt_end) &&
			    branch_translate(&instr, dest, src))
				return 1;
		}
		text_patch_raw(dest, instr);
	}
	for (; dest < end; dest++)
		text_patch_raw(dest, PPC_INST_NOP);
	return 0;
}

void feature_fixups_apply_masked(unsigned long value, unsigned long mask, void *first, void *end)
{
	for (struct feature_fixup_entry *f = (struct feature_fixup_entry *)first; f < (struct feature_fixup_entry *)end;
	     f++) {
		if (feature_section_patch(value, mask, f)) {
			WARN_ON(1);
			printk("Unable to patch feature section at %p - %p with %p - %p\n", fixup_addr(f, f->start_off),
			       fixup_addr(f, f->end_off), fixup_addr(f, f->alt_start_off), fixup_addr(f, f->alt_end_off));
		}
	}
}

void feature_fixups_apply(unsigned long value, void *first, void *end)
{
	feature_fixups_apply_masked(value, ~0UL, first, end);
}

void lwsync_fixups_apply(unsigned long value, void *first, void *end)
{
	if (!(value & CPU_FTR_LWSYNC))
		return;
	for (__be32 *rec = (__be32 *)first; rec < (__be32 *)end; rec++)
		text_patch_instruction(fixup_addr(rec, *rec), PPC_INST_LWSYNC);
}

void barrier_nospec_fixups_apply_range(int enable, void *first, void *end)
{
	u32 instr0 = PPC_INST_NOP, instr1 = PPC_INST_NOP;
	int count = 0;

	if (enable) {
		pr_info("barrier-nospec: using isync; sync as speculation barrier\n");
		instr0 = PPC_INST_ISYNC;
		instr1 = PPC_INST_SYNC;
	}
	for (__be32 *rec = (__be32 *)first; rec < (__be32 *)end; rec++, count++) {
		u32 *dest = fixup_addr(rec, *rec);

		// Start-up text already handed back must not be written.
		if (system_state > SYSTEM_SCHEDULING && (unsigned long)dest >= (unsigned long)__init_begin &&
		    (unsigned long)(dest + 2) <= (unsigned long)__init_end)
			continue;
		text_patch_instruction(dest, instr0);
		text_patch_instruction(dest + 1, instr1);
	}
	pr_debug("barrier-nospec: patched %d locations\n", count);
}

void barrier_nospec_fixups_apply(int enable)
{
	barrier_nospec_fixups_apply_range(enable, __start___spec_barrier_fixup, __stop___spec_barrier_fixup);
}

// Each record is a run [start, end) given by two offsets from the record.
void btb_flush_fixups_apply(void)
{
	for (__be32 *rec = __start___btb_flush_fixup; rec + 1 < __stop___btb_flush_fixup; rec += 2) {
		u32 *end = fixup_addr(rec, rec[1]);

		for (u32 *p = fixup_addr(rec, rec[0]); p < end; p++)
			text_patch_instruction(p, PPC_INST_NOP);
	}
}

extern "C" void feature_fixups_apply_boot(void)
{
	struct cpu_spec *spec = cur_cpu_spec;

	patched_cpu_features = spec->cpu_features;
	patched_mmu_features = spec->mmu_features;
	feature_fixups_apply(spec->cpu_features, __start___ftr_fixup, __stop___ftr_fixup);
	feature_fixups_apply(spec->mmu_features, __start___mmu_ftr_fixup, __stop___mmu_ftr_fixup);
	lwsync_fixups_apply(spec->cpu_features, __start___lwsync_fixup, __stop___lwsync_fixup);
}

void mmu_feature_fixups_update(unsigned long mask)
{
	u32 now = cur_cpu_spec->mmu_features & mask;

	patched_mmu_features = (patched_mmu_features & ~mask) | now;
	feature_fixups_apply_masked(now, mask, __start___mmu_ftr_fixup, __stop___mmu_ftr_fixup);
}

// Late start-up: a feature word changed after the code was patched for it.
int feature_patching_check(void)
{
	WARN(cur_cpu_spec->cpu_features != patched_cpu_features, "CPU features changed after feature patching!\n");
	WARN(cur_cpu_spec->mmu_features != patched_mmu_features, "MMU features changed after feature patching!\n");
	return 0;
}
late_initcall(feature_patching_check);

// The first section of that name (sections 1 to count - 1): its table.
static bool elf_table_find(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, const char *name, unsigned long bias,
			   void **first, void **end)
{
	const char *secstrings = (const char *)hdr + be32_to_cpu(sechdrs[be16_to_cpu(hdr->e_shstrndx)].sh_offset);

	for (unsigned int i = 1; i < be16_to_cpu(hdr->e_shnum); i++) {
		if (strcmp(secstrings + be32_to_cpu(sechdrs[i].sh_name), name))
			continue;
		*first = (void *)(be32_to_cpu(sechdrs[i].sh_addr) + bias);
		*end = (void *)((unsigned long)*first + be32_to_cpu(sechdrs[i].sh_size));
		return true;
	}
	return false;
}

void elf_feature_fixups_apply(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, unsigned long bias,
			      bool spec_barrier)
{
	struct cpu_spec *spec = cur_cpu_spec;
	void *first, *end;

	if (elf_table_find(hdr, sechdrs, "__ftr_fixup", bias, &first, &end))
		feature_fixups_apply(spec->cpu_features, first, end);
	if (elf_table_find(hdr, sechdrs, "__mmu_ftr_fixup", bias, &first, &end))
		feature_fixups_apply(spec->mmu_features, first, end);
	if (spec_barrier && elf_table_find(hdr, sechdrs, "__spec_barrier_fixup", bias, &first, &end))
		barrier_nospec_fixups_apply_range(speculation_barrier_on, first, end);
	if (elf_table_find(hdr, sechdrs, "__lwsync_fixup", bias, &first, &end))
		lwsync_fixups_apply(spec->cpu_features, first, end);
}
