// Program load through bpf(): size and privilege limits, the type table,
// the attach rules at load and at attach time, and that a load failing at
// any step gives back every reference and allocation it took.
#include "support/kbpf_prog.h"
#include <zelvo/errno.h>
#include <zelvo/bitops.h>
#include <zelvo/rcupdate_trace.h>

using namespace kprog;

namespace {

struct prog_load : bpf_prog_test {
	// A sleepable program's release waits for a tasks-trace grace period:
	// the flavour's queue is set up, as before the initcalls in the image.
	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			rcu_tasks_trace_start_up();
		}
	}
};

TEST_F(prog_load, sizes_flags_and_types)
{
	make_loadable({ 1 });
	// The bounds are inclusive: 1000000 instructions load and 1000001 do not, flags up to 0x7f
	// pass and 0x80 is unknown. Three rows succeed, which is the number of checker calls expected
	// at the end.
	const struct {
		u32 type;
		u32 cnt;
		u32 flags;
		int want;
	} cases[] = {
		{ 31, 0, 0, -E2BIG },
		{ 31, 1000000, 0, 0 },
		{ 31, 1000001, 0, -E2BIG },
		{ 31, 2, 0x80, -EINVAL },
		{ 31, 2, 0x7f, 0 },
		{ 26, 2, 0, -EINVAL }, // tracing: no entry in the table
		{ 29, 2, 0, -EINVAL },
		{ 33, 2, 0, -EINVAL },
		{ 0, 2, 0, -EINVAL },
		{ 1, 2, 0, 0 },
	};
	// Through the in-kernel entry: a million instructions outgrow the user range.
	for (const auto &c : cases) {
		// A count of zero still builds one instruction, so that p.back() exists; the attribute
		// keeps the zero.
		kbpf::prog p(c.cnt ? c.cnt : 1, kbpf::mov64_imm(0, 0));
		p.back() = kbpf::exit_insn();
		union bpf_attr a = {};
		a.prog_type = c.type;
		a.insn_cnt = c.cnt;
		a.insns = (u64)(unsigned long)p.data();
		a.prog_flags = c.flags;
		long fd = kern_sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
		if (c.want == 0) {
			EXPECT_GE(fd, 0) << c.type << " " << c.cnt;
			close_fd((int)fd);
		} else {
			EXPECT_EQ(fd, c.want) << c.type << " " << c.cnt << " " << c.flags;
		}
	}
	// 1000001 is refused before the checker sees anything.
	EXPECT_EQ(kprog_checker.calls, 3);
}

TEST_F(prog_load, privileges)
{
	make_loadable({ 1, 3, 8, 26 });
	kbpf::prog big(4097, kbpf::mov64_imm(0, 0));
	big.back() = kbpf::exit_insn();
	// Copies the first 4096 instructions and turns the last into an exit, so limit and big sit on
	// either side of the unprivileged limit.
	kbpf::prog limit(big.begin(), big.end() - 1);
	limit.back() = kbpf::exit_insn();

	sysctl_unprivileged_bpf_disabled = 0;
	// Drops all capabilities. With unprivileged use allowed, types 1 and 8 still load, while 31
	// and 3 need more.
	keep_caps({});
	long fd = load(limit, 1);
	EXPECT_GE(fd, 0) << "4096 instructions need no capability";
	close_fd((int)fd);
	EXPECT_EQ(load(big, 1), -E2BIG);
	fd = load(ret0(), 8);
	EXPECT_GE(fd, 0);
	close_fd((int)fd);
	EXPECT_EQ(load(ret0(), 31), -EPERM);
	EXPECT_EQ(load(ret0(), 3), -EPERM);

	keep_caps({ CAP_BPF });
	fd = load(big, 1);
	EXPECT_GE(fd, 0) << "CAP_BPF lifts the limit";
	close_fd((int)fd);
	EXPECT_EQ(load(ret0(), 3), -EPERM) << "traffic control also needs CAP_NET_ADMIN";
	EXPECT_EQ(load(ret0(), 26), -EPERM) << "tracing also needs CAP_PERFMON";
	// Privilege comes before the type table.
	EXPECT_EQ(load(ret0(), 29), -EPERM);
	keep_caps({ CAP_BPF, CAP_NET_ADMIN });
	fd = load(ret0(), 3);
	EXPECT_GE(fd, 0);
	close_fd((int)fd);
	keep_caps({ CAP_BPF, CAP_PERFMON });
	fd = load(ret0(), 26);
	EXPECT_GE(fd, 0);
	close_fd((int)fd);
	// The same type gave -EPERM above without CAP_PERFMON. Now the privilege check passes and the
	// missing table entry is what refuses it.
	EXPECT_EQ(load(ret0(), 29), -EINVAL);
	keep_caps({ CAP_SYS_ADMIN });
	fd = load(ret0(), 3);
	EXPECT_GE(fd, 0) << "CAP_SYS_ADMIN stands for the others";
	close_fd((int)fd);

	// With unprivileged use switched off, even a socket filter needs one.
	sysctl_unprivileged_bpf_disabled = 1;
	keep_caps({});
	EXPECT_EQ(load(ret0(), 1), -EPERM);
	keep_caps({ CAP_BPF });
	fd = load(ret0(), 1);
	EXPECT_GE(fd, 0);
	close_fd((int)fd);
}

TEST_F(prog_load, names)
{
	const struct {
		const char *name;
		bool ok;
	} cases[] = {
		{ "", true }, { "ok_name.1", true }, { "has-dash", false }, { "sp ace", false },
		{ "fifteen_chars_x", true }, { "sixteen_chars_xy", false },
	};
	for (const auto &c : cases) {
		union bpf_attr a = load_attr(ret0());
		// Copied without its terminator: load_attr() is expected to leave the rest of the name
		// zero. Fifteen characters leave room for the final zero in the 16-byte field; sixteen
		// fill it, so the name has no end and is refused.
		memcpy(a.prog_name, c.name, strlen(c.name));
		long fd = load_attrs(a);
		if (c.ok) {
			EXPECT_GE(fd, 0) << c.name;
			struct bpf_prog *p = prog_of((int)fd);
			ASSERT_NE(p, nullptr);
			EXPECT_STREQ(p->aux->name, c.name);
			close_fd((int)fd);
		} else {
			EXPECT_EQ(fd, -EINVAL) << c.name;
		}
	}
}

TEST_F(prog_load, attach_rules_at_load)
{
	// Gives each type an entry, so an -EINVAL below comes from the attach rules and not from the
	// type table.
	for (u32 t = 1; t < BPF_PROG_TYPE_COUNT; t++)
		bpf_prog_types[t] = &fixture_ops;
	// stored shows what the load keeps. Type 9 with 0 becomes 2 and type 21 with 0 becomes 39, as
	// a default is filled in, while type 18 with 0 is refused. Types without a rule, such as 1 and
	// 6, keep the given number unchecked.
	const struct {
		u32 type, expected;
		int want;
		u32 stored;
	} cases[] = {
		{ 18, 8, 0, 8 },    { 18, 32, 0, 32 },  { 18, 12, -EINVAL, 0 }, { 18, 0, -EINVAL, 0 },
		{ 30, 36, 0, 36 },  { 30, 0, -EINVAL, 0 }, { 32, 45, 0, 45 },  { 32, 46, -EINVAL, 0 },
		{ 8, 0, 0, 0 },     { 8, 1, 0, 1 },     { 8, 2, -EINVAL, 0 },  { 9, 0, 0, 2 },
		{ 9, 34, 0, 34 },   { 9, 3, -EINVAL, 0 }, { 21, 0, 0, 39 },    { 21, 40, 0, 40 },
		{ 21, 41, -EINVAL, 0 }, { 25, 22, 0, 22 }, { 25, 23, -EINVAL, 0 }, { 31, 1, -EINVAL, 0 },
		{ 28, 0, 0, 0 },    { 28, 1, -EINVAL, 0 }, { 1, 7, 0, 7 },     { 6, 99, 0, 99 },
	};
	for (const auto &c : cases) {
		long fd = load(ret0(), c.type, c.expected);
		if (c.want) {
			EXPECT_EQ(fd, c.want) << c.type << "/" << c.expected;
			continue;
		}
		ASSERT_GE(fd, 0) << c.type << "/" << c.expected;
		EXPECT_EQ(prog_of((int)fd)->expected_attach_type, c.stored) << c.type << "/" << c.expected;
		close_fd((int)fd);
	}
}

TEST_F(prog_load, attach_targets)
{
	make_loadable({ 26, 28 });
	long target = load(ret0());
	ASSERT_GE(target, 0);
	struct bpf_prog *tp = prog_of((int)target);
	// The type id limit is tested on both sides: 0xfffff is accepted and 0x100000 is not.
	const struct {
		u32 type;
		bool with_target;
		u32 btf_id;
		int want;
	} cases[] = {
		{ 28, true, 0xfffff, 0 },
		{ 28, true, 0x100000, -EINVAL },
		{ 26, true, 1, 0 },
		{ 31, true, 1, -EINVAL },   // only tracing and extensions take a target
		{ 28, false, 1, -EINVAL },  // the kernel's own types: none here
	};
	for (const auto &c : cases) {
		union bpf_attr a = load_attr(ret0(), c.type);
		// A descriptor of 0 means that no target program is given, so the type id would refer to
		// the kernel's own types.
		a.attach_prog_fd = c.with_target ? (u32)target : 0;
		a.attach_btf_id = c.btf_id;
		long fd = load_attrs(a);
		if (c.want) {
			EXPECT_EQ(fd, c.want) << c.type << " " << c.btf_id;
		} else {
			ASSERT_GE(fd, 0) << c.type << " " << c.btf_id;
			struct bpf_prog *p = prog_of((int)fd);
			EXPECT_EQ(p->aux->dst_prog, tp);
			EXPECT_EQ(p->aux->attach_btf_id, c.btf_id);
			// One reference is held by the target's descriptor and one by the program that names
			// it as dst_prog.
			EXPECT_EQ(refs(tp), 2);
			close_fd((int)fd);
			settle();
		}
		EXPECT_EQ(refs(tp), 1) << "the target's reference is given back";
	}
	// A descriptor that is neither a program nor type information.
	int mfd = map_create();
	union bpf_attr a = load_attr(ret0(), 28);
	a.attach_prog_fd = (u32)mfd;
	a.attach_btf_id = 1;
	EXPECT_EQ(load_attrs(a), -EINVAL);
	close_fd(mfd);
	close_fd((int)target);
}

// Every step after the checks can fail; each failure leaves the target
// program, the loading user, the used map and the memory as they were.
TEST_F(prog_load, failures_give_back_what_they_took)
{
	make_loadable({ 28 });
	long target = load(ret0());
	ASSERT_GE(target, 0);
	struct bpf_prog *tp = prog_of((int)target);
	int mfd = map_create();
	ASSERT_GE(mfd, 0);
	struct bpf_map *map = bpf_map_get((u32)mfd);
	// Put back at once so the count stays at 1. The pointer remains valid because mfd keeps the
	// map alive until the end of the test.
	bpf_map_put(map);
	struct user_struct *user = current_user();
	kbpf::prog p = map_user(mfd);
	// Declared before check_unchanged, which captures them by reference, and filled in later once
	// pending releases have settled.
	unsigned int user_refs = 0;
	unsigned long objects = 0, vpages = 0;

	auto attrs = [&]() {
		union bpf_attr a = load_attr(p, 28);
		a.attach_prog_fd = (u32)target;
		a.attach_btf_id = 7;
		return a;
	};
	auto check_unchanged = [&](const char *what) {
		// Frees may still be queued when a load returns, so the counts mean nothing until they
		// have run.
		settle();
		EXPECT_EQ(refs(tp), 1) << what;
		EXPECT_EQ(atomic64_read(&map->refcnt), 1) << what;
		EXPECT_EQ(refcount_read(&user->count), user_refs) << what;
		EXPECT_EQ(ktest_slab_held_objects(), objects) << what;
		EXPECT_EQ(ktest_vmalloc_pages(), vpages) << what;
		u32 next = 0;
		// The target is the newest program, so no id may follow its own; a leftover program from a
		// failed load would be found here.
		EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, (u32)prog_of((int)target)->aux->id, &next), -ENOENT) << what;
	};
	settle();
	user_refs = refcount_read(&user->count);
	objects = ktest_slab_held_objects();
	vpages = ktest_vmalloc_pages();

	// Failures of the steps themselves.
	union bpf_attr a = attrs();
	// A bad instruction pointer makes the copy from user memory fail after the program has been
	// allocated and the target taken.
	a.insns = 0xc0000000ULL;
	EXPECT_EQ(load_attrs(a), -EFAULT);
	check_unchanged("copy of the instructions");
	a = attrs();
	a.prog_ifindex = 1;
	// Only traffic-control and XDP programs bind to a device.
	EXPECT_EQ(load_attrs(a), -EINVAL);
	check_unchanged("device binding");
	// Takes the type out of the table for one load. It has to be put back below, or the later
	// cases would all stop at this step.
	bpf_prog_types[28] = nullptr;
	EXPECT_EQ(load_attrs(attrs()), -EINVAL);
	check_unchanged("type table");
	bpf_prog_types[28] = &fixture_ops;
	a = attrs();
	memcpy(a.prog_name, "bad-name", 8);
	EXPECT_EQ(load_attrs(a), -EINVAL);
	check_unchanged("name");
	// The checker runs late in the load, so its failure has the most to undo. The result stays set
	// until it is reset below.
	kprog_checker.result = -EACCES;
	EXPECT_EQ(load_attrs(attrs()), -EACCES);
	check_unchanged("checker");
	kprog_checker.result = 0;

	// Each allocation a load makes, failed in turn.
	static unsigned long seen;
	seen = 0;
	// This filter counts allocations and fails none, which gives the number of positions the loop
	// below has to try.
	alloc_fault_inject_filter([](gfp_t, unsigned int, void *) { return ++seen, false; }, nullptr);
	long fd = load_attrs(attrs());
	alloc_fault_inject_reset();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(refs(tp), 2);
	EXPECT_EQ(prog_of((int)fd)->aux->used_map_cnt, 1u);
	close_fd((int)fd);
	check_unchanged("a load and its close");
	unsigned long allocations = seen;
	int failures = 0;
	// Runs the same load once for each counted allocation, failing the first, then the second, and
	// so on. Injection is reset before the checks, so they cannot be hit by it themselves.
	for (unsigned long nth = 1; nth <= allocations; nth++) {
		alloc_fault_inject_nth(nth);
		fd = load_attrs(attrs());
		alloc_fault_inject_reset();
		if (fd >= 0) {
			// An allocation the load can do without (a preload).
			close_fd((int)fd);
		} else {
			failures++;
			// The file and descriptor steps may report an allocation failure in their own terms,
			// so three error codes are accepted.
			EXPECT_TRUE(fd == -ENOMEM || fd == -EMFILE || fd == -ENFILE) << nth << ": " << fd;
		}
		check_unchanged("injected allocation failure");
	}
	EXPECT_GE(failures, 4) << "program, its parts, the map list and the file all allocate";
	check_unchanged("after the successful load");
	close_fd(mfd);
	close_fd((int)target);
}

TEST_F(prog_load, attach_type_check_at_attach_time)
{
	// Types 9, 18, 25, 30 and 32 must attach with exactly the type they were loaded for. Type 8
	// accepts 0 or 1 whatever was expected, unless the enforce flag is set. Type 28 accepts even
	// 99 here.
	const struct {
		u32 type, expected;
		bool enforce;
		u32 attach;
		int want;
	} cases[] = {
		{ 9, 2, false, 2, 0 },      { 9, 2, false, 12, -EINVAL }, { 18, 8, false, 8, 0 },
		{ 25, 21, false, 22, -EINVAL }, { 30, 36, false, 36, 0 }, { 30, 36, false, 37, -EINVAL },
		{ 8, 0, false, 0, 0 },      { 8, 0, false, 1, 0 },    { 8, 0, false, 2, -EINVAL },
		{ 8, 1, true, 0, -EINVAL }, { 8, 1, true, 1, 0 },     { 3, 0, false, 46, 0 },
		{ 3, 0, false, 47, 0 },     { 3, 0, false, 45, -EINVAL }, { 28, 0, false, 99, 0 },
		{ 32, 45, false, 45, 0 },   { 32, 45, false, 46, -EINVAL }, { 6, 0, false, 37, 0 },
		{ 6, 0, false, 38, -EINVAL }, { 1, 0, false, 48, -EINVAL }, { 31, 0, false, 0, -EINVAL },
		{ 14, 0, false, 38, 0 },
	};
	for (const auto &c : cases) {
		// Built without a load, so the fields can be set to combinations a load would refuse. It
		// has no descriptor and is freed directly.
		struct bpf_prog *p = kbpf::make(ret0());
		p->type = c.type;
		p->expected_attach_type = c.expected;
		if (c.enforce)
			p->flags |= bpf_prog::enforce_expected_attach_type;
		EXPECT_EQ(bpf_prog_attach_check_attach_type(p, c.attach), c.want)
			<< c.type << " " << c.expected << " " << c.attach;
		__bpf_prog_free(p);
	}
	// Packet programs of control groups need CAP_NET_ADMIN to attach.
	struct bpf_prog *p = kbpf::make(ret0());
	p->type = 8;
	// CAP_SYS_ADMIN replaces the other capabilities at load, but not here: the check asks for
	// CAP_NET_ADMIN itself.
	keep_caps({ CAP_SYS_ADMIN, CAP_BPF });
	EXPECT_EQ(bpf_prog_attach_check_attach_type(p, 0), -EPERM);
	keep_caps({ CAP_NET_ADMIN });
	EXPECT_EQ(bpf_prog_attach_check_attach_type(p, 0), 0);
	__bpf_prog_free(p);
}

TEST_F(prog_load, descriptors)
{
	long fd = load(ret0());
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of((int)fd);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(refs(p), 1);
	EXPECT_EQ(p->type, 31u);
	EXPECT_NE(p->aux->id, 0u);
	EXPECT_NE(p->entry, nullptr);

	struct file *f = fget((u32)fd);
	EXPECT_EQ(f->f_op, &bpf_prog_fops);
	EXPECT_TRUE(f->f_mode & FMODE_READ);
	EXPECT_TRUE(f->f_mode & FMODE_WRITE);
	fput(f);
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));

	int mfd = map_create();
	// The two errors differ: -EINVAL for an open file that is not a program, -EBADF for a number
	// with no file behind it.
	EXPECT_EQ(PTR_ERR(bpf_prog_get((u32)mfd)), -EINVAL);
	EXPECT_EQ(PTR_ERR(bpf_prog_get(999)), -EBADF);
	EXPECT_EQ(PTR_ERR(bpf_prog_get_type_dev((u32)fd, 1, false)), -EINVAL);
	struct bpf_prog *got = bpf_prog_get_type_dev((u32)fd, 31, false);
	ASSERT_EQ(got, p);
	EXPECT_EQ(refs(p), 2);
	bpf_prog_put(got);

	// A device-bound program only for callers that take one.
	p->aux->dev_bound = 1;
	int type = 31;
	EXPECT_FALSE(bpf_prog_get_ok(p, &type, false));
	EXPECT_TRUE(bpf_prog_get_ok(p, &type, true));
	// Without a requested type the check accepts the program, even though it is bound and the
	// caller did not allow that.
	EXPECT_TRUE(bpf_prog_get_ok(p, nullptr, false));
	EXPECT_EQ(PTR_ERR(bpf_prog_get_type_dev((u32)fd, 31, false)), -EINVAL);
	got = bpf_prog_get_type_dev((u32)fd, 31, true);
	EXPECT_EQ(got, p);
	bpf_prog_put(got);
	p->aux->dev_bound = 0;

	struct bpf_prog_kstats st;
	bpf_prog_inc_misses_counter(p);
	bpf_prog_inc_misses_counter(p);
	bpf_prog_read_stats(p, &st);
	EXPECT_EQ(st.misses, 2u);

	// The descriptor holds the only reference: closing it frees the id.
	u32 id = p->aux->id;
	close_fd(mfd);
	close_fd((int)fd);
	settle();
	EXPECT_EQ(PTR_ERR(bpf_prog_by_id(id)), -ENOENT);
}

// A program array takes loaded programs by descriptor, whatever their
// type, as long as they match the array's owner.
TEST_F(prog_load, program_array_slots_take_loaded_programs)
{
	make_loadable({ BPF_PROG_TYPE_SOCKET_FILTER, BPF_PROG_TYPE_SK_REUSEPORT });
	union bpf_attr m = {};
	m.map_type = BPF_MAP_TYPE_PROG_ARRAY;
	m.key_size = 4;
	m.value_size = 4;
	m.max_entries = 2;
	int progs = (int)bpf(BPF_MAP_CREATE, m);
	ASSERT_GE(progs, 0);
	kbpf::prog caller;
	// Loads the array into r2 and index 0 into r3, then tail-calls. A tail call that succeeds
	// never comes back, so the result is the target's 7; an empty slot runs on and returns 99.
	kbpf::ld64(caller, 2, (u32)progs, BPF_PSEUDO_MAP_FD);
	caller.push_back(kbpf::mov64_imm(3, 0));
	caller.push_back(kbpf::raw(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0));
	caller.push_back(kbpf::mov64_imm(0, 99));
	caller.push_back(kbpf::exit_insn());
	// Loading the caller makes socket filters the array's owner.
	long call_fd = load(caller, BPF_PROG_TYPE_SOCKET_FILTER);
	long target = load({ kbpf::mov64_imm(0, 7), kbpf::exit_insn() }, BPF_PROG_TYPE_SOCKET_FILTER);
	long other = load(ret0(), BPF_PROG_TYPE_SK_REUSEPORT);
	ASSERT_GE(call_fd, 0);
	ASSERT_GE(target, 0);
	ASSERT_GE(other, 0);
	// The key and the program's descriptor are copied to user memory first, since the update
	// command reads both from there.
	auto store = [&](u32 key, u32 descriptor) {
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		put_user_bytes(VAL, std::string((const char *)&descriptor, 4));
		union bpf_attr a = {};
		a.map_fd = (u32)progs;
		a.key = uptr(KEY);
		a.value = uptr(VAL);
		return bpf(BPF_MAP_UPDATE_ELEM, a);
	};
	struct bpf_prog *tp = prog_of((int)target), *op = prog_of((int)other), *cp = prog_of((int)call_fd);
	EXPECT_EQ(bpf_prog_run(cp, nullptr), 99u) << "an empty slot falls through";
	EXPECT_EQ(store(0, (u32)target), 0);
	EXPECT_EQ(refs(tp), 2) << "the slot holds the target";
	EXPECT_EQ(bpf_prog_run(cp, nullptr), 7u);
	EXPECT_EQ(store(1, (u32)other), -EINVAL) << "not the owner's type";
	EXPECT_EQ(refs(op), 1) << "its reference went back";
	int mfd = map_create();
	EXPECT_EQ(store(1, (u32)mfd), -EINVAL) << "a map is no program";
	EXPECT_EQ(store(1, 999), -EBADF);
	// The key buffer still holds 1 from the last store. The explicit length is needed, as a string
	// built from the literal alone would be empty.
	put_user_bytes(KEY, std::string("\0\0\0\0", 4));
	union bpf_attr d = {};
	d.map_fd = (u32)progs;
	d.key = uptr(KEY);
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, d), 0);
	EXPECT_EQ(bpf_prog_run(cp, nullptr), 99u);
	// Deleting the slot gives the reference back, which leaves only the target's own descriptor.
	EXPECT_EQ(refs(tp), 1);
	for (long fd : { call_fd, target, other, (long)mfd, (long)progs })
		close_fd((int)fd);
}

} // namespace

namespace {

TEST_F(prog_load, syscall_program_helpers)
{
	int fd = open_fd(make("to_close"), O_RDONLY);
	// The helper is called directly, with its arguments widened to 64 bits. The second close finds
	// the slot empty, and -1 is rejected in the same way.
	EXPECT_EQ((s64)bpf_sys_close((u64)fd, 0, 0, 0, 0), 0);
	EXPECT_EQ((s64)bpf_sys_close((u64)fd, 0, 0, 0, 0), -EBADF);
	EXPECT_EQ((s64)bpf_sys_close((u64)(s64)-1, 0, 0, 0, 0), -EBADF);

	const char name[] = "sym";
	const char unterminated[] = { 's', 'y', 'm' };
	u64 res = 0x5a5a;
	auto lookup = [&](const char *n, u32 size, u64 flags) {
		// Refilled before each call, so finding 0 afterwards proves that the helper clears the
		// result even when it refuses the arguments.
		res = 0x5a5a;
		return (s64)bpf_kallsyms_lookup_name((u64)(unsigned long)n, size, flags, (u64)(unsigned long)&res, 0);
	};
	// The size counts the terminating zero: "sym" needs 4, and 2 is the smallest that works, for a
	// name of one letter. A missing terminator or a nonzero flag gives -EINVAL, while a
	// well-formed name that is not found gives -ENOENT.
	const struct {
		const char *name;
		u32 size;
		u64 flags;
		s64 want;
	} cases[] = {
		{ name, 4, 0, -ENOENT }, { name, 4, 1, -EINVAL },        { name, 2, 0, -EINVAL },
		{ name, 1, 0, -EINVAL }, { unterminated, 3, 0, -EINVAL }, { "a", 2, 0, -ENOENT },
	};
	keep_caps({ CAP_SYSLOG });
	for (const auto &c : cases) {
		EXPECT_EQ(lookup(c.name, c.size, c.flags), c.want) << c.size << " " << c.flags;
		EXPECT_EQ(res, 0u);
	}
	// CAP_SYS_ADMIN does not stand in for CAP_SYSLOG here, so the lookup that reached -ENOENT
	// above now stops at -EPERM.
	keep_caps({ CAP_SYS_ADMIN });
	EXPECT_EQ(lookup(name, 4, 0), -EPERM);
	EXPECT_EQ(lookup(name, 4, 1), -EINVAL) << "the arguments first";
}

} // namespace
