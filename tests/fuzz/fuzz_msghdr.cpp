// Message headers and the socketcall multiplexer over user memory taken
// from the input: copy_msghdr_from_user for sends and receives, then
// socketcall with a call number and argument words from the input, in a
// system with no socket family at all.
//
// Invariants: the header copy gives 0 or -EFAULT, -EINVAL, -EMSGSIZE or
// -ENOMEM, and on 0 a name of 0..128 bytes and control data marked as
// user memory; socketcall refuses calls outside 1..20 with -EINVAL and,
// with no socket to act on, every call fails with a negative errno and
// leaves no descriptor reserved or installed.
#include <algorithm>
#include "fuzz.h"
#include "support/ksockfamily.h"

#include <zelvo/net.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <uapi/socket.h>

// The file-system boot of the host tests (support/kfs.h, which brings the test framework).
void ktest_vfs_boot();

namespace {

void put_user_range(const uint8_t *p, size_t n)
{
	allow_user_access();
	memcpy((void *)HOST_USER_START, p, n);
	prevent_user_access();
}

// A pointer word: null stays null, an odd word points into the first page of
// the user range, an even one past its end (refused, as an unmapped page would be:
// the host's user copies cannot take a fault below the range).
unsigned long user_pointer(u32 w)
{
	if (!w)
		return 0;
	// Word-aligned, as the records the calls read are.
	return (w & 1) ? HOST_USER_START + (w & 0xffc) : TASK_SIZE + (w & 0xffc);
}
// An argument word: a small number (descriptors, families, lengths) or a pointer.
unsigned long word(u32 w) { return (w & 3) == 2 ? (w >> 2) & 0x3f : user_pointer(w); }

int lowest_free_fd()
{
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		put_unused_fd((unsigned int)fd);
	return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	ksockfs_boot();
	current->files = dup_fd(&init_files, nullptr);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	bool receive = in.u8() & 1;
	int call = (int8_t)in.u8();
	unsigned long args[6];
	u32 raw[6];
	for (int i = 0; i < 6; i++)
		args[i] = word(raw[i] = in.u32());
	// socketpair writes its vector and recvmmsg reads its timeout before any
	// descriptor is looked up: those words are always pointers.
	if (call == 8)
		args[3] = raw[3] ? user_pointer(raw[3]) : TASK_SIZE;
	if (call == 19)
		args[4] = user_pointer(raw[4]);
	size_t len;
	const uint8_t *mem = in.remaining(&len);
	host_user_reset();
	put_user_range(mem, std::min<size_t>(len, 4096));
	// The header's pointers (name, vector, control) are made pointers as above.
	struct user_msg_header h = {};
	memcpy(&h, mem, std::min(len, sizeof(h)));
	h.msg_name = (void __user *)user_pointer((u32)(unsigned long)h.msg_name);
	h.msg_iov = (struct iovec __user *)user_pointer((u32)(unsigned long)h.msg_iov);
	if (!h.msg_iov && h.msg_iovlen)
		h.msg_iov = (struct iovec __user *)TASK_SIZE;
	h.msg_control = (void __user *)user_pointer((u32)(unsigned long)h.msg_control);
	put_user_range((const uint8_t *)&h, sizeof(h));

	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct msghdr msg = {};
	struct sockaddr __user *uaddr = nullptr;
	msg.msg_name = &address;
	int r = copy_msghdr_from_user(&msg, (struct user_msg_header __user *)HOST_USER_START, receive ? &uaddr : nullptr,
				      &iov);
	fuzz_check(r == 0 || r == -EFAULT || r == -EINVAL || r == -EMSGSIZE || r == -ENOMEM, "header copy %d", r);
	if (r == 0) {
		fuzz_check(msg.msg_namelen >= 0 && msg.msg_namelen <= 128, "name length %d", msg.msg_namelen);
		fuzz_check(msg.msg_control_is_user, "control not marked as user memory");
		// A heap vector is the caller's to free once the copy succeeded.
		kfree(iov);
	}

	int free_fd = lowest_free_fd();
	put_user_range((const uint8_t *)args, sizeof(args));
	r = sockcall_multiplex(call, (unsigned long __user *)HOST_USER_START);
	if (call < 1 || call > 20)
		fuzz_check(r == -EINVAL, "call %d -> %d", call, r);
	fuzz_check(r < 0 && r > -4096, "call %d with no sockets -> %d", call, r);
	fuzz_check(lowest_free_fd() == free_fd, "call %d left descriptor %d behind", call, free_fd);
	// A socket a call made and dropped again goes: its file's last put came
	// from a kernel thread and waits on the delayed list, its inode for the
	// readers' grace period.
	flush_delayed_fput();
	rcu_test_end_grace_period();
	return 0;
}
