// Control-group storages of a program: one per storage map the program
// uses, of each kind. Storage maps are not part of this build, so no
// program has any and there is nothing to allocate or free.
#include <zelvo/bpf.h>

struct bpf_cgroup_storage *bpf_cgroup_storage_alloc(struct bpf_prog *prog, int stype)
{
	(void)prog, (void)stype;
	return nullptr;
}

void bpf_cgroup_storage_free(struct bpf_cgroup_storage *storage) { (void)storage; }
