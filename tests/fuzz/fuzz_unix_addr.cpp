// AF_UNIX addresses from user space: bind, then a lookup by the same name,
// on a fresh tmpfs root per input.
//
// Input: a selector byte (its low two bits pick stream, datagram or
// sequenced packet; bit 2 binds a second socket of the type by the same
// name first), a length byte (the address length the caller claims, any
// value up to 255), then up to 128 address bytes (the family included),
// zero-padded as the system call's copy is. Invariants: bind's result is
// from the documented set; a bound name is stored exactly: NUL plus five
// hex digits for an automatic name, the caller's bytes for an abstract
// one, and for a path its string with the NUL and a length of strlen + 3;
// a socket whose bind failed stays unnamed; a bound name is found again
// by connect; every sock is gone once its socket is released.
#include "fuzz.h"
#include "support/ksockfamily.h"

#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/sched.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <uapi/fcntl.h>
#include <uapi/socket_numbers.h>

// The test support's settling of deferred puts (support/kfs.h, whose test headers a fuzz target does without).
void ktest_vfs_settle();

namespace {

bool is_bind_error(int err)
{
	switch (err) {
	case -EINVAL:
	case -EADDRINUSE:
	case -ENOENT:
	case -ENOTDIR:
	case -ENAMETOOLONG:
	case -EISDIR:
	case -ELOOP:
		return true;
	}
	return false;
}

std::string name_of(struct socket *s)
{
	struct sockaddr_storage ss;
	memset(&ss, 0x55, sizeof(ss));
	int len = s->ops->getname(s, (struct sockaddr *)&ss, 0);
	fuzz_check(len >= 2 && len <= 111, "getname %d", len);
	return std::string((const char *)&ss, (size_t)len);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksockfs_boot();
	current->files = dup_fd(&init_files, nullptr);
	fuzz_check(net_sysctl_init() == 0);
	fuzz_check(af_unix_init() == 0);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET, SOCK_STREAM};
	fuzz::Input in(data, size);
	uint8_t sel = in.u8();
	int claimed = in.u8();
	int type = types[sel & 3];
	struct sockaddr_storage ss = {};
	size_t have;
	const uint8_t *bytes = in.remaining(&have);
	memcpy(&ss, bytes, have < sizeof(ss) ? have : sizeof(ss));
	// The system call refuses lengths past its 128-byte copy before the family sees them.
	if (claimed > (int)sizeof(ss))
		claimed = (int)sizeof(ss);
	auto *sun = (struct sockaddr_un *)&ss;

	struct fs_context *fc = fs_context_for_mount(&tmpfs_fs_type, 0);
	fuzz_check(!IS_ERR(fc));
	struct vfsmount *tmp = fc_mount(fc);
	put_fs_context(fc);
	fuzz_check(!IS_ERR(tmp));
	struct path saved_root, saved_pwd, root = {tmp, tmp->mnt_root};
	get_fs_root(current->fs, &saved_root);
	get_fs_pwd(current->fs, &saved_pwd);
	set_fs_root(current->fs, &root);
	set_fs_pwd(current->fs, &root);

	struct socket *s = nullptr, *first = nullptr, *client = nullptr;
	fuzz_check(sock_create(AF_UNIX, type, 0, &s) == 0);
	int first_err = 1;
	if (sel & 4) {
		fuzz_check(sock_create(AF_UNIX, type, 0, &first) == 0);
		first_err = first->ops->bind(first, (struct sockaddr *)&ss, claimed);
	}
	struct sockaddr_storage copy = ss;
	int err = s->ops->bind(s, (struct sockaddr *)&ss, claimed);
	fuzz_check(!memcmp(&copy, &ss, sizeof(ss)), "bind wrote to the caller's address");
	fuzz_check(err == 0 || is_bind_error(err), "bind %d", err);
	std::string name = name_of(s);
	if (err) {
		fuzz_check(name.size() == 2, "a failed bind named the socket (%zu bytes)", name.size());
	} else if (claimed == 2) {
		fuzz_check(name.size() == 8 && name[2] == '\0', "automatic name of %zu bytes", name.size());
		for (int i = 3; i < 8; i++)
			fuzz_check(strchr("0123456789abcdef", name[i]), "automatic name byte %d", name[i]);
	} else if (sun->sun_path[0]) {
		size_t n = strnlen(sun->sun_path, (size_t)claimed - 2);
		fuzz_check(name.size() == n + 3, "path name of %zu bytes for a %zu-byte string", name.size(), n);
		fuzz_check(!memcmp(name.data(), &ss, n + 2) && name[n + 2] == '\0', "path name bytes");
	} else {
		fuzz_check(name.size() == (size_t)claimed && !memcmp(name.data(), &ss, (size_t)claimed),
			   "abstract name of %zu bytes for %d", name.size(), claimed);
		fuzz_check(first_err != 0, "a second bind took a name in use");
	}

	// Whatever was bound is found again under the name it got.
	if (!err) {
		struct sockaddr_storage target = {};
		memcpy(&target, name.data(), name.size() < sizeof(target) ? name.size() : sizeof(target));
		int tlen = name.size() > sizeof(struct sockaddr_un) ? (int)sizeof(struct sockaddr_un) : (int)name.size();
		if (type != SOCK_DGRAM)
			fuzz_check(s->ops->listen(s, 1) == 0);
		fuzz_check(sock_create(AF_UNIX, type, 0, &client) == 0);
		int cerr = client->ops->connect(client, (struct sockaddr *)&target, tlen, O_NONBLOCK);
		fuzz_check(cerr == 0, "connect to the bound name %d", cerr);
	}

	for (struct socket *x : {client, first, s})
		if (x)
			sock_release(x);
	set_fs_root(current->fs, &saved_root);
	set_fs_pwd(current->fs, &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
	flush_delayed_fput();
	mntput(tmp);
	// What a return to user space and a grace period run: the mount's and the files' last puts.
	ktest_vfs_settle();
	fuzz_check(atomic_read(&unix_nr_socks) == 0, "%d socks left", atomic_read(&unix_nr_socks));
	return 0;
}
