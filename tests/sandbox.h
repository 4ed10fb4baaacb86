#ifndef SYNC_TAVREL_CONF_TESTS_SANDBOX_H_
#define SYNC_TAVREL_CONF_TESTS_SANDBOX_H_

// Test support: a private mount namespace in which /etc and /dev are
// throw-away copies of the host's, so that tests can stand in the profile
// configuration and capture the system log without touching the host. An
// ordinary user gets the same in a user namespace of its own, as root there.

#include <string>
#include <vector>

// Whether this process is root of the machine's own user namespace, where
// the sandbox must always be entered: nothing but a fault keeps it out.
bool sandbox_host_root();

// Moves this process into the sandbox and binds a datagram socket of its own
// at /dev/log. Returns the socket's descriptor, or -1 with the reason in *why
// when the kernel refuses.
int sandbox_enter(std::string *why);

// Makes /etc/tavrel-service/tavrels.conf a copy of fixture, or removes it when
// fixture is null. Returns false with the reason in *why on failure.
bool sandbox_place_conf(const char *fixture, std::string *why);

// Bind-mounts dir over itself read-only. Returns false with *why on failure.
bool sandbox_make_read_only(const char *dir, std::string *why);

// Bind-mounts source over target, as a socket of another program's over
// /dev/log. Returns false with *why on failure.
bool sandbox_bind(const char *source, const char *target, std::string *why);

// Leaves nothing listening at /dev/log and makes /dev/console an empty
// regular file, so that what would reach the console can be read back.
// Returns false with *why on failure.
bool sandbox_replace_console(std::string *why);

// Reads what has reached the /dev/console of sandbox_replace_console.
bool sandbox_read_console(std::string *text, std::string *why);

// Returns the datagrams that have reached the socket so far, oldest first,
// without waiting for more.
std::vector<std::string> sandbox_drain_syslog(int fd);

#endif  // SYNC_TAVREL_CONF_TESTS_SANDBOX_H_
