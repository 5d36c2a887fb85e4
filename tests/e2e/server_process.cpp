/*
 * Runs a server binary as a child process and gives tests blocking loopback clients to talk to it.
 * The constructor builds the environment, spawns the child with stdin from /dev/null and stdout
 * and stderr sent to files in a temporary log directory, then polls until the child has printed a
 * line and GET /healthz answers 200. It retries on a freshly probed port when the server reports a
 * bind error. ServerProcess keeps the child's pid, port and log directory. kill, wait_exit and the
 * constructor's exit check set pid_ to -1 once the child is reaped, so it is reaped at most once.
 * The free functions cover one HTTP exchange over Beast, raw byte exchanges over plain sockets,
 * status-line parsing, token creation through the binary, and percent-encoding.
 */
#include "server_process.hpp"

#include "engine.hpp"
#include "harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>

extern char** environ;

namespace e2e {

namespace {

// Keys are the text before the first '='. Every inherited entry whose key is ZELVO_SERVER_CONFIG
// or appears in changes is dropped, and then each change holding a value is appended. A change
// with an empty optional therefore only removes its key.
std::vector<std::string> make_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    if (key == "ZELVO_SERVER_CONFIG" || changes.count(key)) continue;
    env.push_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

pid_t spawn(const std::vector<std::string>& given, const std::vector<std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  const std::vector<std::string> args = with_database(given);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These opens run in the child before exec: stdin reads /dev/null, and stdout and stderr are
  // truncated files created with mode 0644, so each spawn starts with empty logs.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // argv and envp point into args and env, which outlive this call. posix_spawn returns its error
  // number rather than setting errno, which is why rc is passed to strerror.
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  return pid;
}

}  // namespace

std::string HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// Binding to port 0 lets the kernel pick a port, and getsockname reads it back. Closing the socket
// frees the port, but any process may take it before the server binds, which is why the
// constructor retries.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(const std::filesystem::path& root, std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env, std::string binary,
                             std::uint16_t port) {
  char tmpl[] = "/tmp/zelvo-e2e-log-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place and returns the created directory; the destructor removes
  // it.
  log_dir_ = ::mkdtemp(tmpl);
  auto env_list = make_env(env);
  // A port can be taken between our probe and the server's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = port != 0 ? port : free_port();
    std::vector<std::string> argv{binary, "--root", root.string(), "serve", "--addr",
                                  "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, env_list, log_dir_ / "out", log_dir_ / "err");
    // Each attempt waits up to 30 seconds and polls every 10 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The line comes before the store and database open; a health check waits for those.
      if (out().find('\n') != std::string::npos) {
        try {
          if (request("GET", "/healthz").status == 200) return;
        } catch (const std::exception&) {
        }
      }
      int status = 0;
      // WNOHANG reaps a child that has already exited without blocking. Setting pid_ to -1 keeps
      // kill from signalling that pid again and ends this attempt.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A live pid here means the deadline passed. The constructor then stops retrying and falls
    // through to the check below.
    if (pid_ > 0) break;
    // A port of the caller's choosing is not probed again.
    if (port != 0 || err().find("error: binding") == std::string::npos) break;
  }
  // After a timeout, a child that is still running and has printed its line is kept even without a
  // 200 from /healthz.
  if (pid_ > 0 && out().find('\n') != std::string::npos) return;
  // stderr is read first so that the exception can carry it. kill does nothing when pid_ is
  // already -1.
  std::string e = err();
  kill();
  throw std::runtime_error("server did not start: " + e);
}

ServerProcess::~ServerProcess() {
  kill();
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing out of the destructor.
  std::filesystem::remove_all(log_dir_, ec);
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by a signal maps to 128 plus the signal number; SIGTERM (15), for example,
      // gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each call reads the whole file again, so the result grows as the child writes.
std::string ServerProcess::out() const { return read_file(log_dir_ / "out"); }
std::string ServerProcess::err() const { return read_file(log_dir_ / "err"); }

HttpReply ServerProcess::request(const std::string& method, const std::string& target, const std::string& body,
                                 const std::map<std::string, std::string>& headers) const {
  return http_request(port_, method, target, body, headers);
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const std::map<std::string, std::string>& headers) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  // Each call uses its own io_context and socket, and the connection closes when sock goes out of
  // scope at return.
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  // A body, and the Content-Length that prepare_payload sets, is sent when the body is non-empty
  // or the method is POST, PUT or PATCH. An empty POST therefore still sends a length of 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // boost::none lifts Beast's default cap on body size, so large downloads parse.
  parser.body_limit(boost::none);
  // A reply to HEAD carries no body even when it states a Content-Length; skip tells the parser
  // not to wait for one.
  parser.skip(method == "HEAD");
  http::read(sock, buf, parser);
  auto& res = parser.get();
  HttpReply out;
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Names are lower-cased and then stored in a map, so a repeated header keeps its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  return out;
}

HttpReply ServerProcess::authed(const std::string& token, const std::string& method, const std::string& target,
                                const std::string& body, std::map<std::string, std::string> headers) const {
  // headers is taken by value, so this overwrites any Authorization the caller passed without
  // touching the caller's map.
  headers["Authorization"] = "Bearer " + token;
  return request(method, target, body, headers);
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
    // failed send stops sending, and the function still reads.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // timeout_ms bounds the whole read phase, not each recv. Reading also stops when the peer
    // closes or recv fails.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

int connect_to(std::uint16_t port) { return connect_from(1, port); }

int connect_from(unsigned source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + source);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if ((source == 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return fd;
  ::close(fd);
  return -1;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A send that returns zero or an error ends with false, and the bytes already sent stay sent.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_for(int fd, int timeout_ms, bool* closed) {
  std::string got;
  if (closed) *closed = false;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  // The timeout restarts after every read, so the loop ends after timeout_ms of quiet. A poll
  // timeout or error leaves *closed false; only a recv of zero or less sets it.
  while (::poll(&p, 1, timeout_ms) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

unsigned status_of(const std::string& raw) {
  if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
  // atoi, not stoul: a reply that only looks like a status line must not throw.
  return static_cast<unsigned>(std::atoi(raw.substr(9, 3).c_str()));
}

std::string create_token(const std::filesystem::path& root, const std::string& name, bool admin) {
  char tmpl[] = "/tmp/zelvo-e2e-tok-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::vector<std::string> argv{ZELVO_SERVER_BIN, "--root", root.string(), "token", "create", name};
  if (admin) argv.push_back("--admin");
  // make_env({}) drops ZELVO_SERVER_CONFIG, and the call blocks until the command exits.
  pid_t pid = spawn(argv, make_env({}), dir / "out", dir / "err");
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string out = read_file(dir / "out");
  std::string err = read_file(dir / "err");
  std::filesystem::remove_all(dir);
  // At least 2 bytes are needed, the token plus the line feed that is popped below.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.size() < 2)
    throw std::runtime_error("token create failed: " + err);
  out.pop_back();  // line feed
  return out;
}

std::string form_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Every byte outside letters, digits and "-._~" becomes '%' and two upper-case hex digits. A
    // space (0x20), for example, becomes "%20", so "a b" encodes to "a%20b".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace e2e
