// Exports a name the kernel exports already.
#define MODULE 1
#include <zelvo/module.h>

extern "C" int test_kernel_export(void) { return 7; }
EXPORT_SYMBOL(test_kernel_export);

MODULE_RECORD("dupexport", nullptr, nullptr);
