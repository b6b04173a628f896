/* A wait of one task for a condition, woken without a queue (kernel/exit.cpp). */
#pragma once

#include <zelvo/types.h>

struct task_struct;

struct rcuwait {
	struct task_struct *task;
};

/* Wakes the waiting task if there is one; true when it was woken. */
bool rcuwait_wake_up(struct rcuwait *w);
