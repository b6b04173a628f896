// Module relocation. Modules live in the vmalloc area, out of reach of a
// 24-bit relative branch from the kernel text, so calls out of a module go
// through trampolines (PLT entries) in the module's own ".plt" and
// ".init.plt" sections, sized here before the module is laid out.
//
// The ELF records are read as stored: big-endian, as on the target.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/moduleloader.h>
#include <zelvo/printk.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <arch/code-patching.h>
#include <arch/feature-fixups.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>

#define PLT_ENTRY_SIZE 16

static u32 elf_word(u32 v) { return be32_to_cpu(v); }
static u16 elf_half(u16 v) { return be16_to_cpu(v); }

static const char *section_name(const char *secstrings, const Elf32_Shdr *s) { return secstrings + elf_word(s->sh_name); }

// Descending by info (symbol, then type), then by addend, so that equal
// calls sit next to each other.
static int rela_compare(const void *a, const void *b)
{
	const Elf32_Rela *x = (const Elf32_Rela *)a, *y = (const Elf32_Rela *)b;
	u32 xi = elf_word(x->r_info), yi = elf_word(y->r_info);
	s32 xa = (s32)elf_word((u32)x->r_addend), ya = (s32)elf_word((u32)y->r_addend);

	if (xi != yi)
		return xi < yi ? 1 : -1;
	if (xa != ya)
		return xa < ya ? 1 : -1;
	return 0;
}

// Distinct (symbol, addend) pairs among the 24-bit calls of a sorted section.
static unsigned int rel24_targets(const Elf32_Rela *rela, unsigned int num)
{
	unsigned int count = 0;
	u32 sym = 0;
	s32 addend = 0;

	for (unsigned int i = 0; i < num; i++) {
		u32 info = elf_word(rela[i].r_info);
		s32 a = (s32)elf_word((u32)rela[i].r_addend);

		if (ELF32_R_TYPE(info) != R_PPC_REL24)
			continue;
		if (ELF32_R_SYM(info) != sym || a != addend) {
			count++;
			sym = ELF32_R_SYM(info);
			addend = a;
		}
	}
	return count;
}

static unsigned long plt_size_for_relocs(Elf32_Ehdr *hdr, Elf32_Shdr *sechdrs, const char *secstrings, bool init)
{
	unsigned long total = 0;

	for (unsigned int i = 1; i < elf_half(hdr->e_shnum); i++) {
		const char *name = section_name(secstrings, &sechdrs[i]);

		if ((strstr(name, ".init") != nullptr) != init || strstr(name, ".debug"))
			continue;
		if (elf_word(sechdrs[i].sh_type) != SHT_RELA)
			continue;
		Elf32_Rela *rela = (Elf32_Rela *)((char *)hdr + elf_word(sechdrs[i].sh_offset));
		unsigned int num = elf_word(sechdrs[i].sh_size) / sizeof(Elf32_Rela);

		sort(rela, num, sizeof(Elf32_Rela), rela_compare, nullptr);
		total += PLT_ENTRY_SIZE * rel24_targets(rela, num);
	}
	return total;
}

int module_size_plt_sections(Elf32_Ehdr *hdr, Elf32_Shdr *sechdrs, char *secstrings, struct module *mod)
{
	mod->arch.core_plt_section = 0;
	mod->arch.init_plt_section = 0;
	for (unsigned int i = 1; i < elf_half(hdr->e_shnum); i++) {
		const char *name = section_name(secstrings, &sechdrs[i]);

		if (!strcmp(name, ".init.plt"))
			mod->arch.init_plt_section = i;
		else if (!strcmp(name, ".plt"))
			mod->arch.core_plt_section = i;
	}
	if (!mod->arch.core_plt_section || !mod->arch.init_plt_section) {
		pr_err("module_32: Module doesn't contain .plt or .init.plt sections.\n");
		return -ENOEXEC;
	}
	// The trampolines are code made at load: no bytes of the image are
	// copied for them, whatever the object declared.
	const unsigned int plts[] = { mod->arch.core_plt_section, mod->arch.init_plt_section };
	for (unsigned int idx : plts) {
		sechdrs[idx].sh_type = cpu_to_be32(SHT_NOBITS);
		sechdrs[idx].sh_flags = cpu_to_be32(SHF_ALLOC | SHF_EXECINSTR);
		sechdrs[idx].sh_addralign = cpu_to_be32(4);
	}
	sechdrs[mod->arch.core_plt_section].sh_size = cpu_to_be32(plt_size_for_relocs(hdr, sechdrs, secstrings, false));
	sechdrs[mod->arch.init_plt_section].sh_size = cpu_to_be32(plt_size_for_relocs(hdr, sechdrs, secstrings, true));
	return 0;
}

// Module memory comes from the vmalloc area, below the I/O mappings.
void *module_alloc(unsigned long size)
{
	// With strict protection text is made executable later, through the
	// page attributes, once relocation has written it.
	return vmalloc_node_range(size, 1, VMALLOC_START, ioremap_bot, GFP_KERNEL, rodata_protect ? PAGE_KERNEL : PAGE_KERNEL_X,
				  VMAP_F_FLUSH_RESET_PERMS, NUMA_NO_NODE, __builtin_return_address(0));
}

// Page protections of a module region, rewritten in its kernel entries.
void module_region_protect(void *base, unsigned long size, bool writable, bool exec)
{
	unsigned long start = (unsigned long)base, end = start + PAGE_ALIGN(size);

	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);

		if (pgd_none(*pgd))
			continue;
		pte_t *ptep = pte_offset_kernel(pgd, addr);
		pte_t pte = *ptep;

		if (!pte_present(pte))
			continue;
		pte = writable ? pte | PTE_RW | PTE_DIRTY : pte & ~(pte_t)(PTE_RW | PTE_DIRTY);
		pte = exec ? pte | PTE_EXEC : pte & ~(pte_t)PTE_EXEC;
		WRITE_ONCE(*ptep, pte);
		arch_kernel_pte_changed(addr, pte);
	}
	flush_tlb_kernel_range(start, end);
}

static bool within_module_core(unsigned long addr, const struct module *mod)
{
	for (int t = MOD_TEXT; t <= MOD_RO_AFTER_INIT; t++) {
		unsigned long base = (unsigned long)mod->mem[t].base;

		if (mod->mem[t].size && addr - base < mod->mem[t].size)
			return true;
	}
	return false;
}

// The trampoline to value in the section of the calling code: an entry
// already made for it, else the first free one. Null when the section is
// full or the entry cannot be written.
static u32 *plt_entry_for(const u32 *location, u32 value, Elf32_Shdr *sechdrs, struct module *mod)
{
	unsigned int idx = within_module_core((unsigned long)location, mod) ? mod->arch.core_plt_section
									     : mod->arch.init_plt_section;
	u32 *entry = (u32 *)elf_word(sechdrs[idx].sh_addr);
	unsigned int count = elf_word(sechdrs[idx].sh_size) / PLT_ENTRY_SIZE;
	const u32 words[4] = {
		0x3d800000U | (((value + 0x8000U) >> 16) & 0xffff), // lis r12, target@ha
		0x398c0000U | (value & 0xffff),                     // addi r12, r12, target@l
		0x7d8903a6U,                                        // mtctr r12
		0x4e800420U,                                        // bctr
	};

	for (unsigned int i = 0; i < count; i++, entry += 4) {
		u32 first = ppc_inst_read(entry);

		if (first == words[0] && ppc_inst_read(entry + 1) == words[1])
			return entry;
		if (first)
			continue;
		for (int w = 0; w < 4; w++)
			if (text_patch_instruction(entry + w, words[w]))
				return nullptr;
		return entry;
	}
	return nullptr;
}

// The 16-bit field sits in the low half of its instruction word.
static int patch_half(u32 *location, u32 half)
{
	u32 *insn = (u32 *)((unsigned long)location & ~3UL);

	return text_patch_instruction(insn, (ppc_inst_read(insn) & 0xffff0000U) | (half & 0xffff)) ? -EFAULT : 0;
}

// The alignment of the field a relocation type writes; 0 for a type not handled.
static unsigned int reloc_field_align(unsigned int type)
{
	switch (type) {
	case R_PPC_ADDR16_LO:
	case R_PPC_ADDR16_HI:
	case R_PPC_ADDR16_HA:
		return 2;
	case R_PPC_ADDR32:
	case R_PPC_REL24:
	case R_PPC_REL32:
		return 4;
	default:
		return 0;
	}
}

// Whether the field at location is aligned for its width and the word it
// is written through (the instruction word for a 16-bit field) lies inside
// its section: offsets are the object's, and stores go straight to memory.
static bool reloc_field_fits(unsigned long location, unsigned int align, unsigned long base, u32 size)
{
	unsigned long word_offset = (location & ~3UL) - base;

	return !(location & (align - 1)) && size >= 4 && word_offset <= size - 4;
}

int apply_relocate_add(Elf32_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
		       struct module *mod)
{
	const Elf32_Shdr *rs = &sechdrs[relsec];
	const Elf32_Rela *rela = (const Elf32_Rela *)elf_word(rs->sh_addr);
	unsigned int num = elf_word(rs->sh_size) / sizeof(Elf32_Rela);
	unsigned long target_base = elf_word(sechdrs[elf_word(rs->sh_info)].sh_addr);
	u32 target_size = elf_word(sechdrs[elf_word(rs->sh_info)].sh_size);
	const Elf32_Sym *symtab = (const Elf32_Sym *)elf_word(sechdrs[symindex].sh_addr);

	for (unsigned int i = 0; i < num; i++) {
		u32 info = elf_word(rela[i].r_info);
		u32 *location = (u32 *)(target_base + elf_word(rela[i].r_offset));
		u32 value = elf_word(symtab[ELF32_R_SYM(info)].st_value) + elf_word((u32)rela[i].r_addend);
		unsigned int type = ELF32_R_TYPE(info);
		unsigned int align = reloc_field_align(type);
		long d;

		if (!align) {
			pr_err("module_32: %s: unknown ADD relocation: %u\n", mod->name, type);
			return -ENOEXEC;
		}
		if (!reloc_field_fits((unsigned long)location, align, target_base, target_size)) {
			pr_err("module_32: %s: relocation %u (type %u) at offset 0x%x is misaligned or outside its section\n",
			       mod->name, i, type, elf_word(rela[i].r_offset));
			return -ENOEXEC;
		}
		switch (type) {
		case R_PPC_ADDR32:
			*(__be32 *)location = cpu_to_be32(value);
			break;
		case R_PPC_ADDR16_LO:
			if (patch_half(location, value))
				return -EFAULT;
			break;
		case R_PPC_ADDR16_HI:
			if (patch_half(location, value >> 16))
				return -EFAULT;
			break;
		case R_PPC_ADDR16_HA:
			if (patch_half(location, (value + 0x8000U) >> 16))
				return -EFAULT;
			break;
		case R_PPC_REL24:
			d = (long)(value - (u32)(unsigned long)location);
			if (d < -0x02000000L || d >= 0x02000000L) {
				u32 *entry = plt_entry_for(location, value, sechdrs, mod);

				if (!entry)
					return -EFAULT;
				d = (long)((unsigned long)entry - (unsigned long)location);
			}
			if (text_patch_instruction(location, (ppc_inst_read(location) & 0xfc000003U) | ((u32)d & 0x03fffffcU)))
				return -EFAULT;
			break;
		case R_PPC_REL32:
			*(__be32 *)location = cpu_to_be32(value - (u32)(unsigned long)location);
			break;
		}
	}
	return 0;
}

int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod)
{
	elf_feature_fixups_apply(hdr, sechdrs, 0, true);
	return 0;
}
