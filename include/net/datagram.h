/*
 * Receiving datagrams and copying between buffers and iterators
 * (net/core/datagram.cpp): taking or peeking at the next buffer of a
 * queue, waiting for one, freeing or dropping it, the poll mask of
 * datagram sockets, and the copies to and from message iterators.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>
#include <zelvo/net.h>
#include <net/sock.h>

struct poll_table_struct;

/* Called with the queue lock held; *last gets the queue's last buffer. */
struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					  int *off, int *err, struct sk_buff **last);
struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					int *off, int *err, struct sk_buff **last);
/* 0 to try again; non-zero to stop (*err set, or 0 at receive shutdown). */
int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err, long *timeo_p,
				const struct sk_buff *skb);
struct sk_buff *__skb_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags, int *off,
				    int *err);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len);
/* 0 when it took the buffer off the queue, -ENOENT otherwise; a drop is counted either way. */
int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *queue, struct sk_buff *skb, unsigned int flags,
			void (*destructor)(struct sock *sk, struct sk_buff *skb));
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
__poll_t datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

/* The copies: 0, or -EFAULT with the iterator where it was. */
[[nodiscard]] int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len);
[[nodiscard]] int skb_copy_and_hash_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
						  void *hash);
/* Verifies the checksum as it copies: -EINVAL on a bad sum, the iterator untouched. */
[[nodiscard]] int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
[[nodiscard]] int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
/* Attaches the iterator's pages as fragments: 0, -EMSGSIZE or -EFAULT. */
[[nodiscard]] int __zerocopy_sg_from_iter(struct msghdr *msg, struct sock *sk, struct sk_buff *skb,
					  struct iov_iter *from, size_t length);
[[nodiscard]] int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from);

static inline int skb_copy_datagram_msg(const struct sk_buff *from, int offset, struct msghdr *msg, int size)
{
	return skb_copy_datagram_iter(from, offset, &msg->msg_iter, size);
}
