// The multiplexed ipc() call and msgctl over any call words, commands and
// records: each step of the input picks a call (one of the message calls,
// or any 32-bit word), its arguments and the bytes of the user memory its
// pointer argument addresses.
//
// Input: steps of [selector, first, second, third, fifth (4 bytes each),
// length n, n bytes of user memory]. Selector bits 0-2: 0-4 the ipc() call
// numbers 11-14 and 12 of version 1, 5 msgctl itself with any command, 6
// and 7 the raw word that follows as the call. Sends and receives never
// wait: IPC_NOWAIT is forced, as the fuzzing task cannot sleep. For a
// receive through its argument record, the record's buffer pointer is
// always an address in the user range.
//
// Invariants: every call answers 0, a positive number or a negative error
// number; the namespace's message and byte counts equal what the queues
// hold, each queue's counts equal its list; nothing outlives the input.
#include "fuzz.h"

#include <zelvo/ipc.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/msg.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <arch/uaccess.h>

void ktest_namespace_boot();

namespace {

u32 word(const uint8_t *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

void check_counts()
{
	struct ipc_ids *ids = &init_ipc_ns.ids[IPC_MSG_IDS];
	s64 hdrs = 0, bytes = 0;
	int found = 0;
	for (int i = 0; i <= ids->max_idx; i++) {
		auto *perm = (struct kern_ipc_perm *)idr_find(&ids->index_map, i);
		if (!perm)
			continue;
		found++;
		auto *q = container_of(perm, struct msg_queue, perm);
		u32 n = 0, b = 0;
		struct ipc_message *m;
		list_for_each_entry(m, &q->messages, link) {
			n++;
			b += (u32)m->size;
		}
		fuzz_check(n == q->qnum && b == q->cbytes, "queue %d: %u/%u messages, %u/%u bytes", perm->id, n,
			   q->qnum, b, q->cbytes);
		fuzz_check(list_empty(&q->receivers) && list_empty(&q->senders), "a sleeper left");
		hdrs += n;
		bytes += b;
	}
	fuzz_check(found == ids->in_use, "%d objects, in_use %d", found, ids->in_use);
	fuzz_check(hdrs == init_ipc_ns.msg_hdrs && bytes == init_ipc_ns.msg_bytes, "namespace counts %lld/%lld",
		   (long long)init_ipc_ns.msg_hdrs, (long long)init_ipc_ns.msg_bytes);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_namespace_boot();
	msg_init_ns(&init_ipc_ns);
	// The index map's preload reserve fills on first use and stays: fill it before counting.
	ksys_msgctl((int)ksys_msgget(IPC_PRIVATE, 0600), IPC_RMID, nullptr, IPC_LAYOUT64);
	rcu_barrier();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Words taken for user pointers fault outside the user range.
	host_user_strict = true;
	host_user_reset();
	unsigned long live = ktest_slab_live_objects();
	void __user *ptr = (void __user *)(HOST_USER_START + 0x1000);

	while (size >= 22) {
		unsigned int sel = data[0];
		u32 first = word(data + 1), second = word(data + 5), third = word(data + 9), fifth = word(data + 13);
		size_t n = data[17];
		u32 raw = word(data + 18);
		// The last argument is a number or a pointer, by call: as a pointer
		// it stays one the host can fault on (the user range or a small number).
		long last = (fifth & 1) ? (long)(HOST_USER_START + (fifth >> 1) % HOST_USER_SIZE)
					: (long)((fifth >> 1) % 0x1000000);
		data += 22;
		size -= 22;
		if (n > size)
			n = size;
		fuzz::Bytes mem(data, n);
		memcpy((void *)ptr, mem.data(), n);
		// A receive record's buffer pointer stays in the user range: the host
		// reaches any other address as the kernel's own memory.
		u32 buffer = (u32)(HOST_USER_START + 0x8000 + (n >= 4 ? word(mem.data()) % 0x10000 : 0));
		bool record = (sel & 7) == 1 || ((sel & 7) >= 6 && raw == 12);
		if (record)
			memcpy((char *)ptr, &buffer, 4);
		data += n;
		size -= n;

		long r;
		switch (sel & 7) {
		case 0:
		case 1:
		case 2:
		case 3:
		case 4: {
			static const unsigned int calls[] = {11, 12, 13, 14, (1u << 16) | 12};
			unsigned int call = calls[sel & 7];
			if (call == 11 || (call & 0xffff) == 12)
				third |= IPC_NOWAIT;
			r = ksys_ipc(call, (int)first % 4, second % 20000, third, ptr, last);
			break;
		}
		case 5:
			r = ksys_msgctl((int)first % 4, (int)second, ptr, IPC_LAYOUT64);
			break;
		default:
			// Semaphore and shared-memory calls have their own targets and
			// tables this harness does not set up: they become message calls.
			if (((raw & 0xffff) >= 1 && (raw & 0xffff) <= 4) || ((raw & 0xffff) >= 21 && (raw & 0xffff) <= 24))
				raw = 11 + (raw & 3);
			if ((raw & 0xffff) == 11 || (raw & 0xffff) == 12)
				third |= IPC_NOWAIT;
			// Beyond the message calls every other call answers without touching anything.
			r = ksys_ipc(raw, (int)first % 4, second % 20000, third, (sel & 8) ? nullptr : ptr, last);
			break;
		}
		fuzz_check(r >= -4095, "result %ld", r);
		check_counts();
	}

	msg_exit_ns(&init_ipc_ns);
	msg_init_ns(&init_ipc_ns);
	rcu_barrier();
	fuzz_check(ktest_slab_live_objects() == live, "objects left: %lu", ktest_slab_live_objects() - live);
	return 0;
}
