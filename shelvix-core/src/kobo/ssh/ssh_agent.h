// The SSH agent at SSH_AUTH_SOCK as libssh sees it during one login: a relay that lists only
// the identities the login's attempt budget allows and passes every other request (the
// signatures) to the real agent. Every wait of the relay ends at the login's deadline.
// Internal to the SSH link.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kobo/ssh/ssh_link.h"

namespace shelvix {

class AgentBridge {
 public:
  // Connects to the agent and lists its identities; nothing when there is no agent or it does
  // not answer by the deadline.
  static std::unique_ptr<AgentBridge> open(Deadline deadline);

  AgentBridge(const AgentBridge&) = delete;
  AgentBridge& operator=(const AgentBridge&) = delete;
  // Ends the relay and closes the connection to the agent.
  ~AgentBridge();

  std::size_t identity_count() const { return identities_.size(); }

  // libssh's end of the relay (ssh_set_agent_socket); libssh owns and closes it. Once only.
  int take_libssh_socket();

  // libssh's listing holds the agent's first `count` identities.
  void offer_first(std::size_t count) { offered_ = count; }

 private:
  struct Identity {
    std::string blob, comment;
  };
  AgentBridge(int agent, int ours, int theirs, Deadline deadline, std::vector<Identity> identities);
  void relay();
  std::string listing() const;

  int agent_, ours_, theirs_;
  Deadline deadline_;
  std::vector<Identity> identities_;
  std::atomic<std::size_t> offered_{0};
  std::thread thread_;
};

}  // namespace shelvix
