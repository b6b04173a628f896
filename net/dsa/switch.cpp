// The cross-chip notifier: every set-up switch of a tree listens on the
// tree's event chain and applies the part of a change that concerns it.
// A least form: the conduit state and tagger connection events; the
// bridge, address, VLAN and LAG events come with the port offloads.
#include "dsa_priv.h"

#include <zelvo/errno.h>
#include <zelvo/notifier.h>

int dsa_tree_notify(struct dsa_switch_tree *dst, unsigned long e, void *v)
{
	int err = raw_notifier_call_chain(&dst->event_chain, e, v);
	return notifier_to_errno(err);
}

static int dsa_switch_master_state_change(struct dsa_switch *ds, struct dsa_notifier_master_state_info *info)
{
	if (ds->ops->master_state_change)
		ds->ops->master_state_change(ds, info->master, info->operational);
	return 0;
}

static int dsa_switch_connect_tag_proto(struct dsa_switch *ds, struct dsa_notifier_tag_proto_info *info)
{
	const struct dsa_device_ops *tag_ops = info->tag_ops;
	int err;

	if (tag_ops->connect) {
		err = tag_ops->connect(ds);
		if (err)
			return err;
	}
	if (!ds->ops->connect_tag_protocol)
		return -EOPNOTSUPP;
	err = ds->ops->connect_tag_protocol(ds, (int)tag_ops->proto);
	if (err) {
		if (tag_ops->disconnect)
			tag_ops->disconnect(ds);
		return err;
	}
	return 0;
}

static int dsa_switch_disconnect_tag_proto(struct dsa_switch *ds, struct dsa_notifier_tag_proto_info *info)
{
	if (info->tag_ops->disconnect)
		info->tag_ops->disconnect(ds);
	return 0;
}

static int dsa_switch_event(struct notifier_block *nb, unsigned long event, void *info)
{
	struct dsa_switch *ds = container_of(nb, struct dsa_switch, event_nb);
	int err = 0;

	switch (event) {
	case DSA_NOTIFIER_TAG_PROTO_CONNECT:
		err = dsa_switch_connect_tag_proto(ds, (struct dsa_notifier_tag_proto_info *)info);
		break;
	case DSA_NOTIFIER_TAG_PROTO_DISCONNECT:
		err = dsa_switch_disconnect_tag_proto(ds, (struct dsa_notifier_tag_proto_info *)info);
		break;
	case DSA_NOTIFIER_MASTER_STATE_CHANGE:
		err = dsa_switch_master_state_change(ds, (struct dsa_notifier_master_state_info *)info);
		break;
	default:
		if (event > DSA_NOTIFIER_MASTER_STATE_CHANGE)
			err = -EOPNOTSUPP;
		break;
	}
	return notifier_from_errno(err);
}

int dsa_switch_register_notifier(struct dsa_switch *ds)
{
	ds->event_nb.notifier_call = dsa_switch_event;
	return raw_notifier_chain_register(&ds->dst->event_chain, &ds->event_nb);
}

void dsa_switch_unregister_notifier(struct dsa_switch *ds)
{
	int err = raw_notifier_chain_unregister(&ds->dst->event_chain, &ds->event_nb);
	if (err)
		dev_err(ds->dev, "failed to unregister notifier (%d)\n", err);
}
