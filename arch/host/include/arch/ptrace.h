/* The host saves the e500 register frame: its tests build and read the same record. */
#pragma once

#include <e500/ptrace.h>
