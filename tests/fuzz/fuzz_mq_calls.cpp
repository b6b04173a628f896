// The POSIX message-queue calls over any names, attributes and
// notification requests: each step of the input opens, unlinks, notifies,
// sends, receives or changes the flags of a queue, with names and values
// from the input. Nothing waits: every descriptor is opened non-blocking.
//
// Input: steps of [selector, flags (4 bytes), maxmsg (4), msgsize (4),
// notify kind (4), signal (4), length n, n bytes of name or message].
// Selector bits 0-2: 0 open (bit 3: with attributes), 1 unlink, 2 notify
// (bit 3: no request), 3 send, 4 receive, 5 set attributes (flags word),
// 6-7 close.
//
// Invariants: every call answers 0, a positive number or a negative error
// number; a queue never holds more messages than its limit; after closing
// every descriptor and unlinking every name the namespace counts no queue
// and nothing outlives the input.
#include "fuzz.h"

#include <zelvo/ipc_namespace.h>
#include <zelvo/posix-timers.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>
#include <zelvo/rcupdate.h>
#include <zelvo/errno.h>
#include <uapi/mqueue.h>
#include <uapi/fcntl.h>
#include <arch/uaccess.h>

void ktest_vfs_boot();
void ktest_proc_boot();
void ktest_run_tasks();
void ktest_process_boot();
void ktest_skb_boot();

namespace {

u32 word(const uint8_t *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

char __user *user_at(unsigned long off) { return (char __user *)(HOST_USER_START + off); }

// Names the input used, for the clean-up.
std::vector<std::string> names;

void settle()
{
	flush_delayed_fput();
	for (int round = 0; round < 2; round++) {
		ktest_run_tasks();
		rcu_barrier();
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	ktest_proc_boot();
	ktest_process_boot();
	// Thread notification requests allocate their cookie buffer first.
	ktest_skb_boot();
	if (init_mqueue_fs())
		abort();
	current->files = dup_fd(&init_files, nullptr);
	// The first queue's caches and the first unlink's allocations stay: make them before counting.
	host_user_reset();
	memcpy((void *)user_at(0), "warm", 5);
	long fd = do_mq_open(user_at(0), O_CREAT | O_RDWR | O_NONBLOCK, 0600, nullptr);
	if (fd >= 0)
		close_fd((unsigned int)fd);
	do_mq_unlink(user_at(0));
	settle();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	host_user_reset();
	unsigned long live = ktest_slab_live_objects();
	std::vector<int> fds;
	names.clear();

	while (size >= 22) {
		unsigned int sel = data[0];
		u32 flags = word(data + 1), maxmsg = word(data + 5), msgsize = word(data + 9);
		u32 kind = word(data + 13), signo = word(data + 17);
		size_t n = data[21];
		data += 22;
		size -= 22;
		if (n > size)
			n = size;
		fuzz::Bytes bytes(data, n);
		data += n;
		size -= n;
		memcpy((void *)user_at(0x1000), bytes.data(), n);
		user_at(0x1000)[n] = 0;
		int fd = fds.empty() ? -1 : fds[(sel >> 4) % fds.size()];

		long r = 0;
		switch (sel & 7) {
		case 0: {
			struct mq_attr attr = {};
			attr.mq_maxmsg = (int)(maxmsg % 70000);
			attr.mq_msgsize = (int)(msgsize % 20000);
			r = do_mq_open(user_at(0x1000), (int)((flags & (O_ACCMODE | O_CREAT | O_EXCL)) | O_NONBLOCK), 0600,
				       (sel & 8) ? &attr : nullptr);
			if (r >= 0)
				fds.push_back((int)r);
			names.push_back(std::string((const char *)bytes.data(), n));
			break;
		}
		case 1:
			r = do_mq_unlink(user_at(0x1000));
			break;
		case 2: {
			struct user_sigevent ev = {};
			ev.notify = (int)(kind % 4);
			ev.signo = (int)signo;
			ev.value = (s32)(HOST_USER_START + 0x1000);
			r = do_mq_notify(fd, (sel & 8) ? nullptr : &ev);
			break;
		}
		case 3:
			r = do_mq_timedsend(fd, user_at(0x1000), n, kind % 40000, nullptr);
			break;
		case 4:
			r = do_mq_timedreceive(fd, user_at(0x2000), msgsize % 20000,
					       (unsigned int __user *)user_at(0x8000), nullptr);
			break;
		case 5: {
			struct mq_attr set = {}, old = {};
			set.mq_flags = (int)flags;
			r = do_mq_getsetattr(fd, &set, &old);
			if (!r) {
				fuzz_check(old.mq_curmsgs <= old.mq_maxmsg, "%d of %d messages", old.mq_curmsgs,
					   old.mq_maxmsg);
				// Keep every descriptor non-blocking.
				set.mq_flags = O_NONBLOCK;
				do_mq_getsetattr(fd, &set, nullptr);
			}
			break;
		}
		default:
			if (fd >= 0) {
				r = close_fd((unsigned int)fd);
				fds.erase(std::find(fds.begin(), fds.end(), fd));
			}
			break;
		}
		fuzz_check(r >= -4095, "result %ld", r);
	}

	for (int fd : fds)
		close_fd((unsigned int)fd);
	for (auto &name : names) {
		memcpy((void *)user_at(0x1000), name.data(), name.size());
		user_at(0x1000)[name.size()] = 0;
		do_mq_unlink(user_at(0x1000));
	}
	settle();
	fuzz_check(init_ipc_ns.mq_queues_count == 0, "%u queues left", init_ipc_ns.mq_queues_count);
	fuzz_check(ktest_slab_live_objects() == live, "objects left: %lu", ktest_slab_live_objects() - live);
	return 0;
}
