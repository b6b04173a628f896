// The host's running task: the boot task until a test switches.
#include <zelvo/sched.h>

struct task_struct *host_current_task = &init_task;
