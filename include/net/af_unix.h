/* Unix-domain sockets: the sock record and what descriptor passing asks of it. */
#pragma once

#include <net/sock.h>

struct file;

/* An AF_UNIX sock. */
struct unix_sock : sock {
};

/* The AF_UNIX sock behind a socket file, or null (path-only files and other families). */
struct unix_sock *unix_get_socket(struct file *filp);
