/*
 * Zero-copy receive (net/ipv4/tcp_zerocopy.cpp): received whole pages
 * inserted into the caller's read-only mapping of its TCP socket.
 */
#pragma once

#include <zelvo/types.h>

struct sock;
struct socket;
struct file;
struct vm_area_struct;
struct vm_operations_struct;
struct skb_frag;
struct sockopt_ptr;
struct tcp_zc_receive_args;
struct scm_timestamping_internal;

extern const struct vm_operations_struct tcp_zc_vm_ops;

/* The socket's mmap: read-only, never writable or executable later (-EPERM). */
int tcp_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
/* A whole page at offset 0, not compound and not owned by an address-space mapping. */
bool tcp_zc_page_mappable(const struct skb_frag *frag);
/* With the socket locked; *have_tss when a received buffer's timestamps were taken. */
int tcp_zc_receive(struct sock *sk, struct tcp_zc_receive_args *zc, struct scm_timestamping_internal *tss,
		   bool *have_tss);
/* TCP_SO_ZEROCOPY_RECEIVE read: the record in, the record (up to len bytes) back. */
int tcp_zc_getsockopt(struct sock *sk, struct sockopt_ptr optval, struct sockopt_ptr optlen, int len);
