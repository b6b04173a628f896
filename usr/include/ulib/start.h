/*
 * What the start-up code found on the initial stack: from the stack
 * pointer up, argc, the argument pointers and a null one, the environment
 * pointers and a null one, then (type, value) pairs up to AT_NULL.
 */
#pragma once

#include <ulib/types.h>
#include "../../../include/uapi/auxvec.h"

#ifdef __cplusplus
extern "C" {
#endif

extern char **environ;
/* argv[0], or "?" when the program was started without arguments. */
extern const char *program_name;

/* The auxiliary value of that type, or 0 when the vector has none. */
unsigned long auxv_get(unsigned long type);

#ifdef __cplusplus
}
#endif
