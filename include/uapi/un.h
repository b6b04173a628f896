/* Unix-domain socket addresses, as user space passes them. */
#pragma once

#include <uapi/socket.h>

/* The family, then up to UNIX_PATH_MAX path bytes: 110 bytes in all. */
struct sockaddr_un {
	sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(struct sockaddr_un) == 110);
static_assert(offsetof(struct sockaddr_un, sun_path) == 2);
