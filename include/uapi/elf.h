/* 32-bit ELF file records (the module loader and the ELF loader read them). */
#pragma once

#include <stdint.h>
#include <stddef.h>

/* Lays out the 32-bit ELF records field for field as they lie in a file. The file header gives the
   place, entry size and count of the program and section header tables; section headers lead to
   the symbol and relocation tables, and a relocation picks its symbol by index. The asserts pin
   sizes and key offsets, so a changed field breaks the build, not the parsing. Nothing here
   converts byte order. */
typedef uint32_t Elf32_Addr;
typedef uint16_t Elf32_Half;
typedef uint32_t Elf32_Off;
typedef int32_t Elf32_Sword;
typedef uint32_t Elf32_Word;

#define EI_NIDENT 16

typedef struct elf32_hdr {
	unsigned char e_ident[EI_NIDENT];
	Elf32_Half e_type;
	Elf32_Half e_machine;
	Elf32_Word e_version;
	Elf32_Addr e_entry;
	Elf32_Off e_phoff;
	Elf32_Off e_shoff;
	Elf32_Word e_flags;
	Elf32_Half e_ehsize;
	Elf32_Half e_phentsize;
	Elf32_Half e_phnum;
	Elf32_Half e_shentsize;
	Elf32_Half e_shnum;
	/* Index of the section header whose string table holds the section names; each sh_name is a
	   byte offset into that table. */
	Elf32_Half e_shstrndx;
} Elf32_Ehdr;

typedef struct elf32_shdr {
	Elf32_Word sh_name;
	Elf32_Word sh_type;
	Elf32_Word sh_flags;
	Elf32_Addr sh_addr;
	Elf32_Off sh_offset;
	Elf32_Word sh_size;
	Elf32_Word sh_link;
	Elf32_Word sh_info;
	Elf32_Word sh_addralign;
	Elf32_Word sh_entsize;
} Elf32_Shdr;

/* A program header: one segment of an executable. */
typedef struct elf32_phdr {
	Elf32_Word p_type;
	Elf32_Off p_offset;
	Elf32_Addr p_vaddr;
	Elf32_Addr p_paddr;
	Elf32_Word p_filesz;
	/* May exceed p_filesz; the bytes beyond the file part must read as zero (bss). */
	Elf32_Word p_memsz;
	Elf32_Word p_flags;
	Elf32_Word p_align;
} Elf32_Phdr;

static_assert(sizeof(Elf32_Ehdr) == 52);
static_assert(offsetof(Elf32_Ehdr, e_phoff) == 28);
static_assert(offsetof(Elf32_Ehdr, e_phentsize) == 42);
static_assert(sizeof(Elf32_Phdr) == 32);
static_assert(offsetof(Elf32_Phdr, p_flags) == 24);
static_assert(offsetof(Elf32_Ehdr, e_shnum) == 48);
static_assert(offsetof(Elf32_Ehdr, e_shstrndx) == 50);
static_assert(sizeof(Elf32_Shdr) == 40);

typedef struct elf32_sym {
	Elf32_Word st_name;
	Elf32_Addr st_value;
	Elf32_Word st_size;
	unsigned char st_info;
	unsigned char st_other;
	Elf32_Half st_shndx;
} Elf32_Sym;

typedef struct elf32_rela {
	Elf32_Addr r_offset;
	Elf32_Word r_info;
	Elf32_Sword r_addend;
} Elf32_Rela;

static_assert(sizeof(Elf32_Sym) == 16);
static_assert(offsetof(Elf32_Sym, st_value) == 4);
static_assert(sizeof(Elf32_Rela) == 12);

/* An r_info of 0x00000506 splits into symbol 5 and type 6, R_PPC_ADDR16_HA. */
#define ELF32_R_SYM(info) ((info) >> 8)
#define ELF32_R_TYPE(info) ((unsigned char)(info))

#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
/* Occupies no bytes in the file, although sh_size still gives its size in memory. */
#define SHT_NOBITS 8

#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4
#define SHF_RO_AFTER_INIT 0x00200000
#define SHF_RELA_LIVEPATCH 0x00100000

#define SHT_NULL 0
#define SHT_REL 9

#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3
#define EM_PPC 20

#define SHN_UNDEF 0
#define SHN_LIVEPATCH 0xff20
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2

/* Program-header types and segment permission bits. */
#define PT_LOAD 1
#define PT_INTERP 3
#define PT_GNU_STACK 0x6474e551
#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

#define STB_WEAK 2
#define ELF32_ST_BIND(info) ((info) >> 4)

/* PowerPC 32-bit relocation types (ELF ABI numbering). */
#define R_PPC_NONE 0
#define R_PPC_ADDR32 1
#define R_PPC_ADDR16_LO 4
#define R_PPC_ADDR16_HI 5
/* The high half is adjusted because the low half is added as a signed value: 0x12348000 needs
   0x1235 here, since its low half 0x8000 counts as -0x8000. */
#define R_PPC_ADDR16_HA 6
#define R_PPC_REL24 10
#define R_PPC_REL32 26
