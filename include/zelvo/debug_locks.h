/*
 * The lock-debugging switch (lib/debug_locks.cpp): lock checks stop
 * reporting after the first problem, since later reports would be noise.
 */
#pragma once

extern int debug_locks;
extern int debug_locks_silent;

/* 1 when this call turned lock debugging off and it is not silent, else 0. */
int debug_locks_off(void);
