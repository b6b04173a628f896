// Any program through the verifier's entry, with its type, the loader's
// capabilities, the log request, the sleepable and load flags, and
// function and line records.
//
// Input: [type][capabilities: 0 none, 1 CAP_SYS_ADMIN, 2 CAP_BPF with
// CAP_PERFMON][log level][log size, 2 bytes big-endian][load flags]
// [sleepable][function record count][line record count][function records,
// 8 bytes each][line records, 16 bytes each][instructions, 8 bytes each,
// at most 256].
//
// Invariants: the result is 0 or a negative error number; the log is
// terminated inside its buffer; an accepted program has instructions and
// no map reference left in an immediate load; deferred frees leave no
// reference behind (the sanitizer's leak check).
#include <fstream>

#include "fuzz.h"
#include "support/bpf_verifier_fixture.h"
#include "kernel/bpf/verifier_cases.h"

#include <zelvo/bpf.h>
#include <zelvo/err.h>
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	bpf_verifier_test_prepare = spend_most_of_the_budget;
	ktest_vfs_boot();
	ktest_sched_boot();
	ktest_process_boot();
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
	}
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
	return 0;
}
