/* Mount flags of the mount system call. */
#pragma once

#define MS_RDONLY 0x1
#define MS_SILENT 0x8000
