/*
 * Socket-option ranges netfilter back ends serve on IP sockets
 * (net/netfilter/nf_sockopt.cpp); the IP option code passes options it
 * does not know here. No range is registered in this system.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/ukptr.h>

struct sock;
struct module;

struct nf_sockopt_ops {
	struct list_head list;
	u8 pf;
	/* Half-open ranges: min <= option < max. */
	int set_optmin;
	int set_optmax;
	int (*set)(struct sock *sk, int optval, struct ukptr arg, unsigned int len);
	int get_optmin;
	int get_optmax;
	int (*get)(struct sock *sk, int optval, void __user *user, int *len);
	struct module *owner;
};

/* 0, or -EBUSY when a range of the family overlaps. */
[[nodiscard]] int nf_register_sockopt(struct nf_sockopt_ops *reg);
void nf_unregister_sockopt(struct nf_sockopt_ops *reg);
/* The serving range's result, or -ENOPROTOOPT. */
int nf_setsockopt(struct sock *sk, u8 pf, int optval, struct ukptr opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);
