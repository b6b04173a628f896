/*
 * Task credentials (kernel/cred.cpp) and supplementary groups
 * (kernel/groups.cpp). A record that others can see never changes: a task
 * prepares a private copy, edits it and commits it; the record it replaced
 * is freed after an RCU grace period. The boot task's record is `boot_cred`.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/sched.h>
#include <zelvo/uidgid.h>
#include <zelvo/capability.h>

struct key;
struct user_struct;
struct user_namespace;
struct ucounts;

/* A sorted, reference-counted, immutable list of supplementary group ids. */
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};
static_assert(sizeof(struct group_info) == 8);

/* The read-only sysctl "ngroups_max": the longest list setgroups accepts. */
#define NGROUPS_MAX 65536
extern const int ngroups_max;

/* The boot credentials' empty list: never freed. */
extern struct group_info boot_group_info;

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
bool groups_search(const struct group_info *group_info, kgid_t grp);

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

struct inode;

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bounding;
	kernel_cap_t cap_ambient;
	/* Where keys that key requests create go by default. */
	u8 request_key_dest;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct group_info *group_info;
	union {
		/* Non-zero: the last put frees at once, without a grace period. */
		int non_rcu;
		struct callback_head rcu;
	};
};

/* The request-key destinations used here. */
#define KEY_REQKEY_DEFL_NO_CHANGE (-1)
#define KEY_REQKEY_DEFL_DEFAULT 0
#define KEY_REQKEY_DEFL_THREAD_KEYRING 1
#define KEY_REQKEY_DEFL_PROCESS_KEYRING 2
#define KEY_REQKEY_DEFL_SESSION_KEYRING 3
#define KEY_REQKEY_DEFL_USER_KEYRING 4
#define KEY_REQKEY_DEFL_USER_SESSION_KEYRING 5
#define KEY_REQKEY_DEFL_GROUP_KEYRING 6
#define KEY_REQKEY_DEFL_REQUESTOR_KEYRING 7

extern struct cred boot_cred;

struct cred *prepare_creds(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
const struct cred *get_task_cred(struct task_struct *task);
void __put_cred(struct cred *cred);
void put_cred_rcu(struct callback_head *rcu);
void cred_release_task(struct task_struct *task);
struct cred *cred_prepare_for_exec(void);
int cred_copy_for_fork(struct task_struct *p, u64 clone_flags);
int cred_update_ucounts(struct cred *new_cred);
struct cred *cred_alloc_zeroed(void);
int cred_fscmp(const struct cred *a, const struct cred *b);
/* Files created under new_cred get the inode's owner and group: 0, or -EINVAL for an unmapped owner (security/commoncap.cpp). */
int set_create_files_as(struct cred *new_cred, struct inode *inode);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
/* Start-up: the "cred_jar" cache. */
void cred_cache_init(void);

/* Groups of the current credentials (kernel/groups.cpp). */
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);

/* A reference on a record others may see: it must now go through RCU. */
static inline const struct cred *get_cred(const struct cred *cred)
{
	struct cred *nonconst = (struct cred *)cred;
	if (!cred)
		return cred;
	nonconst->non_rcu = 0;
	atomic_inc(&nonconst->usage);
	return cred;
}
static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}
/* Takes a reference unless the count is 0 (a record being replaced). */
static inline const struct cred *get_cred_rcu(const struct cred *cred)
{
	struct cred *nonconst = (struct cred *)cred;
	if (!cred || !atomic_inc_not_zero(&nonconst->usage))
		return nullptr;
	nonconst->non_rcu = 0;
	return cred;
}
static inline void put_cred(const struct cred *cred)
{
	struct cred *nonconst = (struct cred *)cred;
	if (cred && atomic_dec_and_test(&nonconst->usage))
		__put_cred(nonconst);
}

static inline const struct cred *current_cred(void) { return READ_ONCE(current->subjective_cred); }
static inline const struct cred *current_real_cred(void) { return READ_ONCE(current->objective_cred); }
/* A task's objective credentials, for reading under RCU. */
static inline const struct cred *__task_cred(const struct task_struct *task)
{
	return READ_ONCE(task->objective_cred);
}
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_suid() (current_cred()->suid)
#define current_sgid() (current_cred()->sgid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_user() (current_cred()->user)
#define current_ucounts() (current_cred()->ucounts)
#define current_user_ns() (current_cred()->user_ns)
