/*
 * Quality-of-service limits on a shared setting (kernel/power/qos.cpp):
 * users add, update and remove requests; the aggregate of the active ones
 * is the limit, and a chain hears when it changes. The frequency form is a
 * pair of sets, one for the minimum and one for the maximum frequency.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/plist.h>
#include <zelvo/notifier.h>

/* The value of a request that takes the set's default. */
#define PM_QOS_DEFAULT_VALUE (-1)

/* How a set aggregates its requests. */
enum pm_qos_type {
	PM_QOS_UNITIALIZED,
	PM_QOS_MAX, /* the largest request wins */
	PM_QOS_MIN, /* the smallest request wins */
};

enum pm_qos_req_action {
	PM_QOS_ADD_REQ,
	PM_QOS_UPDATE_REQ,
	PM_QOS_REMOVE_REQ,
};

struct qos_constraint_set {
	struct plist_head list;
	s32 target_value;
	s32 default_value;
	s32 no_constraint_value;
	enum pm_qos_type type;
	struct blocking_notifier_head *notifiers;
};

/* What a missing pair reports. */
#define FREQ_QOS_MIN_DEFAULT_VALUE 0
#define FREQ_QOS_MAX_DEFAULT_VALUE S32_MAX

enum freq_qos_req_type {
	FREQ_QOS_MIN = 1,
	FREQ_QOS_MAX,
};

struct freq_constraint_pair {
	struct qos_constraint_set min_freq;
	struct blocking_notifier_head min_freq_notifiers;
	struct qos_constraint_set max_freq;
	struct blocking_notifier_head max_freq_notifiers;
};

struct freq_qos_req {
	enum freq_qos_req_type type;
	struct plist_node pnode;
	struct freq_constraint_pair *qos;
};

static inline bool freq_qos_request_active(const struct freq_qos_req *req) { return req->qos != nullptr; }

/* The aggregate of a set's requests (the lock held or not needed). */
s32 pm_qos_get_value(struct qos_constraint_set *c);
/* Applies one change to a set: 1 when the aggregate changed (the chain was told), else 0. */
int qos_apply_change(struct qos_constraint_set *c, struct plist_node *node, enum pm_qos_req_action action,
		     int value);

/* 1 when the limit changed, 0 when not, or -EINVAL. */
int freq_qos_add_request(struct freq_constraint_pair *qos, struct freq_qos_req *req, enum freq_qos_req_type type,
			 s32 value);
int freq_qos_update_request(struct freq_qos_req *req, s32 new_value);
int freq_qos_remove_request(struct freq_qos_req *req);
int freq_qos_add_notifier(struct freq_constraint_pair *qos, enum freq_qos_req_type type,
			  struct notifier_block *notifier);
int freq_qos_remove_notifier(struct freq_constraint_pair *qos, enum freq_qos_req_type type,
			     struct notifier_block *notifier);
s32 freq_qos_value_read(struct freq_constraint_pair *qos, enum freq_qos_req_type type);
