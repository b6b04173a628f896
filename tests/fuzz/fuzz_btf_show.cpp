// Values printed by type, from any loaded blob, type id and flags.
//
// Input: [flags: bits 0-4 the show flags][type id u16][blob length u16]
// [the blob][the value's bytes].
//
// The value sits at the end of a vmalloc page, against the unmapped page
// after it. Without the direct-read flag the given bytes alone are placed
// (reads past them fault, and the bounded copy must catch that); with it
// exactly the type's size is placed, so any read past the type faults.
//
// Invariants: printing never faults; the sequence buffer never holds more
// than its size; a failed read leaves a negative error in the status.
#include "fuzz.h"
#include <zelvo/btf.h>
#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>

void ktest_vfs_boot();
void ktest_vfs_settle();

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	return 0;
}

namespace {

struct show_out {
	char buf[256];
	struct seq_file seq;
};

void show_to_seq(struct btf_show *show, const char *fmt, va_list args)
{
	seq_vprintf((struct seq_file *)show->target, fmt, args);
}

void print(struct btf *b, u32 id, u64 flags, const uint8_t *value, size_t value_len)
{
	const struct btf_type *t = btf_type_by_id(b, id);
	u32 size = 0;
	// A show's caller vouches for an object of the type's size. A blob may
	// declare a type of thousands of millions of bytes, whose elements, one
	// by one, take minutes to show over memory that is not the object:
	// types beyond 64 KiB are not shown.
	if (t && !IS_ERR(btf_resolve_size(b, t, &size)) && size > 64 * 1024)
		return;
	size = 0;
	u8 *page = (u8 *)vmalloc(PAGE_SIZE);
	fuzz_check(page);
	if (flags & BTF_SHOW_UNSAFE) {
		if (!t || IS_ERR(btf_resolve_size(b, t, &size)) || size > PAGE_SIZE)
			flags &= ~BTF_SHOW_UNSAFE;
	}
	size_t n = flags & BTF_SHOW_UNSAFE ? size : value_len > PAGE_SIZE ? PAGE_SIZE : value_len;
	u8 *v = page + PAGE_SIZE - n;
	memset(v, 0, n);
	memcpy(v, value, n < value_len ? n : value_len);

	static show_out out;
	memset(&out, 0, sizeof(out));
	out.seq.buf = out.buf;
	out.seq.size = sizeof(out.buf);
	struct btf_show s = {};
	s.flags = flags;
	s.target = &out.seq;
	s.showfn = show_to_seq;
	btf_type_show(b, id, v, &s);
	fuzz_check(out.seq.count <= out.seq.size, "count %zu", (size_t)out.seq.count);
	fuzz_check(s.state.status <= 0, "status %d", s.state.status);
	vfree(page);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u64 flags = in.u8() & 0x1f;
	u32 id = in.u16();
	size_t blob_len = in.u16(), left = 0;
	const uint8_t *rest = in.remaining(&left);
	if (blob_len > left)
		blob_len = left;
	struct files_struct *saved = current->files;
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(!IS_ERR(current->files));

	fuzz::Bytes blob(rest, blob_len);
	union bpf_attr attr = {};
	attr.btf = (u64)(unsigned long)blob.data();
	attr.btf_size = (u32)blob_len;
	long fd = btf_new_fd(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	if (fd >= 0) {
		struct btf *b = btf_get_by_fd((int)fd);
		fuzz_check(!IS_ERR(b));
		print(b, id, flags, rest + blob_len, left - blob_len);
		btf_put(b);
	}
	put_files_struct(current->files);
	current->files = saved;
	flush_delayed_fput();
	ktest_vfs_settle();
	rcu_barrier();
	return 0;
}
