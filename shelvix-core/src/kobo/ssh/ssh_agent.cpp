/*
 * Stands between libssh and the user's SSH agent. open() asks the agent for its identities once,
 * makes a socket pair and starts a thread; from then on libssh talks to one end of the pair and
 * the relay thread answers on the other. A listing request is answered from the stored identities,
 * cut to the number offered, and other requests go to the agent and back one at a time. The number
 * offered starts at zero, so offer_first() has to come before libssh asks for the listing.
 */
#include "kobo/ssh/ssh_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string_view>

namespace shelvix {
namespace {

// The agent protocol (draft-miller-ssh-agent): length-prefixed messages.
constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kIdentitiesAnswer = 12;
constexpr std::uint32_t kMaxMessage = 256 * 1024;

bool write_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an ordinary error here instead of a SIGPIPE that would end
    // the process. send may take only part of the bytes, so the rest goes round again.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for_fd(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size, Deadline deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n > 0) {
      out += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for_fd(fd, POLLIN, deadline)) return false;
    } else {
      return false;  // end of stream or error
    }
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bytes.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string framed(std::string_view body) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::optional<std::string> read_message(int fd, Deadline deadline) {
  char head[4];
  if (!read_exact(fd, head, 4, deadline)) return std::nullopt;
  const std::uint32_t size = get_u32(head);
  // The limit is checked before the buffer is allocated, since the length comes from the other
  // side. Refusing zero lets callers read the first byte, the message type, without a check of
  // their own.
  if (size == 0 || size > kMaxMessage) return std::nullopt;
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size, deadline)) return std::nullopt;
  return body;
}

// Reads one length-prefixed string of an agent message.
bool take_string(std::string_view& in, std::string& out) {
  if (in.size() < 4) return false;
  const std::uint32_t n = get_u32(in.data());
  // Subtracting from the size, known to be at least 4, cannot wrap, whereas 4 + n could for a huge
  // n.
  if (in.size() - 4 < n) return false;
  out.assign(in.substr(4, n));
  in.remove_prefix(4 + n);
  return true;
}

}  // namespace

std::unique_ptr<AgentBridge> AgentBridge::open(Deadline deadline) {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, because strcpy also writes the terminating zero.
  if (!path || !*path || std::strlen(path) >= sizeof addr.sun_path) return nullptr;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  const int agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (agent < 0) return nullptr;
  std::vector<Identity> identities;
  const bool listed = [&] {
    if (::connect(agent, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (!write_all(agent, framed(std::string(1, static_cast<char>(kRequestIdentities))), deadline)) return false;
    auto answer = read_message(agent, deadline);
    // Five bytes are the type and the 32-bit count that the next lines read.
    if (!answer || static_cast<unsigned char>((*answer)[0]) != kIdentitiesAnswer || answer->size() < 5) return false;
    std::string_view in(*answer);
    const std::uint32_t count = get_u32(in.data() + 1);
    in.remove_prefix(5);
    // The count is the agent's claim, so nothing is reserved from it: the loop stops at the first
    // string that does not fit in the answer, and the whole listing then fails.
    for (std::uint32_t i = 0; i < count; ++i) {
      Identity id;
      if (!take_string(in, id.blob) || !take_string(in, id.comment)) return false;
      identities.push_back(std::move(id));
    }
    return true;
  }();
  int pair[2];
  if (!listed || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(agent);
    return nullptr;
  }
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);  // the relay's waits keep to the deadline
  // From here the bridge owns all three descriptors, and its constructor closes them if it throws.
  return std::unique_ptr<AgentBridge>(new AgentBridge(agent, pair[0], pair[1], deadline, std::move(identities)));
}

AgentBridge::AgentBridge(int agent, int ours, int theirs, Deadline deadline, std::vector<Identity> identities)
    : agent_(agent), ours_(ours), theirs_(theirs), deadline_(deadline), identities_(std::move(identities)) {
  try {
    // The thread uses the other members, so it starts only after all of them are initialized.
    thread_ = std::thread([this] { relay(); });
  } catch (...) {
    ::close(agent_);
    ::close(ours_);
    ::close(theirs_);
    // The destructor does not run for a constructor that throws, hence the closing above.
    throw;
  }
}

AgentBridge::~AgentBridge() {
  // Wakes the relay wherever it waits.
  ::shutdown(ours_, SHUT_RDWR);
  ::shutdown(agent_, SHUT_RDWR);
  // The descriptors are closed only after the join: a number closed earlier could be reused
  // elsewhere while the relay still reads from it.
  thread_.join();
  ::close(ours_);
  ::close(agent_);
  if (theirs_ >= 0) ::close(theirs_);
}

int AgentBridge::take_libssh_socket() {
  const int fd = theirs_;
  // The -1 tells the destructor that this end now belongs to the caller.
  theirs_ = -1;
  return fd;
}

std::string AgentBridge::listing() const {
  // offered_ is read once, so the count written and the entries that follow agree. With 5
  // identities and 3 offered, the first 3 are listed.
  const std::size_t count = std::min<std::size_t>(offered_, identities_.size());
  std::string body(1, static_cast<char>(kIdentitiesAnswer));
  put_u32(body, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    put_u32(body, static_cast<std::uint32_t>(identities_[i].blob.size()));
    body += identities_[i].blob;
    put_u32(body, static_cast<std::uint32_t>(identities_[i].comment.size()));
    body += identities_[i].comment;
  }
  return body;
}

void AgentBridge::relay() {
  // Ends when libssh closes its end, the destructor shuts the socket down, the deadline passes or
  // a message has a refused length.
  while (auto request = read_message(ours_, deadline_)) {
    std::optional<std::string> reply;
    if (static_cast<unsigned char>((*request)[0]) == kRequestIdentities) {
      reply = listing();
    } else if (write_all(agent_, framed(*request), deadline_)) {
      // If the agent cannot be written to or gives no valid answer, reply stays empty and the
      // relay ends below.
      reply = read_message(agent_, deadline_);
    }
    if (!reply || !write_all(ours_, framed(*reply), deadline_)) break;
  }
  // libssh waits for answers without a time limit: an ended relay must end its wait too.
  ::shutdown(ours_, SHUT_RDWR);
}

}  // namespace shelvix
