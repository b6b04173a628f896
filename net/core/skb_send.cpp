// Sending a buffer's bytes through a socket: the linear part as kernel
// vectors, then its fragments' pages, then the buffers of its fragment list.
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <zelvo/bvec.h>
#include <zelvo/minmax.h>
#include <uapi/socket_numbers.h>

// Sends a byte range of a socket buffer and returns how many bytes the socket took. Both entry
// points run one walk and differ in the send callback: the locked one calls the protocol's
// sendmsg_locked, so its caller must already hold the socket lock. During the walk, offset is
// relative to the part being visited and len counts the bytes still unsent.
typedef int (*skb_sendmsg_fn)(struct sock *sk, struct msghdr *msg);

static int sendmsg_locked(struct sock *sk, struct msghdr *msg)
{
	struct socket *sock = sk->sk_socket;

	if (!sock)
		return -EINVAL;
	// Loaded once, so the table that is checked is also the one called.
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	size_t size = iov_iter_count(&msg->msg_iter);
	if (!ops || !ops->sendmsg_locked)
		return sock_no_sendmsg_locked(sk, msg, size);
	return ops->sendmsg_locked(sk, msg, size);
}

static int sendmsg_unlocked(struct sock *sk, struct msghdr *msg)
{
	struct socket *sock = sk->sk_socket;

	if (!sock)
		return -EINVAL;
	return sock_sendmsg(sock, msg);
}

static int __skb_send_sock(struct sock *sk, struct sk_buff *skb, int offset, int len, skb_sendmsg_fn send)
{
	struct sk_buff *head = skb;
	int orig_len = len, ret = 0;

next_buffer:
	while (offset < (int)skb_headlen(skb) && len) {
		int slen = min_t(int, len, (int)skb_headlen(skb) - offset);
		struct kvec kv = {skb->data + offset, (size_t)slen};
		struct msghdr msg = {};

		msg.msg_flags = MSG_DONTWAIT;
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, (size_t)slen);
		ret = send(sk, &msg);
		if (ret <= 0)
			goto error;
		offset += ret;
		len -= ret;
	}
	if (!len)
		goto out;
	// With 100 linear bytes and fragments of 200 and 300, offset 350 becomes 250 here, then 50
	// within the second fragment.
	offset -= (int)skb_headlen(skb);

	{
		struct skb_shared_info *sh = skb_shinfo(skb);
		int i = 0;

		for (; i < sh->nr_frags; i++) {
			int size = (int)skb_frag_size(&sh->frags[i]);
			if (offset < size)
				break;
			offset -= size;
		}
		for (; len && i < sh->nr_frags; i++) {
			const struct skb_frag *frag = &sh->frags[i];
			int slen = min_t(int, len, (int)skb_frag_size(frag) - offset);

			// A send may take only part of the piece, so the rest is offered again from the
			// advanced offset.
			while (slen) {
				struct bio_vec bv = {skb_frag_page(frag), (unsigned int)slen, frag->offset + (unsigned int)offset};
				struct msghdr msg = {};

				msg.msg_flags = MSG_SPLICE_PAGES | MSG_DONTWAIT;
				iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, &bv, 1, (size_t)slen);
				ret = send(sk, &msg);
				if (ret <= 0)
					goto error;
				len -= ret;
				offset += ret;
				slen -= ret;
			}
			// Later fragments, and the next buffer, are read from their first byte.
			offset = 0;
		}
	}
	if (len) {
		// The fragment list's buffers follow the head's own data.
		if (skb == head && skb_frag_list(skb)) {
			skb = skb_frag_list(skb);
			goto next_buffer;
		}
		// The head's own next is not followed, as it is no part of this packet.
		if (skb != head && skb->next) {
			skb = skb->next;
			goto next_buffer;
		}
	}
out:
	return orig_len - len;
error:
	// Progress hides the error: if 400 of 1000 bytes went out before a failure, the result is 400.
	return orig_len == len ? ret : orig_len - len;
}

int skb_send_sock_locked(struct sock *sk, struct sk_buff *skb, int offset, int len)
{
	return __skb_send_sock(sk, skb, offset, len, sendmsg_locked);
}

int skb_send_sock(struct sock *sk, struct sk_buff *skb, int offset, int len)
{
	return __skb_send_sock(sk, skb, offset, len, sendmsg_unlocked);
}
