// The processor's side of trampolines and dispatchers. No generator or
// text patcher exists for this processor: each hook refuses, and the
// generic layer undoes its bookkeeping.
#include <zelvo/bpf.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/errno.h>

int arch_prepare_bpf_trampoline(struct bpf_tramp_image *, void *, void *, const struct btf_func_model *, u32,
				struct bpf_tramp_links *, void *)
{
	return -ENOTSUPP;
}

int bpf_arch_text_poke(void *, enum bpf_text_poke_type, void *, void *) { return -ENOTSUPP; }

int arch_prepare_bpf_dispatcher(void *, void *, s64 *, int) { return -ENOTSUPP; }
