// bpf() over any command, record and size, with a map of a small fixture
// type open on descriptors 0 (read-write), 1 (read-only) and 2 (frozen).
//
// Input: [command][size, 2 bytes big-endian][record bytes, copied to the
// start of user memory][the rest: user memory after the record, where the
// record's pointers may point].
//
// Invariants: every result is 0, a descriptor or a negative error number;
// once the descriptors are closed and deferred work has run, every map is
// freed (no reference leaked) and no statistics user remains.
#include "fuzz.h"
#include "support/kbpf_map.h"

#include <zelvo/bpf.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/syscalls.h>
#include <zelvo/sched.h>
#include <zelvo/uaccess.h>
#include <arch/ptrace.h>

void ktest_vfs_boot();
void ktest_vfs_settle();

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	bpf_map_types[BPF_MAP_TYPE_HASH] = &kt_ops;
	return 0;
}

namespace {

long call(long cmd, unsigned long attr, unsigned long size)
{
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)cmd;
	regs.gpr[4] = attr;
	regs.gpr[5] = size;
	return sys_bpf(&regs);
}

int make_map(u32 flags)
{
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_HASH;
	a.key_size = 4;
	a.value_size = 8;
	a.max_entries = 8;
	a.map_flags = flags;
	memcpy((void *)HOST_USER_START, &a, sizeof(a));
	return (int)call(BPF_MAP_CREATE, HOST_USER_START, sizeof(a));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	struct files_struct *saved = current->files;
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(!IS_ERR(current->files));

	host_user_reset();
	allow_user_access();
	fuzz_check(make_map(0) == 0);
	fuzz_check(make_map(BPF_F_RDONLY) == 1);
	fuzz_check(make_map(0) == 2);
	union bpf_attr fz = {};
	fz.map_fd = 2;
	memcpy((void *)HOST_USER_START, &fz, sizeof(fz));
	fuzz_check(call(BPF_MAP_FREEZE, HOST_USER_START, 4) == 0);

	size_t n = size - 3 < 0x10000 ? size - 3 : 0x10000;
	memset((void *)HOST_USER_START, 0, 0x10000);
	memcpy((void *)HOST_USER_START, data + 3, n);
	prevent_user_access();
	// Words of the fuzzed record taken for user pointers fault outside the user range.
	host_user_strict = true;
	long res = call(data[0], HOST_USER_START, (unsigned long)((data[1] << 8) | data[2]));
	host_user_strict = false;
	fuzz_check(res >= -4095, "command %u gave %ld", data[0], res);

	put_files_struct(current->files);
	current->files = saved;
	flush_delayed_fput();
	ktest_vfs_settle();
	fuzz_check(kt_live_maps == 0, "%d maps left after command %u", kt_live_maps, data[0]);
	fuzz_check(!bpf_stats_on());
	return 0;
}
