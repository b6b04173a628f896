// The drain of a user ring buffer over positions and headers written by
// user space: a 4096-byte ring whose consumer position, producer position
// and data area come from the input.
//
// Invariants: the result is a sample count or -EINVAL or -E2BIG; every
// sample handed to the callback lies inside the two mappings of the data
// and is read whole; the consumer position only moves forward, never past
// the producer position; the drain guard is free again afterwards.
#include "fuzz.h"

#include <zelvo/bpf_helpers.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

struct bpf_map *map;
struct bpf_ringbuf *rb;
long calls;

u64 read_sample(u64 dynptr, u64 ctx, u64, u64, u64)
{
	auto *d = (struct bpf_dynptr_kern *)(unsigned long)dynptr;
	u32 len = __bpf_dynptr_size(d);
	char *p = (char *)d->data;
	fuzz_check(p >= rb->data && p + len <= rb->data + 2 * (rb->mask + 1), "sample %p+%u", (void *)p, len);
	static char copy[4096];
	fuzz_check(len <= sizeof(copy), "length %u", len);
	fuzz_check(bpf_dynptr_read((u64)(unsigned long)copy, len, dynptr, 0, 0) == 0);
	fuzz_check(bpf_dynptr_rdonly_test(d));
	calls++;
	// Byte 0 of a sample asks to stop, as a callback may.
	return len && (copy[0] & 0x80) && ctx;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc, (void)argv;
	ktest_boot();
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_USER_RINGBUF;
	a.max_entries = 4096;
	map = user_ringbuf_map_ops.map_alloc(&a);
	if (IS_ERR(map))
		abort();
	rb = bpf_ringbuf_of(map);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Bytes 0-3 the consumer position (rounded down to 8), 4-7 the producer position (both big-endian
	// words as user space would store them on the target), 8 the flags, then the data.
	if (size < 9)
		return 0;
	// Only the kernel moves the consumer position, always by whole records.
	unsigned long cons = ((unsigned long)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]) & ~7UL;
	unsigned long prod = (unsigned long)data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7];
	u64 flags = data[8] & 7;
	size_t n = size - 9 < 4096 ? size - 9 : 4096;
	memset(rb->data, 0, 4096);
	memcpy(rb->data, data + 9, n);
	rb->consumer_pos = cons;
	rb->producer_pos = prod;
	calls = 0;
	s64 r = (s64)bpf_user_ringbuf_drain((u64)(unsigned long)map, (u64)(unsigned long)(void *)read_sample,
					    data[8] >> 7, flags, 0);
	fuzz_check(atomic_read(&rb->busy) == 0);
	if (flags & ~3ULL) {
		fuzz_check(r == -EINVAL && rb->consumer_pos == cons, "flags %llu gave %lld", (unsigned long long)flags,
			   (long long)r);
		return 0;
	}
	fuzz_check(r >= 0 || r == -EINVAL || r == -E2BIG, "result %lld", (long long)r);
	if (r >= 0)
		fuzz_check(r == calls, "%lld samples, %ld callbacks", (long long)r, calls);
	fuzz_check(rb->consumer_pos - cons <= (cons < prod ? prod - cons : 0), "consumer %lu -> %lu, producer %lu", cons,
		   rb->consumer_pos, prod);
	return 0;
}
