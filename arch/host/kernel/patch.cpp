// Instruction stores on the host; a test can make them fail.
#include <arch/patch.h>

bool host_text_store_fails;
