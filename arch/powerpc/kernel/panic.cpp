// The image has nothing to do before the panic path's own restart or halt.
#include <zelvo/panic.h>

void arch_panic_stop(const char *message) { (void)message; }
