/* Older includers of the queueing-discipline records: they live in qdisc.h. */
#pragma once

#include <net/qdisc.h>
