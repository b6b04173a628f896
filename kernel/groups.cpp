// Supplementary group lists: sorted, reference-counted and immutable once
// installed, so membership is a binary search.
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/sort.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

// Replaces, reports and searches a task's extra group ids. sys_setgroups checks permission and
// count, fills a new list from user memory, sorts it and passes it to set_current_groups, which
// commits it in a fresh copy of the credentials. Sorting has to come before that step, because
// groups_search, used by in_group_p and in_egroup_p, relies on the order without checking it. Ids
// are translated through the caller's user namespace on the way in and on the way out.
const int ngroups_max = NGROUPS_MAX;

// With two references from the start, a single put cannot bring the count to zero and have this
// static object freed.
struct group_info boot_group_info = {
	.usage = ATOMIC_INIT(2),
	.ngroups = 0,
};

struct group_info *groups_alloc(int gidsetsize)
{
	size_t size;

	// An absurd count saturates the size, so the allocation fails instead of coming out short.
	if (gidsetsize < 0 || __builtin_mul_overflow((size_t)gidsetsize, sizeof(kgid_t), &size) ||
	    __builtin_add_overflow(size, sizeof(struct group_info), &size))
		size = SIZE_MAX;
	struct group_info *gi = (struct group_info *)kvmalloc(size, GFP_KERNEL_ACCOUNT);
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *group_info) { kvfree(group_info); }

static int gid_cmp(const void *a, const void *b)
{
	kgid_t x = *(const kgid_t *)a, y = *(const kgid_t *)b;
	// Comparing instead of subtracting keeps the sign right for ids whose difference does not fit
	// an int.
	return (x > y) - (x < y);
}

void groups_sort(struct group_info *group_info)
{
	sort(group_info->gid, group_info->ngroups, sizeof(*group_info->gid), gid_cmp, nullptr);
}

bool groups_search(const struct group_info *group_info, kgid_t grp)
{
	unsigned int left, right;

	if (!group_info)
		return false;
	left = 0;
	// The range excludes right, so an empty list fails at once. Looking for 30 in {10, 20, 30}
	// tries index 1, moves left to 2 and finds it there.
	right = group_info->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		if (grp > group_info->gid[mid])
			left = mid + 1;
		else if (grp < group_info->gid[mid])
			right = mid;
		else
			return true;
	}
	return false;
}

// Takes a reference of its own for the credentials; the caller keeps the one it holds and must
// still drop it.
void set_groups(struct cred *new_cred, struct group_info *group_info)
{
	put_group_info(new_cred->group_info);
	get_group_info(group_info);
	new_cred->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	set_groups(new_cred, group_info);
	return commit_creds(new_cred);
}

bool in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}

static int groups_to_user(gid_t __user *grouplist, const struct group_info *group_info)
{
	struct user_namespace *user_ns = current_user_ns();

	for (int i = 0; i < group_info->ngroups; i++) {
		// An id with no mapping in this namespace is reported as the overflow id instead of
		// failing the call.
		gid_t gid = from_kgid_munged(user_ns, group_info->gid[i]);
		if (copy_to_user(grouplist + i, &gid, sizeof(gid)))
			return -EFAULT;
	}
	return 0;
}

static int groups_from_user(struct group_info *group_info, const gid_t __user *grouplist)
{
	struct user_namespace *user_ns = current_user_ns();

	for (int i = 0; i < group_info->ngroups; i++) {
		gid_t gid;
		if (copy_from_user(&gid, grouplist + i, sizeof(gid)))
			return -EFAULT;
		kgid_t kgid = make_kgid(user_ns, gid);
		// One id without a mapping fails the whole call, before any credentials have been touched.
		if (!gid_valid(kgid))
			return -EINVAL;
		group_info->gid[i] = kgid;
	}
	return 0;
}

long sys_getgroups(struct pt_regs *regs)
{
	int gidsetsize = (int)regs->gpr[3];
	gid_t __user *grouplist = (gid_t __user *)regs->gpr[4];
	const struct cred *cred = current_cred();
	int n;

	if (gidsetsize < 0)
		return -EINVAL;
	n = cred->group_info->ngroups;
	// A size of 0 asks for the count alone and leaves the user pointer untouched. A buffer that is
	// too small is refused, not filled in part.
	if (gidsetsize) {
		if (gidsetsize < n)
			return -EINVAL;
		if (groups_to_user(grouplist, cred->group_info))
			return -EFAULT;
	}
	return n;
}

static bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();
	return ns_capable_setid(user_ns, CAP_SETGID) && user_ns_may_setgroups(user_ns);
}

long sys_setgroups(struct pt_regs *regs)
{
	int gidsetsize = (int)regs->gpr[3];
	const gid_t __user *grouplist = (const gid_t __user *)regs->gpr[4];
	struct group_info *group_info;
	int retval;

	if (!may_setgroups())
		return -EPERM;
	// As unsigned, a negative count becomes a huge one, so this test refuses it too.
	if ((unsigned int)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	group_info = groups_alloc(gidsetsize);
	if (!group_info)
		return -ENOMEM;
	retval = groups_from_user(group_info, grouplist);
	if (!retval) {
		groups_sort(group_info);
		retval = set_current_groups(group_info);
	}
	// The committed credentials hold the only lasting reference.
	put_group_info(group_info);
	return retval;
}
