// The capability rules beyond the test itself: prctl options, the lowest
// mapping address, ptrace access, file capabilities and exec credentials.
#include "kernel/cred_env.h"
#include <map>
#include <zelvo/binfmts.h>
#include <zelvo/xattr.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/path.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sysctl.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>
#include "../../fs/mount.h"

namespace {

// The shift is done on a 64-bit one because capability numbers pass 31: with CAP 40, an int shift
// would overflow.
constexpr kernel_cap_t bit(int cap) { return 1ULL << cap; }

// A file system keeping one "security.capability" value per inode.
std::map<const struct inode *, std::string> stored_caps;

// Keeps the getxattr contract: a size of 0 asks for the length and leaves the buffer alone, and a
// buffer shorter than the value gets -ERANGE. The name is compared without "security." because a
// handler registered with a prefix is given the rest of the name.
int caps_get(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name, void *buffer,
	     size_t size)
{
	auto it = stored_caps.find(inode);
	if (strcmp(name, "capability") || it == stored_caps.end())
		return -ENODATA;
	if (!size)
		return (int)it->second.size();
	if (size < it->second.size())
		return -ERANGE;
	memcpy(buffer, it->second.data(), it->second.size());
	return (int)it->second.size();
}
int caps_set(const struct xattr_handler *, struct mnt_idmap *, struct dentry *, struct inode *inode, const char *name, const void *value,
	     size_t size, int)
{
	if (strcmp(name, "capability"))
		return -EOPNOTSUPP;
	// A null value means removal. The map's erase returns the number of entries removed, so
	// removing an absent attribute gives -ENODATA.
	if (!value)
		return stored_caps.erase(inode) ? 0 : -ENODATA;
	// The length is passed explicitly because the value holds zero bytes, at which a plain
	// C-string copy would stop.
	stored_caps[inode] = std::string((const char *)value, size);
	return 0;
}
const struct xattr_handler security_handler = {.prefix = "security.", .get = caps_get, .set = caps_set};
// The list ends with a null pointer, which is how its length is known.
const struct xattr_handler *const fs_handlers[] = {&security_handler, nullptr};

// The little-endian attribute words.
std::string caps_value(std::vector<u32> words)
{
	std::string v;
	// Low byte first whatever the host's byte order: 1000, which is 0x3e8, becomes e8 03 00 00.
	for (u32 w : words)
		for (int i = 0; i < 4; i++)
			v.push_back((char)(w >> (8 * i)));
	return v;
}

// Builds one inode, dentry, mount and file that refer to each other, so that the rules can go from
// a file to its attribute. Tests vary two things: the bytes in stored_caps under &inode_, and the
// credentials of current.
class commoncap : public CredTest {
protected:
	void SetUp() override
	{
		CredTest::SetUp();
		sb_ = {};
		sb_.s_user_ns = &init_user_ns;
		sb_.s_xattr = fs_handlers;
		inode_ = {};
		// A regular file without the set-uid bit. The exec tests express set-uid by changing euid
		// in the pending credentials instead.
		inode_.i_mode = 0100755;
		inode_.i_super = &sb_;
		inode_.i_op_caps = IOPC_XATTR;
		dentry_ = {};
		// A dentry that is its own parent is a root, so a walk upwards ends here.
		dentry_.d_parent = &dentry_;
		dentry_.d_inode = &inode_;
		dentry_.d_sb = &sb_;
		// The fixture's own reference: the rules' dget/dput pairs never reach the last one.
		dentry_.d_lockref.count = 1;
		// The alias list leads from an inode back to a dentry. cap_inode_getsecurity is given just
		// the inode and fails with -EINVAL when this list is empty.
		INIT_HLIST_HEAD(&inode_.i_aliases);
		hlist_add_head(&dentry_.d_alias_link, &inode_.i_aliases);
		// A mount of the caller's namespace: file capabilities count there only.
		mount_ = {};
		mount_.mnt = {&dentry_, &sb_, 0, &nop_mnt_idmap};
		mount_.mnt_ns = current->nsproxy->mnt_ns;
		file_.f_path = {&mnt_, &dentry_};
		file_.f_inode = &inode_;
		stored_caps.clear();
		clear_once_marks();
	}
	void TearDown() override
	{
		stored_caps.clear();
		// Drops the references taken in child_ns. Namespaces it returned must not be used after
		// this point.
		for (struct cred *c : creds_)
			put_cred(c);
		CredTest::TearDown();
	}
	// A namespace below the initial one, made by a task of uid owner, whose
	// uid 0 is kernel uid root_kuid.
	struct user_namespace *child_ns(kuid_t owner, kuid_t root_kuid)
	{
		struct cred *c = user_cred(owner, owner);
		// Replaces c->user_ns with the new namespace, whose maps are then filled in directly.
		EXPECT_EQ(user_ns_create(c), 0);
		// An extent is first id inside, first id outside, count. With a count of 1 no other uid is
		// mapped: for root_kuid 1000, kernel uid 5 has no counterpart inside, which the ownership
		// checks rely on.
		c->user_ns->uid_map.extent[0] = {0, root_kuid, 1};
		c->user_ns->uid_map.nr_extents = 1;
		// Group ids map to themselves from 0 to 4294967294, leaving out the invalid id 4294967295,
		// so a group never decides a result.
		c->user_ns->gid_map.extent[0] = {0, 0, 4294967295U};
		c->user_ns->gid_map.nr_extents = 1;
		// The credentials keep the namespace alive; the caller gets a borrowed pointer and must
		// not put it.
		creds_.push_back(c);
		return c->user_ns;
	}
	// Runs the credentials' holder inside ns, as uid 0 there.
	void become_in(struct user_namespace *ns, kuid_t uid)
	{
		// The uid is a kernel uid. It is 0 inside when ns maps it so, as child_ns does for
		// root_kuid.
		struct cred *c = user_cred(uid, 0);
		c->cap_effective = c->cap_permitted = c->cap_bounding = CAP_FULL_SET;
		// Credentials own a reference to their namespace, so the old one is dropped and a new one
		// taken. Assigning the bare pointer would unbalance both counts.
		put_user_ns(c->user_ns);
		c->user_ns = get_user_ns(ns);
		become(c);
	}

	struct super_block sb_ = {};
	struct inode inode_ = {};
	struct dentry dentry_ = {};
	struct mount mount_ = {};
	// A reference, not a copy: flags set through mnt_ reach mount_ and, by f_path, the file being
	// run.
	struct vfsmount &mnt_ = mount_.mnt;
	struct file file_ = {};
	std::vector<struct cred *> creds_;
};

} // namespace

// The steps build on each other, since each successful call changes the credentials the next one
// sees. Reordering them changes the expected results.
TEST_F(commoncap, prctl_options)
{
	EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	// Keep-caps has no storage of its own. It is one bit of the secure bits, so the earlier
	// PR_SET_KEEPCAPS shows up here.
	EXPECT_EQ(cap_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 1 << SECURE_KEEP_CAPS);

	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_NET_RAW, 0, 0, 0), 1);
	// Capabilities run from 0 to 40, so 41 is the first number out of range.
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, 41, 0, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, 41, 0, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_NET_RAW, 0, 0, 0), 0);

	// Locks hold even against CAP_SETPCAP: no bit under a lock changes,
	// no lock is released, nothing above 0xff is taken.
	unsigned long noroot_locked = (1 << SECURE_NOROOT) | (1 << SECURE_NOROOT_LOCKED);
	// The option replaces the whole word, so this also clears the keep-caps bit set above, which
	// is allowed while that bit has no lock.
	ASSERT_EQ(cap_task_prctl(PR_SET_SECUREBITS, noroot_locked, 0, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 1 << SECURE_NOROOT_LOCKED, 0, 0, 0), -EPERM) << "locked bit";
	EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 1 << SECURE_NOROOT, 0, 0, 0), -EPERM) << "lock released";
	EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, noroot_locked | 0x100, 0, 0, 0), -EPERM) << "bits above 0xff";
	// Adding a further lock passes because the bits already locked keep their values.
	EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, noroot_locked | (1 << SECURE_KEEP_CAPS_LOCKED), 0, 0, 0), 0);
	// Keep-caps is already 0 here, yet writing 0 still fails: the lock refuses the call itself,
	// not just a change of value.
	EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM) << "keep-caps locked";
	EXPECT_EQ(cap_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), (int)(noroot_locked | (1 << SECURE_KEEP_CAPS_LOCKED)));

	// Ambient: only what is permitted and inheritable, unless forbidden.
	struct cred *c = prepare_creds();
	// The locks cannot be undone through prctl, so fresh credentials are edited directly.
	c->securebits = 0;
	// CAP_NET_ADMIN is left out, which makes raising it fail. CAP_NET_RAW can still be raised
	// although it was dropped from the bounding set, because the ambient rule looks at the
	// permitted and inheritable sets.
	c->cap_inheritable = bit(CAP_NET_RAW);
	become(c);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0), -EPERM);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 41, 0, 0), -EINVAL);
	// Unused arguments must be zero; the same holds for the clear-all call below.
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 1, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0), 1);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, 9, CAP_NET_RAW, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), 0);
	EXPECT_EQ(current_cred()->cap_ambient, 0u);
	c = prepare_creds();
	c->securebits = 1 << SECURE_NO_CAP_AMBIENT_RAISE;
	become(c);
	// The same raise succeeded above with the same sets, so the secure bit alone accounts for the
	// refusal.
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0), -EPERM);

	// Without CAP_SETPCAP neither the bounding set nor the secure bits change.
	c = prepare_creds();
	c->securebits = 0;
	// Lowered in the effective set alone: a capability that is merely permitted does not authorise
	// these calls.
	cap_lower(c->cap_effective, CAP_SETPCAP);
	become(c);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0), -EPERM);
	EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 1 << SECURE_KEEP_CAPS, 0, 0, 0), -EPERM);
	EXPECT_EQ(cap_task_prctl(15, 0, 0, 0, 0), -ENOSYS) << "not a capability option";
}

TEST_F(commoncap, low_mappings_and_overcommit_need_privilege)
{
	EXPECT_EQ(mmap_min_addr_setting, 4096u);
	// Cleared first so that the flag shows which of the next calls really used a privilege.
	current->flags &= ~TASKF_SUPERPRIV;
	EXPECT_EQ(cap_mmap_low_address_check(4096), 0);
	EXPECT_FALSE(current->flags & TASKF_SUPERPRIV) << "no privilege used above the limit";
	// Address 0 lies below the limit of 4096, so the check succeeds through a capability and marks
	// the task. Address 4096 is at the limit and asks for none.
	EXPECT_EQ(cap_mmap_low_address_check(0), 0);
	EXPECT_TRUE(current->flags & TASKF_SUPERPRIV);
	// This hook answers 1 for allowed and 0 for not, unlike its neighbours, which return 0 or a
	// negative error.
	EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 1);

	struct cred *c = prepare_creds();
	// Low mappings rest on CAP_SYS_RAWIO, the memory reserve on CAP_SYS_ADMIN; both go so that
	// both refusals can be seen.
	cap_lower(c->cap_effective, CAP_SYS_RAWIO);
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	become(c);
	EXPECT_EQ(cap_mmap_low_address_check(0), -EPERM);
	EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 0);
	char text[] = "0\n";
	size_t len = 2;
	loff_t pos = 0;
	// The argument 1 means write. The index ties this test to the order of vm_base_table, so
	// inserting an entry before it needs a change here and below.
	EXPECT_EQ(vm_mmap_min_addr_sysctl(&vm_base_table[11], 1, text, &len, &pos), -EPERM);
	EXPECT_EQ(mmap_min_addr_setting, 4096u);

	// Takes an extra reference because become() is handed one of its own, while the fixture goes
	// on using saved_.
	become((struct cred *)get_cred(saved_));
	// Length and position are passed by address and may be changed by the handler, so both are set
	// again; 6 is the length of "65536" with its newline.
	len = 6;
	pos = 0;
	char big[] = "65536\n";
	ASSERT_EQ(vm_mmap_min_addr_sysctl(&vm_base_table[11], 1, big, &len, &pos), 0);
	EXPECT_EQ(mmap_min_addr, 65536u) << "the setting is copied to what mappings obey";
	// These globals outlive the fixture, and this test itself starts by expecting 4096.
	mmap_min_addr_setting = mmap_min_addr = 4096;
}

TEST_F(commoncap, ptrace_access)
{
	// A copy of init_task, so its credentials can be swapped without touching the real task.
	struct task_struct child = init_task;
	struct cred *weak = user_cred(1000, 1000);
	weak->cap_permitted = weak->cap_effective = bit(CAP_KILL);
	child.objective_cred = weak;
	EXPECT_EQ(cap_ptrace_access_allowed(&child, PTRACE_MODE_READ), 0) << "child's set within the caller's";

	struct cred *strong = prepare_creds();
	strong->cap_permitted = CAP_FULL_SET;
	child.objective_cred = strong;
	struct cred *c = prepare_creds();
	// Permitted is full but effective holds just CAP_KILL, so the answer reveals which of the
	// caller's sets is compared with the child's full permitted set.
	c->cap_permitted = CAP_FULL_SET;
	c->cap_effective = bit(CAP_KILL);
	become(c);
	EXPECT_EQ(cap_ptrace_access_allowed(&child, PTRACE_MODE_READ), 0) << "permitted set compared";
	EXPECT_EQ(cap_ptrace_access_allowed(&child, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS), -EPERM)
		<< "effective set compared, no CAP_SYS_PTRACE";
	c = prepare_creds();
	// The effective set still does not cover the child's, so it is the capability that overrides
	// the failed comparison.
	cap_raise(c->cap_effective, CAP_SYS_PTRACE);
	become(c);
	EXPECT_EQ(cap_ptrace_access_allowed(&child, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS), 0);

	// Being traced by a weaker parent needs the parent to hold CAP_SYS_PTRACE.
	struct task_struct parent = init_task;
	// The roles turn round: the parent's permitted set, here CAP_KILL alone, must cover that of
	// current, which is full.
	parent.objective_cred = weak;
	EXPECT_EQ(cap_ptrace_trace_me_check(&parent), -EPERM);
	parent.objective_cred = strong;
	EXPECT_EQ(cap_ptrace_trace_me_check(&parent), 0);
	// The task copies hold plain pointers without references, and neither credential went to
	// become(), so both are released here.
	put_cred(weak);
	put_cred(strong);
}

TEST_F(commoncap, attribute_write_conversion)
{
	// Used in both directions: a conversion that rewrites the attribute points this at a new
	// buffer, otherwise it stays as it was.
	const void *value;
	// Five words, 20 bytes: revision with the effective flag in bit 0, permitted low, inheritable
	// low, permitted high, inheritable high. Revision 3 appends the root's uid and has 24 bytes.
	std::string v2 = caps_value({VFS_CAP_REVISION_2 | 1, 1u << CAP_NET_RAW, 0, 0, 0});
	struct {
		const char *what;
		std::string v;
		int want;
	} bad[] = {
		{"extra flag bit", caps_value({VFS_CAP_REVISION_2 | 2, 0, 0, 0, 0}), -EINVAL},
		{"revision 1 is not written", caps_value({VFS_CAP_REVISION_1, 0, 0}), -EINVAL},
		{"revision 2 of 24 bytes", caps_value({VFS_CAP_REVISION_2, 0, 0, 0, 0, 0}), -EINVAL},
		{"too short", std::string("\0\0", 2), -EINVAL},
	};
	// The pointer is checked as well as the result, because a refused value must not leave the
	// caller with a buffer to free.
	for (auto &t : bad) {
		value = t.v.data();
		EXPECT_EQ(cap_convert_nscap(&nop_mnt_idmap, &dentry_, &value, t.v.size()), t.want) << t.what;
		EXPECT_EQ(value, t.v.data()) << t.what;
	}
	value = nullptr;
	EXPECT_EQ(cap_convert_nscap(&nop_mnt_idmap, &dentry_, &value, 20), -EINVAL);

	value = v2.data();
	EXPECT_EQ(cap_convert_nscap(&nop_mnt_idmap, &dentry_, &value, v2.size()), 20) << "stored unchanged";
	EXPECT_EQ(value, v2.data());

	// Written by root of a namespace whose root is kernel uid 1000: stored
	// as revision 3 naming that root.
	struct user_namespace *ns = child_ns(1000, 1000);
	// The owner must be mapped in the namespace for its CAP_SETFCAP to count; kernel uid 1000 is
	// uid 0 there.
	inode_.i_owner_uid = 1000;
	become_in(ns, 1000);
	value = v2.data();
	ASSERT_EQ(cap_convert_nscap(&nop_mnt_idmap, &dentry_, &value, v2.size()), 24);
	EXPECT_EQ(std::string((const char *)value, 24),
		  caps_value({VFS_CAP_REVISION_3 | 1, 1u << CAP_NET_RAW, 0, 0, 0, 1000}));
	// The converted value is a new allocation that belongs to the caller.
	kfree(value);

	// The inode's owner is not mapped inside: no CAP_SETFCAP over it.
	inode_.i_owner_uid = 5;
	// Set again because the pointer still refers to the buffer just freed.
	value = v2.data();
	EXPECT_EQ(cap_convert_nscap(&nop_mnt_idmap, &dentry_, &value, v2.size()), -EPERM);
}

TEST_F(commoncap, attribute_read_conversion)
{
	void *buf = nullptr;
	// Stored with root kernel uid 1000: the initial namespace sees that uid.
	stored_caps[&inode_] = caps_value({VFS_CAP_REVISION_3 | 1, 1u << CAP_NET_RAW, 0, 0, 0, 1000});
	// The last argument asks for an allocated copy in buf, which the caller frees; with false the
	// size alone is returned.
	ASSERT_EQ(cap_inode_getsecurity(&nop_mnt_idmap, &inode_, "capability", &buf, true), 24);
	EXPECT_EQ(std::string((const char *)buf, 24), stored_caps[&inode_]);
	kfree(buf);
	EXPECT_EQ(cap_inode_getsecurity(&nop_mnt_idmap, &inode_, "selinux", &buf, true), -EOPNOTSUPP);

	// Inside the namespace whose root it is, it reads as plain revision 2.
	struct user_namespace *ns = child_ns(1000, 1000);
	// Its single mapping is uid 0 to kernel uid 2000, so the stored root 1000 has no number in it
	// and the read below ends in -EOVERFLOW.
	struct user_namespace *other = child_ns(2000, 2000);
	become_in(ns, 1000);
	buf = nullptr;
	ASSERT_EQ(cap_inode_getsecurity(&nop_mnt_idmap, &inode_, "capability", &buf, true), 20);
	EXPECT_EQ(std::string((const char *)buf, 20), caps_value({VFS_CAP_REVISION_2 | 1, 1u << CAP_NET_RAW, 0, 0, 0}));
	kfree(buf);
	EXPECT_EQ(cap_inode_getsecurity(&nop_mnt_idmap, &inode_, "capability", &buf, false), 20) << "size only";

	// Another namespace's root means nothing here.
	become_in(other, 2000);
	EXPECT_EQ(cap_inode_getsecurity(&nop_mnt_idmap, &inode_, "capability", &buf, true), -EOVERFLOW);

	// A revision-2 value seen from a namespace where kernel root is 1000.
	become((struct cred *)get_cred(saved_));
	struct user_namespace *shifted = child_ns(3000, 0);
	// Overwrites the mapping made by child_ns: kernel uid 0 now appears as 1000 inside. Revision 2
	// implies kernel uid 0 as its root, so the read must spell that out as revision 3 with 1000.
	shifted->uid_map.extent[0] = {1000, 0, 1};
	become_in(shifted, 0);
	stored_caps[&inode_] = caps_value({VFS_CAP_REVISION_2 | 1, 1u << CAP_NET_RAW, 0, 0, 0});
	buf = nullptr;
	ASSERT_EQ(cap_inode_getsecurity(&nop_mnt_idmap, &inode_, "capability", &buf, true), 24);
	EXPECT_EQ(std::string((const char *)buf, 24),
		  caps_value({VFS_CAP_REVISION_3 | 1, 1u << CAP_NET_RAW, 0, 0, 0, 1000}));
	kfree(buf);

	// Without an alias no dentry can be found for the inode, whatever is stored.
	INIT_HLIST_HEAD(&inode_.i_aliases);
	EXPECT_EQ(cap_inode_getsecurity(&nop_mnt_idmap, &inode_, "capability", &buf, true), -EINVAL);
}

TEST_F(commoncap, reading_file_caps)
{
	struct cpu_vfs_cap_data caps;
	// The size must fit the revision exactly: revision 1 takes 12 bytes and fails with 20. In the
	// high word 0xffffffff is cut to 0x1ff, nine bits for capabilities 32 to 40. A revision 3
	// value naming a foreign root reads as no capabilities, not as an error in the file.
	struct {
		const char *what;
		std::string v;
		int want;
		kernel_cap_t permitted;
	} cases[] = {
		{"revision 1, 12 bytes", caps_value({VFS_CAP_REVISION_1, 1u << CAP_NET_RAW, 0}), 0, bit(CAP_NET_RAW)},
		{"revision 1, 20 bytes", caps_value({VFS_CAP_REVISION_1, 1, 0, 1, 0}), -EINVAL, 0},
		{"revision 2, high word masked", caps_value({VFS_CAP_REVISION_2, 0, 0, 0xffffffff, 0}), 0, 0x1ffULL << 32},
		{"revision 3 of another root", caps_value({VFS_CAP_REVISION_3, 1, 0, 0, 0, 1000}), -ENODATA, 0},
		{"unknown revision", caps_value({0x04000000, 0, 0, 0, 0}), -EINVAL, 0},
		{"under 4 bytes", std::string("\1\2", 2), -EINVAL, 0},
	};
	for (auto &t : cases) {
		stored_caps[&inode_] = t.v;
		EXPECT_EQ(cap_read_file_caps(&nop_mnt_idmap, &dentry_, &caps), t.want) << t.what;
		if (!t.want)
			EXPECT_EQ(caps.permitted, t.permitted) << t.what;
	}
	stored_caps.clear();
	EXPECT_EQ(cap_read_file_caps(&nop_mnt_idmap, &dentry_, &caps), -ENODATA);
	EXPECT_EQ(cap_inode_need_killpriv(&dentry_), 0);
	// Both sets are empty, yet the answer below is 1: what counts is that the attribute exists,
	// not what it grants.
	stored_caps[&inode_] = caps_value({VFS_CAP_REVISION_2, 0, 0, 0, 0});
	EXPECT_EQ(cap_inode_need_killpriv(&dentry_), 1);
	EXPECT_EQ(cap_inode_drop_file_caps(&nop_mnt_idmap, &dentry_), 0);
	EXPECT_EQ(cap_inode_need_killpriv(&dentry_), 0);
	// A file system without attribute handlers behaves like a file without capabilities, so
	// dropping them succeeds with nothing to do.
	sb_.s_xattr = nullptr;
	EXPECT_EQ(cap_read_file_caps(&nop_mnt_idmap, &dentry_, &caps), -ENODATA) << "no attributes: no caps";
	EXPECT_EQ(cap_inode_drop_file_caps(&nop_mnt_idmap, &dentry_), 0);

	// Other security names need CAP_SYS_ADMIN; other prefixes nothing.
	struct cred *c = user_cred(1000, 1000);
	become(c);
	// Passes even without capabilities, because writing this name is judged by cap_convert_nscap.
	// Removal has no conversion step, so the remove check below asks for the privilege itself.
	EXPECT_EQ(cap_inode_xattr_set_check(&dentry_, "security.capability", nullptr, 0, 0), 0);
	EXPECT_EQ(cap_inode_xattr_set_check(&dentry_, "security.evm", nullptr, 0, 0), -EPERM);
	EXPECT_EQ(cap_inode_xattr_set_check(&dentry_, "user.x", nullptr, 0, 0), 0);
	EXPECT_EQ(cap_inode_xattr_remove_check(&nop_mnt_idmap, &dentry_, "security.capability"), -EPERM);
	EXPECT_EQ(cap_inode_xattr_remove_check(&nop_mnt_idmap, &dentry_, "trusted.x"), 0);
}

// Adds a pending exec to the file fixture. Tests adjust bprm_.cred, call cap_bprm_creds_from_file
// and read the result from the same credentials, while current keeps the caller's.
class commoncap_exec : public commoncap {
protected:
	// The exec of a set-uid-root program by uid 1000 with CAP_NET_ADMIN inheritable.
	void SetUp() override
	{
		commoncap::SetUp();
		struct cred *c = user_cred(1000, 1000);
		c->cap_inheritable = bit(CAP_NET_ADMIN);
		// One capability is missing so that results show whether the bounding set was applied.
		c->cap_bounding = CAP_FULL_SET & ~bit(CAP_SYS_MODULE);
		become(c);
		bprm_.filename = "/bin/ping";
		// Copied after become(), so it starts from the caller's sets. Changing euid here alone
		// leaves the real uid at 1000, and that difference is what makes the exec a set-uid one.
		bprm_.cred = prepare_creds();
		bprm_.cred->euid = 0;
	}
	void TearDown() override
	{
		// Releases whatever bprm_.cred points to at the end, so a test that replaces it must abort
		// the old one first.
		abort_creds(bprm_.cred);
		// The task outlives the test, so it must not keep a pointer to a tracer's credentials.
		current->tracer_cred = nullptr;
		commoncap::TearDown();
	}
	struct binprm bprm_ = {};
};

TEST_F(commoncap_exec, setuid_root_gets_bounding_and_inheritable)
{
	bprm_.cred->cap_ambient = 0;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	struct cred *n = bprm_.cred;
	// The result is bounding plus inheritable; CAP_NET_ADMIN is already in the bounding set and
	// adds nothing.
	EXPECT_EQ(n->cap_permitted, CAP_FULL_SET & ~bit(CAP_SYS_MODULE));
	EXPECT_EQ(n->cap_effective, n->cap_permitted);
	EXPECT_EQ(n->cap_ambient, 0u);
	EXPECT_TRUE(bprm_.secure_exec);
	EXPECT_EQ(bprm_.personality_clear, PER_CLEAR_ON_SETID);
	EXPECT_EQ(n->suid, 0u);
	EXPECT_EQ(n->fsuid, 0u);
}

// A plain program run by root gets the bounding and inheritable sets as
// permitted; effective only when the effective uid is root too.
TEST_F(commoncap_exec, root_running_a_plain_program_gets_bounding_and_inheritable)
{
	// CAP_NET_ADMIN is taken out of the bounding set, so finding it in the result proves that the
	// inheritable set was added.
	const kernel_cap_t bounding = CAP_FULL_SET & ~(bit(CAP_SYS_MODULE) | bit(CAP_NET_ADMIN));
	const struct {
		kuid_t uid, euid;
		kernel_cap_t effective;
		bool secure; // an effective uid other than the real one
	} cases[] = {
		{0, 0, bounding | bit(CAP_NET_ADMIN), false},
		{0, 1000, 0, true},
	};
	// In the second row the real uid 0 is enough for the permitted set, while euid 1000 leaves
	// effective empty and makes the exec secure.
	for (auto &c : cases) {
		struct cred *cr = user_cred(c.uid, 0);
		cr->euid = cr->suid = cr->fsuid = c.euid;
		cr->cap_inheritable = bit(CAP_NET_ADMIN);
		cr->cap_bounding = bounding;
		become(cr);
		// The pending credentials must be rebuilt after become(), or they would still hold the
		// sets of the previous caller.
		abort_creds(bprm_.cred);
		bprm_.cred = prepare_creds();
		bprm_.secure_exec = 0;
		ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0) << c.euid;
		EXPECT_EQ(bprm_.cred->cap_permitted, bounding | bit(CAP_NET_ADMIN)) << c.euid;
		EXPECT_EQ(bprm_.cred->cap_effective, c.effective) << c.euid;
		EXPECT_EQ(bprm_.secure_exec, c.secure) << c.euid;
	}
}

TEST_F(commoncap_exec, ambient_survives_a_plain_exec_only)
{
	struct cred *c = prepare_creds();
	// Ambient capabilities must be both permitted and inheritable; the inheritable one comes from
	// SetUp.
	c->cap_permitted = c->cap_ambient = bit(CAP_NET_ADMIN);
	become(c);
	abort_creds(bprm_.cred);
	// A fresh copy has euid 1000 again, which turns the set-uid exec of SetUp into a plain one.
	bprm_.cred = prepare_creds();
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	EXPECT_EQ(bprm_.cred->cap_permitted, bit(CAP_NET_ADMIN));
	EXPECT_EQ(bprm_.cred->cap_effective, bit(CAP_NET_ADMIN));
	EXPECT_FALSE(bprm_.secure_exec);

	// With set-uid, ambient is cleared.
	bprm_.cred->euid = 0;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	EXPECT_EQ(bprm_.cred->cap_ambient, 0u);
	EXPECT_TRUE(bprm_.secure_exec);
}

TEST_F(commoncap_exec, file_caps_on_setuid_root_warn_once_and_apply_alone)
{
	stored_caps[&inode_] = caps_value({VFS_CAP_REVISION_2 | 1, 1u << CAP_NET_RAW, 0, 0, 0});
	KlogCapture log;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	// Set-uid root alone would give the whole bounding set; with file capabilities present, just
	// the file's CAP_NET_RAW is granted.
	EXPECT_EQ(bprm_.cred->cap_permitted, bit(CAP_NET_RAW));
	EXPECT_EQ(bprm_.cred->cap_effective, bit(CAP_NET_RAW));
	EXPECT_TRUE(bprm_.secure_exec);
	// Set up a second exec of the same kind: two runs must leave a single line in the log.
	bprm_.cred->euid = 0;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	std::vector<klog_line> lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "warning: `/bin/ping' has both setuid-root and effective capabilities. "
				 "Therefore not raising all capabilities.");
	EXPECT_EQ(lines[0].level, 6);

	// Ignored with "no_file_caps" and on a nosuid mount.
	file_caps_active = 0;
	bprm_.cred->euid = 0;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	EXPECT_EQ(bprm_.cred->cap_permitted, CAP_FULL_SET & ~bit(CAP_SYS_MODULE));
	// A global switch, so it goes back on before the mount case, which would otherwise pass for
	// the wrong reason.
	file_caps_active = 1;
	mnt_.mnt_flags = MNT_NOSUID;
	// Without set-uid the file is the sole source of capabilities. An empty result therefore shows
	// that the nosuid mount made it ignored; otherwise CAP_NET_RAW would appear.
	bprm_.cred->euid = 1000;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	EXPECT_EQ(bprm_.cred->cap_permitted, 0u);
}

TEST_F(commoncap_exec, unobtainable_or_unreadable_file_caps_fail_the_exec)
{
	// Undoes the set-uid of SetUp so that the file's capabilities alone decide.
	bprm_.cred->euid = 1000;
	stored_caps[&inode_] = caps_value({VFS_CAP_REVISION_2 | 1, 1u << CAP_SYS_MODULE, 0, 0, 0});
	EXPECT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), -EPERM);
	EXPECT_EQ(bprm_.cred->cap_permitted, 0u);
	// Without the effective flag the missing capability is simply not had.
	stored_caps[&inode_] = caps_value({VFS_CAP_REVISION_2, 1u << CAP_SYS_MODULE | 1u << CAP_NET_RAW, 0, 0, 0});
	EXPECT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	// The bounding set lacks CAP_SYS_MODULE, so of the two requested capabilities CAP_NET_RAW
	// remains. Effective stays empty because the file does not carry the flag.
	EXPECT_EQ(bprm_.cred->cap_permitted, bit(CAP_NET_RAW));
	EXPECT_EQ(bprm_.cred->cap_effective, 0u);

	KlogCapture log;
	// Three words are 12 bytes where revision 2 needs 20. Unlike an absent attribute, a malformed
	// one stops the exec.
	stored_caps[&inode_] = caps_value({VFS_CAP_REVISION_2, 0, 0});
	EXPECT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), -EINVAL);
	EXPECT_TRUE(log.contains("Invalid argument reading file caps for /bin/ping"));
	EXPECT_EQ(log.lines().at(0).level, 5);
}

TEST_F(commoncap_exec, traced_setuid_exec_keeps_its_euid)
{
	// A copy that lacks CAP_SYS_PTRACE in its effective set, which is the capability a tracer
	// needs for the exec to gain privilege.
	struct cred *tracer = prepare_creds();
	cap_lower(tracer->cap_effective, CAP_SYS_PTRACE);
	current->tracer_cred = tracer;
	bprm_.unsafe = LSM_UNSAFE_PTRACE;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	// The effective uid falls back to the real one, 1000, and the permitted set is cut to what the
	// caller already had, which is nothing.
	EXPECT_EQ(bprm_.cred->euid, 1000u);
	EXPECT_EQ(bprm_.cred->suid, 1000u);
	EXPECT_EQ(bprm_.cred->cap_permitted, 0u);

	// A capable tracer lets the exec gain.
	current->tracer_cred = &boot_cred;
	// Needed again because the previous call put euid back to 1000 in these same credentials.
	bprm_.cred->euid = 0;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	EXPECT_EQ(bprm_.cred->euid, 0u);
	// No-new-privileges always keeps the ids.
	bprm_.unsafe = LSM_UNSAFE_NO_NEW_PRIVS;
	ASSERT_EQ(cap_bprm_creds_from_file(&bprm_, &file_), 0);
	EXPECT_EQ(bprm_.cred->euid, 1000u);
	// No longer referred to, since tracer_cred was pointed at boot_cred above.
	put_cred(tracer);
}
