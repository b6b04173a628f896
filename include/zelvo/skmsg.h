/*
 * A message a socket sends, as its message programs run on it: the bytes
 * a program may read directly, the whole size, and the socket.
 */
#pragma once

#include <zelvo/types.h>

struct sock;

struct sk_msg {
	void *data;
	void *data_end;
	u32 size;
	struct sock *sk;
};
