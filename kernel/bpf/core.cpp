// The BPF runtime's interpreter for classic programs: accumulator A,
// index X and 16 scratch words, over a context of big-endian words. The
// builder has checked jumps, scratch indices and the final return, so
// the loop never leaves the program.
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/timekeeping.h>

bool bpf_stats_enabled;

/* The program compiler's switches; with no compiler here only their settings exist. */
int bpf_jit_enable = 1;
int bpf_jit_harden;
int bpf_jit_kallsyms = 1;
long bpf_jit_limit_max = 1L << 28;
long bpf_jit_limit = 1L << 28;

static u32 ctx_word(const void *ctx, unsigned int ctx_len, u32 off)
{
	if (off > ctx_len || ctx_len - off < 4)
		return 0;
	u32 w;
	memcpy(&w, (const u8 *)ctx + off, 4);
	return be32_to_cpu(w);
}

u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx, unsigned int ctx_len)
{
	u32 A = 0, X = 0;
	u32 mem[BPF_MEMWORDS] = {};
	const struct sock_filter *insn = prog->insns;
	const struct sock_filter *end = insn + prog->len;

	for (; insn < end; insn++) {
		u32 k = insn->k;
		switch (insn->code) {
		case BPF_LD | BPF_W | BPF_IMM: A = k; break;
		case BPF_LDX | BPF_W | BPF_IMM: X = k; break;
		case BPF_LDX_SECCOMP_WORD: A = ctx_word(ctx, ctx_len, k); break;
		case BPF_LD | BPF_MEM: A = mem[k & 15]; break;
		case BPF_LDX | BPF_MEM: X = mem[k & 15]; break;
		case BPF_ST: mem[k & 15] = A; break;
		case BPF_STX: mem[k & 15] = X; break;
		case BPF_ALU | 0x00 | BPF_K: A += k; break;
		case BPF_ALU | 0x00 | BPF_X: A += X; break;
		case BPF_ALU | 0x10 | BPF_K: A -= k; break;
		case BPF_ALU | 0x10 | BPF_X: A -= X; break;
		case BPF_ALU | 0x20 | BPF_K: A *= k; break;
		case BPF_ALU | 0x20 | BPF_X: A *= X; break;
		case BPF_ALU | 0x30 | BPF_K: A = k ? A / k : 0; break;
		// Division by a zero index ends the program with 0, as a return would.
		case BPF_ALU | 0x30 | BPF_X: if (!X) return 0; A /= X; break;
		case BPF_ALU | 0x40 | BPF_K: A |= k; break;
		case BPF_ALU | 0x40 | BPF_X: A |= X; break;
		case BPF_ALU | 0x50 | BPF_K: A &= k; break;
		case BPF_ALU | 0x50 | BPF_X: A &= X; break;
		case BPF_ALU | 0x60 | BPF_K: A = k < 32 ? A << k : 0; break;
		case BPF_ALU | 0x60 | BPF_X: A = X < 32 ? A << X : 0; break;
		case BPF_ALU | 0x70 | BPF_K: A = k < 32 ? A >> k : 0; break;
		case BPF_ALU | 0x70 | BPF_X: A = X < 32 ? A >> X : 0; break;
		case BPF_ALU | 0x80: A = -A; break;
		case BPF_ALU | 0xa0 | BPF_K: A ^= k; break;
		case BPF_ALU | 0xa0 | BPF_X: A ^= X; break;
		case BPF_JMP | BPF_JA: insn += k; break;
		case BPF_JMP | BPF_JEQ | BPF_K: insn += (A == k) ? insn->jt : insn->jf; break;
		case BPF_JMP | BPF_JEQ | BPF_X: insn += (A == X) ? insn->jt : insn->jf; break;
		case BPF_JMP | BPF_JGT | BPF_K: insn += (A > k) ? insn->jt : insn->jf; break;
		case BPF_JMP | BPF_JGT | BPF_X: insn += (A > X) ? insn->jt : insn->jf; break;
		case BPF_JMP | BPF_JGE | BPF_K: insn += (A >= k) ? insn->jt : insn->jf; break;
		case BPF_JMP | BPF_JGE | BPF_X: insn += (A >= X) ? insn->jt : insn->jf; break;
		case BPF_JMP | BPF_JSET | BPF_K: insn += (A & k) ? insn->jt : insn->jf; break;
		case BPF_JMP | BPF_JSET | BPF_X: insn += (A & X) ? insn->jt : insn->jf; break;
		case BPF_RET | BPF_K: return k;
		case BPF_RET | BPF_A: return A;
		case BPF_MISC | 0x00: X = A; break;
		case BPF_MISC | 0x80: A = X; break;
		default:
			// Opcodes the builder refused never get here.
			return 0;
		}
	}
	return 0;
}

/* Registrations recorded until the type-format registry checks them. */
#define BPF_REGISTRATIONS_MAX 32
static struct bpf_registration bpf_registrations[BPF_REGISTRATIONS_MAX];
static unsigned int bpf_registration_count;

static int bpf_record(enum bpf_registration_kind kind, int prog_type, const void *what, u32 count)
{
	if (bpf_registration_count >= BPF_REGISTRATIONS_MAX)
		return -E2BIG;
	bpf_registrations[bpf_registration_count++] = { kind, prog_type, what, count };
	return 0;
}

const struct bpf_registration *bpf_registration_at(unsigned int i)
{
	return i < bpf_registration_count ? &bpf_registrations[i] : nullptr;
}

int register_btf_kfunc_id_set(int prog_type, const struct btf_kfunc_id_set *kset)
{
	return bpf_record(BPF_REG_KFUNC_SET, prog_type, kset, 0);
}

int register_btf_fmodret_id_set(const struct btf_kfunc_id_set *kset)
{
	return bpf_record(BPF_REG_FMODRET_SET, 0, kset, 0);
}

int register_btf_id_dtor_kfuncs(const struct btf_id_dtor_kfunc *dtors, u32 add_cnt, struct module *owner)
{
	(void)owner;
	return bpf_record(BPF_REG_DTOR_KFUNCS, 0, dtors, add_cnt);
}

int bpf_iter_reg_target(const struct bpf_iter_reg *reg_info)
{
	return bpf_record(BPF_REG_ITER_TARGET, 0, reg_info, reg_info->ctx_arg_info_size);
}

const struct bpf_iter_reg *bpf_iter_target_find(const char *target)
{
	for (unsigned int i = 0; i < bpf_registration_count; i++) {
		const struct bpf_iter_reg *reg = (const struct bpf_iter_reg *)bpf_registrations[i].what;

		if (bpf_registrations[i].kind == BPF_REG_ITER_TARGET && strcmp(reg->target, target) == 0)
			return reg;
	}
	return nullptr;
}

u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx)
{
	const struct bpf_insn *first = (const struct bpf_insn *)prog->insns;

	if (!bpf_stats_enabled)
		return prog->entry(ctx, first);
	u64 start = local_clock();
	u32 ret = prog->entry(ctx, first);
	// Statistics are advisory: a racing run may lose an update, never a program's verdict.
	struct bpf_prog *p = (struct bpf_prog *)prog;
	p->run_count++;
	p->run_time_ns += local_clock() - start;
	return ret;
}
