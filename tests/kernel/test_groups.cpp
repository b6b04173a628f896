/*
 * Sends group lists through the setgroups and getgroups system calls and checks what the current
 * credentials hold afterwards. A list is placed in user memory, installed by the call, and read
 * straight from the committed group_info, so the stored order is compared as well as the return
 * value. Refused calls must leave the old list and the slab object count as they were. The last
 * test covers membership that comes from fsgid and egid while the list is empty.
 */
#include "cred_env.h"

namespace {

class groups : public CredTest {
protected:
	// Installs a list through setgroups from user memory at offset 0.
	long setgroups(std::vector<gid_t> gids)
	{
		for (size_t i = 0; i < gids.size(); i++)
			uptr<gid_t>(0)[i] = gids[i];
		return sc(sys_setgroups, gids.size(), uaddr(0));
	}
	// Copies the ids out, so the result stays usable after a later setgroups replaces the list.
	std::vector<gid_t> installed()
	{
		const struct group_info *gi = current_cred()->group_info;
		return std::vector<gid_t>(gi->gid, gi->gid + gi->ngroups);
	}
};

} // namespace

TEST_F(groups, setgroups_sorts_unsigned_and_keeps_duplicates)
{
	// The two ids with the top bit set would sort ahead of 0 if compared as signed numbers.
	ASSERT_EQ(setgroups({0x80000001u, 7, 3, 7, 0xfffffffeu, 0}), 0);
	EXPECT_EQ(installed(), (std::vector<gid_t>{0, 3, 7, 7, 0x80000001u, 0xfffffffeu}));
	for (gid_t g : {0u, 3u, 7u, 0x80000001u, 0xfffffffeu})
		EXPECT_TRUE(in_group_p(g)) << g;
	// 8 and 0x80000000 sit right beside stored ids, and 1 falls in the gap between 0 and 3.
	for (gid_t g : {1u, 8u, 0x80000000u, 0xffffffffu})
		EXPECT_FALSE(groups_search(current_cred()->group_info, g)) << g;
	EXPECT_EQ(atomic_read(&current_cred()->group_info->usage), 1) << "held by the committed credentials alone";

	ASSERT_EQ(setgroups({}), 0);
	EXPECT_TRUE(installed().empty());
	EXPECT_NE(current_cred()->group_info, &boot_group_info) << "a new empty list";
	EXPECT_FALSE(groups_search(nullptr, 0));
}

TEST_F(groups, getgroups_sizes)
{
	ASSERT_EQ(setgroups({10, 20, 30}), 0);
	// The fill pattern makes every word the kernel did not write recognisable.
	memset(uptr<char>(64), 0xaa, 64);
	EXPECT_EQ(sc(sys_getgroups, 0, uaddr(64)), 3);
	EXPECT_EQ(*uptr<u32>(64), 0xaaaaaaaau) << "size 0 writes nothing";
	EXPECT_EQ(sc(sys_getgroups, 2, uaddr(64)), -EINVAL);
	EXPECT_EQ(sc(sys_getgroups, -1, uaddr(64)), -EINVAL);
	EXPECT_EQ(sc(sys_getgroups, 4, uaddr(64)), 3);
	EXPECT_EQ(uptr<u32>(64)[0], 10u);
	EXPECT_EQ(uptr<u32>(64)[2], 30u);
	EXPECT_EQ(uptr<u32>(64)[3], 0xaaaaaaaau);

	host_user_set_pages(uaddr(4096), 4096, HOST_USER_RO);
	// The buffer starts at 4092: the first id fits in the last writable word, and the second lands
	// on the read-only page.
	EXPECT_EQ(sc(sys_getgroups, 3, uaddr(4096 - 4)), -EFAULT);
	EXPECT_EQ(*uptr<u32>(4096 - 4), 10u) << "one store at a time, up to the fault";
}

TEST_F(groups, setgroups_refusals_change_nothing)
{
	ASSERT_EQ(setgroups({5}), 0);
	const struct group_info *before = current_cred()->group_info;
	unsigned long live = ktest_slab_live_objects();

	EXPECT_EQ(sc(sys_setgroups, 65537, uaddr(0)), -EINVAL);
	EXPECT_EQ(sc(sys_setgroups, -1, uaddr(0)), -EINVAL);
	EXPECT_EQ(setgroups({1, (gid_t)-1}), -EINVAL) << "an id that does not map";
	host_user_set_pages(uaddr(0), 4096, HOST_USER_ABSENT);
	EXPECT_EQ(sc(sys_setgroups, 2, uaddr(0)), -EFAULT);
	host_user_set_pages(uaddr(0), 4096, HOST_USER_RW);
	{
		ScopedAllocFailure f = ScopedAllocFailure::nth(1);
		EXPECT_EQ(setgroups({1}), -ENOMEM);
	}
	{
		ScopedAllocFailure f = ScopedAllocFailure::nth(2);
		EXPECT_EQ(setgroups({1}), -ENOMEM) << "no credentials to install it in";
	}
	cred_test_drain();
	EXPECT_EQ(current_cred()->group_info, before);
	EXPECT_EQ(ktest_slab_live_objects(), live) << "partly filled lists are freed";

	// Without CAP_SETGID, or where the namespace forbids it.
	struct cred *c = prepare_creds();
	cap_lower(c->cap_effective, CAP_SETGID);
	become(c);
	EXPECT_EQ(setgroups({1}), -EPERM);
	// With the saved credentials back, the cleared namespace flag alone causes the next -EPERM.
	become((struct cred *)get_cred(saved_));
	init_user_ns.flags &= ~USERNS_SETGROUPS_ALLOWED;
	EXPECT_EQ(setgroups({1}), -EPERM);
	init_user_ns.flags |= USERNS_SETGROUPS_ALLOWED;
	ASSERT_EQ(setgroups({65536 - 1}), 0);
	EXPECT_EQ(ngroups_max, 65536);
}

TEST_F(groups, membership_includes_the_fs_and_effective_gid)
{
	struct cred *c = prepare_creds();
	// Two different ids and an empty list, so each lookup can succeed only through its own field.
	c->fsgid = 40;
	c->egid = 41;
	become(c);
	EXPECT_EQ(current_cred()->group_info->ngroups, 0);
	EXPECT_TRUE(in_group_p(40));
	EXPECT_FALSE(in_group_p(41));
	EXPECT_TRUE(in_egroup_p(41));
	EXPECT_FALSE(in_egroup_p(40));
}
