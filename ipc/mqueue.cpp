// POSIX message queues of an IPC namespace: the limits a namespace starts
// with, the lock that orders its last reference against the queue file
// system, and the start-up of the initial namespace's limits and settings.
// The queue file system and its calls are not built yet.
#include <zelvo/ipc_namespace.h>
#include <zelvo/spinlock.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>

DEFINE_SPINLOCK(mq_lock);

int mq_init_ns(struct ipc_namespace *ns)
{
	ns->mq_queues_count = 0;
	ns->mq_queues_max = 256;
	ns->mq_msg_max = 10;
	ns->mq_msgsize_max = 8192;
	ns->mq_msg_default = 10;
	ns->mq_msgsize_default = 8192;
	ns->mq_mnt = nullptr;
	return 0;
}

// No super block refers to a namespace yet.
void mq_clear_sbinfo(struct ipc_namespace *ns) {}

void mq_put_mnt(struct ipc_namespace *ns) { ns->mq_mnt = nullptr; }

int init_mqueue_fs(void)
{
	if (!setup_mq_sysctls(&init_ipc_ns)) {
		pr_warn("sysctl registration failed\n");
		return -ENOMEM;
	}
	spin_lock_init(&mq_lock);
	return mq_init_ns(&init_ipc_ns);
}
fs_initcall(init_mqueue_fs);
