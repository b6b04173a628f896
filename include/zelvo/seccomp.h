/* System-call filtering (kernel/seccomp.cpp). */
#pragma once

/* Runs the current task's filter: non-zero to skip the call (the filter may have set the result). */
int seccomp_filter_run(void);
