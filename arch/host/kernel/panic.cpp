// The end of a panic on the host: the test program stops with an abort, so
// that a panic is never mistaken for a clean exit (a test may install its
// own panic_stop_hook instead).
#include <cstdio>
#include <cstdlib>

#include <zelvo/panic.h>

void arch_panic_stop(const char *message)
{
	std::fprintf(stderr, "host: kernel panic: %s\n", message);
	std::abort();
}
