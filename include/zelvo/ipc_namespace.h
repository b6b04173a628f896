/*
 * IPC namespaces (ipc/namespace.cpp): the three System V identifier tables
 * with their limits, the POSIX message-queue state and the two sysctl sets
 * of one namespace.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>
#include <zelvo/ipc.h>
#include <zelvo/llist.h>
#include <zelvo/sysctl.h>
#include <zelvo/spinlock.h>

struct user_namespace;
struct ucounts;
struct vfsmount;

struct ipc_namespace {
	struct ipc_ids ids[3];
	int sem_ctls[4];
	int used_sems;
	unsigned int msg_ctlmax;
	unsigned int msg_ctlmnb;
	unsigned int msg_ctlmni;
	s64 msg_bytes;
	s64 msg_hdrs;
	u32 shm_ctlmax;
	u32 shm_ctlall;
	u32 shm_tot;
	int shm_ctlmni;
	int shm_rmid_forced;
	struct vfsmount *mq_mnt;
	unsigned int mq_queues_count;
	unsigned int mq_queues_max;
	unsigned int mq_msg_max;
	unsigned int mq_msgsize_max;
	unsigned int mq_msg_default;
	unsigned int mq_msgsize_default;
	struct ctl_table_set mq_set;
	struct ctl_table_header *mq_sysctls;
	struct ctl_table_set ipc_set;
	struct ctl_table_header *ipc_sysctls;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct llist_node free_link;
	struct namespace_common ns;
};

extern struct ipc_namespace init_ipc_ns;
extern const struct namespace_ops ipcns_operations;

/* Semaphore limits: indices of sem_ctls. */
#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

/* The old namespace with a reference, or a new one with DUP_NEWIPC: or an error pointer. */
struct ipc_namespace *copy_ipcs(u64 flags, struct user_namespace *user_ns, struct ipc_namespace *old_ns);
void put_ipc_ns(struct ipc_namespace *ns);
static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->ns.count);
	return ns;
}
/* Runs the namespace free work now and waits for it (tests and the count limit). */
void ipc_ns_flush_free(void);
/* Grace periods the free work waited for, for tests. */
extern unsigned int ipc_ns_free_grace_periods;

/* Per-kind namespace set-up and teardown. */
int msg_init_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void sem_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);
/* Removes every segment of the caller's namespace whose creator is gone and that nobody attaches. */
void shm_destroy_orphaned(struct ipc_namespace *ns);

/* The "kernel" sysctls of a namespace (ipc/ipc_sysctl.cpp). */
bool setup_ipc_sysctls(struct ipc_namespace *ns);
void retire_ipc_sysctls(struct ipc_namespace *ns);
/* The "kernel" table copied per namespace, its empty last entry included. */
#define IPC_KERN_TABLE_ENTRIES 10
extern struct ctl_table ipc_kern_table[IPC_KERN_TABLE_ENTRIES];
/* Whether a write to "auto_msgmni" was answered with its message this boot. */
extern bool ipc_auto_msgmni_told;

/* Owner of a namespace's settings (uid and gid 0 of its user namespace), and an entry's mode for the caller. */
void ipc_ns_owner_ids(struct ipc_namespace *ns, kuid_t *uid, kgid_t *gid);
int ipc_ns_entry_mode(struct ipc_namespace *ns, int mode);

/* POSIX message queues of a namespace (ipc/mqueue.cpp, ipc/mq_sysctl.cpp). */
#define MQ_SYSCTL_TABLE_ENTRIES 6
extern struct ctl_table mq_sysctl_table[MQ_SYSCTL_TABLE_ENTRIES];
extern spinlock_t mq_lock;
int mq_init_ns(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);
bool setup_mq_sysctls(struct ipc_namespace *ns);
void retire_mq_sysctls(struct ipc_namespace *ns);

/* Start-up of System V IPC in the initial namespace, device level. */
int ipc_init(void);
/* Start-up of the POSIX message-queue file system, limits and settings, file-system level. */
int init_mqueue_fs(void);

/* The queue calls (ipc/mqueue.cpp); a null deadline waits without limit. */
struct mq_attr;
struct user_sigevent;
struct timespec64;
long do_mq_open(const char __user *u_name, int oflag, umode_t mode, struct mq_attr *attr);
long do_mq_unlink(const char __user *u_name);
long do_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
		     const struct timespec64 *ts);
long do_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len, unsigned int __user *u_msg_prio,
			const struct timespec64 *ts);
long do_mq_notify(int mqdes, const struct user_sigevent *notification);
long do_mq_getsetattr(int mqdes, const struct mq_attr *new_attr, struct mq_attr *old);
/* Whether each queue inconsistency was reported; a test clears one to re-arm it. */
extern bool mq_warned_no_tree, mq_warned_empty_leaf;
