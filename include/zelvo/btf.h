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
/* The type of *type_id with its size resolved, or null. */
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size);
/* The special fields of kinds field_mask in a value type: a record, null when none, or an error pointer. */
struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask, u32 value_size);
int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec);
