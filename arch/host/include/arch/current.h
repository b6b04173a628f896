/* The running task on the host: a variable, switched by the host's task layer. */
#pragma once

#include <zelvo/compiler.h>

struct task_struct;

extern struct task_struct *host_current_task;

static __always_inline struct task_struct *get_current(void) { return host_current_task; }
static __always_inline void set_current(struct task_struct *next) { host_current_task = next; }
