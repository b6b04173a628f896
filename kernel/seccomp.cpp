// System-call filtering. No task can install a filter until the process
// code brings the filter calls, so every call is allowed.
#include <zelvo/seccomp.h>

int seccomp_filter_run(void) { return 0; }
