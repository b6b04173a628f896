/* Shell-style pattern matching: ?, *, [classes] and backslash (lib/glob.cpp). */
#pragma once

#include <zelvo/types.h>

bool glob_match(const char *pat, const char *str);
