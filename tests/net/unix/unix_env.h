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
