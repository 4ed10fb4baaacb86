// sandbox-run: runs one program in the test sandbox and records what it sent
// to the system log, so that shell tests can drive the real binary.
//
//   sandbox-run [--conf FILE] [--ro DIR]... [--argv0 NAME] [--dev-log SOCKET]
//               --syslog OUT [--pid FILE] [--console OUT] -- PROGRAM [ARG...]
//
// Without --conf the profile configuration is absent. Each datagram becomes
// one line of OUT; with --dev-log, /dev/log leads to SOCKET, another
// program's, instead, and OUT stays empty. With --console nothing listens
// at /dev/log, and /dev/console is a regular file, whose contents end up in
// OUT. Exits with PROGRAM's status (128 + signal if killed), 77 when the
// kernel refuses the namespaces, 99 on any other failure of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

[[noreturn]] void die(int status, const std::string &message) {
  std::fprintf(stderr, "sandbox-run: %s\n", message.c_str());
  std::exit(status);
}

bool write_text(const char *path, const std::string &text) {
  FILE *f = std::fopen(path, "w");
  if (f == nullptr)
    return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char *argv[]) {
  const char *conf = nullptr;
  const char *argv0 = nullptr;
  const char *syslog_out = nullptr;
  const char *pid_out = nullptr;
  const char *dev_log = nullptr;
  const char *console_out = nullptr;
  std::vector<const char *> read_only;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc)
      die(99, std::string("missing value for ") + argv[i]);
    std::string flag = argv[i];
    if (flag == "--conf")
      conf = argv[i + 1];
    else if (flag == "--argv0")
      argv0 = argv[i + 1];
    else if (flag == "--syslog")
      syslog_out = argv[i + 1];
    else if (flag == "--pid")
      pid_out = argv[i + 1];
    else if (flag == "--dev-log")
      dev_log = argv[i + 1];
    else if (flag == "--console")
      console_out = argv[i + 1];
    else if (flag == "--ro")
      read_only.push_back(argv[i + 1]);
    else
      die(99, "unknown option " + flag);
  }
  if (syslog_out == nullptr || i + 1 >= argc)
    die(99, "usage: sandbox-run [options] --syslog OUT -- PROGRAM [ARG...]");
  char **program = argv + i + 1;

  std::string why;
  int log_fd = sandbox_enter(&why);
  if (log_fd < 0)
    die(77, "cannot enter the sandbox: " + why);
  if (!sandbox_place_conf(conf, &why))
    die(99, why);
  for (const char *dir : read_only)
    if (!sandbox_make_read_only(dir, &why))
      die(99, why);
  if (dev_log != nullptr && !sandbox_bind(dev_log, "/dev/log", &why))
    die(99, why);
  if (console_out != nullptr && !sandbox_replace_console(&why))
    die(99, why);

  std::vector<char *> child_argv(program, argv + argc);
  child_argv.push_back(nullptr);
  if (argv0 != nullptr)
    child_argv[0] = const_cast<char *>(argv0);

  pid_t pid = fork();
  if (pid < 0)
    die(99, "fork failed");
  if (pid == 0) {
    execv(program[0], child_argv.data());
    std::perror("sandbox-run: execv");
    _exit(127);
  }

  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    die(99, "waitpid failed");

  std::string lines;
  for (const std::string &datagram : sandbox_drain_syslog(log_fd))
    lines += datagram + "\n";
  std::string console;
  if (console_out != nullptr && !sandbox_read_console(&console, &why))
    die(99, why);
  if (!write_text(syslog_out, lines) ||
      (console_out != nullptr && !write_text(console_out, console)) ||
      (pid_out != nullptr && !write_text(pid_out, std::to_string(pid) + "\n")))
    die(99, "cannot write the results");

  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
