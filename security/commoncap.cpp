// The capability rules: the capability test with its user-namespace walk,
// the capset rules and the fix-ups of the sets after a uid change.
#include <zelvo/security.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts)
{
	struct user_namespace *ns = targ_ns;
	const struct user_namespace *cred_ns = cred->user_ns;

	for (;;) {
		if (ns == cred_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		// Walked up to (or past) the credentials' depth without meeting their namespace.
		if (ns->level <= cred_ns->level)
			return -EPERM;
		// The creator of a namespace holds every capability in it.
		if (ns->parent == cred_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_get_task_sets(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		      kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

static bool secure_bit_set(int bit) { return current_cred()->securebits & (1U << bit); }

static bool ambient_invariant_ok(const struct cred *cred)
{
	return cap_issubset(cred->cap_ambient, cred->cap_permitted & cred->cap_inheritable);
}

int cap_set_task_sets(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		      const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	const struct cred *cur = current_cred();
	bool may_setpcap = cap_capable(cur, cur->user_ns, CAP_SETPCAP, CAP_OPT_NONE) == 0;

	if (!may_setpcap && !cap_issubset(*inheritable, old->cap_inheritable | old->cap_permitted))
		return -EPERM;
	// Nobody may put into the inheritable set what the bounding set excludes.
	if (!cap_issubset(*inheritable, old->cap_inheritable | old->cap_bounding))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	new_cred->cap_ambient &= *permitted & *inheritable;
	if (WARN_ON(!ambient_invariant_ok(new_cred)))
		return -EINVAL;
	return 0;
}

// Root losing or gaining its ids also loses or gains its capabilities.
static void emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	kuid_t root = make_kuid(old->user_ns, 0);
	bool was_root = uid_eq(old->uid, root) || uid_eq(old->euid, root) || uid_eq(old->suid, root);
	bool is_root = uid_eq(new_cred->uid, root) || uid_eq(new_cred->euid, root) ||
		       uid_eq(new_cred->suid, root);

	if (was_root && !is_root) {
		if (!secure_bit_set(SECURE_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		new_cred->cap_ambient = CAP_EMPTY_SET;
	}
	if (uid_eq(old->euid, root) && !uid_eq(new_cred->euid, root))
		new_cred->cap_effective = CAP_EMPTY_SET;
	if (!uid_eq(old->euid, root) && uid_eq(new_cred->euid, root))
		new_cred->cap_effective = new_cred->cap_permitted;
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind)
{
	switch (kind) {
	case SETID_UID:
	case SETID_REUID:
	case SETID_RESUID:
		if (!secure_bit_set(SECURE_NO_SETUID_FIXUP))
			emulate_setxuid(new_cred, old);
		break;
	case SETID_FSUID:
		if (!secure_bit_set(SECURE_NO_SETUID_FIXUP)) {
			kuid_t root = make_kuid(old->user_ns, 0);
			// File-system access rights follow the file-system uid.
			if (uid_eq(old->fsuid, root) && !uid_eq(new_cred->fsuid, root))
				new_cred->cap_effective &= ~CAP_FS_MASK;
			if (!uid_eq(old->fsuid, root) && uid_eq(new_cred->fsuid, root))
				new_cred->cap_effective |= new_cred->cap_permitted & CAP_FS_MASK;
		}
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int cap_time_setting_allowed(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_task_setscheduler(struct task_struct *p)
{
	rcu_read_lock();
	const struct cred *tcred = __task_cred(p);
	bool within = cap_issubset(tcred->cap_permitted, current_cred()->cap_permitted);
	struct user_namespace *ns = tcred->user_ns;
	rcu_read_unlock();
	// Otherwise only the nice capability in the task's namespace will do.
	if (within || ns_capable(ns, CAP_SYS_NICE))
		return 0;
	return -EPERM;
}

// Cleared by "no_file_caps": file capabilities are ignored at exec.
int file_caps_enabled = 1;

static int file_caps_enabled_setup(char *str)
{
	file_caps_enabled = 0;
	return 1;
}
boot_switch(no_file_caps, file_caps_enabled_setup);

// The same rule as for scheduling changes: the nice value does not matter.
int cap_task_setnice(struct task_struct *p, int nice)
{
	(void)nice;
	return cap_task_setscheduler(p);
}
