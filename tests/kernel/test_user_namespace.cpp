#include "cred_env.h"
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/ns_common.h>
#include <zelvo/err.h>
#include <algorithm>
#include <string>

namespace {

class user_ns : public CredTest {
protected:
	// A namespace created by the boot task, released with its credentials.
	struct user_namespace *child()
	{
		struct cred *c = prepare_creds();
		EXPECT_EQ(user_ns_create(c), 0);
		creds_.push_back(c);
		return c->user_ns;
	}
	void TearDown() override
	{
		for (struct cred *c : creds_)
			put_cred(c);
		CredTest::TearDown();
	}
	std::vector<struct cred *> creds_;
};

} // namespace

TEST_F(user_ns, translation_through_the_maps)
{
	// The initial namespace maps every id but the invalid one onto itself.
	EXPECT_EQ(make_kuid(&init_user_ns, 0), 0u);
	EXPECT_EQ(make_kgid(&init_user_ns, 4294967294U), 4294967294U);
	EXPECT_EQ(make_kuid(&init_user_ns, (uid_t)-1), INVALID_UID);
	EXPECT_EQ(from_kuid_munged(&init_user_ns, INVALID_UID), 65534u);
	EXPECT_EQ(from_kgid_munged(&init_user_ns, INVALID_GID), 65534u);

	struct user_namespace *ns = child();
	EXPECT_EQ(make_kuid(ns, 0), INVALID_UID) << "nothing is mapped before a map is written";
	EXPECT_EQ(from_kuid_munged(ns, 0), 65534u);
	overflowuid = 99;
	EXPECT_EQ(from_kuid_munged(ns, 0), 99u) << "the overflow id is a setting";
	overflowuid = DEFAULT_OVERFLOWUID;

	// One inline extent: 0..9 inside is 1000..1009 outside.
	ns->uid_map.extent[0] = {0, 1000, 10};
	ns->uid_map.nr_extents = 1;
	EXPECT_EQ(make_kuid(ns, 9), 1009u);
	EXPECT_EQ(make_kuid(ns, 10), INVALID_UID);
	EXPECT_EQ(from_kuid(ns, 1000), 0u);
	EXPECT_EQ(from_kuid(ns, 999), (uid_t)-1);
	EXPECT_EQ(make_kgid(ns, 0), INVALID_GID) << "each kind has its own map";

	// Six extents live in sorted arrays, searched in both directions.
	static struct id_extent fwd[6], rev[6];
	for (u32 i = 0; i < 6; i++)
		fwd[i] = {i * 100, 50000 - i * 1000, 10};
	for (u32 i = 0; i < 6; i++)
		rev[i] = fwd[5 - i];
	ns->gid_map.forward = fwd;
	ns->gid_map.reverse = rev;
	ns->gid_map.nr_extents = 6;
	for (u32 i = 0; i < 6; i++) {
		EXPECT_EQ(make_kgid(ns, i * 100 + 3), 50000 - i * 1000 + 3) << i;
		EXPECT_EQ(from_kgid(ns, 50000 - i * 1000 + 9), i * 100 + 9) << i;
		EXPECT_EQ(make_kgid(ns, i * 100 + 10), INVALID_GID) << i;
	}
	ns->gid_map.nr_extents = 0;
}

TEST_F(user_ns, create_sets_owner_limits_and_full_capabilities_inside)
{
	struct cred *c = user_cred(1000, 1001);
	c->cap_effective = 1ULL << CAP_SETFCAP;
	current->signal->limits[RLIMIT_NPROC].rlim_cur = 77;
	current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
	struct ucounts *charged = ucounts_alloc(&init_user_ns, 1000);
	long before = atomic_long_read(&charged->ucount[UCOUNT_USER_NAMESPACES]);

	ASSERT_EQ(user_ns_create(c), 0);
	struct user_namespace *ns = c->user_ns;
	EXPECT_EQ(ns->parent, &init_user_ns);
	EXPECT_EQ(ns->level, 1);
	EXPECT_EQ(ns->owner, 1000u);
	EXPECT_EQ(ns->group, 1001u);
	EXPECT_TRUE(ns->parent_could_setfcap);
	EXPECT_EQ(ns->flags, USERNS_SETGROUPS_ALLOWED);
	EXPECT_EQ(ns->ucounts, charged);
	EXPECT_EQ(atomic_long_read(&charged->ucount[UCOUNT_USER_NAMESPACES]), before + 1);
	for (long max : ns->ucount_max)
		EXPECT_EQ(max, INT_MAX);
	// The boot task is the global root: its process count is unbounded.
	EXPECT_EQ(ns->rlimit_max[UCOUNT_RLIMIT_NPROC], INT_MAX);
	EXPECT_EQ(ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK], INT_MAX);
	EXPECT_EQ(ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE], 819200);
	EXPECT_EQ(c->cap_effective, CAP_FULL_SET);
	EXPECT_EQ(c->cap_inheritable, 0u);
	EXPECT_TRUE(current_in_userns(&init_user_ns));
	EXPECT_FALSE(current_in_userns(ns));
	EXPECT_TRUE(user_ns_is_ancestor(&init_user_ns, ns));

	// An ordinary user's child namespace inherits its process limit.
	struct cred *u = user_cred(1000, 1001);
	become(u);
	struct cred *d = prepare_creds();
	ASSERT_EQ(user_ns_create(d), 0);
	EXPECT_EQ(d->user_ns->rlimit_max[UCOUNT_RLIMIT_NPROC], 77);
	put_cred(d);

	put_cred(c);
	cred_test_drain();
	EXPECT_EQ(atomic_long_read(&charged->ucount[UCOUNT_USER_NAMESPACES]), before);
	ucounts_put(charged);
}

TEST_F(user_ns, create_refusals)
{
	// 33 levels below the initial namespace are allowed, not 34.
	struct user_namespace *ns = nullptr;
	for (int level = 1; level <= USERNS_MAX_LEVEL; level++) {
		ns = child();
		ASSERT_EQ(ns->level, level);
		map_all_ids(ns);
		become((struct cred *)get_cred(creds_.back()));
	}
	struct cred *deep = prepare_creds();
	EXPECT_EQ(user_ns_create(deep), -ENOSPC);
	EXPECT_EQ(deep->user_ns, ns) << "unchanged";
	abort_creds(deep);
	become((struct cred *)get_cred(saved_));

	// A creator that the parent cannot name, and the parent's count limit.
	struct user_namespace *unmapped = child();
	struct cred *c = prepare_creds();
	put_user_ns(c->user_ns);
	c->user_ns = get_user_ns(unmapped);
	EXPECT_EQ(user_ns_create(c), -EPERM);
	init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = 0;
	struct cred *d = prepare_creds();
	EXPECT_EQ(user_ns_create(d), -ENOSPC);
	init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = CRED_TEST_THREAD_HALF;
	{
		ScopedAllocFailure f = ScopedAllocFailure::nth(2);
		EXPECT_EQ(user_ns_create(d), -ENOMEM);
	}
	EXPECT_EQ(d->user_ns, &init_user_ns);
	abort_creds(c);
	abort_creds(d);
}

TEST_F(user_ns, freeing_walks_up_every_ancestor_it_held_last)
{
	unsigned long live = ktest_slab_live_objects();
	struct cred *c = prepare_creds();
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(user_ns_create(c), 0);
		map_all_ids(c->user_ns);
		c->euid = 0;
	}
	struct user_namespace *leaf = c->user_ns;
	EXPECT_EQ(leaf->level, 3);
	int init_refs = atomic_read(&init_user_ns.ns.count);
	put_cred(c);
	cred_test_drain();
	EXPECT_EQ(ktest_slab_live_objects(), live);
	EXPECT_EQ(atomic_read(&init_user_ns.ns.count), init_refs - 1) << "the top level let its parent go";
}

namespace {

// A /proc map or setgroups file of ns, opened with the current credentials.
struct ns_file {
	struct seq_file seq = {};
	struct file file = {};
	explicit ns_file(struct user_namespace *ns)
	{
		seq.private_ = ns;
		seq.file = &file;
		file.private_data = &seq;
		file.f_cred = get_cred(current_cred());
	}
	~ns_file() { put_cred(file.f_cred); }
	long write(ssize_t (*fn)(struct file *, const char __user *, size_t, loff_t *), const std::string &text,
		   loff_t pos = 0)
	{
		memcpy(uptr<char>(0), text.data(), text.size());
		return fn(&file, uptr<const char>(0), text.size(), &pos);
	}
	std::string show(const struct seq_operations *ops)
	{
		char buf[8192];
		seq.buf = buf;
		seq.size = sizeof(buf);
		seq.count = 0;
		seq_render(&seq, ops);
		return std::string(buf, seq.count);
	}
};

class user_ns_maps : public user_ns {
protected:
	// A namespace owned by uid 1000, and that owner's credentials inside it.
	void SetUp() override
	{
		user_ns::SetUp();
		owner_ = user_cred(1000, 1000);
		ASSERT_EQ(user_ns_create(owner_), 0);
		ns_ = owner_->user_ns;
	}
	void TearDown() override
	{
		put_cred(owner_);
		user_ns::TearDown();
	}
	long write_uid_map(const std::string &text) { return ns_file(ns_).write(uid_map_write, text); }
	struct cred *owner_ = nullptr;
	struct user_namespace *ns_ = nullptr;
};

} // namespace

TEST_F(user_ns_maps, owner_maps_itself_once_and_its_group_only_after_deny)
{
	become((struct cred *)get_cred(owner_));
	ns_file uid(ns_), gid(ns_), groups(ns_);
	EXPECT_EQ(uid.write(uid_map_write, "0 1000 1\n"), 9);
	EXPECT_EQ(make_kuid(ns_, 0), 1000u);
	EXPECT_EQ(from_kuid(ns_, 1000), 0u);
	EXPECT_EQ(uid.write(uid_map_write, "0 1000 1\n"), -EPERM) << "written once";
	EXPECT_EQ(ns_file(ns_).write(uid_map_write, "1 1001 1\n"), -EPERM);

	EXPECT_EQ(gid.write(gid_map_write, "0 1000 1"), -EPERM) << "setgroups still allowed";
	EXPECT_EQ(groups.write(setgroups_write, "maybe"), -EINVAL);
	EXPECT_EQ(groups.write(setgroups_write, "denyx"), -EINVAL);
	EXPECT_EQ(groups.write(setgroups_write, "deny    "), -EINVAL) << "8 bytes or more";
	EXPECT_EQ(groups.write(setgroups_write, "deny", 1), -EINVAL);
	EXPECT_EQ(groups.write(setgroups_write, "deny\n"), 5);
	EXPECT_EQ(gid.write(gid_map_write, "0 1000 1"), 8);
	EXPECT_EQ(make_kgid(ns_, 0), 1000u);
	EXPECT_EQ(groups.write(setgroups_write, "allow"), -EPERM) << "never again";
	EXPECT_FALSE(user_ns_may_setgroups(ns_));
	EXPECT_EQ(uid.show(&proc_uid_seq_operations), "         0       1000          1\n");
}

TEST_F(user_ns_maps, setgroups_text)
{
	ns_file groups(ns_);
	struct seq_file *m = &groups.seq;
	char buf[16];
	m->buf = buf;
	m->size = sizeof(buf);
	m->count = 0;
	setgroups_show(m, nullptr);
	EXPECT_EQ(std::string(buf, m->count), "allow\n");
	EXPECT_EQ(groups.write(setgroups_write, "allow\n"), 6) << "allowing an allowing namespace changes nothing";
	ASSERT_EQ(groups.write(setgroups_write, "deny"), 4);
	m->count = 0;
	setgroups_show(m, nullptr);
	EXPECT_EQ(std::string(buf, m->count), "deny\n");
	// The gid map is written: too late to deny in a fresh namespace.
	struct cred *c = user_cred(1000, 1000);
	ASSERT_EQ(user_ns_create(c), 0);
	map_all_ids(c->user_ns);
	EXPECT_EQ(ns_file(c->user_ns).write(setgroups_write, "deny"), -EPERM);
	put_cred(c);
}

TEST_F(user_ns_maps, malformed_or_overlapping_text_is_refused_and_leaves_the_map_empty)
{
	struct {
		const char *what;
		std::string text;
	} cases[] = {
		{"first is the invalid id", "4294967295 0 1\n"},
		{"lower is the invalid id", "0 4294967295 1\n"},
		{"count 0", "0 0 0\n"},
		{"range past the last id", "4294967290 0 10\n"},
		{"lower ranges overlap", "0 10 5\n100 12 5\n"},
		{"upper ranges overlap", "0 10 5\n3 20 5\n"},
		{"empty line inside", "0 10 5\n\n50 20 5\n"},
		{"two numbers", "0 10\n"},
		{"four numbers", "0 10 5 7\n"},
		{"not a number", "a 10 5\n"},
		{"sign", "0 -10 5\n"},
		{"nothing", ""},
	};
	for (auto &t : cases) {
		EXPECT_EQ(write_uid_map(t.text), -EINVAL) << t.what;
		EXPECT_EQ(ns_->uid_map.nr_extents, 0u) << t.what;
	}
	EXPECT_EQ(ns_file(ns_).write(uid_map_write, "0 10 5\n", 1), -EINVAL) << "not at the start";
	EXPECT_EQ(write_uid_map(std::string(4096, ' ')), -EINVAL) << "a page or more";
	EXPECT_EQ(ns_file(&init_user_ns).write(uid_map_write, "0 0 1\n"), -EPERM) << "the initial maps are fixed";

	// Blank space is free between and around the numbers.
	EXPECT_EQ(write_uid_map("  0\t1000   5 \n"), 14);
	EXPECT_EQ(make_kuid(ns_, 4), 1004u);
}

TEST_F(user_ns_maps, at_most_340_extents_and_six_use_the_sorted_arrays)
{
	std::string text;
	for (int i = 0; i < 341; i++)
		text += std::to_string(i) + " " + std::to_string(2000 + i) + " 1\n";
	EXPECT_EQ(write_uid_map(text), -EINVAL) << "341 lines";
	text.resize(text.find("\n340 ") + 1);
	EXPECT_EQ(write_uid_map(text), (long)text.size()) << "340 lines";
	EXPECT_EQ(make_kuid(ns_, 339), 2339u);
	EXPECT_EQ(from_kuid(ns_, 2000), 0u);

	// Six extents written out of order: both directions by binary search,
	// shown in the order of the ids inside.
	struct cred *c = user_cred(1000, 1000);
	ASSERT_EQ(user_ns_create(c), 0);
	struct user_namespace *ns = c->user_ns;
	std::string six = "500 10 10\n0 90 10\n100 70 10\n200 60 10\n300 40 10\n400 20 10\n";
	ASSERT_EQ(ns_file(ns).write(gid_map_write, six), (long)six.size());
	ASSERT_EQ(ns->gid_map.nr_extents, 6u);
	for (u32 i = 0; i < 6; i++)
		EXPECT_EQ(ns->gid_map.forward[i].first, i * 100) << i;
	EXPECT_EQ(make_kgid(ns, 305), 45u);
	EXPECT_EQ(make_kgid(ns, 509), 19u);
	EXPECT_EQ(make_kgid(ns, 510), INVALID_GID);
	EXPECT_EQ(from_kgid(ns, 95), 5u);
	EXPECT_EQ(from_kgid(ns, 21), 401u);
	std::string shown = ns_file(ns).show(&proc_gid_seq_operations);
	EXPECT_EQ(shown.substr(0, 33), "         0         90         10\n");
	EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 6);
	put_cred(c);
}

TEST_F(user_ns_maps, who_may_write_what)
{
	// Mapping the parent's root needs CAP_SETFCAP in the parent.
	struct cred *c = prepare_creds();
	cap_lower(c->cap_effective, CAP_SETFCAP);
	become(c);
	EXPECT_EQ(write_uid_map("0 0 1\n"), -EPERM);
	become((struct cred *)get_cred(saved_));
	// From inside: only if the creator held it.
	EXPECT_FALSE(ns_->parent_could_setfcap);
	become((struct cred *)get_cred(owner_));
	EXPECT_EQ(write_uid_map("0 0 1\n"), -EPERM);
	// Inside, a map of other ids than the owner's needs CAP_SETUID in the parent.
	EXPECT_EQ(write_uid_map("0 1001 1\n"), -EPERM);
	EXPECT_EQ(write_uid_map("0 1000 2\n"), -EPERM);
	// Project ids need no capability, but must exist in the parent.
	EXPECT_EQ(ns_file(ns_).write(projid_map_write, "0 7 3\n"), 6);
	EXPECT_EQ(make_kprojid(ns_, 2), 9u);
	become((struct cred *)get_cred(saved_));

	// The parent maps 0 to 1000 only: a lower range outside it is refused.
	ASSERT_EQ(write_uid_map("0 1000 1\n"), 9);
	ASSERT_EQ(ns_file(ns_).write(gid_map_write, "0 1000 1\n"), 9);
	struct cred *inside = cred_with([&](struct cred *n) {
		put_user_ns(n->user_ns);
		n->user_ns = get_user_ns(ns_);
		n->euid = n->egid = 1000;
	});
	ASSERT_EQ(user_ns_create(inside), 0);
	struct user_namespace *grandchild = inside->user_ns;
	EXPECT_EQ(ns_file(grandchild).write(uid_map_write, "5 1000 1\n"), -EPERM) << "opened outside the parent";
	become((struct cred *)get_cred(owner_));
	EXPECT_EQ(ns_file(grandchild).write(uid_map_write, "0 0 2\n"), -EPERM) << "parent maps only id 0";
	EXPECT_EQ(ns_file(grandchild).write(uid_map_write, "5 0 1\n"), 6);
	EXPECT_EQ(make_kuid(grandchild, 5), 1000u);
	// Lower ids as the reader's namespace names them; the initial one sees kernel ids.
	EXPECT_EQ(ns_file(grandchild).show(&proc_uid_seq_operations), "         5          0          1\n");
	become((struct cred *)get_cred(saved_));
	EXPECT_EQ(ns_file(grandchild).show(&proc_uid_seq_operations), "         5       1000          1\n");
	put_cred(inside);
}

TEST_F(user_ns_maps, setns_needs_admin_a_lone_thread_and_new_credentials)
{
	struct namespace_install_set nsset = {};
	EXPECT_EQ(user_ns_install(&nsset, &init_user_ns.ns), -EINVAL) << "already in it";
	nsset.flags = DUP_NEWUSER;
	nsset.cred = prepare_creds();
	ASSERT_EQ(user_ns_install(&nsset, &ns_->ns), 0);
	EXPECT_EQ(nsset.cred->user_ns, ns_);
	EXPECT_EQ(nsset.cred->cap_effective, CAP_FULL_SET);
	abort_creds(nsset.cred);

	nsset.flags = 0;
	nsset.cred = nullptr;
	EXPECT_EQ(user_ns_install(&nsset, &ns_->ns), -EINVAL) << "no credentials to change";
	struct cred *c = user_cred(2000, 2000);
	become(c);
	EXPECT_EQ(user_ns_install(&nsset, &ns_->ns), -EPERM);

	// The owner is visible only from inside it or below.
	EXPECT_EQ(ns_get_owner_op(&ns_->ns), &init_user_ns.ns);
	put_user_ns(&init_user_ns);
	become((struct cred *)get_cred(owner_));
	EXPECT_EQ(PTR_ERR(ns_get_owner_op(&ns_->ns)), -EPERM);
}
