/* Stack dumps (lib/dump_stack.cpp) and the call trace under them (arch). */
#pragma once

#include <zelvo/types.h>

struct task_struct;

/* The machine probe's hardware description, printed by every banner. */
extern char dump_stack_hw_desc[128];

void dump_stack_set_hw_desc(const char *fmt, ...) __printf(1, 2);
void dump_stack_banner(const char *log_lvl);
void show_regs_banner(const char *log_lvl);
void dump_stack_lvl(const char *log_lvl);
void dump_stack(void);

/* The call trace of a task, or of the current context when both are null (arch). */
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl);
