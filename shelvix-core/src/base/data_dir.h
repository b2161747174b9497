// The core's own per-user folder (not the front end's): the SMB metadata copy, the cover
// cache, the Kobo host keys and book list. Nothing here reports an error: a folder that
// cannot be made shows as files that cannot be read or written later.
#pragma once

#include <filesystem>

namespace shelvix {

// <XDG data home>/marvek/Shelvix/data, made if missing; "." when there is no home at all.
std::filesystem::path core_data_dir();
// core_data_dir()/covers, made if missing.
std::filesystem::path covers_dir();

// Makes `dir` with its missing parents; any failure is left for the later file access to meet.
std::filesystem::path ensure_dir(std::filesystem::path dir);

}  // namespace shelvix
