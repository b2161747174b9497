#include "smb/smb_fetch.h"

namespace shelvix {

// Until the SMB client lands, every share reports itself unreachable.
asio::awaitable<SmbFetch> smb_fetch_pooled(SmbLogin, std::string, std::string, SharedFetchStats) {
  co_return SmbFetch{fail(SmbError{SmbError::Kind::Network, "SMB client not available in this build"}), FetchStats{}};
}

}  // namespace shelvix
