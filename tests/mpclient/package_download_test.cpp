#include "mpclient/package_download.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "mpclient/extraction.hpp"
#include "package_fixture.hpp"
#include "support/failure.hpp"
#include "support/fault_server.hpp"
#include "support/http_server.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::mpclient {

// How a download ended, as these tests compare it; it prints as its text, so a failed expectation
// shows why.
enum class Ended { done, cancelled };

void PrintTo(const Result<Ended>& r, std::ostream* os) {
  if (r)
    *os << (*r == Ended::done ? "done" : "cancelled");
  else
    *os << "failure: " << r.error();
}

Result<Ended> ended(const CancellableStatus& result) {
  if (result) return Ended::done;
  if (is_cancelled(result.error())) return Ended::cancelled;
  return fail(std::get<std::string>(result.error()));
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavesk::test::read_file;
using kavesk::test::TempDir;
using kavesk::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using kavesk::test::Fault;
using kavesk::test::FaultServer;

// The files this process holds open in the folder that have no name in it: a file made without a
// name, or one whose name is gone.
std::size_t unnamed_files_open_in(const fs::path& folder) {
  const std::string inside = fs::canonical(folder).string() + "/";
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with(inside) && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

// Serves the archive at "/client.zip" and a redirect to it at "/moved.zip".
void serve_package(FaultServer& server, const std::string& bytes) {
  server.put("/client.zip", bytes);
  server.redirect("/moved.zip", "/client.zip");
}

class PackageDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    items_ = test::required_items();
    items_.push_back({"citizen/common/big.rpf", std::string(200'000, 'r') + "end", ZipMethod::stored, {}});
    const fs::path zip = dir_ / "made.zip";
    test::write_zip(zip, items_);
    package_bytes_ = read_file(zip);
    index_ = test::index_of(package_bytes_, items_);
    client_dir_ = dir_ / "KAVESK_MP";
    fs::create_directories(client_dir_);
  }

  std::string url(FaultServer& server, std::string_view path = "/client.zip") { return server.url(path); }

  PackageTarget target(std::vector<std::string> urls) {
    auto t = package_target(9, test::sha256_text(package_bytes_), std::move(urls));
    t.staging_folder = staging_folder_.get();
    return t;
  }

  Result<Ended> download(std::vector<std::string> urls, std::optional<RangedFetch> ranged = std::nullopt,
                         std::stop_token cancel = {}) {
    return ended(
        download_client_package(ranged, target(std::move(urls)), progress_sink(), cancel, sleeper()));
  }

  RangedFetch ranged(std::vector<std::size_t> which) {
    RangedFetch fetch{index_.packageSize, {}};
    for (const auto i : which) fetch.files.push_back(index_.files[i]);
    return fetch;
  }

  PercentSink progress_sink() {
    return [this](std::uint8_t percent) { percents_.push_back(percent); };
  }
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token) {
      waits_.push_back(d);
      return true;
    };
  }

  fs::path staging() const { return dir_ / "KAVESK_MP.staging-9"; }

  void expect_staged_files() const {
    for (const auto& item : items_) EXPECT_EQ(read_file(staging() / item.name), item.content) << item.name;
  }
  // The files in the staging folder, by relative path, and what else is there that is no folder.
  std::set<std::string> staged_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(staging()))
      if (!entry.is_directory()) names.insert(entry.path().lexically_relative(staging()).string());
    return names;
  }
  // The package came whole: the staging folder holds its files and nothing else (no copy of the
  // archive under any name), the file that held the archive is closed, and nothing of the download is
  // in the client folder.
  void expect_staged_package() const {
    expect_staged_files();
    std::set<std::string> expected;
    for (const auto& item : items_) expected.insert(item.name);
    EXPECT_EQ(staged_names(), expected);
    EXPECT_EQ(unnamed_files_open_in(staging()), 0u);
    EXPECT_TRUE(fs::is_empty(client_dir_));
  }
  // A failed download leaves nothing: the staging folder is empty, the archive's file is closed, and
  // the client folder holds nothing of it.
  void expect_nothing_left() const {
    EXPECT_TRUE(fs::is_empty(staging()));
    EXPECT_EQ(unnamed_files_open_in(staging()), 0u);
    EXPECT_TRUE(fs::is_empty(client_dir_));
  }

  TempDir dir_;
  fs::path client_dir_;
  std::vector<test::ZipItem> items_;
  std::string package_bytes_;
  FileIndex index_;
  std::vector<std::uint8_t> percents_;
  std::vector<std::chrono::milliseconds> waits_;
  FaultServer server_;
  test::HeldFolder staging_folder_{staging()};
};

// ---- whole package

TEST_F(PackageDownload, WholePackageIsVerifiedAndExtracted) {
  serve_package(server_, package_bytes_);
  ASSERT_EQ(download({url(server_, "/moved.zip")}), Ended::done);
  expect_staged_package();
  EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
  EXPECT_EQ(percents_.back(), 100);
  EXPECT_THAT(waits_, IsEmpty());
}

TEST_F(PackageDownload, DroppedConnectionsResumeFromTheBytesWritten) {
  server_.fault_rule([](std::size_t nth) { return nth < 3 ? Fault::drop_half : Fault::none; });
  serve_package(server_, package_bytes_);
  ASSERT_EQ(download({url(server_)}), Ended::done) << "";
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].header("range"));
  const std::size_t n = package_bytes_.size();
  const std::size_t first = n / 2;
  const std::size_t second = first + (n - first) / 2;
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(first) + "-");
  EXPECT_EQ(requests[1].header("accept-encoding"), "identity");
  EXPECT_EQ(requests[2].header("range"), "bytes=" + std::to_string(second) + "-");
  EXPECT_THAT(waits_, ElementsAre(1s, 1s, 1s));
  expect_staged_package();
}

TEST_F(PackageDownload, TwoAttemptsWithoutProgressEndTheUrl) {
  server_.fault_rule([](std::size_t nth) { return nth == 0 ? Fault::drop_half : Fault::drop_at_start; });
  serve_package(server_, package_bytes_);
  auto result = download({url(server_)});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("127.0.0.1: download: "));
  EXPECT_THAT(waits_, ElementsAre(1s, 3s));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(PackageDownload, WholeReplyToAResumeStartsTheFileAgain) {
  server_.fault_rule([](std::size_t nth) {
    return nth == 0 ? Fault::drop_half : nth == 1 ? Fault::ignore_range : Fault::none;
  });
  serve_package(server_, package_bytes_);
  ASSERT_EQ(download({url(server_)}), Ended::done);
  expect_staged_package();
  EXPECT_EQ(percents_.back(), 100);
}

TEST_F(PackageDownload, ReplyWithoutALengthIsTakenWholeWithoutPercents) {
  server_.fault_rule([](std::size_t) { return Fault::chunked; });
  serve_package(server_, package_bytes_);
  ASSERT_EQ(download({url(server_)}), Ended::done);
  EXPECT_THAT(percents_, IsEmpty());
}

TEST_F(PackageDownload, UpperCaseManifestDigestMatches) {
  serve_package(server_, package_bytes_);
  auto t = target({url(server_)});
  for (auto& c : t.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ended(download_client_package(std::nullopt, t, progress_sink(), {}, sleeper())), Ended::done);
}

struct WholeFault {
  const char* name;
  Fault fault;
  std::string text;
};

class WholePackageFault : public PackageDownload, public ::testing::WithParamInterface<WholeFault> {};

TEST_P(WholePackageFault, FailsTheUrlWithItsText) {
  const Fault fault = GetParam().fault;
  server_.fault_rule([fault](std::size_t nth) {
    // The resume faults need a first attempt that brings some bytes.
    const bool resume_fault = fault == Fault::wrong_start;
    return resume_fault && nth == 0 ? Fault::drop_half : fault;
  });
  serve_package(server_, package_bytes_);
  EXPECT_EQ(download({url(server_)}), fail("127.0.0.1: " + GetParam().text));
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholePackageFault,
    ::testing::Values(
        WholeFault{"server_error", Fault::status_503, "download: Сервер загрузки клиента вернул HTTP 503"},
        WholeFault{"not_found", Fault::status_404, "download: Сервер загрузки клиента вернул HTTP 404"},
        WholeFault{"wrong_resume_range", Fault::wrong_start,
                   "download: Сервер загрузки клиента вернул HTTP 206"},
        WholeFault{"extra_bytes", Fault::extra_byte, "Хэш загруженного клиента не совпадает с манифестом"},
        WholeFault{"damaged", Fault::damaged, "Хэш загруженного клиента не совпадает с манифестом"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageDownload, TheArchiveNeverGrowsPastTheSignedSize) {
  server_.fault_rule([](std::size_t) { return Fault::extra_byte; });
  serve_package(server_, package_bytes_);
  auto t = target({url(server_)});
  t.size = package_bytes_.size();
  EXPECT_EQ(ended(download_client_package(std::nullopt, t, progress_sink(), {}, sleeper())),
            fail("127.0.0.1: download: Сервер отправил больше данных, чем указано в манифесте"));
  expect_nothing_left();
}

// Without a file index the manifest states no size: the archive is bounded all the same, whether
// the reply announces its length or not.
TEST_F(PackageDownload, AnArchiveOfUnstatedSizeNeverGrowsPastTheLimit) {
  for (const Fault fault : {Fault::none, Fault::chunked}) {
    FaultServer server;
    server.fault_rule([fault](std::size_t) { return fault; });
    serve_package(server, package_bytes_);
    auto t = target({url(server)});
    t.unstated_size_limit = package_bytes_.size() - 1;
    EXPECT_EQ(ended(download_client_package(std::nullopt, t, progress_sink(), {}, sleeper())),
              fail("127.0.0.1: download: Сервер отправил больше данных, чем разрешено"));
    expect_nothing_left();
  }
}

TEST_F(PackageDownload, NoRoomForTheAnnouncedArchiveRefusesItBeforeAByteIsWritten) {
  serve_package(server_, package_bytes_);
  auto t = target({url(server_)});
  std::size_t asked = 0;
  t.free_space = [&]() -> std::optional<std::uint64_t> {
    ++asked;
    return (std::uint64_t{3} << 30) / 2;  // 1.5 GiB
  };
  t.unpacked_size = std::uint64_t{2} << 30;
  EXPECT_EQ(ended(download_client_package(std::nullopt, t, progress_sink(), {}, sleeper())),
            fail("127.0.0.1: download: Недостаточно места: нужно 2.0 ГБ, свободно 1.5 ГБ"));
  EXPECT_EQ(asked, 1u);
  expect_nothing_left();
}

// The room asked for before a byte is written: the announced length, else what the signed size
// leaves, with the unpacked size the file index states. With nothing stated anywhere it is asked
// chunk by chunk as the archive grows, never for all the bound allows: a disk with room for the
// package takes it, one without room for a chunk refuses it. (The first answer is the case's; the
// later ones, for the files it unpacks to, give plenty.)
struct RoomCase {
  const char* name;
  Fault fault;
  bool signed_size;
  std::uint64_t unpacked = 0;  // the unpacked size the file index states
};

class PackageDownloadRoom : public PackageDownload, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(PackageDownloadRoom, IsAskedForWhatMayStillCome) {
  const auto& c = GetParam();
  server_.fault_rule([fault = c.fault](std::size_t) { return fault; });
  serve_package(server_, package_bytes_);
  const bool stepwise = c.fault == Fault::chunked && !c.signed_size;
  // The least first answer the download goes through with; one byte less is refused.
  const std::uint64_t needed = stepwise ? 1 : package_bytes_.size() + c.unpacked;
  for (const std::uint64_t free : {needed - 1, stepwise ? package_bytes_.size() : needed}) {
    auto t = target({url(server_)});
    if (c.signed_size) t.size = package_bytes_.size();
    if (c.unpacked) t.unpacked_size = c.unpacked;
    t.unstated_size_limit = 10 * package_bytes_.size();
    t.free_space = [free, answers = 0]() mutable {
      return std::optional<std::uint64_t>(answers++ == 0 ? free : std::uint64_t{1} << 40);
    };
    const auto result = ended(download_client_package(std::nullopt, t, progress_sink(), {}, sleeper()));
    if (free < needed) {
      EXPECT_EQ(result, fail("127.0.0.1: download: Недостаточно места: нужно 0.0 ГБ, свободно 0.0 ГБ"))
          << free;
      EXPECT_TRUE(fs::is_empty(staging()));
    } else {
      EXPECT_EQ(result, Ended::done) << free;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PackageDownloadRoom,
                         ::testing::Values(RoomCase{"announced", Fault::none, false},
                                           RoomCase{"signed_size", Fault::chunked, true},
                                           RoomCase{"nothing_stated", Fault::chunked, false},
                                           RoomCase{"with_the_unpacked_size", Fault::none, true, 300'000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageDownload, ServerErrorsAreRetriedBeforeTheUrlFails) {
  server_.fault_rule([](std::size_t) { return Fault::status_503; });
  serve_package(server_, package_bytes_);
  ASSERT_FALSE(download({url(server_)}));
  EXPECT_THAT(waits_, ElementsAre(1s, 3s));
}

TEST_F(PackageDownload, SecondUrlStartsCleanAfterTheFirstFails) {
  FaultServer bad;
  bad.fault_rule([](std::size_t) { return Fault::damaged; });
  serve_package(bad, package_bytes_);
  serve_package(server_, package_bytes_);
  ASSERT_EQ(download({url(bad), url(server_)}), Ended::done);
  expect_staged_package();
  const auto zero = std::find(percents_.begin(), percents_.end(), 0);
  ASSERT_NE(zero, percents_.end());
  EXPECT_EQ(*std::prev(zero), 100);  // the first URL had reached 100 before its digest failed
}

TEST_F(PackageDownload, AllUrlsFailingGiveOneTextInOrder) {
  server_.fault_rule([](std::size_t) { return Fault::status_404; });
  serve_package(server_, package_bytes_);
  const std::string refused = kavesk::test::refused_url("/client.zip");
  auto result = download({url(server_), refused});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(),
              StartsWith("127.0.0.1: download: Сервер загрузки клиента вернул HTTP 404; 127.0.0.1: download: "
                         "error sending request"));
}

// ---- single files by range

TEST_F(PackageDownload, RangedFilesAreFetchedAndVerifiedOneByOne) {
  serve_package(server_, package_bytes_);
  ASSERT_EQ(download({url(server_)}, ranged({1, 6})), Ended::done);
  EXPECT_EQ(read_file(staging() / "components.json"), items_[1].content);
  EXPECT_EQ(read_file(staging() / "citizen/common/big.rpf"), items_[6].content);
  EXPECT_FALSE(fs::exists(staging() / "KAVESK_MP.exe"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& big = index_.files[6];
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(big.offset) + "-" +
                                             std::to_string(big.offset + big.compressedSize - 1));
  EXPECT_EQ(requests[1].header("accept-encoding"), "identity");
  EXPECT_EQ(percents_.back(), 100);
}

TEST_F(PackageDownload, EmptyRangedListFetchesNothing) {
  serve_package(server_, package_bytes_);
  EXPECT_EQ(download({url(server_)}, RangedFetch{index_.packageSize, {}}), Ended::done);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_THAT(percents_, IsEmpty());
  EXPECT_TRUE(fs::is_empty(staging()));
}

TEST_F(PackageDownload, EmptyStoredEntryIsWrittenWithoutARequest) {
  serve_package(server_, package_bytes_);
  RangedFetch fetch{index_.packageSize,
                    {{"logs/empty.txt", 0, test::sha256_text(""), 10, 0, ZipMethod::stored}}};
  EXPECT_EQ(download({url(server_)}, fetch), Ended::done);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(read_file(staging() / "logs/empty.txt"), "");
}

TEST_F(PackageDownload, RangedEntryIsRetriedAfterOneFault) {
  server_.fault_rule([](std::size_t nth) { return nth == 0 ? Fault::damaged : Fault::none; });
  serve_package(server_, package_bytes_);
  ASSERT_EQ(download({url(server_)}, ranged({4})), Ended::done);
  EXPECT_THAT(waits_, ElementsAre(1s));
  EXPECT_EQ(read_file(staging() / "bin/libcef.dll"), items_[4].content);
}

struct RangedFault {
  const char* name;
  Fault fault;
  std::string text;  // after "download: "
};

class RangedEntryFault : public PackageDownload, public ::testing::WithParamInterface<RangedFault> {};

TEST_P(RangedEntryFault, FailsAfterThreeAttempts) {
  const Fault fault = GetParam().fault;
  server_.fault_rule([fault](std::size_t) { return fault; });
  serve_package(server_, package_bytes_);
  auto result = download({url(server_)}, ranged({4}));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("127.0.0.1: download: " + GetParam().text));
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_THAT(waits_, ElementsAre(1s, 3s));
  EXPECT_TRUE(fs::is_empty(staging()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangedEntryFault,
    ::testing::Values(
        RangedFault{"range_ignored", Fault::ignore_range,
                    "Сервер не вернул запрошенную часть архива для bin/libcef.dll (HTTP 200 OK)"},
        RangedFault{
            "wrong_total", Fault::wrong_total,
            "Сервер не вернул запрошенную часть архива для bin/libcef.dll (HTTP 206 Partial Content)"},
        RangedFault{
            "server_error", Fault::status_503,
            "Сервер не вернул запрошенную часть архива для bin/libcef.dll (HTTP 503 Service Unavailable)"},
        RangedFault{"extra_bytes", Fault::extra_byte,
                    "Сервер отправил больше данных, чем указано в манифесте"},
        RangedFault{"short_body", Fault::short_body, "Загрузка файла bin/libcef.dll оборвалась"},
        RangedFault{"dropped", Fault::drop_half, "error sending request"},
        RangedFault{"damaged", Fault::damaged, "bin/libcef.dll: Содержимое файла не совпадает с манифестом"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- another user who can write in the staging folder

// The staging folder is open to a second local user (the update makes it private, but the download
// must not count on that): every name in it is theirs to take, so the package is written, hashed and
// unpacked through one file that has no name there.
class PackageDownloadBesideAnotherUser : public PackageDownload {
 protected:
  void SetUp() override {
    if (auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
    PackageDownload::SetUp();
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(staging(), fs::perms::all);
    write_file(home() / "save.dat", "the player's save");
    fs::permissions(home(), fs::perms::owner_all);
    fs::create_directories(theirs());
    test::give_to_other_user(theirs());
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path theirs() const { return dir_ / "theirs"; }

  // While the package is on its way: the staging folder holds no name of the download's, and the
  // archive's bytes are in one file this process holds that has no name there.
  void expect_no_name_for_the_archive(const std::set<std::string>& planted) {
    std::set<std::string> names = staged_names();
    for (const auto& name : planted) names.erase(name);
    EXPECT_THAT(names, IsEmpty());
    EXPECT_EQ(unnamed_files_open_in(staging()), 1u);
  }
};

// The names a part file or an archive had in earlier launchers, taken by the other user's links to a
// file of the player's before the download starts: nothing is written through them.
TEST_F(PackageDownloadBesideAnotherUser, ALinkAtThePartFilesNameWritesNothingThroughIt) {
  const std::set<std::string> planted = {"client-9.zip.download", "client-9.zip"};
  for (const auto& name : planted)
    ASSERT_TRUE(
        kavesk::test::as_other_user(staging(), "ln -s '" + (home() / "save.dat").string() + "' " + name));
  serve_package(server_, package_bytes_);
  bool looked = false;
  const PercentSink midway = [&](std::uint8_t percent) {
    if (percent == 0 || percent == 100 || looked) return;
    looked = true;
    expect_no_name_for_the_archive(planted);
  };

  EXPECT_EQ(ended(download_client_package(std::nullopt, target({url(server_)}), midway, {}, sleeper())),
            Ended::done);
  EXPECT_TRUE(looked);
  EXPECT_EQ(read_file(home() / "save.dat"), "the player's save");
  expect_staged_files();
  EXPECT_EQ(unnamed_files_open_in(staging()), 0u);
}

// The other user swaps the archive's file between its digest and its unpacking: the moment the
// download is whole, a FIFO takes the name of any file of the download's in the staging folder (or,
// with none there, the name the archive had in earlier launchers); it feeds the digest the genuine
// bytes, and before it ends an unsigned archive takes the name. What is unpacked is still the signed
// package, and there is no name to swap.
TEST_F(PackageDownloadBesideAnotherUser, TheBytesUnpackedAreTheBytesHashed) {
  std::vector<test::ZipItem> unsigned_items = test::required_items();
  for (auto& item : unsigned_items) item.content = "unsigned " + item.name;
  test::write_zip(theirs() / "unsigned.zip", unsigned_items);
  write_file(theirs() / "genuine.zip", package_bytes_);
  test::give_to_other_user(theirs());
  serve_package(server_, package_bytes_);
  const std::string staged = staging().string();
  const std::string their = theirs().string();

  std::optional<test::OtherUserProcess> feeder;
  bool whole = false;
  bool swapped = false;
  std::string planted;
  const PercentSink at_the_end = [&](std::uint8_t percent) {
    if (percent != 100 || whole) return;
    whole = true;
    expect_no_name_for_the_archive({});
    const auto names = staged_names();
    planted = names.empty() ? "client-9.zip" : *names.begin();
    const std::string name = "'" + planted + "'";
    swapped =
        kavesk::test::as_other_user(staging(), "mv " + name + " '" + their + "/taken' 2>/dev/null; mkfifo '" +
                                                   their + "/fifo' && ln '" + their + "/fifo' " + name);
    feeder.emplace("exec 3>'" + their + "/fifo'; cat '" + their + "/genuine.zip' >&3; mv '" + their +
                   "/unsigned.zip' '" + staged + "/'" + name + "; exec 3>&-");
  };

  const auto result =
      ended(download_client_package(std::nullopt, target({url(server_)}), at_the_end, {}, sleeper()));
  feeder.reset();

  EXPECT_TRUE(whole);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(result, Ended::done);
  // What the other user planted is theirs to take back; the rest is the signed package alone.
  ASSERT_TRUE(kavesk::test::as_other_user(staging(), "rm -f '" + planted + "'"));
  expect_staged_package();
}

// ---- the staging folder's claim

// Whoever else can rename beside the client folder swaps the staging folder's new name for a link the
// moment the folder is made, before the claim has opened it. The swap is made certain by a watcher of
// the folder that runs at real-time priority on the claim's own processor: woken by the folder's
// making, it runs before the claim's next step. The claim fails with the text the player is given for
// a staging folder that was moved or replaced, and nothing is made through the link.
TEST(ClaimStagingFolder, ANameSwappedForALinkAsItIsMadeIsToldAsAReplacedFolder) {
  TempDir dir;
  const fs::path beside = dir / "games";
  const fs::path home = dir / "home";
  fs::create_directories(beside);
  fs::create_directories(home);
  const UniqueFd parent(::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), beside.c_str(), IN_CREATE | IN_ONLYDIR), 0);

  cpu_set_t one_processor;
  CPU_ZERO(&one_processor);
  CPU_SET(0, &one_processor);
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one_processor, &one_processor), 0);
  std::atomic<int> swapper_ready{0};
  std::thread swapper([&] {
    ::sched_setaffinity(0, sizeof one_processor, &one_processor);
    const sched_param realtime{.sched_priority = 10};
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime) != 0) {
      swapper_ready = -1;
      return;
    }
    swapper_ready = 1;
    alignas(inotify_event) char events[4096];
    const auto got = ::read(watch.get(), events, sizeof events);
    if (got <= 0) return;
    const auto* made = reinterpret_cast<const inotify_event*>(events);
    (void)::renameat(parent.get(), made->name, parent.get(), "moved-away");
    (void)::symlinkat(home.c_str(), parent.get(), made->name);
  });
  while (swapper_ready == 0) std::this_thread::yield();
  if (swapper_ready < 0) {
    swapper.join();
    ::sched_setaffinity(0, sizeof before, &before);
    GTEST_SKIP() << "real-time priority is not allowed here";
  }

  const auto claimed = claim_staging_folder(parent.get(), 9);
  ::sched_setaffinity(0, sizeof before, &before);
  swapper.join();

  ASSERT_FALSE(claimed) << "the claim took the folder before the swap: " << claimed->name;
  EXPECT_EQ(claimed.error(), "Папка загрузки клиента перемещена или подменена");
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(PackageDownload, CancelEndsTheDownloadAsCancelled) {
  server_.fault_rule([](std::size_t) { return Fault::damaged; });
  serve_package(server_, package_bytes_);
  std::stop_source cancel;
  auto result =
      ended(download_client_package(ranged({4}), target({url(server_)}), progress_sink(), cancel.get_token(),
                                    [&](std::chrono::milliseconds, std::stop_token) {
                                      cancel.request_stop();
                                      return false;
                                    }));
  EXPECT_EQ(result, Ended::cancelled);
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace kavesk::mpclient
