/* Program execution (fs/exec.cpp) and the binary formats that load programs. */
#pragma once

#include <zelvo/types.h>

struct mm_struct;
struct vm_area_struct;
struct file;
struct cred;
struct module;
struct filename;
struct page;
struct core_dump_params;

/* What makes a privilege gain at exec unsafe (binprm.unsafe). */
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_NO_NEW_PRIVS 4

#define BINPRM_BUF_SIZE 256

/* The record of one exec, from opening the file to the new image. */
struct binprm {
	struct vm_area_struct *stack_area;
	unsigned long stack_pages;
	struct mm_struct *mm;
	unsigned long top;
	unsigned long arg_floor;
	unsigned int pass_exec_fd : 1;
	unsigned int creds_from_exec_fd : 1;
	/* A privilege-gaining exec: the AT_SECURE value. */
	unsigned int secure_exec : 1;
	unsigned int point_of_no_return : 1;
	unsigned int comm_from_dentry : 1;
	struct file *executable;
	struct file *interpreter;
	struct file *file;
	struct cred *cred;
	int unsafe;
	/* Personality bits the exec clears; a set-id exec adds 0x740000. */
	unsigned int personality_clear;
	int argc;
	int envc;
	const char *filename;
	const char *interp;
	const char *fd_path_name;
	unsigned int interp_flags;
	int exec_fd;
	unsigned long loader_pos;
	unsigned long exec_name_pos;
	struct {
		unsigned long rlim_cur;
		unsigned long rlim_max;
	} stack_rlimit;
	char buf[BINPRM_BUF_SIZE];
};

/* Personality bits a set-id exec clears. */
#define PER_CLEAR_ON_SETID 0x740000U

/* Dumpable modes of an address space (its flags' low two bits). */
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMPABLE_MASK ((1UL << MMF_DUMPABLE_BITS) - 1)

/* The sysctl "suid_dumpable": the mode a space gets when its owner's credentials change. */
extern int suid_dumpable;

/* Exec's limits. */
#define MAX_ARG_STRLEN 0x20000U
#define MAX_ARG_STRINGS 0x7fffffff
#define EXEC_STACK_TOP 0xc0000000UL
#define EXEC_STACK_START 0xbffff000UL
#define EXEC_STRINGS_TOP 0xbffffffcUL
#define EXEC_MAX_ARG_SPACE 0x600000UL
#define EXEC_MIN_ARG_SPACE 0x20000UL
/* Handler passes of one exec: one per interpreter level. */
#define EXEC_MAX_PASSES 6

/* binprm.interp_flags */
#define BINPRM_FLAGS_ENFORCE_NONDUMP 1
#define BINPRM_FLAGS_PATH_INACCESSIBLE 4
#define BINPRM_FLAGS_PRESERVE_ARGV0 8

/* setup_arg_pages: what the program asked of its stack. */
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

/* A binary format; statically allocated by its owner. */
struct binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct binprm *bprm);
	int (*load_shlib)(struct file *file);
	int (*core_dump)(struct core_dump_params *cprm);
	unsigned long min_coredump;
};

void __register_binfmt(struct binfmt *fmt, int insert);
static inline void register_binfmt(struct binfmt *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(struct binfmt *fmt);
/* The built-in formats' start-up registration (core initcalls). */
int init_script_binfmt(void);
int init_elf_binfmt(void);

/* The record and the exec road (fs/exec.cpp). */
struct binprm *binprm_alloc(int fd, struct filename *name);
void binprm_free(struct binprm *bprm);
int binprm_execute(struct binprm *bprm, int fd, struct filename *name, int flags);
int exec_common(int fd, struct filename *name, const char __user *const __user *argv,
		const char __user *const __user *envp, int flags);
struct file *exec_open_file(int fd, struct filename *name, int flags);
struct file *open_exec(const char *name);
/* A file exec opened gets writes allowed again and its reference dropped. */
void exec_file_release(struct file *file);
int copy_string_kernel(const char *arg, struct binprm *bprm);
int exec_copy_user_strings(int argc, const char __user *const __user *argv, struct binprm *bprm);
int exec_copy_kernel_strings(int argc, const char *const *argv, struct binprm *bprm);
int exec_count_user_strings(const char __user *const __user *argv);
int exec_count_kernel_strings(const char *const *argv);
/* The argument space for a stack soft limit (a quarter, within 128 KiB and 6 MiB). */
unsigned long exec_arg_space(unsigned long stack_limit);
int exec_set_arg_floor(struct binprm *bprm);
struct page *exec_arg_page_get(struct binprm *bprm, unsigned long pos, int write);
int remove_arg_zero(struct binprm *bprm);
int bprm_change_interp(const char *interp, struct binprm *bprm);
void would_dump(struct binprm *bprm, struct file *file);
void set_binfmt(struct binfmt *fmt);
bool path_is_noexec(const struct path *path);

/* Replacing the image: the handler's call-backs, in this order. */
int begin_new_exec(struct binprm *bprm);
void setup_new_exec(struct binprm *bprm);
int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack);
void finalize_exec(struct binprm *bprm);

/* Architecture hooks of exec (arch/<arch>/kernel/process.cpp, vdso.cpp). */
unsigned long arch_align_stack(unsigned long sp);
void arch_flush_thread(void);
void arch_new_exec_hook(void);
unsigned long arch_min_sigframe_size(void);
int vdso_map_pages(struct binprm *bprm, int uses_interp);

/* The ELF loader's pieces, for its tests. */
struct elf32_hdr;
struct elf32_phdr;
struct elf32_phdr *elf_read_phdrs(const struct elf32_hdr *eh, struct file *file);
int elf_header_check(const struct elf32_hdr *eh);
/* The file header (big-endian bytes, at least 52) in the CPU's order. */
void elf_header_decode(const u8 *bytes, struct elf32_hdr *eh);
int elf_padzero(unsigned long address);

/*
 * Replaces the current thread's image with the program at path: 0, or a
 * negative error number (-ENOENT when there is no such file).
 */
int kernel_exec_program(const char *path, const char *const argv[], const char *const envp[]);

void mm_set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
