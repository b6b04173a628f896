/*
 * Drives the calls that change and read a task's user and group ids, checking both the return
 * value and the credentials left behind. Many of the tests commit a known set of ids with
 * become_ids, make a call through sc, and compare a copy of all four uids or gids with the
 * expected set, so an id that should have stayed put is checked as well. The current task's
 * credentials and flags carry over between the steps of a test, so a step starts from what the one
 * before it left.
 */
#include "cred_env.h"

namespace {

class identity : public CredTest {};

// setuid and setgid give -1 no such meaning and refuse it with -EINVAL.
constexpr unsigned long KEEP = 0xffffffffUL; // -1: leave the id alone

struct ids {
	kuid_t uid, euid, suid, fsuid;
};

// Becomes a task with these uids (gids equal), without capabilities unless asked.
void become_ids(ids u, bool privileged = false)
{
	struct cred *c = user_cred(u.uid, u.uid);
	c->euid = u.euid;
	c->suid = u.suid;
	c->fsuid = u.fsuid;
	c->egid = u.euid;
	c->sgid = u.suid;
	c->fsgid = u.fsuid;
	if (privileged)
		c->cap_effective = c->cap_permitted = CAP_FULL_SET;
	// A failed ASSERT returns from this helper alone; the calling test is marked as failed but
	// runs on.
	ASSERT_EQ(commit_creds(c), 0);
}

ids uids_now()
{
	const struct cred *c = current_cred();
	return {c->uid, c->euid, c->suid, c->fsuid};
}
ids gids_now()
{
	const struct cred *c = current_cred();
	return {c->gid, c->egid, c->sgid, c->fsgid};
}
bool operator==(const ids &a, const ids &b)
{
	return a.uid == b.uid && a.euid == b.euid && a.suid == b.suid && a.fsuid == b.fsuid;
}
std::ostream &operator<<(std::ostream &os, const ids &i)
{
	return os << "{" << i.uid << "," << i.euid << "," << i.suid << "," << i.fsuid << "}";
}

} // namespace

TEST_F(identity, setresuid_without_changes_allocates_nothing)
{
	const struct cred *before = current_cred();
	// With every allocation failing, a result of 0 shows that the call returned before copying the
	// credentials. The last call really changes an id, so it does need the copy and gets -ENOMEM.
	ScopedAllocFailure f = ScopedAllocFailure::all();
	EXPECT_EQ(sc(sys_setresuid, KEEP, KEEP, KEEP), 0);
	EXPECT_EQ(sc(sys_setresuid, 0, 0, 0), 0);
	EXPECT_EQ(sc(sys_setresgid, KEEP, KEEP, KEEP), 0);
	EXPECT_EQ(sc(sys_setresgid, 0, 0, 0), 0);
	EXPECT_EQ(f.failures(), 0u) << "no allocation was even tried";
	EXPECT_EQ(current_cred(), before);
	EXPECT_EQ(sc(sys_setresuid, 5, KEEP, KEEP), -ENOMEM);
	EXPECT_EQ(current_cred(), before);
}

// The call resets the fsuid to the euid, so an equal euid is not enough.
TEST_F(identity, setresuid_with_the_same_euid_resets_the_fsuid)
{
	become_ids({0, 0, 0, 7}, true);
	const struct cred *before = current_cred();
	EXPECT_EQ(sc(sys_setresuid, KEEP, 0, KEEP), 0);
	EXPECT_NE(current_cred(), before);
	EXPECT_EQ(uids_now(), (ids{0, 0, 0, 0}));

	become_ids({0, 0, 0, 7}, true);
	before = current_cred();
	EXPECT_EQ(sc(sys_setresgid, KEEP, 0, KEEP), 0);
	EXPECT_EQ(gids_now(), (ids{0, 0, 0, 0}));
}

TEST_F(identity, setresuid_permissions)
{
	struct {
		const char *what;
		unsigned long r, e, s;
		long ret;
		ids after;
	} cases[] = {
		{"rotate among own ids", 3, 1, 2, 0, {3, 1, 2, 1}},
		{"a foreign ruid", 9, KEEP, KEEP, -EPERM, {1, 2, 3, 2}},
		{"a foreign suid", KEEP, KEEP, 9, -EPERM, {1, 2, 3, 2}},
		{"only the euid", KEEP, 3, KEEP, 0, {1, 3, 3, 3}},
	};
	for (auto &t : cases) {
		become_ids({1, 2, 3, 2});
		EXPECT_EQ(sc(sys_setresuid, t.r, t.e, t.s), t.ret) << t.what;
		EXPECT_EQ(uids_now(), t.after) << t.what;
	}
	become_ids({1, 2, 3, 2});
	EXPECT_EQ(sc(sys_setresgid, 9, KEEP, KEEP), -EPERM);
	EXPECT_EQ(sc(sys_setresgid, 3, 1, 2), 0);
	EXPECT_EQ(gids_now(), (ids{3, 1, 2, 1}));
}

// The saved uid follows a given ruid, or an euid other than the old ruid.
TEST_F(identity, setreuid_saved_uid_rule)
{
	// The old ruid is 1. A new euid of 1 leaves the suid at 3, while 2 or 3 differs from 1 and
	// becomes the suid. In the swap the ruid is given, so the suid takes the new euid, 1. A ruid
	// may come from the old ruid or euid but not from the suid, hence -EPERM for 3, which
	// setresuid accepts.
	struct {
		const char *what;
		unsigned long r, e;
		long ret;
		ids after;
	} cases[] = {
		{"euid to the real uid", KEEP, 1, 0, {1, 1, 3, 1}},
		{"euid to the saved uid", KEEP, 3, 0, {1, 3, 3, 3}},
		{"euid unchanged but not the real uid", KEEP, 2, 0, {1, 2, 2, 2}},
		{"ruid given", 2, KEEP, 0, {2, 2, 2, 2}},
		{"swap real and effective", 2, 1, 0, {2, 1, 1, 1}},
		{"ruid from the saved uid", 3, KEEP, -EPERM, {1, 2, 3, 2}},
		{"foreign euid", KEEP, 9, -EPERM, {1, 2, 3, 2}},
		{"nothing given", KEEP, KEEP, 0, {1, 2, 3, 2}},
	};
	for (auto &t : cases) {
		become_ids({1, 2, 3, 2});
		EXPECT_EQ(sc(sys_setreuid, t.r, t.e), t.ret) << t.what;
		EXPECT_EQ(uids_now(), t.after) << t.what;
		EXPECT_EQ(sc(sys_geteuid), (long)t.after.euid) << t.what;
	}
	become_ids({1, 2, 3, 2});
	EXPECT_EQ(sc(sys_setregid, KEEP, 3), 0);
	EXPECT_EQ(gids_now(), (ids{1, 3, 3, 3}));
	EXPECT_EQ(sc(sys_setregid, 9, KEEP), -EPERM);
	// The steps above left {1,3,3,3}. An egid of 1 equals the real gid, so the saved gid keeps its
	// 3.
	EXPECT_EQ(sc(sys_setregid, KEEP, 1), 0);
	EXPECT_EQ(gids_now(), (ids{1, 1, 3, 1}));
}

TEST_F(identity, setuid_privileged_and_unprivileged)
{
	// A privileged setuid changes all four ids and leaves root's capabilities behind.
	ASSERT_EQ(sc(sys_setuid, 1000), 0);
	EXPECT_EQ(uids_now(), (ids{1000, 1000, 1000, 1000}));
	// The per-user record goes with the real uid, which is why it stays that of 1000 further down,
	// where the euid changes and the ruid does not.
	EXPECT_EQ(current_user()->uid, 1000u);
	EXPECT_EQ(current_ucounts()->uid, 1000u);
	EXPECT_EQ(current_cred()->cap_permitted, 0u);
	EXPECT_NE(current->flags & TASKF_SUPERPRIV, 0u);
	EXPECT_EQ(sc(sys_setuid, 0), -EPERM) << "no way back";
	EXPECT_EQ(sc(sys_getuid), 1000);

	// Without the capability only the effective and fs uid change, to the real or saved one.
	become_ids({1000, 1000, 2000, 1000});
	EXPECT_EQ(sc(sys_setuid, 2000), 0);
	EXPECT_EQ(uids_now(), (ids{1000, 2000, 2000, 2000}));
	EXPECT_EQ(current_user()->uid, 1000u);
	EXPECT_EQ(sc(sys_setuid, 1000), 0);
	EXPECT_EQ(uids_now(), (ids{1000, 1000, 2000, 1000}));
	EXPECT_EQ(sc(sys_setuid, 3000), -EPERM);
	EXPECT_EQ(sc(sys_setuid, KEEP), -EINVAL);
	EXPECT_EQ(uids_now(), (ids{1000, 1000, 2000, 1000}));

	// No per-user record for the new uid: nothing changes.
	become((struct cred *)get_cred(saved_));
	{
		// The first allocation succeeds and the second fails, when the call has already begun on
		// new credentials. The result is -EAGAIN, not -ENOMEM, and the old set stays in force.
		ScopedAllocFailure f = ScopedAllocFailure::nth(2);
		EXPECT_EQ(sc(sys_setuid, 1234), -EAGAIN);
	}
	EXPECT_EQ(current_cred(), saved_);
}

// A privileged setgid marks the task even when the gid is its own.
TEST_F(identity, setgid_privileged_and_unprivileged)
{
	// A flag left by an earlier call would satisfy the check below without setgid doing anything.
	current->flags &= ~TASKF_SUPERPRIV;
	ASSERT_EQ(sc(sys_setgid, 0), 0);
	EXPECT_NE(current->flags & TASKF_SUPERPRIV, 0u);
	ASSERT_EQ(sc(sys_setgid, 50), 0);
	EXPECT_EQ(gids_now(), (ids{50, 50, 50, 50}));

	become_ids({1, 2, 3, 2});
	EXPECT_EQ(sc(sys_setgid, 3), 0);
	EXPECT_EQ(gids_now(), (ids{1, 3, 3, 3}));
	// 2 was the egid until the setgid above replaced it, and the saved gid is 3, so nothing allows
	// it any more.
	EXPECT_EQ(sc(sys_setgid, 2), -EPERM);
	EXPECT_EQ(sc(sys_setgid, KEEP), -EINVAL);
	EXPECT_EQ(sc(sys_getgid), 1);
	EXPECT_EQ(sc(sys_getegid), 3);
}

TEST_F(identity, setfsuid_always_returns_the_old_fsuid)
{
	const struct cred *before = current_cred();
	// The call has no error value: the old fsuid comes back whether or not the change was made, so
	// the tests have to look at the credentials as well.
	EXPECT_EQ(sc(sys_setfsuid, KEEP), 0);
	EXPECT_EQ(sc(sys_setfsgid, KEEP), 0);
	EXPECT_EQ(current_cred(), before) << "an unmappable id changes nothing";
	EXPECT_EQ(sc(sys_setfsuid, 0), 0);
	EXPECT_EQ(current_cred(), before) << "the same fsuid is no change";

	EXPECT_EQ(sc(sys_setfsuid, 7), 0);
	EXPECT_EQ(current_fsuid(), 7u);
	EXPECT_FALSE(cap_raised(current_cred()->cap_effective, CAP_CHOWN)) << "left root's file rights";
	EXPECT_EQ(sc(sys_setfsgid, 8), 0);
	EXPECT_EQ(current_fsgid(), 8u);

	become_ids({1, 2, 3, 2});
	for (unsigned long id : {1, 3}) {
		EXPECT_EQ(sc(sys_setfsuid, id), 2) << id;
		EXPECT_EQ(sc(sys_setfsuid, 2), (long)id) << id;
	}
	EXPECT_EQ(sc(sys_setfsuid, 9), 2) << "refused: still the old value";
	EXPECT_EQ(current_fsuid(), 2u);
	EXPECT_EQ(sc(sys_setfsgid, 9), 2);
	EXPECT_EQ(current_fsgid(), 2u);
	ScopedAllocFailure f = ScopedAllocFailure::all();
	EXPECT_EQ(sc(sys_setfsuid, 1), 2);
	EXPECT_EQ(current_fsuid(), 2u);
}

// A privileged change into a user over its process limit succeeds and is
// noted for exec; the next change to a user under the limit clears the note.
TEST_F(identity, process_limit_flag)
{
	init_signals.limits[RLIMIT_NPROC].rlim_cur = 2;
	struct ucounts *busy = ucounts_alloc(&init_user_ns, 1000);
	ucounts_inc_rlimit(busy, UCOUNT_RLIMIT_NPROC, 3);
	current->flags &= ~TASKF_NPROC_EXCEEDED;

	// The real uid alone moves to 1000, and the zero euid keeps the capabilities for the later
	// calls. The task's own charge goes along: 3 + 1 = 4, above the limit of 2.
	ASSERT_EQ(sc(sys_setresuid, 1000, 0, 0), 0);
	EXPECT_NE(current->flags & TASKF_NPROC_EXCEEDED, 0u);
	EXPECT_EQ(ucounts_rlimit_value(busy, UCOUNT_RLIMIT_NPROC), 4);

	// A change that keeps the real uid keeps the note as it is.
	ASSERT_EQ(sc(sys_setresuid, KEEP, 0, 5), 0);
	EXPECT_NE(current->flags & TASKF_NPROC_EXCEEDED, 0u);

	// 1001 has just this task charged to it, 1 against a limit of 2.
	ASSERT_EQ(sc(sys_setreuid, 1001, KEEP), 0);
	EXPECT_EQ(current->flags & TASKF_NPROC_EXCEEDED, 0u);

	// Root is never held to the limit.
	ASSERT_EQ(sc(sys_setresuid, 1000, KEEP, KEEP), 0);
	EXPECT_NE(current->flags & TASKF_NPROC_EXCEEDED, 0u);
	init_signals.limits[RLIMIT_NPROC].rlim_cur = 0;
	// Puts root over a limit of 0 whatever else is charged, so a clear flag has to come from the
	// exemption.
	ucounts_inc_rlimit(&boot_ucounts, UCOUNT_RLIMIT_NPROC, 1);
	ASSERT_EQ(sc(sys_setuid, 0), 0);
	EXPECT_EQ(current->flags & TASKF_NPROC_EXCEEDED, 0u);
	ucounts_dec_rlimit(&boot_ucounts, UCOUNT_RLIMIT_NPROC, 1);

	ucounts_dec_rlimit(busy, UCOUNT_RLIMIT_NPROC, 3);
	ucounts_put(busy);
}

TEST_F(identity, reading_ids)
{
	become_ids({1, 2, 3, 4});
	ASSERT_EQ(sc(sys_getresuid, uaddr(0), uaddr(4), uaddr(8)), 0);
	EXPECT_EQ(uptr<u32>(0)[0], 1u);
	EXPECT_EQ(uptr<u32>(0)[1], 2u);
	EXPECT_EQ(uptr<u32>(0)[2], 3u);
	ASSERT_EQ(sc(sys_getresgid, uaddr(16), uaddr(20), uaddr(24)), 0);
	EXPECT_EQ(uptr<u32>(16)[2], 3u);
	host_user_set_pages(uaddr(4096), 4096, HOST_USER_ABSENT);
	// The stores go in argument order: the first lands at 32, the second faults in the absent
	// page, and the third is not tried, so 36 keeps its zero.
	EXPECT_EQ(sc(sys_getresuid, uaddr(32), uaddr(4096), uaddr(36)), -EFAULT);
	EXPECT_EQ(*uptr<u32>(32), 1u) << "stores up to the fault";
	EXPECT_EQ(*uptr<u32>(36), 0u);

	// Ids the caller's namespace cannot name are shown as the overflow ids.
	struct cred *c = prepare_creds();
	ASSERT_EQ(user_ns_create(c), 0);
	become(c);
	for (auto fn : {sys_getuid, sys_geteuid, sys_getgid, sys_getegid})
		EXPECT_EQ(sc(fn), 65534);
	EXPECT_EQ(sc(sys_setuid, 0), -EINVAL) << "nothing maps yet";

	EXPECT_EQ(sc(sys_getpid), current->thread_group_id);
	EXPECT_EQ(sc(sys_gettid), current->pid);
}
