/*
 * Core dumps (fs/coredump.cpp): the dump of a crashing process, its name,
 * its output and the helpers every format's core writer writes through.
 */
#pragma once

#include <zelvo/types.h>

struct file;
struct pid;
struct siginfo_core;
struct ctl_table;
struct vm_area_struct;

/* One snapshot record: an area as it was when the dump began. */
struct core_vma_record {
	unsigned long start;
	unsigned long end;
	unsigned long flags;
	unsigned long dump_size;
	unsigned long page_offset;
	struct file *file;
};
static_assert(sizeof(struct core_vma_record) == 24);

/* One dump, on the dumping task's stack. */
struct core_dump_params {
	const struct siginfo_core *siginfo;
	struct file *file;
	unsigned long limit;
	unsigned long mm_flags;
	int cpu;
	u64 written;
	u64 pos;
	u64 to_skip;
	int vma_count;
	unsigned long vma_data_size;
	struct core_vma_record *vma_meta;
	struct pid *pid;
};

/* The dump filter bits of an address space's flags. */
#define MMF_DUMP_ANON_PRIVATE 2
#define MMF_DUMP_ANON_SHARED 3
#define MMF_DUMP_MAPPED_PRIVATE 4
#define MMF_DUMP_MAPPED_SHARED 5
#define MMF_DUMP_ELF_HEADERS 6

/* The dump of the current task for the signal being delivered. */
void do_coredump(const struct siginfo_core *siginfo);

/* Writer output: 1 on success, 0 when the writer must stop. */
int dump_emit(struct core_dump_params *cprm, const void *addr, int nr);
void dump_skip(struct core_dump_params *cprm, size_t nr);
void dump_skip_to(struct core_dump_params *cprm, unsigned long pos);
int dump_align(struct core_dump_params *cprm, int align);
int core_dump_user_range(struct core_dump_params *cprm, unsigned long start, unsigned long len);

/* The ELF format's writer (fs/binfmt_elf.cpp): 1 when it wrote the dump. */
int elf_core_write(struct core_dump_params *cprm);

/* The name of a dump, and the helper's argument offsets for a pipe. */
struct core_name {
	char *corename;
	int used;
	int size;
};
/* Builds cn from "core_pattern": 1 for a pipe, 0 for a file, or -12. */
int format_corename(struct core_name *cn, struct core_dump_params *cprm, size_t **argv, int *argc);

/* The sysctls (tunable by tests). */
extern int core_uses_pid;
extern char core_pattern[128];
extern int core_pipe_limit;
/* The unsafe-pattern warning, after writes of "core_pattern" and "suid_dumpable". */
void validate_coredump_safety(void);
/* The area's bytes a dump writes under the filter in mm_flags (a placeholder of ~0UL: check the ELF magic). */
unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags);
int init_fs_coredump_sysctls(void);
/* "core_uses_pid", "core_pattern", "core_pipe_limit" (kernel). */
extern struct ctl_table coredump_sysctls[3];
/* Whether a freshly opened core file may take the dump (it is truncated then). */
bool coredump_file_ok(struct file *file, struct core_name *cn);
