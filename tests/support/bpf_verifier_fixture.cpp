// Loads through the verifier's entry for the verifier tests.
#include "support/bpf_verifier_fixture.h"
#include "support/kcred.h"

#include <zelvo/bpf.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <arch/uaccess.h>

namespace kbpf_verifier {

// Copies directly into host memory at an offset within the simulated user range, so the target
// pages must be accessible.
static void put_user_bytes(unsigned long off, const void *p, size_t n)
{
	memcpy((void *)(HOST_USER_START + off), p, n);
}

outcome check(const load &l, bool keep)
{
	host_user_reset();
	struct bpf_prog *fp = kbpf::make(l.insns);
	fp->type = l.type;
	fp->aux->sleepable = l.sleepable;
	fp->expected_attach_type = l.expected_attach_type;
	fp->aux->attach_btf_id = l.attach_btf_id;
	// The default -1 satisfies neither branch and leaves the flag alone.
	if (l.jit_requested == 1)
		fp->flags |= bpf_prog::jit_requested;
	else if (!l.jit_requested)
		fp->flags &= (u16)~bpf_prog::jit_requested;
	if (l.dst_prog) {
		bpf_prog_inc(l.dst_prog);
		fp->aux->dst_prog = l.dst_prog;
	}
	union bpf_attr attr = {};
	attr.prog_type = l.type;
	attr.prog_flags = l.prog_flags;
	attr.log_level = l.log_level;
	// At log level 0 the size and buffer are zero too, and the outcome's log stays empty.
	attr.log_size = l.log_level ? (u32)LOG_SIZE : 0;
	attr.log_buf = l.log_level ? HOST_USER_START + LOG_BUF : 0;
	// If this value is still in the outcome, the verifier did not write the field.
	attr.log_true_size = 0xdeadbeef;
	if (l.with_fd_array) {
		std::vector<bpf_be32> words(l.fd_array.size());
		for (size_t i = 0; i < words.size(); i++)
			words[i] = (u32)l.fd_array[i];
		if (!words.empty())
			put_user_bytes(FD_ARRAY, words.data(), words.size() * sizeof(words[0]));
		// Set even for an empty list: the program then has an array address but no descriptors
		// were placed there.
		attr.fd_array = HOST_USER_START + FD_ARRAY;
	}
	if (l.func_info_cnt) {
		put_user_bytes(FUNC_INFO, l.func_info.data(), l.func_info.size());
		attr.func_info = HOST_USER_START + FUNC_INFO;
		attr.func_info_cnt = l.func_info_cnt;
		attr.func_info_rec_size = l.func_info_rec_size;
	}
	if (l.line_info_cnt) {
		put_user_bytes(LINE_INFO, l.line_info.data(), l.line_info.size());
		attr.line_info = HOST_USER_START + LINE_INFO;
		attr.line_info_cnt = l.line_info_cnt;
		attr.line_info_rec_size = l.line_info_rec_size;
	}
	if (l.core_relo_cnt) {
		put_user_bytes(CORE_RELOS, l.core_relos.data(), l.core_relos.size());
		attr.core_relos = HOST_USER_START + CORE_RELOS;
		attr.core_relo_cnt = l.core_relo_cnt;
		attr.core_relo_rec_size = l.core_relo_rec_size;
	}
	attr.prog_btf_fd = (u32)l.prog_btf_fd;
	int err;
	{
		as_user who(0, 0, l.caps);
		// The pages go absent only after put_user_bytes() has filled them, since that copy would
		// fault on an absent page, and are made accessible again right after the call.
		if (l.fd_array_absent)
			host_user_set_pages(HOST_USER_START + FD_ARRAY, 4, HOST_USER_ABSENT);
		if (l.user_attr) {
			put_user_bytes(ATTR, &attr, sizeof(attr));
			// fp is passed by address because the verifier may replace the program while rewriting
			// it; everything below must use the pointer as it stands afterwards.
			err = bpf_check(&fp, &attr, USER_BPFPTR((void __user *)(HOST_USER_START + ATTR)), l.attr_size);
			// The verifier writes its results to the user copy here, so they are fetched back for
			// the outcome to hold them in both modes.
			memcpy(&attr, (const void *)(HOST_USER_START + ATTR), sizeof(attr));
		} else {
			err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), l.attr_size);
		}
		if (l.fd_array_absent)
			host_user_set_pages(HOST_USER_START + FD_ARRAY, 4, HOST_USER_RW);
	}
	outcome o{err, "", "", attr, nullptr};
	if (l.log_level)
		o.log = std::string((const char *)(HOST_USER_START + LOG_BUF));
	// Cuts the log at its last statistics line: from "a\nb\nprocessed 5 insns" head becomes "a\nb"
	// and last becomes "b". Without statistics the whole log is used.
	size_t stats = o.log.rfind("processed ");
	std::string head = o.log.substr(0, stats == std::string::npos ? o.log.size() : stats);
	if (!head.empty() && head.back() == '\n')
		head.pop_back();
	size_t nl = head.rfind('\n');
	o.last = nl == std::string::npos ? head : head.substr(nl + 1);
	if (keep) {
		o.prog = fp;
	} else {
		// A split program's functions carry symbols, which the last put would remove.
		bpf_prog_kallsyms_del_all(fp);
		bpf_prog_free(fp);
	}
	return o;
}

int make_map(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags)
{
	union bpf_attr a = {};
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max_entries;
	a.map_flags = flags;
	as_user who(0, 0, ROOT);
	return kern_sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

void close_map(int fd) { ::close_fd((unsigned int)fd); }

static void put_word(std::vector<u8> &out, u32 v)
{
	// Records are the loader's: in the target's byte order, which the attribute words model.
	bpf_be32 w;
	w = v;
	const u8 *p = (const u8 *)&w;
	out.insert(out.end(), p, p + 4);
}

void add_func_info(std::vector<u8> &out, u32 insn_off, u32 type_id, u32 rec_size, u32 tail_word)
{
	put_word(out, insn_off);
	put_word(out, type_id);
	// Larger records are padded in 4-byte words: rec_size 16 puts tail_word at offset 8 and 0 at
	// 12. The first 8 bytes are written even if rec_size is smaller.
	for (u32 off = 8; off < rec_size; off += 4)
		put_word(out, off == 8 ? tail_word : 0);
}

void add_line_info(std::vector<u8> &out, u32 insn_off, u32 file_off, u32 line_off, u32 col, u32 rec_size,
		   u32 tail_word)
{
	put_word(out, insn_off);
	put_word(out, file_off);
	put_word(out, line_off);
	put_word(out, col);
	// Same padding after the 16 fixed bytes: rec_size 24 gives tail_word at 16 and 0 at 20.
	for (u32 off = 16; off < rec_size; off += 4)
		put_word(out, off == 16 ? tail_word : 0);
}

env_guard::env_guard(const prog &p, u32 type, bool bpf_capable)
{
	host_user_reset();
	env = (struct bpf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	env->prog = kbpf::make(p);
	env->prog->type = type;
	// A type past the end of the table gets null operations instead of an index out of bounds.
	env->ops = type < BPF_PROG_TYPE_MAX ? bpf_verifier_ops_table[type] : nullptr;
	env->bpf_capable = bpf_capable;
	env->insn_aux_data = (struct bpf_insn_aux_data *)kcalloc(p.size(), sizeof(struct bpf_insn_aux_data), GFP_KERNEL);
	// With no walk to fill these in, each instruction is marked as seen and as its own original.
	for (u32 i = 0; i < p.size(); i++) {
		env->insn_aux_data[i].orig_idx = i;
		env->insn_aux_data[i].seen = 1;
	}
	int err = bpf_vlog_init(&env->log, 1, (char __user *)(HOST_USER_START + LOG_BUF), (u32)LOG_SIZE);
	(void)err;
	env->subprog_cnt = 1;
	// The entry after the last subprogram marks its end, so the single subprogram covers 0 up to
	// p.size().
	env->subprog_info[1].start = (u32)p.size();
}

env_guard::~env_guard()
{
	// The records are freed here and their pointers cleared, so that bpf_prog_free() does not meet
	// dangling ones. The program goes before the environment, because it is reached through env.
	kfree(env->prog->aux->func_info);
	kfree(env->prog->aux->func_info_aux);
	kfree(env->prog->aux->linfo);
	env->prog->aux->func_info = nullptr;
	env->prog->aux->func_info_aux = nullptr;
	env->prog->aux->linfo = nullptr;
	bpf_prog_kallsyms_del_all(env->prog);
	bpf_prog_free(env->prog);
	kfree(env->insn_aux_data);
	kfree(env);
}

// Reads the buffer that check() also uses, so take the log before the next check or guard resets
// the user range.
std::string env_guard::log() const { return std::string((const char *)(HOST_USER_START + LOG_BUF)); }

} // namespace kbpf_verifier
