// The program checker's entry. Until the checker exists no program can
// be shown safe, so every load is refused.
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>

int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	(void)prog, (void)attr, (void)uattr, (void)uattr_size;
	return -EINVAL;
}
