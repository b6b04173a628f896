/* System V IPC namespaces (ipc/namespace.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>

struct user_namespace;

struct ipc_namespace {
	struct namespace_common ns;
	struct user_namespace *user_ns;
};

extern struct ipc_namespace init_ipc_ns;

/* The old namespace with a reference, or a new one with DUP_NEWIPC: or an error pointer. */
struct ipc_namespace *copy_ipcs(u64 flags, struct user_namespace *user_ns, struct ipc_namespace *old_ns);
void put_ipc_ns(struct ipc_namespace *ns);
