#ifndef SYNC_TAVREL_CONF_SERVICE_H_
#define SYNC_TAVREL_CONF_SERVICE_H_

// The mark by which the watcher tells sync-tavrel-conf.path that the profile
// configuration may have changed since the service's last run began; the
// service's run takes it away before it reads.
inline constexpr char kChangedFolder[] = "/run/sync-tavrel-conf";
inline constexpr char kChangedMark[] = "/run/sync-tavrel-conf/changed";

#endif  // SYNC_TAVREL_CONF_SERVICE_H_
