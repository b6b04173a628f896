/*
 * Independent allocators linked into a benchmark beside the kernel's:
 * each reached through its own library's malloc and free (glibc stays the
 * process's allocator), so none depends on the order the libraries were
 * linked in.
 */
#pragma once

#include <cstddef>
#include <cstdio>
#include <dlfcn.h>

struct bench_allocator {
	const char *name;   // as in the ratio table
	const char *soname; // the library that must be loaded
	void *(*malloc)(size_t);
	void (*free)(void *);
};

/*
 * Finds every allocator's malloc and free; false (with a message naming
 * prog) when a library is not linked in or two share one implementation,
 * which would compare nothing.
 */
static inline bool bench_allocators_resolve(bench_allocator *list, size_t count, const char *prog)
{
	for (size_t i = 0; i < count; i++) {
		bench_allocator &a = list[i];
		void *lib = dlopen(a.soname, RTLD_NOW | RTLD_NOLOAD);
		if (!lib) {
			std::fprintf(stderr, "%s: %s is not linked in\n", prog, a.soname);
			return false;
		}
		a.malloc = (void *(*)(size_t))dlsym(lib, "malloc");
		a.free = (void (*)(void *))dlsym(lib, "free");
		if (!a.malloc || !a.free) {
			std::fprintf(stderr, "%s: %s has no malloc/free\n", prog, a.soname);
			return false;
		}
		for (size_t j = 0; j < i; j++)
			if (list[j].malloc == a.malloc) {
				std::fprintf(stderr, "%s: %s and %s share one malloc\n", prog, list[j].name, a.name);
				return false;
			}
	}
	return true;
}
