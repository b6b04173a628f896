// Control-group programs through bpf(): attach flags and the hierarchy's
// modes, effective arrays (inheritance, override, pre-order), replacement,
// limits, detach, query, allocation failures, cgroup links after their
// group died, and the hook entry points with their helpers and contexts.
#include <string>
#include <vector>
#include <algorithm>

#include "support/klog.h"
#include "support/kboot.h"
#include "kernel/cgroup/cgroup_files.h"
#include <zelvo/filter.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/cgroup.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/sysctl.h>
#include <zelvo/skbuff.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/request_sock.h>
#include <uapi/bpf_ctx.h>
#include <uapi/socket_numbers.h>
#include <zelvo/socket.h>
#include "support/kbpf_prog.h"

// The five-u64 shape of these prototypes is the type call_then takes, so a helper can be passed by
// name and its address turned into a call immediate by helper_imm. bpf_sysctl_get_name is also
// called directly, with its pointers widened by P.
u64 bpf_set_retval(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_local_storage(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_sysctl_set_new_value(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_sysctl_get_name(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

using namespace kprog;
using kbpf::exit_insn;
using kbpf::mov64_imm;
using kbpf::raw;

namespace {

// Going through unsigned long first makes a pointer narrower than 64 bits widen with zeros, so its
// upper half cannot be filled with copies of the sign bit.
u64 P(const void *p) { return (u64)(unsigned long)p; }

// The AT_ numbers are what goes into attach_type of bpf_attr. They are a different numbering from
// enum cgroup_bpf_attach_type, whose cg_ names index effective, progs, flags and the static keys,
// so the two must not be swapped.
constexpr u32 CGROUP_SKB = 8, CGROUP_SOCK = 9, CGROUP_DEVICE_T = 15;
constexpr u32 AT_INGRESS = 0, AT_EGRESS = 1, AT_SOCK_CREATE = 2, AT_DEVICE = 6;

// Sets r0 and exits. At most hooks tested here 0 refuses and 1 allows; egress also gives a meaning
// to 2 and 3.
kbpf::prog ret_n(int n) { return {mov64_imm(0, n), exit_insn()}; }

// Calls helper fn with r1 = arg, then returns n.
kbpf::prog call_then(u64 (*fn)(u64, u64, u64, u64, u64), s32 arg, int n)
{
	// The last move has to follow the call, because a helper leaves its own result in r0 and that
	// would otherwise become the program's answer.
	return {mov64_imm(1, arg), raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(fn)), mov64_imm(0, n),
		exit_insn()};
}

// Tests make groups with mkcg, attach through bpf() and then look straight into the kernel's
// structures with effective and entries. TearDown expects the static key of every attach point to
// be back at zero, so whatever a test attaches must be detached or go away with its group or link
// before then.
struct cgroup_bpf_test : bpf_prog_test {
	// gtest calls this again when the suite is repeated in one process. The static flag keeps a
	// second boot, and an init_mkdir of a directory that already exists, from happening.
	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		cgroup_test_boot();
		ktest_skb_boot();
		ASSERT_EQ(init_mkdir("/cgb", 0755), 0);
		ASSERT_EQ(init_mount("none", "/cgb", "cgroup2", 0, nullptr), 0);
	}
	// Paths below /cgb in the order they were made. A parent comes before its children, which is
	// why TearDown walks the list backwards: a group that still has children cannot be removed.
	std::vector<std::string> made;
	void SetUp() override
	{
		bpf_prog_test::SetUp();
		make_loadable({CGROUP_SKB, CGROUP_SOCK});
	}
	void TearDown() override
	{
		// Names files_test directly, so this call does not go through bpf_prog_test. The saved
		// program types, map type, JIT setting and credentials are put back by hand further down,
		// after the groups are gone and their deferred work has run.
		files_test::TearDown();
		for (auto it = made.rbegin(); it != made.rend(); ++it)
			init_rmdir(("/cgb" + *it).c_str());
		// Removing a directory does not finish the release of the group; part of it runs later as
		// work and RCU callbacks. The key counts below are meaningful only once that has run.
		drain();
		// A count left over here would also upset later tests, which compare absolute values such
		// as 3 after three attachments.
		for (int i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
			EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[i]), 0) << "attach point " << i;
		// A failed ASSERT returns from the test at once and can leave a filter installed whose
		// argument is a local variable of that test.
		alloc_fault_inject_reset();
		memcpy(bpf_prog_types, saved_types, sizeof(saved_types));
		bpf_map_types[BPF_MAP_TYPE_HASH] = nullptr;
		bpf_jit_enable = saved_jit;
		if (saved_cred)
			revert_creds(saved_cred);
	}
	static void drain()
	{
		// A callback can queue work and that work can wait for another grace period, so one pass
		// over the three steps may leave something pending. Repeating them lets such chains run
		// out.
		for (int i = 0; i < 6; i++) {
			cgroup_test_settle();
			ktest_run_work();
			rcu_test_end_grace_period();
		}
	}
	// A new group and a descriptor of its directory.
	int mkcg(const std::string &path)
	{
		// This is an EXPECT because ASSERT cannot be used in a function that returns a value. The
		// path is recorded in either case; TearDown ignores what init_rmdir returns.
		EXPECT_EQ(init_mkdir(("/cgb" + path).c_str(), 0755), 0);
		made.push_back(path);
		return cgfd(path);
	}
	// An empty path opens /cgb itself, which is how the device and sysctl tests reach the root
	// group. Nothing is added to made here, so programs attached to the root have to be detached
	// by the test.
	int cgfd(const std::string &path)
	{
		int fd = get_unused_fd_flags(0);
		struct file *f = filp_open(("/cgb" + path).c_str(), O_RDONLY | O_DIRECTORY, 0);
		EXPECT_FALSE(IS_ERR(f));
		fd_install((unsigned int)fd, f);
		return fd;
	}
	static struct cgroup *cg_of(const std::string &path)
	{
		// The walk starts at the root group's node and takes a relative path, so the leading slash
		// is skipped: "/a/b" is looked up as "a/b".
		struct kernfs_node *kn = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, path.c_str() + 1, nullptr);
		if (!kn)
			return nullptr;
		// The reference from the walk is dropped at once. The group returned is therefore borrowed
		// and may be used only while its directory exists.
		kernfs_put(kn);
		return (struct cgroup *)kn->priv;
	}
	static long attach(int cg, long prog, u32 type, u32 flags, long replace = 0)
	{
		// Starting from an all-zero union matters: a field not set here reaches bpf() as zero, and
		// replace defaults to zero for attachments that name no program to swap.
		union bpf_attr a = {};
		a.target_fd = (u32)cg;
		a.attach_bpf_fd = (u32)prog;
		a.attach_type = type;
		a.attach_flags = flags;
		a.replace_bpf_fd = (u32)replace;
		return bpf(BPF_PROG_ATTACH, a);
	}
	// A prog of 0 names no program. With a single, non-multi entry that still detaches whatever is
	// there, while a multi index refuses it with -EINVAL; the tests use both.
	static long detach(int cg, long prog, u32 type)
	{
		union bpf_attr a = {};
		a.target_fd = (u32)cg;
		a.attach_bpf_fd = (u32)prog;
		a.attach_type = type;
		return bpf(BPF_PROG_DETACH, a);
	}
	// The ids of the group's effective programs at an attach point.
	static std::vector<u32> effective(const std::string &path, enum cgroup_bpf_attach_type atype)
	{
		std::vector<u32> ids;
		// The array ends at the first item with a null prog. A placeholder slot is reported as id
		// 0, so a test can tell {0, q} from {q}.
		for (auto *item = cg_of(path)->bpf.effective[atype]->items; item->prog; item++)
			ids.push_back(item->prog == &dummy_bpf_prog ? 0 : item->prog->aux->id);
		return ids;
	}
	// Counts what is attached to this group itself. Inherited programs show up in effective but
	// not here.
	static int entries(const std::string &path, enum cgroup_bpf_attach_type atype)
	{
		int n = 0;
		for (struct hlist_node *e = cg_of(path)->bpf.progs[atype].first; e; e = e->next)
			n++;
		return n;
	}
	// Each call loads a separate program even when the code is identical, so two of them can be
	// told apart by id in the order checks.
	long skb_prog(int n = 1) { return load(ret_n(n), CGROUP_SKB, AT_EGRESS); }
	static u32 id_of(long fd) { return prog_of((int)fd)->aux->id; }
};

// The mode of an index is set by its first attachment and lasts until the list is empty. Each
// block below therefore detaches everything before the next one tries another mode.
TEST_F(cgroup_bpf_test, attach_flags_and_hierarchy_modes)
{
	int a = mkcg("/a");
	int b = mkcg("/a/b");
	long p = skb_prog(), q = skb_prog();
	ASSERT_GE(q, 0);
	// Override with multi, and replace without multi.
	EXPECT_EQ(attach(a, p, AT_EGRESS, BPF_F_ALLOW_OVERRIDE | BPF_F_ALLOW_MULTI), -EINVAL);
	EXPECT_EQ(attach(a, p, AT_EGRESS, BPF_F_REPLACE), -EINVAL);
	EXPECT_EQ(attach(a, p, 4, 0), -EINVAL) << "a socket-map attach type";
	// The refused attachments above must not have raised the key; otherwise the hook would stay
	// switched on with nothing to run.
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 0);

	// Exclusive parent: no child may attach.
	ASSERT_EQ(attach(a, p, AT_EGRESS, 0), 0);
	EXPECT_EQ(attach(b, q, AT_EGRESS, 0), -EPERM);
	EXPECT_EQ(attach(b, q, AT_EGRESS, BPF_F_ALLOW_MULTI), -EPERM);
	EXPECT_EQ(effective("/a/b", cg_egress), std::vector<u32>{id_of(p)}) << "inherited";
	// Mode mismatch on the group itself.
	EXPECT_EQ(attach(a, q, AT_EGRESS, BPF_F_ALLOW_MULTI), -EPERM);
	EXPECT_EQ(attach(a, q, AT_EGRESS, BPF_F_ALLOW_OVERRIDE), -EPERM);
	EXPECT_EQ(detach(a, 0, AT_EGRESS), 0);

	// Overridable parent: the child's own program displaces it.
	ASSERT_EQ(attach(a, p, AT_EGRESS, BPF_F_ALLOW_OVERRIDE), 0);
	ASSERT_EQ(attach(b, q, AT_EGRESS, 0), 0);
	// The child's array holds q alone because p was attached as overridable. The parent's own
	// array, checked next, is not touched by what the child does.
	EXPECT_EQ(effective("/a/b", cg_egress), std::vector<u32>{id_of(q)});
	EXPECT_EQ(effective("/a", cg_egress), std::vector<u32>{id_of(p)});
	EXPECT_EQ(detach(b, q, AT_EGRESS), 0);
	EXPECT_EQ(detach(a, p, AT_EGRESS), 0);

	// Multi parent: the child's programs, then the parent's.
	long r = skb_prog();
	ASSERT_EQ(attach(a, p, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	ASSERT_EQ(attach(b, q, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	ASSERT_EQ(attach(b, r, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	// A group's own programs come first in attach order, q then r, followed by the parent's p.
	EXPECT_EQ(effective("/a/b", cg_egress), (std::vector<u32>{id_of(q), id_of(r), id_of(p)}));
	EXPECT_EQ(attach(b, q, AT_EGRESS, BPF_F_ALLOW_MULTI), -EINVAL) << "the same program twice";
	// The key counts attachments, not the groups they take effect in: p on /a plus q and r on /a/b
	// make 3, although p also runs for /a/b. The refused second q added nothing.
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 3);
	// A multi index without a descriptor names nothing to detach.
	EXPECT_EQ(detach(b, 0, AT_EGRESS), -EINVAL);
	EXPECT_EQ(detach(b, p, AT_EGRESS), -ENOENT) << "attached to the parent, not here";
	EXPECT_EQ(detach(b, q, AT_EGRESS), 0);
	EXPECT_EQ(detach(b, r, AT_EGRESS), 0);
	EXPECT_EQ(detach(a, p, AT_EGRESS), 0);
	EXPECT_EQ(detach(a, p, AT_EGRESS), -ENOENT);
	EXPECT_EQ(cg_of("/a")->bpf.flags[cg_egress], 0) << "an empty list has no mode";
}

// Follows the program's reference count through a swap: the open descriptor holds one reference
// and the attachment another, so 2 while attached and 1 once displaced.
TEST_F(cgroup_bpf_test, replace_in_place_and_by_descriptor)
{
	int a = mkcg("/r");
	long p = skb_prog(), q = skb_prog(), r = skb_prog();
	struct bpf_prog *pp = prog_of((int)p);
	ASSERT_EQ(attach(a, p, AT_EGRESS, 0), 0);
	EXPECT_EQ(refs(pp), 2);
	// A second program without multi takes the first one's place.
	ASSERT_EQ(attach(a, q, AT_EGRESS, 0), 0);
	EXPECT_EQ(refs(pp), 1) << "the old program was released";
	// A swap reuses the existing entry, so the key stays at 1 and is not raised for q.
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 1);
	EXPECT_EQ(effective("/r", cg_egress), std::vector<u32>{id_of(q)});
	// A wrong or missing descriptor still detaches a mode-0 index.
	EXPECT_EQ(detach(a, 999, AT_EGRESS), 0);
	EXPECT_EQ(effective("/r", cg_egress), std::vector<u32>{});
	EXPECT_EQ(detach(a, 0, AT_EGRESS), -ENOENT);

	// With multi, replace names the program to swap.
	ASSERT_EQ(attach(a, p, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	ASSERT_EQ(attach(a, q, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	EXPECT_EQ(attach(a, r, AT_EGRESS, BPF_F_ALLOW_MULTI | BPF_F_REPLACE, r), -ENOENT) << "r is not attached";
	ASSERT_EQ(attach(a, r, AT_EGRESS, BPF_F_ALLOW_MULTI | BPF_F_REPLACE, p), 0);
	// r takes over the slot p had, so the order is r, q. A detach followed by an attach would have
	// given q, r.
	EXPECT_EQ(effective("/r", cg_egress), (std::vector<u32>{id_of(r), id_of(q)}));
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 2);
	EXPECT_EQ(detach(a, r, AT_EGRESS), 0);
	EXPECT_EQ(detach(a, q, AT_EGRESS), 0);
}

TEST_F(cgroup_bpf_test, sixty_four_entries_per_index)
{
	int a = mkcg("/m");
	std::vector<long> fds;
	// Sixty-five separate programs are needed because the same program cannot be attached twice to
	// one index; the last one exists only to be refused.
	for (int i = 0; i < 65; i++)
		fds.push_back(skb_prog());
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(attach(a, fds[i], AT_EGRESS, BPF_F_ALLOW_MULTI), 0) << i;
	EXPECT_EQ(attach(a, fds[64], AT_EGRESS, BPF_F_ALLOW_MULTI), -E2BIG);
	EXPECT_EQ(effective("/m", cg_egress).size(), 64u);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(detach(a, fds[i], AT_EGRESS), 0);
}

TEST_F(cgroup_bpf_test, pre_order_programs_run_first_outermost_first)
{
	int p = mkcg("/p");
	int c = mkcg("/p/c");
	long A = skb_prog(), B = skb_prog(), C = skb_prog(), D = skb_prog(), E = skb_prog();
	ASSERT_EQ(attach(p, A, AT_EGRESS, BPF_F_ALLOW_MULTI | BPF_F_PREORDER), 0);
	ASSERT_EQ(attach(p, B, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	ASSERT_EQ(attach(c, C, AT_EGRESS, BPF_F_ALLOW_MULTI | BPF_F_PREORDER), 0);
	ASSERT_EQ(attach(c, D, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	// Pre-order programs come first, parent before child: A, then C. The others follow with the
	// child before the parent: D, then B.
	EXPECT_EQ(effective("/p/c", cg_egress), (std::vector<u32>{id_of(A), id_of(C), id_of(D), id_of(B)}));
	// Two pre-order programs of one level keep their attach order.
	ASSERT_EQ(attach(c, E, AT_EGRESS, BPF_F_ALLOW_MULTI | BPF_F_PREORDER), 0);
	EXPECT_EQ(effective("/p/c", cg_egress),
		  (std::vector<u32>{id_of(A), id_of(C), id_of(E), id_of(D), id_of(B)}));
	// A group made now inherits the whole order.
	mkcg("/p/c/g");
	EXPECT_EQ(effective("/p/c/g", cg_egress),
		  (std::vector<u32>{id_of(A), id_of(C), id_of(E), id_of(D), id_of(B)}));
	for (long fd : {C, D, E})
		EXPECT_EQ(detach(c, fd, AT_EGRESS), 0);
	for (long fd : {A, B})
		EXPECT_EQ(detach(p, fd, AT_EGRESS), 0);
}

TEST_F(cgroup_bpf_test, query_counts_and_short_buffers)
{
	int a = mkcg("/q");
	long p = skb_prog(), q = skb_prog(), r = skb_prog();
	for (long fd : {p, q, r})
		ASSERT_EQ(attach(a, fd, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	// Returns the attribute as the kernel left it and hands the call's result back through ret,
	// since both are checked. BUF is zeroed before the call so that a slot the kernel did not fill
	// reads as id 0; the two-slot query relies on this for its third id.
	auto query = [&](u32 type, u32 cnt, u32 qflags, bool with_flags, long *ret) {
		union bpf_attr at = {};
		at.query.target_fd = (u32)a;
		at.query.attach_type = type;
		at.query.query_flags = qflags;
		at.query.prog_ids = uptr(BUF);
		at.query.prog_cnt = cnt;
		// A zero address means the flags of the single programs are not asked for, which is a
		// different request and not just a missing output.
		at.query.prog_attach_flags = with_flags ? uptr(VAL) : 0;
		put_user_bytes(BUF, std::string(64, '\0'));
		*ret = bpf(BPF_PROG_QUERY, at);
		return read_back();
	};
	auto ids = [&](int n) {
		std::vector<u32> v(n);
		std::string s = get_user_bytes(BUF, n * 4);
		memcpy(v.data(), s.data(), n * 4);
		return v;
	};
	long ret;
	union bpf_attr out = query(AT_EGRESS, 8, 0, true, &ret);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ((u32)out.query.prog_cnt, 3u);
	EXPECT_EQ((u32)out.query.attach_flags, BPF_F_ALLOW_MULTI);
	EXPECT_EQ(ids(3), (std::vector<u32>{id_of(p), id_of(q), id_of(r)}));
	// One flags word comes back per program, in the order of the ids. The last of the three is
	// checked, which shows the copy went on to the end.
	u32 f[3];
	memcpy(f, get_user_bytes(VAL, 12).data(), 12);
	EXPECT_EQ(f[2], BPF_F_ALLOW_MULTI);

	// Fewer slots than programs: the slots filled, the full count, -ENOSPC.
	out = query(AT_EGRESS, 2, 0, false, &ret);
	EXPECT_EQ(ret, -ENOSPC);
	EXPECT_EQ((u32)out.query.prog_cnt, 3u);
	EXPECT_EQ(ids(3), (std::vector<u32>{id_of(p), id_of(q), 0}));
	out = query(AT_EGRESS, 2, BPF_F_QUERY_EFFECTIVE, false, &ret);
	EXPECT_EQ(ret, -ENOSPC);
	EXPECT_EQ((u32)out.query.attach_flags, 0u) << "effective queries report no mode";
	query(AT_EGRESS, 2, BPF_F_QUERY_EFFECTIVE, true, &ret);
	EXPECT_EQ(ret, -EINVAL) << "effective with per-program flags";

	// Attach point 0 is a group attach type like any other.
	out = query(AT_INGRESS, 4, 0, false, &ret);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ((u32)out.query.prog_cnt, 0u);

	// Security-hook programs: nothing, and no mode.
	out = query(43, 0, 0, false, &ret);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ((u32)out.query.prog_cnt, 0u);
	EXPECT_EQ((u32)out.query.attach_flags, 0u);
	query(43, 4, 0, false, &ret);
	EXPECT_EQ(ret, -EINVAL) << "ids asked for without their flags";
	query(5, 4, 0, false, &ret);
	EXPECT_EQ(ret, -EINVAL);
	// The command itself refuses other attach types too.
	union bpf_attr other = {};
	// Here cgroup_bpf_prog_query is called directly, without the dispatch in bpf(), so the refusal
	// must come from its own check of the attach type. The attribute is copied to user memory
	// because the function also takes its user address.
	other.query.target_fd = (u32)a;
	other.query.attach_type = 5;
	put_user_bytes(ATTR, std::string((const char *)&other, sizeof(other)));
	EXPECT_EQ(cgroup_bpf_prog_query(&other, (union bpf_attr __user *)uptr(ATTR)), -EINVAL);
	union bpf_attr bad_flags = {};
	bad_flags.query.target_fd = (u32)a;
	bad_flags.query.attach_type = AT_EGRESS;
	// The count and the id buffer are good in this request, so the address for the flags is the
	// one thing that can fail.
	bad_flags.query.prog_cnt = 3;
	bad_flags.query.prog_ids = uptr(BUF);
	bad_flags.query.prog_attach_flags = 0xc0000000ULL;
	EXPECT_EQ(bpf(BPF_PROG_QUERY, bad_flags), -EFAULT) << "per-program flags to a bad address";
	union bpf_attr bad = {};
	bad.query.target_fd = (u32)a;
	bad.query.attach_type = AT_EGRESS;
	bad.query.prog_cnt = 3;
	bad.query.prog_ids = 0xc0000000ULL;
	EXPECT_EQ(bpf(BPF_PROG_QUERY, bad), -EFAULT) << "ids to an address that is not the caller's";
	for (long fd : {p, q, r})
		EXPECT_EQ(detach(a, fd, AT_EGRESS), 0);
}

// Fails the allocation numbered *arg (1: the next one) and every one after it.
bool fail_from(gfp_t, unsigned int, void *arg)
{
	// The counter goes on below zero, so once one allocation has failed the later ones fail too.
	// With 3 the first two calls see 2 and 1 and go through, and the third sees 0 and fails.
	auto *left = (int *)arg;
	return --*left <= 0;
}

// Each case limits how many allocations succeed, runs one operation and lifts the limit before
// looking at the result, so that the checks and the clean-up can allocate again.
TEST_F(cgroup_bpf_test, allocation_failures_keep_arrays_consistent)
{
	int a = mkcg("/f");
	mkcg("/f/x");
	long p = skb_prog(), q = skb_prog();
	ASSERT_EQ(attach(a, p, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	// The pointer is kept, not the contents: finding the same pointer after the failure proves
	// that no new array was published, even one with equal programs.
	struct bpf_prog_array *before = cg_of("/f/x")->bpf.effective[cg_egress];

	// The entry and the group's array are had, the child's array is not:
	// neither group publishes.
	struct bpf_prog_array *own = cg_of("/f")->bpf.effective[cg_egress];
	int left = 3;
	alloc_fault_inject_filter(fail_from, &left);
	EXPECT_EQ(attach(a, q, AT_EGRESS, BPF_F_ALLOW_MULTI), -ENOMEM);
	alloc_fault_inject_reset();
	EXPECT_EQ(cg_of("/f/x")->bpf.effective[cg_egress], before);
	EXPECT_EQ(cg_of("/f")->bpf.effective[cg_egress], own);
	// An array computed for the group but not put to use must not stay parked here after the
	// failure.
	EXPECT_EQ(cg_of("/f")->bpf.inactive, nullptr);
	EXPECT_EQ(effective("/f", cg_egress), std::vector<u32>{id_of(p)});
	EXPECT_EQ(entries("/f", cg_egress), 1);
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 1);

	// No entry for the attachment: nothing changes.
	left = 1;
	alloc_fault_inject_filter(fail_from, &left);
	EXPECT_EQ(attach(a, q, AT_EGRESS, BPF_F_ALLOW_MULTI), -ENOMEM);
	alloc_fault_inject_reset();
	EXPECT_EQ(entries("/f", cg_egress), 1);
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 1);

	// A new group whose inherited array cannot be had is not made.
	auto *fresh = (struct cgroup *)kzalloc(sizeof(struct cgroup), GFP_KERNEL);
	// This group is built by hand and never linked into the tree. The parent pointer is what lets
	// cgroup_bpf_inherit find the ancestors whose programs it takes over.
	fresh->self.parent = &cg_of("/f")->self;
	left = 1000;
	// Lets everything through and counts the calls, which gives the exact number of allocations a
	// successful inherit makes. That number is then used to make the last one fail.
	auto count_only = [](gfp_t, unsigned int, void *arg) {
		(*(int *)arg)++;
		return false;
	};
	int total = 0;
	alloc_fault_inject_filter(count_only, &total);
	mutex_lock(&cgroup_config_mutex);
	ASSERT_EQ(cgroup_bpf_inherit(fresh), 0);
	mutex_unlock(&cgroup_config_mutex);
	alloc_fault_inject_reset();
	EXPECT_EQ(fresh->bpf.effective[cg_egress]->items[0].prog, prog_of((int)p));
	for (int i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++) {
		// The arrays are freed and cleared so that the same group can be inherited a second time,
		// and so that a null found after the failing call means something.
		bpf_prog_array_free(fresh->bpf.effective[i]);
		fresh->bpf.effective[i] = nullptr;
	}
	percpu_ref_exit(&fresh->bpf.refcnt);
	// A successful inherit holds a reference on every ancestor. This group is not released in the
	// ordinary way, so the references are given back here, from the parent up to the root. After
	// the failing call below nothing has to be given back.
	for (struct cgroup *up = cg_of("/f"); up; up = cgroup_parent(up))
		percpu_ref_put(&up->bpf.refcnt);
	// The inherited array is the last allocation.
	left = total;
	alloc_fault_inject_filter(fail_from, &left);
	mutex_lock(&cgroup_config_mutex);
	EXPECT_EQ(cgroup_bpf_inherit(fresh), -ENOMEM);
	mutex_unlock(&cgroup_config_mutex);
	alloc_fault_inject_reset();
	// The failed call must have undone the arrays it had already set up; the plain kfree that
	// follows would not release them.
	for (int i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		EXPECT_EQ(fresh->bpf.effective[i], nullptr) << i;
	kfree(fresh);

	// A detach that cannot compute arrays still detaches: the slot runs the placeholder.
	ASSERT_EQ(attach(a, q, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	left = 1;
	alloc_fault_inject_filter(fail_from, &left);
	EXPECT_EQ(detach(a, p, AT_EGRESS), 0);
	alloc_fault_inject_reset();
	// With no memory for new arrays, p's slot is overwritten in the existing ones, in the group
	// and in its child. The slot remains, so q keeps its place behind it.
	EXPECT_EQ(effective("/f/x", cg_egress), (std::vector<u32>{0, id_of(q)}));
	EXPECT_EQ(effective("/f", cg_egress), (std::vector<u32>{0, id_of(q)}));
	EXPECT_EQ(refs(prog_of((int)p)), 1) << "released all the same";
	// Placeholders are neither counted nor listed.
	EXPECT_EQ(bpf_prog_array_length(cg_of("/f")->bpf.effective[cg_egress]), 1);
	EXPECT_EQ(detach(a, q, AT_EGRESS), 0);
	// This detach could allocate, so new arrays were computed and the placeholder is gone as well:
	// the list is empty, not {0}.
	EXPECT_EQ(effective("/f/x", cg_egress), std::vector<u32>{});
}


/* ---- Links ---- */

TEST_F(cgroup_bpf_test, links_update_in_place_and_outlive_their_group)
{
	int a = mkcg("/l");
	mkcg("/l/k");
	// A program of another type, loaded just to be refused as a replacement in the link.
	long p = skb_prog(), q = skb_prog(), other = load(ret_n(1), CGROUP_SOCK, AT_SOCK_CREATE);
	union bpf_attr la = {};
	la.link_create.prog_fd = (u32)p;
	la.link_create.target_fd = (u32)a;
	la.link_create.attach_type = AT_EGRESS;
	la.link_create.flags = 1;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, la), -EINVAL) << "link-create flags";
	la.link_create.flags = 0;
	long lfd = bpf(BPF_LINK_CREATE, la);
	ASSERT_GE(lfd, 0);
	ASSERT_EQ(attach(a, q, AT_EGRESS, BPF_F_ALLOW_MULTI), 0);
	EXPECT_EQ(attach(a, q, AT_EGRESS, 0), -EPERM) << "links make the index multi";
	// The link's program stands in the array like a directly attached one, in the order of
	// attachment, and the child group inherits it in the same way.
	EXPECT_EQ(effective("/l/k", cg_egress), (std::vector<u32>{id_of(p), id_of(q)}));
	u64 id = cg_of("/l")->kn->id;
	EXPECT_EQ(fdinfo_text((int)lfd).substr(fdinfo_text((int)lfd).find("cgroup_id")),
		  "cgroup_id:\t" + std::to_string(id) + "\nattach_type:\t1\n");
	// Asks the kernel afresh on each call, so the same lambda shows the group id while the group
	// lives and 0 after it has died.
	auto link_info = [&]() {
		union bpf_attr ia = {};
		ia.info.bpf_fd = (u32)lfd;
		ia.info.info_len = 64;
		ia.info.info = uptr(INFO);
		put_user_bytes(INFO, std::string(64, '\0'));
		EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, ia), 0);
		struct bpf_link_info info;
		memcpy(&info, get_user_bytes(INFO, 64).data(), 64);
		return info;
	};
	EXPECT_EQ((u32)link_info().type, 3u);
	EXPECT_EQ((u64)link_info().cgroup.cgroup_id, id);
	EXPECT_EQ((u32)link_info().cgroup.attach_type, AT_EGRESS);

	// The old program is passed together with flag 4, and without one both stay zero. With the
	// flag the update goes through only if old_fd is what the link holds now.
	auto update = [&](long new_fd, long old_fd) {
		union bpf_attr u = {};
		u.link_update.link_fd = (u32)lfd;
		u.link_update.new_prog_fd = (u32)new_fd;
		u.link_update.old_prog_fd = (u32)old_fd;
		u.link_update.flags = old_fd ? 4 : 0;
		return bpf(BPF_LINK_UPDATE, u);
	};
	long r = skb_prog();
	// Kept to show that an update writes the new program into the array already in use: the
	// pointer is the same afterwards although the first id has changed.
	struct bpf_prog_array *before = cg_of("/l/k")->bpf.effective[cg_egress];
	EXPECT_EQ(update(r, q), -EPERM) << "q is not the link's program";
	EXPECT_EQ(update(other, 0), -EINVAL) << "another program type";
	ASSERT_EQ(update(r, p), 0);
	EXPECT_EQ(cg_of("/l/k")->bpf.effective[cg_egress], before) << "the slot changed in place";
	EXPECT_EQ(effective("/l/k", cg_egress), (std::vector<u32>{id_of(r), id_of(q)}));
	EXPECT_EQ(refs(prog_of((int)p)), 1);

	// The group goes while the link stays open.
	EXPECT_EQ(detach(a, q, AT_EGRESS), 0);
	init_rmdir("/cgb/l/k");
	close_fd(a);
	// The groups are removed by the test itself from here on, so TearDown has nothing left to
	// remove.
	made.clear();
	ASSERT_EQ(init_rmdir("/cgb/l"), 0);
	drain();
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 0) << "the release took the link's entry";
	EXPECT_EQ(update(q, 0), -ENOLINK);
	EXPECT_EQ(fdinfo_text((int)lfd).substr(fdinfo_text((int)lfd).find("cgroup_id")),
		  "cgroup_id:\t0\nattach_type:\t1\n");
	EXPECT_EQ((u64)link_info().cgroup.cgroup_id, 0u);
	union bpf_attr d = {};
	d.link_detach.link_fd = (u32)lfd;
	EXPECT_EQ(bpf(BPF_LINK_DETACH, d), 0) << "nothing left to detach";
	EXPECT_EQ(close_fd(lfd), 0);
}

TEST_F(cgroup_bpf_test, closing_a_link_detaches_it)
{
	int a = mkcg("/lc");
	long p = skb_prog();
	union bpf_attr la = {};
	la.link_create.prog_fd = (u32)p;
	la.link_create.target_fd = (u32)a;
	la.link_create.attach_type = AT_EGRESS;
	long lfd = bpf(BPF_LINK_CREATE, la);
	ASSERT_GE(lfd, 0);
	EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key[cg_egress]), 1);
	// p is in force through the link, but a detach that names the program looks for a direct
	// attachment and finds none. Closing the link's descriptor is what takes the entry away.
	EXPECT_EQ(detach(a, p, AT_EGRESS), -ENOENT) << "a link's entry is not the program's";
	EXPECT_EQ(close_fd(lfd), 0);
	drain();
	EXPECT_EQ(effective("/lc", cg_egress), std::vector<u32>{});
	EXPECT_EQ(cg_of("/lc")->bpf.flags[cg_egress], 0);
}

/* ---- Hooks ---- */

// A full socket of a family in a group, enough for the entry points.
struct fake_sock {
	// sk points at this member, so a fake_sock must stay where it was built: a copy would share sk
	// and free it twice.
	struct proto prot = {};
	struct sock *sk;
	explicit fake_sock(struct cgroup *cg, u16 family = AF_INET)
	{
		sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
		sk->skc_family = family;
		// A closed socket still counts as a full one. The packet test changes the state to
		// time-wait to get a socket that does not.
		sk->skc_state = SK_ST_CLOSE;
		sk->skc_prot = &prot;
		sk->skc_net = &init_net;
		// The socket option hooks lock the socket, and the lock needs a wait queue head that has
		// been set up; zeroed memory is not enough for it.
		init_waitqueue_head(&sk->sk_lock.wq);
		// Stored without taking a reference, and the destructor drops none. The group has to
		// outlive its use through this socket.
		sk->sk_cgrp_data.cgroup.cgroup = cg;
	}
	~fake_sock() { kfree(sk); }
};

TEST_F(cgroup_bpf_test, packet_results_and_congestion_bits)
{
	int a = mkcg("/pk");
	fake_sock fs(cg_of("/pk"));
	struct sk_buff *skb = __alloc_skb(256, GFP_KERNEL, 0, -1);
	ASSERT_NE(skb, nullptr);
	// Leaves data 20 bytes past the network header with 20 of the 40 bytes in len. A filter that
	// moves data back to the header for its programs has to undo that, and the checks on data and
	// len would show it if it did not.
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	skb_put(skb, 40);
	skb_pull(skb, 20);
	unsigned char *data = skb->data;
	unsigned int len = skb->len;

	// On egress bit 0 of the answer allows and bit 1 signals congestion: 3 gives 2, 2 gives 1, 1
	// gives 0 and 0 gives -EPERM. On ingress the table has just 0 and 1, refuse and allow.
	struct {
		u32 type;
		int prog_ret;
		int result;
	} cases[] = {
		{AT_EGRESS, 1, 0},	   {AT_EGRESS, 3, 2 /* sent, congestion */}, {AT_EGRESS, 2, 1 /* dropped, congestion */},
		{AT_EGRESS, 0, -EPERM}, {AT_INGRESS, 0, -EPERM},		     {AT_INGRESS, 1, 0},
	};
	for (auto &c : cases) {
		long p = load(ret_n(c.prog_ret), CGROUP_SKB, c.type);
		ASSERT_EQ(attach(a, p, c.type, 0), 0);
		// The attachment is made with the attach_type number but the hook is run by its table
		// index, so the matching index is picked here.
		enum cgroup_bpf_attach_type at = c.type == AT_EGRESS ? cg_egress : cg_ingress;
		EXPECT_EQ(__cgroup_bpf_run_filter_skb(fs.sk, skb, at), c.result) << c.type << " " << c.prog_ret;
		EXPECT_EQ(skb->data, data) << "the packet leaves as it came";
		EXPECT_EQ(skb->len, len);
		EXPECT_EQ(skb->sk, nullptr);
		// Emptying the index after each case lets the next program attach in mode 0 and keeps it
		// the only one that runs.
		EXPECT_EQ(detach(a, 0, c.type), 0);
	}

	// Other families and sockets that are not full never reach the programs.
	long deny = load(ret_n(0), CGROUP_SKB, AT_INGRESS);
	ASSERT_EQ(attach(a, deny, AT_INGRESS, 0), 0);
	fake_sock unix_sock(cg_of("/pk"), AF_UNIX);
	EXPECT_EQ(__cgroup_bpf_run_filter_skb(unix_sock.sk, skb, cg_ingress), 0);
	int alen = 16;
	// The refusing program is attached at this same index, so a result of 0 shows that the family
	// check returned before any program ran, and before the null address mattered.
	EXPECT_EQ(__cgroup_bpf_run_filter_sock_addr(unix_sock.sk, nullptr, &alen, cg_ingress, nullptr, nullptr), 0);
	fs.sk->skc_state = SK_ST_TIME_WAIT;
	EXPECT_EQ(__cgroup_bpf_run_filter_skb(fs.sk, skb, cg_ingress), 0);
	// Back to a full socket, the same call is refused. That proves the program was live and the
	// zeros above came from the checks on the socket.
	fs.sk->skc_state = SK_ST_CLOSE;
	EXPECT_EQ(__cgroup_bpf_run_filter_skb(fs.sk, skb, cg_ingress), -EPERM);
	EXPECT_EQ(detach(a, 0, AT_INGRESS), 0);
	kfree_skb(skb);
}

TEST_F(cgroup_bpf_test, retval_helpers_choose_the_error_and_can_allow_again)
{
	int a = mkcg("/rv");
	fake_sock fs(cg_of("/rv"));
	// The program refuses by returning 0, but has set an error of its own first, so the caller
	// gets -EACCES in place of the usual -EPERM.
	long eacces = load(call_then(bpf_set_retval, -EACCES, 0), CGROUP_SOCK, AT_SOCK_CREATE);
	ASSERT_EQ(attach(a, eacces, AT_SOCK_CREATE, BPF_F_ALLOW_MULTI), 0);
	EXPECT_EQ(__cgroup_bpf_run_filter_sk(fs.sk, cg_sock_create), -EACCES);
	EXPECT_EQ(detach(a, eacces, AT_SOCK_CREATE), 0);

	long deny = load(ret_n(0), CGROUP_SOCK, AT_SOCK_CREATE);
	// Runs after deny because it is attached second. Both programs run, and by setting the value
	// back to 0 and returning 1 the later one turns the earlier refusal into success.
	long allow_again = load(call_then(bpf_set_retval, 0, 1), CGROUP_SOCK, AT_SOCK_CREATE);
	ASSERT_EQ(attach(a, deny, AT_SOCK_CREATE, BPF_F_ALLOW_MULTI), 0);
	EXPECT_EQ(__cgroup_bpf_run_filter_sk(fs.sk, cg_sock_create), -EPERM);
	ASSERT_EQ(attach(a, allow_again, AT_SOCK_CREATE, BPF_F_ALLOW_MULTI), 0);
	EXPECT_EQ(__cgroup_bpf_run_filter_sk(fs.sk, cg_sock_create), 0);
	EXPECT_EQ(current->bpf_ctx, nullptr) << "the run context is restored";
	EXPECT_EQ(detach(a, deny, AT_SOCK_CREATE), 0);
	EXPECT_EQ(detach(a, allow_again, AT_SOCK_CREATE), 0);
}

TEST_F(cgroup_bpf_test, device_checks_run_the_task_groups_programs)
{
	EXPECT_EQ(__cgroup_bpf_check_dev_permission(2, 1, 3, 2, cg_device), 0) << "nothing attached anywhere";
	// The check has no group argument: it goes by the current task. A program on the root is
	// effective for it through inheritance wherever the task sits.
	int root = cgfd("");
	long deny = load(ret_n(0), CGROUP_DEVICE_T, AT_DEVICE);
	ASSERT_GE(deny, 0);
	ASSERT_EQ(attach(root, deny, AT_DEVICE, 0), 0);
	EXPECT_EQ(__cgroup_bpf_check_dev_permission(2, 1, 3, 2, cg_device), -EPERM);
	EXPECT_EQ(detach(root, deny, AT_DEVICE), 0);
}


// Sets the address length the caller gets back to 5, then answers n.
kbpf::prog set_addr_len(int n)
{
	// The program is given the kernel's own record in r1, so the offset is taken from the kernel
	// structure and not from the layout programs normally see.
	return {raw(BPF_ST | BPF_MEM | BPF_W, 1, 0, __builtin_offsetof(struct bpf_sock_addr_kern, uaddrlen), 5),
		mov64_imm(0, n), exit_insn()};
}

TEST_F(cgroup_bpf_test, address_length_goes_back_only_when_allowed)
{
	int a = mkcg("/ad");
	fake_sock fs(cg_of("/ad"));
	make_loadable({18});
	struct sockaddr_storage addr = {};
	addr.ss_family = AF_INET;
	for (int answer : {0, 1}) {
		long p = load(set_addr_len(answer), 18, 8);
		ASSERT_EQ(attach(a, p, 8, 0), 0);
		// Set again in each round, since an allowed call overwrites it: the refusing program
		// leaves 16, the allowing one brings back 5.
		int len = 16;
		EXPECT_EQ(__cgroup_bpf_run_filter_sock_addr(fs.sk, (struct sockaddr *)&addr, &len, cg_bind4, nullptr,
							    nullptr),
			  answer ? 0 : -EPERM);
		EXPECT_EQ(len, answer ? 5 : 16);
		EXPECT_EQ(detach(a, 0, 8), 0);
	}
}

// Replies with the event's operation code, then answers n.
kbpf::prog reply_op(int n)
{
	// op is a single byte in the kernel record while reply is a 32-bit word, so the load is a byte
	// load and the store a word store.
	return {raw(BPF_LDX | BPF_MEM | BPF_B, 2, 1, __builtin_offsetof(struct bpf_sock_ops_kern, op), 0),
		raw(BPF_STX | BPF_MEM | BPF_W, 1, 2, __builtin_offsetof(struct bpf_sock_ops_kern, reply), 0),
		mov64_imm(0, n), exit_insn()};
}

TEST_F(cgroup_bpf_test, tcp_events_take_the_reply_of_the_sockets_group)
{
	int a = mkcg("/so");
	fake_sock fs(cg_of("/so"));
	make_loadable({13});
	EXPECT_EQ(tcp_call_sock_ops(fs.sk, TCP_SOCK_OPS_NEEDS_ECN), -1) << "nothing attached anywhere";
	auto *req = (struct request_sock *)kzalloc(sizeof(struct request_sock), GFP_KERNEL);
	// This state marks the socket as a connection request. It has no group of its own, so the
	// event has to be taken to the group of rsk_listener.
	req->__req_common.skc_state = SK_ST_NEW_SYN_RECV;
	for (int answer : {0, 1}) {
		long p = load(reply_op(answer), 13, 3);
		ASSERT_EQ(attach(a, p, 3, 0), 0);
		// The reply counts only if the program allows. When it answers 0 the caller gets -1, the
		// same as with nothing attached.
		EXPECT_EQ(tcp_call_sock_ops(fs.sk, TCP_SOCK_OPS_NEEDS_ECN), answer ? TCP_SOCK_OPS_NEEDS_ECN : -1);
		req->rsk_listener = fs.sk;
		EXPECT_EQ(tcp_call_sock_ops(req_to_sk(req), TCP_SOCK_OPS_RWND_INIT), answer ? TCP_SOCK_OPS_RWND_INIT : -1)
			<< "a request asks its listener's group";
		req->rsk_listener = nullptr;
		EXPECT_EQ(tcp_call_sock_ops(req_to_sk(req), TCP_SOCK_OPS_RWND_INIT), -1) << "an orphaned request";
		EXPECT_EQ(detach(a, 0, 3), 0);
	}
	kfree(req);
}

TEST_F(cgroup_bpf_test, attach_refuses_mixed_arguments)
{
	mkcg("/mx");
	struct cgroup *cg = cg_of("/mx");
	struct bpf_prog *p = prog_of((int)skb_prog());
	// Lives on the stack, which is acceptable because every call it is passed to must be refused.
	// The empty array checked at the end confirms that nothing was attached.
	struct bpf_cgroup_link link = {};
	link.link.prog = p;
	// These functions are called below the level of bpf(), which is the way to hand them
	// combinations such as a link and a program together. The caller then has to take the mutex
	// itself.
	mutex_lock(&cgroup_config_mutex);
	EXPECT_EQ(__cgroup_bpf_attach(cg, p, nullptr, &link, AT_EGRESS, BPF_F_ALLOW_MULTI), -EINVAL)
		<< "a link and a program";
	EXPECT_EQ(__cgroup_bpf_attach(cg, nullptr, p, &link, AT_EGRESS, BPF_F_ALLOW_MULTI | BPF_F_REPLACE), -EINVAL)
		<< "a link and a replace program";
	EXPECT_EQ(__cgroup_bpf_attach(cg, p, p, nullptr, AT_EGRESS, BPF_F_ALLOW_MULTI), -EINVAL)
		<< "a replace program without the flag";
	EXPECT_EQ(__cgroup_bpf_attach(cg, p, nullptr, nullptr, 35, 0), -EINVAL) << "past the table";
	EXPECT_EQ(__cgroup_bpf_attach(cg, p, nullptr, nullptr, 4, 0), -EINVAL) << "not a group attach type";
	EXPECT_EQ(__cgroup_bpf_detach(cg, p, &link, AT_EGRESS), -EINVAL) << "both named";
	EXPECT_EQ(__cgroup_bpf_detach(cg, p, nullptr, 35), -EINVAL);
	mutex_unlock(&cgroup_config_mutex);
	EXPECT_EQ(effective("/mx", cg_egress), std::vector<u32>{});
}

TEST_F(cgroup_bpf_test, programs_reach_the_storage_of_their_attachment)
{
	union bpf_attr ma = {};
	ma.map_type = BPF_MAP_TYPE_CGROUP_STORAGE;
	ma.key_size = sizeof(struct bpf_cgroup_storage_key);
	ma.value_size = 8;
	long map_fd = bpf(BPF_MAP_CREATE, ma);
	ASSERT_GE(map_fd, 0);
	// r1 = the map; r0 = its storage; *r0 = 77; allow.
	kbpf::prog code;
	// The loader turns the descriptor in this two-slot load into the map itself, which is also how
	// the map gets into used_maps below.
	kbpf::ld64(code, 1, (u32)map_fd, BPF_PSEUDO_MAP_FD);
	code.push_back(mov64_imm(2, 0));
	code.push_back(raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(bpf_get_local_storage)));
	// The helper returns the address of the storage in r0, so the 8-byte store goes through r0. It
	// has to come before the next move, which replaces that address with the answer 1.
	code.push_back(raw(BPF_ST | BPF_MEM | BPF_DW, 0, 0, 0, 77));
	code.push_back(mov64_imm(0, 1));
	code.push_back(exit_insn());
	long p = load(code, CGROUP_DEVICE_T, AT_DEVICE);
	ASSERT_GE(p, 0);
	struct bpf_map *map = prog_of((int)p)->aux->used_maps[0];
	// What the verifier records of a program that uses a storage map.
	ASSERT_EQ(bpf_cgroup_storage_assign(prog_of((int)p)->aux, map), 0);

	int root = cgfd("");
	u64 root_id = cgrp_dfl_root.cgrp.kn->id;
	ASSERT_EQ(attach(root, p, AT_DEVICE, 0), 0);
	// The storage is found under the root's node id and the attach type. The same program attached
	// elsewhere would get another one.
	struct bpf_cgroup_storage *st = bpf_cgroup_storage_find(map, root_id, AT_DEVICE);
	ASSERT_NE(st, nullptr) << "made at attach time under (group, attach type)";
	EXPECT_EQ(*(u64 *)st->buf->data, 0u);
	EXPECT_EQ(__cgroup_bpf_check_dev_permission(2, 1, 3, 2, cg_device), 0);
	EXPECT_EQ(*(u64 *)st->buf->data, 77u);
	// The array slot carries the storage pointer next to the program; this is how a run finds the
	// storage of its own attachment.
	EXPECT_EQ(cgrp_dfl_root.cgrp.bpf.effective[cg_device]->items[0].cgroup_storage[0], st);
	// Detaching does not end the storage; it belongs to the map. The program holds the map, so the
	// program, the map and then the deferred work all have to go before the group's list is empty.
	EXPECT_EQ(detach(root, p, AT_DEVICE), 0);
	close_fd(p);
	close_fd(map_fd);
	drain();
	EXPECT_TRUE(list_empty(&cgrp_dfl_root.cgrp.bpf.storages)) << "the map's end took the storage";
}

/* ---- Sysctls ---- */

struct handler_seen {
	int calls, write;
	std::string value;
};
// A global, because the handler's arguments carry nothing of the test. It must be reset before a
// test relies on the counts.
handler_seen seen_by_handler;

int recording_handler(const struct ctl_table *, int write, void *buffer, size_t *lenp, loff_t *)
{
	seen_by_handler.calls++;
	if (!write) {
		// A read gives at most what the caller has room for and reports the length through lenp.
		// The text is the two bytes of "5\n", without an ending zero.
		size_t n = min(*lenp, (size_t)2);
		memcpy(buffer, "5\n", n);
		*lenp = n;
		return 0;
	}
	seen_by_handler.write = write;
	seen_by_handler.value.assign((const char *)buffer, *lenp);
	return 0;
}

// Stores "42" on the stack and makes it the new value; allows.
kbpf::prog set_new_value_42()
{
	using namespace kbpf;
	// The context is kept in r6, since r1 to r5 do not survive a helper call. The text lies at
	// r10-8 and r10-7 and is passed with length 2, without an ending zero. The helper's result is
	// dropped, so the program still allows when setting a value fails.
	return {mov64_reg(6, 1),
		raw(BPF_ST | BPF_MEM | BPF_B, 10, 0, -8, '4'),
		raw(BPF_ST | BPF_MEM | BPF_B, 10, 0, -7, '2'),
		mov64_reg(1, 6),
		mov64_reg(2, 10),
		alu64_imm(BPF_ADD, 2, -8),
		mov64_imm(3, 2),
		raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(bpf_sysctl_set_new_value)),
		mov64_imm(0, 1),
		exit_insn()};
}

TEST_F(cgroup_bpf_test, sysctl_programs_replace_the_written_value)
{
	int root = cgfd("");
	long p = load(set_new_value_42(), 23, 18);
	ASSERT_GE(p, 0);
	ASSERT_EQ(attach(root, p, 18, 0), 0);
	struct ctl_table table = {};
	table.procname = "v";
	table.proc_handler = recording_handler;
	seen_by_handler = {};

	// The filter gets the address of buf and may put another buffer in its place. The test
	// therefore frees whatever pointer comes back, with kvfree.
	char *buf = (char *)kvzalloc(8, GFP_KERNEL);
	// Two bytes are copied, the digit and its zero, but count is 1 because the length of a written
	// value does not include the zero.
	memcpy(buf, "7", 2);
	size_t count = 1;
	loff_t pos = 0;
	EXPECT_EQ(__cgroup_bpf_run_filter_sysctl(nullptr, &table, 1, &buf, &count, &pos, cg_sysctl), 0);
	// The filter itself does not write the value. The one call of the handler is a read, and the
	// replaced buffer and count are left for the caller to use.
	EXPECT_EQ(seen_by_handler.calls, 1) << "the current value was read for the programs";
	ASSERT_EQ(count, 2u);
	EXPECT_EQ(std::string(buf, count), "42");
	kvfree(buf);

	// A read has no new value: the program's set fails and the buffer stays.
	buf = (char *)kvzalloc(8, GFP_KERNEL);
	char *orig = buf;
	count = 8;
	EXPECT_EQ(__cgroup_bpf_run_filter_sysctl(nullptr, &table, 0, &buf, &count, &pos, cg_sysctl), 0);
	EXPECT_EQ(buf, orig);
	EXPECT_EQ(count, 8u);
	kvfree(buf);
	EXPECT_EQ(detach(root, p, 18), 0);
}

TEST_F(cgroup_bpf_test, sysctl_name_and_value_copies)
{
	static struct ctl_table c_table[] = {{.procname = "c", .data = nullptr, .maxlen = 0, .mode = 0644,
					      .type = 0, .proc_handler = recording_handler, .poll = nullptr,
					      .extra1 = nullptr, .extra2 = nullptr}};
	// The full name is put together from the directory "a/b" and the entry "c": 5 characters, or 6
	// bytes with the ending zero, so 16 bytes are enough and 4 are not. With flag 1 just the
	// entry's own name is returned.
	struct ctl_table_header *h = register_sysctl_sz("a/b", c_table, 1);
	ASSERT_NE(h, nullptr);
	struct sysctl_kern_ctx ctx = {};
	ctx.head = h;
	ctx.table = &c_table[0];
	char buf[16];
	auto name = [&](size_t size, u64 flags) {
		memset(buf, 'x', sizeof(buf));
		return (s64)bpf_sysctl_get_name(P(&ctx), P(buf), size, flags, 0);
	};
	EXPECT_EQ(name(16, 0), 5);
	EXPECT_STREQ(buf, "a/b/c");
	EXPECT_EQ(name(16, 1), 1);
	EXPECT_STREQ(buf, "c");
	EXPECT_EQ(name(4, 0), -E2BIG);
	EXPECT_EQ((s64)bpf_sysctl_get_name(P(&ctx), 0, 16, 0, 0), -EINVAL);
	unregister_sysctl_table(h);

	// src_len counts without an ending zero, and the copy needs one byte more than that: "1234"
	// does not fit in 4 bytes and is cut to "123". The positive results are the length copied.
	struct {
		const char *src;
		size_t src_len, size;
		int ret;
		const char *out;
	} cases[] = {
		{"12", 2, 4, 2, "12\0\0"},	   // shorter: rest zeroed
		{"1234", 4, 4, -E2BIG, "123\0"}, // as long as the buffer: cut and ended
		{"123456", 6, 3, -E2BIG, "12\0"},
		{nullptr, 0, 3, -EINVAL, "\0\0\0"}, // no value
		{"1", 0, 3, -EINVAL, "\0\0\0"},
	};
	// out is larger than the largest size in the table and filled with x, so out[size] still lies
	// inside it and shows a write one byte too far.
	for (auto &c : cases) {
		char out[8];
		memset(out, 'x', sizeof(out));
		EXPECT_EQ(copy_sysctl_value(out, c.size, c.src, c.src_len), c.ret) << c.src_len << "/" << c.size;
		EXPECT_EQ(std::string(out, c.size), std::string(c.out, c.size));
		EXPECT_EQ(out[c.size], 'x') << "nothing past the buffer";
	}
	EXPECT_EQ(copy_sysctl_value(nullptr, 4, "1", 1), -EINVAL);
	char one[1];
	// With no room at all not even the ending zero may be written, so this is an error and not an
	// empty string.
	EXPECT_EQ(copy_sysctl_value(one, 0, "1", 1), -E2BIG);
}

/* ---- Socket options ---- */

struct sockopt_ptr user_ptr(unsigned long off) { return USER_SOCKOPT((void __user *)(HOST_USER_START + off)); }

// Writes 16 bytes of 0x5a to the value and sets the length to 16 (or only the length, to len).
kbpf::prog grow_value(int len, bool write_bytes)
{
	using namespace kbpf;
	// Loads the value's address into r2 with a 32-bit load, which is the whole pointer because
	// kernel pointers are 4 bytes here. r1 keeps the context for the later store to optlen.
	kbpf::prog p = {ldx(BPF_W, 2, 1, __builtin_offsetof(struct sockopt_kern_ctx, optval))};
	if (write_bytes)
		for (int i = 0; i < 16; i += 4)
			p.push_back(raw(BPF_ST | BPF_MEM | BPF_W, 2, 0, (s16)i, 0x5a5a5a5a));
	p.push_back(raw(BPF_ST | BPF_MEM | BPF_W, 1, 0, __builtin_offsetof(struct sockopt_kern_ctx, optlen), len));
	p.push_back(mov64_imm(0, 1));
	p.push_back(exit_insn());
	return p;
}

TEST_F(cgroup_bpf_test, setsockopt_values_grow_or_skip_the_handler)
{
	int a = mkcg("/so");
	fake_sock fs(cg_of("/so"));
	long grow = load(grow_value(16, true), 25, 22);
	ASSERT_EQ(attach(a, grow, 22, 0), 0);
	// The caller gives 4 bytes, yet the program may write 16: short values get a buffer of at
	// least that size. The case with length 17 further down marks the other side of the limit.
	put_user_bytes(BUF, "abcd");
	int level = 1, optname = 2, optlen = 4;
	char *kval = nullptr;
	EXPECT_EQ(__cgroup_bpf_run_filter_setsockopt(fs.sk, &level, &optname, user_ptr(BUF), &optlen, &kval),
		  0);
	ASSERT_NE(kval, nullptr) << "a fresh buffer for the handler";
	EXPECT_EQ(optlen, 16);
	EXPECT_EQ(std::string(kval, 16), std::string(16, '\x5a'));
	kfree(kval);
	// The hook holds the socket lock around the programs and must have let it go on return.
	EXPECT_FALSE(sock_owned_by_user(fs.sk));
	EXPECT_EQ(detach(a, 0, 22), 0);

	// A value in kernel memory is read with a plain copy.
	long same = load(grow_value(4, false), 25, 22);
	ASSERT_EQ(attach(a, same, 22, 0), 0);
	char kernel_value[4] = {'w', 'x', 'y', 'z'};
	// The calls write the new length back into optlen, so it is set again before each one; after
	// the first case it was 16.
	optlen = 4;
	EXPECT_EQ(__cgroup_bpf_run_filter_setsockopt(fs.sk, &level, &optname, KERNEL_SOCKOPT(kernel_value), &optlen,
						     &kval),
		  0);
	ASSERT_NE(kval, nullptr);
	EXPECT_EQ(std::string(kval, 4), "wxyz");
	kfree(kval);
	EXPECT_EQ(detach(a, 0, 22), 0);

	long skip = load(grow_value(-1, false), 25, 22);
	ASSERT_EQ(attach(a, skip, 22, 0), 0);
	optlen = 4;
	EXPECT_EQ(__cgroup_bpf_run_filter_setsockopt(fs.sk, &level, &optname, user_ptr(BUF), &optlen, &kval),
		  1) << "handled: the caller skips its handler";
	// kval still held the pointer freed above, so the null must have been written by this call. A
	// caller can rely on it even if the variable was not cleared.
	EXPECT_EQ(kval, nullptr);
	EXPECT_EQ(detach(a, 0, 22), 0);

	// A program length past the buffer: -EFAULT, unless the caller's own was past 4096.
	long past = load(grow_value(17, false), 25, 22);
	ASSERT_EQ(attach(a, past, 22, 0), 0);
	optlen = 4;
	EXPECT_EQ(__cgroup_bpf_run_filter_setsockopt(fs.sk, &level, &optname, user_ptr(BUF), &optlen, &kval),
		  -EFAULT);
	EXPECT_EQ(detach(a, 0, 22), 0);
	long keep = load(ret_n(1), 25, 22);
	ASSERT_EQ(attach(a, keep, 22, 0), 0);
	KlogCapture k;
	// Above the 4096-byte limit the program's buffer is not handed on, so the length and the value
	// stay the caller's. Two runs produce the message once, which keeps repeated calls from
	// flooding the log.
	optlen = 5000;
	put_user_bytes(BUF, std::string(5000, 'q'));
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(__cgroup_bpf_run_filter_setsockopt(fs.sk, &level, &optname, user_ptr(BUF), &optlen,
							     &kval),
			  0);
	EXPECT_EQ(kval, nullptr) << "the caller's value is used";
	EXPECT_EQ(optlen, 5000);
	auto t = k.texts();
	EXPECT_EQ(std::count(t.begin(), t.end(),
			     std::string("bpf setsockopt: ignoring program buffer with optlen=5000 (max_optlen=4096)")),
		  1)
		<< k.joined();
	EXPECT_EQ(detach(a, 0, 22), 0);
}

TEST_F(cgroup_bpf_test, getsockopt_with_a_long_buffer_keeps_the_kernel_result)
{
	int a = mkcg("/go");
	fake_sock fs(cg_of("/go"));
	long keep = load(ret_n(1), 25, 21);
	ASSERT_EQ(attach(a, keep, 21, 0), 0);
	KlogCapture k;
	int len = 5000;
	for (int i = 0; i < 2; i++) {
		// The length is in user memory and the call may write it back, so it is stored again
		// before each run.
		put_user_bytes(KEY, std::string((const char *)&len, 4));
		EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF),
							     user_ptr(KEY), 5000, 0),
			  0);
	}
	auto t = k.texts();
	EXPECT_EQ(std::count(t.begin(), t.end(),
			     std::string("bpf getsockopt: ignoring program buffer with optlen=5000 (max_optlen=4096)")),
		  1)
		<< k.joined();
	// The kernel's error stands through an allowing program.
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF), user_ptr(KEY), 8,
						     -ENOPROTOOPT),
		  -ENOPROTOOPT);
	EXPECT_EQ(detach(a, 0, 21), 0);

	// A program length past a buffer of exactly 4096 is a fault, not a cut.
	long over = load(grow_value(4097, false), 25, 21);
	ASSERT_EQ(attach(a, over, 21, 0), 0);
	// Exactly at the limit the program's buffer still counts, so a length of 4097 is an overrun.
	// The tolerance shown above starts when the caller's room is larger than 4096.
	len = 4096;
	put_user_bytes(KEY, std::string((const char *)&len, 4));
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF), user_ptr(KEY),
						     4096, 0),
		  -EFAULT);
	EXPECT_EQ(detach(a, 0, 21), 0);

	// A caller with no room: the programs still run; a negative room is refused.
	long keep0 = load(ret_n(1), 25, 21);
	ASSERT_EQ(attach(a, keep0, 21, 0), 0);
	len = 0;
	put_user_bytes(KEY, std::string((const char *)&len, 4));
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF), user_ptr(KEY), 0,
						     0),
		  0);
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF), user_ptr(KEY), -1,
						     0),
		  -EINVAL);
	EXPECT_EQ(detach(a, 0, 21), 0);

	// A short value the program grows past the buffer: -EFAULT.
	long past = load(grow_value(9, false), 25, 21);
	ASSERT_EQ(attach(a, past, 21, 0), 0);
	// The value is 4 bytes long and the room is 8. The program's 9 is measured against the room,
	// so growing up to 8 would be within bounds.
	len = 4;
	put_user_bytes(KEY, std::string((const char *)&len, 4));
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF), user_ptr(KEY), 8,
						     0),
		  -EFAULT);
	EXPECT_EQ(detach(a, 0, 21), 0);

	// The caller's length is read when the kernel succeeded: unreadable or negative is a fault.
	len = -1;
	put_user_bytes(KEY, std::string((const char *)&len, 4));
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF), user_ptr(KEY), 8, 0), -EFAULT);
	// In strict mode an address at the end of the simulated user memory faults when the length is
	// read from it. The switch is global, so it is turned off again right after the call.
	host_user_strict = true;
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, user_ptr(BUF), user_ptr(HOST_USER_SIZE), 8, 0),
		  -EFAULT);
	host_user_strict = false;

	// Kernel callers' value and length are read and written with plain copies.
	long shorten = load(grow_value(2, false), 25, 21);
	ASSERT_EQ(attach(a, shorten, 21, 0), 0);
	// The program shortens the length to 2 without changing any bytes, so the copy back leaves the
	// integer as it was while the length becomes 2.
	int kernel_value = 0x01020304, kernel_len = 4;
	EXPECT_EQ(__cgroup_bpf_run_filter_getsockopt(fs.sk, 1, 2, KERNEL_SOCKOPT(&kernel_value),
						     KERNEL_SOCKOPT(&kernel_len), 4, 0),
		  0);
	EXPECT_EQ(kernel_len, 2);
	EXPECT_EQ(kernel_value, 0x01020304);
	EXPECT_EQ(detach(a, 0, 21), 0);
}

/* ---- Contexts ---- */

TEST(cgroup_ctx, access_tables)
{
	// The sockopt check looks at the program's attach type: 21 for get, 22 for set. That is why
	// offset 36 is open to get and closed to set, while 24 and 28 are writable for set. Static
	// storage leaves the other fields zero.
	static struct bpf_prog get, set;
	get.expected_attach_type = 21;
	set.expected_attach_type = 22;
	struct bpf_insn_access_aux info = {};
	enum { R = 1, W = 2 };
	// Each row is one access: byte offset, size, direction and the expected answer. A narrow
	// access must stay within its word: offset 2 with size 2 is accepted for devices, and offset 9
	// with size 4 is not.
	struct {
		bool (*check)(int, int, int, const struct bpf_prog *, struct bpf_insn_access_aux *);
		const struct bpf_prog *prog;
		int off, size, type;
		bool ok;
	} cases[] = {
		// Devices: read-only, narrow reads of the first word only.
		{cgroup_dev_is_valid_access, &get, 0, 1, R, true},
		{cgroup_dev_is_valid_access, &get, 0, 4, R, true},
		{cgroup_dev_is_valid_access, &get, 0, 8, R, false},
		{cgroup_dev_is_valid_access, &get, 2, 2, R, true},
		{cgroup_dev_is_valid_access, &get, 4, 2, R, false},
		{cgroup_dev_is_valid_access, &get, 8, 4, R, true},
		{cgroup_dev_is_valid_access, &get, 12, 4, R, false},
		{cgroup_dev_is_valid_access, &get, 9, 4, R, false},
		{cgroup_dev_is_valid_access, &get, -4, 4, R, false},
		{cgroup_dev_is_valid_access, &get, 0, 4, W, false},
		// Sysctls: write is read-only; file_pos takes 4-byte writes only.
		{sysctl_is_valid_access, &get, 0, 4, R, true},
		{sysctl_is_valid_access, &get, 3, 1, R, true},
		{sysctl_is_valid_access, &get, 0, 4, W, false},
		{sysctl_is_valid_access, &get, 4, 4, W, true},
		{sysctl_is_valid_access, &get, 4, 2, W, false},
		{sysctl_is_valid_access, &get, 6, 2, R, true},
		{sysctl_is_valid_access, &get, 8, 4, R, false},
		{sysctl_is_valid_access, &get, 4, 8, R, false},
		// Socket options: pointers are whole 8-byte reads; writes by attach type.
		{cg_sockopt_is_valid_access, &get, 0, 8, R, true},
		{cg_sockopt_is_valid_access, &get, 0, 4, R, false},
		{cg_sockopt_is_valid_access, &get, 16, 8, R, true},
		{cg_sockopt_is_valid_access, &get, 16, 4, R, false},
		{cg_sockopt_is_valid_access, &get, 8, 8, R, true},
		{cg_sockopt_is_valid_access, &get, 8, 4, R, false},
		{cg_sockopt_is_valid_access, &get, 8, 8, W, false},
		{cg_sockopt_is_valid_access, &get, 36, 4, R, true},
		{cg_sockopt_is_valid_access, &set, 36, 4, R, false},
		{cg_sockopt_is_valid_access, &get, 36, 4, W, true},
		{cg_sockopt_is_valid_access, &set, 36, 4, W, false},
		{cg_sockopt_is_valid_access, &set, 24, 4, W, true},
		{cg_sockopt_is_valid_access, &get, 24, 4, W, false},
		{cg_sockopt_is_valid_access, &set, 28, 4, W, true},
		{cg_sockopt_is_valid_access, &get, 32, 4, W, true},
		{cg_sockopt_is_valid_access, &get, 32, 2, W, false},
		{cg_sockopt_is_valid_access, &get, 32, 4, R, true},
		{cg_sockopt_is_valid_access, &get, 40, 4, R, false},
		{cg_sockopt_is_valid_access, &get, 26, 4, R, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.check(c.off, c.size, c.type, c.prog, &info), c.ok)
			<< c.off << "/" << c.size << (c.type == W ? " write" : " read");
}

// The rewritten access, then r0 = r9 when keep9, else what it loaded; run on kctx.
u64 run_converted(u32 (*convert)(int, const struct bpf_insn *, struct bpf_insn *, struct bpf_prog *, u32 *),
		  int type, struct bpf_insn si, void *kctx, u64 r2, bool keep9)
{
	using namespace kbpf;
	struct bpf_insn buf[16];
	u32 ts = 0;
	// The converter writes its replacement into buf and returns how many instructions it used. It
	// also has to set the target size, which is why ts starts at 0 and is checked.
	u32 n = convert(type, &si, buf, nullptr, &ts);
	EXPECT_GT(n, 0u);
	EXPECT_NE(ts, 0u);
	// 77 is a marker in r9, a register the rewritten code may borrow as scratch. With keep9 the
	// program returns r9, so any result but 77 means it was not restored.
	kbpf::prog p = {mov64_imm(9, 77)};
	p.insert(p.end(), buf, buf + n);
	if (keep9)
		p.push_back(mov64_reg(0, 9));
	p.push_back(exit_insn());
	// The rewritten access runs with the kernel record in r1 and the value to store in r2, the
	// registers the instructions passed in use.
	return kbpf::run(p, P(kctx), r2);
}

TEST(cgroup_ctx, rewritten_accesses_reach_the_kernel_records)
{
	using namespace kbpf;
	// All eight bytes differ, so the result tells which half was reached. A 4-byte access at
	// offset 4 takes the low half, 0x55667788, and the writes below must leave 0x11223344 standing
	// above it.
	loff_t pos = 0x1122334455667788LL;
	struct sysctl_kern_ctx sc = {};
	sc.ppos = &pos;
	sc.write = 1;
	EXPECT_EQ(run_converted(sysctl_convert_ctx_access, 1, ldx(BPF_W, 0, 1, 4), &sc, 0, false), 0x55667788u);
	EXPECT_EQ(run_converted(sysctl_convert_ctx_access, 1, ldx(BPF_W, 0, 1, 0), &sc, 0, false), 1u);
	EXPECT_EQ(run_converted(sysctl_convert_ctx_access, 2, stx(BPF_W, 1, 2, 4), &sc, 0xabcd, true), 77u)
		<< "the scratch register is restored";
	EXPECT_EQ(pos, 0x112233440000abcdLL);
	EXPECT_EQ(run_converted(sysctl_convert_ctx_access, 2, raw(BPF_ST | BPF_MEM | BPF_W, 1, 0, 4, 9), &sc, 0, true),
		  77u);
	EXPECT_EQ(pos, 0x1122334400000009LL);

	struct cgroup_run_ctx rc = {nullptr, -5};
	void *saved = current->bpf_ctx;
	// The return value is not in the sockopt record. The rewritten access follows current_task to
	// the task's bpf_ctx and finds retval there, so the context has to be in place while the code
	// runs and the old one put back at the end.
	current->bpf_ctx = &rc;
	struct sockopt_kern_ctx oc = {};
	oc.current_task = current;
	oc.optlen = 12;
	// A 32-bit load clears the upper half of the register, so -5 comes back as a large positive
	// number and is compared as u32.
	EXPECT_EQ((u32)run_converted(cg_sockopt_convert_ctx_access, 1, ldx(BPF_W, 0, 1, 36), &oc, 0, false),
		  (u32)-5);
	EXPECT_EQ(run_converted(cg_sockopt_convert_ctx_access, 2, raw(BPF_ST | BPF_MEM | BPF_W, 1, 0, 36, -13), &oc, 0,
				true),
		  77u);
	EXPECT_EQ(rc.retval, -13);
	EXPECT_EQ(run_converted(cg_sockopt_convert_ctx_access, 2, stx(BPF_W, 1, 2, 24), &oc, 6, true), 77u);
	EXPECT_EQ(oc.level, 6);
	EXPECT_EQ(run_converted(cg_sockopt_convert_ctx_access, 1, ldx(BPF_W, 0, 1, 32), &oc, 0, false), 12u);
	// Just the address is compared and the bytes are never read, so the array can stay
	// uninitialised.
	u8 value[4];
	oc.optval = value;
	EXPECT_EQ(run_converted(cg_sockopt_convert_ctx_access, 1, ldx(BPF_DW, 0, 1, 8), &oc, 0, false), P(value));
	current->bpf_ctx = saved;
}

} // namespace
