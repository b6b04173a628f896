/*
 * Byte and record FIFOs (lib/kfifo.cpp): a ring of 2^n fixed-size
 * elements with free-running indices, safe for one producer and one
 * consumer without a lock. A record FIFO is a byte FIFO whose contents are
 * records, each behind a 1- or 2-byte little-endian length header. The
 * typed front ends are left to the callers; these are the shared engine.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

#ifndef __user
#define __user
#endif

struct scatterlist;

struct kfifo {
	unsigned int in;
	unsigned int out;
	unsigned int mask;
	unsigned int esize;
	void *data;
};
static_assert(sizeof(struct kfifo) == 20);

static inline unsigned int kfifo_len(const struct kfifo *fifo) { return fifo->in - fifo->out; }
static inline unsigned int kfifo_size(const struct kfifo *fifo) { return fifo->mask + 1; }
static inline unsigned int kfifo_unused(const struct kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}
static inline bool kfifo_is_empty(const struct kfifo *fifo) { return fifo->in == fifo->out; }

[[nodiscard]] int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct kfifo *fifo);
[[nodiscard]] int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len);
[[nodiscard]] int __kfifo_from_user(struct kfifo *fifo, const void __user *from, unsigned long len,
				    unsigned int *copied);
[[nodiscard]] int __kfifo_to_user(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);
unsigned int __kfifo_dma_in_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);

/* Record FIFOs; recsize is the header size, 1 or 2. */
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct kfifo *fifo, size_t recsize);
[[nodiscard]] int __kfifo_from_user_r(struct kfifo *fifo, const void __user *from, unsigned long len,
				      unsigned int *copied, size_t recsize);
[[nodiscard]] int __kfifo_to_user_r(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
				    size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize);
void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize);
void __kfifo_dma_out_finish_r(struct kfifo *fifo, size_t recsize);
