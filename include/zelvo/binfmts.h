/* Program execution (fs/exec.cpp): what start-up and credential changes need of it so far. */
#pragma once

#include <zelvo/types.h>

struct mm_struct;
struct vm_area_struct;
struct file;
struct cred;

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

/*
 * Replaces the current thread's image with the program at path: 0, or a
 * negative error number (-ENOENT when there is no such file).
 */
int kernel_exec_program(const char *path, const char *const argv[], const char *const envp[]);

void mm_set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
