/*
 * Gives the verifier a test program type: context access rules, helper prototypes backed by
 * functions that really run, and one-entry maps. Installing it plugs the operations table and the
 * bind_maps() hook into the verifier; the hook then rewrites map indexes in each program into
 * descriptors of the maps last given to bpf_test_bind_maps(). The helpers share the reserved flag
 * and the two global buffer pointers, which persist from one program run to the next until a test
 * changes them.
 */
#include "support/bpf_test_prog_type.h"

#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/file.h>
#include <uapi/fcntl.h>

namespace {

bool test_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *info)
{
	// The size test must precede off % size, which would divide by zero otherwise. Accesses must
	// lie inside the 40-byte context and be aligned to their own size.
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
		// Scalars below offset 16 are read-only: a write at 12 is refused, one at 16 is accepted.
		if (off < 16 && type != BPF_READ)
			return false;
		info->ctx_field_size = 4;
		return true;
	}
}

// A type whose programs may write packets states what runs first: nothing here.
int test_gen_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

u64 test_map_lookup(u64 map, u64 key, u64, u64, u64)
{
	u32 k;
	memcpy(&k, (const void *)(unsigned long)key, sizeof(k));
	if (k)
		return 0;
	if (bpf_test_lookup_value)
		return (unsigned long)bpf_test_lookup_value;
	// Steps from the embedded map to the bpf_test_map around it, so the map must be part of one.
	return (unsigned long)container_of((struct bpf_map *)(unsigned long)map, struct bpf_test_map, map)->value;
}

u64 test_map_update(u64 map, u64 key, u64 value, u64, u64)
{
	struct bpf_map *m = (struct bpf_map *)(unsigned long)map;
	// Sharing the lookup keeps update to key 0 and makes it follow bpf_test_lookup_value, which
	// must then point to at least value_size bytes.
	u64 dst = test_map_lookup(map, key, 0, 0, 0);
	if (!dst)
		return (u64)-E2BIG;
	memcpy((void *)(unsigned long)dst, (const void *)(unsigned long)value, m->value_size);
	return 0;
}

// Outlives a program run: if one ends without submitting, later reserves return 0 until
// bpf_test_helpers_reset().
bool reserved;

u64 test_ringbuf_reserve(u64, u64 size, u64 flags, u64, u64)
{
	if (reserved || flags || size > BPF_TEST_RINGBUF_REC)
		return 0;
	reserved = true;
	return (unsigned long)bpf_test_ringbuf_rec;
}

u64 test_ringbuf_submit(u64, u64, u64, u64, u64)
{
	reserved = false;
	return 0;
}

// PTR_MAYBE_NULL makes the verifier demand a null check before the program uses the result.
const struct bpf_func_proto lookup_proto = {
	.func = test_map_lookup,
	.ret_type = (u32)RET_PTR_TO_MAP_VALUE | PTR_MAYBE_NULL,
	.arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY},
};
const struct bpf_func_proto update_proto = {
	.func = test_map_update,
	.ret_type = RET_INTEGER,
	.arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_PTR_TO_MAP_VALUE, ARG_ANYTHING},
};
const struct bpf_func_proto reserve_proto = {
	.func = test_ringbuf_reserve,
	.ret_type = (u32)RET_PTR_TO_MEM | PTR_MAYBE_NULL | MEM_RINGBUF,
	.arg_type = {ARG_CONST_MAP_PTR, ARG_CONST_ALLOC_SIZE_OR_ZERO, ARG_ANYTHING},
};
const struct bpf_func_proto submit_proto = {
	.func = test_ringbuf_submit,
	.ret_type = RET_VOID,
	.arg_type = {(u32)ARG_PTR_TO_RINGBUF_MEM | OBJ_RELEASE, ARG_ANYTHING},
};

const struct bpf_verifier_ops test_ops = {
	.get_func_proto = bpf_test_func_proto,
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
	// -1 means no descriptor yet. Each is made at the first load naming its map, and further loads
	// of that map reuse it.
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
		// Skips the second half of the two-slot load, which is not an instruction of its own.
		i++;
	}
}

int test_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	// The offset is only range-checked; *imm receives the start of the value without off added.
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (unsigned long)container_of(map, struct bpf_test_map, map)->value;
	return 0;
}

struct bpf_map_ops test_map_ops;

} // namespace

void *bpf_test_lookup_value;
void *bpf_test_ringbuf_rec;

void bpf_test_helpers_reset() { reserved = false; }

const struct bpf_func_proto *bpf_test_func_proto(int func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case 1:
		return &lookup_proto;
	case 2:
		return &update_proto;
	case 131:
		return &reserve_proto;
	case 132:
		return &submit_proto;
	default:
		return nullptr;
	}
}

void bpf_test_prog_type_install()
{
	bpf_verifier_test_ops[BPF_TEST_PROG_TYPE] = &test_ops;
	bpf_verifier_test_prepare = bind_maps;
	test_map_ops.map_direct_value_addr = test_map_direct_value_addr;
}

void bpf_test_bind_maps(const std::vector<struct bpf_map *> &maps)
{
	// Descriptors made for the old list go before the list changes, as bound_fds is indexed like
	// bound_maps. Only pointers are kept, so the maps must outlive the checks that use them.
	close_bound_fds();
	bound_maps = maps;
}

// value_size must not exceed the 512 bytes of value[]. Only the map header is cleared, so value[]
// keeps its contents.
void bpf_test_map_init(struct bpf_test_map *m, u32 value_size, u32 map_flags, bool frozen, struct btf_record *rec)
{
	memset(&m->map, 0, sizeof(m->map));
	m->map.ops = &test_map_ops;
	m->map.map_type = 2;
	// Matches the u32 that test_map_lookup() reads through the key pointer.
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
