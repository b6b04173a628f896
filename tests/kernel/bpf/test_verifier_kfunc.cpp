// Kernel functions: registrations without a kernel type object, the set
// and destructor tables as a kernel object would hold them (built on a
// loaded blob), the iterator naming rules, the parameter-name tests, the
// sorted-id lookups and the refusals of a call's registration.
#include "ktest.h"
#include "support/kbtf.h"
#include "support/klog.h"
#include "support/bpf_verifier_fixture.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

using namespace kbpf;
using namespace kbpf_verifier;

namespace {

// Builds kfunc set and destructor arrays in memory, hands them to the kernel's registration
// functions, and checks what later lookups find or refuse. The registration tests run without a
// kernel type object, while the table tests load a generated blob and file sets on it directly, so
// each lookup reads state left by the registrations before it. Order matters there, because some
// refusals free every table on the object. The remaining tests load blobs of their own to feed the
// iterator, parameter-name and struct checks, or call the verifier's kfunc lookups on a bare
// environment.
constexpr u32 XDP = 6, TRACING = 26, EXT = 28, SYSCALL = 31;

// A set of n pairs, laid out as the registering code declares it.
struct set8 {
	// Word 0 is the pair count and word 1 is left zero; from word 2 on, ids and flags alternate.
	// Two pairs therefore take 2 + 2 * 2 = 6 words. Pairs stay in the order given, so a test can
	// hand over an unsorted set.
	std::vector<u32> words;
	explicit set8(std::initializer_list<std::pair<u32, u32>> pairs)
	{
		words = {(u32)pairs.size(), 0};
		for (auto [id, flags] : pairs) {
			words.push_back(id);
			words.push_back(flags);
		}
	}
	// Covers the n consecutive ids from first_id, all with flags 0. With n = 0 only the two header
	// words remain, which makes a valid empty set.
	set8(u32 first_id, u32 n)
	{
		words = {n, 0};
		for (u32 i = 0; i < n; i++) {
			words.push_back(first_id + i);
			words.push_back(0);
		}
	}
	// The result points into the vector's storage, so this object has to outlive it and must not
	// grow while it is in use. The same holds for the set pointer that kset() returns.
	const struct btf_id_set8 *get() const { return (const struct btf_id_set8 *)words.data(); }
	struct btf_kfunc_id_set kset(btf_kfunc_filter_t filter = nullptr) const { return {nullptr, get(), filter}; }
};

// The caller owns the program and frees it with __bpf_prog_free.
struct bpf_prog *prog_of(u32 type)
{
	struct bpf_prog *p = kbpf::make({exit_insn()}, 0);
	p->type = type;
	return p;
}

class kfunc_registration : public btf_test {};

// With no kernel object to check against, a registration succeeds without looking at its contents.
// The arguments are ones that the table tests below see refused on a real object, so a 0 here can
// only come from the early exit.
TEST_F(kfunc_registration, without_a_kernel_object_every_call_records_nothing)
{
	ASSERT_EQ(bpf_get_kernel_btf(), nullptr);
	// Shapes a kernel object would refuse: no hook, ids that name nothing, too many destructors.
	set8 bogus({{1, 0}, {2, KF_ITER_NEW | KF_ITER_NEXT}});
	struct btf_kfunc_id_set k = bogus.kset();
	// Program types 33 and 2 have no hook of their own, while TRACING does; the answer is the same
	// for all three.
	EXPECT_EQ(register_btf_kfunc_id_set(33, &k), 0);
	EXPECT_EQ(register_btf_kfunc_id_set(2, &k), 0);
	EXPECT_EQ(register_btf_kfunc_id_set(TRACING, &k), 0);
	EXPECT_EQ(register_btf_fmodret_id_set(&k), 0);
	// 300 entries exceed the destructor limit tested further down, and they are all zero, so they
	// would fail on more than one ground if they were examined.
	std::vector<struct btf_id_dtor_kfunc> dtors(300);
	EXPECT_EQ(register_btf_id_dtor_kfuncs(dtors.data(), 300, nullptr), 0);
	struct bpf_prog *p = prog_of(TRACING);
	// The object argument is null here, and both lookups must answer "not found" for it.
	EXPECT_EQ(btf_kfunc_id_set_contains(bpf_get_kernel_btf(), 1, p), nullptr);
	EXPECT_EQ(btf_kfunc_is_modify_return(bpf_get_kernel_btf(), 1, p), nullptr);
	__bpf_prog_free(p);
}

// Several types share a hook: 8 and 18 use CGROUP, 10, 12 and 19 use LWT, 26 and 29 use TRACING.
// BTF_KFUNC_HOOK_MAX stands for "no hook"; it covers known types without one (2), extensions (28),
// whose hook depends on their target, and values past the table (33 and 0xffffffff).
TEST_F(kfunc_registration, program_types_map_to_their_hooks)
{
	const struct {
		u32 type;
		enum btf_kfunc_hook hook;
	} rows[] = {
		{0, BTF_KFUNC_HOOK_COMMON},	  {1, BTF_KFUNC_HOOK_SOCKET_FILTER}, {2, BTF_KFUNC_HOOK_MAX},
		{3, BTF_KFUNC_HOOK_TC},		  {4, BTF_KFUNC_HOOK_SCHED_ACT},	   {6, BTF_KFUNC_HOOK_XDP},
		{8, BTF_KFUNC_HOOK_CGROUP},	  {10, BTF_KFUNC_HOOK_LWT},	   {12, BTF_KFUNC_HOOK_LWT},
		{14, BTF_KFUNC_HOOK_SK_SKB},	  {18, BTF_KFUNC_HOOK_CGROUP},	   {19, BTF_KFUNC_HOOK_LWT},
		{26, BTF_KFUNC_HOOK_TRACING},	  {27, BTF_KFUNC_HOOK_STRUCT_OPS},   {28, BTF_KFUNC_HOOK_MAX},
		{29, BTF_KFUNC_HOOK_TRACING},	  {31, BTF_KFUNC_HOOK_SYSCALL},	   {32, BTF_KFUNC_HOOK_NETFILTER},
		{33, BTF_KFUNC_HOOK_MAX},	  {0xffffffff, BTF_KFUNC_HOOK_MAX},
	};
	for (const auto &r : rows)
		EXPECT_EQ(bpf_prog_type_to_kfunc_hook(r.type), r.hook) << r.type;
	// No row above yields the FMODRET hook; it is reached through btf_kfunc_is_modify_return
	// instead. The two values are pinned as numbers because the hook indexes the per-object set
	// array.
	EXPECT_EQ(BTF_KFUNC_HOOK_FMODRET, 6);
	EXPECT_EQ(BTF_KFUNC_HOOK_MAX, 13);
}

// ---- The tables on an object (what a kernel object would hold) ----

int hide_from_syscall(const struct bpf_prog *prog, u32) { return prog->type == SYSCALL; }
// A filter hides a function by returning nonzero. This one returns 0 and serves as one more
// distinct function address, beyond the sixteen instances of filter_n.
int hide_nothing(const struct bpf_prog *, u32) { return 0; }
// Sixteen distinct filters for the per-hook limit.
template <int N> int filter_n(const struct bpf_prog *, u32) { return 0; }

// Loads one blob with 260 global functions, a struct, and destructor candidates of right and wrong
// shapes. The tests register on this object directly, which skips the early exit taken when there
// is no kernel object.
class kfunc_tables : public btf_test {
protected:
	btfw::writer w;
	u32 first_fn = 0, ptr_s = 0, dtor_ok = 0, dtor_two = 0, dtor_int = 0, dtor_scalar = 0, s_id = 0;
	// Has to exceed 257, because the limit test names fn(1) to fn(257) to go one past 256 pairs on
	// a hook.
	static constexpr u32 NFUNCS = 260;
	struct btf *btf = nullptr;

	void SetUp() override
	{
		btf_test::SetUp();
		// Types are numbered from 1 in the order they are written, so the int is type 1 and the
		// prototype type 2. The refusal rows rely on this when they use id 2 as a prototype that
		// is not a function.
		u32 i = w.int_("int", 4, 32);
		u32 proto = w.func_proto(i, {{"x", i}});
		// The functions are written back to back with no other type between them, so their ids are
		// consecutive and fn(k) can be computed from the first one. Adding a type inside this loop
		// would break that.
		for (u32 k = 0; k < NFUNCS; k++) {
			std::string name = "f" + std::to_string(k);
			u32 id = w.func(name.c_str(), proto, BTF_FUNC_GLOBAL);
			if (!k)
				first_fn = id;
		}
		s_id = w.struct_("s", 4, {{"x", i, 0}});
		ptr_s = w.ptr(s_id);
		// This is the one valid destructor: it returns void and takes a single pointer. Each of
		// the three after it breaks one part of that shape.
		dtor_ok = w.func("s_release", w.func_proto(0, {{"p", ptr_s}}), BTF_FUNC_GLOBAL);
		dtor_two = w.func("s_release2", w.func_proto(0, {{"p", ptr_s}, {"q", ptr_s}}), BTF_FUNC_GLOBAL);
		dtor_int = w.func("s_release_int", w.func_proto(i, {{"p", ptr_s}}), BTF_FUNC_GLOBAL);
		dtor_scalar = w.func("s_release_id", w.func_proto(0, {{"id", i}}), BTF_FUNC_GLOBAL);
		int fd = (int)load(w);
		ASSERT_GE(fd, 0) << log_text();
		btf = btf_of(fd);
	}
	u32 fn(u32 k) const { return first_fn + k; }
	// Looks id up as a program of the given type would and returns its flags, or null when it is
	// not visible. The pointer leads into the object's own set and not into the temporary program,
	// so it can be read after the free. The saved argument is the target type that an extension
	// program carries.
	const u32 *flags_of(u32 id, u32 type, u32 saved = 0)
	{
		struct bpf_prog *p = prog_of(type);
		p->aux->saved_dst_prog_type = saved;
		const u32 *f = btf_kfunc_id_set_contains(btf, id, p);
		__bpf_prog_free(p);
		return f;
	}
};

// Registers 9 and 5, then 7, and expects 5, 7, 9. The lookup is a binary search over the merged
// set, so a merge that only appended would lose entries.
TEST_F(kfunc_tables, sets_merge_sorted_per_hook)
{
	set8 a({{fn(9), 0x10}, {fn(5), 0x20}}), b({{fn(7), 0x30}});
	struct btf_kfunc_id_set ka = a.kset(), kb = b.kset();
	ASSERT_EQ(btf_register_kfunc_set(btf, bpf_prog_type_to_kfunc_hook(TRACING), &ka), 0);
	ASSERT_EQ(btf_register_kfunc_set(btf, bpf_prog_type_to_kfunc_hook(TRACING), &kb), 0);
	// Treats the table as an array of set pointers indexed by hook. This holds only while that
	// array is the table's first member.
	auto **sets = (struct btf_id_set8 **)btf->kfunc_set_tab;
	const struct btf_id_set8 *set = sets[BTF_KFUNC_HOOK_TRACING];
	ASSERT_EQ(set->cnt, 3u);
	EXPECT_EQ(set->pairs[0].id, fn(5));
	EXPECT_EQ(set->pairs[1].id, fn(7));
	EXPECT_EQ(set->pairs[2].id, fn(9));
	EXPECT_NE(set, a.get()) << "a kernel object keeps merged copies";
	const struct {
		u32 id, type;
		u32 flags; // 0: not found
	} rows[] = {
		{fn(5), TRACING, 0x20}, {fn(7), TRACING, 0x30}, {fn(9), 29 /* LSM shares the hook */, 0x10},
		{fn(6), TRACING, 0},	{fn(7), SYSCALL, 0},	{fn(7), 2 /* no hook */, 0},
	};
	for (const auto &r : rows) {
		const u32 *f = flags_of(r.id, r.type);
		if (r.flags) {
			ASSERT_NE(f, nullptr) << r.id << " " << r.type;
			EXPECT_EQ(*f, r.flags);
		} else {
			EXPECT_EQ(f, nullptr) << r.id << " " << r.type;
		}
	}
	// fn(5) is already in the TRACING set, yet the modify-return lookup does not see it, since
	// that list is a separate hook. The null program works because no filter is registered on that
	// hook to be called with it.
	EXPECT_EQ(btf_kfunc_is_modify_return(btf, fn(5), nullptr), nullptr);
	set8 m({{fn(5), KF_SLEEPABLE}});
	struct btf_kfunc_id_set km = m.kset();
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_FMODRET, &km), 0);
	const u32 *f = btf_kfunc_is_modify_return(btf, fn(5), nullptr);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(*f, KF_SLEEPABLE);
}

TEST_F(kfunc_tables, the_common_hook_filters_and_extensions)
{
	set8 common({{fn(1), 1}}), xdp({{fn(2), 2}});
	struct btf_kfunc_id_set kc = common.kset(), kx = xdp.kset(hide_from_syscall);
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_COMMON, &kc), 0);
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_XDP, &kx), 0);
	// Types 2 and 40 have no hook and still find the function, so the common set is consulted
	// whatever the program type. SYSCALL finds it too, although a filter that hides from SYSCALL
	// is already on the XDP hook: filters act only on their own hook.
	for (u32 type : {0u, 1u, 2u, XDP, TRACING, SYSCALL, 40u})
		EXPECT_NE(flags_of(fn(1), type), nullptr) << type;
	EXPECT_NE(flags_of(fn(2), XDP), nullptr);
	EXPECT_EQ(flags_of(fn(2), EXT), nullptr) << "an extension without a target has no hook";
	EXPECT_NE(flags_of(fn(2), EXT, XDP), nullptr) << "an extension of an XDP program";
	EXPECT_EQ(flags_of(fn(2), TRACING, XDP), nullptr) << "only an extension stands in for its target";
	// A filter on the common hook hides even what is registered there.
	set8 more({{fn(3), 3}});
	// The filter arrives together with fn(3) but belongs to the hook, so it also hides fn(1),
	// which an earlier registration without a filter put there.
	struct btf_kfunc_id_set kf = more.kset(hide_from_syscall);
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_COMMON, &kf), 0);
	EXPECT_EQ(flags_of(fn(1), SYSCALL), nullptr);
	EXPECT_NE(flags_of(fn(1), XDP), nullptr);
}

TEST_F(kfunc_tables, filters_per_hook_up_to_sixteen)
{
	// Filters are told apart by address, so filling the sixteen places takes sixteen separate
	// functions even though their bodies are alike.
	btf_kfunc_filter_t filters[] = {
		filter_n<0>, filter_n<1>, filter_n<2>,	filter_n<3>,  filter_n<4>,  filter_n<5>,
		filter_n<6>, filter_n<7>, filter_n<8>,	filter_n<9>,  filter_n<10>, filter_n<11>,
		filter_n<12>, filter_n<13>, filter_n<14>, filter_n<15>,
	};
	// The same one-pair set is used for every registration, so the pair count stays far below 256
	// and only the number of filters can cause a refusal.
	set8 one({{fn(1), 0}});
	for (btf_kfunc_filter_t f : filters) {
		struct btf_kfunc_id_set k = one.kset(f);
		ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_TC, &k), 0);
	}
	// A filter already there is not added again, so the seventeenth registration of it passes.
	struct btf_kfunc_id_set again = one.kset(filter_n<3>);
	EXPECT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_TC, &again), 0);
	// The XDP hook counts its own filters, so it still has room while TC is full.
	struct btf_kfunc_id_set other_hook = one.kset(hide_nothing);
	EXPECT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_XDP, &other_hook), 0);
	// hide_nothing is already on the XDP hook but is new to TC, where it would be the seventeenth
	// filter.
	struct btf_kfunc_id_set k17 = one.kset(hide_nothing);
	EXPECT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_TC, &k17), -E2BIG);
	EXPECT_EQ(btf->kfunc_set_tab, nullptr) << "a failure frees every set";
}

TEST_F(kfunc_tables, limits_and_refusals)
{
	set8 other({{fn(0), 0}});
	struct btf_kfunc_id_set ko = other.kset();
	// 256 pairs per hook pass, 257 fail and take every hook's set with them.
	set8 s200(fn(1), 200), s56(fn(201), 56), s57(fn(201), 57);
	struct btf_kfunc_id_set k200 = s200.kset(), k56 = s56.kset(), k57 = s57.kset();
	// Files a set on a different hook first, to show that the overflow on TRACING takes this one
	// away as well.
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_XDP, &ko), 0);
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_TRACING, &k200), 0);
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_TRACING, &k57), -E2BIG);
	EXPECT_EQ(btf->kfunc_set_tab, nullptr);
	EXPECT_EQ(flags_of(fn(0), XDP), nullptr);
	// The overflow left no tables, so the count starts again from zero and the 200 pairs have to
	// be registered anew.
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_TRACING, &k200), 0);
	EXPECT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_TRACING, &k56), 0);
	EXPECT_NE(flags_of(fn(256), TRACING), nullptr);

	// The row order matters. The hook refusal comes first and frees the full TRACING set left from
	// above; the rows after it add nothing, so the table is still null when it is checked after
	// the loop. Each row owns its set8 because the kset built in the loop points into it.
	struct {
		const char *name;
		set8 set;
		enum btf_kfunc_hook hook;
		int err;
	} rows[] = {
		{"no hook", set8({{fn(0), 0}}), BTF_KFUNC_HOOK_MAX, -EINVAL},
		{"an id past the types", set8({{fn(0), 0}, {99999, 0}}), BTF_KFUNC_HOOK_XDP, -EINVAL},
		{"a prototype, not a function", set8({{fn(0), 0}, {2, 0}}), BTF_KFUNC_HOOK_XDP, -EINVAL},
		{"an iterator function of a wrong shape", set8({{fn(0), KF_ITER_NEXT}}), BTF_KFUNC_HOOK_XDP, -EINVAL},
		{"an empty set adds nothing", set8(fn(0), 0), BTF_KFUNC_HOOK_XDP, 0},
	};
	for (auto &r : rows) {
		struct btf_kfunc_id_set k = r.set.kset();
		EXPECT_EQ(btf_register_kfunc_set(btf, r.hook, &k), r.err) << r.name;
	}
	// The checks of each pair run before anything is filed; only the hook refusal frees the tables.
	EXPECT_EQ(btf->kfunc_set_tab, nullptr);
	ASSERT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_XDP, &ko), 0);
	// The first pair of this set is valid and only the second, id 99999, is not. It is refused as
	// a whole, and the set filed just before it stays in place.
	struct btf_kfunc_id_set bad = rows[1].set.kset();
	EXPECT_EQ(btf_register_kfunc_set(btf, BTF_KFUNC_HOOK_XDP, &bad), -EINVAL);
	EXPECT_NE(flags_of(fn(0), XDP), nullptr) << "a malformed set leaves the tables alone";
}

// Covers lookup, the shape rules and the size limit of the destructor table. As with the function
// sets, a refusal discards what was registered earlier, so each stage starts from an empty table.
TEST_F(kfunc_tables, destructors)
{
	EXPECT_EQ(btf_find_dtor_kfunc(btf, s_id), -ENOENT);
	// The entries come with the larger type id first, so finding both shows that the table is
	// sorted on registration. The id s_id + 100 lies past the last type of the blob, so only the
	// destructor's id is checked against the object, not the type's.
	const struct btf_id_dtor_kfunc two[] = {{s_id + 100, dtor_ok}, {s_id, dtor_ok}};
	ASSERT_EQ(btf_register_dtor_kfuncs(btf, two, 2), 0);
	EXPECT_EQ(btf_find_dtor_kfunc(btf, s_id), (s32)dtor_ok);
	EXPECT_EQ(btf_find_dtor_kfunc(btf, s_id + 100), (s32)dtor_ok);
	EXPECT_EQ(btf_find_dtor_kfunc(btf, s_id + 1), -ENOENT);
	const struct {
		const char *name;
		u32 kfunc;
	} bad[] = {{"two parameters", dtor_two}, {"an int result", dtor_int}, {"an int parameter", dtor_scalar},
		 {"a prototype", 2}, {"not a type", 99999}};
	for (const auto &b : bad) {
		const struct btf_id_dtor_kfunc d = {s_id + 7, b.kfunc};
		EXPECT_EQ(btf_register_dtor_kfuncs(btf, &d, 1), -EINVAL) << b.name;
	}
	EXPECT_EQ(btf_find_dtor_kfunc(btf, s_id), -ENOENT) << "a refusal frees the table";

	// 255 entries in all pass; the 256th, alone or added to them, does not.
	std::vector<struct btf_id_dtor_kfunc> many(256, {s_id, dtor_ok});
	KlogCapture log;
	EXPECT_EQ(btf_register_dtor_kfuncs(btf, many.data(), 256), -E2BIG);
	EXPECT_TRUE(log.contains("cannot register more than 256 kfunc destructors")) << log.joined();
	// 254 + 1 = 255 entries are accepted in two steps, and one more is refused because the limit
	// applies to the running total.
	ASSERT_EQ(btf_register_dtor_kfuncs(btf, many.data(), 254), 0);
	ASSERT_EQ(btf_register_dtor_kfuncs(btf, many.data(), 1), 0);
	// Drops the message of the first refusal, so the next check can only be met by the second.
	log.clear();
	EXPECT_EQ(btf_register_dtor_kfuncs(btf, many.data(), 1), -E2BIG);
	EXPECT_TRUE(log.contains("cannot register more than 256 kfunc destructors"));
	EXPECT_EQ(btf->dtor_kfunc_tab, nullptr);
}

// ---- Iterator functions ----

class kfunc_iter : public btf_test {
protected:
	btfw::writer w;
	struct btf *btf = nullptr;
	u32 i32 = 0;
	u32 num8 = 0, num12 = 0, num0 = 0, other8 = 0, un8 = 0, xpf8 = 0;

	// Writes the iterator state types but does not load them, so a test can add its own prototypes
	// first. num8 is the valid one. The others break one rule each: a size of 12 or 0, a name
	// without the bpf_iter_ prefix, a union, and a different prefix of the same length.
	void SetUp() override
	{
		btf_test::SetUp();
		i32 = w.int_("int", 4, 32);
		num8 = w.struct_("bpf_iter_num", 8, {{"x", i32, 0}});
		num12 = w.struct_("bpf_iter_num12", 12, {{"x", i32, 0}});
		num0 = w.struct_("bpf_iter_num0", 0, {});
		other8 = w.struct_("iter_num", 8, {{"x", i32, 0}});
		un8 = w.union_("bpf_iter_un", 8, {{"x", i32, 0}});
		xpf8 = w.struct_("xpf_iter_num", 8, {{"x", i32, 0}});
	}
	// Call this after the last type has been written, since btf describes only what the writer
	// held at load time. The ids that the writer returned earlier are valid in the loaded object.
	void finish()
	{
		int fd = (int)load(w);
		ASSERT_GE(fd, 0) << log_text();
		btf = btf_of(fd);
	}
};

// The accepted rows set the rules. Exactly one of the NEW, NEXT and DESTROY flags is given, the
// first parameter points to a bpf_iter_ struct whose size is a positive multiple of 8, and the
// function is named after that struct plus the flag's suffix. Besides that, next takes one
// parameter and returns a pointer, destroy returns void, and new may take further parameters.
TEST_F(kfunc_iter, names_and_shapes)
{
	u32 p8 = w.ptr(num8), pc8 = w.ptr(w.const_(num8));
	u32 next = w.func_proto(w.ptr(i32), {{"it", p8}});
	// A const on the struct is skipped when the pointer is followed, so this prototype is accepted
	// like the plain one.
	u32 next_const = w.func_proto(w.ptr(i32), {{"it", pc8}});
	u32 next_int = w.func_proto(i32, {{"it", p8}});
	// The function name used for this prototype fits its struct, which leaves the size as the only
	// reason to refuse: 12 is not a multiple of 8.
	u32 next12 = w.func_proto(w.ptr(i32), {{"it", w.ptr(num12)}});
	u32 next0 = w.func_proto(w.ptr(i32), {{"it", w.ptr(num0)}});
	// Two function names are tried with this prototype, the struct's name with and without
	// bpf_iter_ in front. Neither can pass, because the struct's own name lacks the prefix.
	u32 next_other = w.func_proto(w.ptr(i32), {{"it", w.ptr(other8)}});
	u32 next_union = w.func_proto(w.ptr(i32), {{"it", w.ptr(un8)}});
	u32 next_xpf = w.func_proto(w.ptr(i32), {{"it", w.ptr(xpf8)}});
	u32 next_two = w.func_proto(w.ptr(i32), {{"it", p8}, {"n", i32}});
	u32 next_none = w.func_proto(w.ptr(i32), {});
	u32 next_by_value = w.func_proto(w.ptr(i32), {{"it", num8}});
	u32 new_two = w.func_proto(i32, {{"it", p8}, {"start", i32}, {"end", i32}});
	u32 destroy = w.func_proto(0, {{"it", p8}});
	u32 destroy_int = w.func_proto(i32, {{"it", p8}});
	finish();
	const struct {
		const char *name;
		u32 proto, flags;
		int err;
	} rows[] = {
		{"bpf_iter_num_next", next, KF_ITER_NEXT, 0},
		{"bpf_iter_num_next", next_const, KF_ITER_NEXT | KF_RELEASE, 0},
		{"bpf_iter_num_new", new_two, KF_ITER_NEW, 0},
		{"bpf_iter_num_destroy", destroy, KF_ITER_DESTROY, 0},
		{"bpf_iter_num_new", next, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_nex", next, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_nextx", next, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num12_next", next12, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num0_next", next0, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_iter_num_next", next_other, KF_ITER_NEXT, -EINVAL},
		{"iter_num_next", next_other, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_un_next", next_union, KF_ITER_NEXT, -EINVAL},
		// The name would fit if the struct's first letters were not compared.
		{"bpf_iter_num_next", next_xpf, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_next", next, KF_ITER_NEXT | KF_ITER_NEW, -EINVAL},
		{"bpf_iter_num_next", next, KF_ITER_NEXT | KF_ITER_DESTROY, -EINVAL},
		{"bpf_iter_num_next", next, 0, -EINVAL},
		// Refused by their flags alone: every other rule holds for the name and shape the flags pick.
		{"bpf_iter_num_destroy", destroy, 0, -EINVAL},
		{"bpf_iter_num_new", next, KF_ITER_NEW | KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_next", next_int, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_next", next_two, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_next", next_none, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_next", next_by_value, KF_ITER_NEXT, -EINVAL},
		{"bpf_iter_num_destroy", destroy_int, KF_ITER_DESTROY, -EINVAL},
	};
	for (const auto &r : rows)
		EXPECT_EQ(btf_check_iter_kfuncs(btf, r.name, btf_type_by_id(btf, r.proto), r.flags), r.err)
			<< r.name << " flags " << r.flags;
}

TEST_F(kfunc_iter, a_long_type_name_is_cut_at_the_buffer)
{
	// "bpf_iter_" + 115 characters + "_next" needs 129 bytes with its end: the formatted name is cut.
	std::string type_name = "bpf_iter_" + std::string(115, 'a');
	u32 st = w.struct_(type_name.c_str(), 8, {{"x", i32, 0}});
	u32 next = w.func_proto(w.ptr(i32), {{"it", w.ptr(st)}});
	finish();
	std::string full = type_name + "_next";
	EXPECT_EQ(btf_check_iter_kfuncs(btf, full.c_str(), btf_type_by_id(btf, next), KF_ITER_NEXT), -EINVAL);
	// The expected name is built in a 128-byte buffer, which holds 127 characters and the
	// terminator. The function name that matches is therefore the one cut to 127 characters,
	// ending in "_ne".
	EXPECT_EQ(btf_check_iter_kfuncs(btf, full.substr(0, 127).c_str(), btf_type_by_id(btf, next), KF_ITER_NEXT), 0);
}

// ---- Parameter names, scalar structs and sorted ids ----

TEST_F(kfunc_iter, parameter_names)
{
	u32 i = i32;
	u32 proto = w.func_proto(0, {{"size__sz", i}, {"k", i}, {"len__szk", i}, {"", i}, {"__k", i}, {"p__k", w.ptr(i)},
				     {"rdonly_buf_size", i}});
	finish();
	// The indexes in the rows follow the order of the prototype above: 0 is size__sz, 2 is
	// len__szk, 3 has an empty name and 6 is rdonly_buf_size.
	const struct btf_param *args = btf_params(btf_type_by_id(btf, proto));
	// A suffix must end the name, so len__szk does not match __sz. A name equal to the suffix
	// matches, a shorter one does not, and an empty name fails even against an empty suffix. The
	// parameter's type plays no part here, as the pointer p__k shows.
	const struct {
		u32 arg;
		const char *suffix;
		bool match;
	} rows[] = {
		{0, "__sz", true}, {0, "__szk", false}, {2, "__szk", true}, {2, "__sz", false}, {1, "__k", false},
		{4, "__k", true},  {3, "", false},	{5, "__k", true},   {0, "size__sz", true}, {0, "xsize__sz", false},
	};
	for (const auto &r : rows)
		EXPECT_EQ(__kfunc_param_match_suffix(btf, &args[r.arg], r.suffix), r.match) << r.arg << " " << r.suffix;
	// Unlike the suffix test, this one needs the whole name, so a text one character shorter or
	// longer is refused.
	EXPECT_TRUE(is_kfunc_arg_scalar_with_name(btf, &args[6], "rdonly_buf_size"));
	EXPECT_FALSE(is_kfunc_arg_scalar_with_name(btf, &args[6], "rdonly_buf_siz"));
	EXPECT_FALSE(is_kfunc_arg_scalar_with_name(btf, &args[6], "rdonly_buf_sizes"));
	EXPECT_FALSE(is_kfunc_arg_scalar_with_name(btf, &args[3], ""));

	// A constant size takes three things: a parameter of scalar type, a name ending in __szk, and
	// a register holding a scalar. The checks below and the next test each remove one of them.
	struct bpf_reg_state scalar = {}, ptr = {};
	scalar.type = SCALAR_VALUE;
	ptr.type = PTR_TO_STACK;
	EXPECT_TRUE(is_kfunc_arg_const_mem_size(btf, &args[2], &scalar));
	EXPECT_FALSE(is_kfunc_arg_const_mem_size(btf, &args[2], &ptr)) << "not fed by a scalar";
	EXPECT_FALSE(is_kfunc_arg_const_mem_size(btf, &args[0], &scalar)) << "__sz alone";
}

TEST_F(kfunc_iter, a_pointer_named_for_a_constant_size_is_no_size)
{
	u32 proto = w.func_proto(0, {{"p__szk", w.ptr(i32)}, {"e__szk", w.enum_("e", 4, {{"A", 0}})}});
	finish();
	const struct btf_param *args = btf_params(btf_type_by_id(btf, proto));
	struct bpf_reg_state scalar = {};
	scalar.type = SCALAR_VALUE;
	EXPECT_FALSE(is_kfunc_arg_const_mem_size(btf, &args[0], &scalar));
	EXPECT_TRUE(is_kfunc_arg_const_mem_size(btf, &args[1], &scalar)) << "an enum is a scalar";
}

TEST_F(kfunc_iter, structs_of_scalars_nest_three_deep)
{
	u32 arr = w.array(i32, i32, 4);
	u32 ptr_arr = w.array(w.ptr(i32), i32, 2);
	// Offsets are in bits: a takes 0 to 31, the four ints of b take 32 to 159, and c starts at
	// 160, which gives 192 bits or 24 bytes. It mixes a plain int, an array and a const int, all
	// of which count as scalars.
	u32 flat = w.struct_("flat", 24, {{"a", i32, 0}, {"b", arr, 32}, {"c", w.const_(i32), 160}});
	u32 d1 = w.struct_("d1", 24, {{"f", flat, 0}});
	u32 d2 = w.struct_("d2", 24, {{"f", d1, 0}});
	// Reaching flat from here goes through d2 and d1, three levels down, which is the deepest
	// allowed. d4 adds a fourth, so it is refused with a message even though every leaf is a
	// scalar.
	u32 d3 = w.struct_("d3", 24, {{"f", d2, 0}});
	u32 d4 = w.struct_("d4", 24, {{"f", d3, 0}});
	u32 with_ptr = w.struct_("with_ptr", 8, {{"a", i32, 0}, {"p", w.ptr(i32), 32}});
	u32 with_ptr_arr = w.struct_("with_ptr_arr", 8, {{"p", ptr_arr, 0}});
	u32 un = w.union_("u", 4, {{"a", i32, 0}});
	finish();
	const struct {
		u32 type;
		bool scalar;
		bool depth_message;
	} rows[] = {
		{flat, true, false},	  {d1, true, false},	 {d2, true, false},	    {d3, true, false},
		{d4, false, true},	  {with_ptr, false, false}, {with_ptr_arr, false, false}, {un, true, false},
		{i32, false, false},
	};
	for (const auto &r : rows) {
		// A fresh environment for each row keeps its log separate, so comparing the whole log also
		// shows that the other refusals print nothing.
		env_guard g({exit_insn()});
		EXPECT_EQ(__btf_type_is_scalar_struct(g.env, btf, btf_type_by_id(btf, r.type), 0), r.scalar) << r.type;
		EXPECT_EQ(g.log() == "max struct nesting depth exceeded\n", r.depth_message) << r.type << g.log();
	}
}

TEST(kfunc_ids, sorted_sets_and_descriptor_orders)
{
	// The layout is a count followed by sorted ids, without the flags word that set8 carries. The
	// ids looked up include the first and the last, and the misses lie below, between and above
	// them.
	std::vector<u32> words = {5, 2, 9, 40, 41, 0x7ffff};
	auto *set = (const struct btf_id_set *)words.data();
	for (u32 id : {2u, 9u, 40u, 41u, 0x7ffffu})
		EXPECT_TRUE(btf_id_set_contains(set, id)) << id;
	for (u32 id : {0u, 1u, 3u, 39u, 42u, 0x80000u})
		EXPECT_FALSE(btf_id_set_contains(set, id)) << id;
	// Only the count changes; id 2 is still in memory after it, so this shows that the search is
	// bounded by the count.
	words[0] = 0;
	EXPECT_FALSE(btf_id_set_contains(set, 2));

	struct bpf_kfunc_desc a = {}, b = {};
	// Chosen so that the keys disagree: a has the smaller id but the larger offset and immediate.
	// Subtracting the immediates would give 0xfffffffe, which is -2 as a signed 32-bit value and
	// would put a first.
	a.func_id = 3, a.offset = 9, a.imm = 0x7fffffff;
	b.func_id = 4, b.offset = 1, b.imm = -0x7fffffff;
	EXPECT_LT(kfunc_desc_cmp_by_id_off(&a, &b), 0);
	EXPECT_GT(kfunc_desc_cmp_by_imm_off(&a, &b), 0) << "immediates compare as signed without overflow";
	// With the ids equal, the offset decides, 9 against 1. The immediates are made equal next, to
	// show the same tie-break in the other order.
	b.func_id = 3;
	EXPECT_GT(kfunc_desc_cmp_by_id_off(&a, &b), 0);
	b.imm = a.imm;
	EXPECT_EQ(kfunc_desc_cmp_by_imm_off(&a, &b), 1);
	b.offset = 9;
	EXPECT_EQ(kfunc_desc_cmp_by_imm_off(&a, &b), 0);
	EXPECT_EQ(kfunc_desc_cmp_by_id_off(&a, &b), 0);
	struct bpf_kfunc_btf m1 = {}, m2 = {};
	// 0xffff has to sort after 2; read as a signed 16-bit value it would be -1 and come first.
	m1.offset = 2, m2.offset = 0xffff;
	EXPECT_LT(kfunc_btf_cmp_by_off(&m1, &m2), 0);
	EXPECT_GT(kfunc_btf_cmp_by_off(&m2, &m1), 0);
}

// ---- A call's registration and lookups in a load ----

class kfunc_env : public btf_test {};

// Beyond the error code, this checks that the refusal comes before either table is allocated, so
// the program is left as it was.
TEST_F(kfunc_env, registration_stops_at_the_missing_kernel_object)
{
	env_guard g({exit_insn()});
	EXPECT_EQ(add_kfunc_call(g.env, 0, 0), -ENOTSUPP);
	EXPECT_EQ(g.log(), "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
	EXPECT_EQ(g.env->prog->aux->kfunc_tab, nullptr);
	EXPECT_EQ(g.env->prog->aux->kfunc_btf_tab, nullptr);
}

TEST_F(kfunc_env, the_object_an_offset_names)
{
	btfw::writer w;
	w.int_("int", 4, 32);
	int fd = (int)load(w);
	ASSERT_GE(fd, 0);
	env_guard g({exit_insn()});
	struct bpf_prog_aux *aux = g.env->prog->aux;
	// find_kfunc_desc_btf searches this table, and nothing else in the test creates it. Zeroed
	// memory makes it an empty one.
	aux->kfunc_btf_tab = (struct bpf_kfunc_btf_tab *)kzalloc(sizeof(struct bpf_kfunc_btf_tab), GFP_KERNEL);

	// Each offset takes its own path: negative values are refused, 0 means the kernel's own
	// object, and positive values index the descriptor array, which is not set yet. The log
	// accumulates across these calls, so later messages are searched for within it and not
	// compared whole.
	EXPECT_EQ(PTR_ERR(find_kfunc_desc_btf(g.env, -1)), -EINVAL);
	EXPECT_EQ(g.log(), "negative offset disallowed for kernel module function call\n");
	EXPECT_EQ(PTR_ERR(find_kfunc_desc_btf(g.env, 0)), -ENOENT) << "no kernel object";
	EXPECT_EQ(PTR_ERR(find_kfunc_desc_btf(g.env, 1)), -EPROTO);
	EXPECT_NE(g.log().find("kfunc offset > 0 without fd_array is invalid\n"), std::string::npos);

	// The array's word 1 names a user blob: not a module's.
	bpf_be32 words[2];
	words[0] = 0;
	words[1] = (u32)fd;
	put_user_bytes(FD_ARRAY, std::string((const char *)words, sizeof(words)));
	g.env->fd_array = make_bpfptr(HOST_USER_START + FD_ARRAY, false);
	struct btf *b = btf_of(fd);
	// Taken before the failing lookups. Each of them gets the object through its descriptor and
	// must give that reference back on its error path.
	u32 refs = refcount_read(&b->refcnt);
	EXPECT_EQ(PTR_ERR(find_kfunc_desc_btf(g.env, 1)), -EINVAL);
	EXPECT_NE(g.log().find("BTF fd for kfunc is not a module BTF\n"), std::string::npos);
	EXPECT_EQ(refcount_read(&b->refcnt), refs) << "the reference is dropped";
	EXPECT_EQ(aux->kfunc_btf_tab->nr_descs, 0u);
	// A module object whose module cannot be held.
	b->kernel_btf = true;
	EXPECT_EQ(PTR_ERR(find_kfunc_desc_btf(g.env, 1)), -ENXIO);
	EXPECT_EQ(refcount_read(&b->refcnt), refs);
	// Puts the flag back, so the object leaves the test as the user blob it was loaded as.
	b->kernel_btf = false;
	kfree(aux->kfunc_btf_tab);
	// Cleared after the free so that the program does not keep a dangling pointer to the table.
	aux->kfunc_btf_tab = nullptr;
}

TEST_F(kfunc_env, names_and_metadata_of_a_call)
{
	env_guard g({exit_insn()});
	// The two instructions differ only in the source register field, which is what marks a call as
	// a kernel function call and not a helper call with the same number.
	const struct bpf_insn kcall = raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 5);
	const struct bpf_insn helper = raw(BPF_JMP | BPF_CALL, 0, 0, 0, 5);
	EXPECT_EQ(disasm_kfunc_name(g.env, &helper), nullptr);
	EXPECT_STREQ(disasm_kfunc_name(g.env, &kcall), "<error>");
	struct bpf_kfunc_call_arg_meta meta;
	// Starts non-null, so the check below proves that the name is reset even though the fetch
	// fails.
	const char *name = "x";
	EXPECT_EQ(fetch_kfunc_meta(g.env, &kcall, &meta, &name), -ENOENT);
	EXPECT_EQ(name, nullptr);
	// Immediate 0 names no function. Fetching its metadata is an error, while check_kfunc_call
	// lets the instruction pass at this stage.
	const struct bpf_insn zero = raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 0);
	EXPECT_EQ(fetch_kfunc_meta(g.env, &zero, &meta, &name), -EINVAL);
	struct bpf_insn z = zero;
	int idx = 0;
	EXPECT_EQ(check_kfunc_call(g.env, &z, &idx), 0) << "left to the fix-up pass";
}

} // namespace
