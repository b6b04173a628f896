// Send control buffers from user space: the passed-file and credential
// parser and the socket-level send parser, against a task holding open
// socket files (descriptors 0-5, every other one an AF_UNIX socket).
//
// Input: a selector byte (bit 0: the sending socket is AF_UNIX; bit 1: the
// length is cut to the byte after it, else the whole rest), then the
// control buffer. Invariants: results from the documented sets; a parsed
// list holds at most 253 files, counts exactly its AF_UNIX sockets and
// references only the fixture's files; after the cookie is released every
// file has the references it had before, whatever the result.
#include "fuzz.h"
#include "support/ksockfamily.h"

#include <net/sock.h>
#include <net/scm.h>
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/socket.h>

namespace {

constexpr int NFILES = 6;
struct socket *unix_sender, *other_sender;
struct file *files[NFILES];
long baseline[NFILES];

struct socket *file_socket(int family, const struct proto_ops *ops)
{
	struct socket *sock;
	fuzz_check(sock_create_kern(&init_net, family, SOCK_DGRAM, 0, &sock) == 0);
	if (ops)
		sock->ops = ops;
	return sock;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksockfs_boot();
	current->files = dup_fd(&init_files, nullptr);
	// The test family as AF_UNIX; the other family's sockets are its sockets with operations of another family.
	static ksock_family fam(AF_UNIX);
	fuzz_check(fam.reg() == 0);
	static struct proto_ops other_ops = fam.ops;
	other_ops.family = AF_MAX - 7;
	unix_sender = file_socket(AF_UNIX, nullptr);
	other_sender = file_socket(AF_UNIX, &other_ops);
	for (int i = 0; i < NFILES; i++) {
		// Odd descriptors: not AF_UNIX.
		struct socket *sock = file_socket(AF_UNIX, i % 2 ? &other_ops : nullptr);
		struct file *f = sock_alloc_file(sock, 0, "fuzz");
		fuzz_check(!IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fuzz_check(fd == i, "descriptor %d", fd);
		fd_install((unsigned int)fd, f);
		files[i] = f;
		baseline[i] = atomic_long_read(&f->f_count);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint8_t sel = in.u8();
	size_t len = in.n;
	if (sel & 2) {
		len = in.u8();
		if (len > in.n)
			len = in.n;
	}
	fuzz::Bytes buf(in.p, len);

	struct msghdr msg = {};
	msg.msg_control = buf.data();
	msg.msg_controllen = (unsigned int)len;
	struct scm_cookie scm;
	int err = scm_send(sel & 1 ? unix_sender : other_sender, &msg, &scm, false);
	fuzz_check(err == 0 || err == -EINVAL || err == -EBADF || err == -ENOMEM || err == -EPERM || err == -ESRCH,
		   "%d", err);
	if (err) {
		fuzz_check(!scm.fp && !scm.pid, "an error left the cookie held");
	} else if (scm.fp) {
		fuzz_check(scm.fp->count > 0 && scm.fp->count <= SCM_MAX_FD, "%d", scm.fp->count);
		int unix_files = 0;
		for (int i = 0; i < scm.fp->count; i++) {
			bool ours = false;
			for (int j = 0; j < NFILES; j++)
				ours = ours || scm.fp->fp[i] == files[j];
			fuzz_check(ours, "a file the task does not hold");
			unix_files += unix_get_socket(scm.fp->fp[i]) != nullptr;
		}
		fuzz_check(unix_files == scm.fp->count_unix, "%d of %d", scm.fp->count_unix, unix_files);
	}
	scm_destroy(&scm);
	for (int i = 0; i < NFILES; i++)
		fuzz_check(atomic_long_read(&files[i]->f_count) == baseline[i], "file %d keeps a reference", i);

	struct sock_tx_params params = {};
	err = sock_cmsg_send(unix_sender->sk, &msg, &params);
	fuzz_check(err == 0 || err == -EINVAL || err == -EPERM, "%d", err);
	return 0;
}
