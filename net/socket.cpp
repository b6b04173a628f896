// The file side of sockets. Until socket files are made here, this holds
// what the splice path needs: the socket behind a file and the send
// through its family, with pipes written to sockets by reference; and the
// socket layer's start-up.
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/skbuff.h>
#include <zelvo/splice.h>
#include <zelvo/errno.h>

const struct file_operations socket_file_ops = {
	.splice_write = splice_to_socket,
};

struct socket *sock_from_file(struct file *file)
{
	if (file->f_op == &socket_file_ops)
		return (struct socket *)file->private_data;
	return nullptr;
}

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	if (!sock->ops || !sock->ops->sendmsg)
		return -EOPNOTSUPP;
	return sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
}

// The socket layer's start-up; so far it makes the socket-buffer caches.
static int sock_init(void)
{
	skb_init();
	return 0;
}
core_initcall(sock_init);
