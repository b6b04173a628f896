// Credentials: the boot task's record, and the capability test that reads a
// task's objective credentials.
#include <zelvo/cred.h>

struct cred boot_cred = {
	.usage = {4},
	.uid = 0,
	.gid = 0,
	.suid = 0,
	.sgid = 0,
	.euid = 0,
	.egid = 0,
	.fsuid = 0,
	.fsgid = 0,
	.securebits = 0,
	.cap_inheritable = 0,
	.cap_permitted = CAP_VALID_MASK,
	.cap_effective = CAP_VALID_MASK,
	.cap_bounding = CAP_VALID_MASK,
	.cap_ambient = 0,
	.request_key_dest = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.user = nullptr,
	.user_ns = nullptr,
	.ucounts = nullptr,
	.group_info = nullptr,
	.non_rcu = 0,
};

// Every credential record belongs to the initial user namespace until user
// namespaces exist.
bool has_capability_noaudit(struct task_struct *t, int cap)
{
	const struct cred *cred = t->objective_cred;
	return cred && cap_raised(cred->cap_effective, cap);
}
