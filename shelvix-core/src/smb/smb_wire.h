// The pipe protocol between the core and its SMB client helper process. Both ends are built
// together and run on one machine, so integers travel in the machine's own byte order.
//
// Request: u32 body length, u8 op, body.   Reply: u8 status, u32 body length, body.
//   connect  body: strings url, workgroup, user, password (each u32 length + bytes) -> ok, empty
//   open     body: string url              -> ok, u64 size + u8 regular file (0: closed again)
//   read     body: u64 offset, u32 count, u8 slot -> ok, u32 bytes read (0 at the end of
//                                                    the file), placed in that slot of the shared buffer,
//                                                    then the watched file's look (see watch)
//   close    empty body                    -> ok, empty
//   stat     body: string url              -> ok, u64 size, i64 last-write and i64 change time in
//                                             nanoseconds (a file already open stays open)
//   watch    body: string url              -> ok, empty; until the next open, each read's reply
//                                             ends with u8 watched (0: nothing watched, 1: the file
//                                             is there, 2: it is not), u64 size and the i32 errno
//                                             of a look that failed (with 2)
// A failure replies status errno with an i32 errno as its body.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace shelvix::wire {

enum class Op : std::uint8_t { Connect = 1, Open = 2, Read = 3, Close = 4, Stat = 5, Watch = 6 };
enum class Watched : std::uint8_t { None = 0, There = 1, NotThere = 2 };
enum class Status : std::uint8_t { Ok = 0, Errno = 1 };

inline constexpr int kHelperFd = 3;  // the helper's end of the socket pair
// Read data skips the pipe: the helper reads it straight into memory both processes map.
inline constexpr int kBufferFd = 4;
inline constexpr std::uint32_t kBufferBytes = 1u << 20;  // one slot
// Two reads queued and the one the core copies out.
inline constexpr std::uint32_t kBufferSlots = 3;
inline constexpr std::uint32_t kSharedBytes = kBufferSlots * kBufferBytes;
inline constexpr std::uint32_t kMaxRequestBody = 65536;
inline constexpr std::size_t kRequestHeader = 5;
inline constexpr std::size_t kReplyHeader = 5;
inline constexpr const char* kHelperName = "shelvix-smb-helper";

template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

inline void put_text(std::string& out, std::string_view s) {
  put(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Reads from the front of `in`, consuming what it reads; false when `in` is too short.
template <class T>
bool take(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

inline bool take_text(std::string_view& in, std::string& s) {
  std::uint32_t n = 0;
  if (!take(in, n) || in.size() < n) return false;
  s.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

inline std::string request(Op op, std::string_view body) {
  std::string out;
  put(out, static_cast<std::uint32_t>(body.size()));
  put(out, static_cast<std::uint8_t>(op));
  out.append(body);
  return out;
}

}  // namespace shelvix::wire
