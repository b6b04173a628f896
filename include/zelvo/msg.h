/*
 * System V message queues (ipc/msg.cpp) and the message blocks they share
 * with the POSIX queues (ipc/msgutil.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/ipc.h>
#include <uapi/msg.h>

struct pid;
struct pt_regs;
struct task_struct;

/* Blocks are one page; the first one carries the header. */
#define IPC_MSG_BLOCK 4096

struct ipc_message_segment {
	struct ipc_message_segment *next;
	/* followed by the text */
};

struct ipc_message {
	struct list_head link;
	long type;
	size_t size;
	struct ipc_message_segment *next;
	/* Keeps the header at 24 bytes, so 4072 text bytes follow it in the first block. */
	u32 reserved;
	/* followed by the text */
};
static_assert(sizeof(struct ipc_message) == 24);
static_assert(sizeof(struct ipc_message_segment) == 4);

#define IPC_MSG_FIRST_TEXT (IPC_MSG_BLOCK - sizeof(struct ipc_message))
#define IPC_MSG_SEG_TEXT (IPC_MSG_BLOCK - sizeof(struct ipc_message_segment))

/* The text of size bytes copied in from user memory, or an error pointer (-12, -14). */
struct ipc_message *ipc_message_load(const void __user *src, size_t size);
/* Copies len bytes of the text out; -14 on a fault. */
int ipc_message_store(void __user *dest, struct ipc_message *msg, size_t len);
void ipc_message_free(struct ipc_message *msg);
/* Segments behind the first block, for tests. */
unsigned int ipc_message_segments(const struct ipc_message *msg);

/* The namespace limits a new namespace starts with. */
#define MSGMAX 8192
#define MSGMNB 16384
#define MSGMNI 32000

struct msg_queue {
	struct kern_ipc_perm perm;
	s64 stime;
	s64 rtime;
	s64 ctime;
	u32 cbytes;
	u32 qnum;
	u32 qbytes;
	struct pid *lspid;
	struct pid *lrpid;
	struct list_head messages;
	struct list_head receivers;
	struct list_head senders;
};

long ksys_msgget(int key, int msgflg);
long ksys_msgsnd(int msqid, const void __user *msgp, size_t msgsz, int msgflg);
long ksys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg);
/* layout: IPC_LAYOUT64 for the current records, 0 for the legacy ones. */
long ksys_msgctl(int msqid, int cmd, void __user *buf, int layout);


/* The line format of /proc/sysvipc/msg, and its heading. */
extern const char msg_proc_header[];
int sysvipc_msg_proc_show(struct seq_file *m, void *object);

long ksys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void __user *ptr, long fifth);
