// Key references.
#include <zelvo/key.h>
#include <zelvo/slab.h>

void key_put(struct key *key)
{
	if (key && refcount_dec_and_test(&key->usage))
		kfree(key);
}
