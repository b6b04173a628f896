/*
 * Module objects made by clang for the target at test-build time, read
 * and altered as bytes: the records stay big-endian, as the target stores
 * them. Used by the loader's tests and its fuzz target.
 */
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <uapi/elf.h>

namespace modobj {

inline unsigned int be32(unsigned int v) { return __builtin_bswap32(v); }
inline unsigned short be16(unsigned short v) { return __builtin_bswap16(v); }

inline std::vector<unsigned char> read(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

struct Elf {
	std::vector<unsigned char> &b;
	Elf32_Ehdr *hdr() { return (Elf32_Ehdr *)b.data(); }
	Elf32_Shdr *sec(unsigned int i) { return (Elf32_Shdr *)(b.data() + be32(hdr()->e_shoff)) + i; }
	unsigned int count() { return be16(hdr()->e_shnum); }
	const char *name(unsigned int i)
	{
		return (const char *)b.data() + be32(sec(be16(hdr()->e_shstrndx))->sh_offset) + be32(sec(i)->sh_name);
	}
	int find(const std::string &n)
	{
		for (unsigned int i = 1; i < count(); i++)
			if (n == name(i))
				return (int)i;
		return -1;
	}
	int find_type(unsigned int type)
	{
		for (unsigned int i = 1; i < count(); i++)
			if (be32(sec(i)->sh_type) == type)
				return (int)i;
		return -1;
	}
	unsigned char *data(unsigned int i) { return b.data() + be32(sec(i)->sh_offset); }
	unsigned int size(unsigned int i) { return be32(sec(i)->sh_size); }
	Elf32_Sym *sym(unsigned int n) { return (Elf32_Sym *)data(find_type(SHT_SYMTAB)) + n; }
	unsigned int nsyms() { return size(find_type(SHT_SYMTAB)) / sizeof(Elf32_Sym); }
};

} // namespace modobj
