/*
 * Error sequences. The change counter advances only when somebody saw the
 * previous error, so an error nobody has seen yet costs no counter space;
 * a sampler that finds the current error unseen samples 0, so that error
 * is still reported to it.
 */
#include <zelvo/errseq.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t cur, old;

	old = READ_ONCE(*eseq);

	/* Computed unsigned: negating the most negative int is undefined. */
	if (WARN(unlikely(err == 0 || 0u - (unsigned int)err > ERRSEQ_ERRNO_MASK), "err = %d\n", err))
		return old;

	for (;;) {
		errseq_t new_ = (old & ~(ERRSEQ_ERRNO_MASK | ERRSEQ_SEEN)) | (0u - (unsigned int)err);

		if (old & ERRSEQ_SEEN)
			new_ += ERRSEQ_CTR_INC;

		if (new_ == old) {
			cur = new_;
			break;
		}

		cur = cmpxchg(eseq, old, new_);
		/* Someone else storing the very same value counts as success. */
		if (likely(cur == old || cur == new_))
			break;
		old = cur;
	}
	return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = READ_ONCE(*eseq);

	if (!(old & ERRSEQ_SEEN))
		old = 0;
	return old;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);

	if (likely(cur == since))
		return 0;
	return -(int)(cur & ERRSEQ_ERRNO_MASK);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	errseq_t old, new_;

	old = READ_ONCE(*eseq);
	if (old == *since)
		return 0;

	new_ = old | ERRSEQ_SEEN;
	/* Losing this race is harmless: whoever won marked it seen or changed it. */
	if (new_ != old)
		(void)cmpxchg(eseq, old, new_);
	*since = new_;
	return -(int)(old & ERRSEQ_ERRNO_MASK);
}
