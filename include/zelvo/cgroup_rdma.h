/* The "rdma" controller's interface for device drivers (kernel/cgroup/rdma.cpp). */
#pragma once

#include <zelvo/list.h>

struct cgroup_subsys_state;

/* Resource kinds a device charges. */
enum rdmacg_resource_type {
	RDMACG_RESOURCE_HCA_HANDLE,
	RDMACG_RESOURCE_HCA_OBJECT,
	RDMACG_RESOURCE_MAX,
};

/* Embedded in a driver's device record. */
struct rdma_cg_device {
	struct list_head dev_node;
	struct list_head rpools;
	char *name;
};

/* A cgroup's rdma state: its pools, one per device with a charge or a limit. */
struct rdma_cg_state {
	struct cgroup_subsys_state css;
	struct list_head rpools;
};

int rdmacg_register_device(struct rdma_cg_device *device);
void rdmacg_unregister_device(struct rdma_cg_device *device);
/* 0 with the charged cgroup in *rdmacg, -22 for a bad kind, -11 over a limit, -12. */
int rdmacg_try_charge(struct rdma_cg_state **rdmacg, struct rdma_cg_device *device, enum rdmacg_resource_type index);
void rdmacg_uncharge(struct rdma_cg_state *cg, struct rdma_cg_device *device, enum rdmacg_resource_type index);
