/*
 * A big-endian ELF file image for exec and core-dump tests. Include after
 * the system headers (it uses the ELF constants of <uapi/elf.h>).
 */
#pragma once

#include <zelvo/string.h>
#include <string>
#include <uapi/elf.h>

// A big-endian ELF header and program headers, as a cross toolchain writes them.
struct elf_builder {
	std::string bytes = std::string(52, '\0');
	void be16(size_t at, unsigned v)
	{
		bytes[at] = (char)(v >> 8);
		bytes[at + 1] = (char)v;
	}
	void be32(size_t at, unsigned v)
	{
		for (int i = 0; i < 4; i++)
			bytes[at + i] = (char)(v >> (24 - 8 * i));
	}
	elf_builder(unsigned type = ET_EXEC, unsigned phnum = 1)
	{
		memcpy(&bytes[0], "\x7f" "ELF\x01\x02\x01", 7);
		be16(16, type);
		be16(18, EM_PPC);
		be32(20, 1);
		be32(28, 52);
		be16(40, 52);
		be16(42, 32);
		be16(44, phnum);
		bytes.resize(52 + 32 * phnum, '\0');
	}
	void phdr(unsigned i, unsigned type, unsigned off, unsigned vaddr, unsigned filesz, unsigned memsz,
		  unsigned flags)
	{
		size_t at = 52 + 32 * i;
		be32(at, type);
		be32(at + 4, off);
		be32(at + 8, vaddr);
		be32(at + 12, vaddr);
		be32(at + 16, filesz);
		be32(at + 20, memsz);
		be32(at + 24, flags);
		be32(at + 28, 4096);
	}
};
