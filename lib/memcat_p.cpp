// Concatenates two null-terminated arrays of pointers into a new one.
#include <zelvo/memcat_p.h>
#include <zelvo/slab.h>

void **__memcat_p(void **a, void **b)
{
	size_t na = 0, nb = 0;

	while (a[na])
		na++;
	while (b[nb])
		nb++;

	/* One more for the terminator; the byte count must fit in 32 bits. */
	size_t n = na + nb + 1;
	if (n >= (1u << 30))
		return nullptr;

	void **new_ = (void **)__kmalloc(n * sizeof(void *), GFP_KERNEL);
	if (!new_)
		return nullptr;

	/* Filled from the end: the terminator, b's pointers, then a's. */
	new_[n - 1] = nullptr;
	for (size_t i = nb; i-- > 0;)
		new_[na + i] = b[i];
	for (size_t i = na; i-- > 0;)
		new_[i] = a[i];
	return new_;
}
