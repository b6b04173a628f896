/*
 * Text forms of IPv4 and IPv6 addresses, as the kernel prints them:
 * dotted quads, and IPv6 in lower-case groups without leading zeros, the
 * first longest run of two or more zero groups as "::", and mapped
 * (::ffff:a.b.c.d) and ISATAP addresses ending in a dotted quad.
 */
#pragma once

#include <ulib/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the text of the address (4 bytes for AF_INET, 16 for AF_INET6, in
 * network order) and a NUL into buf: its length, -ENOSPC when it does not
 * fit in size bytes (buf then holds "" if size > 0), or -EAFNOSUPPORT for
 * another family.
 */
int inet_format(int family, const void *addr, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
