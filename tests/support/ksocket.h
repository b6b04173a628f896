/*
 * A socket file without a protocol behind it, for the tests of the paths
 * that hand pages to sockets: every message sent is recorded (its flags,
 * its length, its segments) and its bytes kept. Include after the system
 * headers.
 */
#pragma once

#include <string>
#include <vector>

#include <zelvo/net.h>
#include <zelvo/fs.h>

struct ksocket_msg {
	unsigned int flags;
	size_t len;
	unsigned long segs;
};

struct ksocket {
	struct socket sock = {};
	struct proto_ops ops = {};
	std::vector<ksocket_msg> sent;
	std::string data;
	/* Accepts at most this many bytes per message (0: all). */
	size_t take_max = 0;
};

/* Turns file (open for writing) into a socket file over ks; undone by ksocket_detach. */
void ksocket_attach(struct ksocket *ks, struct file *file);
void ksocket_detach(struct ksocket *ks, struct file *file);
