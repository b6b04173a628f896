/*
 * PowerPC relocatable objects (made by clang at test-build time) loaded the
 * way the module loader will load them: every section header's address
 * points at its bytes, allocated sections are copied into the resident or
 * the init region of a module record, symbols get absolute values, and the
 * architecture's relocation and fix-up calls do the rest. Records stay
 * big-endian, as the target stores them.
 */
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include <zelvo/module.h>
#include <zelvo/moduleloader.h>
#include <uapi/elf.h>

static inline u32 be32(u32 v) { return __builtin_bswap32(v); }
static inline u16 be16(u16 v) { return __builtin_bswap16(v); }

struct PpcObject {
	std::vector<u8> file;
	Elf32_Ehdr *hdr = nullptr;
	Elf32_Shdr *sechdrs = nullptr;
	char *secstrings = nullptr;
	unsigned int symindex = 0;
	std::vector<u8> core, init;
	struct module mod = {};

	explicit PpcObject(const char *path)
	{
		std::ifstream in(path, std::ios::binary);
		file.assign(std::istreambuf_iterator<char>(in), {});
		EXPECT_GT(file.size(), sizeof(Elf32_Ehdr)) << path;
		hdr = (Elf32_Ehdr *)file.data();
		sechdrs = (Elf32_Shdr *)(file.data() + be32(hdr->e_shoff));
		secstrings = (char *)file.data() + be32(sechdrs[be16(hdr->e_shstrndx)].sh_offset);
		for (unsigned int i = 1; i < count(); i++) {
			sechdrs[i].sh_addr = be32((u32)(unsigned long)(file.data() + be32(sechdrs[i].sh_offset)));
			if (be32(sechdrs[i].sh_type) == SHT_SYMTAB)
				symindex = i;
		}
		std::string n = "fixture";
		std::copy(n.begin(), n.end(), mod.name);
	}

	unsigned int count() const { return be16(hdr->e_shnum); }
	std::string name(unsigned int i) const { return secstrings + be32(sechdrs[i].sh_name); }
	int find(const std::string &n) const
	{
		for (unsigned int i = 1; i < count(); i++)
			if (name(i) == n)
				return (int)i;
		return -1;
	}
	u32 *section(const std::string &n) { return (u32 *)(unsigned long)be32(sechdrs[find(n)].sh_addr); }

	// Copies allocated sections out, resident and init apart; NOBITS ones
	// (the trampoline sections) are zeroed, at the size they were given.
	void layout()
	{
		size_t need[2] = { 0, 0 };
		for (int pass = 0; pass < 2; pass++) {
			size_t at[2] = { 0, 0 };
			for (unsigned int i = 1; i < count(); i++) {
				Elf32_Shdr &s = sechdrs[i];
				if (!(be32(s.sh_flags) & SHF_ALLOC))
					continue;
				int r = name(i).rfind(".init", 0) == 0;
				size_t align = std::max<u32>(be32(s.sh_addralign), 4);
				at[r] = (at[r] + align - 1) & ~(align - 1);
				if (pass) {
					u8 *dst = (r ? init : core).data() + at[r];
					if (be32(s.sh_type) != SHT_NOBITS)
						std::copy_n(file.data() + be32(s.sh_offset), be32(s.sh_size), dst);
					s.sh_addr = be32((u32)(unsigned long)dst);
				}
				at[r] += be32(s.sh_size);
			}
			if (!pass) {
				need[0] = at[0], need[1] = at[1];
				core.assign(need[0] + 16, 0);
				init.assign(need[1] + 16, 0);
			}
		}
		mod.mem[MOD_TEXT] = { core.data(), (unsigned int)need[0] };
		mod.mem[MOD_INIT_TEXT] = { init.data(), (unsigned int)need[1] };
	}

	// Defined symbols get their section's address; undefined ones the
	// value given for their name (a missing one fails the test).
	void resolve(const std::map<std::string, u32> &externs)
	{
		Elf32_Shdr &st = sechdrs[symindex];
		Elf32_Sym *syms = (Elf32_Sym *)(file.data() + be32(st.sh_offset));
		const char *strtab = (const char *)file.data() + be32(sechdrs[be32(st.sh_link)].sh_offset);
		for (unsigned int i = 1; i < be32(st.sh_size) / sizeof(Elf32_Sym); i++) {
			u16 shndx = be16(syms[i].st_shndx);
			if (shndx == 0) {
				auto it = externs.find(strtab + be32(syms[i].st_name));
				EXPECT_NE(it, externs.end()) << "no value for " << strtab + be32(syms[i].st_name);
				syms[i].st_value = be32(it == externs.end() ? 0 : it->second);
			} else if (shndx < 0xff00) {
				syms[i].st_value = be32(be32(sechdrs[shndx].sh_addr) + be32(syms[i].st_value));
			}
		}
	}

	u32 symbol(const std::string &n) const
	{
		const Elf32_Shdr &st = sechdrs[symindex];
		const Elf32_Sym *syms = (const Elf32_Sym *)(file.data() + be32(st.sh_offset));
		const char *strtab = (const char *)file.data() + be32(sechdrs[be32(st.sh_link)].sh_offset);
		for (unsigned int i = 1; i < be32(st.sh_size) / sizeof(Elf32_Sym); i++)
			if (n == strtab + be32(syms[i].st_name))
				return be32(syms[i].st_value);
		ADD_FAILURE() << "no symbol " << n;
		return 0;
	}

	// Every relocation section of an allocated section, in order; the
	// first error ends it.
	int relocate()
	{
		for (unsigned int i = 1; i < count(); i++) {
			if (be32(sechdrs[i].sh_type) != SHT_RELA)
				continue;
			if (!(be32(sechdrs[be32(sechdrs[i].sh_info)].sh_flags) & SHF_ALLOC))
				continue;
			int err = apply_relocate_add(sechdrs, nullptr, symindex, i, &mod);
			if (err)
				return err;
		}
		return 0;
	}

	// Sizing, layout, symbols, relocation and fix-ups, as a load does.
	int load(const std::map<std::string, u32> &externs)
	{
		int err = module_size_plt_sections(hdr, sechdrs, secstrings, &mod);
		if (err)
			return err;
		layout();
		resolve(externs);
		err = relocate();
		return err ? err : module_finalize(hdr, sechdrs, &mod);
	}
};

// An instruction word of loaded code.
static inline u32 insn_at(u32 addr) { return be32(*(const u32 *)(unsigned long)addr); }
