/*
 * Runs a throwaway PostgreSQL server on a loopback port, with its data, socket and logs in one
 * temporary directory. start() finds the binaries, creates the cluster, starts the server and
 * builds the connection string; each step needs the one before. The object owns the server and the
 * directory: destroying it stops the first, then deletes the second. Failed steps return an Error,
 * with the tools' log text where a tool failed.
 */
#include "metrics/scratch_postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

extern char** environ;

namespace kovra::metrics {
namespace {

namespace fs = std::filesystem;

// Runs argv to completion with stdout and stderr appended to `log_path`.
int run(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;
  // The pointers borrow from `argv`, which must stay unchanged until the spawn; posix_spawn wants
  // char* but does not write to the texts.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added, so stderr is copied from stdout after that has been
  // pointed at the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] has to be a full path.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit code and is reported as -1, like one that could not be
  // spawned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The port in `addr` is still 0, which lets the kernel choose a free one; getsockname then tells
  // which. A failure leaves `port` at 0, which start() treats as an error.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string ScratchPostgres::find_bin_dir() {
  for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"}) {
    const std::string d = dir;
    // Both tools must be executable in the same directory; the first match wins, so 15 is
    // preferred to 16 and 17.
    if (access((d + "/initdb").c_str(), X_OK) == 0 && access((d + "/pg_ctl").c_str(), X_OK) == 0) return d;
  }
  return "";
}

Result<ScratchPostgres> ScratchPostgres::start(int start_timeout_seconds) {
  // Filled in step by step, so that an early return destroys it and removes a directory already
  // made.
  ScratchPostgres pg;
  pg.bin_dir_ = find_bin_dir();
  if (pg.bin_dir_.empty()) return Error("PostgreSQL server binaries (initdb, pg_ctl) are not installed");

  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/kovra-pg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Error("cannot create a temporary directory");
  pg.dir_ = tmpl;
  const std::string log = pg.dir_ + "/setup.log";

  std::vector<std::string> prefix;
  // PostgreSQL refuses to run as root, so root hands the directory to the postgres user and runs
  // the tools through runuser.
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) return Error("running as root and there is no postgres user to own the cluster");
    if (chown(pg.dir_.c_str(), user->pw_uid, user->pw_gid) != 0) return Error("cannot hand the cluster to postgres");
    pg.as_postgres_user_ = true;
    prefix = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  }
  auto as_owner = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return argv;
  };

  const std::string data = pg.dir_ + "/data";
  // Trust authentication is why the connection string below carries no password.
  if (run(as_owner({pg.bin_dir_ + "/initdb", "-D", data, "-U", "kovra", "--auth=trust", "-E", "UTF8",
                    "--locale=C", "--no-sync", "--no-instructions"}),
          log) != 0) {
    return Error("initdb failed: " + read_file(log));
  }
  pg.port_ = free_loopback_port();
  if (pg.port_ == 0) return Error("no free loopback port");
  // The socket goes into the cluster's own directory, so the server needs no access to a
  // system-wide one. Turning off fsync and full page writes gives up crash recovery for speed,
  // which suits data that is deleted afterwards.
  const std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(pg.port_) +
                              " -c unix_socket_directories=" + pg.dir_ + " -c fsync=off -c full_page_writes=off";
  // With -w, pg_ctl returns once the server accepts connections or the -t seconds have passed.
  if (run(as_owner({pg.bin_dir_ + "/pg_ctl", "-D", data, "-o", options, "-l", pg.dir_ + "/server.log", "-w", "-t",
                    std::to_string(start_timeout_seconds), "start"}),
          log) != 0) {
    return Error("pg_ctl start failed: " + read_file(log) + read_file(pg.dir_ + "/server.log"));
  }
  pg.running_ = true;
  pg.url_ = "host=127.0.0.1 port=" + std::to_string(pg.port_) + " user=kovra dbname=postgres connect_timeout=10";
  return pg;
}

// Clears the source's directory and running flag, so destroying the moved-from object neither
// stops the server nor deletes its files.
ScratchPostgres::ScratchPostgres(ScratchPostgres&& other) noexcept
    : bin_dir_(std::move(other.bin_dir_)),
      dir_(std::exchange(other.dir_, "")),
      url_(std::move(other.url_)),
      port_(other.port_),
      as_postgres_user_(other.as_postgres_user_),
      running_(std::exchange(other.running_, false)) {}

ScratchPostgres::~ScratchPostgres() {
  // Must come before the removal, because pg_ctl finds the server through the data directory.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form does not throw on a file it cannot remove, which matters in a
    // destructor.
    fs::remove_all(dir_, ec);
  }
}

void ScratchPostgres::stop() {
  if (!running_) return;
  // Fast mode disconnects clients instead of waiting for them to leave, so a connection left open
  // does not hold up the stop.
  std::vector<std::string> argv = {bin_dir_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"};
  if (as_postgres_user_) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  run(argv, "/dev/null");
  running_ = false;
}

}  // namespace kovra::metrics
