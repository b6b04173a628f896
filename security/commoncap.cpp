// The capability rules: the capability test with its user-namespace walk,
// ptrace access, the capset rules, the fix-ups of the sets after a uid
// change, the capability prctl options, the lowest mapping address, and
// file capabilities: the "security.capability" attribute and the new
// credentials an exec computes from it.
#include <zelvo/security.h>
#include <zelvo/binfmts.h>
#include <zelvo/xattr.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/fs.h>
#include <zelvo/sysctl.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>
#include <zelvo/printk.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>

// Answers capability questions against a set of credentials and computes the sets that capset, uid
// changes, prctl and exec leave behind. The test itself returns 0 for yes and -EPERM for no, so
// its result must not be read as a boolean. Functions given a new_cred edit it in place and leave
// installing it to others, while the prctl options that change something prepare and commit their
// own copy. At exec the file's attribute is read, turned into a permitted set, then adjusted for
// root, limits and ambient capabilities, each step starting from the set the one before it left.
// Throughout, the ambient set must stay within both the permitted and the inheritable set.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts)
{
	struct user_namespace *ns = targ_ns;
	const struct user_namespace *cred_ns = cred->user_ns;

	// Climbs from the target namespace towards the root. With credentials of euid 1000 at level 0,
	// a child A at level 1 owned by 1000 and its child B at level 2, a question about B first
	// moves up to A, whose parent is the credentials' namespace and whose owner matches, so the
	// answer is 0. Power over a namespace thus extends to all its descendants.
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
	// The target may replace its credentials at any moment. Copying all three sets from one
	// pointer inside the read section keeps the object alive and the sets consistent with each
	// other.
	rcu_read_lock();
	const struct cred *cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

static bool secure_bit_set(int bit) { return current_cred()->securebits & (1U << bit); }

// Tests the rule that an ambient capability is also permitted and inheritable; code that shrinks
// either of those sets has to shrink the ambient one too.
static bool ambient_invariant_ok(const struct cred *cred)
{
	return cap_issubset(cred->cap_ambient, cred->cap_permitted & cred->cap_inheritable);
}

// Checks every rule before writing anything, so a refused request leaves new_cred as it was. The
// permitted set can only shrink, and the effective set must lie within the new permitted set, not
// the old one.
int cap_set_task_sets(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		      const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	const struct cred *cur = current_cred();
	bool may_setpcap = cap_capable(cur, cur->user_ns, CAP_SETPCAP, CAP_OPT_NONE) == 0;

	// Without CAP_SETPCAP the inheritable set can grow only by capabilities already permitted.
	// With it, the bounding set is the limit, tested next for both cases.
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
	// Capabilities dropped from either set leave the ambient set at once: permitted 0b011 and
	// inheritable 0b110 let only 0b010 survive. Without this the invariant test below would fail.
	new_cred->cap_ambient &= *permitted & *inheritable;
	if (WARN_ON(!ambient_invariant_ok(new_cred)))
		return -EINVAL;
	return 0;
}

// Root losing or gaining its ids also loses or gains its capabilities.
static void emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	// Root here is uid 0 of the task's own namespace, which can be an ordinary uid outside it.
	kuid_t root = make_kuid(old->user_ns, 0);
	bool was_root = uid_eq(old->uid, root) || uid_eq(old->euid, root) || uid_eq(old->suid, root);
	bool is_root = uid_eq(new_cred->uid, root) || uid_eq(new_cred->euid, root) ||
		       uid_eq(new_cred->suid, root);

	// The permitted set goes only when the last of the three ids stops being root. Changing 0/0/0
	// to 1000/1000/1000 clears it unless keep-caps is set; changing to 0/1000/0 does not. The
	// ambient set is cleared even with keep-caps.
	if (was_root && !is_root) {
		if (!secure_bit_set(SECURE_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		new_cred->cap_ambient = CAP_EMPTY_SET;
	}
	// The effective set follows the effective uid alone. A move from euid 0 to 1000 with a saved
	// uid of 0 empties it but leaves the permitted set, from which the second test refills it when
	// euid returns to 0. Keep-caps does not prevent the emptying.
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
		// Only the file-system capabilities move with the fsuid; the other effective bits stay. On
		// the way back to root just those still permitted return, so the effective set never
		// outgrows the permitted one here.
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

// A caller whose permitted set covers the target's may change its scheduling without any special
// capability, since the target holds nothing the caller lacks.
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
int file_caps_active = 1;

static int file_caps_active_setup(char *str)
{
	(void)str;
	// The option's text is ignored: its presence alone turns file capabilities off.
	file_caps_active = 0;
	return 1;
}
boot_switch(no_file_caps, file_caps_active_setup);

// The same rule as for scheduling changes: the nice value does not matter.
int cap_task_setnice(struct task_struct *p, int nice)
{
	(void)nice;
	return cap_task_setscheduler(p);
}

int cap_task_set_io_priority(struct task_struct *p) { return cap_task_setscheduler(p); }

/* Ptrace. */

int cap_ptrace_access_allowed(struct task_struct *child, unsigned int mode)
{
	const struct cred *cred = current_cred();
	int ret = 0;

	rcu_read_lock();
	const struct cred *child_cred = __task_cred(child);
	// With the file-system credentials the caller's effective set counts.
	kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
	// The subset test means something only when both sides share a user namespace, as the same bit
	// grants power over different things in different ones. Across namespaces, CAP_SYS_PTRACE in
	// the child's namespace is required.
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
		goto out;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

// The roles are reversed from the access check: the current task is the one to be traced, and the
// parent's credentials must be strong enough. So the parent's permitted set is compared, and the
// fallback asks about the parent, not about the caller.
int cap_ptrace_trace_me_check(struct task_struct *parent)
{
	const struct cred *child_cred = current_cred();
	int ret = 0;

	rcu_read_lock();
	const struct cred *cred = __task_cred(parent);
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (has_capability_in_ns(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

/* Prctl options. */

static int commit_new_securebits(unsigned int bits)
{
	// Live credentials are not edited in place: the change goes into a private copy that
	// commit_creds then installs. The callers have already checked that the new bits are allowed.
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	new_cred->securebits = bits;
	return commit_creds(new_cred);
}

static int cap_prctl_drop(unsigned long cap)
{
	if (!ns_capable(current_user_ns(), CAP_SETPCAP))
		return -EPERM;
	if (!cap_valid(cap))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	// Only the bounding set loses the capability. Permitted, effective and inheritable bits stay,
	// but a later exec can no longer gain this one through a file's permitted set.
	cap_lower(new_cred->cap_bounding, (int)cap);
	return commit_creds(new_cred);
}

static int cap_prctl_ambient(unsigned long op, unsigned long cap, unsigned long arg4, unsigned long arg5)
{
	const struct cred *cur = current_cred();
	struct cred *new_cred;

	if (op == PR_CAP_AMBIENT_CLEAR_ALL) {
		// Unused arguments must be zero, and OR-ing them tests all three at once.
		if (cap | arg4 | arg5)
			return -EINVAL;
		new_cred = prepare_creds();
		if (!new_cred)
			return -ENOMEM;
		new_cred->cap_ambient = CAP_EMPTY_SET;
		return commit_creds(new_cred);
	}
	// Validated before the casts to int and the bit operations below, which need a capability
	// number in range.
	if (!cap_valid(cap) || arg4 || arg5)
		return -EINVAL;
	if (op == PR_CAP_AMBIENT_IS_SET)
		return cap_raised(cur->cap_ambient, (int)cap) ? 1 : 0;
	if (op != PR_CAP_AMBIENT_RAISE && op != PR_CAP_AMBIENT_LOWER)
		return -EINVAL;
	// Raising needs the bit in both the permitted and the inheritable set, which keeps the ambient
	// invariant. Lowering can't break it and needs no privilege.
	if (op == PR_CAP_AMBIENT_RAISE &&
	    (!cap_raised(cur->cap_permitted, (int)cap) || !cap_raised(cur->cap_inheritable, (int)cap) ||
	     secure_bit_set(SECURE_NO_CAP_AMBIENT_RAISE)))
		return -EPERM;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (op == PR_CAP_AMBIENT_RAISE)
		cap_raise(new_cred->cap_ambient, (int)cap);
	else
		cap_lower(new_cred->cap_ambient, (int)cap);
	return commit_creds(new_cred);
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	const struct cred *old = current_cred();

	switch (option) {
	case PR_CAPBSET_READ:
		if (!cap_valid(arg2))
			return -EINVAL;
		return cap_raised(old->cap_bounding, (int)arg2) ? 1 : 0;
	case PR_CAPBSET_DROP:
		return cap_prctl_drop(arg2);
	case PR_GET_SECUREBITS:
		return (int)old->securebits;
	// Each lock bit sits just above the bit it guards, so shifting the locks right by one lines
	// them up with the changed bits. With old bits 0x3 and a request for 0x2, the lock gives 1 and
	// the change gives 1, so the answer is -EPERM. Unknown bits are refused with the same code.
	case PR_SET_SECUREBITS:
		// A lock can never be released, nor a locked bit changed.
		if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
		    (old->securebits & SECURE_ALL_LOCKS & ~arg2) || (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    cap_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0)
			return -EPERM;
		return commit_new_securebits((unsigned int)arg2);
	case PR_GET_KEEPCAPS:
		return secure_bit_set(SECURE_KEEP_CAPS) ? 1 : 0;
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		// Only the lock is tested, as keeping capabilities over a uid change needs no privilege; a
		// locked option refuses even a request for its present value.
		if (secure_bit_set(SECURE_KEEP_CAPS_LOCKED))
			return -EPERM;
		return commit_new_securebits(arg2 ? old->securebits | (1U << SECURE_KEEP_CAPS)
						  : old->securebits & ~(1U << SECURE_KEEP_CAPS));
	case PR_CAP_AMBIENT:
		return cap_prctl_ambient(arg2, arg3, arg4, arg5);
	default:
		// Not a capability option: the prctl call handles it.
		return -ENOSYS;
	}
}

// Answers 1 or 0, not an error code, and the number of pages has no bearing on it.
int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	(void)mm;
	(void)pages;
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 1 : 0;
}

/* The lowest address a user mapping may start at. */

unsigned long mmap_min_addr_setting = 4096;
// A copy of the setting, refreshed by the sysctl handler; the low-address check reads the setting
// itself.
unsigned long mmap_min_addr = 4096;

int cap_mmap_low_address_check(unsigned long addr)
{
	// With the initial 4096, addresses 0 to 4095 need CAP_SYS_RAWIO in the initial namespace,
	// while 4096 itself passes freely.
	if (addr < mmap_min_addr_setting) {
		if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE) != 0)
			return -EPERM;
		current->flags |= TASKF_SUPERPRIV;
	}
	return 0;
}

int vm_mmap_min_addr_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Reading is open to everyone; a write is refused before the handler can touch the setting.
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	mmap_min_addr = mmap_min_addr_setting;
	return ret;
}


/* Inodes and their owners. */

bool cap_inode_owner_mapped(struct user_namespace *ns, struct mnt_idmap *idmap, const struct inode *inode)
{
	// Both the owner and the group must have a mapping in the namespace; either one missing makes
	// the answer false.
	return kuid_has_mapping(ns, i_uid_into_vfsuid(idmap, inode)) &&
	       kgid_has_mapping(ns, i_gid_into_vfsgid(idmap, inode));
}

int set_create_files_as(struct cred *new_cred, struct inode *inode)
{
	// Both ids are tested before either is stored, so -EINVAL leaves new_cred untouched.
	if (!uid_valid(inode->i_owner_uid) || !gid_valid(inode->i_owner_gid))
		return -EINVAL;
	new_cred->fsuid = inode->i_owner_uid;
	new_cred->fsgid = inode->i_owner_gid;
	return 0;
}

/* File capabilities. */

#define VFS_CAP_REVISION_MASK 0xFF000000U
#define VFS_CAP_FLAGS_MASK (~VFS_CAP_REVISION_MASK)
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001U

// The attribute as stored: little-endian words.
struct vfs_cap_data {
	__le32 magic_etc;
	struct {
		__le32 permitted;
		__le32 inheritable;
	} data[2];
};
struct vfs_ns_cap_data {
	__le32 magic_etc;
	struct {
		__le32 permitted;
		__le32 inheritable;
	} data[2];
	__le32 rootid;
};
// The sizes identify the stored form together with the revision: 4 bytes of header and two 8-byte
// pairs make 20, and the root id makes 24. Padding or a new field would break the match with
// values on disk.
static_assert(sizeof(struct vfs_cap_data) == XATTR_CAPS_SZ_2);
static_assert(sizeof(struct vfs_ns_cap_data) == XATTR_CAPS_SZ_3);

static bool is_v2header(size_t size, const struct vfs_cap_data *cap)
{
	return size == XATTR_CAPS_SZ_2 && (le32_to_cpu(cap->magic_etc) & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_2;
}
static bool is_v3header(size_t size, const struct vfs_cap_data *cap)
{
	return size == XATTR_CAPS_SZ_3 && (le32_to_cpu(cap->magic_etc) & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_3;
}
// Writes take only the two current revisions, with no flag but "effective".
static bool validheader(size_t size, const struct vfs_cap_data *cap)
{
	// The effective flag is masked out before comparing, so any other flag bit makes the value
	// fail. The header word is read whatever the size, so the caller must first make sure that it
	// is there.
	u32 magic = le32_to_cpu(cap->magic_etc) & ~VFS_CAP_FLAGS_EFFECTIVE;
	return (size == XATTR_CAPS_SZ_2 && magic == VFS_CAP_REVISION_2) ||
	       (size == XATTR_CAPS_SZ_3 && magic == VFS_CAP_REVISION_3);
}

// Whether root is uid 0 of the caller's namespace or of one of its ancestors.
static bool rootid_owns_currentns(vfsuid_t rootvfsuid)
{
	if (!vfsuid_valid(rootvfsuid))
		return false;
	// The walk ends at the initial namespace, which is tested itself before the loop gives up.
	for (struct user_namespace *ns = current_user_ns();; ns = ns->parent) {
		if (uid_eq(make_kuid(ns, 0), rootvfsuid))
			return true;
		if (ns == &init_user_ns)
			return false;
	}
}

// A copy of a value as the given revision, keeping its capabilities and
// effective flag: its size or -12.
static int caps_value_as(const struct vfs_cap_data *from, u32 revision, uid_t rootid, void **out)
{
	size_t size = revision == VFS_CAP_REVISION_3 ? XATTR_CAPS_SZ_3 : XATTR_CAPS_SZ_2;
	// Callers may hold locks of the attribute code.
	auto *v = (struct vfs_ns_cap_data *)kmalloc(size, GFP_ATOMIC);
	if (!v)
		return -ENOMEM;
	v->magic_etc = cpu_to_le32(revision | (le32_to_cpu(from->magic_etc) & VFS_CAP_FLAGS_EFFECTIVE));
	// Both stored forms share the layout up to the end of data, so this copy suits either
	// revision; only the longer one has room for the root id written next.
	memcpy(&v->data, &from->data, sizeof(v->data));
	if (revision == VFS_CAP_REVISION_3)
		v->rootid = cpu_to_le32(rootid);
	*out = v;
	return (int)size;
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
	// A null buffer of size 0 asks just for the length, so a missing attribute, an error and an
	// empty value all give 0.
	return __vfs_getxattr(dentry, dentry->d_inode, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

int cap_inode_drop_file_caps(struct mnt_idmap *idmap, struct dentry *dentry)
{
	int error = __vfs_removexattr(idmap, dentry, XATTR_NAME_CAPS);
	// A file system without attributes has no capabilities to drop.
	return error == -EOPNOTSUPP ? 0 : error;
}

int cap_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer, bool alloc)
{
	char *tmpbuf = nullptr;
	int size;

	if (strcmp(name, XATTR_CAPS_SUFFIX) != 0)
		return -EOPNOTSUPP;
	struct dentry *dentry = d_find_any_alias(inode);
	if (!dentry)
		return -EINVAL;
	// The helper allocates tmpbuf, which is freed at out_free whatever the outcome; the caller
	// gets a separate copy from caps_value_as. The alias is needed only for this call and is
	// released right after it.
	size = (int)vfs_getxattr_alloc(idmap, dentry, XATTR_NAME_CAPS, &tmpbuf, XATTR_CAPS_SZ_3, GFP_NOFS);
	dput(dentry);
	if (size < 0 || !tmpbuf)
		goto out_free;

	{
		struct user_namespace *fs_ns = inode->i_super->s_user_ns;
		const struct vfs_cap_data *cap = (const struct vfs_cap_data *)tmpbuf;
		uid_t root;
		// The plain form names no root and stands for uid 0 of the file system's namespace. The
		// size is tested before the header word is read, so a short value is rejected without
		// reading past it.
		if (is_v2header((size_t)size, cap))
			root = 0;
		else if (is_v3header((size_t)size, cap))
			root = le32_to_cpu(((const struct vfs_ns_cap_data *)tmpbuf)->rootid);
		else {
			size = -EINVAL;
			goto out_free;
		}
		// The stored id is taken through the file system's namespace, then the mount's id mapping,
		// then the caller's namespace. The result may be unmapped, which is -1, or 0, and both
		// cases go on to the ancestor test.
		kuid_t kroot = make_kuid(fs_ns, root);
		vfsuid_t vfsroot = make_vfsuid(idmap, fs_ns, kroot);
		uid_t mappedroot = from_kuid(current_user_ns(), vfsroot);

		// Root of a namespace below the caller's: say whose.
		if (mappedroot != (uid_t)-1 && mappedroot != 0) {
			// Without alloc only the size is reported and buffer stays unset.
			size = alloc ? caps_value_as(cap, VFS_CAP_REVISION_3, mappedroot, buffer) : XATTR_CAPS_SZ_3;
			goto out_free;
		}
		if (!rootid_owns_currentns(vfsroot)) {
			size = -EOVERFLOW;
			goto out_free;
		}
		// The caller's own root or an ancestor's: the plain form.
		size = alloc ? caps_value_as(cap, VFS_CAP_REVISION_2, 0, buffer) : XATTR_CAPS_SZ_2;
	}
out_free:
	kfree(tmpbuf);
	return size;
}

// Turns a value from user space into the form to store and returns its size. On conversion *ivalue
// points to a new allocation, and the old value is not freed here, so the caller must compare
// pointers to know what it has to release.
int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **ivalue, size_t size)
{
	const struct vfs_cap_data *cap = (const struct vfs_cap_data *)*ivalue;
	struct inode *inode = dentry->d_inode;

	// The size test has to come before validheader, which reads the header word unconditionally.
	if (!*ivalue || size < sizeof(cap->magic_etc) || !validheader(size, cap))
		return -EINVAL;
	if (!capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP))
		return -EPERM;
	struct user_namespace *fs_ns = inode->i_super->s_user_ns;
	// A caller with CAP_SETFCAP over the whole file system may store the plain form unchanged,
	// provided the mount remaps no ids. Otherwise the value is rewritten to name the root it
	// belongs to.
	if (size == XATTR_CAPS_SZ_2 && idmap == &nop_mnt_idmap && ns_capable(fs_ns, CAP_SETFCAP))
		return (int)size;

	// The reverse of the path taken when reading: from the caller's namespace, through the mount's
	// mapping, to an id of the file system's namespace. An id that has no mapping at any step is
	// refused instead of being stored as -1.
	uid_t rawroot = is_v3header(size, cap) ? le32_to_cpu(((const struct vfs_ns_cap_data *)cap)->rootid) : 0;
	kuid_t rootid = make_kuid(current_user_ns(), rawroot);
	if (!uid_valid(rootid))
		return -EINVAL;
	rootid = from_vfsuid(idmap, fs_ns, rootid);
	if (!uid_valid(rootid))
		return -EINVAL;
	uid_t nsrootid = from_kuid(fs_ns, rootid);
	if (nsrootid == (uid_t)-1)
		return -EINVAL;

	void *nscap;
	int ret = caps_value_as(cap, VFS_CAP_REVISION_3, nsrootid, &nscap);
	if (ret > 0)
		*ivalue = nscap;
	return ret;
}

static bool xattr_is_security(const char *name)
{
	return !strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
}

int cap_inode_xattr_set_check(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	(void)value;
	(void)size;
	(void)flags;
	if (!xattr_is_security(name))
		return 0;
	// Checked when the value is converted.
	if (!strcmp(name, XATTR_NAME_CAPS))
		return 0;
	// Other security attributes need CAP_SYS_ADMIN in the namespace that owns the file system, not
	// merely in the caller's.
	if (!ns_capable(dentry->d_inode->i_super->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_inode_xattr_remove_check(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (!xattr_is_security(name))
		return 0;
	struct inode *inode = dentry->d_inode;
	if (!strcmp(name, XATTR_NAME_CAPS)) {
		if (!inode)
			return -EINVAL;
		// Removal has no conversion step to rely on, so the right to change file capabilities is
		// tested here.
		return capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP) ? 0 : -EPERM;
	}
	if (!ns_capable(inode->i_super->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_read_file_caps(struct mnt_idmap *idmap, struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	struct inode *inode = dentry->d_inode;
	struct vfs_ns_cap_data data = {};
	const auto *caps = (const struct vfs_cap_data *)&data;
	u32 words;

	// The capability sets remain zero on every failing return, although magic_etc may already be
	// filled in.
	memset(cpu_caps, 0, sizeof(*cpu_caps));
	if (!inode)
		return -ENODATA;
	struct user_namespace *fs_ns = inode->i_super->s_user_ns;
	int size = __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, &data, XATTR_CAPS_SZ_3);
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return size;
	if ((size_t)size < sizeof(data.magic_etc))
		return -EINVAL;

	u32 magic_etc = le32_to_cpu(data.magic_etc);
	cpu_caps->magic_etc = magic_etc;
	// Revisions 1 and 2 carry no root id and belong to uid 0 of the file system's namespace;
	// revision 3 replaces this below.
	kuid_t rootkuid = make_kuid(fs_ns, 0);
	switch (magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if (size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		words = 1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		words = 2;
		break;
	case VFS_CAP_REVISION_3:
		if (size != XATTR_CAPS_SZ_3)
			return -EINVAL;
		rootkuid = make_kuid(fs_ns, le32_to_cpu(data.rootid));
		words = 2;
		break;
	default:
		return -EINVAL;
	}

	vfsuid_t rootvfsuid = make_vfsuid(idmap, fs_ns, rootkuid);
	if (!vfsuid_valid(rootvfsuid))
		return -ENODATA;
	// Capabilities of a namespace's root count only inside it.
	if (!rootid_owns_currentns(rootvfsuid))
		return -ENODATA;

	cpu_caps->permitted = le32_to_cpu(caps->data[0].permitted);
	cpu_caps->inheritable = le32_to_cpu(caps->data[0].inheritable);
	if (words == 2) {
		// The second word holds capabilities 32 and up: bit 6 there becomes bit 38. The cast to 64
		// bits must precede the shift, or the high half would be lost.
		cpu_caps->permitted |= (u64)le32_to_cpu(caps->data[1].permitted) << 32;
		cpu_caps->inheritable |= (u64)le32_to_cpu(caps->data[1].inheritable) << 32;
	}
	// Bits that name no known capability are dropped here, so the exec check does not refuse a
	// file for them.
	cpu_caps->permitted &= CAP_VALID_MASK;
	cpu_caps->inheritable &= CAP_VALID_MASK;
	cpu_caps->rootid = rootkuid;
	return 0;
}

/* New credentials at exec. */

static int bprm_caps_from_vfs_caps(const struct cpu_vfs_cap_data *caps, struct binprm *bprm, bool *effective,
				   bool *has_fcap)
{
	struct cred *new_cred = bprm->cred;

	*effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	if (caps->magic_etc & VFS_CAP_REVISION_MASK)
		*has_fcap = true;
	// The file's permitted bits are limited by the bounding set, its inheritable bits by the
	// task's inheritable set. Bounding 0b0111, file permitted 0b1001, task inheritable 0b0100 and
	// file inheritable 0b0110 give 0b0001 | 0b0100 = 0b0101. Bit 3 is then missing, so with the
	// effective flag the exec fails.
	new_cred->cap_permitted = (new_cred->cap_bounding & caps->permitted) |
				  (new_cred->cap_inheritable & caps->inheritable);
	// A file that must run with capabilities it cannot get does not run.
	if (*effective && (caps->permitted & ~new_cred->cap_permitted))
		return -EPERM;
	return 0;
}

static int get_file_caps(struct binprm *bprm, const struct file *file, bool *effective, bool *has_fcap)
{
	struct cpu_vfs_cap_data vcaps;
	int rc = 0;

	// Cleared first, so the early returns of 0 mean that the file grants nothing.
	bprm->cred->cap_permitted = CAP_EMPTY_SET;
	if (!file_caps_active)
		return 0;
	struct vfsmount *mnt = file->f_path.mnt;
	if (!mnt || !mnt_may_suid(mnt))
		return 0;
	// A file system mounted inside a namespace grants nothing outside it.
	if (!current_in_userns(mnt->mnt_sb->s_user_ns))
		return 0;

	rc = cap_read_file_caps(mnt_idmap(mnt), file->f_path.dentry, &vcaps);
	if (rc < 0) {
		if (rc == -EINVAL)
			printk(KERN_NOTICE "Invalid argument reading file caps for %s\n", bprm->filename);
		else if (rc == -ENODATA)
			rc = 0;
	} else {
		rc = bprm_caps_from_vfs_caps(&vcaps, bprm, effective, has_fcap);
	}
	// The set may already have been computed when the effective check failed, so it is emptied
	// again.
	if (rc)
		bprm->cred->cap_permitted = CAP_EMPTY_SET;
	return rc;
}

static void warn_setuid_and_fcaps_mixed(const char *fname)
{
	DO_ONCE_LITE_IF(true, printk,
			KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
			fname);
}

int cap_bprm_creds_from_file(struct binprm *bprm, const struct file *file)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = bprm->cred;
	bool effective = false, has_fcap = false, is_setid;
	int ret;

	if (WARN_ON(!ambient_invariant_ok(old)))
		return -EPERM;
	ret = get_file_caps(bprm, file, &effective, &has_fcap);
	if (ret < 0)
		return ret;

	kuid_t root_uid = make_kuid(new_cred->user_ns, 0);
	if (!(old->securebits & (1U << SECURE_NOROOT))) {
		bool eff_root = uid_eq(new_cred->euid, root_uid), real_root = uid_eq(new_cred->uid, root_uid);
		// File capabilities on a set-uid-root program win over root's.
		if (has_fcap && eff_root && !real_root) {
			warn_setuid_and_fcaps_mixed(bprm->filename);
		} else {
			// Either root id grants the permitted set, but only an effective uid of root also
			// makes it effective. The bounding and inheritable sets are the old ones, and they
			// replace whatever the file gave.
			if (eff_root || real_root)
				new_cred->cap_permitted = old->cap_bounding | old->cap_inheritable;
			if (eff_root)
				effective = true;
		}
	}

	// Measured after root's rules and before the limits below, so it covers gains from both the
	// file and root.
	bool gained = !cap_issubset(new_cred->cap_permitted, old->cap_permitted);
	if (gained)
		bprm->personality_clear |= PER_CLEAR_ON_SETID;

	// The new effective ids are compared with the old real ids. A task with uid 1000 and euid 0
	// that runs an ordinary program therefore counts as set-id, even though its euid does not
	// change.
	is_setid = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);
	// Under a tracer that may not follow, or a shared file-system context, gain nothing.
	if ((is_setid || gained) &&
	    ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || !tracer_capable(current, new_cred->user_ns))) {
		if (!ns_capable(new_cred->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_cred->euid = new_cred->uid;
			new_cred->egid = new_cred->gid;
		}
		// Even if the new ids are kept, nothing beyond the old permitted set is.
		new_cred->cap_permitted &= old->cap_permitted;
	}

	// Done after the possible reset of the effective ids, so the saved and file-system ids can't
	// keep a value that was just withdrawn.
	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;

	// Must come before the ambient set is merged into permitted, or a set-id or capability-bearing
	// program would inherit ambient capabilities too.
	if (has_fcap || is_setid)
		new_cred->cap_ambient = CAP_EMPTY_SET;
	new_cred->cap_permitted |= new_cred->cap_ambient;
	// Without the effective flag a program starts with just its ambient capabilities active and
	// must raise the other permitted ones itself.
	new_cred->cap_effective = effective ? new_cred->cap_permitted : new_cred->cap_ambient;

	if (WARN_ON(!ambient_invariant_ok(new_cred)))
		return -EPERM;
	// Keep-caps lasts only until the next exec.
	new_cred->securebits &= ~(1U << SECURE_KEEP_CAPS);

	// Ambient capabilities alone don't make the exec secure, as the program gained nothing from
	// its file. A real uid of root is exempt unless the ids changed.
	if (is_setid || (!uid_eq(new_cred->uid, root_uid) &&
			 (effective || !cap_issubset(new_cred->cap_permitted, new_cred->cap_ambient))))
		bprm->secure_exec = 1;
	return 0;
}

