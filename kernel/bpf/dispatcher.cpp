// The XDP dispatcher. Without a compiler for programs there is nothing to
// patch: each run calls the program's entry directly.
#include <zelvo/bpf.h>

u32 bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insnsi,
			    u32 (*bpf_func)(const void *, const struct bpf_insn *))
{
	return bpf_func(ctx, insnsi);
}

void bpf_prog_change_xdp(struct bpf_prog *prev, struct bpf_prog *prog) { (void)prev, (void)prog; }
