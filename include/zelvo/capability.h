/*
 * Capabilities (kernel/capability.cpp): privilege split into 41 numbered
 * capabilities, held as 64-bit sets in the credentials. The tests here pick
 * the credentials and namespace; the decision is the capability rules'
 * (security/commoncap.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct task_struct;
struct cred;
struct file;
struct user_namespace;

typedef u64 kernel_cap_t;

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_AUDIT_READ 37
#define CAP_PERFMON 38
#define CAP_BPF 39
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP 40
#define cap_valid(x) ((unsigned int)(x) <= CAP_LAST_CAP)

/* Only the low 41 bits of a set are ever set. */
#define CAP_VALID_MASK ((1ULL << (CAP_LAST_CAP + 1)) - 1)
static_assert(CAP_VALID_MASK == 0x000001ffffffffffULL);
#define CAP_EMPTY_SET ((kernel_cap_t)0)
#define CAP_FULL_SET ((kernel_cap_t)CAP_VALID_MASK)
/* What file-system access rides on: 0-4, 9, 27 and 32. */
#define CAP_FS_MASK                                                                               \
	((1ULL << CAP_CHOWN) | (1ULL << CAP_DAC_OVERRIDE) | (1ULL << CAP_DAC_READ_SEARCH) |        \
	 (1ULL << CAP_FOWNER) | (1ULL << CAP_FSETID) | (1ULL << CAP_IMMUTABLE) |             \
	 (1ULL << CAP_MKNOD) | (1ULL << CAP_MAC_OVERRIDE))
static_assert(CAP_FS_MASK == 0x10800021fULL);

static inline bool cap_raised(kernel_cap_t c, int cap) { return (c >> cap) & 1; }
static inline void cap_raise(kernel_cap_t &c, int cap) { c |= 1ULL << cap; }
static inline void cap_lower(kernel_cap_t &c, int cap) { c &= ~(1ULL << cap); }
/* Whether every capability of a is also in b. */
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t b) { return !(a & ~b); }
static inline bool cap_isclear(kernel_cap_t c) { return !c; }

/* Options word of the capability test. */
#define CAP_OPT_NONE 0
#define CAP_OPT_NOAUDIT 2
#define CAP_OPT_INSETID 4

/* Secure bits: each setting bit n has its lock at n + 1. */
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7
#define SECBIT_KEEP_CAPS_LOCKED (1U << SECURE_KEEP_CAPS_LOCKED)
#define SECURE_ALL_BITS 0x55U
#define SECURE_ALL_LOCKS 0xaaU

/* The capget/capset header and data records in user memory. */
#define CAPABILITY_VERSION_1 0x19980330U
#define CAPABILITY_U32S_1 1
#define CAPABILITY_VERSION_2 0x20071026U
#define CAPABILITY_VERSION_3 0x20080522U
#define CAPABILITY_U32S_3 2

struct __user_cap_header_struct {
	u32 version;
	int pid;
};
struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(struct __user_cap_header_struct) == 8);
static_assert(sizeof(struct __user_cap_data_struct) == 12);

/* The read-only sysctl "cap_last_cap". */
extern const int cap_last_cap;

/* Tests on the current task's subjective credentials; a success marks the task as having used privilege. */
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
/* Tests on a task's objective credentials; they never mark the task. */
bool has_capability(struct task_struct *t, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_capability_in_ns(struct task_struct *t, struct user_namespace *ns, int cap);
/* Whether the credentials that opened the file held the capability. */
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
/* Whether the task's recorded tracer credentials (if any) may trace in the namespace. */
bool tracer_capable(struct task_struct *t, struct user_namespace *ns);
bool cred_may_see_kernel_addresses(const struct cred *cred);
struct inode;
struct mnt_idmap;
/* The capability in the caller's namespace, over an inode whose owner and group it maps. */
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap);
/* Whether the inode's owner and group, seen through the mapping, both have ids in ns (security/commoncap.cpp). */
bool cap_inode_owner_mapped(struct user_namespace *ns, struct mnt_idmap *idmap, const struct inode *inode);
