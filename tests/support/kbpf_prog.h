/*
 * Programs through bpf() for tests: a caller with chosen capabilities,
 * the attribute record and buffers in simulated user memory, a fixture
 * operations record for any program type, and a stand-in for the
 * program checker. The stand-in does what a successful check leaves
 * behind for these tests (map loads bound to their maps, the tag, the
 * count of checked instructions) and can be told to fail. Include after
 * the system headers, in one file of a test program.
 */
#pragma once

#include "support/kfiles.h"
#include "support/kbpf.h"
#include "support/kbpf_map.h"
#include "support/ksyscall.h"
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/fault_inject.h>
#include <zelvo/filter.h>
#include <zelvo/sched/user.h>
#include <zelvo/syscalls.h>
#include <zelvo/sysctl.h>

struct kprog_checker_state {
	int result;
	int calls;
};
inline kprog_checker_state kprog_checker;

// The map loads a program gives by descriptor become the maps' addresses.
int bpf_check(struct bpf_prog **progp, union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	struct bpf_prog *prog = *progp;
	struct bpf_prog_aux *aux = prog->aux;

	(void)attr, (void)uattr, (void)uattr_size;
	kprog_checker.calls++;
	if (kprog_checker.result)
		return kprog_checker.result;
	for (u32 i = 0; i + 1 < prog->insn_count; i++) {
		struct bpf_insn *insn = &prog->insns[i];
		if (insn->code != (BPF_LD | BPF_IMM | BPF_DW) || insn->src_reg() != BPF_PSEUDO_MAP_FD)
			continue;
		struct bpf_map *map = bpf_map_get((u32)(s32)insn->imm);
		if (IS_ERR(map))
			return (int)PTR_ERR(map);
		insn->set_src_reg(0);
		insn->imm = (s32)(unsigned long)map;
		insn[1].imm = 0;
		i++;
		bool known = false;
		for (u32 j = 0; j < aux->used_map_cnt; j++)
			known |= aux->used_maps[j] == map;
		if (known) {
			bpf_map_put(map);
			continue;
		}
		auto **grown = (struct bpf_map **)krealloc(aux->used_maps, (aux->used_map_cnt + 1) * sizeof(map),
							 GFP_KERNEL);
		if (!grown) {
			bpf_map_put(map);
			return -ENOMEM;
		}
		grown[aux->used_map_cnt++] = map;
		aux->used_maps = grown;
	}
	aux->verified_insns = prog->insn_count;
	return bpf_prog_calc_tag(prog);
}

namespace kprog {

// User memory: the attribute record, then instructions and buffers.
constexpr unsigned long ATTR = 0x1000, INFO = 0x2000, BUF = 0x3000, KEY = 0x4000, VAL = 0x4100, INSNS = 0x20000;

// Any type may be given this record to make it loadable.
inline const struct bpf_prog_ops fixture_ops = {};

struct bpf_prog_test : files_test {
	const struct cred *saved_cred = nullptr;
	const struct bpf_prog_ops *saved_types[BPF_PROG_TYPE_COUNT];
	int saved_jit;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		files_test::SetUp();
		memcpy(saved_types, bpf_prog_types, sizeof(saved_types));
		bpf_map_types[BPF_MAP_TYPE_HASH] = &kt_ops;
		// Programs run interpreted: this build has no compiler for them.
		saved_jit = bpf_jit_enable;
		bpf_jit_enable = 0;
		sysctl_unprivileged_bpf_disabled = 2;
		kprog_checker = {};
		// Descriptor 0 means "none" in several attributes: keep it taken.
		ASSERT_EQ(open_fd(make("fd0"), O_RDONLY), 0);
	}
	void TearDown() override
	{
		alloc_fault_inject_reset();
		if (saved_cred)
			revert_creds(saved_cred);
		files_test::TearDown();
		settle();
		memcpy(bpf_prog_types, saved_types, sizeof(saved_types));
		bpf_map_types[BPF_MAP_TYPE_HASH] = nullptr;
		bpf_jit_enable = saved_jit;
		sysctl_unprivileged_bpf_disabled = 2;
		EXPECT_EQ(kt_live_maps, 0);
	}
	// Keeps only the given capabilities.
	void keep_caps(std::initializer_list<int> caps)
	{
		struct cred *c = prepare_creds();
		c->cap_effective = CAP_EMPTY_SET;
		for (int cap : caps)
			cap_raise(c->cap_effective, cap);
		const struct cred *old = override_creds(c);
		if (!saved_cred)
			saved_cred = old;
		else
			put_cred(old);
		put_cred(c);
	}
	static u64 uptr(unsigned long off) { return HOST_USER_START + off; }
	static long bpf(long cmd, const union bpf_attr &attr, unsigned long size = sizeof(union bpf_attr))
	{
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, size);
	}
	static union bpf_attr read_back()
	{
		union bpf_attr a;
		std::string s = get_user_bytes(ATTR, sizeof(a));
		memcpy(&a, s.data(), sizeof(a));
		return a;
	}
	static long close_fd(int fd) { return ksyscall(sys_close, (unsigned long)fd); }

	// A program that returns 0.
	static kbpf::prog ret0() { return { kbpf::mov64_imm(0, 0), kbpf::exit_insn() }; }
	static union bpf_attr load_attr(const kbpf::prog &p, u32 type = 31, u32 expected = 0)
	{
		put_user_bytes(INSNS, std::string((const char *)p.data(), p.size() * sizeof(struct bpf_insn)));
		union bpf_attr a = {};
		a.prog_type = type;
		a.insn_cnt = (u32)p.size();
		a.insns = uptr(INSNS);
		a.expected_attach_type = expected;
		return a;
	}
	static long load(const kbpf::prog &p, u32 type = 31, u32 expected = 0)
	{
		return bpf(BPF_PROG_LOAD, load_attr(p, type, expected));
	}
	static long load_attrs(const union bpf_attr &a) { return bpf(BPF_PROG_LOAD, a); }
	// The program behind a descriptor, without a reference of the test's.
	static struct bpf_prog *prog_of(int fd)
	{
		struct bpf_prog *p = bpf_prog_get((u32)fd);
		if (IS_ERR(p))
			return nullptr;
		bpf_prog_put(p);
		return p;
	}
	static long refs(const struct bpf_prog *p) { return (long)atomic64_read(&p->aux->refcnt); }
	static int map_create()
	{
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_HASH;
		a.key_size = 4;
		a.value_size = 8;
		a.max_entries = 4;
		return (int)bpf(BPF_MAP_CREATE, a);
	}
	// A 64-bit load of the map of descriptor fd into r1, then return 0.
	static kbpf::prog map_user(int fd)
	{
		kbpf::prog p;
		kbpf::ld64(p, 1, (u32)fd, BPF_PSEUDO_MAP_FD);
		p.push_back(kbpf::mov64_imm(0, 0));
		p.push_back(kbpf::exit_insn());
		return p;
	}
	static long next_id(int cmd, u32 start, u32 *next)
	{
		union bpf_attr a = {};
		a.start_id = start;
		long r = bpf(cmd, a);
		*next = read_back().next_id;
		return r;
	}
	static void make_loadable(std::initializer_list<u32> types)
	{
		for (u32 t : types)
			bpf_prog_types[t] = &fixture_ops;
	}
};

} // namespace kprog
