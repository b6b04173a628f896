// Packet loggers: the global registry by family and type, each
// namespace's choice per family with its /proc file and sysctls, and the
// line buffer loggers build messages in.
#include <stdarg.h>
#include <zelvo/netfilter.h>
#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <arch/atomic.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/nf_log.h>

// Keeps packet loggers in a global registry indexed by family and type, and beside it one chosen
// logger per family in each namespace. Writers change both under nf_log_mutex, while the packet
// path reads them under RCU. A message is formatted into a short prefix and handed to the logger
// found. Loggers can then build their line in a buffer that is opened, added to and closed, with
// one static buffer as the fallback when allocation fails. The /proc file lists choices and
// registered loggers, and the sysctls show or change a namespace's choice by name.
#define NF_LOG_PREFIX_SIZE 128
// The text a line may hold, its terminator aside.
#define NF_LOG_BUF_USABLE (NF_LOG_BUF_TEXT - 1)

static struct nf_logger *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_COUNT];
static DEFINE_MUTEX(nf_log_mutex);

// The constant true means that no lock is checked here, so every user must hold nf_log_mutex.
#define logger_deref(logger) rcu_dereference_protected(logger, true)

// A registered logger of the family whose name begins str (case aside).
static struct nf_logger *nf_log_find_logger(int pf, const char *str)
{
	for (int i = 0; i < NF_LOG_TYPE_COUNT; i++) {
		struct nf_logger *log = logger_deref(loggers[pf][i]);

		// The comparison runs over the registered name's length only, so "Syslog2" finds a logger
		// named "syslog". The lowest matching type wins.
		if (log && !strncasecmp(str, log->name, strlen(log->name)))
			return log;
	}
	return nullptr;
}

// Fills the slot only when it is empty and returns 0 either way, so success does not tell the
// caller that its logger was the one installed.
int nf_log_set(struct net_namespace *net, u8 pf, const struct nf_logger *logger)
{
	if (pf == NFPROTO_UNSPEC || pf >= ARRAY_SIZE(net->nf.nf_loggers))
		return -EOPNOTSUPP;
	mutex_lock(&nf_log_mutex);
	if (!logger_deref(net->nf.nf_loggers[pf]))
		rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
	mutex_unlock(&nf_log_mutex);
	return 0;
}

// Clears each family slot of this namespace that holds the logger, then waits for readers, so on
// return no packet is still using it through those slots. The wait can sleep.
void nf_log_unset(struct net_namespace *net, const struct nf_logger *logger)
{
	mutex_lock(&nf_log_mutex);
	for (auto &slot : net->nf.nf_loggers)
		if (logger_deref(slot) == logger)
			RCU_INIT_POINTER(slot, nullptr);
	mutex_unlock(&nf_log_mutex);
	synchronize_rcu();
}

int nf_log_register(u8 pf, struct nf_logger *logger)
{
	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	int ret = 0;

	mutex_lock(&nf_log_mutex);
	if (pf == NFPROTO_UNSPEC) {
		// All families are checked before any slot is written, so a conflict in one of them leaves
		// the registry as it was. The mutex keeps the result valid until the second loop is done.
		for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++) {
			if (rcu_access_pointer(loggers[i][logger->type])) {
				ret = -EEXIST;
				goto unlock;
			}
		}
		for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++)
			rcu_assign_pointer(loggers[i][logger->type], logger);
	} else {
		if (rcu_access_pointer(loggers[pf][logger->type])) {
			ret = -EEXIST;
			goto unlock;
		}
		rcu_assign_pointer(loggers[pf][logger->type], logger);
	}
unlock:
	mutex_unlock(&nf_log_mutex);
	return ret;
}

// Searches every family, so it undoes both a single-family registration and one made with
// NFPROTO_UNSPEC. Namespace choices are not touched; nf_log_unset clears those.
void nf_log_unregister(struct nf_logger *logger)
{
	mutex_lock(&nf_log_mutex);
	for (int i = 0; i < NFPROTO_NUMPROTO; i++)
		if (logger_deref(loggers[i][logger->type]) == logger)
			RCU_INIT_POINTER(loggers[i][logger->type], nullptr);
	mutex_unlock(&nf_log_mutex);
	// Packet-path readers may still be in the logger.
	synchronize_rcu();
}

// Unlike nf_log_set, this replaces an existing choice. The family must already have a registered
// logger matching the name, or the result is -ENOENT.
int nf_log_bind_pf(struct net_namespace *net, u8 pf, const struct nf_logger *logger)
{
	if (pf >= ARRAY_SIZE(net->nf.nf_loggers))
		return -EINVAL;
	mutex_lock(&nf_log_mutex);
	if (!nf_log_find_logger(pf, logger->name)) {
		mutex_unlock(&nf_log_mutex);
		return -ENOENT;
	}
	rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
	mutex_unlock(&nf_log_mutex);
	return 0;
}

// Does not wait for readers: a packet may still be in the old logger after this returns.
void nf_log_unbind_pf(struct net_namespace *net, u8 pf)
{
	if (pf >= ARRAY_SIZE(net->nf.nf_loggers))
		return;
	mutex_lock(&nf_log_mutex);
	RCU_INIT_POINTER(net->nf.nf_loggers[pf], nullptr);
	mutex_unlock(&nf_log_mutex);
}

int nf_logger_find_get(int pf, enum nf_log_type type)
{
	// NFPROTO_INET stands for IPv4 and IPv6 together, and the caller gets both references or
	// neither.
	if (pf == NFPROTO_INET) {
		int ret = nf_logger_find_get(NFPROTO_IPV4, type);
		if (ret < 0)
			return ret;
		ret = nf_logger_find_get(NFPROTO_IPV6, type);
		if (ret < 0) {
			nf_logger_put(NFPROTO_IPV4, type);
			return ret;
		}
		return 0;
	}
	if (pf < 0 || pf >= NFPROTO_NUMPROTO)
		return -ENOENT;
	int ret = -ENOENT;

	rcu_read_lock();
	struct nf_logger *logger = rcu_dereference(loggers[pf][type]);
	// The module reference must be taken inside the read section, because the logger pointer is
	// only good there. A module on its way out refuses it and counts as not found.
	if (logger && try_module_get(logger->me))
		ret = 0;
	rcu_read_unlock();
	return ret;
}

// Finds the logger again by slot, so the slot must still hold the logger that nf_logger_find_get
// took its reference on.
void nf_logger_put(int pf, enum nf_log_type type)
{
	if (pf == NFPROTO_INET) {
		nf_logger_put(NFPROTO_IPV4, type);
		nf_logger_put(NFPROTO_IPV6, type);
		return;
	}
	if (pf < 0 || pf >= NFPROTO_NUMPROTO)
		return;
	rcu_read_lock();
	struct nf_logger *logger = rcu_dereference(loggers[pf][type]);
	if (!WARN_ON_ONCE(!logger))
		module_put(logger->me);
	rcu_read_unlock();
}

static void nf_log_call(const struct nf_logger *logger, struct net_namespace *net, u8 pf, unsigned int hooknum,
			const struct sk_buff *skb, const struct net_device *in, const struct net_device *out,
			const struct nf_loginfo *loginfo, const char *fmt, va_list args)
{
	char prefix[NF_LOG_PREFIX_SIZE];

	// A prefix longer than 127 characters is cut. It lives on this stack, so a logger must not
	// keep the pointer after logfn returns.
	vsnprintf(prefix, sizeof(prefix), fmt, args);
	logger->logfn(net, pf, hooknum, skb, in, out, loginfo, prefix);
}

void nf_log_packet(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		   const struct net_device *in, const struct net_device *out, const struct nf_loginfo *loginfo,
		   const char *fmt, ...)
{
	if (pf >= NFPROTO_NUMPROTO)
		return;
	rcu_read_lock();
	// With loginfo the type picks from the global registry; without it the namespace's own choice
	// is used. An empty slot means the packet is not logged.
	const struct nf_logger *logger = loginfo ? rcu_dereference(loggers[pf][loginfo->type])
						 : rcu_dereference(net->nf.nf_loggers[pf]);
	if (logger) {
		va_list args;

		va_start(args, fmt);
		nf_log_call(logger, net, pf, hooknum, skb, in, out, loginfo, fmt, args);
		va_end(args);
	}
	rcu_read_unlock();
}

void nf_log_trace(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		  const struct net_device *in, const struct net_device *out, const struct nf_loginfo *loginfo,
		  const char *fmt, ...)
{
	if (pf >= NFPROTO_NUMPROTO)
		return;
	rcu_read_lock();
	// Uses the namespace's choice even when loginfo is given; loginfo is only passed on to the
	// logger.
	const struct nf_logger *logger = rcu_dereference(net->nf.nf_loggers[pf]);
	if (logger) {
		va_list args;

		va_start(args, fmt);
		nf_log_call(logger, net, pf, hooknum, skb, in, out, loginfo, fmt, args);
		va_end(args);
	}
	rcu_read_unlock();
}

/* ---- The line buffer ---- */

static struct nf_log_buf emergency;
// Doubles as the lock on the emergency buffer: null means that someone has it.
static struct nf_log_buf *emergency_ptr = &emergency;

int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...)
{
	if (m->count < NF_LOG_BUF_USABLE) {
		va_list args;

		va_start(args, f);
		int len = vsnprintf(m->buf + m->count, NF_LOG_BUF_USABLE - m->count, f, args);
		va_end(args);
		// The terminator needs room too. With 10 bytes left, a 9-character piece is accepted and a
		// 10-character one has been cut and counts as overflow.
		if (len >= 0 && m->count + (unsigned int)len < NF_LOG_BUF_USABLE) {
			m->count += (unsigned int)len;
			return 0;
		}
	}
	// A full count makes each later add fail at once and still leaves nf_log_buf_close a valid
	// place for its terminator.
	m->count = NF_LOG_BUF_USABLE;
	printk_once(KERN_ERR "netfilter please increase S_SIZE\n");
	return -1;
}

// Never returns null. GFP_ATOMIC keeps it usable where sleeping is not allowed, and each open must
// be matched by nf_log_buf_close.
struct nf_log_buf *nf_log_buf_open(void)
{
	struct nf_log_buf *buf = (struct nf_log_buf *)kmalloc(sizeof(struct nf_log_buf), GFP_ATOMIC);

	if (unlikely(!buf)) {
		// Bottom halves stay off until the close. Otherwise a softirq on this CPU could interrupt
		// the holder and spin forever for the same buffer.
		local_bh_disable();
		// The one emergency buffer goes to one user at a time.
		do {
			// The exchange takes the pointer and leaves null in one step, so two users cannot both
			// get it. It relies on pointers being 32 bits wide.
			buf = (struct nf_log_buf *)arch_xchg_u32((volatile u32 *)&emergency_ptr, 0);
		} while (!buf);
	}
	buf->count = 0;
	return buf;
}

void nf_log_buf_close(struct nf_log_buf *m)
{
	m->buf[m->count] = 0;
	printk("%s\n", m->buf);
	if (likely(m != &emergency)) {
		kfree(m);
	} else {
		// The buffer goes back before bottom halves are enabled, because a softirq run at that
		// moment may need it.
		WRITE_ONCE(emergency_ptr, m);
		local_bh_enable();
	}
}

/* ---- /proc/net/netfilter/nf_log ---- */

static struct net_namespace *nf_log_seq_net(struct seq_file *s) { return ((struct seq_netns_state *)s->private_)->net; }

static void *seq_start(struct seq_file *, loff_t *pos)
{
	// Held until seq_stop, so loggers cannot change or vanish while lines are printed. seq_file
	// calls stop even after a null start, which keeps lock and unlock paired.
	mutex_lock(&nf_log_mutex);
	if (*pos >= NFPROTO_NUMPROTO)
		return nullptr;
	return pos;
}

static void *seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NFPROTO_NUMPROTO)
		return nullptr;
	return pos;
}

static void seq_stop(struct seq_file *, void *) { mutex_unlock(&nf_log_mutex); }

// Prints one family per line: its number, the chosen logger, then the registered ones in brackets.
// Family 2 with nothing set gives " 2 NONE ()".
static int seq_show(struct seq_file *s, void *v)
{
	loff_t *pos = (loff_t *)v;
	struct net_namespace *net = nf_log_seq_net(s);
	const struct nf_logger *logger = logger_deref(net->nf.nf_loggers[*pos]);

	if (!logger)
		seq_printf(s, "%2lld NONE (", *pos);
	else
		seq_printf(s, "%2lld %s (", *pos, logger->name);
	// seq_file marks an overflowed buffer by making count equal to size.
	if (s->count == s->size)
		return -ENOSPC;
	for (int i = 0; i < NF_LOG_TYPE_COUNT; i++) {
		const struct nf_logger *t = logger_deref(loggers[*pos][i]);

		if (!t)
			continue;
		seq_puts(s, t->name);
		if (i == 0 && logger_deref(loggers[*pos][1]))
			seq_puts(s, ",");
		if (s->count == s->size)
			return -ENOSPC;
	}
	seq_puts(s, ")\n");
	if (s->count == s->size)
		return -ENOSPC;
	return 0;
}

static const struct seq_operations nf_log_seq_ops = {
	.start = seq_start,
	.stop = seq_stop,
	.next = seq_next,
	.show = seq_show,
};

/* ---- net.netfilter.nf_log ---- */

int sysctl_nf_log_all_netns;

static struct ctl_table nf_log_base_table[] = {
	{"nf_log_all_netns", &sysctl_nf_log_all_netns, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{},
};

// Three bytes hold two digits and the terminator. The sysctl entries, copies included, point at
// these strings.
static char nf_log_family_names[NFPROTO_NUMPROTO][3];
// Filled while init_net is set up and copied for other namespaces, so init_net has to come first.
// The extra last entry stays empty.
static struct ctl_table nf_log_family_table[NFPROTO_NUMPROTO + 1];
static struct ctl_table_header *nf_log_base_header;

static int nf_log_proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	const struct nf_logger *logger;
	char buf[NF_LOGGER_NAME_MAX];
	int r = 0;
	int tindex = (int)(unsigned long)table->extra1;
	struct net_namespace *net = (struct net_namespace *)table->extra2;

	if (write) {
		// proc_dostring works on a copy, so the registered entry never points at this stack
		// buffer.
		struct ctl_table tmp = *table;

		// A cleared buffer, so that what was written is terminated.
		memset(buf, 0, sizeof(buf));
		tmp.data = buf;
		r = proc_dostring(&tmp, write, buffer, lenp, ppos);
		if (r)
			return r;
		// The match is exact: "none" in lower case is looked up as a logger name.
		if (!strcmp(buf, "NONE")) {
			nf_log_unbind_pf(net, (u8)tindex);
			return 0;
		}
		// Lookup and assignment share one hold of the mutex, so the logger cannot be unregistered
		// between them.
		mutex_lock(&nf_log_mutex);
		logger = nf_log_find_logger(tindex, buf);
		if (!logger) {
			mutex_unlock(&nf_log_mutex);
			return -ENOENT;
		}
		rcu_assign_pointer(net->nf.nf_loggers[tindex], logger);
		mutex_unlock(&nf_log_mutex);
	} else {
		struct ctl_table tmp = *table;

		tmp.data = buf;
		mutex_lock(&nf_log_mutex);
		logger = logger_deref(net->nf.nf_loggers[tindex]);
		// Copying the name out lets the mutex go before proc_dostring runs.
		strscpy(buf, logger ? logger->name : "NONE", sizeof(buf));
		mutex_unlock(&nf_log_mutex);
		r = proc_dostring(&tmp, write, buffer, lenp, ppos);
	}
	return r;
}

static int netfilter_log_sysctl_init(struct net_namespace *net)
{
	struct ctl_table *table = nf_log_family_table;

	if (net_eq(net, &init_net)) {
		for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++) {
			snprintf(nf_log_family_names[i], 3, "%d", i);
			nf_log_family_table[i] = {nf_log_family_names[i], nullptr, NF_LOGGER_NAME_MAX, 0644, 0,
						   nf_log_proc_dostring, nullptr, (void *)(unsigned long)i, nullptr};
		}
		// The base table is registered once, for init_net; its empty last entry is left out of the
		// size.
		nf_log_base_header = register_net_sysctl_sz(&init_net, "net/netfilter", nf_log_base_table,
							    ARRAY_SIZE(nf_log_base_table) - 1);
		if (!nf_log_base_header)
			return -ENOMEM;
	} else {
		table = (struct ctl_table *)kmemdup(nf_log_family_table, sizeof(nf_log_family_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	// A copied table still carries init_net here until this loop replaces it.
	for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++)
		table[i].extra2 = net;
	net->nf.nf_log_dir_header = register_net_sysctl_sz(net, "net/netfilter/nf_log", table, NFPROTO_NUMPROTO);
	if (!net->nf.nf_log_dir_header) {
		// Undoes only what this call did: other namespaces free their copy, init_net drops the
		// base table.
		if (!net_eq(net, &init_net)) {
			kfree(table);
		} else {
			unregister_net_sysctl_table(nf_log_base_header);
			nf_log_base_header = nullptr;
		}
		return -ENOMEM;
	}
	return 0;
}

static void netfilter_log_sysctl_exit(struct net_namespace *net)
{
	const struct ctl_table *table = net->nf.nf_log_dir_header->ctl_table_arg;

	unregister_net_sysctl_table(net->nf.nf_log_dir_header);
	net->nf.nf_log_dir_header = nullptr;
	if (!net_eq(net, &init_net)) {
		kfree(table);
	} else {
		unregister_net_sysctl_table(nf_log_base_header);
		nf_log_base_header = nullptr;
	}
}

static int nf_log_net_init(struct net_namespace *net)
{
	// nf_log_set fills only empty slots, so they must start out null.
	for (auto &slot : net->nf.nf_loggers)
		slot = nullptr;
	if (!proc_create_net_data("nf_log", 0444, net->nf.proc_netfilter, &nf_log_seq_ops,
				  sizeof(struct seq_netns_state), nullptr))
		return -ENOMEM;
	if (netfilter_log_sysctl_init(net) < 0) {
		remove_proc_entry("nf_log", net->nf.proc_netfilter);
		return -ENOMEM;
	}
	return 0;
}

static void nf_log_net_exit(struct net_namespace *net)
{
	netfilter_log_sysctl_exit(net);
	remove_proc_entry("nf_log", net->nf.proc_netfilter);
}

static struct pernet_operations nf_log_net_ops = {
	.ops_link = LIST_HEAD_INIT(nf_log_net_ops.ops_link),
	.init = nf_log_net_init,
	.pre_exit = nullptr,
	.exit = nf_log_net_exit,
};

int netfilter_log_init(void) { return register_pernet_subsys(&nf_log_net_ops); }
