// Decoding a 10 MiB Converse reply of text-delta frames, fed in 16 KiB chunks as the HTTP client
// hands them over: the frame decoder alone, and the decoder with the reply reader's events.
#include "bramble/bedrock/event_stream.hpp"
#include "bramble/bedrock/reply.hpp"
#include "bramble/router_fake/event_stream.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds the stream once and reuses it in every run. Each text-delta frame for index 0 carries the
// same sentence plus a running number. The loop stops at the first frame that brings the total to
// 10 MiB or more.
const std::string& reply_stream() {
  static const std::string stream = [] {
    std::string bytes;
    const std::string piece = "The tide comes in twice a day, ";
    for (std::size_t i = 0; bytes.size() < 10 * 1024 * 1024; ++i) {
      bytes += bramble::router_fake::text_delta(0, piece + std::to_string(i));
    }
    return bytes;
  }();
  return stream;
}

constexpr std::size_t kChunk = 16 * 1024;

void BM_DecodeFrames(benchmark::State& state) {
  const std::string& stream = reply_stream();
  for (auto _ : state) {
    bramble::bedrock::Decoder decoder;
    std::size_t frames = 0;
    // Each iteration uses a fresh decoder and feeds it 16 KiB slices. substr clips the last slice
    // to the bytes that remain.
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      decoder.push(std::string_view(stream).substr(at, kChunk));
      while (true) {
        auto frame = decoder.next_frame();
        // Draining stops on a decode error or when no whole frame is buffered. The next push
        // supplies the rest of a split frame.
        if (!frame || !*frame) break;
        ++frames;
        benchmark::DoNotOptimize((*frame)->payload.data());
      }
    }
    benchmark::DoNotOptimize(frames);
  }
  // Each iteration counts the whole stream, so the reported rate is bytes of reply decoded per
  // second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeFrames)->Unit(benchmark::kMillisecond);

void BM_DecodeAndReadEvents(benchmark::State& state) {
  const std::string& stream = reply_stream();
  for (auto _ : state) {
    bramble::bedrock::Decoder decoder;
    bramble::bedrock::Reply reply;
    std::size_t events = 0;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      decoder.push(std::string_view(stream).substr(at, kChunk));
      while (true) {
        auto frame = decoder.next_frame();
        if (!frame || !*frame) break;
        // One Reply reads every frame of the stream in order. A failed read adds nothing, and a
        // successful one adds the number of events it returned.
        auto read = reply.read(**frame);
        if (read) events += read->size();
      }
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeAndReadEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
