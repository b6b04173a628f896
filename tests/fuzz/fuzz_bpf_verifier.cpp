// Any program through the verifier's entry, with its type, the loader's
// capabilities, the log request, the sleepable and load flags, and
// function and line records.
//
// Input: [type][capabilities: 0 none, 1 CAP_SYS_ADMIN, 2 CAP_BPF with
// CAP_PERFMON][log level][log size, 2 bytes big-endian][load flags]
// [sleepable][function record count][line record count][attach target:
// bits 0-1 none, a JIT-compiled syscall program, the same not compiled,
// an extension; bit 2 the JIT asked for; bits 3-7 the type id attached
// to][function records, 8 bytes each][line records, 16 bytes each]
// [instructions, 8 bytes each, at most 256]. With a target, the load's
// type blob is the target's (its ids are listed below), so the function
// records name its types.
//
// Invariants: the result is 0 or a negative error number; the log is
// terminated inside its buffer; an accepted program has instructions and
// no map reference left in an immediate load; an accepted extension holds
// the trampoline of its target's function, keyed by the target's id and
// the type id; deferred frees leave no reference behind (the sanitizer's
// leak check).
#include <fstream>

#include "fuzz.h"
#include "support/bpf_verifier_fixture.h"
#include "support/btf_writer.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "kernel/bpf/verifier_cases.h"

#include <zelvo/bpf.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/btf.h>
#include <zelvo/err.h>
#include <zelvo/slab.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/workqueue.h>

void ktest_vfs_boot();
void ktest_sched_boot();
void ktest_process_boot();

namespace {

// A walk to the full million-instruction budget, logging every step,
// takes longer under the sanitizers than one input may; the same refusal
// ("BPF program is too large") comes after the last tenth of it.
constexpr u32 FUZZ_INSN_BUDGET = 100000;

void spend_most_of_the_budget(struct bpf_verifier_env *env)
{
	env->insn_processed = BPF_COMPLEXITY_LIMIT_INSNS - FUZZ_INSN_BUDGET;
}

// The target's type blob: 1 int, 2 int(void), 3 main, 4 int(int), 5 gf, 6 sf (static), 7 ext.
enum : u32 { ID_MAIN = 3, ID_GF = 5, ID_SF = 6, ID_EXT = 7 };
constexpr u32 TARGET_ID = 0x4242;
int target_btf_fd = -1;
struct bpf_prog *target;

// A JIT-compiled syscall program of functions main, gf and sf, sf's arguments unproven.
void make_target()
{
	btfw::writer w;
	u32 i = w.int_("int", 4, 32);
	w.func("main", w.func_proto(i, {}), BTF_FUNC_GLOBAL);
	u32 pa = w.func_proto(i, {{"x", i}});
	w.func("gf", pa, BTF_FUNC_GLOBAL);
	w.func("sf", pa, BTF_FUNC_STATIC);
	w.func("ext", pa, BTF_FUNC_GLOBAL);
	std::string blob = w.blob();
	union bpf_attr a = {};
	a.btf = (u64)(unsigned long)blob.data();
	a.btf_size = (u32)blob.size();
	{
		as_user who(0, 0, kbpf_verifier::ROOT);
		target_btf_fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
	}
	fuzz_check(target_btf_fd >= 0, "blob %d", target_btf_fd);
	struct btf *btf = btf_get_by_fd(target_btf_fd);
	fuzz_check(!IS_ERR(btf));
	target = kbpf::make({kbpf::mov64_imm(0, 0), kbpf::exit_insn()});
	atomic64_set(&target->aux->refcnt, 1);
	target->aux->id = TARGET_ID;
	target->aux->btf = btf;
	const u32 ids[] = {ID_MAIN, ID_GF, ID_SF};
	auto *fi = (struct bpf_func_info *)kcalloc(3, sizeof(struct bpf_func_info), GFP_KERNEL);
	auto *fia = (struct bpf_func_info_aux *)kcalloc(3, sizeof(struct bpf_func_info_aux), GFP_KERNEL);
	target->aux->func = (struct bpf_prog **)kcalloc(3, sizeof(struct bpf_prog *), GFP_KERNEL);
	for (u32 k = 0; k < 3; k++) {
		fi[k] = {2 * k, ids[k]};
		target->aux->func[k] = kbpf::make({kbpf::exit_insn()});
	}
	fia[2].unreliable = true;
	target->aux->func_info = fi;
	target->aux->func_info_aux = fia;
	target->aux->func_info_cnt = 3;
	target->aux->func_cnt = 3;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	bpf_verifier_test_prepare = spend_most_of_the_budget;
	// A counted loop walked to that budget stores a state every few steps,
	// some 40 MiB of them: the memory of the smallest board, not the
	// default 64 MiB of a unit test.
	ktest_set_ram_size(256UL << 20);
	ktest_vfs_boot();
	ktest_sched_boot();
	ktest_process_boot();
	make_target();
	return 0;
}

namespace {

constexpr size_t HEADER = 10, MAX_INSNS = 256;

u32 be32(const uint8_t *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

struct bpf_insn insn_at(const uint8_t *p)
{
	return kbpf::raw(p[0], p[1] >> 4, p[1] & 0xf, (s16)(p[2] << 8 | p[3]), (s32)be32(p + 4));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < HEADER)
		return 0;
	fuzz::Bytes in(data, size);
	const uint8_t *d = in.data();
	kbpf_verifier::load l;
	l.type = d[0] % 34;
	static const kernel_cap_t caps[] = {kbpf_verifier::NOBODY, kbpf_verifier::ROOT, kbpf_verifier::PERFMON_BPF};
	l.caps = caps[d[1] % 3];
	l.log_level = d[2];
	u32 log_size = (u32)d[3] << 8 | d[4];
	l.prog_flags = d[5];
	l.sleepable = d[6] & 1;
	u32 nfunc = d[7] % 4, nline = d[8] % 8;
	size_t off = HEADER;
	if (size < off + nfunc * 8 + nline * 16)
		return 0;
	for (u32 i = 0; i < nfunc; i++, off += 8)
		kbpf_verifier::add_func_info(l.func_info, be32(d + off), be32(d + off + 4));
	for (u32 i = 0; i < nline; i++, off += 16)
		kbpf_verifier::add_line_info(l.line_info, be32(d + off), be32(d + off + 4), be32(d + off + 8),
					     be32(d + off + 12));
	l.func_info_cnt = nfunc;
	l.line_info_cnt = nline;
	u32 target_kind = d[9] & 3;
	if (target_kind) {
		target->type = target_kind == 3 ? BPF_PROG_TYPE_EXT : 31;
		target->flags = target_kind == 2 ? 0 : bpf_prog::jited;
		l.dst_prog = target;
		l.prog_btf_fd = target_btf_fd;
	}
	if (target_kind)
		l.jit_requested = (d[9] & 4) != 0;
	l.attach_btf_id = d[9] >> 3;
	size_t n = (size - off) / 8;
	if (!n || n > MAX_INSNS)
		return 0;
	for (size_t i = 0; i < n; i++)
		l.insns.push_back(insn_at(d + off + 8 * i));

	struct files_struct *saved = current->files;
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(!IS_ERR(current->files));
	// The fixture's log buffer is 64 KiB; a smaller request is checked as given.
	(void)log_size;
	kbpf_verifier::outcome o = kbpf_verifier::check(l, true);
	fuzz_check(o.err <= 0, "result %d", o.err);
	if (l.log_level)
		fuzz_check(memchr((const void *)(HOST_USER_START + kbpf_verifier::LOG_BUF), 0, kbpf_verifier::LOG_SIZE),
			   "unterminated log");
	if (!o.err) {
		fuzz_check(o.prog->insn_count > 0);
		for (u32 i = 0; i < o.prog->insn_count; i++) {
			const struct bpf_insn &insn = o.prog->insns[i];
			if (insn.code == (BPF_LD | BPF_IMM | BPF_DW)) {
				fuzz_check(insn.src_reg() == 0 || insn.src_reg() == BPF_PSEUDO_FUNC, "src %d at %u",
					   insn.src_reg(), i);
				i++;
			}
		}
		if (l.type == BPF_PROG_TYPE_EXT) {
			u64 key = ((u64)TARGET_ID << 32) | l.attach_btf_id;
			fuzz_check(o.prog->aux->dst_trampoline && bpf_trampoline_lookup_existing(key) == o.prog->aux->dst_trampoline,
				   "extension without its trampoline");
			fuzz_check(o.prog->aux->saved_dst_prog_type == target->type);
		}
	}
	// A split program's functions carry symbols, which the last put would remove.
	bpf_prog_kallsyms_del_all(o.prog);
	bpf_prog_free(o.prog);
	flush_scheduled_work();
	struct files_struct *mine = current->files;
	current->files = saved;
	put_files_struct(mine);
	return 0;
}

// One seed per row of the verifier table that names no map.
extern "C" int fuzz_write_seeds(const char *dir)
{
	int k = 0;
	for (const kbpf_verifier::verifier_case &c : kbpf_verifier::verifier_cases) {
		if (!c.maps.empty())
			continue;
		std::vector<uint8_t> s = {(uint8_t)c.type,
					  (uint8_t)(c.caps == kbpf_verifier::ROOT ? 1 : c.caps ? 2 : 0),
					  1,
					  0xff,
					  0xff,
					  0,
					  1,
					  0,
					  0,
					  0};
		for (const struct bpf_insn &insn : c.insns) {
			u16 o16 = (u16)(s16)insn.off;
			u32 imm = (u32)(s32)insn.imm;
			uint8_t b[8] = {insn.code, insn.regs, (uint8_t)(o16 >> 8), (uint8_t)o16,
					(uint8_t)(imm >> 24), (uint8_t)(imm >> 16), (uint8_t)(imm >> 8), (uint8_t)imm};
			s.insert(s.end(), b, b + 8);
		}
		std::string name = std::string(dir) + "/row-" + std::to_string(k++);
		std::ofstream f(name, std::ios::binary);
		f.write((const char *)s.data(), (std::streamsize)s.size());
		if (!f)
			return 1;
	}
	// Extensions of the target's functions: gf (accepted), sf, main, one it lacks, and no id, by a
	// JIT-compiled target, one not compiled and an extension; one without the JIT asked for.
	const struct {
		u8 kind, id;
		bool jit;
	} exts[] = {{1, ID_GF, true}, {1, ID_SF, true}, {1, ID_MAIN, true}, {1, ID_EXT, true}, {1, 0, true},
		    {2, ID_GF, true}, {3, ID_GF, true}, {1, ID_GF, false}, {0, ID_GF, true}};
	k = 0;
	for (const auto &e : exts) {
		std::vector<uint8_t> s = {BPF_PROG_TYPE_EXT, 1, 1, 0xff, 0xff, 0, 0, 1, 0,
					  (uint8_t)(e.kind | (e.jit ? 4 : 0) | e.id << 3)};
		const uint8_t rest[] = {0, 0, 0, 0, 0, 0, 0, ID_EXT,		  // the function record {0, ext}
					0xb7, 0x00, 0, 0, 0, 0, 0, 0,		  // r0 = 0
					0x95, 0x00, 0, 0, 0, 0, 0, 0};		  // exit
		s.insert(s.end(), rest, rest + sizeof(rest));
		std::string name = std::string(dir) + "/ext-" + std::to_string(k++);
		std::ofstream f(name, std::ios::binary);
		f.write((const char *)s.data(), (std::streamsize)s.size());
		if (!f)
			return 1;
	}
	return 0;
}
