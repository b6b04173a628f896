/* Program execution (fs/exec.cpp): what start-up and credential changes need of it so far. */
#pragma once

#include <zelvo/types.h>

struct mm_struct;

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
