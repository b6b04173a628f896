// Ordered program lists: placement by anchor, replacement, removal by
// name and by position, the 63-program limit, revisions and the query.
#include "support/kbpf_prog.h"
#include <zelvo/bpf_mprog.h>
#include <zelvo/errno.h>
#include <vector>

using namespace kprog;

namespace {

// Plays the owner of one bundle. An attach or detach gets its result in n, and the helper makes n
// the active entry before it commits. A failed call leaves active alone, so order and revision can
// be compared afterwards. Programs are named by their index in fds, which lets expected orders
// read as short lists. A slot without a link owns a reference to its program, while a slot with
// one relies on the reference the link holds.
struct mprog : bpf_prog_test {
	struct bpf_mprog_bundle bundle;
	struct bpf_mprog_entry *active = nullptr;
	std::vector<int> fds;

	void SetUp() override
	{
		bpf_prog_test::SetUp();
		// progs() loads type 3. Type 31 is there for the anchor of another type in anchor_errors.
		make_loadable({3, 31});
		bpf_mprog_bundle_init(&bundle);
		active = &bundle.a;
	}
	void TearDown() override
	{
		// The slots' own references, as the owner would drop them.
		for (u32 i = 0; i < bundle.count; i++)
			if (!bundle.links[i])
				bpf_prog_put(active->progs[i]);
		bpf_prog_test::TearDown();
	}
	// Loads n classifier programs; their descriptors in fds.
	void progs(int n)
	{
		for (int i = 0; i < n; i++) {
			long fd = load(ret0(), 3);
			ASSERT_GT(fd, 0);
			fds.push_back((int)fd);
		}
	}
	struct bpf_prog *P(int i) { return prog_of(fds[i]); }
	u32 id(int i) { return P(i)->aux->id; }
	// The attach an owner makes: the slot keeps the reference, the change is published and committed.
	int attach(int i, u32 flags = 0, u32 rel = 0, u64 rev = 0, int old = -1, struct bpf_link *link = nullptr)
	{
		// Takes the reference that the slot will own. A failed attach has no slot to keep it, so
		// it is put back below.
		struct bpf_prog *p = bpf_prog_get((u32)fds[i]);
		struct bpf_mprog_entry *n = nullptr;
		int ret = bpf_mprog_attach(active, &n, p, link, old >= 0 ? P(old) : nullptr, flags, rel, rev);
		if (ret) {
			bpf_prog_put(p);
			return ret;
		}
		if (link)
			bpf_prog_put(p); // a link holds its program itself
		// Must come before the commit, which works on the entry now in force. After a replace, n
		// is the same entry as before.
		active = n;
		bpf_mprog_commit(active);
		return 0;
	}
	int detach(int i, u32 flags = 0, u32 rel = 0, u64 rev = 0, struct bpf_link *link = nullptr)
	{
		struct bpf_mprog_entry *n = nullptr;
		// A negative i passes no program, and the position given by flags and rel then selects the
		// slot.
		int ret = bpf_mprog_detach(active, &n, i >= 0 ? P(i) : nullptr, link, flags, rel, rev);
		if (ret)
			return ret;
		active = n;
		bpf_mprog_commit(active);
		return 0;
	}
	// The order as indexes into fds.
	std::vector<int> order()
	{
		std::vector<int> o;
		// Programs fill the slots from 0 without gaps, so the first null ends the list.
		for (int i = 0; i < MAX_BPF_MPROG && active->progs[i]; i++)
			for (size_t j = 0; j < fds.size(); j++)
				if (P((int)j) == active->progs[i])
					o.push_back((int)j);
		return o;
	}
	u64 rev() { return bpf_mprog_revision(active); }
};

using V = std::vector<int>;

TEST_F(mprog, placement_by_anchor)
{
	progs(8);
	EXPECT_EQ(attach(0), 0) << "append to an empty bundle";
	EXPECT_EQ(order(), V{0});
	// Kept to show that the three refused calls below do not move the revision.
	u64 r = rev();
	EXPECT_EQ(attach(1, 0, (u32)fds[0]), -EINVAL) << "an anchor without before or after";
	EXPECT_EQ(attach(1, BPF_F_ID, id(0)), -EINVAL);
	EXPECT_EQ(attach(1, BPF_F_LINK), -EINVAL) << "a link anchor needs a descriptor";
	EXPECT_EQ(rev(), r) << "failures change nothing";
	EXPECT_EQ(order(), V{0});

	EXPECT_EQ(attach(1, BPF_F_BEFORE), 0) << "empty anchor, before: the front";
	EXPECT_EQ(attach(2, BPF_F_AFTER), 0) << "empty anchor, after: the end";
	EXPECT_EQ(order(), (V{1, 0, 2}));
	EXPECT_EQ(attach(3), 0);
	EXPECT_EQ(order(), (V{1, 0, 2, 3}));
	EXPECT_EQ(attach(4, BPF_F_BEFORE, (u32)fds[3]), 0) << "before the program at 3";
	EXPECT_EQ(order(), (V{1, 0, 2, 4, 3}));
	// Program 1 sits in slot 0, so the new one goes to slot 1 and the rest move up.
	EXPECT_EQ(attach(5, BPF_F_AFTER | BPF_F_ID, id(1)), 0) << "after by id";
	EXPECT_EQ(order(), (V{1, 5, 0, 2, 4, 3}));
	EXPECT_EQ(attach(6, BPF_F_BEFORE, (u32)fds[1]), 0) << "before the first";
	EXPECT_EQ(attach(7, BPF_F_AFTER, (u32)fds[3]), 0) << "after the last";
	EXPECT_EQ(order(), (V{6, 1, 5, 0, 2, 4, 3, 7}));
	EXPECT_EQ(bundle.count, 8u);
}

TEST_F(mprog, anchor_errors)
{
	progs(4);
	ASSERT_EQ(attach(0), 0);
	ASSERT_EQ(attach(1), 0);
	EXPECT_EQ(attach(0), -EEXIST) << "already present";
	EXPECT_EQ(attach(2, BPF_F_BEFORE, (u32)fds[3]), -ENOENT) << "anchor not attached";
	// Before program 0 and after it are different places, and one attach cannot satisfy both.
	EXPECT_EQ(attach(2, BPF_F_BEFORE | BPF_F_AFTER, (u32)fds[0]), -ERANGE) << "before and after disagree";
	long other = load(ret0(), 31);
	ASSERT_GT(other, 0);
	EXPECT_EQ(attach(2, BPF_F_BEFORE, (u32)other), -EINVAL) << "anchor of another type";
	EXPECT_EQ(attach(2, BPF_F_BEFORE, 999), -EBADF);
	EXPECT_EQ(attach(2, BPF_F_BEFORE | BPF_F_ID, 0x7ffffff0), -ENOENT);
	EXPECT_EQ(order(), (V{0, 1}));
	// Replacing belongs to attach, so detach refuses the flag.
	EXPECT_EQ(detach(-1, BPF_F_REPLACE), -EINVAL);
	EXPECT_EQ(detach(2), -ENOENT) << "not attached";
	EXPECT_EQ(detach(-1, 0, (u32)fds[0]), -EINVAL) << "detach anchor without before or after";
}

TEST_F(mprog, replace_in_place)
{
	progs(5);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(attach(i), 0);
	// X replaced by 3 with before Y: only when X sits right in front of Y.
	const struct {
		// The list is 0, 1, 2. Before 1 means slot 0, where 0 sits, so the first row passes.
		// Before 2 means slot 1, so 0 does not match, and neither does 2 itself in the last row.
		// After 0 means slot 1, which fits 1 but not 2.
		int x, y;
		u32 where;
		int want;
	} cases[] = {
		{0, 1, BPF_F_BEFORE, 0}, {0, 2, BPF_F_BEFORE, -ERANGE}, {1, 0, BPF_F_BEFORE, -ERANGE},
		{1, 0, BPF_F_AFTER, 0},	 {2, 0, BPF_F_AFTER, -ERANGE},	{2, 2, BPF_F_BEFORE, -ERANGE},
	};
	for (const auto &c : cases) {
		struct bpf_mprog_entry *before = active;
		// Read again for each case, because putting the original back raises the revision as well.
		u64 r = rev();
		int ret = attach(3, BPF_F_REPLACE | c.where, (u32)fds[c.y], 0, c.x);
		EXPECT_EQ(ret, c.want) << c.x << " " << c.y;
		if (!ret) {
			EXPECT_EQ(active, before) << "a replace publishes nothing";
			EXPECT_EQ(rev(), r + 1);
			// Put the original back for the next case.
			ASSERT_EQ(attach(c.x, BPF_F_REPLACE, 0, 0, 3), 0);
		}
		EXPECT_EQ(order(), (V{0, 1, 2}));
	}
	// Program 4 was loaded but never attached.
	EXPECT_EQ(attach(3, BPF_F_REPLACE, 0, 0, 4), -ENOENT) << "old program absent";
	struct bpf_link fake = {};
	EXPECT_EQ(attach(3, BPF_F_REPLACE, 0, 0, 1, &fake), -EBUSY) << "the slot holds no such link";
}

TEST_F(mprog, full_bundle)
{
	progs(MAX_BPF_MPROG);
	for (int i = 0; i < MAX_BPF_MPROG - 1; i++)
		ASSERT_EQ(attach(i), 0) << i;
	// 63 programs fill slots 0 to 62. The last slot stays null, so that a walk over the list finds
	// its end.
	EXPECT_EQ(active->progs[MAX_BPF_MPROG - 1], nullptr);
	const int last = MAX_BPF_MPROG - 1;
	EXPECT_EQ(attach(last), -ERANGE);
	EXPECT_EQ(attach(last, BPF_F_BEFORE), -ERANGE);
	EXPECT_EQ(attach(last, BPF_F_AFTER, (u32)fds[10]), -ERANGE);
	// A position of 63 is the last slot.
	EXPECT_EQ(detach(-1), 0);
	EXPECT_EQ(bundle.count, 62u);
	// With 62 left, the last program sits in slot 61 and the freed slot must read null.
	EXPECT_EQ(active->progs[61], P(61));
	EXPECT_EQ(active->progs[62], nullptr);
	ASSERT_EQ(attach(62), 0);
	EXPECT_EQ(detach(-1, BPF_F_AFTER, (u32)fds[62]), 0) << "after the last of 63";
	EXPECT_EQ(bundle.count, 62u);
	ASSERT_EQ(attach(62), 0);
	EXPECT_EQ(detach(30), 0) << "a named detach at 63";
	// Removing slot 30 moves the later programs down by one, so the list keeps no gap.
	EXPECT_EQ(active->progs[30], P(31));
	EXPECT_EQ(attach(30, BPF_F_BEFORE), 0) << "room again";
	EXPECT_EQ(order()[0], 30);
}

TEST_F(mprog, detach_by_position)
{
	progs(4);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(attach(i), 0);
	EXPECT_EQ(detach(-1, BPF_F_BEFORE), 0) << "front";
	EXPECT_EQ(order(), (V{1, 2, 3}));
	// In 1, 2, 3 the anchor is in slot 2, so slot 1 and with it program 2 goes.
	EXPECT_EQ(detach(-1, BPF_F_BEFORE, (u32)fds[3]), 0) << "the one before 3";
	EXPECT_EQ(order(), (V{1, 3}));
	EXPECT_EQ(detach(-1, BPF_F_AFTER, (u32)fds[1]), 0) << "the one after 1";
	EXPECT_EQ(order(), V{1});
	EXPECT_EQ(detach(3), -ENOENT);
	// Program 1 is in slot 0, and before it there is no slot. A named program must sit exactly
	// where the anchor points.
	EXPECT_EQ(detach(1, BPF_F_BEFORE, (u32)fds[1]), -ERANGE) << "named, anchor elsewhere";
	EXPECT_EQ(detach(1), 0);
	EXPECT_EQ(bundle.count, 0u);
	EXPECT_EQ(detach(-1), -ENOENT) << "nothing left";
}

TEST_F(mprog, link_slots_refuse_plain_removal)
{
	progs(2);
	struct bpf_link fake = {};
	// The reference a real link would hold. The attach helper gives up its own when a link is
	// passed, and the test drops this one at the end.
	bpf_prog_inc(P(1));
	fake.prog = P(1);
	ASSERT_EQ(attach(0), 0);
	ASSERT_EQ(attach(1, 0, 0, 0, -1, &fake), 0);
	EXPECT_EQ(bundle.links[1], &fake);
	EXPECT_EQ(detach(-1), -EBUSY) << "the last slot is a link's";
	EXPECT_EQ(detach(1), -EBUSY) << "named without its link";
	// Removal works only when the caller names the very link stored in the slot.
	EXPECT_EQ(detach(1, 0, 0, 0, &fake), 0);
	EXPECT_EQ(bundle.links[0], nullptr);
	EXPECT_EQ(bundle.ref, nullptr) << "a link's program is not parked";
	bpf_prog_put(P(1));
}

TEST_F(mprog, revisions)
{
	progs(3);
	EXPECT_EQ(rev(), 1u);
	// The bundle is at 1, so an expected revision of 2 is as stale as one that is too old.
	EXPECT_EQ(attach(0, 0, 0, 2), -ESTALE);
	EXPECT_EQ(attach(0, 0, 0, 1), 0);
	EXPECT_EQ(rev(), 2u);
	EXPECT_EQ(attach(1, 0, 0, 1), -ESTALE);
	EXPECT_EQ(attach(1), 0) << "0: no expectation";
	// Two attaches brought the revision from 1 to 3, which matches, and the replace makes it 4.
	EXPECT_EQ(attach(2, BPF_F_REPLACE, 0, 3, 1), 0);
	EXPECT_EQ(rev(), 4u) << "a replace counts too";
	EXPECT_EQ(detach(0, 0, 0, 3), -ESTALE);
	EXPECT_EQ(detach(0, 0, 0, 4), 0);
	EXPECT_EQ(rev(), 5u);
}

TEST_F(mprog, parked_reference_goes_at_commit)
{
	progs(1);
	struct bpf_prog *p = P(0);
	ASSERT_EQ(attach(0), 0);
	long held = refs(p);
	struct bpf_mprog_entry *n;
	// Calls the kernel function directly, because the helper would commit at once and hide the
	// state between detach and commit.
	ASSERT_EQ(bpf_mprog_detach(active, &n, p, nullptr, 0, 0, 0), 0);
	EXPECT_EQ(bundle.ref, p);
	EXPECT_EQ(refs(p), held) << "readers of the old entry may still run it";
	EXPECT_EQ(active->progs[0], p) << "the old entry is untouched";
	EXPECT_EQ(n->progs[0], nullptr);
	active = n;
	bpf_mprog_commit(active);
	EXPECT_EQ(refs(p), held - 1);
	EXPECT_EQ(bundle.ref, nullptr);
}

struct mprog_query : mprog {
	union bpf_attr q = {};
	int query(struct bpf_mprog_entry *e)
	{
		// The results are written to this user copy and read with read_back(). The tests therefore
		// set in q only the fields that change between two queries.
		put_user_bytes(ATTR, std::string((const char *)&q, sizeof(q)));
		return bpf_mprog_query(&q, (union bpf_attr __user *)uptr(ATTR), e);
	}
	std::vector<u32> words(unsigned long off, int n)
	{
		std::string s = get_user_bytes(off, (size_t)n * 4);
		std::vector<u32> w((size_t)n);
		memcpy(w.data(), s.data(), s.size());
		return w;
	}
};

TEST_F(mprog_query, counts_ids_and_limits)
{
	q.query.prog_cnt = 5;
	q.query.attach_flags = 7;
	EXPECT_EQ(query(nullptr), -EINVAL);
	// Cleared before the other flag is set, so that each refusal has one cause.
	q.query.attach_flags = 0;
	q.query.query_flags = 1;
	EXPECT_EQ(query(nullptr), -EINVAL);
	q.query.query_flags = 0;
	EXPECT_EQ(query(nullptr), 0);
	EXPECT_EQ((u64)read_back().query.revision, 1u) << "nothing attached yet";
	EXPECT_EQ((u32)read_back().query.prog_cnt, 0u);

	progs(3);
	struct bpf_link fake = {};
	fake.id = 77;
	bpf_prog_inc(P(2));
	fake.prog = P(2);
	ASSERT_EQ(attach(0), 0);
	ASSERT_EQ(attach(1), 0);
	ASSERT_EQ(attach(2, 0, 0, 0, -1, &fake), 0);
	// Words that the query leaves alone read as 0xffffffff, which shows where writing stopped.
	put_user_bytes(BUF, std::string(64, '\xff'));
	q.query.prog_ids = uptr(BUF);
	// The three arrays lie 16 bytes apart: room for three words each and one more that must stay
	// untouched.
	q.query.link_ids = uptr(BUF + 16);
	q.query.prog_attach_flags = uptr(BUF + 32);
	EXPECT_EQ(query(active), 0);
	// The first revision is 1, and three attaches make it 4.
	EXPECT_EQ((u64)read_back().query.revision, 4u);
	EXPECT_EQ((u32)read_back().query.prog_cnt, 3u);
	EXPECT_EQ(words(BUF, 4), (std::vector<u32>{id(0), id(1), id(2), 0xffffffffu})) << "only the count written";
	EXPECT_EQ(words(BUF + 16, 3), (std::vector<u32>{0, 0, 77}));
	EXPECT_EQ(words(BUF + 32, 3), (std::vector<u32>{0, 0, 0}));

	q.query.prog_cnt = 3;
	EXPECT_EQ(query(active), 0) << "room for exactly the count";
	put_user_bytes(BUF, std::string(16, '\xff'));
	// Room for two of three: the first two ids are still written, the third word stays as filled,
	// and the full count tells the caller how much room to bring.
	q.query.prog_cnt = 2;
	EXPECT_EQ(query(active), -ENOSPC);
	EXPECT_EQ((u32)read_back().query.prog_cnt, 3u) << "the real count comes back";
	EXPECT_EQ(words(BUF, 3), (std::vector<u32>{id(0), id(1), 0xffffffffu}));
	q.query.prog_ids = 0x10;
	EXPECT_EQ(query(active), -EFAULT);

	// The slot relies on the reference of the link, so it is emptied before that reference is
	// dropped and before fake goes out of scope.
	ASSERT_EQ(detach(2, 0, 0, 0, &fake), 0);
	bpf_prog_put(P(2));
}

} // namespace
