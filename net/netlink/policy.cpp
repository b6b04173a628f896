/*
 * Attribute policies described in machine-readable form: one entry at a
 * time for extended acknowledgements, or every policy a command reaches
 * (nested ones included, each once per highest type) for the controller's
 * policy dumps.
 */
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/genetlink.h>

/* Per policy type: the description's type code (0: not described) and the most room it takes. */
struct nl_policy_type_row {
	// Zero doubles as "not described", so nl_policy_write() returns -ENODATA for such a type.
	u8 code;
	u8 estimate;
};
struct nl_policy_type_table {
	// Indexed directly by NLA_* type, with NLA_TYPE_MAX itself a valid index.
	struct nl_policy_type_row rows[NLA_TYPE_MAX + 1];
};

// Runs at compile time. Types missing from the list, such as NLA_REJECT and NLA_BE32, keep the
// zeroed row and so stay undescribed. Rows are placed by their type, so the order of the list does
// not matter.
static constexpr struct nl_policy_type_table make_policy_type_table()
{
	struct nl_policy_type_table t = {};
	const struct {
		int type;
		u8 code, estimate;
	} rows[] = {
		{ NLA_U8, NLPOL_TYPE_U8, 48 },		 { NLA_U16, NLPOL_TYPE_U16, 48 },
		{ NLA_U32, NLPOL_TYPE_U32, 48 },	 { NLA_U64, NLPOL_TYPE_U64, 48 },
		{ NLA_STRING, NLPOL_TYPE_STRING, 32 },	 { NLA_FLAG, NLPOL_TYPE_FLAG, 16 },
		{ NLA_MSECS, NLPOL_TYPE_UINT, 48 },	 { NLA_NESTED, NLPOL_TYPE_NESTED, 32 },
		{ NLA_NESTED_ARRAY, NLPOL_TYPE_NESTED_ARRAY, 32 },
		{ NLA_NUL_STRING, NLPOL_TYPE_NUL_STRING, 32 },
		{ NLA_BINARY, NLPOL_TYPE_BINARY, 32 },	 { NLA_S8, NLPOL_TYPE_S8, 48 },
		{ NLA_S16, NLPOL_TYPE_S16, 48 },	 { NLA_S32, NLPOL_TYPE_S32, 48 },
		{ NLA_S64, NLPOL_TYPE_S64, 48 },	 { NLA_BITFIELD32, NLPOL_TYPE_BITFIELD32, 24 },
		{ NLA_SINT, NLPOL_TYPE_SINT, 48 },	 { NLA_UINT, NLPOL_TYPE_UINT, 48 },
	};
	for (const auto &r : rows)
		t.rows[r.type] = { r.code, r.estimate };
	return t;
}

static constexpr struct nl_policy_type_table nl_policy_types = make_policy_type_table();
// Raising NLA_TYPE_MAX stops the build here, until someone decides whether the new type needs a
// row.
static_assert(sizeof(nl_policy_types.rows) / sizeof(nl_policy_types.rows[0]) == 22);
static_assert(nl_policy_types.rows[NLA_REJECT].code == 0 && nl_policy_types.rows[NLA_BE32].estimate == 0);
static_assert(nl_policy_types.rows[NLA_MSECS].code == 17 && nl_policy_types.rows[NLA_BITFIELD32].estimate == 24);

struct nl_policy_dump_entry {
	const struct nla_policy *policy;
	unsigned int maxtype;
};

// Entries fill policies[] from the front and the first null policy ends the used part. An entry's
// position is the index that nested attributes refer to, so entries must never move or be removed.
// policy_idx and attr_idx are the cursor of the next attribute to write.
struct nl_policy_dump_state {
	unsigned int policy_idx;
	unsigned int attr_idx;
	unsigned int n_alloc;
	struct nl_policy_dump_entry policies[];
};

#define NL_POLICY_DUMP_STEP 10

// The zeroed memory matters: it supplies the null end mark and starts the cursor at the first
// attribute.
static struct nl_policy_dump_state *nl_policy_state_alloc(unsigned int n)
{
	struct nl_policy_dump_state *state = (struct nl_policy_dump_state *)kzalloc(
		sizeof(*state) + n * sizeof(struct nl_policy_dump_entry), GFP_KERNEL);

	if (state)
		state->n_alloc = n;
	return state;
}

// Adds the pair unless it is already present, growing the array when no slot is free. Growth frees
// the old state and replaces *statep, so callers must reread it and keep no pointers into it. With
// 10 full slots, the eleventh pair lands at index 10 of a new array of 20. If growth fails,
// *statep is left as it was.
static int nl_policy_state_store(struct nl_policy_dump_state **statep, const struct nla_policy *policy,
				 unsigned int maxtype)
{
	struct nl_policy_dump_state *state = *statep;
	unsigned int i;

	if (!policy || !maxtype)
		return 0;
	for (i = 0; i < state->n_alloc; i++) {
		// Both fields form the key: one table used with two highest types gets two entries.
		if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
			return 0;
		if (!state->policies[i].policy) {
			state->policies[i].policy = policy;
			state->policies[i].maxtype = maxtype;
			return 0;
		}
	}
	struct nl_policy_dump_state *grown = nl_policy_state_alloc(state->n_alloc + NL_POLICY_DUMP_STEP);
	if (!grown)
		return -ENOMEM;
	memcpy(grown, state, sizeof(*state) + state->n_alloc * sizeof(struct nl_policy_dump_entry));
	// The copy has just overwritten n_alloc with the old, smaller count.
	grown->n_alloc = state->n_alloc + NL_POLICY_DUMP_STEP;
	grown->policies[state->n_alloc].policy = policy;
	grown->policies[state->n_alloc].maxtype = maxtype;
	kfree(state);
	*statep = grown;
	return 0;
}

// Linear search for the pair's position in the dump; a pair that was never stored warns and yields
// 0xffffffff.
u32 nl_policy_dump_index(struct nl_policy_dump_state *state, const struct nla_policy *policy, unsigned int maxtype)
{
	if (WARN_ON(!policy || !maxtype))
		return 0;
	for (unsigned int i = 0; i < state->n_alloc; i++) {
		if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
			return i;
	}
	WARN_ON(1);
	return 0xffffffffu;
}

static bool nl_policy_nests(const struct nla_policy *pt)
{
	return (pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) && pt->nested_policy && pt->len;
}

// Starts a state when *statep is null, otherwise adds to the existing one, so several policies can
// share a dump. After an error *statep may still hold a state, which the caller must release with
// nl_policy_dump_free().
int nl_policy_dump_add(struct nl_policy_dump_state **statep, const struct nla_policy *policy, unsigned int maxtype)
{
	int err;

	if (!policy || !maxtype)
		return 0;
	if (!*statep) {
		*statep = nl_policy_state_alloc(NL_POLICY_DUMP_STEP);
		if (!*statep)
			return -ENOMEM;
	}
	err = nl_policy_state_store(statep, policy, maxtype);
	if (err)
		return err;
	// Entries appended while walking are walked too, so every reachable policy ends up stored.
	for (unsigned int p = 0; p < (*statep)->n_alloc && (*statep)->policies[p].policy; p++) {
		// Copied out because storing a nested policy can free the array being walked. A policy
		// that nests itself ends the walk normally, since its pair is already stored.
		const struct nla_policy *pol = (*statep)->policies[p].policy;
		unsigned int max = (*statep)->policies[p].maxtype;

		// Inclusive, as a policy table has maxtype + 1 entries.
		for (unsigned int type = 0; type <= max; type++) {
			if (!nl_policy_nests(&pol[type]))
				continue;
			err = nl_policy_state_store(statep, pol[type].nested_policy, pol[type].len);
			if (err)
				return err;
		}
	}
	return 0;
}

static bool nl_policy_dump_finished(const struct nl_policy_dump_state *state)
{
	// The bound is tested first: when every slot is in use there is no null entry to stop at.
	return state->policy_idx >= state->n_alloc || !state->policies[state->policy_idx].policy;
}

bool nl_policy_dump_more(struct nl_policy_dump_state *state) { return !nl_policy_dump_finished(state); }

void nl_policy_dump_free(struct nl_policy_dump_state *state) { kfree(state); }

int netlink_policy_attr_size(const struct nla_policy *pt)
{
	if (!pt || pt->type > NLA_TYPE_MAX)
		return 0;
	return nl_policy_types.rows[pt->type].estimate;
}

/* Length limits of string and binary entries come from the same range rules as binary lengths. */
static void nl_policy_len_range(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	struct nla_policy as_binary = *pt;

	as_binary.type = NLA_BINARY;
	nla_get_range_unsigned(&as_binary, range);
}

/* Writes the description of pt in a nest of type nestattr: 0, -ENODATA (not described) or -ENOBUFS. */
static int nl_policy_write(struct nl_policy_dump_state *state, struct sk_buff *skb, const struct nla_policy *pt,
			   int nestattr)
{
	int estimate = netlink_policy_attr_size(pt);
	u32 code = pt->type <= NLA_TYPE_MAX ? nl_policy_types.rows[pt->type].code : 0;
	struct nlattr *nest;

	// Decided before the nest is opened, so skb is untouched on -ENODATA.
	if (!code)
		return -ENODATA;
	nest = nla_open_nest(skb, nestattr);
	if (!nest)
		return -ENOBUFS;

	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
		// A mask replaces the limits; otherwise minimum and maximum are both sent.
		if (pt->validation_type == NLA_VALIDATE_MASK) {
			if (nla_put_u64(skb, NLPOL_ATTR_MASK, pt->mask, NLPOL_ATTR_PAD))
				goto nla_put_failure;
		} else {
			struct netlink_range_validation range;

			nla_get_range_unsigned(pt, &range);
			if (nla_put_u64(skb, NLPOL_ATTR_MIN_U, range.min, NLPOL_ATTR_PAD) ||
			    nla_put_u64(skb, NLPOL_ATTR_MAX_U, range.max, NLPOL_ATTR_PAD))
				goto nla_put_failure;
		}
		break;
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT: {
		struct netlink_range_validation_signed range;

		nla_get_range_signed(pt, &range);
		if (nla_put_s64(skb, NLPOL_ATTR_MIN_S, range.min, NLPOL_ATTR_PAD) ||
		    nla_put_s64(skb, NLPOL_ATTR_MAX_S, range.max, NLPOL_ATTR_PAD))
			goto nla_put_failure;
		break;
	}
	case NLA_BITFIELD32:
		if (nla_put_u32(skb, NLPOL_ATTR_BITFIELD32_MASK, pt->bitfield32_valid))
			goto nla_put_failure;
		break;
	case NLA_STRING:
	case NLA_NUL_STRING:
	case NLA_BINARY:
		if (pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG) {
			struct netlink_range_validation range;

			nl_policy_len_range(pt, &range);
			// A minimum of 0 and a maximum of U16_MAX say nothing and are left out: a range of 0
			// to 64 sends only the maximum length, 64.
			if (range.min && nla_put_u32(skb, NLPOL_ATTR_MIN_LEN, (u32)range.min))
				goto nla_put_failure;
			if (range.max < U16_MAX && nla_put_u32(skb, NLPOL_ATTR_MAX_LEN, (u32)range.max))
				goto nla_put_failure;
		} else if (pt->len && nla_put_u32(skb, NLPOL_ATTR_MAX_LEN, pt->len)) {
			goto nla_put_failure;
		}
		break;
	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
		// The index only has meaning within a dump, so without a state just the type is sent. The
		// nested pair must already have been stored by nl_policy_dump_add().
		if (state && pt->nested_policy && pt->len &&
		    (nla_put_u32(skb, NLPOL_ATTR_POLICY_IDX, nl_policy_dump_index(state, pt->nested_policy, pt->len)) ||
		     nla_put_u32(skb, NLPOL_ATTR_POLICY_MAXTYPE, pt->len)))
			goto nla_put_failure;
		break;
	default:
		break;
	}
	if (nla_put_u32(skb, NLPOL_ATTR_TYPE, code))
		goto nla_put_failure;
	nla_close_nest(skb, nest);
	// nla_len is final only once the nest is closed. Largest integer case: 4 for the nest header,
	// 8 for the type and 2 * (12 + 4 padding) for the limits make 44, within the estimate of 48.
	WARN_ON(nest->nla_len > estimate);
	return 0;

nla_put_failure:
	// Removes the partly written nest, so the caller can retry the whole entry in another buffer.
	nla_drop_nest(skb, nest);
	return -ENOBUFS;
}

int netlink_policy_write_attr(struct sk_buff *skb, const struct nla_policy *pt, int nestattr)
{
	return nl_policy_write(nullptr, skb, pt, nestattr);
}

// Writes one described attribute per call, passing over undescribed ones; -ENODATA means the dump
// is complete.
int nl_policy_dump_next(struct sk_buff *skb, struct nl_policy_dump_state *state)
{
	while (!nl_policy_dump_finished(state)) {
		const struct nl_policy_dump_entry *e = &state->policies[state->policy_idx];
		int err = nl_policy_write(state, skb, &e->policy[state->attr_idx], (int)state->attr_idx | NLA_F_NESTED);

		// Returning before the cursor moves makes the next call write this same attribute.
		if (err == -ENOBUFS)
			return err;
		if (++state->attr_idx > e->maxtype) {
			state->attr_idx = 0;
			state->policy_idx++;
		}
		if (!err)
			return 0;
	}
	return -ENODATA;
}

// Meant for use right after nl_policy_dump_next() returned 0, to tell which policy that attribute
// belonged to. The cursor is already one past it: attr_idx 0 means the attribute was the last of
// the previous policy.
u32 nl_policy_dump_last_index(const struct nl_policy_dump_state *state)
{
	return state->attr_idx ? state->policy_idx : state->policy_idx - 1;
}
