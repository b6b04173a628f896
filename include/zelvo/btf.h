/*
 * Type information objects as the map and program code reach them. No
 * type information can be loaded yet: every descriptor names none.
 */
#pragma once

#include <zelvo/types.h>

struct btf;
struct btf_type;
struct btf_record;

/* The object of descriptor fd with a reference, or an error pointer. */
struct btf *btf_get_by_fd(int fd);
void btf_put(struct btf *btf);
bool btf_is_kernel(const struct btf *btf);
/* The kernel's own type information: none is carried, so always null. */
struct btf *bpf_get_kernel_btf(void);
/* The type of *type_id with its size resolved, or null. */
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size);
/* The special fields of kinds field_mask in a value type: a record, null when none, or an error pointer. */
struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask, u32 value_size);
int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec);

/* A type record as loaded: name, kind and count word, then size or referenced type. */
struct btf_type {
	u32 name_off;
	u32 info;
	union {
		u32 size;
		u32 type;
	};
};

#define BTF_KIND_INT 1
#define BTF_KIND_PTR 2
#define BTF_KIND_ENUM 6
#define BTF_KIND_TYPEDEF 8
#define BTF_KIND_VOLATILE 9
#define BTF_KIND_CONST 10
#define BTF_KIND_RESTRICT 11
#define BTF_KIND_FUNC 12
#define BTF_KIND_FUNC_PROTO 13
#define BTF_KIND_VAR 14
#define BTF_KIND_TYPE_TAG 18
#define BTF_KIND_ENUM64 19

static inline u32 btf_kind(const struct btf_type *t) { return (t->info >> 24) & 0x1f; }
static inline u16 btf_vlen(const struct btf_type *t) { return (u16)(t->info & 0xffff); }

/* The type of id in btf, or null. */
const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id);
/* The string at offset of btf's string section, or null when offset starts no valid name. */
const char *btf_name_by_offset(const struct btf *btf, u32 offset);

/* The type of id with const, volatile, restrict, typedef and type tags stripped. */
static inline const struct btf_type *btf_type_skip_modifiers(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);
	while (t) {
		u32 k = btf_kind(t);
		if (k != BTF_KIND_TYPEDEF && k != BTF_KIND_VOLATILE && k != BTF_KIND_CONST && k != BTF_KIND_RESTRICT &&
		    k != BTF_KIND_TYPE_TAG)
			break;
		id = t->type;
		t = btf_type_by_id(btf, id);
	}
	if (res_id)
		*res_id = id;
	return t;
}
