/*
 * Shared pieces of the fuzz targets. A target checks invariants after each
 * call, not only that nothing crashed: fuzz_check() turns a broken
 * invariant into a crash that libFuzzer keeps as a finding. Inputs are
 * handed to the kernel in exactly sized heap copies, so that the sanitizer
 * sees any read past their end. Include after the system headers: it
 * ends with the kernel's common headers, whose names then take over.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/kboot.h"

/* A target whose parser allocates boots the kernel's memory first, once. */
#define FUZZ_BOOT_KERNEL()                                                          \
	extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)                \
	{                                                                           \
		ktest_boot();                                                       \
		return 0;                                                           \
	}

#define fuzz_check(cond, ...)                                                       \
	do {                                                                        \
		if (!(cond)) {                                                      \
			fprintf(stderr, "%s:%d: invariant failed: %s: ", __FILE__, __LINE__, #cond); \
			fprintf(stderr, "" __VA_ARGS__);                            \
			fprintf(stderr, "\n");                                      \
			abort();                                                    \
		}                                                                   \
	} while (0)

namespace fuzz {

/* A heap copy of exactly n bytes (a red zone right after the last; none at all for 0). */
struct Bytes {
	std::unique_ptr<uint8_t[]> buf;
	size_t len = 0;
	Bytes(const uint8_t *p, size_t n) : buf(new uint8_t[n]), len(n)
	{
		if (p && n)
			memcpy(buf.get(), p, n);
	}
	uint8_t *data() { return buf.get(); }
	const uint8_t *data() const { return buf.get(); }
};

/* A NUL-terminated heap copy of exactly n + 1 bytes. */
struct Text {
	std::unique_ptr<char[]> buf;
	size_t len;
	Text(const uint8_t *p, size_t n) : buf(new char[n + 1]), len(n)
	{
		if (n)
			memcpy(buf.get(), p, n);
		buf[n] = 0;
	}
	Text(const std::string &s) : Text((const uint8_t *)s.data(), s.size()) {}
	char *str() { return buf.get(); }
};

/*
 * Takes an input apart: leading bytes become small choices, the rest the
 * data. Reads past the end give zeros, so every input is a whole one.
 */
struct Input {
	const uint8_t *p;
	size_t n;
	Input(const uint8_t *data, size_t size) : p(data), n(size) {}
	uint8_t u8()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
	uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
	uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
	/* Up to max bytes, cut at the first separator byte sep (consumed). */
	std::string field(uint8_t sep, size_t max = 4096)
	{
		std::string s;
		while (n && s.size() < max) {
			uint8_t c = u8();
			if (c == sep)
				break;
			s.push_back((char)c);
		}
		return s;
	}
	std::string rest() { return field(0, (size_t)-1); }
	const uint8_t *remaining(size_t *len)
	{
		*len = n;
		return p;
	}
};


/*
 * The slab objects in use before a call must be all that are in use after
 * it (pages are no measure: the slab keeps empty slabs for later), and so
 * must the vmalloc pages.
 */
struct NoLeaks {
	unsigned long objects = ktest_slab_held_objects();
	unsigned long vpages = ktest_vmalloc_pages();
	~NoLeaks()
	{
		fuzz_check(ktest_slab_held_objects() == objects, "slab objects %lu -> %lu", objects,
			   ktest_slab_held_objects());
		fuzz_check(ktest_vmalloc_pages() == vpages, "vmalloc pages %lu -> %lu", vpages,
			   ktest_vmalloc_pages());
	}
};

} // namespace fuzz

/*
 * The fuzz tree's leak check (leak_check.cpp), which every target's inputs
 * pass through: once its warm-up is over (true), the pages the kernel held
 * then, and by how many more it may hold them before the harness is taken
 * to leak.
 */
bool fuzz_leak_check_limits(unsigned long *base, unsigned long *bound);

#include <zelvo/kernel.h>
#include <zelvo/string.h>
