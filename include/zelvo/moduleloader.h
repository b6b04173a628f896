/*
 * What the module loader asks of the architecture: trampoline space before
 * layout, module memory, relocation and the final fix-ups. The ELF records
 * are those of the object as loaded (big-endian, as on the target).
 */
#pragma once

#include <uapi/elf.h>

struct module;

int module_size_plt_sections(Elf32_Ehdr *hdr, Elf32_Shdr *sechdrs, char *secstrings, struct module *mod);
void *module_alloc(unsigned long size);
int apply_relocate_add(Elf32_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
		       struct module *mod);
/* Sets a region's pages writable or read-only, executable or not. */
void module_region_protect(void *base, unsigned long size, bool writable, bool exec);
int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod);
