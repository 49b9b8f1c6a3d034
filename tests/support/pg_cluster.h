// A throwaway PostgreSQL server for the process tests: its own cluster in a fresh temporary
// folder, listening on 127.0.0.1 at a free port and on a Unix socket in that folder.
//
// Roles and database, made at start:
//   owner    the cluster's superuser (initdb's bootstrap user), password kOwnerPassword;
//   station  may LOGIN and nothing else, password kStationPassword (tests GRANT what they need);
//   line     a database owned by owner.
// Every connection, over TCP and over the socket alike, authenticates with scram-sha-256, so a
// wrong password is refused by the server whichever way a client comes in.
//
// The server binaries are the highest version under /usr/lib/postgresql/*/bin (Debian's
// postgresql package), or those of the folder HIDIAP_PG_BIN names. initdb and postgres refuse to
// run as root: when the tests run as root the folder is handed to `nobody` and both run as that
// user.
//
// The server is stopped and the folder removed when the object is destroyed, and also when the
// test process dies without destroying it (killed, crashed, timed out by ctest): a detached
// watchdog shell, started first, waits for the test process to be gone, then stops the server
// (immediate shutdown) and removes the folder. Every wait here is bounded; a failure throws
// std::runtime_error carrying the end of the cluster's log (initdb, pg_ctl and the server's).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// One row of a result: a NULL is std::nullopt, distinct from an empty string.
using PgRow = std::vector<std::optional<std::string>>;
using PgRows = std::vector<PgRow>;

class PgCluster {
  public:
    static constexpr const char *kOwner = "owner";
    static constexpr const char *kOwnerPassword = "owner-pw-4821";
    static constexpr const char *kStation = "station";
    static constexpr const char *kStationPassword = "station-pw-7305";
    static constexpr const char *kDatabase = "line";

    // Makes the cluster and starts it (about a second, most of it initdb).
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // One cluster per test process, made on first use and stopped at exit: with
    // gtest_discover_tests each test is a process of its own, so a test that never calls this
    // pays nothing.
    static PgCluster &shared();

    // Fast shutdown (clients are disconnected), waiting for the server to be gone.
    void stop();
    // Starts the stopped server again on the same port, with the same data.
    void start();
    bool running() const;

    int port() const { return port_; }
    // The folder of the Unix socket (a libpq `host`), inside the cluster's folder.
    const std::string &socket_dir() const { return dir_; }
    // postgresql://role:password@127.0.0.1:PORT/db, user and password percent-encoded. `port`
    // 0 is the server's own; another one is e.g. a DelayProxy's in front of it.
    std::string uri(const std::string &role, const std::string &password,
                    const std::string &db = kDatabase, int port = 0) const;

    // Runs sql (one or more statements) as owner over the socket; the rows of the last
    // statement as text. Throws with the server's message when it fails.
    PgRows query(const std::string &sql, const std::string &db = kDatabase) const;
    // A new database owned by owner, for tests that need their own tables.
    void create_database(const std::string &name);

    // The last lines of the cluster's log, for failure messages.
    std::string log_tail(std::size_t lines = 30) const;

  private:
    // Runs one of the server's programs (as the server's user), its output into the log; its
    // exit status (-1 when it took longer than limit_s).
    int run_tool(const std::string &tool, const std::vector<std::string> &args, int limit_s,
                 bool check = true);
    bool start_on(int port);
    void start_watchdog();
    // Stops the server and removes the folder, leaving to the watchdog what cannot be done.
    void abandon() noexcept;
    int postmaster_pid() const;
    [[noreturn]] void fail(const std::string &what) const;

    std::string bin_;   // the server's bin folder
    std::string dir_;   // the cluster's folder: data/, the socket and the log
    std::string data_;  // dir_/data
    std::string log_;   // dir_/postgres.log
    int port_ = 0;
    int run_as_ = -1;  // uid the server runs as when we are root, else -1
    int run_as_group_ = -1;
    int watchdog_fd_ = -1;  // the write end the watchdog waits on
};

// Connects with a libpq connection string or URI and disconnects: "" when the connection was
// made, else libpq's message. Bounded by timeout_s (libpq's connect_timeout).
std::string pg_connect_error(const std::string &conninfo, int timeout_s = 5);

// Whether pid is a live process: one that has exited but is not reaped yet is not.
bool process_alive(int pid);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
int free_tcp_port();

}  // namespace test_support
