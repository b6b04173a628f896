#include "support/bpf_test_prog_type.h"

#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/file.h>
#include <uapi/fcntl.h>

namespace {

bool test_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *info)
{
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_test_ctx) || off % size)
		return false;
	switch (off) {
	case 0:
	case 4:
	case 32:
	case 36:
		if (size != 4 || type != BPF_READ)
			return false;
		info->reg_type = off == 0 ? PTR_TO_PACKET : off == 4 ? PTR_TO_PACKET_END : off == 32 ? PTR_TO_FLOW_KEYS : PTR_TO_BTF_ID;
		return true;
	default:
		if (off < 16 && type != BPF_READ)
			return false;
		info->ctx_field_size = 4;
		return true;
	}
}

// A type whose programs may write packets states what runs first: nothing here.
int test_gen_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

const struct bpf_verifier_ops test_ops = {
	.get_func_proto = nullptr,
	.is_valid_access = test_is_valid_access,
	.gen_prologue = test_gen_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
	.btf_struct_access = nullptr,
};

std::vector<struct bpf_map *> bound_maps;
// Descriptors of the bound maps, made for the program being checked.
std::vector<int> bound_fds;

void close_bound_fds()
{
	for (int fd : bound_fds)
		if (fd >= 0)
			close_fd((unsigned int)fd);
	bound_fds.clear();
}

// Map loads name a bound map by its index: the index becomes a descriptor
// of that map, which the verifier's own resolution then looks up.
void bind_maps(struct bpf_verifier_env *env)
{
	if (bound_maps.empty())
		return;
	close_bound_fds();
	bound_fds.assign(bound_maps.size(), -1);
	struct bpf_insn *insns = env->prog->insns;
	for (u32 i = 0; i + 1 < env->prog->insn_count; i++) {
		if (insns[i].code != (BPF_LD | BPF_IMM | BPF_DW))
			continue;
		if ((insns[i].src_reg() == BPF_PSEUDO_MAP_FD || insns[i].src_reg() == BPF_PSEUDO_MAP_VALUE) &&
		    (u32)insns[i].imm < bound_maps.size()) {
			u32 idx = (u32)insns[i].imm;
			if (bound_fds[idx] < 0)
				bound_fds[idx] = bpf_map_new_fd(bound_maps[idx], O_RDWR);
			insns[i].imm = bound_fds[idx];
		}
		i++;
	}
}

int test_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (unsigned long)container_of(map, struct bpf_test_map, map)->value;
	return 0;
}

struct bpf_map_ops test_map_ops;

} // namespace

void bpf_test_prog_type_install()
{
	bpf_verifier_test_ops[BPF_TEST_PROG_TYPE] = &test_ops;
	bpf_verifier_test_prepare = bind_maps;
	test_map_ops.map_direct_value_addr = test_map_direct_value_addr;
}

void bpf_test_bind_maps(const std::vector<struct bpf_map *> &maps)
{
	close_bound_fds();
	bound_maps = maps;
}

void bpf_test_map_init(struct bpf_test_map *m, u32 value_size, u32 map_flags, bool frozen, struct btf_record *rec)
{
	memset(&m->map, 0, sizeof(m->map));
	m->map.ops = &test_map_ops;
	m->map.map_type = 2;
	m->map.key_size = 4;
	m->map.value_size = value_size;
	m->map.max_entries = 1;
	m->map.map_flags = map_flags;
	m->map.frozen = frozen;
	m->map.record = rec;
	// Static records: the references descriptors and programs take never free them.
	atomic64_set(&m->map.refcnt, 1LL << 40);
	atomic64_set(&m->map.usercnt, 1LL << 40);
}
