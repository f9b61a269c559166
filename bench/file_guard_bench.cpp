// The file guard's inspect on large files: a 20 MiB Word document and a 50 MiB PDF natively,
// and the 20 MiB files through the sandboxed module (whose size limit is 20 MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bramble/file_guard/inspect.hpp"
#include "bramble/file_guard/pdf.hpp"
#include "bramble/file_guard/wasi_file_guard.hpp"
#include "fixtures.hpp"

namespace {

using namespace bramble::file_guard;

// A xorshift step. It is deterministic for a given seed, so every run builds the same fixtures,
// and its random-looking bytes keep the picture and image data from compressing.
std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// A Word document of about `target` bytes: text paragraphs plus a stored picture part.
std::string large_docx(std::size_t target) {
  static const char* words[] = {"report", "quarter", "revenue", "growth", "market", "customer", "product", "team",
                                "results", "plan", "budget", "review", "strategy", "sales", "region", "forecast"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::string body;
  // Paragraphs of 40 words, drawn from the 16, are added until the unpacked text reaches 24 MiB.
  // That is the size before zipping, not the size of the file.
  while (body.size() < 24u << 20) {
    std::string text;
    for (int w = 0; w < 40; ++w) {
      text += words[next_random(state) % 16];
      text += ' ';
    }
    body += fixtures::paragraph(text);
  }
  fixtures::Package package = fixtures::docx_package(body);
  // A picture part brings the file up to the target; it is stored deflated, so its size is
  // adjusted until the whole package fits.
  std::string picture(target - std::min(target, fixtures::build(package).size()), '\0');
  for (char& c : picture) c = static_cast<char>(next_random(state));
  package.overrides["word/media/image1.png"] = "image/png";
  std::string bytes;
  // Up to eight builds are tried. After the last try, the last build is returned even if it is
  // still over the target.
  for (int attempt = 0; attempt < 8; ++attempt) {
    package.parts["word/media/image1.png"] = picture;
    bytes = fixtures::build(package);
    if (bytes.size() <= target) break;
    // The cut is the excess plus a tenth plus 1 KiB. For example, an excess of 100,000 bytes
    // removes 111,024 bytes, so a build lands under the target rather than just over it.
    picture.resize(picture.size() - std::min(picture.size(), (bytes.size() - target) * 11 / 10 + 1024));
  }
  return bytes;
}

std::string padded_pdf(std::size_t target) {
  // Pages of text followed by large image streams that the reader passes over.
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  const int pages = 1000;
  // All 1000 pages share one image of target / 1000 bytes. For 51,500,000 that is 51,500 bytes
  // each, so the images alone come to the whole target.
  const std::size_t image_bytes = target / pages;
  std::uint64_t state = 42;
  std::string image(image_bytes, '\0');
  for (char& c : image) c = static_cast<char>(next_random(state));
  for (int p = 0; p < pages; ++p) {
    // Object numbers are one-based positions in bodies. With three objects before it, the first
    // page is object 4, its content stream 5 and its image 6. Page 2 then starts at 7.
    const std::size_t page = bodies.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    bodies.push_back("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Im1 " +
                     std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    bodies.push_back(fixtures::stream("", "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(p + 1) + " text) Tj ET q 100 0 0 100 0 0 cm /Im1 Do Q"));
    bodies.push_back(fixtures::stream("/Type /XObject /Subtype /Image /Width 100 /Height 100 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /DCTDecode", image));
  }
  bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return fixtures::pdf(bodies);
}

// Each fixture is built on first use and shared by every benchmark that asks for it. The 20.9 and
// 20.4 million byte targets aim below 20 MiB, which is 20,971,520 bytes.
const std::string& docx_20() {
  static const std::string bytes = large_docx(20'900'000);
  return bytes;
}
const std::string& pdf_50() {
  static const std::string bytes = padded_pdf(51'500'000);
  return bytes;
}
const std::string& pdf_20() {
  static const std::string bytes = padded_pdf(20'400'000);
  return bytes;
}

void NativeInspectDocx20MiB(benchmark::State& state) {
  const std::string& bytes = docx_20();
  for (auto _ : state) {
    auto report = inspect(Kind::docx, bytes);
    if (!report) state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(NativeInspectDocx20MiB)->Unit(benchmark::kMillisecond);

// The PDF tools' loader: load_safe_pdf at its 50 MiB limit, then the excerpt's three pages.
void NativeLoadPdf50MiB(benchmark::State& state) {
  const std::string& bytes = pdf_50();
  for (auto _ : state) {
    // 52,428,800 bytes is 50 MiB. The fixture's images come to 51,500,000 bytes, below that limit.
    auto document = load_safe_pdf(bytes, 52'428'800);
    if (!document) state.SkipWithError(document.error().describe().c_str());
    // Pages 1 to 3 are read only when the load worked. A failed load marks the run skipped and
    // reads nothing.
    for (std::uint32_t page = 1; document && page <= 3; ++page) benchmark::DoNotOptimize(document->page_text(page));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(NativeLoadPdf50MiB)->Unit(benchmark::kMillisecond);

void NativeInspectPdf20MiB(benchmark::State& state) {
  const std::string& bytes = pdf_20();
  for (auto _ : state) {
    auto report = inspect(Kind::pdf, bytes);
    if (!report) state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(NativeInspectPdf20MiB)->Unit(benchmark::kMillisecond);

// One guard serves all module benchmarks. It is built on first use from the folder named by
// FILE_GUARD_MODULE_DIR.
WasiFileGuard& guard() {
  static WasiFileGuard instance(FILE_GUARD_MODULE_DIR);
  return instance;
}

void ModuleInspectDocx20MiB(benchmark::State& state) {
  const std::string& bytes = docx_20();
  (void)guard().inspect(Kind::txt, "warm-up: compiles the module");
  // The warm-up call runs before the timed loop, so its one-off cost is not in the measurement.
  for (auto _ : state) {
    auto report = guard().inspect(Kind::docx, bytes);
    if (!report) state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(ModuleInspectDocx20MiB)->Unit(benchmark::kMillisecond);

void ModuleInspectPdf20MiB(benchmark::State& state) {
  const std::string& bytes = pdf_20();
  (void)guard().inspect(Kind::txt, "warm-up: compiles the module");
  for (auto _ : state) {
    auto report = guard().inspect(Kind::pdf, bytes);
    if (!report) state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(ModuleInspectPdf20MiB)->Unit(benchmark::kMillisecond);

// The fixed cost of one sandboxed check: a new instance, its context and a tiny file.
void ModuleInspectTinyText(benchmark::State& state) {
  (void)guard().inspect(Kind::txt, "warm-up: compiles the module");
  for (auto _ : state) benchmark::DoNotOptimize(guard().inspect(Kind::txt, "hello"));
}
BENCHMARK(ModuleInspectTinyText)->Unit(benchmark::kMillisecond);

// Handing 20 MiB through standard input and back: a text file the check reads in one pass.
void ModuleInspectText20MiB(benchmark::State& state) {
  // 20,000,000 bytes is just under 20 MiB, so the same input goes to the module and to the native
  // inspect compared below.
  const std::string bytes(20'000'000, 'a');
  (void)guard().inspect(Kind::txt, "warm-up: compiles the module");
  for (auto _ : state) benchmark::DoNotOptimize(guard().inspect(Kind::txt, bytes));
}
BENCHMARK(ModuleInspectText20MiB)->Unit(benchmark::kMillisecond);

void NativeInspectText20MiB(benchmark::State& state) {
  const std::string bytes(20'000'000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(inspect(Kind::txt, bytes));
}
BENCHMARK(NativeInspectText20MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
