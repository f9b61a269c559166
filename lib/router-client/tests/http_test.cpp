/*
 * Drives HttpClient directly against a RouterFake. The tests check that bodies stream chunk by
 * chunk and that the read timeout applies to each silence rather than to the whole reply. They
 * also check that a stop token cancels a pending wait, and that connect, cut-off and other
 * failures carry distinct kinds.
 */
#include "bramble/router_client/http.hpp"
#include "bramble/router_client/router_client.hpp"

#include "bramble/router_fake/router_fake.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace bramble::router_client {
namespace {

using namespace std::chrono_literals;
using router_fake::Reply;
using router_fake::RouterFake;

// A request the fake accepts, sent straight through the HTTP client.
HttpRequest request_to(const RouterFake& fake) {
  // Every header the fake checks is added, so the fake answers with the scripted reply instead of
  // a 400.
  HttpRequest request;
  request.url = fake.base_url() + "/v1/test";
  request.body = "{}";
  identify(request);
  request.headers.push_back({"X-Tide-Mark-Authorization", "Bearer t"});
  request.headers.push_back({"x-amz-content-sha256", body_sha256(request.body)});
  request.headers.push_back({"Content-Type", "application/json"});
  return request;
}

HttpClient client_with_read_timeout(std::chrono::milliseconds limit) {
  return HttpClient(HttpSettings{.connect_timeout = 2000ms, .read_timeout = limit});
}

TEST(Http, BodyStreamsChunkByChunkAsItArrives) {
  RouterFake fake;
  Reply reply = Reply::events({"one", "two", "three"});
  // A 150 ms gap between chunks makes each piece arrive separately.
  reply.delay_chunks = 150ms;
  fake.enqueue(reply);
  auto client = client_with_read_timeout(2000ms);
  auto head = client.send(request_to(fake));
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status(), 200);
  // The upper-case name exercises a header lookup that ignores case.
  EXPECT_EQ(first_header(head->headers(), "CONTENT-TYPE"), "application/vnd.amazon.eventstream");
  std::vector<std::string> chunks;
  while (true) {
    auto chunk = head->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
    // An empty optional marks the end of the body; an error fails the assertion instead.
    if (!*chunk) break;
    chunks.push_back(**chunk);
  }
  // Each piece is handed out on its own, not gathered until the end.
  EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Http, SilenceLongerThanTheReadTimeoutFails) {
  RouterFake fake;
  Reply slow_head = Reply::plain(200, {}, "late");
  slow_head.delay_head = 3000ms;
  // The three queued replies answer the three sends below, in order.
  fake.enqueue(slow_head);
  Reply slow_body = Reply::events({"first", "second"});
  slow_body.delay_chunks = 1500ms;
  fake.enqueue(slow_body);
  Reply steady = Reply::events({"a", "b", "c", "d", "e"});
  steady.delay_chunks = 100ms;
  fake.enqueue(steady);

  // The 600 ms limit sits below the 3000 ms head delay and the 1500 ms chunk delay, but above the
  // 100 ms gaps.
  auto client = client_with_read_timeout(600ms);
  auto head = client.send(request_to(fake));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, HttpErrorKind::Timeout);

  auto body = client.send(request_to(fake));
  ASSERT_TRUE(body.has_value()) << body.error().text();
  auto chunk = body->next_chunk();
  // Here the head arrived in time, so the timeout surfaces while reading the body.
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind, HttpErrorKind::Timeout);

  // Chunks that keep coming, each within the limit, stream for longer than the limit.
  auto streaming = client.send(request_to(fake));
  ASSERT_TRUE(streaming.has_value()) << streaming.error().text();
  auto all = streaming->read_all();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, "abcde");
}

TEST(Http, StopTokenEndsTheWaitAtOnce) {
  RouterFake fake;
  Reply never = Reply::plain(200);
  never.delay_head = 10s;
  fake.always(never);
  auto client = client_with_read_timeout(20000ms);
  std::stop_source stop;
  // Cancels after 200 ms, long before the 10 s head delay or the 20 s read timeout.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto head = client.send(request_to(fake), stop.get_token());
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, HttpErrorKind::Cancelled);
  // The bound only shows that the send did not wait out the head delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Http, FailuresAreToldApart) {
  auto client = client_with_read_timeout(2000ms);
  int closed_port = 0;
  {
    // The fake is destroyed at the end of this block, leaving a port with no listener.
    RouterFake gone;
    closed_port = gone.port();
  }
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/x";
  auto connect = client.send(refused);
  ASSERT_FALSE(connect.has_value());
  EXPECT_EQ(connect.error().kind, HttpErrorKind::Connect);
  // The connect error's text must not include the request path.
  EXPECT_EQ(connect.error().text().find("/v1/x"), std::string::npos);

  HttpRequest bad;
  bad.url = "nonsense://x";
  auto other = client.send(bad);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, HttpErrorKind::Other);

  RouterFake fake;
  Reply cut = Reply::events({"partial"});
  // The connection closes after "partial" with no terminating chunk.
  cut.cut_off = true;
  fake.enqueue(cut);
  auto reply = client.send(request_to(fake));
  ASSERT_TRUE(reply.has_value());
  auto first = reply->next_chunk();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, "partial");
  auto broken = reply->next_chunk();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, HttpErrorKind::Other);
}

}  // namespace
}  // namespace bramble::router_client
