#include "cmd/lumrake/serve_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.hpp"

namespace lumrake::cmd {

base::Result<std::string> ResolveListenAddress(std::string_view text) {
  if (text.empty()) return std::string();
  const std::string host(text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return base::Fail(base::Errorf("could not resolve listen address {}: {}", base::Quote(host), reason));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  char numeric[INET6_ADDRSTRLEN] = {};
  const void* raw = found->ai_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  if (inet_ntop(found->ai_family, raw, numeric, sizeof numeric) == nullptr) {
    return base::Fail(base::Errorf("could not resolve listen address {}: {}", base::Quote(host), std::strerror(errno)));
  }
  return std::string(numeric);
}

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto fail = [&](std::string_view reason) {
    return base::Fail(base::Errorf("could not read token file {}: {}", base::Quote(path), reason));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxTokenFileBytes) {
      ::close(fd);
      return fail(fmt::format("larger than {} bytes", kMaxTokenFileBytes));
    }
  }
  ::close(fd);

  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return base::Fail(base::Errorf("token file {} holds no token", base::Quote(path)));
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) {
      return base::Fail(
          base::Errorf("token file {}: the token must be one word of visible ASCII characters", base::Quote(path)));
    }
  }
  return text;
}

}  // namespace lumrake::cmd
