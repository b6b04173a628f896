// Descriptor passing: recognising the AF_UNIX sockets among passed files.
#include <net/af_unix.h>
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/stat.h>

struct unix_sock *unix_get_socket(struct file *filp)
{
	struct inode *inode = file_inode(filp);

	// A path-only file grants nothing over the socket it names.
	if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FMODE_PATH))
		return nullptr;
	struct socket *sock = inode_socket(inode);
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	if (sock->sk && ops && ops->family == AF_UNIX)
		return static_cast<struct unix_sock *>(sock->sk);
	return nullptr;
}

/*
 * Sockets passed in flight and not yet received. Nothing puts a socket in
 * flight before the family's descriptor passing exists, so the count stays
 * zero and the collector has no graph to walk.
 */
unsigned int unix_tot_inflight;

void unix_gc(void) {}

// An accepted embryo is no longer reachable through its listener's queue.
void unix_update_edges(struct unix_sock *receiver) { WRITE_ONCE(receiver->listener, nullptr); }
