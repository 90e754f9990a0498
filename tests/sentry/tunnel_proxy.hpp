#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace verdane::sentrytest {

// An HTTP proxy on loopback that only opens tunnels: it answers each CONNECT with 200 and then
// relays bytes both ways to that port on 127.0.0.1, or refuses with `refusal` when one is set.
// It records each request's header block.
class TunnelProxy {
 public:
  explicit TunnelProxy(int refusal = 0);
  ~TunnelProxy();

  int port() const { return port_; }
  std::string Url() const;
  std::vector<std::string> Requests();

 private:
  void Serve();

  int refusal_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace verdane::sentrytest
