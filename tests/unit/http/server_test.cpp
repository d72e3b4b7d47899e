// The server adapter and the outbound client against each other over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace zoral::http {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->get("/echo", [](Request& r) {
      return Response::json({{"tags", r.query_values("tag")}, {"host", r.header("Host").value_or("")}});
    });
    router->post("/json", [](Request& r) { return Response::json(r.json_body(), 201); });
    router->post("/upload", [](Request& r) {
      const FormPart* file = r.form_part("file");
      if (!file) throw HttpError(400, "No file");
      return Response::json({{"filename", file->filename.value_or("")},
                             {"type", file->content_type},
                             {"size", file->data.size()},
                             {"note", r.form_part("note") ? r.form_part("note")->data : ""}});
    });
    router->get("/file", [this](Request&) { return Response::file_reply(dir / "hello.txt", "text/plain"); });
    router->get("/go", [](Request&) { return Response::redirect("/echo"); });
    router->get("/big", [](Request&) { return Response::text(std::string(2 * 1024 * 1024, 'x'), "text/plain"); });
    router->get("/slow", [this](Request&) {
      // The count goes up before the sleep and the flag is set after it, so a test can tell a
      // handler that has begun from one that has finished.
      ++slow_started;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      slow_finished = true;
      return Response::no_content();
    });
    // The temporary stream is destroyed at the end of this statement, which closes the file and
    // writes its content out before any request can read it.
    std::ofstream(dir / "hello.txt") << "hello file";

    port = test::free_loopback_port();
    ServerOptions options;
    options.port = port;
    options.threads = 4;
    options.guard.allowed_origins = {"tauri://localhost"};
    server = std::make_unique<Server>(options, router);
    server->start();
  }
  // slow_started and slow_finished are declared after server and so are destroyed before it;
  // stopping here keeps a late handler from touching them. One test has already called stop()
  // itself, so a second call must do no harm.
  void TearDown() override { server->stop(); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  ClientResponse call(ClientRequest request) { return send(request); }

  // Starts GET /slow on its own client thread and waits until the handler runs.
  std::thread start_slow_request() {
    // The count is read before the client thread exists, so a higher value can only come from a
    // handler that began afterwards.
    const int started = slow_started;
    std::thread client([this] {
      try {
        call({.url = url("/slow")});
      } catch (const TransportError&) {
        // A request cut off by stop() has no reply to check.
      }
    });
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // the thread. The caller must join that thread, because destroying a joinable std::thread ends
    // the process.
    EXPECT_TRUE(test::eventually([&] { return slow_started > started; }));
    return client;
  }

  test::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<Server> server;
  std::atomic<int> slow_started = 0;
  std::atomic<bool> slow_finished = false;
};

TEST_F(ServerTest, RepeatedQueryParametersAndJsonBodies) {
  auto echo = call({.url = url("/echo?tag=a&tag=b%20c")});
  EXPECT_EQ(echo.status, 200);
  auto body = Json::parse(echo.body);
  EXPECT_EQ(body["tags"], Json::array({"a", "b c"}));

  auto created = call({.method = "POST", .url = url("/json"), .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"x": [1, 2]})"});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(Json::parse(created.body), Json::parse(R"({"x": [1, 2]})"));
  EXPECT_EQ(created.header("content-type"), "application/json");

  // The handler does not catch what json_body throws, so this 422 is made from the exception on
  // its way out.
  auto bad = call({.method = "POST", .url = url("/json"), .body = "{nope"});
  EXPECT_EQ(bad.status, 422);
}

TEST_F(ServerTest, MultipartFormParts) {
  const std::string boundary = "XyZ123";
  // The file's data is 8 bytes: 0x89, the letters PNG, CR, LF, 0x1a and LF. It contains a line
  // break itself, so only the boundary may end a part; stopping at the first CRLF would give a
  // size of 4.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                     "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pic.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n\r\n"
                     "--" + boundary + "--\r\n";
  auto reply = call({.method = "POST", .url = url("/upload"),
                     .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, .body = body});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto parsed = Json::parse(reply.body);
  EXPECT_EQ(parsed["filename"], "pic.png");
  EXPECT_EQ(parsed["type"], "image/png");
  EXPECT_EQ(parsed["size"], 8);
  EXPECT_EQ(parsed["note"], "hello");
}

TEST_F(ServerTest, FileAndRedirectReplies) {
  auto file = call({.url = url("/file")});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello file");

  // Redirects are not followed unless asked for, which lets the 307 itself be seen. The second
  // call resolves the relative Location against the first address.
  auto moved = call({.url = url("/go")});
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.header("Location"), "/echo");
  auto followed = call({.url = url("/go"), .follow_redirects = true});
  EXPECT_EQ(followed.status, 200);
}

TEST_F(ServerTest, GuardRunsBeforeRoutes) {
  auto foreign_host = call({.url = url("/echo"), .headers = {{"Host", "rebind.example"}}});
  EXPECT_EQ(foreign_host.status, 403);
  // The body is valid JSON that the route would answer with 201, so a 403 shows that the request
  // was refused before the handler.
  auto foreign_origin = call({.method = "POST", .url = url("/json"), .headers = {{"Origin", "https://evil.example"}},
                              .body = "{}"});
  EXPECT_EQ(foreign_origin.status, 403);
  // No route is registered for OPTIONS, so the 200 cannot come from a handler. The origin is the
  // one SetUp allows.
  auto preflight = call({.method = "OPTIONS", .url = url("/json"),
                         .headers = {{"Origin", "tauri://localhost"}, {"Access-Control-Request-Method", "POST"}}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "tauri://localhost");
}

// Writes `request` on a plain socket and reads until the server closes.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // send may take only part of the data, so the loop continues from where it stopped. MSG_NOSIGNAL
  // turns a write to a closed connection into an error return; otherwise SIGPIPE would end the
  // test process.
  for (std::size_t sent = 0; sent < request.size();) {
    const auto written = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (written <= 0) break;  // the server may refuse before it has read everything
    sent += static_cast<std::size_t>(written);
  }
  std::string reply;
  char buffer[4096];
  // recv gives 0 when the server closes and -1 on an error, and both end the loop. On a connection
  // left open it would block, so each request passed in must lead the server to close.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return reply;
}

TEST_F(ServerTest, OversizedRequestsAreAnsweredBeforeTheConnectionCloses) {
  // The first request announces 200000000 bytes but sends none, so the refusal must come from the
  // headers. The chunked one has no Content-Length and goes one byte over the limit, with that
  // size written in hex as the chunk header. The last two exceed the limits on the address and on
  // the header fields.
  const struct {
    std::string request;
    const char* status_line;
    const char* detail;
  } cases[] = {
      {"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 200000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n", R"({"detail":"Request body too large"})"},
      {"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", Router::kDefaultMaxBody + 1) + std::string(Router::kDefaultMaxBody + 1, ' '),
       "HTTP/1.1 413 Payload Too Large\r\n", R"({"detail":"Request body too large"})"},
      {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n",
       R"({"detail":"Request URI too long"})"},
      {"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", R"({"detail":"Request header fields too large"})"},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_exchange(port, c.request);
    SCOPED_TRACE(reply.substr(0, 200));
    EXPECT_TRUE(reply.starts_with(c.status_line));
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with(c.detail));
  }
  // The server goes on serving, and a request within the limits on a kept-alive connection passes.
  EXPECT_EQ(call({.method = "POST", .url = url("/json"), .body = "{}"}).status, 201);
  // The first request leaves the connection open for the second, whose Connection: close lets
  // raw_exchange return.
  const std::string pipelined = raw_exchange(
      port, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // Each /echo body is a flat object with one opening brace, so two braces mean two replies.
  EXPECT_EQ(std::count(pipelined.begin(), pipelined.end(), '{'), 2) << pipelined;
}

TEST_F(ServerTest, ASlowHandlerHoldsUpNoOtherRequest) {
  std::thread slow = start_slow_request();
  EXPECT_EQ(call({.url = url("/echo")}).status, 200);
  // The handler's own flag is checked, not the elapsed time, so a slow machine does not fail the
  // test as long as /echo answers within the 1500 ms sleep.
  EXPECT_FALSE(slow_finished) << "the reply came after the slow handler's";
  slow.join();
}

TEST_F(ServerTest, StopReturnsOnlyOnceRunningHandlersHaveFinished) {
  std::thread slow = start_slow_request();
  // The handler is still in its sleep here, so the flag can be true afterwards only if stop()
  // waited for it.
  server->stop();
  EXPECT_TRUE(slow_finished);
  slow.join();
}

TEST_F(ServerTest, ClientLimits) {
  // The inner catch checks the kind and throws again, because EXPECT_THROW has to see the
  // exception leave the block. The reply is 2 MiB against a limit of 1 MiB.
  EXPECT_THROW(
      {
        try {
          call({.url = url("/big"), .max_response_bytes = 1024 * 1024});
        } catch (const TransportError& e) {
          EXPECT_EQ(e.kind(), TransportError::Kind::kTooLarge);
          throw;
        }
      },
      TransportError);
  try {
    // The client gives up after 200 ms while the handler sleeps for 1500 ms. The handler runs on,
    // and stop() in TearDown waits for it.
    call({.url = url("/slow"), .timeout = std::chrono::milliseconds(200)});
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::kTimeout);
  }
  for (const char* refused : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    try {
      call({.url = refused});
      ADD_FAILURE() << refused;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::kRefusedScheme) << refused;
    }
  }
  try {
    // The port was just found free, so nothing listens on it and the connection is refused.
    call({.url = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/"});
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::kConnect);
  }
}

// Context switches so far of each thread of this process but the caller, or nothing when one of
// them is awake (running or about to run).
std::optional<std::map<std::string, long>> switches_of_sleeping_threads() {
  std::map<std::string, long> switches;
  // The calling thread is awake while it reads these files, so counting it would make every result
  // empty.
  const auto self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto id = task.path().filename().string();
    if (id == self) continue;
    std::ifstream status(task.path() / "status");
    // This stays false when the status file cannot be read, as when a thread ended after the
    // listing, so such a thread counts as not at rest.
    bool asleep = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) asleep = line.find("(sleeping)") != std::string::npos;
      // Voluntary and involuntary switches are added up, so a thread that woke for either reason
      // shows a higher sum.
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        switches[id] += std::stol(line.substr(line.find(':') + 1));
    }
    if (!asleep) return std::nullopt;
  }
  return switches;
}

// How long until the soonest timer descriptor of this process fires (an event loop keeps its
// timers on one, and waits five minutes when none is due).
std::chrono::milliseconds soonest_timer_descriptor() {
  // Without any timer descriptor this maximum is returned, which callers read as nothing due.
  auto soonest = std::chrono::milliseconds::max();
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With the error code, a descriptor closed since the listing gives an empty path, which is
    // skipped, and no exception.
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error) != "anon_inode:[timerfd]") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      long seconds = 0, nanoseconds = 0;
      // it_value is the time left, in seconds and nanoseconds: (299, 500000000) becomes 299500 ms.
      // Lines of any other form fail the match and are passed over.
      if (std::sscanf(line.c_str(), "it_value: (%ld, %ld)", &seconds, &nanoseconds) == 2)
        soonest = std::min(soonest, std::chrono::milliseconds(seconds * 1000 + nanoseconds / 1'000'000));
    }
  }
  return soonest;
}

// The soonest timer, read while every other thread slept throughout, so that no event loop was
// between a timer's firing and the next one it sets; nothing when the process was not at rest.
std::optional<std::chrono::milliseconds> soonest_timer_at_rest() {
  const auto before = switches_of_sleeping_threads();
  const auto soonest = soonest_timer_descriptor();
  const auto after = switches_of_sleeping_threads();
  // Equal maps mean the same threads with the same counts, so none woke and slept again while the
  // timers were read. The separate test of before is needed because two empty results also compare
  // equal.
  if (!before || before != after) return std::nullopt;
  return soonest;
}

// A server of two handler threads with a route that never blocks and one that waits for the test.
class ServerLanesTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    auto router = std::make_shared<Router>();
    router->get("/health", [](Request&) { return Response::json({{"status", "ok"}}); });
    // The count is raised under the lock and announced before the wait begins, so occupy_the_pool
    // learns that a handler is inside. Once released is true it stays so, and later calls return
    // at once.
    router->get("/wait", [this](Request&) {
      std::unique_lock lock(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return Response::no_content();
    });
    port = test::free_loopback_port();
    options.port = port;
    // occupy_the_pool relies on this number: it sends two requests and waits for a count of two.
    options.threads = 2;
    server = std::make_unique<Server>(options, router);
    server->start();
  }
  void TearDown() override {
    // The order matters. Clients held in /wait return only after the release, so joining first
    // would block, and stop() also waits for running handlers.
    release();
    for (auto& client : clients) client.join();
    server->stop();
  }

  ClientResponse get(const std::string& path) {
    return send({.url = "http://127.0.0.1:" + std::to_string(port) + path, .timeout = std::chrono::seconds(20)});
  }
  // Every handler thread waits in /wait once this returns.
  void occupy_the_pool() {
    for (int i = 0; i < 2; ++i) clients.emplace_back([this] { get("/wait"); });
    std::unique_lock lock(mutex);
    // Waiting for the count, and not just for the threads to start, makes sure that both requests
    // are in their handlers and not still on the way.
    changed.wait(lock, [&] { return waiting == 2; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::uint16_t port = 0;
  std::unique_ptr<Server> server;
  std::vector<std::thread> clients;
  // Guards waiting, released and reports, which the test and the server's threads share. All of
  // them are announced through the one condition variable, so each wait checks its own condition.
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  int reports = 0;  // of idleness
};

TEST_F(ServerLanesTest, ANonBlockingRouteAnswersWhileEveryHandlerThreadIsBusy) {
  ServerOptions options;
  options.non_blocking_paths = {"/health"};
  start(options);
  occupy_the_pool();
  // If this route needed a handler thread, it would wait until TearDown releases them, which
  // cannot happen before get returns, and the request would run into its 20 second timeout.
  const auto reply = get("/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
}

TEST_F(ServerLanesTest, IdlenessIsReportedOnceAfterEachBurstOfRequests) {
  ServerOptions options;
  options.idle_delay = std::chrono::milliseconds(5);
  options.when_idle = [&] {
    std::lock_guard lock(mutex);
    ++reports;
    changed.notify_all();
  };
  start(options);
  // Waits for at least the given count but returns the actual one, so the exact comparison below
  // also catches a burst that was reported twice.
  const auto wait_for_reports = [&](int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reports >= count; });
    return reports;
  };
  get("/health");
  EXPECT_EQ(wait_for_reports(1), 1);
  get("/health");
  EXPECT_EQ(wait_for_reports(2), 2);
}

TEST_F(ServerLanesTest, EveryHandlerThreadRunsTheIdleWorkOfThreadsOnceAfterABurst) {
  ServerOptions options;
  options.idle_delay = std::chrono::milliseconds(5);
  // Long enough that a thread slow to take its call still gets it on a loaded machine.
  options.idle_meeting_wait = std::chrono::minutes(1);
  std::vector<std::thread::id> callers;
  options.when_idle_on_each_thread = [&] {
    std::lock_guard lock(mutex);
    callers.push_back(std::this_thread::get_id());
    changed.notify_all();
  };
  start(options);
  get("/health");
  std::unique_lock lock(mutex);
  // There are two handler threads, so two calls with different ids mean that each thread made one.
  changed.wait(lock, [&] { return callers.size() == 2; });
  EXPECT_NE(callers[0], callers[1]);
}

TEST_F(ServerLanesTest, AServerLeftAloneSetsNoTimerToWakeIt) {
  const struct {
    const char* name;
    bool idle_work;
  } cases[] = {{"with idle work", true}, {"without idle work", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.idle_delay = std::chrono::milliseconds(5);
    if (c.idle_work) options.when_idle = [] {};
    // The second round replaces the server of the first, which is destroyed on assignment before
    // the new one starts.
    start(options);
    EXPECT_EQ(get("/health").status, 200);
    // Nothing due within the minute: only the loop's own five-minute wait, and the open
    // connection's limit on the wait for its next request, which is as long.
    EXPECT_TRUE(test::eventually([] {
      // An empty reading means some thread was awake, so the check is repeated. A timer set again
      // every few milliseconds would never show more than a minute left.
      const auto soonest = soonest_timer_at_rest();
      return soonest && *soonest > std::chrono::minutes(1);
    }));
  }
}

}  // namespace
}  // namespace zoral::http
