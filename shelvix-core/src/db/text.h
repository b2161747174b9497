// Text rules of the library replies: Calibre's HTML comments as plain text, and trimming by
// Unicode white space. Borrows: RE2 (linear time, no recursion on long tags), ICU and libxml2's
// table of HTML's named entities.
#pragma once

#include <string>
#include <string_view>

#include "base/white_space.h"

namespace shelvix {

// Drops what scripts and styles hold, ends each block (</p>, </div>, </li>, </h1> to </h6>,
// <br>) with a line break, drops every "<...>" tag, decodes every entity once and trims white
// space.
std::string strip_html(std::string_view html);

}  // namespace shelvix
