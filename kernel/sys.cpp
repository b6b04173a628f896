// The user and group identity system calls. Every change translates the
// caller's numbers through its user namespace, checks them against the
// current credentials, edits a prepared copy and commits it. The user and
// the group family follow the same rules; a change of user ids also moves
// the per-user accounting and adjusts the capability sets. Also the calls
// on process groups and sessions, system identification and information,
// resource limits, usage and priorities, and process control.
#include <zelvo/swap.h>
#include <zelvo/syscalls.h>
#include <zelvo/cred.h>
#include <zelvo/security.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/sched/signal.h>
#include <zelvo/uaccess.h>
#include <zelvo/rcupdate.h>
#include <zelvo/errno.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/resource.h>
#include <zelvo/pid.h>
#include <zelvo/nsproxy.h>
#include <zelvo/utsname.h>
#include <zelvo/rwsem.h>
#include <zelvo/random.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fdtable.h>
#include <zelvo/tty.h>
#include <zelvo/vmstat.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/posix-timers.h>
#include <zelvo/cputime.h>
#include <zelvo/seccomp.h>
#include <zelvo/binfmts.h>
#include <zelvo/mm.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/fs.h>
#include <zelvo/mm_types.h>
#include <zelvo/bitops.h>
#include <zelvo/ctype.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <uapi/sysinfo.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>
#include <arch/layout.h>

// -1 as an argument leaves that id alone; as a kernel id it is invalid.
#define ID_UNCHANGED ((u32)-1)
// Lets one comparison with ID_UNCHANGED detect an unmapped number in both families.
static_assert(INVALID_UID == ID_UNCHANGED && INVALID_GID == ID_UNCHANGED);

// Selects the credential fields, the namespace mapping and the capability, so that each id call is
// written once for both families.
enum id_family { USER_IDS, GROUP_IDS };

// The real, effective, saved and file-system ids of one family.
struct id_values {
	u32 real, eff, saved, fs;
};
struct id_fields {
	// Pointers into a prepared copy, in the same order as id_values. They must not be used once
	// the copy went to commit_creds() or abort_creds().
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

// A number without a mapping in the namespace comes back as ID_UNCHANGED, which is what the
// callers test for.
static u32 map_id(const struct cred *c, enum id_family f, u32 id)
{
	return f == USER_IDS ? make_kuid(c->user_ns, id) : make_kgid(c->user_ns, id);
}

// The munged forms show an id without a mapping as the overflow id, so the calls that report ids
// need no error path for it.
static u32 show_id(const struct cred *c, enum id_family f, u32 kid)
{
	return f == USER_IDS ? from_kuid_munged(c->user_ns, kid) : from_kgid_munged(c->user_ns, kid);
}

static bool may_set_ids(const struct cred *old, enum id_family f)
{
	return ns_capable_setid(old->user_ns, f == USER_IDS ? CAP_SETUID : CAP_SETGID);
}

// Leaves out the file-system id; set_fs_id() compares that one itself.
static bool id_in(u32 id, const struct id_values &v) { return id == v.real || id == v.eff || id == v.saved; }

// Arguments start in gpr[3], so n = 2 reads gpr[5]. The cast keeps the low 32 bits, which makes an
// argument of -1 equal to ID_UNCHANGED.
static u32 sys_arg(const struct pt_regs *regs, int n) { return (u32)regs->gpr[3 + n]; }

// The new real uid is charged to its own per-user record.
static int set_user(struct cred *new_cred)
{
	// Obtained before the old record is released, so on failure new_cred still holds a valid user
	// for abort_creds() to drop.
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
	// With the same ucounts the process is charged where it was before, so the flag keeps its
	// value.
	if (new_cred->ucounts == current_ucounts())
		return;
	if (ucounts_over_rlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC)) &&
	    new_cred->user != &boot_user_struct)
		current->flags |= TASKF_NPROC_EXCEEDED;
	else
		current->flags &= ~TASKF_NPROC_EXCEEDED;
}

// Takes over new_cred: it ends in commit_creds() or abort_creds(), and callers must not touch it
// afterwards. For user ids the accounting, the capability fix and the ucounts update run in turn,
// and the first failure stops the rest. For group ids kind is not read.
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
	// With the capability all four ids change; without it only the effective and file-system ids
	// move, and only to the old real or saved id. Example without it: real 1000, effective 0,
	// saved 0. setuid(1000) makes the effective id 1000 but leaves saved at 0, so a later
	// setuid(0) is still allowed.
	if (may_set_ids(old, f)) {
		*n.real = *n.saved = kid;
	} else if (kid != o.real && kid != o.saved) {
		abort_creds(new_cred);
		return -EPERM;
	}
	*n.eff = *n.fs = kid;
	return commit_id_change(new_cred, old, f, SETID_UID);
}

// The checks use the old values in o, so writing the real id does not widen the choice for the
// effective one. Example: real 1000, effective 0, saved 0 and setreuid(0, 1000). Both ids are
// found in o, so the two are swapped without the capability, and because a real id was given the
// saved id becomes 1000.
static long set_re_ids(struct pt_regs *regs, enum id_family f)
{
	const struct cred *old = current_cred();
	struct id_values o = ids_of(old, f);
	u32 r = sys_arg(regs, 0), e = sys_arg(regs, 1);
	u32 kr = map_id(old, f, r), ke = map_id(old, f, e);
	struct cred *new_cred;

	// An argument of -1 also maps to the invalid id, so only a number that was really given counts
	// as an error.
	if ((r != ID_UNCHANGED && kr == ID_UNCHANGED) || (e != ID_UNCHANGED && ke == ID_UNCHANGED))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct id_fields n = fields_of(new_cred, f);
	if (r != ID_UNCHANGED) {
		*n.real = kr;
		// The real id may take the old real or effective id but not the saved one, while the
		// effective id below may take any of the three. The field is already written, but refuse
		// discards the copy.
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

	// All three numbers are validated before the capability is asked. An id is foreign if it is
	// none of the old real, effective and saved ids, and one foreign id is enough to need the
	// capability.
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
	// Decided before prepare_creds(), so a refusal has nothing to undo.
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
	// The file-system id follows the effective one even if no effective id was given:
	// setresuid(-1, -1, 5), with a saved id other than 5, also resets a file-system id that
	// differed.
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
	// Worked out first because every path returns it: an unmapped number, lack of memory, a
	// refusal and success look alike in the return value.
	u32 old_fs = show_id(old, f, o.fs);
	u32 kid = map_id(old, f, sys_arg(regs, 0));
	struct cred *new_cred;

	if (kid == ID_UNCHANGED)
		return old_fs;
	new_cred = prepare_creds();
	if (!new_cred)
		return old_fs;
	// The capability is asked last, only for an id that is none of the caller's four. An id equal
	// to the present file-system id goes on to abort_creds(), as there is nothing to commit.
	if ((id_in(kid, o) || kid == o.fs || may_set_ids(old, f)) && kid != o.fs) {
		*fields_of(new_cred, f).fs = kid;
		// For groups the test ends at its first half; the capability sets are adjusted for user
		// ids only.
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

	// Stored one by one: if the third pointer is bad, the call returns -EFAULT with the first two
	// ids already written.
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
// Process ids as the caller's pid namespace numbers them: 0 for a parent outside it.
long sys_getpid(struct pt_regs *regs) { return task_tgid_vnr(current); }
long sys_gettid(struct pt_regs *regs) { return task_pid_vnr(current); }

long sys_getppid(struct pt_regs *regs)
{
	// The parent may exit or be replaced at any time; the read section keeps the task that was
	// read valid until its number has been taken.
	rcu_read_lock();
	pid_t pid = task_tgid_vnr(rcu_dereference(current->origin_parent));
	rcu_read_unlock();
	return pid;
}

// ---- Process groups and sessions ----

long pgrp_set(pid_t pid, pid_t pgid)
{
	struct task_struct *group_leader = current->group_leader;
	struct task_struct *p;
	struct pid *pgrp;
	int err;

	// A pid of 0 means the caller's process, whichever thread asks, and a pgid of 0 means pid
	// itself. setpgid(0, 0) therefore puts the caller's process in a group with its own number.
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	// Held for writing across lookup, checks and change, so that parent, session and group cannot
	// change between a test and the step that relies on it.
	write_lock_irq(&tasklist_lock);
	// Here and below, err is set ahead of a test to the code that its failure returns.
	err = -ESRCH;
	p = task_lookup_vpid(pid);
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	// A child can be moved only while it is in the caller's session and still has
	// TASKF_FORKNOEXEC, that is, before it has run a new program. Otherwise p must be the caller's
	// own process.
	if (same_thread_group(p->origin_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & TASKF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	// A session leader has to stay in the group that carries the session's number.
	if (p->signal->session_leader)
		goto out;
	// With pgid equal to pid the group is named by p's own pid and need not exist yet. Any other
	// group must already have a member, and that member must be in the caller's session.
	pgrp = p->own_pid;
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	if (task_pgrp(p) != pgrp)
		pid_change(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}

// The caller's own group or session, or that of the task with the number.
static long group_id_of(pid_t pid, enum pid_type type)
{
	long ret = -ESRCH;
	rcu_read_lock();
	struct task_struct *p = pid ? task_lookup_vpid(pid) : current;
	if (p) {
		// If the task has no such pid, ret keeps -ESRCH, the same answer as for an unknown number.
		struct pid *grp = task_group_pid(p, type);
		if (grp)
			ret = pid_vnr(grp);
	}
	rcu_read_unlock();
	return ret;
}

long session_set(void)
{
	struct task_struct *group_leader = current->group_leader;
	// The session is named after the group leader's pid even if another thread makes the call.
	struct pid *sid = group_leader->own_pid;
	pid_t session = pid_vnr(sid);
	long err = -EPERM;

	write_lock_irq(&tasklist_lock);
	if (group_leader->signal->session_leader)
		goto out;
	// A group of that number would end up in two sessions.
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;
	// The refusals are behind: from here on the change runs through to the end. Session and group
	// both get the leader's own pid, and each is moved only if it differs.
	group_leader->signal->session_leader = 1;
	if (task_session(group_leader) != sid)
		pid_change(group_leader, PIDTYPE_SID, sid);
	if (task_pgrp(group_leader) != sid)
		pid_change(group_leader, PIDTYPE_PGID, sid);
	// A new session starts without a controlling terminal.
	proc_clear_tty(group_leader);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}

long sys_setpgid(struct pt_regs *regs) { return pgrp_set((pid_t)sys_arg(regs, 0), (pid_t)sys_arg(regs, 1)); }
long sys_getpgid(struct pt_regs *regs) { return group_id_of((pid_t)sys_arg(regs, 0), PIDTYPE_PGID); }
long sys_getpgrp(struct pt_regs *regs) { return group_id_of(0, PIDTYPE_PGID); }
long sys_getsid(struct pt_regs *regs) { return group_id_of((pid_t)sys_arg(regs, 0), PIDTYPE_SID); }
long sys_setsid(struct pt_regs *regs) { return session_set(); }

// ---- System identification and information ----

#define PERSONALITY_OLD_RELEASE 0x0020000U
#define PERSONALITY_COMPAT32 8
#define OLD_UTS_LEN 8
// sysinfo reports the load averages with 16 fraction bits.
#define SI_LOAD_SHIFT 16

static struct uts_namespace *current_uts_ns(void) { return current->nsproxy->uts_ns; }

// The old-release disguise: "2.6.<second number + 60><tail>" for programs
// that only know releases of that form.
int uts_release_override(char __user *release, size_t len)
{
	if (!(current->personality & PERSONALITY_OLD_RELEASE))
		return 0;
	const char *rest = UTS_RELEASE;
	unsigned int second = 0;
	int ndots = 0;
	for (; *rest; rest++) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if (!isdigit(*rest) && *rest != '.')
			break;
		if (ndots == 1 && isdigit(*rest))
			second = second * 10 + (unsigned int)(*rest - '0');
	}
	char buf[65] = {};
	// snprintf() returns the untruncated length, so n is cut to len - 1 and the copy of n + 1
	// bytes includes the terminator. With len 9, "2.6.72-x" just fits with its 8 characters. len
	// must be from 1 to 65, the size of buf; the callers here pass the size of the destination
	// field.
	size_t n = (size_t)snprintf(buf, len < sizeof(buf) ? len : sizeof(buf), "2.6.%u%s", second + 60, rest);
	if (n >= len)
		n = len - 1;
	return copy_to_user(release, buf, n + 1) ? -EFAULT : 0;
}

static int uts_machine_override(char __user *machine)
{
	// The zeros after the name are copied too, so that nothing of a longer machine name shows
	// within these six bytes.
	static const char ppc[6] = {'p', 'p', 'c', 0, 0, 0};
	// Only the low byte is compared; PERSONALITY_OLD_RELEASE is a flag above it and may be set as
	// well.
	if ((current->personality & 0xff) != PERSONALITY_COMPAT32)
		return 0;
	return copy_to_user(machine, ppc, sizeof(ppc)) ? -EFAULT : 0;
}

static long uname_copy(struct new_utsname __user *name, size_t size)
{
	struct new_utsname tmp;

	if (!name)
		return -EFAULT;
	// The names are copied to the stack under the lock and sent to the user after it is released,
	// since copy_to_user() may fault and sleep.
	down_read(&uts_name_rwsem);
	memcpy(&tmp, &current_uts_ns()->name, sizeof(tmp));
	up_read(&uts_name_rwsem);
	// The real names go out first and the overrides then rewrite single fields in user memory, so
	// this copy must stay ahead of them.
	if (copy_to_user(name, &tmp, size))
		return -EFAULT;
	if (uts_release_override(name->release, sizeof(name->release)))
		return -EFAULT;
	if (uts_machine_override(name->machine))
		return -EFAULT;
	return 0;
}

long sys_newuname(struct pt_regs *regs)
{
	return uname_copy((struct new_utsname __user *)regs->gpr[3], sizeof(struct new_utsname));
}

// The five-field record: the domain name is not part of it.
long sys_uname(struct pt_regs *regs)
{
	return uname_copy((struct new_utsname __user *)regs->gpr[3], offsetof(struct new_utsname, domainname));
}

// Five fields of eight characters plus a terminator: 5 * 9 = 45 bytes.
struct oldold_utsname {
	char field[5][OLD_UTS_LEN + 1];
};
static_assert(sizeof(struct oldold_utsname) == 45);

long sys_olduname(struct pt_regs *regs)
{
	auto *name = (struct oldold_utsname __user *)regs->gpr[3];
	// Starts as zeros: eight bytes at most are copied into a field, so the ninth remains its
	// terminator and longer names are cut.
	struct oldold_utsname tmp = {};

	if (!name)
		return -EFAULT;
	down_read(&uts_name_rwsem);
	const struct new_utsname *u = &current_uts_ns()->name;
	const char *src[5] = {u->sysname, u->nodename, u->release, u->version, u->machine};
	for (int i = 0; i < 5; i++)
		memcpy(tmp.field[i], src[i], OLD_UTS_LEN);
	up_read(&uts_name_rwsem);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	if (uts_machine_override(name->field[4]))
		return -EFAULT;
	if (uts_release_override(name->field[2], OLD_UTS_LEN + 1))
		return -EFAULT;
	return 0;
}

static long uts_name_set(const char __user *name, unsigned long len, size_t field, enum uts_proc proc)
{
	// Holds the bytes without a terminator; the memset below supplies it in the destination.
	char tmp[__NEW_UTS_LEN];

	// Asked in the user namespace that owns the uts namespace, not in the caller's own.
	if (!ns_capable(current_uts_ns()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len > __NEW_UTS_LEN)
		return -EINVAL;
	if (copy_from_user(tmp, name, len))
		return -EFAULT;
	add_device_randomness(tmp, len);
	down_write(&uts_name_rwsem);
	char *dst = (char *)&current_uts_ns()->name + field;
	memcpy(dst, tmp, len);
	// Clears the rest of the field, so no part of a longer old name stays behind. With len equal
	// to __NEW_UTS_LEN exactly one zero is written, the terminator.
	memset(dst + len, 0, __NEW_UTS_LEN + 1 - len);
	uts_sysctl_notify(proc);
	up_write(&uts_name_rwsem);
	return 0;
}

long sys_sethostname(struct pt_regs *regs)
{
	return uts_name_set((const char __user *)regs->gpr[3], regs->gpr[4], offsetof(struct new_utsname, nodename),
			    UTS_PROC_HOSTNAME);
}

long sys_setdomainname(struct pt_regs *regs)
{
	return uts_name_set((const char __user *)regs->gpr[3], regs->gpr[4],
			    offsetof(struct new_utsname, domainname), UTS_PROC_DOMAINNAME);
}

void sysinfo_fill(struct sysinfo *info)
{
	memset(info, 0, sizeof(*info));
	struct timespec64 tp = ktime_to_timespec64(ktime_get_boottime());
	// A started second counts as a whole one: 41.2 seconds are reported as 42.
	info->uptime = (long)(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
	load_average_read(info->loads, 0, SI_LOAD_SHIFT - 11);
	info->procs = (u16)task_count_total;
	si_meminfo(info);
	swap_info_totals(info);

	// The amounts are counted in units of mem_unit bytes. They are converted to bytes only if RAM
	// and swap together still fit in 32 bits; otherwise an early return leaves amounts and unit as
	// they were, which is still a consistent pair.
	u32 mem_total = info->totalram + info->totalswap;
	if (mem_total < info->totalram || mem_total < info->totalswap)
		return;
	int bitcount = 0;
	u32 unit = info->mem_unit;
	// Finds the shift for the unit and tests the sum at each doubling. With a unit of 4096 the
	// shift is 12: 131072 units become 536870912 bytes and fit, while 1048576 units wrap to 0 on
	// the twelfth doubling and keep the unit of 4096.
	while (unit > 1) {
		bitcount++;
		unit >>= 1;
		u32 sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			return;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
}

long sys_sysinfo(struct pt_regs *regs)
{
	struct sysinfo info;
	sysinfo_fill(&info);
	return copy_to_user((void __user *)regs->gpr[3], &info, sizeof(info)) ? -EFAULT : 0;
}

long sys_umask(struct pt_regs *regs)
{
	// Bits outside the nine permission bits are dropped, and the exchange fetches the old mask in
	// the same step that stores the new one.
	return __atomic_exchange_n(&current->fs->umask, (int)(sys_arg(regs, 0) & 0777), __ATOMIC_RELAXED);
}

// One processor, one memory node.
long sys_getcpu(struct pt_regs *regs)
{
	const u32 zero = 0;
	for (int i = 0; i < 2; i++) {
		void __user *p = (void __user *)regs->gpr[3 + i];
		// Either pointer may be null, in which case that result is not wanted.
		if (p && copy_to_user(p, &zero, sizeof(zero)))
			return -EFAULT;
	}
	return 0;
}

// ---- Resource limits, usage and priorities ----

#define MIN_NICE (-20)
#define MAX_NICE 19

static unsigned long mm_rss_pages(struct mm_struct *mm)
{
	unsigned long pages = 0;
	static const int resident[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
	for (int i : resident) {
		long v = atomic_long_read(&mm->rss_counters[i]);
		// A counter that reads below zero is taken as 0; converted to unsigned it would turn into
		// a huge page count.
		if (v > 0)
			pages += (unsigned long)v;
	}
	return pages;
}

int rlimit_change(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		// A fixed ceiling for the hard limit on open files: not even CAP_SYS_RESOURCE gets past
		// it, as the capability is asked only later.
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}
	struct rlimit *rlim = tsk->signal->limits + resource;
	unsigned long flags;
	spin_lock_irqsave(&tsk->group_leader->sighand->siglock, flags);
	// Compared under the lock, so the hard limit cannot change between the test and the store.
	// Anyone may lower a hard limit, but raising it again takes the capability.
	if (new_rlim && new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE)) {
		spin_unlock_irqrestore(&tsk->group_leader->sighand->siglock, flags);
		return -EPERM;
	}
	// Both pointers are optional: without new_rlim the call only reads, and with both the old pair
	// is taken in the same locked section that stores the new one.
	if (old_rlim)
		*old_rlim = *rlim;
	if (new_rlim)
		*rlim = *new_rlim;
	spin_unlock_irqrestore(&tsk->group_leader->sighand->siglock, flags);

	// For a finite CPU limit storing the number is not enough; cpu_limit_update() is told as well,
	// after the lock has been released.
	if (new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		cpu_limit_update(tsk->group_leader, new_rlim->rlim_cur);
	return 0;
}

static long rlimit_get(unsigned int resource, struct rlimit __user *rlim, bool clamp)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	struct rlimit value = current->signal->limits[resource];
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	// The old call's users take the values as signed.
	if (clamp) {
		if (value.rlim_cur > 0x7fffffffUL)
			value.rlim_cur = 0x7fffffffUL;
		if (value.rlim_max > 0x7fffffffUL)
			value.rlim_max = 0x7fffffffUL;
	}
	return copy_to_user(rlim, &value, sizeof(value)) ? -EFAULT : 0;
}

long sys_getrlimit(struct pt_regs *regs) { return rlimit_get(sys_arg(regs, 0), (struct rlimit __user *)regs->gpr[4], true); }
long sys_ugetrlimit(struct pt_regs *regs)
{
	return rlimit_get(sys_arg(regs, 0), (struct rlimit __user *)regs->gpr[4], false);
}

long sys_setrlimit(struct pt_regs *regs)
{
	struct rlimit value;
	if (copy_from_user(&value, (const void __user *)regs->gpr[4], sizeof(value)))
		return -EFAULT;
	return rlimit_change(current, sys_arg(regs, 0), &value, nullptr);
}

struct rlimit64 {
	u64 rlim_cur;
	u64 rlim_max;
};
static_assert(sizeof(struct rlimit64) == 16);

// The two widths have different marks for "no limit". A 64-bit value at or above RLIM_INFINITY
// becomes RLIM_INFINITY, and on the way back RLIM_INFINITY becomes 64 one bits, so "no limit"
// survives the round trip.
static unsigned long rlim64_to_rlim(u64 v) { return v >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)v; }
static u64 rlim_to_rlim64(unsigned long v) { return v == RLIM_INFINITY ? ~0ULL : (u64)v; }

// Another process's limits: its owner (every uid and gid equal to the
// caller's real ones) or a holder of the resource capability over it.
static bool rlimit_access_allowed(struct task_struct *task)
{
	const struct cred *cred = current_cred(), *tcred;
	if (current == task)
		return true;
	rcu_read_lock();
	tcred = __task_cred(task);
	bool ok = (cred->uid == tcred->euid && cred->uid == tcred->suid && cred->uid == tcred->uid &&
		   cred->gid == tcred->egid && cred->gid == tcred->sgid && cred->gid == tcred->gid) ||
		  ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
	rcu_read_unlock();
	return ok;
}

long prlimit_run(pid_t pid, unsigned int resource, const struct rlimit64 __user *new_rlim,
		 struct rlimit64 __user *old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, value;
	struct task_struct *tsk;

	if (new_rlim) {
		// Read before the RCU section begins, because a copy from user memory may sleep.
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		value.rlim_cur = rlim64_to_rlim(new64.rlim_cur);
		value.rlim_max = rlim64_to_rlim(new64.rlim_max);
	}
	rcu_read_lock();
	tsk = pid ? task_lookup_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (!rlimit_access_allowed(tsk)) {
		rcu_read_unlock();
		return -EPERM;
	}
	// Keeps the task valid after the RCU section ends, for the limit change and the copy to the
	// user; the single exit below drops it.
	get_task_struct(tsk);
	rcu_read_unlock();

	long ret = rlimit_change(tsk, resource, new_rlim ? &value : nullptr, old_rlim ? &old : nullptr);
	// The old limits go out last: if that copy fails, the caller gets -EFAULT although the new
	// limits are already in force.
	if (!ret && old_rlim) {
		old64.rlim_cur = rlim_to_rlim64(old.rlim_cur);
		old64.rlim_max = rlim_to_rlim64(old.rlim_max);
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	put_task_struct(tsk);
	return ret;
}

long sys_prlimit64(struct pt_regs *regs)
{
	return prlimit_run((pid_t)sys_arg(regs, 0), sys_arg(regs, 1), (const struct rlimit64 __user *)regs->gpr[5],
			   (struct rlimit64 __user *)regs->gpr[6]);
}

static void ns_to_timeval(u64 ns, struct rusage_timeval *tv)
{
	tv->tv_sec = (s32)(ns / NSEC_PER_SEC);
	// Cuts off the part below a microsecond: 1500000999 ns become 1 second and 500000
	// microseconds.
	tv->tv_usec = (s32)((ns % NSEC_PER_SEC) / NSEC_PER_USEC);
}

// RUSAGE_CHILDREN takes the children's totals, RUSAGE_SELF the thread group's own figures, and
// RUSAGE_BOTH the sum of the two. For RUSAGE_THREAD the times and counts are read from current, so
// p has to be the calling task.
void rusage_collect(struct task_struct *p, int who, struct rusage *r)
{
	struct task_struct *t;
	unsigned long maxrss = 0;
	u64 utime = 0, stime = 0;
	unsigned long flags;

	memset(r, 0, sizeof(*r));
	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(current, &utime, &stime);
		r->ru_nvcsw = current->voluntary_switches;
		r->ru_nivcsw = current->involuntary_switches;
		r->ru_minflt = current->min_faults;
		r->ru_majflt = current->maj_faults;
		maxrss = p->signal->max_rss;
		goto out_thread;
	}
	BUG_ON(who < RUSAGE_BOTH || who > RUSAGE_SELF);
	spin_lock_irqsave(&p->sighand->siglock, flags);
	if (who == RUSAGE_BOTH || who == RUSAGE_CHILDREN) {
		utime = p->signal->cutime;
		stime = p->signal->cstime;
		r->ru_nvcsw = p->signal->cnvcsw;
		r->ru_nivcsw = p->signal->cnivcsw;
		r->ru_minflt = p->signal->cmin_flt;
		r->ru_majflt = p->signal->cmaj_flt;
		r->ru_inblock = p->signal->cinblock;
		r->ru_oublock = p->signal->coublock;
		maxrss = p->signal->cmax_rss;
	}
	if (who != RUSAGE_CHILDREN) {
		u64 tu, ts;
		thread_group_cputime_adjusted(p, &tu, &ts);
		utime += tu;
		stime += ts;
		r->ru_nvcsw += p->signal->nvcsw;
		r->ru_nivcsw += p->signal->nivcsw;
		r->ru_minflt += p->signal->min_flt;
		r->ru_majflt += p->signal->maj_flt;
		r->ru_inblock += p->signal->inblock;
		r->ru_oublock += p->signal->oublock;
		// The peak is the larger of the two, not a sum like the other figures.
		if (maxrss < p->signal->max_rss)
			maxrss = p->signal->max_rss;
		// The counters in signal cover threads that are gone; the living ones are added here one
		// by one.
		for_each_thread(p, t) {
			r->ru_nvcsw += t->voluntary_switches;
			r->ru_nivcsw += t->involuntary_switches;
			r->ru_minflt += t->min_faults;
			r->ru_majflt += t->maj_faults;
		}
	}
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	if (who == RUSAGE_CHILDREN)
		goto out_children;
out_thread:
	if (p->mm) {
		unsigned long rss = mm_rss_pages(p->mm);
		// The recorded peak can lag behind the present resident size, so the larger of the two is
		// used.
		unsigned long peak = p->mm->rss_peak > rss ? p->mm->rss_peak : rss;
		if (maxrss < peak)
			maxrss = peak;
	}
out_children:
	ns_to_timeval(utime, &r->ru_utime);
	ns_to_timeval(stime, &r->ru_stime);
	// Converts pages to KiB: with 4096-byte pages the factor is 4, and 300 pages are reported as
	// 1200.
	r->ru_maxrss = maxrss * (PAGE_SIZE / 1024);
}

long sys_getrusage(struct pt_regs *regs)
{
	int who = (int)sys_arg(regs, 0);
	struct rusage r;

	// RUSAGE_BOTH is refused here although rusage_collect() handles it; an unknown value must not
	// get through, as it would hit the BUG_ON there.
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	rusage_collect(current, who, &r);
	return copy_to_user((void __user *)regs->gpr[4], &r, sizeof(r)) ? -EFAULT : 0;
}

struct tms {
	u32 tms_utime;
	u32 tms_stime;
	u32 tms_cutime;
	u32 tms_cstime;
};
static_assert(sizeof(struct tms) == 16);

// Only the low 32 bits of the tick count are kept, so the value wraps around.
static u32 ns_to_clock_t(u64 ns) { return (u32)nsecs_to_user_ticks(ns); }

long sys_times(struct pt_regs *regs)
{
	auto *tbuf = (struct tms __user *)regs->gpr[3];
	// A null buffer is allowed; the call then just returns the tick count.
	if (tbuf) {
		u64 ut, st;
		unsigned long flags;
		// The group's own times and its children's are read under one lock, so the four values
		// belong together.
		spin_lock_irqsave(&current->sighand->siglock, flags);
		thread_group_cputime_adjusted(current, &ut, &st);
		struct tms t = {ns_to_clock_t(ut), ns_to_clock_t(st), ns_to_clock_t(current->signal->cutime),
				ns_to_clock_t(current->signal->cstime)};
		spin_unlock_irqrestore(&current->sighand->siglock, flags);
		if (copy_to_user(tbuf, &t, sizeof(t)))
			return -EFAULT;
	}
	// A tick count can look like an error number: it is never one.
	force_successful_syscall_return();
	return (long)(u32)jiffies_64_to_clock_t(get_jiffies_64());
}

int priority_set_one(struct task_struct *p, int niceval, int error)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);
	// The caller's effective uid must equal the target's real or effective uid; otherwise the
	// capability is needed in the target's user namespace.
	if (pcred->uid != cred->euid && pcred->euid != cred->euid && !ns_capable(pcred->user_ns, CAP_SYS_NICE))
		return -EPERM;
	// Only a lower nice value, which means a higher priority, needs permission; raising it or
	// keeping it passes.
	if (niceval < task_nice(p) && !task_can_nice(p, niceval))
		return -EACCES;
	int no_nice = cap_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	// The first success turns "no task found" into 0, but an error from an earlier task is kept.
	// In a group where one task returns -EPERM and the next is changed, the result is still
	// -EPERM.
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

// The tasks one (which, who) pair names, each given to fn with the running
// result; the result starts as -ESRCH, "no task found".
template <typename F> static long priority_walk(unsigned int which, int who, F fn)
{
	struct task_struct *p, *t;
	long error = -ESRCH;

	// which is unsigned, so a negative argument is a large number and is refused here as well.
	if (which > PRIO_USER)
		return -EINVAL;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS:
		p = who ? task_lookup_vpid(who) : current;
		if (p)
			error = fn(p, error);
		break;
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (!pgrp)
			break;
		// Visits the processes of the group and, inside each, its threads, because nice values
		// belong to single threads.
		hlist_for_each_entry(p, &pgrp->task_lists[PIDTYPE_PGID], pid_hash_links[PIDTYPE_PGID])
			for_each_thread(p, t)
				error = fn(t, error);
		break;
	}
	case PRIO_USER: {
		const struct cred *cred = current_cred();
		kuid_t uid = make_kuid(cred->user_ns, (u32)who);
		struct user_struct *user = nullptr;
		if (!who) {
			uid = cred->uid;
		} else if (uid != cred->uid) {
			// A uid without a user record has no tasks, so the search can stop with -ESRCH. The
			// record serves as this test only; the loop compares uids, and free_uid() returns the
			// reference afterwards.
			user = user_struct_lookup(uid);
			if (!user)
				break;
		}
		// A thread whose number is 0 has none in the caller's pid namespace and is passed over.
		for_each_process(p)
			for_each_thread(p, t)
				if (__task_cred(t)->uid == uid && task_pid_vnr(t))
					error = fn(t, error);
		if (user)
			free_uid(user);
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return error;
}

long priority_set(unsigned int which, int who, int niceval)
{
	// Values out of range are clamped, not refused: 100 becomes 19 and -100 becomes -20.
	if (niceval < MIN_NICE)
		niceval = MIN_NICE;
	if (niceval > MAX_NICE)
		niceval = MAX_NICE;
	return priority_walk(which, who, [niceval](struct task_struct *p, long err) {
		return (long)priority_set_one(p, niceval, (int)err);
	});
}

long priority_get(unsigned int which, int who)
{
	return priority_walk(which, who, [](struct task_struct *p, long best) {
		// Moves the range so that no result looks like an error number: nice 19 gives 1, 0 gives
		// 20 and -20 gives 40. The highest one wins, which is the best priority among the tasks,
		// and it is above the starting -ESRCH in any case.
		long niceval = 20 - task_nice(p);
		return niceval > best ? niceval : best;
	});
}

long sys_setpriority(struct pt_regs *regs)
{
	return priority_set(sys_arg(regs, 0), (int)sys_arg(regs, 1), (int)sys_arg(regs, 2));
}
long sys_getpriority(struct pt_regs *regs) { return priority_get(sys_arg(regs, 0), (int)sys_arg(regs, 1)); }

// ---- Process control ----

#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define PR_GET_DUMPABLE 3
#define PR_SET_DUMPABLE 4
#define PR_GET_UNALIGN 5
#define PR_SET_UNALIGN 6
#define PR_GET_FPEXC 11
#define PR_SET_FPEXC 12
#define PR_GET_TIMING 13
#define PR_SET_TIMING 14
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define PR_GET_ENDIAN 19
#define PR_SET_ENDIAN 20
#define PR_GET_SECCOMP 21
#define PR_SET_SECCOMP 22
#define PR_SET_TIMERSLACK 29
#define PR_GET_TIMERSLACK 30
#define PR_MCE_KILL 33
#define PR_MCE_KILL_GET 34
#define PR_SET_MM 35
#define PR_SET_CHILD_SUBREAPER 36
#define PR_GET_CHILD_SUBREAPER 37
#define PR_SET_NO_NEW_PRIVS 38
#define PR_GET_NO_NEW_PRIVS 39
#define PR_SET_THP_DISABLE 41
#define PR_GET_THP_DISABLE 42
#define PR_GET_SPECULATION_CTRL 52
#define PR_SET_SPECULATION_CTRL 53
#define PR_SET_IO_FLUSHER 57
#define PR_GET_IO_FLUSHER 58
#define PR_SET_MDWE 65
#define PR_GET_MDWE 66
#define PR_GET_AUXV 0x41555856

/* Memory-error policy task flags and the I/O-flusher pair. */
#define TASKF_MCE_PROCESS 0x00000080
#define TASKF_MCE_EARLY 0x08000000
// The two bits are set and cleared as a pair, and PR_GET_IO_FLUSHER answers 1 only if both are
// there.
#define TASKF_IO_FLUSHER (TASKF_ALLOC_NOIO | 0x00100000)

/* Address-space flag bits prctl changes. */
#define MMF_DISABLE_THP 24
#define MMF_HAS_MDWE_NO_INHERIT 30
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#define PR_MDWE_NO_INHERIT 2

#define PR_SET_MM_AUXV 12
#define PR_SET_MM_EXE_FILE 13
#define PR_SET_MM_MAP 14
#define PR_SET_MM_MAP_SIZE 15

#define AUXV_BYTES (AT_VECTOR_SIZE * sizeof(unsigned long))
// The size is visible to programs: PR_GET_AUXV returns it, and PR_SET_MM_AUXV refuses anything
// longer.
static_assert(AUXV_BYTES == 304);

static int put_int(unsigned long addr, int value)
{
	return copy_to_user((void __user *)addr, &value, sizeof(value)) ? -EFAULT : 0;
}

static bool rt_or_deadline(const struct task_struct *p)
{
	return p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE;
}

// Marks a group below a new subreaper; a group already marked, or a
// namespace's init, keeps its subtree as it is.
static int subreaper_mark(struct task_struct *p, void *data)
{
	(void)data;
	if (p->signal->has_subreaper_above || (p->signal->flags & SIGNALF_UNKILLABLE))
		return 1;
	p->signal->has_subreaper_above = 1;
	return 0;
}

static int mce_kill_set(unsigned long p2, unsigned long p3, unsigned long p4, unsigned long p5)
{
	if (p4 | p5)
		return -EINVAL;
	// Turning the policy off takes no further argument; only the process bit is cleared, since
	// PR_MCE_KILL_GET ignores the early bit without it.
	if (p2 == 0) {
		if (p3)
			return -EINVAL;
		current->flags &= ~TASKF_MCE_PROCESS;
		return 0;
	}
	if (p2 != 1)
		return -EINVAL;
	current->flags |= TASKF_MCE_PROCESS;
	// With p2 of 1, p3 picks the policy: 1 sets the early bit, 0 clears it, and 2 drops both bits,
	// the state that PR_MCE_KILL_GET reports as 2.
	if (p3 == 1)
		current->flags |= TASKF_MCE_EARLY;
	else if (p3 == 0)
		current->flags &= ~TASKF_MCE_EARLY;
	else if (p3 == 2)
		current->flags &= ~(TASKF_MCE_EARLY | TASKF_MCE_PROCESS);
	else
		return -EINVAL;
	return 0;
}

static int mdwe_set(unsigned long bits, unsigned long p3, unsigned long p4, unsigned long p5)
{
	struct mm_struct *mm = current->mm;
	if (p3 | p4 | p5)
		return -EINVAL;
	// Accepts 0, 1 and 3. The no-inherit bit alone, value 2, is refused because it only qualifies
	// the other bit.
	if (bits > 3 || bits == PR_MDWE_NO_INHERIT)
		return -EINVAL;
	if (!mm)
		return -EINVAL;
	unsigned long cur = (test_bit(MMF_HAS_MDWE, &mm->mm_flags) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
			    (test_bit(MMF_HAS_MDWE_NO_INHERIT, &mm->mm_flags) ? PR_MDWE_NO_INHERIT : 0);
	// Once a setting is in place it can be repeated but not changed: after 1, both 0 and 3 give
	// -EPERM, while from 0 any accepted value can be chosen.
	if (cur && cur != bits)
		return -EPERM;
	if (bits & PR_MDWE_REFUSE_EXEC_GAIN)
		set_bit(MMF_HAS_MDWE, &mm->mm_flags);
	if (bits & PR_MDWE_NO_INHERIT)
		set_bit(MMF_HAS_MDWE_NO_INHERIT, &mm->mm_flags);
	return 0;
}

// The lower bound is included and TASK_SIZE is not, so an end address equal to TASK_SIZE is
// refused.
static bool user_range_ok(unsigned long addr) { return addr >= mmap_min_addr && addr < TASK_SIZE; }

// One boundary of the program's layout, checked with all the others.
static int mm_field_set(unsigned long opt, unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EINVAL;
	if (!user_range_ok(addr))
		return -EINVAL;
	down_read(&mm->mmap_lock);
	bool mapped = vma_lookup(mm, addr) != nullptr;
	// The order is that of the option numbers: option 1 is code_start in f[0], option 7 is
	// heap_end in f[6]. The indexes in the checks and the stores below depend on it too.
	unsigned long f[11] = {mm->code_start, mm->code_end,	mm->data_start, mm->data_end,
			       mm->stack_start, mm->heap_start, mm->heap_end,	mm->args_start,
			       mm->args_end,	mm->env_start,	mm->env_end};
	int err = -EINVAL;
	if (opt < 1 || opt > 11)
		goto out;
	// Changes the local copy only. The new boundary is judged together with the ten existing ones,
	// and mm is written after the last check has passed, so a refusal leaves the layout as it was.
	f[opt - 1] = addr;
	for (unsigned long v : f)
		if (!user_range_ok(v))
			goto out;
	// The code range must not be empty, while data, heap, arguments and environment may have equal
	// start and end.
	if (f[0] >= f[1] || f[2] > f[3] || f[5] > f[6] || f[7] > f[8] || f[9] > f[10])
		goto out;
	// Heap size plus data size must stay within the data limit. The order checks above have to
	// come first, or these differences could wrap around.
	if ((f[6] - f[5]) + (f[3] - f[2]) > rlimit(RLIMIT_DATA))
		goto out;
	err = -EFAULT;
	// The stack start and the bounds of arguments and environment, options 5 and 8 to 11, must lie
	// in an existing mapping. Code, data and heap bounds need not.
	if ((opt == 5 || opt >= 8) && !mapped)
		goto out;
	mm->code_start = f[0];
	mm->code_end = f[1];
	mm->data_start = f[2];
	mm->data_end = f[3];
	mm->stack_start = f[4];
	mm->heap_start = f[5];
	mm->heap_end = f[6];
	mm->args_start = f[7];
	mm->args_end = f[8];
	mm->env_start = f[9];
	mm->env_end = f[10];
	err = 0;
out:
	up_read(&mm->mmap_lock);
	return err;
}

// The executable must be a regular file on a mount that allows execution,
// executable by the caller.
static int mm_exe_file_from_fd(unsigned int fd)
{
	struct fd exe = fdget(fd);
	if (fd_empty(exe))
		return -EBADF;
	struct file *file = fd_file(exe);
	struct inode *inode = file_inode(file);
	int err = -EACCES;
	if (S_ISREG(inode->i_mode) && !(file->f_path.mnt->mnt_flags & MNT_NOEXEC))
		err = inode_permission(file_mnt_idmap(file), inode, PERM_EXEC);
	if (!err)
		err = mm_exe_file_replace(current->mm, file);
	fdput(exe);
	return err;
}

static int mm_set(unsigned long opt, unsigned long addr, unsigned long size, unsigned long p5)
{
	if (p5)
		return -EINVAL;
	// The size argument has a meaning for these options only; elsewhere it must be 0.
	if (size && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE)
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (opt == PR_SET_MM_EXE_FILE)
		return mm_exe_file_from_fd((unsigned int)addr);
	if (opt == PR_SET_MM_AUXV) {
		unsigned long user_auxv[AT_VECTOR_SIZE] = {};
		struct mm_struct *mm = current->mm;
		if (size > AUXV_BYTES)
			return -EINVAL;
		// The last two words stay zero: the vector always ends.
		unsigned long room = AUXV_BYTES - 2 * sizeof(unsigned long);
		if (copy_from_user(user_auxv, (const void __user *)addr, size < room ? size : room))
			return -EFAULT;
		if (!mm)
			return -EINVAL;
		// Copies size bytes even if fewer were read from the user. With 4-byte words and size 304,
		// 296 bytes come from the user and the last 8 are the zeros of the local array. A shorter
		// size replaces just the front of the stored vector.
		memcpy(mm->aux_vector, user_auxv, size);
		return 0;
	}
	return mm_field_set(opt, addr);
}

long prctl_run(int option, unsigned long p2, unsigned long p3, unsigned long p4, unsigned long p5)
{
	struct task_struct *me = current;
	char comm[sizeof(me->command_name)];
	// The capability code is offered every option first. -ENOSYS means that the option is not one
	// of its own; any other result, success included, is final.
	long error = cap_task_prctl(option, p2, p3, p4, p5);

	if (error != -ENOSYS)
		return error;
	error = 0;
	switch ((unsigned int)option) {
	case PR_SET_PDEATHSIG:
		// Zero passes the test and clears the signal.
		if (p2 > SIGNAL_COUNT)
			return -EINVAL;
		me->parent_death_signal = (int)p2;
		return 0;
	case PR_GET_PDEATHSIG:
		return put_int(p2, me->parent_death_signal);
	case PR_GET_DUMPABLE:
		return me->mm ? get_dumpable(me->mm) : 0;
	case PR_SET_DUMPABLE:
		if (p2 != 0 && p2 != 1)
			return -EINVAL;
		if (me->mm)
			mm_set_dumpable(me->mm, (int)p2);
		return 0;
	case PR_GET_UNALIGN:
		return get_unalign_ctl(me, p2);
	case PR_SET_UNALIGN:
		return set_unalign_ctl(me, (unsigned int)p2);
	case PR_GET_FPEXC:
		return get_fpexc_mode(me, p2);
	case PR_SET_FPEXC:
		return set_fpexc_mode(me, (unsigned int)p2);
	case PR_GET_TIMING:
		return 0;
	case PR_SET_TIMING:
		return p2 ? -EINVAL : 0;
	case PR_SET_NAME: {
		// Zeroed, then filled with at most one byte less than its size, so the name ends in a zero
		// and a longer one is cut instead of refused.
		memset(comm, 0, sizeof(comm));
		long n = strncpy_from_user(comm, (const char __user *)p2, sizeof(comm) - 1);
		if (n < 0)
			return -EFAULT;
		task_set_comm(me, comm);
		return 0;
	}
	case PR_GET_NAME:
		__get_task_comm(comm, sizeof(comm), me);
		// Copies the whole buffer whatever the length of the name, so the caller must provide
		// sizeof(comm) bytes.
		return copy_to_user((void __user *)p2, comm, sizeof(comm)) ? -EFAULT : 0;
	case PR_GET_ENDIAN:
		return get_endian(me, p2);
	case PR_SET_ENDIAN:
		return set_endian(me, (unsigned int)p2);
	case PR_GET_SECCOMP:
		return me->seccomp.mode;
	case PR_SET_SECCOMP:
		return seccomp_prctl_set(p2, (void __user *)p3);
	case PR_SET_TIMERSLACK:
		// Real-time and deadline tasks get success, but their slack stays unchanged.
		if (rt_or_deadline(me))
			return 0;
		// Zero is not a slack of nothing; it brings back the task's default.
		me->timer_slack = p2 ? p2 : me->default_timer_slack;
		return 0;
	case PR_GET_TIMERSLACK:
		// A slack that does not fit in 32 bits is reported as -1 instead of being cut to a
		// misleading small number.
		return me->timer_slack > 0xffffffffULL ? -1L : (long)(unsigned long)me->timer_slack;
	case PR_MCE_KILL:
		return mce_kill_set(p2, p3, p4, p5);
	case PR_MCE_KILL_GET:
		if (p2 | p3 | p4 | p5)
			return -EINVAL;
		if (!(me->flags & TASKF_MCE_PROCESS))
			return 2;
		return (me->flags & TASKF_MCE_EARLY) ? 1 : 0;
	case PR_SET_MM:
		return mm_set(p2, p3, p4, p5);
	case PR_SET_CHILD_SUBREAPER:
		// Clearing resets only the group's own mark; what subreaper_mark() set on descendants is
		// left in place.
		me->signal->is_subreaper = !!p2;
		if (p2)
			task_walk_process_tree(me, subreaper_mark, nullptr);
		return 0;
	case PR_GET_CHILD_SUBREAPER:
		return put_int(p2, me->signal->is_subreaper);
	case PR_SET_NO_NEW_PRIVS:
		// The one accepted value is 1: the bit can be set here but not taken back, and the unused
		// arguments must be zero.
		if (p2 != 1 || p3 || p4 || p5)
			return -EINVAL;
		set_bit(TASK_ATOMIC_NO_NEW_PRIVS, &me->atomic_flags);
		return 0;
	case PR_GET_NO_NEW_PRIVS:
		if (p2 | p3 | p4 | p5)
			return -EINVAL;
		return test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &me->atomic_flags) ? 1 : 0;
	case PR_SET_THP_DISABLE:
		if (p3 | p4 | p5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		// The wait for the lock can be ended by a fatal signal, and nothing has been changed by
		// then.
		if (down_write_killable(&me->mm->mmap_lock))
			return -EINTR;
		if (p2)
			set_bit(MMF_DISABLE_THP, &me->mm->mm_flags);
		else
			clear_bit(MMF_DISABLE_THP, &me->mm->mm_flags);
		up_write(&me->mm->mmap_lock);
		return 0;
	case PR_GET_THP_DISABLE:
		if (p2 | p3 | p4 | p5)
			return -EINVAL;
		return me->mm && test_bit(MMF_DISABLE_THP, &me->mm->mm_flags) ? 1 : 0;
	case PR_GET_SPECULATION_CTRL:
		return -EINVAL;
	// Both speculation options are known numbers but answer like an unknown one.
	case PR_SET_SPECULATION_CTRL:
		return -EINVAL;
	case PR_SET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (p3 | p4 | p5)
			return -EINVAL;
		if (p2 == 1)
			me->flags |= TASKF_IO_FLUSHER;
		else if (p2 == 0)
			me->flags &= ~TASKF_IO_FLUSHER;
		else
			return -EINVAL;
		return 0;
	case PR_GET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (p2 | p3 | p4 | p5)
			return -EINVAL;
		return (me->flags & TASKF_IO_FLUSHER) == TASKF_IO_FLUSHER;
	case PR_SET_MDWE:
		return mdwe_set(p2, p3, p4, p5);
	case PR_GET_MDWE:
		if (p2 | p3 | p4 | p5)
			return -EINVAL;
		if (!me->mm)
			return 0;
		// Puts the two address-space flags back into the bit values that mdwe_set() accepts, so
		// the result is 0, 1 or 3.
		return (test_bit(MMF_HAS_MDWE, &me->mm->mm_flags) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
		       (test_bit(MMF_HAS_MDWE_NO_INHERIT, &me->mm->mm_flags) ? PR_MDWE_NO_INHERIT : 0);
	case PR_GET_AUXV:
		if (p4 || p5)
			return -EINVAL;
		if (p3) {
			// Copies no more than the caller has room for but returns the full size, so a first
			// call with p3 of 0 can ask how much is needed. A task without an address space gets
			// zeros.
			unsigned long n = p3 < AUXV_BYTES ? p3 : AUXV_BYTES;
			static const unsigned long none[AT_VECTOR_SIZE] = {};
			const void *src = me->mm ? (const void *)me->mm->aux_vector : (const void *)none;
			if (copy_to_user((void __user *)p2, src, n))
				return -EFAULT;
		}
		return AUXV_BYTES;
	default:
		return -EINVAL;
	}
}

long sys_prctl(struct pt_regs *regs)
{
	return prctl_run((int)sys_arg(regs, 0), sys_arg(regs, 1), sys_arg(regs, 2), sys_arg(regs, 3), sys_arg(regs, 4));
}
