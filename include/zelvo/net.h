/*
 * The file side of sockets (net/socket.cpp): the socket record with its
 * inode on "sockfs", the family's operation table and registration record,
 * socket creation and release, the in-kernel socket calls and the stubs
 * families point unsupported operations at.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/socket.h>
#include <zelvo/wait.h>
#include <zelvo/fs.h>

struct file;
struct sock;
struct module;
struct poll_table_struct;
struct vm_area_struct;
struct pipe_inode_info;
struct seq_file;
struct sk_buff;
/* An in-kernel reader of a stream socket: how much it still wants and where it goes. */
struct read_descriptor {
	size_t written;
	size_t count;
	union {
		char *buf;
		void *data;
	} arg;
	int error;
};
struct fasync_struct;
struct module;
typedef unsigned int __poll_t;

#define SS_FREE 0
#define SS_UNCONNECTED 1
#define SS_CONNECTING 2
#define SS_CONNECTED 3
#define SS_DISCONNECTING 4

typedef int (*sk_read_actor_t)(struct read_descriptor *desc, struct sk_buff *skb, unsigned int offset,
			       size_t len);
typedef int (*skb_read_actor_t)(struct sock *sk, struct sk_buff *skb);

struct proto_ops {
	int family;
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *addr, int len);
	int (*connect)(struct socket *sock, struct sockaddr *addr, int len, int flags);
	int (*socketpair)(struct socket *a, struct socket *b);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags, bool kern);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int peer);
	__poll_t (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*gettstamp)(struct socket *sock, void __user *userstamp, bool timeval, bool time32);
	int (*listen)(struct socket *sock, int backlog);
	int (*shutdown)(struct socket *sock, int how);
	int (*setsockopt)(struct socket *sock, int level, int optname, void *optval, unsigned int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
	void (*show_fdinfo)(struct seq_file *m, struct socket *sock);
	int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	long (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			    unsigned int flags);
	void (*splice_eof)(struct socket *sock);
	int (*set_peek_off)(struct sock *sk, int val);
	int (*peek_len)(struct socket *sock);
	int (*read_sock)(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor);
	int (*read_skb)(struct sock *sk, skb_read_actor_t recv_actor);
	int (*sendmsg_locked)(struct sock *sk, struct msghdr *msg, size_t size);
	int (*set_rcvlowat)(struct sock *sk, int val);
};

/* Sleepers on a socket and its SIGIO users. */
struct socket_wq {
	struct wait_queue_head wait;
	struct fasync_struct *fasync_list;
	/* SOCKWQ_ASYNC_* bits. */
	unsigned long flags;
	struct callback_head rcu;
};
/* A SIGIO for space is armed (a writer saw no space); a reader is waiting for data. */
#define SOCKWQ_ASYNC_NOSPACE 0
#define SOCKWQ_ASYNC_WAITDATA 1

/* socket flags bits. */
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4
#define SOCK_SUPPORT_ZC 5
#define SOCK_CUSTOM_SOCKOPT 6
#define SOCK_PASSPIDFD 7

struct socket {
	/* SS_* */
	int state;
	/* SOCK_* type */
	short type;
	/* SOCK_NOSPACE ... bits */
	unsigned long flags;
	struct file *file;
	struct sock *sk;
	const struct proto_ops *ops;
	struct socket_wq wq;
};

/* One object of "sock_inode_cache": the inode follows its socket. */
struct socket_and_inode {
	struct socket socket;
	struct inode vfs_inode;
};
static inline struct inode *socket_inode(struct socket *sock)
{
	return &container_of(sock, struct socket_and_inode, socket)->vfs_inode;
}
static inline struct socket *inode_socket(struct inode *inode)
{
	return &container_of(inode, struct socket_and_inode, vfs_inode)->socket;
}

/* What sock_wake_async is told: the kind of event. */
#define SOCK_WAKE_IO 0
#define SOCK_WAKE_WAITD 1
#define SOCK_WAKE_SPACE 2
#define SOCK_WAKE_URG 3
/* Sends the event's signal to the socket's SIGIO users: 0, or -1 when it has none. */
int sock_wake_async(struct socket_wq *wq, int how, int band);

/* A family's registration record. */
struct net_namespace;
struct net_proto_family {
	int family;
	int (*create)(struct net_namespace *net, struct socket *sock, int protocol, int kern);
	struct module *owner;
};
/* Families 0 to 45. */
#define NPROTO 46
[[nodiscard]] int sock_register(const struct net_proto_family *ops);
void sock_unregister(int family);
bool sock_family_is_registered(int family);

/* The file operations of socket files. */
extern const struct file_operations socket_file_ops;

/* The magic number of the "sockfs" super block. */
#define SOCKFS_MAGIC 0x534F434B

/* The socket behind a socket file, else null. */
struct socket *sock_from_file(struct file *file);
/* The socket of descriptor fd with a file reference (drop with sockfd_put), or null with *err -EBADF/-ENOTSOCK. */
struct socket *sockfd_lookup(int fd, int *err);
void sockfd_put(struct socket *sock);
/* Sends the message's iterator: the bytes sent or a negative error. */
int sock_sendmsg(struct socket *sock, struct msghdr *msg);
/* Receives into the message's iterator: the bytes received or a negative error. */
int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags);
/* The family's send without the address copy of sock_sendmsg. */
int sock_sendmsg_direct(struct socket *sock, struct msghdr *msg);
struct kvec;
/* Sends size bytes of kernel vectors. */
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size);
/* As kernel_sendmsg, for callers holding the sock lock; -EOPNOTSUPP without the family's locked send. */
int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t size);
/* Receives into kernel vectors; the control buffer is kernel memory. */
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags);
/* The protocol's recvmsg, storing the address length it gives. */
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);

/* A new inode-backed socket (state SS_UNCONNECTED), or null. */
struct socket *sock_alloc(void);
/* The socket's file (name null: the protocol's name); on failure the socket is released. */
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
/* Closes a socket without a file, or whose file is going. */
void sock_release(struct socket *sock);
int __sock_create(struct net_namespace *net, int family, int type, int protocol, struct socket **res, int kern);
int sock_create(int family, int type, int protocol, struct socket **res);
int sock_create_kern(struct net_namespace *net, int family, int type, int protocol, struct socket **res);
/* A bare socket of the type, without a family. */
int sock_create_lite(int family, int type, int protocol, struct socket **res);

/* The in-kernel socket calls. */
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr);
int kernel_sock_shutdown(struct socket *sock, int how);
int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addrlen);
/* The network-layer header bytes the sock's packets carry (0 without a sock). */
u32 kernel_sock_ip_overhead(struct sock *sk);

/* For the operations a family does not support: -EOPNOTSUPP, mmap -ENODEV. */
int sock_no_bind(struct socket *sock, struct sockaddr *addr, int len);
int sock_no_connect(struct socket *sock, struct sockaddr *addr, int len, int flags);
int sock_no_socketpair(struct socket *a, struct socket *b);
int sock_no_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
int sock_no_getname(struct socket *sock, struct sockaddr *addr, int peer);
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(struct socket *sock, int backlog);
int sock_no_shutdown(struct socket *sock, int how);
int sock_no_sendmsg(struct socket *sock, struct msghdr *m, size_t len);
int sock_no_sendmsg_locked(struct sock *sk, struct msghdr *m, size_t len);
int sock_no_recvmsg(struct socket *sock, struct msghdr *m, size_t len, int flags);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);

/* The socket file system's share of start-up: the socket-and-inode cache, sockfs mounted, the hooks. */
int sock_fs_init(void);

/* "sockets: used %d" for the namespace of the sequence file. */
void socket_seq_show(struct seq_file *seq);

/* The bridge and VLAN configuration hooks, installed (or removed with null) by those subsystems. */
struct net_bridge;
struct ifreq;
typedef int (*bridge_ioctl_hook_t)(struct net_namespace *net, struct net_bridge *br, unsigned int cmd,
				   struct ifreq *ifr, void __user *uarg);
void brioctl_set(bridge_ioctl_hook_t hook);
int bridge_ioctl_call(struct net_namespace *net, struct net_bridge *br, unsigned int cmd, struct ifreq *ifr,
		      void __user *uarg);
void vlan_ioctl_set(int (*hook)(struct net_namespace *net, void __user *arg));
/* The interface request at arg: 0 or -EFAULT; *ifrdata gets the request's data pointer. */
int get_user_ifreq(struct ifreq *ifr, void __user **ifrdata, void __user *arg);
int put_user_ifreq(struct ifreq *ifr, void __user *arg);
/* The protocol's int-result ioctl, the value written to arg. */
int sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
/* The protocol's ioctl on a record of size bytes copied in from arg and back. */
int sock_ioctl_inout(struct sock *sk, unsigned int cmd, void __user *arg, void *karg, size_t size);

/* ---- The socket system calls (net/socket.cpp) ---- */

struct sockopt_ptr;
struct user_msg_header;
struct user_mmsg_entry;
struct timespec64;
struct iovec;

/* Address length outside 0..128: -EINVAL; 0 copies nothing. */
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr);
/* Copies what the user's length allows, then writes the whole length klen back. */
int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen);
/* A send when save_addr is null (the name copied in), else a receive (its user pointer saved). */
int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msg_header __user *umsg, struct sockaddr __user **save_addr,
			  struct iovec **iov);
int sock_setsockopt(struct socket *sock, int level, int optname, struct sockopt_ptr optval, unsigned int optlen);
int do_sock_setsockopt(struct socket *sock, int level, int optname, struct sockopt_ptr optval, int optlen);
int do_sock_getsockopt(struct socket *sock, int level, int optname, struct sockopt_ptr optval,
		       struct sockopt_ptr optlen);

int sockcall_socket(int family, int type, int protocol);
int sockcall_socketpair(int family, int type, int protocol, int __user *usockvec);
int sockcall_bind(int fd, struct sockaddr __user *umyaddr, int addrlen);
int sockcall_listen(int fd, int backlog);
int sockcall_accept4(int fd, struct sockaddr __user *upeer, int __user *upeer_len, int flags);
int sockcall_connect(int fd, struct sockaddr __user *uservaddr, int addrlen);
int sockcall_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int sockcall_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int sockcall_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		    int addr_len);
int sockcall_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
		      int __user *addr_len);
int sockcall_shutdown(int fd, int how);
int sockcall_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
int sockcall_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
int sockcall_sendmsg(int fd, struct user_msg_header __user *msg, unsigned int flags);
int sockcall_recvmsg(int fd, struct user_msg_header __user *msg, unsigned int flags);
int sockcall_sendmmsg(int fd, struct user_mmsg_entry __user *mmsg, unsigned int vlen, unsigned int flags);
/* timeout null: none; else updated to the time left. */
int do_recvmmsg(int fd, struct user_mmsg_entry __user *mmsg, unsigned int vlen, unsigned int flags,
		struct timespec64 *timeout);
/* socketcall: call 1..20 with its arguments in the user's array. */
int sockcall_multiplex(int call, unsigned long __user *args);
