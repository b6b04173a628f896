/* Grouping of processors for multi-queue devices (lib/group_cpus.cpp). */
#pragma once

#include <zelvo/cpumask.h>

/* numgrps masks covering the possible processors evenly; the caller frees them with kfree. */
struct cpumask *group_cpus_evenly(unsigned int numgrps);
