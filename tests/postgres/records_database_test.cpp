// Stations recording into a real PostgreSQL server, as operators run them: every field as
// stored, two stations at once, the server stopped in the middle of a run and started again, a
// spool cut short by a power loss, refusals before any device, and no password anywhere.
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "delay_proxy.h"
#include "formats/sha256.h"
#include "host/records/record_fields.h"
#include "host/records/records_table.h"
#include "pg_cluster.h"
#include "tool_fixture.h"

namespace {

using test_support::DelayProxy;
using test_support::PgCluster;
using test_support::PgRows;

std::string sha256_of(const std::vector<uint8_t> &bytes) {
    return formats::sha256_hex(bytes.data(), bytes.size());
}

class RecordsDatabase : public Tool {
  protected:
    void SetUp() override {
        Tool::SetUp();
        fs::create_directories(dir / "state");
        // The cluster is the process's: a test begins without the tables an earlier one made.
        if (!pg().running()) {
            pg().start();
        }
        pg().query(
            "SET client_min_messages = warning;DROP VIEW IF EXISTS hidiap_yield, "
            "hidiap_yield_by_work_order;"
            "DROP TABLE IF EXISTS hidiap_records, hidiap_schema, hidiap_unit_values, "
            "hidiap_unit_floors");
    }
    PgCluster &pg() { return PgCluster::shared(); }
    std::string station_uri(int port = 0) const {
        return PgCluster::shared().uri(PgCluster::kStation, PgCluster::kStationPassword,
                                       PgCluster::kDatabase, port);
    }
    std::string owner_uri() const {
        return PgCluster::shared().uri(PgCluster::kOwner, PgCluster::kOwnerPassword);
    }
    // The owner's set-up, and the rights a station needs.
    void set_up_tables() {
        const ProcessResult r = run_process(kTool, {"--record-setup", owner_uri()});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        pg().query(
            "GRANT SELECT ON hidiap_schema TO station;"
            "GRANT INSERT, SELECT ON hidiap_records TO station");
    }
    // The tables with the rights a station needs for unit values, and an image with a
    // placeholder at 0x9000.
    void set_up_unit_values() {
        set_up_tables();
        pg().query(
            "GRANT INSERT, SELECT, DELETE ON hidiap_unit_values TO station;"
            "GRANT SELECT, INSERT, UPDATE ON hidiap_unit_floors TO station");
        std::fill(image.begin() + 0x9000, image.begin() + 0x9010, 0xFF);
        write_file("img.bin", image);
    }
    // A station (or a plain update with --station omitted) on simulated boards, its spool in
    // this test's own state folder.
    ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) {
        args.insert(args.begin(), {"--simulate", "--no-wait"});
        args.insert(args.end(), {path("img.bin"), path("tts.bin"), "1MB"});
        options.env.push_back("XDG_STATE_HOME=" + path("state"));
        return run_process(kTool, args, options);
    }
    std::string spool_text() const {
        std::string all;
        for (const auto &entry : fs::directory_iterator(dir / "state" / "hidiap")) {
            std::ifstream in(entry.path());
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    PgRows rows(const std::string &columns, const std::string &order = "time, stored") {
        return pg().query("SELECT " + columns + " FROM hidiap_records ORDER BY " + order);
    }
    // Neither password ever shows, whatever the run printed.
    static void expect_no_password(const ProcessResult &r) {
        for (const char *pw : {PgCluster::kStationPassword, PgCluster::kOwnerPassword}) {
            EXPECT_EQ(r.out.find(pw), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
            EXPECT_EQ(r.screen.find(pw), std::string::npos) << r.screen;
        }
    }
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

}  // namespace

// Set up once by the owner (again: nothing to do), then one update's record holds every field as
// the JSON Lines record would, in the database's own types; the spool is left empty.
TEST_F(RecordsDatabase, EveryFieldAsStored) {
    set_up_tables();
    const ProcessResult again = run_process(kTool, {"--record-setup", owner_uri()});
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_NE(again.out.find("schema " + std::to_string(host::kRecordsSchemaVersion) +
                             " is in place; nothing to do"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("postgresql://owner:***@127.0.0.1:"), std::string::npos) << again.out;

    const ProcessResult r = run({"--record", station_uri(), "--station-name", "bench-3",
                                 "--sim-flash", path("flash.bin"), "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    expect_no_password(r);
    const PgRows stored = rows(
        "id::text, station, tool_version, device_path, serial, manufacturer, product, "
        "image_path, image_size, image_sha256, tts_path, tts_size, tts_sha256, token, outcome, "
        "cause, reason, bytes_programmed, seconds > 0, image_crc, tts_crc, firmware_version, "
        "signature_key_id, trusted_comment, security_counter, "
        "abs(extract(epoch FROM stored - time)) < 60");
    ASSERT_EQ(stored.size(), 1u);
    const auto &row = stored[0];
    const std::vector<uint8_t> flash = test_support::expected_flash(image, tts, 0x80000);
    const std::vector<std::optional<std::string>> expected = {
        std::nullopt,  // the id: checked below
        "bench-3",
        std::nullopt,  // the version: checked below
        "sim:1",
        "SIM0001",
        "hidiap",
        "Simulated IAP device",
        path("img.bin"),
        "40000",
        sha256_of(image),
        path("tts.bin"),
        "1000",
        sha256_of(tts),
        "1MB",
        "success",
        std::nullopt,
        std::nullopt,
        "8448",
        "t",
        jamcrc_hex(flash, 0x8000, 7424),
        jamcrc_hex(flash, 0x80000, 1024),
        std::nullopt,
        std::nullopt,
        std::nullopt,
        "0",
        "t"};
    ASSERT_EQ(row.size(), expected.size());
    for (size_t i = 1; i < row.size(); i++) {
        if (i != 2) {
            EXPECT_EQ(row[i], expected[i]) << "column " << i;
        }
    }
    ASSERT_TRUE(row[0] && row[2]);
    EXPECT_EQ(row[0]->size(), 36u);
    EXPECT_EQ((*row[0])[14], '4');
    EXPECT_FALSE(row[2]->empty());
    EXPECT_EQ(spool_text(), "");
    const PgRows yield = pg().query(
        "SELECT station, updated, current, failed, boards, yield_percent FROM hidiap_yield");
    ASSERT_EQ(yield.size(), 1u);
    EXPECT_EQ(yield[0], (test_support::PgRow{"bench-3", "1", "0", "0", "1", "100.0"}));
}

// Two stations at once on one machine, each with its own spool file: every board once.
TEST_F(RecordsDatabase, TwoStationsAtOnceEveryBoardOnce) {
    set_up_tables();
    const std::vector<std::string> station = {
        "--station", "--count", "4", "--sim-arrivals", "0,100,200,300", "--record", station_uri()};
    ProcessResult a;
    ProcessResult b;
    std::thread other([&] {
        std::vector<std::string> args = station;
        args.insert(args.end(), {"--station-name", "east"});
        a = run(args);
    });
    std::vector<std::string> args = station;
    args.insert(args.end(), {"--station-name", "west"});
    b = run(args);
    other.join();
    ASSERT_EQ(a.exit_status, 0) << a.err;
    ASSERT_EQ(b.exit_status, 0) << b.err;
    const PgRows stored = rows("station, serial, outcome", "station, serial");
    ASSERT_EQ(stored.size(), 8u);
    for (size_t i = 0; i < stored.size(); i++) {
        const std::string serial = "SIM000" + std::to_string(i % 4 + 1);
        EXPECT_EQ(stored[i], (test_support::PgRow{i < 4 ? "east" : "west", serial, "success"}));
    }
    EXPECT_EQ(pg().query("SELECT count(DISTINCT id) FROM hidiap_records")[0][0], "8");
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir / "state" / "hidiap")) {
        files += entry.path().extension() == ".spool";
    }
    EXPECT_EQ(files, 2u);
}

// The server stops after the first board's record and starts again a little later: every board
// is still updated and reported, the station says once that the database is away and once that
// it took what waited, and each record is stored exactly once, in the boards' order.
TEST_F(RecordsDatabase, ServerStoppedInTheMiddleAndStartedAgain) {
    set_up_tables();
    ProcessResult r;
    std::thread station([&] {
        r = run({"--station", "--count", "6", "--sim-arrivals", "0,700,1400,2100,2800,3500",
                 "--record", station_uri()});
    });
    for (int i = 0; i < 200 && rows("id").empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pg().stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pg().start();
    station.join();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    expect_no_password(r);
    EXPECT_NE(r.err.find("hidiap: station: 6 updated, 0 current, 0 failed"), std::string::npos)
        << r.err;
    EXPECT_EQ(count_of(r.err, "is away ("), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "that waited"), 1u) << r.err;
    EXPECT_EQ(r.err.find("waiting for the database"), std::string::npos) << r.err;
    const PgRows stored = rows("serial", "stored");
    ASSERT_EQ(stored.size(), 6u);
    for (size_t i = 0; i < stored.size(); i++) {
        EXPECT_EQ(stored[i][0], "SIM000" + std::to_string(i + 1));
    }
    EXPECT_EQ(spool_text(), "");
}

// A server that cannot be reached at the start is no refusal: the boards are updated, the status
// block counts the records that wait, the end says where they are, and the next run's start
// sends them first.
TEST_F(RecordsDatabase, UnreachableAtTheStartRecordsWaitForTheNextRun) {
    set_up_tables();
    pg().stop();
    ProcessOptions terminal;
    terminal.terminal = true;
    terminal.stdout_to_pipe = true;
    const ProcessResult r =
        run({"--station", "--count", "2", "--sim-arrivals", "0,400", "--record", station_uri()},
            terminal);
    EXPECT_EQ(r.exit_status, 0) << r.screen;
    expect_no_password(r);
    EXPECT_NE(r.screen.find("cannot be reached"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("records: 2 waiting for the database"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("hidiap: --record: 2 records waiting for the database "
                            "postgresql://station:***@127.0.0.1:"),
              std::string::npos)
        << r.screen;
    EXPECT_EQ(count_of(spool_text(), "\n"), 2u);

    pg().start();
    const ProcessResult next = run({"--record", station_uri(), "--station-name", "next"});
    ASSERT_EQ(next.exit_status, 0) << next.err;
    EXPECT_NE(next.err.find("2 records left by an earlier run go to the database first"),
              std::string::npos)
        << next.err;
    const PgRows stored = rows("serial, station", "stored");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0][0], "SIM0001");
    EXPECT_EQ(stored[1][0], "SIM0002");
    EXPECT_EQ(stored[2][1], "next");
    EXPECT_EQ(spool_text(), "");
}

// A power loss cut the spool's last record short: the whole ones are sent, the cut one is said
// and left out, and a record sent twice (already stored, still in the spool) is stored once.
TEST_F(RecordsDatabase, SpoolCutShortByAPowerLoss) {
    set_up_tables();
    const std::string spool = path("line.spool");
    pg().stop();
    ASSERT_EQ(run({"--record", station_uri(), "--record-spool", spool}).exit_status, 0);
    pg().start();
    std::string first_line;
    std::getline(std::ifstream(spool), first_line);
    // Stored already, as if the commit's answer had been lost before the spool was emptied.
    std::ofstream(spool, std::ios::app) << first_line << "\n" << first_line.substr(0, 40);
    const ProcessResult r = run({"--record", station_uri(), "--record-spool", spool});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("line 3 is not a whole record (cut short, perhaps by a power loss)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rows("id").size(), 2u);
    EXPECT_EQ(fs::file_size(spool), 0u);
}

// What cannot work is refused with status 2 before any device: nothing is written to a board,
// the line names the cause, and the URI shows no password.
TEST_F(RecordsDatabase, ConfigurationErrorsAreRefusedBeforeAnyDevice) {
    const auto refused = [this](const std::string &uri, const std::string &cause) {
        const ProcessResult r = run({"--record", uri, "--sim-flash", path("flash.bin")});
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was sent to a device"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("[IAP]"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(path("flash.bin")));
        expect_no_password(r);
    };
    refused(station_uri(),
            "the table hidiap_records is missing and role 'station' may not create it: run "
            "'hidiap --record-setup URI'");
    set_up_tables();
    refused(pg().uri(PgCluster::kStation, "not-the-password"),
            "password authentication failed for user \"station\"");
    refused(pg().uri(PgCluster::kStation, PgCluster::kStationPassword) + "?sslmode=bogus",
            "not a usable database URI: invalid sslmode value: \"bogus\"");
    refused(
        "postgresql://station:" + std::string(PgCluster::kStationPassword) + "@127.0.0.1:54x/line",
        "not a usable database URI: invalid port number: \"54x\"");
    pg().query("REVOKE INSERT ON hidiap_records FROM station");
    refused(station_uri(), "role 'station' may not insert into hidiap_records");
    pg().query("INSERT INTO hidiap_schema (version) VALUES (99)");
    refused(station_uri(),
            "the records table is of schema version 99, which this hidiap does "
            "not know (it knows up to " +
                std::to_string(host::kRecordsSchemaVersion) + ")");
    // Nor does a command-line error repeat a password.
    const ProcessResult bad = run_process(kTool, {"--format", owner_uri()});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_NE(bad.err.find("owner:***@"), std::string::npos) << bad.err;
    expect_no_password(bad);
}

// The figures of the closing note: from a board's last answer to its record committed, with the
// server on this machine and with 20 ms of round trip in front of it. Printed, not judged.
TEST_F(RecordsDatabase, RecordLatencyFigures) {
    set_up_tables();
    DelayProxy delayed(pg().port(), std::chrono::milliseconds(10));
    for (const int port : {0, delayed.port()}) {
        const ProcessResult r = run(
            {"--station", "--count", "5", "--sim-arrivals", "0,300,600,900,1200", "--timing-report",
             "--record", station_uri(port), "--station-name", port == 0 ? "local" : "delayed"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // Every board's record arrived, once: the figures are of records that were stored.
        const PgRows stored =
            pg().query(std::string("SELECT serial FROM hidiap_records WHERE station = '") +
                       (port == 0 ? "local" : "delayed") + "' ORDER BY serial");
        ASSERT_EQ(stored.size(), 5u) << r.err;
        for (size_t i = 0; i < stored.size(); i++) {
            EXPECT_EQ(stored[i][0], "SIM000" + std::to_string(i + 1));
        }
        EXPECT_EQ(spool_text(), "");
        std::vector<double> durable;
        std::vector<double> committed;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            const size_t d = line.find("last event to record durable ");
            const size_t c = line.find("kept to committed in the database ");
            if (d != std::string::npos) {
                durable.push_back(std::stod(line.substr(d + 29)));
            } else if (c != std::string::npos) {
                committed.push_back(std::stod(line.substr(c + 34)));
            }
        }
        ASSERT_EQ(durable.size(), 5u) << r.err;
        ASSERT_EQ(committed.size(), 5u) << r.err;
        std::sort(durable.begin(), durable.end());
        std::sort(committed.begin(), committed.end());
        std::printf(
            "record latency, %s: last answer to spooled median %.3f ms (max %.3f), "
            "kept to committed median %.3f ms (max %.3f)\n",
            port == 0 ? "local server" : "20 ms round trip", durable[2], durable[4], committed[2],
            committed[4]);
    }
}

// No password shows, whatever form the target takes: a scheme in capitals is a URI like any
// other (for the set-up and for the records), a libpq key=value string is refused with a
// sentence that asks for a URI, and a URI whose user part holds an unencoded '@' is refused
// before libpq could show the rest of the password as a host name.
TEST_F(RecordsDatabase, NoPasswordShowsWhateverFormTheTargetTakes) {
    const std::string owner = owner_uri();
    const std::string upper_owner = "POSTGRESQL" + owner.substr(owner.find("://"));
    const ProcessResult setup = run_process(kTool, {"--record-setup", upper_owner});
    EXPECT_EQ(setup.exit_status, 0) << setup.err;
    EXPECT_NE(setup.out.find("POSTGRESQL://owner:***@127.0.0.1:"), std::string::npos) << setup.out;
    expect_no_password(setup);
    pg().query(
        "GRANT SELECT ON hidiap_schema TO station;"
        "GRANT INSERT, SELECT ON hidiap_records TO station");

    const std::string station = station_uri();
    const ProcessResult upper =
        run({"--record", "PostgreSQL" + station.substr(station.find("://"))});
    EXPECT_EQ(upper.exit_status, 0) << upper.err;
    expect_no_password(upper);
    EXPECT_EQ(rows("serial").size(), 1u);

    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pg().port()) +
                                 " dbname=line user=owner password=" + PgCluster::kOwnerPassword;
    const ProcessResult kv_setup = run_process(kTool, {"--record-setup", conninfo});
    EXPECT_EQ(kv_setup.exit_status, 2);
    EXPECT_NE(kv_setup.err.find("password=***: it is a libpq connection string: give the "
                                "database as a postgresql:// URI"),
              std::string::npos)
        << kv_setup.err;
    expect_no_password(kv_setup);

    const ProcessResult kv_record = run({"--record", conninfo, "--sim-flash", path("flash.bin")});
    EXPECT_EQ(kv_record.exit_status, 2);
    EXPECT_FALSE(fs::exists(conninfo));
    EXPECT_FALSE(fs::exists(path("flash.bin")));
    expect_no_password(kv_record);

    const ProcessResult at =
        run({"--record",
             "postgresql://station:a@b@c5@127.0.0.1:" + std::to_string(pg().port()) + "/line",
             "--sim-flash", path("flash.bin")});
    EXPECT_EQ(at.exit_status, 2);
    EXPECT_NE(at.err.find("postgresql://station:***@127.0.0.1:"), std::string::npos) << at.err;
    EXPECT_NE(at.err.find("as %40"), std::string::npos) << at.err;
    for (const char *part : {"b@c5", "a@b"}) {
        EXPECT_EQ(at.err.find(part), std::string::npos) << at.err;
    }
    EXPECT_FALSE(fs::exists(path("flash.bin")));
}

// A device as the spool would be read without end (/dev/zero never ends, /dev/full neither):
// refused at once, before any board.
TEST_F(RecordsDatabase, SpoolThatIsNoRegularFileIsRefusedAtOnce) {
    set_up_tables();
    for (const char *device : {"/dev/full", "/dev/zero"}) {
        ProcessOptions limited;
        limited.limit = std::chrono::seconds(20);
        const ProcessResult r = run(
            {"--record", station_uri(), "--record-spool", device, "--sim-flash", path("flash.bin")},
            limited);
        EXPECT_FALSE(r.timed_out) << device;
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(
            r.err.find(std::string("spool '") + device + "': it is a device, not a regular file"),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(path("flash.bin")));
    }
}

// A spool line the server refuses for what it holds (a time that is none) is set aside in a file
// of its own, said once, and never sent again; the records around it are stored and the
// database is not taken for away. A name that is no UTF-8 (the byte 0xFF) is stored as the
// spool holds it, with U+FFFD in its place.
TEST_F(RecordsDatabase, ARecordRefusedForItsContentIsSetAsideAndTheOthersGoOn) {
    set_up_tables();
    const std::string spool = path("line.spool");
    pg().stop();
    ASSERT_EQ(run({"--record", station_uri(), "--record-spool", spool}).exit_status, 0);
    pg().start();
    std::string good;
    std::getline(std::ifstream(spool), good);
    std::string bad = good;
    const size_t time = bad.find("\"time\":\"");
    ASSERT_NE(time, std::string::npos);
    bad.replace(time + 8, bad.find('"', time + 8) - time - 8, "not a time");
    bad.replace(bad.find("\"id\":\"") + 6, 8, "00000000");
    std::ofstream(spool, std::ios::app) << bad << "\n";

    const std::string odd_image = path("img-\xff.bin");
    fs::copy_file(path("img.bin"), odd_image);
    const ProcessResult r = run({"--record", station_uri(), "--record-spool", spool, "--station",
                                 "--count", "2", "--sim-arrivals", "0,400"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "for what it holds (invalid input syntax for type timestamp"), 1u)
        << r.err;
    EXPECT_NE(
        r.err.find("it is set aside in '" + spool + ".refused', and the records after it go on"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("is away"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("waiting for the database"), std::string::npos) << r.err;
    EXPECT_EQ(rows("id").size(), 3u);
    std::string refused;
    std::getline(std::ifstream(spool + ".refused"), refused);
    EXPECT_EQ(refused + "\n", bad + "\n");
    EXPECT_EQ(fs::file_size(spool), 0u);

    ProcessOptions options;
    options.env.push_back("XDG_STATE_HOME=" + path("state"));
    const ProcessResult odd = run_process(
        kTool,
        {"--simulate", "--no-wait", "--record", station_uri(), odd_image, path("tts.bin"), "1MB"},
        options);
    ASSERT_EQ(odd.exit_status, 0) << odd.err;
    EXPECT_EQ(odd.err.find("is away"), std::string::npos) << odd.err;
    EXPECT_EQ(odd.err.find("waiting for the database"), std::string::npos) << odd.err;
    const PgRows stored =
        pg().query("SELECT image_path FROM hidiap_records WHERE image_path LIKE '%img-%'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], path("img-\xef\xbf\xbd.bin"));
}

// A database of schema 1 is upgraded by records setup; then the board's successes in it refuse
// older firmware (a lower security counter even with --allow-older), and a database that cannot
// be read refuses the board with cause record, nothing sent.
TEST_F(RecordsDatabase, OlderFirmwareIsRefusedByTheBoardsRecordsAndUnreadableRecordsRefuseIt) {
    pg().query(
        "CREATE TABLE hidiap_schema (version integer NOT NULL, changed timestamptz NOT NULL "
        "DEFAULT now());" +
        host::postgres_migration(1) + "INSERT INTO hidiap_schema (version) VALUES (1)");
    const ProcessResult upgraded = run_process(kTool, {"records", "setup", owner_uri()});
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.err;
    EXPECT_NE(upgraded.out.find("schema upgraded from 1 to " +
                                std::to_string(host::kRecordsSchemaVersion)),
              std::string::npos)
        << upgraded.out;
    pg().query(
        "GRANT SELECT ON hidiap_schema TO station;"
        "GRANT INSERT, SELECT ON hidiap_records TO station");
    for (const auto &[zip, version, counter] :
         {std::tuple<const char *, const char *, const char *>{"v2.zip", "2.0.0", "2"},
          {"v1.zip", "1.0.0", "2"},
          {"c1.zip", "3.0.0", "1"}}) {
        ASSERT_EQ(run_process(kTool, {"package", "make", path(zip), "--fw-version", version,
                                      "--security-counter", counter, path("img.bin"),
                                      path("tts.bin"), "1MB"})
                      .exit_status,
                  0);
    }
    const auto update = [&](const char *zip, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"update", "--simulate", "--no-wait", "--record",
                                         station_uri()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path(zip));
        ProcessOptions options;
        options.env.push_back("XDG_STATE_HOME=" + path("state"));
        return run_process(kTool, args, options);
    };
    ASSERT_EQ(update("v2.zip").exit_status, 0);
    const ProcessResult older = update("v1.zip");
    EXPECT_EQ(older.exit_status, 1);
    EXPECT_NE(older.err.find("downgrade: the package's firmware version 1.0.0 is older than 2.0.0"),
              std::string::npos)
        << older.err;
    EXPECT_EQ(update("v1.zip", {"--allow-older"}).exit_status, 0);
    const ProcessResult lower = update("c1.zip", {"--allow-older"});
    EXPECT_EQ(lower.exit_status, 1);
    EXPECT_NE(lower.err.find("security counter is 1, lower than 2"), std::string::npos)
        << lower.err;
    EXPECT_EQ(rows("outcome, coalesce(cause, ''), security_counter::text, bytes_programmed::text"),
              (PgRows{{"success", "", "2", "8448"},
                      {"failed", "downgrade", "2", "0"},
                      {"success", "", "2", "8448"},
                      {"failed", "downgrade", "1", "0"}}));
    // The server is away: the board's records cannot be read, so it is refused, and its own
    // record waits in the spool as any other.
    pg().stop();
    const ProcessResult unread = update("v2.zip");
    pg().start();
    EXPECT_EQ(unread.exit_status, 1);
    EXPECT_NE(unread.err.find("update failed (refused): its records in 'postgresql://station:***@"),
              std::string::npos)
        << unread.err;
    expect_no_password(unread);
    EXPECT_NE(spool_text().find("\"outcome\":\"failed\",\"cause\":\"record\""), std::string::npos)
        << spool_text();
}

// Two stations share a job of two boards through one server: the second takes only what the
// first left, though three boards wait for it.
TEST_F(RecordsDatabase, TwoStationsSharingAJobStopAtItsCount) {
    set_up_tables();
    ASSERT_EQ(run_process(kTool, {"key", "make", path("vendor"), "--unencrypted"}).exit_status, 0);
    fs::create_directories(dir / "trusted");
    fs::copy_file(path("vendor.pub"), dir / "trusted" / "vendor.pub");
    ASSERT_EQ(run_process(kTool, {"package", "make", path("fw.zip"), "--sign", path("vendor.key"),
                                  path("img.bin"), path("tts.bin"), "1MB"})
                  .exit_status,
              0);
    ASSERT_EQ(run_process(kTool, {"job", "make", path("job.json"), "--package", path("fw.zip"),
                                  "--count", "2", "--for-station", "line-1", "--for-station",
                                  "line-2", "--sign", path("vendor.key")})
                  .exit_status,
              0);
    const auto station = [&](const char *name, std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "station",        "--simulate",     "--record", station_uri(),        "--job",
            path("job.json"), "--station-name", name,       "--trusted-keys-dir", path("trusted")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path("fw.zip"));
        ProcessOptions options;
        options.env.push_back("XDG_STATE_HOME=" + path("state"));
        return run_process(kTool, args, options);
    };
    const ProcessResult first = station("line-1", {"--count", "1", "--sim-arrivals", "0"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    const ProcessResult second = station("line-2", {"--sim-arrivals", "0,200,400"});
    ASSERT_EQ(second.exit_status, 0) << second.err;
    const std::vector<uint8_t> job = read_file("job.json");
    EXPECT_EQ(rows("station, outcome, job"), (PgRows{{"line-1", "success", sha256_of(job)},
                                                     {"line-2", "success", sha256_of(job)}}));
    const ProcessResult third = station("line-1", {"--sim-arrivals", "0"});
    EXPECT_EQ(third.exit_status, 2);
    EXPECT_NE(third.err.find("has no boards left: 2 of 2 were updated"), std::string::npos)
        << third.err;
}

// Two stations allocate unit values from one server at once, in small blocks: every board holds
// its own serial number, the one its record names, and no value went to two boards.
TEST_F(RecordsDatabase, TwoStationsAllocatingUnitValuesNeverShareOne) {
    set_up_unit_values();
    const auto station = [&](const std::string &name) {
        return run({"--station", "--count", "4", "--sim-arrivals", "0,100,200,300", "--record",
                    station_uri(), "--station-name", name, "--unit-field", "serial=0x9000:u32le",
                    "--unit-range", "serial=5000-5999", "--unit-block", "2", "--sim-flash",
                    path(name + ".bin")});
    };
    ProcessResult east;
    std::thread other([&] { east = station("east"); });
    const ProcessResult west = station("west");
    other.join();
    ASSERT_EQ(east.exit_status, 0) << east.err;
    ASSERT_EQ(west.exit_status, 0) << west.err;
    const PgRows stored = rows("station, serial, units->>'serial'", "station, serial");
    ASSERT_EQ(stored.size(), 8u);
    std::set<std::string> values;
    for (const test_support::PgRow &row : stored) {
        std::printf("%s %s %s\n", row[0]->c_str(), row[1]->c_str(), row[2]->c_str());
        EXPECT_TRUE(values.insert(row[2].value_or("")).second) << *row[2] << " went to two boards";
        const std::vector<uint8_t> flash = read_file(*row[0] + "." + *row[1] + ".bin");
        ASSERT_GE(flash.size(), 0x9004u);
        const uint32_t held = flash[0x9000] | flash[0x9001] << 8 | flash[0x9002] << 16 |
                              static_cast<uint32_t>(flash[0x9003]) << 24;
        EXPECT_EQ(std::to_string(held), *row[2]) << *row[0] << " " << *row[1];
    }
    // What was reserved and not used went back: the next free value follows the eight.
    EXPECT_EQ(pg().query("SELECT count(*) FROM hidiap_unit_values")[0][0], "8");
}

// The server goes away while boards come: the block reserved ahead carries the line, a board
// that finds it spent waits for the server, and when it is back nothing has been given twice.
TEST_F(RecordsDatabase, UnitValuesThroughAServerOutageAreNeverDoubled) {
    set_up_unit_values();
    ProcessResult r;
    std::thread station([&] {
        r = run({"--station", "--count", "6", "--sim-arrivals", "0,700,1400,2100,2800,3500",
                 "--record", station_uri(), "--unit-field", "serial=0x9000:u32le", "--unit-range",
                 "serial=5000-5999", "--unit-block", "4"});
    });
    for (int i = 0; i < 200 && rows("id").empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pg().stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    pg().start();
    station.join();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const PgRows stored = rows("serial, outcome, units->>'serial'", "serial");
    ASSERT_EQ(stored.size(), 6u) << r.err;
    std::set<std::string> values;
    for (const test_support::PgRow &row : stored) {
        EXPECT_EQ(row[1], "success");
        EXPECT_TRUE(values.insert(row[2].value_or("")).second) << *row[2] << " went to two boards";
    }
}

// A database of schema 4 is upgraded by records setup in one step: its rows kept, the record's
// units a jsonb column, and the tables of unit values made.
TEST_F(RecordsDatabase, SchemaFourIsUpgradedWithUnitsAndTheTablesOfValues) {
    std::string steps =
        "CREATE TABLE hidiap_schema (version integer NOT NULL, changed timestamptz NOT NULL "
        "DEFAULT now());";
    for (int v = 1; v <= 4; v++) {
        steps += host::postgres_migration(v);
    }
    pg().query(steps +
               "INSERT INTO hidiap_schema (version) VALUES (4);"
               "INSERT INTO hidiap_records (id, time, station, tool_version, serial, outcome) "
               "VALUES ('6f1d0c1e-0d55-4d36-9d5c-2f0a8f7b3c11', '2026-12-08T10:00:00Z', 'bench', "
               "'0.9', 'OLD1', 'success')");
    const ProcessResult upgraded = run_process(kTool, {"records", "setup", owner_uri()});
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.err;
    EXPECT_NE(upgraded.out.find("schema upgraded from 4 to 5"), std::string::npos) << upgraded.out;
    const PgRows columns = pg().query(
        "SELECT table_name || '.' || column_name || ' ' || data_type FROM "
        "information_schema.columns WHERE table_name IN ('hidiap_unit_values', "
        "'hidiap_unit_floors') OR (table_name = 'hidiap_records' AND column_name = 'units') "
        "ORDER BY table_name, ordinal_position");
    std::string described;
    for (const auto &row : columns) {
        described += row[0].value_or("NULL") + "\n";
    }
    EXPECT_EQ(described,
              "hidiap_records.units jsonb\n"
              "hidiap_unit_floors.field text\n"
              "hidiap_unit_floors.range_first bigint\n"
              "hidiap_unit_floors.floor bigint\n"
              "hidiap_unit_values.field text\n"
              "hidiap_unit_values.number bigint\n"
              "hidiap_unit_values.station text\n"
              "hidiap_unit_values.reserved_at timestamp with time zone\n");
    EXPECT_EQ(rows("serial, units"), (PgRows{{"OLD1", std::nullopt}}));
    EXPECT_EQ(pg().query("SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                         "hidiap_schema")[0][0],
              "4,5");
}

// What taking a board's values costs: from the block, and when the take reserves the next block,
// on a local server and behind a 20 ms round trip.
TEST_F(RecordsDatabase, UnitAllocationFigures) {
    set_up_unit_values();
    DelayProxy delayed(pg().port(), std::chrono::milliseconds(10));
    for (const int port : {0, delayed.port()}) {
        const ProcessResult r = run(
            {"--station", "--count", "8", "--sim-devices", "8", "--timing-report", "--record",
             station_uri(port), "--station-name", port == 0 ? "local" : "delayed", "--unit-field",
             "serial=0x9000:u32le", "--unit-range", "serial=1-100000", "--unit-block", "4"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::vector<double> from_block;
        std::vector<double> reserving;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("unit values: taken in ");
            if (at != std::string::npos) {
                (line.find("reserving") == std::string::npos ? from_block : reserving)
                    .push_back(std::stod(line.substr(at + 22)));
            }
        }
        ASSERT_EQ(from_block.size() + reserving.size(), 8u) << r.err;
        // Blocks of 4, the next asked for at 2 left: the first board's take, then one in four.
        EXPECT_EQ(reserving.size(), 3u) << r.err;
        std::sort(from_block.begin(), from_block.end());
        std::sort(reserving.begin(), reserving.end());
        std::printf(
            "unit values, %s: a take from the block median %.3f ms (max %.3f), a take "
            "that reserves the next block median %.3f ms (max %.3f)\n",
            port == 0 ? "local server" : "20 ms round trip", from_block[from_block.size() / 2],
            from_block.back(), reserving[reserving.size() / 2], reserving.back());
    }
}
