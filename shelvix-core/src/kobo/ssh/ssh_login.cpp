#include "kobo/ssh/ssh_login.h"

#include <libssh/libssh.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "kobo/ssh/ssh_agent.h"
#include "kobo/ssh/ssh_keys.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

constexpr const char* kBudgetSpent = "stopped: attempt budget spent";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// One login's state. libssh signs RSA keys with the best of rsa-sha2-512 and rsa-sha2-256 that
// the device lists in its server-sig-algs (SHA-1 only when it lists neither) and cannot be told
// otherwise, so each key or identity is offered once, with that signature.
class Login {
 public:
  Login(SshLink& link, Deadline deadline) : link_(link), session_(link.session()), deadline_(deadline) {}

  LoginOutcome run(std::string_view address, const SshAuth& auth) {
    std::vector<fs::path> config_keys;
    if (auto config = read_ssh_config()) {
      for (const auto& entry : identity_files_for_host(*config, address)) config_keys.push_back(expand_tilde(entry));
    }
    if (const auto* key = std::get_if<SshKeyFile>(&auth)) {
      if (!load_private_key(key->path)) notes_.push_back(key_file_label(key->path) + " unreadable");
      ssh_authenticate(key->path);
    } else {
      const auto& password = std::get<SshPassword>(auth).text;
      attempt([&] { return ssh_userauth_password(session_, nullptr, password.c_str()); });
      if (!done()) notes_.push_back("password rejected");
    }
    offer_key_files(config_keys);
    if (!done() && budget_ > 0) offer_agent();
    if (!done()) offer_key_files(default_ssh_key_paths());

    // Also when only the agent kept the login waiting: a login that has not ended by the
    // deadline has timed out.
    if (timed_out_ || (!authenticated_ && MonoClock::now() >= deadline_)) return {LoginOutcome::Kind::TimedOut, {}};
    if (authenticated_) return {LoginOutcome::Kind::Authenticated, {}};
    if (!keys_tried_.empty()) notes_.push_back("keys tried: " + joined(keys_tried_, ", "));
    return {LoginOutcome::Kind::Refused, notes_.empty() ? "no credentials offered" : joined(notes_, "; ")};
  }

 private:
  // Authentication requests, whatever their answer: one, or for the agent one per identity
  // it lists. A request that fails inside libssh (a broken connection) spends its attempt like
  // a refusal.
  template <class Request>
  void attempt(Request&& request, unsigned requests = 1) {
    budget_ -= requests;
    const auto rc = link_.drive(request, SSH_AUTH_AGAIN, deadline_);
    if (!rc) {
      timed_out_ = true;
    } else if (*rc == SSH_AUTH_SUCCESS) {
      authenticated_ = true;
    }
  }

  bool done() const { return authenticated_ || timed_out_; }

  // Offers one key file, unless it was tried already in this login or cannot be loaded.
  void ssh_authenticate(const fs::path& path) {
    if (std::find(tried_.begin(), tried_.end(), path) != tried_.end()) return;
    tried_.push_back(path);
    const LoadedKey key = load_private_key(path);
    if (!key) return;
    keys_tried_.push_back(key_file_label(path));
    if (budget_ == 0) return;
    attempt([&] { return ssh_userauth_publickey(session_, nullptr, key.get()); });
  }

  void offer_key_files(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
      if (done()) return;
      if (budget_ == 0) {
        notes_.push_back(kBudgetSpent);
        return;
      }
      ssh_authenticate(path);
    }
  }

  // libssh offers the identities it is given one after another, so it is given those the
  // budget allows: an identity left out for want of budget still counts as refused.
  void offer_agent() {
    auto agent = AgentBridge::open(deadline_);
    if (!agent) return;
    const std::size_t identities = std::min(agent->identity_count(), kAgentIdentitiesOffered);
    const auto offered = static_cast<unsigned>(std::min<std::size_t>(identities, budget_));
    if (offered == 0) return;
    const int relay = agent->take_libssh_socket();
    if (ssh_set_agent_socket(session_, relay) != SSH_OK) {
      ::close(relay);
      return;
    }
    agent->offer_first(offered);
    attempt([&] { return ssh_userauth_agent(session_, nullptr); }, offered);
    if (!done()) notes_.push_back("agent: " + std::to_string(identities) + " refused");
  }

  SshLink& link_;
  ssh_session session_;
  Deadline deadline_;
  unsigned budget_ = kLoginAttemptBudget;
  bool authenticated_ = false;
  bool timed_out_ = false;
  std::vector<fs::path> tried_;
  std::vector<std::string> keys_tried_;
  std::vector<std::string> notes_;
};

}  // namespace

LoginOutcome ssh_login(SshLink& link, std::string_view address, const SshAuth& auth, Deadline deadline) {
  return Login(link, deadline).run(address, auth);
}

}  // namespace shelvix
