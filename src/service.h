#ifndef SYNC_TAVREL_CONF_SERVICE_H_
#define SYNC_TAVREL_CONF_SERVICE_H_

// The mark by which the watcher tells sync-tavrel-conf.path that the profile
// configuration may have changed since the service's last run began, in the
// watcher's folder; the service's run takes it away before it reads. Beside
// it, systemd keeps the service's own runtime folder for as long as a start
// of the service lasts.
inline constexpr char kChangedFolder[] = "/run/sync-tavrel-conf";
inline constexpr char kChangedName[] = "changed";
inline constexpr char kChangedMark[] = "/run/sync-tavrel-conf/changed";
inline constexpr char kStartedName[] = "started";
// There while the watcher, which sees all of /etc, last saw the input's
// name, so that a run whose sandbox hides it fails rather than skips.
inline constexpr char kNamedName[] = "named";
inline constexpr char kNamedFlag[] = "/run/sync-tavrel-conf/named";
// Made anew by each run that succeeds, so that the watcher can tell a start
// that failed, whenever it failed, from one that did not.
inline constexpr char kSucceededName[] = "succeeded";
inline constexpr char kSucceededMark[] = "/run/sync-tavrel-conf/succeeded";

#endif  // SYNC_TAVREL_CONF_SERVICE_H_
