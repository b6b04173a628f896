// Rows of the verifier table and their runner.
#include "kernel/bpf/verifier_cases.h"

#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>

using namespace kbpf;

namespace kbpf_verifier {

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R6 = 6;
constexpr u32 SOCKET_FILTER = 1, CGROUP_DEVICE = 15, STRUCT_OPS = 27, EXT = 28, SYSCALL = 31;
constexpr map_spec ARRAY = {BPF_MAP_TYPE_ARRAY, 4, 8, 1};
constexpr map_spec QUEUE = {BPF_MAP_TYPE_QUEUE, 0, 8, 4};
constexpr map_spec CGROUP_STORAGE_LIKE = {BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_MAP_TYPE_CGROUP_STORAGE};

constexpr struct bpf_insn ld64_lo(u8 dst, u8 src, s32 imm) { return raw(BPF_LD | BPF_IMM | BPF_DW, dst, src, 0, imm); }
constexpr struct bpf_insn ld64_hi(s32 imm) { return raw(0, 0, 0, 0, imm); }
constexpr struct bpf_insn call_sub(s32 imm) { return raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, imm); }
constexpr struct bpf_insn ret0() { return mov64_imm(R0, 0); }

void sleepable(load &l) { l.sleepable = true; }
void no_fd_array(load &l) { l.with_fd_array = false; }

prog with_maps(std::initializer_list<struct bpf_insn> head, std::initializer_list<struct bpf_insn> tail)
{
	prog p(head);
	p.insert(p.end(), tail);
	return p;
}

prog map_loads(u32 n)
{
	prog p;
	for (u32 i = 0; i < n; i++) {
		p.push_back(ld64_lo(R1, BPF_PSEUDO_MAP_FD, map_slot(i)));
		p.push_back(ld64_hi(0));
	}
	p.push_back(ret0());
	p.push_back(exit_insn());
	return p;
}

std::vector<map_spec> arrays(u32 n) { return std::vector<map_spec>(n, ARRAY); }

} // namespace

const std::vector<verifier_case> verifier_cases = {
	// Immediate loads and the opcode table, before any path is walked.
	{"ldimm64 whose second half is the exit", {ret0(), ld64_lo(R1, 0, 1), exit_insn()}, SYSCALL, ROOT, {},
	 -EINVAL, "invalid bpf_ld_imm64 insn", sleepable},
	{"ldimm64 second half with a register", {ld64_lo(R1, 0, 1), raw(0, 1, 0, 0, 0), ret0(), exit_insn()}, SYSCALL,
	 ROOT, {}, -EINVAL, "invalid bpf_ld_imm64 insn", sleepable},
	{"ldimm64 of source 7", {ld64_lo(R1, 7, 1), ld64_hi(0), ret0(), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "unrecognized bpf_ld_imm64 insn", sleepable},
	{"map by descriptor with a high half", {ld64_lo(R1, BPF_PSEUDO_MAP_FD, map_slot(0)), ld64_hi(1), ret0(), exit_insn()},
	 SYSCALL, ROOT, {ARRAY}, -EINVAL, "unrecognized bpf_ld_imm64 insn", sleepable},
	{"LDX of mode 0xa0", {raw(BPF_LDX | 0xa0 | BPF_W, R0, R1, 0, 0), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "BPF_LDX uses reserved fields", sleepable},
	{"LDX with an immediate", {raw(BPF_LDX | BPF_MEM | BPF_W, R0, R1, 0, 1), exit_insn()}, SYSCALL, ROOT, {},
	 -EINVAL, "BPF_LDX uses reserved fields", sleepable},
	{"opcode outside the table", {ret0(), raw(0xe5, 0, 0, 0, 0), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "unknown opcode e5", sleepable},
	{"descriptor of no map", {ld64_lo(R1, BPF_PSEUDO_MAP_FD, 1234), ld64_hi(0), ret0(), exit_insn()}, SYSCALL, ROOT,
	 {}, -EBADF, "fd 1234 is not pointing to valid bpf_map", sleepable},
	{"index load without an array", {ld64_lo(R1, 5, 0), ld64_hi(0), ret0(), exit_insn()}, SYSCALL, ROOT, {},
	 -EPROTO, "fd_idx without fd_array is invalid", sleepable},
	{"index load through the array", {ld64_lo(R1, 5, 0), ld64_hi(0), ret0(), exit_insn()}, SYSCALL, ROOT, {ARRAY},
	 0, "", [](load &l) {
		 l.sleepable = true;
		 l.with_fd_array = true;
		 l.fd_array = {map_slot(0)};
	 }},
	{"the 64th map", map_loads(64), SYSCALL, ROOT, arrays(64), 0, "", sleepable},
	{"the 65th map", map_loads(65), SYSCALL, ROOT, arrays(65), -E2BIG, "", sleepable},
	{"value offset 0x20000000", {ld64_lo(R1, BPF_PSEUDO_MAP_VALUE, map_slot(0)), ld64_hi(0x20000000), ret0(), exit_insn()},
	 SYSCALL, ROOT, {ARRAY}, -EINVAL, "direct value offset of 536870912 is not allowed", sleepable},
	{"value offset 0x1fffffff", {ld64_lo(R1, BPF_PSEUDO_MAP_VALUE, map_slot(0)), ld64_hi(0x1fffffff), ret0(), exit_insn()},
	 SYSCALL, ROOT, {ARRAY}, -EINVAL, "invalid access to map value pointer, value_size=8 off=536870911", sleepable},
	{"value of a queue", {ld64_lo(R1, BPF_PSEUDO_MAP_VALUE, map_slot(0)), ld64_hi(0), ret0(), exit_insn()},
	 CGROUP_DEVICE, ROOT, {QUEUE}, -EINVAL, "no direct value access support for this map type"},
	{"kernel variable without BTF", {ld64_lo(R1, BPF_PSEUDO_BTF_ID, 5), ld64_hi(0), ret0(), exit_insn()}, SYSCALL,
	 ROOT, {}, -EINVAL,
	 "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig.", sleepable},
	{"sleepable with a queue", {ld64_lo(R1, BPF_PSEUDO_MAP_FD, map_slot(0)), ld64_hi(0), ret0(), exit_insn()},
	 SYSCALL, ROOT, {QUEUE}, -EINVAL,
	 "Sleepable programs can only use array, hash, ringbuf and local storage maps", sleepable},
	{"a queue when not sleepable", {ld64_lo(R1, BPF_PSEUDO_MAP_FD, map_slot(0)), ld64_hi(0), ret0(), exit_insn()},
	 CGROUP_DEVICE, ROOT, {QUEUE}, 0, ""},
	{"two cgroup storages",
	 with_maps({ld64_lo(R1, BPF_PSEUDO_MAP_FD, map_slot(0)), ld64_hi(0), ld64_lo(R2, BPF_PSEUDO_MAP_FD, map_slot(1)),
		    ld64_hi(0)},
		   {ret0(), exit_insn()}),
	 CGROUP_DEVICE, ROOT, {CGROUP_STORAGE_LIKE, CGROUP_STORAGE_LIKE}, -EBUSY,
	 "only one cgroup storage of each type is allowed"},
	{"one cgroup storage twice",
	 with_maps({ld64_lo(R1, BPF_PSEUDO_MAP_FD, map_slot(0)), ld64_hi(0), ld64_lo(R2, BPF_PSEUDO_MAP_FD, map_slot(0)),
		    ld64_hi(0)},
		   {ret0(), exit_insn()}),
	 CGROUP_DEVICE, ROOT, {CGROUP_STORAGE_LIKE}, 0, ""},

	// Subprograms and the jumps between them.
	{"call to the program's end", {call_sub(1), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "call to invalid destination", sleepable},
	{"call before the start", {call_sub(-2), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL, "call to invalid destination",
	 sleepable},
	{"call whose target overflows", {call_sub(0x7fffffff), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "call to invalid destination", sleepable},
	{"jump into the next subprogram",
	 {call_sub(2), jmp_imm(BPF_JEQ, R0, 0, 1), exit_insn(), ret0(), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "jump out of range from insn 1 to 3", sleepable},
	{"subprogram ending in a call", {call_sub(1), exit_insn(), ret0(), call_sub(-2)}, SYSCALL, ROOT, {}, -EINVAL,
	 "last insn is not an exit or jmp", sleepable},
	{"subprogram call without CAP_BPF", {call_sub(1), exit_insn(), ret0(), exit_insn()}, CGROUP_DEVICE, NOBODY, {},
	 -EPERM, "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN"},
	{"function address without CAP_BPF", {ld64_lo(R1, BPF_PSEUDO_FUNC, 2), ld64_hi(0), ret0(), exit_insn(), ret0(), exit_insn()},
	 CGROUP_DEVICE, NOBODY, {}, -EPERM,
	 "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN"},
	{"kernel function", {raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 7), exit_insn()}, SYSCALL, ROOT, {},
	 -ENOTSUPP, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF", sleepable},
	// Even the call the fix-up pass would drop: the kernel's type information is missing first.
	{"kernel function 0 at offset 0", {raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 0), ret0(), exit_insn()},
	 SYSCALL, ROOT, {}, -ENOTSUPP, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF",
	 sleepable},
	{"packet load in a subprogram without BTF",
	 {mov64_reg(R6, R1), call_sub(1), exit_insn(), raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0), exit_insn()},
	 SOCKET_FILTER, BPF_ONLY, {}, -EINVAL, "LD_ABS is not allowed in subprogs without BTF"},
	{"tail call in a subprogram without BTF",
	 {call_sub(1), exit_insn(), raw(BPF_JMP | BPF_CALL, 0, 0, 0, 12), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "tail_call is not allowed in subprogs without BTF", sleepable},
	{"packet load in the main program passes the check",
	 {mov64_reg(R6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0), exit_insn()}, SOCKET_FILTER, BPF_ONLY, {},
	 0, ""},

	// The control-flow graph.
	{"loop without CAP_BPF",
	 {ret0(), alu64_imm(BPF_ADD, R0, 1), jmp_imm(BPF_JLT, R0, 3, -2), exit_insn()}, CGROUP_DEVICE, NOBODY, {},
	 -EINVAL, "back-edge from insn 2 to 1"},
	// Without CAP_PERFMON the walk also follows the loop's mispredicted exits; that is its own matter.
	{"loop with CAP_BPF", {ret0(), alu64_imm(BPF_ADD, R0, 1), jmp_imm(BPF_JLT, R0, 3, -2), exit_insn()}, SYSCALL,
	 PERFMON_BPF, {}, 0, "", sleepable},
	{"jump to itself", {ret0(), ja(-1), exit_insn()}, CGROUP_DEVICE, NOBODY, {}, -EINVAL, "back-edge from insn 1 to 1"},
	{"unreachable instruction", {ret0(), exit_insn(), ret0(), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "unreachable insn 2", sleepable},
	{"jump into an ldimm64", {jmp_imm(BPF_JEQ, R1, 0, 1), ld64_lo(R0, 0, 0), ld64_hi(0), exit_insn()}, SYSCALL, ROOT,
	 {}, -EINVAL, "jump into the middle of ldimm64 insn 1", sleepable},

	// Attach targets.
	{"syscall program not sleepable", {ret0(), exit_insn()}, SYSCALL, ROOT, {}, -EINVAL,
	 "Syscall programs can only be sleepable"},
	{"sleepable cgroup device program", {ret0(), exit_insn()}, CGROUP_DEVICE, ROOT, {}, -EINVAL,
	 "Only fentry/fexit/fmod_ret, lsm, iter, uprobe, and struct_ops programs can be sleepable", sleepable},
	{"struct_ops program", {ret0(), exit_insn()}, STRUCT_OPS, ROOT, {}, -ENOTSUPP,
	 "attach_btf_id 0 is not a supported struct"},
	{"extension without target or id", {ret0(), exit_insn()}, EXT, ROOT, {}, -EINVAL,
	 "Tracing programs must provide btf_id"},
};

outcome run_case(const verifier_case &c)
{
	std::vector<int> fds;
	for (const map_spec &m : c.maps) {
		int fd = make_map(m.type, m.key_size, m.value_size, m.max_entries);
		if (fd >= 0 && m.present_as) {
			struct file *f = fget((unsigned int)fd);
			__bpf_map_get(f)->map_type = m.present_as;
			fput(f);
		}
		fds.push_back(fd);
	}
	auto fd_of = [&](s32 v) -> s32 {
		u32 i = (u32)(v - map_slot(0));
		return v >= map_slot(0) && i < fds.size() ? fds[i] : v;
	};
	load l;
	l.insns = c.insns;
	l.type = c.type;
	l.caps = c.caps;
	if (c.setup)
		c.setup(l);
	for (size_t i = 0; i + 1 < l.insns.size(); i++) {
		struct bpf_insn &insn = l.insns[i];
		if (insn.code == (BPF_LD | BPF_IMM | BPF_DW) &&
		    (insn.src_reg() == BPF_PSEUDO_MAP_FD || insn.src_reg() == BPF_PSEUDO_MAP_VALUE))
			insn.imm = fd_of(insn.imm);
	}
	for (s32 &w : l.fd_array)
		w = fd_of(w);
	outcome o = check(l);
	for (int fd : fds)
		if (fd >= 0)
			close_map(fd);
	return o;
}

} // namespace kbpf_verifier
