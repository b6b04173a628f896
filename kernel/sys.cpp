// The user and group identity system calls. Every change translates the
// caller's numbers through its user namespace, checks them against the
// current credentials, edits a prepared copy and commits it. The user and
// the group family follow the same rules; a change of user ids also moves
// the per-user accounting and adjusts the capability sets.
#include <zelvo/syscalls.h>
#include <zelvo/cred.h>
#include <zelvo/security.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/sched/signal.h>
#include <zelvo/uaccess.h>
#include <zelvo/rcupdate.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

// -1 as an argument leaves that id alone; as a kernel id it is invalid.
#define ID_UNCHANGED ((u32)-1)
static_assert(INVALID_UID == ID_UNCHANGED && INVALID_GID == ID_UNCHANGED);

enum id_family { USER_IDS, GROUP_IDS };

// The real, effective, saved and file-system ids of one family.
struct id_values {
	u32 real, eff, saved, fs;
};
struct id_fields {
	u32 *real, *eff, *saved, *fs;
};

static struct id_values ids_of(const struct cred *c, enum id_family f)
{
	if (f == USER_IDS)
		return {c->uid, c->euid, c->suid, c->fsuid};
	return {c->gid, c->egid, c->sgid, c->fsgid};
}

static struct id_fields fields_of(struct cred *c, enum id_family f)
{
	if (f == USER_IDS)
		return {&c->uid, &c->euid, &c->suid, &c->fsuid};
	return {&c->gid, &c->egid, &c->sgid, &c->fsgid};
}

static u32 map_id(const struct cred *c, enum id_family f, u32 id)
{
	return f == USER_IDS ? make_kuid(c->user_ns, id) : make_kgid(c->user_ns, id);
}

static u32 show_id(const struct cred *c, enum id_family f, u32 kid)
{
	return f == USER_IDS ? from_kuid_munged(c->user_ns, kid) : from_kgid_munged(c->user_ns, kid);
}

static bool may_set_ids(const struct cred *old, enum id_family f)
{
	return ns_capable_setid(old->user_ns, f == USER_IDS ? CAP_SETUID : CAP_SETGID);
}

static bool id_in(u32 id, const struct id_values &v) { return id == v.real || id == v.eff || id == v.saved; }

static u32 sys_arg(const struct pt_regs *regs, int n) { return (u32)regs->gpr[3 + n]; }

// The new real uid is charged to its own per-user record.
static int set_user(struct cred *new_cred)
{
	struct user_struct *new_user = user_struct_find_or_alloc(new_cred->uid);

	if (!new_user)
		return -EAGAIN;
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

// The limit does not stop an id change; it is noted, and exec refuses to
// run a program while the user stays over it.
static void flag_nproc_exceeded(const struct cred *new_cred)
{
	if (new_cred->ucounts == current_ucounts())
		return;
	if (ucounts_over_rlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC)) &&
	    new_cred->user != &boot_user_struct)
		current->flags |= TASKF_NPROC_EXCEEDED;
	else
		current->flags &= ~TASKF_NPROC_EXCEEDED;
}

static long commit_id_change(struct cred *new_cred, const struct cred *old, enum id_family f, int kind)
{
	if (f == USER_IDS) {
		int retval = 0;
		if (new_cred->uid != old->uid)
			retval = set_user(new_cred);
		if (!retval)
			retval = cap_task_fix_setuid(new_cred, old, kind);
		if (!retval)
			retval = cred_update_ucounts(new_cred);
		if (retval < 0) {
			abort_creds(new_cred);
			return retval;
		}
		flag_nproc_exceeded(new_cred);
	}
	return commit_creds(new_cred);
}

// setuid, setgid: the capability is asked first, so a privileged caller is
// marked as having used it even when the id is its own.
static long set_id(struct pt_regs *regs, enum id_family f)
{
	const struct cred *old = current_cred();
	struct id_values o = ids_of(old, f);
	u32 kid = map_id(old, f, sys_arg(regs, 0));
	struct cred *new_cred;

	if (kid == ID_UNCHANGED)
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct id_fields n = fields_of(new_cred, f);
	if (may_set_ids(old, f)) {
		*n.real = *n.saved = kid;
	} else if (kid != o.real && kid != o.saved) {
		abort_creds(new_cred);
		return -EPERM;
	}
	*n.eff = *n.fs = kid;
	return commit_id_change(new_cred, old, f, SETID_UID);
}

static long set_re_ids(struct pt_regs *regs, enum id_family f)
{
	const struct cred *old = current_cred();
	struct id_values o = ids_of(old, f);
	u32 r = sys_arg(regs, 0), e = sys_arg(regs, 1);
	u32 kr = map_id(old, f, r), ke = map_id(old, f, e);
	struct cred *new_cred;

	if ((r != ID_UNCHANGED && kr == ID_UNCHANGED) || (e != ID_UNCHANGED && ke == ID_UNCHANGED))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct id_fields n = fields_of(new_cred, f);
	if (r != ID_UNCHANGED) {
		*n.real = kr;
		if (kr != o.real && kr != o.eff && !may_set_ids(old, f))
			goto refuse;
	}
	if (e != ID_UNCHANGED) {
		*n.eff = ke;
		if (!id_in(ke, o) && !may_set_ids(old, f))
			goto refuse;
	}
	// The saved id follows a real-id change or an effective id other than the real one.
	if (r != ID_UNCHANGED || (e != ID_UNCHANGED && ke != o.real))
		*n.saved = *n.eff;
	*n.fs = *n.eff;
	return commit_id_change(new_cred, old, f, SETID_REUID);

refuse:
	abort_creds(new_cred);
	return -EPERM;
}

static long set_res_ids(struct pt_regs *regs, enum id_family f)
{
	const struct cred *old = current_cred();
	struct id_values o = ids_of(old, f);
	u32 kid[3];
	bool given[3], foreign = false;
	struct cred *new_cred;

	for (int i = 0; i < 3; i++) {
		u32 id = sys_arg(regs, i);
		given[i] = id != ID_UNCHANGED;
		kid[i] = map_id(old, f, id);
		if (given[i] && kid[i] == ID_UNCHANGED)
			return -EINVAL;
		foreign |= given[i] && !id_in(kid[i], o);
	}
	// Nothing to change: no new record at all. A given effective id must
	// also match the fs id, since the call resets the fs id to it.
	if ((!given[0] || kid[0] == o.real) && (!given[1] || (kid[1] == o.eff && kid[1] == o.fs)) &&
	    (!given[2] || kid[2] == o.saved))
		return 0;
	if (foreign && !may_set_ids(old, f))
		return -EPERM;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct id_fields n = fields_of(new_cred, f);
	if (given[0])
		*n.real = kid[0];
	if (given[1])
		*n.eff = kid[1];
	if (given[2])
		*n.saved = kid[2];
	*n.fs = *n.eff;
	return commit_id_change(new_cred, old, f, SETID_RESUID);
}

// setfsuid and setfsgid report no errors: the caller compares the previous
// id they return with the one it asked for.
static long set_fs_id(struct pt_regs *regs, enum id_family f)
{
	const struct cred *old = current_cred();
	struct id_values o = ids_of(old, f);
	u32 old_fs = show_id(old, f, o.fs);
	u32 kid = map_id(old, f, sys_arg(regs, 0));
	struct cred *new_cred;

	if (kid == ID_UNCHANGED)
		return old_fs;
	new_cred = prepare_creds();
	if (!new_cred)
		return old_fs;
	if ((id_in(kid, o) || kid == o.fs || may_set_ids(old, f)) && kid != o.fs) {
		*fields_of(new_cred, f).fs = kid;
		if (f == GROUP_IDS || cap_task_fix_setuid(new_cred, old, SETID_FSUID) == 0) {
			commit_creds(new_cred);
			return old_fs;
		}
	}
	abort_creds(new_cred);
	return old_fs;
}

static long get_res_ids(struct pt_regs *regs, enum id_family f)
{
	const struct cred *cred = current_cred();
	struct id_values v = ids_of(cred, f);
	u32 out[3] = {show_id(cred, f, v.real), show_id(cred, f, v.eff), show_id(cred, f, v.saved)};

	for (int i = 0; i < 3; i++)
		if (copy_to_user((u32 __user *)regs->gpr[3 + i], &out[i], sizeof(out[i])))
			return -EFAULT;
	return 0;
}

long sys_setuid(struct pt_regs *regs) { return set_id(regs, USER_IDS); }
long sys_setgid(struct pt_regs *regs) { return set_id(regs, GROUP_IDS); }
long sys_setreuid(struct pt_regs *regs) { return set_re_ids(regs, USER_IDS); }
long sys_setregid(struct pt_regs *regs) { return set_re_ids(regs, GROUP_IDS); }
long sys_setresuid(struct pt_regs *regs) { return set_res_ids(regs, USER_IDS); }
long sys_setresgid(struct pt_regs *regs) { return set_res_ids(regs, GROUP_IDS); }
long sys_setfsuid(struct pt_regs *regs) { return set_fs_id(regs, USER_IDS); }
long sys_setfsgid(struct pt_regs *regs) { return set_fs_id(regs, GROUP_IDS); }
long sys_getresuid(struct pt_regs *regs) { return get_res_ids(regs, USER_IDS); }
long sys_getresgid(struct pt_regs *regs) { return get_res_ids(regs, GROUP_IDS); }

long sys_getuid(struct pt_regs *regs) { return from_kuid_munged(current_user_ns(), current_uid()); }
long sys_geteuid(struct pt_regs *regs) { return from_kuid_munged(current_user_ns(), current_euid()); }
long sys_getgid(struct pt_regs *regs) { return from_kgid_munged(current_user_ns(), current_gid()); }
long sys_getegid(struct pt_regs *regs) { return from_kgid_munged(current_user_ns(), current_egid()); }

// Until pid namespaces exist, a task's ids in its namespace are its global ones.
long sys_getpid(struct pt_regs *regs) { return current->thread_group_id; }
long sys_gettid(struct pt_regs *regs) { return current->pid; }

long sys_getppid(struct pt_regs *regs)
{
	rcu_read_lock();
	int pid = rcu_dereference(current->origin_parent)->thread_group_id;
	rcu_read_unlock();
	return pid;
}
