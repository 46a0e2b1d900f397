// One game file from a mirror that misbehaves on purpose: resume, proof of version, retries.

#include "game/transfer.hpp"

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::game {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::read_file;
using test::write_file;

// The mirror quotes this tag, and the request's If-Match must equal the quoted form.
constexpr std::string_view TAG = "0123456789abcdef0123456789abcdef";
const std::string GAME = "/bucket/game/";

std::string bytes_of(std::size_t n) {
  std::string out;
  // The repeating alphabet makes a misplaced offset show in the content: byte 27 is 'b', byte 26
  // is 'a'.
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

class Transfer : public testing::Test {
 protected:
  // The stored object is 1000 bytes, matching planned's default size.
  Transfer() { mirror.put(GAME + "x64/data.rpf", content, std::string(TAG)); }

  FileTransfer planned(std::string path = "x64/data.rpf", std::uint64_t size = 1000) {
    // The part file sits beside the target and is renamed to it once complete.
    return FileTransfer{Object{path, size, std::string(TAG)}, dir / "data.rpf", dir / "data.rpf.kavesk-part",
                        0};
  }
  Status run(const FileTransfer& transfer) {
    const TransferContext context{client,
                                  mirror.url(GAME),
                                  [this](std::chrono::milliseconds wait, std::stop_token) {
                                    waits.push_back(wait);
                                    retrying_during_waits.push_back(counters.retrying);
                                    if (during_wait) during_wait();
                                    return true;
                                  },
                                  {}};
    return test::as_result(transfer_game_file(transfer, context, counters));
  }

  test::TempDir dir;
  test::FaultServer mirror;
  net::HttpClient client;
  DownloadCounters counters;
  std::string content = bytes_of(1000);
  std::vector<std::chrono::milliseconds> waits;
  std::vector<bool> retrying_during_waits;
  std::function<void()> during_wait;  // what happens to the disk while the transfer waits
};

TEST_F(Transfer, FetchesAWholeFileWithItsTagAndNoRange) {
  ASSERT_TRUE(run(planned()));
  EXPECT_EQ(read_file(dir / "data.rpf"), content);
  EXPECT_FALSE(std::filesystem::exists(dir / "data.rpf.kavesk-part"));
  const auto seen = mirror.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/bucket/game/x64/data.rpf");
  // One request without a range, carrying If-Match with the quoted tag.
  EXPECT_EQ(seen[0].headers.at("if-match"), "\"" + std::string(TAG) + "\"");
  EXPECT_FALSE(seen[0].headers.contains("range"));
  EXPECT_EQ(counters.downloaded, 1000u);
}

TEST_F(Transfer, ContinuesAPartFileFromItsLength) {
  write_file(dir / "data.rpf.kavesk-part", content.substr(0, 400));
  // counters.downloaded counts the file's bytes in total, so it starts at the 400 already on disk
  // and ends at 1000.
  counters.downloaded = 400;
  ASSERT_TRUE(run(planned()));
  EXPECT_EQ(read_file(dir / "data.rpf"), content);
  EXPECT_EQ(mirror.requests().at(0).headers.at("range"), "bytes=400-");
  EXPECT_EQ(counters.downloaded, 1000u);
}

TEST_F(Transfer, ABrokenConnectionIsContinuedAfterOneSecondFromTheNewLength) {
  // The first reply announces 1000 bytes and delivers 500, so the retry asks from 500 after a
  // one-second wait; retrying is set during the wait and cleared at the end.
  mirror.queue(Fault::drop_half);
  ASSERT_TRUE(run(planned()));
  EXPECT_EQ(read_file(dir / "data.rpf"), content);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{1s});
  EXPECT_EQ(retrying_during_waits, std::vector<bool>{true});
  EXPECT_FALSE(counters.retrying);
  const auto seen = mirror.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.at("range"), "bytes=500-");
}

// Another attempt starts from the part file as the disk holds it then, not from what the attempt before
// left in it.
TEST_F(Transfer, EachAttemptStartsFromThePartFileAsItIsOnDisk) {
  struct Case {
    const char* name;
    std::optional<std::size_t> left;  // none: the part file is removed
    std::optional<std::string> range;
  };
  // A removed part file makes the retry ask for the whole object with no range; a part file cut to
  // 200 bytes makes it ask from 200, whatever the dropped reply wrote.
  for (const auto& c : {Case{"removed", std::nullopt, std::nullopt}, Case{"cut_short", 200, "bytes=200-"}}) {
    SCOPED_TRACE(c.name);
    const auto part = dir / "data.rpf.kavesk-part";
    std::filesystem::remove(dir / "data.rpf");
    // The counters and the target are reset for each case, and before counts the requests already
    // made in earlier cases.
    counters.downloaded = 0;
    const std::size_t before = mirror.request_count();
    mirror.queue(Fault::drop_half);
    during_wait = [&] {
      if (c.left)
        std::filesystem::resize_file(part, *c.left);
      else
        std::filesystem::remove(part);
    };
    ASSERT_TRUE(run(planned()));
    EXPECT_EQ(read_file(dir / "data.rpf"), content);
    const auto seen = mirror.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().header("range"), c.range);
    EXPECT_EQ(counters.downloaded, 1000u);
  }
}

TEST_F(Transfer, AttemptsThatBringDataStartTheWaitsOver) {
  // Sequence: 500, 500 (waits 1s, 2s), a half body that brings data, so the next wait is 1s again,
  // then 500 (2s), then success.
  mirror.queue(Fault::status_500, 2);
  mirror.queue(Fault::drop_half);
  mirror.queue(Fault::status_500);
  ASSERT_TRUE(run(planned()));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 1s, 2s}));
  EXPECT_EQ(read_file(dir / "data.rpf"), content);
}

TEST_F(Transfer, AMirrorThatStaysDownGivesUpAfterTenAttempts) {
  // Twenty faults are queued, but the transfer stops after ten requests with nine waits between
  // them, the last three at 60s.
  mirror.queue(Fault::status_500, 20);
  const auto result = run(planned());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Связь с хранилищем прервалась. Нажмите «Продолжить», чтобы докачать игру");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 15s, 30s, 60s, 60s, 60s}));
  EXPECT_EQ(mirror.requests().size(), 10u);
  EXPECT_TRUE(std::ranges::all_of(retrying_during_waits, [](bool r) { return r; }));
}

TEST_F(Transfer, ARefusedConnectionIsRetried) {
  // Nothing listens on port 1, so each attempt is refused. The hook ends the transfer on its
  // second wait, which yields a cancellation instead of the give-up text.
  const TransferContext context{client,
                                "http://127.0.0.1:1/bucket/game/",
                                [this](std::chrono::milliseconds wait, std::stop_token) {
                                  waits.push_back(wait);
                                  return waits.size() < 2;  // the pause comes during the second wait
                                },
                                {}};
  const auto result = transfer_game_file(planned(), context, counters);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled(result.error()));
  EXPECT_EQ(waits.size(), 2u);
}

struct FinalCase {
  const char* name;
  Fault fault;
  // Bytes of content already in the part file before the request.
  std::size_t saved;
  const char* text;
};

class TransferRefusal : public Transfer, public testing::WithParamInterface<FinalCase> {};

TEST_P(TransferRefusal, EndsTheDownloadWithItsTextAndKeepsTheBytes) {
  const auto& c = GetParam();
  if (c.saved > 0) write_file(dir / "data.rpf.kavesk-part", content.substr(0, c.saved));
  mirror.queue(c.fault);
  const auto result = run(planned());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.text);
  // No waits: each of these answers ends the transfer at once, and the part file keeps exactly
  // what it held.
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data.rpf"));
  if (c.saved > 0) {
    EXPECT_EQ(read_file(dir / "data.rpf.kavesk-part"), content.substr(0, c.saved));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferRefusal,
    testing::Values(FinalCase{"changed_build", Fault::status_412, 0,
                              "Сборка игры в хранилище изменилась. Проверьте обновления лаунчера"},
                    FinalCase{"range_ignored", Fault::ignore_range, 300,
                              "Хранилище вернуло неожиданные данные для x64/data.rpf (HTTP 200)"},
                    FinalCase{"range_off_by_one", Fault::wrong_start, 300,
                              "Хранилище вернуло неожиданные данные для x64/data.rpf (HTTP 206)"},
                    FinalCase{"weak_tag", Fault::wrong_etag, 0,
                              "Хранилище вернуло неожиданные данные для x64/data.rpf (HTTP 200)"},
                    FinalCase{"no_length", Fault::chunked, 0,
                              "Хранилище вернуло неожиданные данные для x64/data.rpf (HTTP 200)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfer, MoreDataThanTheListedSizeIsRefused) {
  // A body whose announced (compressed) length matches but that decodes to more bytes.
  const std::string packed = test::gzip_bytes(std::string(100000, 'z'));
  mirror.put(GAME + "big.rpf", packed, std::string(TAG));
  mirror.queue(Fault::gzip_as_stored);
  const auto result = run(planned("big.rpf", packed.size()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Хранилище прислало лишние данные для big.rpf");
}

TEST_F(Transfer, AMirrorThatCompressesIsAskedForTheFileAsStored) {
  mirror.compress_when_accepted(true);
  ASSERT_TRUE(run(planned()));
  EXPECT_EQ(read_file(dir / "data.rpf"), content);
  // The request asks for identity encoding, so the compressing mirror sends the bytes as stored.
  EXPECT_EQ(mirror.requests().at(0).headers.at("accept-encoding"), "identity");
}

TEST_F(Transfer, APartFileThatIsAlreadyCompleteIsNamedWithoutARequest) {
  // A part file at the full 1000 bytes is renamed without contacting the mirror.
  write_file(dir / "data.rpf.kavesk-part", content);
  ASSERT_TRUE(run(planned()));
  EXPECT_EQ(read_file(dir / "data.rpf"), content);
  EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(Transfer, APartFileLongerThanTheEntryIsRefused) {
  // 1001 bytes against a listed 1000 is refused, not truncated.
  write_file(dir / "data.rpf.kavesk-part", content + "x");
  const auto result = run(planned());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Размер сохранённого файла x64/data.rpf изменился. Выберите другую папку");
}

TEST_F(Transfer, AnEmptyFileComesWithoutRangeAndLeavesAnEmptyFile) {
  mirror.put(GAME + "empty.txt", "", std::string(TAG));
  // A zero-size object is fetched without Range and leaves an empty file.
  ASSERT_TRUE(run(planned("empty.txt", 0)));
  EXPECT_EQ(read_file(dir / "data.rpf"), "");
  EXPECT_FALSE(mirror.requests().at(0).headers.contains("range"));
}

TEST(GameFileUrl, EncodesEachPartAsAPathSegment) {
  // Each path part is encoded separately and the slashes between parts are kept: space becomes
  // %20, % becomes %25, # becomes %23, ? becomes %3F, and non-ASCII characters are encoded byte by
  // byte in UTF-8.
  EXPECT_EQ(game_file_url("https://m.example/b/game/", "x64/a b/100%#?.rpf"),
            "https://m.example/b/game/x64/a%20b/100%25%23%3F.rpf");
  EXPECT_EQ(game_file_url("https://m.example/b/game/", "Ж.rpf"), "https://m.example/b/game/%D0%96.rpf");
}

}  // namespace
}  // namespace kavesk::game
