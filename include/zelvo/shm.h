/*
 * System V shared memory (ipc/shm.cpp): segments on internal tmpfs files,
 * attached through counted attachment files.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/ipc.h>
#include <uapi/shm.h>

struct file;
struct pid;
struct task_struct;
struct ucounts;
struct seq_file;
struct ipc_namespace;
struct vm_operations_struct;

struct shm_segment {
	struct kern_ipc_perm perm;
	struct file *file;
	u32 nattch;
	u32 segsz;
	s64 atime;
	s64 dtime;
	s64 ctime;
	struct pid *cpid;
	struct pid *lpid;
	struct ucounts *mlock_ucounts;
	struct task_struct *creator;
	struct list_head creator_link;
	struct ipc_namespace *ns;
};

struct shm_attach_data {
	int id;
	struct ipc_namespace *ns;
	struct file *file;
	const struct vm_operations_struct *vm_ops;
};

long ksys_shmget(int key, size_t size, int shmflg);
/* The attach address in *raddr: 0 or an error. */
long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr);
long ksys_shmdt(char __user *shmaddr);
/* layout: IPC_LAYOUT64 for the current records, 0 for the legacy ones. */
long ksys_shmctl(int shmid, int cmd, void __user *buf, int layout);

/* Whether an area is an attachment of a segment. */
bool is_shm_area(const struct vm_area_struct *area);

extern const char shm_proc_header[];
int sysvipc_shm_proc_show(struct seq_file *m, void *object);

/* Removes the task's unattached segments when the namespace asks for it, and leaves the rest. */
void exit_shm(struct task_struct *tsk);

/* Whether each "ipc/shm" warning fired; a test clears one to re-arm it. */
extern bool shm_warned_open, shm_warned_close, shm_warned_rmid_ns, shm_warned_exit_ref, shm_warned_no_fault;
