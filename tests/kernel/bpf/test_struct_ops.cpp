// Struct_ops maps: the allocation checks, an operations type of the
// test's own standing in for a kernel-described one (no type information
// exists to create such a map otherwise), the update's checks and its
// states, delete and lookup, and the dummy type's test run.
#include "support/kbpf_prog.h"
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/errno.h>

using namespace kprog;

namespace {

int reg_calls, unreg_calls, validate_calls, reg_result;

int fx_reg(void *) { return reg_calls++, reg_result; }
void fx_unreg(void *) { unreg_calls++; }
int fx_validate(void *) { return validate_calls++, 0; }
int update_calls;
int fx_update(void *, void *) { return update_calls++, 0; }
// The type takes the word member itself when asked to; 0 leaves it to the map.
bool fx_takes_word;
int fx_init_member(const struct bpf_struct_ops_member *m, void *, const void *)
{
	return fx_takes_word && m->offset == 4 ? 1 : 0;
}

// A 16-byte record: a function at 0, a word at 4, an owner at 8, a hole at 12.
const struct bpf_struct_ops_member fx_members[] = {
	{ "run", 0, 4, SO_MEMBER_FUNC, { 4, 0, 1, { 8 }, {} } },
	{ "word", 4, 4, SO_MEMBER_DATA, {} },
	{ "owner", 8, 4, SO_MEMBER_OWNER, {} },
};
const struct bpf_struct_ops fx_type = {
	nullptr, nullptr, nullptr, fx_init_member, fx_reg, fx_unreg, fx_update, fx_validate,
	"fixture_ops", 16, fx_members, 3, 55, 77,
};
// The same record without an update callback.
const struct bpf_struct_ops fx_fixed = {
	nullptr, nullptr, nullptr, nullptr, fx_reg, fx_unreg, nullptr, nullptr,
	"fixture_fixed", 16, fx_members, 3, 56, 78,
};
constexpr u32 VALUE_SIZE = 8 + 16;

u8 *st_map_kvalue(struct bpf_map *m) { return (u8 *)container_of(m, struct bpf_struct_ops_map, map)->kvalue; }

struct struct_ops : bpf_prog_test {
	std::vector<struct bpf_map *> maps;

	void SetUp() override
	{
		bpf_prog_test::SetUp();
		ASSERT_EQ(register_bpf_struct_ops(&fx_type), 0);
		ASSERT_EQ(register_bpf_struct_ops(&fx_fixed), 0);
		reg_calls = unreg_calls = validate_calls = reg_result = update_calls = 0;
		fx_takes_word = false;
	}
	void TearDown() override
	{
		for (auto *m : maps)
			m->ops->map_free(m);
		unregister_bpf_struct_ops(&fx_type);
		unregister_bpf_struct_ops(&fx_fixed);
		bpf_prog_test::TearDown();
	}
	static union bpf_attr attr(u32 flags = 0, u32 value_id = 77)
	{
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_STRUCT_OPS;
		a.key_size = 4;
		a.value_size = VALUE_SIZE;
		a.max_entries = 1;
		a.map_flags = flags;
		a.btf_kernel_value_type_id = value_id;
		return a;
	}
	// A map as creation leaves it: one reference and one user reference.
	struct bpf_map *make(u32 flags = 0, u32 value_id = 77)
	{
		union bpf_attr a = attr(flags, value_id);
		struct bpf_map *m = bpf_struct_ops_map_ops.map_alloc(&a);
		if (IS_ERR(m))
			return nullptr;
		m->ops = &bpf_struct_ops_map_ops;
		atomic64_set(&m->refcnt, 1);
		atomic64_set(&m->usercnt, 1);
		maps.push_back(m);
		return m;
	}
	static long update(struct bpf_map *m, const u8 *value, u32 key = 0, u64 flags = 0)
	{
		return m->ops->map_update_elem(m, &key, (void *)value, flags);
	}
	static u32 state(struct bpf_map *m)
	{
		u8 v[VALUE_SIZE];
		u32 key = 0;
		EXPECT_EQ(bpf_struct_ops_value_read(m, &key, v), 0);
		u32 s;
		memcpy(&s, v + 4, 4);
		return s;
	}
};

TEST_F(struct_ops, allocation_checks)
{
	const struct {
		const char *what;
		void (*set)(union bpf_attr &);
		int want;
	} cases[] = {
		{ "fits", [](union bpf_attr &) {}, 0 },
		{ "key size 8", [](union bpf_attr &a) { a.key_size = 8; }, -EINVAL },
		{ "two entries", [](union bpf_attr &a) { a.max_entries = 2; }, -EINVAL },
		{ "flag other than link", [](union bpf_attr &a) { a.map_flags = 0x2001; }, -EINVAL },
		{ "no value type", [](union bpf_attr &a) { a.btf_kernel_value_type_id = 0; }, -EINVAL },
	};
	for (const auto &c : cases) {
		union bpf_attr a = attr();
		c.set(a);
		EXPECT_EQ(bpf_struct_ops_map_ops.map_alloc_check(&a), c.want) << c.what;
	}
	union bpf_attr a = attr(BPF_F_LINK, 79);
	EXPECT_EQ(bpf_struct_ops_map_ops.map_alloc(&a), ERR_PTR(-ENOTSUPP)) << "no type has that value";
	a = attr();
	a.value_size = VALUE_SIZE - 1;
	EXPECT_EQ(bpf_struct_ops_map_ops.map_alloc(&a), ERR_PTR(-EINVAL));

	// Types are found by their value id, and only the one unregistered goes.
	EXPECT_EQ(bpf_struct_ops_find_value(77), &fx_type);
	unregister_bpf_struct_ops(&fx_fixed);
	EXPECT_EQ(bpf_struct_ops_find_value(78), nullptr);
	EXPECT_EQ(bpf_struct_ops_find_value(77), &fx_type);
	ASSERT_EQ(register_bpf_struct_ops(&fx_fixed), 0);
	EXPECT_EQ(bpf_struct_ops_find_value(78), &fx_fixed);

	// Through bpf(): without kernel type information nothing is found.
	a = attr(0, 1);
	EXPECT_EQ(bpf(BPF_MAP_CREATE, a), -ENOTSUPP);
	a.max_entries = 2;
	EXPECT_EQ(bpf(BPF_MAP_CREATE, a), -EINVAL);

	struct bpf_map *m = make();
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->ops->map_mem_usage(m), sizeof(struct bpf_struct_ops_map) + 2 * VALUE_SIZE + 4096 + 4 * 3);
	u32 key = 0, next = 9;
	EXPECT_EQ(m->ops->map_get_next_key(m, &key, &next), -ENOENT);
	key = 5;
	EXPECT_EQ(m->ops->map_get_next_key(m, &key, &next), 0);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(m->ops->map_lookup_elem(m, &key), ERR_PTR(-EINVAL));
}

TEST_F(struct_ops, update_checks_leave_state_zero)
{
	struct bpf_map *m = make();
	ASSERT_NE(m, nullptr);
	const struct {
		const char *what;
		u32 at;
		u32 key;
		u64 flags;
		long want;
	} cases[] = {
		{ "flags", VALUE_SIZE, 0, 1, -EINVAL },
		{ "key 1", VALUE_SIZE, 1, 0, -E2BIG },
		{ "reference-count word", 0, 0, 0, -EINVAL },
		{ "state word", 4, 0, 0, -EINVAL },
		{ "hole after the owner", 8 + 12, 0, 0, -EINVAL },
		{ "hole's last byte", 8 + 15, 0, 0, -EINVAL },
		{ "data member", 8 + 4, 0, 0, -EINVAL },
		{ "owner member", 8 + 8, 0, 0, -EINVAL },
	};
	for (const auto &c : cases) {
		u8 v[VALUE_SIZE] = {};
		if (c.at < VALUE_SIZE)
			v[c.at] = 1;
		EXPECT_EQ(update(m, v, c.key, c.flags), c.want) << c.what;
		EXPECT_EQ(state(m), 0u) << c.what;
	}
	EXPECT_EQ(reg_calls, 0);

	// A member the type's own callback handles is not checked by the map.
	fx_takes_word = true;
	u8 w[VALUE_SIZE] = {};
	w[8 + 4] = 1;
	EXPECT_EQ(update(m, w), 0);
	EXPECT_EQ(state(m), (u32)BPF_STRUCT_OPS_STATE_INUSE);
	u32 key = 0;
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), 0);
	m = make();
	ASSERT_NE(m, nullptr);

	// A program of another kind in the function member.
	make_loadable({ 1 });
	int fd = (int)load(ret0(), 1);
	ASSERT_GE(fd, 0);
	long refs_before = refs(prog_of(fd));
	u8 v[VALUE_SIZE] = {};
	memcpy(v + 8, &fd, 4);
	EXPECT_EQ(update(m, v), -EINVAL);
	EXPECT_EQ(refs(prog_of(fd)), refs_before);
	EXPECT_EQ(state(m), 0u);
	close_fd(fd);
}

// An owner followed by a word the type takes itself: the owner's check
// reads the owner's bytes alone, so a set word beside it is no owner.
const struct bpf_struct_ops_member pair_members[] = {
	{ "owner", 0, 4, SO_MEMBER_OWNER, {} },
	{ "word", 4, 4, SO_MEMBER_DATA, {} },
};
const struct bpf_struct_ops fx_pair = {
	nullptr, nullptr, nullptr, fx_init_member, fx_reg, fx_unreg, nullptr, nullptr,
	"fixture_pair", 8, pair_members, 2, 57, 79,
};

TEST_F(struct_ops, a_member_check_reads_its_own_bytes)
{
	ASSERT_EQ(register_bpf_struct_ops(&fx_pair), 0);
	union bpf_attr a = attr(0, 79);
	a.value_size = 8 + 8;
	struct bpf_map *m = bpf_struct_ops_map_ops.map_alloc(&a);
	ASSERT_FALSE(IS_ERR(m));
	m->ops = &bpf_struct_ops_map_ops;
	atomic64_set(&m->refcnt, 1);
	atomic64_set(&m->usercnt, 1);
	maps.push_back(m);
	fx_takes_word = true;
	u8 v[8 + 8] = {};
	v[8 + 4] = 1;
	EXPECT_EQ(update(m, v), 0);
	EXPECT_EQ(reg_calls, 1);
	u32 key = 0;
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), 0);
	unregister_bpf_struct_ops(&fx_pair);
}

TEST_F(struct_ops, a_program_member_needs_a_trampoline)
{
	struct bpf_map *m = make();
	ASSERT_NE(m, nullptr);
	make_loadable({ 27 });
	int fd = (int)load(ret0(), 27);
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of(fd);
	p->aux->attach_btf_id = 55;
	long refs_before = refs(p);
	u8 v[VALUE_SIZE] = {};
	memcpy(v + 8, &fd, 4);
	// No generator on this processor: the member link goes, the copies are zero.
	EXPECT_EQ(update(m, v), -ENOTSUPP);
	settle();
	EXPECT_EQ(refs(p), refs_before);
	EXPECT_EQ(state(m), 0u);
	u8 kzero[VALUE_SIZE] = {};
	EXPECT_EQ(memcmp(st_map_kvalue(m), kzero, VALUE_SIZE), 0);
	// Another member index than the program's attach type is refused first.
	p->expected_attach_type = 1;
	EXPECT_EQ(update(m, v), -EINVAL);
	close_fd(fd);
}

TEST_F(struct_ops, states_delete_and_lookup)
{
	struct bpf_map *m = make();
	ASSERT_NE(m, nullptr);
	u8 v[VALUE_SIZE] = {};
	u32 key = 0;
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), -ENOENT) << "nothing registered";

	// Registration fails: state 0, nothing held.
	reg_result = -EIO;
	EXPECT_EQ(update(m, v), -EIO);
	EXPECT_EQ(state(m), 0u);
	EXPECT_EQ(atomic64_read(&m->refcnt), 1);

	reg_result = 0;
	ASSERT_EQ(update(m, v), 0);
	EXPECT_EQ(reg_calls, 2);
	EXPECT_EQ(state(m), (u32)BPF_STRUCT_OPS_STATE_INUSE);
	EXPECT_EQ(atomic64_read(&m->refcnt), 2) << "the registration holds the map";
	u8 out[VALUE_SIZE];
	ASSERT_EQ(bpf_struct_ops_value_read(m, &key, out), 0);
	u32 refcnt;
	memcpy(&refcnt, out, 4);
	EXPECT_EQ(refcnt, 1u) << "references beyond the user's";
	void *owner;
	memcpy(&owner, st_map_kvalue(m) + 8 + 8, sizeof(owner));
	EXPECT_EQ(owner, BPF_MODULE_OWNER);
	key = 1;
	EXPECT_EQ(bpf_struct_ops_value_read(m, &key, out), -ENOENT);
	key = 0;
	EXPECT_EQ(update(m, v), -EBUSY);

	EXPECT_EQ(m->ops->map_delete_elem(m, &key), 0);
	EXPECT_EQ(unreg_calls, 1);
	EXPECT_EQ(atomic64_read(&m->refcnt), 1);
	EXPECT_EQ(state(m), (u32)BPF_STRUCT_OPS_STATE_TOBEFREE);
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), -EINPROGRESS);
	EXPECT_EQ(unreg_calls, 1);

	// A link-flag map waits, validated, for its link.
	struct bpf_map *l = make(BPF_F_LINK);
	ASSERT_NE(l, nullptr);
	ASSERT_EQ(update(l, v), 0);
	EXPECT_EQ(validate_calls, 1);
	EXPECT_EQ(reg_calls, 2);
	EXPECT_EQ(state(l), (u32)BPF_STRUCT_OPS_STATE_READY);
	EXPECT_EQ(l->ops->map_delete_elem(l, &key), -EOPNOTSUPP);
	EXPECT_EQ(state(l), (u32)BPF_STRUCT_OPS_STATE_READY);
}

TEST_F(struct_ops, dummy_test_run)
{
	int fd = (int)load(ret0(), 27);
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of(fd);
	// Member test_1 takes one argument: its context is 8 bytes.
	put_user_bytes(VAL, std::string(16, '\0'));
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	a.test.ctx_in = uptr(VAL);
	a.test.ctx_size_in = 4;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -EINVAL);
	a.test.ctx_size_in = 16;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -EINVAL);
	a.test.ctx_size_in = 8;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOTSUPP) << "no generator for the member's trampoline";
	// test_2 takes five.
	p->expected_attach_type = 1;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -EINVAL);
	p->expected_attach_type = 3;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -EINVAL) << "no such member";
	// Programs for other types do not run here.
	p->expected_attach_type = 0;
	p->aux->attach_btf_id = 55;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -EOPNOTSUPP);
	close_fd(fd);
}

TEST_F(struct_ops, link_create_and_map_update)
{
	u8 v[VALUE_SIZE] = {};
	// Ready link-flag maps of the fixture type (a, b) and of the fixed one (c); d is not ready.
	struct bpf_map *a = make(BPF_F_LINK), *b = make(BPF_F_LINK), *c = make(BPF_F_LINK, 78), *d = make(BPF_F_LINK);
	struct bpf_map *plain = make();
	ASSERT_TRUE(a && b && c && d && plain);
	for (auto *m : { a, b, c })
		ASSERT_EQ(update(m, v), 0);
	ASSERT_EQ(update(plain, v), 0);
	int fds[5];
	struct bpf_map *all[5] = { a, b, c, d, plain };
	for (int i = 0; i < 5; i++) {
		// The descriptor's references are its own: the test's stay.
		bpf_map_inc_with_uref(all[i]);
		fds[i] = bpf_map_new_fd(all[i], O_RDWR);
		ASSERT_GE(fds[i], 0);
	}
	auto create = [](int map_fd) {
		union bpf_attr x = {};
		x.link_create.map_fd = (u32)map_fd;
		x.link_create.attach_type = 44;
		return bpf(BPF_LINK_CREATE, x);
	};
	EXPECT_EQ(create(fds[3]), -EINVAL) << "not ready";
	EXPECT_EQ(create(fds[4]), -EINVAL) << "no link flag";
	int regs = reg_calls;
	reg_result = -EIO;
	EXPECT_EQ(create(fds[0]), -EIO);
	reg_result = 0;
	long link = create(fds[0]);
	ASSERT_GE(link, 0);
	EXPECT_EQ(reg_calls, regs + 2);
	EXPECT_EQ(atomic64_read(&a->refcnt), 3) << "the test, the descriptor and the link";

	auto relink = [&](int new_fd, u32 flags, int old_fd) {
		union bpf_attr x = {};
		x.link_update.link_fd = (u32)link;
		x.link_update.new_map_fd = (u32)new_fd;
		x.link_update.flags = flags;
		x.link_update.old_map_fd = (u32)old_fd;
		return bpf(BPF_LINK_UPDATE, x);
	};
	EXPECT_EQ(relink(fds[3], 0, 0), -EINVAL);
	EXPECT_EQ(relink(fds[2], 0, 0), -EOPNOTSUPP);
	EXPECT_EQ(relink(fds[1], 0x4, fds[1]), -EPERM) << "expected another map";
	EXPECT_EQ(update_calls, 0);
	EXPECT_EQ(relink(fds[1], 0, 0), 0) << "no expected map: any current one";
	EXPECT_EQ(update_calls, 1);
	EXPECT_EQ(atomic64_read(&b->refcnt), 3);
	EXPECT_EQ(atomic64_read(&a->refcnt), 2);
	EXPECT_EQ(relink(fds[0], 0x4, fds[1]), 0);
	EXPECT_EQ(update_calls, 2);

	int unregs = unreg_calls;
	close_fd((int)link);
	settle();
	EXPECT_EQ(unreg_calls, unregs + 1) << "the last reference unregisters";
	EXPECT_EQ(atomic64_read(&a->refcnt), 2);
	for (int fd : fds)
		close_fd(fd);
	settle();
	u32 key = 0;
	EXPECT_EQ(plain->ops->map_delete_elem(plain, &key), 0);
}

TEST_F(struct_ops, dummy_context_reads)
{
	const struct bpf_verifier_ops *v = bpf_bpf_dummy_ops.verifier_ops;
	const struct {
		int off, size, type;
		bool ok;
	} cases[] = {
		{ 0, 8, BPF_READ, true },    { 88, 8, BPF_READ, true },	  { 92, 4, BPF_READ, true },
		{ 96, 8, BPF_READ, false },  { 95, 1, BPF_READ, true },	  { 4, 8, BPF_READ, false },
		{ 0, 8, BPF_WRITE, false },  { -8, 8, BPF_READ, false },  { 0, 0, BPF_READ, false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(v->is_valid_access(c.off, c.size, c.type, nullptr, nullptr), c.ok) << c.off << " " << c.size;
	// Sleepable programs only in the member at byte 8.
	make_loadable({ 27 });
	int fd = (int)load(ret0(), 27);
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of(fd);
	p->aux->sleepable = 1;
	const struct bpf_struct_ops_member *m = bpf_bpf_dummy_ops.members;
	EXPECT_EQ(bpf_bpf_dummy_ops.check_member(&m[0], p), -EINVAL);
	EXPECT_EQ(bpf_bpf_dummy_ops.check_member(&m[2], p), 0);
	p->aux->sleepable = 0;
	EXPECT_EQ(bpf_bpf_dummy_ops.check_member(&m[0], p), 0);
	close_fd(fd);
	// Writes need the state record's type description, which this system lacks.
	EXPECT_EQ(v->btf_struct_access(nullptr, nullptr, 0, 4), -EINVAL);
	// Its maps cannot be filled: member initialisation and registration refuse.
	EXPECT_EQ(bpf_bpf_dummy_ops.init_member(&bpf_bpf_dummy_ops.members[0], nullptr, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(bpf_bpf_dummy_ops.reg(nullptr), -EOPNOTSUPP);
}

} // namespace
