// Socket maps through bpf(): a map created from fuzzed attributes, then a
// run of updates, deletes, lookups and next-key walks with fuzzed keys,
// values (socket descriptors and others) and flags, over AF_UNIX stream,
// datagram and sequenced-packet sockets.
//
// Input: [selector: bit 0 array or hash][key size, 2 bytes][value size]
// [max entries, 4 bytes: past 0xffff only with the top bit set][map
// flags, 4 bytes], then operations of [op][flags][value, 8 bytes]
// [key_size key bytes].
//
// Invariants: every result is 0, a descriptor or a negative error number;
// a created map has the attributes asked for; an update that succeeded is
// found again by lookup; once the map and the sockets are closed and
// deferred work has run, no AF_UNIX sock is left (no psock or link kept
// a reference).
#include "fuzz.h"
#include "support/ksockfamily.h"

#include <net/af_unix.h>
#include <net/net_sysctl.h>
#include <zelvo/bpf.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/sched.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <arch/ptrace.h>
#include <uapi/bpf.h>
#include <uapi/socket_numbers.h>

void ktest_vfs_settle();

namespace {

constexpr unsigned long ATTR = 0, KEY = 0x1000, VAL = 0x2000, NEXT = 0x3000, FDS = 0x4000;

long call(long (*fn)(struct pt_regs *), unsigned long a0, unsigned long a1, unsigned long a2,
	  unsigned long a3 = 0)
{
	struct pt_regs regs = {};
	regs.gpr[3] = a0;
	regs.gpr[4] = a1;
	regs.gpr[5] = a2;
	regs.gpr[6] = a3;
	return fn(&regs);
}

long bpf(int cmd, const union bpf_attr &a)
{
	memcpy((void *)(HOST_USER_START + ATTR), &a, sizeof(a));
	return call(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(a));
}

void pair(int type, int *fds)
{
	long r = call(sys_socketpair, AF_UNIX, (unsigned long)type, 0, HOST_USER_START + FDS);
	fuzz_check(r == 0, "socketpair %ld", r);
	memcpy(fds, (void *)(HOST_USER_START + FDS), 2 * sizeof(int));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ksockfs_boot();
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(net_sysctl_init() == 0);
	fuzz_check(af_unix_init() == 0);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	struct files_struct *saved = current->files;
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(!IS_ERR(current->files));
	host_user_reset();
	allow_user_access();

	// Descriptors 0-5: stream, datagram and sequenced-packet pairs.
	int fds[6];
	pair(SOCK_STREAM, fds);
	pair(SOCK_DGRAM, fds + 2);
	pair(SOCK_SEQPACKET, fds + 4);

	u8 sel = in.u8();
	union bpf_attr a = {};
	a.map_type = (sel & 1) ? BPF_MAP_TYPE_SOCKHASH : BPF_MAP_TYPE_SOCKMAP;
	a.key_size = in.u16();
	a.value_size = in.u8();
	u32 max = in.u32();
	// Large maps only where they must fail: the top bit keeps the value.
	a.max_entries = (max & 0x80000000U) ? max : max % 0x10000;
	a.map_flags = in.u32();
	long map = bpf(BPF_MAP_CREATE, a);
	fuzz_check(map >= -4095, "create %ld", map);

	if (map >= 0) {
		struct bpf_map *m = bpf_map_get((u32)map);
		fuzz_check(!IS_ERR(m));
		fuzz_check(m->key_size == a.key_size && m->value_size == a.value_size && m->max_entries == a.max_entries);
		u32 key_size = m->key_size;
		bpf_map_put(m);

		for (int op_no = 0; op_no < 32 && in.n; op_no++) {
			u8 op = in.u8();
			u8 flags = in.u8();
			u64 value = (u64)in.u32() | (u64)in.u32() << 32;
			std::string key;
			for (u32 i = 0; i < key_size; i++)
				key.push_back((char)in.u8());
			// Values mostly name the sockets, else any word.
			if (!(op & 0x80))
				value %= 8;
			memcpy((void *)(HOST_USER_START + KEY), key.data(), key.size());
			memcpy((void *)(HOST_USER_START + VAL), &value, sizeof(value));
			union bpf_attr e = {};
			e.map_fd = (u32)map;
			e.key = HOST_USER_START + KEY;
			e.value = HOST_USER_START + VAL;
			long r;
			switch (op & 3) {
			case 0:
				e.flags = flags & 7;
				r = bpf(BPF_MAP_UPDATE_ELEM, e);
				fuzz_check(r <= 0 && r >= -4095, "update %ld", r);
				if (r == 0) {
					e.flags = 0;
					long l = bpf(BPF_MAP_LOOKUP_ELEM, e);
					// A write-only map refuses the read; 4-byte values hold no cookie.
					long want = (a.map_flags & BPF_F_WRONLY) ? -EPERM : a.value_size == 4 ? -ENOSPC : 0;
					fuzz_check(l == want, "lookup after update %ld", l);
				}
				break;
			case 1:
				r = bpf(BPF_MAP_DELETE_ELEM, e);
				fuzz_check(r <= 0 && r >= -4095, "delete %ld", r);
				break;
			case 2:
				r = bpf(BPF_MAP_LOOKUP_ELEM, e);
				fuzz_check(r <= 0 && r >= -4095, "lookup %ld", r);
				break;
			default:
				e.next_key = HOST_USER_START + NEXT;
				if (flags & 1)
					e.key = 0;
				r = bpf(BPF_MAP_GET_NEXT_KEY, e);
				fuzz_check(r == 0 || r == -ENOENT || (r == -EPERM && (a.map_flags & BPF_F_WRONLY)),
					   "next key %ld", r);
				break;
			}
			// A socket may leave before the map does.
			if (op & 0x40)
				call(sys_close, (unsigned long)fds[op % 6], 0, 0);
		}
	}
	prevent_user_access();

	put_files_struct(current->files);
	current->files = saved;
	flush_delayed_fput();
	ktest_vfs_settle();
	fuzz_check(atomic_read(&unix_nr_socks) == 0, "%ld socks left", (long)atomic_read(&unix_nr_socks));
	return 0;
}
