// The station as a service: the notification protocol against a socket of the test's own (as
// the service manager's), standard error as the journal reads it, and SIGTERM as the manager
// stops it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "tool_fixture.h"

namespace {

// A datagram socket that collects what the tool sends, as the service manager's would.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) {
                    continue;
                }
                char buf[4096];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    messages_.emplace_back(buf, static_cast<size_t>(n));
                }
            }
        });
    }
    ~NotifySocket() {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    std::vector<std::string> messages() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last in flight
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

class Service : public Tool {
  protected:
    std::vector<std::string> station(std::vector<std::string> args) {
        args.insert(args.begin(), {"station", "--simulate"});
        args.insert(args.end(), {path("img.bin"), path("tts.bin"), "1MB"});
        return args;
    }
};

}  // namespace

// READY once it watches for boards and before anything else, STATUS with the totals, WATCHDOG at
// twice the pace the manager asks for while the loop turns, STOPPING at the end.
TEST_F(Service, TellsTheServiceManagerReadyStatusWatchdogAndStopping) {
    NotifySocket manager(path("notify"));
    ProcessOptions options;
    options.env = {"NOTIFY_SOCKET=" + path("notify"), "WATCHDOG_USEC=200000"};
    const ProcessResult r =
        run_process(kTool, station({"--count", "2", "--sim-arrivals", "0,800"}), options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> got = manager.messages();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(has(got.front(), "READY=1\n")) << got.front();
    unsigned pings = 0;
    bool final_status = false;
    for (const std::string &m : got) {
        pings += has(m, "WATCHDOG=1") ? 1 : 0;
        final_status = final_status || has(m, ": 2 updated, 0 current, 0 failed, 0 in progress");
    }
    EXPECT_GE(pings, 4u) << "0.8 s at one ping per 0.1 s";
    EXPECT_TRUE(final_status);
    EXPECT_TRUE(has(got.back(), "STOPPING=1")) << got.back();
    EXPECT_EQ(r.out.find("READY"), std::string::npos);
}

// Without a manager nothing changes: no socket, no word about one.
TEST_F(Service, WithoutAManagerNothingIsSaid) {
    const ProcessResult r = run_process(kTool, station({"--count", "1"}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(has(r.err, "NOTIFY")) << r.err;
    EXPECT_FALSE(has(r.err, "<6>"));
}

// When standard error is the journal's stream, each of its lines starts with its priority, a
// failed board at err; standard output is untouched.
TEST_F(Service, StandardErrorLinesCarryTheJournalPriority) {
    // The stream's identity is that of the pipe the test reads standard error from.
    std::vector<std::string> args = {
        "-c",
        "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && "
        "exec \"$0\" \"$@\"",
        kTool};
    for (const std::string &a :
         station({"--count", "2", "--sim-arrivals", "0x2", "--sim-fault", "SIM0002/drop:page:3"})) {
        args.push_back(a);
    }
    const ProcessResult r = run_process("/bin/sh", args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    std::istringstream lines(r.err);
    unsigned count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
        if (has(line, "[SIM0002] update failed")) {
            EXPECT_EQ(line.substr(0, 3), "<3>") << line;
        }
        if (has(line, "[SIM0001] update succeeded")) {
            EXPECT_EQ(line.substr(0, 3), "<6>") << line;
        }
    }
    EXPECT_GT(count, 3u);
    EXPECT_TRUE(has(r.err, "<3>hidiap: [SIM0002] update failed")) << r.err;
    EXPECT_FALSE(has(r.out, "<6>")) << r.out;
}

// The manager's SIGTERM is the first Ctrl-C: no new board, the one in progress finishes.
TEST_F(Service, SigtermLetsTheBoardInProgressFinish) {
    ProcessOptions options;
    options.signals = {{"[SIM0001] [IAP]: flash check from 00008000", SIGTERM}};
    const ProcessResult r = run_process(
        kTool, station({"--sim-arrivals", "0,500", "--sim-fault", "SIM0001/delay:check:3:300"}),
        options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "hidiap: station stopping: no new boards; 1 in progress")) << r.err;
    EXPECT_TRUE(has(r.out, "[SIM0001] Firmware updated successfully !"));
    EXPECT_FALSE(has(r.out, "SIM0002"));
}

namespace {

// A value for each station option, as a configuration file sets it (sim-arrivals aside: it and
// sim-devices exclude each other; the run below takes it).
const std::map<std::string, std::string> kEveryKey = {
    {"vid", "\"9999\""},
    {"pid", "\"8888\""},
    {"serial", "[\"SIM0001\", \"SIM0002\"]"},
    {"path", "[\"sim:0\"]"},
    {"count", "3"},
    {"format", "\"raw\""},
    {"tts-format", "\"raw\""},
    {"trust", "[\"keys/a.pub\"]"},
    {"revoke", "[\"keys/old.pub\"]"},
    {"trusted-keys-dir", "\"keys\""},
    {"revoked-keys-dir", "\"revoked\""},
    {"allow-older", "true"},
    {"port", "[\"9-1\", \"9-2\"]"},
    {"slots", "\"slots.txt\""},
    {"on-result", "\"label\""},
    {"on-result-timeout", "5"},
    {"log-dir", "\"logs\""},
    {"field", "[\"operator=ann\", \"lot=L7\"]"},
    {"unit-field", "[\"serial=0x9000:u32le\"]"},
    {"unit-range", "[\"serial=1-99\"]"},
    {"unit-list", "[]"},
    {"unit-block", "20"},
    {"sim-ports", "\"9-1,9-2\""},
    {"sim-serials", "\"SIM0001,SIM0002\""},
    {"dry-run", "true"},
    {"skip-unchanged", "true"},
    {"skip-blank", "true"},
    {"verify", "false"},
    {"json", "false"},
    {"no-progress", "true"},
    {"timing-report", "true"},
    {"record", "\"postgresql://station:s3cret@db.example/production\""},
    {"record-spool", "\"spool.jsonl\""},
    {"station-name", "\"line-3\""},
    {"status-listen", "\"127.0.0.1:9100\""},
    {"job", "\"job.json\""},
    {"simulate", "true"},
    {"sim-devices", "2"},
    {"sim-appear-after", "10"},
    {"sim-open-after", "10"},
    {"sim-fault", "[\"SIM0002/drop:page:3\"]"},
    {"sim-flash", "\"flash.bin\""},
    {"sim-flash-from", "\"from.bin\""},
    {"sim-timing", "\"usb-fs\""},
    {"sim-reboot-away", "100"},
};

}  // namespace

// Every station option can be set in the file; the command line wins; --print-config says where
// each setting came from, relative paths from the file's folder, the URI's password masked.
TEST_F(Service, ConfigurationSetsEveryKeyAndTheCommandLineWins) {
    const std::string help = run_process(kTool, {"station", "--help"}).out;
    std::istringstream lines(help);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("  --", 0) != 0) {
            continue;
        }
        const std::string key = l.substr(4, l.find_first_of(" =", 4) - 4);
        if (key != "help" && key != "config" && key != "print-config" && key != "sim-arrivals") {
            EXPECT_TRUE(kEveryKey.count(key)) << key << " is not set by the test's file";
        }
    }
    fs::create_directories(dir / "conf");
    std::ofstream file(path("conf/station.toml"));
    file << "# every key\n";
    for (const auto &[key, value] : kEveryKey) {
        file << key << " = " << value << "\n";
    }
    file << "image = \"img.bin\"\ntts = \"../tts.bin\"\ntoken = \"1MB\"\n";
    file.close();
    const ProcessResult r = run_process(kTool, {"station", "--config", path("conf/station.toml"),
                                                "--count", "7", "--print-config"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    unsigned line = 2;
    for (const auto &[key, value] : kEveryKey) {
        const std::string from =
            "  # file " + path("conf/station.toml") + ":" + std::to_string(line++) + "\n";
        if (key == "count") {
            EXPECT_TRUE(has(r.out, "\ncount = 7  # command line\n")) << r.out;
        } else if (key != "record") {
            EXPECT_TRUE(has(r.out, "\n" + key + " = ")) << key;
            EXPECT_TRUE(has(r.out.substr(r.out.find("\n" + key + " = ")), from)) << key;
        }
    }
    EXPECT_TRUE(has(r.out, "sim-flash = \"" + path("conf/flash.bin") + "\"")) << r.out;
    EXPECT_TRUE(has(r.out, "trust = [\"" + path("conf/keys/a.pub") + "\"]")) << r.out;
    EXPECT_TRUE(has(r.out, "image = \"" + path("conf/img.bin") + "\"")) << r.out;
    EXPECT_TRUE(has(r.out, "record = \"postgresql://station:")) << r.out;
    EXPECT_FALSE(has(r.out, "s3cret")) << r.out;
    EXPECT_TRUE(has(r.out, "sim-arrivals = \"\"  # default\n")) << r.out;
}

// A key unknown, of the wrong type or out of range: refused with the file, its line and the key
// before anything is sent.
TEST_F(Service, ConfigurationRefusalsNameTheFileLineAndKey) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cuont = 5", "key 'cuont' is not a station setting"},
        {"count = \"5\"", "key 'count' wants a whole number"},
        {"count = 0", "key 'count' 0 is not a number from 1 to 1000000"},
        {"format = \"zip\"", "key 'format' 'zip' is not one of raw, ihex, srec, elf"},
        {"serial = \"SIM0001\"", "key 'serial' wants an array of strings"},
        {"json = 1", "key 'json' wants true or false"},
        {"station-name = \"\"", "key 'station-name' is empty"},
        {"config = \"other.toml\"", "key 'config' is not a station setting"},
    };
    for (const auto &[setting, said] : cases) {
        std::ofstream(path("bad.toml")) << "# a station\nsimulate = true\n" << setting << "\n";
        const ProcessResult r = run_process(kTool, {"station", "--config", path("bad.toml"),
                                                    path("img.bin"), path("tts.bin"), "1MB"});
        EXPECT_EQ(r.exit_status, 2) << setting;
        EXPECT_TRUE(has(r.err, "hidiap: " + path("bad.toml") + ":3: " + said)) << r.err;
        EXPECT_FALSE(has(r.out, "[IAP]")) << setting;
    }
    std::ofstream(path("bad.toml")) << "count = [1,\n";
    const ProcessResult broken = run_process(kTool, {"station", "--config", path("bad.toml")});
    EXPECT_EQ(broken.exit_status, 2);
    EXPECT_TRUE(has(broken.err, "hidiap: " + path("bad.toml") + ":")) << broken.err;
    const ProcessResult update = run_process(
        kTool, {"update", "--config", path("bad.toml"), path("img.bin"), path("tts.bin"), "1MB"});
    EXPECT_EQ(update.exit_status, 2);
}

// A station run from its file alone: inputs and records beside the file.
TEST_F(Service, StationRunsFromItsConfigurationFile) {
    fs::create_directories(dir / "line");
    fs::copy_file(path("img.bin"), path("line/img.bin"));
    fs::copy_file(path("tts.bin"), path("line/tts.bin"));
    std::ofstream(path("line/station.toml"))
        << "simulate = true\ncount = 2\nsim-arrivals = \"0,200\"\nrecord = \"r.jsonl\"\n"
           "station-name = \"line-3\"\nimage = \"img.bin\"\ntts = \"tts.bin\"\ntoken = \"1MB\"\n";
    const ProcessResult r = run_process(kTool, {"station", "--config", path("line/station.toml")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "hidiap: station: 2 updated")) << r.err;
    std::ifstream records(path("line/r.jsonl"));
    const std::string text((std::istreambuf_iterator<char>(records)), {});
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_TRUE(has(text, "\"line-3\"")) << text;

    // The example installed with the package reads as it is (its files given here instead).
    const ProcessResult example =
        run_process(kTool, {"station", "--config",
                            std::string(HIDIAP_SOURCE_DIR) + "/packaging/examples/station.toml",
                            "--print-config", path("img.bin"), path("tts.bin"), "1MB"});
    EXPECT_EQ(example.exit_status, 0) << example.err;
    EXPECT_TRUE(has(example.out, "station-name = \"line-3\"  # file ")) << example.out;
}
