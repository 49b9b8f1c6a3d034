// What the records carry: the SHA-256 of each input file, a record's line, and the spool that
// keeps them on the station's disk while the database is away; never a database's password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/sha256.h"
#include "host/records/database_uri.h"
#include "host/records/record_json.h"
#include "host/records/record_spool.h"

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
    // Nothing to mask: as it was.
    for (const char *same : {"postgresql://station@h/line", "postgresql:///line?host=/run/pg",
                             "records.sqlite", "postgresql://h/d?user=a@b", "password=x"}) {
        EXPECT_EQ(mask_passwords(same), same);
    }
    EXPECT_EQ(mask_passwords("postgresql://h/d?user=a@b&password=pw"),
              "postgresql://h/d?user=a@b&password=***");
}

namespace {

namespace fs = std::filesystem;

host::DeviceRecord sample_record(const std::string &serial, const std::string &time) {
    host::DeviceRecord r;
    r.id = host::new_record_id();
    r.time_utc = time;
    r.station = "bench-3";
    r.serial = serial;
    r.outcome = "success";
    r.image_crc = 0x0123abcd;
    r.seconds = 1.25;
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
        std::string error;
        auto spool = host::RecordSpool::open(
            file, "k", [this](const std::string &line) { notes += line; }, error);
        EXPECT_TRUE(spool || !error.empty());
        last_error = error;
        return spool;
    }
    fs::path dir;
    std::string notes;
    std::string last_error;
};

}  // namespace

TEST(RecordJson, EveryFieldSurvivesTheLine) {
    host::DeviceRecord r = sample_record("SIM0007", "2026-12-09T04:40:05.123Z");
    r.cause = "crc";
    r.reason = "the image \"range\" differs";
    r.tts_crc = 0;
    r.firmware_version = "2.1";
    host::DeviceRecord back;
    ASSERT_TRUE(host::record_from_json_line(host::record_json_line(r), back));
    EXPECT_EQ(host::record_json_line(back), host::record_json_line(r));
    EXPECT_FALSE(host::record_from_json_line("{\"id\":\"x\",\"outcome\":\"succ", back));
    // A version 4 UUID from the system's random source; never the same twice.
    EXPECT_EQ(r.id.size(), 36u);
    EXPECT_EQ(r.id[14], '4');
    EXPECT_NE(host::new_record_id(), host::new_record_id());
}

// Two stations on one machine never share a file; a file no station holds is taken over, and
// what it holds comes first, oldest first, without the line a power loss cut short.
TEST_F(Spool, StationsTakeTheirOwnFileAndTakeOverLeftOnes) {
    auto first = open();
    ASSERT_TRUE(first);
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_NE(first->path(), second->path());
    std::string error;
    ASSERT_TRUE(second->append(sample_record("B2", "2026-12-09T10:00:02.000Z"), error));
    ASSERT_TRUE(second->append(sample_record("B1", "2026-12-09T10:00:01.000Z"), error));
    const std::string second_path = second->path();
    second.reset();  // that station stopped with two records not in the database
    std::ofstream(second_path, std::ios::app) << "{\"id\":\"cut-short\",\"outc";

    auto third = open();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path(), second_path);  // the first free file
    const auto left = third->take_leftovers();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].serial, "B1");
    EXPECT_EQ(left[1].serial, "B2");
    EXPECT_NE(notes.find("line 3 is not a whole record"), std::string::npos) << notes;
    // A new record begins on a line of its own after the cut one.
    ASSERT_TRUE(third->append(sample_record("B3", "2026-12-09T10:00:03.000Z"), error));
    std::ifstream in(second_path);
    std::string line;
    for (int i = 0; i < 4; i++) {
        std::getline(in, line);
    }
    host::DeviceRecord r;
    ASSERT_TRUE(host::record_from_json_line(line, r)) << line;
    EXPECT_EQ(r.serial, "B3");
    ASSERT_TRUE(third->clear(error));
    EXPECT_EQ(fs::file_size(second_path), 0u);
}

// A spool named on the command line is the station's alone.
TEST_F(Spool, ANamedSpoolHeldByAnotherStationIsRefused) {
    const std::string file = (dir / "line.spool").string();
    auto holder = open(file);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(open(file));
    EXPECT_NE(last_error.find("another station holds it"), std::string::npos) << last_error;
}
