// Key references.
#include <zelvo/key.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

void key_put(struct key *key)
{
	if (key && refcount_dec_and_test(&key->usage))
		kfree(key);
}

void key_remove_domain(struct key_tag *domain_tag)
{
	// No key links itself under a domain yet, so there is nothing to
	// collect; the mark is what a collector will look at.
	WRITE_ONCE(domain_tag->removed, true);
	if (refcount_dec_and_test(&domain_tag->usage))
		kfree_rcu(domain_tag, rcu);
}

struct key *lookup_user_key(key_serial_t, unsigned long, unsigned int) { return (struct key *)ERR_PTR(-ENOKEY); }

int key_link(struct key *, struct key *) { return -ENOKEY; }
