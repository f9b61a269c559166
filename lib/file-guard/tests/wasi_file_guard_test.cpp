#include "bramble/file_guard/wasi_file_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bramble/core/sha256.hpp"

#include "fixtures.hpp"

namespace {

using namespace bramble::file_guard;

const std::filesystem::path kModuleDir = FILE_GUARD_MODULE_DIR;

// One guard for the whole program, as the application keeps one: the module compiles once.
WasiFileGuard& guard() {
  static WasiFileGuard instance(kModuleDir);
  return instance;
}

std::string describe(const Result<Report>& result) {
  if (!result) return "refused: " + result.error().message;
  return write_guest_reply(*result);
}

TEST(WasiFileGuard, GivesTheSameReportsAsTheNativeCheck) {
  std::vector<std::string> long_pdf_pages;
  for (int i = 0; i < 5; ++i) long_pdf_pages.push_back("Page text " + std::to_string(i));
  const std::vector<std::pair<Kind, std::string>> corpus = {
      {Kind::docx, fixtures::docx(fixtures::paragraph("Hello from the module") + fixtures::paragraph("\u00E9t\u00E9"))},
      {Kind::docx, fixtures::docx("<w:p><w:fldSimple w:instr=\"DDEAUTO x\"/></w:p>")},
      {Kind::docx, fixtures::zip({{"../escape", "x", false}})},
      {Kind::xlsx, fixtures::xlsx({R"(<row><c t="s"><v>0</v></c><c><v>2</v></c></row>)"}, "<si><t>shared</t></si>")},
      {Kind::pptx, fixtures::pptx({"<a:t>Slide one</a:t>"})},
      {Kind::pdf, fixtures::text_pdf(long_pdf_pages)},
      {Kind::pdf, fixtures::text_pdf({"x"}, "/OpenAction << /S /JavaScript /JS (x) >>")},
      {Kind::pdf, "%PDF-1.4 broken"},
      {Kind::png, fixtures::png(64, 32, 4)},
      {Kind::jpeg, fixtures::jpeg(40, 30)},
      {Kind::csv, "a,b\n1,=HYPERLINK(\"x\")\n"},
      {Kind::csv, "name;value\nx;1\n"},
      {Kind::txt, "plain \u00FCber text"},
      {Kind::txt, std::string("\xFF\xFE", 2)},
      {Kind::docx, "%PDF-1.4"},
  };
  for (const auto& [kind, bytes] : corpus) {
    EXPECT_EQ(describe(guard().inspect(kind, bytes)), describe(inspect(kind, bytes))) << kind.name();
  }
}

TEST(WasiFileGuard, PreparesPicturesLikeTheNativeCode) {
  const std::string photo = fixtures::jpeg(2000, 1000);
  auto sandboxed = guard().prepare_image(photo);
  ASSERT_TRUE(sandboxed) << sandboxed.error().describe();
  auto native = images::prepare_image(photo);
  ASSERT_TRUE(native);
  EXPECT_EQ(*sandboxed, *native);
  EXPECT_EQ(guard().prepare_image(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)).error().message,
            "WebP pictures cannot be checked yet; save the picture as PNG or JPEG and attach it again");
}

TEST(WasiFileGuard, RunsChecksFromSeveralThreadsAtOnce) {
  const std::string document = fixtures::docx(fixtures::paragraph("parallel"));
  std::vector<std::thread> threads;
  std::atomic<int> accepted = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (auto report = guard().inspect(Kind::docx, document); report && report->text == "parallel") ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 4);
}

TEST(WasiFileGuard, RefusesOversizedFilesBeforePreparingTheModule) {
  WasiFileGuard missing("/nonexistent-folder");
  EXPECT_EQ(missing.inspect(Kind::txt, std::string(20'971'521, 'a')).error().message,
            "the file is larger than the 20 MB limit");
  EXPECT_EQ(missing.prepare_image(std::string(20'971'521, 'a')).error().message, "the image is larger than the 20 MB limit");
  auto exact = guard().inspect(Kind::txt, std::string(20'971'520, 'a'));
  ASSERT_TRUE(exact) << exact.error().describe();
  EXPECT_EQ(exact->bytes, 20'971'520u);
}

TEST(WasiFileGuard, RefusesAModuleWhoseDigestDiffers) {
  bramble::wasm_exec::Artifact altered = GUARD_ARTIFACT;
  const std::string wrong(64, '0');
  altered.sha256 = wrong;
  WasiFileGuard tampered(kModuleDir, altered);
  auto result = tampered.inspect(Kind::txt, "hello");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("sandbox artifact file-guard.wasm failed its checksum (expected " + wrong))
      << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with("); refusing to run"));
}

// A guard that runs one of the misbehaving test modules in place of the checker.
std::string run_double(const char* file, GuardLimits limits = {}) {
  // The test modules are not in the manifest: their digest is taken from the file itself.
  std::ifstream in(kModuleDir / file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string digest = bramble::core::sha256_hex(bytes);
  bramble::wasm_exec::Artifact artifact = GUARD_ARTIFACT;
  artifact.file = file;
  artifact.sha256 = digest;
  WasiFileGuard guard(kModuleDir, artifact, limits);
  auto result = guard.inspect(Kind::txt, "input");
  return result ? "accepted" : result.error().message;
}

TEST(WasiFileGuard, TurnsAbnormalEndsIntoRefusals) {
  GuardLimits quick;
  quick.deadline_ticks = 10;
  EXPECT_EQ(run_double("guard-loop.wasm", quick),
            "the file could not be confirmed safe (checking it took too long), so it was refused");
  GuardLimits little_fuel;
  little_fuel.fuel = 10'000'000;
  EXPECT_EQ(run_double("guard-loop.wasm", little_fuel),
            "the file could not be confirmed safe (checking it took too long), so it was refused");
  EXPECT_EQ(run_double("guard-exit_one.wasm"),
            "the file could not be confirmed safe (the check stopped before it finished), so it was refused");
  EXPECT_EQ(run_double("guard-flood.wasm"), "the file check produced too much output");
}

}  // namespace
