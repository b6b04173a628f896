// Type-information loads of any bytes, through the kernel-attribute path.
//
// Input: [log choice: bits 0-1 the level (0: no log), bits 2-7 the
// buffer size in 32-byte steps][the blob].
//
// Invariants: the load gives a descriptor or a negative error number; a
// loaded object answers every lookup for each of its ids (a type record,
// a sized type that is a sized kind, a size resolution, the special
// fields of its structs and data sections under both masks) without a
// fault; once its descriptor is closed the id is gone and the object is
// freed.
#include "fuzz.h"
#include <zelvo/btf.h>
#include <zelvo/bpf.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>

void ktest_vfs_boot();
void ktest_vfs_settle();

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	return 0;
}

namespace {

void walk(struct btf *b)
{
	for (u32 id = 0; id < b->nr_types; id++) {
		const struct btf_type *t = btf_type_by_id(b, id);
		fuzz_check(t, "id %u has no record", id);
		if (!id)
			continue;
		u32 sid = id, size = 0;
		const struct btf_type *st = btf_type_id_size(b, &sid, &size);
		if (st) {
			u8 k = btf_kind(st);
			fuzz_check(k == BTF_KIND_INT || k == BTF_KIND_STRUCT || k == BTF_KIND_UNION || k == BTF_KIND_ENUM ||
					   k == BTF_KIND_ENUM64 || k == BTF_KIND_FLOAT || k == BTF_KIND_DATASEC ||
					   k == BTF_KIND_ARRAY || k == BTF_KIND_PTR,
				   "id %u sized by kind %u", id, k);
		}
		u32 rsize = 0;
		(void)btf_resolve_size(b, t, &rsize);
		(void)btf_type_skip_modifiers(b, id, nullptr);
		(void)btf_type_resolve_func_ptr(b, id, nullptr);
		const char *name = btf_name_by_offset(b, t->name_off);
		fuzz_check(name, "id %u name offset %u", id, t->name_off);
		if (*name) {
			s32 found = btf_find_by_name_kind(b, name, btf_kind(t));
			fuzz_check(found > 0 && (u32)found <= id, "id %u found as %d", id, found);
		}
		if (btf_kind(t) == BTF_KIND_STRUCT || btf_kind(t) == BTF_KIND_DATASEC) {
			for (u32 mask : {0x15fU, 0x1f1U}) {
				struct btf_record *rec = btf_parse_fields(b, t, mask, t->size);
				if (!IS_ERR_OR_NULL(rec)) {
					fuzz_check(rec->cnt && rec->cnt <= BTF_FIELDS_MAX, "%u fields", rec->cnt);
					for (u32 i = 1; i < rec->cnt; i++)
						fuzz_check(rec->fields[i - 1].offset + rec->fields[i - 1].size <=
								   rec->fields[i].offset,
							   "fields %u and %u overlap", i - 1, i);
				}
				(void)btf_check_and_fixup_fields(b, rec);
				btf_record_free(rec);
			}
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	struct files_struct *saved = current->files;
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(!IS_ERR(current->files));
	host_user_reset();

	fuzz::Bytes blob(data + 1, size - 1);
	union bpf_attr attr = {};
	attr.btf = (u64)(unsigned long)blob.data();
	attr.btf_size = (u32)(size - 1);
	if (data[0] & 3) {
		attr.btf_log_level = data[0] & 3;
		attr.btf_log_buf = HOST_USER_START;
		attr.btf_log_size = ((data[0] >> 2) + 1) * 32U;
	}
	long fd = btf_new_fd(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	fuzz_check(fd >= -4095, "load gave %ld", fd);
	u32 id = 0;
	if (fd >= 0) {
		struct btf *b = btf_get_by_fd((int)fd);
		fuzz_check(!IS_ERR(b));
		id = b->id;
		walk(b);
		btf_put(b);
	}

	put_files_struct(current->files);
	current->files = saved;
	flush_delayed_fput();
	ktest_vfs_settle();
	rcu_barrier();
	if (id) {
		struct btf *gone = btf_by_id(id);
		fuzz_check(IS_ERR(gone), "id %u still found", id);
	}
	return 0;
}
