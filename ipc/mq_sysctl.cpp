// The "fs/mqueue" settings of an IPC namespace. Until the queue file system
// registers them a namespace has none to set up or retire.
#include <zelvo/ipc_namespace.h>

bool setup_mq_sysctls(struct ipc_namespace *ns)
{
	ns->mq_sysctls = nullptr;
	return true;
}

void retire_mq_sysctls(struct ipc_namespace *ns) {}
