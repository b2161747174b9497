// Compile-time checks of the C interface's layout, built into the shared library itself.
#include <cstddef>
#include <type_traits>

#include "shelvix_ffi.h"

static_assert(std::is_standard_layout_v<ByteBuf> && std::is_trivially_copyable_v<ByteBuf>);
static_assert(offsetof(ByteBuf, data) == 0 && offsetof(ByteBuf, len) == sizeof(void*));
static_assert(sizeof(ByteBuf) == 2 * sizeof(void*), "ByteBuf is passed by value as two machine words");
