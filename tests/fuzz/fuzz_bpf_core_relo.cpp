// CO-RE relocations of any records against candidates from a second blob.
//
// Input: [record count (at most 8)][instruction count (at most 16)]
// [first blob length u16][first blob][second blob length u16][second blob]
// [16-byte records][8-byte instructions]; missing bytes read as zeros.
//
// The first blob is the program's, the second gives the candidates: its
// types of the record root's kind and essential name. Each record is
// resolved and patched into an exactly sized instruction array.
//
// Invariants: no fault and no write outside the instruction array (the
// sanitizer's red zone follows it); results are 0 or negative; a
// poisoned instruction is the invalid helper call.
#include "fuzz.h"
#include <zelvo/btf.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_core_relo.h>
#include <zelvo/err.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/filter.h>
#include <zelvo/rcupdate.h>

void ktest_vfs_boot();
void ktest_vfs_settle();

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	return 0;
}

namespace {

struct btf *load_blob(fuzz::Input &in)
{
	size_t len = in.u16(), left = 0;
	const uint8_t *p = in.remaining(&left);
	if (len > left)
		len = left;
	fuzz::Bytes blob(p, len);
	for (size_t k = 0; k < len; k++)
		in.u8();
	union bpf_attr attr = {};
	attr.btf = (u64)(unsigned long)blob.data();
	attr.btf_size = (u32)len;
	long fd = btf_new_fd(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	if (fd < 0)
		return nullptr;
	struct btf *b = btf_get_by_fd((int)fd);
	fuzz_check(!IS_ERR(b));
	btf_put(b); // the descriptor keeps it until the files go
	return b;
}

void relocate(struct btf *local, struct btf *targ, const std::vector<struct bpf_core_relo> &relos,
	      std::vector<struct bpf_insn> &proto)
{
	size_t n = proto.size();
	std::unique_ptr<struct bpf_insn[]> insns(new struct bpf_insn[n ? n : 1]);
	for (size_t k = 0; k < n; k++)
		insns[k] = proto[k];
	std::unique_ptr<struct bpf_core_spec[]> specs(new struct bpf_core_spec[3]);
	static struct bpf_verifier_log vlog; // no level: messages are only counted away
	for (size_t r = 0; r < relos.size(); r++) {
		const struct bpf_core_relo &relo = relos[r];
		std::vector<struct bpf_core_cand> cands;
		const struct btf_type *lt = btf_type_by_id(local, relo.type_id);
		const char *lname = lt ? btf_name_by_offset(local, lt->name_off) : nullptr;
		if (targ && lname && *lname) {
			size_t ess = bpf_core_essential_name_len(lname);
			for (u32 id = 1; id < btf_nr_types(targ); id++) {
				const struct btf_type *t = btf_type_by_id(targ, id);
				const char *tn = t ? btf_name_by_offset(targ, t->name_off) : nullptr;
				if (t && tn && btf_kind(t) == btf_kind(lt) && bpf_core_essential_name_len(tn) == ess &&
				    !strncmp(tn, lname, ess))
					cands.push_back({targ, id});
			}
		}
		struct bpf_core_cand_list list = {cands.data(), (int)cands.size()};
		struct bpf_core_relo_res res;
		int err = bpf_core_calc_relo_insn(&vlog, "", &relo, (int)r, local, &list, specs.get(), &res);
		fuzz_check(err <= 0 && err >= -4095, "calc gave %d", err);
		fuzz_check(list.len <= (int)cands.size(), "list grew to %d", list.len);
		if (err || !n)
			continue;
		int idx = (int)(relo.insn_off / 8 % n);
		err = bpf_core_patch_insn(&vlog, "", insns.get(), (int)n, idx, &relo, (int)r, &res);
		fuzz_check(err <= 0 && err >= -4095, "patch gave %d", err);
		if (!err && res.poison)
			fuzz_check(insns[idx].code == (BPF_JMP | BPF_CALL) && (s32)insns[idx].imm == BPF_CORE_POISON_IMM,
				   "poisoned insn %d", idx);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u32 nr_relo = in.u8() % 9, nr_insn = in.u8() % 17;
	struct files_struct *saved = current->files;
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(!IS_ERR(current->files));

	struct btf *local = load_blob(in);
	struct btf *targ = load_blob(in);
	std::vector<struct bpf_core_relo> relos(nr_relo);
	for (auto &r : relos)
		r = {in.u32(), in.u32(), in.u32(), in.u32()};
	std::vector<struct bpf_insn> insns(nr_insn);
	for (auto &i : insns) {
		i.code = in.u8();
		i.regs = in.u8();
		i.off = (s16)in.u16();
		i.imm = (s32)in.u32();
	}
	if (local)
		relocate(local, targ, relos, insns);

	put_files_struct(current->files);
	current->files = saved;
	flush_delayed_fput();
	ktest_vfs_settle();
	rcu_barrier();
	return 0;
}
