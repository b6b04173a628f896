/*
 * The vDSO: its data page's architecture part (the first 72 bytes, before
 * the time records) and the mapping into programs. The 32-bit image is
 * built apart and carried in five pages of kernel data.
 */
#pragma once

#define VDSO_NR_SYSCALLS 453
/* Offsets in the data page, for the image's code. */
#define VDSO_TB_TICKS_PER_SEC 0
#define VDSO_SYSCALL_MAP 8

/* In a program: two data pages ("[vvar]"), then the code ("[vdso]"). */
#define VDSO_DATA_SIZE 0x2000
#define VDSO_CODE_SIZE 0x5000

#ifndef __ASSEMBLY__
#include <zelvo/types.h>
#include <zelvo/vdso_datapage.h>

struct vdso_arch_data {
	__be64 tb_ticks_per_sec;
	/* Implemented system calls: bit 0x80000000 >> (n & 31) of word n >> 5. */
	__be32 syscall_map[(VDSO_NR_SYSCALLS + 31) / 32];
	u32 unused_;
};
static_assert(sizeof(struct vdso_arch_data) == VDSO_ARCH_DATA_SIZE, "the architecture's part of the data page");
static_assert(__builtin_offsetof(struct vdso_arch_data, tb_ticks_per_sec) == VDSO_TB_TICKS_PER_SEC, "tb ticks");
static_assert(__builtin_offsetof(struct vdso_arch_data, syscall_map) == VDSO_SYSCALL_MAP, "syscall map");

static inline struct vdso_arch_data *vdso_arch_data(void) { return (struct vdso_arch_data *)vdso_data_page(); }

/* The image (arch/powerpc/kernel/vdso32_wrapper.S). */
extern "C" char vdso32_start[], vdso32_end[];

struct page;
struct binprm;

/* Marks the implemented calls: every table entry that is not ni. */
void vdso_syscall_map_fill(void *const *table, unsigned int nr, const void *ni);
/* Patches an image for this processor; its page list, null-terminated. */
struct page **vdso_image_init(char *start, char *end);
/* Maps the data and code pages into the current program. */
int vdso_map_pages(struct binprm *bprm, int uses_interp);
#endif
