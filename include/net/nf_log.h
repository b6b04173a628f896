/*
 * Packet loggers (net/netfilter/nf_log.cpp): back ends that describe a
 * packet register per family and type; each namespace chooses one per
 * family (/proc/net/netfilter/nf_log, net.netfilter.nf_log.N). None is
 * built in.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/netfilter.h>

struct module;

/* Logger types. */
enum nf_log_type {
	NF_LOG_TYPE_PRINT = 0,
	NF_LOG_TYPE_FORWARD = 1,
	NF_LOG_TYPE_COUNT = 2,
};

/* The longest logger name a sysctl takes. */
#define NF_LOGGER_NAME_MAX 64

/* What a caller passes: the type first, the rest the logger's own. */
struct nf_loginfo {
	u8 type;
};

typedef void nf_logfn(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		      const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
		      const char *prefix);

struct nf_logger {
	const char *name;
	enum nf_log_type type;
	nf_logfn *logfn;
	struct module *me;
};

extern int sysctl_nf_log_all_netns;

/* 0, -EINVAL (no such family) or -EEXIST; family 0 takes every family at once or none. */
[[nodiscard]] int nf_log_register(u8 pf, struct nf_logger *logger);
void nf_log_unregister(struct nf_logger *logger);
/* Chooses logger for the namespace's family unless one is chosen: 0 or -EOPNOTSUPP. */
int nf_log_set(struct net_namespace *net, u8 pf, const struct nf_logger *logger);
void nf_log_unset(struct net_namespace *net, const struct nf_logger *logger);
int nf_log_bind_pf(struct net_namespace *net, u8 pf, const struct nf_logger *logger);
void nf_log_unbind_pf(struct net_namespace *net, u8 pf);
int nf_logger_find_get(int pf, enum nf_log_type type);
void nf_logger_put(int pf, enum nf_log_type type);

void nf_log_packet(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		   const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
		   const char *fmt, ...) __printf(8, 9);
void nf_log_trace(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		  const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
		  const char *fmt, ...) __printf(8, 9);

/* A line built piece by piece: 1024 bytes, 1019 of text. */
#define NF_LOG_BUF_TEXT 1020
struct nf_log_buf {
	unsigned int count;
	char buf[NF_LOG_BUF_TEXT];
};
static_assert(sizeof(struct nf_log_buf) == 1024);
struct nf_log_buf *nf_log_buf_open(void);
/* 0, or -1 when the line is full (it stays cut). */
__printf(2, 3) int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...);
void nf_log_buf_close(struct nf_log_buf *m);

/* Start-up (netfilter_init): the per-namespace file and sysctls. */
int netfilter_log_init(void);
