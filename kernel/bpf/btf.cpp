// Type information: least forms until objects can be loaded. With no
// object there is nothing to resolve, so no caller gets past the lookup.
#include <zelvo/btf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

struct btf *btf_get_by_fd(int) { return (struct btf *)ERR_PTR(-EBADF); }

void btf_put(struct btf *) {}

bool btf_is_kernel(const struct btf *) { return false; }

const struct btf_type *btf_type_id_size(const struct btf *, u32 *, u32 *) { return nullptr; }

struct btf_record *btf_parse_fields(const struct btf *, const struct btf_type *, u32, u32) { return nullptr; }

int btf_check_and_fixup_fields(const struct btf *, struct btf_record *) { return 0; }

const struct btf_type *btf_type_by_id(const struct btf *, u32) { return nullptr; }

const char *btf_name_by_offset(const struct btf *, u32) { return nullptr; }
