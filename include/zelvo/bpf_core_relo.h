/*
 * Relocations a program brings with its type information: a record names
 * an instruction, a root type, an access string and what is wanted (a
 * field's offset or size, a type's id or size, an enumerator's value).
 * The engine resolves a record against candidate types and patches the
 * instruction; the driver finds the candidates and caches them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/btf.h>

struct bpf_insn;
struct bpf_verifier_log;

enum bpf_core_relo_kind {
	BPF_CORE_FIELD_BYTE_OFFSET = 0,
	BPF_CORE_FIELD_BYTE_SIZE = 1,
	BPF_CORE_FIELD_EXISTS = 2,
	BPF_CORE_FIELD_SIGNED = 3,
	BPF_CORE_FIELD_LSHIFT_U64 = 4,
	BPF_CORE_FIELD_RSHIFT_U64 = 5,
	BPF_CORE_TYPE_ID_LOCAL = 6,
	BPF_CORE_TYPE_ID_TARGET = 7,
	BPF_CORE_TYPE_EXISTS = 8,
	BPF_CORE_TYPE_SIZE = 9,
	BPF_CORE_ENUMVAL_EXISTS = 10,
	BPF_CORE_ENUMVAL_VALUE = 11,
	BPF_CORE_TYPE_MATCHES = 12,
};

struct bpf_core_relo {
	u32 insn_off;
	u32 type_id;
	u32 access_str_off;
	u32 kind;
};
static_assert(sizeof(struct bpf_core_relo) == 16);

#define BPF_CORE_SPEC_MAX_LEN 64

struct bpf_core_accessor {
	u32 type_id;
	u32 idx;
	const char *name;
};

struct bpf_core_spec {
	const struct btf *btf;
	struct bpf_core_accessor spec[BPF_CORE_SPEC_MAX_LEN];
	u32 root_type_id;
	u32 relo_kind;
	int len;
	int raw_spec[BPF_CORE_SPEC_MAX_LEN];
	int raw_len;
	u32 bit_offset;
};

struct bpf_core_relo_res {
	u64 orig_val;
	u64 new_val;
	bool poison;
	bool validate;
	bool fail_memsz_adjust;
	u32 orig_sz;
	u32 orig_type_id;
	u32 new_sz;
	u32 new_type_id;
};

struct bpf_core_cand {
	const struct btf *btf;
	u32 id;
};

struct bpf_core_cand_list {
	struct bpf_core_cand *cands;
	int len;
};

/* The log of the load and the program's type information. */
struct bpf_core_ctx {
	struct bpf_verifier_log *log;
	const struct btf *btf;
};

/* The instruction poisoned relocations leave: a call to this helper number. */
#define BPF_CORE_POISON_IMM 195896080

const char *bpf_core_relo_kind_str(u32 kind);
size_t bpf_core_essential_name_len(const char *name);
int bpf_core_parse_spec(const char *prog_name, const struct btf *btf, const struct bpf_core_relo *relo,
			struct bpf_core_spec *spec, struct bpf_verifier_log *log);
int bpf_core_format_spec(char *buf, size_t buf_sz, const struct bpf_core_spec *spec);
int bpf_core_types_are_compat(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf, u32 targ_id);
int bpf_core_types_match(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf, u32 targ_id);
/* specs: scratch for three specifications (local, candidate, chosen target). */
int bpf_core_calc_relo_insn(struct bpf_verifier_log *log, const char *prog_name, const struct bpf_core_relo *relo,
			    int relo_idx, const struct btf *local_btf, struct bpf_core_cand_list *cands,
			    struct bpf_core_spec *specs, struct bpf_core_relo_res *res);
int bpf_core_patch_insn(struct bpf_verifier_log *log, const char *prog_name, struct bpf_insn *insns, int insn_cnt,
			int insn_idx, const struct bpf_core_relo *relo, int relo_idx,
			const struct bpf_core_relo_res *res);

/* A candidate-cache entry: the essential name (a private copy), its kind and the candidates. */
struct bpf_cand_cache {
	const char *name;
	u32 name_len;
	u16 kind;
	u16 cnt;
	struct {
		const struct btf *btf;
		u32 id;
	} cands[];
};
/* The candidates of a local type (possibly none) or an error pointer; under the cache lock. */
struct bpf_cand_cache *bpf_core_find_cands(struct bpf_core_ctx *ctx, u32 local_type_id);
/* The same search with main_btf as the kernel's own object (this system has none). */
struct bpf_cand_cache *bpf_core_find_cands_in(struct bpf_core_ctx *ctx, u32 local_type_id, const struct btf *main_btf);

/* The driver: finds candidates (through the caches) and patches insns; 0 or a negative error. */
int bpf_core_apply(struct bpf_core_ctx *ctx, const struct bpf_core_relo *relo, int relo_idx, struct bpf_insn *insns,
		   int insn_cnt);
