// What the records carry: the SHA-256 of each input file, a record's line and its time, the
// spool that keeps them on the station's disk while the database is away (read a piece at a
// time, however large), and never a database's password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/sha256.h"
#include "host/records/database_uri.h"
#include "host/records/record_json.h"
#include "host/records/record_notes.h"
#include "host/records/record_spool.h"
#include "record_samples.h"
#include "test_env.h"

namespace {

std::string sha_of(const std::string &text) {
    return formats::sha256_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

}  // namespace

// The published vectors, and lengths around the padding's block boundary (55, 56, 64 bytes).
TEST(Sha256, PublishedVectorsAndBlockBoundaries) {
    EXPECT_EQ(sha_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha_of(std::string(55, 'a')),
              "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    EXPECT_EQ(sha_of(std::string(64, 'a')),
              "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
    EXPECT_EQ(sha_of(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(DatabaseUri, PasswordsAreMaskedWhereverTheyStand) {
    using host::mask_passwords;
    EXPECT_EQ(mask_passwords("postgresql://station:s3cret@db.line:5432/line"),
              "postgresql://station:***@db.line:5432/line");
    EXPECT_EQ(mask_passwords("postgres://u:p@h/d?sslmode=require&password=x2&connect_timeout=3"),
              "postgres://u:***@h/d?sslmode=require&password=***&connect_timeout=3");
    // Unencoded '/', '?' and '@' in a password, and text around several URIs.
    EXPECT_EQ(mask_passwords("cannot use 'postgresql://u:a/b?c@h/d' or postgres://v:w@x/y."),
              "cannot use 'postgresql://u:***@h/d' or postgres://v:***@x/y.");
    EXPECT_EQ(mask_passwords("postgresql://station:a@b@c5@127.0.0.1:5432/line"),
              "postgresql://station:***@127.0.0.1:5432/line");
    // The scheme in any case; the key's password, and the TLS key's.
    EXPECT_EQ(mask_passwords("POSTGRES://station:pw@h/d?SSLPASSWORD=k"),
              "POSTGRES://station:***@h/d?SSLPASSWORD=***");
    // libpq's key=value strings: quoted values (with an escaped quote) and blanks around '='.
    EXPECT_EQ(mask_passwords("host=127.0.0.1 password=pw dbname=line"),
              "host=127.0.0.1 password=*** dbname=line");
    EXPECT_EQ(mask_passwords("'host=a password = 'p\\'w x' sslpassword=k'"),
              "'host=a password = *** sslpassword=***");
    // Nothing to mask: as it was.
    for (const char *same :
         {"postgresql://station@h/line", "postgresql:///line?host=/run/pg", "records.sqlite",
          "postgresql://h/d?user=a@b", "nopassword=x", "passfile=/home/op/.pgpass"}) {
        EXPECT_EQ(mask_passwords(same), same);
    }
    EXPECT_EQ(mask_passwords("postgresql://h/d?user=a@b&password=pw"),
              "postgresql://h/d?user=a@b&password=***");
}

// A database is a URI whatever the scheme's case; a libpq key=value string is told from a file
// name (and refused by the writers); libpq gets the scheme in lower case.
TEST(DatabaseUri, TargetsAreToldApart) {
    for (const char *uri : {"postgresql://h/d", "PostgreSQL://h/d", "POSTGRES://u:p@h/d"}) {
        EXPECT_TRUE(host::is_postgres_uri(uri)) << uri;
        EXPECT_FALSE(host::is_connection_string(uri)) << uri;
    }
    EXPECT_EQ(host::normalised_uri("POSTGRES://U:P@H/D"), "postgres://U:P@H/D");
    for (const char *conninfo :
         {"host=127.0.0.1 port=5432 dbname=line password=pw", "dbname = x.jsonl", "service=line"}) {
        EXPECT_TRUE(host::is_connection_string(conninfo)) << conninfo;
    }
    for (const char *file : {"r.jsonl", "a=b.jsonl", "/tmp/x=y/r.db", "postgresql.jsonl", ""}) {
        EXPECT_FALSE(host::is_postgres_uri(file)) << file;
        EXPECT_FALSE(host::is_connection_string(file)) << file;
    }
    EXPECT_EQ(host::uri_password("postgresql://u:p%40q@h/d"), "p@q");
    EXPECT_EQ(host::uri_password("postgresql://u@h/d"), std::nullopt);
}

// Every field, each with a value of its own, survives the line; a line cut short or missing a
// required field is no record; a line of an earlier schema (fewer fields) is read with the
// missing ones empty.
TEST(RecordJson, EveryFieldSurvivesTheLine) {
    const host::DeviceRecord r = test_support::distinct_record();
    const std::string line = host::record_json_line(r);
    for (const host::RecordField &f : host::record_fields()) {
        EXPECT_NE(line.find("\"" + std::string(f.name) + "\":"), std::string::npos) << f.name;
    }
    const base::Result<host::DeviceRecord> back = host::record_from_json_line(line);
    ASSERT_TRUE(back.ok()) << back.message();
    test_support::expect_same_record(r, *back, "the JSON line");
    EXPECT_EQ(host::record_json_line(*back), line);

    EXPECT_FALSE(host::record_from_json_line(line.substr(0, line.size() / 2)).ok());
    const auto without_outcome = host::record_from_json_line(
        R"({"id":"x","time":"2026-12-09T04:40:05.123Z","station":"s","tool_version":"1"})");
    ASSERT_FALSE(without_outcome.ok());
    EXPECT_NE(without_outcome.message().find("outcome"), std::string::npos);
    const auto earlier = host::record_from_json_line(
        R"({"id":"x","time":"t","station":"s","tool_version":"1","outcome":"success"})");
    ASSERT_TRUE(earlier.ok()) << earlier.message();
    EXPECT_EQ(earlier->image_size, 0u);
    EXPECT_FALSE(earlier->image_crc.has_value());
    EXPECT_FALSE(host::record_from_json_line(
                     R"({"id":"x","time":"t","station":"s","tool_version":"1","outcome":"success",)"
                     R"("image_size":"big"})")
                     .ok());
}

// The run's fields and the board's units are objects in the line, and only an object of texts
// is a record's fields.
TEST(RecordJson, FieldsAreAnObjectOfTexts) {
    host::DeviceRecord r = test_support::distinct_record();
    r.fields = host::record_fields_object({{"work_order", "WO-1"}, {"lot", "7"}});
    r.units = host::record_fields_object({{"serial", "1000000"}, {"mac", "02:00:00:00:00:01"}});
    const std::string line = host::record_json_line(r);
    EXPECT_NE(line.find(R"("fields":{"lot":"7","work_order":"WO-1"})"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("units":{"mac":"02:00:00:00:00:01","serial":"1000000"})"),
              std::string::npos)
        << line;
    EXPECT_EQ(host::record_from_json_line(line)->units, r.units);
    const std::string head = R"({"id":"x","time":"t","station":"s","tool_version":"1",)"
                             R"("outcome":"success","fields":)";
    EXPECT_TRUE(host::record_from_json_line(head + "null}").ok());
    EXPECT_EQ(host::record_from_json_line(head + "null}")->fields, "");
    for (const char *bad : {R"("lot=7")", R"(["7"])", R"({"lot":7})", R"({"a":{"b":"c"}})"}) {
        EXPECT_FALSE(host::record_from_json_line(head + bad + "}").ok()) << bad;
    }
}

// A writer's thread may be saying a line when the station takes its notes back; the station is
// destroyed next, so taking them back waits for the line to be said.
TEST(WriterNotes, TakingTheNotesBackWaitsForALineBeingSaid) {
    std::atomic<bool> entered{false};
    std::atomic<bool> said{false};
    host::WriterNotes notes([&](const std::string &) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        said = true;
    });
    std::thread writer([&] { notes.say("hidiap: records: back\n"); });
    while (!entered) {
        std::this_thread::yield();
    }
    notes.set(nullptr);
    EXPECT_TRUE(said);
    writer.join();
}

// The record's time in UTC from the calendar's count, whatever side of 1970 or leap day; ids
// are version 4 UUIDs from the system's random source, never the same twice.
TEST(RecordTime, UtcTextOfKnownInstantsAndFreshIds) {
    using std::chrono::milliseconds;
    const auto at = [](long long ms) {
        return host::iso8601_utc(host::WallTime(milliseconds(ms)));
    };
    EXPECT_EQ(at(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(at(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(at(951782400000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(at(1709251199999), "2024-02-29T23:59:59.999Z");
    EXPECT_EQ(at(1796791205123), "2026-12-09T04:40:05.123Z");
    const base::Result<std::string> id = host::new_record_id();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(*id, host::new_record_id().value());
}

namespace {

namespace fs = std::filesystem;

host::DeviceRecord sample_record(const std::string &serial, const std::string &time) {
    host::DeviceRecord r = test_support::distinct_record(host::new_record_id().value(), time);
    r.serial = serial;
    return r;
}

// A scratch state folder of its own, as XDG_STATE_HOME.
class Spool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("hidiap_spool_test_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("XDG_STATE_HOME", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::unique_ptr<host::RecordSpool> open(const std::string &file = "") {
        auto spool =
            host::RecordSpool::open(file, "k", [this](const std::string &line) { notes += line; });
        last_error = spool.ok() ? "" : spool.message();
        return spool.ok() ? std::move(*spool) : nullptr;
    }
    static std::vector<host::DeviceRecord> all_leftovers(host::RecordSpool &spool) {
        std::vector<host::DeviceRecord> all;
        for (;;) {
            auto some = spool.take_leftovers(50);
            EXPECT_TRUE(some.ok());
            if (!some.ok() || some->empty()) {
                return all;
            }
            EXPECT_LE(some->size(), 50u);
            all.insert(all.end(), some->begin(), some->end());
        }
    }
    fs::path dir;
    std::string notes;
    std::string last_error;
};

}  // namespace

// Two stations on one machine never share a file; a file no station holds is taken over, and
// what it holds comes first, in its own order, without the line a power loss cut short.
TEST_F(Spool, StationsTakeTheirOwnFileAndTakeOverLeftOnes) {
    auto first = open();
    ASSERT_TRUE(first);
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_NE(first->path(), second->path());
    const auto b2 = sample_record("B2", "2026-12-09T10:00:02.000Z");
    ASSERT_TRUE(second->append(host::record_json_line(b2)).ok());
    ASSERT_TRUE(
        second->append(host::record_json_line(sample_record("B1", "2026-12-09T10:00:01.000Z")))
            .ok());
    const std::string second_path = second->path();
    second.reset();  // that station stopped with two records not in the database
    std::ofstream(second_path, std::ios::app) << "{\"id\":\"cut-short\",\"outc";

    auto third = open();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path(), second_path);  // the first free file
    EXPECT_EQ(third->leftovers(), 2u);
    EXPECT_NE(notes.find("line 3 is not a whole record"), std::string::npos) << notes;
    const auto left = all_leftovers(*third);
    ASSERT_EQ(left.size(), 2u);
    test_support::expect_same_record(b2, left[0], "the spool");
    EXPECT_EQ(left[1].serial, "B1");
    // A new record begins on a line of its own after the cut one.
    ASSERT_TRUE(
        third->append(host::record_json_line(sample_record("B3", "2026-12-09T10:00:03.000Z")))
            .ok());
    std::ifstream in(second_path);
    std::string line;
    for (int i = 0; i < 4; i++) {
        std::getline(in, line);
    }
    const auto r = host::record_from_json_line(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_EQ(r->serial, "B3");
    ASSERT_TRUE(third->clear().ok());
    EXPECT_EQ(fs::file_size(second_path), 0u);
}

// Leftovers larger than a piece, in two files, with a "line" of 3 MB of zeros between their
// records (as a disk fault might leave): every record comes, in the order of their times across
// the files, the zeros are said once and skipped, and no more than a piece is read at a time.
TEST_F(Spool, LargeLeftoversAreReadInPiecesAndMergedByTime) {
    const std::string a = (dir / "hidiap" / "postgres-k-1.spool").string();
    const std::string b = (dir / "hidiap" / "postgres-k-2.spool").string();
    fs::create_directories(dir / "hidiap");
    {
        std::ofstream fa(a, std::ios::binary);
        std::ofstream fb(b, std::ios::binary);
        for (int i = 0; i < 600; i++) {
            const std::string time =
                host::iso8601_utc(host::WallTime(std::chrono::seconds(1796791205 + i)));
            (i % 2 == 0 ? fa : fb)
                << host::record_json_line(sample_record(std::to_string(i), time));
            if (i == 300) {
                fa << std::string(3 << 20, '\0') << "\n";
            }
        }
    }
    auto spool = open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(spool->leftovers(), 600u);
    EXPECT_NE(notes.find("postgres-k-1.spool' line 152 is not a whole record"), std::string::npos)
        << notes;
    const auto left = all_leftovers(*spool);
    ASSERT_EQ(left.size(), 600u);
    for (size_t i = 0; i < left.size(); i++) {
        EXPECT_EQ(left[i].serial, std::to_string(i));
    }
    EXPECT_EQ(spool->leftovers(), 0u);
}

// A leftover file that fails to read half way (EIO) stops the leftovers, says so, and is kept
// whole, as is every other file whose records were not all sent: the next run sends them.
TEST_F(Spool, LeftoversThatCannotBeReadAreKeptForTheNextRun) {
    std::string earlier;
    {
        auto stopped = open();
        ASSERT_TRUE(stopped);
        auto other = open();
        ASSERT_TRUE(other);
        ASSERT_TRUE(
            stopped->append(host::record_json_line(sample_record("A", "2026-12-09T10:00:01.000Z")))
                .ok());
        ASSERT_TRUE(
            other->append(host::record_json_line(sample_record("B", "2026-12-09T10:00:02.000Z")))
                .ok());
        earlier = other->path();
    }
    test_support::TestEnv faults;
    const host::EnvScope scope(faults);
    // The count reads each file once; the second read of the second file fails.
    faults.inject({test_support::TestEnv::Op::Read, base::ErrorCode::Io, 1, 1, "-k-2.spool"});
    auto spool = open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(spool->leftovers(), 2u);
    const auto taken = spool->take_leftovers(50);
    ASSERT_FALSE(taken.ok());
    EXPECT_NE(taken.message().find("cannot read the spool '" + earlier + "'"), std::string::npos)
        << taken.message();
    EXPECT_EQ(spool->leftovers(), 0u);
    ASSERT_TRUE(spool->clear().ok());
    EXPECT_GT(fs::file_size(spool->path()), 0u);
    EXPECT_GT(fs::file_size(earlier), 0u);
}

// A spool named on the command line is the station's alone, and only a regular file: a device
// (which would read without end), a FIFO or a directory is refused at once.
TEST_F(Spool, ANamedSpoolIsARegularFileNoOtherStationHolds) {
    const std::string file = (dir / "line.spool").string();
    auto holder = open(file);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(open(file));
    EXPECT_NE(last_error.find("another station holds it"), std::string::npos) << last_error;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string &odd : {std::string("/dev/full"), std::string("/dev/zero"),
                                   (dir / "fifo").string(), dir.string()}) {
        EXPECT_FALSE(open(odd)) << odd;
        EXPECT_NE(last_error.find("not a regular file"), std::string::npos) << last_error;
    }
}
