// Socket-option ranges served by netfilter back ends, newest first.
#include <zelvo/netfilter.h>
#include <zelvo/err.h>
#include <zelvo/list.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <net/nf_sockopt.h>

// Keeps a list of option ranges and passes get and set calls to the entry whose range holds the
// option number. The mutex guards only the list; a module reference keeps the entry's owner loaded
// while its handler runs.
static DEFINE_MUTEX(nf_sockopt_mutex);
static LIST_HEAD(nf_sockopts);

// Ranges exclude their upper end, so 64 to 80 and 80 to 90 do not overlap.
static bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

int nf_register_sockopt(struct nf_sockopt_ops *reg)
{
	struct nf_sockopt_ops *ops;
	int ret = 0;

	mutex_lock(&nf_sockopt_mutex);
	list_for_each_entry(ops, &nf_sockopts, list) {
		// Set and get ranges are compared separately, and only within one family.
		if (ops->pf == reg->pf &&
		    (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
		     overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
			ret = -EBUSY;
			goto out;
		}
	}
	list_add(&reg->list, &nf_sockopts);
out:
	mutex_unlock(&nf_sockopt_mutex);
	return ret;
}

void nf_unregister_sockopt(struct nf_sockopt_ops *reg)
{
	mutex_lock(&nf_sockopt_mutex);
	list_del(&reg->list);
	mutex_unlock(&nf_sockopt_mutex);
}

// The entry serving the option, its module held; an error pointer when none does.
static struct nf_sockopt_ops *nf_sockopt_find(u8 pf, int val, bool get)
{
	struct nf_sockopt_ops *ops;

	mutex_lock(&nf_sockopt_mutex);
	list_for_each_entry(ops, &nf_sockopts, list) {
		if (ops->pf != pf)
			continue;
		// The reference is taken before the range is tested; failing to get it ends the whole
		// search.
		if (!try_module_get(ops->owner))
			goto out_nosup;
		if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
			: (val >= ops->set_optmin && val < ops->set_optmax))
			goto out;
		module_put(ops->owner);
	}
out_nosup:
	ops = (struct nf_sockopt_ops *)ERR_PTR(-ENOPROTOOPT);
out:
	mutex_unlock(&nf_sockopt_mutex);
	return ops;
}

int nf_setsockopt(struct sock *sk, u8 pf, int val, struct ukptr opt, unsigned int len)
{
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, false);

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// Runs without the mutex, so a slow handler does not block other lookups.
	int ret = ops->set(sk, val, opt, len);
	module_put(ops->owner);
	return ret;
}

int nf_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, true);

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	int ret = ops->get(sk, val, opt, len);
	module_put(ops->owner);
	return ret;
}
