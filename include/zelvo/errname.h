/* The symbolic names of error numbers, for the %pe format (lib/errname.cpp). */
#pragma once

/* "-EINVAL" for -22, "EINVAL" for 22; null for a number without a name. */
const char *errno_name(int err);
