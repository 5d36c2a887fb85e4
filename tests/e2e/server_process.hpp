#pragma once
// A zelvo-server child process serving on a free loopback port, and a small blocking HTTP
// client to talk to it. The destructor kills and reaps the child it started.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; last value wins
  // Returns the header's value or "" when absent.
  std::string header(const std::string& lower_name) const;
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

class ServerProcess {
 public:
  // Starts `zelvo-server --root ROOT serve --addr 127.0.0.1:PORT ARGS...` and waits for its
  // "serving" line. env entries are added to (or, with an empty optional, removed from) the
  // inherited environment. binary: the zelvo-server executable to run. port: the one to serve
  // on (a server restarted where a load balancer expects it), or 0 for a free one.
  explicit ServerProcess(const std::filesystem::path& root, std::vector<std::string> args = {},
                         std::map<std::string, std::optional<std::string>> env = {},
                         std::string binary = ZELVO_SERVER_BIN, std::uint16_t port = 0);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the server wrote to stdout / stderr so far.
  std::string out() const;
  std::string err() const;
  // Sends SIGKILL and reaps the child.
  void kill();
  // Sends sig to the child.
  void signal(int sig) const;
  // Reaps the child once it has exited and returns its status (128 + signal number when a
  // signal ended it); nothing if it is still running after timeout_ms.
  std::optional<int> wait_exit(int timeout_ms);

  // One request on a fresh connection.
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}) const;
  // Shorthand with "Authorization: Bearer TOKEN".
  HttpReply authed(const std::string& token, const std::string& method, const std::string& target,
                   const std::string& body = "", std::map<std::string, std::string> headers = {}) const;

 private:
  std::filesystem::path log_dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// One request on a fresh connection to 127.0.0.1:port; throws when the connection fails or
// closes before a whole reply.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// Returns a port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Sends raw bytes on a fresh connection and returns everything read until the peer closes
// (or the timeout passes).
std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms = 5000);

// Returns a socket connected to 127.0.0.1:port, or -1.
int connect_to(std::uint16_t port);
// The same from the loopback address 127.0.0.SOURCE (1-254), so that one test can be
// several clients to the server.
int connect_from(unsigned source, std::uint16_t port);

// Sends all of bytes; false when the connection failed.
bool send_all(int fd, const std::string& bytes);

// Returns everything readable within timeout_ms of quiet, until the peer closes; closed says
// whether it did.
std::string read_for(int fd, int timeout_ms, bool* closed = nullptr);

// Returns the status code of a raw HTTP reply, or 0 when it is not one.
unsigned status_of(const std::string& raw);

// Creates a token with the binary's `token create` command and returns it.
std::string create_token(const std::filesystem::path& root, const std::string& name, bool admin = false);

// Percent-encodes everything but letters, digits and "-._~" (form fields, query values).
std::string form_encode(const std::string& s);

}  // namespace e2e
