/*
 * Runs the built desktop program for end-to-end tests. Sandbox makes a temporary home with XDG
 * folders and builds the child environment from it. run_program starts the program directly and
 * waits for it to exit. Program::start instead launches WebKitWebDriver on a free loopback port
 * and opens a session whose browser binary is a shell wrapper that records the program's pid, then
 * drives the page through WebDriver's HTTP endpoints. stop ends the session, then the program,
 * then the driver, in that order.
 */
#include "program_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <glib.h>

// The process environment, read by Sandbox::environment as the base for the child's.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace bramble::desktop::testing {
namespace {

// Binding to port 0 lets the kernel choose an unused loopback port. The port is read back with
// getsockname and the socket closed so the driver can bind it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// curl write callback: it appends the chunk and returns its full size, which tells curl every byte
// was taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Fails on a transport error, on a body that is not JSON, or on a WebDriver value object holding
// an error key. Otherwise it returns the "value" member, or null when that member is absent.
// NOPROXY "*" keeps loopback requests away from any configured proxy, and a body is attached only
// when one is given.
std::expected<json, std::string> http(std::string_view method, const std::string& url,
                                      const json* body, long timeout_seconds = 60) {
  CURL* curl = curl_easy_init();
  std::string response;
  std::string payload = body != nullptr ? body->dump() : "";
  std::string verb(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::unexpected(std::string("WebDriver: ") + curl_easy_strerror(code));
  json parsed = json::parse(response, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("WebDriver answered no JSON: " + response);
  if (parsed.contains("value") && parsed["value"].is_object() && parsed["value"].contains("error")) {
    return std::unexpected("WebDriver error " + parsed["value"]["error"].get<std::string>() + ": " +
                           parsed["value"].value("message", std::string()));
  }
  return parsed.value("value", json(nullptr));
}

// posix_spawnp searches PATH for argv[0], and env replaces the whole environment. Returns the
// child's pid, or -1.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program must not read the test's stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Gone or a zombie: the program is not our child (the driver started it), so look in /proc.
bool process_running(int pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may itself contain ')'. Hence the
  // search for the last one; the state letter follows two characters later, and 'Z' counts as not
  // running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

// The root's name joins the pid and a random number. The runtime folder is forced to owner-only
// access, as XDG_RUNTIME_DIR is expected to be.
Sandbox::Sandbox() {
  std::random_device random;
  root_ = fs::temp_directory_path() / ("tidemark-test-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(random()));
  for (const auto& folder : {home(), data_home(), config_home(), cache_home(), root_ / "runtime"}) {
    fs::create_directories(folder);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// Lines are parsed without exceptions, so an unparsable line appears as a discarded json value.
std::vector<json> Sandbox::log_lines() const {
  std::vector<json> lines;
  std::ifstream in(logs() / "app.log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

// Starts from the parent environment, points HOME and the XDG folders into the sandbox, and drops
// the two TIDEMARK switches so the outer environment cannot turn them on. extra is applied last
// and can set them again, as Program::start does with TIDEMARK_AUTOMATION. The std::map sorts the
// output by key.
std::vector<std::string> Sandbox::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals != std::string_view::npos) values[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  values["HOME"] = home();
  values["XDG_DATA_HOME"] = data_home();
  values["XDG_CONFIG_HOME"] = config_home();
  values["XDG_CACHE_HOME"] = cache_home();
  values["XDG_RUNTIME_DIR"] = root_ / "runtime";
  values.erase("TIDEMARK_AUTOMATION");
  values.erase("TIDEMARK_STAND_IN_ACTIVE_SCHEDULE");
  for (const auto& [key, value] : extra) values[key] = value;
  std::vector<std::string> env;
  for (const auto& [key, value] : values) env.push_back(key + "=" + value);
  return env;
}

// A non-empty TIDEMARK_PROGRAM wins; otherwise the path fixed at build time is used.
fs::path program_path() {
  if (const char* path = std::getenv("TIDEMARK_PROGRAM"); path != nullptr && path[0] != '\0') return path;
  return TIDEMARK_PROGRAM_PATH;
}

// A normal exit gives its status; death by a signal gives 128 plus the signal number, so SIGKILL
// gives 137. A failed spawn or a timeout gives a default Exit, and on timeout the child is killed
// and reaped first. The child is polled every 20 ms.
Exit run_program(const Sandbox& sandbox, const Launch& launch, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {program_path().string()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  int pid = spawn(argv, sandbox.environment(launch.env));
  if (pid < 0) return {};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return {true, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return {};
}

std::expected<std::unique_ptr<Program>, std::string> Program::start(const Sandbox& sandbox,
                                                                    const Launch& launch) {
  std::unique_ptr<Program> program(new Program());
  // The driver starts the program through this script, which leaves the program's pid behind
  // (exec keeps it).
  fs::path pid_file = sandbox.root() / "program.pid";
  fs::remove(pid_file);
  fs::path wrapper = sandbox.root() / "start-program";
  {
    std::ofstream out(wrapper);
    // $$ is the shell's pid, which exec hands on to the program; "$@" passes through the arguments
    // the driver supplies.
    out << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec '" << program_path().string()
        << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  auto env = launch.env;
  env["TIDEMARK_AUTOMATION"] = "1";
  // The port is chosen before the driver is spawned so that the same number goes into both its
  // --port flag and every URL built later.
  program->port_ = free_port();
  program->driver_pid_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(program->port_)},
                               sandbox.environment(env));
  if (program->driver_pid_ < 0) return std::unexpected("WebKitWebDriver could not be started");
  std::string base = "http://127.0.0.1:" + std::to_string(program->port_);
  bool up = false;
  // Polls /status up to 200 times, with a 2 s request timeout and a 25 ms pause after each
  // failure.
  for (int i = 0; i < 200 && !up; ++i) {
    up = http("GET", base + "/status", nullptr, 2).has_value();
    if (!up) std::this_thread::sleep_for(25ms);
  }
  if (!up) return std::unexpected("WebKitWebDriver did not answer");
  // webkitgtk:browserOptions makes the driver launch the wrapper, with the launch arguments, as
  // its browser.
  json capabilities = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions",
                            {{"binary", wrapper.string()}, {"args", launch.args}}}}}}}};
  auto session = http("POST", base + "/session", &capabilities);
  if (!session) return std::unexpected(session.error());
  program->session_ = (*session)["sessionId"].get<std::string>();
  // The pid file is read only after the session exists, because the driver runs the wrapper while
  // creating the session.
  std::ifstream pid_in(pid_file);
  pid_in >> program->pid_;
  if (launch.wait_for_page) {
    // Polls every 20 ms until the page defines window.tidemarkReady, then waits for that promise.
    // done is the callback WebDriver passes as the last argument of an async script.
    auto ready = program->execute_async(
        "const done = arguments[0];"
        "const check = () => window.tidemarkReady ? window.tidemarkReady.then(() => done(true))"
        "                                         : setTimeout(check, 20);"
        "check();");
    if (!ready) return std::unexpected("the page did not boot: " + ready.error());
  }
  return program;
}

Program::~Program() { stop(); }

// Every request goes to /session/<id><path>; an empty path addresses the session itself, which
// stop uses to delete it.
std::expected<json, std::string> Program::command(std::string_view method, const std::string& path,
                                                  const json* body) {
  if (session_.empty()) return std::unexpected("no session");
  return http(method, "http://127.0.0.1:" + std::to_string(port_) + "/session/" + session_ + path, body);
}

std::expected<json, std::string> Program::execute(std::string_view script, const json& args) {
  json body = {{"script", script}, {"args", args}};
  return command("POST", "/execute/sync", &body);
}

std::expected<json, std::string> Program::execute_async(std::string_view script, const json& args) {
  json body = {{"script", script}, {"args", args}};
  return command("POST", "/execute/async", &body);
}

// The page stringifies the outcome, mapping undefined to null, and reports a rejection as ok false
// with the error's JSON. Text that does not parse leaves value discarded.
std::expected<Invoked, std::string> Program::invoke(std::string_view name, const json& args) {
  auto reply = execute_async(
      "const [name, args, done] = arguments;"
      "window.__TIDEMARK__.invoke(name, args).then("
      "  (value) => done({ ok: true, text: JSON.stringify(value === undefined ? null : value) }),"
      "  (error) => done({ ok: false, text: JSON.stringify(error) }));",
      json::array({name, args}));
  if (!reply) return std::unexpected(reply.error());
  Invoked invoked;
  invoked.ok = (*reply)["ok"].get<bool>();
  invoked.text = (*reply)["text"].get<std::string>();
  invoked.value = json::parse(invoked.text, nullptr, false);
  return invoked;
}

// The expression is wrapped in Boolean, so only a true result counts. A failed execute counts as
// not yet true, and polling runs every 50 ms.
bool Program::wait_until(std::string_view expression, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string script = "return Boolean(" + std::string(expression) + ");";
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = execute(script);
    if (value && value->is_boolean() && value->get<bool>()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// WebDriver returns the image as a base64 string. GLib decodes it, the bytes are copied into the
// vector, and the buffer is freed.
std::expected<std::vector<std::uint8_t>, std::string> Program::screenshot() {
  auto value = command("GET", "/screenshot", nullptr);
  if (!value) return std::unexpected(value.error());
  gsize size = 0;
  guchar* decoded = g_base64_decode(value->get<std::string>().c_str(), &size);
  std::vector<std::uint8_t> bytes(decoded, decoded + size);
  g_free(decoded);
  return bytes;
}

std::expected<json, std::string> Program::window_rect() { return command("GET", "/window/rect", nullptr); }

std::expected<void, std::string> Program::switch_to_frame(int index) {
  json body = {{"id", index}};
  auto done = command("POST", "/frame", &body);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> Program::switch_to_parent() {
  json body = json::object();
  auto done = command("POST", "/frame/parent", &body);
  if (!done) return std::unexpected(done.error());
  return {};
}

// A pid of -1, which stop leaves behind, is reported as not running without touching /proc.
bool Program::alive() const { return pid_ > 0 && process_running(pid_); }

bool Program::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so an exit during the final sleep still counts.
  return !alive();
}

// The session is deleted only while the program is alive. The program then gets 5 s to exit before
// SIGKILL and another 5 s after it. The driver, being our own child, is sent SIGTERM and reaped.
// Each step resets its field, so stop can run again safely from the destructor.
void Program::stop() {
  if (!session_.empty()) {
    if (alive()) (void)command("DELETE", "", nullptr);
    session_.clear();
  }
  if (pid_ > 0) {
    if (!wait_exit(5s)) ::kill(pid_, SIGKILL);
    wait_exit(5s);
    pid_ = -1;
  }
  if (driver_pid_ > 0) {
    ::kill(driver_pid_, SIGTERM);
    ::waitpid(driver_pid_, nullptr, 0);
    driver_pid_ = -1;
  }
}

}  // namespace bramble::desktop::testing
