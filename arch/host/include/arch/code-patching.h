/* Rewriting instructions of the running kernel: the e500 definitions. */
#pragma once

#include <e500/code-patching.h>
