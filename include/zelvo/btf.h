/*
 * Loaded type-information objects: the object, its load environment,
 * references, descriptors, lookups, and the special fields found in
 * struct and data-section types.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/bpfptr.h>
#include <zelvo/bpf_verifier.h>
#include <uapi/btf.h>

struct btf_record;
struct btf_field;
union bpf_attr;
struct file;

/* A resolve chain, and the resolve stack, stop at this depth. */
#define MAX_RESOLVE_DEPTH 32
/* A value holds at most this many special fields. */
#define BTF_FIELDS_MAX 10
/* The size of a pointer inside a kernel object. */
#define BTF_PTR_SIZE 4

struct btf_struct_meta {
	u32 btf_id;
	struct btf_record *record;
};

struct btf_struct_metas {
	u32 cnt;
	struct btf_struct_meta types[];
};

struct btf {
	void *data;
	// The allocation data lies in: data may sit up to 3 bytes in, so the
	// type records after an odd-length header are word aligned.
	void *data_alloc;
	const struct btf_type **types;
	u32 *resolved_ids;
	u32 *resolved_sizes;
	const char *strings;
	void *nohdr_data;
	struct btf_header hdr;
	u32 nr_types;
	u32 types_size;
	u32 data_size;
	refcount_t refcnt;
	u32 id;
	struct callback_head rcu;
	void *kfunc_set_tab;
	void *dtor_kfunc_tab;
	struct btf_struct_metas *struct_meta_tab;
	struct btf *base_btf;
	u32 start_id;
	u32 start_str_off;
	char name[60];
	bool kernel_btf;
};

enum verifier_phase {
	CHECK_META = 0,
	CHECK_TYPE = 1,
};

struct resolve_vertex {
	const struct btf_type *t;
	u32 type_id;
	u16 next_member;
};

enum visit_state {
	NOT_VISITED = 0,
	VISITED = 1,
	RESOLVED = 2,
};

enum resolve_mode {
	RESOLVE_TBD = 0,
	RESOLVE_PTR = 1,
	RESOLVE_STRUCT_OR_ARRAY = 2,
};

struct btf_verifier_env {
	struct btf *btf;
	u8 *visit_states;
	struct resolve_vertex stack[MAX_RESOLVE_DEPTH];
	struct bpf_verifier_log log;
	u32 log_type_id;
	u32 top_stack;
	enum verifier_phase phase;
	enum resolve_mode resolve_mode;
};

/* ---- Record fields ---- */

static inline u16 btf_type_vlen(const struct btf_type *t) { return (u16)BTF_INFO_VLEN(t->info); }
static inline u8 btf_kind(const struct btf_type *t) { return (u8)BTF_INFO_KIND(t->info); }
static inline bool btf_type_kflag(const struct btf_type *t) { return BTF_INFO_KFLAG(t->info); }
static inline bool btf_type_is_ptr(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_PTR; }
static inline bool btf_type_is_int(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_INT; }
static inline bool btf_type_is_array(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_ARRAY; }
static inline bool btf_type_is_struct(const struct btf_type *t)
{
	u8 k = btf_kind(t);
	return k == BTF_KIND_STRUCT || k == BTF_KIND_UNION;
}
static inline bool __btf_type_is_struct(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_STRUCT; }
static inline bool btf_type_is_enum(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_ENUM; }
static inline bool btf_type_is_any_enum(const struct btf_type *t)
{
	return btf_kind(t) == BTF_KIND_ENUM || btf_kind(t) == BTF_KIND_ENUM64;
}
static inline bool btf_type_is_fwd(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FWD; }
static inline bool btf_type_is_func(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FUNC; }
static inline bool btf_type_is_func_proto(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FUNC_PROTO; }
static inline bool btf_type_is_var(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_VAR; }
static inline bool btf_type_is_datasec(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_DATASEC; }
static inline bool btf_type_is_float(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_FLOAT; }
static inline bool btf_type_is_decl_tag(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_DECL_TAG; }
static inline bool btf_type_is_type_tag(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_TYPE_TAG; }
static inline bool btf_type_is_typedef(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_TYPEDEF; }
static inline bool btf_type_is_volatile(const struct btf_type *t) { return btf_kind(t) == BTF_KIND_VOLATILE; }
static inline bool btf_type_is_modifier(const struct btf_type *t)
{
	switch (btf_kind(t)) {
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return true;
	}
	return false;
}
static inline u32 btf_int_data(const struct btf_type *t) { return *(const u32 *)(t + 1); }
static inline u8 btf_int_encoding(const struct btf_type *t) { return (u8)BTF_INT_ENCODING(btf_int_data(t)); }
static inline u8 btf_int_offset(const struct btf_type *t) { return (u8)BTF_INT_OFFSET(btf_int_data(t)); }
static inline u8 btf_int_bits(const struct btf_type *t) { return (u8)BTF_INT_BITS(btf_int_data(t)); }
static inline const struct btf_array *btf_type_array(const struct btf_type *t) { return (const struct btf_array *)(t + 1); }
static inline const struct btf_member *btf_type_member(const struct btf_type *t)
{
	return (const struct btf_member *)(t + 1);
}
static inline const struct btf_enum *btf_type_enum(const struct btf_type *t) { return (const struct btf_enum *)(t + 1); }
static inline const struct btf_enum64 *btf_type_enum64(const struct btf_type *t)
{
	return (const struct btf_enum64 *)(t + 1);
}
static inline const struct btf_param *btf_params(const struct btf_type *t) { return (const struct btf_param *)(t + 1); }
static inline const struct btf_var *btf_type_var(const struct btf_type *t) { return (const struct btf_var *)(t + 1); }
static inline const struct btf_var_secinfo *btf_type_var_secinfo(const struct btf_type *t)
{
	return (const struct btf_var_secinfo *)(t + 1);
}
static inline const struct btf_decl_tag *btf_type_decl_tag(const struct btf_type *t)
{
	return (const struct btf_decl_tag *)(t + 1);
}
static inline u32 __btf_member_bit_offset(const struct btf_type *s, const struct btf_member *m)
{
	return btf_type_kflag(s) ? BTF_MEMBER_BIT_OFFSET(m->offset) : m->offset;
}
static inline u32 __btf_member_bitfield_size(const struct btf_type *s, const struct btf_member *m)
{
	return btf_type_kflag(s) ? BTF_MEMBER_BITFIELD_SIZE(m->offset) : 0;
}

/* ---- Loading ---- */

/* The load command: a new descriptor or a negative error. */
int btf_new_fd(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);
__printf(2, 3) void btf_verifier_log(struct btf_verifier_env *env, const char *fmt, ...);
int btf_resolve(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id);
void btf_free(struct btf *btf);

/* ---- References and descriptors ---- */

void btf_get(struct btf *btf);
void btf_put(struct btf *btf);
/* The object of descriptor fd with a reference, or an error pointer. */
struct btf *btf_get_by_fd(int fd);
int btf_get_fd_by_id(u32 id);
int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr, union bpf_attr __user *uattr);
u32 btf_obj_id(const struct btf *btf);
bool btf_is_kernel(const struct btf *btf);
bool btf_is_module(const struct btf *btf);
struct module *btf_try_get_module(const struct btf *btf);
extern const struct file_operations btf_fops;
/* The id table (kernel/bpf/ids.cpp): the id or a negative error; removal; a reference by id. */
int btf_alloc_id(struct btf *btf);
void btf_free_id(struct btf *btf);
struct btf *btf_by_id(u32 id);
/* The object with id *id or the next above it, referenced, *id moved to it; null past the last. */
struct btf *btf_get_curr_or_next(u32 *id);

/* ---- Lookups ---- */

const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id);
const char *btf_name_by_offset(const struct btf *btf, u32 offset);
const char *__btf_name_by_offset(const struct btf *btf, u32 offset);
bool btf_name_offset_valid(const struct btf *btf, u32 offset);
bool btf_name_valid_identifier(const struct btf *btf, u32 offset);
const char *btf_type_str(const struct btf_type *t);
bool btf_type_is_void(const struct btf_type *t);
u32 btf_nr_types(const struct btf *btf);
s32 btf_find_by_name_kind(const struct btf *btf, const char *name, u8 kind);
s32 bpf_find_btf_id(const char *name, u32 kind, struct btf **btf_p);
/* The helper that finds a type by name and kind: id, with a descriptor in the high half for a module's. */
u64 bpf_btf_find_by_name_kind(u64 name, u64 name_sz, u64 kind, u64 flags, u64);
const struct btf_type *btf_type_skip_modifiers(const struct btf *btf, u32 id, u32 *res_id);
const struct btf_type *btf_type_resolve_ptr(const struct btf *btf, u32 id, u32 *res_id);
const struct btf_type *btf_type_resolve_func_ptr(const struct btf *btf, u32 id, u32 *res_id);
const struct btf_type *__btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size,
					  const struct btf_type **elem_type, u32 *elem_id, u32 *total_nelems,
					  u32 *type_id);
const struct btf_type *btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size);
/* The type of *type_id with its size resolved, or null; *type_id moved to the sized type. */
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size);
bool btf_member_is_reg_int(const struct btf *btf, const struct btf_type *s, const struct btf_member *m,
			   u32 expected_offset, u32 expected_size);
bool btf_types_are_same(const struct btf *btf1, u32 id1, const struct btf *btf2, u32 id2);
struct bpf_prog;
struct btf *bpf_prog_get_target_btf(const struct bpf_prog *prog);
/* The object the kernel describes itself with: none in this system. */
struct btf *bpf_get_kernel_btf(void);

/* ---- Special fields ---- */

/* The special fields of kinds field_mask in a value type: a record, null when none, or an error pointer. */
struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask, u32 value_size);
int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec);
struct btf_struct_meta *btf_find_struct_meta(const struct btf *btf, u32 btf_id);
/* The struct types this object's special types embed into, with their records. */
int btf_parse_struct_metas(struct bpf_verifier_log *log, struct btf *btf);
void btf_free_struct_meta_tab(struct btf *btf);
/* A special field kind's name in messages. */
const char *btf_field_type_name(u32 type);

/* What a special field's data words hold, by kind (pointers are one word here). */
struct btf_field_kptr {
	struct btf *btf;
	struct module *module;
	void (*dtor)(void *);
	u32 btf_id;
};

struct btf_field_graph_root {
	struct btf *btf;
	u32 value_btf_id;
	u32 node_offset;
	struct btf_record *value_rec;
};

#include <zelvo/bpf.h>
/* ---- Function prototypes, context arguments and global functions ---- */
struct btf_func_model;
struct bpf_insn_access_aux;
/* Flags of a distilled argument: a struct passed by value, a signed integer. */
#define BTF_FMODEL_STRUCT_ARG 1
#define BTF_FMODEL_SIGNED_ARG 2
/* The context member a parameter of prog_type is, or null (always here: no kernel types). */
const struct btf_member *btf_get_prog_ctx_type(struct bpf_verifier_log *log, const struct btf *btf,
					       const struct btf_type *t, u32 prog_type, int arg);
int get_kern_ctx_btf_id(struct bpf_verifier_log *log, u32 prog_type);
/* Whether a read of the attach target's argument slots at off is allowed, and what it loads. */
bool btf_ctx_access(int off, int size, u32 type, const struct bpf_prog *prog, struct bpf_insn_access_aux *info);
[[nodiscard]] int btf_distill_func_proto(struct bpf_verifier_log *log, struct btf *btf, const struct btf_type *func,
					 const char *tname, struct btf_func_model *m);
[[nodiscard]] int btf_check_subprog_arg_match(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs);
[[nodiscard]] int btf_check_subprog_call(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs);
[[nodiscard]] int btf_prepare_func_args(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs);
[[nodiscard]] int btf_check_type_match(struct bpf_verifier_log *log, const struct bpf_prog *prog, struct btf *btf2,
				       const struct btf_type *t2);
/* ---- Kernel-function id sets, hooks and destructors ---- */
enum btf_kfunc_hook {
	BTF_KFUNC_HOOK_COMMON,
	BTF_KFUNC_HOOK_XDP,
	BTF_KFUNC_HOOK_TC,
	BTF_KFUNC_HOOK_STRUCT_OPS,
	BTF_KFUNC_HOOK_TRACING,
	BTF_KFUNC_HOOK_SYSCALL,
	BTF_KFUNC_HOOK_FMODRET,
	BTF_KFUNC_HOOK_CGROUP,
	BTF_KFUNC_HOOK_SCHED_ACT,
	BTF_KFUNC_HOOK_SK_SKB,
	BTF_KFUNC_HOOK_SOCKET_FILTER,
	BTF_KFUNC_HOOK_LWT,
	BTF_KFUNC_HOOK_NETFILTER,
	BTF_KFUNC_HOOK_MAX,
};
/* A sorted set of type ids. */
struct btf_id_set {
	u32 cnt;
	u32 ids[];
};
/* The hook a program type's kernel functions are filed under; BTF_KFUNC_HOOK_MAX for none. */
enum btf_kfunc_hook bpf_prog_type_to_kfunc_hook(u32 prog_type);
/* Orders entries whose first word is a type id. */
int btf_id_cmp_func(const void *a, const void *b);
/* The registration steps on a given object (the kernel's, when it has one): 0 or a negative error. */
[[nodiscard]] int btf_register_kfunc_set(struct btf *btf, enum btf_kfunc_hook hook, const struct btf_kfunc_id_set *kset);
[[nodiscard]] int btf_register_dtor_kfuncs(struct btf *btf, const struct btf_id_dtor_kfunc *dtors, u32 add_cnt);
/* The flag word of a kernel function registered for the program, or null. */
u32 *btf_kfunc_id_set_contains(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog);
u32 *btf_kfunc_is_modify_return(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog);
/* The destructor function of a struct type, or -ENOENT. */
s32 btf_find_dtor_kfunc(struct btf *btf, u32 btf_id);
/* An iterator function's name and shape for its kind (one of the KF_ITER_ bits): 0 or -EINVAL. */
[[nodiscard]] int btf_check_iter_kfuncs(struct btf *btf, const char *func_name, const struct btf_type *func,
					u32 func_flags);
void btf_free_kfunc_set_tab(struct btf *btf);
void btf_free_dtor_kfunc_tab(struct btf *btf);
static_assert(sizeof(struct btf_field_kptr) <= sizeof(((struct btf_field *)nullptr)->data));
static_assert(sizeof(struct btf_field_graph_root) <= sizeof(((struct btf_field *)nullptr)->data));

static inline struct btf_field_kptr *btf_field_kptr(struct btf_field *f) { return (struct btf_field_kptr *)f->data; }
static inline struct btf_field_graph_root *btf_field_graph_root(struct btf_field *f)
{
	return (struct btf_field_graph_root *)f->data;
}

/* ---- Printing values by type ---- */

struct seq_file;

#define BTF_F_COMPACT (1ULL << 0)
#define BTF_F_NONAME (1ULL << 1)
#define BTF_F_PTR_RAW (1ULL << 2)
#define BTF_F_ZERO (1ULL << 3)
/* The value may be read directly: no bounded copy. */
#define BTF_SHOW_UNSAFE (1ULL << 4)

/* Pointer and array suffixes in a type name: at most this many levels. */
#define BTF_SHOW_MAX_ITER 10
#define BTF_SHOW_NAME_SIZE 80
#define BTF_SHOW_OBJ_SAFE_SIZE 32
#define BTF_SHOW_OBJ_BASE_TYPE_SIZE 16

struct btf_show {
	u64 flags;
	void *target;
	void (*showfn)(struct btf_show *show, const char *fmt, va_list args);
	const struct btf *btf;
	struct {
		u8 depth;
		u8 depth_to_show;
		u8 depth_check;
		u8 array_member : 1, array_terminated : 1;
		u16 array_encoding;
		u32 type_id;
		int status;
		const struct btf_type *type;
		const struct btf_member *member;
		char name[BTF_SHOW_NAME_SIZE];
	} state;
	struct {
		u32 size;
		void *head;
		void *data;
		u8 safe[BTF_SHOW_OBJ_SAFE_SIZE];
	} obj;
};

/* The single output point: silent while a zero check runs. */
__printf(2, 3) void btf_show(struct btf_show *show, const char *fmt, ...);
/* Prints obj, a value of type type_id, through show's callback; errors land in show->state.status. */
void btf_type_show(const struct btf *btf, u32 type_id, void *obj, struct btf_show *show);
void btf_type_seq_show_flags(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m, u64 flags);
/* Compact, without names, zeros included, read directly. */
void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m);
/* The show operation of t's kind (each kind's record, slot 6). */
void btf_type_ops_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
		       struct btf_show *show);

/* ---- Walking structs for typed pointers ---- */

enum bpf_struct_walk_result {
	WALK_SCALAR = 0,
	WALK_PTR = 1,
	WALK_STRUCT = 2,
};

struct bpf_reg_state;

int btf_struct_walk(struct bpf_verifier_log *log, const struct btf *btf, const struct btf_type *t, int off, int size,
		    u32 *next_btf_id, u32 *flag, const char **field_name);
/* SCALAR_VALUE, PTR_TO_BTF_ID or a negative error; atype (read or write) does not matter. */
int btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size, int atype,
		      u32 *next_btf_id, u32 *flag, const char **field_name);
bool btf_struct_ids_match(struct bpf_verifier_log *log, const struct btf *btf, u32 id, int off,
			  const struct btf *need_btf, u32 need_type_id, bool strict);
bool btf_nested_type_is_trusted(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, const char *field_name,
				u32 btf_id, const char *suffix);
