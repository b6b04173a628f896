/*
 * Task credentials (kernel/cred.cpp). A record that others can see never
 * changes; the boot task's record is `boot_cred`.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

struct key;
struct user_struct;
struct user_namespace;
struct ucounts;
struct group_info;

typedef u64 kernel_cap_t;
typedef uid_t kuid_t;
typedef gid_t kgid_t;

#define CAP_SYS_ADMIN 21
#define CAP_SYSLOG 34
#define CAP_LAST_CAP 40
#define CAP_VALID_MASK ((1ULL << (CAP_LAST_CAP + 1)) - 1)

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
		int non_rcu;
		struct callback_head rcu;
	};
};

extern struct cred boot_cred;

static inline const struct cred *current_cred(void) { return current->subjective_cred; }
static inline const struct cred *current_real_cred(void) { return current->objective_cred; }
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_user_ns() (current_cred()->user_ns)

static inline bool cap_raised(kernel_cap_t c, int cap) { return (c >> cap) & 1; }
/* Whether the task holds the capability in the initial user namespace, without an audit record. */
bool has_capability_noaudit(struct task_struct *t, int cap);
