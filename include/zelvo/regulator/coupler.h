/*
 * Balancing policies for regulators whose voltages must move together
 * (drivers/regulator/coupler.cpp).
 */
#pragma once

#include <zelvo/list.h>

struct regulator_dev;

struct regulator_coupler {
	struct list_head list;
	/* 0 accepted, 1 not this coupler's (try the next), negative error. */
	int (*attach)(struct regulator_coupler *coupler, struct regulator_dev *rdev);
	int (*detach)(struct regulator_coupler *coupler, struct regulator_dev *rdev);
	int (*balance)(struct regulator_coupler *coupler, struct regulator_dev *rdev, int state);
};

/* Appends a coupler; the newest is tried first. 0. */
int regulator_coupler_add(struct regulator_coupler *coupler);
