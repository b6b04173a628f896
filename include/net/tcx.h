/*
 * Programs on a device's ingress and egress hooks (kernel/bpf/tcx.cpp).
 * Each direction's record is shared with the classifier queueing
 * discipline: it lives while programs or the classifier use it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/bpf_mprog.h>
#include <zelvo/kernel.h>
#include <zelvo/rcupdate.h>

struct mini_Qdisc;
struct net_device;
struct bpf_prog;
union bpf_attr;

/* The bpf() attach types of the two directions. */
#define BPF_TCX_INGRESS 46
#define BPF_TCX_EGRESS 47
#define BPF_LINK_TYPE_TCX 11

struct tcx_entry {
	struct mini_Qdisc *miniq;
	struct bpf_mprog_bundle bundle;
	/* Set while a classifier queueing discipline uses the record. */
	bool miniq_active;
	struct callback_head rcu;
};

static inline struct tcx_entry *tcx_entry(struct bpf_mprog_entry *entry)
{
	return container_of(entry->parent, struct tcx_entry, bundle);
}

int tcx_prog_attach(const union bpf_attr *attr, struct bpf_prog *prog);
int tcx_prog_detach(const union bpf_attr *attr, struct bpf_prog *prog);
int tcx_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);
int tcx_link_attach(const union bpf_attr *attr, struct bpf_prog *prog);
/* Device unregistration, RTNL held: detaches every program and link of one direction. */
void tcx_uninstall(struct net_device *dev, bool ingress);
