// Type information: loading a blob (header, strings, per-kind record
// checks, resolution of every type chain, type-tag order), the object's
// references, descriptors and information record, and the lookups every
// consumer uses. Blobs are in native byte order: nothing is swapped.
#include <zelvo/btf.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/bpf.h>
#include <zelvo/bsearch.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/sort.h>
#include <zelvo/sprintf.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/minmax.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/fcntl.h>
#include "btf_show.h"

// Checks a blob of type records once, at load, so that later readers can rely on its ids and
// offsets. btf_parse copies the blob, then validates header, strings, each record by itself
// (check_meta) and at last the references between records (resolve), using a depth-first walk and
// per-kind tables. The walk fills resolved_ids and resolved_sizes, which the size lookups read, so
// these work only on resolved records. The rest uses finished objects: descriptors, matching of
// program functions against their prototypes, and sorted id tables for kernel functions and
// destructors.
#define BITS_PER_BYTE_MASKED(bits) ((bits)&7)
#define BITS_ROUNDDOWN_BYTES(bits) ((bits) >> 3)
// Whole bytes that hold so many bits: 13 bits give 1 + 1 = 2, 16 bits give 2 + 0 = 2. Adding 7
// first and shifting then would wrap for values near U32_MAX; this form does not.
#define BITS_ROUNDUP_BYTES(bits) (BITS_ROUNDDOWN_BYTES(bits) + !!BITS_PER_BYTE_MASKED(bits))
#define BITS_PER_U128 128U
#define BTF_NAME_MAX 512
#define BTF_TYPE_ID_VALID(id) ((id) <= BTF_MAX_TYPE)
#define BTF_STR_OFFSET_VALID(off) ((off) <= BTF_MAX_NAME_OFFSET)

// Entry 0 of every object without a base: the void type.
static const struct btf_type btf_void = {};

static const char *const btf_kind_str[NR_BTF_KINDS] = {
	"UNKNOWN", "INT",	 "PTR", "ARRAY",   "STRUCT", "UNION",	 "ENUM",     "FWD",	 "TYPEDEF", "VOLATILE",
	"CONST",   "RESTRICT", "FUNC", "FUNC_PROTO", "VAR",    "DATASEC", "FLOAT", "DECL_TAG", "TYPE_TAG", "ENUM64",
};

// One table per kind, or per group of kinds with the same rules. check_meta sees a record alone,
// while the records it refers to may not have been read yet; resolve runs on the walk's stack; the
// member checks are called on the type of a struct member, once that type's size can be told.
struct btf_kind_operations {
	// Gets the number of bytes left after the common header and returns how many of them belong to
	// this record, or a negative error.
	s32 (*check_meta)(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left);
	// Returns 0 both after popping its vertex and after pushing another type. In the second case
	// it is called again for the same vertex when the pushed type is done, so it must be able to
	// start over.
	int (*resolve)(struct btf_verifier_env *env, const struct resolve_vertex *v);
	// For structs without the kind flag, whose member offsets are plain bit offsets.
	int (*check_member)(struct btf_verifier_env *env, const struct btf_type *struct_type,
			    const struct btf_member *member, const struct btf_type *member_type);
	// For structs with the kind flag, whose offset word also carries a bitfield size.
	int (*check_kflag_member)(struct btf_verifier_env *env, const struct btf_type *struct_type,
				  const struct btf_member *member, const struct btf_type *member_type);
	void (*log_details)(struct btf_verifier_env *env, const struct btf_type *t);
	void (*show)(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
		     struct btf_show *show);
};

static const struct btf_kind_operations *btf_type_ops(const struct btf_type *t);

// ---- Lookups ----

const char *btf_type_str(const struct btf_type *t)
{
	u8 k = btf_kind(t);
	return k < NR_BTF_KINDS ? btf_kind_str[k] : "UNKNOWN";
}

// Compares the address and not the contents: id 0 of an object leads to this one shared record,
// either directly or through its base.
bool btf_type_is_void(const struct btf_type *t) { return t == &btf_void; }

// Counts along the whole base chain, void included, so the result is one past the highest id. A
// base of 100 entries with 20 on top gives 120, and ids 0 to 119 are valid.
u32 btf_nr_types(const struct btf *btf)
{
	u32 total = 0;
	for (; btf; btf = btf->base_btf)
		total += btf->nr_types;
	return total;
}

// Ids continue from the base into the object on top of it. With start_id 100, id 30 is looked up
// in the base and id 105 in slot 5 of this object. The loop ends because an object without a base
// starts at 0. An id past the end gives null.
const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id)
{
	while (type_id < btf->start_id)
		btf = btf->base_btf;
	type_id -= btf->start_id;
	if (type_id >= btf->nr_types)
		return nullptr;
	return btf->types[type_id];
}

// Does for string offsets what btf_type_by_id does for ids, and rewrites *offset to count from the
// owner's own section. It does not test the offset against that section's length; the callers do.
static const struct btf *btf_str_owner(const struct btf *btf, u32 *offset)
{
	while (*offset < btf->start_str_off)
		btf = btf->base_btf;
	*offset -= btf->start_str_off;
	return btf;
}

const char *btf_name_by_offset(const struct btf *btf, u32 offset)
{
	btf = btf_str_owner(btf, &offset);
	if (offset < btf->hdr.str_len)
		return &btf->strings[offset];
	return nullptr;
}

// Gives printable text in each case, so log calls need no tests. The placeholders make it unfit
// for comparing names; btf_name_by_offset is for that.
const char *__btf_name_by_offset(const struct btf *btf, u32 offset)
{
	if (!offset)
		return "(anon)";
	const char *name = btf_name_by_offset(btf, offset);
	return name ? name : "(invalid-name-offset)";
}

bool btf_name_offset_valid(const struct btf *btf, u32 offset)
{
	if (!BTF_STR_OFFSET_VALID(offset))
		return false;
	btf = btf_str_owner(btf, &offset);
	return offset < btf->hdr.str_len;
}

// Dots count as letters, so that section names such as ".data" pass the same test as C
// identifiers.
static bool is_ident_start(char c) { return isalpha(c) || c == '_' || c == '.'; }
static bool is_ident_char(char c) { return isalnum(c) || c == '_' || c == '.'; }

// Accepts 1 to 512 characters. The loop ends at the terminator or at the limit, and the final test
// tells the two apart: a name of 512 characters has its zero exactly at the limit and passes, one
// of 513 does not.
bool btf_name_valid_identifier(const struct btf *btf, u32 offset)
{
	const char *src = btf_name_by_offset(btf, offset);
	if (!src || !is_ident_start(*src))
		return false;
	// The terminator lies within the section: the last byte is zero.
	const char *limit = src + BTF_NAME_MAX;
	for (src++; *src && src < limit; src++)
		if (!is_ident_char(*src))
			return false;
	return !*src;
}

// Walks the ids upwards from 1, base objects first, so the lowest match wins. As id 0 is not
// searched, a match is a positive number and callers can test for that.
s32 btf_find_by_name_kind(const struct btf *btf, const char *name, u8 kind)
{
	u32 total = btf_nr_types(btf);
	for (u32 i = 1; i < total; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		if (btf_kind(t) != kind)
			continue;
		const char *tname = btf_name_by_offset(btf, t->name_off);
		if (tname && !strcmp(tname, name))
			return (s32)i;
	}
	return -ENOENT;
}

// Follows typedefs, qualifiers and type tags to the first type of another kind and stores that
// type's id, which is 0 for void. There is no step limit: the walk ends because loops of modifiers
// are refused at load. For an unknown id the result is null, and *res_id holds the last id tried.
const struct btf_type *btf_type_skip_modifiers(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);
	while (t && btf_type_is_modifier(t)) {
		id = t->type;
		t = btf_type_by_id(btf, id);
	}
	if (res_id)
		*res_id = id;
	return t;
}

// Skips modifiers on both sides of exactly one pointer: a typedef of "const int *" gives int. Null
// when id does not lead to a pointer.
const struct btf_type *btf_type_resolve_ptr(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *t = btf_type_skip_modifiers(btf, id, nullptr);
	if (!t || !btf_type_is_ptr(t))
		return nullptr;
	return btf_type_skip_modifiers(btf, t->type, res_id);
}

const struct btf_type *btf_type_resolve_func_ptr(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *ptype = btf_type_resolve_ptr(btf, id, res_id);
	if (ptype && btf_type_is_func_proto(ptype))
		return ptype;
	return nullptr;
}

// Kinds whose size field holds a size. In the other kinds that word is a type id or must be zero,
// so reading it as a size would give nonsense.
static bool btf_type_has_size(const struct btf_type *t)
{
	switch (btf_kind(t)) {
	case BTF_KIND_INT:
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_ENUM:
	case BTF_KIND_DATASEC:
	case BTF_KIND_FLOAT:
	case BTF_KIND_ENUM64:
		return true;
	}
	return false;
}

// No object in memory can have one of these types, so they are refused as struct members and array
// elements.
static bool btf_type_nosize(const struct btf_type *t)
{
	return btf_type_is_void(t) || btf_type_is_fwd(t) || btf_type_is_func(t) || btf_type_is_func_proto(t);
}

static bool btf_type_nosize_or_null(const struct btf_type *t) { return !t || btf_type_nosize(t); }

// Works out a size by walking the records, without the tables that btf_type_id_size needs.
// Modifiers are passed over and array lengths multiplied until a sized type is met: an array of 3
// whose elements are arrays of 4 ints of 4 bytes gives nelems 12 and size 48. Returns the
// outermost array if there was one, otherwise the sized type.
const struct btf_type *__btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size,
					  const struct btf_type **elem_type, u32 *elem_id, u32 *total_nelems,
					  u32 *type_id)
{
	const struct btf_type *array_type = nullptr;
	const struct btf_array *array = nullptr;
	u32 i, size, nelems = 1, id = 0;

	// The step limit takes the place of loop detection: a chain that is circular or too long drops
	// out of the loop into the error return below.
	for (i = 0; i < MAX_RESOLVE_DEPTH; i++) {
		switch (btf_kind(type)) {
		case BTF_KIND_INT:
		case BTF_KIND_STRUCT:
		case BTF_KIND_UNION:
		case BTF_KIND_ENUM:
		case BTF_KIND_FLOAT:
		case BTF_KIND_ENUM64:
			size = type->size;
			goto resolved;
		case BTF_KIND_PTR:
			size = BTF_PTR_SIZE;
			goto resolved;
		case BTF_KIND_TYPEDEF:
		case BTF_KIND_VOLATILE:
		case BTF_KIND_CONST:
		case BTF_KIND_RESTRICT:
		case BTF_KIND_TYPE_TAG:
			id = type->type;
			type = btf_type_by_id(btf, type->type);
			break;
		case BTF_KIND_ARRAY:
			if (!array_type)
				array_type = type;
			array = btf_type_array(type);
			// Tested before multiplying, so that a wrapped count cannot pass for a small one. Once
			// a length of 0 has been met the product stays 0, and the test is skipped because it
			// would divide by it.
			if (nelems && array->nelems > U32_MAX / nelems)
				return (const struct btf_type *)ERR_PTR(-EINVAL);
			nelems *= array->nelems;
			type = btf_type_by_id(btf, array->type);
			break;
		default:
			return (const struct btf_type *)ERR_PTR(-EINVAL);
		}
		if (!type)
			return (const struct btf_type *)ERR_PTR(-EINVAL);
	}
	return (const struct btf_type *)ERR_PTR(-EINVAL);

resolved:
	if (nelems && size > U32_MAX / nelems)
		return (const struct btf_type *)ERR_PTR(-EINVAL);
	*type_size = nelems * size;
	if (total_nelems)
		*total_nelems = nelems;
	if (elem_type)
		*elem_type = type;
	// The id the innermost array names, which may be that of a modifier, while elem_type has the
	// modifiers skipped. type_id below is written only if a modifier was passed, so a caller has
	// to set it beforehand.
	if (elem_id)
		*elem_id = array ? array->type : 0;
	if (type_id && id)
		*type_id = id;
	return array_type ? array_type : type;
}

const struct btf_type *btf_resolve_size(const struct btf *btf, const struct btf_type *type, u32 *type_size)
{
	return __btf_resolve_size(btf, type, type_size, nullptr, nullptr, nullptr, nullptr);
}

// Reads the slot that env_stack_pop_resolved fills. An unresolved type has 0 there, which looks
// the same as a reference to void, so the caller must know that the type is resolved.
static u32 btf_resolved_type_id(const struct btf *btf, u32 type_id)
{
	while (type_id < btf->start_id)
		btf = btf->base_btf;
	return btf->resolved_ids[type_id - btf->start_id];
}

// Non-zero for arrays only. The resolvers of the other kinds store 0, since their size is either
// in the record or found through the resolved id.
static u32 btf_resolved_type_size(const struct btf *btf, u32 type_id)
{
	while (type_id < btf->start_id)
		btf = btf->base_btf;
	return btf->resolved_sizes[type_id - btf->start_id];
}

static const struct btf_type *btf_type_id_resolve(const struct btf *btf, u32 *type_id)
{
	*type_id = btf_resolved_type_id(btf, *type_id);
	return btf_type_by_id(btf, *type_id);
}

// One step is enough for modifiers and variables, because their resolved id already skips the
// whole chain: for a typedef of a const 4-byte int, *type_id becomes the id of the int and the
// size is 4. A type with a size of its own keeps its id. Null means that there is no size, and
// *type_id is then unchanged, which pop_ref_resolved makes use of.
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size)
{
	const struct btf_type *size_type;
	u32 size_type_id = *type_id, size = 0;

	size_type = btf_type_by_id(btf, size_type_id);
	if (btf_type_nosize_or_null(size_type))
		return nullptr;
	if (btf_type_has_size(size_type)) {
		size = size_type->size;
	} else if (btf_type_is_array(size_type)) {
		size = btf_resolved_type_size(btf, size_type_id);
	} else if (btf_type_is_ptr(size_type)) {
		size = BTF_PTR_SIZE;
	} else {
		// Of the remaining kinds only a declaration tag could get this far, and callers filter
		// those out first.
		if (WARN_ON_ONCE(!btf_type_is_modifier(size_type) && !btf_type_is_var(size_type)))
			return nullptr;
		size_type_id = btf_resolved_type_id(btf, size_type_id);
		size_type = btf_type_by_id(btf, size_type_id);
		if (btf_type_nosize_or_null(size_type))
			return nullptr;
		else if (btf_type_has_size(size_type))
			size = size_type->size;
		else if (btf_type_is_array(size_type))
			size = btf_resolved_type_size(btf, size_type_id);
		else if (btf_type_is_ptr(size_type))
			size = BTF_PTR_SIZE;
		else
			return nullptr;
	}
	*type_id = size_type_id;
	if (ret_size)
		*ret_size = size;
	return size_type;
}

// True for a whole int of the expected size at the expected byte offset, one that C code could
// access as a field. With the kind flag the member must have no bitfield size; without it the int
// itself must have no bit offset and fill whole bytes. A 32-bit int at bit 64 matches offset 8 and
// size 4.
bool btf_member_is_reg_int(const struct btf *btf, const struct btf_type *s, const struct btf_member *m,
			   u32 expected_offset, u32 expected_size)
{
	u32 id = m->type;
	const struct btf_type *t = btf_type_id_size(btf, &id, nullptr);
	if (!t || !btf_type_is_int(t))
		return false;
	u32 nr_bits = btf_int_bits(t);
	if (btf_type_kflag(s)) {
		u32 bitfield_size = BTF_MEMBER_BITFIELD_SIZE(m->offset);
		u32 bit_offset = BTF_MEMBER_BIT_OFFSET(m->offset);
		return !bitfield_size && BITS_ROUNDUP_BYTES(bit_offset) == expected_offset &&
		       BITS_ROUNDUP_BYTES(nr_bits) == expected_size;
	}
	if (btf_int_offset(t) || BITS_PER_BYTE_MASKED(m->offset) || BITS_ROUNDUP_BYTES(m->offset) != expected_offset ||
	    BITS_PER_BYTE_MASKED(nr_bits) || BITS_ROUNDUP_BYTES(nr_bits) != expected_size)
		return false;
	return true;
}

// The same id in two objects means the same type only if both get it from a common base. Comparing
// the record pointers shows this, as both lookups then end in the same object.
bool btf_types_are_same(const struct btf *btf1, u32 id1, const struct btf *btf2, u32 id2)
{
	if (id1 != id2)
		return false;
	if (btf1 == btf2)
		return true;
	return btf_type_by_id(btf1, id1) == btf_type_by_id(btf2, id2);
}

// A program attached to another program is described by that program's type information, otherwise
// by the object recorded for its attach point.
struct btf *bpf_prog_get_target_btf(const struct bpf_prog *prog)
{
	if (prog->aux->dst_prog)
		return prog->aux->dst_prog->aux->btf;
	return prog->aux->attach_btf;
}

// This system describes no kernel types of its own.
struct btf *bpf_get_kernel_btf(void) { return nullptr; }

// A positive result comes with a reference in *btf_p that the caller must put. In the other cases
// *btf_p is left alone.
s32 bpf_find_btf_id(const char *name, u32 kind, struct btf **btf_p)
{
	struct btf *btf = bpf_get_kernel_btf();
	if (IS_ERR(btf))
		return (s32)PTR_ERR(btf);
	if (!btf)
		return -EINVAL;
	// Module objects would follow; none exist without the kernel's own.
	s32 ret = btf_find_by_name_kind(btf, name, (u8)kind);
	if (ret > 0) {
		btf_get(btf);
		*btf_p = btf;
	}
	return ret;
}

static int btf_new_fd_of(struct btf *btf);

// Packs two results into one value: the type id in the lower 32 bits and, for a module's object, a
// descriptor in the upper 32, so id 7 with descriptor 3 gives 0x300000007. The descriptor takes
// over the reference from the search; where none is made, the reference is put here.
u64 bpf_btf_find_by_name_kind(u64 name, u64 name_sz, u64 kind, u64 flags, u64)
{
	const char *s = (const char *)(unsigned long)name;
	struct btf *btf = nullptr;

	if (flags)
		return (u64)(s64)-EINVAL;
	// The size includes the terminator, so 1 would be an empty name. The last byte has to be zero
	// because the search compares with strcmp.
	if (name_sz <= 1 || s[name_sz - 1])
		return (u64)(s64)-EINVAL;
	s32 ret = bpf_find_btf_id(s, (u32)kind, &btf);
	if (ret > 0 && btf_is_module(btf)) {
		int fd = btf_new_fd_of(btf);
		if (fd < 0) {
			btf_put(btf);
			return (u64)(s64)fd;
		}
		return (u64)(u32)ret | ((u64)(u32)fd << 32);
	}
	if (ret > 0)
		btf_put(btf);
	return (u64)(s64)ret;
}

// ---- The load log ----

void btf_verifier_log(struct btf_verifier_env *env, const char *fmt, ...)
{
	va_list args;
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

__printf(2, 3) static void __btf_log(struct bpf_verifier_log *log, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(log, fmt, args);
	va_end(args);
}

// Prints one line per type for the two helpers below. A call without a message only notes that a
// record was reached or has passed; when the log goes to the kernel, such lines are dropped and
// just those with a message remain.
static void __btf_verifier_log_type(struct btf_verifier_env *env, const struct btf_type *t, bool log_details,
				    const char *fmt, va_list args)
{
	struct bpf_verifier_log *log = &env->log;
	const struct btf *btf = env->btf;

	if (!bpf_verifier_log_needed(log))
		return;
	if (log->level == BPF_LOG_KERNEL && (!fmt || !*fmt))
		return;
	__btf_log(log, "[%u] %s %s%s", env->log_type_id, btf_type_str(t), __btf_name_by_offset(btf, t->name_off),
		  log_details ? " " : "");
	if (log_details)
		btf_type_ops(t)->log_details(env, t);
	if (fmt && *fmt) {
		__btf_log(log, " ");
		bpf_verifier_vlog(log, fmt, args);
	}
	__btf_log(log, "\n");
}

__printf(3, 4) static void btf_verifier_log_type(struct btf_verifier_env *env, const struct btf_type *t,
						 const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__btf_verifier_log_type(env, t, true, fmt, args);
	va_end(args);
}

// Without the details: the record may be too short to print them.
__printf(3, 4) static void btf_verifier_log_basic(struct btf_verifier_env *env, const struct btf_type *t,
						  const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__btf_verifier_log_type(env, t, false, fmt, args);
	va_end(args);
}

__printf(4, 5) static void btf_verifier_log_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
						   const struct btf_member *member, const char *fmt, ...)
{
	struct bpf_verifier_log *log = &env->log;
	const struct btf *btf = env->btf;
	va_list args;

	if (!bpf_verifier_log_needed(log))
		return;
	if (log->level == BPF_LOG_KERNEL && (!fmt || !*fmt))
		return;
	// During resolution the struct's own line says which type this is.
	if (env->phase != CHECK_META)
		btf_verifier_log_type(env, struct_type, nullptr);
	// With the kind flag the word holds the bitfield size in its top 8 bits and the bit offset in
	// the other 24. A 3-bit field at bit 5 is stored as 0x03000005 and would be misleading if
	// printed as one number.
	if (btf_type_kflag(struct_type))
		__btf_log(log, "\t%s type_id=%u bitfield_size=%u bits_offset=%u",
			  __btf_name_by_offset(btf, member->name_off), member->type,
			  BTF_MEMBER_BITFIELD_SIZE(member->offset), BTF_MEMBER_BIT_OFFSET(member->offset));
	else
		__btf_log(log, "\t%s type_id=%u bits_offset=%u", __btf_name_by_offset(btf, member->name_off),
			  member->type, member->offset);
	if (fmt && *fmt) {
		__btf_log(log, " ");
		va_start(args, fmt);
		bpf_verifier_vlog(log, fmt, args);
		va_end(args);
	}
	__btf_log(log, "\n");
}

__printf(4, 5) static void btf_verifier_log_vsi(struct btf_verifier_env *env, const struct btf_type *datasec_type,
						const struct btf_var_secinfo *vsi, const char *fmt, ...)
{
	struct bpf_verifier_log *log = &env->log;
	va_list args;

	if (!bpf_verifier_log_needed(log))
		return;
	if (log->level == BPF_LOG_KERNEL && (!fmt || !*fmt))
		return;
	if (env->phase != CHECK_META)
		btf_verifier_log_type(env, datasec_type, nullptr);
	__btf_log(log, "\t type_id=%u offset=%u size=%u", vsi->type, vsi->offset, vsi->size);
	if (fmt && *fmt) {
		__btf_log(log, " ");
		va_start(args, fmt);
		bpf_verifier_vlog(log, fmt, args);
		va_end(args);
	}
	__btf_log(log, "\n");
}

static void btf_verifier_log_hdr(struct btf_verifier_env *env, u32 btf_data_size)
{
	struct bpf_verifier_log *log = &env->log;
	const struct btf_header *hdr = &env->btf->hdr;

	if (!bpf_verifier_log_needed(log) || log->level == BPF_LOG_KERNEL)
		return;
	__btf_log(log, "magic: 0x%x\n", hdr->magic);
	__btf_log(log, "version: %u\n", hdr->version);
	__btf_log(log, "flags: 0x%x\n", hdr->flags);
	__btf_log(log, "hdr_len: %u\n", hdr->hdr_len);
	__btf_log(log, "type_off: %u\n", hdr->type_off);
	__btf_log(log, "type_len: %u\n", hdr->type_len);
	__btf_log(log, "str_off: %u\n", hdr->str_off);
	__btf_log(log, "str_len: %u\n", hdr->str_len);
	__btf_log(log, "btf_total_size: %u\n", btf_data_size);
}

// ---- Kind classes ----

static bool btf_type_needs_resolve(const struct btf_type *t)
{
	// The kinds not named here are complete after check_meta. Prototypes are among them, but get a
	// check of their own, btf_func_proto_check, in the same pass over all types.
	return btf_type_is_modifier(t) || btf_type_is_ptr(t) || btf_type_is_struct(t) || btf_type_is_array(t) ||
	       btf_type_is_var(t) || btf_type_is_func(t) || btf_type_is_decl_tag(t) || btf_type_is_datasec(t);
}

// May not be the type of a member, element, parameter or qualifier.
static bool btf_type_is_resolve_source_only(const struct btf_type *t)
{
	return btf_type_is_var(t) || btf_type_is_decl_tag(t) || btf_type_is_datasec(t);
}

static bool btf_type_is_decl_tag_target(const struct btf_type *t)
{
	return btf_type_is_func(t) || btf_type_is_struct(t) || btf_type_is_var(t) || btf_type_is_typedef(t);
}

static bool btf_type_int_is_regular(const struct btf_type *t)
{
	// nr_bytes is rounded down, so the leftover bits have to be tested as well: 12 bits would
	// otherwise pass as 1 byte.
	u8 nr_bits = btf_int_bits(t), nr_bytes = (u8)BITS_ROUNDDOWN_BYTES(nr_bits);
	if (BITS_PER_BYTE_MASKED(nr_bits) || btf_int_offset(t) ||
	    (nr_bytes != 1 && nr_bytes != 2 && nr_bytes != 4 && nr_bytes != 8 && nr_bytes != 16))
		return false;
	return true;
}

// ---- The resolve stack ----

static bool env_type_is_resolved(const struct btf_verifier_env *env, u32 type_id)
{
	// The types of a base were resolved when the base itself was loaded, and visit_states has no
	// slots for them.
	if (type_id < env->btf->start_id)
		return true;
	return env->visit_states[type_id - env->btf->start_id] == RESOLVED;
}

// Tells where a walk may stop, which decides which loops are errors. A struct holding a pointer to
// itself is legal, a struct holding itself is not, and neither is a ring of pointers and modifiers
// alone. So a walk that began with a struct or array stops at pointers, and one that began with a
// pointer stops at structs and arrays. Each of those is walked on its own later.
static bool env_type_is_resolve_sink(const struct btf_verifier_env *env, const struct btf_type *next_type)
{
	switch (env->resolve_mode) {
	// Until a pointer, struct or array has set the mode, the walk goes on through whatever still
	// needs resolving.
	case RESOLVE_TBD:
		return !btf_type_needs_resolve(next_type);
	case RESOLVE_PTR:
		// A pointer ends a chain: what it points to is resolved on its own.
		return !btf_type_is_modifier(next_type) && !btf_type_is_ptr(next_type);
	case RESOLVE_STRUCT_OR_ARRAY:
		return !btf_type_is_modifier(next_type) && !btf_type_is_array(next_type) && !btf_type_is_struct(next_type);
	}
	BUG();
}

// The visit state gives loop detection: a type that is VISITED but not RESOLVED is still on the
// stack, so meeting it again means that the walk has come back to itself. btf_resolve reports the
// -EEXIST as a loop. The first pointer, struct or array pushed in the undecided mode fixes the
// mode for the types above it.
static int env_stack_push(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	const struct btf *btf = env->btf;

	if (env->top_stack == MAX_RESOLVE_DEPTH)
		return -E2BIG;
	if (type_id < btf->start_id || env->visit_states[type_id - btf->start_id] != NOT_VISITED)
		return -EEXIST;
	env->visit_states[type_id - btf->start_id] = VISITED;
	struct resolve_vertex *v = &env->stack[env->top_stack++];
	v->t = t;
	v->type_id = type_id;
	v->next_member = 0;
	if (env->resolve_mode == RESOLVE_TBD) {
		if (btf_type_is_ptr(t))
			env->resolve_mode = RESOLVE_PTR;
		else if (btf_type_is_struct(t) || btf_type_is_array(t))
			env->resolve_mode = RESOLVE_STRUCT_OR_ARRAY;
	}
	return 0;
}

// Acts on the top of the stack, so it must run before the next push, while the struct or section
// is still there.
static void env_stack_set_next_member(struct btf_verifier_env *env, u16 next_member)
{
	env->stack[env->top_stack - 1].next_member = next_member;
}

// Only here does a type become RESOLVED. What is stored must skip the whole chain, because the
// lookups follow it for one step only; structs and data sections store 0 for both values, having
// nothing to refer to.
static void env_stack_pop_resolved(struct btf_verifier_env *env, u32 resolved_type_id, u32 resolved_size)
{
	struct btf *btf = env->btf;
	u32 id = env->stack[--env->top_stack].type_id - btf->start_id;

	btf->resolved_sizes[id] = resolved_size;
	btf->resolved_ids[id] = resolved_type_id;
	env->visit_states[id] = RESOLVED;
}

static const struct resolve_vertex *env_stack_peak(const struct btf_verifier_env *env)
{
	return env->top_stack ? &env->stack[env->top_stack - 1] : nullptr;
}

// Pushes what t refers to unless it is a sink or done: true when pushed (or failed) into *err.
static bool push_next(struct btf_verifier_env *env, const struct btf_type *next_type, u32 next_type_id, int *err)
{
	if (env_type_is_resolve_sink(env, next_type) || env_type_is_resolved(env, next_type_id))
		return false;
	*err = env_stack_push(env, next_type, next_type_id);
	return true;
}

// ---- Default and unsupported operations ----

static int btf_df_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	btf_verifier_log_basic(env, v->t, "Unsupported resolve");
	return -EINVAL;
}

// Fills the slot of kinds that cannot be a struct member. btf_struct_resolve turns such members
// away before it gets to the tables, so this is a second barrier.
static int btf_df_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			       const struct btf_member *member, const struct btf_type *)
{
	btf_verifier_log_member(env, struct_type, member, "Unsupported check_member");
	return -EINVAL;
}

static int btf_df_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				     const struct btf_member *member, const struct btf_type *)
{
	btf_verifier_log_member(env, struct_type, member, "Unsupported check_kflag_member");
	return -EINVAL;
}

// A member without a bitfield size is checked as an ordinary member.
static int btf_generic_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
					  const struct btf_member *member, const struct btf_type *member_type)
{
	if (BTF_MEMBER_BITFIELD_SIZE(member->offset)) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
		return -EINVAL;
	}
	// With a bitfield size of 0 the offset word equals the plain bit offset, so check_member can
	// read it unchanged.
	return btf_type_ops(member_type)->check_member(env, struct_type, member, member_type);
}

// ---- INT ----

static int btf_int_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				const struct btf_member *member, const struct btf_type *member_type)
{
	u32 int_data = btf_int_data(member_type), struct_bits_off = member->offset, struct_size = struct_type->size;

	// Tested before adding: a wrapped offset would look small and pass the size test below.
	if (U32_MAX - struct_bits_off < BTF_INT_OFFSET(int_data)) {
		btf_verifier_log_member(env, struct_type, member, "bits_offset exceeds U32_MAX");
		return -EINVAL;
	}
	// An int may begin some bits into its storage, which counts on top of the member's offset. For
	// a total offset of 35 and 10 bits, bytes_offset is 4 and nr_copy_bits is 10 + 3 = 13, so two
	// bytes from byte 4 on must lie within the struct, which needs a size of at least 6.
	struct_bits_off += BTF_INT_OFFSET(int_data);
	u32 bytes_offset = BITS_ROUNDDOWN_BYTES(struct_bits_off);
	u32 nr_copy_bits = BTF_INT_BITS(int_data) + BITS_PER_BYTE_MASKED(struct_bits_off);
	if (nr_copy_bits > BITS_PER_U128) {
		btf_verifier_log_member(env, struct_type, member, "nr_copy_bits exceeds 128");
		return -EINVAL;
	}
	// The first test guards the second: the subtraction is unsigned, and an offset beyond the
	// struct would turn into a huge remainder.
	if (struct_size < bytes_offset || struct_size - bytes_offset < BITS_ROUNDUP_BYTES(nr_copy_bits)) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

static int btf_int_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				      const struct btf_member *member, const struct btf_type *member_type)
{
	u32 nr_int_data_bits = btf_int_bits(member_type), struct_size = struct_type->size;

	// Here the member gives position and width, so the int below it must be a plain one. An int
	// with a bit offset of its own would shift the field a second time.
	if (!btf_type_int_is_regular(member_type)) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member base type");
		return -EINVAL;
	}
	u32 nr_bits = BTF_MEMBER_BITFIELD_SIZE(member->offset);
	u32 struct_bits_off = BTF_MEMBER_BIT_OFFSET(member->offset);
	if (!nr_bits) {
		// Not a bitfield: the whole int, byte aligned.
		if (BITS_PER_BYTE_MASKED(struct_bits_off)) {
			btf_verifier_log_member(env, struct_type, member, "Invalid member offset");
			return -EINVAL;
		}
		nr_bits = nr_int_data_bits;
	} else if (nr_bits > nr_int_data_bits) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
		return -EINVAL;
	}
	// For 3 bits at bit 37 in a struct of 8 bytes, bytes_offset is 4 and nr_copy_bits is 3 + 5 =
	// 8, so one byte is needed and four are left.
	u32 bytes_offset = BITS_ROUNDDOWN_BYTES(struct_bits_off);
	u32 nr_copy_bits = nr_bits + BITS_PER_BYTE_MASKED(struct_bits_off);
	if (nr_copy_bits > BITS_PER_U128) {
		btf_verifier_log_member(env, struct_type, member, "nr_copy_bits exceeds 128");
		return -EINVAL;
	}
	if (struct_size < bytes_offset || struct_size - bytes_offset < BITS_ROUNDUP_BYTES(nr_copy_bits)) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

static s32 btf_int_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = sizeof(u32);

	// One more word with encoding, bit offset and width follows the header. It may be read only
	// after this test, which is why the failure is logged without the details: printing them would
	// read that very word.
	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	u32 int_data = btf_int_data(t);
	// The top four bits belong to none of the three fields and have to be clear.
	if (int_data & 0xf0000000U) {
		btf_verifier_log_basic(env, t, "Invalid int_data:%x", int_data);
		return -EINVAL;
	}
	u32 nr_bits = BTF_INT_BITS(int_data) + BTF_INT_OFFSET(int_data);
	if (nr_bits > BITS_PER_U128) {
		btf_verifier_log_type(env, t, "nr_bits exceeds %zu", (size_t)BITS_PER_U128);
		return -EINVAL;
	}
	// The bits in use must fit the declared storage: an offset of 4 with 30 bits ends at bit 34,
	// which takes five bytes and is refused for a size of 4.
	if (BITS_ROUNDUP_BYTES(nr_bits) > t->size) {
		btf_verifier_log_type(env, t, "nr_bits exceeds type_size");
		return -EINVAL;
	}
	// The encodings are separate bits, yet only one at a time is accepted; a value that combines
	// two of them gives -ENOTSUPP.
	u32 encoding = BTF_INT_ENCODING(int_data);
	if (encoding && encoding != BTF_INT_SIGNED && encoding != BTF_INT_CHAR && encoding != BTF_INT_BOOL) {
		btf_verifier_log_type(env, t, "Unsupported encoding");
		return -ENOTSUPP;
	}
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

static void btf_int_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	u32 int_data = btf_int_data(t);
	const char *enc;
	switch (BTF_INT_ENCODING(int_data)) {
	case 0:
		enc = "(none)";
		break;
	case BTF_INT_SIGNED:
		enc = "SIGNED";
		break;
	case BTF_INT_CHAR:
		enc = "CHAR";
		break;
	case BTF_INT_BOOL:
		enc = "BOOL";
		break;
	default:
		enc = "UNKN";
	}
	btf_verifier_log(env, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size, BTF_INT_OFFSET(int_data),
			 BTF_INT_BITS(int_data), enc);
}

static const struct btf_kind_operations int_ops = {
	btf_int_check_meta, btf_df_resolve, btf_int_check_member, btf_int_check_kflag_member, btf_int_log, btf_int_show,
};

// ---- PTR and the modifiers ----

static int btf_modifier_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				     const struct btf_member *member, const struct btf_type *)
{
	u32 resolved_type_id = member->type;
	const struct btf_type *resolved_type = btf_type_id_size(env->btf, &resolved_type_id, nullptr);
	if (!resolved_type) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member");
		return -EINVAL;
	}
	// Works on a copy because the record in the blob must keep its own type id. The copy needs the
	// new id, as the array check looks the size up by member->type and would otherwise find the 0
	// stored for the modifier.
	struct btf_member resolved_member = *member;
	resolved_member.type = resolved_type_id;
	return btf_type_ops(resolved_type)->check_member(env, struct_type, &resolved_member, resolved_type);
}

static int btf_modifier_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
					   const struct btf_member *member, const struct btf_type *)
{
	u32 resolved_type_id = member->type;
	const struct btf_type *resolved_type = btf_type_id_size(env->btf, &resolved_type_id, nullptr);
	if (!resolved_type) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member");
		return -EINVAL;
	}
	struct btf_member resolved_member = *member;
	resolved_member.type = resolved_type_id;
	return btf_type_ops(resolved_type)->check_kflag_member(env, struct_type, &resolved_member, resolved_type);
}

static int btf_ptr_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				const struct btf_member *member, const struct btf_type *)
{
	u32 struct_size = struct_type->size, struct_bits_off = member->offset;

	if (BITS_PER_BYTE_MASKED(struct_bits_off)) {
		btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
		return -EINVAL;
	}
	// The subtraction cannot wrap: btf_struct_check_meta has already refused offsets that lie
	// beyond the struct's size.
	if (struct_size - BITS_ROUNDDOWN_BYTES(struct_bits_off) < BTF_PTR_SIZE) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

// Shared by pointers and all modifiers. Nothing follows their header, so success is 0. A typedef
// needs an identifier as its name, a type tag any non-empty text, and the others must have no
// name. The type id is tested for range only, as the record it names may come later in the blob.
static s32 btf_ref_type_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	if (!BTF_TYPE_ID_VALID(t->type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	if (btf_type_is_typedef(t)) {
		if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
	} else if (btf_type_is_type_tag(t)) {
		const char *value = btf_name_by_offset(env->btf, t->name_off);
		if (!t->name_off || !value || !value[0]) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
	} else if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

// The reference, when it is no valid target: logs and gives null.
static const struct btf_type *ref_target(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *next_type = btf_type_by_id(env->btf, v->t->type);
	if (!next_type || btf_type_is_resolve_source_only(next_type)) {
		btf_verifier_log_type(env, v->t, "Invalid type_id");
		return nullptr;
	}
	return next_type;
}

// A modifier that stopped at a pointer inside a struct left that pointer's chain to follow.
static bool push_ptr_behind_modifier(struct btf_verifier_env *env, const struct btf_type *next_type,
				     u32 next_type_id, int *err)
{
	if (!btf_type_is_modifier(next_type))
		return false;
	u32 resolved_type_id = next_type_id;
	const struct btf_type *resolved_type = btf_type_id_resolve(env->btf, &resolved_type_id);
	// Take a struct member of type T, where T is a typedef of a pointer q. That walk stops at q
	// and marks T resolved while q is still open. A pointer to T met later finds T done and has to
	// go on with q here, or a loop that runs through q would not be noticed.
	if (resolved_type && btf_type_is_ptr(resolved_type) && !env_type_is_resolve_sink(env, resolved_type) &&
	    !env_type_is_resolved(env, resolved_type_id)) {
		*err = env_stack_push(env, resolved_type, resolved_type_id);
		return true;
	}
	return false;
}

// Pops a modifier or pointer with its sized type, or void, FWD or FUNC_PROTO.
static int pop_ref_resolved(struct btf_verifier_env *env, const struct resolve_vertex *v,
			    const struct btf_type *next_type, u32 next_type_id)
{
	// If the chain ends in a sized type, btf_type_id_size has moved next_type_id to it. If not,
	// the resolved id is looked up instead, so that a pointer to const void stores id 0 and not
	// the id of the const. Either way the stored id lies at the end of the chain.
	if (!btf_type_id_size(env->btf, &next_type_id, nullptr)) {
		if (env_type_is_resolved(env, next_type_id))
			next_type = btf_type_id_resolve(env->btf, &next_type_id);
		if (!next_type || (!btf_type_is_void(next_type) && !btf_type_is_fwd(next_type) &&
				   !btf_type_is_func_proto(next_type))) {
			btf_verifier_log_type(env, v->t, "Invalid type_id");
			return -EINVAL;
		}
	}
	env_stack_pop_resolved(env, next_type_id, 0);
	return 0;
}

static int btf_modifier_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	u32 next_type_id = v->t->type;
	int err = 0;
	const struct btf_type *next_type = ref_target(env, v);
	if (!next_type)
		return -EINVAL;
	// On the first visit the target is pushed and this vertex waits. When the target has been
	// popped, this function runs again, push_next finds it resolved, and the code falls through to
	// the pop.
	if (push_next(env, next_type, next_type_id, &err))
		return err;
	return pop_ref_resolved(env, v, next_type, next_type_id);
}

static int btf_ptr_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	u32 next_type_id = v->t->type;
	int err = 0;
	const struct btf_type *next_type = ref_target(env, v);
	if (!next_type)
		return -EINVAL;
	if (push_next(env, next_type, next_type_id, &err))
		return err;
	if (push_ptr_behind_modifier(env, next_type, next_type_id, &err))
		return err;
	return pop_ref_resolved(env, v, next_type, next_type_id);
}

static void btf_ref_type_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "type_id=%u", t->type);
}

static const struct btf_kind_operations modifier_ops = {
	btf_ref_type_check_meta, btf_modifier_resolve, btf_modifier_check_member, btf_modifier_check_kflag_member,
	btf_ref_type_log, btf_modifier_show,
};

static const struct btf_kind_operations ptr_ops = {
	btf_ref_type_check_meta, btf_ptr_resolve, btf_ptr_check_member, btf_generic_check_kflag_member, btf_ref_type_log, btf_ptr_show,
};

// ---- FWD ----

static s32 btf_fwd_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (t->type) {
		btf_verifier_log_type(env, t, "type != 0");
		return -EINVAL;
	}
	// A forward declaration consists of nothing but its name, so it must have one. The kind flag
	// is not tested, as it tells a union from a struct.
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

static void btf_fwd_type_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "%s", btf_type_kflag(t) ? "union" : "struct");
}

static const struct btf_kind_operations fwd_ops = {
	btf_fwd_check_meta, btf_df_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_fwd_type_log, btf_df_show,
};

// ---- ARRAY ----

static int btf_array_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				  const struct btf_member *member, const struct btf_type *)
{
	u32 struct_bits_off = member->offset, struct_size = struct_type->size;

	if (BITS_PER_BYTE_MASKED(struct_bits_off)) {
		btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
		return -EINVAL;
	}
	// The size was stored when the array was resolved, which btf_struct_resolve sees to before it
	// calls the check. The type id has to be that of the array itself and not of a modifier in
	// front of it.
	u32 array_size = btf_resolved_type_size(env->btf, member->type);
	if (struct_size - BITS_ROUNDDOWN_BYTES(struct_bits_off) < array_size) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

static s32 btf_array_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = sizeof(struct btf_array);

	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	// The record's size word has no use for arrays and must be zero. The real size, count times
	// element size, is worked out in btf_array_resolve.
	if (t->size) {
		btf_verifier_log_type(env, t, "size != 0");
		return -EINVAL;
	}
	const struct btf_array *array = btf_type_array(t);
	// Void can be neither element nor index, so id 0 is refused at once. Whether another id names
	// an existing type is known only after all records have been read.
	if (!array->type || !BTF_TYPE_ID_VALID(array->type)) {
		btf_verifier_log_type(env, t, "Invalid elem");
		return -EINVAL;
	}
	if (!array->index_type || !BTF_TYPE_ID_VALID(array->index_type)) {
		btf_verifier_log_type(env, t, "Invalid index");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

static int btf_array_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_array *array = btf_type_array(v->t);
	const struct btf *btf = env->btf;
	int err = 0;

	// May run up to three times for one array: to push the index type, to push the element type,
	// and to finish. Each run begins again with the index, which passes straight through once it
	// is resolved.
	u32 index_type_id = array->index_type;
	const struct btf_type *index_type = btf_type_by_id(btf, index_type_id);
	if (btf_type_nosize_or_null(index_type) || btf_type_is_resolve_source_only(index_type)) {
		btf_verifier_log_type(env, v->t, "Invalid index");
		return -EINVAL;
	}
	if (push_next(env, index_type, index_type_id, &err))
		return err;
	index_type = btf_type_id_size(btf, &index_type_id, nullptr);
	if (!index_type || !btf_type_is_int(index_type) || !btf_type_int_is_regular(index_type)) {
		btf_verifier_log_type(env, v->t, "Invalid index");
		return -EINVAL;
	}

	u32 elem_type_id = array->type, elem_size = 0;
	const struct btf_type *elem_type = btf_type_by_id(btf, elem_type_id);
	if (btf_type_nosize_or_null(elem_type) || btf_type_is_resolve_source_only(elem_type)) {
		btf_verifier_log_type(env, v->t, "Invalid elem");
		return -EINVAL;
	}
	if (push_next(env, elem_type, elem_type_id, &err))
		return err;
	elem_type = btf_type_id_size(btf, &elem_type_id, &elem_size);
	if (!elem_type) {
		btf_verifier_log_type(env, v->t, "Invalid elem");
		return -EINVAL;
	}
	// Elements are found by stepping a whole element size, so an int that fills only part of its
	// bytes cannot be one.
	if (btf_type_is_int(elem_type) && !btf_type_int_is_regular(elem_type)) {
		btf_verifier_log_type(env, v->t, "Invalid array of int");
		return -EINVAL;
	}
	// Tested before multiplying: 0x40000000 elements of 4 bytes would give 0. A length of zero is
	// legal, gives size 0, and skips the division.
	if (array->nelems && elem_size > U32_MAX / array->nelems) {
		btf_verifier_log_type(env, v->t, "Array size overflows U32_MAX");
		return -EINVAL;
	}
	env_stack_pop_resolved(env, elem_type_id, elem_size * array->nelems);
	return 0;
}

static void btf_array_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf_array *array = btf_type_array(t);
	btf_verifier_log(env, "type_id=%u index_type_id=%u nr_elems=%u", array->type, array->index_type, array->nelems);
}

static const struct btf_kind_operations array_ops = {
	btf_array_check_meta, btf_array_resolve, btf_array_check_member, btf_generic_check_kflag_member, btf_array_log, btf_array_show,
};

// ---- STRUCT and UNION ----

static int btf_struct_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				   const struct btf_member *member, const struct btf_type *member_type)
{
	u32 struct_bits_off = member->offset, struct_size = struct_type->size;

	if (BITS_PER_BYTE_MASKED(struct_bits_off)) {
		btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
		return -EINVAL;
	}
	// Used for enum members too, as both kinds keep their size in the record. The offset is known
	// to lie within the struct, so the subtraction does not wrap.
	if (struct_size - BITS_ROUNDDOWN_BYTES(struct_bits_off) < member_type->size) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

static s32 btf_struct_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	bool is_union = btf_kind(t) == BTF_KIND_UNION;
	const struct btf *btf = env->btf;
	// The member count has 16 bits, so this product fits into 32.
	u32 struct_size = t->size, meta_needed = btf_type_vlen(t) * (u32)sizeof(struct btf_member), last_offset = 0;

	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	if (t->name_off && !btf_name_valid_identifier(btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);

	const struct btf_member *member = btf_type_member(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		if (!btf_name_offset_valid(btf, member->name_off)) {
			btf_verifier_log_member(env, t, member, "Invalid member name_offset:%u", member->name_off);
			return -EINVAL;
		}
		if (member->name_off && !btf_name_valid_identifier(btf, member->name_off)) {
			btf_verifier_log_member(env, t, member, "Invalid name");
			return -EINVAL;
		}
		if (!member->type || !BTF_TYPE_ID_VALID(member->type)) {
			btf_verifier_log_member(env, t, member, "Invalid type_id");
			return -EINVAL;
		}
		// Read according to the struct's kind flag, so that a bitfield size does not disturb the
		// order test. Members must come in ascending order, and those of a union all at 0: bit
		// offsets 0, 32, 32 pass, while 0, 64, 32 do not.
		u32 offset = __btf_member_bit_offset(t, member);
		if (is_union && offset) {
			btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
			return -EINVAL;
		}
		// Equal offsets are allowed: a trailing zero-length array shares one.
		if (last_offset > offset) {
			btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
			return -EINVAL;
		}
		// Only the start is tested, since the member's size is not known yet. A start exactly at
		// the end is allowed, as a trailing zero-length array has it; the member checks test the
		// far end during resolution.
		if (BITS_ROUNDUP_BYTES(offset) > struct_size) {
			btf_verifier_log_member(env, t, member, "Member bits_offset exceeds its struct size");
			return -EINVAL;
		}
		btf_verifier_log_member(env, t, member, nullptr);
		last_offset = offset;
	}
	return (s32)meta_needed;
}

static int btf_struct_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf *btf = env->btf;
	const struct btf_member *members = btf_type_member(v->t);
	bool kflag = btf_type_kflag(v->t);
	int err = 0;

	// The member before next_member was just resolved: check it now, once.
	if (v->next_member) {
		const struct btf_member *last = &members[v->next_member - 1];
		// Coming back here means that the pushed member was popped as resolved, as btf_resolve
		// ends its loop at the first error.
		if (WARN_ON_ONCE(!env_type_is_resolved(env, last->type)))
			return -EINVAL;
		const struct btf_type *last_type = btf_type_by_id(btf, last->type);
		const struct btf_kind_operations *ops = btf_type_ops(last_type);
		err = kflag ? ops->check_kflag_member(env, v->t, last, last_type)
			    : ops->check_member(env, v->t, last, last_type);
		if (err)
			return err;
	}
	// Goes on after the member that was pushed last, so each member is checked once however often
	// the walk returns.
	for (u16 i = v->next_member; i < btf_type_vlen(v->t); i++) {
		const struct btf_member *member = &members[i];
		const struct btf_type *member_type = btf_type_by_id(btf, member->type);
		if (btf_type_nosize_or_null(member_type) || btf_type_is_resolve_source_only(member_type)) {
			btf_verifier_log_member(env, v->t, member, "Invalid member");
			return -EINVAL;
		}
		if (!env_type_is_resolve_sink(env, member_type) && !env_type_is_resolved(env, member->type)) {
			// Remembers member i as pushed, so that the block at the top checks it on return. This
			// has to come before the push, which puts another vertex on top.
			env_stack_set_next_member(env, (u16)(i + 1));
			return env_stack_push(env, member_type, member->type);
		}
		// A sink may still be unresolved here. For a pointer that does no harm, as its check needs
		// only the fixed pointer size and not the target.
		const struct btf_kind_operations *ops = btf_type_ops(member_type);
		err = kflag ? ops->check_kflag_member(env, v->t, member, member_type)
			    : ops->check_member(env, v->t, member, member_type);
		if (err)
			return err;
	}
	env_stack_pop_resolved(env, 0, 0);
	return 0;
}

static void btf_size_vlen_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "size=%u vlen=%u", t->size, btf_type_vlen(t));
}

static const struct btf_kind_operations struct_ops = {
	btf_struct_check_meta, btf_struct_resolve, btf_struct_check_member, btf_generic_check_kflag_member,
	btf_size_vlen_log, btf_struct_show,
};

// ---- ENUM and ENUM64 ----

static int btf_enum_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				       const struct btf_member *member, const struct btf_type *)
{
	u32 struct_bits_off = BTF_MEMBER_BIT_OFFSET(member->offset), nr_bits = BTF_MEMBER_BITFIELD_SIZE(member->offset);
	u32 int_bitsize = 32, struct_size = struct_type->size;

	if (!nr_bits) {
		if (BITS_PER_BYTE_MASKED(struct_bits_off)) {
			btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
			return -EINVAL;
		}
		nr_bits = int_bitsize;
	} else if (nr_bits > int_bitsize) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
		return -EINVAL;
	}
	// Five bits at bit 30 end at bit 35, so the struct needs at least 5 bytes. The offset has 24
	// bits and nr_bits is at most 32 by now, so the sum cannot wrap.
	if (struct_size < BITS_ROUNDUP_BYTES(struct_bits_off + nr_bits)) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

static bool enum_size_ok(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Serves both enum kinds. That works because both value records begin with the name offset: the
// loop steps by item_size and reads that word before it looks at which record it has.
static s32 btf_enum_check_meta_common(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left,
				      u32 item_size)
{
	const struct btf *btf = env->btf;
	u32 meta_needed = btf_type_vlen(t) * item_size;

	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	if (!enum_size_ok(t->size)) {
		btf_verifier_log_type(env, t, "Unexpected size");
		return -EINVAL;
	}
	if (t->name_off && !btf_name_valid_identifier(btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);

	const u8 *item = (const u8 *)(t + 1);
	for (u16 i = 0; i < btf_type_vlen(t); i++, item += item_size) {
		u32 name_off = *(const u32 *)item;
		if (!btf_name_offset_valid(btf, name_off)) {
			btf_verifier_log(env, "\tInvalid name_offset:%u", name_off);
			return -EINVAL;
		}
		if (!name_off || !btf_name_valid_identifier(btf, name_off)) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
		// Skips only the printing; the name checks above have run for each value by then.
		if (env->log.level == BPF_LOG_KERNEL)
			continue;
		const char *name = __btf_name_by_offset(btf, name_off);
		if (item_size == sizeof(struct btf_enum)) {
			const struct btf_enum *e = (const struct btf_enum *)item;
			// The kind flag says whether the values are signed. The stored bits are the same
			// either way: 0xffffffff prints as -1 or as 4294967295.
			if (btf_type_kflag(t))
				btf_verifier_log(env, "\t%s val=%d\n", name, e->val);
			else
				btf_verifier_log(env, "\t%s val=%u\n", name, (u32)e->val);
		} else {
			const struct btf_enum64 *e = (const struct btf_enum64 *)item;
			// The value is kept as two words, so that the records need no more than 4-byte
			// alignment.
			u64 val = ((u64)e->val_hi32 << 32) | e->val_lo32;
			if (btf_type_kflag(t))
				btf_verifier_log(env, "\t%s val=%lld\n", name, (long long)val);
			else
				btf_verifier_log(env, "\t%s val=%llu\n", name, (unsigned long long)val);
		}
	}
	return (s32)meta_needed;
}

static s32 btf_enum_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	return btf_enum_check_meta_common(env, t, meta_left, sizeof(struct btf_enum));
}

static s32 btf_enum64_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	return btf_enum_check_meta_common(env, t, meta_left, sizeof(struct btf_enum64));
}

static const struct btf_kind_operations enum_ops = {
	btf_enum_check_meta, btf_df_resolve, btf_struct_check_member, btf_enum_check_kflag_member, btf_size_vlen_log, btf_enum_show,
};

static const struct btf_kind_operations enum64_ops = {
	btf_enum64_check_meta, btf_df_resolve, btf_struct_check_member, btf_enum_check_kflag_member, btf_size_vlen_log, btf_enum_show,
};

// ---- FUNC_PROTO and FUNC ----

static s32 btf_func_proto_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = btf_type_vlen(t) * (u32)sizeof(struct btf_param);

	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	// Parameter types and names are left to btf_func_proto_check, which runs when all records are
	// in place.
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

static void btf_func_proto_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf_param *args = btf_params(t);
	u16 nr_args = btf_type_vlen(t);

	btf_verifier_log(env, "return=%u args=(", t->type);
	// Type 0 in the last place marks a variadic function, so a list with just that entry prints as
	// vararg, and only an empty list as void.
	if (!nr_args) {
		btf_verifier_log(env, "void");
	} else if (nr_args == 1 && !args[0].type) {
		btf_verifier_log(env, "vararg");
	} else {
		btf_verifier_log(env, "%u %s", args[0].type, __btf_name_by_offset(env->btf, args[0].name_off));
		for (u16 i = 1; i < nr_args - 1; i++)
			btf_verifier_log(env, ", %u %s", args[i].type, __btf_name_by_offset(env->btf, args[i].name_off));
		if (nr_args > 1) {
			const struct btf_param *last = &args[nr_args - 1];
			if (last->type)
				btf_verifier_log(env, ", %u %s", last->type, __btf_name_by_offset(env->btf, last->name_off));
			else
				btf_verifier_log(env, ", vararg");
		}
	}
	btf_verifier_log(env, ")");
}

static const struct btf_kind_operations func_proto_ops = {
	btf_func_proto_check_meta, btf_df_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_func_proto_log, btf_df_show,
};

static s32 btf_func_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	// For a function this field holds the linkage and not a count; BTF_FUNC_GLOBAL is the highest
	// value accepted.
	if (btf_type_vlen(t) > BTF_FUNC_GLOBAL) {
		btf_verifier_log_type(env, t, "Invalid func linkage");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

static int btf_func_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	// The prototype is not pushed: btf_check_all_types checks it in its own turn, so only its kind
	// and the parameter names matter here.
	const struct btf_type *proto = btf_type_by_id(env->btf, v->t->type);
	if (!proto || !btf_type_is_func_proto(proto)) {
		btf_verifier_log_type(env, v->t, "Invalid type_id");
		return -EINVAL;
	}
	// A function's parameters are named; only the prototype may leave them out.
	const struct btf_param *args = btf_params(proto);
	for (u16 i = 0; i < btf_type_vlen(proto); i++) {
		if (args[i].type && !args[i].name_off) {
			btf_verifier_log_type(env, v->t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
	}
	env_stack_pop_resolved(env, v->t->type, 0);
	return 0;
}

static const struct btf_kind_operations func_ops = {
	btf_func_check_meta, btf_func_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_ref_type_log, btf_df_show,
};

// ---- VAR and DATASEC ----

static s32 btf_var_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = sizeof(struct btf_var);

	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	// A variable of type void has nothing to describe.
	if (!t->type || !BTF_TYPE_ID_VALID(t->type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	if (btf_type_var(t)->linkage > BTF_VAR_GLOBAL_ALLOCATED) {
		btf_verifier_log_type(env, t, "Linkage not supported");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

static int btf_var_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	u32 next_type_id = v->t->type;
	int err = 0;
	// Same course as for a pointer: the first visit may push the type, a later one the pointer
	// behind a modifier, and the last one pops the variable. Only the end differs, as a variable
	// must have a size.
	const struct btf_type *next_type = ref_target(env, v);
	if (!next_type)
		return -EINVAL;
	if (push_next(env, next_type, next_type_id, &err))
		return err;
	if (push_ptr_behind_modifier(env, next_type, next_type_id, &err))
		return err;
	// A variable needs a size: no void, FWD or FUNC_PROTO.
	if (!btf_type_id_size(env->btf, &next_type_id, nullptr)) {
		btf_verifier_log_type(env, v->t, "Invalid type_id");
		return -EINVAL;
	}
	env_stack_pop_resolved(env, next_type_id, 0);
	return 0;
}

static void btf_var_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "type_id=%u linkage=%u", t->type, btf_type_var(t)->linkage);
}

static const struct btf_kind_operations var_ops = {
	btf_var_check_meta, btf_var_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_var_log, btf_var_show,
};

static s32 btf_datasec_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = btf_type_vlen(t) * (u32)sizeof(struct btf_var_secinfo), last_vsi_end_off = 0;
	u64 sum = 0;

	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	if (!t->size) {
		btf_verifier_log_type(env, t, "size == 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);

	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, vsi++) {
		if (!vsi->type || !BTF_TYPE_ID_VALID(vsi->type)) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid type_id");
			return -EINVAL;
		}
		// Variables are listed in ascending order, with gaps allowed but no overlap: 0 with size 4
		// followed by 8 with size 8 is fine, 0 with size 8 followed by 4 is not.
		if (vsi->offset < last_vsi_end_off || vsi->offset >= t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid offset");
			return -EINVAL;
		}
		if (!vsi->size || vsi->size > t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid size");
			return -EINVAL;
		}
		last_vsi_end_off = vsi->offset + vsi->size;
		if (last_vsi_end_off > t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid offset+size");
			return -EINVAL;
		}
		btf_verifier_log_vsi(env, t, vsi, nullptr);
		sum += vsi->size;
	}
	// The end offsets are 32 bits wide; the sum is not, so a wrapped end is caught here.
	if (sum > t->size) {
		btf_verifier_log_type(env, t, "Invalid btf_info size");
		return -EINVAL;
	}
	return (s32)meta_needed;
}

static int btf_datasec_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf *btf = env->btf;
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(v->t);

	// Each variable begins a walk under its own rules. The mode that the previous one left behind,
	// pointer or struct, must not decide where this one stops, so it is reset on each visit.
	env->resolve_mode = RESOLVE_TBD;
	for (u16 i = v->next_member; i < btf_type_vlen(v->t); i++) {
		u32 var_type_id = vsi[i].type, type_id, type_size = 0;
		const struct btf_type *var_type = btf_type_by_id(btf, var_type_id);
		if (!var_type || !btf_type_is_var(var_type)) {
			btf_verifier_log_vsi(env, v->t, &vsi[i], "Not a VAR kind member");
			return -EINVAL;
		}
		if (!env_type_is_resolve_sink(env, var_type) && !env_type_is_resolved(env, var_type_id)) {
			env_stack_set_next_member(env, (u16)(i + 1));
			return env_stack_push(env, var_type, var_type_id);
		}
		type_id = var_type->type;
		if (!btf_type_id_size(btf, &type_id, &type_size)) {
			btf_verifier_log_vsi(env, v->t, &vsi[i], "Invalid type");
			return -EINVAL;
		}
		// The section may set aside more room than the type needs, but not less.
		if (vsi[i].size < type_size) {
			btf_verifier_log_vsi(env, v->t, &vsi[i], "Invalid size");
			return -EINVAL;
		}
	}
	env_stack_pop_resolved(env, 0, 0);
	return 0;
}

static const struct btf_kind_operations datasec_ops = {
	btf_datasec_check_meta, btf_datasec_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_size_vlen_log, btf_datasec_show,
};

// ---- FLOAT ----

static s32 btf_float_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	if (t->size != 2 && t->size != 4 && t->size != 8 && t->size != 12 && t->size != 16) {
		btf_verifier_log_type(env, t, "Invalid type_size");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

static int btf_float_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				  const struct btf_member *member, const struct btf_type *member_type)
{
	// Wider floats need no more than word alignment.
	u32 align_bits = min_t(u32, 4, member_type->size) * 8;
	// In bits, a 2-byte float must lie on a multiple of 16 and the larger ones on a multiple of
	// 32, so an 8-byte float at bit 32 passes.
	if (member->offset % align_bits) {
		btf_verifier_log_member(env, struct_type, member, "Member is not properly aligned");
		return -EINVAL;
	}
	// Added in 64 bits, so that a large offset cannot wrap to a small end. An 8-byte float at bit
	// 32 ends at byte 4 + 8 = 12.
	u64 end = (u64)BITS_ROUNDDOWN_BYTES(member->offset) + member_type->size;
	if (end > struct_type->size) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

static void btf_float_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "size=%u", t->size);
}

static const struct btf_kind_operations float_ops = {
	btf_float_check_meta, btf_df_resolve, btf_float_check_member, btf_generic_check_kflag_member, btf_float_log, btf_df_show,
};

// ---- DECL_TAG ----

static s32 btf_decl_tag_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = sizeof(struct btf_decl_tag);

	if (meta_left < meta_needed) {
		btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
		return -EINVAL;
	}
	// The name offset of a tag leads to its text, which may be any non-empty string and need not
	// be an identifier.
	const char *value = btf_name_by_offset(env->btf, t->name_off);
	if (!value || !value[0]) {
		btf_verifier_log_type(env, t, "Invalid value");
		return -EINVAL;
	}
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	// An index of -1 tags the declaration as a whole; from 0 on it picks one member or parameter.
	// The upper bound is tested in btf_decl_tag_resolve, where the target is known.
	if (btf_type_decl_tag(t)->component_idx < -1) {
		btf_verifier_log_type(env, t, "Invalid component_idx");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

static int btf_decl_tag_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf *btf = env->btf;
	u32 next_type_id = v->t->type;
	int err = 0;

	const struct btf_type *next_type = btf_type_by_id(btf, next_type_id);
	if (!next_type || !btf_type_is_decl_tag_target(next_type)) {
		btf_verifier_log_type(env, v->t, "Invalid type_id");
		return -EINVAL;
	}
	if (push_next(env, next_type, next_type_id, &err))
		return err;
	s32 component_idx = btf_type_decl_tag(v->t)->component_idx;
	if (component_idx != -1) {
		// Variables and typedefs have no components, so only a tag for the whole declaration fits
		// them.
		if (btf_type_is_var(next_type) || btf_type_is_typedef(next_type)) {
			btf_verifier_log_type(env, v->t, "Invalid component_idx");
			return -EINVAL;
		}
		u32 vlen;
		if (btf_type_is_struct(next_type)) {
			vlen = btf_type_vlen(next_type);
		} else {
			// A function's components are its prototype's parameters.
			const struct btf_type *proto = btf_type_by_id(btf, next_type->type);
			vlen = proto ? btf_type_vlen(proto) : 0;
		}
		// Negative values are gone by now, -1 by the test above and lower ones in check_meta, so
		// the cast keeps the number. With two members, 0 and 1 are valid and 2 is refused.
		if ((u32)component_idx >= vlen) {
			btf_verifier_log_type(env, v->t, "Invalid component_idx");
			return -EINVAL;
		}
	}
	env_stack_pop_resolved(env, next_type_id, 0);
	return 0;
}

static void btf_decl_tag_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "type=%u component_idx=%d", t->type, btf_type_decl_tag(t)->component_idx);
}

static const struct btf_kind_operations decl_tag_ops = {
	btf_decl_tag_check_meta, btf_decl_tag_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_decl_tag_log, btf_df_show,
};

// Indexed by kind number, so the order has to follow the kind constants. Slot 0 is empty:
// btf_check_meta refuses that kind in a blob, and btf_type_ops_show tests for it because void can
// get there.
static const struct btf_kind_operations *const kind_ops[NR_BTF_KINDS] = {
	nullptr,	&int_ops,  &ptr_ops,  &array_ops,    &struct_ops,   &struct_ops,  &enum_ops,
	&fwd_ops,	&modifier_ops, &modifier_ops, &modifier_ops, &modifier_ops, &func_ops,    &func_proto_ops,
	&var_ops,	&datasec_ops,  &float_ops,    &decl_tag_ops, &modifier_ops, &enum64_ops,
};

static const struct btf_kind_operations *btf_type_ops(const struct btf_type *t) { return kind_ops[btf_kind(t)]; }

void btf_type_ops_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
		       struct btf_show *show)
{
	// The void type has no record of operations.
	if (btf_kind(t) >= NR_BTF_KINDS || !kind_ops[btf_kind(t)])
		btf_df_show(btf, t, type_id, data, bits_offset, show);
	else
		kind_ops[btf_kind(t)]->show(btf, t, type_id, data, bits_offset, show);
}

// ---- Resolution ----

static bool btf_resolve_valid(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	struct btf *btf = env->btf;

	// Cross-checks what the resolvers stored. Structs and data sections must have stored nothing,
	// functions and declaration tags an id but no size; a reference must end at a type that is no
	// reference itself, and an array's size must be its count times the element size.
	if (!env_type_is_resolved(env, type_id))
		return false;
	u32 local = type_id - btf->start_id;
	if (btf_type_is_struct(t) || btf_type_is_datasec(t))
		return !btf->resolved_ids[local] && !btf->resolved_sizes[local];
	if (btf_type_is_decl_tag(t) || btf_type_is_func(t))
		return btf->resolved_ids[local] && !btf->resolved_sizes[local];
	if (btf_type_is_modifier(t) || btf_type_is_ptr(t) || btf_type_is_var(t)) {
		u32 id = type_id;
		t = btf_type_id_resolve(btf, &id);
		return t && !btf_type_is_modifier(t) && !btf_type_is_var(t) && !btf_type_is_datasec(t);
	}
	if (btf_type_is_array(t)) {
		const struct btf_array *array = btf_type_array(t);
		u32 elem_type_id = array->type, elem_size = 0;
		const struct btf_type *elem_type = btf_type_id_size(btf, &elem_type_id, &elem_size);
		return elem_type && !btf_type_is_modifier(elem_type) &&
		       array->nelems * elem_size == btf->resolved_sizes[local];
	}
	return false;
}

// A depth-first walk with its own stack instead of recursion. The top vertex is resolved
// repeatedly, and each call pushes another type, pops itself or fails. For typedef to const to
// int, the typedef pushes the const, the const pops with the id of the int, and the typedef then
// runs again and pops with that same id. The stack is empty again after success.
int btf_resolve(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	u32 save_log_type_id = env->log_type_id;
	const struct resolve_vertex *v;
	int err;

	env->resolve_mode = RESOLVE_TBD;
	err = env_stack_push(env, t, type_id);
	while (!err && (v = env_stack_peak(env))) {
		env->log_type_id = v->type_id;
		err = btf_type_ops(v->t)->resolve(env, v);
	}
	// Messages from here on name the type the walk began with and not the one where it stopped.
	env->log_type_id = type_id;
	if (err == -E2BIG)
		btf_verifier_log_type(env, t, "Exceeded max resolving depth:%u", MAX_RESOLVE_DEPTH);
	else if (err == -EEXIST)
		btf_verifier_log_type(env, t, "Loop detected");
	if (!err && !btf_resolve_valid(env, t, type_id)) {
		btf_verifier_log_type(env, t, "Invalid resolve state");
		err = -EINVAL;
	}
	env->log_type_id = save_log_type_id;
	return err;
}

static int btf_func_proto_check(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf *btf = env->btf;
	const struct btf_param *args = btf_params(t);
	u16 nr_args = btf_type_vlen(t);
	int err;

	if (t->type) {
		u32 ret_type_id = t->type;
		const struct btf_type *ret_type = btf_type_by_id(btf, ret_type_id);
		if (!ret_type || btf_type_is_resolve_source_only(ret_type)) {
			btf_verifier_log_type(env, t, "Invalid return type");
			return -EINVAL;
		}
		// A prototype may refer to a type that btf_check_all_types has not reached yet, so it is
		// resolved on the spot. That is possible because no walk is in progress and the stack is
		// empty.
		if (btf_type_needs_resolve(ret_type) && !env_type_is_resolved(env, ret_type_id)) {
			err = btf_resolve(env, ret_type, ret_type_id);
			if (err)
				return err;
		}
		if (!btf_type_id_size(btf, &ret_type_id, nullptr)) {
			btf_verifier_log_type(env, t, "Invalid return type");
			return -EINVAL;
		}
	}
	if (!nr_args)
		return 0;
	// A last parameter of type void without a name: the function is variadic.
	if (!args[nr_args - 1].type) {
		if (args[nr_args - 1].name_off) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", nr_args);
			return -EINVAL;
		}
		// With the marker out of the way, a type 0 in any remaining place is a true void
		// parameter; it has no size and fails below.
		nr_args--;
	}
	for (u16 i = 0; i < nr_args; i++) {
		u32 arg_type_id = args[i].type;
		const struct btf_type *arg_type = btf_type_by_id(btf, arg_type_id);
		if (!arg_type || btf_type_is_resolve_source_only(arg_type)) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
		if (args[i].name_off &&
		    (!btf_name_offset_valid(btf, args[i].name_off) || !btf_name_valid_identifier(btf, args[i].name_off))) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
		if (btf_type_needs_resolve(arg_type) && !env_type_is_resolved(env, arg_type_id)) {
			err = btf_resolve(env, arg_type, arg_type_id);
			if (err)
				return err;
		}
		if (!btf_type_id_size(btf, &arg_type_id, nullptr)) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
	}
	return 0;
}

// Type tags must stand before the other modifiers of a chain: tag, tag, const, int passes, while
// const, tag, int is refused. btf_ctx_access builds on this when it looks for a tag directly
// behind a pointer. Chains are followed from each modifier in order of id, and good_id is the last
// one whose chain has passed.
static int btf_check_type_tags(struct btf_verifier_env *env, struct btf *btf, u32 start_id)
{
	u32 n = btf_nr_types(btf), good_id = 0;

	for (u32 i = start_id; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		if (!t)
			return -EINVAL;
		if (!btf_type_is_modifier(t))
			continue;
		cond_resched();
		bool in_tags = btf_type_is_type_tag(t);
		u32 cur_id = i, chain_limit = MAX_RESOLVE_DEPTH;
		while (btf_type_is_modifier(t)) {
			// Allows MAX_RESOLVE_DEPTH modifiers in a row; a ring would run into the same limit.
			if (!chain_limit--) {
				btf_verifier_log(env, "Max chain length or cycle detected");
				return -ELOOP;
			}
			// Tested before the shortcut below: the first record of a part already checked still
			// has to fit the modifiers that this chain has put in front of it.
			if (btf_type_is_type_tag(t)) {
				if (!in_tags) {
					btf_verifier_log(env, "Type tags don't precede modifiers");
					return -EINVAL;
				}
			} else if (in_tags) {
				in_tags = false;
			}
			// The rest of the chain was checked with an earlier id.
			if (cur_id <= good_id)
				break;
			cur_id = t->type;
			t = btf_type_by_id(btf, cur_id);
			if (!t)
				return -EINVAL;
		}
		good_id = i;
	}
	return 0;
}

// ---- The loader ----

static int btf_add_type(struct btf_verifier_env *env, const struct btf_type *t)
{
	struct btf *btf = env->btf;

	// Grows by a quarter, but by 16 slots at least: 16, 32, 48, 64, 80, 100 and so on. Few copies
	// are made that way even for large blobs.
	if (btf->types_size == btf->nr_types) {
		// start_id counts the types of the base, so the limit applies to ids and not just to this
		// object's own records.
		if (btf->start_id + btf->types_size == BTF_MAX_TYPE) {
			btf_verifier_log(env, "Exceeded max num of types");
			return -E2BIG;
		}
		u32 expand_by = max_t(u32, btf->types_size >> 2, 16);
		u32 new_size = min_t(u32, BTF_MAX_TYPE, btf->types_size + expand_by);
		const struct btf_type **new_types =
			(const struct btf_type **)kvcalloc(new_size, sizeof(*new_types), GFP_KERNEL | __GFP_NOWARN);
		if (!new_types)
			return -ENOMEM;
		// Without a base, slot 0 is given to void before the first real record. With one, id 0
		// lies in the base, and slot 0 here holds an ordinary type with the id start_id.
		if (btf->nr_types == 0) {
			if (!btf->base_btf) {
				new_types[0] = &btf_void;
				btf->nr_types++;
			}
		} else {
			memcpy(new_types, btf->types, sizeof(*btf->types) * btf->nr_types);
		}
		kvfree(btf->types);
		btf->types = new_types;
		btf->types_size = new_size;
	}
	btf->types[btf->nr_types++] = t;
	return 0;
}

static s32 btf_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	// The header must be there in full before any of its fields is read; what remains after it is
	// handed to the kind's own check.
	if (meta_left < sizeof(*t)) {
		btf_verifier_log(env, "[%u] meta_left:%u meta_needed:%zu", env->log_type_id, meta_left, sizeof(*t));
		return -EINVAL;
	}
	meta_left -= (u32)sizeof(*t);
	if (t->info & BTF_INFO_RESERVED_MASK) {
		btf_verifier_log(env, "[%u] Invalid btf_info:%x", env->log_type_id, t->info);
		return -EINVAL;
	}
	if (btf_kind(t) > BTF_KIND_MAX || btf_kind(t) == BTF_KIND_UNKN) {
		btf_verifier_log(env, "[%u] Invalid kind:%u", env->log_type_id, btf_kind(t));
		return -EINVAL;
	}
	if (!btf_name_offset_valid(env->btf, t->name_off)) {
		btf_verifier_log(env, "[%u] Invalid name_offset:%u", env->log_type_id, t->name_off);
		return -EINVAL;
	}
	// Records carry no length. The step to the next one is the header plus what check_meta
	// returns, so a kind that counted wrongly would make everything after it be read from the
	// wrong place.
	s32 var_meta_size = btf_type_ops(t)->check_meta(env, t, meta_left);
	if (var_meta_size < 0)
		return var_meta_size;
	return (s32)sizeof(*t) + var_meta_size;
}

static int btf_check_all_metas(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *hdr = &btf->hdr;
	const u8 *cur = (const u8 *)btf->nohdr_data + hdr->type_off, *end = cur + hdr->type_len;

	// Runs along with the slots that btf_add_type hands out. Without a base it begins at 1, as
	// slot 0 goes to void.
	env->log_type_id = btf->base_btf ? btf->start_id : 1;
	while (cur < end) {
		const struct btf_type *t = (const struct btf_type *)cur;
		s32 meta_size = btf_check_meta(env, t, (u32)(end - cur));
		if (meta_size < 0)
			return meta_size;
		int err = btf_add_type(env, t);
		if (err)
			return err;
		cur += meta_size;
		env->log_type_id++;
	}
	return 0;
}

static int btf_check_all_types(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	u32 nr_types = btf->nr_types;

	// Keeps four bytes per type within 32 bits: 0x3fffffff times 4 is 0xfffffffc.
	if (nr_types > 0x3fffffff)
		return -ENOMEM;
	btf->resolved_sizes = (u32 *)kvcalloc(nr_types, sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	btf->resolved_ids = (u32 *)kvcalloc(nr_types, sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	env->visit_states = (u8 *)kvcalloc(nr_types, 1, GFP_KERNEL | __GFP_NOWARN);
	// Nothing is freed here. The arrays already hang on btf and env, which btf_parse releases on
	// failure.
	if (!btf->resolved_sizes || !btf->resolved_ids || !env->visit_states)
		return -ENOMEM;

	env->phase = CHECK_TYPE;
	// All records have passed check_meta and have their slots by now, so references may point
	// forwards as well as back. Types that an earlier walk has resolved are skipped. Slot 0 is
	// left out when it holds void.
	for (u32 i = btf->base_btf ? 0 : 1; i < nr_types; i++) {
		u32 type_id = i + btf->start_id;
		const struct btf_type *t = btf_type_by_id(btf, type_id);
		int err;
		env->log_type_id = type_id;
		if (btf_type_needs_resolve(t) && !env_type_is_resolved(env, type_id)) {
			err = btf_resolve(env, t, type_id);
			if (err)
				return err;
		}
		if (btf_type_is_func_proto(t)) {
			err = btf_func_proto_check(env, t);
			if (err)
				return err;
		}
	}
	return 0;
}

static int btf_parse_type_sec(struct btf_verifier_env *env)
{
	const struct btf_header *hdr = &env->btf->hdr;

	// Records are read in place as words. This test, together with the shift in btf_parse for odd
	// header lengths, puts the first one on a word boundary.
	if (hdr->type_off & 3) {
		btf_verifier_log(env, "Unaligned type_off");
		return -EINVAL;
	}
	if (!env->btf->base_btf && !hdr->type_len) {
		btf_verifier_log(env, "No type found");
		return -EINVAL;
	}
	// Two passes, since references can be followed only when each record has passed its own check
	// and has a slot.
	int err = btf_check_all_metas(env);
	if (err)
		return err;
	return btf_check_all_types(env);
}

static int btf_parse_str_sec(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *hdr = &btf->hdr;
	const char *start = (const char *)btf->nohdr_data + hdr->str_off, *end = start + hdr->str_len;

	if (end != (const char *)btf->data + btf->data_size) {
		btf_verifier_log(env, "String section is not at the end");
		return -EINVAL;
	}
	btf->strings = start;
	// An object on top of a base may take all its names from there.
	if (btf->base_btf && !hdr->str_len)
		return 0;
	// A zero as the last byte means that a name starting anywhere in the section also ends inside
	// it, so strings can be read without a length. The length is tested first, which keeps end[-1]
	// within the section.
	if (!hdr->str_len || hdr->str_len - 1 > BTF_MAX_NAME_OFFSET || end[-1]) {
		btf_verifier_log(env, "Invalid string section");
		return -EINVAL;
	}
	// Offset 0 stands for "no name" and must lead to an empty string. With a base, that offset
	// lies in the base's strings, so the first byte here may be anything.
	if (!btf->base_btf && start[0]) {
		btf_verifier_log(env, "Invalid string section");
		return -EINVAL;
	}
	return 0;
}

struct btf_sec_info {
	u32 off;
	u32 len;
};

// The two sections must cover everything after the header, without gap, overlap or remainder. With
// a header of 24 bytes and a blob of 174, types at 0 with length 100 and strings at 100 with
// length 50 add up to the expected 150.
static int btf_check_sec_info(struct btf_verifier_env *env, u32 btf_data_size)
{
	const struct btf_header *hdr = &env->btf->hdr;
	struct btf_sec_info secs[2] = {{hdr->type_off, hdr->type_len}, {hdr->str_off, hdr->str_len}};
	// Cannot wrap: btf_parse_hdr has made sure that the header length does not exceed the blob.
	u32 total = 0, expected_total = btf_data_size - hdr->hdr_len;

	// Puts the sections in order of offset. On a tie the shorter goes first, so that an empty
	// section at the same offset as a full one does not count as an overlap.
	if (secs[1].off < secs[0].off || (secs[1].off == secs[0].off && secs[1].len < secs[0].len)) {
		struct btf_sec_info tmp = secs[0];
		secs[0] = secs[1];
		secs[1] = tmp;
	}
	for (const struct btf_sec_info &s : secs) {
		if (s.off > expected_total) {
			btf_verifier_log(env, "Invalid section offset");
			return -EINVAL;
		}
		if (total < s.off) {
			btf_verifier_log(env, "Unsupported section found");
			return -EINVAL;
		}
		if (total > s.off) {
			btf_verifier_log(env, "Section overlap found");
			return -EINVAL;
		}
		if (expected_total - total < s.len) {
			btf_verifier_log(env, "Total section length too long");
			return -EINVAL;
		}
		total += s.len;
	}
	if (expected_total != total) {
		btf_verifier_log(env, "Unsupported section found");
		return -EINVAL;
	}
	return 0;
}

static int btf_parse_hdr(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	u32 btf_data_size = btf->data_size;

	// hdr_len lies in bytes 4 to 7, so eight bytes are needed before it can be read.
	if (btf_data_size < 8) {
		btf_verifier_log(env, "hdr_len not found");
		return -EINVAL;
	}
	u32 hdr_len = ((const struct btf_header *)btf->data)->hdr_len;
	if (btf_data_size < hdr_len) {
		btf_verifier_log(env, "btf_header not found");
		return -EINVAL;
	}
	// A longer header from a newer writer is fine while the part we do not know is zero.
	if (hdr_len > sizeof(btf->hdr)) {
		const u8 *p = (const u8 *)btf->data + sizeof(btf->hdr), *e = (const u8 *)btf->data + hdr_len;
		for (; p < e; p++) {
			if (*p) {
				btf_verifier_log(env, "Unsupported btf_header");
				return -E2BIG;
			}
		}
	}
	// A header shorter than ours leaves its missing fields at zero, because the object was
	// allocated zeroed. From here on the copy is used, which also stays valid when the blob is
	// moved.
	memcpy(&btf->hdr, btf->data, min_t(u32, hdr_len, sizeof(btf->hdr)));
	const struct btf_header *hdr = &btf->hdr;
	btf_verifier_log_hdr(env, btf_data_size);

	if (hdr->magic != BTF_MAGIC) {
		btf_verifier_log(env, "Invalid magic");
		return -EINVAL;
	}
	if (hdr->version != BTF_VERSION) {
		btf_verifier_log(env, "Unsupported version");
		return -ENOTSUPP;
	}
	if (hdr->flags) {
		btf_verifier_log(env, "Unsupported flags");
		return -ENOTSUPP;
	}
	// A header alone describes nothing, unless there is a base to build on.
	if (!btf->base_btf && btf_data_size == hdr->hdr_len) {
		btf_verifier_log(env, "No data");
		return -EINVAL;
	}
	return btf_check_sec_info(env, btf_data_size);
}

// Closes the log and reports its true size, but only to callers whose attribute is long enough to
// have the field; writing it for the others would go beyond their structure.
static int finalize_log(struct bpf_verifier_log *log, bpfptr_t uattr, u32 uattr_size)
{
	u32 log_true_size = 0;
	int err = bpf_vlog_finalize(log, &log_true_size);

	if (uattr_size >= __builtin_offsetof(union bpf_attr, btf_log_true_size) + sizeof(u32)) {
		bpf_be32 be;
		be = log_true_size;
		if (copy_to_bpfptr_offset(uattr, __builtin_offsetof(union bpf_attr, btf_log_true_size), &be, sizeof(be)))
			err = -EFAULT;
	}
	return err;
}

static void btf_verifier_env_free(struct btf_verifier_env *env)
{
	if (!env)
		return;
	kvfree(env->visit_states);
	kfree(env);
}

static struct btf *btf_parse(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	bpfptr_t btf_data = make_bpfptr(attr->btf, uattr.is_kernel);
	u32 btf_data_size = attr->btf_size;
	struct btf_verifier_env *env;
	struct btf *btf = nullptr;
	int err, ret;

	if (btf_data_size > BTF_MAX_SIZE)
		return (struct btf *)ERR_PTR(-E2BIG);
	env = (struct btf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL | __GFP_NOWARN);
	if (!env)
		return (struct btf *)ERR_PTR(-ENOMEM);
	err = bpf_vlog_init(&env->log, attr->btf_log_level, (char __user *)u64_to_uptr(attr->btf_log_buf),
			    attr->btf_log_size);
	if (err)
		goto errout_free;

	btf = (struct btf *)kzalloc(sizeof(*btf), GFP_KERNEL | __GFP_NOWARN);
	if (!btf) {
		err = -ENOMEM;
		goto errout;
	}
	env->btf = btf;
	// At least one byte, so an empty blob reaches the header check; three
	// more to move the blob by once its header length is known.
	btf->data_alloc = kvmalloc(btf_data_size + 4, GFP_KERNEL | __GFP_NOWARN);
	if (!btf->data_alloc) {
		err = -ENOMEM;
		goto errout;
	}
	btf->data = btf->data_alloc;
	btf->data_size = btf_data_size;
	if (btf_data_size && copy_from_bpfptr(btf->data, btf_data, btf_data_size)) {
		err = -EFAULT;
		goto errout;
	}

	// The order matters: the header locates both sections, the record checks look up names and so
	// need the strings, and the tag check and the struct metadata are left until the types have
	// been resolved.
	err = btf_parse_hdr(env);
	if (err)
		goto errout;
	// The header may be of any length; the type records after it are read
	// in place as words, so they must start on a word boundary.
	if (btf->hdr.hdr_len % 4) {
		// For a header of 26 bytes, 26 % 4 is 2 and the shift is 2, so the records begin 28 bytes
		// into the allocation. data_alloc keeps the address to free, while data moves.
		u32 shift = 4 - btf->hdr.hdr_len % 4;
		memmove((u8 *)btf->data_alloc + shift, btf->data_alloc, btf_data_size);
		btf->data = (u8 *)btf->data_alloc + shift;
	}
	btf->nohdr_data = (u8 *)btf->data + btf->hdr.hdr_len;
	err = btf_parse_str_sec(env);
	if (err)
		goto errout;
	err = btf_parse_type_sec(env);
	if (err)
		goto errout;
	err = btf_check_type_tags(env, btf, 1);
	if (err)
		goto errout;
	err = btf_parse_struct_metas(&env->log, btf);
	if (err)
		goto errout;

	// A log that cannot be delivered makes the load fail even though the blob was good; the object
	// is then freed below.
	err = finalize_log(&env->log, uattr, uattr_size);
	if (err)
		goto errout_free;
	btf_verifier_env_free(env);
	// Only the finished object gets a count. Up to this point it has to be dropped with btf_free
	// and not with btf_put.
	refcount_set(&btf->refcnt, 1);
	return btf;

errout:
	// An error from the log takes the place of the one from parsing: the caller could not have
	// read the reason anyway.
	ret = finalize_log(&env->log, uattr, uattr_size);
	if (ret)
		err = ret;
errout_free:
	btf_verifier_env_free(env);
	if (btf)
		btf_free(btf);
	return (struct btf *)ERR_PTR(err);
}

// Frees at once and without a look at the count, so it is for objects that nobody else can reach.
// Those with an id go through btf_put.
void btf_free(struct btf *btf)
{
	btf_free_struct_meta_tab(btf);
	btf_free_kfunc_set_tab(btf);
	btf_free_dtor_kfunc_tab(btf);
	kvfree(btf->types);
	kvfree(btf->resolved_sizes);
	kvfree(btf->resolved_ids);
	kvfree(btf->data_alloc);
	kfree(btf);
}

static void btf_free_rcu(struct callback_head *rcu) { btf_free(container_of(rcu, struct btf, rcu)); }

// ---- References and descriptors ----

void btf_get(struct btf *btf) { refcount_inc(&btf->refcnt); }

// The id is withdrawn first, so that no new search finds the object. The memory follows after an
// RCU grace period, because a reader that found it earlier may still be looking at it.
void btf_put(struct btf *btf)
{
	if (btf && refcount_dec_and_test(&btf->refcnt)) {
		btf_free_id(btf);
		call_rcu(&btf->rcu, btf_free_rcu);
	}
}

static int btf_release(struct inode *, struct file *filp)
{
	btf_put((struct btf *)filp->private_data);
	return 0;
}

static void bpf_btf_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const struct btf *btf = (const struct btf *)filp->private_data;
	seq_printf(m, "btf_id:\t%u\n", btf->id);
}

const struct file_operations btf_fops = {
	.release = btf_release,
	.show_fdinfo = bpf_btf_show_fdinfo,
};

// On success the file takes over the caller's reference, and btf_release puts it when the file is
// closed. On failure the caller still has it.
static int btf_new_fd_of(struct btf *btf) { return anon_inode_getfd("btf", &btf_fops, btf, O_RDONLY | O_CLOEXEC); }

int btf_new_fd(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	struct btf *btf = btf_parse(attr, uattr, uattr_size);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	int ret = btf_alloc_id(btf);
	if (ret < 0) {
		// No id leads to the object yet, so it can be freed directly.
		btf_free(btf);
		return ret;
	}
	// Published now: a failure drops the reference and the id goes with it.
	ret = btf_new_fd_of(btf);
	if (ret < 0)
		btf_put(btf);
	return ret;
}

struct btf *btf_get_by_fd(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct file *file = fd_file(f);

	if (!file)
		return (struct btf *)ERR_PTR(-EBADF);
	// Only the operations pointer shows that this file is one of ours; until then private_data
	// could be anything.
	if (file->f_op != &btf_fops) {
		fdput(f);
		return (struct btf *)ERR_PTR(-EINVAL);
	}
	struct btf *btf = (struct btf *)file->private_data;
	// Counted before fdput, while the file still holds a reference of its own and so keeps the
	// count above zero.
	refcount_inc(&btf->refcnt);
	fdput(f);
	return btf;
}

int btf_get_fd_by_id(u32 id)
{
	struct btf *btf = btf_by_id(id);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	int fd = btf_new_fd_of(btf);
	// The reference from the search goes to the descriptor; when none could be made, it is put
	// here.
	if (fd < 0)
		btf_put(btf);
	return fd;
}

// The structure goes both ways: the user's copy says where the buffers are and how long, the reply
// overwrites the lengths with the true ones. Only the shorter of the two structure sizes is
// copied, so callers with a shorter or longer structure are served as well.
int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	void __user *uinfo = u64_to_uptr(attr->info.info);
	u32 info_copy = min_t(u32, attr->info.info_len, sizeof(struct bpf_btf_info));
	struct bpf_btf_info info;
	int ret = 0;

	memset(&info, 0, sizeof(info));
	// Fields that a shorter structure lacks stay zero from the memset and read as "no buffer
	// given".
	if (copy_from_user(&info, uinfo, info_copy))
		return -EFAULT;
	info.id = btf->id;
	// Copies as much as fits and then reports the full size, so a first call with btf_size 0 can
	// ask how large a buffer is needed.
	u32 btf_copy = min_t(u32, btf->data_size, info.btf_size);
	if (btf_copy && copy_to_user(u64_to_uptr(info.btf), btf->data, btf_copy))
		return -EFAULT;
	info.btf_size = btf->data_size;
	info.kernel_btf = btf->kernel_btf;

	char __user *uname = (char __user *)u64_to_uptr(info.name);
	u32 uname_len = info.name_len;
	// Pointer and length must both be given or both be zero.
	if (!uname != !uname_len)
		return -EINVAL;
	u32 name_len = (u32)strnlen(btf->name, sizeof(btf->name));
	info.name_len = name_len;
	if (uname) {
		// name_len leaves the terminator out. For a name of 7 characters a buffer of 8 gets all of
		// it; a buffer of 4 gets three characters and a zero, and the call ends with -ENOSPC.
		if (uname_len >= name_len + 1) {
			if (copy_to_user(uname, btf->name, name_len + 1))
				return -EFAULT;
		} else {
			char zero = '\0';
			if ((uname_len > 1 && copy_to_user(uname, btf->name, uname_len - 1)) ||
			    copy_to_user(uname + uname_len - 1, &zero, 1))
				return -EFAULT;
			// The name was cut: user space learns the full length from name_len.
			ret = -ENOSPC;
		}
	}
	bpf_be32 be;
	be = info_copy;
	// Copied out even when the name was cut, so that the caller finds the needed length next to
	// the -ENOSPC.
	if (copy_to_user(uinfo, &info, info_copy) ||
	    copy_to_user((char __user *)uattr + __builtin_offsetof(union bpf_attr, info.info_len), &be, sizeof(be)))
		return -EFAULT;
	return ret;
}

u32 btf_obj_id(const struct btf *btf) { return btf->id; }

bool btf_is_kernel(const struct btf *btf) { return btf->kernel_btf; }

// The kernel flag is set for module objects too; only the name sets the kernel's own object apart.
bool btf_is_module(const struct btf *btf) { return btf->kernel_btf && strcmp(btf->name, "vmzelvo") != 0; }

// No module carries type information here.
struct module *btf_try_get_module(const struct btf *) { return nullptr; }

// ---- Function prototypes, context arguments and global functions ----

namespace {

enum {
	PROG_TRACING = 26,
	PROG_STRUCT_OPS = 27,
	PROG_EXT = 28,
	ATTACH_TRACE_RAW_TP = 23,
	ATTACH_TRACE_FEXIT = 25,
	ATTACH_MODIFY_RETURN = 26,
	ATTACH_LSM_MAC = 27,
	ATTACH_TRACE_ITER = 28,
	ATTACH_LSM_CGROUP = 43,
};

// Arguments in registers R1 to R5.
constexpr u32 MAX_BPF_FUNC_REG_ARGS = 5;

const char *btf_name_of(const struct btf *btf, const struct btf_type *t)
{
	return t ? __btf_name_by_offset(btf, t->name_off) : "";
}

const char *btf_kind_name(const struct btf_type *t) { return t ? btf_type_str(t) : "UNKN"; }

bool btf_type_is_small_int(const struct btf_type *t) { return btf_type_is_int(t) && t->size <= sizeof(u64); }

bool btf_type_is_scalar_arg(const struct btf_type *t) { return btf_type_is_int(t) || btf_type_is_enum(t); }

// An extension stands in for the program type it replaces a function of.
u32 resolve_prog_type(const struct bpf_prog *prog)
{
	return prog->type == PROG_EXT && prog->aux->saved_dst_prog_type ? prog->aux->saved_dst_prog_type : prog->type;
}

// The slot index of context offset off: 8 bytes per argument, a struct by value rounded up.
u32 get_ctx_arg_idx(const struct btf *btf, const struct btf_type *func_proto, int off)
{
	if (!func_proto)
		return (u32)off / 8;
	const struct btf_param *args = btf_params(func_proto);
	u32 nr_args = btf_type_vlen(func_proto), offset = 0;
	// Adds up slots until the offset falls into one. For an int, a struct of 12 bytes and a
	// pointer the slots are 0 to 7, 8 to 23 and 24 to 31, so offset 16 belongs to argument 1. The
	// result nr_args stands for the return value after the arguments and nr_args + 1 for nothing
	// at all; a void return has size 0 and so takes no slot.
	for (u32 i = 0; i < nr_args; i++) {
		const struct btf_type *t = btf_type_skip_modifiers(btf, args[i].type, nullptr);
		offset += !t || btf_type_is_ptr(t) ? 8 : round_up((u32)t->size, 8U);
		if ((u32)off < offset)
			return i;
	}
	const struct btf_type *t = btf_type_skip_modifiers(btf, func_proto->type, nullptr);
	offset += !t || btf_type_is_ptr(t) ? 8 : round_up((u32)t->size, 8U);
	if ((u32)off < offset)
		return nr_args;
	return nr_args + 1;
}

// Size of a distilled type: void 0, a pointer as the kernel holds one.
int get_type_size(const struct btf *btf, u32 btf_id, const struct btf_type **ret_type)
{
	*ret_type = btf_type_by_id(btf, 0);
	if (!btf_id)
		return 0;
	const struct btf_type *t = btf_type_by_id(btf, btf_id);
	while (t && btf_type_is_modifier(t))
		t = btf_type_by_id(btf, t->type);
	if (!t)
		return -EINVAL;
	*ret_type = t;
	if (btf_type_is_ptr(t))
		return BTF_PTR_SIZE;
	// Other kinds, arrays and floats among them, give -EINVAL. *ret_type is set by then, so the
	// caller's message can name the kind.
	if (btf_type_is_int(t) || btf_type_is_any_enum(t) || btf_type_is_struct(t))
		return (int)t->size;
	return -EINVAL;
}

u8 get_type_fmodel_flags(const struct btf_type *t)
{
	u8 flags = 0;
	if (__btf_type_is_struct(t))
		flags |= BTF_FMODEL_STRUCT_ARG;
	// Signedness matters for ints narrower than a register, which have to be extended with the
	// right bits.
	if (btf_type_is_int(t) && (btf_int_encoding(t) & BTF_INT_SIGNED))
		flags |= BTF_FMODEL_SIGNED_ARG;
	return flags;
}

const struct bpf_func_info_aux *func_info_aux_of(const struct bpf_prog *prog)
{
	return (const struct bpf_func_info_aux *)prog->aux->func_info_aux;
}

u32 func_btf_id(const struct bpf_prog *prog, int subprog)
{
	return ((const struct bpf_func_info *)prog->aux->func_info)[subprog].type_id;
}

// The size of what pointer t points to, or -EINVAL after saying why not.
int pointee_size(struct bpf_verifier_log *log, const struct btf *btf, const struct btf_type *t, u32 arg, u32 *size)
{
	const struct btf_type *ref_t = btf_type_skip_modifiers(btf, t->type, nullptr);
	const struct btf_type *resolved = btf_resolve_size(btf, ref_t, size);
	if (IS_ERR(resolved)) {
		bpf_log(log, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", arg, btf_kind_name(ref_t),
			btf_name_of(btf, ref_t), PTR_ERR(resolved));
		return -EINVAL;
	}
	return 0;
}

// Compares argument registers with the prototype. An int or enum needs a scalar register; a
// pointer needs the context or, in calls to global functions, memory as large as the type it
// points to. Broken type information gives -EFAULT, a plain mismatch -EINVAL.
int check_func_arg_match(struct bpf_verifier_env *env, const struct btf *btf, u32 func_id, int subprog,
			 struct bpf_reg_state *regs, bool is_global, bool processing_call)
{
	struct bpf_verifier_log *log = &env->log;
	const struct btf_type *t = btf_type_by_id(btf, func_id);

	if (!t || !btf_type_is_func(t)) {
		bpf_log(log, "BTF of func_id %u doesn't point to KIND_FUNC\n", func_id);
		return -EFAULT;
	}
	const char *tname = btf_name_of(btf, t);
	t = btf_type_by_id(btf, t->type);
	if (!t || !btf_type_is_func_proto(t)) {
		bpf_log(log, "Invalid BTF of func %s\n", tname);
		return -EFAULT;
	}
	const struct btf_param *args = btf_params(t);
	u32 nargs = btf_type_vlen(t);
	if (nargs > MAX_BPF_FUNC_REG_ARGS) {
		bpf_log(log, "Function %s has %d > %d args\n", tname, nargs, MAX_BPF_FUNC_REG_ARGS);
		return -EINVAL;
	}
	u32 prog_type = resolve_prog_type(env->prog);
	for (u32 i = 0; i < nargs; i++) {
		// Arguments are passed from R1 on, so argument 0 is in R1 and argument 4 in R5.
		u32 regno = i + 1;
		struct bpf_reg_state *reg = &regs[regno];

		t = btf_type_skip_modifiers(btf, args[i].type, nullptr);
		if (t && btf_type_is_scalar_arg(t)) {
			if (reg->type == SCALAR_VALUE)
				continue;
			bpf_log(log, "R%d is not a scalar\n", regno);
			return -EINVAL;
		}
		if (!t || !btf_type_is_ptr(t)) {
			bpf_log(log, "Unrecognized arg#%d type %s\n", i, btf_kind_name(t));
			return -EINVAL;
		}
		int ret = check_func_arg_reg_off(env, reg, (int)regno, ARG_DONTCARE);
		if (ret < 0)
			return ret;
		if (btf_get_prog_ctx_type(log, btf, t, prog_type, (int)i)) {
			if (reg->type != PTR_TO_CTX) {
				bpf_log(log, "arg#%d expected pointer to ctx, but got %s\n", i, btf_type_str(t));
				return -EINVAL;
			}
		} else if (is_global && processing_call) {
			// A global function is checked on its own by btf_prepare_func_args, which takes for
			// granted that this much memory lies behind a non-null pointer. Each call has to prove
			// it in turn.
			u32 type_size;
			if (pointee_size(log, btf, t, i, &type_size) || check_mem_reg(env, reg, regno, type_size))
				return -EINVAL;
		} else {
			bpf_log(log, "reg type unsupported for arg#%d function %s#%d\n", i, tname, subprog);
			return -EINVAL;
		}
	}
	return 0;
}

int btf_check_func_arg_match(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs,
			     bool processing_call)
{
	struct bpf_prog *prog = env->prog;

	if (!prog->aux->func_info)
		return -EINVAL;
	u32 btf_id = func_btf_id(prog, subprog);
	if (!btf_id)
		return -EFAULT;
	auto *aux = (struct bpf_func_info_aux *)prog->aux->func_info_aux;
	// Once marked, a function fails here without being compared again.
	if (aux[subprog].unreliable)
		return -EINVAL;
	bool is_global = aux[subprog].linkage == BTF_FUNC_GLOBAL;
	int err = check_func_arg_match(env, prog->aux->btf, btf_id, subprog, regs, is_global, processing_call);
	// Once a call disagrees with the prototype, the prototype no longer describes the function.
	if (err)
		aux[subprog].unreliable = true;
	return err;
}

} // namespace

// No kernel type information: no parameter can be told to be the context.
const struct btf_member *btf_get_prog_ctx_type(struct bpf_verifier_log *log, const struct btf *, const struct btf_type *,
					       u32, int)
{
	bpf_log(log, "btf_vmzelvo is malformed\n");
	return nullptr;
}

int get_kern_ctx_btf_id(struct bpf_verifier_log *log, u32)
{
	bpf_log(log, "btf_vmzelvo is malformed\n");
	return -EINVAL;
}

// Decides whether a program may read its context at off, and what the value is. True with
// info->reg_type untouched leaves the value as the caller had it; otherwise info describes a typed
// pointer. The argument is found by offset and stripped of modifiers, then the cases follow from
// special to general: numbers, declared buffers, pointers to void or int, declared typed pointers,
// another program's context, and last a pointer to a struct.
bool btf_ctx_access(int off, int size, u32 type, const struct bpf_prog *prog, struct bpf_insn_access_aux *info)
{
	(void)type;
	const struct btf_type *t = (const struct btf_type *)prog->aux->attach_func_proto;
	struct bpf_prog *tgt_prog = prog->aux->dst_prog;
	struct btf *btf = bpf_prog_get_target_btf(prog);
	const char *tname = prog->aux->attach_func_name ? prog->aux->attach_func_name : "";
	struct bpf_verifier_log *log = info->log;

	if (off % 8) {
		bpf_log(log, "func '%s' offset %d is not multiple of 8\n", tname, off);
		return false;
	}
	u32 arg = get_ctx_arg_idx(btf, t, off);
	const struct btf_param *args = t ? btf_params(t) : nullptr;
	u32 nr_args = t ? btf_type_vlen(t) : MAX_BPF_FUNC_REG_ARGS;
	if (prog->aux->attach_btf_trace) {
		// The tracepoint's private data comes first and is not the program's.
		args++;
		nr_args--;
	}
	if (arg > nr_args) {
		bpf_log(log, "func '%s' doesn't have %d-th argument\n", tname, arg + 1);
		return false;
	}
	// One past the last argument is the return value. Only the attach types listed here may see
	// it; for the rest it counts as an argument that does not exist.
	if (arg == nr_args) {
		switch (prog->expected_attach_type) {
		case ATTACH_TRACE_FEXIT:
		case ATTACH_LSM_MAC:
		case ATTACH_LSM_CGROUP:
			if (!t)
				return true;
			t = btf_type_by_id(btf, t->type);
			break;
		case ATTACH_MODIFY_RETURN:
			// The replacement return value is a number, nothing else.
			if (!t)
				return false;
			t = btf_type_skip_modifiers(btf, t->type, nullptr);
			if (!t || !btf_type_is_small_int(t)) {
				bpf_log(log, "ret type %s not allowed for fmod_ret\n", btf_kind_name(t));
				return false;
			}
			break;
		default:
			bpf_log(log, "func '%s' doesn't have %d-th argument\n", tname, arg + 1);
			return false;
		}
	} else {
		if (!t)
			return true;
		t = btf_type_by_id(btf, args[arg].type);
	}

	while (t && btf_type_is_modifier(t))
		t = btf_type_by_id(btf, t->type);
	if (t && (btf_type_is_small_int(t) || btf_type_is_any_enum(t) || __btf_type_is_struct(t)))
		return true;
	if (!t || !btf_type_is_ptr(t)) {
		bpf_log(log, "func '%s' arg%d '%s' has type %s. Only pointer access is allowed\n", tname, arg,
			btf_name_of(btf, t), btf_kind_name(t));
		return false;
	}
	// Part of a pointer is no pointer, so it must be read whole; the numbers handled above may be
	// read in smaller pieces.
	if (size != 8) {
		bpf_log(log, "func '%s' size %d must be 8\n", tname, size);
		return false;
	}
	// Nullable buffers declared for the program come first, as the prototype cannot tell that a
	// pointer leads to a buffer or may be null.
	for (u32 i = 0; i < prog->aux->ctx_arg_info_size; i++) {
		const struct bpf_ctx_arg_aux *ctx_arg_info = &prog->aux->ctx_arg_info[i];
		if (ctx_arg_info->offset == (u32)off && base_type(ctx_arg_info->reg_type) == PTR_TO_BUF &&
		    (ctx_arg_info->reg_type & PTR_MAYBE_NULL)) {
			info->reg_type = ctx_arg_info->reg_type;
			return true;
		}
	}
	// A pointer to void or to an int gives no struct to follow, so it is accepted without a typed
	// description.
	if (!t->type)
		return true;
	const struct btf_type *pointee = btf_type_skip_modifiers(btf, t->type, nullptr);
	if (pointee && btf_type_is_int(pointee))
		return true;
	// A typed pointer declared for this offset replaces what the prototype says. Its id counts in
	// the kernel's object and not in the target's.
	for (u32 i = 0; i < prog->aux->ctx_arg_info_size; i++) {
		const struct bpf_ctx_arg_aux *ctx_arg_info = &prog->aux->ctx_arg_info[i];
		if (ctx_arg_info->offset != (u32)off)
			continue;
		if (!ctx_arg_info->btf_id) {
			bpf_log(log, "invalid btf_id for context argument offset %u\n", off);
			return false;
		}
		info->reg_type = ctx_arg_info->reg_type;
		info->btf = bpf_get_kernel_btf();
		info->btf_id = ctx_arg_info->btf_id;
		return true;
	}

	info->reg_type = PTR_TO_BTF_ID;
	if ((prog->type == PROG_TRACING && (prog->expected_attach_type == ATTACH_TRACE_RAW_TP ||
					    prog->expected_attach_type == ATTACH_TRACE_ITER)) ||
	    prog->type == PROG_STRUCT_OPS)
		info->reg_type |= PTR_TRUSTED;

	// The program is attached to another one, so the argument must be that program's context. Its
	// type has to be translated to the kernel's structure for the program type; without a
	// translation the access is refused.
	if (tgt_prog) {
		u32 tgt_type = tgt_prog->type == PROG_EXT ? tgt_prog->aux->saved_dst_prog_type : tgt_prog->type;
		if (!btf_get_prog_ctx_type(log, btf, t, tgt_type, (int)arg))
			return false;
		int kern_id = get_kern_ctx_btf_id(log, tgt_type);
		if (kern_id <= 0)
			return false;
		info->btf = bpf_get_kernel_btf();
		info->btf_id = (u32)kern_id;
		return true;
	}

	info->btf = btf;
	info->btf_id = t->type;
	t = btf_type_by_id(btf, t->type);
	// Looks only at the record directly behind the pointer, which is enough because tags stand
	// before other modifiers. The tag says that the memory belongs to user space or to each CPU
	// separately, so the pointer is marked as not fit for ordinary loads.
	if (t && btf_type_is_type_tag(t)) {
		const char *tag_value = btf_name_of(btf, t);
		if (!strcmp(tag_value, "user"))
			info->reg_type |= MEM_USER;
		if (!strcmp(tag_value, "percpu"))
			info->reg_type |= MEM_PERCPU;
	}
	// btf_id moves along, so that it ends at the struct with the members and not at a qualifier in
	// front of it.
	while (t && btf_type_is_modifier(t)) {
		info->btf_id = t->type;
		t = btf_type_by_id(btf, t->type);
	}
	if (!t || !btf_type_is_struct(t)) {
		bpf_log(log, "func '%s' arg%d type %s is not a struct\n", tname, arg, btf_kind_name(t));
		return false;
	}
	bpf_log(log, "func '%s' arg%d has btf_id %d type %s '%s'\n", tname, arg, info->btf_id, btf_type_str(t),
		btf_name_of(btf, t));
	return true;
}

// Boils a prototype down to sizes and flags for code that passes arguments on without knowing
// their types. Sizes are not rounded up: a 4-byte int gives 4, and a struct of 12 bytes gives 12
// with the struct flag. After an error the model may be partly filled and must not be used.
int btf_distill_func_proto(struct bpf_verifier_log *log, struct btf *btf, const struct btf_type *func,
			   const char *tname, struct btf_func_model *m)
{
	const struct btf_type *t;

	if (!func) {
		// Without a prototype: five 8-byte arguments and an 8-byte result.
		for (u32 i = 0; i < MAX_BPF_FUNC_REG_ARGS; i++) {
			m->arg_size[i] = 8;
			m->arg_flags[i] = 0;
		}
		m->ret_size = 8;
		m->ret_flags = 0;
		m->nr_args = MAX_BPF_FUNC_REG_ARGS;
		return 0;
	}
	const struct btf_param *args = btf_params(func);
	u32 nargs = btf_type_vlen(func);
	if (nargs > MAX_BPF_FUNC_ARGS) {
		bpf_log(log, "The function %s has %d arguments. Too many.\n", tname, nargs);
		return -EINVAL;
	}
	int ret = get_type_size(btf, func->type, &t);
	if (ret < 0 || (t && __btf_type_is_struct(t))) {
		bpf_log(log, "The function %s return type %s is unsupported.\n", tname, btf_kind_name(t));
		return -EINVAL;
	}
	m->ret_size = (u8)ret;
	m->ret_flags = t ? get_type_fmodel_flags(t) : 0;
	for (u32 i = 0; i < nargs; i++) {
		// Type 0 in the last place marks a variadic function. Anywhere else it yields size 0 and
		// is caught below as a malformed void argument.
		if (i == nargs - 1 && args[i].type == 0) {
			bpf_log(log, "The function %s with variable args is unsupported.\n", tname);
			return -EINVAL;
		}
		ret = get_type_size(btf, args[i].type, &t);
		// Structs travel in registers only up to two of them.
		if (ret < 0 || ret > 16) {
			bpf_log(log, "The function %s arg%d type %s is unsupported.\n", tname, i, btf_kind_name(t));
			return -EINVAL;
		}
		if (ret == 0) {
			bpf_log(log, "The function %s has malformed void argument.\n", tname);
			return -EINVAL;
		}
		m->arg_size[i] = (u8)ret;
		m->arg_flags[i] = get_type_fmodel_flags(t);
	}
	m->nr_args = (u8)nargs;
	return 0;
}

int btf_check_subprog_arg_match(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs)
{
	return btf_check_func_arg_match(env, subprog, regs, false);
}

int btf_check_subprog_call(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs)
{
	return btf_check_func_arg_match(env, subprog, regs, true);
}

// Sets up the entry state for checking a global function by itself, without any caller in view.
// Each argument register gets the most general value that the prototype allows, and
// btf_check_subprog_call later holds the callers to the same prototype. That is why a missing or
// odd prototype is an error here.
int btf_prepare_func_args(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs)
{
	struct bpf_verifier_log *log = &env->log;
	struct bpf_prog *prog = env->prog;
	struct btf *btf = prog->aux->btf;
	const struct bpf_func_info_aux *aux = func_info_aux_of(prog);

	if (!prog->aux->func_info || !aux || aux[subprog].linkage != BTF_FUNC_GLOBAL) {
		bpf_log(log, "Verifier bug\n");
		return -EFAULT;
	}
	u32 btf_id = func_btf_id(prog, subprog);
	if (!btf_id) {
		bpf_log(log, "Global functions need valid BTF\n");
		return -EFAULT;
	}
	const struct btf_type *t = btf_type_by_id(btf, btf_id);
	if (!t || !btf_type_is_func(t)) {
		bpf_log(log, "BTF of func#%d doesn't point to KIND_FUNC\n", subprog);
		return -EFAULT;
	}
	const char *tname = btf_name_of(btf, t);
	if (log->level & BPF_LOG_LEVEL)
		bpf_log(log, "Validating %s() func#%d...\n", tname, subprog);
	if (aux[subprog].unreliable) {
		bpf_log(log, "Verifier bug in function %s()\n", tname);
		return -EFAULT;
	}
	u32 prog_type = resolve_prog_type(prog);
	t = btf_type_by_id(btf, t->type);
	if (!t || !btf_type_is_func_proto(t)) {
		bpf_log(log, "Invalid type of function %s()\n", tname);
		return -EFAULT;
	}
	const struct btf_param *args = btf_params(t);
	u32 nargs = btf_type_vlen(t);
	if (nargs > MAX_BPF_FUNC_REG_ARGS) {
		bpf_log(log, "Global function %s() with %d > %d args. Buggy compiler.\n", tname, nargs,
			MAX_BPF_FUNC_REG_ARGS);
		return -EINVAL;
	}
	t = btf_type_skip_modifiers(btf, t->type, nullptr);
	if (!t || !(btf_type_is_int(t) || btf_type_is_any_enum(t))) {
		bpf_log(log, "Global function %s() doesn't return scalar. Only those are supported.\n", tname);
		return -EINVAL;
	}
	for (u32 i = 0; i < nargs; i++) {
		struct bpf_reg_state *reg = &regs[i + 1];

		t = btf_type_skip_modifiers(btf, args[i].type, nullptr);
		if (t && (btf_type_is_int(t) || btf_type_is_any_enum(t))) {
			reg->type = SCALAR_VALUE;
			continue;
		}
		if (t && btf_type_is_ptr(t)) {
			if (btf_get_prog_ctx_type(log, btf, t, prog_type, (int)i)) {
				reg->type = PTR_TO_CTX;
				continue;
			}
			u32 type_size;
			if (pointee_size(log, btf, t, i, &type_size))
				return -EINVAL;
			// Callers may pass null: the function must test before it reads.
			reg->mem_size = type_size;
			// A fresh id goes with each nullable pointer, so that a test for null on one argument
			// says nothing about another.
			reg->type = (u32)PTR_TO_MEM | PTR_MAYBE_NULL;
			reg->id = ++env->id_gen;
			continue;
		}
		bpf_log(log, "Arg#%d type %s in %s() is not supported yet.\n", i, btf_kind_name(t), tname);
		return -EINVAL;
	}
	return 0;
}

// Tells whether one global function may stand in for another. The types come from two objects,
// whose ids cannot be compared, so the comparison goes by the number of parameters, the info
// words, the sizes and, for pointers, the name of the struct. Modifiers are skipped on both sides,
// so a const makes no difference.
static int btf_check_func_type_match(struct bpf_verifier_log *log, struct btf *btf1, const struct btf_type *t1,
				     struct btf *btf2, const struct btf_type *t2)
{
	const char *fn1 = btf_name_of(btf1, t1), *fn2 = btf_name_of(btf2, t2);

	if (BTF_INFO_VLEN(t1->info) != BTF_FUNC_GLOBAL) {
		bpf_log(log, "%s() is not a global function\n", fn1);
		return -EINVAL;
	}
	if (BTF_INFO_VLEN(t2->info) != BTF_FUNC_GLOBAL) {
		bpf_log(log, "%s() is not a global function\n", fn2);
		return -EINVAL;
	}
	t1 = btf_type_by_id(btf1, t1->type);
	if (!t1 || !btf_type_is_func_proto(t1))
		return -EFAULT;
	t2 = btf_type_by_id(btf2, t2->type);
	if (!t2 || !btf_type_is_func_proto(t2))
		return -EFAULT;
	const struct btf_param *args1 = btf_params(t1), *args2 = btf_params(t2);
	u32 nargs1 = btf_type_vlen(t1), nargs2 = btf_type_vlen(t2);
	if (nargs1 != nargs2) {
		bpf_log(log, "%s() has %d args while %s() has %d args\n", fn1, nargs1, fn2, nargs2);
		return -EINVAL;
	}
	t1 = btf_type_skip_modifiers(btf1, t1->type, nullptr);
	t2 = btf_type_skip_modifiers(btf2, t2->type, nullptr);
	// The info word holds kind, count and kind flag, so one comparison covers all three. Null is
	// tested first, since either id may be unknown.
	if (!t1 || !t2 || t1->info != t2->info) {
		bpf_log(log, "Return type %s of %s() doesn't match type %s of %s()\n", btf_kind_name(t1), fn1,
			btf_kind_name(t2), fn2);
		return -EINVAL;
	}
	for (u32 i = 0; i < nargs1; i++) {
		t1 = btf_type_skip_modifiers(btf1, args1[i].type, nullptr);
		t2 = btf_type_skip_modifiers(btf2, args2[i].type, nullptr);
		if (!t1 || !t2 || t1->info != t2->info) {
			bpf_log(log, "arg%d in %s() is %s while %s() has %s\n", i, fn1, btf_kind_name(t1), fn2,
				btf_kind_name(t2));
			return -EINVAL;
		}
		if (btf_type_has_size(t1) && t1->size != t2->size) {
			bpf_log(log, "arg%d in %s() has size %d while %s() has %d\n", i, fn1, t1->size, fn2, t2->size);
			return -EINVAL;
		}
		if (btf_type_is_int(t1) || btf_type_is_any_enum(t1))
			continue;
		if (!btf_type_is_ptr(t1)) {
			bpf_log(log, "arg%d in %s() has unrecognized type\n", i, fn1);
			return -EINVAL;
		}
		t1 = btf_type_skip_modifiers(btf1, t1->type, nullptr);
		t2 = btf_type_skip_modifiers(btf2, t2->type, nullptr);
		if (!t1 || !btf_type_is_struct(t1)) {
			bpf_log(log, "arg%d in %s() is not a pointer to context\n", i, fn1);
			return -EINVAL;
		}
		if (!t2 || !btf_type_is_struct(t2)) {
			bpf_log(log, "arg%d in %s() is not a pointer to context\n", i, fn2);
			return -EINVAL;
		}
		// Pointers to context: the same struct by name on both sides.
		const char *s1 = btf_name_of(btf1, t1), *s2 = btf_name_of(btf2, t2);
		if (strcmp(s1, s2)) {
			bpf_log(log, "arg%d %s(struct %s *) doesn't match %s(struct %s *)\n", i, fn1, s1, fn2, s2);
			return -EINVAL;
		}
	}
	return 0;
}

int btf_check_type_match(struct bpf_verifier_log *log, const struct bpf_prog *prog, struct btf *btf2,
			 const struct btf_type *t2)
{
	struct btf *btf1 = prog->aux->btf;

	if (!prog->aux->func_info) {
		bpf_log(log, "Program extension requires BTF\n");
		return -EINVAL;
	}
	// Function 0 is the program's main function, the one compared with the function to be
	// replaced.
	u32 btf_id = func_btf_id(prog, 0);
	if (!btf_id)
		return -EFAULT;
	const struct btf_type *t1 = btf_type_by_id(btf1, btf_id);
	if (!t1 || !btf_type_is_func(t1))
		return -EFAULT;
	return btf_check_func_type_match(log, btf1, t1, btf2, t2);
}

// ---- Kernel-function id sets, hooks and destructors ----

#define BTF_KFUNC_FILTER_MAX_CNT 16
#define BTF_KFUNC_SET_MAX_CNT 256
#define BTF_DTOR_KFUNC_MAX_CNT 256

// Filters belong to the hook and not to a single set: one that rejects an id hides it whichever
// registration brought it in.
struct btf_kfunc_hook_filter {
	btf_kfunc_filter_t filters[BTF_KFUNC_FILTER_MAX_CNT];
	u32 nr_filters;
};

// One slot per hook. The sets are allocated copies for the kernel's own object and borrowed
// pointers for a module's, which btf_keeps_set_copies tells apart whenever they are changed or
// freed.
struct btf_kfunc_set_tab {
	struct btf_id_set8 *sets[BTF_KFUNC_HOOK_MAX];
	struct btf_kfunc_hook_filter hook_filters[BTF_KFUNC_HOOK_MAX];
};
// With 4-byte pointers a hook takes 4 bytes for its set and 16 * 4 + 4 = 68 for its filters, 72 in
// all; thirteen hooks make 936.
static_assert(sizeof(void *) != 4 || sizeof(struct btf_kfunc_set_tab) == 936);

// Count and entries share one allocation, which grows by krealloc. The entries are kept sorted by
// type id, as btf_find_dtor_kfunc searches them by halves.
struct btf_id_dtor_kfunc_tab {
	u32 cnt;
	struct btf_id_dtor_kfunc dtors[];
};

// Indexed by program type; types without kernel functions of their own map to none.
static const u8 prog_type_kfunc_hook[33] = {
	0, 10, 13, 2, 8, 13, 1, 13, 7, 13, 11, 11, 11, 13, 9, 13, 13,
	13, 7, 11, 13, 13, 13, 13, 13, 13, 4, 3, 13, 4, 13, 5, 12,
};

enum btf_kfunc_hook bpf_prog_type_to_kfunc_hook(u32 prog_type)
{
	// Registration and lookup both turn BTF_KFUNC_HOOK_MAX away, so a type number beyond the table
	// does no harm.
	if (prog_type >= ARRAY_SIZE(prog_type_kfunc_hook))
		return BTF_KFUNC_HOOK_MAX;
	return (enum btf_kfunc_hook)prog_type_kfunc_hook[prog_type];
}

// Both tables start with a u32 id; ids stay below 2^20, so the difference orders them.
int btf_id_cmp_func(const void *a, const void *b)
{
	// Reads only the first word of each entry, so one function serves both tables, and bsearch can
	// be given a bare id as the key.
	const int *pa = (const int *)a, *pb = (const int *)b;
	return *pa - *pb;
}

// The kernel's own object merges copies of its sets; a module's object refers to its one set per hook.
static bool btf_keeps_set_copies(const struct btf *btf) { return !btf_is_module(btf); }

void btf_free_kfunc_set_tab(struct btf *btf)
{
	auto *tab = (struct btf_kfunc_set_tab *)btf->kfunc_set_tab;
	if (!tab)
		return;
	// A module's sets are its own static records, referenced in place.
	if (btf_keeps_set_copies(btf))
		for (struct btf_id_set8 *set : tab->sets)
			kfree(set);
	kfree(tab);
	btf->kfunc_set_tab = nullptr;
}

void btf_free_dtor_kfunc_tab(struct btf *btf)
{
	kfree(btf->dtor_kfunc_tab);
	btf->dtor_kfunc_tab = nullptr;
}

// Checks an iterator function against the naming scheme. For a struct bpf_iter_num the three are
// bpf_iter_num_new, bpf_iter_num_next and bpf_iter_num_destroy, each with a pointer to that struct
// as first argument. The last two take nothing else; next must return a pointer and destroy
// nothing. Only new may have further arguments.
int btf_check_iter_kfuncs(struct btf *btf, const char *func_name, const struct btf_type *func, u32 func_flags)
{
	u32 flags = func_flags & (KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY);
	// flags & (flags - 1) clears the lowest set bit, so a remainder means that more than one role
	// was claimed.
	if (!flags || (flags & (flags - 1)))
		return -EINVAL;
	u32 nr_args = btf_type_vlen(func);
	if (nr_args < 1)
		return -EINVAL;
	const struct btf_param *arg = btf_params(func);
	const struct btf_type *t = btf_type_skip_modifiers(btf, arg[0].type, nullptr);
	if (!t || !btf_type_is_ptr(t))
		return -EINVAL;
	t = btf_type_skip_modifiers(btf, t->type, nullptr);
	if (!t || !__btf_type_is_struct(t))
		return -EINVAL;
	const char *name = btf_name_by_offset(btf, t->name_off);
	const size_t prefix_len = sizeof("bpf_iter_") - 1;
	if (!name || strncmp(name, "bpf_iter_", prefix_len))
		return -EINVAL;
	// The state must fill whole units of 8 bytes and not be empty: sizes 8 and 24 pass, 12 does
	// not.
	if (t->size == 0 || (t->size % 8))
		return -EINVAL;
	const char *kind = flags & KF_ITER_NEW ? "new" : flags & KF_ITER_NEXT ? "next" : "destroy";
	char exp_name[128];
	snprintf(exp_name, sizeof(exp_name), "bpf_iter_%s_%s", name + prefix_len, kind);
	if (strcmp(func_name, exp_name))
		return -EINVAL;
	if (!(flags & KF_ITER_NEW) && nr_args != 1)
		return -EINVAL;
	if (flags & KF_ITER_NEXT) {
		t = btf_type_skip_modifiers(btf, func->type, nullptr);
		if (!t || !btf_type_is_ptr(t))
			return -EINVAL;
	}
	if (flags & KF_ITER_DESTROY) {
		// Modifiers are not skipped here, so nothing but plain void will do.
		t = btf_type_by_id(btf, func->type);
		if (!t || !btf_type_is_void(t))
			return -EINVAL;
	}
	return 0;
}

// Each registered id must be a named function with a prototype; iterator functions also by their rules.
static int btf_check_kfunc_protos(struct btf *btf, const struct btf_id_set8 *set)
{
	for (u32 i = 0; i < set->cnt; i++) {
		const struct btf_type *func = btf_type_by_id(btf, set->pairs[i].id);
		if (!func || !btf_type_is_func(func))
			return -EINVAL;
		const char *name = btf_name_by_offset(btf, func->name_off);
		if (!name || !*name)
			return -EINVAL;
		const struct btf_type *proto = btf_type_by_id(btf, func->type);
		if (!proto || !btf_type_is_func_proto(proto))
			return -EINVAL;
		if (set->pairs[i].flags & (KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY)) {
			int ret = btf_check_iter_kfuncs(btf, name, proto, set->pairs[i].flags);
			if (ret)
				return ret;
		}
	}
	return 0;
}

// Files one set under one hook and makes the table on first use. An error that goes to end throws
// the whole table away, the sets of other hooks included, so that no half-finished state stays
// behind. The early returns, for an empty set or a table that could not be allocated, change
// nothing.
static int btf_populate_kfunc_set(struct btf *btf, enum btf_kfunc_hook hook, const struct btf_kfunc_id_set *kset)
{
	const struct btf_id_set8 *add_set = kset->set;
	bool add_filter = kset->filter != nullptr;
	auto *tab = (struct btf_kfunc_set_tab *)btf->kfunc_set_tab;
	int ret;

	if (hook >= BTF_KFUNC_HOOK_MAX) {
		ret = -EINVAL;
		goto end;
	}
	if (!add_set->cnt)
		return 0;
	// A filter already present is not added again. Room for a new one is tested now, before the
	// set is touched, because the append at the end no longer checks.
	if (tab && add_filter) {
		struct btf_kfunc_hook_filter *hf = &tab->hook_filters[hook];
		for (u32 i = 0; i < hf->nr_filters; i++)
			if (hf->filters[i] == kset->filter) {
				add_filter = false;
				break;
			}
		if (add_filter && hf->nr_filters == BTF_KFUNC_FILTER_MAX_CNT) {
			ret = -E2BIG;
			goto end;
		}
	}
	if (!tab) {
		tab = (struct btf_kfunc_set_tab *)kzalloc(sizeof(*tab), GFP_KERNEL | __GFP_NOWARN);
		if (!tab)
			return -ENOMEM;
		btf->kfunc_set_tab = tab;
	}
	{
		struct btf_id_set8 *set = tab->sets[hook];
		if (!btf_keeps_set_copies(btf)) {
			// One set per hook and module: a second registration is a fault of the module.
			if (WARN_ON_ONCE(set)) {
				ret = -EINVAL;
				goto end;
			}
			// The cast only serves to store the pointer, and the set is not written to. Merging
			// and sorting are skipped on this path, so a module has to supply its set already
			// sorted by id for the search to work.
			tab->sets[hook] = const_cast<struct btf_id_set8 *>(add_set);
			goto do_add_filter;
		}
		u32 set_cnt = set ? set->cnt : 0;
		// The first test keeps the sum from wrapping, so that the second can compare it with the
		// limit.
		if (set_cnt > U32_MAX - add_set->cnt) {
			ret = -EOVERFLOW;
			goto end;
		}
		if (set_cnt + add_set->cnt > BTF_KFUNC_SET_MAX_CNT) {
			ret = -E2BIG;
			goto end;
		}
		// When krealloc fails the old block is still there and the table still points to it, so
		// the clean-up at end frees it.
		set = (struct btf_id_set8 *)krealloc(tab->sets[hook],
						     sizeof(*set) + sizeof(set->pairs[0]) * (set_cnt + add_set->cnt),
						     GFP_KERNEL | __GFP_NOWARN);
		if (!set) {
			ret = -ENOMEM;
			goto end;
		}
		// A block that did not exist before has no valid count yet, and the copy below uses the
		// count as the place to append.
		if (!tab->sets[hook])
			set->cnt = 0;
		tab->sets[hook] = set;
		memcpy(set->pairs + set->cnt, add_set->pairs, add_set->cnt * sizeof(set->pairs[0]));
		set->cnt += add_set->cnt;
		// Sorted anew after each merge, since the lookup is a binary search. Entries of an earlier
		// set may move, so pointers to their flags do not outlast another registration.
		sort(set->pairs, set->cnt, sizeof(set->pairs[0]), btf_id_cmp_func, nullptr);
	}
do_add_filter:
	if (add_filter) {
		struct btf_kfunc_hook_filter *hf = &tab->hook_filters[hook];
		hf->filters[hf->nr_filters++] = kset->filter;
	}
	return 0;
end:
	btf_free_kfunc_set_tab(btf);
	return ret;
}

// The extra reference keeps the object while its functions are checked and filed, and is given
// back in either case. The table itself lives on with the object and is freed by btf_free.
int btf_register_kfunc_set(struct btf *btf, enum btf_kfunc_hook hook, const struct btf_kfunc_id_set *kset)
{
	static const struct btf_id_set8 empty = {};
	struct btf_kfunc_id_set k = *kset;
	// A set not filled in yet offers nothing.
	if (!k.set)
		k.set = &empty;
	btf_get(btf);
	int ret = btf_check_kfunc_protos(btf, k.set);
	if (!ret)
		ret = btf_populate_kfunc_set(btf, hook, &k);
	btf_put(btf);
	return ret;
}

// The object a registration files on: none for a module (modules carry no type objects here) or without kernel types.
static struct btf *registration_btf(const struct module *owner) { return owner ? nullptr : bpf_get_kernel_btf(); }

static int __register_btf_kfunc_id_set(enum btf_kfunc_hook hook, const struct btf_kfunc_id_set *kset)
{
	// A missing object is no error: PTR_ERR_OR_ZERO turns null into 0, so a registration without
	// type information succeeds and changes nothing.
	struct btf *btf = registration_btf(kset->owner);
	if (IS_ERR_OR_NULL(btf))
		return PTR_ERR_OR_ZERO(btf);
	return btf_register_kfunc_set(btf, hook, kset);
}

int register_btf_kfunc_id_set(int prog_type, const struct btf_kfunc_id_set *kset)
{
	return __register_btf_kfunc_id_set(bpf_prog_type_to_kfunc_hook((u32)prog_type), kset);
}

int register_btf_fmodret_id_set(const struct btf_kfunc_id_set *kset)
{
	return __register_btf_kfunc_id_set(BTF_KFUNC_HOOK_FMODRET, kset);
}

// Returns the address of the flags word, which follows the id in the pair, and not a truth value.
// That way a function registered without any flags still counts as found.
static u32 *__btf_kfunc_id_set_contains(const struct btf *btf, enum btf_kfunc_hook hook, u32 kfunc_btf_id,
					const struct bpf_prog *prog)
{
	if (hook >= BTF_KFUNC_HOOK_MAX)
		return nullptr;
	auto *tab = (const struct btf_kfunc_set_tab *)btf->kfunc_set_tab;
	if (!tab)
		return nullptr;
	const struct btf_kfunc_hook_filter *hf = &tab->hook_filters[hook];
	// A filter that returns true rejects the id for this program, and one rejection is enough.
	for (u32 i = 0; i < hf->nr_filters; i++)
		if (hf->filters[i](prog, kfunc_btf_id))
			return nullptr;
	struct btf_id_set8 *set = tab->sets[hook];
	if (!set)
		return nullptr;
	u32 *id = (u32 *)bsearch(&kfunc_btf_id, set->pairs, set->cnt, sizeof(set->pairs[0]), btf_id_cmp_func);
	return id ? id + 1 : nullptr;
}

u32 *btf_kfunc_id_set_contains(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog)
{
	if (!btf)
		return nullptr;
	// The common hook is asked first. A filter there cannot hide an id for good, as the hook of
	// the program's type is still asked afterwards.
	u32 *flags = __btf_kfunc_id_set_contains(btf, BTF_KFUNC_HOOK_COMMON, kfunc_btf_id, prog);
	if (flags)
		return flags;
	// An extension finds what its target's type finds.
	u32 prog_type = prog->type;
	if (prog_type == BPF_PROG_TYPE_EXT && prog->aux->saved_dst_prog_type)
		prog_type = prog->aux->saved_dst_prog_type;
	return __btf_kfunc_id_set_contains(btf, bpf_prog_type_to_kfunc_hook(prog_type), kfunc_btf_id, prog);
}

u32 *btf_kfunc_is_modify_return(const struct btf *btf, u32 kfunc_btf_id, const struct bpf_prog *prog)
{
	return btf ? __btf_kfunc_id_set_contains(btf, BTF_KFUNC_HOOK_FMODRET, kfunc_btf_id, prog) : nullptr;
}

// btf_id names a type, and the result is the id of the function that destroys it. -ENOENT covers
// both a missing table and a type without a destructor.
s32 btf_find_dtor_kfunc(struct btf *btf, u32 btf_id)
{
	auto *tab = (struct btf_id_dtor_kfunc_tab *)btf->dtor_kfunc_tab;
	if (!tab)
		return -ENOENT;
	auto *dtor = (struct btf_id_dtor_kfunc *)bsearch(&btf_id, tab->dtors, tab->cnt, sizeof(tab->dtors[0]),
							btf_id_cmp_func);
	return dtor ? (s32)dtor->kfunc_btf_id : -ENOENT;
}

// A destructor takes one pointer and returns nothing.
static int btf_check_dtor_kfuncs(struct btf *btf, const struct btf_id_dtor_kfunc *dtors, u32 cnt)
{
	for (u32 i = 0; i < cnt; i++) {
		const struct btf_type *t = btf_type_by_id(btf, dtors[i].kfunc_btf_id);
		if (!t || !btf_type_is_func(t))
			return -EINVAL;
		t = btf_type_by_id(btf, t->type);
		if (!t || !btf_type_is_func_proto(t))
			return -EINVAL;
		const struct btf_type *ret = btf_type_by_id(btf, t->type);
		if (!ret || !btf_type_is_void(ret) || btf_type_vlen(t) != 1)
			return -EINVAL;
		const struct btf_type *arg = btf_type_by_id(btf, btf_params(t)[0].type);
		if (!arg || !btf_type_is_ptr(arg))
			return -EINVAL;
	}
	return 0;
}

// Appends and sorts like the kernel-function sets, with the same rule for errors: the whole table
// goes, earlier entries included. The prototypes are checked before the table grows, and the
// object is held by an extra reference until the end.
int btf_register_dtor_kfuncs(struct btf *btf, const struct btf_id_dtor_kfunc *dtors, u32 add_cnt)
{
	btf_get(btf);
	int ret;
	auto *tab = (struct btf_id_dtor_kfunc_tab *)btf->dtor_kfunc_tab;
	u32 tab_cnt;
	if (add_cnt >= BTF_DTOR_KFUNC_MAX_CNT) {
		pr_err("cannot register more than %d kfunc destructors\n", BTF_DTOR_KFUNC_MAX_CNT);
		ret = -E2BIG;
		goto end;
	}
	ret = btf_check_dtor_kfuncs(btf, dtors, add_cnt);
	if (ret)
		goto end;
	// A module hands in its destructors in one call, so a table that is already there means a
	// second one.
	if (WARN_ON_ONCE(tab && btf_is_module(btf))) {
		ret = -EINVAL;
		goto end;
	}
	tab_cnt = tab ? tab->cnt : 0;
	if (tab_cnt > U32_MAX - add_cnt) {
		ret = -EOVERFLOW;
		goto end;
	}
	if (tab_cnt + add_cnt >= BTF_DTOR_KFUNC_MAX_CNT) {
		pr_err("cannot register more than %d kfunc destructors\n", BTF_DTOR_KFUNC_MAX_CNT);
		ret = -E2BIG;
		goto end;
	}
	tab = (struct btf_id_dtor_kfunc_tab *)krealloc(btf->dtor_kfunc_tab,
						       sizeof(*tab) + sizeof(tab->dtors[0]) * (tab_cnt + add_cnt),
						       GFP_KERNEL | __GFP_NOWARN);
	if (!tab) {
		ret = -ENOMEM;
		goto end;
	}
	if (!btf->dtor_kfunc_tab)
		tab->cnt = 0;
	btf->dtor_kfunc_tab = tab;
	// The count still has its old value here and gives the place to append; it is raised
	// afterwards, and the sort then takes in old and new entries together.
	memcpy(tab->dtors + tab->cnt, dtors, add_cnt * sizeof(tab->dtors[0]));
	tab->cnt += add_cnt;
	sort(tab->dtors, tab->cnt, sizeof(tab->dtors[0]), btf_id_cmp_func, nullptr);
end:
	if (ret)
		btf_free_dtor_kfunc_tab(btf);
	btf_put(btf);
	return ret;
}

int register_btf_id_dtor_kfuncs(const struct btf_id_dtor_kfunc *dtors, u32 add_cnt, struct module *owner)
{
	struct btf *btf = registration_btf(owner);
	if (IS_ERR_OR_NULL(btf))
		return PTR_ERR_OR_ZERO(btf);
	return btf_register_dtor_kfuncs(btf, dtors, add_cnt);
}
