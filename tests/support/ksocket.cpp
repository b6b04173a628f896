// The recording socket of tests/support/ksocket.h.
#include "support/ksocket.h"
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>

namespace {

// Swaps a file's operations and private data for a recording socket's, and back. The saved pair is
// a single slot, so attachments cannot nest: a second attach before the detach would overwrite
// what the first must restore.
const struct file_operations *saved_fops;
void *saved_private;

int ksocket_sendmsg(struct socket *sock, struct msghdr *m, size_t total_len)
{
	auto *ks = (struct ksocket *)((char *)sock - offsetof(struct ksocket, sock));
	size_t n = total_len;

	// With take_max 100 and a 250-byte message, sent records 250, data gains 100 bytes and the
	// caller sees a short send of 100.
	if (ks->take_max && n > ks->take_max)
		n = ks->take_max;
	ks->sent.push_back({m->msg_flags, total_len, m->msg_iter.nr_segs});
	std::string bytes(n, '\0');
	size_t got = _copy_from_iter(bytes.data(), n, &m->msg_iter);
	ks->data += bytes.substr(0, got);
	return (int)got;
}

} // namespace

void ksocket_attach(struct ksocket *ks, struct file *file)
{
	ks->ops.sendmsg = ksocket_sendmsg;
	ks->sock.ops = &ks->ops;
	ks->sock.file = file;
	ks->sock.state = SS_CONNECTED;
	saved_fops = file->f_op;
	saved_private = file->private_data;
	file->f_op = &socket_file_ops;
	file->private_data = &ks->sock;
}

void ksocket_detach(struct ksocket *ks, struct file *file)
{
	(void)ks;
	file->f_op = saved_fops;
	file->private_data = saved_private;
}
