/* The register frame saved on entry: the e500 frame. */
#pragma once

#include <e500/ptrace.h>
