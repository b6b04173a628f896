// The capability tests the kernel asks before privileged operations, and
// the capget and capset system calls.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/security.h>
#include <zelvo/user_namespace.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/pid.h>
#include <zelvo/fs.h>
#include <zelvo/xattr.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/ptrace.h>

// Answers whether a task, a set of credentials or an opened file holds a capability in a user
// namespace, and lets tasks read and change capability sets. The boolean tests all end in
// cap_capable, where 0 means granted, so each one turns that result around. They differ in whose
// credentials they pass, which options go along, and whether success marks the caller. The two
// system calls first let cap_validate_magic settle how many 32-bit words each set has in user
// memory, then convert between those words and one 64-bit value per set.
const int cap_last_cap = CAP_LAST_CAP;

// Tests the caller's own credentials. An invalid number is treated as a kernel bug and stops in
// BUG(), so callers must never pass a number taken unchecked from user space.
static bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	if (unlikely(!cap_valid(cap))) {
		printk(KERN_CRIT "capability: capable() called with invalid cap=%u\n", (unsigned int)cap);
		BUG();
	}
	if (cap_capable(current_cred(), ns, cap, opts) == 0) {
		// Set only on success, so the flag records that the task actually made use of a privilege.
		// The tests on other credentials below leave it alone.
		current->flags |= TASKF_SUPERPRIV;
		return true;
	}
	return false;
}

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

static bool has_capability_opts(struct task_struct *t, struct user_namespace *ns, int cap, unsigned int opts)
{
	// Another task may replace its credentials at any moment. The read lock keeps the fetched ones
	// from being freed until cap_capable has finished with them.
	rcu_read_lock();
	int ret = cap_capable(__task_cred(t), ns, cap, opts);
	rcu_read_unlock();
	return ret == 0;
}

bool has_capability(struct task_struct *t, int cap) { return has_capability_opts(t, &init_user_ns, cap, CAP_OPT_NONE); }
bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_capability_opts(t, &init_user_ns, cap, CAP_OPT_NOAUDIT);
}
bool has_capability_in_ns(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_capability_opts(t, ns, cap, CAP_OPT_NONE);
}

// Judges by the credentials stored when the file was opened, not by those of the task now using
// it. A descriptor handed to a more privileged task therefore gains nothing. An invalid number
// warns once and counts as a refusal instead of stopping the kernel.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	return cap_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool tracer_capable(struct task_struct *t, struct user_namespace *ns)
{
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(t->tracer_cred);
	// A task without tracer credentials passes, since there is no tracer to restrict it. Otherwise
	// the stored tracer credentials need CAP_SYS_PTRACE in ns.
	bool ret = !cred || cap_capable(cred, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
	rcu_read_unlock();
	return ret;
}

bool cred_may_see_kernel_addresses(const struct cred *cred)
{
	// With kptr_restrict at 2 or more the answer is no, even for credentials holding CAP_SYSLOG.
	// Below that the capability decides, and it must be held in the initial namespace.
	return READ_ONCE(kptr_restrict) < 2 &&
	       cap_capable(cred, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT) == 0;
}

bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();
	// Privilege over a file needs its owner and group to exist in the namespace.
	return ns_capable(ns, cap) && cap_inode_owner_mapped(ns, idmap, inode);
}

/* The capget and capset system calls. */

// Once per boot, whichever task triggers it (until the once marks are cleared).
#define warn_version_once(fmt, ...) DO_ONCE_LITE_IF(true, printk, KERN_INFO fmt, ##__VA_ARGS__)

// Reads the header's version: 0 with the number of 32-bit words per set,
// -22 (after writing the preferred version back) for an unknown one.
static int cap_validate_magic(struct __user_cap_header_struct __user *header, unsigned int *tocopy)
{
	u32 version;

	if (copy_from_user(&version, &header->version, sizeof(version)))
		return -EFAULT;
	switch (version) {
	case CAPABILITY_VERSION_1:
		warn_version_once("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
				  current->command_name);
		*tocopy = CAPABILITY_U32S_1;
		return 0;
	case CAPABILITY_VERSION_2:
		warn_version_once("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
				  current->command_name);
		fallthrough;
	// Versions 2 and 3 share one layout, so version 2 differs only in the warning before it falls
	// through to here.
	case CAPABILITY_VERSION_3:
		*tocopy = CAPABILITY_U32S_3;
		return 0;
	default:
		version = CAPABILITY_VERSION_3;
		if (copy_to_user(&header->version, &version, sizeof(version)))
			return -EFAULT;
		return -EINVAL;
	}
}

// The caller's own id in its pid namespace.
static int current_vpid(void) { return task_pid_vnr(current); }

long sys_capget(struct pt_regs *regs)
{
	struct __user_cap_header_struct __user *header = (struct __user_cap_header_struct __user *)regs->gpr[3];
	struct __user_cap_data_struct __user *dataptr = (struct __user_cap_data_struct __user *)regs->gpr[4];
	// Left uninitialised because the loop below fills exactly the tocopy elements that are later
	// copied out.
	struct __user_cap_data_struct kdata[CAPABILITY_U32S_3];
	kernel_cap_t effective, inheritable, permitted;
	struct task_struct *target;
	unsigned int tocopy;
	int ret, pid;

	ret = cap_validate_magic(header, &tocopy);
	// A probe with no data pointer learns the preferred version without an error.
	if (!dataptr)
		return ret == -EINVAL ? 0 : ret;
	if (ret)
		return ret;
	if (copy_from_user(&pid, &header->pid, sizeof(pid)))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	if (pid == 0 || pid == current_vpid()) {
		ret = cap_get_task_sets(current, &effective, &inheritable, &permitted);
	} else {
		// Another task of the caller's pid namespace, read under RCU.
		rcu_read_lock();
		target = task_lookup_vpid(pid);
		// The sets are copied into locals while the lock is held, so target is not touched after
		// the unlock.
		ret = target ? cap_get_task_sets(target, &effective, &inheritable, &permitted) : -ESRCH;
		rcu_read_unlock();
	}
	if (ret)
		return ret;
	// Word i carries capabilities 32*i to 32*i+31. Capability 40 is bit 8 of word 1, so a version
	// 1 caller, which gets one word, does not see it.
	for (unsigned int i = 0; i < tocopy; i++) {
		kdata[i].effective = (u32)(effective >> (32 * i));
		kdata[i].permitted = (u32)(permitted >> (32 * i));
		kdata[i].inheritable = (u32)(inheritable >> (32 * i));
	}
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

static kernel_cap_t cap_from_words(u32 low, u32 high)
{
	// Bits of the high word outside CAP_VALID_MASK are dropped silently rather than refused. The
	// low word passes unmasked.
	return ((kernel_cap_t)(high & (u32)(CAP_VALID_MASK >> 32)) << 32) | low;
}

long sys_capset(struct pt_regs *regs)
{
	struct __user_cap_header_struct __user *header = (struct __user_cap_header_struct __user *)regs->gpr[3];
	const struct __user_cap_data_struct __user *data =
		(const struct __user_cap_data_struct __user *)regs->gpr[4];
	struct __user_cap_data_struct kdata[CAPABILITY_U32S_3] = {};
	kernel_cap_t effective, inheritable, permitted;
	unsigned int tocopy;
	struct cred *new_cred;
	int ret, pid;

	ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;
	if (copy_from_user(&pid, &header->pid, sizeof(pid)))
		return -EFAULT;
	// A task may set only its own capabilities.
	if (pid != 0 && pid != current_vpid())
		return -EPERM;
	// With one word per set the high words stay zero.
	if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
		return -EFAULT;

	effective = cap_from_words(kdata[0].effective, kdata[1].effective);
	permitted = cap_from_words(kdata[0].permitted, kdata[1].permitted);
	inheritable = cap_from_words(kdata[0].inheritable, kdata[1].inheritable);

	// The change is made on a private copy. Until commit_creds the task keeps its old credentials,
	// so a refused request needs no more than abort_creds to drop the copy.
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = cap_set_task_sets(new_cred, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}
