// A group's event queue: events wait here, oldest first, for the reader.
// A full queue takes the group's one preallocated overflow event instead,
// so that a reader learns that events were lost.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fcntl.h>
#include <zelvo/poll.h>
#include <zelvo/bug.h>

int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *),
			  void (*insert)(struct fsnotify_group *, struct fsnotify_event *))
{
	int ret = 0;
	struct list_head *list = &group->notification_list;

	spin_lock(&group->notification_lock);
	if (group->shutdown) {
		spin_unlock(&group->notification_lock);
		return FSNOTIFY_INSERT_DROPPED;
	}
	if (event == group->overflow_event || group->q_len >= group->max_events) {
		ret = FSNOTIFY_INSERT_DROPPED;
		// Queued once until a reader takes it; later events are lost.
		if (!list_empty(&group->overflow_event->list)) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
		event = group->overflow_event;
		goto queue;
	}
	if (!list_empty(list) && merge) {
		ret = merge(group, event);
		if (ret) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
	}
queue:
	group->q_len++;
	list_add_tail(&event->list, list);
	if (insert)
		insert(group, event);
	spin_unlock(&group->notification_lock);

	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	if (fsnotify_notify_queue_is_empty(group))
		return nullptr;
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// The node points to itself again: not queued.
	list_del_init(&event->list);
	group->q_len--;
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);
	if (!event)
		return nullptr;
	fsnotify_remove_queued_event(group, event);
	return event;
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// The overflow event lives as long as its group.
	if (!event || event == group->overflow_event)
		return;
	WARN_ON(!list_empty(&event->list));
	group->ops->free_event(group, event);
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *event = fsnotify_remove_first_event(group);
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
}
