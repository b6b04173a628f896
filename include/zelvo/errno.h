#pragma once

#include <uapi/errno.h>
