/*
 * What the AF_UNIX tests share: the family started as the boot starts it
 * (the real socket file system, /proc and /proc/sys/net), a fresh tmpfs
 * as the task's root and working directory for every test, /proc mounted
 * beside it, and sockets made, named and connected through the family's
 * own operations. Every test ends with all AF_UNIX socks gone.
 * Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "fs/proc/proc_env.h"
#include "support/kpipe.h"
#include "support/ksockfamily.h"
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_struct.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/sched.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>
#include <zelvo/workqueue.h>
#include <uapi/socket_numbers.h>

struct unix_test : pipe_files_test {
	struct vfsmount *tmp = nullptr, *proc = nullptr;
	struct path saved_root{}, saved_pwd{};
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		// The socket boot brings /proc up too (the memory controller's files need it).
		pipe_files_test::SetUpTestSuite();
		ksockfs_boot();
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			ASSERT_EQ(af_unix_init(), 0);
		}
	}
	void SetUp() override
	{
		pipe_files_test::SetUp();
		struct fs_context *fc = fs_context_for_mount(&tmpfs_fs_type, 0);
		ASSERT_FALSE(IS_ERR(fc));
		tmp = fc_mount(fc);
		put_fs_context(fc);
		ASSERT_FALSE(IS_ERR(tmp));
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		struct path root = {tmp, tmp->mnt_root};
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		proc = proc_test_mount();
		ASSERT_FALSE(IS_ERR(proc));
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		for (unsigned int fd = 0; fd < 32; fd++)
			close_fd(fd);
		settle();
		EXPECT_EQ(atomic_read(&unix_nr_socks), 0) << "a sock outlived its sockets";
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		proc_test_umount(proc);
		mntput(tmp);
		pipe_files_test::TearDown();
	}

	// A socket of the type, released at the end of the test (unless close takes it first).
	struct socket *make(int type, int protocol = 0, int *err = nullptr)
	{
		struct socket *s = nullptr;
		int e = sock_create(AF_UNIX, type, protocol, &s);
		if (err)
			*err = e;
		else
			EXPECT_EQ(e, 0);
		if (!e)
			socks.push_back(s);
		return e ? nullptr : s;
	}
	void close(struct socket *s)
	{
		for (auto it = socks.begin(); it != socks.end(); ++it)
			if (*it == s) {
				socks.erase(it);
				break;
			}
		sock_release(s);
	}
	// An address of the name's bytes (a leading NUL makes it abstract), and its length.
	static int addr(const std::string &name, struct sockaddr_un *sun, unsigned short family = AF_UNIX)
	{
		memset(sun, 0, sizeof(*sun));
		sun->sun_family = family;
		memcpy(sun->sun_path, name.data(), name.size());
		return (int)(offsetof(struct sockaddr_un, sun_path) + name.size());
	}
	static int bind(struct socket *s, const std::string &name)
	{
		struct sockaddr_un sun;
		int len = addr(name, &sun);
		return s->ops->bind(s, (struct sockaddr *)&sun, len);
	}
	static int connect(struct socket *s, const std::string &name, int flags = O_NONBLOCK)
	{
		struct sockaddr_un sun;
		int len = addr(name, &sun);
		return s->ops->connect(s, (struct sockaddr *)&sun, len, flags);
	}
	// The accepted socket, or null with *err.
	struct socket *accept(struct socket *listener, int *err = nullptr, int flags = O_NONBLOCK)
	{
		struct socket *n = nullptr;
		int e = kernel_accept(listener, &n, flags);
		if (err)
			*err = e;
		else
			EXPECT_EQ(e, 0);
		if (!e)
			socks.push_back(n);
		return e ? nullptr : n;
	}
	// The own (or peer's) name as getname gives it: its bytes from the family on, or "ERR <n>".
	static std::string name_of(struct socket *s, int peer = 0)
	{
		struct sockaddr_storage ss;
		memset(&ss, 0x55, sizeof(ss));
		int len = s->ops->getname(s, (struct sockaddr *)&ss, peer);
		if (len < 0)
			return "ERR " + std::to_string(len);
		return std::string((const char *)&ss, (size_t)len);
	}
	static std::string fam(const std::string &path_bytes)
	{
		unsigned short f = AF_UNIX;
		return std::string((const char *)&f, 2) + path_bytes;
	}
	static struct ucred peercred(struct socket *s)
	{
		struct ucred c = {};
		int len = sizeof(c);
		EXPECT_EQ(sk_getsockopt(s->sk, SOL_SOCKET, SO_PEERCRED, KERNEL_SOCKOPT(&c), KERNEL_SOCKOPT(&len)), 0);
		return c;
	}
	// A stat of the name from the root: 0, or the walk's error.
	static int lookup(const char *name)
	{
		struct path p;
		int err = kern_path(name, 0, &p);
		if (!err)
			path_put(&p);
		return err;
	}
	// A send of data: flags, an address when to is given, a control buffer when ctl is.
	static int send(struct socket *s, const std::string &data, int flags = MSG_DONTWAIT, const std::string &to = "",
			std::vector<u8> *ctl = nullptr)
	{
		struct msghdr m = {};
		struct sockaddr_un sun;
		if (!to.empty()) {
			m.msg_namelen = addr(to, &sun);
			m.msg_name = &sun;
		}
		if (ctl) {
			m.msg_control = ctl->data();
			m.msg_controllen = (unsigned int)ctl->size();
		}
		m.msg_flags = (unsigned int)flags;
		struct kvec v = {(void *)data.data(), data.size()};
		return kernel_sendmsg(s, &m, &v, 1, data.size());
	}
	struct received {
		int ret;
		std::string data;
		unsigned int flags;
		std::string name;
		std::vector<u8> ctl;
	};
	// A receive of up to n bytes; with name, the sender's address; with ctl_room, the control data
	// (in the user range, as a program gets it: passed files become descriptors).
	static received recv(struct socket *s, size_t n, int flags = MSG_DONTWAIT, size_t ctl_room = 0, bool name = false)
	{
		constexpr unsigned long CTL = 0x3000;
		received r;
		std::string buf(n, '\0');
		struct sockaddr_storage ss;
		struct msghdr m = {};
		if (name) {
			memset(&ss, 0x55, sizeof(ss));
			m.msg_name = &ss;
			m.msg_namelen = sizeof(ss);
		}
		if (ctl_room) {
			put_user_bytes(CTL, std::string(ctl_room, '\0'));
			m.msg_control_user = user(CTL);
			m.msg_control_is_user = true;
			m.msg_controllen = (unsigned int)ctl_room;
		}
		struct kvec v = {buf.data(), n};
		iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, n);
		r.ret = sock_recvmsg(s, &m, flags);
		r.data = buf.substr(0, r.ret > 0 ? std::min((size_t)r.ret, n) : 0);
		r.flags = m.msg_flags;
		if (name)
			r.name = std::string((const char *)&ss, (size_t)m.msg_namelen);
		if (ctl_room) {
			std::string c = get_user_bytes(CTL, ctl_room - m.msg_controllen);
			r.ctl.assign(c.begin(), c.end());
		}
		return r;
	}
	// A control message in the target's byte order.
	static void cmsg(std::vector<u8> &buf, int type, const std::vector<u32> &words)
	{
		size_t at = buf.size();
		buf.resize(at + 12 + 4 * words.size());
		put_unaligned_be32((u32)(12 + 4 * words.size()), &buf[at]);
		put_unaligned_be32((u32)SOL_SOCKET, &buf[at + 4]);
		put_unaligned_be32((u32)type, &buf[at + 8]);
		for (size_t i = 0; i < words.size(); i++)
			put_unaligned_be32(words[i], &buf[at + 12 + 4 * i]);
	}
	// The words of the first received control message of the type (empty when there is none).
	static std::vector<u32> cmsg_words(const std::vector<u8> &ctl, int type)
	{
		for (size_t at = 0; at + 12 <= ctl.size();) {
			u32 len = get_unaligned_be32(&ctl[at]);
			if (len < 12 || at + len > ctl.size())
				break;
			if ((int)get_unaligned_be32(&ctl[at + 8]) == type) {
				std::vector<u32> w;
				for (size_t i = at + 12; i + 4 <= at + len; i += 4)
					w.push_back(get_unaligned_be32(&ctl[i]));
				return w;
			}
			at += (len + 3) & ~3u;
		}
		return {};
	}
	// The socket's file as a descriptor of the test's table, which owns it from now on.
	int install(struct socket *s)
	{
		for (auto it = socks.begin(); it != socks.end(); ++it)
			if (*it == s) {
				socks.erase(it);
				break;
			}
		struct file *f = sock_alloc_file(s, 0, nullptr);
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		return fd;
	}
	// One collector run, waited for.
	static void collect()
	{
		unix_gc();
		flush_work(&unix_gc_work);
		settle();
	}

	// A buffer of len bytes queued on the sock's receive queue as if a sender had put it there.
	static struct sk_buff *queue(struct socket *s, unsigned int len, unsigned int consumed = 0)
	{
		struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
		skb_put(skb, len);
		memset(skb->cb, 0, sizeof(skb->cb));
		UNIXCB(skb)->consumed = consumed;
		skb_queue_tail(&s->sk->sk_receive_queue, skb);
		return skb;
	}
};
